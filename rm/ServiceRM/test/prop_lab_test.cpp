// A console event's changes set on the partitions its node entries name:
// the console on lab node 1, partitions n1, n2 and n3 on nodes 2 to 4
// (each its hub and pseventstub, which logs the sets it receives and
// refuses them on demand).  A node that cannot be served now is kept in
// the propagation table "/Gkt/PropTable" (one bit per node entry) and
// served when it comes back, across a restart of the console's manager too.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "fakehub/control.h"
#include "partition_lab.h"
#include "regengine/sr_face.h"
#include "resclient/mc_api.h"

namespace {

using namespace srmlab;

const std::string kPropTree = "/var/qv/IW/registry/GktCl";

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kClassActionCode = 0x04000034u;

uint32_t word(const Bytes& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
    return v;
}

// The class-action commands of a command group (its count at 24, their
// offsets from 28), without the words a session numbers (the command's
// id, its flags and its last header word).
std::vector<Bytes> classActionsOf(const Bytes& group) {
    std::vector<Bytes> out;
    const uint32_t count = word(group, 24);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = word(group, 28 + 4 * i);
        const uint32_t length = word(group, at);
        if (at + size_t(length) > group.size() || length < 32) break;
        Bytes c(group.begin() + at, group.begin() + at + length);
        if (word(c, 4) != kClassActionCode) continue;
        for (size_t w : {8u, 12u, 28u}) memset(c.data() + w, 0, 4);
        out.push_back(c);
    }
    return out;
}

// The ids a retry from the table sends: 1 to 16.
const std::string kRetryIds = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16";

// The propagation table of the console's node, opened through the
// registry face while faultfocusd is stopped.
class PropTable {
  public:
    explicit PropTable(const std::string& dir) {
        if (sr_open_tree(&tree, 0, nullptr, nullptr) != 0) return;
        if (sr_mount_local_tree(tree, const_cast<char*>("/Gkt"), const_cast<char*>(dir.c_str()),
                                1) != 0)
            return;
        mounted = true;
        sr_open_table(tree, const_cast<char*>("/Gkt/PropTable"), 3, &table);
    }
    ~PropTable() {
        if (table != 0) sr_close_table(table);
        if (mounted) sr_unmount_directory(tree, const_cast<char*>("/Gkt"));
        if (tree != 0) sr_close_tree(tree);
    }
    // Handle text -> mask.
    std::map<std::string, uint32_t> rows() {
        std::map<std::string, uint32_t> out;
        sr_table_metadata_t* md = nullptr;
        if (table == 0 || sr_get_table_metadata(table, 0, &md) != 0 || md == nullptr) return out;
        const unsigned n = md->number_of_rows;
        sr_free_table_metadata(md);
        for (unsigned i = 0; i < n; ++i) {
            qv_value_t h{}, m{};
            char* names[] = {const_cast<char*>("ResourceHandle"), const_cast<char*>("NodeMasks")};
            qv_value_t* places[] = {&h, &m};
            if (sr_get_fields_by_index(table, int(i), names, places, 2) == 0 &&
                h.ptr_rsrc_handle != nullptr)
                out[text(*h.ptr_rsrc_handle)] = m.val_uint32;
            free(h.ptr_rsrc_handle);
        }
        return out;
    }
    int add(const std::string& handle, uint32_t mask) {
        qv_resource_handle_t h{};
        unsigned f[6] = {};
        if (sscanf(handle.c_str(), "%x %x %x %x %x %x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) !=
            6)
            return -1;
        h.header_halves[0] = uint16_t(f[0]);
        h.header_halves[1] = uint16_t(f[1]);
        h.id.id1 = f[2];
        h.id.id2 = f[3];
        h.id.id3 = f[4];
        h.id.id4 = f[5];
        qv_value_t v[3] = {};
        v[0].ptr_rsrc_handle = &h;
        v[1].val_uint32 = mask;
        char* names[] = {const_cast<char*>("ResourceHandle"), const_cast<char*>("NodeMasks"),
                         const_cast<char*>("Reserved1")};
        qv_value_t* values[] = {&v[0], &v[1], &v[2]};
        qv_data_type_t types[] = {QV_RSRC_HANDLE_PTR, QV_UINT32, QV_UINT32};
        return table == 0 ? -1 : sr_add_row(table, names, values, types, 3);
    }
    bool ok() const { return table != 0; }
    static std::string text(const qv_resource_handle_t& h) {
        char t[96];
        snprintf(t, sizeof t, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h.header_halves[0],
                 h.header_halves[1], h.id.id1, h.id.id2, h.id.id3, h.id.id4);
        return t;
    }

  private:
    sr_opaque_handle_t tree = 0, table = 0;
    bool mounted = false;
};

class PropLab : public PartitionLab {
  protected:
    // The partitions without Zyb.Host: a first query of a host manager
    // that is slow to come up waits the hub's start time, and what this
    // lab asks of a partition is its events alone.
    static void SetUpTestSuite() {
        g_partitionHosts = false;
        PartitionLab::SetUpTestSuite();
    }
    int nodes() const override { return 4; }

