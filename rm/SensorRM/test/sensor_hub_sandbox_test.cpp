// cmdgauged as an install runs it: the hub monitord (subsystem "qvrmc" of
// the real controller) starts it through its definition file at the first
// command for Zyb.Sensor, and clients reach it through the hub with the
// command-line programs and a monitoring client, as root and as qvtest1.
// The sensors are shell scripts and command lines that read files the test
// writes; the manager runs with the time scale 0.1, so a refresh interval of
// 10 s is one of 1 s and the shortest run limit (60 s) one of 6 s.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "sandbox_support.h"
#include "sensor_node.h"

namespace {

using sensornode::fakeSensor;
using sensornode::kFiles;
using sensornode::program;
using sensornode::writeFile;

// The shortest run limit, at the time scale: a hanging command is ended
// no sooner.
constexpr auto kRunLimit = std::chrono::seconds(6);

// Whether the subsystem has come to rest (one still active is stopped).
bool Inoperative(const std::string& name) {
    return qvtest::eventually([&] {
        const std::string s = sh(bin("subsysls") + " -s " + name);
        if (s.find("active") != std::string::npos && s.find("inoperative") == std::string::npos)
            sh(bin("subsyshalt") + " -s " + name);
        return s.find("inoperative") != std::string::npos;
    });
}

// What a subsystem that does not come to rest is doing: the controller's
// view, its threads' waits (their stacks where gdb is installed) and the end
// of the manager's trace.
std::string WhyNotAtRest(const std::string& name) {
    std::string out = sh(bin("subsysls") + " -s " + name);
    const int pid = sensornode::subsystemPid(name, true);
    if (pid > 0) {
        // Each thread's wait, system call and kernel stack; then the same of
        // the manager's children (a command's start that never reached its
        // exec holds its starting thread in the clone).
        auto task = [](const std::filesystem::path& t) {
            return t.filename().string() + " " + qvtest::slurp(t / "comm") + "  " +
                   qvtest::slurp(t / "wchan") + "\n  syscall " + qvtest::slurp(t / "syscall") +
                   qvtest::slurp(t / "stack");
        };
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code e;
        for (const auto& t : std::filesystem::directory_iterator(tasks, e)) out += task(t.path());
        for (const auto& p : std::filesystem::directory_iterator("/proc", e)) {
            const std::string stat = qvtest::slurp(p.path() / "stat");
            const size_t paren = stat.rfind(')');  // the name may hold blanks
            if (paren == std::string::npos) continue;
            std::istringstream rest(stat.substr(paren + 1));
            std::string state;
            int parent = 0;
            if (rest >> state >> parent && parent == pid)
                out += "child " + state + " " + task(p.path()) + "  cmdline " +
                       qvtest::slurp(p.path() / "cmdline") + "\n";
        }
        if (access("/usr/bin/gdb", X_OK) == 0)
            out += sh("/usr/bin/gdb -p " + std::to_string(pid) +
                      " -batch -ex 'thread apply all bt 25' 2>&1");
    }
    const std::string trace = sensornode::managerTrace();
    return out + "-- the manager's trace, its end:\n" +
           trace.substr(trace.size() > 4000 ? trace.size() - 4000 : 0);
}

std::string Define(const std::string& name, const std::string& command,
                   const std::string& more = "") {
    return "Zyb.Sensor::Name::" + name + "::Command::" + command + "::RefreshInterval::10" + more;
}

// A sensor that prints Int32=4, but first hangs while kFiles/NAME.hang is
// there, kFiles/NAME.hanging telling that it does.
std::string HangingSensor(const std::string& name, unsigned refreshInterval) {
    const std::string f = kFiles + "/" + name;
    return "Zyb.Sensor::Name::" + name + "::Command::while [ -e " + f + ".hang ]; do touch " + f +
           ".hanging; sleep 1; done; echo Int32=4::RefreshInterval::" +
           std::to_string(refreshInterval);
}

// A monitoring client, its events in a log of its own.
class Watcher {
  public:
    // Pairs of sensor name and expression.
    explicit Watcher(const std::vector<std::string>& pairs) {
        static int n = 0;
        log_ = "/var/qv/watch." + std::to_string(++n) + ".log";
        unlink(log_.c_str());
        std::vector<std::string> argv = {bin("sensorwatch")};
        argv.insert(argv.end(), pairs.begin(), pairs.end());
        pid_ = qvtest::start_logged(argv, log_);
    }
    ~Watcher() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Whether all `n` registrations were answered without an error.
    bool registered(size_t n) {
        if (!qvtest::eventually([&] { return count("registered::") >= n; })) return false;
        return count("::0x0\n") >= n;
    }
    // The client's exit status once it has ended by itself (waited for);
    // -1 when it did not end.
    int status() {
        int st = 0;
        if (pid_ <= 0 || !qvtest::eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }))
            return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Whether the event line came (waited for).
    bool saw(const std::string& line) { return qvtest::wait_text(log_, line + "\n"); }
    // How many lines of the log hold `text`.
    size_t count(const std::string& text) const { return count_of(qvtest::slurp(log_), text); }
    std::string log() const { return qvtest::slurp(log_); }
    const std::string& path() const { return log_; }

