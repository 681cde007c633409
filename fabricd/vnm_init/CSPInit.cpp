// The CEC bring-up job: system and link information, download window,
// service-processor tables and scratchpad, adapters that need routes.
#include "CSPInit.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "CecState.h"
#include "Switch.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "fabricmap/initlog.h"
#include "init_texts.h"
#include "init_trace.h"
#include "init_util.h"
#include "jotter/trace_rec.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

namespace ct = cspinit_text;
namespace tt = tod_text;
using CS_t = CecState::cec_state_t;

namespace {

bool isEmptyLoc(loc_id_t l) {
    uint32_t w = l.to_u32();
    if (l.type == SMA) w &= ~(0xFu << 24);
    return w == 0;
}

bool goodNbrStatus(status_t s) {
    return s == POWERED_ON || s == PENDING_NBR_INFO || s == RCVR_GOOD || s == INITIALIZED;
}

// The tables the bring-up reads: the scratchpad's rows, the MP-flag
// table's 112 bytes at 32 and the microcode level at 8.
struct TableRead {
    unsigned table, offset, bytes;
    const char* name;
};
constexpr TableRead kTableReads[] = {
    {csptbl::SCRATCH, 0, csptbl::SCRATCH_BYTES, ct::SCRATCH_NAME},
    {csptbl::MP_FLAGS, 0x20, 0x70, ct::MP_FLAGS_NAME},
    {csptbl::UCODE, 8, 8, ct::UCODE_LEVEL_NAME},
};

const TableRead* tableRead(unsigned table) {
    for (const TableRead& r : kTableReads)
        if (r.table == table) return &r;
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ table bytes

SMAstate_t csptbl::decodeRow(const uint8_t* p) {
    SMAstate_t s;
    s.scn = uint16_t(p[0] | p[1] << 8);
    s.epid = uint16_t(p[2] | p[3] << 8);
    s.network = p[4];
    s.valid = p[5];
    s.unused[0] = p[6];
    s.unused[1] = p[7];
    return s;
}

void csptbl::encodeRow(const SMAstate_t& s, uint8_t* p) {
    p[0] = uint8_t(s.scn);
    p[1] = uint8_t(s.scn >> 8);
    p[2] = uint8_t(s.epid);
    p[3] = uint8_t(s.epid >> 8);
    p[4] = s.network;
    p[5] = s.valid;
    p[6] = s.unused[0];
    p[7] = s.unused[1];
}

uint32_t csptbl::getWord(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void csptbl::putWord(uint32_t v, uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// ------------------------------------------------------------------ identity

CecState::cec_state_t CSPInit::toTable(cec_state_t s) {
    switch (s) {
        case UNKNOWN:
            return CS_t::UNKNOWN;
        case INITIAL:
            return CS_t::INITIAL;
        case SMAS_CONFIGD:
            return CS_t::SMAS_CONFIGD;
        case DOWNLOAD:
            return CS_t::DOWNLOAD;
        case TABLES_LOCKED:
            return CS_t::TABLES_LOCKED;
        case IPL_READY:
            return CS_t::IPL_READY;
        case IPL_DOWNLOAD:
            return CS_t::IPL_DOWNLOAD;
    }
    return CS_t::UNKNOWN;
}

CSPInit::CSPInit(unsigned network_, unsigned plane, unsigned type, unsigned frame, unsigned cage)
    : SMAEvent(network_, plane, type, frame, cage) {
    physid.fill(4095);
}

CSPInit::CSPInit(loc_id_t loc) : SMAEvent(loc) { physid.fill(4095); }

const char* CSPInit::StateStr(csp_state_t s) {
    return unsigned(s) <= CSP_INIT ? ct::STATE_NAMES[s] : ct::UNDEFINED;
}

const char* CSPInit::CecStateStr(cec_state_t s) {
    return unsigned(s) <= IPL_DOWNLOAD ? ct::CEC_STATE_NAMES[s] : ct::UNDEFINED;
}

void CSPInit::changeState(const char* caller, csp_state_t s) {
    log(caller, __LINE__, ct::STATE_CHANGE, caller, StateStr(), StateStr(s));
    state = s;
}

void CSPInit::changeCecState(const char* caller, cec_state_t s) {
    log(caller, __LINE__, ct::CEC_STATE_CHANGE, caller, CecStateStr(), CecStateStr(s));
    cec_state = s;
}

void CSPInit::setBothCecStates(const char* caller, cec_state_t s) {
    changeCecState(caller, s);
    CS.changeCecState(locid, toTable(s));
}

loc_id_t CSPInit::adapterLoc(unsigned chip) const {
    loc_id_t l = locid;
    l.type = SMA;
    l.chip = chip & 0xF;
    return l;
}

void CSPInit::printACKs() {
    log("CSPInit::printACKs", __LINE__, ct::ACKS_HEAD, unsigned(locid.frame), unsigned(locid.uid),
        operationCount);
    printAckLists();
}

// ------------------------------------------------------------------ requests

void CSPInit::queueTableRead(unsigned table, uint8_t user1, bool acks) {
    TableRereads[table] = 0;
    sendTableRead(table, user1, acks);
}

// One of the bring-up's reads.  A takeover's read (correlator 2) is one
// more the takeover waits for.
void CSPInit::sendTableRead(unsigned table, uint8_t user1, bool acks) {
    const TableRead* r = tableRead(table);
    if (r == nullptr) return;
    pkt.OpenReadTable(locid, table, user1);
    pkt.ReadTableEntries(locid, table, r->offset, r->bytes, user1);
    pkt.CloseTableEntries(locid, table, 0x80, user1, 0);
    if (acks) {
        addACK(TBL_OPEN, table);
        addACK(TBL_READ, table);
        addACK(TBL_CLOSE, table);
        if (table == csptbl::SCRATCH)
            ScratchReadPending = true;
        else
            operationCount += 3;
        if (user1 == 2) TakeOverDataOutstanding += 3;
    }
    pkt.QueueRequests(0);
}

// The CSP holds a table read only between its open and its close, and the
// three have gone out together: a read sent again alone would come after
// the close and be refused.  So the whole read goes again, as often as the
// queries that bring a CEC in.  Without the rows the adapters would take
// new endpoint ids; without the MP flags a valid adapter init table would
// be written again; without the level a CEC at its listed level would be
// flashed again.
void CSPInit::readTableAgain(unsigned table, uint8_t user1) {
    static const char* const kName = "CSPInit::readTableAgain";
    const TableRead* r = tableRead(table);
    if (r == nullptr || (user1 != 0 && user1 != 2) || TableRereads[table] >= csptbl::QUERY_RESENDS)
        return;
    ++TableRereads[table];
    log(kName, __LINE__, ct::TABLE_REREAD, kName, r->name, unsigned(locid.frame),
        unsigned(locid.uid));
    sendTableRead(table, user1, true);
}

void CSPInit::releaseWindow(const char* caller) {
    int c = CS.releaseWindow(locid, pkt, VNM_Glob::isaSNM());
    log(caller, __LINE__, ct::WINDOW_COUNT, caller, unsigned(locid.frame), unsigned(locid.uid), c);
}

// ------------------------------------------------------------------ system and link information

void CSPInit::GetCspSysInfoResp(GetCspSysInfo_MSG* m) {
    static const char* const kName = "CSPInit::GetCspSysInfoResp";
    log(kName, __LINE__, ct::SYSINFO, kName, unsigned(locid.frame), unsigned(locid.uid),
        unsigned(m->stateInfo));
    removeACK(GET_SYS, 7);
    if (cec_state != UNKNOWN) {
        log(kName, __LINE__, ct::INTERVENING, kName, CecStateStr());
        return;
    }
    if (!m->adapters_ready()) {
        setBothCecStates(kName, INITIAL);
        if (SwitchInit::zeroScratchPads) return;
        log(kName, __LINE__, ct::INFO_READS, kName, unsigned(locid.frame), unsigned(locid.uid));
        queueTableRead(csptbl::SCRATCH, 1, false);
        return;
    }
    setBothCecStates(kName, SMAS_CONFIGD);
    queueLinkInfo();
    if (m->csp_table_access() && m->past_download_window()) {
        setBothCecStates(kName, IPL_READY);
        if (!SwitchInit::zeroScratchPads) queueTableRead(csptbl::SCRATCH, 0, true);
        // A window left open is ended unless a task already writes in it
        // (the route task, an internal command): its release ends it then.
        // A backup ends none: the CEC has one window for every manager, and
        // its end would close the one the master writes in.
        CS.endUnused(locid, CecStates::endThrough(pkt, locid));
        log(kName, __LINE__, ct::ENQUEUE_CHKCSPERR, kName, unsigned(locid.frame),
            unsigned(locid.uid));
        if (MSG* r = NewMSG(VN_CHKCSPERR)) {
            r->hw.loc = adapterLoc(0);
            pkt.ReQueueMsg(RECOV_MSGQ, r);
        }
        return;
    }
    if (m->csp_table_access() && VNM_Glob::isaSNM()) {
        int c = takeWindow(0, 0);
        log(kName, __LINE__, ct::EXTEND_WINDOW, kName, unsigned(locid.frame), unsigned(locid.uid),
            int(csptbl::WINDOW_TIMEOUT));
        log(kName, __LINE__, ct::USE_COUNT, kName, unsigned(locid.frame), unsigned(locid.uid), c);
        return;
    }
    setBothCecStates(kName, TABLES_LOCKED);
}

// A lost or refused reply is asked for again by the transfer layer before
// the job gives the adapters up: nothing else would ask the CEC again
// until its next alert.
void CSPInit::queueLinkInfo() {
    pkt.GetSmaLinkInfo(locid);
    addACK(GET_LINK, 6);
    pkt.QueueRequests(csptbl::QUERY_RESENDS);
}

int CSPInit::GetSMALinkInfoResp(GetSmaLinkInfo_MSG* m) {
    static const char* const kName = "CSPInit::GetSMALinkInfoResp";
    log(kName, __LINE__, ct::MASKS, kName, unsigned(locid.frame), unsigned(locid.uid),
        m->SMApresent, m->SMAfunctional);
    removeACK(GET_LINK, 6);
    int r = -1;
    unsigned good_chip = 9;
    bool good_switch_connection = false;
    DeviceDB db;
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t sma = adapterLoc(c);
        sma.network = 0;
        sma.plane = 0;
        if (!m->isPresent(c)) {
            log(kName, __LINE__, ct::NOT_PRESENT, kName, c);
            continue;
        }
        if (db.DeviceChipExists(sma) == 4)
            db.createSMAEntries(sma);
        else
            log(kName, __LINE__, ct::ENTRIES_EXIST, kName, unsigned(sma.frame), unsigned(sma.uid),
                c);
        if (!m->isFunctional(c)) {
            log(kName, __LINE__, ct::NOT_FUNCTIONAL, kName, c, unsigned(sma.frame),
                unsigned(sma.uid));
            db.setStatus(sma, ERROR);
            db.setStatus(sma, 0, ERROR);
            db.setStatus(sma, 1, ERROR);
            continue;
        }
        ++r;
        sma_present_mask = uint16_t(sma_present_mask | (0x8000u >> c));
        SMAlink_t link;
        const size_t record = m->RecordOf(c);
        if (m->Extract(record, link) != 0) {
            log(kName, __LINE__, ct::NO_RECORD, kName, c, r);
            continue;
        }
        DumpLinkInfoPacket(kName, unsigned(record), c, link, m);
        if (!isEmptyLoc(link.SMAloc) &&
            (link.SMAloc.frame != sma.frame || link.SMAloc.uid != sma.uid ||
             link.SMAloc.chip != sma.chip)) {
            log(kName, __LINE__, ct::BAD_LOCID, kName, link.SMAloc.to_u32());
            continue;
        }
        functional[c] = true;
        physid[c] = uint16_t(link.getEPid());
        network[c] = uint16_t(link.getNetwork());
        if (link.link0Timing) {
            if (good_chip > 8) good_chip = c;
            if (primary_osc == 8) primary_osc = preferredOsc[c];
        }
        if (link.link1Timing) {
            loc_id_t nbr = link.port1_nbr_loc;
            db.linkNeighbors(sma, 1, nbr, 1);
            db.setStatus(sma, 1, INITIALIZED);
            OnboardTimed[c] = true;
        } else {
            log(kName, __LINE__, ct::P1_NOT_TIMING, kName, unsigned(sma.frame), unsigned(sma.uid),
                c);
            if (c % 2 == 1) {
                loc_id_t p = adapterLoc(c - 1);
                p.network = 0;
                p.plane = 0;
                OnboardTimed[c - 1] = false;
                loc_id_t none{};
                none.type = SMA;
                db.setNeighbor(p, 1, none, 1);
                db.setStatus(sma, 1, INITIALIZATION_FAILED);
                db.setStatus(p, 1, INITIALIZATION_FAILED);
            }
        }
        auto badNbr = [&](const loc_id_t& n) {
            log(kName, __LINE__, ct::INVALID_NBR, unsigned(sma.frame), unsigned(sma.uid), c,
                unsigned(n.network), unsigned(n.plane), unsigned(n.type), unsigned(n.frame),
                unsigned(n.uid), unsigned(n.chip));
        };
        if (isEmptyLoc(link.port1_nbr_loc)) badNbr(link.port1_nbr_loc);
        if (link.link0Timing && link.port0_nbr_loc.frame != 0) {
            SwPortTimed[c] = true;
            loc_id_t nbr = link.port0_nbr_loc;
            const unsigned nport = link.port0_nbr_port;
            if (INITdebug)
                log(kName, __LINE__, ct::LINKING, unsigned(sma.frame), unsigned(sma.uid),
                    unsigned(nbr.frame), unsigned(nbr.uid), unsigned(nbr.chip), nport);
            if (db.linkNeighbors(sma, 0, nbr, nport) == 0) {
                if (goodNbrStatus(db.getStatus(nbr, nport))) {
                    db.setStatus(sma, 0, INITIALIZED);
                    db.setStatus(nbr, nport, INITIALIZED);
                    good_switch_connection = true;
                } else {
                    db.setStatus(sma, 0, RCVR_GOOD);
                }
            }
            db.setStatus(sma, INITIALIZED);
        } else if (!link.link0Timing) {
            db.setStatus(sma, 0, DISABLED);
            if (INITdebug)
                log(kName, __LINE__, ct::P0_NOT_TIMING, unsigned(sma.frame), unsigned(sma.uid), c);
        }
        if (isEmptyLoc(link.port0_nbr_loc)) badNbr(link.port0_nbr_loc);
    }
    if (sma_present_mask == 0) {
        log(kName, __LINE__, ct::NO_SMAS, unsigned(locid.frame), unsigned(locid.uid));
        changeState(kName, CSP_NO_SMAS);
    }
    if (good_chip < 8 && good_switch_connection) {
        log(kName, __LINE__, ct::TOD_READS, kName, good_chip);
        if (cec_state == SMAS_CONFIGD && !VNM_Glob::isaSNM())
            changeState(kName, CSP_TRACKING_DOWNLOAD);
    } else {
        changeState(kName, CSP_NO_SWITCHLINKS);
    }
    if (state == CSP_INIT_IN_PROGRESS && cec_state == IPL_READY && sma_present_mask != 0 &&
        VNM_Glob::isaSNM()) {
        int c = takeWindow(0, 0);
        log(kName, __LINE__, ct::BUMP_WINDOW, kName, unsigned(locid.frame), unsigned(locid.uid), c);
        log(kName, __LINE__, ct::SEND_BEGIN, kName, unsigned(locid.frame), unsigned(locid.uid),
            int(csptbl::WINDOW_TIMEOUT));
    }
    CecSummary.setTotalSmas(locid, unsigned(r + 1));
    return sma_present_mask != 0 ? 7 : 0;
}

void CSPInit::DumpLinkInfoPacket(const char* caller, unsigned record, unsigned chip, SMAlink_t& l,
                                 GetSmaLinkInfo_MSG* m) {
    log(caller, __LINE__, ct::DUMP_HEAD, unsigned(locid.frame), unsigned(locid.uid), chip);
    log(caller, __LINE__, ct::DUMP_TIMING, unsigned(l.link0Timing), unsigned(l.link1Timing),
        unsigned(l.port0_link_enable), unsigned(l.port0_port_enable), unsigned(l.port1_link_enable),
        unsigned(l.port1_port_enable), l.getEPid(), l.getNetwork());
    log(caller, __LINE__, ct::DUMP_SMALOC, unsigned(l.SMAloc.frame), unsigned(l.SMAloc.uid),
        unsigned(l.SMAloc.chip));
    log(caller, __LINE__, ct::DUMP_P0, unsigned(l.port0_nbr_loc.frame),
        unsigned(l.port0_nbr_loc.uid), unsigned(l.port0_nbr_loc.chip), unsigned(l.port0_nbr_port));
    log(caller, __LINE__, ct::DUMP_P1, unsigned(l.port1_nbr_loc.frame),
        unsigned(l.port1_nbr_loc.uid), unsigned(l.port1_nbr_loc.chip), unsigned(l.port1_nbr_port));
    log(caller, __LINE__, ct::DUMP_PHYSID, unsigned(l.physicalID_reg));
    if (record < m->smainfo.size()) {
        const SmaLinkInfo& r = m->smainfo[record];
        log(caller, __LINE__, ct::DUMP_MAC0, static_cast<unsigned long long>(r.mac0a),
            static_cast<unsigned long long>(r.mac0status));
        log(caller, __LINE__, ct::DUMP_MAC1, static_cast<unsigned long long>(r.mac1a),
            static_cast<unsigned long long>(r.mac1status));
    }
}

// ------------------------------------------------------------------ asyncs

void CSPInit::SMAConfigured() {
    static const char* const kName = "CSPInit::SMAConfigured";
    setBothCecStates(kName, SMAS_CONFIGD);
    log(kName, __LINE__, ct::SEND_LINKINFO, kName);
    queueLinkInfo();
}

void CSPInit::BeginDownload(CSP_ASYNC_MSG*) {
    static const char* const kName = "CSPInit::BeginDownload";
    if (cec_state == UNKNOWN) SMAConfigured();
    if (!VNM_Glob::isaSNM()) return;
    int c = takeWindow(0, 0);
    log(kName, __LINE__, ct::BUMP_WINDOW, kName, unsigned(locid.frame), unsigned(locid.uid), c);
    log(kName, __LINE__, ct::SEND_BEGIN, kName, unsigned(locid.frame), unsigned(locid.uid),
        int(csptbl::WINDOW_TIMEOUT));
}

void CSPInit::EndDownload(CSP_ASYNC_MSG*) {
    static const char* const kName = "CSPInit::EndDownload";
    if (cec_state == UNKNOWN) {
        log(kName, __LINE__, "%s", ct::END_LINKINFO);
        queueLinkInfo();
    }
    changeCecState(kName, TABLES_LOCKED);
    changeState(kName, CSP_WAIT_FOR_READY);
}

void CSPInit::IPL_Ready(CSP_ASYNC_MSG*) {
    static const char* const kName = "CSPInit::IPL_Ready";
    if (cec_state == UNKNOWN) {
        log(kName, __LINE__, ct::SEND_LINKINFO, kName);
        queueLinkInfo();
    }
    writeAdapterTODregs();
    setBothCecStates(kName, IPL_READY);
    changeState(kName, CSP_INIT);
}

void CSPInit::CspBeginDownloadResp(CspBeginDownload_MSG* m) {
    static const char* const kName = "CSPInit::CspBeginDownloadResp";
    changeCecState(kName, cec_state == IPL_READY ? IPL_DOWNLOAD : DOWNLOAD);
    if (!VNM_Glob::isaSNM()) return;
    removeACK(BEGIN_DLOAD, 8);
    if (m->hw.user1 == csptbl::UCODE_BEGIN) {
        writeUcodeImage();
        return;
    }
    if (SwitchInit::zeroScratchPads) resetCSPtables();
    if (ScratchUnwritten) {
        log(kName, __LINE__, ct::SCRATCH_AGAIN, kName, unsigned(locid.frame), unsigned(locid.uid));
        writeCSPscratchpad();
    }
    const uint8_t corr = m->hw.user1 == 2 ? 2 : 0;
    log(kName, __LINE__, ct::READ_BYTES, kName, 0x70u, 0x20u, csptbl::MP_FLAGS);
    queueTableRead(csptbl::MP_FLAGS, corr, true);
    queueTableRead(csptbl::UCODE, 0, true);
    // Only a bring-up still to write its adapter init table gives the use
    // back at the end of that write.  A CEC whose tables were done (locked
    // again after its download, or no longer being brought up: also a CEC
    // that booted while a takeover's window was being granted) gets nothing
    // written in this window: its use goes back now, and the window closes
    // behind the reads above, which go to the CEC before the end.  A booted
    // CEC is IPL-ready again, so the job ends once the reads are in (left
    // in its post-IPL download state, the job was never done, and the
    // bring-up never came back to operational).
    if (state != CSP_INIT_IN_PROGRESS || (corr != 2 && RegsLidWriteInProgress)) {
        TakeOverUseHeld = false;
        releaseWindow(kName);
        if (cec_state == IPL_DOWNLOAD) changeCecState(kName, IPL_READY);
    }
}

void CSPInit::windowRefused() {
    // The use went back with the refusal.
    TakeOverUseHeld = false;
    removeACK(BEGIN_DLOAD, 8);
    changeState("CSPInit::windowRefused", CSP_INIT_ERRORS);
}

// ------------------------------------------------------------------ takeover

void CSPInit::ReadTakeoverData() {
    static const char* const kName = "CSPInit::ReadTakeoverData";
    log(kName, __LINE__, ct::EXTEND_WINDOW, kName, unsigned(locid.frame), unsigned(locid.uid),
        int(csptbl::WINDOW_TIMEOUT));
    const int c = takeWindow(2, 0);
    TakeOverUseHeld = c > 0;
    log(kName, __LINE__, ct::TAKEOVER_READS, kName, unsigned(locid.frame), unsigned(locid.uid), c);
    queueTableRead(csptbl::SCRATCH, 2, true);
    TakeOverCheck = true;
    TookOver = true;
}

// ------------------------------------------------------------------ routes

void CSPInit::SmaNeedRoutes() {
    static const char* const kName = "CSPInit::SmaNeedRoutes";
    auto* m = new SmaNeedRoutes_MSG;
    CS_t cs = CS_t::UNKNOWN;
    CS.getCecState(locid, cs);
    DeviceDB db;
    for (unsigned c = 0; c < 8; ++c) {
        const bool notValid = RouteTableValid[c] == 0 || SMAstate[c].valid != 1;
        const bool early =
            SwitchInit::zeroScratchPads || uint32_t(cs) < uint32_t(CS_t::TABLES_LOCKED);
        if (!notValid || !early) continue;
        loc_id_t sma = adapterLoc(c);
        sma.network = 0;
        sma.plane = 0;
        db.getNetworkPlane(sma);
        unsigned short epid = 4095;
        db.getEPid(sma, epid);
        log(kName, __LINE__, ct::NEEDS_ROUTE_CHIP, kName, c, RouteTableValid[c],
            unsigned(SMAstate[c].valid), unsigned(epid), unsigned(sma.network));
        if (sma.network != 0 && epid != 0xFFF) {
            log(kName, __LINE__, ct::PUSHING, kName, unsigned(sma.frame), unsigned(sma.uid), c,
                unsigned(sma.network), unsigned(sma.plane));
            m->sma_list.push_back(sma);
        }
    }
    if (m->sma_list.empty()) {
        delete m;
        if (CS.endUnused(locid, CecStates::endThrough(pkt, locid)))
            log(kName, __LINE__, ct::ROUTES_CURRENT, kName, unsigned(locid.frame),
                unsigned(locid.uid));
    } else {
        m->hw.msgtype = VN_SMANEEDSROUTES;
        m->hw.loc = adapterLoc(0);
        log(kName, __LINE__, ct::ENQUEUE_NEEDS_ROUTES, int(m->sma_list.size()));
        pkt.ReQueueMsg(ROUTE_MSGQ, m);
    }
    // The takeover's use of the window it asked for goes back as every other
    // use does: the last one ends the window (above, the held use left the
    // window to its release), so it does not stay open with no user.  So it
    // does when no write sequence took it over, whether or not the adapter
    // init table counted valid (a table not valid on a CEC that booted
    // meanwhile, or whose window ended, is not written: the use stayed held
    // and the window open, and with the count never back to 0 no later
    // user's release ended a window of the CEC again).
    if (TakeOverCheck) {
        if (TakeOverUseHeld) releaseWindow(kName);
        TakeOverUseHeld = false;
        TakeOverCheck = false;
    }
}

// ------------------------------------------------------------------ primary adapter

unsigned CSPInit::selectPrimarySMA() const {
    for (const auto& pr : preferredChip) {
        const unsigned a = pr[0], p = pr[1];
        if (isPresent(a) && functional[a] && OnboardTimed[a] && SwPortTimed[a] && SwPortTimed[p])
            return a;
    }
    return 8;
}

// ------------------------------------------------------------------ link enables

void CSPInit::toggleSmaLinkEnables(GetSmaLinkInfo_MSG* m) {
    for (unsigned c = 0; c < 8; ++c) {
        if (!m->isPresent(c) || !m->isFunctional(c)) continue;
        log("CSPInit::toggleSmaLinkEnables", __LINE__, ct::SEND_TOGGLES,
            "CSPInit::toggleSmaLinkEnables", c);
        sendToggles(c);
        readLocidRegs(c);
    }
}

void CSPInit::sendToggles(unsigned chip) {
    const loc_id_t sma = adapterLoc(chip);
    std::vector<MP_Regs_Cmd_t> v;
    for (uint32_t reg : {mpreg::MAC0_CFGA, mpreg::MAC1_CFGA}) {
        MP_Regs_Cmd_t a;
        a.setChipID(sma);
        a.setCmd(CMD_RWM);
        a.setAddr(reg);
        a.setLocid(sma);
        a.dataMask = 0x060FFFFFFFF00000ull;
        MP_Regs_Cmd_t b = a;
        b.regval = 0x0600000000000000ull;
        b.dataMask = 0x0600000000000000ull;
        v.push_back(a);
        v.push_back(b);
    }
    log("sendToggles", __LINE__, ct::TOGGLE_MASK, 143360, 0x060FFFFFFFF00000ull,
        0x000FFFFFFFF00000ull, 0x0600000000000000ull);
    pkt.AccessSCOMRegister(sma, v, 16, 0);
    pkt.QueueRequests(0);
}

void CSPInit::readLocidRegs(unsigned chip) {
    const loc_id_t sma = adapterLoc(chip);
    std::vector<MP_Regs_Cmd_t> v;
    for (uint32_t reg : {mpreg::MAC0_CFGA, mpreg::MAC1_CFGA}) {
        MP_Regs_Cmd_t r;
        r.setChipID(sma);
        r.setCmd(CMD_READ);
        r.setAddr(reg);
        v.push_back(r);
    }
    pkt.AccessSCOMRegister(sma, v, 16, 0);
    pkt.QueueRequests(0);
}

// ------------------------------------------------------------------ table replies

// Each reply of a takeover read, received or failed, is one fewer to wait
// for: the bring-up waits for them all, so a lost or refused one must not
// hold it for good; the job goes on without that table's data.
void CSPInit::takeoverReplied(unsigned table, uint8_t user1) {
    if (user1 == 2 && (table == csptbl::MP_FLAGS || table == csptbl::SCRATCH))
        --TakeOverDataOutstanding;
}

int CSPInit::TableOpenReadResp(OpenReadTable_MSG* m) {
    static const char* const kName = "CSPInit::TableOpenReadResp";
    const unsigned t = m->fileid;
    if (!awaited(TBL_OPEN, t, m->hw.user1, kName)) return 0;
    removeACK(TBL_OPEN, t);
    takeoverReplied(t, m->hw.user1);
    if (m->GetRet() != 0) {
        CSPpktError(m);
        if (t == csptbl::MP_FLAGS || t == csptbl::UCODE) --operationCount;
        return 0;
    }
    log(kName, __LINE__, ct::ENTERED_TABLE, kName, unsigned(locid.frame), unsigned(locid.uid), t);
    if (t == csptbl::MP_FLAGS || t == csptbl::UCODE) {
        --operationCount;
        log(kName, __LINE__, ct::OPCOUNT, kName, operationCount);
    } else if (t != csptbl::SCRATCH && t != csptbl::INIT_TABLE) {
        log(kName, __LINE__, ct::INVALID_FILEID, kName, t);
    }
    return 0;
}

int CSPInit::TableReadResp(ReadTableEntries_MSG* m) {
    static const char* const kName = "CSPInit::TableReadResp";
    const unsigned t = m->fileid;
    if (!awaited(TBL_READ, t, m->hw.user1, kName)) return 0;
    removeACK(TBL_READ, t);
    takeoverReplied(t, m->hw.user1);
    if (m->GetRet() != 0 || m->dataoffset == nullptr) {
        CSPpktError(m);
        if (t == csptbl::MP_FLAGS || t == csptbl::UCODE) --operationCount;
        if (t == csptbl::SCRATCH) ScratchReadPending = false;
        readTableAgain(t, m->hw.user1);
        return 0;
    }
    const uint8_t* d = m->dataoffset;
    const unsigned n = m->bytecount;
    DeviceDB db;
    if (t == csptbl::MP_FLAGS) {
        auto word = [&](unsigned i) { return 4 * i + 4 <= n ? csptbl::getWord(d + 4 * i) : 0u; };
        log(kName, __LINE__, ct::LID_VALID, kName, word(1), word(0));
        if (word(0) != 0) {
            std::string flags = ct::PATH_FLAGS;
            for (unsigned c = 0; c < 8; ++c) {
                RouteTableValid[c] = word(20 + c);
                loc_id_t sma = adapterLoc(c);
                sma.network = 0;
                sma.plane = 0;
                db.setRouteTableValid(sma, RouteTableValid[c]);
                flags += " " + std::to_string(RouteTableValid[c]);
            }
            flags += "\n";
            log(kName, __LINE__, "%s", flags.c_str());
        }
        if (word(1) != 0) {
            MP_RegsLIDvalid = true;
            for (unsigned c = 0; c < 8; ++c)
                if (SMAstate[c].valid != 0 && !functional[c]) MP_RegsLIDvalid = false;
        }
        --operationCount;
    } else if (t == csptbl::SCRATCH) {
        ScratchReadPending = false;
        EP_map map;
        for (unsigned c = 0; c < 8 && 8 * c + 8 <= n; ++c) {
            SMAstate[c] = csptbl::decodeRow(d + 8 * c);
            if (!SMAstate[c].isValid()) continue;
            loc_id_t sma = adapterLoc(c);
            sma.network = 0;
            sma.plane = 0;
            db.setScratchData(sma, SMAstate[c]);
            unsigned short scn = 0, epid = 0;
            loc_id_t withNet = sma;
            withNet.network = SMAstate[c].network & 7;
            if (map.getEPinfo(withNet, scn, epid) != 0 && map.getEPinfo(withNet, scn, epid) != 1) {
                log(kName, __LINE__, ct::ADD_EPMAP, kName, unsigned(sma.frame), unsigned(sma.uid),
                    c);
                map.addInfoEntries(withNet, SMAstate[c].epid);
            }
        }
        log(kName, __LINE__, ct::READ_SCRATCH, kName);
        printCSPscratchpad();
        map.PrintEPmap();
    } else if (t == csptbl::UCODE) {
        std::string level(reinterpret_cast<const char*>(d), std::min(8u, n));
        level = level.substr(0, level.find('\0'));
        CS.changeUcodeLevel(locid, level);
        --operationCount;
    } else if (t != csptbl::INIT_TABLE) {
        log(kName, __LINE__, ct::READ_INVALID_FILEID, t);
    }
    return 0;
}

void CSPInit::tableWriteFailed() {
    ++RegsTableWriteErrors;
    if (state != CSP_INIT_ERRORS) changeState("CSPInit::tableWriteFailed", CSP_INIT_ERRORS);
    if (--operationCount == 0) {
        RegsLidWriteInProgress = true;
        releaseWindow("CSPInit::tableWriteFailed");
    }
}

void CSPInit::lidWriteFailed() {
    LidWriteErrors = true;
    if (state != CSP_INIT_ERRORS) changeState("CSPInit::lidWriteFailed", CSP_INIT_ERRORS);
    if (--operationCount == 0) {
        RegsLidWriteInProgress = true;
        releaseWindow("CSPInit::lidWriteFailed");
    }
}

int CSPInit::TableOpenWriteResp(OpenWriteTable_MSG* m) {
    static const char* const kName = "CSPInit::TableOpenWriteResp";
    const unsigned t = m->fileid;
    // The microcode table's open is given back too: a job left waiting for
    // it would never be cleaned out.
    if (!awaited(TBL_OPEN, t, m->hw.user1, kName)) return 0;
    removeACK(TBL_OPEN, t);
    if (m->GetRet() != 0) {
        CSPpktError(m);
        if (t == csptbl::SCRATCH) ScratchUnwritten = true;
        if (t == csptbl::INIT_TABLE) tableWriteFailed();
        if (t == csptbl::MP_FLAGS && m->hw.user1 != 16) lidWriteFailed();
        return 0;
    }
    log(kName, __LINE__, ct::ENTERED_TABLE, kName, unsigned(locid.frame), unsigned(locid.uid), t);
    if (t == csptbl::MP_FLAGS) {
        if (m->hw.user1 == 16) return 0;
        --operationCount;
        log(kName, __LINE__, ct::OPCOUNT, kName, operationCount);
        if (operationCount == 0) lidSequenceClosed();
    } else if (t == csptbl::INIT_TABLE) {
        RegsLidWriteResp();
    } else if (t != csptbl::SCRATCH && t != csptbl::UCODE) {
        log(kName, __LINE__, ct::INVALID_FILEID, kName, t);
    }
    return 0;
}

int CSPInit::TableWriteResp(WriteTableEntries_MSG* m) {
    static const char* const kName = "CSPInit::TableWriteResp";
    const unsigned t = m->fileid;
    // The microcode loads share one entry, given back with the last answer.
    if (!awaited(TBL_WRITE, t, m->hw.user1, kName)) return 0;
    if (t == csptbl::UCODE) {
        // A failed load counts as an error, so a broken image is never
        // recorded as the new level.
        if (m->GetRet() != 0) CSPpktError(m);
        ucodeWriteAnswered(m->GetRet() == 0);
        return 0;
    }
    removeACK(TBL_WRITE, t);
    if (m->GetRet() != 0) {
        CSPpktError(m);
        if (t == csptbl::SCRATCH) ScratchUnwritten = true;
        if (t == csptbl::INIT_TABLE) tableWriteFailed();
        if (t == csptbl::MP_FLAGS && m->hw.user1 != 16) lidWriteFailed();
        return 0;
    }
    log(kName, __LINE__, ct::ENTERED_TABLE, kName, unsigned(locid.frame), unsigned(locid.uid), t);
    if (t == csptbl::MP_FLAGS) {
        if (m->hw.user1 == 16) return 0;
        --operationCount;
        log(kName, __LINE__, ct::OPCOUNT, kName, operationCount);
        if (operationCount == 0) lidSequenceClosed();
    } else if (t == csptbl::INIT_TABLE) {
        RegsLidWriteResp();
    } else if (t != csptbl::SCRATCH) {
        log(kName, __LINE__, ct::WRITE_INVALID_FILEID, t);
    }
    return 0;
}

// The LID-valid write's last reply came in: the window use of the sequence
// goes back and the adapters that need routes are named.
void CSPInit::lidSequenceClosed() {
    static const char* const kName = "CSPInit::lidSequenceClosed";
    RegsLidWriteInProgress = true;
    if (LidWriteErrors) {
        releaseWindow(kName);
        return;
    }
    routesAfterWindow(kName);
}

// The bring-up's use of the window goes back and the adapters that need
// routes are named; with none and no other user the window closes.
void CSPInit::routesAfterWindow(const char* caller) {
    int c = CS.endWindow(locid);
    log(caller, __LINE__, ct::WINDOW_COUNT, caller, unsigned(locid.frame), unsigned(locid.uid), c);
    SmaNeedRoutes();
}

void CSPInit::RegsLidWriteResp() {
    static const char* const kName = "CSPInit::RegsLidWriteResp";
    --operationCount;
    log(kName, __LINE__, ct::OPCOUNT, kName, operationCount);
    if (operationCount != 0) return;
    if (RegsTableWriteErrors != 0) {
        // The last reply of a failed table write: the sequence ends here.
        RegsLidWriteInProgress = true;
        releaseWindow(kName);
        return;
    }
    uint8_t words[8];
    csptbl::putWord(1, words);
    csptbl::putWord(1, words + 4);
    log(kName, __LINE__, ct::WRITING_VALID, kName, 1u, 1u, 0x20u);
    LidWriteErrors = false;
    pkt.OpenWriteTable(locid, csptbl::MP_FLAGS, 32, 8, 0x81, 0, 0);
    addACK(TBL_OPEN, csptbl::MP_FLAGS);
    pkt.WriteTableEntries(locid, csptbl::MP_FLAGS, 0, 8, words, 0, 0);
    addACK(TBL_WRITE, csptbl::MP_FLAGS);
    pkt.CloseTableEntries(locid, csptbl::MP_FLAGS, 1, 8, 0);
    addACK(TBL_CLOSE, csptbl::MP_FLAGS);
    operationCount += 3;
    log(kName, __LINE__, ct::SENDING_FLAGS, kName, operationCount);
    pkt.QueueRequests(0);
}

int CSPInit::TableCloseResp(CloseTableEntries_MSG* m) {
    static const char* const kName = "CSPInit::TableCloseResp";
    const unsigned t = m->fileid;
    log(kName, __LINE__, ct::CLOSE_ENTERED, kName, t);
    const uint8_t corr = m->hw.user1;
    if (!awaited(TBL_CLOSE, t, corr, kName)) return 0;
    removeACK(TBL_CLOSE, t);
    takeoverReplied(t, corr);
    if (t == csptbl::UCODE) {
        // The close of the microcode window, or of the level's read.
        if (m->GetRet() != 0) CSPpktError(m);
        if (corr == csptbl::UCODE_CLOSE)
            ucodeClosed(m->GetRet() == 0);
        else
            --operationCount;
        return 0;
    }
    if (m->GetRet() != 0) {
        CSPpktError(m);
        if (t == csptbl::SCRATCH && corr == 8) ScratchUnwritten = true;
        if (t == csptbl::INIT_TABLE) tableWriteFailed();
        if (t == csptbl::MP_FLAGS && corr == 8) lidWriteFailed();
        if (t == csptbl::MP_FLAGS && corr != 8 && corr != 16) --operationCount;
        return 0;
    }
    if (t == csptbl::INIT_TABLE) {
        RegsLidWriteResp();
    } else if (t == csptbl::MP_FLAGS) {
        if (corr == 16) return 0;
        --operationCount;
        if (corr != 8) return 0;
        if (operationCount == 0) lidSequenceClosed();
        if (LidWriteErrors) return 0;
        if (cec_state == IPL_READY) {
            changeState(kName, CSP_INIT);
        } else if (cec_state == IPL_DOWNLOAD) {
            changeCecState(kName, IPL_READY);
            changeState(kName, CSP_INIT);
        } else {
            changeState(kName, CSP_WAIT_FOR_READY);
        }
    } else if (t == csptbl::SCRATCH) {
        if (corr != 8) return 0;
        DeviceDB db;
        for (unsigned c = 0; c < 8; ++c) {
            loc_id_t sma = adapterLoc(c);
            sma.network = 0;
            sma.plane = 0;
            db.setScratchData(sma, SMAstate[c]);
        }
        if (cec_state == IPL_DOWNLOAD) {
            changeCecState(kName, IPL_READY);
        } else if (cec_state != IPL_READY) {
            log(kName, __LINE__, ct::WHAT_TO_DO, kName, CecStateStr());
            return 0;
        }
        if (MP_RegsLIDvalid) tablesCurrent(kName);
    } else {
        log(kName, __LINE__, ct::INVALID_FILEID, kName, t);
    }
    return 0;
}

// ------------------------------------------------------------------ table writes

int CSPInit::createRegsLID() {
    static const char* const kName = "CSPInit::createRegsLID";
    unsigned char id = 0;
    tod_personality = MSSlist.getPersonality(locid, id);
    locid.network = 0;
    locid.plane = 0;
    DeviceDB db;
    db.getNetworkPlane(locid);
    loc_id_t tloc = locid;
    tloc.type = SMA;
    // The write sequence's end gives a takeover's use back.
    TakeOverUseHeld = false;
    AdapInitTbl = std::make_unique<MP_Regs>(tloc, tod_personality, id, csptbl::TABLE_ROWS);
    MP_Regs& tbl = *AdapInitTbl;
    tbl.sma_present_mask = sma_present_mask;
    auto fail = [&](const char* fmt) {
        log(kName, __LINE__, fmt, kName, unsigned(locid.frame), unsigned(locid.uid));
        AdapInitTbl.reset();
        if (state != CSP_INIT_ERRORS) changeState(kName, CSP_INIT_ERRORS);
        releaseWindow(kName);
        return 18;
    };
    const int bytes = tbl.getTblStorage();
    if (bytes == 0) return fail(ct::NO_STORAGE);
    log(kName, __LINE__, ct::TABLE_SIZE, bytes, csptbl::TABLE_ROWS);
    primary_osc = selectPrimarySMA();
    if (tbl.buildTable(primary_osc, todEngineeringChangeOn) < 0) return fail(ct::TABLE_OVERFLOW);
    const int rows = tbl.rowsWritten();
    pkt.OpenWriteTable(locid, csptbl::INIT_TABLE, 32, csptbl::TABLE_WINDOW, 0xC1, 0, 0);
    addACK(TBL_OPEN, csptbl::INIT_TABLE);
    ++operationCount;
    for (int at = 0; at < rows; at += csptbl::ROWS_PER_WRITE) {
        const int load = std::min(csptbl::ROWS_PER_WRITE, rows - at);
        const unsigned off = unsigned(at) * MP_REGS_CMD_BYTES;
        log(kName, __LINE__, ct::WRITE_LOAD, kName, load, off, unsigned(at));
        pkt.WriteTableEntries(locid, csptbl::INIT_TABLE, off, unsigned(load) * MP_REGS_CMD_BYTES,
                              tbl.bytes(at), 0, 0);
        pkt.QueueRequests(0);
        addACK(TBL_WRITE, csptbl::INIT_TABLE);
        ++operationCount;
    }
    pkt.CloseTableEntries(locid, csptbl::INIT_TABLE, 1, 0, 0);
    pkt.QueueRequests(0);
    addACK(TBL_CLOSE, csptbl::INIT_TABLE);
    ++operationCount;
    tbl.printAdapterInitEntries(rows);
    return 0;
}

int CSPInit::updateCSPscratchpad() {
    static const char* const kName = "CSPInit::updateCSPscratchpad";
    DeviceDB db;
    EP_map map;
    bool changed = false;
    for (unsigned c = 0; c < 8; ++c) {
        if (!isPresent(c)) continue;
        loc_id_t sma = adapterLoc(c);
        sma.network = 0;
        sma.plane = 0;
        db.getNetworkPlane(sma);
        if (sma.network == 0) {
            log(kName, __LINE__, ct::NO_NETWORK, kName, unsigned(sma.frame), unsigned(sma.uid), c);
            continue;
        }
        unsigned short scn = 4095, epid = 4095;
        int rc = map.getEPinfo(sma, scn, epid);
        if (rc < 0) {
            log(kName, __LINE__, ct::EPINFO_FAILURE, kName, rc, unsigned(sma.frame),
                unsigned(sma.uid), c);
            continue;
        }
        SMAstate_t& row = SMAstate[c];
        if (row.isValid()) {
            if (row.scn != scn) {
                row.scn = scn;
                changed = true;
            }
        } else {
            row.scn = scn;
            row.epid = epid;
            row.network = uint8_t(sma.network);
            row.valid = 1;
            changed = true;
        }
    }
    if (!VNM_Glob::isaSNM()) return 0;
    if (changed) {
        log(kName, __LINE__, ct::UPDATING_SCRATCH, kName, unsigned(locid.frame),
            unsigned(locid.uid));
        writeCSPscratchpad();
    } else if (MP_RegsLIDvalid) {
        tablesCurrent(kName);
    }
    return 0;
}

// The adapter init table is valid and the scratchpad rows are current: no
// table write follows in the window the bring-up took, so no write's end
// gives its use back.  It goes back here; the window closes behind the
// reads that may still be going.
void CSPInit::tablesCurrent(const char* caller) {
    const bool useHeld = state == CSP_INIT_IN_PROGRESS && !RegsLidWriteInProgress && !TookOver &&
                         !findACK(BEGIN_DLOAD, 8) && CS.getWindowUseCount(locid) > 0;
    changeState(caller, CSP_INIT);
    if (useHeld) routesAfterWindow(caller);
}

void CSPInit::writeCSPscratchpad() {
    ScratchUnwritten = false;
    uint8_t bytes[csptbl::SCRATCH_BYTES];
    for (unsigned c = 0; c < 8; ++c) csptbl::encodeRow(SMAstate[c], bytes + 8 * c);
    pkt.OpenWriteTable(locid, csptbl::SCRATCH, 0, csptbl::SCRATCH_BYTES, 0x81, 0, 0);
    addACK(TBL_OPEN, csptbl::SCRATCH);
    pkt.WriteTableEntries(locid, csptbl::SCRATCH, 0, csptbl::SCRATCH_BYTES, bytes, 0, 0);
    addACK(TBL_WRITE, csptbl::SCRATCH);
    pkt.CloseTableEntries(locid, csptbl::SCRATCH, 1, 8, 0);
    addACK(TBL_CLOSE, csptbl::SCRATCH);
    pkt.QueueRequests(0);
}

void CSPInit::printCSPscratchpad() {
    initTracef(InitTraceSource{ct::SOURCE_FILE, ct::SOURCE_VERSION}, COMMENTS,
               "CSPInit::printCSPscratchpad", __LINE__, ct::SCRATCH_HEAD, unsigned(locid.frame),
               unsigned(locid.uid));
    for (unsigned c = 0; c < 8; ++c)
        initTracef(InitTraceSource{ct::SOURCE_FILE, ct::SOURCE_VERSION}, COMMENTS,
                   "CSPInit::printCSPscratchpad", __LINE__, ct::SCRATCH_ROW, c,
                   unsigned(SMAstate[c].network), unsigned(SMAstate[c].epid),
                   unsigned(SMAstate[c].scn), unsigned(SMAstate[c].valid));
}

void CSPInit::resetCSPtables() {
    static const char* const kName = "CSPInit::resetCSPtables";
    log(kName, __LINE__, ct::ZEROING, kName, unsigned(locid.frame), unsigned(locid.uid));
    pkt.OpenWriteTable(locid, csptbl::MP_FLAGS, 32, 160, 0xC1, 16, 0);
    pkt.CloseTableEntries(locid, csptbl::MP_FLAGS, 1, 16, 0);
    pkt.QueueRequests(0);
}

int CSPInit::setRouteTableFlagsValid() {
    uint8_t bytes[112] = {};
    for (unsigned w = 0; w < 28; ++w) {
        const bool one = w < 2 || (w >= 4 && w < 12) || w >= 20;
        csptbl::putWord(one ? 1 : 0, bytes + 4 * w);
    }
    pkt.OpenWriteTable(locid, csptbl::MP_FLAGS, 32, 112, 0x81, 16, 0);
    pkt.WriteTableEntries(locid, csptbl::MP_FLAGS, 0, 112, bytes, 16, 0);
    pkt.CloseTableEntries(locid, csptbl::MP_FLAGS, 1, 16, 0);
    pkt.QueueRequests(0);
    return 0;
}

// ------------------------------------------------------------------ time-of-day roles

void CSPInit::sendScom(std::vector<MP_Regs_Cmd_t> v, const char* title) {
    for (const MP_Regs_Cmd_t& e : v) addACK(e.cmd != CMD_READ ? SCOM_WRITE : SCOM_READ, e.SCOMaddr);
    pkt.AccessSCOMRegister(locid, v, 0, 0);
    pkt.QueueRequests(0);
    if (title == nullptr) return;
    log("CSPInit::sendScom", __LINE__, "%s", title);
    PrintScomVecPlain(v);
}

void CSPInit::writeAdapterTODregs() {
    static const char* const kName = "CSPInit::writeAdapterTODregs";
    log(kName, __LINE__, tt::WRITE_TOD, kName, unsigned(locid.frame), unsigned(locid.uid));
    unsigned char id = 0;
    loc_id_t l = locid;
    const tod_type r = MSSlist.getPersonality(l, id);
    primary_osc = selectPrimarySMA();
    std::vector<unsigned> chips;
    DeviceDB db;
    db.getSMAchips(locid, chips);
    std::vector<unsigned> networksGiven;
    for (unsigned c : chips) {
        loc_id_t sma = adapterLoc(c);
        if (r == TOD_MASTER || r == TOD_BACKUP) {
            const bool given = std::find(networksGiven.begin(), networksGiven.end(),
                                         unsigned(locid.network)) != networksGiven.end();
            if (c == primary_osc && !given) {
                networksGiven.push_back(locid.network);
                if (r == TOD_MASTER)
                    writeTODmasterRegs(sma, id);
                else
                    writeTODbackupRegs(sma, id);
            } else {
                writeTODslaveRegs(sma);
            }
        } else if (r == TOD_SLAVE) {
            writeTODslaveRegs(sma);
        }
    }
    writeAdapterTOD = false;
}

void CSPInit::writeTODmasterRegs(loc_id_t sma, unsigned char id) {
    static const char* const kName = "CSPInit::writeTODmasterRegs";
    log(kName, __LINE__, tt::MAKE_MASTER, kName, unsigned(sma.frame), unsigned(sma.uid),
        unsigned(sma.chip), unsigned(id));
    sendScom(mpreg::todMasterCmds(sma, id, static_cast<uint32_t>(std::time(nullptr))),
             tt::MASTER_VEC);
}

void CSPInit::writeTODbackupRegs(loc_id_t sma, unsigned char id) {
    static const char* const kName = "CSPInit::writeTODbackupRegs";
    log(kName, __LINE__, tt::MAKE_BACKUP, kName, unsigned(sma.frame), unsigned(sma.uid),
        unsigned(sma.chip), unsigned(id));
    sendScom(mpreg::todBackupCmds(sma, id), tt::BACKUP_VEC);
}

void CSPInit::writeTODslaveRegs(loc_id_t sma) {
    static const char* const kName = "CSPInit::writeTODslaveRegs";
    log(kName, __LINE__, tt::MAKE_SLAVE, kName, unsigned(sma.frame), unsigned(sma.uid),
        unsigned(sma.chip));
    sendScom(mpreg::todSlaveCmds(sma), tt::SLAVE_VEC);
}

void CSPInit::sendTODreads(unsigned chip) {
    loc_id_t sma = adapterLoc(chip);
    std::vector<MP_Regs_Cmd_t> v;
    for (uint32_t a : {mpreg::TOD_VALUE, mpreg::TOD_BACKUP_ENABLE, mpreg::TOD_MASTER_SLAVE,
                       mpreg::TOD_MASTER_ID, mpreg::TOD_GENERAL}) {
        MP_Regs_Cmd_t e;
        e.setChipID(sma);
        e.setCmd(CMD_READ);
        e.setAddr(a);
        v.push_back(e);
    }
    sendScom(v, nullptr);
    pkt.OpenReadTable(locid, csptbl::INIT_TABLE, 0);
    addACK(TBL_OPEN, csptbl::INIT_TABLE);
    pkt.ReadTableEntries(locid, csptbl::INIT_TABLE, 64, 512, 0);
    addACK(TBL_READ, csptbl::INIT_TABLE);
    pkt.CloseTableEntries(locid, csptbl::INIT_TABLE, 0x80, 0, 0);
    addACK(TBL_CLOSE, csptbl::INIT_TABLE);
    pkt.QueueRequests(0);
}

void CSPInit::SCOMregResp(SCOMRegister_MSG* m) {
    static const char* const kName = "SCOMregResp";
    for (const MP_Regs_Cmd_t& e : m->scomlist) {
        removeACK(e.cmd != CMD_READ ? SCOM_WRITE : SCOM_READ, e.SCOMaddr);
        log(kName, __LINE__, tt::SCOM_RESPONSE, kName, unsigned(e.cmd), e.SCOMaddr);
    }
    if (m->GetRet() != 0) {
        SMAEvent::CSPpktError(m);
        return;
    }
    // The flags hold for the entries after them: the read order puts the
    // value, backup and master registers first.
    bool valid = false, master = false, backup = false;
    loc_id_t l = locid;
    for (const MP_Regs_Cmd_t& e : m->scomlist) {
        if (e.cmd == CMD_WRITE || e.cmd == CMD_RWM) continue;
        log(kName, __LINE__, tt::SCOM_READ, kName, e.SCOMaddr,
            static_cast<unsigned long long>(e.regval));
        const bool bit63 = (e.regval >> 63) != 0;
        const unsigned char id = static_cast<unsigned char>(e.regval >> 60);
        switch (e.SCOMaddr) {
            case mpreg::TOD_VALUE:
                valid = valid || bit63;
                break;
            case mpreg::TOD_MASTER_SLAVE:
                master = master || bit63;
                break;
            case mpreg::TOD_BACKUP_ENABLE:
                backup = backup || bit63;
                break;
            case mpreg::TOD_MASTER_ID:
                if (MSSlist.isEmpty() && valid) MSSlist.addMaster(id);
                break;
            case mpreg::TOD_GENERAL:
                if (backup) {
                    MSSlist.addToList(l, id, TOD_BACKUP);
                    MSSlist.setFunctional(l);
                } else if (master) {
                    if (MSSlist.isEmpty() && MSSlist.getMasterid() != id)
                        log(kName, __LINE__, tt::MASTER_ID_WRONG, kName,
                            unsigned(MSSlist.getMasterid()), unsigned(id));
                    MSSlist.setMasterLoc(l, id);
                }
                break;
            default:
                break;
        }
    }
}
