// libhostperf over fixture files in a temporary directory (the library's
// path variables pointed at them): the kernel statistics of old and new
// kernels, the paging counters of the virtual-memory file, load averages,
// the login records, "/proc/net/dev" in its shapes, and the group sizes.
#include "hostperf/hostperf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each test runs against its own temporary directory: SetUp points the library's five global path
// variables at files there and calls mt_init, and TearDown calls mt_term and puts the old pointers
// back. The files do not exist until a test writes them, so a test decides which sources the
// library finds. Tests then fill a group or a set of records through the library and compare what
// its getters return with figures worked out from the text. The library keeps state between calls
// (an open statistics stream, network text held for a second), so the tests call mt_term or wait
// where they need a fresh read.
class Fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/hostperf.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // Saves the pointers, not the texts. TearDown restores them by index, so the order here
        // and there must stay the same.
        saved_ = {procstatPath, loadavgPath, netdevPath, utmpPath, vmstatPath};
        procstatPath = keep(dir_ + "/stat");
        loadavgPath = keep(dir_ + "/loadavg");
        netdevPath = keep(dir_ + "/netdev");
        utmpPath = keep(dir_ + "/utmp");
        vmstatPath = keep(dir_ + "/vmstat");
        mt_init();
    }
    void TearDown() override {
        mt_term();
        // The path variables are globals that outlive the fixture, while the strings they point to
        // die with paths_. Left as they are, they would dangle once the test ends.
        procstatPath = saved_[0];
        loadavgPath = saved_[1];
        netdevPath = saved_[2];
        utmpPath = saved_[3];
        vmstatPath = saved_[4];
        std::string rm = "rm -rf " + dir_;
        ASSERT_EQ(0, system(rm.c_str()));
    }
    // Stores the string for the life of the fixture and returns its characters. Appending to a
    // deque leaves the existing elements where they are; in a vector, growth could move a short
    // string and invalidate a pointer handed out earlier.
    const char* keep(const std::string& s) { return paths_.emplace_back(s).c_str(); }
    // Replaces the whole content. The temporary stream is closed at the end of the statement, so
    // the text is in the file before the next library call. Truncating keeps the same file, so a
    // stream the library already has open on it sees the new text.
    void write(const char* path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // Rewrites the network file and waits out the library's one-second hold.
    void netdev(const std::string& text) {
        // The wait comes after the write: whatever the library read earlier is then at least 1.1
        // seconds old, and the next call has to take the new text.
        write(netdevPath, text);
        usleep(1100000);
    }

    std::string dir_;
    std::vector<const char*> saved_;
    std::deque<std::string> paths_;  // stable addresses for the path variables
};

// ---- kernel statistics -----------------------------------------------------------------

struct StatCase {
    const char* what;
    std::string stat, vmstat;
    mt_cpu_times cpu;  // idle, user, kernel, wait
    // Expected paging counts in pages, whichever file they come from; a counter that neither file
    // gives is expected as 0.
    uint64_t pgin, pgout, swin, swout;
};

class KernelStats : public Fixture {};

