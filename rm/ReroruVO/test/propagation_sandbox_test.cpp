// Whole propagation rounds in the sandbox (root, a raw ICMP socket) over
// domains whose other nodes have no address or never answer (TEST-NET-1):
// the automatic round's verdict, a node without an address, a round's
// parameters changed while it runs, and a round asked for by another
// node's request.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DomainModel.h"
#include "NetworkInterfaceRccp.h"
#include "Propagation.h"
#include "propagation_checks.h"

namespace {

constexpr uint64_t kLocal = 0x1111;
const std::string kId = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kNoDomain = "IWIWIWIWIWIWIWIWIWIWIW";

using proptest::drain;

struct Domain : PropagationDomain {
    struct Interface {
        uint64_t node;
        const char* address;
        uint32_t heartbeat;
    };
    std::vector<Interface> interfaces{{kLocal, "127.0.0.1", 0}};
    std::string defaultWord = kId;
    int online = 0, offline = 0;
    // Run once by the next verdict that brings the node online.
    std::function<void()> whenOnline;

    void getConfigInfo(uint64_t* version, NetIfInfo** list) override {
        *version = 0x100000001ull;
        NetIfInfo** tail = list;
        *tail = nullptr;
        for (const Interface& i : interfaces) {
            *tail = allocNetIfInfo("eth0", 0, nullptr, i.node, 1, i.address, "255.255.255.0", "",
                                   nullptr, "eth0", "CG1", i.heartbeat, 0, 0, 0);
            tail = &(*tail)->next;
        }
    }
    int getOpState() override { return 5; }
    std::string getDomainName() override { return "dom1"; }
    std::string getIdText() override { return kId; }
    std::string getNodeName(uint64_t id) override { return "node" + std::to_string(id & 0xf); }
    RemoteDomain* getRemoteDomain() override { return nullptr; }
    std::string readDefaultDomain() override { return defaultWord; }
    std::string getNoDomainId() override { return kNoDomain; }
    void bringOnline() override {
        ++online;
        std::function<void()> f;
        f.swap(whenOnline);
        if (f) f();
    }
    void takeOffline() override { ++offline; }
};

long msSince(std::chrono::steady_clock::time_point t) {
    return long(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
            .count());
}

}  // namespace

// The automatic round of a restart: complete, it brings the node online when
// the default-domain file names this domain or the no-domain id; not
// complete, offline when it names this domain; otherwise nothing.
TEST(PropagationRound, AutomaticRoundsVerdict) {
    struct Case {
        bool silentPeer;
        std::string word;
        int online, offline;
    } cases[] = {
        {false, kId, 1, 0}, {false, kNoDomain, 1, 0}, {false, "IW", 0, 0},
        {true, kId, 0, 1},  {true, kNoDomain, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word + (c.silentPeer ? " with a silent peer" : " alone"));
        Domain d;
        d.defaultWord = c.word;
        if (c.silentPeer) d.interfaces.push_back({0x2222, "192.0.2.7", 0});
        Propagation p(&d, kLocal);
        // The silent peer keeps the round short of every version: limit 1 s.
        p.startPropagation(kEndAll, 1, kPropagAutomatic, 0, 0);
        p.waitCompletion();
        EXPECT_EQ(c.silentPeer ? 0 : 1, p.isPropagationComplete());
        EXPECT_EQ(c.online, d.online);
        EXPECT_EQ(c.offline, d.offline);
        EXPECT_EQ(0, p.isActive());
        // Not kept: the table went with the round's end.
        EXPECT_EQ(nullptr, p.getPropagTable());
    }
}

