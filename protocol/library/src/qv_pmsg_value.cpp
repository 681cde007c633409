// Protocol form of VIZ values and the client forms built from it.
//
// Every peer-supplied offset, length and count is checked in 64-bit
// arithmetic against the area it must lie in before it is used.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nodeutil/cu_ext.h"
#include "value_internal.h"
#include "wireconv/qv_pmsg.h"

// The value union and the binary, structured-byte-string, structured-data and
// array records share one layout in the client and the protocol form, so a
// received message can be turned into client form where it lies.
static_assert(sizeof(qv_pmsg_value_t) == sizeof(qv_value_t) && sizeof(qv_value_t) == 8);
// Client slots receive real pointers, and aligned8 tests them against a multiple of 8, which is
// the right test only while the union has this alignment.
static_assert(alignof(qv_value_t) == 8);
static_assert(offsetof(qv_pmsg_binary_t, data) == offsetof(qv_binary_t, data));
static_assert(offsetof(qv_pmsg_sbs_t, data) == offsetof(qv_sbs_t, field1));
// One stride, kSdElem, walks the elements of both forms, and the value is reached 8 bytes into
// each. Size and member offsets must therefore agree, or converting in place would write over the
// neighbouring element.
static_assert(sizeof(qv_pmsg_sd_elem_t) == sizeof(qv_structured_data_element_t));
static_assert(offsetof(qv_pmsg_sd_elem_t, data_type) ==
              offsetof(qv_structured_data_element_t, data_type));
static_assert(offsetof(qv_pmsg_sd_elem_t, value) == offsetof(qv_structured_data_element_t, value));
static_assert(offsetof(qv_pmsg_sd_t, elements) == offsetof(qv_structured_data_t, elements));
static_assert(offsetof(qv_pmsg_array_t, elements) == offsetof(qv_array_t, elements));
// Message structures have sizes both ends depend on, so a member that changes one of them has to
// stop the build here.
static_assert(sizeof(qv_pmsg_header_t) == 8);
static_assert(sizeof(qv_pmsg_rmccp_cmd_hdr_t) == 32);
static_assert(sizeof(qv_pmsg_rmccp_rsp_hdr_t) == 56);
static_assert(sizeof(qv_pmsg_locale_info_t) == QV_PMSG_LOCALE_INFO_HDR);