  private:
    std::string log_;
    pid_t pid_ = -1;
};

class SensorHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);  // the controller's own waits
        ASSERT_EQ("", sensornode::prepare(master_, "0.1"));
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        if (!all_users_mapped()) GTEST_SKIP() << "needs real root to run commands as other users";
        sensornode::fresh();
        hub_ = std::make_unique<Daemon>("qvrmc", "", sensornode::hubEnvironment("0.25"));
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            return program("deflister", {"-c", "Zyb.Sensor"}).status == 0;
        }));
    }
    void TearDown() override {
        if (!hub_) return;
        hub_.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        // The hub's end stops cmdgauged through its stop command.
        EXPECT_TRUE(Inoperative("cmdgauged")) << WhyNotAtRest("cmdgauged");
        for (const std::string& f : {sensornode::kOut, sensornode::kHubOut}) {
            EXPECT_EQ("", qvtest::sanitizer_report(f));
        }
    }

    // Defines one sensor; its handle line.
    static std::string make(const std::string& operand) {
        const qvtest::RunResult r = program("resmaker", {operand});
        EXPECT_EQ(0, r.status) << operand << "\n" << r.err << qvtest::slurp(sensornode::kOut);
        return r.out;
    }
    // The listed attributes of the sensor NAME, as reslister prints them.
    static std::string list(const std::string& name, const std::string& attrs,
                            bool asTestUser = false) {
        const qvtest::RunResult r =
            program("reslister", {"-s", "Zyb.Sensor::Name=='" + name + "'::" + attrs}, asTestUser);
        EXPECT_EQ(0, r.status) << r.err;
        return r.out;
    }
    static bool traced(const std::string& text) {
        return qvtest::eventually(
            [&] { return sensornode::managerTrace().find(text) != std::string::npos; });
    }

    static inline pid_t master_ = -1;
    std::unique_ptr<Daemon> hub_;
};

// ---- values -------------------------------------------------------------------------------

// The output's values reach a monitoring client, and a run reports only the
// values that changed.
TEST_F(SensorHub, MonitoredValuesFollowTheOutput) {
    writeFile("v", "Int32=5\nString='a b'\n");
    make(Define("v", "cat " + kFiles + "/v"));
    Watcher w({"v", "Int32 >= -1000", "v", "String != \"-\""});
    ASSERT_TRUE(w.registered(2)) << w.log();
    ASSERT_TRUE(w.saw("event::v::Int32::5")) << w.log();
    ASSERT_TRUE(w.saw("event::v::String::a b")) << w.log();
    writeFile("v", "Int32=7\n");
    ASSERT_TRUE(w.saw("event::v::Int32::7")) << w.log();
    // A String event of that run would have come with Int32's.
    writeFile("v", "Int32=8\n");
    ASSERT_TRUE(w.saw("event::v::Int32::8")) << w.log();
    EXPECT_EQ(1u, w.count("::String::")) << w.log();
    EXPECT_EQ("8::a b::0\n", list("v", "Int32::String::ExitValue"));
}

