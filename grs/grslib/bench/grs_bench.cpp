// grs_bench: join-to-approved and two-phase state-change latency through
// libgrpsvc against gssimd, on one node and across two lab nodes, next to a
// raw UNIX-socket round trip and a raw TCP round trip between the same
// namespaces, measured in the same run.  Not a test; run it in the sandbox:
//   tools/sandbox build/bin/grs_bench [iterations]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../test/gs_attrs.h"
#include "grpsvc/du_di.h"
#include "hbsim/control.h"
#include "qvlab/lab.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures group-service latency by running this same binary in several roles. Without a mode
// argument main builds a two-node lab, starts a daemon on each node, and re-executes itself there
// with --groups, --tcp-echo or --tcp-rtt. Those children print bare numbers on stdout, and the
// parent parses them and sets each against a raw socket round trip. The group measurement issues
// one request at a time and pumps the library until a counter in gstest::counting has moved. The
// lab must be up on both nodes before the first child runs.
int g_iterations = 300;
// References, so wait_for watches the very integers that change during dispatch. Nothing here
// resets them, hence each wait aims at the current value plus one.
int& g_approved = gstest::counting::approved;
int& g_nphase = gstest::counting::nphase;
du_di_descriptor_t g_fd = -1;

// The target is taken by value before the loop starts: with g_approved at 5 the caller passes 6,
// and the loop ends once the counter reaches it. The poll result is ignored, so dispatch also runs
// after a one-second timeout.
void wait_for(int& counter, int want) {
    while (counter < want) {
        pollfd p{g_fd, POLLIN, 0};
        poll(&p, 1, 1000);
        // Callbacks run inside this call on this thread, which is why the plain int counters need
        // no locking.
        if (du_di_dispatch(DU_DI_NON_BLOCKING) != DU_DI_OK) {
            std::fprintf(stderr, "grs_bench: the daemon went away\n");
            std::exit(1);
        }
    }
}

// Takes a copy because sorting reorders it. An even count yields the upper middle value: for 1, 2,
// 3, 4 it returns v[2], which is 3. No samples give 0.
double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Median microseconds of join-to-approved and of a two-phase state change.
std::pair<double, double> measure_groups() {
    // A zeroed structure selects DU_DI_NO_RESPONSIVENESS, whose value is 0.
    du_di_responsiveness_t r{};
    // The 7 counts the arguments that follow it, from &g_fd to the null query callback.
    if (du_di_setup(12, 7, &g_fd, DU_DI_SOCKET_NO_SIGNAL, &r, nullptr, nullptr,
                    gstest::counting::on_delayed, nullptr) != DU_DI_OK) {
        std::fprintf(stderr, "grs_bench: set-up failed\n");
        std::exit(1);
    }
    std::vector<double> joins, states;
    du_di_group_attributes_t a = gstest::one_phase_attrs(nullptr);
    for (int i = 0; i < g_iterations; ++i) {
        // A new name each time makes every timed join go to a group this process has not joined
        // before. The string must outlive the join, because the attributes hold only its address.
        const std::string name = "J" + std::to_string(i);
        a.gs_group_name = name.c_str();
        du_di_proposal_info_t p = gstest::counting::join_proposal(&a);
        du_di_token_t t;
        // The clock starts after the proposal is built, so a sample covers the request and the
        // wait for approval only.
        const auto start = Clock::now();
        du_di_join(&t, &p);
        wait_for(g_approved, g_approved + 1);
        joins.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // With DU_DI_N_PHASE this join needs a vote of its own: first the n-phase notification, then
    // the approving vote, then approval. It is not timed; it only supplies the token for the state
    // changes below.
    a.gs_group_name = "S";
    a.gs_num_phases = DU_DI_N_PHASE;
    du_di_proposal_info_t p = gstest::counting::join_proposal(&a);
    du_di_token_t t;
    du_di_join(&t, &p);
    wait_for(g_nphase, g_nphase + 1);
    du_di_vote(t, DU_DI_VOTE_APPROVE, nullptr, nullptr, DU_DI_NULL_VOTE);
    wait_for(g_approved, g_approved + 1);
    char value[16] = "state-value";
    for (int i = 0; i < g_iterations; ++i) {
        du_di_proposal_info_t s{};
        // The length 11 is that of "state-value" without its terminating zero.
        s._gs_state_change_request = {DU_DI_N_PHASE, 0, {11, value}};
        // One sample spans both phases: proposal, n-phase notification, vote, approval. The vote
        // has to wait for the notification that asks for it.
        const auto start = Clock::now();
        du_di_change_state_value(t, &s);
        wait_for(g_nphase, g_nphase + 1);
        du_di_vote(t, DU_DI_VOTE_APPROVE, nullptr, nullptr, DU_DI_NULL_VOTE);
        wait_for(g_approved, g_approved + 1);
        states.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    du_di_quit();
    return {median_us(joins), median_us(states)};
}

// Round trips of 64 bytes over a connected stream socket with an echoing
// peer; median microseconds.
double round_trips(int fd) {
    std::vector<double> v;
    char b[64] = {};
    // Four samples per group iteration: the default of 300 gives 1200 round trips. Any send or
    // receive failure gives -1 instead of a median.
    for (int i = 0; i < g_iterations * 4; ++i) {
        const auto start = Clock::now();
        if (send(fd, b, sizeof b, 0) != sizeof b) return -1;
        size_t got = 0;
        // A stream may return the 64 bytes in pieces, say 40 and then 24, so the sample ends only
        // when all are back.
        while (got < sizeof b) {
            const ssize_t n = recv(fd, b + got, sizeof b - got, 0);
            if (n <= 0) return -1;
            got += static_cast<size_t>(n);
        }
        v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return median_us(v);
}

// Runs until the peer closes or a call fails, then closes the descriptor it was given; callers
// must not close it again.
void echo(int fd) {
    char b[4096];
    for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;)
        if (send(fd, b, static_cast<size_t>(n), 0) != n) break;
    close(fd);
}

double unix_rtt() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread t(echo, sv[1]);
    const double r = round_trips(sv[0]);
    // The shutdown makes the echo thread's recv return 0. It must come before the join, which
    // would otherwise wait for a thread still blocked in recv.
    shutdown(sv[0], SHUT_RDWR);
    close(sv[0]);
    t.join();
    return r;
}

// A TCP socket with the given option set, and the address of host:port
// (any address without a host).
int tcp_socket(int level, int option, const char* host, int port, sockaddr_in& a) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, level, option, &on, sizeof on);
    // The zeroed address already means any local address, which is what the server binds when host
    // is null.
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (host != nullptr) inet_pton(AF_INET, host, &a.sin_addr);
    return fd;
}

