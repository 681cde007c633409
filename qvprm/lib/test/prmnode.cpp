// prmnode: one node's ackrelay driven by commands on standard input, for the
// multi-node tests and the benchmark.  A single poll loop over standard
// input, the UDP socket, the ICMP socket and the library's timer; every
// completion and delivery is reported on standard output, one line each:
//
//   ready NODE                        after initialisation
//   complete NODE HANDLE RC ERRNO USECNT
//   recv NODE LENGTH FLAGS HANDLE     HANDLE: the first four bytes of the data
//   rxerr RC ERRNO                    a receive that returned -1 or -3
//   ok CMD ... / error CMD RC ERRNO
//
// Commands:
//   send NODE HANDLE SIZE [noack|oob|expedite|hostdown]...
//   burst NODE COUNT SIZE FIRST       COUNT messages, handles FIRST upwards
//   mcast N1,N2,... HANDLE SIZE [flags]...
//   giveup NODE HANDLE [all]   tryagain NODE HANDLE   purge HANDLE
//   oncb none|giveup|giveupall|tryagain K   what the callback does on RC -1
//   set INTERVAL INTERVALS     delay USEC     dump NODE     count
//   quiet on|off               (no recv and complete lines; counters only)
//   bench NODES COUNT SIZE     COUNT messages to each node, then a summary
//   quit
//
// Peer-domain mode (-D ID, with -T CLIENTTOKEN): initialised with PrmDRCInit
// and this node's 64-bit identifier; the heartbeat timer (PrmDRCNextHBTime,
// PrmDRCRedriveHB) joins the poll loop.  Node events come as complete lines
// with RC -4 (1029 up, 1030 down, 1031 removed).  Further commands:
//   add TOKEN ID ADDR[,ADDR...]|- [POLICY]    PrmDRCAddNode (policy default 1)
//   rem TOKEN ID      addip TOKEN ADDR      remip TOKEN ADDR
//   recovered TOKEN   rtoken TOKEN          tune FREQUENCY SENSITIVITY
//   ondown none|recover    recover: give up the reported message and call
//                          PrmDRCNodeRecovered from inside the down report
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ackrelay/prm.h"

namespace {

std::map<int, std::vector<char>> g_data;  // handle -> buffer, until completed
std::string g_oncb = "none";
int g_tries = 0;  // tryagain: how many times per message
std::map<int, int> g_tried;
bool g_quiet = false;
long g_completed = 0, g_failed = 0, g_received = 0;
std::map<int, long> g_bench_left;
std::chrono::steady_clock::time_point g_bench_start;
long g_bench_total = 0;
std::vector<double> g_rtt_us;
std::map<int, std::chrono::steady_clock::time_point> g_sent_at;

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void bench_done() {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_bench_start).count();
    double rtt = 0;
    for (double v : g_rtt_us) rtt += v;
    if (!g_rtt_us.empty()) rtt /= static_cast<double>(g_rtt_us.size());
    out("bench msgs=%ld secs=%.6f rate=%.1f rtt_us=%.1f\n", g_bench_total, secs,
        static_cast<double>(g_bench_total) / secs, rtt);
    g_rtt_us.clear();
}

int bench_handle(int node, long i) { return 0x40000000 | (node << 20) | static_cast<int>(i); }

void send_bench(int node, int size) {
    const long i = g_bench_left[node];
    const int h = bench_handle(node, i);
    auto& buf = g_data[h];
    buf.assign(static_cast<size_t>(size < 4 ? 4 : size), 'b');
    memcpy(buf.data(), &h, 4);
    g_sent_at[h] = std::chrono::steady_clock::now();
    if (PrmSendTo(node, buf.data(), static_cast<int>(buf.size()), h, 0) != 0)
        out("error bench %d %d\n", -1, PrmErrno);
}
int g_bench_size = 0;

bool g_drc = false;
std::map<PrmDRCNodeID_t, int> g_tokens;  // node identifier -> token
std::string g_ondown = "none";
bool g_hb_armed = false;
std::chrono::steady_clock::time_point g_hb_due;

int get_token(PrmDRCNodeID_t* id, PrmDRCNodeToken_t* token) {
    auto it = g_tokens.find(*id);
    if (it == g_tokens.end()) return -1;
    *token = it->second;
    return 0;
}
int refresh_keys(int) { return 0; }

