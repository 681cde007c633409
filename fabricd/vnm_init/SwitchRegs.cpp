// The bring-up job's register programming: connection and error-report
// reads, receiver and diagnostics checks, the enables and the location ids.
#include <cstdarg>
#include <cstdio>

#include "Switch.h"
#include "fabricmap/devicedb.h"
#include "init_texts.h"
#include "init_trace.h"
#include "init_util.h"
#include "jotter/trace_rec.h"
#include "vnm/vnm_glob.h"

namespace rt = swreg_text;
using namespace swregs;

namespace {

const InitTraceSource kSource{switch_text::SOURCE_FILE, switch_text::SOURCE_VERSION};

// Zero entries are dropped, so a fixed-size group can hold fewer addresses than its slots. Address
// 0 itself can therefore never be requested through this helper.
template <size_t N>
std::vector<unsigned int> group(const std::array<uint32_t, N>& g) {
    std::vector<unsigned int> v;
    for (uint32_t a : g)
        if (a != 0) v.push_back(a);
    return v;
}

loc_id_t chipOf(loc_id_t board, unsigned chip) {
    board.chip = chip & 0xF;
    return board;
}

}  // namespace

// Asks all eight chips (mask 0xff) for the connection registers and records one ACK per address,
// not per chip; SwJtagReadResp likewise removes each address once. The state set here is the one
// sendEnables insists on.
int SwitchInit::sendReadConnx() {
    initTracef(kSource, TRACE_NOTIFY, "sendReadConnx", __LINE__, rt::READ_CONNX,
               "SwitchInit::sendReadConnx", unsigned(locid.frame), unsigned(locid.uid));
    for (const auto& g : CONNX_REGS) {
        std::vector<unsigned int> addrs = group(g);
        pkt.SwJtagRead(locid, 0xff, addrs, 0, 0);
        for (unsigned a : addrs) addACK(JREADCONNX, a);
    }
    pkt.QueueRequests(0);
    state = S_INIT_STARTED;
    return 0;
}

// Shares the JREADCONNX kind with the connection reads. The state is left alone: checkLocID, which
// calls this, moves it to S_INITIALIZED itself, and that decides whether SwJtagReadResp stores the
// replies or only verifies them.
int SwitchInit::sendReadErrRep() {
    initTracef(kSource, TRACE_NOTIFY, "sendReadErrRep", __LINE__, rt::READ_ERREP, "sendReadErrRep",
               unsigned(locid.frame), unsigned(locid.uid));
    for (const auto& g : ERREP_REGS) {
        std::vector<unsigned int> addrs = group(g);
        pkt.SwJtagRead(locid, 0xff, addrs, 0, 0);
        for (unsigned a : addrs) addACK(JREADCONNX, a);
    }
    pkt.QueueRequests(0);
    return 0;
}

// One register carries the receiver state of two neighbouring ports: with port 2, the first half
// is port 2 and the other half port 3. Returns 3 as soon as the database refuses a status, which
// leaves the second port unhandled if the first was refused.
int SwitchInit::checkRcvrStates(unsigned chip, unsigned port, frs_register_t& reg,
                                unsigned char /*user1*/) {
    const unsigned f = locid.frame, c = locid.uid;
    initTracef(kSource, COMMENTS, "checkRcvrStates", __LINE__, rt::RCVR_HEAD, "checkRcvrStates", f,
               c, chip, reg.value);
    DeviceDB db;
    loc_id_t my = chipOf(locid, chip);
    for (unsigned k = 0; k < 2; ++k) {
        unsigned p = port + k;
        RcvrVerdict v = rcvrVerdict(rcvrHalf(reg.value, k == 0));
        // Indexed by the numeric value of the verdict, so the order of these texts has to follow
        // the enumerators of RcvrVerdict.
        static const char* const kLine[] = {rt::RCVR_OPERATIONAL, rt::RCVR_DISABLED,
                                            rt::RCVR_DISCARDING, rt::RCVR_TIMING, rt::RCVR_UNKNOWN};
        initTracef(kSource, COMMENTS, "checkRcvrStates", __LINE__, kLine[int(v)], "checkRcvrStates",
                   f, c, chip, p);
        noteRcvr(chip, p, v);
        status_t s = UNKNOWN;
        // A verdict without a matching status leaves the port's database entry as it was.
        if (!rcvrStatus(v, s)) continue;
        int rc = db.setStatus(my, p, s);
        if (rc != 0) {
            syseventf(rt::RCVR_REFUSED, rc, f, c, chip, p);
            return 3;
        }
    }
    return 0;
}

