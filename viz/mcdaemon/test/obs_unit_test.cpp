// Observation of Counter and Quantity cells in one process: rates and
// delays as tables, then a manager's real segment sampled through the
// scheduler (a fake timer and clock): a quantity's first sample, a
// counter's first rate after the delay, failed attaches reported once, and
// idle lists and controls going away.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mcd_obs.h"
#include "mcd_parts.h"
#include "mcd_shm.h"

namespace fs = std::filesystem;

namespace {

qv_value_t i32(int32_t v) {
    qv_value_t x{};
    x.val_int32 = v;
    return x;
}
qv_value_t u32(uint32_t v) {
    qv_value_t x{};
    x.val_uint32 = v;
    return x;
}
qv_value_t i64(int64_t v) {
    qv_value_t x{};
    x.val_int64 = v;
    return x;
}
qv_value_t u64(uint64_t v) {
    qv_value_t x{};
    x.val_uint64 = v;
    return x;
}
qv_value_t f32(float v) {
    qv_value_t x{};
    x.val_float32 = v;
    return x;
}
qv_value_t f64(double v) {
    qv_value_t x{};
    x.val_float64 = v;
    return x;
}

// Integer counters by the absolute difference, truncated toward zero;
// float counters signed; no time, no rate.
TEST(Observation, CounterRatesAndFirstRateDelays) {
    struct Case {
        const char* what;
        uint32_t type;
        qv_value_t prev, raw;
        float ms;
        double want;
    } cases[] = {
        {"int32 up", QV_INT32, i32(1000), i32(1500), 2000, 250},
        {"int32 down", QV_INT32, i32(1500), i32(1000), 2000, 250},
        {"int32 truncated", QV_INT32, i32(0), i32(7), 2000, 3},
        {"uint32 down", QV_UINT32, u32(4000000000u), u32(3999999000u), 1000, 1000},
        {"int64 down", QV_INT64, i64(5000000000LL), i64(3000000000LL), 4000, 500000000},
        {"uint64 past 2^63", QV_UINT64, u64(1), u64(0x8000000000000001ull), 1000,
         9223372036854775808.0},
        {"float32 down", QV_FLOAT32, f32(10.0f), f32(5.0f), 2000, -2.5},
        {"float64 up", QV_FLOAT64, f64(1.0), f64(2.5), 500, 3.0},
        {"no time", QV_INT32, i32(1), i32(100), 0, 0},
    };
    for (const Case& c : cases) {
        qv_value_t r = obsv_rate(c.type, c.prev, c.raw, c.ms);
        double got = 0;
        switch (c.type) {
            case QV_INT32:
                got = r.val_int32;
                break;
            case QV_UINT32:
                got = r.val_uint32;
                break;
            case QV_INT64:
                got = static_cast<double>(r.val_int64);
                break;
            case QV_UINT64:
                got = static_cast<double>(r.val_uint64);
                break;
            case QV_FLOAT32:
                got = r.val_float32;
                break;
            default:
                got = r.val_float64;
        }
        EXPECT_DOUBLE_EQ(c.want, got) << c.what;
    }
    const std::pair<uint16_t, float> delays[] = {{0, 5}, {3, 5}, {4, 5}, {5, 6}, {10, 11}};
    for (auto [report, delay] : delays) EXPECT_EQ(delay, obsv_first_rate_delay(report)) << report;
}

struct itimerval timer {};
int fake_setitimer(int, const struct itimerval* value, struct itimerval* old) {
    if (old != nullptr) *old = timer;
    timer = *value;
    return 0;
}
struct timeval clock_now = {1000, 0};
void fake_clock(struct timeval* now) { *now = clock_now; }

std::vector<std::string> evaluated;
std::vector<std::string> failed;
const char* name_of(const ObsvVar* v) { return static_cast<const char*>(v->owner); }
void record_eval(ObsvVar* const* vars, size_t n) {
    for (size_t i = 0; i < n; ++i)
        evaluated.push_back(std::string(name_of(vars[i])) + " " +
                            std::to_string(vars[i]->value.val_int32));
}
void record_failed(ObsvVar* v) { failed.push_back(name_of(v)); }

// One manager needing a segment and one variable class (observed every
// second, reported every 3: first-rate delay 5 s).
class Observed : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_rms_ = rsrc_mgr_ctrl_ptrs;
        saved_max_ = CDB_max_rm_id;
        saved_vcs_ = rsrc_variable_class_ctrl_ptrs;
        saved_vc_count_ = rsrc_variable_class_count;
        rm_.name = "ObsRM";
        rm_.flags = kRmNeedsShm;
        rm_.shm_id = -1;
        rms_[0] = &rm_;
        rsrc_mgr_ctrl_ptrs = rms_;
        CDB_max_rm_id = 0;
        vc_.obsv_interval = 1;
        vc_.report_interval = 3;
        vc_.name = "Obs.Class";
        vcs_[0] = &vc_;
        rsrc_variable_class_ctrl_ptrs = vcs_;
        rsrc_variable_class_count = 1;
        rvo_init_obsv_groups();
        fs::create_directories(kShmKeyDir);
        ASSERT_EQ(0, shm_get_shm_seg(&rm_, -1));
        cells_ = static_cast<uint8_t*>(shmat(rm_.shm_id, nullptr, 0));
        sched_setitimer = fake_setitimer;
        obsv_clock = fake_clock;
        obsv_evaluate_fn = record_eval;
        obsv_failed_fn = record_failed;
        clock_now = {1000, 0};
        evaluated.clear();
        failed.clear();
    }
    void TearDown() override {
        for (ObsvVar* v : added_) rvo_del_shm_var(v);
        double t[64];
        for (int i = 0; i < 100 && sched_queue_times(t, 64) > 0; ++i) next();
        shmdt(cells_);
        shm_del_shm_seg_keep(&rm_, false);
        rsrc_mgr_ctrl_ptrs = saved_rms_;
        CDB_max_rm_id = saved_max_;
        rsrc_variable_class_ctrl_ptrs = saved_vcs_;
        rsrc_variable_class_count = saved_vc_count_;
        obsv_evaluate_fn = nullptr;
        obsv_failed_fn = nullptr;
        shm_attach = shmat;
        caught_alrm = 0;
        monitord_flags &= ~(kFlagNoWait | kFlagImmedObsv);
    }
    // Runs the scheduler's batches due up to `seconds` on the clock.
    static void run_until(double seconds) {
        double t[64];
        while (sched_queue_times(t, 64) > 0 &&
               clock_now.tv_sec + clock_now.tv_usec / 1e6 + t[0] <= seconds)
            next();
    }
    // Runs the scheduler's next batch with the clock at its time.
    static void next() {
        double t[64];
        if (sched_queue_times(t, 64) == 0) return;
        long us = std::lround(t[0] * 1e6);
        clock_now.tv_sec += (clock_now.tv_usec + us) / 1000000;
        clock_now.tv_usec = (clock_now.tv_usec + us) % 1000000;
        sched_process_work_queue();
    }
    ObsvVar var(const char* name, uint32_t var_type, uint32_t cell) {
        ObsvVar v{};
        v.rm = &rm_;
        v.vclass = &vc_;
        v.var_type = var_type;
        v.data_type = QV_INT32;
        v.cell = cell;
        v.registered = true;
        v.owner = const_cast<char*>(name);
        return v;
    }
    void put(uint32_t at, int32_t value) { std::memcpy(cells_ + at, &value, 4); }
    rsrc_mgr_ctrl rm_{};
    rsrc_mgr_ctrl* rms_[1] = {};
    rsrc_variable_class vc_{};
    rsrc_variable_class* vcs_[1] = {};
    uint8_t* cells_ = nullptr;
    std::vector<ObsvVar*> added_;
    rsrc_mgr_ctrl** saved_rms_ = nullptr;
    uint16_t saved_max_ = 0;
    rsrc_variable_class** saved_vcs_ = nullptr;
    uint32_t saved_vc_count_ = 0;
};

