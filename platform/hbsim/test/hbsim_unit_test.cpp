// hbsimd's description reader and codec, against layouts written out here.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "desc.h"
#include "qv/coding.h"
#include "wire.h"

using namespace hbsim;

namespace {

// Checks a text description of nodes and networks, and the binary records encoded from or decoded
// into structures. Fields are compared at literal byte offsets, so a changed layout fails here
// even if the encoder and decoder change together. The description below serves two tests: one
// reads its entries back, the other encodes it and inspects the bytes. The decoding tests build
// their input by hand, setting fields with put_ne32 in an otherwise filled buffer. Parser refusals
// are matched against part of the reason text, decoder refusals by the false result alone.
const char* kFourNodes = R"(# four nodes, two networks
max_nodes 8
adapters_per_node 4
port 12347
interval 0.5
sensitivity 3
network 0 ring_a ether
network 1 ring_b ib
node 1 node1
node 2 node2
node 3 node3
node 5 node5
adapter 1 0 10.61.0.1 eth
adapter 1 1 10.61.1.1 ib
adapter 2 0 10.61.0.2 eth
adapter 3 1 10.61.1.3 ib
adapter 5 0 10.61.0.5 eth
route 3 hops 10.61.0.2 10.61.1.3
route 5 daemon
security on vorn
)";

}  // namespace

// Adapters are keyed by their computed number, not by their order in the text. With 4 adapters per
// node, the entry for node 3 on network 1 gets 3 x 4 + 1 = 13.
TEST(HbsimDescription, ReadsEveryEntry) {
    Description d;
    std::string why;
    ASSERT_TRUE(parse_description(kFourNodes, d, why)) << why;
    EXPECT_EQ(8, d.max_nodes);
    EXPECT_EQ(4, d.adapters_per_node);
    EXPECT_EQ(12347, d.port);
    EXPECT_DOUBLE_EQ(0.5, d.interval);
    EXPECT_EQ(3, d.sensitivity);
    ASSERT_EQ(4u, d.nodes.size());
    ASSERT_EQ(5u, d.adapters.size());
    // Adapter number = node x adapters per node + network.
    ASSERT_TRUE(d.adapters.count(13));
    EXPECT_EQ("ib", d.adapters.at(13).type);
    EXPECT_EQ(3, d.adapters.at(13).node);
    EXPECT_EQ(Route::Hops, d.routes.at(3).kind);
    EXPECT_EQ(2u, d.routes.at(3).hops.size());
    EXPECT_EQ(Route::Daemon, d.routes.at(5).kind);
    EXPECT_TRUE(d.security);
    EXPECT_TRUE(d.vorn);
    // node5 is the fourth node declared, so a result of 5 shows that the lookup yields the
    // declared number and not a position.
    EXPECT_EQ(5, d.node_by_name("node5"));
}

// Most cases append one bad entry to a common head, so the expected reason belongs to that entry.
// The head's max_nodes 4 and adapters_per_node 2 are exclusive bounds: node 4 and network 2 are
// already refused. Node 2 and network 1 are within range but undeclared, which gives the "unknown"
// reasons instead. The long route has 12 hops, one above the limit, and "eightchr" is one
// character too long for an adapter type.
TEST(HbsimDescription, RefusesWhatTheClientCouldNotHold) {
    const std::string head = "max_nodes 4\nadapters_per_node 2\nnetwork 0 n t\nnode 1 a\n";
    const struct {
        std::string text;
        std::string why;
    } cases[] = {
        {"adapters_per_node 2\n", "required"},
        {"max_nodes 2050\nadapters_per_node 1\n", "max_nodes"},
        {head + "adapter 1 0 10.0.0.1 eightchr\n", "7 characters"},
        {head + "adapter 2 0 10.0.0.1 eth\n", "unknown node"},
        {head + "adapter 1 1 10.0.0.1 eth\n", "unknown network"},
        {head + "adapter 1 0 10.0.0.1 eth\nadapter 1 0 10.0.0.2 eth\n", "one adapter"},
        {head + "adapter 1 0 10.0.0.300 eth\n", "bad address"},
        {head + "node 4 b\n", "beyond max_nodes"},
        {head + "network 2 x y\n", "beyond adapters_per_node"},
        {head + "route 1 hops\n", "no address"},
        {head + "route 1 hops 1.1.1.1 1.1.1.2 1.1.1.3 1.1.1.4 1.1.1.5 1.1.1.6 1.1.1.7 1.1.1.8 "
                "1.1.1.9 1.1.1.10 1.1.1.11 1.1.1.12\n",
         "11 hops"},
        {head + "frobnicate 1\n", "unknown"},
    };
    for (const auto& c : cases) {
        Description d;
        std::string why;
        EXPECT_FALSE(parse_description(c.text, d, why)) << c.text;
        // Matching a fragment of the reason ensures that the text was refused for the intended
        // rule, not for an unrelated error.
        EXPECT_NE(std::string::npos, why.find(c.why)) << c.text << " -> " << why;
    }
}

