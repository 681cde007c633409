/*
 * mountmgrd's harvest: which local partitions hold a file system the manager
 * serves (ext2, ext3, reiserfs), what the superblock and the mount tables say
 * about each, the directory a device is mounted on and its usage figures, and
 * the two steps that keep a regular "/etc/mtab" in step with a mount and an
 * unmount.
 *
 * Nothing here touches the registry: the class control point reads its
 * stored rows, hands them to compareList with the partitions found, adds and
 * deletes resources and writes the changes updatePra picks out.
 *
 * The superblock probe and the table parsers work over bytes and texts, so
 * they need no device and no root.  The file paths are those of the system
 * (kSystemFiles); a caller may name others only to read copies of them.
 */
#ifndef MOUNTMGRD_FSHARVEST_H
#define MOUNTMGRD_FSHARVEST_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "mgrlink/rm_api.h"

namespace fsharvest {

/* ---- results ------------------------------------------------------------------- */

inline constexpr int kOk = 0;
inline constexpr int kNotMounted = 1;     /* findMtDir: no table names the device */
inline constexpr int kCannotOpen = 294;   /* a file or device could not be opened */
inline constexpr int kNotSupported = 295; /* not a block device, or no served file system */

/* The longest fields a table line may carry; a longer one makes the line be
 * skipped. */
inline constexpr size_t kMaxDeviceField = 255;
inline constexpr size_t kMaxMountPointField = 255;
inline constexpr size_t kMaxTypeField = 31;
inline constexpr size_t kMaxOptionsField = 99;

/* ---- attribute ids of Zyb.FileSystem ------------------------------------------- */

enum FsAttr : int {
    kResourceHandle = 0,
    kName = 1,
    kVariety = 2,
    kNodeIDs = 3,
    kResourceType = 4,
    kMountPoint = 5,
    kMountDir = 6,
    kDev = 7,
    kVfs = 8,
    kLog = 9,
    kMount = 10,
    kPermissions = 11,
    kAccount = 12,
    kType = 13,
    kSize = 14,
    kFrag = 15,
    kNbpi = 16,
    kCompress = 17,
    kBf = 18,
    kAg = 19,
    kAgBlkSize = 20,
    kFsState = 21,
    kErrorsBehavior = 22,
    kReservedBlock = 23,
    kMountCount = 24,
    kMaxMntCount = 25,
    kNoDev = 26,
    kNoSuid = 27,
    kDumpInterval = 28,
    kFsckPass = 29,
    kBlockSize = 30,
    kManualMode = 31,
    kFsAttrCount = 32
};
/* The variety of every resource the harvest makes, and its resource type. */
inline constexpr uint32_t kHarvestVariety = 6;
inline constexpr uint32_t kHarvestResourceType = 1;
/* The most values findLinuxAttrs makes for one partition. */
inline constexpr int kMaxHarvestValues = 19;

/* One attribute value; a text value points at the caller's text. */
inline rm_attribute_value_t valueOfText(int id, const char* text) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QV_CHAR_PTR;
    v.rm_value.ptr_char = const_cast<char*>(text);
    return v;
}
inline rm_attribute_value_t valueOfText(int id, const std::string& text) {
    return valueOfText(id, text.c_str());
}
inline rm_attribute_value_t valueOfUint32(int id, uint32_t value) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QV_UINT32;
    v.rm_value.val_uint32 = value;
    return v;
}
inline rm_attribute_value_t valueOfInt32(int id, int32_t value) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QV_INT32;
    v.rm_value.val_int32 = value;
    return v;
}
inline rm_attribute_value_t valueOfUint64(int id, uint64_t value) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QV_UINT64;
    v.rm_value.val_uint64 = value;
    return v;
}

/* ---- code sets ----------------------------------------------------------------- */

/* The class control point's two converters.  Each returns 0 with *out
 * allocated (malloc) for the caller, or the converter's error code (17 when
 * that converter could not be opened) with *out left null. */
class CodeSet {
  public:
    virtual ~CodeSet() = default;
    virtual int convSysToUtf8(const char* in, char** out) = 0;
    virtual int convUtf8ToSys(const char* in, char** out) = 0;
};

/* ---- superblock probe ---------------------------------------------------------- */

/* Where the probe reads: the ext2 superblock (1024 bytes at 1024) and the
 * reiserfs one (204 bytes at 65536). */
