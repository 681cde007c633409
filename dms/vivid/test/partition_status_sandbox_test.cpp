// The console's partitions and servers as nodekeeperd learns them: the
// console command stand-ins of test/console/ (installed at their fixed
// paths by the sandbox with QV_DYX_CONSOLE=1) steered through the fixture
// directory, the list files read from /tmp as the daemon reads them.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "PartitionStatus.h"

namespace fs = std::filesystem;
using vivid::PartitionStatus;

namespace {

const fs::path kFixture = "/var/qv/dyxconsole";
const char* const kP1 = "1*9117-570*10ABCDE";
const char* const kP2 = "2*9117-570*10ABCDE";

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

uid_t nobody() {
    const passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

void resetFixture() {
    fs::remove_all(kFixture);
    fs::create_directories(kFixture);
}

// What the two callbacks were told, in order.
struct Calls {
    std::vector<std::vector<std::string>> changed;
    std::vector<std::string> deleted;
    std::vector<std::vector<std::string>> servers;
};

void onChange(void* arg, const std::vector<std::string>& hosts) {
    static_cast<Calls*>(arg)->changed.push_back(hosts);
}
void onDelete(void* arg, const char* host) { static_cast<Calls*>(arg)->deleted.push_back(host); }
void onServers(void* arg, const std::vector<std::string>& servers) {
    static_cast<Calls*>(arg)->servers.push_back(servers);
}

class PartitionStatusTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/opt/dyx/bin/getcimstatus")) << "needs QV_DYX_CONSOLE=1";
        resetFixture();
        status.partitionStatusCB = onChange;
        status.partitionStatusCBArg = &calls;
        status.partitionDeleteCB = onDelete;
        status.partitionDeleteCBArg = &calls;
        PartitionStatus::registerForCECList(onServers, &calls);
        status.addInitialHosts(
            {{"h1", kP1, vivid::kPartitionUnknown, 0}, {"h2", kP2, vivid::kPartitionUnknown, 0}});
    }
    void TearDown() override { PartitionStatus::registerForCECList(nullptr, nullptr); }

    PartitionStatus status;
    Calls calls;
};

// One poll per row: what the console command does, then what the object
// holds and reports.  "-" for a list the fixture does not hold.
struct Poll {
    const char* name;
    const char* mode; /* "", "fail", "none" or "hang" */
    std::string active, all, servers;
    int32_t h1, h2;
    std::vector<std::string> changed; /* the one change report, when any */
    std::vector<std::string> deleted;
};