namespace wireconv {

namespace {

// The steps used for all table arithmetic: an 8-byte header starting with the count, then 16 bytes
// per structured data element or 8 per array slot. Two elements make a table of 8 + 2 * 16 = 40
// bytes.
constexpr uint64_t kSdHdr = 8, kSdElem = 16, kSlot = 8;
// The outermost value is depth 0. An array of structured data whose elements hold string arrays
// puts the strings at depth 3, within the limit. The limit also bounds the recursion when the
// nesting comes from a received message.
constexpr int kMaxDepth = 4;  // array of structured data holding arrays

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16. Data pieces laid end to end thus
// keep 8-byte alignment relative to their base.
uint64_t pad8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
bool aligned8(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

// memcpy allows a read at any address, so a count or offset can be fetched before its alignment
// has been checked.
uint32_t rd32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void wr32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
void wr_anchor(void* slot, uint32_t off, uint32_t len) {
    wr32(slot, off);
    wr32(static_cast<uint8_t*>(slot) + 4, len);
}
// Goes through a zeroed 8-byte union so that the whole slot is defined even where a pointer is
// narrower. In the in-place form this replaces both words of the anchor.
void wr_ptr(void* slot, const void* p) {
    qv_value_t v{};
    v.ptr_char = const_cast<char*>(static_cast<const char*>(p));
    std::memcpy(slot, &v, 8);
}
template <class T>
T* rd_ptr(const void* slot) {
    void* p;
    std::memcpy(&p, slot, sizeof p);
    return static_cast<T*>(p);
}

// Depends on the array types being one contiguous run of the enumeration, from QV_INT32_ARRAY to
// QV_SD_PTR_ARRAY.
bool is_array(uint32_t t) { return t >= QV_INT32_ARRAY && t <= QV_SD_PTR_ARRAY; }
// Subtracts the fixed distance between the array run and the scalar run, so both must list their
// types in the same order. QV_INT32_ARRAY gives QV_INT32. Valid only for a type that is_array
// accepts.
uint32_t base_type(uint32_t t) { return t - (QV_INT32_ARRAY - QV_INT32); }

}  // namespace

// The gate each recursive routine passes first, at each level, so element types read from a
// structure are checked too. Inside structured data, nested structured data, byte strings and the
// empty type are refused with a code different from that for an unknown type outside it.
int check_type(bool in_sd, uint32_t t) {
    if (t < QV_NONE || t > QV_SD_PTR_ARRAY)
        return in_sd ? QV_PMSG_RC_NOT_ALLOWED : QV_PMSG_RC_BAD_TYPE;
    if (in_sd && (t == QV_NONE || t == QV_SD_PTR || t == QV_SBS_PTR || t == QV_SD_PTR_ARRAY))
        return QV_PMSG_RC_NOT_ALLOWED;
    return 0;
}

// ---- sizing the protocol form of a client value ----

int size_value(uint16_t mult, bool in_sd, uint32_t t, const void* v, uint64_t* size, int depth) {
    if (int rc = check_type(in_sd, t)) return rc;
    *size = 0;
    // Types up to QV_FLOAT64 live entirely in the 8-byte slot that the container already counted,
    // so they add no data. The comparison relies on the enumeration placing them before the
    // pointer types.
    if (t <= QV_FLOAT64) return 0;
    if (depth > kMaxDepth) return QV_PMSG_RC_FAILED;
    const void* p = rd_ptr<const void>(v);
    // Only structured data may be null; it is sent as a null anchor and needs no bytes. A null
    // pointer of any other type is an error.
    if (!p) return t == QV_SD_PTR ? 0 : QV_PMSG_RC_BAD_POINTER;
    switch (t) {
        case QV_CHAR_PTR:
            *size = pad8(uint64_t{std::strlen(static_cast<const char*>(p))} * mult + 1);
            return 0;
        case QV_BINARY_PTR:
            *size = pad8(uint64_t{static_cast<const qv_binary_t*>(p)->length} + 4);
            return 0;
        case QV_RSRC_HANDLE_PTR:
            *size = 24;
            return 0;
        case QV_SBS_PTR: {
            // The length is signed and must be tested before the cast to unsigned, where -1 would
            // turn into an enormous size.
            int32_t len = static_cast<const qv_sbs_t*>(p)->length;
            if (len < 0) return QV_PMSG_RC_BAD_SBS_LENGTH;
            *size = pad8(uint64_t(len) + 4);
            return 0;
        }
        case QV_SD_PTR: {
            auto* sd = static_cast<const qv_structured_data_t*>(p);
            // The table is counted first, then each element's data. For one int32 and the string
            // "abc" at multiplier 1, that is 8 + 32 for the table, 0 for the integer and 8 for the
            // string, 48 in all.
            uint64_t total = kSdHdr + kSdElem * sd->element_count;
            for (uint32_t i = 0; i < sd->element_count; ++i) {
                uint64_t s;
                const auto& e = sd->elements[i];
                if (int rc = size_value(mult, true, e.data_type, &e.value, &s, depth + 1))
                    return rc;
                total += s;
            }
            *size = total;
            return 0;
        }
        default: {  // arrays
            auto* a = static_cast<const qv_array_t*>(p);
            uint64_t total = kSdHdr + kSlot * a->element_count;
            for (uint32_t i = 0; i < a->element_count; ++i) {
                uint64_t s;
                // Array elements carry no type of their own, so the type comes from the array's.
                // in_sd is passed on unchanged, which keeps the stricter rules in force for arrays
                // found inside structured data.
                if (int rc = size_value(mult, in_sd, base_type(t), &a->elements[i], &s, depth + 1))
                    return rc;
                total += s;
            }
            *size = total;
            return 0;
        }
    }
}

// ---- building the protocol form ----

int build_protocol(cu_iconv_t* conv, bool in_sd, uint32_t t, const void* v, uint8_t* slot,
                   uint8_t* base, uint64_t area, uint64_t* next, int depth) {
    // Guarantees that area - start below cannot wrap and pass for a huge amount of room.
    if (*next > area) return QV_PMSG_RC_FAILED;
    if (int rc = check_type(in_sd, t)) return rc;
    if (t == QV_NONE) {
        std::memset(slot, 0, 8);
        return 0;
    }
    if (t <= QV_FLOAT64) {
        // memmove, because the source and the slot may be the same memory or overlap.
        std::memmove(slot, v, 8);
        return 0;
    }
    if (depth > kMaxDepth) return QV_PMSG_RC_FAILED;
    const uint8_t* p = rd_ptr<const uint8_t>(v);
    if (!p) {
        if (t != QV_SD_PTR) return QV_PMSG_RC_BAD_POINTER;
        // The null offset marks structured data that is absent, as distinct from present with no
        // elements. The next free position does not move, which matches the size of 0 that
        // size_value reports.
        wr_anchor(slot, QV_PMSG_NULL_OFFSET, 0);
        return 0;
    }
    const uint64_t start = *next;
    uint8_t* out = base + start;
    const uint64_t room = area - start;
    uint64_t used = 0;  // bytes of this value's data, padding included
    // Copies n bytes and zeroes the padding, so no stale buffer contents go out with the message.
    // It tests the padded length: 13 bytes need 16 bytes of room.
    auto fixed = [&](const void* src, uint64_t n) {
        if (pad8(n) > room) return QV_PMSG_RC_NO_SPACE;
        std::memcpy(out, src, n);
        std::memset(out + n, 0, pad8(n) - n);
        used = pad8(n);
        return 0;
    };
    switch (t) {
        case QV_CHAR_PTR: {
            const char* s = reinterpret_cast<const char*>(p);
            if (!conv) {
                if (int rc = fixed(s, uint64_t{std::strlen(s)} + 1)) return rc;
                break;
            }
            size_t in_len = std::strlen(s);
            // A zero-length string bypasses the converter and takes one NUL byte plus padding.
            if (in_len == 0) {
                if (int rc = fixed("", 1)) return rc;
                break;
            }
            char* o = reinterpret_cast<char*>(out);
            // On input the length is the capacity at the output pointer, and on return it is the
            // bytes produced. Conversion writes straight into the message, without a temporary
            // copy.
            size_t o_len = room;
            int rc = cu_iconv_str_1(conv, CU_ICONV_MODE_DEFAULT, s, &in_len, &o, &o_len);
            if (rc == CU_ICONV_INVALID_CHAR) return QV_PMSG_RC_BAD_CHAR;
            if (rc == CU_ICONV_TOO_SMALL) return QV_PMSG_RC_NO_SPACE;
            if (rc != 0) return QV_PMSG_RC_FAILED;
            // The converter was handed a buffer and must have used that one within its length.
            // Anything else means memory may already be damaged, so the process stops rather than
            // returning a code.
            if (o != reinterpret_cast<char*>(out) || o_len == 0 || o_len > room) std::abort();
            // The converted text can fit while its padding does not, so the padded length gets its
            // own check before the memset.
            if (pad8(o_len) > room) return QV_PMSG_RC_NO_SPACE;
            std::memset(out + o_len, 0, pad8(o_len) - o_len);
            used = pad8(o_len);
            break;
        }
        case QV_BINARY_PTR: {
            if (int rc = fixed(p, uint64_t{reinterpret_cast<const qv_binary_t*>(p)->length} + 4))
                return rc;
            break;
        }
        case QV_RSRC_HANDLE_PTR:
            if (int rc = fixed(p, sizeof(qv_resource_handle_t))) return rc;
            break;
        case QV_SBS_PTR: {
            int32_t len = reinterpret_cast<const qv_sbs_t*>(p)->length;
            if (len < 0) return QV_PMSG_RC_BAD_SBS_LENGTH;
            if (int rc = fixed(p, uint64_t(len) + 4)) return rc;
            break;
        }
        default: {  // structured data and arrays: header and table, then the elements in place
            const bool sd = t == QV_SD_PTR;
            const uint32_t count = rd32(p);
            const uint64_t stride = sd ? kSdElem : kSlot;
            // In 64-bit arithmetic even the largest 32-bit count gives about 68.7 billion bytes,
            // which cannot wrap, so the comparison with room is exact.
            const uint64_t table = kSdHdr + stride * count;
            if (table > room) return QV_PMSG_RC_NO_SPACE;
            wr32(out, count);
            wr32(out + 4, 0);
            // Element data starts right after the table, and positions are counted from this
            // container's start, not from the outer base. For two strings "ab" and "cde" in an
            // array, the table is 24 bytes and the anchors read 24 and 32, each with length 8.
            uint64_t sub_next = table;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* ce = p + kSdHdr + stride * i;
                uint8_t* pe = out + kSdHdr + stride * i;
                uint32_t et = sd ? rd32(ce) : base_type(t);
                if (sd) {
                    wr32(pe, et);
                    wr32(pe + 4, 0);
                }
                const uint64_t vo = sd ? 8 : 0;
                // The container becomes the base and its room the area for its elements. sub_next
                // moves on with each element, so the pieces follow one another without overlap.
                if (int rc = build_protocol(conv, sd || in_sd, et, ce + vo, pe + vo, out, room,
                                            &sub_next, depth + 1))
                    return rc;
            }
            used = sub_next;
            break;
        }
    }
    // Anchors hold 32-bit words, so a start or length beyond that range has to be refused before
    // the casts below would cut it short.
    if (start > UINT32_MAX || used > UINT32_MAX) return QV_PMSG_RC_NO_SPACE;
    // The slot is written and the next position advanced only once all nested data is in place, so
    // a failed value takes no space in the caller's count.
    wr_anchor(slot, uint32_t(start), uint32_t(used));
    *next = start + used;
    return 0;
}

// ---- checking a received anchor ----

// The data a pointer-type slot names, checked against its area.
int anchor_data(uint32_t t, const uint8_t* slot, const uint8_t* base, uint64_t area,
                const uint8_t** data, uint64_t* len) {
    // Both words are copied out once, and all later tests use these copies. The routines that read
    // a message call this at each level, before following the anchor.
    uint32_t off = rd32(slot), l = rd32(slot + 4);
    if (t == QV_SD_PTR && off == QV_PMSG_NULL_OFFSET) {
        *data = nullptr;
        *len = 0;
        return 0;
    }
    // A null offset reaches this point only for types that may not be absent. A zero length is
    // refused too, as no pointer type is encoded in zero bytes.
    if (off == QV_PMSG_NULL_OFFSET || l == 0) return QV_PMSG_RC_BAD_POINTER;
    // Added as 64-bit values so the sum cannot wrap. Offset 40 with length 16 in an area of 48
    // ends at 56 and is refused.
    if (uint64_t{off} + l > area) return QV_PMSG_RC_NO_SPACE;
    *data = base + off;
    *len = l;
    const uint8_t* d = *data;
    switch (t) {
        case QV_CHAR_PTR:
            // A NUL must occur within the anchor's own length, which lets callers use strlen on
            // the data without running past it.
            if (!std::memchr(d, 0, l)) return QV_PMSG_RC_NO_SPACE;
            return 0;
        case QV_BINARY_PTR:
        case QV_SBS_PTR: {
            // The length word itself must be present before it is read; then the inner length plus
            // these 4 bytes must fit in the anchor. An inner length of 12 needs at least 16.
            if (l < 4) return QV_PMSG_RC_NO_SPACE;
            if ((reinterpret_cast<uintptr_t>(d) & 3) != 0) return QV_PMSG_RC_FAILED;
            uint32_t n = rd32(d);
            if (t == QV_SBS_PTR && int32_t(n) < 0) return QV_PMSG_RC_BAD_SBS_LENGTH;
            if (uint64_t{n} + 4 > l) return QV_PMSG_RC_NO_SPACE;
            return 0;
        }
        case QV_RSRC_HANDLE_PTR:
            if (l < sizeof(qv_resource_handle_t)) return QV_PMSG_RC_NO_SPACE;
            if ((reinterpret_cast<uintptr_t>(d) & 3) != 0) return QV_PMSG_RC_FAILED;
            return 0;
        default: {
            if (l < kSdHdr) return QV_PMSG_RC_NO_SPACE;
            // The in-place form hands this address out as a structure holding pointers, so 8-byte
            // alignment is required here and not only for the slots.
            if (!aligned8(d)) return QV_PMSG_RC_FAILED;
            uint64_t stride = t == QV_SD_PTR ? kSdElem : kSlot;
            // Proves the whole table lies within the anchor, so callers may walk all elements. The
            // data of the elements is checked separately, with this piece as their base and its
            // length as their area.
            if (kSdHdr + stride * rd32(d) > l) return QV_PMSG_RC_NO_SPACE;
            return 0;
        }
    }
}

// ---- the client form, pointers into the message ----

// The in-place form writes a pointer over each anchor it reads, so a value
// whose data overlapped a table already read or written would be read in a
// state that was never checked (a count or a type overwritten by a
// pointer), and a client value could then name any address.  Data is laid
// down as the builder writes it: each piece after the table of its
// container and after the piece before it.  `floor` is where the next piece
// may start; a piece below it is data outside its area.
namespace {
int past_floor(const uint8_t* slot, uint64_t* floor) {
    const uint32_t off = rd32(slot), l = rd32(slot + 4);
    if (off == QV_PMSG_NULL_OFFSET || l == 0) return 0;  // no data (or refused by its check)
    // Gaps are allowed, stepping back is not. With a floor of 24, a piece at 24 of length 8 moves
    // the floor to 32, and a following piece at 24 or 31 is refused. The upper bound is left to
    // anchor_data.
    if (off < *floor) return QV_PMSG_RC_NO_SPACE;
    *floor = uint64_t{off} + l;
    return 0;
}
}  // namespace

// `floor`, when given, is where the data of this value may start among
// the pieces of its container or list (see past_floor).
int build_client(cu_iconv_t* conv, bool in_sd, uint32_t t, uint8_t* cv, const uint8_t* slot,
                 uint8_t* base, uint64_t area, int depth, uint64_t* floor) {
    if (int rc = check_type(in_sd, t)) return rc;
    if (t <= QV_FLOAT64) {
        // Elements of a container are converted with the client slot and the protocol slot at the
        // same address, where a scalar is already in its final form.
        if (cv != slot) std::memmove(cv, slot, 8);
        return 0;
    }
    // Runs before the anchor's data is read, since a piece below the floor may already hold
    // pointers written for an earlier element.
    if (floor)
        if (int rc = past_floor(slot, floor)) return rc;
    if (depth > kMaxDepth) return QV_PMSG_RC_FAILED;
    if (!aligned8(cv)) return QV_PMSG_RC_FAILED;
    const uint8_t* cd;
    uint64_t len;
    if (int rc = anchor_data(t, slot, base, area, &cd, &len)) return rc;
    uint8_t* d = const_cast<uint8_t*>(cd);
    if (!d) {
        wr_ptr(cv, nullptr);
        return 0;
    }
    // Converted text may be longer than the received text, so it cannot stay in the message. It
    // gets its own allocation, and free_value later recognises it by its address lying outside the
    // message.
    if (t == QV_CHAR_PTR && conv) {
        size_t in_len = std::strlen(reinterpret_cast<char*>(d));
        char* o = nullptr;
        size_t o_len = 0;
        if (in_len == 0) {
            // A one-byte heap string, not a constant, because free_value passes any string outside
            // the message to free.
            o = static_cast<char*>(std::calloc(1, 1));
            if (!o) return QV_PMSG_RC_NO_MEMORY;
        } else {
            // With a null output pointer the converter supplies the buffer and returns it through
            // o.
            int rc = cu_iconv_str_1(conv, CU_ICONV_MODE_RECEIVED, reinterpret_cast<char*>(d),
                                    &in_len, &o, &o_len);
            if (rc == CU_ICONV_NO_MEMORY) return QV_PMSG_RC_NO_MEMORY;
            if (rc == CU_ICONV_INVALID_CHAR) return QV_PMSG_RC_BAD_CHAR;
            if (rc != 0) return QV_PMSG_RC_FAILED;
        }
        wr_ptr(cv, o);
        return 0;
    }
    if (t == QV_SD_PTR || is_array(t)) {
        const bool sd = t == QV_SD_PTR;
        const uint32_t count = rd32(d);
        const uint64_t stride = sd ? kSdElem : kSlot;
        // This floor belongs to the container's own elements and hides the parameter of that name.
        // It starts at the end of the table, so no element's data can lie over the count, the
        // types or the slots still to be read.
        uint64_t floor = kSdHdr + stride * count;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* e = d + kSdHdr + stride * i;
            uint32_t et = sd ? rd32(e) : base_type(t);
            uint8_t* ev = e + (sd ? 8 : 0);
            // Client and protocol slot are the same address, so each anchor is replaced by its
            // pointer. The anchor is fully checked and read inside the call before that write, and
            // the type word beside it stays untouched.
            if (int rc = build_client(conv, sd || in_sd, et, ev, ev, d, len, depth + 1, &floor))
                return rc;
        }
    }
    // The outer pointer is stored after the elements are done, so a container that fails halfway
    // is not handed to the caller through cv.
    wr_ptr(cv, d);
    return 0;
}