void arm_heartbeat() {
    const struct timeval t = PrmDRCNextHBTime();
    g_hb_armed = t.tv_sec >= 0;
    if (g_hb_armed)
        g_hb_due = std::chrono::steady_clock::now() + std::chrono::seconds(t.tv_sec) +
                   std::chrono::microseconds(t.tv_usec);
}

void callback(PrmResult_t r) {
    if (!g_quiet) out("complete %d %d %d %d %d\n", r.Node, r.ApplHandle, r.RC, r.Errno, r.UseCnt);
    if (r.RC == PRM_NODE_EVENT) {
        if (r.Errno == PRM_ENODEDOWN && g_ondown == "recover") {
            if (r.ApplHandle != 0) {
                const int rc = PrmGiveUp(r, 1);
                out("cb giveup %d %d %d\n", r.ApplHandle, rc, rc == 0 ? 0 : PrmErrno);
            }
            const int rc = PrmDRCNodeRecovered(r.Node);
            out("cb recovered %d %d %d\n", r.Node, rc, rc == 0 ? 0 : PrmErrno);
        }
        return;
    }
    if (r.RC == 0) {
        ++g_completed;
        if (r.UseCnt <= 0) g_data.erase(r.ApplHandle);
        auto t = g_sent_at.find(r.ApplHandle);
        if (t != g_sent_at.end()) {
            g_rtt_us.push_back(std::chrono::duration<double, std::micro>(
                                   std::chrono::steady_clock::now() - t->second)
                                   .count());
            g_sent_at.erase(t);
            auto left = g_bench_left.find(r.Node);
            if (left != g_bench_left.end() && --left->second > 0) {
                send_bench(r.Node, g_bench_size);
            } else if (left != g_bench_left.end()) {
                g_bench_left.erase(left);
                if (g_bench_left.empty()) bench_done();
            }
        }
        return;
    }
    ++g_failed;
    if (r.Errno == PRM_EGIVEUPQ) {
        g_data.erase(r.ApplHandle);
        return;
    }
    if (g_oncb == "giveup" || g_oncb == "giveupall") {
        const int rc = PrmGiveUp(r, g_oncb == "giveupall" ? 1 : 0);
        out("cb giveup %d %d %d\n", r.ApplHandle, rc, rc == 0 ? 0 : PrmErrno);
        if (rc == 0 && r.UseCnt <= 1) g_data.erase(r.ApplHandle);
    } else if (g_oncb == "tryagain") {
        if (g_tried[r.ApplHandle]++ < g_tries) {
            const int rc = PrmTryAgain(r);
            out("cb tryagain %d %d %d\n", r.ApplHandle, rc, rc == 0 ? 0 : PrmErrno);
        } else {
            const int rc = PrmGiveUp(r, 0);
            out("cb giveup %d %d %d\n", r.ApplHandle, rc, rc == 0 ? 0 : PrmErrno);
        }
    }
}

unsigned long flags_of(std::istringstream& in) {
    unsigned long f = 0;
    std::string w;
    while (in >> w) {
        if (w == "noack") f |= PRM_SEND_NOACK;
        if (w == "oob") f |= PRM_SEND_OOB;
        if (w == "expedite") f |= PRM_SEND_EXPEDITE;
        if (w == "hostdown") f |= PRM_SEND_HOSTDOWN;
    }
    return f;
}

std::vector<char>& buffer(int handle, int size) {
    auto& buf = g_data[handle];
    buf.assign(static_cast<size_t>(size < 4 ? 4 : size), 'x');
    for (size_t i = 4; i < buf.size(); ++i) buf[i] = static_cast<char>('a' + (handle + i) % 26);
    memcpy(buf.data(), &handle, 4);
    return buf;
}

void result(const std::string& cmd, int rc) {
    if (rc == 0)
        out("ok %s\n", cmd.c_str());
    else
        out("error %s %d %d\n", cmd.c_str(), rc, PrmErrno);
}

std::vector<int> node_list(const std::string& s) {
    std::vector<int> v;
    std::stringstream ss(s);
    std::string t;
    while (std::getline(ss, t, ',')) v.push_back(atoi(t.c_str()));
    return v;
}

