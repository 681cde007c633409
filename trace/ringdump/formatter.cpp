// Formatting one record: prefix fields, built-in forms, templates,
// indentation.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nodeutil/cu_error.h"
#include "ringdump.h"

namespace rd {

using tr::RecordHeader;

namespace {

// The trace point of string records written without one; format_strings then leaves the id out.
constexpr uint32_t kNoTracePoint = 0xFFFFFFFFu;

// A message of set 2 formatted with its arguments (checked against the
// default text by msg()).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void append_msg(std::string& out, int n, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, n);
    int len = vsnprintf(buf, sizeof buf, msg(n), ap);
    va_end(ap);
    // vsnprintf returns the length the whole message would have had, so a message of 1024 bytes or
    // more is cut to the 1023 that fit, and a negative result adds nothing.
    if (len > 0)
        out.append(
            buf, static_cast<size_t>(len) < sizeof buf ? static_cast<size_t>(len) : sizeof buf - 1);
}
#pragma GCC diagnostic pop

// Local time of the machine that formats, not of the one that traced. A result too long for the
// buffer gives an empty string, because strftime then returns 0.
std::string time_text(const char* fmt, int64_t sec) {
    time_t t = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[128];
    size_t n = strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

// Values of a template entry from packed data, formatted; unconsumed bytes
// are dumped.
void packed(std::string& out, const FormatEntry& e, const uint8_t* data, size_t size, bool file64) {
    std::vector<Param> params;
    size_t used = unpack_params(e, data, size, file64, params);
    render_template(out, e, params, file64);
    out += '\n';
    if (used < size) hex_dump(out, data + used, size - used);
}

// Null means "use the built-in form": either no template matches or raw output was asked for.
// Process start records call find_template themselves and so test the raw setting on their own.
const FormatEntry* lookup(const RecordHeader& r, int block) {
    if (g_settings.raw) return nullptr;
    return find_template(r.component, r.trace_point, block);
}

// Payload access bounded by the record length.
struct Record {
    // A view of bytes that format_record's caller owns; pointers taken from it, such as those of
    // cstr, end with them. The bytes must hold at least a whole RecordHeader, since h() does not
    // check the length.
    const uint8_t* p;
    uint32_t len;
    const RecordHeader& h() const { return *reinterpret_cast<const RecordHeader*>(p); }
    // Subtracts instead of adding, because off + n could wrap: with len 100, off 40 and n
    // 0xFFFFFFF0 the 32-bit sum is 24 and would pass, while n <= 60 refuses it.
    bool has(uint32_t off, uint32_t n) const { return off <= len && n <= len - off; }
    // Offset 0 stands for "no string". The terminator must also lie inside the record, so the
    // result can be used as a plain C string.
    const char* cstr(uint32_t off) const {  // a string inside the record, or null
        if (off == 0 || off >= len) return nullptr;
        return std::memchr(p + off, '\0', len - off) != nullptr
                   ? reinterpret_cast<const char*>(p + off)
                   : nullptr;
    }
};

// Records of 32-bit (width 4) or 64-bit (width 8) values.
void format_values(std::string& out, const Record& rec, bool file64, uint32_t width) {
    const RecordHeader& r = rec.h();
    uint32_t n = rec.has(32, 4) ? qv::get_ne32(rec.p + 32) : 0;
    // The values start at 36, after the count at 32. The count comes from the file and is cut to
    // what the record can hold: 48 bytes with width 8 leave room for (48 - 36) / 8 = 1 value.
    const uint32_t room = rec.len > 36 ? (rec.len - 36) / width : 0;
    if (n > room) n = room;
    if (const FormatEntry* e = lookup(r, kWholeRecord)) {
        packed(out, *e, rec.p + 36, size_t{width} * n, file64);
        return;
    }
    append_msg(out, 42, r.trace_point);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* v = rec.p + 36 + width * i;
        if (width == 4) {
            // One to four values stay on the line of the id; from five on, a new line starts
            // before values 0, 4, 8 and so on. The 64-bit form below does the same from three
            // values on, two to a line.
            out += (n >= 5 && i % 4 == 0) ? '\n' : ' ';
            append_fmt(out, "[%d]=0x%08x", i, qv::get_ne32(v));
        } else {
            out += (n >= 3 && i % 2 == 0) ? '\n' : ' ';
            append_fmt(out, "[%d]=0x%08x%08x", i, qv::get_ne32(v), qv::get_ne32(v + 4));
        }
    }
    out += '\n';
}

void format_strings(std::string& out, const Record& rec, bool file64) {
    const RecordHeader& r = rec.h();
    uint32_t n = rec.has(32, 4) ? qv::get_ne32(rec.p + 32) : 0;
    uint32_t bytes = rec.has(36, 4) ? qv::get_ne32(rec.p + 36) : 0;
    // The strings start at 40. If the stored total runs past the record, what is left of the
    // record is used instead.
    if (!rec.has(40, bytes)) bytes = rec.len > 40 ? rec.len - 40 : 0;
    const uint8_t* area = rec.p + 40;
    if (const FormatEntry* e = lookup(r, kWholeRecord)) {
        packed(out, *e, area, bytes, file64);
        return;
    }
    if (r.trace_point != kNoTracePoint) append_msg(out, 42, r.trace_point);
    // Without a trace point this blank is the first character of the text, so a ">>" or "<<" in a
    // string shown this way is not taken as an indentation marker by format_record.
    out += ' ';
    size_t at = 0;
    for (uint32_t i = 0; i < n && at < bytes; ++i) {
        // A last string without a terminator takes the remaining bytes. With n = 2 and the 7 bytes
        // "ab\0cd\n\0", `at` goes 0, 3, 7 and the text is "[0]=ab" and "[1]=cd", each on its own
        // line.
        const void* nul = std::memchr(area + at, '\0', bytes - at);
        size_t slen =
            nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - (area + at)) : bytes - at;
        std::string s(reinterpret_cast<const char*>(area + at), slen);
        // One newline at the end is dropped, since the next index or the end of the record starts
        // a new line anyway.
        if (!s.empty() && s.back() == '\n') s.pop_back();
        if (n > 1) append_fmt(out, "\n[%d]=", i);
        out += s;
        at += slen + 1;
    }
    out += '\n';
}

