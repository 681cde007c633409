// The value syntax of every data type, the output formats, and the name,
// name/value and node name lists.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "mccli/mccli.h"
#include "nodeutil/cu_ext.h"

namespace {

// Reads typed values from text, prints them back and frees them. Reading works on a cursor:
// mccli_string_to_value picks a reader by type, the reader moves the cursor past what it took, and
// arrays and structured data call back into it for their elements. Printing and freeing recurse
// over the same shape, and freeing leaves the shared empty objects alone. The table here is
// indexed by type code and serves lookups in both directions. The list parsers further down split
// text at a delimiter or read names with the same string reader.
const char* const kTypeNames[QV_DATA_TYPE_COUNT] = {"QV_UNKNOWN",
                                                    "QV_NONE",
                                                    "QV_INT32",
                                                    "QV_UINT32",
                                                    "QV_INT64",
                                                    "QV_UINT64",
                                                    "QV_FLOAT32",
                                                    "QV_FLOAT64",
                                                    "QV_CHAR_PTR",
                                                    "QV_BINARY_PTR",
                                                    "QV_RSRC_HANDLE_PTR",
                                                    "QV_SD_PTR",
                                                    "QV_SBS_PTR",
                                                    "QV_INT32_ARRAY",
                                                    "QV_UINT32_ARRAY",
                                                    "QV_INT64_ARRAY",
                                                    "QV_UINT64_ARRAY",
                                                    "QV_FLOAT32_ARRAY",
                                                    "QV_FLOAT64_ARRAY",
                                                    "QV_CHAR_PTR_ARRAY",
                                                    "QV_BINARY_PTR_ARRAY",
                                                    "QV_RSRC_HANDLE_PTR_ARRAY",
                                                    "QV_SD_PTR_ARRAY"};

const char* const kVarTypes[] = {"counter", "quantity", "state", "quantum"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

bool is_array(int t) { return t >= QV_INT32_ARRAY && t <= QV_SD_PTR_ARRAY; }

// Errors 40-43 always take the phase-2 form.
int value_error(int msgnum, const char* text) {
    return mccli_phase2_errnum(5, "", 0, MCCLI_SET, msgnum, mccli_default_text(msgnum),
                               {mccli_get_progname(), text});
}

// Gives n zeroed bytes, where n is chosen by the caller to cover a header and its trailing
// elements. A failure is reported here, so callers just return -1; the result is released with
// std::free.
template <typename T>
T* alloc_bytes(size_t n) {
    void* p = std::calloc(1, n);
    if (p == nullptr) mccli_nomem_error();
    return static_cast<T*>(p);
}

// A number in C notation: leaves the cursor where it stood when none could
// be read or it is out of the type's range, so that the caller sees text
// left over, or a cursor that did not move when the text held no number at
// all (an empty text is no 0).
int read_number(qv_value_t* v, const char** cursor, qv_data_type_t type) {
    const char* p = skip_blanks(*cursor);
    char* end = nullptr;
    errno = 0;
    bool ok = true;
    switch (type) {
        case QV_INT32: {
            // Reading into long long lets the range test see values that int32_t could not hold.
            // Base 0 also takes 0x10 as 16 and 010 as 8.
            long long n = std::strtoll(p, &end, 0);
            ok = n >= INT32_MIN && n <= INT32_MAX;
            v->val_int32 = static_cast<int32_t>(n);
            break;
        }
        case QV_UINT32: {
            long long n = std::strtoll(p, &end, 0);
            if (errno == ERANGE || n > static_cast<long long>(UINT32_MAX)) {
                ok = false;
            } else {
                // Negative numbers down to INT32_MIN are accepted and wrap, so -1 is stored as
                // 4294967295.
                ok = n >= INT32_MIN;
            }
            v->val_uint32 = static_cast<uint32_t>(n);
            break;
        }
        case QV_INT64:
            v->val_int64 = std::strtoll(p, &end, 0);
            break;
        case QV_UINT64:
            v->val_uint64 = std::strtoull(p, &end, 0);
            break;
        case QV_FLOAT32:
            v->val_float32 = std::strtof(p, &end);
            break;
        default:
            v->val_float64 = std::strtod(p, &end);
            break;
    }
    // Floating types keep what strtof or strtod returned on overflow or underflow; integer types
    // are refused.
    if (errno == ERANGE && type != QV_FLOAT32 && type != QV_FLOAT64) ok = false;
    if (end == p || !ok) {
        // The result is still 0: a refusal shows in the cursor alone, which is why the array and
        // structured data readers compare it with its earlier place.
        std::memset(v, 0, sizeof *v);
        return 0;
    }
    *cursor = skip_blanks(end);
    return 0;
}

// A string: quoted to its closing quote (\\ and an escaped quote are the
// escapes; any other backslash stays), else to the first terminator.
int read_string(qv_value_t* v, const char** cursor, const char* terms) {
    // Leading blanks are not skipped, so a string that starts with a blank is read as unquoted and
    // keeps it.
    const char* p = *cursor;
    std::string s;
    if (*p == '"' || *p == '\'') {
        const char q = *p++;
        for (;; ++p) {
            if (*p == '\0') return value_error(40, *cursor);
            // Either kind of quote may be escaped, whichever one encloses the text. The input
            // "a\"b" yields a"b, while a backslash before n stays in the string with its n.
            if (*p == '\\' && (p[1] == '\\' || p[1] == '"' || p[1] == '\'')) {
                s += *++p;
                continue;
            }
            if (*p == q) break;
            s += *p;
        }
        ++p;
        p = skip_blanks(p);
    } else {
        // Unquoted text keeps its blanks and backslashes. With the terminators ",}" the input a
        // b,c} gives "a b" and stops at the comma; without terminators the whole rest is taken.
        const size_t n = terms != nullptr ? std::strcspn(p, terms) : std::strlen(p);
        s.assign(p, n);
        p += n;
    }
    char* copy = static_cast<char*>(std::malloc(s.size() + 1));
    if (copy == nullptr) return mccli_nomem_error();
    std::memcpy(copy, s.c_str(), s.size() + 1);
    v->ptr_char = copy;
    *cursor = p;
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int read_binary(qv_value_t* v, const char** cursor) {
    const char* p = skip_blanks(*cursor);
    if (p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) return value_error(41, p);
    const char* digits = p + 2;
    size_t n = 0;
    while (hex_digit(digits[n]) >= 0) ++n;
    // An odd count is refused, never padded.
    if (n % 2 != 0) return value_error(41, p);
    // Two digits make a byte, so 0x1aF0 needs 2 bytes behind the header. A bare 0x passes as a
    // value of length 0.
    auto* b = alloc_bytes<qv_binary_t>(sizeof(qv_binary_t) + n / 2);
    if (b == nullptr) return -1;
    b->length = static_cast<uint32_t>(n / 2);
    for (size_t i = 0; i < n / 2; ++i)
        b->data[i] =
            static_cast<uint8_t>(hex_digit(digits[2 * i]) * 16 + hex_digit(digits[2 * i + 1]));
    v->ptr_binary = b;
    *cursor = skip_blanks(digits + n);
    return 0;
}

// Six numbers; fewer, or one out of its field's range, is message 4.
int read_handle(qv_resource_handle_t* h, const char** cursor, bool report) {
    const char* p = *cursor;
    unsigned long long f[6];
    for (int i = 0; i < 6; ++i) {
        p = skip_blanks(p);
        char* end = nullptr;
        errno = 0;
        // strtoull would accept a sign and wrap -1 round to a huge number, so a sign is refused by
        // making end equal to p. The test below then stops before it reads f[i], which is not set
        // on this path.
        if (*p == '-' || *p == '+') {
            end = const_cast<char*>(p);
        } else {
            f[i] = std::strtoull(p, &end, 0);
        }
        const unsigned long long max = i < 2 ? 0xFFFFull : 0xFFFFFFFFull;
        if (end == p || errno == ERANGE || f[i] > max) {
            if (report) mccli_bad_rsrc_handle_syntax(*cursor);
            return -1;
        }
        p = end;
    }
    // *h is written only after all six numbers have passed, so a refused text leaves it unchanged.
    h->header_halves[0] = static_cast<uint16_t>(f[0]);
    h->header_halves[1] = static_cast<uint16_t>(f[1]);
    h->id.id1 = static_cast<uint32_t>(f[2]);
    h->id.id2 = static_cast<uint32_t>(f[3]);
    h->id.id3 = static_cast<uint32_t>(f[4]);
    h->id.id4 = static_cast<uint32_t>(f[5]);
    *cursor = skip_blanks(p);
    return 0;
}

// Commas before the closing ']' that lie outside braces and quotes.
unsigned count_sd_elements(const char* p) {
    // Starts at 1 because commas separate elements: 1,{2,3},"a,b"] has two outer commas and counts
    // as 3. A lone ] also counts as 1.
    unsigned n = 1;
    int depth = 0;
    char quote = 0;
    for (; *p != '\0'; ++p) {
        if (quote != 0) {
            if (*p == '\\' && p[1] != '\0') {
                ++p;
            } else if (*p == quote) {
                quote = 0;
            }
            continue;
        }
        if (*p == '"' || *p == '\'')
            quote = *p;
        else if (*p == '{')
            ++depth;
        else if (*p == '}')
            --depth;
        else if (*p == ']' && depth <= 0)
            break;
        else if (*p == ',' && depth <= 0)
            ++n;
    }
    return n;
}

// Elements are matched to the definition by position. Fewer than defined are accepted, and
// element_count tells how many; with more, reading stops at the defined number and the comma found
// where ']' is expected makes the text fail with message 42.
int read_sd(qv_value_t* v, const char** cursor, const mc_qdef_sd_rsp_t* def) {
    const char* start = *cursor;
    const char* p = skip_blanks(start);
    if (*p != '[') return value_error(42, start);
    ++p;
    // Without a definition the element types are unknown, so nothing but [] can be read; it gets
    // the shared empty object, not a new one.
    if (def == nullptr || def->mc_element_count == 0) {
        p = skip_blanks(p);
        if (*p != ']') return value_error(42, start);
        v->ptr_sd = cu_ptr_empty_sd_1;
        *cursor = skip_blanks(p + 1);
        return 0;
    }
    unsigned n = count_sd_elements(p);
    if (n > def->mc_element_count) n = def->mc_element_count;
    auto* sd = alloc_bytes<qv_structured_data_t>(sizeof(qv_structured_data_t) +
                                                 n * sizeof(qv_structured_data_element_t));
    if (sd == nullptr) return -1;
    // The count follows the elements read so far, so mccli_free_sd_value can be called at a
    // failure and frees just the finished ones.
    sd->element_count = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (i > 0) {
            if (*p != ',') {
                mccli_free_sd_value(sd);
                return value_error(42, start);
            }
            ++p;
        }
        auto type = def->mc_sd_elements[i].mc_element_data_type;
        qv_structured_data_element_t& e = sd->elements[i];
        e.data_type = type;
        if (type == QV_SD_PTR || type == QV_SD_PTR_ARRAY || type == QV_SBS_PTR) {
            mccli_free_sd_value(sd);
            return value_error(42, start);
        }
        const char* before = p;
        if (mccli_string_to_value(&e.value, &p, type, ",]", nullptr) != 0) {
            mccli_free_sd_value(sd);
            return -1;
        }
        sd->element_count = i + 1;
        // "[]" stays the one empty element it always was; an element
        // elsewhere without its number is refused, not sent as 0.
        if (mccli_is_number_type(type) && p == before && !(i == 0 && *p == ']')) {
            mccli_free_sd_value(sd);
            return value_error(42, start);
        }
    }
    if (*p != ']') {
        mccli_free_sd_value(sd);
        return value_error(42, start);
    }
    v->ptr_sd = sd;
    *cursor = skip_blanks(p + 1);
    return 0;
}

// Elements are gathered in a vector first because their number is known only at '}'. A final comma
// is allowed, so {1,2,} gives two elements; {} gives the shared empty array. With strings {a,,b}
// has an empty middle element, with numbers it fails.
int read_array(qv_value_t* v, const char** cursor, qv_data_type_t type,
               const mc_qdef_sd_rsp_t* def) {
    const char* start = *cursor;
    const char* p = skip_blanks(start);
    if (*p != '{') return value_error(43, start);
    ++p;
    const auto base = static_cast<qv_data_type_t>(mccli_base_type(type));
    std::vector<qv_value_t> elems;
    elems.reserve(8);
    // Frees the elements gathered so far. Message 0 means the call that failed has already
    // reported the error.
    auto fail = [&](int msg) {
        for (auto& e : elems) mccli_free_value(&e, base);
        return msg != 0 ? value_error(msg, start) : -1;
    };
    if (*skip_blanks(p) == '}') {
        p = skip_blanks(p);
    } else {
        for (;;) {
            qv_value_t e{};
            const char* before = p;
            if (mccli_string_to_value(&e, &p, base, ",}", def) != 0) return fail(0);
            elems.push_back(e);
            if (mccli_is_number_type(base) && p == before) return fail(43);
            if (*p == '}') break;
            if (*p != ',') return fail(43);
            ++p;
            if (*skip_blanks(p) == '}') {
                p = skip_blanks(p);
                break;
            }
        }
    }
    if (elems.empty()) {
        v->ptr_array = cu_ptr_empty_array_1;
    } else {
        auto* a = alloc_bytes<qv_array_t>(sizeof(qv_array_t) + elems.size() * sizeof(qv_value_t));
        if (a == nullptr) return fail(0);
        a->element_count = static_cast<uint32_t>(elems.size());
        // The bytes are copied, so pointers inside the elements move to the new array; the vector
        // frees nothing but its own storage, leaving one owner.
        std::memcpy(a->elements, elems.data(), elems.size() * sizeof(qv_value_t));
        v->ptr_array = a;
    }
    *cursor = skip_blanks(p + 1);
    return 0;
}

void print_number(const qv_value_t* v, qv_data_type_t t, FILE* out) {
    switch (t) {
        case QV_INT32:
            std::fprintf(out, "%d", v->val_int32);
            break;
        case QV_UINT32:
            std::fprintf(out, "%u", v->val_uint32);
            break;
        case QV_INT64:
            std::fprintf(out, "%lld", static_cast<long long>(v->val_int64));
            break;
        case QV_UINT64:
            std::fprintf(out, "%llu", static_cast<unsigned long long>(v->val_uint64));
            break;
        case QV_FLOAT32:
            std::fprintf(out, "%g", static_cast<double>(v->val_float32));
            break;
        default:
            std::fprintf(out, "%g", v->val_float64);
            break;
    }
}

}  // namespace

const char* mccli_get_type_name(int code) {
    return code >= 0 && code < QV_DATA_TYPE_COUNT ? kTypeNames[code] : kTypeNames[0];
}

int mccli_get_data_type(const char* text) {
    if (text == nullptr) return -1;
    std::string t = text;
    // One enclosing pair of parentheses is removed, so (QV_INT32) and QV_INT32 both give 2. The
    // comparison is exact, case included.
    if (t.size() >= 2 && t.front() == '(' && t.back() == ')') t = t.substr(1, t.size() - 2);
    for (int i = 0; i < QV_DATA_TYPE_COUNT; ++i)
        if (t == kTypeNames[i]) return i;
    return -1;
}

const char* mccli_get_vartype_name(int code) {
    return code >= 0 && code < 4 ? kVarTypes[code] : "";
}

// Array codes follow their element codes at a distance of 11: QV_INT32_ARRAY is 13 in the name
// table and gives 2, QV_INT32. QV_SBS_PTR, 12, has no array form.
int mccli_base_type(int type) { return is_array(type) ? type - 11 : type; }

// On success the value may own memory, which mccli_free_value releases when given the same type.
// For number types 0 does not prove a number was read: a caller that needs one has to check that
// the cursor moved.
int mccli_string_to_value(qv_value_t* value, const char** cursor, qv_data_type_t type,
                          const char* terminators, const mc_qdef_sd_rsp_t* sd_def) {
    // Zeroing first means a failed or skipped read leaves null pointers that can still be freed.
    std::memset(value, 0, sizeof *value);
    switch (type) {
        case QV_INT32:
        case QV_UINT32:
        case QV_INT64:
        case QV_UINT64:
        case QV_FLOAT32:
        case QV_FLOAT64:
            return read_number(value, cursor, type);
        case QV_CHAR_PTR:
            return read_string(value, cursor, terminators);
        case QV_BINARY_PTR:
            return read_binary(value, cursor);
        case QV_RSRC_HANDLE_PTR: {
            auto* h = alloc_bytes<qv_resource_handle_t>(sizeof(qv_resource_handle_t));
            if (h == nullptr) return -1;
            if (read_handle(h, cursor, true) != 0) {
                std::free(h);
                return -1;
            }
            value->ptr_rsrc_handle = h;
            return 0;
        }
        case QV_SD_PTR:
            return read_sd(value, cursor, sd_def);
        case QV_NONE:
        case QV_UNKNOWN:
        case QV_SBS_PTR:
            return 0;
        default:
            if (is_array(type)) return read_array(value, cursor, type, sd_def);
            return 0;
    }
}

int mccli_parse_rh(const char* text, qv_resource_handle_t* handle) {
    const char* p = text;
    if (read_handle(handle, &p, false) != 0 || *p != '\0') {
        mccli_bad_rsrc_handle_syntax(text);
        return -1;
    }
    return 0;
}

void mccli_format_rh(const qv_resource_handle_t* h, FILE* out) {
    if (h == nullptr) {
        std::fputs("\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\"", out);
        return;
    }
    std::fprintf(out, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h->header_halves[0],
                 h->header_halves[1], h->id.id1, h->id.id2, h->id.id3, h->id.id4);
}

void mccli_format_binary(const qv_binary_t* b, FILE* out) {
    // Null and zero length print nothing at all, not a bare 0x.
    if (b == nullptr || b->length == 0) return;
    std::fputs("0x", out);
    for (uint32_t i = 0; i < b->length; ++i) std::fprintf(out, "%02x", b->data[i]);
}

void mccli_format_value(const qv_value_t* v, qv_data_type_t t, FILE* out) {
    switch (t) {
        case QV_INT32:
        case QV_UINT32:
        case QV_INT64:
        case QV_UINT64:
        case QV_FLOAT32:
        case QV_FLOAT64:
            print_number(v, t, out);
            return;
        case QV_CHAR_PTR:
            mccli_output_string(out, v->ptr_char);
            return;
        case QV_BINARY_PTR:
            mccli_format_binary(v->ptr_binary, out);
            return;
        case QV_RSRC_HANDLE_PTR:
            mccli_format_rh(v->ptr_rsrc_handle, out);
            return;
        case QV_SD_PTR: {
            // While 2 is on top, strings holding a comma or ']' are quoted. Each push needs its
            // pop on the way out, or later values would be quoted by the wrong rule.
            mccli_push_output_type(2);
            std::fputc('[', out);
            const qv_structured_data_t* sd = v->ptr_sd;
            for (uint32_t i = 0; sd != nullptr && i < sd->element_count; ++i) {
                if (i > 0) std::fputc(',', out);
                mccli_format_value(&sd->elements[i].value, sd->elements[i].data_type, out);
            }
            std::fputc(']', out);
            mccli_pop_output_type();
            return;
        }
        default:
            break;
    }
    // QV_NONE, QV_UNKNOWN and QV_SBS_PTR end here without output.
    if (!is_array(t)) return;
    mccli_push_output_type(1);
    std::fputc('{', out);
    const qv_array_t* a = v->ptr_array;
    const auto base = static_cast<qv_data_type_t>(mccli_base_type(t));
    for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i) {
        if (i > 0) std::fputc(',', out);
        mccli_format_value(&a->elements[i], base, out);
    }
    std::fputc('}', out);
    mccli_pop_output_type();
}

