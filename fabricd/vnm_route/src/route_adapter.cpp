/*
 * Builds, rewrites, checks and repairs the four route words an adapter holds per destination. The
 * generate methods fill the table from each destination's SCN and its pair adapter's PCN, taking
 * switch routes from Endpoint objects and extending them where the way crosses a pair adapter; the
 * modify methods do the same for one destination. verifyRoute and testRoute walk a word hop by hop
 * through the database, one to learn where it ends, the other to classify a bad link. fixRoute
 * turns such a class into a replacement and stores it only after both walks accept it.
 */
#include "vnm_route/route_adapter.h"

#include <random>

#include "route_texts.h"
#include "vnm_route/route_dbaccess.h"
#include "vnm_route/route_logging.h"

namespace t = route_text;

namespace {

constexpr unsigned short ABSENT = NO_ENDPOINT;

// For a switch route that leads to the destination's pair adapter: adds the crossing from there to
// the destination.
RouteWord tail(RouteWord w) {
    w.insertRouteNibble(1);
    return w;
}
// For a switch route that starts at the own pair adapter: adds the crossing to it. Nibble 15 must
// be 1, since the walks below leave by port 0 for any other value.
RouteWord head(RouteWord w) {
    w.insertRouteNibble(0);
    w.setRouteNibble(15, 1);
    return w;
}
// Crosses at both ends, so the switch links of this adapter and of the destination are not used,
// only those of their pairs.
RouteWord both(RouteWord w) {
    w.insertRouteNibble(0);
    w.insertRouteNibble(1);
    w.setRouteNibble(15, 1);
    return w;
}

bool isSwitch(unsigned type) { return type == NSB || type == ISB; }

}  // namespace

AdapterRoutes::AdapterRoutes(Topology_t _topology, int src_id)
    : topology(_topology), adapt_id(src_id), num_endpoints(topologyEndpoints(_topology)) {
    // All four tables get the full length whatever the topology, and 0 means no route.
    for (auto& r : routes) r.assign(TABLE_ENTRIES, 0);
}

// k is not checked, so callers keep it within 0 to 3. A destination that validDest rejects is
// dropped silently.
void AdapterRoutes::put(int d, int k, const RouteWord& w) {
    if (validDest(d)) routes[static_cast<size_t>(k)][static_cast<size_t>(d)] = w.route;
}

uint64_t AdapterRoutes::getRoute(int dest, int route_num) const {
    if (route_num < 0 || route_num > 3 || !validDest(dest)) return 0;
    return routes[static_cast<size_t>(route_num)][static_cast<size_t>(dest)];
}

void AdapterRoutes::setRoute(int dest, int route_num, uint64_t route) {
    if (route_num < 0 || route_num > 3 || !validDest(dest)) return;
    routes[static_cast<size_t>(route_num)][static_cast<size_t>(dest)] = route;
}

// ---------------------------------------------------------------- generation

void AdapterRoutes::generateSinglePlaneRoutes(Endpoint* own, Endpoint* pair, ScnTable epscn,
                                              ScnTable eppcn) {
    RT_TRACE(RT_COMMENTS, loc, "%s", t::SINGLE_HEAD);
    RT_LOG(loc, "%s", t::INDEX_HEAD);
    // Destinations with neither SCN nor PCN are not written and keep what the table held, 0 after
    // construction.
    for (int d = 0; d < num_endpoints && d < int(epscn.size()); ++d) {
        const unsigned short S = epscn[size_t(d)], P = eppcn[size_t(d)];
        RT_LOG(loc, t::INDEX_ROW, d, int(S), int(P));
        // The numbers sit in the low 11 bits. An absent 0xFFFF becomes 0x7FF here, so s and p
        // count only where S or P was found present.
        const int s = inPlane(S & 0x7FF), p = inPlane(P & 0x7FF);
        if (S != ABSENT) {
            for (int k = 0; k < 3; ++k) put(d, k, own->route(k, s));
            // Route 3 leaves by port 1 over both pair adapters while routes 0 to 2 go direct, so
            // one bad adapter link need not cut all four.
            put(d, 3, P != ABSENT ? both(pair->route(3, p)) : own->route(3, s));
        } else if (P != ABSENT) {
            for (int k = 0; k < 4; ++k) put(d, k, both(pair->route(k, p)));
        }
    }
    // Must follow the loop, which may have written ordinary routes into the pair's own entry. An
    // invalid pair_id is ignored by setRoute.
    for (int k = 0; k < 4; ++k) setRoute(pair_id, k, PAIR_ROUTE_WORD);
}

