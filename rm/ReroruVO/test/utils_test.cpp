// Tables of the configuration utilities that keep no files: versions and
// their equivalence, the quorum rules, the name checks, the address list
// of a node and its address types, and the mapping of peers' errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfd_messages.h"
#include "cfd_utils.h"
#include "resclient/mc_client.h"

namespace {

// The two functions are apart on purpose of their answers: the conversion yields a number even for
// a malformed text, so a caller that needs a proper version must ask isValidVersionText as well.
TEST(Versions, NumbersFromTexts) {
    const struct {
        const char* text;
        uint32_t number;
        bool valid;
    } cases[] = {
        {"2.3.1.0", 0x02030100, true},
        {"2.3", 0x02030000, false},
        {"2.3.0.10", 0x0203000A, true},
        {"2.3.1.300", 0x0203012C, false},
        {"2.3.1.44", 0x0203012C, true},
        {"255.255.255.255", 0xFFFFFFFF, true},
        {"", 0, false},
        {"x.1.2.3", 0, false},
        {"2.3.1.0.7", 0x02030100, false},
        {"2.3.1.0 ", 0x02030100, false},
        {"2.-3.1.0", 0x02FD0100, false},
        {"0002.3.1.0", 0x02030100, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.number, cvtVersionToNumeric(c.text)) << c.text;
        EXPECT_EQ(c.valid, isValidVersionText(c.text)) << c.text;
    }
    EXPECT_EQ(0u, cvtVersionToNumeric(nullptr));
    EXPECT_FALSE(isValidVersionText(nullptr));
}

TEST(Versions, Equivalence) {
    const struct {
        const char *a, *b;
        int equivalent;
    } cases[] = {
        {"2.3.1.5", "2.3.1.254", 1},  // one range
        {"2.3.0.255", "2.3.1.0", 0},  // two ranges
        {"2.2.1.9", "2.2.1.9", 0},    // too old for anything
        {"2.4.0.1", "2.4.0.2", 1},    // the upper three bytes
        {"2.4.0.1", "2.5.0.1", 0},   {"2.2.1.10", "2.2.1.255", 1}, {"2.2.1.10", "2.3.0.0", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.equivalent,
                  equivTelkVersions(cvtVersionToNumeric(c.a), cvtVersionToNumeric(c.b)))
            << c.a << " " << c.b;
        // Asks again with the versions swapped, since the answer must not depend on which side is
        // the older one.
        EXPECT_EQ(c.equivalent,
                  equivTelkVersions(cvtVersionToNumeric(c.b), cvtVersionToNumeric(c.a)))
            << c.b << " " << c.a;
    }
}

TEST(Quorum, ConfigurationQuorumAndMembershipState) {
    // The state is 1 above half, 0 at exactly half and -1 below: 2 of 4 gives 0, 2 of 5 gives -1.
    // The tie argument turns 1 of 2 into a quorum but leaves 2 of 4 without one.
    const struct {
        int defined, members, quorum, quorumWithTie, state;
    } cases[] = {
        {4, 3, 1, 1, 1}, {4, 2, 0, 0, 0}, {4, 1, 0, 0, -1}, {5, 3, 1, 1, 1},  {5, 2, 0, 0, -1},
        {2, 1, 0, 1, 0}, {2, 2, 1, 1, 1}, {1, 1, 1, 1, 1},  {1, 0, 0, 0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.quorum, quorumOf(c.defined, c.members, 0)) << c.defined << "/" << c.members;
        EXPECT_EQ(c.quorumWithTie, quorumOf(c.defined, c.members, 1))
            << c.defined << "/" << c.members;
        EXPECT_EQ(c.state, membershipStateOf(c.defined, c.members))
            << c.defined << "/" << c.members;
    }
    // Without the peer-node class there is no quorum.
    EXPECT_EQ(0, haveQuorum(nullptr, 1));
    EXPECT_EQ(-1, getMembershipState(nullptr));
}

TEST(Names, TheValidator) {
    // One character over the longest accepted domain name; the table also holds the limit itself,
    // 4054, as valid.
    const std::string longDomain(4055, 'd');
    // The rules depend on the kind: an underscore is fine in a node name but not in a host name,
    // where a label may also not begin or end with a hyphen, be empty or reach 64 characters.
    const struct {
        NameKind kind;
        std::string text;
        bool valid;
    } cases[] = {
        {NameKind::Domain, "dom1", true},
        {NameKind::Group, "CG1a", true},
        {NameKind::Node, "node-1.a_b", true},
        {NameKind::Domain, std::string(4054, 'd'), true},
        {NameKind::Domain, "", false},
        {NameKind::Domain, ".", false},
        {NameKind::Domain, "..", false},
        {NameKind::Domain, "a b", false},
        {NameKind::Group, "x;y", false},
        {NameKind::Node, "$(id)", false},
        {NameKind::Domain, "a\nb", false},
        {NameKind::Domain, "a/b", false},
        {NameKind::Domain, longDomain, false},
        {NameKind::Node, std::string(250, 'n'), false},
        {NameKind::Host, "node1.example.com", true},
        {NameKind::Host, "node-1", true},
        {NameKind::Host, "-node", false},
        {NameKind::Host, "node-", false},
        {NameKind::Host, "a..b", false},
        {NameKind::Host, "a_b", false},
        {NameKind::Host, std::string(64, 'h'), false},
        {NameKind::Host, "$(id)", false},
        {NameKind::Address, "10.61.0.1", true},
        {NameKind::Address, "fe80::1", true},
        {NameKind::Address, "10.61.0", false},
        {NameKind::Address, "10.61.0.1;id", false},
        {NameKind::Address, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.valid, isValidName(c.kind, c.text.c_str()))
            << int(c.kind) << " '" << c.text.substr(0, 40) << "'";
    EXPECT_FALSE(isValidName(NameKind::Domain, nullptr));
}

// A chain of interface records of nodes 7 and 8 with the given words.
struct Chain {
    std::vector<NetIfInfo*> records;
    NetIfInfo* head = nullptr;
    NetIfInfo* moved = nullptr;
    Chain(std::initializer_list<std::tuple<const char*, uint64_t, uint32_t>> rows) {
        // `tail` points to the link to be filled next, first `head` and then the `next` of the
        // last record. Rows are thereby appended in order without a special case for the first.
        NetIfInfo** tail = &head;
        for (const auto& [address, node, word] : rows) {
            // The zeroed memory leaves `next` and the unset texts null, so the chain is terminated
            // after each row.
            auto* r = static_cast<NetIfInfo*>(std::calloc(1, sizeof(NetIfInfo)));
            r->ipAddress = strdup(address);
            r->nodeId = node;
            r->heartbeatActive = word;
            *tail = r;
            tail = &r->next;
        }
    }
    // bldIpAddrList can shift records from `head` to `moved`. A record is in one of the two chains
    // at a time, so freeing both releases it once.
    ~Chain() {
        freeNetIfInfo(head);
        freeNetIfInfo(moved);
    }
    static std::vector<std::string> addresses(const NetIfInfo* c) {
        std::vector<std::string> v;
        for (; c != nullptr; c = c->next) v.push_back(c->ipAddress);
        return v;
    }
};

std::vector<std::string> texts(const qv_structured_data_element_t* e, int count) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(QV_CHAR_PTR, e[i].data_type);
        v.push_back(e[i].value.ptr_char);
    }
    return v;
}

