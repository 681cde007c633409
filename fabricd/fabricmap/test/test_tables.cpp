// The tables, attributes, statuses, networks and listings against their
// worked examples and edge cases.  The tables are one per process, so each
// test works on boards of frames of its own.
#include <gtest/gtest.h>

#include <list>

#include "fabric_fixture.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/risers.h"

using fmtest::loc;

// Gives the two hashf overloads separate names: dev hashes a location for the device table, lnk a
// location and port for the link table.
struct DeviceDBProbe {
    static int dev(loc_id_t l) { return DeviceDB::hashf(l); }
    static int lnk(loc_id_t l, unsigned p) { return DeviceDB::hashf(l, p); }
};

namespace {

class Tables : public ::testing::Test {
  protected:
    // The listener has to exist before the first miss of any test here, so it is made once for the
    // suite and a failure stops the suite.
    static void SetUpTestSuite() { ASSERT_TRUE(fmtest::traceDaemon().ok()); }
    void SetUp() override { fmtest::newLogLines(); }
    DeviceDB db;
};

}  // namespace

TEST_F(Tables, HashBuckets) {
    // Bucket numbers are fixed values, not just a spread: ListingsInBucketOrder relies on 0-0-0
    // (bucket 10) being listed before 1-2-3 (bucket 159).
    EXPECT_EQ(DeviceDBProbe::dev(loc(1, 2, 3)), 159);
    EXPECT_EQ(DeviceDBProbe::lnk(loc(1, 2, 3), 0), 37);
    EXPECT_EQ(DeviceDBProbe::dev(loc(0, 0, 0)), 10);
    EXPECT_EQ(DeviceDBProbe::lnk(loc(0, 0, 0), 0), 6);
    // Type, plane and network take no part.
    loc_id_t l = loc(1, 2, 3, SMA);
    l.network = 5;
    l.plane = 1;
    EXPECT_EQ(DeviceDBProbe::dev(l), 159);
}

TEST_F(Tables, BoardCreationAndReinit) {
    ASSERT_EQ(db.createDeviceAndLinkEntries(100, 1, NSB), 0);
    EXPECT_TRUE(db.DeviceExists(100, 1));
    EXPECT_FALSE(db.DeviceExists(100, 2));
    // A second creation stops at chip 0.
    EXPECT_EQ(db.createDeviceAndLinkEntries(100, 1, NSB), 3);
    loc_id_t c2 = loc(100, 1, 2);
    // This test never creates a device at 7-7-7; setNeighbor on c2 is still expected to succeed.
    loc_id_t n = loc(7, 7, 7);
    unsigned np = 3;
    ASSERT_EQ(db.setNeighbor(c2, 4, n, np), 0);
    ASSERT_EQ(db.setStatus(c2, INITIALIZED), 0);
    ASSERT_EQ(db.setStatus(c2, 4, INITIALIZED), 0);
    loc_id_t c5 = loc(100, 1, 5);
    // Leaves a gap at chip 5, so the reinitialisation below returns 4. Chip 2 is reset all the
    // same, which shows that the error does not undo or prevent the work on chips before the gap.
    ASSERT_EQ(db.deleteRecords(c5), 0);
    EXPECT_EQ(db.reinitDeviceAndLinkEntries(100, 1, NSB), 4);
    EXPECT_EQ(db.getStatus(c2), UNKNOWN);
    EXPECT_EQ(db.getStatus(c2, 4), UNKNOWN);
    LinkTblEntry e;
    ASSERT_EQ(db.getLinkEntry(c2, 4, e), 0);
    // An all-zero location word is how a link without a neighbour reads.
    EXPECT_EQ(e.neighbor_id.loc_id.to_u32(), 0u);
    // The type, plane or network of the key do not find another entry, but
    // deletion wants the whole word.
    loc_id_t typed = loc(100, 1, 3, SMA);
    // The key says SMA while the stored chip is an NSB. Creation still finds the row and gives 3
    // for a duplicate, deletion gives 4, and DeviceChipExists succeeds and writes the stored type
    // back into the caller's key.
    EXPECT_EQ(db.createDeviceEntry(typed), 3);
    EXPECT_EQ(db.deleteRecords(typed), 4);
    EXPECT_EQ(db.DeviceChipExists(typed), 0);
    EXPECT_EQ(typed.type, unsigned(NSB));
}

