// The tagged elements of the daemon's payloads: integers, strings, byte
// strings, end labels, and the error block, security key and host identity
// list built from them; the scalar converters; the code-set conversion
// between the process's locale and UTF-8.
//
// Every reader checks each length against the bytes left before it trusts
// it: these routines parse what any local user sends to a root daemon.
#include <langinfo.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cas/cas_internal.h"
#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_iconv.h"
#include "qv/coding.h"

namespace {

// Tags of the compound elements' insides.
enum : uint16_t {
    // The readers test the error fields 0xCEB1 to 0xCEB7 and the arguments 0xCEB8 to 0xCEBD as two
    // ranges, and take_err_field turns a tag's distance from kErrId into a bit. Both runs have to
    // stay contiguous and in this order.
    kErrId = 0xCEB1,
    kErrFfdc = 0xCEB2,
    kErrCat = 0xCEB3,
    kErrSet = 0xCEB4,
    kErrNum = 0xCEB5,
    kErrDefault = 0xCEB6,
    kErrCount = 0xCEB7,
    kArgInt = 0xCEB8,
    kArgLong = 0xCEB9,
    kArgLongLong = 0xCEBA,
    kArgDouble = 0xCEBB,
    kArgString = 0xCEBC,
    kArgPointer = 0xCEBD,
    // Lowest tag a key block accepts: a smaller one is corrupt, while a larger one that is not
    // known is skipped. kListCount plays the same part for host lists.
    kKeyType = 0xCEA1,
    kKeyValue = 0xCEA2,
    kListCount = 0xB0F1,
    kListType = 0xB0F2,
    kListValue = 0xB0F3,
    kListEnd = 0xB0FF,
};

// The smallest element an error argument takes: a string of length 0.
constexpr size_t kMinArgElement = CAS_ELEMENT_HEADER_SIZE;

// The common answer to input whose lengths or tags do not add up; the routine's name goes into the
// message.
int corrupt(const char* routine) { return cas__error(CAS_E_ARGS, CAS_M_2651_136, routine); }

// Relies on pos never passing end: the difference would otherwise turn into a huge unsigned count
// and every length check built on it would pass.
size_t left(const cas_rbuf_t* r) { return static_cast<size_t>(r->end - r->pos); }

// ---- code sets ----------------------------------------------------------------

struct CodeSets {
    std::mutex lock;  // a handle serves one thread at a time
    bool open = false;
    cu_iconv_t* to_utf8 = nullptr;
    cu_iconv_t* from_utf8 = nullptr;
    // Plain ASCII text is the same in UTF-8 and in this code set, so it
    // needs no conversion.
    bool ascii_same = false;
    uint16_t multiplier = 4;  // bytes of UTF-8 per local byte at most
};

// The function-local static is built by the first call, and only once even when several threads
// arrive together.
CodeSets& code_sets() {
    static CodeSets* sets = new CodeSets;  // never destroyed: threads may outlive main
    return *sets;
}

// Makes up to five attempts, one straight after another. Only a result outside the named cases is
// tried again; the named failures return at once. The caller owns the handle on success.
int cas__open_utf8_hdl(const char* code_set, unsigned int flags, cu_iconv_t** handle) {
    int rc = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        rc = cu_iconv_open_1(code_set, flags, handle);
        switch (rc) {
            case CU_ICONV_OK:
                return 0;
            case CU_ICONV_NO_MEMORY:
                return cas__error(CAS_E_MEMORY, CAS_M_2651_102, "cu_iconv_open",
                                  static_cast<int>(sizeof(cu_iconv_t)));
            case CU_ICONV_INTERNAL:
                return cas__error(CAS_E_INTERNAL, CAS_M_2651_105, "cu_iconv_open", rc,
                                  "cas__utf8_setup");
            case CU_ICONV_NOT_CONVERTIBLE:
                return cas__error(CAS_E_CONVERT, CAS_M_2651_106);
            default:
                break;  // transient: try again
        }
    }
    // Five transient failures in a row are reported just as a code set that cannot be converted.
    return cas__error(CAS_E_CONVERT, CAS_M_2651_106);
}

// Opens both handles; the caller holds the lock.
int setup_locked(CodeSets& cs) {
    // The handles stay with the code set found at the first setup. A later change of locale has no
    // effect until they are closed and opened again.
    if (cs.open) return 0;
    const char* code_set = nl_langinfo(CODESET);
    // The fallback is the name for plain ASCII, so a locale that reports nothing still gets a
    // usable pair of handles.
    if (code_set == nullptr || *code_set == '\0') code_set = "ANSI_X3.4-1968";
    int rc = cas__open_utf8_hdl(code_set, 0, &cs.to_utf8);
    if (rc != 0) return rc;
    rc = cas__open_utf8_hdl(code_set, CU_ICONV_FROM_UTF8, &cs.from_utf8);
    // Both handles or neither: the first is closed again here, so a later call starts from nothing
    // and does not lose an open handle.
    if (rc != 0) {
        cu_iconv_close_1(cs.to_utf8);
        cs.to_utf8 = nullptr;
        return rc;
    }
    char sample[128];
    // Tries every ASCII character except NUL, which the converted texts never contain: values 1 to
    // 127 land at indexes 0 to 126, and index 127 holds the terminator. The shortcut in convert is
    // allowed only if all 127 bytes come back unchanged.
    for (int i = 1; i < 128; ++i) sample[i - 1] = static_cast<char>(i);
    sample[127] = '\0';
    char* out = nullptr;
    size_t in_len = 127, out_len = 0;
    cs.ascii_same =
        cu_iconv_str_1(cs.to_utf8, CU_ICONV_MODE_DEFAULT, sample, &in_len, &out, &out_len) == 0 &&
        out_len == 127 && std::memcmp(out, sample, 127) == 0;
    std::free(out);
    // A handle that reports 0 leaves the earlier value in place, which is 4 at the start; a zero
    // here would make utf8_bound promise no room for the text.
    if (cs.to_utf8->cui_max_multiplier > 0) cs.multiplier = cs.to_utf8->cui_max_multiplier;
    // Set last, so that no failed setup leaves the pair marked as open.
    cs.open = true;
    return 0;
}

