// Event registrations: the session's table of registration ids, the
// registration block and its links to variable instances (see mcd_ereg.h).
//
// The table grows from ids the client chooses, so it is capped per session
// (RegLimits); an id beyond the cap, or a table that cannot grow, refuses
// the registration instead of growing without bound or ending the daemon.
// A repeated id widens the first registration; only a subdivided class
// registration, which is never widened, can find its slot taken, and it is
// refused rather than asserted.
#include "mcd_ereg.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcd_messages.h"
#include "mcd_redirect.h"

using namespace mccdb;

RegLimits reg_limits;

namespace {

constexpr uint32_t kMinus1 = 0xFFFFFFFF;
constexpr int kMsgRegTableFull = 187;
constexpr int kMsgRegIdInUse = 188;
constexpr uint32_t kMaxRegLinks = 0xFFFF;

uint32_t get32(const uint8_t* p) { return qv::get_le32(p); }

struct RegRow {
    int32_t* slots;
    uint32_t count;
};
struct RegTable {
    RegRow* rows;
    uint32_t count;
};

RegTable* table_of(const lccb* s) { return static_cast<RegTable*>(s->reg_table); }

uint32_t setting(const char* name, uint32_t def) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return def;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    return (*end == '\0' && n >= 1 && n <= 0x10000) ? static_cast<uint32_t>(n) : def;
}

// Row and column of an id under the session's layout (row mask and shift,
// column mask and shift as the client gave them; 16 bits of each mask).
void split_id(const lccb* s, uint32_t id, uint32_t* row, uint32_t* column) {
    const uint32_t rs = s->session_words[1] & 31, cs = s->session_words[3] & 31;
    *row = (id >> rs) & (s->session_words[0] & 0xFFFF);
    *column = (id >> cs) & (s->session_words[2] & 0xFFFF);
}

// The slot of (row, column), the table grown to hold it; null when the cap
// or memory refuses it.
int32_t* slot_for(lccb* s, uint32_t row, uint32_t column) {
    if (row >= reg_limits.rows || column >= reg_limits.columns) return nullptr;
    RegTable* t = table_of(s);
    if (t == nullptr) {
        t = static_cast<RegTable*>(std::calloc(1, sizeof(RegTable)));
        if (t == nullptr) return nullptr;
        s->reg_table = t;
    }
    if (row >= t->count) {
        auto* rows = static_cast<RegRow*>(std::realloc(t->rows, (row + 1) * sizeof(RegRow)));
        if (rows == nullptr) return nullptr;
        std::memset(rows + t->count, 0, (row + 1 - t->count) * sizeof(RegRow));
        t->rows = rows;
        t->count = row + 1;
    }
    RegRow& r = t->rows[row];
    if (column >= r.count) {
        const uint32_t n = column + 8;
        auto* slots = static_cast<int32_t*>(std::realloc(r.slots, n * sizeof(int32_t)));
        if (slots == nullptr) return nullptr;
        for (uint32_t i = r.count; i < n; ++i) slots[i] = -1;
        r.slots = slots;
        r.count = n;
    }
    return &r.slots[column];
}

const rsrc_class_ctrl* class_of(const ctb* c) { return rsrc_class_ctrl_ptrs[c->class_index]; }

// The index of a dynamic attribute id in its table (the id itself when the
// class does not know it: the index is then beyond the table).
uint32_t attr_index(const rsrc_class_ctrl* rc, char kind, uint32_t id) {
    uint32_t n = 0;
    const CdbDattr* a = inst_dattrs(rc, kind, &n);
    for (uint32_t i = 0; i < n; ++i)
        if (a[i].attr_id == id) return i;
    return id < n ? n : id;
}

