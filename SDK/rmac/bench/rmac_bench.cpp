// The class library's main road against what it wraps, in the same run: a
// persistent-attribute query of a Zyb.Sample resource (its Name, by handle)
// through the real hub and samplerm, made
//   - through clientobjects: a request, a response object and the
//     session's submitRequest, all made and deleted per query as the
//     configuration manager does;
//   - directly through resclient (mc_query_p_handle_bp_1): the limit a
//     wrapper can reach;
//   - as the raw UNIX-socket echo of 184 bytes (fakehub_echo), the peer the
//     client API itself is measured against;
// on one session and on 16 threads with a session each; then groups of 10
// and 100 queries sent and waited for.  Queries per second, p50 and p99,
// and the allocations per query of each side; the ratios last.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/rmac_bench [queries]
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv/coding.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "resclient/mc_api.h"
#include "rmac/clientobjects.h"

// ---- allocations counted ----------------------------------------------------------------------

// Every allocation of the process goes through these (operator new through
// malloc), counted.
#ifndef QV_SANITIZER_BUILD
extern "C" {
// glibc's own entry points to its allocator. The replacements below must call these, since calling
// malloc from within malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
namespace {
// Constant-initialised, so allocations made by static constructors before main already find a
// valid counter. Only the total matters, so the increments are relaxed and order nothing between
// threads.
std::atomic<unsigned long> g_allocations{0};
}
// Being defined in the program, this takes the place of the library's malloc for the shared
// libraries it loads too. free needs no counterpart, because the blocks still come from glibc's
// allocator. The daemons and the echo peer are separate processes and do not enter the count.
extern "C" void* malloc(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t s) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, s);
}
// Counts one per call, whether the block grows in place, moves or is new.
extern "C" void* realloc(void* p, size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
unsigned long allocations() { return g_allocations.load(); }
#else
// Sanitizers bring their own malloc, so nothing is replaced in such a build and the allocation
// column reads 0.0.
unsigned long allocations() { return 0; }
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qvtest::bin;

const std::string kTestDir = std::string(QV_SOURCE_DIR) + "/viz/mcdaemon/test";
const char kEchoSocket[] = "/tmp/rmac_bench_echo.sock";
constexpr size_t kEchoBytes = 184;
// Also the number of resources defined, so that each thread can query one of its own.
constexpr int kThreads = 16;

// Returns the output of both streams and drops the exit status: a caller that needs to know
// whether the command worked must find out another way.
std::string sh(const std::string& cmd) { return qvtest::shell(cmd, {.merge_stderr = true}).out; }

void write_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// ---- the node: controller, class database, hub and samplerm -------------------------------------

bool start_node(pid_t* controller) {
    // Set before the controller is started, so that it is in the environment the controller
    // inherits.
    setenv("QV_TIME_SCALE", "0.25", 1);
    if (!qvtest::start_syslog() || !qvtest::install_subsyswatch()) return false;
    *controller = qvtest::start_controller();
    if (*controller <= 0) return false;
    // Emptied first, so that classdbgen, which reads this directory, sees just the two classes
    // converted below and nothing left from an earlier run. The conversion has to come before
    // classdbgen runs.
    fs::remove_all("/var/qv/cdefs");
    fs::create_directories("/var/qv/cdefs");
    for (const char* d : {"FakeRM.desc", "samplerm.desc"})
        if (qvtest::run({bin("cdbfixture"), "--cdef", kTestDir + "/classes/" + d, "/var/qv/cdefs"})
                .status != 0)
            return false;
    fs::create_directories("/var/qv/IW/cfg");
    if (qvtest::run({bin("classdbgen"), kTestDir + "/classes/class_ids"},
                    {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/cdefs",
                     "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/IW/cfg",
                     "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb"})
            .status != 0)
        return false;
    const std::string rmdefs = "/usr/sbin/telk/cfg/rmdefs";
    fs::remove_all(rmdefs);
    fs::create_directories(rmdefs);
    fs::copy_file(kTestDir + "/rmdefs/samplerm.mdef", rmdefs + "/samplerm.mdef");
    for (const char* dir : {"/var/qv/IW/registry/local_tree", "/var/qv/IW/run/mc/samplerm",
                            "/var/qv/IW/log/mc/samplerm"})
        fs::create_directories(dir);
    write_file("/var/qv/cfg/qvrmc.acls", "DEFAULT\n * * rwa\n UNAUTHENT * rwa\n");
    // The test mechanism on both sides, as the hub's benchmarks have it.
    fs::create_directories("/var/qv/lib");
    fs::copy_file(std::string(QV_LIB_DIR) + "/testmech.so", "/var/qv/lib/testmech.so",
                  fs::copy_options::overwrite_existing);
    write_file("/var/qv/cfg/qvsec.cfg", "10 test 99 /var/qv/lib/testmech.so I\n");
    write_file("/var/qv/bench.key", "clientobjects bench key");
    chmod("/var/qv/bench.key", 0600);
    write_file("/var/qv/bench.script", "key /var/qv/bench.key\n");
    // These two settings serve the client side, which runs in this process. The hub is started by
    // the controller, not from here, so it is given the same two values through the -e string of
    // subsysstart below.
    setenv("QV_SEC_CONFIG", "/var/qv/cfg/qvsec.cfg", 1);
    setenv("QV_TESTMECH_SCRIPT", "/var/qv/bench.script", 1);
    // Only adds the subsystem's definition; samplerm is not started here but by the hub. The
    // definition must therefore be in place before the hub is.
    sh(bin("subsysadd") + " -s samplerm -u 0 -o /var/qv/samplerm.out -e /var/qv/samplerm.out " +
       "-i /dev/null -p " + bin("samplerm") + " -O -K");
    sh(bin("subsysadd") + " -s qvrmc -u 0 -o /var/qv/qvrmc.out -e /var/qv/qvrmc.out -i /dev/null " +
       "-p " + bin("monitord") + " -K");
    // The hub finds the controller's commands (samplerm's start) and the
    // mechanism.
    const std::string env = "PATH=" + fs::path(bin("subsysstart")).parent_path().string() +
                            ":/usr/bin:/bin QV_SEC_CONFIG=/var/qv/cfg/qvsec.cfg "
                            "QV_TESTMECH_SCRIPT=/var/qv/bench.script";
    // The outcome is not looked at here: whether the hub came up shows in define_resources, which
    // waits for a first session.
    sh(bin("subsysstart") + " -s qvrmc -e '" + env + "'");
    return true;
}

void stop_node(pid_t controller) {
    sh(bin("subsyshalt") + " -s qvrmc");
    sh(bin("subsyshalt") + " -s samplerm");
    // The result of the wait is ignored, so the controller is stopped even if the subsystems have
    // not ended in time.
    qvtest::eventually([] {
        const std::string s =
            sh(bin("subsysls") + " -s qvrmc") + sh(bin("subsysls") + " -s samplerm");
        return s.find("active") == std::string::npos || s.find("inoperative") != std::string::npos;
    });
    qvtest::stop_controller(controller);
}

// Opens a session with the hub of this node through a single local contact. Returns null on
// failure; otherwise the caller ends the session with mc_end_session_1.
mc_sess_hndl_t direct_session() {
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    return mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h) == 0 ? h : nullptr;
}

