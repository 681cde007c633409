// The configuration propagation without a network: the "PropagateConfig"
// wire records, the table a round builds from the domain's interfaces, the
// records applied to it (updateNodeConfig and the answer callback), the
// pass statistics with the end criteria, and the server side's answers.
#include "Propagation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DomainModel.h"
#include "NetworkInterfaceRccp.h"
#include "propagation_checks.h"

namespace {

constexpr uint64_t kLocal = 0x1111;
constexpr uint64_t kNode2 = 0x2222;
constexpr uint64_t kNode3 = 0x3333;

using proptest::drain;
using proptest::numberOf;

struct Interface {
    uint64_t node;
    const char* address;
    uint32_t heartbeat;
};

struct FakeDomain : PropagationDomain {
    uint64_t version = 0x0000000500000010ull;
    int opState = 2;
    std::vector<Interface> interfaces;
    std::string defaultWord = "IW";
    int online = 0, offline = 0;

    void getConfigInfo(uint64_t* v, NetIfInfo** list) override {
        *v = version;
        NetIfInfo** tail = list;
        *tail = nullptr;
        for (const Interface& i : interfaces) {
            *tail = allocNetIfInfo("eth0", 0, nullptr, i.node, 1, i.address, "255.255.255.0",
                                   "10.0.0.0", nullptr, "eth0", "CG1", i.heartbeat, 0, 0, 0);
            tail = &(*tail)->next;
        }
    }
    int getOpState() override { return opState; }
    std::string getDomainName() override { return "dom1"; }
    std::string getIdText() override { return "AAAAAAAAAAAAAAAAAAAAAA"; }
    std::string getNodeName(uint64_t id) override {
        return id == kLocal ? "node1" : id == kNode2 ? "node2" : id == kNode3 ? "node3" : "";
    }
    RemoteDomain* getRemoteDomain() override { return nullptr; }
    std::string readDefaultDomain() override { return defaultWord; }
    std::string getNoDomainId() override { return "IWIWIWIWIWIWIWIWIWIWIW"; }
    void bringOnline() override { ++online; }
    void takeOffline() override { ++offline; }
};

// The answers of an action, as lines: "err 2632-022", "rec 1 ID V" or
// "rec 2 ID V FLAGS N A,B".
struct Answers : proptest::ActionResponse {
    std::vector<std::string> lines;
    int actionResponse(int, qv_structured_data_t* sd) override {
        PropagRecord r{};
        const uint32_t kind = decodePropagRecord(sd, &r);
        char head[96];
        std::snprintf(head, sizeof head, "rec %u %llx %llx", kind,
                      static_cast<unsigned long long>(r.nodeId),
                      static_cast<unsigned long long>(r.version));
        std::string line = head;
        if (kind == kPropagKindNode) {
            line += " " + std::to_string(r.flags) + " " + std::to_string(r.count) + " ";
            for (uint32_t i = 0; i < r.count; ++i)
                line += (i ? "," : "") + std::string(r.addresses[i]);
        }
        lines.push_back(line);
        return 0;
    }
    int actionErrorResponse(int, cu_error_t* e) override {
        lines.push_back("err " + numberOf(e));
        return 0;
    }
};

std::vector<std::string> addresses(const PropagTableEntry* e) {
    std::vector<std::string> out;
    for (unsigned i = 0; e->getAddress(i) != nullptr; ++i) out.emplace_back(e->getAddress(i));
    return out;
}

PropagTableEntry* entryOf(Propagation& p, uint64_t id) {
    for (PropagTableEntry* e = p.getPropagTable(); e != nullptr; e = e->next)
        if (e->nodeId == id) return e;
    return nullptr;
}

class PropagationTable : public ::testing::Test {
  protected:
    void SetUp() override {
        domain.interfaces = {
            {kLocal, "10.0.0.1", 0},
            {kNode2, "10.0.0.2", 0},
            {kNode2, "10.1.0.2", kHbInterfaceDown},
            {kNode2, "10.2.0.2", kHbReachedAddress},
            {kNode2, "10.3.0.2", kHbExcludedDuplicate},
            {kNode2, "10.4.0.2", 0},
            {kNode3, "10.0.0.3", 0},
        };
    }
    // A table built and its parameters set as a round's start sets them.
    void build(uint32_t criterion) {
        propagation.initPropagTable(100);
        propagation.lock();
        criterionOf(criterion);
        propagation.unlock();
    }
    void criterionOf(uint32_t criterion) {
        // Parameters of a round that is not running: set through an update
        // while marked active.
        propagation.setActiveFlag(1);
        propagation.updatePropagationParms(criterion, 10);
        propagation.setActiveFlag(0);
    }
    FakeDomain domain;
    Propagation propagation{&domain, kLocal};
};

}  // namespace

