// Error stacks: the circular file a process family pushes records onto, and
// the copying of detail files into the dumps directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "fc_internal.h"
#include "fc_msgtab.h"
#include "nodeutil/cu_error.h"
#include "qv/coding.h"

// Keeps an error stack as a bounded ring of records in one file: a version word, a 20-byte control
// block, then records that each begin with a length word. A push finds the stack through the
// environment, creates it if it is missing, locks it, builds the record in memory, clears old
// records out of the way, writes the record and then the control block. A process-wide mutex and
// the file lock are both held from before the control block is read until it is written back.
// Missing or poor input does not stop a push; it is gathered as flags that choose the return code
// once the record is stored.
static_assert(sizeof(fc_eid_t) == 43, "identifier is 43 bytes on disk");

// The block is little-endian whatever the host: four words at offsets 0, 4, 8 and 12, the wrap
// flag at 16, then three zero bytes. In the file it lies at offset 4, behind the version word, so
// the first record can start at 4 + 20 = 24.
void fc_encode_ctrl(const fc_estack_v1_header_t& h, unsigned char out[FC_CTRL_SIZE]) {
    qv::put_le32(out, h.records_start);
    qv::put_le32(out + 4, h.write_pos);
    qv::put_le32(out + 8, h.earliest_rec);
    qv::put_le32(out + 12, h.file_size);
    out[16] = h.has_wrapped;
    out[17] = out[18] = out[19] = 0;
}

// Reverses fc_encode_ctrl but checks nothing and ignores the three padding bytes. Values taken
// from a file have to pass the range tests in fc_get_stack_ctrl_info before they are used as
// offsets.
void fc_decode_ctrl(const unsigned char in[FC_CTRL_SIZE], fc_estack_v1_header_t& h) {
    h.records_start = qv::get_le32(in);
    h.write_pos = qv::get_le32(in + 4);
    h.earliest_rec = qv::get_le32(in + 8);
    h.file_size = qv::get_le32(in + 12);
    h.has_wrapped = in[16];
}

// Accepts 0, 8, 16 and so on up to 56; 12 fails the multiple-of-8 test and 64 the upper bound.
bool fc_version_accepted(uint32_t v) { return v <= 56 && v % 8 == 0; }

// Serves as the callback that fills a new stack during allocation. All three positions start at
// 24, meaning no records and a writer at the start of the ring. The 36 bytes written cover offsets
// 0 to 35, so the first record's length word, at 24, reads as zero.
bool fc_start_stack(int fd, int size) {
    // The version word and control block, and zeros over the rest of the
    // reservation's text header: until the first record is written the
    // stack must read as empty, not as a record made of "FCTFS=...".
    unsigned char head[36] = {};
    fc_estack_v1_header_t h{24, 24, 24, static_cast<uint32_t>(size), 0};
    fc_encode_ctrl(h, head + 4);
    return fc_pwrite_all(fd, head, sizeof head, 0);
}

// Has three outcomes: success for version 0, FFDC_UNSUPPORTED for another accepted version with a
// valid block, and FFDC_FILE_CORRUPT. FFDC_UNSUPPORTED still leaves usable values in hbuf, and the
// push goes on with them. Once the read has succeeded, hbuf and version are filled even when the
// result is corrupt, so the return code has to be tested before hbuf is used.
int fc_get_stack_ctrl_info(const fc_dbg& dbg, int fildes, fc_estack_v1_header_t* hbuf,
                           uint32_t* version) {
    unsigned char raw[4 + FC_CTRL_SIZE];
    if (hbuf == nullptr) return FFDC_INV_PARAM3;
    if (!fc_pread_all(fildes, raw, sizeof raw, 0)) return FFDC_FILE_CORRUPT;
    uint32_t v = qv::get_le32(raw);
    if (version) *version = v;
    fc_decode_ctrl(raw + 4, *hbuf);
    if (!fc_version_accepted(v)) return FFDC_FILE_CORRUPT;
    // Every accepted version word is read and pushed to as the version-1
    // layout, so its control block must hold for that layout too: a later
    // version word over a damaged block placed pushes gigabytes into the file.
    const fc_estack_v1_header_t& h = *hbuf;
    // These bounds carry the arithmetic in fc_clear_records: with write_pos at most file_size, the
    // unsigned subtraction file_size - write_pos cannot wrap round. Equality is allowed, since a
    // record may end exactly at the end of the file.
    if (h.file_size < 8192 || h.file_size > 16384 || h.write_pos < 24 || h.write_pos > 16384 ||
        h.earliest_rec < 24 || h.earliest_rec > 16384 || h.records_start < 24 ||
        h.records_start > 16384 || h.has_wrapped > 1 ||
        // Positions past the reserved size: a push would write records there
        // that no reader ever reaches, and report them recorded.
        h.write_pos > h.file_size || h.earliest_rec > h.file_size ||
        h.records_start > h.file_size) {
        fc_note(dbg, "fc_get_stack_ctrl_info", "control block {%u, %u, %u, %u, %u} not valid",
                h.records_start, h.write_pos, h.earliest_rec, h.file_size, h.has_wrapped);
        return FFDC_FILE_CORRUPT;
    }
    return v != 0 ? FFDC_UNSUPPORTED : FFDC_SUCCESS;
}