// `count` resources of Zyb.Sample once samplerm serves; their handles.
std::vector<qv_resource_handle_t> define_resources(int count) {
    // On an error the vector comes back shorter than `count`, possibly empty, which is how main
    // recognises the failure.
    std::vector<qv_resource_handle_t> out;
    mc_sess_hndl_t h = nullptr;
    // The hub has only just been started, so a refused session is expected at first and tried
    // again.
    if (!qvtest::eventually([&] { return (h = direct_session()) != nullptr; })) {
        cu_error_t* e = nullptr;
        char* text = nullptr;
        if (cu_get_error_1(&e) == 0 && e != nullptr) cu_get_errmsg_1(e, &text);
        std::fprintf(stderr, "rmac_bench: no session with the hub: %s\n", text ? text : "");
        if (text != nullptr) cu_rel_errmsg_1(text);
        if (e != nullptr) cu_rel_error_1(e);
        return out;
    }
    char nameText[] = "Name";
    for (int i = 0; i < count; ++i) {
        // The attribute holds a pointer into this string, so the string must live through all the
        // retries of this define. The names run b0, b1 and so on.
        std::string name = "b" + std::to_string(i);
        mc_attribute_t attr{};
        attr.mc_at_name = nameText;
        attr.mc_at_dtype = QV_CHAR_PTR;
        attr.mc_at_value.ptr_char = name.data();
        // Starts as a non-zero value so that a call that yields no response counts as a failure.
        // Such a call on the first try leaves ~0u, which differs from 0x4000a, so the wait ends at
        // once and 0xffffffff is reported.
        uint32_t error = ~0u;
        qv_resource_handle_t rh{};
        qvtest::eventually([&] {
            mc_define_rsrc_rsp_t* r = nullptr;
            if (mc_define_resource_bp_1(h, &r, "Zyb.Sample", &attr, 1, nullptr) == 0 && r) {
                error = r->mc_error.mc_errnum;
                // Copied out by value, because the response is freed just below.
                rh = r->mc_rsrc_hndl;
            }
            if (r != nullptr) mc_free_response_1(r);
            return error != 0x4000a;  // not yet connected
        });
        if (error != 0) {
            std::fprintf(stderr, "rmac_bench: a define answered 0x%x\n", error);
            break;
        }
        out.push_back(rh);
    }
    mc_end_session_1(h);
    return out;
}

