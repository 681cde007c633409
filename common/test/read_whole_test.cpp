// Whole-file reads: to the end whatever the file's size said, within a bound.
#include "qv/read_whole.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

// A writer that goes on writing after the reader began: all of it is read.
TEST(ReadWhole, ReadsWhatArrivesUntilTheEnd) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string part(5000, 'x');
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) (void)!write(p[1], part.data(), part.size());
        close(p[1]);
    });
    std::string text = "left over";
    EXPECT_EQ(qv::readWhole(p[0], 1 << 20, &text), 0);
    writer.join();
    close(p[0]);
    EXPECT_EQ(text, std::string(100000, 'x'));
}

TEST(ReadWhole, BoundAndSizelessFiles) {
    // A file of the kernel's, of size 0 to stat, holds text all the same.
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string text;
    EXPECT_EQ(qv::readWhole(fd, 1 << 20, &text), 0);
    EXPECT_NE(text.find("Name:"), std::string::npos);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(qv::readWhole(fd, 10, &text), EFBIG);
    close(fd);
    EXPECT_EQ(qv::readWhole(fd, 10, &text), EBADF);
}

}  // namespace