    // The first request starts faultfocusd; up once its start-up retried
    // the table.
    void startConsole() {
        // After a stop the hub answers that the manager is not available
        // until the controller has started it again; the trace of the
        // stopped one goes, so that the start-up read is the new one's.
        if (stopped) {
            fs::remove(lab->path(1, kTrace));
            const auto r = lab->run(1, {bin("subsysstart"), "-s", "faultfocusd"});
            ASSERT_EQ(0, r.status) << r.out << r.err;
        }
        qvtest::RunResult started;
        ASSERT_TRUE(eventually([&] {
            started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
            return started.status == 0;
        })) << started.out
            << started.err;
        ASSERT_TRUE(eventually([&] {
            return trace().find("finish procUnpropagatedEvents") != std::string::npos;
        })) << trace();
        stopped = false;
    }
    void stopConsole() {
        const auto halted = lab->run(1, {bin("subsyshalt"), "-s", "faultfocusd"});
        ASSERT_EQ(0, halted.status) << halted.out << halted.err;
        ASSERT_TRUE(eventually(
            [&] {
                return lab->run(1, {bin("subsysls"), "-s", "faultfocusd"})
                           .out.find("inoperative") != std::string::npos;
            },
            60))
            << trace();
        stopped = true;
    }
    std::map<std::string, uint32_t> storedRows() {
        PropTable t(lab->path(1, kPropTree));
        EXPECT_TRUE(t.ok());
        return t.rows();
    }

