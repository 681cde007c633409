// Inner routines of the FFDC library.  The commands are linked with the same
// code and call these directly.  Every routine takes the debug flag and the
// debug file name first and returns one of the inner codes below.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "faultcap/faultcap.h"

// Inner result codes.
enum {
    FFDC_SUCCESS = 0,
    FFDC_FAILURE = -1,
    FFDC_INV_PARAM1 = -2,
    FFDC_INV_PARAM2 = -3,
    FFDC_INV_PARAM3 = -4,
    FFDC_INV_PARAM4 = -5,
    FFDC_INV_PARAM5 = -6,
    FFDC_INV_PARAM6 = -7,
    FFDC_INV_PARAM7 = -8,
    FFDC_INV_PARAM8 = -9,
    FFDC_INV_PARAM9 = -10,
    FFDC_INV_PARAMCOMBO = -11,
    FFDC_DIR_PERM = -13,
    FFDC_DIR_MISSING = -14,
    FFDC_STALE = -15,
    FFDC_CANT_CREATE = -16,
    FFDC_NOT_DIR = -17,
    FFDC_NO_SPACE = -18,
    FFDC_NO_MEMORY = -19,
    FFDC_FILE_LIMIT = -20,
    FFDC_LINK_LOOP = -21,
    FFDC_NAME_LONG = -22,
    FFDC_IS_DIR = -23,
    FFDC_FILE_MISSING = -24,
    FFDC_FILE_PERM = -25,
    FFDC_FILE_CORRUPT = -26,
    FFDC_FILE_EXIST = -27,
    FFDC_LOCK = -28,
    FFDC_UNLOCK = -29,
    FFDC_IO_ERROR = -30,
    FFDC_INV_ENV = -31,
    FFDC_INV_STACKNAME = -32,
    FFDC_INV_RECLEN = -33,
    FFDC_INV_RECVERSN = -34,
    FFDC_REC_CORRUPT = -35,
    FFDC_INV_FID = -36,
    FFDC_REMOTE_FID = -37,
    FFDC_REC_TRUNC = -38,
    FFDC_UNSUPPORTED = -99
};

// Fixed places.
#define FC_STACK_DIR "/var/adm/ffdc/stacks"
#define FC_DUMP_DIR "/var/adm/ffdc/dumps"
#define FC_FILE_MAX 4096    // path buffers
#define FC_STACK_REQ 16384  // stack and debug file reservation
#define FC_STACK_MIN 8192
#define FC_REC_MAX 1024   // one stack record, length word included
#define FC_NAME_SLOT 256  // one stack file name slot of the decoder

const char* fc_inner_code_name(int code);
const char* fc_public_code_name(int code);

