// Command runner: real children, spoken to through the runner's pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ringlog/ringlog.h"
#include "telk_base/CCommand.h"
#include "telk_test_util.h"

// glibc's newlocale keeps, unfreed, the search path it makes from LOCPATH
// (one string a call), and the stateful-streams case sets LOCPATH for the
// runner's look-up of the child's code set.  Not the runner's: the leak
// checker is told so for that string alone, and keeps the list of what it
// kept out to itself (the suite takes any file it writes for a report).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

using namespace telk_base;
using telk_test::errorCodeOf;
using Clock = std::chrono::steady_clock;

namespace {

bool validUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

class Collector : public CCommand {
  public:
    explicit Collector(unsigned int size = 256) : CCommand(size) {}
    // The callbacks must not run on a half-destroyed object.
    ~Collector() {
        killCommand();
        waitCompletion(nullptr);
    }
    void outputCapture(char* o, int ol, char* e, int el) override {
        std::lock_guard<std::mutex> g(m);
        if (!go.empty() && passes == 0)
            close(open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        std::string a(o, static_cast<size_t>(ol)), b(e, static_cast<size_t>(el));
        if (ol > 0) {
            piecesValid = piecesValid && validUtf8(a) && a.size() == strlen(o);
            out += a;
        }
        if (el > 0) err += b;
        ++passes;
    }
    void commandComplete(int code) override {
        completed = code;
        completeThread = pthread_self();
    }
    void commandError(const std::exception& e) override { error = e.what(); }
    // Does the output captured so far contain `text` (waiting for it)?
    bool saw(const std::string& text) {
        return telk_test::eventually([&] {
            std::lock_guard<std::mutex> g(m);
            return out.find(text) != std::string::npos;
        });
    }
    std::mutex m;
    // A file created once the first output has been captured.
    std::string go;
    std::string out, err, error;
    bool piecesValid = true;
    int passes = 0;
    std::atomic<int> completed{-1};
    pthread_t completeThread{};
};

// A file of this test process, removed first.
std::string freshPath(const char* name) {
    std::string path = "/tmp/" + std::string(name) + "." + std::to_string(getpid());
    unlink(path.c_str());
    return path;
}

// What ringdump shows of the trace file `file`, which is then removed.
std::string traceReport(const std::string& file) {
    std::string report;
    FILE* dump = popen((std::string(QV_BIN_DIR) + "/ringdump " + file + " 2>&1").c_str(), "r");
    if (dump != nullptr) {
        char line[512];
        while (fgets(line, sizeof line, dump) != nullptr) report += line;
        pclose(dump);
    }
    unlink(file.c_str());
    return report;
}

// A shell command that runs `first`, waits (60 s at most) until the file `go`
// exists, then runs `second`.
std::string withPause(const std::string& first, const std::string& go, const std::string& second) {
    return "/bin/sh -c \"" + first + "; n=0; while [ ! -e " + go +
           " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done; " + second + "\"";
}

// The exit code of an asynchronous run once it has ended.  The run may end
// before the wait starts (a killed or quick command, a busy machine): then
// there is nothing to wait for, waitCompletion returns -1 and stores
// nothing, and the code is the one commandComplete reported.
int endOf(Collector& r) {
    int code = -1;
    if (r.waitCompletion(&code) == 0) return code;
    EXPECT_EQ(-1, code);
    EXPECT_EQ(1, r.isComplete());
    return r.completed.load();
}

long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

TEST(TelkCommand, PlainRunsTable) {
    struct Case {
        const char* command;
        std::vector<const char*> env;
        unsigned int flags;
        int exit;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        // Quoting: words, single quotes, a double-quoted part inside a word,
        // an unclosed quote, an empty pair, a backslash as an ordinary char.
        {"/usr/bin/printf [%s] a 'b c' d", {}, 3, 0, "[a][b c][d]", ""},
        {"printf [%s] x\"y z\"w", {}, 3, 0, "[xy zw]", ""},
        {"printf [%s] a 'unclosed \"quote", {}, 3, 0, "[a][unclosed \"quote]", ""},
        {"printf [%s] a '' b", {}, 3, 0, "[a][][b]", ""},
        {"printf [%s] a\\b", {}, 3, 0, "[a\\b]", ""},
        {"   \t/usr/bin/printf [%s] lead   ", {}, 3, 0, "[lead]", ""},
        // PATH look-up and its failure; a caller PATH replaces the daemon's.
        {"sh -c 'echo $0'", {}, 3, 0, "sh\n", ""},
        {"no_such_command_qv", {}, 3, 255, "", ""},
        {"printf x", {"PATH=/nonexistent"}, 3, 255, "", ""},
        {"/nonexistent/program", {}, 3, 255, "", ""},
        {"", {}, 3, 255, "", ""},
        {"   ", {}, 3, 255, "", ""},
        // Exit codes, a child killed by a signal, caller items.
        {"/bin/sh -c 'exit 3'", {}, 3, 3, "", ""},
        {"/bin/sh -c 'kill -9 $$'", {}, 3, 128 + 9, "", ""},
        {"/bin/sh -c 'printf %s $QVX'", {"QVX=hello"}, 3, 0, "hello", ""},
        // Streams: only standard error captured, standard output dropped.
        {"/bin/sh -c 'echo out; echo err >&2'", {}, 2, 0, "", "err\n"},
        {"/bin/sh -c 'echo out; echo err >&2'", {}, 1, 0, "out\n", ""},
        {"/bin/sh -c 'echo out; exit 4'", {}, 0, 4, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Collector r;
        std::vector<const char*> env = c.env;
        env.push_back(nullptr);
        int code = -1;
        r.runCommandWait(c.command, c.env.empty() ? nullptr : env.data(), &code, c.flags);
        EXPECT_EQ(c.exit, code);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(1, r.isComplete());
    }
}

TEST(TelkCommand, MultibyteCharacterSplitAcrossWritesArrivesWhole) {
    Collector r;
    const char* env[] = {"LANG=C.UTF-8", nullptr};
    int code = -1;
    // The second write waits until the first has been read.
    r.go = freshPath("qv_split");
    r.runCommandWait(withPause("printf 'a\\303'", r.go, "printf '\\251b'").c_str(), env, &code, 3);
    unlink(r.go.c_str());
    EXPECT_EQ(0, code);
    EXPECT_EQ(
        "a\xc3\xa9"
        "b",
        r.out);
    EXPECT_TRUE(r.piecesValid);
    EXPECT_GE(r.passes, 2);
}

// A daemon keeps the descriptors it was started with: its runner's pipes may
// lie past what a select set holds, and are waited for all the same.  (Far
// past it: the bits of such a set, written back, reach the frames above.)
TEST(TelkCommand, CapturesThroughPipesPastTheSelectSetsSize) {
    const int past = 8 * FD_SETSIZE;
    struct rlimit lim {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    const rlim_t want = rlim_t(past) + 64;
    if (lim.rlim_cur < want && lim.rlim_max >= want) {
        lim.rlim_cur = want;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
    }
    if (lim.rlim_cur < want) GTEST_SKIP() << "descriptors are limited to " << lim.rlim_cur;
    // Every descriptor up to `past` taken: the pipes come after.
    std::vector<int> taken;
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
        taken.push_back(fd);
        if (fd >= past) break;
    }
    const bool allTaken = !taken.empty() && taken.back() >= past;
    Collector r;
    int code = -1;
    if (allTaken) r.runCommandWait("/bin/sh -c 'echo out; echo err >&2'", nullptr, &code, 3);
    for (int fd : taken) close(fd);
    ASSERT_TRUE(allTaken);
    EXPECT_EQ(0, code);
    EXPECT_EQ("out\n", r.out);
    EXPECT_EQ("err\n", r.err);
}

TEST(TelkCommand, UnconvertibleOutputStopsReadingButTheRunCompletes) {
    Collector r;
    const char* env[] = {"LANG=C", "LC_ALL=C", nullptr};
    int code = -1;
    r.go = freshPath("qv_unconvertible");
    r.runCommandWait(withPause("printf 'ok'", r.go, "printf '\\377'").c_str(), env, &code, 1);
    unlink(r.go.c_str());
    EXPECT_EQ(0, code);
    EXPECT_EQ("ok", r.out);
}

// A byte one stream cannot convert ends the capture of that stream alone:
// the other one's text, written after it, still arrives whole.
TEST(TelkCommand, UnconvertibleOutputOnOneStreamLeavesTheOtherWhole) {
    const struct {
        const char* what;
        const char* bad;   // the shell's redirection for the stream with the bad byte
        const char* good;  // and for the other one
        const char* out;
        const char* err;
    } cases[] = {{"bad output", "", ">&2", "ok", "error text\n"},
                 {"bad error output", ">&2", "", "output text\n", "ok"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Collector r;
        const char* env[] = {"LANG=C", "LC_ALL=C", nullptr};
        int code = -1;
        r.go = freshPath("qv_unconvertible_one");
        const std::string goodText = c.good[0] == '\0' ? "output text" : "error text";
        r.runCommandWait(withPause(std::string("printf 'ok\\377' ") + c.bad, r.go,
                                   "echo " + goodText + " " + c.good)
                             .c_str(),
                         env, &code, 3);
        unlink(r.go.c_str());
        EXPECT_EQ(0, code);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
    }
}

// A CP1258 locale built for a test, which the runner's look-up of the
// child's code set sees (LOCPATH) for as long as it lives.  Without the tool
// that builds it, built is false and there is nothing to run.
class Cp1258Locale {
  public:
    Cp1258Locale() {
        if (mkdtemp(dir_) == nullptr) return;
        const std::string locale = std::string(dir_) + "/vi_VN.CP1258";
        const std::string build = "localedef -c -i vi_VN -f CP1258 " + locale + " >/dev/null 2>&1";
        built = system(build.c_str()) == 0 && access((locale + "/LC_CTYPE").c_str(), R_OK) == 0;
        if (!built) return;
        const char* before = getenv("LOCPATH");
        hadPath_ = before != nullptr;
        if (hadPath_) keptPath_ = before;
        setenv("LOCPATH", dir_, 1);
    }
    ~Cp1258Locale() {
        if (built) {
            if (hadPath_) {
                setenv("LOCPATH", keptPath_.c_str(), 1);
            } else {
                unsetenv("LOCPATH");
            }
        }
        system(("rm -rf " + std::string(dir_)).c_str());
    }
    bool built = false;

  private:
    char dir_[32] = "/tmp/qv_locale.XXXXXX";
    bool hadPath_ = false;
    std::string keptPath_;
};

// Output a stream cannot convert is dropped with a trace of it: a byte not
// valid in the code set, and a multibyte sequence the stream ends inside
// (that one was dropped without a word).  The text before it arrives, the
// letter CP1258 holds back for an accent included, also when the text before
// it fills the pass (85 euro signs, three bytes each in UTF-8, fill a
// 255-byte one): the letter was lost when a bad byte followed it.
TEST(TelkCommand, OutputThatCannotBeConvertedIsTracedAsDropped) {
    const struct {
        const char* what;
        const char* locale;
        int euros;  // CP1258 euro signs first
        const char* bytes;
        const char* out;    // after the euro signs
        const char* cause;  // the converter's failure, or the runner's own (-3)
    } cases[] = {
        {"a byte not valid", "C", 0, "ok\\377", "ok", "0x00000011"},
        {"a sequence cut off by the end", "C.UTF-8", 0, "ok\\303", "ok", "0xfffffffd"},
        {"a byte not valid after a held letter", "vi_VN.CP1258", 0, "ok\\201", "ok", "0x00000011"},
        {"a held letter after a full pass", "vi_VN.CP1258", 85, "k\\201", "k", "0x00000011"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The built locale is the only one its search path finds.
        std::unique_ptr<Cp1258Locale> cp1258;
        if (strcmp(c.locale, "vi_VN.CP1258") == 0) {
            cp1258 = std::make_unique<Cp1258Locale>();
            if (!cp1258->built) continue;
        }
        std::string bytes, out;
        for (int i = 0; i < c.euros; ++i) {
            bytes += "\\200";
            out += "\xe2\x82\xac";
        }
        bytes += c.bytes;
        out += c.out;
        const std::string file = freshPath("qv_command_unconverted");
        ASSERT_EQ(0, tr_set_trace_levels_1("_SDK:Errors=1"));
        ASSERT_EQ(0, tr_set_filename_1(file.c_str()));
        Collector r(255);
        const std::string lcAll = std::string("LC_ALL=") + c.locale;
        const char* env[] = {"LANG=C", lcAll.c_str(), nullptr};
        int code = -1;
        r.runCommandWait(("/bin/sh -c \"printf '" + bytes + "'\"").c_str(), env, &code, 3);
        tr_set_filename_1("");
        const std::string report = traceReport(file);
        EXPECT_EQ(0, code);
        EXPECT_TRUE(out == r.out) << r.out.size() << " bytes";
        // The drop's record: the standard output, and why.
        EXPECT_NE(std::string::npos,
                  report.find(std::string("_SDK id=0x00000045 [0]=0x00000000 [1]=") + c.cause))
            << report;
    }
}

// Under a code set whose conversion keeps state (CP1258 holds a letter back
// for an accent that may follow it), each stream converts with its own: the
// letter the output ends with stays in the output, at the output's end, and
// the accent the error output then writes stays alone in the error text
// (with one conversion for both the output lost its letter and the error
// text got the accented one).
TEST(TelkCommand, EachStreamConvertsWithItsOwnState) {
    Cp1258Locale cp1258;
    if (!cp1258.built) GTEST_SKIP() << "no CP1258 locale could be built";
    Collector r;
    const char* env[] = {"LANG=C", "LC_ALL=vi_VN.CP1258", nullptr};
    int code = -1;
    r.go = freshPath("qv_stateful_streams");
    r.runCommandWait(withPause("printf a", r.go, "printf '\\354' >&2").c_str(), env, &code, 3);
    unlink(r.go.c_str());
    EXPECT_EQ(0, code);
    EXPECT_EQ("a", r.out);
    EXPECT_EQ("\xcc\x81", r.err);  // U+0301, the accent alone
}

// A stream's last text can be more than one pass's conversion buffer holds
// (CP1258's euro sign, one byte, is three in UTF-8, and the letter the text
// ends with is held back for an accent until the end): the rest arrives in
// passes of its own.  Before, the raw bytes the full buffer left were lost,
// and so was the held letter when the euro signs filled the buffer exactly
// (595 of them with a 255-byte pass do, when every read finds the pipe full).
TEST(TelkCommand, AStreamsLastTextArrivesWholeWhenItOverfillsThePass) {
    Cp1258Locale cp1258;
    if (!cp1258.built) GTEST_SKIP() << "no CP1258 locale could be built";
    for (int euros : {595, 600}) {
        std::string text, expected;
        for (int i = 0; i < euros; ++i) {
            text += "\\200";
            expected += "\xe2\x82\xac";
        }
        expected += "a";
        for (const char* redirection : {"", " >&2"}) {
            SCOPED_TRACE(std::to_string(euros) + redirection);
            Collector r(255);
            const char* env[] = {"LANG=C", "LC_ALL=vi_VN.CP1258", nullptr};
            int code = -1;
            // One write: each read finds the pipe holding more than a pass.
            const std::string command = "/bin/sh -c \"printf '" + text + "a'" + redirection + "\"";
            r.runCommandWait(command.c_str(), env, &code, 3);
            EXPECT_EQ(0, code);
            const std::string& got = redirection[0] == '\0' ? r.out : r.err;
            EXPECT_EQ(expected.size(), got.size());
            EXPECT_TRUE(expected == got);
            EXPECT_TRUE((redirection[0] == '\0' ? r.err : r.out).empty());
        }
    }
}

// A run as a user the database does not know is refused, and the trace
// names the runner's source by its file's name alone: an installed library
// carries no path of the machine it was built on.
TEST(TelkCommand, AnUnknownUsersRefusalIsTracedUnderTheSourcesOwnName) {
    const std::string file = freshPath("qv_command_trace");
    ASSERT_EQ(0, tr_set_trace_levels_1("_SDK:Errors=1"));
    ASSERT_EQ(0, tr_set_filename_1(file.c_str()));
    {
        Collector r;
        int code = -1;
        EXPECT_NE(-12345, errorCodeOf([&] {
            r.runUserCommandWait("true", nullptr, "qv_no_such_user", &code, 3);
        }));
    }
    tr_set_filename_1("");
    const std::string report = traceReport(file);
    EXPECT_NE(std::string::npos, report.find("\"CCommand::copyParms\" on line ")) << report;
    EXPECT_NE(std::string::npos, report.find(" in file \"CCommand.cpp\"")) << report;
}

TEST(TelkCommand, KillReachesTheChildAndItsGroup) {
    Collector r;
    auto t0 = Clock::now();
    // The shell's own child must die too: the kill goes to the group.
    r.runCommand("/bin/sh -c 'echo started; sleep 30; sleep 30'", nullptr, 3);
    ASSERT_TRUE(r.saw("started"));
    EXPECT_EQ(0, r.isComplete());
    r.killCommand();
    EXPECT_EQ(128 + 9, endOf(r));
    EXPECT_EQ(128 + 9, r.completed.load());
    EXPECT_LT(msSince(t0), 20000);  // well before the 30 s sleeps end
}

// A child that left the command's process group holds the output open
// after the shell has ended: a kill ends the run all the same, with the
// output written before it.
TEST(TelkCommand, KillEndsARunWhoseOutputAChildOutsideTheGroupHolds) {
    Collector r;
    auto t0 = Clock::now();
    r.runCommand("/bin/sh -c 'setsid /bin/sh -c \"echo started \\$\\$; exec sleep 30\" &'", nullptr,
                 3);
    ASSERT_TRUE(r.saw("started "));
    pid_t escaped = 0;
    {
        std::lock_guard<std::mutex> g(r.m);
        escaped = static_cast<pid_t>(std::atol(r.out.c_str() + r.out.find(' ')));
    }
    ASSERT_GT(escaped, 0) << r.out;
    r.killCommand();
    endOf(r);
    kill(escaped, SIGKILL);
    EXPECT_EQ(1, r.isComplete());
    EXPECT_LT(msSince(t0), 20000);  // well before the 30 s sleep ends
    EXPECT_EQ(0u, r.out.find("started ")) << r.out;
}

TEST(TelkCommand, AsynchronousRunsReportInTheWorkerAndCanBeRepeated) {
    Collector r;
    for (int round = 0; round < 3; ++round) {
        r.out.clear();
        r.completed = -1;
        r.runCommand("printf hi", nullptr, 1);
        EXPECT_EQ(0, endOf(r));
        EXPECT_EQ(0, r.completed.load());
        EXPECT_FALSE(pthread_equal(pthread_self(), r.completeThread));
        EXPECT_EQ("hi", r.out);
    }
}

TEST(TelkCommand, SecondRunRefusedWhileBusy) {
    Collector r;
    auto t0 = Clock::now();
    r.runCommand("sleep 30", nullptr, 3);
    int code = 77;
    EXPECT_THROW(r.runCommandWait("printf x", nullptr, &code, 3), CCommandRunning);
    EXPECT_THROW(r.runUserCommand("printf x", nullptr, "root", 3), CCommandRunning);
    EXPECT_EQ(77, code);
    r.killCommand();
    // Killed before it sent its code set (the run fails) or after (exit code
    // 137): either way the runner is free again long before the sleep ends.
    r.waitCompletion(nullptr);
    EXPECT_EQ(1, r.isComplete());
    EXPECT_LT(msSince(t0), 20000);
    EXPECT_EQ(-1, r.waitCompletion(&code));  // idle: no wait, nothing stored
    EXPECT_EQ(77, code);
}

TEST(TelkCommand, InvalidArguments) {
    Collector r;
    EXPECT_THROW(r.runCommandWait(nullptr, nullptr, nullptr, 3), CCommandInvalid);
    EXPECT_THROW(r.runCommand(nullptr, nullptr, 3), CCommandInvalid);
    EXPECT_THROW(r.runUserCommandWait("x", nullptr, nullptr, nullptr, 3), CCommandNoUserName);
    EXPECT_THROW(r.runUserCommand(nullptr, nullptr, "root", 3), CCommandInvalid);
    try {
        r.runUserCommand("x", nullptr, nullptr, 3);
    } catch (CCommandNoUserName& e) {
        EXPECT_STREQ("CCommandNoUser", e.what());
    }
    EXPECT_EQ(1, r.isComplete());
}

TEST(TelkCommand, DetachReturnsAtOnceWhileTheCommandGoesOn) {
    Collector r;
    const std::string go = freshPath("qv_detach_go"), done = freshPath("qv_detached");
    int code = -1;
    // The command cannot end before the test lets it: a run that waited
    // for it would return only after its 60 s and find the file written.
    r.runCommandWait(withPause("true", go, "echo done > " + done).c_str(), nullptr, &code,
                     kCommandDetach | 3);
    EXPECT_EQ(0, code);
    struct stat st;
    EXPECT_NE(0, stat(done.c_str(), &st));
    EXPECT_EQ(0, r.passes);  // nothing captured
    close(open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(
        telk_test::eventually([&] { return stat(done.c_str(), &st) == 0 && st.st_size > 0; }));
    unlink(go.c_str());
    unlink(done.c_str());
}

TEST(TelkCommand, DestructorKillsARunningCommand) {
    auto t0 = Clock::now();
    {
        Collector r;
        r.runCommand("/bin/sh -c 'echo started; sleep 30'", nullptr, 3);
        ASSERT_TRUE(r.saw("started"));
    }
    EXPECT_LT(msSince(t0), 20000);  // well before the 30 s sleeps end
}

TEST(TelkCommand, RunAsAnotherUser) {
    struct passwd* pw = getpwnam("qvtest1");
    if (pw == nullptr || getuid() != 0)
        GTEST_SKIP() << "needs the sandbox's test user qvtest1 and root";
    Collector r;
    const char* env[] = {"QVX=item", "PATH=/usr/bin:/bin", nullptr};
    int code = -1;
    // The line goes to the user's shell unsplit.
    r.runUserCommandWait("id -u; id -g; pwd; echo $HOME $USER $LOGNAME $LOGIN $SHELL $QVX $PATH",
                         env, "qvtest1", &code, 3);
    EXPECT_EQ(0, code);
    EXPECT_EQ(
        "4101\n4101\n/var/qv/home/qvtest1\n/var/qv/home/qvtest1 qvtest1 qvtest1 qvtest1 /bin/sh "
        "item /usr/bin:/bin\n",
        r.out);
    EXPECT_EQ("", r.err);
    // Without a PATH item the default one applies (unless /etc/environment has one).
    r.out.clear();
    r.runUserCommandWait("echo $PATH", nullptr, "qvtest1", &code, 1);
    EXPECT_FALSE(r.out.empty());
}

TEST(TelkCommand, ArgumentVectorRunsTheProgramItselfWithItsInput) {
    struct passwd* pw = getpwnam("qvtest1");
    if (pw == nullptr || getuid() != 0)
        GTEST_SKIP() << "needs the sandbox's test user qvtest1 and root";
    const std::string big(200000, 'k');  // more than a pipe holds by default
    struct Case {
        std::vector<const char*> argv;
        const char* input;
        std::string out;
    } cases[] = {
        // No shell sees an argument: blanks, globs and substitutions stay.
        {{"printf", "[%s]", "a b", "*", "$(id -u)", "`id -u`", ";true", nullptr},
         nullptr,
         "[a b][*][$(id -u)][`id -u`][;true]"},
        {{"/bin/sh", "-c", "id -u; pwd; echo $USER; cat", nullptr},
         "fed\nlines\n",
         "4101\n/var/qv/home/qvtest1\nqvtest1\nfed\nlines\n"},
        {{"cat", nullptr}, nullptr, ""},  // no input: standard input is empty
        {{"cat", nullptr}, "", ""},
        {{"wc", "-c", nullptr}, big.c_str(), "200000\n"},
    };
    for (const auto& c : cases) {
        Collector r;
        int code = -1;
        const char* path = c.argv[0][0] == '/' ? c.argv[0] : "/usr/bin/env";
        std::vector<const char*> argv = c.argv;
        if (path[0] == '/' && c.argv[0][0] != '/') argv.insert(argv.begin(), "env");
        r.runUserArgvWait(path, argv.data(), nullptr, "qvtest1", c.input, &code, 3);
        EXPECT_EQ(0, code) << c.argv[0];
        EXPECT_EQ(c.out, r.out) << c.argv[0];
        EXPECT_EQ("", r.err) << c.argv[0];
    }
    // A program that does not exist ends with the runner's no-exec status,
    // and the runner takes a plain line afterwards.
    Collector r;
    int code = 0;
    const char* none[] = {"nothing", nullptr};
    r.runUserArgvWait("/nonexistent/qv-nothing", none, nullptr, "qvtest1", "x", &code, 3);
    EXPECT_NE(0, code);
    r.runUserCommandWait("echo again", nullptr, "qvtest1", &code, 1);
    EXPECT_EQ(0, code);
    EXPECT_EQ("again\n", r.out);
    EXPECT_THROW(r.runUserArgvWait(nullptr, none, nullptr, "qvtest1", nullptr, &code, 3),
                 CCommandInvalid);
    EXPECT_THROW(r.runUserArgvWait("/bin/true", none, nullptr, nullptr, nullptr, &code, 3),
                 CCommandNoUserName);
}

TEST(TelkCommand, UserFailures) {
    Collector r;
    // No such user: the catalogue error, and the runner is idle again.
    try {
        r.runUserCommandWait("true", nullptr, "no_such_user_qv", nullptr, 3);
        FAIL();
    } catch (CErrorException& e) {
        EXPECT_EQ(98560, e.getErrorCode());
        cu_error_t* err = e.getError();
        ASSERT_NE(nullptr, err);
        EXPECT_EQ(3, err->cu_msg_num);
        EXPECT_STREQ("no_such_user_qv", err->cu_args[0].cu_arg_value.cu_arg_char_str);
        cu_rel_error_1(err);
    }
    EXPECT_EQ(1, r.isComplete());
    struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr || getuid() != 0 || access(pw->pw_dir, F_OK) == 0)
        GTEST_SKIP() << "needs root and a user whose home does not exist";
    // Home directory unusable: 254 without capture; with capture the code
    // set never arrives and the run fails with CPipeError.
    int code = -1;
    r.runUserCommandWait("true", nullptr, "nobody", &code, 0);
    EXPECT_EQ(254, code);
    EXPECT_EQ(98305,
              errorCodeOf([&] { r.runUserCommandWait("true", nullptr, "nobody", &code, 3); }));
    EXPECT_EQ(1, r.isComplete());
}

TEST(TelkCommand, AsynchronousFailureGoesToCommandError) {
    Collector r;
    r.runUserCommand("true", nullptr, "nobody", 3);
    r.waitCompletion(nullptr);
    if (getuid() == 0 && getpwnam("nobody") && access(getpwnam("nobody")->pw_dir, F_OK) != 0) {
        EXPECT_EQ("CErrorException", r.error);
        EXPECT_EQ(-1, r.completed.load());
    }
}

TEST(TelkCommand, CancellingTheRunningThreadFreesTheRunnerAndEndsTheChild) {
    // A waiting run carried out by a thread that gets cancelled: the
    // clean-up leaves the runner idle, and the child does not outlive it.
    // The caller runs it under a lock of its own (as a monitor's update
    // thread reports a sensor), which its unwind gives back; under
    // ThreadSanitizer a cancel taken inside the runner's poll left that
    // release unseen, and the next lock looked like a double lock.
    struct Caller : CRunnable {
        explicit Caller(Collector& r) : CRunnable(0, 0, 1, 0), runner(r) {}
        void* run(void*) override {
            std::lock_guard<std::mutex> hold(lock);
            struct Unwound {
                bool& flag;
                ~Unwound() { flag = true; }
            } unwound{cancelled};
            int code;
            runner.runCommandWait("/bin/sh -c 'echo started; exec sleep 30'", nullptr, &code, 1);
            return nullptr;
        }
        Collector& runner;
        std::mutex lock;
        bool cancelled = false;  // under the lock
    };
    Collector r;
    Caller caller(r);
    auto t0 = Clock::now();
    caller.start(nullptr);
    ASSERT_TRUE(telk_test::eventually([&] {
        std::lock_guard<std::mutex> g(r.m);
        return r.out == "started\n";
    }));
    EXPECT_EQ(0, r.isComplete());
    caller.syncStop();  // cancels the thread inside the read loop
    EXPECT_EQ(1, r.isComplete());
    {
        std::lock_guard<std::mutex> hold(caller.lock);
        EXPECT_TRUE(caller.cancelled);
    }
    // The runner can be used again at once.
    int code = -1;
    r.out.clear();
    r.runCommandWait("printf again", nullptr, &code, 1);
    EXPECT_EQ("again", r.out);
    EXPECT_LT(msSince(t0), 20000);
    // No child is left: the sleeping one was killed and collected.
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST(TelkCommand, AThreadCancelledWhileItStartsACommandEndsAndLeavesNoChild) {
    // A thread that starts command after command, cancelled at moments
    // spread over a start: some cancels reach it while its child, which
    // shares the thread's memory until it execs, is still on its way to the
    // exec.  That child must not act on the thread's cancellation (it would
    // run the thread's own exit, on the thread's stack); each cancel ends
    // the thread, and no child outlives it.
    struct Starter : CRunnable {
        explicit Starter(Collector& r) : CRunnable(0, 0, 1, 0), runner(r) {}
        void* run(void*) override {
            for (;;) {
                int code;
                runner.runCommandWait("true", nullptr, &code, 1);
                ++runs;
            }
            return nullptr;
        }
        Collector& runner;
        std::atomic<int> runs{0};
    };
    Collector r;
    int runs = 0;
    for (int round = 0; round < 150; ++round) {
        Starter starter(r);
        starter.start(nullptr);
        ASSERT_TRUE(telk_test::eventually([&] { return starter.runs > 0; }));
        std::this_thread::sleep_for(std::chrono::microseconds(37 * (round % 40)));
        auto stopped = std::async(std::launch::async, [&] { starter.syncStop(); });
        if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "round " << round << ": the cancelled thread did not end";
            std::_Exit(1);  // the thread and its child are stuck: nothing to clean up
        }
        runs += starter.runs;
        ASSERT_EQ(1, r.isComplete()) << round;
        ASSERT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << round;
    }
    EXPECT_GT(runs, 150);
}

TEST(TelkCommand, UserEnvironmentFromEtcEnvironment) {
    if (getpwnam("qvtest1") == nullptr || getuid() != 0)
        GTEST_SKIP() << "needs the sandbox's test user qvtest1 and root";
    {
        std::ofstream env("/tmp/qv_environment");
        env << "# a comment=ignored\n"
               "LANG=\"C.UTF-8\"\n"
               "LC_MESSAGES=C@lft\n"
               "QVFILE=from'file'\n"
               "no equals sign\n"
               "PATH=/usr/bin:/bin:/qvfile\n";
    }
    // The sandbox has a private mount table: only this test sees the file.
    if (system("mount --bind /tmp/qv_environment /etc/environment 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot place a test /etc/environment";
    Collector r;
    int code = -1;
    r.runUserCommandWait("echo \"$LANG|${LC_MESSAGES-unset}|$QVFILE|$PATH\"", nullptr, "qvtest1",
                         &code, 1);
    EXPECT_EQ(0, code);
    EXPECT_EQ("C.UTF-8|unset|from'file'|/usr/bin:/bin:/qvfile\n", r.out);
    // A caller's PATH item still wins.
    r.out.clear();
    const char* items[] = {"PATH=/bin", nullptr};
    r.runUserCommandWait("echo $PATH", items, "qvtest1", &code, 1);
    EXPECT_EQ("/bin\n", r.out);
    system("umount /etc/environment");
}
