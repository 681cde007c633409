// Get-attributes round trips against a real resource manager (rmstub), next
// to the raw echo of the same message sizes over a UNIX socket, measured in
// the same run:
// - hub -> resource manager: this program is the hub (the shared hub-side
//   codec); rmstub serves on 1, 4 and 16 dispatching threads; one command at
//   a time (latency), and 16 resources with one command each in flight
//   (what the dispatching threads can do together);
// - the same with a method that computes for 20 us first (whether threads
//   scale when there is work to share, rather than the one socket's round
//   trips);
// - client -> hub -> resource manager: the public client library's blocking
//   persistent query by handle through the hub monitord (its parts in a
//   child process, bench_hub.h) to rmstub.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/mgrlink_serve_bench [round-trips [threads [work]]]
// (a thread count runs only that server, for a profile; "work" the method
// that computes).
#include <dirent.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_hub.h"
#include "cdb_fixture.h"
#include "fakehub/hub_side.h"
#include "resclient/mc_api.h"

using namespace hubside;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kAlpha = 2;
constexpr int kResources = 16;

struct Stats {
    std::vector<double> us;
    void add(Clock::duration d) {
        us.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    // Operations per second (each op `items` round trips); p50 and p99.
    // Returns the rate of the median operation: on a shared machine the
    // mean follows whatever else preempted the threads.
    double print(const std::string& what, double items = 1) {
        if (us.empty()) {
            std::printf("%-58s failed\n", what.c_str());
            return 0;
        }
        std::sort(us.begin(), us.end());
        double total = 0;
        for (double x : us) total += x;
        const double rate = items * 1e6 * double(us.size()) / total;
        const double p50 = us[us.size() / 2];
        std::printf("%-58s %9.0f /s  p50 %7.1f us (%6.0f /s)  p99 %7.1f us\n", what.c_str(), rate,
                    p50, items * 1e6 / p50, us[us.size() * 99 / 100]);
        return items * 1e6 / p50;
    }
};

// The raw echo: a message of `size` bytes with the resource-manager
// protocol's header (its length first, little-endian), sent and read back,
// `window` at a time.
double echo(size_t size, int n, int window = 1) {
    const int fd = connect_unix("/tmp/rmbench_echo.sock");
    if (fd < 0) return 0;
    std::vector<uint8_t> m(size, 0), back(size * size_t(window));
    const uint32_t len = uint32_t(size);
    std::memcpy(m.data(), &len, 4);
    m[4] = 1, m[5] = 2, m[6] = 2;
    std::vector<uint8_t> out;
    for (int i = 0; i < window; ++i) out.insert(out.end(), m.begin(), m.end());
    Stats s;
    for (int i = 0; i < n / window; ++i) {
        const auto t0 = Clock::now();
        if (!write_all(fd, out.data(), out.size()) ||
            !read_exact(fd, back.data(), back.size(), 20000))
            break;
        s.add(Clock::now() - t0);
    }
    close(fd);
    char what[96];
    std::snprintf(what, sizeof what, "raw UNIX echo, %zu bytes, %d in flight", size, window);
    return s.print(what, window);
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// The time a process's threads spent on a processor and runnable but
// waiting for one, from the kernel's scheduler statistics, in nanoseconds:
// in all and for each thread.
struct SchedTimes {
    double run = 0, wait = 0;
    std::map<int, std::pair<double, double>> threads;
};

SchedTimes sched_times(pid_t pid) {
    SchedTimes t;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return t;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        double run = 0, wait = 0;
        if (f >> run >> wait) {
            t.run += run, t.wait += wait;
            t.threads[std::atoi(e->d_name)] = {run, wait};
        }
    }
    closedir(d);
    return t;
}

// Adds what each thread spent between two looks, the busiest first, to
// `ranks` (a round's busiest thread to the first rank, and so on: the rounds'
// servers are different processes).
void add_thread_times(const SchedTimes& before, const SchedTimes& after,
                      std::vector<std::pair<double, double>>* ranks) {
    std::vector<std::pair<double, double>> spent;
    for (const auto& [tid, t] : after.threads) {
        auto b = before.threads.find(tid);
        const double run0 = b != before.threads.end() ? b->second.first : 0;
        const double wait0 = b != before.threads.end() ? b->second.second : 0;
        if (t.first - run0 > 0) spent.emplace_back(t.first - run0, t.second - wait0);
    }
    std::sort(spent.begin(), spent.end(), [](auto& a, auto& b) { return a.first > b.first; });
    if (ranks->size() < spent.size()) ranks->resize(spent.size());
    for (size_t i = 0; i < spent.size(); ++i)
        (*ranks)[i].first += spent[i].first, (*ranks)[i].second += spent[i].second;
}

// rmstub serving the table on `threads` dispatching threads.
struct Manager {
    pid_t pid = -1;
    explicit Manager(int threads, const char* table = "/tmp/rmbench.table") {
        pid = mgrlink_test::start_rmstub(table, "/tmp/rmbench",
                                         {"--threads", std::to_string(threads)});
    }
    ~Manager() { mgrlink_test::stop_rmstub(pid, "/tmp/rmbench"); }
};

Bytes get_attrs(uint32_t token, uint32_t id) {
    return group({command(0x4013, u32s({3, 0, 1, 2}))}, {{3, 0, kAlpha, token}}, 0, id, 0);
}

// The hub's reading of the session, as a hub that serves many answers
// reads: whatever the socket holds at once, a message at a time out of it,
// waiting in poll only when a read has emptied the socket.  (Two polls and
// two reads for each answer would make the hub's side, not the resource
// manager, what bounds a window.)
class HubReader {
  public:
    explicit HubReader(int fd) : fd_(fd), buf_(64 * 1024) {}

