// A fixture fabric built with the library's own operations: switch-chip
// numbers, a second network, the endpoint map and the DCA scratchpad.
#include <gtest/gtest.h>

#include "fabric_fixture.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"

using fmtest::Fabric;
using fmtest::loc;

namespace {

class FabricTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(fmtest::traceDaemon().ok());
        DeviceDB db;
        fabric().build(db);
    }
    static Fabric& fabric() {
        static Fabric f;
        return f;
    }
    DeviceDB db;
};

}  // namespace

TEST_F(FabricTest, SwitchChipNumbersPerNetwork) {
    // A second network of another size: 1 ISB and 2 NSBs, one plane.
    for (unsigned sw = 1; sw <= 3; ++sw) {
        unsigned type = sw == 1 ? ISB : NSB;
        ASSERT_EQ(db.createDeviceAndLinkEntries(30, sw, type), 0);
        db.setTypeSwitch(30, static_cast<unsigned short>(sw), static_cast<unsigned char>(type),
                         static_cast<unsigned short>(sw));
        for (unsigned chip = 0; chip < 8; ++chip) {
            loc_id_t l = loc(30, sw, chip, type);
            db.setPlaneID(l, 3);
            for (unsigned p = 0; p < 8; ++p) db.setPlaneID(l, p, 3);
        }
    }
    NetworkTblEntry r;
    r.network_id = 2;
    r.plane_id = 3;
    r.num_planes = 1;
    r.logical = {1, 2, 32};
    db.createNetworkEntry(r);
    ASSERT_EQ(db.setNetworkPlane(2, 3, 2, 0), 0);
    ASSERT_EQ(db.setNetworkPlane(1, 3, 0, 2, 0), 0);

    ASSERT_EQ(db.setAllScns(), 0);
    EXPECT_EQ(db.getScn(loc(Fabric::kPlane0Frame, 3, 4), 0), 0);
    EXPECT_EQ(db.getScn(loc(Fabric::kPlane0Frame, 6, 7), 3), 63);
    EXPECT_EQ(db.getScn(loc(Fabric::kPlane1Frame, 3, 5), 1), 69);
    EXPECT_EQ(DeviceDB::getPlane1LowScn(), 64);
    EXPECT_EQ(DeviceDB::p1_low_scn.load(), 64);
    // An ISB's ports have no number, whatever the formula would wrap to.
    EXPECT_EQ(db.getScn(loc(Fabric::kPlane0Frame, 1, 4), 0), 4095);
    // Network 2 counts its own boards.
    EXPECT_EQ(db.getScn(loc(30, 2, 4), 0), 0);
    EXPECT_EQ(db.getScn(loc(30, 3, 7), 3), 31);
    EXPECT_EQ(DeviceDB::getPlane1LowScn(2), 32);
    EXPECT_EQ(DeviceDB::getPlane1LowScn(1), 64);
    // An adapter's number is that of its switch port.
    EXPECT_EQ(db.getScn(loc(Fabric::kCecFrame, 3, 3, SMA)), 69);
}

TEST_F(FabricTest, EndpointMapFromSwitchPorts) {
    ASSERT_EQ(db.setAllScns(), 0);
    db.buildEPmap(1);
    EP_map ep;
    for (loc_id_t a : fabric().adapters) {
        ASSERT_EQ(db.getNetworkPlane(a), 0);
        unsigned port = 0;
        loc_id_t sw = Fabric::switchOf(a.uid, a.chip, port);
        unsigned short scn = db.getScn(sw, port), id = 0;
        ASSERT_NE(scn, 4095);
        ASSERT_EQ(db.getEPid(a, id), 0);
        EXPECT_EQ(id, scn);
        unsigned short s2 = 0, e2 = 0;
        DeviceTblEntry d;
        loc_id_t stored = a;
        db.getDeviceEntry(stored, d);
        EXPECT_EQ(ep.getEPinfo(d.loc_id, s2, e2), 0);
        EXPECT_EQ(e2, scn);
        loc_id_t found;
        ASSERT_EQ(db.getSMAloc(scn, found), 0);
        EXPECT_TRUE(found.same_device(a));
    }
}

TEST_F(FabricTest, DCAScratchpadOfOnePort) {
    ASSERT_EQ(db.createDeviceAndLinkEntries(40, 1, NSB), 0);
    db.setSwitchNum(40, 1, 5);
    loc_id_t c6 = loc(40, 1, 6);
    ASSERT_EQ(db.setNetworkPlane(c6, 1, 1, 0), 0);
    ASSERT_EQ(db.setStatus(c6, 1, INITIALIZED), 0);
    ASSERT_EQ(db.setScn(c6, 1, 37), 0);
    DCAscratch s;
    ASSERT_EQ(db.buildDCAscratchpad(loc(40, 1, 0), s), 0);
    EXPECT_EQ(s.epmask, 0x0040);
    EXPECT_EQ(s.scn_low, 32);
    uint8_t bytes[DCA_SCRATCH_SIZE];
    s.encode(bytes);
    std::vector<uint8_t> want(DCA_SCRATCH_SIZE, 0);
    want[0] = 0x10;  // network 1, plane 0
    want[1] = 5;
    want[2] = 0x40;
    want[4] = 32;
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + DCA_SCRATCH_SIZE), want);

    // A working port without a number is marked but sets no first number.
    loc_id_t c4 = loc(40, 1, 4);
    ASSERT_EQ(db.setStatus(c4, 0, INITIALIZED), 0);
    DCAscratch t;
    ASSERT_EQ(db.buildDCAscratchpad(loc(40, 1, 0), t), 0);
    EXPECT_EQ(t.epmask, 0x8040);
    EXPECT_EQ(t.scn_low, 32);

    // No working port: 4 and scn_low 0x7FFF.
    DCAscratch u;
    EXPECT_EQ(db.buildDCAscratchpad(loc(41, 1, 0), u), 4);
    EXPECT_EQ(u.scn_low, 0x7FFF);
    EXPECT_EQ(u.epmask, 0);
}
