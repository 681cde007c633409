// The bring-up job's replies: power status, risers, scratchpad, JTAG reads,
// writes and multi-writes, and the checks of the registers they carry.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "Switch.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "init_texts.h"
#include "init_trace.h"
#include "init_util.h"
#include "jotter/trace_rec.h"
#include "quill/eventlog.h"
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"

namespace rp = swrep_text;
using namespace swregs;

// One flag shared by all boards. When set, kickSwitch resets the board's scratchpad, and on the
// SNM checkLocID no longer takes a location id with a network as proof that the board is already
// initialised.
bool SwitchInit::zeroScratchPads = false;

namespace {

const InitTraceSource kSource{switch_text::SOURCE_FILE, switch_text::SOURCE_VERSION};

// Fixed numbers of the event-log points, as the "at line" texts show them.
constexpr int kRisErrorPoint = 412;
constexpr int kInitBegPoint = 436;
constexpr int kBadLocidPoint = 958;

// The event log throws an int when it cannot take an entry; the handler
// goes on either way.
template <class F>
void eventLog(const char* entity, const char* what, F&& f) {
    // Building the log entry happens inside f, so an int thrown by its constructor ends here. An
    // exception of another type would still leave this function.
    try {
        f();
    } catch (int) {
        initTracef(kSource, TRACE_NOTIFY, entity, __LINE__, rp::EVENTLOG_FAILED, entity, what);
    }
}

loc_id_t chipOf(loc_id_t board, unsigned chip) {
    board.chip = chip & 0xF;
    return board;
}

// A reply does not say which request it answers: connection and error-report reads are recorded as
// JREADCONNX, the read-back of the enables as JREAD. Both kinds are therefore tried.
void removeRead(Switch& j, unsigned addr) {
    j.removeACK(Switch::JREADCONNX, addr);
    j.removeACK(Switch::JREAD, addr);
}

// The first chip with values, -1 when none.
int firstChip(const std::array<std::vector<frs_register_t>, 8>& regvals) {
    for (int c = 0; c < 8; ++c)
        if (!regvals[c].empty()) return c;
    return -1;
}

}  // namespace

// ------------------------------------------------------------------ Switch

int Switch::DCApktError(DCA_MSG* reply) {
    // The return code is passed through unchanged so that callers can return it directly. Only
    // code 4 has effects beyond tracing: it changes the database and the state.
    int rc = reply->GetRet();
    const DCA_PKT& d = reply->dca;
    switch (rc) {
        case 8:
        case 5:
            // The top bit of status0 separates the two texts: 0x84 is traced as malformed, 0x04 as
            // an error with its three status values.
            if (d.status0 & 0x80)
                initTracef(kSource, TRACE_NOTIFY, "DCApktError", __LINE__, rp::REMOTE_MALFORMED,
                           "DCApktError");
            else
                initTracef(kSource, TRACE_NOTIFY, "DCApktError", __LINE__, rp::REMOTE_ERROR,
                           "DCApktError", d.status0, d.status1, d.status2);
            break;
        case 1:
            initTracef(kSource, TRACE_NOTIFY, "DCApktError", __LINE__, rp::HWS_ERROR,
                       "DCApktError");
            break;
        case 4: {
            initTracef(kSource, TRACE_NOTIFY, "DCApktError", __LINE__, rp::FRAME_DOWN,
                       "DCApktError", unsigned(locid.frame));
            DeviceDB db;
            loc_id_t l = locid;
            db.setStatuses(l, UNREACHABLE_ON_SERVICE_NETWORK);
            state = S_FRAME_DOWN;
            break;
        }
        default:
            break;
    }
    return rc;
}

