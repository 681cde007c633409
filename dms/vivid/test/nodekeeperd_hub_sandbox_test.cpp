// nodekeeperd as an install runs it: the hub monitord (subsystem "qvrmc" of
// the real controller) starts it through its definition file at the first
// command for one of its classes, beside the audit-log manager logkeepd,
// and clients reach it with reslister and reschanger.  The class database
// also assigns two classes the daemon does not serve ("Zyb.VIVIDTest" and
// "zyb.dmsctrl") to "Zyb.VIVID".
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "DmsCtrl.h"
#include "rm_node.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "sandbox_support.h"
#include "vivid/acl_file.h"
#include "vivid/vivid_messages.h"
#include "vivid_node.h"

namespace {

namespace fs = std::filesystem;
using rmnode::program;

using vividnode::kAudit;
using vividnode::kManagers;
using vividnode::kNls;
using vividnode::kRegistry;
using vividnode::kVivid;
const std::string kTuneFile = "/var/qv/cfg/mc.tunehb";
const std::string kDefaults =
    "Zyb.DmsCtrl::::AddUnrecognizedNodes::RemoteShell::ClusterTM::ClusterSNum::"
    "SetupRemoteShell::RegSyncDelay::MigrationInfo::Frequency::Sensitivity";

// Two classes of the manager that it does not serve: one its class table
// does not name, one that differs from a served name in case only.
const std::string kTestDescription = R"(rm Zyb.VIVID key=1
class Zyb.VIVIDTest props=0x2002 catalog=Zyb.VIVID.cat set=1
  pattr Variety uint32 props=0x01
  rpattr ResourceHandle handle props=0x15
  rpattr Variety uint32 props=0x15
  rpattr NodeIDs uint64_array props=0x19
class zyb.dmsctrl props=0x2002 catalog=Zyb.VIVID.cat set=1
  pattr Variety uint32 props=0x01
  rpattr ResourceHandle handle props=0x15
  rpattr Variety uint32 props=0x15
  rpattr NodeIDs uint64_array props=0x19
)";

std::string Slurp(const std::string& path) { return qvtest::slurp(path); }

std::string Settings() {
    const qvtest::RunResult r = program("reslister", {"-s", kDefaults});
    return r.out + r.err;
}

std::string Change(const std::string& assignments, int* status = nullptr) {
    const qvtest::RunResult r = program("reschanger", {"-s", "Zyb.DmsCtrl::::" + assignments});
    if (status) *status = r.status;
    return r.out + r.err;
}

// The hub's trace of its configuration requests holds this tuning request.
bool HubTuned(const std::string& tuning) {
    return qvtest::eventually([&] {
        return trace_text().find("dcfg: request 8 \"" + tuning + "\"") != std::string::npos;
    });
}

// Values written into the stopped daemon's row, through the framework's
// table with the daemon's columns, as no client could store them; "" or
// what failed.
std::string StoreSettings(const std::vector<std::pair<const char*, qv_value_t>>& values) {
    try {
        telk_rmf::RMTree tree(kRegistry.c_str());
        tree.mountTree();
        telk_rmf::RMBaseTable* t =
            telk_rmf::RMCreateResourceTable(&tree, vivid::kDmsCtrlResources, vivid::kDmsCtrlAttrs,
                                            vivid::kDcAttrCount, "ResourceHandle", nullptr, 1);
        for (auto [name, value] : values)
            t->setFieldByIndex(0, const_cast<char*>(name), &value,
                               std::string(name) == "RemoteShell" ? QV_CHAR_PTR : QV_UINT32);
        tree.closeTable(t);
        tree.unmountTree();
    } catch (std::exception& e) {
        return e.what();
    }
    return "";
}

std::string StoreEmptyShell() {
    qv_value_t empty{};
    empty.ptr_char = const_cast<char*>("");
    return StoreSettings({{"RemoteShell", empty}});
}

std::string ManagerOut() { return Slurp(rmnode::outputOf("nodekeeperd")); }

class VividHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string desc = "/var/qv/product/Zyb.VIVIDTest.desc";
        fs::create_directories(fs::path(desc).parent_path());
        std::ofstream(desc) << kTestDescription;
        ASSERT_EQ("",
                  vividnode::prepare(master_, {desc}, "Zyb.VIVIDTest 8100\nzyb.dmsctrl 8101\n"));
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        rmnode::fresh(kManagers);
        unlink(kTuneFile.c_str());
        // No access list: the hub's built-in lines hold.
        unlink(vivid::ACLFile::kDefaultPath);
        hub();
    }
    void TearDown() override {
        if (!hub_) return;
        stopHub();
        for (const auto& m : kManagers)
            EXPECT_EQ("", qvtest::sanitizer_report(rmnode::outputOf(m.subsystem)));
    }
    void hub() {
        hub_ = std::make_unique<Daemon>("qvrmc", "-d dcfg=1", rmnode::hubEnvironment("0.25"));
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            return program("deflister", {"-c", "Zyb.DmsCtrl"}).status == 0;
        }));
    }
    void stopHub() {
        hub_.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        for (const auto& m : kManagers) EXPECT_TRUE(rmnode::inoperative(m.subsystem));
    }
    static std::string managerStatus() {
        return rmnode::shell(bin("subsysls") + " -s nodekeeperd");
    }

    static inline pid_t master_ = -1;
    std::unique_ptr<Daemon> hub_;
};

TEST_F(VividHub, TheFirstRequestStartsTheDaemonWithTheDefaultSettings) {
    EXPECT_NE(std::string::npos, managerStatus().find("inoperative")) << managerStatus();
    EXPECT_EQ("0::/usr/bin/ssh::5823-470::::1::1::::12::8\n", Settings())
        << ManagerOut() << rmnode::managerTrace(kVivid);
    const std::string status = managerStatus();
    EXPECT_NE(std::string::npos, status.find("active")) << status;
    EXPECT_EQ(std::string::npos, status.find("inoperative")) << status;
    const std::string tuning = Slurp(kTuneFile);
    EXPECT_NE(std::string::npos, tuning.find("FREQUENCY=12\n")) << tuning;
    EXPECT_NE(std::string::npos, tuning.find("SENSITIVITY=8\n")) << tuning;
    EXPECT_TRUE(HubTuned("12:8")) << trace_text();

    const std::string handle = program("reslister", {"-s", "Zyb.DmsCtrl::::ResourceHandle"}).out;
    EXPECT_EQ(0u, handle.find("0x")) << handle;

    // The classes the daemon does not serve, by exact name: the daemon
    // refuses the bind (0x10007, 2655-003: the fake hub's suite of the shell
    // shows the answer), which the landed hub takes for a protocol error of
    // the manager's connection (2610-214, result 218): the client hears that
    // the manager is not available, and so does every later client until
    // the manager is started again (here: with the hub).
    for (const char* cls : {"Zyb.VIVIDTest", "zyb.dmsctrl"}) {
        SCOPED_TRACE(cls);
        const std::string hubLog = "/var/qv/IW/log/mc/default";
        const size_t mark = Slurp(hubLog).size();
        const qvtest::RunResult r = program("reslister", {"-s", std::string(cls) + "::::Variety"});
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, r.err.find("2610-415")) << r.out << r.err;
        EXPECT_TRUE(qvtest::eventually([&] {
            return rmnode::managerTrace(kVivid).find(cls) != std::string::npos;
        })) << "the bind reached the daemon";
        EXPECT_TRUE(qvtest::eventually([&] {
            return Slurp(hubLog).substr(mark).find(
                       "2610-214 An incorrect message was received from the resource manager "
                       "Zyb.VIVID.\nError is (0) 218.") != std::string::npos;
        })) << Slurp(hubLog);
        // The one resource is kept across restarts of the daemon.
        stopHub();
        hub();
        EXPECT_EQ(handle, program("reslister", {"-s", "Zyb.DmsCtrl::::ResourceHandle"}).out);
    }
}

