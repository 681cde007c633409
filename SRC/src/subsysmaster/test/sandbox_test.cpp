// The controller daemon in the sandbox, driven by its real commands.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "subsysctl/srcctl.h"
#include "subsysctl/srcobj.h"

namespace {

const std::string kBin = QV_BIN_DIR;
const char kSyslog[] = "/var/adm/syslog.log";

struct Result {
    int rc;
    std::string out;
};

// A shell command line with its standard error joined to its output; a
// non-empty input is typed to it as one line.
Result run(const std::string& cmd, const std::string& input = "") {
    qvtest::RunResult r =
        qvtest::shell(cmd, {.input = input.empty() ? input : input + "\n", .merge_stderr = true});
    return {r.status, r.out};
}

std::string bin(const std::string& c) { return kBin + "/" + c; }

using qvtest::slurp;

bool eventually(const std::function<bool()>& f, double seconds = 60) {
    return qvtest::eventually(f, std::chrono::milliseconds((int)(seconds * 1000)));
}

// The controller's network port, of service "src".
int src_port() {
    struct servent* se = getservbyname("src", "tcp");
    return se == nullptr ? -1 : ntohs((uint16_t)se->s_port);
}

// Whether a socket of our network (table "tcp" or "udp" of /proc/net) has
// the local port in the state: "0A" listening, "06" time-wait, "07" an
// unconnected datagram socket.
bool socket_in_state(const std::string& table, int port, const std::string& state) {
    std::ifstream in("/proc/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned lport = 0;
        char st[3] = {};
        if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %2s", &lport, st) == 2 &&
            (int)lport == port && state == st)
            return true;
    }
    return false;
}

pid_t g_master = -1;  // the controller the tests started

bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// The parent of a process, -1 when it is gone.
int parent_of(int pid) {
    std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto at = st.rfind(')');
    int pp = -1;
    if (at != std::string::npos) std::sscanf(st.c_str() + at + 2, "%*c %d", &pp);
    return pp;
}

// The process id a status listing shows for a running subsystem, -1 when none.
int listed_pid(const std::string& s, const std::string& name) {
    auto at = s.find(" " + name + " ");
    int p = -1;
    // " name" padded to 17, a blank, the group padded to 16, a blank, the pid
    if (at != std::string::npos && s.size() > at + 35) std::sscanf(s.c_str() + at + 35, "%d", &p);
    return s.find("active") != std::string::npos ? p : -1;
}

int status_pid(const std::string& name) {
    return listed_pid(run(bin("subsysls") + " -s " + name).out, name);
}

// Other users exist for us only when the sandbox maps every user id (it
// runs as the real root), not just ours.
bool all_users_mapped() {
    std::string m = slurp("/proc/self/uid_map");
    return m.find("4294967295") != std::string::npos;
}

class Controller : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
    }
    void SetUp() override {
        g_master = qvtest::start_controller();
        ASSERT_GT(g_master, 0);
    }
    void TearDown() override {
        qvtest::stop_controller(g_master, SIGTERM);
        eventually([] { return is_active_subsysmaster() == 0; });
        system("rm -rf /etc/objrepos/* /var/qv/*.out");
    }
    void add(const std::string& name, const std::string& opts) {
        auto r = run(bin("subsysadd") + " -s " + name + " -u 0 -o /var/qv/" + name +
                     ".stdout -e /var/qv/" + name + ".stdout -i /dev/null " + opts);
        ASSERT_EQ(0, r.rc) << r.out;
    }
    void add_sock(const std::string& name, const std::string& more = "") {
        add(name, "-p " + bin("dae_testd") + " -a /var/qv/" + name + ".out -K " + more);
    }
    int start(const std::string& name) {
        auto r = run(bin("subsysstart") + " -I -s " + name);
        EXPECT_NE(std::string::npos, r.out.find("0513-059 The " + name +
                                                " Subsystem has been started. Subsystem PID is "))
            << r.out;
        return qvtest::started_pid(r.out);
    }
    std::string out(const std::string& name) { return slurp("/var/qv/" + name + ".out"); }
    // A shell script as the configuration method of a subsystem, for qvtest1.
    void add_config_method(const std::string& name, const std::string& body,
                           const std::string& more = "") {
        const std::string path = "/var/qv/" + name + ".meth.sh";
        {
            std::ofstream sh(path);
            sh << "#!/bin/sh\n" << body;
        }
        chmod(path.c_str(), 0755);
        auto m = run(bin("subsysmethadd") + " -s " + name + " -A 6 -m " + path + " " + more +
                     " -u qvtest1");
        ASSERT_EQ(0, m.rc) << m.out;
    }
};

TEST_F(Controller, SecondControllerRefusedAndLogged) {
    pid_t p = fork();
    if (p == 0) {
        execl(bin("subsysmaster").c_str(), "subsysmaster", (char*)nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(1, WEXITSTATUS(st));
    EXPECT_TRUE(eventually([] {
        return slurp(kSyslog).find("0513-037 The System Resource Controller is already active.") !=
               std::string::npos;
    }));
}

TEST_F(Controller, SocketSubsystemLifecycle) {
    add_sock("tsock");
    int pid = start("tsock");
    ASSERT_TRUE(alive(pid));
    ASSERT_TRUE(eventually([&] {
        return out("tsock").find("init rc=0 mode=1 ") != std::string::npos;
    })) << out("tsock");

    auto s = run(bin("subsysls") + " -s tsock");
    EXPECT_EQ(0, s.rc);
    EXPECT_NE(std::string::npos, s.out.find("Subsystem         Group            PID     Status"))
        << s.out;
    EXPECT_NE(std::string::npos,
              s.out.find(" tsock                             " + std::to_string(pid)))
        << s.out;
    EXPECT_NE(std::string::npos, s.out.find("active")) << s.out;

    // The long form comes in several packets: 3 lines of its own and 85.
    auto l = run(bin("subsysls") + " -l -s tsock");
    EXPECT_EQ(0, l.rc) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("abcd       efghi")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("line 0 ")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("line 84 ")) << l.out;

    auto t = run(bin("subsystraceon") + " -l -s tsock");
    EXPECT_NE(std::string::npos, t.out.find("tracing now 1")) << t.out;
    EXPECT_NE(std::string::npos, t.out.find("0513-091")) << t.out;
    auto t2 = run(bin("subsystraceoff") + " -s tsock");
    EXPECT_NE(std::string::npos, t2.out.find("0513-093")) << t2.out;
    auto rf = run(bin("refresh") + " -s tsock");
    EXPECT_NE(std::string::npos, rf.out.find("0513-095")) << rf.out;
    auto mp = run(bin("monpolicy") + " -s tsock -a 'policy text'");
    EXPECT_EQ(0, mp.rc) << mp.out;
    EXPECT_TRUE(eventually([&] {
        auto o = out("tsock");
        return o.find("trace on 1") != std::string::npos &&
               o.find("trace off") != std::string::npos && o.find("refresh") != std::string::npos &&
               o.find("other 263 0 0 [policy text]") != std::string::npos;
    })) << out("tsock");

    // Another instance of a one-instance subsystem is refused.
    auto dup = run(bin("subsysstart") + " -I -s tsock");
    EXPECT_NE(std::string::npos, dup.out.find("0513-029")) << dup.out;

    auto h = run(bin("subsyshalt") + " -s tsock");
    EXPECT_NE(std::string::npos, h.out.find("0513-044 The tsock Subsystem was requested to stop."))
        << h.out;
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_TRUE(eventually([&] {
        return run(bin("subsysls") + " -s tsock").out.find("inoperative") != std::string::npos;
    }));
}

TEST_F(Controller, SignalAndQueueSubsystemsAndCancel) {
    add("tsig", "-p " + bin("dae_testd") + " -a '/var/qv/tsig.out ignoreterm' -S -n 9 -f 9");
    add("tmsq", "-p " + bin("dae_testd") + " -a '/var/qv/tmsq.out msq' -I 20903 -m 5");
    add("tcan", "-p " + bin("dae_testd") + " -a '/var/qv/tcan.out ignoreterm' -S -n 15 -f 9 -w 1");
    int sig = start("tsig");
    auto h = run(bin("subsyshalt") + " -s tsig");
    EXPECT_EQ(0, h.rc) << h.out;
    EXPECT_TRUE(eventually([&] { return !alive(sig); }));

    int msq = start("tmsq");
    ASSERT_TRUE(eventually([&] {
        return out("tmsq").find("init rc=0 mode=1") != std::string::npos;
    })) << out("tmsq");
    run(bin("subsyshalt") + " -s tmsq");
    EXPECT_TRUE(eventually([&] { return out("tmsq").find("stop normal") != std::string::npos; }))
        << out("tmsq");
    EXPECT_TRUE(eventually([&] { return !alive(msq); }));

    int can = start("tcan");
    ASSERT_TRUE(eventually([&] { return out("tcan").find("started") != std::string::npos; }));
    auto asked = std::chrono::steady_clock::now();
    auto c = run(bin("subsyshalt") + " -c -s tcan");
    EXPECT_EQ(0, c.rc) << c.out;
    // SIGTERM is ignored; the kill comes once the wait time of 1 second is over.
    EXPECT_TRUE(eventually([&] { return !alive(can); }));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 0.9);
}

