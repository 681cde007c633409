/*
 * Moves typed values between memory and a flat byte form, and checks that form before it is read
 * back. On the writing side PackedSize tells how many bytes Pack will produce, Buffer::reserve
 * makes that room, and the two must agree type by type. On the reading side CheckUpdateBuffer
 * walks the records and their nested values with bounds tests. Unpack and ReadRowBlock make no
 * such tests, so they may run only on bytes that passed it. A change to the layout of one type has
 * to be made alike in Skip, PackedSize, Pack and Unpack.
 */
#include "vu_format.h"

#include <cstdlib>
#include <new>

#include "nodeutil/cu_ext.h"

namespace vu {

namespace {

constexpr uint64_t kStep = 4096;

bool Scalar4(unsigned t) { return t == QV_INT32 || t == QV_UINT32 || t == QV_FLOAT32; }
bool Scalar8(unsigned t) { return t == QV_INT64 || t == QV_UINT64 || t == QV_FLOAT64; }
bool Array4(unsigned t) {
    return t == QV_INT32_ARRAY || t == QV_UINT32_ARRAY || t == QV_FLOAT32_ARRAY;
}
bool Array8(unsigned t) {
    return t == QV_INT64_ARRAY || t == QV_UINT64_ARRAY || t == QV_FLOAT64_ARRAY;
}
bool PointerArray(unsigned t) { return t >= QV_CHAR_PTR_ARRAY && t <= QV_SD_PTR_ARRAY; }
// Array types are numbered 11 above their element types, so this holds only for an argument that
// is an array type.
qv_data_type_t BaseOf(unsigned arrayType) { return qv_data_type_t(arrayType - 11); }

// Element types a structured data may hold: it does not nest.
bool SdElementType(unsigned t) {
    // Keeping structured data out of structured data also bounds the recursion of Skip. The
    // deepest chain is an array of structured data, one structured data, an array of texts in it,
    // then one text: four calls.
    return t >= QV_INT32 && t <= QV_SD_PTR_ARRAY && t != QV_SD_PTR && t != QV_SBS_PTR &&
           t != QV_SD_PTR_ARRAY;
}

// Walks one packed value of `type` at `pos`, which must end at or before
// `end`; `next` receives the offset behind it.
bool Skip(const uint8_t* b, uint64_t pos, uint64_t end, unsigned type, uint64_t& next) {
    // Testing pos <= end first keeps end - pos from wrapping to a huge number.
    auto room = [&](uint64_t n) { return pos <= end && n <= end - pos; };
    if (type > QV_SD_PTR_ARRAY) return false;
    // These types occupy no bytes, so the walk succeeds without moving. Pack writes nothing for
    // them either.
    if (type == QV_UNKNOWN || type == QV_NONE || type == QV_SBS_PTR) {
        next = pos;
        return true;
    }
    if (Scalar4(type) || Scalar8(type)) {
        const uint64_t n = Scalar4(type) ? 4 : 8;
        if (!room(n)) return false;
        next = pos + n;
        return true;
    }
    if (type == QV_RSRC_HANDLE_PTR) {
        if (!room(20)) return false;
        next = pos + 20;
        return true;
    }
    if (!room(4)) return false;
    const uint64_t n = get_ne32(b + pos);
    pos += 4;
    switch (type) {
        case QV_CHAR_PTR: {
            if (n == 0) break;
            // The stored length leaves out the terminator, which is packed too. "abcd" has n = 4
            // and takes pad4(5) = 8 bytes behind its length word. With n in 64 bits, a length of
            // 0xFFFFFFFF cannot wrap to 0 here. An empty text is the length word alone, without a
            // terminator.
            const uint64_t bytes = pad4(n + 1);
            if (!room(bytes) || b[pos + n] != '\0') return false;
            pos += bytes;
            break;
        }
        case QV_BINARY_PTR:
            if (!room(pad4(n))) return false;
            pos += pad4(n);
            break;
        case QV_SD_PTR:
            // Testing the count before the loop stops an absurd count at once. It also limits the
            // memory Unpack later allocates, since that is sized from the same count.
            if (!room(n * 8)) return false;  // each element takes at least 8
            for (uint64_t i = 0; i < n; ++i) {
                if (!room(4)) return false;
                const unsigned et = get_ne32(b + pos);
                if (!SdElementType(et)) return false;
                if (!Skip(b, pos + 4, end, et, pos)) return false;
            }
            break;
        default:
            if (Array4(type) || Array8(type)) {
                const uint64_t bytes = n * (Array4(type) ? 4 : 8);
                if (!room(bytes)) return false;
                pos += bytes;
            } else {  // arrays of texts, binaries, handles and structured data
                // Every element starts with a length or count word or is a 20-byte handle, so 4
                // bytes each is a lower bound. The exact extent comes from walking the elements.
                if (!room(n * 4)) return false;
                for (uint64_t i = 0; i < n; ++i)
                    if (!Skip(b, pos, end, BaseOf(type), pos)) return false;
            }
    }
    next = pos;
    return true;
}

// Row block at `b` inside a record of `len` bytes; `end` receives its end.
bool CheckRowBlock(const uint8_t* r, uint64_t b, uint64_t len, bool oneRow, uint64_t& end) {
    if (b + 8 > len) return false;
    const uint64_t c = get_ne16(r + b), rows = get_ne16(r + b + 2), names = get_ne16(r + b + 4);
    if (oneRow && rows != 1) return false;
    const uint64_t area = b + 8 + 4 * c;
    if (area + names > len) return false;
    for (uint64_t i = 0; i < c; ++i) {
        // Name offsets count from the start of the block, not of the record. Each must fall inside
        // the names area.
        const uint64_t off = b + get_ne16(r + b + 8 + 4 * i);
        const unsigned type = get_ne16(r + b + 8 + 4 * i + 2);
        if (off < area || off >= area + names || type > QV_SD_PTR_ARRAY) return false;
        // The terminator has to lie within the names area too, because ReadRowBlock hands the
        // names out as plain C strings.
        if (std::memchr(r + off, '\0', area + names - off) == nullptr) return false;
    }
    uint64_t pos = area + names;
    for (uint64_t row = 0; row < rows; ++row) {
        if (pos + 4 > len) return false;
        const uint64_t rl = get_ne32(r + pos);
        // A row's length includes its own 4-byte word, hence the minimum of 4. That minimum also
        // makes each row move `pos` forward.
        if (rl < 4 || rl % 4 != 0 || rl > len - pos) return false;
        uint64_t v = pos + 4;
        for (uint64_t i = 0; i < c; ++i)
            if (!Skip(r, v, pos + rl, get_ne16(r + b + 8 + 4 * i + 2), v)) return false;
        pos += rl;
    }
    end = pos;
    return true;
}

// Relies on CheckUpdateBuffer having made sure that `len` covers the record header and lies inside
// the buffer.
bool CheckRecord(const uint8_t* r, uint32_t len) {
    const uint32_t kind = get_ne32(r + 4);
    if (kind == kVersions) {
        if (len < kVersionsRecordHead) return false;
        // The product is taken in 64 bits so that a large count cannot wrap to a small size. Three
        // entries need 28 + 3 * 12 = 64 bytes.
        return kVersionsRecordHead + uint64_t(get_ne32(r + 24)) * kVersionEntry <= len;
    }
    if (kind < kRepFile || kind > kDeleteRows) return true;  // skipped by the reader
    const uint64_t s = get_ne32(r + 12);
    // The body starts right behind the structured data, so a length that is no multiple of 4 would
    // misalign the parts after it.
    if (s % 4 != 0 || kRecordHeader + s > len) return false;
    if (s != 0) {
        uint64_t next;
        // The packed data may end before `s` does. The body is located by `s`, not by where the
        // walk stopped.
        if (!Skip(r, kRecordHeader, kRecordHeader + s, QV_SD_PTR, next)) return false;
    }
    const uint64_t b = kRecordHeader + s;
    uint64_t end = 0;
    switch (kind) {
        case kRepFile:
            return b + 4 <= len && b + 4 + get_ne32(r + b) <= len;
        case kRepTable:
            return CheckRowBlock(r, b, len, false, end);
        case kAddRow:
            return CheckRowBlock(r, b, len, true, end);
        case kSetByKey: {
            // `end` is set only when the row block passes, so the key type behind it can be read
            // only after that call.
            if (!CheckRowBlock(r, b, len, true, end) || end + 4 > len) return false;
            const unsigned keyType = get_ne32(r + end);
            uint64_t next;
            return keyType >= QV_INT32 && keyType <= QV_SD_PTR_ARRAY &&
                   Skip(r, end + 4, len, keyType, next);
        }
        case kSetByIndex:
            return CheckRowBlock(r, b, len, true, end) && end + 4 <= len;
        default: {  // kDeleteRows
            const void* nul = std::memchr(r + b, '\0', len - b);
            // The terminator must be found inside the record first, since SelectionIsPlain reads
            // until it meets one.
            return nul != nullptr && SelectionIsPlain(reinterpret_cast<const char*>(r + b));
        }
    }
}

}  // namespace

bool Buffer::reserve(uint64_t n) {
    try {
        // Only the first call sets `used`. Later calls leave it alone, and advancing it over
        // written bytes is up to the caller, as is filling in the total-length word, which starts
        // as 0.
        if (data_.empty()) {
            data_.resize(kStep);
            put_ne32(data_.data(), 0);
            data_[4] = 0;
            data_[5] = 1;
            used = kBufferHeader;
        }
        if (n < data_.size() - used) return true;
        // Rounds up to a whole step: used = 8 and n = 5000 give 8192. An exact fit, such as used =
        // 8 and n = 4088 in 4096 bytes, also comes here and keeps its size. Growing can move the
        // bytes, so pointers from at() or data() must be fetched again after reserve.
        const uint64_t want = (used + n + kStep - 1) / kStep * kStep;
        // Offsets and lengths in the buffer are 32-bit, so the area must not outgrow them.
        if (want > UINT32_MAX) return false;
        data_.resize(want);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

uint64_t PackedSize(qv_data_type_t type, const qv_value_t& v) {
    const unsigned t = type;
    if (Scalar4(t)) return 4;
    if (Scalar8(t)) return 8;
    switch (t) {
        case QV_CHAR_PTR:
            // A null text and an empty one both pack as a zero length word, so the reader cannot
            // tell them apart.
            return v.ptr_char == nullptr || v.ptr_char[0] == '\0'
                       ? 4
                       : 4 + pad4(uint64_t(std::strlen(v.ptr_char)) + 1);
        case QV_BINARY_PTR:
            return v.ptr_binary == nullptr ? 4 : 4 + pad4(uint64_t(v.ptr_binary->length));
        case QV_RSRC_HANDLE_PTR:
            return 20;
        case QV_SD_PTR:
            return PackedSizeSd(v.ptr_sd);
        default:
            break;
    }
    if (Array4(t) || Array8(t) || PointerArray(t)) {
        if (v.ptr_array == nullptr) return 4;
        const uint64_t n = v.ptr_array->element_count;
        if (Array4(t)) return 4 + 4 * n;
        if (Array8(t)) return 4 + 8 * n;
        uint64_t size = 4;
        for (uint64_t i = 0; i < n; ++i) size += PackedSize(BaseOf(t), v.ptr_array->elements[i]);
        return size;
    }
    // Types without a packed form count as 0 bytes, matching Pack.
    return 0;
}

uint64_t PackedSizeSd(const qv_structured_data_t* sd) {
    if (sd == nullptr) return 4;
    uint64_t size = 4;
    for (uint32_t i = 0; i < sd->element_count; ++i)
        size += 4 + PackedSize(sd->elements[i].data_type, sd->elements[i].value);
    return size;
}

// Makes no bounds test: `p` must have PackedSize bytes of room.
uint32_t Pack(uint8_t* p, qv_data_type_t type, const qv_value_t& v) {
    const unsigned t = type;
    if (Scalar4(t)) {
        std::memcpy(p, &v, 4);
        return 4;
    }
    if (Scalar8(t)) {
        std::memcpy(p, &v, 8);
        return 8;
    }
    switch (t) {
        case QV_CHAR_PTR: {
            if (v.ptr_char == nullptr || v.ptr_char[0] == '\0') {
                put_ne32(p, 0);
                return 4;
            }
            const uint32_t n = uint32_t(std::strlen(v.ptr_char));
            put_ne32(p, n);
            std::memcpy(p + 4, v.ptr_char, n + 1);
            // Zeroes the padding so that no leftover bytes of a reused buffer go out. For "abcd"
            // the terminator lands at p + 8 and the three bytes from p + 9 are cleared, 12 bytes
            // in all.
            std::memset(p + 5 + n, 0, pad4(n + 1) - (n + 1));
            return 4 + pad4(n + 1);
        }
        case QV_BINARY_PTR: {
            if (v.ptr_binary == nullptr) {
                put_ne32(p, 0);
                return 4;
            }
            const uint32_t n = v.ptr_binary->length;
            put_ne32(p, n);
            std::memcpy(p + 4, v.ptr_binary->data, n);
            std::memset(p + 4 + n, 0, pad4(n) - n);
            return 4 + pad4(n);
        }
        case QV_RSRC_HANDLE_PTR:
            // A null handle is written as the invalid handle, because a handle has a fixed size
            // and no length word to mark it absent.
            std::memcpy(p, v.ptr_rsrc_handle ? v.ptr_rsrc_handle : cu_ptr_invld_rsrc_hndl_1, 20);
            return 20;
        case QV_SD_PTR:
            return PackSd(p, v.ptr_sd);
        default:
            break;
    }
    if (Array4(t) || Array8(t) || PointerArray(t)) {
        const qv_array_t* a = v.ptr_array;
        if (a == nullptr) {
            put_ne32(p, 0);
            return 4;
        }
        put_ne32(p, a->element_count);
        uint32_t at = 4;
        for (uint32_t i = 0; i < a->element_count; ++i) {
            if (Array4(t)) {
                std::memcpy(p + at, &a->elements[i], 4);
                at += 4;
            } else if (Array8(t)) {
                std::memcpy(p + at, &a->elements[i], 8);
                at += 8;
            } else {
                at += Pack(p + at, BaseOf(t), a->elements[i]);
            }
        }
        return at;
    }
    return 0;
}

uint32_t PackSd(uint8_t* p, const qv_structured_data_t* sd) {
    if (sd == nullptr) {
        put_ne32(p, 0);
        return 4;
    }
    put_ne32(p, sd->element_count);
    uint32_t at = 4;
    for (uint32_t i = 0; i < sd->element_count; ++i) {
        put_ne32(p + at, uint32_t(sd->elements[i].data_type));
        at += 4;
        at += Pack(p + at, sd->elements[i].data_type, sd->elements[i].value);
    }
    return at;
}

bool SelectionIsPlain(const char* text) {
    char quote = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (quote != 0) {
            // A backslash inside a literal takes the next character with it, so an escaped quote
            // does not close the literal. The test of c[1] keeps the loop from stepping over the
            // terminator. Outside a literal a backslash has no effect.
            if (*c == '\\' && c[1] != '\0')
                ++c;
            else if (*c == quote)
                quote = 0;
        } else if (*c == '"' || *c == '\'') {
            quote = *c;
        } else if (*c == '$') {
            // Name = "a$b" passes, while Name = $1 fails here.
            return false;
        }
    }
    return true;
}

bool CheckUpdateBuffer(const uint8_t* buffer, uint32_t& badOffset) {
    const uint32_t total = get_ne32(buffer);
    badOffset = 0;
    if (total < kBufferHeader) return false;
    // A total of exactly 8 is a valid buffer without records.
    uint32_t pos = kBufferHeader;
    while (pos < total) {
        badOffset = pos;
        if (total - pos < kRecordHeader) return false;
        const uint32_t len = get_ne32(buffer + pos);
        // The minimum length guarantees progress, and comparing with total - pos avoids the
        // overflow that pos + len could have.
        if (len < kRecordHeader || len % 4 != 0 || len > total - pos) return false;
        if (!CheckRecord(buffer + pos, len)) return false;
        pos += len;
    }
    return true;
}

// Texts, binaries and handles point into the bytes at `p`, so that memory must outlive the value
// and writing through `out` changes it.
bool Unpack(const uint8_t* p, qv_data_type_t type, qv_value_t& out, uint32_t& used) {
    const unsigned t = type;
    std::memset(&out, 0, sizeof out);
    used = 0;
    if (Scalar4(t) || Scalar8(t)) {
        used = Scalar4(t) ? 4 : 8;
        std::memcpy(&out, p, used);
        return true;
    }
    uint8_t* q = const_cast<uint8_t*>(p);
    switch (t) {
        case QV_CHAR_PTR: {
            const uint32_t n = get_ne32(p);
            // For an empty text the pointer goes to the length word itself, whose zero bytes read
            // as an empty string.
            out.ptr_char = reinterpret_cast<char*>(n == 0 ? q : q + 4);
            used = n == 0 ? 4 : 4 + pad4(n + 1);
            return true;
        }
        case QV_BINARY_PTR:
            // The packed length word and the bytes behind it are used in place as the binary
            // object, so a binary that was null when packed comes back non-null with length 0.
            out.ptr_binary = reinterpret_cast<qv_binary_t*>(q);
            used = 4 + pad4(get_ne32(p));
            return true;
        case QV_RSRC_HANDLE_PTR:
            out.ptr_rsrc_handle = reinterpret_cast<qv_resource_handle_t*>(q);
            used = 20;
            return true;
        case QV_SD_PTR: {
            const uint32_t n = get_ne32(p);
            auto* sd = static_cast<qv_structured_data_t*>(
                std::calloc(1, sizeof(qv_structured_data_t) + size_t(n) * 16));
            if (sd == nullptr) return false;
            uint32_t at = 4;
            for (uint32_t i = 0; i < n; ++i) {
                const auto et = qv_data_type_t(get_ne32(p + at));
                sd->elements[i].data_type = et;
                uint32_t size = 0;
                if (!Unpack(p + at + 4, et, sd->elements[i].value, size)) {
                    qv_value_t v;
                    v.ptr_sd = sd;
                    FreeUnpacked(QV_SD_PTR, v);
                    return false;
                }
                // The count grows only after an element is complete, so on a failure FreeUnpacked
                // visits just the finished ones.
                sd->element_count = i + 1;
                at += 4 + size;
            }
            out.ptr_sd = sd;
            used = at;
            return true;
        }
        default:
            break;
    }
    if (Array4(t) || Array8(t) || PointerArray(t)) {
        const uint32_t n = get_ne32(p);
        // An array with no elements is allocated too, so one that was null when packed comes back
        // as an empty array and still has to be freed.
        auto* a = static_cast<qv_array_t*>(
            std::calloc(1, sizeof(qv_array_t) + size_t(n) * sizeof(qv_value_t)));
        if (a == nullptr) return false;
        uint32_t at = 4;
        for (uint32_t i = 0; i < n; ++i) {
            if (Array4(t) || Array8(t)) {
                const uint32_t size = Array4(t) ? 4 : 8;
                std::memcpy(&a->elements[i], p + at, size);
                at += size;
            } else {
                uint32_t size = 0;
                if (!Unpack(p + at, BaseOf(t), a->elements[i], size)) {
                    qv_value_t v;
                    v.ptr_array = a;
                    FreeUnpacked(type, v);
                    return false;
                }
                at += size;
            }
            a->element_count = i + 1;
        }
        out.ptr_array = a;
        used = at;
        return true;
    }
    return true;  // types that pack nothing
}

void FreeUnpacked(qv_data_type_t type, qv_value_t& v) {
    const unsigned t = type;
    if (t == QV_SD_PTR && v.ptr_sd != nullptr) {
        for (uint32_t i = 0; i < v.ptr_sd->element_count; ++i)
            FreeUnpacked(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value);
        std::free(v.ptr_sd);
        v.ptr_sd = nullptr;
    } else if ((Array4(t) || Array8(t) || PointerArray(t)) && v.ptr_array != nullptr) {
        // Only structured data elements own memory. Those of the other pointer arrays point into
        // the buffer and must not be freed.
        if (t == QV_SD_PTR_ARRAY)
            for (uint32_t i = 0; i < v.ptr_array->element_count; ++i)
                FreeUnpacked(QV_SD_PTR, v.ptr_array->elements[i]);
        std::free(v.ptr_array);
        v.ptr_array = nullptr;
    }
}

RowBlock ReadRowBlock(uint8_t* r, uint32_t b) {
    RowBlock block;
    block.columns = get_ne16(r + b);
    block.rows = get_ne16(r + b + 2);
    const uint32_t names = get_ne16(r + b + 4);
    block.names.resize(block.columns);
    block.types.resize(block.columns);
    for (uint32_t i = 0; i < block.columns; ++i) {
        // Names point into the record and stay valid only as long as its bytes stay in place.
        block.names[i] = reinterpret_cast<char*>(r + b + get_ne16(r + b + 8 + 4 * i));
        block.types[i] = qv_data_type_t(get_ne16(r + b + 8 + 4 * i + 2));
    }
    block.firstRow = b + 8 + 4 * block.columns + names;
    uint32_t pos = block.firstRow;
    // Each row's length word counts itself, so adding it leads straight to the next row.
    for (uint32_t i = 0; i < block.rows; ++i) pos += get_ne32(r + pos);
    block.end = pos;
    return block;
}

}  // namespace vu
