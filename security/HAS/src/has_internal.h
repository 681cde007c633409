// Internals of the host authentication store: the security file utilities,
// the trusted host list records, the key file helpers and the error helpers.
// Nothing here is exported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "msgguard/msgguard_has.h"
#include "msgsec/msgsec_internal.h"
#include "nodeutil/cu_iconv.h"
#include "vesmora/kryl.h"

// ----------------------------------------------------------- messages
// Message numbers of "qvhas.cat" set 1.
enum : int {
    HAS_MSG_BAD_PARAM = 10,     // 2650-951
    HAS_MSG_NO_MEMORY = 11,     // 2650-952
    HAS_MSG_INTERNAL = 12,      // 2650-953
    HAS_MSG_CODESET = 14,       // 2650-955
    HAS_MSG_ICONV_SETUP = 15,   // 2650-956
    HAS_MSG_TRANSLATE = 16,     // 2650-957
    HAS_MSG_FILE_ACCESS = 17,   // 2650-958
    HAS_MSG_THL_CORRUPT = 18,   // 2650-959
    HAS_MSG_NO_SPACE = 19,      // 2650-960
    HAS_MSG_LOCK = 37,          // 2650-978
    HAS_MSG_THL_MISMATCH = 52,  // 2650-993
    HAS_MSG_TKF_CORRUPT = 55,   // 2650-996
    HAS_MSG_TKF_RECORD = 56,    // 2650-997
    HAS_MSG_TKF_DIR = 57,       // 2650-998
    HAS_MSG_TKF_DIR2 = 58,      // 2650-999
    HAS_MSG_NO_HOST = 60,       // 2650-949
};
inline constexpr char HAS_CATALOGUE[] = "qvhas.cat";