// A program that cannot be run is a failed start, whatever the controller
// has started before: the child's report of the failed exec reaches it.
TEST_F(Controller, MissingProgramIsAFailedStart) {
    // It must run until stopped: a program that ends at once may be seen
    // ending before its start is answered.
    add("tok", "-p " + bin("dae_testd") + " -a '/var/qv/tok.out pause' -S -n 15 -f 9");
    add("tmiss", "-p /var/qv/no-such-program -S -n 15 -f 9");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto m = run(bin("subsysstart") + " -s tmiss");
        EXPECT_NE(std::string::npos,
                  m.out.find("0513-015 The tmiss Subsystem could not be started"))
            << m.out;
        EXPECT_EQ(std::string::npos, run(bin("subsysls") + " -s tmiss").out.find("active"));
        int ok = start("tok");
        run(bin("subsyshalt") + " -s tok");
        EXPECT_TRUE(eventually([&] { return !alive(ok); }));
    }
}

// The exit status of a start or stop tells whether every subsystem's reply
// was a success: a failed start or a refused stop fails the command, also
// for one member of a group; a start of one already active does not.  A
// stop of nothing at all fails as before.  Signal subsystems only, so every
// reply is the controller's.
TEST_F(Controller, StartAndStopExitStatusTellsEveryReply) {
    add("tok", "-p " + bin("dae_testd") + " -a '/var/qv/tok.out pause' -S -n 15 -f 9 -G tga");
    add("tign",
        "-p " + bin("dae_testd") + " -a '/var/qv/tign.out ignoreterm' -S -n 15 -f 9 -w 1 -G tga");
    add("tmiss", "-p /var/qv/no-such-program -S -n 15 -f 9 -G tgb");
    add("tok2", "-p " + bin("dae_testd") + " -a '/var/qv/tok2.out pause' -S -n 15 -f 9 -G tgb");
    struct Case {
        const char* cmd;
        int rc;
        std::vector<std::string> shown;
    } cases[] = {
        {"subsysstart -I -s tok", 0, {"0513-059 The tok Subsystem has been started"}},
        {"subsysstart -I -s tok", 0, {"0513-029 The tok Subsystem is already active"}},
        {"subsysstart -I -g tga", 0, {"0513-029 The tok ", "0513-059 The tign "}},
        {"subsysstart -I -s tmiss", 1, {"0513-015 The tmiss Subsystem could not be started"}},
        {"subsysstart -I -g tgb", 1, {"0513-015 The tmiss ", "0513-059 The tok2 "}},
        // tign ignores the stop signal and goes on stopping.
        {"subsyshalt -s tign", 0, {"0513-044 The tign Subsystem was requested to stop"}},
        {"subsyshalt -s tign", 1, {"0513-006 The Subsystem, tign, is currently stopping"}},
        {"subsyshalt -g tga", 1, {"0513-044 The tok ", "0513-006 The Subsystem, tign,"}},
        {"subsyshalt -g tgb", 0, {"0513-044 The tok2 "}},
        {"subsyshalt -s tmiss", 1, {"0513-004 The Subsystem or Group, tmiss, is currently"}},
    };
    for (auto& c : cases) {
        auto r = run(bin(c.cmd));
        EXPECT_EQ(c.rc, r.rc) << c.cmd << "\n" << r.out;
        for (auto& m : c.shown) {
            EXPECT_NE(std::string::npos, r.out.find(m)) << c.cmd << "\n" << r.out;
        }
        // The stop signal must find tign ignoring it.
        if (r.out.find("The tign Subsystem has been started") != std::string::npos) {
            ASSERT_TRUE(
                eventually([&] { return out("tign").find("started") != std::string::npos; }));
        }
    }
}

TEST_F(Controller, RespawnLimitLogsAndNotifies) {
    add_sock("tresp", "-R -w 30");
    {
        std::ofstream sh("/var/qv/notify.sh");
        sh << "#!/bin/sh\necho \"notify $*\" >> /var/qv/notify.out\n";
    }
    chmod("/var/qv/notify.sh", 0755);
    ASSERT_EQ(0, run(bin("subsysnotifyadd") + " -n tresp -m /var/qv/notify.sh").rc);
    int pid = start("tresp");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(alive(pid));
        ASSERT_TRUE(eventually(
            [&] { return out("tresp").find("pid=" + std::to_string(pid)) != std::string::npos; }));
        kill(pid, SIGKILL);
        if (i == 2) break;
        int old = pid;
        ASSERT_TRUE(eventually([&] {
            int p = status_pid("tresp");
            if (p > 0 && p != old && alive(p)) pid = p;
            return pid != old;
        }));
    }
    EXPECT_TRUE(eventually([] {
        return slurp(kSyslog).find("0513-020 The tresp Subsystem did not end normally.") !=
               std::string::npos;
    })) << slurp(kSyslog);
    EXPECT_TRUE(eventually(
        [] { return slurp("/var/qv/notify.out").find("notify tresp") != std::string::npos; }));
}

}  // namespace

namespace {

// One subsystem request straight through the client library; the replies
// are collected as they come.
struct Exchange {
    int rc = 0;
    std::vector<int> lengths;  // byte count of every reply
    std::string printed;       // continued text lines the library printed
    std::vector<char> last;    // the last reply
};

Exchange request(const std::string& name, int16_t action, int16_t parm1, int16_t parm2,
                 const std::string& data) {
    std::vector<char> req(sizeof(struct subreq));
    struct subreq sr {};
    sr.object = SRC_SUBSYSTEM;
    sr.action = action;
    sr.parm1 = parm1;
    sr.parm2 = parm2;
    std::snprintf(sr.objname, sizeof sr.objname, "%s", name.c_str());
    std::memcpy(req.data(), &sr, sizeof sr);
    req.insert(req.end(), data.begin(), data.end());
    Exchange ex;
    std::vector<char> buf(SRCPKTMAX);
    int cont = SRC_NEWREQUEST;
    testing::internal::CaptureStdout();
    do {
        short replen = SRCPKTMAX;
        ex.rc = srcsrqt("", name.c_str(), 0, (short)req.size(), req.data(), &replen, buf.data(), 0,
                        &cont);
        if (ex.rc != 0) break;
        ex.lengths.push_back(replen);
        ex.last.assign(buf.begin(), buf.begin() + replen);
    } while (cont != SRC_END && cont != SRC_ENDREPLY);
    ex.printed = testing::internal::GetCapturedStdout();
    if (ex.rc != 0) ex.last.assign(buf.begin(), buf.begin() + sizeof(struct srcrep));
    return ex;
}

std::string rtnmsg(const Exchange& ex) {
    if (ex.last.size() < sizeof(struct srcrep)) return "";
    const struct srcrep* r = reinterpret_cast<const struct srcrep*>(ex.last.data());
    return std::string(r->svrreply.rtnmsg, strnlen(r->svrreply.rtnmsg, sizeof r->svrreply.rtnmsg));
}

}  // namespace

TEST_F(Controller, DaemonReplyPacketsAndTexts) {
    add_sock("tpkt", "-w 1");
    start("tpkt");
    ASSERT_TRUE(
        eventually([&] { return out("tpkt").find("init rc=0 mode=1") != std::string::npos; }));

    // 87 status lines: a full packet of 80, one of 7, then the final reply.
    Exchange st = request("tpkt", SRC_ACT_STATUS, SRC_LONGSTAT, SRCPKTMAX, "");
    ASSERT_EQ(0, st.rc);
    ASSERT_EQ(3u, st.lengths.size());
    EXPECT_EQ(8118, st.lengths[0]);
    EXPECT_EQ(818, st.lengths[1]);
    EXPECT_EQ(219, st.lengths[2]);

    struct Case {
        const char* data;
        int rc;
        const char* printed;
        std::string msg;
    } cases[] = {
        {"inform200", 0, nullptr, ""},
        {"percent", -1, "50%\n", "75%%\n"},
        {"error200", -1, "", std::string(136, 'e') + "\n"},
        {"fail", -9129, "", ""},
    };
    for (auto& c : cases) {
        Exchange ex = request("tpkt", 300, 0, 0, c.data);
        EXPECT_EQ(c.rc, ex.rc) << c.data;
        if (c.printed) {
            EXPECT_EQ(c.printed, ex.printed) << c.data;
        }
        EXPECT_EQ(c.msg, rtnmsg(ex)) << c.data;
    }
    Exchange inf = request("tpkt", 300, 0, 0, "inform200");
    EXPECT_EQ(std::string(137, 'i') + "\n" + std::string(63, 'i') + "\n", inf.printed);

    // Requests the daemon has no handler for, or does not understand.
    EXPECT_EQ(-9129, request("tpkt", SRC_ACT_STATUS, SRC_SHORTSTAT, 0, "").rc);
    EXPECT_EQ(-9087, request("tpkt", 3, 0, 0, "").rc);
    run(bin("subsyshalt") + " -s tpkt");
}

