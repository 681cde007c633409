// A tie-breaker's device over a scripted module and the framework's real
// scheduler: what a reservation answers (the post-reserve check among it),
// the heartbeat's loss told once and without the tie-breaker's lock, the
// release retried every ReleaseRetryPeriod until it succeeds and stopped
// by a deactivation or a new reservation, and the lock order with a
// domain lock taken by both sides, in a bounded loop (run under
// ThreadSanitizer by tools/tsan-suite), and a reservation's wait holding up
// neither the reads, nor the scheduler's thread, nor a deactivation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "TieBreakerDevice.h"
#include "nodeutil/cu_ext.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"

namespace {

// Every delay of the device (periods and waits in seconds) passes in a
// twentieth.
const bool g_scaled = [] { return setenv("QV_TIME_SCALE", "0.05", 0) == 0; }();

using Clock = std::chrono::steady_clock;

// The scripted module: answers taken in turn (the last one repeats), each
// call's time recorded.
struct Script {
    std::mutex lock;
    std::vector<int> reserves{1}, heartbeats{0}, releases{0};
    size_t reserveAt = 0, heartbeatAt = 0, releaseAt = 0;
    std::vector<Clock::time_point> releaseTimes;
    int heartbeatCalls = 0;
    int inits = 0, terms = 0;

    static int next(const std::vector<int>& answers, size_t& at) {
        const int a = answers[std::min(at, answers.size() - 1)];
        ++at;
        return a;
    }
};
Script* g_script = nullptr;

int scriptInit(void** token, const char*, const char*, const char*) {
    std::lock_guard<std::mutex> hold(g_script->lock);
    ++g_script->inits;
    *token = g_script;
    return 0;
}
int scriptTerm(void*) {
    std::lock_guard<std::mutex> hold(g_script->lock);
    ++g_script->terms;
    return 0;
}
int scriptReserve(void*) {
    std::lock_guard<std::mutex> hold(g_script->lock);
    const int a = Script::next(g_script->reserves, g_script->reserveAt);
    if (a == -1) tb_set_error(-1, 107);
    return a;
}
int scriptRelease(void*) {
    std::lock_guard<std::mutex> hold(g_script->lock);
    g_script->releaseTimes.push_back(Clock::now());
    return Script::next(g_script->releases, g_script->releaseAt);
}
int scriptHeartbeat(void*) {
    std::lock_guard<std::mutex> hold(g_script->lock);
    ++g_script->heartbeatCalls;
    return Script::next(g_script->heartbeats, g_script->heartbeatAt);
}
const tb_func_table_t kScripted = {scriptInit, scriptTerm, scriptReserve, scriptRelease,
                                   scriptHeartbeat};
const tb_func_table_t kNoHeartbeat = {scriptInit, scriptTerm, scriptReserve, scriptRelease,
                                      nullptr};

template <typename F>
bool eventually(F f, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    const auto until = Clock::now() + patience;
    while (Clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

class TieBreakerDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_scaled);
        ASSERT_DOUBLE_EQ(qv::time_scale(), 0.05);
        g_script = &script;
    }
    void TearDown() override { g_script = nullptr; }
    size_t releases() {
        std::lock_guard<std::mutex> hold(script.lock);
        return script.releaseTimes.size();
    }
    int heartbeats() {
        std::lock_guard<std::mutex> hold(script.lock);
        return script.heartbeatCalls;
    }

    Script script;
    telk_rmf::RMSchedule scheduler;
    std::atomic<int> lost{0};
};

TEST_F(TieBreakerDeviceTest, WhatAReservationAnswers) {
    const struct {
        const char* what;
        const tb_func_table_t* module;
        std::vector<int> reserves, heartbeats;
        uint32_t postWait;
        int answer;
        bool reserved;
    } cases[] = {
        {"granted", &kScripted, {1}, {0}, 0, 1, true},
        {"granted, held after the wait", &kScripted, {1}, {0}, 1, 1, true},
        {"granted, lost after the wait", &kScripted, {1}, {1}, 1, 2, false},
        {"granted, no heartbeat to check", &kNoHeartbeat, {1}, {1}, 1, 1, true},
        {"denied", &kScripted, {2}, {0}, 1, 2, false},
        {"undecided", &kScripted, {3}, {0}, 1, 3, false},
        {"no module", nullptr, {1}, {0}, 0, 2, false},
    };
    for (const auto& c : cases) {
        Script s;
        s.reserves = c.reserves;
        s.heartbeats = c.heartbeats;
        g_script = &s;
        TieBreakerDevice device("tb", &scheduler, [&] { ++lost; });
        TieBreakerSettings settings;
        settings.type = "Scripted";
        settings.postReserveWaitTime = c.postWait;
        device.activate(settings, c.module, nullptr);
        const auto t0 = Clock::now();
        EXPECT_EQ(c.answer, device.reserve()) << c.what;
        EXPECT_EQ(c.reserved, device.isReserved()) << c.what;
        if (c.postWait != 0 && c.module != nullptr && c.reserves[0] == 1) {
            EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(40)) << c.what;
        }
        device.deactivate();
        EXPECT_FALSE(device.isActive());
    }
    g_script = &script;
    EXPECT_EQ(0, lost.load());
}

