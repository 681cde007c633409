// The communication task.  Each vport the hardware server reports runs
// through a chain of requests whose replies come back here one at a time:
// frame, then for a service processor its machine type and perhaps its
// location code and the event registration, for a BPA its FRU list and the
// DCAs' FRU information.
#include "comm_task.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ice/reactor.h"
#include "qv/timescale.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"
#include "vnm/xfer_pkt.h"
#include "vnm/xferlib.h"
#include "vnm_comm.h"
#include "vnm_daemon_texts.h"
#include "vnm_discovery_texts.h"
#include "vnm_reply.h"

namespace t = vnm_text;
using vnm_reply::at;

namespace {

std::string sig(const char* op) { return std::string("void Comm_Task::") + op + " (MSG *)"; }

// Renders the whole vport table through its stream operator, so each call logs every mapping and
// not just the vport that changed.
void log_vports() {
    std::ostringstream os;
    os << XferLib::vports();
    VNM_Glob::Log(os.str());
}

// Shared by both down handlers. A nonzero result from Down is logged as an error but does not stop
// the work: the table is logged either way, so the log shows the state after the notice.
void vport_down(unsigned v) {
    if (XferLib::vports().Down(v) != 0) VNM_Glob::Err(t::COMM_NO_MAPPING);
    log_vports();
}

}  // namespace

// Reads the stored list, so a new registration has to be stored before this is called. Only the
// front entry counts, and an empty list gives false, which makes this console a backup.
bool Comm_Task::FirstInRegList() {
    std::vector<HsRegisterItem> lst;
    VNM_Glob::GetHsRegLst(lst);
    return !lst.empty() && lst.front().ip == XferLib::getipaddr();
}

Comm_Task::~Comm_Task() = default;

// The period is the scaled 900 seconds with a floor of 1000 microseconds: a scale that shrinks it
// to 200 microseconds still yields 1000.
TimeVal Comm_Task::timer_period() {
    // However small the test scale, the timer must not spin.
    return TimeVal(std::max(qv::scaled_seconds(900), std::chrono::microseconds(1000)));
}

// Handles one message at a time until an exit message arrives or the queue fails. The loop frees
// exit messages and failed replies itself; every other message passes to handle_MSG, which frees
// it. Both ways out use break, not return, so that the timer is cancelled below.
int Comm_Task::svc() {
    VNM_Glob::Trace(t::COMM_SVC_SIG);
    VNM_Glob::Log(t::COMM_STARTED);
    TimeVal period = timer_period();
    Reactor::instance()->schedule_timer(this, nullptr, period, period);
    for (;;) {
        MSG* m = nullptr;
        if (pkt.GetMsg(m, nullptr) != 0 || m == nullptr) {
            VNM_Glob::Fatal(t::COMM_FATAL);
            pkt.VNMExit();
            break;
        }
        // Tested before the return code, so an exit message ends the task whatever code it
        // carries.
        if (m->hw.msgtype == VN_VNMEXIT) {
            VNM_Glob::Log(t::COMM_EXIT);
            delete m;
            break;
        }
        // A failed reply never reaches a handler, so the chain of requests for that vport stops
        // here. Only a vport that is not yet up is marked as crashed, which leaves it to the timer
        // to ask for its frame again; one already up keeps its state when a later request fails.
        if (m->GetRet() != 0) {
            if (!XferLib::vports().IsUp(m->hw.vport)) {
                VNM_Glob::Log(t::COMM_CRASH);
                XferLib::vports().Crash(m->hw.vport);
            }
            delete m;
            continue;
        }
        VNM_Glob::Log(t::COMM_INCOMING);
        handle_MSG(m);
    }
    // The reactor outlives this thread; a timer left behind would keep
    // asking for frames after the task has gone.
    Reactor::instance()->cancel_timer(this);
    return 0;
}

int Comm_Task::close(unsigned int flags) {
    VNM_Glob::Trace(t::COMM_CLOSE_SIG);
    return VNM_Task::close(flags);
}

