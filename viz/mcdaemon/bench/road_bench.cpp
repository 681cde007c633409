// The hub's main road with a real resource manager, through the client
// library to rmstub (started by the hub from its definition file, as in the
// daemon), next to the raw echo of fakehub_echo in the same run:
// - enumerate of Test.B for 1,000 and 10,000 resources, next to round trips
//   of as many bytes;
// - registrations: 1, 16 and 200 clients, each with a session and a
//   registration "Op == 1" (re-armed by "Op == 0") on the same resource,
//   and the manager changing Op (0 then 1, through rmstub's feed) one change
//   at a time: events delivered per second and the latency from the change
//   to the last client's event, next to the same fan-out of the raw echo
//   (one message of an event's size to each of as many connections, the
//   time until the last has come back).
// - persistent queries by handle: 1, 16 and 200 clients, each with a
//   session of its own asking for a resource's Name, one query after
//   another: queries per second and p50/p99, next to as many threads each
//   echoing a message of the answer's size on a connection of its own.
// The hub's parts run in a child process (bench_hub.h), with nothing
// replaced.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/monitord_road_bench [rounds [CLIENTS]]
// (a client count runs only the persistent queries of that many clients,
// 1,000 queries a round in all, for a profile).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "bench_hub.h"
#include "bench_support.h"
#include "resclient/mc_api.h"

namespace {

using namespace mcdbench;
const char kEchoSocket[] = "/tmp/road_bench_echo.sock";
const std::string kStub = "/var/qv/roadbench";
constexpr uint32_t kResources = 10000;
constexpr uint32_t kSelected = 1000;  // named "a", the others "b"
// The bytes of an event of one int32 attribute as the hub sends it (the
// response, its attribute record and the node name), for the echo's fan-out.
constexpr size_t kEventBytes = 256;
// The bytes of a persistent query's answer of one string attribute.
constexpr size_t kAnswerBytes = 160;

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

// A row's figures: items per second, and p50 and p99 of the times measured.
struct Figures {
    double per_s = 0, p50_us = 0, p99_us = 0;
    bool ok = false;
};

// `items` in all over `elapsed`; `us` the times measured.
Figures figures_of(std::vector<double> us, double items, Clock::duration elapsed) {
    Figures f;
    if (us.empty()) return f;
    std::sort(us.begin(), us.end());
    f.ok = true;
    f.p50_us = us[us.size() / 2];
    f.p99_us = us[us.size() * 99 / 100];
    f.per_s = items / std::chrono::duration<double>(elapsed).count();
    return f;
}

// The hub's row and the echo's for each of the client counts; `p50` names
// the time measured.
void print_rows(const char* hub_who, const char* echo_who, const char* unit, const char* p50,
                const int* clients, const Figures* hub, const Figures* echo, int rows = 3) {
    char what[96];
    for (int i = 0; i < rows; ++i)
        for (int side = 0; side < 2; ++side) {
            const Figures& f = side == 0 ? hub[i] : echo[i];
            std::snprintf(what, sizeof what, "%s, %d clients", side == 0 ? hub_who : echo_who,
                          clients[i]);
            if (!f.ok)
                std::printf("%-58s failed\n", what);
            else
                std::printf("%-58s %9.0f %s  %s %7.1f us  p99 %7.1f us\n", what, f.per_s, unit, p50,
                            f.p50_us, f.p99_us);
        }
}

// ---- registrations: one value change to every client's event -----------------------------

// The events delivered so far and the time of the last one.
struct Deliveries {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t count = 0;
    Clock::time_point last{};
    static void cb(mc_sess_hndl_t, mc_event_2_t* e, void* arg) {
        const auto now = Clock::now();
        mc_free_response_1(e);
        auto* d = static_cast<Deliveries*>(arg);
        std::lock_guard<std::mutex> g(d->mu);
        ++d->count;
        if (now > d->last) d->last = now;
        d->cv.notify_all();
    }
    bool wait_for(uint64_t n) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return count >= n; });
    }
};

struct Client {
    mc_sess_hndl_t h{};
    int fd = -1;
    std::thread dispatcher;
};