// The action depends on the register value and on the number of managers listed. Only a refused
// database update gives a nonzero result, which makes SwJtagReadResp stop working through its
// reply.
int SwitchInit::checkDiagStat(unsigned chip, unsigned value) {
    initTracef(kSource, COMMENTS, "checkDiagStat", __LINE__, rt::DIAG_HEAD, chip, value,
               value & 0x80000000u);
    std::vector<HsRegisterItem> managers;
    VNM_Glob::GetHsRegLst(managers);
    switch (diagAction(value, managers.size())) {
        case DiagAction::BadValue:
            initTracef(kSource, TRACE_NOTIFY, "checkDiagStat", __LINE__, rt::DIAG_BAD,
                       "checkDiagStat", value);
            return 0;
        case DiagAction::NotRunning:
            return 0;
        case DiagAction::ResetDiags:
            initTracef(kSource, TRACE_NOTIFY, "checkDiagStat", __LINE__, rt::DIAG_RESET,
                       "checkDiagStat");
            // Clears the register on this one chip: chip 3 gives mask 0x08. The ACK is taken back
            // by SwJtagWriteResp.
            pkt.SwJtagWrite(locid, static_cast<uchar>(1u << chip), {{R_DIAGSTAT, 0}}, 0, 0);
            addACK(JWRITE, R_DIAGSTAT);
            pkt.QueueRequests(0);
            return 0;
        case DiagAction::RecordState: {
            DeviceDB db;
            loc_id_t my = chipOf(locid, chip);
            int rc = db.setSwitchDiagState(my, static_cast<unsigned short>(diagState(value)));
            if (rc != 0) {
                syseventf(rt::DIAG_REFUSED, rc, unsigned(locid.frame), unsigned(locid.uid), chip);
                return 3;
            }
            return 0;
        }
    }
    return 0;
}

int SwitchInit::sendEnables() {
    initTracef(kSource, TRACE_NOTIFY, "sendEnables", __LINE__, rt::ENABLES_HEAD, "sendEnables",
               int(state), unsigned(locid.network), unsigned(locid.plane), unsigned(locid.type),
               unsigned(locid.frame), unsigned(locid.uid));
    // Runs once per start: S_ENABLE below turns a second call into a no-op, and a board that
    // checkLocID has already moved to S_INITIALIZED gets no enables at all.
    if (state != S_INIT_STARTED) return 0;
    state = S_ENABLE;
    DeviceDB db;
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t chip = chipOf(locid, c);
        // SwitchPowerStatusResp recorded POWERED_ON. A chip whose status has changed since, for
        // instance to BAD_LOCATION_ID in checkLocID, is left out of the mask and receives none of
        // the writes.
        status_t s = db.getStatus(chip);
        if (s != POWERED_ON) {
            initTracef(kSource, TRACE_NOTIFY, "sendEnables", __LINE__, rt::ENABLES_CHIP,
                       unsigned(locid.uid), c, int(s));
            continue;
        }
        switch_init_state |= static_cast<uint8_t>(1u << c);
        locids[c] = chip.to_u32();
        db.setStatus(chip, INITIALIZED);
        for (unsigned p = 0; p < 8; ++p) {
            status_t ls = db.getStatus(chip, p);
            // Only these two statuses are raised; a port marked WRAPPED or BAD_NEIGHBOR, for
            // example, keeps its mark.
            if (ls == RCVR_GOOD || ls == PENDING_NBR_INFO) db.setStatus(chip, p, INITIALIZED);
        }
    }
    if (switch_init_state == 0) {
        initTracef(kSource, TRACE_NOTIFY, "sendEnables", __LINE__, rt::ENABLES_NONE,
                   unsigned(locid.frame), unsigned(locid.uid));
        return 0;
    }
    initTracef(kSource, TRACE_NOTIFY, "sendEnables", __LINE__, rt::ENABLES_MASK,
               unsigned(switch_init_state));
    const uchar mask = switch_init_state;
    // The table goes out as two writes of nine rows, each followed by three reads of three
    // addresses. In the second pass rows holds entries 9 to 17, and k = 2 reads back rows[6] to
    // rows[8], which are entries 15 to 17. SwJtagReadResp passes the values read back to
    // verifyEnableReg.
    for (size_t half = 0; half < 2; ++half) {
        std::vector<frs_register_t> rows(ENABLE_REGS.begin() + 9 * half,
                                         ENABLE_REGS.begin() + 9 * (half + 1));
        pkt.SwJtagWrite(locid, mask, rows, 0, 0);
        for (const frs_register_t& r : rows) addACK(JWRITE, r.addr);
        for (size_t k = 0; k < 3; ++k) {
            std::vector<unsigned int> addrs;
            for (size_t i = 3 * k; i < 3 * k + 3; ++i) addrs.push_back(rows[i].addr);
            pkt.SwJtagRead(locid, mask, addrs, 0, 0);
            for (unsigned a : addrs) addACK(JREAD, a);
        }
    }
    std::vector<unsigned int> sync;
    // The list is packed, with one value per chip in the mask in ascending order: mask 0x05 yields
    // the values of chips 0 and 2 and nothing for chip 1.
    for (unsigned c = 0; c < 8; ++c)
        if (mask & (1u << c)) sync.push_back(link_sync_err_rep[c]);
    // This register goes separately because its value differs from chip to chip, while the rows
    // above are the same for every chip in the mask.
    pkt.SwJtagMulti(locid, mask, R_ERREP_24, sync, 0, 0);
    addACK(JWRITED, R_ERREP_24);
    pkt.SwJtagRead(locid, mask, {R_ERREP_24}, 0, 0);
    addACK(JREAD, R_ERREP_24);
    pkt.QueueRequests(0);
    return 0;
}

