// mountmgrd's harvest without root: the superblock probe over crafted blocks
// and real mkfs images, the table parsers over fixture texts, the facts and
// values a partition gets from them, the usage figures, the list comparison,
// the change pick-out, and the append and rewrite of a regular mount table
// (copies in a temporary directory).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FsHarvest.h"
#include "fs_fixture.h"
#include "qvtest/testsupport.h"

namespace {

using namespace fsharvest;
using fstest::ExtBlock;
using fstest::PassCodeSet;
using fstest::ReiserBlock;

// ---- superblock probe ---------------------------------------------------------

struct ProbeCase {
    const char* what;
    // Stands for the bytes read at each superblock's place. An empty vector is handed to the probe
    // as a null pointer with length 0, as if nothing had been read.
    std::vector<uint8_t> ext;
    std::vector<uint8_t> reiser;
    FsKind kind;
    // Compared as text. An empty string is expected for a kind that is not served and for a state
    // value the probe does not know.
    const char* state;
};

// Each row is one path through the probe's choice. The compat bit 0x4 makes ext3 of ext2, while
// incompat bits beyond 0x2 and 0x4 lead to Ext4, the kind that is not served: 0x2c2 is 0x200 +
// 0x80 + 0x40 + 0x2. A row that gives no state has 0 there, which reads as "not clean".
TEST(FsProbe, KindsOfCraftedBlocks) {
    std::vector<uint8_t> garbage(kExtSuperSize);
    // A fixed pattern, so a failure repeats. At the ext magic's place it gives 56 * 37 + 11 =
    // 2083, low byte 0x23, and then 0x48: the word 0x4823 is neither 0xEF53 nor 0xEF51. Byte 52,
    // where a reiserfs magic would begin, is 0x8f and not 'R'.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
    // A valid block with its last byte cut off. Its magic is intact, so the length alone must make
    // the probe refuse it; the reiserfs block below is cut the same way.
    std::vector<uint8_t> shortExt = ExtBlock({});
    shortExt.resize(kExtSuperSize - 1);
    std::vector<uint8_t> shortReiser = ReiserBlock("ReIsEr2Fs", 1);
    shortReiser.resize(kReiserSuperSize - 1);

    // The "reiserfs 3.6" row pairs a garbage ext block with a good reiserfs one: an ext block that
    // was read but not recognised must not end the search.
    const ProbeCase cases[] = {
        {"ext2", ExtBlock({.state = 1}), {}, FsKind::Ext2, "clean"},
        {"ext2, old magic", ExtBlock({.magic = 0xEF51}), {}, FsKind::Ext2, "not clean"},
        // Current mkfs sets further compatible bits beside the journal.
        {"ext3, journal among others",
         ExtBlock({.compat = 0x4 | 0x8 | 0x10 | 0x20}),
         {},
         FsKind::Ext3,
         "not clean"},
        {"ext2 with other compat bits",
         ExtBlock({.compat = 0x8 | 0x10 | 0x20}),
         {},
         FsKind::Ext2,
         "not clean"},
        {"ext3 that needs recovery",
         ExtBlock({.compat = 0x4, .incompat = 0x2 | 0x4}),
         {},
         FsKind::Ext3,
         "not clean"},
        {"ext4: extents, 64-bit, flex groups",
         ExtBlock({.compat = 0x4, .incompat = 0x2c2}),
         {},
         FsKind::Ext4,
         ""},
        {"external journal device", ExtBlock({.incompat = 0x8}), {}, FsKind::Ext4, ""},
        {"reiserfs 3.5", {}, ReiserBlock("ReIsErFs", 1), FsKind::Reiserfs, "clean"},
        {"reiserfs 3.6", garbage, ReiserBlock("ReIsEr2Fs", 2), FsKind::Reiserfs, "not clean"},
        {"reiserfs, unknown state", {}, ReiserBlock("ReIsEr2Fs", 7), FsKind::Reiserfs, ""},
        {"reiserfs 3.6 with relocated journal", {}, ReiserBlock("ReIsEr3Fs", 1), FsKind::None, ""},
        {"short ext block", shortExt, {}, FsKind::None, ""},
        {"short reiserfs block", {}, shortReiser, FsKind::None, ""},
        {"garbage", garbage, garbage, FsKind::None, ""},
        {"nothing read", {}, {}, FsKind::None, ""},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The null pointer is passed explicitly because data() of an empty vector may or may not
        // be null.
        Superblock sb =
            probeSuperblock(c.ext.empty() ? nullptr : c.ext.data(), c.ext.size(),
                            c.reiser.empty() ? nullptr : c.reiser.data(), c.reiser.size());
        EXPECT_EQ(sb.kind, c.kind);
        // The state is a C string, so the characters are compared and not the pointers.
        EXPECT_STREQ(sb.state, c.state);
    }
}

// Values are picked so that a wrong width, sign or byte order shows. 0x01020304 lies in the block
// as 04 03 02 01 and would read as 0x04030201 the other way round.
TEST(FsProbe, ExtFiguresAreReadLittleEndian) {
    // The block is a temporary that is gone after this statement. The texts in sb are read later,
    // so they must not point into it.
    Superblock sb = probeSuperblock(ExtBlock({.reserved = 0x01020304,
                                              .mountCount = 0xfffe,
                                              .maxMountCount = -1,
                                              .state = 1,
                                              .errors = 2})
                                        .data(),
                                    kExtSuperSize, nullptr, 0);
    EXPECT_EQ(sb.kind, FsKind::Ext2);
    EXPECT_EQ(sb.reservedBlocks, 0x01020304u);
    // 0xfffe is 65534 here: the mount count is unsigned and would come out as -2 if it were read
    // like the maximum below.
    EXPECT_EQ(sb.mountCount, 0xfffeu);
    // Stored as the 16-bit word 0xffff. It has to be sign-extended to -1, not widened to 65535.
    EXPECT_EQ(sb.maxMountCount, -1);
    EXPECT_STREQ(sb.errors, "remount-ro");
    // 1 to 3 have a text; 0 and 9 lie on either side of that range and must give an empty one.
    const std::pair<uint16_t, const char*> errors[] = {
        {1, "continue"}, {2, "remount-ro"}, {3, "panic"}, {0, ""}, {9, ""}};
    for (auto [value, text] : errors) {
        Superblock e =
            probeSuperblock(ExtBlock({.errors = value}).data(), kExtSuperSize, nullptr, 0);
        EXPECT_STREQ(e.errors, text) << value;
    }
    // State 0 reads as "not clean" and 1 as "clean" in the cases above. 3 is neither and gives no
    // text rather than a guess.
    Superblock unknownState =
        probeSuperblock(ExtBlock({.state = 3}).data(), kExtSuperSize, nullptr, 0);
    EXPECT_STREQ(unknownState.state, "");
}

// What current mkfs writes, read from an image file as from a device.
TEST(FsProbe, RealMkfsImages) {
    fstest::TempDir dir;
    const std::pair<const char*, FsKind> tools[] = {
        {"mkfs.ext2", FsKind::Ext2}, {"mkfs.ext3", FsKind::Ext3}, {"mkfs.ext4", FsKind::Ext4}};
    // One image per tool, so that a leftover superblock of one cannot be taken for the next one's.
    for (auto [tool, kind] : tools) {
        SCOPED_TRACE(tool);
        std::string image = dir.path + "/" + tool + ".img";
        // truncate() works on an existing file, so an empty one is made first and then extended to
        // 4 << 20 = 4194304 bytes. That also covers the reiserfs block's place at 65536.
        fstest::WriteFile(image, "");
        ASSERT_EQ(truncate(image.c_str(), 4 << 20), 0);
        // The sbin directories are named because a user's own PATH often lacks them. -F lets mkfs
        // write to a regular file.
        qvtest::RunResult r =
            qvtest::run({tool, "-q", "-F", image}, {"PATH=/usr/sbin:/sbin:/usr/bin:/bin"});
        // 127 is the usual status for a command that was not found. GTEST_SKIP returns from the
        // whole test, so the tools after this one are not tried either; the directory is still
        // removed.
        if (r.status == 127 || r.status < 0) GTEST_SKIP() << tool << " cannot be run here";
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        int fd = open(image.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ProbeReads reads;
        Superblock sb = probeDevice(fd, &reads);
        close(fd);
        EXPECT_TRUE(reads.extRead);
        EXPECT_EQ(sb.kind, kind);
        // The crafted ext4 block has an empty state because the kind is not served, so the state
        // and error texts are asked for ext2 and ext3 alone.
        if (kind != FsKind::Ext4) {
            EXPECT_STREQ(sb.state, "clean");
            EXPECT_STREQ(sb.errors, "continue");
        }
    }
}

// The ext block would fill bytes 1024 to 2047, but the file ends at 1500: 476 bytes are there and
// a part of a block must not count as read. The reiserfs place at 65536 is past the end
// altogether.
TEST(FsProbe, ShortImageReadsAsNothing) {
    fstest::TempDir dir;
    std::string path = dir.path + "/short.img";
    fstest::WriteFile(path, std::string(1500, '\0'));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ProbeReads reads;
    Superblock sb = probeDevice(fd, &reads);
    close(fd);
    EXPECT_EQ(sb.kind, FsKind::None);
    EXPECT_FALSE(reads.extRead);
    // Tried and read are separate facts: the probe went on to the second place after the first
    // read fell short, and got nothing there either.
    EXPECT_TRUE(reads.reiserTried);
    EXPECT_FALSE(reads.reiserRead);
}

// ---- table texts ----------------------------------------------------------------

TEST(FsTables, PartitionLines) {
    // A null name means the line is refused. The heading fails as its first field is no number,
    // "sda" as it does not end in a digit, -1 as no sign is allowed, and "../etc1" as it would
    // lead out of /dev. The newline after loop0 counts as white space and does not become part of
    // the name.
    const std::pair<const char*, const char*> cases[] = {
        {"major minor  #blocks  name", nullptr},
        {"", nullptr},
        {"   8        0  976762584 sda", nullptr},  // a whole disk
        {"   8        1     524288 sda1", "sda1"},
        {"   7        0       4096 loop0\n", "loop0"},
        {" 259        1  500107608 nvme0n1p1", "nvme0n1p1"},
        {"   8        1          x sda1", nullptr},
        {"   8        1     524288", nullptr},
        {"   8       -1     524288 sda1", nullptr},
        {"   8        1     524288 ../etc1", nullptr},
    };
    for (auto [line, name] : cases) {
        SCOPED_TRACE(line);
        PartitionLine p;
        bool ok = parsePartitionLine(line, &p);
        EXPECT_EQ(ok, name != nullptr);
        // The name is looked at on success only, since a refused line leaves p as it was.
        if (ok) {
            EXPECT_EQ(p.name, name);
        }
    }
    // The name has 301 characters and ends in a digit, so nothing but its length can refuse it.
    // The limit is five below the device field's, to leave room for "/dev/".
    std::string longName = "   8 1 10 " + std::string(300, 'a') + "1";
    PartitionLine p;
    EXPECT_FALSE(parsePartitionLine(longName.c_str(), &p));
}

TEST(FsTables, MountLines) {
    struct Case {
        std::string line;
        // Empty when the parser must refuse the line.
        std::optional<MountLine> want;
    };
    // Tests both sides of the device width: "/dev/" and 250 of these characters make 255, which is
    // accepted, while "/dev/" and all of them make 260, which is not.
    const std::string at255(255, 'd');
    // An escape is three octal digits: \040 is 4 * 8 = 32, a space, and \134 is 64 + 3 * 8 + 4 =
    // 92, a backslash. In "\9b" too few characters follow for an escape, and \000 would be a zero
    // byte, so both stay as written. The word "trailing" is a seventh field and is not looked at.
    // In the last rows a mount point, device, type or option list is too long, which refuses the
    // whole line.
    const Case cases[] = {
        {"/dev/sda1 /home ext3 rw,nosuid 1 2",
         MountLine{"/dev/sda1", "/home", "ext3", "rw,nosuid", 1, 2}},
        {"  /dev/sda1\t/home  ext2 defaults 0 0  trailing",
         MountLine{"/dev/sda1", "/home", "ext2", "defaults", 0, 0}},
        // Current tables leave the last two fields off.
        {"/dev/sda1 /home ext3 defaults",
         MountLine{"/dev/sda1", "/home", "ext3", "defaults", 0, 0}},
        {"/dev/sda1 /home ext3 defaults 1",
         MountLine{"/dev/sda1", "/home", "ext3", "defaults", 1, 0}},
        {"/dev/sda1 /mnt/my\\040disk ext3 rw 0 0",
         MountLine{"/dev/sda1", "/mnt/my disk", "ext3", "rw", 0, 0}},
        {"/dev/sda1 /mnt/a\\134b ext3 rw 0 0",
         MountLine{"/dev/sda1", "/mnt/a\\b", "ext3", "rw", 0, 0}},
        {"/dev/sda1 /mnt/a\\9b ext3 rw 0 0",
         MountLine{"/dev/sda1", "/mnt/a\\9b", "ext3", "rw", 0, 0}},
        {"/dev/sda1 /mnt/a\\000b ext3 rw 0 0",
         MountLine{"/dev/sda1", "/mnt/a\\000b", "ext3", "rw", 0, 0}},
        {"/dev/" + at255.substr(5) + " /x ext2 rw 0 0",
         MountLine{"/dev/" + at255.substr(5), "/x", "ext2", "rw", 0, 0}},
        {"# /dev/sda1 /home ext3 rw 0 0", std::nullopt},
        {"#/dev/sda1 /home ext3 rw 0 0", std::nullopt},
        {"", std::nullopt},
        {"/dev/sda1 /home ext3", std::nullopt},
        {"/dev/sda1 /home ext3 rw x 0", std::nullopt},
        {"/dev/sda1 /home ext3 rw -1 0", std::nullopt},
        {"/dev/sda1 /" + std::string(300, 'm') + " ext3 rw 0 0", std::nullopt},
        {"/dev/" + at255 + " /x ext2 rw 0 0", std::nullopt},
        {"/dev/sda1 /x " + std::string(32, 't') + " rw 0 0", std::nullopt},
        {"/dev/sda1 /x ext2 " + std::string(100, 'o') + " 0 0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        MountLine got;
        bool ok = parseMountLine(c.line.c_str(), &got);
        // Ends the test on a mismatch: going on with an accepted line that should have been
        // refused would read through an empty optional.
        ASSERT_EQ(ok, c.want.has_value());
        if (!ok) continue;
        EXPECT_EQ(got.device, c.want->device);
        EXPECT_EQ(got.mountPoint, c.want->mountPoint);
        EXPECT_EQ(got.type, c.want->type);
        EXPECT_EQ(got.options, c.want->options);
        EXPECT_EQ(got.dump, c.want->dump);
        EXPECT_EQ(got.pass, c.want->pass);
    }
}

// Five lines go in and three come out: proc and ext4 are not served types. The last line has no
// newline and must still be taken.
TEST(FsTables, ServedLinesOnlyAndOptionsAsWords) {
    std::vector<MountLine> lines = parseMountTable(
        "proc /proc proc rw 0 0\n"
        "/dev/sda1 / ext3 rw,errors=remount-ro 0 0\n"
        "/dev/sda2 /boot ext2 ro 0 0\n"
        "/dev/sda3 /data ext4 rw 0 0\n"
        "/dev/sda5 /r reiserfs rw 0 0");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].device, "/dev/sda1");
    EXPECT_EQ(lines[2].type, "reiserfs");
    EXPECT_TRUE(hasOption("rw,nosuid,nodev", "nodev"));
    // Options match as whole words between commas: "nosuid" contains "suid", and
    // "errors=remount-ro" ends in "ro", yet neither is a match.
    EXPECT_FALSE(hasOption("rw,nosuid", "suid"));
    EXPECT_FALSE(hasOption("rw,errors=remount-ro", "ro"));
    // An empty list is looked at as one empty word, which is not "ro".
    EXPECT_FALSE(hasOption("", "ro"));
    // The length 27 is given because a string built from the literal alone would end at the zero
    // byte. The line would then be refused for having too few fields, and the check for a zero
    // byte would not be reached.
    EXPECT_TRUE(parseMountTable(std::string("/dev/sda9 /x\0y ext2 rw 0 0\n", 27)).empty());
}

TEST(FsTables, UnreadableTablesReadAsEmpty) {
    fstest::TempDir dir;
    TableFiles files = dir.files();
    fstest::WriteFile(files.mounts, "/dev/sdb1 /srv ext2 rw 0 0\n");
    MountTables t = readMountTables(files);
    // The lists are empty for a missing table and for one without served lines alike; these flags
    // tell the two apart.
    EXPECT_FALSE(t.fstabRead);
    EXPECT_FALSE(t.mtabRead);
    EXPECT_TRUE(t.mountsRead);
    EXPECT_TRUE(t.fstab.empty());
    ASSERT_EQ(t.mounts.size(), 1u);

    PassCodeSet cs;
    // The Harvester is given paths that point into dir's strings, so dir must stay alive while it
    // is used.
    Harvester h(cs, files);
    std::vector<LinuxEntry> found;
    // mounts is the one table written here. The harvest is expected to fail with kCannotOpen,
    // while findMtDir below still answers from mounts.
    EXPECT_EQ(h.getLinuxNewList(&found), kCannotOpen);
    std::string dirOut = "x";
    EXPECT_EQ(h.findMtDir("/dev/sdb1", &dirOut), kOk);
    EXPECT_EQ(dirOut, "/srv");
    EXPECT_EQ(h.findMtDir("/dev/sdb2", &dirOut), kNotMounted);
    // The answer of the call before, "/srv", must not be left in the caller's string when a device
    // is not mounted.
    EXPECT_EQ(dirOut, "");
    // The same Harvester must now fail, which shows that findMtDir reads the table again on a call
    // and does not keep the earlier text.
    unlink(files.mounts);
    EXPECT_EQ(h.findMtDir("/dev/sdb1", &dirOut), kCannotOpen);
}

// ---- the harvest over fixture texts ---------------------------------------------

// The values of one partition, by attribute id.
using Values = std::map<int, rm_attribute_value_t>;

// count is what describePartition returned, kept beside the map because the map would hide an id
// that came twice.
struct Described {
    int count = 0;
    LinuxAttrData facts;
    Values values;
};

// Runs describePartition on hand-made tables and files its values by id. A Described may be used
// again: the values are cleared here and the facts written anew. The map copies the value structs
// but not the texts behind ptr_char, so those have to outlive v and cs.
void Describe(const MountTables& t, const Superblock& sb, const char* device, int first, int adding,
              Described* d) {
    PassCodeSet cs;
    rm_attribute_value_t v[kMaxHarvestValues];
    d->count = describePartition(cs, t, sb, first, adding, device, device, &d->facts, v);
    d->values.clear();
    for (int i = 0; i < d->count; ++i) {
        // Checked before the value is stored, since the map would quietly replace the first of
        // two.
        EXPECT_EQ(d->values.count(v[i].rm_attribute_id), 0u)
            << "id twice: " << v[i].rm_attribute_id;
        d->values[v[i].rm_attribute_id] = v[i];
    }
}

std::string Text(const Values& v, int id) {
    auto it = v.find(id);
    // Tells an attribute that was not given from one given as an empty text; the cases below
    // expect both.
    if (it == v.end()) return "<absent>";
    EXPECT_EQ(it->second.rm_data_type, QV_CHAR_PTR);
    return it->second.rm_value.ptr_char;
}
uint32_t U32(const Values& v, int id) {
    auto it = v.find(id);
    // A missing id yields a number that no case expects, so the comparison fails without a check
    // of its own.
    return it == v.end() ? 0xdeadbeef : it->second.rm_value.val_uint32;
}

// Stands in for a probed device. The four ext figures are left at their defaults for reiserfs; 51,
// 3 and -1 come back in the checks on /dev/sdb1.
Superblock Sb(FsKind kind) {
    Superblock sb;
    sb.kind = kind;
    sb.state = "clean";
    if (kind != FsKind::Reiserfs) {
        sb.errors = "continue";
        sb.reservedBlocks = 51;
        sb.mountCount = 3;
        sb.maxMountCount = -1;
    }
    return sb;
}

TEST(FsHarvestFixtures, PartitionsAsTablesDescribeThem) {
    fstest::TempDir dir;
    const std::string mnt = dir.path;  // a real directory, so statfs answers
    MountTables t;
    // sdb1 and sdb5 are in fstab only, sdb2 in both tables on different directories, sdb6 in the
    // kernel's list only, and sdb3 in neither.
    t.fstab = parseMountTable("/dev/sdb1 " + mnt + " ext3 nosuid,nodev,ro 1 2\n" +
                              "/dev/sdb2 /srv/two ext2 defaults 0 1\n" +
                              "/dev/sdb5 /srv/five ext2 rw 0 0\n");
    t.mounts = parseMountTable("/dev/sdb2 " + mnt + " ext2 rw,nosuid,relatime 0 0\n" +
                               "/dev/sdb6 " + mnt + " reiserfs ro 0 0\n");

    struct Case {
        const char* device;
        FsKind kind;
        int first, adding;
        int count;
        std::map<int, std::string> texts;
        // Whether Size and BlockSize are among the values. They are expected when the partition is
        // mounted, or when first or adding is set.
        bool sized;
    };
    // The counts follow from what is left out. An ext partition has 19 values; without Size and
    // BlockSize it has 17. A reiserfs lacks the four ext figures, so 19 - 4 = 15.
    const Case cases[] = {
        // Not mounted: the table's mount point, and its restrictions kept
        // for the next mount.
        {"/dev/sdb1",
         FsKind::Ext3,
         0,
         1,
         19,
         {{kName, mnt},
          {kMountPoint, mnt},
          {kVfs, "ext3"},
          {kMountDir, ""},
          {kPermissions, "ro"},
          {kNoDev, "nodev"},
          {kNoSuid, "nosuid"},
          {kErrorsBehavior, "continue"},
          {kFsState, "clean"}},
         true},
        // Mounted: what the kernel says now, "defaults" filling the rest.
        {"/dev/sdb2",
         FsKind::Ext2,
         0,
         0,
         19,
         {{kName, "/srv/two"},
          {kMountDir, mnt},
          {kPermissions, "rw"},
          {kNoDev, "dev"},
          {kNoSuid, "nosuid"}},
         true},
        // An update of an unmounted one leaves Size and BlockSize alone.
        {"/dev/sdb5",
         FsKind::Ext2,
         0,
         0,
         17,
         {{kName, "/srv/five"}, {kMountDir, ""}, {kPermissions, "rw"}, {kNoDev, ""}, {kNoSuid, ""}},
         false},
        // On no table: present but empty name and mount point.
        {"/dev/sdb3",
         FsKind::Ext3,
         0,
         1,
         19,
         {{kName, ""}, {kMountPoint, ""}, {kMountDir, ""}, {kVfs, "ext3"}, {kPermissions, ""}},
         true},
        {"/dev/sdb3", FsKind::Ext3, 1, 0, 19, {{kName, ""}}, true},
        {"/dev/sdb3", FsKind::Ext3, 0, 0, 17, {{kName, ""}}, false},
        // reiserfs: no ext figures; the name from the kernel's list.
        {"/dev/sdb6",
         FsKind::Reiserfs,
         0,
         0,
         15,
         {{kName, mnt}, {kVfs, "reiserfs"}, {kErrorsBehavior, "<absent>"}, {kPermissions, "ro"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " first=" + std::to_string(c.first) +
                     " adding=" + std::to_string(c.adding));
        Described d;
        Describe(t, Sb(c.kind), c.device, c.first, c.adding, &d);
        EXPECT_EQ(d.count, c.count);
        EXPECT_EQ(Text(d.values, kDev), c.device);
        for (auto& [id, text] : c.texts) EXPECT_EQ(Text(d.values, id), text) << "id " << id;
        // Size and BlockSize come or stay away together, so both are compared with the same flag.
        EXPECT_EQ(d.values.count(kSize), c.sized ? 1u : 0u);
        EXPECT_EQ(d.values.count(kBlockSize), c.sized ? 1u : 0u);
        EXPECT_EQ(U32(d.values, kVariety), kHarvestVariety);
        EXPECT_EQ(U32(d.values, kResourceType), kHarvestResourceType);
        // The mounted cases sit on the temporary directory, where statfs succeeds; the figures
        // depend on the machine, so they are merely asked to be above 0.
        if (d.facts.mounted) {
            EXPECT_EQ(d.facts.opState, 1u);
            EXPECT_GT(d.values[kSize].rm_value.val_uint64, 0u);
            EXPECT_GT(U32(d.values, kBlockSize), 0u);
        }
    }
    // The figures of the ext table and the mount table.
    Described d;
    Describe(t, Sb(FsKind::Ext3), "/dev/sdb1", 0, 1, &d);
    EXPECT_EQ(U32(d.values, kReservedBlock), 51u);
    EXPECT_EQ(U32(d.values, kMountCount), 3u);
    // The type matters as much as the value: -1 sent as an unsigned number would be read as
    // 4294967295.
    EXPECT_EQ(d.values[kMaxMntCount].rm_data_type, QV_INT32);
    EXPECT_EQ(d.values[kMaxMntCount].rm_value.val_int32, -1);
    // From the "1 2" that ends sdb1's fstab line.
    EXPECT_EQ(U32(d.values, kDumpInterval), 1u);
    EXPECT_EQ(U32(d.values, kFsckPass), 2u);
    EXPECT_EQ(d.values[kSize].rm_data_type, QV_UINT64);
    // Not mounted but being added: Size is present, and 0 because there is no mount to measure.
    EXPECT_EQ(d.values[kSize].rm_value.val_uint64, 0u);
}

// The root is found through "/etc/mtab"'s "/" line although the kernel names
// its device "/dev/root"; only the root line of mtab counts.
TEST(FsHarvestFixtures, RootThroughMtabLine) {
    MountTables t;
    // mtab lists /var as well. sda7 must still come out as not mounted below, because the kernel's
    // list has no line for it.
    t.mtab = parseMountTable(
        "/dev/sda1 / ext3 rw,errors=remount-ro 0 1\n"
        "/dev/sda7 /var ext3 rw 0 2\n");
    t.mounts = parseMountTable("/dev/root / ext3 rw,relatime 0 0\n");
    Described d;
    Describe(t, Sb(FsKind::Ext3), "/dev/sda1", 0, 0, &d);
    EXPECT_TRUE(d.facts.mounted);
    EXPECT_EQ(Text(d.values, kMountDir), "/");
    EXPECT_EQ(Text(d.values, kName), "/");
    EXPECT_EQ(Text(d.values, kPermissions), "rw");
    // The pass is 1 in mtab's root line and 0 in the kernel's, so this value shows that the mtab
    // line was used.
    EXPECT_EQ(U32(d.values, kFsckPass), 1u);
    // d still holds the root's facts, so this also shows that a second call resets mounted.
    Describe(t, Sb(FsKind::Ext3), "/dev/sda7", 0, 0, &d);
    EXPECT_FALSE(d.facts.mounted);

    // The same rule through files and findMtDir: sda1 is looked up, the kernel's list says
    // /dev/root, and mtab's "/" line joins the two.
    fstest::TempDir dir;
    TableFiles files = dir.files();
    fstest::WriteFile(files.mtab, "/dev/sda1 / ext3 rw 0 1\n");
    fstest::WriteFile(files.mounts, "/dev/root / ext3 rw 0 0\n");
    PassCodeSet cs;
    Harvester h(cs, files);
    std::string mountDir;
    EXPECT_EQ(h.findMtDir("/dev/sda1", &mountDir), kOk);
    EXPECT_EQ(mountDir, "/");
}

// Many partitions: the lists grow as needed, and each gets its own line.
TEST(FsHarvestFixtures, TwoHundredPartitions) {
    fstest::Fixture fx = fstest::MakeFixture(200, "/srv/fs");
    // The fixture also has a heading, a blank line and the whole disk "fx". None of them is a
    // partition line, so exactly 200 are left.
    std::vector<std::string> devices = listPartitionDevices(fx.partitions);
    ASSERT_EQ(devices.size(), 200u);
    MountTables t;
    t.fstab = parseMountTable(fx.fstab);
    t.mounts = parseMountTable(fx.mounts);
    ASSERT_EQ(t.fstab.size(), 200u);
    for (size_t i = 0; i < devices.size(); ++i) {
        Described d;
        // Index i is partition i + 1, and the fixture gives odd numbers ext2, so an even index is
        // ext2 here too.
        Describe(t, Sb(i % 2 ? FsKind::Ext3 : FsKind::Ext2), devices[i].c_str(), 1, 1, &d);
        // An ext partition with first and adding set has the largest set of values, which must
        // just fill the array.
        ASSERT_EQ(d.count, kMaxHarvestValues);
        ASSERT_EQ(Text(d.values, kName), "/srv/fs" + std::to_string(i + 1));
    }
    std::vector<LinuxEntry> found(200);
    std::vector<SaveEntry> stored(200);
    for (size_t i = 0; i < 200; ++i) {
        found[i].deviceUtf8 = devices[i];
        // Stored entries are shifted by 50 places, so stored[0] is devices[50] and stored[199] is
        // devices[49]. Equal positions hold different devices, and a comparison by position would
        // fail.
        stored[i].dev = devices[(i + 50) % 200 + 0];
        stored[i].handle.id.id1 = uint32_t(i);
    }
    // Replaces devices[50], that is /dev/fx51. One device is now found but not stored, and one is
    // stored but not found.
    stored[0].dev = "/dev/gone";
    std::vector<size_t> additions;
    std::vector<qv_resource_handle_t> deletions;
    compareList(found, stored, &additions, &deletions);
    ASSERT_EQ(additions.size(), 1u);
    // Additions are indexes into found, whereas deletions are the handles of stored entries; the
    // deleted one is stored[0], with id1 of 0.
    EXPECT_EQ(found[additions[0]].deviceUtf8, devices[50]);
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].id.id1, 0u);
}

// A line with a 300-character mount point is skipped, not cut into pieces
// that read as lines of their own.
TEST(FsHarvestFixtures, OverlongMountPointSkipsTheLine) {
    const std::string longDir = "/" + std::string(299, 'm');
    // Device, blank and directory make 310 characters. A reader that took 255 at a time would have
    // cut the line inside the mount point.
    ASSERT_GT(("/dev/sdc1 " + longDir).size(), 255u);
    std::string fstab = "/dev/sdc1 " + longDir + " ext3 rw 0 0\n";
    fstab += "/dev/sdc2 /short ext2 rw 0 0\n";
    MountTables t;
    t.fstab = parseMountTable(fstab);
    ASSERT_EQ(t.fstab.size(), 1u);
    Described d;
    Describe(t, Sb(FsKind::Ext3), "/dev/sdc1", 0, 1, &d);
    // The skipped line must leave sdc1 without any name, not with a shortened one.
    EXPECT_EQ(Text(d.values, kName), "");
    Describe(t, Sb(FsKind::Ext2), "/dev/sdc2", 0, 1, &d);
    EXPECT_EQ(Text(d.values, kName), "/short");

    fstest::TempDir dir;
    TableFiles files = dir.files();
    fstest::WriteFile(files.fstab, fstab);
    // The same text read from a file, the way that also traces a skipped line with the table's
    // path.
    MountTables read = readMountTables(files);
    EXPECT_EQ(read.fstab.size(), 1u);
}

// Lines that name the partition by its file system's UUID or label, or by
// its partition's, give its mount point and restrictions as a line naming
// its path does: the links of fixture by-uuid, by-label, by-partuuid and
// by-partlabel directories lead to fixture device files.  A tag's '/' never
// leads out of its directory, and a line naming the path itself wins over a
// tag line.
TEST(FsHarvestFixtures, UuidAndLabelLinesNameTheirPartition) {
    fstest::TempDir dir;
    TableFiles files = dir.files();
    // files() gives dir.path as the directory of disk links, so a UUID= line is looked up in this
    // by-uuid directory, and the other tags in theirs.
    ASSERT_EQ(mkdir(dir.byUuid.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.byLabel.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.byPartuuid.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.byPartlabel.c_str(), 0755), 0);
    // These files have to exist, sdz3 too: the lookup compares resolved paths, and realpath fails
    // on a link whose target is missing.
    for (const char* dev : {"sdz1", "sdz2", "sdz3", "sdz4", "sdz5", "sdz6", "sdz7"})
        fstest::WriteFile(dir.path + "/" + dev, "");
    ASSERT_EQ(symlink("../sdz1", (dir.byUuid + "/0a1b-c2d3").c_str()), 0);
    // The link's name holds the four characters \x20. The fstab line writes the blank as \040,
    // which is decoded to a blank first and then written as \x20 to find the link.
    ASSERT_EQ(symlink("../sdz2", (dir.byLabel + "/data\\x20disk").c_str()), 0);
    // sdz4 can be reached by this tag and by its path. The tag line comes first in the table with
    // "ro", so the "rw" expected below shows that the path line won.
    ASSERT_EQ(symlink("../sdz4", (dir.byUuid + "/beef").c_str()), 0);
    ASSERT_EQ(symlink("../sdz5", (dir.byLabel + "/quoted").c_str()), 0);
    ASSERT_EQ(symlink("../sdz6", (dir.byPartuuid + "/5a6b7c8d-01").c_str()), 0);
    ASSERT_EQ(symlink("../sdz7", (dir.byPartlabel + "/spare").c_str()), 0);
    // "LABEL=../sdz3" would reach by-label/../sdz3, a real file, if its '/' were used as it
    // stands. Written as \x2f it is a plain name with no link, so sdz3 gets no line.
    fstest::WriteFile(files.fstab,
                      "UUID=0a1b-c2d3 /srv/uuid ext3 nosuid,nodev,ro 1 2\n"
                      "LABEL=data\\040disk /srv/label ext2 nosuid 0 1\n"
                      "LABEL=../sdz3 /srv/escape ext2 ro 0 0\n"
                      "UUID=beef /srv/tag ext3 ro 0 0\n" +
                          dir.path +
                          "/sdz4 /srv/path ext3 rw 0 0\n"
                          "LABEL=\"quoted\" /srv/quoted ext2 nodev 0 0\n"
                          "PARTUUID=5a6b7c8d-01 /srv/partuuid ext3 nosuid,ro 0 0\n"
                          "PARTLABEL=spare /srv/partlabel ext2 nodev 0 0\n");
    const MountTables t = readMountTables(files);
    // All eight lines are served types. The lines that match no device are still parsed and kept;
    // it is the lookup that passes them over.
    ASSERT_EQ(t.fstab.size(), 8u);

    struct Case {
        const char* device;
        const char* name;
        const char* perm;
        const char* noDev;
        const char* noSuid;
    };
    // An empty text means that the line says nothing about that option: "nosuid" alone sets
    // neither the permissions nor nodev.
    const Case cases[] = {
        {"sdz1", "/srv/uuid", "ro", "nodev", "nosuid"},
        {"sdz2", "/srv/label", "", "", "nosuid"},
        {"sdz3", "", "", "", ""},
        {"sdz4", "/srv/path", "rw", "", ""},
        {"sdz5", "/srv/quoted", "", "nodev", ""},
        {"sdz6", "/srv/partuuid", "ro", "", "nosuid"},
        {"sdz7", "/srv/partlabel", "", "nodev", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const std::string device = dir.path + "/" + c.device;
        Described d;
        // The superblock is ext3 throughout although some lines say ext2: the line is found by its
        // device, not by its type.
        Describe(t, Sb(FsKind::Ext3), device.c_str(), 0, 1, &d);
        EXPECT_EQ(Text(d.values, kName), c.name);
        EXPECT_EQ(Text(d.values, kPermissions), c.perm);
        EXPECT_EQ(Text(d.values, kNoDev), c.noDev);
        EXPECT_EQ(Text(d.values, kNoSuid), c.noSuid);
        // The result points into t.fstab, so it is good only while the table is alive and
        // unchanged.
        const MountLine* line = findFstabLine(t, device);
        EXPECT_EQ(line != nullptr, *c.name != '\0');
    }
}

// ---- usage figures ----------------------------------------------------------------

TEST(FsUsage, Percentages) {
    struct Case {
        StatFigures s;
        int32_t used, inodes;
        uint64_t kib;
    };
    // Used space is blocks less free, over that plus what is available, rounded up: 900 / (900 +
    // 50) = 94.7 gives 95. Inodes are 75 of 100. The size is 1000 * 4096 / 1024 = 4000. More free
    // than there are counts as none used, and zero totals must not divide by zero. In the last row
    // the sum and the product do not fit 64 bits: the share is still 50, and the size stops at
    // UINT64_MAX.
    const Case cases[] = {
        {{1000, 100, 50, 4096, 100, 25}, 95, 75, 4000},  // 900/950 = 94.7 up
        {{1000, 500, 500, 1024, 10, 10}, 50, 0, 1000},
        {{0, 0, 0, 4096, 0, 0}, 0, 0, 0},           // B = F = A = 0, I = 0
        {{1000, 1000, 0, 4096, 0, 0}, 0, 0, 4000},  // nothing used, no inodes
        {{1000, 0, 0, 512, 7, 0}, 100, 100, 500},   // full; 512-byte blocks
        {{100, 200, 0, 4096, 5, 9}, 0, 0, 400},     // free beyond the counts
        {{UINT64_MAX, 1, UINT64_MAX, 4096, UINT64_MAX, 1}, 50, 100, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.s.blocks) + "/" + std::to_string(c.s.freeBlocks));
        EXPECT_EQ(percentUsed(c.s), c.used);
        EXPECT_EQ(percentInodesUsed(c.s), c.inodes);
        EXPECT_EQ(sizeInKiB(c.s), c.kib);
    }
}

TEST(FsUsage, FailingStatfsIsOfflineWithNoUsage) {
    PassCodeSet cs;
    LinuxAttrData facts;
    // Set to the state of a working mount, so that the failing call has to overwrite it and cannot
    // pass by leaving it alone.
    facts.opState = 1;
    facts.percentUsed = 40;
    // The failure comes back as the errno of statfs, not as one of the harvest's own codes.
    EXPECT_EQ(findLinuxStat(cs, "/nonexistent/mount/dir", &facts), ENOENT);
    EXPECT_EQ(facts.opState, 2u);
    EXPECT_EQ(facts.percentUsed, 0);
    EXPECT_EQ(facts.percentInodesUsed, 0);
    fstest::TempDir dir;
    // The same facts again, this time on a real directory: the offline state of the failure must
    // not stick.
    EXPECT_EQ(findLinuxStat(cs, dir.path.c_str(), &facts), kOk);
    EXPECT_EQ(facts.opState, 1u);
    EXPECT_GT(facts.blockSize, 0u);
}

// ---- list comparison and changes ----------------------------------------------------

TEST(FsCompare, MarksAdditionsAndDeletions) {
    std::vector<LinuxEntry> found(3);
    found[0].deviceUtf8 = "/dev/sda1";
    // Begins with the whole of "/dev/sda1". A comparison by prefix would take it as known and miss
    // the addition.
    found[1].deviceUtf8 = "/dev/sda10";
    found[2].deviceUtf8 = "/dev/sdb1";
    std::vector<SaveEntry> stored(3);
    stored[0].dev = "/dev/sda1";
    stored[0].handle.id.id1 = 1;
    stored[1].dev = "/dev/sda2";
    stored[1].handle.id.id1 = 2;
    stored[1].name = "/gone";
    stored[2].dev = "/dev/sdb1";
    stored[2].handle.id.id1 = 3;
    std::vector<size_t> additions;
    std::vector<qv_resource_handle_t> deletions;
    compareList(found, stored, &additions, &deletions);
    EXPECT_EQ(found[0].mark, kMarkKnown);
    EXPECT_EQ(found[1].mark, kMarkAdd);
    EXPECT_EQ(stored[0].mark, kMarkFound);
    // The marks read differently on the two sides: kMarkKnown on a found entry means it matched,
    // but a stored entry that still has it was not found and is to be deleted.
    EXPECT_EQ(stored[1].mark, kMarkKnown);
    ASSERT_EQ(additions, std::vector<size_t>{1});
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].id.id1, 2u);
}

