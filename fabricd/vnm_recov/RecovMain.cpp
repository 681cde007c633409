/*
 * Runs the recovery task: a loop that takes one message at a time, hands it to a handler by type
 * and does timed upkeep in between. main() first waits for the device database, saving adapter
 * checks that arrive meanwhile, and later serves those ahead of the queue. handle() sets the
 * shared location loc and picks the handler, which must delete msg before it returns a Step. EXIT
 * ends the loop, PERIODIC runs periodic() and NEXT skips it. Handlers turn a shutdown code from
 * the work below them into EXIT.
 */
#include <unistd.h>

#include <memory>

#include "AdapterError.h"
#include "AsyncTracker.h"
#include "CecState.h"
#include "VNM_Recov.h"
#include "fabricmap/devicedb.h"
#include "recov_base.h"
#include "recov_texts.h"
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"

namespace rt = recov_text;

namespace {

constexpr const char* M = "main";
constexpr double kQueueWait = 15;
constexpr double kDbPoll = 1;
// In seconds, and a minimum: periodic() compares it only when it is called, so the gap may be
// longer.
constexpr long kPurgeEvery = 15;

// For type SMA bits 24 to 27 do not count: a word of 0x05000000 is then no location, while
// 0x05000001 is one.
bool carriesLocation(const loc_id_t& l) {
    uint32_t w = l.to_u32();
    if (l.type == SMA) w &= ~(uint32_t(0xF) << 24);
    return w != 0;
}

}  // namespace

VNM_Recov::VNM_Recov() { wa.setDisabledCount(0); }

// What is left in cspErrMsg still belongs to the task. Handled messages are taken out of it before
// their delete, so none is freed twice.
VNM_Recov::~VNM_Recov() {
    for (MSG* m : cspErrMsg) delete m;
    delete CSPasyncTracker;
    delete DCAasyncTracker;
}

void VNM_Recov::traceShutdown(const char* text) { RTRACE(COMMENTS, loc, 0, text, M); }

int VNM_Recov::main() {
    CSPasyncTracker = new AsyncTracker(CSPasyncs);
    DCAasyncTracker = new AsyncTracker(DCAasyncs);
    RTRACE(TRACE_NOTIFY, loc, 0, rt::ENTERED_MAIN, M);
    RTRACE(COMMENTS, loc, 0, VNM_Glob::isaSNM() ? rt::MASTER : rt::SLAVE, M, int(::getpid()));
    RTRACE(COMMENTS, loc, 0, VNM_Glob::mpresetoption ? rt::MPRESET_TRUE : rt::MPRESET_FALSE, M);
    RTRACE(COMMENTS, loc, 0, "%s", VNM_Glob::swrecovoption ? rt::SWRECOV_TRUE : rt::SWRECOV_FALSE);

    // Until the database is ready only the exit and the adapter checks are
    // taken; attentions and link-up notices wait on the queue for it.
    RTRACE(COMMENTS, loc, 0, rt::WAITING_DB, M);
    while (!DeviceDB::DBready()) {
        RTRACE(COMMENTS, loc, 0, "%s", rt::WAIT_DOT);
        MSG* m = nullptr;
        writeHeldRecovLines();
        timeval tv = recov::clock().queueWait(kDbPoll);
        // Only these two types are asked for, and a wait that brings nothing leads back to the
        // database check.
        if (pLib.GetOfTypes(m, &tv, {VN_VNMEXIT, VN_CHKCSPERR}) != 0 || m == nullptr) continue;
        if (m->hw.msgtype == VN_VNMEXIT) {
            traceShutdown(rt::SHUTDOWN_NL);
            delete m;
            return 0;
        }
        cspErrMsg.push_back(m);
        RTRACE(COMMENTS, loc, 0, rt::SAVING_CHK, M);
    }
    RTRACE(COMMENTS, loc, 0, rt::DB_READY, M);
    lastPurge = recov::nowSec();

    for (;;) {
        now = recov::clock().now();
        msg = nullptr;
        if (!cspErrMsg.empty()) {
            // The message stays at the front of cspErrMsg while it is handled. The handler has to
            // erase it there before deleting it, or the next pass would pick up a dead pointer.
            msg = cspErrMsg.front();
        } else {
            // Held lines are written only when no message is ready, just before the task waits.
            if (!pLib.MsgReady()) writeHeldRecovLines();
            timeval tv = recov::clock().queueWait(kQueueWait);
            if (pLib.GetMsg(msg, &tv) != 0 || msg == nullptr) {
                // A quiet queue still purges and re-enables.
                if (!periodic()) return 0;
                continue;
            }
        }
        Step s = handle();
        if (s == Step::EXIT) return 0;
        if (s == Step::PERIODIC && !periodic()) return 0;
    }
}

