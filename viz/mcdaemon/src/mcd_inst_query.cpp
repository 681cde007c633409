// Dynamic-attribute queries answered from the variable instances: each
// queried attribute counts one more user of its instance (monitoring is
// started for it when nobody watches it yet), the answer waits until every
// value is there, and the instances lose the user again afterwards.
//
// Access is checked per resource before anything is started: a denied one
// is answered 0x40010 (2610-418) and never monitored.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "mcd_peerloss.h"
#include "mcd_redirect.h"

namespace {

constexpr uint32_t kNoValue = 0xFFFFFFFF;
constexpr uint32_t kFixed = 88;
constexpr uint32_t kMaskWords = 0x10000 / 32 + 1;  // any attribute index a bitmap can reach

uint32_t get32(const uint8_t* p) { return qv::get_le32(p); }
void put32(uint8_t* p, uint32_t v) { qv::put_le32(p, v); }
uint32_t round8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~7ull); }

// A query waiting for values of one resource.
struct QueryWait {
    ctb* c;
    rsrc_inst* ri;
    uint16_t hop;  // of the query's entry for the resource
    std::vector<var_inst*> insts;
    uint32_t mask[kMaskWords];
};

const uint8_t* query_record(const ctb* c) { return reg_record(c); }

std::vector<uint32_t> queried_ids(const ctb* c) {
    const uint8_t* r = query_record(c);
    std::vector<uint32_t> ids;
    const uint32_t n = get32(r + 20);
    for (uint32_t i = 0; i < n; ++i) ids.push_back(get32(r + 24 + 4 * i));
    return ids;
}

uint32_t index_of(const rsrc_class_ctrl* rc, char kind, uint32_t id) {
    uint32_t n = 0;
    const CdbDattr* a = inst_dattrs(rc, kind, &n);
    for (uint32_t i = 0; i < n; ++i)
        if (a[i].attr_id == id) return i;
    return id < n ? n : id;
}

// One answer of the query for a resource.
uint8_t* answer(ctb* c, const qv_resource_handle_t* handle, uint32_t error, ced* data,
                const std::vector<var_inst*>& values) {
    const rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[c->class_index];
    uint32_t area = 0;
    uint64_t strings = std::strlen(rc->name) + 1;
    for (const var_inst* vi : values) {
        strings += std::strlen(vi->def->name) + 1;
        if (inst_pointer_type(vi->def->data_type)) area += vi->len_cur;
    }
    const uint32_t n = static_cast<uint32_t>(values.size());
    const uint32_t area_at = kFixed + 24 * n;
    const uint32_t size = round8(area_at + area + strings);
    CtbSlot& slot = c->slots[0];
    if (slot.w[2] > 0) --slot.w[2];
    if (c->outstanding > 0) --c->outstanding;
    const bool last = c->outstanding == 0;
    uint8_t* r = mcprsp_d_common(c, 0, 1, size, error, nullptr, data, last ? 1 : 0, 0);
    mcp_free_ced(data);
    if (last) put32(r + 12, get32(r + 12) | 0x1);
    std::memset(r + kRspHeader, 0, size - kRspHeader);
    put32(r + 20, area != 0 ? area_at : kNoValue);
    put32(r + 24, area);
    std::memcpy(r + 56, handle, sizeof *handle);
    uint32_t at = area_at + area;
    auto text = [&](const char* s) {
        const uint32_t here = at;
        const size_t len = std::strlen(s) + 1;
        std::memcpy(r + at, s, len);
        at += static_cast<uint32_t>(len);
        return here;
    };
    put32(r + 76, text(rc->name));
    put32(r + 84, n);
    uint32_t data_at = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const var_inst* vi = values[i];
        uint8_t* e = r + kFixed + 24 * i;
        put32(e, text(vi->def->name));
        put32(e + 4, vi->def->attr_id);
        put32(e + 8, vi->def->data_type);
        if (inst_pointer_type(vi->def->data_type)) {
            put32(e + 16, data_at);
            put32(e + 20, vi->len_cur);
            if (vi->len_cur != 0)
                std::memcpy(r + area_at + data_at, vi->v[0].ptr_char, vi->len_cur);
            data_at += vi->len_cur;
        } else {
            std::memcpy(e + 16, &vi->v[0], 8);
        }
    }
    return r;
}

void release_queries(rsrc_inst* ri, const std::vector<var_inst*>& insts);

