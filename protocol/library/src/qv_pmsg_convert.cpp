// Turns client protocol messages of the other byte order into the local one,
// in place.  Every word is checked against the unit's length before it is
// swapped; a violation stops the conversion with 9.

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "nodeutil/cu_ext.h"
#include "qv/coding.h"
#include "wireconv/qv_pmsg.h"

// Compared with the low two bits of a message's byte 5 to decide whether conversion is needed.
extern "C" const qv_uint8_t qv_pmsg_arch_props =
    std::endian::native == std::endian::little ? QV_PMSG_LITTLE_ENDIAN : QV_PMSG_BIG_ENDIAN;
// The choice above treats anything not little-endian as big-endian, so a mixed byte order must not
// compile.
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

namespace {

// Conversion works in place, so after a failure the words already swapped stay swapped; the
// message can be neither used nor converted again.
constexpr int kFail = QV_PMSG_RC_FAILED;
constexpr uint32_t kSelection = 0x08000000, kClass = 0x04000000;

// One command or response: the bytes it may touch.
struct Unit {
    uint8_t* p;
    // Starts as the room available and is narrowed to the length in the unit's own first word once
    // that is converted.
    uint64_t len;
    uint32_t code = 0;
    uint64_t area_off = 0, area_len = 0;  // the value-data area

    // Subtracting after the first test avoids the overflow that off + n could have. With len 40,
    // (36, 4) passes, (38, 4) fails because only 2 bytes remain, and (40, 0) passes.
    bool has(uint64_t off, uint64_t n) const { return off <= len && n <= len - off; }
    bool s16(uint64_t off) {
        if (!has(off, 2)) return false;
        // Reading big-endian and storing little-endian reverses the bytes on either kind of
        // machine, so the same code serves both directions. A second call would undo the first:
        // each word must be converted exactly once.
        qv::put_le16(p + off, qv::get_be16(p + off));
        return true;
    }
    bool s32(uint64_t off) {
        if (!has(off, 4)) return false;
        qv::put_le32(p + off, qv::get_be32(p + off));
        return true;
    }
    bool s64(uint64_t off) {
        if (!has(off, 8)) return false;
        qv::put_le64(p + off, qv::get_be64(p + off));
        return true;
    }
    bool words(uint64_t from, uint64_t to) {  // inclusive
        // words(32, 44) converts the four words at 32, 36, 40 and 44. For n words the caller
        // passes from + 4 * n - 4 as the end.
        for (uint64_t o = from; o <= to; o += 4)
            if (!s32(o)) return false;
        return true;
    }
    uint32_t rd(uint64_t off) const {
        // Copies in local byte order without a bounds check, so the word must already have been
        // checked, and converted unless the value reads the same in both orders.
        uint32_t v;
        std::memcpy(&v, p + off, 4);
        return v;
    }
    // n converted words at `off`, with n read from the converted word at `count_at`.
    bool counted_words(uint64_t count_at, uint64_t off) {
        if (!s32(count_at)) return false;
        // Held in 64 bits, so 4 * n cannot wrap before the bounds check.
        uint64_t n = rd(count_at);
        if (!has(off, 4 * n)) return false;
        // With n == 0 the inclusive end lies before the start, and at offset 0 it would wrap to a
        // huge value; the n == 0 test accepts the empty list even if words() then fails.
        return words(off, off + 4 * n - 4) || n == 0;
    }
    // 20 bytes: two 16-bit fields at 0 and 2, then four words at 4 to 16.
    bool handle(uint64_t off) { return s16(off) && s16(off + 2) && words(off + 4, off + 16); }
};

// Returns from the enclosing function, so it fits only functions that return a result code.
#define TRY(x)                  \
    do {                        \
        if (!(x)) return kFail; \
    } while (0)

// No range check here: the caller must bound t before indexing the table.
uint16_t cu_dtc_flags(uint32_t t) { return cu_dtc_table_1[t]; }

bool is_array(uint32_t t) { return t >= QV_INT32_ARRAY && t <= QV_SD_PTR_ARRAY; }

// One value slot at `slot` (offset in the unit) whose anchors count from
// `base` and must stay within `area` bytes.
int convert_value(Unit& u, uint64_t base, uint64_t area, uint32_t t, uint64_t slot, bool in_sd,
                  int depth) {
    // A type outside the known range is no error: its slot is left unconverted.
    if (t > QV_SD_PTR_ARRAY || t <= QV_NONE) return 0;
    // The top slot has depth 0. The longest chain the type rules permit, an array of structured
    // data holding an array, reaches its innermost elements at depth 3.
    if (depth > 4) return kFail;
    // Structured data may not contain structured data, directly or through an array; in_sd carries
    // that rule down the recursion.
    if (in_sd && (t == QV_SD_PTR || t == QV_SD_PTR_ARRAY)) return kFail;
    switch (t) {
        case QV_INT32:
        case QV_UINT32:
        case QV_FLOAT32:
            TRY(u.s32(slot));
            return 0;
        case QV_INT64:
        case QV_UINT64:
        case QV_FLOAT64:
            TRY(u.s64(slot));
            return 0;
        case QV_SBS_PTR:
            return kFail;
        default:
            break;
    }
    TRY(u.s32(slot) && u.s32(slot + 4));
    const uint32_t off = u.rd(slot), len = u.rd(slot + 4);
    // An absent value: its length is not examined and there is no indirect data to convert.
    if (off == QV_PMSG_NULL_OFFSET) return 0;
    // The sum is formed in 64 bits, so offset 0xFFFFFFF0 with length 0x20 is refused instead of
    // wrapping to a small number.
    if (uint64_t{off} + len > area) return kFail;
    const uint64_t d = base + off;
    switch (t) {
        // Text is a byte sequence and has no byte order.
        case QV_CHAR_PTR:
            return 0;
        case QV_BINARY_PTR:
            // Just the leading length word has a byte order; the bytes after it stay as they are.
            TRY(len >= 4 && u.s32(d));
            return 0;
        case QV_RSRC_HANDLE_PTR:
            TRY(len >= 20 && u.handle(d));
            return 0;
        default:
            break;
    }
    // structured data or array: count and spare, then the table
    TRY(len >= 8 && u.s32(d) && u.s32(d + 4));
    const uint64_t count = u.rd(d);
    const bool sd = t == QV_SD_PTR;
    // A structured-data element is type, spare and value, 16 bytes; an array element is the bare
    // 8-byte value. Two structured-data elements thus need 8 + 2 * 16 = 40 bytes.
    const uint64_t stride = sd ? 16 : 8;
    TRY(8 + stride * count <= len);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t e = d + 8 + stride * i;
        uint32_t et;
        if (sd) {
            TRY(u.s32(e) && u.s32(e + 4));
            et = u.rd(e);
        } else {
            // Array types lie at a fixed distance from their element types, so QV_INT32_ARRAY
            // yields QV_INT32.
            et = t - (QV_INT32_ARRAY - QV_INT32);
        }
        // Nested anchors count from the start of this table and must stay within its len bytes, so
        // d and len replace base and area.
        if (int rc = convert_value(u, d, len, et, sd ? e + 8 : e, sd || in_sd, depth + 1))
            return rc;
    }
    return 0;
}

