// The vport table's state machine and dump, the target counts and the
// hardware table.
#include <gtest/gtest.h>

#include <sstream>

#include "vnm/hw_tables.h"
#include "vnm/msgs.h"

namespace {

// One CSP vport goes through its whole life here. A new entry holds frame and cage as -1, the
// frame has to be taken before the cage, and the vport counts as up once both are known.
TEST(VPortTbl, StateMachine) {
    VPortTbl t;
    vstate e;
    ASSERT_EQ(t.NewCSP(7), 0);
    ASSERT_EQ(t.GetElement(7, e), 0);
    EXPECT_EQ(e.type, VP_CSP);
    EXPECT_EQ(e.frame, -1);
    EXPECT_EQ(e.cage, -1);
    EXPECT_EQ(e.state, VP_NEW);
    EXPECT_FALSE(t.IsUp(7));
    EXPECT_EQ(t.GetFrame(7), -1);
    EXPECT_EQ(t.CSPID(7, 2), -1);  // cage before frame
    ASSERT_EQ(t.CSPFrame(7, 3), 0);
    EXPECT_FALSE(t.IsUp(7));
    ASSERT_EQ(t.CSPID(7, 2), 0);
    EXPECT_TRUE(t.IsUp(7));
    EXPECT_EQ(t.CSPFrame(7, 9), -1);  // late frame on an ACTIVE vport
    EXPECT_EQ(t.GetFrame(7), 3);
    EXPECT_EQ(t.Down(7), 0);
    EXPECT_FALSE(t.IsUp(7));
    EXPECT_EQ(t.CSPFrame(7, 4), -1);  // DOWN leaves only by a new report
    EXPECT_EQ(t.NewCSP(7), 0);
    t.GetElement(7, e);
    EXPECT_EQ(e.state, VP_BACK_AGAIN);
    EXPECT_EQ(t.CSPFrame(7, 4), 0);
    // A crash differs from going down: the frame report after Crash is taken with 0, while the one
    // after Down was refused until NewCSP came again.
    EXPECT_EQ(t.Crash(7), 0);
    EXPECT_EQ(t.CSPFrame(7, 5), 0);

    // A vport that was not reported gives -1 or false and leaves no entry behind. GetFrame
    // therefore answers -1 both for an unknown vport and for a known one still without a frame.
    EXPECT_EQ(t.Down(99), -1);
    EXPECT_EQ(t.Crash(99), -1);
    EXPECT_EQ(t.GetElement(99, e), -1);
    EXPECT_EQ(t.GetFrame(99), -1);
    EXPECT_FALSE(t.IsUp(99));
}

// A BPA needs no cage report: BPAFrame alone brings it up. Its cage reads 0 at first, and once the
// frame is set the entry is found at cage 255.
TEST(VPortTbl, BpaEntries) {
    VPortTbl t;
    t.NewBPA(1);
    vstate e;
    t.GetElement(1, e);
    EXPECT_EQ(e.type, VP_BPA);
    EXPECT_EQ(e.cage, 0);
    EXPECT_EQ(t.GetVPort(0, 0), -1);  // frame -1 matches no real frame
    EXPECT_EQ(t.GetVPort(4, 255), -1);
    ASSERT_EQ(t.BPAFrame(1, 4), 0);
    EXPECT_EQ(t.GetVPort(4, 255), 1);
    EXPECT_TRUE(t.IsUp(1));
    // A CSP report of a vport known as a BPA keeps the kind.
    t.NewCSP(1);
    t.GetElement(1, e);
    EXPECT_EQ(e.type, VP_BPA);
    EXPECT_EQ(e.state, VP_BACK_AGAIN);
}

// Both BPAs claim frame 4, cage 255. Down keeps the entry and its place, so vport 1 can still be
// found, but it must not hide the active vport 2.
TEST(VPortTbl, GetVPortPrefersTheActiveEntry) {
    VPortTbl t;
    t.NewBPA(1);
    t.BPAFrame(1, 4);
    t.Down(1);
    t.NewBPA(2);
    t.BPAFrame(2, 4);
    EXPECT_EQ(t.GetVPort(4, 255), 2);
    t.Down(2);
    EXPECT_EQ(t.GetVPort(4, 255), 1);  // none ACTIVE: the first in table order
}

TEST(VPortTbl, GetVPortOfAKindPassesOverTheOtherKindAtTheSameCage) {
    VPortTbl t;
    // A service processor whose location code named no cage sits at 255,
    // with its frame's BPA.
    t.NewCSP(7);
    t.CSPFrame(7, 4);
    t.CSPID(7, 255);
    t.NewBPA(1);
    t.BPAFrame(1, 4);
    EXPECT_EQ(t.GetVPort(4, 255, true), 1);
    EXPECT_EQ(t.GetVPort(4, 255, false), 7);
    // With the service processor down, the active entry at this place is the BPA. The kind must
    // outweigh the state, or the lookup with false would return 1 instead of 7.
    t.Down(7);
    EXPECT_EQ(t.GetVPort(4, 255, true), 1);
    EXPECT_EQ(t.GetVPort(4, 255, false), 7);
    EXPECT_EQ(t.GetVPort(5, 255, false), -1);
}

TEST(VPortTbl, CrashListsAndDump) {
    VPortTbl t;
    std::ostringstream empty;
    t.Dump(empty);
    EXPECT_EQ(empty.str(), "VPORT: -> VPortTbl contents start <-\n--> VPortTbl contents end <--\n");

    t.NewBPA(0x10);
    t.NewCSP(0x11);
    t.NewCSP(0x12);
    t.BPAFrame(0x10, 0x1A);
    t.Crash(0x11);
    t.Crash(0x12);
    t.Crash(0x10);
    // The 99 is there to be lost: ListCrashCSP has to replace the old contents, and so does
    // ListCrashBPA when it gets the same vector.
    std::vector<unsigned> v{99};
    t.ListCrashCSP(v);
    EXPECT_EQ(v, (std::vector<unsigned>{0x11, 0x12}));
    t.ListCrashBPA(v);
    EXPECT_EQ(v, (std::vector<unsigned>{0x10}));

    t.NewCSP(0x13);
    std::ostringstream os;
    t.Dump(os);
    // Numbers are printed in hexadecimal without a prefix, so an unset frame or cage of -1 shows
    // as ffffffff, while the BPA with its frame set shows cage ff.
    EXPECT_EQ(os.str(),
              "VPORT: -> VPortTbl contents start <-\n"
              "\tType BPA vport 10 frame 1a cage ff state CRASH\n"
              "\tType CSP vport 11 frame ffffffff cage ffffffff state CRASH\n"
              "\tType CSP vport 12 frame ffffffff cage ffffffff state CRASH\n"
              "\tType CSP vport 13 frame ffffffff cage ffffffff state NEW VPORT\n"
              "--> VPortTbl contents end <--\n");
    std::ostringstream op;
    // The stream operator puts an empty line after the heading, which Dump does not. The result 0
    // from find means that the text starts this way.
    op << t;
    EXPECT_EQ(op.str().find("VPORT: -> VPortTbl contents start <-\n\n\tType BPA"), 0u);
    EXPECT_STREQ(VPortTbl::StateName(1), "VPORT GETTING FRAME, CAGE");
    EXPECT_STREQ(VPortTbl::StateName(4), "BACK AGAIN");
    EXPECT_STREQ(VPortTbl::StateName(9), "ILLEGAL STATE!");
}

// Builds a message for one target, with the cage going into the uid field. The caller owns it.
MSG* request(uint8_t major, unsigned frame, unsigned cage) {
    MSG* m = new MSG;
    m->hw.major = major;
    m->hw.loc.frame = frame;
    m->hw.loc.uid = cage;
    return m;
}

// Majors 0x80 and 0x40 share one count per frame and cage, so a and b bring [3, 1] to 2. The 0x10
// message gets 1 from IncQ but leaves no row for [2, 2] in the dump.
TEST(TargetTbl, CountsPerFrameAndCage) {
    TargetTbl t;
    std::unique_ptr<MSG> a(request(0x80, 3, 1)), b(request(0x40, 3, 1)), c(request(0x80, 1, 5)),
        hs(request(0x10, 2, 2));
    EXPECT_EQ(t.IncQ(a.get()), 1);
    EXPECT_EQ(t.IncQ(b.get()), 2);
    EXPECT_EQ(t.IncQ(c.get()), 1);
    EXPECT_EQ(t.IncQ(hs.get()), 1);
    t.DecQ(hs.get());
    std::ostringstream os;
    t.Dump(os);
    EXPECT_EQ(os.str(),
              "-> Target Table <-\n[frame 1, cage 5] -  1, \n[frame 3, cage 1] -  2, \n\n");
    t.DecQ(a.get());
    t.DecQ(b.get());
    EXPECT_EQ(t.Count(3, 1), 0);
    std::ostringstream again;
    t.Dump(again);
    // A target whose count has dropped to 0 keeps its row.
    EXPECT_NE(again.str().find("[frame 3, cage 1] -  0, \n"), std::string::npos);
}

// A count below zero would make the next IncQ return 0 and hide a message in flight, so the
// surplus DecQ must change nothing.
TEST(TargetTbl, UnmatchedDecQStaysAtZero) {
    TargetTbl t;
    std::unique_ptr<MSG> a(request(0x80, 3, 1));
    t.DecQ(a.get());
    EXPECT_EQ(t.Count(3, 1), 0);
    EXPECT_EQ(t.IncQ(a.get()), 1);
}

// Records stay in the order they were added, which the checks by index rely on. A default-built
// record counts as a BPA.
TEST(HardwareTbl, Records) {
    vport_info d;
    EXPECT_EQ(d.codelevel, "?? Not accessible ??");
    EXPECT_TRUE(d.isabpa);
    HardwareTbl h;
    h.NewBpa(5);
    h.NewCsp(6);
    vport_info c;
    c.NewCsp(7, 3, 2);
    c.devices.emplace_back(2, 2);
    h.NewVPort(c);
    EXPECT_EQ(h.hwconfig[0].cage, 255u);
    EXPECT_FALSE(h.hwconfig[1].isabpa);
    EXPECT_EQ(h.hwconfig[2].devices.size(), 1u);
    EXPECT_TRUE(h.HasBpa(3));
    EXPECT_TRUE(h.HasCsp(3, 2));
    EXPECT_FALSE(h.HasCsp(3, 1));
    EXPECT_TRUE(h.HasCsp(0, 0));
}

}  // namespace
