// mountmgrd as an install runs it: the hub monitord (subsystem "qvrmc" of
// the real controller) starts it through its definition file at the first
// command for Zyb.FileSystem, and clients reach it through the hub with the
// command-line programs and a monitoring client.  The partitions are ext2
// and ext3 images on loop devices (tests skip where none can be attached),
// the tables the sandbox's private "/etc/fstab" and "/etc/mtab"; the
// manager runs with the time scale 0.1, so its 60 s poll is one of 6 s.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>

#include "fs_node.h"
#include "sandbox_support.h"

namespace {

using fsnode::kMounts;
using fsnode::program;

std::string Slurp(const std::string& path) { return qvtest::slurp(path); }

// The line of "/proc/mounts" of the device, or "".
std::string MountsLine(const std::string& device) {
    std::istringstream in(Slurp("/proc/mounts"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(device + " ", 0) == 0) return line;
    return "";
}

bool IsSymlink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A monitoring client on the file system of one device (its events return
// the persistent attributes `returned`, comma-separated, when given), or on
// the class's events.
class Watcher {
  public:
    Watcher(const std::string& device, const std::string& expression,
            const std::string& returned = "")
        : Watcher(returned.empty() ? std::vector<std::string>{"-c", "Zyb.FileSystem", "-k", "Dev",
                                                              device, expression}
                                   : std::vector<std::string>{"-c", "Zyb.FileSystem", "-k", "Dev",
                                                              "-a", returned, device, expression}) {
    }
    static Watcher ofClass(const std::string& expression) {
        return Watcher(std::vector<std::string>{"-e", "Zyb.FileSystem", expression});
    }
    Watcher(Watcher&& other) noexcept : log_(other.log_), pid_(other.pid_) { other.pid_ = -1; }
    ~Watcher() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool registered() {
        return qvtest::eventually([&] { return count("registered::") >= 1; }) &&
               count("::0x0\n") >= 1;
    }
    // The values of the attribute's events, in order.
    std::vector<std::string> values(const std::string& attr) const {
        std::vector<std::string> out;
        std::istringstream in(log());
        const std::string mark = "::" + attr + "::";
        for (std::string line; std::getline(in, line);)
            if (size_t at = line.find(mark); at != std::string::npos)
                out.push_back(line.substr(at + mark.size()));
        return out;
    }
    // Waits until the attribute's events end with `tail`.
    bool sawTail(const std::string& attr, const std::vector<std::string>& tail) {
        return qvtest::eventually([&] {
            const std::vector<std::string> v = values(attr);
            return v.size() >= tail.size() &&
                   std::equal(tail.begin(), tail.end(), v.end() - long(tail.size()));
        });
    }
    size_t count(const std::string& text) const { return count_of(log(), text); }
    std::string log() const { return Slurp(log_); }

  private:
    explicit Watcher(std::vector<std::string> args) {
        static int n = 0;
        log_ = "/var/qv/fswatch." + std::to_string(++n) + ".log";
        unlink(log_.c_str());
        args.insert(args.begin(), bin("sensorwatch"));
        pid_ = qvtest::start_logged(args, log_);
    }

    std::string log_;
    pid_t pid_ = -1;
};

// The hub's trace as ringdump shows it.
std::string HubTrace() { return fsnode::shell(bin("ringdump") + " /var/qv/IW/log/mc/trace"); }

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += x + " ";
    return s;
}

class FsHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);  // the controller's own waits
        ASSERT_EQ("", fsnode::prepare(master_, "0.1"));
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        if (const std::string why = fsnode::loopUnavailable(); !why.empty())
            GTEST_SKIP() << "loop devices cannot be attached here (" << why << ")";
        fsnode::fresh();
        std::string why;
        for (const auto& [name, kind] : {std::pair{"a", "ext2"}, {"b", "ext3"}, {"c", "ext2"}}) {
            const std::string dev =
                fsnode::attachImage(fsnode::kImages + "/" + name + ".img", kind, 8, why);
            ASSERT_NE("", dev) << why;
            devices_.push_back(dev);
            fs::create_directories(kMounts + "/" + name);
        }
        // a and b are in the file-system table, c on no table.
        write_file("/etc/fstab", "# the sandbox's own table\n" + devices_[0] + " " + kMounts +
                                     "/a ext2 defaults 1 2\n" + devices_[1] + " " + kMounts +
                                     "/b ext3 nosuid,nodev,ro 0 1\n");
        Symlink();
        hub_ = std::make_unique<Daemon>("qvrmc", "", fsnode::hubEnvironment("0.25"));
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            return program("deflister", {"-c", "Zyb.FileSystem"}).status == 0;
        }));
    }
    void TearDown() override {
        for (const std::string& d : devices_)
            if (const std::string line = MountsLine(d); !line.empty()) {
                std::istringstream in(line);
                std::string dev, dir;
                in >> dev >> dir;
                umount2(dir.c_str(), MNT_DETACH);
            }
        if (hub_) {
            hub_.reset();
            EXPECT_TRUE(stopped("qvrmc"));
            EXPECT_TRUE(fsnode::inoperative("mountmgrd"));
            for (const std::string& f : {fsnode::kOut, fsnode::kHubOut}) {
                EXPECT_EQ("", qvtest::sanitizer_report(f));
            }
        }
        for (const std::string& d : devices_) fsnode::detach(d);
        Symlink();
    }

    static void Symlink() {
        unlink("/etc/mtab");
        unlink("/etc/mtab~");
        ASSERT_EQ(0, symlink("/proc/self/mounts", "/etc/mtab"));
    }
    // "/etc/mtab" as a regular file with the text.
    static void RegularMtab(const std::string& text) {
        unlink("/etc/mtab");
        write_file("/etc/mtab", text);
    }

    static std::string select(const std::string& device) {
        return "Zyb.FileSystem::Dev=='" + device + "'";
    }
    // The listed attributes of the device's file system, as reslister
    // prints them.
    static std::string list(const std::string& device, const std::string& attrs,
                            bool asTestUser = false) {
        const qvtest::RunResult r =
            program("reslister", {"-s", select(device) + "::" + attrs}, asTestUser);
        return r.out + r.err;
    }
    static qvtest::RunResult start(const std::string& device, bool asTestUser = false) {
        return program("resstarter", {"-s", select(device)}, asTestUser);
    }
    static qvtest::RunResult stop(const std::string& device) {
        return program("resstopper", {"-s", select(device)});
    }
    static bool traced(const std::string& text) {
        return qvtest::eventually(
            [&] { return fsnode::managerTrace().find(text) != std::string::npos; });
    }

    static inline pid_t master_ = -1;
    std::unique_ptr<Daemon> hub_;
    std::vector<std::string> devices_;
};