void AdapterRoutes::generateSinglePlaneRoutes(Endpoint* own, ScnTable epscn, ScnTable eppcn) {
    RT_TRACE(RT_COMMENTS, loc, "%s", t::SINGLE_HEAD);
    RT_LOG(loc, "%s", t::INDEX_HEAD);
    for (int d = 0; d < num_endpoints && d < int(epscn.size()); ++d) {
        const unsigned short S = epscn[size_t(d)], P = eppcn[size_t(d)];
        RT_LOG(loc, t::INDEX_ROW, d, int(S), int(P));
        const int s = inPlane(S & 0x7FF), p = inPlane(P & 0x7FF);
        // With no own pair adapter all four words start on the adapter's own switch link. The
        // destination's pair is used only when the destination has no SCN.
        for (int k = 0; k < 4; ++k) {
            if (S != ABSENT)
                put(d, k, own->route(k, s));
            else if (P != ABSENT)
                put(d, k, tail(own->route(k, p)));
        }
    }
}

void AdapterRoutes::generateDualPlaneRoutes(Endpoint* own, Endpoint* pair, ScnTable epscn,
                                            ScnTable eppcn) {
    RT_TRACE(RT_COMMENTS, loc, t::DUAL_HEAD, num_endpoints);
    RT_LOG(loc, "%s", t::INDEX_HEAD);
    const int mine = own->ep_plane;
    // Endpoint ids run on across both planes, so the table covers twice the endpoints of one
    // plane.
    for (int d = 0; d < 2 * num_endpoints && d < int(epscn.size()); ++d) {
        const unsigned short S = epscn[size_t(d)], P = eppcn[size_t(d)];
        RT_LOG(loc, t::INDEX_ROW, d, int(S), int(P));
        const int s = inPlane(S & 0x7FF), p = inPlane(P & 0x7FF);
        // "Here" is the plane this adapter's own switch link enters; "there" is the other one,
        // which it enters over its pair adapter.
        const bool sHere = S != ABSENT && planeOf(S & 0x7FF) == mine;
        const bool sThere = S != ABSENT && !sHere;
        const bool pHere = P != ABSENT && planeOf(P & 0x7FF) == mine;
        const bool pThere = P != ABSENT && !pHere;
        // With the SCN here and the PCN there, routes 0 to 2 go direct and route 3 crosses at both
        // ends.
        if (sHere) {
            for (int k = 0; k < 2; ++k) put(d, k, own->route(k, s));
            if (pHere) {
                put(d, 2, tail(own->route(2, p)));
            } else {
                put(d, 2, own->route(2, s));
                put(d, 3, pThere ? both(pair->route(3, p)) : own->route(3, s));
            }
        } else if (sThere) {
            for (int k = 0; k < 2; ++k) put(d, k, head(pair->route(k, s)));
            if (pHere) {
                // The one word of this case that stays in this plane: it needs the destination's
                // pair but not the own pair, unlike words 0, 1 and 3.
                put(d, 2, tail(own->route(2, p)));
                put(d, 3, head(pair->route(3, s)));
            } else if (pThere) {
                put(d, 3, both(pair->route(3, p)));
            } else {
                put(d, 2, head(pair->route(2, s)));
                put(d, 3, head(pair->route(3, s)));
            }
        } else if (pHere) {
            for (int k = 0; k < 4; ++k) put(d, k, tail(own->route(k, p)));
        } else if (pThere) {
            for (int k = 0; k < 4; ++k) put(d, k, both(pair->route(k, p)));
        }
    }
    for (int k = 0; k < 4; ++k) setRoute(pair_id, k, PAIR_ROUTE_WORD);
}

