/*
 * The partitions of a harvest and their facts, the mount-directory and usage
 * lookups of the dynamic values, and the comparisons the class control point
 * brings its table in line with.
 */
#include "FsHarvest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <memory>
#include <unordered_map>

#include "FsTrace.h"
#include "FsTraceTexts.h"

namespace fsharvest {

namespace {

// Lets a unique_ptr release the buffers the CodeSet conversions hand back, which are given up with
// free() and not delete.
struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

/* A converted text, or the text as given when the conversion fails (traced). */
std::string convertOrKeep(CodeSet& cs, bool toUtf8, const std::string& in) {
    // Both directions leave the result in `out`, and `owned` takes it before the outcome is
    // tested, so it is freed on the failure path too. A zero return with a null `out` counts as a
    // failure as well.
    char* out = nullptr;
    int rc = toUtf8 ? cs.convSysToUtf8(in.c_str(), &out) : cs.convUtf8ToSys(in.c_str(), &out);
    CText owned(out);
    if (rc != 0 || out == nullptr) {
        harvestTrace(kTrHarvest, text::kConversion, in.c_str());
        return in;
    }
    // The text is copied here, before `owned` frees the buffer on return.
    return std::string(out);
}

/* "no" and the flag when the options hold that; the flag when they hold it
 * or the table said "defaults"; else empty. */
std::string flagText(const std::string& options, bool defaults, const char* flag) {
    // The negated form is tested first, so it wins over the plain flag and over "defaults": with
    // flag "dev", "defaults,nodev" gives "nodev", "defaults" alone gives "dev", and "ro" without
    // defaults gives an empty text.
    std::string negated = std::string("no") + flag;
    if (hasOption(options, negated.c_str())) return negated;
    if (hasOption(options, flag) || defaults) return flag;
    return {};
}

/* The option texts of a partition from the options that decide (the mounted
 * line's, or the fstab line's when it is not mounted); `defaults` when the
 * fstab line says "defaults". */
void optionTexts(const std::string& options, bool defaults, LinuxAttrData* facts) {
    // Of "rw" and "ro" the later one wins, as it does for mount.
    size_t rw = std::string::npos, ro = std::string::npos;
    // `index` counts the options passed, so `rw` and `ro` end up holding the position of the last
    // occurrence of each. For "rw,noexec,ro" they are 0 and 2, which gives "ro"; for "rw,ro,rw"
    // they are 2 and 1, which gives "rw".
    size_t start = 0, index = 0;
    // The test is <= so that the piece after the last comma is still looked at; an empty string
    // makes one pass over an empty option and matches nothing.
    while (start <= options.size()) {
        size_t end = options.find(',', start);
        if (end == std::string::npos) end = options.size();
        std::string_view o(options.data() + start, end - start);
        if (o == "rw") rw = index;
        if (o == "ro") ro = index;
        ++index;
        // After the last option `end` equals the size, so this steps past it and ends the loop.
        start = end + 1;
    }
    if (ro != std::string::npos && (rw == std::string::npos || ro > rw))
        facts->permissions = "ro";
    else if (rw != std::string::npos || defaults)
        facts->permissions = "rw";
    else
        facts->permissions.clear();

    facts->noDev = flagText(options, defaults, "dev");
    facts->noSuid = flagText(options, defaults, "suid");
}

/* The superblocks of a block device: kOk, kNotSupported for anything but a
 * block device, kCannotOpen when it cannot be opened. */
int probePath(const char* path, Superblock* sb, ProbeReads* reads) {
    struct stat st;
    // stat() follows symbolic links, so a link to a block device is accepted. A path that does not
    // exist answers kNotSupported, just as a regular file does; kCannotOpen is kept for a device
    // that is there but refuses the open.
    if (path == nullptr || stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return kNotSupported;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kCannotOpen;
    *sb = probeDevice(fd, reads);
    // Set after the probe because the assignment above replaces the whole structure. st_rdev is
    // the number of the device the node stands for; st_dev would be that of the file system
    // holding the node. It is later compared with the st_dev of mount directories.
    sb->deviceNumber = st.st_rdev;
    close(fd);
    return kOk;
}

/* The number of the block device at path, or 0. */
uint64_t deviceNumberOf(const std::string& path) {
    struct stat st;
    // A 0 switches off the check for covering mounts in reachesDevice(), so a device that cannot
    // be identified is treated as reachable.
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
    return st.st_rdev;
}

/* Whether the directory (opened O_PATH) shows the file system of the block
 * device numbered `device`: false only when the number is known (not 0) and
 * the directory's is another, a later mount over the device's there. */
bool reachesDevice(int fd, uint64_t device) {
    struct stat dir;
    // Doubt counts as reached: with an unknown device number or a failed fstat() the mount is not
    // declared covered.
    if (device == 0 || fstat(fd, &dir) != 0) return true;
    return dir.st_dev == device;
}

// The same test by path, in the system's code set. A directory that cannot be opened also counts
// as reached, so a mount line is passed over only on positive evidence that another file system is
// on top.
bool reachesDevice(const std::string& dirSys, uint64_t device) {
    if (device == 0) return true;
    int fd = open(dirSys.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return true;
    const bool reached = reachesDevice(fd, device);
    close(fd);
    return reached;
}

// Gives an empty text for a null pointer and for a value of another type, so the result can go
// straight to strcmp().
const char* textOf(const rm_attribute_value_t& v) {
    return v.rm_data_type == QV_CHAR_PTR && v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char
                                                                           : "";
}

}  // namespace

/* ---- usage figures ---------------------------------------------------------------- */

namespace {
/* The smallest integer not below 100 * part / whole, for whole > 0. */
int32_t percentCeil(unsigned __int128 part, unsigned __int128 whole) {
    // A file system that reports no inodes, or no blocks in use or available, ends here with 0
    // instead of a division by zero.
    if (whole == 0) return 0;
    // Adding whole - 1 rounds up, so anything in use shows as at least 1: 1 of 1000 gives (100 +
    // 999) / 1000 = 1. The 128-bit type keeps part * 100 from overflowing.
    unsigned __int128 p = (part * 100 + whole - 1) / whole;
    return p > 100 ? 100 : static_cast<int32_t>(p);
}
}  // namespace

// The base is used plus available, not the block total, so blocks reserved from ordinary users do
// not count as room. With 1000 blocks, 300 free and 250 available, 700 are used of 950, which
// gives 74 where the plain total would give 70.
int32_t percentUsed(const StatFigures& s) {
    // More free than there are blocks is no figure to divide.
    if (s.freeBlocks > s.blocks) return 0;
    unsigned __int128 used = s.blocks - s.freeBlocks;
    return percentCeil(used, used + s.available);
}

// There is no separate available count here, so the base is the inode total. Zero inodes with zero
// free reaches percentCeil() and gives 0.
int32_t percentInodesUsed(const StatFigures& s) {
    if (s.freeInodes > s.inodes) return 0;
    return percentCeil(s.inodes - s.freeInodes, s.inodes);
}

// The product of two 64-bit figures fits in 128 bits, so only the final result needs the cap. The
// division rounds down: 3 blocks of 512 bytes are 1536 bytes and give 1.
uint64_t sizeInKiB(const StatFigures& s) {
    unsigned __int128 bytes = static_cast<unsigned __int128>(s.blocks) * s.blockSize;
    unsigned __int128 kib = bytes / 1024;
    return kib > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(kib);
}

/* ---- Harvester -------------------------------------------------------------------- */

Harvester::Harvester(CodeSet& codeSet, const TableFiles& files)
    : itsCodeSet(codeSet), itsFiles(files) {}

// Replaces the snapshot that findLinuxAttrs() takes mount points and options from. Facts gathered
// before this has run do not reflect the current tables.
void Harvester::readTables() { itsTables = readMountTables(itsFiles); }

// Probes the device and accepts ext2, ext3 and reiserfs. Ext4 is recognised, but only so that the
// trace can name it, and is then refused like an unknown content. A kCannotOpen from the probe is
// passed on unchanged.
int Harvester::isSupported(const char* devicePath, unsigned int) {
    harvestTrace(kTrHarvest, text::kDeviceEntry, devicePath);
    ProbeReads reads;
    Superblock sb;
    int rc = probePath(devicePath, &sb, &reads);
    if (rc != kOk) {
        harvestTrace(kTrHarvest, text::kNotBlock, devicePath);
        return rc;
    }
    switch (sb.kind) {
        case FsKind::Ext2:
            harvestTrace(kTrHarvest, text::kIsExt2, devicePath);
            return kOk;
        case FsKind::Ext3:
            harvestTrace(kTrHarvest, text::kIsExt3, devicePath);
            return kOk;
        case FsKind::Reiserfs:
            harvestTrace(kTrHarvest, text::kIsReiser, devicePath);
            return kOk;
        case FsKind::Ext4:
            harvestTrace(kTrHarvest, text::kIsExt4, devicePath);
            return kNotSupported;
        case FsKind::None:
            break;
    }
    // The answer is the same for all three cases; the read flags only select the trace text,
    // telling a superblock that could not be read from one that was read and did not match.
    if (!reads.reiserRead)
        harvestTrace(kTrHarvest, reads.extRead ? text::kNotReiser : text::kNothingRead, devicePath);
    else
        harvestTrace(kTrHarvest, text::kNotReiserEither, devicePath);
    return kNotSupported;
}

std::vector<std::string> listPartitionDevices(const std::string& text) {
    std::vector<std::string> devices;
    size_t start = 0;
    std::string line;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is still taken.
        if (end == std::string::npos) end = text.size();
        line.assign(text, start, end - start);
        PartitionLine p;
        // Lines that do not parse as a partition are skipped, and a parsed name such as "sda1"
        // becomes "/dev/sda1".
        if (parsePartitionLine(line.c_str(), &p)) devices.push_back("/dev/" + p.name);
        start = end + 1;
    }
    return devices;
}

// Fills `out` with the partitions that pass isSupported() and returns their number, or kCannotOpen
// when the partition list cannot be read. In that case `out` is empty and the mount tables keep
// their previous content.
int Harvester::getLinuxNewList(std::vector<LinuxEntry>* out) {
    out->clear();
    std::string text;
    if (!readTextFile(itsFiles.partitions, &text)) {
        harvestTrace(kTrHarvest, text::kFileOpen, itsFiles.partitions);
        return kCannotOpen;
    }
    for (std::string& device : listPartitionDevices(text)) {
        // One unsuitable or unopenable device is dropped without ending the harvest, and so is one
        // whose name cannot be converted below. Unlike elsewhere the raw name is not kept then,
        // since deviceUtf8 is the key compareList() matches on.
        if (isSupported(device.c_str()) != kOk) continue;
        char* utf8 = nullptr;
        int rc = itsCodeSet.convSysToUtf8(device.c_str(), &utf8);
        CText owned(utf8);
        if (rc != 0 || utf8 == nullptr) {
            harvestTrace(kTrHarvest, text::kConversion, device.c_str());
            continue;
        }
        LinuxEntry e;
        e.deviceUtf8 = utf8;
        // Moving from `device` is possible because the temporary list lives until the loop ends.
        // It has to come after the last use of the name in this pass.
        e.deviceSys = std::move(device);
        out->push_back(std::move(e));
    }
    harvestTrace(kTrHarvest, text::kCurrentCount, static_cast<int>(out->size()));
    // The tables are read once here, so that the findLinuxAttrs() calls for the partitions just
    // listed share one snapshot.
    readTables();
    return static_cast<int>(out->size());
}

// Probes the device again, since it may have changed after it was listed, and leaves the rest to
// describePartition(). The system-code-set name is used for access and the UTF-8 one for what is
// reported. On success the result is the number of entries written to `values`; on failure
// `values` is untouched and `facts` holds its defaults.
int Harvester::findLinuxAttrs(int first, int adding, LinuxAttrData* facts, const char* deviceUtf8,
                              const char* deviceSys, rm_attribute_value_t* values) {
    harvestTrace(kTrHarvest, text::kDeviceEntry, deviceUtf8);
    *facts = LinuxAttrData();
    ProbeReads reads;
    Superblock sb;
    int rc = probePath(deviceSys, &sb, &reads);
    if (rc != kOk) {
        if (rc == kNotSupported)
            harvestTrace(kTrHarvest, text::kStatFailed);
        else
            harvestTrace(kTrHarvest, text::kDeviceOpen, deviceSys);
        return rc;
    }
    // Only traced: the probe may still have found a reiserfs superblock, so the kind decides
    // below.
    if (!reads.extRead) harvestTrace(kTrHarvest, text::kNoExtSuper);
    if (sb.kind == FsKind::Ext4) {
        harvestTrace(kTrHarvest, text::kExt4Skipped, deviceUtf8);
        return kNotSupported;
    }
    if (sb.kind == FsKind::None) {
        // The partition changed since it was listed: nothing to describe.
        harvestTrace(kTrHarvest,
                     reads.extRead ? text::kNoReiserSuper : text::kNoReiserSuperAfterFail);
        return kNotSupported;
    }
    if (sb.kind == FsKind::Reiserfs) harvestTrace(kTrHarvest, text::kReiserFound);
    return describePartition(itsCodeSet, itsTables, sb, first, adding, deviceUtf8, deviceSys, facts,
                             values);
}

int describePartition(CodeSet& codeSet, const MountTables& tables, const Superblock& sb, int first,
                      int adding, const char* deviceUtf8, const char* deviceSys,
                      LinuxAttrData* facts, rm_attribute_value_t* values) {
    *facts = LinuxAttrData();
    // The superblock's facts come first, and the table lines below may then replace the type with
    // the one they name.
    facts->device = deviceUtf8;
    facts->type = kindName(sb.kind);
    facts->state = sb.state;
    facts->errors = sb.errors;
    facts->reservedBlocks = sb.reservedBlocks;
    facts->mountCount = sb.mountCount;
    facts->maxMountCount = sb.maxMountCount;

    // The file-system table: the partition's own mount point and options.
    const MountLine* fstab = findFstabLine(tables, deviceSys);
    // Remembered beyond this block because "defaults" in the fstab line also fills in options that
    // the mounted line does not mention.
    bool defaults = false;
    if (fstab != nullptr) {
        facts->name = convertOrKeep(codeSet, true, fstab->mountPoint);
        facts->name2 = facts->name;
        defaults = hasOption(fstab->options, "defaults");
        facts->type = fstab->type;
        facts->dump = static_cast<uint32_t>(fstab->dump);
        facts->pass = static_cast<uint32_t>(fstab->pass);
    }

    // Mounted: the root through "/etc/mtab"'s "/" line (the kernel may name
    // the root's device otherwise), else the kernel's own list.
    const MountLine* mounted = findMounted(tables.mtab, tables.mounts, deviceSys, sb.deviceNumber);
    if (mounted != nullptr) {
        std::string dir = convertOrKeep(codeSet, true, mounted->mountPoint);
        // The fstab line has precedence for name, type, dump and pass; the mounted line supplies
        // them only for a partition the table does not list. The mount directory comes from the
        // mounted line in both cases.
        if (fstab == nullptr) {
            facts->name = dir;
            facts->name2 = dir;
            facts->type = mounted->type;
            facts->dump = static_cast<uint32_t>(mounted->dump);
            facts->pass = static_cast<uint32_t>(mounted->pass);
        }
        facts->mountDir = dir;
        // The device number lets the call detect a mount lying over this one; it sets `covered`,
        // which is tested below before the size is reported.
        findLinuxStat(codeSet, dir.c_str(), facts, sb.deviceNumber);
        facts->mounted = true;
        optionTexts(mounted->options, defaults, facts);
    } else if (fstab != nullptr) {
        // Not mounted: the restrictions the table gives it are what a mount
        // of it must keep.
        optionTexts(fstab->options, defaults, facts);
    }

    // The number of entries varies, so a caller must go by the returned count and provide room for
    // the longest case. A mounted, uncovered ext3 partition gives 19: 5 + 4 + 6 + 2 + 2. An
    // unmounted reiserfs one, with `adding` and `first` both 0, gives 13.
    int n = 0;
    values[n++] = valueOfText(kName, facts->name);
    values[n++] = valueOfText(kMountPoint, facts->name2);
    values[n++] = valueOfText(kDev, facts->device);
    values[n++] = valueOfText(kVfs, facts->type);
    values[n++] = valueOfText(kFsState, facts->state);
    if (facts->type == "ext2" || facts->type == "ext3") {
        values[n++] = valueOfText(kErrorsBehavior, facts->errors);
        values[n++] = valueOfUint32(kReservedBlock, facts->reservedBlocks);
        values[n++] = valueOfUint32(kMountCount, facts->mountCount);
        values[n++] = valueOfInt32(kMaxMntCount, facts->maxMountCount);
    }
    values[n++] = valueOfUint32(kDumpInterval, facts->dump);
    values[n++] = valueOfUint32(kFsckPass, facts->pass);
    values[n++] = valueOfText(kMountDir, facts->mountDir);
    values[n++] = valueOfText(kPermissions, facts->permissions);
    values[n++] = valueOfText(kNoDev, facts->noDev);
    values[n++] = valueOfText(kNoSuid, facts->noSuid);
    // A file system that another mount covers cannot be measured: the
    // figures stored stay.
    if ((facts->mounted && !facts->covered) || adding != 0 || first != 0) {
        // A nonzero `adding` or `first` sends both figures even when nothing was measured; for a
        // covered file system they are then 0.
        values[n++] = valueOfUint64(kSize, facts->size);
        values[n++] = valueOfUint32(kBlockSize, facts->blockSize);
    }
    values[n++] = valueOfUint32(kResourceType, kHarvestResourceType);
    values[n++] = valueOfUint32(kVariety, kHarvestVariety);
    return n;
}

// Looks at the "/" lines of `mtab` first and then at all of `mounts`, and returns null when no
// line names the device. The result points into one of the two vectors, so they must outlive it
// unchanged. If a device is mounted on /a, which is covered, and on /b, which is not, the answer
// is /b; with /a alone it is /a.
const MountLine* findMounted(const std::vector<MountLine>& mtab,
                             const std::vector<MountLine>& mounts, const std::string& deviceSys,
                             uint64_t deviceNumber) {
    // Of the device's mounts the first it can be reached through, else the
    // first (covered everywhere).
    const MountLine* first = nullptr;
    // Notes the first candidate even when it is rejected, which is what makes the fallback at the
    // end possible. With a device number of 0 the first match is taken at once.
    auto take = [&](const MountLine& l) {
        if (first == nullptr) first = &l;
        return reachesDevice(l.mountPoint, deviceNumber);
    };
    for (const MountLine& l : mtab)
        if (l.mountPoint == "/" && l.device == deviceSys && take(l)) return &l;
    for (const MountLine& l : mounts)
        if (l.device == deviceSys && take(l)) return &l;
    return first;
}

// Works on freshly read tables and not on the harvest's snapshot, so a mount made since then is
// seen. `mountDir` is left empty unless the result is kOk.
int Harvester::findMtDir(const char* device, std::string* mountDir) {
    harvestTrace(kTrTables, text::kDeviceEntry, device);
    mountDir->clear();
    if (device == nullptr || *device == '\0') return kNotMounted;
    std::string deviceSys = convertOrKeep(itsCodeSet, false, device);
    std::vector<MountLine> mtab, mounts;
    readMountTable(itsFiles.mtab, &mtab);
    const uint64_t number = deviceNumberOf(deviceSys);
    // `mounts` is still empty here, so this pass can find only a root device; the kernel's list is
    // read just when that fails.
    const MountLine* found = findMounted(mtab, mounts, deviceSys, number);
    if (found == nullptr) {
        if (!readMountTable(itsFiles.mounts, &mounts)) return kCannotOpen;
        // The mtab argument is empty because its lines have already been tried. `found` then
        // points into the local `mounts`, which lives until the function returns.
        found = findMounted({}, mounts, deviceSys, number);
    }
    if (found == nullptr) {
        harvestTrace(kTrTables, text::kNotMounted, device);
        return kNotMounted;
    }
    *mountDir = convertOrKeep(itsCodeSet, true, found->mountPoint);
    harvestTrace(kTrTables, text::kMountDirEntry, mountDir->c_str());
    return kOk;
}

int Harvester::findLinuxStat(const char* mountDir, LinuxAttrData* facts, const char* device) {
    // Without a device name the number is 0, and the directory is measured whatever file system it
    // shows.
    const uint64_t number = device != nullptr && *device != '\0'
                                ? deviceNumberOf(convertOrKeep(itsCodeSet, false, device))
                                : 0;
    return fsharvest::findLinuxStat(itsCodeSet, mountDir, facts, number);
}

namespace {
/* No usage figures: those of a file system that is not measured. */
void noFigures(LinuxAttrData* facts, uint32_t opState) {
    // The callers pass 1 for a file system that is mounted but covered and 2 for one whose
    // statistics could not be read; a successful measurement also sets 1.
    facts->opState = opState;
    facts->percentUsed = 0;
    facts->percentInodesUsed = 0;
    facts->size = 0;
    facts->blockSize = 0;
}
}  // namespace

// Measures the file system at a UTF-8 mount directory and returns kOk or the errno of the failed
// call. It changes only the covered flag, the operational state and the usage figures, so facts
// already gathered from the tables stay.
int findLinuxStat(CodeSet& codeSet, const char* mountDir, LinuxAttrData* facts,
                  uint64_t deviceNumber) {
    harvestTrace(kTrTables, text::kMountDirEntry, mountDir);
    std::string dirSys = convertOrKeep(codeSet, false, mountDir);
    struct statfs sf;
    // What is compared with the device is what is measured: one descriptor.
    int fd = open(dirSys.c_str(), O_PATH | O_CLOEXEC);
    // Without a descriptor nothing can be compared, so the mount is taken as uncovered and
    // measured by path below.
    facts->covered = fd >= 0 && !reachesDevice(fd, deviceNumber);
    if (facts->covered) {
        // Mounted, but what the directory shows now is another file system.
        harvestTrace(kTrTables, text::kCovered, dirSys.c_str());
        close(fd);
        // Measuring would report the usage of the file system on top as that of this device.
        noFigures(facts, 1);
        return kOk;
    }
    const int measured = fd >= 0 ? fstatfs(fd, &sf) : statfs(dirSys.c_str(), &sf);
    // Saved at once because the close() that follows may overwrite errno. It is meaningful only
    // when the measurement failed.
    const int error = errno;
    if (fd >= 0) close(fd);
    if (measured != 0) {
        harvestTrace(kTrTables, text::kStatfsFailed, dirSys.c_str(), error);
        noFigures(facts, 2);
        return error;
    }
    StatFigures s;
    s.blocks = sf.f_blocks;
    // f_bfree includes the blocks reserved for privileged users and f_bavail does not;
    // percentUsed() needs both.
    s.freeBlocks = sf.f_bfree;
    s.available = sf.f_bavail;
    // The block counts are in fragment units where the two differ.
    s.blockSize =
        sf.f_frsize != 0 ? static_cast<uint64_t>(sf.f_frsize) : static_cast<uint64_t>(sf.f_bsize);
    s.inodes = sf.f_files;
    s.freeInodes = sf.f_ffree;
    facts->percentUsed = percentUsed(s);
    facts->percentInodesUsed = percentInodesUsed(s);
    facts->size = sizeInKiB(s);
    // The reported attribute has 32 bits, so a larger block size is capped and not truncated to
    // its low bits. The size above was computed from the full value.
    facts->blockSize = s.blockSize > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s.blockSize);
    facts->opState = 1;
    return kOk;
}

/* ---- comparisons ------------------------------------------------------------------ */

void compareList(std::vector<LinuxEntry>& found, std::vector<SaveEntry>& stored,
                 std::vector<size_t>* additions, std::vector<qv_resource_handle_t>* deletions) {
    harvestTrace(kTrHarvest, text::kCompareCounts, static_cast<int>(found.size()),
                 static_cast<int>(stored.size()));
    additions->clear();
    deletions->clear();
    // Stored entries are indexed by device name, which must match the found UTF-8 name byte for
    // byte. A multimap is used because several stored entries may carry the same device; a match
    // then marks all of them and none is deleted.
    std::unordered_multimap<std::string, size_t> byDev;
    byDev.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        stored[i].mark = kMarkKnown;
        byDev.emplace(stored[i].dev, i);
    }
    for (size_t i = 0; i < found.size(); ++i) {
        // Each found entry counts as new until a stored one matches it. With sda1 and sdb1 found
        // and sda1 and sdc1 stored, the additions are index 1 and the deletions the handle of
        // sdc1.
        found[i].mark = kMarkAdd;
        auto range = byDev.equal_range(found[i].deviceUtf8);
        for (auto it = range.first; it != range.second; ++it) {
            found[i].mark = kMarkKnown;
            stored[it->second].mark = kMarkFound;
        }
    }
    for (size_t i = 0; i < found.size(); ++i)
        if (found[i].mark == kMarkAdd) {
            // Additions are positions in `found`, so that list must keep its order until they have
            // been used; deletions carry the handles themselves.
            additions->push_back(i);
            harvestTrace(kTrHarvest, text::kNewResource, found[i].deviceUtf8.c_str());
        }
    for (const SaveEntry& s : stored)
        if (s.mark != kMarkFound) {
            deletions->push_back(s.handle);
            harvestTrace(kTrHarvest, text::kToDelete, s.name.c_str());
        }
    harvestTrace(kTrHarvest, text::kAddDeleteCounts, static_cast<int>(additions->size()),
                 static_cast<int>(deletions->size()));
}

