// The hub's node table of the domain, written from the peer-node table of a
// registry tree and changed from the change list, through the real
// node-table library and the real hub (monitord as "qvrmc" of the
// sandbox's subsystem controller, in the peer-domain mode it reads that
// table in).  The library's entry, start and refresh calls pass a shim
// (--wrap) that logs them and can answer "busy" (3).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "HubNodeTable.h"
#include "nodetabs/di_table.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMValues.h"
#include "rvo_cdb.h"
#include "sandbox_support.h"

using Clock = std::chrono::steady_clock;

namespace {

// Guards the call log. arm() also holds it while it resets the rest of the shim's state.
std::mutex g_lock;
std::vector<std::string> g_calls;
// The entry call (1 = the first after the shim was armed) answered busy
// once; 0 none.
int g_busyAt = 0;
// Takes precedence over g_busyAt: while it is set, every entry call answers busy.
bool g_alwaysBusy = false;
// Entry calls since the last arm(), the busy ones included, so g_busyAt = 2 hits the second
// attempt whatever the first returned.
int g_entryCalls = 0;
// A default time_point means "not yet". The first busy answer sets g_busyTime and the first init
// after it sets g_restartTime, so their difference is the pause before the retry.
Clock::time_point g_busyTime{}, g_restartTime{};

void logCall(const std::string& s) {
    std::lock_guard<std::mutex> l(g_lock);
    g_calls.push_back(s);
}

}  // namespace

extern "C" {
// With the linker's --wrap, calls to di_init_table_1 land in __wrap_di_init_table_1, and the
// __real_ name reaches the library's own function. The same holds for the other two pairs.
int __real_di_init_table_1(di_table_op_t operation, di_table_handle_t* handle);
int __real_di_srcn_table_entry_1(di_table_handle_t h, uint64_t id, uint16_t number,
                                 const char* const* names, uint32_t count);
int __real_di_refresh_table_1(di_table_handle_t h);

int __wrap_di_init_table_1(di_table_op_t operation, di_table_handle_t* handle) {
    // Stamped before the real call, so the library's own time is not counted in the pause. Later
    // inits leave the first stamp alone.
    if (g_busyTime != Clock::time_point{} && g_restartTime == Clock::time_point{})
        g_restartTime = Clock::now();
    logCall("init " + std::to_string(int(operation)));
    return __real_di_init_table_1(operation, handle);
}

int __wrap_di_srcn_table_entry_1(di_table_handle_t h, uint64_t id, uint16_t number,
                                 const char* const* names, uint32_t count) {
    ++g_entryCalls;
    if (g_alwaysBusy || g_entryCalls == g_busyAt) {
        logCall("busy");
        if (g_busyTime == Clock::time_point{}) g_busyTime = Clock::now();
        // The library is not called here: the entry never reaches the table, and the log holds
        // "busy" in place of an entry line.
        return DI_EBUSY;
    }
    char text[64];
    std::snprintf(text, sizeof text, "entry 0x%llx %u", static_cast<unsigned long long>(id),
                  number);
    std::string line = text;
    // With a count of 0 the names pointer is never read, so a removal may pass null; its line then
    // ends after the number, as in "entry 0x3003 0".
    for (uint32_t i = 0; i < count; ++i) line += std::string(" ") + names[i];
    logCall(line);
    return __real_di_srcn_table_entry_1(h, id, number, names, count);
}

int __wrap_di_refresh_table_1(di_table_handle_t h) {
    // The real refresh runs first because its return code is part of the log line: "refresh 0"
    // shows that it succeeded.
    const int rc = __real_di_refresh_table_1(h);
    logCall("refresh " + std::to_string(rc));
    return rc;
}
}