void AdapterRoutes::generateDualPlaneRoutes(Endpoint* own, ScnTable epscn, ScnTable eppcn) {
    RT_TRACE(RT_COMMENTS, loc, "%s", t::DUAL_NO_PAIR_HEAD);
    RT_LOG(loc, "%s", t::INDEX_HEAD);
    const int mine = own->ep_plane;
    for (int d = 0; d < 2 * num_endpoints && d < int(epscn.size()); ++d) {
        const unsigned short S = epscn[size_t(d)], P = eppcn[size_t(d)];
        RT_LOG(loc, t::INDEX_ROW, d, int(S), int(P));
        const int s = inPlane(S & 0x7FF), p = inPlane(P & 0x7FF);
        // Without an own pair adapter the other plane can be entered only at the far end, so a
        // destination there needs a PCN. With an SCN in the other plane and no PCN nothing is
        // written.
        for (int k = 0; k < 4; ++k) {
            if (S != ABSENT && planeOf(S & 0x7FF) == mine)
                put(d, k, own->route(k, s));
            else if (S != ABSENT && P != ABSENT)
                put(d, k, tail(own->route(k, p)));
            else if (S == ABSENT && P != ABSENT && planeOf(P & 0x7FF) == mine)
                // Reached through its pair adapter, as the other tables do.
                put(d, k, tail(own->route(k, p)));
        }
    }
}

// ---------------------------------------------------------------- rewrites

int AdapterRoutes::modifySinglePlaneRoutes(Endpoint* own, Endpoint* pair, unsigned short dest,
                                           unsigned short dest_scn, unsigned short dest_pcn) {
    // Unlike the generate methods, the rewrites with a pair do not test for ABSENT, so the caller
    // must pass an SCN and a PCN that exist.
    const int s = inPlane(dest_scn & 0x7FF), p = inPlane(dest_pcn & 0x7FF);
    for (int k = 0; k < 3; ++k) put(dest, k, own->route(k, s));
    put(dest, 3, both(pair->route(3, p)));
    return 0;
}

// The PCN is not needed, because without an own pair adapter the four words all go direct.
int AdapterRoutes::modifySinglePlaneRoutes(Endpoint* own, unsigned short dest,
                                           unsigned short dest_scn, unsigned short) {
    const int s = inPlane(dest_scn & 0x7FF);
    for (int k = 0; k < 4; ++k) put(dest, k, own->route(k, s));
    return 0;
}

int AdapterRoutes::modifyDualPlaneRoutes(Endpoint* own, Endpoint* pair, unsigned short dest,
                                         unsigned short dest_scn, unsigned short dest_pcn) {
    const int s = inPlane(dest_scn & 0x7FF), p = inPlane(dest_pcn & 0x7FF);
    if (planeOf(dest_scn & 0x7FF) == own->ep_plane) {
        for (int k = 0; k < 3; ++k) put(dest, k, own->route(k, s));
        put(dest, 3, both(pair->route(3, p)));
    } else {
        // The destination is in the other plane: words 0, 1 and 3 cross to the own pair first, and
        // word 2 crosses at the destination's pair instead.
        put(dest, 0, head(pair->route(0, s)));
        put(dest, 1, head(pair->route(1, s)));
        put(dest, 2, tail(own->route(3, p)));
        put(dest, 3, head(pair->route(2, s)));
    }
    return 0;
}

int AdapterRoutes::modifyDualPlaneRoutes(Endpoint* own, unsigned short dest,
                                         unsigned short dest_scn, unsigned short dest_pcn) {
    const int s = inPlane(dest_scn & 0x7FF), p = inPlane(dest_pcn & 0x7FF);
    if (planeOf(dest_scn & 0x7FF) == own->ep_plane) {
        for (int k = 0; k < 4; ++k) put(dest, k, own->route(k, s));
    } else {
        // All four words go by the destination's pair, so dest_pcn must be a number in this
        // adapter's plane.
        put(dest, 0, tail(own->route(0, p)));
        put(dest, 1, tail(own->route(1, p)));
        put(dest, 2, tail(own->route(3, p)));
        put(dest, 3, tail(own->route(2, p)));
    }
    return 0;
}

// ---------------------------------------------------------------- walking

int AdapterRoutes::verifyRoute(unsigned long long route) {
    RT_LOG(loc, t::VERIFY, route);
    RouteWord w;
    w.route = route;
    DBaccess db;
    loc_id_t cur = loc, next{};
    // Nibble 15 picks the port that leaves this adapter; nibbles 1 upward give the exit port of
    // each further hop until 0xF. With nibble 1 = 4 and nibble 2 = 0xF the walk enters one chip,
    // leaves it by port 4 and ends at the neighbour there.
    unsigned port = w.getRouteNibble(15) == 1 ? 1 : 0, np = 0;
    RT_LOC(cur, t::HOP_PORT, int(port));
    if (db.getNeighbor(cur, port, next, np) != 0) return -1;
    cur = next;
    for (int i = 1; i <= 15; ++i) {
        const unsigned n = w.getRouteNibble(i);
        if (n == 0xF) break;
        RT_LOC_BEFORE(cur, t::PORT, int(n));
        if (db.getNeighbor(cur, n, next, np) != 0) return -1;
        cur = next;
    }
    unsigned short scn = 0, id = 0;
    // A walk that ends where getEP finds no endpoint returns -1 just like a failed hop, so callers
    // cannot tell the two apart.
    if (db.getEP(cur, scn, id) != 0) {
        RT_LOG(cur, "%s", t::VERIFY_DEST);
        return -1;
    }
    return id;
}

