// Network and plane stamping, the network table and the endpoint-map fill.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>

#include "db_internal.h"
#include "fabricmap/ep_map.h"

using namespace fabricmap;
namespace t = fm_text;

namespace {

// Chips 4 to 7 use ports 0 to 3 towards adapters.
bool adapterFacing(const LinkTblEntry& e) {
    // Looks at this end alone and does not tell whether a neighbour is known, so callers also test
    // validLoc on neighbor_id before following it.
    return e.lnk_id.loc_id.chip >= 4 && e.lnk_id.port <= 3;
}

}  // namespace

// Changes the device entry only; the chip's links keep their stamps. The caller's loc is not
// updated either. Takes just the device lock, so it can be called with the link lock held, as
// stampAdapter does.
int DeviceDB::setNetworkPlane(loc_id_t& loc, unsigned int network, unsigned int plane) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::NP_DEV_MISSING);
        return DB_MISSING;
    }
    stamp(e->loc_id, network, plane);
    return DB_OK;
}

// The adapter behind an adapter-facing link: its port wired to the link, the
// adapter's device entry and its second port.  The caller holds the link
// lock.
void DeviceDB::stampAdapter(LinkTblEntry& e, unsigned int network, unsigned int plane,
                            const char* missing_port_text, int line) {
    // The text and the line come from the caller, so this report carries the call site's line and
    // not one in here. The failure is not returned: callers go on and still give DB_OK for the
    // link they found.
    LinkTblEntry* a = locateLnkEntry(e.neighbor_id.loc_id, e.neighbor_id.port);
    if (a == nullptr) {
        report(line, e.neighbor_id.loc_id, e.neighbor_id.port, "%s", missing_port_text);
        return;
    }
    stamp(a->lnk_id.loc_id, network, plane);
    if (validLoc(a->neighbor_id.loc_id)) stamp(a->neighbor_id.loc_id, network, plane);
    if (validLoc(a->exp_neighbor_id.loc_id)) stamp(a->exp_neighbor_id.loc_id, network, plane);
    // Copied after the stamp and used for both lookups below, the device entry and port 1.
    loc_id_t adapter = a->lnk_id.loc_id;
    // Takes the device lock inside the link lock. The methods here that hold both take them in
    // that order, and new code must do the same to avoid a deadlock. A missing device entry is
    // reported by that call and does not stop the second port from being stamped.
    setNetworkPlane(adapter, network, plane);
    LinkTblEntry* second = locateLnkEntry(adapter, 1);
    if (second != nullptr)
        stamp(second->lnk_id.loc_id, network, plane);
    else
        DB_REPORT(adapter, 1, "%s", t::NP_CASCADE_MISSING);
}

// Stamps one link: its own location, the expected neighbour and the actual neighbour, each
// neighbour only if its location is valid. For an adapter-facing port the change also reaches the
// adapter's own entries through stampAdapter.
int DeviceDB::setNetworkPlane(loc_id_t& loc, unsigned int port, unsigned int network,
                              unsigned int plane) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, t::NP_LNK_MISSING, loc.frame, loc.uid, loc.chip, int(port));
        return DB_MISSING;
    }
    stamp(e->lnk_id.loc_id, network, plane);
    if (validLoc(e->exp_neighbor_id.loc_id)) stamp(e->exp_neighbor_id.loc_id, network, plane);
    if (adapterFacing(*e) && validLoc(e->neighbor_id.loc_id))
        stampAdapter(*e, network, plane, t::NP_CASCADE_MISSING, __LINE__);
    if (validLoc(e->neighbor_id.loc_id)) stamp(e->neighbor_id.loc_id, network, plane);
    return DB_OK;
}