void relink(pred* old_base, pred* new_base, uint16_t capacity) {
    auto moved = [&](pred* p) -> pred* {
        if (p >= old_base && p < old_base + capacity) return new_base + (p - old_base);
        return p;
    };
    for (uint16_t i = 0; i < capacity; ++i) {
        pred* p = &new_base[i];
        if (p->vi == nullptr) continue;
        p->next = moved(p->next);
        p->prev = moved(p->prev);
    }
    for (uint16_t i = 0; i < capacity; ++i) {
        pred* p = &new_base[i];
        if (p->vi == nullptr) continue;
        if (p->prev == nullptr) {
            p->vi->preds_head = p;
        } else {
            p->prev->next = p;
        }
        if (p->next == nullptr) {
            p->vi->preds_tail = p;
        } else {
            p->next->prev = p;
        }
    }
}

}  // namespace

void pred_unlink(pred* p) {
    list_unlink(p, p->vi->preds_head, p->vi->preds_tail);
    std::memset(p, 0, sizeof(*p));
}

std::vector<uint32_t> reg_pattr_ids(const ctb* c) {
    const uint8_t* rec = reg_record(c);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < get32(rec + kRegPattrCount); ++i)
        ids.push_back(get32(rec + kRegPattrIds + 4 * i));
    return ids;
}

void reg_read_settings() {
    if (reg_limits.read) return;
    reg_limits.rows = setting("MONITORD_REG_ROWS", reg_limits.rows);
    reg_limits.columns = setting("MONITORD_REG_COLUMNS", reg_limits.columns);
    reg_limits.read = true;
}

uint8_t* reg_record(const ctb* c) {
    MCD_ASSERT(c->cmd_list != nullptr && c->cmd_list->used > 0, c->index, 0, "registration record");
    return static_cast<uint8_t*>(c->cmd_list->e[0].buf);
}

uint32_t reg_table_rows(const lccb* s) { return table_of(s) != nullptr ? table_of(s)->count : 0; }

uint32_t reg_table_slots(const lccb* s, uint32_t row) {
    const RegTable* t = table_of(s);
    return t != nullptr && row < t->count ? t->rows[row].count : 0;
}

ctb* reg_get_reg_ctb(lccb* s, uint32_t id, int mode) {
    if (s == nullptr) return static_cast<ctb*>(ptr_for_index(ctb_index_table, id & 0xFFFF));
    uint32_t row = 0, column = 0;
    split_id(s, id, &row, &column);
    const RegTable* t = table_of(s);
    int why = 0;
    if (t == nullptr) {
        why = 190;
    } else if (row >= t->count) {
        why = 191;
    } else if (column >= t->rows[row].count) {
        why = 192;
    } else if (t->rows[row].slots[column] == -1) {
        why = 193;
    }
    if (why != 0) {
        if (mode >= 0)
            MCD_TRACE(TRC_REG, 1, "reg: id 0x%x (row %u column %u) not registered (%d)\n", id, row,
                      column, why);
        return nullptr;
    }
    int32_t& slot = t->rows[row].slots[column];
    auto* c = static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(slot)));
    MCD_ASSERT(c != nullptr, id, static_cast<uint32_t>(slot), "registration slot names no ctb");
    if (mode > 0) slot = -1;
    return c;
}