// A value of type `t` (structured data when not named) in the unit's area.
int value_at(Unit& u, uint64_t slot, uint32_t t = QV_SD_PTR) {
    // Needs set_area to have run, since the slot's anchor is resolved against that area.
    return convert_value(u, u.area_off, u.area_len, t, slot, false, 0);
}

// Each 24-byte record holds four words and a value slot at +16 whose type is the word at +8, so
// the words must be converted before the value.
int attrs(Unit& u, uint64_t count, uint64_t first) {
    TRY(u.has(first, 24 * count));
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t r = first + 24 * i;
        TRY(u.words(r, r + 12));
        if (int rc = value_at(u, r + 16, u.rd(r + 8))) return rc;
    }
    return 0;
}

int error_block(Unit& u, uint64_t at) {
    TRY(u.has(at, 20));
    // Zero reads the same in either byte order, so it can be tested before conversion. Without an
    // error the block's other words stay unconverted.
    if (u.rd(at) == 0) return 0;
    TRY(u.words(at, at + 16));
    const uint64_t off = u.rd(at + 12), n = u.rd(at + 16);
    if (n == 0) return 0;
    // The argument offset counts from the start of the unit, not from its value-data area. Each
    // argument takes 16 bytes: its type at 0 and its value at 8.
    TRY(off != QV_PMSG_NULL_OFFSET && u.has(off, 16 * n));
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t a = off + 16 * i;
        TRY(u.s32(a));
        // An int (0) and a long (1) are 32 bits in the value's first four
        // bytes, as on the console's 32-bit build (the other four are 0 and
        // stay as they are); long long (2) and double (3) take all eight.
        switch (u.rd(a)) {
            case 0:
            case 1:
            case 5:
                TRY(u.s32(a + 8));
                break;
            case 2:
            case 3:
                TRY(u.s64(a + 8));
                break;
            default:
                break;
        }
    }
    return 0;
}