// Stamps two physical planes in one pass: entries whose plane_id is plane1 become plane 0 of the
// network, those with plane2 become plane 1. With num_planes of 1 or less, plane2 is ignored. A
// single matching device or link is enough for DB_OK.
int DeviceDB::setNetworkPlane(int num_planes, int plane1, int plane2, int network,
                              int num_plane_eps) {
    DBlnkmut gl;
    int rc = DB_MISSING;
    const unsigned nw = static_cast<unsigned>(network);
    const uint32_t p1 = static_cast<uint32_t>(plane1), p2 = static_cast<uint32_t>(plane2);
    {
        // The device lock is held for this loop only, but inside the link lock, which stays held
        // to the end so that both tables change under one link lock.
        DBdevmut gd;
        for (auto& bucket : devices)
            for (DeviceTblEntry& e : bucket) {
                if (e.plane_id == p1) {
                    stamp(e.loc_id, nw, 0);
                    rc = DB_OK;
                }
                // Not an else: if plane1 and plane2 are the same id, an entry is stamped twice and
                // plane 1 is the last stamp. The link loop below behaves alike.
                if (num_planes > 1 && e.plane_id == p2) {
                    stamp(e.loc_id, nw, 1);
                    rc = DB_OK;
                }
            }
    }
    for (auto& bucket : links)
        for (LinkTblEntry& e : bucket) {
            for (unsigned plane = 0; plane < 2; ++plane) {
                // Skips the pass that does not apply: pass 0 needs plane1, pass 1 needs plane2 and
                // more than one plane.
                if (plane == 0 ? e.plane_id != p1 : (num_planes <= 1 || e.plane_id != p2)) continue;
                stamp(e.lnk_id.loc_id, nw, plane);
                if (validLoc(e.exp_neighbor_id.loc_id)) stamp(e.exp_neighbor_id.loc_id, nw, plane);
                // Plane 1 ports are numbered from num_plane_eps upwards, 16 per board and 4 per
                // chip. With num_plane_eps 64, board 2, chip 5, port 2 this gives 64 + 16 + 4 + 2
                // = 86. Board 0 is left out because board - 1 would put its ports below the
                // plane's first number. Plane 0 ports keep the scn they have.
                if (plane == 1 && adapterFacing(e) && e.switch_board != 0)
                    e.scn = static_cast<uint16_t>(num_plane_eps + 16 * (e.switch_board - 1) +
                                                  4 * (int(e.lnk_id.loc_id.chip) - 4) +
                                                  int(e.lnk_id.port));
                if (adapterFacing(e) && validLoc(e.neighbor_id.loc_id))
                    stampAdapter(e, nw, plane,
                                 plane == 0 ? t::NP_CASCADE0_MISSING : t::NP_CASCADE1_MISSING,
                                 __LINE__);
                if (validLoc(e.neighbor_id.loc_id)) stamp(e.neighbor_id.loc_id, nw, plane);
                rc = DB_OK;
            }
        }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::NP_PAIR_MISSING, plane1, plane2);
    return rc;
}

// Stamps all devices and links of one plane_id with the given network and plane. Unlike the
// two-plane setNetworkPlane it leaves scn alone, so switch-port numbers must be set separately if
// the plane changes.
int DeviceDB::SynchNetwork(unsigned int plane_id, unsigned int network, unsigned int plane) {
    DBlnkmut gl;
    int rc = DB_MISSING;
    {
        DBdevmut gd;
        for (auto& bucket : devices)
            for (DeviceTblEntry& e : bucket)
                if (e.plane_id == plane_id) {
                    stamp(e.loc_id, network, plane);
                    rc = DB_OK;
                }
    }
    for (auto& bucket : links)
        for (LinkTblEntry& e : bucket) {
            if (e.plane_id != plane_id) continue;
            stamp(e.lnk_id.loc_id, network, plane);
            if (validLoc(e.exp_neighbor_id.loc_id)) stamp(e.exp_neighbor_id.loc_id, network, plane);
            if (validLoc(e.neighbor_id.loc_id)) stamp(e.neighbor_id.loc_id, network, plane);
            if (adapterFacing(e) && validLoc(e.neighbor_id.loc_id))
                stampAdapter(e, network, plane, t::SYNCH_CASCADE_MISSING, __LINE__);
            rc = DB_OK;
        }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::SYNCH_MISSING, int(plane_id));
    return rc;
}

