// Neighbours, endpoint ids, switch numbers, board types, risers and planes.
#include "db_internal.h"

using namespace fabricmap;
namespace t = fm_text;

// The outputs are written only when the link has a row; on DB_MISSING nbr and nport keep the
// caller's values. A row whose neighbour has not been found still gives DB_OK, with location 0 and
// port 0, so a caller has to test the location as well as the return code.
int DeviceDB::getNeighbor(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int& nport) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, t::GET_NEIGHBOR_MISSING, loc.frame, loc.uid, loc.chip, int(port));
        return DB_MISSING;
    }
    nbr = e->neighbor_id.loc_id;
    nport = e->neighbor_id.port;
    return DB_OK;
}

// Writes one side only: the neighbour's own row is neither looked up nor changed. linkNeighbors is
// the call that keeps both ends pointing at each other.
int DeviceDB::setNeighbor(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int nport) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, "%s", t::SET_NEIGHBOR_MISSING);
        return DB_MISSING;
    }
    e->neighbor_id = {nbr, nport};
    return DB_OK;
}

// Sets the expected neighbour and leaves the one found on the hardware alone. A missing row is
// returned as DB_MISSING without a report, unlike in getExpNeighbor.
int DeviceDB::setExpNeighbor(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int& nport) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) return DB_MISSING;
    e->exp_neighbor_id = {nbr, nport};
    return DB_OK;
}

int DeviceDB::getExpNeighbor(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int& nport) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, t::GET_EXP_MISSING, loc.frame, loc.uid, loc.chip, int(port));
        return DB_MISSING;
    }
    nbr = e->exp_neighbor_id.loc_id;
    nport = e->exp_neighbor_id.port;
    return DB_OK;
}

int DeviceDB::linkNeighbors(lnk_id_t& a, lnk_id_t& b) {
    return linkNeighbors(a.loc_id, a.port, b.loc_id, b.port);
}

int DeviceDB::linkNeighbors(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int nport) {
    DBlnkmut g;
    LinkTblEntry* a = locateLnkEntry(loc, port);
    if (a == nullptr) return DB_MISSING;
    // Both rows are found before either is written, so a missing far end leaves the near end
    // unchanged. The guard covers both writes, so no other holder of it meets a link joined at one
    // end only.
    LinkTblEntry* b = locateLnkEntry(nbr, nport);
    if (b == nullptr) return DB_MISSING;
    a->neighbor_id = {nbr, nport};
    b->neighbor_id = {loc, port};
    return DB_OK;
}

int DeviceDB::setEndpointID(loc_id_t& loc, unsigned short epid) {
    DBdevmut g;
    // The type tested is the one in the caller's location, not the one in the table, and a
    // location of another type is turned away before any lookup and without a report.
    if (loc.type != SMA) return DB_NOT_SMA;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::SET_EPID_MISSING);
        return DB_MISSING;
    }
    e->endpoint_id = epid;
    return DB_OK;
}

int DeviceDB::setSwitchNum(loc_id_t& loc, unsigned short num) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::SET_SWNUM_DEV_MISSING);
        return DB_MISSING;
    }
    e->switch_board = num;
    return DB_OK;
}

int DeviceDB::setSwitchNum(loc_id_t& loc, unsigned int port, unsigned short num) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, "%s", t::SET_SWNUM_LNK_MISSING);
        return DB_MISSING;
    }
    e->switch_board = num;
    return DB_OK;
}

// Numbers a whole board in both tables, since device rows and link rows each hold their own copy
// of the switch number. One matching row in either table is enough for DB_OK.
int DeviceDB::setSwitchNum(unsigned int frame, unsigned int cage, unsigned short num) {
    // The link guard comes before the device guard, as in the other methods here that hold both.
    // Taking them in the opposite order could deadlock two threads.
    DBlnkmut gl;
    DBdevmut gd;
    int rc = DB_MISSING;
    for (auto& bucket : devices)
        for (DeviceTblEntry& e : bucket)
            if (sameBoard(e.loc_id, frame, cage)) {
                e.switch_board = num;
                rc = DB_OK;
            }
    for (auto& bucket : links)
        for (LinkTblEntry& e : bucket)
            if (sameBoard(e.lnk_id.loc_id, frame, cage)) {
                e.switch_board = num;
                rc = DB_OK;
            }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::SET_SWNUM_BOARD_MISSING, int(frame), int(cage));
    return rc;
}