void format_data(std::string& out, const Record& rec, bool file64) {
    const RecordHeader& r = rec.h();
    // The blocks, each bounded by the record.
    std::vector<std::pair<const uint8_t*, uint32_t>> blocks;
    uint32_t n = rec.has(32, 4) ? qv::get_ne32(rec.p + 32) : 0;
    uint32_t at = 36;
    // A block is a 4-byte length and its data, then padding up to the next length. A length that
    // runs past the record ends the walk, because the place of the following block depends on it;
    // the blocks before it are kept.
    for (uint32_t i = 0; i < n && rec.has(at, 4); ++i) {
        uint32_t len = qv::get_ne32(rec.p + at);
        if (!rec.has(at + 4, len)) break;
        blocks.emplace_back(rec.p + at + 4, len);
        at += 4 + tr::round4(len);
    }
    // Number of leading blocks that the template has shown as parameters; the loop at the end
    // starts there. With two parameters and three blocks, only block 2 is still listed. A template
    // without parameters leaves it at 0, so its text is followed by all the blocks.
    size_t done = 0;
    if (const FormatEntry* e = lookup(r, kWholeRecord)) {
        if (e->param_types.empty()) {
            render_template(out, *e, {}, file64);
            out += '\n';
        } else {
            // Parameter i is block i, taken by the conversion's own type.
            std::vector<Param> params(e->param_types.size());
            for (size_t i = 0; i < params.size() && i < blocks.size(); ++i) {
                // An entry with a single type makes unpack_params start at the beginning of this
                // block, so a block longer or shorter than its type does not shift the parameters
                // after it. Parameters beyond the last block keep their default state.
                FormatEntry one;
                one.param_types = {e->param_types[i]};
                std::vector<Param> got;
                unpack_params(one, blocks[i].first, blocks[i].second, file64, got);
                if ((e->param_types[i] & 0xF) == 8 && got[0].kind == Param::Missing) {
                    got[0].kind = Param::String;  // a block without a terminator: all of it
                    got[0].str.assign(reinterpret_cast<const char*>(blocks[i].first),
                                      blocks[i].second);
                }
                params[i] = got[0];
                done = i + 1;
            }
            render_template(out, *e, params, file64);
            out += '\n';
        }
    } else {
        append_msg(out, 42, r.trace_point);
        out += '\n';
    }
    // Brief output ends with the line above, whether or not blocks are left.
    if (g_settings.brief) return;
    for (size_t b = done; b < blocks.size(); ++b) {
        // A leftover block may have a template of its own, found by its block number; otherwise it
        // gets a heading and a hex dump.
        const FormatEntry* be = lookup(r, static_cast<int>(b));
        if (be != nullptr) {
            packed(out, *be, blocks[b].first, blocks[b].second, file64);
        } else {
            append_msg(out, 47, static_cast<int>(b));
            hex_dump(out, blocks[b].first, blocks[b].second);
        }
    }
}

