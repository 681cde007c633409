// The eleven call-home programs as they are installed: set-user-id root,
// group vytagent, mode 4750, in "/opt/vyt/bin", run by the sandbox's users
// against stand-ins that record their argv and user (see callhome_kit.h).
// Every stand-in of a command planted in the agent's "/usr/tolvane" would
// record "planted-..."; no case may ever see one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "callhome_kit.h"

using namespace chtest;
using qvtest::slurp;

namespace fs = std::filesystem;

using qvtest::kAddressSanitizer;

namespace {

const char kTools[][16] = {"agentpreinst", "agentpostinst", "agentgwprops", "agentcfgset",
                           "agentstop",    "agentstatus",   "agentcheck",   "agenterrdir",
                           "invgather",    "agentperf",     "agentvpdsum"};

std::string tool(const std::string& name) { return "/opt/vyt/bin/" + name; }

const std::string kEssLine = "svc:2345:respawn:su - tolvane /usr/tolvane/bin/ess\n";
const std::string kOdsLine = "svc1:2345:respawn:su - tolvane /usr/tolvane/bin/ods\n";
const std::string kResLine = "svc2:2345:respawn:su - tolvane /usr/tolvane/bin/twlres\n";
const std::string kAllLines = kEssLine + kOdsLine + kResLine;

// The other lines of the inittab, one of 400 characters among them.
const std::string kBaseInittab =
    "id:3:initdefault:\n"
    "si::sysinit:/etc/rc.d/rc.sysinit\n"
    "x1:3:once:/usr/local/bin/" +
    std::string(374, 'w') +
    "\n"
    "l3:3:wait:/etc/rc.d/rc 3\n";

const std::string kNote = "twl.note=" + std::string(150, 'n') + " a=b " + std::string(150, 'm');
const std::string kProps =
    "# Tolvane properties\n"
    "PkgType = client\n"
    "vql.ods.server = old\n"
    "vql.url=ombra:remote://old:1199/OmbraSrv\n"
    "vql.ods.url=ombra:remote://old:1199/OmbraSrv\n"
    "vql.ods.url.2=ombra:remote://keep2:1199/OmbraSrv\n"
    "vql.ods.url.3=ombra:remote://keep3:1199/OmbraSrv\n" +
    kNote + "\n";

const std::string kChildPath =
    "/sbin:/usr/sbin:/usr/bin:/bin:/etc:/local/bin:/usr/local/bin:/usr/bin/X11:/usr/dt/bin:"
    "/opt/bin:/usr/ucb:/usr/java130/bin:/opt/ZybJava2-13/jre/bin:/opt/vyt/bin";
const std::string kClassPath =
    "/usr/tolvane/lib/zyb.jar:/usr/tolvane/lib/swingall.jar:/usr/tolvane/lib/collections.jar:"
    "/usr/tolvane/lib/twlhelp.jar:/usr/tolvane/lib/twli18n.jar:/usr/tolvane/lib/twllists.jar";

// init, as the tools see it: on "q", every ESS or ODS line of the inittab
// whose process does not run gets a process of the agent's that writes its
// lock file (none while telinit.nostart exists).
const char kTelinit[] = R"sh(if [ "$1" = q ] && [ ! -f "$S/telinit.nostart" ]; then
  for n in ess ods; do
    grep -q "respawn:su - tolvane /usr/tolvane/bin/$n\$" /etc/inittab || continue
    lock=/var/tolvane/locks/lock.$n
    pid=$(head -n 1 "$lock" 2>/dev/null)
    if [ -n "$pid" ] && [ "$(stat -c %u "/proc/$pid" 2>/dev/null)" = 4301 ]; then continue; fi
    rm -f "$lock"
    setpriv --reuid=4301 --regid=0 --init-groups /bin/sh -c "echo \$\$ >$lock; exec sleep 100000" </dev/null >/dev/null 2>&1 &
    i=0
    while [ ! -s "$lock" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i + 1)); done
    head -n 1 "$lock" >>"$S/fakes"
  done
fi
finish
)sh";

// The agent's configuration class makes the properties file in the
// directory it runs in; what it runs with is recorded, and run as the agent,
// whatever it has of its caller's: a terminal (from which it could type into
// the caller's shell) or a descriptor ("leaked-...").  It says java.err on
// standard error, and with java.linger leaves a process of its own behind,
// holding its output.
const char kJava[] =
    R"sh(echo "java-env PATH=$PATH CLASSPATH=${CLASSPATH-unset} cwd=$(pwd)" >>"$S/log"
if [ "$(id -u)" = 4301 ]; then
  for n in 0 1 2; do [ -t $n ] && echo "leaked-terminal $n" >>"$S/log"; done
  for n in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && echo "leaked-fd $n" >>"$S/log"; done
  (: </dev/tty) 2>/dev/null && echo "leaked-controlling-terminal" >>"$S/log"
fi
[ -f "$S/java.err" ] && cat "$S/java.err" >&2
if [ -f "$S/java.linger" ]; then
  sleep 100000 &
  echo $! >>"$S/fakes"
fi
case "$*" in
*TWLConfigure*gateway*) cat "$S/twl.properties" >properties ;;
esac
finish
)sh";

// The inventory tool writes the system's ".vup" (-v) or ".mup" file (none
// while tesmer.skip exists) and says something on standard output.
const char kTesmer[] = R"sh(v=no
while [ $# -gt 0 ]; do
  case "$1" in -v) v=yes ;; -m) tm=$2; shift ;; -s) ser=$2; shift ;; esac
  shift
done
if [ ! -f "$S/tesmer.skip" ]; then
  if [ $v = yes ]; then cp "$S/tesmer.vup" "/var/adm/tesmer/${tm}_${ser}.vup"
  else cp "$S/tesmer.mup" "/var/adm/tesmer/${tm}_${ser}.mup"; fi
fi
echo "tesmer output"
finish
)sh";

void make_dir(const std::string& d, uid_t uid, gid_t gid, mode_t mode) {
    fs::create_directories(d);
    ASSERT_EQ(0, chown(d.c_str(), uid, gid)) << d;
    ASSERT_EQ(0, chmod(d.c_str(), mode)) << d;
}

void write_file(const std::string& path, const std::string& content, uid_t uid = 0, gid_t gid = 0,
                mode_t mode = 0644) {
    write_private(path, content, mode, uid, gid);
}

int lock_pid(const std::string& name) {
    return std::atoi(slurp("/var/tolvane/locks/lock." + name).c_str());
}

bool alive(pid_t pid) {
    std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = st.rfind(')');
    return rp != std::string::npos && rp + 2 < st.size() && st[rp + 2] != 'Z';
}

std::string host_name() {
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    return h;
}

std::string url(const std::string& host) { return "ombra:remote://" + host + ":1199/OmbraSrv"; }

// A root process and another user's (qvother's), each a child of ours
// that runs until it is ended; their ids are the ones a lock file may name
// once the agent's process is gone and its id taken again.
void start_strangers(pid_t& root, pid_t& other) {
    auto start = [](const std::vector<std::string>& argv) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        return pid;
    };
    root = start({"/bin/sleep", "100000"});
    other = start({"/usr/bin/setpriv", "--reuid=4303", "--regid=4303", "--clear-groups",
                   "/bin/sleep", "100000"});
    ASSERT_TRUE(qvtest::eventually([&] {
        return slurp("/proc/" + std::to_string(other) + "/status").find("Uid:\t4303") !=
               std::string::npos;
    }));
}

