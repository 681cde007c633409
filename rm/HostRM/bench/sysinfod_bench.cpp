// sysinfod_bench [ROUNDS]: the cost of one host report's sampling (the four
// data groups and the processor computation, as Zyb.Host does for a report
// of its metrics, and one device record), next to procps `vmstat 1`, which
// samples the same "/proc" files once a second (its CPU per sample), and
// `cat` of those files (the floor of a process that only reads them).  The
// ratio of the report's CPU to vmstat's per sample is printed last.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostperf/hostperf.h"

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
        execl("/bin/sh", "sh", "-c", (command + " >/dev/null 2>&1").c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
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