    // One report of the console's event "B7" from a Linux partition: `lpar`
    // and `host` name its node, `handle` is the partition's own handle of
    // it.  Reports of one code and time from other partitions are node
    // entries of one event.
    std::string report(const std::string& lpar, const std::string& host, const std::string& handle,
                       const std::string& errorClass = "OS", const std::string& code = "B7") {
        const auto r = reportFrom(lpar, host, handle, errorClass, code);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    std::string report(int k, const std::string& handle, const std::string& errorClass = "OS") {
        return report(std::to_string(k), qvlab::Lab::address(0, k), handle, errorClass);
    }
    // n1 and n3 on, n2 off; the console up with n1 and n3 active.
    void threePartitions(int n2Power = 0) {
        define("n1", 2, 1);
        define("n2", 3, n2Power);
        define("n3", 4, 1);
        startConsole();
        ASSERT_FALSE(HasFatalFailure());
        for (int k : {2, 4})
            ASSERT_TRUE(eventually([&] { return record(k).rfind("ActiveFlag=<8>", 0) == 0; }))
                << k << "\n"
                << trace();
    }
    // Waits until partition k holds at least `n` sets of `handle`.
    bool setsArrive(int k, const std::string& handle, size_t n) {
        return eventually([&] { return setsOf(k, handle).size() >= n; });
    }

    bool stopped = false;
};

// n1, n2, n3 with n2 off: the change is set on n1 and n3 and n2's bit is
// kept (NodeMasks 0x2).  The row outlives a stop; n2 switched on while the
// console's manager is down is served at its next start with ids 1 to 16,
// and the row goes.
TEST_F(PropLab, AChangeOwedToAnOffNodeIsKeptAcrossARestartAndServedLater) {
    const std::string p1 = partitionEvent(2), p2 = partitionEvent(3), p3 = partitionEvent(4);
    threePartitions();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return record(3).rfind("ActiveFlag=<16>", 0) == 0; })) << trace();
    report(2, p1);
    report(3, p2);
    const std::string event = report(4, p3);
    ASSERT_TRUE(setsArrive(4, p3, 1)) << trace();
    EXPECT_FALSE(setsOf(2, p1).empty());
    EXPECT_TRUE(setsOf(3, p2).empty());
    // The set of a define: the event's attributes, never its handle nor
    // the two last.
    for (const std::string& s : setsOf(2, p1))
        EXPECT_EQ("1,2,3,4,5,6,7,8,9,10,11,12,13,14|Status=Open", s);
    EXPECT_NE(std::string::npos, trace().find("Inactive node haveProp=1!")) << trace();
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    const auto rows = storedRows();
    ASSERT_EQ(1u, rows.count(event)) << trace();
    EXPECT_EQ(1u, rows.size());
    EXPECT_EQ(0x2u, rows.at(event)) << trace();

    const size_t before1 = setsOf(2, p1).size(), before3 = setsOf(4, p3).size();
    ASSERT_EQ(0, setPower("n2", 1).status);
    startConsole();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(setsArrive(3, p2, 1)) << trace();
    // Every node entry is tried again, each with ids 1 to 16.
    for (const auto& [k, h, before] : std::vector<std::tuple<int, std::string, size_t>>{
             {2, p1, before1}, {3, p2, 0}, {4, p3, before3}}) {
        const auto sets = setsOf(k, h);
        ASSERT_EQ(before + 1, sets.size()) << k;
        EXPECT_EQ(kRetryIds + "|Status=Open", sets.back()) << k;
    }
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(storedRows().empty()) << trace();
}

// n2 switched on while the console runs: the retry serves it and the row
// is deleted.
TEST_F(PropLab, ANodeSwitchedOnIsServedAndTheRowDeleted) {
    const std::string p1 = partitionEvent(2), p2 = partitionEvent(3), p3 = partitionEvent(4);
    threePartitions();
    ASSERT_FALSE(HasFatalFailure());
    report(2, p1);
    report(3, p2);
    report(4, p3);
    ASSERT_TRUE(eventually([&] {
        return trace().find("Enter addPropTableRow prop_mask=0x2") != std::string::npos;
    })) << trace();
    ASSERT_EQ(0, setPower("n2", 1).status);
    ASSERT_TRUE(setsArrive(3, p2, 1)) << trace();
    EXPECT_EQ(kRetryIds + "|Status=Open", setsOf(3, p2).back());
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(storedRows().empty());
}

