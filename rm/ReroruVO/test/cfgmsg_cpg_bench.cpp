// cfgmsg_cpg_bench: the Corosync side of cfgmsg_bench, one per lab node
// beside that node's corosync: a member of the process group "cfgmsgbench"
// that answers every message another member multicasts with a small
// acknowledgement (agreed order, as the messages themselves), and, asked
// to, sends messages of a size one after the other, each done once it came
// back to the sender in the group's order and every other member has
// acknowledged it: the counterpart of a group message that every member
// voted on.
//
//   cfgmsg_cpg_bench MEMBERS     commands on standard input:
//     send LEN COUNT   "bench n=COUNT p50=US p99=US rate=PER_S self50=US"
//                      (self50: the median time until the message came back
//                      in order, before the acknowledgements)
//     quit
//
// It prints "ready members=MEMBERS" once the group has that many members.
#include <corosync/cpg.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum Kind : uint32_t { kData = 1, kAck = 2 };

// Every multicast starts with this; a data message's payload follows.
struct Head {
    uint32_t kind;
    uint32_t node;  // data: the sender; ack: the node acknowledged
    uint64_t seq;
};

cpg_handle_t g_handle = 0;
uint32_t g_own = 0;
size_t g_members = 0;
uint64_t g_seq = 0;  // the message the sender waits for
int g_acks = 0;      // acknowledgements of it
bool g_self_delivered = false;
Clock::time_point g_self_at;

void mcast(const void* data, size_t length) {
    iovec iov{const_cast<void*>(data), length};
    for (;;) {
        const cs_error_t rc = cpg_mcast_joined(g_handle, CPG_TYPE_AGREED, &iov, 1);
        if (rc == CS_OK) return;
        if (rc != CS_ERR_TRY_AGAIN) {
            std::fprintf(stderr, "cpg_mcast_joined: %d\n", rc);
            std::exit(1);
        }
        // Flow control: let the library take what came in first.
        cpg_dispatch(g_handle, CS_DISPATCH_ALL);
    }
}

void deliver(cpg_handle_t, const cpg_name*, uint32_t nodeid, uint32_t, void* msg, size_t length) {
    if (length < sizeof(Head)) return;
    Head h;
    std::memcpy(&h, msg, sizeof h);
    if (h.kind == kData) {
        if (nodeid == g_own) {
            if (h.seq == g_seq) {
                g_self_delivered = true;
                g_self_at = Clock::now();
            }
            return;
        }
        const Head ack{kAck, nodeid, h.seq};
        mcast(&ack, sizeof ack);
    } else if (h.kind == kAck && h.node == g_own && h.seq == g_seq) {
        ++g_acks;
    }
}

void confchg(cpg_handle_t, const cpg_name*, const cpg_address*, size_t members, const cpg_address*,
             size_t, const cpg_address*, size_t) {
    g_members = members;
}

void dispatch_once(int fd) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1000);
    if (cpg_dispatch(g_handle, CS_DISPATCH_ALL) != CS_OK) {
        std::fprintf(stderr, "cpg_dispatch failed\n");
        std::exit(1);
    }
}

void send_messages(int fd, size_t length, int count) {
    std::vector<char> buffer(sizeof(Head) + length);
    std::vector<double> us, self;
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        ++g_seq;
        g_acks = 0;
        g_self_delivered = false;
        const Head h{kData, g_own, g_seq};
        std::memcpy(buffer.data(), &h, sizeof h);
        const auto s0 = Clock::now();
        mcast(buffer.data(), buffer.size());
        while (!g_self_delivered || g_acks < static_cast<int>(g_members) - 1) dispatch_once(fd);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
        self.push_back(std::chrono::duration<double, std::micro>(g_self_at - s0).count());
    }
    const double all = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(us.begin(), us.end());
    std::sort(self.begin(), self.end());
    std::printf("bench n=%d p50=%.1f p99=%.1f rate=%.2f self50=%.1f\n", count, us[us.size() / 2],
                us[std::min(us.size() - 1, us.size() * 99 / 100)], all > 0 ? count / all : 0,
                self[self.size() / 2]);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cfgmsg_cpg_bench MEMBERS\n");
        return 2;
    }
    const size_t want = static_cast<size_t>(std::atoi(argv[1]));
    cpg_callbacks_t callbacks{};
    callbacks.cpg_deliver_fn = deliver;
    callbacks.cpg_confchg_fn = confchg;
    cs_error_t rc = CS_ERR_TRY_AGAIN;
    // corosync may still be starting: its IPC answers once it is up.
    for (int i = 0; i < 600 && rc != CS_OK; ++i) {
        rc = cpg_initialize(&g_handle, &callbacks);
        if (rc != CS_OK) usleep(100000);
    }
    if (rc != CS_OK) {
        std::fprintf(stderr, "cpg_initialize: %d\n", rc);
        return 1;
    }
    cpg_local_get(g_handle, &g_own);
    cpg_name group{};
    std::strcpy(group.value, "cfgmsgbench");
    group.length = static_cast<uint32_t>(std::strlen(group.value));
    if ((rc = cpg_join(g_handle, &group)) != CS_OK) {
        std::fprintf(stderr, "cpg_join: %d\n", rc);
        return 1;
    }
    int fd = -1;
    cpg_fd_get(g_handle, &fd);
    while (g_members < want) dispatch_once(fd);
    std::printf("ready members=%zu\n", g_members);
    std::fflush(stdout);
    std::string pending;
    for (bool more = true; more;) {
        pollfd p[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
        poll(p, 2, 1000);
        if (p[1].revents != 0 && cpg_dispatch(g_handle, CS_DISPATCH_ALL) != CS_OK) return 1;
        if (p[0].revents == 0) continue;
        char chunk[512];
        const ssize_t got = read(0, chunk, sizeof chunk);
        if (got <= 0) break;
        pending.append(chunk, static_cast<size_t>(got));
        for (size_t eol; more && (eol = pending.find('\n')) != std::string::npos;) {
            std::istringstream in(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            std::string c;
            size_t length = 0;
            int count = 0;
            in >> c >> length >> count;
            if (c == "quit") more = false;
            if (c == "send" && count > 0) send_messages(fd, length, count);
        }
    }
    cpg_leave(g_handle, &group);
    cpg_finalize(g_handle);
    return 0;
}
