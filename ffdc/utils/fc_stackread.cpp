// Reader and printers of error-stack records.
#include "fc_stackread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fc_msgtab.h"
#include "nodeutil/cu_error.h"
#include "qv/coding.h"

namespace {

// Walks the records of an error-stack file, decodes them and prints or groups them, and finds
// which stack file holds a given identifier. The entry points that read records go through
// lock_and_header, then let walk hand each raw record to a callback, and drop the lock before
// returning. Raw bytes become fields in fc_parse_stack_record, and fc_get_description turns the
// message fields into text for the printers. Grouping keeps raw records, so the display functions
// parse them again after the lock is gone. Opening by identifier decodes candidate file names from
// it and, if there are several, searches them with fc_dump_stack.
constexpr size_t read_buffer = 2048;

// Bounded reader over the body of one record, starting after the 4-byte length word, so the record
// must hold at least four bytes. A read that does not fit returns false and leaves the position
// alone, which lets the parser chain reads with || and stop at the first failure. It points into
// the record and must not outlive it.
class cursor {
  public:
    explicit cursor(const fc_raw_record& r) : p_(r.data() + 4), end_(r.data() + r.size()) {}
    bool u32(uint32_t& v) {
        if (end_ - p_ < 4) return false;
        v = qv::get_le32(p_);
        p_ += 4;
        return true;
    }
    bool i32(int32_t& v) {
        uint32_t u;
        if (!u32(u)) return false;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool u64(uint64_t& v) {
        if (end_ - p_ < 8) return false;
        v = qv::get_le64(p_);
        p_ += 8;
        return true;
    }
    bool bytes(char* out, size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) return false;
        memcpy(out, p_, n);
        p_ += n;
        return true;
    }
    // A string must end with its zero byte inside the record.
    bool str(std::string& s) {
        // The search for the zero byte is limited to the record, so the unbounded assign below is
        // certain to stop inside it.
        const void* z = memchr(p_, 0, static_cast<size_t>(end_ - p_));
        if (z == nullptr) return false;
        s.assign(reinterpret_cast<const char*>(p_));
        p_ = static_cast<const unsigned char*>(z) + 1;
        return true;
    }

  private:
    const unsigned char* p_;
    const unsigned char* end_;
};

// Calls visit on each record from the earliest to the write position. A callback returns 0 to go
// on, a positive value to stop early with success, or a negative code that becomes the result. For
// a wrapped stack with records_start 200 and both positions at 600, it reads from 600 up to a zero
// length, restarts at 200 and ends when a record finishes at 600. The caller holds the file lock
// throughout.
template <class F>
int walk(int fd, const fc_estack_v1_header_t& h, F visit, bool* unreadable = nullptr) {
    // A stack that never wrapped and whose writer still stands at its
    // earliest record holds none: what lies there is the rest of the
    // reservation's text header (a stack made by a push that ended before its
    // record was written), not a record.
    if (h.has_wrapped == 0 && h.write_pos == h.earliest_rec) return FFDC_SUCCESS;
    uint32_t pos = h.earliest_rec;
    bool wrapped_read = false;
    uint64_t visited = 0;
    for (;;) {
        uint32_t len = 0;
        unsigned char w[4];
        // len stays 0 when fewer than four bytes are left or the read fails, so the end of the
        // file counts as the end of a run. The sum is made in 64 bits because a position near the
        // 32-bit limit would otherwise wrap and pass the test.
        if (uint64_t{pos} + 4 <= h.file_size && fc_pread_all(fd, w, 4, pos)) len = qv::get_le32(w);
        if (len == 0) {
            // The jump back to the start is made once; a second zero length ends the walk,
            // otherwise an empty lower part would loop forever.
            if (h.has_wrapped && !wrapped_read) {
                wrapped_read = true;
                pos = h.records_start;
                continue;
            }
            return FFDC_SUCCESS;
        }
        // A record and its length word must fit in 2048 bytes, so len is at most 2044. This is
        // tested before the buffer is allocated, so a damaged length cannot ask for a huge one.
        if (len > read_buffer - 4 || uint64_t{pos} + 4 + len > h.file_size) {
            // The flag separates a record that could not be fetched from one the callback
            // rejected, since both can end in the same return code.
            if (unreadable) *unreadable = true;
            return FFDC_FILE_CORRUPT;
        }
        fc_raw_record rec(len + 4);
        if (!fc_pread_all(fd, rec.data(), len + 4, pos)) {
            if (unreadable) *unreadable = true;
            return FFDC_FILE_CORRUPT;
        }
        int rc = visit(rec);
        if (rc != 0) return rc < 0 ? rc : FFDC_SUCCESS;
        uint32_t end = pos + 4 + len;
        // Tested only after a record has been visited. In a full wrapped stack the walk starts at
        // the write position, and a test at the top of the loop would end it with nothing read.
        if (end == h.write_pos) return FFDC_SUCCESS;
        visited += 4 + len;
        if (visited > 2u * h.file_size) return FFDC_FILE_CORRUPT;  // positions that never meet
        pos = end;
    }
}

std::string local_time(uint32_t t, const char* fmt) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    char buf[128];
    strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// A null or empty filter accepts every record. Otherwise the 42 identifier characters are
// compared, and a shorter filter does not act as a prefix because strncmp also compares its
// terminator.
bool fid_matches(const char* filter, const char* fid) {
    return filter == nullptr || *filter == '\0' || strncmp(filter, fid, 42) == 0;
}

// On success the lock is still held and the caller must release it; on a header failure it is
// released here.
int lock_and_header(const fc_dbg& dbg, int fd, uint32_t* version, fc_estack_v1_header_t* h) {
    if (fc_lock_file(fd) != 0) return FFDC_LOCK;
    int rc = fc_read_header(dbg, fd, version, h);
    if (rc != FFDC_SUCCESS) {
        fc_unlock_file(fd);
        // FFDC_INV_PARAM4 would tell a caller of fc_dump_stack that its descriptor was bad, so the
        // header reader's use of that code is turned into a general failure.
        return rc == FFDC_INV_PARAM4 ? FFDC_FAILURE : rc;
    }
    return FFDC_SUCCESS;
}

}  // namespace

