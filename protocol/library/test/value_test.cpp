// Values: sizes, protocol bytes, the client forms back, and hostile input.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wireconv/qv_pmsg.h"

namespace {

// A client value with the storage its pointers need.
struct Sample {
    qv_data_type_t type;
    qv_value_t v{};
    // The value points into these buffers, so the sample must outlive each use of v. Growing the
    // outer vector moves the inner ones without moving their bytes, so pointers handed out earlier
    // stay good.
    std::vector<std::vector<uint8_t>> keep;

    // Takes the bytes by value and moves them in, so the returned address is that of the kept
    // buffer and not of the caller's own vector.
    void* hold(std::vector<uint8_t> b) {
        keep.push_back(std::move(b));
        return keep.back().data();
    }
};

std::vector<uint8_t> bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    return {b, b + n};
}

qv_resource_handle_t handle() {
    qv_resource_handle_t h{};
    h.header = 0x00060001;
    h.id = {1, 2, 3, 4};
    return h;
}

// Lays out a 4-byte length, the text without a NUL, and four zero bytes that the length does not
// count.
qv_binary_t* binary(Sample& s, std::string text) {
    std::vector<uint8_t> b(4 + text.size() + 4);
    uint32_t n = text.size();
    std::memcpy(b.data(), &n, 4);
    std::memcpy(b.data() + 4, text.data(), text.size());
    return static_cast<qv_binary_t*>(s.hold(b));
}

// One sample per data type 1 .. 22; structured data holds one element of
// every type it may hold.
std::vector<Sample> samples() {
    // Sized once and not grown afterwards, because the code below keeps references to entries.
    // Type t sits at index t - 1.
    std::vector<Sample> out(22);
    for (int t = 1; t <= 22; ++t) out[t - 1].type = qv_data_type_t(t);
    auto& s = out;
    s[QV_INT32 - 1].v.val_int32 = -5;
    s[QV_UINT32 - 1].v.val_uint32 = 0xDEADBEEF;
    s[QV_INT64 - 1].v.val_int64 = -0x123456789;
    s[QV_UINT64 - 1].v.val_uint64 = 0xFEDCBA9876543210ull;
    s[QV_FLOAT32 - 1].v.val_float32 = 1.5f;
    s[QV_FLOAT64 - 1].v.val_float64 = -2.25;
    s[QV_CHAR_PTR - 1].v.ptr_char = const_cast<char*>("hello");
    s[QV_BINARY_PTR - 1].v.ptr_binary = binary(s[QV_BINARY_PTR - 1], "bin\x01");
    // Static because the sample keeps its address after this function returns.
    static qv_resource_handle_t h = handle();
    s[QV_RSRC_HANDLE_PTR - 1].v.ptr_rsrc_handle = &h;
    {
        std::vector<uint8_t> b(16, 0);
        // The length counts the bytes after itself: 6 covers b[4] to b[9], and the rest of the 16
        // stays zero.
        int32_t len = 6;
        std::memcpy(b.data(), &len, 4);
        b[4] = 2, b[5] = 0, b[6] = 2, b[7] = 1, b[8] = 'o', b[9] = 'k';
        s[QV_SBS_PTR - 1].v.ptr_sbs = static_cast<qv_sbs_t*>(s[QV_SBS_PTR - 1].hold(b));
    }
    // arrays of every base type, two elements each
    for (int t = QV_INT32_ARRAY; t <= QV_SD_PTR_ARRAY; ++t) {
        // The array of structured data needs the structured sample, which is not made until all
        // the other arrays exist, so it is built last.
        if (t == QV_SD_PTR_ARRAY) continue;
        auto& a = s[t - 1];
        // An 8-byte head that holds the count, then two cells of 8 bytes.
        std::vector<uint8_t> b(8 + 16, 0);
        uint32_t two = 2;
        std::memcpy(b.data(), &two, 4);
        auto* arr = static_cast<qv_array_t*>(a.hold(b));
        // Type 19 gives index 7, the sample of type 8. The cells copy its value, pointer included,
        // so the array shares storage with the base sample and the samples have to be kept
        // together.
        const Sample& base = s[t - 11 - 1];
        arr->elements[0] = base.v;
        arr->elements[1] = base.v;
        // One empty string among the elements covers text whose only byte is the NUL.
        if (t == QV_CHAR_PTR_ARRAY) arr->elements[1].ptr_char = const_cast<char*>("");
        a.v.ptr_array = arr;
    }
    // structured data: one element of each allowed type
    std::vector<int> types;
    // Leaves 18 types: 2 to 10 and 13 to 21. The two left out are refused inside structured data.
    for (int t = 2; t <= 21; ++t)
        if (t != QV_SD_PTR && t != QV_SBS_PTR) types.push_back(t);
    auto& sd = s[QV_SD_PTR - 1];
    // The head takes 8 bytes and each element 16, so the 18 elements need 296 in all.
    std::vector<uint8_t> b(8 + 16 * types.size(), 0);
    auto* p = static_cast<qv_structured_data_t*>(sd.hold(b));
    p->element_count = types.size();
    for (size_t i = 0; i < types.size(); ++i) {
        p->elements[i].data_type = qv_data_type_t(types[i]);
        p->elements[i].value = s[types[i] - 1].v;
    }
    sd.v.ptr_sd = p;
    // array of structured data: the sample and a null one
    auto& sda = s[QV_SD_PTR_ARRAY - 1];
    std::vector<uint8_t> c(8 + 16, 0);
    auto* arr = static_cast<qv_array_t*>(sda.hold(c));
    arr->element_count = 2;
    arr->elements[0].ptr_sd = p;
    // A null element is allowed here and must come back as null, which the comparison checks
    // before it looks inside.
    arr->elements[1].ptr_sd = nullptr;
    sda.v.ptr_array = arr;
    return out;
}

