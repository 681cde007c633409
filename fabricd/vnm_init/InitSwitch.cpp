// Switch board events of the initialisation control: new boards, activated
// and powered-on DCAs, and the per-board updates of the later phases.
#include <cstdarg>
#include <cstdio>

#include "fabricmap/devicedb.h"
#include "init_texts.h"
#include "init_trace.h"
#include "init_util.h"
#include "jotter/trace_rec.h"
#include "quill/eventlog.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

namespace et = swev_text;

namespace {

// The trace lines written here carry this source. evTrace adds it for the ordinary notices;
// checkSwInit passes it to initTraceLine directly because its record goes out at SOFTWARE_ERR, a
// level evTrace does not offer.
const InitTraceSource kSource{lists_text::SOURCE_FILE, lists_text::SOURCE_VERSION};
constexpr int kInitEndPoint = 1187;

// The format attribute has the compiler check the variable arguments against fmt. It sits on a
// separate declaration because GCC does not accept an attribute in this position on a definition.
void evTrace(const char* entity, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// vsnprintf cuts the text at 255 characters plus the terminator, so an overlong message is
// shortened instead of running past buf.
void evTrace(const char* entity, unsigned line, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    initTraceLine(kSource, TRACE_NOTIFY, entity, line, buf);
}

// The value-initialised result takes over frame and uid only, so the chip and the remaining fields
// are zero. Frame 3, uid 5, chip 6 becomes frame 3, uid 5, chip 0.
loc_id_t boardOf(loc_id_t l) {
    loc_id_t b{};
    b.frame = l.frame;
    b.uid = l.uid;
    return b;
}

}  // namespace

// Works for a board with or without a listed job: POSComplete can call it before its new job is in
// the list, and then only the statuses change. Erasing the entry destroys the SwitchInit it owns,
// so a caller must not use a reference to that job afterwards.
void VNM_Init::giveUpBoard(loc_id_t loc) {
    auto it = locateSwInit(loc);
    if (it != SwInitList.end()) SwInitList.erase(it);
    DeviceDB db;
    // Statuses are kept per chip, so chips 0 to 7 are each marked; boardOf first drops whatever
    // chip the caller's location named.
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t chip = boardOf(loc);
        chip.chip = c;
        db.setStatuses(chip, INITIALIZATION_FAILED);
    }
    evTrace("giveUpBoard", __LINE__, et::GIVEN_UP, unsigned(loc.frame), unsigned(loc.uid));
}

// The job is local until the database step has succeeded. If that step fails, the unique_ptr frees
// the job on return and SwInitList is left as it was.
int VNM_Init::NewSSP(loc_id_t loc) {
    loc_id_t b = boardOf(loc);
    auto job = std::make_unique<SwitchInit>(b);
    DeviceDB db;
    int rc = db.DeviceExists(b.frame, b.uid) ? db.reinitDeviceAndLinkEntries(b.frame, b.uid, NSB)
                                             : db.createDeviceAndLinkEntries(b.frame, b.uid, NSB);
    job->kickSwitch();
    if (rc != 0) {
        // The board gets no job; the daemon goes on with the others.
        evTrace("NewSSP", __LINE__, et::ENTRIES_FAILED, rc);
        return BOARD_GIVEN_UP;
    }
    // The query is sent through the local pointer, which is empty once it has been moved into the
    // list.
    job->sendQryDCAStat();
    SwInitList.push_back(std::move(job));
    return 0;
}

// Starts a job for a board the database already knows. The answer to the power status request
// comes back through switchReply, which finds the job by its location.
int VNM_Init::SwitchActivated(DCA_ASYNC_MSG* m) {
    // A hardware code is the board's, never the task's: it only ends this
    // handler.
    if (m->GetRet() != 0) {
        evTrace("SwitchActivated", __LINE__, et::BAD_RC, "SwitchActivated");
        return m->GetRet();
    }
    loc_id_t b = boardOf(m->hw.loc);
    // A repeated activation returns 0 here, so a running job is neither doubled nor asked for its
    // power status again.
    if (locateSwInit(b) != SwInitList.end()) return 0;
    auto job = std::make_unique<SwitchInit>(b);
    // The expected QSTAT answer is noted and the job is listed before the request is queued, so
    // the reply finds both in place.
    job->addACK(Switch::QSTAT, Switch::QSTAT);
    SwInitList.push_back(std::move(job));
    pkt.GetSwitchPowerStatus(b, 17);
    pkt.QueueRequests(0);
    return 0;
}

