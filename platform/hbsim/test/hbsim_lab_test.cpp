// hbsimd on three nodes of the lab, heartbeating over both networks: a
// killed node, a node back, a link cut on one network, a hung node, and
// daemon routing between the nodes, as subscribers on the other nodes see
// them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>

#include "hbsim/control.h"
#include "qvlab/lab.h"
#include "qvtest/testsupport.h"
#include "raw_client.h"

namespace {

using hbsimtest::addr;
using hbsimtest::Bytes;
using hbsimtest::i32;
using hbsimtest::Raw;
using hbsimtest::subscription;
using qvlab::Lab;

// Runs one hbsimd per lab node and checks that faults on one node show up on the others. The
// fixture writes the description, spawns the three daemons and waits until each sees all three
// alive before a test body runs. A test then causes a fault through the lab or the control channel
// and compares two views of it: the frames a subscribed Raw client receives and the text of the
// "state" command. Message bodies start at offset 108 of a frame, which the offsets in the helpers
// build on.
const std::string kSocket = "/var/ha/soc/hats/server_socket";

// The heartbeat port is the service "qvhats"; one interval is 1 s x the
// time scale of the daemons (0.25), an adapter is dead after 20 of them (5 s, so that a loaded
// machine does not lose a live node).
const char* kDescription = R"(max_nodes 4
adapters_per_node 2
interval 1
sensitivity 20
network 0 qvnet0 ether
network 1 qvnet1 ether
node 1 node1
node 2 node2
node 3 node3
adapter 1 0 10.61.0.1 ether
adapter 1 1 10.61.1.1 ether
adapter 2 0 10.61.0.2 ether
adapter 2 1 10.61.1.2 ether
adapter 3 0 10.61.0.3 ether
adapter 3 1 10.61.1.3 ether
)";

