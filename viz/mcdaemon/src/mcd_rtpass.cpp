// The routing pass: once per loop turn each ctb of the routing queue is
// routed (mcd_route.cpp) and goes to the send list, the local list, both
// or neither.  Definition queries are answered here; what goes to other
// nodes is enqueued to them (mcd_cmdsend.cpp), the rest goes to command
// processing.
#include <algorithm>
#include <string>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_cmdsend.h"
#include "mcd_qdef.h"
#include "mcd_smallvec.h"

using namespace mccdb;

namespace {

constexpr uint32_t kRouteLocal = 0x1;
constexpr uint32_t kRouteSend = 0x2;
constexpr uint32_t kFlagLocalOnly = 0x20;
constexpr uint32_t kFlagCancelled = 0x200000;

uint32_t single_node(const ctb* c) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c->node_list));
}

void trace_queued(const ctb* c, const char* where) {
    // A remote unregister names its one node the other way, or holds its
    // registration's node map, not a range list.
    const bool unregister = c->kind == kCmdKindUnregister;
    const bool one = (c->flags & kCtbSingleNode) || (unregister && (c->flags & kCtbUnregNodeList));
    MCD_TRACE(TRC_ROUTG, 1, "routg: ctb %u %s: kind %u class %u flags 0x%08x target %s%u\n",
              c->index & 0xFFFF, where, c->kind, c->class_index, c->flags,
              one          ? "node "
              : unregister ? "map of words "
                           : "list ",
              one                       ? single_node(c)
              : c->node_list == nullptr ? 0
              : unregister ? static_cast<uint32_t>(static_cast<const nlm*>(c->node_list)->words)
                           : static_cast<const NodeRangeList*>(c->node_list)->count);
    if (!MCD_TRC_ON(TRC_ROUTG, 2) || c->cmd_list == nullptr) return;
    // The bodies (or the record) as they would go, 64 bytes at most each.
    const xcb* x = c->cmd_list;
    for (uint32_t i = c->kind == 4 ? 1 : 0; i < x->allocated; ++i) {
        const XcbEntry& e = x->e[i];
        if (e.buf == nullptr || e.len == 0) continue;
        std::string hex;
        char b[4];
        for (uint32_t j = 0; j < e.len && j < 64; ++j) {
            std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(e.buf)[j]);
            hex += b;
        }
        MCD_TRACE(TRC_ROUTG, 2, "routg: ctb %u entry %u, %u bytes: %s\n", c->index & 0xFFFF, i,
                  e.len, hex.c_str());
    }
}

// Every command passes here, one a query at the least: the record at the
// default level is the binary one, the text line is for a closer look.
void trace_routed(const ctb* c) {
    if (MCD_TRC_ON(TRC_ROUTG, 1))
        tr_record_values_64_1(kTraceComponent, 64, 7, uint64_t(c->index),
                              uint64_t(reinterpret_cast<uintptr_t>(c)), uint64_t(c->flags),
                              uint64_t(c->kind), uint64_t(c->class_index),
                              uint64_t(reinterpret_cast<uintptr_t>(c->lists[0])),
                              uint64_t(reinterpret_cast<uintptr_t>(c->lists[1])));
    MCD_TRACE(TRC_ROUTG, 2, "routg: ctb %u flags 0x%08x kind %u class %u\n", c->index & 0xFFFF,
              c->flags, c->kind, c->class_index);
}

}  // namespace

void rtg_route_cmds(ctb* list) {
    SmallVec<ctb*, 4> local, send;
    while (ctb* c = list) {
        list = c->rt_next;
        c->rt_next = nullptr;
        c->flags &= ~kCtbOnRoutingQ;
        trace_routed(c);
        if (c->flags & kFlagCancelled) {
            MCD_ASSERT(free_ctb_check(c) == 1, c->index, c->flags, "cancelled ctb still held");
            continue;
        }
        // Validate handles is not formatted yet: nothing to route.
        if (c->kind == 0) {
            free_ctb_check(c);
            continue;
        }
        uint32_t result = kRouteLocal;
        if (!(c->flags & kFlagLocalOnly)) {
            if (c->kind == kCmdKindDefQuery) {
                result = static_cast<uint32_t>(route_qdef(c));
            } else if (c->flags & 0x2000) {
                result = static_cast<uint32_t>(route_subdivided(c));
            } else {
                MCD_ASSERT(c->flags & 0x4000, c->index, c->flags, "ctb without routing style");
                result = static_cast<uint32_t>(route_globalized(c));
            }
        }
        if (result & kRouteSend) send.push_back(c);
        if (result & kRouteLocal) local.push_back(c);
        if (result == 0) free_ctb_check(c);
    }
    // Other nodes' parts go to their send queues first; a command that no
    // node gets and that is not processed here is released.
    for (ctb* c : send) trace_queued(c, "to send");
    if (!send.empty()) cmd_send_cmds(send.data(), send.size());
    for (ctb* c : send)
        if (std::find(local.begin(), local.end(), c) == local.end()) free_ctb_check(c);
    // Local processing: what command processing carries goes there; the
    // other kinds are traced and released.
    ctb* processed = nullptr;
    ctb** tail = &processed;
    for (ctb* c : local) {
        if (cmd_processes(c)) {
            *tail = c;
            tail = &c->rt_next;
            continue;
        }
        trace_queued(c, "local");
        if (std::find(send.begin(), send.end(), c) != send.end()) {
            // Other nodes still answer it: only this node's share goes.
            c->outstanding -= c->kind == 1 ? 0 : c->cmd_count;
            for (uint32_t i = 0; c->kind != 1 && i < c->cmd_count; ++i)
                if (c->slots[i].w[2] > 0) --c->slots[i].w[2];
            continue;
        }
        c->outstanding = 0;
        free_ctb_check(c);
    }
    if (processed != nullptr) cmd_process_cmds(processed);
}