TEST_F(PartitionStatusTest, PollsChangeStatesAndRemoveOnlyAfterTwoGoodListings) {
    using V = std::vector<std::string>;
    const std::string both = std::string(kP1) + "\n" + kP2 + "\n";
    const std::string one = std::string(kP1) + "\n";
    const std::vector<Poll> polls = {
        // A partition twice and one no host has: only the hosts' own count.
        {"first listing", "", one + one + "9*x*y\n", both, "-", 1, 0, V{"h1", "h2"}, V{"h2"}},
        {"failed run", "fail", one, "", "-", 1, 0, V{}, V{}},
        // Ended at the runner's time limit after writing lists that would
        // change both partitions: no answer, p2 not counted missing.
        {"a run ended at its time limit", "hang", both, one, "-", 1, 0, V{}, V{}},
        {"no files", "none", "-", "-", "-", 1, 0, V{}, V{}},
        {"empty files", "", "", "", "", 1, 0, V{}, V{}},
        {"p2 missing once", "", one, one, "-", 1, 0, V{}, V{}},
        {"a failed run between", "fail", "-", "-", "-", 1, 0, V{}, V{}},
        {"p2 missing twice", "", one, one, "-", 1, 0, V{}, V{"h2"}},
        {"p2 back", "", both, both, "-", 1, 1, V{"h2"}, V{}},
        {"p2 missing once more", "", both, one, "-", 1, 1, V{}, V{}},
        {"active list missing", "", "-", both, "-", 127, 127, V{"h1", "h2"}, V{}},
    };
    for (const Poll& p : polls) {
        SCOPED_TRACE(p.name);
        resetFixture();
        if (*p.mode) put(kFixture / (std::string("getcimstatus.") + p.mode), "");
        for (auto [file, text] :
             {std::pair{"actptnlist.txt", &p.active}, std::pair{"ptnlist.txt", &p.all},
              std::pair{"ceclist.txt", &p.servers}})
            if (*text != "-") put(kFixture / file, *text);
        calls = Calls{};
        status.updateStatus();
        EXPECT_EQ(slurp(kFixture / "getcimstatus.log").find("run "), 0u) << "the command ran";
        EXPECT_EQ(p.h1, status.getHostStatus("h1"));
        EXPECT_EQ(p.h2, status.getHostStatus("h2"));
        if (p.changed.empty())
            EXPECT_TRUE(calls.changed.empty());
        else
            EXPECT_EQ(std::vector<V>{p.changed}, calls.changed);
        EXPECT_EQ(p.deleted, calls.deleted);
        // The list files of an earlier run are never read again.
        if (std::string(p.mode) == "none") {
            EXPECT_FALSE(fs::exists("/tmp/actptnlist.txt"));
            EXPECT_FALSE(fs::exists("/tmp/ptnlist.txt"));
        }
    }
    // The entries stay until their owner removes them.
    EXPECT_EQ(2u, status.entries().size());
}

TEST_F(PartitionStatusTest, ServerListSkipsNamesNotOfTheMachineForm) {
    put(kFixture / "ceclist.txt", "9117-570*10ABCDE\n9117-570*$(reboot)\n8203-E4A*0612345\n\n" +
                                      std::string(130, 'A') + "\n");
    status.updateStatus();
    const std::vector<std::string> good = {"9117-570*10ABCDE", "8203-E4A*0612345"};
    ASSERT_EQ(1u, calls.servers.size());
    EXPECT_EQ(good, calls.servers[0]);
    EXPECT_EQ(good, PartitionStatus::serverSnapshot());
    // A server leaving the list leaves the snapshot; an empty or failed
    // listing keeps the last good one.
    put(kFixture / "ceclist.txt", "8203-E4A*0612345\n");
    status.updateStatus();
    EXPECT_EQ(std::vector<std::string>{"8203-E4A*0612345"}, PartitionStatus::serverSnapshot());
    put(kFixture / "ceclist.txt", "");
    status.updateStatus();
    put(kFixture / "getcimstatus.fail", "");
    status.updateStatus();
    EXPECT_EQ(std::vector<std::string>{"8203-E4A*0612345"}, PartitionStatus::serverSnapshot());
    EXPECT_EQ(2u, calls.servers.size());
}

TEST_F(PartitionStatusTest, EntryEdits) {
    status.addHost("h1", "9*x*y");
    status.removeHost("h1");  // both of h1's entries
    EXPECT_EQ(1u, status.entries().size());
    EXPECT_EQ(127, status.getHostStatus("h1"));
    EXPECT_EQ(127, status.getHostStatus("nobody-knows"));
    status.removeHost(nullptr);
    status.changeHostname("h2", "h2new");
    EXPECT_EQ("h2new", status.entries().at(0).hostname);
    status.addHost("h3", kP1);
    EXPECT_EQ(1, status.getHostStatus("h3"));
    // Names the class would refuse and keys no console name can match.
    status.addHost("h4;reboot", kP1);
    status.addHost("-h5", kP1);
    status.addHost("h6", std::string(128, 'k').c_str());
    status.addHost("h7", "");
    status.addInitialHosts({{"h 8", kP2, 127, 0}});
    EXPECT_EQ(2u, status.entries().size());
}