// Removes stale back references before a link is recorded anew. Suppose the database pairs A port
// 1 with B port 2, and A now reports C port 3: B port 2 still points at A port 1 and is zeroed,
// and the same is done for C's former partner. The entries of A and C themselves are left for the
// caller's linkNeighbors. The result is always true.
bool Switch::consistencyCheck(loc_id_t& loc, unsigned port, loc_id_t& nbr, unsigned nbr_port) {
    static const char* kIn = "consistencyCheck: input loc f%d-%d %d %d and nbr f%d-%d %d %d\n";
    static const char* kNbr = "                  devDB nbr of f%d-%d %d %d is f%d-%d %d %d\n";
    static const char* kZero = "consistencyCheck: setting f%d-%d %d %d nbr to zeroes\n";
    initTracef(kSource, COMMENTS, "consistencyCheck", __LINE__, kIn, unsigned(loc.frame),
               unsigned(loc.uid), unsigned(loc.chip), port, unsigned(nbr.frame), unsigned(nbr.uid),
               unsigned(nbr.chip), nbr_port);
    DeviceDB db;
    auto clearBack = [&](loc_id_t from, unsigned fport) {
        loc_id_t a{};
        unsigned ap = 0;
        if (db.getNeighbor(from, fport, a, ap) != 0) return;
        initTracef(kSource, COMMENTS, "consistencyCheck", __LINE__, kNbr, unsigned(from.frame),
                   unsigned(from.uid), unsigned(from.chip), fport, unsigned(a.frame),
                   unsigned(a.uid), unsigned(a.chip), ap);
        loc_id_t back{};
        unsigned bp = 0;
        if (db.getNeighbor(a, ap, back, bp) != 0) return;
        initTracef(kSource, COMMENTS, "consistencyCheck", __LINE__, kNbr, unsigned(a.frame),
                   unsigned(a.uid), unsigned(a.chip), ap, unsigned(back.frame), unsigned(back.uid),
                   unsigned(back.chip), bp);
        // Both device and port have to point back. A former neighbour that has since been linked
        // elsewhere keeps its newer record.
        if (back.same_device(from) && bp == fport) {
            loc_id_t zero{};
            db.setNeighbor(a, ap, zero, 0);
            initTracef(kSource, COMMENTS, "consistencyCheck", __LINE__, kZero, unsigned(a.frame),
                       unsigned(a.uid), unsigned(a.chip), ap);
        }
    };
    clearBack(loc, port);
    clearBack(nbr, nbr_port);
    return true;
}