namespace {

const char kTreeDir[] = "/var/qv/ntdomain/registry/local_tree";
const char kResources[] = "/Zyb/PeerNode/Resources";

// One row for writeNodes. An id of 0 gives the row an empty NodeIDs array, and empty vectors give
// empty arrays.
struct Node {
    uint64_t id;
    std::vector<uint32_t> numbers;   // NodeList
    std::vector<std::string> names;  // NodeNames
};

// The peer-node rows of a tree: handle, names, numbers, ids.
void writeNodes(telk_rmf::RMTree* tree, const std::vector<Node>& nodes) {
    telk_rmf::RMColumn cols[4] = {
        {const_cast<char*>("ResourceHandle"), QV_RSRC_HANDLE_PTR, SR_PRIMARY_KEY, nullptr, 0,
         nullptr},
        {const_cast<char*>("NodeNames"), QV_CHAR_PTR_ARRAY, SR_STANDARD, nullptr, 0, nullptr},
        {const_cast<char*>("NodeList"), QV_UINT32_ARRAY, SR_STANDARD, nullptr, 0, nullptr},
        {const_cast<char*>("NodeIDs"), QV_UINT64_ARRAY, SR_STANDARD, nullptr, 0, nullptr},
    };
    // The table is created and filled while the tree is mounted, and closed before the unmount
    // below.
    tree->mountTree();
    telk_rmf::RMBaseTable* t = tree->createServerTable(kResources, cols, 4);
    uint32_t serial = 0;
    for (const Node& n : nodes) {
        qv_resource_handle_t h{};
        h.header = 0x0002u << 16;
        // ResourceHandle is the primary key, so a running serial (1, 2, 3...) keeps the handles of
        // one call distinct.
        h.id.id1 = ++serial;
        std::vector<const char*> names;
        // These pointers borrow from the caller's nodes, which must stay unchanged until the row
        // is added.
        for (const std::string& s : n.names) names.push_back(s.c_str());
        qv_value_t handle{}, nameV{}, numberV{}, idV{};
        handle.ptr_rsrc_handle = &h;
        nameV.ptr_array =
            telk_rmf::RMMakeArray(QV_CHAR_PTR_ARRAY, unsigned(names.size()), names.data());
        numberV.ptr_array = telk_rmf::RMMakeArray(QV_UINT32_ARRAY, unsigned(n.numbers.size()),
                                                  const_cast<uint32_t*>(n.numbers.data()));
        const uint64_t id = n.id;
        idV.ptr_array =
            telk_rmf::RMMakeArray(QV_UINT64_ARRAY, n.id != 0 ? 1 : 0, const_cast<uint64_t*>(&id));
        // Each column is passed as name, address of the value and type; the leading 4 counts these
        // triples.
        t->addRowV(4, "ResourceHandle", &handle, int(QV_RSRC_HANDLE_PTR), "NodeNames", &nameV,
                   int(QV_CHAR_PTR_ARRAY), "NodeList", &numberV, int(QV_UINT32_ARRAY), "NodeIDs",
                   &idV, int(QV_UINT64_ARRAY));
        // The three arrays are made anew for each row and belong to this loop, so they are freed
        // before the next one.
        std::free(nameV.ptr_array);
        std::free(numberV.ptr_array);
        std::free(idV.ptr_array);
    }
    tree->closeTable(t);
    tree->unmountTree();
}

// Reads the table through the __real_ init, so a dump adds no line to the call log and cannot
// disturb what a case expects there.
std::string dumpTable() {
    di_table_handle_t h = nullptr;
    if (__real_di_init_table_1(DI_TABLE_OP_DUMP, &h) != 0) return "no dump";
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    di_srcn_dump_table_1(h, out);
    // open_memstream guarantees buf and len only after a flush or close, so the stream is closed
    // before they are read. The buffer is then the caller's to free.
    std::fclose(out);
    di_free_table_1(h);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(g_lock);
    return g_calls;
}

// All cases share one controller and one hub, while each gets an empty registry tree and a cleared
// log. SetUp does not reset the node table, so a case that needs known contents first writes the
// whole table itself.
class NodeTable : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        g_master = qvtest::start_controller();
        ASSERT_GT(g_master, 0);
        const std::string out =
            sh(bin("subsysadd") + " -s qvrmc -u 0 -o /var/qv/qvrmc.out -e /var/qv/qvrmc.out -i " +
               "/dev/null -p " + bin("monitord") + " -K");
        // Either output will do, so the suite also runs where the plain "has been added" answer
        // does not come.
        ASSERT_TRUE(out.find("has been added") != std::string::npos ||
                    out.find("0513-075") != std::string::npos)
            << out;
        // The hub in the peer-domain mode of its node, which serves the
        // domain's node table.
        fs::remove_all("/var/qv/IW");
        fs::create_directories("/var/qv/IW/cfg");
        // The hub's class database: the classes of "Zyb.ReroruVO".
        ASSERT_EQ("", rvotest::buildClassDb());
        const std::string started = sh(bin("subsysstart") +
                                       " -s qvrmc -e 'MONITORD_FORCE_CLUSTER_MODE=1 "
                                       "NODEUTIL_STANDIN_NODE_NUMBER=1 QV_TIME_SCALE=0.01'");
        ASSERT_GT(qvtest::started_pid(started), 0) << started;
        ASSERT_TRUE(serving()) << slurp("/var/qv/qvrmc.out");
    }
    // The hub is halted through the controller, so the controller has to be the last to stop.
    static void TearDownTestSuite() {
        sh(bin("subsyshalt") + " -s qvrmc");
        stopped();
        qvtest::stop_controller(g_master);
    }
    void SetUp() override {
        fs::remove_all("/var/qv/ntdomain");
        fs::create_directories(kTreeDir);
        tree = new telk_rmf::RMTree(kTreeDir);
        // Armed last, so a case starts with an empty log and a shim that never answers busy: the
        // counter is at least 1 when compared, so 0 cannot match.
        arm(0);
    }
    // The fixture owns the tree. A case that replaces it deletes the old one and stores the new
    // one here.
    void TearDown() override { delete tree; }
    // Clears the log; the shim answers busy on entry call `busyAt`.
    static void arm(int busyAt, bool always = false) {
        std::lock_guard<std::mutex> l(g_lock);
        g_calls.clear();
        g_busyAt = busyAt;
        g_alwaysBusy = always;
        g_entryCalls = 0;
        g_busyTime = g_restartTime = Clock::time_point{};
    }
    // The node lines of the hub's domain status.
    static std::vector<std::string> statusNodes() {
        std::vector<std::string> lines;
        // Node lines are told from the rest of the status text by their two leading blanks.
        for (const std::string& l : qvtest::lines_of(request(262, "").text))
            if (l.rfind("  ", 0) == 0) lines.push_back(l);
        return lines;
    }
    telk_rmf::RMTree* tree = nullptr;
};

