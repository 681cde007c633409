// Network sizes of a switch plane and the numbers derived from them, shared
// by the route model and the tasks that choose a size.
#pragma once

#include <cstdint>

enum Topology_t : int32_t {
    TOP_0 = 0,  // none yet
    TOP_16 = 1,
    TOP_32 = 2,
    TOP_48 = 3,
    TOP_64 = 4,
    TOP_128 = 5,
    TOP_256 = 6,
    TOP_512 = 7,
};

// Endpoints of one plane of the size (N); 0 for a value outside TOP_16 to
// TOP_512.
constexpr int topologyEndpoints(int t) {
    switch (t) {
        case TOP_16:
        case TOP_32:
        case TOP_48:
        case TOP_64:
            return 16 * t;
        case TOP_128:
            return 128;
        case TOP_256:
            return 256;
        case TOP_512:
            return 512;
        default:
            return 0;
    }
}

// End chips of one plane (four per board).
constexpr int topologyEndChips(int t) { return topologyEndpoints(t) / 4; }

// The largest size whose routes are generated: the catalogue above it has
// groups without routes.
constexpr Topology_t MAX_ROUTED_TOPOLOGY = TOP_128;

// An absent SCN, PCN or endpoint id in the route model.
constexpr uint16_t NO_ENDPOINT = 0xFFFF;
