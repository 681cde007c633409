/*
 * The table texts of the harvest ("/proc/partitions", "/etc/fstab",
 * "/etc/mtab", "/proc/mounts") and the two steps that keep a regular
 * "/etc/mtab" in step with the daemon's mounts.
 *
 * Lines are read whole, however long: a line is never cut into pieces that
 * would then parse as lines of their own.  A field longer than the record
 * keeps makes its line be skipped instead.
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string_view>

#include "FsHarvest.h"
#include "FsTrace.h"
#include "FsTraceTexts.h"

namespace fsharvest {

namespace {

/* A partition name leaves room for "/dev/" within the device width. */
constexpr size_t kMaxPartitionName = kMaxDeviceField - 5;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/* The whitespace-separated fields of a line, at most `most`. */
size_t splitFields(std::string_view line, std::string_view* fields, size_t most) {
    size_t n = 0;
    size_t i = 0;
    while (i < line.size() && n < most) {
        while (i < line.size() && isSpace(line[i])) ++i;
        if (i == line.size()) break;
        size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        fields[n++] = line.substr(start, i - start);
    }
    return n;
}

/* A decimal field, all of it (a sign allowed); false for anything else. */
template <typename T>
bool parseNumber(std::string_view field, T* out, bool allowSign) {
    if (field.empty() || field.size() > 20) return false;
    char buffer[24];
    memcpy(buffer, field.data(), field.size());
    buffer[field.size()] = '\0';
    if (!allowSign && (buffer[0] == '-' || buffer[0] == '+')) return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(buffer, &end, 10);
    if (errno != 0 || end == buffer || *end != '\0') return false;
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        static_cast<unsigned long long>(v) >
            static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return false;
    *out = static_cast<T>(v);
    return true;
}

/* The fields of the mount tables write a space, a tab, a newline and a
 * backslash as three octal digits after a backslash. */
std::string decodeField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4) {
            char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            int value = ((a - '0') << 6) | ((b - '0') << 3) | (c - '0');
            // A zero byte would end the path the kernel is handed: kept as
            // written.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7' &&
                value != 0) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

/* Calls each(line) for every line of text (without its newline). */
template <typename F>
void forEachLine(std::string_view text, F each) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        each(text.substr(start, end - start));
        start = end + 1;
    }
}

/* What one mount-table line is: a line to use, one to pass over quietly
 * (blank, comment, too few fields, a bad number), or one skipped for a field
 * that is too long. */
enum class LineKind { Use, Ignore, TooLong };

LineKind parseMountView(std::string_view line, MountLine* out) {
    // A zero byte has no place in a table: such a line is damaged.
    if (line.find('\0') != std::string_view::npos) return LineKind::Ignore;
    std::string_view f[6];
    size_t n = splitFields(line, f, 6);
    if (n == 0 || f[0][0] == '#') return LineKind::Ignore;
    // The dump frequency and the check pass may be left off (both 0).
    if (n < 4) return LineKind::Ignore;
    if (f[0].size() > kMaxDeviceField || f[1].size() > kMaxMountPointField ||
        f[2].size() > kMaxTypeField || f[3].size() > kMaxOptionsField)
        return LineKind::TooLong;
    int dump = 0, pass = 0;
    if (n > 4 && !parseNumber(f[4], &dump, false)) return LineKind::Ignore;
    if (n > 5 && !parseNumber(f[5], &pass, false)) return LineKind::Ignore;
    out->device = decodeField(f[0]);
    out->mountPoint = decodeField(f[1]);
    out->type.assign(f[2]);
    out->options.assign(f[3]);
    out->dump = dump;
    out->pass = pass;
    return LineKind::Use;
}

/* The served lines of one table text; `path` names it in the trace. */
std::vector<MountLine> parseServed(std::string_view text, const char* path) {
    std::vector<MountLine> lines;
    unsigned int number = 0;
    forEachLine(text, [&](std::string_view line) {
        ++number;
        MountLine ml;
        switch (parseMountView(line, &ml)) {
            case LineKind::Use:
                if (isServedType(ml.type)) lines.push_back(std::move(ml));
                break;
            case LineKind::TooLong:
                if (path != nullptr) harvestTrace(kTrTables, text::kLineSkipped, path, number);
                break;
            case LineKind::Ignore:
                break;
        }
    });
    return lines;
}

/* Whether a table's mount point is the directory a caller gave (as given or
 * as the kernel writes it, without symbolic links). */
bool sameMountPoint(const std::string& tableMountPoint, const char* path, const char* resolved) {
    if (path == nullptr) return true;
    return tableMountPoint == path || (resolved != nullptr && tableMountPoint == resolved);
}

/* The regular "/etc/mtab" the two steps work on: false (traced when it is
 * not missing) for a link, a missing file or anything else. */
bool regularMtab(const char* mtab, struct stat* st, bool traceMissing) {
    if (lstat(mtab, st) != 0) {
        if (traceMissing || errno != ENOENT) harvestTrace(kTrMtab, text::kStatMtab, mtab);
        return false;
    }
    if (S_ISLNK(st->st_mode)) {
        harvestTrace(kTrMtab, text::kMtabLink, mtab);
        return false;
    }
    return S_ISREG(st->st_mode);
}

