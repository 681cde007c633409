// The interface and group records through a domain's journal at their
// fixed paths (the program runs inside the sandbox): records made by
// updateNetIfInfo and updateCGInfo, applied and committed by another
// node's journal, read back by getNetIfInfo and getCGInfo, whole and by
// the class's selections; then changed and removed the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "CGList.h"
#include "CommunicationGroupRccp.h"
#include "NetworkInterfaceRccp.h"
#include "cdb_fixture.h"
#include "qvtest/testsupport.h"
#include "rmf/RMClasses.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

namespace {

// Both journals live on one machine, so each gets an id of its own and with it a separate
// directory tree under /var/qv; SetUp creates the two trees and hands the ids to the two RMVerUpd
// objects.
const std::string kId = "NiCgRoUnDtRiPaBcDeFgHi";
const std::string kPeerId = "NiCgPeErNoDeAbCdEfGhIj";
// These two must agree with the "class 3" and "class 4" lines of kDescription, since the tests
// pass them to updateNetIfInfo and updateCGInfo.
constexpr unsigned short kNetIfClassId = 3;
constexpr unsigned short kGroupClassId = 4;

const char kDescription[] = R"(
rm 1 TestRM
class 3 Zyb.NetworkInterface
class 4 Zyb.CommunicationGroup
map 3 1 1 3
map 4 1 1 3
)";

// Both journals are built from this one table, with its length given as a literal 2 in SetUp; a
// class added here needs that count raised as well.
telk_rmf::RMVuObject kObjects[] = {{telk_rmf::kRmVuClass, 1, &kNetIfClassDef},
                                   {telk_rmf::kRmVuClass, 4, &kCommGroupClassDef}};

// A null string prints as "-" and an empty one as nothing, which keeps the two apart: the empty
// device name of ptp0 shows up as two spaces in a row. The handle is left out because it is made
// at run time and cannot be written into an expected text.
std::string describe(const NetIfInfo* n) {
    auto t = [](const char* s) { return std::string(s != nullptr ? s : "-"); };
    return t(n->name) + " " + std::to_string(n->nodeId) + " " + std::to_string(n->variety) + " " +
           t(n->ipAddress) + " " + t(n->subnetMask) + " " + t(n->subnet) + " " + t(n->dstAddress) +
           " " + t(n->deviceName) + " " + t(n->commGroup) + " " +
           std::to_string(n->heartbeatActive);
}

// In name order: the table keeps its rows in the order of their handles.
std::vector<std::string> describeAll(const NetIfInfo* chain) {
    std::vector<std::string> out;
    for (; chain != nullptr; chain = chain->next) out.push_back(describe(chain));
    std::sort(out.begin(), out.end());
    return out;
}

// The name has to be non-null here, while the two nim strings may be null and then print as "-".
// The rows keep the order of the chain.
std::vector<std::string> describeGroups(const CGInfo* chain) {
    std::vector<std::string> out;
    for (; chain != nullptr; chain = chain->next)
        out.push_back(std::string(chain->name) + " " + std::to_string(chain->sensitivity) + " " +
                      std::to_string(chain->period) + " " + std::to_string(chain->useBroadcast) +
                      " " + std::to_string(chain->useSourceRouting) + " " +
                      (chain->nimPathName != nullptr ? chain->nimPathName : "-") + " " +
                      (chain->nimParameters != nullptr ? chain->nimParameters : "-") + " " +
                      std::to_string(chain->priority));
    return out;
}

class RecordsThroughTheJournal : public ::testing::Test {
  protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C.UTF-8");
        // Leftovers of an earlier run are removed first, so both journals start without records.
        // The steps are joined with &&, so one that fails gives a non-zero status and ends SetUp.
        ASSERT_EQ(0, qvtest::shell("rm -rf /var/qv/" + kId + " /var/qv/" + kPeerId +
                                   " && mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc "
                                   "/var/qv/IW/soc/mc /var/qv/IW/registry/local_tree /var/qv/" +
                                   kId + "/cfg /var/qv/" + kId + "/registry/local_tree /var/qv/" +
                                   kPeerId + "/cfg /var/qv/" + kPeerId +
                                   "/registry/local_tree && chmod 0755 /var/qv/IW/lck/mc")
                         .status);
        ASSERT_TRUE(mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb"));
        rmcp = new telk_rmf::RMRmcp("TestRM", 1, nullptr, 0, 1);
        update = new telk_rmf::RMVerUpd(kObjects, 2, rmcp, kId.c_str(), nullptr);
        peer = new telk_rmf::RMVerUpd(kObjects, 2, rmcp, kPeerId.c_str(), nullptr);
    }
    void TearDown() override {
        // The journals were given the rmcp pointer, so they go before it. After a SetUp that
        // stopped early the pointers are still null, and delete does nothing.
        delete peer;
        delete update;
        delete rmcp;
    }
    // What this node recorded, applied and committed by the peer's journal.
    void deliver() {
        void* buffer = nullptr;
        unsigned length = 0;
        update->getUpdates(&buffer, &length);
        ASSERT_NE(nullptr, buffer);
        // The bytes are copied out before clearUpdates, so what the peer applies does not hang on
        // the journal's own buffer. The clear then leaves the next deliver() only the changes
        // recorded after this one.
        std::vector<unsigned char> sent(static_cast<unsigned char*>(buffer),
                                        static_cast<unsigned char*>(buffer) + length);
        update->clearUpdates();
        peer->getTree()->mountTree();
        peer->applyUpdates(sent.data());
        peer->commitUpdates(nullptr);
        peer->getTree()->unmountTree();
    }
    // Reads the peer's tree, never the sender's, so a row appears here only once deliver() has
    // carried it over. An empty selection is passed on as null and yields every row.
    std::vector<std::string> interfaces(const std::string& selection) {
        NetIfInfo* list = nullptr;
        getNetIfInfo(&list, peer->getTree(), selection.empty() ? nullptr : selection.c_str());
        std::vector<std::string> out = describeAll(list);
        freeNetIfInfo(list);
        return out;
    }