bool command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd)) return true;
    if (cmd == "quit") return false;
    if (cmd == "send") {
        int node = 0, handle = 0, size = 0;
        in >> node >> handle >> size;
        auto& buf = buffer(handle, size);
        const unsigned long f = flags_of(in);
        result(cmd, PrmSendTo(node, buf.data(), static_cast<int>(buf.size()), handle, f));
    } else if (cmd == "burst") {
        int node = 0, count = 0, size = 0, first = 0;
        in >> node >> count >> size >> first;
        int rc = 0;
        for (int i = 0; i < count && rc == 0; ++i) {
            auto& buf = buffer(first + i, size);
            rc = PrmSendTo(node, buf.data(), static_cast<int>(buf.size()), first + i, 0);
        }
        result(cmd, rc);
    } else if (cmd == "mcast") {
        std::string nodes;
        int handle = 0, size = 0;
        in >> nodes >> handle >> size;
        std::vector<int> list = node_list(nodes);
        auto& buf = buffer(handle, size);
        const unsigned long f = flags_of(in);
        result(cmd, PrmMcastTo(list.data(), static_cast<int>(list.size()), buf.data(),
                               static_cast<int>(buf.size()), handle, f));
    } else if (cmd == "giveup" || cmd == "tryagain") {
        PrmResult_t r{};
        std::string all;
        in >> r.Node >> r.ApplHandle >> all;
        result(cmd, cmd == "giveup" ? PrmGiveUp(r, all == "all" ? 1 : 0) : PrmTryAgain(r));
    } else if (cmd == "purge") {
        int handle = 0;
        in >> handle;
        result(cmd, PrmPurge(handle));
    } else if (cmd == "oncb") {
        in >> g_oncb >> g_tries;
        result(cmd, 0);
    } else if (cmd == "set") {
        int a = 0, b = 0;
        in >> a >> b;
        result(cmd, PrmSet(a, b, 0, 1));
    } else if (cmd == "delay") {
        int us = 0;
        in >> us;
        PrmSetDelayFactor(us);
        result(cmd, 0);
    } else if (cmd == "dump") {
        int node = 0;
        in >> node;
        out("dump begin\n");
        const int rc = PrmDumpState(node);
        fflush(stdout);
        out("dump end\n");
        result(cmd, rc);
    } else if (cmd == "count") {
        out("count waiting=%d messages=%d completed=%ld failed=%ld received=%ld\n", PrmWaiting(),
            PrmMessages(), g_completed, g_failed, g_received);
    } else if (cmd == "quiet") {
        std::string on;
        in >> on;
        g_quiet = on == "on";
        result(cmd, 0);
    } else if (cmd == "add") {
        std::string id, addrs;
        int token = 0, policy = 1;
        in >> token >> id >> addrs;
        if (!(in >> policy)) policy = 1;
        PrmDRCNodeID_t nid = strtoull(id.c_str(), nullptr, 0);
        g_tokens[nid] = token;
        std::vector<struct in_addr> a;
        std::istringstream as(addrs);
        std::string one;
        while (std::getline(as, one, ','))
            if (one != "-") {
                struct in_addr x {};
                inet_pton(AF_INET, one.c_str(), &x);
                a.push_back(x);
            }
        static sec_key_desc none{};
        result(cmd, PrmDRCAddNode(token, &nid, a.data(), static_cast<uint32_t>(a.size()),
                                  static_cast<PrmDRCSecPolicy_t>(policy), &none));
        arm_heartbeat();
    } else if (cmd == "rem") {
        std::string id;
        int token = 0;
        in >> token >> id;
        PrmDRCNodeID_t nid = strtoull(id.c_str(), nullptr, 0);
        result(cmd, PrmDRCRemNode(token, &nid));
        g_tokens.erase(nid);
    } else if (cmd == "addip" || cmd == "remip") {
        int token = 0;
        std::string a;
        in >> token >> a;
        struct in_addr x {};
        inet_pton(AF_INET, a.c_str(), &x);
        result(cmd, cmd == "addip" ? PrmDRCAddIPAddr(token, &x) : PrmDRCRemIPAddr(token, &x));
    } else if (cmd == "recovered") {
        int token = 0;
        in >> token;
        result(cmd, PrmDRCNodeRecovered(token));
    } else if (cmd == "rtoken") {
        int token = 0;
        in >> token;
        PrmDRCUserToken_t t = 0;
        const int rc = PrmDRCGetRemoteToken(token, &t);
        if (rc == 0)
            out("ok rtoken %d %u\n", token, t);
        else
            result(cmd, rc);
    } else if (cmd == "tune") {
        PrmHBTuning_t t{};
        in >> t.Frequency >> t.Sensitivity;
        result(cmd, PrmDRCTuneHeartbeat(&t));
        arm_heartbeat();
    } else if (cmd == "ondown") {
        in >> g_ondown;
        out("ok ondown\n");
    } else if (cmd == "bench") {
        std::string nodes;
        long count = 0;
        in >> nodes >> count >> g_bench_size;
        g_bench_start = std::chrono::steady_clock::now();
        g_bench_total = 0;
        for (int n : node_list(nodes)) {
            g_bench_left[n] = count;
            g_bench_total += count;
        }
        for (int n : node_list(nodes)) send_bench(n, g_bench_size);
    } else {
        out("error %s unknown\n", cmd.c_str());
    }
    return true;
}