// ------------------------------------------------------------- the codec

TEST(PropagationCodec, RequestRoundTripsAndRefusesWhatIsNotEightTypedElements) {
    PropagRequest r{"dom1", 1700000000u, 0x0000000700000022ull, 1, 0, 120, 2};
    SdBlock b = encodePropagRequest(r);
    ASSERT_EQ(8u, b.get()->element_count);
    PropagRequest back{};
    ASSERT_TRUE(decodePropagRequest(b.get(), &back));
    EXPECT_STREQ("dom1", back.domainName);
    EXPECT_EQ(r.startTime, back.startTime);
    EXPECT_EQ(r.latestVersion, back.latestVersion);
    EXPECT_EQ(r.operation, back.operation);
    EXPECT_EQ(r.propagate, back.propagate);
    EXPECT_EQ(r.timeLimit, back.timeLimit);
    EXPECT_EQ(r.endCriterion, back.endCriterion);
    EXPECT_EQ(QV_UINT64, b.get()->elements[3].data_type);

    // Seven elements; each element of the wrong type; no name.
    b.get()->element_count = 7;
    EXPECT_FALSE(decodePropagRequest(b.get(), &back));
    b.get()->element_count = 8;
    for (uint32_t i = 0; i < 8; ++i) {
        SdBlock bad = encodePropagRequest(r);
        bad.get()->elements[i].data_type = i == 1 ? QV_UINT32 : QV_CHAR_PTR;
        EXPECT_FALSE(decodePropagRequest(bad.get(), &back)) << "element " << i;
    }
    SdBlock noName = encodePropagRequest(PropagRequest{nullptr, 1, 1, 0, 0, 1, 1});
    EXPECT_FALSE(decodePropagRequest(noName.get(), &back));
    EXPECT_FALSE(decodePropagRequest(nullptr, &back));
}

TEST(PropagationCodec, AnswerRecordsAreReadOnlyWhenWhole) {
    PropagRecord r{};
    SdBlock v = encodeVersionRecord(kNode2, 0x42);
    ASSERT_EQ(kPropagKindVersion, decodePropagRecord(v.get(), &r));
    EXPECT_EQ(kNode2, r.nodeId);
    EXPECT_EQ(0x42u, r.version);

    const char* a[] = {"10.0.0.2", "fe80::2"};
    SdBlock n = encodeNodeRecord(kNode2, 0x42, kPropagOnline, 2, a);
    ASSERT_EQ(7u, n.get()->element_count);
    ASSERT_EQ(kPropagKindNode, decodePropagRecord(n.get(), &r));
    EXPECT_EQ(kPropagOnline, r.flags);
    ASSERT_EQ(2u, r.count);
    EXPECT_STREQ("fe80::2", r.addresses[1]);

    // At most 27 addresses are encoded.
    std::vector<const char*> many(30, "10.0.0.9");
    SdBlock cut = encodeNodeRecord(kNode3, 1, 0, 30, many.data());
    EXPECT_EQ(5u + 27u, cut.get()->element_count);
    EXPECT_EQ(kPropagKindNode, decodePropagRecord(cut.get(), &r));

    // A kind-1 record is exactly three elements.
    SdBlock two = encodeVersionRecord(kNode2, 1);
    two.get()->element_count = 2;
    EXPECT_EQ(0u, decodePropagRecord(two.get(), &r));
    SdBlock four(4);
    four.setUint32(0, kPropagKindVersion);
    four.setUint64(1, kNode2);
    four.setUint64(2, 1);
    four.setUint32(3, 0);
    EXPECT_EQ(0u, decodePropagRecord(four.get(), &r));

    struct Case {
        const char* what;
        void (*spoil)(qv_structured_data_t*);
    } cases[] = {
        {"count above its elements",
         [](qv_structured_data_t* sd) { sd->elements[4].value.val_uint32 = 3; }},
        {"count below its elements",
         [](qv_structured_data_t* sd) { sd->elements[4].value.val_uint32 = 1; }},
        {"address of another type",
         [](qv_structured_data_t* sd) { sd->elements[6].data_type = QV_UINT32; }},
        {"address no address",
         [](qv_structured_data_t* sd) {
             sd->elements[5].value.ptr_char = const_cast<char*>("node2;x");
         }},
        {"address none",
         [](qv_structured_data_t* sd) { sd->elements[5].value.ptr_char = nullptr; }},
        {"version of another type",
         [](qv_structured_data_t* sd) { sd->elements[2].data_type = QV_UINT32; }},
        {"unknown kind", [](qv_structured_data_t* sd) { sd->elements[0].value.val_uint32 = 3; }},
    };
    for (const Case& c : cases) {
        SdBlock b = encodeNodeRecord(kNode2, 0x42, 0, 2, a);
        c.spoil(b.get());
        EXPECT_EQ(0u, decodePropagRecord(b.get(), &r)) << c.what;
    }
    // A count above 27 with as many elements is refused too.
    SdBlock big(5 + 28);
    big.setUint32(0, 2);
    big.setUint64(1, kNode2);
    big.setUint64(2, 1);
    big.setUint32(3, 0);
    big.setUint32(4, 28);
    for (uint32_t i = 0; i < 28; ++i) big.setText(5 + i, "10.0.0.9");
    EXPECT_EQ(0u, decodePropagRecord(big.get(), &r));
}