// Makes room for a record of space_needed bytes at the write position.  The
// records lie in a ring: the newest end at write_pos, the oldest start at
// earliest_rec, and the oldest are cleared first, just ahead of the writer.
// A record that does not fit before the end of the file wraps the writer to
// the start; the older records still behind it at the end are given up and
// zeroed, so that everything after the written area stays zero.
int fc_clear_records(const fc_dbg& dbg, int fildes, fc_estack_v1_header_t* ctrl,
                     uint32_t space_needed) {
    static const char* me = "fc_clear_records";
    static const unsigned char zeros[FC_REC_MAX] = {};
    // A record that fits exactly does not wrap. With file_size 8192 and write_pos 7892, a record
    // of 300 bytes goes in and leaves write_pos at 8192. With write_pos 8000 only 192 bytes are
    // left, so 8000 to 8191 are zeroed and the writer returns to 24. The changes to ctrl are in
    // memory; the caller has to write the block back.
    if (space_needed > ctrl->file_size - ctrl->write_pos) {
        for (uint32_t pos = ctrl->write_pos; pos < ctrl->file_size;) {
            uint32_t chunk = std::min<uint32_t>(FC_REC_MAX, ctrl->file_size - pos);
            if (!fc_pwrite_all(fildes, zeros, chunk, pos)) return FFDC_FILE_CORRUPT;
            pos += chunk;
        }
        ctrl->has_wrapped = 1;
        ctrl->write_pos = ctrl->records_start;
        ctrl->earliest_rec = ctrl->records_start;
        fc_note(dbg, me, "wrapping to offset %u", ctrl->records_start);
    }
    // Before the first wrap nothing older lies ahead of the writer, so there is nothing to clear.
    if (ctrl->has_wrapped == 0) return FFDC_SUCCESS;
    // Clear the oldest records while one starts inside the new record's
    // place (or right at its end, so that one zero byte always follows it).
    while (ctrl->earliest_rec >= ctrl->write_pos &&
           ctrl->earliest_rec <= ctrl->write_pos + space_needed) {
        // Stays zero when fewer than four bytes are left before the end of the file, since no
        // length word fits there. That case is then handled like a zero length word read from the
        // file.
        uint32_t len = 0;
        if (ctrl->earliest_rec + 4 <= ctrl->file_size) {
            unsigned char w[4];
            if (!fc_pread_all(fildes, w, 4, ctrl->earliest_rec)) return FFDC_FILE_CORRUPT;
            len = qv::get_le32(w);
        }
        if (len == 0) {
            // No older records up to the end of the written area: the
            // oldest now are those at the start.
            ctrl->earliest_rec = ctrl->records_start;
            break;
        }
        // Worked example: the writer is at 24 and needs 300 bytes, so records starting at 24 to
        // 324 must go. One at 24 with length 196 takes 200 bytes and moves earliest_rec to 224;
        // the next, with length 146, moves it to 374, and the loop ends. The sum is 64-bit so that
        // a huge damaged length cannot wrap round and pass the test below.
        uint64_t end = uint64_t{ctrl->earliest_rec} + len + 4;
        // The first limit keeps len + 4 within the zeros array that is written from, the second
        // keeps the write within the reserved file.
        if (len > FC_REC_MAX - 4 || end > ctrl->file_size) return FFDC_FILE_CORRUPT;
        if (!fc_pwrite_all(fildes, zeros, len + 4, ctrl->earliest_rec)) return FFDC_FILE_CORRUPT;
        ctrl->earliest_rec = static_cast<uint32_t>(end);
    }
    return FFDC_SUCCESS;
}

// Appends at *off, which must not exceed FC_REC_MAX. Data that does not fit is either left out
// whole, with *off unchanged, or, when can_truncate is set, cut to fill the buffer exactly. Both
// cases return FFDC_REC_TRUNC, so the caller cannot tell from the code whether part of the data
// went in.
int fc_add_to_stack_rec(unsigned char* buffer_start, size_t* off, const void* record_data,
                        size_t record_data_size, bool can_truncate) {
    if (*off + record_data_size <= FC_REC_MAX) {
        memcpy(buffer_start + *off, record_data, record_data_size);
        *off += record_data_size;
        return FFDC_SUCCESS;
    }
    if (can_truncate) {
        memcpy(buffer_start + *off, record_data, FC_REC_MAX - *off);
        *off = FC_REC_MAX;
    }
    return FFDC_REC_TRUNC;
}

