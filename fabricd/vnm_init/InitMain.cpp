// The initialisation task's life: start, the wait for the first
// announcement of the hardware, the message loop that hands every reply and
// async to the job waiting for it, and the phase machine that runs after
// each message.  Everything here runs on the initialisation thread.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fabricmap/devicedb.h"
#include "init_texts.h"
#include "init_trace.h"
#include "init_util.h"
#include "jotter/trace_rec.h"
#include "partdata/vpddb.h"
#include "quill/eventlog.h"
#include "switch_regs.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

// Set by openVPD and left null when the database cannot be opened.
vpdDB* writeVPD = nullptr;
uint8_t IplDelay = 10;
// Cleared when openVPD fails; dispatch then drops the FRU messages instead of passing them to code
// that needs the database.
bool haveVPDfiles = true;
bool builtSMASfromFile = false;
// These flags have external linkage, so other parts of the daemon can read and set them.
bool INITdebug = false;
bool todEngineeringChangeOn = true;

namespace mt = main_text;

namespace {

const InitTraceSource kSource{mt::SOURCE_FILE, mt::SOURCE_VERSION};

// The fixed logging points of the "at line" texts.
constexpr int kVpdFailPoint = 229;
// Passed as a number to the traces instead of __LINE__, so the texts stay the same when code here
// moves.
constexpr int kNumConnPoint = 431;

void traceDiscarded(MSG* m) {
    initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::DISCARDING, m->msgtypestr(),
               unsigned(m->hw.loc.frame), unsigned(m->hw.loc.uid), int(VNM_Glob::isMyIp(m->hw.ip)));
}

// Names the origin for the trace. The address is tested first, so a message carrying this node's
// address is a local reply even if its type is 128 or above.
const char* kindOf(const MSG* m) {
    if (VNM_Glob::isMyIp(m->hw.ip)) return mt::LOCAL_REPLY;
    return m->hw.msgtype >= 128 ? mt::ASYNC : mt::BROADCAST;
}

void openVPD() {
    // Does nothing while a database is attached. After `writeVPD` has been reset to null, another
    // call attaches the same static object again rather than opening a second one.
    if (writeVPD != nullptr) return;
    try {
        // Kept for the whole run (the VPD assembly's end only forgets
        // `writeVPD`); every store flushes, so exit has nothing to close.
        static vpdDB* const database = new vpdDB();
        writeVPD = database;
        // If the constructor throws an int, the static stays uninitialised and control goes on
        // below the handler, where the failure is recorded.
        return;
    } catch (int) {
    }
    haveVPDfiles = false;
    initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::VPD_BEGIN, mt::MAIN, kVpdFailPoint);
    // The event log entry is only a report: if making it throws an int too, a trace line is left
    // and the daemon goes on without VPD.
    try {
        SNMicrocodeLog e(4, 0xF0F5, 256, 0, mt::VPD_TEXT, nullptr, 0);
    } catch (int) {
        initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::VPD_EXCEPTION, mt::MAIN);
        return;
    }
    initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::VPD_FINISH, mt::MAIN, kVpdFailPoint);
}

}  // namespace

