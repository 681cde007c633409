// The adapter job base: outstanding requests and error replies.
#include "SMAEvent.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "CSPInit.h"
#include "CecState.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "fabricmap/initlog.h"
#include "init_texts.h"
#include "init_trace.h"
#include "jotter/trace_rec.h"
#include "quill/eventlog.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"

namespace st = smaevent_text;
namespace la = lateadapter_text;

namespace {

const InitTraceSource kSource{st::SOURCE_FILE, st::SOURCE_VERSION};

// The fixed logging points of the reset warning's "at line" texts.
constexpr int kResetWarnBegin = 268;
constexpr int kResetWarnFinish = 282;
constexpr int kAddNewSmaBegin = 552;
constexpr int kAddNewSmaFinish = 566;

loc_id_t cecLoc(unsigned network, unsigned plane, unsigned type, unsigned frame, unsigned cage) {
    loc_id_t l{};
    l.network = network;
    l.plane = plane;
    l.type = type;
    l.frame = frame;
    l.uid = cage;
    return l;
}

}  // namespace

const char* ackTypeName(unsigned t) { return t < MAX_SMA_ACK ? st::ACK_NAMES[t] : "?"; }

uint8_t cspStatus(const MSG* m) {
    if (auto* c = dynamic_cast<const CSP_MSG*>(m)) return c->csp.status;
    if (auto* c = dynamic_cast<const CSP2_MSG*>(m)) return c->csp.status;
    return 0;
}

SMAEvent::SMAEvent(loc_id_t loc) : locid(loc), eventId(uint8_t(loc.chip)) {}

SMAEvent::SMAEvent(unsigned network, unsigned plane, unsigned type, unsigned frame, unsigned cage)
    : SMAEvent(cecLoc(network, plane, type, frame, cage)) {}

SMAEvent::~SMAEvent() {
    for (auto& l : ack_list) l.clear();
}

void SMAEvent::log(const char* entity, unsigned line, const char* fmt, ...) const {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    initTraceLine(kSource, TRACE_NOTIFY, entity, line, buf);
}

void SMAEvent::removeACK(ACK_type_t t, unsigned id) {
    auto& l = ack_list[t];
    auto it = std::find(l.begin(), l.end(), id);
    if (it != l.end()) l.erase(it);
}

bool SMAEvent::findACK(ACK_type_t t, unsigned id) const {
    const auto& l = ack_list[t];
    return std::find(l.begin(), l.end(), id) != l.end();
}

// Every table open, read, write and close a job sends is awaited.  An
// answer it did not ask for (a late one to a job of this CEC that is gone,
// or another sender's transfer of the table) is no step of its sequences:
// counted, it would end the job's sequence early, fail it or give back a
// window use it holds.
bool SMAEvent::awaited(ACK_type_t a, unsigned t, uint8_t corr, const char* caller) const {
    if (findACK(a, t)) return true;
    log(caller, __LINE__, st::STRAY_ANSWER, caller, ackTypeName(a), t, unsigned(corr),
        unsigned(locid.frame), unsigned(locid.uid));
    return false;
}

bool SMAEvent::OutstandingAcks() const {
    return std::any_of(ack_list.begin(), ack_list.end(), [](const auto& l) { return !l.empty(); });
}

void SMAEvent::printAckLists() const {
    for (unsigned t = 0; t < MAX_SMA_ACK; ++t) {
        if (ack_list[t].empty()) continue;
        std::string line = " " + std::string(ackTypeName(t)) + ":";
        char id[16];
        for (uint32_t v : ack_list[t]) {
            std::snprintf(id, sizeof id, " %02x", v);
            line += id;
        }
        line += "\n";
        initTraceLine(kSource, TRACE_NOTIFY, "printACKs", __LINE__, line.c_str());
    }
}

void SMAEvent::printACKs() {
    log("SMAEvent::printACKs", __LINE__, st::ACKS_HEAD, unsigned(locid.frame), unsigned(locid.uid),
        unsigned(locid.chip), unsigned(eventId));
    printAckLists();
}