int fc_get_dump_file_name(const fc_dbg& dbg, char* dump_file) {
    const char* pname = fc_env_set("FFDCPNAME");
    if (pname == nullptr) return FFDC_INV_ENV;
    fc_make_timed_name(dump_file, FC_FILE_MAX, FC_DUMP_DIR, pname, getpid());
    struct stat st;
    // lstat does not follow links, so even a link leading nowhere counts as taken. This is an
    // early test; the O_EXCL creation in fc_make_dump_file_copy settles the matter if the name
    // appears afterwards.
    if (lstat(dump_file, &st) == 0) {
        fc_note(dbg, "fc_get_dump_file_name", "%s is already taken", dump_file);
        return FFDC_FILE_EXIST;
    }
    return FFDC_SUCCESS;
}

// Copies from the current offsets until end of input, resuming interrupted calls and partial
// writes. It neither closes the descriptors nor removes a partial output; both are left to the
// caller. A full disk, an exceeded quota or a file size limit is reported apart from other write
// errors.
int fc_copy_file(const fc_dbg& dbg, int input_fd, int output_fd) {
    char buf[1024];
    for (;;) {
        ssize_t n = read(input_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fc_note(dbg, "fc_copy_file", "read failed, errno %d", errno);
            return FFDC_IO_ERROR;
        }
        if (n == 0) return FFDC_SUCCESS;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(output_fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                int e = errno;
                fc_note(dbg, "fc_copy_file", "write failed, errno %d", e);
                return (e == EFBIG || e == ENOSPC || e == EDQUOT) ? FFDC_NO_SPACE : FFDC_FAILURE;
            }
            done += w;
        }
    }
}

// Copies a detail file into the dumps directory and reports in output the name the record should
// carry. On success that is the copy; if input fails its first test it is empty; on later failures
// it is input's own name, so the record still says where the detail was. The output buffer must
// hold FC_FILE_MAX bytes.
int fc_make_dump_file_copy(const fc_dbg& dbg, const char* input, char* output) {
    static const char* me = "fc_make_dump_file_copy";
    output[0] = '\0';
    int rc = fc_test_for_file(dbg, input);
    if (rc != FFDC_SUCCESS) return rc;
    auto own_name = [&] { snprintf(output, FC_FILE_MAX, "%s", input); };
    rc = fc_test_for_dir(dbg, FC_DUMP_DIR);
    if (rc == FFDC_SUCCESS) rc = fc_get_dump_file_name(dbg, output);
    // The copy is made relative to the directory once opened: a root
    // process must not create or remove files wherever the name leads
    // by then.
    const char* base = output + strlen(FC_DUMP_DIR) + 1;
    // The name is built from FFDCPNAME, which may hold a slash. openat would follow such a name
    // into another directory, so it is refused before anything is created.
    if (rc == FFDC_SUCCESS && strchr(base, '/') != nullptr) {
        fc_note(dbg, me, "name %s would leave %s", output, FC_DUMP_DIR);
        rc = FFDC_INV_ENV;
    }
    int dir = -1;
    if (rc == FFDC_SUCCESS) dir = fc_open_dir(dbg, FC_DUMP_DIR, &rc);
    if (rc != FFDC_SUCCESS) {
        own_name();
        return rc;
    }
    // Not waiting for a writer: the push holds the stack's lock meanwhile.
    int in = open(input, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        // errno is saved first because the close calls that follow may change it.
        int e = errno;
        if (in >= 0) close(in);
        close(dir);
        own_name();
        return (e == EMFILE || e == ENFILE || e == EDQUOT) ? FFDC_FILE_LIMIT
               : e == ENOSPC                               ? FFDC_NO_SPACE
                                                           : FFDC_FAILURE;
    }
    // Only a file has an end: a pipe waited for a writer for ever and a
    // device such as /dev/zero filled the dumps directory, the whole family's
    // pushes and readers waiting on the lock all the while.
    if (!S_ISREG(st.st_mode)) {
        fc_note(dbg, me, "%s is not a regular file (mode %o): not copied", input,
                static_cast<unsigned>(st.st_mode));
        close(in);
        close(dir);
        own_name();
        return FFDC_FAILURE;
    }
    // O_NONBLOCK was wanted for the open alone; the copy then reads in the ordinary blocking way.
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
    // The copy keeps its source's mode unless that lets others read it; a
    // detail file can hold anything the caller knew.
    mode_t mode = st.st_mode & 0777;
    // 0640 is kept. 0644 becomes 0600 because others have a permission bit, and 0400 becomes 0600
    // because the owner cannot both read and write.
    if ((mode & 0007) != 0 || (mode & 0600) != 0600) mode = 0600;
    // O_EXCL makes an existing name fail, links included, so nothing already there is overwritten.
    // The file starts as 0600 and gets its final mode through fchmod, which the umask does not
    // affect.
    int out =
        openat(dir, base, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = errno;
        close(in);
        close(dir);
        fc_note(dbg, me, "cannot create %s, errno %d", output, e);
        own_name();
        return (e == EMFILE || e == ENFILE || e == EDQUOT || e == EFBIG) ? FFDC_FILE_LIMIT
               : e == ENOSPC                                             ? FFDC_NO_SPACE
               : e == EROFS                                              ? FFDC_CANT_CREATE
                                                                         : FFDC_FAILURE;
    }
    fchmod(out, mode);
    rc = fc_copy_file(dbg, in, out);
    close(in);
    close(out);
    // A partial copy is removed through the same directory descriptor it was created with, so the
    // name cannot lead to another directory by now.
    if (rc != FFDC_SUCCESS) unlinkat(dir, base, 0);
    close(dir);
    if (rc != FFDC_SUCCESS) {
        own_name();
        return rc;
    }
    fc_note(dbg, me, "copied %s to %s", input, output);
    return FFDC_SUCCESS;
}

