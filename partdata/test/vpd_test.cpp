// The VPD database in the sandbox (its files are fixed under /opt/vyt/data).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "qv/coding.h"
#include "qvtest/testsupport.h"
#include "vpd_fixture.h"

using namespace vpdfix;

namespace {

void fresh_dir() {
    mkdir("/opt/vyt/data", 0755);
    qvtest::empty_dir("/opt/vyt/data");
}

off_t size_of(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_size : -1;
}

std::string bytes_at(const std::vector<uint8_t>& v, size_t at, size_t n) {
    return std::string(v.begin() + long(at), v.begin() + long(at + n));
}

}  // namespace

TEST(VpdRecords, ImagesHaveTheConsoleLayout) {
    std::vector<uint8_t> img(smaVPD::SIZE);
    smaVPD s = adapter(3, 2, 5);
    s.setTimestamp("Thu Jan  1 00:00:00 2004 UTC and more");
    partdata::encode(s, img.data());
    EXPECT_EQ(qv::get_le32(img.data()), s.loc_id.to_u32());
    EXPECT_EQ(qv::get_le32(img.data()), 0x21003025u);  // network 1, SMA, frame 3, cage 2, chip 5
    EXPECT_EQ(bytes_at(img, 4 + 31, 8), std::string("80P0001\0", 8));
    EXPECT_EQ(bytes_at(img, 108, 17), std::string("9119-590\0CEC0001\0", 17));
    EXPECT_EQ(qv::get_le32(img.data() + 128), loc(NSB, 5, 3, 5).to_u32());
    EXPECT_EQ(bytes_at(img, 132, 28), "Thu Jan  1 00:00:00 2004 UTC");  // no terminator

    std::vector<uint8_t> cimg(chassisVPD::SIZE);
    const chassisVPD c = chassis_a();
    partdata::encode(c, cimg.data());
    EXPECT_EQ(bytes_at(cimg, 4, 9), std::string("7045-SW4\0", 9));
    EXPECT_EQ(bytes_at(cimg, 125 + 88, 3), std::string("E1\0", 3));
    EXPECT_EQ(qv::get_le32(cimg.data() + 336 + 120 + 8), loc(ISB, 5, 3, 9).to_u32());
    EXPECT_EQ(qv::get_le32(cimg.data() + 336 + 120 + 12), 1u);
    EXPECT_EQ(bytes_at(cimg, 336 + 16 + 88, 6), std::string("P1-C1\0", 6));
    EXPECT_EQ(bytes_at(cimg, 2256, 28), "Thu Jan  1 00:00:00 2004 UTC");

    std::vector<uint8_t> bimg(bpaVPD::SIZE);
    const bpaVPD b = bpa_frame6();
    partdata::encode(b, bimg.data());
    EXPECT_EQ(bytes_at(bimg, 32 + 9, 8), std::string("BPA0006\0", 8));
    EXPECT_EQ(bytes_at(bimg, 1193 + 2 * 104 + 88, 6), std::string("P2-D3\0", 6));
    EXPECT_EQ(bytes_at(bimg, 1505, 3), std::string(3, '\0'));

    // Decoding gives the same image back.
    for (auto* v : {&img, &cimg, &bimg}) {
        std::vector<uint8_t> again(v->size());
        if (v->size() == smaVPD::SIZE) {
            smaVPD r;
            partdata::decode(v->data(), r);
            partdata::encode(r, again.data());
        } else if (v->size() == chassisVPD::SIZE) {
            chassisVPD r;
            partdata::decode(v->data(), r);
            partdata::encode(r, again.data());
        } else {
            bpaVPD r;
            partdata::decode(v->data(), r);
            partdata::encode(r, again.data());
        }
        EXPECT_EQ(again, *v);
    }
    // Assignment copies text fields as text, keeping the target's last byte.
    fru_stanza raw;
    std::memset(raw.ds, 'x', sizeof raw.ds);
    fru_stanza copy;
    copy = raw;
    EXPECT_EQ(copy.getDS(), std::string(30, 'x'));
    EXPECT_EQ(copy.ds[30], '\0');
}

