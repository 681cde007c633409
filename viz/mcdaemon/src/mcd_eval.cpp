// Evaluation of event and re-arm expressions and the event notifications a
// registration's client receives (see mcd_ereg.h).  The notification is the
// client library's layout byte for byte: 56-byte response header, the event
// fields from 56, 24-byte attribute entries from 104, the value data area,
// the strings, the whole rounded to 8; error data and node block follow as
// the common response builder places them.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mcd_ereg.h"

using namespace mccdb;

// Both evaluation and the events without values read the clock through this pointer, so another
// clock can be put in its place. The default ignores the second argument.
int (*evgen_gettimeofday)(struct timeval* tv, void* tz) = [](struct timeval* tv, void*) {
    return gettimeofday(tv, nullptr);
};

namespace {

constexpr uint32_t kMinus1 = 0xFFFFFFFF;
constexpr uint32_t kProtocol16Flags = 0xFC0;  // flags 0x40-0x800 a version-16 client never sees
// Flags that describe a single notification. event_notify turns them into event flags and then
// clears them together, so a reason given for one event is not repeated in the next.
constexpr uint16_t kOneShot = kPredImmedEval | kPredRefresh | kPredUnassignUndef |
                              kPredUnassignNoMatch | kPredUnassignNoGroup | kPredQuery |
                              kPredAssigned | kPredAssignedNew;

// The stamp put_time writes into an event. evgen_eval reads the clock once per pass, so its events
// all carry the same time; event_notify does not read it and uses the last stamp set.
struct timeval pass_time {};

void put32(uint8_t* p, uint32_t v) { qv::put_le32(p, v); }

uint32_t round8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~7ull); }

// The slot is found by the low 16 bits of the link's index alone, while evgen_eval compares the
// whole index when it filters.
ctb* reg_ctb(const pred* p) {
    auto* c =
        static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(p->ctb_index)));
    MCD_ASSERT(c != nullptr && c->eye == kCtbEye, p->ctb_index, 0, "link without its registration");
    return c;
}

bool protocol16(const lccb* s) { return s->version == 16; }

// The node block of a peer's event: the registration's sequence number in
// its second word; a redirected resource names the node it moved to.
void peer_node_block(const ctb* c, uint32_t block[6], uint32_t node_number) {
    const uint8_t* rec = reg_record(c);
    block[0] = c->index & 0xFFFF;
    block[1] = qv::get_le32(rec + kRegSeq);
    block[2] = 0;
    block[3] = 0;
    block[4] = block[5] = 0;
    // Zero means no redirect and leaves words 3 to 5 clear. A number outside the table, or one
    // whose slot is empty, still sets the 0x2 mark but leaves the node id zero. The id goes in
    // high word first.
    if (node_number != 0) {
        block[3] = 0x2;
        const DcfgNode* n = node_number < cluster_domain_info[DOM_SR].number_slots
                                ? cluster_domain_info[DOM_SR].by_number[node_number]
                                : nullptr;
        if (n != nullptr) {
            block[4] = static_cast<uint32_t>(n->node_id >> 32);
            block[5] = static_cast<uint32_t>(n->node_id);
        }
    }
}

uint32_t event_code(const ctb* c, bool with_node) {
    const bool of_class = (c->flags & kCtbClassCmd) != 0;
    if (with_node) return of_class ? kEvtClassNode : kEvtResourceNode;
    return of_class ? kEvtClass : kEvtResource;
}

void put_time(uint8_t* r) {
    qv::put_le64(r + kEvtSeconds, static_cast<uint64_t>(static_cast<int64_t>(pass_time.tv_sec)));
    put32(r + kEvtMicros, static_cast<uint32_t>(pass_time.tv_usec));
}

// One attribute entry of a notification being laid out.
struct Entry {
    const char* name;
    uint32_t id;
    uint32_t type;
    // Used for types held in the value itself; for pointer types build_event takes data and len
    // instead.
    qv_value_t value;
    const uint8_t* data;  // pointer types: the protocol form
    uint32_t len;
};

