// Template files: parsing, lookup, and formatting records with them.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ringdump.h"

namespace rd {

namespace {

// Upper limit on the unescaped text of one entry, summed over its strings; exactly this many bytes
// still pass.
constexpr size_t kMaxText = 1048576;
// Longest digit string accepted for an id or a block, checked before conversion.
constexpr size_t kMaxNumber = 62;
// Bounds two things in parse_format_entry: parameter numbers, which must stay below it, and the
// number of conversions, which may equal it.
constexpr int kMaxParams = 128;
constexpr int kMaxConversionWidth = 4096;  // a width or precision taken from data

// These values share an int with kUnsigned and are taken out again with & 0xF, so a new type must
// fit in four bits. 0 is kept for "unknown conversion" in type_of and "parameter not used yet" in
// parse_format_entry.
enum ParamType {
    kChar = 1,
    kShort = 2,
    kInt = 3,
    kLong = 4,
    kLongLong = 5,
    kDouble = 6,
    kLongDouble = 7,
    kString = 8,
    kHandle = 9,
    kFloat = 10,
    kRest = 11,
};
// Lies just above the four type bits: an unsigned int parameter is stored as 0x13, and masking
// with 0xF gives kInt again.
constexpr int kUnsigned = 0x10;

// Type of a conversion by its character and length; 0 for an unknown one.
int type_of(char conv, const std::string& len) {
    switch (conv) {
        case 'c':
        case 'C':
            return kChar | kUnsigned;
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            // Only d and i are signed; o, u, x and X print the raw bits. render_conversion uses
            // this bit to choose the C type it passes.
            int uns = (conv == 'd' || conv == 'i') ? 0 : kUnsigned;
            if (len == "h") return kShort | uns;
            if (len == "l") return kLong | uns;
            if (len == "ll") return kLongLong | uns;
            if (len.empty()) return kInt | uns;
            return 0;
        }
        case 'p':
            return kLong | kUnsigned;
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'G':
            if (len == "L") return kLongDouble;
            // With "h" the data holds a 4-byte float, where the plain form and "l" take an 8-byte
            // double. The "h" is this format's own and is not passed on to printf.
            if (len == "h") return kFloat;
            if (len.empty() || len == "l") return kDouble;
            return 0;
        case 's':
        case 'S':
            return kString;
        case 'r':
            return kHandle;
        case 'z':
            return kRest;
        default:
            return 0;
    }
}

// Reads "digits$" at text[i]; returns the number, or 0 (i unchanged) when
// there are no digits, or -1 when digits are not followed by "$".
int read_number_dollar(const std::string& t, size_t& i) {
    // The scan works on a copy so that i moves only on success: "12$" gives 12 with i after the
    // "$", while "12d" gives -1 and leaves i at the "1", to be read again as a width.
    size_t j = i;
    long n = 0;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') {
        // Digits beyond this size are skipped rather than added, which keeps n from overflowing;
        // the number is still far above the parameter limit, so it is rejected later.
        if (n < 100000) n = n * 10 + (t[j] - '0');
        ++j;
    }
    if (j == i) return 0;
    if (j >= t.size() || t[j] != '$') return -1;
    i = j + 1;
    return static_cast<int>(n > INT_MAX ? INT_MAX : n);
}

}  // namespace

// Formats into a stack buffer first and, when the result needs 512 bytes or more with its
// terminator, formats again into a string of the exact size. A negative result from vsnprintf
// appends nothing.
void append_fmt(std::string& out, const char* spec, ...) {
    va_list ap;
    va_start(ap, spec);
    char small[512];
    va_list copy;
    // The first vsnprintf uses up the list it is given, so it gets a copy and `ap` stays fresh for
    // the second pass.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, spec, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), spec, ap);
        out.append(big.data(), static_cast<size_t>(n));
    }
    va_end(ap);
}

