// msgshow and msgmapshow: inserts, escapes, message identifiers, errors, a
// catalogue built with gencat, and map files.  msgmapshow runs
// "/usr/bin/msgshow", so the sandbox gets the built msgshow there through an
// overlay of /usr/bin.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "qvtest/testsupport.h"

using qvtest::bin;
using qvtest::run;
namespace fs = std::filesystem;

namespace {

const std::string kDir = "/tmp/msgshow-test";

struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
    std::string err;
    int status;
};

void run_table(const std::string& prog, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        std::vector<std::string> argv = {prog};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env = {"NLSPATH=" + kDir + "/%N", "LANG=C", "LC_ALL=C",
                                        "QV_MSGIDS", "MSGMAPPATH=" + kDir};
        env.insert(env.end(), c.env.begin(), c.env.end());
        auto r = run(argv, env);
        std::string what;
        for (const auto& a : c.args) what += "[" + a + "] ";
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.status, c.status) << what;
    }
}

class MsgShow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::create_directories(kDir);
        std::ofstream(kDir + "/test.msg") << "$set 1\n"
                                             "1 0513-200 From the catalogue %1$s\n"
                                             "2 Keeps \\\\x41 as written\n"
                                             "$set 3\n"
                                             "7 Set three %s\n";
        std::string cmd = "gencat " + kDir + "/test.cat " + kDir + "/test.msg";
        have_gencat_ = std::system(cmd.c_str()) == 0 && fs::exists(kDir + "/test.cat");
    }
    static bool have_gencat_;
};
bool MsgShow::have_gencat_ = false;

const std::string kMixed =
    "\nmsgshow: 1312-040 Either all conversion specification in the message\nmust be in the %n$ "
    "format or none of "
    "them should be in this format.\n";
const std::string kNoDollar =
    "\nmsgshow: 1312-041 The message is missing a $ in a conversion\nspecification of "
    "type %n$\n";
const std::string kBadIndex =
    "\nmsgshow: 1312-042 Invalid argument index in message.  May need\nmore arguments on the "
    "command line.\n";
const std::string kBadConv =
    "\nmsgshow: 1312-043 Messages must use a supported conversion\nspecifier, either %s or %ld.\n";
const std::string kNoDefault = "\nmsgshow: 1312-044 Missing a default message.\n";
const std::string kUsage =
    "Usage: msgshow [-s SetNumber] CatalogName MessageNumber ['default' [Argument...]]\n";

TEST_F(MsgShow, DefaultTexts) {
    std::vector<std::string> twelve = {"none.cat", "1", "%12$s"};
    for (int i = 1; i <= 12; ++i) twelve.push_back("a" + std::to_string(i));
    run_table(bin("msgshow"),
              {
                  {{"none.cat", "1", "0513-001 The daemon"}, {}, "The daemon", "", 0},
                  {{"none.cat", "1", "0513-001 The daemon"},
                   {"QV_MSGIDS=1"},
                   "0513-001 The daemon",
                   "",
                   0},
                  {{"none.cat", "1", "Error: 2525-003   name %s", "x"}, {}, "Error: name x", "", 0},
                  {{"none.cat", "1", "%2$s then %1$s", "a", "b"}, {}, "b then a", "", 0},
                  {{"none.cat", "1", "%s and %ld", "a", "b"}, {}, "a and b", "", 0},
                  {twelve, {}, "a12", "", 0},
                  {{"none.cat", "1", "100%% %1$s", "x"}, {}, "100% x", "", 0},
                  {{"none.cat", "1", "\\x41\\x4\\x0042"}, {}, "Ax4B", "", 0},
                  {{"none.cat", "1", "\\101\\n\\t\\q\\1234"}, {}, "A\n\tq1234", "", 0},
                  {{"-s", "2", "none.cat", "5", "set %s", "a"}, {}, "set a", "", 0},
                  {{"none.cat", "-s", "2", "5", "set %s", "a"}, {}, "set a", "", 0},
                  {{"none.cat", "1", "x %s %1$s", "a"}, {}, "x a ", kMixed, 1},
                  {{"none.cat", "1", "x %1s", "a"}, {}, "x ", kNoDollar, 1},
                  {{"none.cat", "1", "x %3$s", "a", "b"}, {}, "x ", kBadIndex, 1},
                  {{"none.cat", "1", "x %s %s", "a"}, {}, "x a ", kBadIndex, 1},
                  {{"none.cat", "1", "x %d", "5"}, {}, "x ", kBadConv, 1},
                  {{"none.cat", "1"}, {}, "", kNoDefault, 1},
                  {{"none.cat"}, {}, "", kUsage, 1},
                  {{"none.cat", "1x", "text"}, {}, "", kUsage, 1},
                  {{"-s", "none.cat", "1"}, {}, "", kUsage, 1},
              });
}