TEST_F(Controller, GroupAndAllForms) {
    add_sock("tg1", "-G tgrp -w 1");
    add_sock("tg2", "-G tgrp -w 1");
    add_sock("tother", "-w 1");
    auto s = run(bin("subsysstart") + " -I -g tgrp");
    EXPECT_EQ(0, s.rc) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("The tg1 Subsystem has been started")) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("The tg2 Subsystem has been started")) << s.out;
    ASSERT_TRUE(eventually([&] { return out("tg2").find("init rc=0") != std::string::npos; }));

    auto g = run(bin("subsysls") + " -g tgrp");
    EXPECT_NE(std::string::npos, g.out.find(" tg1              tgrp ")) << g.out;
    EXPECT_NE(std::string::npos, g.out.find(" tg2              tgrp ")) << g.out;
    EXPECT_EQ(std::string::npos, g.out.find("tother")) << g.out;

    auto t = run(bin("subsystraceon") + " -g tgrp");
    EXPECT_EQ(2, (int)std::count(t.out.begin(), t.out.end(), '\n') - 2)
        << t.out;  // two info lines, two reports

    auto a = run(bin("subsysls") + " -a");
    EXPECT_NE(std::string::npos, a.out.find(" tother ")) << a.out;
    EXPECT_NE(std::string::npos, a.out.find("inoperative")) << a.out;

    // One report per member; the daemons' own stop replies travel to the same
    // requester, so which name a report carries depends on who answers first.
    auto h = run(bin("subsyshalt") + " -g tgrp");
    EXPECT_EQ(0, h.rc) << h.out;
    EXPECT_EQ(2, (int)std::count(h.out.begin(), h.out.end(), '\n')) << h.out;
    EXPECT_NE(std::string::npos, h.out.find("0513-044 The tg1 Subsystem was requested to stop."))
        << h.out;
    EXPECT_TRUE(eventually([&] {
        return out("tg1").find("stop normal") != std::string::npos &&
               out("tg2").find("stop normal") != std::string::npos;
    }));
    auto none = run(bin("subsyshalt") + " -a");
    EXPECT_TRUE(eventually([&] {
        return run(bin("subsyshalt") + " -a").out.find("0513-004") != std::string::npos;
    })) << none.out;
}

TEST_F(Controller, ExtendedRequestRunsMethodAsUser) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to change user";
    add_sock("text", "-w 1");
    start("text");
    add_config_method("text", "id -un\necho \"args: $*\"\n", "-a first");
    auto ok = run(bin("subsysconf") + " -h qvconsole -u qvtest1 -s text -a 'cfg more'", "qvpass1");
    EXPECT_EQ(0, ok.rc) << ok.out;
    EXPECT_EQ(
        "qvtest1\nargs: first cfg more\n"
        "0513-134 The configuration request was succesfully passed to the text subsystem.\n",
        ok.out);
    auto bad = run(bin("subsysconf") + " -h qvconsole -u qvtest1 -s text -a x", "wrong");
    EXPECT_EQ(1, bad.rc);
    EXPECT_NE(std::string::npos, bad.out.find("0513-135")) << bad.out;
    // The method belongs to qvtest1: another user's request is refused.
    auto other = run(bin("subsysconf") + " -h qvconsole -u qvtest2 -s text -a x", "qvpass2");
    EXPECT_NE(std::string::npos, other.out.find("0513-135")) << other.out;
    // Passwords are not taken from the command line.
    auto cl = run(bin("subsysconf") + " -h qvconsole -u qvtest1 -U qvpass1 -s text -a x");
    EXPECT_NE(std::string::npos, cl.out.find("0513-133")) << cl.out;
    run(bin("subsyshalt") + " -s text");
}

TEST_F(Controller, TakeoverAfterKill) {
    // A blank in a recorded path, or a line break in the recorded arguments,
    // keeps the entry, and those after it, readable.
    auto a = run(bin("subsysadd") + " -s tk1 -u 0 -o '/var/qv/tk1 std.out' -e /dev/null -i " +
                 "/dev/null -p " + bin("dae_testd") +
                 " -a \"$(printf '/var/qv/tk1.out sock\\\\ x\\nline')\" -K -w 1");
    ASSERT_EQ(0, a.rc) << a.out;
    add_sock("tk2", "-R -w 1");
    int p1 = start("tk1");
    int p2 = start("tk2");
    ASSERT_TRUE(eventually([&] { return out("tk2").find("init rc=0") != std::string::npos; }));
    qvtest::stop_controller(g_master, SIGKILL);
    ASSERT_TRUE(eventually([] { return is_active_subsysmaster() == 0; }));
    // The lock goes a moment before the orphans are handed to process 1.
    ASSERT_TRUE(eventually([&] { return parent_of(p1) == 1 && parent_of(p2) == 1; }));
    g_master = qvtest::start_controller();
    ASSERT_GT(g_master, 0);

    auto s = run(bin("subsysls") + " -s tk1");
    EXPECT_NE(std::string::npos, s.out.find(std::to_string(p1))) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("active")) << s.out;
    EXPECT_EQ(p2, status_pid("tk2"));
    // Each is taken as its own table entry, the arguments as they were: a
    // changed one would be taken as a deleted entry, listed beside its own.
    auto all = run(bin("subsysls") + " -a").out;
    EXPECT_EQ(all.find(" tk1 "), all.rfind(" tk1 ")) << all;
    EXPECT_EQ(0, run("pgrep -x subsyswatch >/dev/null").rc);

    // The watcher reports the death of a taken-over subsystem; it is respawned
    // as the controller's own child.
    kill(p2, SIGKILL);
    EXPECT_TRUE(eventually([&] {
        std::string l = slurp("/var/adm/SRC/active_list");
        return l.find("\ntk2 ") != std::string::npos &&
               l.find("\n" + std::to_string(p2) + " ") == std::string::npos &&
               l.find("V01 ") != std::string::npos;
    })) << slurp("/var/adm/SRC/active_list");

    auto h = run(bin("subsyshalt") + " -s tk1");
    EXPECT_NE(std::string::npos, h.out.find("0513-044")) << h.out;
    EXPECT_TRUE(eventually([&] { return !alive(p1); }));
    EXPECT_TRUE(eventually([&] {
        return run(bin("subsysls") + " -s tk1").out.find("inoperative") != std::string::npos;
    }));
    run(bin("subsyshalt") + " -s tk2");
}