// Sets the thread's error object to message `msg` of "qvhas.cat" with the
// inserts of its default text; returns `code`.
int has__error(int code, int msg, ...);
// Sets the thread's error object to message `msg` of `catalogue` (set 1).
int has__verror(int code, const char* catalogue, int msg, const char* text, va_list inserts);
// 2650-951: argument `position` of `routine` rejected.
int has__arg_error(int code, const char* routine, int position, uintptr_t value);
// 2650-952: `routine` could not allocate `size` bytes.
int has__memory_error(const char* routine, long size);
// 2650-953: `function` failed with `rc` in `caller`.
int has__internal_error(const char* function, int rc, const char* caller);
inline unsigned has__pv(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

// ------------------------------------------------ security file utilities
inline constexpr size_t SEC_PATH_BUFFER = 4095;  // at most 4094 characters used

extern cu_iconv_t* hto_utf8_hdl;
extern cu_iconv_t* hfrom_utf8_hdl;

void sec__safe_free(void* p, size_t length);
int sec__open_utf8_hdl(const char* code_set, unsigned flags, cu_iconv_t** handle);
int sec__setup_utf8_hdls(cu_iconv_t** to_utf8, cu_iconv_t** from_utf8);
int sec__close_utf8_hdls(cu_iconv_t** to_utf8, cu_iconv_t** from_utf8);
int sec__conv_str_to_utf8(const char* local, size_t* local_length, char** utf8,
                          size_t* utf8_length);
int sec__conv_utf8_to_str(const char* utf8, size_t* utf8_length, char** local,
                          size_t* local_length);
int sec__test_file(const char* name);
int sec__test_file_and_size(const char* name, int64_t* size);
// The whole status of a file, with the errors of sec__time_file.
int sec__stat_file(const char* name, struct stat* st);
// sec__time_file, sec__open_file, sec__close_file, sec__readlock_file and
// sec__unlock_file: msgsec/msgsec_internal.h.
int sec__writelock_file(int fd, const char* caller);
int sec__seek_in_file(int fd, off_t offset, int whence, const char* caller, off_t* new_offset);
int sec__write_to_file(const char* name, int fd, const void* data, size_t length,
                       const char* caller);
int sec__change_file_perms(const char* name, mode_t mode);
// True for the errors of a file system without room for this process: no
// space left, or its disk quota used up.
bool has__no_room(int err);
// 21 with 2650-960: the file system of `name` had no room for `caller`'s
// change.  The one error of every write, sync and creation that fails so.
int has__no_space_error(const char* caller, const char* name);
// Forces the data of the file open at `fd` to disk: 0, the no-space error,
// or 23 (2650-953, "fdatasync").
int has__sync_data(const char* name, int fd, const char* caller);
int sec__test_filesys_space(const char* name, int fd, int64_t bytes);

// Files that are changed by renaming a new file over their name.  A writer
// that opened the name while another held the lock may hold, once it gets
// the lock, a file that the name no longer gives and that no one reads any
// more: `open_and_lock` opens the name and takes its write lock (closing
// what it opened when it fails), and is run again until the file locked is
// the one the name gives, whose status is then in *held.  Readers need no
// such care: a file that has been replaced is never changed again, so what
// they read is the file as it was.
int has__lock_named_file(const char* name, const char* caller, int* fd, struct stat* held,
                         const std::function<int(int* fd)>& open_and_lock);
// Puts new content in the place of the file `name` (of status `held`, as
// locked): `fresh`, a new file in the same directory open at `tfd`, gets the
// owner and group of `held` and what `fill` writes into it, then the mode
// `mode`; it is synced to disk and renamed over `name`, and with `sync_dir`
// the directory is synced as well.  `tfd` is closed, and `fresh` removed
// unless it was renamed: a failure at any step leaves `name` as it was.
// Failures of the new file's own steps give `io_error`, or 23 (2650-953)
// when it is 0; an owner that cannot be kept gives 12 (2650-958).
int has__install_file(const char* name, const char* fresh, int tfd, const struct stat& held,
                      mode_t mode, bool sync_dir, int io_error, const char* caller,
                      const std::function<int(int tfd)>& fill);

// The directory that holds the file `name`: "." for a bare name, "/" for a
// file at the root.
std::string has__directory_of(const char* name);
// Forces the directory entry of the file `name`, new or renamed, to disk: a
// power cut after it leaves the file at its name.  Failures give `io_error`,
// or when it is 0 the no-room error naming `name` or 23 (2650-953).
int has__sync_directory_of(const char* name, int io_error, const char* caller);

// Reads exactly `length` bytes at the current position; returns the number
// read (less only at the end of the file) or -1 with errno.
ssize_t has__read_full(int fd, void* data, size_t length);
// The path to use for a trust store file: the testing variable `variable`
// when it names a file owned by root and not writable by others, else
// `fallback`.  Copied into a new SEC_PATH_BUFFER-byte buffer in *name.
int has__store_path(const char* variable, const char* fallback, const char* routine, char** name);

// ------------------------------------------------------ trusted host list
inline constexpr char SEC_THL_FILE[] = "/var/qv/cfg/qv_has.thl";
inline constexpr uint32_t SEC_THL_ACTIVE = 2;
inline constexpr uint32_t SEC_THL_INACTIVE = 1;
inline constexpr size_t SEC_THL_HEADER = 28;
enum : unsigned { SEC_THL_STORE = 1, SEC_THL_DELETE = 2, SEC_THL_FORCE = 0x80000000u };

// A record of the list.  In file form the seven words are big-endian; a
// record read into memory holds them in host order and is followed by four
// zero bytes beyond its slot.
struct sec_thl_entry_s {
    uint32_t thl_recsize;
    uint32_t thl_length;
    uint32_t thl_magic;
    uint32_t thl_active;
    uint32_t thl_idtype;
    uint32_t thl_idlen;
    uint32_t thl_namelen;
    char thl_nameid[1];
};
static_assert(offsetof(sec_thl_entry_s, thl_nameid) == SEC_THL_HEADER);
using sec_thl_entry_t = sec_thl_entry_s*;

int sec__get_thl_filename(char** name);
int sec__create_thl_entry(const char* host, sec_buffer_t token, sec_thl_entry_t* entry);
int sec__create_token_from_entry(const sec_thl_entry_s* entry, sec_buffer_t* token);
int sec__read_entry_from_thl(int fd, sec_thl_entry_t* entry, int* bytes_read);
int sec__find_host_in_thl(const char* host, int fd, sec_thl_entry_t* entry);
int sec__deactivate_thl_entry(const char* name, int fd);
int sec__strikeout_thl_entry(uint32_t slot_size, const char* name, int fd);
int sec__write_host_to_thl(const sec_thl_entry_s* entry, const char* name, int fd);
int sec__replace_host_in_thl(const sec_thl_entry_s* old_entry, const sec_thl_entry_s* new_entry,
                             const char* name, int fd);
int sec__modify_thl(const char* host, const sec_thl_entry_s* entry, unsigned options);
// The routines of the list and of the local host's keys on a file named by
// the caller (an operator's tool's own file): the forms without a file use
// the file has__store_path chooses.
int sec__modify_thl_file(const char* name, const char* host, const sec_thl_entry_s* entry,
                         unsigned options);
int sec__store_host_token_file(const char* file, const char* host, sec_buffer_t token);
int sec__delete_host_token_file(const char* file, const char* host);
// Every writer of the list changes it this one way, so that none loses
// another's change: take the write lock on the file the name gives (opened
// again when another writer renamed a new list over it while this one
// waited), write the whole new list into "<name>.tmp" (`fill`, from the
// current list open at `current`, positioned at its start), sync it and
// rename it over the list; the directory is synced too with SEC_THL_FORCE.
// A failure of `fill` or of any step leaves the list as it was.  Failures
// of the new file's own steps give `io_error`, or 23 (2650-953) when it is 0.
int has__rewrite_thl(const char* name, const char* caller, unsigned options, int io_error,
                     const std::function<int(int current, int fresh)>& fill);
// Copies the list open at `from` into `to` and returns `to` to its start.
int has__copy_thl(const char* name, int from, int to, const char* caller);
// One store (a record in file form) or delete (SEC_THL_STORE or
// SEC_THL_DELETE) applied to the list open at `fd`, as the store's slot rules
// give it: 16 for the delete of a host without an active record.
int has__change_thl_at(const char* name, int fd, const char* host, const sec_thl_entry_s* entry,
                       unsigned op);
// Zeroes and frees a record (its slot plus the four bytes beyond it).
void has__free_entry(sec_thl_entry_t* entry);

// ------------------------------------------------------- host key files
inline constexpr char SEC_PRIVATE_KEY_FILE[] = "/var/qv/cfg/qv_has.qkf";
inline constexpr char SEC_PUBLIC_KEY_FILE[] = "/var/qv/cfg/qv_has.pkf";
inline constexpr size_t SEC_KEYFILE_HEADER = 12;

int sec__get_keyfile_name(int kind, char** name);
uint8_t sec__randnum();
int sec__create_rsa_private_key(int bits, uint8_t** key, int* size);
int sec__create_rsa_public_key(int bits, const uint8_t* private_key, int private_size,
                               uint8_t** public_key, int* size);
int sec__create_localhost_hostids(uint32_t id_type, uint8_t** private_key, int* private_size,
                                  uint8_t** public_key, int* public_size);
int sec__create_hostid_token(const void* key, int length, uint32_t id_type, sec_buffer_t* token);
// Forgets a host-token descriptor that sec__create_hostid_token handed out;
// false when it is not one of them.
bool has__take_back(sec_buffer_t token);
// Frees a host token's value (wiped) and its descriptor.
void has__free_token(sec_buffer_t token);
int sec__record_hostid_token(sec_buffer_t token, const char* name, int fd);
// Reads the key file `file` as sec_get_localhost_token reads the one of `kind`.
int sec__get_localhost_token_file(const char* file, int kind, sec_buffer_t* token);
int sec__print_localhost_token_file(const char* file, char** hex, char** method);
