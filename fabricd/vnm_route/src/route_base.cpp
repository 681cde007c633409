/*
 * Packs routes into 64-bit words of sixteen 4-bit nibbles and works out which word leads from one
 * endpoint to another. The ChipManager constructor builds a list of route groups with up to 16
 * templates apiece, in an order set by the topology. chooseGroup turns a source and a destination
 * number into an index into that list and the nibble where the destination port goes, so its
 * arithmetic and the constructor's order must change together. setRoute then copies a template and
 * completes it. Endpoint runs this for the destinations of its own plane and keeps four
 * alternative words per destination.
 */
#include "vnm_route/route_base.h"

#include <cstdio>

// ---------------------------------------------------------------- RouteWord

namespace {

// Nibble 0 is the most significant: n = 0 shifts by 60 and n = 15 by 0, so a route printed in hex
// reads left to right in nibble order.
constexpr int nibbleShift(int n) { return 4 * (15 - n); }

}  // namespace

void RouteWord::setRouteNibble(int _nibble, unsigned _value) {
    if (_nibble < 0 || _nibble > 15) return;
    const int sh = nibbleShift(_nibble);
    // The old nibble is cleared first because OR alone would merge the two values: 5 written over
    // 2 would read 7. The mask on the value keeps a larger number out of the neighbouring nibbles.
    route = (route & ~(0xFull << sh)) | (uint64_t(_value & 0xFu) << sh);
}

unsigned RouteWord::getRouteNibble(int _nibble) const {
    // An index out of range gives 0, which a caller can't tell from a stored 0.
    if (_nibble < 0 || _nibble > 15) return 0;
    return static_cast<unsigned>((route >> nibbleShift(_nibble)) & 0xFu);
}

// Nibble n becomes nibble n + 1, nibble 0 becomes 0 and the old nibble 15 is lost.
void RouteWord::shiftRouteNibbles() { route >>= 4; }

void RouteWord::insertRouteNibble(int _position) {
    if (_position == 0) {
        shiftRouteNibbles();
    } else {
        // With hop_count 3 this writes 1 to nibble 4 and the closing 0xF to nibble 5, and
        // hop_count then becomes 4.
        setRouteNibble(hop_count + 1, 1);
        setRouteNibble(hop_count + 2, 0xF);
    }
    ++hop_count;
}

// ---------------------------------------------------------------- ChipManager

