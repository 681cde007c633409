// The interface harvest without a daemon: the comparison of two listings,
// the merge of a node's stored interfaces with harvested ones, the records
// a listing gives and the listing of this host's own interfaces.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "DomainModel.h"
#include "NetworkInterfaceRccp.h"

namespace {

struct Entry {
    Entry(std::string n, int fam = AF_INET, int f = IFF_UP | IFF_RUNNING,
          std::string a = "10.1.0.5", std::string m = "255.255.255.0", std::string d = "")
        : name(std::move(n)),
          family(fam),
          flags(f),
          address(std::move(a)),
          mask(std::move(m)),
          dst(std::move(d)) {}
    std::string name;
    int family;
    int flags;
    std::string address;
    std::string mask;
    std::string dst;
};

// Fields that Entry does not carry, such as logicalId and networkId, stay as allocNetIfBlock set
// them, so two blocks made from equal entries differ in nothing. The caller owns the block.
NetIfList* make(const Entry& e) {
    NetIfList* n = allocNetIfBlock(e.name.c_str(), e.family);
    n->flags = e.flags;
    std::snprintf(n->ipAddress, sizeof n->ipAddress, "%s", e.address.c_str());
    std::snprintf(n->subnetMask, sizeof n->subnetMask, "%s", e.mask.c_str());
    std::snprintf(n->dstAddress, sizeof n->dstAddress, "%s", e.dst.c_str());
    return n;
}

// A chain in the order given.
NetIfList* chain(std::initializer_list<Entry> entries) {
    NetIfList* head = nullptr;
    // tail points at the link to fill next, first head and then each block's next, so the first
    // entry needs no special case and no entries give a null list.
    NetIfList** tail = &head;
    for (const Entry& e : entries) {
        *tail = make(e);
        tail = &(*tail)->next;
    }
    return head;
}

// Owns a whole chain and frees it at the end of the scope, also when an assertion leaves the test
// early. It must not be copied, since both copies would free the same list.
struct ListHolder {
    NetIfList* list;
    ~ListHolder() { freeNetIfList(list); }
};

TEST(HarvestCompare, EveryComparedFieldCountsAndTheOrderDoesNot) {
    const Entry eth0{"eth0"};
    const Entry eth1{"eth1", AF_INET, IFF_UP, "10.2.0.5", "255.255.0.0"};
    ListHolder base{chain({eth0, eth1})};
    ListHolder reversed{chain({eth1, eth0})};
    EXPECT_EQ(0, cmpNetIfList(base.list, reversed.list));
    EXPECT_EQ(0, cmpNetIfList(nullptr, nullptr));
    // The missing entry is tried from both sides. With the empty list first there is nothing to
    // look up in the other one, so a comparison that only searched for the first list's entries
    // would call them equal.
    ListHolder shorter{chain({eth0})};
    EXPECT_EQ(1, cmpNetIfList(base.list, shorter.list));
    EXPECT_EQ(1, cmpNetIfList(nullptr, shorter.list));

    // Each change touches one field of the first block, eth0, and leaves the length alone: the
    // name becomes eth9, the address 90.1.0.5.
    const std::map<std::string, std::function<void(NetIfList*)>> changes = {
        {"name", [](NetIfList* n) { n->name[3] = '9'; }},
        {"family", [](NetIfList* n) { n->family = AF_INET6; }},
        {"flags", [](NetIfList* n) { n->flags &= ~IFF_UP; }},
        {"address", [](NetIfList* n) { n->ipAddress[0] = '9'; }},
        {"mask", [](NetIfList* n) { std::strcpy(n->subnetMask, "255.255.254.0"); }},
        {"destination", [](NetIfList* n) { std::strcpy(n->dstAddress, "10.1.0.6"); }},
        {"sub-type", [](NetIfList* n) { n->deviceSubType = 3; }},
        {"logical id", [](NetIfList* n) { n->logicalId = 4; }},
        {"network id", [](NetIfList* n) { n->networkId = 5; }},
    };
    for (const auto& [what, change] : changes) {
        // A new list for each change, so that a difference comes from this change alone and not
        // from an earlier one.
        ListHolder other{chain({eth0, eth1})};
        change(other.list);
        EXPECT_EQ(1, cmpNetIfList(base.list, other.list)) << what;
        EXPECT_EQ(1, cmpNetIfList(other.list, base.list)) << what;
    }
    ListHolder named{chain({eth0, eth1})};
    named.list->deviceName = strdup("ent0");
    EXPECT_EQ(0, cmpNetIfList(base.list, named.list)) << "the device name is not compared";
}

TEST(HarvestRecords, LoopbackLeftOutStateAndSubnetDerived) {
    // The four entries cover a loopback, an up interface, a down one and a point-to-point one.
    // ptp0 has IFF_UP without IFF_RUNNING and is still expected without the down bit.
    ListHolder list{chain(
        {{"lo", AF_INET, IFF_UP | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"},
         {"eth0"},
         {"eth1", AF_INET, 0, "10.2.0.5", "255.255.0.0"},
         {"ptp0", AF_INET, IFF_UP | IFF_POINTOPOINT, "10.3.0.1", "255.255.255.255", "10.3.0.2"}})};
    NetIfInfo* records = harvestedNetIfInfo(list.list, 0x1234);
    struct Want {
        const char* name;
        uint32_t variety;
        uint32_t heartbeat;
        const char* subnet;
        const char* dst;
    };
    const Want want[] = {{"eth0", 1, 1, "10.1.0.0", ""},
                         {"eth1", 1, kHbInterfaceDown | 1, "10.2.0.0", ""},
                         {"ptp0", 2, 1, "10.3.0.1", "10.3.0.2"}};
    NetIfInfo* r = records;
    for (const Want& w : want) {
        // This has to be an ASSERT: with too few records the lines below would read through a null
        // pointer.
        ASSERT_NE(nullptr, r) << w.name;
        EXPECT_STREQ(w.name, r->name);
        EXPECT_EQ(1u, r->changeFlags) << w.name;
        EXPECT_EQ(0x1234u, r->nodeId) << w.name;
        EXPECT_EQ(w.variety, r->variety) << w.name;
        EXPECT_EQ(w.heartbeat, r->heartbeatActive) << w.name;
        EXPECT_STREQ(w.subnet, r->subnet) << w.name;
        // A record without a far end may hold null or an empty string; both pass.
        EXPECT_STREQ(w.dst, r->dstAddress != nullptr ? r->dstAddress : "") << w.name;
        EXPECT_EQ(nullptr, r->commGroup) << w.name;
        r = r->next;
    }
    EXPECT_EQ(nullptr, r);
    freeNetIfInfo(records);
}

// A stored record of node 7 in group "CG1".
NetIfInfo* stored(const char* name, const char* address, const char* mask, const char* subnet,
                  uint32_t heartbeat = 1) {
    // The heartbeat default of 1 equals what an up interface is harvested with, so a stored record
    // differs from its harvest only where a case says so.
    qv_resource_handle_t handle{};
    handle.id.id1 = 0x77;
    return allocNetIfInfo(name, 0, &handle, 7, 1, address, mask, subnet, "", nullptr, "CG1",
                          heartbeat, 0, -1, 0);
}

// Chains the records themselves, without copying, by overwriting their next pointers; a record can
// therefore be in one chain only.
NetIfInfo* link(std::initializer_list<NetIfInfo*> records) {
    NetIfInfo* head = nullptr;
    NetIfInfo** tail = &head;
    for (NetIfInfo* r : records) {
        *tail = r;
        tail = &r->next;
    }
    return head;
}

// Gives "NAME CHANGE ADDRESS/MASK SUBNET [GROUP] up" or "down", where CHANGE is 1 for an added, 2
// for a removed and 4 for a changed interface. Null strings print as nothing, so a record that
// lost its group shows "[]".
std::string describe(const NetIfInfo* r) {
    std::string s = std::string(r->name) + " " + std::to_string(r->changeFlags) + " " +
                    (r->ipAddress != nullptr ? r->ipAddress : "") + "/" +
                    (r->subnetMask != nullptr ? r->subnetMask : "") + " " +
                    (r->subnet != nullptr ? r->subnet : "") + " [" +
                    (r->commGroup != nullptr ? r->commGroup : "") + "] " +
                    ((r->heartbeatActive & kHbInterfaceDown) != 0 ? "down" : "up");
    return s;
}

// Harvests for node 7, the node of the stored records. Only the merged chain is freed here,
// neither input, so a caller must not use store afterwards.
std::string merged(NetIfInfo* store, std::initializer_list<Entry> harvest) {
    ListHolder list{chain(harvest)};
    NetIfInfo* out = mergeHarvest(store, harvestedNetIfInfo(list.list, 7), false);
    std::string text;
    for (NetIfInfo* r = out; r != nullptr; r = r->next) text += describe(r) + "\n";
    freeNetIfInfo(out);
    return text;
}

TEST(HarvestMerge, OnlyDifferencesAreSentWithTheirConsequences) {
    struct Case {
        const char* what;
        // A function rather than a chain, so the records are made when the case runs and handed
        // straight to merged().
        std::function<NetIfInfo*()> store;
        // The entries live as long as the cases array because the braces initialise the member
        // directly. Giving Case a constructor would leave this list dangling.
        std::initializer_list<Entry> harvest;
        const char* want;
    };
    const Entry eth0{"eth0"};
    const Case cases[] = {
        {"unchanged interfaces send nothing",
         [] { return link({stored("eth0", "10.1.0.5", "255.255.255.0", "10.1.0.0")}); },
         {eth0},
         ""},
        {"the down bit alone is a change that keeps the group",
         [] { return link({stored("eth0", "10.1.0.5", "255.255.255.0", "10.1.0.0")}); },
         {{"eth0", AF_INET, 0}},
         "eth0 4 10.1.0.5/255.255.255.0 10.1.0.0 [CG1] down\n"},
        {"a new netmask brings the new subnet and no group",
         [] { return link({stored("eth0", "10.1.1.5", "255.255.255.0", "10.1.1.0")}); },
         {{"eth0", AF_INET, IFF_UP | IFF_RUNNING, "10.1.1.5", "255.255.0.0"}},
         "eth0 4 10.1.1.5/255.255.0.0 10.1.0.0 [] up\n"},
        {"a new netmask of the same subnet keeps the group",
         [] { return link({stored("eth0", "10.1.0.5", "255.255.255.0", "10.1.0.0")}); },
         {{"eth0", AF_INET, IFF_UP | IFF_RUNNING, "10.1.0.5", "255.255.0.0"}},
         "eth0 4 10.1.0.5/255.255.0.0 10.1.0.0 [CG1] up\n"},
        {"a new address in another subnet",
         [] { return link({stored("eth0", "10.1.0.5", "255.255.255.0", "10.1.0.0")}); },
         {{"eth0", AF_INET, IFF_UP | IFF_RUNNING, "10.9.0.5", "255.255.255.0"}},
         "eth0 4 10.9.0.5/255.255.255.0 10.9.0.0 [] up\n"},
        {"a vanished interface is removed, a new one added after it",
         [] {
             // eth0 is unchanged and gives no line. The removed eth1 keeps its stored address and
             // group, and comes before the added eth2.
             return link({stored("eth0", "10.1.0.5", "255.255.255.0", "10.1.0.0"),
                          stored("eth1", "10.2.0.5", "255.255.255.0", "10.2.0.0")});
         },
         {eth0, {"eth2", AF_INET, IFF_UP, "10.4.0.5", "255.255.255.0"}},
         "eth1 2 10.2.0.5/255.255.255.0 10.2.0.0 [CG1] up\n"
         "eth2 1 10.4.0.5/255.255.255.0 10.4.0.0 [] up\n"},
        {"an IPv6 address of a known name is a new interface, not a change",
         [] { return link({stored("eth0", "10.1.0.5", "255.255.255.0", "10.1.0.0")}); },
         {eth0, {"eth0", AF_INET6, IFF_UP, "fd00::5", "ffff:ffff:ffff:ffff::"}},
         "eth0 1 fd00::5/ffff:ffff:ffff:ffff:: fd00:: [] up\n"},
        {"only loopback left: every stored interface is sent as removed",
         [] { return link({stored("eth0", "10.1.0.5", "255.255.255.0", "10.1.0.0")}); },
         {{"lo", AF_INET, IFF_UP, "127.0.0.1", "255.0.0.0"}},
         "eth0 2 10.1.0.5/255.255.255.0 10.1.0.0 [CG1] up\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, merged(c.store(), c.harvest)) << c.what;
}

TEST(HarvestListing, ThisHostsLoopbackIsListedAndNoAliasOrLinkLocal) {
    NetIfList* list = nullptr;
    getNetIfList(&list);
    ListHolder hold{list};
    bool loopback = false;
    for (NetIfList* e = list; e != nullptr; e = e->next) {
        // A colon in the name marks an alias label, such as eth0:1.
        EXPECT_EQ(nullptr, std::strchr(e->name, ':')) << e->name;
        EXPECT_NE(0, std::strncmp(e->ipAddress, "fe80:", 5)) << e->name;
        EXPECT_EQ(nullptr, e->deviceName);
        EXPECT_EQ(-1, e->logicalId);
        // The listing keeps the loopback; it is harvestedNetIfInfo that drops it.
        if (e->family == AF_INET && std::strcmp(e->ipAddress, "127.0.0.1") == 0) {
            loopback = true;
            EXPECT_STREQ("255.0.0.0", e->subnetMask);
            EXPECT_NE(0, e->flags & IFF_UP);
        }
    }
    // Also catches an empty listing, for which the checks in the loop would pass without looking
    // at anything.
    EXPECT_TRUE(loopback);
    // Two listings of an unchanged host compare equal.
    NetIfList* again = nullptr;
    getNetIfList(&again);
    ListHolder holdAgain{again};
    EXPECT_EQ(0, cmpNetIfList(list, again));
}

}  // namespace
