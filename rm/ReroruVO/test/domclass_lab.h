// The domain's classes on three lab nodes through domclassdrv: a domain of
// the three nodes with a driver on each (its control point and journal,
// the group-services connection, the classes a test names), joined, the
// three peer nodes added by node 1 in one committed update with topology;
// and the helpers the tests of those classes share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peerdom_lab.h"

namespace pdlab {

// The lines of one command's answer block (the command's own "done" line
// ends it).
inline std::string block(const Driver& d, const std::string& command) {
    return answer_block(d, command);
}

// How often `what` stands in `text`.
inline size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// An UpdateIPConfig record of 12 elements: name, variety 1, no handle, the
// node, heartbeat on, the address, mask 255.255.255.0 and subnet, the name
// as device name, the heartbeat word.
inline std::string ip_record(const std::string& name, int node, const std::string& ip,
                             const std::string& subnet, uint32_t heartbeat = 1) {
    return " s:" + name + " u:1 h:0 l:" + node_id_text(node) + " u:1 s:" + ip +
           " s:255.255.255.0 s:" + subnet + " s: s:" + name + " s: u:" + std::to_string(heartbeat);
}

class DomClassLab : public PeerDomLab {
  protected:
    int nodes() const override { return 3; }
    // The classes every driver makes once connected (the online sequence
    // connects group services first: the classes subscribe to them).
    virtual std::vector<std::string> classes() const = 0;
    // What a driver is told after its classes were made.
    virtual void prepare(int) {}
    // Records the three peer nodes in node 1's journal.
    virtual void addNodes() {
        for (int k = 1; k <= 3; ++k)
            block(d[1], "addnode " + std::to_string(k) + " " + node_id_text(k) + " node" +
                            std::to_string(k) + " node" + std::to_string(k));
    }

    void SetUp() override {
        PeerDomLab::SetUp();
        if (HasFatalFailure()) return;
        id = new_id();
        start_domain(*lab, 3, id);
        if (HasFatalFailure()) return;
        for (int k = 1; k <= 3; ++k) {
            ASSERT_TRUE(
                d[k].start(*lab, k, "domclass", "env QV_TIME_SCALE=0.01 " + bin("domclassdrv")));
            ASSERT_TRUE(has(block(d[k], "init"), "init ok")) << d[k].out();
            ASSERT_TRUE(has(block(d[k], "connect"), "connect rc=0")) << d[k].out();
            for (const std::string& cls : classes())
                ASSERT_TRUE(has(block(d[k], "rccp " + cls), "rccp made")) << d[k].out();
            prepare(k);
        }
        for (int k = 1; k <= 3; ++k)
            ASSERT_TRUE(has(block(d[k], "join"), "join rc=0")) << d[k].out();
        for (int k = 1; k <= 3; ++k)
            ASSERT_TRUE(qvtest::eventually([&] { return has(block(d[k], "members"), " count=3 "); },
                                           std::chrono::seconds(60)))
                << d[k].out();
        addNodes();
        // New nodes change the topology: the update that adds them says so.
        ASSERT_TRUE(has(block(d[1], "sendupdates topo"), "sendupdates rc=0")) << d[1].out();
        commitsEverywhere();
        if (HasFatalFailure()) return;
        const std::string m = block(d[1], "members");
        leader = std::stoi(m.substr(m.find("leader=") + 7));
    }

    // Waits until every node committed one more update than before.
    void commitsEverywhere() {
        for (int k = 1; k <= 3; ++k) {
            ++commits[k];
            ASSERT_TRUE(qvtest::eventually(
                [&] { return occurrences(d[k].out(), "committed ") >= commits[k]; },
                std::chrono::seconds(60)))
                << d[k].out();
        }
    }
    // On every node the class's changing operations (define, undefine, set,
    // action, the two access lists) go to the leader, a get stays.
    void expectLeaderTargets(const std::string& cls) {
        for (int k = 1; k <= 3; ++k) {
            const std::string expected =
                k == leader ? "target 0x0000000000000000" : "target " + node_id_text(leader);
            for (int op : {4, 5, 8, 9, 14, 16})
                EXPECT_TRUE(has(block(d[k], "target " + cls + " " + std::to_string(op)), expected))
                    << k << " " << op;
            EXPECT_TRUE(has(block(d[k], "target " + cls + " 7"), "target 0x0000000000000000"));
        }
    }
    // Ends every driver but the leader's and waits until the leader's
    // group holds it alone (no majority of configuration daemons).
    void leaveLeaderAlone() {
        for (int k = 1; k <= 3; ++k)
            if (k != leader) {
                d[k].tell("exit");
                d[k].close_input();
            }
        ASSERT_TRUE(
            qvtest::eventually([&] { return has(block(d[leader], "members"), " count=1 "); },
                               std::chrono::seconds(90)))
            << d[leader].out();
    }
    // What node k printed since `mark`.
    std::string since(int k, size_t mark) const { return d[k].out().substr(mark); }

    std::string id;
    int leader = 1;
    Driver d[4];
    size_t commits[4] = {0, 0, 0, 0};
};

}  // namespace pdlab