// ---- the packed client form ----

int packed_size(uint16_t mult, bool in_sd, uint32_t t, const uint8_t* slot, const uint8_t* base,
                uint64_t area, uint64_t* size, int depth) {
    // Measures without writing to the message, checking each anchor as it goes. No floor is kept,
    // because nothing received is overwritten and the copy is laid out afresh.
    if (int rc = check_type(in_sd, t)) return rc;
    *size = 0;
    if (t <= QV_FLOAT64) return 0;
    if (depth > kMaxDepth) return QV_PMSG_RC_FAILED;
    const uint8_t* d;
    uint64_t len;
    if (int rc = anchor_data(t, slot, base, area, &d, &len)) return rc;
    if (!d) return 0;
    switch (t) {
        case QV_CHAR_PTR:
            *size = pad8(uint64_t{std::strlen(reinterpret_cast<const char*>(d))} * mult + 1);
            return 0;
        case QV_BINARY_PTR:
        case QV_SBS_PTR:
            *size = pad8(uint64_t{rd32(d)} + 4);
            return 0;
        case QV_RSRC_HANDLE_PTR:
            *size = 24;
            return 0;
        default: {
            const bool sd = t == QV_SD_PTR;
            const uint32_t count = rd32(d);
            const uint64_t stride = sd ? kSdElem : kSlot;
            uint64_t total = kSdHdr + stride * count;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* e = d + kSdHdr + stride * i;
                uint64_t s;
                if (int rc = packed_size(mult, sd || in_sd, sd ? rd32(e) : base_type(t),
                                         e + (sd ? 8 : 0), d, len, &s, depth + 1))
                    return rc;
                total += s;
            }
            *size = total;
            return 0;
        }
    }
}

