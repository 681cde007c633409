// The meaning of switch board registers and DCA bytes, table by table.
#include <gtest/gtest.h>

#include <set>

#include "switch_regs.h"

using namespace swregs;

namespace {

// Fields not named by a parameter are zero, since the location is value-initialised. The defaults
// describe an NSB without a network, so a test spells out only what matters to it.
loc_id_t at(unsigned frame, unsigned cage, unsigned chip, unsigned type = NSB, unsigned nw = 0) {
    loc_id_t l{};
    l.frame = frame;
    l.uid = cage;
    l.chip = chip;
    l.type = type;
    l.network = nw;
    return l;
}

}  // namespace

TEST(SwitchRegs, RiserBytes) {
    struct Row {
        uint8_t byte, type;
    };
    // The whole byte has to match a known pattern: 0x03 and 0xA3 are valid, but 0x23 and 0x83,
    // which share their low bits, are not.
    for (Row r : {Row{0x81, 1}, Row{0x80, 4}, Row{0x03, 5}, Row{0xA3, 3}, Row{0x82, 2},
                  Row{0x83, BAD_RISER}, Row{0x00, BAD_RISER}, Row{0xFF, BAD_RISER},
                  Row{0x23, BAD_RISER}, Row{0xA0, BAD_RISER}})
        EXPECT_EQ(decodeRiserByte(r.byte), r.type) << std::hex << unsigned(r.byte);
    // Bit 0x80 says plugged. 0x03 lacks it and still decodes to type 5, so a valid type does not
    // imply a plugged riser.
    EXPECT_TRUE(riserPlugged(0x81));
    EXPECT_FALSE(riserPlugged(0x03));
    // The subclass is the top three bits: 0xA3 is 1010 0011, giving 101, or 5.
    EXPECT_EQ(riserSubclass(0xA3), 5u);
}

TEST(SwitchRegs, RiserTableServesEveryCablePortOnce) {
    // Holds chip and port pairs. insert() reports false for a pair already present, so two risers
    // claiming the same port fail at once; 16 risers with two ports each must leave 32 pairs.
    std::set<std::pair<unsigned, unsigned>> seen;
    for (unsigned r = 0; r < 16; ++r)
        for (unsigned p = riserFirstPort(r); p < riserFirstPort(r) + 2; ++p)
            EXPECT_TRUE(seen.insert({RISER_CHIP[r], p}).second) << "riser " << r;
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_EQ(RISER_CHIP[2], 5u);
    EXPECT_EQ(riserFirstPort(2), 2u);
    EXPECT_EQ(riserFirstPort(9), 0u);
}

TEST(SwitchRegs, ReceiverStates) {
    struct Row {
        uint32_t reg;
        RcvrVerdict first, second;
    };
    using V = RcvrVerdict;
    // `true` selects the upper half and `false` the lower. In the last row the upper half is
    // 0x8080, with both the disabled and the operational bit set, while the lower is plain 0x0080.
    for (Row r :
         {Row{0x00800080, V::Operational, V::Operational},
          Row{0x80000040, V::Disabled, V::Discarding}, Row{0x03000300, V::Timing, V::Timing},
          Row{0x00200000, V::Uninterpretable, V::Uninterpretable},
          // Disabled wins over operational.
          Row{0x80800080, V::Disabled, V::Operational}}) {
        EXPECT_EQ(rcvrVerdict(rcvrHalf(r.reg, true)), r.first) << std::hex << r.reg;
        EXPECT_EQ(rcvrVerdict(rcvrHalf(r.reg, false)), r.second) << std::hex << r.reg;
    }
    // Power good alone does not make a receiver usable: this same half gave Uninterpretable above.
    EXPECT_TRUE(rcvrHalf(0x00200000, true).powergood);
    EXPECT_EQ(rcvrHalf(0x03000300, true).timing, 3u);

    status_t s = UNKNOWN;
    EXPECT_TRUE(rcvrStatus(V::Operational, s));
    EXPECT_EQ(s, RCVR_GOOD);
    for (V v : {V::Disabled, V::Discarding, V::Uninterpretable}) {
        // Reset on each pass, or the DISABLED left by the previous verdict would hide a call that
        // stored nothing.
        s = UNKNOWN;
        EXPECT_TRUE(rcvrStatus(v, s));
        EXPECT_EQ(s, DISABLED);
    }
    // A timing verdict returns false and leaves the status as it was. Starting from INITIALIZED
    // shows that a port already brought up is not knocked back.
    s = INITIALIZED;
    EXPECT_FALSE(rcvrStatus(V::Timing, s));
    EXPECT_EQ(s, INITIALIZED);
}

