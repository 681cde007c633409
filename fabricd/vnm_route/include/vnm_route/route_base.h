// Route words and the chip route catalogue: how one route through the
// switch fabric is written down (a 64-bit word of 4-bit output ports), the
// numbered groups of sixteen alternative chip-level routes of a network
// size, and the four routes from one switch attachment point to every
// other attachment point of its plane.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vnm_route/route_types.h"

// One route: sixteen nibbles, nibble 0 the most significant hex digit.
// Nibble 15 equal to 1 sends the first hop through the adapter's port 1 to
// its pair adapter; nibbles 1, 2, ... are the output ports of the devices
// met, up to a nibble 0xF.
class RouteWord {
  public:
    uint64_t route = 0;
    int32_t hop_count = 0;

    void setRouteNibble(int _nibble, unsigned _value);
    unsigned getRouteNibble(int _nibble) const;
    // Every nibble one position toward 15; nibble 0 becomes 0.
    void shiftRouteNibbles();
    // 0: the shift; otherwise a port-1 hop appended in place of the
    // terminator.  Both count one more hop.
    void insertRouteNibble(int _position);
};

// The pair route word: through port 1 to the own pair adapter, no switch
// hop.
constexpr uint64_t PAIR_ROUTE_WORD = 0x0F00000000000001ull;

enum ChipRouteGroup_t : int32_t {
    ON_CHIP = 0,
    ON_BOARD = 1,
    BB_32 = 2,
    BB_48_1 = 3,
    BB_48_2 = 4,
    ON_QUAD = 5,
    ON_QUAD_128 = 6,
    ON_QUAD_256 = 7,
    ON_QUAD_512 = 8,
    QQ_128_1 = 9,
    QQ_128_2 = 10,
    QQ_128_3 = 11,
    QQ_128_4 = 12,
    QQ_256_11 = 13,
    QQ_256_12 = 14,
    QQ_256_2 = 15,
    QQ_512_1 = 16,
    QQ_512_2 = 17,
};

// Sixteen alternative chip routes toward one destination chip.  The groups
// of the larger sizes that have no defined routes keep empty entries.
struct ChipRouteGroup {
    ChipRouteGroup_t ChipRt_group = ON_CHIP;
    int32_t dest_chip = 0, dest_board = 0, dest_quad = 0;  // not filled
    std::array<std::unique_ptr<RouteWord>, 16> ChipRt_table;
};

// Where a route between two SCNs is taken from: the group, and the nibble
// that gets the destination port.
struct RouteChoice {
    int group = -1;  // -1: no group serves the pair
    int nibble = 0;
};

class ChipManager {
  public:
    explicit ChipManager(Topology_t t);
    ChipManager(const ChipManager&) = delete;
    ChipManager& operator=(const ChipManager&) = delete;

    int addRouteGroup(ChipRouteGroup_t g) { return addRouteGroup(g, 0, 0, 0); }
    int addRouteGroup(ChipRouteGroup_t g, int dest_chip) {
        return addRouteGroup(g, dest_chip, 0, 0);
    }
    int addRouteGroup(ChipRouteGroup_t g, int dest_chip, int dest_board) {
        return addRouteGroup(g, dest_chip, dest_board, 0);
    }
    int addRouteGroup(ChipRouteGroup_t g, int dest_chip, int dest_board, int dest_quad);

    int numGroups() const { return static_cast<int>(groups.size()); }
    // The route of an entry; 0 for an empty entry or a number outside the
    // catalogue.
    uint64_t getRoute(int group, int entry) const;
    // A copy of the entry with dest_port at nibble and 0xF behind it.
    RouteWord setRoute(int route_index, int group, int dest_port, int nibble) const;
    // The complete route between two SCNs of one plane with alternative
    // route_index; all zero when no group serves the pair.
    RouteWord selectRoute(int src_id, int dest_id, int route_index) const;
    // The group rule shared by selectRoute and Endpoint.
    RouteChoice chooseGroup(int src_id, int dest_id) const;

    Topology_t topology = TOP_0;
    int32_t num_endchips = 0;

  private:
    // The board whose group leaves the ISB toward destination d.
    int isbPortBoard(const struct ScnParts& d) const;
    std::vector<std::unique_ptr<ChipRouteGroup>> groups;
};

// The parts of an in-plane SCN.
struct ScnParts {
    int board, quad, chip, port;
};
ScnParts decomposeScn(int in_plane_scn);

// The four routes from one attachment point (SCN) to every SCN of its
// plane, indexed by the destination's in-plane number.
class Endpoint {
  public:
    static constexpr int MAX_DESTINATIONS = 512;

    Endpoint(Topology_t _topology, int i);

    void generateEndpointRoutes(ChipManager* chip_manager);
    void setRoute(ChipManager* chip_manager, int dest_id, int group, int dest_port, int nibble);

    // Route k (0 to 3) toward in-plane destination d.
    const RouteWord& route(int k, int d) const {
        return routes[static_cast<size_t>(k)][static_cast<size_t>(d)];
    }

    Topology_t topology;
    int32_t ep_scn, ep_plane, ep_quad, ep_board, ep_chip, ep_port, num_endpoints;

  private:
    std::array<std::vector<RouteWord>, 4> routes;
};