using S = std::vector<std::string>;

TEST(Addresses, OrderOfANodesAddresses) {
    const struct {
        int max;
        S want;
    } cases[] = {{2, {"C", "A"}}, {11, {"C", "A", "D", "B"}}, {1, {"C"}}, {0, {}}};
    // The order is reached, then plain, then down addresses; other nodes and excluded duplicates
    // drop out. The limit applies to that order and not to the chain: with 2 the result is C, A,
    // although B precedes C in the chain.
    for (const auto& c : cases) {
        Chain chain({{"A", 7, 0},
                     {"X", 8, 0},
                     {"B", 7, kHbInterfaceDown},
                     {"C", 7, kHbReachedAddress},
                     {"E", 7, kHbExcludedDuplicate | kHbReachedAddress},
                     {"D", 7, 0}});
        qv_structured_data_element_t e[11];
        // Starts at -1 so that the row with a limit of 0 proves that the count is written even
        // when no address is.
        int count = -1;
        // With null as the second argument the records stay where they are, which the comparison
        // of the chain below confirms.
        bldIpAddrList(&chain.head, nullptr, 7, e, &count, c.max);
        EXPECT_EQ(c.want, texts(e, count)) << c.max;
        EXPECT_EQ((S{"A", "X", "B", "C", "E", "D"}), Chain::addresses(chain.head));
    }
    // Moved: the node's records leave the chain and land reversed.
    Chain chain(
        {{"A", 7, 0}, {"X", 8, 0}, {"B", 7, kHbInterfaceDown}, {"C", 7, kHbReachedAddress}});
    qv_structured_data_element_t e[11];
    int count = 0;
    bldIpAddrList(&chain.head, &chain.moved, 7, e, &count, 11);
    EXPECT_EQ((S{"C", "A", "B"}), texts(e, count));
    EXPECT_EQ((S{"X"}), Chain::addresses(chain.head));
    // Records are pushed to the front of the second chain as they are met: A, then B, then C gives
    // C, B, A. This order is separate from that of the address list, which is C, A, B.
    EXPECT_EQ((S{"C", "B", "A"}), Chain::addresses(chain.moved));
    // The latest reached address comes first.
    Chain two({{"R1", 7, kHbReachedAddress}, {"O", 7, 0}, {"R2", 7, kHbReachedAddress}});
    bldIpAddrList(&two.head, nullptr, 7, e, &count, 11);
    EXPECT_EQ((S{"R2", "R1", "O"}), texts(e, count));
}