// Writes the value's client record at block + *used and points `cv` at it.
// build_packed's result when the converter ran out of memory; never returned outward.
constexpr int kConverterNoMemory = -6;

// Data is appended at *used while nested slots are filled in, all in one block. Unlike in
// build_client, source and destination are separate, so the message stays intact and the same slot
// can be built again after a failed attempt.
int build_packed(cu_iconv_t* conv, bool in_sd, uint32_t t, uint8_t* cv, const uint8_t* slot,
                 const uint8_t* base, uint64_t area, uint8_t* block, uint64_t cap, uint64_t* used,
                 int depth) {
    if (int rc = check_type(in_sd, t)) return rc;
    if (t <= QV_FLOAT64) {
        std::memmove(cv, slot, 8);
        return 0;
    }
    if (depth > kMaxDepth) return QV_PMSG_RC_FAILED;
    const uint8_t* d;
    uint64_t len;
    if (int rc = anchor_data(t, slot, base, area, &d, &len)) return rc;
    if (!d) {
        wr_ptr(cv, nullptr);
        return 0;
    }
    uint8_t* out = block + *used;
    const uint64_t room = cap - *used;
    uint64_t n = 0;
    switch (t) {
        case QV_CHAR_PTR: {
            const char* s = reinterpret_cast<const char*>(d);
            size_t in_len = std::strlen(s);
            if (!conv || in_len == 0) {
                n = in_len + 1;
                // QV_PMSG_RC_NO_MEMORY here means that the block is too short, which packed_value
                // treats as a reason to retry when a converter is in use.
                if (n > room) return QV_PMSG_RC_NO_MEMORY;
                std::memcpy(out, s, n);
                break;
            }
            char* o = reinterpret_cast<char*>(out);
            size_t o_len = room;
            int rc = cu_iconv_str_1(conv, CU_ICONV_MODE_RECEIVED, s, &in_len, &o, &o_len);
            // A short block is retried larger; the converter's own lack of
            // memory is not, so it keeps a code of its own until packed_value.
            if (rc == CU_ICONV_TOO_SMALL) return QV_PMSG_RC_NO_MEMORY;
            if (rc == CU_ICONV_NO_MEMORY) return kConverterNoMemory;
            if (rc == CU_ICONV_INVALID_CHAR) return QV_PMSG_RC_BAD_CHAR;
            if (rc != 0) return QV_PMSG_RC_FAILED;
            if (o != reinterpret_cast<char*>(out) || o_len > room) std::abort();
            n = o_len;
            break;
        }
        case QV_BINARY_PTR:
        case QV_SBS_PTR:
        case QV_RSRC_HANDLE_PTR:
            n = t == QV_RSRC_HANDLE_PTR ? sizeof(qv_resource_handle_t) : uint64_t{rd32(d)} + 4;
            if (n > room) return QV_PMSG_RC_NO_MEMORY;
            // Copied with its leading length word, since both forms share that layout.
            std::memcpy(out, d, n);
            break;
        default: {
            const bool sd = t == QV_SD_PTR;
            const uint32_t count = rd32(d);
            const uint64_t stride = sd ? kSdElem : kSlot;
            const uint64_t table = kSdHdr + stride * count;
            // The whole table is claimed before any element is built. Otherwise the first
            // element's data would be appended over the slots of the later ones.
            if (pad8(table) > room) return QV_PMSG_RC_NO_MEMORY;
            std::memcpy(out, d, kSdHdr);
            *used += pad8(table);
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* e = d + kSdHdr + stride * i;
                uint8_t* ce = out + kSdHdr + stride * i;
                uint32_t et = sd ? rd32(e) : base_type(t);
                // Carries over the type word and the 4 bytes after it; the value half is written
                // by the recursive call.
                if (sd) std::memcpy(ce, e, 8);
                const uint64_t vo = sd ? 8 : 0;
                // Anchors are read relative to this container's data, but output still goes to the
                // one shared block and position. An array of "ab" and "cde" puts its table at 0,
                // the strings at 24 and 32, and ends with 40 used.
                if (int rc = build_packed(conv, sd || in_sd, et, ce + vo, e + vo, d, len, block,
                                          cap, used, depth + 1))
                    return rc;
            }
            wr_ptr(cv, out);
            return 0;
        }
    }
    *used += pad8(n);
    // Keeps cap - *used from wrapping in a later call if padding passes the end. With a cap that
    // is a multiple of 8, as packed_size yields, padding stays within it.
    if (*used > cap) *used = cap;
    wr_ptr(cv, out);
    return 0;
}

