// Queries by handle as installed: the client library's blocking persistent
// query (Name of one of 16 resources of Zyb.Sample) through `monitord`,
// started by the subsystem controller as "qvrmc", to samplerm, which the hub
// starts through the controller from its definition file; next to the
// two-hop floor of the same sizes in the same run: a relay process (one
// thread, epoll) in front of a UNIX-socket echo process, each client a
// connection of the relay's, the relay one connection of the echo's, as the
// hub is of its manager.  The sizes are the hub's own: what its clients
// write and read a query, and what it writes to its manager and reads back,
// measured first.  At 1, 16 and 200 clients, each a thread asking one query
// after another (each its own session or connection), the hub and the floor
// take turns so that a ratio compares the same stretch of a shared machine's
// load: queries a second, and the processor time of a query in the hub and
// the manager next to the relay and the echo, that of the client threads
// (the client library's and the floor's own reads and writes), and the sleeps (each ended by
// a wake-up) and preemptions a query of every process and of the clients.
// The hub's, the manager's and the client's system calls a query, by kind,
// and the sizes come from strace (one client asking).  The ratios last.
// bench/query_hops.py splits a one-client row's query into its four hops
// from a `perf sched` recording (its head says how).
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/monitord_query_bench [TURNS [CLIENTS]]
//       [--programs DIR] [--seconds S]
// TURNS (default 4) turns of S seconds (default 0.5) per side and row;
// CLIENTS runs that row alone (for a profile); DIR takes monitord and
// samplerm from another build (the same client library asks), for before
// and after runs alternated in one load.  The programs run with the
// libraries of their own build: DIR/lib for DIR (`--save DIR` copies this
// build's programs and libraries there), this build's lib folder without
// it; a program that mapped a library of the build from elsewhere ends the
// run.  The client library is the benchmark's own; for that of DIR's build
// too, run the benchmark with LD_LIBRARY_PATH=DIR/lib.  An old build for
// DIR must lie outside /tmp (the sandbox's /tmp is private).
//   --callgrind N OUT  instead of the turns, N queries of one client with
//       the hub and samplerm under callgrind, collecting only while those
//       queries run, their profiles copied to OUT; run the benchmark itself
//       under `valgrind --tool=callgrind --instr-atstart=no` for the
//       client's side of the same queries.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv/coding.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "resclient/mc_api.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kRelaySocket[] = "/tmp/query_bench_relay.sock";
const char kEchoSocket[] = "/tmp/query_bench_echo.sock";
constexpr int kResources = 16;
constexpr int kMaxClients = 200;

std::string sh(const std::string& cmd) { return qvtest::shell(cmd, {.merge_stderr = true}).out; }

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// ---- the floor: the echo and the relay, each a process of its own ----------------------------

int listen_on(const char* path) {
    unlink(path);
    const int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 256) != 0) {
        std::perror(path);
        _exit(3);
    }
    return l;
}

int connect_to(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    for (int i = 0; i < 600; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        usleep(20000);
    }
    close(fd);
    return -1;
}

// Length-prefixed messages out of a stream: what is buffered, and the
// complete messages taken from its front.
struct Framer {
    std::vector<uint8_t> buf = std::vector<uint8_t>(256 * 1024);
    size_t have = 0;
    // Reads once; false at the end of the stream.
    bool fill(int fd) {
        if (have == buf.size()) buf.resize(buf.size() * 2);
        const ssize_t n = read(fd, buf.data() + have, buf.size() - have);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (n > 0) have += size_t(n);
        return true;
    }
    // The number of complete messages at the front, consumed.
    int take() {
        size_t at = 0;
        int n = 0;
        while (have - at >= 4) {
            const uint32_t len = qv::get_le32(buf.data() + at);
            if (len < 4 || have - at < len) break;
            at += len;
            ++n;
        }
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
        return n;
    }
};

std::vector<uint8_t> message(size_t size) {
    std::vector<uint8_t> m(std::max<size_t>(size, 8), 0);
    qv::put_le32(m.data(), uint32_t(m.size()));
    m[5] = 2;
    return m;
}

