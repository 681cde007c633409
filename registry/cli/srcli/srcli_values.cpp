// The text syntax of registry values: type and qualifier names, reading a
// value of every type (whole or refused), printing it with the quoting
// rules of its context, and the column/value pair lists of the operands.
#include <errno.h>
#include <math.h>

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "nodeutil/cu_ext.h"
#include "srcli.h"

namespace {

// One row ties a type to its long name and its one or two letter short forms. The short forms are
// null for arrays, so they have to be tested before they are compared.
struct TypeName {
    qv_data_type_t type;
    const char* name;
    const char* shortUpper;
    const char* shortLower;
};

// Searched from the top in both directions, by name and by type, so the order of the rows carries
// no meaning. The array names serve reading; printing builds them from the base name plus
// "_array", and the two spellings must agree for a printed name to read back.
const TypeName kTypeNames[] = {
    {QV_INT32, "int32", "I", "i"},
    {QV_UINT32, "uint32", "UI", "ui"},
    {QV_INT64, "int64", "L", "l"},
    {QV_UINT64, "uint64", "UL", "ul"},
    {QV_FLOAT32, "float32", "F", "f"},
    {QV_FLOAT64, "float64", "D", "d"},
    {QV_CHAR_PTR, "char_ptr", "S", "s"},
    {QV_BINARY_PTR, "binary_ptr", "B", "b"},
    {QV_RSRC_HANDLE_PTR, "rsrc_handle_ptr", "RH", "rh"},
    {QV_SD_PTR, "sd_ptr", "SD", "sd"},
    {QV_INT32_ARRAY, "int32_array", nullptr, nullptr},
    {QV_UINT32_ARRAY, "uint32_array", nullptr, nullptr},
    {QV_INT64_ARRAY, "int64_array", nullptr, nullptr},
    {QV_UINT64_ARRAY, "uint64_array", nullptr, nullptr},
    {QV_FLOAT32_ARRAY, "float32_array", nullptr, nullptr},
    {QV_FLOAT64_ARRAY, "float64_array", nullptr, nullptr},
    {QV_CHAR_PTR_ARRAY, "char_ptr_array", nullptr, nullptr},
    {QV_BINARY_PTR_ARRAY, "binary_ptr_array", nullptr, nullptr},
    {QV_RSRC_HANDLE_PTR_ARRAY, "rsrc_handle_ptr_array", nullptr, nullptr},
    {QV_SD_PTR_ARRAY, "sd_ptr_array", nullptr, nullptr},
};

// The six fields of a resource handle as the operator writes them.
struct HandleField {
    // Byte position inside qv_resource_handle_t at which ReadHandle stores the field.
    size_t offset;
    // A larger number is refused before it is narrowed, so no high bits are lost silently.
    uint64_t largest;
    // Chooses the width of the store: 16 copies two bytes, anything else copies four.
    unsigned bits;
};
// The rows follow the order in which srcli_format_value prints the handle: the two header halves,
// then id1 to id4. The offsets repeat the layout of qv_resource_handle_t, 2 + 2 + 4 * 4 = 20
// bytes, and must change with it.
const HandleField rh_fmt[] = {
    {0, 65535, 16},       {2, 65535, 16},        {4, 4294967295u, 32},
    {8, 4294967295u, 32}, {12, 4294967295u, 32}, {16, 4294967295u, 32},
};
// Must equal the number of rows in rh_fmt, as ReadHandle uses it both as the loop bound and as the
// test for a complete handle.
const unsigned rh_fmt_num = 6;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// strchr also finds the null that ends its string, so without the first test the end of the text
// would count as a terminator. Null terminators mean that nothing but the end of the text stops a
// value.
bool IsTerminator(char c, const char* terminators) {
    return c != '\0' && terminators != nullptr && std::strchr(terminators, c) != nullptr;
}

// The text of a value from where it began up to its terminator (or end).
std::string Token(const char* start, const char* terminators) {
    // Used for error messages. For the element 12x of "{12x,3}" it yields "12x" instead of the
    // whole rest of the operand.
    const char* p = start;
    while (*p != '\0' && !IsTerminator(*p, terminators)) ++p;
    return std::string(start, p);
}

// After a number: only blanks before the terminator (or the end).
bool EndsCleanly(const char* p, const char* terminators) {
    while (IsSpace(*p)) ++p;
    return *p == '\0' || IsTerminator(*p, terminators);
}

// Whether what follows a value that read ends it.  A value on its own is
// read whole; inside an array or structured data (terminators given) what
// follows is the container's to judge, so "{1;2}" is the array's syntax
// error, not its element's.
bool ValueEnds(const char* p, const char* terminators) {
    return terminators != nullptr || EndsCleanly(p, terminators);
}

// The type indexes a table without a range check, so callers establish IsArray first.
qv_data_type_t BaseType(qv_data_type_t type) {
    return static_cast<qv_data_type_t>(cu_dtc_base_types_1[type]);
}

// Depends on the array types being numbered without a gap from QV_INT32_ARRAY to QV_SD_PTR_ARRAY.
bool IsArray(qv_data_type_t t) { return t >= QV_INT32_ARRAY && t <= QV_SD_PTR_ARRAY; }

// Reads through the widest type of the same signedness and then narrows with a range check. The
// union member is written and the cursor moved on success alone; a refused value has been reported
// when -1 comes back.
int ReadInteger(qv_value_t* out, const char** cursor, qv_data_type_t type,
                const char* terminators) {
    const char* start = *cursor;
    const char* p = start;
    while (IsSpace(*p)) ++p;
    const bool isSigned = type == QV_INT32 || type == QV_INT64;
    char* end = nullptr;
    // strtoull accepts a minus sign and wraps, so "-1" would read as 18446744073709551615; the
    // sign is refused here for unsigned types. When this test fails, end stays null, and the later
    // conditions look at ok first for that reason.
    bool ok = *p != '\0' && !IsTerminator(*p, terminators) && (isSigned || *p != '-');
    // The conversion sets errno on overflow but does not clear it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    if (isSigned) {
        // Base 0 lets the prefix choose the base: "0x1F" is 31, "010" is 8 and "10" is ten.
        const long long v = ok ? std::strtoll(p, &end, 0) : 0;
        ok = ok && end != p && errno == 0 && ValueEnds(end, terminators);
        if (type == QV_INT32) {
            // The number was read with 64 bits, so 2147483648 arrives here intact and is refused
            // instead of turning negative.
            ok = ok && v >= INT32_MIN && v <= INT32_MAX;
            if (ok) out->val_int32 = static_cast<int32_t>(v);
        } else if (ok) {
            out->val_int64 = v;
        }
    } else {
        const unsigned long long v = ok ? std::strtoull(p, &end, 0) : 0;
        ok = ok && end != p && errno == 0 && ValueEnds(end, terminators);
        if (type == QV_UINT32) {
            ok = ok && v <= UINT32_MAX;
            if (ok) out->val_uint32 = static_cast<uint32_t>(v);
        } else if (ok) {
            out->val_uint64 = v;
        }
    }
    if (!ok) {
        srcli_bad_value(Token(start, terminators), type);
        return -1;
    }
    while (IsSpace(*end)) ++end;
    *cursor = end;
    return 0;
}