// Looks for a non-zero network in a fixed order: the device entry, then the neighbour across port
// 0, then the port 0 link itself. The locks are taken link first, then device, as elsewhere.
int DeviceDB::getNetworkPlane(loc_id_t& loc) {
    DBlnkmut gl;
    DBdevmut gd;
    // Any stored network counts, not only network 1.
    if (DeviceTblEntry* d = locateDevEntry(loc); d != nullptr && d->loc_id.network != 0) {
        loc.network = d->loc_id.network;
        loc.plane = d->loc_id.plane;
        return DB_OK;
    }
    LinkTblEntry* l = locateLnkEntry(loc, 0);
    // Without a device network and without a port 0 entry there is nothing left to ask, and loc
    // stays as the caller passed it.
    if (l == nullptr) return DB_NO_NETWORK;
    loc_id_t nbr;
    unsigned nport = 0;
    if (getNeighbor(loc, 0, nbr, nport) == DB_OK && nbr.network != 0) {
        loc.network = nbr.network;
        loc.plane = nbr.plane;
        return DB_OK;
    }
    if (l->lnk_id.loc_id.network != 0) {
        loc.network = l->lnk_id.loc_id.network;
        loc.plane = l->lnk_id.loc_id.plane;
    }
    return DB_NO_NETWORK;
}

// ---------------------------------------------------------------- network table

int DeviceDB::createNetworkEntry(NetworkTblEntry& row) {
    // The row is copied to the end of the table with no check for an existing network and plane,
    // so duplicates are possible. The readers below treat them differently: some add them up, some
    // take the first or the last.
    DBnetmut g;
    network_list.push_back(row);
    return DB_OK;
}

int DeviceDB::clearNetworkTable() {
    DBnetmut g;
    network_list.clear();
    return DB_OK;
}

int DeviceDB::numNetworks() {
    DBnetmut g;
    // The set counts distinct ids, so two planes of one network count once. Rows with network id 0
    // are counted here, while listNetworkIds leaves them out.
    std::set<uint32_t> ids;
    for (const NetworkTblEntry& r : network_list) ids.insert(r.network_id);
    return static_cast<int>(ids.size());
}

int DeviceDB::listNetworkIds(std::list<int>& out) {
    DBnetmut g;
    for (const NetworkTblEntry& r : network_list)
        if (r.network_id != 0) out.push_back(static_cast<int>(r.network_id));
    out.unique();
    return DB_OK;
}

int DeviceDB::ListNetworkTblEntry(std::list<NetworkTblEntry>& out) {
    DBnetmut g;
    if (network_list.empty()) {
        DB_REPORT(loc_id_t{}, 0, "%s", t::NET_TABLE_EMPTY);
        return DB_MISSING;
    }
    // Appends copies of the rows, in table order, after whatever out already holds.
    out.insert(out.end(), network_list.begin(), network_list.end());
    return DB_OK;
}

int DeviceDB::getLogicalEpCounts(std::vector<int>& out) {
    DBnetmut g;
    if (network_list.empty()) {
        DB_REPORT(loc_id_t{}, 0, "%s", t::EP_COUNTS_EMPTY);
        return DB_MISSING;
    }
    // One count per row, in table order: the route task reads one per plane.
    for (const NetworkTblEntry& r : network_list)
        out.push_back(static_cast<int>(r.logical.num_endpoints));
    return DB_OK;
}

// The number of planes is not the return value but the number of ids added to out. The set removes
// repeats and sorts: rows with planes 1, 0, 1 add 0 and 1.
int DeviceDB::numPlanes(int network, std::vector<int>& out) {
    DBnetmut g;
    std::set<int> planes;
    for (const NetworkTblEntry& r : network_list)
        if (r.network_id == static_cast<uint32_t>(network))
            planes.insert(static_cast<int>(r.plane_id));
    if (planes.empty()) {
        DB_REPORT(loc_id_t{}, 0, t::NUM_PLANES_MISSING, network);
        return DB_MISSING;
    }
    out.insert(out.end(), planes.begin(), planes.end());
    return DB_OK;
}

