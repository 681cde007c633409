/*
 * Runs the external server on the task's own thread: svc builds it, stays in startServer until
 * that returns, and passes its result on.
 */
#include "ext_texts.h"
#include "ext_trace.h"
#include "vnm/vnm_glob.h"
#include "vnm_ext.h"
#include "vnm_tasks.h"

namespace t = ext_text;

int Ext_Task::svc() {
    VNM_Glob::Trace(t::SVC_SIG);
    int rc;
    {
        // The block destroys the server before svc returns; ENDED is traced while it still exists.
        VnmExt server;
        ext_trace("Ext_Task::svc", t::SRC_TASK, __LINE__, "%s", t::STARTED);
        rc = server.startServer();
        ext_trace("Ext_Task::svc", t::SRC_TASK, __LINE__, "%s", t::ENDED);
    }
    return rc;
}

int Ext_Task::close(unsigned int flags) {
    VNM_Glob::Trace(t::CLOSE_SIG);
    VNM_Task::close(flags);
    return 0;
}