void mccli_format_attr_value(const mc_attribute_t* a, FILE* out) {
    const qv_array_t* arr = a->mc_at_value.ptr_array;
    // A one-element 32-bit integer array named NodeList is printed without braces, 5 and not {5}.
    if (a->mc_at_name != nullptr && std::strcmp(a->mc_at_name, "NodeList") == 0 &&
        (a->mc_at_dtype == QV_INT32_ARRAY || a->mc_at_dtype == QV_UINT32_ARRAY) && arr != nullptr &&
        arr->element_count == 1) {
        print_number(&arr->elements[0], a->mc_at_dtype == QV_INT32_ARRAY ? QV_INT32 : QV_UINT32,
                     out);
        return;
    }
    mccli_format_value(&a->mc_at_value, a->mc_at_dtype, out);
}

// The type has to be the one the value was read with, as it decides which pointer is freed. Shared
// empty objects are recognised by address and left alone.
void mccli_free_value(qv_value_t* v, qv_data_type_t t) {
    switch (t) {
        case QV_CHAR_PTR:
            if (v->ptr_char != cu_ptr_empty_char_1) std::free(v->ptr_char);
            break;
        case QV_BINARY_PTR:
            if (v->ptr_binary != cu_ptr_empty_binary_1) std::free(v->ptr_binary);
            break;
        case QV_RSRC_HANDLE_PTR:
            if (v->ptr_rsrc_handle != cu_ptr_invld_rsrc_hndl_1) std::free(v->ptr_rsrc_handle);
            break;
        case QV_SD_PTR:
            mccli_free_sd_value(v->ptr_sd);
            break;
        default:
            if (is_array(t) && v->ptr_array != nullptr && v->ptr_array != cu_ptr_empty_array_1) {
                const auto base = static_cast<qv_data_type_t>(mccli_base_type(t));
                for (uint32_t i = 0; i < v->ptr_array->element_count; ++i)
                    mccli_free_value(&v->ptr_array->elements[i], base);
                std::free(v->ptr_array);
            }
            break;
    }
    // The cleared value can be freed again without harm, as its pointers are null.
    std::memset(v, 0, sizeof *v);
}

