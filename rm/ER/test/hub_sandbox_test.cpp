// evrespd as an install runs it: the hub monitord (subsystem "qvrmc" of the
// real controller) starts it from its definition file when the hub starts,
// and the command-line programs reach its responses through the hub, as
// root and as qvtest1, under the hub's built-in access lines.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "evnode.h"
#include "evtest.h"
#include "sandbox_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kSecCfg = "/var/qv/cfg/qvsec_unix.cfg";
const std::string kOut = "/var/qv/evrespd.out";

// A client program as root or as qvtest1: its exit status, output, errors.
qvtest::RunResult Client(const std::string& name, const std::vector<std::string>& args,
                         bool asQvtest1 = false) {
    std::vector<std::string> argv;
    if (asQvtest1) argv = {"setpriv", "--reuid=qvtest1", "--regid=qvtest1", "--clear-groups", "--"};
    argv.push_back(bin(name));
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::run(argv, {"QV_SEC_CONFIG=" + kSecCfg, "LC_ALL=C.UTF-8", "QV_CONTACT",
                              "QV_MANAGEMENT_SCOPE", "QV_CLI_QUOTE_STRING"});
}

std::string DaemonTrace() { return sh(bin("ringdump") + " /var/qv/IW/log/mc/Zyb.ZAZI/trace 2>&1"); }

class ResponsesHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        master_ = qvtest::start_controller();
        ASSERT_GT(master_, 0);
        ASSERT_EQ("", evtest::AssembleProductCdb(QV_SOURCE_DIR));
        for (const auto& [name, program] :
             {std::pair<std::string, std::string>{"qvrmc", bin("monitord")},
              {"evrespd", bin("evrespd")}}) {
            const std::string out =
                sh(bin("subsysadd") + " -s " + name + " -u 0 -o /var/qv/" + name +
                   ".out -e /var/qv/" + name + ".out -i /dev/null -p " + program + " -O -K");
            ASSERT_NE(std::string::npos, out.find("has been added")) << out;
        }
        use_unix_mechanism(kSecCfg);
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        evtest::FreshNode({"/var/qv/IW/log/mc/Zyb.ZAZI", "/var/qv/IW/run/mc/Zyb.ZAZI"});
        fs::remove_all(kRmDefs);
        fs::create_directories(kRmDefs);
        fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/Zyb.ZAZI.mdef",
                      kRmDefs + "/Zyb.ZAZI.mdef");
        unlink(kOut.c_str());
    }
    void TearDown() override {
        hub_.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        // The hub's end stops evrespd through its stop command.
        EXPECT_TRUE(qvtest::eventually([] {
            const std::string s = sh(bin("subsysls") + " -s evrespd");
            if (s.find("active") != std::string::npos && s.find("inoperative") == std::string::npos)
                sh(bin("subsyshalt") + " -s evrespd");
            return s.find("inoperative") != std::string::npos;
        }));
        EXPECT_EQ("", qvtest::sanitizer_report(kOut));
    }

    // The hub, with evrespd started by it when it starts (AutoStart).
    void hub() {
        hub_ = std::make_unique<Daemon>(
            "qvrmc", "",
            "PATH=" + fs::path(bin("subsysstart")).parent_path().string() +
                ":/usr/bin:/bin QV_SEC_CONFIG=" + kSecCfg + " MONITORD_SESSION_TIMEOUT=6000");
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            return sh(bin("subsysls") + " -s evrespd").find("active") != std::string::npos &&
                   sh(bin("subsysls") + " -s evrespd").find("inoperative") == std::string::npos;
        })) << "the hub starts evrespd at its own start";
        ASSERT_TRUE(qvtest::eventually([] {
            // The class answers (6: no resources), not a session refused yet.
            const int s = Client("reslister", {"-s", "Zyb.EventResponse::"}).status;
            return s == 0 || s == 6;
        }));
    }

    static inline pid_t master_ = -1;
    std::unique_ptr<Daemon> hub_;
};

TEST_F(ResponsesHub, DefinedChangedListedAndRemovedAndOnlyRootWrites) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to run a program as another user";
    hub();
    auto r = Client("resmaker", {"Zyb.EventResponse::Name::first"});
    ASSERT_EQ(0, r.status) << r.err << qvtest::slurp(kOut);
    r = Client("reslister", {"-s", "Zyb.EventResponse::::Name::NodeIDs"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("first::{")) << r.out;
    r = Client("resmaker", {"Zyb.EventResponse::Name::first"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("2636-017 The event response name \"first\" already exists."))
        << r.err;
    r = Client("reschanger", {"-s", "Zyb.EventResponse::Name=='first'::Name::first"});
    EXPECT_EQ(0, r.status) << "a rename to its own name: " << r.err;
    r = Client("reschanger", {"-s", "Zyb.EventResponse::Name=='first'::Variety::2"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("2636-005")) << r.err;

    // qvtest1 reads; its define is answered by the hub and never reaches
    // evrespd, whose trace holds no record of a define since.
    r = Client("reslister", {"-s", "Zyb.EventResponse::::Name"}, true);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("first\n", r.out);
    const std::string before = DaemonTrace();
    ASSERT_GT(count_of(before, " _ERD "), 0u) << before;
    r = Client("resmaker", {"Zyb.EventResponse::Name::intruder"}, true);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("::262160::2610-418 ")) << r.err;
    EXPECT_EQ(count_of(before, " _ERD "), count_of(DaemonTrace(), " _ERD "));

    r = Client("resremover", {"-s", "Zyb.EventResponse::Name=='first'"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", Client("reslister", {"-s", "Zyb.EventResponse::::Name"}).out);
}

}  // namespace