// Reaches the rows by lookup, chip by chip and port by port, instead of walking the buckets. The
// caller's loc serves as the cursor, so it comes back with its chip set to MAX_CHIP; gaps in the
// board are passed over.
int DeviceDB::setSwitchNum2(loc_id_t& loc, unsigned short num) {
    DBlnkmut gl;
    DBdevmut gd;
    int rc = DB_MISSING;
    for (unsigned c = 0; c <= MAX_CHIP; ++c) {
        loc.chip = c;
        if (DeviceTblEntry* d = locateDevEntry(loc)) {
            d->switch_board = num;
            rc = DB_OK;
        }
        // The port count follows the type in the caller's location: ports 0 and 1 for SMA, 0 to 7
        // for anything else.
        for (unsigned port = 0; port < portsOf(loc); ++port)
            if (LinkTblEntry* l = locateLnkEntry(loc, port)) {
                l->switch_board = num;
                rc = DB_OK;
            }
    }
    if (rc != DB_OK) DB_REPORT(loc, 0, "%s", t::SET_SWNUM2_MISSING);
    return rc;
}

int DeviceDB::getSwitchNum(loc_id_t& loc, unsigned short& num) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::GET_SWNUM_MISSING);
        return DB_MISSING;
    }
    num = e->switch_board;
    // The caller's type is replaced by the one in the table, so loc is an output too. On
    // DB_MISSING neither loc nor num is changed.
    loc.type = e->loc_id.type;
    return DB_OK;
}

int DeviceDB::setTypeSwitch(unsigned int frame, unsigned short cage, unsigned char type,
                            unsigned short num) {
    DBlnkmut gl;
    int rc = DB_MISSING;
    {
        // The device guard is dropped once its table is done, while the link guard is held to the
        // end.
        DBdevmut gd;
        for (auto& bucket : devices)
            for (DeviceTblEntry& e : bucket)
                if (sameBoard(e.loc_id, frame, cage)) {
                    e.loc_id.type = type & 0xF;
                    e.switch_board = num;
                    rc = DB_OK;
                }
    }
    for (auto& bucket : links)
        for (LinkTblEntry& e : bucket)
            if (sameBoard(e.lnk_id.loc_id, frame, cage)) {
                // The type is cut to four bits, so 0x12 is stored as 2. Only the row's own
                // location changes: copies of it held as a neighbour or expected neighbour in
                // other rows keep their old type.
                e.lnk_id.loc_id.type = type & 0xF;
                e.switch_board = num;
                rc = DB_OK;
            }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::SET_TYPE_MISSING, int(frame), int(cage));
    return rc;
}

unsigned char DeviceDB::getRiserType(loc_id_t& loc, unsigned int port) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    // A missing row gives 0, which is also the value a new link row starts with, so the caller
    // cannot tell the two apart.
    return e == nullptr ? 0 : e->riser_type;
}

int DeviceDB::setRiserType(loc_id_t& loc, unsigned int port, unsigned char type) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, "%s", t::SET_RISER_MISSING);
        return DB_MISSING;
    }
    e->riser_type = type;
    return DB_OK;
}

int DeviceDB::setRiserType(unsigned int frame, unsigned int cage, unsigned int chip,
                           unsigned char type) {
    DBlnkmut g;
    int rc = DB_MISSING;
    for (auto& bucket : links)
        for (LinkTblEntry& e : bucket)
            if (sameBoard(e.lnk_id.loc_id, frame, cage) && e.lnk_id.loc_id.chip == chip) {
                e.riser_type = type;
                rc = DB_OK;
            }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::SET_RISER_BOARD_MISSING, int(frame), int(cage));
    return rc;
}

// Takes loc by value, so stepping the chip does not disturb the caller. Each getRiserType call
// takes the link guard for itself, so the count is not a single snapshot of the table.
int DeviceDB::countRisers(loc_id_t loc) {
    int count = 0;
    for (unsigned c = 0; c <= MAX_CHIP; ++c) {
        loc.chip = c;
        // One port stands for each slot of a chip: port 2 for the riser carrying ports 2 and 3,
        // port 1 for the other. Eight chips give at most 16, and testing all ports would count a
        // riser more than once.
        for (unsigned port : {1u, 2u})
            if (riserInstalled(getRiserType(loc, port))) ++count;
    }
    return count;
}

int DeviceDB::setPlaneID(loc_id_t& loc, unsigned int plane) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::SET_PLANE_DEV_MISSING);
        return DB_MISSING;
    }
    // This is the row's plane_id field; the plane bits inside the row's location are separate and
    // stay as they are.
    e->plane_id = plane;
    return DB_OK;
}

int DeviceDB::setPlaneID(loc_id_t& loc, unsigned int port, unsigned int plane) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, "%s", t::SET_PLANE_LNK_MISSING);
        return DB_MISSING;
    }
    e->plane_id = plane;
    return DB_OK;
}

unsigned int DeviceDB::getPlaneID(loc_id_t& loc, unsigned int port) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    // A link without a row reads as plane 0, the same as a row whose plane was never set.
    return e == nullptr ? 0 : e->plane_id;
}