// Decodes one raw record, length word included. On failure r may be partly filled and must not be
// used.
int fc_parse_stack_record(const fc_raw_record& raw, fc_stack_record& r) {
    if (raw.size() < 4) return FFDC_REC_CORRUPT;
    r.length = qv::get_le32(raw.data());
    if (r.length == 0) return FFDC_INV_RECLEN;
    // A length of 0xFFFFFFFC or more wraps this sum to 0 through 3, which cannot equal a size
    // already known to be at least 4.
    if (raw.size() != r.length + 4u) return FFDC_REC_CORRUPT;
    cursor c(raw);
    if (!c.u32(r.version)) return FFDC_REC_CORRUPT;
    if (!fc_version_accepted(r.version)) return FFDC_INV_RECVERSN;
    uint32_t count = 0;
    // The order of these reads is the layout of the record. Strings have no fixed width, so moving
    // or dropping one read shifts every field after it.
    if (!c.bytes(r.fid, 43) || !c.bytes(r.assoc, 43) || !c.u32(r.time) || !c.str(r.pname) ||
        !c.i32(r.pid) || !c.i32(r.ppid) || !c.i32(r.tid) || !c.str(r.source) ||
        !c.str(r.file_version) || !c.str(r.product) || !c.i32(r.line) || !c.str(r.catalog) ||
        !c.i32(r.set) || !c.i32(r.number) || !c.str(r.default_msg) || !c.u32(count))
        return FFDC_REC_CORRUPT;
    // The 43 bytes are copied as they stand and may lack a terminator; later code treats both
    // fields as C strings.
    r.fid[42] = r.assoc[42] = '\0';
    if (count > FC_REC_MAX) return FFDC_REC_CORRUPT;
    // Inserts are appended below, so a reused r would otherwise keep those of its previous record.
    r.inserts.clear();
    for (uint32_t k = 0; k < count; ++k) {
        fc_insert in{};
        if (!c.u32(in.type)) return FFDC_REC_CORRUPT;
        // A string insert is stored as zero-terminated text; any other type takes eight bytes,
        // even when the value is narrower.
        if (in.type == CU_ERROR_ARG_CHAR_STR) {
            if (!c.str(in.text)) return FFDC_REC_CORRUPT;
        } else {
            uint64_t v = 0;
            if (!c.u64(v)) return FFDC_REC_CORRUPT;
            // A double is restored from its bit pattern. For int and long the low 32 bits are
            // sign-extended, so a stored 0x00000000FFFFFFFF reads as -1, not 4294967295. Other
            // types keep all 64 bits.
            if (in.type == CU_ERROR_ARG_DOUBLE)
                memcpy(&in.real, &v, 8);
            else if (in.type == CU_ERROR_ARG_INT || in.type == CU_ERROR_ARG_LONG)
                in.number = static_cast<int32_t>(static_cast<uint32_t>(v));
            else
                in.number = static_cast<int64_t>(v);
        }
        r.inserts.push_back(std::move(in));
    }
    if (!c.str(r.detail)) return FFDC_REC_CORRUPT;
    return FFDC_SUCCESS;
}

