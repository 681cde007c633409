// svcshell and swmgrctl as installed (set-user-id root in "/opt/vyt/bin"),
// run by the sandbox's users: svcshell on a terminal of its own (a pty this
// test drives), swmgrctl in a process group it shares with a bystander that
// must survive every signal it handles.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "callhome_kit.h"

using namespace chtest;

namespace {

const char kPassword[] = "s3cret-81";
const char kClassPath[] =
    "/opt/vyt:/usr/plovix/codebase/pluginjars/vyt.jar:"
    "/usr/plovix/codebase/pluginjars/sniacimom.jar:/usr/plovix/codebase/pluginjars/tlmx.jar";

// The service-mode shell's class: takes one line from standard input and
// grants access for the test password, unless the password can be read in
// any process's arguments or environment while it checks.  Its identity
// goes to java.id, its directory to java.cwd.
const char kJava[] = R"sh(id >"$S/java.id"
pwd >"$S/java.cwd"
case "$*" in
*SvcShell*)
  IFS= read -r line || exit 1
  if grep -F -a -q -f "$S/svcshell.pw" /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null; then
    echo "password seen in the process list" >>"$S/log"
    exit 1
  fi
  [ "$line" = "$(cat "$S/svcshell.pw")" ] || exit 1
  echo "password taken" >>"$S/log"
  ;;
esac
finish
)sh";

// The control script records its option, its process id, its identity, its
// directory and its descriptors, and stays while script.stay exists.
const char kScript[] = R"sh(echo $$ >"$S/script.pid"
id >"$S/script.id"
pwd >"$S/script.cwd"
ls /proc/$$/fd >"$S/script.fds"
[ -f "$S/script.stay" ] && exec sleep 100000
finish
)sh";

// Becomes the user (with these groups, or the user's own) in a child
// before its exec.
void become(const User& u, const std::vector<gid_t>* groups) {
    if (groups != nullptr) {
        if (setgroups(groups->size(), groups->data()) != 0) _exit(126);
    } else if (initgroups(u.name, u.gid) != 0) {
        _exit(126);
    }
    if (setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(126);
}

[[noreturn]] void exec_program(const std::string& path, const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    char path_env[] = "PATH=/usr/bin:/bin";
    char* env[] = {path_env, nullptr};
    execve(path.c_str(), a.data(), env);
    _exit(127);
}

struct PtyResult {
    int status = -1;
    std::string out;  // the terminal's output, without its carriage returns
};

// Runs svcshell as the user on a new terminal; types the password (a line)
// once it is asked for.  With `login`, the terminal's login name is that
// user's, in both places the C library looks: the process's audit login id
// and the terminal's login record.
PtyResult run_on_pty(const User& u, const std::vector<std::string>& argv,
                     const std::optional<std::string>& password,
                     const std::vector<gid_t>* groups = nullptr, const User* login = nullptr) {
    PtyResult r;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(0, grantpt(master));
    EXPECT_EQ(0, unlockpt(master));
    std::string slave = ptsname(master);
    if (login != nullptr) {
        write_private("/run/utmp", "", 0664);
        struct utmpx ut {};
        ut.ut_type = USER_PROCESS;
        ut.ut_pid = getpid();
        std::string line = slave.substr(5);  // without "/dev/"
        std::strncpy(ut.ut_line, line.c_str(), sizeof ut.ut_line - 1);
        std::strncpy(ut.ut_id, line.substr(line.size() > 4 ? line.size() - 4 : 0).c_str(),
                     sizeof ut.ut_id);
        std::strncpy(ut.ut_user, login->name, sizeof ut.ut_user - 1);
        setutxent();
        EXPECT_NE(nullptr, pututxline(&ut));
        endutxent();
    }
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0) _exit(126);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
        if (login != nullptr) {
            // Possible once per session (and not at all on some hosts, where
            // the one already set is not the caller's either).
            int l = open("/proc/self/loginuid", O_WRONLY);
            std::string id = std::to_string(login->uid);
            if (l >= 0 && write(l, id.data(), id.size()) < 0) close(l);
        }
        become(u, groups);
        exec_program("/opt/vyt/bin/svcshell", argv);
    }
    bool typed = false;
    const auto end = std::chrono::steady_clock::now() + 2 * qvtest::kPatience;
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd p {
            master, POLLIN, 0
        };
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO: the terminal's last user has gone
        r.out.append(buf, static_cast<size_t>(n));
        if (password && !typed && r.out.find("Password: ") != std::string::npos) {
            std::string line = *password + "\n";
            EXPECT_EQ(static_cast<ssize_t>(line.size()), write(master, line.data(), line.size()));
            typed = true;
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    close(master);
    std::erase(r.out, '\r');
    return r;
}