int packed_value(cu_iconv_t* conv, bool in_sd, uint32_t t, qv_value_t* value, const uint8_t* slot,
                 const uint8_t* base, uint64_t area) {
    if (int rc = check_type(in_sd, t)) return rc;
    if (t <= QV_FLOAT64) {
        std::memmove(value, slot, 8);
        return 0;
    }
    // The first try uses the converter's nominal growth factor to avoid a needlessly large block;
    // the maximum is kept for a second try. Without a converter the text is copied as it is and 1
    // is exact.
    uint16_t mult = conv ? conv->cui_nominal_multiplier : 1;
    const uint16_t max_mult = conv ? conv->cui_max_multiplier : 1;
    for (;;) {
        uint64_t size;
        if (int rc = packed_size(mult, in_sd, t, slot, base, area, &size, 0)) return rc;
        // Zero can only mean null structured data: scalars have already returned, and each other
        // pointer type needs at least one padded unit of 8 bytes.
        if (size == 0) {  // absent structured data
            value->ptr_sd = nullptr;
            return 0;
        }
        // Zeroed memory leaves padding bytes defined, since build_packed copies only the data
        // itself.
        auto* block = static_cast<uint8_t*>(std::calloc(1, size));
        if (!block) return QV_PMSG_RC_NO_MEMORY;
        qv_value_t v{};
        uint64_t used = 0;
        int rc = build_packed(conv, in_sd, t, reinterpret_cast<uint8_t*>(&v), slot, base, area,
                              block, size, &used, 0);
        if (rc == kConverterNoMemory) {
            std::free(block);
            return QV_PMSG_RC_NO_MEMORY;
        }
        if (rc == QV_PMSG_RC_NO_MEMORY && conv) {
            std::free(block);
            // At most one retry takes place. If the block sized with the maximum factor is still
            // too short, the result is a failure and not another round.
            if (mult >= max_mult) return QV_PMSG_RC_FAILED;
            mult = max_mult;
            continue;
        }
        if (rc) {
            std::free(block);
            return rc;
        }
        if (used < size) {
            const bool flat = (cu_dtc_table_1[t] & 0x08) != 0;
            // A flat value is trimmed whatever the slack, while others are trimmed only when it is
            // worth a possible rebuild. For a size of 320 the limit is 320 / 16 + 8 = 28, so 24
            // spare bytes are kept and 32 are given up.
            if (flat || size - used > size / 16 + 8) {
                auto* shrunk = static_cast<uint8_t*>(std::realloc(block, used));
                // realloc may move the block, and then pointers stored inside it still name the
                // old address. If it fails, the old block stays valid and is returned at its
                // larger size.
                if (shrunk && shrunk != block && !flat) {
                    // Inner pointers still name the old block: build again at the exact size.
                    std::free(shrunk);
                    block = static_cast<uint8_t*>(std::calloc(1, used));
                    if (!block) return QV_PMSG_RC_NO_MEMORY;
                    uint64_t again = 0;
                    // The message was not changed by the first build, so the same input yields the
                    // same layout, now with pointers into the new block. The capacity is exactly
                    // what the first build used.
                    rc = build_packed(conv, in_sd, t, reinterpret_cast<uint8_t*>(&v), slot, base,
                                      area, block, used, &again, 0);
                    if (rc) {
                        std::free(block);
                        if (rc == kConverterNoMemory) return QV_PMSG_RC_NO_MEMORY;
                        // Running short at the size just measured is an inconsistency and not a
                        // lack of memory, so it is reported as a failure.
                        return rc == QV_PMSG_RC_NO_MEMORY ? QV_PMSG_RC_FAILED : rc;
                    }
                } else if (shrunk) {
                    block = shrunk;
                    // Resets the outer pointer, which is all a flat value needs after a move, as
                    // it holds no pointers into its own block.
                    wr_ptr(&v, block);
                }
            }
        }
        *value = v;
        return 0;
    }
}