void mccli_free_sd_value(qv_sd_ptr_t sd) {
    if (sd == nullptr || sd == cu_ptr_empty_sd_1) return;
    for (uint32_t i = 0; i < sd->element_count; ++i)
        mccli_free_value(&sd->elements[i].value, sd->elements[i].data_type);
    std::free(sd);
}

void mccli_free_value_list(mc_attribute_t* attrs, unsigned count) {
    if (attrs == nullptr) return;
    for (unsigned i = 0; i < count; ++i) {
        mccli_free_value(&attrs[i].mc_at_value, attrs[i].mc_at_dtype);
        std::free(attrs[i].mc_at_name);
    }
    std::free(attrs);
}

// Never returns an empty vector: empty text gives one empty item, and a:: split at :: gives a and
// an empty item. mccli_parse_operand relies on this when it reads items[0].
std::vector<std::string> mccli_split(const std::string& text, const std::string& d) {
    std::vector<std::string> items;
    if (d.empty()) return {text};
    size_t at = 0;
    for (;;) {
        size_t next = text.find(d, at);
        if (next == std::string::npos) {
            items.push_back(text.substr(at));
            return items;
        }
        items.push_back(text.substr(at, next - at));
        at = next + d.size();
    }
}

int mccli_parse_name_list(const char* text, const char* d, std::vector<std::string>* names,
                          bool* wildcard) {
    names->clear();
    *wildcard = false;
    for (std::string& item : mccli_split(text, d)) {
        if (item.empty()) continue;
        if (item[0] == '*') {
            size_t at = 1;
            // After '*' one of p, d or b may follow, then a number. The items *, *p and *p0x20 are
            // accepted; *5 fails because at is still 1, and *p-1 because signs, which strtoul
            // would take, are ruled out.
            if (at < item.size() && std::strchr("pdb", item[at]) != nullptr) ++at;
            if (at < item.size()) {
                char* end = nullptr;
                const char* num = item.c_str() + at;
                errno = 0;
                (void)std::strtoul(num, &end, 0);
                if (end == num || *end != '\0' || errno != 0 || *num == '-' || *num == '+' ||
                    at == 1) {
                    mccli_report(5, 35, {item});
                    return -1;
                }
            }
            *wildcard = true;
        }
        names->push_back(item);
    }
    return 0;
}