// Walks e.text once, recording for each conversion its place in the text and the parameters it
// uses, and collecting one type per parameter. unpack_params relies on those types to find the
// values, and render_template on the places. On failure e.convs may be partly filled, so the
// caller must drop the entry.
bool parse_format_entry(FormatEntry& e, int line) {
    const std::string& t = e.text;
    // The first conversion settles the mode for the whole text. After "%1$d" a plain "%d" is error
    // 19; after "%d" the 1 in "%1$d" is read as a width and the "$" is then refused as an unknown
    // conversion.
    int mode = 0;  // 0 undecided, 1 sequential, 2 positional
    int next = 0;
    int highest = 0;
    std::vector<int> types(kMaxParams + 1, 0);
    auto use = [&](int param, int type) -> bool {  // param 1-based
        if (param >= kMaxParams || param < 1) {    // numbers 1 to 127
            print_msg(stderr, 20, g_program.c_str(), line);
            return false;
        }
        // The first use fixes a parameter's type. In "%1$d %1$s" parameter 1 is unpacked as an
        // int, and the second conversion, finding no string, is printed as its own text.
        if (types[static_cast<size_t>(param)] == 0) types[static_cast<size_t>(param)] = type;
        if (param > highest) highest = param;
        return true;
    };
    // Reads the "N$" of a value or a "*" into `out` in a positional format;
    // a sequential format has none (`out` 0, and digits here are a width).
    auto positional = [&](size_t& i, int& out) -> bool {
        size_t probe = i;
        int n = read_number_dollar(t, probe);
        if (mode == 0) mode = n > 0 ? 2 : 1;
        out = 0;
        if (mode == 2) {
            if (n <= 0) {
                print_msg(stderr, 19, g_program.c_str(), line);
                return false;
            }
            out = n;
            i = probe;
        }
        return true;
    };
    size_t i = 0;
    while (i < t.size()) {
        if (t[i] != '%') {
            ++i;
            continue;
        }
        // "%%" is passed over before the mode is decided, so it neither takes a parameter nor
        // makes the text sequential. It stays in the text, and render_template reduces it to one
        // "%".
        if (i + 1 < t.size() && t[i + 1] == '%') {
            i += 2;
            continue;
        }
        TemplateConversion c;
        c.offset = i;
        ++i;
        // A positional number comes first.
        int value_param = 0;
        if (!positional(i, value_param)) return false;
        while (i < t.size() && std::strchr("'-+ #0BNJ", t[i]) != nullptr) c.flags += t[i++];
        // A "*" width or precision takes an int parameter of its own, in a
        // sequential format the one before the value's.
        auto star = [&](int& param) -> bool {
            ++i;
            int p = 0;
            if (!positional(i, p)) return false;
            // In a sequential text the star takes its number here, before the value takes one
            // below. "%*d" therefore uses parameter 1 for the width and 2 for the value.
            if (mode == 1) p = ++next;
            if (!use(p, kInt)) return false;
            param = p - 1;
            return true;
        };
        if (i < t.size() && t[i] == '*') {
            if (!star(c.width_param)) return false;
        } else {
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') c.width += t[i++];
        }
        if (i < t.size() && t[i] == '.') {
            ++i;
            if (i < t.size() && t[i] == '*') {
                if (!star(c.precision_param)) return false;
            } else {
                // The dot is kept even without digits, because "%.f" means precision zero, while
                // an empty string means that no precision was given.
                c.precision = ".";
                while (i < t.size() && t[i] >= '0' && t[i] <= '9') c.precision += t[i++];
            }
        }
        // "ll" has to be tested before the single letters, or the second l would be taken for the
        // conversion character.
        if (i + 1 < t.size() && t[i] == 'l' && t[i + 1] == 'l') {
            c.length_mod = "ll";
            i += 2;
        } else if (i < t.size() && (t[i] == 'h' || t[i] == 'l' || t[i] == 'L'))
            c.length_mod = t[i++];
        // A text that ends inside a conversion gives '\0' here, which type_of does not know, so it
        // ends in error 21 with a space shown as the character.
        c.conv = i < t.size() ? t[i] : '\0';
        if (i < t.size()) ++i;
        c.type = type_of(c.conv, c.length_mod);
        if (c.type == 0) {
            print_msg(stderr, 21, g_program.c_str(), line, c.conv != '\0' ? c.conv : ' ');
            return false;
        }
        if (mode == 1) value_param = ++next;
        if (!use(value_param, c.type)) return false;
        c.param = value_param - 1;
        // Covers everything from the "%" to the conversion character. render_template skips this
        // many bytes, or copies them as they stand when the value can't be printed.
        c.length = i - c.offset;
        e.convs.push_back(c);
    }
    // Needs its own check, since a positional text can use one parameter in many conversions
    // without raising `highest`.
    if (static_cast<int>(e.convs.size()) > kMaxParams) {
        print_msg(stderr, 20, g_program.c_str(), line);
        return false;
    }
    // Values are packed one after another, so the size of each must be known to reach the next.
    // "%1$d %3$d" leaves parameter 2 without a type and is refused with message 23.
    for (int p = 1; p <= highest; ++p) {
        if (types[static_cast<size_t>(p)] == 0) {
            print_msg(stderr, 23, g_program.c_str(), line, p);
            return false;
        }
    }
    e.positional = mode == 2;
    // Index 0 of `types` is unused because numbers start at 1; the result is 0-based like
    // TemplateConversion::param. "%*d %s" gives kInt, kInt, kString.
    e.param_types.assign(types.begin() + 1, types.begin() + 1 + highest);
    return true;
}

