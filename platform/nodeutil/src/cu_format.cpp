// Conversion parsing, checked formatting with typed inserts, and catalogue
// access.
#include <nl_types.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "cu_conv.h"
#include "nodeutil/cu_error.h"

namespace cu {

namespace {

// Parses printf-style texts, formats them with recorded inserts and fetches texts from message
// catalogues. parse_format is the shared core: its argument types tell cu_set_error_args_1 what to
// read, its conversions drive cu_format_args_1, and cu_msg_conversions_match_1 compares the types
// of two texts. A text is not handed to printf whole: format_one rebuilds each conversion from its
// parsed parts, and one without a fitting insert is copied as written. cu_get_msg_1 uses the
// comparison to decide whether a catalogue text may replace the default.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads "digits$" at s[i]; returns the number (1-based) and moves i past the
// "$", or returns 0 and leaves i when there is no such number.
int read_position(const char* s, size_t& i) {
    // Works on a copy of the index because digits may turn out to be a width: "%2$s" returns 2 and
    // leaves i at the "s", while "%10d" returns 0 and leaves i at the "1" for the caller to read
    // again.
    size_t j = i;
    long n = 0;
    while (is_digit(s[j])) {
        n = n * 10 + (s[j] - '0');
        // Stops long before n could overflow, however many digits follow.
        if (n > 100000) return 0;
        ++j;
    }
    if (j == i || s[j] != '$' || n == 0) return 0;
    i = j + 1;
    return static_cast<int>(n);
}

// When ok comes back false the returned type is only a filler. The h and hh modifiers give int
// because C promotes shorter variadic arguments to int.
cu_error_arg_type_t kind_of(char conv, const std::string& len, bool& ok) {
    ok = true;
    switch (conv) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (len == "l") return CU_ERROR_ARG_LONG;
            if (len == "ll" || len == "q" || len == "j" || len == "z" || len == "t")
                return CU_ERROR_ARG_LONG_LONG;
            if (len == "L") {
                ok = false;
                return CU_ERROR_ARG_INT;
            }
            return CU_ERROR_ARG_INT;
        case 'c':
            if (!len.empty()) ok = false;
            return CU_ERROR_ARG_INT;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (len == "L") return CU_ERROR_ARG_LONG_DOUBLE;
            // An "l" before a floating conversion has no effect in C, so it is accepted as plain
            // double.
            if (!len.empty() && len != "l") ok = false;
            return CU_ERROR_ARG_DOUBLE;
        case 's':
            if (!len.empty()) ok = false;
            return CU_ERROR_ARG_CHAR_STR;
        case 'p':
            if (!len.empty()) ok = false;
            return CU_ERROR_ARG_VOID_PTR;
        default:
            ok = false;  // %n, %m, wide characters, anything unknown
            return CU_ERROR_ARG_INT;
    }
}

bool is_integer(cu_error_arg_type_t t) {
    return t == CU_ERROR_ARG_INT || t == CU_ERROR_ARG_LONG || t == CU_ERROR_ARG_LONG_LONG;
}
bool is_float(cu_error_arg_type_t t) {
    return t == CU_ERROR_ARG_DOUBLE || t == CU_ERROR_ARG_LONG_DOUBLE;
}

// The default branch reads the int member, so the caller must already know that the insert is an
// integer; cu_format_args_1 checks this through kinds_agree.
long long as_integer(const cu_error_arg_t& a) {
    switch (a.cu_arg_type) {
        case CU_ERROR_ARG_LONG:
            return a.cu_arg_value.cu_arg_long;
        case CU_ERROR_ARG_LONG_LONG:
            return a.cu_arg_value.cu_arg_long_long;
        default:
            return a.cu_arg_value.cu_arg_int;
    }
}

long double as_float(const cu_error_arg_t& a) {
    return a.cu_arg_type == CU_ERROR_ARG_LONG_DOUBLE ? a.cu_arg_value.cu_arg_long_double
                                                     : a.cu_arg_value.cu_arg_double;
}

// Tries a stack buffer first and repeats into an exact one when the result is longer: for 300
// characters n is 300, big gets 301 bytes for the NUL, and 300 are appended. The longest result
// the stack buffer can hold is 255.
void append_printf(std::string& out, const char* spec, ...) __attribute__((format(printf, 2, 3)));
void append_printf(std::string& out, const char* spec, ...) {
    char small[256];
    va_list ap;
    va_start(ap, spec);
    int n = vsnprintf(small, sizeof small, spec, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up the list, so it has to be started again.
    va_start(ap, spec);
    vsnprintf(big.data(), big.size(), spec, ap);
    va_end(ap);
    out.append(big.data(), static_cast<size_t>(n));
}

}  // namespace

// Records conversions in text order and types by argument index. A problem clears pf.valid but
// does not stop the walk, so the formatter can still print the conversions that are usable.
ParsedFormat parse_format(const char* fmt) {
    ParsedFormat pf;
    if (fmt == nullptr) return pf;
    // C does not define mixing "%d" with "%1$d", so the first conversion or "*" fixes the style
    // and a later one of the other style makes the text invalid.
    int mode = 0;  // 0 unknown, 1 sequential, 2 positional
    int next = 0;
    auto note = [&](int idx, cu_error_arg_type_t t) {
        // Positions can be read up to 100000; this bound keeps one such number from growing the
        // arrays to that size.
        if (idx < 0 || idx > 1024) {
            pf.valid = false;
            return;
        }
        const size_t i = static_cast<size_t>(idx);
        if (pf.arg_types.size() <= i) {
            pf.arg_types.resize(i + 1, CU_ERROR_ARG_INT);
            pf.arg_used.resize(i + 1, false);
        }
        // One argument may be used repeatedly, as in "%1$d %1$d", but "%1$d %1$s" asks for two
        // types from it and is invalid.
        if (pf.arg_used[i] && pf.arg_types[i] != t) pf.valid = false;
        pf.arg_types[i] = t;
        pf.arg_used[i] = true;
    };
    auto use_mode = [&](int m) {
        if (mode == 0)
            mode = m;
        else if (mode != m)
            pf.valid = false;
    };
    size_t i = 0;
    while (fmt[i] != '\0') {
        if (fmt[i] != '%') {
            ++i;
            continue;
        }
        if (fmt[i + 1] == '%') {
            i += 2;
            continue;
        }
        Conversion c;
        c.start = i;
        ++i;
        int pos = read_position(fmt, i);
        while (fmt[i] != '\0' && std::strchr("-+ #0'I", fmt[i]) != nullptr) c.flags += fmt[i++];
        if (fmt[i] == '*') {
            ++i;
            int wp = read_position(fmt, i);
            if (wp) {
                use_mode(2);
                c.width_arg = wp - 1;
            } else {
                use_mode(1);
                // A "*" takes its index before the value does, as in C: in "%*d" the width is
                // argument 0 and the value argument 1.
                c.width_arg = next++;
            }
        } else {
            while (is_digit(fmt[i]) && c.width.size() < 6) c.width += fmt[i++];
            // At most six width digits are kept; a seventh makes the text invalid.
            if (is_digit(fmt[i])) pf.valid = false;
        }
        if (fmt[i] == '.') {
            ++i;
            if (fmt[i] == '*') {
                ++i;
                int pp = read_position(fmt, i);
                if (pp) {
                    use_mode(2);
                    c.precision_arg = pp - 1;
                } else {
                    use_mode(1);
                    c.precision_arg = next++;
                }
            } else {
                // The dot is kept even without digits, because "%.f" means precision zero and not
                // the default. The limit of 7 is the dot plus six digits.
                c.precision = ".";
                while (is_digit(fmt[i]) && c.precision.size() < 7) c.precision += fmt[i++];
                if (is_digit(fmt[i])) pf.valid = false;
            }
        }
        // The doubled letters must be tried first, or "ll" would be taken as "l" followed by an
        // unknown conversion. The test for the end of the text below is needed because strchr also
        // finds the terminating NUL.
        if ((fmt[i] == 'h' && fmt[i + 1] == 'h') || (fmt[i] == 'l' && fmt[i + 1] == 'l')) {
            c.length_mod.assign(fmt + i, 2);
            i += 2;
        } else if (fmt[i] != '\0' && std::strchr("hlLqjzt", fmt[i]) != nullptr) {
            c.length_mod = fmt[i++];
        }
        c.conv = fmt[i];
        // A text that ends inside a conversion, such as "50%", gives a NUL here, which kind_of
        // refuses; stepping past it would run off the string.
        if (fmt[i] != '\0') ++i;
        // Spans the conversion from its "%" to its last character, so the formatter can skip it or
        // copy it unchanged.
        c.length = i - c.start;
        bool ok = false;
        c.type = kind_of(c.conv, c.length_mod, ok);
        c.usable = ok;
        if (!ok) pf.valid = false;
        if (pos) {
            use_mode(2);
            c.value_arg = pos - 1;
        } else {
            use_mode(1);
            c.value_arg = next++;
        }
        if (c.width_arg >= 0) note(c.width_arg, CU_ERROR_ARG_INT);
        if (c.precision_arg >= 0) note(c.precision_arg, CU_ERROR_ARG_INT);
        note(c.value_arg, c.type);
        pf.convs.push_back(c);
    }
    // Positional texts must use every argument up to the highest.
    for (bool used : pf.arg_used)
        if (!used) pf.valid = false;
    return pf;
}

// Integer widths are interchangeable, and so are the floating ones, since format_one converts the
// value. Strings and pointers must match exactly, because a wrong member would be followed as an
// address.
bool kinds_agree(cu_error_arg_type_t want, cu_error_arg_type_t have) {
    if (is_integer(want)) return is_integer(have);
    if (is_float(want)) return is_float(have);
    return want == have;
}

// Widths and precisions taken from arguments are written into the new conversion as digits: "%*d"
// with width -5 becomes "%-5d", which aligns left just as C does for a negative "*". The caller
// must have checked the kind of arg.
void format_one(std::string& out, const Conversion& c, const cu_error_arg_t& arg, int width,
                int precision) {
    std::string spec = "%" + c.flags;
    if (c.width_arg >= 0)
        spec += std::to_string(width);
    else
        spec += c.width;
    if (c.precision_arg >= 0)
        spec += "." + std::to_string(precision);
    else
        spec += c.precision;
    // The value is converted to exactly the C type the rebuilt conversion
    // takes, whatever width the insert was recorded with.
    switch (c.type) {
        case CU_ERROR_ARG_INT:
            // Keeping h or hh lets printf narrow the value: 300 under "%hhd" prints 44.
            spec += c.length_mod == "hh" || c.length_mod == "h" ? c.length_mod : "";
            spec += c.conv;
            append_printf(out, spec.c_str(), static_cast<int>(as_integer(arg)));
            break;
        case CU_ERROR_ARG_LONG:
            spec += "l";
            spec += c.conv;
            append_printf(out, spec.c_str(), static_cast<long>(as_integer(arg)));
            break;
        case CU_ERROR_ARG_LONG_LONG:
            // The j, z, t and q modifiers also arrive here, so "%zu" is rebuilt as "%llu" to fit
            // the long long that is passed.
            spec += "ll";
            spec += c.conv;
            append_printf(out, spec.c_str(), as_integer(arg));
            break;
        case CU_ERROR_ARG_DOUBLE:
            spec += c.conv;
            append_printf(out, spec.c_str(), static_cast<double>(as_float(arg)));
            break;
        case CU_ERROR_ARG_LONG_DOUBLE:
            spec += "L";
            spec += c.conv;
            append_printf(out, spec.c_str(), as_float(arg));
            break;
        case CU_ERROR_ARG_CHAR_STR: {
            const char* s = arg.cu_arg_value.cu_arg_char_str;
            spec += 's';
            // Passing null to "%s" is undefined in C, so a substitute text is given.
            append_printf(out, spec.c_str(), s != nullptr ? s : "(null)");
            break;
        }
        case CU_ERROR_ARG_VOID_PTR:
            spec += 'p';
            append_printf(out, spec.c_str(), arg.cu_arg_value.cu_arg_void_ptr);
            break;
    }
}

}  // namespace cu

