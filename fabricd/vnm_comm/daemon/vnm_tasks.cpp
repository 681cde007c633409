/*
 * Runs the daemon's task threads, which take messages from their queues and work until told to
 * exit. The route and recovery tasks hand over to bodies of their own, the initialisation task
 * passes the start options to a control object and runs it, and the system task serves requests in
 * a loop. The options must be parsed before the initialisation task starts, since it copies them
 * on entry. In the loops here, a message taken belongs to the taker and is deleted once handled.
 */
#include "vnm_tasks.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "VNM_Recov.h"
#include "fabricmap/cecdb.h"
#include "ice/logfile.h"
#include "init_texts.h"
#include "init_trace.h"
#include "jotter/trace_rec.h"
#include "pkttbl.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"
#include "vnm/xferlib.h"
#include "vnm_comm.h"
#include "vnm_daemon_texts.h"
#include "vnm_init.h"
#include "vnm_route/route_task.h"

namespace t = vnm_text;

namespace {

std::string svc_sig(const char* cls) { return std::string("int ") + cls + "::svc ()"; }
std::string close_sig(const char* cls) {
    return std::string("int ") + cls + "::close (unsigned int)";
}

}  // namespace

// A failed take returns 0 just as the exit message does, so the caller can tell the two apart only
// by the log.
int vnm_wait_for_exit(PktLib& pkt, const char* name) {
    for (;;) {
        MSG* m = nullptr;
        if (pkt.GetMsg(m, nullptr) != 0 || m == nullptr) {
            VNM_Glob::Fatal(std::string(name) + t::WAIT_FATAL);
            return 0;
        }
        if (m->hw.msgtype == VN_VNMEXIT) {
            VNM_Glob::Log(std::string(name) + t::WAIT_EXIT);
            delete m;
            return 0;
        }
        VNM_Glob::Log(std::string(name) + t::WAIT_GOT + m->msgtypestr());
        VNM_Glob::LogMsg(m);
        // The adapters named for routes, until the route task takes them.
        if (auto* r = dynamic_cast<SmaNeedRoutes_MSG*>(m)) {
            for (const loc_id_t& l : r->sma_list) {
                char line[96];
                std::snprintf(line, sizeof line, t::WAIT_ADAPTER, int(l.frame), int(l.uid),
                              int(l.chip), int(l.network), int(l.plane));
                VNM_Glob::Log(std::string(name) + line);
            }
        }
        // MSG has a virtual destructor, so derived messages are freed whole through this base
        // pointer.
        delete m;
    }
}

// ------------------------------------------------------------------ route task

int Route_Task::svc() { return routeTaskBody(); }

int Route_Task::close(unsigned int flags) {
    VNM_Glob::Trace(close_sig("Route_Task"));
    return VNM_Task::close(flags);
}

// ------------------------------------------------------------------ recovery task

int Recov_Task::svc() { return recovTaskBody(); }

int Recov_Task::close(unsigned int flags) {
    VNM_Glob::Trace(close_sig("Recov_Task"));
    // The base's result is dropped here, while the other close methods in this source pass it on.
    VNM_Task::close(flags);
    return 0;
}

// ------------------------------------------------------------------ initialisation task

namespace {

// The task's one control object; it outlives the thread, as the jobs it
// holds may still be looked at while the daemon stops.
VNM_Init* init_control = nullptr;

}  // namespace

int Init_Task::svc() {
    VNM_Glob::Trace(svc_sig("Init_Task"));
    SwitchInit::zeroScratchPads = resetScratchPads;
    if (!DBfilename.empty()) {
        // Put on the task's own queue before main() runs, so it is already waiting there. It isn't
        // deleted here, as the queue holds it from then on.
        MSG* m = new MSG;
        m->hw.msgtype = VN_INTERNAL;
        pkt.ReQueueMsg(INIT_MSGQ, m);
    }
    // Made on the first run and reused by a later one; the options below are copied in again each
    // time.
    if (init_control == nullptr) init_control = new VNM_Init;
    init_control->todEngineeringChange = TOD_engineering_change;
    init_control->DBfilename = DBfilename;
    int rc = init_control->main("Init_Task");
    // Done whatever rc says, but only when there are entries, so a run that found none does not
    // overwrite an earlier file.
    if (!CECdb.cec_info.empty()) CECdb.writeCECdb((DBfilename + main_text::CEC_DB_SUFFIX).c_str());
    // A non-zero result is only traced; the thread's own result is 0 either way.
    if (rc != 0) {
        char line[128];
        std::snprintf(line, sizeof line, main_text::THREAD_EXITING, rc);
        initTraceLine({main_text::SOURCE_FILE, main_text::SOURCE_VERSION}, TRACE_NOTIFY,
                      "Init_Task::svc", __LINE__, line);
    }
    return 0;
}