// ---- freeing client values ----

int free_value(bool in_sd, uint32_t t, uint8_t* cv, const uint8_t* base, uint64_t area, int depth) {
    if (int rc = check_type(in_sd, t)) return rc;
    if (t <= QV_FLOAT64 || t == QV_RSRC_HANDLE_PTR || t == QV_SBS_PTR) return 0;
    if (depth > kMaxDepth) return QV_PMSG_RC_FAILED;
    uint8_t* p = rd_ptr<uint8_t>(cv);
    if (!p) return 0;
    // Tells message memory from separate allocations by address alone, so base and area must be
    // those given when the values were built. With a null base, nothing counts as inside.
    const bool inside = base && p >= base && p < base + area;
    if (t == QV_SD_PTR || is_array(t)) {
        const bool sd = t == QV_SD_PTR;
        const uint32_t count = rd32(p);
        const uint64_t stride = sd ? kSdElem : kSlot;
        // Elements go first, because their slots lie in the memory that p names and could not be
        // read after it is freed. A container inside the message is walked as well, since its
        // converted strings may be separate allocations.
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* e = p + kSdHdr + stride * i;
            if (int rc = free_value(sd || in_sd, sd ? rd32(e) : base_type(t), e + (sd ? 8 : 0),
                                    base, area, depth + 1))
                return rc;
        }
    }
    if (!inside) std::free(p);
    // Clearing the slot makes a second call on the same value return at the null test above.
    wr_ptr(cv, nullptr);
    return 0;
}

}  // namespace wireconv

using namespace wireconv;

namespace {

// Element i of a strided client or protocol array.
template <class T>
T* at(T* first, size_t stride, uint32_t i, size_t off) {
    // Offsets are in bytes and not in units of T. Stride 24, element 2 and offset 8 give an
    // address 56 bytes past the first, which lets one loop serve any record that embeds a value.
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(first) + stride * i + off);
}
uint32_t elem_type(qv_data_type_t t, const void* first, size_t stride, uint32_t i,
                   size_t type_off) {
    // QV_UNKNOWN means that each record carries its own type at type_off; any other type applies
    // to the whole list and that offset is not used.
    if (t != QV_UNKNOWN) return t;
    uint32_t v;
    std::memcpy(&v, at(first, stride, i, type_off), 4);
    return v;
}
// A single value has no record to read a type from, so QV_UNKNOWN is refused here. The list
// functions do not call this, since there it selects the type in each record.
int toplevel_type(bool in_sd, qv_data_type_t t) {
    return t == QV_UNKNOWN ? (in_sd ? QV_PMSG_RC_NOT_ALLOWED : QV_PMSG_RC_BAD_TYPE) : 0;
}

}  // namespace