// Splits A::1::::X::2 into A, 1, an empty item, X and 2: the pair A, 1 goes to pairs, the empty
// item switches to options, and X, 2 goes there. Both lists hold names and values in turn, so
// their sizes are even.
int mccli_parse_name_value_list(const char* text, const char* d, std::vector<std::string>* pairs,
                                std::vector<std::string>* options) {
    pairs->clear();
    if (options != nullptr) options->clear();
    std::vector<std::string> items = mccli_split(text, d);
    // A trailing delimiter is ignored.
    if (items.size() > 1 && items.back().empty()) items.pop_back();
    if (items.size() == 1 && items[0].empty()) return 0;
    std::vector<std::string>* into = pairs;
    bool in_options = false;
    auto fail = [&](int msg) {
        mccli_inserts ins{mccli_get_progname(), text};
        mccli_output_err_message(MCCLI_SET, msg, mccli_default_text(msg), ins);
        mccli_set_exitcode(5);
        return -1;
    };
    for (size_t i = 0; i < items.size();) {
        if (items[i].empty()) {
            // The switch happens once. A second empty name, or an empty name where options is
            // null, is an error.
            if (options != nullptr && !in_options) {
                in_options = true;
                into = options;
                ++i;
                continue;
            }
            return fail(in_options ? 38 : 36);
        }
        // A name at the end has no partner. An empty item in value position is a value: A::::B::1
        // stores A with an empty value.
        if (i + 1 >= items.size()) return fail(in_options ? 39 : 37);
        into->push_back(items[i]);
        into->push_back(items[i + 1]);
        i += 2;
    }
    return 0;
}

