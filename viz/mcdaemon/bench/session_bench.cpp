// Sessions and round trips of the hub's client side, next to the raw echo
// of the landed fakehub_echo over a UNIX socket, measured in the same run:
// sessions opened and ended per second with the client library
// (unauthenticated, the test mechanism, signed over TCP to "qvremote"), and
// round trips of a command group of one command that is answered at once
// with an empty response, unsigned and signed; definition queries of one
// class answered from the class database with 1 and 16 clients next to the
// echo with as many; and validations per second of a 100-command group.
//
// The hub's parts run in this process (its loop in a thread of its own,
// its security thread as in the daemon); only the processing of commands,
// which later parts build, is replaced by that immediate empty answer.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/monitord_session_bench [count]
#include <arpa/inet.h>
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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "mcd_cdb.h"
#include "mcd_parts.h"
#include "mcd_qdef.h"
#include "mcd_validate.h"
#include "qv/coding.h"
#include "resclient/mc_api.h"
#include "vizraw.h"

// Command processing: a definition query of a class is answered from the
// class database as the daemon does; every other command gets one empty
// last response.
void rtg_route_cmds(ctb* list) {
    while (ctb* c = list) {
        list = c->rt_next;
        c->rt_next = nullptr;
        c->flags &= ~kCtbOnRoutingQ;
        if (c->kind == kCmdKindDefQuery && c->class_index != mccdb::kNoClass) {
            if (route_qdef(c) & 0x1) cmd_qdef(c);
            free_ctb_check(c);
            continue;
        }
        for (uint32_t i = 0; c->client != nullptr && i < c->cmd_count; ++i) {
            uint8_t* r = mcprsp_d_common(c, i, c->cmd_count, kRspHeader, 0, nullptr, nullptr, 1, 0);
            qv::put_le32(r + 12, 1);
        }
        free_ctb_check(c);
    }
}

namespace {

using namespace mcdbench;
const char kEchoSocket[] = "/tmp/session_bench_echo.sock";
const char kRemote[] = "127.0.0.2";

// ---- the hub in this process ----

std::atomic<bool> g_stop{false};

void start_hub() {
    // The hub's signals reach its loop's wait, as in the daemon's one
    // thread: the threads of the clients beside it (this one's, the client
    // library's) block them, or an alarm of the hub's timers would end a
    // client's read and come late to the hub.
    sigset_t hubs;
    sigemptyset(&hubs);
    for (int sig : {SIGALRM, SIGCHLD, SIGTERM}) sigaddset(&hubs, sig);
    pthread_sigmask(SIG_BLOCK, &hubs, nullptr);
    init_misc();
    init_callback_tables();
    init_locale_info();
    std::snprintf(str_node_ID, sizeof str_node_ID, "0x%016llx", 0x1234ULL);
    cci_limits.session_timeout = 6000;
    mcd_ensure_dir("/var/qv/IW/soc/mc", 0755);
    std::thread([] {
        init_signals();
        dsec_enable_security();
        monitord_flags |= kFlagRemote;
        get_daemon_port_number();
        if (monitord_flags & kFlagRemote) cci_make_Internet_server(0);
        cci_make_Unix_server();
        while (!g_stop) ctrl_loop_turn();
    }).detach();
    for (int i = 0; i < 600 && !vizraw::Conn::local().ok(); ++i) usleep(50000);
}

void stop_hub() {
    g_stop = true;
    vizraw::Conn::local();  // one more turn of the loop
}

// ---- the echo ----

// An echo "session": a connection and the handshake's five exchanges.
double echo_sessions(int n) {
    std::vector<uint8_t> m = echo_message(200);
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        int fd = echo_connect(kEchoSocket);
        for (int k = 0; k < 5; ++k) echo_round_trip(fd, m);
        close(fd);
    }
    return per_second(n, Clock::now() - t0);
}

// ---- the hub's side ----

double library_sessions(const qv_contact_t& c, int n) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        mc_sess_hndl_t h{};
        if (mc_start_session_2(&c, 1, MC_SESSION_OPTS_NONE, &h) != 0) {
            std::fprintf(stderr, "session %d could not be opened\n", i);
            return 0;
        }
        mc_end_session_1(h);
    }
    return per_second(n, Clock::now() - t0);
}

vizraw::Bytes empty_query(uint32_t id) {
    vizraw::Command c(0x10, id);
    c.w.u32(0).u32(vizraw::kNone).u32(0).u32(0).u32(0).u32(vizraw::kNone);
    return c.done();
}