// A quantity's first sample is its value; a counter's raw value is taken at
// once and its first rate (1000 -> 2250 over the 5 s delay: 250) comes with
// the delayed sample; it joins the main list one delay later.  Removed,
// both leave their list idle and the control goes at its next tick.
TEST_F(Observed, QuantitiesAtOnceCountersAfterTheDelayIdleControlsGo) {
    put(4096, 42);
    put(4100, 1000);
    ObsvVar q = var("Q", kVizQuantity, 4096);
    ObsvVar c = var("C", kVizCounter, 4100);
    added_ = {&q, &c};
    uint32_t observed = daemon_cntrs[CNT_SMEM_OBSERVED];
    rvo_add_shm_var(&q);
    rvo_add_shm_var(&c);
    EXPECT_TRUE(monitord_flags & kFlagImmedObsv);
    EXPECT_EQ(1u, obsv_control_count());
    rvo_immediate();
    EXPECT_EQ((std::vector<std::string>{"Q 42"}), evaluated);
    EXPECT_TRUE(q.flags & kObsvValueAvail);
    EXPECT_TRUE(c.flags & kObsvNoValue) << "no rate of its own from the first sample";
    EXPECT_EQ(1000, c.raw.val_int32);

    put(4100, 2250);
    evaluated.clear();
    run_until(1004.9);
    EXPECT_GE(evaluated.size(), 3u);
    for (const std::string& e : evaluated) EXPECT_EQ("Q 42", e) << "no rate before the delay";
    evaluated.clear();
    run_until(1005.9);  // the delayed sample at 5 s
    EXPECT_NE(evaluated.end(), std::find(evaluated.begin(), evaluated.end(), "C 250"));
    EXPECT_TRUE(c.flags & kObsvValueAvail);
    run_until(1011.9);  // one delay later it joins the main list
    evaluated.clear();
    put(4100, 2260);
    run_until(1012.9);
    EXPECT_NE(evaluated.end(), std::find(evaluated.begin(), evaluated.end(), "C 10"))
        << "in the main list, sampled every second";
    EXPECT_GE(daemon_cntrs[CNT_SMEM_OBSERVED] - observed, 13u);

    rvo_del_shm_var(&q);
    rvo_del_shm_var(&c);
    run_until(1014.9);
    EXPECT_EQ(0u, obsv_control_count());
}