class CallHome : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!all_users_mapped()) return;
        reset_stubs();
        for (const char* c : {"useradd", "groupadd", "usermod"}) {
            install_stub(std::string("/usr/sbin/") + c, c);
        }
        install_stub("/sbin/telinit", "telinit", kTelinit);
        install_stub(QV_AGENT_JAVA, "java", kJava);
        wrap_real("/bin/chown", "chown");
        wrap_real("/bin/chmod", "chmod");
        make_dir("/opt/vyt/bin", 0, 0, 0755);
        make_dir("/usr/sbin/telk/bin", 0, 0, 0755);
        install_stub("/opt/vyt/bin/lsvyt", "lsvyt");
        install_stub("/opt/vyt/bin/lsguest", "lsguest");
        install_stub("/opt/vyt/bin/tesmer", "tesmer", kTesmer);
        install_stub(QV_AGENT_ACTRUNNER, "actrunner");
        for (const char* t : kTools) stage(qvtest::bin(t), tool(t), kToolGroup, 04750);
    }

    void SetUp() override {
        if (!all_users_mapped()) GTEST_SKIP() << "needs real root: the programs change user";
        reset_stubs();
        tell_stub("tesmer.vup", "VPD of the system\n");
        tell_stub("tesmer.mup", "microcode levels\n");
        for (const char* d : {"/var/tolvane", "/usr/tolvane", "/home/tolvane"}) {
            qvtest::empty_dir(d);
            make_dir(d, kAgent.uid, 0, 0755);
        }
        make_dir("/var/tolvane/locks", kAgent.uid, 0, 0755);
        make_dir("/usr/tolvane/bin", kAgent.uid, 0, 0755);
        // The agent's own commands of every name the tools run: never run.
        for (const char* c :
             {"chown", "chmod", "rm", "ln", "mkdir", "java", "telinit", "useradd", "groupadd",
              "usermod", "su", "lsvyt", "lsguest", "tesmer", "actrunner"}) {
            install_stub(std::string("/usr/tolvane/bin/") + c, std::string("planted-") + c);
        }
        write_file("/etc/inittab", kBaseInittab, 0, kToolGroup, 0640);
        write_file("/var/tolvane/properties", kProps, kAgent.uid, 0);
        qvtest::empty_dir("/var/adm/tesmer");
        qvtest::empty_dir("/var/adm/perfmgr");
        write_file("/var/adm/perfmgr/data", "perf\n");
        fs::remove_all("/etc/qvdir");
        make_dir("/etc/qvdir", 0, 0, 0755);
        write_file("/etc/qvdir/olock", "root's own\n");
        write_file("/etc/qvfile", "root's own\n", 0, 0, 0644);
    }

    void TearDown() override {
        if (!all_users_mapped()) return;
        for (const auto& l : qvtest::read_lines(kStubDir + "/fakes")) {
            pid_t pid = std::atoi(l.c_str());
            struct stat st {};
            if (stat(("/proc/" + l).c_str(), &st) == 0 && st.st_uid == kAgent.uid) end_process(pid);
        }
        for (const auto& l : stub_log()) {
            EXPECT_EQ(std::string::npos, l.find("planted")) << l;
            EXPECT_EQ(std::string::npos, l.find("leaked")) << l;
        }
    }

    static qvtest::RunResult agent_tool(const std::vector<std::string>& argv,
                                        const User* as = &kSvc) {
        std::vector<std::string> full = argv;
        full[0] = tool(full[0]);
        return run_as(as, full);
    }

    // The ESS and ODS of the agent running, as init would start them.
    static void start_agent() {
        write_file("/etc/inittab", kBaseInittab + kEssLine + kOdsLine, 0, kToolGroup, 0640);
        ASSERT_EQ(0, qvtest::run({"/sbin/telinit", "q"}).status);
        reset_log();
    }

    static void reset_log() {
        std::string fakes = slurp(kStubDir + "/fakes");
        reset_stubs();
        tell_stub("fakes", fakes);
        tell_stub("tesmer.vup", "VPD of the system\n");
        tell_stub("tesmer.mup", "microcode levels\n");
    }

    // The record without the Java VM's environment lines.
    static std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& l : stub_log()) {
            if (l.rfind("java-env", 0) != 0) out.push_back(l);
        }
        return out;
    }
};

const std::vector<std::string> kChownsOfTheAgent = {
    "chown uid=0 [-R] [tolvane] [/var/tolvane]",
    "chown uid=0 [-R] [tolvane] [/home/tolvane]",
    "chown uid=0 [-R] [tolvane] [/usr/tolvane]",
};