// Serves a single connection and then returns, so every --tcp-rtt run needs its own server. The
// result becomes the exit status.
int tcp_echo_server(int port) {
    sockaddr_in a;
    const int l = tcp_socket(SOL_SOCKET, SO_REUSEADDR, nullptr, port, a);
    const int on = 1;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) return 1;
    const int c = accept(l, nullptr, nullptr);
    // The client sets the same option on its side; with Nagle's algorithm off at both ends, small
    // messages are not held back.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    echo(c);
    return 0;
}

double tcp_rtt(const char* host, int port) {
    sockaddr_in a;
    const int fd = tcp_socket(IPPROTO_TCP, TCP_NODELAY, host, port, a);
    // The server is spawned just before the client and may not be listening yet, so connecting is
    // retried up to 200 times, 20 ms apart, about 4 seconds.
    for (int i = 0; i < 200 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double r = round_trips(fd);
    close(fd);
    return r;
}

// Node 1's address here must agree with the one main passes to --tcp-rtt.
const char* kDescription =
    "max_nodes 4\nadapters_per_node 1\nheartbeat off\n"
    "network 0 qvnet0 ether\nnode 1 node1\nnode 2 node2\n"
    "adapter 1 0 10.61.0.1 ether\nadapter 2 0 10.61.0.2 ether\n";

// Polls the control socket up to 1500 times with 20 ms pauses, at least 30 seconds before giving
// up. The newline in the search text keeps coordinator 1 from matching 12. A peer of 0 skips the
// peer check.
bool gs_ready(const std::string& control, int coordinator, int peer) {
    hbsim::Control c(control);
    for (int i = 0; i < 1500; ++i) {
        std::string all;
        for (const auto& l : c.lines("state")) all += l + "\n";
        if (all.find("coordinator " + std::to_string(coordinator) + "\n") != std::string::npos &&
            (peer == 0 || all.find("peer " + std::to_string(peer) + " up") != std::string::npos))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string self() {
    // readlink adds no terminating zero; the zeroed buffer and the size less one supply it.
    char b[4096] = {};
    return readlink("/proc/self/exe", b, sizeof b - 1) > 0 ? b : "grs_bench";
}

}  // namespace

int main(int argc, char** argv) {
    // A send to a closed connection then fails with an error that round_trips can report, instead
    // of killing the process.
    signal(SIGPIPE, SIG_IGN);
    // This option must come first. Dropping two arguments moves the mode word to argv[1]:
    // "--iterations 300 --groups" leaves argc at 2.
    if (argc >= 3 && std::strcmp(argv[1], "--iterations") == 0) {
        g_iterations = std::atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    // The child modes come before the QV_SANDBOX check, so they do not depend on that variable.
    if (argc == 2 && std::strcmp(argv[1], "--groups") == 0) {
        const auto [j, s] = measure_groups();
        std::printf("%.1f %.1f\n", j, s);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--tcp-echo") == 0)
        return tcp_echo_server(std::atoi(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "--tcp-rtt") == 0) {
        std::printf("%.1f\n", tcp_rtt(argv[2], std::atoi(argv[3])));
        return 0;
    }
    if (std::getenv("QV_SANDBOX") == nullptr) {
        std::fprintf(stderr, "grs_bench: run it inside tools/sandbox\n");
        return 2;
    }
    const std::string bin = std::string(QV_BIN_DIR);
    const std::string me = self();
    const std::string iters = std::to_string(g_iterations);
    qvlab::Lab lab(2);
    if (!lab.ok()) {
        std::fprintf(stderr, "grs_bench: %s\n", lab.error().c_str());
        return 1;
    }
    for (int k = 1; k <= 2; ++k) {
        // The temporary stream is closed at the end of this statement, so the description is
        // complete before the daemon is started on it.
        std::ofstream(lab.path(k, "/var/ha/gs.desc")) << kDescription;
        lab.spawn(k, {bin + "/gssimd", "-m", "/var/ha/gs.desc"},
                  "/tmp/grs_bench_gssimd" + std::to_string(k) + ".log");
    }
    const std::string ctl = "/var/qv/IW/soc/qvhags/qvhagsdsocket.ctl";
    // Both nodes must name node 1 as coordinator and see each other up; otherwise the two-node
    // figures would not measure forwarding.
    if (!gs_ready(lab.path(1, ctl), 1, 2) || !gs_ready(lab.path(2, ctl), 1, 1)) {
        std::fprintf(stderr, "grs_bench: gssimd did not come up on both nodes\n");
        return 1;
    }
    // Picks the join (0) or state-change (1) median from a child's output. Output that does not
    // parse leaves 0.
    auto value = [](const std::string& out, int i) {
        double a = 0, b = 0;
        std::sscanf(out.c_str(), "%lf %lf", &a, &b);
        return i == 0 ? a : b;
    };
    // One node: the client beside the coordinator.
    const auto local = lab.run(1, {me, "--iterations", iters, "--groups"});
    const auto local_unix = unix_rtt();
    // Two nodes: the client on node 2, its gssimd forwarding to node 1's.
    const auto remote = lab.run(2, {me, "--iterations", iters, "--groups"});
    lab.spawn(1, {me, "--iterations", iters, "--tcp-echo", "12399"});
    const auto tcp = lab.run(2, {me, "--iterations", iters, "--tcp-rtt", "10.61.0.1", "12399"});
    const double tcp_us = std::atof(tcp.out.c_str());
    std::printf("iterations %d (medians, microseconds)\n", g_iterations);
    std::printf("%-44s %10s %10s\n", "", "median", "ratio");
    std::printf("%-44s %10.1f %10s\n", "raw UNIX-socket round trip (64 bytes)", local_unix, "1.0");
    std::printf("%-44s %10.1f %10.1f\n", "one node: join to approved", value(local.out, 0),
                value(local.out, 0) / local_unix);
    std::printf("%-44s %10.1f %10.1f\n", "one node: two-phase state change", value(local.out, 1),
                value(local.out, 1) / local_unix);
    std::printf("%-44s %10.1f %10s\n", "raw TCP round trip node 2 -> node 1", tcp_us, "1.0");
    std::printf("%-44s %10.1f %10.1f\n", "two nodes: join to approved", value(remote.out, 0),
                value(remote.out, 0) / tcp_us);
    std::printf("%-44s %10.1f %10.1f\n", "two nodes: two-phase state change", value(remote.out, 1),
                value(remote.out, 1) / tcp_us);
    // The ratios last, where a reader of the run looks first.
    std::printf("ratios:\n");
    std::printf("  one node: join to approved / raw UNIX-socket round trip %.1f\n",
                value(local.out, 0) / local_unix);
    std::printf("  one node: two-phase state change / raw UNIX-socket round trip %.1f\n",
                value(local.out, 1) / local_unix);
    std::printf("  two nodes: join to approved / raw TCP round trip %.1f\n",
                value(remote.out, 0) / tcp_us);
    std::printf("  two nodes: two-phase state change / raw TCP round trip %.1f\n",
                value(remote.out, 1) / tcp_us);
    return 0;
}