inline constexpr uint64_t kExtSuperOffset = 1024;
inline constexpr size_t kExtSuperSize = 1024;
inline constexpr uint64_t kReiserSuperOffset = 65536;
inline constexpr size_t kReiserSuperSize = 204;

/* Ext4 stands for an ext superblock with incompatible features beyond those
 * of ext3: not served. */
enum class FsKind { None, Ext2, Ext3, Ext4, Reiserfs };

struct Superblock {
    FsKind kind = FsKind::None;
    const char* state = "";  /* "clean", "not clean" or "" */
    const char* errors = ""; /* "continue", "remount-ro", "panic" or "" (ext only) */
    uint32_t reservedBlocks = 0;
    uint32_t mountCount = 0;
    int32_t maxMountCount = 0;
    /* The block device's number when probed through its node (0 for bytes
     * alone): what a directory it is mounted on shows as its device. */
    uint64_t deviceNumber = 0;
};

/* The probe over what was read: `ext` the bytes read at kExtSuperOffset,
 * `reiser` those at kReiserSuperOffset (either may be null or short: a short
 * block holds no superblock). */
Superblock probeSuperblock(const uint8_t* ext, size_t extLength, const uint8_t* reiser,
                           size_t reiserLength);
/* What probeDevice could read: the reiserfs block is read only when the
 * ext block holds no ext superblock. */
struct ProbeReads {
    bool extRead = false;
    bool reiserTried = false;
    bool reiserRead = false;
};
/* Reads the blocks of an open device (or image) and probes them; a read
 * that fails or comes short counts as no block. */
Superblock probeDevice(int fd, ProbeReads* reads = nullptr);
/* The type text of a served kind: "ext2", "ext3", "reiserfs", else "". */
const char* kindName(FsKind kind);

/* ---- table texts --------------------------------------------------------------- */

/* One line of "/proc/partitions". */
struct PartitionLine {
    unsigned int major = 0;
    unsigned int minor = 0;
    unsigned long long blocks = 0;
    std::string name;
};
/* True for a line that gives four fields and names a partition (the name
 * ends in a decimal digit); the heading and whole disks give false. */
bool parsePartitionLine(const char* line, PartitionLine* out);

/* One line of "/etc/fstab", "/etc/mtab" or "/proc/mounts", with the octal
 * escapes of the device and mount point (\040 for a space) decoded. */
struct MountLine {
    std::string device;
    std::string mountPoint;
    std::string type;
    std::string options;
    int dump = 0;
    int pass = 0;
};
/* True for a line of six fields within the width limits that is not a
 * comment. */
bool parseMountLine(const char* line, MountLine* out);
/* "ext2", "ext3" or "reiserfs". */
bool isServedType(const std::string& type);
/* Whether the comma-separated options hold this option exactly. */
bool hasOption(const std::string& options, const char* option);

/* The mount tables as read at one moment.  A file that could not be opened
 * is traced and reads as empty. */
struct MountTables {
    std::vector<MountLine> fstab;
    std::vector<MountLine> mtab;   /* "/etc/mtab" */
    std::vector<MountLine> mounts; /* "/proc/mounts" */
    bool fstabRead = false;
    bool mtabRead = false;
    bool mountsRead = false;
    /* Where "UUID=", "LABEL=", "PARTUUID=" and "PARTLABEL=" lines of fstab
     * are looked up: the by-uuid, by-label, by-partuuid and by-partlabel
     * directories below it (the files' directory of readMountTables). */
    std::string diskLinks = "/dev/disk";
};

/* The files the harvest and the mount-table steps use. */
struct TableFiles {
    const char* partitions = "/proc/partitions";
    const char* fstab = "/etc/fstab";
    const char* mtab = "/etc/mtab";
    const char* mtabTemp = "/etc/mtab~";
    const char* mounts = "/proc/mounts";
    const char* diskLinks = "/dev/disk";
};
inline constexpr TableFiles kSystemFiles{};

/* Only the lines that parse and carry a served type are kept. */
MountTables readMountTables(const TableFiles& files = kSystemFiles);
/* The whole of a file (a table of the kernel has no size to ask for);
 * false when it cannot be opened. */
bool readTextFile(const char* path, std::string* text);
/* The served lines of one table file; false (traced, *lines empty) when it
 * cannot be opened. */
