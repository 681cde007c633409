// Class definition lookups, deep copies of values, their relative form,
// value makers and time helpers.
#include "rmf/RMValues.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rmf/RMErrors.h"

namespace telk_rmf {

namespace {

// Marks a null pointer in the relative form. Offset 0 cannot serve for that, because a piece
// placed right at the base has offset 0.
constexpr uint64_t kNullOffset = ~uint64_t(0);

// Rounds up to a multiple of 8: 13 becomes 16, while 16 stays 16.
uint64_t Round8(uint64_t n) { return (n + 7) & ~uint64_t(7); }
// True for types whose value is an address the walk follows. Numeric arrays count too, since the
// value holds the array's address; QV_SBS_PTR is left out and is never followed.
bool Pointer(unsigned t) { return t >= QV_CHAR_PTR && t <= QV_SD_PTR_ARRAY && t != QV_SBS_PTR; }
bool NumericArray(unsigned t) { return t >= QV_INT32_ARRAY && t <= QV_FLOAT64_ARRAY; }
bool PointerArray(unsigned t) { return t >= QV_CHAR_PTR_ARRAY && t <= QV_SD_PTR_ARRAY; }
// Depends on the enum keeping each array type exactly 11 above its element type; ArrayTypeOf adds
// the same 11.
unsigned BaseOf(unsigned arrayType) { return arrayType - 11; }

// One walk over a value: sizing (no cursor) or copying (a cursor).  Every
// piece starts 8-byte aligned so that copied headers and 64-bit values are.
struct Walk {
    // Next free byte of the target block. Null selects sizing, in which nothing is written and
    // only `size` grows.
    char* cur = nullptr;
    // When set, pointers are stored as offsets from here instead of addresses.
    char* base = nullptr;
    uint64_t size = 0;
    // If given, grows to enclose the source pieces visited; it describes the source, not the copy.
    RMAddrRange* range = nullptr;