    telk_rmf::RMRmcp* rmcp = nullptr;
    telk_rmf::RMVerUpd* update = nullptr;
    telk_rmf::RMVerUpd* peer = nullptr;
};

TEST_F(RecordsThroughTheJournal, DefinedChangedAndRemoved) {
    NetIfInfo* a =
        allocNetIfInfo("eth0", 1, nullptr, 0x11, 1, "10.1.0.1", "255.255.0.0", "10.1.0.0",
                       "10.9.9.9", "eth0", "net\"1", 1 | kHbInterfaceDown, 0, -1, 0);
    NetIfInfo* b = allocNetIfInfo("ptp0", 1, nullptr, 0x22, 2, "10.9.0.1", "255.255.255.255",
                                  "10.9.0.1", "10.9.0.2", nullptr, "net\"1", 1, 0, -1, 0);
    // Linked into one chain, so that a single updateNetIfInfo call records both interfaces.
    a->next = b;
    CGInfo* g = allocCGInfo("net\"1", 1, nullptr, 4, 1, 1, 1, nullptr, "-a -b", 1);
    updateCGInfo(g, update, kGroupClassId);
    updateNetIfInfo(a, update, kNetIfClassId);
    EXPECT_NE(0u, a->resourceHandle.header) << "a handle made for the new record";
    EXPECT_NE(0u, g->resourceHandle.header);
    deliver();

    // The far end is kept only for point-to-point; an absent device name
    // reads back empty.
    EXPECT_EQ((std::vector<std::string>{
                  "eth0 17 1 10.1.0.1 255.255.0.0 10.1.0.0 - eth0 net\"1 " +
                      std::to_string(1 | kHbInterfaceDown),
                  "ptp0 34 2 10.9.0.1 255.255.255.255 10.9.0.1 10.9.0.2  net\"1 1"}),
              interfaces(""));
    // A name holding a quote is one literal of the selection.
    EXPECT_EQ(2u, interfaces(netIfGroupSelection("net\"1")).size());
    // "net" is what a name cut at its quote would leave, and also a prefix of the real one; no row
    // may match it.
    EXPECT_EQ(0u, interfaces(netIfGroupSelection("net")).size());
    // Both interfaces name the group, but only ptp0 is on node 0x22 (34 in the expected rows).
    EXPECT_EQ(1u, interfaces(netIfGroupNodeSelection("net\"1", 0x22)).size());
    // The handle filled into b on the sending side finds the row at the peer, so it travels with
    // the record.
    ASSERT_EQ(1u, interfaces(netIfHandleSelection(&b->resourceHandle)).size());
    // Were the quotes inside the text to end the literal, the condition would read as eth0 or ptp0
    // and match both rows; taken as one odd name it matches none.
    EXPECT_EQ(0u, interfaces(netIfNameSelection("eth0\" || Name == \"ptp0")).size());

    CGInfo* groups = nullptr;
    getCGInfo(&groups, peer->getTree(), quotedSelection("Name", "net\"1").c_str());
    EXPECT_EQ((std::vector<std::string>{"net\"1 4 1 1 1 - -a -b 1"}), describeGroups(groups));
    ASSERT_NE(nullptr, groups);
    EXPECT_EQ(0,
              std::memcmp(&groups->resourceHandle, &g->resourceHandle, sizeof g->resourceHandle));
    freeCGInfo(groups);

    // A change and a removal in one update.
    a->changeFlags = 4;
    // The record held 1 plus kHbInterfaceDown; merging in 0 clears the 1 and keeps the down bit,
    // so kHbInterfaceDown alone is expected below.
    a->heartbeatActive = mergeHeartbeatActive(a->heartbeatActive, 0);
    // With flag 2 the record is removed, with 4 it is changed. b is still linked behind a, so one
    // call records the change of eth0 and the removal of ptp0.
    b->changeFlags = 2;
    g->changeFlags = 4;
    g->priority = 7;
    // The record owns its strings on the C heap, hence free and strdup; freeCGInfo at the end
    // releases the new path.
    std::free(g->nimPathName);
    g->nimPathName = strdup("/usr/sbin/telk/bin/nim");
    updateNetIfInfo(a, update, kNetIfClassId);
    updateCGInfo(g, update, kGroupClassId);
    deliver();
    EXPECT_EQ((std::vector<std::string>{"eth0 17 1 10.1.0.1 255.255.0.0 10.1.0.0 - eth0 net\"1 " +
                                        std::to_string(kHbInterfaceDown)}),
              interfaces(""));
    getCGInfo(&groups, peer->getTree(), nullptr);
    EXPECT_EQ((std::vector<std::string>{"net\"1 4 1 1 1 /usr/sbin/telk/bin/nim -a -b 7"}),
              describeGroups(groups));
    freeCGInfo(groups);

    g->changeFlags = 2;
    updateCGInfo(g, update, kGroupClassId);
    deliver();
    // Nothing here resets groups after the free above, so the null expected next relies on
    // getCGInfo storing it when no group is left.
    getCGInfo(&groups, peer->getTree(), nullptr);
    EXPECT_EQ(nullptr, groups);
    freeNetIfInfo(a);
    freeCGInfo(g);
}

}  // namespace