VNM_Recov::Step VNM_Recov::handle() {
    recovLog.checkLogSize();
    recovLog2.checkLogSize();
    recovLog3.checkLogSize();
    timeStamp(now, 1);
    // A message without a location leaves loc as an earlier one set it. The port starts at 0, and
    // the link-up handlers fill it in.
    if (carriesLocation(msg->hw.loc)) {
        loc.loc_id = msg->hw.loc;
        loc.port = 0;
        devDB().getNetworkPlane(loc.loc_id);
    }
    RTRACE(COMMENTS, loc, 0, rt::MSG_RECEIVED, msg->msgtypestr());
    auto drop = [&] {
        if (!cspErrMsg.empty() && cspErrMsg.front() == msg) cspErrMsg.erase(cspErrMsg.begin());
        delete msg;
        msg = nullptr;
    };
    // A message with a nonzero return code is dropped before its type is looked at, and NEXT goes
    // on to the next message without periodic().
    if (msg->GetRet() != 0) {
        RTRACE(COMMENTS, loc, 0, rt::MSG_RC, msg->GetRet());
        RTRACE(COMMENTS, loc, 0, rt::COMM_ERROR, M);
        RTRACE(COMMENTS, loc, 0, rt::COMM_ERROR_RC, msg->GetRet());
        RTRACE(COMMENTS, loc, 0, "%s", rt::RULE2);
        drop();
        return Step::NEXT;
    }
    switch (msg->hw.msgtype) {
        case AC_SMAVNMERROR:
        case AC_SMACSPERROR:
        case AC_CECRECOVERED:
        case AC_CECCHECKSTOP:
        case AC_SMACHECKSTOP:
            return adapterAttention();
        case AD_SWITCHCHIPATTENTION:
            return switchAttention();
        case VN_CHKCSPERR:
            return checkCspErr();
        case VN_SWITCHLINKUP:
            return switchLinkUp();
        case VN_SMALINKUP:
            return smaLinkUp();
        case CSP_CLEARNOTE:
        case DCA_ASYNCACK:
            drop();
            RTRACE(COMMENTS, loc, 0, "%s", rt::RULE);
            return Step::PERIODIC;
        case VN_VNMEXIT:
            traceShutdown(rt::SHUTDOWN_NL2);
            drop();
            return Step::EXIT;
        default:
            RTRACE(SOFTWARE_ERR, loc, 0, rt::UNRECOGNIZED, M, msg->msgtypestr());
            RTRACE(COMMENTS, loc, 0, "%s", rt::RULE);
            drop();
            return Step::PERIODIC;
    }
}

// A chip missing from the database ends the handling with no acknowledgement. Otherwise the master
// acknowledges unless a shutdown comes first, even when the error was handled before, is ignored
// by policy or could not be created.
VNM_Recov::Step VNM_Recov::switchAttention() {
    const loc_id_t L = loc.loc_id;
    DCAasyncTracker->addLoc(L);
    loc_id_t probe = L;
    if (devDB().DeviceChipExists(probe) == DeviceDB::DB_MISSING) {
        RTRACE(COMMENTS, loc, 0, rt::SWITCH_NOT_IN_DB, M);
        delete msg;
        msg = nullptr;
        return Step::PERIODIC;
    }
    SwitchError e;
    int rc = e.createSwitchError(msg);
    if (rc == recov::RC_SHUTDOWN) {
        traceShutdown(rt::SHUTDOWN);
        delete msg;
        msg = nullptr;
        return Step::EXIT;
    }
    // The record keeps nothing of the message once its handling ends.
    e.setMsg(nullptr);
    // The order matters: an attention already handled is not checked for policy, and an error
    // reaches wa.addError() only if both tests let it through and rc is not negative.
    if (DCAasyncTracker->AsyncIsHandled(L, msg->hw.msgtype, e.getSequenceNum())) {
        RTRACE(COMMENTS, loc, 0, rt::ALREADY_HANDLED, M, msg->msgtypestr(),
               unsigned(e.getSequenceNum()));
    } else if (e.getPolicy() == policy::IGNORE) {
        RTRACE(COMMENTS, loc, e.getTOD(), rt::POLICY_IGNORE, M);
    } else if (rc >= 0) {
        int r = wa.addError(e);
        RTRACE(COMMENTS, loc, 0, rt::ADD_RC, M, r);
        if (r == -recov::RC_SHUTDOWN) {
            traceShutdown(rt::SHUTDOWN);
            delete msg;
            msg = nullptr;
            return Step::EXIT;
        }
    }
    if (VNM_Glob::isaSNM()) {
        pLib.DcaAsyncAck(e.getLocation().loc_id, e.getSequenceNum());
        pLib.QueueRequests(0);
        RTRACE(COMMENTS, loc, 0, rt::SNM_ACK_SW, M, unsigned(e.getSequenceNum()));
        RTRACE(COMMENTS, loc, 0, "%s", rt::RULE2);
    }
    delete msg;
    msg = nullptr;
    return Step::PERIODIC;
}

