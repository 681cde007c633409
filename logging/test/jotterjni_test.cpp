// The console's Java code traces through the JNI bridge into jotterd.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "daemon_fixture.h"

using namespace qvtest;

namespace {

// The VM loads the bridge with dlopen, long after start-up; an address or
// thread sanitizer runtime must be the first library of the process, so a
// bridge built with one cannot be loaded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kBridgeNeedsSanitizerFirst = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kBridgeNeedsSanitizerFirst = true;
#else
constexpr bool kBridgeNeedsSanitizerFirst = false;
#endif
#else
constexpr bool kBridgeNeedsSanitizerFirst = false;
#endif

class JotterJni : public ::testing::Test {
  protected:
    void SetUp() override {
        if (kBridgeNeedsSanitizerFirst)
            GTEST_SKIP() << "sanitizer build: the Java VM cannot load the sanitizer runtime "
                            "before the bridge library";
    }
};

int run_sample() {
    std::string cmd = std::string(QV_JAVA) + " -Djava.library.path=" QV_LIB_DIR " -cp " +
                      QV_JAVA_CLASSES + " com.zyb.tracelog.TraceSample";
    return std::system(cmd.c_str());
}

TEST_F(JotterJni, RecordsReachTheDaemon) {
    std::filesystem::remove_all("/var/vyt/log");
    Jotterd d;
    ASSERT_EQ(run_sample(), 0);
    auto lines = wait_lines(5);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(after_log_time(lines[2]),
              "5.61000 warning 7040_ABC 1 0 1 3 17 2 localhost 7 JAVA_APP Sample.java 1.2 42 1234 "
              "abc \"50% done %s %n\" hs_packet 4 0x0102ff41 ");
    EXPECT_EQ(after_log_time(lines[3]),
              "0.61000 trace_notify 0000#0000 0 0 0 0 0 0 host_one 0 VNM vnm_file 1.1 0 0 0 "
              "(NULL) unknown_format 4 0x0102ff41 ");
    EXPECT_EQ(after_log_time(lines[4]),
              "0.0 status_report e 0 0 0 0 0 0 h 0 VNM f v 1 0 0 \"neg\" unknown_format 0 (NULL) ");
}

TEST_F(JotterJni, ReturnsZeroWithoutDaemon) { EXPECT_EQ(run_sample(), 0); }

}  // namespace
