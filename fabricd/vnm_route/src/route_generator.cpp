#include "vnm_route/route_generator.h"

#include <algorithm>

#include "route_texts.h"
#include "vnm_route/route_dbaccess.h"
#include "vnm_route/route_logging.h"

namespace t = route_text;

namespace {

constexpr uint16_t ABSENT = NO_ENDPOINT;
constexpr uint16_t DEFAULT_BIT = 0x800;
constexpr uint16_t MAX_REAL_SCN = 2046;

}  // namespace

RouteGeneration::RouteGeneration(Topology_t _topology) : topology(_topology) {
    if (_topology < TOP_16 || _topology > MAX_ROUTED_TOPOLOGY) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::GEN_REFUSED, int(_topology),
                 int(MAX_ROUTED_TOPOLOGY));
        return;
    }
    num_endpoints = topologyEndpoints(_topology);
    chip_manager = std::make_unique<ChipManager>(_topology);
    const size_t n = size_t(idCount());
    ep_rtbl_ptr.resize(n);
    adapt_rtbl_ptr.resize(n);
    path_tbl_ptr.resize(n);
    status_tbl_ptr.resize(n);
    epscn.assign(n, ABSENT);
    eppcn.assign(n, ABSENT);
}

RouteGeneration::~RouteGeneration() {
    // The lists are long; unlink them node by node rather than recursively.
    for (auto& head : bad_links)
        while (head) head = std::move(head->next);
}

int RouteGeneration::getNumGroups() const { return chip_manager ? chip_manager->numGroups() : 0; }

uint64_t RouteGeneration::getChipRoute(int group, int index) const {
    return chip_manager ? chip_manager->getRoute(group, index) : 0;
}

bool RouteGeneration::idInRange(int id, const char* where, loc_id_t loc) {
    if (id >= 0 && id < idCount()) return true;
    RT_TRACE(RT_SOFTWARE_ERR, loc, t::EPID_RANGE, where, id, idCount());
    return false;
}

bool RouteGeneration::refusedNetwork(const loc_id_t& loc) {
    if (loc.network == ROUTED_NETWORK) return false;
    RT_TRACE(RT_SOFTWARE_ERR, loc, t::NOT_ROUTED_NET, int(loc.network));
    return true;
}

void RouteGeneration::generateEndpointRtTbl() {
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::GEN_EP_TBL, num_endpoints, int(topology));
    if (!chip_manager) return;
    for (int i = 0; i < idCount(); ++i) {
        auto ep = std::make_unique<Endpoint>(topology, i);
        ep->generateEndpointRoutes(chip_manager.get());
        ep_rtbl_ptr[size_t(i)] = std::move(ep);
    }
}