namespace {

// Nibbles 1 to 5 of entry e of a group toward chip c of board b; false for
// the groups that have no routes.
bool groupEntry(ChipRouteGroup_t g, int e, int c, int b, unsigned (&n)[6]) {
    // The 16 entries are the pairs of a chip number i (4 to 7) and an index j (0 to 3): entry 6
    // gives i = 5 and j = 2.
    const int i = 4 + e / 4, j = e % 4;
    // The caller copies nibbles 1 to 5 whatever the group, so those a group doesn't use must be 0.
    for (unsigned& x : n) x = 0;
    switch (g) {
        case ON_CHIP:
            return true;
        case ON_BOARD:
            n[1] = i, n[2] = c;
            return true;
        case BB_32:
            n[1] = i, n[2] = j, n[3] = c;
            return true;
        // Three boards cabled to each other: of each chip's four ports the
        // odd ones lead to one neighbour board and the even ones to the
        // other (which one depends on the board).
        case BB_48_1:
            n[1] = i, n[2] = 1 + 2 * (j / 2), n[3] = c;
            return true;
        case BB_48_2:
            n[1] = i, n[2] = 2 * (j / 2), n[3] = c;
            return true;
        case ON_QUAD:
        case ON_QUAD_128:
        case ON_QUAD_256:
        case ON_QUAD_512:
            n[1] = i, n[2] = 3 - j, n[3] = b % 4, n[4] = c;
            return true;
        case QQ_128_1:
        case QQ_128_2:
        case QQ_128_3:
        case QQ_128_4: {
            // Relies on the four QQ_128 enumerators being consecutive. The variant s rotates the
            // chip in nibble 3: for i = 5 and s = 1 it is 4 + (1 + 1) % 4 = 6.
            const int s = g - QQ_128_1;
            n[1] = i, n[2] = 3 - j, n[3] = 4 + (i - 4 + s) % 4, n[4] = 3 - b % 4, n[5] = c;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

ChipManager::ChipManager(Topology_t t) : topology(t) {
    if (t < TOP_16 || t > TOP_512) {
        std::printf("Topology_t %d not supported!\n", int(t));
        std::fflush(stdout);
        return;
    }
    // From here the order of the calls is the group numbering that chooseGroup computes: 0 is
    // ON_CHIP, 1 to 4 are ON_BOARD for chips 4 to 7, and the groups of the topology start at 5.
    addRouteGroup(ON_CHIP);
    for (int c = 4; c <= 7; ++c) addRouteGroup(ON_BOARD, c);
    auto perChip = [this](ChipRouteGroup_t g) {
        for (int c = 4; c <= 7; ++c) addRouteGroup(g, c);
    };
    auto perChipBoard = [this](ChipRouteGroup_t g) {
        // Chip is the outer loop and board the inner one, which gives the offset 4 * (chip - 4) +
        // board used in chooseGroup.
        for (int c = 4; c <= 7; ++c)
            for (int b = 0; b <= 3; ++b) addRouteGroup(g, c, b);
    };
    switch (t) {
        case TOP_32:
            perChip(BB_32);
            break;
        case TOP_48:
            perChip(BB_48_1);
            perChip(BB_48_2);
            break;
        case TOP_64:
            perChipBoard(ON_QUAD);
            break;
        case TOP_128:
            for (ChipRouteGroup_t g : {ON_QUAD_128, QQ_128_1, QQ_128_2, QQ_128_3, QQ_128_4})
                perChipBoard(g);
            break;
        case TOP_256:
            for (ChipRouteGroup_t g : {ON_QUAD_256, QQ_256_11, QQ_256_12, QQ_256_2})
                perChipBoard(g);
            break;
        case TOP_512:
            for (ChipRouteGroup_t g : {ON_QUAD_512, QQ_512_1, QQ_512_2}) perChipBoard(g);
            break;
        default:
            break;
    }
    num_endchips = topologyEndChips(t);
}

int ChipManager::addRouteGroup(ChipRouteGroup_t g, int dest_chip, int dest_board, int) {
    if (g < ON_CHIP || g > QQ_512_2) {
        std::printf("RouteGroup_t %d not found!\n", int(g));
        std::fflush(stdout);
        return -1;
    }
    auto grp = std::make_unique<ChipRouteGroup>();
    grp->ChipRt_group = g;
    for (int e = 0; e < 16; ++e) {
        unsigned n[6];
        // A group without routes keeps its 16 entries null but is still appended below, so the
        // numbers of the groups after it don't move.
        if (!groupEntry(g, e, dest_chip, dest_board, n)) continue;
        auto w = std::make_unique<RouteWord>();
        for (int k = 1; k <= 5; ++k) w->setRouteNibble(k, n[k]);
        grp->ChipRt_table[static_cast<size_t>(e)] = std::move(w);
    }
    groups.push_back(std::move(grp));
    return 0;
}

uint64_t ChipManager::getRoute(int group, int entry) const {
    if (group < 0 || group >= numGroups() || entry < 0 || entry > 15) return 0;
    const auto& w = groups[static_cast<size_t>(group)]->ChipRt_table[static_cast<size_t>(entry)];
    // Zero covers a bad index as well as an entry with no route.
    return w ? w->route : 0;
}

RouteWord ChipManager::setRoute(int route_index, int group, int dest_port, int nibble) const {
    RouteWord w;
    if (group < 0 || group >= numGroups() || route_index < 0 || route_index > 15) return w;
    const auto& e =
        groups[static_cast<size_t>(group)]->ChipRt_table[static_cast<size_t>(route_index)];
    if (!e) return w;
    // Works on a copy, so the template stays as built. For an ON_BOARD group toward chip 6, entry
    // 6, port 3 and nibble 3, the template 0x056... becomes 0x0563F..., with 0xF marking the end.
    w = *e;
    w.setRouteNibble(nibble, static_cast<unsigned>(dest_port));
    w.setRouteNibble(nibble + 1, 0xF);
    w.hop_count = nibble;
    return w;
}

// A board has 16 numbers, four for each of the chips 4 to 7, and a quad has four boards. Number
// 100 is board 6, quad 1, chip 5, port 0.
ScnParts decomposeScn(int s) {
    const int board = s / 16;
    return {board, board / 4, (s % 16) / 4 + 4, s % 4};
}

int ChipManager::isbPortBoard(const ScnParts& d) const {
    // An ISB chip of the half facing quad 0 (all of TOP_64) leaves through
    // port p to the board 3 - p of its quad, one of the half facing quad 1
    // (TOP_128) to board p; the group of board b leaves through port b.
    const bool reversed = topology == TOP_64 || (topology == TOP_128 && d.quad == 0);
    return reversed ? 3 - d.board % 4 : d.board % 4;
}

RouteChoice ChipManager::chooseGroup(int src_id, int dest_id) const {
    const ScnParts s = decomposeScn(src_id), d = decomposeScn(dest_id);
    if (s.board == d.board) {
        // The second value is the first nibble after those the template fills: 1 on the same chip,
        // 3 on the same board, up to 6 between quads.
        if (s.chip == d.chip) return {0, 1};
        return {d.chip - 3, 3};
    }
    if (s.quad == d.quad) {
        switch (topology) {
            case TOP_32:
                return {d.chip + 1, 4};
            case TOP_48: {
                // The odd ports lead from board 0 to 1, from 1 to 0 and from
                // 2 to 0; the even ones from 0 to 2, 1 to 2 and 2 to 1.
                const bool odd = (s.board == 0 && d.board == 1) || (s.board != 0 && d.board == 0);
                return {odd ? d.chip + 1 : d.chip + 5, 4};
            }
            case TOP_64:
            case TOP_128:
            case TOP_256:
            case TOP_512:
                return {5 + 4 * (d.chip - 4) + isbPortBoard(d), 5};
            default:
                return {};
        }
    }
    // The groups between quads leave the ISB through port 3 - (board mod 4).
    if (topology == TOP_128)
        return {21 + 16 * (s.board % 4) + 4 * (d.chip - 4) + (3 - isbPortBoard(d)), 6};
    return {};
}

RouteWord ChipManager::selectRoute(int src_id, int dest_id, int route_index) const {
    // Both numbers are taken within their plane: the group rule knows the
    // boards of one plane only.
    const int n = topologyEndpoints(topology);
    if (n > 0) {
        if (src_id >= n) src_id -= n;
        if (dest_id >= n) dest_id -= n;
    }
    const int dp = decomposeScn(dest_id).port;
    RouteChoice c = chooseGroup(src_id, dest_id);
    if (c.group < 0) return RouteWord{};
    return setRoute(route_index, c.group, dp, c.nibble);
}

// ---------------------------------------------------------------- Endpoint

Endpoint::Endpoint(Topology_t _topology, int i)
    : topology(_topology), ep_scn(i), num_endpoints(topologyEndpoints(_topology)) {
    // Numbers from num_endpoints up belong to plane 1. With no endpoints known the plane stays 0,
    // and nothing is subtracted below.
    ep_plane = (num_endpoints > 0 && ep_scn >= num_endpoints) ? 1 : 0;
    ScnParts p = decomposeScn(ep_scn - ep_plane * num_endpoints);
    ep_board = p.board;
    ep_quad = p.quad;
    ep_chip = p.chip;
    ep_port = p.port;
    for (auto& t : routes) t.resize(MAX_DESTINATIONS);
}

void Endpoint::generateEndpointRoutes(ChipManager* chip_manager) {
    if (chip_manager == nullptr) return;
    const int own = ep_scn - ep_plane * num_endpoints;
    for (int d = 0; d < num_endpoints && d < MAX_DESTINATIONS; ++d) {
        RouteChoice c = chip_manager->chooseGroup(own, d);
        // A destination without a group keeps what its table slots already hold.
        if (c.group < 0) continue;
        setRoute(chip_manager, d, c.group, decomposeScn(d).port, c.nibble);
    }
}

void Endpoint::setRoute(ChipManager* chip_manager, int dest_id, int group, int dest_port,
                        int nibble) {
    if (chip_manager == nullptr || dest_id < 0 || dest_id >= MAX_DESTINATIONS) return;
    for (int k = 0; k < 4; ++k) {
        // The remainder mod 4 is the port, and the steps of 4 pass through the four chips of
        // nibble 1, so the four tables start over different chips. Port 2 of chip 5 takes entries
        // 14, 2, 6 and 10, whose nibble 1 is 7, 4, 5 and 6.
        const int entry = (5 * ep_port + 4 * (ep_chip - 4) + 4 * k) % 16;
        routes[static_cast<size_t>(k)][static_cast<size_t>(dest_id)] =
            chip_manager->setRoute(entry, group, dest_port, nibble);
    }
}