TEST_F(KernelStats, CpuAndPagingOverFormats) {
    // The virtual-memory file counts paging in kilobytes, the group in pages.
    const std::string kbOfAPage = std::to_string(sysconf(_SC_PAGESIZE) / 1024);
    // With 4096-byte pages a page is 4 kilobytes, so 21 pages are written as 84 and 22 as 88.
    // Using the real page size keeps the expected 21 and 22 right on hosts with larger pages. The
    // swap counters are already in pages and are written as they are.
    const std::string kb21 = std::to_string(21 * (sysconf(_SC_PAGESIZE) / 1024));
    const std::string kb22 = std::to_string(22 * (sysconf(_SC_PAGESIZE) / 1024));
    // In the second case user is 100 + 20 = 120, kernel is 30 + 6 + 7 = 43 and wait is 50; the
    // eighth figure, 8, goes into none of the four. The first case has no fifth figure, so wait is
    // 0. In the third, the totals 1 2 3 4 5 give user 3, kernel 3, idle 4 and wait 5, untouched by
    // the nines of cpu0.
    const StatCase cases[] = {
        {"old format with page and swap lines",
         "cpu  100 20 30 400\ncpu0 1 1 1 1\npage 11 12\nswap 13 14\nbtime 5\n",
         "",
         {400, 120, 30, 0},
         11,
         12,
         13,
         14},
        {"new format: iowait in wait, nice in user, interrupts in kernel, paging from vmstat in "
         "pages",
         "cpu  100 20 30 400 50 6 7 8 0 0\ncpu0 900 900 900 900 900 900 900\n"
         "cpu1 5 5 5 5 5 5 5\nintr 1\nbtime 1700000000\n",
         "nr_free_pages 3\npgpgin " + kb21 + "\npgpgout " + kb22 + "\npswpin 23\npswpout 24\n",
         {400, 120, 43, 50},
         21,
         22,
         23,
         24},
        {"per-processor line before the totals does not overwrite them",
         "cpu0 9 9 9 9 9\ncpu  1 2 3 4 5\n",
         "pgpgin " + kbOfAPage + "\n",
         {4, 3, 3, 5},
         1,
         0,
         0,
         0},
        {"a very long line is read in pieces",
         "cpu  1 2 3 4 5\nintr " + std::string(500, '1') + "\npage 7 8\nswap 9 10\n",
         "",
         {4, 3, 3, 5},
         7,
         8,
         9,
         10},
        {"missing tokens count as 0", "cpu  1\n", "", {0, 1, 0, 0}, 0, 0, 0, 0},
    };
    for (const StatCase& c : cases) {
        SCOPED_TRACE(c.what);
        write(procstatPath, c.stat);
        write(vmstatPath, c.vmstat);
        unsigned char buf[MT_KSTAT_SIZE] = {};
        // The array has one slot per group, indexed by group number. Only the slot of the
        // requested group needs a buffer here; the others stay null.
        void* b[MT_GROUP_COUNT] = {nullptr, buf, nullptr, nullptr};
        ASSERT_EQ(0, mt_get_datagroup(MT_GROUP_KSTAT, b));
        mt_cpu_times t{};
        ASSERT_EQ(0, mt_get_total_cputimes(b, &t));
        EXPECT_EQ(c.cpu.idle, t.idle);
        EXPECT_EQ(c.cpu.user, t.user);
        EXPECT_EQ(c.cpu.kernel, t.kernel);
        EXPECT_EQ(c.cpu.wait, t.wait);
        EXPECT_EQ(c.pgin, mt_get_pagein_count(b));
        EXPECT_EQ(c.pgout, mt_get_pageout_count(b));
        EXPECT_EQ(c.swin, mt_get_pgsp_pagein_count(b));
        EXPECT_EQ(c.swout, mt_get_pgsp_pageout_count(b));
    }
    // The stream stays open and is read again from the start.
    write(procstatPath, "cpu  1 1 1 1\n");
    unsigned char buf[MT_KSTAT_SIZE] = {};
    void* b[MT_GROUP_COUNT] = {nullptr, buf, nullptr, nullptr};
    ASSERT_EQ(0, mt_get_datagroup(MT_GROUP_KSTAT, b));
    // The successful read leaves the library's stream open, which is why the missing-file check
    // below needs mt_term first.
    ASSERT_NE(nullptr, statfp);
    // A statistics file that cannot be opened.
    unlink(procstatPath);
    // An open stream would still reach the unlinked file, so the library has to let go of it
    // before the next call can notice that the file is gone.
    mt_term();
    EXPECT_EQ(-1, mt_get_datagroup(MT_GROUP_KSTAT, b));
}

// ---- load averages, login records, boot time ------------------------------------------

class Groups : public Fixture {};

