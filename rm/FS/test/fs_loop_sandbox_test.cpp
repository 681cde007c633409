// mountmgrd's harvest over real block devices, in the sandbox: mkfs images on
// loop devices found in the kernel's partition list and probed, their facts
// from a private file-system table, a mount with the table's restrictions,
// the mount table appended from the kernel's line and rewritten after the
// unmount.  The loop devices are attached by the test (their nodes made in
// the sandbox's private /dev) and let go when it ends; without root or loop
// devices the cases skip and say why.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "FsHarvest.h"
#include "fs_fixture.h"
#include "qvtest/testsupport.h"

namespace {

using namespace fsharvest;

// An image attached to a free loop device, detached by the kernel once the
// last descriptor of the device is closed (this object's, at the latest).
class Loop {
  public:
    // Empty device and a reason when it cannot be attached.
    Loop(const std::string& image, std::string* why) {
        if (geteuid() != 0) {
            *why = "not root";
            return;
        }
        if (access("/dev/loop-control", F_OK) != 0 &&
            mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) != 0) {
            *why = std::string("no /dev/loop-control: ") + strerror(errno);
            return;
        }
        int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            *why = std::string("cannot open /dev/loop-control: ") + strerror(errno);
            return;
        }
        int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
        // Another test may take the free device first: try again.
        for (int attempt = 0; attempt < 20 && itsFd < 0 && backing >= 0; ++attempt) {
            int n = ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) {
                *why = std::string("no free loop device: ") + strerror(errno);
                break;
            }
            std::string node = "/dev/loop" + std::to_string(n);
            struct stat st;
            if (stat(node.c_str(), &st) != 0 &&
                mknod(node.c_str(), S_IFBLK | 0600, makedev(7, n)) != 0) {
                *why = "cannot make " + node + ": " + strerror(errno);
                break;
            }
            int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) continue;
            if (ioctl(fd, LOOP_SET_FD, backing) != 0) {
                close(fd);
                continue;
            }
            struct loop_info64 info {};
            info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (ioctl(fd, LOOP_SET_STATUS64, &info) != 0) {
                ioctl(fd, LOOP_CLR_FD, 0);
                close(fd);
                *why = std::string("cannot set the loop device's status: ") + strerror(errno);
                break;
            }
            itsFd = fd;
            itsDevice = node;
        }
        if (itsFd < 0 && why->empty()) *why = "no loop device could be attached";
        if (backing >= 0) close(backing);
        close(control);
    }
    ~Loop() {
        if (itsFd >= 0) {
            ioctl(itsFd, LOOP_CLR_FD, 0);
            close(itsFd);
        }
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    const std::string& device() const { return itsDevice; }

  private:
    int itsFd = -1;
    std::string itsDevice;
};

// The mkfs images of a case, each on a loop device, and private copies of
// the file-system table and the mount table beside the kernel's own lists.
struct LoopHarvest : ::testing::Test {
    fstest::TempDir dir;
    TableFiles files;
    std::map<std::string, std::unique_ptr<Loop>> loops;  // by mkfs tool
    fstest::PassCodeSet cs;

    void SetUp() override {
        files = dir.files();
        files.partitions = "/proc/partitions";
        files.mounts = "/proc/mounts";
        fstest::WriteFile(files.fstab, "");
        fstest::WriteFile(files.mtab, "");
        for (const char* tool : {"mkfs.ext2", "mkfs.ext3", "mkfs.ext4"}) {
            std::string image = dir.path + "/" + tool + ".img";
            fstest::WriteFile(image, "");
            ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
            qvtest::RunResult r =
                qvtest::run({tool, "-q", "-F", image}, {"PATH=/usr/sbin:/sbin:/usr/bin:/bin"});
            if (r.status == 127) GTEST_SKIP() << tool << " is not installed";
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            std::string why;
            auto loop = std::make_unique<Loop>(image, &why);
            if (loop->device().empty()) GTEST_SKIP() << "loop devices cannot be attached: " << why;
            loops[tool] = std::move(loop);
        }
    }
    const std::string& dev(const char* tool) { return loops.at(tool)->device(); }
};

using Values = std::map<int, rm_attribute_value_t>;
Values ById(const rm_attribute_value_t* v, int n) {
    Values m;
    for (int i = 0; i < n; ++i) m[v[i].rm_attribute_id] = v[i];
    return m;
}
std::string Text(const Values& v, int id) {
    auto it = v.find(id);
    return it == v.end() ? "<absent>" : it->second.rm_value.ptr_char;
}