// Returns 0 only for a VN_VNMEXIT message; each failure gives a nonzero code after VNMExit has
// been called. One message at a time is dispatched, then phaseStep looks at what it changed.
int VNM_Init::main(const char* task) {
    initLogSetByteLimit(INIT_LOG_BYTE_LIMIT);
    // Zeroed and one byte longer than the length handed to gethostname, so the name ends in a zero
    // even when it is cut.
    char host[33] = {};
    ::gethostname(host, sizeof host - 1);
    initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::OPTIONS, mt::MAIN,
               int(SwitchInit::zeroScratchPads), int(todEngineeringChange),
               int(VNM_Glob::frameoption), int(VNM_Glob::isaSNM()), int(::getpid()), host);
    todEngineeringChangeOn = todEngineeringChange;
    openVPD();

    // Replies that come before the first announcement stay queued for the
    // loop.
    MSG* m = nullptr;
    // Takes asyncs only, and leaves with the first one NiceMessage accepts still in `m`; the loop
    // below handles that message before it fetches another.
    for (;;) {
        int rc = pkt.GetAsync(m, nullptr);
        if (rc < 0 || m == nullptr) {
            // Saved at once, because the trace call may change errno.
            int e = errno;
            initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::GETASYNC_FAILED, mt::MAIN, rc,
                       e, std::strerror(e));
            pkt.VNMExit(task);
            return rc < 0 ? rc : -1;
        }
        if (NiceMessage(m)) break;
        traceDiscarded(m);
        delete m;
    }

    for (;;) {
        char ts[24];
        tstamp(ts);
        initLogCheckSize();
        initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::RECEIVED, ts, m->msgtypestr(),
                   kindOf(m), unsigned(m->hw.user1), unsigned(m->hw.user2), unsigned(m->hw.seqnum),
                   unsigned(m->GetRet()), unsigned(m->hw.loc.frame), unsigned(m->hw.loc.uid));
        // Tested before dispatch, so an exit request runs no further phase step.
        if (m->hw.msgtype == VN_VNMEXIT) {
            delete m;
            return 0;
        }
        int rc = dispatch(m);
        // The message ends here, so a handler must copy whatever it needs later and must not keep
        // the pointer.
        delete m;
        m = nullptr;
        // Phases advance only as a result of a message. A nonzero code from either call ends the
        // task.
        if (rc == 0) rc = phaseStep();
        if (rc != 0) {
            pkt.VNMExit(task);
            return rc;
        }
        if (printSummary) summaryReport();
        // Repeats until a message is accepted. Timeouts and discarded messages stay inside, so
        // neither runs phaseStep.
        for (;;) {
            // A late adapter waiting for a window another task holds is
            // looked at again each second until the window is free.
            timeval wait{1, 0};
            const bool waiting = bringInWaits(false);
            rc = pkt.GetMsg(m, waiting ? &wait : nullptr);
            // A timeout is normal only when a time limit was given; without one the same error is
            // treated as a failed queue and ends the task.
            if (waiting && rc < 0 && (errno == ETIMEDOUT || errno == ETIME)) {
                // The list is asked again, this time for a job that could start now, so
                // bringInNewSMAs is not called each second in vain.
                if (bringInWaits(true)) bringInNewSMAs(true);
                continue;
            }
            if (rc < 0 || m == nullptr) {
                int e = errno;
                initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::GETMSG_FAILED, rc, e,
                           std::strerror(e));
                pkt.VNMExit(task);
                return rc < 0 ? rc : -1;
            }
            if (NiceMessage(m)) break;
            traceDiscarded(m);
            delete m;
        }
        PrintCSPACKS();
    }
}

// Hands the message to its handler by type. The cases return 0 whatever the handler met, an
// unknown type included, so a single bad message does not stop the loop.
int VNM_Init::dispatch(MSG* m) {
    const uint8_t type = m->hw.msgtype;
    switch (type) {
        case VN_NEWSSP:
            newSSPMsg(m);
            return 0;
        case VN_MSSLISTCHANGE:
            if (auto* v = dynamic_cast<Vnm_MSG*>(m)) MssListChange(v);
            return 0;
        case AD_POWERONSEQUENCECOMPLETE:
        case AD_MASTERDCAACTIVATED:
            dcaAsync(m);
            return 0;
        case DCA_SWJTAGREAD:
        case DCA_SWJTAGWRITE:
            // The top bit of user1 tells which kind of job sent the request. With it set, the
            // reply belongs to a board event job and user2 holds its event number; without it, to
            // a bring-up job. For example 0x81 goes to switchEventReply and 0x01 to switchReply.
            if (m->hw.user1 & 0x80)
                switchEventReply(m);
            else
                switchReply(m);
            return 0;
        case AD_SWITCHLINKUP:
        case AD_RISERUNPLUG:
            switchEventAsync(m);
            return 0;
        case DCA_READFSM:
        case DCA_SWITCHPOWERSTATUS:
        case DCA_RISERINVENTORY:
        case DCA_SWJTAGMULTI:
            switchReply(m);
            return 0;
        // No job waits for these two replies, so they are accepted and dropped without the
        // "unrecognized" trace.
        case DCA_WRITEFSM:
        case DCA_ASYNCACK:
            return 0;
        case VN_NEWCSP:
            newCSPMsg(m);
            return 0;
        case AC_SMACONFIGURED:
        case AC_DOWNLOADBEGIN:
        case AC_DOWNLOADEND:
        case AC_IPLREADY:
        case AC_PREDOWNLOAD:
            cspAsync(m);
            return 0;
        case CSP_GETSYSINFO:
        case CSP_SETIPLDELAY:
        case CSP_GETSMALINKINFO:
        case CSP_BEGINDOWNLOAD:
        case CSP_ENDDOWNLOAD:
        case CSP_ACCESSSCOMREG:
        case CSP_OPENREADTABLE:
        case CSP_OPENWRITETABLE:
        case CSP_READTBL:
        case CSP_WRITETBL:
        case CSP_CLOSETBL:
        case CSP_GETTRACELOG:
        case CSP_CLEARNOTE:
            cspReply(m);
            return 0;
        case VN_INTERNAL:
            internalMsg();
            return 0;
        case VN_CHANGE_UCODE:
            updateAdapterUcode();
            return 0;
        case VN_CHANGETOSNM:
            changeToSNM();
            return 0;
        case VN_FRUINFO:
            // The cast guards against a message object whose class does not fit its type; such a
            // message is dropped silently.
            if (auto* f = dynamic_cast<FRU_MSG*>(m); f != nullptr && haveVPDfiles) newFRUlist(f);
            return 0;
        case BPA_GETAVAILABLEFRUS:
            if (auto* a = dynamic_cast<GetAvailableFRUs_MSG*>(m); a != nullptr && haveVPDfiles)
                availableFRUs(a);
            return 0;
        case BPA_READEEPROM:
        case CSP_GETSMAVPD:
        case CSP_GETCECMTMS:
            vpdReply(m);
            return 0;
        default:
            initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::UNRECOGNIZED,
                       m->msgtypestr());
            return 0;
    }
}