// Returns 0 when a job was started or one exists already, the message's own code on a hardware
// error, -1 on a wrong interface level, and BOARD_GIVEN_UP when the database refuses a chip.
int VNM_Init::POSComplete(PowerComplete_MSG* m) {
    if (m->GetRet() != 0) {
        evTrace("POSComplete", __LINE__, et::BAD_RC, "POSComplete");
        return m->GetRet();
    }
    loc_id_t b = boardOf(m->hw.loc);
    if (m->interface_level != SwitchInit::DCA_INTERFACE_LEVEL) {
        evTrace("POSComplete", __LINE__, et::WRONG_LEVEL, "POSComplete", int(m->interface_level),
                int(SwitchInit::DCA_INTERFACE_LEVEL), unsigned(b.frame), unsigned(b.uid));
        // giveUpBoard also marks all the chips as failed, so it is called only if a job exists; a
        // board without one keeps its statuses.
        if (locateSwInit(b) != SwInitList.end()) giveUpBoard(b);
        return -1;
    }
    if (locateSwInit(b) != SwInitList.end()) return 0;
    auto job = std::make_unique<SwitchInit>(b);
    job->addACK(Switch::QRIS, Switch::QRIS);
    DeviceDB db;
    // The chips are marked one at a time while the job is still unlisted. If chip 3 is refused,
    // chips 0 to 2 already stand at POWERED_ON, and giveUpBoard then sets INITIALIZATION_FAILED
    // for all eight. The local job is freed by the return.
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t chip = b;
        chip.chip = c;
        int rc = db.setStatuses(chip, POWERED_ON);
        if (rc != 0) {
            // A board that is only partly in the database is given up.
            evTrace("POSComplete", __LINE__, et::POS_REFUSED, "POSComplete", rc, unsigned(b.frame),
                    unsigned(b.uid));
            giveUpBoard(b);
            return BOARD_GIVEN_UP;
        }
    }
    job->changeState(S_POWERED_ON);
    // Listed before the inventory request goes out, because switchReply drops a DCA_RISERINVENTORY
    // reply that has no job.
    SwInitList.push_back(std::move(job));
    pkt.RiserInventory(b);
    pkt.QueueRequests(0);
    return 0;
}

void VNM_Init::enableSwitches() {
    for (auto& j : SwInitList) {
        // With switches built from a file, sendEnables is not called: the job goes straight to
        // S_ENABLE and a VN_INTERNAL message is put on this task's own queue, one for each job. If
        // no message can be had, the state change still stands.
        if (builtSwitchesFromFile) {
            j->changeState(S_ENABLE);
            MSG* m = NewMSG(VN_INTERNAL);
            if (m != nullptr) pkt.ReQueueMsg(INIT_MSGQ, m);
            continue;
        }
        if (j->boardState() == S_UNUSEABLE) continue;
        if (j->boardState() != S_INITIALIZED && VNM_Glob::isaSNM())
            j->sendEnables();
        else
            evTrace("enableSwitches", __LINE__, et::ALREADY_INIT, "VNM_Init::enableSwitches",
                    unsigned(j->locid.frame), unsigned(j->locid.uid));
    }
}

void VNM_Init::MLTdownload() {
    for (auto& j : SwInitList) {
        // A job still in state 0 is passed over, and so is one whose load was requested before,
        // which makes repeated calls harmless to boards already served.
        if (j->switch_init_state == 0 || j->mlt_loaded()) continue;
        MSG* m = NewMSG(VN_MLTDOWNLOAD);
        // Skipping here leaves the load mark unset, so a later call tries the board again.
        if (m == nullptr) continue;
        m->hw.loc = j->locid;
        evTrace("MLTdownload", __LINE__, et::MLT, "MLTdownload", unsigned(j->locid.frame),
                unsigned(j->locid.uid));
        pkt.ReQueueMsg(ROUTE_MSGQ, m);
        j->setMLTload();
    }
}

int VNM_Init::updateSwitchLocids() {
    int rc = 0;
    for (auto& j : SwInitList) {
        rc = j->updateSwitchLocids();
        const unsigned f = j->locid.frame, c = j->locid.uid;
        char line[256];
        std::snprintf(line, sizeof line, et::INIT_END, f, c, kInitEndPoint);
        sysevent(line);
        // An int thrown while the event is recorded is caught inside the loop, so a failed record
        // does not keep the remaining boards from their update.
        try {
            // The event takes its values by address, hence the fixed-width local copies.
            int32_t fr = int32_t(f), cg = int32_t(c);
            SNSystemEventLog e(4032, "SwtInitEnd", 2, 3, 4, &fr, 3, 4, &cg);
        } catch (int) {
            evTrace("updateSwitchLocids", __LINE__, et::EVENT_FAILED,
                    "VNM_Init::updateSwitchLocids", "SwtInitEnd");
        }
        evTrace("updateSwitchLocids", __LINE__, et::INIT_END_FINISH, "VNM_Init::updateSwitchLocids",
                kInitEndPoint);
    }
    return rc;
}

