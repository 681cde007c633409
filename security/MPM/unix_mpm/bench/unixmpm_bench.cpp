// The unix mechanism's figures (not a test; run it in the sandbox:
// tools/sandbox build/bin/unixmpm_bench).  Context establishments per second
// and their p50/p99 latency through the security API on a UNIX-domain
// socket and on TCP/IP (through hostauthd, started here), for 1, 8 and 32
// concurrent clients, each beside the test mechanism over the same path;
// the cost of an establishment while the daemon is down (authlink runs the
// starter); and sign+verify and seal+unseal MB/s from 64 B to 64 KiB beside
// Kryl's own DES-CBC rate.  Ratios are printed last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cas_bench_util.h"
#include "hba_local_trust.h"
#include "secgate/secgate.h"
#include "vesmora/kryl.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// These codes must match the ones main writes to qvsec.cfg ("10 unix 1", "20 test 99"), because
// establish() selects a mechanism by number alone.
constexpr uint32_t kUnix = 1, kTest = 99;
const char* kListen = "/var/qv/uds/bench.sock";
std::string g_host;  // what TCP/IP contexts address: a host the daemon trusts
// Shared by all client threads. main starts both before the first run() and logs only g_server in
// as a service.
sec_token_t g_client = nullptr, g_server = nullptr;
std::mutex g_accept_lock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// One establishment between two contexts of this thread.
bool establish(uint32_t code, sec_token_t* cctx, sec_token_t* sctx, const char* host) {
    sec_status_desc st{};
    // The mechanism list holds one entry: two lead bytes, then the code with its high byte first.
    // For kTest (99) the six bytes are 81 01 00 00 00 63.
    uint8_t l[6] = {0x81,         1, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8),
                    uint8_t(code)};
    sec_buffer_desc list{6, l}, out{0, nullptr}, reply{0, nullptr};
    int c = sec_start_sec_context(&st, g_client, &list, "qvrmc", host, 0, cctx, &out);
    int s = 1;
    // Tokens pass between the two sides in memory until the client has nothing more to send. A
    // status of 1 means another token is expected. The loop breaks when the server fails (above 1)
    // or has answered a client that expected no answer; the reply of that last pass is then still
    // held and is released after the loop.
    while (out.length > 0) {
        s = sec_receive_sec_context(&st, g_server, &out, sctx, &reply);
        sec_release_buffer(&out);
        if (c != 1 || s > 1) break;
        c = sec_complete_sec_context(&st, &reply, cctx, &out);
        sec_release_buffer(&reply);
    }
    sec_release_buffer(&reply);
    if ((c != 0 || s != 0) && getenv("UMP_BENCH_VERBOSE"))
        fprintf(stderr, "mechanism %u: client %d server %d (%u/%u %s)\n", code, c, s, st.maj_stat,
                st.min_stat, st.desc);
    // Both sides must end at 0; a client left at 1 counts as a failure.
    return c == 0 && s == 0;
}

// One whole establishment on a new connection: its seconds, or -1.
double one(bool uds, uint32_t code, int listener) {
    // The clock starts before the sockets exist and is read after both are closed, so socket
    // setup, context teardown and any wait for g_accept_lock are part of the latency.
    const auto t0 = clock_type::now();
    sec_token_t cctx = nullptr, sctx = nullptr;
    int cfd, sfd;
    if (uds) {
        cfd = socket(AF_UNIX, SOCK_STREAM, 0);
        // Setup comes before connect because the unix mechanism's server side reads the client's
        // socket name with getpeername and refuses a peer that has none.
        if (sec_setup_socket(g_client, cfd, SEC_F_UNIX_SOCKET, "/var/qv/uds", &cctx) != 0)
            return -1;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", kListen);
        // Each thread accepts its own connection: connect and accept pair up.
        std::lock_guard<std::mutex> g(g_accept_lock);
        // Without the lock, a thread could accept a connection made by another thread, and its two
        // contexts would belong to different clients. One thread can do both calls in turn because
        // connect returns once the connection is queued on the listener.
        if (connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
        sfd = accept(listener, nullptr, nullptr);
    } else {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);  // the TCP/IP mechanism never looks at it
        cfd = sv[0];
        sfd = sv[1];
        sec_setup_socket(g_client, cfd, SEC_F_IP_SOCKET | SEC_F_SOCKET_READY, nullptr, &cctx);
    }
    sec_setup_socket(g_server, sfd,
                     (uds ? SEC_F_UNIX_SOCKET : SEC_F_IP_SOCKET) | SEC_F_SOCKET_READY, nullptr,
                     &sctx);
    // An empty host is accepted on a UNIX-domain socket, where the target is then just the service
    // name; a TCP/IP context needs a host.
    const bool ok = establish(code, &cctx, &sctx, uds ? "" : g_host.c_str());
    sec_status_desc st{};
    sec_end_context(&st, cctx, nullptr);
    sec_end_context(&st, sctx, nullptr);
    close(cfd);
    close(sfd);
    return ok ? seconds_since(t0) : -1;
}