TEST_F(Controller, DaeInitStartModes) {
    struct Case {
        std::string how;  // "other", "inetd" or "src"
        int mask;
        std::string expect;
    } cases[] = {
        {"other", 7, "init rc=0 mode=4 "},
        {"other", 1, "init rc=3 mode=0 err=DAE_EM_PWRONG_OTHER"},
        {"other", 0, "init rc=2 mode=0 err=DAE_EM_PINVALID"},
        {"other", 8, "init rc=2 mode=0 err=DAE_EM_PINVALID"},
        {"inetd", 2, "init rc=0 mode=2 "},
        {"inetd", 5, "init rc=3 mode=0 err=DAE_EM_PWRONG_INETD"},
        {"src", 4, "init rc=3 mode=0 err=DAE_EM_PWRONG_SRC"},
        {"src", 1, "init rc=0 mode=1 "},
    };
    int n = 0;
    for (auto& c : cases) {
        std::string file = "/var/qv/mode" + std::to_string(n) + ".out";
        std::string name = "tmode" + std::to_string(n++);
        if (c.how == "src") {
            add(name, "-p " + bin("dae_testd") + " -a '" + file + " sock " +
                          std::to_string(c.mask) + "' -K -w 1");
            if (c.expect.find("rc=0") != std::string::npos) {
                start(name);
            } else {
                // Its set-up fails and it leaves at once, maybe before the
                // controller answers the start.
                auto s = qvtest::start_short_lived(name, "-I");
                EXPECT_TRUE(s.ok) << s.out;
            }
        } else {
            int lst = -1, conn = -1;
            if (c.how == "inetd") {
                lst = socket(AF_INET, SOCK_STREAM, 0);
                struct sockaddr_in a {};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ASSERT_EQ(0, bind(lst, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
                socklen_t al = sizeof a;
                getsockname(lst, reinterpret_cast<struct sockaddr*>(&a), &al);
                listen(lst, 1);
                conn = socket(AF_INET, SOCK_STREAM, 0);
                ASSERT_EQ(0, connect(conn, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
            }
            pid_t p = fork();
            if (p == 0) {
                if (c.how == "inetd") {
                    int s = accept(lst, nullptr, nullptr);
                    dup2(s, 0);
                    dup2(s, 1);
                    dup2(s, 2);
                }
                std::string m = std::to_string(c.mask);
                execl(bin("dae_testd").c_str(), "dae_testd", file.c_str(), "sock", m.c_str(),
                      (char*)nullptr);
                _exit(127);
            }
            int st = 0;
            waitpid(p, &st, 0);
            if (c.how == "other" && c.mask == 7) {
                EXPECT_EQ(0, st) << "the caller leaves with status 0";
            }
            if (conn >= 0) close(conn);
            if (lst >= 0) close(lst);
        }
        EXPECT_TRUE(eventually([&] { return slurp(file).find(c.expect) != std::string::npos; }))
            << c.how << " " << c.mask << ": " << slurp(file);
    }
    run(bin("subsyshalt") + " -a");
}

namespace {

// A requester of our own: a datagram socket at path, a raw packet to
// "/dev/SRC", and the first answer (empty when none came in time).
std::vector<char> raw_request(const std::string& path, const void* pkt, size_t len,
                              int wait_ms = 60000) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un me {};
    me.sun_family = AF_UNIX;
    std::snprintf(me.sun_path, sizeof me.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&me), sizeof me) != 0) return {};
    struct sockaddr_un to {};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", "/dev/SRC");
    std::vector<char> out;
    if (sendto(fd, pkt, len, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) ==
        (ssize_t)len) {
        struct timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) out.assign(buf, buf + n);
    }
    close(fd);
    unlink(path.c_str());
    return out;
}

// A TCP connection to the controller's port, from the given local address
// (any when none); -1 when it cannot be made.
int connect_tcp(const char* from_addr = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in from {};
    struct sockaddr_in to {};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)src_port());
    if (from_addr != nullptr) from.sin_addr.s_addr = inet_addr(from_addr);
    if ((from_addr != nullptr &&
         bind(fd, reinterpret_cast<struct sockaddr*>(&from), sizeof from) != 0) ||
        connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int16_t code_of(const std::vector<char>& r) {
    int16_t c = 0;
    if (r.size() >= 2) std::memcpy(&c, r.data(), 2);
    return c;
}

// Sends one raw request framed on a TCP connection, whose reads then wait
// up to 60 seconds; false when it cannot be sent.
bool send_framed(int fd, const void* body, size_t len) {
    std::vector<char> pkt(sizeof(struct srctcphdr));
    struct srctcphdr h = {sizeof h, (uint32_t)len, 1};  // the security library's method
    std::memcpy(pkt.data(), &h, sizeof h);
    pkt.insert(pkt.end(), static_cast<const char*>(body), static_cast<const char*>(body) + len);
    struct timeval tv = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return write(fd, pkt.data(), pkt.size()) == (ssize_t)pkt.size();
}

// One raw request framed on a new TCP connection from the given local
// address: the code its first reply begins with, 0 when none came.
int16_t tcp_exchange(const char* from_addr, const void* body, size_t len) {
    int fd = connect_tcp(from_addr);
    if (fd < 0) return 0;
    char buf[64];
    size_t got = 0;
    ssize_t n;
    if (send_framed(fd, body, len))
        while ((n = read(fd, buf + got, sizeof buf - got)) > 0) got += (size_t)n;
    close(fd);
    int16_t code = 0;
    if (got >= sizeof(struct srctcphdr) + 2) std::memcpy(&code, buf + sizeof(struct srctcphdr), 2);
    return code;
}

// The controller started while one lives runs its delays at full length.
struct FullTime {
    FullTime() { setenv("QV_TIME_SCALE", "1", 1); }
    ~FullTime() { setenv("QV_TIME_SCALE", "0.25", 1); }
};

// A request to pass on to the subsystem (action 300, which the test
// daemons do not answer), and its length.
struct sndreq forward_request(const char* name) {
    struct sndreq fwd {};
    fwd.demn.action = SRCREQUEST;
    fwd.demn.dversion = SRCVERSION;
    std::snprintf(fwd.demn.subsysname, sizeof fwd.demn.subsysname, "%s", name);
    struct subreq sub {};
    sub.object = SRC_SUBSYSTEM;
    sub.action = 300;
    fwd.reqlen = (int16_t)sizeof sub;
    std::memcpy(fwd.req, &sub, sizeof sub);
    return fwd;
}
constexpr size_t kForwardLen = offsetof(struct sndreq, req) + sizeof(struct subreq);

// The socket files in the directory of the requesters' return addresses.
std::set<std::string> return_socket_files() {
    std::set<std::string> names;
    if (DIR* d = opendir("/dev/.SRC-unix")) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

void restart_controller(const std::string& opt) {
    qvtest::stop_controller(g_master, SIGTERM);
    ASSERT_TRUE(eventually([] { return is_active_subsysmaster() == 0; }));
    g_master = qvtest::start_controller({opt});
    ASSERT_GT(g_master, 0);
    // Ready means the network socket asked for is open.
    if (opt == "-R") {
        ASSERT_TRUE(socket_in_state("tcp", src_port(), "0A")) << "no TCP listener";
    }
    if (opt == "-r") {
        ASSERT_TRUE(socket_in_state("udp", src_port(), "07")) << "no UDP socket";
    }
}

// Two socket subsystems that read their requests and answer none (but a
// stop, without end), under a controller started again with TCP: forwards
// to them keep their serving children waiting.  Forwards go to both, no
// more to each than its socket holds while its reader is slow: one more
// fails at once (0513-014) and its child is gone.
const char* const kMutes[] = {"tmute", "tmute2"};
void start_mutes() {
    for (const char* m : kMutes) {
        auto a =
            run(bin("subsysadd") + " -s " + m + " -u 0 -o /dev/null -e /dev/null -i /dev/null" +
                " -p " + bin("dae_testd") + " -a '/var/qv/" + m + ".out floodstop' -K -w 1");
        ASSERT_EQ(0, a.rc) << a.out;
    }
    setenv("LD_LIBRARY_PATH", QV_LIB_DIR, 1);
    restart_controller("-R");
    for (const char* m : kMutes) {
        auto r = run(bin("subsysstart") + " -I -s " + m);
        ASSERT_NE(std::string::npos, r.out.find("0513-059")) << r.out;
        ASSERT_TRUE(eventually([&] {
            return slurp("/var/qv/" + std::string(m) + ".out").find("started") != std::string::npos;
        }));
    }
}

}  // namespace

TEST_F(Controller, RequestChecks) {
    struct Case {
        const char* what;
        const char* path;
        int16_t action;
        int16_t version;
        size_t replysize;
        int16_t code;
    } cases[] = {
        {"another version", "/dev/.SRC-unix/SRCtst001", SRCSTATUS, 2, 4, -9058},
        {"unknown action", "/dev/.SRC-unix/SRCtst002", 5, 1, 2, -9002},
        {"death notice not from the watcher", "/dev/.SRC-unix/SRCtst003", SRCDEATH, 1, 2, -9032},
        {"reply socket outside the directory", "/var/qv/tst004", SRCSTATUS, 1, 2, -9032},
    };
    for (auto& c : cases) {
        struct hvn pkt {};
        pkt.demn.action = c.action;
        pkt.demn.dversion = c.version;
        auto r = raw_request(c.path, &pkt,
                             c.action == SRCDEATH ? sizeof(struct hvn) : sizeof(struct stopstat));
        ASSERT_EQ(c.replysize, r.size()) << c.what;
        EXPECT_EQ(c.code, code_of(r)) << c.what;
        if (c.replysize == 4) {
            int16_t v;
            std::memcpy(&v, r.data() + 2, 2);
            EXPECT_EQ(1, v);
        }
    }

    // Malformed packets of every size and action get an answer or are
    // dropped; the controller goes on.
    add_sock("tjunk", "-w 1");
    int junk = start("tjunk");
    unsigned seed = 12345;
    for (int i = 0; i < 300; ++i) {
        std::vector<char> pkt(1 + rand_r(&seed) % 2100);
        for (auto& b : pkt) b = (char)rand_r(&seed);
        if (pkt.size() >= 4) {
            int16_t a = (int16_t)(rand_r(&seed) % 16), v = 1;
            if (a == SRCSTOP || a == SRCADDINET || a == SRCADDTCPINET) a = SRCSTATUS;
            std::memcpy(pkt.data(), &a, 2);
            std::memcpy(pkt.data() + 2, &v, 2);
        }
        raw_request("/dev/.SRC-unix/SRCjunk01", pkt.data(), pkt.size(), 20);
    }
    EXPECT_EQ(1, is_active_subsysmaster());
    EXPECT_NE(std::string::npos, run(bin("subsysls") + " -s tjunk").out.find(std::to_string(junk)));

    // A request to pass on that ends before its length fields is refused,
    // not passed on to the subsystem cut short.
    for (size_t len : {sizeof(struct demnreq), offsetof(struct sndreq, req) - 1}) {
        struct sndreq f {};
        f.demn.action = SRCREQUEST;
        f.demn.dversion = SRCVERSION;
        std::snprintf(f.demn.subsysname, sizeof f.demn.subsysname, "%s", "tjunk");
        EXPECT_EQ(SRC_BADREQ, code_of(raw_request("/dev/.SRC-unix/SRCshort1", &f, len))) << len;
    }

    // A datagram longer than the controller's request buffer is refused,
    // not served as the part of it that fitted; one that just fits is served.
    for (size_t len : {6192ul, 6193ul, 20000ul}) {
        std::vector<char> pkt(len);
        struct stopstat s {};
        s.demn.action = SRCSTATUS;
        s.demn.dversion = SRCVERSION;
        std::snprintf(s.demn.subsysname, sizeof s.demn.subsysname, "%s", "tjunk");
        std::memcpy(pkt.data(), &s, sizeof s);
        auto r = raw_request("/dev/.SRC-unix/SRClong01", pkt.data(), pkt.size());
        ASSERT_FALSE(r.empty()) << len;
        EXPECT_EQ(len > 6192, code_of(r) == SRC_BADREQ) << len << ": " << r.size() << " bytes";
    }

    // Only root and group 0 may write to the controller's socket at all.
    if (all_users_mapped()) {
        pid_t p = fork();
        if (p == 0) {
            if (setresgid(4101, 4101, 4101) != 0 || setresuid(4101, 4101, 4101) != 0) _exit(2);
            int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            struct sockaddr_un to {};
            to.sun_family = AF_UNIX;
            std::snprintf(to.sun_path, sizeof to.sun_path, "%s", "/dev/SRC");
            struct stopstat s {};
            _exit(sendto(fd, &s, sizeof s, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) <
                              0 &&
                          errno == EACCES
                      ? 0
                      : 1);
        }
        int st = -1;
        waitpid(p, &st, 0);
        EXPECT_EQ(0, st);
    }

    // With -x only extended requests are served.
    restart_controller("-x");
    auto x = run(bin("subsysls") + " -a");
    EXPECT_NE(std::string::npos, x.out.find("0513-141")) << x.out;

    // Remote UDP requests are taken from reserved ports of hosts trusted for
    // root only; the sandbox trusts nobody.
    restart_controller("-r");
    auto u = run(bin("subsysls") + " -h qvremote -a");
    EXPECT_NE(std::string::npos, u.out.find("0513-027")) << u.out;
}

// A name server on this host's loopback whose reverse zone lies: 127.0.0.5
// is given the name "qvtrusted", which the hosts file gives 127.0.0.9.  It
// answers until it is destroyed.
class LyingNameServer {
  public:
    LyingNameServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) return;
        ok_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    ~LyingNameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }

  private:
    void serve() {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            unsigned char q[512];
            struct sockaddr_in from {};
            socklen_t fl = sizeof from;
            ssize_t n =
                recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<struct sockaddr*>(&from), &fl);
            if (n < 17) continue;
            // The question: its labels as one lower-case name, then its type.
            size_t i = 12;
            std::string name;
            while (i < (size_t)n && q[i] != 0 && i + 1 + q[i] < (size_t)n) {
                if (!name.empty()) name += '.';
                for (int k = 0; k < q[i]; ++k) name += (char)std::tolower(q[i + 1 + k]);
                i += 1 + q[i];
            }
            if (i + 5 > (size_t)n) continue;
            const bool ptr = q[i + 1] == 0 && q[i + 2] == 12;
            std::string r((const char*)q, i + 5);  // header and question
            const bool lie = ptr && name == "5.0.0.127.in-addr.arpa";
            r[2] = (char)0x81;
            r[3] = (char)(lie ? 0x80 : 0x83);  // an answer, or no such name
            r[6] = 0;
            r[7] = lie ? 1 : 0;
            r[8] = r[9] = r[10] = r[11] = 0;
            if (lie) {
                static const char answer[] =
                    "\xc0\x0c\x00\x0c\x00\x01\x00\x00\x00\x3c\x00\x0b\x09qvtrusted";
                r.append(answer, sizeof answer);  // with the name's closing 0
            }
            sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<struct sockaddr*>(&from), fl);
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A remote datagram requester is trusted for root by its name only when the
// name's own addresses include its address: a requester whose reverse zone
// names a host of root's rhosts rules is refused, one whose name leads back
// to it is served.  The rules and the name server are this test's own.
TEST_F(Controller, RemoteRequesterTrustedOnlyByAConfirmedName) {
    const std::string tree = QV_BIN_DIR;
    if (tree.rfind("/root/", 0) == 0) GTEST_SKIP() << "the build tree lies in root's home";
    // The name server, the rules (in a home of root's own) and the
    // addresses, each undone at the end.
    ASSERT_EQ(0, run("printf 'nameserver 127.0.0.1\\n' >/tmp/qvresolv.conf && "
                     "mount --bind /tmp/qvresolv.conf /etc/resolv.conf && "
                     "mount -t tmpfs qvroot /root && printf 'qvtrusted root\\nqvnamed root\\n' "
                     ">/root/.rhosts && chmod 0600 /root/.rhosts && "
                     "printf '127.0.0.9\\tqvtrusted\\n127.0.0.6\\tqvnamed\\n' >>/etc/hosts && "
                     "ip addr add 127.0.0.5/32 dev lo && ip addr add 127.0.0.6/32 dev lo")
                     .rc);
    struct Undo {
        ~Undo() {
            run("ip addr del 127.0.0.5/32 dev lo; ip addr del 127.0.0.6/32 dev lo; umount /root; "
                "umount /etc/resolv.conf");
        }
    } undo;
    LyingNameServer dns;
    ASSERT_TRUE(dns.ok());
    struct in_addr liar {};
    inet_pton(AF_INET, "127.0.0.5", &liar);
    struct hostent* he = gethostbyaddr(&liar, sizeof liar, AF_INET);
    if (he == nullptr || std::string(he->h_name) != "qvtrusted")
        GTEST_SKIP() << "this host's resolver does not ask a name server";
    restart_controller("-r");
    struct Case {
        const char* from;
        const char* want;
    } cases[] = {
        {"127.0.0.5", "0513-026"},                 // named qvtrusted, which is 127.0.0.9
        {"127.0.0.6", "Subsystem         Group"},  // qvnamed, which leads back
    };
    for (const Case& c : cases) {
        // The controller at that address answers from it.
        auto r = run(bin("subsysls") + " -h " + c.from + " -a");
        EXPECT_NE(std::string::npos, r.out.find(c.want)) << c.from << ": " << r.out;
    }
}