TEST_F(TieBreakerDeviceTest, ModuleErrorsCarryTheModulesMessage) {
    script.reserves = {-1};
    TieBreakerDevice device("tb", &scheduler, nullptr);
    device.activate(TieBreakerSettings{}, &kScripted, nullptr);
    try {
        device.reserve();
        ADD_FAILURE() << "no exception";
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(107, err->cu_msg_num) << e.what();
        cu_rel_error_1(err);
    }
    EXPECT_FALSE(device.isReserved());

    // An incomplete SCSI address refuses activation with 2632-106.
    TieBreakerDevice scsi("disk", &scheduler, nullptr);
    TieBreakerSettings settings;
    settings.deviceInfo = "HOST=1 ID=3";
    try {
        scsi.activate(settings, &tb_scsi, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(106, err->cu_msg_num) << e.what();
        cu_rel_error_1(err);
    }
    EXPECT_FALSE(scsi.isActive());
}

// The heartbeat runs every period while it holds; its loss clears the
// reservation and is told once, with the lock free (the hook reads the
// device from another thread).
TEST_F(TieBreakerDeviceTest, AHeartbeatLossIsToldOnceWithoutTheLock) {
    script.heartbeats = {0, 0, 1};
    std::atomic<bool> lockFree{false};
    TieBreakerDevice* self = nullptr;
    TieBreakerDevice device("tb", &scheduler, [&] {
        auto f = std::async(std::launch::async, [&] { return self->isReserved(); });
        lockFree = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        ++lost;
    });
    self = &device;
    TieBreakerSettings settings;
    settings.heartbeatPeriod = 2;
    device.activate(settings, &kScripted, nullptr);
    EXPECT_EQ(1, device.reserve());
    EXPECT_TRUE(eventually([&] { return lost.load() == 1; }));
    EXPECT_TRUE(lockFree.load());
    EXPECT_FALSE(device.isReserved());
    EXPECT_EQ(3, heartbeats());
    // No heartbeat after the loss.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(3, heartbeats());
    EXPECT_EQ(1, lost.load());
}

// A release answered 1 is tried again every ReleaseRetryPeriod (5 s,
// scaled) until it answers 0.
TEST_F(TieBreakerDeviceTest, ARefusedReleaseIsRetriedUntilItSucceeds) {
    script.releases = {1, 1, 0};
    TieBreakerDevice device("tb", &scheduler, nullptr);
    TieBreakerSettings settings;
    settings.releaseRetryPeriod = 5;
    device.activate(settings, &kScripted, nullptr);
    ASSERT_EQ(1, device.reserve());
    device.release();
    EXPECT_TRUE(device.isReserved());
    EXPECT_TRUE(eventually([&] { return releases() == 3; }));
    EXPECT_FALSE(device.isReserved());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(3u, releases());
    std::lock_guard<std::mutex> hold(script.lock);
    for (size_t i = 1; i < script.releaseTimes.size(); ++i)
        EXPECT_GE(script.releaseTimes[i] - script.releaseTimes[i - 1],
                  std::chrono::milliseconds(240));
}

// The retry stops when the tie-breaker is deactivated or reserved again;
// without a period it is not retried.
TEST_F(TieBreakerDeviceTest, TheRetryStops) {
    const struct {
        const char* what;
        uint32_t period;
        int stop;  // 0 deactivate, 1 reserve
    } cases[] = {{"deactivated", 1, 0}, {"reserved again", 1, 1}, {"no period", 0, -1}};
    for (const auto& c : cases) {
        Script s;
        s.releases = {1};
        s.reserves = {3};
        g_script = &s;
        TieBreakerDevice device("tb", &scheduler, nullptr);
        TieBreakerSettings settings;
        settings.releaseRetryPeriod = c.period;
        device.activate(settings, &kScripted, nullptr);
        device.release();
        auto count = [&] {
            std::lock_guard<std::mutex> hold(s.lock);
            return s.releaseTimes.size();
        };
        if (c.period != 0) {
            EXPECT_TRUE(eventually([&] { return count() >= 2; })) << c.what;
            if (c.stop == 0)
                device.deactivate();
            else
                device.reserve();
        }
        const size_t after = count();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(after, count()) << c.what;
        if (c.period == 0) {
            EXPECT_EQ(1u, after);
        }
    }
    g_script = &script;
}

// The quorum's side takes the domain lock, then reserves and releases (the
// tie-breaker's lock); the heartbeat's loss takes the domain lock too, as
// a re-evaluation would.  Neither waits for the other in a cycle.
TEST_F(TieBreakerDeviceTest, LockOrderWithTheDomain) {
    script.heartbeats = {0, 1};
    std::mutex domainLock;
    std::atomic<int> evaluations{0};
    TieBreakerDevice device("tb", &scheduler, [&] {
        std::lock_guard<std::mutex> hold(domainLock);
        ++evaluations;
    });
    TieBreakerSettings settings;
    settings.heartbeatPeriod = 1;
    settings.releaseRetryPeriod = 1;
    device.activate(settings, &kScripted, nullptr);
    auto quorum = std::async(std::launch::async, [&] {
        for (int i = 0; i < 80; ++i) {
            {
                std::lock_guard<std::mutex> hold(domainLock);
                {
                    std::lock_guard<std::mutex> s(script.lock);
                    script.heartbeatAt = 0;
                    script.releases = {i % 3 == 0 ? 1 : 0};
                    script.releaseAt = 0;
                }
                if (device.reserve() == 1 && i % 4 == 0) device.release();
            }
            // Now and then long enough for a heartbeat (50 ms) and its
            // loss, else into the middle of one.
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 == 0 ? 120 : 45));
        }
    });
    if (quorum.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        // Both sides wait for each other: nothing can end them.
        std::fprintf(stderr,
                     "LockOrderWithTheDomain: deadlock between the domain lock and the "
                     "tie-breaker's\n");
        std::_Exit(1);
    }
    quorum.get();
    device.deactivate();
    EXPECT_GT(evaluations.load(), 0);
}

