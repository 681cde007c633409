// A stream of generic defines killed with SIGKILL at random moments: after
// each kill a fresh process finds every define that was answered without
// error stored, no temporary table or ".tmp" file left, and the version
// file read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "qvtest/testsupport.h"

namespace {

const char kAnswered[] = "/var/qv/IW/answered";

pid_t Stream(const std::string& prefix) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(kAnswered, O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        const std::string node = qvtest::bin("rmf_vu_node");
        execl(node.c_str(), node.c_str(), "stream", prefix.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

size_t Answered() { return qvtest::read_lines(kAnswered).size(); }

TEST(Crash, DefinesKilledAtRandomMomentsKeepEveryAnsweredOne) {
    ASSERT_EQ(0, qvtest::shell("rm -rf /var/qv/IW").status);
    ASSERT_EQ(0, qvtest::run({qvtest::bin("rmf_vu_node"), "setup"}).status);
    std::mt19937 random(55);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t before = Answered();
        const pid_t pid = Stream("r" + std::to_string(round) + "-");
        ASSERT_GT(pid, 0);
        // Some defines answered, then a kill somewhere inside a later one.
        const size_t want = before + 1 + random() % 4;
        EXPECT_TRUE(
            qvtest::eventually([&] { return Answered() >= want; }, std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        auto check = qvtest::run({qvtest::bin("rmf_vu_node"), "check", kAnswered});
        EXPECT_EQ(0, check.status) << check.out;
        EXPECT_NE(std::string::npos, check.out.find("check ok")) << check.out;
    }
}

}  // namespace