int RouteGeneration::needNewRoutes(int net) {
    mismatch_SMAs.clear();
    DBaccess db;
    int np = db.numPlanes(net);
    if (np < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::NN_PLANES_FAIL, net, np);
        return np;
    }
    num_planes = np;
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::NN_PLANES, num_planes);

    std::list<loc_id_t> good;
    int rc = db.getGoodSMAList(net, good);
    if (rc != 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::NN_GOOD_FAIL, net, rc);
        return rc;
    }
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::NN_GOOD, int(good.size()));
    std::list<ep_map_t> records;
    rc = db.getEPmap(good, records);
    if (rc != 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::NN_EPMAP_FAIL, net, rc);
        return rc;
    }

    const int limit = num_endpoints * num_planes;
    std::vector<bool> hasAdapter(size_t(idCount()), false);
    for (const ep_map_t& r : records) {
        RT_LOG(r.SMAloc, t::NN_EP, int(r.ep_id), int(r.cur_scn));
        if (r.cur_scn >= limit || r.cur_scn >= idCount()) {
            RT_LOC(r.SMAloc, t::NN_SCN_RANGE, int(r.cur_scn));
            return -1;
        }
        if (r.ep_id >= idCount()) {
            RT_LOC(r.SMAloc, t::NN_EPID_RANGE, int(r.ep_id));
            continue;
        }
        const size_t id = r.ep_id;
        hasAdapter[id] = true;
        const uint16_t old = epscn[id];
        if (old != ABSENT && (old & ~DEFAULT_BIT) != r.cur_scn) {
            mismatch_SMAs.push_back(r.SMAloc);
            RT_LOG(r.SMAloc, t::NN_MISMATCH_SCN, int(old ^ DEFAULT_BIT), int(r.cur_scn));
        }
        epscn[id] = r.cur_scn;
        unsigned short pcn = ABSENT, pair_id = ABSENT;
        int prc = db.getPair(r.SMAloc, pcn, pair_id);
        if (prc != 0) {
            RT_LOC(r.SMAloc, t::NN_PAIR_FAIL, prc);
            continue;
        }
        const uint16_t oldp = eppcn[id];
        if (oldp != ABSENT && (oldp & ~DEFAULT_BIT) != pcn) {
            mismatch_SMAs.push_back(r.SMAloc);
            RT_LOG(r.SMAloc, t::NN_MISMATCH_PCN, int(oldp ^ DEFAULT_BIT), int(pcn));
        }
        if (pcn >= limit || pcn >= idCount()) {
            RT_LOC(r.SMAloc, t::NN_PCN_RANGE, int(pcn));
            return -1;
        }
        eppcn[id] = pcn;
    }

    // Defaults for the endpoint ids without an adapter.  An adapter whose
    // pair is not found keeps no PCN: a default would send its routes
    // through a pair adapter that does not exist.
    auto fill = [&](int count, auto partnerOf, bool trace) {
        const auto sb = epscn.begin(), pb = eppcn.begin();
        for (int j = 0; j < count; ++j) {
            const size_t x = size_t(j);
            if (epscn[x] == ABSENT && std::find(sb, sb + count, uint16_t(j)) == sb + count)
                epscn[x] = uint16_t(j | DEFAULT_BIT);
            if (eppcn[x] == ABSENT && !hasAdapter[x]) {
                const uint16_t partner = uint16_t(partnerOf(j));
                if (std::find(pb, pb + count, partner) == pb + count)
                    eppcn[x] = uint16_t(partner | DEFAULT_BIT);
            }
            if (trace) RT_LOG(loc_id_t{}, t::NN_DEFAULT_ROW, j, int(epscn[x]), int(eppcn[x]));
        }
    };
    const int N = num_endpoints;
    if (num_planes == 1)
        fill(
            N, [N](int j) { return j < N / 2 ? j + N / 2 : j - N / 2; }, true);
    else if (num_planes == 2)
        fill(
            2 * N, [N](int i) { return i < N ? i + N : i - N; }, false);
    else
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, "%s", t::NN_BAD_PLANES);

    findBadLinks(net);
    return 0;
}

std::shared_ptr<AdapterRoutes> RouteGeneration::newAdapterRoutes(loc_id_t loc, int id, int scn,
                                                                 int pcn, int pair_id) {
    auto ar = std::make_shared<AdapterRoutes>(topology, id);
    ar->loc = loc;
    ar->pair_id = pair_id;
    ar->my_conn_id = scn;
    ar->pair_conn_id = pcn;
    adapt_rtbl_ptr[size_t(id)] = ar;
    return ar;
}

void RouteGeneration::fillAdapterRoutes(AdapterRoutes& ar, int scn, int pcn) {
    Endpoint* own = ep_rtbl_ptr[size_t(scn)].get();
    Endpoint* pair = pcn != ABSENT ? ep_rtbl_ptr[size_t(pcn)].get() : nullptr;
    if (own == nullptr) return;
    if (num_planes == 1) {
        if (pair != nullptr)
            ar.generateSinglePlaneRoutes(own, pair, epscn, eppcn);
        else
            ar.generateSinglePlaneRoutes(own, epscn, eppcn);
    } else {
        if (pair != nullptr)
            ar.generateDualPlaneRoutes(own, pair, epscn, eppcn);
        else
            ar.generateDualPlaneRoutes(own, epscn, eppcn);
    }
}

int RouteGeneration::generateAdapterRoutes(loc_id_t& loc) {
    if (refusedNetwork(loc) || !chip_manager) return -1;
    DBaccess db;
    unsigned short scn = ABSENT, id = ABSENT;
    if (db.getEP(loc, scn, id) != 0) {
        RT_LOC(loc, "%s", t::GA_EP_FAIL);
        return -1;
    }
    if (!idInRange(id, "generateAdapterRoutes", loc) ||
        !idInRange(scn, "generateAdapterRoutes", loc))
        return -1;
    unsigned short pcn = ABSENT, pair_id = ABSENT;
    if (db.getPair(loc, pcn, pair_id) != 0) {
        RT_LOC(loc, "%s", t::GA_PAIR_FAIL);
        pcn = pair_id = eppcn[id] == ABSENT ? ABSENT : uint16_t(eppcn[id] & 0x7FF);
    }
    if (pcn != ABSENT && (!idInRange(pcn, "generateAdapterRoutes", loc) ||
                          !idInRange(pair_id, "generateAdapterRoutes", loc)))
        pcn = pair_id = ABSENT;
    auto ar = newAdapterRoutes(loc, id, scn, pcn, pair_id);
    fillAdapterRoutes(*ar, scn, pcn);
    status_tbl_ptr[id] = std::make_unique<RouteStatus>(id, num_endpoints * num_planes);
    updateAdapterRoutes(id);
    if (scn <= MAX_REAL_SCN) {
        const int limit = std::min(num_endpoints * num_planes, idCount());
        for (int i = 0; i < limit; ++i)
            if (epscn[size_t(i)] <= MAX_REAL_SCN) ar->checkRoutes(i);
    }
    return 0;
}

