// Helpers of the tests that hold client objects themselves.
#ifndef RESCLIENT_TEST_OBJECTS_SUPPORT_H
#define RESCLIENT_TEST_OBJECTS_SUPPORT_H

#include "imc_int.h"

namespace objtest {

/* Groups linked but never sent belong to their caller (the public calls of
 * the next layer): the tests unlink and destroy them themselves. */
inline void drop_unsent_groups(imc_sess_t* s) {
    for (uint32_t id = 0; id < 0xFFFF && s->ses_cmdgrp_cnt > 0; ++id) {
        void* e = nullptr;
        if (ih_get_elem(&s->ses_cmdgrp_heap, id, &e) != 1) continue;
        auto* g = static_cast<imc_cmdgrp_t*>(e);
        imc_unlink_cmdgrp(s, g);
        imc_destroy_cmdgrp(g);
    }
}

}  // namespace objtest

#endif
