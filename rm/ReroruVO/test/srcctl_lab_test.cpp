// peerdomd's control of the node's services (srcctldrv) against the
// node's own controller with dummy subsystems: a group stopped without the
// configuration manager itself, a subsystem that ignores the stop signal
// killed, one that never stops failing the call after the (scaled) limit,
// a start for a domain, a subsystem request longer than the controller
// takes.
#include <algorithm>

#include "peerdom_lab.h"

namespace {

using pdlab::bin;
using pdlab::has;
using qvtest::eventually;

// A dummy subsystem `name` in `group`: a shell script of the node, stopped
// by signal 15; `ignore` makes it ignore that signal.
void dummy(qvlab::Lab& lab, const std::string& name, const std::string& group, bool ignore) {
    const std::string script = "/var/qv/" + name + ".sh";
    qvlab::put(lab, 1, script,
               std::string("#!/bin/sh\n") + (ignore ? "trap '' TERM\n" : "") +
                   "while :; do sleep 1; done\n");
    chmod(lab.path(1, script).c_str(), 0755);
    std::vector<std::string> a = {"-s", name,        "-u", "0",         "-o",  "/dev/null",
                                  "-e", "/dev/null", "-i", "/dev/null", "-S",  "-n",
                                  "15", "-f",        "9",  "-p",        script};
    if (!group.empty()) a.insert(a.end(), {"-G", group});
    ASSERT_TRUE(qvlab::add_subsystem(lab, 1, a));
}

qvtest::RunResult drive(qvlab::Lab& lab, const std::string& input,
                        const std::string& scale = "0.05") {
    qvtest::RunOptions o;
    o.input = input + "exit\n";
    return lab.run(1, {"env", "QV_TIME_SCALE=" + scale, bin("srcctldrv")}, o);
}

// cfgprovdrv (the group-services side) on node 1.
qvtest::RunResult provide(qvlab::Lab& lab, const std::string& input, const std::string& scale) {
    qvtest::RunOptions o;
    o.input = input + "exit\n";
    return lab.run(1, {"env", "QV_TIME_SCALE=" + scale, bin("cfgprovdrv")}, o);
}

// srcctldrv_seam on node 1: the controller calls `norply` names answer
// -9056 (RVO_SRC_NORPLY, test/srcseam.cpp); each call is logged.
qvtest::RunResult seam(qvlab::Lab& lab, const std::string& input, const std::string& norply,
                       const std::string& scale = "0.05") {
    qvtest::RunOptions o;
    o.input = input + "exit\n";
    o.deadline = std::chrono::minutes(5);
    return lab.run(
        1, {"env", "QV_TIME_SCALE=" + scale, "RVO_SRC_NORPLY=" + norply, bin("srcctldrv_seam")}, o);
}

// One logged call of the seam: "seam CALL NAME n=N rc=RC ms=MS" (the first
// of a request), or a kill (call "kill", name the pid, rc the signal).
struct SeamCall {
    std::string call, name;
    int n = 0, rc = 0;
    long ms = 0;
};

std::vector<SeamCall> seam_calls(const std::string& err) {
    std::vector<SeamCall> calls;
    for (const auto& l : qvtest::lines_of(err)) {
        SeamCall c;
        char call[32], name[64];
        int sig = 0;
        if (std::sscanf(l.c_str(), "seam kill %63s %d ms=%ld", name, &sig, &c.ms) == 3) {
            c.call = "kill";
            c.name = name;
            c.rc = sig;
        } else if (std::sscanf(l.c_str(), "seam %31s %63s n=%d rc=%d ms=%ld", call, name, &c.n,
                               &c.rc, &c.ms) == 5) {
            c.call = call;
            c.name = name;
        } else {
            continue;
        }
        // A continuation of the same request is no call of its own.
        if (c.call != "kill" && !calls.empty() && calls.back().call == c.call &&
            calls.back().n == c.n)
            continue;
        calls.push_back(c);
    }
    return calls;
}

int pid_of(qvlab::Lab& lab, const std::string& name) {
    const auto r = drive(lab, "status " + name + "\n");
    for (const auto& l : qvtest::lines_of(r.out))
        if (l.rfind(name + " ", 0) == 0) return std::stoi(l.substr(l.rfind(' ') + 1));
    return -1;
}

class SubsystemControl : public pdlab::PeerDomLab {};

TEST_F(SubsystemControl, AGroupIsStoppedWithoutTheConfigurationManager) {
    dummy(*lab, "rvodummy", "telk_rm", false);
    ASSERT_EQ(0, lab->run(1, {bin("subsysstart"), "-s", "rvodummy"}).status);
    ASSERT_TRUE(eventually([&] { return pdlab::is_active(*lab, 1, "rvodummy"); }));
    auto r = drive(*lab, "status @telk_rm\n");
    EXPECT_TRUE(has(r.out, "rvodummy 1 ")) << r.out;
    EXPECT_FALSE(has(r.out, "Zyb.ReroruVO")) << r.out;
    EXPECT_GT(pid_of(*lab, "rvodummy"), 0);
    r = drive(*lab, "stop @telk_rm\n");
    EXPECT_TRUE(has(r.out, "stop ok")) << r.out << r.err;
    EXPECT_TRUE(pdlab::is_stopped(*lab, 1, "rvodummy")) << pdlab::status_of(*lab, 1, "rvodummy");
    // Stopping what is stopped already is done at once.
    r = drive(*lab, "stop rvodummy\n");
    EXPECT_TRUE(has(r.out, "stop ok")) << r.out << r.err;
    // Not active: no pid.
    r = drive(*lab, "status rvodummy\n");
    EXPECT_TRUE(has(r.out, "rvodummy 11 0\n") || has(r.out, "rvodummy 2 0\n")) << r.out;
}

TEST_F(SubsystemControl, OneIgnoringTheStopIsKilledAndOneThatNeverStopsFails) {
    dummy(*lab, "rvostubborn", "", true);
    ASSERT_EQ(0, lab->run(1, {bin("subsysstart"), "-s", "rvostubborn"}).status);
    ASSERT_TRUE(eventually([&] { return pdlab::is_active(*lab, 1, "rvostubborn"); }));
    // A limit shorter than the polls before the kill: the call fails
    // naming the subsystem, the subsystem is left running.
    auto r = drive(*lab, "stop rvostubborn\n", "0.005");
    EXPECT_TRUE(has(r.out, "stop error")) << r.out;
    EXPECT_TRUE(has(r.out, "msg=4 ")) << r.out;
    EXPECT_TRUE(has(r.out, "rvostubborn")) << r.out;
    const int pid = pid_of(*lab, "rvostubborn");
    EXPECT_GT(pid, 0);
    // With the full limit the still-stopping pid is killed after its polls.
    const auto t0 = std::chrono::steady_clock::now();
    r = drive(*lab, "stop rvostubborn\n", "1");
    EXPECT_TRUE(has(r.out, "stop ok")) << r.out << r.err;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
    EXPECT_TRUE(pdlab::is_stopped(*lab, 1, "rvostubborn"));
    EXPECT_NE(0, lab->run(1, {"kill", "-0", std::to_string(pid)}).status);
}

TEST_F(SubsystemControl, StartForADomainAndALongRequest) {
    const std::string id = pdlab::new_id();
    pdlab::make_domain(*lab, 1, 1, id, "dom1");
    pdlab::set_current(*lab, 1, id);
    // A name the controller does not list fails the start, which starts
    // none of the names.
    auto r = drive(*lab, "start dom1 " + id + " qvhats rvonosuch\n");
    EXPECT_TRUE(has(r.out, "start error ")) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "start ok")) << r.out;
    r = drive(*lab, "status qvhats\n");
    EXPECT_TRUE(has(r.out, "qvhats 2 ") || has(r.out, "qvhats 11 ")) << r.out;
    r = drive(*lab, "start dom1 " + id + " qvhats qvhags\n");
    ASSERT_TRUE(has(r.out, "start ok")) << r.out << r.err;
    r = drive(*lab, "status qvhats qvhags\n");
    EXPECT_TRUE(has(r.out, "qvhats 1 ")) << r.out;
    EXPECT_TRUE(has(r.out, "qvhags 1 ")) << r.out;
    // Topology services run on the domain's machine list, under its name.
    {
        const int pid = pid_of(*lab, "qvhats");
        ASSERT_GT(pid, 0);
        const auto proc = [&](const char* what) {
            return lab
                ->run(1, {"sh", "-c", "tr '\\0' '\\n' < /proc/" + std::to_string(pid) + "/" + what})
                .out;
        };
        const std::string argv = proc("cmdline"), env = proc("environ");
        EXPECT_TRUE(has(argv, "-m\n/var/qv/" + id + "/cfg/machine.lst\n")) << argv;
        EXPECT_TRUE(has(argv, "-M\n")) << argv;
        EXPECT_TRUE(has("\n" + env, "\nQV_CLUSTER_NAME=dom1\n")) << env;
    }
    // 1961 of the 3000 characters are sent; the controller passes a
    // subsystem at most 2000 bytes of a request, its 160-byte head among
    // them.
    const std::string gs = lab->path(1, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket");
    hbsim::Control gctl(gs + ".ctl");
    ASSERT_TRUE(eventually([&] { return !gctl.lines("state").empty(); }));
    r = drive(*lab, "request qvhags 783 3000\n");
    EXPECT_TRUE(has(r.out, "request rc=0")) << r.out;
    std::string text;
    for (const auto& l : gctl.lines("log"))
        if (has(l, " 783 ") && has(l, "text=")) text = l.substr(l.find("text=") + 5);
    EXPECT_EQ(1840u, text.size());
    EXPECT_EQ("abcdefghijklmnopqrstuvwxyzabc", text.substr(0, 29));

    // Both services active, group services refusing connections (its
    // socket gone): connectGS tries every 100 ms until the scaled limit
    // (600 s at 0.005: 3 s).
    {
        const std::string sock = "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket";
        ASSERT_EQ(0, lab->run(1, {"mv", sock, sock + ".away"}).status);
        const auto c = provide(*lab, "init nodomain\nconnect\n", "0.005");
        ASSERT_EQ(0, lab->run(1, {"mv", sock + ".away", sock}).status);
        const auto l = c.out.find("connect rc=");
        ASSERT_NE(std::string::npos, l) << c.out << c.err;
        int rc = 0, tries = 0, ms = 0;
        ASSERT_EQ(3,
                  std::sscanf(c.out.c_str() + l, "connect rc=%d tries=%d ms=%d", &rc, &tries, &ms))
            << c.out;
        EXPECT_TRUE(rc >= 17 && rc <= 19) << c.out;
        EXPECT_GE(ms, 2800) << c.out;
        EXPECT_GE(tries, 10) << c.out;
        EXPECT_LE(tries, ms / 100 + 2) << c.out;
    }

    r = drive(*lab, "stop qvhags qvhats\n");
    EXPECT_TRUE(has(r.out, "stop ok")) << r.out << r.err;
}

