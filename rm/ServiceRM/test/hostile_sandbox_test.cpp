// faultfocusd against a local user who is nobody in particular: the hub
// starts the manager from its definition file, the manager grants Zyb.Gkt
// to every local user ("LOCALHOST rw") at its start, and qvtest1 (no groups,
// the "unix" mechanism) names made-up machines in the set actions.  The
// manager runs as root; what such a user makes it keep or create is what
// these tests bound.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "GktRccp.h"
#include "rm_node.h"
#include "sandbox_support.h"

namespace {

const rmnode::Manager kManager{"faultfocusd", "Zyb.ServiceRM"};
const std::string kGkt = "Zyb.Gkt::::";

// The machine directories below the settings directory.
size_t MachineDirectories() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/var/vyt/gkt", ec))
        if (e.is_directory() && e.path().filename().string().find('*') != std::string::npos) ++n;
    return n;
}

pid_t ManagerPid() {
    const std::string s = sh(bin("subsysls") + " -s faultfocusd");
    std::smatch m;
    if (!std::regex_search(s, m, std::regex("faultfocusd\\s+(?:\\S+\\s+)?([0-9]+)\\s+active")))
        return -1;
    return pid_t(std::stol(m[1]));
}

// The manager's high-water mark of resident memory, kB.
long PeakKb(pid_t pid) {
    const std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = s.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(s.substr(at + 6));
}

class Hostile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);  // the controller's own waits
        ASSERT_EQ("", rmnode::prepare(master_, kManager, "0.05"));
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        if (!all_users_mapped()) GTEST_SKIP() << "needs real root to run commands as other users";
        rmnode::fresh(kManager);
        fs::remove_all("/var/vyt/gkt");
        fs::remove("/var/qv/cfg/qvrmc.acls");
        // The manager grants its classes through the landed refresh.
        fs::copy_file(bin("refresh"), "/usr/bin/refresh", fs::copy_options::overwrite_existing);
        hub_ = std::make_unique<Daemon>("qvrmc", "", rmnode::hubEnvironment("0.25"));
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        // Root's first request starts the manager (the hub checks a
        // request against its access list before it starts a manager, and
        // the list grants a local user nothing to write before the
        // manager's start); up once qvtest1 is granted what that start
        // grants.
        ASSERT_TRUE(qvtest::eventually([] {
            return rmnode::program("reslister", {"-c", "Zyb.Gkt::Variety"}).status == 0;
        }));
        ASSERT_TRUE(qvtest::eventually([] {
            return Answers(Set("setCallHome", "9117-MMA", "0000001", "::ActivateFlag::1")).size() ==
                   1;
        })) << rmnode::program("actrunner", {"-c", kGkt + "getPrune::Field1::0"}, true).err
            << slurp("/var/qv/cfg/qvrmc.acls");
    }
    void TearDown() override {
        if (!hub_) return;
        hub_.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        EXPECT_TRUE(rmnode::inoperative("faultfocusd"));
        EXPECT_EQ("", qvtest::sanitizer_report(rmnode::outputOf("faultfocusd")));
    }

    static std::string Set(const std::string& action, const std::string& mt, const std::string& ms,
                           const std::string& rest) {
        return kGkt + action + "::MTypeModel::" + mt + "::MSerial::" + ms + rest;
    }
    // The return codes of the class actions `operands`, run by qvtest1,
    // 100 to a run of actrunner.
    static std::vector<std::string> Answers(const std::vector<std::string>& operands) {
        std::vector<std::string> codes;
        for (size_t i = 0; i < operands.size(); i += 100) {
            std::vector<std::string> args;
            for (size_t k = i; k < std::min(operands.size(), i + 100); ++k)
                args.insert(args.end(), {"-c", operands[k]});
            const auto r = rmnode::program("actrunner", args, true);
            // "NODE::(QV_UINT32)::CODE" per answer; a refusal's entry
            // without data is the node's name alone.
            for (const std::string& l : qvtest::lines_of(r.out))
                if (const size_t at = l.rfind("::"); at != std::string::npos)
                    codes.push_back(l.substr(at + 2));
        }
        return codes;
    }
    static std::vector<std::string> Answers(const std::string& operand) {
        return Answers(std::vector<std::string>{operand});
    }
    // N made-up machines' operands of `action` ("M<n>" of "9000-<first>").
    static std::vector<std::string> MadeUp(const std::string& action, const std::string& mt,
                                           unsigned n, const std::string& rest) {
        std::vector<std::string> out;
        for (unsigned i = 0; i < n; ++i)
            out.push_back(Set(action, mt, "M" + std::to_string(i), rest));
        return out;
    }

    static inline pid_t master_ = -1;
    std::unique_ptr<Daemon> hub_;
};

size_t Count(const std::vector<std::string>& codes, const std::string& code) {
    return size_t(std::count(codes.begin(), codes.end(), code));
}

