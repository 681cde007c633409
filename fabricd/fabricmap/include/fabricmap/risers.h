// The riser slots of a switch board: each chip has two, its odd riser id
// (ports 2 and 3) and the even one above it (every other port).
#pragma once

#include <cstdint>

namespace fabricmap {

struct RiserSlot {
    uint8_t chip;
    uint8_t ports[2];  // the ports of the pair carried by the slot's riser
};

// Riser id n (1 to 16) is kRiserSlots[n - 1].
inline constexpr RiserSlot kRiserSlots[16] = {
    {3, {2, 3}}, {3, {0, 1}}, {5, {2, 3}}, {5, {0, 1}}, {1, {2, 3}}, {1, {0, 1}},
    {7, {2, 3}}, {7, {0, 1}}, {0, {2, 3}}, {0, {0, 1}}, {6, {2, 3}}, {6, {0, 1}},
    {2, {2, 3}}, {2, {0, 1}}, {4, {2, 3}}, {4, {0, 1}},
};

// The riser id of a chip's port; 0 for a chip above 7.
constexpr int riserId(int chip, int port) {
    if (static_cast<unsigned>(chip) > 7) return 0;
    for (int id = 1; id <= 16; ++id) {
        const RiserSlot& s = kRiserSlots[id - 1];
        bool pair23 = port == 2 || port == 3;
        if (s.chip == chip && (s.ports[0] == 2) == pair23) return id;
    }
    return 0;
}

}  // namespace fabricmap