// Where a change goes besides the partitions, by the class of the event's
// first node entry, and what is owed when nodes cannot take it.
TEST_F(PropLab, WhatIsPropagatedAndWhatIsRemembered) {
    const std::string p1 = partitionEvent(2), p3 = partitionEvent(4);
    threePartitions(1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return record(3).rfind("ActiveFlag=<8>", 0) == 0; })) << trace();

    // A node entry without a session record: given up, and n1's event is
    // not written in its place (n1 gets one set: its own).
    const std::string nosuch = "0x0007 0x0001 0x11111111 0x22222222 0x33333333 0x44444444";
    report(2, p1);
    const std::string lost = report("9", "nosuch", nosuch);
    ASSERT_TRUE(eventually([&] { return trace().find("Bad pSession.3!") != std::string::npos; }))
        << trace();
    for (int k : {2, 3, 4}) EXPECT_TRUE(setsOf(k, nosuch).empty()) << k;
    EXPECT_EQ(2u, setsOf(2, p1).size());

    // Surveillance events are neither propagated nor remembered; CECCSP
    // ones go to the peer console alone.
    const size_t n1Sets = setsOf(2, p1).size();
    report(2, p1, "SURVALNC");
    report(2, p1, "CECCSP");
    EXPECT_TRUE(eventually([&] {
        const std::string t = trace();
        return t.find("Skip propgation for SURVANLC Error!") != std::string::npos &&
               t.find("Ready to call setRemoteVytOutOfSync MT=9119-595, MS=02ABCDE") !=
                   std::string::npos;
    })) << trace();
    EXPECT_EQ(n1Sets, setsOf(2, p1).size());

    // A node that refuses the set keeps its bit.
    peerlab::put(*lab, 4, "/var/qv/psevent.refuse", "");
    const std::string refused = report("4", qvlab::Lab::address(0, 4), p3, "OS", "B8");
    ASSERT_TRUE(setsArrive(4, p3, 1)) << trace();
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    auto rows = storedRows();
    EXPECT_EQ(0u, rows.count(lost)) << trace();
    ASSERT_EQ(1u, rows.count(refused)) << trace();
    EXPECT_NE(0u, rows.at(refused));

    // A stored mask past the event's node entries: a pass with the
    // warning, that bit kept until the event goes; then the row goes at
    // the next pass.
    fs::remove(lab->path(4, "/var/qv/psevent.refuse"));
    {
        PropTable t(lab->path(1, kPropTree));
        ASSERT_TRUE(t.ok());
        ASSERT_EQ(0, t.add(lost, 0x10));
    }
    startConsole();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(std::string::npos, trace().find("\tprop_masks has bad node?")) << trace();
    const auto removed = program(1, "resremover", {"-r", lost});
    ASSERT_EQ(0, removed.status) << removed.out << removed.err;
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    rows = storedRows();
    EXPECT_EQ(0x10u, rows.count(lost) ? rows.at(lost) : 0u) << trace();
    EXPECT_EQ(0u, rows.count(refused)) << trace();
    startConsole();
    ASSERT_FALSE(HasFatalFailure());
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(storedRows().empty()) << trace();
}

// A 33rd node entry has no bit: it is propagated once, with an error
// trace, and never remembered (its node refuses here, and no row stays).
TEST_F(PropLab, A33rdNodeEntryIsPropagatedOnceAndNotRemembered) {
    const std::string p1 = partitionEvent(2);
    define("n1", 2, 1);
    startConsole();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return record(2).rfind("ActiveFlag=<8>", 0) == 0; })) << trace();
    for (int i = 0; i < 32; ++i) {
        report(std::to_string(100 + i), "gone" + std::to_string(i),
               "0x0007 0x0001 0x00000001 0x00000002 0x00000003 0x" + std::to_string(1000 + i));
        ASSERT_FALSE(HasFatalFailure());
    }
    peerlab::put(*lab, 2, "/var/qv/psevent.refuse", "");
    report(2, p1);
    ASSERT_TRUE(setsArrive(2, p1, 1)) << trace();
    EXPECT_NE(std::string::npos, trace().find("33 node entries; entries 33 and later")) << trace();
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(storedRows().empty()) << trace();
    EXPECT_EQ(1u, setsOf(2, p1).size());
}

}  // namespace