int SMAEvent::CSPpktError(MSG* m) {
    static const char* const kName = "SMAEvent::CSPpktError";
    const int rc = m->GetRet();
    if (rc == 7 || rc == 5) {
        const uint8_t status = cspStatus(m);
        log(kName, __LINE__, st::REMOTE_ERROR, kName, unsigned(locid.frame), unsigned(locid.uid),
            unsigned(status));
        CecSummary.bumpTableDownLoadErrors(locid);
        if (status == 4 || status == 6) {
            pkt.GetTraceLog(locid, 0);
            pkt.QueueRequests(0);
        } else if (status == 29) {
            log(kName, __LINE__, st::RESET_WARN_BEGIN, kName, kResetWarnBegin);
            try {
                SNMicrocodeLog e(16, 0xF0F6, 256, 0, st::RESET_WARN_TEXT, nullptr, 0);
            } catch (int err) {
                log(kName, __LINE__, st::RESET_WARN_FAILED, kName, err);
            }
            log(kName, __LINE__, st::RESET_WARN_FINISH, kName, kResetWarnFinish);
        }
    } else if (rc == 1) {
        log(kName, __LINE__, st::HWS_ERROR, kName);
    } else if (rc == 4) {
        log(kName, __LINE__, st::FRAME_DOWN, kName, unsigned(locid.frame));
        DeviceDB db;
        loc_id_t l = locid;
        db.setStatuses(l, UNREACHABLE_ON_SERVICE_NETWORK);
    }
    return rc;
}

void SMAEvent::SCOMregResp(SCOMRegister_MSG* m) {
    for (const MP_Regs_Cmd_t& e : m->scomlist) {
        removeACK(e.cmd != CMD_READ ? SCOM_WRITE : SCOM_READ, e.SCOMaddr);
        log("SMAEvent::SCOMregResp", __LINE__, st::SCOM_RESPONSE, "SMAEvent::SCOMregResp",
            unsigned(e.cmd), e.SCOMaddr);
    }
    if (m->GetRet() != 0) CSPpktError(m);
}

void SMAEvent::requestWindow(uint8_t user1, uint8_t user2) {
    windowResends = 0;
    pkt.CspBeginDownload(locid, csptbl::WINDOW_TIMEOUT, user1, user2);
    addACK(BEGIN_DLOAD, 8);
    pkt.QueueRequests(0);
}

int SMAEvent::takeWindow(uint8_t user1, uint8_t user2, CecStates::Asks asks) {
    return CS.beginWindow(
        locid, [this, user1, user2] { requestWindow(user1, user2); }, asks);
}

// A lost reply leaves open whether the CEC opened the window.  Asking again
// takes no second window: the CEC answers that its window is open already
// (status 18), which counts as granted, and the job's one use stays taken
// for it.  A refusal is an answer and is not asked again.
bool SMAEvent::windowReplyLost(const MSG* m) {
    static const char* const kName = "SMAEvent::windowReplyLost";
    if (m->GetRet() != RC_TIMEOUT || windowResends >= csptbl::QUERY_RESENDS) return false;
    ++windowResends;
    log(kName, __LINE__, st::WINDOW_AGAIN, kName, unsigned(locid.frame), unsigned(locid.uid));
    pkt.CspBeginDownload(locid, csptbl::WINDOW_TIMEOUT, m->hw.user1, m->hw.user2);
    pkt.QueueRequests(0);
    return true;
}

int SMAEvent::TableCloseResp(CloseTableEntries_MSG* m) {
    static const char* const kName = "SMAEvent::TableCloseResp";
    log(kName, __LINE__, st::CLOSE_ENTERED, kName, unsigned(m->fileid));
    if (VNM_Glob::isMyIp(m->hw.ip)) {
        // Only the job's own close ends its block or row: the device
        // database takes the row the job wrote once the CEC closed it, not
        // at some other close of the table while its own may yet be refused.
        if (!awaited(TBL_CLOSE, m->fileid, m->hw.user1, kName)) return 0;
        removeACK(TBL_CLOSE, m->fileid);
        scratchpadClosed(m);
        if (m->GetRet() != 0) {
            CSPpktError(m);
            if (m->fileid == csptbl::INIT_TABLE) bringInFailed(kName);
            return 0;
        }
    }
    if (m->fileid == 7 && (m->hw.user1 & 0x08)) {
        DeviceDB db;
        db.setScratchData(locid, SMAstate);
    }
    return 0;
}

