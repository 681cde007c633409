// What logkeepd's sandbox suites share: the class database of the product's
// description, the daemon as a subsystem of the real controller (its start
// traced for its exit status), its directories, its trace and its output
// file, and the record file read back with the tests' own reader.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auditfix.h"
#include "auditreg.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "sandbox_support.h"

// Inside an unnamed namespace, as the hub's support is: one test program each.
namespace {
namespace audittest {

namespace fs = std::filesystem;

inline const std::string kRun = "/var/qv/IW/run/mc/Zyb.AuditRM";
inline const std::string kLog = kRun + "/auditlog";
inline const std::string kWork = kRun + "/auditlog.bak";
inline const std::string kOut = "/var/qv/logkeepd.out";
inline const std::string kProductCdb = "/var/qv/product/mc.cdb";
inline const std::string kDescription =
    std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.AuditRM.desc";
inline const std::string kClassIds = std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qv_class_ids";

// A class database assembled as an install assembles it: the description's
// ".cdef" files and the class id map through classdbgen; empty on failure.
inline std::string assemble(const std::string& description, const std::string& output) {
    const std::string defs = output + ".cdefs";
    fs::remove_all(defs);
    fs::create_directories(defs);
    auto r = qvtest::run({qvtest::bin("cdbfixture"), "--cdef", description, defs});
    if (r.status != 0) return "cdbfixture: " + r.err;
    fs::create_directories(fs::path(output).parent_path());
    r = qvtest::run({qvtest::bin("classdbgen"), kClassIds},
                    {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs,
                     "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + fs::path(output).parent_path().string(),
                     "VIZ_CLASSDBGEN_OUTPUT_FILENAME=" + fs::path(output).filename().string()});
    return r.status == 0 ? std::string() : "classdbgen: " + r.err;
}

inline std::vector<uint8_t> bytes_of(const std::string& path) { return qvtest::slurp_bytes(path); }

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline std::string daemon_trace() {
    return qvtest::shell(qvtest::bin("ringdump") + " /var/qv/IW/log/mc/Zyb.AuditRM/trace",
                         {.merge_stderr = true})
        .out;
}

// Whether the subsystem has come to rest (one still active is stopped); a
// controller stopped before it has seen its subsystem end waits for it.
inline bool inoperative(const std::string& name) {
    return qvtest::eventually([&] {
        const std::string s = sh(qvtest::bin("subsysls") + " -s " + name);
        if (s.find("active") != std::string::npos && s.find("inoperative") == std::string::npos)
            sh(qvtest::bin("subsyshalt") + " -s " + name);
        return s.find("inoperative") != std::string::npos;
    });
}

// Fresh directories as an install makes them, the product database.
inline void fresh_node() {
    fs::remove_all("/var/qv/IW");
    for (const char* d : {"/var/qv/IW/cfg", "/var/qv/IW/lck/mc", "/var/qv/IW/soc/mc",
                          "/var/qv/IW/registry/local_tree", "/var/qv/IW/run/mc/Zyb.AuditRM",
                          "/var/qv/IW/log/mc/Zyb.AuditRM"})
        fs::create_directories(d);
    chmod("/var/qv/IW/lck/mc", 0755);
    fs::copy_file(kProductCdb, "/var/qv/IW/cfg/mc.cdb");
    unlink(kOut.c_str());
}

// A node with the product's database and logkeepd defined as a subsystem
// (once per program); each test starts from fresh directories.
class LogkeepdSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.05", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        master_ = qvtest::start_controller();
        ASSERT_GT(master_, 0);
        ASSERT_EQ("", assemble(kDescription, kProductCdb));
        const std::string out =
            sh(qvtest::bin("subsysadd") + " -s logkeepd -u 0 -o " + kOut + " -e " + kOut +
               " -i /dev/null -p " + qvtest::bin("logkeepd") + " -O -K");
        ASSERT_TRUE(out.find("has been added") != std::string::npos ||
                    out.find("0513-075") != std::string::npos)
            << out;
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override { fresh(); }
    void TearDown() override {
        stop();
        EXPECT_EQ("", qvtest::sanitizer_report(kOut));
    }

    static void fresh() { fresh_node(); }

    // logkeepd started by the controller, once its controller loop answers
    // (the record file is prepared then).
    ::testing::AssertionResult start(const std::string& env = "") {
        daemon_ = std::make_unique<Daemon>("logkeepd", "", env);
        if (daemon_->pid() <= 0) return ::testing::AssertionFailure() << daemon_->start_output();
        if (!serving())
            return ::testing::AssertionFailure() << qvtest::slurp(kOut) << daemon_trace();
        return ::testing::AssertionSuccess();
    }
    // Up once the controller loop answers a long status whole.
    static bool serving() {
        return qvtest::eventually(
            [] { return status_text("logkeepd").find("Daemon start time") != std::string::npos; });
    }
    // Stopped as the controller stops it; its exit status (-1 when not run).
    int stop() {
        if (!daemon_) return -1;
        daemon_.reset();
        EXPECT_TRUE(inoperative("logkeepd"));
        return 0;
    }

    static inline pid_t master_ = -1;
    std::unique_ptr<Daemon> daemon_;
};

}  // namespace audittest
}  // namespace