// Scans the file character by character. An id, with an optional ":block", opens an entry; the
// quoted strings after it are joined into its text; the next id or the end of the file closes it
// through `flush`. Most errors drop the current entry and go on, but a file that ends inside a
// number or a string stops the scan, keeping the entries already stored.
void parse_template_text(const std::string& text, const std::string& file,
                         std::map<std::pair<uint32_t, int>, FormatEntry>& out) {
    const char* prog = g_program.c_str();
    const char* fname = file.c_str();
    size_t i = 0;
    int line = 1;
    bool have_id = false;  // an id waits for its strings
    bool have_text = false;
    FormatEntry cur;
    int entry_line = 0;
    // Stores the pending entry only if it has both an id and text and its format parses, then
    // clears the state in any case. A bad entry leaves an earlier one with the same key in place.
    auto flush = [&]() {
        if (have_id && have_text) {
            FormatEntry e = cur;
            if (parse_format_entry(e, entry_line)) out[{e.trace_point, e.block}] = std::move(e);
        }
        have_id = have_text = false;
        cur = FormatEntry{};
    };
    auto skip_line = [&]() {
        while (i < text.size() && text[i] != '\n') ++i;
    };
    auto is_num_char = [](char ch) {
        return (ch >= '0' && ch <= '9') || ch == 'x' || ch == 'X' || (ch >= 'a' && ch <= 'f') ||
               (ch >= 'A' && ch <= 'F');
    };
    // Reads a number token at i; returns 1 ok, 0 error (message printed and
    // the entry dropped), -1 end of file inside it.
    auto read_number = [&](uint64_t& value, bool& colon) -> int {
        size_t start = i;
        while (i < text.size() && is_num_char(text[i])) ++i;
        std::string tok = text.substr(start, i - start);
        // A number needs a character after it, so one that touches the end of the file counts as
        // cut off.
        if (i >= text.size()) return -1;
        char end = text[i];
        if (tok.size() > kMaxNumber) {
            print_msg(stderr, 28, prog, line, fname);
            return 0;
        }
        // A string can't follow its id directly: in 12"text" the quote is not an accepted end, and
        // the line is skipped with message 25.
        if (end != ' ' && end != '\t' && end != '\n' && end != '\r' && end != ':') {
            print_msg(stderr, 25, prog, end, line, fname);
            return 0;
        }
        ++i;  // the character that ends a number is consumed
        char* stop = nullptr;
        // strtoull reports overflow through errno only, and success does not clear it, so an old
        // value would make a good number look bad.
        errno = 0;
        unsigned long long v = strtoull(tok.c_str(), &stop, 0);
        // Letters a to f and x pass the scan anywhere, so "12ab" is caught here, where base 0
        // stops at the "a". Base 0 also makes "010" equal 8 and "0x1F" equal 31. An empty token,
        // as in "5: 2" after the colon, is invalid too, so a block must follow its colon directly.
        if (tok.empty() || *stop != '\0' || errno != 0) {
            print_msg(stderr, 27, prog, tok.c_str(), line, fname);
            return 2;
        }
        colon = end == ':';
        if (end == '\n') ++line;
        value = v;
        return 1;
    };
    while (i < text.size()) {
        char ch = text[i];
        if (ch == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\f' || ch == '\v') {
            ++i;
            continue;
        }
        if (ch == '#') {
            skip_line();
            continue;
        }
        if (ch >= '0' && ch <= '9') {
            // An id directly after another id means the first has no text. Message 24 is printed,
            // and the rest of this line is skipped, the new id with it.
            if (have_id && !have_text) {
                print_msg(stderr, 24, prog, line, fname);
                have_id = false;
                cur = FormatEntry{};
                skip_line();
                continue;
            }
            // A new id is what ends the entry before it, so that entry must be stored before `cur`
            // is filled again.
            flush();
            uint64_t id = 0;
            bool colon = false;
            int r = read_number(id, colon);
            if (r == -1) {
                print_msg(stderr, 31, prog, fname);
                return;
            }
            if (r == 0) {
                skip_line();
                continue;
            }
            if (r == 2) continue;  // an invalid number: go on with the next character
            cur.trace_point = static_cast<uint32_t>(id);
            cur.block = kWholeRecord;
            entry_line = line;
            if (colon) {
                uint64_t block = 0;
                bool c2 = false;
                r = read_number(block, c2);
                if (r == -1) {
                    print_msg(stderr, 32, prog, fname);
                    return;
                }
                if (r == 0) {
                    skip_line();
                    continue;
                }
                if (r == 2) continue;
                // Limiting the value keeps the cast from turning negative, so a block read from a
                // file can't collide with kWholeRecord, which is -1.
                cur.block = block > INT_MAX ? INT_MAX : static_cast<int>(block);
            }
            have_id = true;
            continue;
        }
        if (ch == '"') {
            if (!have_id) {
                print_msg(stderr, 25, prog, ch, line, fname);
                skip_line();
                continue;
            }
            ++i;
            std::string s;
            bool closed = false;
            bool too_long = false;
            while (i < text.size()) {
                char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\n') ++line;
                if (c == '\\' && i < text.size()) {
                    char e = text[i++];
                    switch (e) {
                        case '"':
                            c = '"';
                            break;
                        case '?':
                            c = '?';
                            break;
                        case '\\':
                            c = '\\';
                            break;
                        case 'a':
                            c = '\a';
                            break;
                        case 'b':
                            c = '\b';
                            break;
                        case 'f':
                            c = '\f';
                            break;
                        case 'n':
                            c = '\n';
                            break;
                        case 'r':
                            c = '\r';
                            break;
                        case 't':
                            c = '\t';
                            break;
                        case 'v':
                            c = '\v';
                            break;
                        default:
                            // An unknown escape keeps its backslash: \q stays as two characters.
                            // The same goes for a backslash before a newline, which still has to
                            // count as a line.
                            s += '\\';
                            c = e;
                            if (e == '\n') ++line;
                    }
                }
                s += c;
                // Only sets a flag; reading goes on to the closing quote so that the scan resumes
                // outside the string.
                if (cur.text.size() + s.size() > kMaxText) too_long = true;
            }
            if (!closed) {
                print_msg(stderr, 30, prog, fname);
                return;
            }
            if (too_long) {
                print_msg(stderr, 26, prog, line, fname);
                have_id = have_text = false;
                cur = FormatEntry{};
                skip_line();
                continue;
            }
            // Strings that follow one id are joined with nothing between them: "ab" "cd" becomes
            // abcd, also across lines and comments.
            cur.text += s;
            have_text = true;
            continue;
        }
        // Any other character outside a string drops the pending entry, even one whose text is
        // already complete.
        print_msg(stderr, 25, prog, ch, line, fname);
        have_id = have_text = false;
        cur = FormatEntry{};
        skip_line();
    }
    if (have_id && !have_text) print_msg(stderr, 24, prog, line, fname);
    flush();
}

