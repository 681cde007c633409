// The member lists of communication groups and the topology update's merge
// on lists in memory: fits of interfaces into groups, node overlap, the
// partition check, new automatic groups, duplicates, removed groups, the
// group changes and the texts of the input files.
#include <gtest/gtest.h>

#include <memory>

#include "CGList.h"
#include "TopologyConfig.h"
#include "topology_records.h"

using namespace topo;

namespace {

// One deleter serves both chain types: the overload is picked by the pointer's type. The
// unique_ptr holds the head of a chain, so a record linked behind it must not be given a second
// owner.
struct Freed {
    void operator()(NetIfInfo* n) const { freeNetIfInfo(n); }
    void operator()(CGInfo* g) const { freeCGInfo(g); }
};
using IfChain = std::unique_ptr<NetIfInfo, Freed>;
using CGChain = std::unique_ptr<CGInfo, Freed>;

// A group holding the given interfaces as members.
CGChain groupWith(const char* name, NetIfInfo* interfaces) {
    // The group refers to the same NetIfInfo records and does not own them; the interface chain
    // keeps them. Declare the chain before the group, as the tests do, so that the group is
    // destroyed first and its member pointers do not outlive the records.
    CGChain g(group(name));
    for (NetIfInfo* n = interfaces; n != nullptr; n = n->next) addNetIfToCG(g.get(), n);
    return g;
}

// The fit has three values: 1 when a member shows that the interface belongs there, 0 when nothing
// speaks for or against it, and -1 when the interface must stay out of the group.
TEST(CGList, FitOfAnInterface) {
    // Point-to-point: a link 10.9.0.1 (node 0x11) <-> 10.9.0.2 (node 0x22).
    IfChain nearEnd(make({0x11, "ptp0", "10.9.0.1", "10.9.0.1", nullptr, 1, 2, "10.9.0.2"}));
    IfChain farEnd(make({0x22, "ptp0", "10.9.0.2", "10.9.0.2", nullptr, 1, 2, "10.9.0.1"}));
    // Has the same addresses as farEnd but sits on a third node. It still fits a group holding
    // just the near end (1), and is refused (-1) once the group holds both ends of the link.
    IfChain secondFar(make({0x33, "ptp0", "10.9.0.2", "10.9.0.2", nullptr, 1, 2, "10.9.0.1"}));
    IfChain otherLink(make({0x22, "ptp1", "10.9.0.6", "10.9.0.6", nullptr, 1, 2, "10.9.0.5"}));
    IfChain lan(
        chain({{0x22, "eth0", "10.1.0.2", "10.1.0.0"}, {0x33, "eth0", "10.1.0.3", "10.1.0.0"}}));
    IfChain sameNode(make({0x22, "eth1", "10.1.0.7", "10.1.0.0"}));
    IfChain sameSubnet(make({0x11, "eth0", "10.1.0.1", "10.1.0.0"}));
    // A different subnet gives 0 and not -1, so a subnet mismatch alone does not bar an interface
    // from a group; compare sameNode, which is barred.
    IfChain otherSubnet(make({0x11, "eth1", "10.2.0.1", "10.2.0.0"}));
    // A point-to-point member's subnet text does not make a subnet.
    IfChain ptpOnSubnet(make({0x22, "ptp2", "10.3.0.1", "10.3.0.0", nullptr, 1, 2, "10.3.0.9"}));
    // Its subnet text equals that of ptpGroup's member, yet the fit is 0 because that member is
    // point-to-point. Comparing subnet texts without looking at the member's type would wrongly
    // give 1.
    IfChain onThatSubnet(make({0x11, "eth2", "10.3.0.4", "10.3.0.0"}));

    CGChain empty(group("CGe"));
    CGChain link = groupWith("CGl", farEnd.get());
    // farEnd is now a member of two groups at once. That works because a member list holds
    // pointers, and it lets one record serve several rows of the table.
    CGChain full = groupWith("CGf", farEnd.get());
    addNetIfToCG(full.get(), nearEnd.get());
    CGChain other = groupWith("CGo", otherLink.get());
    CGChain nearGroup = groupWith("CGq", nearEnd.get());
    CGChain lanGroup = groupWith("CGn", lan.get());
    CGChain ptpGroup = groupWith("CGp", ptpOnSubnet.get());

    const struct {
        const char* what;
        const CGInfo* group;
        const NetIfInfo* netIf;
        int fit;
    } cases[] = {
        {"point-to-point, empty group", empty.get(), nearEnd.get(), 0},
        {"point-to-point, the far end", link.get(), nearEnd.get(), 1},
        {"point-to-point, a second far end", full.get(), secondFar.get(), -1},
        {"point-to-point, another link's end", other.get(), nearEnd.get(), -1},
        {"point-to-point, a subnet group", lanGroup.get(), nearEnd.get(), -1},
        {"the near end's group, the far end", nearGroup.get(), farEnd.get(), 1},
        {"the near end's group, a second far end", nearGroup.get(), secondFar.get(), 1},
        {"a member on the same node", lanGroup.get(), sameNode.get(), -1},
        {"same subnet, other nodes", lanGroup.get(), sameSubnet.get(), 1},
        {"other subnet", lanGroup.get(), otherSubnet.get(), 0},
        {"subnet only of a point-to-point member", ptpGroup.get(), onThatSubnet.get(), 0},
        {"a subnet interface, empty group", empty.get(), sameSubnet.get(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fit, matchNetIfToCGList(c.group, c.netIf)) << c.what;
}

// Twenty interfaces are added by group name. They share one address and subnet, so joining here
// depends on the name in the record and not on a fit such as matchNetIfToCGList computes.
TEST(CGList, MembersGrowAndKeepTheirOrder) {
    std::vector<If> many;
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back("e" + std::to_string(i));
        many.push_back({uint64_t(i + 1), nullptr, "10.1.0.1", "10.1.0.0", "CGnet"});
    }
    // The name pointers are taken in a second loop, once `names` has its final size. Taken while
    // it was still growing, a reallocation could move the strings and leave earlier c_str()
    // pointers dangling.
    for (int i = 0; i < 20; ++i) many[i].name = names[i].c_str();
    IfChain list(chain(many));
    // CGnet stands second on purpose of the lookup: addNetIfToCGList gets the head of the chain
    // and has to walk past CGa to find the group that the interface names.
    CGChain all(groups({group("CGa"), group("CGnet")}));
    EXPECT_EQ(0u, getNumNetIfInCGList(all->next));
    EXPECT_EQ(nullptr, all->next->members) << "no members, no list";
    for (NetIfInfo* n = list.get(); n != nullptr; n = n->next) addNetIfToCGList(all.get(), n);
    const CGInfo* net = all->next;
    ASSERT_EQ(20u, getNumNetIfInCGList(net));
    // Capacity 8 holds members 1 to 8, 16 holds up to 16, and the 17th needs 32, which is then
    // enough for 20.
    EXPECT_EQ(32u, net->members->capacity) << "8, doubled twice";
    // Indexes run from 0 to 19 here, so 20 is the first one past the end and yields null instead
    // of reading the unused slots up to the capacity of 32.
    EXPECT_EQ(nullptr, getNetIfFromCGList(net, 20));
    int i = 0;
    // Compares pointers, not contents: the list must hold the very records of the chain, in the
    // order they were added, also after its storage has grown twice.
    for (NetIfInfo* n = list.get(); n != nullptr; n = n->next)
        EXPECT_EQ(n, getNetIfFromCGList(net, i++));
    EXPECT_EQ(0u, getNumNetIfInCGList(all.get())) << "only the named group";

    // Interfaces naming no group of the chain join none.
    IfChain stray(make({0x11, "eth9", "10.5.0.1", "10.5.0.0", "CGgone"}));
    addNetIfToCGList(all.get(), stray.get());
    EXPECT_EQ(20u, getNumNetIfInCGList(net));
    EXPECT_EQ(0u, getNumNetIfInCGList(all.get()));
}

TEST(CGList, RecordCopiesAndValidMembers) {
    qv_resource_handle_t h{};
    h.header = 7;
    std::string name = "CGnet", path = "/usr/sbin/nim", parms = "-p 1";
    // The arguments after the name are change flags, handle, sensitivity, period, broadcast,
    // source routing, module path, module parameters and priority. Six of them are plain numbers
    // that the compiler cannot tell apart, so the comparison below checks that each lands in its
    // own field.
    CGChain g(allocCGInfo(name.c_str(), 4, &h, 8, 2, 0, 1, path.c_str(), parms.c_str(), 3));
    // Overwrites the first letter of the three source texts. The record must still show the old
    // texts, which fails if it kept the callers' pointers instead of copies.
    name[0] = path[0] = parms[0] = 'X';
    EXPECT_STREQ("CGnet", g->name);
    EXPECT_STREQ("/usr/sbin/nim", g->nimPathName);
    EXPECT_STREQ("-p 1", g->nimParameters);
    EXPECT_EQ(7u, g->resourceHandle.header);
    EXPECT_EQ((std::vector<uint32_t>{4, 8, 2, 0, 1, 3}),
              (std::vector<uint32_t>{g->changeFlags, g->sensitivity, g->period, g->useBroadcast,
                                     g->useSourceRouting, g->priority}));
    // Null is accepted for the handle and both module texts: the handle then reads as zero, and
    // the texts stay null rather than becoming empty strings.
    CGChain bare(allocCGInfo("CG1", 1, nullptr, 4, 1, 1, 1, nullptr, nullptr, 1));
    EXPECT_EQ(nullptr, bare->nimPathName);
    EXPECT_EQ(nullptr, bare->nimParameters);
    EXPECT_EQ(0u, bare->resourceHandle.header);

    EXPECT_EQ(0, hasValidNetIfInCG(bare.get())) << "no members";
    // The word in heartbeatActive combines the heartbeat value 1 with mark bits. Both interfaces
    // have heartbeating on, yet the duplicate mark keeps them from counting as valid.
    IfChain two(chain({{0x11, "eth0", "10.1.0.1", "10.1.0.0", nullptr, 1 | kHbExcludedDuplicate},
                       {0x22, "eth0", "10.1.0.1", "10.1.0.0", nullptr, 1 | kHbExcludedDuplicate}}));
    CGChain dups = groupWith("CG1", two.get());
    EXPECT_EQ(0, hasValidNetIfInCG(dups.get())) << "only excluded duplicates";
    // Changes the record after it joined the group. The group sees the new word at once because
    // its member list points to this record; one valid member out of two is enough for the answer
    // 1.
    two->next->heartbeatActive = 1 | kHbInterfaceDown;
    EXPECT_EQ(1, hasValidNetIfInCG(dups.get())) << "a down interface still counts";
}

TEST(CGList, NodeIntersection) {
    IfChain a(chain({{0x11, "e0", "1.0.0.1", "1.0.0.0"}, {0x22, "e0", "1.0.0.2", "1.0.0.0"}}));
    // B lists the shared nodes in another order than A, with other interface names and subnets.
    // The count goes by node id: {0x11, 0x22} and {0x22, 0x33, 0x11} share two.
    IfChain b(chain({{0x22, "e1", "2.0.0.2", "2.0.0.0"},
                     {0x33, "e1", "2.0.0.3", "2.0.0.0"},
                     {0x11, "e1", "2.0.0.1", "2.0.0.0"}}));
    IfChain c(chain({{0x44, "e0", "3.0.0.4", "3.0.0.0"}}));
    CGChain ga = groupWith("A", a.get()), gb = groupWith("B", b.get()),
            gc = groupWith("C", c.get());
    CGChain empty(group("E"));
    EXPECT_EQ(2, computeNodeIntersection(ga.get(), gb.get()));
    EXPECT_EQ(2, computeNodeIntersection(gb.get(), ga.get()));
    EXPECT_EQ(0, computeNodeIntersection(ga.get(), gc.get()));
    // -1 says that a group has no members, which differs from 0 for two filled groups without a
    // common node. A caller that tests the result merely for non-zero would take an empty group
    // for an overlapping one.
    EXPECT_EQ(-1, computeNodeIntersection(ga.get(), empty.get()));
    EXPECT_EQ(-1, computeNodeIntersection(empty.get(), ga.get()));
}

TEST(CGList, PartitionCheck) {
    // A and B share node 0x22; C shares none.
    IfChain a(chain({{0x11, "e0", "1.0.0.1", "1.0.0.0"}, {0x22, "e0", "1.0.0.2", "1.0.0.0"}}));
    IfChain b(chain({{0x22, "e1", "2.0.0.2", "2.0.0.0"}, {0x33, "e1", "2.0.0.3", "2.0.0.0"}}));
    IfChain c(chain({{0x44, "e0", "3.0.0.4", "3.0.0.0"}, {0x55, "e0", "3.0.0.5", "3.0.0.0"}}));
    // Puts node 0x33 of group B on C's subnet. Once it is added, A reaches B through 0x22 and B
    // reaches C through 0x33, so C is reached although it shares no node with A.
    IfChain bridge(make({0x33, "e2", "3.0.0.3", "3.0.0.0"}));
    CGChain gc = groupWith("C", c.get());
    // release() hands the groups to the new chain, which then frees them; without it they would be
    // freed twice. The empty groups E and F stand before and between filled ones, so the check
    // must also cope with an empty head.
    CGChain all(groups({group("E"), groupWith("A", a.get()).release(), group("F"),
                        groupWith("B", b.get()).release(), gc.release()}));
    EXPECT_EQ((std::pair<unsigned, int>{26, 57}),
              errorOf([&] { checkCGsForPartition(all.get(), nullptr); }));

    // C gets an interface of a node of B: every group is reached.
    CGInfo* groupC = all.get();
    while (std::strcmp(groupC->name, "C") != 0) groupC = groupC->next;
    // `gc` gave its group away above, which is why C was looked up by name in the chain before
    // this call.
    addNetIfToCG(groupC, bridge.get());
    EXPECT_EQ((std::pair<unsigned, int>{0, 0}),
              errorOf([&] { checkCGsForPartition(all.get(), nullptr); }));
    // The check leaves its mark set in changeFlags, on the empty groups E and F too. Code that
    // reads these flags after the check has to allow for that bit.
    for (CGInfo* g = all.get(); g != nullptr; g = g->next)
        EXPECT_NE(0u, g->changeFlags & kCGReachedMark) << g->name;

    EXPECT_EQ((std::pair<unsigned, int>{0, 0}),
              errorOf([] { checkCGsForPartition(nullptr, nullptr); }));
    // Groups without members do not make a partition by themselves: with no interfaces in the
    // domain either, there is nothing that needs to be reached.
    CGChain onlyEmpty(groups({group("E"), group("F")}));
    EXPECT_EQ((std::pair<unsigned, int>{0, 0}),
              errorOf([&] { checkCGsForPartition(onlyEmpty.get(), nullptr); }));
}

// A node reaches the others only through an interface in a group: one whose
// interfaces are all outside the groups (excluded duplicates, no address)
// leaves the domain partitioned, while removed interfaces are no node's.
TEST(CGList, PartitionCheckCountsNodesOutsideEveryGroup) {
    IfChain members(
        chain({{0x11, "e0", "1.0.0.1", "1.0.0.0", "A"}, {0x22, "e0", "1.0.0.2", "1.0.0.0", "A"}}));
    CGChain a = groupWith("A", members.get());
    struct Case {
        const char* what;
        // In these rows the word after the group name is the heartbeat word, and the last one is
        // the change flag; 2 there marks a removed interface, which the check leaves out of the
        // nodes it must reach.
        std::vector<If> others;  // interfaces of the domain besides A's members
        std::pair<unsigned, int> error;
    } cases[] = {
        {"every node in a group", {}, {0, 0}},
        {"a node with a second interface outside the groups",
         {{0x22, "e1", "9.0.0.2", "9.0.0.0"}},
         {0, 0}},
        {"a node with no interface in a group",
         {{0x33, "e0", "1.0.0.1", "1.0.0.0", nullptr, 1 | kHbExcludedDuplicate}},
         {26, 57}},
        {"a node whose one interface has no address", {{0x33, "e0", "", ""}}, {26, 57}},
        {"a removed interface",
         {{0x33, "e0", "3.0.0.3", "3.0.0.0", nullptr, 1, 1, nullptr, 2}},
         {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The domain chain gets fresh records for A's two interfaces, separate from the ones in
        // the member list. The check therefore has to connect them by their contents, such as the
        // node id, and not by pointer.
        std::vector<If> all = {{0x11, "e0", "1.0.0.1", "1.0.0.0", "A"},
                               {0x22, "e0", "1.0.0.2", "1.0.0.0", "A"}};
        all.insert(all.end(), c.others.begin(), c.others.end());
        IfChain domain(chain(all));
        // The same group A goes through all the cases, so a reached mark left by one call must not
        // influence the next: a refused case follows two accepted ones, and an accepted one comes
        // last.
        EXPECT_EQ(c.error, errorOf([&] { checkCGsForPartition(a.get(), domain.get()); }));
    }
    // Two nodes and no group with members: neither reaches the other; one
    // node alone needs none.
    IfChain two(chain({{0x11, "e0", "", ""}, {0x22, "e0", "", ""}}));
    EXPECT_EQ((std::pair<unsigned, int>{26, 57}),
              errorOf([&] { checkCGsForPartition(nullptr, two.get()); }));
    // Two interfaces, but both on node 0x11, so the domain has a single node. The check counts
    // nodes, not interfaces, and one node cannot be cut off from itself.
    IfChain one(chain({{0x11, "e0", "", ""}, {0x11, "e1", "", ""}}));
    EXPECT_EQ((std::pair<unsigned, int>{0, 0}),
              errorOf([&] { checkCGsForPartition(nullptr, one.get()); }));
}

// The merge on lists of the tree and changes.
struct Merge {
    // Takes ownership of both chains. The destructor frees whatever the two pointers hold after
    // the merge, so a test must not free the lists or keep them in an IfChain or CGChain.
    Merge(NetIfInfo* current, CGInfo* currentGroups) : interfaces(current), list(currentGroups) {}
    ~Merge() {
        freeNetIfInfo(interfaces);
        freeCGInfo(list);
    }
    // Passes the addresses of the heads because the merge may change them, down to null after an
    // error. The change lists are handed over with the call and are not freed here; either may be
    // null.
    std::pair<unsigned, int> run(NetIfInfo* changes, CGInfo* groupChanges) {
        return errorOf([&] { mergeTopology(&interfaces, &list, changes, groupChanges, steps); });
    }
    NetIfInfo* interfaces;
    CGInfo* list;
    Steps steps;
};

TEST(TopologyMerge, NewInterfaceFittingNoGroupGetsTheNextNumber) {
    // CG1 on 10.1/16, CG2 on 10.2/16, CGx user-named; all on nodes 0x11, 0x22.
    Merge m(chain({{0x11, "eth0", "10.1.0.1", "10.1.0.0", "CG1"},
                   {0x22, "eth0", "10.1.0.2", "10.1.0.0", "CG1"},
                   {0x11, "eth1", "10.2.0.1", "10.2.0.0", "CG2"},
                   {0x22, "eth1", "10.2.0.2", "10.2.0.0", "CG2"},
                   {0x11, "eth2", "10.3.0.1", "10.3.0.0", "CGx"},
                   {0x22, "eth2", "10.3.0.2", "10.3.0.0", "CGx"}}),
            groups({group("CG1"), group("CG2"), group("CGx")}));
    // Node 0x33 brings 10.4/16 (no group fits) and 10.1/16 (CG1 fits).
    EXPECT_EQ((std::pair<unsigned, int>{0, 0}),
              m.run(chain({{0x33, "eth3", "10.4.0.3", "10.4.0.0", nullptr, 1, 1, nullptr, 1},
                           {0x33, "eth0", "10.1.0.3", "10.1.0.0", nullptr, 1, 1, nullptr, 1}}),
                    nullptr));
    // CG1 and CG2 exist and CGx carries no number, so the next automatic name is CG3. The
    // interface had no group name before; the merge wrote it into the record.
    EXPECT_EQ("CG3", groupOf(find(m.interfaces, 0x33, "eth3")));
    EXPECT_EQ("CG1", groupOf(find(m.interfaces, 0x33, "eth0")));
    const CGInfo* cg3 = findGroup(m.list, "CG3");
    ASSERT_NE(nullptr, cg3);
    EXPECT_EQ(1u, cg3->changeFlags);
    EXPECT_EQ(0u, cg3->resourceHandle.header) << "a handle comes when it is recorded";
    EXPECT_EQ((std::vector<uint32_t>{4, 1, 1, 1, 1}),
              (std::vector<uint32_t>{cg3->sensitivity, cg3->period, cg3->useBroadcast,
                                     cg3->useSourceRouting, cg3->priority}));
    EXPECT_EQ(nullptr, cg3->nimPathName);
    // Members are shown as decimal node id and interface name: 0x11 is 17, 0x22 is 34 and 0x33 is
    // 51.
    EXPECT_EQ((std::vector<std::string>{"17/eth0", "34/eth0", "51/eth0"}),
              members(findGroup(m.list, "CG1")));
    // The number after each name is the group's change flags. CG1 gained a member and still shows
    // 0, so a new member does not mark a group as changed; CG3 shows 1 as a new group.
    EXPECT_EQ((std::vector<std::string>{"CG1:0", "CG2:0", "CGx:0", "CG3:1"}), groupStates(m.list));
    // CG3 shares a node with CG1 only: the connectivity test was asked of
    // the others (and, refusing, kept it apart).
    EXPECT_EQ((std::vector<std::string>{"CG3~CG2", "CG3~CGx"}), m.steps.tests);
}

TEST(TopologyMerge, AutomaticGroupWithoutMembersRemovedOthersStay) {
    // CG2's only members go away; CGnet never had any; CG4 is only named by
    // an interface that does not heartbeat.
    Merge m(chain({{0x11, "eth0", "10.1.0.1", "10.1.0.0", "CG1"},
                   {0x22, "eth0", "10.1.0.2", "10.1.0.0", "CG1"},
                   {0x11, "eth1", "10.2.0.1", "10.2.0.0", "CG2"},
                   {0x22, "eth1", "10.2.0.2", "10.2.0.0", "CG2"},
                   {0x22, "eth5", "10.5.0.2", "10.5.0.0", "CG4", 0}}),
            groups({group("CG1"), group("CG2"), group("CGnet"), group("CG4")}));
    // A removal needs just the node, the interface name and the flag 2; the address, subnet and
    // group are null. The merge finds the existing record by node and name.
    EXPECT_EQ((std::pair<unsigned, int>{0, 0}),
              m.run(chain({{0x11, "eth1", nullptr, nullptr, nullptr, 0, 1, nullptr, 2},
                           {0x22, "eth1", nullptr, nullptr, nullptr, 0, 1, nullptr, 2}}),
                    nullptr));
    // CG2 is marked 2 for removal but stays in the list. CGnet is empty too and is kept since its
    // name is not an automatic one. CG4 has an automatic name, but eth5 still refers to it, so it
    // gets 8 instead of 2.
    EXPECT_EQ((std::vector<std::string>{"CG1:0", "CG2:2", "CGnet:0", "CG4:8"}),
              groupStates(m.list));
    // Removed interfaces also remain in the chain with the flag 2, so code that walks the merged
    // list must look at the flag before it treats a record as present.
    EXPECT_EQ(2u, find(m.interfaces, 0x11, "eth1")->changeFlags);
    EXPECT_EQ(2u, find(m.interfaces, 0x22, "eth1")->changeFlags);
}

TEST(TopologyMerge, DuplicateAddressesExcludedBothWaysAndGivenNoGroup) {
    // Two nodes with 192.168.5.9; an older duplicate mark with no duplicate
    // left is cleared.
    Merge m(chain({{0x11, "eth0", "10.1.0.1", "10.1.0.0", "CG1"},
                   {0x22, "eth0", "10.1.0.2", "10.1.0.0", "CG1", 1 | kHbExcludedDuplicate}}),
            groups({group("CG1")}));
    EXPECT_EQ(
        (std::pair<unsigned, int>{0, 0}),
        m.run(chain({{0x11, "eth1", "192.168.5.9", "192.168.5.0", nullptr, 1, 1, nullptr, 1},
                     {0x22, "eth1", "192.168.5.9", "192.168.5.0", nullptr, 1, 1, nullptr, 1}}),
              nullptr));
    for (uint64_t node : {0x11, 0x22}) {
        const NetIfInfo* dup = find(m.interfaces, node, "eth1");
        // The mark is added to the word and the heartbeat value 1 stays beneath it, so clearing
        // the mark later restores the earlier setting.
        EXPECT_EQ(1 | kHbExcludedDuplicate, dup->heartbeatActive) << node;
        EXPECT_EQ("", groupOf(dup)) << "given up";
        EXPECT_EQ(1u, dup->changeFlags);
    }
    // This record came in with the mark, but no other interface has 10.1.0.2. The merge takes the
    // mark off and sets the flag 4 itself, though no change for the interface was passed in.
    const NetIfInfo* cleared = find(m.interfaces, 0x22, "eth0");
    EXPECT_EQ(1u, cleared->heartbeatActive);
    EXPECT_EQ(4u, cleared->changeFlags) << "its mark changed: recorded";
    EXPECT_EQ(0u, find(m.interfaces, 0x11, "eth0")->changeFlags);
    EXPECT_EQ((std::vector<std::string>{"CG1:0"}), groupStates(m.list));
}

TEST(TopologyMerge, ChangedAddressLeavesTheGroupItNoLongerFits) {
    Merge m(chain({{0x11, "eth0", "10.1.0.1", "10.1.0.0", "CG1"},
                   {0x22, "eth0", "10.1.0.2", "10.1.0.0", "CG1"},
                   {0x33, "eth0", "10.1.0.3", "10.1.0.0", "CG1"}}),
            groups({group("CG1")}));
    // 0x33 moves to 10.7/16: it leaves CG1 for a new group that shares no
    // node with CG1, so the partition check refuses the change.
    EXPECT_EQ(
        (std::pair<unsigned, int>{26, 57}),
        m.run(chain({{0x33, "eth0", "10.7.0.3", "10.7.0.0", nullptr, 1, 1, nullptr, 4}}), nullptr));
    EXPECT_EQ(nullptr, m.interfaces) << "everything freed";
    // After an error the merge has freed both lists and set the callers' pointers to null. The
    // null matters: ~Merge frees the same pointers again.
    EXPECT_EQ(nullptr, m.list);
}

TEST(TopologyMerge, ChangedAddressMovesToANewGroupThatReachesTheOthers) {
    Merge m(chain({{0x11, "eth0", "10.1.0.1", "10.1.0.0", "CG1"},
                   {0x22, "eth0", "10.1.0.2", "10.1.0.0", "CG1"},
                   {0x22, "eth1", "10.2.0.2", "10.2.0.0", "CG2"},
                   {0x33, "eth1", "10.2.0.3", "10.2.0.0", "CG2"}}),
            groups({group("CG1"), group("CG2")}));
    // 0x33 eth1 leaves 10.2/16 for 10.8/16; the connectivity test passes,
    // so the new group joins CG1 (no common node) instead of standing alone.
    m.steps.passing = 1;
    EXPECT_EQ(
        (std::pair<unsigned, int>{0, 0}),
        m.run(chain({{0x33, "eth1", "10.8.0.3", "10.8.0.0", nullptr, 1, 1, nullptr, 4}}), nullptr));
    // CG2 shares no node with the new group either, but is not tested: the first passing test,
    // with CG1, settles the matter. The new group appears under its would-be name CG3 even though
    // it does not survive.
    EXPECT_EQ((std::vector<std::string>{"CG3~CG1"}), m.steps.tests);
    EXPECT_EQ("CG1", groupOf(find(m.interfaces, 0x33, "eth1")));
    EXPECT_EQ((std::vector<std::string>{"17/eth0", "34/eth0", "51/eth1"}),
              members(findGroup(m.list, "CG1")));
    // CG2 kept 0x22 alone: still an automatic group with a member.
    EXPECT_EQ((std::vector<std::string>{"CG1:0", "CG2:0"}), groupStates(m.list));
}

TEST(TopologyMerge, GroupChangesMergedAndAppended) {
    Merge m(chain({{0x11, "eth0", "10.1.0.1", "10.1.0.0", "CGa"},
                   {0x22, "eth0", "10.1.0.2", "10.1.0.0", "CGa"}}),
            groups({group("CGa"), group("CGb")}));
    // The flag chooses what the merge does with a group record: 4 replaces the values of the group
    // of that name, 2 marks it removed and 1 adds it. Every value here differs from those expected
    // of a new automatic group, so a value left uncopied is likely to show.
    CGInfo* change = allocCGInfo("CGa", 4, nullptr, 8, 2, 0, 0, "/opt/nim", "-x", 5);
    CGInfo* removal = allocCGInfo("CGb", 2, nullptr, 4, 1, 1, 1, nullptr, nullptr, 1);
    CGInfo* fresh = allocCGInfo("CGc", 1, nullptr, 4, 1, 1, 1, nullptr, nullptr, 1);
    EXPECT_EQ((std::pair<unsigned, int>{0, 0}), m.run(nullptr, groups({change, removal, fresh})));
    // Known groups keep their place and the new one goes to the end. CGb remains in the list with
    // its removal flag.
    EXPECT_EQ((std::vector<std::string>{"CGa:4", "CGb:2", "CGc:1"}), groupStates(m.list));
    const CGInfo* a = m.list;
    EXPECT_EQ((std::vector<uint32_t>{8, 2, 0, 0, 5}),
              (std::vector<uint32_t>{a->sensitivity, a->period, a->useBroadcast,
                                     a->useSourceRouting, a->priority}));
    EXPECT_STREQ("/opt/nim", a->nimPathName);
    EXPECT_STREQ("-x", a->nimParameters);
    // A change of the group's values does not cost it its members, although the change record
    // itself came with none.
    EXPECT_EQ((std::vector<std::string>{"17/eth0", "34/eth0"}), members(a));
}

TEST(TopologyMerge, ChangeThatSetsTheGroupAndHeartbeatOff) {
    Merge m(chain({{0x11, "eth0", "10.1.0.1", "10.1.0.0", "CG1"},
                   {0x22, "eth0", "10.1.0.2", "10.1.0.0", "CG1"},
                   {0x11, "eth1", "10.2.0.1", "10.2.0.0", "CGuser"},
                   {0x22, "eth1", "10.2.0.2", "10.2.0.0", "CGuser"},
                   {0x33, "eth1", "10.2.0.3", "10.2.0.0", "CGuser"}}),
            groups({group("CG1"), group("CGuser")}));
    // 0x22 eth0 is put into CGuser by hand (flag 8); 0x33 eth1 stops
    // heartbeating.
    EXPECT_EQ((std::pair<unsigned, int>{0, 0}),
              m.run(chain({{0x22, "eth0", "10.1.0.2", "10.1.0.0", "CGuser", 1, 1, nullptr, 4 | 8},
                           {0x33, "eth1", "10.2.0.3", "10.2.0.0", nullptr, 0, 1, nullptr, 4}}),
                    nullptr));
    // Moving 0x22 eth0 leaves node 0x11 alone in CG1. The domain stays whole because 0x11 is also
    // in CGuser through eth1.
    EXPECT_EQ((std::vector<std::string>{"17/eth0"}), members(findGroup(m.list, "CG1")));
    // Node 34 is in CGuser twice, which matchNetIfToCGList would refuse with -1; a group set by
    // hand is taken without that rule. The members follow the order of the interface chain, hence
    // eth0 of 34 first.
    EXPECT_EQ((std::vector<std::string>{"34/eth0", "17/eth1", "34/eth1"}),
              members(findGroup(m.list, "CGuser")));
    EXPECT_EQ(12u, find(m.interfaces, 0x22, "eth0")->changeFlags);
    // 0x33 has no member in either group now, yet the merge succeeded: a node whose one interface
    // does not heartbeat is not counted as cut off.
    EXPECT_EQ("CGuser", groupOf(find(m.interfaces, 0x33, "eth1"))) << "kept, not heartbeating";
    EXPECT_EQ((std::vector<std::string>{"CG1:0", "CGuser:8"}), groupStates(m.list));
}

TEST(TopologyFiles, TextsAndRefusedValues) {
    TopologyDomain d{"dom1", "AbCdEfGhIjKlMnOpQrStUv", 2, 12347, 5000, 30, 0};
    EXPECT_EQ("CLUSTER_NAME dom1\nCLUSTER_ID AbCdEfGhIjKlMnOpQrStUv\nNODE_NUMBER 2\n",
              clusterInfoText(d));
    // The pinned regions are a set of bits: 1 gives TEXT, 6 gives DATA STACK, and 7 gives all
    // three names in that order. 0 stands for no choice and is written as DEFAULT.
    const struct {
        uint32_t pin;
        const char* line;
    } pins[] = {
        {0, "PIN DEFAULT"}, {1, "PIN TEXT"}, {6, "PIN DATA STACK"}, {7, "PIN TEXT DATA STACK"}};
    for (const auto& p : pins) {
        d.tsPinnedRegions = p.pin;
        EXPECT_EQ(std::string("REALM CLUSTER\nENVIRONMENT cfgmgr\nPORT 12347\nFIXED_PRI 30\n") +
                      p.line + "\nLOGFILELEN 5000\n",
                  hatsInfoText(d));
    }
    const std::pair<unsigned, int> refused{0x1000f, 30};
    // A line break would start a further line in the text and so add a setting, which is why a bad
    // name is refused rather than quoted or cut.
    for (const char* name : {"x;touch /tmp/p", "..", "a\nb"}) {
        d.name = name;
        EXPECT_EQ(refused, errorOf([&] { clusterInfoText(d); })) << name;
    }
    // Puts the valid name back; otherwise the refusals expected below could come from the name and
    // would say nothing about the id.
    d.name = "dom1";
    // Resource id texts hold '+' and '_'.
    for (const char* id : {"+bCdEfGhIjKlMnOpQrSt_v", "3-x.y"}) {
        d.id = id;
        EXPECT_EQ(std::string("CLUSTER_NAME dom1\nCLUSTER_ID ") + id + "\nNODE_NUMBER 2\n",
                  clusterInfoText(d));
        EXPECT_EQ(std::string("/var/qv/") + id + "/cfg/hats.info", domainCfgPath(id, "hats.info"));
    }
    for (const char* id : {"../etc", "a b", "", "..", "a\"b", "a'b", "a/b"}) {
        d.id = id;
        // The id is used both as a value in a text and as a directory in a path, so both functions
        // check it themselves and neither depends on the other having been called.
        EXPECT_EQ(refused, errorOf([&] { clusterInfoText(d); })) << id;
        EXPECT_EQ(refused, errorOf([&] { domainCfgPath(id, "hats.info"); })) << id;
    }

    // Topology texts: a bad group name, address, interface name or module
    // text is refused; an interface of a node outside the map is left out.
    Steps steps;
    // A null `expected` means that the whole text is refused, while an empty one means that the
    // text is written without an ADAPTER line, as for node 0x99, which has no number in the map.
    const struct {
        If netIf;
        const char* groupName;
        const char* nimParameters;
        const char* expected;  // the ADAPTER line, or none when refused
    } cases[] = {
        {{0x11, "eth0", "10.1.0.1", "10.1.0.0"}, "CG1", "-p 2", "ADAPTER 10.1.0.1 eth0 1 CG1\n"},
        {{0x11, "eth0:1", "fe80::1:2", "fe80::"},
         "CG1",
         nullptr,
         "ADAPTER fe80::1:2 eth0:1 1 CG1\n"},
        {{0x99, "eth0", "10.1.0.1", "10.1.0.0"}, "CG1", nullptr, ""},
        {{0x11, "eth0", "10.1.0.1", "10.1.0.0"}, "CG\n1", nullptr, nullptr},
        {{0x11, "eth0", "10.1.0.1 x", "10.1.0.0"}, "CG1", nullptr, nullptr},
        {{0x11, "eth 0", "10.1.0.1", "10.1.0.0"}, "CG1", nullptr, nullptr},
        {{0x11, "a/b", "10.1.0.1", "10.1.0.0"}, "CG1", nullptr, nullptr},
        {{0x11, "eth0", "10.1.0.1", "10.1.0.0"}, "CG1", "-p\n2", nullptr},
    };
    for (const auto& c : cases) {
        IfChain n(make(c.netIf));
        // The module path consists of blanks and comes out empty after NETWORK_NIM_EXEC. The
        // numbers 4, 1, 1, 0 become sensitivity, frequency, broadcast and source routing in the
        // expected text.
        CGChain g(allocCGInfo(c.groupName, 0, nullptr, 4, 1, 1, 0, "   ", c.nimParameters, 1));
        addNetIfToCG(g.get(), n.get());
        std::string text;
        const auto error = errorOf([&] { text = topologyInfoText(g.get(), steps); });
        if (c.expected == nullptr) {
            EXPECT_EQ(refused, error) << c.netIf.name << " " << c.groupName;
            continue;
        }
        EXPECT_EQ(std::string("NETWORK_NAME CG1\nNETWORK_TYPE mixed\nNETWORK_FREQ 1\n"
                              "NETWORK_SENS 4\nNETWORK_SRC_ROUTING 0\nNETWORK_BCAST 1\n"
                              "NETWORK_NIM_EXEC \nNETWORK_NIM_PAR ") +
                      (c.nimParameters ? c.nimParameters : "") + "\n" + c.expected,
                  text)
            << c.netIf.name;
    }
}

}  // namespace
