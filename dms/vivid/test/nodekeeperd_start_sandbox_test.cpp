// nodekeeperd's start-up failures, in the sandbox: a start that cannot be
// made prints the manager's report on standard error and ends non-zero.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qvtest/testsupport.h"

namespace {

const std::string kDaemon = std::string(QV_BIN_DIR) + "/nodekeeperd";

TEST(NodekeeperdStart, AFailedStartReportsTheManagerAndEndsNonZero) {
    // Outside the subsystem controller the daemon has no run directory:
    // the daemon object's constructor throws.
    const qvtest::RunResult r = qvtest::run({kDaemon});
    ASSERT_FALSE(r.timed_out);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.rfind("Cannot start resource manager Zyb.VIVID due to exception ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(", see trace file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error code = "), std::string::npos) << r.err;
}

}  // namespace