namespace {

using Entries = std::map<std::pair<uint32_t, int>, FormatEntry>;

// Parsed entries by component identifier, kept until the program ends. Map nodes don't move when
// others are added, so the references load returns and the pointers find_template returns stay
// valid.
std::map<std::string, Entries>& store() {
    static std::map<std::string, Entries> s;
    return s;
}

// Resolves one element of the search path to a directory.
std::string resolve(const std::string& element) {
    if (!element.empty() && element[0] == '/') return element;
    char cwd[4096];
    std::string dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    std::string rest = element;
    for (;;) {
        // Only leading "./" and "../" steps are worked off. From /a/b the element "../x" becomes
        // /a/x, and ".." becomes /a.
        if (rest.rfind("./", 0) == 0) {
            rest.erase(0, 2);
        } else if (rest.rfind("../", 0) == 0 || rest == "..") {
            rest.erase(0, rest == ".." ? 2 : 3);
            size_t slash = dir.find_last_of('/');
            // Going up from the root, or from a directory directly below it, gives "/", so extra
            // "../" steps do no harm.
            dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
        } else {
            break;
        }
    }
    if (rest.empty() || rest == ".") return dir;
    return dir == "/" ? "/" + rest : dir + "/" + rest;
}

// Reads a component's template file on first use and answers from the store afterwards. The store
// entry is made before the search, so a component without a file is remembered as empty and not
// searched for again, and messages about a bad file appear once.
Entries& load(const std::string& id) {
    auto [it, fresh] = store().try_emplace(id);
    if (!fresh) return it->second;
    // Identifiers come from the file: one that could leave the template
    // directories gets no template.
    if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos) return it->second;
    std::stringstream path(g_settings.template_path);
    std::string element;
    while (std::getline(path, element, ':')) {
        std::string dir = resolve(element);
        std::string file = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + id + ".tpl";
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::stringstream ss;
        ss << in.rdbuf();
        parse_template_text(ss.str(), file, it->second);
        // The first file that opens is the only one used; later directories are not consulted for
        // trace points it lacks.
        break;
    }
    return it->second;
}