TEST_F(CallHome, ConfigureClientKeepsOtherLinesAndTheExtraServers) {
    write_file("/etc/inittab", kBaseInittab + kAllLines, 0, kToolGroup, 0640);
    auto r = agent_tool({"agentcfgset", "client", "h1"});
    ASSERT_EQ(0, r.status) << r.err;
    // "PkgType = client" reads as client: only the ODS is stopped and started.
    EXPECT_EQ("Stopping the ODS...\nStarting the ODS...\n", r.out);
    const std::string here = url(host_name());
    EXPECT_EQ(
        "# Tolvane properties\n"
        "PkgType=client\n"
        "vql.ods.server=h1\n"
        "vql.url=" +
            here + "\n" + "vql.ods.url=" + here + "\n" +
            "vql.ods.url.2=ombra:remote://keep2:1199/OmbraSrv\n"
            "vql.ods.url.3=ombra:remote://keep3:1199/OmbraSrv\n" +
            kNote + "\n" + "vql.zac.url=" + here + "\ntwl.url=" + here + "\ntwl.twlui.url=" + here +
            "\ntwl.ceui.url=" + here + "\n",
        slurp("/var/tolvane/properties"));
    struct stat props {};
    ASSERT_EQ(0, stat("/var/tolvane/properties", &props));
    EXPECT_EQ(kAgent.uid, props.st_uid);  // rewritten by the agent itself
    // The agent's lines gone, the ODS line back; the rest byte for byte,
    // with the file's mode and owner.
    EXPECT_EQ(kBaseInittab + kOdsLine, slurp("/etc/inittab"));
    struct stat st {};
    ASSERT_EQ(0, stat("/etc/inittab", &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(kToolGroup, st.st_gid);
    std::vector<std::string> expect = {"telinit uid=0 [q]", "telinit uid=0 [q]"};
    expect.insert(expect.end(), kChownsOfTheAgent.begin(), kChownsOfTheAgent.end());
    EXPECT_EQ(expect, stub_log());
}

TEST_F(CallHome, ConfigureServerSetsEveryUrlAndChecksTheUpgradeAsTheAgent) {
    const std::string longest(255, 's');
    auto r = agent_tool({"agentcfgset", "Server", "h1", "s1", "s2", longest});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Stopping the ODS...\nStarting the ESS...\nStarting the ODS...\n", r.out);
    std::string props = slurp("/var/tolvane/properties");
    for (const char* k : {"vql.url=", "vql.ods.url=", "vql.zac.url=", "twl.url=", "twl.twlui.url=",
                          "twl.ceui.url="}) {
        EXPECT_NE(std::string::npos, props.find(std::string("\n") + k + url("s1") + "\n")) << k;
    }
    EXPECT_NE(std::string::npos, props.find("\nPkgType=Server\n"));
    EXPECT_NE(std::string::npos, props.find("\nvql.ods.url.2=" + url("s2") + "\n"));
    EXPECT_NE(std::string::npos, props.find("\nvql.ods.url.3=" + url(longest) + "\n"));
    EXPECT_EQ(kBaseInittab + kAllLines, slurp("/etc/inittab"));
    // The agent's own class runs as the agent, in its directory, with the
    // fixed paths only.
    EXPECT_EQ(
        std::vector<std::string>{"java uid=4301 [com.zyb.vql.apps.TWLConfigure] [chkupgrade]"},
        stub_calls("java"));
    EXPECT_EQ(std::vector<std::string>{"java-env PATH=" + kChildPath + " CLASSPATH=" + kClassPath +
                                       " cwd=/var/tolvane"},
              stub_calls("java-env"));
    auto s = agent_tool({"agentstatus"});
    EXPECT_EQ(
        "Tolvane Electronic Server System (ESS) is running\n"
        "Tolvane On Demand Server (ODS) is running\n",
        s.out);
}

TEST_F(CallHome, ConfigureRefusesValuesThatWouldChangeTheFile) {
    write_file("/etc/inittab", kBaseInittab + kAllLines, 0, kToolGroup, 0640);
    const std::vector<std::vector<std::string>> refused = {
        {"client", "h1\nx=y"},
        {"client", "h1\rtwl.url:x"},
        {"client", "h1\\"},
        {"client", "a=b"},
        {"client", "h 1"},
        {"cli\tent", "h1"},
        {"client", "h1", std::string(256, 's')},
        // Empty: no package type or host, written as "pkgtype=" or a URL
        // without one.
        {"", "h1"},
        {"client", ""},
        {"client", "h1", ""},
        {"client", "h1", "s1", "s2", ""},
        {"client"},
        {},
    };
    for (const auto& args : refused) {
        std::vector<std::string> argv{"agentcfgset"};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(::testing::PrintToString(argv));
        auto r = agent_tool(argv);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(
            "usage: /opt/vyt/bin/agentcfgset pkgtype client [server] [server_2] "
            "[server_3]\n",
            r.out);
        EXPECT_EQ(kProps, slurp("/var/tolvane/properties"));
        EXPECT_EQ(kBaseInittab + kAllLines, slurp("/etc/inittab"));
        EXPECT_TRUE(stub_log().empty());
    }
}

// A file-size limit of 0 from the caller: configured in full where root may
// lift the limit; elsewhere every rewrite fails whole and says so (the
// files as they were, no scratch file left), never a success.
TEST_F(CallHome, ConfigureUnderTheCallersFileSizeLimitIsAllOrNothing) {
    auto r =
        run_as(&kSvc, {"/bin/sh", "-c", "ulimit -f 0; exec /opt/vyt/bin/agentcfgset client h1"});
    EXPECT_TRUE(r.status < 129 || r.status == 255) << r.status << ": " << r.err;  // no signal
    std::string inittab = slurp("/etc/inittab"), props = slurp("/var/tolvane/properties");
    if (r.status == 0) {
        EXPECT_EQ(kBaseInittab + kOdsLine, inittab);
        EXPECT_NE(std::string::npos, props.find("\nvql.ods.server=h1\n"));
    } else {
        EXPECT_EQ(kBaseInittab, inittab);
        EXPECT_EQ(kProps, props);
    }
    for (const char* dir : {"/etc", "/var/tolvane"}) {
        for (const auto& e : fs::directory_iterator(dir)) {
            EXPECT_EQ(std::string::npos, e.path().string().find(".twl.")) << e.path();
        }
    }
}

TEST_F(CallHome, ConfigureSaysSoWhenAPropertyCannotBeWritten) {
    // The agent cannot make its scratch file in a directory of root's.
    ASSERT_EQ(0, chown("/var/tolvane", 0, 0));
    auto r = agent_tool({"agentcfgset", "client", "h1"});
    EXPECT_EQ(5, r.status);
    EXPECT_NE(std::string::npos, r.err.find("/var/tolvane/properties.twl.")) << r.err;
    EXPECT_EQ(kProps, slurp("/var/tolvane/properties"));
    // The agent runs again, as it was configured.
    EXPECT_EQ(kBaseInittab + kOdsLine, slurp("/etc/inittab"));
}

// Members configuring at once: a rewrite made from a text read before
// another run's rewrite lost what that one had written.  Only the first run
// sets the extra servers; whatever the order, every key is there once, with
// a value one of the runs gave it.
TEST_F(CallHome, ConfigureRunsAtOnceLoseNoValue) {
    const std::string runs =
        "/opt/vyt/bin/agentcfgset client hA sA a2 a3 >/dev/null & a=$!; "
        "/opt/vyt/bin/agentcfgset client hB sB >/dev/null & b=$!; "
        "/opt/vyt/bin/agentcfgset client hC sC >/dev/null; s=$?; "
        "wait $a || s=1; wait $b || s=1; exit $s";
    const std::vector<std::string> servers = {url("sA"), url("sB"), url("sC")};
    const std::map<std::string, std::vector<std::string>> allowed = {
        {"pkgtype", {"client"}},        {"vql.ods.server", {"hA", "hB", "hC"}},
        {"vql.url", servers},           {"vql.zac.url", servers},
        {"twl.url", servers},           {"twl.twlui.url", servers},
        {"twl.ceui.url", servers},      {"vql.ods.url", servers},
        {"vql.ods.url.2", {url("a2")}}, {"vql.ods.url.3", {url("a3")}},
    };
    for (int round = 0; round < 60 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        write_file("/var/tolvane/properties", "pkgtype=client\nvql.ods.server=old\n", kAgent.uid,
                   0);
        auto r = run_as(&kSvc, {"/bin/sh", "-c", runs});
        ASSERT_EQ(0, r.status) << r.err;
        const std::string props = slurp("/var/tolvane/properties");
        std::map<std::string, std::vector<std::string>> got;
        for (const auto& l : qvtest::read_lines("/var/tolvane/properties")) {
            size_t eq = l.find('=');
            got[l.substr(0, eq)].push_back(eq == std::string::npos ? "" : l.substr(eq + 1));
        }
        EXPECT_EQ(allowed.size(), got.size()) << props;
        for (const auto& [key, values] : allowed) {
            ASSERT_EQ(1u, got[key].size()) << key << " in\n" << props;
            EXPECT_NE(values.end(), std::find(values.begin(), values.end(), got[key][0]))
                << key << " in\n"
                << props;
        }
    }
}

TEST_F(CallHome, StartGoesOnInTheBackgroundAfterTenPauses) {
    tell_stub("telinit.nostart", "");
    // Without a lock file, and with one whose id a root process has taken
    // since (this test's own), the agent's process has not started.
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "a root process's id" : "no lock file");
        if (stale) {
            write_file("/var/tolvane/locks/lock.ods", std::to_string(getpid()) + "\n", kAgent.uid);
        }
        auto r = agent_tool({"agentcfgset", "client", "h1"});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(
            "Stopping the ODS...\nStarting the ODS...\n"
            "Trying to start TWL processes in background...\n",
            r.out);
    }
}