// FFDCSTACK, FFDCPID and FFDCORIG must all be set, otherwise the outputs stay untouched. After
// that the outputs are filled whatever the file test returns, which lets the push use the name
// when the result is FFDC_FILE_MISSING. stack_filename must hold FC_FILE_MAX bytes and longer
// names are cut.
int fc_get_env_info(const fc_dbg& dbg, char* stack_filename, pid_t* env_owner, pid_t* env_orig) {
    const char* stack = getenv("FFDCSTACK");
    const char* owner = getenv("FFDCPID");
    const char* orig = getenv("FFDCORIG");
    if (stack == nullptr || owner == nullptr || orig == nullptr) return FFDC_INV_ENV;
    snprintf(stack_filename, FC_FILE_MAX, "%s", stack);
    *env_owner = static_cast<pid_t>(atol(owner));
    *env_orig = static_cast<pid_t>(atol(orig));
    return fc_test_for_file(dbg, stack_filename);
}

namespace {

// Conditions noted while a push goes on. They are separate bits because several can hold at once;
// the end of fc_push_stack_main_1 reduces them to one return code.
enum push_flag : unsigned {
    NO_DEFAULT = 1u << 0,
    NO_CATALOG = 1u << 1,
    SET_NEG = 1u << 2,
    NUM_NEG = 1u << 3,
    NO_RESOURCE = 1u << 4,
    NO_SOURCE = 1u << 5,
    NO_VERSION = 1u << 6,
    NO_PRODUCT = 1u << 7,
    NO_LINE = 1u << 8,
    NO_DETAIL = 1u << 9,
    TRUNCATED = 1u << 10,
    BOTH_DETAIL = 1u << 11,
    NO_FID_PLACE = 1u << 12,
    NO_EID = 1u << 13,
    NOT_COPIED = 1u << 14,
};

// Builds a record in a fixed buffer. The first four bytes are kept for the length word, which
// finish fills in when the size is known. Once a field has not fitted, truncated stays set and
// later fields are dropped, so a short field can never land where a reader expects the one that
// was lost.
struct record_builder {
    unsigned char buf[FC_REC_MAX] = {};
    size_t off = 4;
    bool truncated = false;