// Works like ReadInteger, but converts at the target's own width: "1e39" overflows a float32 and
// is refused, while a float64 takes it.
int ReadFloat(qv_value_t* out, const char** cursor, qv_data_type_t type, const char* terminators) {
    const char* start = *cursor;
    const char* p = start;
    while (IsSpace(*p)) ++p;
    char* end = nullptr;
    bool ok = *p != '\0' && !IsTerminator(*p, terminators);
    errno = 0;
    if (type == QV_FLOAT32) {
        const float v = ok ? std::strtof(p, &end) : 0;
        // ERANGE is also set on underflow, so it counts as an error only together with an infinite
        // result. A number too small to represent is accepted as the tiny or zero value returned,
        // and a written "inf" passes because it sets no ERANGE.
        ok = ok && end != p && !(errno == ERANGE && isinf(v)) && ValueEnds(end, terminators);
        if (ok) out->val_float32 = v;
    } else {
        const double v = ok ? std::strtod(p, &end) : 0;
        ok = ok && end != p && !(errno == ERANGE && isinf(v)) && ValueEnds(end, terminators);
        if (ok) out->val_float64 = v;
    }
    if (!ok) {
        srcli_bad_value(Token(start, terminators), type);
        return -1;
    }
    while (IsSpace(*end)) ++end;
    *cursor = end;
    return 0;
}

// Allocates with malloc because srcli_free_value releases with free. A null result is left for the
// caller to report.
char* Duplicate(const std::string& s) {
    char* copy = static_cast<char*>(std::malloc(s.size() + 1));
    if (copy != nullptr) std::memcpy(copy, s.c_str(), s.size() + 1);
    return copy;
}

