// Tables on a file system that fills up, and tables of another user that
// this process may only read.  Runs in the sandbox (it mounts a small tmpfs
// and changes user).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "maps_fixture.h"
#include "regengine/SRException.h"
#include "regengine/SRLock.h"
#include "regengine/SRTree.h"
#include "regengine/sr_codes.h"
#include "test_dir.h"
#include "tree_fixture.h"

using namespace mapsfx;

namespace {

// Fills the file system of `dir` to the last byte.
void FillUp(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'f');
    // Whole blocks go first; the loop of single bytes then takes whatever a block no longer fits
    // into, so that not one further byte can be written.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    // errno still belongs to the write that ended the second loop; it has to be read before close,
    // which may change it.
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
}

// Turns an SRException out of Fill into its code, so that a test can compare it; 0 means that
// nothing was thrown. The caller's write is still open afterwards and has to be cancelled or
// committed.
int Thrown(SRTableMaps& t, const Shape& s, unsigned seed) {
    try {
        Fill(t, s, seed);
    } catch (const SRException& e) {
        return e.code();
    }
    return 0;
}

// Opens the table anew and reads it, so the result shows what the files hold and not what an
// earlier object still has in memory. Tests compare these texts before and after a write.
std::string Committed(const std::string& base) {
    std::unique_ptr<SRTableMaps> t(Open(base));
    EXPECT_EQ(t->beginRead(), 0);
    return Contents(*t);
}

}  // namespace

TEST(FullDisk, GrowingThrows666AndTheTableStaysAsItWas) {
    const std::string dir = "/tmp/small";
    ::mkdir(dir.c_str(), 0755);
    ASSERT_EQ(::mount("qvtest", dir.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    const std::string base = dir + "/T", filler = dir + "/filler";
    const Shape small{2, 10, 100, 1}, big{2, 3000, 20000, 2}, bigger{2, 4000, 30000, 3};
    Make(base, small, 1);
    const std::string before = Committed(base);

    // A store that needs a new page of a full device.
    FillUp(filler);
    {
        std::unique_ptr<SRTableMaps> t(Open(base));
        ASSERT_EQ(t->beginWrite(), 0);
        EXPECT_EQ(Thrown(*t, big, 2), SR_NO_SPACE);
        // Fill threw with the write still open; cancelWrite ends it, and the reopened table must
        // then read as before.
        EXPECT_EQ(t->cancelWrite(), 0);
    }
    EXPECT_EQ(Committed(base), before);
    for (const char* suffix : {".rows.0", ".rows.1", ".variable.0", ".variable.1"}) {
        struct stat st;
        ASSERT_EQ(::stat((base + suffix).c_str(), &st), 0);
        // Growing that failed half-way must not leave a file with part of a page at its end.
        EXPECT_EQ(st.st_size % SRMap::PageSize, 0) << suffix;
    }

    // Space again: the same write goes through.
    ::unlink(filler.c_str());
    {
        std::unique_ptr<SRTableMaps> t(Open(base));
        ASSERT_EQ(t->beginWrite(), 0);
        ASSERT_EQ(Thrown(*t, big, 2), 0);
        ASSERT_EQ(t->commitWrite(0, 0, 0, 0), 0);
    }
    const std::string grown = Committed(base);

    // The snapshot of the next write must grow the older copy: no space
    // there refuses the write before the key changes.
    FillUp(filler);
    {
        std::unique_ptr<SRTableMaps> t(Open(base));
        int code = 0;
        // The refusal may arrive as a return value or as an exception; both end up in code, and
        // either is accepted.
        try {
            code = t->beginWrite();
        } catch (const SRException& e) {
            code = e.code();
        }
        EXPECT_EQ(code, SR_NO_SPACE);
    }
    EXPECT_EQ(Committed(base), grown);

    // Creating a table on the full device leaves nothing behind.
    EXPECT_THROW(Make(dir + "/U", small, 1), SRException);
    std::vector<std::string> names;
    for (const char* suffix : {".state.0", ".state.0.new", ".key", ".rows.0.new"}) {
        struct stat st;
        if (::stat((dir + "/U" + suffix).c_str(), &st) == 0) names.push_back(suffix);
    }
    EXPECT_TRUE(names.empty()) << (names.empty() ? "" : names.front());

    ::unlink(filler.c_str());
    {
        std::unique_ptr<SRTableMaps> t(Open(base));
        ASSERT_EQ(t->beginWrite(), 0);
        ASSERT_EQ(Thrown(*t, bigger, 3), 0);
        ASSERT_EQ(t->commitWrite(0, 0, 0, 0), 0);
    }
    EXPECT_EQ(Committed(base), [&] {
        // The expected text comes from a table made without a file name and filled with the same
        // shape and seed, so it does not depend on the files under test.
        SRTableMaps t(400, 2800, 800, 10000);
        Fill(t, bigger, 3);
        return Contents(t);
    }());
    // Unmounting fails while a file on the device is open, so the tables above are kept in blocks
    // of their own that have ended by now.
    ASSERT_EQ(::umount(dir.c_str()), 0);
}

namespace {

// Lists the directory without names that begin with a dot, which also drops . and .. themselves.
// readdir has no fixed order, hence the sort; a directory that cannot be opened gives an empty
// list.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A filler that leaves about `keep` bytes free.
void LeaveFree(const std::string& file, unsigned long long keep) {
    struct statvfs fs;
    ASSERT_EQ(::statvfs(file.substr(0, file.rfind('/')).c_str(), &fs), 0);
    const unsigned long long free = fs.f_bavail * fs.f_frsize;
    ASSERT_GT(free, keep);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'f');
    // Only whole blocks are written, so up to 4095 bytes more than keep stay free: with 10000
    // bytes to fill, two blocks take 8192 and 1808 remain.
    for (unsigned long long left = free - keep; left >= block.size(); left -= block.size()) {
        ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t(block.size()));
    }
    ::close(fd);
}

}  // namespace