    void add(const void* p, size_t n, bool can_truncate) {
        if (truncated) return;
        if (fc_add_to_stack_rec(buf, &off, p, n, can_truncate) != FFDC_SUCCESS) truncated = true;
    }
    void u32(uint32_t v) {
        unsigned char w[4];
        qv::put_le32(w, v);
        add(w, 4, false);
    }
    void u64(uint64_t v) {
        unsigned char w[8];
        for (int k = 0; k < 8; ++k) w[k] = static_cast<unsigned char>(v >> (8 * k));
        add(w, 8, false);
    }
    // Null is stored as an empty string, a single NUL byte, so the fields after it keep their
    // place in the order.
    void str(const char* s) { add(s ? s : "", strlen(s ? s : "") + 1, true); }
    // Fills a fixed field of 43 bytes: at most 42 characters, then zeros. A null identifier gives
    // 43 zeros, so the field has the same size whether or not there is one.
    void eid(const char* id) {
        char field[43] = {};
        if (id != nullptr) memcpy(field, id, strnlen(id, 42));
        add(field, 43, false);
    }
    // The length leaves out its own four bytes, so a record takes len + 4 bytes in the file.
    // Clearing, writing and moving write_pos all have to use that larger number.
    uint32_t finish() {
        uint32_t len = static_cast<uint32_t>(off - 4);
        qv::put_le32(buf, len);
        return len;
    }
};

// Writes a type word and then the value: a NUL-terminated string for type 5, eight little-endian
// bytes for the others. The type word is what tells a reader how far to go for the next insert, so
// both must change together.
void add_insert(record_builder& r, const cu_error_arg_t& a) {
    switch (a.cu_arg_type) {
        case CU_ERROR_ARG_CHAR_STR: {
            r.u32(5);
            // One byte more than strncpy may fill, so a string of 64 or more characters is cut to
            // 64 and still ends in NUL.
            char cut[65] = {};
            if (a.cu_arg_value.cu_arg_char_str) strncpy(cut, a.cu_arg_value.cu_arg_char_str, 64);
            r.str(cut);
            break;
        }
        case CU_ERROR_ARG_INT:
            r.u32(0);
            // Widening through int64_t keeps the sign: -1 is stored as eight bytes of 0xFF, not as
            // 4294967295.
            r.u64(static_cast<uint64_t>(static_cast<int64_t>(a.cu_arg_value.cu_arg_int)));
            break;
        case CU_ERROR_ARG_LONG:
            r.u32(1);
            r.u64(static_cast<uint64_t>(static_cast<int64_t>(a.cu_arg_value.cu_arg_long)));
            break;
        case CU_ERROR_ARG_LONG_LONG:
            r.u32(2);
            r.u64(static_cast<uint64_t>(a.cu_arg_value.cu_arg_long_long));
            break;
        case CU_ERROR_ARG_DOUBLE:
        case CU_ERROR_ARG_LONG_DOUBLE: {
            // A long double is narrowed to double, so both types share one stored form of eight
            // bytes and digits beyond double precision are lost.
            double d = a.cu_arg_type == CU_ERROR_ARG_DOUBLE
                           ? a.cu_arg_value.cu_arg_double
                           : static_cast<double>(a.cu_arg_value.cu_arg_long_double);
            uint64_t bits;
            memcpy(&bits, &d, 8);
            r.u32(3);
            r.u64(bits);
            break;
        }
        default:
            r.u32(6);
            r.u64(reinterpret_cast<uintptr_t>(a.cu_arg_value.cu_arg_void_ptr));
            break;
    }
}

}  // namespace