int target(Unit& u, bool selection_allowed = true) {
    // The code's bits choose the form at 32: a selection takes two words, a class one, anything
    // else a 20-byte handle. All forms occupy 32 to 51, so callers continue at 52.
    if (u.code & (kSelection | kClass)) {
        if ((u.code & kSelection) && !selection_allowed) return kFail;
        TRY(u.s32(32));
        if (u.code & kSelection) TRY(u.s32(36));
        return 0;
    }
    TRY(u.handle(32));
    return 0;
}

int variety_pairs(Unit& u, uint64_t off_at, uint64_t count_at) {
    // The offset and count words must already be converted. The offset counts from the start of
    // the unit, and a count of 0 leaves it unexamined.
    const uint64_t off = u.rd(off_at), n = u.rd(count_at);
    if (n == 0) return 0;
    TRY(u.has(off, 8 * n));
    TRY(u.words(off, off + 8 * n - 4));
    return 0;
}

int locale_block(Unit& u, uint64_t off_at) {
    const uint64_t off = u.rd(off_at);
    TRY(u.has(off, QV_PMSG_LOCALE_INFO_HDR));
    // Bytes 4 to 7 are the version and spare bytes and need no swap; the seven text offsets follow
    // at 8 to 32.
    TRY(u.s32(off) && u.words(off + 8, off + 32));
    return 0;
}

// ---- commands ----
int c_nothing(Unit&) { return 0; }
// Command handlers start at 32, because the caller has already converted the eight header words.
int c_two(Unit& u) { return u.words(32, 36) ? 0 : kFail; }
int c_session_info(Unit& u) {
    return u.words(32, 44) && u.s64(48) && u.s64(56) && u.words(64, 92) ? 0 : kFail;
}
int c_session_start(Unit& u) {
    // Must come first: it converts the word at 32, which locale_block reads as an offset.
    if (int rc = c_session_info(u)) return rc;
    return locale_block(u, 32);
}
int c_register(Unit& u) {
    if (int rc = target(u)) return rc;
    TRY(u.words(52, 60) && u.counted_words(64, 68));
    return 0;
}
int c_query(Unit& u) {
    if (int rc = target(u)) return rc;
    TRY(u.s32(52) && u.counted_words(56, 60));
    return 0;
}
int c_def(Unit& u) { return u.words(32, 44) && u.counted_words(48, 52) ? 0 : kFail; }
int c_validate(Unit& u) {
    TRY(u.s32(32));
    const uint64_t n = u.rd(32);
    TRY(u.has(36, 20 * n));
    for (uint64_t i = 0; i < n; ++i) TRY(u.handle(36 + 20 * i));
    return 0;
}
int c_define(Unit& u) {
    if (int rc = value_at(u, 32)) return rc;
    TRY(u.s32(40) && u.s32(44));
    // The word at 44, converted just above, is the number of attribute records that start at 48.
    return attrs(u, u.rd(44), 48);
}
int c_handle_value(Unit& u) {
    TRY(u.handle(32) && u.s32(52));
    return value_at(u, 56);
}
int c_set(Unit& u) {
    if (int rc = target(u)) return rc;
    TRY(u.s32(52));
    return attrs(u, u.rd(52), 56);
}
int c_action1(Unit& u) {
    if (int rc = target(u, false)) return rc;
    TRY(u.s32(52));
    return value_at(u, 56);
}
int c_negotiate(Unit& u) {
    TRY(u.words(32, 36) && u.counted_words(40, 44));
    return locale_block(u, 32);
}
int c_action(Unit& u) {
    if (int rc = target(u, false)) return rc;
    // Skips 56 to 63: that is a value slot, converted by value_at below, and swapping it here too
    // would undo the conversion.
    TRY(u.s32(52) && u.counted_words(64, 68));
    return value_at(u, 56);
}
int c_online(Unit& u) {
    TRY(u.handle(32) && u.s32(52) && u.counted_words(64, 68));
    return value_at(u, 56);
}