// A reservation's waits give the lock back.  While one waits, every read
// answers at once (the quorum code and the resource's queries read them), a
// stale heartbeat falling due meanwhile does not hold the scheduler's thread
// (it runs the daemon's other timed work), and a deactivation ends the wait
// and releases what was granted.
TEST_F(TieBreakerDeviceTest, AReservationsWaitHoldsNothingUp) {
    const auto patience = std::chrono::seconds(10);
    TieBreakerDevice device("tb", &scheduler, [&] { ++lost; });
    TieBreakerSettings settings;
    settings.type = "Scripted";
    settings.heartbeatPeriod = 20;
    device.activate(settings, &kScripted, nullptr);
    // Its heartbeat, a second away, is withdrawn by the deactivation but
    // stays on the scheduler until it falls due.
    ASSERT_EQ(1, device.reserve());
    device.deactivate();
    settings.postReserveWaitTime = 600;
    device.activate(settings, &kScripted, nullptr);
    auto reservation = std::async(std::launch::async, [&] { return device.reserve(); });
    // The module's second grant: the post-reserve wait (half a minute) runs.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(script.lock);
        return script.reserveAt == 2;
    }));

    // The stale heartbeat falls due before the scheduler's next operation.
    std::promise<void> ran;
    timespec when{};
    clock_gettime(CLOCK_REALTIME, &when);
    when.tv_sec += 2;
    void* probe = scheduler.addOperation(
        "Probe", [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ran, &when);
    auto read = std::async(std::launch::async, [&] {
        return std::make_tuple(device.isActive(), device.isReserved(), device.getType(),
                               device.getHeartbeatPeriod(), device.getPreReserveWaitTime(),
                               device.getPostReserveWaitTime());
    });
    const auto deadline = Clock::now() + patience;
    EXPECT_EQ(std::future_status::ready, read.wait_until(deadline))
        << "reads wait for the reservation";
    EXPECT_EQ(std::future_status::ready, ran.get_future().wait_until(deadline))
        << "the scheduler's thread waits for the reservation";
    EXPECT_EQ(std::make_tuple(true, true, std::string("Scripted"), 20u, 0u, 600u), read.get());
    scheduler.removeOperation(probe);

    const auto t0 = Clock::now();
    device.deactivate();
    EXPECT_LT(Clock::now() - t0, patience);
    ASSERT_EQ(std::future_status::ready, reservation.wait_for(patience));
    EXPECT_EQ(2, reservation.get());
    EXPECT_FALSE(device.isActive());
    EXPECT_FALSE(device.isReserved());
    EXPECT_EQ(2u, releases());
    EXPECT_EQ(0, lost.load());
}

}  // namespace