// The echo: one connection (the relay's), every message answered with one
// of `answer` bytes, all the answers to one read in one write.
[[noreturn]] void run_echo(size_t answer) {
    const int l = listen_on(kEchoSocket);
    const int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    const std::vector<uint8_t> one = message(answer);
    std::vector<uint8_t> out;
    Framer in;
    while (fd >= 0 && in.fill(fd)) {
        const int n = in.take();
        out.clear();
        for (int i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
        if (!out.empty() && write(fd, out.data(), out.size()) != ssize_t(out.size())) break;
    }
    _exit(0);
}

// The relay: its clients' messages to the echo, each as one of `command`
// bytes, the echo's answers back to the clients in order, each as one of
// `response` bytes; what one wait brought goes out in one write per
// connection.
[[noreturn]] void run_relay(size_t command, size_t response) {
    const int up = connect_to(kEchoSocket);
    const int l = listen_on(kRelaySocket);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    auto watch = [ep](int fd) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    };
    watch(l);
    watch(up);
    const std::vector<uint8_t> cmd = message(command), rsp = message(response);
    std::map<int, Framer> clients;
    std::map<int, std::vector<uint8_t>> out;
    std::deque<int> waiting;
    std::vector<uint8_t> upstream;
    Framer answers;
    epoll_event ev[256];
    for (;;) {
        const int n = epoll_wait(ep, ev, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ev[i].data.fd;
            if (fd == l) {
                const int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c >= 0) {
                    clients[c];
                    watch(c);
                }
            } else if (fd == up) {
                if (!answers.fill(up)) _exit(0);
                for (int k = answers.take(); k > 0 && !waiting.empty(); --k) {
                    auto& o = out[waiting.front()];
                    waiting.pop_front();
                    o.insert(o.end(), rsp.begin(), rsp.end());
                }
            } else {
                Framer& f = clients[fd];
                if (!f.fill(fd)) {
                    clients.erase(fd);
                    close(fd);
                    continue;
                }
                for (int k = f.take(); k > 0; --k) {
                    upstream.insert(upstream.end(), cmd.begin(), cmd.end());
                    waiting.push_back(fd);
                }
            }
        }
        if (!upstream.empty()) {
            if (write(up, upstream.data(), upstream.size()) != ssize_t(upstream.size())) _exit(1);
            upstream.clear();
        }
        for (auto& [fd, o] : out) {
            if (!o.empty() && clients.count(fd)) {
                const ssize_t w = write(fd, o.data(), o.size());
                o.erase(o.begin(), o.begin() + (w > 0 ? w : 0));
            } else {
                o.clear();
            }
        }
    }
}

bool full(int fd, void* p, size_t n, bool out) {
    auto* c = static_cast<uint8_t*>(p);
    while (n > 0) {
        const ssize_t r = out ? write(fd, c, n) : read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

// ---- processes: processor time and system calls ------------------------------------------

// The process whose command name is `comm`, or under valgrind whose
// command line names `path`, or -1.
pid_t find_process(const std::string& comm, const std::string& path) {
    DIR* d = opendir("/proc");
    pid_t found = -1;
    while (dirent* e = d ? readdir(d) : nullptr) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string dir = "/proc/" + std::string(e->d_name);
        std::string name = qvtest::slurp(dir + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name == comm) found = pid;
        std::string args = qvtest::slurp(dir + "/cmdline");
        std::replace(args.begin(), args.end(), '\0', ' ');
        if (name.find("grind") != std::string::npos &&
            args.find(" " + path + " ") != std::string::npos)
            found = pid;
    }
    if (d) closedir(d);
    return found;
}

// The shared libraries of a build that `pid` mapped from elsewhere than
// `libs` (system libraries aside): empty when it runs with its own.
std::string foreign_libraries(pid_t pid, const std::string& libs) {
    std::istringstream in(qvtest::slurp("/proc/" + std::to_string(pid) + "/maps"));
    std::string line, out;
    while (std::getline(in, line)) {
        const size_t at = line.find('/');
        if (at == std::string::npos) continue;
        const fs::path file = line.substr(at);
        if (file.extension() != ".so" || file.parent_path() == libs) continue;
        const std::string f = file.string();
        if (f.rfind("/usr/", 0) == 0 || f.rfind("/lib", 0) == 0) continue;
        if (out.find(f) == std::string::npos) out += " " + f;
    }
    return out;
}

// Copies this build's programs and libraries to `dir` (the programs) and
// `dir`/lib, the form `--programs` runs.
bool save_build(const std::string& bin, const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir + "/lib", ec);
    for (const char* p : {"monitord", "samplerm"})
        if (!ec)
            fs::copy_file(bin + "/" + p, dir + "/" + p, fs::copy_options::overwrite_existing, ec);
    for (const auto& e : fs::directory_iterator(bin + "/../lib", ec))
        if (!ec && e.path().extension() == ".so")
            fs::copy_file(e.path(), dir + "/lib/" + e.path().filename().string(),
                          fs::copy_options::overwrite_existing, ec);
    if (ec) std::fprintf(stderr, "%s: %s\n", dir.c_str(), ec.message().c_str());
    return !ec;
}