void format_error(std::string& out, const Record& rec, bool file64) {
    const RecordHeader& r = rec.h();
    // The argument slots begin at kErrArgs, so a shorter record is refused here; this also keeps
    // the subtraction for `room` below from wrapping. No text is added, but format_record still
    // prints the prefix line.
    if (!rec.has(tr::kErrArgs, 0)) {
        print_msg(stderr, 48, g_program.c_str());
        return;
    }
    // Rebuilds the error object so that the error library can produce the message. Its strings
    // point into the record and its arguments into the vector below, so it must not be released
    // like an object that the library allocated.
    cu_error_t err{};
    err.cu_error_id = static_cast<int>(qv::get_ne32(rec.p + tr::kErrId));
    uint32_t line = qv::get_ne32(rec.p + tr::kErrLine);
    const char* routine = rec.cstr(qv::get_ne32(rec.p + tr::kErrRoutine));
    const char* file = rec.cstr(qv::get_ne32(rec.p + tr::kErrFile));
    err.cu_ffdc_id = const_cast<char*>(rec.cstr(qv::get_ne32(rec.p + tr::kErrFfdc)));
    err.cu_msg_set = static_cast<int>(qv::get_ne32(rec.p + tr::kErrSet));
    err.cu_msg_num = static_cast<int>(qv::get_ne32(rec.p + tr::kErrNum));
    err.cu_msg_cat = const_cast<char*>(rec.cstr(qv::get_ne32(rec.p + tr::kErrCatalogue)));
    err.cu_msg_default = const_cast<char*>(rec.cstr(qv::get_ne32(rec.p + tr::kErrDefault)));
    uint32_t count = qv::get_ne32(rec.p + tr::kErrArgCount);
    uint32_t room = (rec.len - tr::kErrArgs) / tr::kErrorArgSize;
    // Cut before the vector is sized, so a wrong count in the file can neither cause a huge
    // allocation nor lead the loop past the record.
    if (count > room) count = room;
    std::vector<cu_error_arg_t> args(count);
    for (uint32_t i = 0; i < count; ++i) {
        // A slot holds a 4-byte type followed by the value at slot + 4; int and string arguments
        // use 4 bytes of it, the others 8.
        const uint8_t* slot = rec.p + tr::kErrArgs + tr::kErrorArgSize * i;
        cu_error_arg_t& a = args[i];
        uint32_t type = qv::get_ne32(slot);
        double d;
        switch (type) {
            case CU_ERROR_ARG_INT:
                a.cu_arg_type = CU_ERROR_ARG_INT;
                a.cu_arg_value.cu_arg_int = static_cast<int>(qv::get_ne32(slot + 4));
                break;
            case CU_ERROR_ARG_LONG:
                a.cu_arg_type = CU_ERROR_ARG_LONG;
                a.cu_arg_value.cu_arg_long = static_cast<long>(qv::get_ne64(slot + 4));
                break;
            case CU_ERROR_ARG_LONG_LONG:
                a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
                a.cu_arg_value.cu_arg_long_long = static_cast<long long>(qv::get_ne64(slot + 4));
                break;
            case CU_ERROR_ARG_DOUBLE:
                // Copied bytewise, because slot + 4 need not be aligned for a double.
                std::memcpy(&d, slot + 4, 8);
                a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
                a.cu_arg_value.cu_arg_double = d;
                break;
            case CU_ERROR_ARG_LONG_DOUBLE:
                // The record carries a long double as an 8-byte double; it is widened again here
                // for the message format.
                std::memcpy(&d, slot + 4, 8);
                a.cu_arg_type = CU_ERROR_ARG_LONG_DOUBLE;
                a.cu_arg_value.cu_arg_long_double = d;
                break;
            case CU_ERROR_ARG_CHAR_STR:
                a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
                // The slot holds an offset into the record, not a pointer. An offset of 0, or one
                // without a terminated string behind it, gives null.
                a.cu_arg_value.cu_arg_char_str =
                    const_cast<char*>(rec.cstr(qv::get_ne32(slot + 4)));
                break;
            case CU_ERROR_ARG_VOID_PTR:
                a.cu_arg_type = CU_ERROR_ARG_VOID_PTR;
                // An address from the traced process: a number to print, with nothing behind it in
                // this process.
                a.cu_arg_value.cu_arg_void_ptr =
                    reinterpret_cast<void*>(static_cast<uintptr_t>(qv::get_ne64(slot + 4)));
                break;
            default:
                // An unknown type: an empty pointer, which only a "%p" shows.
                a.cu_arg_type = CU_ERROR_ARG_VOID_PTR;
                a.cu_arg_value.cu_arg_void_ptr = nullptr;
        }
    }
    err.cu_arg_cnt = count;
    // `args` must stay alive and unchanged in size until the message has been built.
    err.cu_args = args.data();
    char* text = nullptr;
    if (cu_get_errmsg_1(&err, &text) != 0) text = nullptr;
    // Copied before the library's text is released. A failed call leaves the message empty, and
    // the built-in form then has no Message line.
    std::string message = text != nullptr ? text : "";
    cu_rel_errmsg_1(text);
    if (!message.empty() && message.back() == '\n')
        message.pop_back();  // the line ends here anyway
    if (const FormatEntry* e = lookup(r, kWholeRecord)) {
        // Templates see an error as six parameters in this fixed order: error id, routine, line,
        // file, message, FFDC id. A template takes as many as it declares, from the front: one
        // with three gets id, routine and line. Missing strings become empty ones.
        std::vector<Param> params(6);
        params[0].kind = Param::Number;
        params[0].bits = static_cast<uint32_t>(err.cu_error_id);
        params[0].size = 4;
        params[1].kind = Param::String;
        params[1].str = routine ? routine : "";
        params[2].kind = Param::Number;
        params[2].bits = line;
        params[2].size = 4;
        params[3].kind = Param::String;
        params[3].str = file ? file : "";
        params[4].kind = Param::String;
        params[4].str = message;
        params[5].kind = Param::String;
        params[5].str = err.cu_ffdc_id ? err.cu_ffdc_id : "";
        params.resize(e->param_types.size() < 6 ? e->param_types.size() : 6);
        render_template(out, *e, params, file64);
        out += '\n';
        return;
    }
    append_msg(out, 42, r.trace_point);
    out += ' ';
    append_msg(out, 56, err.cu_error_id, routine ? routine : "", static_cast<int>(line),
               file ? file : "");
    out += '\n';
    if (!message.empty()) {
        append_fmt(out, "   Message=%s\n", message.c_str());
    }
    if (err.cu_ffdc_id != nullptr) append_fmt(out, "   FFDCID=\"%s\"\n", err.cu_ffdc_id);
}