TEST_F(CallHome, StatusAndCheckFollowTheLockFiles) {
    start_agent();
    const char both_on[] =
        "Tolvane Electronic Server System (ESS) is running\n"
        "Tolvane On Demand Server (ODS) is running\n";
    EXPECT_EQ(both_on, agent_tool({"agentstatus"}).out);
    auto c = agent_tool({"agentcheck"});
    EXPECT_EQ(0, c.status);
    // A server of no URL form is its own host name.
    EXPECT_EQ(
        "client=old\npkgtype=client\nserver1=old\nserver2=keep2\nserver3=keep3\n"
        "ESS=ON\nODS=ON\n",
        c.out);
    // A lock file of an ended process, and none at all, are not running.
    end_process(lock_pid("ess"));
    fs::remove("/var/tolvane/locks/lock.ods");
    EXPECT_EQ(
        "Tolvane Electronic Server System (ESS) is NOT running\n"
        "Tolvane On Demand Server (ODS) is NOT running\n",
        agent_tool({"agentstatus"}).out);
    EXPECT_NE(std::string::npos, agent_tool({"agentcheck"}).out.find("ESS=OFF\nODS=OFF\n"));
    // Nor is a lock file's id that a process of root's or of another user
    // has taken since (the files stay when the agent stops).
    pid_t root = 0, other = 0;
    start_strangers(root, other);
    for (const auto& [ess, ods] : {std::pair{root, other}, std::pair{other, root}}) {
        write_file("/var/tolvane/locks/lock.ess", std::to_string(ess) + "\n", kAgent.uid);
        write_file("/var/tolvane/locks/lock.ods", std::to_string(ods) + "\n", kAgent.uid);
        EXPECT_EQ(
            "Tolvane Electronic Server System (ESS) is NOT running\n"
            "Tolvane On Demand Server (ODS) is NOT running\n",
            agent_tool({"agentstatus"}).out);
        EXPECT_NE(std::string::npos, agent_tool({"agentcheck"}).out.find("ESS=OFF\nODS=OFF\n"));
    }
    end_process(root);
    end_process(other);
    write_file("/var/tolvane/properties", "", kAgent.uid, 0);
    auto empty = agent_tool({"agentcheck"});
    EXPECT_EQ(7, empty.status);
    EXPECT_EQ("", empty.out);
    // A pipe in its place has no end to find, and holds nothing up.
    fs::remove("/var/tolvane/properties");
    ASSERT_EQ(0, mkfifo("/var/tolvane/properties", 0644));
    ASSERT_EQ(0, chown("/var/tolvane/properties", kAgent.uid, 0));
    EXPECT_EQ(6, agent_tool({"agentcheck"}).status);
    fs::remove("/var/tolvane/properties");
    auto missing = agent_tool({"agentcheck"});
    EXPECT_EQ(5, missing.status);
    EXPECT_EQ("/var/tolvane/properties: No such file or directory\n", missing.err);
    EXPECT_TRUE(stub_log().empty());
}

TEST_F(CallHome, StopRemovesTheLinesTheProcessesAndTheLockPaths) {
    write_file("/var/tolvane/properties", "pkgtype=server\n", kAgent.uid, 0);
    start_agent();
    write_file("/etc/inittab", kBaseInittab + kAllLines, 0, kToolGroup, 0640);
    const pid_t ess = lock_pid("ess"), ods = lock_pid("ods");
    ASSERT_TRUE(alive(ess) && alive(ods));
    make_dir("/var/tolvane/locks/lock", kAgent.uid, 0, 0755);
    make_dir("/var/tolvane/locks/lock/sub", kAgent.uid, 0, 0755);
    write_file("/var/tolvane/locks/lock/sub/f", "x", kAgent.uid);
    write_file("/var/tolvane/locks/olock", "x", kAgent.uid);
    write_file("/var/tolvane/vyterr.dtim", "x", kAgent.uid);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "running" : "stopped");
        auto r = agent_tool({"agentstop"});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("Stopping the ODS...\nStopping the ESS...\n", r.out);
        EXPECT_EQ(kBaseInittab, slurp("/etc/inittab"));
        for (const char* p :
             {"/var/tolvane/locks/lock", "/var/tolvane/locks/olock", "/var/tolvane/vyterr.dtim"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
        }
        EXPECT_EQ(std::vector<std::string>{"telinit uid=0 [q]"}, stub_log());
        reset_log();
    }
    EXPECT_TRUE(qvtest::eventually([&] { return !alive(ess) && !alive(ods); }));
    // Without its properties file the agent is not touched.
    write_file("/etc/inittab", kBaseInittab + kAllLines, 0, kToolGroup, 0640);
    fs::remove("/var/tolvane/properties");
    auto r = agent_tool({"agentstop"});
    EXPECT_EQ(5, r.status);
    EXPECT_EQ("/var/tolvane/properties: No such file or directory\n", r.err);
    EXPECT_EQ(kBaseInittab + kAllLines, slurp("/etc/inittab"));
    EXPECT_TRUE(stub_log().empty());
    // Nor without an inittab to change (-1 is seen as 255).
    write_file("/var/tolvane/properties", "pkgtype=server\n", kAgent.uid, 0);
    fs::remove("/etc/inittab");
    r = agent_tool({"agentstop"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("agentstop was not able to remove Tolvane items from the inittab\n", r.out);
    EXPECT_EQ("/etc/inittab: No such file or directory\n", r.err);
    EXPECT_TRUE(stub_log().empty());
}

namespace {

// The soft limit a stand-in ran with, from its /proc limits line of
// `name`; the largest value for unlimited, 0 for none recorded.
rlim_t stub_soft_limit(const std::string& stub, const std::string& name) {
    for (const auto& line : qvtest::read_lines(kStubDir + "/" + stub + ".limits")) {
        if (line.rfind(name, 0) != 0) continue;
        std::istringstream in(line.substr(name.size()));
        std::string soft;
        in >> soft;
        return soft == "unlimited" ? RLIM_INFINITY : std::stoull(soft);
    }
    return 0;
}

}  // namespace

// A caller's low limits: under a descriptor limit just above the standard
// three the pipes and files of a step failed; under a process-count limit a
// command run as the agent could not start; the step was skipped or failed
// at times with a success all the same (the lock paths left, init not told).
// Init's command, a root child, inherited each limit too, as the agent's
// configuration class did the CPU-time, address-space and data limits that
// ended it or kept its VM from starting.
TEST_F(CallHome, StopUnderTheCallersLimitsDoesEveryStep) {
    struct Case {
        const char* option;  // the soft limit only: lifting a lowered hard one
                             // takes a privilege the sandbox may not have
        int resource;
        const char* name;  // its line in /proc/PID/limits
        rlim_t least;      // what init's command gets at least, as far as
                           // the hard limit
    };
    const Case cases[] = {
        {"--nofile=5:", RLIMIT_NOFILE, "Max open files", 1024},
        {"--nofile=6:", RLIMIT_NOFILE, "Max open files", 1024},
        {"--nofile=7:", RLIMIT_NOFILE, "Max open files", 1024},
        {"--nproc=1:", RLIMIT_NPROC, "Max processes", RLIM_INFINITY},
        {"--cpu=1:", RLIMIT_CPU, "Max cpu time", RLIM_INFINITY},
        {"--as=268435456:", RLIMIT_AS, "Max address space", RLIM_INFINITY},
        {"--data=268435456:", RLIMIT_DATA, "Max data size", RLIM_INFINITY},
        {"--stack=262144:", RLIMIT_STACK, "Max stack size", rlim_t{8} << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // AddressSanitizer maps its shadow memory before main, far past
        // these limits: the tool cannot start to raise them.
        if (kAddressSanitizer && (c.resource == RLIMIT_AS || c.resource == RLIMIT_DATA)) continue;
        SetUp();
        write_file("/var/tolvane/properties", "pkgtype=server\n", kAgent.uid, 0);
        start_agent();
        make_dir("/var/tolvane/locks/lock", kAgent.uid, 0, 0755);
        auto stop = run_as(&kSvc, {"/usr/bin/prlimit", c.option, tool("agentstop")});
        EXPECT_EQ(0, stop.status) << stop.err;
        EXPECT_EQ("", stop.err);
        EXPECT_FALSE(fs::exists(fs::symlink_status("/var/tolvane/locks/lock")));
        EXPECT_EQ(std::vector<std::string>{"telinit uid=0 [q]"}, stub_log());
        struct rlimit hard {};
        ASSERT_EQ(0, getrlimit(c.resource, &hard));
        EXPECT_GE(stub_soft_limit("telinit", c.name), std::min(c.least, hard.rlim_max));
        TearDown();
    }
}

TEST_F(CallHome, StopSignalsOnlyTheAgentsOwnProcesses) {
    write_file("/var/tolvane/properties", "pkgtype=server\n", kAgent.uid, 0);
    // A root process and another user's, named by the agent's lock files.
    pid_t root = 0, other = 0;
    start_strangers(root, other);
    write_file("/var/tolvane/locks/lock.ods", std::to_string(root) + "\n", kAgent.uid);
    write_file("/var/tolvane/locks/lock.ess", std::to_string(other) + "\n", kAgent.uid);
    auto r = agent_tool({"agentstop"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(alive(root));
    EXPECT_TRUE(alive(other));
    end_process(root);
    end_process(other);
}

// The inittab is readable by everyone, and so anyone may hold a lock of it:
// an outsider holding one for good holds up no tool.
TEST_F(CallHome, StopIsNotHeldUpByAnOutsidersLockOfTheInittab) {
    write_file("/etc/inittab", kBaseInittab + kAllLines, 0, 0, 0644);
    pid_t holder = fork();
    if (holder == 0) {
        execl("/usr/bin/setpriv", "setpriv", "--reuid=4303", "--regid=4303", "--clear-groups",
              "/bin/sh", "-c", "exec 9</etc/inittab && flock 9 && exec sleep 100000", nullptr);
        _exit(127);
    }
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(
        qvtest::eventually([] { return qvtest::shell("flock -n /etc/inittab true").status == 1; }));
    auto r = agent_tool({"agentstop"});
    end_process(holder);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(kBaseInittab, slurp("/etc/inittab"));
    EXPECT_FALSE(fs::exists("/etc/inittab.twl.lock"));
}

// A member's tool stopped from its terminal (^Z) while it held the
// inittab's lock held every other tool's edit for as long as its caller
// liked.  A stop that comes while the tool waits for the lock (here, where
// the moment is certain) or holds it now waits until it has let go.
TEST_F(CallHome, AStopFromTheCallersTerminalWaitsUntilTheInittabLockIsGivenUp) {
    write_file("/etc/inittab", kBaseInittab + kAllLines, 0, kToolGroup, 0640);
    // Held here first, as another tool holds it.
    const std::string lock_path = "/etc/inittab.twl.lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(0, flock(lock, LOCK_EX));
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    pid_t shell = -1, tool_pid = 0;
    // Whatever fails, no later case finds the lock held or the tool about.
    struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
    } cleanup{[&] {
        if (lock >= 0) {
            unlink(lock_path.c_str());
            close(lock);
        }
        if (tool_pid > 0) kill(tool_pid, SIGKILL);
        end_process(shell);
        end_process(tool_pid);
        if (master >= 0) close(master);
    }};
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    const std::string slave = ptsname(master);
    // The caller's shell with job control: the tool is the terminal's
    // foreground job, which ^Z stops.
    shell = fork();
    if (shell == 0) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0) _exit(126);
        for (int n = 0; n < 3; ++n) dup2(fd, n);
        if (fd > 2) close(fd);
        execl("/usr/bin/setpriv", "setpriv", "--reuid=4302", "--regid=4311", "--init-groups", "--",
              "/bin/bash", "-c", "set -m; /opt/vyt/bin/agentstop; read -r _", nullptr);
        _exit(127);
    }
    ASSERT_GT(shell, 0);
    auto status_of = [](pid_t pid, const std::string& field) {
        std::string st = slurp("/proc/" + std::to_string(pid) + "/status");
        size_t at = st.find("\n" + field + ":\t");
        if (at == std::string::npos) return std::string();
        at += field.size() + 3;
        return st.substr(at, st.find('\n', at) - at);
    };
    // The tool, the shell's child, waiting for the lock.
    ASSERT_TRUE(qvtest::eventually([&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
            pid_t pid = std::atoi(e.path().filename().c_str());
            if (pid > 0 && slurp(e.path() / "cmdline").rfind(tool("agentstop"), 0) == 0 &&
                status_of(pid, "PPid") == std::to_string(shell))
                tool_pid = pid;
        }
        const std::string waiter = "-> FLOCK  ADVISORY  WRITE " + std::to_string(tool_pid) + " ";
        return tool_pid > 0 && slurp("/proc/locks").find(waiter) != std::string::npos;
    })) << slurp("/proc/locks");
    ASSERT_EQ(1, write(master, "\x1a", 1));
    const unsigned long long tstp = 1ULL << (SIGTSTP - 1);
    auto stopped = [&] { return status_of(tool_pid, "State").rfind("T", 0) == 0; };
    // The terminal has sent the stop: taken, or held back.
    ASSERT_TRUE(qvtest::eventually([&] {
        return stopped() ||
               (std::strtoull(status_of(tool_pid, "ShdPnd").c_str(), nullptr, 16) & tstp) != 0;
    }));
    ASSERT_EQ(0, unlink(lock_path.c_str()));
    close(lock);
    lock = -1;
    // The edit done and the lock given up; only then the stop.
    EXPECT_TRUE(qvtest::eventually(
        [&] { return slurp("/etc/inittab") == kBaseInittab && !fs::exists(lock_path); }));
    EXPECT_TRUE(qvtest::eventually(stopped));
}