// Node 3 stands before node 1 on purpose: a writer that kept the tree's order would fail the
// expected order of entries.
const std::vector<Node> kThree = {
    {0x3003, {3}, {"node3", "n3.example"}},
    {0x1001, {1}, {"node1"}},
    {0x2002, {2}, {}},  // no host names: not in the table
};

TEST_F(NodeTable, TheCompleteTableHoldsTheNodesWithNamesInNodeNumberOrder) {
    writeNodes(tree, kThree);
    HubNodeTable::setVIZDomainDefn(tree);
    EXPECT_EQ((std::vector<std::string>{"init 1", "entry 0x1001 1 node1",
                                        "entry 0x3003 3 node3 n3.example", "refresh 0"}),
              calls());
    EXPECT_EQ(
        "Current table sequence number = 1\n"
        "Node ID = 0x0000000000001001  Sequence Number = 1  Table Type = 4\n"
        "\tNode Number = 1\n\tNode Name = node1\n"
        "Node ID = 0x0000000000003003  Sequence Number = 1  Table Type = 4\n"
        "\tNode Number = 3\n\tNode Name = node3\n\tNode Name = n3.example\n",
        dumpTable().substr(dumpTable().find("Current table")));
    // The hub took it: its domain status lists the two nodes.
    EXPECT_TRUE(qvtest::eventually([] {
        // The hub takes up the table in its own process and time, so its status is polled rather
        // than read once.
        const auto lines = statusNodes();
        return lines.size() == 2 &&
               lines[0].find("0x0000000000001001  0001  node1") != std::string::npos &&
               lines[1].find("0x0000000000003003  0003  node3") != std::string::npos;
    })) << request(262, "").text;
    EXPECT_FALSE(HubNodeTable::isStale());
}