// The row's close ends a rewrite: its use of the window goes back, and the
// last user closes the window.  A close refused as outside the window met
// the end of the window it joined or was granted: the window's last user
// before it had released it, and its end reached the CEC after this job
// took its use.  The row goes again in the next window.
void SMAEvent::scratchpadClosed(const CloseTableEntries_MSG* m) {
    static const char* const kName = "SMAEvent::TableCloseResp";
    if (eventType != 2 || !windowHeld || m->fileid != csptbl::SCRATCH) return;
    const unsigned f = locid.frame, c = locid.uid, a = locid.chip;
    // The window is gone when the row met its end: nothing to end.  The
    // row waits for the next.
    const bool again =
        m->GetRet() != 0 && cspStatus(m) == csptbl::OUTSIDE_WINDOW && rowWaitsAgain();
    const int uses = CS.releaseWindow(locid, pkt, !again);
    log(kName, __LINE__, la::SCRATCH_DONE, kName, f, c, a, uses);
    windowHeld = false;
    if (again) rewriteScratchpad();
}

bool SMAEvent::rowWaitsAgain() {
    if (scratchAgain >= csptbl::QUERY_RESENDS) return false;
    ++scratchAgain;
    eventInProgress = false;
    windowWaitLogged = false;
    return true;
}

void SMAEvent::CspBeginDownloadResp(CspBeginDownload_MSG* m) {
    static const char* const kName = "SMAEvent::CspBeginDownloadResp";
    if (!VNM_Glob::isaSNM()) return;
    removeACK(BEGIN_DLOAD, 8);
    if (m->GetRet() != 0 && cspStatus(m) != 0x12) {
        // The refusal already gave back the window's uses, and a request
        // left without an answer its own.
        CSPpktError(m);
        windowHeld = false;
        // A row refused its window is not written: it waits for the next,
        // asked for from the wait for a message, not at once into the same
        // refusal.  Dropped, the row would go on naming the switch chip the
        // adapter left.
        if (eventType == 2 && rowWaitsAgain())
            log(kName, __LINE__, la::SCRATCH_REFUSED, kName, unsigned(locid.frame),
                unsigned(locid.uid), unsigned(locid.chip), scratchAgain, csptbl::QUERY_RESENDS);
        // So does a bring-in: the adapter is configured, but without its
        // block and row it carries no traffic.  Refused every time, it
        // fails as a bring-in whose block is refused.
        if (eventType == 1) {
            if (rowWaitsAgain())
                log(kName, __LINE__, la::BRINGIN_REFUSED, kName, unsigned(locid.frame),
                    unsigned(locid.uid), unsigned(locid.chip), scratchAgain, csptbl::QUERY_RESENDS);
            else
                adapterFailed(kName, CS.getWindowUseCount(locid));
        }
        return;
    }
    if (eventType == 2) {
        updateScratchpad();
        return;
    }
    if (int rc = updateRegsLID(); rc != 0) {
        log(kName, __LINE__, la::REGSLID_FAILED, kName, unsigned(locid.frame), unsigned(locid.uid),
            unsigned(locid.chip), rc);
        bringInFailed(kName);
        return;
    }
    updateScratchpad();
    log(kName, __LINE__, la::ENQ_LINKUP, kName);
    if (auto* v = dynamic_cast<Vnm_MSG*>(NewMSG(VN_SMALINKUP))) {
        v->hw.loc = locid;
        v->port = 0;
        pkt.ReQueueMsg(ROUTE_MSGQ, v);
        useWithRoutes = true;
    }
}

// ------------------------------------------------------------------ late adapters