// `clients` sessions each holding a registration on resource `rh`; `rounds`
// changes fed to the manager through `feed`, each waited for at every client.
Figures registrations(const qv_resource_handle_t& rh, int feed, int clients, int rounds) {
    Deliveries d;
    std::vector<Client> cs(static_cast<size_t>(clients));
    std::atomic<bool> stop{false};
    bool ok = true;
    for (Client& c : cs) {
        qv_contact_t local{};
        local.type = QV_CONTACT_LOCAL;
        mc_reg_rsp_t* r = nullptr;
        ok = ok && mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &c.h) == 0 &&
             mc_get_descriptor_1(c.h, &c.fd) == 0 &&
             mc_reg_event_handle_bp_2(c.h, &r, MC_REG_OPTS_IMMED_EVAL, rh, nullptr, 0, "Op == 1",
                                      "Op == 0", Deliveries::cb, &d) == 0 &&
             r != nullptr && r->mc_error.mc_errnum == 0;
        if (r != nullptr) mc_free_response_1(r);
        if (!ok) break;
        c.dispatcher = std::thread([&c, &stop] {
            while (!stop) {
                pollfd p{c.fd, POLLIN, 0};
                if (poll(&p, 1, 50) == 1 && mc_dispatch_1(c.h, MC_DISPATCH_OPTS_WAIT) != 0) break;
            }
        });
    }
    // Every registration's immediate event: the manager monitors the resource.
    ok = ok && d.wait_for(uint64_t(clients));
    std::vector<double> us;
    const auto start = Clock::now();
    for (int i = 0; ok && i < rounds; ++i) {
        uint64_t want;
        {
            std::lock_guard<std::mutex> g(d.mu);
            want = d.count + uint64_t(clients);
        }
        const auto t0 = Clock::now();
        ok = write(feed, "1 0\n1 1\n", 8) == 8 && d.wait_for(want);
        std::lock_guard<std::mutex> g(d.mu);
        if (ok) us.push_back(std::chrono::duration<double, std::micro>(d.last - t0).count());
    }
    const auto elapsed = Clock::now() - start;
    stop = true;
    for (Client& c : cs) {
        if (c.dispatcher.joinable()) c.dispatcher.join();
        if (c.h != mc_sess_hndl_t{}) mc_end_session_1(c.h);
    }
    // One event per client and change, none more (a round that ended on
    // another round's events would measure nothing).
    const uint64_t expected = uint64_t(clients) * uint64_t(rounds + 1);
    if (ok && d.count != expected) {
        std::fprintf(stderr, "%d clients: %llu events, %llu expected\n", clients,
                     static_cast<unsigned long long>(d.count),
                     static_cast<unsigned long long>(expected));
        ok = false;
    }
    return ok ? figures_of(us, double(clients) * double(us.size()), elapsed) : Figures{};
}

// The raw peer: one message of an event's size to each of `clients`
// connections of the echo, the time until the last has come back.
Figures echo_fanout(int clients, int rounds) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) fds.push_back(echo_connect(kEchoSocket));
    std::vector<uint8_t> m = echo_message(kEventBytes), back(kEventBytes);
    std::vector<double> us;
    bool ok = true;
    const auto start = Clock::now();
    for (int i = 0; ok && i < rounds; ++i) {
        const auto t0 = Clock::now();
        for (int fd : fds) ok = ok && all(fd, m.data(), m.size(), true);
        for (int fd : fds) ok = ok && all(fd, back.data(), back.size(), false);
        if (ok) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const auto elapsed = Clock::now() - start;
    for (int fd : fds) close(fd);
    return ok ? figures_of(us, double(clients) * double(us.size()), elapsed) : Figures{};
}

// ---- persistent queries by handle: every client asking at once ---------------------------

// `clients` threads each asking `each` times through `ask(client, i)` (the
// time of one question, or a negative value on failure).
Figures run_clients(int clients, int each, const std::function<double(int, int)>& ask) {
    std::vector<std::vector<double>> us(static_cast<size_t>(clients));
    std::atomic<bool> failed{false};
    std::vector<std::thread> ts;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c)
        ts.emplace_back([&, c] {
            for (int i = 0; i < each && !failed; ++i) {
                const double t = ask(c, i);
                if (t < 0) failed = true;
                us[size_t(c)].push_back(t);
            }
        });
    for (auto& t : ts) t.join();
    const auto elapsed = Clock::now() - start;
    if (failed) return Figures{};
    std::vector<double> all;
    for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
    return figures_of(all, double(all.size()), elapsed);
}

Figures queries(const std::vector<qv_resource_handle_t>& rh, int clients, int each) {
    std::vector<mc_sess_hndl_t> hs(static_cast<size_t>(clients));
    for (mc_sess_hndl_t& h : hs) {
        qv_contact_t local{};
        local.type = QV_CONTACT_LOCAL;
        if (rh.empty() || mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h) != 0)
            return Figures{};
    }
    const Figures r = run_clients(clients, each, [&](int c, int i) {
        char name[] = "Name";
        char* names[] = {name};
        mc_query_rsp_t* q = nullptr;
        const auto t0 = Clock::now();
        const bool ok = mc_query_p_handle_bp_1(hs[size_t(c)], &q, rh[size_t(c + i) % rh.size()],
                                               names, 1) == 0 &&
                        q != nullptr && q->mc_error.mc_errnum == 0 && q->mc_attr_count == 1;
        const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (q != nullptr) mc_free_response_1(q);
        return ok ? t : -1.0;
    });
    for (mc_sess_hndl_t h : hs) mc_end_session_1(h);
    return r;
}

