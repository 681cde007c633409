// The CIM bridge in a C program's own process: the VM it creates, the
// stand-in class answering from its fixture file, the trace file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qvtest/testsupport.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The probe inherits the leak check's suppression of the VM's blocks.
const bool g_lsan_set =
    qvtest::suppress_leaks(QV_SOURCE_DIR "/dms/vivid/vyt/vytcim/test/lsan.supp");
#endif

const std::string kCodebase = "/usr/sbin/telk/codebase";
const std::string kTrace = "/var/qv/cimtrace";

void fixture(const std::string& text) {
    fs::create_directories("/var/qv");
    std::ofstream("/var/qv/vytcim.fixture", std::ios::trunc) << text;
}

// The stand-in class in the class path, or not.
void install_class(bool present) {
    fs::remove_all(kCodebase);
    fs::create_directories(kCodebase);
    if (present) fs::copy(QV_VYT_CLASSES, kCodebase, fs::copy_options::recursive);
}

qvtest::RunResult probe(const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {qvtest::bin("vytcim_probe")};
    argv.insert(argv.end(), steps.begin(), steps.end());
    qvtest::RunOptions o;
    o.merge_stderr = true;
    o.cwd = "/";
    return qvtest::run(argv, {"LD_LIBRARY_PATH=/opt/lib"}, o);
}

TEST(Vytcim, ListsKeysThreadsAndTrace) {
    install_class(true);
    fixture("cec A\ncec B\npartition P1\nactive X\nactive Y\n");
    const auto r = probe({"cec", "partition", "active", "setkey", "thread", "fini"});
    EXPECT_EQ(0, r.status) << r.out;
    const std::string want =
        "init 0\ncec [A] [B]\npartition [P1]\nactive [X] [Y]\nsetkey 11\nthread-active [X] [Y]\n"
        "fini cleared\nstill running\n";
    EXPECT_EQ(want, r.out);
    const std::string trace = qvtest::slurp(kTrace);
    EXPECT_EQ(0, trace.rfind("Tracing started\n", 0)) << trace;
    for (const char* line :
         {"Morva:Before Create JavaVM 2\n", "CEC Name is A\n", "CEC Name is B\n",
          "At end of getCECList, returning list\n", "JVM pointer is NOT null\n",
          "number of jvms is 1\n", "LD_LIBRARY_PATH is /opt/lib\n", "java env is NOT null\n",
          "Active partition name is X\n", "About to destroy java env and jvm\n\n"})
        EXPECT_NE(std::string::npos, trace.find(line)) << line << "\n" << trace;
    EXPECT_EQ(std::string::npos, trace.find("secret-key")) << "the key is never traced";
    struct stat st {};
    ASSERT_EQ(0, stat(kTrace.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ("A 10\n", qvtest::slurp("/var/qv/vytcim.calls"));
}

// Each row: the fixture, the steps, the output and a trace line.
TEST(Vytcim, EmptyThrowingAndOddNames) {
    install_class(true);
    struct Row {
        const char* fixture;
        std::vector<std::string> steps;
        const char* out;
        const char* traced;
    } rows[] = {
        {"empty cec\n", {"cec"}, "init 0\ncec null\nstill running\n", "At end of getCECList"},
        {"cec %s%n%x\n", {"cec"}, "init 0\ncec [%s%n%x]\nstill running\n", "CEC Name is %s%n%x\n"},
        {"throw setkey\n",
         {"setkey"},
         "init 0\nsetkey 100\nstill running\n",
         "Exception occurred in call object method for setKey\n"},
        {"throw cec\n",
         {"cec", "setkey"},
         "init 0\ncec null\nsetkey 11\nstill running\n",
         "Exception occurred calling getCECList\n"},
        {"throw active\n",
         {"thread"},
         "init 0\nthread-active null\nstill running\n",
         "Exception occurred in call method for getActivePartitionList\n"},
        // The creating thread's environment is not used on another thread
        // (it crashed the VM), nor is the VM destroyed from there (it hung).
        {"cec A\npartition P\n",
         {"thread-cec", "thread-partition", "thread-setkey", "thread-fini", "cec", "fini"},
         "init 0\nthread-cec null\nthread-partition null\nthread-setkey 100\nthread-fini left\n"
         "cec [A]\nfini cleared\nstill running\n",
         "Not the thread that created the Java VM: vytcim_fini\n"},
        // A second init is refused and keeps the first one's VM.
        {"cec A\n",
         {"init", "thread-fini", "cec", "fini"},
         "init 0\ninit -1\nthread-fini left\ncec [A]\nfini cleared\nstill running\n",
         "Cannot create Java VM\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fixture);
        fs::remove("/var/qv/vytcim.calls");
        fixture(row.fixture);
        const auto r = probe(row.steps);
        EXPECT_EQ(0, r.status);
        // The VM describes a Java exception on standard error: only our lines count.
        std::string ours;
        for (const std::string& l : qvtest::lines_of(r.out))
            for (const char* mine : {"init", "cec", "setkey", "thread-", "fini", "still"})
                if (l.rfind(mine, 0) == 0) {
                    ours += l + "\n";
                    break;
                }
        EXPECT_EQ(row.out, ours) << r.out;
        EXPECT_NE(std::string::npos, qvtest::slurp(kTrace).find(row.traced))
            << qvtest::slurp(kTrace);
    }
}

// A long answer comes back whole and in order, well within the deadline
// (the list was walked for each name: minutes for half a million).
TEST(Vytcim, LongListIsBuiltInLinearTime) {
    install_class(true);
    std::string text;
    constexpr int kNames = 500000;
    for (int i = 0; i < kNames; ++i) text += "cec S" + std::to_string(i) + "\n";
    fixture(text);
    std::vector<std::string> argv = {qvtest::bin("vytcim_probe"), "cec-count"};
    qvtest::RunOptions o;
    o.cwd = "/";
    o.deadline = qvtest::kPatience;
    const auto r = qvtest::run(argv, {}, o);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("init 0\ncec-count 500000 [S0] [S499999]\nstill running\n", r.out);
}

// Without the class the calls answer null and 100 and the process goes on.
TEST(Vytcim, MissingClassLeavesTheProcessRunning) {
    install_class(false);
    fixture("cec A\n");
    const auto r = probe({"cec", "partition", "active", "setkey", "thread", "fini"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(
        "init 0\ncec null\npartition null\nactive null\nsetkey 100\nthread-active null\n"
        "fini cleared\nstill running\n",
        r.out);
    EXPECT_NE(std::string::npos, qvtest::slurp(kTrace).find("Cannot find VytCIMInterface class\n"));
}

}  // namespace