TEST_F(LoopHarvest, ServedImagesAreFoundAndDescribed) {
    const std::string mnt2 = dir.path + "/two";
    fstest::WriteFile(files.fstab, "# the private table\n" + dev("mkfs.ext2") + " " + mnt2 +
                                       " ext2 nosuid,nodev,ro 1 2\n");
    Harvester h(cs, files);
    std::vector<LinuxEntry> found;
    ASSERT_GE(h.getLinuxNewList(&found), 2);
    std::map<std::string, const LinuxEntry*> byDev;
    for (const LinuxEntry& e : found) byDev[e.deviceSys] = &e;
    EXPECT_EQ(byDev.count(dev("mkfs.ext2")), 1u);
    EXPECT_EQ(byDev.count(dev("mkfs.ext3")), 1u);
    EXPECT_EQ(byDev.count(dev("mkfs.ext4")), 0u) << "ext4 is not served";
    EXPECT_EQ(h.isSupported(dev("mkfs.ext4").c_str()), kNotSupported);
    EXPECT_EQ(h.isSupported((dir.path + "/mkfs.ext2.img").c_str()), kNotSupported);

    LinuxAttrData facts;
    rm_attribute_value_t v[kMaxHarvestValues];
    int n = h.findLinuxAttrs(0, 1, &facts, dev("mkfs.ext3").c_str(), dev("mkfs.ext3").c_str(), v);
    ASSERT_EQ(n, kMaxHarvestValues);
    Values ext3 = ById(v, n);
    EXPECT_EQ(Text(ext3, kVfs), "ext3");  // the journal bit among others
    EXPECT_EQ(Text(ext3, kFsState), "clean");
    EXPECT_EQ(Text(ext3, kName), "");
    EXPECT_EQ(Text(ext3, kMountPoint), "");
    EXPECT_GT(ext3[kReservedBlock].rm_value.val_uint32, 0u);
    EXPECT_EQ(ext3[kVariety].rm_value.val_uint32, kHarvestVariety);

    n = h.findLinuxAttrs(0, 1, &facts, dev("mkfs.ext2").c_str(), dev("mkfs.ext2").c_str(), v);
    Values ext2 = ById(v, n);
    EXPECT_EQ(Text(ext2, kVfs), "ext2");
    EXPECT_EQ(Text(ext2, kName), mnt2);
    EXPECT_EQ(Text(ext2, kPermissions), "ro");
    EXPECT_EQ(Text(ext2, kNoDev), "nodev");
    EXPECT_EQ(Text(ext2, kNoSuid), "nosuid");
    EXPECT_EQ(ext2[kDumpInterval].rm_value.val_uint32, 1u);
    EXPECT_EQ(ext2[kFsckPass].rm_value.val_uint32, 2u);
}

// A table line naming the partition by UUID applies as one naming its
// path: the fixture's by-uuid link leads to the loop device.
TEST_F(LoopHarvest, LineByUuidLinkDescribesItsPartition) {
    const std::string mnt3 = dir.path + "/three";
    ASSERT_EQ(mkdir(dir.byUuid.c_str(), 0755), 0);
    ASSERT_EQ(symlink(dev("mkfs.ext3").c_str(), (dir.byUuid + "/5e7f-0a1b").c_str()), 0);
    fstest::WriteFile(files.fstab, "UUID=5e7f-0a1b " + mnt3 + " ext3 nosuid,nodev,ro 0 2\n");
    Harvester h(cs, files);
    std::vector<LinuxEntry> found;
    ASSERT_GE(h.getLinuxNewList(&found), 2);
    LinuxAttrData facts;
    rm_attribute_value_t v[kMaxHarvestValues];
    Values ext3 = ById(
        v, h.findLinuxAttrs(0, 1, &facts, dev("mkfs.ext3").c_str(), dev("mkfs.ext3").c_str(), v));
    EXPECT_EQ(Text(ext3, kName), mnt3);
    EXPECT_EQ(Text(ext3, kPermissions), "ro");
    EXPECT_EQ(Text(ext3, kNoDev), "nodev");
    EXPECT_EQ(Text(ext3, kNoSuid), "nosuid");
    EXPECT_EQ(ext3[kFsckPass].rm_value.val_uint32, 2u);
    // The other image is on no line.
    Values ext2 = ById(
        v, h.findLinuxAttrs(0, 1, &facts, dev("mkfs.ext2").c_str(), dev("mkfs.ext2").c_str(), v));
    EXPECT_EQ(Text(ext2, kName), "");
}