int Init_Task::close(unsigned int flags) {
    VNM_Glob::Trace(close_sig("Init_Task"));
    return VNM_Task::close(flags);
}

// ------------------------------------------------------------------ system task

timeval Sys_Task::wait_limit = {3600, 0};

int Sys_Task::svc() {
    VNM_Glob::Trace(t::SYS_SVC_SIG);
    VNM_Glob::Log(t::SYS_WAITING);
    for (;;) {
        MSG* m = nullptr;
        // A fresh copy each round: GetMsg receives its address, and the shared limit must stay
        // whole for the next wait.
        timeval tv = wait_limit;
        if (pkt.GetMsg(m, &tv) != 0 || m == nullptr) {
            // errno is tested before any other call can change it. A time-out only means an idle
            // hour, so the wait starts again; any other failure calls VNMExit and ends this task.
            if (errno == ETIME || errno == ETIMEDOUT) {
                VNM_Glob::Log(t::SYS_IDLE);
                continue;
            }
            VNM_Glob::Fatal(t::SYS_FATAL);
            pkt.VNMExit();
            return 0;
        }
        if (m->hw.msgtype == VN_VNMEXIT) {
            VNM_Glob::Log(t::SYS_EXIT);
            delete m;
            return 0;
        }
        VNM_Glob::Log(t::SYS_INCOMING);
        // Both parts must hold for a drop: the sender's address is not this host's, and major is
        // 0x80 or 0x40. The same major from this host goes on to the switch.
        if (!VNM_Glob::isMyIp(m->hw.ip) && (m->hw.major == 0x80 || m->hw.major == 0x40)) {
            VNM_Glob::Log(t::SYS_NO_BCAST);
            delete m;
            continue;
        }
        // The handlers delete the message themselves, so it must not be touched after the switch.
        // A new case has to do the same.
        switch (m->hw.msgtype) {
            case VN_SYS_SCRIPT:
                handle_script(m);
                break;
            case VN_SYS_DUMPSTATE:
                handle_dump(m);
                break;
            case VN_SYS_LOCKQ:
                handle_lockQ(m);
                break;
            case VN_SYS_UNLOCKQ:
                handle_unlockQ(m);
                break;
            default:
                VNM_Glob::Log(t::SYS_UNEXPECTED);
                VNM_Glob::LogMsg(m);
                delete m;
                break;
        }
    }
}

int Sys_Task::close(unsigned int flags) {
    VNM_Glob::Trace(t::SYS_CLOSE_SIG);
    return VNM_Task::close(flags);
}

void Sys_Task::handle_script(MSG* m) {
    VNM_Glob::Trace(t::SYS_SCRIPT_SIG);
    PktTbl interpreter;
    // Runs on this task's thread, so further system requests wait in the queue until it returns.
    interpreter.RunTest();
    delete m;
}

void Sys_Task::handle_dump(MSG* m) {
    VNM_Glob::Trace(t::SYS_DUMP_SIG);
    std::ofstream out;
    if (open_fresh(out, t::DUMP_PATH)) {
        for (int q = 0; q < NUM_MSGQ; ++q) {
            out << t::DUMP_MSGQ << q << "\n";
            MSGtbl::msgtbl[q].Dump(out);
        }
        XferLib::vports().Dump(out);
        {
            // The lock covers the target table only; the closing brace releases it before
            // VNM_Glob::Dump runs.
            Guard g(XferLib::lock());
            XferLib::targets().Dump(out);
        }
        VNM_Glob::Dump(out);
        out << std::flush;
    }
    // Also reached when the file could not be opened; the request then ends without a dump.
    delete m;
}

void Sys_Task::handle_lockQ(MSG* m) {
    VNM_Glob::Trace(t::SYS_LOCKQ_SIG);
    delete m;
}

void Sys_Task::handle_unlockQ(MSG* m) {
    VNM_Glob::Trace(t::SYS_UNLOCKQ_SIG);
    delete m;
}