// Takes ownership of the message. The handlers only borrow it, and it is freed on every return
// path, so a handler has to copy whatever must outlive its call.
void Comm_Task::handle_MSG(MSG* m) {
    VNM_Glob::Trace(t::COMM_HANDLE_SIG);
    std::unique_ptr<MSG> owned(m);
    // Drops BPA and CSP messages that carry another console's address. Other major types pass
    // whatever their address, which is why handle_registration makes its own check.
    if (!VNM_Glob::isMyIp(m->hw.ip) &&
        (m->hw.major == HS_MAJOR_BPA || m->hw.major == HS_MAJOR_CSP)) {
        VNM_Glob::Log(t::COMM_NO_BCAST);
        return;
    }
    switch (m->hw.msgtype) {
        case HS_REGISTRATION:
            handle_registration(m);
            break;
        case HS_BPAUP:
            handle_bpaup(m);
            break;
        case HS_CSPUP:
            handle_cspup(m);
            break;
        case HS_BPADOWN:
            handle_bpadown(m);
            break;
        case HS_CSPDOWN:
            handle_cspdown(m);
            break;
        case BPA_GETAVAILABLEFRUS:
            handle_getfru(m);
            break;
        case BPA_GETFRUINFO:
            handle_getfruinfo(m);
            break;
        case BPA_GETFRAME:
            handle_bpaframe(m);
            break;
        case CSP_GETCECMTMS:
            handle_cspmtms(m);
            break;
        case CSP_GETCECLOCATIONCODE:
            handle_csplocationcode(m);
            break;
        case CSP_GETFRAMENUMBER:
            handle_cspframe(m);
            break;
        case CSP_VNMSETEVENT:
            handle_vnmset(m);
            break;
        case CSP_GETEVENTNOTIFICATION:
        case CSP_VNMGETEVENT:
        case CSP_GETPOLLFREQ:
            handle_msgdump(m);
            break;
        default:
            VNM_Glob::Err(t::COMM_UNEXPECTED);
            break;
    }
}

void Comm_Task::handle_registration(MSG* m) {
    VNM_Glob::Trace(sig("handle_registration"));
    // Only the server's own notice of a changed list, or the answer to this
    // console's registration, says who the master is now.  Another console's
    // registration request that reaches us carries that console's view.
    auto* hm = dynamic_cast<HW_MSG*>(m);
    if (hm == nullptr || (m->hw.major != HS_MAJOR_ASYNC && !VNM_Glob::isMyIp(m->hw.ip))) {
        VNM_Glob::Log(t::COMM_FOREIGN_REG);
        return;
    }
    // Has to come before FirstInRegList, which reads the stored list and would otherwise judge the
    // previous one.
    VNM_Glob::SetHsRegLst(hm);
    if (!FirstInRegList()) {
        VNM_Glob::Log(t::COMM_TO_BACKUP);
        VNM_Glob::setSNM(false);
        return;
    }
    VNM_Glob::Log(t::COMM_TO_MASTER);
    // The tasks are told only on the change from backup to master; a repeated registration of the
    // present master ends here.
    if (VNM_Glob::isaSNM()) return;
    // Set before the messages are queued, so a task that wakes on one already finds the master
    // flag on.
    VNM_Glob::setSNM(true);
    for (int q : {INIT_MSGQ, RECOV_MSGQ, ROUTE_MSGQ, DIAGS_MSGQ, EXT_MSGQ, SYS_MSGQ}) {
        // One message for each queue, since a receiver frees what it reads, as svc does here.
        MSG* c = new MSG;
        c->hw.msgtype = VN_CHANGETOSNM;
        pkt.ReQueueMsg(q, c);
    }
    vnm_system_event(VNM_EVENT_MASTER);
}

void Comm_Task::handle_cspup(MSG* m) {
    VNM_Glob::Trace(sig("handle_cspup"));
    unsigned v = m->hw.vport;
    if (XferLib::vports().NewCSP(v) != 0) {
        VNM_Glob::Err(t::COMM_MAPPED);
        return;
    }
    if (XferLib::vports().IsUp(v)) return;
    // With frame queries the reply continues in handle_cspframe. Without them the vport number
    // supplies the frame, as 0x0203 gives frame 3, the cage is 0 and no request follows.
    if (VNM_Glob::frameoption) {
        pkt.GetFrameNumber(m->hw.loc, v);
        pkt.QueueRequests(0);
    } else {
        XferLib::vports().CSPFrame(v, static_cast<int>(v & 0xFF));
        XferLib::vports().CSPID(v, 0);
    }
    log_vports();
}