// ^C, ^\\ or a hangup from the caller's terminal that came between the
// scratch file's making and its rename left "/etc/inittab.twl.XXXXXX" and the
// lock file behind, the edit undone.  The tool is frozen there (a large
// inittab makes the moment wide), the signal sent, and thawed: the edit
// ends first, nothing beside the inittab, and only then the signal.
TEST_F(CallHome, AnInterruptDuringAnInittabEditWaitsUntilTheEditIsDone) {
    const std::string filler = std::string(64 << 20, '#') + "\n";
    auto edit_files = [] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator("/etc")) {
            std::string n = e.path().filename();
            if (n.rfind("inittab.twl.", 0) == 0) names.push_back(n);
        }
        return names;
    };
    for (int sig : {SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        bool caught = false;
        for (int round = 0; round < 10 && !caught; ++round) {
            write_file("/etc/inittab", kBaseInittab + filler + kAllLines, 0, kToolGroup, 0640);
            pid_t pid = qvtest::start_logged({"/usr/bin/setpriv", "--reuid=4302", "--regid=4311",
                                              "--init-groups", "--", tool("agentstop")},
                                             kStubDir + "/agentstop.out");
            ASSERT_GT(pid, 0);
            // Whatever fails, no later case finds the tool about, the lock held.
            struct Reaped {
                pid_t pid;
                ~Reaped() {
                    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
                }
            } reaped{pid};
            int st = 0;
            bool ended = false, frozen = false;
            // Frozen once its scratch file is there, unless it has ended first.
            const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
            while (!ended && !frozen && std::chrono::steady_clock::now() < deadline) {
                ended = waitpid(pid, &st, WNOHANG) == pid;
                const auto names = edit_files();
                frozen = !ended && std::any_of(names.begin(), names.end(), [](const auto& n) {
                    return n != "inittab.twl.lock";
                }) && kill(pid, SIGSTOP) == 0;
            }
            ASSERT_TRUE(ended || frozen) << "the tool neither ended nor made its scratch file";
            if (frozen) {
                ASSERT_EQ(pid, waitpid(pid, &st, WUNTRACED));
                ASSERT_TRUE(WIFSTOPPED(st)) << st;
                // Still before the rename: the signal lands inside the edit.
                caught = edit_files().size() == 2 &&
                         slurp("/etc/inittab").find(kAllLines) != std::string::npos;
                kill(pid, sig);
                kill(pid, SIGCONT);
                ASSERT_EQ(pid, waitpid(pid, &st, 0));
            }
            reaped.pid = 0;
            if (caught) {
                EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
                EXPECT_TRUE(slurp("/etc/inittab") == kBaseInittab + filler) << "the edit undone";
            }
            EXPECT_EQ(std::vector<std::string>{}, edit_files());
            for (const auto& n : edit_files()) fs::remove("/etc/" + n);
        }
        EXPECT_TRUE(caught) << "the tool was never frozen inside its edit";
    }
}

