// Byte order over every command and response code.  A message is built
// little-endian from a table that says, per code, which words of the body are
// 16-, 32- or 64-bit and where counted records, values, variety lists and
// locale blocks lie.  While building, every converted field is noted; the
// reference swap reverses exactly those fields.  Converting the swapped
// message back must give the original bytes.  Bytes no converter may touch
// (texts, spare slot halves, unknown value types, reserved words, an error
// block whose number is 0) are filled with a pattern in which neighbouring
// bytes always differ, so a stray swap shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "nodeutil/cu_ext.h"
#include "qv/coding.h"
#include "wireconv/qv_pmsg.h"

namespace {

constexpr bool kLittle = std::endian::native == std::endian::little;
constexpr uint32_t kSelection = 0x08000000, kClass = 0x04000000;
constexpr uint32_t kNullSd = 0x10000;  // builder's name for an absent structured-data value

size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Bytes in little-endian order, and the fields a converter must reverse.
struct Blob {
    std::vector<uint8_t> b;
    std::vector<std::pair<size_t, int>> marks;

    size_t size() const { return b.size(); }
    void grow(size_t n) {
        while (b.size() < n) b.push_back(uint8_t(b.size() * 37 + 11));
    }
    void pad8() { b.resize(align8(b.size()), 0); }
    void raw(size_t o, uint64_t v, int w) {
        grow(o + w);
        w == 2   ? qv::put_le16(&b[o], uint16_t(v))
        : w == 4 ? qv::put_le32(&b[o], uint32_t(v))
                 : qv::put_le64(&b[o], v);
    }
    void mark(size_t o, int w) {
        grow(o + w);
        marks.push_back({o, w});
    }
    void put(size_t o, uint64_t v, int w) { raw(o, v, w), mark(o, w); }
    void words(size_t from, size_t to) {  // inclusive
        for (size_t o = from; o <= to; o += 4) mark(o, 4);
    }
    void handle(size_t o) { mark(o, 2), mark(o + 2, 2), words(o + 4, o + 16); }
    void overlay(size_t at, const Blob& x) {
        grow(at + x.size());
        std::copy(x.b.begin(), x.b.end(), b.begin() + at);
        for (auto [o, w] : x.marks) marks.push_back({at + o, w});
    }
    size_t append(const Blob& x) {
        const size_t at = size();
        overlay(at, x);
        pad8();
        return at;
    }
};

// The reference swap: reverse every noted field; no field may be noted twice.
std::vector<uint8_t> swapped(const Blob& m) {
    std::vector<uint8_t> out = m.b;
    std::vector<bool> seen(out.size());
    for (auto [o, w] : m.marks) {
        for (int i = 0; i < w; ++i) {
            EXPECT_FALSE(seen[o + i]) << "field at " << o << " noted twice";
            seen[o + i] = true;
        }
        std::reverse(out.begin() + o, out.begin() + o + w);
    }
    return out;
}

// ---- values ----

uint32_t base_type(uint32_t t) { return t >= QV_INT32_ARRAY && t <= QV_SD_PTR_ARRAY ? t - 11 : t; }

// A value's slot and indirect data (offsets inside counted from the data's start).
struct Val {
    Blob slot, data;
    bool anchored = false;
};

Val value(uint32_t t);

// Writes the value's slot at `slot_at` of `sb` and appends its data to `db`.
void place(Blob& sb, size_t slot_at, Val v, Blob& db) {
    if (v.anchored) {
        const uint32_t len = uint32_t(align8(v.data.size()));
        v.slot.put(0, db.append(v.data), 4);
        v.slot.put(4, len, 4);
    }
    sb.overlay(slot_at, v.slot);
}

// Structured data or an array: count and spare, the table, then the elements' data.
void aggregate(Blob& d, const std::vector<uint32_t>& types, bool sd) {
    const size_t stride = sd ? 16 : 8, n = types.size();
    d.put(0, n, 4);
    d.put(4, 0x5A5A0000u | uint32_t(n), 4);
    d.grow(8 + stride * n);
    for (size_t i = 0; i < n; ++i) {
        size_t e = 8 + stride * i;
        if (sd) {
            d.put(e, types[i], 4);
            d.put(e + 4, 0xC0DE0000u | uint32_t(i), 4);
            e += 8;
        }
        place(d, e, value(types[i]), d);
    }
}

const std::vector<uint32_t> kSdElementTypes = {2,  3,  4,  5,  6,  7,  8,  9,  10,
                                               13, 14, 15, 16, 17, 18, 19, 20, 21};

Val value(uint32_t t) {
    Val v;
    v.slot.grow(8);
    v.anchored = t >= QV_CHAR_PTR && t <= QV_SD_PTR_ARRAY;
    switch (t) {
        case QV_INT32:
        case QV_UINT32:
        case QV_FLOAT32:
            v.slot.put(0, 0xA0B0C000u | t, 4);
            break;
        case QV_INT64:
        case QV_UINT64:
        case QV_FLOAT64:
            v.slot.put(0, 0x0102030405060700ull | t, 8);
            break;
        case kNullSd:
            v.slot.put(0, QV_PMSG_NULL_OFFSET, 4);
            v.slot.put(4, 0, 4);
            break;
        case QV_CHAR_PTR:
            v.data.b.assign({'t', 'e', 'x', 't', 0});
            break;
        case QV_BINARY_PTR:
            v.data.put(0, 5, 4);
            v.data.grow(9);
            break;
        case QV_RSRC_HANDLE_PTR:
            v.data.handle(0);
            break;
        case QV_SD_PTR:
            aggregate(v.data, kSdElementTypes, true);
            break;
        case QV_SD_PTR_ARRAY:
            aggregate(v.data, {QV_SD_PTR, kNullSd}, false);
            break;
        default:
            if (v.anchored) aggregate(v.data, {base_type(t), base_type(t)}, false);
            break;  // QV_UNKNOWN, QV_NONE and types above 22: the slot is left alone
    }
    return v;
}

// Every type an attribute may carry across the wire, plus ones the converter
// must leave alone; a structured byte string is refused and tested apart.
const std::vector<uint32_t> kAttrTypes = {0,  1,  2,  3,  4,  5,  6,  7,  8,       9,  10, 11,   13,
                                          14, 15, 16, 17, 18, 19, 20, 21, kNullSd, 22, 23, 0x100};

// ---- the table ----

enum class K : uint8_t {
    W16,    // a
    W32,    // words a .. b
    W64,    // a
    Hnd,    // handle at a
    Tgt,    // class name (and selection) offsets, or a handle, at +32
    Val,    // structured-data value at a
    TVal,   // value at a of the type in word b
    Loc,    // locale block at the offset in word a
    Var,    // variety pairs at the offset in word a, count in word b
    Words,  // counted from here on: count in word a, records from b
    Hnds,   //
    Attrs,  //
    Recs3,  // resource managers
    Recs5,  // structured-data element definitions
    ErrAttrs,
    SdVals,
    Valid,  // data type in word c
    Actions,
};
struct S {
    K k;
    uint16_t a = 0, b = 0, c = 0;
};

size_t record_size(K k) {
    constexpr std::pair<K, size_t> kSizes[] = {{K::Words, 4},  {K::Hnds, 20},  {K::Attrs, 24},
                                               {K::Recs3, 12}, {K::Recs5, 20}, {K::ErrAttrs, 24},
                                               {K::SdVals, 8}, {K::Valid, 32}, {K::Actions, 40}};
    for (auto [kind, size] : kSizes)
        if (kind == k) return size;
    return 0;
}
size_t record_count(K k) { return k == K::Attrs ? kAttrTypes.size() : k == K::Valid ? 4 : 2; }

using Steps = std::vector<S>;
const Steps kNone = {};
const Steps kTwoC = {{K::W32, 32, 36}}, kTwoR = {{K::W32, 56, 60}};
const Steps kSessionInfoC = {{K::W32, 32, 44}, {K::W64, 48}, {K::W64, 56}, {K::W32, 64, 92}};
const Steps kSessionStartC = {
    {K::W32, 32, 44}, {K::W64, 48}, {K::W64, 56}, {K::W32, 64, 92}, {K::Loc, 32}};
const Steps kRegisterC = {{K::Tgt}, {K::W32, 52, 64}, {K::Words, 64, 68}};
const Steps kEventR = {{K::W32, 56, 56}, {K::Hnd, 60},      {K::W32, 80, 84},
                       {K::W64, 88},     {K::W32, 96, 100}, {K::Attrs, 100, 104}};
const Steps kEnumerateR = {{K::W16, 56}, {K::W16, 58}, {K::W32, 60, 80}, {K::Hnds, 80, 84}};
const Steps kQueryC = {{K::Tgt}, {K::W32, 52, 56}, {K::Words, 56, 60}};
const Steps kQueryR = {{K::W16, 56}, {K::W16, 58}, {K::W32, 60, 84}, {K::Attrs, 84, 88}};
const Steps kDefC = {{K::W32, 32, 48}, {K::Words, 48, 52}};
const Steps kClassDefR = {
    {K::W32, 56, 60}, {K::W16, 64}, {K::W16, 66}, {K::W32, 68, 112}, {K::Recs3, 112, 116}};
const Steps kPattrR = {{K::W32, 56, 92}, {K::Var, 88, 92}, {K::TVal, 96, 84}};
const Steps kDattrR = {{K::W32, 56, 100},  {K::W32, 128, 148}, {K::Var, 92, 96},
                       {K::TVal, 104, 84}, {K::TVal, 112, 84}, {K::TVal, 120, 84}};
const Steps kSdDefR = {{K::W32, 56, 72}, {K::Recs5, 72, 76}};
const Steps kValidR = {{K::W32, 56, 76}, {K::Valid, 76, 80, 64}};
const Steps kActionsR = {{K::W16, 56}, {K::W16, 58}, {K::W32, 60, 60}, {K::Actions, 60, 64}};
const Steps kValidateC = {{K::W32, 32, 32}, {K::Hnds, 32, 36}};
const Steps kChangeR = {{K::W16, 56}, {K::W16, 58}, {K::W32, 60, 76}};
const Steps kDefineC = {{K::Val, 32}, {K::W32, 40, 44}, {K::Attrs, 44, 48}};
const Steps kDefineR = {{K::W16, 56}, {K::W16, 58}, {K::W32, 60, 76},
                        {K::W16, 80}, {K::W16, 82}, {K::W32, 84, 100}};
const Steps kHandleValueC = {{K::Hnd, 32}, {K::W32, 52, 52}, {K::Val, 56}};
const Steps kSetC = {{K::Tgt}, {K::W32, 52, 52}, {K::Attrs, 52, 56}};
const Steps kSetR = {{K::W16, 56}, {K::W16, 58}, {K::W32, 60, 84}, {K::ErrAttrs, 84, 88}};
const Steps kAction1C = {{K::Tgt}, {K::W32, 52, 52}, {K::Val, 56}};
const Steps kActionR = {{K::W16, 56}, {K::W16, 58}, {K::W32, 60, 84}, {K::SdVals, 84, 88}};
const Steps kNegotiateC = {{K::W32, 32, 40}, {K::Words, 40, 44}, {K::Loc, 32}};
const Steps kActionC = {
    {K::Tgt}, {K::W32, 52, 52}, {K::W32, 64, 64}, {K::Words, 64, 68}, {K::Val, 56}};
const Steps kOnlineC = {
    {K::Hnd, 32}, {K::W32, 52, 52}, {K::W32, 64, 64}, {K::Words, 64, 68}, {K::Val, 56}};

struct Row {
    uint32_t code;
    const Steps* command;  // null: the code has no command converter
    const Steps* response;
};
const Row kRows[] = {
    {0x00000001, &kSessionStartC, &kTwoR},
    {0x00000002, &kTwoC, &kTwoR},
    {0x48000003, &kRegisterC, &kNone},
    {0x40000004, &kRegisterC, &kNone},
    {0x44000005, &kRegisterC, &kNone},
    {0x20000006, nullptr, &kEventR},
    {0x20000007, nullptr, &kEventR},
    {0x10000008, &kNone, &kNone},
    {0x00000009, &kTwoC, &kEnumerateR},
    {0x8800000A, &kQueryC, &kQueryR},
    {0x0800000B, &kQueryC, &kQueryR},
    {0x8000000C, &kQueryC, &kQueryR},
    {0x0000000D, &kQueryC, &kQueryR},
    {0x0400000E, &kQueryC, &kQueryR},
    {0x0400000F, &kQueryC, &kQueryR},
    {0x00000010, &kTwoC, &kClassDefR},
    {0x00000011, &kDefC, &kPattrR},
    {0x00000012, &kDefC, &kDattrR},
    {0x00000014, &kDefC, &kSdDefR},
    {0x00000015, &kDefC, &kValidR},
    {0x00000016, &kDefC, &kActionsR},
    {0x00000019, &kValidateC, &kChangeR},
    {0x0000001A, &kDefineC, &kDefineR},
    {0x0000001B, &kHandleValueC, &kDefineR},
    {0x0000001C, &kTwoC, &kChangeR},
    {0x8800001E, &kSetC, &kSetR},
    {0x8000001F, &kSetC, &kSetR},
    {0x04000020, &kSetC, &kSetR},
    {0x80000021, &kAction1C, &kActionR},
    {0x04000022, &kAction1C, &kActionR},
    {0x80000026, &kHandleValueC, &kChangeR},
    {0x80000027, &kHandleValueC, &kChangeR},
    {0x80000028, &kHandleValueC, &kChangeR},
    {0x0000002C, &kNegotiateC, &kTwoR},
    {0x0000002D, &kTwoC, &kTwoR},
    {0x0000002E, &kSessionInfoC, &kTwoR},
    {0x20000030, nullptr, &kEventR},
    {0x20000031, nullptr, &kEventR},
    {0x02000032, &kNone, &kTwoR},
    {0x80000033, &kActionC, &kActionR},
    {0x04000034, &kActionC, &kActionR},
    {0x80000035, &kOnlineC, &kChangeR},
    {0x80000036, &kHandleValueC, &kChangeR},
    {0x01000037, &kTwoC, &kTwoR},
};

// ---- building one command or response ----

// Variant 0 fills every error block and gives typed values structured-data
// types; variant 1 leaves error blocks at number 0 and uses plain types.
struct UnitBuilder {
    UnitBuilder(uint32_t c, int v, bool r) : code(c), variant(v), response(r) {}
    uint32_t code;
    int variant;
    bool response;
    Blob u, area;
    size_t var_at = 0;