// A requester that finds the controller ready is served: the reply sockets
// an earlier controller left behind are cleared before that, not after.
TEST_F(Controller, ReadyOnlyOnceStartedUp) {
    qvtest::stop_controller(g_master, SIGTERM);
    ASSERT_TRUE(eventually([] { return is_active_subsysmaster() == 0; }));
    mkdir("/dev/.SRC-unix", 0770);
    const int stale = 20000;  // enough to make the clearing take a while
    for (int i = 0; i < stale; ++i) {
        std::string f = "/dev/.SRC-unix/SRCold" + std::to_string(i);
        close(open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    g_master = qvtest::start_orphan({bin("subsysmaster")});
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (is_active_subsysmaster() != 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(1, is_active_subsysmaster());
    EXPECT_NE(0, access("/dev/.SRC-unix/SRCold0", F_OK));
    EXPECT_NE(0, access(("/dev/.SRC-unix/SRCold" + std::to_string(stale - 1)).c_str(), F_OK));
    struct stopstat pkt {};
    pkt.demn.action = SRCSTATUS;
    pkt.demn.dversion = 2;
    EXPECT_EQ(4u, raw_request("/dev/.SRC-unix/SRCtst010", &pkt, sizeof pkt).size());
}

TEST_F(Controller, TcpRequestsNeedTheSecurityLibrary) {
    add_sock("ttcp", "-w 1");
    const std::string lib = std::string(QV_LIB_DIR) + "/libsubsysauth.so";
    // The library is loaded by name; a sanitizer's own dlopen does not look
    // where our libraries say, so the path is given here for both sides.
    setenv("LD_LIBRARY_PATH", QV_LIB_DIR, 1);
    // Without a security library nothing vouches for the peer: refused.
    ASSERT_EQ(0, run("mount --bind /dev/null " + lib).rc);
    restart_controller("-R");
    start("ttcp");
    auto no = run(bin("subsysls") + " -R -h qvremote -s ttcp");
    EXPECT_NE(std::string::npos, no.out.find("0513-141")) << no.out;
    run("umount " + lib);

    restart_controller("-R");
    int pid = start("ttcp");
    auto s = run(bin("subsysls") + " -R -h qvremote -s ttcp");
    EXPECT_EQ(pid, listed_pid(s.out, "ttcp")) << s.out;
    auto l = run(bin("subsysls") + " -R -h qvremote -l -s ttcp");
    EXPECT_NE(std::string::npos, l.out.find("line 84")) << l.out;
    auto h = run(bin("subsyshalt") + " -R -h qvremote -s ttcp");
    EXPECT_NE(std::string::npos, h.out.find("0513-044 The ttcp Subsystem was requested to stop."))
        << h.out;
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    unsetenv("LD_LIBRARY_PATH");
}

// A group stop over TCP reports each member once: the controller's replies
// come first on the connection, the daemons' own stop replies after them.
// Relayed in between, each daemon's reply took the place of the next
// member's report, so that the first name was shown twice and the last
// never (its failure would have gone unseen).
TEST_F(Controller, TcpGroupStopReportsEachMember) {
    const char* names[] = {"tgs1", "tgs2", "tgs3"};
    for (const char* n : names) add_sock(n, "-G tgstop -w 1");
    setenv("LD_LIBRARY_PATH", QV_LIB_DIR, 1);
    restart_controller("-R");
    std::vector<int> pids;
    for (const char* n : names) {
        pids.push_back(start(n));
        ASSERT_TRUE(eventually([&] { return out(n).find("init rc=0") != std::string::npos; }));
    }
    auto h = run(bin("subsyshalt") + " -R -h qvremote -g tgstop");
    EXPECT_EQ(0, h.rc) << h.out;
    for (const char* n : names) {
        const std::string said =
            std::string("0513-044 The ") + n + " Subsystem was requested to stop.";
        size_t at = h.out.find(said);
        EXPECT_NE(std::string::npos, at) << n << ": " << h.out;
        EXPECT_EQ(std::string::npos, h.out.find(said, at + 1)) << n << ": " << h.out;
    }
    for (int p : pids) EXPECT_TRUE(eventually([&] { return !alive(p); }));
    unsetenv("LD_LIBRARY_PATH");
}

// A refused TCP request leaves the controller's side of the connection in
// TIME-WAIT on the controller's port; a controller started again listens
// there all the same.
TEST_F(Controller, RestartedControllerListensDespiteTimeWait) {
    restart_controller("-R");
    int port = src_port();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to));
    // The controller's side of a TCP request sends its answer as it writes.
    EXPECT_TRUE(eventually([&] {
        const std::vector<bool> v = qvtest::tcp_nodelay(g_master, (uint16_t)port, 0);
        return !v.empty() && std::count(v.begin(), v.end(), false) == 0;
    }));
    // A frame header of a security method nobody has: refused whether or not
    // the controller loaded the security library, and the controller, having
    // read all we sent, ends the connection first.
    struct srctcphdr h = {sizeof h, 0, 99};
    ASSERT_EQ((ssize_t)sizeof h, write(fd, &h, sizeof h));
    struct timeval tv = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(0, n) << strerror(errno);
    close(fd);
    ASSERT_TRUE(eventually([&] { return socket_in_state("tcp", port, "06"); }))
        << slurp("/proc/net/tcp");
    restart_controller("-R");
}

// A network socket the options ask for that cannot be opened ends the start,
// with the socket error in the system log; a live listener on the port is
// not taken over.
TEST_F(Controller, BusyNetworkPortEndsTheStart) {
    qvtest::stop_controller(g_master, SIGTERM);
    ASSERT_TRUE(eventually([] { return is_active_subsysmaster() == 0; }));
    const std::string logged = "src_error=-9053, errno=98, ";  // EADDRINUSE
    auto count_logged = [&] {
        std::string l = slurp(kSyslog);
        size_t c = 0;
        for (size_t at = l.find(logged); at != std::string::npos; at = l.find(logged, at + 1)) ++c;
        return c;
    };
    struct Case {
        const char* opt;
        int type;
    } cases[] = {{"-R", SOCK_STREAM}, {"-r", SOCK_DGRAM}};
    for (auto& c : cases) {
        int hold = socket(AF_INET, c.type, 0);
        int one = 1;
        setsockopt(hold, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)src_port());
        ASSERT_EQ(0, bind(hold, reinterpret_cast<struct sockaddr*>(&a), sizeof a)) << c.opt;
        if (c.type == SOCK_STREAM) {
            ASSERT_EQ(0, listen(hold, 1));
        }
        size_t before = count_logged();
        pid_t p = fork();
        if (p == 0) {
            execl(bin("subsysmaster").c_str(), "subsysmaster", c.opt, (char*)nullptr);
            _exit(127);
        }
        int st = -1;
        bool ended = eventually([&] { return waitpid(p, &st, WNOHANG) == p; });
        if (!ended) {
            kill(p, SIGTERM);
            waitpid(p, &st, 0);
        }
        close(hold);
        EXPECT_TRUE(ended) << c.opt << ": the controller went on without its socket";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.opt << ": status " << st;
        EXPECT_TRUE(eventually([&] { return count_logged() > before; })) << c.opt << "\n"
                                                                         << slurp(kSyslog);
        EXPECT_TRUE(eventually([] { return is_active_subsysmaster() == 0; }));
    }
}