void VNM_Init::MssListChange(Vnm_MSG* m) {
    // Unsigned, so a negative reason becomes a large number and fails the table's range test just
    // as one above 4 does.
    unsigned r = unsigned(m->reason);
    initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::MSS_IGNORED, "MssListChange",
               unsigned(m->hw.loc.frame), unsigned(m->hw.loc.uid),
               r < 5 ? mt::MSS_REASONS[r] : "?");
}

// Runs after each dispatched message and does as much as the present state allows. The end of
// DISCOVERY falls through into PROCESS_SMAS within the same call, while OPERATIONAL work waits for
// the next message because of the return in between. A nonzero result stops the daemon.
int VNM_Init::phaseStep() {
    if (state == DISCOVERY) {
        // Discovery waits for the connection data of all boards, as the components found below are
        // built from it.
        if (!allConnxInfoRcvd()) return 0;
        if (!SwInitList.empty()) enableSwitches();
        PrintSwInitList();
        if (builtSMASfromFile) setDBstatus(INITIALIZED, CECdb.cec_info);
        // A negative result is an error and is returned as it is; otherwise it is the number of
        // planes, which recognizeTopologies needs.
        int n = findConnectedComponents();
        if (n < 0) {
            initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::BAD_COMPONENTS, n);
            return n;
        }
        numComponents = n;
        initTracef(kSource, COMMENTS, mt::MAIN, __LINE__, mt::PLANES, mt::MAIN, n);
        initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::NUM_CONN_BEGIN, n, kNumConnPoint);
        // Logging the count is not essential: an int thrown here is traced and discovery goes on.
        try {
            int32_t count = n;
            SNSystemEventLog e(4034, "NumConnComp", 1, 3, 4, &count);
        } catch (int) {
            initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, "%s", mt::NUM_CONN_EXCEPTION);
        }
        initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::NUM_CONN_FINISH, mt::MAIN,
                   kNumConnPoint);
        // A plane of a size no topology has stops the daemon: no route
        // could be given to it.
        int rc = recognizeTopologies(n);
        if (rc < 0) {
            initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, mt::BAD_RECOGNIZE, rc);
            return rc;
        }
        // The database is declared ready only after the topologies are recognised, and before the
        // route request is queued.
        DeviceDB::setDBready(true);
        TopoRecognized = true;
        initTracef(kSource, COMMENTS, mt::MAIN, __LINE__, mt::DISC_TABLES, mt::MAIN);
        dumpNetworkTable();
        DeviceDB db;
        unsigned maxTopo = 0;
        db.getMaxTopo(maxTopo);
        // Taken from the largest topology in the database, so it can be worked out only once all
        // planes are recognised.
        IplDelay = swregs::iplDelay(maxTopo);
        initTracef(kSource, TRACE_NOTIFY, mt::MAIN, __LINE__, "%s", mt::ENQUEUE_ROUTES);
        if (MSG* r = NewMSG(VN_GENERATEIDEALROUTES)) pkt.ReQueueMsg(ROUTE_MSGQ, r);
        MLTdownload();
        // Changed last, so an early return above leaves the state at DISCOVERY.
        changeState(PROCESS_SMAS);
    }
    if (state == PROCESS_SMAS) {
        cleanSwitchList();
        processSMAs();
        return 0;
    }
    if (state == OPERATIONAL) {
        PrintSwInitList();
        // The clean-ups come before the bring-in, so that finished jobs are gone before
        // bringInNewSMAs walks the adapter list.
        cleanSwitchList();
        cleanCSPInitList();
        cleanSMAEventList();
        cleanSwEventList();
        checkMSSlist();
        // Only the master updates adapter tables and microcode and brings in late adapters.
        if (VNM_Glob::isaSNM()) {
            updateAdapterInitTbls();
            updateAdapterUcode();
            bringInNewSMAs();
        }
        readVPD();
    }
    return 0;
}
