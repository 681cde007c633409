// The route model of one network: the chip route catalogue and endpoint
// routes of a size, every adapter's route and path tables, the current SCN
// and PCN of every endpoint id, the bad links per plane and the route
// changes waiting for download.  Route task thread only.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "qv/locid.h"
#include "vnm_route/path_generator.h"
#include "vnm_route/route_adapter.h"
#include "vnm_route/route_base.h"
#include "vnm_route/route_status.h"

class RouteGeneration {
  public:
    // A size above MAX_ROUTED_TOPOLOGY (or below TOP_16) is refused with a
    // trace: the generator then has no catalogue and no tables (refused()).
    explicit RouteGeneration(Topology_t _topology);
    ~RouteGeneration();
    RouteGeneration(const RouteGeneration&) = delete;
    RouteGeneration& operator=(const RouteGeneration&) = delete;

    bool refused() const { return chip_manager == nullptr; }

    int getNumGroups() const;
    uint64_t getChipRoute(int group, int index) const;
    void generateEndpointRtTbl();
    int needNewRoutes(int net);
    int generateAdapterRoutes(loc_id_t& loc);
    void updateAdapterRoutes(int src_id);
    int modifyAdapterRoutes(loc_id_t& src, loc_id_t& dest);
    int generatePathTable(unsigned short src_id);
    int findBadLinks(int net);
    int handleBadPath(loc_id_t& src, loc_id_t& dest);
    int handleBadPath(loc_id_t& src, loc_id_t& dest, unsigned long long* route);
    int check_and_fix_routes(loc_id_t src, loc_id_t dest, unsigned long long* route);

    // Endpoint ids, SCNs and PCNs are table indices below 2N.
    int idCount() const { return 2 * num_endpoints; }

    std::vector<std::unique_ptr<Endpoint>> ep_rtbl_ptr;
    // Shared, so that a download in progress keeps the tables it was given
    // when a newer generation replaces them here.
    std::vector<std::shared_ptr<AdapterRoutes>> adapt_rtbl_ptr;
    std::vector<std::shared_ptr<PathTable>> path_tbl_ptr;
    std::vector<std::unique_ptr<RouteStatus>> status_tbl_ptr;
    std::array<std::unique_ptr<BadLinks>, 2> bad_links;
    std::vector<loc_id_t> mismatch_SMAs;
    std::list<deltaRoutes> DeltaRoutes;
    int32_t num_endpoints = 0;
    int32_t num_planes = 2;
    std::unique_ptr<ChipManager> chip_manager;
    Topology_t topology;
    std::vector<uint16_t> epscn;
    std::vector<uint16_t> eppcn;

  private:
    // Refuses (with a trace) an id that no table of this size holds.
    bool idInRange(int id, const char* where, loc_id_t loc);
    bool refusedNetwork(const loc_id_t& loc);
    std::shared_ptr<AdapterRoutes> newAdapterRoutes(loc_id_t loc, int id, int scn, int pcn,
                                                    int pair_id);
    void fillAdapterRoutes(AdapterRoutes& ar, int scn, int pcn);
    deltaRoutes deltaOf(const loc_id_t& src, int dest_id) const;
    // Queues the source's current routes toward dest_id in place of an
    // earlier record of the same source and destination still waiting.
    void queueDelta(const loc_id_t& src, int dest_id);
};
