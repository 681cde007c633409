// Tie-breakers on the online lab: the class's refusals and definitions
// through the VIZ command-line programs (resmaker, reschanger, resremover,
// reslister), ties of four nodes decided by the operator and by "Fail", and
// a SCSI disk of a two-node domain reserved through the SCSI generic
// driver's stand-in (platform/sgshim, preloaded into each lab node), an
// offline among it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "hbsim/control.h"
#include "online_lab.h"

namespace {

using onlab::dom_attr;
using pdlab::bin;
using pdlab::has;
using pdlab::slurp;
using qvtest::eventually;

const std::string kShimDir = "/var/ct/sgshim";

class TieLab : public onlab::OnlineLab {
  protected:
    qvtest::RunResult cli(int k, const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {bin(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        return lab->run(k, argv);
    }
    // The node of the configuration group's leader as node k sees it (0
    // when none is known).  Configuration commands in the node's own scope
    // are served there; in the domain's scope any node sends them on.
    int leader(int k = 1) {
        const std::string s = onlab::long_status(*lab, k, "Zyb.ReroruVO");
        const size_t at = s.find("GroupLeader: node");
        return at == std::string::npos ? 0 : std::atoi(s.c_str() + at + 17);
    }
    // A command of node k in the peer domain's scope.
    qvtest::RunResult in_domain(int k, const std::string& program,
                                const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "QV_MANAGEMENT_SCOPE=2", bin(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        return lab->run(k, argv);
    }
    // Node k's peerdomd process ("" when none runs).
    std::string daemon_pid(int k) {
        std::string out = lab->run(k, {"pidof", "peerdomd"}).out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }
    // Sets the peer-node class's OpQuorumTieBreaker on node k.
    void set_active(int k, const std::string& name) {
        const auto r = cli(k, "reschanger", {"-c", "Zyb.PeerNode::OpQuorumTieBreaker::" + name});
        ASSERT_EQ(0, r.status) << r.out << r.err << report();
    }
};

class TieLab4 : public TieLab {
  protected:
    int nodes() const override { return 4; }
};

// Four nodes, two killed: with "Operator" both survivors wait for the
// operator without a broadcast; the operator's grant on one of them gives
// both quorum.
TEST_F(TieLab4, AnOperatorTieWaitsForTheOperator) {
    if (HasFatalFailure()) return;
    online_all();
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 4; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    const size_t sentBefore[] = {0, state_broadcasts(1), state_broadcasts(2)};
    ASSERT_TRUE(lab->kill(4));
    ASSERT_TRUE(lab->kill(3));
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(wait_quorum(k, 1)) << "node" << k << report();
    for (int i = 0; i < 3; ++i)
        for (int k = 1; k <= 2; ++k) EXPECT_EQ(1, dom_attr(*lab, k, "OpQuorumState"));
    for (int k = 1; k <= 2; ++k)
        EXPECT_EQ(sentBefore[k], state_broadcasts(k))
            << "node" << k << pdlab::lines_text(gs_log(k, "message "));

    const auto r = client(2, {"action", "ResolveOpQuorumTie", "u:1"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
}

// With "Fail" the leader broadcasts the lost tie and both survivors have
// no quorum.
TEST_F(TieLab4, AFailTieIsLost) {
    if (HasFatalFailure()) return;
    online_all();
    if (HasFatalFailure()) return;
    set_active(leader(), "Fail");
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 4; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    const size_t sentBefore[] = {0, state_broadcasts(1), state_broadcasts(2)};
    ASSERT_TRUE(lab->kill(4));
    ASSERT_TRUE(lab->kill(3));
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(wait_quorum(k, 2)) << "node" << k << report();
    const int l = leader();
    ASSERT_TRUE(l == 1 || l == 2) << report();
    EXPECT_TRUE(eventually([&] { return state_broadcasts(l) > sentBefore[l]; }))
        << "node" << l << pdlab::lines_text(gs_log(l, "message "));
}

// The class's answers: refusals without a domain, the checks of a define,
// the protected tie-breakers, and a definition every node holds.
TEST_F(TieLab, ClassTable) {
    if (HasFatalFailure()) return;
    const std::string scsi = "Zyb.TieBreaker::Name::disk::Type::SCSI";
    auto r = cli(1, "resmaker", {scsi});
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "2632-012")) << r.out << r.err;
    r = cli(1, "reslister", {"-s", "Zyb.TieBreaker::::Name"});
    EXPECT_TRUE(r.out.empty()) << r.out;

    online_all();
    if (HasFatalFailure()) return;
    const int l = leader();
    ASSERT_NE(0, l) << report();
    const struct {
        std::string operand;
        std::vector<std::string> texts;
    } refused[] = {
        {scsi + "::HeartbeatPeriod::31", {"2632-095", "HeartbeatPeriod", "30"}},
        {scsi + "::PostReserveWaitTime::40", {"2632-095", "PostReserveWaitTime", "30"}},
        {"Zyb.TieBreaker::Name::op2::Type::Operator::HeartbeatPeriod::5", {"2632-094"}},
        {scsi + "::NodeInfo::{[node9,id=1]}", {"2632-098", "node9"}},
        {"Zyb.TieBreaker::Name::disk::Type::Tape", {"2632-093", "Tape"}},
        {"Zyb.TieBreaker::Name::Fail::Type::Fail", {"2632-097", "Fail"}},
    };
    for (const auto& c : refused) {
        r = cli(l, "resmaker", {c.operand});
        EXPECT_NE(0, r.status) << c.operand;
        for (const auto& t : c.texts) EXPECT_TRUE(has(r.err, t)) << c.operand << ": " << r.err;
    }

    // Defined on a node that is not the leader, in the domain's scope: the
    // hub sends it on to the leader, which serves it, and the node's own
    // daemon goes on.
    const int other = l == 1 ? 2 : 1;
    const std::string pidBefore = daemon_pid(other);
    ASSERT_FALSE(pidBefore.empty()) << report();
    r = in_domain(
        other, "resmaker",
        {scsi + "::DeviceInfo::adapter=2 channel=0::HeartbeatPeriod::2"
                "::NodeInfo::{[node1,id=5 lun=0],[node2,id=5 lun=0],[node3,id=6 lun=0]}"});
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    // A refusal comes back the same way.
    r = in_domain(other, "resmaker", {"Zyb.TieBreaker::Name::disk::Type::Fail"});
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "2632-097")) << r.out << r.err;
    // Committed on every node, the node ids read back as names.
    for (int k = 1; k <= 3; ++k) {
        std::string out;
        EXPECT_TRUE(eventually([&] {
            out = cli(k, "reslister", {"-s", "Zyb.TieBreaker::Name=='disk'::Type::NodeInfo"}).out;
            return has(out, "SCSI");
        })) << "node"
            << k << ": " << out;
        EXPECT_TRUE(has(out, "node1") && has(out, "id=5 lun=0") && has(out, "node3"))
            << "node" << k << ": " << out;
        out = cli(k, "reslister", {"-s", "Zyb.TieBreaker::::Name"}).out;
        EXPECT_TRUE(has(out, "Operator") && has(out, "Fail")) << out;
    }
    EXPECT_EQ(pidBefore, daemon_pid(other)) << report();
    EXPECT_EQ(l, leader(other)) << report();

    // Every node activates the one made active: a node whose text leaves
    // the address incomplete refuses it, and so nobody changes.
    r = cli(l, "resmaker",
            {"Zyb.TieBreaker::Name::half::Type::SCSI::DeviceInfo::HOST=1 ID=3"
             "::NodeInfo::{[node1,CHAN=0 LUN=0]}"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = cli(l, "reschanger", {"-c", "Zyb.PeerNode::OpQuorumTieBreaker::half"});
    EXPECT_TRUE(has(r.err, "2632-106") || has(r.err, "2632-111")) << r.out << r.err;
    EXPECT_NE(0, r.status);

    r = cli(l, "resremover", {"-s", "Zyb.TieBreaker::Name=='Fail'"});
    EXPECT_TRUE(has(r.err, "2632-091")) << r.out << r.err;
    set_active(l, "disk");
    if (HasFatalFailure()) return;
    r = cli(l, "resremover", {"-s", "Zyb.TieBreaker::Name=='disk'"});
    EXPECT_TRUE(has(r.err, "2632-092")) << r.out << r.err;
    r = cli(l, "reschanger", {"-s", "Zyb.TieBreaker::Name=='disk'::HeartbeatPeriod::3"});
    EXPECT_TRUE(has(r.err, "2632-096")) << r.out << r.err;
    // Another one may change and go.
    set_active(l, "Operator");
    if (HasFatalFailure()) return;
    r = cli(l, "reschanger", {"-s", "Zyb.TieBreaker::Name=='disk'::HeartbeatPeriod::3"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // A new name is the one every node knows it by (the active one is
    // looked up by name).
    r = cli(l, "reschanger", {"-s", "Zyb.TieBreaker::Name=='disk'::Name::disk2"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    r = cli(l, "resmaker", {"Zyb.TieBreaker::Name::disk::Type::Fail"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    set_active(l, "disk2");
    if (HasFatalFailure()) return;
    r = cli(l, "resremover", {"-s", "Zyb.TieBreaker::Name=='disk2'"});
    EXPECT_TRUE(has(r.err, "2632-092")) << r.out << r.err;
    set_active(l, "Operator");
    if (HasFatalFailure()) return;
    r = cli(l, "resremover", {"-s", "Zyb.TieBreaker::Name=='disk' || Name=='disk2'"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(eventually([&] {
            return !has(cli(k, "reslister", {"-s", "Zyb.TieBreaker::::Name"}).out, "disk");
        })) << "node"
            << k;
}

// A domain whose active version is older than the tie-breakers: it has
// none, and a definition is refused naming the version it needs.
class TieLabOld : public TieLab {
  protected:
    const char* product_version() const override { return "2.3.0.9"; }
};

TEST_F(TieLabOld, ADomainAt2309DefinesNone) {
    if (HasFatalFailure()) return;
    online_all();
    if (HasFatalFailure()) return;
    const int l = leader();
    ASSERT_NE(0, l) << report();
    auto r = cli(l, "resmaker", {"Zyb.TieBreaker::Name::disk::Type::SCSI"});
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "2632-103") && has(r.err, "2.3.0.10") && has(r.err, "2.3.0.9"))
        << r.out << r.err;
    r = cli(l, "reslister", {"-s", "Zyb.TieBreaker::::Name"});
    EXPECT_FALSE(has(r.out, "Operator")) << r.out;
}

// A two-node domain whose nodes share one SCSI disk through the shim.
class ScsiLab : public TieLab {
  protected:
    int nodes() const override { return 2; }
    static void SetUpTestSuite() {
        TieLab::SetUpTestSuite();
        setenv("QV_LAB_PRELOAD", QV_SGSHIM_LIB, 1);
    }
    void SetUp() override {
#if defined(QV_SANITIZER_BUILD) && !defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's runtime takes a library preloaded ahead of it.
        GTEST_SKIP() << "the shim is preloaded ahead of every node program's sanitizer runtime";
#endif
        if (!std::ifstream("/etc/ld.so.preload"))
            GTEST_SKIP() << "the sandbox has no ld.so.preload of its own (QV_SGSHIM_SANDBOX=1)";
        std::filesystem::create_directories(kShimDir);
        for (const auto& e : std::filesystem::directory_iterator(kShimDir))
            std::filesystem::remove(e.path());
        for (int k = 1; k <= nodes(); ++k)
            write("node" + std::to_string(k) + ".map", "0 2 0 5 0 lun0\n");
        TieLab::SetUp();
    }
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(kShimDir + "/" + name, std::ios::trunc) << text;
    }
    static std::vector<std::string> shim_log(const std::string& what) {
        std::vector<std::string> out;
        for (const auto& l : qvtest::lines_of(slurp(kShimDir + "/log")))
            if (has(l, what)) out.push_back(l);
        return out;
    }
    // dom1 online on every node, the tie-breaker "disk" defined on the
    // shared LUN (heartbeat every second; by default a post-reserve wait of
    // one and a release retried every two) and made the active one.
    // A post-reserve wait of one second and a release retried every two.
    static constexpr const char* kDefaultWaits = "::PostReserveWaitTime::1::ReleaseRetryPeriod::2";
    void online_with_disk(const std::string& waits = kDefaultWaits) {
        online_all();
        if (HasFatalFailure()) return;
        const int l = leader();
        ASSERT_NE(0, l) << report();
        define_disk(l, waits);
        if (!HasFatalFailure()) set_active(l, "disk");
    }
    void define_disk(int l, const std::string& waits = kDefaultWaits) {
        std::string nodeInfo;
        for (int k = 1; k <= nodes(); ++k)
            nodeInfo +=
                std::string(k > 1 ? "," : "") + "[node" + std::to_string(k) + ",ID=5 LUN=0]";
        auto r = cli(l, "resmaker",
                     {"Zyb.TieBreaker::Name::disk::Type::SCSI::DeviceInfo::HOST=2 CHANNEL=0"
                      "::NodeInfo::{" +
                      nodeInfo + "}::HeartbeatPeriod::1" + waits});
        ASSERT_EQ(0, r.status) << r.out << r.err << report();
    }
    long inform(int k, const std::string& owner, int state) {
        const auto r =
            client(k, {"action", "InformCritRsrc", "s:" + owner, "u:" + std::to_string(state)});
        const std::string l = onlab::line_with(r.out, "out 0 0 ");
        if (r.status != 0 || l.empty()) return -1;
        return std::strtol(l.c_str() + l.rfind(' ') + 1, nullptr, 0);
    }
};

const std::string kReserve = "sg0 56 00 00 00 00 00 00 00 00 00";
const std::string kRelease = "sg0 57 00 00 00 00 00 00 00 00 00";
// The shim's mark of a command that began to wait for a hold.
const std::string kHeld = " status 0xfd";

// Three nodes sharing the disk: one of them may fail and leave a majority.
class ScsiLab3 : public ScsiLab {
  protected:
    int nodes() const override { return 3; }
    // The time scale node k's group services run at (their environment's
    // QV_TIME_SCALE, 1 without one).
    double gs_time_scale(int k) {
        hbsim::Control gs(pdlab::gs_control(*lab, k, id));
        std::string pid;
        for (const auto& l : gs.lines("state"))
            if (l.rfind("pid ", 0) == 0) pid = l.substr(4);
        const std::string env = lab->run(k, {"cat", "/proc/" + pid + "/environ"}).out;
        const size_t at = env.find("QV_TIME_SCALE=");
        return at == std::string::npos ? 1.0 : std::atof(env.c_str() + at + 14);
    }
};

// node2 gone and the disk held by it: node1 waits and tries again after
// the re-evaluation interval; the disk free: node1 wins and keeps it by
// its heartbeat; the disk taken from it: the heartbeat's loss re-evaluates;
// with a critical-resource owner the tie is lost and the node protected.
TEST_F(ScsiLab, TheDiskDecidesATwoNodeTie) {
    if (IsSkipped() || HasFatalFailure()) return;
    online_with_disk();
    if (HasFatalFailure()) return;
    // Activation on each node drops what it may have held.
    EXPECT_TRUE(eventually([&] {
        return !shim_log("node1 " + kRelease).empty() && !shim_log("node2 " + kRelease).empty();
    })) << slurp(kShimDir + "/log");
    for (int k = 1; k <= 2; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();

    write("owner.lun0", "node2");
    ASSERT_TRUE(lab->kill(2));
    EXPECT_TRUE(wait_quorum(1, 1)) << report();
    EXPECT_TRUE(eventually([&] { return !shim_log("node1 " + kReserve + " status 0x18").empty(); }))
        << slurp(kShimDir + "/log");
    // Tried again after 2 x 1 + 1 + 3 seconds.
    const auto t0 = std::chrono::steady_clock::now();
    const size_t conflicts = shim_log(kReserve + " status 0x18").size();
    EXPECT_TRUE(eventually([&] { return shim_log(kReserve + " status 0x18").size() > conflicts; },
                           std::chrono::seconds(60)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(1, dom_attr(*lab, 1, "OpQuorumState"));

    // The disk is free: the next try wins, the heartbeat keeps it.
    write("owner.lun0", "");
    EXPECT_TRUE(wait_quorum(1, 0)) << report();
    EXPECT_EQ("node1", slurp(kShimDir + "/owner.lun0"));
    const size_t granted = shim_log("node1 " + kReserve + " status 0x00").size();
    EXPECT_TRUE(eventually(
        [&] { return shim_log("node1 " + kReserve + " status 0x00").size() >= granted + 2; }));

    // Taken away: the heartbeat fails, the tie is evaluated again and, with
    // an owner of critical resources, lost at once.
    ASSERT_EQ(0, inform(1, "A", 1));
    const size_t protectedBefore = syslog_count("critical resource protection method");
    write("owner.lun0", "node2");
    EXPECT_TRUE(wait_quorum(1, 2)) << report();
    EXPECT_TRUE(eventually([&] {
        return syslog_count("critical resource protection method") > protectedBefore;
    })) << report();
}

// The links between the two nodes cut, both alive: each side is its own
// leader and reserves the disk.  Exactly one gets it and keeps quorum; the
// other, without critical resources, waits and tries again after
// 2 x heartbeat period + post-reserve wait + 3 s (2 x 1 + 1 + 3); with an
// owner of critical resources it has no quorum at once and is protected by
// its own method.  Links restored: one domain again, a majority, and the
// leader gives the disk back.
TEST_F(ScsiLab, CutLinksSplitTheDomainAndTheDiskDecides) {
    if (IsSkipped() || HasFatalFailure()) return;
    online_with_disk();
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 2; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    // The domain's protection method, the one each node uses.
    const int method = 3;
    auto r = cli(leader(), "reschanger",
                 {"-c", "Zyb.PeerNode::CritRsrcProtMethod::" + std::to_string(method)});
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    const std::string protect =
        "critical resource protection method " + std::to_string(method) + " requested";
    for (const bool owners : {false, true}) {
        SCOPED_TRACE(owners ? "an owner of critical resources on each node" : "no owners");
        for (int k = 1; owners && k <= 2; ++k) ASSERT_EQ(0, inform(k, "A", 1)) << "node" << k;
        // The system log names no node: the side that keeps the disk and
        // quorum protects nothing, so one line in all is the other's.
        const size_t protectedBefore = syslog_count(protect);
        ASSERT_TRUE(lab->cut(2, 0));
        ASSERT_TRUE(lab->cut(2, 1));
        for (int k = 1; k <= 2; ++k)
            EXPECT_TRUE(eventually([&] { return leader(k) == k; }, onlab::kSequencePatience))
                << "node" << k << report();
        std::string holder;
        ASSERT_TRUE(eventually([&] {
            holder = slurp(kShimDir + "/owner.lun0");
            return holder == "node1" || holder == "node2";
        })) << slurp(kShimDir + "/log");
        const int won = holder == "node1" ? 1 : 2, lost = 3 - won;
        SCOPED_TRACE("node" + std::to_string(won) + " holds the disk");
        EXPECT_TRUE(wait_quorum(won, 0)) << report();
        const std::string refused = "node" + std::to_string(lost) + " " + kReserve + " status 0x18";
        EXPECT_TRUE(eventually([&] { return !shim_log(refused).empty(); }))
            << slurp(kShimDir + "/log");
        if (!owners) {
            EXPECT_TRUE(wait_quorum(lost, 1)) << report();
            // Two refusals in a row, timed from the first seen to the next.
            const size_t seen = shim_log(refused).size();
            ASSERT_TRUE(eventually([&] { return shim_log(refused).size() > seen; },
                                   std::chrono::seconds(60)))
                << slurp(kShimDir + "/log");
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(eventually([&] { return shim_log(refused).size() > seen + 1; },
                                   std::chrono::seconds(60)))
                << slurp(kShimDir + "/log");
            const auto waited = std::chrono::steady_clock::now() - t0;
            EXPECT_GE(waited, std::chrono::milliseconds(5500));
            EXPECT_LE(waited, std::chrono::seconds(30));
            EXPECT_EQ(1, dom_attr(*lab, lost, "OpQuorumState"));
            EXPECT_EQ(protectedBefore, syslog_count(protect));
        } else {
            EXPECT_TRUE(wait_quorum(lost, 2)) << report();
            EXPECT_TRUE(eventually([&] { return syslog_count(protect) > protectedBefore; }))
                << report();
            EXPECT_EQ(0, dom_attr(*lab, won, "OpQuorumState"));
            EXPECT_EQ(protectedBefore + 1, syslog_count(protect));
        }
        EXPECT_EQ("node" + std::to_string(won), slurp(kShimDir + "/owner.lun0"));

        ASSERT_TRUE(lab->restore(2, 0));
        ASSERT_TRUE(lab->restore(2, 1));
        for (int k = 1; k <= 2; ++k) {
            EXPECT_TRUE(onlab::wait_providers(*lab, k, 2)) << "node" << k << report();
            EXPECT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
        }
        EXPECT_TRUE(eventually([&] { return slurp(kShimDir + "/owner.lun0").empty(); }))
            << slurp(kShimDir + "/log") << report();
        if (HasFailure()) return;
    }
}

// The lock order between the domain and the tie-breaker, in a bounded
// loop: node1 alone holds the disk; each round the disk is taken from it,
// so that its heartbeat fails and schedules a re-evaluation; then the disk
// is freed and group services dissolve node1's host membership at once, so
// that the subscriber's evaluation of the new full membership meets the
// heartbeat's re-evaluation, whose reservation holds the tie-breaker for
// its post-reserve wait.  Every round ends with node1 holding the disk
// again: nothing hangs, and the daemon (under ThreadSanitizer with its
// deadlock detection in tools/tsan-suite) reports nothing.
TEST_F(ScsiLab, HeartbeatLossesWhileTheQuorumIsEvaluatedAgain) {
    if (IsSkipped() || HasFatalFailure()) return;
    online_with_disk();
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 2; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    write("owner.lun0", "");
    ASSERT_TRUE(lab->kill(2));
    ASSERT_TRUE(eventually([&] { return slurp(kShimDir + "/owner.lun0") == "node1"; }))
        << slurp(kShimDir + "/log") << report();
    ASSERT_TRUE(wait_quorum(1, 0)) << report();
    hbsim::Control gs(pdlab::gs_control(*lab, 1, id));
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const size_t conflicts = shim_log("node1 " + kReserve + " status 0x18").size();
        write("owner.lun0", "node2");
        ASSERT_TRUE(eventually([&] {
            return shim_log("node1 " + kReserve + " status 0x18").size() > conflicts;
        })) << slurp(kShimDir + "/log");
        write("owner.lun0", "");
        const std::string answer = gs.command("push all dissolved HostMembership");
        ASSERT_TRUE(has(answer, "ok ") && !has(answer, "ok 0")) << answer;
        ASSERT_TRUE(eventually([&] { return slurp(kShimDir + "/owner.lun0") == "node1"; }))
            << slurp(kShimDir + "/log") << report();
        ASSERT_TRUE(wait_quorum(1, 0)) << report();
    }
    // The daemon's reports (on its standard error: the controller gives it
    // no sanitizer settings) about the locks or the code of the quorum and
    // the tie-breaker, named here; the fixture's teardown fails the case on
    // any other as well.
    const std::string out = pdlab::node_file(*lab, 1, "/var/qv/peerdomd.out");
    std::vector<std::string> ours;
    for (size_t at = out.find("WARNING: ThreadSanitizer"); at != std::string::npos;) {
        const size_t next = out.find("WARNING: ThreadSanitizer", at + 1);
        const std::string one = out.substr(at, next == std::string::npos ? next : next - at);
        if (has(one, "lock-order-inversion") || has(one, "OpQuorum") || has(one, "TieBreaker") ||
            has(one, "ReroruVOSubscriber"))
            ours.push_back(one);
        at = next;
    }
    EXPECT_TRUE(ours.empty()) << pdlab::lines_text(ours);
    if (has(out, "ThreadSanitizer"))
        std::printf("other reports of node1's daemon:\n%s", out.c_str());
}

// An offline asked while node1's reservation waits (the pre-reserve wait
// of half a minute, node2 gone) goes on at once: the deactivation ends the
// wait, and the disk is not reserved during the stop.
TEST_F(ScsiLab, AnOfflineEndsAReservationsWait) {
    if (IsSkipped() || HasFatalFailure()) return;
    online_with_disk("::PreReserveWaitTime::30::PostReserveWaitTime::30");
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 2; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    write("owner.lun0", "");
    ASSERT_TRUE(lab->kill(2));
    ASSERT_TRUE(wait_quorum(1, 1)) << report();
    const auto t0 = std::chrono::steady_clock::now();
    offline_on(1);
    if (HasFatalFailure()) return;
    // A step after the tie-breaker's deactivation, or the end.
    EXPECT_TRUE(eventually(
        [&] {
            const std::string s = onlab::long_status(*lab, 1, "Zyb.ReroruVO");
            return has(s, "Offline") && !has(s, "Pending Offline: begin");
        },
        std::chrono::seconds(90)))
        << report();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
    EXPECT_TRUE(shim_log("node1 " + kReserve).empty()) << slurp(kShimDir + "/log");
}

// The tie-breaker is activated on one of node1's group threads, inside the
// update that names it, before node1 votes; there the disk is slow to
// answer, longer than group services wait for a ping's answer, while a
// member of the domain fails.  node1 owns a critical resource, so its group
// services are set to end should its daemon stop answering the pings: they
// stay, node1's vote goes once the disk answers, and the failure is then
// delivered to node1 as to the rest of the domain.
TEST_F(ScsiLab3, AMemberFailsWhileAnArmedNodeWaitsForItsDisk) {
    if (IsSkipped() || HasFatalFailure()) return;
    online_all();
    if (HasFatalFailure()) return;
    const int l = leader();
    ASSERT_NE(0, l) << report();
    define_disk(l);
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, inform(1, "A", 1)) << report();
    ASSERT_TRUE(eventually([&] { return !gs_log(1, "responsiveness type=0x04010001").empty(); }))
        << report();
    const std::string armed = gs_log(1, "responsiveness type=0x04010001").back();
    const long interval = std::atol(armed.c_str() + armed.find("interval=") + 9);
    const long limit = std::atol(armed.c_str() + armed.find("limit=") + 6);
    hbsim::Control gs(pdlab::gs_control(*lab, 1, id));
    const std::string gsPid = gs.lines("state").size() > 4 ? gs.lines("state")[4] : "";
    ASSERT_EQ(0u, gsPid.rfind("pid ", 0)) << gsPid;

    write("control", "hold node1 lun0\n");
    const int victim = l == 2 ? 3 : 2;
    // Named through a node that stays; its answer comes once the update
    // is committed, so after the hold.
    const int asker = 5 - victim;
    qvtest::RunResult named;
    std::thread naming([&] {
        named = in_domain(asker, "reschanger", {"-c", "Zyb.PeerNode::OpQuorumTieBreaker::disk"});
    });
    const bool held = eventually([&] { return !shim_log("node1 " + kRelease + kHeld).empty(); });
    bool killed = false, ended = false;
    std::string during, announced;
    if (held) {
        // The member is first found slow (group services tell the group's
        // other providers), then it fails: the announcement comes to node1
        // while its delivery of the update is still under way.
        std::string provider;
        for (const auto& g : gs.lines("groups"))
            if (g.rfind("Zyb.ReroruVO ", 0) == 0) {
                std::istringstream members(g.substr(g.find("members=") + 8));
                std::string m;
                while (provider.empty() && std::getline(members, m, ','))
                    if (m.rfind(std::to_string(victim) + "/", 0) == 0)
                        provider = m.substr(0, m.find(' '));
            }
        // 64: DU_DI_RESPONSIVENESS_NO_RESPONSE.
        announced = gs.command("announce Zyb.ReroruVO 64 " + provider);
        killed = lab->kill(victim);
        // Held past the time group services give a ping's answer (their
        // limit, at least 2 s) and two of its intervals.
        const double scale = gs_time_scale(1);
        const auto until =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(
                long(1000 * (std::max(2.0, limit * scale) + 2 * interval * scale)) + 1000);
        while (!ended && std::chrono::steady_clock::now() < until) {
            ended = !gs.alive();
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        during = onlab::long_status(*lab, 1, "Zyb.ReroruVO");
    }
    write("control", "");
    naming.join();
    ASSERT_TRUE(held) << slurp(kShimDir + "/log") << report();
    ASSERT_TRUE(has(announced, "ok ") && !has(announced, "ok 0")) << announced;
    ASSERT_TRUE(killed);
    ASSERT_FALSE(ended) << "node1's group services ended\n" << report();
    EXPECT_TRUE(gs_log(1, "the daemon ends").empty()) << report();
    // Until the disk answered, node1 was still voting on the update.
    EXPECT_TRUE(has(during, "Providers: 3\n")) << during;

    // The vote went: the update is committed on the nodes that stayed and
    // the disk is active on node1.
    EXPECT_EQ(0, named.status) << named.out << named.err << pdlab::lines_text(gs_log(1, ""))
                               << report();
    EXPECT_TRUE(eventually([&] { return !shim_log("node1 " + kRelease + " status 0x00").empty(); }))
        << slurp(kShimDir + "/log");
    // Then the failure reached node1 as it reached the rest of the domain.
    for (int k : {1, asker}) {
        EXPECT_TRUE(onlab::wait_providers(*lab, k, 2)) << "node" << k << report();
        EXPECT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    }
    EXPECT_EQ(gsPid, gs.lines("state").size() > 4 ? gs.lines("state")[4] : "") << report();
}

}  // namespace