using cu::Conversion;

// Missing or unfitting inserts do not fail the call: "%d of %d" with the single insert 3 gives "3
// of %d". A null format gives an empty string. The text is allocated with strdup and is the
// caller's to release with cu_rel_errmsg_1.
extern "C" int cu_format_args_1(const char* format, const cu_error_arg_t* inserts,
                                unsigned int count, char** text) {
    if (text == nullptr) return 17;
    *text = nullptr;
    std::string out;
    try {
        if (format != nullptr) {
            cu::ParsedFormat pf = cu::parse_format(format);
            auto have = [&](int idx, cu_error_arg_type_t want) {
                return idx >= 0 && static_cast<unsigned>(idx) < count && inserts != nullptr &&
                       cu::kinds_agree(want, inserts[idx].cu_arg_type);
            };
            // Index of the first character of the format not yet handled; it moves past each
            // conversion whether that was formatted or copied.
            size_t at = 0;
            for (const Conversion& c : pf.convs) {
                // Literal text before the conversion, with "%%" made "%".
                for (size_t k = at; k < c.start; ++k) {
                    out += format[k];
                    // Skips the second sign, so "100%%" comes out as "100%".
                    if (format[k] == '%' && format[k + 1] == '%') ++k;
                }
                at = c.start + c.length;
                if (!c.usable || !have(c.value_arg, c.type) ||
                    (c.width_arg >= 0 && !have(c.width_arg, CU_ERROR_ARG_INT)) ||
                    (c.precision_arg >= 0 && !have(c.precision_arg, CU_ERROR_ARG_INT))) {
                    out.append(format + c.start, c.length);
                    continue;
                }
                int w = c.width_arg >= 0 ? static_cast<int>(cu::as_integer(inserts[c.width_arg]))
                                         : INT_MIN;
                int p = c.precision_arg >= 0
                            ? static_cast<int>(cu::as_integer(inserts[c.precision_arg]))
                            : INT_MIN;
                // Keep widths sane: a recorded insert must not ask for gigabytes.
                if (w != INT_MIN && (w > 4096 || w < -4096)) w = w > 0 ? 4096 : -4096;
                if (p != INT_MIN && p > 4096) p = 4096;
                cu::format_one(out, c, inserts[c.value_arg], w, p);
            }
            // The rest after the last conversion, or the whole text when there is none.
            for (size_t k = at; format[k] != '\0'; ++k) {
                out += format[k];
                if (format[k] == '%' && format[k + 1] == '%') ++k;
            }
        }
        *text = strdup(out.c_str());
    } catch (const std::exception&) {
        // Exceptions must not leave a function called from C; *text is still null here.
        return 15;
    }
    return *text != nullptr ? 0 : 15;
}

