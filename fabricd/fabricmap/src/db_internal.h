// Helpers shared by the units of the device database.
#pragma once

#include <cstdarg>

#include "fabricmap/devicedb.h"
#include "fabricmap_texts.h"
#include "report.h"

namespace fabricmap {

constexpr unsigned int MAX_CHIP = 7;
constexpr unsigned int MAX_PORT = 7;
constexpr unsigned int MAX_FRAME = 0xFFF;
constexpr unsigned int MAX_CAGE = 0xFF;

// The ports of a chip: 0-1 on an adapter, 0-7 otherwise.
inline unsigned int portsOf(const loc_id_t& loc) { return loc.type == SMA ? 2 : 8; }

// A location is valid when it is not zero; an adapter's type alone does not
// count.
inline bool validLoc(loc_id_t loc) {
    if (loc.type == SMA) loc.type = 0;
    return loc.to_u32() != 0;
}

inline void stamp(loc_id_t& loc, unsigned int network, unsigned int plane) {
    loc.network = network & 7;
    loc.plane = plane & 1;
}

inline bool sameBoard(const loc_id_t& a, unsigned int frame, unsigned int cage) {
    return a.frame == frame && a.uid == cage;
}

// A board location, or false when frame or cage lie outside their fields.
inline bool boardLoc(long long frame, long long cage, unsigned int type, loc_id_t& out) {
    if (frame < 0 || frame > MAX_FRAME || cage < 0 || cage > MAX_CAGE) return false;
    out = loc_id_t{};
    out.frame = static_cast<uint32_t>(frame);
    out.uid = static_cast<uint32_t>(cage);
    out.type = type & 0xF;
    return true;
}

}  // namespace fabricmap

// The report of a DeviceDB operation, from the line that calls it.
#define DB_REPORT(loc, port, ...) report(__LINE__, (loc), (port), __VA_ARGS__)