// Rebuilds a cu_error_t from the recorded fields and has the formatter produce the message. The
// structure borrows pointers into rec and args, so both must stay unchanged until the call
// returns. text is assigned only on success.
int fc_get_description(const fc_stack_record& rec, std::string& text) {
    std::vector<cu_error_arg_t> args(rec.inserts.size());
    for (size_t k = 0; k < rec.inserts.size(); ++k) {
        const fc_insert& in = rec.inserts[k];
        cu_error_arg_t& a = args[k];
        switch (in.type) {
            case CU_ERROR_ARG_INT:
                a.cu_arg_type = CU_ERROR_ARG_INT;
                a.cu_arg_value.cu_arg_int = static_cast<int>(in.number);
                break;
            case CU_ERROR_ARG_LONG:
                a.cu_arg_type = CU_ERROR_ARG_LONG;
                a.cu_arg_value.cu_arg_long = static_cast<long>(in.number);
                break;
            case CU_ERROR_ARG_LONG_LONG:
                a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
                a.cu_arg_value.cu_arg_long_long = in.number;
                break;
            case CU_ERROR_ARG_DOUBLE:
                a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
                a.cu_arg_value.cu_arg_double = in.real;
                break;
            case CU_ERROR_ARG_CHAR_STR:
                a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
                a.cu_arg_value.cu_arg_char_str = const_cast<char*>(in.text.c_str());
                break;
            // A type word not listed above, which a file may contain, is passed on as a pointer
            // argument, so every insert keeps its place in the argument list.
            default:
                a.cu_arg_type = CU_ERROR_ARG_VOID_PTR;
                a.cu_arg_value.cu_arg_void_ptr =
                    reinterpret_cast<void*>(static_cast<uintptr_t>(in.number));
                break;
        }
    }
    cu_error_t err{};
    err.cu_error_id = 1;
    err.cu_msg_cat = const_cast<char*>(rec.catalog.c_str());
    err.cu_msg_set = rec.set;
    err.cu_msg_num = rec.number;
    err.cu_msg_default = const_cast<char*>(rec.default_msg.c_str());
    err.cu_arg_cnt = static_cast<unsigned>(args.size());
    err.cu_args = args.empty() ? nullptr : args.data();
    char* out = nullptr;
    // The text and its inserts come from a file: the formatter checks every
    // conversion against the recorded insert and never honours %n.
    int rc = cu_get_errmsg_1(&err, &out);
    if (rc == 15) return FFDC_NO_MEMORY;
    if (rc != 0 || out == nullptr) return FFDC_FAILURE;
    text = out;
    // The message buffer belongs to the formatter's library and is given back once its text has
    // been copied.
    cu_rel_errmsg_1(out);
    return FFDC_SUCCESS;
}

// Shortens the text to what is left of the terminal line after start columns. With COLUMNS unset,
// non-numeric, zero or negative the width is 80, so a start of 30 keeps 50 bytes; with COLUMNS at
// 20 nothing is kept.
void fc_truncate_description(std::string& descript, int start) {
    const char* cols = getenv("COLUMNS");
    long width = cols ? strtol(cols, nullptr, 10) : 0;
    if (width <= 0) width = 80;
    long keep = width - start;
    if (keep < 0) keep = 0;
    if (static_cast<long>(descript.size()) > keep) descript.resize(static_cast<size_t>(keep));
}

