// Round trips of the client API against the fake hub, next to the raw echo
// of the same message sizes over a UNIX socket, measured in the same run:
// blocking mc_query_p_handle_bp_1 (rate, p50, p99), command groups of 10
// and 100 queries, and the same over a signed TCP session to "qvremote";
// then event notifications per second delivered to one and to four
// dispatching threads while the hub streams changes of four resources.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/resclient_bench [round-trips]
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakehub/control.h"
#include "resclient/mc_api.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string dir_of(const char* argv0) {
    char real[4096];
    std::string s(realpath(argv0, real) ? real : argv0);
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

struct Stats {
    std::vector<double> us;
    void add(Clock::duration d) {
        us.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    /* Prints the line; the rate. */
    double print(const char* what, double items_per_op = 1) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        double total = 0;
        for (double x : us) total += x;
        const double p50 = us[us.size() / 2], p99 = us[us.size() * 99 / 100];
        const double rate = items_per_op * 1e6 * double(us.size()) / total;
        std::printf("%-44s %10.0f /s  p50 %8.1f us  p99 %8.1f us\n", what, rate, p50, p99);
        return rate;
    }
};

bool all(int fd, void* p, size_t n, bool out) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = out ? write(fd, c, n) : read(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

// The raw echo: a message shaped like a command group (its length first, the
// architecture byte at 5) of `size` bytes, sent and read back.
double echo(const std::string& socket_path, size_t size, int n) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
    for (int i = 0; i < 600 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i)
        usleep(100000);
    std::vector<uint8_t> m(size, 0), back(size);
    const uint32_t len = uint32_t(size);
    std::memcpy(m.data(), &len, 4);
    m[5] = 2;
    Stats s;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        if (!all(fd, m.data(), size, true) || !all(fd, back.data(), size, false)) break;
        s.add(Clock::now() - t0);
    }
    close(fd);
    char what[64];
    std::snprintf(what, sizeof what, "raw UNIX echo, %zu bytes", size);
    return s.print(what);
}

qv_resource_handle_t handle_of(uint32_t last) {
    qv_resource_handle_t h{};
    h.header_halves[0] = 1;
    h.id.id4 = last;
    return h;
}

char name1[] = "Name", name2[] = "Number";
char* names[] = {name1, name2};

double blocking(mc_sess_hndl_t h, int n, const char* what) {
    Stats s;
    for (int i = 0; i < n; ++i) {
        mc_query_rsp_t* q = nullptr;
        const auto t0 = Clock::now();
        if (mc_query_p_handle_bp_1(h, &q, handle_of(1 + i % 4), names, 2) != 0) {
            std::printf("query failed\n");
            return 0;
        }
        s.add(Clock::now() - t0);
        mc_free_response_1(q);
    }
    return s.print(what);
}

void groups(mc_sess_hndl_t h, int size, int n, const char* what) {
    Stats s;
    std::vector<mc_query_rsp_t*> rsp(size_t(size), nullptr);
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        mc_cmdgrp_hndl_t g{};
        if (mc_start_cmd_grp_1(h, MC_CMD_GRP_OPTS_NONE, &g) != 0) return;
        for (int k = 0; k < size; ++k)
            mc_query_p_handle_ap_1(g, &rsp[size_t(k)], handle_of(1 + k % 4), names, 2);
        if (mc_send_cmd_grp_wait_1(g) != 0) {
            std::printf("group failed\n");
            return;
        }
        s.add(Clock::now() - t0);
        for (auto* q : rsp) mc_free_response_1(q);
    }
    s.print(what, size);
}

// Event notifications: a registration on the class, `threads` threads in
// mc_dispatch_1 (MC_DISPATCH_OPTS_ASSIGN), four control connections each
// making the hub change one resource `n / 4` times.  Rate from the first
// change to the last callback.
std::atomic<int> delivered{0};

void count_event(mc_sess_hndl_t, mc_event_2_t* e, void*) {
    mc_free_response_1(e);
    delivered.fetch_add(1, std::memory_order_relaxed);
}