// A directory copy that runs out of space part-way leaves the target tree
// and its files as they were; with space again the same copy works.
TEST(FullDisk, FailedDirectoryCopyLeavesTheTargetAsItWas) {
    const std::string dir = "/tmp/smallcopy";
    ::mkdir(dir.c_str(), 0755);
    ASSERT_EQ(::mount("qvtest", dir.c_str(), "tmpfs", 0, "size=2m"), 0) << strerror(errno);
    {
        SRRegistry registry(SRString("full"));
        SRReference<SRTree> tree =
            registry.persistentTreeReference(SRString((dir + "/r").c_str()), 1);
        ASSERT_EQ(tree->createDirectory(SRString("/src"), 0), 0);
        treefx::Columns columns(QV_CHAR_PTR, "Text");
        sr_column_struct_t* c = columns.c;
        const std::string text(1000, 'x');
        for (int k = 1; k <= 4; ++k) {
            SRReference<SRTable> t =
                tree->createTable(SRString(("/src/t" + std::to_string(k)).c_str()), c, 2);
            for (int r = 0; r < 20; ++r) {
                const std::string name = "r" + std::to_string(r);
                char* names[2] = {c[0].name, c[1].name};
                qv_value_t v[2];
                qv_value_t* p[2] = {&v[0], &v[1]};
                v[0].ptr_char = const_cast<char*>(name.c_str());
                v[1].ptr_char = const_cast<char*>(text.c_str());
                ASSERT_EQ(t->addRow(names, p, 2, nullptr), 0);
            }
        }
        auto stored = [&] {
            unsigned long long bytes = 0;
            for (const std::string& n : Names(dir + "/r/Data")) {
                struct stat st;
                EXPECT_EQ(::stat((dir + "/r/Data/" + n).c_str(), &st), 0);
                // st_blocks counts units of 512 bytes that are really allocated, which is what the
                // device runs out of; st_size would give the length alone.
                bytes += st.st_blocks * 512;
            }
            return bytes;
        };
        // What a copy of a table takes (less than its source, whose files
        // grew row by row in steps): one copy of the four made and removed.
        SRReference<SRTree> self = tree;
        const unsigned long long sources = stored();
        ASSERT_EQ(tree->copyResources(self, SRString("/src"), SRString("/probe"), 0, 0), 0);
        const unsigned long long perTable = (stored() - sources) / 4;
        // The probe goes before the names are listed and the space is measured, so both describe
        // the four source tables alone.
        ASSERT_EQ(tree->deleteDirectory(SRString("/probe"), 1), 0);
        const std::vector<std::string> data = Names(dir + "/r/Data");
        const std::string filler = dir + "/filler";
        // Room for two and a half copies: at 40000 bytes a table, 100000 stay free, so the copy of
        // four tables has to fail after it has begun.
        LeaveFree(filler, perTable * 5 / 2);
        EXPECT_NE(tree->copyResources(self, SRString("/src"), SRString("/dst"), 0, 0), 0);
        EXPECT_EQ(Names(dir + "/r/Data"), data);
        sr_entry_list_t kind;
        EXPECT_EQ(tree->isInDirectory(SRString("/"), SRString("dst"), &kind), SR_NO_ENTRY);
        ::unlink(filler.c_str());
        EXPECT_EQ(tree->copyResources(self, SRString("/src"), SRString("/dst"), 0, 0), 0);
        EXPECT_EQ(tree->isInDirectory(SRString("/dst"), SRString("t4"), &kind), 0);
        EXPECT_EQ(Names(dir + "/r/Data").size(), data.size() * 2);
    }
    ASSERT_EQ(::umount(dir.c_str()), 0);
}

// nobody reads root's table: reads work, writes are refused with 22 and
// change nothing.
TEST(ReadOnlyFiles, AnotherUserReadsButCannotWrite) {
    const std::string dir = "/tmp/ro";
    ::mkdir(dir.c_str(), 0755);
    // mkdir's mode is cut by the umask and ignored when the directory exists; the other user needs
    // the search right to reach the table.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string base = dir + "/T";
    Make(base, Shape{2, 10, 100, 1}, 1);
    const std::string before = Committed(base);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(77);
        }
        // The exit status tells the parent where the child stopped: the step itself for a wrong
        // answer, 100 more for an exception. An exception out of beginWrite, in step 4, gives 104.
        int step = 1;
        try {
            SRRWLock lock(::strdup((base + ".lock").c_str()));
            std::unique_ptr<SRTableMaps> t(Open(base));
            if (lock.lockRead() != 0) ::_exit(step);
            ++step;
            if (t->beginRead() != 0 || Contents(*t) != before) ::_exit(step);
            ++step;
            // Taking the write lock has to succeed even for this user; the refusal is expected
            // from beginWrite alone.
            if (lock.unlockRead() != 0 || lock.lockWrite() != 0) ::_exit(step);
            ++step;
            if (t->beginWrite() != SR_NO_PERMISSION) ::_exit(step);
            ++step;
            if (lock.unlockWrite() != 0) ::_exit(step);
        } catch (const SRException& e) {
            ::_exit(100 + step);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to look at, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become nobody here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Committed(base), before);
}
