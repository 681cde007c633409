// Shared-memory segments in one process (the sandbox's own IPC namespace and
// fixed paths): sizes, the red zone byte for byte, creation and its key
// file, the reclaim at start-up, the periodic check and its dumps.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mcd_parts.h"
#include "mcd_shm.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const std::string& path) { return qvtest::slurp(path); }

void put_text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// One manager "ShmRM" as the only one of the database, for the lookups the
// reclaim makes; the real tables are put back afterwards.
class Segments : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ptrs_ = rsrc_mgr_ctrl_ptrs;
        saved_max_ = CDB_max_rm_id;
        saved_unit_ = shm_alloc_size;
        rm_.name = "ShmRM";
        rm_.shm_id = -1;
        rm_.fd = -1;
        ptrs_[0] = &rm_;
        rsrc_mgr_ctrl_ptrs = ptrs_;
        CDB_max_rm_id = 0;
        shm_alloc_size = 0;
        fs::remove_all(kShmKeyDir);
        fs::create_directories(kShmKeyDir);
        remove_all_segments();
    }
    void TearDown() override {
        if (rm_.shm_seg != nullptr) shm_del_shm_seg_keep(&rm_, false);
        while (seg_ctrl* s = seg_ctrl_list.head) {
            seg_ctrl_list.head = s->next;
            std::free(s);
        }
        seg_ctrl_list = SegCtrlList{};
        remove_all_segments();
        rsrc_mgr_ctrl_ptrs = saved_ptrs_;
        CDB_max_rm_id = saved_max_;
        shm_alloc_size = saved_unit_;
        shm_attach = shmat;
    }
    static void remove_all_segments() {
        struct shm_info info {};
        int last = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
        for (int i = 0; i <= last; ++i) {
            struct shmid_ds ds {};
            int id = shmctl(i, SHM_STAT, &ds);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        }
    }
    static bool exists(int id) {
        struct shmid_ds ds {};
        return shmctl(id, IPC_STAT, &ds) == 0;
    }
    // A segment with a red zone, as an earlier life of the hub made it.
    static int earlier_segment(const char* rm_name, size_t size = 131072) {
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        EXPECT_GE(id, 0);
        auto* p = static_cast<uint8_t*>(shmat(id, nullptr, 0));
        write_red_zone(p, rm_name);
        shmdt(p);
        return id;
    }
    rsrc_mgr_ctrl rm_{};
    rsrc_mgr_ctrl* ptrs_[1] = {};
    rsrc_mgr_ctrl** saved_ptrs_ = nullptr;
    uint16_t saved_max_ = 0;
    int saved_unit_ = 0;
};

// The first page as the manager library and earlier lives read it: magic,
// "2000", cluster id, name, a zero word and the countdown to 1 at the end.
TEST_F(Segments, TheRedZoneIsByteExactAndEveryStrayByteFailsIt) {
    ASSERT_EQ(4096, page_size) << "the expected bytes are those of 4 KiB pages";
    std::vector<uint8_t> page(4096, 0xee);
    write_red_zone(page.data(), "FakeRM");
    EXPECT_EQ(0, std::memcmp(page.data(), "VIZ Shared Memory Magic String!\0", 32));
    EXPECT_EQ("2000", std::string(page.begin() + 32, page.begin() + 36));
    EXPECT_EQ(std::string(cluster_id), reinterpret_cast<const char*>(page.data() + 36));
    EXPECT_EQ("FakeRM", std::string(reinterpret_cast<const char*>(page.data() + 292)));
    for (int i = 292 + 6; i < 548; ++i) ASSERT_EQ(0, page[i]) << i;
    EXPECT_EQ(0u, qv::get_le32(page.data() + 548));
    EXPECT_EQ(886u, qv::get_le32(page.data() + 552));
    EXPECT_EQ(1u, qv::get_le32(page.data() + 4092));
    for (uint32_t at = 552, want = 886; at < 4096; at += 4, --want)
        ASSERT_EQ(want, qv::get_le32(page.data() + at)) << at;
    EXPECT_EQ(1, check_red_zone(page.data(), "FakeRM"));

    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"magic", 3, 'x'},
        {"version", 35, '1'},
        {"byte after the cluster id", 36 + std::strlen(cluster_id) + 1, 1},
        {"stray byte after the name", 292 + 7, 'x'},
        {"zero word", 549, 1},
        {"pattern", 2000, 0},
        {"last word", 4092, 2},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = page;
        bad[c.at] = c.value;
        EXPECT_EQ(0, check_red_zone(bad.data(), "FakeRM")) << c.what;
    }
    EXPECT_EQ(0, check_red_zone(page.data(), "FakeR")) << "another manager's name";
}

