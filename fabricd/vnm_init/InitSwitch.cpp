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

const InitTraceSource kSource{lists_text::SOURCE_FILE, lists_text::SOURCE_VERSION};
constexpr int kInitEndPoint = 1187;

void evTrace(const char* entity, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void evTrace(const char* entity, unsigned line, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    initTraceLine(kSource, TRACE_NOTIFY, entity, line, buf);
}

loc_id_t boardOf(loc_id_t l) {
    loc_id_t b{};
    b.frame = l.frame;
    b.uid = l.uid;
    return b;
}

}  // namespace

void VNM_Init::giveUpBoard(loc_id_t loc) {
    auto it = locateSwInit(loc);
    if (it != SwInitList.end()) SwInitList.erase(it);
    DeviceDB db;
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t chip = boardOf(loc);
        chip.chip = c;
        db.setStatuses(chip, INITIALIZATION_FAILED);
    }
    evTrace("giveUpBoard", __LINE__, et::GIVEN_UP, unsigned(loc.frame), unsigned(loc.uid));
}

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
    job->sendQryDCAStat();
    SwInitList.push_back(std::move(job));
    return 0;
}

int VNM_Init::SwitchActivated(DCA_ASYNC_MSG* m) {
    // A hardware code is the board's, never the task's: it only ends this
    // handler.
    if (m->GetRet() != 0) {
        evTrace("SwitchActivated", __LINE__, et::BAD_RC, "SwitchActivated");
        return m->GetRet();
    }
    loc_id_t b = boardOf(m->hw.loc);
    if (locateSwInit(b) != SwInitList.end()) return 0;
    auto job = std::make_unique<SwitchInit>(b);
    job->addACK(Switch::QSTAT, Switch::QSTAT);
    SwInitList.push_back(std::move(job));
    pkt.GetSwitchPowerStatus(b, 17);
    pkt.QueueRequests(0);
    return 0;
}

int VNM_Init::POSComplete(PowerComplete_MSG* m) {
    if (m->GetRet() != 0) {
        evTrace("POSComplete", __LINE__, et::BAD_RC, "POSComplete");
        return m->GetRet();
    }
    loc_id_t b = boardOf(m->hw.loc);
    if (m->interface_level != SwitchInit::DCA_INTERFACE_LEVEL) {
        evTrace("POSComplete", __LINE__, et::WRONG_LEVEL, "POSComplete", int(m->interface_level),
                int(SwitchInit::DCA_INTERFACE_LEVEL), unsigned(b.frame), unsigned(b.uid));
        if (locateSwInit(b) != SwInitList.end()) giveUpBoard(b);
        return -1;
    }
    if (locateSwInit(b) != SwInitList.end()) return 0;
    auto job = std::make_unique<SwitchInit>(b);
    job->addACK(Switch::QRIS, Switch::QRIS);
    DeviceDB db;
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
    SwInitList.push_back(std::move(job));
    pkt.RiserInventory(b);
    pkt.QueueRequests(0);
    return 0;
}

void VNM_Init::enableSwitches() {
    for (auto& j : SwInitList) {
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
        if (j->switch_init_state == 0 || j->mlt_loaded()) continue;
        MSG* m = NewMSG(VN_MLTDOWNLOAD);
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
        try {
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
