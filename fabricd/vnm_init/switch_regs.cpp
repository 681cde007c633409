/*
 * Turns raw switch-board register words and riser bytes into decisions, and packs refcode digits.
 * Receiver state passes through three steps: a register half is split into fields, ranked into a
 * verdict, then mapped to a link status. Nothing here keeps state between calls.
 */
#include "switch_regs.h"

namespace swregs {

// Bits 2 to 4 are ignored: 0x81 has top 4 and low 1, giving type 1. 0x03 gives 5 although
// riserPlugged is false for it.
uint8_t decodeRiserByte(uint8_t byte) {
    unsigned top = byte >> 5;
    unsigned low = byte & 0x3;
    if (top == 0 && low == 3) return 5;
    if (top == 5 && low == 3) return 3;
    if (top == 4) {
        if (low == 0) return 4;
        if (low == 1) return 1;
        if (low == 2) return 2;
    }
    return BAD_RISER;
}

RcvrHalf rcvrHalf(uint32_t reg, bool first_port) {
    uint32_t h = first_port ? (reg >> 16) : (reg & 0xFFFF);
    RcvrHalf r;
    r.powergood = (h >> 5) & 1;
    r.discarding = (h >> 6) & 1;
    r.operational = (h >> 7) & 1;
    r.timing = static_cast<uint8_t>((h >> 8) & 0x7F);
    r.disabled = (h >> 15) & 1;
    return r;
}

RcvrVerdict rcvrVerdict(const RcvrHalf& h) {
    if (h.operational && !h.disabled) return RcvrVerdict::Operational;
    // Disabled outranks the operational bit, so a half with both set ends here.
    if (h.disabled) return RcvrVerdict::Disabled;
    if (h.discarding) return RcvrVerdict::Discarding;
    if (h.timing != 0) return RcvrVerdict::Timing;
    return RcvrVerdict::Uninterpretable;
}

bool rcvrStatus(RcvrVerdict v, status_t& out) {
    switch (v) {
        case RcvrVerdict::Operational:
            out = RCVR_GOOD;
            return true;
        case RcvrVerdict::Timing:
            return false;
        // Uninterpretable lands here too and disables the link.
        default:
            out = DISABLED;
            return true;
    }
}

DiagAction diagAction(uint32_t value, size_t registered_managers) {
    // Must come first, since all ones also has the top bit set.
    if (value == 0xffffffffu) return DiagAction::BadValue;
    if ((value & 0x80000000u) == 0) return DiagAction::NotRunning;
    return registered_managers == 1 ? DiagAction::ResetDiags : DiagAction::RecordState;
}

bool enableValue(uint32_t addr, uint32_t& value) {
    for (const frs_register_t& r : ENABLE_REGS) {
        if (r.addr == addr) {
            value = r.value;
            return true;
        }
    }
    // On a miss, value keeps what the caller had.
    return false;
}

bool locidNamesChip(loc_id_t v, unsigned frame, unsigned cage, unsigned chip) {
    if (v.chip != chip || v.frame != frame || v.uid != cage) return false;
    loc_id_t rest = v;
    // An id holding nothing but the SMA type counts as empty, even for frame, cage and chip 0.
    if (v.type == SMA) rest.type = 0;
    return rest.to_u32() != 0;
}

// Frame 1, cage 2 and digits 3, 4, 5, 6, 7 give 0x10234567.
uint64_t refcodeExt(loc_id_t board, unsigned d, unsigned k, unsigned s, unsigned chip, unsigned p) {
    return uint64_t(board.frame & 0xFFF) << 28 | uint64_t(board.uid & 0xFF) << 20 |
           uint64_t(d & 0xF) << 16 | uint64_t(k & 0xF) << 12 | uint64_t(s & 0xF) << 8 |
           uint64_t(chip & 0xF) << 4 | uint64_t(p & 0xF);
}

}  // namespace swregs
