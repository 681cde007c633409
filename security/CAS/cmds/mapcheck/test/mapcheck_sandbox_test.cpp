// mapcheck in the sandbox: the security library's configuration at its
// fixed path names the built unix mechanism beside the test mechanism, and
// the map files are written by the test.  Also: its texts and the
// identity-mapping library's share "qvidm.cat" without sharing an index.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "idm_internal.h"
#include "mapcheck_messages.h"
#include "qvtest/testsupport.h"

namespace {

namespace fs = std::filesystem;

const std::string kCfg = "/var/qv/cfg";
const std::string kMap = kCfg + "/qvsec_map.local";
const std::string kMech = std::string(QV_LIB_DIR) + "/unix.mpm";

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const std::string tmp = path + ".new";
    std::ofstream(tmp, std::ios::trunc) << text;
    chmod(tmp.c_str(), mode);
    fs::rename(tmp, path);
}

void config(const std::string& unix_path) {
    write_file(kCfg + "/qvsec.cfg",
               "10 unix 1 " + unix_path + " I\n20 test 99 " + QV_LIB_DIR + "/testmech.so I\n");
}

qvtest::RunResult mapcheck(const std::string& args) {
    return qvtest::shell(qvtest::bin("mapcheck") + " " + args);
}

TEST(MapcheckMessages, SharesTheCatalogueWithoutSharingAnIndex) {
    static_assert(MAPCHECK_MESSAGE_COUNT == IDM_MESSAGE_COUNT);
    for (int i = 0; i < IDM_MESSAGE_COUNT; ++i)
        EXPECT_FALSE(idm__msg_table[i] && mapcheck__msg_table[i]) << "index " << i;
    for (int i : {1, 2, 3, 4, 5, 6, 25, 31, 33, 41, 45, 50, 56, 57, 58})
        EXPECT_NE(mapcheck__msg_table[i], nullptr) << "index " << i;
    EXPECT_STREQ(mapcheck__msg_table[49], "mapcheck: %1$s maps to %2$s\n");
    EXPECT_STREQ(mapcheck__msg_table[6],
                 "mapcheck: No mapping found for security network identifier %1$s\n");
}

class Mapcheck : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(kCfg);
        config(kMech);
        write_file(kCfg + "/unix.map", "SERVICE:qvrmc:root\n");
        write_file(kMap,
                   "unix: qvtest1@otherhost = nobody\nunix: qvtest2@* = x\n"
                   "unix: qvtest1@* = guest\n");
    }
};

TEST_F(Mapcheck, CheckAndList) {
    const std::string usage = mapcheck__msg_table[1];
    struct Row {
        const char* name;
        std::string map;  // "" keeps the fixture's
        std::string args;
        int status;
        std::string out, err_has;
    } rows[] = {
        {"high", "", "-m unix -d h qvtest1@host", 0,
         "\t qvtest1@otherhost=nobody did not yield a map\n\t qvtest2@*=x did not yield a map\n"
         "\t qvtest1@*=guest maps qvtest1@host to guest\n",
         ""},
        {"low", "", "-m unix qvtest1@host", 0, "mapcheck: qvtest1@host maps to guest\n", ""},
        {"medium", "", "-d m -m unix qvtest1@host", 0,
         "\t qvtest1@*=guest maps qvtest1@host to guest\n", ""},
        {"denied", "unix: !qvtest1@host\n", "-m unix qvtest1@host", 0,
         "mapcheck: Mapping explicitly denied for qvtest1@host\n", ""},
        {"last skipped", "unix: qvtest1@nomatch = a\nunix: badentry = b\n",
         "-m unix -d m qvtest1@host", 38,
         "\t badentry=b is an invalid rule\n"
         "mapcheck: No mapping found for security network identifier qvtest1@host\n",
         ""},
        {"no at", "", "-m unix qvtest1", 31, "\t qvtest1 is an invalid network identifier\n", ""},
        {"not configured", "", "-m nosuch x@y", 4, "", "2650-695"},
        {"two operands", "", "-m unix a@b c@d", 4, "", "2650-697"},
        {"list and mechanism", "", "-i -m unix", 4, "", "2650-684"},
        {"bad level", "", "-d x -m unix a@b", 4, "",
         "output detail\nlevel was provided to this command: x\n" + usage},
        {"second level", "", "-d l -d h -m unix a@b", 4, "", "2650-680"},
        {"missing argument", "", "-m", 4, "", "2650-682"},
        {"unknown option", "", "-z", 4, "", "2650-683"},
        {"no arguments", "", "", 4, "", "2650-678"},
        {"list", "", "-i", 0,
         "mapcheck: Security mechanisms supported by the QvSec library on this\nnode:\n"
         "\t unix\n\t test\n",
         ""},
        {"help", "", "-h", 0, usage, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.map.empty()) write_file(kMap, r.map);
        const auto res = mapcheck(r.args);
        EXPECT_EQ(res.status, r.status) << res.out << res.err;
        EXPECT_EQ(res.out, r.out) << res.err;
        EXPECT_NE(res.err.find(r.err_has), std::string::npos) << res.err;
        if (!r.map.empty()) SetUp();
    }
}

// The plug-in is loaded with the library's checks: a module others may
// change is refused, as is a missing one.
TEST_F(Mapcheck, ModuleFileChecks) {
    fs::create_directories("/var/qv/mpm");
    fs::copy_file(kMech, "/var/qv/mpm/unix.mpm", fs::copy_options::overwrite_existing);
    chmod("/var/qv/mpm/unix.mpm", 0666);
    config("/var/qv/mpm/unix.mpm");
    auto r = mapcheck("-m unix qvtest1@host");
    EXPECT_EQ(r.status, 22);
    EXPECT_NE(r.err.find("2650-671"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    chmod("/var/qv/mpm/unix.mpm", 0755);
    r = mapcheck("-m unix qvtest1@host");
    EXPECT_EQ(r.status, 0) << r.err;
    config("/var/qv/mpm/none.mpm");
    r = mapcheck("-m unix qvtest1@host");
    EXPECT_EQ(r.status, 22);
    EXPECT_NE(r.err.find("2650-685"), std::string::npos) << r.err;
    unlink((kCfg + "/qvsec.cfg").c_str());
    r = mapcheck("-i");
    EXPECT_EQ(r.status, 21);
    EXPECT_NE(r.err.find("2650-668"), std::string::npos) << r.err;
}

}  // namespace
