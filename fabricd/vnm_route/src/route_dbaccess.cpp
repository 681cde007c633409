/*
 * Stands between the route code and the device database: it forwards queries to DevDB and EP,
 * traces the outcome and reduces many return codes to 0 or -1. Some methods pass the database's
 * own code through instead, so callers must check which kind they get. Where the database can't
 * name an adapter's partner, getPair and getNeighbor fall back on computedPair, which derives it
 * from the location. Output numbers are preset to marker values before a lookup, so a failed one
 * doesn't leave the caller's old values in place.
 */
#include "vnm_route/route_dbaccess.h"

#include "route_texts.h"
#include "vnm_route/route_logging.h"

namespace t = route_text;

namespace {

// The network number becomes the raw 32-bit location, which here serves as the tag of a trace
// line.
loc_id_t netLoc(int net) { return loc_id_t::from_u32(static_cast<uint32_t>(net)); }

}  // namespace

int DBaccess::getGoodSMAList(int net, std::list<loc_id_t>& SMA) {
    if (DevDB.ListGoodSMAs(net, SMA) != DeviceDB::DB_OK) {
        RT_TRACE(RT_SOFTWARE_ERR, netLoc(net), "%s", t::LIST_GOOD_FAILED);
        return -1;
    }
    RT_TRACE(RT_COMMENTS, netLoc(net), "%s", t::LIST_GOOD_OK);
    return 0;
}

int DBaccess::getSMAList(int net, std::list<loc_id_t>& SMA) {
    if (DevDB.ListSMAs(net, SMA) != DeviceDB::DB_OK) {
        RT_TRACE(RT_SOFTWARE_ERR, netLoc(net), "%s", t::LIST_SMAS_FAILED);
        return -1;
    }
    RT_TRACE(RT_COMMENTS, netLoc(net), "%s", t::LIST_SMAS_OK);
    return 0;
}

int DBaccess::getSMAloc(unsigned short epID, loc_id_t& loc) {
    if (DevDB.getSMAloc(epID, loc) != DeviceDB::DB_OK) {
        // No location was found to tag this line with, so a fixed one is used; the success line
        // carries the endpoint number instead.
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t::from_u32(0xEEEE), "%s", t::SMALOC_FAILED);
        return -1;
    }
    RT_TRACE(RT_COMMENTS, loc_id_t::from_u32(epID), "%s", t::SMALOC_OK);
    return 0;
}

int DBaccess::numNets() {
    int n = DevDB.numNetworks();
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::NUM_NETS, n);
    if (n != 1) RT_TRACE(RT_COMMENTS, loc_id_t{}, "%s", t::NUM_NETS_FIX);
    // The count in the database is traced but not used: callers get 1 even when it differs or the
    // query went wrong.
    return 1;
}

int DBaccess::numEndPoints(std::vector<int>& planeId) {
    // Network 1's rows only, in table order: the other networks are not
    // routed.
    std::list<NetworkTblEntry> rows;
    int rc = DevDB.ListNetworkTblEntry(rows);
    if (rc != DeviceDB::DB_OK) return rc;
    for (const NetworkTblEntry& r : rows)
        if (r.network_id == ROUTED_NETWORK)
            planeId.push_back(static_cast<int>(r.logical.num_endpoints));
    return DeviceDB::DB_OK;
}

int DBaccess::numPlanes(int net) {
    std::vector<int> ids;
    int rc = DevDB.numPlanes(net, ids);
    // A negative code goes to the caller as it is; otherwise the result is the number of planes
    // listed, which can be 0.
    if (rc < 0) return rc;
    return static_cast<int>(ids.size());
}

int DBaccess::routeSuccess(loc_id_t loc) {
    int rc = DevDB.setRouteTableValid(loc, 1);
    RT_TRACE(RT_COMMENTS, loc, t::ROUTE_SUCCESS, rc);
    return rc;
}

