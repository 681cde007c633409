// The topology update at its fixed paths (the program runs inside the
// sandbox): three nodes and six interfaces give the input files of the
// golden files, the builder stand-in ("qvhats -b", platform/telkcmds) runs
// without a shell, and its machine list is recorded as the domain's file
// object 6, which a journal of another node's tree applies and commits
// byte for byte.  A failing builder and a text that cannot be written
// change nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CGList.h"
#include "TopologyConfig.h"
#include "cdb_fixture.h"
#include "qvtest/testsupport.h"
#include "rmf/RMClasses.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "rmf_test_cdb.h"
#include "topology_records.h"

using namespace topo;

namespace {

const std::string kId = "AbCdEfGhIjKlMnOpQrS+_v";
const std::string kPeerId = "PeErNoDeTrEeAbCdEfGhIj";
const std::string kGolden = std::string(QV_SOURCE_DIR) + "/rm/ReroruVO/test/golden/topology/";
const std::string kJournal = "/var/qv/telkcmds.journal";
const std::string kScript = "/var/qv/telkcmds.script";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
std::string cfg(const std::string& id, const char* file) {
    return "/var/qv/" + id + "/cfg/" + file;
}

// Error id, message number and the text inserts of what the call throws.
template <typename F>
std::vector<std::string> failure(F&& call) {
    try {
        call();
    } catch (telk_base::CErrorException& e) {
        cu_error_t* err = e.getError();
        std::vector<std::string> out{std::to_string(err->cu_error_id),
                                     std::to_string(err->cu_msg_num)};
        for (unsigned i = 0; i < err->cu_arg_cnt; ++i)
            out.push_back(err->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR
                              ? std::string(err->cu_args[i].cu_arg_value.cu_arg_char_str)
                              : std::to_string(err->cu_args[i].cu_arg_value.cu_arg_int));
        cu_rel_error_1(err);  // the exception's copy, ours to release
        return out;
    }
    return {};
}

telk_rmf::RMVuObject kObjects[] = {
    {telk_rmf::kRmVuFile, kObjectMachineList, const_cast<char*>(kMachineListPath)}};

class TopologyUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C.UTF-8");
        const std::string dirs = "/var/qv/" + kId + "/cfg /var/qv/" + kId +
                                 "/registry/local_tree /var/qv/" + kPeerId + "/cfg /var/qv/" +
                                 kPeerId + "/registry/local_tree";
        ASSERT_EQ(0, qvtest::shell("rm -rf /var/qv/" + kId + " /var/qv/" + kPeerId + " " +
                                   kJournal + " " + kScript +
                                   " && mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc "
                                   "/var/qv/IW/soc/mc /var/qv/IW/registry/local_tree " +
                                   dirs +
                                   " && chmod 0755 /var/qv/IW/lck/mc && mkdir -p "
                                   "/usr/sbin/telk/bin && cp " QV_BIN_DIR
                                   "/telkcmd /usr/sbin/telk/bin/qvhats")
                         .status);
        ASSERT_TRUE(mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb"));
        rmcp = new telk_rmf::RMRmcp("TestRM", 1, nullptr, 0, 1);
        update = new telk_rmf::RMVerUpd(kObjects, 1, rmcp, kId.c_str(), nullptr);
    }
    void TearDown() override {
        delete update;
        delete rmcp;
    }

    // Three nodes: a subnet of nodes 1 and 2 (node 2's interface down), one
    // address on both nodes 1 and 2, a point-to-point link of nodes 2 and 3.
    static NetIfInfo* harvested() {
        return chain({
            {0x11, "eth0", "10.1.0.1", "10.1.0.0", nullptr, 1, 1, nullptr, 1},
            {0x22, "eth0", "10.1.0.2", "10.1.0.0", nullptr, 1 | kHbInterfaceDown, 1, nullptr, 1},
            {0x11, "eth1", "192.168.5.9", "192.168.5.0", nullptr, 1, 1, nullptr, 1},
            {0x22, "eth1", "192.168.5.9", "192.168.5.0", nullptr, 1, 1, nullptr, 1},
            {0x22, "ptp0", "10.9.0.1", "10.9.0.1", nullptr, 1, 2, "10.9.0.2", 1},
            {0x33, "ptp0", "10.9.0.2", "10.9.0.2", nullptr, 1, 2, "10.9.0.1", 1},
        });
    }
    // The same as the tree holds them after the first update.
    static NetIfInfo* defined() {
        return chain({
            {0x11, "eth0", "10.1.0.1", "10.1.0.0", "CG1"},
            {0x22, "eth0", "10.1.0.2", "10.1.0.0", "CG1", 1 | kHbInterfaceDown},
            {0x11, "eth1", "192.168.5.9", "192.168.5.0", nullptr, 1 | kHbExcludedDuplicate},
            {0x22, "eth1", "192.168.5.9", "192.168.5.0", nullptr, 1 | kHbExcludedDuplicate},
            {0x22, "ptp0", "10.9.0.1", "10.9.0.1", "CG2", 1, 2, "10.9.0.2"},
            {0x33, "ptp0", "10.9.0.2", "10.9.0.2", "CG2", 1, 2, "10.9.0.1"},
        });
    }

