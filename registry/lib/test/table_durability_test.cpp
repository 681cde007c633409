// What a commit costs and what a read does not: the syncs of one write
// bracket do not grow with the changes in it, and a read bracket neither
// writes nor syncs.  The syncs and the bytes written are counted by this
// program's own fdatasync, fsync, msync and write calls, which the engine's
// calls reach before the C library's.  (The kernel's count of bytes written
// is no measure here: the sanitizer runtime probes memory by writing to
// pipes of its own.)
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "maps_fixture.h"
#include "regengine/SRLock.h"
#include "regengine/SRTable.h"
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

}  // namespace

extern "C" int fdatasync(int fd) {
    static auto real = Real<int (*)(int)>("fdatasync");
    ++SyncCalls;
    return real(fd);
}

extern "C" int fsync(int fd) {
    static auto real = Real<int (*)(int)>("fsync");
    ++SyncCalls;
    return real(fd);
}

extern "C" ssize_t write(int fd, const void* b, size_t n) {
    static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    return Counted(real(fd, b, n));
}

extern "C" ssize_t pwrite(int fd, const void* b, size_t n, off_t at) {
    static auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return Counted(real(fd, b, n, at));
}

extern "C" ssize_t pwrite64(int fd, const void* b, size_t n, off64_t at) {
    static auto real = Real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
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

extern "C" int msync(void* at, size_t n, int flags) {
    static auto real = Real<int (*)(void*, size_t, int)>("msync");
    ++SyncCalls;
    return real(at, n, flags);
}

namespace {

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

}  // namespace