    // The range is half open: maxAddr ends one past the last byte. It uses the unrounded length,
    // so padding added in the copy does not count.
    void cover(const void* p, uint64_t n) {
        if (range == nullptr || p == nullptr) return;
        char* lo = static_cast<char*>(const_cast<void*>(p));
        if (range->minAddr == nullptr || lo < range->minAddr) range->minAddr = lo;
        if (range->maxAddr == nullptr || lo + n > range->maxAddr) range->maxAddr = lo + n;
    }
    // Reserves a rounded piece and adds it to `size` in both modes, which is why a sizing walk and
    // a copying walk over the same value agree. A 13 byte piece uses 16.
    char* take(uint64_t n) {
        n = Round8(n);
        size += n;
        if (cur == nullptr) return nullptr;
        char* at = cur;
        cur += n;
        return at;
    }
    // Writes the pointer slot of the copy, either as an address or as an offset from `base`. While
    // sizing, `to` stays untouched.
    void store(qv_value_t& to, char* copy) {
        if (cur == nullptr) return;
        if (base != nullptr)
            to.val_uint64 = copy != nullptr ? uint64_t(copy - base) : kNullOffset;
        else
            to.ptr_char = copy;
    }
    // Copies one slot. A plain value is copied as the whole union; for a pointer, data() first
    // lays out the target and store() then records where it went.
    void value(unsigned t, const qv_value_t& from, qv_value_t& to) {
        if (!Pointer(t)) {
            if (cur != nullptr) {
                to = from;
                if (t == QV_SBS_PTR) to.ptr_sbs = nullptr;  // not copied
            }
            return;
        }
        store(to, data(t, from.ptr_char));
    }
    // A piece without pointers inside: copied as it stands.
    char* flat(const void* p, uint64_t n) {
        cover(p, n);
        char* at = take(n);
        if (at) std::memcpy(at, p, n);
        return at;
    }
    // The count and the element slots of a structured data or an array; the
    // slots are filled by the caller.
    template <typename T>
    T* header(const T* from, uint64_t slot) {
        // An 8 byte head holds the count and padding, then come the slots. A structured data with
        // 3 elements of 16 bytes takes 56.
        const uint64_t n = 8 + slot * uint64_t(from->element_count);
        cover(from, n);
        auto* copy = reinterpret_cast<T*>(take(n));
        if (copy) {
            copy->element_count = from->element_count;
            copy->pad = 0;
        }
        return copy;
    }
    // Copies what `p` points at; the copy's address (null while sizing).
    char* data(unsigned t, const void* p) {
        // A null takes no space; store() then writes null or kNullOffset for it.
        if (p == nullptr) return nullptr;
        switch (t) {
            case QV_CHAR_PTR:
                // The terminating zero is part of the piece: "abc" is 4 bytes and occupies 8.
                return flat(p, std::strlen(static_cast<const char*>(p)) + 1);
            case QV_BINARY_PTR:
                // The length field itself takes 4 bytes ahead of the data it counts.
                return flat(p, 4 + uint64_t(static_cast<const qv_binary_t*>(p)->length));
            case QV_RSRC_HANDLE_PTR:
                return flat(p, 20);
            case QV_SD_PTR: {
                auto* sd = static_cast<const qv_structured_data_t*>(p);
                auto* copy = header<qv_structured_data_t>(sd, 16);
                char* at = reinterpret_cast<char*>(copy);
                // The parent's slots are reserved before any child, so children follow their
                // parent in the block, depth first. Nested structured data recurses through
                // value().
                for (uint32_t i = 0; i < sd->element_count; ++i) {
                    const qv_structured_data_element_t& e = sd->elements[i];
                    // Takes the place of the target slot while sizing, when no copy exists to
                    // write to.
                    qv_value_t scratch;
                    qv_value_t& to = copy ? copy->elements[i].value : scratch;
                    if (copy) {
                        copy->elements[i].data_type = e.data_type;
                        copy->elements[i].pad = 0;
                    }
                    value(e.data_type, e.value, to);
                }
                return at;
            }
            default:
                break;
        }
        auto* a = static_cast<const qv_array_t*>(p);
        auto* copy = header<qv_array_t>(a, 8);
        char* at = reinterpret_cast<char*>(copy);
        if (NumericArray(t)) {
            // Numeric elements sit in 8 byte slots and hold no addresses, so one block copy does
            // for all of them.
            if (copy) std::memcpy(copy->elements, a->elements, 8 * size_t(a->element_count));
            return at;
        }
        for (uint32_t i = 0; i < a->element_count; ++i) {
            qv_value_t scratch;
            value(BaseOf(t), a->elements[i], copy ? copy->elements[i] : scratch);
        }
        return at;
    }
};

[[noreturn]] void NoMemory(const char* function) {
    throw RMOperError(function, __LINE__, __FILE_NAME__, "malloc", ENOMEM);
}

// One element of a maker's variable arguments.
qv_value_t TakeValue(unsigned t, va_list& ap) {
    // Zeroed first, so that the unused upper half of a 32-bit value does not carry stray bytes
    // into the copy.
    qv_value_t v{};
    switch (t) {
        case QV_INT32:
        case QV_UINT32:
            v.val_int32 = va_arg(ap, int);
            break;
        case QV_FLOAT32:
            // A float passed through variable arguments arrives as a double, so it must be read as
            // one and narrowed.
            v.val_float32 = float(va_arg(ap, double));
            break;
        case QV_INT64:
        case QV_UINT64:
            v.val_int64 = va_arg(ap, long long);
            break;
        case QV_FLOAT64:
            v.val_float64 = va_arg(ap, double);
            break;
        default:
            v.ptr_char = static_cast<char*>(va_arg(ap, void*));
    }
    return v;
}

// A temporary structured data or array over caller-side elements.
template <typename Element>
std::vector<uint64_t> Frame(const std::vector<Element>& elements) {
    // One 8 byte word for count and padding, then the elements. Three qv_value_t slots give 4
    // words; three 16 byte structured data elements give 7.
    std::vector<uint64_t> frame(1 + elements.size() * sizeof(Element) / 8);
    auto* head = reinterpret_cast<uint32_t*>(frame.data());
    head[0] = uint32_t(elements.size());
    if (!elements.empty())
        std::memcpy(frame.data() + 1, elements.data(), elements.size() * sizeof(Element));
    return frame;
}

// Sizes the value, allocates once and copies into that block. The top piece is taken first, so the
// result is the start of the block, and a single free() releases it with everything nested inside.
void* CopyOut(unsigned type, void* data, const char* function) {
    qv_value_t from{}, to{};
    from.ptr_char = static_cast<char*>(data);
    const int n = RMSizeValue(qv_data_type_t(type), &from);
    char* block = static_cast<char*>(std::malloc(size_t(n) > 0 ? size_t(n) : 1));
    if (block == nullptr) NoMemory(function);
    char* cursor = block;
    RMCopyValue(qv_data_type_t(type), &from, &to, &cursor, nullptr);
    return to.ptr_char;
}

// An array type for `type`, which may name the element type; 0 when none.
unsigned ArrayTypeOf(unsigned type) {
    // An array type passes through unchanged; an element type is shifted by 11 on the next line.
    if (type >= QV_INT32_ARRAY && type <= QV_SD_PTR_ARRAY) return type;
    if (type >= QV_INT32 && type <= QV_SD_PTR && type != QV_SBS_PTR) return type + 11;
    return 0;
}

}  // namespace

// ---- lookups -------------------------------------------------------------------

template <typename Def>
static int Find(Def* defs, unsigned count, const char* name) {
    // Entries without a name are skipped, and the first match wins if a name occurs twice.
    if (defs == nullptr || name == nullptr) return -1;
    for (unsigned i = 0; i < count; ++i)
        if (defs[i].pName != nullptr && std::strcmp(defs[i].pName, name) == 0) return int(i);
    return -1;
}

// The id is the entry's position in `defs`, so the table must be ordered by attribute id.
// kRmNoAttr means not found.
unsigned int RMlookupPersAttrId(RMPersAttrDefs* defs, unsigned int count, const char* name) {
    const int i = Find(defs, count, name);
    return i < 0 ? kRmNoAttr : unsigned(i);
}
RMPersAttrDefs* RMlookupPersAttrDef(RMPersAttrDefs* defs, unsigned int count, const char* name) {
    const int i = Find(defs, count, name);
    return i < 0 ? nullptr : &defs[i];
}
unsigned int RMlookupDynAttrId(RMDynAttrDefs* defs, unsigned int count, const char* name) {
    const int i = Find(defs, count, name);
    return i < 0 ? kRmNoAttr : unsigned(i);
}
RMDynAttrDefs* RMlookupDynAttrDef(RMDynAttrDefs* defs, unsigned int count, const char* name) {
    const int i = Find(defs, count, name);
    return i < 0 ? nullptr : &defs[i];
}

// ---- copies ---------------------------------------------------------------------

int RMSizeValue(qv_data_type_t type, qv_value_t* value, RMAddrRange* range) {
    Walk w;
    w.range = range;
    // Counts only the bytes behind the pointer, not the qv_value_t itself, so a plain value or a
    // null pointer gives 0.
    if (Pointer(type)) w.data(type, value->ptr_char);
    return int(w.size);
}

// Needs RMSizeValue() bytes at *cursor, which should be 8-byte aligned. The cursor is left after
// the copy, so several values can be packed into one block. A null *cursor stores nothing.
void RMCopyValue(qv_data_type_t type, qv_value_t* from, qv_value_t* to, char** cursor, char* base) {
    Walk w;
    w.cur = *cursor;
    w.base = base;
    w.value(type, *from, *to);
    *cursor = w.cur;
}

// Gives the copy a malloc block of its own, which the receiver must free; a null pointer stays
// null without an allocation.
void RMCopyValue(qv_data_type_t type, qv_value_t* from, qv_value_t* to) {
    if (!Pointer(type)) {
        *to = *from;
        if (type == QV_SBS_PTR) to->ptr_sbs = nullptr;
        return;
    }
    to->ptr_char =
        from->ptr_char ? static_cast<char*>(CopyOut(type, from->ptr_char, "RMCopyValue")) : nullptr;
}

void* RMCopyIndirectData(qv_data_type_t type, void* data) {
    if (!Pointer(type) || data == nullptr) return nullptr;
    return CopyOut(type, data, "RMCopyValue");
}

// Turns one slot's offset into an address and then descends into the target. The address must be
// set first, since the nested slots are reached through it. Run it once per value: a second pass
// would add `base` again.
void RMRelocValueRelToAbs(qv_data_type_t type, qv_value_t* value, char* base) {
    if (!Pointer(type)) return;
    const uint64_t off = value->val_uint64;
    value->ptr_char = off == kNullOffset ? nullptr : base + off;
    RMRelocDataRelToAbs(type, value->ptr_char, base);
}

// `data` is already an address here; only the slots inside it are still relative. Strings,
// binaries, handles and numeric arrays contain no slots to convert.
void RMRelocDataRelToAbs(qv_data_type_t type, void* data, char* base) {
    if (data == nullptr) return;
    if (type == QV_SD_PTR) {
        auto* sd = static_cast<qv_structured_data_t*>(data);
        for (uint32_t i = 0; i < sd->element_count; ++i)
            RMRelocValueRelToAbs(sd->elements[i].data_type, &sd->elements[i].value, base);
    } else if (PointerArray(type)) {
        auto* a = static_cast<qv_array_t*>(data);
        for (uint32_t i = 0; i < a->element_count; ++i)
            RMRelocValueRelToAbs(qv_data_type_t(BaseOf(type)), &a->elements[i], base);
    }
}

// ---- makers ---------------------------------------------------------------------

qv_structured_data_t* RMMakeSdImm(unsigned int count, ...) {
    std::vector<qv_structured_data_element_t> elements(count);
    va_list ap;
    va_start(ap, count);
    for (auto& e : elements) {
        const unsigned t = va_arg(ap, unsigned);
        // The type decides how the next argument is read, so an unknown one ends the call with
        // null before any value is taken.
        if (t == 0 || t > QV_SD_PTR_ARRAY) {
            va_end(ap);
            return nullptr;
        }
        e.data_type = qv_data_type_t(t);
        e.pad = 0;
        e.value = TakeValue(t, ap);
    }
    va_end(ap);
    auto frame = Frame(elements);
    // The frame refers to the caller's own strings and structures; the deep copy makes the result
    // independent of them.
    return static_cast<qv_structured_data_t*>(CopyOut(QV_SD_PTR, frame.data(), "RMMakeSdImm"));
}

qv_array_t* RMMakeSdArrayImm(unsigned int rows, unsigned int fields, ...) {
    va_list ap;
    va_start(ap, fields);
    // The field types come once, ahead of the values, which then follow row by row. Two rows of
    // three fields take 3 types and 6 values.
    std::vector<unsigned> types(fields);
    for (unsigned& t : types) {
        t = va_arg(ap, unsigned);
        if (t == 0 || t > QV_SD_PTR_ARRAY) {
            va_end(ap);
            return nullptr;
        }
    }
    // Keeps the rows alive until CopyOut has read them. Growing this vector moves the inner
    // vectors but not their buffers, so the addresses kept in `pointers` remain valid.
    std::vector<std::vector<uint64_t>> frames;
    std::vector<qv_value_t> pointers(rows);
    for (unsigned r = 0; r < rows; ++r) {
        std::vector<qv_structured_data_element_t> elements(fields);
        for (unsigned f = 0; f < fields; ++f) {
            elements[f].data_type = qv_data_type_t(types[f]);
            elements[f].pad = 0;
            elements[f].value = TakeValue(types[f], ap);
        }
        frames.push_back(Frame(elements));
        pointers[r].ptr_char = reinterpret_cast<char*>(frames.back().data());
    }
    va_end(ap);
    auto frame = Frame(pointers);
    return static_cast<qv_array_t*>(CopyOut(QV_SD_PTR_ARRAY, frame.data(), "RMMakeSdArrayImm"));
}

qv_array_t* RMMakeArrayImm(qv_data_type_t type, unsigned int count, ...) {
    const unsigned arrayType = ArrayTypeOf(type);
    if (arrayType == 0) return nullptr;
    std::vector<qv_value_t> elements(count);
    va_list ap;
    va_start(ap, count);
    for (auto& e : elements) e = TakeValue(BaseOf(arrayType), ap);
    va_end(ap);
    auto frame = Frame(elements);
    return static_cast<qv_array_t*>(CopyOut(arrayType, frame.data(), "RMMakeArrayImm"));
}

qv_array_t* RMMakeArray(qv_data_type_t type, unsigned int count, void* values) {
    const unsigned arrayType = ArrayTypeOf(type);
    if (arrayType == 0) return nullptr;
    const unsigned base = BaseOf(arrayType);
    std::vector<qv_value_t> elements(count);
    for (unsigned i = 0; i < count; ++i) {
        // `values` is a packed C array: 32-bit types advance 4 bytes per element, the others 8.
        // Each goes into a zeroed 8 byte slot.
        if (base == QV_INT32 || base == QV_UINT32 || base == QV_FLOAT32)
            std::memcpy(&elements[i], static_cast<const uint32_t*>(values) + i, 4);
        else if (base <= QV_FLOAT64)
            std::memcpy(&elements[i], static_cast<const uint64_t*>(values) + i, 8);
        else
            elements[i].ptr_char = static_cast<char* const*>(values)[i];
    }
    auto frame = Frame(elements);
    return static_cast<qv_array_t*>(CopyOut(arrayType, frame.data(), "RMMakeArray"));
}

// ---- time -------------------------------------------------------------------------

void RMGetCurrentTime(struct timespec* t) {
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    t->tv_sec = now.tv_sec;
    t->tv_nsec = long(now.tv_usec) * 1000;
}

void RMAddTime(struct timespec* t, int seconds, int microseconds) {
    // Computed in 64 bits, because the microseconds times 1000 can exceed an int.
    long long ns = (long long)t->tv_nsec + (long long)microseconds * 1000;
    long long s = (long long)t->tv_sec + seconds + ns / 1000000000;
    ns %= 1000000000;
    // Division truncates toward zero, so a negative total leaves a negative remainder. Adding
    // -500000 microseconds to 200000000 ns gives -300000000, which becomes 700000000 with one
    // second borrowed.
    if (ns < 0) {
        ns += 1000000000;
        --s;
    }
    t->tv_sec = time_t(s);
    t->tv_nsec = long(ns);
}

void RMGetFutureTime(struct timespec* t, int seconds, int microseconds) {
    RMGetCurrentTime(t);
    RMAddTime(t, seconds, microseconds);
}

}  // namespace telk_rmf