// ---- the measured operations --------------------------------------------------------------------

char g_name[] = "Name";
char* g_names[] = {g_name};

// One blocking query. The tests short-circuit, so the response is not read when the call failed or
// gave none, and it is freed whatever its content. Asking for exactly one attribute back keeps an
// empty answer from being timed as a success.
bool direct_query(mc_sess_hndl_t h, const qv_resource_handle_t& rh) {
    mc_query_rsp_t* q = nullptr;
    const bool ok = mc_query_p_handle_bp_1(h, &q, rh, g_names, 1) == 0 && q != nullptr &&
                    q->mc_error.mc_errnum == 0 && q->mc_attr_count == 1;
    if (q != nullptr) mc_free_response_1(q);
    return ok;
}

// Request and response live on the stack of this call, so their construction and destruction fall
// within the time and allocations measured. haveResponse is tested before getResourceQuery is
// dereferenced.
bool class_query(RMACSessionV1* s, const qv_resource_handle_t& rh) {
    RMACQueryPersistentResAttrsRequestV1 request(rh, g_names, 1);
    RMACQueryResourcesResponseV1 response;
    s->submitRequest(&request, &response);
    return !request.haveError() && response.haveResponse() &&
           response.getResourceQuery()->mc_error.mc_errnum == 0 &&
           response.getResourceQuery()->mc_attr_count == 1;
}

// Queues n queries in one command group, sends them together and waits. With more queries than
// resources the handles repeat: of 16 handles, query 17 uses rh[1].
bool direct_group(mc_sess_hndl_t h, const std::vector<qv_resource_handle_t>& rh, int n) {
    mc_cmdgrp_hndl_t g{};
    if (mc_start_cmd_grp_1(h, MC_CMD_GRP_OPTS_NONE, &g) != 0) return false;
    // Sized in full beforehand, because the address of each slot is handed to the client API and
    // must stay valid until the group has completed; growing the vector in the loop could move the
    // slots.
    std::vector<mc_query_rsp_t*> q(static_cast<size_t>(n), nullptr);
    bool ok = true;
    for (int i = 0; i < n; ++i)
        ok = ok &&
             mc_query_p_handle_ap_1(g, &q[size_t(i)], rh[size_t(i) % rh.size()], g_names, 1) == 0;
    if (!ok) {
        // A group that could not be filled is cancelled instead of sent, so there are no responses
        // to collect on this path.
        mc_cancel_cmd_grp_1(g);
        return false;
    }
    ok = mc_send_cmd_grp_wait_1(g) == 0;
    // The loop runs to the end even after a failure, since each response that did arrive has to be
    // freed.
    for (mc_query_rsp_t* r : q) {
        ok = ok && r != nullptr && r->mc_error.mc_errnum == 0;
        if (r != nullptr) mc_free_response_1(r);
    }
    return ok;
}