// ------------------------------------------------------------------ replies

int VNM_Init::DCAPktError(MSG* m) {
    namespace dt = swdisp_text;
    // The packet's code is handed back unchanged; the branches below only add a trace and, for
    // code 4, a status change. A code without a branch passes through untraced.
    int rc = m->GetRet();
    if (rc == 0) return 0;
    auto* d = dynamic_cast<DCA_MSG*>(m);
    // The status bytes exist only in a DCA_MSG, so codes 5 and 8 need the cast to succeed. Bit
    // 0x80 of status0 picks the text: 0x82 gives MALFORMED, while 0x02 gives REMOTE with all three
    // bytes.
    if ((rc == 5 || rc == 8) && d != nullptr) {
        if (d->dca.status0 & 0x80)
            evTrace("DCAPktError", __LINE__, dt::MALFORMED, dt::PREFIX);
        else
            evTrace("DCAPktError", __LINE__, dt::REMOTE, dt::PREFIX, d->dca.status0, d->dca.status1,
                    d->dca.status2);
    } else if (rc == 1) {
        evTrace("DCAPktError", __LINE__, dt::HWS, dt::PREFIX);
    } else if (rc == 4) {
        evTrace("DCAPktError", __LINE__, dt::FRAME_DOWN, dt::PREFIX, unsigned(m->hw.loc.frame));
        DeviceDB db;
        loc_id_t l = m->hw.loc;
        db.setStatuses(l, UNREACHABLE_ON_SERVICE_NETWORK);
    }
    return rc;
}

int VNM_Init::checkSwInit(SwInitJobs::iterator it, MSG* m) {
    if (it != SwInitList.end()) return 0;
    char buf[256];
    std::snprintf(buf, sizeof buf, swdisp_text::NO_JOB, m->msgtypestr(), unsigned(m->hw.loc.frame),
                  unsigned(m->hw.loc.uid));
    initTraceLine(kSource, SOFTWARE_ERR, "checkSwInit", __LINE__, buf);
    int rc = DCAPktError(m);
    // Must not be 0 without a job, because 0 tells switchReply that it may dereference the
    // iterator. The 6 is used when the packet itself reports no error.
    return rc != 0 ? rc : 6;
}

void VNM_Init::switchReply(MSG* m) {
    namespace dt = swdisp_text;
    const uint8_t type = m->hw.msgtype;
    const bool mine = VNM_Glob::isMyIp(m->hw.ip);
    // Replies of these types count only if the message carries this node's address. Both filters
    // come before the job lookup, so a reply meant for another node is not reported as lacking a
    // job.
    if ((type == DCA_READFSM || type == DCA_SWITCHPOWERSTATUS || type == DCA_RISERINVENTORY ||
         type == DCA_SWJTAGREAD) &&
        !mine)
        return;
    // Write replies are taken on the SNM only, and only with bit 0x10 of user1 clear.
    if (type == DCA_SWJTAGWRITE && ((m->hw.user1 & 0x10) || !VNM_Glob::isaSNM())) return;
    loc_id_t loc = m->hw.loc;
    auto it = locateSwInit(loc);
    if (checkSwInit(it, m) != 0) return;
    SwitchInit& j = **it;
    int rc = 0;
    const char* what = nullptr;
    switch (type) {
        case DCA_READFSM: {
            auto* f = dynamic_cast<DcaFsm_MSG*>(m);
            if (f == nullptr) return;
            loc_id_t b = j.locid;
            PrintDCAscratch(b, f->DCAdata);
            // The outstanding read is crossed off before the return code is looked at, so an error
            // reply ends the wait as well.
            j.removeACK(Switch::DCAREAD, Switch::DCAREAD);
            if (m->GetRet() != 0)
                j.DCApktError(f);
            else
                j.DCAReadFsmResp(f->DCAdata);
            return;
        }
        case DCA_SWITCHPOWERSTATUS: {
            auto* p = dynamic_cast<SwitchPowerStat_MSG*>(m);
            if (p == nullptr) return;
            rc = j.SwitchPowerStatusResp(p);
            // Code 3 is left out because the common exit below traces it together with the name in
            // what.
            if (rc != 0 && rc != 3) evTrace("switchReply", __LINE__, dt::POWER_RC, rc);
            what = "SwitchPowerStatusResp";
            break;
        }
        case DCA_RISERINVENTORY: {
            auto* r = dynamic_cast<RiserInventory_MSG*>(m);
            if (r == nullptr) return;
            rc = j.RiserQueryResp(r);
            if (rc != 0 && rc != 3) evTrace("switchReply", __LINE__, dt::RISER_RC, rc);
            what = "RiserQueryResp";
            break;
        }
        case DCA_SWJTAGREAD: {
            auto* r = dynamic_cast<SwJtagRead_MSG*>(m);
            if (r == nullptr) return;
            // Bit 0x10 of user1 sends the reply to ReadRegsResp and leaves at once, so it cannot
            // lead to the board being given up.
            if (m->hw.user1 & 0x10) {
                j.ReadRegsResp(r);
                return;
            }
            // Other read errors leave the board unusable; the clean-up
            // removes it.
            if (j.SwJtagReadResp(r) == 3) rc = 3;
            what = "SwJtagReadResp";
            checkSMALinksUp(j.node_links);
            break;
        }
        case DCA_SWJTAGWRITE: {
            auto* w = dynamic_cast<SwJtagWrite_MSG*>(m);
            if (w == nullptr) return;
            if (j.SwJtagWriteResp(w) == 3) rc = 3;
            what = "SwJtagWriteResp";
            break;
        }
        case DCA_SWJTAGMULTI: {
            auto* w = dynamic_cast<SwJtagMulti_MSG*>(m);
            if (w == nullptr) return;
            if (j.SwJtagMultiResp(w) == 3) rc = 3;
            what = "SwJtagMultiResp";
            break;
        }
        default:
            return;
    }
    // A power or riser code of 2 was traced in its case and still gives up the board. A 2 from
    // SwJtagWriteResp never gets into rc, so it ends here. A 3 from any of the handlers is traced
    // below and gives up the board.
    if (rc == 0) return;
    if (rc == 3) evTrace("switchReply", __LINE__, dt::BAD_RC, rc, what);
    // Adapter links the job found so far go with it.
    j.clearNodeLinks();
    // Has to come last, since it erases the job that j refers to.
    giveUpBoard(loc);
}