    size_t extent(const S& s) const {
        switch (s.k) {
            case K::W16:
                return s.a + 2;
            case K::W32:
                return s.b + 4;
            case K::W64:
            case K::Val:
            case K::TVal:
                return s.a + 8;
            case K::Hnd:
            case K::Tgt:
                return (s.k == K::Tgt ? 32 : s.a) + 20;
            case K::Loc:
            case K::Var:
                return std::max(s.a, s.b) + 4;
            default:
                return s.b + record_size(s.k) * record_count(s.k);
        }
    }
    size_t var(Blob x) {  // a piece of the variable part, counted from the unit's start
        x.pad8();
        const size_t at = var_at;
        u.overlay(at, x);
        var_at += x.size();
        return at;
    }
    void error_block(size_t at, bool set) {
        u.grow(at + 20);
        if (!set) return u.raw(at, 0, 4);
        Blob args;
        for (uint32_t t = 0; t <= 6; ++t) {
            const size_t a = 16 * t;
            args.put(a, t, 4);
            args.grow(a + 16);
            if (t == 0 || t == 1 || t == 5) args.put(a + 8, 0x11000000u | t, 4);
            if (t == 2 || t == 3) args.put(a + 8, 0x2200000000000000ull | t, 8);
        }
        u.put(at, 0x12345, 4);
        u.words(at + 4, at + 8);
        u.put(at + 12, var(args), 4);
        u.put(at + 16, 7, 4);
    }
    void varieties(size_t off_at, size_t count_at) {
        Blob pairs;
        pairs.words(0, 12);
        u.raw(off_at, var(pairs), 4);
        u.raw(count_at, 2, 4);
    }
    void locale_block(size_t off_at) {
        Blob blk;
        const char* texts[] = {"C", "en_US", "de_DE", "fr_FR", "ja_JP", "POSIX", "."};
        size_t t = QV_PMSG_LOCALE_INFO_HDR;
        for (int i = 0; i < 7; ++i) {
            blk.put(8 + 4 * i, t, 4);
            blk.grow(t);
            blk.b.insert(blk.b.end(), texts[i], texts[i] + std::strlen(texts[i]) + 1);
            t = blk.size();
        }
        blk.pad8();
        blk.put(0, blk.size(), 4);
        u.raw(off_at, var(blk), 4);
    }
    void value_at(size_t at, uint32_t t) { place(u, at, value(t), area); }
    uint32_t typed() const { return variant == 0 ? QV_SD_PTR_ARRAY : QV_INT64; }