VNM_Recov::Step VNM_Recov::adapterAttention() {
    // L0 keeps the location as handle() set it. The acknowledgement uses it, whatever the steps
    // between do to L or loc.
    const loc_id_t L0 = loc.loc_id;
    loc_id_t L = L0;
    CSPasyncTracker->addLoc(L);
    unsigned short seq = 0;
    unsigned char event = 0;
    CecState::cec_state_t state = CecState::cec_state_t::UNKNOWN;
    CS.getCecState(L, state);
    // A server that is not ready, or not known, is only read for the
    // acknowledgement: no file request goes to it.
    auto readOnly = [&] {
        // The error is built to get event and seq, which ClearNoteEvent() needs below, and is then
        // discarded without going to addError().
        AdapterError e;
        e.createAdaptError(msg, event, false);
        if (recov::validLoc(e.getLocation().loc_id)) loc = e.getLocation();
        seq = e.getSequenceNum();
    };
    // States are compared by their enum values, so the place of IPL_READY among them decides which
    // servers are only read.
    if (static_cast<int>(state) < static_cast<int>(CecState::cec_state_t::IPL_READY)) {
        RTRACE(COMMENTS, loc, 0, rt::ADAPTER_NOT_READY_STATE, M, int(state));
        readOnly();
    } else if (devDB().DeviceChipExists(L) == DeviceDB::DB_MISSING) {
        RTRACE(COMMENTS, loc, 0, rt::ADAPTER_NOT_IN_DB, M);
        readOnly();
    } else {
        RTRACE(COMMENTS, loc, 0, rt::CSP_PACKET_RECEIVED, M, msg->msgtypestr());
        // Results other than a shutdown are let pass, and the acknowledgement still follows.
        int r = processAdapterError(msg, seq, event, *CSPasyncTracker);
        if (r == -recov::RC_SHUTDOWN) {
            traceShutdown(rt::SHUTDOWN);
            delete msg;
            msg = nullptr;
            return Step::EXIT;
        }
    }
    RTRACE(COMMENTS, loc, 0, rt::LOCATION_LINE, M, int(L.network), int(L.plane), int(L.type),
           int(L.frame), int(L.uid), int(L.chip), int(loc.port));
    if (VNM_Glob::isaSNM()) {
        pLib.ClearNoteEvent(L0, seq, event);
        pLib.QueueRequests(0);
        RTRACE(COMMENTS, loc, 0, rt::SNM_ACK_CSP, M, unsigned(seq));
        RTRACE(COMMENTS, loc, 0, "%s", rt::RULE2);
    }
    delete msg;
    msg = nullptr;
    return Step::PERIODIC;
}

// Serves saved and freshly queued checks alike, hence the test of the front entry before erasing.
// A check without a location reads no file and is just discarded.
VNM_Recov::Step VNM_Recov::checkCspErr() {
    if (carriesLocation(msg->hw.loc)) {
        const loc_id_t L = loc.loc_id;
        CSPasyncTracker->addLoc(L);
        RTRACE(COMMENTS, loc, 0, rt::CHK_LOCATION, M, int(L.network), int(L.plane), int(L.type),
               int(L.frame), int(L.uid), int(L.chip));
        if (getSMAerrorsFromFile() == recov::RC_SHUTDOWN) {
            traceShutdown(rt::SHUTDOWN);
            if (!cspErrMsg.empty() && cspErrMsg.front() == msg) cspErrMsg.erase(cspErrMsg.begin());
            delete msg;
            msg = nullptr;
            return Step::EXIT;
        }
    }
    if (!cspErrMsg.empty() && cspErrMsg.front() == msg) {
        cspErrMsg.erase(cspErrMsg.begin());
        RTRACE(COMMENTS, loc, 0, rt::CSP_ERR_SIZE, M, int(cspErrMsg.size()));
    }
    RTRACE(COMMENTS, loc, 0, "%s", rt::RULE2);
    delete msg;
    msg = nullptr;
    return Step::PERIODIC;
}