    // One message's packets; false on end of file, an error or 20 s of
    // silence.
    bool message(std::vector<Bytes>* pkts) {
        while (end_ - at_ < 4 || end_ - at_ < g32(&buf_[at_])) {
            if (!more()) return false;
        }
        const uint8_t* m = &buf_[at_];
        const uint32_t len = g32(m), n = g32(m + 8);
        if (len < 16 || 16 + uint64_t{8} * n > len) return false;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t off = g32(m + 16 + 8 * i);
            if (uint64_t{off} + 4 > len) return false;
            const uint32_t plen = g32(m + off) & 0xFFFFFF;
            if (uint64_t{off} + plen > len) return false;
            pkts->emplace_back(m + off, m + off + plen);
        }
        at_ += len;
        return true;
    }

    // Reads messages until `n` final responses have come.
    bool finals(size_t n) {
        size_t seen = 0;
        while (seen < n) {
            std::vector<Bytes> in;
            if (!message(&in)) return false;
            for (auto& p : in) seen += p[3] == 3 && (p[6] & 1);
        }
        return true;
    }

  private:
    bool more() {
        if (at_ > 0) {
            std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
            end_ -= at_;
            at_ = 0;
        }
        if (end_ >= 4 && g32(buf_.data()) > buf_.size()) buf_.resize(g32(buf_.data()));
        if (empty_) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, 20000) <= 0) return false;
        }
        const size_t ask = buf_.size() - end_;
        const ssize_t r = recv(fd_, buf_.data() + end_, ask, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            empty_ = errno == EAGAIN;
            return true;
        }
        if (r <= 0) return false;
        end_ += size_t(r);
        empty_ = size_t(r) < ask;
        return true;
    }

    int fd_;
    Bytes buf_;
    size_t at_ = 0, end_ = 0;
    bool empty_ = true;
};

// One server's figures, gathered over the rounds it served.
struct Row {
    Stats one, many;
    SchedTimes sched;  // over the 16-in-flight windows
    // The same for each thread, the busiest first (summed by rank).
    std::vector<std::pair<double, double>> thread_ranks;
    bool failed = false;
};