// A counter removed before its delayed sample leaves an empty block, freed
// at a tick once it is ready; the control then goes.
TEST_F(Observed, ACounterRemovedBeforeItsFirstRateLeavesNothingBehind) {
    put(4100, 5);
    ObsvVar c = var("C", kVizCounter, 4100);
    added_ = {&c};
    rvo_add_shm_var(&c);
    rvo_immediate();
    rvo_del_shm_var(&c);
    EXPECT_EQ(nullptr, c.in_list);
    EXPECT_EQ(1u, obsv_control_count());
    run_until(1012.9);
    EXPECT_EQ(0u, obsv_control_count());
    EXPECT_TRUE(evaluated.empty());
}

// A segment that cannot be attached fails the list: each instance is
// reported once, sampling goes on at the next interval; a cell outside the
// segment or not aligned is never read.
TEST_F(Observed, AFailedAttachIsReportedOnceAndSamplingRetries) {
    put(4096, 7);
    ObsvVar q = var("Q", kVizQuantity, 4096);
    ObsvVar out = var("Out", kVizQuantity, 1 << 30);
    ObsvVar odd = var("Odd", kVizQuantity, 4098);
    ObsvVar red = var("Red", kVizQuantity, 8);
    std::vector<ObsvVar*> list = {&q, &out, &odd, &red};
    shm_attach = [](int, const void*, int) -> void* {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    };
    EXPECT_FALSE(obsv_vars(list, 1000));
    EXPECT_FALSE(obsv_vars(list, 1000));
    EXPECT_EQ((std::vector<std::string>{"Q", "Out", "Odd", "Red"}), failed);
    shm_attach = shmat;
    EXPECT_TRUE(obsv_vars(list, 1000));
    EXPECT_EQ((std::vector<std::string>{"Q 7"}), evaluated);
    EXPECT_FALSE(q.flags & kObsvFailed);
    EXPECT_FALSE(out.flags & kObsvValueAvail);
    EXPECT_FALSE(red.flags & kObsvValueAvail) << "the red zone is no cell";
}

}  // namespace