// ---- debug file --------------------------------------------------------
struct fc_dbg {
    int active = 0;  // 1 when notes are written
    char file[FC_FILE_MAX] = {};
};
int fc_is_debug_file_set(char* trace_filename);
int fc_create_debug_file(const char* debug_file);
int fc_debug(const char* trace_filename, const char* interface_name, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int fc_vdebug(const char* trace_filename, const char* interface_name, const char* fmt, va_list ap);
// Decides at the start of a public function or command whether notes are
// written (creating the debug file when it is named but missing).
void fc_debug_setup(fc_dbg& dbg);
// Writes a note when the flag is on.
void fc_note(const fc_dbg& dbg, const char* routine, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int fc_format_debug_info(char* output_buffer, size_t size, const char* fmt, va_list ap);
int fc_record_debug_info(int fildes, const char* output_buffer, size_t len);
int fc_get_file_ctrl_info(const char* buf, int* record_pos, int* end_pos, int* wrapped);
int fc_clear_record_remnant(int fildes);

// ---- file reservation and tests ---------------------------------------
// Header of a freshly reserved file.
int fc_make_reserve_header(char out[37], int offset, int wraps, int size);
int fc_determine_max_fsize(const fc_dbg& dbg, const char* filename, int requested_size,
                           int min_size, int* file_size);
// *existed is set when the file was already there (it is then left as it was
// and *actual_size is 0).  prepare, when given, writes the start of the new
// file (locked, granted size) before the file appears under its name; its
// failure (errno kept) gives FFDC_IO_ERROR and no file.
int fc_allocate_file(const fc_dbg& dbg, const char* filename, int requested_size, int min_size,
                     int* actual_size, bool* existed = nullptr,
                     bool (*prepare)(int fd, int size) = nullptr);
// The same for the file of that name (its last component) in the open
// directory dir.
int fc_allocate_file_at(const fc_dbg& dbg, int dir, const char* filename, int requested_size,
                        int min_size, int* actual_size, bool* existed = nullptr,
                        bool (*prepare)(int fd, int size) = nullptr);
long fclear(int fildes, long offset);
int fc_test_for_file(const fc_dbg& dbg, const char* check_file);
int fc_test_for_dir(const fc_dbg& dbg, const char* check_dir);
// Opens the stacks or dumps directory for work relative to the descriptor.
// Every user may write the directory above them, so either name may be
// exchanged for a link or another directory at any moment.  Returns the
// descriptor, or -1 with *rc set to the inner code.
int fc_open_dir(const fc_dbg& dbg, const char* dir, int* rc);
// Opens an existing FFDC file (name relative to dir, or AT_FDCWD) read-write
// without following a symbolic link; with owner_check the file must be a
// regular file of the effective user.  Returns the descriptor or -1 with
// errno set.
int fc_open_existing(int dir, const char* name, bool owner_check);
// Byte-exact I/O helpers; return false on a short transfer.
bool fc_pread_all(int fd, void* buf, size_t len, off_t off);
bool fc_pwrite_all(int fd, const void* buf, size_t len, off_t off);
// lockf on the whole file, waiting.
int fc_lock_file(int fd);
int fc_unlock_file(int fd);

// ---- identifiers -------------------------------------------------------
extern const char fc_b64_alphabet[];
int fc_l64a_r(uint64_t convert, char* buffer, int length);
uint64_t fc_a64l(const char* convert);
// Value of one digit, -1 outside the alphabet.
int fc_b64_digit(char c);
// Value of a field of n characters; false when a character is not a digit.
bool fc_b64_field(const char* field, int n, uint64_t* value);
// Digits of convert padded with "." to width (width + 1 bytes).
void fc_b64_pad(uint64_t convert, int width, char* out);

int fc_get_base_64_hdr(int version_id, int location_mask, char* hdr64rep);
int fc_conv_base_64_hdr(const char* hdr64rep, int* version_id, int* location_mask);
int fc_get_base_64_templ(uint32_t template_id, char* templ64rep);
int fc_conv_base_64_templ(const char* templ64rep, uint32_t* template_id);
int fc_get_base_64_inode(const fc_dbg& dbg, const char* filename, char* inode64rep);
int fc_conv_base_64_inode(const fc_dbg& dbg, const char* directory, const char* inode64rep,
                          char* filename_list, int filelist_limit);
int fc_get_base_64_selector(int facility, int priority, char* sel64rep);
int fc_conv_base_64_selector(const char* sel64rep, int* facility, int* priority);
int fc_get_base_64_time(char* tod64rep, int* seconds);
int fc_conv_base_64_time(const char* tod64rep, uint32_t tbuf[2]);
int fc_get_ipaddr(const fc_dbg& dbg, char* ip_addr, char* ipv6_flag);
// The 24-character address field and type character of an address text.
int fc_encode_ipaddr(const char* text, char* ip_addr, char* ipv6_flag);
int fc_conv_ipaddr(const char* ip64_rep, char ipv6_flag, unsigned char* ip_addr);
// findfirst 1: addr gets the node address text (46 bytes); findfirst 0: addr
// is the list of 20 entries of 46 bytes.
int fc_obtain_ipaddrs(const fc_dbg& dbg, char* addr, int findfirst, int* num_found);
int fc_is_addr_ipv6_type(const char* addr);
int fc_test_ipaddr(const char* ip_addr, const char* ip_list);
int fc_selector_substr(const char* fid, char* selector);

// bsd_facility outside 0..184 means none; err_templ_label 0 means none.
int fc_generate_eid_2(const fc_dbg& dbg, const char* stack_file, uint32_t err_templ_label,
                      int bsd_facility, int bsd_priority, int* timestamp, char* ffdcid);
int fc_decode_eid_2(const fc_dbg& dbg, const char* ffdcid, int* local_fid, int* version_id,
                    int* location_mask, char* stack_file_list, int stack_file_limit,
                    uint32_t* err_templ_label, int* bsd_facility, int* bsd_priority,
                    uint32_t* timestamp, unsigned char* ip_addr, int* ipv6_flag);
// Whether a result of fc_decode_eid_2 refused the identifier itself, for a
// caller that gave every output: the decoder reports a bad length (-3), a bad
// selector (-4) and a bad type character (-5) with the codes of a missing
// output, and an operator's mistyped identifier is not a fault of the command.
bool fc_decode_refused_fid(int rc);
// Identifier characters are digits of the alphabet only.
bool fc_eid_chars_valid(const char* fid);

// ---- environment -------------------------------------------------------
int fc_create_env(const fc_dbg& dbg, const char* proc_name, pid_t mypid, int display_only);
int fc_inherit_env(const fc_dbg& dbg, const char* proc_name, pid_t mypid, int display_only);
int fc_set_env_values(const fc_dbg& dbg, int which, const char* proc_name, pid_t mypid,
                      int display_only);
// "%s/%s.%d.%4d%.2d%.2d.%.2d%.2d%.2d" of directory, name, pid and local time.
void fc_make_timed_name(char* out, size_t size, const char* dir, const char* name, long pid);
// Present and non-empty.
const char* fc_env_set(const char* name);

// A caller's string that was left out or given empty.
inline bool fc_empty(const char* s) { return s == nullptr || *s == '\0'; }

// ---- stack file --------------------------------------------------------
struct fc_estack_v1_header_t {
    uint32_t records_start;
    uint32_t write_pos;
    uint32_t earliest_rec;
    uint32_t file_size;
    uint8_t has_wrapped;
};
constexpr size_t FC_CTRL_SIZE = 20;  // on disk: 4 x u32, u8, 3 zero bytes
constexpr size_t FC_RECORDS_START = 24;
void fc_encode_ctrl(const fc_estack_v1_header_t& h, unsigned char out[FC_CTRL_SIZE]);
void fc_decode_ctrl(const unsigned char in[FC_CTRL_SIZE], fc_estack_v1_header_t& h);
bool fc_version_accepted(uint32_t v);
// Prepares a newly reserved stack of size bytes (before it gets its name): an
// empty stack, its reservation header cleared.
bool fc_start_stack(int fd, int size);

int fc_get_env_info(const fc_dbg& dbg, char* stack_filename, pid_t* env_owner, pid_t* env_orig);
int fc_get_stack_ctrl_info(const fc_dbg& dbg, int fildes, fc_estack_v1_header_t* hbuf,
                           uint32_t* version = nullptr);
int fc_clear_records(const fc_dbg& dbg, int fildes, fc_estack_v1_header_t* ctrl_info,
                     uint32_t space_needed);
int fc_add_to_stack_rec(unsigned char* buffer_start, size_t* buffer_rec_offset,
                        const void* record_data, size_t record_data_size, bool can_truncate);
int fc_make_dump_file_copy(const fc_dbg& dbg, const char* dump_input_file, char* dump_output_file);
int fc_get_dump_file_name(const fc_dbg& dbg, char* dump_file);
int fc_copy_file(const fc_dbg& dbg, int input_fd, int output_fd);
int fc_push_stack_main_1(pid_t caller_pid, fc_eid_t* fid, const char* assoc_fid,
                         const char* resource, const char* lpp_name, const char* source_file,
                         const char* version, int line_pos, const void* reserved,
                         const char* detail_data, const char* detail_file, const char* msg_catalog,
                         int msg_set, int msg_number, const char* default_msg, va_list vargs);

// ---- system log --------------------------------------------------------
int fc_determine_bsd_priority(int event_type, int* bsd_pri);
// The library's reporting: formats message (set 1) with its inserts into
// a finished text and leaves it in the thread's error object.
int fc_set_lib_error(int code, int msgnum, ...);