bool setLock(int fd, short type) {
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;
    return fcntl(fd, F_SETLK, &lk) == 0;
}

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

/* The resolved form of a directory, or empty. */
std::string resolvedPath(const char* path) {
    if (path == nullptr) return {};
    char buffer[PATH_MAX];
    if (realpath(path, buffer) == nullptr) return {};
    return buffer;
}

}  // namespace

bool parsePartitionLine(const char* line, PartitionLine* out) {
    if (line == nullptr) return false;
    std::string_view f[4];
    if (splitFields(line, f, 4) != 4) return false;
    PartitionLine p;
    if (!parseNumber(f[0], &p.major, false) || !parseNumber(f[1], &p.minor, false) ||
        !parseNumber(f[2], &p.blocks, false))
        return false;
    std::string_view name = f[3];
    if (name.size() > kMaxPartitionName || name.back() < '0' || name.back() > '9') return false;
    // The kernel's names are plain; one that would leave "/dev" is no
    // partition of it.
    if (name.find("..") != std::string_view::npos || name.front() == '/') return false;
    p.name.assign(name);
    *out = std::move(p);
    return true;
}

bool parseMountLine(const char* line, MountLine* out) {
    if (line == nullptr) return false;
    MountLine ml;
    if (parseMountView(line, &ml) != LineKind::Use) return false;
    *out = std::move(ml);
    return true;
}

bool isServedType(const std::string& type) {
    return type == "ext2" || type == "ext3" || type == "reiserfs";
}

bool hasOption(const std::string& options, const char* option) {
    std::string_view want(option);
    std::string_view all(options);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string_view::npos) end = all.size();
        if (all.substr(start, end - start) == want) return true;
        start = end + 1;
    }
    return false;
}

std::vector<MountLine> parseMountTable(const std::string& text) {
    return parseServed(text, nullptr);
}

bool readTextFile(const char* path, std::string* text) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) return false;
    text->clear();
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
    fclose(f);
    return true;
}

bool coveredAt(const char* mounts, const std::string& deviceSys, const std::string& dir) {
    std::string text;
    if (!readTextFile(mounts, &text)) return false;
    // The kernel lists a mount after the one it was made over: the last
    // line on the directory is what a lookup of it reaches.
    bool own = false, top = false;
    forEachLine(text, [&](std::string_view line) {
        MountLine ml;
        if (parseMountView(line, &ml) != LineKind::Use || ml.mountPoint != dir) return;
        top = ml.device == deviceSys;
        own = own || top;
    });
    return own && !top;
}

bool readMountTable(const char* path, std::vector<MountLine>* lines) {
    std::string text;
    if (!readTextFile(path, &text)) {
        harvestTrace(kTrTables, text::kFileOpen, path);
        lines->clear();
        return false;
    }
    *lines = parseServed(text, path);
    return true;
}

MountTables readMountTables(const TableFiles& files) {
    MountTables t;
    t.fstabRead = readMountTable(files.fstab, &t.fstab);
    t.mtabRead = readMountTable(files.mtab, &t.mtab);
    t.mountsRead = readMountTable(files.mounts, &t.mounts);
    t.diskLinks = files.diskLinks;
    return t;
}

namespace {

/* A tag's value as the device manager names its link: characters other
 * than letters, digits and "#+-.:=@_" (a '/' among them) written \xNN, so
 * no value leads out of the directory. */
std::string linkName(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    std::string name;
    for (unsigned char c : value) {
        if (isalnum(c) || strchr("#+-.:=@_", c) != nullptr || c >= 0x80) {
            name += char(c);
        } else {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            name += esc;
        }
    }
    return name;
}

}  // namespace

const MountLine* findFstabLine(const MountTables& tables, const std::string& deviceSys) {
    // A line naming the path itself wins, as it always did.
    for (const MountLine& l : tables.fstab)
        if (l.device == deviceSys) return &l;
    // Tables name partitions by their file system's UUID or label, or by
    // the partition table's, as often as by path; those lines give the
    // partition's mount point and the restrictions a mount of it must keep
    // just the same.
    static constexpr struct {
        std::string_view tag;
        const char* dir;
    } kTags[] = {{"UUID=", "/by-uuid/"},
                 {"LABEL=", "/by-label/"},
                 {"PARTUUID=", "/by-partuuid/"},
                 {"PARTLABEL=", "/by-partlabel/"}};
    std::string device = resolvedPath(deviceSys.c_str());
    if (device.empty()) device = deviceSys;
    for (const MountLine& l : tables.fstab) {
        const std::string_view field = l.device;
        for (const auto& t : kTags) {
            if (field.substr(0, t.tag.size()) != t.tag) continue;
            const std::string_view value = field.substr(t.tag.size());
            if (value.empty()) break;
            const std::string link = tables.diskLinks + t.dir + linkName(value);
            if (resolvedPath(link.c_str()) == device) return &l;
            break;
        }
    }
    return nullptr;
}