extern "C" {

int qv_pmsg_size_conv_protocol_values_1(qv_uint16_t multiplier, int in_sd, qv_data_type_t data_type,
                                        qv_uint32_t count, const void* first, size_t stride,
                                        size_t value_offset, size_t type_offset, qv_uint32_t* size,
                                        qv_uint32_t* count_done) {
    uint64_t total = 0;
    *count_done = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t s;
        int rc = size_value(multiplier, in_sd, elem_type(data_type, first, stride, i, type_offset),
                            at(first, stride, i, value_offset), &s, 0);
        if (rc) return rc;
        total += s;
        // Tested after each addition so that the cast at the end is exact. The done count is then
        // the index of the value that no longer fits, and size is left unset.
        if (total > UINT32_MAX) return QV_PMSG_RC_NO_SPACE;
        *count_done = i + 1;
    }
    *size = uint32_t(total);
    return 0;
}

int qv_pmsg_size_conv_protocol_value_1(qv_uint16_t multiplier, int in_sd, qv_data_type_t data_type,
                                       const qv_value_t* value, qv_uint32_t* size) {
    if (int rc = toplevel_type(in_sd, data_type)) return rc;
    uint64_t s;
    if (int rc = size_value(multiplier, in_sd, data_type, value, &s, 0)) return rc;
    if (s > UINT32_MAX) return QV_PMSG_RC_NO_SPACE;
    *size = uint32_t(s);
    return 0;
}

int qv_pmsg_size_conv_protocol_sd_1(qv_uint16_t multiplier, const qv_structured_data_t* sd,
                                    qv_uint32_t* size) {
    // Wraps the pointer in a value so that structured data takes the same path as any other type.
    // The const_cast only satisfies the union member; the sizing code does not write through it.
    qv_value_t v{};
    v.ptr_sd = const_cast<qv_structured_data_t*>(sd);
    return qv_pmsg_size_conv_protocol_value_1(multiplier, 0, QV_SD_PTR, &v, size);
}

int qv_pmsg_build_conv_protocol_values_1(cu_iconv_t* conv, int in_sd, qv_data_type_t data_type,
                                         qv_uint32_t count, const void* first, size_t client_stride,
                                         size_t client_value_offset, size_t client_type_offset,
                                         void* first_slot, size_t protocol_stride,
                                         size_t protocol_value_offset, void* base,
                                         qv_uint32_t area_size, qv_uint32_t* next_free,
                                         qv_uint32_t* count_done) {
    *count_done = 0;
    // Kept in 64 bits during the run and stored back after each value. After a failure the free
    // position and the done count both describe the values finished so far, and the failed one
    // claims no space.
    uint64_t next = *next_free;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t t = elem_type(data_type, first, client_stride, i, client_type_offset);
        int rc = build_protocol(
            conv, in_sd, t, at(first, client_stride, i, client_value_offset),
            at(static_cast<uint8_t*>(first_slot), protocol_stride, i, protocol_value_offset),
            static_cast<uint8_t*>(base), area_size, &next, 0);
        if (rc) return rc;
        *next_free = uint32_t(next);
        *count_done = i + 1;
    }
    return 0;
}

int qv_pmsg_build_conv_protocol_value_1(cu_iconv_t* conv, int in_sd, qv_data_type_t data_type,
                                        const qv_value_t* value, qv_pmsg_value_t* slot, void* base,
                                        qv_uint32_t area_size, qv_uint32_t* next_free) {
    // Tested before the type, so a bad position is reported even when the type is wrong as well.
    if (*next_free > area_size) return QV_PMSG_RC_FAILED;
    if (int rc = toplevel_type(in_sd, data_type)) return rc;
    uint64_t next = *next_free;
    int rc = build_protocol(conv, in_sd, data_type, value, reinterpret_cast<uint8_t*>(slot),
                            static_cast<uint8_t*>(base), area_size, &next, 0);
    if (rc == 0) *next_free = uint32_t(next);
    return rc;
}

int qv_pmsg_build_conv_protocol_sd_1(cu_iconv_t* conv, const qv_structured_data_t* sd,
                                     qv_pmsg_value_t* slot, void* base, qv_uint32_t area_size,
                                     qv_uint32_t* next_free) {
    qv_value_t v{};
    v.ptr_sd = const_cast<qv_structured_data_t*>(sd);
    return qv_pmsg_build_conv_protocol_value_1(conv, 0, QV_SD_PTR, &v, slot, base, area_size,
                                               next_free);
}

int qv_pmsg_build_conv_client_values_1(cu_iconv_t* conv, int in_sd, qv_data_type_t data_type,
                                       qv_uint32_t count, void* first, size_t client_stride,
                                       size_t client_value_offset, const void* first_slot,
                                       size_t protocol_stride, size_t protocol_value_offset,
                                       size_t client_type_offset, void* base, qv_uint32_t area_size,
                                       qv_uint32_t* count_done) {
    *count_done = 0;
    uint64_t floor = 0;  // the values' data in their order, as for the elements of one value
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t t = elem_type(data_type, first, client_stride, i, client_type_offset);
        int rc = build_client(
            conv, in_sd, t, at(static_cast<uint8_t*>(first), client_stride, i, client_value_offset),
            at(static_cast<const uint8_t*>(first_slot), protocol_stride, i, protocol_value_offset),
            static_cast<uint8_t*>(base), area_size, 0, &floor);
        // Values before this one are already in client form, and the done count tells the caller
        // how many those are.
        if (rc) return rc;
        *count_done = i + 1;
    }
    return 0;
}