// Lays out and queues one notification: entries, data area, strings.
void build_event(ctb* c, const rsrc_inst* ri, uint32_t error, const ced* error_data, uint32_t flags,
                 const Entry* entries, uint32_t n, uint32_t node_number) {
    // The client must exist here: event_notify returns before this call when the registration has
    // none.
    lccb* s = c->client;
    const bool with_node = !protocol16(s);
    if (!with_node) flags &= ~kProtocol16Flags;
    const char* class_name = ri->rclass->name;
    const char* node_name = with_node ? (s->node_name != nullptr ? s->node_name : "") : nullptr;
    // The response is requested at its full size, so everything is measured before anything is
    // written. With class "Disk", node "n1" and one attribute "Used" holding 12 bytes of array
    // data, the data starts at 104 + 24 = 128, the strings at 140, and their 5 + 3 + 5 bytes end
    // at 153, which rounds to 160.
    uint32_t data_len = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (inst_pointer_type(entries[i].type)) data_len += entries[i].len;
    const uint32_t data_at = kEvtEntries + kEvtEntrySize * n;
    const uint32_t strings_at = data_at + data_len;
    uint64_t strings = std::strlen(class_name) + 1;
    if (node_name != nullptr) strings += std::strlen(node_name) + 1;
    for (uint32_t i = 0; i < n; ++i) strings += std::strlen(entries[i].name) + 1;
    const uint32_t size = round8(strings_at + strings);
    uint32_t block[6];
    // A negative descriptor marks a peer's session. The block is filled for that case alone and
    // otherwise stays unset, which is why null is passed below for a local client.
    if (s->fd < 0) peer_node_block(c, block, node_number);
    uint8_t* r = mcp_rsp_common(s, event_code(c, with_node), kMinus1, 1, size, error, nullptr,
                                error_data, s->fd < 0 ? block : nullptr);
    // Must come before the fields are written: it zeroes the rounding bytes at the end and
    // whatever the code below leaves out.
    std::memset(r + kRspHeader, 0, size - kRspHeader);
    put32(r + kEvtRegId, qv::get_le32(reg_record(c) + kRegId));
    put32(r + kEvtDataOff, data_len != 0 ? data_at : kMinus1);
    put32(r + kEvtDataLen, data_len);
    put32(r + kEvtFlags, flags);
    std::memcpy(r + kEvtHandle, inst_handle(ri), sizeof(qv_resource_handle_t));
    put_time(r);
    put32(r + kEvtCount, n);
    uint32_t at = strings_at;
    // Appends one string with its terminator and returns its offset from the start of the
    // response. Each string added must have been counted in the size above, or the copy runs past
    // the end.
    auto add_string = [&](const char* text) {
        const uint32_t here = at;
        const size_t len = std::strlen(text) + 1;
        std::memcpy(r + at, text, len);
        at += static_cast<uint32_t>(len);
        return here;
    };
    put32(r + kEvtClassName, add_string(class_name));
    put32(r + kEvtNodeName, node_name != nullptr ? add_string(node_name) : 0);
    uint32_t data = data_at;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* e = r + kEvtEntries + kEvtEntrySize * i;
        put32(e, add_string(entries[i].name));
        put32(e + 4, entries[i].id);
        put32(e + 8, entries[i].type);
        if (inst_pointer_type(entries[i].type)) {
            // Data offsets count from the start of the data area, unlike the name offsets, which
            // count from the start of the response. Both walk the entries in the same order, so
            // data ends exactly at strings_at.
            put32(e + 16, data - data_at);
            put32(e + 20, entries[i].len);
            if (entries[i].len != 0) std::memcpy(r + data, entries[i].data, entries[i].len);
            data += entries[i].len;
        } else {
            // Takes the same eight bytes in which a pointer type keeps its offset and length.
            std::memcpy(e + 16, &entries[i].value, 8);
        }
    }
    ++daemon_cntrs[CNT_EVENTS_GENERATED];
}

// A persistent attribute of a registration that asked for node names: the
// class's node ids, in a value that holds its count of them.
bool node_names_for(const ctb* c, const Entry& e) {
    const rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[c->class_index];
    // The sign of nodeids_id is tested before the cast, since a negative id would turn into a
    // large unsigned one. The length test makes the count word readable for the check that
    // follows.
    if (!(c->flags & kCtbNodeNames) || rc->nodeids_id < 0 ||
        e.id != static_cast<uint32_t>(rc->nodeids_id) || e.type != QV_UINT64_ARRAY ||
        e.data == nullptr || e.len < 8)
        return false;
    // The ids start at byte 8 and take 8 bytes each, so a count of 3 needs 32 bytes. The product
    // is formed in 64 bits, because a count of 0x20000000 would wrap to zero in 32 and pass.
    return 8 + 8ull * qv::get_le32(e.data) <= e.len;
}

