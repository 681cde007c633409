// Commands the daemon makes itself for other nodes' daemons: the
// select-and-monitor command (kind 6, or 7 to end it) and the unregister of
// a registration on the nodes it was sent to (kind 8).  Both are ctbs
// without a client session on the routing queue; enqueueing sends them.
#include <cstring>

#include "mcd_cmdsend.h"
#include "mcd_ereg.h"

namespace {

constexpr uint8_t kDaemonProtocolVersion = 19;
// Scope bits and the form of the command. pci_no_node_error picks its path by the subdivided or
// globalized flag, so a command that lost both would get no failure handling for a lost node.
constexpr uint32_t kCarried = kCtbSubdivided | kCtbGlobalized | 0xE0000000u;
constexpr uint32_t kRunregBody = 24;
constexpr uint32_t kCodeRemoteUnreg = 0x10000008;

ctb* peer_command(ctb* reg, uint8_t kind, uint8_t* body, uint32_t len) {
    ctb* c = alloc_ctb(1, reg->locale, reg->locale_len, reg->identity, kCtbDaemonMade);
    c->parent = -1;
    c->kind = kind;
    c->class_index = reg->class_index;
    c->flags |= reg->flags & kCarried;
    c->cmd_count = 1;
    c->pver = kDaemonProtocolVersion;
    alloc_cmd_list(c, body, len, 1);
    return c;
}

// Doesn't test the flag first, so the ctb must not be on the queue yet; a second append would link
// it twice.
void to_routing(ctb* c) {
    c->flags |= kCtbOnRoutingQ;
    queue_append(routing_queue, c, &ctb::rt_next);
}

}  // namespace

ctb* cmdu_make_sami_cmd_for_peers(ctb* reg, bool monitoring_off, int node, bool update,
                                  const char* selection) {
    // Node -1 means this node to cmdu_make_sami_cmd, so it must not come through here.
    CMDSEND_ASSERT(node >= 0, reg->index, static_cast<uint32_t>(node), "local select-and-monitor");
    const uint32_t sel = selection != nullptr ? static_cast<uint32_t>(std::strlen(selection)) : 0;
    CMDSEND_ASSERT(sel < 0xFFFF, reg->index, sel, "selection length");
    return cmdu_make_sami_cmd(reg, !monitoring_off, node, update, selection);
}

ctb* cmdu_make_runreg_cmd(ctb* reg) {
    const auto* e = static_cast<const ereg*>(reg->ereg);
    if (e == nullptr) return nullptr;
    // With kRegDirect1, maps[0] is the node number itself, so 0 is a valid node there; otherwise
    // it is a pointer, and 0 means nothing was sent.
    const bool one = (e->nodes.flags & kRegDirect1) != 0;
    if (!one && e->nodes.maps[0] == 0) return nullptr;
    auto* body = static_cast<uint8_t*>(monitord_malloc_clear(kRunregBody));
    qv::put_le32(body, kRunregBody);
    qv::put_le32(body + 4, kCodeRemoteUnreg);
    // The cleared bytes 8 to 11 and 16 to 23 stay zero.
    qv::put_le32(body + 12, reg->index & 0xFFFF);
    ctb* c = peer_command(reg, kCmdKindUnregister, body, kRunregBody);
    if (one) {
        c->node_list = reinterpret_cast<void*>(e->nodes.maps[0]);
        c->flags |= kCtbUnregNodeList;
    } else {
        // The command gets its own copy, since the registration's map can change or go while the
        // command waits. With words = 2 that is the header plus 8 bytes.
        const auto* m = reinterpret_cast<const nlm*>(e->nodes.maps[0]);
        const size_t bytes = offsetof(nlm, w) + 4u * static_cast<uint32_t>(m->words);
        c->node_list = monitord_malloc(bytes);
        std::memcpy(c->node_list, m, bytes);
    }
    to_routing(c);
    MCD_TRACE(TRC_REG, 1, "reg: ctb %u unregisters ctb %u on other nodes\n", c->index & 0xFFFF,
              reg->index & 0xFFFF);
    return c;
}