void SMAEvent::bringInNewSMA() {
    static const char* const kName = "SMAEvent::bringInNewSMA";
    if (eventInProgress) return;
    eventInProgress = true;
    const unsigned f = locid.frame, c = locid.uid, a = locid.chip;
    if (configured) {
        // Its window was refused: the adapter is configured and announced
        // already, and only the window is asked for again.
        windowHeld = true;
        const int uses = takeWindow(128, eventId);
        log(kName, __LINE__, la::BRINGIN_AGAIN, kName, f, c, a, uses);
        return;
    }
    if (int rc = writeConfigRegs(); rc != 0) {
        log(kName, __LINE__, la::CONFIG_FAILED, kName, f, c, a, rc);
        return;
    }
    configured = true;
    log(kName, __LINE__, la::ADD_NEW_SMA_BEGIN, f, c, a, unsigned(locid.network),
        unsigned(locid.plane), kAddNewSmaBegin);
    try {
        int32_t l = int32_t(locid.to_u32()), n = int32_t(locid.network), p = int32_t(locid.plane);
        SNSystemEventLog e(4040, "AddNewSMA", 3, 3, 4, &l, 3, 4, &n, 3, 4, &p);
    } catch (int) {
        log(kName, __LINE__, la::ADD_NEW_SMA_FAILED, kName);
    }
    log(kName, __LINE__, la::ADD_NEW_SMA_FINISH, kName, kAddNewSmaFinish);
    windowHeld = true;
    const int uses = takeWindow(128, eventId);
    log(kName, __LINE__, la::SEND_BEGIN, kName, f, c, a, uses);
}

int SMAEvent::writeConfigRegs() {
    static const char* const kName = "SMAEvent::writeConfigRegs";
    DeviceDB db;
    db.getNetworkPlane(locid);
    const unsigned f = locid.frame, c = locid.uid, a = locid.chip;
    const unsigned short scn = db.getScn(locid);
    if (locid.network == 0 || scn == 4095) {
        log(kName, __LINE__, la::NO_NETWORK_SCN, kName, unsigned(locid.network), unsigned(scn));
        return 1;
    }
    // An adapter the map holds (a scratchpad row's id, read while it had no
    // cable) keeps its id.
    const unsigned short epid = EPmap_db.epidFor(locid, scn);
    if (epid != scn) {
        log(kName, __LINE__, la::EPID_NOT_AVAIL, kName, unsigned(scn), f, c, a);
        if (epid == 4095) {
            log(kName, __LINE__, la::NO_EPID, kName, f, c, a);
            return 10;
        }
    }
    if (int rc = EPmap_db.addToMap(locid, epid, scn); rc != 0) {
        log(kName, __LINE__, la::NOT_ADDED, kName, f, c, a, unsigned(epid), unsigned(scn), rc);
        return rc;
    }
    log(kName, __LINE__, la::NEW_EPID, kName, unsigned(epid), f, c, a);
    db.setEPid(locid, epid);
    loc_id_t partner = locid;
    partner.chip = locid.chip ^ 1;
    db.getNetworkPlane(partner);
    unsigned short pscn = 4095, pepid = 4095;
    if (partner.network == 0 || EPmap_db.getEPinfo(partner, pscn, pepid) < 0) pepid = 4095;
    pkt.AccessSCOMRegister(locid, mpreg::configCmds(locid, locid.network, epid, partner, pepid), 16,
                           eventId);
    pkt.QueueRequests(0);
    return 0;
}

int SMAEvent::updateRegsLID() {
    static const char* const kName = "SMAEvent::updateRegsLID";
    const unsigned chip = locid.chip & 7;
    AdapInitTbl = std::make_unique<MP_Regs>(locid, TOD_SLAVE, 0, 21);
    AdapInitTbl->sma_present_mask = uint16_t(0x8000u >> chip);
    const int size = AdapInitTbl->getTblStorage();
    if (size == 0) {
        log(kName, __LINE__, la::NO_STORAGE, kName, unsigned(locid.frame), unsigned(locid.uid));
        return 18;
    }
    log(kName, __LINE__, la::TABLE_SIZE, size, size / int(MP_REGS_CMD_BYTES));
    const int first = AdapInitTbl->rowsWritten();
    if (AdapInitTbl->createAdapterConfigEntries(chip, 0xFFFE, 0xFFFE) == MP_Regs::TABLE_FULL)
        return 18;
    const unsigned bytes = mpreg::BLOCK_BYTES;
    pkt.OpenWriteTable(locid, csptbl::INIT_TABLE, mpreg::blockOffset(chip), bytes, 0x81, 128,
                       eventId);
    addACK(TBL_OPEN, csptbl::INIT_TABLE);
    pkt.WriteTableEntries(locid, csptbl::INIT_TABLE, 0, bytes, AdapInitTbl->bytes(first), 128,
                          eventId);
    addACK(TBL_WRITE, csptbl::INIT_TABLE);
    pkt.CloseTableEntries(locid, csptbl::INIT_TABLE, 1, 136, eventId);
    addACK(TBL_CLOSE, csptbl::INIT_TABLE);
    pkt.QueueRequests(0);
    AdapInitTbl->printAdapterInitEntries(mpreg::CONFIG_ROWS);
    return 0;
}