bool is_ascii(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

// A NUL-terminated copy of `length` bytes.
char* copy_text(const char* text, size_t length) {
    char* out = static_cast<char*>(std::malloc(length + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return out;
}

// Converts `length` bytes (no NUL among them) with one of the handles.
int convert(bool to_utf8, const char* text, size_t length, char** out, size_t* out_length,
            const char* routine) {
    *out = nullptr;
    *out_length = 0;
    CodeSets& cs = code_sets();
    // One hold covers both the setup and the conversion, so cas__close_utf8_hdls cannot close a
    // handle between the two.
    std::lock_guard<std::mutex> hold(cs.lock);
    int rc = setup_locked(cs);
    if (rc != 0) return rc;
    // Both ways out count the terminator in the output length: "abc" gives 4, and an empty text
    // gives an allocated lone NUL and 1. That count is what cas__marshal_string sends, and
    // cas__unmarshal_string takes the one off again before converting back.
    if (length == 0 || (cs.ascii_same && is_ascii(text, length))) {
        *out = copy_text(text, length);
        if (*out == nullptr)
            return cas__error(CAS_E_MEMORY, CAS_M_2651_102, routine, static_cast<int>(length + 1));
        *out_length = length + 1;
        return 0;
    }
    size_t in_len = length, converted = 0;
    char* result = nullptr;
    rc = cu_iconv_str_1(to_utf8 ? cs.to_utf8 : cs.from_utf8, CU_ICONV_MODE_DEFAULT, text, &in_len,
                        &result, &converted);
    switch (rc) {
        case CU_ICONV_OK:
            *out = result;
            *out_length = converted + 1;
            return 0;
        case CU_ICONV_NO_MEMORY:
            return cas__error(CAS_E_MEMORY, CAS_M_2651_102, routine,
                              static_cast<int>(length * cs.multiplier + 1));
        case CU_ICONV_INVALID_CHAR:
            return cas__error(CAS_E_CONVERT, CAS_M_2651_107);
        default:
            return cas__error(CAS_E_INTERNAL, CAS_M_2651_105, "cu_iconv_str_1", rc, routine);
    }
}

// UTF-8 bytes a text will take at most.
size_t utf8_bound(const char* text) {
    const size_t length = std::strlen(text);
    if (is_ascii(text, length)) return length + 1;
    CodeSets& cs = code_sets();
    uint16_t multiplier;
    {
        std::lock_guard<std::mutex> hold(cs.lock);
        // Does not open the handles just to measure; until they are open the bound uses 4 bytes
        // for each local byte.
        multiplier = cs.open ? cs.multiplier : 4;
    }
    return length * multiplier + 1;
}

// ---- writing -----------------------------------------------------------------

unsigned char* cursor(cas_wbuf_t* w) { return w->start + w->used; }

// Makes room for the header and the value together but moves past the header only. That is why the
// writers can store the value right after it without another check, and why they must add its
// length to used themselves.
int put_header(cas_wbuf_t* w, uint16_t tag, uint32_t length, const char* writer) {
    int rc = cas__marshal_grow_mem(w, CAS_ELEMENT_HEADER_SIZE + size_t{length}, writer);
    if (rc != 0) return rc;
    // Big-endian on the wire, two bytes of tag and then four of length. The length counts the
    // value alone, not these six bytes.
    qv::put_be16(cursor(w), tag);
    qv::put_be32(cursor(w) + 2, length);
    w->used += CAS_ELEMENT_HEADER_SIZE;
    return 0;
}

int put_bytes(cas_wbuf_t* w, uint16_t tag, const void* bytes, size_t length, const char* writer) {
    // Keeps the cast to 32 bits below from cutting a larger length short.
    if (length > INT32_MAX) return cas__error(CAS_E_MEMORY, CAS_M_2651_102, writer, INT32_MAX);
    int rc = put_header(w, tag, static_cast<uint32_t>(length), writer);
    if (rc != 0) return rc;
    // An empty value may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (length > 0) std::memcpy(cursor(w), bytes, length);
    w->used += length;
    return 0;
}

// Has to agree with put_arg type by type: a buffer of fixed size is filled on the strength of this
// sum.
size_t arg_size(const cu_error_arg_t& a) {
    switch (a.cu_arg_type) {
        case CU_ERROR_ARG_INT:
        case CU_ERROR_ARG_LONG:
        case CU_ERROR_ARG_VOID_PTR:
            return CAS_INT32_ELEMENT_SIZE;
        case CU_ERROR_ARG_LONG_LONG:
        case CU_ERROR_ARG_DOUBLE:
            return CAS_INT64_ELEMENT_SIZE;
        case CU_ERROR_ARG_CHAR_STR:
            return cas__marshal_string_memcalc(a.cu_arg_value.cu_arg_char_str);
        default:
            return 0;  // the reserved type travels as nothing
    }
}

// Each type gets its own tag, because the tag is all that tells take_arg which member of the union
// to fill.
int put_arg(cas_wbuf_t* w, const cu_error_arg_t& a) {
    const cu_error_arg_value_t& v = a.cu_arg_value;
    switch (a.cu_arg_type) {
        case CU_ERROR_ARG_INT:
            return cas__marshal_32int(w, kArgInt, static_cast<uint32_t>(v.cu_arg_int));
        case CU_ERROR_ARG_LONG:  // a 32-bit long where the protocol was made
            // Only the low 32 bits travel: 0x100000005 arrives as 5, and -1 arrives as -1 because
            // take_arg widens the value with its sign.
            return cas__marshal_32int(w, kArgLong, static_cast<uint32_t>(v.cu_arg_long));
        case CU_ERROR_ARG_LONG_LONG:
            return cas__marshal_64int(w, kArgLongLong, static_cast<uint64_t>(v.cu_arg_long_long));
        case CU_ERROR_ARG_DOUBLE:  // never sent: eight zero bytes
            return cas__marshal_64int(w, kArgDouble, 0);
        case CU_ERROR_ARG_CHAR_STR:
            return cas__marshal_string(w, kArgString, v.cu_arg_char_str);
        case CU_ERROR_ARG_VOID_PTR:
            // A pointer is sent as a number, cut to its low 32 bits. On the other side it can be
            // printed but not followed.
            return cas__marshal_32int(
                w, kArgPointer,
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v.cu_arg_void_ptr)));
        default:
            return 0;
    }
}

// ---- reading -----------------------------------------------------------------

// A length word and the room for that many bytes after it.
int take_length(cas_rbuf_t* r, uint32_t* length, const char* routine) {
    // The length word is consumed even when the check after it fails, so a reader that reports an
    // error does not leave the position where it found it.
    if (left(r) < 4) return corrupt(routine);
    *length = qv::get_be32(r->pos);
    r->pos += 4;
    // Compares counts and forms no pointer first: a length of 0xFFFFFFF0 with 20 bytes left is
    // refused before it could carry the position past the end.
    if (*length > left(r)) return corrupt(routine);
    return 0;
}

// Accepts only the exact width. Once take_length has succeeded and the length equals size, the
// bytes are known to be there. The value is written on success only, and a 4-byte one is
// zero-extended.
int take_int(cas_rbuf_t* r, uint32_t size, uint64_t* value, const char* routine) {
    uint32_t length = 0;
    int rc = take_length(r, &length, routine);
    if (rc != 0) return rc;
    if (length != size) return corrupt(routine);
    *value = size == 4 ? qv::get_be32(r->pos) : qv::get_be64(r->pos);
    r->pos += size;
    return 0;
}

// One argument element into its slot.
int take_arg(cas_rbuf_t* r, uint16_t tag, cu_error_arg_t* slot) {
    static const char* const kRoutine = "cas__unmarshal_errblock";
    uint64_t v = 0;
    int rc = 0;
    switch (tag) {
        case kArgInt:
            rc = take_int(r, 4, &v, kRoutine);
            slot->cu_arg_type = CU_ERROR_ARG_INT;
            // The cast to 32 bits signed brings negative values back: 0xFFFFFFFF becomes -1, not
            // 4294967295.
            slot->cu_arg_value.cu_arg_int = static_cast<int32_t>(v);
            break;
        case kArgLong:
            rc = take_int(r, 4, &v, kRoutine);
            slot->cu_arg_type = CU_ERROR_ARG_LONG;
            slot->cu_arg_value.cu_arg_long = static_cast<int32_t>(v);
            break;
        case kArgLongLong:
            rc = take_int(r, 8, &v, kRoutine);
            slot->cu_arg_type = CU_ERROR_ARG_LONG_LONG;
            slot->cu_arg_value.cu_arg_long_long = static_cast<long long>(v);
            break;
        case kArgDouble:  // the bytes are consumed, the value is zero
            rc = take_int(r, 8, &v, kRoutine);
            slot->cu_arg_type = CU_ERROR_ARG_DOUBLE;
            slot->cu_arg_value.cu_arg_double = 0.0;
            break;
        case kArgString: {
            uint32_t length = 0;
            char* text = nullptr;
            rc = cas__unmarshal_string(r, &length, &text);
            slot->cu_arg_type = CU_ERROR_ARG_CHAR_STR;
            // Stored even after a failure, which is harmless: cas__unmarshal_string clears the
            // pointer first, and ErrFields then frees a null.
            slot->cu_arg_value.cu_arg_char_str = text;
            break;
        }
        // The caller passes only tags from kArgInt to kArgPointer, so one tag is left for this
        // case.
        default:  // kArgPointer
            rc = take_int(r, 4, &v, kRoutine);
            slot->cu_arg_type = CU_ERROR_ARG_VOID_PTR;
            slot->cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(v));
            break;
    }
    return rc;
}

