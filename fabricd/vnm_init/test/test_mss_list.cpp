// The time-of-day service list: selection from the candidates, the id
// order around the master, reuse of ids, the former backups and the prints.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "CSPInit.h"
#include "MSS_list.h"
#include "tables_support.h"
#include "vnm/msgs.h"

using namespace tables_test;

// The list is process-wide and never emptied by the product; each case
// starts from an empty one.
struct MSS_listTestAccess {
    static void clear() {
        MSS_list::MSSmut g;
        MSS_list::mss_list().clear();
        MSS_list::mss_candidates().clear();
    }
    static void markReuseable(unsigned char id) {
        MSS_list::MSSmut g;
        for (mss_t& m : MSS_list::mss_list())
            if (m.getID() == id) m.setStatus(REUSEABLE);
    }
};

namespace {

class MssList : public ::testing::Test {
  protected:
    void SetUp() override { MSS_listTestAccess::clear(); }
    void TearDown() override { MSS_listTestAccess::clear(); }

    // The members as "frame.cage:id[m]" in list order.
    std::string members() {
        std::string log = written_by([&] { mss.PrintMSSlist(); });
        std::string out;
        unsigned f, c, id, m;
        char status[32];
        for (const std::string& l : qvtest::lines_of(log)) {
            if (std::sscanf(l.c_str(), "\tFrame %u cage %u id %u is_master %u status %31s", &f, &c,
                            &id, &m, status) != 5)
                continue;
            if (!out.empty()) out += " ";
            out += std::to_string(f) + "." + std::to_string(c) + ":" + std::to_string(id) +
                   (m ? "m" : "") +
                   (std::string(status) == "FUNCTIONAL" ? "" : "/" + std::string(status));
        }
        return out;
    }

    static std::string names(const std::list<loc_id_t>& l) {
        std::string out;
        for (const loc_id_t& x : l)
            out += (out.empty() ? "" : " ") + std::to_string(x.frame) + "." + std::to_string(x.uid);
        return out;
    }

    MSS_list mss;
};

}  // namespace