// Nanoseconds every thread of `pid` has run.
uint64_t run_ns(pid_t pid) {
    uint64_t sum = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(dir, ec)) {
        std::ifstream in(t.path() / "schedstat");
        uint64_t ns = 0;
        if (in >> ns) sum += ns;
    }
    return sum;
}

// The times every thread of `pid` went to sleep (voluntary context
// switches: each one ended by a wake-up), and the times it was put off a
// processor while it could run (involuntary ones).
struct Switches {
    uint64_t sleeps = 0, preempted = 0;
    uint64_t cpu_ns = 0;  // a thread's own processor time (own_switches only)
};

Switches switches_of(pid_t pid) {
    Switches sum;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(dir, ec)) {
        std::istringstream in(qvtest::slurp((t.path() / "status").string()));
        std::string key;
        uint64_t n = 0;
        while (in >> key)
            if (key == "voluntary_ctxt_switches:" && in >> n)
                sum.sleeps += n;
            else if (key == "nonvoluntary_ctxt_switches:" && in >> n)
                sum.preempted += n;
    }
    return sum;
}

// ---- the clients --------------------------------------------------------------------------

struct Side {
    std::vector<pid_t> pids;                                   // whose processor time counts
    std::vector<double> cpu_ns = std::vector<double>(2, 0.0);  // each one's
    // Sleeps and preemptions of each process, then of the client threads.
    std::vector<Switches> switched = std::vector<Switches>(3);
    double queries = 0, seconds = 0;
    double client_ns = 0;  // the client threads' processor time
    bool ok = true;
    double rate() const { return seconds > 0 ? queries / seconds : 0; }
    double cpu_us(size_t who) const { return queries > 0 ? cpu_ns[who] / queries / 1000 : 0; }
    double cpu_us() const { return cpu_us(0) + cpu_us(1); }
    double client_us() const { return queries > 0 ? client_ns / queries / 1000 : 0; }
    double sleeps(size_t who) const { return queries > 0 ? switched[who].sleeps / queries : 0; }
    double preempted(size_t who) const {
        return queries > 0 ? switched[who].preempted / queries : 0;
    }
};

// A thread's own switches so far.
Switches own_switches() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    const auto ns = [](const timeval& t) {
        return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_usec) * 1000u;
    };
    return {uint64_t(u.ru_nvcsw), uint64_t(u.ru_nivcsw), ns(u.ru_utime) + ns(u.ru_stime)};
}

// `clients` threads asking one query after another through `ask(client)`
// (false on a failure) for `seconds`; the count answered.
template <class Ask>
double run_turn(int clients, double seconds, Side* side, Ask ask) {
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<int> ready{0};
    std::atomic<uint64_t> done{0}, sleeps{0}, preempted{0}, client_ns{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c)
        ts.emplace_back([&, c] {
            ++ready;
            while (ready.load() < clients) std::this_thread::yield();
            const Switches before = own_switches();
            uint64_t mine = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!ask(c)) {
                    failed = true;
                    break;
                }
                ++mine;
            }
            const Switches after = own_switches();
            sleeps += after.sleeps - before.sleeps;
            preempted += after.preempted - before.preempted;
            client_ns += after.cpu_ns - before.cpu_ns;
            done += mine;
        });
    while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<uint64_t> cpu0;
    std::vector<Switches> sw0;
    for (pid_t p : side->pids) cpu0.push_back(run_ns(p)), sw0.push_back(switches_of(p));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : ts) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    for (size_t i = 0; i < side->pids.size(); ++i) {
        side->cpu_ns[i] += double(run_ns(side->pids[i]) - cpu0[i]);
        const Switches sw = switches_of(side->pids[i]);
        side->switched[i].sleeps += sw.sleeps - sw0[i].sleeps;
        side->switched[i].preempted += sw.preempted - sw0[i].preempted;
    }
    side->switched[2].sleeps += sleeps.load();
    side->switched[2].preempted += preempted.load();
    side->client_ns += double(client_ns.load());
    side->queries += double(done.load());
    side->seconds += took;
    if (failed) side->ok = false;
    return double(done.load());
}

bool query(mc_sess_hndl_t h, const qv_resource_handle_t& rh) {
    char name[] = "Name";
    char* names[] = {name};
    mc_query_rsp_t* q = nullptr;
    const bool ok = mc_query_p_handle_bp_1(h, &q, rh, names, 1) == 0 && q != nullptr &&
                    q->mc_error.mc_errnum == 0 && q->mc_attr_count == 1;
    if (q != nullptr) mc_free_response_1(q);
    return ok;
}

