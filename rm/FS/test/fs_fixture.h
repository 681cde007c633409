// Fixtures of mountmgrd's harvest tests and benchmark: crafted superblocks,
// table texts for many partitions, a temporary directory with copies of the
// tables, and a code set that keeps texts as they are.
#ifndef MOUNTMGRD_FS_FIXTURE_H
#define MOUNTMGRD_FS_FIXTURE_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "FsHarvest.h"

namespace fstest {

// The system and UTF-8 code sets are one here.
class PassCodeSet : public fsharvest::CodeSet {
  public:
    int convSysToUtf8(const char* in, char** out) override { return copy(in, out); }
    int convUtf8ToSys(const char* in, char** out) override { return copy(in, out); }

  private:
    static int copy(const char* in, char** out) {
        *out = strdup(in);
        return *out != nullptr ? 0 : 15;
    }
};

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The fields of an ext superblock a test sets (the rest is zero).
struct ExtFields {
    uint16_t magic = 0xEF53;
    uint32_t compat = 0;
    uint32_t incompat = 0;
    uint32_t reserved = 0;
    uint16_t mountCount = 0;
    int16_t maxMountCount = 0;
    uint16_t state = 0;
    uint16_t errors = 0;
};

// The 1024 bytes read at offset 1024.
inline std::vector<uint8_t> ExtBlock(const ExtFields& f) {
    std::vector<uint8_t> b(fsharvest::kExtSuperSize, 0);
    put32(b, 8, f.reserved);
    put16(b, 52, f.mountCount);
    put16(b, 54, uint16_t(f.maxMountCount));
    put16(b, 56, f.magic);
    put16(b, 58, f.state);
    put16(b, 60, f.errors);
    put32(b, 76, 1);  // dynamic revision: the feature words count
    put32(b, 92, f.compat);
    put32(b, 96, f.incompat);
    return b;
}

// The 204 bytes read at offset 65536.
inline std::vector<uint8_t> ReiserBlock(const char* magic, uint16_t state) {
    std::vector<uint8_t> b(fsharvest::kReiserSuperSize, 0);
    put32(b, 0, 262144);
    put16(b, 44, 4096);
    put16(b, 50, state);
    memcpy(b.data() + 52, magic, strlen(magic));
    return b;
}

inline void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// A directory of its own under TMPDIR, removed with what it holds.
struct TempDir {
    std::string path;
    std::string partitions, fstab, mtab, mtabTemp, mounts, byUuid, byLabel, byPartuuid, byPartlabel;

    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base ? base : "/tmp") + "/fsharv.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = name.data();
        partitions = path + "/partitions";
        fstab = path + "/fstab";
        mtab = path + "/mtab";
        mtabTemp = path + "/mtab~";
        mounts = path + "/mounts";
        byUuid = path + "/by-uuid";
        byLabel = path + "/by-label";
        byPartuuid = path + "/by-partuuid";
        byPartlabel = path + "/by-partlabel";
    }
    ~TempDir() {
        std::string command = "rm -rf '" + path + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Copies of the tables in this directory (valid while it lives).
    fsharvest::TableFiles files() const {
        fsharvest::TableFiles f;
        f.partitions = partitions.c_str();
        f.fstab = fstab.c_str();
        f.mtab = mtab.c_str();
        f.mtabTemp = mtabTemp.c_str();
        f.mounts = mounts.c_str();
        f.diskLinks = path.c_str();
        return f;
    }
};

// Table texts of n partitions /dev/fx1.. /dev/fxN, each listed in fstab on
// mountBase + its number, and in the kernel's list on that directory when
// `mounted` (the directories must then exist for statfs).
struct Fixture {
    std::string partitions, fstab, mounts;
};
inline Fixture MakeFixture(int n, const std::string& mountBase, bool mounted = false) {
    Fixture fx;
    fx.partitions = "major minor  #blocks  name\n\n";
    fx.partitions += " 254        0  838860800 fx\n";
    for (int i = 1; i <= n; ++i) {
        std::string dev = "/dev/fx" + std::to_string(i);
        std::string dir = mountBase + std::to_string(i);
        const char* type = i % 2 ? "ext2" : "ext3";
        fx.partitions += " 254 " + std::to_string(i) + "    4194304 fx" + std::to_string(i) + "\n";
        fx.fstab += dev + " " + dir + " " + type + " defaults,nosuid 1 2\n";
        if (mounted) fx.mounts += dev + " " + dir + " " + type + " rw,nosuid,relatime 0 0\n";
    }
    fx.mounts += "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n";
    return fx;
}

// A child process that holds a write lock on the whole file while this
// object lives (locks of this process would not keep its own calls out).
class LockHolder {
  public:
    explicit LockHolder(const std::string& path) {
        int ready[2], done[2];
        if (pipe(ready) != 0) return;
        if (pipe(done) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        itsPid = fork();
        if (itsPid == 0) {
            close(ready[0]);
            close(done[1]);
            int fd = open(path.c_str(), O_RDWR);
            struct flock lk {};
            lk.l_type = F_WRLCK;
            lk.l_whence = SEEK_SET;
            char c = (fd >= 0 && fcntl(fd, F_SETLK, &lk) == 0) ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            // Ends when the parent closes its end.
            while (read(done[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        itsDone = done[1];
        char c = 'n';
        itsHeld = itsPid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~LockHolder() {
        if (itsDone >= 0) close(itsDone);
        if (itsPid > 0) waitpid(itsPid, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held() const { return itsHeld; }

  private:
    pid_t itsPid = -1;
    int itsDone = -1;
    bool itsHeld = false;
};

}  // namespace fstest

#endif
