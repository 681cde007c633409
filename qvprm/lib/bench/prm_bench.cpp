// prm_bench: ackrelay's message rate and round-trip time between nodes of
// the multi-node lab, next to a raw UDP echo between the same namespaces in
// the same run.  ackrelay keeps one message in flight per node, so the echo
// does the same: one datagram out, wait for it back.
//
//   tools/sandbox build/bin/prm_bench [COUNT]     (default 20000)
//
// The same run measures signed round trips (the heartbeat daemons switched
// to security on, Cluster form, one cluster key) next to the unsigned ones,
// the time of PrmDRCRedriveHB over 1,000 managed peer-domain nodes
// (heartbeats to addresses where nobody listens), and, in this process, the
// time to seal and check one DATA of 64 bytes in the VORN-compatible form
// signed whole (the whole-datagram setting) next to the same form signed
// over the header only.  The ratios come last, one line each.
//
// Internal modes, run on the lab's nodes:
//   prm_bench echo-server PORT
//   prm_bench echo-client PORT COUNT SIZE ADDR...
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hbsim/control.h"
#include "msgguard/msgguard.h"
#include "prm_internal.h"
#include "qvlab/lab.h"
#include "qvtest/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

int echo_server(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    printf("echo ready\n");
    fflush(stdout);
    char buf[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0)
            sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

// One datagram in flight per peer until COUNT came back from each.
int echo_client(int port, long count, int size, const std::vector<std::string>& peers) {
    std::vector<int> fds;
    std::vector<long> left(peers.size(), count);
    std::vector<Clock::time_point> sent(peers.size());
    std::vector<char> buf(static_cast<size_t>(size), 'e');
    double rtt_sum = 0;
    long rtts = 0;
    for (auto& p : peers) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, p.c_str(), &a.sin_addr);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fds.push_back(fd);
    }
    const auto start = Clock::now();
    for (size_t i = 0; i < fds.size(); ++i) {
        sent[i] = Clock::now();
        send(fds[i], buf.data(), buf.size(), 0);
    }
    size_t active = fds.size();
    while (active > 0) {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 200) == 0) {
            // A lost datagram: send it again.
            for (size_t i = 0; i < fds.size(); ++i)
                if (left[i] > 0) send(fds[i], buf.data(), buf.size(), 0);
            continue;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            char in[65536];
            if (recv(fds[i], in, sizeof in, 0) < 0 || left[i] == 0) continue;
            rtt_sum += std::chrono::duration<double, std::micro>(Clock::now() - sent[i]).count();
            ++rtts;
            if (--left[i] == 0) {
                --active;
                continue;
            }
            sent[i] = Clock::now();
            send(fds[i], buf.data(), buf.size(), 0);
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const long total = count * static_cast<long>(peers.size());
    printf("echo msgs=%ld secs=%.6f rate=%.1f rtt_us=%.1f\n", total, secs,
           static_cast<double>(total) / secs, rtt_sum / static_cast<double>(rtts));
    return 0;
}

std::string description(int nodes) {
    std::string d = "max_nodes " + std::to_string(nodes + 1) +
                    "\nadapters_per_node 1\nheartbeat off\nnetwork 0 qvnet0 ether\n";
    for (int k = 1; k <= nodes; ++k)
        d += "node " + std::to_string(k) + " node" + std::to_string(k) + "\nadapter " +
             std::to_string(k) + " 0 10.61.0." + std::to_string(k) + " ether\n";
    return d;
}

std::map<std::string, double> fields(const std::string& line) {
    std::map<std::string, double> m;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        if (auto eq = w.find('='); eq != std::string::npos)
            m[w.substr(0, eq)] = atof(w.c_str() + eq + 1);
    return m;
}

// The last line of `path` that begins with `prefix`, waited for.
std::string await_line(const std::string& path, const std::string& prefix, size_t nth) {
    std::string found;
    qvtest::eventually(
        [&] {
            size_t n = 0;
            for (auto& l : qvtest::read_lines(path))
                if (l.rfind(prefix, 0) == 0 && ++n == nth) found = l;
            return !found.empty();
        },
        std::chrono::minutes(10));
    return found;
}