// What an error block collects before it becomes an error object.
struct ErrFields {
    // Elements may be missing from a block, and their fields then keep these zeros and nulls.
    uint32_t id = 0, set = 0, num = 0, count = 0;
    char* ffdc = nullptr;
    char* cat = nullptr;
    char* text = nullptr;
    cu_error_arg_t* args = nullptr;
    unsigned seen = 0;  // bit per tag 0xCEB1 .. 0xCEB7
    uint32_t next_arg = 0;
    // Owns all that was collected, so unmarshalling can return at any point without a leak. Slots
    // not yet filled are all zero from calloc, and freeing their null pointers does nothing.
    ~ErrFields() {
        std::free(ffdc);
        std::free(cat);
        std::free(text);
        if (args != nullptr)
            for (uint32_t i = 0; i < count; ++i)
                if (args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
                    std::free(args[i].cu_arg_value.cu_arg_char_str);
        std::free(args);
    }
};

// Takes one of the seven fixed fields, after its tag has been read. The caller must have checked
// that the tag lies between kErrId and kErrCount, or the shift below is meaningless.
int take_err_field(cas_rbuf_t* r, uint16_t tag, ErrFields& f) {
    static const char* const kRoutine = "cas__unmarshal_errblock";
    const unsigned bit = 1u << (tag - kErrId);
    // A second ffdc, cat or text would overwrite a pointer that f owns, and a second count would
    // replace the array under arguments already stored. Each field is therefore taken once;
    // kErrCount, for example, uses bit 6, or 0x40.
    if (f.seen & bit) return cas__error(CAS_E_ARGS, CAS_M_2651_109, kRoutine);
    f.seen |= bit;
    uint32_t length = 0;
    uint64_t v = 0;
    int rc = 0;
    switch (tag) {
        case kErrFfdc:
            return cas__unmarshal_string(r, &length, &f.ffdc);
        case kErrCat:
            return cas__unmarshal_string(r, &length, &f.cat);
        case kErrDefault:
            return cas__unmarshal_string(r, &length, &f.text);
        // The id, set, num and count fields are all plain 32-bit integers and share one read.
        default:
            rc = take_int(r, 4, &v, kRoutine);
            break;
    }
    if (rc != 0) return rc;
    const uint32_t value = static_cast<uint32_t>(v);
    if (tag == kErrId) f.id = value;
    if (tag == kErrSet) f.set = value;
    if (tag == kErrNum) f.num = value;
    if (tag == kErrCount) {
        // Every argument that travels takes at least a bare element, so a
        // count the rest of the block cannot hold is refused before the
        // array is sized by it.
        if (value > left(r) / kMinArgElement)
            return cas__error(CAS_E_ARGS, CAS_M_2651_108, kRoutine);
        f.count = value;
        if (value > 0) {
            // Zeroed memory matters here: the destructor walks all count slots, including those no
            // argument ever reached.
            f.args = static_cast<cu_error_arg_t*>(std::calloc(value, sizeof(cu_error_arg_t)));
            if (f.args == nullptr)
                return cas__error(CAS_E_MEMORY, CAS_M_2651_102, "cas__unmarshal_errblock(2)",
                                  static_cast<int>(value * sizeof(cu_error_arg_t)));
        }
    }
    return 0;
}

// Chooses between bad data and an element this reader does not know. For an error block the limit
// is 0xCEB1: 0xCEA1 is refused, while 0xCEC0 is passed over.
int skip_or_corrupt(cas_rbuf_t* r, uint16_t tag, uint16_t first, const char* routine) {
    if (tag < first) return corrupt(routine);
    return cas__skip_element(r);
}

}  // namespace

