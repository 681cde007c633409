// Throughput of the trace library: total records per second with one, two,
// four and eight threads writing at once, for value records and for
// printf-style records, the value records next to LTTng-UST in snapshot
// mode (the peer runs in the same run, measurement by measurement in turn
// with this library),
// and the cost of a trace point whose level is off.  The last line gives
// the ratios: two and eight threads to one thread, and eight threads to
// LTTng-UST's eight.
//   ringlog_bench [SECONDS]      seconds per run (default 0.5; each figure
//                                is the median of 3 runs); the files go to
//                                $TMPDIR or /tmp and are removed after
// The peer is `ringlog_lttng_bench` beside this program (built where
// liblttng-ust is found) with the `lttng` client; a session daemon is
// started for the run when none answers.  Without them the LTTng column
// stays empty.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "bench_threads.h"
#include "ringlog/ringlog.h"

extern char** environ;

namespace {

tr_detail_level_t g_levels[1];
tr_category_description_t g_cats[1] = {{0, "Bench", 1, 0}};

using Clock = std::chrono::steady_clock;

enum class Kind { Values32, Printf };
const char* name_of(Kind k) { return k == Kind::Values32 ? "values" : "printf"; }

double ringlog_rate(Kind kind, int threads, double seconds) {
    if (kind == Kind::Values32)
        return ringlog_bench::records_per_second(
            threads, seconds, [](uint32_t i) { tr_record_values_32_1("BNCH", 1, 2, i, 42u); });
    return ringlog_bench::records_per_second(threads, seconds, [](uint32_t i) {
        tr_record_printf_1("BNCH", "record %u of %s", i, "bench");
    });
}

double level_off_ns() {
    const uint64_t n = 100000000;
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        if (*static_cast<volatile tr_detail_level_t*>(&g_levels[0]) > 200)
            tr_record_id_1("BNCH", 1);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

// Runs a program with its output discarded; its exit status, -1 when it
// could not run.
int run_quietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// LTTng-UST in snapshot mode: a recording session of this run (a channel in
// overwrite mode with the thread id as context, the peer's events enabled)
// and the traced peer process, which answers one measurement per request.
class Lttng {
  public:
    explicit Lttng(const std::string& dir) : dir_(dir) {
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        peer_ = std::filesystem::path(self).parent_path() / "ringlog_lttng_bench";
        if (ec || access(peer_.c_str(), X_OK) != 0) {
            why_ = "no ringlog_lttng_bench beside this program (liblttng-ust not found at build)";
            return;
        }
        if (run_quietly({"lttng", "list"}) != 0 && !start_daemon()) return;
        session_ = "ringlog_bench_" + std::to_string(getpid());
        const std::string s = "--session=" + session_;
        if (run_quietly({"lttng", "create", session_, "--snapshot", "--output=" + dir_}) != 0 ||
            run_quietly({"lttng", "enable-channel", "--userspace", s, "--overwrite",
                         "--subbuf-size=256K", "--num-subbuf=4", "ch"}) != 0 ||
            run_quietly(
                {"lttng", "add-context", "--userspace", s, "--channel=ch", "--type=vtid"}) != 0 ||
            run_quietly({"lttng", "enable-event", "--userspace", s, "--channel=ch",
                         "ringlog_peer:*"}) != 0 ||
            run_quietly({"lttng", "start", session_}) != 0) {
            why_ = "the lttng client could not set up a recording session";
            return;
        }
        started_ = start_peer();
    }
    ~Lttng() {
        if (to_peer_) fclose(to_peer_);
        if (from_peer_) fclose(from_peer_);
        if (peer_pid_ > 0) waitpid(peer_pid_, nullptr, 0);
        if (!session_.empty()) run_quietly({"lttng", "destroy", session_});
        if (daemon_pid_ > 0) {
            kill(daemon_pid_, SIGTERM);
            waitpid(daemon_pid_, nullptr, 0);
        }
    }
    bool ready() const { return started_; }
    const std::string& why() const { return why_; }

    double rate(Kind kind, int threads, double seconds) {
        std::fprintf(to_peer_, "%s %d %g\n", name_of(kind), threads, seconds);
        std::fflush(to_peer_);
        double r = 0;
        if (std::fscanf(from_peer_, "%lf", &r) != 1) return 0;
        return r;
    }

    // Bytes a snapshot of the buffers holds: that the peer's events were
    // recorded at all.
    uintmax_t snapshot_bytes() {
        if (run_quietly({"lttng", "snapshot", "record", "--session=" + session_}) != 0) return 0;
        uintmax_t total = 0;
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
            if (e.is_regular_file(ec)) total += e.file_size(ec);
        return total;
    }

  private:
    bool start_daemon() {
        char arg0[] = "lttng-sessiond";
        char* argv[] = {arg0, nullptr};
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&daemon_pid_, argv[0], &files, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&files);
        if (rc != 0) {
            daemon_pid_ = 0;
            why_ = "no lttng-sessiond to start";
            return false;
        }
        for (int i = 0; i < 100; ++i) {
            if (run_quietly({"lttng", "list"}) == 0) return true;
            int status;
            if (waitpid(daemon_pid_, &status, WNOHANG) == daemon_pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        why_ = "lttng-sessiond did not answer";
        return false;
    }

    bool start_peer() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        peer_pid_ = fork();
        if (peer_pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            execl(peer_.c_str(), "ringlog_lttng_bench", nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_peer_ = fdopen(in[1], "w");
        from_peer_ = fdopen(out[0], "r");
        char word[16] = {};
        if (peer_pid_ < 0 || std::fscanf(from_peer_, "%15s", word) != 1 ||
            std::string(word) != "ready") {
            why_ = "ringlog_lttng_bench did not start";
            return false;
        }
        return true;
    }

    std::string dir_, session_, why_;
    std::filesystem::path peer_;
    pid_t daemon_pid_ = 0, peer_pid_ = 0;
    FILE* to_peer_ = nullptr;
    FILE* from_peer_ = nullptr;
    bool started_ = false;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    if (seconds <= 0) seconds = 0.5;
    const char* tmp = std::getenv("TMPDIR");
    const std::string base =
        std::string(tmp != nullptr ? tmp : "/tmp") + "/ringlog_bench." + std::to_string(getpid());
    const std::string file = base + ".trc";
    tr_set_size_1(4u << 20);
    tr_register_component_1("BNCH", g_levels, g_cats, 1);
    tr_set_trace_levels_1("BNCH:*=1");
    if (tr_set_filename_1(file.c_str()) != 0) {
        std::fprintf(stderr, "ringlog_bench: cannot trace to %s\n", file.c_str());
        return 1;
    }
    Lttng lttng(base + ".lttng");
    std::printf("ringlog_bench: %u hardware threads, %.2f s per run, median of 3\n",
                std::thread::hardware_concurrency(), seconds);
    if (!lttng.ready()) std::printf("LTTng-UST not measured: %s\n", lttng.why().c_str());
    constexpr int kThreads[] = {1, 2, 4, 8};
    constexpr Kind kKinds[] = {Kind::Values32, Kind::Printf};
    double ours[2][4], theirs[2][4] = {};
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < 4; ++i) {
            std::vector<double> a, b;
            for (int run = 0; run < 3; ++run) {
                // The two take turns at going first.
                const bool peer = lttng.ready() && kKinds[k] == Kind::Values32;
                if ((run + i) % 2 == 0 || !peer) {
                    a.push_back(ringlog_rate(kKinds[k], kThreads[i], seconds));
                    if (peer) b.push_back(lttng.rate(kKinds[k], kThreads[i], seconds));
                } else {
                    b.push_back(lttng.rate(kKinds[k], kThreads[i], seconds));
                    a.push_back(ringlog_rate(kKinds[k], kThreads[i], seconds));
                }
            }
            ours[k][i] = median(a);
            if (!b.empty()) theirs[k][i] = median(b);
        }
    }
    std::printf("%-18s %14s %14s\n", "M records/s", "ringlog", "LTTng-UST");
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 4; ++i)
            std::printf("%-8s %d thread%s %14.2f %14.2f\n", k == 0 ? "values32" : "printf",
                        kThreads[i], i ? "s" : " ", ours[k][i] / 1e6, theirs[k][i] / 1e6);
    if (lttng.ready())
        std::printf("LTTng-UST snapshot: %ju bytes recorded\n", lttng.snapshot_bytes());
    tr_set_trace_levels_1("BNCH:*=0");
    std::printf("level off:           %8.2f ns per trace point\n", level_off_ns());
    tr_set_filename_1(nullptr);
    unlink(file.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(base + ".lttng", ignored);
    std::printf(
        "ratio values32: 2/1 threads %.2f, 8/1 %.2f, 8 threads / LTTng-UST %.2f; printf: 2/1 "
        "%.2f, 8/1 %.2f\n",
        ours[0][1] / ours[0][0], ours[0][3] / ours[0][0],
        theirs[0][3] > 0 ? ours[0][3] / theirs[0][3] : 0.0, ours[1][1] / ours[1][0],
        ours[1][3] / ours[1][0]);
    return 0;
}