// Compares a client value with the sample it came from, deeply.
void expect_same(uint32_t t, const qv_value_t& a, const qv_value_t& b) {
    // A failed ASSERT leaves only this call and not the caller, so a recursive comparison goes on
    // with the next element and can report more than one failure.
    switch (t) {
        case QV_NONE:
            return;
        case QV_CHAR_PTR:
            EXPECT_STREQ(a.ptr_char, b.ptr_char);
            return;
        case QV_BINARY_PTR:
            ASSERT_EQ(a.ptr_binary->length, b.ptr_binary->length);
            EXPECT_EQ(0, std::memcmp(a.ptr_binary->data, b.ptr_binary->data, a.ptr_binary->length));
            return;
        case QV_RSRC_HANDLE_PTR:
            // The whole handle: a 4-byte header and four 4-byte id words.
            EXPECT_EQ(0, std::memcmp(a.ptr_rsrc_handle, b.ptr_rsrc_handle, 20));
            return;
        case QV_SBS_PTR:
            ASSERT_EQ(a.ptr_sbs->length, b.ptr_sbs->length);
            // Compares from the first field after the length, over as many bytes as the length
            // names.
            EXPECT_EQ(0, std::memcmp(&a.ptr_sbs->field1, &b.ptr_sbs->field1, a.ptr_sbs->length));
            return;
        case QV_SD_PTR:
            ASSERT_EQ(a.ptr_sd == nullptr, b.ptr_sd == nullptr);
            if (!a.ptr_sd) return;
            ASSERT_EQ(a.ptr_sd->element_count, b.ptr_sd->element_count);
            for (uint32_t i = 0; i < a.ptr_sd->element_count; ++i) {
                ASSERT_EQ(a.ptr_sd->elements[i].data_type, b.ptr_sd->elements[i].data_type);
                // Elements may be arrays with pointers of their own, so each goes back through the
                // same function under its own type.
                expect_same(a.ptr_sd->elements[i].data_type, a.ptr_sd->elements[i].value,
                            b.ptr_sd->elements[i].value);
            }
            return;
        default:
            // Tested after the pointer types above, so what falls through below is a plain number
            // held in the cell itself.
            if (t >= QV_INT32_ARRAY) {
                ASSERT_EQ(a.ptr_array->element_count, b.ptr_array->element_count);
                for (uint32_t i = 0; i < a.ptr_array->element_count; ++i)
                    expect_same(t - 11, a.ptr_array->elements[i], b.ptr_array->elements[i]);
                return;
            }
            // Compares the full 8 bytes of the cell. For a 32-bit type that includes the half its
            // number does not use, so both sides must agree there too.
            EXPECT_EQ(a.val_uint64, b.val_uint64) << "type " << t;
    }
}