TEST(VpdDatabase, PutOverwritesAppendsAndRepairs) {
    fresh_dir();
    write_all();
    EXPECT_EQ(size_of(VPD_SMA_FILE), off_t(9 * smaVPD::SIZE));
    EXPECT_EQ(size_of(VPD_CHASSIS_FILE), off_t(2 * chassisVPD::SIZE));
    // A second writer keeps the first set as ".old".
    write_all();
    EXPECT_EQ(size_of("/opt/vyt/data/sma_vpd.db.old"), off_t(9 * smaVPD::SIZE));

    // A partial record at the end is cut off before the next store, so
    // records stay at multiples of the record size.
    vpdDB db;
    smaVPD s = adapter(3, 2, 5);
    ASSERT_EQ(db.putVPD(s.loc_id, &s), 0);
    {
        std::ofstream junk(VPD_SMA_FILE, std::ios::app | std::ios::binary);
        junk << "half a record";
    }
    s = adapter(3, 2, 6);
    ASSERT_EQ(db.putVPD(s.loc_id, &s), 0);
    EXPECT_EQ(size_of(VPD_SMA_FILE), off_t(2 * smaVPD::SIZE));
    s.loc_id.network = 3;  // same device, other network: overwritten
    s.sma_fru.setSN("NEW");
    ASSERT_EQ(db.putVPD(s.loc_id, &s), 0);
    EXPECT_EQ(size_of(VPD_SMA_FILE), off_t(2 * smaVPD::SIZE));
    std::list<smaVPD> got;
    ASSERT_EQ(db.getSMAvpd(3, 2, 2, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front().sma_fru.getSN(), "NEW");
    EXPECT_EQ(got.front().loc_id.network, 3u);
    // A type without a table changes nothing.
    EXPECT_EQ(db.putVPD(loc(NSB, 3, 2), &s), 0);
    EXPECT_EQ(size_of(VPD_SMA_FILE), off_t(2 * smaVPD::SIZE));
}

TEST(VpdDatabase, Queries) {
    fresh_dir();
    write_all();
    vpdDB db(1);
    auto chips = [&](unsigned adapter_no) {
        std::list<smaVPD> l;
        int rc = db.getSMAvpd(3, 2, adapter_no, l);
        std::string s = std::to_string(rc) + ":";
        for (const auto& r : l) s += std::to_string(r.loc_id.chip);
        return s;
    };
    EXPECT_EQ(chips(1), "0:0145");
    EXPECT_EQ(chips(2), "0:2367");
    EXPECT_EQ(chips(3), "4:");

    std::list<loc_id_t> ids;
    std::list<mtms> ms;
    ASSERT_EQ(db.getCECmtms(ids, ms), 0);
    ASSERT_EQ(ms.size(), 2u);  // A then B
    EXPECT_EQ(ms.front().getSE(), "CEC0001");
    EXPECT_EQ(ms.back().getSE(), "CEC0002");

    bpaVPD b;
    EXPECT_EQ(db.getBPAvpd(mt("9458-100", "BPA0006"), b), 0);
    EXPECT_EQ(b.loc_id.frame, 6u);
    EXPECT_EQ(db.getBPAvpd(5, 254, b), 4);
    EXPECT_EQ(b.loc_id.frame, 6u);  // untouched on a miss
    std::list<chassisVPD> sw;
    EXPECT_EQ(db.getSwitchvpd(5u, sw), 0);
    EXPECT_EQ(sw.size(), 2u);
    EXPECT_EQ(db.getSwitchvpdNW(8, sw), 4);
    std::list<mtms> swm;
    EXPECT_EQ(db.getSwitchmtms(5, swm), 0);
    EXPECT_EQ(swm.size(), 2u);
    long t = 42;
    EXPECT_EQ(db.getCECtimestamp(t), 0);
    EXPECT_NE(t, 42);
    unlink(VPD_SMA_FILE);
    t = 42;
    EXPECT_EQ(db.getCECtimestamp(t), -1);
    EXPECT_EQ(t, 42);
}

// Runs fn in a child that the alarm ends if fn blocks: fn's own status, or
// 128 + the signal.
int in_child(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Only a regular file is a table: anything else in a table's place is
// refused at once, never waited on or read without end.
TEST(VpdDatabase, ReaderNeedsEveryFileRegular) {
    const struct {
        const char* what;
        std::function<int(const char*)> make;
    } cases[] = {
        {"missing", [](const char*) { return 0; }},
        {"a directory", [](const char* p) { return mkdir(p, 0755); }},
        {"a pipe", [](const char* p) { return mkfifo(p, 0644); }},
        {"a device", [](const char* p) { return symlink("/dev/zero", p); }},
    };
    for (const auto& c : cases) {
        fresh_dir();
        write_all();
        unlink(VPD_SMA_FILE);
        ASSERT_EQ(c.make(VPD_SMA_FILE), 0) << c.what;
        EXPECT_EQ(in_child([] {
                      try {
                          vpdDB db(1);
                      } catch (int) {
                          return 3;
                      }
                      return 0;
                  }),
                  3)
            << c.what;
    }
    // The writer moves a pipe aside as it does a table, and starts a table.
    fresh_dir();
    ASSERT_EQ(mkfifo(VPD_BPA_FILE, 0644), 0);
    EXPECT_EQ(in_child([] {
                  vpdDB db;
                  bpaVPD b = bpa_frame6();
                  return db.putVPD(b.loc_id, &b);
              }),
              0);
    EXPECT_EQ(size_of(VPD_BPA_FILE), off_t(bpaVPD::SIZE));
}

// A table whose previous set cannot be moved to ".old" (a directory stands
// there) is not started afresh: the writer fails as on a table it cannot
// open, and every record stays, in the table or in its ".old" copy.
TEST(VpdDatabase, WriterEmptiesNoTableItCannotKeep) {
    for (const char* table : {VPD_CHASSIS_FILE, VPD_BPA_FILE, VPD_SMA_FILE}) {
        fresh_dir();
        write_all();
        const std::string old = std::string(table) + ".old";
        std::map<std::string, off_t> sizes;
        for (const char* t : {VPD_CHASSIS_FILE, VPD_BPA_FILE, VPD_SMA_FILE}) sizes[t] = size_of(t);
        ASSERT_EQ(mkdir(old.c_str(), 0755), 0);
        EXPECT_EQ(in_child([] {
                      try {
                          vpdDB db;
                      } catch (int) {
                          return 3;
                      }
                      return 0;
                  }),
                  3)
            << table;
        // The tables before it were moved aside, the others are untouched.
        bool before = true;
        for (const char* t : {VPD_CHASSIS_FILE, VPD_BPA_FILE, VPD_SMA_FILE}) {
            before = before && t != table;
            const std::string at = before ? std::string(t) + ".old" : std::string(t);
            EXPECT_EQ(size_of(at.c_str()), sizes[t]) << at << " with a directory at " << old;
        }
    }
}

// Any user who may read a table may lock its records, and one who may write
// it may lock them against readers: a lock kept taken slows a store or a
// query once, and then not at all, but never holds it.
TEST(VpdDatabase, ALockKeptByAnotherHoldsNoStoreNorQuery) {
    fresh_dir();
    vpdDB db;
    const int hoarder = open(VPD_SMA_FILE, O_RDWR);
    ASSERT_GE(hoarder, 0);
    auto hoard = [&](short type) {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;  // from byte 0 to any end
        return fcntl(hoarder, F_OFD_SETLK, &fl) == 0;
    };
    ASSERT_TRUE(hoard(F_RDLCK));
    EXPECT_EQ(in_child([&] {
                  for (unsigned chip : {1u, 2u, 1u}) {
                      smaVPD s = adapter(3, 2, chip);
                      if (db.putVPD(s.loc_id, &s) != 0) return 1;
                  }
                  return 0;
              }),
              0);
    EXPECT_EQ(size_of(VPD_SMA_FILE), off_t(2 * smaVPD::SIZE));
    ASSERT_TRUE(hoard(F_WRLCK));
    EXPECT_EQ(in_child([] {
                  vpdDB reader(1);
                  std::list<smaVPD> got;
                  return reader.getSMAvpd(3, 2, 1, got) == 0 && got.size() == 1 ? 0 : 1;
              }),
              0);
    close(hoarder);
}

// A table holds one record per device.  One that a crash grew by a hole of
// zeros, or that a bad copy holds twice over, still lists each device once:
// the first record of it, as the stores overwrite.  A list never grows with
// the file's size (a hole of gigabytes listed every zero record of it).
TEST(VpdDatabase, ListsHoldEachDeviceOnceWhateverTheFileHolds) {
    fresh_dir();
    write_all();
    for (const char* t : {VPD_CHASSIS_FILE, VPD_BPA_FILE, VPD_SMA_FILE}) {
        const std::string bytes = qvtest::slurp(t);
        std::ofstream(t, std::ios::app | std::ios::binary) << bytes;
        ASSERT_EQ(truncate(t, size_of(t) + (off_t(8) << 20)), 0) << t;
    }
    vpdDB db(1);
    std::list<chassisVPD> boards;
    std::list<smaVPD> chips;
    std::list<bpaVPD> bpas;
    std::list<loc_id_t> cec_ids;
    std::list<mtms> switch_mtms, cec_mtms;
    const struct {
        const char* what;
        std::function<size_t()> listed;
        size_t want;
    } cases[] = {
        {"boards of frame 5", [&] { return db.getSwitchvpd(5u, boards), boards.size(); }, 2},
        {"boards of frame 0 (the hole)", [&] { return db.getSwitchvpd(0u, boards), boards.size(); },
         1},
        {"boards of network 1", [&] { return db.getSwitchvpdNW(1, boards), boards.size(); }, 2},
        {"boards of network 0 (the hole)",
         [&] { return db.getSwitchvpdNW(0, boards), boards.size(); }, 1},
        {"switch mtms of frame 5",
         [&] { return db.getSwitchmtms(5, switch_mtms), switch_mtms.size(); }, 2},
        {"chips of adapter 1 of CEC A", [&] { return db.getSMAvpd(3, 2, 1, chips), chips.size(); },
         4},
        {"power assemblies of network 1", [&] { return db.getBPAvpdNW(1, bpas), bpas.size(); }, 2},
        {"power assemblies of network 0 (the hole)",
         [&] { return db.getBPAvpdNW(0, bpas), bpas.size(); }, 1},
        {"CECs (A, B and the hole's frame 0)",
         [&] { return db.getCECmtms(cec_ids, cec_mtms), cec_mtms.size(); }, 3},
    };
    for (const auto& c : cases) {
        boards.clear();
        switch_mtms.clear();
        chips.clear();
        bpas.clear();
        cec_ids.clear();
        cec_mtms.clear();
        EXPECT_EQ(c.listed(), c.want) << c.what;
    }
}

// A symbolic link in a table's place is moved aside as the link; the fresh
// start never creates, empties or writes the file it names.
TEST(VpdDatabase, WriterWritesThroughNoLink) {
    const char* const target = "/opt/vyt/data/elsewhere";
    for (bool target_exists : {false, true}) {
        fresh_dir();
        if (target_exists) std::ofstream(target) << "kept";
        ASSERT_EQ(symlink(target, VPD_SMA_FILE), 0);
        EXPECT_EQ(in_child([] {
                      vpdDB db;
                      smaVPD s = adapter(3, 2, 1);
                      return db.putVPD(s.loc_id, &s);
                  }),
                  0)
            << target_exists;
        EXPECT_EQ(size_of(target), target_exists ? off_t(4) : off_t(-1)) << target_exists;
        EXPECT_EQ(size_of(VPD_SMA_FILE), off_t(smaVPD::SIZE)) << target_exists;
        struct stat st {};
        ASSERT_EQ(lstat("/opt/vyt/data/sma_vpd.db.old", &st), 0) << target_exists;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << target_exists;
        ASSERT_EQ(lstat(VPD_SMA_FILE, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << target_exists;
    }
}
