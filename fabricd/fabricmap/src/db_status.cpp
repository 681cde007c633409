// Chip and port statuses, diagnostic states and reporting masks.
#include "db_internal.h"

using namespace fabricmap;
namespace t = fm_text;

// Reads and changes status, diagnostic state and reporting masks of chips in the device table and
// of ports in the link table. Methods that touch both tables take the link lock first and the
// device lock inside it. Multi-port methods work port by port without rollback, so a failure part
// way leaves the earlier changes in place. Masks are changed by reading all ports of a chip,
// editing the copies and writing them back under one link lock.
int DeviceDB::setStatus(loc_id_t& loc, status_t s) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, t::SET_STATUS_DEV_MISSING, loc.frame, loc.uid, loc.chip);
        return DB_MISSING;
    }
    e->status = s;
    return DB_OK;
}

int DeviceDB::setStatus(loc_id_t& loc, unsigned int port, status_t s) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, t::SET_STATUS_LNK_MISSING, loc.frame, loc.uid, loc.chip, int(port));
        return DB_MISSING;
    }
    e->status = s;
    return DB_OK;
}

// Sets one port and hands back copies of both ends. The neighbour's status is only read, not
// changed.
int DeviceDB::setStatus(loc_id_t& loc, unsigned int port, status_t s, LinkTblEntry& entry,
                        LinkTblEntry& nbr) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, "%s", t::SET_STATUS_PAIR_MISSING);
        return DB_MISSING;
    }
    e->status = s;
    // Copied after the change, so it shows the new status. If the neighbour is then missing, the
    // status stays set and entry is filled, but nbr is not.
    entry = *e;
    LinkTblEntry* n = locateLnkEntry(e->neighbor_id.loc_id, e->neighbor_id.port);
    if (n == nullptr) {
        DB_REPORT(entry.neighbor_id.loc_id, entry.neighbor_id.port, "%s",
                  t::SET_STATUS_PAIR_MISSING);
        return DB_MISSING;
    }
    nbr = *n;
    return DB_OK;
}

int DeviceDB::setStatuses(loc_id_t& loc, status_t s) {
    DBlnkmut gl;
    {
        DBdevmut gd;
        DeviceTblEntry* e = locateDevEntry(loc);
        if (e == nullptr) {
            DB_REPORT(loc, 0, t::SET_STATUS_DEV_MISSING, loc.frame, loc.uid, loc.chip);
            return DB_MISSING;
        }
        e->status = s;
    }
    // Every port must have an entry. The first gap ends the call with the chip and the lower ports
    // already changed.
    for (unsigned port = 0; port < portsOf(loc); ++port) {
        LinkTblEntry* l = locateLnkEntry(loc, port);
        if (l == nullptr) {
            DB_REPORT(loc, port, t::SET_STATUS_LNK_MISSING, loc.frame, loc.uid, loc.chip,
                      int(port));
            return DB_MISSING;
        }
        l->status = s;
    }
    return DB_OK;
}

// Sets all chips and ports of an NSB board. Gaps are expected, so it probes the full chip and port
// range, and one entry found is enough for DB_OK.
int DeviceDB::setStatuses(int frame, int cage, status_t s) {
    DBlnkmut gl;
    DBdevmut gd;
    int rc = DB_MISSING;
    loc_id_t loc;
    if (boardLoc(frame, cage, NSB, loc)) {
        for (unsigned c = 0; c <= MAX_CHIP; ++c) {
            loc.chip = c;
            if (DeviceTblEntry* d = locateDevEntry(loc)) {
                d->status = s;
                rc = DB_OK;
            }
            for (unsigned port = 0; port <= MAX_PORT; ++port)
                if (LinkTblEntry* l = locateLnkEntry(loc, port)) {
                    l->status = s;
                    rc = DB_OK;
                }
        }
    } else {
        // Drops whatever the failed lookup may have left in loc before it is used in the report.
        loc = loc_id_t{};
    }
    if (rc != DB_OK) {
        loc.chip = 7;
        DB_REPORT(loc, 0, t::SET_STATUS_BOARD_MISSING, frame, cage);
    }
    return rc;
}

// A missing chip gives UNKNOWN_DEVICE silently, while the port overload also files a report.
status_t DeviceDB::getStatus(loc_id_t& loc) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    return e == nullptr ? UNKNOWN_DEVICE : e->status;
}

status_t DeviceDB::getStatus(loc_id_t& loc, unsigned int port) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, "%s", t::GET_STATUS_LNK_MISSING);
        return UNKNOWN_DEVICE;
    }
    return e->status;
}

