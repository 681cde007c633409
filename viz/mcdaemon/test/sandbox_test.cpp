// monitord as subsystem "qvrmc" of the real subsystem controller, in the
// sandbox: start, lock, directories and core files, the long status, the
// controller's requests, the stops, a second daemon, the options and the
// configurations it cannot run with.
//
// A daemon's exit status is the controller's to see, so each start is made
// with DAE_DEBUG=stop (the daemon waits for a debugger) and this program
// attaches as its debugger (ptrace) to learn the status it ends with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mccommon/cdb_format.h"
#include "qv/coding.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "subsysctl/srcctl.h"

namespace fs = std::filesystem;
using qvtest::bin;
using qvtest::slurp;

namespace {

const std::string kTestDir = QV_TEST_DIR;
const std::string kCfg = "/var/qv/IW/cfg";
const std::string kFixtureCdb = "/var/qv/fixture/mc.cdb";
const std::string kRmDefs = "/usr/sbin/telk/cfg/rmdefs";
const std::string kRunDir = "/var/qv/IW/run/mc";
const std::string kSyslog = "/var/adm/syslog.log";
// The daemon's timers: its 120 s check comes every 1.5 s.
const char kScale[] = "0.01";

pid_t g_master = -1;

std::string sh(const std::string& cmd) { return qvtest::shell(cmd, {.merge_stderr = true}).out; }

void write_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The process is waiting for its debugger: it catches SIGCONT and sleeps.
bool paused(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool sleeping = false, catches = false;
    while (std::getline(in, line)) {
        if (line.rfind("State:", 0) == 0) sleeping = line.find("S (sleeping)") != std::string::npos;
        if (line.rfind("SigCgt:", 0) == 0)
            catches = (std::stoull(line.substr(7), nullptr, 16) >> (SIGCONT - 1)) & 1;
    }
    return sleeping && catches;
}

// One start of a subsystem with this program as the daemon's debugger.
class Daemon {
  public:
    Daemon(const std::string& subsystem, const std::string& args, const std::string& env = "")
        : name_(subsystem) {
        // The caller's settings first: the first of two names counts.
        std::string environment =
            env + " DAE_DEBUG=stop QV_TIME_SCALE=" + kScale + " ASAN_OPTIONS=detect_leaks=0";
        start_out_ = sh(bin("subsysstart") + " -s " + subsystem + " -e '" + environment + "'" +
                        (args.empty() ? "" : " -a '" + args + "'"));
        pid_ = qvtest::started_pid(start_out_);
        if (pid_ <= 0) return;
        tracer_ = std::thread([this] { trace(); });
        ready_.get_future().wait();
    }
    // A daemon still running is stopped as the controller stops it.
    ~Daemon() {
        if (!tracer_.joinable()) return;
        if (!ended()) sh(bin("subsyshalt") + " -s " + name_);
        if (status() == -1) kill(pid_, SIGKILL);
        tracer_.join();
    }
    pid_t pid() const { return pid_; }
    const std::string& start_output() const { return start_out_; }
    // The wait status the daemon ended with; -1 when it did not end in
    // time, -2 when it could not be traced (it ran all the same).
    int status(std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (pid_ <= 0) return -1;
        if (exit_.wait_for(limit) != std::future_status::ready) return -1;
        return status_;
    }
    // Whether it has ended, without waiting.
    bool ended() { return status(std::chrono::seconds(0)) != -1; }
    double run_seconds() const { return run_seconds_; }

  private:
    void trace() {
        qvtest::eventually([this] { return paused(pid_); });
        bool traced = ptrace(PTRACE_SEIZE, pid_, nullptr, PTRACE_O_TRACEEXIT) == 0;
        auto begun = std::chrono::steady_clock::now();
        kill(pid_, SIGCONT);
        ready_.set_value();
        if (!traced) {
            status_ = -2;
            exit_promise_.set_value();
            return;
        }
        for (;;) {
            int st = 0;
            if (waitpid(pid_, &st, __WALL) < 0) break;
            if (WIFEXITED(st) || WIFSIGNALED(st)) {
                status_ = st;
                break;
            }
            int event = st >> 16;
            if (event == PTRACE_EVENT_EXIT) {
                unsigned long msg = 0;
                ptrace(PTRACE_GETEVENTMSG, pid_, nullptr, &msg);
                status_ = static_cast<int>(msg);
                ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
                break;
            }
            int sig = event == 0 ? WSTOPSIG(st) : 0;
            ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
        }
        run_seconds_ =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        exit_promise_.set_value();
    }