// Starts swmgrctl as the user, in the process group of a bystander that
// this returns too; `before_exec` runs in the child last.
struct Started {
    pid_t pid;
    pid_t bystander;
};
Started start_swmgrctl(const User& u, const std::vector<std::string>& args,
                       const std::function<void()>& before_exec = {}) {
    Started s{};
    s.bystander = fork();
    if (s.bystander == 0) {
        setpgid(0, 0);
        exec_program("/bin/sleep", {"sleep", "100000"});
    }
    setpgid(s.bystander, s.bystander);
    s.pid = fork();
    if (s.pid == 0) {
        setpgid(0, s.bystander);
        become(u, nullptr);
        if (before_exec) before_exec();
        std::vector<std::string> argv{"swmgrctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        exec_program("/opt/vyt/bin/swmgrctl", argv);
    }
    return s;
}

int wait_status(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

// What `id` prints for a process that has the root account's whole identity:
// its user id, group and groups, none of the caller's.
std::string root_identity() { return qvtest::shell("id root").out; }

class ServiceMode : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!all_users_mapped()) return;
        install_stub(QV_AGENT_JAVA, "java", kJava);
        install_stub("/bin/su", "su");
        ASSERT_EQ(0, qvtest::shell("mkdir -p /opt/vyt/bin").status);
        install_stub("/opt/vyt/bin/swmgrctl.bash", "swmgrctl.bash", kScript);
        stage(qvtest::bin("svcshell"), "/opt/vyt/bin/svcshell", 0, 04755);
        stage(qvtest::bin("swmgrctl"), "/opt/vyt/bin/swmgrctl", 0, 04755);
    }
    void SetUp() override {
        if (!all_users_mapped()) GTEST_SKIP() << "needs real root: the programs change user";
        reset_stubs();
        tell_stub("svcshell.pw", std::string(kPassword) + "\n");
    }
};

TEST_F(ServiceMode, SvcshellLetsOnlyTheServiceGroupInWithTheRightPassword) {
    const std::string java = std::string("java uid=0 [-cp] [") + kClassPath +
                             "] [com.zyb.vyt.common.util.SvcShell] [arg one]";
    const std::vector<gid_t> pemode_too{kOther.gid, kSvc.gid};
    struct Case {
        const char* what;
        User user;
        std::vector<std::string> argv;
        std::optional<std::string> password;
        const std::vector<gid_t>* groups;
        std::string out;
        int status;
        std::vector<std::string> calls;
    } cases[] = {
        {"a full path reaches the group check",
         kOther,
         {"/opt/vyt/bin/svcshell", "x"},
         {},
         nullptr,
         "Access denied!\n",
         1,
         {}},
        {"a supplementary group does not count",
         kOther,
         {"svcshell", "x"},
         {},
         &pemode_too,
         "Access denied!\n",
         1,
         {}},
        {"dollar",
         kSvc,
         {"svcshell", "a$b"},
         {},
         nullptr,
         "\nArgument contains Invalid character\n",
         1,
         {}},
        {"backquote",
         kSvc,
         {"svcshell", "a`id`"},
         {},
         nullptr,
         "\nArgument contains Invalid character\n",
         1,
         {}},
        {"greater-than",
         kSvc,
         {"svcshell", "a>b"},
         {},
         nullptr,
         "\nArgument contains Invalid character\n",
         1,
         {}},
        {"backslash in the program name",
         kSvc,
         {"svc\\shell", "x"},
         {},
         nullptr,
         "\nArgument contains Invalid character\n",
         1,
         {}},
        {"no argument", kSvc, {"svcshell"}, {}, nullptr, "", 1, {}},
        {"two arguments", kSvc, {"svcshell", "a", "b"}, {}, nullptr, "", 1, {}},
        {"empty password",
         kSvc,
         {"svcshell", "arg one"},
         "",
         nullptr,
         "Password: \nAccess Denied!\n",
         1,
         {}},
        {"wrong password",
         kSvc,
         {"svcshell", "arg one"},
         "wrong",
         nullptr,
         "Password: \nAccess Denied!\n",
         1,
         {java}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_stubs();
        tell_stub("svcshell.pw", std::string(kPassword) + "\n");
        auto r = run_on_pty(c.user, c.argv, c.password, c.groups);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.calls, stub_log());
    }
}

TEST_F(ServiceMode, SvcshellOpensTheRealUsersLoginShellNotTheTerminalsLoginName) {
    auto r = run_on_pty(kSvc, {"svcshell", "arg one"}, kPassword, nullptr, &kOther);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Password: \n", r.out);
    // The Java shell read the password from its input while no process
    // showed it in its arguments or environment.
    EXPECT_EQ((std::vector<std::string>{
                  std::string("java uid=0 [-cp] [") + kClassPath +
                      "] [com.zyb.vyt.common.util.SvcShell] [arg one]",
                  "password taken",
                  "su uid=0 [-] [qvsvc]",
              }),
              stub_log());
}

TEST_F(ServiceMode, SvcshellRunsTheJavaShellAsTheRootAccountNotWithTheCallersGroups) {
    // With the caller's group a file the Java shell makes would be the
    // service-mode group's; in the caller's directory (this test's, here)
    // it would find the caller's files under its relative names.
    ASSERT_NE("/", std::filesystem::current_path().string());
    auto r = run_on_pty(kSvc, {"svcshell", "arg one"}, kPassword);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(root_identity(), qvtest::slurp(kStubDir + "/java.id"));
    EXPECT_EQ("/\n", qvtest::slurp(kStubDir + "/java.cwd"));
}