// Returns 0 for a good route, or a class taken from the two ends of a hop: 1 switch to switch, 2
// adapter to switch, 3 switch to adapter. A route leaving by port 1 adds 4, so 5 is class 1 on a
// route over the pair. 8 means the own port 1 is not initialized, and -1 that a neighbour lookup
// failed.
int AdapterRoutes::testRoute(unsigned long long route) {
    RT_LOG(loc, t::TEST, route);
    RouteWord w;
    w.route = route;
    DBaccess db;
    int result = 0;
    loc_id_t cur = loc;
    unsigned port = 0;
    const bool sister = w.getRouteNibble(15) == 1;
    if (sister) {
        RT_LOG(loc, "%s", t::TEST_SISTER);
        port = 1;
        if (db.getLinkStatus(loc, 1) != INITIALIZED) {
            RT_LOC(loc, "%s", t::TEST_BAD_SISTER);
            return 8;
        }
    }
    for (int i = 1; i <= 15; ++i) {
        const unsigned n = w.getRouteNibble(i);
        if (n == 0xF) break;
        RT_LOC(cur, t::HOP_PORT, int(port));
        loc_id_t next{};
        unsigned np = 0;
        if (db.getNeighbor(cur, port, next, np) != 0) return -1;
        const bool sw1 = isSwitch(cur.type), sw2 = isSwitch(next.type);
        const bool sma1 = cur.type == SMA, sma2 = next.type == SMA;
        // Neighbour port 15 counts as a missing port. The walk cannot go on from there, so it
        // stops with the class of this hop.
        if (np == 15) {
            RT_LOC(cur, t::TEST_MISSING_PORT, int(port));
            if (sw1 && sw2)
                result = 1;
            else if (sma1 && sw2)
                result = 2;
            else if (sw1 && sma2)
                result = 3;
            break;
        }
        // Tests the port by which the next device is left. This covers the last port of the word
        // too, since the loop ends at 0xF before making that hop.
        if (db.getLinkStatus(next, n) != INITIALIZED) {
            RT_LOC(next, t::TEST_BAD_LINK_PORT, int(n));
            if (sw1 && sw2) {
                // Classes 1 and 3 let the walk go on, so a later bad link can replace them; class
                // 2 ends it.
                result = 1;
            } else if (sma1 && sw2) {
                result = 2;
                break;
            } else if (sw1 && sma2) {
                result = 3;
            }
        }
        cur = next;
        port = n;
    }
    if (sister) result += 4;
    return result;
}

int AdapterRoutes::checkRoutes(int dest_id) {
    unsigned long long r[4];
    for (int k = 0; k < 4; ++k) r[k] = getRoute(dest_id, k);
    return checkRoutes(dest_id, r);
}

// Bit k of the result is set when route k does not end at dest_id: if only routes 1 and 3 fail,
// the result is 2 + 8 = 10, and 0 means all four arrive.
int AdapterRoutes::checkRoutes(int dest_id, const unsigned long long* route) {
    int fail = 0;
    for (int k = 0; k < 4; ++k) {
        int reached = 0xFFFF;
        // Words 0 and 1 carry no route and are not walked. The mask turns a -1 from verifyRoute
        // into 0xFFFF, the same value as for an unwalked word.
        if (route[k] > 1) reached = verifyRoute(route[k]) & 0xFFFF;
        if (reached != dest_id) {
            RT_LOG(loc, t::CHECK_REACHED, reached, dest_id);
            fail |= 1 << k;
        }
    }
    RT_LOG(loc, t::CHECK_RESULT, adapt_id, dest_id, fail);
    return fail;
}