TEST_F(Tables, AdapterPairsAndCables) {
    loc_id_t a2 = loc(101, 1, 2, SMA), a3 = loc(101, 1, 3, SMA);
    ASSERT_EQ(db.createSMAEntries(a2), 0);
    loc_id_t n;
    unsigned np = 9;
    // With only chip 2 created, the lookup succeeds but yields the zero location. getExpNeighbor
    // names the partner, chip 3 port 1, before that chip has a row.
    ASSERT_EQ(db.getNeighbor(a2, 1, n, np), 0);
    EXPECT_EQ(n.to_u32(), 0u);
    ASSERT_EQ(db.getExpNeighbor(a2, 1, n, np), 0);
    EXPECT_TRUE(n.same_device(a3));
    EXPECT_EQ(np, 1u);
    // Creating the second chip of the pair fills in the neighbour at both ends, so a2's link
    // changes although only a3 is passed.
    ASSERT_EQ(db.createSMAEntries(a3), 0);
    ASSERT_EQ(db.getNeighbor(a2, 1, n, np), 0);
    EXPECT_TRUE(n.same_device(a3));
    ASSERT_EQ(db.getNeighbor(a3, 1, n, np), 0);
    EXPECT_TRUE(n.same_device(a2));
    EXPECT_EQ(db.createSMAEntries(a3), 3);
    loc_id_t any = loc(101, 1, 6, SMA);
    EXPECT_EQ(db.DeviceExists(any), 0);

    // Cables: both ends new; first end present; both present.
    loc_id_t s = loc(101, 2, 4), t = loc(101, 3, 5);
    EXPECT_EQ(db.createLinkEntry(s, 0, t, 1), 0);
    ASSERT_EQ(db.getNeighbor(t, 1, n, np), 0);
    EXPECT_TRUE(n.same_device(s));
    loc_id_t u = loc(101, 4, 4);
    // s port 0 already has a row from the cable to t, while u port 2 is new: one existing end
    // gives 14, two give 13.
    EXPECT_EQ(db.createLinkEntry(u, 2, s, 0), 14);
    EXPECT_EQ(db.createLinkEntry(s, 0, t, 1), 13);
}