struct Figures {
    double per_second, p50_ms, p99_ms;
};

// Runs `total` establishments split evenly over the client threads and reduces their times to a
// Figures. The division drops a remainder; 640 over 32 clients is 20 each. The listener is also
// opened for TCP/IP runs, where one() does not use it.
Figures run(bool uds, uint32_t code, int clients, int total) {
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", kListen);
    // Closing a UNIX-domain listener leaves its file behind, and bind fails on an existing path,
    // so the file of the previous run has to go first.
    unlink(kListen);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 64);
    // Each thread appends only to its own inner vector, and the outer one is sized before the
    // threads start, so the times need no lock. `failed` is shared and therefore atomic.
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    std::atomic<bool> failed{false};
    const auto t0 = clock_type::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < total / clients; ++k) {
                const double t = one(uds, code, listener);
                if (t < 0) failed = true;
                times[size_t(i)].push_back(t);
            }
        });
    for (auto& t : threads) t.join();
    const double elapsed = seconds_since(t0);
    close(listener);
    std::vector<double> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // A single failed establishment voids the whole run: the -1 entries would distort the
    // percentiles, so zeros are returned.
    if (failed || all.empty()) return {0, 0, 0};
    // Throughput uses the wall time of the whole run, so concurrent clients raise it. With 3200
    // sorted times, p50 is index 1600 and p99 is index 3168; the factor 1e3 turns seconds into
    // milliseconds.
    return {double(all.size()) / elapsed, all[all.size() / 2] * 1e3,
            all[std::min(all.size() - 1, all.size() * 99 / 100)] * 1e3};
}

// Repeats f in batches of 16, so that the clock is read once per batch, until 0.2 s have passed.
// MB means 10^6 bytes: 1,000,000 calls on 64 bytes in 0.2 s give 320 MB/s.
double rate_mbs(size_t bytes, const std::function<void()>& f) {
    int n = 0;
    const auto t0 = clock_type::now();
    double t = 0;
    do {
        for (int i = 0; i < 16; ++i) f();
        n += 16;
        t = seconds_since(t0);
    } while (t < 0.2);
    return double(bytes) * n / t / 1e6;
}

// The real authentication daemon with the shipped pool, on new host keys
// and a new trusted host list that names this host (g_host, the name the
// TCP/IP contexts address).
pid_t start_daemon() {
    // A missing file only makes std::remove return an error, which is ignored, so a first run
    // works too.
    for (const char* f :
         {"/var/qv/cfg/qv_has.qkf", "/var/qv/cfg/qv_has.pkf", "/var/qv/cfg/qv_has.thl"})
        std::remove(f);
    const pid_t pid =
        casbench::start_hostauthd("unixmpm_bench", QV_BIN_DIR "/hostauthd",
                                  "/var/qv/unixmpm_bench.cfg", "MAXTHREADS = 10\nMINTHREADS = 1\n",
                                  "", [] { return casbench::accepts(CAS_SERVER_SOCKET); });
    std::string source;
    // Fills g_host, which the client threads later read without a lock; it must be set before the
    // first run(). The result is -1 if the host could not be made trusted.
    return casbench::trust_local_host("qvrmc", &g_host, &source) ? pid : -1;
}

void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before chmod sets the mode, whatever the umask was.
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

}  // namespace