// ---- responses ----
int r_nothing(Unit&) { return 0; }
// Response handlers start at 56, after the 32-byte header, the 20-byte error block and one
// reserved word.
int r_two(Unit& u) { return u.words(56, 60) ? 0 : kFail; }
int r_event(Unit& u) {
    TRY(u.s32(56) && u.handle(60) && u.words(80, 84) && u.s64(88) && u.s32(96) && u.s32(100));
    return attrs(u, u.rd(100), 104);
}
int r_enumerate(Unit& u) {
    TRY(u.s16(56) && u.s16(58) && u.words(60, 80));
    const uint64_t n = u.rd(80);
    TRY(u.has(84, 20 * n));
    for (uint64_t i = 0; i < n; ++i) TRY(u.handle(84 + 20 * i));
    return 0;
}
int r_query(Unit& u) {
    TRY(u.s16(56) && u.s16(58) && u.words(60, 84));
    return attrs(u, u.rd(84), 88);
}
int r_class_def(Unit& u) {
    TRY(u.words(56, 60) && u.s16(64) && u.s16(66) && u.words(68, 112));
    const uint64_t n = u.rd(112);
    TRY(u.has(116, 12 * n));
    TRY(n == 0 || u.words(116, 116 + 12 * n - 4));
    return 0;
}
int r_pattr(Unit& u) {
    TRY(u.words(56, 92));
    if (int rc = variety_pairs(u, 88, 92)) return rc;
    // The slot's type is the word at 84, converted by the first statement.
    return value_at(u, 96, u.rd(84));
}
int r_dattr(Unit& u) {
    // The gap from 104 to 127 holds three value slots of the type at 84; the loop below converts
    // them.
    TRY(u.words(56, 100) && u.words(128, 148));
    if (int rc = variety_pairs(u, 92, 96)) return rc;
    for (uint64_t at : {104, 112, 120})
        if (int rc = value_at(u, at, u.rd(84))) return rc;
    return 0;
}
int r_sd_def(Unit& u) {
    TRY(u.words(56, 72));
    const uint64_t n = u.rd(72);
    TRY(u.has(76, 20 * n));
    TRY(n == 0 || u.words(76, 76 + 20 * n - 4));
    return 0;
}
int r_valid_values(Unit& u) {
    TRY(u.words(56, 76));
    uint32_t t = u.rd(64);
    // Taken before t is reduced to its element type; for structured data each entry names its own
    // type at +24.
    const bool sd = t == QV_SD_PTR || t == QV_SD_PTR_ARRAY;
    if (is_array(t)) t -= QV_INT32_ARRAY - QV_INT32;
    const uint64_t n = u.rd(76);
    TRY(u.has(80, 32 * n));
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t e = 80 + 32 * i;
        // An entry has two 8-byte value slots and then four words. The words go first because the
        // type at +24 may decide how the slots are converted.
        TRY(u.words(e + 16, e + 28));
        uint32_t et = sd ? u.rd(e + 24) : t;
        if (is_array(et)) et -= QV_INT32_ARRAY - QV_INT32;
        if (int rc = value_at(u, e, et)) return rc;
        // The range test guards the table index. The second slot is converted only for types that
        // have flag 0x20.
        if (et <= QV_SD_PTR_ARRAY && (cu_dtc_flags(et) & 0x20))
            if (int rc = value_at(u, e + 8, et)) return rc;
    }
    return 0;
}
int r_actions(Unit& u) {
    TRY(u.s16(56) && u.s16(58) && u.s32(60));
    const uint64_t n = u.rd(60);
    TRY(u.has(64, 40 * n));
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t r = 64 + 40 * i;
        TRY(u.words(r, r + 36));
        // Runs after the record's ten words are converted, since it reads its offset at +24 and
        // its count at +28.
        if (int rc = variety_pairs(u, r + 24, r + 28)) return rc;
    }
    return 0;
}
int r_change(Unit& u) { return u.s16(56) && u.s16(58) && u.words(60, 76) ? 0 : kFail; }
int r_define(Unit& u) {
    // Covers 56 to 79; the second group then follows at 80.
    if (int rc = r_change(u)) return rc;
    return u.s16(80) && u.s16(82) && u.words(84, 100) ? 0 : kFail;
}
int r_set(Unit& u) {
    TRY(u.s16(56) && u.s16(58) && u.words(60, 84));
    const uint64_t n = u.rd(84);
    TRY(u.has(88, 24 * n));
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t r = 88 + 24 * i;
        // A record is a 20-byte error block and one word at +20. That word is converted even when
        // the block reports no error.
        if (int rc = error_block(u, r)) return rc;
        TRY(u.s32(r + 20));
    }
    return 0;
}
int r_action(Unit& u) {
    TRY(u.s16(56) && u.s16(58) && u.words(60, 84));
    const uint64_t n = u.rd(84);
    TRY(u.has(88, 8 * n));
    for (uint64_t i = 0; i < n; ++i)
        if (int rc = value_at(u, 88 + 8 * i)) return rc;
    return 0;
}