void events(int threads, int n) {
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    if (mc_start_session_2(&local, 1, MC_SESSION_OPTS_NONE, &h) != 0) return;
    char load[] = "Load";
    char* attr[] = {load};
    mc_reg_rsp_t* r = nullptr;
    if (mc_reg_event_select_bp_2(h, &r, MC_REG_OPTS_NONE, "Zyb.Host", nullptr, attr, 1, nullptr,
                                 nullptr, count_event, nullptr) != 0) {
        std::printf("registration failed\n");
        mc_end_session_1(h);
        return;
    }
    mc_free_response_1(r);
    delivered = 0;
    std::vector<std::thread> ds;
    for (int i = 0; i < threads; ++i)
        ds.emplace_back([h] { mc_dispatch_1(h, MC_DISPATCH_OPTS_ASSIGN); });
    const int each = n / 4;
    const auto t0 = Clock::now();
    std::vector<std::thread> pushers;
    for (int k = 1; k <= 4; ++k)
        pushers.emplace_back([k, each] {
            fakehub::Control ctl;
            ctl.request("change 1/0/0/0/0/" + std::to_string(k) + " Load int32:0 " +
                        std::to_string(each));
        });
    for (auto& t : pushers) t.join();
    while (delivered < 4 * each && Clock::now() - t0 < std::chrono::seconds(120))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-44s %10.0f /s  (%d of %d)\n",
                threads == 1 ? "event notifications, 1 dispatching thread"
                             : "event notifications, 4 dispatching threads",
                double(delivered) / secs, delivered.load(), 4 * each);
    mc_end_session_1(h);
    for (auto& t : ds) t.join();
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    const std::string bin = dir_of(argv[0]);
    const std::string lib = bin.substr(0, bin.rfind('/')) + "/lib";
    std::system("mkdir -p /var/qv/cfg /var/qv/IW/soc/mc");
    write_file("/var/qv/cfg/qvsec.cfg", "10 test 99 " + lib + "/testmech.so I\n", 0644);
    write_file("/var/qv/bench.key", "benchmark key", 0600);
    write_file("/var/qv/bench.script", "key /var/qv/bench.key\n", 0644);
    setenv("QV_SEC_CONFIG", "/var/qv/cfg/qvsec.cfg", 1);
    setenv("QV_TESTMECH_SCRIPT", "/var/qv/bench.script", 1);
    write_file("/var/qv/bench.scn", R"(handshake
tcp
class Zyb.Host 7
  persistent Name 1 string
  persistent Number 2 int32
  dynamic Load 3 int32
  resource 1/0/0/0/0/1
  set Name string:a
  set Number int32:1
  resource 1/0/0/0/0/2
  set Name string:b
  set Number int32:2
  resource 1/0/0/0/0/3
  set Name string:c
  set Number int32:3
  resource 1/0/0/0/0/4
  set Name string:d
  set Number int32:4
end
)",
               0644);
    const pid_t hub = fakehub::start_hub(bin + "/fakehubd", {"-s", "/var/qv/bench.scn"});
    if (hub < 0) {
        std::fprintf(stderr, "resclient_bench: fakehubd did not start (run in tools/sandbox)\n");
        return 1;
    }
    const pid_t echo_pid = fork();
    if (echo_pid == 0) {
        execl((bin + "/fakehub_echo").c_str(), "fakehub_echo", "/tmp/bench_echo.sock", nullptr);
        _exit(127);
    }

    std::printf("%d round trips each\n", n);
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    if (mc_start_session_2(&local, 1, MC_SESSION_OPTS_NONE, &h) != 0) {
        std::fprintf(stderr, "resclient_bench: no session\n");
        return 1;
    }
    // The query's group (72-byte command) and its answer (about 180 bytes).
    echo("/tmp/bench_echo.sock", 104, n);
    const double echo_rate = echo("/tmp/bench_echo.sock", 184, n);
    const double query_rate = blocking(h, n, "mc_query_p_handle_bp_1, local");
    groups(h, 10, n / 10, "groups of 10 queries, local (per query)");
    groups(h, 100, n / 100, "groups of 100 queries, local (per query)");
    mc_end_session_1(h);

    qv_contact_t remote{};
    remote.type = QV_CONTACT_IP;
    remote.point.IP_point.name = const_cast<char*>("qvremote");
    if (mc_start_session_2(&remote, 1, MC_SESSION_OPTS_NONE, &h) != 0) {
        std::fprintf(stderr, "resclient_bench: no TCP session\n");
    } else {
        blocking(h, n, "mc_query_p_handle_bp_1, signed TCP");
        groups(h, 10, n / 10, "groups of 10 queries, signed TCP (per query)");
        groups(h, 100, n / 100, "groups of 100 queries, signed TCP (per query)");
        mc_end_session_1(h);
    }
    // One notification (with one attribute) is about 168 bytes.
    echo("/tmp/bench_echo.sock", 168, n);
    events(1, n);
    events(4, n);
    kill(echo_pid, SIGTERM);
    waitpid(echo_pid, nullptr, 0);
    fakehub::stop_hub(hub);
    // A blocking query is a round trip of the answer's size.
    std::printf("blocking query / raw echo of 184 bytes: %.2f\n",
                echo_rate > 0 ? query_rate / echo_rate : 0.0);
    return 0;
}
