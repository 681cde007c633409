// Helpers of the tests that hold client objects themselves.
#ifndef RESCLIENT_TEST_OBJECTS_SUPPORT_H
#define RESCLIENT_TEST_OBJECTS_SUPPORT_H

#include <vector>

#include "imc_int.h"
#include "wire_support.h"

namespace objtest {

/* Groups linked but never sent belong to their caller (the public calls of
 * the next layer): the tests unlink and destroy them themselves.  A sent
 * group still active belongs to the session's threads: whichever leaves the
 * ended session last (a reader slow to stop, a waiter) discards it, as after
 * mc_end_session_1.  Session locked. */
inline void drop_unsent_groups(imc_sess_t* s) {
    for (uint32_t id = 0, seen = 0, total = s->ses_cmdgrp_cnt; id < 0xFFFF && seen < total; ++id) {
        void* e = nullptr;
        if (ih_get_elem(&s->ses_cmdgrp_heap, id, &e) != 1) continue;
        ++seen;
        auto* g = static_cast<imc_cmdgrp_t*>(e);
        if (g->cgp_bits & IMC_CGP_ACTIVE) continue;
        imc_unlink_cmdgrp(s, g);
        imc_destroy_cmdgrp(g);
    }
}

/* A group linked to the session holding 40-byte commands of these codes;
 * null when a step fails. */
inline imc_cmdgrp_t* linked_group(imc_sess_t* s, const std::vector<uint32_t>& codes) {
    imc_cmdgrp_t* g = nullptr;
    if (imc_create_cmdgrp(&g) != 0) return nullptr;
    if (imc_link_cmdgrp(s, g) != 0) return nullptr;
    for (uint32_t code : codes) {
        imc_cmd_t* c = nullptr;
        imc_pmsg_cmd_t* m = nullptr;
        if (imc_create_cmd(nullptr, &c, &m) != 0) return nullptr;
        m->pcm_cmd = wiretest::command(code, 40);
        if (imc_link_cmd(g, c, m) != 0) return nullptr;
    }
    return g;
}

}  // namespace objtest

#endif
