// libjavamon and libjavahelp in the real JVM (with -Xcheck:jni) against the
// real hub: monitord started by the subsystem controller as "qvrmc", the
// test classes' database, samplerm serving Zyb.Sample and rmstub serving
// Test.B, both started by the hub from their definition files.  Each case
// runs one group of the Java driver (java/test/driver) and reads its lines.
// The faults no correct hub makes come from the fake hub, which takes the
// hub's socket once the real one has stopped.
#include <gtest/gtest.h>

#include <string>

#include "fakehub/control.h"
#include "hub_fixture.h"

namespace {

using namespace javamon_test;

// One group of the driver in the JVM; its output.  A natives build with a
// sanitizer preloads its runtime (the JVM is not built with it);
// QV_JAVA_PRELOAD names another.
qvtest::RunResult driver(const std::string& group) {
    std::vector<std::string> env = {"QV_SEC_CONFIG=" + kSecConfig, "QV_TESTMECH_SCRIPT=" + kScript};
    std::string preload;
#ifdef QV_JAVA_SANITIZER_RUNTIME
    preload = QV_JAVA_SANITIZER_RUNTIME;
#endif
    if (const char* given = std::getenv("QV_JAVA_PRELOAD"); given != nullptr && *given != '\0')
        preload = given;
    if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1");
    qvtest::RunOptions o;
    o.merge_stderr = true;
    o.deadline = std::chrono::minutes(5);
    return qvtest::run({QV_JAVA, "-Xcheck:jni", "-Djava.library.path=" + std::string(QV_LIB_DIR),
                        "-cp", QV_JAVAMON_CLASSES, "JavamonDriver", group},
                       env, o);
}

// Every check of the group held and -Xcheck:jni reported nothing.
void expect_clean(const std::string& group) {
    const qvtest::RunResult r = driver(group);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("ALL OK")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("FAIL ")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("WARNING")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("FATAL ERROR")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Sanitizer")) << r.out;
}

class Javamon : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string why = install_hub(&master_);
        ASSERT_EQ("", why);
    }
    static void TearDownTestSuite() { stop_hub(master_); }

    static inline pid_t master_ = -1;
};

TEST_F(Javamon, BlockingCommandsEndToEnd) { expect_clean("blocking"); }

TEST_F(Javamon, CallbacksReachTheirJavaMethods) {
    const qvtest::RunResult r = driver("callbacks");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("FAIL ")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("WARNING")) << r.out;
    // The group waited for on a thread that never dispatched: its callback
    // found no environment and said so.
    EXPECT_NE(std::string::npos, r.out.find("Cannot find the java environment variable\n"))
        << r.out;
}

TEST_F(Javamon, ErrorsBecomeJavaExceptions) { expect_clean("errors"); }

TEST_F(Javamon, BadInputFromJavaIsRefused) { expect_clean("badinput"); }

TEST_F(Javamon, ValuesAndResponsesConvert) { expect_clean("conversion"); }

TEST_F(Javamon, UtilityNatives) { expect_clean("utility"); }

TEST_F(Javamon, ManyThreadsDispatchWhileCleanupRuns) { expect_clean("concurrency"); }

// The fake hub's model: a class of three resources whose enumerate answers
// go out one per response group, so a break can fall between them.
const char* const kFaultModel = R"(handshake
split 1 1
class Fault.Host 7
  persistent Name 1 string
  resource 1/0/0/0/0/1
  set Name string:a
  resource 1/0/0/0/0/2
  set Name string:b
  resource 1/0/0/0/0/3
  set Name string:c
end
)";

// One driver group against the fake hub with the model and `script`.
void expect_clean_on_fake_hub(const std::string& group, const std::string& script) {
    install_security();
    write_file("/var/qv/javamon.scn", kFaultModel + script);
    const pid_t hub = fakehub::start_hub(bin("fakehubd"), {"-s", "/var/qv/javamon.scn"});
    ASSERT_GT(hub, 0);
    expect_clean(group);
    EXPECT_TRUE(fakehub::stop_hub(hub));
}

TEST(JavamonFaultyHub, DispatchOfAnEndedSessionRaisesNothing) {
    expect_clean_on_fake_hub("fault-ended", "");
}

// 0x10 is the class definition query: the hub drops the session there, after
// two of the enumerate's three answers went out.
TEST(JavamonFaultyHub, SessionBreakingInsideAGroupRaisesMcEViz) {
    expect_clean_on_fake_hub("fault-midgroup", "on 0x10\n  close\nend\n");
}

TEST(JavamonFaultyHub, CutResponsesRaiseMcEViz) {
    for (const char* fault : {"short_unit", "rh_length", "len_4g", "close_mid"}) {
        SCOPED_TRACE(fault);
        expect_clean_on_fake_hub("fault-cut",
                                 std::string("on 0x09\n  fault ") + fault + "\n  rsp last\nend\n");
    }
}

}  // namespace
