// sysinfod_bench [ROUNDS]
// tools/sandbox build/bin/sysinfod_bench --hub
//
// Without --hub: the cost of one host report's sampling (the four
// data groups and the processor computation, as Zyb.Host does for a report
// of its metrics, and one device record), next to procps `vmstat 1`, which
// samples the same "/proc" files once a second (its CPU per sample), and
// `cat` of those files (the floor of a process that only reads them).  The
// ratio of the report's CPU to vmstat's per sample is printed last.
//
// With --hub (in the sandbox): sysinfod started by the real hub, four host
// metrics and twenty device counters (ten of each of two interfaces)
// monitored by clients through the hub, and the daemon's CPU over 10 s, next
// to the CPU of `vmstat 1` over the same 10 s; the ratio is printed last.
//
// With --programs (in the sandbox): Zyb.Program with 1,000 and 10,000
// processes in the namespace (a tenth named "sleep", half of them
// qvtest1's) and 1 or 50 monitored programs, the manager at QV_TIME_SCALE
// 0.1 (a scan and a check each second): its CPU per 10 s of the real
// cadence (one scan and one check) next to one run of procps `ps -e` and of
// `pgrep -u qvtest1 sleep` over the same table; then the start and end
// detection latencies (p50, p99) of a qvtest1 sleep at that cadence, also
// given at the real one (times 10).  The ratio to pgrep is printed last.
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_node.h"
#include "hostperf/hostperf.h"
#include "program_client.h"
#include "qvtest/controller.h"

