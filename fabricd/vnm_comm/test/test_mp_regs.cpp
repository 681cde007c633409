/*
 * Checks the register command entry against fixed constants and by reading values back. Setters
 * for different views write the same 64-bit regval, so a view is normally tested on a fresh entry,
 * where no earlier bits can interfere. The encode and decode calls carry an entry to wire bytes
 * and back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "vnm/mp_regs.h"

namespace {

loc_id_t loc(unsigned type, unsigned frame, unsigned uid, unsigned chip, unsigned plane = 0,
             unsigned network = 0) {
    loc_id_t l{};
    l.type = type;
    l.frame = frame;
    l.uid = uid;
    l.chip = chip;
    l.plane = plane;
    l.network = network;
    return l;
}

}  // namespace

TEST(MP_Regs_Cmd, DefaultEntryEncodesValidChipSelectOneAndZeros) {
    MP_Regs_Cmd_t e;
    uint8_t wire[MP_REGS_CMD_BYTES];
    // The 0xAA fill exposes any byte that encode leaves unwritten, because the bytes not listed in
    // want are zero.
    std::memset(wire, 0xAA, sizeof wire);
    e.encode(wire);
    uint8_t want[MP_REGS_CMD_BYTES] = {0x01, 0x00, 0x00, 0x01};
    EXPECT_EQ(0, std::memcmp(wire, want, sizeof wire));
    static_assert(sizeof(MP_Regs_Cmd_t) == MP_REGS_CMD_BYTES);
}

TEST(MP_Regs_Cmd, ChipSelectValues) {
    // Chips 0 to 7 each have a select value of their own, such as 9 for chip 5; chips 8 to 15 have
    // none and get 0xFF.
    const uint32_t want[16] = {2,    3,    6,    7,    8,    9,    12,   13,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (unsigned chip = 0; chip < 16; ++chip) {
        MP_Regs_Cmd_t e;
        e.setChipID(loc(SMA, 1, 1, chip));
        EXPECT_EQ(want[chip], e.chipID) << "chip " << chip;
    }
}

// Location fields packed into the MAC configuration value and read back.
TEST(MP_Regs_Cmd, LocationPacking) {
    struct Case {
        loc_id_t l;
        uint32_t cage;
    } cases[] = {
        {loc(SMA, 0x123, 0x35, 6, 1, 5), 5},     // an adapter keeps a 4-bit cage
        {loc(NSB, 0xABC, 0x35, 3, 0, 2), 0x35},  // a switch chip keeps its 8-bit uid
        {loc(ISB, 4095, 255, 7, 1, 7), 255},
        {loc(SMA, 1, 0x0F, 0, 0, 0), 15},
    };
    for (const Case& c : cases) {
        MP_Regs_Cmd_t e;
        e.setLocid(c.l);
        EXPECT_EQ(c.cage, e.getCage());
        EXPECT_EQ(c.l.chip, e.getChip());
        EXPECT_EQ(c.l.frame, e.getFrame());
        EXPECT_EQ(c.l.type, e.getType());
        EXPECT_EQ(c.l.plane, e.getPlane());
        EXPECT_EQ(c.l.network, e.getNetwork());
        EXPECT_EQ(0u, e.regval & 0xFFFFFu) << "nothing below bit 20";
        if (c.l.type == SMA) {
            // With uid 0x35 the 3 would land in these bits; for an adapter only the 5 may survive.
            EXPECT_EQ(0u, (e.regval >> 24) & 0xF) << "adapter uid bits 4-7 clear";
        }
    }
    MP_Regs_Cmd_t e;
    e.setLocid(loc(SMA, 2, 0x35, 1));
    e.setPartnerLocData();
    EXPECT_EQ(0x6031u, e.regval);
}

TEST(MP_Regs_Cmd, RegisterViews) {
    MP_Regs_Cmd_t e;
    e.setPhysNetwork(3);
    e.setPhysEPid(0x123);
    // The network starts at bit 60 and the EPid at bit 48, so 3 and 0x123 join as 0x3123 in the
    // top 16 bits.
    EXPECT_EQ(0x3123000000000000ull, e.regval);
    EXPECT_EQ(3u, e.getPhysNetwork());
    EXPECT_EQ(0x123u, e.getPhysEPid());

    MP_Regs_Cmd_t wide;
    wide.setPhysEPid(0x1FFF);  // above 12 bits it reaches the network bits
    EXPECT_EQ(1u, wide.getPhysNetwork());
    EXPECT_EQ(0xFFFu, wide.getPhysEPid());

    MP_Regs_Cmd_t p;
    // The preset upper bits show that setPartnerAdapterId replaces the whole value instead of
    // merging into it.
    p.regval = 0xFFFF000000000000ull;
    p.setPartnerAdapterId(0x1234);
    EXPECT_EQ(0x1234u, p.regval);
    EXPECT_EQ(0x1234u, p.getPartnerAdapterId());

    MP_Regs_Cmd_t t;
    t.set_id(0xB);
    EXPECT_EQ(0xBu, t.get_id());
    EXPECT_EQ(0xBu, t.getTODmasterid());
    EXPECT_TRUE(t.isTODmaster());  // 0xB has bit 63 set
    EXPECT_TRUE(t.isTODbackup());
    EXPECT_TRUE(t.isTODvalid());
    EXPECT_FALSE(t.isTODslave());
    // 0x7 and 0xB agree in bits 60 and 61, so the differing role answers must come from bits 62
    // and 63.
    MP_Regs_Cmd_t s;
    s.set_id(0x7);
    EXPECT_TRUE(s.isTODslave());
    EXPECT_FALSE(s.isTODmaster() || s.isTODbackup() || s.isTODvalid());

    MP_Regs_Cmd_t h;
    h.setCmd(CMD_RWM);
    h.setAddr(0x23030);
    uint8_t wire[MP_REGS_CMD_BYTES];
    h.encode(wire);
    EXPECT_EQ(CMD_RWM, wire[1]);
    EXPECT_EQ(0x23030u, MP_Regs_Cmd_t::decode(wire).SCOMaddr);
}