// ------------------------------------------------------------------ asyncs

void VNM_Init::newSSPMsg(MSG* m) {
    NewSSP(m->hw.loc);
    SSPsExist = true;
    dcaTracker.addLoc(m->hw.loc);
    changeState(DISCOVERY);
}

void VNM_Init::dcaAsync(MSG* m) {
    namespace at = dcaasync_text;
    auto* a = dynamic_cast<DCA_ASYNC_MSG*>(m);
    if (a == nullptr) return;
    const uint8_t type = m->hw.msgtype;
    const bool power = type == AD_POWERONSEQUENCECOMPLETE;
    const unsigned f = m->hw.loc.frame, c = m->hw.loc.uid;
    if (VNM_Glob::isaSNM()) {
        // Leaves before the acknowledgement and before the tracker sees the event, so a postponed
        // async is not counted as handled.
        if (!VNM_Glob::getNewTopology()) {
            evTrace("dcaAsync", __LINE__, "%s", power ? at::POSTPONE_POWER : at::POSTPONE_MASTER);
            return;
        }
        evTrace("dcaAsync", __LINE__, at::ACKING, m->msgtypestr(), f, c, unsigned(a->seqno));
        // Acknowledged ahead of the duplicate check, so a repeated async is acknowledged again
        // even though it is not processed again.
        pkt.DcaAsyncAck(m->hw.loc, a->seqno);
        pkt.QueueRequests(0);
    }
    loc_id_t b = boardOf(m->hw.loc);
    dcaTracker.addLoc(m->hw.loc);
    if (dcaTracker.AsyncIsHandled(b, type, a->seqno)) {
        evTrace("dcaAsync", __LINE__, at::HANDLED, "VNM_Init::main", m->msgtypestr(),
                unsigned(a->seqno));
        return;
    }
    DeviceDB db;
    const bool known = db.DeviceExists(b) != DeviceDB::DB_MISSING;
    if (power) {
        // POSComplete sets chip statuses in the database, so a power event for a board without
        // entries is dropped.
        if (!known) {
            evTrace("dcaAsync", __LINE__, at::NO_NEWSSP, m->msgtypestr(), f, c);
            return;
        }
        changeState(DISCOVERY);
        if (auto* p = dynamic_cast<PowerComplete_MSG*>(m)) POSComplete(p);
        return;
    }
    // An activation of an unknown board is treated as a new board: NewSSP makes its entries and
    // job, and the FRU reply requested here later feeds availableFRUs.
    if (!known) {
        NewSSP(b);
        SSPsExist = true;
        pkt.GetAvailableFRUs(b);
        pkt.QueueRequests(0);
        evTrace("dcaAsync", __LINE__, at::NEWSSP_RCVD, m->msgtypestr(), f, c);
        return;
    }
    changeState(DISCOVERY);
    SwitchActivated(a);
}