TEST(SwitchRegs, LinkSyncAndTimingBits) {
    // Ports 0 and 1 operational from the default value.
    EXPECT_EQ(REG24_DEFAULT | linkSyncBit(0) | linkSyncBit(1), 0xff00c0ffu);
    // The eight port bits together must fill exactly the gap between the default and the complete
    // value.
    uint32_t all = REG24_DEFAULT;
    for (unsigned p = 0; p < 8; ++p) all |= linkSyncBit(p);
    EXPECT_EQ(all, REG24_ALL);
    EXPECT_EQ(timingBit(0) | timingBit(1), 0xC0);
    // Each register covers two ports, starting at 0x0b: 0x0e is three registers on, so its first
    // port is 6.
    EXPECT_EQ(rstateFirstPort(0x0b), 0u);
    EXPECT_EQ(rstateFirstPort(0x0e), 6u);
}

TEST(SwitchRegs, PortIdNibbles) {
    // Port 0 is in the top nibble and port 7 in the lowest, so 0x76543210 gives 7 for port 0 and 0
    // for port 7.
    for (unsigned p = 0; p < 8; ++p) EXPECT_EQ(nbrPort(0x76543210, p), 7 - p);
    // The nibble is returned as it is, even above 7; rejecting port numbers that don't exist is
    // left to plausibleNbr.
    EXPECT_EQ(nbrPort(0xF0000000, 0), 15u);
    EXPECT_EQ(nbrPort(0x0000000A, 7), 10u);
}

TEST(SwitchRegs, DiagnosticValues) {
    // The second argument is the number of registered managers. All ones is rejected whatever that
    // number is, even though its top bit would otherwise read as running.
    EXPECT_EQ(diagAction(0xffffffff, 1), DiagAction::BadValue);
    EXPECT_EQ(diagAction(0xffffffff, 2), DiagAction::BadValue);
    EXPECT_EQ(diagAction(0x80FF0000, 1), DiagAction::ResetDiags);
    EXPECT_EQ(diagAction(0x80FF0000, 2), DiagAction::RecordState);
    // With the top bit clear no diagnostic is running, however many other bits are set.
    EXPECT_EQ(diagAction(0x7FFF0000, 1), DiagAction::NotRunning);
    EXPECT_EQ(diagState(0x80FF0000), 0x80FFu);
}

TEST(SwitchRegs, EnableRows) {
    const frs_register_t want[18] = {{0x1e, 0x01ff0a0a}, {0x1f, 0xffffff00}, {0x20, 0x000f0400},
                                     {0x21, 0x0f000000}, {0x44, 0x8000001d}, {0x2a, 0xff003a3d},
                                     {0x2b, 0x51000000}, {0x2c, 0x00000000}, {0x2d, 0x04211000},
                                     {0x2e, 0x00000000}, {0x2f, 0x00e10000}, {0x30, 0x00000000},
                                     {0x23, 0x00ff00ff}, {0x25, 0xffffffff}, {0x26, 0x00ff00ff},
                                     {0x27, 0xff00ffff}, {0x28, 0xffffffff}, {0x29, 0xfeffbc00}};
    for (unsigned i = 0; i < 18; ++i) {
        EXPECT_EQ(ENABLE_REGS[i], want[i]) << "row " << i;
        // No row holds 1, so a lookup that stored nothing is noticed even for the rows whose value
        // is 0.
        uint32_t v = 1;
        EXPECT_TRUE(enableValue(want[i].addr, v));
        EXPECT_EQ(v, want[i].value);
    }
    // On a miss the caller's variable keeps its value, so the return value has to be checked
    // before using it.
    uint32_t v = 7;
    EXPECT_FALSE(enableValue(0x24, v));  // per chip, not in the table
    EXPECT_EQ(v, 7u);
}

TEST(SwitchRegs, ReadGroups) {
    // Port ids come before the neighbour locations they qualify.
    EXPECT_EQ(CONNX_REGS[2][0], R_PORTIDS);
    // Zero entries in the groups are padding, not addresses, and are skipped. The set also drops
    // repeats, so the sizes below count distinct registers.
    std::set<uint32_t> connx;
    for (const auto& g : CONNX_REGS)
        for (uint32_t a : g)
            if (a != 0) connx.insert(a);
    EXPECT_EQ(connx.size(), 17u);
    for (uint32_t a = 0x94; a <= 0x9b; ++a) EXPECT_TRUE(connx.count(a)) << std::hex << a;
    std::set<uint32_t> errrep;
    for (const auto& g : ERREP_REGS)
        for (uint32_t a : g)
            if (a != 0) errrep.insert(a);
    // 0x24 is read back here although it has no row in ENABLE_REGS, because its value is per chip.
    EXPECT_EQ(errrep, (std::set<uint32_t>{0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29}));
}