void receive() {
    static char buf[32768];
    int node = 0, len = sizeof buf;
    unsigned long flags = 0;
    const int rc = PrmRecvFrom(&node, buf, &len, &flags);
    if (rc == 0) {
        ++g_received;
        int handle = 0;
        if (len >= 4) memcpy(&handle, buf, 4);
        if (!g_quiet) out("recv %d %d %lx %d\n", node, len, flags, handle);
    } else if (rc == -1 || rc == PRM_SECERR || rc > 0) {
        if (!g_quiet) out("rxerr %d %d\n", rc, PrmErrno);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string service = "viz";
    bool icmp = false;
    int interval = 1, intervals = 3, opt;
    PrmInitFlags_t flags = 0;
    PrmDRCNodeID_t my_id = 0;
    int client_token = 3;
    while ((opt = getopt(argc, argv, "s:iI:n:eD:T:")) != -1) {
        switch (opt) {
            case 'D':
                g_drc = true;
                my_id = strtoull(optarg, nullptr, 0);
                break;
            case 'T':
                client_token = atoi(optarg);
                break;
            case 's':
                service = optarg;
                break;
            case 'i':
                icmp = true;
                break;
            case 'I':
                interval = atoi(optarg);
                break;
            case 'n':
                intervals = atoi(optarg);
                break;
            case 'e':
                flags |= PRM_INIT_ENABLE_EAGAIN;
                break;
            default:
                fprintf(stderr,
                        "usage: prmnode [-s service] [-i] [-I secs] [-n intervals] [-e] "
                        "[-D id [-T token]]\n");
                return 2;
        }
    }
    int sock = -1, isock = -1;
    static sec_key_desc private_key{};
    const int init =
        g_drc ? PrmDRCInit(service.data(), callback, &sock, icmp ? &isock : nullptr, &my_id,
                           get_token, client_token, refresh_keys, &private_key, flags)
              : PrmSRCInit(service.data(), callback, &sock, icmp ? &isock : nullptr, flags);
    if (init != 0) {
        out("initfail %d %s\n", PrmErrno, PrmStrerror(PrmErrno));
        return 3;
    }
    if (PrmSet(interval, intervals, 0, 1) != 0) return 3;
    out("ready\n");
    std::string pending;
    bool input = true;
    for (;;) {
        struct timeval t = PrmNextTime();
        int wait = -1;
        if (t.tv_sec >= 0) wait = static_cast<int>(t.tv_sec * 1000 + (t.tv_usec + 999) / 1000);
        if (g_hb_armed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  g_hb_due - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                if (PrmDRCRedriveHB() != 0) out("error redrive -1 %d\n", PrmErrno);
                arm_heartbeat();
                continue;
            }
            if (wait < 0 || left < wait) wait = static_cast<int>(left);
        }
        struct pollfd p[3] = {{input ? 0 : -1, POLLIN, 0}, {sock, POLLIN, 0}, {isock, POLLIN, 0}};
        const int n = poll(p, 3, wait);
        if (n < 0 && errno != EINTR) return 4;
        if (n == 0) {
            PrmRetry();
            continue;
        }
        if (p[1].revents & POLLIN) receive();
        if (p[2].revents & POLLIN) PrmRecvICMP();
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char b[4096];
            const ssize_t r = read(0, b, sizeof b);
            if (r <= 0) {
                input = false;
                continue;
            }
            pending.append(b, static_cast<size_t>(r));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!command(line)) return 0;
            }
        }
        // Timers that came due while the sockets kept the loop busy.
        struct timeval due = PrmNextTime();
        if (due.tv_sec == 0 && due.tv_usec == 0) PrmRetry();
    }
}