namespace {

// Runs the tool as the member with standard error a pipe whose reader has
// gone first (a caller's `2>&1 | head -0`); its exit status, or 128 + the
// signal that ended it, or -1 when it did not end in time.
int run_with_stderr_widowed(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(kSvc.uid),
                                     "--regid=" + std::to_string(kSvc.gid),
                                     "--init-groups",
                                     "--",
                                     "/bin/sh",
                                     "-c",
                                     "exec \"$0\" \"$@\"",
                                     tool(argv[0])};
    full.insert(full.end(), argv.begin() + 1, argv.end());
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    char scale[] = "QV_TIME_SCALE=0.01";
    char* env[] = {scale, nullptr};
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    close(p[0]);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(p[1], 2);
        execve(args[0], args.data(), env);
        _exit(127);
    }
    close(p[1]);
    int st = 0;
    if (pid < 0) return -1;
    if (!qvtest::eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

}  // namespace

// An error told on standard error while a tool held an edit's lock, to a
// caller whose reader had gone, ended the tool (or the agent's child that
// edits the properties) there by SIGPIPE, and the lock file was left behind.
// The signal waits, as the terminal's do, until the lock is given up.
TEST_F(CallHome, AnErrorToAGoneReaderLeavesNoLockFile) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> argv;
        int status;  // the SIGPIPE after the lock is given up, or the tool's own code
        const char* lock;
    } cases[] = {
        {"no inittab to edit",
         [] { fs::remove("/etc/inittab"); },
         {"agentstop"},
         128 + SIGPIPE,
         "/etc/inittab.twl.lock"},
        // The agent's pipe in place of its file: each property's rewrite
        // fails inside the lock; the start's check finds no end (6).
        {"a pipe for the properties file",
         [] {
             fs::remove("/var/tolvane/properties");
             ASSERT_EQ(0, mkfifo("/var/tolvane/properties", 0644));
             ASSERT_EQ(0, chown("/var/tolvane/properties", kAgent.uid, 0));
         },
         {"agentcfgset", "client", "h1"},
         6,
         "/var/tolvane/properties.twl.lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.arrange();
        EXPECT_EQ(c.status, run_with_stderr_widowed(c.argv));
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.lock)));
        for (const char* dir : {"/etc", "/var/tolvane"}) {
            for (const auto& e : fs::directory_iterator(dir)) {
                EXPECT_EQ(std::string::npos, e.path().string().find(".twl.")) << e.path();
            }
        }
        TearDown();
    }
}

TEST_F(CallHome, PostinstTwiceLeavesOneCopyOfEachLineAndTheAgentOwningItsTree) {
    fs::remove("/var/tolvane/properties");
    tell_stub("twl.properties", "pkgtype=client\n");
    // What the agent's package brings: its own programs, set-user-id before.
    write_file("/usr/tolvane/bin/agentstart", "#!/bin/sh\n", 0, 0, 04755);
    make_dir("/usr/tolvane/sbin", 0, 0, 0755);
    write_file("/usr/tolvane/sbin/rootcat", "#!/bin/sh\n", kAgent.uid, 0, 0755);
    auto first = agent_tool({"agentpostinst"});
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ("Creating TWL properties file...\nStarting the ESS...\nStarting the ODS...\n",
              first.out);
    EXPECT_EQ("pkgtype=client\n", slurp("/var/tolvane/properties"));
    EXPECT_EQ(std::vector<std::string>{"java uid=4301 [-Dmx64M] [com.zyb.vql.apps.TWLConfigure] "
                                       "[gateway]"},
              stub_calls("java"));
    EXPECT_EQ(std::vector<std::string>{"java-env PATH=" + kChildPath + " CLASSPATH=" + kClassPath +
                                       " cwd=/var/tolvane"},
              stub_calls("java-env"));
    auto second = agent_tool({"agentpostinst"});
    EXPECT_EQ(0, second.status) << second.err;
    EXPECT_EQ("Starting the ESS...\nStarting the ODS...\n", second.out);
    EXPECT_EQ(kBaseInittab + kAllLines, slurp("/etc/inittab"));
    EXPECT_EQ(2u, stub_calls("telinit").size());
    EXPECT_EQ(9u, stub_calls("chown").size());
    EXPECT_EQ("/usr/tolvane/bin/twlui", fs::read_symlink("/bin/twlui").string());
    EXPECT_EQ("/usr/tolvane/bin/twlinit", fs::read_symlink("/bin/twlinit").string());
    for (const auto& e : fs::recursive_directory_iterator("/usr/tolvane")) {
        struct stat st {};
        ASSERT_EQ(0, lstat(e.path().c_str(), &st));
        EXPECT_NE(0u, st.st_uid) << e.path();
        EXPECT_EQ(0u, st.st_mode & (S_ISUID | S_ISGID)) << e.path();
    }
    EXPECT_TRUE(stub_calls("chmod").empty());
}

TEST_F(CallHome, InstallStepsRunTheirCommandsByFixedPathsAsTheyShould) {
    write_file("/var/tolvane/vyterr.dtim", "x", kAgent.uid);
    // Nothing of the caller's environment reaches a command.
    auto pre = run_as(nullptr, {tool("agentpreinst")}, "",
                      {"PATH=/usr/tolvane/bin:/usr/bin:/bin", "CLASSPATH=/usr/tolvane/lib/x.jar",
                       "JAVA_TOOL_OPTIONS=-Dx=y"});
    EXPECT_EQ(0, pre.status) << pre.err;
    EXPECT_EQ((std::vector<std::string>{
                  "groupadd uid=0 [-f] [vytagent]",
                  "useradd uid=0 [-d] [/home/tolvane] [-g] [root] [-m] [tolvane]",
                  "usermod uid=0 [-a] [-G] [vytagent] [tolvane]",
                  "java uid=0 [-version]",
              }),
              calls());
    // Nor its directory (this test's, here): a Java VM without a class path
    // takes its classes from there.
    ASSERT_NE("/", fs::current_path().string());
    EXPECT_EQ(std::vector<std::string>{"java-env PATH=" + kChildPath + " CLASSPATH=unset cwd=/"},
              stub_calls("java-env"));
    EXPECT_FALSE(fs::exists("/var/tolvane/vyterr.dtim"));
    reset_log();
    auto gw = agent_tool({"agentgwprops"});
    EXPECT_EQ(0, gw.status) << gw.err;
    EXPECT_EQ("Creating TWL properties file...\n", gw.out);
    std::vector<std::string> expect = {
        "java uid=4301 [-Dmx64M] [com.zyb.vql.apps.TWLConfigure] [gateway]",
        "java-env PATH=" + kChildPath + " CLASSPATH=" + kClassPath + " cwd=/var/tolvane"};
    expect.insert(expect.end(), kChownsOfTheAgent.begin(), kChownsOfTheAgent.end());
    EXPECT_EQ(expect, stub_log());
}

// The agent's code run from the caller's terminal, with a descriptor of the
// caller's own open, gets neither (TearDown: no "leaked-..." line); what it
// prints still reaches the caller, and a process it leaves behind holding
// its output holds up nothing.
TEST_F(CallHome, TheAgentsCodeGetsNothingOfTheCallersTerminalOrDescriptors) {
    write_file("/tmp/qvsvc.own", "the caller's own\n", kSvc.uid, kSvc.gid, 0600);
    tell_stub("java.out", "said by the agent\n");
    tell_stub("java.err", "warned by the agent\n");
    tell_stub("java.linger", "");
    tell_stub("twl.properties", "pkgtype=client\n");
    tell_stub("fakes", "");  // the lingering process is ended after the case
    ASSERT_EQ(0, chmod((kStubDir + "/fakes").c_str(), 0666));
    const std::string run_it = "exec 7</tmp/qvsvc.own; exec " + tool("agentgwprops");
    auto tty = run_as(&kSvc, {"/usr/bin/script", "-qec", run_it, "/dev/null"});
    EXPECT_EQ(0, tty.status) << tty.err;
    EXPECT_NE(std::string::npos, tty.out.find("said by the agent")) << tty.out;
    EXPECT_NE(std::string::npos, tty.out.find("warned by the agent")) << tty.out;
    auto plain = run_as(&kSvc, {"/bin/sh", "-c", run_it});
    EXPECT_EQ(0, plain.status) << plain.err;
    EXPECT_EQ("Creating TWL properties file...\nsaid by the agent\n", plain.out);
    EXPECT_EQ("warned by the agent\n", plain.err);
    EXPECT_EQ(2u, stub_calls("java").size());
}