// ---- code sets ----------------------------------------------------------------

int cas__setup_utf8_hdls(void) {
    CodeSets& cs = code_sets();
    std::lock_guard<std::mutex> hold(cs.lock);
    // Returns 0 at once if the handles are open. Calling this first is optional, since convert
    // does the same setup on demand; it only brings a failure forward.
    return setup_locked(cs);
}

// Waits for a conversion in progress, as both take the same lock. A conversion after this opens
// the handles again, with the code set the locale has by then.
void cas__close_utf8_hdls(void) {
    CodeSets& cs = code_sets();
    std::lock_guard<std::mutex> hold(cs.lock);
    if (!cs.open) return;
    cu_iconv_close_1(cs.to_utf8);
    cu_iconv_close_1(cs.from_utf8);
    cs.to_utf8 = cs.from_utf8 = nullptr;
    cs.open = false;
}

// The result is allocated and the caller frees it. The length passed in leaves out the terminator,
// the length returned includes it.
int cas__conv_str_to_utf8(const char* text, size_t length, char** out, size_t* out_length) {
    return convert(true, text, length, out, out_length, "cas__conv_str_to_utf8");
}

int cas__conv_utf8_to_str(const char* utf8, size_t length, char** out, size_t* out_length) {
    return convert(false, utf8, length, out, out_length, "cas__conv_utf8_to_str");
}

// ---- scalars ------------------------------------------------------------------

#define CAS_NEED(p, name, pos) \
    if ((p) == nullptr) return cas__error(CAS_E_INTERNAL, CAS_M_2651_101, name, pos, 0)

int cas__encode_16int(uint16_t value, unsigned char* out) {
    // CAS_NEED returns from the enclosing function when the pointer is null, and its number is the
    // argument's position, so out is argument 2 here.
    CAS_NEED(out, "cas__encode_16int", 2);
    qv::put_be16(out, value);
    return 0;
}
int cas__unencode_16int(const unsigned char* in, uint16_t* value) {
    CAS_NEED(in, "cas__unencode_16int", 1);
    CAS_NEED(value, "cas__unencode_16int", 2);
    *value = qv::get_be16(in);
    return 0;
}
int cas__encode_32int(uint32_t value, unsigned char* out) {
    CAS_NEED(out, "cas__encode_32int", 2);
    qv::put_be32(out, value);
    return 0;
}
int cas__unencode_32int(const unsigned char* in, uint32_t* value) {
    CAS_NEED(in, "cas__unencode_32int", 1);
    CAS_NEED(value, "cas__unencode_32int", 2);
    *value = qv::get_be32(in);
    return 0;
}
int cas__encode_64int(uint64_t value, unsigned char* out) {
    CAS_NEED(out, "cas__encode_64int", 2);
    qv::put_be64(out, value);
    return 0;
}
int cas__unencode_64int(const unsigned char* in, uint64_t* value) {
    CAS_NEED(in, "cas__unencode_64int", 1);
    CAS_NEED(value, "cas__unencode_64int", 2);
    *value = qv::get_be64(in);
    return 0;
}