void Comm_Task::handle_bpaup(MSG* m) {
    VNM_Glob::Trace(sig("handle_bpaup"));
    unsigned v = m->hw.vport;
    if (XferLib::vports().NewBPA(v) != 0) {
        VNM_Glob::Err(t::COMM_MAPPED);
        return;
    }
    if (XferLib::vports().IsUp(v)) return;
    // The FRU list is requested by handle_bpaframe once the frame is known; without frame queries
    // nothing is requested here.
    if (VNM_Glob::frameoption) {
        pkt.BPAGetFrame(m->hw.loc, v);
        pkt.QueueRequests(0);
    } else {
        XferLib::vports().BPAFrame(v, static_cast<int>(v & 0xFF));
    }
    log_vports();
}

void Comm_Task::handle_cspdown(MSG* m) {
    VNM_Glob::Trace(sig("handle_cspdown"));
    vport_down(m->hw.vport);
}

void Comm_Task::handle_bpadown(MSG* m) {
    VNM_Glob::Trace(sig("handle_bpadown"));
    vport_down(m->hw.vport);
}

void Comm_Task::handle_cspframe(MSG* m) {
    VNM_Glob::Trace(sig("handle_cspframe"));
    // Without frame queries handle_cspup has already set frame and cage, so a reply to the timer's
    // request changes nothing.
    if (!VNM_Glob::frameoption) return;
    unsigned v = m->hw.vport;
    unsigned short f = 0;
    ExtractFrame(m, f);
    if (!vnm_reply::frame_fits(v, f)) return;
    XferLib::vports().CSPFrame(v, f);
    // Without this option the cage is 0 and the chain ends; with it the cage stays open until the
    // machine type reply.
    if (!VNM_Glob::cspoption) {
        XferLib::vports().CSPID(v, 0);
        return;
    }
    pkt.GetCECMTMS(m->hw.loc, v);
    pkt.QueueRequests(0);
}

void Comm_Task::handle_cspmtms(MSG* m) {
    VNM_Glob::Trace(sig("handle_cspmtms"));
    if (!VNM_Glob::cspoption) return;
    unsigned v = m->hw.vport;
    // A type that needs no location code gets cage 0 at once, and no event registration follows.
    if (!NeedsLocCode(m)) {
        XferLib::vports().CSPID(v, 0);
        return;
    }
    pkt.GetCECLocationCode(m->hw.loc, v);
    pkt.QueueRequests(0);
}

void Comm_Task::handle_csplocationcode(MSG* m) {
    VNM_Glob::Trace(sig("handle_csplocationcode"));
    if (!VNM_Glob::cspoption) return;
    auto* lc = dynamic_cast<GetCECLocationCode_MSG*>(m);
    if (lc == nullptr) return;
    unsigned v = m->hw.vport;
    // The cage is recorded on a backup too; only the event registration below is left to the
    // master.
    unsigned c = lc->cage;
    // A vport that went down (or was never mapped) meanwhile has no frame
    // to register at.
    if (XferLib::vports().CSPID(v, c) != 0 || !VNM_Glob::isaSNM()) return;
    int f = XferLib::vports().GetFrame(v);
    pkt.VnmSetEvent(at(static_cast<unsigned>(f), c), 256, 0);
    pkt.QueueRequests(0);
}

// The role is checked again because it may have changed since the registration was requested. The
// three replies end in handle_msgdump, which only traces them.
void Comm_Task::handle_vnmset(MSG* m) {
    VNM_Glob::Trace(sig("handle_vnmset"));
    if (!VNM_Glob::isaSNM()) return;
    pkt.GetEventNote(m->hw.loc);
    pkt.VnmGetEvent(m->hw.loc);
    pkt.GetPollFreq(m->hw.loc);
    pkt.QueueRequests(0);
}

void Comm_Task::handle_msgdump(MSG*) { VNM_Glob::Trace(sig("handle_msgdump")); }

