// The console's per-server keys through the console command stand-ins
// (test/console/, installed with QV_DYX_CONSOLE=1): a key made per server
// and pushed as its text on the command's standard input, the retry every
// (scaled) minute until the push succeeds, a server leaving the list no
// longer counted, and a node's request never waiting for a push.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "PartitionStatus.h"
#include "ServerKeys.h"
#include "qvtest/testsupport.h"

namespace fs = std::filesystem;
using vivid::PartitionStatus;
using vivid::ServerKey;
using vivid::ServerKeys;

namespace {

const fs::path kFixture = "/var/qv/dyxconsole";
const std::string kA = "9117-570*10ABCDE";
const std::string kB = "9119-595*02FFFFF";

// Whole at once (renamed into place): a push running meanwhile reads the
// old or the new file, never an empty one.
void put(const fs::path& p, const std::string& text) {
    const fs::path tmp = p.string() + ".new";
    std::ofstream(tmp) << text;
    fs::rename(tmp, p);
}

// The lines the push stand-in logged for one server.
int pushesOf(const std::string& server) {
    std::istringstream in(qvtest::slurp(kFixture / "setkeyoncec.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[" + server + "][8] stdin:", 0) == 0) ++n;
    return n;
}

std::string hex(const ServerKey& k) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : k) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

bool eventually(const std::function<bool()>& f) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

class ServerKeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/opt/dyx/bin/setkeyoncec")) << "needs QV_DYX_CONSOLE=1";
        fs::remove_all(kFixture);
        fs::create_directories(kFixture);
        unlink("/tmp/setkeyresult.txt");
    }
};

TEST_F(ServerKeysTest, EachServerGetsItsOwnKeyPushedAsTextOnStandardInput) {
    put(kFixture / "setkeyresult", "0\n");
    ServerKeys keys(PartitionStatus::setKeyOnCEC);
    // A name not of the machine form gets no key and no push.
    keys.processCECList({kA, kB, "bad;name"});
    ServerKey a{}, b{};
    ASSERT_TRUE(keys.copyKey(kA, a));
    ASSERT_TRUE(keys.copyKey(kB, b));
    EXPECT_NE(a, b);
    for (unsigned char c : a) EXPECT_EQ(1, __builtin_popcount(c) % 2) << "odd parity";
    EXPECT_EQ((std::vector<std::string>{kA, kB}), keys.servers());
    const std::string log = qvtest::slurp(kFixture / "setkeyoncec.log");
    EXPECT_NE(std::string::npos, log.find("[" + kA + "][8] stdin:" + hex(a) + "\n")) << log;
    EXPECT_NE(std::string::npos, log.find("[" + kB + "][8] stdin:" + hex(b) + "\n")) << log;
    EXPECT_TRUE(keys.unpushed().empty());
    EXPECT_FALSE(keys.retryScheduled());

    // Every new list pushes every key again; the keys stay.
    keys.processCECList({kA, kB});
    EXPECT_EQ(2, pushesOf(kA));
    ServerKey again{};
    ASSERT_TRUE(keys.copyKey(kA, again));
    EXPECT_EQ(a, again);
    // A server leaving the list loses its key.
    keys.processCECList({kB});
    EXPECT_FALSE(keys.copyKey(kA, again));
}

// Result 5 (or a result file that cannot be trusted) is a failed push: it is
// tried again every scaled minute until it succeeds; a server that leaves
// the list stops counting, so the retry ends with the others.
TEST_F(ServerKeysTest, AFailedPushIsRetriedUntilItSucceeds) {
    put(kFixture / "setkeyresult", "5\n");
    ServerKeys keys(PartitionStatus::setKeyOnCEC);
    keys.processCECList({kA, kB});
    EXPECT_EQ(2u, keys.unpushed().size());
    EXPECT_TRUE(keys.retryScheduled());
    ASSERT_TRUE(eventually([] { return pushesOf(kA) >= 3 && pushesOf(kB) >= 3; }));

    // A success written through a planted link does not count.  The link
    // goes in first, and the success only once every push that may have
    // started before it has ended (the stand-in reads the two files apart).
    put(kFixture / "setkeyresult.plant", "symlink");
    const int a0 = pushesOf(kA), b0 = pushesOf(kB);
    ASSERT_TRUE(eventually([&] { return pushesOf(kA) >= a0 + 2 && pushesOf(kB) >= b0 + 2; }));
    put(kFixture / "setkeyresult", "0\n");
    const int before = pushesOf(kA);
    ASSERT_TRUE(eventually([&] { return pushesOf(kA) >= before + 2; }));
    EXPECT_EQ(2u, keys.unpushed().size());
    EXPECT_TRUE(keys.retryScheduled());

    // B leaves; A's next push succeeds and the retry ends.
    keys.processCECList({kA});
    const int bPushes = pushesOf(kB);
    fs::remove(kFixture / "setkeyresult.plant");
    ASSERT_TRUE(eventually([&] { return !keys.retryScheduled(); }));
    EXPECT_TRUE(keys.unpushed().empty());
    EXPECT_EQ(bPushes, pushesOf(kB));
    const int settled = pushesOf(kA);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // several scaled minutes
    EXPECT_EQ(settled, pushesOf(kA));
}

// A key is looked up while a push series runs (the outside command is slow):
// the look-up does not wait for it.
TEST_F(ServerKeysTest, AKeyLookUpDoesNotWaitForAPush) {
    put(kFixture / "setkeyresult", "0\n");
    std::atomic<bool> inPush{false}, release{false};
    ServerKeys keys([&](const char* server, const unsigned char* key, std::size_t n) {
        inPush = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return PartitionStatus::setKeyOnCEC(server, key, n);
    });
    std::thread series([&] { keys.processCECList({kA}); });
    ASSERT_TRUE(eventually([&] { return inPush.load(); }));
    ServerKey a{};
    EXPECT_TRUE(keys.copyKey(kA, a));
    release = true;
    series.join();
    EXPECT_TRUE(keys.unpushed().empty());
}

}  // namespace