// Fills the header and version and leaves the file offset at the earliest record. Apart from the
// two null checks, every failure is reported as FFDC_FILE_CORRUPT.
int fc_read_header(const fc_dbg& dbg, int fildes, uint32_t* stack_version,
                   fc_estack_v1_header_t* hbuf) {
    if (stack_version == nullptr) return FFDC_INV_PARAM3;
    if (hbuf == nullptr) return FFDC_INV_PARAM4;
    int rc = fc_get_stack_ctrl_info(dbg, fildes, hbuf, stack_version);
    if (rc == FFDC_UNSUPPORTED) rc = FFDC_SUCCESS;  // read as version one
    if (rc != FFDC_SUCCESS) return FFDC_FILE_CORRUPT;
    if (lseek(fildes, hbuf->earliest_rec, SEEK_SET) < 0) return FFDC_FILE_CORRUPT;
    return FFDC_SUCCESS;
}

int fc_dump_header(const fc_dbg&, int, void* catfd, uint32_t stack_version,
                   fc_estack_v1_header_t h) {
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 22);
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, stack_version == 0 ? 18 : 19);
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 20, static_cast<int>(h.records_start),
                 static_cast<int>(h.write_pos), static_cast<int>(h.earliest_rec),
                 static_cast<int>(h.file_size));
    if (h.has_wrapped) fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 21);
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 22);
    return FFDC_SUCCESS;
}

namespace {

// Reports a failed description on stderr, so the caller only has to pass the code on.
int describe(const fc_stack_record& r, void* catfd, std::string& desc) {
    int rc = fc_get_description(r, desc);
    if (rc == FFDC_NO_MEMORY) {
        fc_print_msg(stderr, catfd, FC_SET_STACKSHOW, 27);
        return rc;
    }
    if (rc != FFDC_SUCCESS) {
        fc_print_msg(stderr, catfd, FC_SET_STACKSHOW, 28, "fc_print_description", rc);
        return rc;
    }
    return FFDC_SUCCESS;
}

// Parses a record about to be printed; a corrupted one says so.
int parse_for_print(const fc_raw_record& record, void* catfd, fc_stack_record& r) {
    // An empty record is a caller's mistake rather than damage in a file, so it gets a parameter
    // code and no message.
    if (record.empty()) return FFDC_INV_PARAM4;
    int rc = fc_parse_stack_record(record, r);
    if (rc == FFDC_REC_CORRUPT) fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 6);
    return rc;
}

}  // namespace

// Prints one record on a single line. A record that does not match the filter gives FFDC_INV_FID
// when searching and plain success otherwise, so a listing moves on past it.
int fc_print_brief_stack_record(const fc_dbg&, const char* fid_to_display, int searching,
                                void* catfd, const fc_raw_record& record) {
    fc_stack_record r;
    int rc = parse_for_print(record, catfd, r);
    if (rc != FFDC_SUCCESS) return rc;
    if (!fid_matches(fid_to_display, r.fid)) return searching ? FFDC_INV_FID : FFDC_SUCCESS;
    std::string desc;
    rc = describe(r, catfd, desc);
    if (rc != FFDC_SUCCESS) return rc;
    while (!desc.empty() && desc.back() == '\n') desc.pop_back();
    // Trailing newlines are gone by now, so they do not use up room in the shortened text. The 30
    // columns are left for the fields printed ahead of it.
    fc_truncate_description(desc, 30);
    time_t tt = static_cast<time_t>(r.time);
    struct tm tm;
    localtime_r(&tt, &tm);
    // struct tm counts months from 0 and years from 1900, hence the two additions.
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 26, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_year + 1900, r.pname.c_str(), desc.c_str());
    return FFDC_SUCCESS;
}

// Prints every field, with the description at full length. A record that does not match the filter
// returns success without output, so the caller cannot tell it from a printed one.
int fc_print_full_stack_record(const fc_dbg&, const char* fid_to_display, void* catfd,
                               const fc_raw_record& record) {
    fc_stack_record r;
    int rc = parse_for_print(record, catfd, r);
    if (rc != FFDC_SUCCESS) return rc;
    if (!fid_matches(fid_to_display, r.fid)) return FFDC_SUCCESS;
    std::string desc;
    rc = describe(r, catfd, desc);
    if (rc != FFDC_SUCCESS) return rc;
    if (r.fid[0])
        fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 3, r.fid);
    else
        fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 4);
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 5, r.assoc[0] ? r.assoc : "(null)");
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 23, local_time(r.time, "%c %Z\n").c_str());
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 7, r.pname.c_str());
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 8, r.pid);
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 9, r.ppid);
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 10, r.tid);
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 11, r.source.c_str());
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 12, r.file_version.c_str());
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 13, r.product.c_str());
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 14, r.line);
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 24, desc.c_str());
    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 17, r.detail.c_str());
    return FFDC_SUCCESS;
}