void Comm_Task::handle_bpaframe(MSG* m) {
    VNM_Glob::Trace(sig("handle_bpaframe"));
    unsigned v = m->hw.vport;
    unsigned short f = 0;
    if (VNM_Glob::frameoption) {
        ExtractFrame(m, f);
        if (!vnm_reply::frame_fits(v, f)) return;
    } else {
        // Without frame queries a BPA's frame is its vport's low byte, as at
        // start-up; the timer's frame reply for a crashed BPA lands here.
        f = static_cast<unsigned short>(v & 0xFF);
    }
    // The frame is recorded first, and the FRU request is then addressed with that same frame
    // rather than the location in the reply.
    XferLib::vports().BPAFrame(v, f);
    pkt.GetAvailableFRUs(at(f, 0));
    pkt.QueueRequests(0);
}

void Comm_Task::handle_getfru(MSG* m) {
    VNM_Glob::Trace(sig("handle_getfru"));
    CheckDCAs(m);
    // The set orders the entries and drops duplicates before they go into the table for the
    // INIT_MSGQ task.
    std::set<fru_info> s;
    MakeFruSet(m, s);
    std::vector<fru_info> frus(s.begin(), s.end());
    VNM_Glob::Log(t::COMM_FRU_LIST + std::to_string(m->hw.loc.frame));
    auto* f = new FRU_MSG;
    f->frutbl = std::move(frus);
    f->hw.vport = m->hw.vport;  // the list's power assembly: its side of the frame
    pkt.ReQueueMsg(INIT_MSGQ, vnm_reply::init_msg(f, VN_FRUINFO, m->hw.loc));
}

void Comm_Task::CheckDCAs(MSG* m) {
    auto* list = dynamic_cast<GetAvailableFRUs_MSG*>(m);
    if (list == nullptr) return;
    bool built = false;
    for (const fru_info& p : list->frulist) {
        // Only these two codes lead to a request: a list with 0x90, 0x20 and 0x91 builds two, sent
        // as one batch. A list with neither queues nothing.
        if (p.fru != 0x90 && p.fru != 0x91) continue;
        pkt.GetFRUInfo(at(m->hw.loc.frame, p.uid), p.fru);
        built = true;
    }
    if (built) pkt.QueueRequests(0);
}

void Comm_Task::handle_getfruinfo(MSG* m) {
    VNM_Glob::Trace(sig("handle_getfruinfo"));
    size_t n = 0;
    const uint8_t* b = vnm_reply::data_of(m, vnm_reply::BPA_HEAD, n);
    // The length test guards the read of the sixth byte: with n at 5 the test fails and b[5] is
    // not touched.
    if (b != nullptr && n > 5 && b[5] == 'F') {
        VNM_Glob::Log(vnm_discovery_text::NEW_SSP);
        newssp(m->hw.loc.frame, m->hw.loc.uid);
    }
}

int Comm_Task::newssp(unsigned frame, unsigned cage) {
    VNM_Glob::Trace(t::COMM_NEWSSP_SIG);
    return pkt.ReQueueMsg(INIT_MSGQ, vnm_reply::init_msg(new Vnm_MSG, VN_NEWSSP, at(frame, cage)));
}

// Runs on the input thread and so builds only on timer_pkt, never on pkt. The frame is what is
// being asked for, so the address is 0, 0 and the vport identifies the target. Two crashed BPAs
// and one CSP make three requests and one QueueRequests call; the replies arrive in
// handle_bpaframe and handle_cspframe.
int Comm_Task::handle_timeout(const TimeVal&, const void*) {
    VNM_Glob::Trace(t::COMM_TIMEOUT_SIG);
    std::vector<unsigned> bpas, csps;
    XferLib::vports().ListCrashBPA(bpas);
    if (!bpas.empty()) {
        VNM_Glob::Log(t::COMM_TIMER_BPA);
        for (unsigned v : bpas) timer_pkt.BPAGetFrame(at(0, 0), v);
    }
    XferLib::vports().ListCrashCSP(csps);
    if (!csps.empty()) {
        VNM_Glob::Log(t::COMM_TIMER_CSP);
        for (unsigned v : csps) timer_pkt.GetFrameNumber(at(0, 0), v);
    }
    if (bpas.empty() && csps.empty())
        VNM_Glob::Log(t::COMM_TIMER_NONE);
    else
        timer_pkt.QueueRequests(0);
    return 0;
}