int mccli_parse_nodename_list(const char* text, std::vector<std::string>* names) {
    names->clear();
    const char* p = skip_blanks(text);
    if (*p == '\0') return 0;
    for (;;) {
        p = skip_blanks(p);
        qv_value_t v{};
        const char* before = p;
        // A name ends at a comma or blank, so n1 , n2 gives two names, while n1 n2 fails because
        // the next character after the blank is no comma. A comma at the end fails too, on an
        // empty name.
        if (mccli_string_to_value(&v, &p, QV_CHAR_PTR, ", ", nullptr) != 0) return -1;
        std::string name = v.ptr_char;
        std::free(v.ptr_char);
        p = skip_blanks(p);
        if (name.empty() || (*p != ',' && *p != '\0')) {
            value_error(43, before);
            return -1;
        }
        names->push_back(name);
        if (*p == '\0') return 0;
        ++p;
    }
}

bool mccli_is_name_in_list(const std::vector<std::string>& names, const char* name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

const mc_attribute_t* mccli_get_attr_value_from_list(const char* name, const mc_attribute_t* attrs,
                                                     unsigned count) {
    // Returns a pointer into attrs, not a copy, to the first match; entries without a name are
    // passed over.
    for (unsigned i = 0; i < count; ++i)
        if (attrs[i].mc_at_name != nullptr && std::strcmp(attrs[i].mc_at_name, name) == 0)
            return &attrs[i];
    return nullptr;
}

// The delimiter goes in front of each field but the first, so a line needs no trimming at its end.
void mccli_line::sep() {
    if (!first) std::fputs(mccli_get_output_delimiter(), out);
    first = false;
}
// Fields written here follow the quoting rules of mccli_string_text; raw prints its text
// unchanged.
void mccli_line::text(const char* t) {
    sep();
    mccli_output_string(out, t);
}
void mccli_line::raw(const char* t) {
    sep();
    std::fputs(t, out);
}