// A quote counts only as the very first character; otherwise the text is taken literally up to the
// terminator, blanks included, so "{a, b}" has " b" as its second element. Inside quotes,
// terminators are ordinary characters.
int ReadString(qv_value_t* out, const char** cursor, const char* terminators) {
    const char* start = *cursor;
    const char* p = start;
    std::string value;
    if (*p == '"' || *p == '\'') {
        // Quoted: backslash pairs are read as the printer writes them
        // ("\\" and "\""); any other pair stays as it is, and never ends
        // the value.
        const char quote = *p++;
        while (*p != '\0' && *p != quote) {
            // Taking the pair in one step keeps an escaped quote from ending the value: "a\"b" in
            // double quotes reads as a"b. A backslash at the very end of the text has no partner
            // and is copied alone.
            if (*p == '\\' && p[1] != '\0') {
                if (p[1] == '\\' || p[1] == '"') {
                    value += p[1];
                } else {
                    value += p[0];
                    value += p[1];
                }
                p += 2;
                continue;
            }
            value += *p++;
        }
        // The loop ended at the end of the text, so the closing quote is missing. The message
        // shows everything from the opening quote, as a terminator inside the quotes would cut it
        // at a misleading place.
        if (*p != quote) {
            srcli_bad_value(start, QV_CHAR_PTR);
            return -1;
        }
        ++p;
        while (IsBlank(*p)) ++p;
    } else {
        while (*p != '\0' && !IsTerminator(*p, terminators)) value += *p++;
    }
    out->ptr_char = Duplicate(value);
    if (out->ptr_char == nullptr) {
        srcli_nomem_error();
        return -1;
    }
    *cursor = p;
    return 0;
}

// Accepts an empty value or "0x" with an even number of digits. "0x1aF0" gives two bytes, 1a and
// f0; "0xabc" has three digits and is refused, and so is "1a" for want of the prefix.
int ReadBinary(qv_value_t* out, const char** cursor, const char* terminators) {
    const char* start = *cursor;
    const char* p = start;
    size_t digits = 0;
    // The printer writes an empty value as nothing at all: so it reads.
    const bool empty = EndsCleanly(p, terminators);
    const bool prefixed = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (empty) {
        p = start;
    } else if (prefixed) {
        p += 2;
        while (std::isxdigit(static_cast<unsigned char>(p[digits]))) ++digits;
    }
    if ((!empty && !prefixed) || digits % 2 != 0 || !ValueEnds(p + digits, terminators)) {
        srcli_phase2_errnum(SRCLI_EXIT_DATA, "", 0, srcli_msg::kBadBinary,
                            {srcli.pProgName, start});
        return -1;
    }
    const size_t n = digits / 2;
    // The length and the bytes share one block, so a single free releases the value.
    auto* b = static_cast<qv_binary_t*>(std::malloc(sizeof(qv_binary_t) + n));
    if (b == nullptr) {
        srcli_nomem_error();
        return -1;
    }
    b->length = static_cast<qv_uint32_t>(n);
    for (size_t i = 0; i < n; ++i) {
        // The first digit of a pair is the high half: "1a" gives 1 * 16 + 10 = 26. isxdigit has
        // vetted both characters, which c2b does not do itself.
        b->data[i] = static_cast<qv_uint8_t>((c2b(p[2 * i]) << 4) | c2b(p[2 * i + 1]));
    }
    out->ptr_binary = b;
    p += digits;
    while (IsSpace(*p)) ++p;
    *cursor = p;
    return 0;
}

// Reads six numbers into a local handle and allocates the result after the whole text has passed,
// so the syntax errors have nothing to release. The zeros printed for a null handle read back as
// an allocated handle of zeros, not as a null pointer.
int ReadHandle(qv_value_t* out, const char** cursor, const char* terminators) {
    const char* start = *cursor;
    const char* p = start;
    while (IsSpace(*p)) ++p;
    // The printer frames a null handle in double quotes; that form reads.
    const bool quoted = *p == '"';
    if (quoted) ++p;
    qv_resource_handle_t h;
    std::memset(&h, 0, sizeof h);
    unsigned fields = 0;
    for (; fields < rh_fmt_num; ++fields) {
        while (IsBlank(*p)) ++p;
        // strtoull would skip line breaks and take a sign on its own; demanding a digit here rules
        // out both. A break leaves fields below six, which the test after the loop turns into a
        // syntax error.
        if (*p == '-' || *p == '+' || !std::isdigit(static_cast<unsigned char>(*p))) break;
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(p, &end, 0);
        if (end == p || errno != 0 || v > rh_fmt[fields].largest) break;
        auto* at = reinterpret_cast<unsigned char*>(&h) + rh_fmt[fields].offset;
        if (rh_fmt[fields].bits == 16) {
            const uint16_t w = static_cast<uint16_t>(v);
            std::memcpy(at, &w, 2);
        } else {
            const uint32_t w = static_cast<uint32_t>(v);
            std::memcpy(at, &w, 4);
        }
        p = end;
    }
    bool ok = fields == rh_fmt_num;
    // An opening quote demands a closing one; without the first, a quote after the last field
    // counts as text that does not belong.
    if (ok && quoted) {
        while (IsBlank(*p)) ++p;
        ok = *p == '"';
        if (ok) ++p;
    }
    if (!ok || !ValueEnds(p, terminators)) {
        srcli_bad_rsrc_handle_syntax(start);
        return -1;
    }
    auto* copy = static_cast<qv_resource_handle_t*>(std::malloc(sizeof h));
    if (copy == nullptr) {
        srcli_nomem_error();
        return -1;
    }
    std::memcpy(copy, &h, sizeof h);
    out->ptr_rsrc_handle = copy;
    while (IsSpace(*p)) ++p;
    *cursor = p;
    return 0;
}