Entry value_entry(const char* name, uint32_t id, uint32_t type, const qv_value_t& v, uint32_t len) {
    Entry e{name, id, type, v, nullptr, len};
    if (inst_pointer_type(type)) e.data = reinterpret_cast<const uint8_t*>(v.ptr_char);
    // A pointer type without data is sent as an entry of no type and no length, so build_event
    // does not copy from a null pointer.
    if (inst_pointer_type(type) && e.data == nullptr) e.type = QV_NONE, e.value = {}, e.len = 0;
    return e;
}

}  // namespace

// ---- conditions ---------------------------------------------------------------

EvalError evgen_condition(const var_inst* vi) {
    // The first match wins, so the order is a ranking: the state of the resource handle, then a
    // redirect, then the state of the variable. A stale variable of a redirected resource
    // therefore reports 0x40015, not 0x40004. An error number of zero means the expression can be
    // evaluated.
    const uint16_t ef = inst_elem_flags(vi->ri);
    if (ef & kRhStale) return {0x40001, 117, 0};
    if (ef & kRhUndefined) return {0x40002, 118, 0};
    if (vi->ri->flags & kRiRedirected) return {0x40015, 157, 0};
    if (vi->flags & kViShmDamaged) return {0x40003, 119, 0};
    if (vi->flags & kViNotSupported) return {0x40012, 141, 0};
    if (vi->flags & kViStale) return {0x40004, 120, 0};
    if (vi->flags & kViNoValue) return {0x40016, 158, 0};
    if (vi->flags & kViNoData) return {0x40019, 183, 0};
    return {0, 0, 0};
}

// ---- one notification -----------------------------------------------------------

