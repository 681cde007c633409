// Undoing a lost session's work: internal work items that run through the
// ordinary processing routines, one phase after the other, so monitoring
// and notifications end while the objects are still bound and resources are
// unbound before their classes.
#include <mutex>

#include "rmi_work.h"

namespace {

using Disp = rmi_error_disposition;

template <typename F>
void for_each_class(F f) {
    rmi_rmcp* rmcp = rmi_api_rmcp();
    if (rmcp == nullptr) return;
    for (uint32_t c = 0; c < rmcp->rccp_table_length; ++c)
        if (rmcp->rccps[c] != nullptr) f(rmcp->rccps[c]);
}

// Frees what a failed phase made; returns the error.
int abandon(std::vector<rmi_work_item*>& made, int rc) {
    for (rmi_work_item* w : made) rmi_free_work_item(w);
    made.clear();
    return rc;
}

int finish(std::vector<rmi_work_item*>& made, int* count) {
    *count = int(made.size());
    rmi_schedule_work_items(made);
    return 0;
}

// The hub's departure is reported here rather than by the session thread
// that noticed it: so the resource manager hears of it before the undo calls,
// and before the re-announcement lets a new hub identify itself (a late
// "disconnected" would otherwise follow the new session's "connected").
int phase_disconnect(rmi_session* s, int* count) {
    pthread_mutex_lock(&s->mutex);
    bool was_hub = s->client_id == 1;
    pthread_mutex_unlock(&s->mutex);
    if (was_hub) *count += rmi_set_rmcp_conn_status(false, s);
    for_each_class([&](rmi_rccp* rccp) {
        if (rccp->base.bound_sessions & s->bit)
            *count += rmi_update_rccp_conn_status(rccp, false, s);
    });
    return 0;
}

int phase_match_sets(rmi_session* s, int* count, Disp* d) {
    std::vector<rmi_work_item*> made;
    int rc = 0;
    for_each_class([&](rmi_rccp* rccp) {
        if (rc != 0) return;
        rccp->lock.lock();
        for (uint32_t i = 0; i < rccp->match_set_length && rc == 0; ++i) {
            const rmi_match_set& m = rccp->match_sets[i];
            if (m.session != s || m.state != 3) continue;
            rmi_work_item* w = rmi_alloc_work_item(d);
            if (w == nullptr) {
                rc = RM_ENOMEM;
                break;
            }
            rmi_init_internal_work_item(w, s, &rccp->base, RMI_WT_STOP_MATCH_SET);
            w->match_index = int32_t(i);
            made.push_back(w);
        }
        rccp->lock.unlock();
    });
    if (rc != 0) return abandon(made, rc);
    return finish(made, count);
}

// One item per object of the session with attributes in the given state.
int phase_attrs(rmi_session* s, int* count, Disp* d, bool dynamic) {
    std::vector<rmi_work_item*> made;
    int rc = 0;
    auto visit = [&](rmi_base_object* o) {
        std::vector<int32_t> ids;
        std::unique_lock<rmi_fast_mutex> records(rmi_attr_mutex);
        if (dynamic) {
            for (uint16_t i = 0; i < o->dyn_count; ++i)
                if (o->dyn[i].monitoring & s->bit) ids.push_back(i);
        } else {
            for (uint16_t i = 0; i < o->pers_count; ++i)
                if (o->pers[i].notified & s->bit) ids.push_back(i);
        }
        records.unlock();
        if (ids.empty()) return;
        rmi_work_item* w = rmi_alloc_work_item(d);
        if (w == nullptr) {
            rc = RM_ENOMEM;
            return;
        }
        rmi_init_internal_work_item(w, s, o, dynamic ? RMI_WT_STOP_MONITOR : 31);
        w->int_ids = std::move(ids);
        made.push_back(w);
    };
    for_each_class([&](rmi_rccp* rccp) {
        if (rc != 0) return;
        rccp->lock.lock();
        if (rccp->base.bound_sessions & s->bit) visit(&rccp->base);
        for (uint32_t i = 0; i < rccp->rcp_capacity && rc == 0; ++i) {
            rmi_rcp* rcp = rccp->rcps[i];
            if (rcp != nullptr && (rcp->base.bound_sessions & s->bit)) visit(&rcp->base);
        }
        rccp->lock.unlock();
    });
    if (rc != 0) return abandon(made, rc);
    return finish(made, count);
}

int phase_unbind_rcps(rmi_session* s, int* count, Disp* d) {
    std::vector<rmi_work_item*> made;
    int rc = 0;
    for_each_class([&](rmi_rccp* rccp) {
        if (rc != 0) return;
        rccp->lock.lock();
        std::vector<uint32_t> tokens;
        for (uint32_t i = 0; i < rccp->rcp_capacity; ++i) {
            rmi_rcp* rcp = rccp->rcps[i];
            if (rcp != nullptr && (rcp->base.bound_sessions & s->bit)) tokens.push_back(i);
        }
        rccp->lock.unlock();
        if (tokens.empty()) return;
        rmi_work_item* w = rmi_alloc_work_item(d);
        if (w == nullptr) {
            rc = RM_ENOMEM;
            return;
        }
        rmi_init_internal_work_item(w, s, &rccp->base, RMI_WT_UNBIND_RCP);
        w->int_tokens = std::move(tokens);
        made.push_back(w);
    });
    if (rc != 0) return abandon(made, rc);
    return finish(made, count);
}

int phase_unbind_rccps(rmi_session* s, int* count, Disp* d) {
    std::vector<uint16_t> ids;
    for_each_class([&](rmi_rccp* rccp) {
        if (rccp->base.bound_sessions & s->bit) ids.push_back(rccp->class_id);
    });
    if (ids.empty()) return 0;
    rmi_work_item* w = rmi_alloc_work_item(d);
    if (w == nullptr) return RM_ENOMEM;
    rmi_init_internal_work_item(w, s, &rmi_api_rmcp()->base, RMI_WT_UNBIND_RCCP);
    w->int_class_ids = std::move(ids);
    std::vector<rmi_work_item*> made{w};
    return finish(made, count);
}

}  // namespace

int rmi_run_shutdown_phase(rmi_session* s, int phase, int* made, Disp* d) {
    *made = 0;
    switch (phase) {
        case 2:
            return phase_disconnect(s, made);
        case 3:
            return phase_match_sets(s, made, d);
        case 4:
            return phase_attrs(s, made, d, false);
        case 5:
            return phase_attrs(s, made, d, true);
        case 6:
            return phase_unbind_rcps(s, made, d);
        case 7:
            return phase_unbind_rccps(s, made, d);
        default:
            return 0;
    }
}
