// The diagnostics task's thread body.
#include "diags.h"
#include "vnm/vnm_glob.h"
#include "vnm_tasks.h"

namespace {
constexpr DiagSrc SRC{"vnm_diag/diags_task", "1.7"};
}

int Diags_Task::svc() {
    VNM_Diag diag;
    diag.state = INIT;
    diagTrace(SRC, "Diags_Task::svc", loc_id_t{}, 0, __LINE__,
              "VNM_Diag calling main() function\n");
    int rc = diag.main();
    if (rc != 0)
        diagTrace(SRC, "Diags_Task::svc", loc_id_t{}, 0, __LINE__,
                  "VNM_Diag thread exiting, %d returned from main\n", rc);
    return 0;
}

int Diags_Task::close(unsigned int flags) { return VNM_Task::close(flags); }