// Returns 1 when a replacement was stored and 0 when none was, in which case the table is
// unchanged. rt_status uses the numbers testRoute returns.
int AdapterRoutes::fixRoute(ChipManager* chip_manager, loc_id_t dest, int route_num,
                            int rt_status) {
    if (chip_manager == nullptr || route_num < 0 || route_num > 3) return 0;
    DBaccess db;
    unsigned short dscn = 0xFFFF, did = 0xFFFF, dpcn = 0xFFFF, dpid = 0xFFFF;
    db.getEP(dest, dscn, did);
    db.getPair(dest, dpcn, dpid);
    if (did == 0xFFFF || !validDest(did)) return 0;

    // A generator of this call's own: the same destination and route number
    // always start at the same alternative.
    std::minstd_rand gen(static_cast<unsigned>(did) * static_cast<unsigned>(route_num));
    // Route 0 gives seed 0 for each destination, which the standard engine replaces by 1. Its
    // first value is then 48271, and 48271 % 16 = 15, so the search for route 0 starts at
    // alternative 15.
    int a = static_cast<int>(gen() % 16);

    const bool twoPlanes = DBaccess().numPlanes(static_cast<int>(loc.network)) > 1;
    // With two planes a destination without an SCN counts as being in the other plane, which
    // leaves only the direct way to its pair adapter.
    const bool samePlane =
        !twoPlanes || (dscn != 0xFFFF && planeOf(my_conn_id) == planeOf(dscn & 0x7FF));
    RouteWord cand;
    bool found = false;
    // The index wraps, so each of the 16 alternatives is tried at most once: from 14 the order is
    // 14, 15, 0, 1 and so on.
    for (int tries = 0; tries < 16 && !found; ++tries, a = (a + 1) % 16) {
        // Classes 1 and 5 blame a link between switches, so another alternative on the same side
        // is tried. Classes 2 and 3 blame an adapter link of a direct route and move to the pair;
        // 6 and 7 blame one on the pair side and move back to direct. With another status, such as
        // 0 or 8, no candidate is built and the result is 0.
        const bool direct = rt_status == 1 || rt_status == 6 || rt_status == 7;
        const bool viaPair = rt_status == 2 || rt_status == 3 || rt_status == 5;
        if (samePlane && direct && dscn != 0xFFFF) {
            cand = chip_manager->selectRoute(my_conn_id, dscn & 0x7FF, a);
        } else if (samePlane && viaPair && pair_conn_id != 0xFFFF && dpcn != 0xFFFF) {
            cand = chip_manager->selectRoute(pair_conn_id, dpcn & 0x7FF, a);
            cand.insertRouteNibble(0);
            cand.setRouteNibble(15, 1);
            cand.insertRouteNibble(1);
        } else if (!samePlane && direct && dpcn != 0xFFFF) {
            // Out through port 0 to the destination's pair adapter in this
            // plane, then across to the destination.
            cand = chip_manager->selectRoute(my_conn_id, dpcn & 0x7FF, a);
            cand.insertRouteNibble(1);
        } else if (!samePlane && viaPair && pair_conn_id != 0xFFFF && dscn != 0xFFFF) {
            // Over to the own pair adapter, which reaches the destination in
            // its plane.
            cand = chip_manager->selectRoute(pair_conn_id, dscn & 0x7FF, a);
            cand.insertRouteNibble(0);
            cand.setRouteNibble(15, 1);
        }
        // An empty candidate, or one that does not end at the destination,
        // is never stored whatever its links say.
        if (cand.route <= 1 || verifyRoute(cand.route) != did) continue;
        const int r = testRoute(cand.route);
        // 0 and 4 are the two good results, for a route leaving by port 0 and by port 1.
        found = r == 0 || r == 4;
    }
    if (!found) return 0;
    RT_LOG(loc, t::FIX_FIXING, int(did));
    static const char* const cases[] = {t::FIX_CASE0, t::FIX_CASE1, t::FIX_CASE2, t::FIX_CASE3};
    RT_LOG(loc, "%s", cases[route_num]);
    RT_LOG(loc, t::FIX_OLD, static_cast<unsigned long long>(getRoute(did, route_num)));
    setRoute(did, route_num, cand.route);
    RT_LOG(loc, t::FIX_NEW, static_cast<unsigned long long>(cand.route));
    return 1;
}

void AdapterRoutes::updateRoutes() { RT_LOG(loc, t::UPDATE_ROUTES, adapt_id); }
void AdapterRoutes::updateRoutes(int) { RT_LOG(loc, t::UPDATE_ROUTES, adapt_id); }
void AdapterRoutes::updateRoutes(int, int) { RT_LOG(loc, t::UPDATE_ROUTES, adapt_id); }