int event_notify(var_inst* vi, pred* p, int true_or_forced, EvalError error) {
    ctb* c = reg_ctb(p);
    lccb* s = c->client;
    // State 1 means the re-arm expression is the one being watched. Its coming true is silent
    // unless the registration asked for re-arm events or this is a query. evgen_eval flips the
    // state whatever is returned here, and the one-shot flags are still set on this return.
    if (p->state == 1 && error.number == 0 && !(p->flags & (kPredRearmEvents | kPredQuery)))
        return 0;
    uint32_t flags = p->state == 1 ? kEvRearm : 0;
    if (!true_or_forced) flags |= kEvExprFalse;
    if (p->flags & kPredImmedEval) flags |= kEvImmedEval;
    if (p->flags & kPredRefresh) flags |= kEvRefresh;
    const uint16_t unassign =
        p->flags & (kPredUnassignUndef | kPredUnassignNoMatch | kPredUnassignNoGroup);
    // The link came from a selection and its client has not yet had an event for this resource, so
    // news that the resource is undefined or stale would concern something the client was not told
    // of.
    const bool never_sent = (p->flags & kPredBySelection) && !(p->flags & kPredNotified);
    bool suppress = false;
    if (unassign == kPredUnassignUndef) {
        flags |= kEvUnassign | kEvUnassignUndef;
        suppress = never_sent;
    } else if (unassign == kPredUnassignNoMatch) {
        flags |= kEvUnassign | kEvUnassignNoMatch;
    } else if (unassign == kPredUnassignNoGroup) {
        flags |= kEvUnassign | kEvUnassignNoGroup;
    } else if ((p->flags & (kPredAssigned | kPredAssignedNew)) == kPredAssigned) {
        flags |= kEvAssign;
    } else if ((p->flags & (kPredAssigned | kPredAssignedNew)) == kPredAssignedNew) {
        flags |= kEvAssignNew;
    }
    if (p->flags & kPredQuery) flags |= kEvQueryEvent;
    // Cleared before the returns below, so a suppressed event uses up its flags too. All the tests
    // that read them must stay above this line.
    p->flags &= static_cast<uint16_t>(~kOneShot);
    if (suppress || s == nullptr) return 0;
    if ((error.number == 0x40001 || error.number == 0x40002) && never_sent) return 0;
    const char* locale = c->msg_locale;
    ced* data = nullptr;
    uint32_t redirect_node = 0;
    // A globalized registration gets the redirect as such: a local client may be spared the event
    // when its refresh state was changed, while a peer is told the new node through the node
    // block. Any other registration gets 0x40014 with the node's name instead.
    if (error.number == 0x40015) {
        if (c->flags & kCtbGlobalized) {
            if (s->fd >= 0 && reg_set_refresh_state(c, inst_handle(vi->ri), 0) > 0) return 0;
            if (s->fd < 0) redirect_node = vi->ri->redirect_node;
            data = mcp_make_ced(locale, error.msg, "");
        } else {
            error = {0x40014, 156, 0};
            data = mcp_make_ced(locale, 156, "s", s->node_name != nullptr ? s->node_name : "");
        }
    } else if (error.number != 0) {
        data = error.detail != 0
                   ? mcp_make_ced(locale, error.msg, "is", error.detail, vi->def->name)
                   : mcp_make_ced(locale, error.msg, "");
    }
    // Room for the variable and 64 persistent attributes. A registration with 65 needs 66 entries
    // and moves to the vector, which is sized once so that list stays valid.
    Entry entries[1 + 64];
    std::vector<Entry> many;
    // Owns the translated name lists. The entries only point at them, so they have to live until
    // build_event has copied the data.
    std::vector<std::unique_ptr<uint8_t, void (*)(void*)>> names;
    Entry* list = entries;
    uint32_t n = 0;
    // A refused access check sends the error with no entries at all, so no attribute value reaches
    // that client.
    if (error.number != 0x40010) {
        const uint8_t* rec = reg_record(c);
        const uint32_t pattrs = qv::get_le32(rec + kRegPattrCount);
        if (pattrs + 1 > sizeof(entries) / sizeof(entries[0])) {
            many.resize(pattrs + 1);
            list = many.data();
        }
        // The name and id are still sent, but as an entry of no type, and the value in v[0] is
        // left unread.
        const bool absent = (vi->flags & (kViNotSupported | kViNoData)) != 0;
        list[n++] = absent ? Entry{vi->def->name, vi->def->attr_id, QV_NONE, {}, nullptr, 0}
                           : value_entry(vi->def->name, vi->def->attr_id, vi->def->data_type,
                                         vi->v[0], vi->len_cur);
        for (uint32_t i = 0; i < pattrs; ++i) {
            const uint32_t id = qv::get_le32(rec + kRegPattrIds + 4 * i);
            const cached_pattr* cp = inst_cached_pattr(vi->ri, id);
            // A missing attribute gets no entry, only the event flag, so the event can hold fewer
            // entries than the registration named. One that is unknown or not valid keeps its
            // place as an entry of no type.
            if (cp != nullptr && (cp->flags & kCpMissing)) {
                flags |= kEvMissingPattr;
                continue;
            }
            const char* name = cp != nullptr && cp->def != nullptr ? cp->def->name : "";
            if (cp == nullptr || cp->def == nullptr || !(cp->flags & kCpValid)) {
                list[n++] = Entry{name, id, QV_NONE, {}, nullptr, 0};
                continue;
            }
            Entry e{name, id, cp->def->data_type, cp->value, cp->pvalue, cp->len};
            if (inst_pointer_type(e.type) && e.data == nullptr) e.type = QV_NONE, e.len = 0;
            if (node_names_for(c, e)) {
                // The client named NodeNameList: the node ids as their names.
                uint8_t* names_of = nullptr;
                const uint32_t len = xlate_node_ID_to_NNL(s, e.data, &names_of);
                names.emplace_back(names_of, std::free);
                const CdbPattr& nnl = rsrc_class_ctrl_ptrs[c->class_index]->node_name_list;
                e = Entry{nnl.name, nnl.attr_id, nnl.data_type, {}, names_of, len};
            }
            list[n++] = e;
        }
    }
    build_event(c, vi->ri, error.number, data, flags, list, n, redirect_node);
    mcp_free_ced(data);
    if (s->fd >= 0 && (c->flags & kCtbGlobalized) && error.number != 0x40015) {
        const auto* e = static_cast<const ereg*>(c->ereg);
        const bool pending =
            (c->flags & kCtbClassCmd) ? (e->flags & kEregClassRefresh) != 0 : e->pending != 0;
        if (pending) reg_set_refresh_state(c, inst_handle(vi->ri), 1);
    }
    // Reached only once an event was built. From here on, stale and undefined states are reported
    // for a link that came from a selection.
    p->flags |= kPredNotified;
    return 1;
}

