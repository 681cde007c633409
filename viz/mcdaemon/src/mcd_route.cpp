// Command routing: once per loop turn each ctb of the routing queue is
// processed here, sent to peers, or both.  Only the definition queries are
// routed so far (local scope); the other kinds wait for command processing.
#include "mcd_cdb.h"
#include "mcd_qdef.h"

using namespace mccdb;

namespace {
constexpr uint32_t kQdlEye = 0x51444C30;  // "QDL0"
}  // namespace

int route_qdef(ctb* c) {
    const auto* r = static_cast<const QdefCmdRecord*>(c->priv2);
    MCD_ASSERT(r != nullptr && c->lists[1] == nullptr, c->index, 0, "definition query lists");
    // The local node in local scope is 0; peers' scopes come with the domains.
    const uint16_t node = 0;
    const bool wanted = r->code != 0x18 && (r->options & 0x1) == 0;
    const uint16_t first = c->class_index == kNoClass ? 0 : c->class_index;
    const uint16_t last = c->class_index == kNoClass ? CDB_max_class_id : c->class_index;
    auto* list = static_cast<uint8_t*>(monitord_malloc_clear(12 + 6ull * (last - first + 1)));
    uint32_t n = 0;
    for (uint32_t id = first; id <= last; ++id) {
        const rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[id];
        if (cls == nullptr) continue;
        uint8_t* e = list + 12 + 6 * n++;
        const uint16_t mode = !wanted ? 0 : cls->rm == nullptr ? 2 : 1;
        qv::put_le16(e, static_cast<uint16_t>(id));
        qv::put_le16(e + 2, mode == 2 ? 0 : node);
        qv::put_le16(e + 4, mode);
    }
    qv::put_le32(list, kQdlEye);
    qv::put_le32(list + 4, n);
    c->lists[0] = list;
    c->outstanding = static_cast<int>(n);
    c->slots[0].w[2] = n;
    return 0x1;
}

void rtg_route_cmds(ctb* list) {
    while (ctb* c = list) {
        list = c->rt_next;
        c->rt_next = nullptr;
        c->flags &= ~kCtbOnRoutingQ;
        MCD_TRACE(TRC_ROUTG, 1, "routg: ctb %u flags 0x%08x kind %u class %u\n", c->index & 0xFFFF,
                  c->flags, c->kind, c->class_index);
        // Only the definition queries are processed so far; the other kinds
        // wait for command processing and are released.
        if (c->kind == kCmdKindDefQuery && (route_qdef(c) & 0x1)) cmd_qdef(c);
        free_ctb_check(c);
    }
}