TEST(HbsimWire, ConfigurationLayout) {
    Description d;
    std::string why;
    ASSERT_TRUE(parse_description(kFourNodes, d, why)) << why;
    const Bytes b = encode_config(d, 2);
    // A 20-byte head, five adapter records of 20 bytes and two network records of 64 bytes make
    // 248 bytes. The adapters come first, so the networks start at byte 120.
    ASSERT_EQ(20u + 5 * 20 + 2 * 64, b.size());
    EXPECT_EQ(2, qv::get_ne16(&b[0]));
    EXPECT_EQ(8u, qv::get_ne32(&b[4]));
    EXPECT_EQ(4u, qv::get_ne32(&b[8]));
    EXPECT_EQ(5u, qv::get_ne32(&b[12]));
    EXPECT_EQ(2u, qv::get_ne32(&b[16]));
    // Second adapter record: 10.61.1.1 on network 1, type "ib", number 5.
    const uint8_t* a = &b[20 + 20];
    EXPECT_EQ(0, std::memcmp(a, "\x0a\x3d\x01\x01", 4));
    EXPECT_EQ(1, qv::get_ne16(a + 4));
    EXPECT_STREQ("ib", reinterpret_cast<const char*>(a + 6));
    EXPECT_EQ(5u, qv::get_ne32(a + 16));
    // Skipping one 64-byte network record lands on the second network at byte 184. Its type sits
    // 48 bytes into the record, after the name.
    const uint8_t* n = &b[20 + 5 * 20 + 64];
    EXPECT_STREQ("ring_b", reinterpret_cast<const char*>(n));
    EXPECT_STREQ("ib", reinterpret_cast<const char*>(n + 48));
}

// The fixed head takes 108 bytes and the message follows it directly. Two adapter pairs of 8 bytes
// behind a 4-byte word add 20, for 128 bytes in total.
TEST(HbsimWire, ReplyHeadAndLists) {
    Reply r;
    r.kind = ADAPTER_NEW_GROUP;
    r.leader_id[0] = 0x0a0b0c0d;
    r.group_id[1] = 77;
    r.group_status = 1;
    // The name is longer than its 32-byte field at offset 24. It must be cut to 31 characters so
    // that a terminating NUL still fits before the value at offset 56.
    r.subscription_name = std::string(40, 'n');
    r.value = -3;
    r.ffdc_id = "abc";
    r.sequence = 9;
    r.message = encode_adapter_list({{1, 2}, {3, 4 | kRemovedBit}});
    const Bytes b = encode_reply(r);
    ASSERT_EQ(108u + 4 + 16, b.size());
    EXPECT_EQ(4u, qv::get_ne32(&b[0]));
    EXPECT_EQ(0x0a0b0c0du, qv::get_ne32(&b[4]));
    EXPECT_EQ(77u, qv::get_ne32(&b[16]));
    EXPECT_EQ(1u, qv::get_ne32(&b[20]));
    EXPECT_EQ(std::string(31, 'n'), reinterpret_cast<const char*>(&b[24]));
    EXPECT_EQ(static_cast<uint32_t>(-3), qv::get_ne32(&b[56]));
    EXPECT_STREQ("abc", reinterpret_cast<const char*>(&b[60]));
    EXPECT_EQ(9u, qv::get_ne32(&b[104]));
    // The list opens with the index of its last entry, not with a count: two entries give 1.
    EXPECT_EQ(1u, qv::get_ne32(&b[108]));  // last_id
    // The second number of the second pair lies 12 bytes into the entries. The removed flag
    // travels in the same word as the number, so a reader must mask it off.
    EXPECT_EQ(4u | kRemovedBit, qv::get_ne32(&b[108 + 4 + 12]));
    // A node list holds one 32-bit word per possible node, set to 1 for the listed ones. With a
    // size of 4, nodes 0 and 3 set the first and last words, and node 9 is dropped rather than
    // written past the end.
    const Bytes nodes = encode_node_list(4, {0, 3, 9});
    ASSERT_EQ(16u, nodes.size());
    EXPECT_EQ(1u, qv::get_ne32(&nodes[0]));
    EXPECT_EQ(0u, qv::get_ne32(&nodes[4]));
    EXPECT_EQ(1u, qv::get_ne32(&nodes[12]));
    const Bytes f = frame(nodes);
    // A frame's leading length counts the body alone, without its own 4 bytes.
    EXPECT_EQ(16u, qv::get_ne32(&f[0]));
}

