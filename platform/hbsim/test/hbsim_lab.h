// hbsimd on three nodes of the multi-node lab (tools/lab), for the tests that
// run it there: the cluster it is given, its start on a node and what its
// control channel there tells.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "hbsim/control.h"
#include "qvlab/lab.h"
#include "qvtest/testsupport.h"
#include "raw_client.h"

namespace hbsimtest {

// Three nodes with an adapter on each of two networks; adapter numbers are
// node x 2 + network, the heartbeat port is the service "qvhats".  One interval is 1 s x the
// daemons' time scale (0.25); an adapter is dead after `sensitivity` of them.
inline std::string lab_description(int sensitivity) {
    return "max_nodes 4\nadapters_per_node 2\ninterval 1\nsensitivity " +
           std::to_string(sensitivity) +
           "\n"
           "network 0 qvnet0 ether\nnetwork 1 qvnet1 ether\n"
           "node 1 node1\nnode 2 node2\nnode 3 node3\n"
           "adapter 1 0 10.61.0.1 ether\nadapter 1 1 10.61.1.1 ether\n"
           "adapter 2 0 10.61.0.2 ether\nadapter 2 1 10.61.1.2 ether\n"
           "adapter 3 0 10.61.0.3 ether\nadapter 3 1 10.61.1.3 ether\n";
}

// The lab with hbsimd startable on its nodes and spoken to through each
// node's control channel.
class HbsimLabTest : public qvlab::LabTest {
  protected:
    explicit HbsimLabTest(int sensitivity) : description_(lab_description(sensitivity)) {}

    // hbsimd on all three nodes, each seeing all three alive.
    void SetUp() override {
        LabTest::SetUp();
        for (int k = 1; k <= 3; ++k) start(k);
        for (int k = 1; k <= 3; ++k) ASSERT_TRUE(sees(k, {1, 2, 3}, {})) << state(k);
    }

    void start(int k) {
        std::ofstream(lab->path(k, "/var/ha/lab.desc")) << description_;
        lab->spawn(k, {"env", "QV_TIME_SCALE=0.25", qvtest::bin("hbsimd"), "/var/ha/lab.desc"},
                   "/tmp/hbsimd" + std::to_string(k) + ".log");
        ASSERT_TRUE(qvtest::eventually([&] { return control(k).alive(); }))
            << qvtest::slurp("/tmp/hbsimd" + std::to_string(k) + ".log");
    }
    // The control channel of node k, opened again once the node's root moved.
    hbsim::Control& control(int k) {
        const std::string path = lab->path(k, kSocket + ".ctl");
        auto& c = ctl_[k];
        if (!c || paths_[k] != path) {
            c = std::make_unique<hbsim::Control>(path);
            paths_[k] = path;
        }
        return *c;
    }
    std::string state(int k) {
        std::string all;
        for (const auto& l : control(k).lines("state")) all += l + "\n";
        return all;
    }
    // Whether node k sees these nodes alive and these dead, waited for.
    bool sees(int k, const std::set<int>& alive, const std::set<int>& dead) {
        return qvtest::eventually([&] {
            const std::string s = state(k);
            for (int n : alive)
                if (s.find("node " + std::to_string(n) + " node" + std::to_string(n) + " alive") ==
                    std::string::npos)
                    return false;
            for (int n : dead)
                if (s.find("node " + std::to_string(n) + " node" + std::to_string(n) + " dead") ==
                    std::string::npos)
                    return false;
            return true;
        });
    }
    uint32_t instance(int k) {
        for (const auto& l : control(k).lines("state"))
            if (l.rfind("instance ", 0) == 0) return static_cast<uint32_t>(std::stoul(l.substr(9)));
        return 0;
    }

  private:
    std::string description_;
    std::map<int, std::unique_ptr<hbsim::Control>> ctl_;
    std::map<int, std::string> paths_;
};

}  // namespace hbsimtest