Figures echo_queries(int clients, int each) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) fds.push_back(echo_connect(kEchoSocket));
    const Figures r = run_clients(clients, each, [&](int c, int) {
        std::vector<uint8_t> m = echo_message(kAnswerBytes);
        const auto t0 = Clock::now();
        if (!echo_round_trip(fds[size_t(c)], m)) return -1.0;
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    });
    for (int fd : fds) close(fd);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    const int only_clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 0;
    signal(SIGPIPE, SIG_IGN);
    const std::string bin = dir_of(argv[0]);
    unlink(kEchoSocket);
    const pid_t echo_pid = fork();
    if (echo_pid == 0) {
        execl((bin + "/fakehub_echo").c_str(), "fakehub_echo", kEchoSocket, nullptr);
        _exit(127);
    }
    const std::string feed_path = kStub + "/feed";
    std::string table = "class 13\nname 13 0 Name\nunlogged EnumerateResources\nfeed 13 1 " +
                        feed_path +
                        "\nunlogged StartMonitoringResourceAttrs\nunlogged GetAttributeValues\n";
    for (uint32_t i = 0; i < kResources; ++i)
        table += "resource 13 " + std::to_string(i + 1) +
                 " 0=string:" + (i < kSelected ? "a" : "b") + (i == 0 ? " 1=int32:0" : "") + "\n";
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

    // Resource 1 (its Op fed by the manager) for the registrations, 1-16
    // for the queries.
    qv_resource_handle_t watched{};
    std::vector<qv_resource_handle_t> asked;
    {
        mc_enumerate_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        if (mc_enumerate_resources_bp_1(h, &r, &n, "Test.B", nullptr) == 0)
            for (qv_uint32_t i = 0; i < n; ++i)
                for (qv_uint32_t k = 0; k < r[i].mc_rsrc_handle_count; ++k) {
                    const qv_resource_handle_t& one = r[i].mc_rsrc_handles[k];
                    if (one.id.id1 == 1) watched = one;
                    if (one.id.id1 >= 1 && one.id.id1 <= 16) asked.push_back(one);
                }
        if (r != nullptr) mc_free_response_1(r);
    }
    mc_end_session_1(h);
    if (only_clients > 0) {
        const Figures q = queries(asked, only_clients, rounds * 1000 / only_clients + 20);
        const Figures e = echo_queries(only_clients, rounds * 1000 / only_clients + 20);
        stop_bench_hub(hub, kStub);
        kill(echo_pid, SIGTERM);
        waitpid(echo_pid, nullptr, 0);
        print_rows("mc_query_p_handle_bp_1 through the hub", "raw UNIX echo of the answer's bytes",
                   "/s", "p50", &only_clients, &q, &e, 1);
        std::printf("ratio queries/s hub / raw echo, %d clients: %.3f\n", only_clients,
                    e.per_s > 0 ? q.per_s / e.per_s : 0.0);
        return q.ok ? 0 : 1;
    }
    mkfifo(feed_path.c_str(), 0600);
    const int feed = open(feed_path.c_str(), O_RDWR | O_CLOEXEC);
    const int fan[3] = {1, 16, 200};
    Figures hub_q[3], echo_q[3];
    for (int i = 0; i < 3; ++i) {
        const int each = rounds * 100 / fan[i] + 20;
        hub_q[i] = queries(asked, fan[i], each);
        echo_q[i] = echo_queries(fan[i], each);
    }
    Figures hub_fan[3], echo_fan[3];
    for (int i = 0; i < 3; ++i) {
        const int changes = rounds * (fan[i] < 200 ? 50 : 10);
        hub_fan[i] = registrations(watched, feed, fan[i], changes);
        echo_fan[i] = echo_fanout(fan[i], changes);
    }
    if (feed >= 0) close(feed);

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
    print_rows("mc_query_p_handle_bp_1 through the hub", "raw UNIX echo of the answer's bytes",
               "/s", "p50", fan, hub_q, echo_q);
    print_rows("client events through the hub", "raw UNIX echo fan-out", "events/s", "last p50",
               fan, hub_fan, echo_fan);

    stop_bench_hub(hub, kStub);
    kill(echo_pid, SIGTERM);
    waitpid(echo_pid, nullptr, 0);
    std::printf("ratio echo / enumerate time, 1,000 handles: %.3f\n", echo_small / small.median_ms);
    std::printf("ratio echo / enumerate time, 10,000 handles: %.3f\n",
                echo_large / large.median_ms);
    for (int i = 0; i < 3; ++i)
        std::printf("ratio queries/s hub / raw echo, %d clients: %.3f\n", fan[i],
                    echo_q[i].per_s > 0 ? hub_q[i].per_s / echo_q[i].per_s : 0.0);
    for (int i = 0; i < 3; ++i)
        std::printf("ratio events/s hub / raw echo fan-out, %d clients: %.3f (last p50 %.3f)\n",
                    fan[i], echo_fan[i].per_s > 0 ? hub_fan[i].per_s / echo_fan[i].per_s : 0.0,
                    hub_fan[i].p50_us > 0 ? echo_fan[i].p50_us / hub_fan[i].p50_us : 0.0);
    return 0;
}