// Members are a bitmap from offset 48, where member m is bit 0x80 >> (m % 8) of byte m / 8.
// Adapter 98351 is therefore byte 12293, bit 0x01.
TEST(HbsimWire, SubscriptionBitsMostSignificantFirst) {
    // Adapter 9: byte 1, bit value 0x40; node 0: the top bit of byte 0.
    Bytes rec(kSubscriptionSize, 0);
    qv::put_ne32(&rec[0], AdapterSub);
    qv::put_ne32(&rec[8], 7);
    std::memcpy(&rec[12], "watch", 5);
    qv::put_ne32(&rec[44], 2);
    rec[48 + 1] = 0x40;
    rec[48 + 12293] = 0x01;  // adapter 98351, the last
    Subscription s;
    std::string why;
    ASSERT_TRUE(decode_subscription(rec, s, why)) << why;
    EXPECT_EQ("watch", s.name);
    EXPECT_EQ(7, s.events);
    EXPECT_EQ((std::set<uint32_t>{9, 98351}), s.members);
    // Encoding must restore the record byte for byte, including the member count of 2 at offset
    // 44.
    EXPECT_EQ(rec, encode_subscription(s));
    Bytes nodes(kSubscriptionSize, 0);
    qv::put_ne32(&nodes[0], NodeSub);
    nodes[48] = 0x80;
    nodes[48 + 256] = 0x80;  // node 2048
    // The member count was left at 0 here, yet both nodes must appear, so members come from the
    // bitmap. Reusing s also shows that decoding replaces the earlier adapters instead of adding
    // to them.
    ASSERT_TRUE(decode_subscription(nodes, s, why));
    EXPECT_EQ((std::set<uint32_t>{0, 2048}), s.members);
    EXPECT_FALSE(decode_subscription(Bytes(100, 0), s, why));
}

// A request has a 76-byte head with the kind at 8, the data length at 12 and the process id at 64.
// The data must really be present: one byte less than the stated length is refused.
TEST(HbsimWire, RequestAndDaemonRoutingChecks) {
    Bytes req(76 + 2048, 0);
    qv::put_ne32(&req[8], NODE_IS_DOWN);
    qv::put_ne32(&req[12], 2048);
    qv::put_ne32(&req[64], 4711);
    Request r;
    std::string why;
    ASSERT_TRUE(decode_request(req.data(), req.size(), r, why)) << why;
    EXPECT_EQ(4711, r.pid);
    EXPECT_EQ("node=2048", describe_request(r));
    EXPECT_FALSE(decode_request(req.data(), req.size() - 1, r, why));
    qv::put_ne32(&req[8], SUBSCRIBE);
    EXPECT_TRUE(decode_request(req.data(), req.size(), r, why));
    Bytes big(76 + 12345, 0);
    qv::put_ne32(&big[8], SUBSCRIBE);
    qv::put_ne32(&big[12], 12345);
    // The data is one byte longer than the 12344-byte subscription record, and the length is
    // refused although the buffer does hold that many bytes.
    EXPECT_FALSE(decode_request(big.data(), big.size(), r, why));
    Bytes unsub(76, 0);  // an unsubscription without a name
    qv::put_ne32(&unsub[8], UNSUBSCRIBE);
    ASSERT_TRUE(decode_request(unsub.data(), unsub.size(), r, why)) << why;
    EXPECT_EQ("name=", describe_request(r));

    // Builds a routing message: 56 fixed bytes with the node count at 52, then the node numbers,
    // the datagram's size and the datagram itself. The total is 60 + 4 x nodes + size bytes.
    auto routing = [](std::vector<int32_t> nodes, size_t size, int version = 1) {
        Bytes m(60 + 4 * nodes.size() + size, 0xAB);
        qv::put_ne32(&m[0], 5000);
        qv::put_ne32(&m[4], 20);
        qv::put_ne32(&m[8], static_cast<uint32_t>(version));
        std::memset(&m[12], 0, 40);
        qv::put_ne32(&m[52], static_cast<uint32_t>(nodes.size()));
        for (size_t i = 0; i < nodes.size(); ++i)
            qv::put_ne32(&m[56 + 4 * i], static_cast<uint32_t>(nodes[i]));
        qv::put_ne32(&m[56 + 4 * nodes.size()], static_cast<uint32_t>(size));
        return m;
    };
    DaemonRoute d;
    // Three nodes give 60 + 12 + 9928 = 10000 bytes, the largest message accepted. One more
    // datagram byte is refused below.
    ASSERT_TRUE(decode_daemon_route(routing({1, 2, 3}, 9928), 8, d, why)) << why;  // 10000 bytes
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), d.nodes);
    EXPECT_EQ(9928u, d.datagram.size());
    EXPECT_EQ(5000, d.port);
    EXPECT_FALSE(decode_daemon_route(routing({1, 2, 3}, 9929), 8, d, why));
    // Node numbers must rise strictly, so both a descending pair and a repeated node are refused.
    // The next two cases exceed the given node limit and change the version.
    EXPECT_FALSE(decode_daemon_route(routing({3, 1}, 10), 8, d, why));
    EXPECT_FALSE(decode_daemon_route(routing({5, 5}, 10), 8, d, why));
    EXPECT_FALSE(decode_daemon_route(routing({9}, 10), 8, d, why));
    EXPECT_FALSE(decode_daemon_route(routing({1}, 10, 2), 8, d, why));
    Bytes cut = routing({1, 2}, 10);
    qv::put_ne32(&cut[52], 1000);  // more nodes than the message holds
    // A count of 1000 needs 4060 bytes before the datagram, but the message has 78. The limit of
    // 2049 is above the count, so the check must compare it with the message length.
    EXPECT_FALSE(decode_daemon_route(cut, 2049, d, why));
}