    std::string name_;
    std::string start_out_;
    pid_t pid_ = -1;
    std::thread tracer_;
    std::promise<void> ready_;
    std::promise<void> exit_promise_;
    std::shared_future<void> exit_ = exit_promise_.get_future().share();
    int status_ = -1;
    double run_seconds_ = 0;
};

bool exited_with(Daemon& d, int code) {
    int st = d.status();
    if (st == -2) return true;  // not traceable here: the other checks stand
    return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == code;
}

std::string status_text(const std::string& name = "qvrmc") {
    return sh(bin("subsysls") + " -l -s " + name);
}

// Up once it answers the long status whole.
bool serving(const std::string& name = "qvrmc") {
    return qvtest::eventually(
        [&] { return status_text(name).find("Data segment size") != std::string::npos; });
}

bool stopped(const std::string& name = "qvrmc") {
    return qvtest::eventually([&] {
        std::string s = sh(bin("subsysls") + " -s " + name);
        return s.find("active") == std::string::npos || s.find("inoperative") != std::string::npos;
    });
}

std::string trace_text() { return sh(bin("ringdump") + " /var/qv/IW/log/mc/trace"); }

bool traced(const std::string& text) {
    return qvtest::eventually([&] { return trace_text().find(text) != std::string::npos; });
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A subsystem-defined request as the controller passes it, with what the
// daemon answered: the reply's text and the lines printed on the way.
struct Answer {
    int rc = 0;
    std::string text;
};

Answer request(int action, const std::string& arg) {
    std::vector<char> req(sizeof(struct subreq));
    struct subreq sr {};
    sr.object = SRC_SUBSYSTEM;
    sr.action = static_cast<int16_t>(action);
    std::snprintf(sr.objname, sizeof sr.objname, "qvrmc");
    std::memcpy(req.data(), &sr, sizeof sr);
    req.insert(req.end(), arg.begin(), arg.end());
    Answer a;
    std::vector<char> buf(SRCPKTMAX);
    int cont = SRC_NEWREQUEST;
    testing::internal::CaptureStdout();
    do {
        short replen = SRCPKTMAX;
        a.rc = srcsrqt("", "qvrmc", 0, static_cast<short>(req.size()), req.data(), &replen,
                       buf.data(), 0, &cont);
        if (a.rc != 0) break;
    } while (cont != SRC_END && cont != SRC_ENDREPLY);
    a.text = testing::internal::GetCapturedStdout();
    const auto* r = reinterpret_cast<const struct srcrep*>(buf.data());
    a.text +=
        std::string(r->svrreply.rtnmsg, strnlen(r->svrreply.rtnmsg, sizeof r->svrreply.rtnmsg));
    return a;
}

// The level a long status shows for a trace category.
int level_of(const std::string& status, const std::string& category) {
    std::smatch m;
    std::regex re("\\s" + category + " = (\\d+)");
    return std::regex_search(status, m, re) ? std::stoi(m[1]) : -1;
}

// The long status with what varies from run to run masked.
std::string masked(std::string s) {
    const char* const patterns[][2] = {
        {R"(( qvrmc +)\d+( +active))", "$1PID$2"},
        {R"(\t-?\d+,-?\d+,-?\d+)", "\tLEN,SUM,VER"},
        {R"(Daemon started on .*)", "Daemon started on DATE"},
        {R"(running \d+ days, \d+ hours, \d+ minutes and \d+ seconds)", "running UPTIME"},
        {R"(( +)\d+\.\d+ seconds( +)\d+\.\d+%%)", "$1S seconds$2P%%"},
        {R"(Data segment size:  \d+K)", "Data segment size:  NK"},
    };
    for (const auto& p : patterns) s = std::regex_replace(s, std::regex(p[0]), p[1]);
    for (const char* counter :
         {"GS resp callback", "Sched q elements", "Free q elements", "Intervl usr util",
          "Total usr util", "Intervl sys util", "Total sys util", "Intervl time", "Total time"}) {
        std::regex re("(" + std::string(counter) + R"( *= *)\d+)");
        s = std::regex_replace(s, re, "$1N");
    }
    return s;
}

std::string syslog_since(size_t mark) {
    std::string all = slurp(kSyslog);
    return mark < all.size() ? all.substr(mark) : "";
}

bool all_users_mapped() {
    return slurp("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

class Monitord : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);  // the controller's own waits
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        g_master = qvtest::start_controller();
        ASSERT_GT(g_master, 0);
        fs::create_directories("/var/qv/cdefs");
        for (const char* d : {"FakeRM.desc", "samplerm.desc"}) {
            auto r = qvtest::run(
                {bin("cdbfixture"), "--cdef", kTestDir + "/classes/" + d, "/var/qv/cdefs"});
            ASSERT_EQ(0, r.status) << r.err;
        }
        fs::create_directories(fs::path(kFixtureCdb).parent_path());
        auto r = qvtest::run({bin("classdbgen"), kTestDir + "/classes/class_ids"},
                             {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/cdefs",
                              "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/fixture",
                              "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb"});
        ASSERT_EQ(0, r.status) << r.err;
        for (const char* name : {"qvrmc", "qvrmc2"}) {
            std::string out =
                sh(bin("subsysadd") + " -s " + name + " -u 0 -o /var/qv/" + name +
                   ".out -e /var/qv/" + name + ".out -i /dev/null -p " + bin("monitord") + " -K");
            ASSERT_NE(std::string::npos, out.find("has been added")) << out;
        }
    }
    static void TearDownTestSuite() { qvtest::stop_controller(g_master); }

    void SetUp() override {
        reset();
        mark_ = slurp(kSyslog).size();
    }
    void TearDown() override {
        for (const char* name : {"qvrmc", "qvrmc2"}) {
            if (sh(bin("subsysls") + " -s " + name).find("active") != std::string::npos &&
                sh(bin("subsysls") + " -s " + name).find("inoperative") == std::string::npos)
                sh(bin("subsyshalt") + " -s " + name);
            EXPECT_TRUE(stopped(name));
        }
        no_sanitizer_report();
    }
    // A sanitized daemon reports to its standard error, the default log.
    static void no_sanitizer_report() {
        std::string log = slurp("/var/qv/IW/log/mc/default");
        EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
        EXPECT_EQ(std::string::npos, log.find("runtime error:")) << log;
    }
    // A node as installed: the database of the test classes, FakeRM's
    // definition file, nothing of an earlier daemon.
    static void reset() {
        no_sanitizer_report();
        fs::remove_all("/var/qv/IW");
        fs::create_directories(kCfg);
        fs::copy_file(kFixtureCdb, kCfg + "/mc.cdb");
        fs::remove_all(kRmDefs);
        fs::create_directories(kRmDefs);
        fs::copy_file(kTestDir + "/rmdefs/FakeRM.mdef", kRmDefs + "/FakeRM.mdef");
    }
    std::string logged() const { return syslog_since(mark_); }
    size_t mark_ = 0;
};

const char kStopped[] = "The daemon is stopped. Number of command that stopped the daemon ";

TEST_F(Monitord, StartsInItsDirectoriesHoldsItsLockAndStopsOnRequest) {
    Daemon d("qvrmc", "");
    ASSERT_GT(d.pid(), 0) << d.start_output();
    EXPECT_NE(std::string::npos,
              d.start_output().find("Subsystem PID is " + std::to_string(d.pid()) + "."));
    ASSERT_TRUE(serving());

    for (const char* dir : {"lck", "soc", "log"}) {
        struct stat st {};
        ASSERT_EQ(0, stat((std::string("/var/qv/IW/") + dir + "/mc").c_str(), &st)) << dir;
        EXPECT_EQ(0755u, st.st_mode & 0777) << dir;
    }
    struct stat run {};
    ASSERT_EQ(0, stat(kRunDir.c_str(), &run));
    EXPECT_EQ(0750u, run.st_mode & 0777);

    int fd = open("/var/qv/IW/lck/mc/monitord", O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(fd, F_GETLK, &l));
    EXPECT_EQ(F_WRLCK, l.l_type);
    EXPECT_EQ(d.pid(), l.l_pid);
    close(fd);

    std::vector<uint8_t> cdb = qvtest::slurp_bytes(kCfg + "/mc.cdb");
    EXPECT_EQ(mccdb::version_text(mccdb::decode_header(cdb.data())) + "\n",
              slurp(kCfg + "/mc.cdb_vers"));

    sh(bin("subsyshalt") + " -s qvrmc");
    EXPECT_TRUE(exited_with(d, 0));
    EXPECT_TRUE(qvtest::eventually([&] {
        return logged().find(std::string(kStopped) + "1") != std::string::npos;
    })) << logged();
    EXPECT_NE(std::string::npos, logged().find("The daemon is started."));

    // Core files of earlier runs: the newest stays, as "core.last".
    write_file(kRunDir + "/core.1", "older");
    write_file(kRunDir + "/core.2", "newer");
    struct timeval past[2] = {{1000, 0}, {1000, 0}};
    utimes((kRunDir + "/core.1").c_str(), past);
    Daemon again("qvrmc", "");
    ASSERT_TRUE(serving());
    std::vector<std::string> cores;
    for (const auto& e : fs::directory_iterator(kRunDir)) cores.push_back(e.path().filename());
    EXPECT_EQ(std::vector<std::string>{"core.last"}, cores);
    EXPECT_EQ("newer", slurp(kRunDir + "/core.last"));
}

TEST_F(Monitord, EachStopEndsWithStatusZeroAndNamesItsKind) {
    const struct {
        const char* how;
        int detail;
    } cases[] = {{"subsyshalt", 1}, {"subsyshalt -f", 2}, {"SIGTERM", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        size_t mark = slurp(kSyslog).size();
        Daemon d("qvrmc", "");
        ASSERT_TRUE(serving());
        if (c.detail == 3) {
            kill(d.pid(), SIGTERM);
            kill(d.pid(), SIGTERM);
        } else {
            sh(bin(c.how) + " -s qvrmc");
        }
        EXPECT_TRUE(exited_with(d, 0));
        EXPECT_TRUE(qvtest::eventually([&] {
            return syslog_since(mark).find(kStopped + std::to_string(c.detail)) !=
                   std::string::npos;
        })) << syslog_since(mark);
        EXPECT_EQ(1u, count_of(syslog_since(mark), kStopped));
        EXPECT_TRUE(stopped());
        EXPECT_EQ(std::string::npos, syslog_since(mark).find("ended abnormally"));
    }
}

TEST_F(Monitord, LongStatusShowsItsBlocks) {
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    std::string got = masked(status_text());
    const std::string golden = kTestDir + "/golden/long_status.txt";
    if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) write_file(golden, got);
    EXPECT_EQ(slurp(golden), got);
}

TEST_F(Monitord, RequestsAreAnsweredAsTheirTableSays) {
    Daemon d("qvrmc", "-d rdi=1");
    ASSERT_TRUE(serving());
    const struct {
        const char* what;
        int action;  // 0: run `command`
        const char* arg;
        const char* command;
        const char* answer;  // part of the answer, "" for none at all
    } cases[] = {
        {"trace: the second item refused", 256, "all=3,bogus", nullptr,
         "montrace: the \"bogus\" trace flag is invalid"},
        {"trace without argument", 256, "", nullptr,
         "montrace: the -a flag must be specified with this command"},
        {"policy without argument", 0, nullptr, "monpolicy -s qvrmc",
         "monpolicy: the -a flag must be specified with this command"},
        {"refresh request: answered, no action", 0, nullptr, "monrefresh -s qvrmc -a now", ""},
        {"bad policy", 0, nullptr, "monpolicy -s qvrmc -a X",
         "monpolicy: the \"X\" message policy is invalid"},
        {"policy by its first letter", 0, nullptr, "monpolicy -s qvrmc -a Required", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = c.action != 0 ? request(c.action, c.arg).text : sh(bin(c.command));
        if (*c.answer == '\0') {
            EXPECT_EQ("", answer);
        } else {
            EXPECT_NE(std::string::npos, answer.find(c.answer)) << answer;
        }
    }
    // The first item of "all=3,bogus" was set: every category but iolists.
    std::string s = status_text();
    EXPECT_EQ(3, level_of(s, "cci"));
    EXPECT_EQ(3, level_of(s, "msgs"));
    EXPECT_EQ(0, level_of(s, "iolists"));
    // "X" kept the policy, "Required" set it.
    std::string t = trace_text();
    std::regex re(R"(Msg authentication policy: prev=0x([0-9a-f]+)  new=0x([0-9a-f]+))");
    std::vector<std::pair<unsigned long, unsigned long>> changes;
    for (std::sregex_iterator i(t.begin(), t.end(), re), e; i != e; ++i)
        changes.emplace_back(std::stoul((*i)[1], nullptr, 16), std::stoul((*i)[2], nullptr, 16));
    ASSERT_EQ(2u, changes.size()) << t;
    EXPECT_EQ(changes[0].first, changes[0].second);
    EXPECT_EQ(0x01000000ul, changes[1].second & 0x03000000ul);
    // 264 is no request of the daemon's.
    EXPECT_NE(0, request(264, "").rc);
    // The controller's refresh: ACLs, the managers' locks, one prune.
    sh(bin("refresh") + " -s qvrmc");
    EXPECT_TRUE(traced("stub: acl_refresh(0)"));
    EXPECT_TRUE(traced("stub: viz_check_locks(-1, 1)"));
    EXPECT_TRUE(traced("stub: cci_prune_client_sock_files(once)"));
}

// Request 258: 'b' opens an interval that the periodic samples (every 120 s,
// here 1.5 s) leave alone until 'e' closes it.
TEST_F(Monitord, UtilisationIntervalSpansTheChecksInBetween) {
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    auto checks = [] {
        std::smatch m;
        std::string s = status_text();
        std::regex re(R"(GS resp callback = +(\d+))");
        return std::regex_search(s, m, re) ? std::stoi(m[1]) : -1;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(0, request(258, "b").rc);
        auto opened = std::chrono::steady_clock::now();
        int before = checks();
        ASSERT_TRUE(qvtest::eventually([&] { return checks() >= before + 2; }));
        int seen = checks();
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
        Answer e = request(258, "e");
        EXPECT_NE(std::string::npos, e.text.find("Daemon Resource Utilization Last Interval"))
            << e.text;
        std::string s = status_text();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(Intervl time *= *(\d+))"))) << s;
        long ticks = std::stol(m[1]);
        std::smatch c;
        std::regex_search(s, c, std::regex(R"(GS resp callback = +(\d+))"));
        if (std::stoi(c[1]) != seen) continue;  // a sample after 'e': measure again
        EXPECT_GE(ticks, static_cast<long>(wall * sysconf(_SC_CLK_TCK)) - 1);
        return;
    }
    FAIL() << "a periodic sample came after every closing request";
}

TEST_F(Monitord, TcpServiceComesAndGoesWithRequests259And260) {
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    const std::string remote = "Logical Connection Information for Remote Clients";
    EXPECT_EQ(std::string::npos, status_text().find(remote));
    EXPECT_EQ("", sh(bin("monportstart") + " -s qvrmc"));
    EXPECT_TRUE(traced("stub: cci_make_Internet_server(0)"));
    EXPECT_TRUE(traced("init: port=4657"));
    EXPECT_NE(std::string::npos, status_text().find(remote));
    EXPECT_EQ(0, request(260, "").rc);
    EXPECT_TRUE(traced("stub: cci_rm_Internet_server()"));
    EXPECT_EQ(std::string::npos, status_text().find(remote));

    // Without the service "viz" TCP clients stay off.
    std::string services = "/var/qv/services.noviz";
    std::string all = slurp("/etc/services"), kept;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("viz", 0) != 0) kept += line + "\n";
    write_file(services, kept);
    ASSERT_EQ(0, mount(services.c_str(), "/etc/services", nullptr, MS_BIND, nullptr));
    EXPECT_EQ("", sh(bin("monportstart") + " -s qvrmc"));
    EXPECT_TRUE(traced("init: port=0"));
    EXPECT_EQ(std::string::npos, status_text().find(remote));
    EXPECT_EQ(1u, count_of(trace_text(), "stub: cci_make_Internet_server(0)"));
    umount("/etc/services");
}

TEST_F(Monitord, ASecondDaemonGivesUpAfterFifteenLockTries) {
    Daemon first("qvrmc", "");
    ASSERT_TRUE(serving());
    // 14 waits of 250 ms between the tries, at scale 0.2: 0.7 s at least.
    Daemon second("qvrmc2", "", "QV_TIME_SCALE=0.2");
    EXPECT_TRUE(exited_with(second, 1));
    if (second.status() != -2) {
        EXPECT_GE(second.run_seconds(), 0.7);
    }
    EXPECT_EQ(14u, count_of(trace_text(), "init: retry daemon lock set ("));
    EXPECT_TRUE(qvtest::eventually([&] {
        return logged().find(
                   "Unexpected system call error. System call error number 11 System "
                   "call name fcntl") != std::string::npos;
    })) << logged();
    EXPECT_FALSE(first.ended());
    EXPECT_TRUE(serving());
}

TEST_F(Monitord, OptionsTable) {
    const struct {
        const char* args;
        const char* traced;  // a trace line, or null
        const char* logged;  // an error-log text, or null
        const char* levels;  // "category=level ..." the status shows, or null
    } cases[] = {
        {"-R 0", "init: redirect delay 1.0 seconds", nullptr, nullptr},
        {"-R -3", "init: redirect delay 1.0 seconds", nullptr, nullptr},
        {"-R 2.5", "init: redirect delay 2.5 seconds", nullptr, nullptr},
        {"-x", nullptr, "Incorrect command argument detected. Incorrect command argument -x",
         nullptr},
        {"-r -T", nullptr, "Incorrect command argument detected. Incorrect command argument -T",
         nullptr},
        {"-d all=3", nullptr, nullptr, "cci=3 init=3 msgs=3 shm=3 iolists=0"},
        {"-d msgs", nullptr, nullptr, "msgs=1 cci=1 query=0"},
        {"-d query=300", nullptr, nullptr, "query=255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        reset();
        size_t mark = slurp(kSyslog).size();
        Daemon d("qvrmc", c.args);
        ASSERT_TRUE(serving());
        if (c.traced) {
            EXPECT_TRUE(traced(c.traced));
        }
        if (c.logged) {
            EXPECT_TRUE(qvtest::eventually([&] {
                return syslog_since(mark).find(c.logged) != std::string::npos;
            })) << syslog_since(mark);
        }
        if (c.levels) {
            std::string s = status_text();
            std::istringstream items(c.levels);
            for (std::string item; items >> item;) {
                size_t eq = item.find('=');
                EXPECT_EQ(std::stoi(item.substr(eq + 1)), level_of(s, item.substr(0, eq))) << item;
            }
        }
        if (std::string(c.args) == "-d msgs") {
            struct stat st {};
            ASSERT_EQ(0, stat("/var/qv/IW/log/mc/msgtrace", &st));
            EXPECT_EQ(0600u, st.st_mode & 0777);
        }
        sh(bin("subsyshalt") + " -s qvrmc");
        EXPECT_TRUE(exited_with(d, 0));
        EXPECT_TRUE(stopped());
    }
}

// A user other than root is refused at once, whatever it may reach.
TEST_F(Monitord, AnotherUserIsRefused) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to run a daemon as another user";
    // Where that user can reach the program and its libraries.
    fs::create_directories("/var/qv/bin");
    fs::create_directories("/var/qv/lib");
    fs::copy_file(bin("monitord"), "/var/qv/bin/monitord", fs::copy_options::overwrite_existing);
    std::istringstream libs(sh("ldd " + bin("monitord")));
    for (std::string line; std::getline(libs, line);) {
        size_t at = line.find(" => ");
        if (at == std::string::npos || line.find(QV_LIB_DIR) == std::string::npos) continue;
        std::string path = line.substr(at + 4, line.find(" (") - at - 4);
        fs::copy_file(path, "/var/qv/lib/" + fs::path(path).filename().string(),
                      fs::copy_options::overwrite_existing);
    }
    for (const char* dir : {"/var/qv/IW/lck/mc", "/var/qv/IW/soc/mc", "/var/qv/IW/log/mc"})
        fs::create_directories(dir);
    if (!fs::exists("/var/qv/cfg/qv_node_id"))
        write_file("/var/qv/cfg/qv_node_id", "0x00000000000abcde\n");
    sh("chmod -R a+rX /var/qv/bin /var/qv/lib /var/qv/cfg");
    std::string out = sh(bin("subsysadd") +
                         " -s qvrmcuser -u 4101 -o /dev/null -e /dev/null -i /dev/null -p "
                         "/var/qv/bin/monitord -K");
    ASSERT_NE(std::string::npos, out.find("has been added")) << out;
    Daemon d("qvrmcuser", "", "LD_LIBRARY_PATH=/var/qv/lib");
    ASSERT_GT(d.pid(), 0) << d.start_output();
    EXPECT_TRUE(exited_with(d, 1));
    EXPECT_TRUE(qvtest::eventually([&] {
        return logged().find(
                   "Cannot execute with the current user ID. The user ID under which "
                   "the DIZ avorez was executed 4101") != std::string::npos;
    })) << logged();
}

// Configurations the daemon cannot run with: its own log entry, then exit
// status 2 (no core file); the controller sees an abnormal end.
TEST_F(Monitord, ConfigurationFailuresEndWithStatusTwo) {
    auto fixture = [](const char* damage) {
        return [damage] {
            auto r = qvtest::run({bin("cdbfixture"), "--damage", damage,
                                  kTestDir + "/fixtures/one_class.desc", kCfg + "/mc.cdb"});
            ASSERT_EQ(0, r.status) << r.err;
        };
    };
    const struct {
        const char* what;
        std::function<void()> spoil;
        const char* logged;
    } cases[] = {
        {"no database", [] { fs::remove(kCfg + "/mc.cdb"); },
         "MONITORD_2610_104_ER Cannot open the Configuration Database. Configuration Database "
         "/var/qv/IW/cfg/mc.cdb"},
        {"shorter than its header", fixture("short"),
         "MONITORD_2610_105_ER Error in the Configuration Database."},
        {"one word changed",
         [] {
             std::vector<uint8_t> b = qvtest::slurp_bytes(kCfg + "/mc.cdb");
             b[b.size() / 2] ^= 0x40;
             write_file(kCfg + "/mc.cdb", std::string(b.begin(), b.end()));
         },
         "MONITORD_2610_105_ER Error in the Configuration Database."},
        {"a table past its dsect", fixture("table-past"),
         "MONITORD_2610_105_ER Error in the Configuration Database."},
        {"a class id twice",
         [] {
             auto r = qvtest::run(
                 {bin("cdbfixture"), kTestDir + "/fixtures/twice.desc", kCfg + "/mc.cdb"});
             ASSERT_EQ(0, r.status) << r.err;
         },
         "MONITORD_2610_105_ER Error in the Configuration Database."},
        {"version file", [] { fs::create_directories(kCfg + "/mc.cdb_vers"); },
         "MONITORD_2610_106_ER Cannot create Configuration Database version file."},
        {"run directory", [] { write_file("/var/qv/IW/run", "a file"); },
         "MONITORD_2610_109_ER Cannot create run directory."},
        {"lock file", [] { fs::create_directories("/var/qv/IW/lck/mc/monitord"); },
         "MONITORD_2610_110_ER Cannot create lock file."},
        {"default log", [] { fs::create_directories("/var/qv/IW/log/mc/default"); },
         "MONITORD_2610_108_ER Cannot create default log file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        c.spoil();
        size_t mark = slurp(kSyslog).size();
        Daemon d("qvrmc", "");
        ASSERT_GT(d.pid(), 0) << d.start_output();
        EXPECT_TRUE(exited_with(d, 2));
        EXPECT_TRUE(qvtest::eventually([&] {
            std::string s = syslog_since(mark);
            return s.find(c.logged) != std::string::npos &&
                   s.find("0513-017 The qvrmc Subsystem ended abnormally") != std::string::npos;
        })) << syslog_since(mark);
        EXPECT_EQ(std::string::npos, syslog_since(mark).find("Internal error"));
        if (fs::is_directory(kRunDir)) {
            for (const auto& e : fs::directory_iterator(kRunDir))
                EXPECT_NE(0u, e.path().filename().string().rfind("core", 0)) << e.path();
        }
    }
}

}  // namespace