// ---- the first harvest ------------------------------------------------------------------

// One resource per image, with the table's facts; the ext3 image (whose
// compatible features hold more than the journal bit) is ext3; the image
// on no table is served with empty Name and MountPoint.
TEST_F(FsHub, FirstHarvestServesEachImage) {
    const std::string attrs =
        "Vfs::Dev::MountPoint::Name::FsState::DumpInterval::FsckPass::Variety";
    EXPECT_EQ("ext2::" + devices_[0] + "::" + kMounts + "/a::" + kMounts + "/a::clean::1::2::6\n",
              list(devices_[0], attrs));
    EXPECT_EQ("ext3::" + devices_[1] + "::" + kMounts + "/b::" + kMounts + "/b::clean::0::1::6\n",
              list(devices_[1], attrs));
    EXPECT_EQ("ext2::" + devices_[2] + "::::::clean::0::0::6\n", list(devices_[2], attrs));
    // mkfs reserves 5 percent of the blocks.
    const std::string reserved = list(devices_[0], "ReservedBlock");
    EXPECT_GT(std::atoi(reserved.c_str()), 0) << reserved;
}

// ---- online and offline -------------------------------------------------------------------

// resstarter answers after the mount: OpState 2 -> 5 -> 1, the kernel's
// table holds the device, a regular mtab gains its line; resstopper takes
// it back, 6 -> 2, the line gone and that of a device whose name extends
// this one's kept.
TEST_F(FsHub, OnlineAndOfflineMoveTheStateAndTheTable) {
    const std::string dev = devices_[0];
    const std::string other = dev + "9 /var/qv/mnt/other ext2 rw 0 0\n";
    RegularMtab(other);
    Watcher w(dev, "OpState >= 0");
    ASSERT_TRUE(w.registered()) << w.log();
    ASSERT_TRUE(w.sawTail("OpState", {"2"})) << w.log();

    qvtest::RunResult r = start(dev);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // Answered after the mount: the kernel's table holds it already.
    EXPECT_NE("", MountsLine(dev));
    EXPECT_NE(std::string::npos, Slurp("/etc/mtab").find(dev + " " + kMounts + "/a ext2"))
        << Slurp("/etc/mtab");
    EXPECT_TRUE(w.sawTail("OpState", {"2", "5", "1"})) << Join(w.values("OpState"));

    r = stop(dev);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", MountsLine(dev));
    EXPECT_EQ(other, Slurp("/etc/mtab"));
    EXPECT_TRUE(w.sawTail("OpState", {"5", "1", "6", "2"})) << Join(w.values("OpState"));
}