mc_sess_hndl_t open_session() {
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    return mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h) == 0 ? h
                                                                               : mc_sess_hndl_t{};
}

// ---- the installed node ------------------------------------------------------------------

// The test classes' database, the hub and samplerm as subsystems of the
// controller, samplerm's definition file, security and ACLs as the hub's
// benchmarks have them.
// How the controller runs a program of `programs`: through env, with the
// library folder of the same build first, under `wrap` (callgrind) if any.
std::string launch(const std::string& programs, const std::string& libs, const std::string& wrap,
                   const std::string& name) {
    return "-p /usr/bin/env -a 'LD_LIBRARY_PATH=" + libs + " " + wrap + programs + "/" + name + "'";
}

bool install(const std::string& bin, const std::string& programs, const std::string& libs,
             const std::string& wrap, const std::string& tests) {
    if (!qvtest::start_syslog() || !qvtest::install_subsyswatch() ||
        qvtest::start_controller() <= 0) {
        std::fprintf(stderr, "the controller did not start\n");
        return false;
    }
    fs::create_directories("/var/qv/cdefs");
    fs::create_directories("/var/qv/IW/cfg");
    const auto made = qvtest::run(
        {bin + "/cdbfixture", "--cdef", tests + "/classes/samplerm.desc", "/var/qv/cdefs"});
    const auto db = qvtest::run({bin + "/classdbgen", tests + "/classes/class_ids"},
                                {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/cdefs",
                                 "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/IW/cfg",
                                 "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb"});
    if (made.status != 0 || db.status != 0) {
        std::fprintf(stderr, "no class database: %s%s\n", made.err.c_str(), db.err.c_str());
        return false;
    }
    fs::create_directories("/usr/sbin/telk/cfg/rmdefs");
    fs::copy_file(tests + "/rmdefs/samplerm.mdef", "/usr/sbin/telk/cfg/rmdefs/samplerm.mdef",
                  fs::copy_options::overwrite_existing);
    for (const char* dir : {"/var/qv/IW/registry/local_tree", "/var/qv/IW/run/mc/samplerm",
                            "/var/qv/IW/log/mc/samplerm"})
        fs::create_directories(dir);
    write_file("/var/qv/cfg/qvsec.cfg", "10 test 99 " + libs + "/testmech.so I\n");
    write_file("/var/qv/bench.key", "bench hub key", 0600);
    write_file("/var/qv/bench.script", "key /var/qv/bench.key\n");
    write_file("/var/qv/cfg/qvrmc.acls", "DEFAULT\n * * rw\n UNAUTHENT * rw\n");
    setenv("QV_SEC_CONFIG", "/var/qv/cfg/qvsec.cfg", 1);
    setenv("QV_TESTMECH_SCRIPT", "/var/qv/bench.script", 1);
    sh(bin + "/subsysadd -s qvrmc -u 0 -o /var/qv/qvrmc.out -e /var/qv/qvrmc.out -i /dev/null " +
       launch(programs, libs, wrap, "monitord") + " -K");
    sh(bin +
       "/subsysadd -s samplerm -u 0 -o /var/qv/samplerm.out -e /var/qv/samplerm.out -i "
       "/dev/null " +
       launch(programs, libs, wrap, "samplerm") + " -O -K");
    const std::string out = sh(bin + "/subsysstart -s qvrmc -e 'PATH=" + bin +
                               ":/usr/bin:/bin QV_SEC_CONFIG=/var/qv/cfg/qvsec.cfg "
                               "QV_TESTMECH_SCRIPT=/var/qv/bench.script'");
    if (out.find("has been started") == std::string::npos) {
        std::fprintf(stderr, "%s", out.c_str());
        return false;
    }
    return true;
}

void uninstall(const std::string& bin) {
    sh(bin + "/subsyshalt -s samplerm");
    sh(bin + "/subsyshalt -s qvrmc");
}

