// What the hub's sandbox suites share: the daemon under the real subsystem
// controller, each start traced as its debugger for its exit status, the
// class database of the test classes, the logs and the trace.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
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
#include <string>
#include <thread>
#include <vector>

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

inline std::string sh(const std::string& cmd) {
    return qvtest::shell(cmd, {.merge_stderr = true}).out;
}

inline void write_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

#ifdef QV_LIB_DIR
// The "unix" mechanism for the local clients and the hub as security
// configuration `secCfg`: it names a local client by its node identifier, as
// the hub's built-in access lines do, so no access list is written.
inline void use_unix_mechanism(const std::string& secCfg) {
    const std::string mech = "/var/qv/lib/unix.mpm";
    fs::create_directories("/var/qv/lib");
    fs::copy_file(std::string(QV_LIB_DIR) + "/unix.mpm", mech,
                  fs::copy_options::overwrite_existing);
    chmod(mech.c_str(), 0755);
    write_file(secCfg, "10 unix 1 " + mech + " I\n");
    write_file("/var/qv/cfg/unix.map", "SERVICE:qvrmc:root\n");
    chmod("/var/qv/cfg/unix.map", 0644);
    chmod(secCfg.c_str(), 0644);
}
#endif

// The process is waiting for its debugger: it catches SIGCONT and sleeps.
inline bool paused(pid_t pid) {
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

inline bool exited_with(Daemon& d, int code) {
    int st = d.status();
    if (st == -2) return true;  // not traceable here: the other checks stand
    return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == code;
}

inline std::string status_text(const std::string& name = "qvrmc") {
    return sh(bin("subsysls") + " -l -s " + name);
}

// Up once it answers the long status whole.
inline bool serving(const std::string& name = "qvrmc") {
    return qvtest::eventually(
        [&] { return status_text(name).find("Data segment size") != std::string::npos; });
}

inline bool stopped(const std::string& name = "qvrmc") {
    return qvtest::eventually([&] {
        std::string s = sh(bin("subsysls") + " -s " + name);
        return s.find("active") == std::string::npos || s.find("inoperative") != std::string::npos;
    });
}

inline std::string trace_text() { return sh(bin("ringdump") + " /var/qv/IW/log/mc/trace"); }

inline bool traced(const std::string& text) {
    return qvtest::eventually([&] { return trace_text().find(text) != std::string::npos; });
}

// The segment the trace names for FakeRM's latest one ("segment ID of N
// bytes"), or -1.
inline int traced_segment(uint64_t bytes) {
    std::string t = trace_text();
    const std::string what = "shm: FakeRM: segment ";
    const std::string size = " of " + std::to_string(bytes) + " bytes";
    int id = -1;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) {
        size_t end = t.find('\n', at);
        std::string line = t.substr(at, end - at);
        if (line.find(size) != std::string::npos) id = std::atoi(line.c_str() + what.size());
    }
    return id;
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline std::string syslog_since(size_t mark) {
    std::string all = slurp(kSyslog);
    return mark < all.size() ? all.substr(mark) : "";
}

inline bool all_users_mapped() {
    return slurp("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

// Runs parts of the test program as another user.  A child forked from a
// process with threads may only exec (the client library starts threads of
// its own, and the daemon's tracer is one), so the children come from a
// helper forked while the program had no thread yet: a namespace-scope
// object of the program, made before main.  Each body runs in a child of
// the helper with the user's identity and environment; its exit status is
// what it returns.  It gets a socket to the test, on which it may talk
// while it runs (the helper waits for it meanwhile).
class UserRunner {
  public:
    using Body = int (*)(int sock);
    explicit UserRunner(std::vector<Body> bodies) {
        int sp[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return;
        helper_ = fork();
        if (helper_ == 0) {
            close(sp[0]);
            serve(sp[1], bodies);
        }
        close(sp[1]);
        sock_ = helper_ > 0 ? sp[0] : -1;
        if (helper_ < 0) close(sp[0]);
    }
    ~UserRunner() {
        if (sock_ >= 0) close(sock_);
        if (helper_ > 0) waitpid(helper_, nullptr, 0);
    }
    // Body `k` as `uid` in group `gid` with `env` ("NAME=value" each).
    bool start(uint32_t k, uint32_t uid, uint32_t gid, const std::vector<std::string>& env) {
        std::string e;
        for (const std::string& v : env) e += v + '\0';
        const uint32_t head[4] = {k, uid, gid, static_cast<uint32_t>(e.size())};
        return sock_ >= 0 && write_all(reinterpret_cast<const char*>(head), sizeof head) &&
               write_all(e.data(), e.size());
    }
    // The started body's wait status once it has ended (-1: no helper).
    int finish() {
        int status = -1;
        return read_all(sock_, &status, sizeof status) ? status : -1;
    }
    // Start and finish: the body's exit status (128 + signal when killed).
    int run(uint32_t k, uint32_t uid, uint32_t gid, const std::vector<std::string>& env) {
        if (!start(k, uid, gid, env)) return -1;
        const int st = finish();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    int sock() const { return sock_; }

  private:
    static bool read_all(int fd, void* to, size_t n) {
        auto* p = static_cast<char*>(to);
        while (n > 0) {
            const ssize_t got = read(fd, p, n);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    bool write_all(const char* p, size_t n) const {
        while (n > 0) {
            const ssize_t put = write(sock_, p, n);
            if (put <= 0) return false;
            p += put;
            n -= static_cast<size_t>(put);
        }
        return true;
    }
    [[noreturn]] static void serve(int sock, const std::vector<Body>& bodies) {
        uint32_t head[4];
        while (read_all(sock, head, sizeof head)) {
            std::string env(head[3], '\0');
            if (!read_all(sock, env.data(), env.size())) break;
            const pid_t child = fork();
            if (child == 0) {
                const gid_t g = head[2];
                if (setgroups(1, &g) != 0 || setgid(head[2]) != 0 || setuid(head[1]) != 0)
                    _exit(90);
                for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1)
                    putenv(strdup(env.c_str() + at));
                _exit(head[0] < bodies.size() ? bodies[head[0]](sock) : 91);
            }
            int status = 0;
            if (child < 0 || waitpid(child, &status, 0) != child) status = 92 << 8;
            if (write(sock, &status, sizeof status) != static_cast<ssize_t>(sizeof status)) break;
        }
        _exit(0);
    }
    pid_t helper_ = -1;
    int sock_ = -1;
};

// samplerm, the framework's sample manager serving Zyb.Sample, as installed:
// its definition file (it starts with the hub, through the controller), its
// directories and, once per program, its subsystem.  Answers the hub's
// environment setting that finds the controller's commands.
inline std::string install_samplerm() {
    fs::copy_file(kTestDir + "/rmdefs/samplerm.mdef", kRmDefs + "/samplerm.mdef",
                  fs::copy_options::overwrite_existing);
    for (const char* dir : {"/var/qv/IW/registry/local_tree", "/var/qv/IW/run/mc/samplerm",
                            "/var/qv/IW/log/mc/samplerm"})
        fs::create_directories(dir);
    static bool added = false;
    if (!added) {
        const std::string out = sh(bin("subsysadd") +
                                   " -s samplerm -u 0 -o /var/qv/samplerm.out -e "
                                   "/var/qv/samplerm.out -i /dev/null -p " +
                                   bin("samplerm") + " -O -K");
        EXPECT_NE(std::string::npos, out.find("has been added")) << out;
        added = true;
    }
    return "PATH=" + fs::path(bin("subsysstart")).parent_path().string() + ":/usr/bin:/bin";
}

// samplerm stopped through the controller; a sanitized samplerm reports to
// its output file.
inline void stop_samplerm() {
    sh(bin("subsyshalt") + " -s samplerm");
    EXPECT_TRUE(stopped("samplerm"));
    EXPECT_EQ("", qvtest::sanitizer_report("/var/qv/samplerm.out"));
}

// A subsystem-defined request as the controller passes it, with what the
// daemon answered: the reply's text and the lines printed on the way.
struct Answer {
    int rc = 0;
    std::string text;
};

inline Answer request(int action, const std::string& arg) {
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

// The controller, the test classes' database and the subsystem definitions,
// once per program; a node as installed before each test.
class HubSuite : public ::testing::Test {
  protected:
    static void start_suite(const std::vector<std::string>& names) {
        names_ = names;
        setenv("QV_TIME_SCALE", "0.25", 1);  // the controller's own waits
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        g_master = qvtest::start_controller();
        ASSERT_GT(g_master, 0);
        fs::create_directories("/var/qv/cdefs");
        for (const char* d : {"FakeRM.desc", "samplerm.desc", "Globalized.desc"}) {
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
        for (const std::string& name : names) {
            std::string out =
                sh(bin("subsysadd") + " -s " + name + " -u 0 -o /var/qv/" + name +
                   ".out -e /var/qv/" + name + ".out -i /dev/null -p " + bin("monitord") + " -K");
            // A repeated run of the program in one process finds it on file.
            ASSERT_TRUE(out.find("has been added") != std::string::npos ||
                        out.find("0513-075") != std::string::npos)
                << out;
        }
    }
    static void TearDownTestSuite() { qvtest::stop_controller(g_master); }

    void SetUp() override {
        reset();
        mark_ = slurp(kSyslog).size();
    }
    void TearDown() override {
        for (const std::string& name : names_) {
            if (sh(bin("subsysls") + " -s " + name).find("active") != std::string::npos &&
                sh(bin("subsysls") + " -s " + name).find("inoperative") == std::string::npos)
                sh(bin("subsyshalt") + " -s " + name);
            EXPECT_TRUE(stopped(name));
        }
        no_sanitizer_report();
    }
    // A sanitized daemon reports to its standard error, the default log.
    static void no_sanitizer_report() {
        EXPECT_EQ("", qvtest::sanitizer_report("/var/qv/IW/log/mc/default"));
    }
    // A node as installed: the database of the test classes, FakeRM's
    // definition file, nothing of an earlier daemon, in no domain (no node
    // table or control-point marker of an earlier case).
    static void reset() {
        no_sanitizer_report();
        fs::remove_all("/var/qv/IW");
        for (const char* f : {"qvrmc.isdd", "qvrmc.mntbl", "qvrmc.ngntbl", "qvrmc.mcptbl"})
            fs::remove(std::string("/var/qv/cfg/") + f);
        fs::create_directories(kCfg);
        fs::copy_file(kFixtureCdb, kCfg + "/mc.cdb");
        fs::remove_all(kRmDefs);
        fs::create_directories(kRmDefs);
        fs::copy_file(kTestDir + "/rmdefs/FakeRM.mdef", kRmDefs + "/FakeRM.mdef");
    }
    std::string logged() const { return syslog_since(mark_); }
    size_t mark_ = 0;
    static inline std::vector<std::string> names_;
};

}  // namespace