    void records(const S& s) {
        const size_t n = record_count(s.k), size = record_size(s.k);
        u.raw(s.a, n, 4);
        for (size_t i = 0; i < n; ++i) {
            const size_t r = s.b + size * i;
            switch (s.k) {
                case K::Words:
                    u.mark(r, 4);
                    break;
                case K::Hnds:
                    u.handle(r);
                    break;
                case K::Recs3:
                case K::Recs5:
                case K::Actions:
                    u.words(r, r + size - 4);
                    break;
                case K::Attrs:
                    u.words(r, r + 12);
                    u.raw(r + 8, kAttrTypes[i] == kNullSd ? uint32_t{QV_SD_PTR} : kAttrTypes[i], 4);
                    value_at(r + 16, kAttrTypes[i]);
                    break;
                case K::ErrAttrs:
                    error_block(r, i == 0);
                    u.mark(r + 20, 4);
                    break;
                case K::SdVals:
                    value_at(r, i == 1 ? kNullSd : uint32_t{QV_SD_PTR});
                    break;
                case K::Valid:
                    valid_value(r, s.c, i);
                    break;
                default:
                    break;
            }
            if (s.k == K::Actions) varieties(r + 24, r + 28);
        }
    }
    // Structured data: each entry names its element type (arrays stand for
    // their base type); a high value only for types with flag 0x20.
    void valid_value(size_t r, size_t type_at, size_t i) {
        static const uint32_t kElementTypes[] = {QV_INT64, QV_CHAR_PTR, QV_UINT32_ARRAY,
                                                 QV_RSRC_HANDLE_PTR_ARRAY};
        const uint32_t dt = variant == 0 ? QV_SD_PTR : QV_INT64_ARRAY;
        u.raw(type_at, dt, 4);
        u.words(r + 16, r + 28);
        uint32_t et = dt;
        if (dt == QV_SD_PTR) u.raw(r + 24, et = kElementTypes[i], 4);
        et = base_type(et);
        value_at(r, et);
        if (cu_dtc_table_1[et] & 0x20) value_at(r + 8, et);
    }