// ---- an event without values ------------------------------------------------------

int evgen_err_event_notify(ctb* c, const qv_resource_handle_t* handle, uint32_t error, int msg,
                           const ced* error_data, const char* ffdc, uint32_t event_flags,
                           const char* node_name, uint32_t node_number) {
    lccb* s = c->client;
    if (s == nullptr) return 0;
    const bool with_node = !protocol16(s);
    if (!with_node) {
        event_flags &= ~kProtocol16Flags;
        // Once the flags this client cannot see are masked, nothing may be left to report: with no
        // error, flags of 0x40 alone and no node number, no event is sent.
        if (error == 0 && event_flags == 0 && node_number == 0) return 0;
    }
    evgen_gettimeofday(&pass_time, nullptr);
    ced* made = nullptr;
    // A block made here is freed below; one passed in stays with the caller.
    if (error_data == nullptr && error != 0) made = mcp_make_ced(c->msg_locale, msg, "");
    const rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[c->class_index];
    const char* node =
        with_node
            ? (node_name != nullptr ? node_name : (s->node_name != nullptr ? s->node_name : ""))
            : nullptr;
    uint64_t strings = std::strlen(rc->name) + 1 + (node != nullptr ? std::strlen(node) + 1 : 0);
    const uint32_t size = round8(kEvtNoValuesStrings + strings);
    uint32_t block[6];
    if (s->fd < 0) peer_node_block(c, block, node_number);
    uint8_t* r =
        mcp_rsp_common(s, event_code(c, with_node), kMinus1, 1, size, error, ffdc,
                       error_data != nullptr ? error_data : made, s->fd < 0 ? block : nullptr);
    mcp_free_ced(made);
    std::memset(r + kRspHeader, 0, size - kRspHeader);
    put32(r + kEvtRegId, qv::get_le32(reg_record(c) + kRegId));
    put32(r + kEvtDataOff, kMinus1);
    put32(r + kEvtDataLen, 0);
    put32(r + kEvtFlags, event_flags);
    std::memcpy(r + kEvtHandle, handle, sizeof(qv_resource_handle_t));
    put_time(r);
    uint32_t at = kEvtNoValuesStrings;
    const size_t cl = std::strlen(rc->name) + 1;
    std::memcpy(r + at, rc->name, cl);
    put32(r + kEvtClassName, at);
    at += static_cast<uint32_t>(cl);
    // A version-16 client gets no node name, and its offset stays zero from the clearing above.
    if (node != nullptr) {
        std::memcpy(r + at, node, std::strlen(node) + 1);
        put32(r + kEvtNodeName, at);
    }
    ++daemon_cntrs[CNT_EVENTS_GENERATED];
    return 1;
}

// ---- the evaluation pass -----------------------------------------------------------