int cas__encode_string(const char* text, char** out, size_t* out_length) {
    CAS_NEED(text, "cas__encode_string", 1);
    CAS_NEED(out, "cas__encode_string", 2);
    CAS_NEED(out_length, "cas__encode_string", 3);
    return cas__conv_str_to_utf8(text, std::strlen(text), out, out_length);
}

// The length must not count a terminator, unlike the one cas__encode_string hands back: for "abc"
// that function gives 4 and this one takes 3.
int cas__unencode_string(const char* utf8, size_t length, char** out, size_t* out_length) {
    CAS_NEED(utf8, "cas__unencode_string", 1);
    CAS_NEED(out, "cas__unencode_string", 3);
    CAS_NEED(out_length, "cas__unencode_string", 4);
    return cas__conv_utf8_to_str(utf8, length, out, out_length);
}

// Allocates one byte more than asked and sets it to zero, without counting it. An empty input thus
// gives a real one-byte buffer and not null, and the caller frees it either way.
static int copy_bytes(const void* bytes, size_t length, unsigned char** out, const char* name) {
    CAS_NEED(out, name, 3);
    *out = nullptr;
    // A null source is accepted when there is nothing to copy.
    if (length > 0) CAS_NEED(bytes, name, 1);
    auto* p = static_cast<unsigned char*>(std::malloc(length + 1));
    if (p == nullptr)
        return cas__error(CAS_E_MEMORY, CAS_M_2651_102, name, static_cast<int>(length + 1));
    if (length > 0) std::memcpy(p, bytes, length);
    p[length] = 0;
    *out = p;
    return 0;
}

int cas__encode_bytestream(const void* bytes, size_t length, unsigned char** out) {
    return copy_bytes(bytes, length, out, "cas__encode_bytestream");
}

int cas__unencode_bytestream(const void* bytes, size_t length, unsigned char** out) {
    return copy_bytes(bytes, length, out, "cas__unencode_bytestream");
}

// ---- writers ------------------------------------------------------------------

int cas__marshal_grow_mem(cas_wbuf_t* w, size_t needed, const char* writer) {
    const size_t total = w->used + needed;
    // The first test catches a sum that wrapped round. The second keeps all sizes within int,
    // which the error calls here cast to.
    if (total < w->used || total > INT32_MAX)
        return cas__error(CAS_E_MEMORY, CAS_M_2651_102, writer, INT32_MAX);
    // Grows to exactly what is needed. With 100 bytes used of 120, a need of 20 changes nothing,
    // while a need of 50 reallocates to 150 and zeroes bytes 120 to 149.
    if (total <= w->size) return 0;
    // A buffer that may not grow must be large enough from the start, which is what the memcalc
    // functions are for.
    if (!w->grow) return cas__error(CAS_E_MEMORY, CAS_M_2651_102, writer, static_cast<int>(total));
    auto* p = static_cast<unsigned char*>(std::realloc(w->start, total));
    // The old block is still valid and still belongs to w after a failed realloc, so nothing is
    // lost here.
    if (p == nullptr)
        return cas__error(CAS_E_MEMORY, CAS_M_2651_102, writer, static_cast<int>(total));
    std::memset(p + w->size, 0, total - w->size);
    // The block may have moved, so a position has to be kept across writer calls as an offset and
    // not as a pointer.
    w->start = p;
    w->size = total;
    return 0;
}

// Tag 0xCEB5 with the value 5 becomes CE B5 00 00 00 04 00 00 00 05.
int cas__marshal_32int(cas_wbuf_t* w, uint16_t tag, uint32_t value) {
    int rc = put_header(w, tag, 4, "cas__marshal_32int");
    if (rc != 0) return rc;
    qv::put_be32(cursor(w), value);
    w->used += 4;
    return 0;
}

int cas__marshal_64int(cas_wbuf_t* w, uint16_t tag, uint64_t value) {
    int rc = put_header(w, tag, 8, "cas__marshal_64int");
    if (rc != 0) return rc;
    qv::put_be64(cursor(w), value);
    w->used += 8;
    return 0;
}

int cas__marshal_string(cas_wbuf_t* w, uint16_t tag, const char* text) {
    // A null text travels as length 0, while an empty text travels as length 1 with just its NUL.
    // The reader can thus tell the two apart.
    if (text == nullptr) return put_bytes(w, tag, nullptr, 0, "cas__marshal_string");
    char* utf8 = nullptr;
    size_t length = 0;
    int rc = cas__conv_str_to_utf8(text, std::strlen(text), &utf8, &length);
    if (rc != 0) return rc;
    rc = put_bytes(w, tag, utf8, length, "cas__marshal_string");
    // put_bytes has copied the text by now, so the converted string is freed whether or not that
    // worked.
    std::free(utf8);
    return rc;
}

int cas__marshal_bytestream(cas_wbuf_t* w, uint16_t tag, const void* bytes, uint32_t length) {
    // A null pointer overrides whatever length came with it and sends an empty value.
    if (bytes == nullptr) length = 0;
    return put_bytes(w, tag, bytes, length, "cas__marshal_bytestream");
}

// A label is a bare tag with no length after it, so a reader must know the tag to get past it.
int hba__marshal_endlabel(cas_wbuf_t* w, uint16_t tag) {
    int rc = cas__marshal_grow_mem(w, CAS_END_LABEL_SIZE, "hba__marshal_endlabel");
    if (rc != 0) return rc;
    qv::put_be16(cursor(w), tag);
    w->used += CAS_END_LABEL_SIZE;
    return 0;
}

// Counts a null text as a bare header, as cas__marshal_string writes it. For other texts the
// result may be more than is written.
size_t cas__marshal_string_memcalc(const char* text) {
    return CAS_ELEMENT_HEADER_SIZE + (text == nullptr ? 0 : utf8_bound(text));
}