uint32_t reg_register(ctb* c, const uint8_t* rec, ced** error) {
    *error = nullptr;
    reg_read_settings();
    lccb* s = c->client;
    const uint32_t id = get32(rec + kRegId);
    int32_t* slot = nullptr;
    if (s != nullptr) {
        uint32_t row = 0, column = 0;
        split_id(s, id, &row, &column);
        slot = slot_for(s, row, column);
        if (slot == nullptr) {
            *error = mcp_make_ced(c->msg_locale, kMsgRegTableFull, "iii", id, reg_limits.rows,
                                  reg_limits.columns);
            return kErrRegTableFull;
        }
        if (*slot != -1) {
            *error = mcp_make_ced(c->msg_locale, kMsgRegIdInUse, "i", id);
            return kErrRegIdInUse;
        }
    }
    auto* e = static_cast<ereg*>(monitord_malloc_clear(sizeof(ereg)));
    e->eye = kEregEye;
    rst_init(&e->tree, 0);
    const rsrc_class_ctrl* rc = class_of(c);
    const char kind = static_cast<char>(rec[kRegKind]);
    uint32_t count = 0;
    const CdbDattr* attrs = inst_dattrs(rc, kind, &count);
    const uint32_t index = attr_index(rc, kind, get32(rec + kRegAttr));
    if (index < count) {
        if (attrs[index].var_type != 3) {
            const uint32_t len = get32(rec);
            auto text = [&](uint32_t off) -> const char* {
                if (off == kMinus1) return nullptr;
                MCD_ASSERT(off < len && std::memchr(rec + off, '\0', len - off) != nullptr, off,
                           len, "registration expression");
                return reinterpret_cast<const char*>(rec + off);
            };
            const char* expr = text(get32(rec + kRegExprOff));
            const char* rearm = text(get32(rec + kRegRearmOff));
            e->expr =
                expr != nullptr ? mcp_compile_event_expr(c->class_index, kind, expr) : nullptr;
            MCD_ASSERT(expr == nullptr || e->expr != nullptr, c->index, 0, "event expression");
            if (rearm != nullptr && *rearm != '\0') {
                e->rearm = mcp_compile_event_expr(c->class_index, kind, rearm);
                MCD_ASSERT(e->rearm != nullptr, c->index, 0, "re-arm expression");
            }
        }
    } else {
        MCD_ASSERT(s == nullptr || s->fd < 0, index, count, "attribute beyond the class");
    }
    if (slot != nullptr) *slot = static_cast<int32_t>(c->index & 0xFFFF);
    c->ereg = e;
    c->flags |= kCtbRegistered;
    ++daemon_cntrs[CNT_EVENTS_REG];
    MCD_TRACE(TRC_REG, 1, "reg: ctb %u registered id 0x%x\n", c->index & 0xFFFF, id);
    return 0;
}

int reg_check_for_prior_reg(ctb* c, const uint8_t* rec) {
    ctb* prior = reg_get_reg_ctb(c->client, get32(rec + kRegId), -1);
    if (prior == nullptr || prior == c || !(prior->flags & kCtbRegistered)) return 1;
    auto* mine = static_cast<rhcl*>(c->lists[0]);
    if (mine != nullptr && mine->count != 0) {
        auto* theirs = static_cast<rhcl*>(prior->lists[0]);
        const uint32_t have = theirs != nullptr ? theirs->count : 0;
        // A registration links at most 65,535 resources: one that would
        // pass it is not widened, and its id is answered as in use.
        if (uint64_t{have} + mine->count > kMaxRegLinks) return 1;
        if (theirs == nullptr || have + mine->count > theirs->capacity) {
            rhcl* grown = alloc_rhcl(have + mine->count);
            if (theirs != nullptr) {
                grown->w1 = theirs->w1;
                grown->w2 = theirs->w2;
                std::memcpy(grown->e, theirs->e, have * sizeof(RhclEntry));
                theirs->count = 0;  // the references moved
                free_rhcl(theirs);
            }
            grown->count = have;
            theirs = grown;
            prior->lists[0] = theirs;
        }
        std::memcpy(theirs->e + have, mine->e, mine->count * sizeof(RhclEntry));
        theirs->count = have + mine->count;
        // The registration's client pays for what it watches from now on,
        // as long as it keeps the registration.
        cci_charge_command_more(prior, uint64_t{mine->count} * kRegEntryCost);
        mine->count = 0;
        mine->w1 = mine->w2 = 0;
    } else if (c->flags & kCtbClassCmd) {
        prior->flags |= kCtbProcessLocally | (c->flags & kCtbRepeatedReg);
    }
    if (!(prior->flags & kCtbOnRoutingQ)) {
        queue_append(routing_queue, prior, &ctb::rt_next);
        prior->flags |= kCtbOnRoutingQ;
    }
    MCD_TRACE(TRC_REG, 1, "reg: ctb %u widens registration ctb %u\n", c->index & 0xFFFF,
              prior->index & 0xFFFF);
    return 0;
}