// Fills two parallel lists, one pair per row, so the nth endpoint count belongs to the nth plane.
// Repeated planes are kept, and an unknown network leaves both lists as they were, without a
// report.
void DeviceDB::countPlanes(int network, std::list<unsigned int>& planes,
                           std::list<unsigned int>& eps) {
    DBnetmut g;
    for (const NetworkTblEntry& r : network_list)
        if (r.network_id == static_cast<uint32_t>(network)) {
            planes.push_back(r.plane_id);
            eps.push_back(r.logical.num_endpoints);
        }
}

// Moves every row with a listed plane into the network, whatever network it had before. num_planes
// is the length of the list, not the number of rows found: {0, 1} writes 2 even if only plane 0
// has a row. DB_MISSING comes back only if no row matched.
int DeviceDB::assignPlanes(int network, std::list<unsigned int>& planes) {
    DBnetmut g;
    int rc = DB_MISSING;
    for (unsigned int p : planes)
        for (NetworkTblEntry& r : network_list)
            if (r.plane_id == p) {
                r.network_id = static_cast<uint32_t>(network);
                r.num_planes = static_cast<uint32_t>(planes.size());
                rc = DB_OK;
            }
    return rc;
}

// Gives the largest logical num_NSBs over all networks and planes, or 0 for an empty table.
void DeviceDB::getMaxTopo(unsigned int& out) {
    DBnetmut g;
    out = 0;
    for (const NetworkTblEntry& r : network_list) out = std::max(out, r.logical.num_NSBs);
}

int DeviceDB::GetPhysicalTopo(int network, int plane, topo_t& out) {
    DBnetmut g;
    // Cleared first because the loop adds to it; otherwise counts left in the caller's struct
    // would enter the sum.
    out = topo_t{};
    int rc = DB_MISSING;
    for (const NetworkTblEntry& r : network_list)
        if (r.network_id == static_cast<uint32_t>(network) &&
            r.plane_id == static_cast<uint32_t>(plane)) {
            // Rows with the same network and plane are summed: two rows with 16 and 8 endpoints
            // give 24.
            out.num_ISBs += r.physical.num_ISBs;
            out.num_NSBs += r.physical.num_NSBs;
            out.num_endpoints += r.physical.num_endpoints;
            rc = DB_OK;
        }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::PHYS_TOPO_MISSING, network);
    return rc;
}

// Reads plane 0 only and files no report, so setAllScns can probe network ids that may have no
// row. On a miss, out is left untouched and the caller must supply a value.
bool DeviceDB::quietLogicalTopo(unsigned int network, topo_t& out) {
    DBnetmut g;
    for (const NetworkTblEntry& r : network_list)
        if (r.network_id == network && r.plane_id == 0) {
            out = r.logical;
            return true;
        }
    return false;
}

int DeviceDB::GetLogicalTopo(int network, int plane, topo_t& out) {
    DBnetmut g;
    out = topo_t{};
    for (const NetworkTblEntry& r : network_list)
        if (r.network_id == static_cast<uint32_t>(network) &&
            r.plane_id == static_cast<uint32_t>(plane)) {
            // The first matching row decides, with no summing as in GetPhysicalTopo. On a miss out
            // holds zeros.
            out = r.logical;
            return DB_OK;
        }
    DB_REPORT(loc_id_t{}, 0, t::LOG_TOPO_MISSING, network);
    return DB_MISSING;
}

int DeviceDB::getNetworkEntry(int network, int plane, NetworkTblEntry& out) {
    DBnetmut g;
    int rc = DB_MISSING;
    for (const NetworkTblEntry& r : network_list)
        if (r.network_id == static_cast<uint32_t>(network) &&
            r.plane_id == static_cast<uint32_t>(plane)) {
            // The loop runs on after a match, so with repeated rows the last one is returned.
            // Without a match out is not written.
            out = r;
            rc = DB_OK;
        }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::NET_ENTRY_MISSING, network);
    return rc;
}