// The counterpart of direct_group. Requests and responses are held by pointer so that the objects
// stay put while the vectors grow: the group gets their addresses before it is sent. Unlike in
// class_query, each query costs two heap objects here, plus the growth of the vectors, and these
// show in the allocation figure.
bool class_group(RMACSessionV1* s, const std::vector<qv_resource_handle_t>& rh, int n) {
    std::vector<std::unique_ptr<RMACQueryPersistentResAttrsRequestV1>> requests;
    std::vector<std::unique_ptr<RMACQueryResourcesResponseV1>> responses;
    const unsigned int g = s->startCommandGroup(MC_CMD_GRP_OPTS_NONE);
    for (int i = 0; i < n; ++i) {
        requests.emplace_back(
            new RMACQueryPersistentResAttrsRequestV1(rh[size_t(i) % rh.size()], g_names, 1));
        responses.emplace_back(new RMACQueryResourcesResponseV1);
        s->submitRequest(g, requests.back().get(), responses.back().get());
    }
    s->sendAndWaitOnCommandGroup(g);
    // Finishes the group only after the wait has returned. The responses belong to this function's
    // vector, so they can still be read below.
    s->finishedCommandGroup(g, true);
    bool ok = true;
    for (auto& r : responses)
        ok = ok && r->haveResponse() && r->getResourceQuery()->mc_error.mc_errnum == 0;
    return ok;
}

// ---- the raw echo
// ---------------------------------------------------------------------------------

int echo_connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, kEchoSocket, sizeof a.sun_path - 1);
    // The echo process was only just forked and may not be listening yet. 600 tries 50 ms apart
    // give it about 30 seconds.
    for (int i = 0; i < 600 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i)
        usleep(50000);
    return fd;
}