// Reads "[v1,v2,...]" by position, taking each type from the table's definition. For two int32
// fields "[1,2]" fits, "[1]" fails where the second comma is expected, and "[1,2,3]" fails where
// the bracket should close.
int ReadSd(qv_value_t* out, const char** cursor, const sr_sd_def_t* sd) {
    const char* start = *cursor;
    const char* p = start;
    while (IsBlank(*p)) ++p;
    auto syntax = [&] {
        srcli_phase2_errnum(SRCLI_EXIT_DATA, "", 0, srcli_msg::kBadSd, {srcli.pProgName, start});
        return -1;
    };
    if (sd == nullptr || *p != '[') return syntax();
    ++p;
    const unsigned n = sd->number_of_fields;
    // The struct already contains one element, so n fields need n - 1 more. The test for zero
    // keeps the unsigned subtraction from wrapping.
    const size_t bytes =
        sizeof(qv_structured_data_t) + (n ? n - 1 : 0) * sizeof(qv_structured_data_element_t);
    auto* value = static_cast<qv_structured_data_t*>(std::calloc(1, bytes));
    if (value == nullptr) {
        srcli_nomem_error();
        return -1;
    }
    // A union wrapped around the unfinished block, so that srcli_free_value can release it on the
    // error paths.
    qv_value_t whole;
    whole.ptr_sd = value;
    for (unsigned i = 0; i < n; ++i) {
        const qv_data_type_t t = sd->fields[i].type;
        value->elements[i].data_type = t;
        // Structured data does not nest: a field of that kind has no
        // definition to be read by.
        if (t == QV_SD_PTR || t == QV_SD_PTR_ARRAY) {
            srcli_free_value(QV_SD_PTR, &whole);
            return syntax();
        }
        if (i > 0) {
            if (*p != ',') {
                srcli_free_value(QV_SD_PTR, &whole);
                return syntax();
            }
            ++p;
        }
        // Passes no definition, as nested structured data was refused above. An array field is
        // fine: its reader consumes its own braces and commas, so "[1,{2,3}]" has two fields. On
        // failure the field's reader has already reported, hence the plain -1.
        if (srcli_string_to_value(&value->elements[i].value, &p, t, ",]", nullptr) != 0) {
            srcli_free_value(QV_SD_PTR, &whole);
            return -1;
        }
        // Raised after the element has been read, so that an error releases exactly the finished
        // elements.
        value->element_count = i + 1;
    }
    if (*p != ']') {
        srcli_free_value(QV_SD_PTR, &whole);
        return syntax();
    }
    ++p;
    while (IsSpace(*p)) ++p;
    out->ptr_sd = value;
    *cursor = p;
    return 0;
}

// Reads "{e1,e2,...}" by calling srcli_string_to_value for each element. "{}" is the empty array.
// After a comma an element must follow: "{1,}" is refused for integers, while a string array reads
// "{a,}" as "a" and an empty text.
int ReadArray(qv_value_t* out, const char** cursor, qv_data_type_t type, const sr_sd_def_t* sd) {
    const char* start = *cursor;
    const char* p = start;
    while (IsSpace(*p)) ++p;
    auto syntax = [&] {
        srcli_phase2_errnum(SRCLI_EXIT_DATA, "", 0, srcli_msg::kBadArray, {srcli.pProgName, start});
        return -1;
    };
    if (*p != '{') return syntax();
    ++p;
    const qv_data_type_t base = BaseType(type);
    unsigned room = 8;
    // The struct holds the first element, so elements must be at least 1. Given a null pointer,
    // realloc allocates a new block.
    auto grow = [](qv_array_t* a, unsigned elements) {
        return static_cast<qv_array_t*>(
            std::realloc(a, sizeof(qv_array_t) + (elements - 1) * sizeof(qv_value_t)));
    };
    qv_array_t* array = grow(nullptr, room);
    if (array == nullptr) {
        srcli_nomem_error();
        return -1;
    }
    // The block comes uninitialized, and srcli_free_value walks element_count entries, so the
    // count must be zero before the first failure can happen.
    array->element_count = 0;
    array->pad = 0;
    qv_value_t whole;
    // Captures array by reference and so releases the current block even after it has moved in
    // growing. The flag says whether the syntax message is still due or the failure has already
    // been reported.
    auto fail = [&](bool report) {
        whole.ptr_array = array;
        srcli_free_value(type, &whole);
        return report ? syntax() : -1;
    };
    if (*p == '}') {
        ++p;
    } else {
        for (;;) {
            // Room starts at 8 and doubles, so the ninth element moves the array to 16. The old
            // block stays valid when realloc fails, which is why the result goes to a second
            // pointer first.
            if (array->element_count == room) {
                qv_array_t* bigger = grow(array, room * 2);
                if (bigger == nullptr) {
                    srcli_nomem_error();
                    return fail(false);
                }
                array = bigger;
                room *= 2;
            }
            qv_value_t element;
            std::memset(&element, 0, sizeof element);
            if (srcli_string_to_value(&element, &p, base, ",}", base == QV_SD_PTR ? sd : nullptr) !=
                0)
                return fail(false);
            array->elements[array->element_count++] = element;
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p == '}') {
                ++p;
                break;
            }
            return fail(true);
        }
    }
    while (IsSpace(*p)) ++p;
    out->ptr_array = array;
    *cursor = p;
    return 0;
}

}  // namespace