// A null handler means that the code is refused in that direction.
struct Entry {
    uint32_t code;
    int (*command)(Unit&);
    int (*response)(Unit&);
};

// Indexed by code & 0xFFFFFF; used only when the full code matches.
constexpr Entry kTable[56] = {
    {0xFFFFFFFF, nullptr, nullptr},
    {0x00000001, c_session_start, r_two},
    {0x00000002, c_two, r_two},
    {0x48000003, c_register, r_nothing},
    {0x40000004, c_register, r_nothing},
    {0x44000005, c_register, r_nothing},
    {0x20000006, nullptr, r_event},
    {0x20000007, nullptr, r_event},
    {0x10000008, c_nothing, r_nothing},
    {0x00000009, c_two, r_enumerate},
    {0x8800000A, c_query, r_query},
    {0x0800000B, c_query, r_query},
    {0x8000000C, c_query, r_query},
    {0x0000000D, c_query, r_query},
    {0x0400000E, c_query, r_query},
    {0x0400000F, c_query, r_query},
    {0x00000010, c_two, r_class_def},
    {0x00000011, c_def, r_pattr},
    {0x00000012, c_def, r_dattr},
    {0x00000013, nullptr, nullptr},
    {0x00000014, c_def, r_sd_def},
    {0x00000015, c_def, r_valid_values},
    {0x00000016, c_def, r_actions},
    {0x00000017, nullptr, nullptr},
    {0x00000018, nullptr, nullptr},
    {0x00000019, c_validate, r_change},
    {0x0000001A, c_define, r_define},
    {0x0000001B, c_handle_value, r_define},
    {0x0000001C, c_two, r_change},
    {0x0000001D, nullptr, nullptr},
    {0x8800001E, c_set, r_set},
    {0x8000001F, c_set, r_set},
    {0x04000020, c_set, r_set},
    {0x80000021, c_action1, r_action},
    {0x04000022, c_action1, r_action},
    {0x80000023, nullptr, nullptr},
    {0x80000024, nullptr, nullptr},
    {0x80000025, nullptr, nullptr},
    {0x80000026, c_handle_value, r_change},
    {0x80000027, c_handle_value, r_change},
    {0x80000028, c_handle_value, r_change},
    {0x80000029, nullptr, nullptr},
    {0x8000002A, nullptr, nullptr},
    {0x8000002B, nullptr, nullptr},
    {0x0000002C, c_negotiate, r_two},
    {0x0000002D, c_two, r_two},
    {0x0000002E, c_session_info, r_two},
    {0x0000002F, nullptr, nullptr},
    {0x20000030, nullptr, r_event},
    {0x20000031, nullptr, r_event},
    {0x02000032, c_nothing, r_two},
    {0x80000033, c_action, r_action},
    {0x04000034, c_action, r_action},
    {0x80000035, c_online, r_change},
    {0x80000036, c_handle_value, r_change},
    {0x01000037, c_two, r_two},
};

const Entry* lookup(uint32_t code) {
    // The low 24 bits select the row and the full code must then match: 0x48000003 finds row 3,
    // while 0x00000003 is refused. Row 0 holds 0xFFFFFFFF, so code 0 never matches.
    uint32_t i = code & 0xFFFFFF;
    if (i >= 56 || kTable[i].code != code) return nullptr;
    return &kTable[i];
}

// Names the unit's value-data area once it is converted; it must lie inside.
bool set_area(Unit& u, uint64_t off_at) {
    uint32_t off = u.rd(off_at), len = u.rd(off_at + 4);
    if (off == QV_PMSG_NULL_OFFSET) {
        // Without an area, length 0 makes every anchor that needs indirect bytes fail; plain
        // numbers and absent values still convert.
        u.area_off = u.len;
        u.area_len = 0;
        return true;
    }
    if (!u.has(off, len)) return false;
    u.area_off = off;
    u.area_len = len;
    return true;
}

}  // namespace