// Success here is 3, the number of averages, and not 0 as for the other groups. Two averages out
// of three are refused just like garbage or an empty file.
TEST_F(Groups, LoadAverages) {
    struct {
        const char* text;
        int rc;
    } cases[] = {
        {"0.50 1.25 2.00 1/123 4567\n", 3}, {"garbage\n", -1}, {"1.0 2.0\n", -1}, {"", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(loadavgPath, c.text);
        unsigned char buf[MT_LOADAVG_SIZE] = {};
        void* b[MT_GROUP_COUNT] = {nullptr, nullptr, nullptr, buf};
        EXPECT_EQ(c.rc, mt_get_datagroup(MT_GROUP_LOADAVG, b));
        if (c.rc == 3) {
            EXPECT_DOUBLE_EQ(0.5, mt_get_load_avg_1(b));
            EXPECT_DOUBLE_EQ(1.25, mt_get_load_avg_5(b));
            EXPECT_DOUBLE_EQ(2.0, mt_get_load_avg_15(b));
        }
    }
    unlink(loadavgPath);
    unsigned char buf[MT_LOADAVG_SIZE] = {};
    void* b[MT_GROUP_COUNT] = {nullptr, nullptr, nullptr, buf};
    EXPECT_EQ(-1, mt_get_datagroup(MT_GROUP_LOADAVG, b));
}

// One 384-byte login record.
std::string Utmp(int16_t type, const char* user, int32_t seconds) {
    // The zero fill also ends the user name, which is copied without its terminator. The offsets
    // are those of the Linux utmp record: type at 0, user at 44, seconds at 340.
    std::string r(384, '\0');
    std::memcpy(&r[0], &type, 2);
    std::memcpy(&r[44], user, std::strlen(user));
    std::memcpy(&r[340], &seconds, 4);
    return r;
}

// Types are those of utmp.h: 2 boot time, 6 login process, 7 user process, 8 dead process. Only
// type 7 with a non-empty name counts as a user, so the first case's six records give 2. The boot
// time is taken from the type 2 record if it lies between the epoch and now, otherwise from btime
// in the statistics file.
TEST_F(Groups, LoginRecordsAndBootTime) {
    write(procstatPath, "cpu  1 2 3 4\nbtime 1600000000\n");
    struct {
        const char* what;
        std::string utmp;
        int32_t users;
        int64_t boot;
    } cases[] = {
        {"two users and a boot record",
         Utmp(2, "reboot", 1500000000) + Utmp(7, "alice", 1) + Utmp(8, "dead", 1) +
             Utmp(7, "bob", 1) + Utmp(7, "", 1) + Utmp(6, "LOGIN", 1),
         2, 1500000000},
        {"no boot record: the kernel's btime", Utmp(7, "alice", 1), 1, 1600000000},
        {"a torn last record is not counted", Utmp(7, "a", 1) + std::string(100, '\7'), 1,
         1600000000},
        {"forty records across blocks",
         [] {
             std::string s;
             // Forty records take 40 * 384 = 15360 bytes, and the boot record comes after them, so
             // it is found only if reading goes on to the end of the file.
             for (int i = 0; i < 40; ++i) s += Utmp(7, "u", 1);
             return s + Utmp(2, "reboot", 42);
         }(),
         40, 42},
        {"a boot record after now (a clock set back since): the kernel's btime",
         Utmp(2, "reboot", int32_t(time(nullptr) + 3600)) + Utmp(7, "alice", 1), 1, 1600000000},
        {"a damaged boot record before the epoch: the kernel's btime",
         Utmp(2, "reboot", -5) + Utmp(7, "alice", 1), 1, 1600000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(utmpPath, c.utmp);
        unsigned char buf[MT_LOGIN_SIZE] = {};
        void* b[MT_GROUP_COUNT] = {nullptr, nullptr, buf, nullptr};
        ASSERT_EQ(0, mt_get_datagroup(MT_GROUP_LOGIN, b));
        EXPECT_EQ(c.users, mt_get_num_users(b));
        int64_t boot;
        // The boot time fills bytes 4 to 11 of the 12-byte group. That offset need not be aligned
        // for an int64_t, hence the copy instead of a cast.
        std::memcpy(&boot, buf + 4, 8);
        EXPECT_EQ(c.boot, boot);
        EXPECT_EQ(c.boot, mt_get_boottime());
    }
    // A host without login records: the group fails, the boot time is the
    // kernel's.
    unlink(utmpPath);
    unsigned char buf[MT_LOGIN_SIZE] = {};
    void* b[MT_GROUP_COUNT] = {nullptr, nullptr, buf, nullptr};
    EXPECT_EQ(-1, mt_get_datagroup(MT_GROUP_LOGIN, b));
    EXPECT_EQ(1600000000, mt_get_boottime());
    // With the login records gone and no btime line either, no source of the boot time is left,
    // and the result is -1.
    write(procstatPath, "cpu  1 2 3 4\n");
    mt_term();
    EXPECT_EQ(-1, mt_get_boottime());
}

TEST_F(Groups, SizesAndUnknownGroups) {
    EXPECT_EQ(112u, mt_get_datagroup_size(0));
    EXPECT_EQ(64u, mt_get_datagroup_size(1));
    EXPECT_EQ(12u, mt_get_datagroup_size(2));
    EXPECT_EQ(24u, mt_get_datagroup_size(3));
    EXPECT_EQ(112u, mt_get_nddstat_size());
    std::vector<unsigned char> g(256);
    void* b[MT_GROUP_COUNT] = {g.data(), g.data(), g.data(), g.data()};
    // -1 and 4 lie just outside the valid range 0 to 3. All four slots hold real buffers, so the
    // failure must come from the group number and not from a null slot.
    for (int group : {-1, 4, 100}) {
        EXPECT_EQ(0u, mt_get_datagroup_size(group));
        EXPECT_EQ(-1, mt_get_datagroup(group, b));
    }
    // The system information of this host: memory figures in pages.
    std::vector<unsigned char> info(mt_get_datagroup_size(0));
    void* s[MT_GROUP_COUNT] = {info.data(), nullptr, nullptr, nullptr};
    ASSERT_EQ(0, mt_get_datagroup(0, s));
    // This test writes no fixture files and the figures are the running machine's, so only
    // relations between them can be checked. Total memory is in bytes: divided by the page size it
    // must equal the page count. The swap check also holds on a host without swap, as 0 <= 0.
    EXPECT_GT(mt_get_total_ram(s), 0u);
    EXPECT_EQ(mt_get_total_ram(s) / uint64_t(sysconf(_SC_PAGESIZE)), mt_get_total_pages(s));
    EXPECT_LE(mt_get_free_pages(s), mt_get_total_pages(s));
    EXPECT_LE(mt_get_free_swap(s), mt_get_total_swap(s));
}

// ---- network statistics ----------------------------------------------------------------

const char kHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// A data line: receive bytes, packets, errs, drop, then transmit bytes,
// packets, errs, drop, fifo.
std::string Dev(const std::string& name, long base) {
    // The nine figures are base + 1 to base + 9 in column order, so a value read from the wrong
    // column shows up as a wrong offset: with base 100, receive bytes are 101 and transmit drops
    // 108. The width 6 only pads; longer names are written whole.
    char line[256];
    std::snprintf(line, sizeof line, "%6s: %ld %ld %ld %ld 0 0 0 0 %ld %ld %ld %ld %ld 0 0 0\n",
                  name.c_str(), base + 1, base + 2, base + 3, base + 4, base + 5, base + 6,
                  base + 7, base + 8, base + 9);
    return line;
}

struct Counters {
    int64_t ibytes, ipackets, ierr, idrop, obytes, opackets, oerr, odrop;
};

// Takes a pointer to one record, not to the array: callers add i * MT_NDDSTAT_SIZE themselves.
Counters Read(const void* r) {
    return {mt_get_nddstat_ibytes(r),  mt_get_nddstat_ipackets(r),
            mt_get_nddstat_ierrors(r), mt_get_nddstat_ipackets_drop(r),
            mt_get_nddstat_obytes(r),  mt_get_nddstat_opackets(r),
            mt_get_nddstat_oerrors(r), mt_get_nddstat_opackets_drop(r)};
}

class NetDev : public Fixture {};

TEST_F(NetDev, CapacityCountsAndColumnsByHeader) {
    std::string text = kHeader;
    for (int i = 0; i < 17; ++i) text += Dev("eth" + std::to_string(i), 100 * i);
    netdev(text);
    int n = -1;
    ASSERT_EQ(0, mt_get_num_nddstats(&n));
    EXPECT_EQ(17, n);
    // Room for five records plus one guard byte, which must still be 0xEE after the call.
    std::vector<unsigned char> recs(5 * MT_NDDSTAT_SIZE + 1, 0xEE);
    ASSERT_EQ(0, mt_get_nddstats(recs.data(), 5, &n));
    EXPECT_EQ(17, n);  // the full count, five filled
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(("eth" + std::to_string(i)).c_str(), mt_get_nddstat_name(recs.data(), i));
        const Counters c = Read(recs.data() + i * MT_NDDSTAT_SIZE);
        EXPECT_EQ(100 * i + 1, c.ibytes);
        EXPECT_EQ(100 * i + 2, c.ipackets);
        EXPECT_EQ(100 * i + 3, c.ierr);
        EXPECT_EQ(100 * i + 4, c.idrop);
        EXPECT_EQ(100 * i + 5, c.obytes);
        EXPECT_EQ(100 * i + 6, c.opackets);
        EXPECT_EQ(100 * i + 7, c.oerr);
        EXPECT_EQ(100 * i + 8, c.odrop);
        // The transmit fifo column is not passed on as queue overflows: eth0's line has 9 there,
        // yet the record gives 0.
        EXPECT_EQ(0, mt_get_nddstat_xmitque_ovf(recs.data() + i * MT_NDDSTAT_SIZE));
    }
    EXPECT_EQ(0xEE, recs[5 * MT_NDDSTAT_SIZE]);  // nothing past the capacity

    // Columns moved in the header: read where the header says.
    netdev(
        "Inter-|   Receive |  Transmit\n"
        " face |packets bytes drop errs|packets bytes fifo drop errs\n"
        "  eth0: 2 1 4 3 6 5 9 8 7\n");
    // The receive columns now read packets 2, bytes 1, drop 4, errs 3, so matching by heading
    // gives 1, 2, 3, 4 in the order of Counters, while fixed positions would swap them. The
    // transmit side gives 5 to 8 in the same way, with fifo's 9 skipped.
    ASSERT_EQ(0, mt_get_nddstats(recs.data(), 5, &n));
    ASSERT_EQ(1, n);
    const Counters c = Read(recs.data());
    EXPECT_EQ(1, c.ibytes);
    EXPECT_EQ(2, c.ipackets);
    EXPECT_EQ(3, c.ierr);
    EXPECT_EQ(4, c.idrop);
    EXPECT_EQ(5, c.obytes);
    EXPECT_EQ(6, c.opackets);
    EXPECT_EQ(7, c.oerr);
    EXPECT_EQ(8, c.odrop);

    // A line without ':' is malformed.
    netdev(std::string(kHeader) + Dev("eth0", 0) + "garbage line\n");
    // One bad line fails the whole call, although the eth0 line before it is well formed.
    EXPECT_EQ(-1, mt_get_nddstats(recs.data(), 5, &n));
    // No file.
    unlink(netdevPath);
    // Outlasts the one-second hold, so that held text cannot answer for the missing file.
    usleep(1100000);
    EXPECT_EQ(-1, mt_get_num_nddstats(&n));
}

TEST_F(NetDev, PrefixNamesHandlesAndTheOneSecondHold) {
    // "eth1" is a prefix of "eth10", so a lookup that compares only the shorter length could
    // return the wrong line. Which one it would hit depends on the order of the lines, hence both
    // orders.
    for (bool tenFirst : {false, true}) {
        SCOPED_TRACE(tenFirst ? "eth10 first" : "eth1 first");
        mt_term();
        netdev(std::string(kHeader) + (tenFirst ? Dev("eth10", 1000) + Dev("eth1", 10)
                                                : Dev("eth1", 10) + Dev("eth10", 1000)));
        std::vector<unsigned char> recs(4 * MT_NDDSTAT_SIZE);
        int n = 0;
        ASSERT_EQ(0, mt_get_nddstats(recs.data(), 4, &n));
        ASSERT_EQ(2, n);
        const int one = std::strcmp(mt_get_nddstat_name(recs.data(), 0), "eth1") == 0 ? 0 : 1;
        const uint64_t h1 = mt_get_nddstat_handle(recs.data(), one);
        const uint64_t h10 = mt_get_nddstat_handle(recs.data(), 1 - one);
        EXPECT_NE(h1, h10);
        std::vector<unsigned char> r(MT_NDDSTAT_SIZE);
        ASSERT_EQ(0, mt_get_nddstat(r.data(), h1));
        // The name is at the very start of a record, so the record can be read as a C string.
        EXPECT_STREQ("eth1", reinterpret_cast<const char*>(r.data()));
        EXPECT_EQ(11, mt_get_nddstat_ibytes(r.data()));
        ASSERT_EQ(0, mt_get_nddstat(r.data(), h10));
        EXPECT_EQ(1001, mt_get_nddstat_ibytes(r.data()));
    }

    // Within a second the held text answers; a second later the file is read.
    mt_term();
    netdev(std::string(kHeader) + Dev("eth0", 0) + Dev("tr0", 50));
    std::vector<unsigned char> recs(4 * MT_NDDSTAT_SIZE);
    int n = 0;
    ASSERT_EQ(0, mt_get_nddstats(recs.data(), 4, &n));
    const uint64_t eth0 = mt_get_nddstat_handle(recs.data(), 0);
    const uint64_t tr0 = mt_get_nddstat_handle(recs.data(), 1);
    // Uses write and not netdev: the change has to land inside the hold that began with the read
    // above. The next lookup therefore still gives 0 + 1 = 1, and only after the wait 500 + 1 =
    // 501.
    write(netdevPath, std::string(kHeader) + Dev("eth0", 500));
    std::vector<unsigned char> r(MT_NDDSTAT_SIZE);
    ASSERT_EQ(0, mt_get_nddstat(r.data(), eth0));
    EXPECT_EQ(1, mt_get_nddstat_ibytes(r.data()));  // the held figures
    usleep(1100000);
    ASSERT_EQ(0, mt_get_nddstat(r.data(), eth0));
    EXPECT_EQ(501, mt_get_nddstat_ibytes(r.data()));  // re-read

    // tr0 has vanished: -1 and the record untouched.
    std::vector<unsigned char> untouched(MT_NDDSTAT_SIZE, 0x5A);
    // A handle outlives its interface: tr0 is missing from the file now in force, so its once
    // valid handle fails, and the caller's buffer is not even cleared.
    EXPECT_EQ(-1, mt_get_nddstat(untouched.data(), tr0));
    EXPECT_EQ(std::vector<unsigned char>(MT_NDDSTAT_SIZE, 0x5A), untouched);
    // Handles that name nothing.
    EXPECT_EQ(-1, mt_get_nddstat(untouched.data(), 0));
    EXPECT_EQ(-1, mt_get_nddstat(untouched.data(), 9999));

    // tr0 comes back with the same handle.
    netdev(std::string(kHeader) + Dev("tr0", 70) + Dev("eth0", 0));
    ASSERT_EQ(0, mt_get_nddstats(recs.data(), 4, &n));
    ASSERT_EQ(2, n);
    // The two lines have changed places, so equal handles show that a handle belongs to the name
    // and not to the position in the file.
    EXPECT_EQ(tr0, mt_get_nddstat_handle(recs.data(), 0));
    EXPECT_EQ(eth0, mt_get_nddstat_handle(recs.data(), 1));
    ASSERT_EQ(0, mt_get_nddstat(r.data(), tr0));
    EXPECT_EQ(71, mt_get_nddstat_ibytes(r.data()));
}

TEST_F(NetDev, LargeTextGrowsTheBuffer) {
    std::string text = kHeader;
    // The lines add up to about 10 KB of text, and the last one is checked below to show that none
    // of it was cut off.
    for (int i = 0; i < 200; ++i) text += Dev("atm" + std::to_string(i), i);
    netdev(text);
    int n = 0;
    ASSERT_EQ(0, mt_get_num_nddstats(&n));
    EXPECT_EQ(200, n);
    std::vector<unsigned char> recs(205 * MT_NDDSTAT_SIZE);
    ASSERT_EQ(0, mt_get_nddstats(recs.data(), 205, &n));
    EXPECT_STREQ("atm199", mt_get_nddstat_name(recs.data(), 199));
    EXPECT_EQ(199 + 1, mt_get_nddstat_ibytes(recs.data() + 199 * MT_NDDSTAT_SIZE));
    // A name longer than 31 characters is cut in the record.
    netdev(std::string(kHeader) + Dev(std::string(40, 'e'), 0));
    ASSERT_EQ(0, mt_get_nddstats(recs.data(), 2, &n));
    // 31 characters are kept, followed by the terminating zero.
    EXPECT_EQ(31u, std::strlen(mt_get_nddstat_name(recs.data(), 0)));
}

}  // namespace