// ---- names ---------------------------------------------------------------------

qv_data_type_t srcli_set_data_type(const std::string& name) {
    // Names match exactly, and the short forms in one case throughout: "UI" and "ui" are uint32,
    // "Ui" is unknown. The null test guards the array rows, since comparing a string with a null
    // pointer is undefined.
    for (const TypeName& t : kTypeNames) {
        if (name == t.name || (t.shortUpper && (name == t.shortUpper || name == t.shortLower)))
            return t.type;
    }
    return QV_UNKNOWN;
}

std::string srcli_print_datatype(int type) {
    if (type == QV_UNKNOWN) return "uknown";
    // Built by recursion on the base type: int32_array becomes "int32" plus "_array".
    if (type >= QV_INT32_ARRAY && type <= QV_SD_PTR_ARRAY)
        return srcli_print_datatype(int(cu_dtc_base_types_1[type])) + "_array";
    for (const TypeName& t : kTypeNames) {
        if (t.type == type) return t.name;
    }
    return "";
}

// Only the primary key and standard qualifiers can be entered. The word "system", which
// srcli_print_qualifier can print, reads as unknown.
sr_qualifier_t srcli_set_qualifier(const std::string& name) {
    if (name == "PK" || name == "pk") return SR_PRIMARY_KEY;
    if (name == "ST" || name == "st") return SR_STANDARD;
    return SR_UNKNOWN_QUALIFIER;
}

std::string srcli_print_qualifier(int qualifier) {
    switch (qualifier) {
        case SR_UNKNOWN_QUALIFIER:
            return "unknown";
        case SR_STANDARD:
            return "st";
        case SR_SYSTEM:
            return "system";
        case SR_PRIMARY_KEY:
            return "pk";
        default:
            return "";
    }
}

// Does not check its input. Digits and lower case are handled first; the rest is taken as an upper
// case digit, where 'A' is 65 - 55 = 10.
int c2b(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 55;
}

// ---- reading ---------------------------------------------------------------------

int srcli_string_to_value(qv_value_t* out, const char** cursor, qv_data_type_t type,
                          const char* terminators, const sr_sd_def_t* sd) {
    // The readers fill out on success alone, so after a failure its pointer is null and releasing
    // it again does nothing.
    std::memset(out, 0, sizeof *out);
    switch (type) {
        case QV_INT32:
        case QV_UINT32:
        case QV_INT64:
        case QV_UINT64:
            return ReadInteger(out, cursor, type, terminators);
        case QV_FLOAT32:
        case QV_FLOAT64:
            return ReadFloat(out, cursor, type, terminators);
        case QV_CHAR_PTR:
            return ReadString(out, cursor, terminators);
        case QV_BINARY_PTR:
            return ReadBinary(out, cursor, terminators);
        case QV_RSRC_HANDLE_PTR:
            return ReadHandle(out, cursor, terminators);
        case QV_SD_PTR:
            return ReadSd(out, cursor, sd);
        default:
            // A type without a reader succeeds with the cursor unmoved. srcli_text_to_value then
            // still refuses a text that holds more than white space.
            if (IsArray(type)) return ReadArray(out, cursor, type, sd);
            return 0;  // nothing is read
    }
}