// A round of the hub's side against rmstub with `threads` dispatching
// threads: `n` round trips one at a time, then n / 16 windows of 16, added
// to `row`.
void hub_to_manager(int rendezvous, int threads, int n, bool work, Row* row) {
    Manager rm(threads, work ? "/tmp/rmbench_work.table" : "/tmp/rmbench.table");
    if (take_announcement(rendezvous).size() != 52) {
        std::printf("no announcement from rmstub\n");
        row->failed = true;
        return;
    }
    const int fd = connect_unix("/var/qv/IW/soc/mc/RMTestRM.0");
    const int shmid = shmget(IPC_PRIVATE, 4 * 4096, IPC_CREAT | 0600);
    Bytes hello = message({notification(0x1001, 1), notification(0x1002, uint32_t(shmid))});
    std::vector<Bytes> in;
    HubReader rd(fd);
    bool ok = fd >= 0 && write_all(fd, hello.data(), hello.size()) && rd.message(&in);
    // The class and 16 resources (tokens 0 .. 15).
    Bytes bind = message({group({command(0x4002, {1, 0, 0, 0, 0, 0, kAlpha, 0})}, {{1, 0, 0, 0}})});
    ok = ok && write_all(fd, bind.data(), bind.size()) && rd.finals(1);
    for (int i = 0; ok && i < kResources; ++i) {
        Bytes body(28, 0);
        p32(body, 0, 1);
        p32(body, 8, uint32_t(100 + i));
        Bytes m = message({group({command(0x400b, body)}, {{2, 0, kAlpha, 0}})});
        ok = write_all(fd, m.data(), m.size()) && rd.finals(1);
    }
    if (!ok) {
        std::printf("hub -> rmstub: the session did not start\n");
        row->failed = true;
    } else {
        Bytes m = message({get_attrs(0, 1)});
        for (int i = 0; i < n; ++i) {
            const auto t0 = Clock::now();
            if (!write_all(fd, m.data(), m.size()) || !rd.finals(1)) break;
            row->one.add(Clock::now() - t0);
        }
        std::vector<Bytes> all;
        for (int r = 0; r < kResources; ++r) all.push_back(get_attrs(uint32_t(r), uint32_t(r + 1)));
        Bytes window = message(all);
        const SchedTimes before = sched_times(rm.pid);
        for (int i = 0; i < n / kResources; ++i) {
            const auto t0 = Clock::now();
            if (!write_all(fd, window.data(), window.size()) || !rd.finals(kResources)) break;
            row->many.add(Clock::now() - t0);
        }
        const SchedTimes after = sched_times(rm.pid);
        row->sched.run += after.run - before.run;
        row->sched.wait += after.wait - before.wait;
        add_thread_times(before, after, &row->thread_ranks);
    }
    if (fd >= 0) close(fd);
    if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
    // rmstub announces itself again once the session is undone.
    take_announcement(rendezvous, 5000);
}

// Prints a server's rows; the rate of its median window of 16.
double print_row(Row& row, int threads, bool work) {
    if (row.failed) return 0;
    const std::string what = std::string("get attributes") + (work ? " (20 us of work)" : "") +
                             ", hub -> rmstub, " + std::to_string(threads) + " threads, ";
    row.one.print(what + "1 in flight");
    const double rate = row.many.print(what + "16 in flight", kResources);
    // Whether the threads were short of processors: time waiting for one
    // grows with threads a loaded machine cannot run at once.
    const double items = double(row.many.us.size()) * kResources;
    if (items > 0) {
        std::printf("  rmstub per command: %.1f us on a processor, %.1f us waiting for one\n",
                    row.sched.run / 1000 / items, row.sched.wait / 1000 / items);
        // Which threads did the work and which waited: dispatchers left
        // idle, or two of them sharing a processor, show here.
        std::printf("  its busiest threads, us a command on a processor/waiting:");
        for (size_t i = 0; i < row.thread_ranks.size() && i < 8; ++i)
            std::printf(" %.1f/%.1f", row.thread_ranks[i].first / 1000 / items,
                        row.thread_ranks[i].second / 1000 / items);
        std::printf("\n");
    }
    return rate;
}

