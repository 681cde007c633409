// What a switch board's registers and DCA bytes mean, as the board jobs read
// and write them: riser bytes, receiver states, port ids, the diagnostics
// register, the enable and link-sync values and the register groups read at
// bring-up.  Pure functions and constant tables, no device database and no
// requests, so every decision can be checked on its own.
#pragma once

#include <array>
#include <cstdint>

#include "qv/locid.h"
#include "vnm/msgpkt.h"

namespace swregs {

// ----------------------------------------------------------------- risers

// Riser r carries two links of the chip at entry r; an even riser serves
// ports 2 and 3 of that chip, an odd one ports 0 and 1.
inline constexpr std::array<uint8_t, 16> RISER_CHIP = {3, 3, 5, 5, 1, 1, 7, 7,
                                                       0, 0, 6, 6, 2, 2, 4, 4};
inline constexpr unsigned riserFirstPort(unsigned riser) { return (riser % 2 == 0) ? 2 : 0; }

// Riser type for the DCA's riser identification byte; 128 is a bad riser.
constexpr uint8_t BAD_RISER = 128;
uint8_t decodeRiserByte(uint8_t byte);
inline constexpr bool riserPlugged(uint8_t byte) { return (byte & 0x80) != 0; }
inline constexpr unsigned riserSubclass(uint8_t byte) { return byte >> 5; }

// ----------------------------------------------------------- port classes

// Links between the chips of one board.
inline constexpr bool onBoardLink(unsigned /*chip*/, unsigned port) {
    return port >= 4 && port <= 7;
}
// Cable ports (0 to 3) whose far end is another switch chip or an adapter
// are told apart by what the far end reports, not by chip numbers: an ISB's
// chips 4 to 7 face NSBs, not adapters.
inline constexpr bool cablePort(unsigned port) { return port < 4; }
inline bool adapterFacing(unsigned port, loc_id_t nbr) {
    return cablePort(port) && nbr.type == SMA;
}

// -------------------------------------------------------- receiver states

// One port's half of a receiver state register.
struct RcvrHalf {
    bool powergood = false;
    bool discarding = false;
    bool operational = false;
    uint8_t timing = 0;
    bool disabled = false;
};
// The first port of the pair lives in the upper half.
RcvrHalf rcvrHalf(uint32_t reg, bool first_port);

enum class RcvrVerdict { Operational, Disabled, Discarding, Timing, Uninterpretable };
RcvrVerdict rcvrVerdict(const RcvrHalf& h);

// The link status a verdict gives the port; Timing leaves it as it is
// (returns false).
bool rcvrStatus(RcvrVerdict v, status_t& out);

// ---------------------------------------------------------------- port ids

// Field p of a chip's port-id word: the far end's port number for port p.
inline constexpr unsigned nbrPort(uint32_t port_ids, unsigned port) {
    return (port_ids >> (4 * (7 - port))) & 0xF;
}

// ----------------------------------------------------- neighbour plausibility

// A neighbour location read from 0x94 + p is usable when its frame is set,
// its cage is set (or it is an adapter) and the far port exists.
inline bool plausibleNbr(loc_id_t v, unsigned nbr_port) {
    return v.frame != 0 && (v.uid != 0 || v.type == SMA) && nbr_port < 8;
}
// An adapter that has not put in its own location yet.
inline bool unplacedAdapter(loc_id_t v) { return v.frame == 0 && v.type == SMA; }

// ------------------------------------------------------------- diagnostics

enum class DiagAction {
    BadValue,     // 0xffffffff: the chip did not answer sensibly
    NotRunning,   // nothing to do
    ResetDiags,   // left over from an earlier run of this manager alone
    RecordState,  // another manager may be running diagnostics
};
DiagAction diagAction(uint32_t value, size_t registered_managers);
inline constexpr uint32_t diagState(uint32_t value) { return value >> 16; }

// ----------------------------------------------------------- register map

constexpr uint32_t R_REG_20 = 0x20;
constexpr uint32_t R_ERREP_23 = 0x23;
constexpr uint32_t R_ERREP_24 = 0x24;
constexpr uint32_t R_ERREP_29 = 0x29;
constexpr uint32_t R_DIAGSTAT = 0x30;
constexpr uint32_t R_TOD_HIGH = 0x32;
constexpr uint32_t R_LOCID = 0x34;
constexpr uint32_t R_SIGNATURE = 0x36;
constexpr uint32_t R_NBR_LOC = 0x94;  // + port
constexpr uint32_t R_PORTIDS = 0x9c;
constexpr uint32_t R_RSTATE = 0x0b;  // + pair of ports (0x0b to 0x0e)

inline constexpr bool isRstateReg(uint32_t a) { return a >= 0x0b && a <= 0x0e; }
inline constexpr unsigned rstateFirstPort(uint32_t a) { return (a - 0x0b) * 2; }
inline constexpr bool isNbrLocReg(uint32_t a) { return a >= 0x94 && a <= 0x9b; }

// The enable settings, written in two halves and read back.
inline constexpr std::array<frs_register_t, 18> ENABLE_REGS = {{
    {0x1e, 0x01ff0a0a},
    {0x1f, 0xffffff00},
    {0x20, 0x000f0400},
    {0x21, 0x0f000000},
    {0x44, 0x8000001d},
    {0x2a, 0xff003a3d},
    {0x2b, 0x51000000},
    {0x2c, 0x00000000},
    {0x2d, 0x04211000},
    {0x2e, 0x00000000},
    {0x2f, 0x00e10000},
    {0x30, 0x00000000},
    {0x23, 0x00ff00ff},
    {0x25, 0xffffffff},
    {0x26, 0x00ff00ff},
    {0x27, 0xff00ffff},
    {0x28, 0xffffffff},
    {0x29, 0xfeffbc00},
}};
// Expected read-back of an enable register; false when no row has it.
bool enableValue(uint32_t addr, uint32_t& value);

// Connection groups read from all chips at bring-up, in sending order
// (zero-terminated rows).
inline constexpr std::array<std::array<uint32_t, 3>, 6> CONNX_REGS = {{
    {0x36, 0x34, 0x0b},
    {0x0c, 0x0d, 0x0e},
    {0x9c, 0x94, 0x95},
    {0x96, 0x97, 0x98},
    {0x99, 0x9a, 0x9b},
    {0x30, 0x32, 0},
}};
// Error-report groups read from a board an earlier run initialised.
inline constexpr std::array<std::array<uint32_t, 3>, 3> ERREP_REGS = {{
    {0x23, 0x24, 0x25},
    {0x26, 0x27, 0x28},
    {0x29, 0, 0},
}};

// Link-sync error report (0x24): one enable bit per operational port.
constexpr uint32_t REG24_DEFAULT = 0xff0000ff;
constexpr uint32_t REG24_ALL = 0xff00ffff;
inline constexpr uint32_t linkSyncBit(unsigned port) { return 0x8000u >> port; }
inline constexpr uint8_t timingBit(unsigned port) { return static_cast<uint8_t>(0x80u >> port); }

// -------------------------------------------------------------- job tests

// Bring-up is complete when the location ids went out (or were found set)
// and every chip is either initialised or known bad.
inline constexpr bool bringUpComplete(bool loc_updates_sent, uint8_t init_mask,
                                      uint8_t error_mask) {
    return loc_updates_sent && uint8_t(init_mask | error_mask) == 0xff;
}

// The location-id register of `chip` on board (frame, cage) names it.
bool locidNamesChip(loc_id_t v, unsigned frame, unsigned cage, unsigned chip);

// Refcode extension of a switch hardware error: frame, cage, then the
// digits d, k, s, the chip and p, most significant first.
uint64_t refcodeExt(loc_id_t board, unsigned d, unsigned k, unsigned s, unsigned chip, unsigned p);
// The card digit of a link-up entry.
inline constexpr unsigned chipCard(unsigned chip) { return (chip % 4 < 2) ? 1 : 2; }

// Network a board's DCA scratchpad names (high nibble), 0 when it names
// none of the three a scratchpad can hold.
inline unsigned scratchNetwork(const DCAscratch& s) {
    unsigned n = s.getNetwork();
    return (n >= 1 && n <= 3) ? n : 0;
}

// The IPL delay handed to the CECs, four per logical NSB, in its 8 bits:
// beyond 63 NSBs it stays at the longest delay instead of wrapping.
inline constexpr uint8_t iplDelay(unsigned max_nsbs) {
    return static_cast<uint8_t>(max_nsbs > 63 ? 255 : 4u * max_nsbs);
}

}  // namespace swregs