// An error object of error id 0 says there is no error: it travels as the
// empty block, as a missing one does, and an empty block decodes to it.
static bool no_error(const cu_error_t* e) { return e == nullptr || e->cu_error_id == 0; }

size_t cas__marshal_errblock_memcalc(const cu_error_t* e) {
    if (no_error(e)) return CAS_ELEMENT_HEADER_SIZE;
    size_t n = CAS_ELEMENT_HEADER_SIZE + 5 * CAS_INT32_ELEMENT_SIZE +
               cas__marshal_string_memcalc(e->cu_ffdc_id) +
               cas__marshal_string_memcalc(e->cu_msg_cat) +
               cas__marshal_string_memcalc(e->cu_msg_default);
    if (e->cu_args != nullptr)
        for (unsigned i = 0; i < e->cu_arg_cnt; ++i) n += arg_size(e->cu_args[i]);
    return n;
}

// The block's header first with its length left open, then the elements,
// then the length: the same bytes as a separate buffer copied in, without
// the copy.
int cas__marshal_errblock(cas_wbuf_t* w, uint16_t tag, const cu_error_t* e) {
    int rc = put_header(w, tag, 0, "cas__marshal_errblock");
    // With length 0 the header is already a complete empty block, so nothing has to be patched
    // when there is no error.
    if (rc != 0 || no_error(e)) return rc;
    const size_t start = w->used;
    rc = cas__marshal_32int(w, kErrId, static_cast<uint32_t>(e->cu_error_id));
    if (rc == 0) rc = cas__marshal_string(w, kErrFfdc, e->cu_ffdc_id);
    if (rc == 0) rc = cas__marshal_string(w, kErrCat, e->cu_msg_cat);
    if (rc == 0) rc = cas__marshal_32int(w, kErrSet, static_cast<uint32_t>(e->cu_msg_set));
    if (rc == 0) rc = cas__marshal_32int(w, kErrNum, static_cast<uint32_t>(e->cu_msg_num));
    if (rc == 0) rc = cas__marshal_string(w, kErrDefault, e->cu_msg_default);
    // The count goes before the arguments because the reader makes its slots from it and refuses
    // an argument that comes earlier.
    if (rc == 0) rc = cas__marshal_32int(w, kErrCount, e->cu_arg_cnt);
    if (e->cu_args != nullptr)
        for (unsigned i = 0; rc == 0 && i < e->cu_arg_cnt; ++i) rc = put_arg(w, e->cu_args[i]);
    if (rc != 0) return rc;
    // The length word is the last four bytes before start. For a block at offset 0, start is 6 and
    // the word is at 2 to 5. The address is taken from w->start only now, as the elements may have
    // moved the buffer.
    qv::put_be32(w->start + start - 4, static_cast<uint32_t>(w->used - start));
    return 0;
}

// A size of 0 means there is no key to send. A null key, a null value and a zero length all count
// as none.
size_t cas__marshal_seckey_memcalc(const cas_seckey_t* key) {
    if (key == nullptr || key->value == nullptr || key->length == 0) return 0;
    return CAS_ELEMENT_HEADER_SIZE + CAS_INT32_ELEMENT_SIZE + CAS_ELEMENT_HEADER_SIZE + key->length;
}

int cas__marshal_seckey(cas_wbuf_t* w, uint16_t tag, const cas_seckey_t* key) {
    const size_t size = cas__marshal_seckey_memcalc(key);
    // Without a key not even the tag is written, unlike an error block, so the reader of the
    // payload must allow for its absence.
    if (size == 0) return 0;
    // Reserves the whole element at once, so the inner writers find their room ready. For a key of
    // 8 bytes the size is 6 + 10 + 6 + 8 = 30, and the header announces 24.
    int rc = put_header(w, tag, static_cast<uint32_t>(size - CAS_ELEMENT_HEADER_SIZE),
                        "cas__marshal_seckey");
    if (rc == 0) rc = cas__marshal_32int(w, kKeyType, key->type);
    if (rc == 0) rc = put_bytes(w, kKeyValue, key->value, key->length, "cas__marshal_seckey");
    return rc;
}

// An upper bound, since the text sizes in it are bounds. A null list still needs its tag, a count
// of 0 and the end label.
size_t cas__marshal_hostidlist_memcalc(const cas_hostidlist_t* list) {
    size_t n = 2 + CAS_INT32_ELEMENT_SIZE + CAS_END_LABEL_SIZE;
    if (list != nullptr && list->entries != nullptr)
        for (uint32_t i = 0; i < list->count; ++i)
            n += CAS_INT32_ELEMENT_SIZE + cas__marshal_string_memcalc(list->entries[i].value);
    return n;
}

int cas__marshal_hostidlist(cas_wbuf_t* w, uint16_t tag, const cas_hostidlist_t* list) {
    const uint32_t count = list == nullptr ? 0 : list->count;
    if (count > 0 && list->entries == nullptr)
        return cas__error(CAS_E_INTERNAL, CAS_M_2651_101, "cas__marshal_hostidlist", 3, 0);
    int rc = hba__marshal_endlabel(w, tag);  // the list's tag stands alone, as a label does
    if (rc == 0) rc = cas__marshal_32int(w, kListCount, count);
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
        // The type goes before the value: the reader opens a new entry at each type and gives the
        // value that follows to that entry.
        rc = cas__marshal_32int(w, kListType, list->entries[i].type);
        if (rc == 0) rc = cas__marshal_string(w, kListValue, list->entries[i].value);
    }
    if (rc == 0) rc = hba__marshal_endlabel(w, kListEnd);
    return rc;
}