// A node without any address to ping fails at once (2632-040, flag bit 3)
// and counts as finished; a silent one is reported at the limit (2632-099).
TEST(PropagationRound, NodesWithoutAddressFailAtOnceSilentOnesAtTheLimit) {
    Domain d;
    d.interfaces.push_back({0x2222, "192.0.2.8", kHbExcludedDuplicate});
    Propagation p(&d, kLocal);
    auto start = std::chrono::steady_clock::now();
    p.startPropagation(kEndAll, 30, kPropagRequested, 0, 1);
    p.waitCompletion();
    EXPECT_LT(msSince(start), 10000);
    EXPECT_EQ(0, p.isPropagationComplete());
    PropagTableEntry* two = p.getPropagTable()->next;
    ASSERT_NE(nullptr, two);
    EXPECT_EQ(ENTRY_FINISHED, two->getState());
    EXPECT_NE(0, two->flags & kPropagNoAddress);
    EXPECT_EQ(std::vector<std::string>{"2632-040"}, drain(p));
    p.freePropagTable();

    d.interfaces.back().heartbeat = 0;
    start = std::chrono::steady_clock::now();
    p.startPropagation(kEndAll, 2, kPropagRequested, 0, 1);
    p.waitCompletion();
    EXPECT_GE(msSince(start), 2000);
    EXPECT_EQ(0, p.isPropagationComplete());
    EXPECT_EQ(std::vector<std::string>{"2632-099"}, drain(p));
}

// A running round takes new parameters: a majority criterion ends it once
// the two seconds of a pair have passed; stopped, it ends at once.
TEST(PropagationRound, RunningRoundsTakeNewParametersAndStop) {
    Domain d;
    d.interfaces.push_back({0x2222, "192.0.2.9", 0});
    Propagation p(&d, kLocal);
    auto start = std::chrono::steady_clock::now();
    p.startPropagation(kEndAll, 600, kPropagRequested, 0, 1);
    EXPECT_EQ(1, p.isActive());
    EXPECT_EQ(1, p.updatePropagationParms(kEndMajority, 600));
    p.waitCompletion();
    EXPECT_GE(msSince(start), 2000);
    EXPECT_LT(msSince(start), 60000);
    EXPECT_EQ(1, p.isPropagationComplete());
    EXPECT_EQ(0, p.updatePropagationParms(kEndAll, 5));
    p.freePropagTable();

    start = std::chrono::steady_clock::now();
    p.startPropagation(kEndAll, 600, kPropagRequested, 0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, p.stopPropagation());
    EXPECT_LT(msSince(start), 10000);
    EXPECT_EQ(0, p.isActive());
    EXPECT_EQ(0, p.isPropagationComplete());
    EXPECT_EQ(0, p.stopPropagation());
}

// A node that propagates (the flag this daemon never sets itself) with a
// later start time makes this one start a round of its parameters.
TEST(PropagationRound, APropagatingSendersLaterRoundStartsOneHere) {
    Domain d;
    Propagation p(&d, kLocal);
    SdBlock in =
        encodePropagRequest(PropagRequest{"dom1", 4000000000u, 1, kPropagAutomatic, 1, 60, 1});
    proptest::ActionResponse answers;
    p.processMessage(0, in.get(), &answers);
    EXPECT_EQ(1, answers.completed);
    p.waitCompletion();
    EXPECT_EQ(4000000000u, p.getStartTime());
    EXPECT_EQ(uint32_t(kPropagAutomatic), p.getOperation());
    EXPECT_EQ(1, p.isPropagationComplete());
    // Its verdict is the automatic round's: the default names this domain.
    EXPECT_EQ(1, d.online);
}

// A request that arrives while a round finishes (here from the round's own
// verdict, after its remote threads ended and before the thread does) runs
// after it on the same thread, over a table of its own; the first round's
// table is not taken from it, nor the second's freed by the first's end.
TEST(PropagationRound, ARequestWhileARoundFinishesRunsNext) {
    Domain d;
    Propagation p(&d, kLocal);
    SdBlock in =
        encodePropagRequest(PropagRequest{"dom1", 4000000000u, 1, kPropagAutomatic, 1, 60, 1});
    proptest::ActionResponse answers;
    d.whenOnline = [&] { p.processMessage(0, in.get(), &answers); };
    p.startPropagation(kEndAll, 60, kPropagAutomatic, 0, 0);
    p.waitCompletion();
    EXPECT_EQ(1, answers.completed);
    EXPECT_EQ(4000000000u, p.getStartTime());
    EXPECT_EQ(2, d.online) << "the round asked for was lost";
    EXPECT_EQ(0, p.isActive());
    EXPECT_EQ(nullptr, p.getPropagTable());
}