// Reads a value that stands alone, with no terminators. On success the caller owns what out points
// to and releases it with srcli_free_value; on failure the error has been reported and out is
// cleared.
int srcli_text_to_value(qv_value_t* out, const std::string& text, qv_data_type_t type,
                        const sr_sd_def_t* sd) {
    const char* p = text.c_str();
    if (srcli_string_to_value(out, &p, type, nullptr, sd) != 0) return -1;
    while (IsSpace(*p)) ++p;
    // Text can remain after a closing quote, bracket or brace, whose readers stop there: "{1,2}x"
    // reads as an array and leaves the x.
    if (*p == '\0') return 0;
    // Read whole or refused: what follows the value makes it another one.
    srcli_free_value(type, out);
    std::memset(out, 0, sizeof *out);
    switch (type) {
        case QV_BINARY_PTR:
            srcli_phase2_errnum(SRCLI_EXIT_DATA, "", 0, srcli_msg::kBadBinary,
                                {srcli.pProgName, text});
            break;
        case QV_RSRC_HANDLE_PTR:
            srcli_bad_rsrc_handle_syntax(text);
            break;
        case QV_SD_PTR:
            srcli_phase2_errnum(SRCLI_EXIT_DATA, "", 0, srcli_msg::kBadSd, {srcli.pProgName, text});
            break;
        default:
            if (IsArray(type)) {
                srcli_phase2_errnum(SRCLI_EXIT_DATA, "", 0, srcli_msg::kBadArray,
                                    {srcli.pProgName, text});
            } else {
                srcli_bad_value(text, type);
            }
            break;
    }
    return -1;
}

// Releases values built by the readers above, elements before the block that holds them. The
// pointer is cleared at the end, so a second call is harmless; for a number this clears the union
// as well, so the value must not be used afterwards.
void srcli_free_value(qv_data_type_t type, qv_value_t* value) {
    if (value == nullptr) return;
    if (type == QV_SD_PTR) {
        qv_structured_data_t* sd = value->ptr_sd;
        if (sd != nullptr) {
            for (unsigned i = 0; i < sd->element_count; ++i)
                srcli_free_value(sd->elements[i].data_type, &sd->elements[i].value);
        }
        std::free(sd);
    } else if (IsArray(type)) {
        qv_array_t* a = value->ptr_array;
        if (a != nullptr) {
            const qv_data_type_t base = BaseType(type);
            for (unsigned i = 0; i < a->element_count; ++i) srcli_free_value(base, &a->elements[i]);
        }
        std::free(a);
    } else if (type == QV_CHAR_PTR || type == QV_BINARY_PTR || type == QV_RSRC_HANDLE_PTR ||
               type == QV_SBS_PTR) {
        // The pointer members share the union's storage, so ptr_char stands for the binary and
        // handle pointers too.
        std::free(value->ptr_char);
    }
    value->ptr_char = nullptr;
}

// Frees just the one block and does not follow pointers inside it. An array of strings from
// ReadArray must go to srcli_free_value instead, or its separately allocated elements would leak.
// The range check comes first because type indexes a table.
void srcli_free_registry_value(qv_data_type_t type, qv_value_t* value) {
    if (value == nullptr || type < 0 || type >= QV_DATA_TYPE_COUNT) return;
    if (cu_dtc_table_1[type] & CU_DTC_POINTER) std::free(value->ptr_char);
    value->ptr_char = nullptr;
}

// ---- printing --------------------------------------------------------------------

void srcli_quote_string(std::string& out, const char* text) {
    const int context = srcli_output_type();
    // Outside a container there is no closer, and the text is printed without quotes whatever it
    // contains.
    const char* closer = context == SRCLI_OUT_ARRAY ? "}" : context == SRCLI_OUT_SD ? "]" : nullptr;
    bool quote = false;
    if (closer != nullptr) {
        // In an array, "a,b" would read back as two elements, and a "}" would end the array early.
        quote = std::strchr(text, ',') != nullptr || std::strchr(text, *closer) != nullptr;
        // Texts that would read back as something else are quoted too: an
        // empty element of an array ("{}" is the empty array), and a text
        // that begins with a quote or, after blanks, with a bracket.
        const char* first = text;
        while (IsBlank(*first)) ++first;
        quote = quote || (context == SRCLI_OUT_ARRAY && *text == '\0') || *text == '"' ||
                *text == '\'' || *first == '[' || *first == '{';
    }
    if (quote) out += '"';
    for (const char* p = text; *p != '\0'; ++p) {
        // A line break inside the text is written as a backslash and an n, and one at the very end
        // is dropped, so a value stays on one output line.
        if (*p == '\n') {
            if (p[1] != '\0') out += "\\n";
            continue;
        }
        // Escapes are written only inside quotes, because ReadString undoes them only there; an
        // unquoted backslash reads back as itself.
        if (quote && (*p == '"' || *p == '\\')) out += '\\';
        out += *p;
    }
    if (quote) out += '"';
}

void srcli_output_string(FILE* stream, const char* text) {
    std::string out;
    srcli_quote_string(out, text);
    std::fwrite(out.data(), 1, out.size(), stream);
}

