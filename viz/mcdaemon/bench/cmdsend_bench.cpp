// Enqueueing a command to other nodes (a program, not a test): a 20 KB
// manager command to 32 nodes, and 3,200 resource handles spread over 32
// nodes behind a small command, each built once and cut into every node's
// fragments by the hub and handed to the transport's queue; next to the
// peer format's own builder making every node's fragments from the same
// message and entries.  The ratio of the builder's time to the hub's is
// last (above 1: the hub is faster).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mcd_cmdsend.h"
#include "mcd_peer.h"

namespace {

constexpr uint32_t kNodes = 32;
constexpr uint32_t kHandles = 3200;
constexpr int kReps = 200;

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

ctb* command(uint32_t body) {
    ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, kLccbScopeDM | 0x2000);
    c->class_index = 13;
    c->kind = 4;
    c->cmd_count = 1;
    c->pver = 19;
    uint8_t* b = mcp_get_next_cmd_buf(c, body, 1);
    std::memset(b, 0x5a, body);
    mcp_make_cmd_grp_pkt_hdr(c);
    return c;
}

void release(ctb* c) {
    c->outstanding = 0;
    c->slots[0].w[2] = 0;
    free_ctb_check(c);
    for (auto& s : peer_state.queue) pci_release_smb(s->owner);
    peer_state.queue.clear();
}

}  // namespace

int main() {
    init_locale_info();
    cluster_domain_info[DOM_DD].slot_count = kNodes + 2;
    cluster_domain_info[DOM_DD].local_node_num = 1;
    auto* nodes = static_cast<NodeRangeList*>(monitord_malloc_clear(node_range_list_bytes(1)));
    nodes->count = 1;
    nodes->r[0] = {2, static_cast<uint16_t>(kNodes + 1)};
    std::vector<rhcb*> cbs;
    for (uint32_t i = 0; i < kHandles; ++i) {
        auto* cb = static_cast<rhcb*>(alloc_element(POOL_RHCB));
        std::memset(cb, 0, sizeof *cb);
        std::memset(&cb->handle, static_cast<int>(i), sizeof cb->handle);
        cb->refs = 1;
        cbs.push_back(cb);
    }

    // The hub: one message, every node's block of fragments queued.
    double hub_big = 0, hub_rh = 0, peer_big = 0, peer_rh = 0;
    uint64_t bytes_big = 0, bytes_rh = 0;
    for (int r = 0; r < kReps; ++r) {
        ctb* c = command(20000);
        c->node_list =
            std::memcpy(monitord_malloc(node_range_list_bytes(1)), nodes, node_range_list_bytes(1));
        auto t0 = std::chrono::steady_clock::now();
        cmd_send_cmds({c});
        hub_big += since(t0);
        for (auto& s : peer_state.queue)
            for (auto& f : s->frags) bytes_big += f.size();
        // The peer format's builder from the same message, node by node.
        std::vector<uint8_t> msg(c->peer_msg, c->peer_msg + c->peer_msg_len);
        t0 = std::chrono::steady_clock::now();
        for (uint32_t n = 0; n < kNodes; ++n) {
            const PeerMsgId id{PEER_COMMAND, n, 1, n, 0};
            std::vector<PeerFrag> f = peer_build_command(id, msg.data(), msg.size(), nullptr, 0);
            if (f.empty()) return 1;
        }
        peer_big += since(t0);
        release(c);

        c = command(16);
        rhcl* l = alloc_rhcl(kHandles);
        for (uint32_t i = 0; i < kHandles; ++i) {
            l->e[l->count++] = {cbs[i], 0, 2 + i % kNodes};
            ++cbs[i]->refs;
        }
        c->lists[1] = l;
        t0 = std::chrono::steady_clock::now();
        cmd_send_cmds({c});
        hub_rh += since(t0);
        for (auto& s : peer_state.queue)
            for (auto& f : s->frags) bytes_rh += f.size();
        std::vector<uint8_t> entries(kHandles / kNodes * kRhEntrySize, 1);
        msg.assign(c->peer_msg, c->peer_msg + c->peer_msg_len);
        t0 = std::chrono::steady_clock::now();
        for (uint32_t n = 0; n < kNodes; ++n) {
            const PeerMsgId id{PEER_COMMAND, n, 1, n, 0};
            std::vector<PeerFrag> f =
                peer_build_command(id, msg.data(), msg.size(), entries.data(), kHandles / kNodes);
            if (f.empty()) return 2;
        }
        peer_rh += since(t0);
        release(c);
    }
    std::printf(
        "20 KB command to %u nodes: hub %.1f us, format builder %.1f us (%.0f MB/s queued)\n",
        kNodes, hub_big / kReps * 1e6, peer_big / kReps * 1e6, bytes_big / hub_big / 1e6);
    std::printf(
        "%u handles over %u nodes: hub %.1f us, format builder %.1f us (%.0f MB/s queued)\n",
        kHandles, kNodes, hub_rh / kReps * 1e6, peer_rh / kReps * 1e6, bytes_rh / hub_rh / 1e6);
    std::printf("ratio builder / hub: %.2f\n", (peer_big + peer_rh) / (hub_big + hub_rh));
    return 0;
}