// The table's "nosuid,nodev,ro" holds for the mount the manager makes.
TEST_F(FsHub, TheTablesRestrictionsHoldForTheMount) {
    const qvtest::RunResult r = start(devices_[1]);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const std::string line = MountsLine(devices_[1]);
    ASSERT_NE("", line);
    std::istringstream in(line);
    std::string device, dir, type, options;
    in >> device >> dir >> type >> options;
    EXPECT_EQ(kMounts + "/b", dir);
    EXPECT_EQ("ext3", type);
    for (const char* o : {"ro", "nosuid", "nodev"})
        EXPECT_NE(std::string::npos, ("," + options + ",").find(std::string(",") + o + ","))
            << o << " in " << options;
}

// The table's "noexec", which no attribute keeps, holds for the mount too.
TEST_F(FsHub, TheTablesNoexecHoldsForTheMount) {
    write_file("/etc/fstab", devices_[0] + " " + kMounts + "/a ext2 noexec 1 2\n");
    const qvtest::RunResult r = start(devices_[0]);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    std::istringstream in(MountsLine(devices_[0]));
    std::string device, dir, type, options;
    in >> device >> dir >> type >> options;
    EXPECT_EQ(kMounts + "/a", dir);
    EXPECT_NE(std::string::npos, ("," + options + ",").find(",noexec,")) << options;
}

// A table line naming the partition by its label gives it its mount point
// and its restrictions, as one naming its path does.
TEST_F(FsHub, ALineByLabelNamesItsPartition) {
    const std::string dev = devices_[2];
    ASSERT_EQ("::\n", list(dev, "Name::NoSuid"));
    const std::string link = "/dev/disk/by-label/qvfs-c";
    fs::create_directories("/dev/disk/by-label");
    ASSERT_EQ(0, symlink(dev.c_str(), link.c_str())) << strerror(errno);
    struct Unlink {
        std::string path;
        ~Unlink() { unlink(path.c_str()); }
    } unlinkAtEnd{link};
    write_file("/etc/fstab",
               Slurp("/etc/fstab") + "LABEL=qvfs-c " + kMounts + "/c ext2 nosuid,nodev,ro 0 2\n");
    const qvtest::RunResult r = program("cfgreloader", {"-c", "Zyb.FileSystem"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(kMounts + "/c::nosuid::2\n", list(dev, "Name::NoSuid::FsckPass"));

    EXPECT_EQ(0, start(dev).status);
    std::istringstream in(MountsLine(dev));
    std::string device, dir, type, options;
    in >> device >> dir >> type >> options;
    EXPECT_EQ(kMounts + "/c", dir);
    for (const char* o : {"ro", "nosuid", "nodev"})
        EXPECT_NE(std::string::npos, ("," + options + ",").find(std::string(",") + o + ","))
            << o << " in " << options;
}

// A failed mount is answered as the failure it is: a missing mount point
// (2637-017, 0x130) leaves OpState back at 2; a device mounted already
// (2637-018, 0x131).
TEST_F(FsHub, AFailedOnlineIsAnsweredWithItsError) {
    const std::string dev = devices_[0];
    Watcher w(dev, "OpState >= 0");
    ASSERT_TRUE(w.registered()) << w.log();
    ASSERT_TRUE(w.sawTail("OpState", {"2"})) << w.log();
    fs::remove(kMounts + "/a");
    qvtest::RunResult r = start(dev);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("2637-017")) << r.out << r.err;
    EXPECT_TRUE(w.sawTail("OpState", {"2", "5", "2"})) << Join(w.values("OpState"));
    EXPECT_EQ("", MountsLine(dev));

    fs::create_directories(kMounts + "/a");
    r = start(dev);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = start(dev);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("2637-018")) << r.out << r.err;
    EXPECT_TRUE(w.sawTail("OpState", {"5", "1"})) << Join(w.values("OpState"));
}