void SMAEvent::updateScratchpad() {
    static const char* const kName = "SMAEvent::updateScratchpad";
    unsigned short scn = 4095, epid = 4095;
    if (int rc = EPmap_db.getEPinfo(locid, scn, epid); rc < 0) {
        log(kName, __LINE__, la::GETEPINFO_FAILED, kName, rc, unsigned(locid.frame),
            unsigned(locid.uid), unsigned(locid.chip));
        return;
    }
    loc_id_t l = locid;
    DeviceDB db;
    db.getNetworkPlane(l);
    SMAstate = SMAstate_t{};
    SMAstate.setScn(scn);
    SMAstate.setEpid(epid);
    SMAstate.network = uint8_t(l.network);
    SMAstate.valid = 1;
    uint8_t row[8];
    csptbl::encodeRow(SMAstate, row);
    const unsigned chip = locid.chip & 7;
    pkt.OpenWriteTable(locid, csptbl::SCRATCH, chip * 8, 8, 0x81, 128, eventId);
    addACK(TBL_OPEN, csptbl::SCRATCH);
    pkt.WriteTableEntries(locid, csptbl::SCRATCH, 0, 8, row, 128, eventId);
    addACK(TBL_WRITE, csptbl::SCRATCH);
    pkt.CloseTableEntries(locid, csptbl::SCRATCH, 1, 136, eventId);
    addACK(TBL_CLOSE, csptbl::SCRATCH);
    pkt.QueueRequests(0);
}

bool SMAEvent::rewriteScratchpad() {
    static const char* const kName = "SMAEvent::rewriteScratchpad";
    if (eventInProgress) return true;
    const unsigned f = locid.frame, c = locid.uid, a = locid.chip;
    if (!VNM_Glob::isaSNM()) {
        // A backup writes nothing: its builders hand the requests back.
        eventInProgress = true;
        updateScratchpad();
        return true;
    }
    // A window free to ask for, or one open already, which the row joins;
    // not one another user has asked for and waits to be granted (its
    // answer is that user's), nor a CEC with no window to give.
    using cs_t = CecState::cec_state_t;
    cs_t s = cs_t::UNKNOWN;
    CS.getCecState(locid, s);
    if (s != cs_t::IPL_READY && s != cs_t::IPL_DOWNLOAD && s != cs_t::DOWNLOAD) {
        if (!windowWaitLogged)
            log(kName, __LINE__, la::SCRATCH_WAIT, kName, f, c, a, CS.CecStateStr(locid));
        windowWaitLogged = true;
        return false;
    }
    eventInProgress = true;
    windowHeld = true;
    // Only the window's first user asks for it, and its last user ends it.
    const int uses = takeWindow(128, eventId, CecStates::Asks::FIRST);
    if (uses == 1) {
        log(kName, __LINE__, la::SCRATCH_BEGIN, kName, f, c, a, uses);
    } else {
        log(kName, __LINE__, la::SCRATCH_JOIN, kName, f, c, a, uses);
        updateScratchpad();
    }
    return true;
}

void SMAEvent::bringInFailed(const char* caller) {
    if (!windowHeld) return;
    windowHeld = false;
    // Handed over with the link-up, the use is the route task's to give
    // back: giving it back here too would end a use someone else holds.
    const int c = useWithRoutes ? CS.getWindowUseCount(locid)
                                : CS.releaseWindow(locid, pkt, VNM_Glob::isaSNM());
    adapterFailed(caller, c);
}

void SMAEvent::adapterFailed(const char* caller, int uses) {
    DeviceDB db;
    loc_id_t l = locid;
    db.setStatuses(l, INITIALIZATION_FAILED);
    log(caller, __LINE__, la::ADAPTER_FAILED, caller, unsigned(locid.frame), unsigned(locid.uid),
        unsigned(locid.chip), uses);
}