const Entries& internal_entries() {
    static Entries e = [] {
        Entries m;
        FormatEntry f;
        f.trace_point = 0;
        f.text = " ******************* Trace Started - Pid = %d **********************";
        // The built-in text needs the same parsing as one from a file, as this fills the parameter
        // types and conversions; without them the pid would be neither unpacked nor printed.
        parse_format_entry(f, 0);
        m[{0, kWholeRecord}] = f;
        return m;
    }();
    return e;
}

}  // namespace

// The component need not end in '\0': at most four characters are taken. The match is exact, so
// asking for a block does not fall back to the whole-record entry.
const FormatEntry* find_template(const char component[4], uint32_t trace_point, int block) {
    std::string id(component, strnlen(component, 4));
    const Entries& entries = id == "____" ? internal_entries() : load(id);
    auto it = entries.find({trace_point, block});
    return it == entries.end() ? nullptr : &it->second;
}

// Walks the data in parameter order, aligning each value to its own size relative to the start of
// `data`. It stops at the first value that does not fit; that one and the later ones stay Missing,
// and the return value is the end of the last good one.
size_t unpack_params(const FormatEntry& e, const uint8_t* data, size_t size, bool file64,
                     std::vector<Param>& out) {
    out.assign(e.param_types.size(), Param{});
    size_t at = 0;
    for (size_t p = 0; p < e.param_types.size(); ++p) {
        int type = e.param_types[p] & 0xF;
        size_t width = 0, align = 1;
        switch (type) {
            case kChar:
                width = 1;
                break;
            case kShort:
                width = align = 2;
                break;
            case kInt:
            case kFloat:
                width = align = 4;
                break;
            case kLong:
                // The width of a long is that of the traced program, not of this tool.
                width = align = file64 ? 8 : 4;
                break;
            case kLongLong:
            case kDouble:
            // A long double takes eight bytes in the data, like a double; render_conversion widens
            // it for printing.
            case kLongDouble:
                width = align = 8;
                break;
            case kHandle:
                width = 20;
                align = 4;
                break;
            case kString:
                break;
            case kRest:
                break;
        }
        // Rounds up to the next multiple of align: a char at 0 leaves at = 1, and an int after it
        // starts at (1 + 3) / 4 * 4 = 4. Strings and chars have align 1 and follow without a gap.
        size_t start = (at + align - 1) / align * align;
        Param& v = out[p];
        if (type == kRest) {
            v.kind = Param::Bytes;
            // Points into the caller's buffer without copying, so the buffer must outlive the
            // Param. When alignment has passed the end, this becomes an empty range at the end.
            v.data = data + (start <= size ? start : size);
            v.size = start <= size ? size - start : 0;
            at = size;
            continue;
        }
        if (start > size) break;
        if (type == kString) {
            const void* nul = std::memchr(data + start, '\0', size - start);
            if (nul == nullptr) break;  // no terminator: the rest is missing
            size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (data + start));
            v.kind = Param::String;
            v.str.assign(reinterpret_cast<const char*>(data + start), n);
            at = start + n + 1;
            continue;
        }
        // The test on start above makes the subtraction sound; written this way, no sum can
        // overflow.
        if (width > size - start) break;
        if (type == kHandle) {
            v.kind = Param::Bytes;
            v.data = data + start;
            v.size = width;
        } else {
            v.kind = Param::Number;
            uint64_t bits = 0;
            switch (width) {
                case 1:
                    bits = data[start];
                    break;
                case 2:
                    bits = qv::get_ne16(data + start);
                    break;
                case 4:
                    bits = qv::get_ne32(data + start);
                    break;
                case 8:
                    bits = qv::get_ne64(data + start);
                    break;
            }
            v.bits = bits;
            // Keeps the width found in the data, by which render_conversion tells a 4-byte long
            // from an 8-byte one.
            v.size = width;
        }
        at = start + width;
    }
    return at;
}

