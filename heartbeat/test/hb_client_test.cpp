// pulseclient against a small daemon in the test process: initialisation,
// queries, routes, requests and their answers, notifications (also hostile
// ones), subscriptions, daemon routing and the security segment.
#include "pulseclient/hb_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fake_hbd.h"
#include "hb_internal.h"
#include "hb_test_util.h"
#include "msgguard/msgguard.h"
#include "qv/coding.h"
#include "qv/shmfence.h"

using namespace hbtest;

namespace {

// SetUp gives this path to the fake daemon, which listens on it and derives its segment and
// semaphore keys from it, and exports it to the client. The two sides meet only while both use the
// same path.
const char* kSocket = "/tmp/hb/server_socket";

// Four nodes (1, 2, 3, 2048) of 48 adapter slots each, two networks; the
// records are out of adapter-number order.
Config four_nodes() {
    // An adapter number is node * per_node + slot, so the literals below depend on per_node being
    // 48: 97 = 2 * 48 + 1 is node 2 slot 1, and 98351 = 2048 * 48 + 47 is the last slot of the
    // last node. With max_nodes at 2049 the valid nodes are 0 to 2048 and 98352 is the first
    // number out of range.
    Config c;
    c.local_node = 1;
    c.max_nodes = 2049;
    c.per_node = 48;
    c.adapters = {{98351, "10.61.1.48", 0, "ether"}, {97, "10.61.2.2", 1, "ib"},
                  {48, "10.61.1.1", 0, "ether"},     {49, "10.61.2.1", 1, "ib"},
                  {145, "10.61.2.3", 1, "ib"},       {144, "10.61.1.3", 0, "ether"}};
    // A network's number is its position here, so "ether_net" is 0 and "ib_net" is 1. These are
    // the values the adapters' network fields refer to; reordering the list would change what they
    // mean.
    c.networks = {{"ether_net", "ether"}, {"ib_net", "ib"}};
    return c;
}

// Fixture that pairs a fresh fake daemon with the client library for each test. The library keeps
// its connection and configuration for the whole process, so a test must leave it terminated or
// the next one would start already initialised against a daemon that is gone.
class HbClient : public ::testing::Test {
  protected:
    // Runs once, ahead of the first test. The scale shortens the library's own time limits, so a
    // 10 s limit becomes 0.5 s. The result of mkdir is ignored, which lets a directory from an
    // earlier run be reused.
    static void SetUpTestSuite() {
        // Before the library first reads it.
        setenv("QV_TIME_SCALE", "0.05", 1);
        mkdir("/tmp/hb", 0755);
    }
    // The environment is set again before every test because some tests point HB_SERVER_SOCKET
    // elsewhere. The daemon is built here but hb_init is left to the test, so a test can first
    // fill the shared memory or install a request handler.
    void SetUp() override {
        setenv("HB_SERVER_SOCKET", kSocket, 1);
        unsetenv("HA_DOMAIN_NAME");
        unsetenv("HA_SYSPAR_NAME");
        daemon = std::make_unique<FakeDaemon>(kSocket, four_nodes(), 2049);
    }
    // The client lets go first, while the daemon and its shared memory still exist; only then is
    // the daemon destroyed.
    void TearDown() override {
        hb_terminate();
        daemon.reset();
    }
    // Sends a notification and receives it with a generous limit.
    Hb_Rc push_and_get(const Reply& r, int* events = nullptr, char* name = nullptr) {
        // Sending before receiving on one thread works as long as the frame fits the socket's
        // buffer, as the few kilobytes used with this helper do. A much larger frame needs a
        // writer on another thread.
        daemon->send(hbtest::encode_reply(r));
        return get(events, name);
    }
    // Null arguments are replaced by locals, so a caller names just the outputs it checks. The
    // group record is the fixture's own and keeps its contents from one call to the next, which
    // lets a test see whether a failed call touched it. The 60 s limit is far above what a passing
    // test needs, so a failure here comes from the frame or the connection.
    Hb_Rc get(int* events = nullptr, char* name = nullptr) {
        int ev = 0;
        char nm[32] = {};
        Hb_Seq_Num seq = 0;
        timeval tv{60, 0};
        return hb_get_event_message(&tv, events ? events : &ev, name ? name : nm, group.get(),
                                    &seq);
    }
    std::unique_ptr<FakeDaemon> daemon;
    std::unique_ptr<Hb_Group> group = std::make_unique<Hb_Group>();
};

// The daemon's count of configuration requests shows what the library did: a second hb_init while
// connected leaves it at 1, and after hb_terminate a plain query connects by itself and raises it
// to 2.
TEST_F(HbClient, InitialisesOnceAndAgainAfterTerminate) {
    ASSERT_EQ(hb_init(), Hb_Success) << hb_get_errno();
    ASSERT_EQ(hb_init(), Hb_Success);
    EXPECT_EQ(daemon->config_requests(), 1);
    hb_terminate();
    short node = -1;
    ASSERT_EQ(hb_get_my_node_number(&node), Hb_Success);
    EXPECT_EQ(node, 1);
    EXPECT_EQ(daemon->config_requests(), 2);
}

TEST_F(HbClient, ConfigurationQueriesAnswerFromTheDescription) {
    ASSERT_EQ(hb_init(), Hb_Success) << hb_get_errno();
    // A row holds a label, the query, the expected value and, where the query must fail, the error
    // number. The failures separate numbers out of range from numbers in range with nothing
    // configured: slot 48 of 48 (0 to 47) gives 4, while slot 0 of node 2 exists but has no
    // adapter and gives 7. Likewise node -1 gives 4 and the unused node 4 gives 9.
    expect_rows({
        {"my node", q0(hb_get_my_node_number), 1},
        {"nodes", q0(hb_get_number_of_configured_nodes), 4},
        {"adapters", q0(hb_get_number_of_configured_adapters), 6},
        {"networks", q0(hb_get_number_of_configured_networks), 2},
        {"adapter of node 2 slot 1", q2(hb_get_adapter_number_by_node_number, 2, 1), 97},
        {"slot 48", q2(hb_get_adapter_number_by_node_number, 2, 48), 0, 4},
        {"node 2049", q2(hb_get_adapter_number_by_node_number, 2049, 0), 0, 4},
        {"slot not configured", q2(hb_get_adapter_number_by_node_number, 2, 0), 0, 7},
        {"node of 97", q1(hb_get_node_number_by_adapter_number, 97), 2},
        {"node of 98351", q1(hb_get_node_number_by_adapter_number, 98351), 2048},
        {"node of 98352", q1(hb_get_node_number_by_adapter_number, 98352), 0, 4},
        {"node of 50", q1(hb_get_node_number_by_adapter_number, 50), 0, 7},
        {"adapters in node 1", q1(hb_get_number_of_configured_adapters_in_node, 1), 2},
        {"adapters in node 4", q1(hb_get_number_of_configured_adapters_in_node, 4), 0, 9},
        {"adapters in node -1", q1(hb_get_number_of_configured_adapters_in_node, -1), 0, 4},
        {"by address", q1(hb_get_adapter_number_by_address, ip("10.61.2.3")), 145},
        {"by unknown address", q1(hb_get_adapter_number_by_address, ip("10.9.9.9")), 0, 7},
        {"by name", q1(hb_get_adapter_number_by_name, "10.61.1.3"), 144},
        {"address of 48", q1(hb_get_adapter_address_by_number, 48),
         static_cast<int32_t>(ip("10.61.1.1"))},
        {"address of 49999", q1(hb_get_adapter_address_by_number, 49999), 0, 7},
        {"network ib_net", q1(hb_get_network_number_by_name, "ib_net"), 1},
        {"network none", q1(hb_get_network_number_by_name, "none"), 0, 8},
    });
    // The copying queries write into buffers of the documented sizes.
    char name[HB_NETWORK_NAME_SIZE], type[HB_NETWORK_TYPE_SIZE], atype[HB_ADAPTER_TYPE_SIZE];
    ASSERT_EQ(hb_get_adapter_type_by_number(97, atype), Hb_Success);
    EXPECT_STREQ(atype, "ib");
    ASSERT_EQ(hb_get_network_name_by_number(0, name), Hb_Success);
    EXPECT_STREQ(name, "ether_net");
    ASSERT_EQ(hb_get_network_type_by_number(1, type), Hb_Success);
    EXPECT_STREQ(type, "ib");
    // Name and type queries treat an unused network number differently: for network 2 the name
    // query fails with 8 while the type query succeeds, and the type query fails with 4 only once
    // the number reaches 48.
    EXPECT_EQ(hb_get_network_name_by_number(2, name), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 8);
    EXPECT_EQ(hb_get_network_type_by_number(2, type), Hb_Success);  // unconfigured, in range
    EXPECT_EQ(hb_get_network_type_by_number(48, type), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 4);

    // The walks must come out in ascending order although the configuration lists its adapters
    // unsorted. The walk within a node yields slots, not adapter numbers: node 3 owns 144 and 145,
    // which appear as 0 and 1.
    expect_walks({
        {"nodes",
         walk(hb_get_first_configured_node_number, hb_get_next_configured_node_number),
         {1, 2, 3, 2048}},
        {"adapters",
         walk(hb_get_first_configured_adapter_number, hb_get_next_configured_adapter_number),
         {48, 49, 97, 144, 145, 98351}},
        {"adapters in node 3",
         walk(hb_get_first_configured_adapter_in_node, hb_get_next_configured_adapter_in_node, 3),
         {0, 1}},
        {"networks",
         walk(hb_get_first_configured_network_number, hb_get_next_configured_network_number),
         {0, 1}},
        {"adapters in network 0",
         walk(hb_get_first_configured_adapter_in_network, hb_get_next_configured_adapter_in_network,
              0),
         {48, 144, 98351}},
    });
    // A walk over something unconfigured fails at its first step with the error of the missing
    // object, 9 for a node and 8 for a network, so a caller can tell it from a walk that merely
    // ran out.
    Hb_Adapter_Number a;
    int c = 0;
    EXPECT_EQ(hb_get_first_configured_adapter_in_node(4, &a, &c), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 9);
    EXPECT_EQ(hb_get_first_configured_adapter_in_network(2, &a, &c), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 8);
}

TEST_F(HbClient, RoutesFromSharedMemory) {
    // A route counts only if its own sequence equals the segment's. Nodes 2 and 2048 are written
    // with 7 and match; node 3 is written with 6 and stands for a stale route, which must read as
    // error 6. The fourth argument marks a route that is not IP throughout, as for node 2048.
    daemon->set_sequence(7);
    daemon->set_route(2, 7, 2, 0, {ip("10.61.1.1"), ip("10.61.2.2")});
    daemon->set_route(3, 6, 1, 0, {ip("10.61.1.3")});
    daemon->set_route(2048, 7, 3, 1, {ip("10.61.1.1"), ip("10.61.1.3"), ip("10.61.1.48")});
    ASSERT_EQ(hb_init(), Hb_Success) << hb_get_errno();
    Hb_Source_Route route{};
    uint16_t len = 0;
    ASSERT_EQ(hb_read_ip_route(2, &route, &len), Hb_Success) << hb_get_errno();
    EXPECT_EQ(len, 2);
    EXPECT_EQ(route[1], ip("10.61.2.2"));
    EXPECT_EQ(hb_read_ip_route(3, &route, &len), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 6);
    // The same route is read twice: hb_read_ip_route refuses it with 49 because of the non-IP
    // mark, and hb_read_route returns its three hops. The refusal therefore depends on the mark
    // and not on missing data.
    EXPECT_EQ(hb_read_ip_route(2048, &route, &len), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 49);
    ASSERT_EQ(hb_read_route(2048, &route, &len), Hb_Success);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(route[2], ip("10.61.1.48"));
    EXPECT_EQ(hb_read_route(2049, &route, &len), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 4);
    // Node 2's route is still in the segment with sequence 7 and was readable a moment ago.
    // Changing just the segment's sequence is enough to make it unavailable, so the sequence has
    // to be looked at on every read.
    daemon->set_sequence(0);
    EXPECT_EQ(hb_read_route(2, &route, &len), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 6);
    // The reader left: the count of readers is back to 0.
    EXPECT_EQ(semctl(daemon->semaphores(), 0, GETVAL), 0);
}

TEST_F(HbClient, RouteAskedOverTheSocket) {
    // The handler runs on the daemon's thread while the test thread waits inside hb_get_route.
    // This request carries the node number in its len field, so r.len == 2 asks for node 2. The
    // answer gives the hop count in value and 4-byte addresses in the message, so offset 4 is
    // route[1]. A hop count of 0 stands for no route.
    daemon->on_request([this](const Request& r) {
        if (r.kind != HB_GET_ROUTE) return;
        Reply rep;
        rep.kind = HB_ROUTE;
        rep.value = r.len == 2 ? 2 : 0;
        rep.message.assign(44, 0);
        qv::put_ne32(rep.message.data() + 4, ip("10.61.2.2"));
        daemon->send(hbtest::encode_reply(rep));
    });
    ASSERT_EQ(hb_init(), Hb_Success);
    Hb_Source_Route route{};
    uint16_t len = 0;
    ASSERT_EQ(hb_get_route(2, &route, &len), Hb_Success) << hb_get_errno();
    EXPECT_EQ(len, 2);
    EXPECT_EQ(route[1], ip("10.61.2.2"));
    // Node 3 is configured, so the question goes to the daemon and its 0 hops become error 6. Node
    // 4 is not configured and gives 9; had the daemon's answer decided it, the handler above would
    // have produced 6 again.
    EXPECT_EQ(hb_get_route(3, &route, &len), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 6);
    EXPECT_EQ(hb_get_route(4, &route, &len), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 9);
}

TEST_F(HbClient, RequestsWithoutDataSendZeroFilledFrames) {
    ASSERT_EQ(hb_init(), Hb_Success);
    // For these calls the len field carries the argument itself, and the frame is padded with that
    // many zero bytes to match: hb_node_may_be_down(2048) sends 76 + 2048 = 2124 bytes.
    // hb_enable_adapter differs, with a 2-byte body holding the network number.
    ASSERT_EQ(hb_node_may_be_down(2048), Hb_Success) << hb_get_errno();
    ASSERT_EQ(hb_adapter_is_down(98351), Hb_Success) << hb_get_errno();
    ASSERT_EQ(hb_enable_adapter(49), Hb_Success) << hb_get_errno();
    EXPECT_EQ(hb_enable_adapter(97), Hb_Failure);  // another node's
    EXPECT_EQ(hb_get_errno(), 4);
    EXPECT_EQ(hb_node_is_down(5), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 9);
    auto reqs = daemon->wait_requests(3);
    ASSERT_EQ(reqs.size(), 3u);
    struct Expect {
        int kind, len;
    } want[] = {{HB_NODE_MAY_BE_DOWN, 2048}, {HB_ADAPTER_IS_DOWN, 98351}, {HB_ENABLE_ADAPTER, 2}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reqs[i].kind, want[i].kind);
        EXPECT_EQ(reqs[i].len, want[i].len);
        EXPECT_EQ(reqs[i].frame.size(), 76u + static_cast<size_t>(want[i].len));
        EXPECT_EQ(reqs[i].pid, getpid());
        // Everything but kind, len and pid is zero.
        std::vector<uint8_t> f = reqs[i].frame;
        // Bytes 8 to 15 hold kind and len, bytes 64 to 67 the pid. They were compared above, so
        // they are blanked in a copy and the whole remainder is compared with zeros at once. This
        // catches uninitialised memory leaking into a frame at any other offset.
        memset(&f[8], 0, 8);
        memset(&f[64], 0, 4);
        // The body of the third request is network number 1 stored low byte first, so just its
        // first byte is non-zero. It is blanked here and checked on its own after the loop.
        if (i == 2) f[76] = 0;  // network 1 of adapter 49
        EXPECT_EQ(f, std::vector<uint8_t>(f.size(), 0)) << i;
    }
    EXPECT_EQ(reqs[2].frame[76], 1);
}