extern "C" {

int qv_pmsg_cnv_required_1(void* header, int* convert) {
    auto* h = static_cast<uint8_t*>(header);
    // Byte 5 is a single byte and can be read before any swap. Marks 0 and 3 are refused.
    const uint8_t mark = h[5] & 3;
    if (mark != QV_PMSG_BIG_ENDIAN && mark != QV_PMSG_LITTLE_ENDIAN)
        return QV_PMSG_RC_BAD_BYTE_ORDER;
    if (mark == qv_pmsg_arch_props) {
        *convert = 0;
        return 0;
    }
    // Swaps the message length alone, which the later steps read in local order. The mark in byte
    // 5 does not change, so a second call would swap the length back.
    qv::put_le32(h, qv::get_be32(h));
    *convert = 1;
    return 0;
}

// Requires qv_pmsg_cnv_required_1 to have converted the length word first, as it bounds all the
// checks here.
int qv_pmsg_convert_rmccp_hdr_1(void* group, int count) {
    auto* g = static_cast<uint8_t*>(group);
    if (g[6] != QV_PMSG_PROTO_CLIENT) return QV_PMSG_RC_BAD_PROTO_TYPE;
    uint32_t total;
    std::memcpy(&total, g, 4);
    Unit u{g, total};
    TRY(u.s32(8) && u.s16(12) && u.s16(14) && u.words(16, 24));
    // A positive argument overrides the header's unit count. A header count that is zero, or
    // negative when read as signed, converts no offsets and returns 0.
    int64_t n = count > 0 ? count : int32_t(u.rd(24));
    if (n <= 0) return 0;
    TRY(u.has(28, 4 * uint64_t(n)));
    return qv_pmsg_convert_rmccp_offsets_1(g + 28, int(n));
}

// Makes no bounds check: the caller must guarantee 4 * count bytes, as the header routine does
// before calling.
int qv_pmsg_convert_rmccp_offsets_1(void* first_offset, int count) {
    auto* p = static_cast<uint8_t*>(first_offset);
    for (int i = 0; i < count; ++i) qv::put_le32(p + 4 * i, qv::get_be32(p + 4 * i));
    return 0;
}

// Requires the group header and all unit offsets to be converted already.
int qv_pmsg_convert_rmccp_commands_1(void* group) {
    auto* g = static_cast<uint8_t*>(group);
    uint32_t total, count;
    std::memcpy(&total, g, 4);
    std::memcpy(&count, g + 24, 4);
    Unit whole{g, total};
    TRY(whole.has(28, 4 * uint64_t(count)));
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t start = whole.rd(28 + 4 * i);
        // A unit ends where the next one starts, the last at the group's end. With total 200 and
        // offsets 36 and 100, the units span 64 and 100 bytes; 36 is also the lowest start allowed
        // for two units.
        const uint64_t end = i + 1 < count ? whole.rd(28 + 4 * (i + 1)) : total;
        TRY(start >= 28 + 4 * uint64_t(count) && start <= end && end <= total);
        Unit u{g + start, end - start};
        TRY(u.words(0, 28));
        // The unit's own length may be shorter than its span but not longer; from here on it is
        // the limit for the handler.
        TRY(u.rd(0) <= u.len);
        u.len = u.rd(0);
        u.code = u.rd(4);
        TRY(set_area(u, 20));
        const Entry* e = lookup(u.code);
        if (!e || !e->command) return kFail;
        if (int rc = e->command(u)) return rc;
    }
    return 0;
}

int qv_pmsg_convert_rmccp_response_1(void* response, qv_uint32_t length) {
    Unit u{static_cast<uint8_t*>(response), length};
    TRY(u.words(0, 24));
    // The length word can be judged only after conversion, so the caller's byte count bounds the
    // first swaps and the unit's own length those that follow.
    TRY(u.rd(0) <= length);
    u.len = u.rd(0);
    u.code = u.rd(4);
    TRY(set_area(u, 20));
    // Comes after the narrowing of u.len, so the error arguments are held to the response's own
    // length.
    if (int rc = error_block(u, 32)) return rc;
    const Entry* e = lookup(u.code);
    if (!e || !e->response) return kFail;
    return e->response(u);
}

}  // extern "C"