namespace {

// Appends one conversion rebuilt for the parameter, passing exactly the C
// type the rebuilt conversion takes.
bool render_conversion(std::string& out, const TemplateConversion& c, const Param& v, int width,
                       int precision, bool file64) {
    std::string spec = "%";
    for (char f : c.flags)
        if (std::strchr("'-+ #0", f) != nullptr) spec += f;  // B, N, J are not ours to pass on
    // A negative width from the data works as in printf: -10 gives "%-10d", which aligns to the
    // left.
    if (c.width_param >= 0)
        spec += std::to_string(width);
    else
        spec += c.width;
    if (c.precision_param >= 0) {
        // A negative precision is one left out, as printf takes it.
        if (precision >= 0) spec += "." + std::to_string(precision);
    } else
        spec += c.precision;
    const int type = c.type & 0xF;
    const bool uns = (c.type & kUnsigned) != 0;
    const char conv = c.conv == 'C' ? 'c' : c.conv == 'S' ? 's' : c.conv;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    switch (type) {
        case kString:
            if (v.kind != Param::String) return false;
            // Length 2 means no flags, width or precision, so the string can be appended without a
            // pass through printf.
            if (c.length == 2) {
                out += v.str;  // exactly "%s": the whole string
            } else {
                spec += 's';
                append_fmt(out, spec.c_str(), v.str.c_str());
            }
            return true;
        case kHandle: {
            if (v.kind != Param::Bytes || v.size < 20) return false;
            append_fmt(out, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", qv::get_ne16(v.data),
                       qv::get_ne16(v.data + 2), qv::get_ne32(v.data + 4), qv::get_ne32(v.data + 8),
                       qv::get_ne32(v.data + 12), qv::get_ne32(v.data + 16));
            return true;
        }
        case kRest:
            return true;
        default:
            break;
    }
    if (v.kind != Param::Number) return false;
    switch (type) {
        case kChar:
            spec += 'c';
            // Goes through uint8_t so that a byte such as 0xE9 is passed as 233, not as a negative
            // number.
            append_fmt(out, spec.c_str(), static_cast<int>(static_cast<uint8_t>(v.bits)));
            break;
        case kShort:
            spec += 'h';
            spec += conv;
            if (uns)
                append_fmt(out, spec.c_str(), static_cast<unsigned>(static_cast<uint16_t>(v.bits)));
            else
                append_fmt(out, spec.c_str(), static_cast<int>(static_cast<int16_t>(v.bits)));
            break;
        case kInt:
            spec += conv;
            if (uns)
                append_fmt(out, spec.c_str(), static_cast<unsigned>(v.bits));
            else
                append_fmt(out, spec.c_str(), static_cast<int>(static_cast<uint32_t>(v.bits)));
            break;
        case kLong: {
            // 32-bit data in a file of a 32-bit program: widened to our long.
            uint64_t bits = v.bits;
            if (conv == 'p') {
                spec += 'p';
                append_fmt(out, spec.c_str(),
                           reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
                break;
            }
            spec += 'l';
            spec += conv;
            if (uns) {
                append_fmt(out, spec.c_str(), static_cast<unsigned long>(bits));
            } else {
                // A 4-byte signed long was read without its sign: 0xFFFFFFFF must go through
                // int32_t to print as -1 instead of 4294967295. The unsigned branch wants the
                // plain value and needs no such step.
                long s = file64 || v.size == 8
                             ? static_cast<long>(bits)
                             : static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(bits)));
                append_fmt(out, spec.c_str(), s);
            }
            break;
        }
        case kLongLong:
            spec += "ll";
            spec += conv;
            if (uns)
                append_fmt(out, spec.c_str(), static_cast<unsigned long long>(v.bits));
            else
                append_fmt(out, spec.c_str(), static_cast<long long>(v.bits));
            break;
        case kDouble: {
            double d;
            // The eight bytes are the double's own representation, so they are copied, not
            // converted as a number.
            std::memcpy(&d, &v.bits, 8);
            spec += conv;
            append_fmt(out, spec.c_str(), d);
            break;
        }
        case kLongDouble: {
            double d;
            std::memcpy(&d, &v.bits, 8);
            spec += 'L';
            spec += conv;
            append_fmt(out, spec.c_str(), static_cast<long double>(d));
            break;
        }
        case kFloat: {
            float f;
            // The float occupies the low 32 bits; narrowing first makes the copy independent of
            // byte order.
            uint32_t w = static_cast<uint32_t>(v.bits);
            std::memcpy(&f, &w, 4);
            spec += conv;
            append_fmt(out, spec.c_str(), static_cast<double>(f));
            break;
        }
        default:
            return false;
    }
#pragma GCC diagnostic pop
    return true;
}

