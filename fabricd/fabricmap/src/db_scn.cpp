// Switch-chip numbers, the DCA scratchpad image and the adapters' records.
#include "db_internal.h"
#include "fabricmap/risers.h"

using namespace fabricmap;
namespace t = fm_text;

// Numbers the switch ports that face adapters and passes those numbers on: to adapters through the
// link at their port 0, and to a board's scratchpad image as its lowest number. The logical
// topology rows must be in the network table before numbering, and the numbers must be in the link
// entries before a scratchpad is built. The per-adapter records, scratch state and endpoint id,
// live in the device table under its own lock.
int DeviceDB::setAllScns() {
    DBlnkmut g;
    // Network 1's plane 0 row is required as the fallback. Without it the method stops before
    // changing any number.
    topo_t first;
    int rc = GetLogicalTopo(1, 0, first);
    if (rc != DB_OK) return rc;

    // Each network is numbered with its own plane-0 counts; a network with
    // no row of its own takes network 1's.
    topo_t counts[8];
    bool own[8] = {};
    for (unsigned n = 0; n < 8; ++n) {
        own[n] = quietLogicalTopo(n, counts[n]);
        if (!own[n]) counts[n] = first;
    }
    // Plane 1 numbering starts after 16 ports for each plane 0 NSB, so 4 NSBs give 64. In the
    // per-network values NO_SCN tells a network without its own row from one with a real start.
    p1_low_scn.store(static_cast<uint16_t>(16 * first.num_NSBs));
    for (unsigned n = 1; n < 8; ++n)
        p1_low_scns[n].store(own[n] ? static_cast<uint16_t>(16 * counts[n].num_NSBs) : NO_SCN);

    for (auto& bucket : links)
        for (LinkTblEntry& e : bucket) {
            const loc_id_t& l = e.lnk_id.loc_id;
            // Links outside these ports keep whatever scn they had.
            if (l.type != NSB || l.chip < 4 || e.lnk_id.port > 3) continue;
            const topo_t& c = counts[l.network];
            // A board not above the ISBs has no endpoints to number.
            if (e.switch_board <= c.num_ISBs) {
                e.scn = NO_SCN;
                continue;
            }
            // Boards count from the first one above the ISBs, with 16 ports each. With 4 ISBs,
            // board 6, chip 5, port 2 gives 16 + 4 + 2 = 22; on plane 1 with 4 NSBs it becomes 22
            // + 64 = 86.
            unsigned scn =
                16 * (e.switch_board - c.num_ISBs - 1) + 4 * (l.chip - 4) + e.lnk_id.port;
            if (l.plane == 1) scn += 16 * c.num_NSBs;
            e.scn = static_cast<uint16_t>(scn);
        }
    return DB_OK;
}

int DeviceDB::setScn(loc_id_t loc, unsigned int port, unsigned short scn) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, "%s", t::SET_SCN_MISSING);
        return DB_MISSING;
    }
    e->scn = scn;
    return DB_OK;
}

// NO_SCN stands for both a missing link and an unnumbered port, and no report is filed.
unsigned short DeviceDB::getScn(loc_id_t loc, unsigned int port) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    return e == nullptr ? NO_SCN : e->scn;
}

// An adapter has no number of its own here; it takes that of the switch port at the other end of
// its port 0.
unsigned short DeviceDB::getScn(loc_id_t adapter) {
    loc_id_t nbr;
    unsigned nport = 0;
    if (getNeighbor(adapter, 0, nbr, nport) != DB_OK) return NO_SCN;
    return getScn(nbr, nport);
}

int DeviceDB::buildDCAscratchpad(loc_id_t board, DCAscratch& s) {
    DBlnkmut g;
    int rc = DB_MISSING;
    bool marked = false;
    // Starts above the real numbers so that the first numbered port replaces it.
    s.scn_low = 0x7FFF;
    for (unsigned chip = 4; chip <= 7; ++chip) {
        board.chip = chip;
        for (unsigned port = 0; port <= 3; ++port) {
            LinkTblEntry* e = locateLnkEntry(board, port);
            if (e == nullptr || e->status != INITIALIZED) continue;
            // The first port that is up supplies network, plane and switch number for the whole
            // board.
            if (!marked) {
                s.setNetwork(e->lnk_id.loc_id.network);
                s.setPlane(e->lnk_id.loc_id.plane);
                s.switch_number = static_cast<uint8_t>(e->switch_board & 0xFF);
                marked = true;
            }
            s.markScn(DCAscratch::portInd(int(chip), int(port)));
            // A port without a number is still marked, but its 4095 must not
            // become the board's first number.
            if (e->scn == NO_SCN)
                DB_REPORT(board, 0, "%s", t::DCA_BAD_SCN);
            else if (e->scn < s.scn_low)
                s.scn_low = e->scn;
        }
    }
    if (marked) {
        // Rounds down to a multiple of 16, the board's first number, even if its first ports are
        // down: a lowest live number of 86 becomes 80.
        s.scn_low = static_cast<uint16_t>(s.scn_low & ~0xFu);
        rc = DB_OK;
    }
    return rc;
}

int DeviceDB::setScratchData(loc_id_t loc, SMAstate_t st) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::SET_SCRATCH_MISSING);
        return DB_MISSING;
    }
    e->CSPscratch = st;
    return DB_OK;
}

int DeviceDB::getScratchData(loc_id_t loc, SMAstate_t& st) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::GET_SCRATCH_MISSING);
        return DB_MISSING;
    }
    st = e->CSPscratch;
    return DB_OK;
}

int DeviceDB::setEPid(loc_id_t loc, unsigned short epid) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::SET_EPID_DEV_MISSING);
        return DB_MISSING;
    }
    e->endpoint_id = epid;
    return DB_OK;
}

int DeviceDB::getEPid(loc_id_t loc, unsigned short& epid) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::GET_EPID_DEV_MISSING);
        return DB_MISSING;
    }
    epid = e->endpoint_id;
    return DB_OK;
}

// Returns the first entry in bucket order that has the id. A miss leaves out unchanged and files
// no report.
int DeviceDB::getSMAloc(unsigned short epid, loc_id_t& out) {
    DBdevmut g;
    for (auto& bucket : devices)
        for (const DeviceTblEntry& e : bucket)
            if (e.endpoint_id == epid) {
                out = e.loc_id;
                return DB_OK;
            }
    return DB_MISSING;
}

int DeviceDB::getRiserId(int chip, int port) { return riserId(chip, port); }