// The other console of the machine (its console information names node
// 4) stood in for by fakehubd, which records what arrives byte for byte.
class PeerConsoleLab : public PropLab {
  protected:
    void SetUp() override {
        PropLab::SetUp();
        if (HasFatalFailure()) return;
        const auto halted = lab->run(4, {bin("subsyshalt"), "-s", "qvrmc"});
        ASSERT_EQ(0, halted.status) << halted.out << halted.err;
        ASSERT_TRUE(eventually([&] {
            return lab->run(4, {bin("subsysls"), "-s", "qvrmc"}).out.find("inoperative") !=
                   std::string::npos;
        }));
        peerlab::put(*lab, 4, "/var/qv/peer.scn", peerScenario());
        peer = lab->spawn(4,
                          {"env", "QV_SEC_CONFIG=" + kSecCfg, "QV_TESTMECH_SCRIPT=" + kScript,
                           bin("fakehubd"), "-s", "/var/qv/peer.scn", "-c", "/var/qv/peer.ctl"},
                          kPeerOut);
        ASSERT_GT(peer, 0);
        ASSERT_TRUE(eventually([&] {
            return slurp(kPeerOut).find("fakehubd ready") != std::string::npos;
        })) << slurp(kPeerOut);
        ctl = std::make_unique<fakehub::Control>(lab->path(4, "/var/qv/peer.ctl"));
        fs::create_directories(lab->path(1, "/var/vyt"));
        peerlab::put(*lab, 1, "/var/vyt/vytinfo.02ABCDE",
                     "VYTINFO=c1 console1 " + qvlab::Lab::address(0, 1) +
                         "\nOTHER_VYTINFO=c2 console2 " + qvlab::Lab::address(0, 4) + "\n");
    }
    void TearDown() override {
        ctl.reset();
        PropLab::TearDown();
    }
    qvtest::RunResult action(const std::string& what) {
        return program(1, "actrunner", {"-c", "Zyb.Gkt::::" + what});
    }
    // The class-action commands the peer received.
    // The settings forwards only: at start the console also asks its peer
    // for events and to pull (the console sync), through the same hub.
    std::vector<Bytes> classActions(size_t atLeast) {
        auto names = [](const Bytes& c, const std::string& name) {
            return std::search(c.begin(), c.end(), name.begin(), name.end()) != c.end();
        };
        std::vector<Bytes> out;
        eventually([&] {
            out.clear();
            for (const auto& r : ctl->records())
                for (const Bytes& c : classActionsOf(r.group()))
                    if (names(c, "setCallHome") || names(c, "setEEDCollection")) out.push_back(c);
            return out.size() >= atLeast;
        });
        return out;
    }

    // How the peer answers.
    virtual std::string peerScenario() const { return std::string("handshake\ntcp\n") + kGktModel; }
    static constexpr const char* kGktModel = R"(
class Zyb.Gkt 8
  classaction setEEDCollection
  classaction setCallHome
end
)";
    // In this test's own tree.
    const std::string kPeerOut = "/var/qv/peer.out";
    pid_t peer = -1;
    std::unique_ptr<fakehub::Control> ctl;
};

// The same command as the client library lays it out, sent by this test
// to a hub of its own: the golden form of a forwarded setting.
Bytes reference(const char* action, std::vector<std::pair<bool, std::string>> elements) {
    // The test mechanism of this test's own root, for both ends.
    fs::create_directories("/var/qv/cfg");
    write_file(kSecCfg, "10 test 99 " + std::string(QV_LIB_DIR) + "/testmech.so I\n");
    write_file("/var/qv/testmech.key", "reference key");
    chmod("/var/qv/testmech.key", 0600);
    write_file(kScript, "key /var/qv/testmech.key\n");
    setenv("QV_SEC_CONFIG", kSecCfg.c_str(), 1);
    setenv("QV_TESTMECH_SCRIPT", kScript.c_str(), 1);
    const std::string scenario = "/var/qv/reference.scn";
    write_file(scenario, std::string("handshake\n") + R"(
class Zyb.Gkt 8
  classaction setEEDCollection
  classaction setCallHome
end
)");
    const std::string control = "/var/qv/reference.ctl";
    const pid_t hub =
        fakehub::start_hub(qvtest::bin("fakehubd"), {"-s", scenario, "-c", control}, control);
    EXPECT_GT(hub, 0);
    const size_t n = elements.size();
    auto* sd = static_cast<qv_structured_data_t*>(
        calloc(1, sizeof(qv_structured_data_t) + n * sizeof(qv_structured_data_element_t)));
    sd->element_count = uint32_t(n);
    for (size_t i = 0; i < n; ++i) {
        if (elements[i].first) {
            sd->elements[i].data_type = QV_CHAR_PTR;
            sd->elements[i].value.ptr_char = elements[i].second.data();
        } else {
            sd->elements[i].data_type = QV_UINT32;
            sd->elements[i].value.val_uint32 = uint32_t(std::stoul(elements[i].second));
        }
    }
    qv_contact_t contact{};
    contact.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h = nullptr;
    Bytes out;
    if (mc_start_session_2(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h) == 0) {
        mc_class_action_rsp_2_t* rsp = nullptr;
        qv_uint32_t count = 0;
        EXPECT_EQ(0,
                  mc_invoke_class_action_bp_2(h, &rsp, &count, "Zyb.Gkt", action, nullptr, 0, sd));
        if (rsp != nullptr) mc_free_response_1(rsp);
        mc_end_session_1(h);
        fakehub::Control ctl(control);
        for (const auto& r : ctl.records())
            for (const Bytes& c : classActionsOf(r.group())) out = c;
    } else {
        ADD_FAILURE() << "no session to the reference hub";
    }
    free(sd);
    EXPECT_TRUE(fakehub::stop_hub(hub));
    return out;
}

