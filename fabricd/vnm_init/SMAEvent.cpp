// The adapter job base: outstanding requests and error replies.
#include "SMAEvent.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "CecState.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/initlog.h"
#include "init_texts.h"
#include "init_trace.h"
#include "jotter/trace_rec.h"
#include "quill/eventlog.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"

namespace st = smaevent_text;

namespace {

const InitTraceSource kSource{st::SOURCE_FILE, st::SOURCE_VERSION};

// The fixed logging points of the reset warning's "at line" texts.
constexpr int kResetWarnBegin = 268;
constexpr int kResetWarnFinish = 282;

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

int SMAEvent::TableCloseResp(CloseTableEntries_MSG* m) {
    log("SMAEvent::TableCloseResp", __LINE__, st::CLOSE_ENTERED, "SMAEvent::TableCloseResp",
        unsigned(m->fileid));
    if (VNM_Glob::isMyIp(m->hw.ip)) {
        removeACK(TBL_CLOSE, m->fileid);
        if (m->GetRet() != 0) {
            CSPpktError(m);
            return 0;
        }
    }
    if (m->fileid == 7 && (m->hw.user1 & 0x08)) {
        DeviceDB db;
        db.setScratchData(locid, SMAstate);
    }
    return 0;
}

void SMAEvent::CspBeginDownloadResp(CspBeginDownload_MSG* m) {
    // An adapter's own bring-in comes with the late adapters; here the
    // window's answer only settles the outstanding request.
    if (!VNM_Glob::isaSNM()) return;
    removeACK(BEGIN_DLOAD, 8);
    if (m->GetRet() != 0 && cspStatus(m) != 0x12) CSPpktError(m);
}