namespace {

// Folds the codes for a bad single record into the one for a corrupt file, which is what callers
// working on whole stacks expect. Other codes pass through.
int printer_result(int rc) {
    if (rc == FFDC_INV_RECLEN || rc == FFDC_INV_RECVERSN || rc == FFDC_REC_CORRUPT)
        return FFDC_FILE_CORRUPT;
    return rc;
}

}  // namespace

// Lists a stack or searches it for fid. A non-zero searching stops at the first match, and the
// value 2 does so without printing it. Otherwise all or dump_header selects full records, and with
// neither set each record takes one line.
int fc_dump_stack(const fc_dbg& dbg, int dump_header, int all, const char* fid, int searching,
                  int fildes, void* catfd) {
    // fid_matches lets an empty filter accept everything, so a search with one would succeed on
    // the first record.
    if (fid != nullptr && *fid == '\0') return FFDC_INV_PARAM3;
    if (fildes < 1) return FFDC_INV_PARAM4;
    uint32_t version = 0;
    fc_estack_v1_header_t h{};
    int rc = lock_and_header(dbg, fildes, &version, &h);
    if (rc != FFDC_SUCCESS) return rc;
    if (dump_header) fc_dump_header(dbg, fildes, catfd, version, h);
    bool quiet = searching == 2;  // searching without showing the match
    if (!all && !searching && !dump_header) fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 25);
    bool found = false;
    bool unreadable = false;
    rc = walk(
        fildes, h,
        [&](const fc_raw_record& rec) -> int {
            if (searching) {
                fc_stack_record r;
                int prc = fc_parse_stack_record(rec, r);
                // A damaged record ends the search even if the wanted one lies further on.
                if (prc != FFDC_SUCCESS) return printer_result(prc);
                if (!fid_matches(fid, r.fid)) return 0;
                found = true;
                if (!quiet) {
                    prc = fc_print_brief_stack_record(dbg, fid, 1, catfd, rec);
                    if (prc != FFDC_SUCCESS) return printer_result(prc);
                }
                // A positive value makes walk stop and report success; found records why.
                return 1;
            }
            int prc;
            if (all || dump_header) {
                prc = fc_print_full_stack_record(dbg, fid, catfd, rec);
                // With a filter the printer returns success for skipped records too, so closing
                // message 22 is printed only when no filter is given. Otherwise it would appear
                // once for each skipped record.
                if (prc == FFDC_SUCCESS && (fid == nullptr || *fid == '\0'))
                    fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 22);
            } else {
                prc = fc_print_brief_stack_record(dbg, fid, 0, catfd, rec);
            }
            return prc == FFDC_SUCCESS ? 0 : printer_result(prc);
        },
        &unreadable);
    // A record that could not be fetched never reached a printer, so message 6 is printed here.
    // Records that fail in a printer have already been reported there.
    if (unreadable) fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 6);
    fc_unlock_file(fildes);
    if (rc != FFDC_SUCCESS) return rc;
    // FFDC_INV_FID here means the stack was read properly and has no match; fc_scan_files_for_fid
    // relies on this to move on to its next candidate.
    return (searching && !found) ? FFDC_INV_FID : FFDC_SUCCESS;
}

