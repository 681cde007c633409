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

}  // namespace gstest