namespace {

double CpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// CPU seconds (user + system) of a child running the command line.
double ChildCpu(const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The whole command's output, a list's too, goes nowhere.
        execl("/bin/sh", "sh", "-c", ("{ " + command + "; } >/dev/null 2>&1").c_str(),
              (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// CPU time of a running process, its threads summed, s: the scheduler's
// nanosecond counts (the clock ticks of /proc/PID/stat are too coarse for a
// daemon that runs a few milliseconds in 10 s).
double ProcessCpu(pid_t pid) {
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (!std::filesystem::exists(tasks)) return -1;
    for (const auto& t : std::filesystem::directory_iterator(tasks)) {
        unsigned long long ns = 0;
        if (std::sscanf(qvtest::slurp(t.path().string() + "/schedstat").c_str(), "%llu", &ns) == 1)
            total += double(ns) * 1e-9;
    }
    return total;
}

// The process of that command name in this (the sandbox's) PID namespace.
pid_t FindProcess(const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string d = e.path().filename();
        if (d.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm = qvtest::slurp(e.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return pid_t(std::stoi(d));
    }
    return -1;
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "sysinfod_bench: %s\n", what.c_str());
    std::exit(1);
}

int Hub() {
    const std::string bin = QV_BIN_DIR;
    pid_t master = -1;
    if (std::string e = hostnode::prepare(master, "1"); !e.empty()) Fail(e);
    hostnode::fresh();
    const std::string hub =
        hostnode::shell(bin + "/subsysstart -s qvrmc -e '" + hostnode::hubEnvironment("1") + "'");
    if (!qvtest::eventually([] {
            return hostnode::program("deflister", {"-c", "Zyb.Host"}).status == 0;
        }))
        Fail("the hub does not answer: " + hub);
    for (const char* d : {"eth8", "eth9"})
        if (std::string e = hostnode::addDummy(d); !e.empty()) Fail(e);
    if (hostnode::program("cfgreloader", {"-c", "Zyb.EthernetDevice"}).status != 0)
        Fail("cfgreloader failed");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::vector<std::string> hostArgs = {bin + "/sensorwatch", "-c", "Zyb.Host", "-k", "Name"};
    for (const char* a :
         {"PctTotalTimeIdle", "PctTotalTimeUser", "PctTotalTimeKernel", "PctTotalTimeWait"})
        hostArgs.insert(hostArgs.end(), {host, std::string(a) + " >= 0"});
    std::vector<std::string> devArgs = {bin + "/sensorwatch", "-c", "Zyb.EthernetDevice", "-k",
                                        "Name"};
    for (const char* d : {"eth8", "eth9"})
        for (const char* a :
             {"RecBytes", "RecPackets", "RecErrors", "RecDrops", "XmitBytes", "XmitPackets",
              "XmitErrors", "XmitDrops", "RecByteRate", "XmitByteRate"})
            devArgs.insert(devArgs.end(), {d, std::string(a) + " >= 0"});
    const pid_t w1 = qvtest::start_logged(hostArgs, "/var/qv/bench.host");
    const pid_t w2 = qvtest::start_logged(devArgs, "/var/qv/bench.dev");
    if (!qvtest::eventually([] {
            return Occurrences(qvtest::slurp("/var/qv/bench.host"), "registered::") >= 4 &&
                   Occurrences(qvtest::slurp("/var/qv/bench.dev"), "registered::") >= 20;
        }))
        Fail("the registrations were not answered");
    const pid_t daemon = FindProcess("sysinfod");
    if (daemon <= 0) Fail("sysinfod is not running");
    std::this_thread::sleep_for(std::chrono::seconds(6));  // every attribute on its interval
    const double cpu0 = ProcessCpu(daemon);
    double vm = 0;
    std::thread vmstat([&] { vm = ChildCpu("vmstat 1 11"); });
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu1 = ProcessCpu(daemon);
    vmstat.join();
    const size_t events = Occurrences(qvtest::slurp("/var/qv/bench.host"), "event::") +
                          Occurrences(qvtest::slurp("/var/qv/bench.dev"), "event::");
    kill(w1, SIGTERM);
    kill(w2, SIGTERM);
    waitpid(w1, nullptr, 0);
    waitpid(w2, nullptr, 0);
    hostnode::shell(bin + "/subsyshalt -s qvrmc");
    hostnode::shell(bin + "/subsyshalt -s sysinfod");
    qvtest::stop_controller(master);
    if (vm < 0) Fail("vmstat: not installed (tools/install-deps installs procps)");
    std::printf(
        "sysinfod, 4 host metrics and 20 device counters monitored: %.1f ms CPU per 10 s "
        "(%zu events)\n",
        (cpu1 - cpu0) * 1e3, events);
    std::printf("vmstat 1, 10 samples: %.1f ms CPU per 10 s\n", vm * 1e3);
    std::printf("ratio sysinfod / vmstat per 10 s: %.3f\n", (cpu1 - cpu0) / std::max(vm, 1e-6));
    return 0;
}

// ---- Zyb.Program ------------------------------------------------------------------

// A small process, forked before the benchmark grows, that forks the
// pausing processes of the load on request (a count on its pipe, answered
// with one byte once they run); every one of them in its process group.
struct Spawner {
    pid_t pid = -1;
    int in = -1, out = -1;
    size_t made = 0;

    void start(uid_t uid, gid_t gid) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) Fail("pipe");
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            close(down[1]);
            close(up[0]);
            unsigned count = 0;
            size_t n = 0;
            while (read(down[0], &count, sizeof count) == ssize_t(sizeof count)) {
                for (unsigned i = 0; i < count; ++i, ++n) {
                    const pid_t c = fork();
                    if (c == 0) {
                        prctl(PR_SET_NAME, n % 10 == 0 ? "sleep" : "filler");
                        if (n % 2 == 0 && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(1);
                        pause();
                        _exit(0);
                    }
                }
                const char done = 1;
                if (write(up[1], &done, 1) != 1) _exit(1);
            }
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        in = down[1];
        out = up[0];
    }
    void grow(size_t total) {
        if (total <= made) return;
        const unsigned count = unsigned(total - made);
        char done = 0;
        if (write(in, &count, sizeof count) != ssize_t(sizeof count) || read(out, &done, 1) != 1)
            Fail("the spawner failed");
        made = total;
    }
    void stop() {
        if (pid > 0) kill(-pid, SIGKILL);
        pid = -1;
    }
};

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

int Programs() {
    struct passwd* pw = getpwnam("qvtest1");
    if (pw == nullptr) Fail("no user qvtest1");
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    Spawner load;
    load.start(uid, gid);
    const std::string bin = QV_BIN_DIR;
    pid_t master = -1;
    if (std::string e = hostnode::prepare(master, "0.1"); !e.empty()) Fail(e);
    hostnode::fresh();
    const std::string hub =
        hostnode::shell(bin + "/subsysstart -s qvrmc -e '" + hostnode::hubEnvironment("0.1") + "'");
    if (!qvtest::eventually([] {
            return hostnode::program("deflister", {"-c", "Zyb.Program"}).status == 0;
        }))
        Fail("the hub does not answer: " + hub);
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    if (mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h) != 0) Fail("no session");
    // The programs: "sleep" of qvtest1 first, the others named by no process.
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) {
        const std::string name = "p" + std::to_string(i);
        const std::string prog = i == 0 ? "sleep" : "prog" + std::to_string(i);
        std::vector<mc_attribute_t> a{programclient::Text("Name", name.c_str()),
                                      programclient::Text("ProgramName", prog.c_str())};
        if (i == 0) a.push_back(programclient::Text("Filter", "user == 'qvtest1'"));
        mc_define_rsrc_rsp_t* r = nullptr;
        if (mc_define_resource_bp_1(h, &r, "Zyb.Program", a.data(), uint32_t(a.size()), nullptr) !=
                0 ||
            r == nullptr || r->mc_error.mc_errnum != 0)
            Fail("define " + name + ": " + programclient::ThreadError());
        mc_free_response_1(r);
        names.push_back(name);
    }
    pid_t daemon = -1;
    double lastRatioPgrep = 0;
    for (size_t procs : {size_t(1000), size_t(10000)}) {
        load.grow(procs);
        for (size_t programs : {size_t(1), size_t(50)}) {
            std::vector<std::unique_ptr<programclient::Monitor>> monitors;
            for (size_t i = 0; i < programs; ++i)
                monitors.push_back(
                    std::make_unique<programclient::Monitor>("Name == '" + names[i] + "'"));
            for (auto& m : monitors)
                if (m->error() != 0 ||
                    !m->wait(
                        0, [](const programclient::Processes& p) { return p.cur >= 0; }, nullptr,
                        std::chrono::seconds(120)))
                    Fail("a monitor saw no value");
            daemon = FindProcess("sysinfod");
            if (daemon <= 0) Fail("sysinfod is not running");
            const double cpu0 = ProcessCpu(daemon);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            const double perTen = (ProcessCpu(daemon) - cpu0) / 10;
            std::vector<double> ps, pgrep;
            for (int r = 0; r < 5; ++r) {
                ps.push_back(ChildCpu("ps -e"));
                pgrep.push_back(ChildCpu("pgrep -u qvtest1 sleep"));
            }
            if (Median(ps) < 0 || Median(pgrep) < 0)
                Fail("ps or pgrep: not installed (tools/install-deps installs procps)");
            const size_t found = monitors[0]->values().back().current.size();
            std::printf(
                "%zu processes, %zu programs (%zu pids listed): sysinfod %.2f ms CPU per 10 s; "
                "ps -e %.2f ms, pgrep -u qvtest1 sleep %.2f ms per run; ratio to ps %.3f, to "
                "pgrep %.3f\n",
                procs, programs, found, perTen * 1e3, Median(ps) * 1e3, Median(pgrep) * 1e3,
                perTen / std::max(Median(ps), 1e-6), perTen / std::max(Median(pgrep), 1e-6));
            std::fflush(stdout);
            lastRatioPgrep = perTen / std::max(Median(pgrep), 1e-6);
            monitors.clear();
        }
    }
    // Detection latency of a start and of an end, 1,000 processes more.
    {
        programclient::Monitor m("Name == 'p0'");
        if (!m.wait(
                0, [](const programclient::Processes& p) { return p.cur >= 0; }, nullptr))
            Fail("the latency monitor saw no value");
        std::vector<double> starts, ends;
        for (int i = 0; i < 20; ++i) {
            const pid_t c = fork();
            if (c == 0) {
                prctl(PR_SET_NAME, "sleep");
                if (setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
                pause();
                _exit(0);
            }
            auto t0 = std::chrono::steady_clock::now();
            auto has = [&](const programclient::Processes& p) {
                return std::count(p.current.begin(), p.current.end(), int64_t(c)) == 1;
            };
            size_t seen = m.values().size();
            if (!m.wait(seen, has, nullptr)) Fail("a start was not seen");
            starts.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            seen = m.values().size();
            t0 = std::chrono::steady_clock::now();
            kill(c, SIGKILL);
            waitpid(c, nullptr, 0);
            if (!m.wait(
                    seen, [&](const programclient::Processes& p) { return !has(p); }, nullptr))
                Fail("an end was not seen");
            ends.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::printf(
            "detection at a 1-s cadence: start p50 %.0f ms p99 %.0f ms, end p50 %.0f ms p99 %.0f "
            "ms (at the real 10-s cadence about ten times these)\n",
            Percentile(starts, 0.5) * 1e3, Percentile(starts, 0.99) * 1e3,
            Percentile(ends, 0.5) * 1e3, Percentile(ends, 0.99) * 1e3);
    }
    mc_end_session_1(h);
    load.stop();
    hostnode::shell(bin + "/subsyshalt -s qvrmc");
    hostnode::shell(bin + "/subsyshalt -s sysinfod");
    qvtest::stop_controller(master);
    std::printf("ratio sysinfod (10,000 processes, 50 programs) per 10 s / pgrep per run: %.3f\n",
                lastRatioPgrep);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--hub") return Hub();
    if (argc > 1 && std::string(argv[1]) == "--programs") return Programs();
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    mt_init();
    std::vector<std::vector<unsigned char>> bufs(MT_GROUP_COUNT);
    void* b[MT_GROUP_COUNT];
    for (int g = 0; g < MT_GROUP_COUNT; ++g) {
        bufs[g].assign(mt_get_datagroup_size(g), 0);
        b[g] = bufs[g].data();
    }
    int n = 0;
    mt_get_num_nddstats(&n);
    std::vector<unsigned char> recs(size_t(n + 5) * mt_get_nddstat_size());
    mt_get_nddstats(recs.data(), n + 5, &n);
    const uint64_t handle = n > 0 ? mt_get_nddstat_handle(recs.data(), 0) : 0;
    std::vector<unsigned char> rec(mt_get_nddstat_size());

    // One report: the groups sampled into fresh buffers, the counters read.
    std::vector<double> perReport;
    mt_cpu_times t{};
    for (int r = 0; r < rounds; ++r) {
        const double start = CpuNow();
        for (int g = 0; g < MT_GROUP_COUNT; ++g) {
            std::fill(bufs[g].begin(), bufs[g].end(), 0);
            mt_get_datagroup(g, b);
        }
        mt_get_total_cputimes(b, &t);
        if (handle != 0) mt_get_nddstat(rec.data(), handle);
        perReport.push_back(CpuNow() - start);
    }
    const double report = Median(perReport);
    std::printf("sysinfod report sampling: %.1f us CPU (median of %d)\n", report * 1e6, rounds);

    // procps vmstat at its 1-s interval: CPU per sample over 5 samples.
    const int samples = 5;
    const double vm = ChildCpu("vmstat 1 " + std::to_string(samples));
    if (vm < 0) {
        std::printf("vmstat: not installed (tools/install-deps installs procps)\n");
        return 1;
    }
    const double vmOne = ChildCpu("vmstat 1 1");
    const double vmPerSample = std::max(1e-6, (vm - vmOne) / (samples - 1));
    std::printf("vmstat 1: %.1f us CPU per sample (start-up %.1f us)\n", vmPerSample * 1e6,
                vmOne * 1e6);
    std::vector<double> cats;
    for (int r = 0; r < 20; ++r)
        cats.push_back(
            ChildCpu("cat /proc/stat /proc/vmstat /proc/meminfo /proc/loadavg "
                     "/proc/net/dev /var/run/utmp 2>/dev/null; true"));
    std::printf("cat of the same files: %.1f us CPU per read (process included)\n",
                Median(cats) * 1e6);
    mt_term();
    std::printf("ratio sysinfod report / vmstat sample: %.3f\n", report / vmPerSample);
    return 0;
}