// Collects the raw records into either or both tables; a null table is skipped. Records are added
// to what a table already holds, and those added before a failure remain.
int fc_read_stack(const fc_dbg& dbg, int fildes, fc_relation_table* relations,
                  std::vector<fc_proc_entry>* processes) {
    uint32_t version = 0;
    fc_estack_v1_header_t h{};
    int rc = lock_and_header(dbg, fildes, &version, &h);
    if (rc != FFDC_SUCCESS) return rc;
    rc = walk(fildes, h, [&](const fc_raw_record& rec) -> int {
        uint32_t len = qv::get_le32(rec.data());
        if (len < 1 || len > FC_REC_MAX) return FFDC_FILE_CORRUPT;
        fc_stack_record r;
        if (fc_parse_stack_record(rec, r) != FFDC_SUCCESS) return FFDC_FILE_CORRUPT;
        if (relations != nullptr) {
            bool placed = false;
            if (r.assoc[0] != '\0') {
                for (auto& group : *relations) {
                    for (size_t k = 0; k < group.size() && !placed; ++k) {
                        if (strncmp(group[k].first.c_str(), r.assoc, 42) == 0) {
                            // A record goes directly behind the one its assoc field names. If B
                            // and then C both refer to A, the group becomes A, C, B.
                            group.insert(group.begin() + static_cast<long>(k) + 1, {r.fid, rec});
                            placed = true;
                        }
                    }
                    if (placed) break;
                }
            }
            // A record without a reference, or whose referenced record has not been read yet,
            // starts its own group. Groups are not joined later.
            if (!placed) relations->push_back({{r.fid, rec}});
        }
        if (processes != nullptr) {
            fc_proc_entry* entry = nullptr;
            for (auto& p : *processes)
                if (p.process_id == r.pid) entry = &p;
            if (entry == nullptr) {
                processes->push_back({r.pid, r.pid, {}});
                // The entry is fetched after push_back because growth may move the vector. It is
                // used before anything else is added, so the pointer stays valid.
                entry = &processes->back();
            }
            entry->records.push_back(rec);
        }
        return 0;
    });
    fc_unlock_file(fildes);
    return rc;
}

namespace {

template <class Range>
int display_records(const fc_dbg& dbg, const Range& records, int all, void* catfd) {
    for (const fc_raw_record& rec : records) {
        int rc;
        if (all) {
            rc = fc_print_full_stack_record(dbg, nullptr, catfd, rec);
            if (rc == FFDC_SUCCESS) fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 22);
        } else {
            rc = fc_print_brief_stack_record(dbg, nullptr, 0, catfd, rec);
        }
        // Corrupt records and lack of memory keep their meaning; any other printer error becomes
        // FFDC_FAILURE.
        if (rc != FFDC_SUCCESS)
            return printer_result(rc) == FFDC_FILE_CORRUPT || rc == FFDC_NO_MEMORY
                       ? printer_result(rc)
                       : FFDC_FAILURE;
    }
    return FFDC_SUCCESS;
}

}  // namespace

namespace {

// Prints groups of records one after another: the column header first
// unless every field is shown.
template <class Groups, class Records>
int display_groups(const fc_dbg& dbg, const Groups& groups, Records records_of, int all,
                   void* catfd) {
    if (!all) fc_print_msg(stdout, catfd, FC_SET_STACKSHOW, 25);
    for (const auto& group : groups) {
        // The first failure ends the whole display, and output already printed for earlier records
        // stands.
        int rc = display_records(dbg, records_of(group), all, catfd);
        if (rc != FFDC_SUCCESS) return rc;
    }
    return FFDC_SUCCESS;
}

}  // namespace

int fc_display_recs_by_rel(const fc_dbg& dbg, const fc_relation_table& t, int all, void* catfd) {
    // Drops the identifier stored beside each record, because display_records takes a plain range
    // of raw records.
    auto records_of = [](const auto& group) {
        std::vector<fc_raw_record> recs;
        for (const auto& e : group) recs.push_back(e.second);
        return recs;
    };
    return display_groups(dbg, t, records_of, all, catfd);
}

int fc_display_recs_by_proc(const fc_dbg& dbg, const std::vector<fc_proc_entry>& p, int all,
                            void* catfd) {
    return display_groups(
        dbg, p, [](const fc_proc_entry& e) { return e.records; }, all, catfd);
}

// Opens a stack by absolute path, or by a name taken relative to FC_STACK_DIR. *fildes is set only
// on success, and the caller must then close it.
int fc_open_stack_by_name(const fc_dbg& dbg, int* fildes, const char* stack_file) {
    if (stack_file == nullptr || *stack_file == '\0') return FFDC_INV_PARAM1;
    char path[FC_FILE_MAX];
    if (stack_file[0] == '/')
        snprintf(path, sizeof path, "%s", stack_file);
    else
        snprintf(path, sizeof path, "%s/%s", FC_STACK_DIR, stack_file);
    int fd;
    // An open interrupted by a signal is tried again instead of being reported as a failure.
    do fd = open(path, O_RDWR | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fc_note(dbg, "fc_open_stack_by_name", "open(%s) failed, errno %d", path, errno);
        switch (errno) {
            case ENOENT:
                return FFDC_FILE_MISSING;
            case EACCES:
            case ENOTDIR:
                return FFDC_FILE_PERM;
            case EMFILE:
            case ENFILE:
                return FFDC_FILE_LIMIT;
            default:
                return FFDC_FAILURE;
        }
    }
    *fildes = fd;
    return FFDC_SUCCESS;
}