bool readMountTable(const char* path, std::vector<MountLine>* lines);
/* The fstab line of a device: the first that names its path, else the
 * first "UUID=", "LABEL=", "PARTUUID=" or "PARTLABEL=" line whose link in
 * the tables' by-uuid, by-label, by-partuuid or by-partlabel directory
 * leads to the same device; nullptr when none does. */
const MountLine* findFstabLine(const MountTables& tables, const std::string& deviceSys);
/* The served lines of one table text (for a file already read). */
std::vector<MountLine> parseMountTable(const std::string& text);
/* Whether the kernel's list (the file `mounts`) has deviceSys on dir with a
 * later mount of another device (of any type) on the same directory: an
 * unmount of dir would take down that one.  False when the list cannot be
 * read or does not have the device there. */
bool coveredAt(const char* mounts, const std::string& deviceSys, const std::string& dir);

/* ---- partitions and their facts ------------------------------------------------ */

/* One supported partition found: "/dev/" and the kernel's name, as given
 * (system code set) and in UTF-8.  mark is compareList's. */
struct LinuxEntry {
    int mark = 0;
    std::string deviceUtf8;
    std::string deviceSys;
};
/* compareList's marks. */
inline constexpr int kMarkAdd = 6666;
inline constexpr int kMarkKnown = 7777;
inline constexpr int kMarkFound = 8888;

/* The facts found for one partition.  The values findLinuxAttrs makes point
 * into these texts: keep the record unchanged (and unmoved) while they are
 * used. */
struct LinuxAttrData {
    std::string name;
    std::string name2;
    std::string mountDir;
    std::string device;
    std::string type;
    std::string permissions;
    std::string state;
    std::string errors;
    std::string noDev;
    std::string noSuid;
    uint32_t dump = 0;
    uint32_t pass = 0;
    uint32_t reservedBlocks = 0;
    uint32_t mountCount = 0;
    int32_t maxMountCount = 0;
    uint64_t size = 0; /* units of 1024 bytes */
    uint32_t blockSize = 0;
    uint32_t opState = 2; /* 1 mounted, 2 not mounted */
    int32_t percentUsed = 0;
    int32_t percentInodesUsed = 0;
    bool mounted = false;
    bool covered = false; /* mounted, but another mount covers it: no figures */
};

/* The usage figures of one statfs. */
struct StatFigures {
    uint64_t blocks = 0;     /* B */
    uint64_t freeBlocks = 0; /* F */
    uint64_t available = 0;  /* A: free blocks ordinary users may take */
    uint64_t blockSize = 0;  /* S, bytes */
    uint64_t inodes = 0;     /* I */
    uint64_t freeInodes = 0; /* J */
};
/* Used space and used inodes in percent, rounded up; 0 where a divisor is 0.
 * Size in units of 1024 bytes. */
int32_t percentUsed(const StatFigures& s);
int32_t percentInodesUsed(const StatFigures& s);
uint64_t sizeInKiB(const StatFigures& s);

/* The "/dev/" paths of the partitions a "/proc/partitions" text lists (not
 * yet probed). */
std::vector<std::string> listPartitionDevices(const std::string& text);

/* The facts of one partition from its probed superblock (a served kind) and
 * the mount tables, and its values (at most kMaxHarvestValues, pointing into
 * *facts); the number of values.  A mounted partition is measured with
 * findLinuxStat. */
int describePartition(CodeSet& codeSet, const MountTables& tables, const Superblock& sb, int first,
                      int adding, const char* deviceUtf8, const char* deviceSys,
                      LinuxAttrData* facts, rm_attribute_value_t* values);
/* The mount directory of deviceSys: the "/" line of mtab naming it (the
 * kernel may call the root's device otherwise), else the first line of
 * mounts naming it; with the device's number (not 0), of those the first
 * whose directory shows the device (not covered by a later mount), else the
 * first; null when none names it. */
const MountLine* findMounted(const std::vector<MountLine>& mtab,
                             const std::vector<MountLine>& mounts, const std::string& deviceSys,
                             uint64_t deviceNumber = 0);
/* Usage of a mounted directory (UTF-8) into facts: opState 1 and the
 * figures; when statfs fails, opState 2, 0 percent, and its error number is
 * returned (else kOk).  With the device's number (not 0), a directory that
 * shows another device's file system (a later mount over it) gives opState
 * 1, covered and no figures. */
int findLinuxStat(CodeSet& codeSet, const char* mountDir, LinuxAttrData* facts,
                  uint64_t deviceNumber = 0);

