// The group "Zyb.ReroruVO" on three lab nodes of one domain: cfgprovdrv
// (the controller and provider of peerdomd with a double of the current
// domain) on each node against the node's gssimd as "qvhags" over hbsimd as
// "qvhats".  The join and its configuration-version vote, the leader,
// segmented messages arriving whole everywhere, the node-state broadcast, a
// resend after a default reject, and the membership after
// nodes die.
#include <unistd.h>

#include <sstream>

#include "peerdom_lab.h"

namespace {

using pdlab::bin;
using pdlab::Driver;
using pdlab::has;
using pdlab::slurp;
using qvtest::eventually;

// The hash cfgprovdrv prints of a payload: FNV-1a of bytes (seed + 7 i).
std::string payload_hash(int len, int seed) {
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < len; ++i)
        h = (h ^ static_cast<uint8_t>((seed + 7 * i) & 0xff)) * 1099511628211ull;
    char t[24];
    std::snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(h));
    return t;
}

class Group : public pdlab::PeerDomLab {
  protected:
    int nodes() const override { return 3; }

    // Domain dom1 of the three nodes, their topology and group services
    // up and seeing each other.
    void domain() {
        id = pdlab::new_id();
        pdlab::start_domain(*lab, 3, id);
    }

    // The drivers of nodes 1..3 with configuration version `versions[k-1]`,
    // connected; each joined in turn.  `scale` is their QV_TIME_SCALE.
    void join(const std::vector<int>& versions, const std::string& scale = "0.01") {
        for (int k = 1; k <= 3; ++k) {
            connect(k, versions[k - 1], scale);
            if (HasFatalFailure()) return;
        }
        for (int k = 1; k <= 3; ++k) d[k].ask("join", "join rc=", std::chrono::seconds(90));
    }

    // The driver of node k with configuration version `version`, connected
    // to group services.
    void connect(int k, int version = 5, const std::string& scale = "0.01") {
        ASSERT_TRUE(
            d[k].start(*lab, k, "cfgprov", "env QV_TIME_SCALE=" + scale + " " + bin("cfgprovdrv")));
        EXPECT_TRUE(has(d[k].ask("init", "init "), "init ok")) << d[k].out();
        d[k].ask("version " + std::to_string(version), "version ");
        ASSERT_TRUE(has(d[k].ask("connect", "connect "), "connect rc=0 ")) << d[k].out();
    }

    // Waits until node k's provider sees `count` members; its line.
    std::string members(int k, int count) {
        std::string line;
        eventually(
            [&] {
                line = d[k].ask("members", "members ");
                return has(line, " count=" + std::to_string(count) + " ");
            },
            std::chrono::seconds(60));
        return line;
    }

    // A protocol that does not end, held open in the group: a state change
    // that the providers do not vote on, proposed by a silent member.  Node
    // 1's provider has it (and so is in a protocol) once it answers a later
    // ping: its connection is read in order.
    void hold_protocol(hbsim::Control& g1) {
        ASSERT_TRUE(has(g1.command("vprovider Zyb.ReroruVO 9 0 silent"), "ok"));
        const size_t before = g1.lines("log").size();
        ASSERT_EQ("ok", g1.command("vstate Zyb.ReroruVO 9 0 0000000000000005"));
        ASSERT_TRUE(eventually(
            [&] {
                const auto log = g1.lines("log");
                for (size_t k = before; k < log.size(); ++k) {
                    std::istringstream f(log[k]);
                    std::string when, type;
                    if (f >> when >> type && type == "11") return true;
                }
                return false;
            },
            std::chrono::seconds(60)))
            << pdlab::lines_text(g1.lines("log"));
    }

    std::string id;
    Driver d[4];
};

