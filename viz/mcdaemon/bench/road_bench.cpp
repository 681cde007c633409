// The hub's main road with a real resource manager: a client library
// enumerate of Test.B through the hub to rmstub (started by the hub from its
// definition file, as in the daemon) for 1,000 and 10,000 resources, next to
// round trips of as many bytes through the raw echo of fakehub_echo in the
// same run.  The hub's parts run in a child process (bench_hub.h), with
// nothing replaced.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/monitord_road_bench [rounds]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "bench_hub.h"
#include "bench_support.h"
#include "resclient/mc_api.h"

namespace {

using namespace mcdbench;
const char kEchoSocket[] = "/tmp/road_bench_echo.sock";
const std::string kStub = "/var/qv/roadbench";
constexpr uint32_t kResources = 10000;
constexpr uint32_t kSelected = 1000;  // named "a", the others "b"

// One enumerate: the handles it returned (0 on failure) and its time.
uint32_t enumerate(mc_sess_hndl_t h, const char* selection, double* seconds) {
    mc_enumerate_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    const auto t0 = Clock::now();
    const int rc = mc_enumerate_resources_bp_1(h, &r, &n, "Test.B", selection);
    *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    uint32_t handles = 0;
    for (qv_uint32_t i = 0; rc == 0 && i < n; ++i)
        if (r[i].mc_error.mc_errnum == 0) handles += r[i].mc_rsrc_handle_count;
    if (r != nullptr) mc_free_response_1(r);
    return handles;
}

struct Timing {
    double median_ms = 0, best_ms = 0;
    uint32_t handles = 0;
};

Timing time_enumerate(mc_sess_hndl_t h, const char* selection, int rounds) {
    std::vector<double> t;
    Timing out;
    for (int i = 0; i < rounds; ++i) {
        double s = 0;
        out.handles = enumerate(h, selection, &s);
        t.push_back(s * 1000);
    }
    std::sort(t.begin(), t.end());
    out.median_ms = t[t.size() / 2];
    out.best_ms = t.front();
    return out;
}

// The echo of a message of the enumerate answer's size, in milliseconds.
double echo_ms(uint32_t handles, int rounds) {
    const size_t size = 112 + 20ull * handles;
    return 1000.0 / echo_round_trips(kEchoSocket, size, rounds);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    signal(SIGPIPE, SIG_IGN);
    const std::string bin = dir_of(argv[0]);
    unlink(kEchoSocket);
    const pid_t echo_pid = fork();
    if (echo_pid == 0) {
        execl((bin + "/fakehub_echo").c_str(), "fakehub_echo", kEchoSocket, nullptr);
        _exit(127);
    }
    std::string table = "class 13\nname 13 0 Name\nunlogged EnumerateResources\n";
    for (uint32_t i = 0; i < kResources; ++i)
        table += "resource 13 " + std::to_string(i + 1) +
                 " 0=string:" + (i < kSelected ? "a" : "b") + "\n";
    const pid_t hub = start_bench_hub(bin, kStub, table);
    if (hub < 0) {
        std::fprintf(stderr, "the hub did not start\n");
        return 1;
    }
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    if (mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h) != 0) {
        std::fprintf(stderr, "no session with the hub\n");
        stop_bench_hub(hub, kStub);
        return 1;
    }
    double first = 0;
    const uint32_t warm = enumerate(h, nullptr, &first);  // starts and binds the manager
    if (warm != kResources) {
        std::fprintf(stderr, "the first enumerate returned %u handles\n", warm);
        stop_bench_hub(hub, kStub);
        return 1;
    }
    const Timing small = time_enumerate(h, "Name == \"a\"", rounds);
    const Timing large = time_enumerate(h, nullptr, rounds);
    const double echo_small = echo_ms(small.handles, rounds * 20);
    const double echo_large = echo_ms(large.handles, rounds * 20);
    mc_end_session_1(h);

    std::printf("%-58s %10.1f ms\n", "first enumerate (manager started, class bound)",
                first * 1000);
    char what[96];
    std::snprintf(what, sizeof what, "enumerate, %u handles (selection), median", small.handles);
    std::printf("%-58s %10.2f ms\n", what, small.median_ms);
    std::snprintf(what, sizeof what, "enumerate, %u handles, median", large.handles);
    std::printf("%-58s %10.2f ms\n", what, large.median_ms);
    std::snprintf(what, sizeof what, "raw UNIX echo of %u handles' bytes", small.handles);
    std::printf("%-58s %10.3f ms\n", what, echo_small);
    std::snprintf(what, sizeof what, "raw UNIX echo of %u handles' bytes", large.handles);
    std::printf("%-58s %10.3f ms\n", what, echo_large);
    std::printf("%-58s %10.0f /s\n", "handles enumerated per second (10,000)",
                large.handles / (large.median_ms / 1000));
    std::printf(
        "persistent-query round trips (1, 16, 200 clients): not measured, commands on\n"
        "  resources do not reach their manager through the hub yet\n");

    stop_bench_hub(hub, kStub);
    kill(echo_pid, SIGTERM);
    waitpid(echo_pid, nullptr, 0);
    std::printf("ratio echo / enumerate time, 1,000 handles: %.3f\n", echo_small / small.median_ms);
    std::printf("ratio echo / enumerate time, 10,000 handles: %.3f\n",
                echo_large / large.median_ms);
    return 0;
}