void RouteGeneration::updateAdapterRoutes(int src_id) {
    if (src_id < 0 || src_id >= idCount() || !adapt_rtbl_ptr[size_t(src_id)]) return;
    AdapterRoutes& ar = *adapt_rtbl_ptr[size_t(src_id)];
    auto real = [](uint16_t v) { return v <= MAX_REAL_SCN; };
    for (BadLinks* b = bad_links[0].get(); b != nullptr; b = b->next.get()) {
        if (b->level != 0) continue;
        const uint16_t scn = uint16_t(16 * (b->board - 1) + num_endpoints * int(b->plane) +
                                      4 * (int(b->chip) - 4) + int(b->port));
        const uint16_t s = epscn[size_t(src_id)], p = eppcn[size_t(src_id)];
        if ((real(s) && s == scn) || (real(p) && p == scn)) {
            const bool low =
                (real(s) && s == scn) ? src_id < num_endpoints : src_id >= num_endpoints;
            ar.updateRoutes(low ? 0 : 1);
            continue;
        }
        for (int j = 0; j < idCount(); ++j) {
            const uint16_t sj = epscn[size_t(j)], pj = eppcn[size_t(j)];
            const bool bySc = real(sj) && sj == scn;
            if (bySc || (real(pj) && pj == scn)) {
                const bool low = bySc ? j < num_endpoints : j >= num_endpoints;
                ar.updateRoutes(j, low ? 0 : 1);
                break;
            }
        }
    }
}

deltaRoutes RouteGeneration::deltaOf(const loc_id_t& src, int dest_id) const {
    deltaRoutes d;
    d.deltaLoc = src;
    d.index = dest_id;
    const AdapterRoutes* ar = nullptr;
    for (const auto& p : adapt_rtbl_ptr)
        if (p && p->loc.to_u32() == src.to_u32()) ar = p.get();
    for (int k : {3, 0, 1, 2}) d.routes.push_back(ar ? ar->getRoute(dest_id, k) : 0);
    return d;
}

void RouteGeneration::queueDelta(const loc_id_t& src, int dest_id) {
    // Records wait here while the source's CEC is not ready for deltas; a
    // link or cable that keeps changing meanwhile would otherwise pile up a
    // record per change, each sent (and reloaded from flash) once the CEC
    // is ready, where only the newest routes count.
    DeltaRoutes.remove_if(
        [&](const deltaRoutes& d) { return d.deltaLoc.same_device(src) && d.index == dest_id; });
    DeltaRoutes.push_back(deltaOf(src, dest_id));
}