// Only a regular file of the owner that others cannot write is read.
TEST(ConsoleFile, RefusesLinksForeignAndOpenFiles) {
    const fs::path dir = "/tmp/consolefile";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "target";
    put(target, "a\nb");
    chmod(target.c_str(), 0644);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool read;
    };
    const std::vector<Case> cases = {
        {"regular", [&](const fs::path& p) { fs::copy_file(target, p); }, true},
        {"symlink", [&](const fs::path& p) { fs::create_symlink(target, p); }, false},
        {"user-owned",
         [&](const fs::path& p) {
             fs::copy_file(target, p);
             ASSERT_EQ(0, chown(p.c_str(), nobody(), 0));
         },
         false},
        {"writable by others",
         [&](const fs::path& p) {
             fs::copy_file(target, p);
             chmod(p.c_str(), 0646);
         },
         false},
        {"directory", [&](const fs::path& p) { fs::create_directory(p); }, false},
        {"missing", [&](const fs::path&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / "file";
        fs::remove_all(p);
        c.make(p);
        std::vector<std::string> lines{"stale"};
        EXPECT_EQ(c.read, vivid::readConsoleFile(p, 0, 127, lines));
        const std::vector<std::string> expected =
            c.read ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{};
        EXPECT_EQ(expected, lines);
    }
    const fs::path p = dir / "long";
    put(p, std::string(200, 'x') + "\nend\n");
    std::vector<std::string> lines;
    ASSERT_TRUE(vivid::readConsoleFile(p, 0, 127, lines));
    EXPECT_EQ(std::vector<std::string>{"end"}, lines);
}

// The key push: argument vector, key on standard input, the result file.
TEST(SetKeyOnCEC, ResultFileDecidesAndNamesStayArguments) {
    const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // A file the server name would match as a pattern, where a shell would
    // expand it.
    const fs::path cwd = "/tmp/setkeycwd";
    fs::create_directories(cwd);
    put(cwd / "9117-570X10ABCDE", "");
    ASSERT_EQ(0, chdir(cwd.c_str()));
    struct Case {
        const char* name;
        const char* result; /* null: no result file */
        const char* plant;
        int expected;
        bool hang = false;  // the command never ends after writing its result
    };
    const std::vector<Case> cases = {
        {"success", "0\n", "", 0},
        {"busy", "5\n", "", 5},
        {"last line wins", "0\n5\n", "", 5},
        {"no result file", nullptr, "", 1},
        {"empty result file", "", "", 1},
        {"blank lines only", "\n\n", "", 1},
        {"symlink planted", "0\n", "symlink", 1},
        {"user-owned result", "0\n", "user", 1},
        {"not a number", "ok\n", "", 1},
        {"ended at the time limit after writing success", "0\n", "", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetFixture();
        // A stale success from before must not count.
        put("/tmp/setkeyresult.txt", "0\n");
        if (c.result) put(kFixture / "setkeyresult", c.result);
        if (*c.plant) put(kFixture / "setkeyresult.plant", c.plant);
        if (c.hang) put(kFixture / "setkeyoncec.hang", "");
        EXPECT_EQ(c.expected, PartitionStatus::setKeyOnCEC("9117-570*10ABCDE", key, 8));
        EXPECT_EQ("[9117-570*10ABCDE][8] stdin:0123456789abcdef\n",
                  slurp(kFixture / "setkeyoncec.log"));
    }
    // Names outside the machine form never reach the command.
    for (const char* bad : {"9117-570*10ABCDE;reboot", "a b", "", "x/../y"}) {
        resetFixture();
        EXPECT_EQ(1, PartitionStatus::setKeyOnCEC(bad, key, 8)) << bad;
        EXPECT_FALSE(fs::exists(kFixture / "setkeyoncec.log")) << bad;
    }
    EXPECT_EQ(1, PartitionStatus::setKeyOnCEC(std::string(128, 'A').c_str(), key, 8));
}

}  // namespace