// Defines the resources (samplerm keeps none yet in a fresh sandbox) and
// returns their handles; the manager is up once a listing answers.
std::vector<qv_resource_handle_t> resources(mc_sess_hndl_t h) {
    std::vector<qv_resource_handle_t> out;
    const bool up = qvtest::eventually(
        [&] {
            mc_enumerate_rsp_t* r = nullptr;
            qv_uint32_t n = 0;
            const bool ok = mc_enumerate_resources_bp_1(h, &r, &n, "Zyb.Sample", nullptr) == 0 &&
                            n > 0 && r[0].mc_error.mc_errnum == 0;
            if (r != nullptr) mc_free_response_1(r);
            return ok;
        },
        std::chrono::seconds(60));
    if (!up) return out;
    for (int i = 0; i < kResources; ++i) {
        char nm[] = "Name", val[] = "Value";
        std::string name = "q" + std::to_string(i);
        mc_attribute_t a[2]{};
        a[0].mc_at_name = nm;
        a[0].mc_at_dtype = QV_CHAR_PTR;
        a[0].mc_at_value.ptr_char = name.data();
        a[1].mc_at_name = val;
        a[1].mc_at_dtype = QV_INT32;
        a[1].mc_at_value.val_int32 = i;
        mc_define_rsrc_rsp_t* r = nullptr;
        if (mc_define_resource_bp_1(h, &r, "Zyb.Sample", a, 2, nullptr) == 0 && r != nullptr &&
            r->mc_error.mc_errnum == 0)
            out.push_back(r->mc_rsrc_hndl);
        if (r != nullptr) mc_free_response_1(r);
    }
    return out;
}

// The client's side of `n` queries, alone in a process of its own (started
// under callgrind, which counts only these queries): a session, the
// resources' handles from a listing, and the queries.
int run_client(int n) {
    const mc_sess_hndl_t h = open_session();
    mc_enumerate_rsp_t* r = nullptr;
    qv_uint32_t count = 0;
    std::vector<qv_resource_handle_t> rh;
    if (h != mc_sess_hndl_t{} &&
        mc_enumerate_resources_bp_1(h, &r, &count, "Zyb.Sample", nullptr) == 0 && count > 0 &&
        r[0].mc_error.mc_errnum == 0)
        rh.assign(r[0].mc_rsrc_handles, r[0].mc_rsrc_handles + r[0].mc_rsrc_handle_count);
    if (r != nullptr) mc_free_response_1(r);
    if (rh.empty()) return 1;
    for (int i = 0; i < 50; ++i) query(h, rh[size_t(i) % rh.size()]);
    bool ok = true;
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < n; ++i) ok = query(h, rh[size_t(i) % rh.size()]) && ok;
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("client queries");
    mc_end_session_1(h);
    return ok ? 0 : 1;
}

// What strace saw of `pid` while `run` ran: every system call by name, and
// the bytes read and written on each descriptor.  Empty when strace is not
// there or may not trace here.
struct Trace {
    std::map<std::string, double> calls;
    std::map<int, double> in, out;
    int first_read_fd = -1;
};