TEST(FsCompare, UpdatePraPicksEachChangeOnce) {
    // A stored row: all 32 columns, texts as a harvest stored them.
    std::vector<rm_attribute_value_t> row(kFsAttrCount);
    // Fills the row so that the column at index id also carries that id; the cases below then
    // change single columns.
    for (int id = 0; id < kFsAttrCount; ++id) row[id] = valueOfText(id, "");
    row[kName] = valueOfText(kName, "/data");
    row[kMountPoint] = valueOfText(kMountPoint, "/data");
    row[kDev] = valueOfText(kDev, "/dev/sdb1");
    row[kMountDir] = valueOfText(kMountDir, "");
    // Stored as empty, so "rw", and either of "ro" and "rw" in the double case, counts as a
    // change.
    row[kPermissions] = valueOfText(kPermissions, "");
    row[kVariety] = valueOfUint32(kVariety, 6);
    row[kReservedBlock] = valueOfUint32(kReservedBlock, 51);
    rm_attribute_value_t size = valueOfUint64(kSize, 1ull << 33);
    row[kSize] = size;

    struct Case {
        const char* what;
        std::vector<rm_attribute_value_t> found;
        std::vector<int> changed;
    };
    rm_attribute_value_t bigger = size;
    // 2^33 and 2^33 + 2^32 both have 0 in their low half, so a comparison of 32 bits would see no
    // change.
    bigger.rm_value.val_uint64 = (1ull << 33) + (1ull << 32);  // same low 32 bits
    // Each case gives some values of a new harvest and the ids that must be picked, in the order
    // found. An empty Name or MountPoint does not replace a stored one, and the handle and node
    // ids are passed over even when they differ.
    const Case cases[] = {
        {"Permissions and MountDir changed",
         {valueOfText(kName, "/data"), valueOfText(kMountDir, "/data"),
          valueOfText(kPermissions, "rw"), valueOfUint32(kVariety, 6),
          valueOfUint32(kReservedBlock, 51)},
         {kMountDir, kPermissions}},
        {"an empty name takes nothing away",
         {valueOfText(kName, ""), valueOfText(kMountPoint, "")},
         {}},
        {"a new mount point is stored",
         {valueOfText(kName, "/new"), valueOfText(kMountPoint, "/new")},
         {kName, kMountPoint}},
        {"the 64-bit size", {bigger}, {kSize}},
        {"a 32-bit figure", {valueOfUint32(kReservedBlock, 52)}, {kReservedBlock}},
        {"an id found twice counts once",
         {valueOfText(kPermissions, "ro"), valueOfText(kPermissions, "rw")},
         {kPermissions}},
        {"handles and node ids never",
         {valueOfText(kResourceHandle, "x"), valueOfText(kNodeIDs, "y")},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Room for as many as were found is enough, as a found value is picked at most once.
        std::vector<rm_attribute_value_t> changed(c.found.size());
        int n = updatePra(200, int(c.found.size()), row.data(), c.found.data(), changed.data());
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) ids.push_back(changed[i].rm_attribute_id);
        // Compares the order as well as the ids. Which of two values for the same id is picked is
        // left open.
        EXPECT_EQ(ids, c.changed);
    }
}