// setCallHome and setEEDCollection go to the peer console with their flag
// plus 10, laid out as the client library lays out that request; a request
// that arrives forwarded (11) is applied and not sent on.
TEST_F(PeerConsoleLab, SettingsGoToThePeerConsoleOnceWithTheFlagPlusTen) {
    define("n1", 2, 1);
    startConsole();
    ASSERT_FALSE(HasFatalFailure());
    auto r = action("setCallHome::MTypeModel::9119-595::MSerial::02ABCDE::ActivateFlag::11");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              slurp(lab->path(1, "/var/vyt/gkt/9119-595*02ABCDE/GKTSettings")).find("CallHome=1;"))
        << trace();
    r = action("setCallHome::MTypeModel::9119-595::MSerial::02ABCDE::ActivateFlag::0");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    auto got = classActions(1);
    ASSERT_EQ(1u, got.size()) << trace();
    EXPECT_EQ(reference("setCallHome", {{true, "9119-595"}, {true, "02ABCDE"}, {false, "10"}}),
              got[0]);
    r = action(
        "setEEDCollection::MTypeModel::9119-595::MSerial::02ABCDE::ErrorClass::OS::ActionFlag::1");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    got = classActions(2);
    ASSERT_EQ(2u, got.size()) << trace();
    EXPECT_EQ(reference("setEEDCollection",
                        {{true, "9119-595"}, {true, "02ABCDE"}, {true, "OS"}, {false, "11"}}),
              got[1]);
}

// A node entry in the fake hub's value syntax: class `cls`, code `code` of
// machine 9119-595/02ABCDE from host "nosuch" (partition 9), the node's own
// handle `handle` (A/B/C/D/E/F), first reported at `stamp`.
std::string nodeEntry(const std::string& cls, const std::string& code, const std::string& handle,
                      const std::string& stamp) {
    std::string v = "(string:" + cls +
                    R"(, string["9119-595"], string["02ABCDE"], string:9119-595, string:02ABCDE, )"
                    "string:" +
                    code + R"(, string:"Disk failure", string:"", string:9, string:"", )" +
                    R"(string:nosuch, string:ULX, string:")" + stamp +
                    R"(", string:"", string:"", uint32:0, uint32:0, string:"", string:"", )" +
                    "handle:" + handle;
    for (int i = 0; i < 12; ++i) v += R"(, string[""])";
    return v + R"(, string:"", string:")" + stamp + "\")";
}

// One answer of a selection query: an event with its counter, status and
// node entries.
std::string answer(int n, bool last, const std::string& status, const std::string& nodes) {
    return std::string(last ? "  rsp last\n" : "  rsp\n") + "  handle 1/0/0/0/0/" +
           std::to_string(n) +
           "\n  text Zyb.ServiceEvent\n  u32 0\n  u32 4\n  attr ChangeCounter 1 uint32:" +
           std::to_string(n) + "\n  attr Status 4 string:" + status +
           "\n  attr CallHomeCandidate 6 string:No\n" + "  attr Nodes 14 sd[" + nodes + "]\n";
}