    void step(const S& s) {
        switch (s.k) {
            case K::W16:
                return u.mark(s.a, 2);
            case K::W32:
                return u.words(s.a, s.b);
            case K::W64:
                return u.mark(s.a, 8);
            case K::Hnd:
                return u.handle(s.a);
            case K::Tgt:
                if (!(code & (kSelection | kClass))) return u.handle(32);
                u.mark(32, 4);
                if (code & kSelection) u.mark(36, 4);
                return;
            case K::Val:
                return value_at(s.a, QV_SD_PTR);
            case K::TVal:
                return u.raw(s.b, typed(), 4), value_at(s.a, typed());
            case K::Loc:
                return locale_block(s.a);
            case K::Var:
                return varieties(s.a, s.b);
            default:
                return records(s);
        }
    }

    Blob build(const Steps& steps) {
        const size_t hdr = response ? 56 : 32;
        size_t end = hdr;
        for (const S& s : steps) end = std::max(end, extent(s));
        u.grow(align8(end));
        var_at = align8(end);
        if (response) error_block(32, variant == 0);
        for (const S& s : steps) step(s);
        u.grow(var_at);
        const size_t area_at = area.size() ? u.append(area) : size_t{QV_PMSG_NULL_OFFSET};
        u.put(0, u.size(), 4);
        u.put(4, code, 4);
        u.words(8, 16);
        u.put(20, area_at, 4);
        u.put(24, area.size(), 4);
        if (!response) u.mark(28, 4);
        return u;
    }
};

// A group of units behind the group header and its offset table.
Blob group(uint16_t msg_type, const std::vector<Blob>& units) {
    Blob g;
    const size_t n = units.size(), hdr = align8(28 + 4 * n);
    g.b.assign({0, 0, 0, 0, 16, QV_PMSG_LITTLE_ENDIAN, QV_PMSG_PROTO_CLIENT, 0});
    g.mark(0, 4);
    g.put(8, 0x524D4350, 4);
    g.put(12, msg_type, 2);
    g.put(14, 7, 2);
    g.put(16, 9, 4);
    g.put(20, hdr, 4);
    g.put(24, n, 4);
    g.b.resize(hdr, 0);
    for (size_t i = 0; i < n; ++i) g.put(28 + 4 * i, g.append(units[i]), 4);
    g.raw(0, g.size(), 4);
    return g;
}

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

// The first differing byte of a unit, for a readable failure.
void expect_unit_equal(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, size_t at,
                       size_t len) {
    auto a = want.begin() + at, b = got.begin() + at;
    auto [x, y] = std::mismatch(a, a + len, b);
    EXPECT_TRUE(x == a + len) << "unit " << hex(qv::get_le32(&want[at + 4])) << " differs at +"
                              << (x - a);
}

std::vector<size_t> unit_offsets(const std::vector<uint8_t>& g) {
    std::vector<size_t> at;
    for (uint32_t i = 0; i < qv::get_le32(&g[24]); ++i) at.push_back(qv::get_le32(&g[28 + 4 * i]));
    at.push_back(g.size());
    return at;
}

// Swaps the group the way a big-endian peer would have written it.
std::vector<uint8_t> foreign(const Blob& g) {
    std::vector<uint8_t> f = swapped(g);
    f[5] = QV_PMSG_BIG_ENDIAN;
    return f;
}

TEST(ByteOrderEveryCode, ResponseGroupComesBackExact) {
    if (!kLittle) GTEST_SKIP() << "the reference messages are little-endian";
    std::vector<Blob> units;
    for (int variant : {0, 1})
        for (const Row& r : kRows)
            if (r.response) units.push_back(UnitBuilder{r.code, variant, true}.build(*r.response));
    const Blob g = group(0x5253, units);
    std::vector<uint8_t> f = foreign(g);
    ASSERT_NE(g.b, f);

    int convert = -1;
    ASSERT_EQ(0, qv_pmsg_cnv_required_1(f.data(), &convert));
    ASSERT_EQ(1, convert);
    ASSERT_EQ(0, qv_pmsg_convert_rmccp_hdr_1(f.data(), 0));
    const std::vector<size_t> at = unit_offsets(f);
    ASSERT_EQ(units.size() + 1, at.size());
    for (size_t i = 0; i + 1 < at.size(); ++i) {
        const uint32_t len = uint32_t(at[i + 1] - at[i]);
        SCOPED_TRACE(hex(qv::get_le32(&g.b[at[i] + 4])));
        EXPECT_EQ(0, qv_pmsg_convert_rmccp_response_1(&f[at[i]], len));
        expect_unit_equal(g.b, f, at[i], len);
    }
    f[5] = g.b[5];  // the mark stays as it came
    EXPECT_TRUE(std::equal(g.b.begin(), g.b.begin() + at[0], f.begin())) << "group header";
}

TEST(ByteOrderEveryCode, CommandGroupComesBackExact) {
    if (!kLittle) GTEST_SKIP() << "the reference messages are little-endian";
    std::vector<Blob> units;
    for (const Row& r : kRows)
        if (r.command) units.push_back(UnitBuilder{r.code, 0, false}.build(*r.command));
    const Blob g = group(0x4344, units);
    std::vector<uint8_t> f = foreign(g);

    int convert = -1;
    ASSERT_EQ(0, qv_pmsg_cnv_required_1(f.data(), &convert));
    ASSERT_EQ(1, convert);
    ASSERT_EQ(0, qv_pmsg_convert_rmccp_hdr_1(f.data(), 0));
    EXPECT_EQ(0, qv_pmsg_convert_rmccp_commands_1(f.data()));
    f[5] = g.b[5];
    const std::vector<size_t> at = unit_offsets(g.b);
    EXPECT_TRUE(std::equal(g.b.begin(), g.b.begin() + at[0], f.begin())) << "group header";
    for (size_t i = 0; i + 1 < at.size(); ++i) expect_unit_equal(g.b, f, at[i], at[i + 1] - at[i]);
}

// A response of the other order whose code or value the table does not allow.
TEST(ByteOrderEveryCode, ResponseRefusals) {
    if (!kLittle) GTEST_SKIP() << "the reference messages are little-endian";
    const Blob query = UnitBuilder{0x8800000A, 0, true}.build(kQueryR);
    struct Case {
        const char* what;
        size_t at;
        uint32_t word;
    } cases[] = {
        {"flags differ from the table", 4, 0x0000000A},
        {"an extra flag bit", 4, 0x8800000A | 0x01000000},
        {"index past the table", 4, 0x00000038},
        {"code without converters", 4, 0x00000013},
        {"structured byte string value", 88 + 8, QV_SBS_PTR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> f = swapped(query);
        qv::put_be32(&f[c.at], c.word);
        EXPECT_EQ(QV_PMSG_RC_FAILED,
                  qv_pmsg_convert_rmccp_response_1(f.data(), uint32_t(f.size())));
    }
}

}  // namespace