int RouteGeneration::modifyAdapterRoutes(loc_id_t& src, loc_id_t& dest) {
    if (refusedNetwork(src) || refusedNetwork(dest) || !chip_manager) return -1;
    DBaccess db;
    unsigned short sscn = ABSENT, sid = ABSENT, dscn = ABSENT, did = ABSENT;
    int rc = db.getEP(src, sscn, sid);
    if (rc != 0) {
        RT_LOC(src, t::MA_SRC_EP_FAIL, rc);
        return -1;
    }
    rc = db.getEP(dest, dscn, did);
    if (rc != 0) {
        RT_LOC(dest, t::MA_DEST_EP_FAIL, rc);
        return -1;
    }
    for (int v : {int(sid), int(sscn), int(did), int(dscn)})
        if (!idInRange(v, "modifyAdapterRoutes", v == did || v == dscn ? dest : src)) return -1;
    auto pcnOf = [this](int id) {
        const uint16_t v = eppcn[size_t(id)];
        return v == ABSENT ? ABSENT : uint16_t(v & 0x7FF);
    };
    uint16_t spcn = pcnOf(sid);
    const uint16_t dpcn = pcnOf(did);
    auto ar = adapt_rtbl_ptr[sid];
    if (!ar) {
        unsigned short pcn = ABSENT, pair_id = ABSENT;
        if (db.getPair(src, pcn, pair_id) != 0) {
            RT_LOC(src, "%s", t::MA_PAIR_FAIL);
            pcn = pair_id = pcnOf(sid);
        }
        if (pcn != ABSENT && !idInRange(pcn, "modifyAdapterRoutes", src)) pcn = pair_id = ABSENT;
        ar = newAdapterRoutes(src, sid, sscn, pcn, pair_id);
        spcn = pcn;
    }
    if (spcn != ABSENT && !idInRange(spcn, "modifyAdapterRoutes", src)) spcn = ABSENT;
    Endpoint* own = ep_rtbl_ptr[sscn].get();
    Endpoint* pair = spcn != ABSENT ? ep_rtbl_ptr[spcn].get() : nullptr;
    if (own != nullptr) {
        if (num_planes == 1) {
            if (pair != nullptr && dpcn != ABSENT)
                ar->modifySinglePlaneRoutes(own, pair, did, dscn, dpcn);
            else
                ar->modifySinglePlaneRoutes(own, did, dscn, dpcn);
        } else {
            const bool sameSide = (dscn >= num_endpoints) == (own->ep_plane == 1);
            if (dpcn != ABSENT) {
                if (pair != nullptr)
                    ar->modifyDualPlaneRoutes(own, pair, did, dscn, dpcn);
                else
                    ar->modifyDualPlaneRoutes(own, did, dscn, dpcn);
            } else if (sameSide) {
                ar->modifyDualPlaneRoutes(own, did, dscn, dpcn);
            } else if (pair != nullptr) {
                // As the generator reaches a destination of the other plane
                // without a pair: through this adapter's pair.
                for (int k = 0; k < 4; ++k) {
                    RouteWord w = pair->route(k, dscn - num_endpoints * (dscn >= num_endpoints));
                    w.insertRouteNibble(0);
                    w.setRouteNibble(15, 1);
                    ar->setRoute(did, k, w.route);
                }
            }
        }
    }
    ar->checkRoutes(did);
    queueDelta(src, did);
    return 0;
}

int RouteGeneration::generatePathTable(unsigned short src_id) {
    if (!chip_manager || src_id >= num_endpoints * num_planes || src_id >= idCount()) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::GP_REFUSED, int(src_id),
                 std::min(num_endpoints * num_planes, idCount()));
        return -1;
    }
    auto p = std::make_shared<PathTable>(topology);
    p->adapt_id = src_id;
    p->setPathTable(src_id, num_planes);
    path_tbl_ptr[src_id] = std::move(p);
    return 0;
}

int RouteGeneration::findBadLinks(int net) {
    for (auto& head : bad_links)
        while (head) head = std::move(head->next);
    DBaccess db;
    std::list<lnk_id_t> links;
    if (db.listBadLinks(net, links) != 0) {
        RT_LOG(loc_id_t{}, "%s", t::FB_NONE);
        return 0;
    }
    BadLinks* tail[2] = {nullptr, nullptr};
    for (lnk_id_t& l : links) {
        loc_id_t loc = l.loc_id;
        loc_id_t probe = loc;
        if (probe.type == SMA) probe.type = 0;
        if (probe.to_u32() == 0) {
            RT_LOC(loc, "%s", t::FB_INVALID);
            continue;
        }
        unsigned short board = 0xFFFF;
        if (loc.type == NSB || loc.type == ISB) {
            unsigned short sn = 0;
            if (db.getSwNum(loc, sn) == 0) board = sn;
        }
        if (topology == TOP_16 && loc.type == NSB && loc.chip <= 3 && l.port <= 3) continue;
        auto node = std::make_unique<BadLinks>();
        addBadLink(node.get(), net, loc.plane, board, loc.chip, l.port, loc.type);
        const unsigned pl = loc.plane;
        BadLinks* raw = node.get();
        if (tail[pl] == nullptr)
            bad_links[pl] = std::move(node);
        else
            tail[pl]->next = std::move(node);
        tail[pl] = raw;
    }
    for (auto& head : bad_links)
        if (head) head->setBadLinkLevel();
    return 0;
}

int RouteGeneration::handleBadPath(loc_id_t& src, loc_id_t& dest) {
    unsigned long long none[4] = {0, 0, 0, 0};
    return handleBadPath(src, dest, none);
}