TEST_F(HbClient, AdapterRequestsAgainstEveryReplyStatus) {
    // Atomic because the test thread sets it between calls while the handler reads it on the
    // daemon's thread.
    std::atomic<int> status{0};
    // Answers with whatever status the test has chosen. The grace request has a reply kind of its
    // own, and the adapter requests share HB_CONFIG_ADAPTER. The range test relies on the request
    // constants from HB_CONFIGURE_ADAPTER to HB_SWAP_ADAPTERS being consecutive; a kind outside it
    // gets no answer.
    daemon->on_request([&](const Request& r) {
        Reply rep;
        rep.value = status;
        if (r.kind == HB_ADAPTER_GRACE_REQ)
            rep.kind = HB_ADAPTER_GRACE;
        else if (r.kind >= HB_CONFIGURE_ADAPTER && r.kind <= HB_SWAP_ADAPTERS)
            rep.kind = HB_CONFIG_ADAPTER;
        else
            return;
        daemon->send(hbtest::encode_reply(rep));
    });
    ASSERT_EQ(hb_init(), Hb_Success);
    // The helper goes through the statuses and calls the lambda to set the next one before the
    // library sends its request. The checks after it look at the first few recorded requests and
    // so depend on the order in which the helper makes its calls.
    expect_reply_statuses([&](int s) { status = s; }, 49, ip("10.61.2.1"), 48);
    auto reqs = daemon->wait_requests(44);
    ASSERT_GE(reqs.size(), 4u);
    // The 8-byte body of the configure request has the 16-bit network number at offset 0 and the
    // address at offset 4. Adapter 49 is on network 1, which is the value expected here rather
    // than the adapter number.
    EXPECT_EQ(reqs[0].len, 8);
    EXPECT_EQ(qv::get_ne16(reqs[0].data()), 1);
    EXPECT_EQ(qv::get_ne32(reqs[0].data() + 4), ip("10.61.2.1"));
    EXPECT_EQ(reqs[1].len, 2);
    EXPECT_EQ(qv::get_ne32(reqs[3].data() + 4), 30u);
    // An address of another node cannot be swapped in.
    EXPECT_EQ(hb_swap_adapters(48, ip("10.61.1.3")), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 4);
}