// The record's text (without prefix and indentation); false for a record
// that shows nothing (message printed elsewhere).
void record_text(std::string& out, TraceFile& f, const Record& rec) {
    const RecordHeader& r = rec.h();
    const bool file64 = f.file64;
    // Tries a template on the fixed-size values at 32 and returns false if there is none, which
    // tells the caller to print the built-in form. A record too short for its values passes 0
    // bytes to the template; without a template it adds no text.
    auto small = [&](uint32_t bytes, const char* plain) {
        if (const FormatEntry* e = lookup(r, kWholeRecord)) {
            packed(out, *e, rec.p + 32, rec.has(32, bytes) ? bytes : 0, file64);
            return true;
        }
        (void)plain;
        return false;
    };
    switch (r.type) {
        case tr::kId:
            if (const FormatEntry* e = lookup(r, kWholeRecord)) {
                render_template(out, *e, {}, file64);
                out += '\n';
            } else {
                append_msg(out, 42, r.trace_point);
                out += '\n';
            }
            break;
        case tr::kOldString: {
            out += ' ';
            // The text of this type starts at 28, four bytes before the values of the other types.
            // strnlen ends a text without a terminator at the end of the record; the subtraction
            // is unsigned and needs a length of at least 28.
            const char* s = reinterpret_cast<const char*>(rec.p + 28);
            out.append(s, strnlen(s, rec.len - 28));
            out += '\n';
            break;
        }
        case tr::kData:
            format_data(out, rec, file64);
            break;
        case tr::kOldInt32:
        case tr::kOldUint32:
            if (!small(4, nullptr) && rec.has(32, 4))
                append_fmt(out, "id=0x%08x val=0x%08x\n", r.trace_point, qv::get_ne32(rec.p + 32));
            break;
        case tr::kOldInt32Pair:
        case tr::kOldUint32Pair:
            if (!small(8, nullptr) && rec.has(32, 8))
                append_fmt(out, "id=0x%08x val1=0x%08x val2=0x%08x\n", r.trace_point,
                           qv::get_ne32(rec.p + 32), qv::get_ne32(rec.p + 36));
            break;
        case tr::kOldInt64:
        case tr::kOldUint64:
            if (!small(8, nullptr) && rec.has(32, 8))
                append_fmt(out, "id=0x%08x val=0x%016llx\n", r.trace_point,
                           static_cast<unsigned long long>(qv::get_ne64(rec.p + 32)));
            break;
        case tr::kOldInt64Pair:
        case tr::kOldUint64Pair:
            if (!small(16, nullptr) && rec.has(32, 16))
                append_fmt(out, "id=0x%08x val1=0x%016llx val2=0x%016llx\n", r.trace_point,
                           static_cast<unsigned long long>(qv::get_ne64(rec.p + 32)),
                           static_cast<unsigned long long>(qv::get_ne64(rec.p + 40)));
            break;
        case tr::kValues32:
            format_values(out, rec, file64, 4);
            break;
        case tr::kValues64:
            format_values(out, rec, file64, 8);
            break;
        case tr::kError:
            format_error(out, rec, file64);
            break;
        case tr::kStrings:
            format_strings(out, rec, file64);
            break;
        case tr::kProcessStart: {
            uint32_t pid = rec.has(32, 4) ? qv::get_ne32(rec.p + 32) : 0;
            if (g_settings.raw) {
                append_fmt(out, "id=0x%08x [%d]=0x%08x\n", 0u, 0, pid);
            } else {
                // Looked up under trace point 0 whatever the header says, matching the id of 0 in
                // the raw form. Without a template the text is just an empty line.
                const FormatEntry* e = find_template(r.component, 0, kWholeRecord);
                std::vector<Param> params(1);
                params[0].kind = Param::Number;
                params[0].bits = pid;
                params[0].size = 4;
                if (e != nullptr) render_template(out, *e, params, file64);
                out += '\n';
            }
            break;
        }
        default:
            print_msg(stderr, 48, g_program.c_str());
            break;
    }
}

}  // namespace