// Holds the daemons' description, their control channels and the readers of notification bodies
// for the tests below.
class HbsimLab : public qvlab::LabTest {
  protected:
    // All daemons are started before the first wait, because no node can report three live nodes
    // until the third one runs.
    void SetUp() override {
        LabTest::SetUp();
        for (int k = 1; k <= 3; ++k) start(k);
        for (int k = 1; k <= 3; ++k) ASSERT_TRUE(sees(k, {1, 2, 3}, {})) << state(k);
    }
    // Also restarts a revived node. The description has to be in the node's root before the spawn,
    // since the daemon gets its path as an argument, and the wait for the control channel lets
    // callers send commands at once.
    void start(int k) {
        std::ofstream(lab->path(k, "/var/ha/lab.desc")) << kDescription;
        lab->spawn(k, {"env", "QV_TIME_SCALE=0.25", qvtest::bin("hbsimd"), "/var/ha/lab.desc"},
                   "/tmp/hbsimd" + std::to_string(k) + ".log");
        ASSERT_TRUE(qvtest::eventually([&] { return control(k).alive(); }))
            << qvtest::slurp("/tmp/hbsimd" + std::to_string(k) + ".log");
    }
    hbsim::Control& control(int k) {
        auto& c = ctl_[k];
        // The path is asked for on each call and compared with the one the channel was opened on,
        // so a node whose root has moved gets a new channel instead of the old socket.
        const std::string path = lab->path(k, kSocket + ".ctl");
        if (!c || path != paths_[k]) {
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
    bool sees(int k, std::set<int> alive, std::set<int> dead) {
        return qvtest::eventually([&] {
            // One snapshot serves all checks of a try, so the answer never mixes two moments.
            // Nodes named in neither set are ignored.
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
    // The number follows the nine characters of "instance ", so "instance 17" gives 17; 0 means
    // that no such line came.
    uint32_t instance(int k) {
        for (const auto& l : control(k).lines("state"))
            if (l.rfind("instance ", 0) == 0) return static_cast<uint32_t>(std::stoul(l.substr(9)));
        return 0;
    }
    // A subscriber on node k for all nodes and all adapters, every event.
    std::unique_ptr<Raw> subscriber(int k) {
        auto r = std::make_unique<Raw>(lab->path(k, kSocket));
        EXPECT_TRUE(r->ok());
        r->request(141, subscription(1, 7, "nodes", {}));
        r->request(141, subscription(3, 7, "adapters", {}));
        // Waits until the daemon lists the adapters subscription, the second one sent, so that a
        // fault caused after the return finds the subscriber in place. The size check allows just
        // one client on the node at that time.
        EXPECT_TRUE(qvtest::eventually([&] {
            return control(k).lines("clients").size() == 1 &&
                   control(k).lines("clients")[0].find("adapters:3:7") != std::string::npos;
        }));
        return r;
    }
    // The adapters ({address, incarnation}) that notifications of `kind`
    // name until every address of `want` has come.
    std::map<uint32_t, uint32_t> adapters_in(Raw& r, int kind, const std::set<uint32_t>& want) {
        std::map<uint32_t, uint32_t> got;
        while (true) {
            bool all = true;
            // Completeness is checked before another frame is taken, so nothing more is consumed
            // once every wanted address has come. Deaths on two networks may arrive in separate
            // frames, hence the loop.
            for (uint32_t a : want) all = all && got.count(a);
            if (all) return got;
            auto f = r.take(kind);
            // Without a further frame the partial map goes back, and the caller's comparison fails
            // with what did arrive.
            if (!f) return got;
            // The body starts with the last index, not the count: 1 means two members. Each takes
            // 8 bytes from 112, so the second has its address at 120 and its incarnation at 124.
            const int n = i32(*f, 108) + 1;
            for (int i = 0; i < n; ++i)
                got[qv::get_ne32(&(*f)[112 + 8 * static_cast<size_t>(i)])] =
                    qv::get_ne32(&(*f)[116 + 8 * static_cast<size_t>(i)]);
        }
    }
    // The body holds one 32-bit flag per node number from 0 up to max_nodes, here 4; node 3 is at
    // 108 + 12 = 120.
    std::set<int> nodes_in(const Bytes& f) {
        std::set<int> out;
        for (int n = 0; n < 4; ++n)
            if (i32(f, 108 + 4 * static_cast<size_t>(n)) == 1) out.insert(n);
        return out;
    }
    // The channel and its path in paths_ are replaced together; control() relies on the two
    // matching.
    std::map<int, std::unique_ptr<hbsim::Control>> ctl_;
    std::map<int, std::string> paths_;
};

TEST_F(HbsimLab, AKilledNodeDiesForTheOthersAndJoinsWhenBack) {
    // Read before the kill, while the daemon can still answer. The deaths must carry this
    // incarnation and the later joins a different one.
    const uint32_t old = instance(3);
    auto s1 = subscriber(1);
    auto s2 = subscriber(2);
    ASSERT_TRUE(lab->kill(3));
    for (Raw* s : {s1.get(), s2.get()}) {
        auto d = s->take(5);
        ASSERT_TRUE(d);
        EXPECT_EQ(std::set<int>{3}, nodes_in(*d));
        EXPECT_NE('\0', (*d)[60]) << "no FFDC identifier";
        const auto dead = adapters_in(*s, 2, {addr("10.61.0.3"), addr("10.61.1.3")});
        // The whole map is compared, so an extra adapter or a wrong incarnation fails as well as
        // an absent one.
        EXPECT_EQ(
            (std::map<uint32_t, uint32_t>{{addr("10.61.0.3"), old}, {addr("10.61.1.3"), old}}),
            dead);
    }
    EXPECT_TRUE(sees(1, {1, 2}, {3}));
    ASSERT_TRUE(lab->revive(3));
    // A revived node comes back without its daemon, so it is started again; control(3) then
    // follows the node's path if that changed.
    start(3);
    const uint32_t now = instance(3);
    EXPECT_NE(old, now);
    for (Raw* s : {s1.get(), s2.get()}) {
        auto j = s->take(6);
        ASSERT_TRUE(j);
        EXPECT_EQ(std::set<int>{3}, nodes_in(*j));
        const auto back = adapters_in(*s, 3, {addr("10.61.0.3"), addr("10.61.1.3")});
        EXPECT_EQ(
            (std::map<uint32_t, uint32_t>{{addr("10.61.0.3"), now}, {addr("10.61.1.3"), now}}),
            back);
    }
}

TEST_F(HbsimLab, ALinkCutOnOneNetworkIsAnAdapterEventOnly) {
    auto s1 = subscriber(1);
    ASSERT_TRUE(lab->cut(2, 1));
    const auto dead = adapters_in(*s1, 2, {addr("10.61.1.2")});
    // adapters_in() keeps every adapter it meets, so the size shows that no other adapter was
    // reported dead along with 10.61.1.2.
    EXPECT_EQ(1u, dead.size());
    EXPECT_TRUE(dead.count(addr("10.61.1.2")));
    EXPECT_TRUE(sees(1, {1, 2, 3}, {}));
    EXPECT_NE(std::string::npos, state(1).find("10.61.0.2 alive"));
    ASSERT_TRUE(lab->restore(2, 1));
    const auto back = adapters_in(*s1, 3, {addr("10.61.1.2")});
    EXPECT_TRUE(back.count(addr("10.61.1.2")));
    // The cut showed as adapter events alone.
    for (const auto& l : control(1).lines("state"))
        EXPECT_EQ(std::string::npos, l.find("dead")) << l;

    // A hung node stops heartbeating: dead for the others until it goes on.
    ASSERT_EQ("ok", control(3).command("heartbeat stop"));
    EXPECT_TRUE(sees(1, {1, 2}, {3}));
    auto d = s1->take(5);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::set<int>{3}, nodes_in(*d));
    // Only the heartbeat was stopped: the process and its control channel still answer, so no
    // restart is needed.
    ASSERT_EQ("ok", control(3).command("heartbeat start"));
    EXPECT_TRUE(sees(1, {1, 2, 3}, {}));
}

TEST_F(HbsimLab, DaemonRoutingReachesTheListedNodes) {
    std::vector<pid_t> listeners;
    for (int k : {2, 3}) {
        const std::string log = "/tmp/routed" + std::to_string(k);
        listeners.push_back(lab->spawn(
            k, {qvtest::bin("lab_probe"), "listen", Lab::address(0, k), "7002", "60000"}, log));
        // A datagram sent to a port that nobody has bound yet would be lost, so each listener must
        // report itself before the request goes out.
        ASSERT_TRUE(qvtest::wait_text(log, "listening"));
    }
    Raw c(lab->path(1, kSocket));
    const std::string data = "routed by the daemon";
    // A 60-byte head, 4 bytes for each of two nodes and 20 bytes of text make 88. The node count
    // is at 52, nodes 2 and 3 at 56 and 60, the text's length at 64 and the text itself from 68.
    Bytes m(60 + 8 + data.size(), 0);
    qv::put_ne32(&m[0], 7002);
    qv::put_ne32(&m[4], 20);
    qv::put_ne32(&m[8], 1);
    qv::put_ne32(&m[52], 2);
    qv::put_ne32(&m[56], 2);
    qv::put_ne32(&m[60], 3);
    qv::put_ne32(&m[64], static_cast<uint32_t>(data.size()));
    std::memcpy(&m[68], data.data(), data.size());
    c.request(153, m);
    // The listeners were added in the order of nodes 2 and 3, so index i belongs to the log of
    // node i + 2.
    for (size_t i = 0; i < listeners.size(); ++i) {
        int st = 0;
        ASSERT_EQ(listeners[i], waitpid(listeners[i], &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        EXPECT_TRUE(qvtest::wait_text("/tmp/routed" + std::to_string(i + 2), data));
    }
}

}  // namespace