void reg_assgn_insts(ctb* c, var_inst** insts, uint32_t n, var_inst** start,
                     uint32_t* start_count) {
    auto* e = static_cast<ereg*>(c->ereg);
    MCD_ASSERT(e != nullptr && e->eye == kEregEye, c->index, 0, "registration block");
    *start = nullptr;
    *start_count = 0;
    if (n == 0) return;
    MCD_ASSERT(e->used + n <= kMaxRegLinks, e->used, n, "links of one registration");
    if (e->used + n > e->capacity) {
        const uint16_t cap = static_cast<uint16_t>(e->used + n);
        auto* grown = static_cast<pred*>(monitord_malloc_clear(cap * sizeof(pred)));
        if (e->preds != nullptr) {
            std::memcpy(grown, e->preds, e->capacity * sizeof(pred));
            relink(e->preds, grown, e->capacity);
            monitord_free(e->preds);
        }
        e->preds = grown;
        e->capacity = cap;
    }
    const uint8_t* rec = reg_record(c);
    const uint32_t opts = get32(rec + kRegOpts);
    const bool by_selection = get32(rec + kRegCode) == kCodeRegSelect;
    var_inst* eval = nullptr;
    var_inst** eval_tail = &eval;
    var_inst** start_tail = start;
    uint16_t next_free = 0;
    for (uint32_t i = 0; i < n; ++i) {
        var_inst* vi = insts[i];
        while (e->preds[next_free].vi != nullptr) ++next_free;
        pred* p = &e->preds[next_free];
        p->vi = vi;
        list_append(p, vi->preds_head, vi->preds_tail);
        p->expr = e->expr;
        p->rearm = e->rearm;
        p->state = 0;
        p->ctb_index = c->index & 0xFFFF;
        p->flags = 0;
        if (opts & kRegOptsRearmEvent) p->flags |= kPredRearmEvents;
        if (opts & kRegOptsImmedEval) p->flags |= kPredImmedEval;
        switch (vi->pend_assign) {
            case 1:
                p->flags |= kPredAssigned;
                break;
            case 2:
                p->flags |= kPredAssignedNew;
                break;
            case 3:
                p->flags = static_cast<uint16_t>((p->flags | kPredRefresh) & ~kPredImmedEval);
                break;
            default:
                break;
        }
        vi->pend_assign = 0;
        if (by_selection) p->flags |= kPredBySelection;
        ++e->used;
        const int r = inst_request_monitor_var(vi, 'r');
        vi->work = nullptr;
        if (r == 2) {
            *start_tail = vi;
            start_tail = &vi->work;
            ++*start_count;
            continue;
        }
        const bool asks = (p->flags & (kPredImmedEval | kPredRefresh)) != 0;
        const uint16_t state = vi->flags & 0x080F;
        const bool error_state =
            (vi->flags & (kViStale | kViShmDamaged | kViUndefined | kViNotSupported)) != 0;
        if ((asks && state != kViNoValue) || (!asks && error_state)) {
            *eval_tail = vi;
            eval_tail = &vi->work;
        }
    }
    daemon_cntrs[CNT_INSTS_ASSIGNED] += n;
    MCD_ASSERT(e->used <= e->capacity, e->used, e->capacity, "links beyond the capacity");
    if (eval != nullptr) evgen_eval(eval, static_cast<int32_t>(c->index & 0xFFFF), 0);
}