// A client that ends on an error (its registration fails: no such sensor,
// an expression the hub refuses; or its hub goes away) ends with status 1
// and its session ended: nothing of it is left for the leak checker.
TEST_F(SensorHub, AClientThatEndsOnAnErrorEndsItsSession) {
    writeFile("v", "Int32=5\n");
    make(Define("v", "cat " + kFiles + "/v"));
    const struct {
        const char* name;
        const char* expression;
        const char* line;
    } cases[] = {{"nosuch", "Int32 > 0", "registered::nosuch::no such sensor"},
                 {"v", "NoSuchAttribute > 0", "registered::v::0x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watcher w({c.name, c.expression});
        EXPECT_EQ(1, w.status()) << w.log();
        EXPECT_NE(std::string::npos, w.log().find(c.line)) << w.log();
        EXPECT_EQ("", qvtest::sanitizer_report(w.path()));
    }
    // A client whose hub goes away ends on the failed dispatch.
    Watcher w({"v", "Int32 > 0"});
    ASSERT_TRUE(w.registered(1)) << w.log();
    hub_.reset();
    EXPECT_EQ(1, w.status()) << w.log();
    EXPECT_EQ("", qvtest::sanitizer_report(w.path()));
    EXPECT_TRUE(stopped("qvrmc"));
    EXPECT_TRUE(Inoperative("cmdgauged"));
}

// ---- who runs the command ----------------------------------------------------------------

TEST_F(SensorHub, TheCommandRunsAsItsUserOrAsGuest) {
    const struct {
        const char* name;
        const char* user;
        const char* who;
    } cases[] = {{"named", "::UserName::qvtest1", "qvtest1"},
                 {"absent", "", "guest"},
                 {"empty", "::UserName::\"\"", "guest"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string who = kFiles + "/" + c.name + ".who";
        make(Define(c.name, "id -un > " + who, c.user));
        // A query runs the command.
        EXPECT_EQ("0\n", list(c.name, "ExitValue"));
        EXPECT_EQ(std::string(c.who) + "\n", qvtest::slurp(who));
    }
}

// ---- define errors -----------------------------------------------------------------------

TEST_F(SensorHub, BadDefinesAreRefusedAndStoreNothing) {
    make(Define("taken", "true"));
    const std::string node = "0x" + std::string(16, '0');
    const struct {
        const char* what;
        std::string operand;
        const char* error;  // part of the error line
    } cases[] = {
        {"a control character in the name", Define("a\tb", "true"), "2633-010"},
        {"an empty name", Define("\"\"", "true"), "2633-011"},
        {"a duplicate name", Define("taken", "true"), "2633-012"},
        {"an empty command", Define("c1", "\"\""), "2633-013"},
        {"a control character in the command", Define("c2", "true\x01"), "2633-013"},
        {"a refresh interval of 9", "Zyb.Sensor::Name::r::Command::true::RefreshInterval::9",
         "2633-015"},
        {"ErrorExitValue 3", Define("e", "true", "::ErrorExitValue::3"), "2633-014"},
        {"an unknown user", Define("u1", "true", "::UserName::nosuchuser"), "2633-016"},
        {"a user of uid 0", Define("u2", "true", "::UserName::root"), "2633-016"},
        {"ResourceHandle given", Define("h", "true", "::ResourceHandle::0x6030 0x0000 0 0 0 0"),
         "2633-001"},
        {"Command missing", "Zyb.Sensor::Name::m::RefreshInterval::10", "2633-008"},
        {"NodeIDs of another node", Define("n1", "true", "::NodeIDs::{12345}"), "::65551::"},
        {"two NodeIDs", Define("n2", "true", "::NodeIDs::{1,2}"), "::65551::"},
        // The hub answers this one itself; only a caller that bypasses it
        // meets the manager's 2633-004.
        {"an id given twice", Define("d", "true", "::Name::d"), "2610-337"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qvtest::RunResult r = program("resmaker", {c.operand});
        EXPECT_EQ(1, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
    }
    // A name of spaces is not blank, and 10 s is a refresh interval.
    make(Define("   ", "true"));
    const qvtest::RunResult r = program("reslister", {"-s", "Zyb.Sensor::::Name"});
    std::vector<std::string> names = qvtest::lines_of(r.out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::vector<std::string>({"   ", "taken"}), names) << r.out << r.err;
}

// ---- failed runs -------------------------------------------------------------------------

// A run that fails by the error exit value is dropped when monitored (no
// value of it reported, ExitValue kept) and answered on request, its error
// traced; a command killed by a signal has failed.
TEST_F(SensorHub, FailedRunsAreDroppedWhenMonitoredAndAnsweredOnRequest) {
    writeFile("fz", "Int32=1\n");
    writeFile("fz.code", "3\n");
    make(Define("fz", fakeSensor("fz"), "::ErrorExitValue::2"));
    make(Define("fz-asked", fakeSensor("fz"), "::ErrorExitValue::2"));
    make(Define("killed", "kill -9 $$"));
    Watcher w({"fz", "ExitValue >= 0", "fz", "Int32 > -1000"});
    ASSERT_TRUE(w.registered(2)) << w.log();
    ASSERT_TRUE(w.saw("event::fz::ExitValue::3")) << w.log();
    ASSERT_TRUE(w.saw("event::fz::Int32::1")) << w.log();
    // Exit code 0 fails under ErrorExitValue 2: two monitored runs after
    // the change report nothing.  The code changes first, so that no run
    // between the two writes prints the new value with the old code.
    const auto failedRuns = [] {
        return count_of(sensornode::managerTrace(), "sensor \"fz\": exit code 0, a failed run");
    };
    writeFile("fz.code", "0\n");
    writeFile("fz", "Int32=2\n");
    const size_t before = failedRuns();
    ASSERT_TRUE(qvtest::eventually([&] { return failedRuns() >= before + 2; }));
    EXPECT_EQ(1u, w.count("::ExitValue::")) << w.log();
    EXPECT_EQ(1u, w.count("::Int32::")) << w.log();
    // Asked for, the same run answers its values and traces its error.
    EXPECT_EQ("2::0\n", list("fz-asked", "Int32::ExitValue"));
    EXPECT_TRUE(traced("2633-009 Command for sensor fz-asked returned exit code 0."));
    EXPECT_EQ("137\n", list("killed", "ExitValue"));
    EXPECT_TRUE(traced("2633-009 Command for sensor killed returned exit code 137."));
}

// A command that hangs is ended at its limit, and meanwhile the monitored
// reports of another sensor keep coming from their own thread.
TEST_F(SensorHub, AHangingCommandIsEndedAtItsLimitWhileOtherSensorsGoOn) {
    make(Define("ticker", "date +Int64=%s%N"));
    writeFile("slow", "Int32=4\n");
    writeFile("slow.hang", "");
    make(Define("slow", fakeSensor("slow")));
    Watcher w({"ticker", "Int64 > 0"});
    ASSERT_TRUE(w.registered(1)) << w.log();
    ASSERT_TRUE(qvtest::eventually([&] { return w.count("event::ticker::") >= 1; })) << w.log();
    const auto started = std::chrono::steady_clock::now();
    auto asked = std::async(std::launch::async, [] { return list("slow", "ExitValue::Int32"); });
    ASSERT_TRUE(qvtest::eventually([] { return sensornode::countProcesses("sleep 600") == 1; }));
    const size_t before = w.count("event::ticker::");
    EXPECT_TRUE(qvtest::eventually([&] { return w.count("event::ticker::") >= before + 2; }))
        << w.log();
    // Inside the limit the hanging command is still there (a machine slow
    // enough to reach the limit first proves nothing here).
    const auto meanwhile = std::chrono::steady_clock::now() - started;
    const int hanging = sensornode::countProcesses("sleep 600");
    if (meanwhile < kRunLimit - std::chrono::milliseconds(500)) {
        EXPECT_EQ(1, hanging) << "the ticker's events came meanwhile";
    }
    // Killed (137) at the limit: a failed run, whose values are answered.
    EXPECT_EQ("137::0\n", asked.get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, kRunLimit - std::chrono::seconds(1));
    EXPECT_TRUE(traced("the command of sensor \"slow\" was ended at its limit of 60 s"));
    EXPECT_EQ(0, sensornode::countProcesses("sleep 600"));
}

// Queries whose runs hang hold up no other client: another client's query
// of another sensor is answered while two of them go on (the manager's
// dispatcher and the library's reader held both before, and the third
// query waited for the first run's limit); each is answered once its
// command ends.  The hanging sensors' limit (RefreshInterval 200: 20 s at
// the time scale) is far beyond that wait.
TEST_F(SensorHub, HangingRunsOnRequestHoldUpNoOtherClientsQuery) {
    writeFile("quick", "Int32=3\n");
    make(Define("quick", "cat " + kFiles + "/quick"));
    std::vector<std::future<std::string>> asked;
    for (const std::string name : {"h1", "h2"}) {
        make(HangingSensor(name, 200));
        writeFile(name + ".hang", "");
        const std::string f = kFiles + "/" + name;
        asked.push_back(
            std::async(std::launch::async, [name] { return list(name, "ExitValue::Int32"); }));
        ASSERT_TRUE(qvtest::eventually([&] { return std::filesystem::exists(f + ".hanging"); }));
    }
    EXPECT_EQ("3\n", list("quick", "Int32"));
    for (auto& a : asked)
        EXPECT_EQ(std::future_status::timeout, a.wait_for(std::chrono::seconds(0)))
            << "the other query was answered only once a hanging run had ended";
    for (const std::string name : {"h1", "h2"})
        std::filesystem::remove(kFiles + "/" + name + ".hang");
    for (auto& a : asked) EXPECT_EQ("0::4\n", a.get());
}

// A sensor removed while its monitored run hangs has its command ended with
// it, not at the run's limit (RefreshInterval 100: 10 s at the time scale,
// the monitor's interval as well): the library keeps the removed object a
// while, and nothing else ended its run.
TEST_F(SensorHub, ARemovedSensorsRunEndsWithIt) {
    const std::string f = kFiles + "/gone";
    make(HangingSensor("gone", 100));
    Watcher w({"gone", "Int32 > 0"});
    ASSERT_TRUE(w.registered(1)) << w.log();
    ASSERT_TRUE(w.saw("event::gone::Int32::4")) << w.log();
    // The monitor's next run hangs.
    writeFile("gone.hang", "");
    ASSERT_TRUE(qvtest::eventually([&] { return std::filesystem::exists(f + ".hanging"); }));
    const qvtest::RunResult r = program("resremover", {"-s", "Zyb.Sensor::Name=='gone'"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(traced("sensor \"gone\": exit code 137"));
    EXPECT_EQ(std::string::npos,
              sensornode::managerTrace().find("the command of sensor \"gone\" was ended at its"));
}

// A query whose sensor is removed while its run hangs is answered by the
// hub at the removal; the manager's late answer to the hub's start of
// monitoring, for a resource the hub no longer has, is dropped: the hub
// goes on serving clients (it ended on that answer before).
TEST_F(SensorHub, ALateAnswerForARemovedSensorLeavesTheHubServing) {
    writeFile("quick", "Int32=3\n");
    make(Define("quick", "cat " + kFiles + "/quick"));
    make(HangingSensor("asked", 200));
    writeFile("asked.hang", "");
    auto asked = std::async(std::launch::async, [] {
        return program("reslister", {"-s", "Zyb.Sensor::Name=='asked'::Int32"});
    });
    ASSERT_TRUE(
        qvtest::eventually([] { return std::filesystem::exists(kFiles + "/asked.hanging"); }));
    const qvtest::RunResult removed = program("resremover", {"-s", "Zyb.Sensor::Name=='asked'"});
    EXPECT_EQ(0, removed.status) << removed.err;
    const qvtest::RunResult r = asked.get();
    EXPECT_NE(std::string::npos, r.err.find("2610-401")) << r.out << r.err;
    // The ended run is answered to the hub; an answer of the same manager
    // behind it is read after it.
    EXPECT_TRUE(traced("sensor \"asked\": exit code 137"));
    EXPECT_EQ("3\n", list("quick", "Int32"));
    EXPECT_EQ("quick\n", program("reslister", {"-s", "Zyb.Sensor::::Name"}).out);
    EXPECT_GT(sensornode::subsystemPid("qvrmc"), 0);
}

// A command whose child left its process group and holds the output open
// is ended at its limit all the same: the run is answered with what it
// wrote (the child's pid), and the manager still stops.
TEST_F(SensorHub, ARunWhoseOutputAChildOutsideItsGroupHoldsEndsAtItsLimit) {
    make(Define("escaped", "setsid /bin/sh -c 'echo Int32=$$; exec sleep 700' &"));
    const std::string answer = list("escaped", "ExitValue::Int32");
    const size_t at = answer.find("::");
    const pid_t escaped =
        at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(answer.c_str() + at + 2));
    // The child outside the group is still there (no kill of the run reaches
    // it), holding the pipes the run no longer waits for.  Only the answered
    // run's child is looked at: the monitor's turn that came due during the
    // run runs the command again once the answer is out, until the stop of
    // the monitoring ends it, and whether its shell got as far as a child of
    // its own by then is a matter of timing.
    std::string held =
        escaped > 0 ? qvtest::slurp("/proc/" + std::to_string(escaped) + "/cmdline") : "";
    for (char& c : held)
        if (c == '\0') c = ' ';
    if (escaped > 0) kill(escaped, SIGKILL);
    EXPECT_EQ(0u, answer.find("0::")) << answer;
    EXPECT_GT(escaped, 0) << answer;
    EXPECT_EQ("sleep 700 ", held);
    EXPECT_TRUE(traced("the command of sensor \"escaped\" was ended at its limit of 60 s"));
}

// ---- rename, access, restart and stop --------------------------------------------------------

// A rename changes the name the trace and the duplicate check use, and the
// sensor keeps it across a restart of the manager.
TEST_F(SensorHub, ARenameIsTheSensorsNameEverywhere) {
    make(Define("old", "exit 1"));
    make(Define("other", "true"));
    qvtest::RunResult r = program("reschanger", {"-s", "Zyb.Sensor::Name=='old'::Name::new"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("1\n", list("new", "ExitValue"));
    EXPECT_TRUE(traced("2633-009 Command for sensor new returned exit code 1."));
    r = program("resmaker", {Define("new", "true")});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("2633-012 Sensor name \"new\" is already defined."))
        << r.err;
    // A new name is checked as a define's: another sensor's, one with a
    // control character (a line end would have gone into the trace and
    // every 2633-009 as written) and a blank one are refused.
    const struct {
        const char* what;
        std::string name;
        const char* error;
    } refused[] = {{"another sensor's", "new", "2633-012"},
                   {"a line end", "x\n[00:00:00] a line of the caller's", "2633-010"},
                   {"a tab", "a\tb", "2633-010"},
                   {"empty", "\"\"", "2633-011"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        r = program("reschanger", {"-s", "Zyb.Sensor::Name=='other'::Name::" + c.name});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
    }
    EXPECT_EQ("true\n", list("other", "Command"));
    // Started again (the hub waits for a manager it started once to
    // announce itself), it serves what it stored.
    sh(bin("subsyshalt") + " -s cmdgauged");
    ASSERT_TRUE(Inoperative("cmdgauged"));
    sh(bin("subsysstart") + " -s cmdgauged");
    ASSERT_TRUE(qvtest::eventually([] {
        return program("reslister", {"-s", "Zyb.Sensor::Name=='new'::Name::Command"}).out ==
               "new::exit 1\n";
    }));
    EXPECT_EQ("1\n", list("new", "ExitValue"));
}

// A stored sensor is served again after a restart, but its user is checked
// as a define checks it: one whose stored user is now of uid 0, or unknown,
// is listed and answered without running its command, and the trace says
// why; a sensor whose user passes runs as before.
TEST_F(SensorHub, AStoredSensorsUserIsCheckedAgainAfterARestart) {
    const struct {
        const char* name;
        const char* storedUser;  // the row's UserName while the manager is stopped
        const char* who;         // who the command ran as, "" for not run
        int error;               // the refusal's errno, 0 for none
    } cases[] = {{"now-root", "root", "", 1},
                 {"now-gone", "nosuchuser", "", 2},
                 {"still-good", "qvtest1", "qvtest1", 0}};
    for (const auto& c : cases)
        make(Define(c.name, "id -un > " + kFiles + "/" + c.name + ".who", "::UserName::qvtest1"));
    sh(bin("subsyshalt") + " -s cmdgauged");
    ASSERT_TRUE(Inoperative("cmdgauged"));
    for (const auto& c : cases) {
        const qvtest::RunResult r =
            program("regcellset", {"-s", std::string("/Zyb/Sensor/Resources::Name=='") + c.name +
                                             "'::UserName::" + c.storedUser});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    sh(bin("subsysstart") + " -s cmdgauged");
    ASSERT_TRUE(qvtest::eventually([] {
        return program("reslister", {"-s", "Zyb.Sensor::Name=='now-root'::Name"}).out ==
               "now-root\n";
    }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string who = kFiles + "/" + c.name + ".who";
        EXPECT_EQ("0\n", list(c.name, "ExitValue"));
        EXPECT_EQ(c.who[0] == '\0' ? "" : std::string(c.who) + "\n", qvtest::slurp(who));
        if (c.error != 0) {
            EXPECT_TRUE(traced(std::string("stored sensor \"") + c.name + "\": its user \"" +
                               c.storedUser + "\" is not valid"))
                << sensornode::managerTrace();
            EXPECT_TRUE(
                traced("2633-016 The user name specified for running the sensor command "
                       "is not valid, errno=" +
                       std::to_string(c.error) + "."))
                << sensornode::managerTrace();
        }
    }
}

// Under the hub's built-in access lines only root of the node defines; any
// local user reads.
TEST_F(SensorHub, OnlyRootDefinesAndEveryoneReads) {
    qvtest::RunResult r = program("resmaker", {Define("mine", "true")}, true);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("2610-418")) << r.err;
    writeFile("y", "Int32=3\n");
    make(Define("y", "cat " + kFiles + "/y"));
    EXPECT_EQ("y::3\n", list("y", "Name::Int32", true));
    r = program("reslister", {"-s", "Zyb.Sensor::::Name"});
    EXPECT_EQ("y\n", r.out);
    // The refused define never reached the manager.
    EXPECT_EQ(std::string::npos, sensornode::managerTrace().find("\"mine\""));
}

// A stop while three commands hang ends the manager at once, and with it
// every command it ran.
TEST_F(SensorHub, AStopEndsTheDaemonAndItsCommands) {
    std::vector<std::string> pairs;
    for (const std::string n : {"h1", "h2", "h3"}) {
        writeFile(n, "Int32=1\n");
        make(Define(n, fakeSensor(n)));
        pairs.insert(pairs.end(), {n, "Int32 > 0"});
    }
    Watcher w(pairs);
    ASSERT_TRUE(w.registered(3)) << w.log();
    // No run that hangs began before this.
    const auto hung = std::chrono::steady_clock::now();
    for (const std::string n : {"h1", "h2", "h3"}) writeFile(n + ".hang", "");
    ASSERT_TRUE(qvtest::eventually([] { return sensornode::countProcesses("sleep 600") == 3; }));
    const auto asked = std::chrono::steady_clock::now();
    sh(bin("subsyshalt") + " -s cmdgauged");
    ASSERT_TRUE(Inoperative("cmdgauged"));
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_LT(ended - asked, std::chrono::seconds(30));
    // Gone with the daemon: no limit can end them any more.
    EXPECT_EQ(0, sensornode::countProcesses("sleep 600"));
    // Ended before any run could reach its limit, the stop ended them (a
    // machine slow enough to reach the limit first proves nothing here).
    if (ended - hung < kRunLimit - std::chrono::milliseconds(500)) {
        EXPECT_EQ(std::string::npos, sensornode::managerTrace().find("at its limit"))
            << "the stop ended them, not their limit";
    }
}

// ---- intervals past 2^31 s, the manager unscaled ----------------------------------------------

// The manager at its real time: RefreshInterval takes any 32-bit value, and
// one past 2^31 s is only scaled down below that under a test's time scale.
class SensorHubUnscaled : public SensorHub {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);  // the controller's own waits
        ASSERT_EQ("", sensornode::prepare(master_, "1"));
    }
};

// Such a sensor's run has a limit of that length, and its monitoring that
// interval: neither wraps round to a moment (every run ended as it began,
// exit code 137) or to a second (a run every second).
TEST_F(SensorHubUnscaled, AnIntervalPast2To31SecondsIsKeptAsLongAsItIs) {
    for (const char* interval : {"2147483648", "4294967295"}) {
        SCOPED_TRACE(interval);
        const std::string name = std::string("asked-") + interval;
        make("Zyb.Sensor::Name::" + name + "::Command::echo Int32=8::RefreshInterval::" + interval);
        EXPECT_EQ("8::0\n", list(name, "Int32::ExitValue"));
    }
    const std::string runs = kFiles + "/watched.runs";
    make("Zyb.Sensor::Name::watched::Command::echo run >> " + runs +
         "; echo Int32=9::RefreshInterval::4294967295");
    Watcher w({"watched", "Int32 >= -1000"});
    ASSERT_TRUE(w.registered(1)) << w.log();
    ASSERT_TRUE(w.saw("event::watched::Int32::9")) << w.log();
    // A wrapped interval ran the command every second.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ("run\n", qvtest::slurp(runs));
    const std::string trace = sensornode::managerTrace();
    EXPECT_EQ(std::string::npos, trace.find("at its limit")) << trace;
}

}  // namespace