// Turns one neighbour location register into database links and statuses, and queues adapters that
// still have to be brought in. A doubtful neighbour is not an error to the caller: 3 comes back
// only when the database refuses the BAD_NEIGHBOR status.
int Switch::checkNbrRcvd(unsigned chip, unsigned port, unsigned nbr_loc) {
    static const char* kHead =
        "%s: nw %d pl %d f%d-%d chip %d port %d to nw %d pl %d f%d-%d chip %d port %d (%08x)\n";
    static const char* kAdapterNbr = "%s: f%d-%d %d %d is neighbor of f%d-%d %d %d\n";
    static const char* kInvalid =
        "%s: received location id register does not contain valid neighbor information (%01x "
        "%01x %01x %04x %02x %01x)";
    static const char* kRefused = "%s: setStatus rc %d for frame %d cage %d chip %d port %d";
    static const char* kNotGood =
        "%s: frame %d cage %d chip %d port %d link status %d, not recording neighbor info";
    static const char* kWrapped = "%s: frame %d cage %d chip %d port %d is wrapped\n";
    static const char* kMismatch =
        "Neighbor regs from frame %d cage %d chip %d port %d do not match devDB";
    static const char* kMismatch2 =
        "Neighbor regs are frame %d cage %d chip %d port %d, devDB has frame %d cage %d chip %d "
        "port %d";
    static const char* kBringIn = "%s: bring f%d-%d SMA %d into network\n";
    const char* name = "Switch::checkNbrRcvd";
    // Also keeps the index into port_ids_rcvd, used just below, within the eight chips.
    if (chip > 7 || port > 7) return 0;
    loc_id_t my = chipOf(locid, chip);
    loc_id_t v = loc_id_t::from_u32(nbr_loc);
    // The neighbour's port comes from the port id register that SwJtagReadResp saved for this
    // chip. That register must have been handled before the location registers, or an older value
    // is used.
    unsigned nbr_port = nbrPort(port_ids_rcvd[chip], port);
    initTracef(kSource, COMMENTS, "checkNbrRcvd", __LINE__, kHead, name, unsigned(my.network),
               unsigned(my.plane), unsigned(my.frame), unsigned(my.uid), chip, port,
               unsigned(v.network), unsigned(v.plane), unsigned(v.frame), unsigned(v.uid),
               unsigned(v.chip), nbr_port, nbr_loc);
    DeviceDB db;
    status_t ls = db.getStatus(my, port);
    // The port's status decides what a report from an unplaced adapter means. An INITIALIZED port
    // falls back on the recorded neighbour, a RCVR_GOOD port is parked as PENDING_NBR_INFO, and
    // with any other status the value goes on to the plausibility check as received.
    if (unplacedAdapter(v)) {
        if (ls == INITIALIZED) {
            loc_id_t rn{};
            unsigned rp = 0;
            db.getNeighbor(my, port, rn, rp);
            if (rn.type == SMA) {
                initTracef(kSource, COMMENTS, "checkNbrRcvd", __LINE__, kAdapterNbr, name,
                           unsigned(rn.frame), unsigned(rn.uid), unsigned(rn.chip), rp,
                           unsigned(my.frame), unsigned(my.uid), chip, port);
                return 0;
            }
            // The record replaces the reported value, so the comparison further down sets the
            // record against itself and cannot raise a mismatch.
            v = rn;
            nbr_port = rp;
        } else if (ls == RCVR_GOOD) {
            db.setStatus(my, port, PENDING_NBR_INFO);
            return 0;
        }
    }
    // Tested ahead of the link status, so an implausible neighbour marks the port BAD_NEIGHBOR
    // whatever status it had.
    if (!plausibleNbr(v, nbr_port)) {
        syseventf(kInvalid, name, unsigned(v.network), unsigned(v.plane), unsigned(v.type),
                  unsigned(v.frame), unsigned(v.uid), unsigned(v.chip));
        int rc = db.setStatus(my, port, BAD_NEIGHBOR);
        if (rc != 0) {
            syseventf(kRefused, name, rc, unsigned(my.frame), unsigned(my.uid), chip, port);
            return 3;
        }
        return 0;
    }
    if (ls != RCVR_GOOD && ls != INITIALIZED) {
        syseventf(kNotGood, name, unsigned(my.frame), unsigned(my.uid), chip, port, int(ls));
        return 0;
    }
    loc_id_t rn{};
    unsigned rp = 0;
    db.getNeighbor(my, port, rn, rp);
    // An entry with nothing but the SMA type in it counts as no neighbour. The type is cleared in
    // a copy because rn is still needed whole for the comparison.
    loc_id_t rest = rn;
    if (rest.type == SMA) rest.type = 0;
    bool recorded = rest.to_u32() != 0;
    if (recorded) {
        // The port reports itself as its own neighbour. Once it is WRAPPED, later reports of a
        // plausible neighbour stop at the status check above until something changes the status.
        if (nbr_port == port && v.same_device(my)) {
            initTracef(kSource, COMMENTS, "checkNbrRcvd", __LINE__, kWrapped, name,
                       unsigned(my.frame), unsigned(my.uid), chip, port);
            db.linkNeighbors(my, port, my, port);
            db.setStatus(my, port, WRAPPED);
            return 0;
        }
        // Device and port both agree with the record, so both ends of the link are marked, not
        // just this chip's.
        if (rn.same_device(v) && rp == nbr_port) {
            db.setStatus(my, port, INITIALIZED);
            db.setStatus(v, nbr_port, INITIALIZED);
            return 0;
        }
        syseventf(kMismatch, unsigned(my.frame), unsigned(my.uid), chip, port);
        syseventf(kMismatch2, unsigned(v.frame), unsigned(v.uid), unsigned(v.chip), nbr_port,
                  unsigned(rn.frame), unsigned(rn.uid), unsigned(rn.chip), rp);
        // Has to come before linkNeighbors: it finds the former partners through the old records,
        // which the new link overwrites.
        consistencyCheck(my, port, v, nbr_port);
        db.linkNeighbors(my, port, v, nbr_port);
        return 0;
    }
    db.linkNeighbors(my, port, v, nbr_port);
    // Whether the far end is an adapter is what it reports, not where the
    // port sits: an ISB's chips 4 to 7 face NSBs.
    loc_id_t probe = v;
    // The link is already recorded at this point. A neighbour that is no adapter, or one for which
    // DeviceExists gives a nonzero result, leaves the port pending; sendEnables later raises such
    // a port to INITIALIZED if its chip is POWERED_ON.
    if (!adapterFacing(port, v) || db.DeviceExists(probe) != 0) {
        db.setStatus(my, port, PENDING_NBR_INFO);
        return 0;
    }
    if (db.getRouteTableValid(probe) == DeviceDB::DB_ROUTES_VALID) {
        // An adapter that kept its routes keeps its endpoint id: the map
        // takes it back from the adapter's scratchpad row.
        const unsigned f = v.frame, c = v.uid, a = v.chip;
        initTracef(kSource, COMMENTS, "checkNbrRcvd", __LINE__, rp::ROUTES_VALID, name, f, c, a);
        SMAstate_t st;
        // 4095 stands for no id, as in the test of getEPid below. Presetting both fields gives
        // them a known value before the scratchpad row is read.
        st.setScn(4095);
        st.setEpid(4095);
        db.getScratchData(probe, st);
        if (!st.isValid())
            initTracef(kSource, COMMENTS, "checkNbrRcvd", __LINE__, rp::NO_SCRATCH, name, f, c, a);
        // The map chooses: an adapter it holds keeps the id it has there;
        // one it does not hold takes the row's id only while that is free,
        // its routes being built for no other.
        const bool held = EPmap_db.getEPid(probe) != 4095;
        const unsigned short epid = EPmap_db.epidFor(probe, st.epid);
        // Say the row holds 12. If the map does not hold the adapter and offers 12, it is added
        // under 12; if the map offers 30 instead, 12 is taken and the adapter is not added. If the
        // map already holds it under 30, the ids differ too, but it is entered again under 30.
        if (epid != st.epid && !held) {
            initTracef(kSource, COMMENTS, "checkNbrRcvd", __LINE__, rp::EPID_TAKEN, name,
                       unsigned(st.epid), f, c, a);
        } else if (int rc = EPmap_db.addToMap(probe, epid, st.scn); rc != 0) {
            initTracef(kSource, COMMENTS, "checkNbrRcvd", __LINE__, rp::EPMAP_FAILED, name, f, c, a,
                       unsigned(epid), unsigned(st.scn), rc);
        } else {
            initTracef(kSource, COMMENTS, "checkNbrRcvd", __LINE__, rp::EPMAP_ADDED, name, f, c, a,
                       unsigned(epid), unsigned(st.scn));
            // The device entry holds the id the map took: the link-up
            // check and the route list read it there.
            db.setEPid(probe, epid);
        }
        return 0;
    }
    initTracef(kSource, COMMENTS, "checkNbrRcvd", __LINE__, kBringIn, name, unsigned(v.frame),
               unsigned(v.uid), unsigned(v.chip));
    // An adapter without valid routes is only queued here, together with the chip and port it
    // hangs on. The port's status is not touched on this path.
    node_lnk_t l;
    l.setLoc(v);
    l.setPort(0xdeadbeef);
    l.setSwNbrLoc(my);
    l.setSwNbrPort(port);
    l.setLinkUpType(node_lnk_t::SMA_NEW);
    node_links.push_back(l);
    return 0;
}