// -------------------------------------------------------------- the table

TEST_F(PropagationTable, BuiltFromTheInterfacesInPreferenceOrder) {
    domain.opState = 1;
    propagation.initPropagTable(100);
    EXPECT_EQ(100u, propagation.getStartTime());
    EXPECT_EQ(domain.version, propagation.getLatestVersion());
    PropagTableEntry* local = propagation.getLocalEntry();
    ASSERT_NE(nullptr, local);
    EXPECT_EQ(kLocal, local->nodeId);
    EXPECT_EQ(ENTRY_FINISHED, local->getState());
    EXPECT_EQ(domain.version, local->version);
    EXPECT_EQ(kPropagOnline, local->flags);
    PropagTableEntry* two = entryOf(propagation, kNode2);
    ASSERT_NE(nullptr, two);
    EXPECT_EQ(ENTRY_TO_PING, two->getState());
    EXPECT_EQ(0u, two->version);
    // Reached first, then the others in their order, down last; the
    // excluded duplicate gives none.
    EXPECT_EQ((std::vector<std::string>{"10.2.0.2", "10.0.0.2", "10.4.0.2", "10.1.0.2"}),
              addresses(two));
    EXPECT_EQ(4u, two->addressCount);
    EXPECT_EQ(4u, propagation.getPropagtableMaxIpEntries());
    // Table order is the interfaces' order of first appearance.
    EXPECT_EQ(kLocal, propagation.getPropagTable()->nodeId);
    EXPECT_EQ(kNode3, propagation.getPropagTable()->next->next->nodeId);
}

TEST_F(PropagationTable, RecordsAppliedToTheTable) {
    build(kEndMajority);
    PropagTableEntry* two = entryOf(propagation, kNode2);
    PropagTableEntry* three = entryOf(propagation, kNode3);
    const char* moved[] = {"10.9.0.2", "10.0.0.2"};
    propagation.lock();
    // Unknown version: taken with the flags (a sender's stale mark is not).
    propagation.updateNodeConfig(kNode2, 7, kPropagOnline | kPropagStale, 0, 2, moved);
    // Known version: kept; the addresses stay without reset.
    propagation.updateNodeConfig(kNode2, 9, 0, 0, 2, moved);
    propagation.unlock();
    EXPECT_EQ(7u, two->version);
    EXPECT_EQ(kPropagOnline, two->flags);
    EXPECT_EQ(4u, two->addressCount);

    // After a reset the entries are stale until a record names them; a
    // record with reset replaces the addresses in its order.
    propagation.resetPropagTable();
    propagation.lock();
    propagation.updateNodeConfig(kNode2, 9, 0, 1, 2, moved);
    propagation.unlock();
    EXPECT_EQ(0, two->flags & kPropagStale);
    EXPECT_NE(0, three->flags & kPropagStale);
    EXPECT_EQ((std::vector<std::string>{"10.9.0.2", "10.0.0.2"}), addresses(two));
    EXPECT_EQ(2u, two->addressCount);

    // A node the table does not know is put at its head, ready to ping.
    const char* four[] = {"10.0.0.4"};
    propagation.lock();
    propagation.updateNodeConfig(0x4444, 0, 0, 0, 1, four);
    propagation.unlock();
    ASSERT_EQ(0x4444u, propagation.getPropagTable()->nodeId);
    EXPECT_EQ(ENTRY_TO_PING, propagation.getPropagTable()->getState());
    EXPECT_EQ(std::vector<std::string>{"10.0.0.4"}, addresses(propagation.getPropagTable()));
    EXPECT_TRUE(drain(propagation).empty());
}

