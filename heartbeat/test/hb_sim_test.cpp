// pulseclient against hbsimd in the sandbox: one node of a four-node
// description, spoken to through the library and steered through the
// simulator's control channel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hb_internal.h"
#include "hb_test_util.h"
#include "hbsim/control.h"
#include "msgguard/msgguard.h"
#include "pulseclient/hb_client.h"
#include "qvtest/testsupport.h"

namespace {

// Each test forks its own hbsimd as node 1, talks to it through the hb_ calls and compares both
// ends: return codes and hb_get_errno() on the library side, the daemon's request log on the
// other. ok() sends a control command that must succeed, logged() picks requests by kind, and
// next_event() waits for one notification. The library's connection belongs to the whole process,
// so every test ends it in TearDown before its daemon is stopped.
const std::string kSocket = "/var/ha/soc/hats/server_socket";
const std::string kDesc = "/var/ha/four.desc";

using namespace hbtest;

// The result stays in network byte order, as inet_pton writes it, so it compares directly with the
// addresses and route hops the library returns.
uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

void write_file(const std::string& path, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before a daemon is started or told to refresh. Binary mode keeps key bytes unchanged.
    std::ofstream(path, std::ios::binary) << text;
}

// A key made with msgguard, kept as a typed key and in marshalled form.
struct Key {
    sec_key_desc key{};
    std::string marshalled;
    explicit Key(uint32_t type) {
        EXPECT_EQ(sec_generate_sym_key2(type, &key), 0);
        sec_buffer_desc m{};
        EXPECT_EQ(sec_marshal_typed_key(&key, &m), 0);
        // The marshal call allocates m.value; its bytes are copied by length, since they may
        // contain zeros, and the buffer is then freed here.
        marshalled.assign(static_cast<char*>(m.value), static_cast<size_t>(m.length));
        free(m.value);
    }
    ~Key() { sec_release_typed_key(&key); }
};

// The marshalled form of a typed key the library handed out.
std::string marshalled(const sec_key_desc& k) {
    // A length of 0 marks an empty key slot, which has nothing to marshal.
    if (k.length == 0) return "";
    // k is const, so the marshal call is given a copy of the descriptor. The copy is not released
    // here: the key still belongs to whoever holds k.
    sec_key_desc copy = k;
    sec_buffer_desc m{};
    EXPECT_EQ(sec_marshal_typed_key(&copy, &m), 0);
    std::string s(static_cast<char*>(m.value), static_cast<size_t>(m.length));
    free(m.value);
    return s;
}

class HbSim : public ::testing::Test {
  protected:
    // Set in the test process before any fork, so the library and each daemon run on the same
    // scale: 10 s become 0.5 s.
    static void SetUpTestSuite() { setenv("QV_TIME_SCALE", "0.05", 1); }
    void SetUp() override {
        ASSERT_EQ(system("mkdir -p /var/ha"), 0);
        // The description names these three files, so they must exist before the daemon starts.
        // Their contents are what the security test compares the library's answers with.
        write_file("/var/ha/k_current", current.marshalled);
        write_file("/var/ha/k_previous", previous.marshalled);
        write_file("/var/ha/k_old", old.marshalled);
        // Two adapters per node give node n, slot s the number 2n + s, from 2 for node 1 to 9 for
        // node 4. The refresh test searches for the text "max_nodes 8", so that line must keep
        // this form.
        write_file(kDesc,
                   "max_nodes 8\nadapters_per_node 2\nheartbeat off\n"
                   "network 0 qvnet0 ether\nnetwork 1 qvnet1 ib\n"
                   "node 1 node1\nnode 2 node2\nnode 3 node3\nnode 4 node4\n"
                   "adapter 1 0 127.0.0.1 ether\nadapter 1 1 10.61.1.1 ib\n"
                   "adapter 2 0 127.0.0.2 ether\nadapter 2 1 10.61.1.2 ib\n"
                   "adapter 3 0 127.0.0.3 ether\nadapter 3 1 10.61.1.3 ib\n"
                   "adapter 4 0 127.0.0.4 ether\nadapter 4 1 10.61.1.4 ib\n"
                   "route 2 hops 127.0.0.3 127.0.0.2\nroute 3 stale\nroute 4 daemon\n"
                   "security on cluster\nkey current /var/ha/k_current\n"
                   "key previous /var/ha/k_previous\nkey cache /var/ha/k_old\n");
        // Settings from the caller's environment must not reach the library or the daemon, which
        // inherits what is left here.
        unsetenv("HB_SERVER_SOCKET");
        unsetenv("HA_DOMAIN_NAME");
        unsetenv("HA_SYSPAR_NAME");
        pid = fork();
        if (pid == 0) {
            // execl returns only on failure. _exit then ends the child without running the exit
            // handlers or flushing the buffers it copied from the test process.
            execl((std::string(QV_BIN_DIR) + "/hbsimd").c_str(), "hbsimd", "-n", "1", "-m",
                  kDesc.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(qvtest::eventually([&] { return ctl.alive(); })) << "hbsimd did not come up";
    }
    void TearDown() override {
        // The library lets go of its connection first, so the next test's hb_init connects to the
        // new daemon. waitpid then makes sure this daemon is gone before another one is forked.
        hb_terminate();
        kill(pid, SIGTERM);
        int st = 0;
        waitpid(pid, &st, 0);
    }
    std::string ok(const std::string& command) {
        std::string r = ctl.command(command);
        EXPECT_EQ(r.rfind("ok", 0), 0u) << command << ": " << r;
        return r;
    }
    // Request-log lines of one kind.
    std::vector<std::string> logged(int kind) {
        std::vector<std::string> out;
        for (const std::string& l : ctl.lines("log")) {
            char k[16];
            // The first word is skipped and the second is compared as the request kind. At most 15
            // characters are read, which leaves room for the terminator in k.
            if (sscanf(l.c_str(), "%*s %15s", k) == 1 && atoi(k) == kind) out.push_back(l);
        }
        return out;
    }
    Hb_Rc next_event(int& events, std::string& name, double seconds = 60) {
        // Zeroed so that name becomes a valid, empty string even if a failing call writes nothing.
        char nm[32] = {};
        Hb_Seq_Num seq;
        // Only whole seconds are passed on: 1.5 waits 1 s, and 0.5 does not wait at all.
        timeval tv{static_cast<time_t>(seconds), 0};
        Hb_Rc rc = hb_get_event_message(&tv, &events, nm, group.get(), &seq);
        name = nm;
        return rc;
    }
    Key current{SEC_KEY_DES_MD5}, previous{SEC_KEY_AES256_MD5}, old{SEC_KEY_3DES_MD5};
    pid_t pid = -1;
    hbsim::Control ctl{kSocket + ".ctl"};
    // Every next_event call uses this one group, so a test must check an event's members before it
    // fetches the next event.
    std::unique_ptr<Hb_Group> group = std::make_unique<Hb_Group>();
};

TEST_F(HbSim, ConfigurationRoutesAndConnection) {
    ASSERT_EQ(hb_init(), Hb_Success) << hb_get_errno();
    ASSERT_EQ(hb_init(), Hb_Success);
    // The second hb_init succeeds on the existing connection: the daemon has seen just one
    // configuration request.
    EXPECT_EQ(logged(HB_GET_CONFIG_INFO).size(), 1u);

    // Every question about the configuration, answered as described.
    expect_rows({
        {"my node", q0(hb_get_my_node_number), 1},
        {"nodes", q0(hb_get_number_of_configured_nodes), 4},
        {"adapters", q0(hb_get_number_of_configured_adapters), 8},
        {"networks", q0(hb_get_number_of_configured_networks), 2},
        {"node 3 slot 1", q2(hb_get_adapter_number_by_node_number, 3, 1), 7},
        {"node 5", q2(hb_get_adapter_number_by_node_number, 5, 0), 0, 7},
        {"node of 8", q1(hb_get_node_number_by_adapter_number, 8), 4},
        {"node of 16", q1(hb_get_node_number_by_adapter_number, 16), 0, 4},
        {"in node 2", q1(hb_get_number_of_configured_adapters_in_node, 2), 2},
        {"in node 0", q1(hb_get_number_of_configured_adapters_in_node, 0), 0, 9},
        {"by address", q1(hb_get_adapter_number_by_address, ip("10.61.1.3")), 7},
        {"by name", q1(hb_get_adapter_number_by_name, "127.0.0.4"), 8},
        {"address of 5", q1(hb_get_adapter_address_by_number, 5),
         static_cast<int32_t>(ip("10.61.1.2"))},
        {"network qvnet1", q1(hb_get_network_number_by_name, "qvnet1"), 1},
    });
    char name[HB_NETWORK_NAME_SIZE], type[HB_NETWORK_TYPE_SIZE];
    // Adapter 7 is 2 x 3 + 1, node 3 on network 1, which the description gives type ib.
    ASSERT_EQ(hb_get_adapter_type_by_number(7, type), Hb_Success);
    EXPECT_STREQ(type, "ib");
    ASSERT_EQ(hb_get_network_name_by_number(1, name), Hb_Success);
    EXPECT_STREQ(name, "qvnet1");
    ASSERT_EQ(hb_get_network_type_by_number(0, type), Hb_Success);
    EXPECT_STREQ(type, "ether");
    // Adapter numbers run from 2 to 9 because node numbers start at 1. The walk within a node
    // yields slots 0 and 1 instead of adapter numbers, while the walk within network 1 yields the
    // odd adapter numbers.
    expect_walks({
        {"nodes",
         walk(hb_get_first_configured_node_number, hb_get_next_configured_node_number),
         {1, 2, 3, 4}},
        {"adapters",
         walk(hb_get_first_configured_adapter_number, hb_get_next_configured_adapter_number),
         {2, 3, 4, 5, 6, 7, 8, 9}},
        {"in node 4",
         walk(hb_get_first_configured_adapter_in_node, hb_get_next_configured_adapter_in_node, 4),
         {0, 1}},
        {"networks",
         walk(hb_get_first_configured_network_number, hb_get_next_configured_network_number),
         {0, 1}},
        {"in network 1",
         walk(hb_get_first_configured_adapter_in_network, hb_get_next_configured_adapter_in_network,
              1),
         {3, 5, 7, 9}},
    });

    // Routes from shared memory: a valid one, a stale one, one through the
    // daemon; and one asked over the socket.
    Hb_Source_Route route{};
    uint16_t hops = 0;
    ASSERT_EQ(hb_read_ip_route(2, &route, &hops), Hb_Success) << hb_get_errno();
    EXPECT_EQ(hops, 2);
    EXPECT_EQ(route[0], ip("127.0.0.3"));
    // The last hop is the destination itself, so a route of two hops has one node in between.
    EXPECT_EQ(route[1], ip("127.0.0.2"));
    EXPECT_EQ(hb_read_ip_route(3, &route, &hops), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 6);
    // A route marked as going through the daemon is refused here with 49, while hb_read_route
    // accepts the same route and gives node 4's own address.
    EXPECT_EQ(hb_read_ip_route(4, &route, &hops), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 49);
    ASSERT_EQ(hb_read_route(4, &route, &hops), Hb_Success);
    EXPECT_EQ(route[0], ip("127.0.0.4"));
    // Cleared so that the hops checked next must come from hb_get_route and not from the earlier
    // read of the same route.
    memset(route, 0, sizeof route);
    ASSERT_EQ(hb_get_route(2, &route, &hops), Hb_Success) << hb_get_errno();
    EXPECT_EQ(hops, 2);
    EXPECT_EQ(route[1], ip("127.0.0.2"));
    EXPECT_EQ(hb_get_route(3, &route, &hops), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 6);
    // A route changed through the control channel is seen at once.
    ok("route 3 direct");
    ASSERT_EQ(hb_read_ip_route(3, &route, &hops), Hb_Success) << hb_get_errno();
    EXPECT_EQ(route[0], ip("127.0.0.3"));

    // After hb_terminate the next call connects again.
    hb_terminate();
    short node = 0;
    // No hb_init comes before this: the getter connects by itself, which the second configuration
    // request in the log confirms.
    ASSERT_EQ(hb_get_my_node_number(&node), Hb_Success);
    EXPECT_EQ(logged(HB_GET_CONFIG_INFO).size(), 2u);
}

// A refresh to a description with room for more nodes makes the daemon a
// new route segment: a client attached to the old one follows it, for the
// nodes it knew and the one added beyond its configuration's last, without
// starting again.
TEST_F(HbSim, RoutesFollowARefreshThatAddsANode) {
    ASSERT_EQ(hb_init(), Hb_Success) << hb_get_errno();
    Hb_Source_Route route{};
    uint16_t hops = 0;
    ASSERT_EQ(hb_read_ip_route(2, &route, &hops), Hb_Success) << hb_get_errno();
    std::ifstream in(kDesc);
    std::string desc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 11 is the length of "max_nodes 8". If the text were not found, replace would throw instead
    // of leaving the description unchanged.
    desc.replace(desc.find("max_nodes 8"), 11, "max_nodes 9");
    desc += "node 8 node8\nadapter 8 0 127.0.0.8 ether\n";
    write_file(kDesc, desc);
    ok("refresh");
    // The first read left the same hops here, so without clearing them the check on route[1] could
    // pass on old data.
    memset(route, 0, sizeof route);
    ASSERT_EQ(hb_read_ip_route(2, &route, &hops), Hb_Success) << hb_get_errno();
    EXPECT_EQ(hops, 2);
    EXPECT_EQ(route[1], ip("127.0.0.2"));
    ASSERT_EQ(hb_read_ip_route(8, &route, &hops), Hb_Success) << hb_get_errno();
    EXPECT_EQ(route[0], ip("127.0.0.8"));
    // Still one configuration request, so the client reached the new routes without initialising
    // again.
    EXPECT_EQ(logged(HB_GET_CONFIG_INFO).size(), 1u);
}

TEST_F(HbSim, AdapterRequestsAgainstEveryReplyStatus) {
    ASSERT_EQ(hb_init(), Hb_Success) << hb_get_errno();
    expect_reply_statuses(
        [&](int s) {
            // The status is set for all four request kinds at once, so each adapter call made for
            // this round meets the same answer.
            for (int kind : {146, 147, 148, 150})
                ok("status " + std::to_string(kind) + " " + std::to_string(s));
        },
        3, ip("10.61.1.1"), 2);
    // The daemon decoded what was sent.
    auto configure = logged(HB_CONFIGURE_ADAPTER);
    ASSERT_FALSE(configure.empty());
    EXPECT_NE(configure[0].find("network=1 address=10.61.1.1"), std::string::npos) << configure[0];

    // The other requests go out and are recorded with their numbers.
    ASSERT_EQ(hb_node_may_be_down(4), Hb_Success);
    ASSERT_EQ(hb_adapter_is_down(9), Hb_Success);
    ASSERT_EQ(hb_enable_adapter(3), Hb_Success);
    ASSERT_EQ(hb_client_heartbeat(77), Hb_Success);
    // The heartbeat is sent last, so its arrival in the log is taken as the sign that the requests
    // before it are there too. The at(0) lookups below would throw on an empty list.
    EXPECT_TRUE(qvtest::eventually([&] { return !logged(HB_CLIENT_HEARTBEAT).empty(); }));
    EXPECT_NE(logged(HB_NODE_MAY_BE_DOWN).at(0).find("node=4"), std::string::npos);
    EXPECT_NE(logged(HB_ADAPTER_IS_DOWN).at(0).find("adapter=9"), std::string::npos);

    // A configure answer that never comes: 2 after the (scaled) 10 seconds.
    ok("status 146 none");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hb_configure_adapter(3, ip("10.61.1.1")), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 2);
    // 10 s x 0.05 is 500 ms; the bound of 450 ms leaves some slack for timer rounding but still
    // shows that the call waited.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
}

TEST_F(HbSim, SubscriptionsAndNotifications) {
    ASSERT_EQ(hb_init(), Hb_Success) << hb_get_errno();
    auto nodes = std::make_unique<Hb_Subscription_Group>();
    ASSERT_EQ(hb_add_all_nodes_to_subscription_group(nodes.get()), Hb_Success);
    ASSERT_EQ(hb_subscribe("all-nodes", nodes.get(), HB_EVENT_DEATH | HB_EVENT_JOIN), Hb_Success);
    auto adapters = std::make_unique<Hb_Subscription_Group>();
    // This group is emptied explicitly because the network's adapters are then added to it; the
    // node group above is filled by a single call.
    ASSERT_EQ(hb_empty_subscription_group(adapters.get()), Hb_Success);
    ASSERT_EQ(hb_add_network_to_subscription_group(adapters.get(), 1), Hb_Success);
    ASSERT_EQ(hb_subscribe("ib-net", adapters.get(), HB_EVENT_DEATH | HB_EVENT_JOIN), Hb_Success);
    // The daemon reads the records as the library built them.
    EXPECT_TRUE(qvtest::eventually([&] { return logged(HB_SUBSCRIBE).size() == 2; }));
    auto subs = logged(HB_SUBSCRIBE);
    ASSERT_EQ(subs.size(), 2u);
    // events=3 is the death and join flags combined. The four members show that the library
    // expanded "all nodes", and below it network 1, into explicit numbers.
    EXPECT_NE(subs[0].find("type=1 events=3 name=all-nodes count=4 members=1,2,3,4"),
              std::string::npos)
        << subs[0];
    EXPECT_NE(subs[1].find("type=5 events=3 name=ib-net count=4 members=3,5,7,9"),
              std::string::npos)
        << subs[1];

    // Node 3 dies: a node death, an adapter death on network 1, an FFDC
    // identifier; in whatever order the daemon sends them.
    ok("node 3 dead");
    bool node_death = false, adapter_death = false, ffdc = false;
    // Events are told apart by subscription name and ticked off, so their order does not matter. A
    // missing one ends the test when next_event fails after its 60 s.
    while (!(node_death && adapter_death && ffdc)) {
        int events = 0;
        std::string name;
        ASSERT_EQ(next_event(events, name), Hb_Success) << hb_get_errno();
        if (name == "all-nodes") {
            EXPECT_EQ(events, HB_EVENT_DEATH);
            short n;
            std::vector<int> members;
            // The walk ends at the first call that does not succeed, so an empty group gives an
            // empty list.
            for (Hb_Rc rc = hb_get_first_node(group.get(), &n); rc == Hb_Success;
                 rc = hb_get_next_node(group.get(), &n))
                members.push_back(n);
            EXPECT_EQ(members, std::vector<int>{3});
            // 42 characters and the terminator.
            char id[43];
            EXPECT_EQ(hb_get_FFDC_id(group.get(), id), Hb_Success);
            EXPECT_EQ(strlen(id), 42u);
            node_death = true;
        } else if (name == "ib-net") {
            EXPECT_EQ(events, HB_EVENT_DEATH);
            Hb_Adapter_Identifier aid;
            ASSERT_EQ(hb_get_first_adapter(group.get(), &aid), Hb_Success);
            EXPECT_EQ(aid.Hb_adapter_number, 7u);
            EXPECT_EQ(aid.Hb_incarnation, 1u);
            EXPECT_EQ(aid.Hb_died_because_removed, Hb_False);
            // Node 3 also lost adapter 6, but that is on network 0, outside this subscription, so
            // 7 must be the only member.
            EXPECT_EQ(hb_get_next_adapter(group.get(), &aid), Hb_Failure);
            EXPECT_FALSE(hb_is_adapter_in_group(group.get(), 6));  // not subscribed
            adapter_death = true;
        } else {
            EXPECT_EQ(name, "Hb_FFDC_Group");
            EXPECT_EQ(events, HB_EVENT_FFDC_ID);
            ffdc = true;
        }
    }
    ok("node 3 alive");
    bool node_join = false, adapter_join = false, join_ffdc = false;
    // The same three kinds of event are awaited for the return. The flags are new, so nothing
    // ticked off for the death counts here.
    while (!(node_join && adapter_join && join_ffdc)) {
        int events = 0;
        std::string name;
        ASSERT_EQ(next_event(events, name), Hb_Success) << hb_get_errno();
        if (name == "all-nodes") {
            EXPECT_EQ(events, HB_EVENT_JOIN);
            EXPECT_TRUE(hb_is_node_in_group(group.get(), 3));
            node_join = true;
        } else if (name == "ib-net") {
            EXPECT_EQ(events, HB_EVENT_JOIN);
            EXPECT_TRUE(hb_is_adapter_in_group(group.get(), 7));
            adapter_join = true;
        } else {
            EXPECT_EQ(events, HB_EVENT_FFDC_ID);
            join_ffdc = true;
        }
    }

    // Kinds 1 and 8 as notifications: 10, the packet kept in bad_pack.
    for (int kind : {HB_ADAPTER_GROUP, HB_ROUTE}) {
        ok("push " + std::to_string(kind) + " value=4242");
        int events;
        std::string name;
        EXPECT_EQ(next_event(events, name), Hb_Failure);
        EXPECT_EQ(hb_get_errno(), 10);
        int k, value;
        // The kept packet has its kind in the first 4 bytes and the pushed value at offset 56.
        // memcpy reads them without assuming that the buffer is aligned for int.
        memcpy(&k, hb::bad_pack(), 4);
        memcpy(&value, hb::bad_pack() + 56, 4);
        EXPECT_EQ(k, kind);
        EXPECT_EQ(value, 4242);
    }
    ASSERT_EQ(hb_unsubscribe("ib-net"), Hb_Success);
    EXPECT_TRUE(qvtest::eventually([&] { return !logged(HB_UNSUBSCRIBE).empty(); }));
}

TEST_F(HbSim, HostileFramesGiveTen) {
    ASSERT_EQ(hb_init(), Hb_Success) << hb_get_errno();
    const char* pushes[] = {
        "push 12 announce=1970241 length=1970241",          // oversized frame
        "push 9 patch=120:98352",                           // adapter count past the frame
        "push 9 patch=124:49",                              // network count past the frame
        "push 2 members=127.0.0.2:1 patch=108:5000",        // last_id past the frame
        "push 3 members=127.0.0.2:1 patch=108:2147483647",  // last_id + 1 overflows
        "push 5 length=120",                                // node list cut short
        "push 2 members=10.9.9.9:1",                        // no configured adapter
    };
    for (const char* p : pushes) {
        ok(p);
        int events;
        std::string name;
        EXPECT_EQ(next_event(events, name), Hb_Failure) << p;
        EXPECT_EQ(hb_get_errno(), 10) << p;
        // The stream goes on.
        ok("push 12 ffdc=next");
        ASSERT_EQ(next_event(events, name), Hb_Success) << p << " then " << hb_get_errno();
        EXPECT_EQ(events, HB_EVENT_FFDC_ID);
    }
    int nodes = 0;
    ASSERT_EQ(hb_get_number_of_configured_nodes(&nodes), Hb_Success);
    EXPECT_EQ(nodes, 4);
    // The daemon closes the connection: 16 until a new initialisation.
    ok("close all");
    int events;
    std::string name;
    EXPECT_EQ(next_event(events, name), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 16);
    // Without this the library would keep the closed connection and go on failing with 16. The
    // heartbeat after it connects again without an explicit hb_init.
    hb_terminate();
    EXPECT_EQ(hb_client_heartbeat(1), Hb_Success) << hb_get_errno();
}

TEST_F(HbSim, DaemonRoutingDeliversByUdp) {
    ASSERT_EQ(hb_init(), Hb_Success) << hb_get_errno();
    const uint16_t port = 6262;
    std::vector<int> socks;
    // The test plays the receiver on every node: it binds the network 0 address of each, so
    // socks[i] belongs to node i + 1.
    for (const char* a : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = ip(a);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << a;
        socks.push_back(s);
    }
    std::string datagram = "datagram through the daemon";
    // The text is split into 9 and 18 bytes to show that the pieces are joined into one datagram
    // of 27, the size the daemon logs.
    iovec iov[2] = {{datagram.data(), 9}, {datagram.data() + 9, datagram.size() - 9}};
    int nodes[3] = {3, 1, 2};
    ASSERT_EQ(hb_daemon_route_mcast(iov, 2, htons(port), nodes, 3), Hb_Success) << hb_get_errno();
    // The call sorts the caller's array in place: 3,1,2 comes back as 1,2,3.
    EXPECT_EQ(std::vector<int>(nodes, nodes + 3), (std::vector<int>{1, 2, 3}));
    for (int i = 0; i < 3; ++i) {
        pollfd p{socks[i], POLLIN, 0};
        // The ASSERT on poll guards the recv below, which would block forever on a socket with no
        // datagram.
        ASSERT_EQ(poll(&p, 1, 60000), 1) << "node " << i + 1;
        char buf[256];
        ssize_t n = recv(socks[i], buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), datagram);
    }
    pollfd p{socks[3], POLLIN, 0};
    // No waiting is needed, because the three listed nodes have already received theirs.
    EXPECT_EQ(poll(&p, 1, 0), 0);  // node 4 was not listed
    int twice[2] = {5, 5};
    EXPECT_EQ(hb_daemon_route_mcast(iov, 2, htons(port), twice, 2), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 4);
    // 60 + 4 x 2 + size: 9932 bytes of data fill the message to 10,000.
    std::vector<char> big(9933, 'x');
    iovec one{big.data(), big.size()};
    int pair[2] = {2, 1};
    EXPECT_EQ(hb_daemon_route_mcast(&one, 1, htons(port), pair, 2), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 53);
    one.iov_len = 9932;
    ASSERT_EQ(hb_daemon_route_mcast(&one, 1, htons(port), pair, 2), Hb_Success) << hb_get_errno();
    for (int i = 0; i < 2; ++i) {
        pollfd q{socks[i], POLLIN, 0};
        ASSERT_EQ(poll(&q, 1, 60000), 1) << "node " << i + 1;
        // Larger than the datagram, so that recv would also show a payload that had grown.
        std::vector<char> buf(20000);
        EXPECT_EQ(recv(socks[i], buf.data(), buf.size(), 0), 9932);
    }
    auto routed = logged(HB_DAEMON_ROUTING_REQUEST);
    // Four calls were made but only the two that succeeded are logged, so the library turned down
    // the others before sending them.
    ASSERT_EQ(routed.size(), 2u);
    EXPECT_NE(routed[0].find("port=6262 ttl=20 version=1 nodes=1,2,3 size=27"), std::string::npos)
        << routed[0];
    for (int s : socks) close(s);
}

TEST_F(HbSim, SecurityKeysRotationAndNoMixedState) {
    ASSERT_EQ(hb_init(), Hb_Success) << hb_get_errno();
    Hb_Security_Status cur{}, prev{};
    Hb_Key_Cache cache{};
    ASSERT_EQ(hb_get_security_infomation(&cur, &prev, &cache), Hb_Success);
    EXPECT_EQ(cur.securityOn, Hb_True);
    EXPECT_TRUE(same_key(cur.key, current.key));
    EXPECT_TRUE(same_key(prev.key, previous.key));
    EXPECT_EQ(cache.keyCacheCount, 1u);
    EXPECT_TRUE(same_key(cache.keyCache[0], old.key));
    EXPECT_EQ(cache.keyCache[1].length, 0);
    // The keys handed out belong to the caller and must be released before the same three
    // structures are filled again.
    hb_free_security_info_keys(&cur, &prev, &cache);

    Hb_Sequence_Number before = 0, after = 0;
    ASSERT_EQ(hb_get_security_sequence(&before), Hb_Success);
    ok("rotate");
    ASSERT_EQ(hb_get_security_sequence(&after), Hb_Success);
    EXPECT_NE(before, after);
    ASSERT_EQ(hb_get_security_infomation(&cur, &prev, &cache), Hb_Success);
    // A rotation moves each key down one place: current becomes previous, previous becomes the
    // first cache entry, and the old cached key moves to the second.
    EXPECT_TRUE(same_key(prev.key, current.key));
    EXPECT_FALSE(same_key(cur.key, current.key));
    EXPECT_TRUE(same_key(cache.keyCache[0], previous.key));
    EXPECT_TRUE(same_key(cache.keyCache[1], old.key));
    hb_free_security_info_keys(&cur, &prev, &cache);

    // Rotations in a tight loop.  Each state read is a chain of keys, newest
    // first (current, previous, cache); a mixed state would break the order
    // the other reads show, so every read's chain must agree with one
    // successor map.
    std::atomic<bool> stop{false};
    std::atomic<int> rotations{0};
    std::thread rotator([&] {
        // The rotator has its own control connection, so the fixture's ctl is never used from two
        // threads.
        hbsim::Control own{kSocket + ".ctl"};
        while (!stop) {
            if (own.command("rotate").rfind("ok", 0) == 0) ++rotations;
        }
    });
    // Reading C,B,A records B->C and A->B. A later D,C,B adds C->D and agrees on B->C, but a mixed
    // D,B,A would claim B->D and be caught.
    std::map<std::string, std::string> newer;  // key -> the key made after it
    bool mixed = false;
    int reads = 0;
    // A second at least, and on until both sides have had their turns: on
    // two loaded cores the rotator may get only a few in the first second.
    const auto start = std::chrono::steady_clock::now();
    const auto least = start + std::chrono::seconds(1), most = start + std::chrono::seconds(60);
    // Runs for at least 1 s, then until both counts exceed 10, but never beyond 60 s. Only this
    // thread touches reads, so unlike rotations it need not be atomic.
    auto going = [&] {
        const auto now = std::chrono::steady_clock::now();
        return now < least || (now < most && (reads <= 10 || rotations.load() <= 10));
    };
    while (going() && !mixed) {
        if (hb_get_security_infomation(&cur, &prev, &cache) != Hb_Success) {
            ADD_FAILURE() << "read failed";
            // Leaves the loop instead of the test, because the rotator must still be stopped and
            // joined: destroying a running std::thread ends the process.
            break;
        }
        std::vector<std::string> chain = {marshalled(cur.key), marshalled(prev.key)};
        for (uint32_t i = 0; i < cache.keyCacheCount && i < 10; ++i)
            chain.push_back(marshalled(cache.keyCache[i]));
        for (size_t i = 0; i + 1 < chain.size(); ++i) {
            // emplace keeps an existing entry, so a key seen before is compared with the successor
            // recorded first.
            auto [it, fresh] = newer.emplace(chain[i + 1], chain[i]);
            if (!fresh && it->second != chain[i]) mixed = true;
        }
        hb_free_security_info_keys(&cur, &prev, &cache);
        ++reads;
    }
    // Must come before the join, as the rotator runs until it sees this flag.
    stop = true;
    rotator.join();
    EXPECT_FALSE(mixed);
    // Without enough reads and rotations the loop could pass without ever having had a chance to
    // catch a mixed state.
    EXPECT_GT(reads, 10);
    EXPECT_GT(rotations.load(), 10);
}

}  // namespace