int DBaccess::getTopology(unsigned planeId) {
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::GET_TOPOLOGY, int(planeId));
    topo_t top;
    int rc = DevDB.GetLogicalTopo(ROUTED_NETWORK, static_cast<int>(planeId), top);
    if (rc < 0) return -1;
    // A code that is neither negative nor DB_OK may leave top partly filled. Resetting it sends
    // that case into the zero-endpoint failure below.
    if (rc != DeviceDB::DB_OK) top = topo_t{};
    if (top.num_endpoints != 0) {
        RT_TRACE(RT_COMMENTS, loc_id_t{}, t::GET_TOPOLOGY_EPS, int(top.num_endpoints));
        // The topology is reported as its endpoint count, so 0 can't be a valid answer and ends in
        // -1.
        return static_cast<int>(top.num_endpoints);
    }
    RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, "%s", t::GET_TOPOLOGY_FAIL);
    return -1;
}

void DBaccess::makeDBfromFile(const char* filename) {
    // The outcome goes to the log alone; the caller isn't told whether the build worked.
    if (DevDB.build_from_file(filename) == 0)
        RT_LOG(loc_id_t{}, "%s", t::BUILD_OK);
    else
        RT_LOG(loc_id_t{}, "%s", t::BUILD_FAILED);
}

void DBaccess::getHWspecs(hardWare* HW) {
    if (HW == nullptr) return;
    HW->numSW = DevDB.numSW();
    HW->numSMA = DevDB.numSMA();
    HW->numSWlinks = DevDB.numSWLinks();
    HW->numSMAlinks = DevDB.numSMALinks();
}

int DBaccess::getEP(loc_id_t loc, unsigned short& scn, unsigned short& epId) {
    // smaLinkUp goes on with these numbers even when the lookup fails, so they need a defined
    // value.
    scn = 0xFFFF;
    epId = 0xFFFF;
    int rc = EP.getEPinfo(loc, scn, epId);
    RT_TRACE(RT_COMMENTS, loc, t::GET_EP, int(scn), int(epId));
    return rc;
}

loc_id_t DBaccess::computedPair(loc_id_t loc) {
    // Partners differ in the lowest chip bit: 4 pairs with 5, and 6 with 7. On a network of two or
    // more planes the partner also sits in the other plane. A failed plane count is negative and
    // leaves the plane as it is.
    loc.chip = loc.chip ^ 1u;
    if (numPlanes(static_cast<int>(loc.network)) > 1) loc.plane = loc.plane ^ 1u;
    return loc;
}

int DBaccess::getPair(loc_id_t loc, unsigned short& pcn, unsigned short& pair_id) {
    pcn = 0xFFFF;
    pair_id = 0xFFFF;
    loc_id_t pair{};
    unsigned pport = 0;
    int rc = DevDB.getNeighbor(loc, 1, pair, pport);
    // Stays -1 when the neighbour lookup fails, so the fallback line shows that the plane lookup
    // wasn't reached.
    int ret = -1;
    if (rc == DeviceDB::DB_OK) ret = DevDB.getNetworkPlane(pair);
    RT_LOC(loc, "%s", t::PAIR_LOC);
    RT_LOC(pair, "%s", t::PAIR_PAIR);
    RT_LOG(loc, t::PAIR_PER_DB_PORTS, 1, int(pport));
    if (rc != DeviceDB::DB_OK || ret != DeviceDB::DB_OK) {
        RT_LOG(loc, t::PAIR_DB_FAILED, rc, ret);
        // The computed partner replaces whatever either lookup put into pair, and port 1 is taken
        // as its port.
        pair = computedPair(loc);
        pport = 1;
        RT_LOC(loc, "%s", t::PAIR_LOC);
        RT_LOC(pair, "%s", t::PAIR_PAIR);
        RT_LOG(loc, t::PAIR_PER_CALC_PORTS, 1, int(pport));
    }
    unsigned short scn = 0xFFFF, id = 0xFFFF;
    int found = EP.getEPinfo(pair, scn, id);
    if (found != 0) {
        RT_LOG(pair, "%s", t::PAIR_EP_MISSING);
    } else {
        // The outputs are set on success alone; otherwise both remain 0xFFFF and the nonzero code
        // is returned.
        pcn = scn;
        pair_id = id;
        RT_LOG(pair, t::PAIR_EP_FOUND, int(pcn), int(pair_id));
    }
    return found;
}