double group_round_trips(bool remote, int n, size_t* request_size) {
    vizraw::Session s;
    s.conn = remote ? vizraw::Conn::tcp(kRemote, ntohs(daemon_port_number)) : vizraw::Conn::local();
    if (remote) s.host = kRemote;
    std::string why;
    if (!s.open(19, remote, &why)) {
        std::fprintf(stderr, "session not opened: %s\n", why.c_str());
        return 0;
    }
    *request_size = vizraw::group(19, 1, {empty_query(1)}).size();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (!s.send({empty_query(static_cast<uint32_t>(i))}) || !s.answer()) {
            std::fprintf(stderr, "round trip %d failed\n", i);
            return 0;
        }
    }
    return per_second(n, Clock::now() - t0);
}

// A class definition query of Test.A: one response.
vizraw::Bytes class_query(uint32_t id) {
    vizraw::Command c(0x10, id);
    c.w.u32(0).u32(52).u32(0).u32(0).u32(0).u32(vizraw::kNone);
    c.w.raw("Test.A", 7);
    return c.done();
}

// `clients` sessions each making n round trips at once; all per second.
double parallel(int clients, const std::function<bool(int)>& one) {
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    auto t0 = Clock::now();
    for (int k = 0; k < clients; ++k) ts.emplace_back([&, k] { ok += one(k) ? 1 : 0; });
    for (auto& t : ts) t.join();
    if (ok != clients) std::fprintf(stderr, "%d of %d clients failed\n", clients - ok, clients);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double qdef_round_trips(int clients, int n, size_t* size) {
    *size = vizraw::group(19, 1, {class_query(1)}).size();
    const double secs = parallel(clients, [&](int) {
        vizraw::Session s;
        s.conn = vizraw::Conn::local();
        std::string why;
        if (!s.open(19, false, &why)) return false;
        for (int i = 0; i < n; ++i) {
            if (!s.send({class_query(static_cast<uint32_t>(i))})) return false;
            auto g = s.answer();
            // (0x4000F: the test classes' manager has no definition file here.)
            if (!g || g->units.size() != 1) return false;
        }
        return true;
    });
    return clients * n / secs;
}

double echo_parallel(int clients, size_t size, int n) {
    const double secs = parallel(clients, [&](int) {
        int fd = echo_connect(kEchoSocket);
        std::vector<uint8_t> m = echo_message(size);
        bool ok = true;
        for (int i = 0; i < n && ok; ++i) ok = echo_round_trip(fd, m);
        close(fd);
        return ok;
    });
    return clients * n / secs;
}

// A command of the CmdBuilder kind: fields, then texts behind them.
std::vector<uint8_t> command(uint32_t code, uint32_t fixed,
                             const std::vector<std::pair<uint32_t, uint32_t>>& words,
                             const std::vector<std::pair<uint32_t, const char*>>& texts) {
    std::vector<uint8_t> b(fixed, 0);
    qv::put_le32(b.data() + 4, code);
    qv::put_le32(b.data() + 16, vizraw::kNone);
    qv::put_le32(b.data() + 20, vizraw::kNone);
    for (auto [off, v] : words) qv::put_le32(b.data() + off, v);
    for (auto [off, t] : texts) {
        qv::put_le32(b.data() + off, static_cast<uint32_t>(b.size()));
        b.insert(b.end(), t, t + std::strlen(t) + 1);
    }
    qv::put_le32(b.data(), static_cast<uint32_t>(b.size()));
    return b;
}

// 100 commands (definition queries, enumerations and queries by selection,
// class event registrations) validated and freed, per second.
double validations(int groups) {
    for (uint32_t i = 0; i <= CDB_max_class_id; ++i)
        if (rsrc_class_ctrl_ptrs[i] != nullptr) rsrc_class_ctrl_ptrs[i]->head.props |= 0x2006;
    std::vector<std::vector<uint8_t>> cmds;
    for (int i = 0; i < 25; ++i) {
        cmds.push_back(command(0x11, 56, {{48, 1}}, {{36, "Test.A"}, {52, "State"}}));
        cmds.push_back(command(0x9, 40, {}, {{32, "Test.A"}, {36, "Name == \"a\" && State > 1"}}));
        cmds.push_back(command(0x0800000B, 64, {{56, 1}},
                               {{32, "Test.A"}, {36, "State |< {1, 3}"}, {60, "OpState"}}));
        cmds.push_back(
            command(0x44000005, 68, {{60, vizraw::kNone}}, {{32, "Test.B"}, {56, "Pulse"}}));
    }
    lccb s{};
    s.flags = kLccbScopeLocal;
    auto t0 = Clock::now();
    for (int g = 0; g < groups; ++g) {
        for (const auto& c : cmds) {
            const CmdTableRow& row = cmd_vgf_funcs[qv::get_le32(c.data() + 4) & 0xFFFFFF];
            ValidationContext vc{mccdb::kNoClass, 0};
            void* r = nullptr;
            if (row.validate(&s, c.data(), &r, &vc) != 0) {
                std::fprintf(stderr, "command 0x%08x refused\n", row.code);
                return 0;
            }
            row.free_data(r);
        }
    }
    return groups * cmds.size() / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int sessions = std::max(50, n / 10);
    signal(SIGPIPE, SIG_IGN);
    const std::string bin = dir_of(argv[0]);
    const std::string lib = bin + "/../lib";
    // The test mechanism on both sides.
    mkdir("/var/qv", 0755);
    mkdir("/var/qv/cfg", 0755);
    write_file("/var/qv/cfg/qvsec.cfg", "10 test 99 " + lib + "/testmech.so I\n", 0644);
    write_file("/var/qv/bench.key", "session bench key", 0600);
    write_file("/var/qv/bench.script", "key /var/qv/bench.key\n", 0644);
    setenv("QV_SEC_CONFIG", "/var/qv/cfg/qvsec.cfg", 1);
    setenv("QV_TESTMECH_SCRIPT", "/var/qv/bench.script", 1);
    unlink(kEchoSocket);
    const pid_t echo_pid = fork();
    if (echo_pid == 0) {
        execl((bin + "/fakehub_echo").c_str(), "fakehub_echo", kEchoSocket, nullptr);
        _exit(127);
    }
    assemble_cdb(bin);
    start_hub();

    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    qv_contact_t remote{};
    remote.type = QV_CONTACT_IP;
    remote.point.IP_point.name = const_cast<char*>(kRemote);
    library_sessions(local, 5);  // warm-up

    write_file("/var/qv/bench.script", "key /var/qv/bench.key\nunauth\n", 0644);
    const double unauth = library_sessions(local, sessions);
    write_file("/var/qv/bench.script", "key /var/qv/bench.key\n", 0644);
    const double mech = library_sessions(local, sessions);
    const double tcp_signed = library_sessions(remote, sessions);
    const double echo_s = echo_sessions(sessions);
    std::printf("%-52s %10.0f /s\n", "sessions, unauthenticated (local)", unauth);
    std::printf("%-52s %10.0f /s\n", "sessions, test mechanism (local)", mech);
    std::printf("%-52s %10.0f /s\n", "sessions, signed (TCP to qvremote)", tcp_signed);
    std::printf("%-52s %10.0f /s\n", "raw UNIX echo: connect, 5 round trips, close", echo_s);

    size_t size = 0;
    const double unsigned_rt = group_round_trips(false, n, &size);
    const double signed_rt = group_round_trips(true, n, &size);
    const double echo_rt = echo_round_trips(kEchoSocket, size, n);
    std::printf("%-52s %10.0f /s\n", "round trips, empty group, unsigned (local)", unsigned_rt);
    std::printf("%-52s %10.0f /s\n", "round trips, empty group, signed (TCP)", signed_rt);
    char what[80];
    std::snprintf(what, sizeof what, "raw UNIX echo round trips, %zu bytes", size);
    std::printf("%-52s %10.0f /s\n", what, echo_rt);

    size_t qsize = 0;
    const double qdef1 = qdef_round_trips(1, n, &qsize);
    const double echo1 = echo_parallel(1, qsize, n);
    const double qdef16 = qdef_round_trips(16, n / 4, &qsize);
    const double echo16 = echo_parallel(16, qsize, n / 4);
    std::printf("%-52s %10.0f /s\n", "class definition queries, 1 client", qdef1);
    std::printf("%-52s %10.0f /s\n", "raw UNIX echo round trips, 1 client", echo1);
    std::printf("%-52s %10.0f /s\n", "class definition queries, 16 clients", qdef16);
    std::printf("%-52s %10.0f /s\n", "raw UNIX echo round trips, 16 clients", echo16);
    const double v = validations(std::max(20, n / 10));
    std::printf("%-52s %10.0f /s\n", "commands validated (groups of 100)", v);

    stop_hub();
    kill(echo_pid, SIGTERM);
    waitpid(echo_pid, nullptr, 0);
    std::printf("ratio sessions (test mechanism) / echo sessions: %.3f\n", mech / echo_s);
    std::printf("ratio signed / unsigned round trips: %.3f\n", signed_rt / unsigned_rt);
    std::printf("ratio unsigned round trips / echo round trips: %.3f\n", unsigned_rt / echo_rt);
    std::printf("ratio definition queries / echo round trips, 1 client: %.3f\n", qdef1 / echo1);
    std::printf("ratio definition queries / echo round trips, 16 clients: %.3f\n", qdef16 / echo16);
    return 0;
}
