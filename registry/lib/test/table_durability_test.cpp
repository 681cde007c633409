// What a commit costs and what a read does not: the syncs of one write
// bracket do not grow with the changes in it, a read bracket neither writes
// nor syncs, and on a disk a commit's syncs come in the two stages a power
// loss needs (every changed map on the device, then the key).  The syncs and
// the bytes written are counted by this program's own fdatasync, fsync,
// msync, sync_file_range and write calls (and a latch's opens by its open),
// which the engine's calls reach before the C library's.  (The kernel's count of bytes written
// is no measure here: the sanitizer runtime probes memory by writing to
// pipes of its own.)
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "maps_fixture.h"
#include "regengine/SRLock.h"
#include "regengine/SRTable.h"
#include "regengine/sr_codes.h"
#include "table_fixture.h"
#include "test_dir.h"

using namespace tabletest;

namespace {

std::atomic<unsigned> SyncCalls{0};
std::atomic<unsigned long long> BytesWritten{0};

ssize_t Counted(ssize_t n) {
    if (n > 0) BytesWritten += static_cast<unsigned long long>(n);
    return n;
}

template <typename F>
F Real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The file calls of a commit in their order, while recording: a write
// started (sync_file_range without waiting), written and waited for
// (sync_file_range that waits), a flush (a data sync of a file or mapping),
// and a write; each with the base name of its file.
struct Event {
    enum Kind { Started, Written, Flushed, Wrote } kind;
    std::string file;
};
std::atomic<bool> Recording{false};
std::mutex EventsLock;
std::vector<Event> Events;

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string FileOf(int fd) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    return n > 0 ? BaseName(std::string(path, size_t(n))) : "?";
}

std::string PathMappedAt(const void* at) {
    std::ifstream maps("/proc/self/maps");
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2) continue;
        if (address < from || address >= to) continue;
        const std::size_t slash = line.find('/');
        return slash == std::string::npos ? "" : line.substr(slash);
    }
    return "";
}

void Record(Event::Kind kind, const std::string& file) {
    std::lock_guard<std::mutex> hold(EventsLock);
    Events.push_back({kind, file});
}

// The pages a recorded commit hands to storage, file by file: the pages of
// each file that are dirty in the page cache (whole folios, as writeback
// writes them) when the commit first writes that file out, before the call.
// The process's write_bytes (/proc/self/io) is no measure of a commit: it
// counts every page the process makes dirty, and ext4 without a journal
// marks its metadata blocks dirty in the process that changes them, so an
// inode-table block that another process's sync has just cleaned (it holds
// the neighbours' inodes too) is made dirty again, and counted, by this
// process's next time stamp; on a busy machine a commit of one set "wrote"
// up to 12 pages that way.  Writeback of the table's own files by someone
// else can only lower this count.
struct PagesOut {
    std::mutex lock;
    std::map<std::string, unsigned long long> files;
    bool unknown = false;  // the kernel cannot tell (no cachestat before Linux 6.5)

    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        files.clear();
        unknown = false;
    }
    unsigned long long total() {
        std::lock_guard<std::mutex> hold(lock);
        unsigned long long pages = 0;
        for (const auto& [file, n] : files) pages += n;
        return pages;
    }
    std::string byFile() {
        std::lock_guard<std::mutex> hold(lock);
        std::ostringstream out;
        for (const auto& [file, n] : files) out << file << ':' << n << ' ';
        return out.str();
    }
    void count(int fd, const std::string& file) {
        // cachestat's number is the same on every architecture.
        struct {
            std::uint64_t offset, length;  // length 0: to the end
        } range{0, 0};
        struct {
            std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
        } pages{};
        std::lock_guard<std::mutex> hold(lock);
        if (files.count(file)) return;
        if (::syscall(451, fd, &range, &pages, 0) != 0) {
            unknown = true;
            return;
        }
        files[file] = pages.dirty;
    }
} Written;

void CountWritten(int fd) {
    if (Recording) Written.count(fd, FileOf(fd));
}

}  // namespace

extern "C" int sync_file_range(int fd, off64_t at, off64_t n, unsigned flags) {
    static auto real = Real<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
    if (Recording)
        Record(flags & SYNC_FILE_RANGE_WAIT_AFTER ? Event::Written : Event::Started, FileOf(fd));
    CountWritten(fd);
    return real(fd, at, n, flags);
}

extern "C" int fdatasync(int fd) {
    static auto real = Real<int (*)(int)>("fdatasync");
    ++SyncCalls;
    if (Recording) Record(Event::Flushed, FileOf(fd));
    CountWritten(fd);
    return real(fd);
}

extern "C" int fsync(int fd) {
    static auto real = Real<int (*)(int)>("fsync");
    ++SyncCalls;
    if (Recording) Record(Event::Flushed, FileOf(fd));
    CountWritten(fd);
    return real(fd);
}

extern "C" ssize_t write(int fd, const void* b, size_t n) {
    static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    return Counted(real(fd, b, n));
}

extern "C" ssize_t pwrite(int fd, const void* b, size_t n, off_t at) {
    static auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (Recording) Record(Event::Wrote, FileOf(fd));
    return Counted(real(fd, b, n, at));
}

