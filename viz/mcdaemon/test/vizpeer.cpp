// vizpeer: a foreign or hostile peer daemon for the hub's tests.  It runs
// reliable messaging in DRC form as a node of its own, adds the hub's node
// and sends peer fragments of kinds 1-4 in either byte order, or raw bytes,
// reading its commands from standard input:
//
//   add TOKEN ID ADDRESS         add a node (policy enabled, no key)
//   send TOKEN KIND ORDER SIZE   one message of KIND (1-4), ORDER le or be,
//                                SIZE data bytes (kind 3: handles)
//   raw TOKEN HEX                the bytes as given
//   cmd TOKEN HEX [ENTRIES]      a command of this order whose data (section,
//                                locale, identity, rows, body) is HEX, with
//                                the 24-byte handle entries ENTRIES (hex)
//   answer TOKEN INDEX NUMBER ERROR  the last answer, enumerate-shaped with no
//                                handles, to command message INDEX/NUMBER
//   delay MS                     with -A, the delay of the answers from now on
//   die                          SIGKILL to itself
//   rate TOKEN SIZE COUNT        COUNT responses of SIZE bytes (answering
//                                nothing), then "rate bytes=B secs=S mbps=M"
//                                once every fragment is acknowledged
//   quit
//
// It prints "ready", "complete TOKEN HANDLE RC ERRNO USECNT" for every
// completion and node event, and "recv TOKEN LENGTH KIND DATALEN W0 W1 W2
// INDEX NUMBER" for every message received (the first three words of its
// data, in the sender's order converted; the message's index and number);
// for a response also "data TOKEN HEX" of its data, and for a command sent
// "number N" of its message number.
//
//   vizpeer -D ID [-T TOKEN] [-A MS]
//
// With -A it answers every command it receives as "answer" does (no
// handles, no error) after MS milliseconds, and prints only "ready", the
// replies to its commands and "held INDEX NUMBER" for a command whose
// answer waits a second or more (the benchmark's peer).
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ackrelay/prm.h"
#include "mcd_peermsg.h"

namespace {

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

std::map<PrmDRCNodeID_t, int> g_tokens;
std::map<int, std::vector<PeerFrag>> g_sent;  // by handle: kept until completed
int g_handle = 1;
bool g_hb_armed = false;
int g_answer_ms = -1;  // -A: every command answered after this many ms
struct Due {
    std::chrono::steady_clock::time_point at;
    int token;
    uint32_t index, number;
};
std::vector<Due> g_due;
// "rate": fragments still to be completed, bytes sent, since when.
long g_rate_left = 0;
double g_rate_bytes = 0;
std::chrono::steady_clock::time_point g_rate_start;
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
    if (g_rate_left > 0 && r.RC == 0 && --g_rate_left == 0) {
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - g_rate_start).count();
        out("rate bytes=%.0f secs=%.6f mbps=%.2f\n", g_rate_bytes, secs, g_rate_bytes / secs / 1e6);
    }
    if (g_answer_ms < 0 || r.RC == PRM_NODE_EVENT)
        out("complete %d %d %d %d %d\n", r.Node, r.ApplHandle, r.RC, r.Errno, r.UseCnt);
    if (r.RC == PRM_NODE_EVENT) arm_heartbeat();
}

void be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void be64(uint8_t* p, uint64_t v) {
    be32(p, static_cast<uint32_t>(v >> 32));
    be32(p + 4, static_cast<uint32_t>(v));
}
uint32_t ne32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The header fields of a fragment made here, big-endian.
void header_to_big(PeerFrag& f) {
    const PeerHdr h = peer_header(f.data());
    f[1] = kOrderBig;
    be32(&f[4], h.msg_number);
    be64(&f[8], h.incarnation);
    be32(&f[16], h.msg_index);
    be16(&f[20], h.frag_number);
    be16(&f[22], h.frag_count);
    be32(&f[24], h.data_len);
    be16(&f[28], h.rh_offset);
    be16(&f[30], h.rh_count);
    be16(&f[32], h.refresh);
}

uint32_t g_number = 100;

