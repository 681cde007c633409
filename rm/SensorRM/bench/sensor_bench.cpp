// sensorrm_bench: the cost of sensor runs, in the sandbox
// (tools/sandbox build/bin/sensorrm_bench [SECONDS]).
//
// 100 sensors with the command `true`, all monitored at RefreshInterval 10
// (1 s at the manager's time scale 0.1), under the hub and the controller:
// the runs per second cmdgauged makes and its own CPU per 100 runs (its
// threads, not the commands).  Beside it, in the same run:
//  - the floor: a plain fork, exec of "/bin/sh -c true" and wait per run,
//    the CPU of the process that forks;
//  - monit (Debian's package), the same 100 programs as `check program` at
//    its shortest cycle (1 s): its runs per second (counted in a verbose
//    pass, which logs each run) and its own CPU per 100 runs (a quiet pass,
//    as it runs at a site).
// The ratios of cmdgauged's CPU per 100 runs to the floor's and to monit's
// are printed last.
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "sensor_node.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSensors = 100;
const std::string kBin = QV_BIN_DIR;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "sensorrm_bench: %s\n", what.c_str());
    std::exit(1);
}

// A process's own CPU (user and system, its threads, not its children), s.
double CpuSeconds(pid_t pid) {
    const std::string stat = qvtest::slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < stat.size()) {
        const size_t end = stat.find(' ', at);
        f.push_back(stat.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // Fields from the state (field 3): utime is 14, stime 15.
    if (f.size() < 13) return -1;
    return (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK));
}

// Seconds since midnight, local time, as the trace shows its records' times.
double DayNow() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    return t.tm_hour * 3600.0 + t.tm_min * 60.0 + t.tm_sec + tv.tv_usec / 1e6;
}

// The runs the manager traced between two times of day, and whether the
// trace still reaches back to the first (the ring keeps its last records).
struct Counted {
    long runs = 0;
    bool whole = false;
};
Counted TracedRuns(double from, double to) {
    Counted c;
    bool first = true;
    for (const std::string& line : qvtest::lines_of(sensornode::managerTrace())) {
        int h = 0, m = 0;
        double s = 0;
        if (std::sscanf(line.c_str(), " %d:%d:%lf", &h, &m, &s) != 3) continue;
        const double t = h * 3600.0 + m * 60.0 + s;
        if (first) c.whole = t <= from;
        first = false;
        if (t >= from && t <= to && line.find("\": exit code ") != std::string::npos) ++c.runs;
    }
    return c;
}

struct Result {
    double runsPerSecond = 0;
    double cpuPer100 = 0;  // ms
};

Result Cmdgauged(double seconds) {
    pid_t master = -1;
    setenv("QV_TIME_SCALE", "0.25", 1);
    if (std::string e = sensornode::prepare(master, "0.1"); !e.empty()) Fail(e);
    sensornode::fresh();
    const std::string hub = sensornode::shell(kBin + "/subsysstart -s qvrmc -e '" +
                                              sensornode::hubEnvironment("0.25") + "'");
    if (!qvtest::eventually([] {
            return sensornode::program("deflister", {"-c", "Zyb.Sensor"}).status == 0;
        }))
        Fail("the hub does not answer: " + hub);
    std::vector<std::string> defines, pairs;
    for (int i = 0; i < kSensors; ++i) {
        const std::string name = "s" + std::to_string(i);
        defines.push_back("Zyb.Sensor::Name::" + name + "::Command::true::RefreshInterval::10");
        pairs.insert(pairs.end(), {name, "ExitValue > 0"});
    }
    const qvtest::RunResult made = sensornode::program("resmaker", defines);
    if (made.status != 0) Fail("resmaker: " + made.err);
    std::vector<std::string> argv = {kBin + "/sensorwatch"};
    argv.insert(argv.end(), pairs.begin(), pairs.end());
    const std::string log = "/var/qv/bench.watch";
    const pid_t watcher = qvtest::start_logged(argv, log);
    if (!qvtest::eventually(
            [&] { return qvtest::lines_of(qvtest::slurp(log)).size() >= size_t(kSensors); }))
        Fail("the registrations were not answered: " + qvtest::slurp(log));
    const int pid = sensornode::subsystemPid("cmdgauged");
    if (pid <= 0) Fail("cmdgauged is not running");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every sensor on its interval
    const double from = DayNow();
    const double cpu0 = CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = CpuSeconds(pid);
    const double to = DayNow();
    const Counted c = TracedRuns(from, to);
    if (!c.whole) Fail("the trace no longer reaches back to the window: take fewer seconds");
    kill(watcher, SIGTERM);
    waitpid(watcher, nullptr, 0);
    sensornode::shell(kBin + "/subsyshalt -s qvrmc");
    qvtest::eventually([] { return sensornode::subsystemPid("cmdgauged") <= 0; });
    qvtest::stop_controller(master);
    Result r;
    r.runsPerSecond = double(c.runs) / (to - from);
    r.cpuPer100 = c.runs > 0 ? (cpu1 - cpu0) * 1000.0 * 100.0 / double(c.runs) : 0;
    return r;
}

