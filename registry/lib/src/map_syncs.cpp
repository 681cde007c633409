#include "map_syncs.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace sr_files {

namespace {

constexpr unsigned kTmpfsMagic = 0x01021994;
constexpr unsigned kRamfsMagic = 0x858458f6;

}  // namespace

void StartWriteback(const char* path, std::size_t length) {
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    ::sync_file_range(fd, 0, off64_t(length), SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

bool InMemoryFileSystem(const char* path) {
    struct statfs fs;
    if (::statfs(path, &fs) != 0) return false;
    const auto type = static_cast<unsigned>(fs.f_type);
    return type == kTmpfsMagic || type == kRamfsMagic;
}

}  // namespace sr_files
