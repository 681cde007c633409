// The group attributes the tests and the benchmark join with: one phase,
// default vote approve, the 40-byte size the class layer gives.
#pragma once

#include "grpsvc/du_di.h"

namespace gstest {

inline du_di_group_attributes_t one_phase_attrs(const char* group) {
    du_di_group_attributes_t a{};
    a.gs_version = 1;
    a.gs_sizeof_group_attributes = 40;
    a.gs_num_phases = DU_DI_1_PHASE;
    a.gs_source_reflection_num_phases = DU_DI_1_PHASE;
    a.gs_group_default_vote = DU_DI_VOTE_APPROVE;
    a.gs_group_name = group;
    return a;
}

// As the class layer sends them (version 0), with the number of phases.
inline du_di_group_attributes_t attrs(const char* group, du_di_num_phases_t phases) {
    du_di_group_attributes_t a = one_phase_attrs(group);
    a.gs_version = 0;
    a.gs_num_phases = phases;
    return a;
}

// A client that only counts its n-phase and approved notifications (the
// benchmarks' members): callbacks and the join proposal naming them.
namespace counting {
inline int nphase = 0, approved = 0;
inline void on_nphase(const du_di_n_phase_notification_t*) { ++nphase; }
inline void on_approved(const du_di_approved_notification_t*) { ++approved; }
inline void on_rejected(const du_di_rejected_notification_t*) {}
inline void on_announce(const du_di_announcement_notification_t*) {}
inline void on_delayed(const du_di_delayed_error_notification_t*) {}

inline du_di_proposal_info_t join_proposal(du_di_group_attributes_t* a) {
    du_di_proposal_info_t p{};
    p._gs_join_request = {a, 1, "bench", on_nphase, on_approved, on_rejected, on_announce, nullptr};
    return p;
}
}  // namespace counting

}  // namespace gstest