TEST_F(Tables, AttributeAndStatusSetters) {
    ASSERT_EQ(db.createDeviceAndLinkEntries(102, 1, NSB), 0);
    loc_id_t c = loc(102, 1, 1);
    ASSERT_EQ(db.setSwitchDiagState(c, 0x00A0), 0);
    DeviceTblEntry d;
    ASSERT_EQ(db.getDeviceEntry(c, d), 0);
    EXPECT_EQ(d.diag_stat, 0x00A0);
    EXPECT_EQ(d.status, DIAGNOSTIC);
    // The low byte maps to ports from its top bit down: 0xA0 is 1010 0000, so ports 0 and 2 are
    // marked. 0x0100 below lies outside that byte and marks the chip but not its port 0.
    for (unsigned p = 0; p < 8; ++p)
        EXPECT_EQ(db.getStatus(c, p), p == 0 || p == 2 ? DIAGNOSTIC : UNKNOWN) << p;
    loc_id_t c0 = loc(102, 1, 0);
    ASSERT_EQ(db.setSwitchDiagState(c0, 0x0100), 0);
    EXPECT_EQ(db.getStatus(c0), DIAGNOSTIC);
    EXPECT_EQ(db.getStatus(c0, 0), UNKNOWN);

    // The three reporting-register examples.
    struct Case {
        const char* what;
        unsigned chip, addr, value, start;
        std::vector<unsigned> want;  // one mask per port
    };
    // For register 35, the top byte 0x80 keeps mask bit 31 for port 0 only, 0xFF keeps bit 30 for
    // every port and 0x00 clears bit 29: 0xDFFFFFFF for port 0, 0x5FFFFFFF for the others.
    // Register 36 with 0 clears bits 27 to 25. The adapter example starts from 0 and gains bits 11
    // and 8 on both ports.
    const Case cases[] = {
        {"register 35",
         2,
         35,
         0x80FF0000u,
         0xFFFFFFFFu,
         {0xDFFFFFFFu, 0x5FFFFFFFu, 0x5FFFFFFFu, 0x5FFFFFFFu, 0x5FFFFFFFu, 0x5FFFFFFFu, 0x5FFFFFFFu,
          0x5FFFFFFFu}},
        {"register 36 with 0", 3, 36, 0, 0xFFFFFFFFu, std::vector<unsigned>(8, 0xF1FFFFFFu)},
        {"adapter register 40", 4, 40, 0xC0000000u, 0, {0x900u, 0x900u}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        loc_id_t l = loc(102, 1, k.chip);
        // The number of expected masks picks the device: two means an adapter, which is created on
        // cage 2 here, and eight a chip of the switch board.
        if (k.want.size() == 2) {
            l = loc(102, 2, k.chip, SMA);
            ASSERT_EQ(db.createSMAEntries(l), 0);
        }
        std::vector<unsigned> m(8, k.start);
        {
            // g lives only for the mask call. The inner block destroys it before
            // updateLinkReporting runs; without the block that call would be made with g still
            // held.
            DeviceDB::DBlnkmut g;
            ASSERT_EQ(db.setPortMasks(l, m.data()), 0);
        }
        frs_register_t r{k.addr, k.value};
        ASSERT_EQ(db.updateLinkReporting(l, r), 0);
        std::vector<unsigned> got(8, 0);
        {
            DeviceDB::DBlnkmut g;
            ASSERT_EQ(db.getPortMasks(l, got.data()), 0);
        }
        // The buffer has eight places for either kind of device; an adapter's result is cut to its
        // two ports before comparing.
        got.resize(k.want.size());
        EXPECT_EQ(got, k.want);
    }

    // countRisers: ports 1 and 2 of every chip with 4, 4, 1, 0, 2, 2, 0, 0.
    const unsigned char types[8] = {4, 4, 1, 0, 2, 2, 0, 0};
    for (unsigned chip = 0; chip < 8; ++chip) {
        loc_id_t l = loc(102, 1, chip);
        db.setRiserType(l, 1, types[chip]);
        db.setRiserType(l, 2, types[chip]);
    }
    // Five chips have a non-zero type on two ports each, which makes 10; the type values
    // themselves are not summed.
    EXPECT_EQ(db.countRisers(loc(102, 1, 0)), 10);
    // setSwitchNum2 walks the board and leaves chip 7 in the caller's location.
    loc_id_t three = loc(102, 1, 3);
    ASSERT_EQ(db.setSwitchNum2(three, 9), 0);
    EXPECT_EQ(three.chip, 7u);
    unsigned short num = 0;
    // This adapter exists only because the register 40 case above created it. The key goes in with
    // type 0 and comes back with the stored type.
    loc_id_t untyped = loc(102, 2, 4, 0);
    ASSERT_EQ(db.getSwitchNum(untyped, num), 0);
    EXPECT_EQ(untyped.type, unsigned(SMA));
    EXPECT_EQ(db.setEndpointID(c, 5), 12);
}

TEST_F(Tables, NetworkPlaneFormsAndAdapterCascade) {
    // A board of plane id 7 with an adapter behind chip 5 port 2, and one of
    // plane id 8.
    ASSERT_EQ(db.createDeviceAndLinkEntries(103, 3, NSB), 0);
    ASSERT_EQ(db.createDeviceAndLinkEntries(103, 4, NSB), 0);
    for (unsigned cage : {3u, 4u})
        for (unsigned chip = 0; chip < 8; ++chip) {
            loc_id_t l = loc(103, cage, chip);
            // The device row and its eight link rows hold separate plane ids, so both are set:
            // cage 3 gets 7 and cage 4 gets 8.
            db.setPlaneID(l, cage + 4);
            for (unsigned p = 0; p < 8; ++p) db.setPlaneID(l, p, cage + 4);
        }
    db.setSwitchNum(103, 4, 3);
    loc_id_t a = loc(104, 1, 0, SMA), sw = loc(103, 3, 5), sw4 = loc(103, 4, 5);
    ASSERT_EQ(db.createSMAEntries(a), 0);
    ASSERT_EQ(db.linkNeighbors(a, 0, sw, 2), 0);

    // One link and the adapter behind it.
    ASSERT_EQ(db.setNetworkPlane(sw, 2, 9, 2), 0);  // stored modulo 8 and 2
    loc_id_t got = loc(104, 1, 0, SMA);
    ASSERT_EQ(db.getNetworkPlane(got), 0);
    // The call named only the switch link, yet the adapter behind it answers with network 9 modulo
    // 8 = 1 and plane 2 modulo 2 = 0.
    EXPECT_EQ(got.network, 1u);
    EXPECT_EQ(got.plane, 0u);
    LinkTblEntry second;
    // Port 1 of the adapter is not cabled here but takes the network too, so the cascade covers
    // the whole adapter and not just the cabled port.
    ASSERT_EQ(db.getLinkEntry(a, 1, second), 0);
    EXPECT_EQ(second.lnk_id.loc_id.network, 1u);

    // One device.
    loc_id_t c = loc(103, 3, 0);
    ASSERT_EQ(db.setNetworkPlane(c, 3, 1), 0);
    DeviceTblEntry d;
    db.getDeviceEntry(c, d);
    EXPECT_EQ(d.loc_id.network, 3u);
    EXPECT_EQ(d.loc_id.plane, 1u);
    // Any non-zero network of the device entry answers.
    loc_id_t q = loc(103, 3, 0);
    EXPECT_EQ(db.getNetworkPlane(q), 0);
    EXPECT_EQ(q.network, 3u);

    // The plane-pair form: plane ids 7 and 8 become network 2, planes 0 and 1;
    // the plane-1 adapter-facing link of switch 3, chip 5, port 2 gets 102.
    ASSERT_EQ(db.setNetworkPlane(2, 7, 8, 2, 64), 0);
    // 102 is 64 + 32 + 4 + 2: the base passed in, two boards of 16 numbers, one chip of 4 (chip 5
    // counted from chip 4) and port 2. The link on the other board, which was given no switch
    // number here, keeps 4095, meaning none.
    EXPECT_EQ(db.getScn(sw4, 2), 102);
    EXPECT_EQ(db.getScn(sw, 2), 4095);
    got = loc(104, 1, 0, SMA);
    ASSERT_EQ(db.getNetworkPlane(got), 0);
    EXPECT_EQ(got.network, 2u);
    // No row has plane id 70 or 80, so nothing matches and the result is 4.
    EXPECT_EQ(db.setNetworkPlane(2, 70, 80, 2, 64), 4);
    EXPECT_EQ(db.SynchNetwork(8, 2, 1), 0);
    loc_id_t none = loc(105, 9, 0);
    EXPECT_EQ(db.getNetworkPlane(none), 19);
}

TEST_F(Tables, NetworkTableDecisions) {
    // The network table is shared by the whole process, so rows of earlier tests must go before
    // counts can be exact.
    db.clearNetworkTable();
    const unsigned ids[] = {1, 1, 2, 1};
    const unsigned eps[] = {64, 16, 0, 128};
    for (int i = 0; i < 4; ++i) {
        NetworkTblEntry r;
        r.network_id = ids[i];
        r.plane_id = static_cast<unsigned>(i);
        r.logical.num_endpoints = eps[i];
        db.createNetworkEntry(r);
    }
    // Four rows hold two different networks. listNetworkIds drops a repeat only when it directly
    // follows its equal, so 1, 1, 2, 1 becomes 1, 2, 1.
    EXPECT_EQ(db.numNetworks(), 2);
    std::list<int> nets;
    db.listNetworkIds(nets);
    EXPECT_EQ(nets, (std::list<int>{1, 2, 1}));
    // The 7 shows that counts are appended to the caller's vector. They come one per row in
    // creation order, zero included.
    std::vector<int> counts{7};
    ASSERT_EQ(db.getLogicalEpCounts(counts), 0);
    EXPECT_EQ(counts, (std::vector<int>{7, 64, 16, 0, 128}));
    db.clearNetworkTable();
    std::vector<int> none;
    EXPECT_EQ(db.getLogicalEpCounts(none), 4);
}

TEST_F(Tables, ListingsInBucketOrder) {
    // Two adapters of network 5 in buckets of their own order.
    loc_id_t a = loc(1, 2, 3, SMA), b = loc(0, 0, 0, SMA);
    a.network = b.network = 5;
    ASSERT_EQ(db.createDeviceEntry(a), 0);
    ASSERT_EQ(db.createDeviceEntry(b), 0);
    // Only a is given a working status; b keeps the one it was created with and so belongs to the
    // bad list.
    db.setStatus(a, INITIALIZED);
    // The unrelated first element shows that ListSMAs appends: 1 + 2 gives 3, and the checks start
    // at the second element.
    std::list<loc_id_t> smas{loc(9, 9, 9)};
    ASSERT_EQ(db.ListSMAs(5, smas), 0);
    ASSERT_EQ(smas.size(), 3u);
    auto it = std::next(smas.begin());
    EXPECT_TRUE(it->same_device(b));             // bucket 10
    EXPECT_TRUE(std::next(it)->same_device(a));  // bucket 159
    std::list<loc_id_t> good, bad;
    db.ListGoodSMAs(5, good);
    db.ListBadSMAs(5, bad);
    ASSERT_EQ(good.size(), 1u);
    EXPECT_TRUE(good.front().same_device(a));
    EXPECT_EQ(db.ListSMAs(6, smas), 4);

    std::list<loc_id_t> boards;
    // Boards are created out of order on purpose: the listing must come back sorted by frame, then
    // cage, with one chip 0 location per board.
    for (unsigned cage : {9u, 2u, 5u}) db.createDeviceAndLinkEntries(106, cage, ISB);
    db.createDeviceAndLinkEntries(105, 7, ISB);
    db.ListLocationIDs(ISB, boards);
    std::vector<uint32_t> words;
    for (const loc_id_t& l : boards)
        if (l.frame >= 105 && l.frame <= 106) words.push_back(l.to_u32());
    std::vector<uint32_t> want = {loc(105, 7, 0, ISB).to_u32(), loc(106, 2, 0, ISB).to_u32(),
                                  loc(106, 5, 0, ISB).to_u32(), loc(106, 9, 0, ISB).to_u32()};
    EXPECT_EQ(words, want);
}

TEST_F(Tables, RiserIds) {
    // Each chip owns two neighbouring ids, the odd one for ports 2 and 3 and the even one for the
    // rest: chip 3 gives 1 and 2, chip 4 gives 15 and 16. Ids run from 1 to 16, which leaves 0 for
    // a chip out of range and makes id - 1 the index into kRiserSlots.
    const int odd[8] = {9, 5, 13, 1, 15, 3, 11, 7};
    for (int chip = 0; chip < 8; ++chip)
        for (int port = 0; port < 8; ++port) {
            int want = port == 2 || port == 3 ? odd[chip] : odd[chip] + 1;
            EXPECT_EQ(DeviceDB::getRiserId(chip, port), want) << chip << " " << port;
            const fabricmap::RiserSlot& s = fabricmap::kRiserSlots[want - 1];
            EXPECT_EQ(s.chip, chip);
        }
    EXPECT_EQ(DeviceDB::getRiserId(8, 0), 0);
    EXPECT_EQ(DeviceDB::getRiserId(-1, 0), 0);
}