// A globalized query meeting a resource that moved: a peer asking is told
// the serving node and redirects itself; a local client's query goes on
// to that node for this resource with what is left of its entry's hops, so
// that a resource moved on again is followed there.  At least one more
// redirect stays open even for an entry that came back here with none.
void cmdu_redirect_query_d_cmd(ctb* c, rsrc_inst* ri, uint16_t hop) {
    if (c->client != nullptr && c->client->fd < 0) {
        uint8_t* r = answer(c, inst_handle(ri), 0, nullptr, {});
        const uint32_t at = get32(r + 52);
        const DcfgNode* n = ri->redirect_node < cluster_domain_info[DOM_SR].number_slots
                                ? cluster_domain_info[DOM_SR].by_number[ri->redirect_node]
                                : nullptr;
        if (at != kNoValue) {
            qv::put_le16(r + at + 12, static_cast<uint16_t>(qv::get_le16(r + at + 12) | 0x2));
            if (n != nullptr) qv::put_le64(r + at + 16, n->node_id);
        }
        return;
    }
    if (c->client == nullptr || (c->flags & kCtbClassCmd)) {
        // The class command goes on whole (or nobody waits for it).
        if (c->slots[0].w[2] > 0) --c->slots[0].w[2];
        if (c->outstanding > 0) --c->outstanding;
    }
    if (c->client != nullptr)
        cmdu_redirect_command(c, ri->redirect_node, ri->rh, 0, std::max<uint16_t>(hop, 2));
}

// The answer from the instances, then each loses this query.
void queue_rsp(ctb* c, rsrc_inst* ri, uint16_t hop, const std::vector<var_inst*>& insts) {
    const uint16_t ef = inst_elem_flags(ri);
    uint32_t error = 0;
    ced* data = nullptr;
    const char* locale = c->msg_locale;
    if (ef & kRhStale) {
        error = 0x40001, data = mcp_make_ced(locale, 117, "");
    } else if (ef & kRhUndefined) {
        error = 0x40002, data = mcp_make_ced(locale, 118, "");
    } else if ((ri->flags & kRiRedirected) && (c->flags & kCtbGlobalized) &&
               (inst_serving_node_up(ri) || c->client == nullptr || c->client->fd < 0)) {
        cmdu_redirect_query_d_cmd(c, ri, hop);
        release_queries(ri, insts);
        return;
    } else if ((ri->flags & kRiRedirected) && (c->flags & kCtbGlobalized)) {
        // The manager here, asked again once the node went down, still
        // names that node: sent there, the query would come back after the
        // redirect delay and be asked here again, for as long as the node
        // stays down.  The client is told the node is not in the cluster,
        // as when the node fails under a command it was sent.
        const char* name = get_node_name_from_number(DOM_SR, ri->redirect_node);
        error = kErrNodeNotInCluster;
        data = mcp_make_ced(locale, kMsgNodeNotInCluster, "s",
                            name != nullptr ? name : kUnknownNodeName);
    } else if (ri->flags & kRiRedirected) {
        error = 0x40014;
        data = mcp_make_ced(locale, 156, "s",
                            c->client != nullptr && c->client->node_name != nullptr
                                ? c->client->node_name
                                : "Unknown_Node_Name");
    }
    std::vector<var_inst*> values;
    int missing = 0;
    bool unsupported = false, damaged = false, stale = false;
    for (var_inst* vi : insts) {
        if (vi->flags & kViNotSupported) {
            unsupported = true;
        } else if (vi->flags & (kViNoValue | kViNoData)) {
            ++missing;
        } else {
            values.push_back(vi);
        }
        damaged |= (vi->flags & kViShmDamaged) != 0;
        stale |= (vi->flags & kViStale) != 0;
    }
    if (error == 0 && damaged) {
        error = 0x40003, data = mcp_make_ced(locale, 119, "");
    } else if (error == 0 && stale) {
        error = 0x40004, data = mcp_make_ced(locale, 120, "");
    } else if (error == 0 && unsupported) {
        error = 0x40012, data = mcp_make_ced(locale, 141, "");
    } else if (error == 0 && missing != 0) {
        error = 0x40013, data = mcp_make_ced(locale, 182, "i", missing);
    }
    if (c->client != nullptr) {
        const bool none = error == 0x40001 || error == 0x40002;
        answer(c, inst_handle(ri), error, data, none ? std::vector<var_inst*>{} : values);
    } else {
        mcp_free_ced(data);
        if (c->outstanding > 0) --c->outstanding;
    }
    release_queries(ri, insts);
}

// The instances lose this query; those nobody asks for any more stop.
void release_queries(rsrc_inst* ri, const std::vector<var_inst*>& insts) {
    var_inst* stop = nullptr;
    var_inst** tail = &stop;
    int stops = 0;
    for (var_inst* vi : insts) {
        if (vi->queries > 0) --vi->queries;
        if (vi->queries == 0 && inst_request_stop_monitor_var(vi, 'q') == 2) {
            chain_on(&tail, vi);
            ++stops;
        }
    }
    if (stops != 0) cmdu_stop_monitor(stops, ri->rclass->head.class_id, stop, 1);
}

