// The four route tables of one adapter: assembled from the endpoint routes
// of its own attachment point and its pair adapter's, rewritten for one
// destination, followed and tested hop by hop through the device database,
// and repaired from the chip route catalogue.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "qv/locid.h"
#include "vnm_route/route_base.h"

class AdapterRoutes {
  public:
    static constexpr int TABLE_ENTRIES = 1024;
    using ScnTable = std::vector<unsigned short>;

    AdapterRoutes(Topology_t _topology, int src_id);

    // One plane; with the pair adapter's endpoint, or without.
    void generateSinglePlaneRoutes(Endpoint* my_conn, Endpoint* pair_conn, ScnTable epscn,
                                   ScnTable eppcn);
    void generateSinglePlaneRoutes(Endpoint* my_conn, ScnTable epscn, ScnTable eppcn);
    // Two planes; the same two forms.
    void generateDualPlaneRoutes(Endpoint* my_conn, Endpoint* pair_conn, ScnTable epscn,
                                 ScnTable eppcn);
    void generateDualPlaneRoutes(Endpoint* my_conn, ScnTable epscn, ScnTable eppcn);

    int modifySinglePlaneRoutes(Endpoint* src_conn, Endpoint* pair_conn, unsigned short dest,
                                unsigned short dest_scn, unsigned short dest_pcn);
    int modifySinglePlaneRoutes(Endpoint* src_conn, unsigned short dest, unsigned short dest_scn,
                                unsigned short dest_pcn);
    int modifyDualPlaneRoutes(Endpoint* src_conn, Endpoint* pair_conn, unsigned short dest,
                              unsigned short dest_scn, unsigned short dest_pcn);
    int modifyDualPlaneRoutes(Endpoint* src_conn, unsigned short dest, unsigned short dest_scn,
                              unsigned short dest_pcn);

    uint64_t getRoute(int dest, int route_num) const;
    void setRoute(int dest, int route_num, uint64_t route);

    // The endpoint id where the route ends, or -1.
    int verifyRoute(unsigned long long route);
    // 0 every link up; 1 to 3 the failing step's device types (switch then
    // switch, adapter then switch, switch then adapter); 4 to 7 the same
    // after the sister hop; 8 the sister link down; -1 no neighbour.
    int testRoute(unsigned long long route);
    int checkRoutes(int dest_id);
    int checkRoutes(int dest_id, const unsigned long long* route);
    int fixRoute(ChipManager* chip_manager, loc_id_t dest, int route_num, int rt_status);

    void updateRoutes();
    void updateRoutes(int plane);
    void updateRoutes(int dest_id, int plane);

    Topology_t topology;
    loc_id_t loc{};
    int32_t adapt_id;
    int32_t pair_id = 0xFFFF;
    int32_t my_conn_id = 0xFFFF;
    int32_t pair_conn_id = 0xFFFF;
    int32_t num_endpoints;

  private:
    int inPlane(int x) const { return x >= num_endpoints ? x - num_endpoints : x; }
    int planeOf(int x) const { return x >= num_endpoints ? 1 : 0; }
    bool validDest(int d) const { return d >= 0 && d < TABLE_ENTRIES; }
    void put(int d, int k, const RouteWord& w);

    std::array<std::vector<uint64_t>, 4> routes;
};