// Tries the names in a table of fixed-width slots; an empty slot ends the table early. Several
// candidates are searched in order, but a single one is accepted unread unless always_search is
// set. FFDC_INV_FID means that no candidate matched.
int fc_scan_files_for_fid(const fc_dbg& dbg, const char* fid, const char* list, int limit,
                          int* fildes_to_use, char* correct_file, void* catfd, bool always_search) {
    int count = 0;
    while (count < limit && list[count * FC_NAME_SLOT] != '\0') ++count;
    for (int k = 0; k < count; ++k) {
        const char* name = list + k * FC_NAME_SLOT;
        int fd = -1;
        int rc = fc_open_stack_by_name(dbg, &fd, name);
        // A candidate that cannot be opened ends the scan with the open error; only a stack that
        // was read without a match leads on to the next name.
        if (rc != FFDC_SUCCESS) return rc;
        if (count > 1 || always_search) {
            // Without always_search the matching record is also printed in brief form; with it the
            // search is silent.
            rc = fc_dump_stack(dbg, 0, 0, fid, always_search ? 2 : 1, fd, catfd);
            if (rc == FFDC_INV_FID) {
                close(fd);
                continue;
            }
            if (rc != FFDC_SUCCESS) {
                close(fd);
                return FFDC_FAILURE;
            }
        }
        // correct_file takes priority over fildes_to_use. Only in the second case does the
        // descriptor stay open, and the caller then owns it.
        if (correct_file != nullptr) {
            close(fd);
            snprintf(correct_file, FC_FILE_MAX, "%s", name);
        } else if (fildes_to_use != nullptr) {
            *fildes_to_use = fd;
        } else {
            close(fd);
        }
        return FFDC_SUCCESS;
    }
    return FFDC_INV_FID;
}

// Decodes the identifier into up to four stack names and opens the one that holds it. The checks
// run from a malformed identifier, through one that names no stack, to one made on another node.
int fc_open_stack_with_fid(const fc_dbg& dbg, int* fildes, const char* fid, void* catfd) {
    if (fid == nullptr || strlen(fid) != 42) return FFDC_INV_FID;
    int local = 0, version = 0, location = 0, fac = 0, pri = 0, v6 = 0;
    char names[4 * FC_NAME_SLOT];
    uint32_t templ = 0, stamp[2] = {};
    unsigned char addr[16];
    int rc = fc_decode_eid_2(dbg, fid, &local, &version, &location, names, 4, &templ, &fac, &pri,
                             stamp, addr, &v6);
    if (rc == FFDC_UNSUPPORTED) return rc;
    if (fc_decode_refused_fid(rc)) return FFDC_INV_FID;
    // The codes are negative, so this range runs downwards from FFDC_INV_PARAM2 to
    // FFDC_INV_PARAMCOMBO. Such a code concerns the arguments of the decoding call, not those of
    // this function.
    if (rc <= FFDC_INV_PARAM2 && rc >= FFDC_INV_PARAMCOMBO) return FFDC_FAILURE;
    // An identifier of the error log or the system log names no stack, also
    // when its entry field does not decode (a template id of 0: -1).
    if (location != 1) return FFDC_INV_FID;
    if (rc != FFDC_SUCCESS) return rc;
    if (!local) return FFDC_REMOTE_FID;
    if (names[0] == '\0') return FFDC_INV_STACKNAME;
    // The limit of 4 must match the number of slots in names.
    rc = fc_scan_files_for_fid(dbg, fid, names, 4, fildes, nullptr, catfd);
    // The identifier has already been accepted, so finding it in no candidate is reported as a
    // missing file, which leaves FFDC_INV_FID to mean an unsuitable identifier.
    return rc == FFDC_INV_FID ? FFDC_FILE_MISSING : rc;
}