Trace strace_calls(pid_t pid, const std::function<void()>& run) {
    Trace tr;
    if (sh("command -v strace").empty()) return tr;
    const std::string out = "/tmp/query_bench.strace";
    unlink(out.c_str());
    const pid_t tracer = fork();
    if (tracer == 0) {
        const std::string p = std::to_string(pid);
        execlp("strace", "strace", "-f", "-qq", "-s", "0", "-o", out.c_str(), "-p", p.c_str(),
               nullptr);
        _exit(127);
    }
    const bool traced = qvtest::eventually(
        [&] {
            const std::string st = qvtest::slurp("/proc/" + std::to_string(pid) + "/status");
            const size_t at = st.find("TracerPid:");
            return at != std::string::npos && std::atoi(st.c_str() + at + 10) != 0;
        },
        std::chrono::seconds(5));
    if (traced) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    if (!traced) return tr;
    static const std::vector<std::string> reads = {"read", "readv", "recvfrom", "recvmsg"};
    static const std::vector<std::string> writes = {"write", "writev", "sendto", "sendmsg"};
    std::istringstream in(qvtest::slurp(out));
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find_first_not_of("0123456789 ");
        if (at == std::string::npos || line.find("<unfinished ...>") != std::string::npos) continue;
        line = line.substr(at);
        std::string name;
        int fd = -1;
        if (line.rfind("<... ", 0) == 0) {
            name = line.substr(5, line.find(' ', 5) - 5);
        } else {
            const size_t paren = line.find('(');
            if (paren == std::string::npos) continue;
            name = line.substr(0, paren);
            fd = std::atoi(line.c_str() + paren + 1);
        }
        if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) continue;
        tr.calls[name] += 1;
        const size_t eq = line.rfind(" = ");
        const long result = eq == std::string::npos ? -1 : std::atol(line.c_str() + eq + 3);
        if (fd < 0 || result <= 0) continue;
        if (std::find(reads.begin(), reads.end(), name) != reads.end()) {
            if (tr.first_read_fd < 0) tr.first_read_fd = fd;
            tr.in[fd] += double(result);
        } else if (std::find(writes.begin(), writes.end(), name) != writes.end()) {
            tr.out[fd] += double(result);
        }
    }
    return tr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--echo") == 0) run_echo(std::stoul(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--client") == 0) return run_client(std::atoi(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "--relay") == 0)
        run_relay(std::stoul(argv[2]), std::stoul(argv[3]));
    std::vector<std::string> pos;
    char real[4096];
    std::string self = realpath(argv[0], real) ? real : argv[0];
    const std::string bin = self.substr(0, self.rfind('/'));
    std::string programs = bin, libs = realpath((bin + "/../lib").c_str(), real) ? real : "";
    std::string profiles;
    int profiled = 0;
    double seconds = 0.5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--programs") == 0 && i + 1 < argc) {
            programs = realpath(argv[++i], real) ? real : argv[i];
            libs = programs + "/lib";
        } else if (std::strcmp(argv[i], "--save") == 0 && i + 1 < argc) {
            return save_build(bin, argv[++i]) ? 0 : 1;
        } else if (std::strcmp(argv[i], "--callgrind") == 0 && i + 2 < argc) {
            profiled = std::max(1, std::atoi(argv[++i]));
            profiles = argv[++i];
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(0.05, std::atof(argv[++i]));
        } else {
            pos.push_back(argv[i]);
        }
    }
    const int turns = pos.size() > 0 ? std::max(1, std::atoi(pos[0].c_str())) : 4;
    const int only = pos.size() > 1 ? std::clamp(std::atoi(pos[1].c_str()), 1, kMaxClients) : 0;
    if (std::getenv("QV_SANDBOX") == nullptr) {
        std::fprintf(stderr, "run it in the sandbox: tools/sandbox %s\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string tests = QV_TEST_DIR;
    if (!fs::exists(libs + "/libmgrlink.so")) {
        std::fprintf(stderr, "no libraries beside the programs: %s\n", libs.c_str());
        return 1;
    }
    const std::string wrap = profiled > 0 ? "USER=root LOGNAME=root HOST=bench valgrind "
                                            "--tool=callgrind --instr-atstart=no "
                                            "--callgrind-out-file=/var/qv/cg.%p "
                                          : "";
    if (!install(bin, programs, libs, wrap, tests)) return 1;
    // The controller says the hub has started once its process runs, before
    // it listens: a loaded machine's hub may take seconds to take sessions.
    mc_sess_hndl_t first{};
    qvtest::eventually([&] { return (first = open_session()) != mc_sess_hndl_t{}; },
                       std::chrono::seconds(60));
    const std::vector<qv_resource_handle_t> rh =
        first != mc_sess_hndl_t{} ? resources(first) : std::vector<qv_resource_handle_t>{};
    // The listing answers once the hub has started samplerm and it has come
    // up, so samplerm runs by then.
    const pid_t hub = find_process("monitord", programs + "/monitord"),
                rm = find_process("samplerm", programs + "/samplerm");
    const std::string foreign = foreign_libraries(hub, libs) + foreign_libraries(rm, libs);
    if (!foreign.empty()) {
        std::fprintf(stderr, "the programs mapped libraries not of %s:%s\n", libs.c_str(),
                     foreign.c_str());
        uninstall(bin);
        return 1;
    }
    if (rh.size() != size_t(kResources) || hub <= 0 || rm <= 0) {
        std::fprintf(
            stderr, "no resources of samplerm through the hub (%zu, hub %d, rm %d, session %s)\n%s",
            rh.size(), int(hub), int(rm), first != mc_sess_hndl_t{} ? "open" : "refused",
            qvtest::slurp("/var/qv/samplerm.out").c_str());
        uninstall(bin);
        return 1;
    }

    if (profiled > 0) {
        for (int i = 0; i < 50; ++i) query(first, rh[size_t(i) % rh.size()]);
        const std::string hp = std::to_string(hub), rp = std::to_string(rm);
        // vgdb finds a process's pipes by the user and host names both
        // sides see: the controller gives the programs none.
        setenv("USER", "root", 1);
        setenv("LOGNAME", "root", 1);
        setenv("HOST", "bench", 1);
        sh("callgrind_control -i on " + hp + "; callgrind_control -i on " + rp);
        bool ok = true;
        for (int i = 0; i < profiled; ++i) ok = query(first, rh[size_t(i) % rh.size()]) && ok;
        sh("callgrind_control -i off " + hp + "; callgrind_control -i off " + rp);
        sh("callgrind_control -d " + hp + "; callgrind_control -d " + rp);
        std::error_code ec;
        fs::create_directories(profiles, ec);
        for (const auto& [who, pid] : {std::pair{"monitord", hp}, std::pair{"samplerm", rp}}) {
            std::string ir = sh("grep -h '^totals:' /var/qv/cg." + pid +
                                ".* | awk "
                                "'{s+=$2} END {print s}'");
            std::printf("%s: %.0f instructions a query (%d queries, ok %d)\n", who,
                        std::atof(ir.c_str()) / profiled, profiled, int(ok));
            sh("cp /var/qv/cg." + pid + ".* " + profiles + "/");
        }
        // The client library's side, in a process of its own under callgrind,
        // with the libraries of the programs' build.
        const std::string client =
            qvtest::shell("LD_LIBRARY_PATH=" + libs +
                          " valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=" +
                          profiles + "/cg.client " + self + " --client " +
                          std::to_string(profiled) + " 2>/dev/null; grep -h '^totals:' " +
                          profiles + "/cg.client.* | awk '{s+=$2} END {print s}'")
                .out;
        std::printf("client: %.0f instructions a query\n", std::atof(client.c_str()) / profiled);
        mc_end_session_1(first);
        uninstall(bin);
        return ok ? 0 : 1;
    }

    // The sizes (what a client writes and reads a query, what the hub writes
    // to its manager and reads back) and the hub's system calls, one client
    // asking, through strace; without it, the sizes of this build.
    for (int i = 0; i < 50; ++i) query(first, rh[size_t(i) % rh.size()]);
    constexpr int kTraced = 2000;
    const Trace tr = strace_calls(hub, [&] {
        for (int i = 0; i < kTraced; ++i) query(first, rh[size_t(i) % rh.size()]);
    });
    const Trace tr_rm = strace_calls(rm, [&] {
        for (int i = 0; i < kTraced; ++i) query(first, rh[size_t(i) % rh.size()]);
    });
    // The client library's, in this process (every thread of it).
    const Trace tr_client = strace_calls(getpid(), [&] {
        for (int i = 0; i < kTraced; ++i) query(first, rh[size_t(i) % rh.size()]);
    });
    size_t request = 144, response = 168, command = 208, answer = 216;
    if (tr.first_read_fd >= 0 && tr.in.size() == 2 && tr.out.size() == 2) {
        const int client = tr.first_read_fd;
        const int manager =
            tr.in.begin()->first == client ? tr.in.rbegin()->first : tr.in.begin()->first;
        request = size_t(tr.in.at(client) / kTraced + 0.5);
        response = size_t(tr.out.at(client) / kTraced + 0.5);
        command = size_t(tr.out.at(manager) / kTraced + 0.5);
        answer = size_t(tr.in.at(manager) / kTraced + 0.5);
    }

    std::fflush(nullptr);
    pid_t echo = fork();
    if (echo == 0) {
        execl(self.c_str(), self.c_str(), "--echo", std::to_string(answer).c_str(), nullptr);
        _exit(127);
    }
    pid_t relay = fork();
    if (relay == 0) {
        execl(self.c_str(), self.c_str(), "--relay", std::to_string(command).c_str(),
              std::to_string(response).c_str(), nullptr);
        _exit(127);
    }

    std::vector<int> rows = {1, 16, 200};
    if (only > 0) rows = {only};
    std::vector<Side> hubs(rows.size()), floors(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        const int n = rows[r];
        std::vector<mc_sess_hndl_t> hs(static_cast<size_t>(n));
        std::vector<int> fds(size_t(n), -1);
        bool ok = true;
        for (int c = 0; c < n && ok; ++c) {
            hs[size_t(c)] = open_session();
            fds[size_t(c)] = connect_to(kRelaySocket);
            ok = hs[size_t(c)] != mc_sess_hndl_t{} && fds[size_t(c)] >= 0;
            // Each session's handles bound at the manager before the turns.
            for (int k = 0; ok && k < kResources; ++k) ok = query(hs[size_t(c)], rh[size_t(k)]);
        }
        if (!ok) {
            std::fprintf(stderr, "%d clients: no session or connection\n", n);
            hubs[r].ok = floors[r].ok = false;
        }
        hubs[r].pids = {hub, rm};
        floors[r].pids = {relay, echo};
        std::vector<int> next(static_cast<size_t>(n), 0);
        const std::vector<uint8_t> req = message(request);
        for (int t = 0; ok && t < turns; ++t) {
            run_turn(n, seconds, &hubs[r], [&](int c) {
                int& k = next[size_t(c)];
                k = (k + 1) % kResources;
                return query(hs[size_t(c)], rh[size_t((c + k) % kResources)]);
            });
            run_turn(n, seconds, &floors[r], [&](int c) {
                thread_local std::vector<uint8_t> back;
                back.resize(response);
                std::vector<uint8_t> m = req;
                return full(fds[size_t(c)], m.data(), m.size(), true) &&
                       full(fds[size_t(c)], back.data(), back.size(), false);
            });
        }
        for (mc_sess_hndl_t h : hs)
            if (h != mc_sess_hndl_t{}) mc_end_session_1(h);
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }

    mc_end_session_1(first);
    uninstall(bin);
    kill(relay, SIGTERM);
    kill(echo, SIGTERM);
    waitpid(relay, nullptr, 0);
    waitpid(echo, nullptr, 0);

    std::printf("programs: %s\n", programs.c_str());
    std::printf("bytes a query%s: client %zu out, %zu back; hub to manager %zu, %zu back\n",
                tr.in.size() == 2 ? "" : " (not traced: this build's)", request, response, command,
                answer);
    for (const auto& [who, t] :
         {std::pair{"hub", &tr}, std::pair{"manager", &tr_rm}, std::pair{"client", &tr_client}}) {
        if (t->calls.empty()) {
            std::printf("%s system calls a query: not traced here (no strace, or ptrace refused)\n",
                        who);
            continue;
        }
        double total = 0;
        std::string each;
        for (const auto& [name, n] : t->calls) {
            total += n;
            char one[64];
            if (n / kTraced >= 0.01) {
                std::snprintf(one, sizeof one, " %s %.2f", name.c_str(), n / kTraced);
                each += one;
            }
        }
        std::printf("%s system calls a query (strace, 1 client): %.2f:%s\n", who, total / kTraced,
                    each.c_str());
    }
    char what[96];
    for (size_t r = 0; r < rows.size(); ++r)
        for (int side = 0; side < 2; ++side) {
            const Side& s = side == 0 ? hubs[r] : floors[r];
            std::snprintf(what, sizeof what, "%s, %d clients",
                          side == 0 ? "mc_query_p_handle_bp_1, monitord, samplerm"
                                    : "relay in front of a UNIX echo",
                          rows[r]);
            if (!s.ok)
                std::printf("%-56s failed\n", what);
            else
                std::printf(
                    "%-56s %9.0f /s  %6.1f us of processor a query (%.1f + %.1f), client %.1f\n",
                    what, s.rate(), s.cpu_us(), s.cpu_us(0), s.cpu_us(1), s.client_us());
        }
    // Each sleep is ended by a wake-up: on the floor the relay sleeps twice
    // a query, and the echo and its client are woken once more each when the
    // relay's read frees their write space (off the answer's path).
    for (size_t r = 0; r < rows.size(); ++r)
        if (hubs[r].ok && floors[r].ok)
            std::printf(
                "sleeps (preemptions) a query, %d clients: hub %.2f (%.2f), manager %.2f (%.2f), "
                "client %.2f (%.2f); relay %.2f (%.2f), echo %.2f (%.2f), client %.2f (%.2f)\n",
                rows[r], hubs[r].sleeps(0), hubs[r].preempted(0), hubs[r].sleeps(1),
                hubs[r].preempted(1), hubs[r].sleeps(2), hubs[r].preempted(2), floors[r].sleeps(0),
                floors[r].preempted(0), floors[r].sleeps(1), floors[r].preempted(1),
                floors[r].sleeps(2), floors[r].preempted(2));
    for (size_t r = 0; r < rows.size(); ++r)
        std::printf(
            "ratio processor time a query, hub and manager / relay and echo, %d clients: "
            "%.2f\n",
            rows[r], floors[r].cpu_us() > 0 ? hubs[r].cpu_us() / floors[r].cpu_us() : 0.0);
    for (size_t r = 0; r < rows.size(); ++r)
        std::printf("ratio queries/s hub / two-hop floor, %d clients: %.3f\n", rows[r],
                    floors[r].rate() > 0 && hubs[r].ok ? hubs[r].rate() / floors[r].rate() : 0.0);
    bool ok = true;
    for (size_t r = 0; r < rows.size(); ++r) ok = ok && hubs[r].ok && floors[r].ok;
    return ok ? 0 : 1;
}