TEST_F(VividHub, SettingsAreCheckedOneByOneAndTheValidOnesStored) {
    ASSERT_EQ("0::/usr/bin/ssh::5823-470::::1::1::::12::8\n", Settings()) << ManagerOut();
    struct Case {
        const char* what;
        const char* assignments;
        bool refused;
        const char* message;   // in the answer, "" for none
        const char* settings;  // after the request
        const char* tuning;    // asked of the hub, "" for no new request
    } const cases[] = {
        {"the upper ends", "RegSyncDelay::59::Frequency::899::Sensitivity::99", false, "",
         "0::/usr/bin/ssh::5823-470::::1::59::::899::99\n", "899:99"},
        {"a delay too long", "RegSyncDelay::60", true,
         "2655-065 Registry Synchronization Delay value should be greater than 0 and less than 60.",
         "0::/usr/bin/ssh::5823-470::::1::59::::899::99\n", ""},
        {"a frequency too high", "Frequency::900", true,
         "2655-066 Heartbeat frequency value should be greater than 0 and less than 900.",
         "0::/usr/bin/ssh::5823-470::::1::59::::899::99\n", ""},
        {"a sensitivity too high", "Sensitivity::100", true,
         "2655-067 Heartbeat sensitivity value should be greater than 1 and less than 100.",
         "0::/usr/bin/ssh::5823-470::::1::59::::899::99\n", ""},
        {"a sensitivity too low", "Sensitivity::1", true, "2655-067",
         "0::/usr/bin/ssh::5823-470::::1::59::::899::99\n", ""},
        {"a mixed request stores its valid part", "Frequency::0::RemoteShell::/usr/bin/rsh", true,
         "2655-066", "0::/usr/bin/rsh::5823-470::::1::59::::899::99\n", ""},
        {"the sensitivity alone sends the stored frequency", "Sensitivity::20", false, "",
         "0::/usr/bin/rsh::5823-470::::1::59::::899::20\n", "899:20"},
        {"flags above 1", "AddUnrecognizedNodes::2::SetupRemoteShell::3", true,
         "2655-059 SetupRemoteShell attribute value should be 1 or 0.",
         "0::/usr/bin/rsh::5823-470::::1::59::::899::20\n", ""},
        // The client library refuses a repeated name before the hub (the
        // daemon's 2655-002 is for requests that come otherwise).
        {"a repeated attribute", "ClusterTM::7040-681::ClusterTM::9999-999", true,
         "2610-337 The attribute array contains a duplicate attribute name at index 1: ClusterTM.",
         "0::/usr/bin/rsh::5823-470::::1::59::::899::20\n", ""},
        {"the machine type", "ClusterTM::7040-681", false, "",
         "0::/usr/bin/rsh::7040-681::::1::59::::899::20\n", ""},
        {"an empty shell", "RemoteShell::\"\"", true, "2655-058",
         "0::/usr/bin/rsh::7040-681::::1::59::::899::20\n", ""},
        {"free strings and flags",
         "ClusterSNum::10ABCDE::MigrationInfo::moved::AddUnrecognizedNodes::1", false, "",
         "1::/usr/bin/rsh::7040-681::10ABCDE::1::59::moved::899::20\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int status = 0;
        const std::string answer = Change(c.assignments, &status);
        if (c.refused)
            EXPECT_NE(0, status) << answer;
        else
            EXPECT_EQ(0, status) << answer;
        if (*c.message) {
            EXPECT_NE(std::string::npos, answer.find(c.message)) << answer;
        }
        EXPECT_EQ(c.settings, Settings()) << rmnode::managerTrace(kVivid);
        if (*c.tuning) {
            const std::string f = std::string(c.tuning).substr(0, std::string(c.tuning).find(':'));
            EXPECT_NE(std::string::npos, Slurp(kTuneFile).find("FREQUENCY=" + f + "\n"));
            EXPECT_TRUE(HubTuned(c.tuning)) << trace_text();
        }
    }
    // A refused frequency left the tuning as the last accepted set made it.
    EXPECT_NE(std::string::npos, Slurp(kTuneFile).find("SENSITIVITY=20\n")) << Slurp(kTuneFile);

    // Read-only attributes, of the resource and of the class.
    int status = 0;
    std::string answer = Change("Variety::2", &status);
    EXPECT_NE(0, status);
    EXPECT_NE(std::string::npos, answer.find("2610-805")) << answer;
    const qvtest::RunResult r = program("reschanger", {"-c", "Zyb.DmsCtrl::Variety::2"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("2610-805")) << r.out << r.err;
    EXPECT_EQ("1::/usr/bin/rsh::7040-681::10ABCDE::1::59::moved::899::20\n", Settings());

    // Every error the daemon packaged is an audit record of its component.
    const std::string records = program("auditrecs", {"-x", "-n", "CLOG", "Message"}).out;
    for (const char* m : {"2655-065", "2655-066", "2655-067", "2655-058", "2655-059", "2655-054"}) {
        SCOPED_TRACE(m);
        EXPECT_NE(std::string::npos, records.find(std::string("[_DMD] ") + m))
            << records << rmnode::managerTrace(kVivid);
    }

    // The settings survive a restart and are handed to the hub again; an
    // empty shell that a client could not have stored is put right.
    stopHub();
    unlink(kTuneFile.c_str());
    ASSERT_EQ("", StoreEmptyShell());
    hub();
    EXPECT_EQ("1::/usr/bin/ssh::7040-681::10ABCDE::1::59::moved::899::20\n", Settings());
    EXPECT_NE(std::string::npos, Slurp(kTuneFile).find("FREQUENCY=899\n")) << Slurp(kTuneFile);
    EXPECT_TRUE(HubTuned("899:20")) << trace_text();
}

// Numbers no client could have stored (a damaged registry) are put back to
// their defaults at the start, and the defaults are what the daemon goes by:
// a delay of 4,000,000,000 s held every write-back of the managed nodes
// until the stop, a frequency of 0 went to the hub, a flag of 2 read as set.
TEST_F(VividHub, StoredSettingsNoClientCouldSetAreRestoredAtStart) {
    ASSERT_EQ("0::/usr/bin/ssh::5823-470::::1::1::::12::8\n", Settings()) << ManagerOut();
    stopHub();
    unlink(kTuneFile.c_str());
    auto number = [](uint32_t n) {
        qv_value_t v{};
        v.val_uint32 = n;
        return v;
    };
    ASSERT_EQ("", StoreSettings({{"AddUnrecognizedNodes", number(2)},
                                 {"SetupRemoteShell", number(7)},
                                 {"RegSyncDelay", number(4000000000u)},
                                 {"Frequency", number(0)},
                                 {"Sensitivity", number(1000)}}));
    hub();
    EXPECT_EQ("0::/usr/bin/ssh::5823-470::::1::1::::12::8\n", Settings())
        << ManagerOut() << rmnode::managerTrace(kVivid);
    const std::string tuning = Slurp(kTuneFile);
    EXPECT_NE(std::string::npos, tuning.find("FREQUENCY=12\n")) << tuning;
    EXPECT_NE(std::string::npos, tuning.find("SENSITIVITY=8\n")) << tuning;
}

// The console is known by its command "/opt/vyt/bin/lsvyt", which the
// sandbox makes with QV_VYT_CONSOLE=1 (a second entry of this program runs
// this case so).
TEST_F(VividHub, TheConsoleIsKnownByItsCommandFile) {
    const char* console = std::getenv("QV_VYT_CONSOLE");
    const bool onConsole = console != nullptr && std::string(console) == "1";
    EXPECT_EQ(onConsole, access("/opt/vyt/bin/lsvyt", R_OK) == 0);
    EXPECT_EQ("0::/usr/bin/ssh::5823-470::::1::1::::12::8\n", Settings()) << ManagerOut();
    const std::string trace = rmnode::managerTrace(kVivid);
    EXPECT_NE(std::string::npos,
              trace.find(onConsole ? "We are running on the Pym" : "We are not running on the Pym"))
        << trace;
}

// The editor's change reaches the real hub once it is asked to re-read its
// files: an entry for qvtest1 in the class's stanza lets it set what it
// could only read before.
TEST_F(VividHub, AnAclEntryTheHubRereadsAdmitsAClient) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to run a program as another user";
    // The hub names a local client of the "unix" mechanism by the node id,
    // which is what it reads LOCALHOST as.  The daemon's own sessions
    // (root) pass everywhere.
    stopHub();
    std::ofstream(vivid::ACLFile::kDefaultPath, std::ios::trunc)
        << "DEFAULT\n root@LOCALHOST * rw\n";
    hub();
    const std::vector<std::string> set = {"-s", "Zyb.DmsCtrl::::Frequency::20"};
    qvtest::RunResult r = program("reschanger", set, true);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("2610-418 ")) << r.err;
    EXPECT_EQ("0::/usr/bin/ssh::5823-470::::1::1::::12::8\n", Settings());

    vivid::ACLFile acl;
    vivid::StanzaEntry entry;
    entry.init("qvtest1@LOCALHOST", vivid::ACLFile::kBoth, vivid::ACLFile::kReadWrite,
               "test client");
    ASSERT_EQ(0, acl.AddOrUpdateEntries("Zyb.DmsCtrl", &entry, 1));
    EXPECT_NE(std::string::npos, Slurp(vivid::ACLFile::kDefaultPath).find("qvtest1@LOCALHOST"));
    ASSERT_EQ(0, vivid::ACLFile::refreshrmc());
    EXPECT_TRUE(qvtest::eventually([&] {
        r = program("reschanger", set, true);
        return r.status == 0;
    })) << r.err
        << Slurp(vivid::ACLFile::kDefaultPath);
    EXPECT_EQ("0::/usr/bin/ssh::5823-470::::1::1::::20::8\n", Settings());
}