// 1,500 setCallHome and 1,500 setEEDCollection calls of qvtest1, each for a
// machine of its own making: the manager keeps and makes directories for
// at most kMaxUnmanagedMachines of them (the machine of the start-up
// probe among them), refusing the rest with 24, and its memory stays.  A
// start of the manager again does not open the bound anew.
TEST_F(Hostile, MadeUpMachinesMakeNoDirectoriesPastTheBound) {
    const pid_t pid = ManagerPid();
    ASSERT_GT(pid, 0);
    const long before = PeakKb(pid);
    const auto homes = Answers(MadeUp("setCallHome", "9000-001", 1500, "::ActivateFlag::0"));
    ASSERT_EQ(1500u, homes.size());
    EXPECT_EQ(kMaxUnmanagedMachines - 1, Count(homes, "0"));
    EXPECT_EQ(1500 - (kMaxUnmanagedMachines - 1), Count(homes, "24"));
    const auto eeds =
        Answers(MadeUp("setEEDCollection", "9000-002", 1500, "::ErrorClass::OS::ActionFlag::0"));
    ASSERT_EQ(1500u, eeds.size());
    EXPECT_EQ(1500u, Count(eeds, "24")) << "the table holds its bound";
    EXPECT_EQ(size_t(kMaxUnmanagedMachines), MachineDirectories());
    const long after = PeakKb(pid);
    std::printf(
        "faultfocusd peak resident %ld kB before, %ld kB after 3,000 calls; %zu machine "
        "directories\n",
        before, after, MachineDirectories());
    EXPECT_EQ(pid, ManagerPid());

    // Again after a stop: the directories on disk still count.
    sh(bin("subsyshalt") + " -s faultfocusd");
    ASSERT_TRUE(rmnode::inoperative("faultfocusd"));
    sh(bin("subsysstart") + " -s faultfocusd");
    ASSERT_TRUE(qvtest::eventually([] {
        return Answers(Set("setCallHome", "9000-001", "M5", "::ActivateFlag::1")).size() == 1;
    }));
    const auto again = Answers(MadeUp("setCallHome", "9000-003", 200, "::ActivateFlag::1"));
    EXPECT_EQ(200u, Count(again, "24"));
    EXPECT_EQ(size_t(kMaxUnmanagedMachines), MachineDirectories());
    // A machine whose settings it keeps is still served.
    EXPECT_EQ(std::vector<std::string>{"0"},
              Answers(Set("setCallHome", "9000-001", "M7", "::ActivateFlag::1")));
    struct stat st {};
    ASSERT_EQ(0, stat("/var/vyt/gkt/9000-001*M7/GKTSettings", &st));
    EXPECT_EQ(0u, st.st_uid) << "the manager's own file";
}

// Machine keys longer than the table holds, sent again and again by qvtest1
// to every set action: each is refused with 24 and takes none of the room
// of the unmanaged machines, so a machine of proper keys is still served.
TEST_F(Hostile, KeysTooLongForTheTableTakeNoRoom) {
    const std::string tooLong(25, 'L');
    const struct {
        const char *action, *rest;
    } cases[] = {
        {"setCallHome", "::ActivateFlag::0"},
        {"setEEDCollection", "::ErrorClass::OS::ActionFlag::0"},
        {"setSurveillance", "::ActionFlag::0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        std::vector<std::string> operands(kMaxUnmanagedMachines,
                                          Set(c.action, "9000-004", tooLong, c.rest));
        operands.resize(2 * kMaxUnmanagedMachines, Set(c.action, tooLong, "M1", c.rest));
        const auto codes = Answers(operands);
        ASSERT_EQ(operands.size(), codes.size());
        EXPECT_EQ(operands.size(), Count(codes, "24"));
    }
    EXPECT_EQ(std::vector<std::string>{"0"},
              Answers(Set("setCallHome", "9000-004", "M1", "::ActivateFlag::0")));
    EXPECT_EQ(2u, MachineDirectories()) << "the start-up probe's machine and this one";
}

// qvtest1 defines an event whose paths name files of the node, then asks
// for them with transferEEDFile: the manager, running as root, hands out
// only what qvtest1 could read itself.
TEST_F(Hostile, StoredPathsServeOnlyWhatAnyoneMayRead) {
    fs::create_directories("/var/qv/open");
    fs::create_directories("/var/qv/closed");
    fs::permissions("/var/qv/open", fs::perms(0755));
    fs::permissions("/var/qv/closed", fs::perms(0700));
    const struct {
        std::string path;
        unsigned mode;
        bool served;
    } cases[] = {
        {"/var/qv/open/shared", 0644, true},
        {"/var/qv/open/secret", 0600, false},
        {"/var/qv/closed/shared", 0644, false},
    };
    for (const auto& c : cases) {
        std::ofstream(c.path) << "node file";
        fs::permissions(c.path, fs::perms(c.mode));
    }
    int code = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // An error code of its own: a new event, not a duplicate of the last.
        const std::string node = "[OS,{\"Zyb,9117-570\"},{\"Zyb,1012345\"},\"\",\"\",B" +
                                 std::to_string(++code) +
                                 ",\"\",\"\",1,\"\",lpar1,AIX,\"2027-01-02 10:00:00\",\"\"]";
        const auto made =
            rmnode::program("resmaker",
                            {"Zyb.ServiceEvent::CallHomeCandidate::Yes::PtrVytEED::" + c.path +
                             "::Nodes::{" + node + "}"},
                            true);
        ASSERT_EQ(0, made.status) << made.err;
        const auto r = rmnode::program(
            "actrunner",
            {"-c", "Zyb.ServiceEvent::::transferEEDFile::FileName::" + c.path + "::Action::1"},
            true);
        // "node file" in hex, then the closing answer; or 23 alone.
        const std::string data = "::ReturnCode::0::SequenceNum::0::EEDData::0x6e6f64652066696c65";
        EXPECT_EQ(c.served, r.out.find(data) != std::string::npos) << r.out << r.err;
        EXPECT_EQ(!c.served, r.out.find("::23") != std::string::npos) << r.out << r.err;
    }
}

}  // namespace