// A stream socket may take or deliver fewer bytes than asked: 184 bytes that arrive as 100 and 84
// take two turns. End of file and errors both return false.
bool move_all(int fd, uint8_t* p, size_t n, bool out) {
    while (n > 0) {
        const ssize_t r = out ? write(fd, p, n) : read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The reply is read into the buffer the request was sent from, so each thread needs a buffer and a
// connection of its own.
bool echo_once(int fd, std::vector<uint8_t>& m) {
    return move_all(fd, m.data(), m.size(), true) && move_all(fd, m.data(), m.size(), false);
}

// ---- figures
// ----------------------------------------------------------------------------------------

struct Figures {
    // per_s and allocs are per query, while p50_us and p99_us are per operation: for a group of 10
    // they are the time of the whole group.
    double per_s = 0, p50_us = 0, p99_us = 0, allocs = 0;
    bool ok = false;
};

// `threads` threads, each running `each` operations of `op(thread)`, timed
// one by one; `items` the queries one operation makes.
Figures measure(int threads, int each, int items, const std::function<bool(int)>& op) {
    std::vector<std::vector<double>> us(static_cast<size_t>(threads));
    // The first failure makes the other threads stop before their next operation, and the whole
    // measurement is discarded, since its rate would mean nothing.
    std::atomic<bool> failed{false};
    const unsigned long a0 = allocations();
    // Taken before the threads are created, and the end after the last join, so the rate includes
    // starting and joining them; the single latencies do not.
    const auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            // Each thread writes only to its own vector, so no lock is needed. Reserving up front
            // keeps push_back from allocating between timed operations.
            us[size_t(t)].reserve(size_t(each));
            for (int i = 0; i < each && !failed; ++i) {
                const auto t0 = Clock::now();
                if (!op(t)) failed = true;
                us[size_t(t)].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    for (auto& t : ts) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before the samples are merged below, so that the merging does not count as allocations
    // of the measured side.
    const unsigned long a1 = allocations();
    Figures f;
    if (failed) return f;
    std::vector<double> all;
    for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    f.ok = !all.empty();
    if (!f.ok) return f;
    const double ops = double(all.size());
    // For example, 400 groups of 10 in 0.5 s are 400 * 10 / 0.5 = 8000 queries per second.
    f.per_s = ops * items / seconds;
    f.p50_us = all[all.size() / 2];
    // With 4000 samples this is index 3960. With 100 samples or fewer it is the last index, that
    // is, the slowest operation.
    f.p99_us = all[all.size() * 99 / 100];
    f.allocs = double(a1 - a0) / (ops * items);
    return f;
}

// The better of `rounds` alternated measurements of each side, so that a
// passing disturbance of the machine does not decide a ratio.
void alternate(int rounds, std::vector<std::function<Figures()>> sides,
               std::vector<Figures>* best) {
    best->assign(sides.size(), Figures{});
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < sides.size(); ++i) {
            const Figures f = sides[i]();
            // A failed round is skipped; a side ends as failed only if none of its rounds
            // succeeded. The best round is chosen by rate and kept whole, so its percentiles and
            // allocations belong to that same round.
            if (!f.ok) continue;
            if (!(*best)[i].ok || f.per_s > (*best)[i].per_s) (*best)[i] = f;
        }
}

void print(const char* what, const Figures& f) {
    if (!f.ok) {
        std::printf("%-58s failed\n", what);
        return;
    }
    std::printf("%-58s %9.0f /s  p50 %7.1f us  p99 %7.1f us  %5.1f allocs\n", what, f.per_s,
                f.p50_us, f.p99_us, f.allocs);
}

}  // namespace

int main(int argc, char** argv) {
    // At least 200, which is also what an argument that is not a number gives, since atoi returns
    // 0 for it.
    const int n = argc > 1 ? std::max(200, std::atoi(argv[1])) : 20000;
    // Writing to an echo peer that has gone then returns an error, which move_all reports, instead
    // of ending the program.
    signal(SIGPIPE, SIG_IGN);
    pid_t controller = -1;
    if (!start_node(&controller)) {
        std::fprintf(stderr, "rmac_bench: the node did not start (run in tools/sandbox)\n");
        return 1;
    }
    // A socket file left by an earlier run would keep the echo process from binding to the path.
    unlink(kEchoSocket);
    const pid_t echo_pid = fork();
    if (echo_pid == 0) {
        execl(bin("fakehub_echo").c_str(), "fakehub_echo", kEchoSocket, nullptr);
        // Reached only if execl fails. _exit keeps the child from running the parent's exit
        // handlers and flushing its copy of the stdio buffers.
        _exit(127);
    }
    const std::vector<qv_resource_handle_t> rh = define_resources(kThreads);
    if (rh.size() != size_t(kThreads)) {
        std::fprintf(stderr, "rmac_bench: samplerm did not serve: %s\n",
                     qvtest::slurp("/var/qv/samplerm.out").c_str());
        stop_node(controller);
        return 1;
    }

    // One session each way, and one per thread for the 16.
    std::vector<mc_sess_hndl_t> direct(kThreads);
    std::vector<std::unique_ptr<RMACSessionV1>> wrapped;
    std::vector<int> echo_fds;
    // Index t stands for the same thread in all three vectors and in messages; the single-session
    // measurements use index 0.
    for (int t = 0; t < kThreads; ++t) {
        direct[size_t(t)] = direct_session();
        wrapped.emplace_back(new RMACSessionV1(1, nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE));
        echo_fds.push_back(echo_connect());
    }
    std::vector<std::vector<uint8_t>> messages(kThreads, std::vector<uint8_t>(kEchoBytes, 0));
    for (auto& m : messages) {
        // The first four bytes hold the length in little-endian order: 184 is b8 00 00 00.
        qv::put_le32(m.data(), static_cast<uint32_t>(kEchoBytes));
        m[5] = 2;
    }
    // Warm both paths (the hub binds the class and the resources).
    for (int i = 0; i < 200; ++i) {
        direct_query(direct[0], rh[size_t(i) % rh.size()]);
        class_query(wrapped[0].get(), rh[size_t(i) % rh.size()]);
    }

    const int rounds = 5;
    std::vector<Figures> one, many, g10, g100;
    // The order of the sides fixes the indices read when printing: 0 is clientobjects, 1
    // resclient, 2 the echo. With the default 20000 queries, each side makes 4000 per round.
    alternate(rounds,
              {[&] {
                   return measure(1, n / rounds, 1,
                                  [&](int) { return class_query(wrapped[0].get(), rh[0]); });
               },
               [&] {
                   return measure(1, n / rounds, 1,
                                  [&](int) { return direct_query(direct[0], rh[0]); });
               },
               [&] {
                   return measure(1, n / rounds, 1,
                                  [&](int) { return echo_once(echo_fds[0], messages[0]); });
               }},
              &one);
    // Shares a round's queries among the threads: 20000 / 5 / 16 = 250 each, 4000 together as on
    // one session. At 200 queries the division gives 2, and the floor of 20 applies.
    const int each = std::max(20, n / rounds / kThreads);
    alternate(rounds,
              {[&] {
                   return measure(kThreads, each, 1, [&](int t) {
                       return class_query(wrapped[size_t(t)].get(), rh[size_t(t)]);
                   });
               },
               [&] {
                   return measure(kThreads, each, 1, [&](int t) {
                       return direct_query(direct[size_t(t)], rh[size_t(t)]);
                   });
               },
               [&] {
                   return measure(kThreads, each, 1, [&](int t) {
                       return echo_once(echo_fds[size_t(t)], messages[size_t(t)]);
                   });
               }},
              &many);
    for (int size : {10, 100}) {
        std::vector<Figures>& out = size == 10 ? g10 : g100;
        // By default 400 groups of 10 or 40 groups of 100, so both sizes make 4000 queries a
        // round. Passing `size` as the items turns rate and allocations into per-query figures.
        // The echo has no side here.
        const int groups = std::max(5, n / rounds / size);
        alternate(rounds,
                  {[&] {
                       return measure(1, groups, size,
                                      [&](int) { return class_group(wrapped[0].get(), rh, size); });
                   },
                   [&] {
                       return measure(1, groups, size,
                                      [&](int) { return direct_group(direct[0], rh, size); });
                   }},
                  &out);
    }

    for (int t = 0; t < kThreads; ++t) {
        mc_end_session_1(direct[size_t(t)]);
        close(echo_fds[size_t(t)]);
    }
    // Destroys the wrapped sessions while the hub is still running, as the direct ones were ended
    // above; stop_node comes after both.
    wrapped.clear();
    kill(echo_pid, SIGTERM);
    waitpid(echo_pid, nullptr, 0);
    stop_node(controller);

    std::printf(
        "persistent query of Zyb.Sample's Name by handle, %d queries a side a round, "
        "best of %d alternated rounds\n",
        n / rounds, rounds);
    print("clientobjects, one session", one[0]);
    print("resclient mc_query_p_handle_bp_1, one session", one[1]);
    print("raw UNIX echo of 184 bytes, one connection", one[2]);
    print("clientobjects, 16 threads with a session each", many[0]);
    print("resclient, 16 threads with a session each", many[1]);
    print("raw UNIX echo of 184 bytes, 16 threads", many[2]);
    print("clientobjects, groups of 10 (per query)", g10[0]);
    print("resclient, groups of 10 (per query)", g10[1]);
    print("clientobjects, groups of 100 (per query)", g100[0]);
    print("resclient, groups of 100 (per query)", g100[1]);
    // Gives 0.000 when either side failed, rather than dividing by a rate of zero.
    auto ratio = [](const Figures& a, const Figures& b) {
        return a.ok && b.ok && b.per_s > 0 ? a.per_s / b.per_s : 0.0;
    };
    std::printf("ratio clientobjects / resclient, 16 threads: %.3f\n", ratio(many[0], many[1]));
    std::printf("ratio clientobjects / resclient, groups of 10: %.3f\n", ratio(g10[0], g10[1]));
    std::printf("ratio clientobjects / resclient, groups of 100: %.3f\n", ratio(g100[0], g100[1]));
    std::printf("ratio clientobjects / raw echo of 184 bytes, one session: %.3f\n",
                ratio(one[0], one[2]));
    std::printf("ratio clientobjects / resclient, one session: %.3f\n", ratio(one[0], one[1]));
    // The exit status depends only on the two one-session query measurements. A failure of the
    // echo, the threads or the groups shows in the printed lines alone.
    return one[0].ok && one[1].ok ? 0 : 1;
}