// Compares a value read back with the one sendEnables wrote. A difference is only traced: nothing
// is written again, and neither state nor database changes.
void SwitchInit::verifyEnableReg(unsigned chip, frs_register_t reg) {
    if (reg.addr == R_ERREP_24) {
        uint32_t want = chip < 8 ? link_sync_err_rep[chip] : REG24_DEFAULT;
        if (reg.value != want)
            initTracef(kSource, TRACE_NOTIFY, "verifyEnableReg", __LINE__, rt::VERIFY_24,
                       "verifyEnableReg", chip, reg.addr, reg.value, want);
        return;
    }
    uint32_t want = 0;
    if (!enableValue(reg.addr, want)) {
        initTracef(kSource, TRACE_NOTIFY, "verifyEnableReg", __LINE__, rt::VERIFY_NOROW, reg.addr);
        return;
    }
    if (reg.value != want)
        initTracef(kSource, TRACE_NOTIFY, "verifyEnableReg", __LINE__, rt::VERIFY_DIFF, chip,
                   reg.addr, reg.value, want);
}

// The flag is raised before the network is looked up, so it is also true when the board has no
// network and nothing is written.
int SwitchInit::updateSwitchLocids() {
    loc_updates_sent = true;
    // The location ids are built from this copy, while the write itself is addressed with locid.
    loc_id_t board = locid;
    DeviceDB db;
    if (db.getNetworkPlane(board) == DeviceDB::DB_NO_NETWORK) {
        initTracef(kSource, TRACE_NOTIFY, "updateSwitchLocids", __LINE__, rt::LOCIDS_NONE,
                   "updateSwitchLocids", unsigned(board.network), unsigned(board.plane),
                   unsigned(board.frame), unsigned(board.uid));
        return 0;
    }
    initTracef(kSource, TRACE_NOTIFY, "updateSwitchLocids", __LINE__, rt::LOCIDS_WITH,
               "updateSwitchLocids", unsigned(board.network), unsigned(board.plane),
               unsigned(board.frame), unsigned(board.uid));
    std::vector<unsigned int> values;
    // Eight values in chip order, alike except for the chip field, so that each chip can later be
    // recognised by checkLocID.
    for (unsigned c = 0; c < 8; ++c) values.push_back(chipOf(board, c).to_u32());
    pkt.SwJtagMulti(locid, 0xff, R_LOCID, values, 0, 0);
    addACK(JWRITED, R_LOCID);
    pkt.QueueRequests(0);
    return 0;
}

// Covers just the chips in switch_init_state and stops at the first refusal. It hands back the
// database's own code, unlike the register checks, which turn a refusal into 3.
int SwitchInit::updateDevDB() {
    DeviceDB db;
    for (unsigned c = 0; c < 8; ++c) {
        if ((switch_init_state & (1u << c)) == 0) continue;
        loc_id_t chip = chipOf(locid, c);
        int rc = db.setStatuses(chip, INITIALIZED);
        if (rc != 0) {
            syseventf(rt::DEVDB_REFUSED, rc, unsigned(locid.frame), unsigned(locid.uid), c);
            return rc;
        }
    }
    return 0;
}
