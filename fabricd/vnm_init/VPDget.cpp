#include "VPDget.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "buildVPD.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/initlog.h"
#include "init_texts.h"
#include "init_trace.h"
#include "jotter/trace_rec.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/pktlib.h"
#include "vpd_images.h"

namespace vt = vpd_text;

namespace {

const InitTraceSource kSource{vt::GET_SOURCE, vt::GET_VERSION};

#define GTRACE(entity, ...) initTracef(kSource, TRACE_NOTIFY, entity, __LINE__, __VA_ARGS__)

constexpr short kMtmsLength = 15;
constexpr short kImageLength = 256;
constexpr uint8_t kMtmsFru = 1;
constexpr uint8_t kFirstRiser = 160;

}  // namespace

bool VPDget::weCare(uint8_t f) {
    return (f >= 128 && f <= 131) || (f >= 136 && f <= 138) || f == 144 || f == 145 ||
           (f >= 160 && f <= 175) || f == 232;
}

int VPDget::sendVPDreads() {
    const uint8_t side = static_cast<uint8_t>(BPAnum);
    switch (locid.type) {
        case SMA:
            reads_initiated = true;
            pkt.GetSmaVpd(locid);
            ++ack_count;
            vb.initVPD(locid, 2);
            break;
        case BPA:
        case CHASSIS:
            vb.initVPD(locid, int(FRUids.size()) + 1);
            reads_initiated = true;
            // A frame's two power assemblies have the same FRU ids: each
            // side's reads go to the assembly that listed them, and the
            // side comes back in the reply.
            pkt.ReadEEPROM(locid, kMtmsFru, 0, kMtmsLength, kMtmsFru, side, vport);
            ++ack_count;
            for (uint8_t f : FRUids) {
                pkt.ReadEEPROM(locid, f, 0, kImageLength, f, side, vport);
                ++ack_count;
            }
            break;
        default:
            GTRACE("sendVPDreads", vt::SEND_BAD_TYPE, unsigned(locid.type), unsigned(locid.frame),
                   unsigned(locid.uid));
            break;
    }
    pkt.QueueRequests(0);
    return 0;
}

int VPDget::handleVPDresp(MSG* m) {
    static const char* const kName = "handleVPDresp";
    --ack_count;
    const int rc = m->GetRet();
    int result = 0;
    bool log_errors = true;
    if (rc >= 5 && rc <= 7) {
        GTRACE(kName, vt::REMOTE_ERROR, kName, rc, unsigned(locid.frame), unsigned(locid.uid));
        result = -1;
    } else if (rc == 4) {
        GTRACE(kName, vt::FRAME_DOWN, kName, unsigned(locid.frame));
        DeviceDB db;
        loc_id_t l = locid;
        db.setStatuses(l, UNREACHABLE_ON_SERVICE_NETWORK);
        result = -1;
        log_errors = false;
    }
    // A failed read still counts: its FRU is one without VPD, so the
    // device's record is stored when its last reply comes.
    switch (locid.type) {
        case BPA:
        case CHASSIS: {
            auto* r = dynamic_cast<BPA_MSG*>(m);
            uint8_t none[vpdimg::IMAGE_SIZE] = {0xFF};
            uint8_t* data = r != nullptr ? r->bpa.b : none;
            const uint8_t tag = m->hw.user1;
            GTRACE(kName, vt::RESP, unsigned(locid.network), unsigned(locid.plane),
                   unsigned(locid.frame), unsigned(locid.uid), unsigned(locid.type), unsigned(tag));
            if (rc != 0) data[0] = 0xFF;
            if (writesToVPD) {
                // A riser plugged later: a failed read leaves it without VPD.
                vb.addRiserVPD(locid, data, tag);
                ack_count = 0;
            } else {
                vb.processData(locid, data, tag, BPAnum, log_errors);
            }
            if (ack_count <= 0) writesToVPD = true;
            return result;
        }
        case SMA: {
            if (m->hw.msgtype == CSP_GETCECMTMS) {
                auto* c = dynamic_cast<GetCECMTMS_MSG*>(m);
                if (rc != 0 || c == nullptr)
                    cec_mtms[0] = 0xFF;
                else
                    std::memcpy(cec_mtms, c->mtms, sizeof cec_mtms);
                return result;
            }
            auto* v = dynamic_cast<GetSmaVpd_MSG*>(m);
            uint8_t none[vpdimg::IMAGE_SIZE] = {0xFF};
            uint8_t* data = v != nullptr ? v->VPData : none;
            if (rc != 0) data[0] = 0xFF;
            vb.processData(locid, data, buildVPD::SMA_FRU_ID, 0, log_errors);
            vb.processData(locid, cec_mtms, buildVPD::CEC_MTMS_ID, 0, log_errors);
            writesToVPD = true;
            return result;
        }
        default:
            GTRACE(kName, vt::RESP_BAD_TYPE, unsigned(locid.type), unsigned(locid.frame),
                   unsigned(locid.uid));
            return 0;
    }
}

int VPDget::riserCardPlugged(int riser, int plug_event) {
    if (riser < 0 || riser > 15) return 0;
    const uint8_t id = static_cast<uint8_t>(kFirstRiser + riser);
    if (plug_event == 1) {
        if (reads_initiated) {
            pkt.ReadEEPROM(locid, id, 0, kImageLength, id, static_cast<uint8_t>(BPAnum), vport);
            pkt.QueueRequests(0);
            // While the first collection runs the read is one more reply
            // of it, so the collection does not end one reply early.
            if (!writesToVPD) {
                ++ack_count;
                vb.expectMore(locid, 1);
            }
        } else {
            FRUids.push_back(id);
        }
    } else if (plug_event == 0) {
        if (reads_initiated) {
            vb.removeRiserVPD(locid, riser);
        } else {
            auto it = std::find(FRUids.begin(), FRUids.end(), id);
            if (it != FRUids.end()) FRUids.erase(it);
        }
    }
    return 0;
}

void VPDget::printIt() const {
    char side[32] = "";
    if (locid.type == BPA) std::snprintf(side, sizeof side, vt::PRINT_BPA, BPAnum);
    GTRACE("", vt::PRINT, unsigned(locid.frame), unsigned(locid.uid), unsigned(locid.type), side,
           int(reads_initiated), ack_count);
    char line[256];
    int n = std::snprintf(line, sizeof line, vt::PRINT_FRUS, int(FRUids.size()));
    for (uint8_t f : FRUids) {
        if (n < 0 || size_t(n) >= sizeof line - 6) break;
        n += std::snprintf(line + n, sizeof line - size_t(n), " %x ", unsigned(f));
    }
    if (n >= 0 && size_t(n) < sizeof line - 1) std::strcat(line, "\n");
    initTraceLine(kSource, TRACE_NOTIFY, "", __LINE__, line);
}