int DeviceDB::updateLinkStatuses(loc_id_t& loc, status_t from, status_t to) {
    DBlnkmut g;
    int rc = DB_MISSING;
    for (unsigned port = 0; port < portsOf(loc); ++port) {
        LinkTblEntry* l = locateLnkEntry(loc, port);
        if (l == nullptr) continue;
        // DB_OK means that a port entry exists, not that a status changed.
        rc = DB_OK;
        if (l->status == from) l->status = to;
    }
    return rc;
}

int DeviceDB::setSwitchDiagState(loc_id_t& loc, unsigned short state) {
    DBlnkmut gl;
    {
        DBdevmut gd;
        DeviceTblEntry* e = locateDevEntry(loc);
        if (e == nullptr) {
            DB_REPORT(loc, 0, "%s", t::DIAG_MISSING);
            return DB_MISSING;
        }
        e->diag_stat = state;
        if (state != 0) e->status = DIAGNOSTIC;
    }
    // State 0 clears diag_stat only; chip and port statuses stay DIAGNOSTIC until something else
    // sets them.
    if (state == 0) return DB_OK;
    for (unsigned port = 0; port < portsOf(loc); ++port) {
        // Port 0 is the top bit of the low byte: state 0xA0 selects ports 0 and 2.
        if ((state & (0x80u >> port)) == 0) continue;
        int rc = setStatus(loc, port, DIAGNOSTIC);
        if (rc != DB_OK) {
            DB_REPORT(loc, port, t::DIAG_PORT_FAILED, rc);
            return rc;
        }
    }
    return DB_OK;
}

int DeviceDB::updateChipReporting(loc_id_t& loc, unsigned int mask) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::CHIP_REPORTING_MISSING);
        return DB_MISSING;
    }
    // Can only clear bits, never set them, and the bits of the constant survive any mask. A stored
    // 0xFFFFFFFF with mask 0 becomes 0x010003FF.
    e->chip_reporting_mask &= (mask | 0x010003FFu);
    return DB_OK;
}

// Callers hold the link lock across a read-modify-write; taking it again
// costs nothing and keeps a caller that forgot it from racing.
int DeviceDB::getPortMasks(loc_id_t loc, unsigned int* masks) {
    DBlnkmut g;
    // The caller's array needs portsOf(loc) elements. On a missing port the slots before it are
    // already filled.
    for (unsigned port = 0; port < portsOf(loc); ++port) {
        LinkTblEntry* l = locateLnkEntry(loc, port);
        if (l == nullptr) {
            DB_REPORT(loc, port, "%s", t::GET_MASKS_MISSING);
            return DB_MISSING;
        }
        masks[port] = l->link_reporting_mask;
    }
    return DB_OK;
}

int DeviceDB::setPortMasks(loc_id_t loc, unsigned int* masks) {
    DBlnkmut g;
    for (unsigned port = 0; port < portsOf(loc); ++port) {
        LinkTblEntry* l = locateLnkEntry(loc, port);
        if (l == nullptr) {
            DB_REPORT(loc, port, "%s", t::SET_MASKS_MISSING);
            return DB_MISSING;
        }
        l->link_reporting_mask = masks[port];
    }
    return DB_OK;
}

int DeviceDB::updateLinkReporting(loc_id_t& loc, frs_register_t& reg) {
    // Held across the read and the write below, so no other holder of the link lock can change a
    // mask in between.
    DBlnkmut g;
    // Each register address covers four mask bits, starting at the top for 35: address 36 gives
    // shift 4 and base 0x08000000. Eight addresses on, the shift wraps to 0.
    const unsigned shift = (4u * (reg.addr - 35u)) % 32u;
    const unsigned base = 0x80000000u >> shift;
    // The low byte is forced to ones, so the fourth mask bit (j = 3) is set for every port,
    // whatever the register says.
    const unsigned set = reg.value | 0xFFu;
    const unsigned clear = ~set;
    unsigned m[8] = {};
    int rc = getPortMasks(loc, m);
    if (rc != DB_OK) {
        DB_REPORT(loc, 0, t::LINK_REPORTING_GET_FAILED, rc);
        return rc;
    }
    for (unsigned j = 0; j < 4; ++j) {
        for (unsigned p = 0; p < portsOf(loc); ++p) {
            // Byte j of the register holds one bit per port and decides mask bit j of the group.
            // For address 36, j = 1 and port 2, bit 0x00200000 of the value controls bit
            // 0x04000000 of m[2].
            unsigned v = 0x80000000u >> (8 * j + p);
            unsigned b = base >> j;
            if (clear & v) m[p] &= ~b;
            if (set & v) m[p] |= b;
        }
    }
    rc = setPortMasks(loc, m);
    if (rc != DB_OK) {
        DB_REPORT(loc, 0, t::LINK_REPORTING_SET_FAILED, rc);
        return rc;
    }
    return DB_OK;
}
