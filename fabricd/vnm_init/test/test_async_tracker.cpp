// Async sequence tracking: repeats are dropped, every type has its own
// slot, the first number recorded may be 0, and the stale test survives a
// wrap of the 16-bit sequence numbers.
#include <gtest/gtest.h>

#include <vector>

#include "AsyncTracker.h"
#include "tables_support.h"
#include "vnm/msgtypes.h"

using namespace tables_test;

namespace {

std::vector<unsigned> cspTypes() {
    return {AC_SMACONFIGURED, AC_DOWNLOADBEGIN, AC_DOWNLOADEND, AC_IPLREADY, AC_PREDOWNLOAD};
}

}  // namespace

TEST(AsyncTracker, Duplicates) {
    auto types = cspTypes();
    AsyncTracker tr(types);
    loc_id_t a = cec(3, 4, 0), a2 = cec(3, 4, 7), b = cec(3, 5);
    EXPECT_EQ(tr.addLoc(a), 0u);
    EXPECT_EQ(tr.addLoc(a2), 0u);  // same CEC, another chip: one row
    EXPECT_EQ(tr.addLoc(b), 1u);

    const struct {
        loc_id_t loc;
        unsigned type;
        unsigned seq;
        bool handled;
    } calls[] = {
        {a, AC_IPLREADY, 0, false},         // the first number may be 0
        {a, AC_IPLREADY, 0, true},          // its repeat is a duplicate
        {a2, AC_IPLREADY, 0, true},         // also from another adapter of the CEC
        {b, AC_IPLREADY, 0, false},         // another CEC has its own row
        {a, AC_SMACONFIGURED, 0, false},    // another type has its own slot
        {a, AC_IPLREADY, 1, false},         // a new number is recorded
        {a, AC_IPLREADY, 0, false},         // only the last number counts
        {a, AC_IPLREADY, 0, true},          //
        {a, 999, 5, false},                 // untracked: nothing recorded
        {a, 999, 5, false},                 //
        {a, 999, 0xBAD00BAD, true},         // it reads as the bad-index value
        {cec(9, 9), AC_IPLREADY, 0, false}  // no row: nothing handled yet
    };
    int i = 0;
    for (const auto& c : calls) {
        EXPECT_EQ(tr.AsyncIsHandled(c.loc, c.type, c.seq), c.handled) << "call " << i;
        ++i;
    }
}

TEST(AsyncTracker, StaleDetector) {
    auto types = cspTypes();
    EXPECT_EQ(AsyncTracker::NO_STALE_DETECTOR, 77777u);
    loc_id_t a = cec(3, 4);
    {
        AsyncTracker none(types);
        none.addLoc(a);
        none.setStaleDetector(AC_PREDOWNLOAD + 50);  // not tracked: still none
        EXPECT_FALSE(none.AsyncIsHandled(a, AC_PREDOWNLOAD, 0x100));
        EXPECT_FALSE(none.AsyncIsStale(a, 0x10));
    }
    AsyncTracker tr(types);
    tr.addLoc(a);
    tr.setStaleDetector(AC_PREDOWNLOAD);
    tr.setStaleDetector(12345);                   // keeps the earlier choice
    EXPECT_FALSE(tr.AsyncIsStale(a, 0));          // nothing recorded yet
    EXPECT_FALSE(tr.AsyncIsStale(cec(8, 8), 0));  // no row
    EXPECT_FALSE(tr.AsyncIsHandled(a, AC_PREDOWNLOAD, 0xFFF0));
    const struct {
        unsigned seq;
        bool stale;
    } seqs[] = {{0xFFF0, false}, {0xFFF5, false}, {0x0003, false}, {0x7FEF, false},
                {0xFFEF, true},  {0x8000, true},  {0x7FF0, true},  {0x10, false}};
    for (const auto& s : seqs) EXPECT_EQ(tr.AsyncIsStale(a, s.seq), s.stale) << std::hex << s.seq;

    // Only the detector type moves the mark, and the test records nothing.
    EXPECT_FALSE(tr.AsyncIsHandled(a, AC_IPLREADY, 0x9000));
    EXPECT_TRUE(tr.AsyncIsStale(a, 0xFFE0));
    EXPECT_FALSE(tr.AsyncIsHandled(a, AC_PREDOWNLOAD, 0x0002));  // after the wrap
    EXPECT_TRUE(tr.AsyncIsStale(a, 0xFFF5));
    EXPECT_FALSE(tr.AsyncIsStale(a, 0x0002));

    std::string log = written_by([&] { EXPECT_TRUE(tr.AsyncIsStale(a, 0xFFFE)); });
    EXPECT_EQ(log, "AsyncIsStale: seqNo 65534 < 2, return true\n");
}

TEST(AsyncSeq, Slots) {
    AsyncSeq s(cec(0xABC, 0x12, 3), 2);
    EXPECT_EQ(s.getFrame(), 0xABCu);
    EXPECT_EQ(s.getCage(), 0x12u);
    EXPECT_EQ(s.getSeqNum(1), 0u);
    EXPECT_FALSE(s.hasSeqNum(1));
    s.setSeqNum(1, 0);
    EXPECT_TRUE(s.hasSeqNum(1));
    s.setSeqNum(2, 9);
    EXPECT_EQ(s.getSeqNum(2), 0xBAD00BADu);
    EXPECT_FALSE(s.hasSeqNum(2));
}
