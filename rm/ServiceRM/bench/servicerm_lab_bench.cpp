// servicerm_lab_bench: faultfocusd with partitions on lab nodes (the part
// of servicerm_bench that needs a lab).  The console on node 1, every
// other node a partition with its hub, pseventstub and sysinfod, all
// switched on:
// (The partitions serve no Zyb.Host: the console's query of it is
// answered at once.)
// - with 8 and 32 partitions: the time from the first request (which
//   starts faultfocusd) to every partition's session active, and the
//   daemon's thread count and resident size then;
// - with one partition holding 1,000 "OS" events: the console's pull of
//   them (from the first answer to the last of them listed) beside
//   the same 1,000 events defined on the console through the client
//   library (one resmaker, each a define through the hub), the ratio of
//   the two, and the cost per event beside the hub's query round trip of
//   monitord_peer_lab_bench (its README: p50 0.23-0.84 ms with 2 to 8
//   nodes).
//
//   tools/sandbox build/bin/servicerm_lab_bench [PARTITIONS...]  (default 8 32; 0: the pull only)
//
// A gtest program for the lab test's fixture; not a test: nothing here
// passes or fails on a time.
#include <cstdio>
#include <cstdlib>

#include "lab_bench_timing.h"
#include "partition_lab.h"

namespace {

using namespace srmlab;
using namespace srmbench;

std::vector<int> g_sizes = {8, 32};
int g_partitions = 8;

class Bench : public PartitionLab {
  protected:
    int nodes() const override { return g_partitions + 1; }

    // faultfocusd's process: its thread count and resident size (kB).
    std::pair<long, long> threadsAndRss() {
        const auto r = lab->run(1, {bin("subsysls"), "-s", "faultfocusd"});
        std::smatch m;
        if (!std::regex_search(r.out, m, std::regex("faultfocusd\\s+([0-9]+)\\s+active")))
            return {-1, -1};
        const std::string status = lab->run(1, {"cat", "/proc/" + m[1].str() + "/status"}).out;
        auto field = [&](const char* name) {
            std::smatch f;
            return std::regex_search(status, f, std::regex(std::string(name) + ":\\s+([0-9]+)"))
                       ? std::stol(f[1])
                       : -1L;
        };
        return {field("Threads"), field("VmRSS")};
    }

    // The definition of an "OS" event of node k with its counter and a code
    // of its own.
    static std::string event(int k, int counter) {
        const std::string now = eventStamp();
        const std::string code = "C" + std::to_string(counter);
        const std::string node = "[OS,{\"Zyb,9119-595\"},{\"Zyb,02ABCDE\"},\"\",\"\"," + code +
                                 ",\"\",\"\"," + std::to_string(k) + ",\"\",lpar" +
                                 std::to_string(k) + ",AIX,\"" + now + "\",\"\"]";
        return "Zyb.ServiceEvent::ChangeCounter::" + std::to_string(counter) +
               "::CallHomeCandidate::Yes::Nodes::{" + node + "}";
    }
};

TEST_F(Bench, StartUpWithPartitions) {
    for (int k = 2; k <= nodes(); ++k) define("p" + std::to_string(k), k, 1);
    const auto t0 = Clock::now();
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    const double first = seconds_since(t0);
    auto active = [&] {
        const std::string t = trace();
        for (int k = 2; k <= nodes(); ++k) {
            const std::string key = "NodeName=[" + qvlab::Lab::address(0, k) + "] ";
            const size_t at = t.rfind(key);
            if (at == std::string::npos || t.compare(at + key.size(), 15, "ActiveFlag=<8> ") != 0)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(qvtest::eventually(active, std::chrono::seconds(600))) << trace();
    const double all = seconds_since(t0);
    const auto [threads, rss] = threadsAndRss();
    std::printf(
        "partitions %d: first answer %.2f s, every session active %.2f s, %ld threads, "
        "%.1f MiB resident\n",
        g_partitions, first, all, threads, rss / 1024.0);
}

TEST_F(Bench, APullBesideLocalDefines) {
    constexpr int kEvents = 1000;
    std::vector<std::string> defs = {"env", "QV_SEC_CONFIG=" + kSecCfg,
                                     "QV_TESTMECH_SCRIPT=" + kScript, "LC_ALL=C.UTF-8",
                                     bin("resmaker")};
    for (int i = 1; i <= kEvents; ++i) defs.push_back(event(2, i));
    const auto stored = lab->run(2, defs);
    ASSERT_EQ(0, stored.status) << stored.out << stored.err;
    define("p2", 2, 1);
    // The trace cannot hold a pull of this size (the registrations after it
    // report every event again): the pull is timed from the first answer
    // to the last of its events listed on the console.
    auto onConsole = [&] {
        const auto r =
            program(1, "reslister", {"-s", "Zyb.ServiceEvent::ChangeCounter>=0::ChangeCounter"});
        return r.status == 0 ? count_of(r.out, "\n") : size_t(0);
    };
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    // From the first answer: the session and the pull follow it.
    const auto p0 = Clock::now();
    ASSERT_TRUE(qvtest::eventually([&] { return onConsole() >= size_t(kEvents); },
                                   std::chrono::seconds(600)))
        << onConsole();
    const double pull = seconds_since(p0);
    const size_t pulled = onConsole();
    // The same events defined on the console through the client library
    // (partition 3's entries, so that none matches a pulled one).
    defs.resize(5);
    for (int i = 1; i <= kEvents; ++i) defs.push_back(event(3, i));
    const auto t0 = Clock::now();
    const auto local = lab->run(1, defs);
    const double defined = seconds_since(t0);
    ASSERT_EQ(0, local.status) << local.out << local.err;
    std::printf(
        "pull of %d events (%zu on the console after it): %s; "
        "%d local defines through the hub: %s\n",
        kEvents, pulled, totalAndEach(pull, kEvents).c_str(), kEvents,
        totalAndEach(defined, kEvents).c_str());
    g_ratios.push_back(std::to_string(kEvents) + " events: " + pullRatios(pull, defined, kEvents));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Zyb.Host's manager was not seen to come up within its start time in
    // labs of nine nodes or more, and each session's first query of it
    // then waits that long (60 s).
    g_partitionHosts = false;
    if (argc > 1) {
        g_sizes.clear();
        for (int i = 1; i < argc; ++i) g_sizes.push_back(std::atoi(argv[i]));
    }
    int rc = 0;
    for (int n : g_sizes) {
        if (n <= 0) continue;
        g_partitions = n;
        ::testing::GTEST_FLAG(filter) = "Bench.StartUpWithPartitions";
        rc |= RUN_ALL_TESTS();
    }
    g_partitions = 2;
    ::testing::GTEST_FLAG(filter) = "Bench.APullBesideLocalDefines";
    rc |= RUN_ALL_TESTS();
    printRatios();
    return rc;
}
