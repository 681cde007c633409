// servicerm_console_bench: two consoles that share a machine on lab nodes
// (the part of servicerm_bench that needs two real consoles):
// - console 1's pull of 1,000 and 10,000 CECCSP events from console 2, asked
//   for by console 2's notice (setVytOutOfSync, all events), timed from the
//   notice to the pull's end, with the bytes node 1's link carried meanwhile;
//   beside the same events defined on console 2 through the client library
//   (resmaker, each a define through its hub), the ratio of the two, and
//   the cost per pulled event beside the hub's query round trip of
//   monitord_peer_lab_bench (its README: p50 0.23-0.84 ms with 2 to 8
//   nodes);
// - the latency of defines on console 1 made one after another while the
//   pull holds its event lock, beside the same define when nothing runs.
//
//   tools/sandbox build/bin/servicerm_console_bench [EVENTS...]  (default 1000 10000)
//
// A gtest program for the lab test's fixture; not a test: nothing here
// passes or fails on a time.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "console_lab.h"
#include "lab_bench_timing.h"

namespace {

using namespace srmlab;
using namespace srmbench;

std::vector<int> g_sizes = {1000, 10000};

class Bench : public ConsoleLab {
  protected:
    // The bytes node k's link carried so far, received and sent.
    long long linkBytes(int k) {
        const std::string dev = lab->run(k, {"cat", "/proc/net/dev"}).out;
        std::smatch m;
        if (!std::regex_search(dev, m,
                               std::regex("eth0:\\s*([0-9]+)(?:\\s+[0-9]+){7}\\s+([0-9]+)")))
            return -1;
        return std::stoll(m[1]) + std::stoll(m[2]);
    }
    // Definitions made on console k; seconds.
    double defineAll(int k, const std::vector<std::string>& defs) {
        const auto t0 = Clock::now();
        reportAll(k, defs);
        return seconds_since(t0);
    }
    double defineOne(int k, const std::string& code) {
        const auto t0 = Clock::now();
        const auto r =
            program(k, "resmaker", {eventText("CECCSP", code, "", kSharedMT, "03FFFFF")});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return seconds_since(t0);
    }
};

int g_events = 1000;

TEST_F(Bench, APeerPullBesideLocalDefines) {
    startSharing();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> defs;
    for (int i = 1; i <= g_events; ++i)
        defs.push_back(eventText("CECCSP", "P" + std::to_string(i)));
    const double defined = defineAll(2, defs);
    const double idle = defineOne(1, "IDLE");

    const long long b0 = linkBytes(1);
    const auto t0 = Clock::now();
    const auto told = programAt(
        2, 1, "actrunner",
        {"-c", "Zyb.Gkt::::setVytOutOfSync::MTypeModel::" + kSharedMT + "::MSerial::" + kSharedMS +
                   "::RHandle::0x0000 0x0000 0x00000000 0x00000000 0x00000000 "
                   "0x00000000"});
    ASSERT_EQ(0, told.status) << told.out << told.err;
    // Defines on console 1 one after another while the pull runs (it holds
    // the event lock throughout): the first waits for the lock.  (The
    // trace's ring, which other lines keep filling, cannot tell when the
    // pull began.)
    std::atomic<bool> over{false};
    std::vector<double> during;
    std::thread definer([&] {
        for (int i = 0; !over; ++i) during.push_back(defineOne(1, "DURING" + std::to_string(i)));
    });
    // The pull's end: every event console 2 counted from 1 on listed on
    // console 1.
    auto pulled = [&] {
        const auto r = program(1, "reslister", {"-s", "Zyb.ServiceEvent::ChangeCounter>=0::Nodes"});
        return count_of(r.out, ",P");
    };
    const auto deadline = Clock::now() + std::chrono::seconds(1200);
    while (pulled() < size_t(g_events - 1) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double pull = seconds_since(t0);
    const long long bytes = linkBytes(1) - b0;
    over = true;
    definer.join();
    std::sort(during.begin(), during.end());
    const double duringMax = during.empty() ? 0 : during.back();
    const double duringP50 = during.empty() ? 0 : during[during.size() / 2];
    const auto listed =
        program(1, "reslister", {"-s", "Zyb.ServiceEvent::ChangeCounter>=0::ChangeCounter"});
    std::printf(
        "pull of %d events (%zu listed on console 1): %s, %lld link bytes (%.0f per event); "
        "%d defines on the peer through its hub: %s; "
        "one define on console 1 idle %.1f ms, during the pull (%zu defines) p50 %.1f ms, "
        "longest %.1f ms\n",
        g_events, count_of(listed.out, "\n"), totalAndEach(pull, g_events).c_str(), bytes,
        double(bytes) / g_events, g_events, totalAndEach(defined, g_events).c_str(), idle * 1000,
        during.size(), duringP50 * 1000, duringMax * 1000);
    g_ratios.push_back(std::to_string(g_events) +
                       " events: " + pullRatios(pull, defined, g_events));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) {
        g_sizes.clear();
        for (int i = 1; i < argc; ++i) g_sizes.push_back(std::atoi(argv[i]));
    }
    int rc = 0;
    for (int n : g_sizes) {
        if (n <= 0) continue;
        g_events = n;
        rc |= RUN_ALL_TESTS();
    }
    printRatios();
    return rc;
}
