// The diagnostics task's thread body.
#include "diag_texts.h"
#include "diags.h"
#include "vnm/vnm_glob.h"
#include "vnm_tasks.h"

namespace {
// Runs the diagnostics for the life of the task's thread: svc blocks in the main function of a
// VNM_Diag on its own stack.
constexpr DiagSrc SRC{diagtask_text::SOURCE_FILE, diagtask_text::SOURCE_VERSION};
}

int Diags_Task::svc() {
    VNM_Diag diag;
    diag.state = INIT;
    diagTrace(SRC, diagtask_text::FN_DIAGS_TASK_SVC, loc_id_t{}, 0, __LINE__,
              diagtask_text::VNM_DIAG_CALLING_MAIN_FUNCTION);
    int rc = diag.main();
    if (rc != 0)
        diagTrace(SRC, diagtask_text::FN_DIAGS_TASK_SVC, loc_id_t{}, 0, __LINE__,
                  diagtask_text::VNM_DIAG_THREAD_EXITING_RETURNED_FROM, rc);
    // A failure of main is only traced; svc returns 0 either way.
    return 0;
}

int Diags_Task::close(unsigned int flags) { return VNM_Task::close(flags); }