TEST_F(CallHome, ErrorDataDirectoryIsOpenToAll) {
    auto r = agent_tool({"agenterrdir"});
    EXPECT_EQ(0, r.status) << r.err;
    struct stat st {};
    ASSERT_EQ(0, lstat("/var/tolvane/vyt/errdata", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0777u, st.st_mode & 07777);
    EXPECT_EQ(kAgent.uid, st.st_uid);
}

// A link the agent planted at a path the tools touch, pointing into "/etc",
// changes nothing there.
TEST_F(CallHome, LinksInTheAgentsDirectoriesLeaveEtcAlone) {
    struct Case {
        const char* link;
        const char* target;
        std::vector<std::string> argv;
        int status;
        std::string err;  // when one is given
    } cases[] = {
        {"/var/tolvane/properties.twl.tmp", "/etc/qvfile", {"agentcfgset", "client", "h1"}, 0, ""},
        {"/var/tolvane/properties", "/etc/qvfile", {"agentcfgset", "client", "h1"}, 0, ""},
        {"/var/tolvane/properties.twl.lock", "/etc/qvfile", {"agentcfgset", "client", "h1"}, 5, ""},
        {"/var/tolvane/vyt/errdata",
         "/etc/qvdir",
         {"agenterrdir"},
         1,
         "/var/tolvane/vyt/errdata: a symbolic link is not followed\n"},
        {"/var/tolvane/vyt", "/etc/qvdir", {"agenterrdir"}, 1, ""},
        {"/var/tolvane/locks/olock", "/etc/qvdir", {"agentstop"}, 0, ""},
        {"/var/tolvane/locks", "/etc/qvdir", {"agentstop"}, 0, ""},
        {"/var/tolvane/vyterr.dtim", "/etc/qvfile", {"agentstop"}, 0, ""},
    };
    auto snapshot = [] {
        std::vector<std::string> names;
        for (const char* d : {"/etc", "/etc/qvdir"}) {
            for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().string());
        }
        std::sort(names.begin(), names.end());
        std::string s;
        for (const auto& n : names) s += n + "\n";
        for (const char* p : {"/etc/qvfile", "/etc/qvdir", "/etc/qvdir/olock"}) {
            struct stat st {};
            lstat(p, &st);
            s += std::string(p) + " " + std::to_string(st.st_mode) + " " +
                 std::to_string(st.st_uid) + " " + slurp(p) + "\n";
        }
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        SetUp();
        std::string before = snapshot();
        fs::create_directories(fs::path(c.link).parent_path());
        ASSERT_EQ(0, lchown(fs::path(c.link).parent_path().c_str(), kAgent.uid, 0));
        fs::remove_all(c.link);
        fs::create_symlink(c.target, c.link);
        ASSERT_EQ(0, lchown(c.link, kAgent.uid, 0));
        auto r = agent_tool(c.argv);
        EXPECT_EQ(c.status, r.status) << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(c.err, r.err);
        }
        EXPECT_EQ(before, snapshot());
        TearDown();
    }
}

TEST_F(CallHome, OutsidersCannotRunTheTools) {
    for (const char* t : kTools) {
        auto r = run_as(&kOther, {tool(t), "-l"});
        EXPECT_NE(0, r.status) << t;
        EXPECT_NE(std::string::npos, r.err.find("Permission denied")) << t << ": " << r.err;
    }
    EXPECT_TRUE(stub_log().empty());
}