// Does the work for both public entry points. caller_pid is the process the record is pushed for,
// and vargs holds the inserts for default_msg. Errors that prevent the record return early and
// leave *fid untouched; a code chosen at the end means the record was stored but something about
// the input was lacking.
int fc_push_stack_main_1(pid_t caller_pid, fc_eid_t* fid, const char* assoc_fid,
                         const char* resource, const char* lpp_name, const char* source_file,
                         const char* version, int line_pos, const void* reserved,
                         const char* detail_data, const char* detail_file, const char* msg_catalog,
                         int msg_set, int msg_number, const char* default_msg, va_list vargs) {
    static const char* me = "fc_push_stack_1";
    (void)reserved;
    fc_dbg dbg;
    fc_debug_setup(dbg);
    auto s = [](const char* v) { return v ? v : "(none)"; };
    fc_note(dbg, me,
            "caller %d, assoc %s, resource %s, product %s, file %s, version %s, line %d, "
            "detail %s, detail file %s, catalogue %s, set %d, number %d, default %s",
            static_cast<int>(caller_pid), s(assoc_fid), s(resource), s(lpp_name), s(source_file),
            s(version), line_pos, s(detail_data), s(detail_file), s(msg_catalog), msg_set,
            msg_number, s(default_msg));

    int rc = fc_test_stack_main_1(caller_pid);
    if (rc != 0) return rc;

    char stack[FC_FILE_MAX];
    pid_t owner = 0, orig = 0;
    rc = fc_get_env_info(dbg, stack, &owner, &orig);
    bool exists;
    switch (rc) {
        case FFDC_SUCCESS:
            exists = true;
            break;
        // No file yet is the normal state before a family's first push; the stack is created
        // further down.
        case FFDC_FILE_MISSING:
            exists = false;
            break;
        case FFDC_INV_ENV:
            return fc_set_lib_error(FC_ENV_CORRUPT, 25);
        case FFDC_FILE_PERM:
            return fc_set_lib_error(FC_STACK_ACCESS, 33, stack);
        case FFDC_IS_DIR:
            return fc_set_lib_error(FC_STACK_IS_DIR, 34, stack, FC_STACK_DIR);
        case FFDC_DIR_PERM:
        case FFDC_DIR_MISSING:
            return fc_set_lib_error(FC_STACK_DIR_ACCESS, 29, FC_STACK_DIR);
        default:
            return fc_set_lib_error(FC_INTERNAL, 30, "fc_get_env_info");
    }

    // lockf locks belong to the process, so they do not keep this process's
    // own threads apart; this lock does.
    static std::mutex threads_lock;
    // Held until return, so creating the stack and copying the detail file are covered too.
    // Closing any descriptor of a file drops the process's record locks on it, so without this
    // mutex one thread finishing its push would release another's lock.
    std::lock_guard<std::mutex> one_thread(threads_lock);
    // A stack in the shared stacks directory is created and opened relative
    // to that directory, opened once (every user may exchange its name for a
    // link); a stack the caller's environment names elsewhere is its own.
    struct stack_dir {
        // AT_FDCWD is negative, so the destructor closes nothing unless a directory was really
        // opened. It also lets the later open take the full path unchanged.
        int fd = AT_FDCWD;
        ~stack_dir() {
            if (fd >= 0) close(fd);
        }
    } dir;
    const char* name = stack;
    const size_t prefix = strlen(FC_STACK_DIR) + 1;
    // With a single component after the directory, name becomes that last part. A path with a
    // further slash, or one outside the directory, keeps its full name and is opened by path.
    if (strncmp(stack, FC_STACK_DIR "/", prefix) == 0 && strchr(stack + prefix, '/') == nullptr) {
        dir.fd = fc_open_dir(dbg, FC_STACK_DIR, &rc);
        if (dir.fd < 0 && (rc == FFDC_FAILURE || rc == FFDC_FILE_LIMIT))
            return fc_set_lib_error(FC_INTERNAL, 30, "fc_open_dir");
        if (dir.fd < 0) return fc_set_lib_error(FC_STACK_DIR_ACCESS, 29, FC_STACK_DIR);
        name = stack + prefix;
    }
    int fd = -1;
    bool fresh = false;
    if (!exists) {
        bool existed = false;
        int size = 0;
        // The new stack gets its version word and control block before any
        // other member of the family can find it.
        rc = dir.fd == AT_FDCWD
                 ? fc_allocate_file(dbg, stack, FC_STACK_REQ, FC_STACK_MIN, &size, &existed,
                                    fc_start_stack)
                 : fc_allocate_file_at(dbg, dir.fd, stack, FC_STACK_REQ, FC_STACK_MIN, &size,
                                       &existed, fc_start_stack);
        switch (rc) {
            case FFDC_SUCCESS:
                // Another process may have created the stack since the test above, in which case
                // existed is set and the file is used as found. The distinction serves the message
                // given when locking fails.
                fresh = !existed;
                break;
            case FFDC_IO_ERROR:
                return fc_set_lib_error(FC_IO_FAILED, 39, stack, errno);
            case FFDC_LOCK:
                return fc_set_lib_error(FC_STACK_LOCK, 37, stack);
            case FFDC_NO_SPACE:
                return fc_set_lib_error(FC_NO_SPACE, 36, FC_STACK_DIR, FC_STACK_MIN);
            case FFDC_CANT_CREATE:
                return fc_set_lib_error(FC_STACK_ACCESS, 35, stack);
            case FFDC_DIR_PERM:
            case FFDC_DIR_MISSING:
            case FFDC_STALE:
                return fc_set_lib_error(FC_STACK_DIR_ACCESS, 29, FC_STACK_DIR);
            default:
                return fc_set_lib_error(FC_INTERNAL, 30, "fc_allocate_file");
        }
    }
    // Only a regular file of our own is written to; anything else planted
    // under the stack's name is refused.
    fd = fc_open_existing(dir.fd, name, true);
    if (fd < 0) return fc_set_lib_error(FC_STACK_ACCESS, 38, stack, errno);
    if (fc_lock_file(fd) != 0) {
        int e = errno;
        close(fd);
        return fresh ? fc_set_lib_error(FC_STACK_LOCK, 37, stack)
                     : fc_set_lib_error(FC_STACK_LOCK, 40, stack, e);
    }
    // From here until the lock is released, each early return has to go through this helper, or
    // the descriptor stays open. An errno passed as an insert is read before the helper runs, so
    // unlocking and closing cannot alter the value reported.
    auto fail = [&](int code, int msg, auto... inserts) {
        fc_unlock_file(fd);
        close(fd);
        return fc_set_lib_error(code, msg, inserts...);
    };

    unsigned flags = 0;
    if (fc_empty(default_msg)) flags |= NO_DEFAULT;
    if (fc_empty(msg_catalog)) flags |= NO_CATALOG;
    if (msg_set < 0) flags |= SET_NEG;
    if (msg_number < 0) flags |= NUM_NEG;
    if (fc_empty(resource)) flags |= NO_RESOURCE;
    if (fc_empty(source_file)) flags |= NO_SOURCE;
    if (fc_empty(version)) flags |= NO_VERSION;
    if (fc_empty(lpp_name)) flags |= NO_PRODUCT;
    if (line_pos <= 0) flags |= NO_LINE;
    if (fc_empty(detail_data) && fc_empty(detail_file)) flags |= NO_DETAIL;
    if (!fc_empty(detail_data) && !fc_empty(detail_file)) flags |= BOTH_DETAIL;
    if (fid == nullptr) flags |= NO_FID_PLACE;
    // The environment must belong to the process the push is for. A child that merely inherited
    // FFDCPID from its parent has a different pid and is turned away here, before any record is
    // written.
    if (static_cast<long>(caller_pid) != static_cast<long>(owner)) return fail(FC_ENV_CORRUPT, 25);

    const char* pname = getenv("FFDCPNAME");
    int tid = static_cast<int>(syscall(SYS_gettid));
    pid_t parent = (orig == owner) ? 0 : getppid();

    char detail[FC_FILE_MAX] = {};
    const char* detail_text = detail_data;
    // Detail data takes precedence: when both are given the file is not copied and BOTH_DETAIL is
    // reported. If copying fails the push continues, with whatever name the copy routine left in
    // detail.
    if (!fc_empty(detail_file) && fc_empty(detail_data)) {
        if (fc_make_dump_file_copy(dbg, detail_file, detail) != FFDC_SUCCESS) flags |= NOT_COPIED;
        detail_text = detail;
    }

    cu_error_arg_t* args = nullptr;
    unsigned int nargs = 0;
    if (!fc_empty(default_msg)) {
        // The caller keeps its own va_list, so the inserts are read from a copy. If they cannot be
        // collected, the record is stored with the default text and no inserts.
        va_list copy;
        va_copy(copy, vargs);
        if (cu_set_error_args_1(default_msg, copy, &args, &nargs) != 0) {
            args = nullptr;
            nargs = 0;
        }
        va_end(copy);
    }

    char eid[43] = {};
    int stamp = 0;
    // Failing to make an identifier does not lose the record. Its field is stored as zeros, and
    // NO_EID tells the caller.
    if (fc_generate_eid_2(dbg, stack, 0, -1, 0, &stamp, eid) != FFDC_SUCCESS) {
        memset(eid, 0, sizeof eid);
        flags |= NO_EID;
    }

    // The order of these calls is the record format, since fields carry no names or offsets.
    // Behind the length word and the zero word, the identifier starts at byte 8, the associated
    // one at 51, the stamp at 94 and the first string at 98. Any change here has to be matched by
    // whatever reads the records.
    record_builder r;
    r.u32(0);
    r.eid(eid[0] ? eid : nullptr);
    r.eid(assoc_fid);
    r.u32(static_cast<uint32_t>(stamp));
    r.str(pname ? pname : "");
    r.u32(static_cast<uint32_t>(caller_pid));
    r.u32(static_cast<uint32_t>(parent));
    r.u32(static_cast<uint32_t>(tid));
    r.str(fc_empty(source_file) ? "unknown_file" : source_file);
    r.str(fc_empty(version) ? "no_version_num" : version);
    r.str(fc_empty(lpp_name) ? "pps_product" : lpp_name);
    r.u32(static_cast<uint32_t>(line_pos > 0 ? line_pos : 0));
    r.str(msg_catalog ? msg_catalog : "");
    r.u32(static_cast<uint32_t>(msg_set > 0 ? msg_set : 0));
    r.u32(static_cast<uint32_t>(msg_number > 0 ? msg_number : 0));
    r.str(default_msg ? default_msg : "");
    // The count comes before the inserts so that a reader knows where the detail text begins.
    r.u32(nargs);
    for (unsigned k = 0; k < nargs; ++k) add_insert(r, args[k]);
    // Placed last because it may be long: when it overflows the buffer, it is cut and the fields
    // before it stay whole.
    r.str(detail_text ? detail_text : "");
    uint32_t len = r.finish();
    if (r.truncated) flags |= TRUNCATED;
    cu_rel_error_args_1(args, nargs);

    // Read under the lock, so the positions include pushes other processes have finished.
    // FFDC_UNSUPPORTED is let through below, as the block has passed the same checks.
    fc_estack_v1_header_t h{};
    rc = fc_get_stack_ctrl_info(dbg, fd, &h);
    if (rc == FFDC_FILE_CORRUPT) return fail(FC_STACK_CORRUPT, 41, stack, "fc_get_stack_ctrl_info");
    if (rc != FFDC_SUCCESS && rc != FFDC_UNSUPPORTED)
        return fail(FC_INTERNAL, 30, "fc_get_stack_ctrl_info");
    // May move h.write_pos back to the start of the ring, so the position must not be taken from h
    // before this call.
    rc = fc_clear_records(dbg, fd, &h, len + 4);
    if (rc == FFDC_FILE_CORRUPT) return fail(FC_STACK_CORRUPT, 41, stack, "fc_clear_records");
    if (rc != FFDC_SUCCESS) return fail(FC_INTERNAL, 30, "fc_clear_records");
    if (lseek(fd, h.write_pos, SEEK_SET) < 0)
        return fail(FC_IO_FAILED, 43, stack, static_cast<int>(h.write_pos), errno);
    if (!fc_pwrite_all(fd, r.buf, len + 4, h.write_pos))
        return fail(FC_IO_FAILED, 42, stack, errno);
    // The record is on file before the control block counts it. With write_pos 24 and len 296 the
    // new position is 324. The block is written at offset 4, which leaves the stack's version word
    // as it was.
    h.write_pos += len + 4;
    unsigned char ctrl[FC_CTRL_SIZE];
    fc_encode_ctrl(h, ctrl);
    if (lseek(fd, 4, SEEK_SET) < 0) return fail(FC_IO_FAILED, 43, stack, 4, errno);
    if (!fc_pwrite_all(fd, ctrl, sizeof ctrl, 4)) return fail(FC_STACK_CORRUPT, 39, stack, errno);
    fc_unlock_file(fd);
    close(fd);

    // The identifier is handed over after both writes have succeeded, so a caller does not receive
    // one for a record that failed to be stored. Without an identifier the caller's field is
    // cleared, leaving no old value to be mistaken for a new one.
    if (eid[0] != '\0') {
        if (fid != nullptr)
            memcpy(*fid, eid, 43);
        else
            fc_note(dbg, me, "identifier %s not returned: no place given", eid);
    } else if (fid != nullptr) {
        memset(*fid, 0, 43);
    }

    // Later tests overwrite earlier ones, so their order is the priority. With no resource and no
    // detail, message 2 is chosen first and then replaced by 6; a failed detail copy outranks
    // everything. A missing default text alone gives 15, missing catalogue details alone 14, and
    // both together 16.
    int code = 0, msg = 0;
    const char* routine = "fc_push_stack";
    if (flags & NO_RESOURCE) code = FC_NO_RESOURCE, msg = 2;
    if (flags & NO_DEFAULT) code = FC_NO_DEFAULT_MSG, msg = 15;
    if ((flags & (NO_CATALOG | SET_NEG | NUM_NEG)) && !(flags & NO_DEFAULT))
        code = FC_NO_CAT_INFO, msg = 14;
    if (flags & (NO_SOURCE | NO_VERSION | NO_PRODUCT | NO_LINE)) code = FC_NO_FILE_INFO, msg = 3;
    if ((flags & (NO_CATALOG | SET_NEG | NUM_NEG)) && (flags & NO_DEFAULT))
        code = FC_NO_FILE_INFO, msg = 16;
    if (flags & NO_DETAIL) code = FC_NO_DETAIL, msg = 6;
    if (flags & NO_FID_PLACE) code = FC_EID_INV, msg = 9;
    if (flags & NO_EID) code = FC_NO_EID, msg = 10;
    if (flags & TRUNCATED) code = FC_REC_TRUNCATED, msg = 18;
    if (flags & BOTH_DETAIL) code = FC_DETAIL_BOTH, msg = 8;
    if (flags & NOT_COPIED) code = FC_DUMP_NOT_COPIED, msg = 4;
    fc_note(dbg, me, "record %s of %u bytes at %u; returning %s(%d) to caller", eid, len + 4,
            h.write_pos - len - 4, fc_public_code_name(code), code);
    if (code == 0) return cu_set_no_error_1();
    // These two messages take inserts of their own; the rest take just the routine name.
    if (code == FC_REC_TRUNCATED) return fc_set_lib_error(code, msg, FC_REC_MAX);
    if (code == FC_DUMP_NOT_COPIED)
        return fc_set_lib_error(code, msg, routine, detail_file, FC_DUMP_DIR);
    return fc_set_lib_error(code, msg, routine);
}