int main() {
    if (access("/var/qv", W_OK) != 0) {
        fprintf(stderr, "run it in the sandbox: tools/sandbox %s/unixmpm_bench\n", QV_BIN_DIR);
        return 2;
    }
    if (!casbench::prepare()) return 1;
    fs::create_directories("/var/qv/uds");
    write("/var/qv/cfg/unix.map", "SERVICE:qvrmc:root\n");
    write("/var/qv/bench.key", "benchmark key", 0600);
    write("/var/qv/bench.script", "key /var/qv/bench.key\nrounds 1\n");
    // The script, its key and qvsec.cfg are all in place before the first sec_start, so the
    // mechanisms can find them from the start.
    setenv("QV_TESTMECH_SCRIPT", "/var/qv/bench.script", 1);
    write("/var/qv/cfg/qvsec.cfg", std::string("10 unix 1 ") + QV_LIB_DIR +
                                       "/unix.mpm I\n20 test 99 " + QV_LIB_DIR +
                                       "/testmech.so I\n");
    sec_status_desc st{};
    sec_start(&st, 0, &g_client);
    sec_start(&st, 0, &g_server);
    // The unix mechanism accepts a client's token only on a service token that is logged in. The
    // client needs no such call: starting a context marks its token as logged in.
    sec_login_as_service(&st, "qvrmc", g_server);
    const pid_t daemon = start_daemon();
    if (daemon < 0) {
        fprintf(stderr, "hostauthd does not trust this host\n");
        return 1;
    }
    std::vector<std::string> ratios;
    char line[256];
    printf("%-28s %10s %9s %9s   %10s %9s %9s\n", "establishments", "unix/s", "p50 ms", "p99 ms",
           "test/s", "p50 ms", "p99 ms");
    for (bool uds : {true, false})
        for (int clients : {1, 8, 32}) {
            // Both totals divide by 1, 8 and 32 without remainder, so the client counts of one
            // transport do equal work.
            const int total = uds ? 3200 : 640;
            const Figures u = run(uds, kUnix, clients, total);
            const Figures t = run(uds, kTest, clients, total);
            snprintf(line, sizeof line, "%s, %2d clients",
                     uds ? "UNIX-domain" : "TCP/IP (hostauthd)", clients);
            printf("%-28s %10.0f %9.3f %9.3f   %10.0f %9.3f %9.3f\n", line, u.per_second, u.p50_ms,
                   u.p99_ms, t.per_second, t.p50_ms, t.p99_ms);
            // `line` held the row label, which has been printed by now, and push_back copies the
            // new text, so one buffer serves all rows. A failed test run has rate 0 and prints a
            // ratio of 0.00 instead of dividing by zero.
            snprintf(line, sizeof line, "%s establishments/s, %d clients, unix/test: %.2f",
                     uds ? "UDS" : "TCP", clients,
                     t.per_second > 0 ? u.per_second / t.per_second : 0.0);
            ratios.push_back(line);
        }

    // Data protection on an established TCP/IP context (DES session key).
    sec_token_t cctx = nullptr, sctx = nullptr;
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    sec_setup_socket(g_client, sv[0], SEC_F_IP_SOCKET | SEC_F_SOCKET_READY, nullptr, &cctx);
    sec_setup_socket(g_server, sv[1], SEC_F_IP_SOCKET | SEC_F_SOCKET_READY, nullptr, &sctx);
    if (!establish(kUnix, &cctx, &sctx, g_host.c_str())) {
        fprintf(stderr, "no TCP/IP context\n");
        return 1;
    }
    uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1}, iv[8] = {};
    // The key schedule is built once, outside the timed calls, so the DES column measures only the
    // cipher passes.
    uint32_t* sched = Kryl_desKey(key, 1, nullptr);
    printf("\n%-10s %14s %14s %14s\n", "bytes", "sign+verify", "seal+unseal", "Kryl DES-CBC");
    // All sizes are multiples of the 8-byte DES block, so `out` can have the same length as the
    // message.
    for (size_t n : {size_t(64), size_t(1024), size_t(16384), size_t(65536)}) {
        std::vector<uint8_t> msg(n, 0x5a), out(n);
        sec_buffer_desc m{int32_t(n), msg.data()};
        const double sv_rate = rate_mbs(n, [&] {
            sec_buffer_desc sig{0, nullptr};
            sec_sign_data_v(&st, cctx, 1, &m, &sig);
            sec_verify_data_v(&st, sctx, &sig, 1, &m);
            sec_release_buffer(&sig);
        });
        // A pass seals and unseals but counts its bytes once. If sealing and unsealing each ran at
        // 100 MB/s, this would show 50 MB/s, and against a DES rate of 100 the ratio would be
        // 0.50.
        const double seal_rate = rate_mbs(n, [&] {
            sec_buffer_desc sealed{0, nullptr}, plain{0, nullptr};
            sec_prepare_data(&st, cctx, SEC_F_PRIVACY, &m, &sealed);
            sec_process_data(&st, sctx, &sealed, &plain);
            sec_release_buffer(&sealed);
            sec_release_buffer(&plain);
        });
        const double des = rate_mbs(n, [&] { Kryl_des(0, sched, iv, msg.data(), out.data(), n); });
        printf("%-10zu %11.1f MB/s %11.1f MB/s %11.1f MB/s\n", n, sv_rate, seal_rate, des);
        snprintf(line, sizeof line, "%zu B seal+unseal / Kryl DES-CBC: %.2f", n, seal_rate / des);
        ratios.push_back(line);
    }
    free(sched);
    sec_end_context(&st, cctx, nullptr);
    sec_end_context(&st, sctx, nullptr);

    // The daemon down: authlink runs the starter, which finds no subsystem
    // controller here to start it.
    fs::create_directories("/usr/sbin/telk/bin");
    fs::copy_file(std::string(QV_BIN_DIR) + "/authstarter", "/usr/sbin/telk/bin/authstarter",
                  fs::copy_options::overwrite_existing);
    chmod("/usr/sbin/telk/bin/authstarter", 0755);
    kill(daemon, SIGTERM);
    // Waits for the daemon to exit; otherwise it might still answer the establishment timed next.
    waitpid(daemon, nullptr, 0);
    const auto t0 = clock_type::now();
    // The listener is -1 because the TCP/IP path never accepts on it. one() returns -1 on refusal
    // and so loses the duration, which is why t0 is taken separately here.
    const double down = one(false, kUnix, -1);
    printf("\nestablishment with the daemon down: %s after %.1f ms\n",
           down < 0 ? "refused" : "done", seconds_since(t0) * 1e3);

    printf("\nratios:\n");
    for (const auto& r : ratios) printf("  %s\n", r.c_str());
    sec_end(&st, 0, g_client);
    sec_end(&st, 0, g_server);
    return 0;
}