TEST_F(PropagationTable, LocalConfigurationRoundKnowsOnlyItsNodesAndFlagsOnlineOnesWithOthers) {
    build(kEndLocal);
    const char* four[] = {"10.0.0.4"};
    propagation.lock();
    propagation.updateNodeConfig(0x4444, 3, 0, 0, 1, four);
    // Online with another version than the one forced: 2632-084.
    propagation.updateNodeConfig(kNode2, 3, kPropagOnline, 0, 0, nullptr);
    // Offline with another version, or online with the same: nothing.
    propagation.updateNodeConfig(kNode3, 3, 0, 0, 0, nullptr);
    propagation.updateNodeConfig(kNode3, domain.version, kPropagOnline, 0, 0, nullptr);
    propagation.unlock();
    EXPECT_EQ(nullptr, entryOf(propagation, 0x4444));
    EXPECT_EQ(std::vector<std::string>{"2632-084"}, drain(propagation));
}

// The pass statistics and the verdict of each end criterion: 1 complete,
// 0 ends without completion, -1 goes on.
TEST_F(PropagationTable, EndCriteria) {
    struct Entry {
        uint64_t version;
        uint16_t state;
        uint16_t flags;
    };
    const uint64_t L = 0x0000000500000010ull;  // the local version
    const uint64_t twoSeconds = 2000000, justAfter = 2000001, atOnce = 0;
    struct Case {
        uint32_t criterion;
        std::vector<Entry> others;  // beside the local entry (finished, version L)
        uint64_t elapsed;
        int verdict;
    } cases[] = {
        // Majority of three: one other version known.
        {kEndMajority, {{0, ENTRY_TO_PING, 0}, {0, ENTRY_PING_SENT, 0}}, atOnce, -1},
        {kEndMajority, {{3, ENTRY_FINISHED, 0}, {0, ENTRY_PING_SENT, 0}}, atOnce, 1},
        // Majority with no configuration counted as X: all accounted for.
        {kEndMajority, {{kNoConfigVersion, ENTRY_FINISHED, 0}}, atOnce, 1},
        // Two nodes, the other silent: only once 2 s passed.
        {kEndMajority, {{0, ENTRY_PING_SENT, 0}}, atOnce, -1},
        {kEndMajority, {{0, ENTRY_PING_SENT, 0}}, twoSeconds - 1, -1},
        {kEndMajority, {{0, ENTRY_PING_SENT, 0}}, justAfter, 1},
        // ... or at once when the other is finished (it failed for good).
        {kEndMajority, {{0, ENTRY_FINISHED, 0}}, atOnce, 1},
        // A stale entry does not count.
        {kEndMajority,
         {{0, ENTRY_TO_PING, kPropagStale}, {0, ENTRY_TO_PING, 0}, {0, ENTRY_TO_PING, 0}},
         atOnce,
         -1},
        {kEndMajority,
         {{0, ENTRY_TO_PING, kPropagStale}, {0, ENTRY_TO_PING, kPropagStale}},
         atOnce,
         1},
        // All: every version known or marked.
        {kEndAll, {{3, ENTRY_FINISHED, 0}, {0, ENTRY_REQUEST_RUNNING, 0}}, justAfter, -1},
        {kEndAll, {{3, ENTRY_FINISHED, 0}, {kNoConfigVersion, ENTRY_FINISHED, 0}}, atOnce, 1},
        {kEndAll, {{0, ENTRY_FINISHED, 0}}, justAfter, -1},
        // Local configuration: every node finished, none online with another
        // version.
        {kEndLocal, {{3, ENTRY_FINISHED, 0}, {0, ENTRY_ANSWERED, 0}}, atOnce, -1},
        {kEndLocal, {{3, ENTRY_FINISHED, 0}, {L, ENTRY_FINISHED, kPropagOnline}}, atOnce, 1},
        {kEndLocal, {{3, ENTRY_FINISHED, kPropagOnline}, {L, ENTRY_FINISHED, 0}}, atOnce, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        FakeDomain d;
        d.version = L;
        d.interfaces.push_back({kLocal, "10.0.0.1", 0});
        for (size_t i = 0; i < c.others.size(); ++i)
            d.interfaces.push_back({0x100 + i, "10.0.0.9", 0});
        Propagation p(&d, kLocal);
        p.initPropagTable(1);
        p.setActiveFlag(1);
        p.updatePropagationParms(c.criterion, 10);
        for (size_t i = 0; i < c.others.size(); ++i) {
            PropagTableEntry* e = entryOf(p, 0x100 + i);
            e->version = c.others[i].version;
            e->setState(c.others[i].state);
            e->flags = c.others[i].flags;
        }
        p.lock();
        const Propagation::PassStats s = p.passStatistics();
        EXPECT_EQ(c.verdict, p.endVerdict(s, c.elapsed)) << "case " << n;
        p.unlock();
        ++n;
    }
}

TEST_F(PropagationTable, StatisticsCountTheTable) {
    build(kEndMajority);
    PropagTableEntry* two = entryOf(propagation, kNode2);
    PropagTableEntry* three = entryOf(propagation, kNode3);
    two->version = kNoConfigVersion;
    two->setState(ENTRY_FINISHED);
    three->flags |= kPropagStale;
    propagation.lock();
    Propagation::PassStats s = propagation.passStatistics();
    propagation.unlock();
    EXPECT_EQ(3u, s.total);
    EXPECT_EQ(2u, s.notStale);
    EXPECT_EQ(1u, s.known);
    EXPECT_EQ(1u, s.noConfig);
    EXPECT_EQ(2u, s.finished);
    EXPECT_EQ(domain.version, s.target);
}

// ------------------------------------------------------ the answer callback

TEST_F(PropagationTable, AnswersOfOtherNodes) {
    build(kEndMajority);
    PropagTableEntry* two = entryOf(propagation, kNode2);
    PropagTableEntry* three = entryOf(propagation, kNode3);

    auto errorAnswer = [&](uint32_t errnum, const char* text) {
        mc_class_action_rsp_2_t a{};
        a.mc_error.mc_errnum = errnum;
        a.mc_error.mc_error_msg = const_cast<char*>(text);
        PropagateInfo info(&propagation, two);
        info.applyAnswer(&a);
        return info.getOutcome();
    };
    // The node does not know the domain: no configuration, answered.
    EXPECT_EQ(ENTRY_ANSWERED, errorAnswer(6, "2632-023 The specified domain does not exist."));
    EXPECT_EQ(kNoConfigVersion, two->version);
    EXPECT_TRUE(drain(propagation).empty());
    // Its resource manager is not available: asked again.
    EXPECT_EQ(ENTRY_RETRY_WAIT, errorAnswer(0x4000a, "not available"));
    EXPECT_TRUE(drain(propagation).empty());
    // Anything else: 2632-024 under the node.
    EXPECT_EQ(ENTRY_ANSWERED, errorAnswer(0x1000e, "2610-814"));
    EXPECT_EQ(std::vector<std::string>{"2632-024"}, drain(propagation));

    // A newer version: the latest rises, the table goes stale and the
    // records that follow name the nodes again with their addresses.
    two->version = 0;
    const uint64_t newer = domain.version + 1;
    SdBlock head = encodeVersionRecord(kNode2, newer);
    const char* addr2[] = {"10.7.0.2"};
    SdBlock rec2 = encodeNodeRecord(kNode2, newer, 0, 1, addr2);
    const char* addrL[] = {"10.0.0.1"};
    SdBlock recL = encodeNodeRecord(kLocal, domain.version, kPropagOnline, 1, addrL);
    SdBlock bad = encodeNodeRecord(kNode3, 1, 0, 1, addr2);
    bad.get()->elements[4].value.val_uint32 = 2;
    qv_structured_data_t* records[] = {head.get(), rec2.get(), recL.get(), bad.get()};
    mc_class_action_rsp_2_t a{};
    a.mc_data = records;
    a.mc_count = 4;
    PropagateInfo info(&propagation, two);
    info.applyAnswer(&a);
    EXPECT_EQ(ENTRY_ANSWERED, info.getOutcome());
    EXPECT_EQ(newer, propagation.getLatestVersion());
    EXPECT_EQ(newer, two->version);
    EXPECT_EQ(std::vector<std::string>{"10.7.0.2"}, addresses(two));
    EXPECT_EQ(0, propagation.getLocalEntry()->flags & kPropagStale);
    EXPECT_NE(0, three->flags & kPropagStale);
    EXPECT_EQ(std::vector<std::string>{"2632-025"}, drain(propagation));

    // An older or equal version neither resets nor replaces addresses.
    SdBlock older = encodeVersionRecord(kNode3, 1);
    const char* addr3[] = {"10.8.0.3"};
    SdBlock rec3 = encodeNodeRecord(kNode3, 1, 0, 1, addr3);
    qv_structured_data_t* more[] = {older.get(), rec3.get()};
    a.mc_data = more;
    a.mc_count = 2;
    PropagateInfo again(&propagation, three);
    again.applyAnswer(&a);
    EXPECT_EQ(newer, propagation.getLatestVersion());
    EXPECT_EQ(1u, three->version);
    EXPECT_EQ(0, three->flags & kPropagStale);
    EXPECT_EQ(std::vector<std::string>{"10.0.0.3"}, addresses(three));
}

// ------------------------------------------------------ serving requests

TEST_F(PropagationTable, RequestsOfOtherNodesAreAnswered) {
    auto ask = [&](uint64_t senderVersion, uint32_t elements = 8) {
        SdBlock in = encodePropagRequest(PropagRequest{"dom1", 50, senderVersion, 0, 0, 120, 1});
        in.get()->element_count = elements;
        Answers answers;
        propagation.processMessage(0, in.get(), &answers);
        EXPECT_EQ(1, answers.completed);
        return answers.lines;
    };
    EXPECT_EQ(std::vector<std::string>{"err 2632-022"}, ask(1, 7));

    // No table: the committed configuration; this node's own record with
    // its version and the online flag (pending online counts), the others
    // only when this node is newer, with version 0.
    domain.opState = 5;
    char v[32], head[64];
    std::snprintf(v, sizeof v, "%llx", static_cast<unsigned long long>(domain.version));
    std::snprintf(head, sizeof head, "rec 1 1111 %s", v);
    EXPECT_EQ((std::vector<std::string>{head, std::string("rec 2 1111 ") + v + " 2 1 10.0.0.1"}),
              ask(domain.version));
    EXPECT_EQ((std::vector<std::string>{head, std::string("rec 2 1111 ") + v + " 2 1 10.0.0.1",
                                        "rec 2 2222 0 0 4 10.2.0.2,10.0.0.2,10.4.0.2,10.1.0.2",
                                        "rec 2 3333 0 0 1 10.0.0.3"}),
              ask(1));

    // With a table: the entries whose version is known, all of them when
    // this node is newer.
    propagation.initPropagTable(100);
    entryOf(propagation, kNode3)->version = 4;
    const std::vector<std::string> known = ask(domain.version);
    ASSERT_EQ(3u, known.size());
    EXPECT_EQ("rec 2 3333 4 0 1 10.0.0.3", known[2]);
    EXPECT_EQ(4u, ask(1).size());
    // A sender that does not propagate leaves the round as it is.
    EXPECT_EQ(100u, propagation.getStartTime());
}

TEST_F(PropagationTable, IdleObjectAnswersItsControlCalls) {
    EXPECT_EQ(0, propagation.updatePropagationParms(2, 5));
    EXPECT_EQ(0, propagation.stopPropagation());
    propagation.waitCompletion();
    EXPECT_EQ(0, propagation.isActive());
}