TEST_F(VividHub, WithoutTheAuditLogTheDaemonServesAndStopsWell) {
    // logkeepd's definition starts nothing and has a short start window.
    stopHub();
    std::ofstream("/usr/sbin/telk/cfg/rmdefs/Zyb.AuditRM.mdef", std::ios::trunc)
        << "ResourceManager\n\tClassKey=1\n\tStartCommand=\"/bin/true\"\n"
           "\tStopCommand=\"/bin/true\"\n\tStartTime=4\n";
    hub();
    EXPECT_EQ("0::/usr/bin/ssh::5823-470::::1::1::::12::8\n", Settings()) << ManagerOut();
    int status = 0;
    Change("Frequency::900", &status);
    EXPECT_NE(0, status);
    EXPECT_TRUE(qvtest::eventually([] {
        const std::string t = rmnode::managerTrace(kVivid);
        return t.find("2655-047") != std::string::npos || t.find("2655-048") != std::string::npos;
    })) << rmnode::managerTrace(kVivid);
    const std::string stop = rmnode::shell(bin("subsyshalt") + " -s nodekeeperd");
    EXPECT_TRUE(rmnode::inoperative("nodekeeperd")) << stop;
    EXPECT_EQ(std::string::npos, ManagerOut().find("Cannot start")) << ManagerOut();
}

TEST_F(VividHub, AClassThatCannotOpenItsTablesEndsTheStart) {
    stopHub();
    // The registry tree read-only: the class's tables cannot be made.
    ASSERT_EQ(0, mount(kRegistry.c_str(), kRegistry.c_str(), nullptr, MS_BIND, nullptr));
    ASSERT_EQ(
        0, mount(nullptr, kRegistry.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr));
    {
        Daemon d("nodekeeperd", "");
        ASSERT_GT(d.pid(), 0) << d.start_output();
        const int st = d.status();
        if (st != -2) {
            EXPECT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
        }
    }
    umount(kRegistry.c_str());
    EXPECT_TRUE(qvtest::eventually([] {
        return ManagerOut().find("Cannot start resource manager Zyb.VIVID due to exception ") !=
               std::string::npos;
    })) << ManagerOut();
    EXPECT_NE(std::string::npos, ManagerOut().find(", see trace file")) << ManagerOut();
    EXPECT_TRUE(rmnode::inoperative("nodekeeperd"));
}

}  // namespace