// The public client library -> monitord -> rmstub (FakeRM's Test.B, 16
// resources with a name and a limit, started by the hub); the rate of the
// median query.
double client_to_manager(int n) {
    std::string table = "class 13\nunlogged GetAttributeValues\n";
    for (int i = 0; i < kResources; ++i)
        table += "resource 13 " + std::to_string(100 + i) + " 0=string:r" + std::to_string(i) +
                 " 1=int32:" + std::to_string(i) + "\n";
    const pid_t hub = mcdbench::start_bench_hub(QV_BIN_DIR, "/var/qv/rmbench_hub", table);
    const char* what = "mc_query_p_handle_bp_1, client -> monitord -> rmstub";
    if (hub < 0) {
        std::printf("%-58s the hub did not start\n", what);
        return 0;
    }
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    mc_enumerate_rsp_t* e = nullptr;
    qv_uint32_t count = 0;
    std::vector<qv_resource_handle_t> handles;
    if (mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h) == 0 &&
        mc_enumerate_resources_bp_1(h, &e, &count, "Test.B", nullptr) == 0) {
        for (qv_uint32_t k = 0; k < count; ++k)
            for (qv_uint32_t i = 0; i < e[k].mc_rsrc_handle_count; ++i)
                handles.push_back(e[k].mc_rsrc_handles[i]);
        mc_free_response_1(e);
    }
    double rate = 0;
    if (handles.size() != size_t(kResources)) {
        std::printf("%-58s no session or %zu handles\n", what, handles.size());
    } else {
        char a[] = "Name", b[] = "Limit";
        char* names[] = {a, b};
        Stats s;
        for (int i = 0; i < n; ++i) {
            mc_query_rsp_t* q = nullptr;
            const auto t0 = Clock::now();
            if (mc_query_p_handle_bp_1(h, &q, handles[size_t(i % kResources)], names, 2) != 0 ||
                q == nullptr || q->mc_error.mc_errnum != 0 || q->mc_attr_count != 2) {
                std::printf("query failed: %u\n", q != nullptr ? q->mc_error.mc_errnum : 0u);
                if (q != nullptr) mc_free_response_1(q);
                break;
            }
            s.add(Clock::now() - t0);
            mc_free_response_1(q);
        }
        rate = s.print(what);
    }
    if (h != mc_sess_hndl_t{}) mc_end_session_1(h);
    mcdbench::stop_bench_hub(hub, "/var/qv/rmbench_hub");
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(64, std::atoi(argv[1])) : 20000;
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;
    std::signal(SIGPIPE, SIG_IGN);
    if (!mgrlink_test::prepare_manager_dirs()) {
        std::fprintf(stderr,
                     "mgrlink_serve_bench: cannot prepare /var/qv (run in tools/sandbox)\n");
        return 1;
    }
    // The stub's record of each call (a line written under one lock) would
    // serialise the dispatching threads this measures.
    std::string table = "class 2\nunlogged GetAttributeValues\n";
    for (int i = 0; i < kResources; ++i)
        table += "resource 2 " + std::to_string(100 + i) + " 0=int32:1 1=int64:2 2=int32:3\n";
    mgrlink_test::write_file("/tmp/rmbench.table", table);
    mgrlink_test::write_file("/tmp/rmbench_work.table", table + "compute GetAttributeValues 20\n");
    mgrlink_test::client_security("rmbench");

    const pid_t echo_pid = fork();
    if (echo_pid == 0) {
        execl(qvtest::bin("fakehub_echo").c_str(), "fakehub_echo", "/tmp/rmbench_echo.sock",
              nullptr);
        _exit(127);
    }
    for (int i = 0; i < 600 && !exists("/tmp/rmbench_echo.sock"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::printf("%d round trips each\n", n);
    // A get-attributes group of one command is 124 bytes in its message, its
    // answer 152 (three values).
    echo(124, n);
    const double echo1 = echo(152, n);
    const double echo16 = echo(152, n, kResources);
    int rendezvous = listen_unix("/var/qv/IW/soc/mc/rmsrv");
    if (only > 0) {
        const bool work = argc > 3 && std::string(argv[3]) == "work";
        Row row;
        hub_to_manager(rendezvous, only, n, work, &row);
        print_row(row, only, work);
    } else {
        // The servers take turns, a share of the round trips each round, so
        // that the ratios between them compare the same moments of a
        // shared machine's load.
        constexpr int kRounds = 4;
        const int threads[3] = {1, 4, 16};
        Row rows[3], work_rows[3];
        for (int r = 0; r < kRounds; ++r) {
            for (int i = 0; i < 3; ++i)
                hub_to_manager(rendezvous, threads[i], n / kRounds, false, &rows[i]);
            for (int i = 0; i < 3; ++i)
                hub_to_manager(rendezvous, threads[i], n / 4 / kRounds, true, &work_rows[i]);
        }
        double rate[3] = {}, work[3] = {};
        for (int i = 0; i < 3; ++i) rate[i] = print_row(rows[i], threads[i], false);
        for (int i = 0; i < 3; ++i) work[i] = print_row(work_rows[i], threads[i], true);
        // The hub takes the managers' rendezvous socket over.
        close(rendezvous);
        rendezvous = -1;
        unlink("/var/qv/IW/soc/mc/rmsrv");
        const double client = client_to_manager(n);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("ratios of the median windows' rates\n");
        std::printf(
            "16 in flight, 20 us of work: 4 threads / 1 thread %.2f, 16 threads / 4 threads "
            "%.2f\n",
            ratio(work[1], work[0]), ratio(work[2], work[1]));
        std::printf(
            "16 in flight: 1 thread / raw echo %.2f, 4 threads / 1 thread %.2f, "
            "16 threads / 4 threads %.2f\n",
            ratio(rate[0], echo16), ratio(rate[1], rate[0]), ratio(rate[2], rate[1]));
        std::printf("1 in flight: client -> monitord -> rmstub / raw echo (152 bytes) %.2f\n",
                    ratio(client, echo1));
    }
    if (rendezvous >= 0) close(rendezvous);

    kill(echo_pid, SIGTERM);
    waitpid(echo_pid, nullptr, 0);
    return 0;
}
