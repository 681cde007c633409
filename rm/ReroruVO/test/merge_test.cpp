// The merge negotiation's comparison of two sub-domains of one domain: each
// rule decides once, in order, the first difference deciding.
#include <gtest/gtest.h>

#include <string>

#include "PeerDomainRccp.h"

namespace {

using State = PeerDomainRccp::SubDomainState;

// Both sides online in the same domain, alike in everything.
State alike() {
    // The start of every case: with nothing changed no rule before the last finds a difference.
    // knownHereInDomain keeps its default, which has to be false or rule 3 would decide every
    // later case.
    State s;
    s.opState = 1;
    s.handle.id.id1 = 0x1234;
    s.opQuorumState = 0;
    // The high word is 7 and the low word 1000; rule 5 looks at the low word only.
    s.configVersion = (uint64_t(7) << 32) | 1000;
    s.critRsrc = 0;
    s.onlineNodes = 2;
    s.lowestNode = 2;
    return s;
}

TEST(MergeNegotiation, EachRuleDecidesInTurn) {
    struct Case {
        const char* what;
        void (*change)(State& here, State& other);
        // The answer from the side of here: -1 means this side dissolves, 1 that it does not.
        int want;
    } cases[] = {
        {"1: the other is not online", [](State&, State& o) { o.opState = 2; }, 1},
        {"1: pending online counts as online, rule 8 decides",
         [](State& h, State& o) {
             o.opState = 5;
             h.lowestNode = 1;
         },
         1},
        {"2: another domain", [](State&, State& o) { o.handle.id.id1 = 0x9999; }, 1},
        {"3: its node is in this sub-domain here",
         [](State&, State& o) { o.knownHereInDomain = true; }, 1},
        {"4: the other has quorum, this side not", [](State& h, State&) { h.opQuorumState = 2; },
         -1},
        {"4: this side has quorum", [](State&, State& o) { o.opQuorumState = 1; }, 1},
        {"4: neither has quorum: rule 5 decides",
         [](State& h, State& o) {
             // States 1 and 2 differ, but both are without quorum and only 0 has it, so rule 4
             // passes on and low word 1001 against 1000 decides.
             h.opQuorumState = 1;
             o.opQuorumState = 2;
             o.configVersion += 1;
         },
         -1},
        {"5: the other changed last", [](State&, State& o) { o.configVersion += 1; }, -1},
        {"5: this side changed last", [](State& h, State&) { h.configVersion += 1; }, 1},
        {"5: equal low words, different high words: rule 6 decides",
         [](State& h, State& o) {
             // The high words are now 12 and 7 with both low words at 1000. Comparing the full 64
             // bits would give 1 here; the expected -1 comes from the critical resource on the
             // other side.
             h.configVersion += uint64_t(5) << 32;
             o.critRsrc = 1;
         },
         -1},
        {"6: critical resources here", [](State& h, State&) { h.critRsrc = 1; }, 1},
        {"6: critical resources there", [](State&, State& o) { o.critRsrc = 1; }, -1},
        {"7: more nodes online there", [](State&, State& o) { o.onlineNodes = 3; }, -1},
        {"7: more nodes online here", [](State& h, State&) { h.onlineNodes = 3; }, 1},
        {"8: the lower node number here", [](State& h, State&) { h.lowestNode = 1; }, 1},
        {"8: the lower node number there", [](State&, State& o) { o.lowestNode = 1; }, -1},
        {"8: equal numbers: this side dissolves", [](State&, State&) {}, -1},
    };
    for (const Case& c : cases) {
        // Both states are made again for each case, since the change writes into them.
        State here = alike(), other = alike();
        c.change(here, other);
        EXPECT_EQ(c.want, PeerDomainRccp::compareSubDomains(here, other)) << c.what;
    }
}

TEST(MergeNegotiation, QuorumAgainstNoQuorumOutweighsEveryLaterRule) {
    State here = alike(), other = alike();
    // Without quorum here and with it there, rule 4 answers -1 before the later rules are reached.
    here.opQuorumState = 2;
    other.opQuorumState = 0;
    // Everything after rule 4 favours this side.
    here.configVersion += 10;
    // Each of these would give 1 alone: low word 1010 against 1000, a critical resource against
    // none, 5 nodes against 2, and lowest node 1 against 2. A comparison that weighed the rules
    // together, or took them in another order, would fail here.
    here.critRsrc = 1;
    here.onlineNodes = 5;
    here.lowestNode = 1;
    EXPECT_EQ(-1, PeerDomainRccp::compareSubDomains(here, other));
}

}  // namespace