TEST_F(NodeTable, EntriesCarryTheFirstEightNamesAndTheLowHalfOfTheNumber) {
    // 65536 + 7 is 0x10007, whose low 16 bits are 7; the second number, 9, is not used. Of the
    // twelve names three are empty, which leaves a to i, and the ninth, i, is dropped.
    writeNodes(tree,
               {{0x7007, {65536 + 7, 9}, {"a", "", "b", "c", "", "d", "e", "f", "", "g", "h", "i"}},
                {0x8008, {8}, {"", ""}}});  // only empty names: passed over
    HubNodeTable::setVIZDomainDefn(tree);
    EXPECT_EQ((std::vector<std::string>{"init 1", "entry 0x7007 7 a b c d e f g h", "refresh 0"}),
              calls());
}

TEST_F(NodeTable, ATreeWithoutNodesLeavesTheHubsTableAlone) {
    writeNodes(tree, kThree);
    HubNodeTable::setVIZDomainDefn(tree);
    const std::string before = dumpTable();
    fs::remove_all("/var/qv/ntdomain");
    fs::create_directories(kTreeDir);
    delete tree;
    tree = new telk_rmf::RMTree(kTreeDir);
    writeNodes(tree, {});
    arm(0);
    HubNodeTable::setVIZDomainDefn(tree);
    // Not even an init may happen, since the check is for no library calls at all.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(before, dumpTable());
}

TEST_F(NodeTable, BusyOnTheSecondEntryWritesTheWholeTableAgainAfterAPause) {
    writeNodes(tree, kThree);
    arm(2);
    HubNodeTable::setVIZDomainDefn(tree);
    // The abandoned try gets no refresh. The second init starts over, so node 1 is entered again
    // although its first entry had succeeded.
    EXPECT_EQ((std::vector<std::string>{"init 1", "entry 0x1001 1 node1", "busy", "init 1",
                                        "entry 0x1001 1 node1", "entry 0x3003 3 node3 n3.example",
                                        "refresh 0"}),
              calls());
    EXPECT_GE(g_restartTime - g_busyTime, std::chrono::milliseconds(kTableBusyPauseMs));
    EXPECT_FALSE(HubNodeTable::isStale());
}

TEST_F(NodeTable, ALibraryThatStaysBusyIsLeftAfterItsTriesAndTheNextChangeWritesTheTable) {
    writeNodes(tree, kThree);
    arm(0, true);
    const auto t0 = Clock::now();
    EXPECT_NO_THROW(HubNodeTable::setVIZDomainDefn(tree));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(kTableBusyTries * kTableBusyPauseMs));
    std::vector<std::string> want;
    // The bound is inclusive: one first try and kTableBusyTries repeats, with a pause for each
    // repeat. Every try ends at its first entry, hence one "busy" per init and no refresh.
    for (int i = 0; i <= kTableBusyTries; ++i) {
        want.push_back("init 1");
        want.push_back("busy");
    }
    EXPECT_EQ(want, calls());
    EXPECT_TRUE(HubNodeTable::isStale());
    // The next change gives the hub the whole table of the current tree.
    HubNodeTable changes([this] { return tree; });
    changes.addNodeToChgList(kTableChange, 0x1001, 1, nullptr, 0);
    const char* names[] = {"node1b"};
    changes.addNodeToChgList(kTableChange, 0x1001, 1, names, 1);
    arm(0);
    changes.chgVIZDomainDefn(kTableChange);
    // The log shows "init 1" with all named nodes, not an update of one node. The name is node1,
    // not the listed node1b, because the entries come from the tree, which was not changed.
    EXPECT_EQ((std::vector<std::string>{"init 1", "entry 0x1001 1 node1",
                                        "entry 0x3003 3 node3 n3.example", "refresh 0"}),
              calls());
    EXPECT_FALSE(HubNodeTable::isStale());
}