/* The stored row compareList matches a found partition against. */
struct SaveEntry {
    int mark = 0;
    qv_resource_handle_t handle{};
    std::string name;
    std::string dev;
};

/* The partitions of a harvest and the steps over them.  One object serves one
 * harvest (its tables are read once, by getLinuxNewList), or the lookups of a
 * monitor report (which read the tables each time). */
class Harvester {
  public:
    explicit Harvester(CodeSet& codeSet, const TableFiles& files = kSystemFiles);

    /* The supported partitions of "/proc/partitions" into *out; their count,
     * or kCannotOpen when the list cannot be read.  Also reads the mount
     * tables the following findLinuxAttrs calls use. */
    int getLinuxNewList(std::vector<LinuxEntry>* out);
    /* kOk, kCannotOpen (the device cannot be opened) or kNotSupported (not a
     * block device, no served superblock, or ext4).  The second argument is
     * not used. */
    int isSupported(const char* devicePath, unsigned int unused = 0);

    /* The facts of one partition and its values (at most kMaxHarvestValues,
     * pointing into *facts) in values[]; the number of values, or
     * kCannotOpen or kNotSupported.  `adding` or `first` non-zero gives an
     * unmounted partition Size 0 and BlockSize 0 values. */
    int findLinuxAttrs(int first, int adding, LinuxAttrData* facts, const char* deviceUtf8,
                       const char* deviceSys, rm_attribute_value_t* values);

    /* The directory `device` (as stored, UTF-8) is mounted on: kOk with
     * *mountDir set, kNotMounted, or kCannotOpen when "/proc/mounts" cannot
     * be read.  Reads the tables now. */
    int findMtDir(const char* device, std::string* mountDir);
    /* Usage of the mounted directory into facts: opState 1 and the figures;
     * when statfs fails, opState 2, 0 percent, and its error number is
     * returned (else kOk).  With `device` (as stored, UTF-8) as the free
     * findLinuxStat with the number of that block device. */
    int findLinuxStat(const char* mountDir, LinuxAttrData* facts, const char* device = nullptr);

    /* The tables read by the last getLinuxNewList (or readTables). */
    const MountTables& tables() const { return itsTables; }
    void readTables();

  private:
    CodeSet& itsCodeSet;
    TableFiles itsFiles;
    MountTables itsTables;
};

/* Marks both lists (kMarkAdd, kMarkKnown, kMarkFound); the found partitions
 * no stored row names go into additions (indexes into found), the handles of
 * stored rows whose partition is gone into deletions. */
void compareList(std::vector<LinuxEntry>& found, std::vector<SaveEntry>& stored,
                 std::vector<size_t>* additions, std::vector<qv_resource_handle_t>* deletions);

/* The found values that differ from the stored row, each once, into
 * changed[] (room for `count`); their number.  `stored` is the row's 32
 * columns; n is not used. */
int updatePra(int n, int count, const rm_attribute_value_t* stored,
              const rm_attribute_value_t* found, rm_attribute_value_t* changed);

/* ---- "/etc/mtab" --------------------------------------------------------------- */

/* After a mount: appends the kernel's line of the device to a regular
 * "/etc/mtab" (the one mounted on pathSys when it is given and listed, else
 * the last of the device).  A symbolic link, a missing file or no line of
 * the device leaves it as it is; failures are traced. */
void write_to_mtab(const char* deviceSys, const char* pathSys = nullptr,
                   const TableFiles& files = kSystemFiles);
/* After an unmount: rewrites a regular "/etc/mtab" without the lines whose
 * device field is deviceSys (and, when pathSys is given, whose mount point
 * is pathSys), through an emptied "/etc/mtab~" renamed over it, or removed
 * when nothing goes or the rewrite fails.  A symbolic link is left as it
 * is; failures are traced and leave "/etc/mtab" whole. */
void remove_from_mtab(const char* deviceSys, const char* pathSys = nullptr,
                      const TableFiles& files = kSystemFiles);

/* The daemon's trace points of the harvest (its own events begin below). */
enum : unsigned int {
    kTrHarvest = 120, /* partitions found, probed and compared */
    kTrTables = 121,  /* the mount tables and the mount-directory lookups */
    kTrMtab = 122     /* "/etc/mtab" appended or rewritten */
};

}  // namespace fsharvest

#endif
