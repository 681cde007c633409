// Two nodes of the lab: the hub as management control point on node 1 (its
// own controller, database and node tables written by nodetabs), vizpeer as
// a managed node on node 2.  Reliable messaging brings them up to each
// other; a two-fragment response from the big-endian peer reaches the hub
// whole and converted, a command the hub cannot use comes back as one
// 64-byte reject, a command of the peer's client runs at the hub's manager
// (rmstub) and is answered byte for byte, and the peer's end is a node down
// that the hub recovers.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "nodeutil/cu_ext.h"
#include "peer_lab_support.h"
#include "peer_support.h"

namespace {

using peerlab::kHubId;
using peerlab::kHubToken;
constexpr const char* kPeerId = "0x0000000000002002";

class PeerLab : public HubSuite {
  protected:
    static void SetUpTestSuite() { start_suite({"qvrmc"}); }
};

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
    peerlab::write_mn_table(2);
    qvlab::Lab lab(2);
    ASSERT_TRUE(lab.ok()) << lab.error();
    // Heartbeats every 2 s, a node down after 3 missed: the peer's end is
    // seen in seconds, not minutes.
    peerlab::put(lab, 1, "/var/qv/cfg/mc.tunehb", "FREQUENCY=2\nSENSITIVITY=3\n");
    // Test.B served by rmstub; the peer's client may do anything.
    peerlab::serve_test_b(lab, 1, "class 13\n", "DEFAULT\n root@node2 * rw\n");
    peerlab::start_hub(lab, 2, "", "-d pci=1 -d dcfg=1");
    auto trace = [&] { return peerlab::hub_trace(lab); };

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
        << slurp(log) << trace() << slurp(lab.path(1, "/var/qv/IW/log/mc/default"));
    EXPECT_NE(std::string::npos,
              slurp(lab.path(1, "/var/qv/rmstub/calls")).find("RefreshConfig 13"));
    say("quit");
    close(fd);
    // The peer gone: reliable messaging reports the node down, and with
    // nothing outstanding to it the hub recovers it at once.
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            const std::string t = trace();
            return t.find("pci: node 2 of domain 1: event 1030") != std::string::npos &&
                   t.find("pci: recovering node 2 of domain 1") != std::string::npos;
        },
        std::chrono::seconds(120)))
        << trace();
    lab.run(1, {bin("subsyshalt"), "-s", "qvrmc"});
}

}  // namespace