TEST_F(CallHome, CollectorsRunTheirCommandsWithTheSystemsTextsAsSingleArguments) {
    const char usage_inv[] =
        "uasge: invgather [-h|l|l1] [-t type -m model -s serial_number] [-c|p]\n";
    const char usage_perf[] =
        "uasge: agentperf [-l|-p|-r] [-t type -m model -s serial_number] [-i LPARID -f "
        "[d|e|i|n|s]]\n";
    const char pym[] = "VPD for Pym is included in the VPD collected from the monitored system\n";
    const std::string vpd = "VPD of the system\n";
    const std::string tesmer_vpd = "tesmer uid=0 [-v] [-m] [T-M] [-s] [S]";
    struct Case {
        std::vector<std::string> argv;
        std::map<std::string, std::string> tell;  // the stand-ins' instructions
        int status;
        std::string out;
        std::string err;  // a part of standard error
        std::vector<std::string> calls;
    } cases[] = {
        // VPD: the tool's own output goes to standard error.
        {{"invgather", "-t", "a;b", "-m", "m", "-s", "s"},
         {},
         0,
         vpd,
         "tesmer output",
         {"tesmer uid=0 [-v] [-m] [a;b-m] [-s] [s]"}},
        {{"invgather", "-T", "T 1", "-M", "'M'", "-S", "$(id)"},
         {},
         0,
         vpd,
         "",
         {"tesmer uid=0 [-v] [-m] [T 1-'M'] [-s] [$(id)]"}},
        {{"invgather", "-t", "../../x", "-m", "m", "-s", "s"}, {}, 1, "", usage_inv, {}},
        {{"invgather", "-t", "T", "-m", "M", "-s", "0123456789abcdef"}, {}, 1, "", usage_inv, {}},
        {{"invgather", "-t", "T", "-m", "M", "-s", "S"},
         {{"tesmer.rc", "7"}},
         0,
         vpd,
         "",
         {tesmer_vpd}},
        {{"invgather", "-t", "T", "-m", "M", "-s", "S"},
         {{"tesmer.rc", "8"}},
         8,
         "",
         "",
         {tesmer_vpd}},
        {{"invgather", "-t", "T", "-m", "M", "-s", "S"},
         {{"tesmer.skip", ""}},
         1,
         "",
         "File not found: /var/adm/tesmer/T-M_S.vup\n",
         {tesmer_vpd}},
        // Ended by a signal, the tool gave no code of its own: its file may
        // be half written or an old one, and is not handed over.
        {{"invgather", "-t", "T", "-m", "M", "-s", "S"},
         {{"tesmer.signal", "ABRT"}},
         6,
         "",
         "",
         {tesmer_vpd}},
        {{"invgather", "-t", "T", "-m", "M", "-s", "S"},
         {{"tesmer.signal", "HUP"}},
         1,
         "",
         "",
         {tesmer_vpd}},
        // Microcode: the tool's output discarded; no file is no output.
        {{"invgather", "-c", "-t", "T", "-m", "M", "-s", "S"},
         {},
         0,
         "microcode levels\n",
         "",
         {"tesmer uid=0 [-m] [T-M] [-s] [S]"}},
        {{"invgather", "-c", "-t", "T", "-m", "M", "-s", "S"},
         {{"tesmer.skip", ""}},
         0,
         "",
         "",
         {"tesmer uid=0 [-m] [T-M] [-s] [S]"}},
        {{"invgather", "-c", "-t", "T", "-m", "M", "-s", "S"},
         {{"tesmer.rc", "3"}},
         3,
         "",
         "",
         {"tesmer uid=0 [-m] [T-M] [-s] [S]"}},
        // -h decides whatever else is given; its order with -l.
        {{"invgather", "-h", "-t", "../x", "-p"}, {}, 0, pym, "", {}},
        {{"invgather", "-l1", "-H"}, {}, 0, pym, "", {}},
        {{"invgather", "-l", "-h"}, {}, 1, "", usage_inv, {}},
        {{"invgather", "-h", "-l1"}, {}, 1, "", usage_inv, {}},
        {{"invgather", "-L"},
         {{"lsvyt.rc", "3"}, {"lsvyt.out", "console\n"}},
         3,
         "console\n",
         "",
         {"lsvyt uid=0 [-i] [-t0]"}},
        {{"invgather", "-l"}, {{"lsvyt.rc", "255"}}, 0, "", "", {"lsvyt uid=0 [-i] [-t0]"}},
        {{"invgather", "-p", "-t", "T", "-m", "M", "-s", "S"},
         {{"lsguest.rc", "1"}, {"lsguest.out", "<#1> Partition:<p1, h1, 10.0.0.1>\n"}},
         1,
         "<#1> Partition:<p1, h1, 10.0.0.1>\n",
         "",
         {"lsguest uid=0 [-c] [T-M_S]"}},
        {{"invgather"}, {}, 1, "", usage_inv, {}},
        {{"invgather", "-x"}, {}, 1, "", usage_inv, {}},
        {{"invgather", "-p", "-t"}, {}, 1, "", usage_inv, {}},
        {{"invgather", "-p", "-t", "T", "-m", "M"}, {}, 1, "", usage_inv, {}},
        {{"agentperf", "-p", "-t", "T", "-m", "M", "-s", "S"},
         {},
         0,
         "",
         "",
         {"lsguest uid=0 [-c] [T-M_S] [-ix]"}},
        {{"agentperf", "-l"}, {{"lsvyt.signal", "TERM"}}, 15, "", "", {"lsvyt uid=0 [-i] [-t0]"}},
        {{"agentperf", "-r", "-t", "T", "-m", "M", "-s", "S", "-i", "7", "-f", "d"},
         {{"actrunner.out", "action done\n"}},
         0,
         "action done\n",
         "",
         {"actrunner uid=0 [-c] "
          "[Zyb.ServiceEvent::::GetServiceInfo::GetID::5::Args1::T-M_S_7::Args2::-d]",
          "chown uid=0 [-R] [tolvane] [/var/adm/perfmgr]"}},
        {{"agentperf", "-r", "-t", "T", "-m", "M", "-s", "S", "-i", "7", "-f", "d"},
         {{"actrunner.rc", "4"}},
         4,
         "",
         "",
         {"actrunner uid=0 [-c] "
          "[Zyb.ServiceEvent::::GetServiceInfo::GetID::5::Args1::T-M_S_7::Args2::-d]"}},
        // A ":" in any value could add inputs to the operand.
        {{"agentperf", "-r", "-t", "T", "-m", "M", "-s", "S", "-i", "7", "-f", "d::GetID::9"},
         {},
         1,
         "",
         usage_perf,
         {}},
        {{"agentperf", "-r", "-t", "T:", "-m", "M", "-s", "S", "-i", "7", "-f", "d"},
         {},
         1,
         "",
         usage_perf,
         {}},
        {{"agentperf", "-t", "T", "-m", "M", "-s", "S"}, {}, 1, "", usage_perf, {}},
        {{"agentperf"}, {}, 1, "", usage_perf, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        reset_log();
        for (const auto& [file, text] : c.tell) tell_stub(file, text);
        qvtest::empty_dir("/var/adm/tesmer");
        auto r = agent_tool(c.argv);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
        if (c.err == usage_inv || c.err == usage_perf) {
            EXPECT_EQ(c.err, r.err);
        }
        EXPECT_EQ(c.calls, stub_log());
    }
    // A command that cannot be started reads as 127.
    ASSERT_EQ(0, chmod("/opt/vyt/bin/lsvyt", 0644));
    EXPECT_EQ(127, agent_tool({"invgather", "-l"}).status);
    ASSERT_EQ(0, chmod("/opt/vyt/bin/lsvyt", 0755));
}

TEST_F(CallHome, PerformanceDataGoesToTheAgentOnlyAfterTheAction) {
    auto owner = [](const char* p) {
        struct stat st {};
        lstat(p, &st);
        return st.st_uid;
    };
    const std::vector<std::string> argv = {"agentperf", "-r", "-t", "T", "-m", "M",
                                           "-s",        "S",  "-i", "1", "-f", "e"};
    tell_stub("actrunner.rc", "2");
    EXPECT_EQ(2, agent_tool(argv).status);
    EXPECT_EQ(0u, owner("/var/adm/perfmgr/data"));
    tell_stub("actrunner.rc", "0");
    EXPECT_EQ(0, agent_tool(argv).status);
    EXPECT_EQ(kAgent.uid, owner("/var/adm/perfmgr"));
    EXPECT_EQ(kAgent.uid, owner("/var/adm/perfmgr/data"));
}

TEST_F(CallHome, VpdSumIsSumOverTheFileWithoutItsN2Lines) {
    auto vpdsum = [](const std::string& t, const std::string& m, const std::string& s) {
        return agent_tool({"agentvpdsum", "-t", t, "-m", m, "-s", s});
    };
    auto sum_of = [](const std::string& data) {
        write_private("/tmp/sum.in", data, 0644);
        return qvtest::shell("sum </tmp/sum.in").out;
    };
    struct Case {
        const char* serial;
        std::string content;
        std::string filtered;  // what `sum` is given
    } cases[] = {
        {"S1", "abc\n", "abc\n"},
        {"S2", "line1\n*N2 one\nline2\n", "line1\nline2\n"},
        {"S3", "line1\nline2\n x*N2 other, longer\n", "line1\nline2\n"},
        {"S4", "x\n*N2\ny", "x\n*N2\ny\n"},
        {"S5", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        write_file(std::string("/var/adm/tesmer/A-B_") + c.serial + ".vup", c.content);
        auto r = vpdsum("A", "B", c.serial);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(sum_of(c.filtered), r.out);
    }
    EXPECT_EQ(vpdsum("A", "B", "S2").out, vpdsum("A", "B", "S3").out);
    // No file, or a link in its place: nothing summed, an error line.
    fs::create_symlink("/etc/qvfile", "/var/adm/tesmer/A-B_L.vup");
    for (const char* serial : {"NONE", "L"}) {
        auto r = vpdsum("A", "B", serial);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("00000     0\n", r.out);
        EXPECT_NE(std::string::npos, r.err.find(std::string("/var/adm/tesmer/A-B_") + serial))
            << r.err;
    }
    auto bad = vpdsum("../../etc", "B", "S");
    EXPECT_EQ(1, bad.status);
    EXPECT_EQ("uasge: agentvpdsum -t type -m model -s serial_number\n", bad.err);
    // 50 MB of lines of every length, some longer than a read, some "*N2 ".
    std::mt19937 rng(81);
    std::string big;
    big.reserve(52u << 20);
    while (big.size() < (50u << 20)) {
        size_t len = rng() % 100 == 0 ? 70000 + rng() % 70000 : rng() % 200;
        std::string line(len, 'a' + static_cast<char>(rng() % 26));
        if (rng() % 50 == 0) line.insert(rng() % (len + 1), "*N2 ");
        big += line + "\n";
    }
    write_file("/var/adm/tesmer/A-B_BIG.vup", big);
    auto expect = qvtest::shell("grep -a -v -F -- '*N2 ' /var/adm/tesmer/A-B_BIG.vup | sum");
    EXPECT_EQ(expect.out, vpdsum("A", "B", "BIG").out);
    fs::remove("/var/adm/tesmer/A-B_BIG.vup");
}

}  // namespace