TEST_F(Controller, RespawnWindowStartsAnew) {
    add_sock("twin", "-R -w 1");
    int pid = start("twin");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually(
            [&] { return out("twin").find("pid=" + std::to_string(pid)) != std::string::npos; }));
        // Past the window of the last respawn, which began before this
        // instance ran; the controller counts the 1 second in whole seconds.
        time_t seen = time(nullptr);
        ASSERT_TRUE(eventually([&] { return time(nullptr) >= seen + 2; }));
        kill(pid, SIGKILL);
        int old = pid;
        ASSERT_TRUE(eventually([&] {
            int p = status_pid("twin");
            if (p > 0 && p != old && alive(p)) pid = p;
            return pid != old;
        })) << "respawn "
            << i;
    }
    EXPECT_EQ(std::string::npos, slurp(kSyslog).find("0513-020 The twin Subsystem"));
    run(bin("subsyshalt") + " -s twin");
}

// A subserver start over TCP starts its subsystem first when it is not
// running; that subsystem is the controller's, listed and stopped like any
// other, not one of the short-lived child's that serves the request.
TEST_F(Controller, TcpStartFirstStartsUnderTheController) {
    add_sock("tsfr", "-w 1");
    ASSERT_EQ(0, run(bin("subsrvadd") + " -t tsfrsrv -s tsfr -c 5").rc);
    setenv("LD_LIBRARY_PATH", QV_LIB_DIR, 1);
    restart_controller("-R");
    auto r = run(bin("subsysstart") + " -R -h qvremote -t tsfrsrv");
    ASSERT_TRUE(eventually([&] { return out("tsfr").find("init rc=0") != std::string::npos; }))
        << r.out;
    int pid = -1;
    std::sscanf(out("tsfr").c_str() + out("tsfr").find("pid="), "pid=%d", &pid);
    ASSERT_GT(pid, 0) << out("tsfr");
    EXPECT_EQ(pid, status_pid("tsfr")) << r.out << out("tsfr");
    EXPECT_EQ(std::string::npos, r.out.find("0513-056")) << r.out;  // the request was answered
    auto h = run(bin("subsyshalt") + " -s tsfr");
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << h.out;
    unsetenv("LD_LIBRARY_PATH");
}

// Peers that connect to the TCP port and send nothing (here from one
// address, more of them than that address may have waiting) hold nobody
// else: a requester from another address is answered at once, a local one
// too, while they wait.
TEST_F(Controller, StalledTcpPeersHoldNobodyElse) {
    add_sock("tstall", "-w 1");
    setenv("LD_LIBRARY_PATH", QV_LIB_DIR, 1);
    restart_controller("-R");
    int pid = start("tstall");
    std::vector<int> stalled;
    for (int i = 0; i < 40; ++i) {
        int fd = connect_tcp("127.0.0.3");
        ASSERT_GE(fd, 0) << i;
        stalled.push_back(fd);
    }
    auto s = run(bin("subsysls") + " -R -h qvremote -s tstall");
    EXPECT_EQ(pid, listed_pid(s.out, "tstall")) << s.out;
    EXPECT_EQ(pid, status_pid("tstall"));
    for (int fd : stalled) close(fd);
    run(bin("subsyshalt") + " -s tstall");
    unsetenv("LD_LIBRARY_PATH");
}

// A TCP request to pass on is served by a child of the controller, which
// waits for the subsystem's answer; one peer address may keep at most 16 of
// them at a time (a further request is refused at once, 0513-015), so that
// it cannot fill the process table with children waiting for a subsystem
// that does not answer.  Once they have ended the peer is served again.
TEST_F(Controller, TcpPeerKeepsFewServingChildren) {
    start_mutes();
    // A connection from 127.0.0.4 with one framed request.
    auto request = [](const void* body, uint32_t len) {
        int fd = connect_tcp("127.0.0.4");
        struct srctcphdr h = {sizeof h, len, 1};  // the security library's method
        if (fd >= 0 && (write(fd, &h, sizeof h) != (ssize_t)sizeof h ||
                        write(fd, body, len) != (ssize_t)len)) {
            close(fd);
            return -1;
        }
        return fd;
    };
    // The first reply, empty when the connection ends without one.
    auto first_reply = [](int fd) {
        struct timeval tv = {120, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<char> in;
        char buf[4096];
        ssize_t n;
        struct srctcphdr h {};
        while ((in.size() < sizeof h || in.size() < sizeof h + h.pktlen) &&
               (n = read(fd, buf, sizeof buf)) > 0) {
            in.insert(in.end(), buf, buf + n);
            if (in.size() >= sizeof h) std::memcpy(&h, in.data(), sizeof h);
        }
        if (in.size() < sizeof h + h.pktlen) return std::vector<char>();
        return std::vector<char>(in.begin() + sizeof h, in.begin() + sizeof h + h.pktlen);
    };
    const struct sndreq fwd[] = {forward_request(kMutes[0]), forward_request(kMutes[1])};
    const uint32_t fwdlen = (uint32_t)kForwardLen;
    std::vector<int> held;
    for (int i = 0; i < 20; ++i) {
        int fd = request(&fwd[i % 2], fwdlen);
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
    }
    // The children end with their relay's time, the refused at once.
    int refused = 0;
    for (int fd : held) {
        std::vector<char> r = first_reply(fd);
        if (r.size() == 2 && code_of(r) == SRC_NOSTART) ++refused;
        close(fd);
    }
    EXPECT_EQ(4, refused);
    struct stopstat st {};
    st.demn.action = SRCSTATUS;
    st.demn.dversion = SRCVERSION;
    std::snprintf(st.demn.subsysname, sizeof st.demn.subsysname, "%s", kMutes[0]);
    ASSERT_TRUE(eventually([&] {
        int fd = request(&st, sizeof st);
        size_t got = fd < 0 ? 0 : first_reply(fd).size();
        if (fd >= 0) close(fd);
        return got > 2;  // a status listing, not a refusal
    }));
    unsetenv("LD_LIBRARY_PATH");
}

// A subsystem that answers its stop over TCP with continued replies without
// end holds the controller no longer than the relay's time: the requester
// gets the end of its stop, and the controller serves others again.
TEST_F(Controller, FloodingStopReplyEndsInTime) {
    add("tflood", "-p " + bin("dae_testd") + " -a '/var/qv/tflood.out floodstop' -K -w 1");
    setenv("LD_LIBRARY_PATH", QV_LIB_DIR, 1);
    restart_controller("-R");
    int pid = start("tflood");
    ASSERT_TRUE(eventually([&] { return out("tflood").find("started") != std::string::npos; }));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)src_port());
    ASSERT_EQ(0, connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to));
    struct {
        struct srctcphdr h;
        struct stopstat s;
    } __attribute__((packed)) pkt{};
    pkt.h = {sizeof pkt.h, sizeof pkt.s, 1};  // the security library's method
    pkt.s.demn.action = SRCSTOP;
    pkt.s.demn.dversion = SRCVERSION;
    std::snprintf(pkt.s.demn.subsysname, sizeof pkt.s.demn.subsysname, "%s", "tflood");
    ASSERT_EQ((ssize_t)sizeof pkt, write(fd, &pkt, sizeof pkt));
    // Read all the controller sends, until it ends the connection.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buf[4096];
    ssize_t n = 1;
    while (n != 0 && std::chrono::steady_clock::now() < end) n = read(fd, buf, sizeof buf);
    close(fd);
    EXPECT_EQ(0, n) << "the relay went on";
    EXPECT_NE(std::string::npos, out("tflood").find("flooding"));
    auto listed = [&] { return run(bin("subsysls") + " -s tflood").out; };
    // The blanks after the pid pad it to its column: as many as its digits leave.
    std::string st = listed();
    int shown = -1;
    char state[16] = {};
    size_t at = st.find(" tflood ");
    if (at != std::string::npos) std::sscanf(st.c_str() + at + 35, "%d %15s", &shown, state);
    EXPECT_EQ(pid, shown) << st;
    EXPECT_STREQ("stopping", state) << st;
    kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return listed().find("inoperative") != std::string::npos; }));
    unsetenv("LD_LIBRARY_PATH");
}