TEST_F(HbClient, ConfigureAnswerThatNeverComesTimesOut) {
    ASSERT_EQ(hb_init(), Hb_Success);
    // No handler is installed, so the daemon records the request and stays silent. The lower bound
    // lies a little under the scaled 500 ms and proves that the library really waited instead of
    // failing at once with the same error.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hb_configure_adapter(48, ip("10.61.1.1")), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 2);
    // 10 s scaled by 0.05.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
}

// The subscription record as the daemon must see it, built byte by byte.
std::vector<uint8_t> golden_record(int type, int events, const char* name, int count,
                                   const std::vector<uint32_t>& bits) {
    // Layout: type at 0, cursor at 4 (left zero), event mask at 8, a 32-byte name at 12, member
    // count at 44 and the bitmap from 48. The name is copied without its terminator, which the
    // zero fill supplies, so it must be at most 31 characters or it would run into the count.
    std::vector<uint8_t> g(12344, 0);
    qv::put_ne32(&g[0], static_cast<uint32_t>(type));
    qv::put_ne32(&g[8], static_cast<uint32_t>(events));
    memcpy(&g[12], name, strlen(name));
    qv::put_ne32(&g[44], static_cast<uint32_t>(count));
    // Bits count from the high end of each byte. For adapter 98351, 98351 / 8 is 12293 with
    // remainder 7, so bit 0x01 of byte 48 + 12293 = 12341 is set, just inside the 12344-byte
    // record.
    for (uint32_t b : bits) g[48 + b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    return g;
}

TEST_F(HbClient, SubscriptionRecordsAsSent) {
    ASSERT_EQ(hb_init(), Hb_Success);
    auto sg = std::make_unique<Hb_Subscription_Group>();
    // The fill makes leftovers visible: a byte that hb_empty_subscription_group fails to clear
    // would go out as 0xAB and differ from the golden record.
    memset(sg.get(), 0xAB, sizeof *sg);

    // Adapter 97 into an empty record: one bit, byte 12, value 0x40.
    ASSERT_EQ(hb_empty_subscription_group(sg.get()), Hb_Success);
    // Adapter 97 is added twice on purpose. The record sent must still have count 2 for {48, 97},
    // so a repeated add may not raise the count. The node added afterwards is refused with 11,
    // since a record holds either adapters or nodes.
    ASSERT_EQ(hb_add_adapter_to_subscription_group(sg.get(), 97), Hb_Success);
    ASSERT_EQ(hb_add_adapter_to_subscription_group(sg.get(), 97), Hb_Success);
    ASSERT_EQ(hb_add_adapter_to_subscription_group(sg.get(), 48), Hb_Success);
    EXPECT_EQ(hb_add_node_to_subscription_group(sg.get(), 1), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 11);
    ASSERT_EQ(hb_subscribe("adapters-two", sg.get(), HB_EVENT_DEATH | HB_EVENT_JOIN), Hb_Success);

    // All nodes, sent as all-nodes, a node subscription again afterwards.
    ASSERT_EQ(hb_add_all_nodes_to_subscription_group(sg.get()), Hb_Success);
    // The 40-character name is cut to 31 characters plus the terminator on the wire, ending in
    // "0123". Unsubscribing further down uses the same long name and must be cut in the same way,
    // or the daemon could not match the two.
    ASSERT_EQ(hb_subscribe("a-name-of-forty-characters-0123456789xyz", sg.get(), HB_EVENT_DEATH),
              Hb_Success);
    EXPECT_EQ(sg->Hb_subscription_type, Hb_Node_Subscription);

    // All adapters; then one network (network 1: adapters 49, 97, 145).
    ASSERT_EQ(hb_add_all_adapters_to_subscription_group(sg.get()), Hb_Success);
    ASSERT_EQ(hb_subscribe("all-adapters", sg.get(), HB_EVENT_NEW_GROUP), Hb_Success);
    EXPECT_EQ(sg->Hb_subscription_type, Hb_Adapter_Subscription);
    ASSERT_EQ(hb_empty_subscription_group(sg.get()), Hb_Success);
    // A network is expanded by the library into its adapters before sending, and a record takes
    // just one network: adding network 0 to a record that holds network 1 gives 11.
    ASSERT_EQ(hb_add_network_to_subscription_group(sg.get(), 1), Hb_Success);
    EXPECT_EQ(hb_add_network_to_subscription_group(sg.get(), 0), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 11);
    ASSERT_EQ(hb_subscribe("ib", sg.get(), HB_EVENT_DEATH), Hb_Success);
    // Reuses the record of the previous subscription. Unlike the all-nodes and all-adapters types,
    // which are put back after sending, the type set for HB_EVENT_DIFF_INSTANCE stays in the
    // caller's record.
    ASSERT_EQ(hb_subscribe("inst", sg.get(), HB_EVENT_DIFF_INSTANCE), Hb_Success);
    EXPECT_EQ(sg->Hb_subscription_type, Hb_Diff_Inst_Num_Subscription);

    // Refused before anything is sent.
    EXPECT_EQ(hb_subscribe("x", sg.get(), HB_EVENT_FFDC_ID), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 4);
    EXPECT_EQ(hb_subscribe("x", sg.get(), 0), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 4);
    ASSERT_EQ(hb_empty_subscription_group(sg.get()), Hb_Success);
    EXPECT_EQ(hb_subscribe("x", sg.get(), HB_EVENT_DEATH), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 11);
    ASSERT_EQ(hb_unsubscribe("a-name-of-forty-characters-0123456789xyz"), Hb_Success);

    // Five subscriptions and one unsubscription were accepted. The refused calls in between must
    // not appear, because the checks below address the requests by position.
    auto reqs = daemon->wait_requests(6);
    ASSERT_EQ(reqs.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(reqs[i].kind, HB_SUBSCRIBE);
        ASSERT_EQ(reqs[i].len, 12344);
    }
    auto body = [&](int i) { return std::vector<uint8_t>(reqs[i].data(), reqs[i].data() + 12344); };
    // The cursor field is the caller's and goes out as it stands.
    auto without_cursor = [](std::vector<uint8_t> v) {
        memset(&v[4], 0, 4);
        return v;
    };
    EXPECT_EQ(without_cursor(body(0)),
              golden_record(Hb_Adapter_Subscription, 3, "adapters-two", 2, {48, 97}));
    EXPECT_EQ(body(0)[48 + 12], 0x40);
    // The node list holds whatever the record held past the nodes' bits.
    auto nodes = without_cursor(body(1));
    auto gold_nodes = golden_record(Hb_All_Nodes_Subscription, 1, "a-name-of-forty-characters-0123",
                                    4, {1, 2, 3, 2048});
    // 2049 node bits take 257 bytes. The bytes after them are unspecified for a node record, so
    // the received ones are copied into the expected record and drop out of the comparison, while
    // the head and the node bits are still compared exactly.
    std::copy(nodes.begin() + 48 + 257, nodes.end(), gold_nodes.begin() + 48 + 257);
    EXPECT_EQ(nodes, gold_nodes);
    EXPECT_EQ(without_cursor(body(2)),
              golden_record(Hb_All_Adapters_Subscription, 4, "all-adapters", 6,
                            {48, 49, 97, 144, 145, 98351}));
    EXPECT_EQ(without_cursor(body(3)),
              golden_record(Hb_Network_Subscription, 1, "ib", 3, {49, 97, 145}));
    EXPECT_EQ(without_cursor(body(4)),
              golden_record(Hb_Diff_Inst_Num_Subscription, 256, "inst", 3, {49, 97, 145}));
    EXPECT_EQ(reqs[5].kind, HB_UNSUBSCRIBE);
    EXPECT_EQ(reqs[5].len, 32);
    EXPECT_STREQ(reinterpret_cast<const char*>(reqs[5].data()), "a-name-of-forty-characters-0123");

    // Iterating the record the library built.
    ASSERT_EQ(hb_empty_subscription_group(sg.get()), Hb_Success);
    // Removing from an empty record succeeds and turns it into a node record. The walk that
    // follows therefore ends with 1, nothing found, and not with 11, the error for a record of the
    // wrong type that the adapter walk gives at the end.
    EXPECT_EQ(hb_remove_node_from_subscription_group(sg.get(), 2), Hb_Success);
    EXPECT_EQ(sg->Hb_subscription_type, Hb_Node_Subscription);
    short n = 0;
    EXPECT_EQ(hb_get_first_subscription_node(sg.get(), &n), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 1);
    ASSERT_EQ(hb_add_node_to_subscription_group(sg.get(), 3), Hb_Success);
    ASSERT_EQ(hb_add_node_to_subscription_group(sg.get(), 2048), Hb_Success);
    std::vector<int> seen;
    for (Hb_Rc rc = hb_get_first_subscription_node(sg.get(), &n); rc == Hb_Success;
         rc = hb_get_next_subscription_node(sg.get(), &n))
        seen.push_back(n);
    EXPECT_EQ(seen, (std::vector<int>{3, 2048}));
    Hb_Adapter_Number a;
    EXPECT_EQ(hb_get_first_subscription_adapter(sg.get(), &a), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 11);
}

TEST_F(HbClient, NotificationsFillTheGroupRecord) {
    ASSERT_EQ(hb_init(), Hb_Success);
    int events = 0;
    char name[32];

    Reply death;
    death.kind = HB_NODE_DEATH;
    death.subscription_name = "nodes";
    death.ffdc_id = std::string(42, 'F');
    death.sequence = 17;
    // A node notification carries one 4-byte value per possible node, indexed by node number, so
    // 2049 * 4 bytes are needed even for two members. Node 2 is the value at offset 8.
    death.message.assign(2049 * 4, 0);
    for (int n : {1, 2}) qv::put_ne32(&death.message[4 * n], 1);
    ASSERT_EQ(push_and_get(death, &events, name), Hb_Success) << hb_get_errno();
    EXPECT_EQ(events, HB_EVENT_DEATH);
    EXPECT_STREQ(name, "nodes");
    EXPECT_TRUE(hb_is_node_in_group(group.get(), 2));
    EXPECT_FALSE(hb_is_node_in_group(group.get(), 3));
    short n;
    std::vector<int> members;
    for (Hb_Rc rc = hb_get_first_node(group.get(), &n); rc == Hb_Success;
         rc = hb_get_next_node(group.get(), &n))
        members.push_back(n);
    EXPECT_EQ(members, (std::vector<int>{1, 2}));
    // The identifier sent fills all 42 characters, so the buffer needs a 43rd byte for the
    // terminator. This is the longest case the record has to hold.
    char ffdc[43];
    ASSERT_EQ(hb_get_FFDC_id(group.get(), ffdc), Hb_Success);
    EXPECT_EQ(std::string(ffdc), std::string(42, 'F'));
    Hb_Adapter_Identifier id;
    // The record now holds a node group, so asking it for adapters must fail with 5 rather than
    // read the node list as adapter entries.
    EXPECT_EQ(hb_get_first_adapter(group.get(), &id), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 5);

    Reply adeath;
    adeath.kind = HB_ADAPTER_DEATH;
    adeath.subscription_name = "adapters";
    // An adapter message starts with last_id, the index of the last entry and not the count,
    // followed by 8-byte entries of address and incarnation. Here last_id 1 means two entries, 4 +
    // 2 * 8 = 20 bytes.
    adeath.message.assign(4 + 2 * 8, 0);
    qv::put_ne32(&adeath.message[0], 1);  // last_id
    qv::put_ne32(&adeath.message[4], ip("10.61.2.3"));
    qv::put_ne32(&adeath.message[8], 5 | HB_DIED_BECAUSE_REMOVED);
    qv::put_ne32(&adeath.message[12], ip("10.61.1.1"));
    qv::put_ne32(&adeath.message[16], 9);
    ASSERT_EQ(push_and_get(adeath, &events), Hb_Success) << hb_get_errno();
    EXPECT_EQ(events, HB_EVENT_DEATH);
    std::vector<std::tuple<uint32_t, uint32_t, int>> got;
    for (Hb_Rc rc = hb_get_first_adapter(group.get(), &id); rc == Hb_Success;
         rc = hb_get_next_adapter(group.get(), &id))
        got.emplace_back(id.Hb_adapter_number, id.Hb_incarnation, id.Hb_died_because_removed);
    // Addresses have become adapter numbers through the configuration and the entries are sorted
    // by them, so 48 comes first although it was sent second. The removal flag travels inside the
    // incarnation word and is split off: 5 with the flag set reads back as incarnation 5 and flag
    // 1.
    EXPECT_EQ(got, (std::vector<std::tuple<uint32_t, uint32_t, int>>{{48, 9, 0}, {145, 5, 1}}));
    EXPECT_TRUE(hb_is_adapter_in_group(group.get(), 145));
    EXPECT_FALSE(hb_is_adapter_in_group(group.get(), 97));
    uint32_t gid[2];
    // A death notification brings no group id. The failure with 3 keeps a caller from taking stale
    // or zero values for one.
    EXPECT_EQ(hb_get_group_id(group.get(), gid), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 3);

    Reply fresh;
    fresh.kind = HB_ADAPTER_NEW_GROUP;
    fresh.leader_id[0] = ip("10.61.2.1");
    fresh.group_id[1] = 33;
    fresh.group_status = Hb_Group_Stable;
    fresh.message.assign(4 + 8, 0);
    qv::put_ne32(&fresh.message[4], ip("10.61.2.1"));
    qv::put_ne32(&fresh.message[8], 4);
    ASSERT_EQ(push_and_get(fresh, &events), Hb_Success) << hb_get_errno();
    ASSERT_EQ(hb_get_group_id(group.get(), gid), Hb_Success);
    EXPECT_EQ(gid[0], 49u);
    EXPECT_EQ(gid[1], 33u);
    Hb_Group_Status st;
    ASSERT_EQ(hb_get_group_status(group.get(), &st), Hb_Success);
    EXPECT_EQ(st, Hb_Group_Stable);
    ASSERT_EQ(hb_get_group_leader_id(group.get(), &id), Hb_Success);
    // leader_id[1] was sent as 0, so the 4 must come from the leader's own entry in the member
    // list.
    EXPECT_EQ(id.Hb_incarnation, 4u);

    // This event belongs to no subscription and its frame has no name. The library supplies the
    // fixed name "Hb_FFDC_Group", as it does "Hb_Config_Group" for a configuration update below.
    Reply ffdc_event;
    ffdc_event.kind = HB_FFDC_ID;
    ffdc_event.ffdc_id = "some-identifier";
    ASSERT_EQ(push_and_get(ffdc_event, &events, name), Hb_Success);
    EXPECT_EQ(events, HB_EVENT_FFDC_ID);
    EXPECT_STREQ(name, "Hb_FFDC_Group");

    Reply inst;
    inst.kind = HB_DIFF_INSTANCE_NUM;
    inst.subscription_name = "inst";
    inst.message.assign(8, 0);
    qv::put_ne32(&inst.message[0], ip("10.61.1.3"));
    qv::put_ne32(&inst.message[4], 12);
    ASSERT_EQ(push_and_get(inst, &events, name), Hb_Success);
    Hb_Diff_Instance_Info info;
    ASSERT_EQ(hb_get_different_instance_sender(group.get(), &info), Hb_Success);
    EXPECT_EQ(info.machinesInst, 12u);

    // A configuration update replaces the table in place.
    Config c = four_nodes();
    // Adapter 4 is slot 4 of node 0, a node that had no adapter so far. The count of configured
    // nodes therefore rises from 4 to 5, which shows that the new table is in use without another
    // hb_init.
    c.adapters.push_back({4, "10.61.1.9", 0, "ether"});
    Reply upd;
    upd.kind = HB_CONFIGURATION_UPDATE;
    upd.message = hbtest::encode_config(c);
    ASSERT_EQ(push_and_get(upd, &events, name), Hb_Success);
    EXPECT_EQ(events, HB_EVENT_CONFIG);
    EXPECT_STREQ(name, "Hb_Config_Group");
    int nodes = 0;
    ASSERT_EQ(hb_get_number_of_configured_nodes(&nodes), Hb_Success);
    EXPECT_EQ(nodes, 5);

    // Kinds 1 and 8 are no notifications: 10, kept whole in bad_pack.
    for (int kind : {HB_ADAPTER_GROUP, HB_ROUTE}) {
        Reply odd;
        odd.kind = kind;
        odd.value = 4242;
        odd.message.assign(44, 0x5A);
        auto bytes = hbtest::encode_reply(odd);
        daemon->send(bytes);
        EXPECT_EQ(get(), Hb_Failure) << kind;
        EXPECT_EQ(hb_get_errno(), 10);
        // The saved packet is the frame body without the 4-byte length in front: the 108-byte head
        // and 44 bytes of message, 152 in all.
        ASSERT_EQ(hb::state().bad_pack_len, static_cast<int>(bytes.size()));
        EXPECT_EQ(memcmp(hb::bad_pack(), bytes.data(), bytes.size()), 0);
    }

    // Nothing waiting: 2 after the caller's limit.
    timeval tv{0, 20000};
    Hb_Seq_Num seq;
    EXPECT_EQ(hb_get_event_message(&tv, &events, name, group.get(), &seq), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 2);
}

TEST_F(HbClient, HostileFramesGiveTenAndLeaveTheStreamUsable) {
    ASSERT_EQ(hb_init(), Hb_Success);
    // A well-formed frame sent after every bad one. If the library consumed too few or too many
    // bytes of the bad frame, this one would be misread.
    Reply ok;
    ok.kind = HB_FFDC_ID;
    ok.ffdc_id = "after";
    auto ok_bytes = hbtest::encode_reply(ok);

    Reply few_adapters;  // the count claims more records than came
    few_adapters.kind = HB_CONFIGURATION_UPDATE;
    few_adapters.message = hbtest::encode_config(four_nodes());
    // Each bad configuration is a valid one with a single header field overwritten: max_nodes at
    // offset 4, per_node at 8, the adapter count at 12 and the network count at 16. Six adapters
    // are present here and seven are claimed. Changing one field at a time ties each failure to
    // one check.
    qv::put_ne32(&few_adapters.message[12], 7);
    Reply many_networks;
    many_networks.kind = HB_CONFIGURATION_UPDATE;
    many_networks.message = hbtest::encode_config(four_nodes());
    qv::put_ne32(&many_networks.message[16], 3);
    Reply no_slots;  // a zero divisor
    no_slots.kind = HB_CONFIGURATION_UPDATE;
    no_slots.message = hbtest::encode_config(four_nodes());
    qv::put_ne32(&no_slots.message[8], 0);
    Reply too_many_nodes;
    too_many_nodes.kind = HB_CONFIGURATION_UPDATE;
    too_many_nodes.message = hbtest::encode_config(four_nodes());
    qv::put_ne32(&too_many_nodes.message[4], 5000);
    Reply last_id;  // last_id + 1 entries past the frame
    last_id.kind = HB_ADAPTER_JOIN;
    last_id.message.assign(4 + 8, 0);
    qv::put_ne32(&last_id.message[0], 1);
    qv::put_ne32(&last_id.message[4], ip("10.61.1.1"));
    Reply huge_last_id = last_id;
    // Adding 1 to this value overflows a signed 32-bit integer, so a bounds check that computes
    // last_id + 1 in that type could let it pass.
    qv::put_ne32(&huge_last_id.message[0], 0x7fffffff);
    Reply negative_last_id = last_id;
    qv::put_ne32(&negative_last_id.message[0], static_cast<uint32_t>(-5));
    Reply unknown_address = last_id;
    // Here last_id 0 agrees with the one entry that follows, so the frame's size is right and the
    // address, which no configured adapter has, is the reason for the refusal.
    qv::put_ne32(&unknown_address.message[0], 0);
    qv::put_ne32(&unknown_address.message[4], ip("10.1.1.1"));
    Reply short_nodes;
    short_nodes.kind = HB_NODE_JOIN;
    short_nodes.message.assign(100, 0);
    Reply short_inst;
    short_inst.kind = HB_DIFF_INSTANCE_NUM;
    short_inst.message.assign(4, 0);

    struct Case {
        const char* what;
        std::vector<uint8_t> raw;  // the whole frame, length included
    };
    // Puts the 4-byte length in front, because the cases go out through send_raw, which adds
    // nothing. The oversized case has its own prefix and really sends the bytes it announces, so
    // the library can skip them and find the next frame.
    auto framed = [](const std::vector<uint8_t>& body) {
        std::vector<uint8_t> f(4 + body.size());
        qv::put_ne32(f.data(), static_cast<uint32_t>(body.size()));
        std::copy(body.begin(), body.end(), f.begin() + 4);
        return f;
    };
    std::vector<uint8_t> oversized(4 + 1970241, 0x11);
    qv::put_ne32(oversized.data(), 1970241);
    std::vector<Case> cases = {
        {"oversized length", oversized},
        {"adapter count past the frame", framed(hbtest::encode_reply(few_adapters))},
        {"network count past the frame", framed(hbtest::encode_reply(many_networks))},
        {"no adapter slots", framed(hbtest::encode_reply(no_slots))},
        {"too many nodes", framed(hbtest::encode_reply(too_many_nodes))},
        {"last_id past the frame", framed(hbtest::encode_reply(last_id))},
        {"huge last_id", framed(hbtest::encode_reply(huge_last_id))},
        {"negative last_id", framed(hbtest::encode_reply(negative_last_id))},
        {"unknown address", framed(hbtest::encode_reply(unknown_address))},
        {"node list short", framed(hbtest::encode_reply(short_nodes))},
        {"instance info short", framed(hbtest::encode_reply(short_inst))},
        {"two bytes", framed({1, 2})},
    };
    for (const Case& c : cases) {
        // The record is marked as a node group before each case, so a bad adapter or configuration
        // frame that reached it would show as a changed type.
        group->Hb_group_type = Hb_Node_Group;
        group->Hb_membership_grp_union.Hb_node_membership_grp.Hb_node_list[1] = Hb_True;
        // The oversized frame is larger than a socket buffer normally holds, so send_raw may block
        // until the client reads. Sending from a second thread lets get() drain it meanwhile. The
        // join comes before the good frame is sent, which keeps the bytes of the two from mixing.
        std::thread writer([&] { daemon->send_raw(c.raw); });
        EXPECT_EQ(get(), Hb_Failure) << c.what;
        EXPECT_EQ(hb_get_errno(), 10) << c.what;
        writer.join();
        // Nothing of the bad packet reached the record or the configuration.
        EXPECT_EQ(group->Hb_group_type, Hb_Node_Group) << c.what;
        // Reset for each case. Still counting 4 nodes shows that a refused configuration update
        // left the earlier table in force.
        int nodes = 0;
        hb_get_number_of_configured_nodes(&nodes);
        EXPECT_EQ(nodes, 4) << c.what;
        // The next frame arrives whole.
        daemon->send(ok_bytes);
        int events = 0;
        EXPECT_EQ(get(&events), Hb_Success) << c.what << " " << hb_get_errno();
        EXPECT_EQ(events, HB_EVENT_FFDC_ID) << c.what;
    }
    // A frame cut off by the daemon's end: 16, and so stays.
    std::vector<uint8_t> cut(4 + 50, 0);
    qv::put_ne32(cut.data(), 200);
    daemon->send_raw(cut);
    daemon->close_client();
    EXPECT_EQ(get(), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 16);
    EXPECT_EQ(hb_client_heartbeat(1), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 16);
}

// A daemon that stops inside a notification, its end still open: the wait
// ends at the read limit (5 s, scaled), not never, and the connection counts
// as closed, since the daemon's next bytes would be misread.
TEST_F(HbClient, NotificationCutOffByAStalledDaemonEnds) {
    ASSERT_EQ(hb_init(), Hb_Success);
    std::vector<uint8_t> cut(4 + 50, 0);
    qv::put_ne32(cut.data(), 200);
    daemon->send_raw(cut);
    // get() allows 60 s, so the error 16 shows that a shorter limit applies once a frame has
    // begun: the 5 s read limit, scaled to 0.25 s. A caller's limit running out with nothing
    // received would give 2 instead.
    EXPECT_EQ(get(), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 16);
    EXPECT_EQ(hb_client_heartbeat(1), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 16);
}

TEST_F(HbClient, DaemonRoutingChecksAndSortsNodes) {
    ASSERT_EQ(hb_init(), Hb_Success);
    std::vector<uint8_t> data(10000, 0x33);
    // The port is passed in network byte order, as in a socket address, and appears in the request
    // as the plain number 6262.
    int port = htons(6262);
    int nodes[3] = {3, 1, 2};
    iovec one{data.data(), 100};
    ASSERT_EQ(hb_daemon_route_mcast(&one, 1, port, nodes, 3), Hb_Success) << hb_get_errno();
    // The caller's own array is sorted in place, so code that relies on the original order must
    // keep a copy.
    EXPECT_EQ(nodes[0], 1);
    EXPECT_EQ(nodes[1], 2);
    EXPECT_EQ(nodes[2], 3);
    // Duplicate nodes are refused with 4, the error for a bad argument, and not with the 9 that an
    // unconfigured node gives in the other calls.
    int twice[2] = {5, 5};
    EXPECT_EQ(hb_daemon_route_mcast(&one, 1, port, twice, 2), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 4);
    int pair[2] = {1, 2};
    // 60 + 8 + size: 9932 bytes of data fill it to 10,000, one more is too many.
    iovec split[2] = {{data.data(), 9000}, {data.data(), 933}};
    EXPECT_EQ(hb_daemon_route_mcast(split, 2, port, pair, 2), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 53);
    split[1].iov_len = 932;
    ASSERT_EQ(hb_daemon_route_mcast(split, 2, port, pair, 2), Hb_Success) << hb_get_errno();
    iovec empty{data.data(), 0};
    EXPECT_EQ(hb_daemon_route_mcast(&empty, 1, port, pair, 2), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 4);
    // Seven buffers of 100 bytes are far below the size limit, so the refusal concerns the number
    // of buffers.
    iovec seven[7] = {one, one, one, one, one, one, one};
    EXPECT_EQ(hb_daemon_route_mcast(seven, 7, port, pair, 2), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 4);

    auto reqs = daemon->wait_requests(2);
    ASSERT_EQ(reqs.size(), 2u);
    const Request& r = reqs[0];
    EXPECT_EQ(r.kind, HB_DAEMON_ROUTING_REQUEST);
    // The body is 56 bytes of header, 4 bytes for each of three nodes, 4 bytes of data size and
    // the data: 56 + 12 + 4 + 100 = 172. The node count is at 52, the sorted nodes at 56, 60 and
    // 64, the size at 68 and the first data byte at 72.
    ASSERT_EQ(r.len, 60 + 12 + 100);
    const uint8_t* m = r.data();
    EXPECT_EQ(qv::get_ne32(m), 6262u);
    EXPECT_EQ(qv::get_ne32(m + 4), 20u);
    EXPECT_EQ(qv::get_ne32(m + 8), 1u);
    EXPECT_EQ(qv::get_ne32(m + 52), 3u);
    EXPECT_EQ(qv::get_ne32(m + 56), 1u);
    EXPECT_EQ(qv::get_ne32(m + 64), 3u);
    EXPECT_EQ(qv::get_ne32(m + 68), 100u);
    EXPECT_EQ(m[72], 0x33);
    EXPECT_EQ(reqs[1].len, 10000);
}

// Writes one security state (a marshalled key of each slot) into the segment.
struct KeyState {
    std::vector<std::vector<uint8_t>> marshalled;  // current, previous, cache 0..9
};

std::vector<uint8_t> marshal(const sec_key_desc& k) {
    // The library function takes a non-const pointer, hence the copy of the descriptor. It
    // allocates the output, which is copied into the vector and then freed here.
    sec_key_desc copy = k;
    sec_buffer_desc out{};
    EXPECT_EQ(sec_marshal_typed_key(&copy, &out), 0);
    std::vector<uint8_t> v(static_cast<uint8_t*>(out.value),
                           static_cast<uint8_t*>(out.value) + out.length);
    free(out.value);
    return v;
}

void put_desc(unsigned char* at, const std::vector<uint8_t>& m) {
    // A key slot is a 4-byte length and a 256-byte field, 260 bytes together, so m must not exceed
    // 256 bytes or it would overwrite the next slot. The field is cleared first so that no bytes
    // of a longer previous key remain. An empty m gives length 0 and skips memcpy, since its data
    // pointer may be null.
    qv::put_ne32(at, static_cast<uint32_t>(m.size()));
    memset(at + 4, 0, 256);
    if (!m.empty()) memcpy(at + 4, m.data(), m.size());
}

// The daemon's side: semaphore 1 is raised while it writes, and the
// sequence changes before and after the write.
int g_sem = -1;
void write_security(unsigned char* seg, uint32_t& seq, const std::vector<uint8_t>& cur,
                    const std::vector<uint8_t>& prev, int cache_count, uint32_t on) {
    // Both operations act on semaphore 1 and carry no undo flag, so the raise and the lower must
    // stay paired; a return between them would leave a writer registered.
    sembuf up = {1, 1, 0}, down = {1, -1, 0};
    semop(g_sem, &up, 1);
    // seq counts up twice per call, so it is odd while the segment is being written and even
    // afterwards: from 0 it goes to 1, then 2. A reader that sees an odd or a changed number knows
    // its copy may be mixed. The fence after this store keeps the writes below from becoming
    // visible ahead of the odd number.
    __atomic_store_n(reinterpret_cast<uint32_t*>(seg), ++seq, __ATOMIC_RELEASE);
    qv::segment_fence(std::memory_order_release);
    // The offsets follow from the 260-byte slots: the previous key at 16 ends at 276, where the
    // current state begins; its key at 288 ends at 548, where the ten cache slots begin; these end
    // at 548 + 2600 = 3148, the place of the cache count. A change to one size shifts everything
    // after it.
    qv::put_ne32(seg + 4, on);
    qv::put_ne32(seg + 8, 1);
    put_desc(seg + 16, prev);
    qv::put_ne32(seg + 276, on);
    qv::put_ne32(seg + 280, 2);
    put_desc(seg + 288, cur);
    for (int i = 0; i < 10; ++i)
        put_desc(seg + 548 + 260 * i, i < cache_count ? prev : std::vector<uint8_t>{});
    qv::put_ne32(seg + 3148, static_cast<uint32_t>(cache_count));
    // Keeps the key writes above from being seen after the even number. Without this ordering a
    // reader could find a finished sequence next to old key bytes.
    qv::segment_fence(std::memory_order_release);
    __atomic_store_n(reinterpret_cast<uint32_t*>(seg), ++seq, __ATOMIC_RELEASE);
    semop(g_sem, &down, 1);
}

TEST_F(HbClient, SecurityStateReadBackWithoutMixing) {
    g_sem = daemon->semaphores();
    sec_key_desc keys[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sec_generate_sym_key2(SEC_KEY_DES_MD5, &keys[i]), 0);
        // The versions 10, 11 and 12 identify the keys after a round trip through the segment; the
        // loop at the end derives the expected key index and cache count from them.
        keys[i].version = 10 + i;
    }
    std::vector<uint8_t> m[3] = {marshal(keys[0]), marshal(keys[1]), marshal(keys[2])};
    // Passed by reference to every write so that the number keeps rising across calls. Once the
    // writer thread runs, that thread alone uses it.
    uint32_t seq = 0;
    write_security(daemon->security(), seq, m[1], m[0], 1, 1);
    ASSERT_EQ(hb_init(), Hb_Success);
    Hb_Sequence_Number s = 0;
    ASSERT_EQ(hb_get_security_sequence(&s), Hb_Success);
    EXPECT_EQ(s, seq);
    Hb_Security_Status cur{}, prev{};
    Hb_Key_Cache cache{};
    ASSERT_EQ(hb_get_security_infomation(&cur, &prev, &cache), Hb_Success);
    EXPECT_EQ(cur.securityOn, Hb_True);
    EXPECT_EQ(cur.keyCount, 2);
    EXPECT_TRUE(same_key(cur.key, keys[1]));
    EXPECT_TRUE(same_key(prev.key, keys[0]));
    EXPECT_EQ(cache.keyCacheCount, 1u);
    EXPECT_TRUE(same_key(cache.keyCache[0], keys[0]));
    EXPECT_EQ(cache.keyCache[1].length, 0);
    // The keys handed out are the caller's to free, and the same three structures are filled again
    // below. The cleared pointer shows that the structures can be reused without a stale key in
    // them.
    hb_free_security_info_keys(&cur, &prev, &cache);
    EXPECT_EQ(cur.key.value, nullptr);

    // A rotation shows in the sequence.
    write_security(daemon->security(), seq, m[2], m[1], 2, 1);
    ASSERT_EQ(hb_get_security_sequence(&s), Hb_Success);
    EXPECT_EQ(s, seq);

    // A key that cannot be unmarshalled: failure, nothing left allocated.
    std::vector<uint8_t> bad = m[2];
    // Damages the first byte of the previous key while the current key stays valid. The call must
    // still fail as a whole and release the current key if it was already unmarshalled, which the
    // null pointer checks.
    bad[0] = 0x7f;
    write_security(daemon->security(), seq, m[2], bad, 0, 1);
    EXPECT_EQ(hb_get_security_infomation(&cur, &prev, &cache), Hb_Failure);
    EXPECT_EQ(cur.key.value, nullptr);
    std::vector<uint8_t> too_long(300, 1);
    unsigned char* segp = daemon->security();
    qv::put_ne32(segp + 288, 300);
    EXPECT_EQ(hb_get_security_infomation(&cur, &prev, &cache), Hb_Failure);

    // The daemon rewrites the segment in a tight loop; every state read is
    // one that was written: current = previous + 1 in key order, and the
    // cache count follows the state.
    write_security(segp, seq, m[1], m[0], 1, 1);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> writes{0};
    // The writer alternates between two states. With w even it writes current 11, previous 10 and
    // one cache entry; with w odd current 12, previous 11 and two entries. A copy that mixed them
    // would break one of the relations checked in the loop.
    std::thread writer([&] {
        uint32_t w = 0;
        while (!stop) {
            write_security(segp, seq, m[w % 2 + 1], m[w % 2], static_cast<int>(w % 2) + 1, 1);
            writes = ++w;
            // A reader needs a moment between two states to copy one.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // A failing ASSERT returns from the test at once, and destroying a thread that is still
    // joinable ends the process. This guard is declared after the thread, so it is destroyed first
    // and stops and joins it on every way out.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, writer};
    int reads = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(hb_get_security_infomation(&cur, &prev, &cache), Hb_Success);
        ASSERT_EQ(cur.key.version, prev.key.version + 1);
        // Previous version 10 goes with one cache entry and 11 with two, so the count must equal
        // the version minus 9.
        ASSERT_EQ(static_cast<int>(cache.keyCacheCount), prev.key.version - 9);
        ASSERT_TRUE(same_key(cache.keyCache[0], prev.key));
        ASSERT_TRUE(same_key(cur.key, keys[cur.key.version - 10]));
        hb_free_security_info_keys(&cur, &prev, &cache);
        ++reads;
    }
    // Guards against a pass without contention: a reader or writer that hardly ran would prove
    // nothing about mixing.
    EXPECT_GT(reads, 10);
    EXPECT_GT(writes.load(), 10u);
    // The writer may still be running here, but it works on the marshalled copies in m and not on
    // these descriptors.
    for (auto& k : keys) sec_release_typed_key(&k);
}

// A select() set covers descriptors below 1024 on Linux, so this test makes the client work with a
// socket above that and exercises connecting, waiting for a reply and receiving a notification
// there.
TEST_F(HbClient, WorksWithDescriptorsAboveFdSetSize) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // An unprivileged process cannot raise its soft limit beyond the hard one, so the test is
    // skipped where the hard limit is too low.
    if (rl.rlim_max < 2100) GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 2100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    std::vector<int> fds;
    int null = open("/dev/null", O_RDONLY);
    while (fds.size() < 1200) fds.push_back(dup(null));
    // The kernel hands out the lowest free descriptor. Filling the low numbers with 1200
    // duplicates before hb_init forces the client's socket past them, and this check also catches
    // a dup that failed with -1.
    ASSERT_GE(fds.back(), 1100);
    daemon->on_request([this](const Request& r) {
        if (r.kind != HB_CONFIGURE_ADAPTER) return;
        Reply rep;
        rep.kind = HB_CONFIG_ADAPTER;
        daemon->send(hbtest::encode_reply(rep));
    });
    ASSERT_EQ(hb_init(), Hb_Success);
    int fd = -1;
    ASSERT_EQ(hb_get_socket_descriptor(&fd), Hb_Success);
    EXPECT_GE(fd, 1024);
    EXPECT_EQ(hb_configure_adapter(48, ip("10.61.1.1")), Hb_Success) << hb_get_errno();
    Reply r;
    r.kind = HB_FFDC_ID;
    EXPECT_EQ(push_and_get(r), Hb_Success);
    hb_terminate();
    for (int f : fds) close(f);
    close(null);
}

TEST_F(HbClient, ConnectionFailuresAndLongPaths) {
    setenv("HB_SERVER_SOCKET", "/tmp/hb/nothing_here", 1);
    EXPECT_EQ(hb_init(), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 15);
    // A socket without the daemon's segments: 33 (no such segment).
    {
        // A bare listener is enough for connect() to succeed, since the backlog completes the
        // connection without accept(). Nothing here would answer a configuration request, so the
        // prompt 33 also shows that the segments are looked up before the library waits for one.
        int l = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, "/tmp/hb/bare");
        ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(l, 1), 0);
        setenv("HB_SERVER_SOCKET", "/tmp/hb/bare", 1);
        EXPECT_EQ(hb_init(), Hb_Failure);
        EXPECT_EQ(hb_get_errno(), 33);
        close(l);
        unlink("/tmp/hb/bare");
    }
    // "/tmp/" and 103 characters make 108, the full size of sun_path on Linux, which leaves no
    // room for the terminator. The library must refuse the path with 13 rather than cut it and
    // connect somewhere else.
    setenv("HB_SERVER_SOCKET", ("/tmp/" + std::string(103, 'x')).c_str(), 1);
    EXPECT_EQ(hb_init(), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 13);
    // Uninitialised calls initialise: with the right path back, the event
    // call connects by itself.
    setenv("HB_SERVER_SOCKET", kSocket, 1);
    timeval tv{0, 1000};
    int events;
    char name[32];
    Hb_Seq_Num seq;
    // Error 2 means that the call connected and then found no event within 1 ms; a failed
    // connection would have given 15. The daemon's count of 1 confirms it, since none of the
    // earlier attempts reached this daemon.
    EXPECT_EQ(hb_get_event_message(&tv, &events, name, group.get(), &seq), Hb_Failure);
    EXPECT_EQ(hb_get_errno(), 2);
    EXPECT_EQ(daemon->config_requests(), 1);
}

}  // namespace
