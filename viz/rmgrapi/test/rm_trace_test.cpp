// Internal-inconsistency records (Errors category, record 4) of the packet and
// cell routines: source file, version text, line and the offending value.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ringlog/ringlog.h"
#include "rm_proto.h"
#include "trace_file_reader.h"

using namespace rmi;

namespace {

// One "_RMA" record 4, its four data blocks decoded.
struct Inconsistency {
    std::string file, version;
    int32_t line = 0;
    uint32_t value = 0;
};

// Each test traces to its own temporary file with only the Errors category of _RMA on, so every
// record 4 found there comes from that test.
class RmTrace : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = trtest::temp_file_path("rmtrace");
        ASSERT_FALSE(path_.empty());
        rmi_trace_register_component();
        ASSERT_EQ(tr_set_filename_1(path_.c_str()), 0);
        ASSERT_EQ(tr_set_trace_levels_1("_RMA:Errors=1"), 0);
    }
    void TearDown() override {
        // The trace levels and file name are set through free functions and outlive the fixture,
        // so they are put back before the file is removed.
        tr_set_trace_levels_1("_RMA:*=0");
        tr_set_filename_1(nullptr);
        unlink(path_.c_str());
    }
    // Flushes, then parses the whole file again, so each call returns all inconsistencies since
    // SetUp, not just those since the previous call.
    std::vector<Inconsistency> records() {
        tr_flush_1();
        const std::vector<uint8_t> f = trtest::read_file(path_);
        bool ok = false;
        std::vector<Inconsistency> out;
        for (const auto& r : trtest::used_records(f, ok)) {
            if (r.component != "_RMA" || r.trace_point != RMI_TR_REC_INCONSISTENT) continue;
            // The word at offset 32 is the number of data blocks; the first block starts at 36.
            EXPECT_EQ(trtest::u32(f, r.offset + 32), 4u);
            std::vector<std::string> blocks;
            size_t p = r.offset + 36;
            // Each block is a length word and its bytes, padded to a multiple of four: a length of
            // 5 advances p by 4 + 8 = 12. A block running past the record ends the loop, and the
            // count check below then fails the test.
            for (int i = 0; i < 4 && p + 4 <= r.offset + r.length; ++i) {
                uint32_t len = trtest::u32(f, p);
                if (p + 4 + len > r.offset + r.length) break;
                blocks.emplace_back(reinterpret_cast<const char*>(f.data() + p + 4), len);
                p += 4 + (len + 3) / 4 * 4;
            }
            if (blocks.size() != 4 || blocks[2].size() != 4 || blocks[3].size() != 4) {
                ADD_FAILURE() << "record 4 without its four blocks";
                continue;
            }
            Inconsistency x;
            // Going through c_str() cuts the text at its first NUL, so a terminator counted in the
            // block's length does not spoil the comparisons.
            x.file = blocks[0].c_str();
            x.version = blocks[1].c_str();
            std::memcpy(&x.line, blocks[2].data(), 4);
            std::memcpy(&x.value, blocks[3].data(), 4);
            out.push_back(x);
        }
        EXPECT_TRUE(ok);
        return out;
    }
    std::string path_;
};

TEST_F(RmTrace, UnknownErrorArgumentTypeIsRecorded) {
    cu_error_arg_t args[3] = {};
    args[0].cu_arg_type = cu_error_arg_type_t(4);  // reserved
    // A valid type between the two unknown ones: it must add no record.
    args[1].cu_arg_type = CU_ERROR_ARG_INT;
    args[2].cu_arg_type = cu_error_arg_type_t(9);
    cu_error_t e{1, nullptr, nullptr, 0, 0, nullptr, 3, args};
    Packet p;
    uint32_t size = 0, cap = 0;
    ASSERT_TRUE(response_form(0x400f, 0, &size, &cap));
    ASSERT_EQ(init_response_pkt(&p, CommandRef{0x400f, 0, 0, 0}, Target{}, size, cap, nullptr), 0);
    uint32_t off;
    // Unknown types do not fail the copy; the trace records are their only sign here.
    ASSERT_EQ(copy_error_to_pkt(&p, &e, &off, nullptr), 0);
    free_pkt_buffers(&p);

    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    const uint32_t want[] = {4, 9};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(recs[i].file, "rm_packets.cpp");
        EXPECT_EQ(recs[i].version, rmi_version_text);
        EXPECT_GT(recs[i].line, 0);
        EXPECT_EQ(recs[i].value, want[i]);
    }
}

TEST_F(RmTrace, CounterWithoutCellClassIsRecordedWhenFirstMonitored) {
    ShmCells shm;  // never reached: such an attribute gets no cell
    DynAttrCell rec{};
    rec.data_type = uint8_t(QV_CHAR_PTR);
    rec.variable_type = uint8_t(kVarCounter);
    AttrValue v{1, QV_CHAR_PTR, {}};
    ASSERT_EQ(start_monitor_dyn_attr(shm, rec, 1, v, kModeShm, nullptr), 0);
    // The first start left monitoring at 1, so this one is not a first start; it only adds its
    // bit, 1 | 2 = 3.
    ASSERT_EQ(start_monitor_dyn_attr(shm, rec, 2, v, kModeShm, nullptr), 0);
    EXPECT_EQ(rec.value_cell, nullptr);
    EXPECT_EQ(rec.monitoring, 3);

    auto recs = records();
    ASSERT_EQ(recs.size(), 1u) << "only the first start records";
    EXPECT_EQ(recs[0].file, "rm_shm.cpp");
    EXPECT_EQ(recs[0].version, rmi_version_text);
    EXPECT_EQ(recs[0].value, uint32_t(QV_CHAR_PTR));

    // With the Errors category off nothing is written.
    ASSERT_EQ(tr_set_trace_levels_1("_RMA:Errors=0"), 0);
    DynAttrCell other = rec;
    // Cleared so that this counts as a first start again; otherwise the missing record would prove
    // nothing about the level. The one record still counted below is the earlier one.
    other.monitoring = 0;
    ASSERT_EQ(start_monitor_dyn_attr(shm, other, 1, v, kModeShm, nullptr), 0);
    EXPECT_EQ(records().size(), 1u);
}

}  // namespace
