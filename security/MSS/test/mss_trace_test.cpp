// The library's trace component "_SEM": API entry and exit ids at level 1,
// data records at level 8, nothing at level 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "msgguard/msgguard.h"
#include "ringlog/ringlog.h"
#include "trace_file_reader.h"

namespace {

// Sends the library's trace output to a temporary file made for the test, sets the "_SEM" API
// level, calls the library, then reads back the trace points that were recorded. The file keeps
// growing across the three levels of the single test, so each read returns the earlier records
// too.
class MssTrace : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = trtest::temp_file_path("msstrace");
        ASSERT_FALSE(path_.empty());
        ASSERT_EQ(tr_set_filename_1(path_.c_str()), 0);
    }
    void TearDown() override {
        tr_set_filename_1(nullptr);
        unlink(path_.c_str());
    }
    // Trace points of the "_SEM" records written so far.
    std::vector<uint32_t> points() {
        // Flushed first, so that records still held in memory are in the file when it is read.
        tr_flush_1();
        bool ok = false;
        std::vector<uint32_t> out;
        for (const auto& r : trtest::used_records(trtest::read_file(path_), ok))
            if (r.component == "_SEM") out.push_back(r.trace_point);
        // Non-fatal, since gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(ok);
        return out;
    }
    static bool has(const std::vector<uint32_t>& v, uint32_t p) {
        return std::find(v.begin(), v.end(), p) != v.end();
    }
    std::string path_;
};

TEST_F(MssTrace, ApiLevelsChooseTheIds) {
    ASSERT_EQ(tr_set_trace_levels_1("_SEM:API=1"), 0);
    EXPECT_EQ(sec_check_typed_key(0x00090909), MSS_S_KEY_TYPE_ERR);
    auto p = points();
    EXPECT_TRUE(has(p, 75));
    EXPECT_TRUE(has(p, 77));
    EXPECT_FALSE(has(p, 76));

    ASSERT_EQ(tr_set_trace_levels_1("_SEM:API=8"), 0);
    sec_buffer_desc b{0, nullptr};
    int n = 0;
    uint32_t* types = nullptr;
    ASSERT_EQ(sec_get_key_types(&b, &n, &types), 0);
    free(b.value);
    p = points();
    EXPECT_TRUE(has(p, 80));
    EXPECT_TRUE(has(p, 83));
    EXPECT_FALSE(has(p, 79));

    ASSERT_EQ(tr_set_trace_levels_1("_SEM:API=0"), 0);
    // Ids 75 and 77 are already in the file from level 1, so silence at level 0 shows only as an
    // unchanged count.
    const size_t before = points().size();
    EXPECT_EQ(sec_check_typed_key(0x00090909), MSS_S_KEY_TYPE_ERR);
    EXPECT_EQ(points().size(), before);
}

}  // namespace