// enableSwLink() takes an Error, so one is put together from the location, the port and a fixed
// name. A result of 0 is logged, a shutdown ends the task, and other values go on to the normal
// end.
VNM_Recov::Step VNM_Recov::switchLinkUp() {
    auto traceLoc = [&](const char* fmt) {
        const loc_id_t& l = loc.loc_id;
        RTRACE(COMMENTS, loc, 0, fmt, M, int(l.network), int(l.plane), int(l.type), int(l.frame),
               int(l.uid), int(l.chip), int(loc.port));
    };
    loc_id_t probe = loc.loc_id;
    if (devDB().DeviceChipExists(probe) != 0) {
        traceLoc(rt::DEVICE_NOT_IN_DB);
    } else {
        auto* v = dynamic_cast<Vnm_MSG*>(msg);
        // A message that is not a Vnm_MSG has no port to give, and 0 is used.
        loc.port = v != nullptr ? v->port : 0;
        traceLoc(rt::LINK_AT);
        SwitchError e;
        e.setLocation(loc);
        e.setName(rt::LINK_SYNC_NAME);
        int r = wa.enableSwLink(e);
        if (r == 0) {
            traceLoc(rt::LINK_REENABLED);
            reenabledLine(recovLog2);
        } else if (r == recov::RC_SHUTDOWN) {
            traceShutdown(rt::SHUTDOWN_NL);
            delete msg;
            msg = nullptr;
            return Step::EXIT;
        }
    }
    RTRACE(COMMENTS, loc, 0, "%s", rt::RULE2);
    delete msg;
    msg = nullptr;
    return Step::PERIODIC;
}

// Works like switchLinkUp(), but with an AdapterError that also gets an LEM value and a
// recoverable attention type, and with the log line going to recovLog3.
VNM_Recov::Step VNM_Recov::smaLinkUp() {
    auto traceLoc = [&](const char* fmt) {
        const loc_id_t& l = loc.loc_id;
        RTRACE(COMMENTS, loc, 0, fmt, M, int(l.network), int(l.plane), int(l.type), int(l.frame),
               int(l.uid), int(l.chip), int(loc.port));
    };
    loc_id_t probe = loc.loc_id;
    if (devDB().DeviceChipExists(probe) != 0) {
        traceLoc(rt::DEVICE_NOT_IN_DB);
    } else {
        auto* v = dynamic_cast<Vnm_MSG*>(msg);
        loc.port = v != nullptr ? v->port : 0;
        AdapterError e;
        e.setLocation(loc);
        e.setName(rt::A_LINK_SYNC_FAIL);
        e.setLEM(0xd0);
        e.setAttnType(attnType::RECOVERABLE);
        int r = wa.enableSMALink(e);
        if (r == 0) {
            traceLoc(rt::LINK_REENABLED);
            reenabledLine(recovLog3);
        } else if (r == recov::RC_SHUTDOWN) {
            traceShutdown(rt::SHUTDOWN_NL);
            delete msg;
            msg = nullptr;
            return Step::EXIT;
        }
    }
    RTRACE(COMMENTS, loc, 0, "%s", rt::RULE2);
    delete msg;
    msg = nullptr;
    return Step::PERIODIC;
}

void VNM_Recov::reenabledLine(LogFile& log) {
    const loc_id_t& l = loc.loc_id;
    // The hex setting stays in force on a stream, so dec is set again after the port for whatever
    // is logged next.
    log << M << ": Link at" << std::hex << " nwk " << l.network << " plane " << l.plane << " type "
        << l.type << " frame " << l.frame << " slot " << l.uid << " chip " << l.chip << " "
        << " port " << loc.port << std::dec << " "
        << " is reenabled"
        << "\n";
    log.flush();
}

// Returns false only on a shutdown, which makes main() return.
bool VNM_Recov::periodic() {
    // main() read now before it waited on the queue, so after a quiet wait it is out of date and
    // is read again.
    now = recov::clock().now();
    // With the last purge at 100, the next is due from 115 on.
    if (now.tv_sec - lastPurge >= kPurgeEvery) {
        lastPurge = now.tv_sec;
        timeStamp(now, 1);
        unsigned n = wa.checkForStaleErrors();
        RTRACE(COMMENTS, loc, 0, rt::PURGED, M, int(n));
        RTRACE(COMMENTS, loc, 0, "%s", rt::RULE);
    }
    // Not tied to the purge interval: while links are disabled each call looks for records that
    // are due, so on a quiet queue it is the queue wait that sets the pace.
    if (wa.areLinksDisabled()) {
        RTRACE(COMMENTS, loc, 0, "%s", rt::CHECK_DISABLED);
        int n = wa.reenableLink();
        if (n == -recov::RC_SHUTDOWN) {
            traceShutdown(rt::SHUTDOWN);
            return false;
        }
        RTRACE(COMMENTS, loc, 0, rt::REENABLED_COUNT, M, n);
        RTRACE(COMMENTS, loc, 0, "%s", rt::RULE);
    }
    return true;
}

int recovTaskBody() {
    auto r = std::make_unique<VNM_Recov>();
    VNM_Glob::Trace(rt::SVC_SIG);
    ::gethostname(host, sizeof host);
    // gethostname() may leave a name that was cut short without a terminator, so the last byte is
    // set to zero.
    host[sizeof host - 1] = '\0';
    int rc = r->main();
    RTRACE(STATUS_REPORT, lnk_id_t{}, 0, rt::THREAD_EXIT, rc);
    return rc;
}
