// Bounded calls: a wait that never ends is cut (or cancelled) at its
// limit and the caller goes on; one that ends in time is left alone.
#include "qv/within.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

namespace {

using namespace std::chrono;

// A thread parked in read() of a pipe nobody writes to is cancelled at the
// limit, and its cancellation handler runs (what a session start relies on
// to leave nothing behind); work that returns in time is neither cancelled
// nor late, and whatever it produced is the caller's.
TEST(RunCancellableWithin, AWaitThatNeverEndsIsCancelledAtTheLimit) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    static std::atomic<int> cleaned{0};
    cleaned = 0;
    const auto start = steady_clock::now();
    const bool returned = qv::runCancellableWithin(milliseconds(200), [&] {
        pthread_cleanup_push([](void*) { ++cleaned; }, nullptr);
        char c;
        (void)read(fds[0], &c, 1);
        pthread_cleanup_pop(0);
    });
    EXPECT_FALSE(returned);
    EXPECT_EQ(1, cleaned.load());
    EXPECT_GE(steady_clock::now() - start, milliseconds(200));
    close(fds[0]);
    close(fds[1]);

    int value = 0;
    EXPECT_TRUE(qv::runCancellableWithin(seconds(60), [&] { value = 7; }));
    EXPECT_EQ(7, value);
}

}  // namespace