// A message area: the slot at +0, indirect data from +8.
struct Built {
    // Aligned to 8 because the in-place form writes pointers into the area.
    alignas(8) uint8_t area[2048];
    uint32_t next = 8;
    qv_pmsg_value_t* slot() { return reinterpret_cast<qv_pmsg_value_t*>(area); }
};

// Filling with 0xEE first means a byte the builder fails to write does not pass for a zero. It
// also resets next, so one Built can be used again.
int build(cu_iconv_t* conv, const Sample& s, Built& b) {
    std::memset(b.area, 0xEE, sizeof b.area);
    b.next = 8;
    return qv_pmsg_build_conv_protocol_value_1(conv, 0, s.type, &s.v, b.slot(), b.area,
                                               sizeof b.area, &b.next);
}

// Runs each sample through the size call, the builder, the in-place form and the packed form. The
// in-place result is compared while its message is alive, the packed one after its message is
// gone.
TEST(Values, EveryTypeSizedBuiltAndBackInAllClientForms) {
    for (auto& s : samples()) {
        SCOPED_TRACE(s.type);
        uint32_t size = 0;
        ASSERT_EQ(0, qv_pmsg_size_conv_protocol_value_1(1, 0, s.type, &s.v, &size));
        Built b;
        ASSERT_EQ(0, build(nullptr, s, b));
        EXPECT_EQ(8 + size, b.next);  // the size is exact without a converter
        // in place, without a converter: pointers into the message
        Built copy = b;
        qv_value_t in_place{};
        ASSERT_EQ(0, qv_pmsg_build_conv_client_value_1(nullptr, 0, s.type, &in_place, copy.slot(),
                                                       copy.area, copy.next));
        expect_same(s.type, in_place, s.v);
        // Must come while the copy still exists, because the call is given the area to work with.
        ASSERT_EQ(0, qv_pmsg_free_client_value_1(0, s.type, &in_place, copy.area, copy.next));
        // packed: survives the message
        auto* msg = static_cast<uint8_t*>(std::malloc(b.next));
        std::memcpy(msg, b.area, b.next);
        qv_value_t packed{};
        ASSERT_EQ(0, qv_pmsg_build_conv_packed_client_value_1(
                         nullptr, 0, s.type, &packed, reinterpret_cast<qv_pmsg_value_t*>(msg), msg,
                         b.next));
        // Overwritten before it is freed, so a packed value that still pointed into the message
        // would fail the comparison instead of passing on stale bytes.
        std::memset(msg, 0xAA, b.next);
        std::free(msg);
        expect_same(s.type, packed, s.v);
        // One free releases the packed value with everything it points to. Types below this one
        // hold a number in the cell and have no block; which pointer member is named does not
        // matter, as they share the cell.
        if (s.type >= QV_CHAR_PTR) std::free(packed.ptr_char);
    }
}

TEST(Values, GoldenBytesOfANestedStructuredValue) {
    // {CHAR "abcde", UINT32 7} -> header, 2 elements, then the text at 40.
    qv_structured_data_element_t el[2] = {};
    // Room for the 8-byte head and two 16-byte elements. The elements are made apart and copied in
    // behind the head.
    alignas(8) uint8_t storage[8 + 32] = {};
    auto* sd = reinterpret_cast<qv_structured_data_t*>(storage);
    sd->element_count = 2;
    el[0].data_type = QV_CHAR_PTR;
    el[0].value.ptr_char = const_cast<char*>("abcde");
    el[1].data_type = QV_UINT32;
    el[1].value.val_uint32 = 7;
    std::memcpy(sd->elements, el, sizeof el);
    alignas(8) uint8_t area[64];
    // With this fill, the zeros in the expected bytes have to come from the builder.
    std::memset(area, 0xEE, sizeof area);
    uint32_t next = 8;
    ASSERT_EQ(
        0, qv_pmsg_build_conv_protocol_sd_1(nullptr, sd, reinterpret_cast<qv_pmsg_value_t*>(area),
                                            area, sizeof area, &next));
    const uint32_t w[] = {8, 48,               // anchor
                          2, 0,  8, 0, 40, 8,  // count, spare, {CHAR, 0, anchor 40/8}
                          3, 0,  7, 0};        // {UINT32, 0, 7, untouched word}
    std::vector<uint8_t> golden(sizeof w);
    std::memcpy(golden.data(), w, sizeof w);
    EXPECT_EQ(golden, bytes(area, sizeof w));
    EXPECT_EQ(0, std::memcmp(area + 48, "abcde\0\0\0", 8));
    // The text's offset 40 counts from the structured data at 8, so it lies at 48; its 6 bytes are
    // padded to 8, which puts the next free byte at 56.
    EXPECT_EQ(56u, next);
}