// Keeps a width or precision read from the trace within 4096 either way, so that damaged data
// can't ask for huge output. The sign survives, as it has a meaning in both places.
int clamp_int(const Param& p) {
    int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p.bits));
    if (v > kMaxConversionWidth) return kMaxConversionWidth;
    if (v < -kMaxConversionWidth) return -kMaxConversionWidth;
    return v;
}

}  // namespace

// Alternates between the literal text before each conversion and the conversion itself, in the
// order of e.convs, which is the order in the text.
void render_template(std::string& out, const FormatEntry& e, const std::vector<Param>& params,
                     bool file64) {
    const std::string& t = e.text;
    size_t end = t.size();
    if (end > 0 && t[end - 1] == '\n') --end;  // a final newline is left out
    auto param = [&](int i) -> const Param* {
        return i >= 0 && static_cast<size_t>(i) < params.size() &&
                       params[static_cast<size_t>(i)].kind != Param::Missing
                   ? &params[static_cast<size_t>(i)]
                   : nullptr;
    };
    size_t at = 0;
    auto literal = [&](size_t to) {
        for (size_t k = at; k < to && k < end; ++k) {
            out += t[k];
            // Skips the second half of "%%" after copying the first, so that one "%" is printed.
            if (t[k] == '%' && k + 1 < to && t[k + 1] == '%') ++k;
        }
    };
    for (const TemplateConversion& c : e.convs) {
        literal(c.offset);
        // Moved on before the value is looked at, so the next literal starts after this conversion
        // whether or not it could be printed.
        at = c.offset + c.length;
        if ((c.type & 0xF) == kRest) continue;  // prints nothing
        const Param* v = param(c.param);
        const Param* w = c.width_param >= 0 ? param(c.width_param) : nullptr;
        const Param* p = c.precision_param >= 0 ? param(c.precision_param) : nullptr;
        bool ok = v != nullptr &&
                  (c.width_param < 0 || (w != nullptr && w->kind == Param::Number)) &&
                  (c.precision_param < 0 || (p != nullptr && p->kind == Param::Number));
        // A record too short for its template shows the conversion itself, for example "%d", in
        // place of the value, and the rest of the text still prints.
        if (!ok ||
            !render_conversion(out, c, *v, w ? clamp_int(*w) : 0, p ? clamp_int(*p) : 0, file64))
            out.append(t, c.offset, c.length);
    }
    literal(end);
}

// Each row starts with a newline, so the dump begins on a line of its own after the text already
// in `out`. Empty data adds nothing, not even the final newline.
void hex_dump(std::string& out, const uint8_t* data, size_t size) {
    if (size == 0) return;
    for (size_t g = 0; g < size; g += 16) {
        append_fmt(out, "\n0x%08x:", static_cast<unsigned>(g));
        // A short last row is padded with two spaces per missing byte to keep the character column
        // aligned: 20 bytes give a full row and one with 4 bytes and 12 gaps.
        for (size_t k = 0; k < 16; ++k) {
            if (k % 4 == 0) out += ' ';
            if (g + k < size)
                append_fmt(out, "%02x", data[g + k]);
            else
                out += "  ";
        }
        out += " |";
        for (size_t k = 0; k < 16; ++k) {
            if (g + k >= size)
                out += ' ';
            else
                out += (data[g + k] >= 0x20 && data[g + k] <= 0x7F) ? static_cast<char>(data[g + k])
                                                                    : '.';
        }
        out += '|';
    }
    out += '\n';
}

}  // namespace rd
