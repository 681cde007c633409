// Class definition lookups, deep copies, the relative form, makers and time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "rmf/RMValues.h"

namespace {

using namespace telk_rmf;

// Checks the value helpers against a shared set of samples, with a structural comparison written
// here as the judge. Samples builds typed values, some through the makers under test, and owns
// their memory. The two copy tests each build a fresh set and run every value through sizing and
// copying: once into a block of its own, once into a caller's buffer that is then moved. Equal
// follows pointers, so a copy passes on its content and not on its addresses. The last test covers
// refused types, definition lookups and time arithmetic without the samples.
bool IsPointer(unsigned t) { return t >= QV_CHAR_PTR && t <= QV_SD_PTR_ARRAY && t != QV_SBS_PTR; }

bool Equal(unsigned t, const qv_value_t& a, const qv_value_t& b) {
    // Compares the whole 8-byte value and not just the member in use, so unused bytes must match
    // too; the samples and copies start zeroed for this reason.
    if (!IsPointer(t)) return std::memcmp(&a, &b, 8) == 0;
    // Two nulls are equal, a null and a non-null are not; past this line both pointers can be
    // followed.
    if (a.ptr_char == nullptr || b.ptr_char == nullptr) return a.ptr_char == b.ptr_char;
    switch (t) {
        case QV_CHAR_PTR:
            return std::strcmp(a.ptr_char, b.ptr_char) == 0;
        case QV_BINARY_PTR:
            return a.ptr_binary->length == b.ptr_binary->length &&
                   std::memcmp(a.ptr_binary->data, b.ptr_binary->data, a.ptr_binary->length) == 0;
        case QV_RSRC_HANDLE_PTR:
            return std::memcmp(a.ptr_rsrc_handle, b.ptr_rsrc_handle, 20) == 0;
        case QV_SD_PTR:
            if (a.ptr_sd->element_count != b.ptr_sd->element_count) return false;
            for (uint32_t i = 0; i < a.ptr_sd->element_count; ++i)
                if (a.ptr_sd->elements[i].data_type != b.ptr_sd->elements[i].data_type ||
                    !Equal(a.ptr_sd->elements[i].data_type, a.ptr_sd->elements[i].value,
                           b.ptr_sd->elements[i].value))
                    return false;
            return true;
        default:
            if (a.ptr_array->element_count != b.ptr_array->element_count) return false;
            // An array of pointers has a type 11 above that of its elements, so QV_CHAR_PTR_ARRAY
            // recurses as QV_CHAR_PTR. Elements of the other arrays are compared as raw 8-byte
            // values, for which any non-pointer type would do.
            for (uint32_t i = 0; i < a.ptr_array->element_count; ++i)
                if (!Equal(t >= QV_CHAR_PTR_ARRAY ? t - 11 : unsigned(QV_INT64),
                           a.ptr_array->elements[i], b.ptr_array->elements[i]))
                    return false;
            return true;
    }
}

// One value of each type, built with the makers.
struct Samples {
    qv_resource_handle_t handle{};
    // Laid out as a qv_binary_t: the length word 5, low byte first, then the data bytes 1 to 5;
    // the last three bytes are zero filler. The alignment permits the cast below.
    alignas(8) uint8_t binary[12] = {5, 0, 0, 0, 1, 2, 3, 4, 5};
    std::vector<std::pair<qv_data_type_t, qv_value_t>> values;
    // Maker results, each released once with free(). The values also point into handle and binary,
    // so they are valid only while this object lives, and a copied Samples would free the blocks
    // twice.
    std::vector<void*> blocks;
    Samples() {
        handle.header = 7;
        handle.id = {1, 2, 3, 4};
        auto add = [&](qv_data_type_t t, qv_value_t v) { values.emplace_back(t, v); };
        qv_value_t v{};
        v.val_int32 = -3;
        add(QV_INT32, v);
        v.val_float64 = 2.5;
        add(QV_FLOAT64, v);
        v.ptr_char = const_cast<char*>("text");
        add(QV_CHAR_PTR, v);
        v.ptr_binary = reinterpret_cast<qv_binary_t*>(binary);
        add(QV_BINARY_PTR, v);
        v.ptr_rsrc_handle = &handle;
        add(QV_RSRC_HANDLE_PTR, v);
        qv_array_t* inner = RMMakeArrayImm(QV_UINT32, 2, 7, 8);
        blocks.push_back(inner);
        v.ptr_sd = RMMakeSdImm(4, QV_INT32, 9, QV_CHAR_PTR, "in sd", QV_FLOAT32, 1.5,
                               QV_UINT32_ARRAY, inner);
        blocks.push_back(v.ptr_sd);
        add(QV_SD_PTR, v);
        // 1LL << 40 does not fit in 32 bits, so a copy that narrowed the elements would be
        // noticed.
        v.ptr_array = RMMakeArrayImm(QV_INT64_ARRAY, 3, 1LL, 2LL, 1LL << 40);
        blocks.push_back(v.ptr_array);
        add(QV_INT64_ARRAY, v);
        // The null in the middle must stay null in a copy, with "ccc" still found after it.
        v.ptr_array = RMMakeArrayImm(QV_CHAR_PTR, 3, "a", nullptr, "ccc");
        blocks.push_back(v.ptr_array);
        add(QV_CHAR_PTR_ARRAY, v);
        // The field types are given once, then the values structure by structure: (1, "one") and
        // (2, "two").
        v.ptr_array = RMMakeSdArrayImm(2, 2, QV_INT32, QV_CHAR_PTR, 1, "one", 2, "two");
        blocks.push_back(v.ptr_array);
        add(QV_SD_PTR_ARRAY, v);
        v.ptr_char = nullptr;
        add(QV_SD_PTR, v);
    }
    ~Samples() {
        for (void* b : blocks) std::free(b);
    }
};

bool Overlap(const RMAddrRange& a, const RMAddrRange& b) {
    // The ranges are half open: blocks that merely touch, such as 0 to 8 and 8 to 16, do not
    // overlap.
    return a.minAddr < b.maxAddr && b.minAddr < a.maxAddr;
}

TEST(RmfValues, DeepCopiesEqualTheirSourceAndShareNoMemory) {
    Samples s;
    for (auto& [type, value] : s.values) {
        qv_value_t copy{};
        RMCopyValue(type, &value, &copy);
        EXPECT_TRUE(Equal(type, value, copy)) << type;
        if (IsPointer(type) && value.ptr_char != nullptr) {
            RMAddrRange from{}, to{};
            const int n = RMSizeValue(type, &value, &from);
            EXPECT_EQ(RMSizeValue(type, &copy, &to), n) << type;
            EXPECT_FALSE(Overlap(from, to)) << type;
            EXPECT_LE(to.maxAddr - to.minAddr, n) << type;  // one block
            // One free() suffices because the copy, nested data included, is a single block.
            std::free(copy.ptr_char);
        }
    }
}

TEST(RmfValues, RelativeFormSurvivesAMoveToAnotherBuffer) {
    Samples s;
    for (auto& [type, value] : s.values) {
        const int n = RMSizeValue(type, &value);
        // Words of 8 bytes keep the buffer aligned. The extra one covers the remainder and keeps
        // data() usable when n is 0: n = 9 gives 2 words, 16 bytes.
        std::vector<uint64_t> first(size_t(n) / 8 + 1), second(first.size());
        char* cursor = reinterpret_cast<char*>(first.data());
        qv_value_t rel{};
        // With a cursor the data goes into the caller's buffer, pointers are stored relative to
        // the base given last, and the cursor ends just past the n bytes used.
        RMCopyValue(type, &value, &rel, &cursor, reinterpret_cast<char*>(first.data()));
        EXPECT_EQ(cursor - reinterpret_cast<char*>(first.data()), n) << type;
        std::memcpy(second.data(), first.data(), first.size() * 8);
        std::memset(first.data(), 0xAB, first.size() * 8);  // the old place is gone
        // Only the new base is passed. A pointer still aimed at the first buffer would now read
        // 0xAB bytes and fail the comparison.
        RMRelocValueRelToAbs(type, &rel, reinterpret_cast<char*>(second.data()));
        EXPECT_TRUE(Equal(type, value, rel)) << type;
    }
}

TEST(RmfValues, MakersLookupsAndTime) {
    // A type the maker does not accept yields null, not an empty block.
    EXPECT_EQ(RMMakeSdImm(1, 23u, 0), nullptr);
    EXPECT_EQ(RMMakeArrayImm(QV_SBS_PTR, 0), nullptr);
    uint32_t raw[3] = {4, 5, 6};
    qv_array_t* a = RMMakeArray(QV_UINT32_ARRAY, 3, raw);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->element_count, 3u);
    // The source is packed 4-byte integers while the elements are full values, so the maker has to
    // widen each one.
    EXPECT_EQ(a->elements[2].val_uint32, 6u);
    std::free(a);