std::vector<PeerFrag> message(int kind, bool big, uint32_t size) {
    PeerMsgId id{static_cast<uint8_t>(kind), ++g_number, 0x5151, 3, 0};
    std::vector<PeerFrag> f;
    switch (kind) {
        case PEER_COMMAND: {
            // A command section claiming more than there is: refused.
            std::vector<uint8_t> d(size, 0);
            if (size >= 8) d[6] = big ? 0 : 32, d[7] = big ? 32 : 0;
            f = peer_build_command(id, d.data(), d.size(), nullptr, 0);
            break;
        }
        case PEER_RESPONSE: {
            // One response of `size` bytes, its trailer at its end.
            if (size < 80) size = 80;
            std::vector<uint8_t> r(size, 0);
            const uint32_t trailer = size - kRespTrailer;
            if (big) {
                be32(&r[52], trailer);
                be32(&r[trailer], 3);
                be32(&r[trailer + 4], 77);
            } else {
                std::memcpy(&r[52], &trailer, 4);
                const uint32_t w[2] = {3, 77};
                std::memcpy(&r[trailer], w, 8);
            }
            f = peer_build_responses(id, {r});
            if (big) be32(&f[0][48], size);
            break;
        }
        case PEER_SAMI_RESPONSE: {
            std::vector<uint8_t> hs(size_t{size} * kHandleSize, 0);
            PeerSamiBody b{0, 7, 8, 1, {0x1111, 0x2222}};
            if (big) {
                uint8_t* p = reinterpret_cast<uint8_t*>(&b);
                const PeerSamiBody c = b;
                be32(p, c.error_kind);
                be32(p + 4, c.index);
                be32(p + 8, c.number);
                be32(p + 12, c.action);
                be32(p + 16, c.words[0]);
                be32(p + 20, c.words[1]);
            }
            f = peer_build_sami(id, b, hs.data(), size, "no handles");
            break;
        }
        default: {
            f.push_back(peer_build_reject(id, 5, 77, 12, 6));
            if (big) {
                be32(&f[0][48], 1);
                be32(&f[0][52], 5);
                be32(&f[0][56], 77);
                be16(&f[0][60], 12);
            }
            break;
        }
    }
    if (big)
        for (PeerFrag& x : f) header_to_big(x);
    return f;
}

PeerFrag from_hex(const std::string& hex) {
    PeerFrag f;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        f.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return f;
}

void send_frags(int token, std::vector<PeerFrag> frags) {
    const int handle = g_handle++;
    auto& kept = g_sent[handle];
    kept = std::move(frags);
    int rc = 0;
    for (PeerFrag& x : kept) {
        iovec v{x.data(), x.size()};
        if ((rc = PrmSendMsg(token, &v, 1, handle, 0)) != 0) break;
    }
    if (g_answer_ms < 0 || rc != 0)
        out("sent %d %zu %d %d\n", handle, kept.size(), rc, rc == 0 ? 0 : PrmErrno);
}

void answer(int token, uint32_t index, uint32_t number, uint32_t error);

bool command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd)) return true;
    if (cmd == "quit") return false;
    if (cmd == "die") raise(SIGKILL);  // as a daemon killed: nothing more said
    if (cmd == "add") {
        int token = 0;
        std::string id, addr;
        in >> token >> id >> addr;
        PrmDRCNodeID_t nid = std::strtoull(id.c_str(), nullptr, 0);
        g_tokens[nid] = token;
        in_addr a{};
        inet_pton(AF_INET, addr.c_str(), &a);
        static sec_key_desc none{};
        const int rc = PrmDRCAddNode(token, &nid, &a, 1, PRM_SECPOLICY_ENABLED, &none);
        out("add %d %d\n", rc, rc == 0 ? 0 : PrmErrno);
        arm_heartbeat();
    } else if (cmd == "send") {
        int token = 0, kind = 0;
        std::string order;
        uint32_t size = 0;
        in >> token >> kind >> order >> size;
        send_frags(token, message(kind, order == "be", size));
    } else if (cmd == "cmd") {
        int token = 0;
        std::string hex, entries;
        in >> token >> hex >> entries;
        const std::vector<uint8_t> d = from_hex(hex);
        const std::vector<uint8_t> e = from_hex(entries);
        PeerMsgId id{PEER_COMMAND, ++g_number, 0x5151, 3, 0};
        out("number %u\n", id.msg_number);
        send_frags(token, peer_build_command(id, d.data(), d.size(), e.empty() ? nullptr : e.data(),
                                             static_cast<uint32_t>(e.size() / kRhEntrySize)));
    } else if (cmd == "answer") {
        int token = 0;
        uint32_t index = 0, number = 0, error = 0;
        in >> token >> index >> number >> error;
        answer(token, index, number, error);
    } else if (cmd == "raw") {
        int token = 0;
        std::string hex;
        in >> token >> hex;
        send_frags(token, {from_hex(hex)});
    } else if (cmd == "rate") {
        int token = 0;
        uint32_t size = 0, count = 0;
        in >> token >> size >> count;
        g_rate_start = std::chrono::steady_clock::now();
        g_rate_bytes = 0;
        for (uint32_t i = 0; i < count; ++i) {
            std::vector<PeerFrag> f = message(PEER_RESPONSE, false, size);
            g_rate_left += static_cast<long>(f.size());
            for (const PeerFrag& x : f) g_rate_bytes += static_cast<double>(x.size());
            send_frags(token, std::move(f));
        }
    } else if (cmd == "delay") {
        in >> g_answer_ms;  // -A's delay from now on
    }
    return true;
}