TEST_F(NodeTable, AddsReachTheHubAtApplyAndRemovalsAtCommit) {
    writeNodes(tree, kThree);
    HubNodeTable::setVIZDomainDefn(tree);
    HubNodeTable changes([this] { return tree; });
    // A proposal without node changes touches nothing.
    arm(0);
    for (int op : {kTableAdd, kTableChange, kTableDelete}) changes.chgVIZDomainDefn(op);
    EXPECT_TRUE(calls().empty());
    // Two nodes added, one removed.
    const char* five[] = {"node5"};
    const char* four[] = {"node4", "n4"};
    // Node 5 is listed before node 4, yet the apply below must enter 4 first: additions go out in
    // node-number order too.
    changes.addNodeToChgList(kTableAdd, 0x5005, 5, five, 1);
    changes.addNodeToChgList(kTableDelete, 0x3003, 0, nullptr, 0);
    changes.addNodeToChgList(kTableAdd, 0x4004, 4, four, 2);
    const NodeChgList* list = changes.getNodeChgList();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(8, list->capacity);
    EXPECT_EQ(3, list->count);
    EXPECT_EQ(2, list->adds);
    EXPECT_EQ(1, list->deletes);
    EXPECT_EQ(0, list->changes);
    // After the apply.
    changes.chgVIZDomainDefn(kTableAdd);
    // The list holds no changes, so this call adds nothing to the log; the single "init 2" belongs
    // to the additions.
    changes.chgVIZDomainDefn(kTableChange);
    EXPECT_EQ((std::vector<std::string>{"init 2", "entry 0x4004 4 node4 n4", "entry 0x5005 5 node5",
                                        "refresh 0"}),
              calls());
    // After the commit.
    arm(0);
    changes.chgVIZDomainDefn(kTableDelete);
    changes.freeNodeChgList();
    // A removal carries only the id: the number is 0 and there are no names.
    EXPECT_EQ((std::vector<std::string>{"init 4", "entry 0x3003 0", "refresh 0"}), calls());
    EXPECT_EQ(nullptr, changes.getNodeChgList());
    const std::string table = dumpTable();
    for (const char* id : {"0x0000000000001001", "0x0000000000004004", "0x0000000000005005"})
        EXPECT_NE(std::string::npos, table.find(id)) << table;
    EXPECT_EQ(std::string::npos, table.find("0x0000000000003003")) << table;
    // Three nodes remain: 1 from the first table plus 4 and 5. Node 2 had no names and never
    // entered it.
    EXPECT_TRUE(qvtest::eventually([] { return statusNodes().size() == 3; }))
        << request(262, "").text;
}

TEST_F(NodeTable, TheChangeListGrowsByDoublingAndCopiesTheNames) {
    // The list is only built here and never applied, so the tree callback can return null.
    HubNodeTable changes([] { return nullptr; });
    std::string name = "host";
    for (uint32_t n = 1; n <= 9; ++n) {
        const std::string text = name + std::to_string(n);
        const char* names[] = {text.c_str(), ""};
        // Both text and names die at the end of each round, so the checks after the loop hold only
        // if the list made its own copies.
        changes.addNodeToChgList(kTableChange, n, n, names, 2);
    }
    const NodeChgList* list = changes.getNodeChgList();
    ASSERT_NE(nullptr, list);
    // The ninth entry no longer fits the first capacity of 8, which doubles to 16.
    EXPECT_EQ(16, list->capacity);
    EXPECT_EQ(9, list->count);
    EXPECT_EQ(9, list->changes);
    for (uint32_t n = 1; n <= 9; ++n) {
        const NodeChgEntry& e = list->entries[n - 1];
        EXPECT_EQ(n, e.nodeNumber);
        // The empty second name is counted and kept in the list, unlike in the entries written
        // from the tree, where empty names are left out.
        ASSERT_EQ(2u, e.nameCount);
        EXPECT_EQ("host" + std::to_string(n), e.hostNames[0]);
        EXPECT_EQ("", std::string(e.hostNames[1]));
    }
}

}  // namespace
