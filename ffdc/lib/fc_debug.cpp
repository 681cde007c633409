// The FFDC debug file: a small circular text file of notes, switched on per
// process by "FFDCDEBUG".
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "fc_internal.h"

namespace {

// Appends notes to a text file of fixed size and starts again behind its header when the end is
// reached. fc_debug_setup decides once whether notes are on; fc_note then passes each one to
// fc_vdebug, which builds the entry, locks the file and lets fc_record_debug_info place it. The
// header holds the write position, the number of wraps and the file size, and is rewritten after
// each entry. Entries begin with a byte of value 1, by which the remains of overwritten ones are
// recognised.
const char recycle_mark[] = "[FILE RECYCLES HERE]\n";  // followed by one zero byte
const char end_mark[] = "[END OF FINAL ENTRY]\n";
constexpr int header_len = 36;

// The header has no terminator, so it is searched by length. The five characters after the key
// must lie inside it: "00036" gives 36, and a value that does not start as a number counts as
// corruption.
int read_key(const char* hdr, const char* key, int* value) {
    const char* p = static_cast<const char*>(memmem(hdr, header_len, key, strlen(key)));
    if (p == nullptr) return FFDC_FILE_CORRUPT;
    p += strlen(key);
    if (p + 5 > hdr + header_len) return FFDC_FILE_CORRUPT;
    char digits[6];
    memcpy(digits, p, 5);
    digits[5] = '\0';
    char* end = nullptr;
    long v = strtol(digits, &end, 10);
    if (end == digits) return FFDC_FILE_CORRUPT;
    *value = static_cast<int>(v);
    return FFDC_SUCCESS;
}

}  // namespace

// Returns 1 if the file exists, 2 if it does not and 3 if the variable is not set; other results
// are error codes. The name is stored only for 1 and 2, and the buffer must hold 4095 bytes.
int fc_is_debug_file_set(char* trace_filename) {
    if (trace_filename == nullptr) return FFDC_INV_PARAM1;
    const char* name = getenv("FFDCDEBUG");
    if (name == nullptr) return 3;
    struct stat st;
    if (stat(name, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return FFDC_IS_DIR;
        snprintf(trace_filename, 4095, "%s", name);
        return 1;
    }
    switch (errno) {
        case EOVERFLOW:  // too large to examine, but there
            snprintf(trace_filename, 4095, "%s", name);
            return 1;
        case ENOENT:
            snprintf(trace_filename, 4095, "%s", name);
            return 2;
        case EACCES:
            return FFDC_DIR_PERM;
        case ENOTDIR:
            return FFDC_DIR_MISSING;
        case ENAMETOOLONG:
            return FFDC_NAME_LONG;
        case ELOOP:
            return FFDC_LINK_LOOP;
        case ESTALE:
            return FFDC_STALE;
        default:
            return FFDC_FAILURE;
    }
}

int fc_create_debug_file(const char* debug_file) {
    fc_dbg none;
    int size = 0;
    return fc_allocate_file(none, debug_file, FC_STACK_REQ, FC_STACK_MIN, &size);
}

// A failure just leaves notes off, so a bad debug setting does not stop the program.
void fc_debug_setup(fc_dbg& dbg) {
    dbg.active = 0;
    errno = 0;
    int rc = fc_is_debug_file_set(dbg.file);
    if (rc == 1)
        dbg.active = 1;
    else if (rc == 2 && fc_create_debug_file(dbg.file) == FFDC_SUCCESS)
        dbg.active = 1;
}

void fc_note(const fc_dbg& dbg, const char* routine, const char* fmt, ...) {
    if (dbg.active != 1) return;
    // Keeping errno lets callers write a note between a failed call and their own look at its
    // cause.
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    fc_vdebug(dbg.file, routine, fmt, ap);
    va_end(ap);
    errno = saved;
}

// Appends to the string already in the buffer, which must be shorter than size. Each line gets a
// tab and at most 72 characters: a note of 100 without line breaks becomes lines of 72 and 28. One
// byte stays reserved for the terminator.
int fc_format_debug_info(char* output_buffer, size_t size, const char* fmt, va_list ap) {
    char note[256];
    vsnprintf(note, sizeof note, fmt, ap);  // at most 255 characters
    size_t out = strlen(output_buffer);
    const char* p = note;
    while (*p != '\0' && out + 1 < size) {
        output_buffer[out++] = '\t';
        const char* nl = static_cast<const char*>(memchr(p, '\n', strnlen(p, 72)));
        size_t take = nl ? static_cast<size_t>(nl - p) + 1 : strnlen(p, 72);
        for (size_t i = 0; i < take && out + 1 < size; ++i) output_buffer[out++] = p[i];
        p += take;
        if (nl == nullptr && out + 1 < size) output_buffer[out++] = '\n';
    }
    output_buffer[out] = '\0';
    return static_cast<int>(out);
}

int fc_get_file_ctrl_info(const char* buf, int* record_pos, int* end_pos, int* wrapped) {
    int rc = read_key(buf, "FCTFO=", record_pos);
    if (rc == FFDC_SUCCESS) rc = read_key(buf, "FCTFW=", wrapped);
    if (rc == FFDC_SUCCESS) rc = read_key(buf, "FCTFS=", end_pos);
    return rc;
}

// Expects the file position just after the end mark. Once the file has wrapped, the tail of an
// older entry may follow there; it is zeroed up to the next entry start. With that start 40 bytes
// on, 40 zeros are written and the next entry stays whole.
int fc_clear_record_remnant(int fildes) {
    off_t here = lseek(fildes, 0, SEEK_CUR);
    if (here < 0) return FFDC_FAILURE;
    char buf[1024];
    ssize_t n;
    do n = pread(fildes, buf, sizeof buf, here);
    while (n < 0 && errno == EINTR);
    if (n < 0) return FFDC_FAILURE;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\0') return FFDC_SUCCESS;  // no entry start before the zeros
        if (buf[i] == '\x01') {
            static const char zeros[1024] = {};
            return fc_pwrite_all(fildes, zeros, static_cast<size_t>(i), here) ? FFDC_SUCCESS
                                                                              : FFDC_FAILURE;
        }
    }
    return FFDC_SUCCESS;
}