void answer(int token, uint32_t index, uint32_t number, uint32_t error) {
    // Header, the enumerate body's handle count at 80 (none), trailer.
    const uint32_t trailer = 88;
    std::vector<uint8_t> r(trailer + kRespTrailer, 0);
    const uint32_t words[] = {static_cast<uint32_t>(r.size()), 0x9, 0, 0x1, 0xFFFFFFFFu};
    std::memcpy(r.data(), words, sizeof words);
    std::memcpy(&r[32], &error, 4);
    std::memcpy(&r[52], &trailer, 4);
    const uint32_t t[3] = {index, number, 0};
    std::memcpy(&r[trailer], t, sizeof t);
    r[trailer + 12] = 0x1;  // the command's last answer
    PeerMsgId id{PEER_RESPONSE, ++g_number, 0x5151, 0, 0};
    send_frags(token, peer_build_responses(id, {r}));
}

void receive() {
    char buf[kPeerFragMax + 512];
    int token = 0, len = sizeof buf;
    unsigned long flags = 0;
    const int rc = PrmRecvFrom(&token, buf, &len, &flags);
    if (rc != 0 || len < static_cast<int>(kPeerHeaderSize)) return;
    std::vector<uint8_t> f(buf, buf + len);
    bool swap = false;
    if (qv_peer_cnv_required(f.data(), &swap) != 0 ||
        qv_convert_peer_pmh(f.data(), static_cast<uint32_t>(f.size()), swap) != 0) {
        out("recv %d %d bad\n", token, len);
        return;
    }
    const PeerHdr h = peer_header(f.data());
    if (g_answer_ms >= 0) {
        if (h.kind == PEER_COMMAND && h.frag_number == h.frag_count) {
            g_due.push_back(
                {std::chrono::steady_clock::now() + std::chrono::milliseconds(g_answer_ms), token,
                 h.msg_index, h.msg_number});
            // One held for long is told: its sender waits for it.
            if (g_answer_ms >= 1000) out("held %u %u\n", h.msg_index, h.msg_number);
        }
        return;
    }
    uint32_t w[3] = {};
    for (int i = 0; i < 3; ++i)
        if (kPeerHeaderSize + 4u * i + 4 <= f.size()) w[i] = ne32(&f[kPeerHeaderSize + 4 * i]);
    out("recv %d %d %u %u %u %u %u %u %u\n", token, len, h.kind, h.data_len, w[0], w[1], w[2],
        h.msg_index, h.msg_number);
    if (h.kind == PEER_RESPONSE) {
        std::string hex;
        char b[3];
        for (uint32_t i = 0; i < h.data_len; ++i) {
            std::snprintf(b, sizeof b, "%02x", f[kPeerHeaderSize + i]);
            hex += b;
        }
        out("data %d %s\n", token, hex.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    PrmDRCNodeID_t me = 0;
    int user = 3;
    int opt;
    while ((opt = getopt(argc, argv, "D:T:A:")) != -1) {
        if (opt == 'D')
            me = std::strtoull(optarg, nullptr, 0);
        else if (opt == 'T')
            user = std::atoi(optarg);
        else if (opt == 'A')
            g_answer_ms = std::atoi(optarg);
        else {
            std::fprintf(stderr, "usage: vizpeer -D id [-T token] [-A ms]\n");
            return 2;
        }
    }
    int sock = -1;
    static sec_key_desc key{};
    char service[] = "viz";
    if (PrmDRCInit(service, callback, &sock, nullptr, &me, get_token, user, refresh_keys, &key,
                   1) != 0) {
        out("initfail %d\n", PrmErrno);
        return 3;
    }
    PrmSet(1, 3, 0, 1);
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
                PrmDRCRedriveHB();
                arm_heartbeat();
                continue;
            }
            if (wait < 0 || left < wait) wait = static_cast<int>(left);
        }
        // Answers that are due go now; the next one bounds the wait.
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < g_due.size();) {
            if (g_due[i].at <= now) {
                answer(g_due[i].token, g_due[i].index, g_due[i].number, 0);
                g_due.erase(g_due.begin() + static_cast<long>(i));
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(g_due[i].at - now).count() +
                1;
            if (wait < 0 || left < wait) wait = static_cast<int>(left);
            ++i;
        }
        struct pollfd p[2] = {{input ? 0 : -1, POLLIN, 0}, {sock, POLLIN, 0}};
        const int n = poll(p, 2, wait);
        if (n < 0 && errno != EINTR) return 4;
        if (n == 0) {
            PrmRetry();
            continue;
        }
        if (p[1].revents & POLLIN) receive();
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char b[8192];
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
        struct timeval due = PrmNextTime();
        if (due.tv_sec == 0 && due.tv_usec == 0) PrmRetry();
    }
}