int evgen_eval(var_inst* chain, int32_t ctb_index, int query) {
    // Walks the variables linked through work and, for each, the links of the registrations
    // watching it. A ctb_index of -1 takes every registration, any other value just that one. The
    // result is the number of events built.
    evgen_gettimeofday(&pass_time, nullptr);
    int built = 0;
    for (var_inst* vi = chain; vi != nullptr; vi = vi->work) {
        const EvalError cond = evgen_condition(vi);
        // Undefined but not stale: the link is marked so that its event tells the client the
        // resource is gone.
        const uint16_t extra = (inst_elem_flags(vi->ri) & (kRhStale | kRhUndefined)) == kRhUndefined
                                   ? kPredUnassignUndef
                                   : 0;
        for (pred* p = vi->preds_head; p != nullptr;) {
            // Read first, so the walk does not rely on p's links after reg_unlink_from_erl has
            // run.
            pred* next = p->next;
            if (ctb_index != -1 && p->ctb_index != static_cast<uint32_t>(ctb_index)) {
                p = next;
                continue;
            }
            ctb* c = reg_ctb(p);
            EvalError err = cond;
            // Only a version-16 client gets an undefined resource as an error. For the others the
            // error is dropped and the unassign flag in extra carries the news, forcing an event
            // even when the expression is false.
            if (err.number == 0x40002 && (c->client == nullptr || !protocol16(c->client)))
                err = {0, 0, 0};
            // The access check runs until it has an answer, which the link then keeps. A refusal
            // sends one 0x40010 event in place of any other condition and marks the link dead, so
            // later passes skip it.
            if (!(p->flags & kPredAccessOk)) {
                if (p->flags & kPredDead) {
                    p = next;
                    continue;
                }
                if (acl_check(c, nullptr) != 0) {
                    if (!(c->flags & kCtbClassCmd))
                        reg_unlink_from_erl(c, inst_handle(vi->ri), 1, 0);
                    p->flags |= kPredDead;
                    err = {0x40010, 135, 0};
                } else {
                    p->flags |= kPredAccessOk;
                }
            }
            uint16_t saved = 0;
            // A query must not use up the reasons waiting for the next ordinary event. They are
            // set aside here, replaced by the query flag, and put back once the link is done.
            if (query && err.number != 0x40015) {
                saved =
                    p->flags & (kPredImmedEval | kPredRefresh | kPredAssigned | kPredAssignedNew);
                p->flags = static_cast<uint16_t>((p->flags & ~saved) | kPredQuery);
            }
            p->flags |= extra;
            if (err.number != 0) {
                // An error drops any armed state, so the next good value is tested against the
                // event expression again.
                p->state = 0;
                const uint16_t immed = p->flags & kPredImmedEval;
                p->flags &= static_cast<uint16_t>(~(kPredImmedEval | kPredRefresh));
                built += event_notify(vi, p, 1, err);
                // Asks for an event at the next good evaluation even if the expression is then
                // false, so the client learns that the error has passed. With no data yet, a
                // request for immediate evaluation is likewise kept until a value arrives.
                if (vi->flags & (kViStale | kViShmDamaged)) p->flags |= kPredRefresh;
                if (vi->flags & kViNoData) p->flags |= immed;
            } else {
                const cu_expr_t* expr = p->state == 1 ? p->rearm : p->expr;
                int result = 0;
                int rc = 0;
                if (expr != nullptr) {
                    rc = cu_exec_expr_1(expr, CU_EXEC_VECTOR, vi->v, 4, &result);
                    ++daemon_cntrs[CNT_PREDS_EVALUATED];
                } else {
                    // Without an expression, the first four bytes of the current value decide:
                    // anything but zero counts as true.
                    uint32_t first = 0;
                    std::memcpy(&first, &vi->v[0], 4);
                    result = first != 0;
                }
                if (rc != 0) {
                    // Five known codes map to details 1 to 5 and the rest are moved up by 100, so
                    // 6 gives 2 and 9 gives 109. A detail other than zero also makes event_notify
                    // name the variable in the message.
                    const int detail = rc == 5    ? 1
                                       : rc == 6  ? 2
                                       : rc == 7  ? 3
                                       : rc == 8  ? 4
                                       : rc == 13 ? 5
                                                  : rc + 100;
                    built += event_notify(vi, p, 1, {0x40005, 121, detail});
                } else if (result) {
                    built += event_notify(vi, p, 1, {0, 0, 0});
                    // Switches between the two expressions. With "Used > 90" and re-arm "Used <
                    // 80", 95 sends an event and arms, 93 does nothing, 75 makes the re-arm true
                    // and switches back, and 92 sends again. A query leaves the state alone.
                    if (p->rearm != nullptr && !query) p->state ^= 1;
                } else if (p->flags & (kPredImmedEval | kPredRefresh | kPredUnassignUndef |
                                       kPredUnassignNoMatch | kPredUnassignNoGroup | kPredQuery)) {
                    built += event_notify(vi, p, 0, {0, 0, 0});
                }
            }
            p->flags |= saved;
            p = next;
        }
        // For this type the first four bytes of v[0] and v[2] last for one pass. They are cleared
        // only after the walk over the links, so that each link evaluated in it sees the same
        // value.
        if (vi->def->var_type == 3) {
            std::memset(&vi->v[0], 0, 4);
            std::memset(&vi->v[2], 0, 4);
        }
    }
    // Building an event does not complete the queue, so this is done once for the whole pass. A
    // direct caller of event_notify or evgen_err_event_notify has to see to it itself.
    if (built != 0) mcp_complete_response_queue();
    return built;
}