// ------------------------------------------------------------------ SwitchInit

void SwitchInit::kickSwitch() {
    if (zeroScratchPads) resetDCAscratch(locid.frame, locid.uid);
}

// First step of a chain driven by replies: SwitchPowerStatusResp asks for the riser types when the
// board has power, and RiserQueryResp then starts the connection reads. A request that fails to
// build records no ACK, since no reply would remove it.
int SwitchInit::sendQryDCAStat() {
    int rc = pkt.GetSwitchPowerStatus(locid, 17);
    if (rc != 0) {
        syseventf(rp::GETDCASTATUS_FAILED, rc);
        return rc;
    }
    pkt.QueueRequests(0);
    addACK(QSTAT, QSTAT);
    return 0;
}

int SwitchInit::sendQryRiserTypes() {
    int rc = pkt.RiserInventory(locid);
    if (rc != 0) {
        syseventf(rp::RISERINV_FAILED, rc);
        return rc;
    }
    pkt.QueueRequests(0);
    addACK(QRIS, QRIS);
    return 0;
}

// Besides 0 it returns the reply's own error code, -1 for another interface level, 3 for a refused
// update, 11 for a board without power, or the failure of the riser request. Only the powered path
// moves the state on.
int SwitchInit::SwitchPowerStatusResp(SwitchPowerStat_MSG* m) {
    // Removed before any check, so a failed reply does not leave the request outstanding.
    removeACK(QSTAT, QSTAT);
    const char* name = "SwitchPowerStatusResp";
    const unsigned f = locid.frame, c = locid.uid;
    initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::POWER_HEAD, name, f, c, m->por_progress,
               m->power_status, int(m->interface_level));
    if (m->GetRet() != 0) {
        initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::ERR_SHORT, name, m->dca.status0,
                   m->dca.status1, m->dca.status2, f, c);
        return DCApktError(m);
    }
    if (m->interface_level != DCA_INTERFACE_LEVEL) {
        initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::WRONG_LEVEL, name,
                   int(m->interface_level), int(DCA_INTERFACE_LEVEL));
        return -1;
    }
    // Only exactly 0x91 counts as powered; 0x90 would mark the whole board POWERED_OFF.
    const bool on = m->power_status == 0x91;
    DeviceDB db;
    // The database is brought up to date in both cases, before the early return for a board
    // without power.
    for (unsigned k = 0; k < 8; ++k) {
        loc_id_t chip = chipOf(locid, k);
        int rc = db.setStatuses(chip, on ? POWERED_ON : POWERED_OFF);
        if (rc != 0) {
            syseventf(rp::POWER_REFUSED, rc, f, c, k);
            return 3;
        }
    }
    if (!on) {
        initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::POWERED_OFF, f, c);
        return 11;
    }
    state = S_POWERED_ON;
    return sendQryRiserTypes();
}