// ---- readers ------------------------------------------------------------------

int cas__unmarshal_tag(cas_rbuf_t* r, uint16_t* tag) {
    if (left(r) < 2) return corrupt("cas__unmarshal_tag");
    *tag = qv::get_be16(r->pos);
    r->pos += 2;
    return 0;
}

int cas__unmarshal_32int(cas_rbuf_t* r, uint32_t* value) {
    uint64_t v = 0;
    int rc = take_int(r, 4, &v, "cas__unmarshal_32int");
    // The caller's variable is left alone on failure.
    if (rc == 0) *value = static_cast<uint32_t>(v);
    return rc;
}

int cas__unmarshal_64int(cas_rbuf_t* r, uint64_t* value) {
    return take_int(r, 8, value, "cas__unmarshal_64int");
}

int cas__unmarshal_string(cas_rbuf_t* r, uint32_t* length, char** text) {
    static const char* const kRoutine = "cas__unmarshal_string";
    *length = 0;
    *text = nullptr;
    uint32_t n = 0;
    int rc = take_length(r, &n, kRoutine);
    // Length 0 is the null string: the call succeeds and text stays null. The length word has
    // already been consumed, so the position is right.
    if (rc != 0 || n == 0) return rc;
    const char* value = reinterpret_cast<const char*>(r->pos);
    // The text ends at its NUL, the value's last byte, and holds no other.
    if (value[n - 1] != '\0' || std::memchr(value, '\0', n - 1) != nullptr)
        return corrupt(kRoutine);
    size_t out_length = 0;
    // The terminator is left out of what is converted. The length handed back is that of the local
    // text with its NUL, which can differ from n.
    rc = cas__conv_utf8_to_str(value, n - 1, text, &out_length);
    if (rc != 0) return rc;
    *length = static_cast<uint32_t>(out_length);
    // Moves past the bytes read, n, and not the converted length.
    r->pos += n;
    return 0;
}

int cas__unmarshal_bytestream(cas_rbuf_t* r, uint32_t* length, unsigned char** bytes) {
    *length = 0;
    *bytes = nullptr;
    uint32_t n = 0;
    int rc = take_length(r, &n, "cas__unmarshal_bytestream");
    if (rc != 0 || n == 0) return rc;
    // The copy has a zero byte after its end, which the returned length does not include.
    rc = cas__unencode_bytestream(r->pos, n, bytes);
    if (rc != 0) return rc;
    *length = n;
    r->pos += n;
    return 0;
}

// Expects a length word of exactly 4, then a count, then that many bytes to pass over. With a
// count of 12 it consumes 4 + 4 + 12 = 20 bytes after the tag.
int cas__skip_element(cas_rbuf_t* r) {
    static const char* const kRoutine = "cas__skip_element";
    uint32_t word = 0;
    int rc = take_length(r, &word, kRoutine);
    if (rc != 0) return rc;
    if (word != 4) return corrupt(kRoutine);
    const uint32_t skip = qv::get_be32(r->pos);
    r->pos += 4;
    if (skip > left(r)) return corrupt(kRoutine);
    r->pos += skip;
    return 0;
}

// Starts after the block's tag, which the caller has read. On success the caller owns the error
// object, and length is the size of the block's contents.
int cas__unmarshal_errblock(cas_rbuf_t* r, uint32_t* length, cu_error_t** error) {
    static const char* const kRoutine = "cas__unmarshal_errblock";
    if (r == nullptr || length == nullptr || error == nullptr)
        return cas__error(CAS_E_INTERNAL, CAS_M_2651_101, kRoutine, 1, 0);
    *error = nullptr;
    *length = 0;
    uint32_t n = 0;
    int rc = take_length(r, &n, kRoutine);
    if (rc != 0) return rc;
    // The elements are read through a view of their own, so a wrong inner length cannot reach into
    // the data after the block.
    cas_rbuf_t block{r->pos, r->pos + n};
    // Frees the collected strings and arguments on every return below, the successful one
    // included.
    ErrFields f;
    while (rc == 0 && block.pos < block.end) {
        uint16_t tag = 0;
        rc = cas__unmarshal_tag(&block, &tag);
        if (rc != 0) break;
        if (tag >= kErrId && tag <= kErrCount) {
            rc = take_err_field(&block, tag, f);
        } else if (tag >= kArgInt && tag <= kArgPointer) {
            // Arguments fill the slots the count made, in order; one before
            // the count or beyond it is more than the block announced.
            if (f.args == nullptr || f.next_arg >= f.count)
                rc = cas__error(CAS_E_ARGS, CAS_M_2651_108, kRoutine);
            else
                rc = take_arg(&block, tag, &f.args[f.next_arg++]);
        } else {
            rc = skip_or_corrupt(&block, tag, kErrId, kRoutine);
        }
    }
    if (rc != 0) return rc;
    cu_error_t* e = nullptr;
    const int id = static_cast<int>(f.id);
    const int prc = cu_apkg_error_1(&e, id, f.ffdc, f.cat, static_cast<int>(f.set),
                                    static_cast<int>(f.num), f.text, f.args, f.count);
    // The missing object decides that this failed; the return code only goes into the message.
    if (e == nullptr)
        return cas__error(CAS_E_INTERNAL, CAS_M_2651_105, "cu_apkg_errpr", prc, kRoutine);
    *error = e;
    *length = n;
    // The outer position moves past the contents only once the whole block has been accepted.
    r->pos = block.end;
    return 0;
}

