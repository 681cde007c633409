// Two nodes of the lab: the hub as management control point on node 1,
// vizpeer as the managed node 2 whose client registered by selection on
// Test.B.  The peer's select-and-monitor command is acknowledged, the hub's
// manager (rmstub) follows the match set for it and its reports reach the
// peer (the first set, then a resource that joins); the peer's end is a
// node down after which the match set is stopped at the manager.
#include <cstdio>
#include <fstream>
#include <functional>

#include "mcd_sami.h"
#include "peer_lab_support.h"
#include "peer_support.h"

namespace {

using peerlab::kHubId;
using peerlab::kHubToken;
constexpr const char* kPeerId = "0x0000000000002002";

class PeerLabSami : public HubSuite {
  protected:
    static void SetUpTestSuite() { start_suite({}); }
};

TEST_F(PeerLabSami, APeersSelectionIsFollowedHereAndReportedToThePeer) {
    peerlab::write_mn_table(2);
    qvlab::Lab lab(2);
    ASSERT_TRUE(lab.ok()) << lab.error();
    peerlab::put(lab, 1, "/var/qv/cfg/mc.tunehb", "FREQUENCY=2\nSENSITIVITY=3\n");
    peerlab::serve_test_b(lab, 1,
                          "class 13\nname 13 0 Name\nresource 13 7 0=string:a 1=int32:0\n"
                          "resource 13 8 0=string:b 1=int32:0\nmatch 13 8 1 /var/qv/rmstub/join\n",
                          "DEFAULT\n root@node2 * rw\n");
    peerlab::start_hub(lab, 2, "", "-d pci=1 -d sami=1");
    auto trace = [&] { return peerlab::hub_trace(lab); };
    auto calls = [&] { return slurp(lab.path(1, "/var/qv/rmstub/calls")); };

    peerlab::VizPeer peer;
    ASSERT_TRUE(peer.start(lab, 2, kPeerId, "/tmp/peerlab_sami_vizpeer.log"));
    auto say = [&](const std::string& c) { peer.say(c); };
    auto seen = [&](const std::function<bool(const std::string&)>& f) {
        return qvtest::eventually([&] { return f(peer.out()); }, std::chrono::seconds(120));
    };
    const std::string tok = std::to_string(kHubToken);
    ASSERT_TRUE(seen([](const std::string& l) { return l.find("ready\n") != std::string::npos; }))
        << peer.out();
    say("add " + tok + " " + kHubId + " 10.61.0.1");
    ASSERT_TRUE(qvtest::eventually(
        [&] { return trace().find("pci: node 2 of domain 1: event 1029") != std::string::npos; },
        std::chrono::seconds(120)))
        << trace() << peer.out();

    // The select-and-monitor command of the peer's registration 77/777
    // (monitoring off: no KEEP_REG), for its client root@node2.
    init_locale_info();
    const char* selection = "Name == \"a\"";
    std::vector<uint8_t> body(sami_cmd_len(static_cast<uint32_t>(std::strlen(selection))));
    put_sami_cmd(body.data(), static_cast<uint32_t>(body.size()), 77, 777, kSamiCmdNoKeepReg,
                 selection);
    peertest::Cmd cmd;
    cmd.kind = kCmdKindSami;
    cmd.class_id = 13;
    cmd.flags = 0x2000;
    cmd.rows = {3};
    cmd.body = body;
    say("cmd " + tok + " " + peerlab::hex(peertest::peer_command_data(cmd)));
    ASSERT_TRUE(seen([](const std::string& l) { return l.find("number ") != std::string::npos; }));
    const std::string l0 = peer.out();
    const std::string number = std::to_string(std::stoul(l0.substr(l0.find("number ") + 7)));
    // Acknowledged (type 7 naming the message: index 3 and its number), then
    // the first match set, resource 7 (one handle: 48 + 24 + 20 bytes).
    const std::string ack = "recv " + tok + " 72 3 24 0 3 " + number + " ";
    const std::string report = "recv " + tok + " 92 3 24 0 77 777 ";
    EXPECT_TRUE(seen([&](const std::string& l) {
        return l.find(ack) != std::string::npos && l.find(report) != std::string::npos;
    })) << peer.out()
        << trace() << calls();
    EXPECT_EQ(1u, count_of(calls(), "StartMonitoringMatchSet"));

    // Resource 8 joins the set: one more report of one handle.
    peerlab::put(lab, 1, "/var/qv/rmstub/join", "");
    EXPECT_TRUE(seen([&](const std::string& l) { return count_of(l, report) == 2; }))
        << peer.out() << trace() << calls();

    // The peer goes: its node is down and its match set ends here.
    say("quit");
    EXPECT_TRUE(qvtest::eventually([&] { return count_of(calls(), "StopMonitoringMatchSet") == 1; },
                                   std::chrono::seconds(120)))
        << trace() << calls();
    EXPECT_NE(std::string::npos, trace().find("sami: node 2 of domain 1: 1 records removed"))
        << trace();
    lab.run(1, {bin("subsyshalt"), "-s", "qvrmc"});
}

}  // namespace