// Entry point for a program pushing for itself: its own pid must match FFDCPID. The arguments
// after default_msg have to agree with the conversions in that text, because they are read
// according to it.
extern "C" int fc_push_stack_1(fc_eid_t* fid, const char* assoc_fid, const char* resource,
                               const char* lpp_name, const char* source_file, const char* version,
                               int line_pos, const void* reserved, const char* detail_data,
                               const char* detail_file, const char* msg_catalog, int msg_set,
                               int msg_number, const char* default_msg, ...) {
    va_list ap;
    va_start(ap, default_msg);
    int rc = fc_push_stack_main_1(getpid(), fid, assoc_fid, resource, lpp_name, source_file,
                                  version, line_pos, reserved, detail_data, detail_file,
                                  msg_catalog, msg_set, msg_number, default_msg, ap);
    va_end(ap);
    return rc;
}

// Entry point for a command run on behalf of its parent, such as a script. The parent's pid is
// passed as the caller, because the environment belongs to the parent and the command's own pid
// would fail the owner test.
extern "C" int fc_push_stack_cmd_1(fc_eid_t* fid, const char* assoc_fid, const char* resource,
                                   const char* lpp_name, const char* source_file,
                                   const char* version, int line_pos, const void* reserved,
                                   const char* detail_data, const char* detail_file,
                                   const char* msg_catalog, int msg_set, int msg_number,
                                   const char* default_msg, ...) {
    va_list ap;
    va_start(ap, default_msg);
    int rc = fc_push_stack_main_1(getppid(), fid, assoc_fid, resource, lpp_name, source_file,
                                  version, line_pos, reserved, detail_data, detail_file,
                                  msg_catalog, msg_set, msg_number, default_msg, ap);
    va_end(ap);
    return rc;
}