bool reg_class_inst_linked(ctb* c, var_inst* vi, uint8_t refresh) {
    auto* e = static_cast<ereg*>(c->ereg);
    if (e == nullptr || e->used == 0) return false;
    for (uint16_t i = 0; i < e->capacity; ++i) {
        pred* p = &e->preds[i];
        if (p->vi != vi) continue;
        if (refresh == 3) {
            p->flags = static_cast<uint16_t>((p->flags | kPredRefresh) & ~kPredImmedEval);
            if ((vi->flags & 0x080F) != kViNoValue) {
                vi->work = nullptr;
                evgen_eval(vi, static_cast<int32_t>(c->index & 0xFFFF), 0);
            }
        }
        return true;
    }
    return false;
}

void unlink_preds(ereg* e, var_inst** stop, uint32_t* stop_count, rsrc_inst** pattr,
                  uint32_t* pattr_count) {
    *stop = nullptr;
    *stop_count = 0;
    if (pattr != nullptr) {
        *pattr = nullptr;
        *pattr_count = 0;
    }
    var_inst** stop_tail = stop;
    for (uint16_t i = 0; i < e->capacity; ++i) {
        pred* p = &e->preds[i];
        var_inst* vi = p->vi;
        if (vi == nullptr) continue;
        pred_unlink(p);
        ++daemon_cntrs[CNT_INSTS_UNASSIGNED];
        if (vi->preds_head == nullptr && inst_request_stop_monitor_var(vi, 'r') == 2) {
            chain_on(&stop_tail, vi);
            ++*stop_count;
        }
        if (pattr != nullptr && !(vi->ri->flags & kRiInBatch)) {
            vi->ri->flags |= kRiInBatch;
            vi->ri->batch = *pattr;
            *pattr = vi->ri;
            ++*pattr_count;
        }
    }
    monitord_free(e->preds);
    e->preds = nullptr;
    e->capacity = e->used = 0;
}

ctb* reg_unreg_event(lccb* s, uint32_t id, var_inst** stop, uint32_t* stop_count, rsrc_inst** pattr,
                     uint32_t* pattr_count) {
    *stop = nullptr;
    *stop_count = 0;
    *pattr = nullptr;
    *pattr_count = 0;
    ctb* c = reg_get_reg_ctb(s, id, 1);
    if (c == nullptr) return nullptr;
    auto* e = static_cast<ereg*>(c->ereg);
    if (e != nullptr) {
        const bool pattrs = get32(reg_record(c) + kRegPattrCount) != 0;
        unlink_preds(e, stop, stop_count, pattrs ? pattr : nullptr, pattr_count);
    }
    ++daemon_cntrs[CNT_EVENTS_UNREG];
    return c;
}

void reg_redirect(var_inst* chain) {
    if (chain == nullptr) return;
    rsrc_inst* ri = chain->ri;
    std::vector<var_inst*> insts;
    for (var_inst* vi = chain; vi != nullptr; vi = vi->work) {
        MCD_ASSERT(vi->ri == ri, vi->attr_index, 0, "instances of one resource");
        insts.push_back(vi);
    }
    // Each registration hears once that its resource is watched elsewhere
    // now, before it stops watching it here.
    evgen_eval(chain, -1, 0);
    for (var_inst* vi : insts) {
        for (pred* p = vi->preds_head; p != nullptr;) {
            pred* next = p->next;
            if (p->flags & kPredDead) {
                p = next;
                continue;
            }
            auto* c = static_cast<ctb*>(
                ptr_for_index(ctb_index_table, static_cast<uint16_t>(p->ctb_index)));
            MCD_ASSERT(c != nullptr && c->eye == kCtbEye && c->ereg != nullptr, p->ctb_index, 0,
                       "link without its registration");
            auto* e = static_cast<ereg*>(c->ereg);
            pred_unlink(p);
            ++daemon_cntrs[CNT_INSTS_UNASSIGNED];
            if (--e->used == 0) {
                monitord_free(e->preds);
                e->preds = nullptr;
                e->capacity = 0;
            }
            const std::vector<uint32_t> ids = reg_pattr_ids(c);
            if (!ids.empty()) {
                ri->batch = nullptr;
                inst_request_stop_pattr_caching(ri, 1, static_cast<uint32_t>(ids.size()),
                                                ids.data());
            }
            // A local client's globalized registration goes on to the node
            // that serves the resource; the others were told by the event.
            if (c->client != nullptr && c->client->fd >= 0 && (c->flags & kCtbGlobalized))
                cmdu_redirect_command(c, ri->redirect_node, ri->rh, 0, 2);
            p = next;
        }
    }
    var_inst* stop = nullptr;
    var_inst** tail = &stop;
    uint32_t stops = 0;
    for (var_inst* vi : insts) {
        if (inst_request_stop_monitor_var(vi, 'r') != 2) continue;
        chain_on(&tail, vi);
        ++stops;
    }
    if (stops != 0) cmdu_stop_monitor(static_cast<int>(stops), ri->rclass->head.class_id, stop, 1);
}