// Records the type of all sixteen risers, then starts the register reads if at least one riser
// byte could be decoded. Fifteen bad risers and one good one are enough to go on.
int SwitchInit::RiserQueryResp(RiserInventory_MSG* m) {
    removeACK(QRIS, QRIS);
    const char* name = "RiserQueryResp";
    const unsigned f = locid.frame, c = locid.uid;
    if (m->GetRet() != 0) {
        initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::ERR_LONG, name, m->dca.status0,
                   m->dca.status1, m->dca.status2, f, c);
        return DCApktError(m);
    }
    const uint8_t* b = m->id_bytes;
    initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::RISER_BYTES, name, b[0], b[1], b[2], b[3],
               b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    DeviceDB db;
    bool good = false;
    for (unsigned r = 0; r < 16; ++r) {
        unsigned chip = RISER_CHIP[r];
        unsigned p0 = riserFirstPort(r);
        uint8_t type = decodeRiserByte(b[r]);
        if (type == BAD_RISER) {
            initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::RIS_BEGIN, name, kRisErrorPoint);
            eventLog(name, "Riser error", [&] {
                SNSwtHWErrLog e(0x50, static_cast<unsigned short>(riserSubclass(b[r])), 0x100,
                                refcodeExt(locid, 0, 4, r, chip, 0), "Riser error", nullptr, 0);
            });
            initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::RIS_FINISH, name, kRisErrorPoint);
            syseventf(rp::BAD_RISER, r, f, c, b[r]);
        } else {
            good = true;
        }
        loc_id_t l = chipOf(locid, chip);
        // A riser serves two adjacent ports, and both get its type. BAD_RISER is stored as well,
        // so an undecodable riser replaces the earlier entry.
        int r0 = db.setRiserType(l, p0, type);
        int r1 = db.setRiserType(l, p0 + 1, type);
        if (r0 != 0 || r1 != 0) {
            syseventf(rp::RISER_REFUSED, r, r0, r1, f, c);
            return 3;
        }
    }
    if (!good) {
        // Kept as it is: only chip 0 is marked unreachable.
        state = S_UNUSEABLE;
        loc_id_t l = locid;
        db.setStatuses(l, UNREACHABLE_ON_SWITCH_NETWORK);
        return 0;
    }
    // There is no QueueRequests here, unlike after the other requests; the call at the end of
    // sendReadConnx follows this one.
    pkt.ReadFsm(locid);
    addACK(DCAREAD, DCAREAD);
    initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::INIT_BEG_BEGIN, kInitBegPoint);
    eventLog(name, "SwtInitBeg", [&] {
        // The log entry takes addresses and a length of 4 for its numbers, hence the 32-bit
        // copies, which stay alive until the entry has been built.
        int32_t fr = int32_t(f), cg = int32_t(c);
        SNSystemEventLog e(4031, "SwtInitBeg", 2, 3, 4, &fr, 3, 4, &cg);
    });
    initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::INIT_BEG_FINISH, kInitBegPoint);
    return sendReadConnx();
}