TEST_F(MssList, Selection) {
    const struct {
        const char* name;
        int candidates;
        std::string members;
        std::string newguys;
        bool stillWork;
    } cases[] = {
        {"no candidate", 0, "", "", true},
        {"three candidates", 3, "1.1:1m 1.2:2 1.3:3", "1.1 1.2 1.3", false},
        {"at most eight members", 10, "1.1:1m 1.2:2 1.3:3 1.4:4 1.5:5 1.6:6 1.7:7 1.8:8",
         "1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MSS_listTestAccess::clear();
        for (int i = 1; i <= c.candidates; ++i) {
            loc_id_t l = cec(1, unsigned(i));
            mss.addCandidate(l);
        }
        std::list<loc_id_t> newguys;
        mss.MSSselect(newguys);
        EXPECT_EQ(members(), c.members);
        EXPECT_EQ(names(newguys), c.newguys);
        EXPECT_EQ(mss.needsWork(), c.stillWork);
    }
    // A full list takes no one; the candidates wait.
    loc_id_t late = cec(2, 1);
    mss.addCandidate(late);
    std::list<loc_id_t> newguys;
    mss.MSSselect(newguys);
    EXPECT_TRUE(newguys.empty());
    std::string log = written_by([&] { mss.PrintCandidateList(); });
    EXPECT_EQ(log,
              "Size of MSS candidate list: 3\nFrame 1 cage 9\nFrame 1 cage 10\n"
              "Frame 2 cage 1\n");
}

TEST_F(MssList, IdsAroundTheMaster) {
    // Master 14 and a member 15 read from the adapters: the next id wraps
    // to 0 and is taken.
    loc_id_t b = cec(5, 15), c = cec(5, 16), d = cec(5, 17);
    EXPECT_EQ(mss.addToList(b, 15, TOD_BACKUP), 0);
    mss.setMasterLoc(cec(5, 14), 14);
    mss.addCandidate(c);
    mss.addCandidate(d);
    std::list<loc_id_t> newguys;
    mss.MSSselect(newguys);
    EXPECT_EQ(members(), "5.14:14m 5.15:15 5.16:0 5.17:1");
    EXPECT_EQ(names(newguys), "5.16 5.17");
    // Inserted by id: the wrapped ids after those above the master.
    loc_id_t e = cec(5, 18);
    EXPECT_EQ(mss.addToList(e, 4, TOD_BACKUP), 0);
    EXPECT_EQ(members(), "5.14:14m 5.15:15 5.16:0 5.17:1 5.18:4");
    // Beyond the range a master above 8 allows (16 - 14 + 6 > 7) an id
    // goes to the front, ahead of the master.
    loc_id_t g = cec(5, 19);
    EXPECT_EQ(mss.addToList(g, 6, TOD_BACKUP), 0);
    EXPECT_EQ(members(), "5.19:6 5.14:14m 5.15:15 5.16:0 5.17:1 5.18:4");

    // Master 9 alone: the next id 10 lies above it and is refused.
    MSS_listTestAccess::clear();
    mss.setMasterLoc(cec(6, 1), 9);
    mss.addCandidate(c);
    newguys.clear();
    mss.MSSselect(newguys);
    EXPECT_EQ(members(), "6.1:9m");
    EXPECT_TRUE(newguys.empty());
    EXPECT_TRUE(mss.needsWork());

    // Master 3: ids rise from it; a lower id goes after the run.
    MSS_listTestAccess::clear();
    mss.setMasterLoc(cec(7, 3), 3);
    const unsigned char ids[] = {6, 4, 1, 5};
    for (unsigned char id : ids) {
        loc_id_t l = cec(7, 10 + id);
        EXPECT_EQ(mss.addToList(l, id, TOD_BACKUP), 0);
    }
    EXPECT_EQ(members(), "7.3:3m 7.14:4 7.15:5 7.16:6 7.11:1");
}

TEST_F(MssList, ReuseAndRepeats) {
    for (unsigned i = 1; i <= 3; ++i) {
        loc_id_t l = cec(1, i);
        mss.addCandidate(l);
        mss.addCandidate(l);  // one entry only
    }
    std::list<loc_id_t> newguys;
    mss.MSSselect(newguys);
    EXPECT_EQ(names(newguys), "1.1 1.2 1.3");

    // A REUSEABLE member's id goes to the next candidate.
    MSS_listTestAccess::markReuseable(2);
    loc_id_t n = cec(4, 4);
    mss.addCandidate(n);
    newguys.clear();
    mss.MSSselect(newguys);
    EXPECT_EQ(names(newguys), "4.4");
    EXPECT_EQ(members(), "1.1:1m 4.4:2 1.3:3");

    // A CEC that is a member already is dropped from the candidates and
    // not reported.
    loc_id_t again = cec(1, 3, 5);
    EXPECT_EQ(mss.addToList(again, 7, TOD_BACKUP), 9);
    mss.addCandidate(again);
    newguys.clear();
    mss.MSSselect(newguys);
    EXPECT_TRUE(newguys.empty());
    EXPECT_FALSE(mss.needsWork());
    // addToList with a member's id takes that member over; the master
    // flag stays with it.
    loc_id_t other = cec(9, 9);
    EXPECT_EQ(mss.addToList(other, 1, TOD_BACKUP), 0);
    EXPECT_EQ(members(), "9.9:1m 4.4:2 1.3:3");
}

TEST_F(MssList, Queries) {
    loc_id_t m = cec(2, 1), b = cec(2, 2), b_other_chip = cec(2, 2, 6), none = cec(2, 9);
    EXPECT_TRUE(mss.isEmpty());
    EXPECT_EQ(mss.getMasterid(), 0xFF);
    loc_id_t got = cec(1, 1);
    mss.getMaster(got);
    EXPECT_EQ(got.to_u32(), 0u);
    EXPECT_EQ(mss.addToList(m, 1, TOD_MASTER), 0);
    EXPECT_EQ(mss.addToList(b, 2, TOD_BACKUP), 0);
    EXPECT_EQ(mss.getMasterid(), 1);
    mss.getMaster(got);
    EXPECT_EQ(got.to_u32(), m.to_u32());
    EXPECT_TRUE(mss.isMaster(m));
    EXPECT_TRUE(mss.isMasterID(1));
    EXPECT_FALSE(mss.isMasterID(2));
    EXPECT_TRUE(mss.inMSSlist(b_other_chip));
    EXPECT_FALSE(mss.inMSSlist(none));
    EXPECT_EQ(mss.getID(b), 2);
    EXPECT_EQ(mss.getID(b_other_chip), 0xFF);  // getID needs the whole location
    EXPECT_EQ(mss.functionalBackups(), 1);

    unsigned char id = 77;
    EXPECT_EQ(mss.getPersonality(m, id), TOD_MASTER);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(mss.getPersonality(b_other_chip, id), TOD_BACKUP);
    EXPECT_EQ(id, 2);
    mss.setNonFunctional(b_other_chip);
    EXPECT_EQ(mss.getPersonality(b, id), TOD_SLAVE);
    EXPECT_EQ(id, 2);
    EXPECT_FALSE(mss.inMSSlist(b));
    id = 77;
    EXPECT_EQ(mss.getPersonality(none, id), TOD_SLAVE);
    EXPECT_EQ(id, 77);
    mss.setFunctional(b);
    mss.makeAllSlaves();
    EXPECT_EQ(mss.functionalBackups(), 0);
    EXPECT_EQ(mss.getPersonality(m, id), TOD_MASTER);
    mss.setMaster(m, false);
    EXPECT_EQ(mss.getMasterid(), 0xFF);

    // Without a master, setMasterLoc inserts one before the first
    // functional member; with one, it moves the master.
    MSS_listTestAccess::clear();
    mss.addToList(b, 2, TOD_BACKUP);
    loc_id_t c = cec(2, 3);
    mss.addToList(c, 3, TOD_BACKUP);
    EXPECT_EQ(members(), "2.3:3 2.2:2");  // without a master every id goes first
    mss.setNonFunctional(c);
    mss.setMasterLoc(m, 5);
    EXPECT_EQ(members(), "2.3:3/NONFUNCTIONAL 2.1:5m 2.2:2");
    mss.setMasterLoc(none, 6);
    EXPECT_EQ(members(), "2.3:3/NONFUNCTIONAL 2.9:6m 2.2:2");
    mss.addMaster(12);
    EXPECT_EQ(members(), "2.3:3/NONFUNCTIONAL 2.9:6m 2.2:2 0.0:12m");
}

TEST_F(MssList, PriorBackupsAndPrints) {
    // [backup id 3, master id 1, backup id 2 NONFUNCTIONAL]
    loc_id_t b3 = cec(3, 3), m1 = cec(3, 1), b2 = cec(3, 2);
    mss.addToList(b3, 3, TOD_BACKUP);
    mss.setNonFunctional(b3);
    mss.setMasterLoc(m1, 1);
    mss.setFunctional(b3);
    mss.addToList(b2, 2, TOD_BACKUP);
    mss.setNonFunctional(b2);
    std::string log = written_by([&] { mss.PrintMSSlist(); });
    EXPECT_EQ(log,
              "PrintMSSlist: MSS list (size 3):\n"
              "\tFrame 3 cage 3 id 3 is_master 0 status FUNCTIONAL\n"
              "\tFrame 3 cage 1 id 1 is_master 1 status FUNCTIONAL\n"
              "\tFrame 3 cage 2 id 2 is_master 0 status NONFUNCTIONAL\n");

    std::list<loc_id_t> priors;
    mss.getPriorBackups(priors);
    EXPECT_EQ(names(priors), "3.3 3.2");
    EXPECT_EQ(members(), "3.1:1m 3.2:2/UPDATE_PENDING");

    log = written_by([&] {
        std::list<loc_id_t> g;
        mss.MSSselect(g);
        mss.PrintCandidateList();
    });
    EXPECT_EQ(log,
              "MSSselect: mss list size 2 candidate list size 0\n"
              "Size of MSS candidate list: 0\n");
}

// A CEC job's SCOM answers rebuild the list: reads of 0x20000, 0x21000 and
// 0x21010 set flags for the entries after them in the same answer; a read
// of 0x21040 names the master of an empty list, one of 0x21030 the CEC's
// own role and id.  Writes and failed answers change nothing.
TEST_F(MssList, ScomReadBacksRebuildTheList) {
    constexpr uint64_t bit63 = 1ull << 63;
    auto id = [](unsigned i) { return uint64_t(i) << 60; };
    struct Entry {
        uint8_t cmd;
        uint32_t addr;
        uint64_t value;
    };
    struct Row {
        const char* name;
        std::vector<Entry> entries;
        int rc;
        const char* members;
    };
    const Row rows[] = {
        {"master",
         {{CMD_READ, 0x20000, bit63 | 5},
          {CMD_READ, 0x21010, 0},
          {CMD_READ, 0x21000, bit63},
          {CMD_READ, 0x21040, id(3)},
          {CMD_READ, 0x21030, id(3)}},
         0,
         "5.1:3m"},
        {"master id only", {{CMD_READ, 0x20000, bit63}, {CMD_READ, 0x21040, id(3)}}, 0, "0.0:3m"},
        {"backup", {{CMD_READ, 0x21010, bit63}, {CMD_READ, 0x21030, id(5)}}, 0, "5.1:5"},
        {"no flag", {{CMD_READ, 0x20000, bit63}, {CMD_READ, 0x21030, id(5)}}, 0, ""},
        {"flag after", {{CMD_READ, 0x21030, id(5)}, {CMD_READ, 0x21010, bit63}}, 0, ""},
        {"master id not valid", {{CMD_READ, 0x21040, id(3)}}, 0, ""},
        {"written flag", {{CMD_RWM, 0x21010, bit63}, {CMD_READ, 0x21030, id(5)}}, 0, ""},
        {"failed answer", {{CMD_READ, 0x21010, bit63}, {CMD_READ, 0x21030, id(5)}}, 6, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MSS_listTestAccess::clear();
        CSPInit job(0, 0, SMA, 5, 1);
        SCOMRegister_MSG answer;
        answer.hw.loc = cec(5, 1);
        answer.returncode = r.rc;
        for (const Entry& e : r.entries) {
            MP_Regs_Cmd_t c;
            c.setCmd(e.cmd);
            c.setAddr(e.addr);
            c.regval = e.value;
            answer.scomlist.push_back(c);
        }
        job.SCOMregResp(&answer);
        EXPECT_EQ(members(), r.members);
    }
}