// An unmount while a process works inside is refused as busy (2637-018):
// OpState 6 -> 4 -> 1; the file system stays mounted.
TEST_F(FsHub, ABusyOfflineIsRefusedAndStaysOnline) {
    const std::string dev = devices_[0];
    ASSERT_EQ(0, start(dev).status);
    Watcher w(dev, "OpState >= 0");
    ASSERT_TRUE(w.registered()) << w.log();
    ASSERT_TRUE(w.sawTail("OpState", {"1"})) << w.log();
    const pid_t holder = fork();
    if (holder == 0) {
        if (chdir((kMounts + "/a").c_str()) == 0) pause();
        _exit(1);
    }
    ASSERT_TRUE(qvtest::eventually([&] {
        return fs::read_symlink("/proc/" + std::to_string(holder) + "/cwd") == kMounts + "/a";
    }));
    const qvtest::RunResult r = stop(dev);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("2637-018")) << r.out << r.err;
    EXPECT_TRUE(w.sawTail("OpState", {"1", "6", "4", "1"})) << Join(w.values("OpState"));
    EXPECT_NE("", MountsLine(dev));
}

// An offline unmounts the device where the kernel has it, and only it: a
// file system of another device mounted on its stored mount point stays
// (the device itself mounted nowhere: 2637-020, EINVAL), and so does one
// mounted over the device's own (the device held as busy: 2637-018); the
// device mounted elsewhere behind the manager's back is unmounted from there.
TEST_F(FsHub, AnOfflineUnmountsOnlyItsOwnDevice) {
    const std::string dev = devices_[0], other = devices_[2];
    ASSERT_EQ(0, start(dev).status);
    ASSERT_EQ(0, mount("cover", (kMounts + "/a").c_str(), "tmpfs", 0, nullptr));
    qvtest::RunResult covered = stop(dev);
    EXPECT_NE(0, covered.status);
    EXPECT_NE(std::string::npos, (covered.out + covered.err).find("2637-018"))
        << covered.out << covered.err;
    EXPECT_NE("", MountsLine("cover"));
    EXPECT_NE("", MountsLine(dev));
    ASSERT_EQ(0, umount((kMounts + "/a").c_str()));
    covered = stop(dev);
    EXPECT_EQ(0, covered.status) << covered.out << covered.err;
    EXPECT_EQ("", MountsLine(dev));

    ASSERT_EQ(0, mount(other.c_str(), (kMounts + "/a").c_str(), "ext2", 0, nullptr));
    qvtest::RunResult r = stop(dev);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("2637-020")) << r.out << r.err;
    EXPECT_NE(std::string::npos, MountsLine(other).find(" " + kMounts + "/a "))
        << MountsLine(other);
    ASSERT_EQ(0, umount((kMounts + "/a").c_str()));

    fs::create_directories(kMounts + "/elsewhere");
    ASSERT_EQ(0, mount(dev.c_str(), (kMounts + "/elsewhere").c_str(), "ext2", 0, nullptr));
    r = stop(dev);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", MountsLine(dev));
}

// With "/etc/mtab" a symbolic link (the kernel keeps the table) the manager
// leaves it one.
TEST_F(FsHub, ASymlinkMtabStaysASymlink) {
    ASSERT_EQ(0, start(devices_[0]).status);
    EXPECT_TRUE(IsSymlink("/etc/mtab"));
    ASSERT_EQ(0, stop(devices_[0]).status);
    EXPECT_TRUE(IsSymlink("/etc/mtab"));
    EXPECT_FALSE(fs::exists("/etc/mtab~"));
}

// ---- monitoring ----------------------------------------------------------------------------