// Takes the reply to the ReadFsm request of RiserQueryResp. A zero nw_pl means the scratchpad has
// nothing for the endpoint map, and the map is left alone.
int SwitchInit::DCAReadFsmResp(DCAscratch& s) {
    removeACK(DCAREAD, DCAREAD);
    if (s.nw_pl != 0) {
        unsigned nw = scratchNetwork(s);
        // A second test, as nw_pl can be nonzero while the network taken from it is 0. With
        // scn_low at 20, the call passes 35.
        if (nw != 0) EPmap_db.addEntries(nw, s.scn_low + 15u);
        initTracef(kSource, TRACE_NOTIFY, "DCAReadFsmResp", __LINE__, rp::EPMAP_FROM_SCRATCH,
                   "DCAReadFsmResp");
    }
    return 0;
}

// Decides from the location id register whether a chip is misplaced, still to be set up, or
// already initialised. A wrong id is recorded but returns 0, so the other chips in the reply are
// still checked.
int SwitchInit::checkLocID(unsigned chip, unsigned value) {
    const char* name = "checkLocID";
    loc_id_t v = loc_id_t::from_u32(value);
    const unsigned f = locid.frame, c = locid.uid;
    if (!locidNamesChip(v, f, c, chip)) {
        initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::LOCID_BEGIN, name, kBadLocidPoint);
        eventLog(name, "Bad locid reg", [&] {
            SNSwtHWErrLog e(0x10, 0xF0F0, 0x100, refcodeExt(locid, 0, 3, 0, chip, 0),
                            "Bad locid reg", nullptr, 0);
        });
        initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::LOCID_FINISH, name, kBadLocidPoint);
        syseventf(rp::LOCID_BAD, f, c, chip, value, unsigned(v.network), unsigned(v.plane),
                  unsigned(v.type), unsigned(v.frame), unsigned(v.uid), unsigned(v.chip));
        DeviceDB db;
        loc_id_t l = chipOf(locid, chip);
        // This status replaces POWERED_ON, which is what keeps the chip out of sendEnables.
        int rc = db.setStatuses(l, BAD_LOCATION_ID);
        if (rc != 0) {
            syseventf(rp::LOCID_REFUSED, rc, f, c, chip);
            return 3;
        }
        // Chip 5 sets 0x20. The bit is set only after the database has accepted the status.
        chip_error_mask |= static_cast<uint8_t>(1u << chip);
        return 0;
    }
    // Without a network in the id, or on the SNM with zeroScratchPads set, the chip is not taken
    // as initialised and the normal bring-up goes on.
    if (v.network == 0 || (VNM_Glob::isaSNM() && zeroScratchPads)) return 0;
    // The first chip with a valid id and a network switches the whole board over; the other chips
    // find the state already changed, so the error-report reads go out once.
    if (state != S_INITIALIZED) {
        initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::ALREADY_INIT, name, f, c);
        // In S_INITIALIZED the replies to these reads are stored in the database as the chip's
        // present settings instead of being compared with the enables.
        sendReadErrRep();
        state = S_INITIALIZED;
    }
    DeviceDB db;
    // Uses the location read from the register, which carries the network, rather than one built
    // from locid.
    db.setStatus(v, INITIALIZED);
    switch_init_state |= static_cast<uint8_t>(1u << chip);
    // The chip already holds its location id, so the update counts as done without
    // updateSwitchLocids.
    loc_updates_sent = true;
    return 0;
}

