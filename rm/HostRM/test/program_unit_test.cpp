// Zyb.Program's pieces without a daemon: which selections name one program,
// the sorted process-id lists, and the process-watch table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "LinuxProg.h"
#include "Program.h"

namespace {

using sysinfod::PidList;

// Clauses on NodeIDs and Variety may be joined to ProgramName with && and do not change the
// result; ||, !=, another attribute, a repeated ProgramName or an empty string value makes the
// selection unserved.
TEST(ProgramSelection, SingleProgramSelections) {
    sysinfod::ProgramSelection s;
    struct {
        const char* selection;
        // 1 when match fills prog and filter; 0 when the selection is not served, and then both
        // strings go unchecked.
        int served;
        const char* prog;
        const char* filter;
    } cases[] = {
        {"ProgramName == 'sleep'", 1, "sleep", ""},
        {"ProgramName == \"sshd\"", 1, "sshd", ""},
        {"ProgramName == 'x' && Filter == 'f'", 1, "x", "f"},
        {"Filter == 'f' && ProgramName == 'x'", 1, "x", "f"},
        {"(NodeIDs |< {1}) && (ProgramName == 'x')", 1, "x", ""},
        {"(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == 'x' && Filter == 'u')", 1, "x",
         "u"},
        {"ProgramName == ''", 0, "", ""},
        {"ProgramName == 'x' && Filter == ''", 0, "", ""},
        {"ProgramName == 'x' || ProgramName == 'y'", 0, "", ""},
        {"ProgramName != 'x'", 0, "", ""},
        {"Name == 'x'", 0, "", ""},
        {"ProgramName == 'x' && Name == 'y'", 0, "", ""},
        {"ProgramName == 'x' && ProgramName == 'y'", 0, "", ""},
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        // The "?" shows whether match assigns both strings: for ProgramName == 'sleep' the filter
        // must come back empty, not left as it was.
        std::string prog = "?", filter = "?";
        cu_error_t* err = nullptr;
        EXPECT_EQ(c.served, s.match(c.selection, prog, filter, &err)) << c.selection;
        // Not being served is an ordinary answer of 0, so err stays null there too.
        EXPECT_EQ(nullptr, err) << c.selection;
        if (c.served == 1) {
            EXPECT_EQ(c.prog, prog) << c.selection;
            EXPECT_EQ(c.filter, filter) << c.selection;
        }
    }
    std::string prog, filter;
    cu_error_t* err = nullptr;
    EXPECT_EQ(0, s.match(nullptr, prog, filter, &err));
}

// Copies the count() elements in use, leaving out spare capacity.
std::vector<int64_t> Values(const PidList& l) {
    std::vector<int64_t> v;
    for (uint32_t i = 0; i < l.count(); ++i) v.push_back(l.array->elements[i].val_int64);
    return v;
}

TEST(ProgramPidList, SortedInsertAndRemoveGrowByDoubling) {
    PidList l;
    EXPECT_EQ(0, sysinfod::removeInt64ArrayElm(l, 5));  // an absent list
    for (int64_t v : {7, 3, 5, 1, 8, 2, 6, 4}) EXPECT_EQ(1, sysinfod::insertInt64ArrayElm(l, v));
    EXPECT_EQ(8u, l.capacity);
    // A duplicate returns 0, and on this full list of 8 it must not trigger the doubling either.
    EXPECT_EQ(0, sysinfod::insertInt64ArrayElm(l, 5));
    EXPECT_EQ(8u, l.capacity);
    // The ninth grows the list from 8 to 16.
    EXPECT_EQ(1, sysinfod::insertInt64ArrayElm(l, -1));
    EXPECT_EQ(16u, l.capacity);
    EXPECT_EQ((std::vector<int64_t>{-1, 1, 2, 3, 4, 5, 6, 7, 8}), Values(l));
    // Takes one from the middle, then the first, then the last element.
    EXPECT_EQ(1, sysinfod::removeInt64ArrayElm(l, 4));
    EXPECT_EQ(1, sysinfod::removeInt64ArrayElm(l, -1));
    EXPECT_EQ(1, sysinfod::removeInt64ArrayElm(l, 8));
    EXPECT_EQ(0, sysinfod::removeInt64ArrayElm(l, 4));
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 5, 6, 7}), Values(l));
    EXPECT_EQ(16u, l.capacity);
    l.release();
}

// A child that sleeps until killed.
pid_t Child() {
    // The child leaves through _exit so that it never runs the parent's remaining tests or exit
    // handlers.
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid;
}

TEST(ProcessWatch, TableGrowsAndReapsTheDead) {
    const SRC_ke_if* w = loadSRCke();
    ASSERT_EQ(0, w->rmassume(10, 12));
    EXPECT_EQ(20, LSRC_tablesize());
    std::vector<pid_t> kids;
    for (int i = 0; i < 21; ++i) {
        kids.push_back(Child());
        ASSERT_EQ(0, w->watchproc(0, kids.back()));
    }
    // The twenty-first doubles the table.
    EXPECT_EQ(40, LSRC_tablesize());
    EXPECT_EQ(21, LSRC_entries());
    EXPECT_EQ(0, LSRC_checkproc());
    EXPECT_EQ(0, w->reapaproc(0));
    // A zombie and a reaped child are dead; reaping gives them in table order.
    kill(kids[3], SIGKILL);
    // kids[1] is killed second but comes out first below, so the order is that of the table, not
    // of death. Only kids[1] is waited for; kids[3] stays a zombie.
    kill(kids[1], SIGKILL);
    waitpid(kids[1], nullptr, 0);
    // SIGKILL takes effect asynchronously, so this polls for up to 200 x 10 ms, about 2 seconds.
    for (int i = 0; i < 200 && LSRC_checkproc() < 2; ++i) usleep(10000);
    EXPECT_EQ(2, LSRC_checkproc());
    EXPECT_EQ(kids[1], w->reapaproc(0));
    EXPECT_EQ(kids[3], w->reapaproc(0));
    EXPECT_EQ(0, w->reapaproc(0));
    EXPECT_EQ(19, LSRC_entries());
    // A zombie is refused with ESRCH; a pid with no process is entered.
    errno = 0;
    // Relies on kids[3] still not having been waited for.
    EXPECT_EQ(-1, w->watchproc(0, kids[3]));
    EXPECT_EQ(ESRCH, errno);
    // The number lies above Linux's highest possible pid, so no process can hold it.
    EXPECT_EQ(0, w->watchproc(0, 999999999));
    EXPECT_EQ(0, w->forgetproc(0, 999999999));
    EXPECT_EQ(-1, w->forgetproc(0, 999999999));
    EXPECT_EQ(0, w->pollprocs(0, 0, 0));
    // A second assume keeps the table; abdicating frees it for a new one.
    EXPECT_EQ(0, w->rmassume(10, 12));
    EXPECT_EQ(19, LSRC_entries());
    // Abdicates with 19 entries still in the table.
    EXPECT_EQ(0, w->rmabdicate(0));
    EXPECT_EQ(0, LSRC_tablesize());
    ASSERT_EQ(0, w->rmassume(10, 12));
    EXPECT_EQ(0, LSRC_entries());
    EXPECT_EQ(20, LSRC_tablesize());
    w->rmabdicate(0);
    // Dropping the table leaves the children running, so the test ends and collects them itself,
    // the zombie kids[3] included.
    for (pid_t k : kids) {
        kill(k, SIGKILL);
        waitpid(k, nullptr, 0);
    }
}

}  // namespace