// ---- "/etc/mtab" ---------------------------------------------------------------------

struct MtabCase : ::testing::Test {
    // Declared before files, which holds pointers into its strings. googletest makes a new fixture
    // for each test, so no test sees another's tables.
    fstest::TempDir dir;
    TableFiles files = dir.files();
};

TEST_F(MtabCase, RemoveMatchesTheDeviceFieldOnly) {
    // hda10 and hda1x both begin with the device to be removed. The odd line has six words, but
    // its fifth is no number, so it does not parse and has to be copied unchanged.
    const std::string table =
        "/dev/hda10 /ten ext2 rw 0 0\n"
        "/dev/hda1 /one ext2 rw 0 0\n"
        "an odd line the table keeps\n"
        "/dev/hda1x /onex ext3 rw 0 0\n"
        "proc /proc proc rw 0 0\n";
    fstest::WriteFile(files.mtab, table);
    // A mode that a newly made file would hardly have by itself: it must be carried over from the
    // table to the work file that replaces it.
    chmod(files.mtab, 0640);
    // A half-done earlier rewrite left lines in the work file.
    fstest::WriteFile(files.mtabTemp, "/dev/stale /stale ext2 rw 0 0\n");
    // With no directory given, a line of the device goes whatever its mount point.
    remove_from_mtab("/dev/hda1", nullptr, files);
    // The stale line is absent as well, since the work file is emptied before the kept lines are
    // written, and the order of the rest is unchanged.
    EXPECT_EQ(qvtest::slurp(files.mtab),
              "/dev/hda10 /ten ext2 rw 0 0\n"
              "an odd line the table keeps\n"
              "/dev/hda1x /onex ext3 rw 0 0\n"
              "proc /proc proc rw 0 0\n");
    struct stat st;
    ASSERT_EQ(stat(files.mtab, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(access(files.mtabTemp, F_OK), 0);  // renamed over the table
}

TEST_F(MtabCase, RemoveOfOneOfTwoMountsKeepsTheOther) {
    // One device on two directories: the device alone would match both lines, so the directory has
    // to decide.
    fstest::WriteFile(files.mtab, "/dev/sdd1 /a ext2 rw 0 0\n/dev/sdd1 /b ext2 rw 0 0\n");
    remove_from_mtab("/dev/sdd1", "/b", files);
    EXPECT_EQ(qvtest::slurp(files.mtab), "/dev/sdd1 /a ext2 rw 0 0\n");
}

TEST_F(MtabCase, RemoveWithoutALineLeavesTheTable) {
    fstest::WriteFile(files.mtab, "/dev/sda1 / ext3 rw 0 0\n");
    struct stat before, after;
    ASSERT_EQ(stat(files.mtab, &before), 0);
    remove_from_mtab("/dev/sdz9", nullptr, files);
    ASSERT_EQ(stat(files.mtab, &after), 0);
    // A rewrite ends in a rename, which would give the table the work file's inode. The same inode
    // means that the table was not replaced.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(qvtest::slurp(files.mtab), "/dev/sda1 / ext3 rw 0 0\n");
    // No work file is left behind (the system's mount takes one for the
    // table's lock), nor one an earlier rewrite left there.
    EXPECT_NE(access(files.mtabTemp, F_OK), 0);
    // This time the work file exists beforehand. With nothing to remove it is still opened, locked
    // and emptied, and then unlinked when the step finishes.
    fstest::WriteFile(files.mtabTemp, "/dev/stale /stale ext2 rw 0 0\n");
    remove_from_mtab("/dev/sdz9", nullptr, files);
    EXPECT_NE(access(files.mtabTemp, F_OK), 0);
    EXPECT_EQ(qvtest::slurp(files.mtab), "/dev/sda1 / ext3 rw 0 0\n");
}

TEST_F(MtabCase, AppendTakesTheKernelLineOfThisDevice) {
    fstest::WriteFile(files.mtab, "/dev/sda1 / ext3 rw 0 0\n");
    // hda10 comes first to show that the device field is compared whole, and hda1 has two mounts
    // so that a choice has to be made.
    fstest::WriteFile(files.mounts,
                      "/dev/hda10 /ten ext2 rw,relatime 0 0\n"
                      "/dev/hda1 /first ext2 rw,relatime 0 0\n"
                      "/dev/hda1 /one ext2 ro,nosuid,nodev,relatime 0 0\n");
    write_to_mtab("/dev/hda1", "/one", files);
    // The kernel's line is copied as it stands, with its options, rather than put together from
    // the arguments.
    EXPECT_EQ(qvtest::slurp(files.mtab),
              "/dev/sda1 / ext3 rw 0 0\n/dev/hda1 /one ext2 ro,nosuid,nodev,relatime 0 0\n");
    // Without the directory: the device's newest mount.
    write_to_mtab("/dev/hda10", nullptr, files);
    EXPECT_EQ(qvtest::read_lines(files.mtab).back(), "/dev/hda10 /ten ext2 rw,relatime 0 0");
    // A device the kernel does not list adds nothing.
    std::string before = qvtest::slurp(files.mtab);
    // hda2 is not in the kernel's list, though hda1 and hda10 are.
    write_to_mtab("/dev/hda2", nullptr, files);
    EXPECT_EQ(qvtest::slurp(files.mtab), before);
}

TEST_F(MtabCase, MissingTableIsNotMade) {
    fstest::WriteFile(files.mounts, "/dev/hda1 /one ext2 rw 0 0\n");
    // The kernel's list does have the line, so it is the missing table alone that stops the
    // append; a system without the file must not be given one.
    write_to_mtab("/dev/hda1", "/one", files);
    remove_from_mtab("/dev/hda1", "/one", files);
    EXPECT_NE(access(files.mtab, F_OK), 0);
}

TEST_F(MtabCase, SymbolicLinkIsLeftToTheKernel) {
    std::string target = dir.path + "/kernel-table";
    // Both tables hold the line, so either step would change the target if it followed the link:
    // the append would add a second copy, the removal would take the line out.
    const std::string text = "/dev/hda1 /one ext2 rw 0 0\n";
    fstest::WriteFile(target, text);
    ASSERT_EQ(symlink(target.c_str(), files.mtab), 0);
    fstest::WriteFile(files.mounts, text);
    write_to_mtab("/dev/hda1", "/one", files);
    remove_from_mtab("/dev/hda1", "/one", files);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file even if the
    // link were intact.
    ASSERT_EQ(lstat(files.mtab, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(qvtest::slurp(target), text);
    // The link is noticed before the work file is opened, so none is made.
    EXPECT_NE(access(files.mtabTemp, F_OK), 0);
}

// A rewrite under way elsewhere holds the work file: this one stops and the
// table stays whole.
TEST_F(MtabCase, LockedWorkFileStopsTheRewrite) {
    const std::string text = "/dev/hda1 /one ext2 rw 0 0\n";
    fstest::WriteFile(files.mtab, text);
    // The lock holder opens the work file without creating it, so it must be there first.
    fstest::WriteFile(files.mtabTemp, "");
    {
        // The lock belongs to a child process, because a process's own fcntl locks do not stop it.
        // It is released when this block ends.
        fstest::LockHolder holder(files.mtabTemp);
        // Without the lock the removal would go through, and the checks below would fail for the
        // wrong reason.
        ASSERT_TRUE(holder.held());
        remove_from_mtab("/dev/hda1", nullptr, files);
    }
    EXPECT_EQ(qvtest::slurp(files.mtab), text);
    // The other rewrite's work file is its own.
    EXPECT_EQ(access(files.mtabTemp, F_OK), 0);
}

}  // namespace