// Sends each register of a reply to the check that belongs to its address. The first chip with
// values supplies the list of addresses for the ACKs.
int SwitchInit::SwJtagReadResp(SwJtagRead_MSG* m) {
    const char* name = "SwitchInit::SwJtagReadResp";
    const unsigned f = locid.frame, c = locid.uid;
    int fc = firstChip(m->regvals);
    const std::vector<frs_register_t> none;
    const std::vector<frs_register_t>& regs = fc >= 0 ? m->regvals[fc] : none;
    if (m->GetRet() != 0) {
        initTracef(kSource, TRACE_NOTIFY, "SwJtagReadResp", __LINE__, rp::ERR_LONG, name,
                   m->dca.status0, m->dca.status1, m->dca.status2, f, c);
        // The reads are over even though they failed, so their ACKs go before the error is
        // handled.
        for (const frs_register_t& r : regs) removeRead(*this, r.addr);
        // Set before DCApktError, so that the S_FRAME_DOWN it assigns for code 4 remains in force.
        state = S_UNUSEABLE;
        return DCApktError(m);
    }
    // Replies to requests sent before the board was given up still arrive. They clear their ACKs,
    // but their values are not used.
    if (state == S_UNUSEABLE) {
        initTracef(kSource, TRACE_NOTIFY, "SwJtagReadResp", __LINE__, rp::UNUSEABLE_IGNORED, name,
                   f, c);
        for (const frs_register_t& r : regs) removeRead(*this, r.addr);
        return 0;
    }
    initTracef(kSource, COMMENTS, "SwJtagReadResp", __LINE__, rp::READ_HEAD, name, f, c,
               int(regs.size()));
    DeviceDB db;
    // Goes register by register and, within each, chip by chip. A register listed earlier is
    // therefore complete for all chips before the next one, which is what lets the port ids be in
    // place for checkNbrRcvd.
    for (size_t k = 0; k < regs.size(); ++k) {
        bool first = true;
        for (unsigned ch = 0; ch < 8; ++ch) {
            // Chips outside the request's mask have no values, and a chip may have fewer than the
            // first one.
            if (m->regvals[ch].size() <= k) continue;
            frs_register_t reg = m->regvals[ch][k];
            const uint32_t a = reg.addr;
            if (first) {
                initTracef(kSource, COMMENTS, "SwJtagReadResp", __LINE__, rp::READ_REG, name, a);
                // One ACK was recorded per address for all chips together, so it is removed only
                // at the first chip that has the register.
                removeRead(*this, a);
                first = false;
            }
            int rc = 0;
            if (isRstateReg(a)) {
                rc = checkRcvrStates(ch, rstateFirstPort(a), reg, m->hw.user1);
            } else if ((a >= 0x1e && a <= 0x21 && a != 0x20) || a == R_REG_20 ||
                       (a >= 0x2a && a <= 0x2f) || a == 0x44) {
                verifyEnableReg(ch, reg);
            } else if (a >= R_ERREP_23 && a <= 0x28) {
                loc_id_t l = chipOf(locid, ch);
                // On a board found initialised, the chip's value goes into the database; during
                // bring-up it is checked against what was written.
                if (state == S_INITIALIZED)
                    db.updateLinkReporting(l, reg);
                else
                    verifyEnableReg(ch, reg);
            } else if (a == R_ERREP_29) {
                loc_id_t l = chipOf(locid, ch);
                if (state == S_INITIALIZED) {
                    int r = db.updateChipReporting(l, reg.value);
                    if (r != 0) {
                        syseventf(rp::CHIP_REPORTING, r, f, c, ch);
                        rc = 3;
                    }
                } else {
                    verifyEnableReg(ch, reg);
                }
            } else if (a == R_DIAGSTAT) {
                rc = checkDiagStat(ch, reg.value);
            } else if (a == R_TOD_HIGH) {
            } else if (a == R_LOCID) {
                rc = checkLocID(ch, reg.value);
            } else if (a == R_SIGNATURE) {
                initTracef(kSource, COMMENTS, "checkSignature", __LINE__, rp::SIGNATURE,
                           "checkSignature", ch, reg.value);
            } else if (isNbrLocReg(a)) {
                // The offset from the first location register is the port: R_NBR_LOC + 3 is port
                // 3.
                rc = checkNbrRcvd(ch, a - R_NBR_LOC, reg.value);
            } else if (a == R_PORTIDS) {
                initTracef(kSource, COMMENTS, "SwJtagReadResp", __LINE__, rp::PORT_IDS, f, c, ch,
                           reg.value);
                // Kept for checkNbrRcvd, which takes the far end's port number from it.
                port_ids_rcvd[ch] = reg.value;
            } else {
                // An unknown address is logged and the loop goes on. R_TOD_HIGH has an empty
                // branch of its own above so that it does not end up here.
                syseventf(rp::UNKNOWN_REG, a);
            }
            // The first failing check ends the whole reply; registers not yet reached are neither
            // checked nor have their ACKs removed.
            if (rc != 0) return rc;
        }
    }
    return 0;
}