// The notices that only this host's own programs send (a death, a changed
// table, a network socket to close) are refused from a TCP peer, also with
// the security library loaded: a death notice for a running subsystem had
// its socket removed and the state file emptied, so that it could be
// stopped no more and a controller taking over lost it.
TEST_F(Controller, TcpPeerCannotSendLocalNotices) {
    add_sock("tnote", "-w 1");
    setenv("LD_LIBRARY_PATH", QV_LIB_DIR, 1);
    restart_controller("-R");
    int pid = start("tnote");
    struct Case {
        const char* what;
        int16_t action;
    } cases[] = {
        {"death", SRCDEATH},
        {"subsystem deleted", SRCDELSSYS},
        {"TCP socket closed", SRCRMTCPINET},
    };
    for (const Case& c : cases) {
        struct hvn n {};
        n.demn.action = c.action;
        n.demn.dversion = SRCVERSION;
        std::snprintf(n.demn.subsysname, sizeof n.demn.subsysname, "%s", "tnote");
        n.svrpid = pid;
        EXPECT_EQ(SRC_BADREQ, tcp_exchange(nullptr, &n, sizeof n)) << c.what;
        EXPECT_NE(std::string::npos, slurp("/var/adm/SRC/active_list").find("tnote")) << c.what;
        EXPECT_TRUE(socket_in_state("tcp", src_port(), "0A")) << c.what;
    }
    EXPECT_EQ(pid, status_pid("tnote"));
    auto h = run(bin("subsyshalt") + " -s tnote");
    EXPECT_EQ(0, h.rc) << h.out;
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << h.out;
    unsetenv("LD_LIBRARY_PATH");
}

// A TCP peer address whose passwords fail is held off: after a few wrong
// ones its extended requests are refused (0513-135) unchecked, the right
// password too, for a while that grows with each further failure.  Other
// addresses are not held; once the hold is over, the right password is
// taken and the failures are forgotten.
TEST_F(Controller, WrongPasswordsHoldThePeerOff) {
    add_sock("tpass", "-w 1");
    setenv("LD_LIBRARY_PATH", QV_LIB_DIR, 1);
    // The hold at its full length: the checks that it holds must not race
    // its end on a busy machine.
    FullTime full_time;
    restart_controller("-R");
    auto status_as = [](const char* from, const char* pass) {
        struct stopstatx x {};
        x.demn.action = SRCSTATUS | SRCEXTREQ;
        x.demn.dversion = SRCVERSION;
        std::snprintf(x.demn.subsysname, sizeof x.demn.subsysname, "%s", "tpass");
        std::snprintf(x.extreq.xuname, sizeof x.extreq.xuname, "%s", "qvtest1");
        std::snprintf(x.extreq.xupass, sizeof x.extreq.xupass, "%s", pass);
        return tcp_exchange(from, &x, sizeof x);
    };
    const char* peer = "127.0.0.3";
    ASSERT_NE(SRC_AUTHFAIL, status_as(peer, "qvpass1"));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SRC_AUTHFAIL, status_as(peer, "wrong")) << i;
    EXPECT_EQ(SRC_AUTHFAIL, status_as(peer, "qvpass1")) << "not held after 3 failures";
    EXPECT_NE(SRC_AUTHFAIL, status_as("127.0.0.4", "qvpass1")) << "another address held";
    EXPECT_TRUE(eventually([&] { return status_as(peer, "qvpass1") != SRC_AUTHFAIL; }));
    // Forgotten once the right one was taken: three more before the next hold.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SRC_AUTHFAIL, status_as(peer, "wrong")) << i;
    EXPECT_EQ(SRC_AUTHFAIL, status_as(peer, "qvpass1"));
    unsetenv("LD_LIBRARY_PATH");
}

// A TCP stop of a subsystem that does not answer (stopped) waits for the
// answer apart from the controller: local requests are served while the
// requester's connection still waits for it, and the answer is relayed once
// the subsystem goes on.  Relayed by the controller itself, every request
// waited the relay's whole time.
TEST_F(Controller, TcpStopOfAHungSubsystemHoldsNobody) {
    add_sock("thung", "-w 1");
    setenv("LD_LIBRARY_PATH", QV_LIB_DIR, 1);
    restart_controller("-R");
    int pid = start("thung");
    ASSERT_TRUE(eventually([&] { return out("thung").find("init rc=0") != std::string::npos; }));
    ASSERT_EQ(0, kill(pid, SIGSTOP));
    int fd = connect_tcp();
    ASSERT_GE(fd, 0);
    struct stopstat st {};
    st.demn.action = SRCSTOP;
    st.demn.dversion = SRCVERSION;
    std::snprintf(st.demn.subsysname, sizeof st.demn.subsysname, "%s", "thung");
    ASSERT_TRUE(send_framed(fd, &st, sizeof st));
    // The controller's own replies come first (the count of instances, the
    // one instance's); its relay waits after them.
    struct srctcphdr h {};
    auto framed = [&] {
        std::vector<char> rep;
        if (recv(fd, &h, sizeof h, MSG_WAITALL) != (ssize_t)sizeof h) return rep;
        rep.resize(h.pktlen);
        if (recv(fd, rep.data(), rep.size(), MSG_WAITALL) != (ssize_t)rep.size()) rep.clear();
        return rep;
    };
    ASSERT_EQ(1, code_of(framed()));
    ASSERT_EQ(sizeof(struct srcrep), framed().size());
    auto listed = run(bin("subsysls") + " -s thung").out;
    EXPECT_NE(std::string::npos, listed.find(std::to_string(pid))) << listed;
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0)) << "the local request was served only after the relay";
    kill(pid, SIGCONT);
    char buf[4096];
    size_t got = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got += (size_t)n;
    close(fd);
    EXPECT_EQ(0, n);
    EXPECT_GT(got, sizeof h) << "the subsystem's answer was not relayed";
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    unsetenv("LD_LIBRARY_PATH");
}

// A TCP stop from a peer whose 16 serving children all wait (for a
// subsystem that does not answer a forwarded request) is refused at once,
// 0513-015, and nothing is stopped: there is no child to relay its answers,
// and relayed by the controller itself, the stop of a subsystem that does
// not answer held every other requester the relay's whole time, stop after
// stop.
TEST_F(Controller, TcpStopWithoutAChildToSpareIsRefused) {
    start_mutes();
    add_sock("thung", "-w 1");
    int hung = start("thung");
    ASSERT_TRUE(eventually([&] { return out("thung").find("init rc=0") != std::string::npos; }));
    ASSERT_EQ(0, kill(hung, SIGSTOP));
    // The controller's children, by their parent in /proc.
    auto children = [] {
        int n = 0;
        if (DIR* d = opendir("/proc")) {
            while (struct dirent* e = readdir(d)) {
                int pid = std::atoi(e->d_name);
                if (pid > 0 && parent_of(pid) == g_master &&
                    slurp("/proc/" + std::to_string(pid) + "/comm") == "subsysmaster\n")
                    ++n;
            }
            closedir(d);
        }
        return n;
    };
    const struct sndreq fwd[] = {forward_request(kMutes[0]), forward_request(kMutes[1])};
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) {
        int fd = connect_tcp("127.0.0.4");
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(send_framed(fd, &fwd[i % 2], kForwardLen)) << i;
        held.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return children() == 16; })) << children();
    struct stopstat st {};
    st.demn.action = SRCSTOP;
    st.demn.dversion = SRCVERSION;
    std::snprintf(st.demn.subsysname, sizeof st.demn.subsysname, "%s", "thung");
    EXPECT_EQ(SRC_NOSTART, tcp_exchange("127.0.0.4", &st, sizeof st));
    auto listed = run(bin("subsysls") + " -s thung").out;
    EXPECT_EQ(hung, listed_pid(listed, "thung")) << listed;
    EXPECT_EQ(std::string::npos, listed.find("stopping")) << listed;
    kill(hung, SIGCONT);
    for (int fd : held) close(fd);
    unsetenv("LD_LIBRARY_PATH");
}