extern "C" ssize_t pwrite64(int fd, const void* b, size_t n, off64_t at) {
    static auto real = Real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (Recording) Record(Event::Wrote, FileOf(fd));
    return Counted(real(fd, b, n, at));
}

extern "C" ssize_t writev(int fd, const struct iovec* v, int n) {
    static auto real = Real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    return Counted(real(fd, v, n));
}

extern "C" ssize_t pwritev(int fd, const struct iovec* v, int n, off_t at) {
    static auto real = Real<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    return Counted(real(fd, v, n, at));
}

std::atomic<unsigned> FlockCalls{0};

extern "C" int flock(int fd, int operation) {
    static auto real = Real<int (*)(int, int)>("flock");
    ++FlockCalls;
    return real(fd, operation);
}

// Opens of a table's latch, by any of the names open goes by.
std::atomic<unsigned> LatchOpens{0};

namespace {

int CountedOpen(const char* path, int flags, va_list ap) {
    const std::size_t n = std::strlen(path);
    if (n >= 6 && std::strcmp(path + n - 6, ".latch") == 0) ++LatchOpens;
    const mode_t mode =
        (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(ap, int)) : 0;
    static auto real = Real<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = CountedOpen(path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

extern "C" int msync(void* at, size_t n, int flags) {
    static auto real = Real<int (*)(void*, size_t, int)>("msync");
    ++SyncCalls;
    if (Recording && (flags & MS_SYNC)) {
        const std::string path = PathMappedAt(at);
        Record(Event::Flushed, path.empty() ? "?" : BaseName(path));
        const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            CountWritten(fd);
            ::close(fd);
        }
    }
    return real(at, n, flags);
}

namespace {

// One row committed by a table object of its own, as another process's
// writer would: 0 or the first failure.
int CommitRow(const std::string& base, const char* name, int value) {
    SRTableDat writer(str(base.c_str()), nullptr, nullptr);
    SRRWLock lock{::strdup((base + ".lock").c_str()), false};
    int rc = lock.lockWrite();
    if (rc != 0) return rc;
    rc = writer.checkpoint(1, 0);
    if (rc == 0) rc = addNameValueRow(writer, name, value);
    if (rc == 0) rc = writer.synchronize();
    lock.unlockWrite();
    return rc;
}

struct Durability : ::testing::Test {
    mapsfx::TestDir dir{"/dev/shm"};
    std::string base = dir / "T";
    SRRWLock lock{::strdup((base + ".lock").c_str())};
    SRTableDat table{str("T"), SR_PERSISTENT, str(base.c_str()), nullptr, nullptr, 0};
    unsigned next = 0;

    void SetUp() override {
        ASSERT_EQ(table.checkpoint(1, 0), 0);
        ASSERT_EQ(addNameValueColumns(table), 0);
        sr_column_struct_t note = column("Note", QV_CHAR_PTR);
        ASSERT_EQ(table.addColumns(&note, 1, 1), 0);
        ASSERT_EQ(table.synchronize(), 0);
        Syncs of(this, [&] { return insert(1000); });
    }

    int insert(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "k%06u", next);
            if (int rc = addNameValueRow(table, name, int(next++))) return rc;
            qv_value_t key = text(name), note = text("a note of some forty bytes, like a label");
            if (int rc = table.setFieldByKey(key, str("Note"), &note, 0, 0)) return rc;
        }
        return 0;
    }

    // The syncs one durable write bracket running `work` costs.
    struct Syncs {
        unsigned count = 0;
        template <typename W>
        Syncs(Durability* t, W work) {
            EXPECT_EQ(t->lock.lockWrite(), 0);
            const unsigned before = SyncCalls;
            EXPECT_EQ(t->table.checkpoint(1, 0), 0);
            EXPECT_EQ(work(), 0);
            EXPECT_EQ(t->table.synchronize(), 0);
            count = SyncCalls - before;
            EXPECT_EQ(t->lock.unlockWrite(), 0);
        }
    };
};

TEST_F(Durability, ABracketOfAHundredChangesCostsTheSyncsOfOne) {
    const unsigned one = Syncs(this, [&] { return insert(1); }).count;
    const unsigned hundred = Syncs(this, [&] { return insert(100); }).count;
    EXPECT_EQ(one, hundred);
    // The changed maps (state, rows, variable) and the key, once each.
    EXPECT_GE(one, 2u);
    EXPECT_LE(one, 4u);
    const unsigned set = Syncs(this, [&] {
                             qv_value_t key = text("k000007"), v = int32(5);
                             return table.setFieldByKey(key, str("Value"), &v, 0, 0);
                         }).count;
    EXPECT_LE(set, one);
    const unsigned removed =
        Syncs(this, [&] { return table.deleteRows("Name == \"k000500\""); }).count;
    EXPECT_LE(removed, one);
}

// A deletion whose selection matches no row changes nothing, its change
// counter included, and so commits nothing and syncs nothing; in a bracket
// that also changed something the bracket commits as usual.
TEST_F(Durability, ADeletionThatMatchesNoRowCommitsNothing) {
    SRTableDat reader(str(base.c_str()), nullptr, nullptr);
    const unsigned long long counter = table.state().tableChangeCounter();
    const unsigned rows = table.getNumberOfRows();
    for (const char* selection : {"Name == \"absent\"", "Value > 5000", "Value < 0"}) {
        SCOPED_TRACE(selection);
        EXPECT_EQ(Syncs(this, [&] { return table.deleteRows(selection); }).count, 0u);
        EXPECT_EQ(table.state().tableChangeCounter(), counter);
        EXPECT_EQ(table.getNumberOfRows(), rows);
    }
    // Rolled back with its pages remembered: the next bracket (whose copies
    // the fixture's check compares) commits as ever, and another object of
    // the files reads it.
    const unsigned both = Syncs(this, [&] {
                              if (int rc = table.deleteRows("Name == \"absent\"")) return rc;
                              return insert(1);
                          }).count;
    EXPECT_GE(both, 2u);
    EXPECT_EQ(table.state().tableChangeCounter(), counter + 1);
    ASSERT_EQ(lock.lockRead(), 0);
    ASSERT_EQ(reader.obtainCurrentMaps(), 0);
    EXPECT_EQ(reader.getNumberOfRows(), rows + 1);
    ASSERT_EQ(lock.unlockRead(), 0);
    EXPECT_GE(Syncs(this, [&] { return table.deleteRows("Name == \"k000001\""); }).count, 2u);
    EXPECT_EQ(table.getNumberOfRows(), rows);
}

// A map file that changed size costs its commit a sync of its own (and its
// other copy the same in the next bracket), so the files grow in large
// steps: brackets of a hundred inserts change a file's size in few of the
// brackets that write it, and a row deleted and another inserted in turn
// neither shrink nor regrow any file.
TEST_F(Durability, FilesGrowInLargeStepsAndKeepThemWhileRowsComeAndGo) {
    auto sizes = [&] {
        std::map<std::string, off_t> of;
        for (const char* m : {".rows", ".variable"})
            for (const char* copy : {".0", ".1"}) {
                struct stat st;
                const std::string file = base + m + copy;
                of[file] = ::stat(file.c_str(), &st) == 0 ? st.st_size : -1;
            }
        return of;
    };
    std::map<std::string, unsigned> resized;
    constexpr unsigned kBrackets = 24;
    for (unsigned i = 0; i < kBrackets; ++i) {
        const auto before = sizes();
        Syncs(this, [&] { return insert(100); });
        for (const auto& [file, size] : sizes()) resized[file] += size != before.at(file);
    }
    // Each copy is written by every other bracket; grown by 20 rows or a
    // page at a time, each was resized in nearly all of those (the texts
    // here take some 6 KB a bracket).
    for (const auto& [file, n] : resized) EXPECT_LE(n, kBrackets / 4) << file;
    const auto grown = sizes();
    for (unsigned i = 0; i < 8; ++i) {
        char last[16];
        std::snprintf(last, sizeof last, "k%06u", next - 1);
        const std::string selection = std::string("Name == \"") + last + "\"";
        EXPECT_GE(Syncs(this, [&] { return table.deleteRows(selection.c_str()); }).count, 2u);
        --next;
        Syncs(this, [&] { return insert(1); });
    }
    EXPECT_EQ(sizes(), grown);
}

// A write bracket held across several changes of a table object costs the
// syncs of one change, and one rolled back costs none.
TEST(DurabilityHeld, SeveralChangesInOneHeldBracketCostTheSyncsOfOne) {
    mapsfx::TestDir dir{"/dev/shm"};
    const std::string base = dir / "T";
    auto* data = new SRTableDat(str("T"), SR_PERSISTENT, str(base.c_str()), nullptr, nullptr, 0);
    SRLocalTable t(str("T"), nullptr, data, ::strdup((base + ".lock").c_str()));
    sr_column_struct_t cols[] = {column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY),
                                 column("Value", QV_INT32, SR_STANDARD, int32(-1))};
    ASSERT_EQ(t.addColumns(cols, 2), 0);
    unsigned next = 0;
    auto add = [&] {
        char name[16];
        std::snprintf(name, sizeof name, "k%06u", next++);
        qv_value_t n = text(name), v = int32(int(next));
        char* names[] = {const_cast<char*>("Name"), const_cast<char*>("Value")};
        qv_value_t* values[] = {&n, &v};
        qv_data_type_t types[] = {QV_CHAR_PTR, QV_INT32};
        return t.addRow(names, values, 2, types);
    };
    for (int i = 0; i < 100; ++i) ASSERT_EQ(add(), 0);
    unsigned before = SyncCalls;
    ASSERT_EQ(add(), 0);
    const unsigned one = SyncCalls - before;
    EXPECT_GE(one, 2u);
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        before = SyncCalls;
        ASSERT_EQ(t.beginHeldWrite(), 0);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(add(), 0);
        EXPECT_EQ(SyncCalls, before) << "a change inside the bracket synced";
        ASSERT_EQ(t.endHeldWrite(commit), 0);
        EXPECT_EQ(SyncCalls - before, commit ? one : 0u);
    }
    sr_table_metadata_t* md = nullptr;
    ASSERT_EQ(t.getTableMetadata(0, &md), 0);
    EXPECT_EQ(md->number_of_rows, 106u);
    SRTable::FreeTableMetadata(md);
}