// The other console answers the start pull's counters with 5 and every
// selection with the same events, whatever class was asked: one CECCSP
// and one ROZU event of the machine, one of a class no console knows, a
// copy of console 1's own "OS" event (its node's handle) closed, and a
// CECCSP event whose node entry is cut after its class.
class LyingPeerLab : public PeerConsoleLab {
  protected:
    LyingPeerLab() { daemonArgs = " Debug"; }
    std::string peerScenario() const override {
        const std::string rsp =
            answer(1, false, "Open", nodeEntry("CECCSP", "G1", "0x7/1/0/0/0/0x901", stamp)) +
            answer(2, false, "Open", nodeEntry("ROZU", "G2", "0x7/1/0/0/0/0x902", stamp)) +
            answer(3, false, "Open", nodeEntry("XYZ", "G3", "0x7/1/0/0/0/0x903", stamp)) +
            answer(4, false, "Closed", nodeEntry("OS", "B7", kOwnNode, stamp)) +
            answer(5, true, "Open", "(string:CECCSP)");
        return std::string("handshake\ntcp\n") + kGktModel +
               classActionAnswer("getHighestChangeCounter", "uint32:5") +
               "end\non 0x8800000A Zyb.ServiceEvent\n" + rsp + "end\n";
    }
    // The handle of console 1's own event's node, as the scenario and as
    // the console write it.
    static constexpr const char* kOwnNode = "0x7/0x1/0x11111111/0x22222222/0x33333333/0x44444444";
    const std::string ownNode = "0x0007 0x0001 0x11111111 0x22222222 0x33333333 0x44444444";
};

// The start pull from the lying peer: each class's pull takes that class's
// event alone; the others are traced and skipped, console 1's own event is
// not changed by the closed copy, and the cut entry breaks nothing.
TEST_F(LyingPeerLab, AnswersOfAClassNotAskedForAreSkipped) {
    define("n1", 2, 1);
    ASSERT_FALSE(HasFatalFailure());
    startConsole();
    ASSERT_FALSE(HasFatalFailure());
    // The start pull ran before the console had an event of its own: the
    // console's own event made now, then a pull on the peer's notice.
    report("9", "nosuch", ownNode);
    ASSERT_FALSE(HasFatalFailure());
    auto own = [&] {
        for (const std::string& l :
             qvtest::lines_of(program(1, "reslister",
                                      {"-s", "Zyb.ServiceEvent::ChangeCounter>=0::Status::Nodes"})
                                  .out))
            if (l.find(",B7,") != std::string::npos) return l;
        return std::string();
    };
    const std::string before = own();
    ASSERT_NE("", before) << consoleEvents();
    const size_t pulls = count_of(trace(), "Exit syncWithOneVyt\n");
    const auto told = action(
        "setVytOutOfSync::MTypeModel::9119-595::MSerial::02ABCDE::RHandle::"
        "0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000");
    ASSERT_EQ(0, told.status) << told.out << told.err;
    ASSERT_TRUE(eventually([&] { return count_of(trace(), "Exit syncWithOneVyt\n") > pulls; }))
        << trace();
    const std::string t = trace();
    for (const auto& [n, asked] : std::vector<std::pair<int, std::string>>{
             {1, "ROZU"}, {2, "CECCSP"}, {3, "CECCSP"}, {3, "ROZU"}, {4, "CECCSP"}, {4, "ROZU"}})
        EXPECT_NE(std::string::npos, t.find("SYNC_EV: answer " + std::to_string(n - 1) + " is no " +
                                            asked + " event, not taken"))
            << n << " " << asked << "\n"
            << t;
    const std::string events = consoleEvents();
    EXPECT_EQ(1u, count_of(events, ",G1,")) << events << t;
    EXPECT_EQ(1u, count_of(events, ",G2,")) << events;
    EXPECT_EQ(0u, count_of(events, ",G3,")) << events;
    EXPECT_EQ(1u, count_of(events, ",B7,")) << events;
    EXPECT_EQ(before, own());
    EXPECT_EQ(0, program(1, "reslister", {"-c", "Zyb.Gkt::Variety"}).status) << trace();
}