int DBaccess::getNeighbor(loc_id_t& loc, unsigned loc_port, loc_id_t& next, unsigned& next_port) {
    // The frame is an input: next is cleared except for the frame the caller put there before the
    // query.
    const uint32_t frame = next.frame;
    next = loc_id_t{};
    next.frame = frame;
    next_port = 15;
    RT_LOC(loc, "%s", t::NBR_LOC);
    int rc = DevDB.getNeighbor(loc, loc_port, next, next_port);
    if (rc == DeviceDB::DB_MISSING) RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::NBR_DB_FAILED);
    // Port 1 of an adapter leads to its partner, which can be computed. That link therefore
    // returns 0 even when the database has no entry for it.
    if (loc.type == SMA && loc_port == 1) {
        int ret = -1;
        if (rc == DeviceDB::DB_OK) ret = DevDB.getNetworkPlane(next);
        if (rc != DeviceDB::DB_OK || ret != DeviceDB::DB_OK) {
            RT_LOG(loc, t::NBR_PAIR_FAILED, rc, ret);
            next = computedPair(loc);
            next_port = 1;
        }
        rc = 0;
    }
    // Network 0 means no neighbour is known, and port 15 marks that. It also overrides the port 1
    // set above when loc itself has network 0.
    if (next.network == 0) next_port = 15;
    if (rc != 0) RT_LOC(loc, t::NBR_FAILED, int(loc_port));
    return rc;
}

int DBaccess::getSwNum(loc_id_t& loc, unsigned short& sn) { return DevDB.getSwitchNum(loc, sn); }

int DBaccess::getEPmap(std::list<loc_id_t>& locID_list, std::list<ep_map_t>& EP_list) {
    EP.getEPmapping(locID_list, EP_list);
    return 0;
}

int DBaccess::getRtTblValid(int net, std::list<loc_id_t>& SMA) {
    if (DevDB.getRouteTableValid(net, SMA) != DeviceDB::DB_OK) {
        RT_TRACE(RT_SOFTWARE_ERR, netLoc(net), "%s", t::RT_VALID_FAILED);
        return -1;
    }
    RT_TRACE(RT_COMMENTS, netLoc(net), "%s", t::RT_VALID_OK);
    return 0;
}

int DBaccess::listBadLinks(int net, std::list<lnk_id_t>& badLinks) {
    if (DevDB.ListBadLinks(net, badLinks) != DeviceDB::DB_OK) {
        RT_TRACE(RT_SOFTWARE_ERR, netLoc(net), "%s", t::BAD_LINKS_FAILED);
        return -1;
    }
    RT_TRACE(RT_COMMENTS, netLoc(net), "%s", t::BAD_LINKS_OK);
    return 0;
}

status_t DBaccess::getLinkStatus(loc_id_t loc, unsigned port) {
    status_t s = DevDB.getStatus(loc, port);
    // A status of 0 is traced as a failure but still returned, so the caller has to test for it.
    if (s == 0) RT_TRACE(RT_SOFTWARE_ERR, loc, t::LINK_STATUS_FAILED, int(s));
    return s;
}

int DBaccess::getSMAlinkStatus(loc_id_t loc) {
    status_t own = DevDB.getStatus(loc, 0);
    if (own == UNKNOWN_DEVICE) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::SMA_LINK_FAILED);
        return -1;
    }
    loc_id_t pair = computedPair(loc);
    status_t other = DevDB.getStatus(pair, 0);
    if (other == UNKNOWN_DEVICE) RT_TRACE(RT_SOFTWARE_ERR, pair, "%s", t::SMA_LINK_FAILED);
    // Bit 0 stands for the adapter itself and bit 1 for its partner, set when the link isn't
    // INITIALIZED. An unknown partner counts as not initialized: with the adapter up the result is
    // 2, with both down 3.
    return (own != INITIALIZED ? 1 : 0) | (other != INITIALIZED ? 2 : 0);
}