TEST_F(Group, AllJoinMessagesArriveWholeAndTheMembershipFollowsDeaths) {
    domain();
    if (HasFatalFailure()) return;
    join({5, 5, 5});
    if (HasFatalFailure()) return;
    std::string leader;
    for (int k = 1; k <= 3; ++k) {
        const std::string m = members(k, 3);
        EXPECT_TRUE(has(m, " own=" + std::to_string(k) + " ")) << m;
        // The leader is member 0, the same everywhere.
        const std::string lead =
            m.substr(m.find("leader=") + 7, m.find(' ', m.find("leader=")) - m.find("leader=") - 7);
        EXPECT_EQ(lead, m.substr(m.find("ids=") + 4,
                                 m.find_first_of(",\n", m.find("ids=")) - m.find("ids=") - 4))
            << m;
        if (k == 1) leader = lead;
        EXPECT_EQ(leader, lead) << m;
    }

    // The first joiner found no state and proposed its own version, which
    // the others then approved: the group's state is version 5.
    {
        hbsim::Control g1(lab->path(1, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket.ctl"));
        const std::string groups = pdlab::lines_text(g1.lines("groups"));
        EXPECT_TRUE(has(groups, "Zyb.ReroruVO seq=")) << groups;
        EXPECT_TRUE(has(groups, " state=0000000000000005")) << groups;
    }

    // Payloads on either side of a segment's 1960 bytes, from node 1.
    for (const auto& [len, seed] :
         std::vector<std::pair<int, int>>{{0, 0}, {1960, 1}, {1961, 2}, {5000, 3}}) {
        const std::string hash = payload_hash(len, seed);
        const std::string r =
            d[1].ask("send 3 " + std::to_string(len) + " " + std::to_string(seed), "send rc=");
        EXPECT_TRUE(has(r, "send rc=0 ")) << r << d[1].out();
        EXPECT_TRUE(has(r, "hash=" + hash)) << r;
        for (int k = 1; k <= 3; ++k)
            EXPECT_TRUE(eventually([&] {
                return has(d[k].out(), "applied " + std::to_string(len) + " " + hash + "\n");
            })) << k
                << "\n"
                << d[k].out();
    }

    // A proposal that another thread sets up between this one's set-up
    // and its send (a scheduled node-state broadcast) changes nothing of
    // what is sent: the later segments still come from this payload.
    {
        const std::string hash = payload_hash(5000, 6);
        const std::string r = d[1].ask("send 3 5000 6 interleaved", "send rc=");
        EXPECT_TRUE(has(r, "send rc=0 ")) << r << d[1].out();
        for (int k = 1; k <= 3; ++k)
            EXPECT_TRUE(eventually([&] { return has(d[k].out(), "applied 5000 " + hash + "\n"); }))
                << k << "\n"
                << d[k].out();
    }

    // The segments as group services carried them (little-endian heads:
    // flags, request 3, total length, first and last position): the empty
    // payload's one, the 5000 bytes' three.
    {
        hbsim::Control g1(lab->path(1, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket.ctl"));
        const std::string log = pdlab::lines_text(g1.lines("log"));
        for (const char* head : {"01000000030000000000000000000000ffffffff",
                                 "01000000030000008813000000000000a7070000",
                                 "010000000300000088130000a80700004f0f0000",
                                 "010000000300000088130000500f000087130000"})
            EXPECT_TRUE(has(log, std::string("head=") + head)) << head << "\n" << log;
    }

    // Concurrent senders collide; both complete.
    const std::string a = "send 3 3000 4\n", b = "send 3 3000 5\n";
    EXPECT_EQ(static_cast<ssize_t>(a.size()), write(d[2].fd, a.data(), a.size()));
    EXPECT_EQ(static_cast<ssize_t>(b.size()), write(d[3].fd, b.data(), b.size()));
    for (int k = 1; k <= 3; ++k)
        for (int seed : {4, 5})
            EXPECT_TRUE(eventually([&] {
                return has(d[k].out(), "applied 3000 " + payload_hash(3000, seed) + "\n");
            })) << k
                << "\n"
                << d[k].out();

    // The node's state is broadcast when asked unconditionally (0) and,
    // as the driver has no connection to the hub (a state bit set), when
    // only a set state would be (1): each a message of one byte.
    {
        EXPECT_TRUE(has(d[1].ask("state 1", "state 1 "), " viz=0 ")) << d[1].out();
        hbsim::Control g1(lab->path(1, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket.ctl"));
        const auto informs = [&] {
            int n = 0;
            for (const auto& l : g1.lines("log"))
                n += has(l, "head=010000000a0000000100000000000000");
            return n;
        };
        const int before = informs();
        for (const char* c : {"bcast 0", "bcast 1"})
            EXPECT_EQ("bcast ok", d[1].ask(c, "bcast ")) << d[1].out();
        EXPECT_EQ(before + 2, informs());
        // Connected to the hub: the own byte changes, which is told at once;
        // then with state 0 only the unconditional broadcast sends.
        EXPECT_EQ("viz ok", d[1].ask("viz 1", "viz ")) << d[1].out();
        EXPECT_TRUE(has(d[1].ask("state 1", "state 1 "), " viz=1 ")) << d[1].out();
        EXPECT_EQ(before + 3, informs());
        for (const char* c : {"bcast 0", "bcast 1"})
            EXPECT_EQ("bcast ok", d[1].ask(c, "bcast ")) << d[1].out();
        EXPECT_EQ(before + 4, informs());
    }

    // A default reject without the time-limit bit: the same message is
    // sent again.  (A forced stop of a node no member has, which every
    // node approves; an update's reject would name the failed apply.)
    {
        hbsim::Control g1(lab->path(1, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket.ctl"));
        ASSERT_EQ("ok", g1.command("reject 8"));
        const std::string r = d[1].ask("sendtext 8 99-nobody", "send rc=");
        EXPECT_TRUE(has(r, "send rc=0 ")) << r << d[1].out();
        int sent = 0;
        for (const auto& l : g1.lines("log"))
            sent += has(l, "message ") && has(l, "head=0100000008000000090000000000000008000000");
        EXPECT_EQ(2, sent) << pdlab::lines_text(g1.lines("log"));
    }

    // A stop-node payload is read up to 255 bytes: the name the domain is
    // asked about is what follows the minus sign within them.
    {
        const std::string name(400, 'n');
        const std::string r = d[1].ask("sendtext 4 99-" + name, "send rc=");
        EXPECT_TRUE(has(r, "send rc=0 ")) << r << d[1].out();
        for (int k = 1; k <= 3; ++k)
            EXPECT_TRUE(eventually([&] {
                return has(d[k].out(), " " + name.substr(0, 252) + "\n");
            })) << k
                << "\n"
                << d[k].out();
        for (int k = 1; k <= 3; ++k) EXPECT_FALSE(has(d[k].out(), name.substr(0, 253))) << k;
    }

    // Node 3 dies: the others see two members; then node 1: node 2 alone
    // leads.
    ASSERT_TRUE(lab->kill(3));
    EXPECT_TRUE(has(members(1, 2), " count=2 ")) << d[1].out();
    EXPECT_TRUE(has(members(2, 2), " count=2 ")) << d[2].out();
    ASSERT_TRUE(lab->kill(1));
    const std::string m = members(2, 1);
    EXPECT_TRUE(has(m, "leader=2 ")) << m << d[2].out();
}

// A send whose wait for its protocol gives up (it throws) while the
// protocol goes on: the own message's next phase, which arrives once the
// send is over and its segment buffer out of scope, touches none of the
// send's buffers and refuses the message.  Nobody applies it, and the next
// send goes as any other (the refusal is not its error).
TEST_F(Group, APhaseOfASendThatGaveUpTouchesNothingAndRefusesTheMessage) {
    domain();
    if (HasFatalFailure()) return;
    join({5, 5, 5});
    if (HasFatalFailure()) return;
    members(1, 3);
    const std::string r = d[1].ask("latesend 3 5000 8", "latesend ", std::chrono::seconds(150));
    EXPECT_TRUE(has(r, "threw=error ")) << r << d[1].out();
    EXPECT_TRUE(has(r, " vote=DU_DI_VOTE_REJECT message=0")) << r << d[1].out();
    const std::string next = d[1].ask("send 3 3000 9", "send ");
    EXPECT_TRUE(has(next, "send rc=0 ")) << next << d[1].out();
    for (int k = 1; k <= 3; ++k) {
        EXPECT_TRUE(eventually([&] {
            return has(d[k].out(), "applied 3000 " + payload_hash(3000, 9) + "\n");
        })) << k
            << "\n"
            << d[k].out();
        EXPECT_FALSE(has(d[k].out(), "applied 5000 ")) << k << "\n" << d[k].out();
    }
}

// A joiner whose configuration version is below the group's asks to exit
// and restart, with the detail of the configuration row.
TEST_F(Group, AJoinerBehindTheGroupAsksToExitAndRestart) {
    domain();
    if (HasFatalFailure()) return;
    join({5, 5, 3});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return has(d[3].out(), "exit status="); })) << d[3].out();
    EXPECT_TRUE(has(d[3].out(), " row=8 ")) << d[3].out();
    EXPECT_FALSE(has(d[1].out(), "exit status=")) << d[1].out();
    EXPECT_FALSE(has(d[2].out(), "exit status=")) << d[2].out();
}

// A join that group services rejects explicitly (a member voted it down)
// makes no member: the join fails with the reject named, the provider
// stays idle, and a later join is taken.
TEST_F(Group, AnExplicitlyRejectedJoinFailsAndALaterOneIsTaken) {
    domain();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(d[1].start(*lab, 1, "cfgprov", "env QV_TIME_SCALE=0.01 " + bin("cfgprovdrv")));
    EXPECT_TRUE(has(d[1].ask("init", "init "), "init ok")) << d[1].out();
    d[1].ask("version 5", "version ");
    ASSERT_TRUE(has(d[1].ask("connect", "connect "), "connect rc=0 ")) << d[1].out();
    hbsim::Control g1(lab->path(1, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket.ctl"));
    ASSERT_EQ("ok", g1.command("reject"));
    const std::string r = d[1].ask("join", "join ", std::chrono::seconds(90));
    EXPECT_TRUE(has(r, "join error id=13 msg=70 ")) << r << d[1].out();
    EXPECT_TRUE(has(r, "DU_DI_EXPLICIT_REJECT")) << r;
    const std::string m = d[1].ask("members", "members ");
    EXPECT_TRUE(has(m, " count=0 ")) << m;
    EXPECT_EQ("join rc=0", d[1].ask("join", "join ", std::chrono::seconds(90))) << d[1].out();
    EXPECT_TRUE(has(members(1, 1), " own=1 ")) << d[1].out();
}

// An owner of a critical resource registered during the first join, after
// the join read the owners and before its approval names the own provider,
// is the node's state once joined: it is told to the group.
TEST_F(Group, AnOwnerRegisteredDuringTheFirstJoinIsToldOnceJoined) {
    domain();
    if (HasFatalFailure()) return;
    for (int k : {2, 1}) {
        connect(k);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ("join rc=0", d[2].ask("join", "join ", std::chrono::seconds(90))) << d[2].out();
    EXPECT_EQ("ownervote ok", d[1].ask("ownervote", "ownervote "));
    EXPECT_EQ("join rc=0", d[1].ask("join", "join ", std::chrono::seconds(90))) << d[1].out();
    EXPECT_TRUE(has(d[1].out(), "owner registered\n")) << d[1].out();
    members(1, 2);
    for (int k : {1, 2})
        EXPECT_TRUE(eventually([&] { return has(d[k].ask("state 1", "state 1 "), " crit=1"); }))
            << k << "\n"
            << d[k].out();
}

// The hub connected before the node joined, as it can between the online
// sequence's connection to the hub and its scheduling of the hub's
// time-out: the time-out finds the hub connected and leaves the node and
// the group alone.  A member (node 1) tells no one the hub is down; the
// leader (node 2) stays in the group and leads.  A hub that connects while
// the node joins (node 3: its join set the hub-down bit, and the provider
// was not yet joined when the hub came) is connected once it is joined,
// on every node.
TEST_F(Group, AHubConnectedBeforeItsTimeOutOrDuringTheJoinIsTheNodesState) {
    domain();
    if (HasFatalFailure()) return;
    for (int k : {2, 1}) {
        connect(k);
        if (HasFatalFailure()) return;
        EXPECT_EQ("hub ok", d[k].ask("hub 1", "hub ")) << d[k].out();
    }
    for (int k : {2, 1})
        EXPECT_EQ("join rc=0", d[k].ask("join", "join ", std::chrono::seconds(90))) << d[k].out();
    EXPECT_TRUE(has(members(1, 2), "leader=2 ")) << d[1].out();
    for (int k : {1, 2})
        EXPECT_EQ("timeout ran", d[k].ask("timeout 1", "timeout ", std::chrono::seconds(120)))
            << d[k].out();
    for (int k : {1, 2})
        for (int node : {1, 2})
            EXPECT_TRUE(has(d[k].ask("state " + std::to_string(node), "state "), " viz=1 "))
                << k << " " << node << "\n"
                << d[k].out();
    const std::string m = d[1].ask("members", "members ");
    EXPECT_TRUE(has(m, "leader=2 count=2 ")) << m << d[1].out();
    EXPECT_FALSE(has(d[1].out(), "leader 1\n")) << d[1].out();

    connect(3);
    if (HasFatalFailure()) return;
    EXPECT_EQ("hubvote ok", d[3].ask("hubvote", "hubvote "));
    EXPECT_EQ("join rc=0", d[3].ask("join", "join ", std::chrono::seconds(90))) << d[3].out();
    EXPECT_TRUE(has(d[3].out(), "hub connected\n")) << d[3].out();
    for (int k : {1, 3}) members(k, 3);
    for (int k : {1, 2, 3})
        EXPECT_TRUE(eventually([&] { return has(d[k].ask("state 3", "state 3 "), " viz=1 "); },
                               std::chrono::seconds(30)))
            << k << "\n"
            << d[k].out();
}

// A send that collides with a protocol that does not end (a state change
// that the providers do not vote on, held open by a silent member) gives
// up after the scaled 360 s with the collision's code.
TEST_F(Group, ASendThatKeepsCollidingEndsWithTheCode) {
    domain();
    if (HasFatalFailure()) return;
    join({5, 5, 5});
    if (HasFatalFailure()) return;
    members(1, 3);
    hbsim::Control g1(lab->path(1, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket.ctl"));
    hold_protocol(g1);
    if (HasFatalFailure()) return;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string r = d[1].ask("send 3 10 7", "send ");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3400));
    EXPECT_TRUE(has(r, "send error ")) << r << d[1].out();
    EXPECT_TRUE(has(r, "16")) << r;
    EXPECT_FALSE(has(r, "msg=69 ")) << r;
}

// A send that collided with a protocol that does not end and then finds
// its provider idle (the group dissolved under it) ends with 2632-069, the
// provider going offline, not with the collision's code.  (A budget of 36 s:
// the group is dissolved well within it.)
TEST_F(Group, ASendThatCollidedAndFoundTheProviderIdleEndsGoingOffline) {
    domain();
    if (HasFatalFailure()) return;
    join({5, 5, 5}, "0.1");
    if (HasFatalFailure()) return;
    members(1, 3);
    hbsim::Control g1(lab->path(1, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket.ctl"));
    hold_protocol(g1);
    if (HasFatalFailure()) return;
    const size_t mark = d[1].out().size();
    d[1].tell("send 3 10 7");
    ASSERT_EQ("collided", d[1].answer_after(mark, "collided")) << d[1].out();
    // DU_DI_GROUP_DISSOLVED to every provider of the group.
    ASSERT_TRUE(has(g1.command("announce Zyb.ReroruVO 256"), "ok")) << d[1].out();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string r = d[1].answer_after(mark, "send ");
    EXPECT_TRUE(has(r, "send error id=14 msg=69 ")) << r << d[1].out();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << r;
}

}  // namespace