int fc_record_debug_info(int fildes, const char* output_buffer, size_t len) {
    char hdr[header_len];
    if (!fc_pread_all(fildes, hdr, header_len, 0)) return FFDC_FILE_CORRUPT;
    int offset = 0, size = 0, wraps = 0;
    if (fc_get_file_ctrl_info(hdr, &offset, &size, &wraps) != FFDC_SUCCESS)
        return FFDC_FILE_CORRUPT;
    if (offset < header_len || size <= header_len || offset > size) return FFDC_FILE_CORRUPT;
    // The 23 bytes leave room for either mark after the entry. With size 4096, offset 3900 and
    // length 200 the sum is 4123, so the recycle mark goes to 3900, the 173 bytes from 3922 are
    // cleared and the entry is written at 36.
    if (static_cast<long>(len) + offset + 23 >= size) {
        if (!fc_pwrite_all(fildes, recycle_mark, sizeof recycle_mark, offset))
            return FFDC_FILE_CORRUPT;
        long rest = size - offset - 23;
        if (rest > 0) {
            if (lseek(fildes, offset + static_cast<off_t>(sizeof recycle_mark), SEEK_SET) < 0 ||
                fclear(fildes, rest) != rest)
                return FFDC_FAILURE;
        }
        offset = header_len;
        ++wraps;
    }
    if (!fc_pwrite_all(fildes, output_buffer, len, offset)) return FFDC_FILE_CORRUPT;
    offset += static_cast<int>(len);
    // The offset is not moved past the end mark, so the next entry overwrites it and only the
    // newest entry carries one.
    if (!fc_pwrite_all(fildes, end_mark, sizeof end_mark - 1, offset)) return FFDC_FILE_CORRUPT;
    if (wraps >= 1) {
        if (lseek(fildes, offset + static_cast<off_t>(sizeof end_mark - 1), SEEK_SET) < 0 ||
            fc_clear_record_remnant(fildes) != FFDC_SUCCESS)
            return FFDC_FAILURE;
    }
    char newhdr[37];
    // Written last: if an earlier step fails, the header still holds the old position.
    fc_make_reserve_header(newhdr, offset, wraps, size);
    if (!fc_pwrite_all(fildes, newhdr, header_len, 0)) return FFDC_FILE_CORRUPT;
    return FFDC_SUCCESS;
}

int fc_vdebug(const char* trace_filename, const char* interface_name, const char* fmt, va_list ap) {
    if (trace_filename == nullptr || *trace_filename == '\0') return FFDC_INV_PARAM1;
    if (interface_name == nullptr) return FFDC_INV_PARAM2;
    if (fmt == nullptr) return FFDC_INV_PARAM3;

    char entry[1024];
    time_t now = time(nullptr);
    char when[32];
    ctime_r(&now, when);
    snprintf(entry, sizeof entry, "%s%s\t%s%s\n\t%s%d %s%d\n", "\x01", when,
             "FFDC Routine: ", interface_name, "Called by PID ", static_cast<int>(getpid()),
             "Thread ", static_cast<int>(syscall(SYS_gettid)));
    fc_format_debug_info(entry, sizeof entry, fmt, ap);

    // lockf does not keep the threads of one process apart.
    static std::mutex threads_lock;
    // Held until after the close, which matters because closing a file drops all lockf locks the
    // process has on it.
    std::lock_guard<std::mutex> one_thread(threads_lock);
    int fd;
    // The file is not created here; fc_debug_setup must have done that.
    do fd = open(trace_filename, O_RDWR | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
                return FFDC_FILE_MISSING;
            case EACCES:
                return FFDC_FILE_PERM;
            case ENOTDIR:
                return FFDC_DIR_MISSING;
            case EMFILE:
            case ENFILE:
                return FFDC_FILE_LIMIT;
            case EROFS:
                return FFDC_CANT_CREATE;
            case ELOOP:
                return FFDC_LINK_LOOP;
            default:
                return FFDC_FAILURE;
        }
    }
    if (fc_lock_file(fd) != 0) {
        close(fd);
        return FFDC_LOCK;
    }
    int rc = fc_record_debug_info(fd, entry, strlen(entry));
    if (fc_unlock_file(fd) != 0) {
        close(fd);
        return FFDC_UNLOCK;
    }
    close(fd);
    return rc == FFDC_FILE_CORRUPT ? FFDC_FILE_CORRUPT : rc == FFDC_SUCCESS ? 0 : FFDC_FAILURE;
}

int fc_debug(const char* trace_filename, const char* interface_name, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = fc_vdebug(trace_filename, interface_name, fmt, ap);
    va_end(ap);
    return rc;
}
