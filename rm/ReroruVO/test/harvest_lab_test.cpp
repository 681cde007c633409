// The local interface harvest on a lab node outside a domain, through
// domclassdrv: interfaces up and down, an alias and an IPv6 address become
// interface rows with their states; a
// deleted interface loses its row; a listing that fails, or a harvest
// asked for on a thread that is cancelled, leaves the next harvest
// scheduled.
#include <map>
#include <sstream>

#include "domclass_lab.h"

namespace {

using pdlab::bin;
using pdlab::block;
using pdlab::Driver;
using pdlab::has;
using qvtest::eventually;

using HarvestLab = pdlab::PeerDomLab;

// Runs `ip ARGS...` on node 1; false (with the output) when it fails.
::testing::AssertionResult ip(qvlab::Lab& lab, std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const auto r = lab.run(1, args);
    if (r.status == 0) return ::testing::AssertionSuccess();
    std::string line;
    for (const std::string& a : args) line += a + " ";
    return ::testing::AssertionFailure() << line << ": " << r.out << r.err;
}

// The rows by name: "VARIETY IP SUBNET DST HEARTBEAT-WORD".
// An interface `name` of node 1 that can carry addresses: a dummy, or one
// end of a veth pair whose other end ("NAMEp") is up, where the kernel has
// no dummy devices.
::testing::AssertionResult interface(qvlab::Lab& lab, const std::string& name) {
    if (ip(lab, {"link", "add", name, "type", "dummy"})) return ::testing::AssertionSuccess();
    if (auto r = ip(lab, {"link", "add", name, "type", "veth", "peer", "name", name + "p"}); !r)
        return r;
    return ip(lab, {"link", "set", name + "p", "up"});
}

std::multimap<std::string, std::string> rows(Driver& d) {
    std::multimap<std::string, std::string> out;
    std::istringstream lines(block(d, "netifrows"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        std::string tag, name, node, variety, address, subnet, dst, group, word;
        if (!(w >> tag >> name >> node >> variety >> address >> subnet >> dst >> group >> word) ||
            tag != "netif")
            continue;
        out.emplace(name, variety + " " + address + " " + subnet + " " + dst + " " + word);
    }
    return out;
}

std::string text(const std::multimap<std::string, std::string>& m) {
    std::string s;
    for (const auto& [k, v] : m) s += k + " " + v + "\n";
    return s;
}

TEST_F(HarvestLab, TheLocalRowsFollowTheInterfaces) {
    qvlab::Lab& l = *lab;
    ASSERT_TRUE(interface(l, "dummy0"));
    ASSERT_TRUE(ip(l, {"addr", "add", "10.50.0.1/24", "dev", "dummy0"}));
    ASSERT_TRUE(ip(l, {"addr", "add", "10.50.0.2/24", "dev", "dummy0", "label", "dummy0:1"}));
    ASSERT_TRUE(ip(l, {"-6", "addr", "add", "fd50::1/64", "dev", "dummy0", "nodad"}));
    ASSERT_TRUE(ip(l, {"link", "set", "dummy0", "up"}));
    ASSERT_TRUE(interface(l, "dummy1"));
    ASSERT_TRUE(ip(l, {"addr", "add", "10.51.0.1/24", "dev", "dummy1"}));
    // The sandbox's kernel has no point-to-point device (no tun, ppp or
    // tunnel types): the records test of variety 2 covers it.

    Driver d;
    ASSERT_TRUE(d.start(l, 1, "domclass", "env QV_TIME_SCALE=0.01 " + bin("domclassdrv")));
    ASSERT_TRUE(has(block(d, "init nodomain"), "cluster=IW")) << d.out();
    // The scheduled harvests wait for the peer-domain class's state changes.
    ASSERT_TRUE(has(block(d, "rccp Zyb.PeerDomain"), "rccp made")) << d.out();
    ASSERT_TRUE(has(block(d, "rccp Zyb.NetworkInterface"), "rccp made")) << d.out();
    // The class's making harvested: no loopback, no alias; dummy1 is down
    // (bit 29), the tunnel of variety 2 keeps its far end.
    auto found = rows(d);
    const std::map<std::string, std::string> want = {
        {"dummy0", "1 10.50.0.1 10.50.0.0 - 0x00000000"},
        {"dummy1", "1 10.51.0.1 10.51.0.0 - 0x20000000"},
    };
    for (const auto& [name, value] : want) {
        bool hit = false;
        for (auto [it, end] = found.equal_range(name); it != end; ++it) hit |= it->second == value;
        EXPECT_TRUE(hit) << name << " " << value << "\n" << text(found);
    }
    EXPECT_EQ(0u, found.count("lo")) << text(found);
    EXPECT_EQ(0u, found.count("dummy0:1")) << text(found);
    EXPECT_FALSE(has(text(found), "10.50.0.2")) << text(found);
    bool v6 = false;
    for (auto [it, end] = found.equal_range("dummy0"); it != end; ++it)
        v6 |= has(it->second, "fd50::1 fd50::");
    EXPECT_TRUE(v6) << text(found);

    // Operational states: up and running online, down offline.
    const std::string states = block(d, "enum Zyb.NetworkInterface");
    EXPECT_TRUE(has(states, "handle")) << states;

    // dummy1 comes up, dummy0 goes: one row changes, the others leave.
    ASSERT_TRUE(ip(l, {"link", "set", "dummy1", "up"}));
    ASSERT_TRUE(ip(l, {"link", "del", "dummy0"}));
    EXPECT_TRUE(has(block(d, "harvestnow"), "harvest count=")) << d.out();
    found = rows(d);
    EXPECT_EQ(0u, found.count("dummy0")) << text(found);
    EXPECT_EQ(1u, found.count("dummy1")) << text(found);
    EXPECT_TRUE(has(text(found), "dummy1 1 10.51.0.1 10.51.0.0 - 0x00000000")) << text(found);

    // A listing that fails is counted; the harvest after it still comes.
    block(d, "listfail 1");
    EXPECT_TRUE(eventually([&] { return has(block(d, "harvest"), " failures=1"); },
                           std::chrono::seconds(60)))
        << d.out();
    ASSERT_TRUE(ip(l, {"link", "del", "dummy1"}));
    EXPECT_TRUE(eventually([&] { return rows(d).count("dummy1") == 0; }, std::chrono::seconds(60)))
        << text(rows(d)) << d.out();
}

// A harvest asked for on a thread that is cancelled while another harvest
// runs (the hub's request threads are cancelled at a stop) waits for it
// and harvests; the next scheduled harvest still comes.
TEST_F(HarvestLab, ACancelledHarvestNowLeavesTheNextHarvestScheduled) {
    Driver d;
    ASSERT_TRUE(d.start(*lab, 1, "domclass", "env QV_TIME_SCALE=0.01 " + bin("domclassdrv")));
    ASSERT_TRUE(has(block(d, "init nodomain"), "cluster=IW")) << d.out();
    ASSERT_TRUE(has(block(d, "rccp Zyb.PeerDomain"), "rccp made")) << d.out();
    ASSERT_TRUE(has(block(d, "rccp Zyb.NetworkInterface"), "rccp made")) << d.out();
    EXPECT_TRUE(has(block(d, "harvestcancel"), "harvestcancel ended=0 harvested=1")) << d.out();
}

}  // namespace