// OpState, polled every 60 s (6 s here), is reported only when it changed;
// PercentTotUsed at the interval the hub gives; ConfigChanged 1 once after
// a refresh's harvest found the file system mounted (MountDir, Permissions
// and the others changed).
TEST_F(FsHub, MonitoringReportsChangesAndUsage) {
    const std::string dev = devices_[0];
    Watcher state(dev, "OpState >= 0");
    Watcher used(dev, "PercentTotUsed >= 0");
    Watcher changed(dev, "ConfigChanged == 1");
    ASSERT_TRUE(state.registered() && used.registered() && changed.registered())
        << state.log() << used.log() << changed.log();
    ASSERT_TRUE(state.sawTail("OpState", {"2"})) << state.log();
    // Two polls of the usage come; the unchanged state is not reported.
    ASSERT_TRUE(qvtest::eventually([&] { return used.values("PercentTotUsed").size() >= 3; }))
        << used.log();
    EXPECT_EQ(1u, state.values("OpState").size()) << state.log();

    // Mounted behind the manager's back: the poll sees it.
    ASSERT_EQ(0, mount(dev.c_str(), (kMounts + "/a").c_str(), "ext2", 0, nullptr));
    EXPECT_TRUE(state.sawTail("OpState", {"2", "1"})) << Join(state.values("OpState"));
    EXPECT_EQ(0u, changed.values("ConfigChanged").size());
    const qvtest::RunResult r = program("cfgreloader", {"-c", "Zyb.FileSystem"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(changed.sawTail("ConfigChanged", {"1"})) << changed.log() << fsnode::managerTrace();
    EXPECT_EQ(kMounts + "/a::rw\n", list(dev, "MountDir::Permissions"));
    // One report of the change, however many polls follow: two more polls
    // of the usage span at least one of the state.
    const size_t polls = used.values("PercentTotUsed").size();
    ASSERT_TRUE(qvtest::eventually([&] {
        return used.values("PercentTotUsed").size() >= polls + 2;
    })) << used.log();
    EXPECT_EQ(1u, changed.values("ConfigChanged").size()) << changed.log();
}

// A harvest that changed persistent attributes writes them at once and
// notifies a client that asked for them in one notification, before the
// ConfigChanged 1 that follows: its one event returns both new values.
TEST_F(FsHub, AHarvestsChangeIsNotifiedOnceWithItsValues) {
    const std::string dev = devices_[0];
    Watcher changed(dev, "ConfigChanged == 1", "Permissions,MountDir");
    Watcher used(dev, "PercentTotUsed >= 0");
    ASSERT_TRUE(changed.registered() && used.registered()) << changed.log() << used.log();
    ASSERT_EQ("rw::\n", list(dev, "Permissions::MountDir"));

    // The table now makes it read-only, and it is mounted so.
    write_file("/etc/fstab", devices_[0] + " " + kMounts + "/a ext2 ro 1 2\n" + devices_[1] + " " +
                                 kMounts + "/b ext3 nosuid,nodev,ro 0 1\n");
    ASSERT_EQ(0, mount(dev.c_str(), (kMounts + "/a").c_str(), "ext2", MS_RDONLY, nullptr));
    const qvtest::RunResult r = program("cfgreloader", {"-c", "Zyb.FileSystem"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(
        changed.sawTail("ConfigChanged", {"1::MountDir::" + kMounts + "/a::Permissions::ro"}))
        << changed.log() << fsnode::managerTrace();
    EXPECT_EQ("ro::" + kMounts + "/a\n", list(dev, "Permissions::MountDir"));
    // Later polls (two of the usage span one of the state) and a refresh
    // that finds nothing new bring no second event.
    ASSERT_EQ(0, program("cfgreloader", {"-c", "Zyb.FileSystem"}).status);
    const size_t polls = used.values("PercentTotUsed").size();
    ASSERT_TRUE(qvtest::eventually([&] {
        return used.values("PercentTotUsed").size() >= polls + 2;
    })) << used.log();
    EXPECT_EQ(1u, changed.values("ConfigChanged").size()) << changed.log();
    // The hub heard of both in one notification of persistent values.
    EXPECT_EQ(1u, count_of(HubTrace(), "notification 0x2004")) << HubTrace();
}

// A file system mounted over the device's directory is not taken for the
// device's: a refresh keeps the Size and BlockSize stored, and its usage is
// not the other one's (0, as for no figure).
TEST_F(FsHub, AFileSystemCoveredByAnotherMountKeepsItsFigures) {
    const std::string dev = devices_[0];
    ASSERT_EQ(0, start(dev).status);
    ASSERT_EQ(0, program("cfgreloader", {"-c", "Zyb.FileSystem"}).status);
    const std::string figures = list(dev, "Size::BlockSize");
    ASSERT_EQ("::1024\n", figures.substr(std::min(figures.size(), figures.find("::")))) << figures;
    // The cover is half full, the device's file system nearly empty.
    ASSERT_EQ(0, mount("cover", (kMounts + "/a").c_str(), "tmpfs", 0, "size=1m"));
    write_file(kMounts + "/a/half", std::string(512 * 1024, 'x'));
    ASSERT_EQ(0, program("cfgreloader", {"-c", "Zyb.FileSystem"}).status);
    EXPECT_EQ(figures, list(dev, "Size::BlockSize"));
    EXPECT_EQ(kMounts + "/a::0\n", list(dev, "MountDir::PercentTotUsed"));
    EXPECT_EQ(0, umount((kMounts + "/a").c_str()));
}

// A loop device detached, then a refresh: the resource goes, once, also
// while it is monitored, and a client of the class's ResourceUndefined
// hears of it once.
TEST_F(FsHub, AVanishedPartitionIsRemovedByARefresh) {
    ASSERT_NE("", list(devices_[2], "Dev"));
    // Monitored: its monitor entry goes with it.
    Watcher w(devices_[2], "PercentTotUsed >= 0");
    ASSERT_TRUE(w.registered()) << w.log();
    Watcher undefined = Watcher::ofClass("ResourceUndefined");
    ASSERT_TRUE(undefined.registered()) << undefined.log();
    fsnode::detach(devices_[2]);
    const std::string gone = devices_[2];
    devices_.pop_back();
    const qvtest::RunResult r = program("cfgreloader", {"-c", "Zyb.FileSystem"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(traced("to be deleted."));
    const qvtest::RunResult listed = program("reslister", {"-s", select(gone) + "::Dev"});
    EXPECT_EQ("", listed.out) << listed.err;
    ASSERT_EQ(0, program("cfgreloader", {"-c", "Zyb.FileSystem"}).status);
    EXPECT_EQ(1u, count_of(fsnode::managerTrace(), "to be deleted."));
    EXPECT_TRUE(qvtest::eventually([&] {
        return undefined.count("event::Zyb.FileSystem::ResourceUndefined") >= 1;
    })) << undefined.log();
    // The others stay; the second refresh removed nothing, and a report it
    // made would have come by the time this list is answered.
    EXPECT_EQ(devices_[0] + "\n", list(devices_[0], "Dev"));
    EXPECT_EQ(1u, undefined.count("event::Zyb.FileSystem::ResourceUndefined")) << undefined.log();
}

// ---- requests --------------------------------------------------------------------------------

// What clients may not do, as one table of requests and the error each
// gets; qvtest1's online is refused by the hub and reaches no mount.
TEST_F(FsHub, RequestsTheManagerRefuses) {
    const std::string dev = devices_[0];
    const struct {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        bool asTestUser;
        std::string expected;  // part of the output
    } cases[] = {
        {"a get of an attribute of another variety",
         "reslister",
         {"-s", select(dev) + "::Log"},
         false,
         "**NA**"},
        {"a set of a read-only attribute",
         "reschanger",
         {"-s", select(dev) + "::Name::x"},
         false,
         "::65541::"},  // 0x10005
        {"qvtest1 brings it online", "resstarter", {"-s", select(dev)}, true, "2610-418"},
    };
    for (const auto& c : cases) {
        const qvtest::RunResult r = program(c.program, c.args, c.asTestUser);
        EXPECT_NE(std::string::npos, (r.out + r.err).find(c.expected)) << c.what << ":\n"
                                                                       << r.out << r.err;
    }
    EXPECT_EQ("", MountsLine(dev));
    EXPECT_EQ(std::string::npos, fsnode::managerTrace().find("requested to be mounted"));
    EXPECT_EQ(kMounts + "/a\n", list(dev, "Name"));
}

}  // namespace