// A subsystem class file damaged on disk cannot be read into the table: the
// controller says so in the system log and goes on serving.
TEST_F(Controller, DamagedSubsystemClassIsLogged) {
    add_sock("tdmg");
    qvtest::stop_controller(g_master, SIGTERM);
    ASSERT_TRUE(eventually([] { return is_active_subsysmaster() == 0; }));
    {
        std::ofstream f("/etc/objrepos/SRCsubsys", std::ios::app | std::ios::binary);
        f << 'x';  // a record cut short
    }
    auto logged = [] {
        std::string l = slurp(kSyslog);
        size_t c = 0;
        for (size_t at = l.find("src_error=-9090"); at != std::string::npos;
             at = l.find("src_error=-9090", at + 1))
            ++c;
        return c;
    };
    size_t before = logged();
    g_master = qvtest::start_controller();
    ASSERT_GT(g_master, 0);
    EXPECT_TRUE(eventually([&] { return logged() > before; })) << slurp(kSyslog);
    EXPECT_EQ(1, is_active_subsysmaster());
}

// Texts of stored objects that a damaged class file fills to their last
// byte end there: the standard output and the notify method are the files
// their fields name, not those texts run on into the next field or past the
// object.
TEST_F(Controller, DamagedObjectTextsEndAtTheirFields) {
    add("tfull", "-p " + bin("dae_testd") + " -a '/var/qv/tfull.out pause' -S -n 15 -f 9");
    {
        std::ofstream sh("/var/qv/notify.sh");
        sh << "#!/bin/sh\necho \"notify $*\" >> /var/qv/notify.out\n";
    }
    chmod("/var/qv/notify.sh", 0755);
    ASSERT_EQ(0, run(bin("subsysnotifyadd") + " -n tfull -m /var/qv/notify.sh").rc);
    // A path of exactly n characters that names /var/qv/<file>.
    auto full = [](const std::string& file, size_t n) {
        std::string pad = "/var/qv/" + std::string((n - 8 - file.size()) % 2, '/');
        while (pad.size() + file.size() < n) pad += "./";
        return pad + file;
    };
    // Overwrites the bytes at off of the one object in a class file.
    auto patch = [](const std::string& cls, size_t off, const std::string& bytes) {
        std::fstream f("/etc/objrepos/" + cls, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((std::streamoff)off);
        f.write(bytes.data(), (std::streamsize)bytes.size());
        return f.good();
    };
    qvtest::stop_controller(g_master, SIGTERM);
    ASSERT_TRUE(eventually([] { return is_active_subsysmaster() == 0; }));
    ASSERT_TRUE(patch("SRCsubsys", offsetof(SRCsubsys, standout),
                      full("tfull.stdout", sizeof(SRCsubsys::standout))));
    // The method's field and the padding after it, to the object's end.
    const size_t meth = offsetof(SRCnotify, notifymethod);
    ASSERT_TRUE(
        patch("SRCnotify", meth,
              full("notify.sh", sizeof(SRCnotify::notifymethod)) +
                  std::string(sizeof(SRCnotify) - meth - sizeof(SRCnotify::notifymethod), 'x')));
    g_master = qvtest::start_controller();
    ASSERT_GT(g_master, 0);

    int pid = start("tfull");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, access("/var/qv/tfull.stdout", F_OK));
    kill(pid, SIGKILL);
    EXPECT_TRUE(eventually(
        [] { return slurp("/var/qv/notify.out").find("notify tfull") != std::string::npos; }));
}

// An extended method that never ends (its output stays open) holds the
// controller only for a while: its output so far, a long line in pieces,
// then the final reply reach the requester, and the controller serves
// others again.
TEST_F(Controller, MethodThatNeverEndsIsCutShort) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to change user";
    add_sock("thang", "-w 1");
    int pid = start("thang");
    add_config_method("thang", "echo begun\nprintf '%0300d\\n' 0\nexec sleep 100\n");
    auto r = run(bin("subsysconf") + " -h qvconsole -u qvtest1 -s thang -a x", "qvpass1");
    EXPECT_EQ(0, r.rc) << r.out;
    EXPECT_EQ("begun\n" + std::string(255, '0') + "\n" + std::string(45, '0') +
                  "\n0513-134 The configuration request was succesfully passed to the thang "
                  "subsystem.\n",
              r.out);
    EXPECT_EQ(pid, status_pid("thang"));
    run(bin("subsyshalt") + " -s thang");
}

// Many local requesters at once: every one gets its answer.  Their replies
// wait unread in their queues, charged to the controller's small send
// buffer, which fills for a moment.
TEST_F(Controller, ManyRequestersAtOnceAllAnswered) {
    add_sock("tmany", "-w 1");
    int pid = start("tmany");
    const int n = 150;
    run("for i in $(seq " + std::to_string(n) + "); do " + bin("subsysls") +
        " -s tmany > /var/qv/many.$i.out 2>&1 & done; wait");
    int answered = 0;
    std::string failed;
    for (int i = 1; i <= n; ++i) {
        std::string o = slurp("/var/qv/many." + std::to_string(i) + ".out");
        if (listed_pid(o, "tmany") == pid)
            ++answered;
        else
            failed = o;
    }
    EXPECT_EQ(n, answered) << failed;
    run(bin("subsyshalt") + " -s tmany");
}

// A requester that reads none of its replies holds up no one: once its own
// queue is full, its further replies are not waited for, and a status asked
// meanwhile is answered at once.
TEST_F(Controller, RequesterThatReadsNothingHoldsUpNoOne) {
    add_sock("tdeaf", "-w 1");
    int pid = start("tdeaf");
    const char* path = "/dev/.SRC-unix/SRCdeaf01";
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un me {};
    me.sun_family = AF_UNIX;
    std::snprintf(me.sun_path, sizeof me.sun_path, "%s", path);
    unlink(path);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&me), sizeof me));
    struct sockaddr_un to {};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", "/dev/SRC");
    struct hvn pkt {};
    pkt.demn.action = SRCSTATUS;
    pkt.demn.dversion = 2;  // answered at once with its error
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ((ssize_t)sizeof(struct stopstat),
                  sendto(fd, &pkt, sizeof(struct stopstat), 0,
                         reinterpret_cast<struct sockaddr*>(&to), sizeof to));
    const auto t0 = std::chrono::steady_clock::now();
    auto ls = run(bin("subsysls") + " -s tdeaf");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(pid, listed_pid(ls.out, "tdeaf")) << ls.out;
    // Each reply waited for would have held the controller 5 s.
    EXPECT_LT(took, std::chrono::seconds(30));
    close(fd);
    unlink(path);
    run(bin("subsyshalt") + " -s tdeaf");
}

// A TCP requester's serving child that waits its whole relay time for a
// subsystem that does not answer, a forwarded request's or a stop's, ends
// with its tunnel socket file removed: files left by such children filled
// the directory of return addresses, one a request.
TEST_F(Controller, RelayChildAtItsTimeLeavesNoTunnelFile) {
    add("tmute", "-p " + bin("dae_testd") + " -a '/var/qv/tmute.out floodstop' -K -w 1");
    add_sock("thung", "-w 1");
    setenv("LD_LIBRARY_PATH", QV_LIB_DIR, 1);
    // The relay's time at its full length, which its children's alarm keeps.
    FullTime full_time;
    restart_controller("-R");
    start("tmute");
    int hung = start("thung");
    ASSERT_TRUE(eventually([&] { return out("tmute").find("started") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return out("thung").find("init rc=0") != std::string::npos; }));
    ASSERT_EQ(0, kill(hung, SIGSTOP));
    const std::set<std::string> before = return_socket_files();
    const struct sndreq fwd = forward_request("tmute");
    struct stopstat stop {};
    stop.demn.action = SRCSTOP;
    stop.demn.dversion = SRCVERSION;
    std::snprintf(stop.demn.subsysname, sizeof stop.demn.subsysname, "%s", "thung");
    struct Case {
        const char* what;
        const void* body;
        size_t len;
    };
    const Case cases[] = {
        {"forwarded request", &fwd, kForwardLen},
        {"forwarded request", &fwd, kForwardLen},
        {"stop", &stop, sizeof stop},
    };
    std::vector<int> conns;
    for (const Case& c : cases) {
        int fd = connect_tcp();
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_TRUE(send_framed(fd, c.body, c.len)) << c.what;
        struct timeval tv = {180, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        conns.push_back(fd);
    }
    // Each connection ends with its child, after the relay's time.
    for (size_t i = 0; i < conns.size(); ++i) {
        char buf[4096];
        ssize_t n;
        while ((n = read(conns[i], buf, sizeof buf)) > 0) {
        }
        EXPECT_EQ(0, n) << cases[i].what;
        close(conns[i]);
    }
    EXPECT_TRUE(eventually([&] { return return_socket_files() == before; }, 5))
        << return_socket_files().size() - before.size() << " tunnel files left";
    kill(hung, SIGCONT);
    run(bin("subsyshalt") + " -s thung");
    run(bin("subsyshalt") + " -s tmute");
    unsetenv("LD_LIBRARY_PATH");
}