TEST_F(LoopHarvest, MountedImageAndTheMountTable) {
    const std::string device = dev("mkfs.ext2");
    const std::string mnt = dir.path + "/mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    // A device whose name extends this one's keeps its line.
    const std::string other = device + "0 /elsewhere ext2 rw 0 0\n";
    fstest::WriteFile(files.mtab, other);
    if (mount(device.c_str(), mnt.c_str(), "ext2", MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
        GTEST_SKIP() << "cannot mount here: " << strerror(errno);

    write_to_mtab(device.c_str(), mnt.c_str(), files);
    std::vector<std::string> lines = qvtest::read_lines(files.mtab);
    ASSERT_EQ(lines.size(), 2u);
    MountLine added;
    ASSERT_TRUE(parseMountLine(lines[1].c_str(), &added));
    EXPECT_EQ(added.device, device);
    EXPECT_EQ(added.mountPoint, mnt);
    EXPECT_TRUE(hasOption(added.options, "ro"));
    EXPECT_TRUE(hasOption(added.options, "nosuid"));
    EXPECT_TRUE(hasOption(added.options, "nodev"));

    Harvester h(cs, files);
    std::string mountDir;
    EXPECT_EQ(h.findMtDir(device.c_str(), &mountDir), kOk);
    EXPECT_EQ(mountDir, mnt);
    LinuxAttrData facts;
    EXPECT_EQ(h.findLinuxStat(mountDir.c_str(), &facts), kOk);
    EXPECT_EQ(facts.opState, 1u);
    EXPECT_GT(facts.percentUsed, 0);
    EXPECT_LE(facts.percentUsed, 100);
    EXPECT_GT(facts.percentInodesUsed, 0);
    EXPECT_GT(facts.size, 0u);

    std::vector<LinuxEntry> found;
    ASSERT_GE(h.getLinuxNewList(&found), 1);
    rm_attribute_value_t v[kMaxHarvestValues];
    Values m = ById(v, h.findLinuxAttrs(0, 0, &facts, device.c_str(), device.c_str(), v));
    EXPECT_TRUE(facts.mounted);
    EXPECT_EQ(Text(m, kMountDir), mnt);
    EXPECT_EQ(Text(m, kName), mnt);  // on no table: the kernel's mount point
    EXPECT_EQ(Text(m, kPermissions), "ro");
    EXPECT_EQ(Text(m, kNoSuid), "nosuid");
    EXPECT_EQ(Text(m, kNoDev), "nodev");

    ASSERT_EQ(umount(mnt.c_str()), 0) << strerror(errno);
    remove_from_mtab(device.c_str(), mnt.c_str(), files);
    EXPECT_EQ(qvtest::slurp(files.mtab), other);
    EXPECT_EQ(h.findMtDir(device.c_str(), &mountDir), kNotMounted);
}

// A mount over the device's directory hides its file system: the directory
// then shows the other one, which is not measured as the device's (no Size
// or BlockSize to store, 0 percent); a mount of the device elsewhere that
// nothing covers is the one measured.
TEST_F(LoopHarvest, ACoveredMountIsNotMeasuredAsTheDevices) {
    const std::string device = dev("mkfs.ext2");
    const std::string mnt = dir.path + "/mnt", bare = dir.path + "/bare";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(bare.c_str(), 0755), 0);
    if (mount(device.c_str(), mnt.c_str(), "ext2", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } device_at_end{mnt};
    ASSERT_EQ(mount("cover", mnt.c_str(), "tmpfs", 0, "size=64m"), 0) << strerror(errno);
    Unmount cover_at_end{mnt};

    Harvester h(cs, files);
    std::vector<LinuxEntry> found;
    ASSERT_GE(h.getLinuxNewList(&found), 1);
    LinuxAttrData facts;
    rm_attribute_value_t v[kMaxHarvestValues];
    Values m = ById(v, h.findLinuxAttrs(0, 0, &facts, device.c_str(), device.c_str(), v));
    EXPECT_TRUE(facts.mounted);
    EXPECT_TRUE(facts.covered);
    EXPECT_EQ(Text(m, kMountDir), mnt);
    EXPECT_EQ(m.count(kSize), 0u);
    EXPECT_EQ(m.count(kBlockSize), 0u);
    std::string mountDir;
    ASSERT_EQ(h.findMtDir(device.c_str(), &mountDir), kOk);
    EXPECT_EQ(mountDir, mnt);
    LinuxAttrData measured;
    EXPECT_EQ(h.findLinuxStat(mountDir.c_str(), &measured, device.c_str()), kOk);
    EXPECT_EQ(measured.opState, 1u);
    EXPECT_TRUE(measured.covered);
    EXPECT_EQ(measured.percentUsed, 0);
    EXPECT_EQ(measured.percentInodesUsed, 0);

    ASSERT_EQ(mount(device.c_str(), bare.c_str(), "ext2", 0, nullptr), 0) << strerror(errno);
    Unmount bare_at_end{bare};
    h.readTables();
    m = ById(v, h.findLinuxAttrs(0, 0, &facts, device.c_str(), device.c_str(), v));
    EXPECT_FALSE(facts.covered);
    EXPECT_EQ(Text(m, kMountDir), bare);
    ASSERT_EQ(m.count(kSize), 1u);
    EXPECT_GT(m[kSize].rm_value.val_uint64, 0u);
    EXPECT_LT(m[kSize].rm_value.val_uint64, 64u * 1024);  // not the tmpfs's
    ASSERT_EQ(h.findMtDir(device.c_str(), &mountDir), kOk);
    EXPECT_EQ(mountDir, bare);
    EXPECT_EQ(h.findLinuxStat(mountDir.c_str(), &measured, device.c_str()), kOk);
    EXPECT_FALSE(measured.covered);
    EXPECT_GT(measured.percentInodesUsed, 0);
}

}  // namespace
