// The initialisation control's side of the CECs: their service processors'
// replies and asyncs handed to the CEC jobs, the job lists and status
// reports, and the configuration updates that end the bring-up.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "CSPInit.h"
#include "CecState.h"
#include "TestInputs.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "init_texts.h"
#include "init_trace.h"
#include "init_util.h"
#include "jotter/trace_rec.h"
#include "quill/eventlog.h"
#include "vnm/UcodeUpdate.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

namespace it = initcsp_text;

bool printSummary = false;

namespace {

const InitTraceSource kSource{it::SOURCE_FILE, it::SOURCE_VERSION};

// Fixed logging points of the "at line" texts.
constexpr int kResetWarnPoint = 1311;
constexpr int kActEpPoint = 1042;

void trace(const char* entity, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void trace(const char* entity, unsigned line, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    initTraceLine(kSource, TRACE_NOTIFY, entity, line, buf);
}

// The CEC adapter location of a message: frame and cage, type SMA, chip 0.
loc_id_t cecLoc(const MSG* m) {
    loc_id_t l{};
    l.type = SMA;
    l.frame = m->hw.loc.frame;
    l.uid = m->hw.loc.uid;
    return l;
}

unsigned fr(const MSG* m) { return m->hw.loc.frame; }
unsigned cg(const MSG* m) { return m->hw.loc.uid; }

}  // namespace

void ucodeListTrace(const char* line);

VNM_Init::VNM_Init() {
    cspTracker.setStaleDetector(AC_PREDOWNLOAD);
    UcodeUpdate::trace = ucodeListTrace;
}

// ------------------------------------------------------------------ lookups

VNM_Init::CSPJobs::iterator VNM_Init::locateCSPInit(loc_id_t& loc) {
    return std::find_if(CSPInitList.begin(), CSPInitList.end(),
                        [&](const auto& j) { return sameCec(j->locid, loc); });
}

VNM_Init::SMAJobs::iterator VNM_Init::locateSMAEvent(loc_id_t& loc, unsigned char chip) {
    return std::find_if(SMAEventList.begin(), SMAEventList.end(), [&](const auto& j) {
        return sameCec(j->locid, loc) && j->locid.chip == chip;
    });
}

bool VNM_Init::allCSPInfoRcvd() {
    if (!SMAsExist) {
        // Said once per spell without adapters, not on every message.
        if (!noSmasTraced) trace("VNM_Init::allCSPInfoRcvd", __LINE__, "%s", it::NO_SMAS);
        noSmasTraced = true;
        return false;
    }
    for (const auto& j : CSPInitList) {
        // A scratchpad still to be read holds the endpoint ids its adapters
        // keep: the ids are not assigned before it is in.  A window still
        // to be granted comes before the MP-flag and microcode-level reads;
        // the first says whether the adapter init table must be written.
        if (j->findACK(GET_LINK, 6) || j->findACK(BEGIN_DLOAD, 8) || j->isTableReadPending() ||
            j->isScratchReadPending() || j->isTakeOverDataOutstanding()) {
            trace("VNM_Init::allCSPInfoRcvd", __LINE__, it::INFO_PENDING,
                  "VNM_Init::allCSPInfoRcvd", unsigned(j->locid.frame), unsigned(j->locid.uid),
                  j->CecStateStr());
            return false;
        }
    }
    return true;
}

bool VNM_Init::waitingForTODinfo() {
    return std::any_of(CSPInitList.begin(), CSPInitList.end(), [](const auto& j) {
        return j->findACK(SCOM_READ, 0x20000) || j->findACK(TBL_READ, 4);
    });
}

int VNM_Init::cleanCSPInitList() {
    static const char* const kName = "VNM_Init::cleanCSPInitList";
    trace(kName, __LINE__, it::CSP_LIST_SIZE, kName, int(CSPInitList.size()));
    if (CSPInitList.empty()) return SMAsExist ? RC_SMAS_EXIST : 0;
    trace(kName, __LINE__, it::CSP_LIST, kName);
    int result = 0;
    for (auto i = CSPInitList.begin(); i != CSPInitList.end();) {
        CSPInit& j = **i;
        const unsigned f = j.locid.frame, c = j.locid.uid;
        const bool acks = j.OutstandingAcks();
        trace(kName, __LINE__, it::CSP_JOB, kName, f, c, j.StateStr(), int(acks), j.CecStateStr());
        j.printACKs();
        bool drop = false;
        switch (j.getState()) {
            case CSPInit::CSP_INIT_IN_PROGRESS:
            case CSPInit::CSP_WAIT_FOR_READY:
            case CSPInit::CSP_TRACKING_DOWNLOAD:
                result = RC_SMAS_EXIST;
                break;
            case CSPInit::CSP_NO_SMAS:
                if (!acks) trace(kName, __LINE__, it::DEL_NO_SMAS, kName, f, c);
                drop = !acks;
                break;
            case CSPInit::CSP_INIT_ERRORS:
                if (!acks) trace(kName, __LINE__, it::DEL_ERRORS, kName, f, c);
                drop = !acks;
                break;
            case CSPInit::CSP_NO_SWITCHLINKS:
                if (!acks) trace(kName, __LINE__, it::DEL_NO_LINKS, kName, f, c);
                drop = !acks;
                break;
            default:
                if (!acks && j.getCecState() == CSPInit::IPL_READY) {
                    trace(kName, __LINE__, it::DEL_DONE, kName, f, c, j.CecStateStr());
                    drop = true;
                }
                break;
        }
        if (drop)
            i = CSPInitList.erase(i);
        else
            ++i;
    }
    return result;
}

int VNM_Init::cleanSMAEventList() {
    static const char* const kName = "VNM_Init::cleanSMAEventList";
    trace(kName, __LINE__, it::SMA_LIST_SIZE, kName, int(SMAEventList.size()));
    int result = 0;
    for (auto i = SMAEventList.begin(); i != SMAEventList.end();) {
        SMAEvent& j = **i;
        if (!j.OutstandingAcks() && j.canDelete()) {
            trace(kName, __LINE__, it::DEL_SMA_EVENT, kName, unsigned(j.locid.frame),
                  unsigned(j.locid.uid), unsigned(j.locid.chip));
            i = SMAEventList.erase(i);
            continue;
        }
        j.printACKs();
        // A row still waiting for a window has nothing out and has written
        // nothing yet: the endpoint map's rows are written at this step.
        if (j.getEventType() == 2 && j.OutstandingAcks()) result = 8;
        ++i;
    }
    return result;
}

void VNM_Init::PrintCSPACKS() {
    for (auto& j : CSPInitList) j->printACKs();
}

void VNM_Init::PrintSmaACKS() {
    for (auto& j : SMAEventList) j->printACKs();
}

int VNM_Init::countSmasInMap(loc_id_t loc) {
    DeviceDB db;
    loc.network = 0;
    loc.plane = 0;
    db.getNetworkPlane(loc);
    if (loc.network == 0) return 0;
    EP_map map;
    int n = 0;
    for (unsigned k = 0; k < 8; ++k) {
        loc_id_t a = loc;
        a.chip = k;
        unsigned short scn = 0, epid = 0;
        if (map.getEPinfo(a, scn, epid) >= 0) ++n;
    }
    return n;
}

void VNM_Init::summaryReport() {
    static const char* const kName = "VNM_Init::summaryReport";
    static const char* const kState[] = {"NONE", "DISCOVERY", "PROCESS_SMAS", "OPERATIONAL"};
    trace(kName, __LINE__, "%s", it::DASHES);
    trace(kName, __LINE__, "%s", it::SNAPSHOT);
    trace(kName, __LINE__, it::SUM_STATE, kState[state], TopoRecognized ? "" : " not");
    DeviceDB db;
    std::vector<sw_sum> boards;
    std::vector<loc_id_t> bad;
    unsigned miswires = 0;
    db.SwitchSummary(boards, bad, miswires);
    trace(kName, __LINE__, it::SUM_BOARDS, int(boards.size()), int(bad.size()), int(miswires));
    if (idNetworksRC == 4095) {
        trace(kName, __LINE__, it::SUM_IDNET, it::NOT_RUN);
    } else {
        char run[64];
        std::snprintf(run, sizeof run, it::RUN_RC, idNetworksRC);
        trace(kName, __LINE__, it::SUM_IDNET, run);
    }
    const int n = db.numNetworks();
    trace(kName, __LINE__, it::SUM_NETWORKS, n);
    if (n != 0) {
        for (int i = 1; i <= n; ++i) {
            std::vector<int> planes;
            db.numPlanes(i, planes);
            trace(kName, __LINE__, it::SUM_PLANES, i, int(planes.size()));
        }
        trace(kName, __LINE__, "%s", "\n");
    }
    if (!boards.empty()) {
        trace(kName, __LINE__, "%s", it::SUM_LINKS);
        for (const sw_sum& b : boards)
            trace(kName, __LINE__, it::SUM_LINK_ROW, unsigned(b.loc.frame), unsigned(b.loc.uid),
                  b.s2sok, b.onboardok, b.smaok, b.s2serr, b.onboarderr, b.smaerr, b.miswires);
    }
    const unsigned cecs = CS.CecDataSize();
    if (cecs != 0) {
        trace(kName, __LINE__, "%s", it::SUM_CECS);
        for (unsigned i = 0; i < cecs; ++i) {
            loc_id_t l = CS.getLoc(i);
            CecSumData d = CecSummary.getSumData(i);
            trace(kName, __LINE__, it::SUM_CEC_ROW, unsigned(l.frame), unsigned(l.uid),
                  CecSummary.CecStateStr(l), d.tableDownLoadErrors, CS.getUcodeLevel(l).c_str());
            trace(kName, __LINE__, it::SUM_CEC_SMAS, d.totalSmas, countSmasInMap(l));
        }
    }
    trace(kName, __LINE__, "%s", it::DASHES);
    printSummary = false;
}

void VNM_Init::dumpHcaTrace(GetTraceLog_MSG* m) {
    static const char* const kName = "dumpHcaTrace";
    // The bytes the reply really holds behind its 8-byte command head.
    const size_t payload = m->hw.length;
    const size_t avail = std::min<size_t>(payload > 8 ? payload - 8 : 0, sizeof m->csp.b);
    const unsigned size = avail >= 2 ? unsigned(m->csp.b[0] << 8 | m->csp.b[1]) : 0;
    if (size < 32 || size + 2 > avail) {
        trace(kName, __LINE__, it::HCA_INSANE, size, int(payload));
        return;
    }
    const unsigned d = size - 32, e = d / 16;
    trace(kName, __LINE__, it::HCA_HEAD, d, e);
    const uint8_t* p = m->csp.b + 34;
    for (unsigned l = 0; l < e / 4; ++l) {
        std::string line;
        char hex[4];
        for (unsigned k = 0; k < 4; ++k) {
            for (unsigned b = 0; b < 16; ++b) {
                std::snprintf(hex, sizeof hex, "%02x", p[(l * 4 + k) * 16 + b]);
                line += hex;
            }
            line += " ";
        }
        line += "\n";
        initTraceLine(kSource, TRACE_NOTIFY, kName, __LINE__, line.c_str());
    }
}

void printCSPscratchpad(ReadTableEntries_MSG* m) {
    initTracef(kSource, COMMENTS, "printCSPscratchpad", __LINE__, it::READ_BACK_HEAD, fr(m), cg(m));
    if (m->dataoffset == nullptr) return;
    for (unsigned c = 0; c < 8 && 8 * c + 8 <= m->bytecount; ++c) {
        const uint8_t* p = m->dataoffset + 8 * c;
        // The first word: endpoint id above, switch-chip number below (in
        // the scratchpad's byte order, least significant first).
        const uint32_t w0 = csptbl::getWord(p), w1 = csptbl::getWord(p + 4);
        initTracef(kSource, COMMENTS, "printCSPscratchpad", __LINE__, it::READ_BACK_ROW, c,
                   unsigned(w1 & 0xFF), unsigned(w0 >> 16), unsigned(w0 & 0xFFFF),
                   unsigned((w1 >> 8) & 0xFF));
    }
}

// ------------------------------------------------------------------ packet errors

int VNM_Init::CSPpktError(MSG* m) {
    static const char* const kName = "VNM_Init::CSPpktError";
    const int rc = m->GetRet();
    if (rc == 7 || rc == 5) {
        const uint8_t status = cspStatus(m);
        trace(kName, __LINE__, it::TABLE_REMOTE, kName, fr(m), cg(m), unsigned(status));
        if (status == 29) {
            trace(kName, __LINE__, it::RESET_WARN_BEGIN, kName, kResetWarnPoint);
            try {
                SNMicrocodeLog e(16, 0xF0F6, 256, 0, it::RESET_WARN_TEXT, nullptr, 0);
            } catch (int err) {
                trace(kName, __LINE__, it::RESET_WARN_FAILED, kName, err);
            }
            trace(kName, __LINE__, it::RESET_WARN_FINISH, kName, kResetWarnPoint);
        }
    } else if (rc == 1) {
        trace(kName, __LINE__, it::HWS, kName);
    } else if (rc == 4) {
        trace(kName, __LINE__, it::FRAME_DOWN, kName, fr(m));
        DeviceDB db;
        loc_id_t l = m->hw.loc;
        db.setStatuses(l, UNREACHABLE_ON_SERVICE_NETWORK);
    }
    return rc;
}

int VNM_Init::checkCSPInit(CSPJobs::iterator i, MSG* m) {
    if (i != CSPInitList.end()) return 0;
    initTracef(kSource, SOFTWARE_ERR, "checkCSPInit", __LINE__, it::NO_CSPINIT, m->msgtypestr(),
               fr(m), cg(m));
    int rc = CSPpktError(m);
    return rc != 0 ? rc : 6;
}

int VNM_Init::checkSMAEvent(SMAJobs::iterator i, MSG* m) {
    if (i != SMAEventList.end()) return 0;
    initTracef(kSource, SOFTWARE_ERR, "checkSMAEvent", __LINE__, it::NO_SMAEVENT, m->msgtypestr(),
               fr(m), cg(m));
    int rc = CSPpktError(m);
    return rc != 0 ? rc : 6;
}

// ------------------------------------------------------------------ handlers

int VNM_Init::NewCSP(loc_id_t loc) {
    auto j = std::make_unique<CSPInit>(0, 0, SMA, unsigned(loc.frame), unsigned(loc.uid));
    pkt.GetCspSysInfo(j->locid, 0xA0000000);
    j->addACK(GET_SYS, 7);
    // Only this reply brings the CEC in: when it is lost (or refused) the
    // transfer layer asks again before the job is given up.
    pkt.QueueRequests(csptbl::QUERY_RESENDS);
    CSPInitList.push_back(std::move(j));
    return 0;
}

int VNM_Init::SMAConfigured(loc_id_t loc) {
    static const char* const kName = "VNM_Init::SMAConfigured";
    auto j = std::make_unique<CSPInit>(0, 0, SMA, unsigned(loc.frame), unsigned(loc.uid));
    j->changeCecState(kName, CSPInit::SMAS_CONFIGD);
    CS.changeCecState(j->locid, CecState::cec_state_t::SMAS_CONFIGD);
    trace(kName, __LINE__, it::SMAS_CONFIGD, kName, unsigned(loc.frame), unsigned(loc.uid));
    const loc_id_t l = j->locid;
    if (!SwitchInit::zeroScratchPads) j->queueTableRead(csptbl::SCRATCH, 0, true);
    j->queueLinkInfo();
    CSPInitList.push_back(std::move(j));
    SMAsExist = true;
    if (state == OPERATIONAL) changeState(PROCESS_SMAS);
    CecSummary.reset(l);
    return 0;
}

void VNM_Init::InfoResponse(ReadTableEntries_MSG* m) {
    static const char* const kName = "InfoResponse";
    if (m->fileid != csptbl::SCRATCH || m->GetRet() != 0 || m->dataoffset == nullptr) return;
    trace(kName, __LINE__, "%s", it::INFO_PRINT);
    printCSPscratchpad(m);
    EP_map map;
    bool networks = false;
    for (unsigned i = 0; i < 8 && 8 * i + 8 <= m->bytecount; ++i) {
        const SMAstate_t row = csptbl::decodeRow(m->dataoffset + 8 * i);
        trace(kName, __LINE__, it::INFO_ROW, i, int(row.isValid()));
        if (!row.isValid()) continue;
        // A row of another network numbering or an id beyond the map is
        // not the map's to reserve.
        if (row.epid >= 4096 || row.network < 1 || row.network > 3) {
            trace(kName, __LINE__, it::INFO_BAD_ROW, kName, fr(m), cg(m), i, unsigned(row.network),
                  unsigned(row.epid));
            continue;
        }
        loc_id_t l = cecLoc(m);
        l.network = row.network;
        l.chip = i;
        trace(kName, __LINE__, it::INFO_ADD, kName, fr(m), cg(m), i);
        map.addInfoEntries(l, row.epid);
        networks = true;
    }
    if (networks) map.PrintEPmap();
}

void VNM_Init::waitCSPInits() {
    if (CSPInitList.empty()) {
        trace("waitCSPInits", __LINE__, "%s", it::WAIT_EMPTY);
        return;
    }
    trace("waitCSPInits", __LINE__, "%s", it::WAIT_LIST);
    for (auto& j : CSPInitList) {
        CecState::cec_state_t cs = CecState::cec_state_t::UNKNOWN;
        CS.getCecState(j->locid, cs);
        trace("waitCSPInits", __LINE__, it::WAIT_ROW, unsigned(j->locid.frame),
              unsigned(j->locid.uid), CecState::stateText(cs), j->StateStr());
        if (j->getState() == CSPInit::CSP_INIT_IN_PROGRESS &&
            cs == CecState::cec_state_t::IPL_READY)
            j->changeState("waitCSPInits", CSPInit::CSP_INIT);
    }
}

void VNM_Init::changeToSNM() {
    static const char* const kName = "VNM_Init::changeToSNM";
    if (CSPInitList.empty()) {
        trace(kName, __LINE__, it::SNM_EMPTY, kName);
        return;
    }
    trace(kName, __LINE__, it::SNM_LIST, kName);
    for (auto& j : CSPInitList) {
        CecState::cec_state_t cs = CecState::cec_state_t::UNKNOWN;
        CS.getCecState(j->locid, cs);
        const unsigned f = j->locid.frame, c = j->locid.uid;
        trace(kName, __LINE__, it::SNM_ROW, f, c, j->StateStr(), CecState::stateText(cs));
        if (j->getState() != CSPInit::CSP_TRACKING_DOWNLOAD ||
            cs != CecState::cec_state_t::DOWNLOAD)
            continue;
        trace(kName, __LINE__, it::SNM_RESUME, f, c);
        j->changeState(kName, CSPInit::CSP_INIT_IN_PROGRESS);
        j->ReadTakeoverData();
        if (state == OPERATIONAL) changeState(PROCESS_SMAS);
    }
}

// ------------------------------------------------------------------ dispatch

void VNM_Init::newCSPMsg(MSG* m) {
    loc_id_t l = m->hw.loc;
    l.type = SMA;
    DeviceDB db;
    if (db.DeviceExists(l) != 4) {
        trace("VNM_Init::main", __LINE__, it::SMA_EXISTS, fr(m), cg(m));
        return;
    }
    NewCSP(l);
    cspTracker.addLoc(m->hw.loc);
    CecSummary.addCec(cecLoc(m));
    readPendingLevels(cecLoc(m));
}

void VNM_Init::cspAsync(MSG* m) {
    static const char* const kName = "VNM_Init::main";
    auto* a = dynamic_cast<CSP_ASYNC_MSG*>(m);
    if (a == nullptr) return;
    const unsigned type = m->hw.msgtype;
    const unsigned seq = a->host.seqnum;
    if (VNM_Glob::isaSNM()) {
        trace(kName, __LINE__, type == AC_PREDOWNLOAD ? it::ACK_PREDOWNLOAD : it::ACK_CSP,
              m->msgtypestr(), fr(m), cg(m), unsigned(a->attn.event), unsigned(a->attn.alert), seq);
        pkt.ClearNoteEvent(m->hw.loc, uint16_t(seq), a->attn.event);
        pkt.QueueRequests(0);
    }
    const loc_id_t cec = cecLoc(m);
    cspTracker.addLoc(m->hw.loc);
    if (type != AC_PREDOWNLOAD && cspTracker.AsyncIsStale(cec, seq)) {
        trace(kName, __LINE__, it::STALE, kName, m->msgtypestr(), fr(m), cg(m));
        return;
    }
    if (cspTracker.AsyncIsHandled(cec, type, seq)) {
        trace(kName, __LINE__, it::HANDLED, kName, m->msgtypestr(), seq);
        return;
    }
    loc_id_t l = cec;
    auto j = locateCSPInit(l);
    switch (type) {
        case AC_SMACONFIGURED:
            pkt.SetIplDelay(m->hw.loc, IplDelay);
            pkt.QueueRequests(0);
            if (j == CSPInitList.end()) SMAConfigured(cec);
            return;
        case AC_DOWNLOADBEGIN:
            if (j == CSPInitList.end()) {
                trace(kName, __LINE__, it::DROP_BEGIN, fr(m), cg(m));
                return;
            }
            if (checkCSPInit(j, m) == 0) (*j)->BeginDownload(a);
            return;
        case AC_DOWNLOADEND:
            if (j == CSPInitList.end() || (*j)->getCecState() != CSPInit::DOWNLOAD) {
                trace(kName, __LINE__, it::DROP_END, fr(m), cg(m));
                return;
            }
            (*j)->EndDownload(a);
            printSummary = true;
            return;
        case AC_IPLREADY:
            iplReady(m, a);
            return;
        case AC_PREDOWNLOAD: {
            CS.changeCecState(cec, CecState::cec_state_t::INITIAL);
            DeviceDB db;
            db.setStatuses(l, UNKNOWN);
            if (j != CSPInitList.end() && CSPpktError(m) != 0)
                (*j)->changeState(kName, CSPInit::CSP_INIT_ERRORS);
            return;
        }
        default:
            return;
    }
}

void VNM_Init::iplReady(MSG* m, CSP_ASYNC_MSG* a) {
    static const char* const kName = "VNM_Init::main";
    loc_id_t cec = cecLoc(m);
    CS.changeCecState(cec, CecState::cec_state_t::IPL_READY);
    trace(kName, __LINE__, it::ENQUEUE_CHKCSPERR, kName, fr(m), cg(m));
    if (MSG* r = NewMSG(VN_CHKCSPERR)) {
        r->hw.loc = cec;
        pkt.ReQueueMsg(RECOV_MSGQ, r);
    }
    DeviceDB db;
    std::list<int> ids;
    db.listNetworkIds(ids);
    if (ids.empty()) {
        trace(kName, __LINE__, "%s", it::NO_NETWORK_IDS);
    } else {
        for (int n : ids) {
            const int c = db.ListActiveEndpoints(n);
            trace(kName, __LINE__, it::ACT_EP_BEGIN, n, c, kActEpPoint);
            try {
                int32_t nw = n, cnt = c;
                SNSystemEventLog e(4037, "ActEPInNet", 2, 3, 4, &nw, 3, 4, &cnt);
            } catch (int) {
                trace(kName, __LINE__, "%s", it::ACT_EP_EXCEPTION);
            }
            trace(kName, __LINE__, it::ACT_EP_FINISH, kName, kActEpPoint);
        }
    }
    auto j = locateCSPInit(cec);
    if (checkCSPInit(j, m) != 0) return;
    (*j)->IPL_Ready(a);
    printSummary = true;
}

void VNM_Init::dropCSPInit(CSPJobs::iterator j) { CSPInitList.erase(j); }

bool VNM_Init::windowAskedAgain(MSG* m) {
    loc_id_t l = cecLoc(m);
    SMAEvent* e = nullptr;
    if (m->hw.user1 & 0x80) {
        auto j = locateSMAEvent(l, m->hw.user2);
        if (j != SMAEventList.end()) e = j->get();
    } else {
        auto j = locateCSPInit(l);
        if (j != CSPInitList.end()) e = j->get();
    }
    return e != nullptr && e->windowReplyLost(m);
}

// The CEC may have opened the window for the request whose answer was
// lost: the last user closes it, as a release would.
void VNM_Init::windowUnanswered(loc_id_t cec) {
    const int c = CS.windowUnanswered(cec, CecStates::endThrough(pkt, cec));
    trace("VNM_Init::main", __LINE__, it::BEGIN_UNANSWERED, unsigned(cec.frame), unsigned(cec.uid),
          c);
}

void VNM_Init::cspReply(MSG* m) {
    static const char* const kName = "VNM_Init::main";
    const unsigned type = m->hw.msgtype;
    const bool own = VNM_Glob::isMyIp(m->hw.ip);
    const uint8_t u1 = m->hw.user1;
    const int rc = m->GetRet();
    loc_id_t l = cecLoc(m);
    auto located = [&]() -> CSPJobs::iterator {
        auto j = locateCSPInit(l);
        return checkCSPInit(j, m) == 0 ? j : CSPInitList.end();
    };
    auto smaEvent = [&]() -> SMAEvent* {
        auto j = locateSMAEvent(l, m->hw.user2);
        return checkSMAEvent(j, m) == 0 ? j->get() : nullptr;
    };
    auto cspError = [&]() {
        if (rc != 0)
            trace(kName, __LINE__, it::CSP_ERROR, kName, fr(m), cg(m), unsigned(cspStatus(m)));
    };
    switch (type) {
        case CSP_GETSYSINFO: {
            if (!own) return;
            auto j = located();
            if (j == CSPInitList.end()) return;
            if (rc != 0) {
                (*j)->CSPpktError(m);
                (*j)->removeACK(GET_SYS, 7);
                dropCSPInit(j);
                return;
            }
            (*j)->GetCspSysInfoResp(static_cast<GetCspSysInfo_MSG*>(m));
            trace(kName, __LINE__, it::CEC_STATE, kName, fr(m), cg(m), (*j)->CecStateStr());
            if ((*j)->getCecState() <= CSPInit::INITIAL) {
                trace(kName, __LINE__, it::DEL_NOT_READY, (*j)->CecStateStr(), fr(m), cg(m));
                dropCSPInit(j);
            } else {
                SMAsExist = true;
            }
            return;
        }
        case CSP_SETIPLDELAY:
            cspError();
            return;
        case CSP_GETSMALINKINFO: {
            if (!own) return;
            auto j = located();
            if (j == CSPInitList.end()) return;
            if (rc != 0) {
                (*j)->CSPpktError(m);
                (*j)->removeACK(GET_LINK, 6);
                if ((*j)->OutstandingAcks()) {
                    (*j)->changeState(kName, CSPInit::CSP_NO_SMAS);
                } else {
                    trace(kName, __LINE__, it::LINK_ERROR, fr(m), cg(m));
                    dropCSPInit(j);
                }
                return;
            }
            if ((*j)->GetSMALinkInfoResp(static_cast<GetSmaLinkInfo_MSG*>(m)) != 7) {
                trace(kName, __LINE__, it::DEL_NO_SMAS_PRESENT, fr(m), cg(m));
                dropCSPInit(j);
                return;
            }
            if (haveVPDfiles) addSmaVPDjobs(m->hw.loc);
            if (state == OPERATIONAL) changeState(PROCESS_SMAS);
            return;
        }
        case CSP_BEGINDOWNLOAD: {
            const uint8_t status = cspStatus(m);
            if (u1 == TEST_INPUT_USER) {
                // A test routine's window: the table judges the answer, and
                // the routine gave its use back when it queued its writes.
                if (own)
                    CS.windowResponse(m->hw.loc, CSP_BEGINDOWNLOAD, status, true, rc,
                                      CecStates::endThrough(pkt, l));
                return;
            }
            const auto answer = CecStates::beginAnswer(rc, status);
            if (own && answer == CecStates::BeginAnswer::UNANSWERED) {
                // A reply without the CEC's answer tells nothing of the
                // window: it is no response to count, and a lost one is asked
                // again.  The last one lost, or the request not sent, the job
                // fails below as on a refusal, and its use goes back here.
                if (windowAskedAgain(m)) return;
                windowUnanswered(l);
            } else if (own) {
                int c = CS.windowResponse(m->hw.loc, CSP_BEGINDOWNLOAD, status, true, 0,
                                          CecStates::endThrough(pkt, l));
                trace(kName, __LINE__, it::BEGIN_USE_COUNT, c);
                // Refused, the requesting job's use goes back here, once
                // for every job; the others of the CEC keep theirs.
                if (answer == CecStates::BeginAnswer::REFUSED) {
                    c = CS.endWindow(l);
                    trace(kName, __LINE__, it::REFUSED_USE_BACK, unsigned(l.frame), unsigned(l.uid),
                          c);
                }
            } else if (answer == CecStates::BeginAnswer::GRANTED) {
                // Another manager's window: only one the CEC granted has it
                // downloading.
                CecState::cec_state_t cs = CecState::cec_state_t::UNKNOWN;
                CS.getCecState(l, cs);
                if (cs == CecState::cec_state_t::SMAS_CONFIGD)
                    CS.changeCecState(l, CecState::cec_state_t::DOWNLOAD);
            }
            if (u1 & 0x80) {
                if (SMAEvent* e = smaEvent())
                    e->CspBeginDownloadResp(static_cast<CspBeginDownload_MSG*>(m));
                return;
            }
            auto j = located();
            if (j == CSPInitList.end()) return;
            if (rc != 0 && status != 0x12) {
                (*j)->CSPpktError(m);
                if (own) (*j)->windowRefused();
            } else if (own) {
                (*j)->CspBeginDownloadResp(static_cast<CspBeginDownload_MSG*>(m));
            } else if ((*j)->getState() == CSPInit::CSP_TRACKING_DOWNLOAD) {
                (*j)->changeCecState(kName, CSPInit::DOWNLOAD);
            }
            return;
        }
        case CSP_ENDDOWNLOAD:
            CS.windowResponse(m->hw.loc, CSP_ENDDOWNLOAD, cspStatus(m), own);
            return;
        case CSP_ACCESSSCOMREG: {
            auto* s = static_cast<SCOMRegister_MSG*>(m);
            if (u1 & 0x10) {
                PrintScomVecPlain(s->scomlist);
            } else if (u1 & 0x80) {
                if (SMAEvent* e = smaEvent()) e->SCOMregResp(s);
            } else {
                auto j = located();
                if (j != CSPInitList.end()) (*j)->SCOMregResp(s);
            }
            return;
        }
        case CSP_OPENREADTABLE: {
            auto* o = static_cast<OpenReadTable_MSG*>(m);
            trace(kName, __LINE__, it::OPEN_READ, unsigned(o->fileid), unsigned(o->filesize));
            if (!own || (u1 & 0x31)) return;
            if (u1 & 0x80) {
                if (SMAEvent* e = smaEvent()) {
                    e->removeACK(TBL_OPEN, o->fileid);
                    if (rc != 0) e->CSPpktError(m);
                }
                return;
            }
            auto j = located();
            if (j != CSPInitList.end()) (*j)->TableOpenReadResp(o);
            return;
        }
        case CSP_OPENWRITETABLE: {
            auto* o = static_cast<OpenWriteTable_MSG*>(m);
            trace(kName, __LINE__, it::OPEN_WRITE, unsigned(o->fileid));
            if (u1 & 0x10) {
                cspError();
                return;
            }
            if (!own || (u1 & 0x20)) return;
            if (u1 & 0x80) {
                SMAEvent* e = smaEvent();
                if (e != nullptr && e->awaited(TBL_OPEN, o->fileid, u1, kName)) {
                    e->removeACK(TBL_OPEN, o->fileid);
                    if (rc != 0) e->CSPpktError(m);
                    if (rc != 0 && o->fileid == csptbl::INIT_TABLE) e->bringInFailed(kName);
                }
                return;
            }
            auto j = located();
            if (j != CSPInitList.end()) (*j)->TableOpenWriteResp(o);
            return;
        }
        case CSP_READTBL: {
            auto* r = static_cast<ReadTableEntries_MSG*>(m);
            trace(kName, __LINE__, it::READ_TABLE, unsigned(r->fileid), unsigned(r->realoffset));
            if (u1 & 0x10) {
                if (rc != 0)
                    cspError();
                else if (r->fileid == csptbl::SCRATCH)
                    printCSPscratchpad(r);
                return;
            }
            if (u1 & 0x20) {
                PrintTable(r, 8);
                return;
            }
            if (u1 & 0x01) {
                InfoResponse(r);
                return;
            }
            if (!own) return;
            auto j = located();
            if (j != CSPInitList.end()) (*j)->TableReadResp(r);
            return;
        }
        case CSP_WRITETBL: {
            auto* w = static_cast<WriteTableEntries_MSG*>(m);
            trace(kName, __LINE__, it::WRITE_TABLE, unsigned(w->fileid));
            if (u1 & 0x10) {
                cspError();
                return;
            }
            if ((u1 & 0x20) || !own) return;
            if (u1 & 0x80) {
                SMAEvent* e = smaEvent();
                if (e != nullptr && e->awaited(TBL_WRITE, w->fileid, u1, kName)) {
                    e->removeACK(TBL_WRITE, w->fileid);
                    if (rc != 0) e->CSPpktError(m);
                    if (rc != 0 && w->fileid == csptbl::INIT_TABLE) e->bringInFailed(kName);
                }
                return;
            }
            auto j = located();
            if (j != CSPInitList.end()) (*j)->TableWriteResp(w);
            return;
        }
        case CSP_CLOSETBL: {
            auto* c = static_cast<CloseTableEntries_MSG*>(m);
            trace(kName, __LINE__, it::CLOSE_TABLE, unsigned(c->fileid));
            if (own) {
                if (u1 & 0x31) {
                    cspError();
                    return;
                }
                if (u1 & 0x80) {
                    if (SMAEvent* e = smaEvent()) e->TableCloseResp(c);
                } else {
                    auto j = located();
                    if (j != CSPInitList.end()) (*j)->TableCloseResp(c);
                }
            }
            if (builtSwitchesFromFile)
                if (MSG* r = NewMSG(VN_INTERNAL)) pkt.ReQueueMsg(INIT_MSGQ, r);
            return;
        }
        case CSP_GETTRACELOG:
            dumpHcaTrace(static_cast<GetTraceLog_MSG*>(m));
            return;
        case CSP_CLEARNOTE: {
            auto* c = dynamic_cast<CSP_MSG*>(m);
            if (c == nullptr) return;
            trace(kName, __LINE__, it::CLEARNOTE, m->msgtypestr(), fr(m), cg(m),
                  unsigned(c->csp.b[2]), unsigned(c->csp.b[0]));
            return;
        }
        default:
            return;
    }
}

// ------------------------------------------------------------------ configuration updates

void VNM_Init::checkMSSlist() {
    MSSlist.PrintCandidateList();
    MSSlist.PrintMSSlist();
    std::list<loc_id_t> newCECs;
    if (MSSlist.needsWork() && !waitingForTODinfo()) {
        std::list<loc_id_t> oldCECs;
        MSSlist.getPriorBackups(oldCECs);
        MSSlist.MSSselect(newCECs);
    }
    if (newCECs.empty()) return;
    trace("checkMSSlist", __LINE__, it::MSS_ADDED, "checkMSSlist", int(newCECs.size()));
    for (loc_id_t l : newCECs) {
        auto j = locateCSPInit(l);
        if (j != CSPInitList.end()) {
            (*j)->setAdapterTODregs(true);
        } else {
            auto n = std::make_unique<CSPInit>(0, 0, SMA, unsigned(l.frame), unsigned(l.uid));
            n->setAdapterTODregs(true);
            CSPInitList.push_back(std::move(n));
        }
    }
    MSSlist.PrintMSSlist();
}

void VNM_Init::updateEPmap() {
    static const char* const kName = "VNM_Init::updateEPmap";
    DeviceDB db;
    EP_map map;
    std::list<Vnm_MSG*> recable_list;
    for (auto& j : CSPInitList) {
        for (unsigned i = 0; i < 8; ++i) {
            loc_id_t sma{};
            sma.type = SMA;
            sma.frame = j->locid.frame;
            sma.uid = j->locid.uid;
            sma.chip = i;
            SMAstate_t row;
            if (db.getScratchData(sma, row) == 4) continue;
            const unsigned f = sma.frame, c = sma.uid;
            trace(kName, __LINE__, it::EP_HEAD, kName, f, c, i);
            if (db.getStatus(sma) == MISWIRED) {
                trace(kName, __LINE__, it::EP_MISWIRED, f, c, i);
                continue;
            }
            bool setRegsLidInvalid = false;
            const bool valid = row.isValid() && !SwitchInit::zeroScratchPads;
            unsigned short scn, epid;
            if (!valid) {
                scn = db.getScn(sma);
                if (scn == 4095) {
                    trace(kName, __LINE__, it::EP_NO_SCN, f, c, i);
                    continue;
                }
                epid = scn;
                trace(kName, __LINE__, row.isValid() ? it::EP_RESET_USED : it::EP_NOT_VALID, scn,
                      epid);
            } else {
                scn = row.scn;
                epid = row.epid;
                trace(kName, __LINE__, it::EP_VALID, scn, epid);
            }
            int nrc = db.getNetworkPlane(sma);
            if (sma.network == 0) {
                trace(kName, __LINE__, it::EP_NO_NETWORK, f, c, i, 0, nrc);
                continue;
            }
            unsigned short db_scn = db.getScn(sma);
            trace(kName, __LINE__, it::EP_DB_SCN, f, c, i, db_scn);
            if (db_scn == 4095) db_scn = scn;
            if (valid) trace(kName, __LINE__, it::EP_FROM_SCRATCH, f, c, i);
            // An adapter the map already holds (a bring-up before this one
            // or a link-up since) keeps that id; any other id would be refused.
            if (const unsigned short alt = map.epidFor(sma, epid); alt != epid) {
                trace(kName, __LINE__, it::EP_NOT_AVAILABLE, epid, f, c, i);
                if (alt == 4095) {
                    trace(kName, __LINE__, it::EP_NO_EPID, f, c, i);
                    continue;
                }
                epid = alt;
                trace(kName, __LINE__, it::EP_NEW_EPID, epid, f, c, i);
                setRegsLidInvalid = true;
            }
            int rc = map.addToMap(sma, epid, db_scn);
            if (rc != 0) {
                trace(kName, __LINE__, it::EP_ADD_FAILED, f, c, i, epid, db_scn, rc);
                continue;
            }
            if (!valid) {
                CecState::cec_state_t cs = CecState::cec_state_t::UNKNOWN;
                CS.getCecState(sma, cs);
                if (!SwitchInit::zeroScratchPads && db.getRouteTableValid(sma) != 20 &&
                    uint32_t(cs) > uint32_t(CecState::cec_state_t::DOWNLOAD)) {
                    if (VNM_Glob::isaSNM()) {
                        trace(kName, __LINE__, it::EP_MAKE_IT_SO, f, c, i);
                        auto e = std::make_unique<SMAEvent>(sma);
                        e->setEventType(1);
                        SMAEventList.push_back(std::move(e));
                    }
                    continue;
                }
                trace(kName, __LINE__, it::EP_FIRST_TIME, f, c, i);
                setRegsLidInvalid = true;
            }
            db.setEPid(sma, epid);
            if (scn != db_scn && VNM_Glob::isaSNM()) {
                auto* r = dynamic_cast<Vnm_MSG*>(NewMSG(VN_SMARECABLE));
                if (r != nullptr) {
                    r->hw.loc = sma;
                    r->epid = epid;
                    r->old_scn = scn;
                    r->new_scn = db_scn;
                    trace(kName, __LINE__, it::EP_RECABLE, f, c, i, epid, scn, db_scn);
                    recable_list.push_back(r);
                }
            }
            if (setRegsLidInvalid) j->setRegsLIDvalid(false);
        }
        for (Vnm_MSG* r : recable_list) pkt.ReQueueMsg(ROUTE_MSGQ, r);
        recable_list.clear();
    }
}

int VNM_Init::updateAdapterInitTbls() {
    static const char* const kName = "VNM_Init::updateAdapterInitTbls";
    for (auto& j : CSPInitList) {
        if (j->getUsageTag() == CSPInit::UCODE_DOWNLOAD) break;
        trace(kName, __LINE__, it::INIT_TBLS, unsigned(j->locid.frame), unsigned(j->locid.uid),
              j->StateStr(), j->CecStateStr(), int(j->MP_Regs_LID_Valid()),
              int(j->isRegsLidWriteInProgress()));
        const auto cs = j->getCecState();
        // A job still waiting for its window, or for the reads the window
        // brings (read again when lost), has not read its tables yet:
        // writes queued now would be answered before those reads, the count
        // that ends the write sequence would never reach its end, and a
        // valid table would be written again.
        if (!j->MP_Regs_LID_Valid() && j->getState() == CSPInit::CSP_INIT_IN_PROGRESS &&
            !j->isRegsLidWriteInProgress() && !j->findACK(BEGIN_DLOAD, 8) &&
            !j->isTableReadPending() &&
            (cs == CSPInit::DOWNLOAD || cs == CSPInit::IPL_READY || cs == CSPInit::IPL_DOWNLOAD)) {
            trace(kName, __LINE__, it::CALLING_CREATE, unsigned(j->locid.frame),
                  unsigned(j->locid.uid), j->CecStateStr(), int(j->MP_Regs_LID_Valid()));
            j->createRegsLID();
            j->setRegsLidWriteInProgress(true);
        }
        if (j->takeOverInProgress() && !j->isRegsLidWriteInProgress()) j->SmaNeedRoutes();
    }
    return 0;
}

int VNM_Init::updateCSPscratchpads() {
    for (auto& j : CSPInitList) {
        j->updateCSPscratchpad();
        j->printCSPscratchpad();
    }
    return 0;
}

int VNM_Init::updateDCAScratchPads() {
    static const char* const kName = "updateDCAScratchPads";
    DeviceDB db;
    std::list<loc_id_t> boards;
    db.ListLocationIDs(NSB, boards);
    trace(kName, __LINE__, it::NSBS_FOUND, kName, int(boards.size()));
    for (loc_id_t b : boards) {
        DCAscratch s;
        int rc = db.buildDCAscratchpad(b, s);
        if (rc != 0) {
            trace(kName, __LINE__, it::NO_SMA_PORTS, kName, unsigned(b.frame), unsigned(b.uid), rc);
            continue;
        }
        PrintDCAscratch(b, s);
        if (!builtSwitchesFromFile) {
            pkt.WriteFsm(b, s);
            pkt.QueueRequests(0);
        }
    }
    return 0;
}

// ------------------------------------------------------------------ the PROCESS_SMAS step

void VNM_Init::processSMAs() {
    static const char* const kName = "VNM_Init::main";
    constexpr int kNetConfigPoint = 612;
    if (!allCSPInfoRcvd()) return;
    traceit(it::ALL_LINK_INFO);
    if (cleanCSPInitList() != RC_SMAS_EXIST) return;
    if (cleanSMAEventList() == 8) {
        PrintSmaACKS();
        return;
    }
    DeviceDB db;
    db.dumpTable(LINK_TABLE, it::LNK_IDNWK);
    const int r = idNetworks(numComponents);
    if (r == 0) {
        netConfigFailing = false;
        idNetworksRC = 0;
        printSummary = true;
        trace(kName, __LINE__, it::IDNETWORKS, kName, r);
        db.setAllScns();
        db.dumpTable(LINK_TABLE, it::LNK_PROCESS);
        db.dumpTable(DEVICE_TABLE, it::DEV_PROCESS);
        dumpNetworkTable();
        checkMSSlist();
        updateEPmap();
        EP_map map;
        map.PrintEPmap();
        if (VNM_Glob::isaSNM()) {
            updateAdapterInitTbls();
            updateSwitchLocids();
            updateDCAScratchPads();
        } else {
            waitCSPInits();
        }
        updateCSPscratchpads();
        db.writeTopology();
        changeState(OPERATIONAL);
    } else if (!netConfigFailing) {
        // Once per spell of failures; the step is retried on every message.
        netConfigFailing = true;
        trace(kName, __LINE__, it::NETCONFIG_BEGIN, kNetConfigPoint);
        try {
            SNSystemEventLog e(4033, "NetConfigFailed", 0);
        } catch (int) {
            trace(kName, __LINE__, "%s", it::NETCONFIG_EXCEPTION);
        }
        trace(kName, __LINE__, it::NETCONFIG_FINISH, kName, kNetConfigPoint);
    }
    trace(kName, __LINE__, it::IDNETWORKS_RC, r);
}