// Appends to out without clearing it, so containers build their text by recursion. A type with no
// printed form adds nothing.
void srcli_format_value(std::string& out, qv_data_type_t type, const qv_value_t* v) {
    // The longest text put here is the handle: two fields of 6 characters, four of 10 and five
    // blanks make 57, plus the ending null.
    char number[64];
    switch (type) {
        case QV_INT32:
            std::snprintf(number, sizeof number, "%" PRId32, v->val_int32);
            out += number;
            return;
        case QV_UINT32:
            std::snprintf(number, sizeof number, "%" PRIu32, v->val_uint32);
            out += number;
            return;
        case QV_INT64:
            std::snprintf(number, sizeof number, "%" PRId64, v->val_int64);
            out += number;
            return;
        case QV_UINT64:
            std::snprintf(number, sizeof number, "%" PRIu64, v->val_uint64);
            out += number;
            return;
        case QV_FLOAT32:
        case QV_FLOAT64: {
            // The widest double in fixed notation takes 309 digits and the
            // six decimals.
            char text[400];
            const double d = type == QV_FLOAT32 ? double(v->val_float32) : v->val_float64;
            // Fixed notation with six decimals: 1.5 prints as 1.500000, and 0.0000001 as 0.000000,
            // so small values lose their digits.
            std::snprintf(text, sizeof text, "%.6f", d);
            out += text;
            return;
        }
        case QV_CHAR_PTR:
            if (v->ptr_char != nullptr) srcli_quote_string(out, v->ptr_char);
            return;
        case QV_BINARY_PTR: {
            const qv_binary_t* b = v->ptr_binary;
            if (b == nullptr || b->length == 0) return;
            static const char kHex[] = "0123456789abcdef";
            out += "0x";
            for (qv_uint32_t i = 0; i < b->length; ++i) {
                out += kHex[b->data[i] >> 4];
                out += kHex[b->data[i] & 15];
            }
            return;
        }
        case QV_RSRC_HANDLE_PTR: {
            const qv_resource_handle_t* h = v->ptr_rsrc_handle;
            if (h == nullptr) {
                out += "\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\"";
                return;
            }
            std::snprintf(number, sizeof number, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x",
                          unsigned(h->header_halves[0]), unsigned(h->header_halves[1]),
                          unsigned(h->id.id1), unsigned(h->id.id2), unsigned(h->id.id3),
                          unsigned(h->id.id4));
            out += number;
            return;
        }
        case QV_SD_PTR: {
            // The output type tells srcli_quote_string which closing bracket to watch for. Push
            // and pop must stay paired around the elements, so that an array inside structured
            // data restores the outer context when it ends.
            srcli_push_output_type(SRCLI_OUT_SD);
            out += '[';
            if (const qv_structured_data_t* sd = v->ptr_sd) {
                for (unsigned i = 0; i < sd->element_count; ++i) {
                    if (i > 0) out += ',';
                    srcli_format_value(out, sd->elements[i].data_type, &sd->elements[i].value);
                }
            }
            out += ']';
            srcli_pop_output_type();
            return;
        }
        default:
            break;
    }
    if (!IsArray(type)) return;
    srcli_push_output_type(SRCLI_OUT_ARRAY);
    out += '{';
    if (const qv_array_t* a = v->ptr_array) {
        const qv_data_type_t base = BaseType(type);
        for (unsigned i = 0; i < a->element_count; ++i) {
            if (i > 0) out += ',';
            srcli_format_value(out, base, &a->elements[i]);
        }
    }
    out += '}';
    srcli_pop_output_type();
}

void format_column_value(qv_data_type_t type, const qv_value_t* value) {
    std::string out;
    srcli_format_value(out, type, value);
    std::fwrite(out.data(), 1, out.size(), stdout);
}

// ---- operands --------------------------------------------------------------------

bool srcli_selection_ok(const std::string& selection) {
    // Holds the quote character that is currently open, or 0. A "$" counts only while it is 0:
    // Name=='a$b' passes and Name==$b is refused. Inside a literal a backslash hides the next
    // character, so an escaped quote does not close it.
    char quote = 0;
    for (size_t i = 0; i < selection.size(); ++i) {
        const char c = selection[i];
        if (quote != 0) {
            if (c == '\\' && i + 1 < selection.size()) {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '$') {
            srcli_phase2_errnum(SRCLI_EXIT_DATA, "", 0, srcli_msg::kSelectionTemplate,
                                {srcli.pProgName, selection});
            return false;
        }
    }
    return true;
}

// Expects a "[" or "{" at the given position and returns the position just after its partner, or
// the text's size when there is none. In {1,"a}b"} the brace at 5 lies inside quotes and is
// skipped, so the one at 8 matches and the result is 9.
size_t srcli_bracket_end(const std::string& text, size_t at) {
    const char closer = text[at] == '[' ? ']' : '}';
    size_t p = at + 1;
    for (;;) {
        // One element: a quoted text, a nested bracket, or a plain run.
        if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
            const char quote = text[p++];
            while (p < text.size() && text[p] != quote) p += (text[p] == '\\') ? 2 : 1;
            // An escape at the end of the text can carry p one past the size, so this and the
            // later tests compare with "<" or ">=", not with equality.
            if (p < text.size()) ++p;
        } else {
            size_t q = p;
            while (q < text.size() && IsBlank(text[q])) ++q;
            if (q < text.size() && (text[q] == '[' || text[q] == '{'))
                p = srcli_bracket_end(text, q);
        }
        while (p < text.size() && text[p] != ',' && text[p] != closer) ++p;
        if (p >= text.size()) return text.size();
        if (text[p] == closer) return p + 1;
        ++p;  // the comma
    }
}

