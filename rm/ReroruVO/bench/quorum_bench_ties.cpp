// The tie part of quorum_bench (quorum_bench_ties.h).  Runs: QV_BENCH_RUNS
// (default 20).  The SCSI runs need the shim's sandbox (QV_SGSHIM_SANDBOX=1)
// and a build without sanitizers; otherwise they are skipped and say so.
#include "quorum_bench_ties.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "online_lab.h"

int runs() {
    const char* r = std::getenv("QV_BENCH_RUNS");
    const int n = r != nullptr ? std::atoi(r) : 20;
    return n > 0 ? n : 20;
}

namespace {

using benchclock::Clock;
using onlab::dom_attr;
using pdlab::bin;

const std::string kShimDir = "/var/ct/sgshim";

class TieBench : public onlab::OnlineLab {
  protected:
    bool wait_state(int k, long state) {
        return qvtest::eventually([&] { return dom_attr(*lab, k, "OpQuorumState") == state; },
                                  onlab::kSequencePatience);
    }
    int leader() {
        const std::string s = onlab::long_status(*lab, 1, "Zyb.ReroruVO");
        const size_t at = s.find("GroupLeader: node");
        return at == std::string::npos ? 0 : std::atoi(s.c_str() + at + 17);
    }
    qvtest::RunResult cli(int k, const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {bin(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        return lab->run(k, argv);
    }
};

class OperatorTieBench : public TieBench {
  protected:
    int nodes() const override { return 4; }
};

// One four-node lab: nodes 3 and 4 killed, then the operator's decision
// given alternately for and against on node1 until both survivors read it.
TEST_F(OperatorTieBench, OperatorDecision) {
    if (HasFatalFailure()) return;
    online_all();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(lab->kill(4));
    ASSERT_TRUE(lab->kill(3));
    for (int k = 1; k <= 2; ++k) ASSERT_TRUE(wait_state(k, 1)) << report();
    for (int i = 0; i < runs(); ++i) {
        const int grant = i % 2 == 0 ? 1 : 0;
        const long state = grant ? 0 : 2;
        const auto t0 = Clock::now();
        const auto r = client(1, {"action", "ResolveOpQuorumTie", "u:" + std::to_string(grant)});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        for (int k = 1; k <= 2; ++k) ASSERT_TRUE(wait_state(k, state)) << report();
        quorumTieFigures().operatorDecision.push_back(seconds_since(t0));
    }
    std::printf("tie-operator: %s\n", percentiles(quorumTieFigures().operatorDecision).c_str());
}

class ScsiTieBench : public TieBench {
  protected:
    int nodes() const override { return 2; }
    static void SetUpTestSuite() {
        TieBench::SetUpTestSuite();
        setenv("QV_LAB_PRELOAD", QV_SGSHIM_LIB, 1);
    }
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(kShimDir + "/" + name, std::ios::trunc) << text;
    }
    // A fresh two-node lab with the disk tie-breaker active, the disk held
    // by `holder` ("" free); then node2 killed: the time until node1 reads
    // `state`.
    void run_once(const std::string& holder, long state, std::vector<double>& into) {
        std::filesystem::create_directories(kShimDir);
        for (const auto& e : std::filesystem::directory_iterator(kShimDir))
            std::filesystem::remove(e.path());
        for (int k = 1; k <= 2; ++k) write("node" + std::to_string(k) + ".map", "0 2 0 5 0 lun0\n");
        onlab::OnlineLab::SetUp();
        if (HasFatalFailure()) return;
        online_all();
        if (HasFatalFailure()) return;
        const int l = leader();
        auto r = cli(l, "resmaker",
                     {"Zyb.TieBreaker::Name::disk::Type::SCSI::DeviceInfo::HOST=2 CHANNEL=0 ID=5"
                      " LUN=0::HeartbeatPeriod::1::PostReserveWaitTime::1"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        r = cli(l, "reschanger", {"-c", "Zyb.PeerNode::OpQuorumTieBreaker::disk"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        // A quorate domain that then splits: both nodes read HAS_QUORUM
        // with the disk active first.
        for (int k = 1; k <= 2; ++k) ASSERT_TRUE(wait_state(k, 0)) << report();
        write("owner.lun0", holder);
        const auto t0 = Clock::now();
        ASSERT_TRUE(lab->kill(2));
        // The state read before the survivor saw the loss is the old one:
        // the decision is the one after its reservation's command.
        const std::string command = "node1 sg0 56 00 00 00 00 00 00 00 00 00 status " +
                                    std::string(state == 0 ? "0x00" : "0x18");
        ASSERT_TRUE(
            qvtest::eventually([&] { return pdlab::has(pdlab::slurp(kShimDir + "/log"), command); },
                               onlab::kSequencePatience))
            << pdlab::slurp(kShimDir + "/log");
        ASSERT_TRUE(wait_state(1, state)) << report();
        into.push_back(seconds_since(t0));
        lab.reset();
    }
    void SetUp() override {}
};

TEST_F(ScsiTieBench, ScsiDecision) {
#ifdef QV_SANITIZER_BUILD
    quorumTieFigures().skipped = "SCSI: sanitizer build";
    GTEST_SKIP() << quorumTieFigures().skipped;
#endif
    if (!std::ifstream("/etc/ld.so.preload")) {
        quorumTieFigures().skipped = "SCSI: the sandbox needs QV_SGSHIM_SANDBOX=1";
        GTEST_SKIP() << quorumTieFigures().skipped;
    }
    for (int i = 0; i < runs() && !HasFatalFailure(); ++i) {
        run_once("", 0, quorumTieFigures().scsiDecision);
        if (HasFatalFailure()) return;
        run_once("node2", 1, quorumTieFigures().scsiRefused);
    }
    std::printf("tie-scsi granted: %s\ntie-scsi refused: %s\n",
                percentiles(quorumTieFigures().scsiDecision).c_str(),
                percentiles(quorumTieFigures().scsiRefused).c_str());
}

}  // namespace

QuorumTieFigures& quorumTieFigures() {
    static QuorumTieFigures figures;
    return figures;
}

std::string percentiles(std::vector<double> runs) {
    if (runs.empty()) return "none";
    std::sort(runs.begin(), runs.end());
    const auto at = [&](double p) {
        size_t i = size_t(p * double(runs.size() - 1) + 0.5);
        return runs[std::min(i, runs.size() - 1)];
    };
    char text[96];
    std::snprintf(text, sizeof text, "p50 %.3f s, p99 %.3f s (%zu runs)", at(0.5), at(0.99),
                  runs.size());
    return text;
}