// Another table object of the same files (as another process would) reads
// every commit, without a write or a sync of its own.
TEST_F(Durability, ReadsNeitherWriteNorSync) {
    SRTableDat reader(str(base.c_str()), nullptr, nullptr);
    for (int round = 0; round < 3; ++round) {
        const unsigned long long before = BytesWritten;
        Syncs(this, [&] { return insert(10); });
        ASSERT_GT(BytesWritten, before) << "the count does not see the engine's writes";
        for (int again = 0; again < 2; ++again) {
            const unsigned syncs = SyncCalls;
            const unsigned long long written = BytesWritten;
            ASSERT_EQ(lock.lockRead(), 0);
            ASSERT_EQ(reader.obtainCurrentMaps(), 0);
            char name[16];
            std::snprintf(name, sizeof name, "k%06u", next - 1);
            EXPECT_EQ(valueOf(reader, name), int(next - 1));
            ASSERT_EQ(lock.unlockRead(), 0);
            EXPECT_EQ(SyncCalls, syncs);
            EXPECT_EQ(BytesWritten, written);
        }
    }
}

// A reader that knows the committed copy reads it through a slot of the
// latch: no flock, no write, no sync; once another object has committed,
// the copy it knew is superseded and refused until a locked read has looked
// at the files again.
TEST_F(Durability, ALatchedReadTakesNoFileLockAndNoSupersededCopy) {
    SRTableDat reader(str(base.c_str()), nullptr, nullptr);
    SRRWLock readerLock{::strdup((base + ".lock").c_str()), false};
    auto lockedRead = [&] {
        ASSERT_EQ(readerLock.lockRead(), 0);
        ASSERT_EQ(reader.obtainCurrentMaps(), 0);
        char name[16];
        std::snprintf(name, sizeof name, "k%06u", next - 1);
        EXPECT_EQ(valueOf(reader, name), int(next - 1));
        ASSERT_EQ(readerLock.unlockRead(), 0);
    };
    lockedRead();
    for (int round = 0; round < 3; ++round) {
        const unsigned flocks = FlockCalls, syncs = SyncCalls;
        const unsigned long long written = BytesWritten;
        for (int again = 0; again < 2; ++again) {
            ASSERT_EQ(readerLock.lockReadInProcess(), 0);
            const int token = reader.enterLatchedRead();
            ASSERT_GE(token, 0);
            char name[16];
            std::snprintf(name, sizeof name, "k%06u", next - 1);
            EXPECT_EQ(valueOf(reader, name), int(next - 1));
            reader.leaveLatchedRead(token);
            ASSERT_EQ(readerLock.unlockReadInProcess(), 0);
        }
        EXPECT_EQ(FlockCalls, flocks);
        EXPECT_EQ(SyncCalls, syncs);
        EXPECT_EQ(BytesWritten, written);
        Syncs(this, [&] { return insert(1); });
        ASSERT_EQ(readerLock.lockReadInProcess(), 0);
        const int stale = reader.enterLatchedRead();
        if (stale >= 0) reader.leaveLatchedRead(stale);
        EXPECT_LT(stale, 0) << "the superseded copy was read without the lock";
        ASSERT_EQ(readerLock.unlockReadInProcess(), 0);
        lockedRead();
    }
}

