// The hub's main road with a real resource manager: a client library
// enumerate of Test.B through the hub to rmstub (started by the hub from its
// definition file, as in the daemon) for 1,000 and 10,000 resources, next to
// round trips of as many bytes through the raw echo of fakehub_echo in the
// same run.  The hub's parts run in this process, its loop in a thread of
// its own, with nothing replaced.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/monitord_road_bench [rounds]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "bench_support.h"
#include "resclient/mc_api.h"
#include "vizraw.h"

namespace {

using namespace mcdbench;
const char kEchoSocket[] = "/tmp/road_bench_echo.sock";
const std::string kStub = "/var/qv/roadbench";
constexpr uint32_t kResources = 10000;
constexpr uint32_t kSelected = 1000;  // named "a", the others "b"

std::atomic<bool> g_stop{false};

void start_hub() {
    init_misc();
    init_callback_tables();
    init_locale_info();
    std::snprintf(str_node_ID, sizeof str_node_ID, "0x%016llx", 0x1234ULL);
    cci_limits.session_timeout = 6000;
    for (const char* d : {"/var/qv/IW/soc/mc", "/var/qv/IW/lck/mc", "/var/qv/IW/log/mc"})
        mcd_ensure_dir(d, 0755);
    mcd_ensure_dir("/var/qv/IW/run/mc", 0750);
    acl_refresh(0);
    std::thread([] {
        init_signals();
        dsec_enable_security();
        viz_make_Unix_server();
        cci_make_Unix_server();
        while (!g_stop) ctrl_loop_turn();
    }).detach();
    for (int i = 0; i < 600 && !vizraw::Conn::local().ok(); ++i) usleep(50000);
}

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
    std::system(
        ("rm -rf " + kStub + " && mkdir -p " + kStub + " /usr/sbin/telk/cfg/rmdefs /var/qv/cfg")
            .c_str());
    std::string table = "class 13\nname 13 0 Name\nunlogged EnumerateResources\n";
    for (uint32_t i = 0; i < kResources; ++i)
        table += "resource 13 " + std::to_string(i + 1) +
                 " 0=string:" + (i < kSelected ? "a" : "b") + "\n";
    write_file(kStub + "/table", table, 0644);
    write_file("/usr/sbin/telk/cfg/rmdefs/FakeRM.mdef",
               "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
               "\tStartCommand=\"" +
                   bin + "/rmstub FakeRM 1 --table " + kStub + "/table --calls " + kStub +
                   "/calls --ready " + kStub + "/ready --until " + kStub + "/until\"\n",
               0644);
    // The test mechanism on both sides, as the session benchmark has it.
    const std::string lib = bin + "/../lib";
    write_file("/var/qv/cfg/qvsec.cfg", "10 test 99 " + lib + "/testmech.so I\n", 0644);
    write_file("/var/qv/bench.key", "road bench key", 0600);
    write_file("/var/qv/bench.script", "key /var/qv/bench.key\n", 0644);
    setenv("QV_SEC_CONFIG", "/var/qv/cfg/qvsec.cfg", 1);
    setenv("QV_TESTMECH_SCRIPT", "/var/qv/bench.script", 1);
    write_file("/var/qv/cfg/qvrmc.acls", "DEFAULT\n * * rw\n UNAUTHENT * rw\n", 0644);
    assemble_cdb(bin);
    start_hub();

    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    if (mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h) != 0) {
        std::fprintf(stderr, "no session with the hub\n");
        return 1;
    }
    double first = 0;
    const uint32_t warm = enumerate(h, nullptr, &first);  // starts and binds the manager
    if (warm != kResources) {
        std::fprintf(stderr, "the first enumerate returned %u handles\n", warm);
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

    // The manager the hub started ends; the hub reaps it.
    const pid_t rm_pid = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("FakeRM")]->pid;
    write_file(kStub + "/until", "", 0644);
    for (int i = 0; i < 600 && rm_pid > 0 && kill(rm_pid, 0) == 0; ++i) usleep(20000);
    g_stop = true;
    vizraw::Conn::local();  // one more turn of the loop
    kill(echo_pid, SIGTERM);
    waitpid(echo_pid, nullptr, 0);
    std::printf("ratio echo / enumerate time, 1,000 handles: %.3f\n", echo_small / small.median_ms);
    std::printf("ratio echo / enumerate time, 10,000 handles: %.3f\n",
                echo_large / large.median_ms);
    return 0;
}