// Collects in `changed` the found values that differ from the stored ones and returns how many
// there are. `stored` must hold kFsAttrCount entries and `changed` needs room for up to `count`.
int updatePra(int, int count, const rm_attribute_value_t* stored, const rm_attribute_value_t* found,
              rm_attribute_value_t* changed) {
    harvestTrace(kTrHarvest, text::kNumValues, count);
    int changes = 0;
    for (int c = 0; c < kFsAttrCount; ++c) {
        const rm_attribute_value_t& s = stored[c];
        for (int f = 0; f < count; ++f) {
            const rm_attribute_value_t& v = found[f];
            // Entries are paired by attribute id and not by position, since the found list leaves
            // some attributes out. An attribute missing from it is not reported as changed.
            if (v.rm_attribute_id != s.rm_attribute_id) continue;
            bool differs = false;
            switch (v.rm_attribute_id) {
                // These two are skipped even when the values differ.
                case kResourceHandle:
                case kNodeIDs:
                    break;
                case kName:
                case kMountPoint:
                case kDev:
                    // A table that no longer names the mount point does not
                    // take the one stored away.
                    differs = *textOf(v) != '\0' && strcmp(textOf(v), textOf(s)) != 0;
                    break;
                default:
                    // The type is compared first because it decides which member of the value
                    // union may be read. Signed values are compared through the unsigned member of
                    // the same width, which is enough for a test of equality.
                    if (v.rm_data_type != s.rm_data_type)
                        differs = true;
                    else if (v.rm_data_type == QV_CHAR_PTR)
                        differs = strcmp(textOf(v), textOf(s)) != 0;
                    else if (v.rm_data_type == QV_UINT64 || v.rm_data_type == QV_INT64)
                        differs = v.rm_value.val_uint64 != s.rm_value.val_uint64;
                    else
                        differs = v.rm_value.val_uint32 != s.rm_value.val_uint32;
                    break;
            }
            if (!differs) continue;
            // An id that occurs more than once is reported once, with the first differing value
            // found.
            bool already = false;
            for (int k = 0; k < changes; ++k)
                if (changed[k].rm_attribute_id == v.rm_attribute_id) already = true;
            if (!already && changes < count) changed[changes++] = v;
        }
    }
    harvestTrace(kTrHarvest, text::kNumNotify, changes);
    return changes;
}

}  // namespace fsharvest