int cas__unmarshal_seckey(cas_rbuf_t* r, cas_seckey_t* key) {
    static const char* const kRoutine = "cas__unmarshal_seckey";
    if (r == nullptr) return cas__error(CAS_E_INTERNAL, CAS_M_2651_101, kRoutine, 1, 0);
    if (key == nullptr) return cas__error(CAS_E_INTERNAL, CAS_M_2651_101, kRoutine, 2, 0);
    // Clears the key without freeing what it held, so the caller should pass one that owns
    // nothing. The cleanup below depends on this, as it frees key->value on any failure.
    std::memset(key, 0, sizeof *key);
    uint32_t n = 0;
    int rc = take_length(r, &n, kRoutine);
    if (rc != 0) return rc;
    cas_rbuf_t block{r->pos, r->pos + n};
    // These catch repeats only. A block with neither element is accepted and leaves the key all
    // zero.
    bool have_type = false, have_value = false;
    while (rc == 0 && block.pos < block.end) {
        uint16_t tag = 0;
        rc = cas__unmarshal_tag(&block, &tag);
        if (rc != 0) break;
        if (tag == kKeyType || tag == kKeyValue) {
            bool& seen = tag == kKeyType ? have_type : have_value;
            if (seen) {
                rc = cas__error(CAS_E_ARGS, CAS_M_2651_109, kRoutine);
                break;
            }
            seen = true;
            rc = tag == kKeyType ? cas__unmarshal_32int(&block, &key->type)
                                 : cas__unmarshal_bytestream(&block, &key->length, &key->value);
        } else {
            rc = skip_or_corrupt(&block, tag, kKeyType, kRoutine);
        }
    }
    // The value may have been read before a later element failed, so it is released and the caller
    // gets an empty key with the error.
    if (rc != 0) {
        cas__safe_free(key->value, key->length);
        std::memset(key, 0, sizeof *key);
        return rc;
    }
    r->pos = block.end;
    return 0;
}

// Starts after the list's tag. The list has no length of its own, so this works directly on the
// caller's position and stops at 0xB0FF.
int cas__unmarshal_hostidlist(cas_rbuf_t* r, cas_hostidlist_t* list) {
    static const char* const kRoutine = "cas__unmarshal_hostidlist";
    if (r == nullptr || list == nullptr)
        return cas__error(CAS_E_ARGS, CAS_M_2651_101, kRoutine, r == nullptr ? 1 : 2, 0);
    // Emptied before anything is read, so the release at the end can run on every failure below.
    list->count = 0;
    list->entries = nullptr;
    bool have_count = false;
    uint32_t count = 0, filled = 0;
    int rc = 0;
    for (;;) {
        uint16_t tag = 0;
        rc = cas__unmarshal_tag(r, &tag);  // the end of the data before 0xB0FF: corrupt
        if (rc != 0 || tag == kListEnd) break;
        if (tag == kListCount) {
            if (have_count) {
                rc = cas__error(CAS_E_ARGS, CAS_M_2651_109, kRoutine);
                break;
            }
            have_count = true;
            rc = cas__unmarshal_32int(r, &count);
            if (rc != 0) break;
            // Every entry takes at least its type element.
            if (count > left(r) / CAS_INT32_ELEMENT_SIZE) {
                rc = cas__error(CAS_E_INTERNAL, CAS_M_2651_136, kRoutine);
                break;
            }
            if (count > 0) {
                list->entries =
                    static_cast<cas_hostid_t*>(std::calloc(count, sizeof(cas_hostid_t)));
                if (list->entries == nullptr) {
                    rc = cas__error(CAS_E_MEMORY, CAS_M_2651_102, kRoutine,
                                    static_cast<int>(count * sizeof(cas_hostid_t)));
                    break;
                }
                // Set only once the array exists, so count never describes entries that are not
                // there.
                list->count = count;
            }
        } else if (tag == kListType) {
            // This also refuses a type that comes before the count: count is still 0 then, and
            // entries is still null.
            if (filled >= count) {  // one more than the count
                rc = cas__error(CAS_E_INTERNAL, CAS_M_2651_136, kRoutine);
                break;
            }
            rc = cas__unmarshal_32int(r, &list->entries[filled++].type);
        } else if (tag == kListValue) {
            // A value needs an entry to go into, so at least one type has to come first.
            if (!have_count || count == 0 || filled == 0) {
                rc = corrupt(kRoutine);
                break;
            }
            // The entry opened last, since filled has already moved one past it.
            cas_hostid_t& entry = list->entries[filled - 1];
            if (entry.value != nullptr) {
                rc = cas__error(CAS_E_ARGS, CAS_M_2651_109, kRoutine);
                break;
            }
            rc = cas__unmarshal_string(r, &entry.length, &entry.value);
        } else {
            rc = skip_or_corrupt(r, tag, kListCount, kRoutine);
        }
        if (rc != 0) break;
    }
    // A list that names fewer entries than it counts would hand its reader
    // empty entries it does not expect.
    if (rc == 0 && filled != count) rc = corrupt(kRoutine);
    // Entries read before the failure are freed and the list is left empty; the structure itself
    // stays with the caller.
    if (rc != 0) cas__release_hostidlist(list, 0);
    return rc;
}

// Frees the values, then the array, and the structure too if also_head is set, which requires that
// it came from malloc. Without also_head the list is left empty and can be released again.
void cas__release_hostidlist(cas_hostidlist_t* list, int also_head) {
    if (list == nullptr) return;
    if (list->entries != nullptr) {
        // Uses count to walk the array and to size the free below, so count is cleared only after
        // both.
        for (uint32_t i = 0; i < list->count; ++i)
            cas__safe_free(list->entries[i].value, list->entries[i].length);
        cas__safe_free(list->entries, size_t{list->count} * sizeof(cas_hostid_t));
    }
    list->entries = nullptr;
    list->count = 0;
    if (also_head) std::free(list);
}
