// The host class's own computations without a daemon: the distribution of
// fixture release files, the processor percentages of two samples, and the
// management scopes of each hub mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "HostRM.h"
#include "Program.h"
#include "rmf/RMErrors.h"

namespace {

namespace fs = std::filesystem;

TEST(HostDistro, ReleaseFiles) {
    struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        const char* name;
        const char* version;
    } cases[] = {
        {"none present", {}, "", "Unknown"},
        {"SuSE with VERSION = 9",
         {{"SuSE-release", "SuSE Linux 9.0 (i586)\nVERSION = 9\n"}},
         "SuSE",
         "9"},
        {"SuSE without a VERSION line",
         {{"SuSE-release", "SuSE Linux\nCODENAME x\n"}},
         "SuSE",
         "Unknown"},
        {"SLES, VERSION without a number",
         {{"SuSE-release", "SLES 8\n  VERSION=abc\nVERSION = 8\n"}},
         "SLES",
         "Unknown"},
        {"Red Hat: the first numeric token",
         {{"redhat-release", "Red Hat Enterprise Linux AS release 3 (Taroon Update 2)\n"}},
         "Red Hat",
         "3"},
        {"Red Hat without a number",
         {{"redhat-release", "Fedora rawhide\n"}},
         "Red Hat",
         "Unknown"},
        {"Red Hat comes before SuSE",
         {{"redhat-release", "x 4.1\n"}, {"SuSE-release", "SuSE\nVERSION = 9\n"}},
         "Red Hat",
         "4.1"},
        {"Debian: at most 8 characters",
         {{"debian_version", "12.123456789\n"}},
         "Debian",
         "12.12345"},
        {"Caldera: no version", {{"system.cnf", "x\n"}}, "Caldera", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fs::temp_directory_path() / "hostdistro";
        fs::remove_all(root);
        fs::create_directories(root + "/etc");
        for (const auto& [file, text] : c.files) std::ofstream(root + "/etc/" + file) << text;
        char name[64], version[64];
        sysinfod::getDistroInfo(root, name, sizeof name, version, sizeof version);
        EXPECT_STREQ(c.name, name);
        EXPECT_STREQ(c.version, version);
        // Cut to small buffers.
        char n3[3], v2[2];
        sysinfod::getDistroInfo(root, n3, sizeof n3, v2, sizeof v2);
        EXPECT_EQ(std::string(c.name).substr(0, 2), n3);
        EXPECT_EQ(std::string(c.version).substr(0, 1), v2);
        fs::remove_all(root);
    }
}

// A release file that exists but cannot be read is an error, not an unknown
// distribution: one that cannot be opened (not for root, who opens every
// file), and one whose first line cannot be read (a directory in its place).
TEST(HostDistro, UnreadableFileIsAnError) {
    const std::string root = fs::temp_directory_path() / "hostdistro2";
    const std::string file = root + "/etc/redhat-release";
    const struct {
        const char* what;
        bool forRoot;
        std::function<void()> make;
    } cases[] = {
        {"no permission", false,
         [&] {
             std::ofstream(file) << "x 1\n";
             chmod(file.c_str(), 0);
         }},
        {"a directory", true, [&] { fs::create_directories(file); }},
    };
    for (const auto& c : cases) {
        if (geteuid() == 0 && !c.forRoot) continue;
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        fs::create_directories(root + "/etc");
        c.make();
        char name[64], version[64];
        EXPECT_THROW(sysinfod::getDistroInfo(root, name, sizeof name, version, sizeof version),
                     telk_rmf::RMOperError);
        fs::remove_all(root);
    }
}

// The class list as a bind meets it: a listed class gets its factory; a
// class not listed is refused with 0x10007 and the catalogue's message
// naming the class.
TEST(HostClasses, BindOfEachName) {
    const struct {
        const char* name;
        rmshell::ClassFactory factory;  // null: refused
    } cases[] = {
        {"Zyb.ATMDevice", sysinfod::initATMDevice},
        {"Zyb.EthernetDevice", sysinfod::initEthernetDevice},
        {"Zyb.FDDIDevice", sysinfod::initFDDIDevice},
        {"Zyb.TokenRingDevice", sysinfod::initTokenRingDevice},
        {"Zyb.Host", sysinfod::initHost},
        {"Zyb.HostPublic", sysinfod::initHostPublic},
        {"Zyb.Program", sysinfod::initProgram},
        {"Zyb.Sensor", nullptr},
        {"zyb.host", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cu_error_t* error = nullptr;
        const rmshell::ClassFactory f = rmshell::classFactory(
            rmshell::kSysinfodTable, sysinfod::kHostFactories, c.name, &error);
        EXPECT_EQ(c.factory, f);
        if (c.factory != nullptr) {
            EXPECT_EQ(nullptr, error);
            continue;
        }
        ASSERT_NE(nullptr, error);
        EXPECT_EQ(0x10007, error->cu_error_id);
        char* text = nullptr;
        ASSERT_EQ(0, cu_get_errmsg_1(error, &text));
        EXPECT_EQ(std::string("2634-008 Resource class name \"") + c.name +
                      "\" is not recognized by this resource manager.\n",
                  text);
        cu_rel_errmsg_1(text);
        cu_rel_error_1(error);
    }
    // No name at all is refused the same way.
    cu_error_t* error = nullptr;
    EXPECT_EQ(nullptr, rmshell::classFactory(rmshell::kSysinfodTable, sysinfod::kHostFactories,
                                             nullptr, &error));
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(0x10007, error->cu_error_id);
    cu_rel_error_1(error);
}

TEST(HostCpu, PercentagesOfTwoSamples) {
    struct {
        const char* what;
        mt_cpu_times before, after;  // idle, user, kernel, wait
        double idle, wait, user, kernel;
    } cases[] = {
        {"busy", {100, 100, 100, 100}, {150, 130, 110, 110}, 50, 10, 30, 10},
        {"no time passed", {5, 5, 5, 5}, {5, 5, 5, 5}, 100, 0, 0, 0},
        {"a counter went back counts 0", {100, 100, 100, 100}, {90, 200, 100, 100}, 0, 0, 100, 0},
        {"first sample covers the time since boot", {0, 0, 0, 0}, {1, 1, 1, 1}, 25, 25, 25, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mt_cpu_times prev = c.before;
        const sysinfod::CpuPercent p = sysinfod::computeCpuSum(prev, c.after);
        EXPECT_NEAR(c.idle, p.idle, 1e-9);
        EXPECT_NEAR(c.wait, p.wait, 1e-9);
        EXPECT_NEAR(c.user, p.user, 1e-9);
        EXPECT_NEAR(c.kernel, p.kernel, 1e-9);
        EXPECT_NEAR(100.0, p.idle + p.wait + p.user + p.kernel, 1e-9);
        EXPECT_EQ(c.after.idle, prev.idle);  // the new sample is the next base
    }
}

TEST(HostScopes, OfEachMode) {
    const uint32_t expected[8] = {1, 3, 5, 7, 1, 3, 5, 7};
    for (uint32_t mode = 0; mode < 8; ++mode) EXPECT_EQ(expected[mode], sysinfod::mgtScopes(mode));
}

}  // namespace