int qv_pmsg_build_conv_client_value_1(cu_iconv_t* conv, int in_sd, qv_data_type_t data_type,
                                      qv_value_t* value, const qv_pmsg_value_t* slot, void* base,
                                      qv_uint32_t area_size) {
    if (int rc = toplevel_type(in_sd, data_type)) return rc;
    // No floor is passed, as a lone value has no siblings to overlap. Containers inside it still
    // set up a floor for their own elements.
    return build_client(conv, in_sd, data_type, reinterpret_cast<uint8_t*>(value),
                        reinterpret_cast<const uint8_t*>(slot), static_cast<uint8_t*>(base),
                        area_size, 0, nullptr);
}

int qv_pmsg_build_conv_client_sd_1(cu_iconv_t* conv, qv_structured_data_t** sd,
                                   const qv_pmsg_value_t* slot, void* base, qv_uint32_t area_size) {
    if (!aligned8(sd)) return QV_PMSG_RC_FAILED;
    return build_client(conv, false, QV_SD_PTR, reinterpret_cast<uint8_t*>(sd),
                        reinterpret_cast<const uint8_t*>(slot), static_cast<uint8_t*>(base),
                        area_size, 0, nullptr);
}

int qv_pmsg_build_conv_packed_client_value_1(cu_iconv_t* conv, int in_sd, qv_data_type_t data_type,
                                             qv_value_t* value, const qv_pmsg_value_t* slot,
                                             const void* base, qv_uint32_t area_size) {
    if (int rc = toplevel_type(in_sd, data_type)) return rc;
    return packed_value(conv, in_sd, data_type, value, reinterpret_cast<const uint8_t*>(slot),
                        static_cast<const uint8_t*>(base), area_size);
}

int qv_pmsg_build_conv_packed_client_sd_1(cu_iconv_t* conv, qv_structured_data_t** sd,
                                          const qv_pmsg_value_t* slot, const void* base,
                                          qv_uint32_t area_size) {
    qv_value_t v{};
    int rc = packed_value(conv, false, QV_SD_PTR, &v, reinterpret_cast<const uint8_t*>(slot),
                          static_cast<const uint8_t*>(base), area_size);
    // The caller's pointer changes only on success, and becomes null when the message holds absent
    // structured data.
    if (rc == 0) *sd = v.ptr_sd;
    return rc;
}

int qv_pmsg_free_client_values_1(int in_sd, qv_data_type_t data_type, qv_uint32_t count,
                                 void* first, size_t stride, size_t value_offset,
                                 size_t type_offset, const void* base, qv_uint32_t area_size,
                                 qv_uint32_t* count_done) {
    *count_done = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Types are read from the client records again, so those must still hold what they held
        // when the values were built.
        int rc = free_value(in_sd, elem_type(data_type, first, stride, i, type_offset),
                            at(static_cast<uint8_t*>(first), stride, i, value_offset),
                            static_cast<const uint8_t*>(base), area_size, 0);
        if (rc) return rc;
        *count_done = i + 1;
    }
    return 0;
}

int qv_pmsg_free_client_value_1(int in_sd, qv_data_type_t data_type, qv_value_t* value,
                                const void* base, qv_uint32_t area_size) {
    if (int rc = toplevel_type(in_sd, data_type)) return rc;
    return free_value(in_sd, data_type, reinterpret_cast<uint8_t*>(value),
                      static_cast<const uint8_t*>(base), area_size, 0);
}

int qv_pmsg_free_client_sd_1(qv_structured_data_t** sd, const void* base, qv_uint32_t area_size) {
    return free_value(false, QV_SD_PTR, reinterpret_cast<uint8_t*>(sd),
                      static_cast<const uint8_t*>(base), area_size, 0);
}

// Without conversion the client form consists of pointers into the message alone. With it, strings
// get memory of their own, which has to be freed.
int qv_pmsg_client_values_built_conv_without_alloc_1(int conversion) { return conversion == 0; }

}  // extern "C"

// An overload told apart by its shorter argument list, for a value that travels with its slot in
// one buffer, unconverted. The string "hello" takes 8 bytes of padded data plus the 8-byte slot,
// 16 in all; a scalar takes just the slot.
int qv_pmsg_size_conv_protocol_value_1(qv_data_type_t data_type, const qv_value_t* value,
                                       qv_uint32_t* size) {
    qv_uint32_t s;
    if (int rc = qv_pmsg_size_conv_protocol_value_1(1, 0, data_type, value, &s)) return rc;
    // Checked by subtraction, because adding the slot first could wrap the 32-bit size to a small
    // number.
    if (s > UINT32_MAX - kSlot) return QV_PMSG_RC_NO_SPACE;
    *size = s + uint32_t(kSlot);
    return 0;
}

int qv_pmsg_build_conv_protocol_value_1(qv_data_type_t data_type, const qv_value_t* value,
                                        void* buffer, qv_uint32_t buffer_size, qv_uint32_t* used) {
    if (buffer_size < kSlot || !aligned8(buffer)) return QV_PMSG_RC_FAILED;
    // The slot sits at the start of the buffer and the buffer is also the base, so data begins at
    // 8. For "hello" the anchor holds offset 8 and length 8, and used becomes 16, in line with the
    // sizing overload.
    qv_uint32_t next = kSlot;
    int rc = qv_pmsg_build_conv_protocol_value_1(nullptr, 0, data_type, value,
                                                 static_cast<qv_pmsg_value_t*>(buffer), buffer,
                                                 buffer_size, &next);
    if (rc == 0) *used = next;
    return rc;
}