// An error does not return early: the state becomes S_UNUSEABLE, and the registers the reply names
// still have their ACKs removed below. The result is 2 only when the reply names no registers.
int SwitchInit::SwJtagWriteResp(SwJtagWrite_MSG* m) {
    const char* name = "SwJtagWriteResp";
    if (m->GetRet() != 0) {
        initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::ERR_LONG, name, m->dca.status0,
                   m->dca.status1, m->dca.status2, unsigned(locid.frame), unsigned(locid.uid));
        DCApktError(m);
        state = S_UNUSEABLE;
    }
    int fc = firstChip(m->regvals);
    if (fc < 0) return 2;
    char line[256];
    int n = std::snprintf(line, sizeof line, rp::WRITE_REGS, name);
    for (const frs_register_t& r : m->regvals[fc]) {
        // Each address adds a blank and two digits, so at least four bytes including the
        // terminator must remain. A failed snprintf makes n negative, which also stops further
        // output.
        if (n > 0 && size_t(n) < sizeof line - 4)
            n += std::snprintf(line + n, sizeof line - size_t(n), " %02x", r.addr);
        // Outside the length test on purpose of the count: addresses that no longer fit in the
        // trace line still lose their ACKs.
        removeACK(JWRITE, r.addr);
    }
    std::string text = std::string(line) + "\n";
    initTraceLine(kSource, TRACE_NOTIFY, name, __LINE__, text.c_str());
    return 0;
}

// Handles the replies to the writes that give each chip its own value, namely R_ERREP_24 from
// sendEnables and R_LOCID from updateSwitchLocids. After an error it still goes on, because the
// register address is needed below.
int SwitchInit::SwJtagMultiResp(SwJtagMulti_MSG* m) {
    const char* name = "SwJtagMultiResp";
    if (m->GetRet() != 0) {
        initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::ERR_LONG, name, m->dca.status0,
                   m->dca.status1, m->dca.status2, unsigned(locid.frame), unsigned(locid.uid));
        DCApktError(m);
        state = S_UNUSEABLE;
    }
    int fc = firstChip(m->regvals);
    if (fc < 0 || m->regvals[fc].empty()) {
        initTracef(kSource, TRACE_NOTIFY, name, __LINE__, "%s", rp::MULTI_NODATA);
        return 2;
    }
    // Such a write names a single register for all chips, so the first entry of the first chip
    // with data identifies it.
    uint32_t a = m->regvals[fc][0].addr;
    initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::MULTI_REG, a);
    if (VNM_Glob::isaSNM()) {
        removeACK(JWRITED, a);
    } else if (a == R_LOCID) {
        // A backup's writes come back refused; its location ids count as
        // done, as the board is the master's to write.
        loc_updates_sent = true;
        // All eight chips count as initialised, whichever of them the reply carries.
        switch_init_state = 0xff;
    }
    return 0;
}

// Only traces the values: no ACK is removed, no check is run, and state and database stay as they
// are, apart from what DCApktError does on an error.
int SwitchInit::ReadRegsResp(SwJtagRead_MSG* m) {
    const char* name = "ReadRegsResp";
    int fc = firstChip(m->regvals);
    const size_t n = fc >= 0 ? m->regvals[fc].size() : 0;
    initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::READREGS_HEAD, unsigned(locid.frame),
               unsigned(locid.uid), int(n));
    if (m->GetRet() != 0) {
        initTracef(kSource, TRACE_NOTIFY, name, __LINE__, rp::ERR_LONG, name, m->dca.status0,
                   m->dca.status1, m->dca.status2, unsigned(locid.frame), unsigned(locid.uid));
        return DCApktError(m);
    }
    // Prints one line per register with the chips' values side by side, such as "  Reg 24:
    // 00000001 00000002" for two chips.
    for (size_t k = 0; k < n; ++k) {
        std::string line;
        char buf[32];
        std::snprintf(buf, sizeof buf, "  Reg %02x: ", m->regvals[fc][k].addr);
        line += buf;
        for (unsigned ch = 0; ch < 8; ++ch) {
            // A chip without this register leaves no gap in the line, so a value's position equals
            // its chip number only when every chip before it answered.
            if (m->regvals[ch].size() <= k) continue;
            std::snprintf(buf, sizeof buf, " %08x", m->regvals[ch][k].value);
            line += buf;
        }
        line += "\n";
        initTraceLine(kSource, TRACE_NOTIFY, name, __LINE__, line.c_str());
    }
    return 0;
}