    RMPersAttrDefs pers[2] = {{"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, kRmDefaultVarieties},
                              {"Id", QV_UINT32, nullptr, nullptr, 0, 0, kRmDefaultVarieties}};
    EXPECT_EQ(RMlookupPersAttrId(pers, 2, "Id"), 1u);
    // An id is the index in the definitions; 0xFFFF means not found, also when there are no
    // definitions at all.
    EXPECT_EQ(RMlookupPersAttrId(pers, 2, "Other"), 0xFFFFu);
    EXPECT_EQ(RMlookupPersAttrId(nullptr, 2, "Id"), 0xFFFFu);
    EXPECT_EQ(RMlookupPersAttrDef(pers, 2, "Name"), &pers[0]);
    RMDynAttrDefs dyn[1] = {{"Load", QV_FLOAT32, nullptr, 0, 0, kRmDefaultVarieties}};
    EXPECT_EQ(RMlookupDynAttrId(dyn, 1, "Load"), 0u);
    EXPECT_EQ(RMlookupDynAttrDef(dyn, 1, "x"), nullptr);

    // Microseconds are added and whole seconds carried: 500000000 + 999999000 = 1499999000 ns, so
    // 101 s and 499999000 ns. The second case lands exactly on 1000000000, which must carry and
    // leave 0.
    struct {
        long ns;
        int us;
        long wantS, wantNs;
    } cases[] = {{500000000, 999999, 101, 499999000}, {999999000, 1, 101, 0}, {0, 0, 100, 0}};
    for (const auto& c : cases) {
        timespec t{100, c.ns};
        RMAddTime(&t, 0, c.us);
        EXPECT_EQ(t.tv_sec, c.wantS);
        EXPECT_EQ(t.tv_nsec, c.wantNs);
    }
    timespec now, later;
    RMGetCurrentTime(&now);
    RMGetFutureTime(&later, 2, 0);
    EXPECT_GE(later.tv_sec, now.tv_sec + 2);
    EXPECT_LT(later.tv_nsec, 1000000000);
    // The current time is expected in whole microseconds.
    EXPECT_EQ(now.tv_nsec % 1000, 0);
}

}  // namespace