// The block a ctb owns goes with it.
void free_event_reg(void* block) {
    auto* e = static_cast<ereg*>(block);
    if (e == nullptr) return;
    MCD_ASSERT(e->eye == kEregEye, e->eye, 0, "registration block");
    if (e->preds != nullptr) {
        var_inst* stop = nullptr;
        uint32_t n = 0;
        unlink_preds(e, &stop, &n, nullptr, nullptr);
    }
    cu_free_expr_1(e->expr, &monitord_mem_funcs);
    cu_free_expr_1(e->rearm, &monitord_mem_funcs);
    rst_clean(&e->tree);
    for (erl_elem* el = e->erl_head; el != nullptr;) {
        erl_elem* next = el->next;
        if (el->cb != nullptr && el->cb->refs > 0) --el->cb->refs;
        monitord_free(el);
        el = next;
    }
    for (int k = 0; k < 2; ++k)
        if (!(e->nodes.flags & (k == 0 ? kRegDirect1 : kRegDirect2)) && e->nodes.maps[k] != 0)
            monitord_free(reinterpret_cast<void*>(e->nodes.maps[k]));
    e->eye = 0;
    monitord_free(e);
}

// A closing session: each registration is taken apart, its monitoring
// stopped, and the ctb leaves the session.
void reg_unreg_event_all(lccb* s) {
    while (ctb* c = s->reg_ctbs.head) {
        if ((c->flags & kCtbRegistered) && c->ereg != nullptr) {
            auto* e = static_cast<ereg*>(c->ereg);
            var_inst* stop = nullptr;
            rsrc_inst* pattr = nullptr;
            uint32_t stops = 0, pattrs = 0;
            unlink_preds(e, &stop, &stops, &pattr, &pattrs);
            if (stops != 0) cmdu_stop_monitor(1, c->class_index, stop, stops);
            const std::vector<uint32_t> ids = reg_pattr_ids(c);
            inst_request_stop_pattr_caching(pattr, pattrs, static_cast<uint32_t>(ids.size()),
                                            ids.data());
            // The nodes it was sent to unregister it too, or their managers
            // would go on monitoring for a client gone.
            cmdu_make_runreg_cmd(c);
            // The manager stops following the selection for a client gone.
            if (c->flags & kCtbSelectAndMonitor) cmdu_make_sami_cmd(c, false, 0, false, nullptr);
            c->flags &= ~kCtbRegistered;
            ++daemon_cntrs[CNT_EVENTS_UNREG];
        }
        ctb_ring_remove(c);
        c->client = nullptr;
        // One still on the routing queue is released by the routing pass.
        if (!(c->flags & kCtbOnRoutingQ)) free_ctb_check(c);
    }
    if (RegTable* t = table_of(s)) {
        for (uint32_t i = 0; i < t->count; ++i) monitord_free(t->rows[i].slots);
        monitord_free(t->rows);
        monitord_free(t);
        s->reg_table = nullptr;
    }
}