// Sizes in pages: -s or 32, at least two and at most 65,535; each
// exhaustion adds one unit for the next segment, none beyond the most.
TEST_F(Segments, SizesFollowTheUnitAndGrowByOneUnitPerExhaustion) {
    struct Case {
        int option;
        uint64_t unit;
    } cases[] = {{0, 131072}, {4, 16384}, {1, 8192}, {70000, 65535ull * 4096}};
    for (const Case& c : cases) {
        shm_alloc_size = c.option;
        rm_.shm_size = 0;
        EXPECT_EQ(c.unit, shm_seg_size(&rm_)) << c.option;
        shm_update_seg_size(&rm_);
        uint64_t most = 65535ull * 4096;
        EXPECT_EQ(std::min(2 * c.unit, c.unit == most ? most : 2 * c.unit), shm_seg_size(&rm_))
            << c.option;
    }
    shm_alloc_size = 4;
    rm_.shm_size = 65534ull * 4096;
    shm_update_seg_size(&rm_);
    EXPECT_EQ(65534ull * 4096, rm_.shm_size) << "one unit more would pass the most";
}

// A new segment: root's, 0600, its key file "ID SIZE\n" (0600), the red
// zone written; the id the manager reports is checked against it, and a
// different one removes the hub's segment and its key file.
TEST_F(Segments, ANewSegmentIsRootsWithItsKeyFileAndRedZone) {
    shm_alloc_size = 4;
    ASSERT_EQ(0, shm_get_shm_seg(&rm_, -1));
    ASSERT_NE(nullptr, rm_.shm_seg);
    const int id = rm_.shm_id;
    struct shmid_ds ds {};
    ASSERT_EQ(0, shmctl(id, IPC_STAT, &ds));
    EXPECT_EQ(0u, ds.shm_perm.uid);
    EXPECT_EQ(0u, ds.shm_perm.cuid);
    EXPECT_EQ(0600u, ds.shm_perm.mode & 0777);
    EXPECT_EQ(16384u, ds.shm_segsz);
    const std::string key = std::string(kShmKeyDir) + "/RMShmRMSHM";
    EXPECT_EQ(std::to_string(id) + " 16384\n", read_text(key));
    struct stat st {};
    ASSERT_EQ(0, stat(key.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    auto* p = static_cast<const uint8_t*>(shmat(id, nullptr, SHM_RDONLY));
    EXPECT_EQ(1, check_red_zone(p, "ShmRM"));
    shmdt(p);

    EXPECT_EQ(0, shm_get_shm_seg(&rm_, -1)) << "one segment per manager";
    EXPECT_EQ(id, rm_.shm_id);
    EXPECT_EQ(0, shm_get_shm_seg(&rm_, id));
    EXPECT_EQ(-1, shm_get_shm_seg(&rm_, id + 1));
    EXPECT_EQ(nullptr, rm_.shm_seg);
    EXPECT_FALSE(exists(id));
    EXPECT_FALSE(fs::exists(key));
    EXPECT_EQ(-1, shm_get_shm_seg(&rm_, id)) << "no segment now";

    rsrc_mgr_ctrl slash{};
    slash.name = "../x";
    slash.shm_id = -1;
    EXPECT_EQ(-1, shm_get_shm_seg(&slash, -1)) << "a name with / is never a path";
    EXPECT_FALSE(fs::exists("/var/qv/IW/lck/x"));
}

// A key file that is a link is never written through.
TEST_F(Segments, TheKeyFileIsNeverWrittenThroughALink) {
    const std::string key = std::string(kShmKeyDir) + "/RMShmRMSHM";
    put_text("/var/qv/shm_target", "keep\n");
    fs::create_symlink("/var/qv/shm_target", key);
    EXPECT_EQ(-1, shm_get_shm_seg(&rm_, -1));
    EXPECT_EQ("keep\n", read_text("/var/qv/shm_target"));
    EXPECT_EQ(nullptr, rm_.shm_seg);
    struct shm_info info {};
    shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
    EXPECT_EQ(0, info.used_ids) << "no segment left behind";
}

// The reclaim at start-up: only the hub's own segments (its user and group,
// created by root, the red zone of the manager) are reused; the key file of
// anything else goes, a foreign segment stays.
TEST_F(Segments, ReclaimReusesOnlyTheHubsOwnSegments) {
    const std::string key = std::string(kShmKeyDir) + "/RMShmRMSHM";
    struct Case {
        const char* what;
        std::function<std::string()> make;  // the key file's text
        bool reused;
        bool key_kept;
        bool segment_left;
        uint64_t size_after;
    };
    int id = -1;
    std::vector<Case> cases = {
        {"ours",
         [&] {
             id = earlier_segment("ShmRM");
             return std::to_string(id) + " 131072\n";
         },
         true, true, true, 131072},
        {"another user's",
         [&] {
             id = earlier_segment("ShmRM");
             struct shmid_ds ds {};
             shmctl(id, IPC_STAT, &ds);
             ds.shm_perm.uid = 65534;
             // Where that user is not mapped, the case cannot be made.
             if (shmctl(id, IPC_SET, &ds) != 0) return std::string("skip");
             return std::to_string(id) + " 131072\n";
         },
         false, false, true, 131072},
        {"id -1 keeps the size",
         [&] {
             id = -1;
             return std::string("-1 262144\n");
         },
         false, false, false, 262144},
        {"red zone of another manager",
         [&] {
             id = earlier_segment("Other");
             return std::to_string(id) + " 131072\n";
         },
         false, false, true, 131072},
        {"no segment of that id",
         [&] {
             id = 123456;
             return std::string("123456 131072\n");
         },
         false, false, false, 131072},
        {"empty", [&] { return std::string(); }, false, false, false, 0},
        {"not a number", [&] { return std::string("x 1\n"); }, false, false, false, 0},
        {"size not of whole pages", [&] { return std::string("-1 5000\n"); }, false, false, false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rm_.shm_size = 0;
        std::string text = c.make();
        if (text == "skip") {
            remove_all_segments();
            continue;
        }
        put_text(key, text);
        shm_reclaim_shm_segs();
        EXPECT_EQ(c.reused, rm_.shm_seg != nullptr);
        if (c.reused) {
            EXPECT_EQ(id, rm_.shm_id);
        }
        EXPECT_EQ(c.key_kept, fs::exists(key));
        if (id >= 0 && id != 123456) {
            EXPECT_EQ(c.segment_left, exists(id));
        }
        EXPECT_EQ(c.size_after, rm_.shm_size);
        if (rm_.shm_seg != nullptr) shm_del_shm_seg_keep(&rm_, false);
        remove_all_segments();
        fs::remove(key);
        id = -1;
    }
    // A manager the database does not know: its intact segment is removed.
    id = earlier_segment("Gone");
    put_text(std::string(kShmKeyDir) + "/RMGoneSHM", std::to_string(id) + " 131072\n");
    shm_reclaim_shm_segs();
    EXPECT_FALSE(exists(id));
    EXPECT_FALSE(fs::exists(std::string(kShmKeyDir) + "/RMGoneSHM"));
    // The next segment of a manager whose key file said -1 262144.
    put_text(key, "-1 262144\n");
    shm_reclaim_shm_segs();
    ASSERT_EQ(0, shm_get_shm_seg(&rm_, -1));
    struct shmid_ds ds {};
    ASSERT_EQ(0, shmctl(rm_.shm_id, IPC_STAT, &ds));
    EXPECT_EQ(262144u, ds.shm_segsz);
}

// Deleting a grown segment keeps its size in the key file (id -1); one of
// the unit's size leaves no key file.
TEST_F(Segments, DeletionKeepsAGrownSize) {
    const std::string key = std::string(kShmKeyDir) + "/RMShmRMSHM";
    ASSERT_EQ(0, shm_get_shm_seg(&rm_, -1));
    shm_del_shm_seg(&rm_);
    EXPECT_FALSE(fs::exists(key));
    shm_update_seg_size(&rm_);
    ASSERT_EQ(0, shm_get_shm_seg(&rm_, -1));
    int id = rm_.shm_id;
    shm_del_shm_seg(&rm_);
    EXPECT_FALSE(exists(id));
    EXPECT_EQ("-1 262144\n", read_text(key));
}

// The periodic check: a damaged red zone is dumped (0600) and logged once;
// a segment that cannot be attached fails its check without ending the
// daemon; dumps are capped per manager.
TEST_F(Segments, TheCheckDumpsADamagedRedZoneOnceAndCapsTheDumps) {
    fs::create_directories("/var/qv/IW/run/mc");
    // Dumps go to the working directory, as the daemon's is its run one.
    const fs::path cwd = fs::current_path();
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{cwd};
    fs::current_path("/var/qv/IW/run/mc");
    for (const auto& e : fs::directory_iterator("."))
        if (e.path().filename().string().rfind("rzdump.", 0) == 0) fs::remove(e.path());
    auto dumps = [] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().filename().string().rfind("rzdump.RMShmRM.", 0) == 0)
                names.push_back(e.path().filename().string());
        return names;
    };
    ASSERT_EQ(0, shm_get_shm_seg(&rm_, -1));
    shm_chk_shm_segs();
    EXPECT_TRUE(dumps().empty());
    auto* p = static_cast<uint8_t*>(shmat(rm_.shm_id, nullptr, 0));
    p[100] = 'x';
    shm_chk_shm_segs();
    std::vector<std::string> names = dumps();
    ASSERT_EQ(1u, names.size());
    struct stat st {};
    ASSERT_EQ(0, stat(names[0].c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(4096, st.st_size);
    EXPECT_EQ('x', qvtest::slurp_bytes(names[0])[100]);
    EXPECT_TRUE(rm_.flags & kRmShmDamaged);
    p[200] = 'y';
    shm_chk_shm_segs();
    EXPECT_EQ(1u, dumps().size()) << "checked once per segment";
    shmdt(p);

    shm_del_shm_seg_keep(&rm_, false);
    ASSERT_EQ(0, shm_get_shm_seg(&rm_, -1));
    EXPECT_FALSE(rm_.flags & kRmShmDamaged) << "a new segment";
    shm_attach = [](int, const void*, int) -> void* {
        errno = EACCES;
        return reinterpret_cast<void*>(-1);
    };
    shm_chk_shm_segs();
    EXPECT_TRUE(rm_.flags & kRmShmDamaged);
    shm_attach = shmat;

    std::vector<uint8_t> page(4096, 1);
    for (long t = 1000; t < 1011; ++t) shm_dump_red_zone(&rm_, page.data(), 4096, t);
    names = dumps();
    EXPECT_EQ(10u, names.size());
    EXPECT_FALSE(fs::exists("rzdump.RMShmRM.1000"));
    EXPECT_TRUE(fs::exists("rzdump.RMShmRM.1010"));
}

// Every attach lets the kernel place the segment: creation, the check and
// the reclaim never name an address (sampling attaches through the same
// call, also with none).
std::vector<const void*> attach_addresses;
void* recording_attach(int id, const void* address, int flags) {
    attach_addresses.push_back(address);
    return shmat(id, nullptr, flags);
}

TEST_F(Segments, NoAttachNamesAnAddress) {
    attach_addresses.clear();
    shm_attach = recording_attach;
    ASSERT_EQ(0, shm_get_shm_seg(&rm_, -1));
    shm_chk_shm_segs();
    const int id = rm_.shm_id;
    // As the next life finds it.
    seg_ctrl* s = seg_ctrl_list.head;
    seg_ctrl_list = SegCtrlList{};
    std::free(s);
    rm_.shm_seg = nullptr;
    shm_reclaim_shm_segs();
    ASSERT_EQ(id, rm_.shm_id);
    EXPECT_EQ(3u, attach_addresses.size());
    for (const void* a : attach_addresses) EXPECT_EQ(nullptr, a);
}

}  // namespace
