/*
 * Wraps sync_file_range and statfs so that writes can be started early, awaited, or grouped by the
 * kind of file system.
 */
#include "map_syncs.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace sr_files {

namespace {

constexpr unsigned kTmpfsMagic = 0x01021994;
constexpr unsigned kRamfsMagic = 0x858458f6;
constexpr unsigned kExtMagic = 0xef53;

}  // namespace

void StartWriteback(int fd, std::size_t length) {
    ::sync_file_range(fd, 0, off64_t(length), SYNC_FILE_RANGE_WRITE);
}

int WriteAndWait(int fd, std::size_t length) {
    int rc;
    do
        rc = ::sync_file_range(
            fd, 0, off64_t(length),
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

SyncKind KindOfFileSystem(const char* directory) {
    struct statfs fs;
    // A failed statfs counts as Disk, the kind that relies on no shared flush.
    if (::statfs(directory, &fs) != 0) return SyncKind::Disk;
    // Cut to 32 bits, since a magic with its top bit set, like that of ramfs, may arrive
    // sign-extended in a wider f_type.
    const auto type = static_cast<unsigned>(fs.f_type);
    if (type == kTmpfsMagic || type == kRamfsMagic) return SyncKind::Memory;
    return type == kExtMagic ? SyncKind::DiskFlushedAsAWhole : SyncKind::Disk;
}

}  // namespace sr_files