    // The same records in the order of the tree's table, whose rows follow
    // their resource handles: here CG2's before CG1's, node 3's first.
    static NetIfInfo* definedInTableOrder() {
        return chain({
            {0x33, "ptp0", "10.9.0.2", "10.9.0.2", "CG2", 1, 2, "10.9.0.1"},
            {0x22, "eth1", "192.168.5.9", "192.168.5.0", nullptr, 1 | kHbExcludedDuplicate},
            {0x22, "ptp0", "10.9.0.1", "10.9.0.1", "CG2", 1, 2, "10.9.0.2"},
            {0x22, "eth0", "10.1.0.2", "10.1.0.0", "CG1", 1 | kHbInterfaceDown},
            {0x11, "eth1", "192.168.5.9", "192.168.5.0", nullptr, 1 | kHbExcludedDuplicate},
            {0x11, "eth0", "10.1.0.1", "10.1.0.0", "CG1"},
        });
    }

    // The machine list another node's journal commits from the pending
    // updates (which are cleared).
    std::string committedMachineList() {
        void* buffer = nullptr;
        unsigned length = 0;
        update->getUpdates(&buffer, &length);
        if (buffer == nullptr) return "";
        std::vector<unsigned char> sent(static_cast<unsigned char*>(buffer),
                                        static_cast<unsigned char*>(buffer) + length);
        update->clearUpdates();
        telk_rmf::RMVerUpd peer(kObjects, 1, rmcp, kPeerId.c_str(), nullptr);
        peer.getTree()->mountTree();
        peer.applyUpdates(sent.data());
        peer.commitUpdates(nullptr);
        peer.getTree()->unmountTree();
        return readFile(cfg(kPeerId, "machine.lst"));
    }

    TopologyDomain domain{"dom1", kId.c_str(), 1, 12347, 5000, -1, 2};
    telk_rmf::RMRmcp* rmcp = nullptr;
    telk_rmf::RMVerUpd* update = nullptr;
    Steps steps;
};

TEST_F(TopologyUpdate, GoldenFilesAndTheMachineListOnAnotherNode) {
    NetIfInfo* changes = harvested();
    ASSERT_EQ(std::vector<std::string>{}, failure([&] {
                  updateTopology(update, domain, nullptr, nullptr, &changes, nullptr, steps);
              }));
    EXPECT_EQ(nullptr, changes) << "taken over";
    EXPECT_EQ((std::vector<std::string>{
                  "if 17/eth0 1 CG1 1",
                  "if 34/eth0 1 CG1 " + std::to_string(1 | kHbInterfaceDown),
                  "if 17/eth1 1  " + std::to_string(1 | kHbExcludedDuplicate),
                  "if 34/eth1 1  " + std::to_string(1 | kHbExcludedDuplicate),
                  "if 34/ptp0 1 CG2 1",
                  "if 51/ptp0 1 CG2 1",
                  "cg CG1 1",
                  "cg CG2 1",
              }),
              steps.recorded);
    for (const char* file : {"cluster.info", "hats.info", "topology.info"})
        EXPECT_EQ(readFile(kGolden + file), readFile(cfg(kId, file))) << file;
    EXPECT_FALSE(exists(cfg(kId, "machine.new"))) << "recorded, then removed";
    struct stat st {};
    ASSERT_EQ(0, ::stat(cfg(kId, "topology.info").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ("qvhats -b -i " + cfg(kId, "hats.info") + " -c " + cfg(kId, "cluster.info") + " -t " +
                  cfg(kId, "topology.info") + " -m " + cfg(kId, "machine.new"),
              readFile(kJournal).substr(0, readFile(kJournal).find('\n')));

    // What the builder makes of these files, for comparison.
    ASSERT_EQ(0, qvtest::shell("/usr/sbin/telk/bin/qvhats -b -i " + cfg(kId, "hats.info") + " -c " +
                               cfg(kId, "cluster.info") + " -t " + cfg(kId, "topology.info") +
                               " -m /tmp/expected.machine")
                     .status);
    const std::string expected = readFile("/tmp/expected.machine");
    ASSERT_NE("", expected);

    // Another node's journal applies and commits the update: its machine
    // list is the builder's output unchanged.
    EXPECT_EQ(expected, committedMachineList());
}

TEST_F(TopologyUpdate, SameConfigurationSameFilesWhateverTheTableOrder) {
    // The domain's define: the harvested interfaces make the groups.
    NetIfInfo* changes = harvested();
    ASSERT_EQ(std::vector<std::string>{}, failure([&] {
                  updateTopology(update, domain, nullptr, nullptr, &changes, nullptr, steps);
              }));
    const std::string defined = readFile(cfg(kId, "topology.info"));
    const std::string machine = committedMachineList();
    ASSERT_NE("", machine);
    // Later updates that change no interface or group (a product
    // parameters' set) read the records in the table's order, groups of
    // equal and of different priorities.
    const struct {
        const char* what;
        uint32_t priorityCG1, priorityCG2;
        const char* expectedFirst;
    } cases[] = {
        {"equal priorities", 1, 1, "NETWORK_NAME CG1\n"},
        {"CG2 first by priority", 3, 2, "NETWORK_NAME CG2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::vector<std::string>{}, failure([&] {
                      updateTopology(
                          update, domain, definedInTableOrder(),
                          groups({group("CG2", 0, c.priorityCG2), group("CG1", 0, c.priorityCG1)}),
                          nullptr, nullptr, steps);
                  }));
        const std::string text = readFile(cfg(kId, "topology.info"));
        EXPECT_EQ(0u, text.find(c.expectedFirst)) << text;
        if (c.priorityCG1 == 1 && c.priorityCG2 == 1) {
            EXPECT_EQ(defined, text);
            EXPECT_EQ(machine, committedMachineList());
        }
        update->clearUpdates();
    }
    // Names number their groups: CG10 after CG9 and CG2, a name of letters
    // after them.
    NetIfInfo* wide = chain({{0x11, "eth0", "10.1.0.1", "10.1.0.0", "CGnet"},
                             {0x11, "eth1", "10.2.0.1", "10.2.0.0", "CG10"},
                             {0x11, "eth2", "10.3.0.1", "10.3.0.0", "CG9"},
                             {0x11, "eth3", "10.4.0.1", "10.4.0.0", "CG2"}});
    CGInfo* list = groups({group("CGnet"), group("CG10"), group("CG9"), group("CG2")});
    NetIfInfo* n = wide;
    for (CGInfo* g = list; g != nullptr && n != nullptr; g = g->next, n = n->next)
        addNetIfToCG(g, n);
    std::string text;
    EXPECT_EQ((std::pair<unsigned, int>{0, 0}),
              errorOf([&] { text = topologyInfoText(list, steps); }));
    freeCGInfo(list);
    freeNetIfInfo(wide);
    std::vector<std::string> names;
    for (size_t at = text.find("NETWORK_NAME "); at != std::string::npos;
         at = text.find("NETWORK_NAME ", at + 1))
        names.push_back(text.substr(at + 13, text.find('\n', at) - at - 13));
    EXPECT_EQ((std::vector<std::string>{"CG2", "CG9", "CG10", "CGnet"}), names);
}