int RouteGeneration::handleBadPath(loc_id_t& src, loc_id_t& dest, unsigned long long* route) {
    RT_LOC(src, "%s", t::HB_SRC);
    RT_LOC(dest, "%s", t::HB_DEST);
    if (!chip_manager) return -1;
    DBaccess db;
    unsigned short sscn = ABSENT, sid = ABSENT, dscn = ABSENT, did = ABSENT;
    if (db.getEP(src, sscn, sid) != 0) {
        RT_LOC(src, "%s", t::HB_SRC_EP_FAIL);
        return -1;
    }
    if (db.getEP(dest, dscn, did) != 0) {
        RT_LOC(dest, "%s", t::HB_DEST_EP_FAIL);
        return -1;
    }
    if (!idInRange(sid, "handleBadPath", src) || !idInRange(sscn, "handleBadPath", src) ||
        !idInRange(did, "handleBadPath", dest) || !idInRange(dscn, "handleBadPath", dest))
        return -1;
    unsigned short pcn = 0, pid = 0;
    if (db.getPair(src, pcn, pid) != 0) RT_LOC(src, "%s", t::HB_SRC_PAIR_FAIL);
    if (db.getPair(dest, pcn, pid) != 0) RT_LOC(dest, "%s", t::HB_DEST_PAIR_FAIL);
    RT_LOG(src, t::HB_REPORTED, int(sid), int(did), int(src.network));

    int ss = db.getSMAlinkStatus(src), ds = db.getSMAlinkStatus(dest);
    const int s3 = ss < 0 ? 0 : ss, d3 = ds < 0 ? 0 : ds;
    if (s3 == 3 || d3 == 3 || (s3 == 1 && d3 == 2) || (s3 == 2 && d3 == 1)) {
        RT_LOG(src, t::HB_CANNOT, ss, ds);
        return -2;
    }
    const bool samePlane = src.plane == dest.plane;
    int code = 0;
    if (ss == 0)
        code = ds == 1 ? (samePlane ? 14 : 1) : ds == 2 ? (samePlane ? 1 : 14) : 0;
    else if (ss == 1)
        code = samePlane ? 14 : 1;
    else if (ss == 2)
        code = samePlane ? 1 : 14;
    RT_LOC(src, "%s", t::HB_SRC_LOC);
    RT_LOG(src, t::HB_FAIL_CODE, int(did), code);

    // A path error for an adapter without tables: its tables are generated
    // first, so the repair has routes to test.
    if (!adapt_rtbl_ptr[sid] && generateAdapterRoutes(src) != 0) {
        RT_LOG(src, t::HB_NO_TABLES, int(sid));
        return -1;
    }
    int r = check_and_fix_routes(src, dest, route);
    RT_LOC(src, "%s", t::HB_LOC);
    RT_LOG(src, t::HB_CHECK, int(did), r);
    if (r == 16) {
        RT_LOG(src, "%s", t::HB_NOT_FAULTY);
        return 1;
    }
    if (r == 0) {
        RT_LOG(src, "%s", t::HB_NO_ALT);
        return -3;
    }
    // Only the earlier record of this source and destination is replaced;
    // the deltas of other adapters still wait for their CECs.
    queueDelta(src, did);
    RT_LOG(src, "%s", t::HB_REPAIRED);
    return 0;
}

int RouteGeneration::check_and_fix_routes(loc_id_t src, loc_id_t dest, unsigned long long* route) {
    DBaccess db;
    unsigned short sscn = ABSENT, sid = ABSENT, dscn = ABSENT, did = ABSENT;
    if (db.getEP(src, sscn, sid) != 0 || db.getEP(dest, dscn, did) != 0) return 0;
    if (sid >= idCount() || did >= idCount() || !adapt_rtbl_ptr[sid]) return 0;
    AdapterRoutes& ar = *adapt_rtbl_ptr[sid];
    int status = 0;
    for (int k = 0; k < 4; ++k) {
        if (route[k] == 0) route[k] = ar.getRoute(did, k);
        int f = ar.testRoute(route[k]);
        if (f == 0 || f == 4) continue;
        // A route that could not be followed counts as faulty, in its own
        // digit, and is never repaired.
        if (f < 0 || f > 0xF) f = 0xF;
        status += f << (4 * k);
    }
    RT_LOG(src, t::CF_STATUS, status);
    if (status == 0) {
        RT_LOG(src, t::CF_GOOD, int(sid), int(did));
        return 16;
    }
    int fixed = 0;
    for (int k = 0; k < 4; ++k) {
        const int digit = (status >> (4 * k)) & 0xF;
        if ((digit == 1 || digit == 5) && ar.fixRoute(chip_manager.get(), dest, k, digit))
            fixed |= 1 << k;
    }
    RT_LOG(src, t::CF_FAIL, fixed);
    return fixed;
}