// A latch left by an earlier boot: its slots may still carry the marks of
// readers that held them when the machine went down, which no thread will
// ever release.  A reader of this boot does not read through it, and a
// writer of this boot replaces it instead of waiting for those slots.
TEST_F(Durability, ALatchOfAnEarlierBootIsReplacedNotWaitedFor) {
    const std::string latch = base + ".latch";
    struct stat made;
    ASSERT_EQ(::stat(latch.c_str(), &made), 0) << "the first commit made no latch";
    auto poke = [&](off_t at, const void* bytes, size_t n) {
        const int fd = ::open(latch.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes, n, at), ssize_t(n));
        ::close(fd);
    };
    // The boot recorded after the magic.
    const char earlier[] = "00000000-0000-0000-0000-000000000000";
    poke(8, earlier, 36);
    char name[16];
    std::snprintf(name, sizeof name, "k%06u", next - 1);
    {
        SRTableDat reader(str(base.c_str()), nullptr, nullptr);
        SRRWLock readerLock{::strdup((base + ".lock").c_str()), false};
        ASSERT_EQ(readerLock.lockRead(), 0);
        ASSERT_EQ(reader.obtainCurrentMaps(), 0);
        EXPECT_EQ(valueOf(reader, name), int(next - 1));
        ASSERT_EQ(readerLock.unlockRead(), 0);
        ASSERT_EQ(readerLock.lockReadInProcess(), 0);
        const int token = reader.enterLatchedRead();
        if (token >= 0) reader.leaveLatchedRead(token);
        EXPECT_LT(token, 0) << "a latch of another boot was read through";
        ASSERT_EQ(readerLock.unlockReadInProcess(), 0);
    }
    // Every slot held by a thread of that boot (a mutex's owner word).
    const int32_t owner = 0x3ffffff0;
    for (unsigned i = 0; i < 32; ++i) poke(off_t(64 * (i + 1)), &owner, sizeof owner);
    // A writer of this boot, in a child that may hang: it commits a row.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(CommitRow(base, "after", 7) == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 6000 && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0) ::usleep(10000);
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the writer waited for the slots of an earlier boot";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat now;
    ASSERT_EQ(::stat(latch.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, made.st_ino) << "the latch was not replaced";
    // The new latch serves this boot's readers.
    SRTableDat reader(str(base.c_str()), nullptr, nullptr);
    SRRWLock readerLock{::strdup((base + ".lock").c_str()), false};
    ASSERT_EQ(readerLock.lockRead(), 0);
    ASSERT_EQ(reader.obtainCurrentMaps(), 0);
    EXPECT_EQ(valueOf(reader, "after"), 7);
    ASSERT_EQ(readerLock.unlockRead(), 0);
    ASSERT_EQ(readerLock.lockReadInProcess(), 0);
    const int token = reader.enterLatchedRead();
    EXPECT_GE(token, 0);
    if (token >= 0) {
        EXPECT_EQ(valueOf(reader, "after"), 7);
        reader.leaveLatchedRead(token);
    }
    ASSERT_EQ(readerLock.unlockReadInProcess(), 0);
}