void write_to_mtab(const char* deviceSys, const char* pathSys, const TableFiles& files) {
    if (deviceSys == nullptr) return;
    struct stat st;
    if (!regularMtab(files.mtab, &st, false)) return;

    std::string mounts;
    if (!readTextFile(files.mounts, &mounts)) {
        harvestTrace(kTrMtab, text::kFileOpen, files.mounts);
        return;
    }
    // The kernel's line of this mount: the one on the directory asked for,
    // else the device's last (the newest mount).
    std::string resolved = resolvedPath(pathSys);
    std::string_view chosen, last;
    forEachLine(mounts, [&](std::string_view line) {
        MountLine ml;
        if (!chosen.empty() || parseMountView(line, &ml) != LineKind::Use || ml.device != deviceSys)
            return;
        last = line;
        if (pathSys != nullptr &&
            sameMountPoint(ml.mountPoint, pathSys, resolved.empty() ? nullptr : resolved.c_str()))
            chosen = line;
    });
    if (chosen.empty()) chosen = last;
    if (chosen.empty()) {
        harvestTrace(kTrMtab, text::kNoMountsLine, files.mounts, deviceSys);
        return;
    }

    int fd = open(files.mtab, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        harvestTrace(kTrMtab, text::kMtabOpen, files.mtab);
        return;
    }
    bool locked = setLock(fd, F_WRLCK);
    if (!locked) harvestTrace(kTrMtab, text::kLockFailed);
    std::string line(chosen);
    line.push_back('\n');
    if (!writeAll(fd, line.data(), line.size()))
        harvestTrace(kTrMtab, text::kWriteFailed);
    else
        harvestTrace(kTrMtab, text::kAppended, deviceSys, files.mtab);
    if (locked && !setLock(fd, F_UNLCK)) harvestTrace(kTrMtab, text::kUnlockFailed);
    close(fd);
}

void remove_from_mtab(const char* deviceSys, const char* pathSys, const TableFiles& files) {
    if (deviceSys == nullptr) return;
    struct stat st;
    if (!regularMtab(files.mtab, &st, true)) return;

    int tmp = open(files.mtabTemp, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    if (tmp < 0) {
        harvestTrace(kTrMtab, text::kCannotOpen, files.mtabTemp);
        return;
    }
    // The lock keeps a second rewrite off the work file; a failed lock
    // means one is under way.
    if (!setLock(tmp, F_WRLCK)) {
        harvestTrace(kTrMtab, text::kLockFailed);
        close(tmp);
        return;
    }
    // A work file left under its name once the lock is given back is taken
    // for the table's lock by the system's mount and umount, which then
    // refuse to touch the table: it goes unless it became the table.  Only
    // the file this rewrite holds goes, not one put there since.
    bool renamed = false;
    auto finish = [&]() {
        struct stat held, named;
        if (!renamed && fstat(tmp, &held) == 0 && lstat(files.mtabTemp, &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            unlink(files.mtabTemp);
        if (!setLock(tmp, F_UNLCK)) harvestTrace(kTrMtab, text::kUnlockFailed);
        close(tmp);
    };
    // An earlier rewrite that stopped half-way left its lines behind: start
    // from an empty file with the table's own permissions.
    if (ftruncate(tmp, 0) != 0 || fchmod(tmp, st.st_mode & 07777) != 0) {
        harvestTrace(kTrMtab, text::kRewriteFailed);
        finish();
        return;
    }
    std::string old;
    if (!readTextFile(files.mtab, &old)) {
        harvestTrace(kTrMtab, text::kCannotOpen, files.mtab);
        finish();
        return;
    }
    std::string resolved = resolvedPath(pathSys);
    std::string kept;
    kept.reserve(old.size());
    unsigned int removed = 0;
    forEachLine(old, [&](std::string_view line) {
        MountLine ml;
        // Only a line whose device field is this device goes: the lines of
        // /dev/hda10 stay when /dev/hda1 is unmounted.  Lines that do not
        // parse are kept as they are.
        if (parseMountView(line, &ml) == LineKind::Use && ml.device == deviceSys &&
            sameMountPoint(ml.mountPoint, pathSys, resolved.empty() ? nullptr : resolved.c_str())) {
            ++removed;
            return;
        }
        kept.append(line);
        kept.push_back('\n');
    });
    if (removed == 0) {
        finish();
        return;
    }
    if (!writeAll(tmp, kept.data(), kept.size()) || fsync(tmp) != 0) {
        harvestTrace(kTrMtab, text::kRewriteFailed);
        finish();
        return;
    }
    // rename replaces the table at once: no reader ever finds it missing.
    renamed = rename(files.mtabTemp, files.mtab) == 0;
    if (!renamed)
        harvestTrace(kTrMtab, text::kRenameFailed);
    else
        harvestTrace(kTrMtab, text::kRemoved, removed, deviceSys, files.mtab);
    finish();
}

}  // namespace fsharvest