// Splits name, value, name, value at the input separator, which must not be empty or the scan
// could stop advancing. With "::", the text Name::a::Val::{1,2} gives the pairs Name and a, Val
// and {1,2}.
std::vector<SrcliAttrPair> srcli_parse_pairs(const std::string& text) {
    const std::string& s = srcli.pInSeparator;
    std::vector<SrcliAttrPair> pairs;
    size_t at = 0;
    while (at < text.size()) {
        SrcliAttrPair pair;
        const size_t nameEnd = text.find(s, at);
        // A last name with no separator after it is kept as a pair with an empty value.
        if (nameEnd == std::string::npos) {
            pair.name = text.substr(at);
            pairs.push_back(pair);
            break;
        }
        pair.name = text.substr(at, nameEnd - at);
        at = nameEnd + s.size();
        size_t valueEnd;
        // A bracketed value may contain the separator, so its end is found by matching brackets
        // and not by searching for the separator.
        if (at < text.size() && (text[at] == '[' || text[at] == '{')) {
            valueEnd = srcli_bracket_end(text, at);
            // Whatever follows the bracket up to the separator belongs to
            // the value, which then does not read.
            if (valueEnd < text.size() && text.compare(valueEnd, s.size(), s) != 0) {
                // In "{1}x::B::2" the bracket ends at 3, where no separator stands, so the value
                // becomes "{1}x" and srcli_text_to_value refuses it.
                valueEnd = text.find(s, valueEnd);
                if (valueEnd == std::string::npos) valueEnd = text.size();
            }
        } else {
            valueEnd = text.find(s, at);
            if (valueEnd == std::string::npos) valueEnd = text.size();
        }
        pair.value = text.substr(at, valueEnd - at);
        pairs.push_back(pair);
        at = valueEnd;
        // A separator that ends the text leaves at equal to the size, so "a::1::" yields one pair
        // and no empty second one.
        if (at < text.size()) at += s.size();
    }
    return pairs;
}

void freeAttrPair(std::vector<SrcliAttrPair>& pairs) { pairs.clear(); }

// Returns the index into column_definitions, or -1. The search starts at 1, so the column at index
// 0 is not found by name. An index of 0 or more also shows that md and its definitions are not
// null.
int srcli_find_column(const sr_table_metadata_t* md, const std::string& name) {
    if (md == nullptr || md->column_definitions == nullptr) return -1;
    for (unsigned i = 1; i < md->number_of_columns; ++i) {
        const char* n = md->column_definitions[i].name;
        if (n != nullptr && name == n) return int(i);
    }
    return -1;
}

// Relies on types being as long as values. An entry still marked QV_UNKNOWN was not read, and
// nothing is freed for it.
SrcliRow::~SrcliRow() {
    for (size_t i = 0; i < values.size(); ++i) srcli_free_value(types[i], &values[i]);
}

// Looks up all names before reading a value, so an unknown column is reported before anything is
// allocated. The row must be new: assign would drop old values without releasing them, and names
// and pointers are appended to.
bool srcli_read_pairs(const sr_table_metadata_t* md, const std::vector<SrcliAttrPair>& pairs,
                      SrcliRow& row) {
    std::vector<int> columns;
    for (const SrcliAttrPair& p : pairs) {
        const int c = srcli_find_column(md, p.name);
        if (c < 0) {
            srcli_column_not_found(p.name);
            return false;
        }
        columns.push_back(c);
    }
    row.values.assign(pairs.size(), qv_value_t{});
    row.types.assign(pairs.size(), QV_UNKNOWN);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const sr_column_t& c = md->column_definitions[columns[i]];
        const bool structured = c.type == QV_SD_PTR || c.type == QV_SD_PTR_ARRAY;
        if (srcli_text_to_value(&row.values[i], pairs[i].value, c.type,
                                structured ? c.sd_defn : nullptr) != 0)
            return false;
        // Set after a successful read, so that the row's destructor frees the values read so far
        // when a later one fails.
        row.types[i] = c.type;
        row.names.push_back(c.name);
    }
    // Addresses are taken once values has its final size; resizing it afterwards would leave these
    // pointers dangling.
    for (qv_value_t& v : row.values) row.pointers.push_back(&v);
    return true;
}