// Whoever may write the table may use its latch: it is made with the state
// file's owner, group and access rights, whoever the writer that made it.
TEST_F(Durability, ALatchHasTheOwnerAndTheRightsOfTheTablesFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives files to another owner";
    const std::string latch = base + ".latch", state = base + ".state.0";
    ASSERT_EQ(::unlink(latch.c_str()), 0);
    ASSERT_EQ(::chown(state.c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(state.c_str(), 0640), 0);
    SRTableDat writer(str(base.c_str()), nullptr, nullptr);
    SRRWLock writerLock{::strdup((base + ".lock").c_str()), false};
    ASSERT_EQ(writerLock.lockWrite(), 0);
    ASSERT_EQ(writer.checkpoint(1, 0), 0);
    ASSERT_EQ(addNameValueRow(writer, "owned", 3), 0);
    ASSERT_EQ(writer.synchronize(), 0);
    ASSERT_EQ(writerLock.unlockWrite(), 0);
    struct stat st;
    ASSERT_EQ(::stat(latch.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Another object of the table's files, reading as another process would:
// under the file lock, or through a slot of the latch when it can.
struct OtherReader {
    SRTableDat table;
    SRRWLock lock;
    explicit OtherReader(const std::string& base)
        : table(str(base.c_str()), nullptr, nullptr),
          lock(::strdup((base + ".lock").c_str()), false) {}

    int locked(const char* name) {
        if (lock.lockRead() != 0) return INT32_MIN;
        const int value = table.obtainCurrentMaps() == 0 ? valueOf(table, name) : INT32_MIN;
        lock.unlockRead();
        return value;
    }
    // The value read through the latch, or nullopt when it turned the
    // reader to the file lock.
    std::optional<int> latched(const char* name) {
        if (lock.lockReadInProcess() != 0) return std::nullopt;
        std::optional<int> value;
        const int token = table.enterLatchedRead();
        if (token >= 0) {
            value = valueOf(table, name);
            table.leaveLatchedRead(token);
        }
        lock.unlockReadInProcess();
        return value;
    }
};

// A writer whose right to the table comes from an access-control list
// alone (a user named in the list of every file, owner and mode leaving it
// out) waits for the readers inside the latch like any other: the latch the
// owner makes carries the state file's list.  Were it left out, that writer
// could not open the latch and would commit past a reader inside it, whose
// copy the next bracket rewrites.
TEST_F(Durability, AWriterOfTheTableByAnAccessListWaitsForItsReaders) {
    if (::geteuid() != 0) GTEST_SKIP() << "writes as another user";
    const std::string latch = base + ".latch", state = base + ".state.0";
    ASSERT_EQ(::unlink(latch.c_str()), 0);
    // A list as the kernel keeps it: a version word, then tag, rights, id.
    std::string list("\x02\0\0\0", 4);
    auto entry = [&](std::uint16_t tag, std::uint16_t rights, std::uint32_t id) {
        list.append(reinterpret_cast<const char*>(&tag), 2);
        list.append(reinterpret_cast<const char*>(&rights), 2);
        list.append(reinterpret_cast<const char*>(&id), 4);
    };
    entry(0x01, 6, ~0u);   // the owner: read, write
    entry(0x02, 6, 4323);  // one more user: read, write
    entry(0x04, 4, ~0u);   // the owning group: read
    entry(0x10, 6, ~0u);   // the mask
    entry(0x20, 4, ~0u);   // others: read
    for (const char* file : {".key", ".lock", ".state.0", ".state.1", ".columns.0", ".columns.1",
                             ".rows.0", ".rows.1", ".variable.0", ".variable.1"}) {
        if (::setxattr((base + file).c_str(), "system.posix_acl_access", list.data(), list.size(),
                       0) != 0)
            GTEST_SKIP() << "no access-control lists here: " << std::strerror(errno);
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The owner's next commit makes the latch.
    char name[16];
    std::snprintf(name, sizeof name, "k%06u", next);
    ASSERT_EQ(CommitRow(base, name, int(next++)), 0);
    char copied[256];
    const ssize_t n = ::getxattr(latch.c_str(), "system.posix_acl_access", copied, sizeof copied);
    EXPECT_EQ(n >= 0 ? std::string(copied, std::size_t(n)) : "none", list)
        << "the latch lacks the state file's access-control list";

    OtherReader reader(base);
    ASSERT_EQ(reader.locked(name), int(next - 1));
    ASSERT_EQ(reader.lock.lockReadInProcess(), 0);
    const int token = reader.table.enterLatchedRead();
    ASSERT_GE(token, 0);
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(done[0]);
        if (::setresgid(4324, 4324, 4324) != 0 || ::setresuid(4323, 4323, 4323) != 0) ::_exit(2);
        const int rc = CommitRow(base, "listed", 9);
        const char mark = rc == 0 ? 0 : 1;
        ::_exit(::write(done[1], &mark, 1) == 1 ? rc : 3);
    }
    ASSERT_GT(child, 0);
    ::close(done[1]);
    // While the slot is held the writer's commit cannot end (a writer that
    // passed it would have written its mark well within this).
    pollfd early{done[0], POLLIN, 0};
    EXPECT_EQ(::poll(&early, 1, 300), 0) << "the writer committed past a reader inside the latch";
    reader.table.leaveLatchedRead(token);
    ASSERT_EQ(reader.lock.unlockReadInProcess(), 0);
    char mark = 1;
    EXPECT_EQ(::read(done[0], &mark, 1), 1);
    ::close(done[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(reader.locked("listed"), 9);
}

// The table's rights changed and its latch's did not: a group given the
// right to write the table's files cannot open the latch, so it could not
// wait for the readers inside it.  Its writes are refused (22, the table as
// it was) until the latch has the table's rights too; then they commit.
TEST_F(Durability, AWriterWhoMayNotOpenTheLatchIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "writes as another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string latch = base + ".latch";
    auto giveGroup = [&](const std::string& file) {
        ASSERT_EQ(::chown(file.c_str(), 0, 4322), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    };
    for (const char* file : {".key", ".lock", ".state.0", ".state.1", ".columns.0", ".columns.1",
                             ".rows.0", ".rows.1", ".variable.0", ".variable.1"})
        giveGroup(base + file);
    auto commitAsGroup = [&](const char* name) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(4322, 4322, 4322) != 0 || ::setresuid(4321, 4321, 4321) != 0)
                ::_exit(100);
            ::_exit(CommitRow(base, name, 5));
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(commitAsGroup("refused"), SR_NO_PERMISSION);
    OtherReader reader(base);
    EXPECT_EQ(reader.locked("refused"), INT32_MIN) << "the refused write changed the table";
    giveGroup(latch);
    EXPECT_EQ(commitAsGroup("allowed"), 0);
    EXPECT_EQ(reader.locked("allowed"), 5);
    // A latch of an earlier boot has no reader inside: no reason to refuse.
    ASSERT_EQ(::chmod(latch.c_str(), 0644), 0);
    const int fd = ::open(latch.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "00000000-0000-0000-0000-000000000000", 36, 8), 36);
    ::close(fd);
    EXPECT_EQ(commitAsGroup("earlier"), 0);
    EXPECT_EQ(reader.locked("earlier"), 5);
}

// A reader that found no latch it could use (none yet, one of another boot,
// one cut short) looks for one again only once a commit it had not seen
// may have come with a new one, not at every read; and it reads through the
// latch the table's owner makes with its next commit, without the file lock.
TEST_F(Durability, AReaderWithoutALatchLooksAgainOnlyAfterACommit) {
    const std::string latch = base + ".latch";
    const struct {
        const char* what;
        std::function<void()> spoil;
    } cases[] = {
        {"none", [&] { ASSERT_EQ(::unlink(latch.c_str()), 0); }},
        {"of another boot",
         [&] {
             const int fd = ::open(latch.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "00000000-0000-0000-0000-000000000000", 36, 8), 36);
             ::close(fd);
         }},
        {"cut short", [&] { ASSERT_EQ(::truncate(latch.c_str(), 100), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        OtherReader reader(base);
        char name[16];
        std::snprintf(name, sizeof name, "k%06u", next - 1);
        ASSERT_EQ(reader.locked(name), int(next - 1));
        const unsigned opens = LatchOpens, flocks = FlockCalls;
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(reader.latched(name).has_value()) << "read through an unusable latch";
            EXPECT_EQ(reader.locked(name), int(next - 1));
        }
        EXPECT_GT(FlockCalls, flocks) << "the count does not see the reader's locks";
        EXPECT_EQ(LatchOpens, opens) << "the reader looked for a latch at a read";
        // The owner's writer of its own (the fixture's keeps the latch it mapped).
        std::snprintf(name, sizeof name, "k%06u", next);
        ASSERT_EQ(CommitRow(base, name, int(next++)), 0);
        EXPECT_EQ(reader.locked(name), int(next - 1));
        const unsigned before = FlockCalls;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.latched(name), int(next - 1));
        EXPECT_EQ(FlockCalls, before) << "the latch the writer made is not used";
    }
}

// A user who may only read the table (its files are the owner's, 0644) reads
// every commit under the file lock and never tries the latch, which it could
// not open for writing: the commits it sees cost it no look for one.
TEST_F(Durability, AReaderWhoMayNotWriteTheTableNeverOpensItsLatch) {
    if (::geteuid() != 0) GTEST_SKIP() << "reads as another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(toChild[1]);
        ::close(toParent[0]);
        if (::setresgid(4322, 4322, 4322) != 0 || ::setresuid(4321, 4321, 4321) != 0) ::_exit(2);
        OtherReader reader(base);
        // Each round: the newest row (the parent's byte: its number), read
        // once locked and then twice as a read without a writable latch.
        unsigned char round;
        while (::read(toChild[0], &round, 1) == 1) {
            const unsigned opens = LatchOpens;
            char name[16];
            std::snprintf(name, sizeof name, "k%06u", 1000u + round);
            if (reader.locked(name) != int(1000 + round)) ::_exit(3);
            for (int i = 0; i < 2; ++i)
                if (reader.latched(name).has_value()) ::_exit(4);
            const unsigned char opened = LatchOpens == opens ? 0 : 1;
            if (::write(toParent[1], &opened, 1) != 1) ::_exit(5);
        }
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    for (unsigned char round = 0; round < 3; ++round) {
        Syncs(this, [&] { return insert(1); });
        ASSERT_EQ(::write(toChild[1], &round, 1), 1);
        unsigned char opened = 2;
        ASSERT_EQ(::read(toParent[0], &opened, 1), 1) << "the reader ended early";
        EXPECT_EQ(opened, 0) << "round " << int(round) << ": the reader tried the latch";
    }
    ::close(toChild[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(toParent[0]);
}

}  // namespace

namespace {

// A table on a disk whose data syncs flush the whole device's cache
// (ext2/3/4), where a commit may write several maps and flush once.  Its
// commits are checked against what a power loss needs, whatever the engine
// chose: every map file the commit changed is written and waited for or
// flushed before the last flush of a map, nothing of the maps comes after
// that flush, then the key is written and flushed, and nothing else.  A map
// that was only written and waited for must not have grown since a commit
// flushed it (its new blocks and size would be metadata no flush of another
// file commits).
struct DiskDurability : ::testing::Test {
    std::unique_ptr<mapsfx::TestDir> dir;
    std::string base;
    std::unique_ptr<SRRWLock> lock;
    std::unique_ptr<SRTableDat> table;
    // Each map file's size at the end of the last commit that flushed it.
    std::map<std::string, off_t> flushedAt;
    bool resized = false;  // the last commit changed a map file's size
    unsigned next = 0;

    void SetUp() override {
        struct statfs fs;
        if (::statfs("/var/tmp", &fs) != 0 || static_cast<unsigned>(fs.f_type) != 0xef53)
            GTEST_SKIP() << "/var/tmp is not on ext2/3/4";
        dir = std::make_unique<mapsfx::TestDir>("/var/tmp");
        base = *dir / "T";
        lock = std::make_unique<SRRWLock>(::strdup((base + ".lock").c_str()));
        // The creation commits in the constructor: it flushes every copy
        // under its temporary name, each once (the directory twice, before
        // and after the key's name appears).
        Recording = true;
        table = std::make_unique<SRTableDat>(str("T"), SR_PERSISTENT, str(base.c_str()), nullptr,
                                             nullptr, 0);
        Recording = false;
        const auto sizes = Sizes();
        std::map<std::string, unsigned> flushesOf;
        for (const Event& e : TakeEvents()) {
            if (e.kind != Event::Flushed || e.file.rfind("T.", 0) != 0) continue;
            ++flushesOf[e.file];
            const std::string file = e.file.substr(0, e.file.rfind(".new"));
            if (sizes.count(file)) flushedAt[file] = sizes.at(file);
        }
        EXPECT_EQ(flushesOf.size(), 9u) << "both copies of four maps and the key";
        for (const auto& [file, n] : flushesOf) EXPECT_EQ(n, 1u) << file;
        Commit([&] { return addNameValueColumns(*table); });
        Commit([&] { return insert(300); });
    }

    int insert(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "k%06u", next);
            if (int rc = addNameValueRow(*table, name, int(next++))) return rc;
        }
        return 0;
    }
    // Rows among the last `spread`, which the deletions leave when it is
    // small; each call starts where the last one ended.
    unsigned turn = 0;
    int set(unsigned count, unsigned spread = 200) {
        for (unsigned i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "k%06u", next - 1 - (turn++ * 997) % spread);
            qv_value_t key = text(name), v = int32(int(1000000 + i));
            if (int rc = table->setFieldByKey(key, str("Value"), &v, 0, 0)) return rc;
        }
        return 0;
    }

    std::map<std::string, off_t> Sizes() const {
        std::map<std::string, off_t> sizes;
        for (const char* m : {"state", "columns", "rows", "variable"})
            for (const char* copy : {".0", ".1"}) {
                struct stat st;
                const std::string name = std::string("T.") + m + copy;
                if (::stat((*dir / name).c_str(), &st) == 0) sizes[name] = st.st_size;
            }
        return sizes;
    }

    // One durable bracket running `work`, its file calls checked; returns
    // the number of flushes it made.
    static std::vector<Event> TakeEvents() {
        std::lock_guard<std::mutex> hold(EventsLock);
        std::vector<Event> events;
        events.swap(Events);
        return events;
    }

    template <typename W>
    unsigned Commit(W work) {
        const auto before = Sizes();
        EXPECT_EQ(lock->lockWrite(), 0);
        EXPECT_EQ(table->checkpoint(1, 0), 0);
        EXPECT_EQ(work(), 0);
        TakeEvents();
        Written.clear();
        Recording = true;
        EXPECT_EQ(table->synchronize(), 0);
        Recording = false;
        EXPECT_EQ(lock->unlockWrite(), 0);
        const auto after = Sizes();
        resized = after != before;
        return Check(TakeEvents(), before, after);
    }

    unsigned Check(const std::vector<Event>& events, const std::map<std::string, off_t>& before,
                   const std::map<std::string, off_t>& after) {
        std::ostringstream trace;
        for (const Event& e : events) trace << "SWFP"[e.kind] << ':' << e.file << ' ';
        SCOPED_TRACE(trace.str());
        std::size_t keyWrite = events.size();
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].kind == Event::Wrote && events[i].file == "T.key") keyWrite = i;
        EXPECT_EQ(keyWrite + 2, events.size()) << "the key is written, then flushed, last";
        if (keyWrite + 2 != events.size()) return 0;
        EXPECT_EQ(events[keyWrite + 1].kind, Event::Flushed);
        EXPECT_EQ(events[keyWrite + 1].file, "T.key");
        std::size_t lastFlush = keyWrite;
        for (std::size_t i = 0; i < keyWrite; ++i) {
            EXPECT_NE(events[i].file.rfind("T.", 0), std::string::npos) << events[i].file;
            EXPECT_NE(events[i].file, "T.key") << "the key moved before the maps were synced";
            if (events[i].kind == Event::Flushed) lastFlush = i;
        }
        EXPECT_LT(lastFlush, keyWrite) << "no map was flushed before the key";
        std::set<std::string> started, written, flushed;
        for (std::size_t i = 0; i < keyWrite; ++i) {
            const Event& e = events[i];
            if (i > lastFlush) ADD_FAILURE() << e.file << " after the stage's last flush";
            if (e.kind == Event::Started) started.insert(e.file);
            if (e.kind == Event::Written) written.insert(e.file);
            if (e.kind == Event::Flushed) flushed.insert(e.file);
        }
        for (const std::string& f : started)
            EXPECT_TRUE(written.count(f) || flushed.count(f)) << f << " was never waited for";
        for (const std::string& f : written) {
            if (flushed.count(f)) continue;
            const auto known = flushedAt.find(f);
            if (known == flushedAt.end()) {
                ADD_FAILURE() << f << " only written, never flushed before";
                continue;
            }
            EXPECT_LE(after.at(f), known->second) << f << " grew and was only written";
            EXPECT_LE(before.at(f), known->second) << f << " grew and was only written";
        }
        for (const std::string& f : flushed)
            if (f != "T.key") flushedAt[f] = after.at(f);
        unsigned flushes = 0;
        for (const Event& e : events) flushes += e.kind == Event::Flushed;
        return flushes;
    }
};

TEST_F(DiskDurability, ACommitFlushesTheDeviceTwiceInTheOrderAPowerLossNeeds) {
    // Every copy of every map flushed once, so that the steady cases below
    // find them settled.
    for (int i = 0; i < 4; ++i) Commit([&] { return set(1); });
    struct Case {
        const char* what;
        std::function<int()> work;
        // 0: not fixed (a map grows or shrinks); else the flushes of a
        // commit that changed no file's size.
        unsigned flushes;
    };
    const Case cases[] = {
        {"one set", [&] { return set(1); }, 2},
        {"a hundred sets", [&] { return set(100); }, 2},
        {"one insert", [&] { return insert(1); }, 2},
        {"a hundred inserts", [&] { return insert(100); }, 2},
        {"and its other copy", [&] { return insert(100); }, 2},
        {"one delete", [&] { return table->deleteRows("Name == \"k000003\""); }, 2},
        {"inserts that grow the maps", [&] { return insert(2000); }, 0},
        {"sets after the growth", [&] { return set(1); }, 0},
        {"the other copy after the growth", [&] { return set(1); }, 0},
        {"a delete that shrinks the rows", [&] { return table->deleteRows("Value < 1500"); }, 0},
        {"sets after the shrinking", [&] { return set(1); }, 0},
        {"the other copy after the shrinking", [&] { return set(1); }, 0},
        {"settled again", [&] { return set(1); }, 2},
        {"and its other copy", [&] { return set(1); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned flushes = Commit(c.work);
        if (c.flushes && !resized) {
            EXPECT_EQ(flushes, c.flushes);
        }
    }
}

// A commit writes the pages it changed and the ones it brought up, not
// their neighbours: copies grown by writing runs of pages can be cached in
// large folios (ext4 on newer kernels), and a store into one page of such a
// folio makes the whole folio dirty.
TEST_F(DiskDurability, ACommitAfterTheMapsGrewWritesOnlyThePagesItChanged) {
    Commit([&] { return insert(2000); });
    for (int i = 0; i < 8; ++i) Commit([&] { return set(1, 2000); });
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        Commit([&] { return set(1, 2000); });
        if (Written.unknown) GTEST_SKIP() << "the kernel does not tell a file's dirty pages";
        // The state page, the row's page, the page the last commit changed
        // and the key; one page to spare (a row that crosses a page boundary
        // changes both pages: its value and its change counter).
        EXPECT_LE(Written.total(), 5u) << Written.byFile();
    }
}

}  // namespace