// Compares the arguments taken, not the wording or their order, so a translation "%2$s %1$d"
// matches "%d %s". Types must be equal exactly: "%ld" does not match "%d", although the formatter
// would accept either insert.
extern "C" int cu_msg_conversions_match_1(const char* text, const char* reference) {
    if (text == nullptr || reference == nullptr) return 0;
    try {
        cu::ParsedFormat a = cu::parse_format(text);
        cu::ParsedFormat b = cu::parse_format(reference);
        if (!a.valid || !b.valid || a.arg_types.size() != b.arg_types.size()) return 0;
        for (size_t i = 0; i < a.arg_types.size(); ++i)
            if (a.arg_types[i] != b.arg_types[i]) return 0;
        return 1;
    } catch (const std::exception&) {
        // Running out of memory counts as a mismatch, which makes cu_get_msg_1 fall back to the
        // default text.
        return 0;
    }
}

namespace {
// Guards the creation of the map as well as its contents, and is held during catopen and catgets.
std::mutex g_cat_mutex;
std::map<std::string, nl_catd>* g_catalogues = nullptr;  // never freed: texts stay valid
}  // namespace

// The result is either msg_default itself or text belonging to an open catalogue, so the caller
// must not free it.
extern "C" const char* cu_get_msg_1(const char* msg_cat, int msg_set, int msg_num,
                                    const char* msg_default) {
    if (msg_cat == nullptr || *msg_cat == '\0') return msg_default;
    std::lock_guard<std::mutex> lock(g_cat_mutex);
    try {
        if (g_catalogues == nullptr) g_catalogues = new std::map<std::string, nl_catd>;
        auto it = g_catalogues->find(msg_cat);
        if (it == g_catalogues->end())
            it = g_catalogues->emplace(msg_cat, catopen(msg_cat, NL_CAT_LOCALE)).first;
        // A failed open is kept in the map too, so a missing catalogue is tried once per process
        // and one installed later is not noticed.
        if (it->second == reinterpret_cast<nl_catd>(-1)) return msg_default;
        // Passing null as the fallback makes a missing message recognisable.
        const char* t = catgets(it->second, msg_set, msg_num, nullptr);
        if (t == nullptr) return msg_default;
        // Inserts were recorded by the types of the default text, so a catalogue text that takes
        // others is not used. Without a default there is nothing to compare, and the catalogue
        // text is returned as it is.
        if (msg_default != nullptr && !cu_msg_conversions_match_1(t, msg_default))
            return msg_default;
        return t;
    } catch (const std::exception&) {
        return msg_default;
    }
}