TEST_F(MsgShow, CatalogueTextWhenPresent) {
    if (!have_gencat_) GTEST_SKIP() << "gencat not available";
    run_table(bin("msgshow"),
              {
                  {{"test.cat", "1", "default %1$s", "x"}, {}, "From the catalogue x", "", 0},
                  {{"test.cat", "1", "default %1$s", "x"},
                   {"QV_MSGIDS=1"},
                   "0513-200 From the catalogue x",
                   "",
                   0},
                  {{"test.cat", "2", "default"}, {}, "Keeps \\x41 as written", "", 0},
                  {{"-s", "3", "test.cat", "7", "d", "y"}, {}, "Set three y", "", 0},
                  {{"test.cat", "9", "fallback \\x41"}, {}, "fallback A", "", 0},
              });
}

class MsgMapShow : public MsgShow {
  protected:
    static void SetUpTestSuite() {
        MsgShow::SetUpTestSuite();
        if (!fs::exists("/usr/bin/msgshow")) {
            fs::create_directories("/tmp/msgshow-ovl/upper");
            fs::create_directories("/tmp/msgshow-ovl/work");
            ASSERT_EQ(mount("overlay", "/usr/bin", "overlay", 0,
                            "lowerdir=/usr/bin,upperdir=/tmp/msgshow-ovl/upper,workdir=/tmp/"
                            "msgshow-ovl/work"),
                      0);
            fs::copy_file(bin("msgshow"), "/usr/bin/msgshow");
        }
        std::ofstream(kDir + "/test.demo.map") << "FIRST 1 1 'first %1$s'\n"
                                                  "QUOTED 3 8 \"dq \\\"%1$s\\\" $HOME\"\n"
                                                  "PLAIN 1 5 plain text, %1$s and %2$s\n"
                                                  "SHORT 1 2\n"
                                                  "AFTER 1 1 'never reached'\n";
        std::ofstream(kDir + "/good.demo.map") << "ONE 1 1 'one %1$s'\n";
        // A map file name that opens but cannot be read.
        fs::create_directories(kDir + "/dir.demo.map");
    }
};

TEST_F(MsgMapShow, Table) {
    std::string prog = bin("msgmapshow");
    std::string dirty = "$(touch /tmp/msgshow-test/pwned) \"quoted\" 'single' ;x";
    std::vector<Case> cases = {
        {{"demo", "good.cat", "ONE", "arg"}, {}, "one arg", "", 0},
        {{"demo", "good.cat", "ONE", dirty}, {}, "one " + dirty, "", 0},
        {{"demo", "test.cat", "QUOTED", "v"}, {}, "dq \"v\" $HOME", "", 0},
        {{"demo", "test.cat", "PLAIN", "a b", "c"}, {}, "plain text, a b and c", "", 0},
        {{"demo", "test.cat", "SHORT"},
         {},
         "",
         prog +
             ": 2525-006 Cannot display message from script: error in "
             "message map file " +
             kDir + "/test.demo.map at line 4.\n",
         1},
        {{"demo", "good.cat", "NONE"},
         {},
         "",
         prog + ": 2525-007 Cannot display message from script: cannot find "
                "message name NONE.\n",
         1},
        {{"demo", "good.cat"},
         {},
         "",
         prog + ": 2525-000 Cannot display message from script: missing arguments "
                "(2).\n",
         1},
        {{std::string(64, 's'), "good.cat", "ONE"},
         {},
         "",
         prog +
             ": 2525-001 Cannot display message from script: "
             "set name too long (" +
             std::string(64, 's') + ").\n",
         1},
        {{"demo", "goodcat", "ONE"},
         {},
         "",
         prog + ": 2525-004 Cannot display message from script: improperly "
                "formed catalog name (goodcat).\n",
         1},
        {{"other", "good.cat", "ONE"},
         {},
         "",
         prog +
             ": 2525-005 Cannot display message from script: cannot open "
             "message map file " +
             kDir + "/good.other.map.\n",
         1},
        {{"demo", "dir.cat", "ONE"},
         {},
         "",
         prog +
             ": 2525-005 Cannot display message from script: cannot open "
             "message map file " +
             kDir + "/dir.demo.map.\n",
         1},
    };
    if (have_gencat_)
        cases.push_back({{"demo", "test.cat", "FIRST", "z"}, {}, "From the catalogue z", "", 0});
    run_table(prog, cases);
    EXPECT_FALSE(fs::exists(kDir + "/pwned"));
}

}  // namespace