TEST(Addresses, AddressTypes) {
    // The marks have a precedence: an excluded duplicate gives 255 whatever else is set, then down
    // gives 2, then reached gives 1. The low 16 bits do not matter, as 0x0000FFFF still gives 0.
    const struct {
        uint32_t word;
        int type;
    } cases[] = {{0, 0},
                 {kHbReachedAddress, 1},
                 {kHbInterfaceDown, 2},
                 {kHbInterfaceDown | kHbReachedAddress, 2},
                 {kHbExcludedDuplicate | kHbInterfaceDown | kHbReachedAddress, 255},
                 {0x0000FFFF, 0}};
    for (const auto& c : cases) {
        NetIfInfo n{};
        n.heartbeatActive = c.word;
        EXPECT_EQ(c.type, mapIpAddrType(&n)) << std::hex << c.word;
    }
}

TEST(Errors, PeersErrorsMapToTheirCatalogues) {
    // The catalogue does not follow from the digits before the hyphen alone: 2610-651 and 2610-222
    // go to different ones. The digits after it are read as decimal, so 017 is 17 and not octal
    // 15.
    const struct {
        const char* text;
        const char* catalogue;
        int set, number;
    } cases[] = {
        {"2632-017 The node is not in the domain.", "Zyb.ReroruVO.cat", 1, 17},
        {"2610-651 Access refused.", "qv_mc.cat", 1, 651},
        {"2610-222 No such class.", "qv_viz.cat", 3, 222},
    };
    for (const auto& c : cases) {
        mc_errnum_t r{};
        r.mc_errnum = 0x40010;
        r.mc_error_msg = const_cast<char*>(c.text);
        cu_error_t* e = CFDMapRspToError(&r, 0);
        ASSERT_NE(nullptr, e) << c.text;
        EXPECT_STREQ(c.catalogue, e->cu_msg_cat) << c.text;
        EXPECT_EQ(c.set, int(e->cu_msg_set)) << c.text;
        EXPECT_EQ(c.number, int(e->cu_msg_num)) << c.text;
        EXPECT_EQ(0x40010, int(e->cu_error_id)) << c.text;
        cu_rel_error_1(e);
    }
    mc_errnum_t other{};
    other.mc_errnum = 5;
    other.mc_error_msg = const_cast<char*>("no number here");
    // Without a message number in the text the second argument decides: 0 gives null, which a
    // caller must expect, and 1 gives a stand-by error that has to be released like a real one.
    EXPECT_EQ(nullptr, CFDMapRspToError(&other, 0));
    cu_error_t* dummy = CFDMapRspToError(&other, 1);
    ASSERT_NE(nullptr, dummy);
    EXPECT_STREQ("dummy", dummy->cu_msg_cat);
    cu_rel_error_1(dummy);
}

}  // namespace
