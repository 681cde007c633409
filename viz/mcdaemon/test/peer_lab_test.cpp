// Two nodes of the lab: the hub as management control point on node 1 (its
// own controller, database and node tables written by nodetabs), vizpeer as
// a managed node on node 2.  Reliable messaging brings them up to each
// other; a two-fragment response from the big-endian peer reaches the hub
// whole and converted, a command the hub cannot use comes back as one
// 64-byte reject, and a command of the peer's client runs at the hub's
// manager (rmstub) and is answered byte for byte.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "nodetabs/di_table.h"
#include "nodeutil/cu_ext.h"
#include "peer_support.h"
#include "qvlab/lab.h"
#include "sandbox_support.h"

namespace {

constexpr const char* kHubId = "0x0000000000001001";
constexpr const char* kPeerId = "0x0000000000002002";
constexpr int kHubToken = 0x20000001;  // the hub as the peer names it

class PeerLab : public HubSuite {
  protected:
    static void SetUpTestSuite() { start_suite({"qvrmc"}); }
};

std::string slurp_path(const std::string& p) { return slurp(p); }

std::string hex(const std::vector<uint8_t>& b) {
    std::string h;
    char x[3];
    for (uint8_t c : b) {
        std::snprintf(x, sizeof x, "%02x", c);
        h += x;
    }
    return h;
}

// The hub's answer to a refresh of Test.B's configuration that its manager
// took, for the peer's message `number` (index 3), behind its prefix.
std::vector<uint8_t> refresh_answer(uint32_t number) {
    using peertest::put16;
    using peertest::put32;
    std::vector<uint8_t> r(112, 0);
    const uint32_t words[] = {112, 0x1C, 0,           1,           0xFFFFFFFFu, 0xFFFFFFFFu, 0,
                              0,   0,    0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0,           88};
    for (size_t i = 0; i < std::size(words); ++i) put32(r, 4 * i, words[i]);
    qv_resource_handle_t h;
    cu_gen_resource_handle_ext_1(&h, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffff, 13, 0);
    std::memcpy(&r[56], &h, sizeof h);
    put32(r, 76, 80);
    std::memcpy(&r[80], "Test.B", 7);
    put32(r, 88, 3);
    put32(r, 92, number);
    put16(r, 100, 1);  // the command's last answer
    std::vector<uint8_t> d(8, 0);
    put32(d, 0, 112);
    d.insert(d.end(), r.begin(), r.end());
    return d;
}

TEST_F(PeerLab, APeerOfTheOtherByteOrderIsHeardAndAnswered) {
    // The management domain's table, written by the library (no hub runs
    // beside this program: it puts the file in place itself).
    fs::create_directories("/var/qv/cfg");
    {
        di_table_handle_t h = nullptr;
        ASSERT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
        const char* n1[] = {"node1"};
        const char* n2[] = {"node2"};
        const char* a1[] = {"10.61.0.1"};
        const char* a2[] = {"10.61.0.2"};
        ASSERT_EQ(0, di_mn_table_entry_1(h, 0x1001, "tok1", n1, 1, a1, 1));
        ASSERT_EQ(0, di_mn_table_entry_1(h, 0x2002, "tok2", n2, 1, a2, 1));
        ASSERT_EQ(0, di_refresh_table_1(h));
        di_free_table_1(h);
    }
    qvlab::Lab lab(2);
    ASSERT_TRUE(lab.ok()) << lab.error();
    auto put = [&](const std::string& p, const std::string& text) {
        fs::create_directories(fs::path(lab.path(1, p)).parent_path());
        std::ofstream(lab.path(1, p), std::ios::binary) << text;
    };
    put("/var/qv/cfg/qv_node_id", std::string(kHubId) + "\n");
    put("/var/qv/cfg/qvrmc.isdd", "");
    put("/var/qv/cfg/qvrmc.mntbl", slurp("/var/qv/cfg/qvrmc.mntbl"));
    put("/var/qv/IW/cfg/mc.cdb", slurp(kFixtureCdb));
    // Test.B served by rmstub as FakeRM, started by the hub when a command
    // needs it; the peer's client may do anything.
    put("/var/qv/rmstub/table", "class 13\n");
    put(kRmDefs + "/FakeRM.mdef",
        "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
        "\tStartCommand=\"" +
            bin("rmstub") +
            " FakeRM 1 --table /var/qv/rmstub/table --calls /var/qv/rmstub/calls --ready "
            "/var/qv/rmstub/ready --until /var/qv/rmstub/until\"\n");
    put("/var/qv/cfg/qvrmc.acls", "DEFAULT\n root@node2 * rw\n");
    // The controller as a daemon of the node (the hub checks its parent).
    ASSERT_EQ(0, lab.run(1, {"setsid", "-f", bin("subsysmaster")}).status);
    ASSERT_TRUE(qvtest::eventually(
        [&] {
            return lab.run(1, {bin("subsysls"), "-a"}).status == 0;
        },
        std::chrono::seconds(60)));
    auto r =
        lab.run(1, {bin("subsysadd"), "-s", "qvrmc", "-u", "0", "-o", "/var/qv/qvrmc.out", "-e",
                    "/var/qv/qvrmc.out", "-i", "/dev/null", "-p", bin("monitord"), "-K"});
    // The subsystem definitions are the sandbox's, shared with the nodes:
    // the suite's own may be on file already.
    ASSERT_TRUE(r.status == 0 || (r.out + r.err).find("already on file") != std::string::npos)
        << r.out << r.err;
    r = lab.run(1, {bin("subsysstart"), "-s", "qvrmc", "-a", "-d pci=1 -d dcfg=1"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    auto trace = [&] { return lab.run(1, {bin("ringdump"), "/var/qv/IW/log/mc/trace"}).out; };
    ASSERT_TRUE(qvtest::eventually(
        [&] { return trace().find("pci: node 0x10000002 added") != std::string::npos; },
        std::chrono::seconds(60)))
        << trace() << slurp_path(lab.path(1, "/var/qv/qvrmc.out"))
        << slurp_path(lab.path(1, "/var/qv/IW/log/mc/default")) << slurp("/var/adm/syslog.log");

    // The peer on node 2.
    const std::string fifo = lab.path(2, "/tmp/peer.in");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const int fd = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string log = "/tmp/peerlab_vizpeer.log";
    unlink(log.c_str());
    lab.spawn(2, {"sh", "-c", "exec " + bin("vizpeer") + " -D " + kPeerId + " < /tmp/peer.in"},
              log);
    auto say = [&](const std::string& c) {
        const std::string l = c + "\n";
        ASSERT_EQ(static_cast<ssize_t>(l.size()), write(fd, l.data(), l.size()));
    };
    auto seen = [&](const std::string& text) {
        return qvtest::eventually([&] { return slurp(log).find(text) != std::string::npos; },
                                  std::chrono::seconds(120));
    };
    ASSERT_TRUE(seen("ready\n")) << slurp(log);
    say("add " + std::to_string(kHubToken) + " " + kHubId + " 10.61.0.1");
    ASSERT_TRUE(seen("complete " + std::to_string(kHubToken) + " 0 -4 1029 ")) << slurp(log);
    ASSERT_TRUE(qvtest::eventually(
        [&] { return trace().find("pci: node 2 of domain 1: event 1029") != std::string::npos; },
        std::chrono::seconds(120)))
        << trace();

    // A response of two fragments, big-endian: one message, converted.
    say("send " + std::to_string(kHubToken) + " 2 be 5000");
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            return trace().find("pci: message kind 2 from node 2 of domain 1, 5008 data bytes") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)))
        << trace();
    // A command whose section claims more than it has: one reject back.
    say("send " + std::to_string(kHubToken) + " 1 le 64");
    EXPECT_TRUE(seen("recv " + std::to_string(kHubToken) + " 64 4 16 1 3 ")) << slurp(log);
    // Bytes no peer could mean (byte order 3), then a big-endian command
    // that cannot be used: the hub goes on and rejects the command too.
    say("raw " + std::to_string(kHubToken) + " 0103010" + std::string(90, '0') + "1");
    say("send " + std::to_string(kHubToken) + " 1 be 64");
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            const std::string l = slurp(log);
            const std::string reject = "recv " + std::to_string(kHubToken) + " 64 4 16 1 3 ";
            size_t n = 0;
            for (size_t at = l.find(reject); at != std::string::npos; at = l.find(reject, at + 1))
                ++n;
            return n == 2;
        },
        std::chrono::seconds(60)))
        << slurp(log);

    // A command of the peer's client: Test.B's configuration refreshed by
    // the hub's manager, answered to the message it came in.
    init_locale_info();
    peertest::Cmd cmd;
    cmd.class_id = 13;
    say("cmd " + std::to_string(kHubToken) + " " + hex(peertest::peer_command_data(cmd)));
    ASSERT_TRUE(seen("number ")) << slurp(log);
    const std::string l = slurp(log);
    const uint32_t number = static_cast<uint32_t>(std::stoul(l.substr(l.find("number ") + 7)));
    EXPECT_TRUE(
        seen("data " + std::to_string(kHubToken) + " " + hex(refresh_answer(number)) + "\n"))
        << slurp(log) << trace() << slurp_path(lab.path(1, "/var/qv/IW/log/mc/default"));
    EXPECT_NE(std::string::npos,
              slurp_path(lab.path(1, "/var/qv/rmstub/calls")).find("RefreshConfig 13"));
    say("quit");
    close(fd);
    lab.run(1, {bin("subsyshalt"), "-s", "qvrmc"});
}

}  // namespace
