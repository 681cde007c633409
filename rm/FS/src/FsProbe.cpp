/*
 * The superblock probe: which served file system, if any, a partition holds,
 * and the figures its superblock keeps.  It works over the bytes read, so a
 * crafted block tests it as well as a device.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "FsHarvest.h"

namespace fsharvest {

namespace {

/* Offsets in the ext2 superblock (all fields little-endian). */
constexpr size_t kExtReservedBlocks = 8;
constexpr size_t kExtMountCount = 52;
constexpr size_t kExtMaxMountCount = 54;
constexpr size_t kExtMagic = 56;
constexpr size_t kExtState = 58;
constexpr size_t kExtErrors = 60;
constexpr size_t kExtCompat = 92;
constexpr size_t kExtIncompat = 96;
constexpr uint16_t kExtMagicValue = 0xEF53;
constexpr uint16_t kExtOldMagicValue = 0xEF51;
/* The journal bit of the compatible features: ext3.  mkfs sets other
 * compatible bits beside it (resize inode, directory index, extended
 * attributes), so only this bit counts. */
constexpr uint32_t kCompatHasJournal = 0x4;
/* Incompatible features ext2 and ext3 mount with: directory entries with a
 * file type, a journal that needs recovery, meta block groups.  Any other
 * (extents, 64-bit, flexible groups, an external journal device...) is an
 * ext4 or something that is no file system of its own. */
constexpr uint32_t kIncompatServed = 0x0002 | 0x0004 | 0x0010;

/* Offsets in the reiserfs superblock. */
constexpr size_t kReiserState = 50;
constexpr size_t kReiserMagic = 52;
constexpr char kReiser35Magic[] = "ReIsErFs";  /* with its zero byte: 9 bytes */
constexpr char kReiser36Magic[] = "ReIsEr2Fs"; /* 10 bytes */
static_assert(sizeof kReiser35Magic == 9 && sizeof kReiser36Magic == 10);
static_assert(kReiserMagic + sizeof kReiser36Magic <= kReiserSuperSize);
static_assert(kExtIncompat + 4 <= kExtSuperSize);

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool readFull(int fd, uint8_t* buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Superblock probeSuperblock(const uint8_t* ext, size_t extLength, const uint8_t* reiser,
                           size_t reiserLength) {
    Superblock sb;
    if (ext != nullptr && extLength >= kExtSuperSize) {
        uint16_t magic = le16(ext + kExtMagic);
        if (magic == kExtMagicValue || magic == kExtOldMagicValue) {
            uint32_t incompat = le32(ext + kExtIncompat);
            if ((incompat & ~kIncompatServed) != 0) {
                sb.kind = FsKind::Ext4;
                return sb;
            }
            sb.kind =
                (le32(ext + kExtCompat) & kCompatHasJournal) != 0 ? FsKind::Ext3 : FsKind::Ext2;
            sb.reservedBlocks = le32(ext + kExtReservedBlocks);
            sb.mountCount = le16(ext + kExtMountCount);
            sb.maxMountCount = static_cast<int16_t>(le16(ext + kExtMaxMountCount));
            switch (le16(ext + kExtState)) {
                case 0:
                    sb.state = "not clean";
                    break;
                case 1:
                    sb.state = "clean";
                    break;
                default:
                    break;
            }
            switch (le16(ext + kExtErrors)) {
                case 1:
                    sb.errors = "continue";
                    break;
                case 2:
                    sb.errors = "remount-ro";
                    break;
                case 3:
                    sb.errors = "panic";
                    break;
                default:
                    break;
            }
            return sb;
        }
    }
    if (reiser != nullptr && reiserLength >= kReiserSuperSize) {
        const uint8_t* magic = reiser + kReiserMagic;
        if (memcmp(magic, kReiser35Magic, sizeof kReiser35Magic) == 0 ||
            memcmp(magic, kReiser36Magic, sizeof kReiser36Magic) == 0) {
            sb.kind = FsKind::Reiserfs;
            switch (le16(reiser + kReiserState)) {
                case 1:
                    sb.state = "clean";
                    break;
                case 2:
                    sb.state = "not clean";
                    break;
                default:
                    break;
            }
        }
    }
    return sb;
}

Superblock probeDevice(int fd, ProbeReads* reads) {
    ProbeReads r;
    uint8_t ext[kExtSuperSize];
    r.extRead = readFull(fd, ext, sizeof ext, kExtSuperOffset);
    Superblock sb = probeSuperblock(r.extRead ? ext : nullptr, sizeof ext, nullptr, 0);
    if (sb.kind == FsKind::None) {
        uint8_t reiser[kReiserSuperSize];
        r.reiserTried = true;
        r.reiserRead = readFull(fd, reiser, sizeof reiser, kReiserSuperOffset);
        if (r.reiserRead) sb = probeSuperblock(nullptr, 0, reiser, sizeof reiser);
    }
    if (reads != nullptr) *reads = r;
    return sb;
}

const char* kindName(FsKind kind) {
    switch (kind) {
        case FsKind::Ext2:
            return "ext2";
        case FsKind::Ext3:
            return "ext3";
        case FsKind::Reiserfs:
            return "reiserfs";
        default:
            return "";
    }
}

}  // namespace fsharvest