// The edge cases as one table: data type, value, expected result and
// indirect size.
TEST(Values, EdgeCases) {
    static qv_resource_handle_t h = handle();
    alignas(8) uint8_t bin0[8] = {};
    // The first four bytes read as a length of -1.
    alignas(8) uint8_t sbs_neg[8] = {0xFF, 0xFF, 0xFF, 0xFF};
    struct SdOf {
        qv_structured_data_t sd;
    };
    // Returns a block from calloc with room for one element. The caller frees it, and the inner
    // value stays owned by whoever made it.
    auto sd_of = [](qv_data_type_t t, qv_value_t v) {
        auto* sd = static_cast<qv_structured_data_t*>(std::calloc(1, sizeof(qv_structured_data_t)));
        sd->element_count = 1;
        sd->elements[0].data_type = t;
        sd->elements[0].value = v;
        return sd;
    };
    qv_value_t none{}, sdv{};
    auto* inner = sd_of(QV_INT32, none);
    // The nested case points at inner without owning it, so inner is freed separately at the end.
    sdv.ptr_sd = inner;
    qv_value_t sbsv{};
    sbsv.ptr_sbs = reinterpret_cast<qv_sbs_t*>(sbs_neg);
    struct Case {
        const char* what;
        qv_data_type_t type;
        qv_value_t v;
        int rc;
        uint32_t size;
    } cases[] = {
        {"5-character string", QV_CHAR_PTR, {.ptr_char = const_cast<char*>("abcde")}, 0, 8},
        {"empty binary", QV_BINARY_PTR, {.ptr_binary = reinterpret_cast<qv_binary_t*>(bin0)}, 0, 8},
        {"handle", QV_RSRC_HANDLE_PTR, {.ptr_rsrc_handle = &h}, 0, 24},
        {"null structured data", QV_SD_PTR, {.ptr_sd = nullptr}, 0, 0},
        {"null string", QV_CHAR_PTR, {.ptr_char = nullptr}, 2, 0},
        {"negative SBS length", QV_SBS_PTR, sbsv, 3, 0},
        {"type 23", qv_data_type_t(23), none, 1, 0},
        {"NONE inside SD", QV_SD_PTR, {.ptr_sd = sd_of(QV_NONE, none)}, 4, 0},
        {"SD inside SD", QV_SD_PTR, {.ptr_sd = sd_of(QV_SD_PTR, sdv)}, 4, 0},
        {"SBS inside SD", QV_SD_PTR, {.ptr_sd = sd_of(QV_SBS_PTR, sbsv)}, 4, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t size = 0;
        // The size call and the builder must refuse the same values with the same code, so that a
        // caller who sizes first learns of a bad value before building.
        EXPECT_EQ(c.rc, qv_pmsg_size_conv_protocol_value_1(1, 0, c.type, &c.v, &size));
        alignas(8) uint8_t area[128];
        uint32_t next = 8;
        auto* slot = reinterpret_cast<qv_pmsg_value_t*>(area);
        EXPECT_EQ(c.rc, qv_pmsg_build_conv_protocol_value_1(nullptr, 0, c.type, &c.v, slot, area,
                                                            sizeof area, &next));
        // After a refusal the size and the slot are not looked at.
        if (c.rc) continue;
        EXPECT_EQ(c.size, size);
        if (c.type == QV_SD_PTR) {
            EXPECT_EQ(QV_PMSG_NULL_OFFSET, slot->val_anchor.offset);
            EXPECT_EQ(0u, slot->val_anchor.length);
            // Starts at a real object, so the null found afterwards must have been written by the
            // call.
            qv_structured_data_t* back = inner;
            EXPECT_EQ(0, qv_pmsg_build_conv_client_sd_1(nullptr, &back, slot, area, next));
            EXPECT_EQ(nullptr, back);
        } else {
            EXPECT_EQ(8u, slot->val_anchor.offset);
            // The length is padded to a multiple of 8: 6 bytes of text and the 4-byte head of an
            // empty binary both give 8, and the 20 bytes of a handle give 24.
            EXPECT_EQ(c.size, slot->val_anchor.length);
        }
    }
    // The three structured values made in the table are freed here, and the null one is skipped.
    // Doing it after the loop keeps them alive for both calls.
    for (auto& c : cases)
        if (c.type == QV_SD_PTR && c.v.ptr_sd) std::free(c.v.ptr_sd);
    std::free(inner);
}

TEST(Values, ElementAnchorInsideStructuredDataCountsFromItsStart) {
    auto s = samples();
    qv_structured_data_t sd{};
    sd.element_count = 1;
    sd.elements[0].data_type = QV_CHAR_PTR;
    sd.elements[0].value.ptr_char = const_cast<char*>("x");
    alignas(8) uint8_t area[64];
    uint32_t next = 8;
    ASSERT_EQ(
        0, qv_pmsg_build_conv_protocol_sd_1(nullptr, &sd, reinterpret_cast<qv_pmsg_value_t*>(area),
                                            area, sizeof area, &next));
    uint32_t off;
    // Skips the slot, the head and the element's type to reach its anchor. One element makes the
    // table 8 + 16 = 24 bytes, so the text follows at 24; counted from the area it would be 32.
    std::memcpy(&off, area + 8 + 8 + 8, 4);
    EXPECT_EQ(24u, off);
}

TEST(Values, BuildingStopsAtTheAreaEnd) {
    auto s = samples();
    for (auto& smp : s) {
        // Types below this one keep their number in the slot and need no room in the area.
        if (smp.type < QV_CHAR_PTR) continue;
        SCOPED_TRACE(smp.type);
        uint32_t size;
        ASSERT_EQ(0, qv_pmsg_size_conv_protocol_value_1(1, 0, smp.type, &smp.v, &size));
        // one byte too few: 5, and nothing written past the area
        std::vector<uint8_t> buf(8 + size + 16, 0xCD);
        uint32_t next = 8;
        alignas(8) qv_pmsg_value_t slot;
        EXPECT_EQ(5, qv_pmsg_build_conv_protocol_value_1(nullptr, 0, smp.type, &smp.v, &slot,
                                                         buf.data(), 8 + size - 1, &next));
        // Starts at the one byte that was withheld, the last the value would have needed.
        for (size_t i = 8 + size - 1; i < buf.size(); ++i) ASSERT_EQ(0xCD, buf[i]) << i;
        // A start beyond the end is a different error from data that does not fit: 9 instead of 5.
        next = 8 + size + 1;  // already beyond
        EXPECT_EQ(9, qv_pmsg_build_conv_protocol_value_1(nullptr, 0, smp.type, &smp.v, &slot,
                                                         buf.data(), 8 + size, &next));
    }
}

// Received messages that lie: each gives its code and reads nothing outside.
TEST(Values, HostileReceivedValues) {
    // Several cases pass a check done in 32 bits. An offset of 0xFFFFFFF8 plus 0x10 gives 8;
    // 0x10000000 elements of 16 bytes and 0x20000000 cells of 8 both give 0. Others are off by
    // little: a binary of length 5 needs 9 bytes with its head, but its anchor grants 8.
    struct Case {
        const char* what;
        qv_data_type_t type;
        std::vector<uint32_t> words;  // the area; the slot is words 0 and 1
        uint32_t area;                // bytes of the area
        int rc;
    } cases[] = {
        {"anchor past the area", QV_CHAR_PTR, {8, 8, 0x41414141, 0x41414141}, 16, 5},
        {"data one byte past", QV_CHAR_PTR, {8, 9, 0x41414141, 0x00414141}, 16, 5},
        {"offset + length wraps", QV_CHAR_PTR, {0xFFFFFFF8, 0x10, 0, 0}, 16, 5},
        {"string without NUL", QV_CHAR_PTR, {8, 8, 0x41414141, 0x41414141}, 16, 5},
        {"anchor -1", QV_CHAR_PTR, {0xFFFFFFFF, 8, 0, 0}, 16, 2},
        {"anchor length 0", QV_BINARY_PTR, {8, 0, 0, 0}, 16, 2},
        {"binary longer than anchor", QV_BINARY_PTR, {8, 8, 5, 0}, 16, 5},
        {"handle too short", QV_RSRC_HANDLE_PTR, {8, 16, 0, 0, 0, 0}, 24, 5},
        {"SD count wraps 32 bits", QV_SD_PTR, {8, 24, 0x10000000, 0, 3, 0, 0, 0}, 32, 5},
        {"SD count beyond anchor", QV_SD_PTR, {8, 24, 2, 0, 3, 0, 0, 0}, 32, 5},
        {"array count wraps", QV_INT32_ARRAY, {8, 16, 0x20000000, 0, 1, 0}, 24, 5},
        {"SD inside SD", QV_SD_PTR, {8, 40, 1, 0, QV_SD_PTR, 0, 24, 16, 0, 0, 0, 0}, 48, 4},
        {"element past its SD", QV_SD_PTR, {8, 24, 1, 0, QV_CHAR_PTR, 0, 24, 8}, 32, 5},
        {"misaligned SD", QV_SD_PTR, {12, 24, 0, 0, 0, 0, 0, 0, 0}, 36, 9},
        {"negative SBS", QV_SBS_PTR, {8, 8, 0xFFFFFFFF, 0}, 16, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // the area sits at the very end of a heap block so ASan sees any overrun
        auto* area = static_cast<uint8_t*>(std::aligned_alloc(8, (c.area + 7) & ~7u));
        std::memcpy(area, c.words.data(), std::min<size_t>(c.area, c.words.size() * 4));
        qv_value_t v{};
        EXPECT_EQ(c.rc, qv_pmsg_build_conv_client_value_1(nullptr, 0, c.type, &v,
                                                          reinterpret_cast<qv_pmsg_value_t*>(area),
                                                          area, c.area));
        // Reads the same area after the in-place form has refused it, and must come to the same
        // code.
        EXPECT_EQ(c.rc, qv_pmsg_build_conv_packed_client_value_1(
                            nullptr, 0, c.type, &v, reinterpret_cast<qv_pmsg_value_t*>(area), area,
                            c.area));
        std::free(area);
    }
}

// The in-place form writes a pointer over each anchor it reads: data laid
// over a table, or over the data before it, would be read after a pointer
// changed it (an array's count once checked, now an address).  The packed
// form only reads, and takes both.
TEST(Values, InPlaceDataFollowsItsTableAndThePieceBefore) {
    // In the first case the table of two elements ends at 8 + 2 * 16 = 40, but element 0's array
    // is placed at 32, on element 1's anchor. In the second, element 0's array covers 40 to 64 and
    // element 1's text starts at 48, on the array's one cell.
    struct Case {
        const char* what;
        std::vector<uint32_t> words;  // the slot (words 0 and 1), then its structured data
    } cases[] = {
        // Element 0's array is the bytes of element 1's anchor, which becomes a pointer.
        {"an element's data over its table", {8, 42, 2, 0, 19, 0, 32, 9, 8, 0, 0, 26, 0, 0}},
        // Element 1's text is element 0's array cell, by then a pointer.
        {"an element's data inside the one before",
         {8, 64, 2, 0, 19, 0, 40, 24, 8, 0, 48, 8, 1, 0, 16, 8, 0x7A7978, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t size = c.words.size() * 4;
        auto* area = static_cast<uint8_t*>(std::aligned_alloc(8, size));
        std::memcpy(area, c.words.data(), size);
        qv_value_t v{};
        // Has to run first, since the in-place call may write into the area before it refuses.
        EXPECT_EQ(0, qv_pmsg_build_conv_packed_client_value_1(
                         nullptr, 0, QV_SD_PTR, &v, reinterpret_cast<qv_pmsg_value_t*>(area), area,
                         uint32_t(size)));
        std::free(v.ptr_sd);
        EXPECT_EQ(5, qv_pmsg_build_conv_client_value_1(nullptr, 0, QV_SD_PTR, &v,
                                                       reinterpret_cast<qv_pmsg_value_t*>(area),
                                                       area, uint32_t(size)));
        std::free(area);
    }

    // Received values in their order likewise: value 1's text is value 0's cell.
    alignas(8) uint32_t data[8] = {1, 0, 16, 8, 0x7A7978, 0, 0x6261, 0};
    // The record is 16 bytes with its type at 4 and its anchor at 8, the numbers passed in the
    // calls below. The same records are given as source and as target, so each pointer lands on
    // the anchor it came from.
    struct Attr {
        uint32_t id, type;
        uint32_t anchor[2];
    } attrs[2] = {{0, QV_CHAR_PTR_ARRAY, {0, 24}}, {1, QV_CHAR_PTR, {8, 8}}};
    qv_uint32_t done = 9;
    EXPECT_EQ(5, qv_pmsg_build_conv_client_values_1(nullptr, 0, QV_UNKNOWN, 2, attrs, 16, 8, attrs,
                                                    16, 8, 4, data, sizeof data, &done));
    // Counts the values finished before the refusal: value 0 was built, value 1 was not.
    EXPECT_EQ(1u, done);
    // Its own text past value 0, as a builder lays it down: both taken.
    const uint32_t fresh[8] = {1, 0, 16, 8, 0x7A7978, 0, 0x6261, 0};
    // The first call put pointers over the array's cell and over an anchor, so the data and both
    // records are laid down afresh.
    std::memcpy(data, fresh, sizeof data);
    attrs[0] = {0, QV_CHAR_PTR_ARRAY, {0, 24}};
    attrs[1] = {1, QV_CHAR_PTR, {24, 8}};
    // Value 1 now starts at 24, exactly where value 0 ends, so touching pieces are accepted.
    EXPECT_EQ(0, qv_pmsg_build_conv_client_values_1(nullptr, 0, QV_UNKNOWN, 2, attrs, 16, 8, attrs,
                                                    16, 8, 4, data, sizeof data, &done));
    EXPECT_EQ(2u, done);
    // The 8 bytes that held the anchor now hold the text's address.
    EXPECT_STREQ("ab", reinterpret_cast<char**>(&attrs[1].anchor)[0]);
}

TEST(Values, InPlaceTargetsMustBe8Aligned) {
    auto s = samples();
    Built b;
    ASSERT_EQ(0, build(nullptr, s[QV_CHAR_PTR - 1], b));
    alignas(8) uint8_t target[16];
    // Four bytes past an 8-aligned address, with room for the whole value inside the target.
    auto* misaligned = reinterpret_cast<qv_value_t*>(target + 4);
    EXPECT_EQ(9, qv_pmsg_build_conv_client_value_1(nullptr, 0, QV_CHAR_PTR, misaligned, b.slot(),
                                                   b.area, b.next));
    EXPECT_TRUE(qv_pmsg_client_values_built_conv_without_alloc_1(0));
    EXPECT_FALSE(qv_pmsg_client_values_built_conv_without_alloc_1(1));
}

TEST(Values, StringsThroughAConverter) {
    cu_iconv_t* to = nullptr;
    cu_iconv_t* from = nullptr;
    // Two converters, one for each direction: the first takes UTF-8 to the message's character
    // set, the second goes back.
    ASSERT_EQ(0, cu_iconv_open_1("ISO8859-1", CU_ICONV_FROM_UTF8, &to));
    ASSERT_EQ(0, cu_iconv_open_1("ISO8859-1", 0, &from));
    Sample s;
    s.type = QV_CHAR_PTR;
    s.v.ptr_char = const_cast<char*>("caf\xC3\xA9");
    Built b;
    ASSERT_EQ(0, build(to, s, b));
    // Five bytes include the NUL: the two-byte letter has become the single byte 0xE9.
    EXPECT_EQ(0, std::memcmp(b.area + 8, "caf\xE9", 5));
    qv_value_t back{};
    ASSERT_EQ(0, qv_pmsg_build_conv_client_value_1(from, 0, QV_CHAR_PTR, &back, b.slot(), b.area,
                                                   b.next));
    // Here the text grows from 4 bytes to 5, so it cannot simply stay where the message has it.
    EXPECT_STREQ("caf\xC3\xA9", back.ptr_char);
    ASSERT_EQ(0, qv_pmsg_free_client_value_1(0, QV_CHAR_PTR, &back, b.area, b.next));
    // The free call also clears the pointer, so the value does not keep an address that is no
    // longer valid.
    EXPECT_EQ(nullptr, back.ptr_char);
    // an invalid character: 8 in both directions
    s.v.ptr_char = const_cast<char*>("bad\xFF");
    EXPECT_EQ(8, build(to, s, b));
    cu_iconv_close_1(to);
    cu_iconv_close_1(from);
}

// The packed builder's retry at the maximum multiplier, provoked by a
// nominal multiplier too small for the text.
TEST(Values, PackedRetryAndTrim) {
    // The pair is the nominal and the maximum multiplier. With "1,3" the first try allows 15 bytes
    // for a text of 30 and the retry allows 45; with "2,2" the nominal 30 is enough.
    struct Case {
        const char* mult;
        int rc;
    } cases[] = {{"1,1", 0}, {"1,3", 0}, {"2,2", 0}};
    Sample s;
    s.type = QV_CHAR_PTR;
    s.v.ptr_char =
        const_cast<char*>("\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9");
    Built b;
    // Built without a converter, so the 15 bytes go into the message as they are.
    ASSERT_EQ(0, build(nullptr, s, b));
    for (auto& c : cases) {
        SCOPED_TRACE(c.mult);
        // The setting is in place only while the converter is opened and is gone before the build,
        // so it must be set ahead of the open call.
        setenv("NODEUTIL_STANDIN_ICONV_MULTIPLIERS", c.mult, 1);
        cu_iconv_t* from = nullptr;
        ASSERT_EQ(0, cu_iconv_open_1("ISO8859-1", 0, &from));
        unsetenv("NODEUTIL_STANDIN_ICONV_MULTIPLIERS");
        qv_value_t v{};
        int rc = qv_pmsg_build_conv_packed_client_value_1(from, 0, QV_CHAR_PTR, &v, b.slot(),
                                                          b.area, b.next);
        // 15 Latin-1 letters are 30 UTF-8 bytes: multiplier 1 is too small;
        // with maximum 1 there is nothing to retry with.
        if (std::string(c.mult) == "1,1") {
            EXPECT_EQ(9, rc);
        } else {
            ASSERT_EQ(0, rc);
            EXPECT_EQ(30u, std::strlen(v.ptr_char));
            std::free(v.ptr_char);
        }
        cu_iconv_close_1(from);
    }
}

}  // namespace

namespace {

// A converter result forced through the setting reaches each builder's
// caller as that builder's code; a converter out of memory is not retried as
// a short packed block.
TEST(Values, ForcedConverterResults) {
    // One converter result can give different codes by direction: 20 becomes 5 when a message is
    // built, and 9 when a client value is.
    struct Case {
        const char* forced;
        int to_protocol, to_client, packed;
    } cases[] = {{"15", 9, 6, 6}, {"19", 8, 8, 8}, {"20", 5, 9, 9}};
    Sample s;
    s.type = QV_CHAR_PTR;
    s.v.ptr_char = const_cast<char*>("text");
    Built plain;
    // The message is made without a converter, so the forced results cannot spoil the input of the
    // two client forms.
    ASSERT_EQ(0, build(nullptr, s, plain));
    // A maximum above the nominal leaves the packed builder a larger size to try, so the case of
    // code 6 also shows that it does not take that path.
    setenv("NODEUTIL_STANDIN_ICONV_MULTIPLIERS", "1,2", 1);
    cu_iconv_t* to = nullptr;
    cu_iconv_t* from = nullptr;
    ASSERT_EQ(0, cu_iconv_open_1("ISO8859-1", CU_ICONV_FROM_UTF8, &to));
    ASSERT_EQ(0, cu_iconv_open_1("ISO8859-1", 0, &from));
    unsetenv("NODEUTIL_STANDIN_ICONV_MULTIPLIERS");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forced);
        // Set after both converters are open, so the forced result meets the conversions and not
        // the opening.
        setenv("NODEUTIL_STANDIN_ICONV_RESULT", c.forced, 1);
        Built b;
        EXPECT_EQ(c.to_protocol, build(to, s, b));
        qv_value_t v{};
        EXPECT_EQ(c.to_client, qv_pmsg_build_conv_client_value_1(
                                   from, 0, QV_CHAR_PTR, &v, plain.slot(), plain.area, plain.next));
        EXPECT_EQ(c.packed, qv_pmsg_build_conv_packed_client_value_1(
                                from, 0, QV_CHAR_PTR, &v, plain.slot(), plain.area, plain.next));
        // Cleared in each round, so no forced result is left over for the closing calls or for
        // later tests.
        unsetenv("NODEUTIL_STANDIN_ICONV_RESULT");
    }
    cu_iconv_close_1(to);
    cu_iconv_close_1(from);
}

}  // namespace