TEST(SwitchRegs, NeighbourLocations) {
    EXPECT_TRUE(plausibleNbr(at(3, 2, 5), 1));
    EXPECT_FALSE(plausibleNbr(at(0, 2, 5), 1));      // no frame
    EXPECT_FALSE(plausibleNbr(at(3, 0, 5), 1));      // no cage on a switch
    EXPECT_TRUE(plausibleNbr(at(3, 0, 5, SMA), 1));  // an adapter may have none
    EXPECT_FALSE(plausibleNbr(at(3, 2, 5), 8));      // no such port
    // An adapter with neither frame nor cage is recognised as unplaced; a switch with the same
    // zeros is not.
    EXPECT_TRUE(unplacedAdapter(at(0, 0, 2, SMA)));
    EXPECT_FALSE(unplacedAdapter(at(0, 0, 2, NSB)));
}

TEST(SwitchRegs, AdapterFacingByNeighbourType) {
    // An ISB's chip 5 faces an NSB: no adapter link, whatever its number.
    EXPECT_FALSE(adapterFacing(1, at(4, 1, 0, NSB)));
    EXPECT_FALSE(adapterFacing(1, at(4, 1, 0, ISB)));
    EXPECT_TRUE(adapterFacing(1, at(9, 2, 3, SMA)));
    // The port is judged as well as the neighbour: ports from 4 up are on-board links, so port 5
    // doesn't face an adapter even when the neighbour's type says SMA.
    EXPECT_FALSE(adapterFacing(5, at(9, 2, 3, SMA)));  // on-board port
    EXPECT_TRUE(onBoardLink(0, 4));
    EXPECT_FALSE(onBoardLink(0, 3));
}

TEST(SwitchRegs, LocationIdCheck) {
    EXPECT_TRUE(locidNamesChip(at(3, 2, 5), 3, 2, 5));
    // The network is not compared: an id that already carries one still names its chip.
    EXPECT_TRUE(locidNamesChip(at(3, 2, 5, NSB, 3), 3, 2, 5));
    EXPECT_FALSE(locidNamesChip(at(3, 2, 4), 3, 2, 5));
    EXPECT_FALSE(locidNamesChip(at(4, 2, 5), 3, 2, 5));
    EXPECT_FALSE(locidNamesChip(at(3, 1, 5), 3, 2, 5));
    // An all-zero id is refused even when the position asked for is 0, 0, 0, so a blank register
    // can't pass as a match. Setting just the type does not change that.
    EXPECT_FALSE(locidNamesChip(loc_id_t{}, 0, 0, 0));
    EXPECT_FALSE(locidNamesChip(at(0, 0, 0, SMA), 0, 0, 0));
}

TEST(SwitchRegs, BringUpComplete) {
    EXPECT_FALSE(bringUpComplete(false, 0xff, 0));  // location ids still to go
    EXPECT_TRUE(bringUpComplete(true, 0xff, 0));
    // The two masks are combined, and every chip must appear in one of them: 0xf0 with 0x0f gives
    // 0xff, while 0xf0 with 0x07 gives 0xf7 and leaves chip 3 outstanding.
    EXPECT_TRUE(bringUpComplete(true, 0xf0, 0x0f));
    EXPECT_FALSE(bringUpComplete(true, 0xf0, 0x07));
}

TEST(SwitchRegs, RefcodeExtension) {
    // Riser 2 of frame 0x012, cage 0x0A sits on chip 5.
    EXPECT_EQ(refcodeExt(at(0x012, 0x0A, 0), 0, 4, 2, RISER_CHIP[2], 0), 0x0120A04250ull);
    // Every field at its maximum fills ten hex digits exactly: three for the frame, two for the
    // cage and one for each of the other five. A field that overlapped its neighbour or left a gap
    // would show here.
    EXPECT_EQ(refcodeExt(at(0xFFF, 0xFF, 0), 0xF, 0xF, 0xF, 0xF, 0xF), 0xFFFFFFFFFFull);
    EXPECT_EQ(chipCard(0), 1u);
    EXPECT_EQ(chipCard(5), 1u);
    EXPECT_EQ(chipCard(2), 2u);
    EXPECT_EQ(chipCard(7), 2u);
}

TEST(SwitchRegs, ScratchpadNetwork) {
    // One scratchpad is reused throughout, so each setNetwork must replace the earlier number
    // rather than add to it.
    DCAscratch s;
    for (unsigned n : {1u, 2u, 3u}) {
        s.setNetwork(n);
        EXPECT_EQ(scratchNetwork(s), n);
    }
    // Only networks 1 to 3 are accepted on reading; anything else comes back as 0, meaning none.
    for (unsigned n : {0u, 4u, 15u}) {
        s.setNetwork(n);
        EXPECT_EQ(scratchNetwork(s), 0u);
    }
}

TEST(SwitchRegs, IplDelaySaturates) {
    // The delay is four times the argument, capped at 255: 63 gives 252, the last exact result,
    // and 64 would give 256.
    EXPECT_EQ(iplDelay(0), 0);
    EXPECT_EQ(iplDelay(16), 64);
    EXPECT_EQ(iplDelay(63), 252);
    EXPECT_EQ(iplDelay(64), 255);  // would wrap to 0 in 8 bits
    EXPECT_EQ(iplDelay(1000), 255);
}