TEST_F(ServiceMode, SwmgrctlRunsTheScriptWithTheLastOption) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> calls;
    } cases[] = {
        {{}, 0, {}},
        {{"-q", "-a"}, 0, {"swmgrctl.bash uid=0 [-a]"}},
        {{"-d"}, 0, {"swmgrctl.bash uid=0 [-d]"}},
        {{"-x"}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        reset_stubs();
        std::vector<std::string> argv{"/opt/vyt/bin/swmgrctl"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.begin(), {"/usr/bin/env", "--chdir=/tmp"});
        auto r = run_as(&kOther, argv);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.calls, stub_log());
        // As the root account, not with the caller's groups: the files the
        // script makes, and every daemon it starts, would be the caller's
        // group's.  Nor in the caller's directory: a root script there finds
        // the caller's files under its relative names.
        if (!c.calls.empty()) {
            EXPECT_EQ(root_identity(), qvtest::slurp(kStubDir + "/script.id"));
            EXPECT_EQ("/\n", qvtest::slurp(kStubDir + "/script.cwd"));
        }
        if (c.status == 1) {
            // After the option parser's own message.
            EXPECT_NE(std::string::npos, r.err.find("invalid option -- 'x'\n(e) - swmgrctl: "
                                                    "(parent) invalid command line option (?), "
                                                    "we will return(1) \n"))
                << r.err;
        }
    }
}

TEST_F(ServiceMode, SwmgrctlInterruptedKillsTheScriptOnly) {
    tell_stub("script.stay", "");
    Started s = start_swmgrctl(kOther, {"-q"});
    const std::string pidfile = kStubDir + "/script.pid";
    ASSERT_TRUE(qvtest::eventually([&] { return !qvtest::slurp(pidfile).empty(); }));
    pid_t script = std::atoi(qvtest::slurp(pidfile).c_str());
    ASSERT_GT(script, 0);
    ASSERT_EQ(0, kill(s.pid, SIGINT));
    EXPECT_EQ(0, wait_status(s.pid));
    EXPECT_TRUE(qvtest::eventually(
        [&] { return qvtest::slurp("/proc/" + std::to_string(script) + "/stat").empty(); }));
    EXPECT_TRUE(alive(s.bystander));
    end_process(s.bystander);
}

TEST_F(ServiceMode, SwmgrctlKeepsNoTimerOrDescriptorOfTheCaller) {
    // The caller's interval timer survives exec, and its SIGALRM ended
    // swmgrctl while the root script ran on; a descriptor the caller left
    // open reached the script.
    tell_stub("script.stay", "");
    constexpr auto kTimer = std::chrono::milliseconds(1500);
    const auto armed = std::chrono::steady_clock::now();
    Started s = start_swmgrctl(kOther, {"-q"}, [kTimer] {
        int fd = open("/dev/null", O_RDONLY);  // not close-on-exec
        if (fd >= 0 && fd != 9) {
            dup2(fd, 9);
            close(fd);
        }
        struct itimerval t {};
        t.it_value.tv_sec = kTimer.count() / 1000;
        t.it_value.tv_usec = (kTimer.count() % 1000) * 1000;
        setitimer(ITIMER_REAL, &t, nullptr);
    });
    const std::string fdfile = kStubDir + "/script.fds";
    ASSERT_TRUE(qvtest::eventually([&] { return !qvtest::slurp(fdfile).empty(); }));
    EXPECT_EQ(std::string::npos, ("\n" + qvtest::slurp(fdfile)).find("\n9\n"))
        << qvtest::slurp(fdfile);
    // Long past the timer's end (which the kernel keeps, however busy the
    // machine), swmgrctl still waits for its script.
    std::this_thread::sleep_until(armed + kTimer + std::chrono::milliseconds(1500));
    EXPECT_TRUE(alive(s.pid));
    ASSERT_EQ(0, kill(s.pid, SIGINT));
    EXPECT_EQ(0, wait_status(s.pid));
    EXPECT_TRUE(alive(s.bystander));
    end_process(s.bystander);
}

TEST_F(ServiceMode, SwmgrctlSignalledBeforeTheForkKillsNothing) {
    // A SIGINT pending at the start reaches the handler before any script
    // exists: the handler has no process to kill, and must not take 0 for one.
    Started s = start_swmgrctl(kOther, {"-q"}, [] {
        sigset_t intr;
        sigemptyset(&intr);
        sigaddset(&intr, SIGINT);
        sigprocmask(SIG_BLOCK, &intr, nullptr);
        raise(SIGINT);
    });
    EXPECT_EQ(0, wait_status(s.pid));
    EXPECT_TRUE(stub_log().empty());
    EXPECT_TRUE(alive(s.bystander));
    end_process(s.bystander);
}

}  // namespace