TEST_F(TopologyUpdate, GroupChangeReordersByPriority) {
    // A temporary left in place as a link to an outside file is not
    // written through.
    std::ofstream("/tmp/outside") << "keep\n";
    ASSERT_EQ(0, ::symlink("/tmp/outside", cfg(kId, "topology.info.tmp").c_str()));
    CGInfo* change =
        allocCGInfo("CG1", 4, nullptr, 8, 2, 0, 1, "/usr/sbin/telk/bin/nim", "-a 1 -b", 5);
    ASSERT_EQ(std::vector<std::string>{}, failure([&] {
                  updateTopology(update, domain, defined(), groups({group("CG1"), group("CG2")}),
                                 nullptr, &change, steps);
              }));
    EXPECT_EQ(nullptr, change);
    EXPECT_EQ((std::vector<std::string>{"cg CG1 4", "cg CG2 0"}),
              std::vector<std::string>(steps.recorded.end() - 2, steps.recorded.end()));
    EXPECT_EQ(readFile(kGolden + "topology.info.priority"), readFile(cfg(kId, "topology.info")));
    EXPECT_EQ("keep\n", readFile("/tmp/outside"));
}

TEST_F(TopologyUpdate, FailingBuilderAndUnwritableText) {
    std::ofstream(kScript) << "qvhats 3 no adapters in topology.info\n";
    NetIfInfo* changes = harvested();
    EXPECT_EQ((std::vector<std::string>{"27", "58", "3", "no adapters in topology.info\n"}),
              failure([&] {
                  updateTopology(update, domain, nullptr, nullptr, &changes, nullptr, steps);
              }));
    EXPECT_EQ(nullptr, changes);
    ::unlink(kScript.c_str());
    update->clearUpdates();

    // A builder that is not there fails the same way (the runner's status
    // for a program it cannot start).
    ::unlink("/usr/sbin/telk/bin/qvhats");
    changes = harvested();
    EXPECT_EQ((std::vector<std::string>{"27", "58", "255", ""}), failure([&] {
                  updateTopology(update, domain, nullptr, nullptr, &changes, nullptr, steps);
              }));
    update->clearUpdates();

    // Module parameters that would add a line to topology.info: refused,
    // the file as it was.
    std::ofstream(cfg(kId, "topology.info")) << "before\n";
    CGInfo* bad = allocCGInfo("CG2", 0, nullptr, 4, 1, 1, 1, nullptr, "-x\nNETWORK_NAME y", 1);
    EXPECT_EQ((std::vector<std::string>{std::to_string(0x1000f), "30", "NIMParameters"}),
              failure([&] {
                  updateTopology(update, domain, defined(), groups({group("CG1"), bad}), nullptr,
                                 nullptr, steps);
              }));
    EXPECT_EQ("before\n", readFile(cfg(kId, "topology.info")));
    update->clearUpdates();
}

}  // namespace