void record_time(const cu_procspeed_t& speed, const RecordHeader& r, int64_t& sec, int32_t& nsec) {
    // The 64-bit time is passed to the conversion as its high and low 32-bit halves; `speed` must
    // be the one in force when the record was written.
    uint64_t t = tr::record_time(r);
    cu_cvt_time_t out{};
    cu_cvt_time_1(static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t), &speed, &out);
    sec = out.cu_sec;
    nsec = out.cu_nsec;
}

// Prints one record as prefix, indentation and text. It reads and updates the file's clock speed,
// latest time and indentation per thread, so the records of a file must come in the order in which
// they were written.
void format_record(TraceFile& f, const Queued& q, size_t file_count) {
    const uint8_t* p = q.bytes.data();
    const RecordHeader& r = *reinterpret_cast<const RecordHeader*>(p);
    Record rec{p, static_cast<uint32_t>(q.bytes.size())};
    std::string prefix;
    if (file_count > 1) append_fmt(prefix, "[%2.2d]", f.index);
    std::string text;
    // A discard marker is printed and left at once: it changes neither the latest time nor an
    // indentation.
    if (r.type == tr::kDiscardMarker) {
        append_msg(text, 51, g_program.c_str());
        fputs((prefix + " " + text).c_str(), stdout);
        return;
    }
    int64_t sec = 0;
    int32_t nsec = 0;
    record_time(f.speed, r, sec, nsec);
    // Keeps the highest time seen, comparing nanoseconds only within the same second; an earlier
    // record leaves it alone.
    if (!f.latest_known || sec > f.latest_sec || (sec == f.latest_sec && nsec > f.latest_nsec)) {
        f.latest_sec = sec;
        f.latest_nsec = nsec;
        f.latest_known = true;
    }
    // The fields appear in the order of the setting's letters; a letter without a case adds
    // nothing.
    for (char letter : g_settings.fields) {
        switch (letter) {
            case 'c':
                // The precision stops the read after four characters, so the component needs no
                // terminator.
                append_fmt(prefix, " %4.4s", r.component);
                break;
            case 'd':
                prefix += " " + time_text("%Ex", sec);
                break;
            case 'f':
                append_fmt(prefix, " %2d", r.type);
                break;
            case 'i':
                append_fmt(prefix, " T(%3d)", r.thread_id);
                break;
            case 'o':
                append_fmt(prefix, " 0x%08x", q.offset);
                break;
            case 's':
                append_fmt(prefix, " 0x%08x", r.sequence);
                break;
            case 't': {
                int64_t s = sec;
                // Rounds to microseconds, which can reach a full second: 999999600 ns gives
                // 1000000 us, printed as .000000 of the next second.
                int32_t us = (nsec + 500) / 1000;
                if (us >= 1000000) {
                    us -= 1000000;
                    ++s;
                }
                prefix += " " + time_text("%EX", s);
                append_fmt(prefix, ".%06d", us);
                break;
            }
        }
    }
    // These records of component "____" start the indentation of all threads afresh. This must
    // come before the reference `t` is taken below, which clearing would leave dangling. A process
    // start also brings a new clock speed; this record's own time is already converted, so the new
    // speed counts from the next record on.
    if (std::memcmp(r.component, "____", 4) == 0 &&
        (r.type == tr::kValues32 || r.type == tr::kProcessStart)) {
        f.indents.clear();
        if (r.type == tr::kProcessStart && rec.has(36, 16)) std::memcpy(&f.speed, p + 36, 16);
    }
    ThreadIndent& t = f.indents[r.thread_id];
    record_text(text, f, rec);
    // Indentation markers at the start of the text.
    size_t from = 0;
    // ">>" raises the level after this record and "<<" lowers it before, so the two lines of a
    // pair share a column. For ">>a", "b", "<<c" from level 0, b stands two columns further right
    // than a and c, and a blank line follows c. A "<<" at level 0 changes nothing.
    if (text.compare(0, 2, ">>") == 0) {
        t.indent_after = true;
        from = 2;
    } else if (text.compare(0, 2, "<<") == 0) {
        if (t.level > 0 && --t.level == 0) t.blank_after = true;
        from = 2;
    }
    // Where the text starts on each line: one blank after the prefix plus two per level, so a
    // prefix of 12 characters at level 2 gives 17.
    const size_t column = prefix.size() + 1 + 2 * size_t{t.level};
    std::string out = prefix;
    bool line_open = true;  // the prefix starts the first line
    size_t col = prefix.size();
    for (size_t k = from; k < text.size(); ++k) {
        char c = text[k];
        if (c == '\n') {
            out += '\n';
            line_open = false;
            col = 0;
            continue;
        }
        // True just before the first character of a line, so continuation lines align with the
        // first one and empty lines get no trailing blanks.
        if (col < column) {
            out.append(column - col, ' ');
            col = column;
        }
        line_open = true;
        out += c;
        ++col;
    }
    // Ends a line that the text left open, including the bare prefix of a record without text.
    if (line_open) out += '\n';
    if (t.indent_after) {
        ++t.level;
        t.indent_after = false;
    }
    if (t.blank_after) {
        out += '\n';
        t.blank_after = false;
    }
    // Written by length, so a zero byte in the text does not cut the output short.
    fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace rd