// The floor: fork, exec and wait, back to back.
Result Floor(int runs) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", "true", static_cast<char*>(nullptr));
            _exit(127);
        }
        waitpid(child, nullptr, 0);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    getrusage(RUSAGE_SELF, &after);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu =
        sec(after.ru_utime) - sec(before.ru_utime) + sec(after.ru_stime) - sec(before.ru_stime);
    return {double(runs) / wall, cpu * 1000.0 * 100.0 / runs};
}

// One pass of monit over `seconds`: its CPU, and the runs its verbose log
// counts (0 when quiet).
struct MonitPass {
    double cpu = 0;
    long runs = 0;
    double wall = 0;
};
MonitPass Monit(double seconds, bool verbose) {
    const std::string dir = "/var/qv/monit";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string rc = "set daemon 1\nset logfile " + dir + "/monit.log\nset pidfile " + dir +
                     "/monit.pid\nset idfile " + dir + "/monit.id\nset statefile " + dir +
                     "/monit.state\n";
    for (int i = 0; i < kSensors; ++i)
        rc += "check program p" + std::to_string(i) +
              " with path \"/bin/sh -c true\"\n  if status != 0 then alert\n";
    std::ofstream(dir + "/monitrc") << rc;
    fs::permissions(dir + "/monitrc", fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> argv = {"monit", "-c", dir + "/monitrc", "-I"};
    if (verbose) argv.push_back("-v");
    const pid_t monit = qvtest::start_logged(argv, dir + "/out");
    if (monit <= 0) Fail("monit cannot be started");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t mark = qvtest::slurp(dir + "/monit.log").size();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds(monit);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = CpuSeconds(monit);
    MonitPass p;
    p.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string logged = qvtest::slurp(dir + "/monit.log").substr(mark);
    for (size_t at = logged.find("status succeeded"); at != std::string::npos;
         at = logged.find("status succeeded", at + 1))
        ++p.runs;
    p.cpu = cpu1 - cpu0;
    kill(monit, SIGTERM);
    waitpid(monit, nullptr, 0);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (getenv("QV_SANDBOX") == nullptr)
        Fail("runs in the sandbox: tools/sandbox " + std::string(argv[0]));
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (!(seconds > 0)) Fail("usage: sensorrm_bench [SECONDS]");

    const Result daemon = Cmdgauged(seconds);
    const Result floor = Floor(1000);
    std::printf(
        "cmdgauged, %d sensors of `true` monitored every 1 s: %.1f runs/s, daemon CPU "
        "%.2f ms per 100 runs\n",
        kSensors, daemon.runsPerSecond, daemon.cpuPer100);
    std::printf(
        "floor, fork + exec of /bin/sh -c true + wait: %.0f runs/s back to back, CPU "
        "%.2f ms per 100 runs\n",
        floor.runsPerSecond, floor.cpuPer100);
    const bool haveMonit = sensornode::shell("command -v monit").find("monit") != std::string::npos;
    double monitPer100 = 0;
    if (haveMonit) {
        const MonitPass counted = Monit(seconds, true);
        const MonitPass quiet = Monit(seconds, false);
        const double rate = counted.wall > 0 ? double(counted.runs) / counted.wall : 0;
        const double quietRuns = rate * quiet.wall;
        monitPer100 = quietRuns > 0 ? quiet.cpu * 1000.0 * 100.0 / quietRuns : 0;
        std::printf(
            "monit, the same %d programs as `check program` every 1 s: %.1f runs/s, "
            "daemon CPU %.2f ms per 100 runs (%.2f logging each run)\n",
            kSensors, rate, monitPer100,
            counted.runs > 0 ? counted.cpu * 1000.0 * 100.0 / counted.runs : 0.0);
    } else {
        std::printf("monit: not installed (tools/install-deps installs it)\n");
    }
    std::printf("ratio cmdgauged / floor (daemon CPU per run): %.2f\n",
                floor.cpuPer100 > 0 ? daemon.cpuPer100 / floor.cpuPer100 : 0.0);
    if (haveMonit)
        std::printf("ratio cmdgauged / monit (daemon CPU per run): %.2f\n",
                    monitPer100 > 0 ? daemon.cpuPer100 / monitPer100 : 0.0);
    return 0;
}