// One resource of the query: its instances asked for, the answer now or
// when the values are there.
void query_var_insts(ctb* c, rsrc_inst* ri, uint16_t hop) {
    // A resource served elsewhere is not watched here: the query goes
    // there or is told so, without asking the instances.
    if (inst_moved_away(ri) && !(inst_elem_flags(ri) & (kRhStale | kRhUndefined))) {
        queue_rsp(c, ri, hop, {});
        if (c->outstanding == 0 && !(c->flags & kCtbOnRoutingQ)) free_ctb_check(c);
        return;
    }
    const char kind = static_cast<char>(query_record(c)[12]);
    auto* w = new QueryWait{};
    w->c = c;
    w->ri = ri;
    w->hop = hop;
    var_inst* start = nullptr;
    var_inst** tail = &start;
    int starts = 0;
    bool pending = false;
    for (uint32_t id : queried_ids(c)) {
        var_inst* vi = inst_find_var_inst(ri, index_of(ri->rclass, kind, id));
        ++vi->queries;
        w->insts.push_back(vi);
        const int r = inst_request_monitor_var(vi, 'q');
        if (r == 2) {
            chain_on(&tail, vi);
            ++starts;
        }
        if (r != 0 || !inst_avail(ri, vi->attr_index)) {
            if (!(vi->flags & (kViNotSupported | kViStale | kViUndefined))) {
                pending = true;
                w->mask[vi->attr_index / 32] |= 1u << (vi->attr_index % 32);
            }
        }
    }
    if (!pending) {
        queue_rsp(c, ri, hop, w->insts);
        delete w;
        if (c->outstanding == 0) free_ctb_check(c);
        return;
    }
    ri->flags |= kRiQueryWaits;
    sched_wait_ri(&ri->sched, w, w->mask, 2);
    if (starts != 0) cmdu_start_monitor(starts, ri->rclass->head.class_id, start, 1);
}

}  // namespace

void query_wait_for_insts(SchedInst*, void* context, uint32_t wake, uint32_t) {
    auto* w = static_cast<QueryWait*>(context);
    ctb* c = w->c;
    if (wake == 1) {
        if (c->outstanding > 0) --c->outstanding;
    } else {
        queue_rsp(c, w->ri, w->hop, w->insts);
        mcp_complete_response_queue();
    }
    if (w->ri->sched.first == nullptr) w->ri->flags &= ~kRiQueryWaits;
    delete w;
    if (c->outstanding == 0) free_ctb_check(c);
}

bool dattr_query_processes(const ctb* c) {
    if (c->kind != 2 || c->cmd_list == nullptr) return false;
    const char kind = static_cast<char>(query_record(c)[12]);
    return kind == 'd' || kind == 'D';
}

void cmd_query_d_local(ctb* c) {
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[c->class_index];
    const bool denied = acl_check(c, nullptr) != 0;
    // Each resource with the hops its entry has left (a class command's are
    // its own).
    std::vector<std::pair<rsrc_inst*, uint16_t>> targets;
    std::vector<qv_resource_handle_t> refused;
    if (c->flags & kCtbClassCmd) {
        if (rsrc_inst* ri = inst_class_inst_unless(cls, denied, &refused))
            targets.emplace_back(ri, c->hop_count);
        if (c->outstanding == 0) c->outstanding = 1;
    } else if (auto* l = static_cast<rhcl*>(c->lists[0])) {
        // A peer sends a query here only for a resource this node serves
        // now: a mark that it moved away is out of date.
        const bool from_peer = c->client != nullptr && c->client->fd < 0;
        for (uint32_t i = l->w1; i < l->count; ++i) {
            if (l->e[i].cb == nullptr) continue;
            if (denied) {
                refused.push_back(l->e[i].cb->handle);
            } else {
                rsrc_inst* ri = inst_get_rsrc_inst(cls, 'd', l->e[i].cb);
                if (from_peer) inst_reset_redir_state(ri);
                targets.emplace_back(ri, static_cast<uint16_t>(l->e[i].w2 >> 16));
            }
        }
        l->w1 = l->count;
        if (c->outstanding == 0) c->outstanding = static_cast<int>(refused.size() + targets.size());
    } else {
        MCD_TRACE(TRC_QUERY, 1, "query: ctb %u has no local handles\n", c->index & 0xFFFF);
        return;
    }
    c->slots[0].w[2] = static_cast<uint32_t>(c->outstanding);
    for (const qv_resource_handle_t& h : refused)
        answer(c, &h, 0x40010, mcp_make_ced(c->msg_locale, 135, ""), {});
    for (const auto& [ri, hop] : targets) query_var_insts(c, ri, hop);
    if (targets.empty() && c->outstanding == 0) free_ctb_check(c);
}
