// SRLock and SRRWLock: timed tries, readers preferred, one file lock per
// process for its readers, cancelled waiters, and lock-file failures.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/testsupport.h"
#include "regengine/SRLock.h"
#include "regengine/sr_codes.h"
#include "test_dir.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How many descriptors of this process are open on the file.
int OpenCount(const std::string& path) {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, size_t(len)) == path) ++n;
    }
    ::closedir(d);
    return n;
}

// Whether another process could take the flock `operation` now.
bool OtherProcessCanLock(const std::string& path, int operation) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ::_exit(fd >= 0 && ::flock(fd, operation | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(SRLockTest, TrylockGivesUpAfterItsCappedWait) {
    SRLock lock;
    std::atomic<bool> held{false}, done{false};
    std::thread owner([&] {
        ASSERT_EQ(lock.lock(), 0);
        held = true;
        while (!done) std::this_thread::yield();
        ASSERT_EQ(lock.unlock(), 0);
    });
    ASSERT_TRUE(qvtest::eventually([&] { return held.load(); }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock.trylock(0), SR_LOCK_TIMEOUT);
    EXPECT_LT(SecondsSince(start), 1.0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock.trylock(100), SR_LOCK_TIMEOUT);  // capped at 5 s
    const double waited = SecondsSince(start);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 60.0);
    done = true;
    owner.join();
    EXPECT_EQ(lock.trylock(0), 0);
    EXPECT_EQ(lock.unlock(), 0);

    SRRWLock rw;
    ASSERT_EQ(rw.lockWrite(), 0);
    std::thread other([&] {
        EXPECT_EQ(rw.lockRead(0, 0), 0);  // the mutex is free: only the wait counts
        EXPECT_EQ(rw.unlockRead(), 0);
    });
    ASSERT_TRUE(qvtest::eventually([&] { return rw.waitingReaders() == 1; }));
    ASSERT_EQ(rw.unlockWrite(), 0);
    other.join();
}

// A writer leaving wakes the waiting readers before a waiting writer, and
// readers get in while a writer waits.
TEST(SRRWLockTest, ReadersArePreferred) {
    SRRWLock lock;
    std::vector<char> order;
    std::mutex orderLock;
    auto note = [&](char c) {
        std::lock_guard<std::mutex> g(orderLock);
        order.push_back(c);
    };
    ASSERT_EQ(lock.lockWrite(), 0);
    std::thread reader([&] {
        ASSERT_EQ(lock.lockRead(), 0);
        note('R');
        ASSERT_EQ(lock.unlockRead(), 0);
    });
    std::thread writer([&] {
        ASSERT_EQ(lock.lockWrite(), 0);
        note('W');
        ASSERT_EQ(lock.unlockWrite(), 0);
    });
    ASSERT_TRUE(qvtest::eventually(
        [&] { return lock.waitingReaders() == 1 && lock.waitingWriters() == 1; }));
    ASSERT_EQ(lock.unlockWrite(), 0);
    reader.join();
    writer.join();
    EXPECT_EQ(order, (std::vector<char>{'R', 'W'}));

    ASSERT_EQ(lock.lockRead(), 0);
    std::thread waitingWriter([&] {
        ASSERT_EQ(lock.lockWrite(), 0);
        ASSERT_EQ(lock.unlockWrite(), 0);
    });
    ASSERT_TRUE(qvtest::eventually([&] { return lock.waitingWriters() == 1; }));
    std::thread secondReader([&] {
        EXPECT_EQ(lock.lockRead(), 0);
        EXPECT_EQ(lock.holders(), 2);
        EXPECT_EQ(lock.unlockRead(), 0);
    });
    secondReader.join();
    ASSERT_EQ(lock.unlockRead(), 0);
    waitingWriter.join();
}

// The first reader of the process flocks the file, the last one lets it go;
// a writer holds it exclusively; other processes see both.  The file is
// opened once and stays open, and a lock file that was removed and made
// anew (its table deleted and created again) is the one locked after.
TEST(SRRWLockTest, LockFileIsTakenOncePerProcess) {
    mapsfx::TestDir dir;
    const std::string path = dir / "T.lock";
    { std::ofstream(path) << "kept"; }
    SRRWLock lock(::strdup(path.c_str()));
    EXPECT_EQ(qvtest::slurp(path), "kept");
    EXPECT_EQ(OpenCount(path), 0);
    ASSERT_EQ(lock.lockRead(), 0);
    std::thread second([&] { ASSERT_EQ(lock.lockRead(), 0); });
    second.join();
    EXPECT_EQ(lock.holders(), 2);
    EXPECT_EQ(OpenCount(path), 1);
    EXPECT_FALSE(OtherProcessCanLock(path, LOCK_EX));
    EXPECT_TRUE(OtherProcessCanLock(path, LOCK_SH));
    ASSERT_EQ(lock.unlockRead(), 0);
    EXPECT_FALSE(OtherProcessCanLock(path, LOCK_EX));
    ASSERT_EQ(lock.unlockRead(), 0);
    EXPECT_TRUE(OtherProcessCanLock(path, LOCK_EX));

    ASSERT_EQ(lock.lockWrite(), 0);
    EXPECT_EQ(OpenCount(path), 1);
    EXPECT_FALSE(OtherProcessCanLock(path, LOCK_SH));
    ASSERT_EQ(lock.unlockWrite(), 0);
    EXPECT_EQ(OpenCount(path), 1);
    EXPECT_TRUE(OtherProcessCanLock(path, LOCK_SH));

    ASSERT_EQ(::unlink(path.c_str()), 0);
    { std::ofstream(path) << "anew"; }
    ASSERT_EQ(lock.lockWrite(), 0);
    EXPECT_FALSE(OtherProcessCanLock(path, LOCK_SH));
    EXPECT_EQ(OpenCount(path), 1);
    ASSERT_EQ(lock.unlockWrite(), 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(lock.lockRead(), SR_LOCK_FILE);
    EXPECT_EQ(lock.holders(), 0);

    // A lock file that cannot be opened grants nothing: the lock would
    // otherwise exclude only this process's threads.
    SRRWLock lost(::strdup((dir / "gone/T.lock").c_str()));
    EXPECT_EQ(lost.lockRead(), SR_LOCK_FILE);
    EXPECT_EQ(lost.lockWrite(), SR_LOCK_FILE);
    EXPECT_EQ(lost.holders(), 0);
    ::mkdir((dir / "gone").c_str(), 0755);
    { std::ofstream(dir / "gone/T.lock"); }
    EXPECT_EQ(lost.lockWrite(), 0);
    EXPECT_EQ(lost.unlockWrite(), 0);
}

namespace {

struct Waiter {
    SRRWLock* lock;
    bool write;
    static void* Run(void* arg) {
        auto* w = static_cast<Waiter*>(arg);
        if (w->write) {
            w->lock->lockWrite();
            w->lock->unlockWrite();
        } else {
            w->lock->lockRead();
            w->lock->unlockRead();
        }
        return nullptr;
    }
};

}  // namespace

// A thread cancelled while it waits leaves its count and the mutex: the
// lock goes on working for the others.
TEST(SRRWLockTest, CancelledWaitersLeaveTheLockUsable) {
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "writer" : "reader");
        SRRWLock lock;
        ASSERT_EQ(lock.lockWrite(), 0);
        Waiter w{&lock, write};
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, Waiter::Run, &w), 0);
        ASSERT_TRUE(qvtest::eventually(
            [&] { return (write ? lock.waitingWriters() : lock.waitingReaders()) == 1; }));
        ASSERT_EQ(pthread_cancel(thread), 0);
        void* result = nullptr;
        ASSERT_EQ(pthread_join(thread, &result), 0);
        EXPECT_EQ(result, PTHREAD_CANCELED);
        EXPECT_EQ(lock.waitingReaders(), 0u);
        EXPECT_EQ(lock.waitingWriters(), 0u);
        ASSERT_EQ(lock.unlockWrite(), 0);
        ASSERT_EQ(lock.lockRead(), 0);
        ASSERT_EQ(lock.unlockRead(), 0);
        ASSERT_EQ(lock.lockWrite(), 0);
        ASSERT_EQ(lock.unlockWrite(), 0);
    }

    // The last woken reader cancelled before it got in passes the turn to
    // the waiting writer.
    SRRWLock lock;
    ASSERT_EQ(lock.lockRead(), 0);
    Waiter writer{&lock, true};
    pthread_t w;
    ASSERT_EQ(pthread_create(&w, nullptr, Waiter::Run, &writer), 0);
    ASSERT_TRUE(qvtest::eventually([&] { return lock.waitingWriters() == 1; }));
    ASSERT_EQ(lock.unlockRead(), 0);
    ASSERT_EQ(pthread_join(w, nullptr), 0);
}