// Renames rows of the network table only. Stamps in device and link entries do not follow; the
// overloads that take a location or plane ids change those.
int DeviceDB::setNetworkPlane(int network, int plane, int new_network, int new_plane) {
    DBnetmut g;
    int rc = DB_MISSING;
    for (NetworkTblEntry& r : network_list)
        if (r.network_id == static_cast<uint32_t>(network) &&
            r.plane_id == static_cast<uint32_t>(plane)) {
            r.network_id = static_cast<uint32_t>(new_network);
            r.plane_id = static_cast<uint32_t>(new_plane);
            rc = DB_OK;
        }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::NP_TABLE_MISSING, network, plane);
    return rc;
}

int DeviceDB::printNetworkTbl() {
    // A diagnostic dump; the lock keeps it from reading a row being changed.
    DBnetmut g;
    std::cout << t::PRINT_NET_HEAD << std::endl;
    for (const NetworkTblEntry& r : network_list) {
        std::cout << "Network Entry: "
                  << "network id " << r.network_id << " "
                  << "num_planes " << r.num_planes << " "
                  << "plane_id " << r.plane_id << " "
                  << "log ISBs " << r.logical.num_ISBs << " "
                  << "log NSBs " << r.logical.num_NSBs << " "
                  << "log endpoints " << r.logical.num_endpoints << " "
                  << "phy ISBs " << r.physical.num_ISBs << " "
                  << "phy NSBs " << r.physical.num_NSBs << " "
                  << "phy endpoints " << r.physical.num_endpoints << std::endl;
    }
    return DB_OK;
}

// Goes through the port 0 links of the network's adapters that are up and gives each adapter the
// scn of the switch port across the link as its endpoint id. The switch ports must therefore be
// numbered beforehand. An adapter that cannot be resolved is reported and skipped, and the rest go
// on.
void DeviceDB::buildEPmap(unsigned int network) {
    DBlnkmut g;
    char text[256];
    for (auto& bucket : links)
        for (LinkTblEntry& e : bucket) {
            loc_id_t adapter = e.lnk_id.loc_id;
            if (adapter.network != network || adapter.type != SMA || e.lnk_id.port != 0 ||
                e.status != INITIALIZED)
                continue;
            LinkTblEntry* sw = locateLnkEntry(e.neighbor_id.loc_id, e.neighbor_id.port);
            if (sw == nullptr) {
                // snprintf cuts the message to the buffer and ends it with a null. The same text
                // goes to the report and to stdout.
                std::snprintf(text, sizeof text, t::EPMAP_NO_NEIGHBOR, int(adapter.chip),
                              int(adapter.frame), int(adapter.uid));
                DB_REPORT(loc_id_t{}, 0, "%s", text);
                std::fputs(text, stdout);
                const loc_id_t& n = e.neighbor_id.loc_id;
                std::snprintf(text, sizeof text, t::EPMAP_NEIGHBOR_IS, int(n.frame), int(n.uid),
                              int(n.chip), int(e.neighbor_id.port));
                DB_REPORT(loc_id_t{}, 0, "%s", text);
                std::fputs(text, stdout);
                std::fflush(stdout);
                continue;
            }
            // NO_SCN marks a port without a number; storing it would give the adapter an id that
            // stands for "none".
            if (sw->scn == NO_SCN) {
                std::snprintf(text, sizeof text, t::EPMAP_NO_SCN, int(adapter.chip),
                              int(adapter.frame), int(adapter.uid));
                DB_REPORT(loc_id_t{}, 0, "%s", text);
                std::fputs(text, stdout);
                std::fflush(stdout);
                continue;
            }
            // One number serves as map key, current SCN and endpoint id. If the switch port has
            // scn 86, entry 86 gets this adapter's location and the adapter's endpoint id is set
            // to 86.
            unsigned short s = sw->scn;
            EPmap_db.addEntries(network, s);
            EPmap_db.setInUse(network, s, true);
            EPmap_db.setSMALoc(s, adapter);
            EPmap_db.setCurrentSCN(network, s, s);
            setEndpointID(adapter, s);
        }
}
