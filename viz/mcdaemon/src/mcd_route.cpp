// Command routing: whether a ctb is processed here, sent to peers, or both,
// by its kind, routing style, scope and target.
#include "mcd_cdb.h"
#include "mcd_qdef.h"

using namespace mccdb;

namespace {
constexpr uint32_t kQdlEye = 0x51444C30;  // "QDL0"
}  // namespace

int route_qdef(ctb* c) {
    const auto* r = static_cast<const QdefCmdRecord*>(c->priv2);
    MCD_ASSERT(r != nullptr && c->lists[1] == nullptr, c->index, 0, "definition query lists");
    // This daemon's node in the scope's domain; 0 in local scope.
    const uint16_t node = static_cast<uint16_t>(
        (c->flags & kLccbScopeSR)   ? static_cast<uint32_t>(node_number_SR)
        : (c->flags & kLccbScopeDM) ? cluster_domain_info[DOM_DD].local_node_num
                                    : 0);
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

namespace {

constexpr uint32_t kRouteLocal = 0x1;
constexpr uint32_t kRouteSend = 0x2;
constexpr uint32_t kFlagLocalRegDone = 0x02000000;
constexpr uint8_t kKindRegister = 1;

// The daemon's node number in the ctb's scope (0 outside that domain).
uint32_t local_number(const ctb* c) {
    if (c->flags & kLccbScopeSR) return static_cast<uint32_t>(node_number_SR);
    return cluster_domain_info[DOM_DD].local_node_num;
}

// Handles already fetched or assigned: where entries are still to be
// sent.  The handle-assignment part keeps the next entry's index in w1.
bool handle_lists(const ctb* c, uint32_t* result) {
    const auto* local = static_cast<const rhcl*>(c->lists[0]);
    const auto* remote = static_cast<const rhcl*>(c->lists[1]);
    if (local == nullptr && remote == nullptr) return false;
    *result = 0;
    if (local != nullptr && local->w1 < local->count) *result |= kRouteLocal;
    if (remote != nullptr && remote->w1 < remote->count) *result |= kRouteSend;
    return true;
}

bool in_list(const NodeRangeList* l, uint32_t n) {
    for (uint32_t i = 0; i < l->count; ++i)
        if (n >= l->r[i].first && n <= l->r[i].last) return true;
    return false;
}

uint32_t single_node(const ctb* c) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c->node_list));
}

// A command processed here expects one answer per command.
uint32_t expect_local(ctb* c, uint32_t result) {
    if ((result & kRouteLocal) && c->kind != kKindRegister) {
        c->outstanding = c->cmd_count;
        for (uint32_t i = 0; i < c->cmd_count; ++i) c->slots[i].w[2] = 1;
    }
    return result;
}

}  // namespace

int route_subdivided(ctb* c) {
    uint32_t result;
    if (handle_lists(c, &result)) return static_cast<int>(result);
    if (c->kind == kCmdKindUnregister) return kRouteSend;
    if (c->flags & kLccbScopeLocal) return static_cast<int>(expect_local(c, kRouteLocal));
    const uint32_t n = local_number(c);
    const rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[c->class_index];
    const auto* map =
        static_cast<const nlm*>((c->flags & kLccbScopeSR) ? cls->sr_nlm : cls->dm_nlm);
    // A registration's part for the other nodes of a management domain that
    // has none with the class (its table emptied while the registration was
    // on its way) has nowhere to go yet: the registrations reach each node
    // as it joins.  Any other command was refused at validation.
    if (map == nullptr && c->kind == kCmdKindSami && !(c->flags & kLccbScopeSR)) return 0;
    MCD_ASSERT(map != nullptr, c->class_index, c->flags, "class without a node map in its scope");
    if (c->flags & kCtbSingleNode) {
        result = single_node(c) == n ? kRouteLocal : kRouteSend;
    } else if (c->node_list != nullptr) {
        result = kRouteSend |
                 (in_list(static_cast<const NodeRangeList*>(c->node_list), n) ? kRouteLocal : 0);
    } else {
        result = map->bits > 1 ? kRouteSend : 0;
        if (!check_node_in_nlm(map, n)) {
            result |= kRouteSend;
        } else if (!(c->flags & kFlagLocalRegDone)) {
            result |= kRouteLocal;
        }
    }
    return static_cast<int>(expect_local(c, result));
}

int route_globalized(ctb* c) {
    uint32_t result;
    if (handle_lists(c, &result)) return static_cast<int>(result);
    if (c->kind == kCmdKindUnregister) return kRouteSend;
    if (c->flags & kCtbSingleNode) {
        result = single_node(c) == static_cast<uint32_t>(node_number_SR) ? kRouteLocal : kRouteSend;
    } else {
        // A class instance's monitoring moved to another node comes with
        // the class instances; until then every registration and dynamic
        // query of a globalized class is served here.
        result = kRouteLocal;
    }
    return static_cast<int>(expect_local(c, result));
}
