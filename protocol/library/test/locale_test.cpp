// The locale information block.

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <vector>

#include "wireconv/qv_pmsg.h"

namespace {

// Sizes, builds and reads back a block of locale names and langinfo texts. The size call comes
// first, its result sets the buffer, the build fills it from the same arrays, and the lookups then
// find a text by category or item. The counts go in by pointer, and after a failed build the
// category count gives the index of the entry that was refused.
TEST(LocaleBlock, BuildAndRead) {
    int cats[] = {LC_CTYPE, LC_NUMERIC, LC_CTYPE};
    char* names[] = {const_cast<char*>("en_US"), const_cast<char*>("C"),
                     const_cast<char*>("de_DE")};
    int items[] = {RADIXCHAR};
    char* texts[] = {const_cast<char*>(",")};
    int nc = 3, ni = 1;
    uint32_t size = 0;
    ASSERT_EQ(0, qv_pmsg_size_protocol_locale_info_1(&nc, cats, names, &ni, items, texts, &size));
    // The 36 fixed bytes and the four texts with their NULs make 52, which rounds up to a multiple
    // of 8 as 56.
    EXPECT_EQ((36u + 6 + 2 + 6 + 2 + 7) & ~7u, size);
    std::vector<uint8_t> block(size, 0);
    ASSERT_EQ(0, qv_pmsg_build_protocol_locale_info_1(&nc, cats, names, &ni, items, texts,
                                                      block.data(), size));
    EXPECT_EQ(3, nc);
    EXPECT_EQ(1, ni);
    const char* t = nullptr;
    ASSERT_EQ(0, qv_pmsg_get_locale_1(block.data(), LC_CTYPE, &t));
    EXPECT_STREQ("de_DE", t);  // the later of two names for one category
    ASSERT_EQ(0, qv_pmsg_get_locale_1(block.data(), LC_NUMERIC, &t));
    EXPECT_STREQ("C", t);
    ASSERT_EQ(0, qv_pmsg_get_langinfo_1(block.data(), RADIXCHAR, &t));
    EXPECT_STREQ(",", t);
    // An id the block does not hold has its own code for each kind: 10 for a category, 12 for an
    // item.
    EXPECT_EQ(10, qv_pmsg_get_locale_1(block.data(), 999, &t));
    EXPECT_EQ(12, qv_pmsg_get_langinfo_1(block.data(), 7, &t));
}

TEST(LocaleBlock, EmptyIs40Bytes) {
    int nc = 0, ni = 0;
    uint32_t size = 0;
    ASSERT_EQ(0, qv_pmsg_size_protocol_locale_info_1(&nc, nullptr, nullptr, &ni, nullptr, nullptr,
                                                     &size));
    // The 36 fixed bytes rounded up to a multiple of 8; with zero counts the arrays may be null.
    EXPECT_EQ(40u, size);
}

TEST(LocaleBlock, Failures) {
    int cats[] = {LC_CTYPE, LC_TIME};
    char* names[] = {const_cast<char*>("en_US"), const_cast<char*>("fr_FR")};
    int bad_cats[] = {LC_CTYPE, 4242};
    char* empty[] = {const_cast<char*>("en_US"), const_cast<char*>("")};
    struct Case {
        const char* what;
        int* ids;
        char** texts;
        // The short block has 47 bytes: 36 fixed and 6 for the first name with its NUL leave 5,
        // and the second name needs 6.
        uint32_t block;
        int rc;
        int count;
    } cases[] = {
        {"unknown category", bad_cats, names, 64, 10, 1},
        {"empty name", cats, empty, 64, 11, 1},
        {"one byte short", cats, names, 36 + 6 + 5, 14, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> block(c.block, 0);
        int nc = 2, ni = 0;
        EXPECT_EQ(c.rc, qv_pmsg_build_protocol_locale_info_1(&nc, c.ids, c.texts, &ni, nullptr,
                                                             nullptr, block.data(), c.block));
        EXPECT_EQ(c.count, nc);
    }
    // a received block whose offset points outside its length is refused
    std::vector<uint8_t> block(40, 0);
    // The length goes to byte 0 and the offset to byte 12, where the LC_CTYPE lookup meets it.
    uint32_t len = 40, off = 100;
    std::memcpy(block.data(), &len, 4);
    std::memcpy(block.data() + 12, &off, 4);
    const char* t;
    EXPECT_EQ(9, qv_pmsg_get_locale_1(block.data(), LC_CTYPE, &t));
}

}  // namespace