// Group services not answering while the topology and group services are
// not both active: one try, no wait.
TEST_F(SubsystemControl, ConnectingToGroupServicesThatAreNotThereTriesOnce) {
    const auto r = provide(*lab, "init nodomain\nconnect\n", "1");
    EXPECT_TRUE(has(r.out, "init ok")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, " tries=1 ")) << r.out;
    EXPECT_FALSE(has(r.out, "connect rc=0 ")) << r.out;
}

// Without a group-services connection a join is answered DU_DI_NO_INIT,
// which asks the domain to exit and restart (row 10, group services
// stopped) instead of failing; a send of the idle provider fails with
// 2632-069.
TEST_F(SubsystemControl, AJoinWithoutGroupServicesExitsAndASendFails) {
    const auto r = provide(*lab, "init\njoin\nsend 3 10 1\n", "0.01");
    EXPECT_TRUE(has(r.out, "exit status=0 row=10 event=1 ")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, " stopgs=1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "join rc=3\n")) << r.out;
    EXPECT_TRUE(has(r.out, "send error id=14 msg=69 ")) << r.out;
}

// A controller call answered "no reply in time" (-9056) is made again after
// 100 ms, for the status a start and a stop poll and for the stop itself,
// until it is answered.
TEST_F(SubsystemControl, NoReplyInTimeIsAskedAgainAfterAPause) {
    dummy(*lab, "rvodummy", "", false);
    struct Case {
        std::string input, norply, call, answer;
        int retried;
    };
    const std::vector<Case> cases = {
        {"start dom1 id1 rvodummy\n", "srcstat_r:1-2", "srcstat_r", "start ok", 2},
        {"stop rvodummy\n", "srcstop:1-3", "srcstop", "stop ok", 3},
        {"status rvodummy\n", "srcstat_r:1-1", "srcstat_r", "status 1\n", 1},
    };
    for (const Case& c : cases) {
        const auto r = seam(*lab, c.input, c.norply);
        EXPECT_TRUE(has(r.out, c.answer)) << c.input << r.out << r.err;
        std::vector<SeamCall> calls;
        for (const auto& s : seam_calls(r.err))
            if (s.call == c.call && s.n >= 1 && s.n <= c.retried + 1) calls.push_back(s);
        ASSERT_EQ(static_cast<size_t>(c.retried + 1), calls.size()) << c.input << r.err;
        for (size_t i = 0; i + 1 < calls.size(); ++i) {
            EXPECT_EQ(-9056, calls[i].rc) << c.input << r.err;
            EXPECT_GE(calls[i + 1].ms - calls[i].ms, 99) << c.input << r.err;
        }
        EXPECT_NE(-9056, calls.back().rc) << c.input << r.err;
    }
    EXPECT_TRUE(pdlab::is_stopped(*lab, 1, "rvodummy"));
}

// Eleven subsystems of a group that ignore the stop signal: ten are watched
// and killed once the controller answered 101 more polls calling them
// stopping (polls it could not answer in time count for nothing); the
// eleventh takes a freed slot and is killed 100 polls later.
TEST_F(SubsystemControl, TenStoppingAreWatchedAndOnlyAnsweredPollsCount) {
    constexpr int kSlow = 11;
    for (int i = 0; i < kSlow; ++i) dummy(*lab, "rvoslow" + std::to_string(i), "rvoslow", true);
    ASSERT_EQ(0, lab->run(1, {bin("subsysstart"), "-g", "rvoslow"}).status);
    std::set<std::string> pids;
    ASSERT_TRUE(eventually([&] {
        pids.clear();
        for (const auto& l : qvtest::lines_of(drive(*lab, "status @rvoslow\n").out))
            if (l.rfind("rvoslow", 0) == 0 && has(l, " 1 "))
                pids.insert(l.substr(l.rfind(' ') + 1));
        return pids.size() == kSlow;
    }));
    // Status requests 20 .. 39 are not answered in time.
    const auto r = seam(*lab, "stop @rvoslow\n", "srcstat_r:20-39", "1");
    EXPECT_TRUE(has(r.out, "stop ok")) << r.out << r.err;
    const auto calls = seam_calls(r.err);
    // The answered polls before each pid's first kill.
    std::map<std::string, int> killed_after;
    int answered = 0, unanswered = 0;
    for (const auto& c : calls) {
        if (c.call == "srcstat_r" && c.rc == -9056) ++unanswered;
        if (c.call == "srcstat_r" && c.rc == 0) ++answered;
        if (c.call == "kill") {
            EXPECT_EQ(9, c.rc);
            EXPECT_TRUE(pids.count(c.name)) << c.name << " is none of the subsystems";
            killed_after.emplace(c.name, answered);
        }
    }
    EXPECT_EQ(20, unanswered) << r.err.substr(0, 4000);
    ASSERT_EQ(static_cast<size_t>(kSlow), killed_after.size()) << r.err.substr(0, 4000);
    std::vector<int> order;
    for (const auto& [pid, polls] : killed_after) order.push_back(polls);
    std::sort(order.begin(), order.end());
    // One poll finds them active, 101 find them stopping.
    EXPECT_GE(order.front(), 102);
    EXPECT_LE(order[kSlow - 2] - order.front(), 2) << "the ten watched are killed together";
    EXPECT_GE(order.back() - order[kSlow - 2], 100) << "the eleventh waited for a slot";
    for (int i = 0; i < kSlow; ++i)
        EXPECT_TRUE(pdlab::is_stopped(*lab, 1, "rvoslow" + std::to_string(i))) << i;
}

}  // namespace
