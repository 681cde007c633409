/*
 * Replaces a file whole by building its successor as a temporary in the same directory and
 * renaming it over the path, so a reader opening the path finds either the old content or the new.
 * The lock is an flock on the very file that the rename replaces, so winning it proves nothing
 * until the path is seen to still name that file. A missing or empty file is first filled from the
 * default, after which the loop starts over to open and lock what now stands there.
 */
#include "aclrewrite/aclrewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace aclrewrite {
namespace {

// "acls" gives ".", "/acls" gives "/", and "/a/b/acls" gives "/a/b".
std::string directoryOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, size_t(slash - path));
}

// The temporary must share the target's directory because link and rename cannot cross file
// systems. "/a/acls" gives "/a/.acls.XXXXXX", whose X's mkostemp overwrites in place.
std::string tempPattern(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    return directoryOf(path) + "/." + base + ".XXXXXX";
}

// A write may take only part of the data, so the rest is offered again; a return of 0 counts as
// failure, which keeps the loop from spinning.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A complete copy of the default, flushed, as a temporary next to path; its
// name in *temp.  False (and nothing left behind) when the default cannot be
// read or the copy does not come out the default's size.
bool copyDefault(const char* defaultPath, const char* path, std::string* temp) {
    const int in = ::open(defaultPath, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat source {};
    if (::fstat(in, &source) != 0 || !S_ISREG(source.st_mode)) {
        ::close(in);
        return false;
    }
    std::string name = tempPattern(path);
    const int out = ::mkostemp(name.data(), O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return false;
    }
    // mkostemp creates the file with mode 0600, so the default's own permission bits are put on it
    // here.
    bool ok = ::fchmod(out, source.st_mode & 07777) == 0;
    off_t copied = 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = writeAll(out, buffer, size_t(n));
        copied += n;
    }
    // The second fstat catches a default that grew or shrank during the copy.
    struct stat after {};
    ok = ok && ::fstat(in, &after) == 0 && copied == after.st_size &&
         after.st_size == source.st_size && ::fdatasync(out) == 0;
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) {
        ::unlink(name.c_str());
        return false;
    }
    *temp = std::move(name);
    return true;
}

constexpr int kPlacementsMax = 3;
constexpr auto kFirstPoll = std::chrono::milliseconds(1);
// The waits double up to this cap: 1, 2, 4, 8, 16, then 20 ms each.
constexpr auto kLongestPoll = std::chrono::milliseconds(20);

}  // namespace

int rewrite(const char* path, const Options& options,
            const std::function<int(std::FILE* in, std::FILE* out)>& edit) {
    if (!path || !*path) return kCannotOpen;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.waitMilliseconds);
    auto poll = kFirstPoll;
    // The default is placed at most a few times: a file that keeps
    // vanishing is not chased forever.
    int placements = 0;
    for (;;) {
        const int fd = ::open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // The counter moves only for a missing file with a default to place; three placements
            // pass and the fourth try gives up. The empty-file case below draws on the same count.
            if (errno != ENOENT || !options.defaultPath || placements++ >= kPlacementsMax)
                return kCannotOpen;
            std::string temp;
            if (!copyDefault(options.defaultPath, path, &temp)) return kCannotOpen;
            // link never replaces: a file another writer placed meanwhile wins.
            const bool placed = ::link(temp.c_str(), path) == 0 || errno == EEXIST;
            ::unlink(temp.c_str());
            if (!placed) return kCannotOpen;
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved first because close may change errno.
            const int error = errno;
            ::close(fd);
            // The deadline is checked after the attempt, so a wait of 0 still tries the lock once.
            if ((error != EWOULDBLOCK && error != EINTR) || Clock::now() >= deadline)
                return kCannotLock;
            std::this_thread::sleep_for(poll);
            poll = std::min(poll * 2, kLongestPoll);
            continue;
        }
        // The previous writer may have renamed its file over the path while
        // this one waited on the old file.
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) != 0 || ::stat(path, &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            if (Clock::now() >= deadline) return kCannotLock;
            continue;
        }
        if (held.st_size == 0 && options.defaultPath) {
            if (placements++ >= kPlacementsMax) {
                ::close(fd);
                return kCannotOpen;
            }
            std::string temp;
            const bool copied = copyDefault(options.defaultPath, path, &temp);
            // The empty file's lock is held across this rename; whoever gets it next finds another
            // inode at the path and starts over.
            const bool placed = copied && ::rename(temp.c_str(), path) == 0;
            if (copied && !placed) ::unlink(temp.c_str());
            ::close(fd);
            if (!placed) return kCannotOpen;
            continue;
        }

        // From here the stream owns fd, and closing it also drops the lock.
        std::FILE* in = ::fdopen(fd, "r");
        if (!in) {
            ::close(fd);
            return kCannotOpen;
        }
        std::string temp = tempPattern(path);
        const int outFd = ::mkostemp(temp.data(), O_CLOEXEC);
        std::FILE* out = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
        if (!out) {
            if (outFd >= 0) {
                ::close(outFd);
                ::unlink(temp.c_str());
            }
            std::fclose(in);
            return kCannotOpen;
        }
        int result = ::fchmod(outFd, held.st_mode & 07777) == 0 ? edit(in, out) : kCannotOpen;
        // Flushed before fdatasync, which cannot see bytes still in the stdio buffer.
        if (result == kDone && (std::fflush(out) != 0 || std::ferror(out))) result = kCopyFailed;
        if (result == kDone && options.backupPath) {
            ::unlink(options.backupPath);
            // A hard link to the old inode, made before the rename, keeps the old content under
            // the backup name without copying it. The earlier backup is unlinked first since link
            // fails on an existing name.
            if (::link(path, options.backupPath) != 0) result = kSwapFailed;
        }
        if (result == kDone && ::fdatasync(outFd) != 0) result = kSwapFailed;
        if (std::fclose(out) != 0 && result == kDone) result = kSwapFailed;
        if (result == kDone && ::rename(temp.c_str(), path) != 0) result = kSwapFailed;
        if (result != kDone) ::unlink(temp.c_str());
        std::fclose(in);  // releases the lock, after the rename
        return result;
    }
}

}  // namespace aclrewrite