int token_of(PrmDRCNodeID_t* id, PrmDRCNodeToken_t* t) {
    *t = 0x10000000 | static_cast<int>(*id & 0xFFFF);
    return 0;
}
int no_refresh(int) { return 0; }
void no_callback(PrmResult_t) {}

// Microseconds per PrmDRCRedriveHB and per whole round over 1,000 nodes.
std::pair<double, double> redrive_time() {
    char svc[] = "viz";
    int fd = -1;
    uint64_t me = 0xFFFF0000;
    static sec_key_desc key{};
    if (PrmDRCInit(svc, no_callback, &fd, nullptr, &me, token_of, 3, no_refresh, &key, 0) != 0)
        return {-1, -1};
    for (int i = 0; i < 1000; ++i) {
        uint64_t id = static_cast<uint64_t>(i);
        in_addr a{htonl(0x7F010000u | static_cast<uint32_t>(i))};
        PrmDRCAddNode(0x10000000 | i, &id, &a, 1, PRM_SECPOLICY_DISABLED, nullptr);
    }
    PrmHBTuning_t t{1, 8, 0, 0};
    PrmDRCTuneHeartbeat(&t);
    PrmDRCNextHBTime();
    const int groups = (1000 + PrmCb.HbQ.GroupSize - 1) / PrmCb.HbQ.GroupSize;
    constexpr int kRounds = 20;
    const auto t0 = Clock::now();
    for (int r = 0; r < kRounds * groups; ++r) {
        PrmCb.HbQ.Flags |= kHbScheduled;  // as if its time had come
        PrmCb.HbQ.NextHbTime = timeval{1, 0};
        PrmDRCRedriveHB();
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    close(fd);
    return {us / (kRounds * groups), us / kRounds};
}

// The key state of a heartbeat daemon with security on, for sealing in
// this process.
sec_key_desc g_seal_key{};
int g_seal_vorn = 1;
int seal_seq(uint32_t* s) {
    *s = static_cast<uint32_t>(10 + g_seal_vorn);
    return kHbSuccess;
}
int seal_info(PrmSecStatus_t* now, PrmSecStatus_t* prev, PrmKeyCache_t* cache) {
    *now = PrmSecStatus_t{};
    *prev = PrmSecStatus_t{};
    *cache = PrmKeyCache_t{};
    now->securityOn = 1;
    now->VORN_compatible = g_seal_vorn;
    now->key = g_seal_key;
    return kHbSuccess;
}
int seal_free(PrmSecStatus_t*, PrmSecStatus_t*, PrmKeyCache_t*) { return kHbSuccess; }

// Microseconds to seal one DATA of 64 bytes and check it on the receiving
// side, in the VORN-compatible form, signed whole or over the header only.
double seal_time(bool whole) {
    const PrmHbClientRoutines_t saved = PrmHb;
    PrmHb.hb_get_security_sequence = seal_seq;
    PrmHb.hb_get_security_infomation = seal_info;
    PrmHb.hb_free_security_info_keys = seal_free;
    if (g_seal_key.length == 0) {
        sec_generate_sym_key(SEC_KEY_DES_CBC, &g_seal_key);
        g_seal_key.version = 3;
    }
    prmsec_reset_for_tests();
    prmsec_fetch_key_from_hats(&PrmCb);
    PrmSecWhole = whole ? 1 : 0;
    constexpr int kRounds = 20000;
    char data[64] = {};
    unsigned char wire[16 + 64 + kPrmSecMaxTrailer];
    int failed = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        PrmHdr_t h{};
        h.MsgType = PRM_MSG_DATA;
        h.Length = 16 + 64;
        h.SrcNode = 2;
        h.DestNode = 1;
        h.SeqNbr1 = static_cast<PrmSeq_t>(i);
        unsigned char trailer[kPrmSecMaxTrailer] = {};
        struct iovec v[3] = {{&h, 16}, {data, 64}, {}};
        struct msghdr mh {};
        mh.msg_iov = v;
        mh.msg_iovlen = 2;
        failed += prmsec_seal_message_HATS(&mh, trailer) != 0;
        EncodeEndianToMsgTransfer(&mh);
        size_t n = 0;
        for (size_t b = 0; b < mh.msg_iovlen; ++b) {
            memcpy(wire + n, v[b].iov_base, v[b].iov_len);
            n += v[b].iov_len;
        }
        struct iovec r[2] = {{wire, 16}, {wire + 16, n - 16}};
        int data_len = 0;
        failed += prmsec_unseal_message_HATS(1, r, 2, n, &data_len) != 0;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    PrmSecWhole = 0;
    prmsec_reset_for_tests();
    PrmHb = saved;
    if (failed != 0) fprintf(stderr, "prm_bench: %d seals or checks failed\n", failed);
    return us / kRounds;
}

int run_bench(long count) {
    const auto redrive = redrive_time();
    const double seal_whole = seal_time(true), seal_header = seal_time(false);
    constexpr int kNodes = 5;
    qvlab::Lab lab(kNodes);
    if (!lab.ok()) {
        fprintf(stderr, "prm_bench: no lab: %s\n", lab.error().c_str());
        return 1;
    }
    const std::string self = qvtest::bin("prm_bench");
    int fifo_fd = -1;
    for (int k = 1; k <= kNodes; ++k) {
        std::ofstream(lab.path(k, "/var/ha/bench.desc")) << description(kNodes);
        lab.spawn(k, {qvtest::bin("hbsimd"), "/var/ha/bench.desc"});
        if (k > 1) lab.spawn(k, {self, "echo-server", "4700"});
    }
    const std::string fifo = lab.path(1, "/tmp/prm.in");
    mkfifo(fifo.c_str(), 0600);
    fifo_fd = open(fifo.c_str(), O_RDWR);
    const std::string log = "/tmp/prm_bench_node1.log";
    unlink(log.c_str());
    for (int k = 2; k <= kNodes; ++k) {
        // Started once their heartbeat daemon answers.
        qvtest::eventually([&] {
            return lab.run(k, {"test", "-S", "/var/ha/soc/hats/server_socket"}).status == 0;
        });
        lab.spawn(k, {"sh", "-c", "exec " + qvtest::bin("prmnode") + " < /dev/null"});
    }
    qvtest::eventually([&] {
        return lab.run(1, {"test", "-S", "/var/ha/soc/hats/server_socket"}).status == 0;
    });
    lab.spawn(1, {"sh", "-c", "exec " + qvtest::bin("prmnode") + " -I 1 -n 3 < /tmp/prm.in"}, log);
    await_line(log, "ready", 1);
    auto command = [&](const std::string& c) {
        const std::string l = c + "\n";
        if (write(fifo_fd, l.data(), l.size()) < 0) perror("write");
    };
    command("quiet on");
    const int size = 64;

    std::vector<std::string> peers;
    for (int k = 2; k <= kNodes; ++k) peers.push_back("10.61.0." + std::to_string(k));
    auto echo = [&](const std::vector<std::string>& to, long n) {
        std::vector<std::string> argv = {self, "echo-client", "4700", std::to_string(n),
                                         std::to_string(size)};
        argv.insert(argv.end(), to.begin(), to.end());
        return fields(lab.run(1, argv, {.deadline = std::chrono::minutes(10)}).out);
    };

    // Warm up both, then measure.
    command("bench 2 200 " + std::to_string(size));
    await_line(log, "bench ", 1);
    echo({peers[0]}, 200);

    const auto raw1 = echo({peers[0]}, count);
    command("bench 2 " + std::to_string(count) + " " + std::to_string(size));
    const auto prm1 = fields(await_line(log, "bench ", 2));
    const auto raw4 = echo(peers, count / 2);
    command("bench 2,3,4,5 " + std::to_string(count / 2) + " " + std::to_string(size));
    const auto prm4 = fields(await_line(log, "bench ", 3));

    // Security on everywhere with one cluster key, then the same A->B run.
    sec_key_desc k{};
    sec_generate_sym_key(SEC_KEY_DES_MD5, &k);
    sec_buffer_desc m{0, nullptr};
    sec_marshal_typed_key(&k, &m);
    const std::string marshalled(static_cast<char*>(m.value), static_cast<size_t>(m.length));
    std::free(m.value);
    sec_release_typed_key(&k);
    for (int n = 1; n <= kNodes; ++n) {
        std::ofstream(lab.path(n, "/var/ha/bench.key"), std::ios::binary) << marshalled;
        std::ofstream(lab.path(n, "/var/ha/bench2.desc"))
            << description(kNodes) << "security on cluster\nkey current /var/ha/bench.key\n";
        hbsim::Control(lab.path(n, "/var/ha/soc/hats/server_socket.ctl"))
            .command("config /var/ha/bench2.desc");
    }
    // Warm up again: a datagram of the switch-over can meet a peer whose
    // daemon is not switched yet, and wait for its retransmission.
    command("bench 2 200 " + std::to_string(size));
    await_line(log, "bench ", 4);
    command("bench 2 " + std::to_string(count) + " " + std::to_string(size));
    const auto signed1 = fields(await_line(log, "bench ", 5));
    close(fifo_fd);

    printf("ackrelay against a raw UDP echo, %d-byte messages, one in flight per node\n", size);
    printf("%-26s %14s %14s %8s\n", "", "ackrelay", "raw UDP echo", "ratio");
    printf("%-26s %14.0f %14.0f %8.2f\n", "A->B messages/s", prm1.at("rate"), raw1.at("rate"),
           prm1.at("rate") / raw1.at("rate"));
    printf("%-26s %14.1f %14.1f %8.2f\n", "A->B round trip (us)", prm1.at("rtt_us"),
           raw1.at("rtt_us"), prm1.at("rtt_us") / raw1.at("rtt_us"));
    printf("%-26s %14.0f %14.0f %8.2f\n", "A->4 peers messages/s", prm4.at("rate"), raw4.at("rate"),
           prm4.at("rate") / raw4.at("rate"));
    printf("%-26s %14.1f %14.1f %8.2f\n", "A->4 peers round trip (us)", prm4.at("rtt_us"),
           raw4.at("rtt_us"), prm4.at("rtt_us") / raw4.at("rtt_us"));
    printf("\nsigned (Cluster form, des_md5) against unsigned ackrelay, same run\n");
    printf("%-26s %14s %14s %8s\n", "", "signed", "unsigned", "ratio");
    printf("%-26s %14.0f %14.0f %8.2f\n", "A->B messages/s", signed1.at("rate"), prm1.at("rate"),
           signed1.at("rate") / prm1.at("rate"));
    printf("%-26s %14.1f %14.1f %8.2f\n", "A->B round trip (us)", signed1.at("rtt_us"),
           prm1.at("rtt_us"), signed1.at("rtt_us") / prm1.at("rtt_us"));
    printf("\nPrmDRCRedriveHB over 1000 managed nodes (FREQUENCY=1: 16 groups of 63)\n");
    printf("%-26s %14.1f\n", "us per redrive", redrive.first);
    printf("%-26s %14.1f\n", "us per round", redrive.second);
    printf("\nVORN form signed whole (the setting) against signed over the header, des_cbc\n");
    printf("%-26s %14s %14s %8s\n", "", "whole", "header only", "ratio");
    printf("%-26s %14.2f %14.2f %8.2f\n", "seal + check 64 B (us)", seal_whole, seal_header,
           seal_whole / seal_header);
    // The ratios last, where a reader of the run looks first.
    printf("\nratios:\n");
    printf("  A->B messages/s, ackrelay / raw UDP echo %.2f; round trip %.2f\n",
           prm1.at("rate") / raw1.at("rate"), prm1.at("rtt_us") / raw1.at("rtt_us"));
    printf("  A->4 peers messages/s, ackrelay / raw UDP echo %.2f; round trip %.2f\n",
           prm4.at("rate") / raw4.at("rate"), prm4.at("rtt_us") / raw4.at("rtt_us"));
    printf("  A->B messages/s, signed / unsigned ackrelay %.2f; round trip %.2f\n",
           signed1.at("rate") / prm1.at("rate"), signed1.at("rtt_us") / prm1.at("rtt_us"));
    printf("  VORN seal + check 64 B, signed whole / over the header %.2f\n",
           seal_whole / seal_header);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "echo-server") return echo_server(atoi(argv[2]));
    if (argc >= 6 && std::string(argv[1]) == "echo-client")
        return echo_client(atoi(argv[2]), atol(argv[3]), atoi(argv[4]),
                           std::vector<std::string>(argv + 5, argv + argc));
    if (getenv("QV_SANDBOX") == nullptr) {
        fprintf(stderr, "prm_bench: run it inside tools/sandbox\n");
        return 2;
    }
    return run_bench(argc >= 2 ? atol(argv[1]) : 20000);
}
