// The fabricd program itself, run as a child process against the
// hardware-server simulator in this process: start-up, roles, exit statuses,
// the communication task at run time, shutdown and a lost connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_test_util.h"
#include "fabricd_child.h"
#include "hwsim/packet.h"
#include "hwsim/simulator.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"
#include "vnm_test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* DUMP = "/var/vyt/log/VNM_Comm.dump";
constexpr const char* LOCK = "/var/vyt/log/vnmlock.lck";

// The daemon log with its time stamps removed, one entry per line; the
// error number that error lines may carry ("errno = text.  ") is dropped too.
std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(slurp(VNM_Glob::LOG_PATH));
    std::string line;
    while (std::getline(in, line)) {
        line = without_stamp(line);
        for (const char* kind : {"ERROR: ", "FATAL: "}) {
            std::string head = std::string(kind) + "errno = ";
            size_t end = line.find(".  ");
            if (line.rfind(head, 0) == 0 && end != std::string::npos)
                line = kind + line.substr(end + 3);
        }
        out.push_back(line);
    }
    return out;
}

size_t count_lines(const std::string& line) {
    size_t n = 0;
    for (const auto& l : log_lines()) n += l == line;
    return n;
}

bool has_line(const std::string& line) { return count_lines(line) > 0; }

// Whether `wanted` appear in the log as whole lines in this order (other
// lines may lie between them), from its line `from` on.
::testing::AssertionResult lines_in_order(const std::vector<std::string>& wanted, size_t from = 0) {
    auto all = log_lines();
    size_t at = from;
    for (const auto& w : wanted) {
        while (at < all.size() && all[at] != w) ++at;
        if (at == all.size())
            return ::testing::AssertionFailure() << "missing or out of order: " << w;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

bool wait_line(const std::string& line, size_t times = 1) {
    return eventually([&] { return count_lines(line) >= times; });
}

// The system events of the event-log stand-in: one entry per line.
std::vector<std::string> xlog_lines() {
    std::vector<std::string> out;
    std::istringstream in(slurp(XLOG));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The events logged, all or only the daemon's own (start, stop, role);
// the initialisation's events about the boards come between them.
std::vector<int> xlog_events(bool daemon_only = false) {
    std::vector<int> out;
    for (const auto& l : xlog_lines()) {
        size_t at = l.find(" event=");
        if (daemon_only && l.find(R"(name="vnm.comm")") == std::string::npos) continue;
        if (at != std::string::npos) out.push_back(std::atoi(l.c_str() + at + 7));
    }
    return out;
}
std::vector<int> comm_events() { return xlog_events(true); }

// The arrival line the initialisation task writes for each message.
std::string arrived(const char* type) {
    return std::string("VNM_Init: ") + type + " async msg received";
}

class FabricdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_logs();
        start_sim();
    }

    void TearDown() override {
        end_child(daemon);
        end_child(second);
        stop_sim();
    }

    void start_sim() {
        std::string err;
        auto scn = hwsim::Scenario::load(std::string(HWSIM_SCENARIOS) + "/demo.scn", &err);
        ASSERT_TRUE(scn.has_value()) << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        ASSERT_EQ(sim->listen(HWSERVER), HWSERVER);
        sim->start();
    }

    void stop_sim() {
        if (sim) sim->stop();
        sim.reset();
    }

    // Starts fabricd and waits until the start-up has ended with the task
    // threads running.
    void start_running(const std::vector<std::string>& args = {},
                       const std::string& scale = "0.01") {
        daemon.start(args, scale);
        ASSERT_TRUE(wait_line("LOG: COMM_TASK: Now handling communication layer asyncs."))
            << slurp(VNM_Glob::LOG_PATH) << daemon.out_text();
    }

    // The request log's message types for one vport, in arrival order.
    std::vector<int> types_for(uint32_t vport) {
        std::vector<int> out;
        for (const auto& r : sim->request_log())
            if (r.vport == vport) out.push_back(r.msgtype);
        return out;
    }

    // The same, only the communication task's chain to a CEC: the
    // initialisation task's bring-up job talks to the CEC at the same time.
    std::vector<int> chain_for(uint32_t vport) {
        static const std::set<int> chain{
            CSP_GETFRAMENUMBER,       CSP_GETCECMTMS,  CSP_GETCECLOCATIONCODE, CSP_VNMSETEVENT,
            CSP_GETEVENTNOTIFICATION, CSP_VNMGETEVENT, CSP_GETPOLLFREQ};
        std::vector<int> out;
        for (int t : types_for(vport))
            if (chain.count(t) != 0) out.push_back(t);
        return out;
    }

    std::vector<hwsim::RequestRecord> requests_of(int type) {
        std::vector<hwsim::RequestRecord> out;
        for (const auto& r : sim->request_log())
            if (r.msgtype == type) out.push_back(r);
        return out;
    }

    // Takes service processor 202 down and up again, the fault on the frame
    // request it then gets, and waits until the input task has begun to read
    // that request's reply.
    void reask_frame_with(hwsim::FaultKind fault) {
        sim->vport_event(0x75, 0x202);  // CSP down
        ASSERT_TRUE(wait_line("\tType CSP vport 202 frame 21 cage 3 state DOWN"));
        sim->inject({fault, 0, CSP_GETFRAMENUMBER});
        size_t before = log_lines().size();
        sim->vport_event(0x74, 0x202);
        ASSERT_TRUE(eventually([&] {
            return lines_in_order({"LOG: MSGQ:GetSerialMSG SENDING CSP_GETFRAMENUMBER for "
                                   "COMM_MSGQ to frame 0 cage 0",
                                   "TRACE: int XferLib::ReceiveMsg (MSG *&, timeval *)"},
                                  before);
        })) << slurp(VNM_Glob::LOG_PATH);
    }

    // SIGINT, then the status the daemon ends with.
    std::optional<int> interrupt() {
        daemon.signal(SIGINT);
        return daemon.wait_exit();
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon, second;
};

const std::vector<std::string> SHUTDOWN_LINES = {
    "LOG: VNM_Comm: Quit handler called",
    "LOG: a component is shutting down vnm_daemon",
    "LOG: VNM_Comm sending VN_VNMEXIT to all tasks. ",
    "LOG: All Task should exit in 5 seconds ... ",
    "LOG: VNM closed socket to Hdwr_svr",
    "LOG: main thread exit with good status - return 0;",
};

const char* const kRecovLog = "/var/vyt/log/VNM_Recov.log";
const char* const kRouteLog = "/var/vyt/log/VNM_Route.log";

// The initialisation task notes its exit message in its own log.
const char* const TASK_EXIT_LINES[] = {
    "LOG: Ext_Task: received the exit message",
    "LOG: SYS_TASK: Received an EXIT message.",
    "LOG: COMM_TASK: Received an EXIT message.",
};

// The payload of a manager event registration request: the service
// processor's command header, then the event mask and handler.
uint32_t registered_events(const hwsim::RequestRecord& r) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < r.payload.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(r.payload.substr(i, 2), nullptr, 16)));
    return b.size() < 12 ? 0xFFFFFFFFu : hwsim::get_be32(b, 8);
}

// ------------------------------------------------------------------ start-up and shutdown

TEST_F(FabricdTest, StartsAsMasterOnTheDemoConsoleAndShutsDownOnSigint) {
    start_running();
    // The initialisation task hears of both frames' FRUs, the three switch
    // boards and both service processors.
    ASSERT_TRUE(wait_init(arrived("VN_NEWCSP"), 2)) << slurp(INIT_LOG);
    EXPECT_EQ(count_init(arrived("VN_FRUINFO")), 2u);
    EXPECT_EQ(count_init(arrived("VN_NEWSSP")), 3u);
    // The three boards, uncabled, are three planes of one NSB each.
    ASSERT_TRUE(wait_init(TO_PROCESS_SMAS)) << slurp(INIT_LOG);
    EXPECT_EQ(count_init("VNM_Init::main: Found 3 disjoint planes"), 1u);

    EXPECT_TRUE(lines_in_order({
        "LOG: fabricd daemon operation started with file lockout",
        "LOG: Connected to Hardware Sever.",
        "LOG: SNM operating as the Master Network Manager.",
        "LOG: This Pym has a BPA vport 101",
        "LOG: This Pym has a BPA vport 102",
        "LOG: This Pym has a CSP vport 201",
        "LOG: This Pym has a CSP vport 202",
    }));
    // The vport table as the discovery left it.
    EXPECT_TRUE(lines_in_order({
        "VPORT: -> VPortTbl contents start <-",
        "\tType BPA vport 101 frame 1 cage ff state ACTIVE",
        "\tType BPA vport 102 frame 2 cage ff state ACTIVE",
        "\tType CSP vport 201 frame 20 cage 0 state ACTIVE",
        "\tType CSP vport 202 frame 21 cage 3 state ACTIVE",
        "--> VPortTbl contents end <--",
    }));
    // All eight task threads run.
    for (const char* l : {"LOG: SYS Reactor - Input Handler registered - starting packet reception",
                          "LOG: SYS_TASK: Waiting a year to exit.",
                          "LOG: COMM_TASK: Now handling communication layer asyncs."})
        EXPECT_TRUE(wait_line(l)) << l;

    // Start event with the command line, then the master event; then the
    // initialisation's: each board's start, the planes, each plane's size.
    auto xl = xlog_lines();
    ASSERT_EQ(xlog_events(),
              (std::vector<int>{4021, 4023, 4031, 4031, 4031, 4034, 4035, 4035, 4035}));
    EXPECT_NE(xl[0].find(R"(name="vnm.comm")"), std::string::npos) << xl[0];
    std::string cmd = std::string(FABRICD) + " ";
    EXPECT_NE(xl[0].find("vars=[1:" + std::to_string(cmd.size() + 1) + ":\"" + cmd + "\\x00\"]"),
              std::string::npos)
        << xl[0];
    EXPECT_NE(xl[1].find("vars=[]"), std::string::npos) << xl[1];

    for (const char* f : {"vnmhw.cfg", "vnmtest.qvconsole", "vnmtest.in"}) {
        std::string golden = slurp(std::string(FABRICD_GOLDEN) + "/" + f);
        ASSERT_FALSE(golden.empty()) << f;
        EXPECT_EQ(slurp(std::string(LOG_DIR) + "/" + f), golden) << f;
    }
    // The lock file names the running process and nothing else.
    char pidline[64];
    std::snprintf(pidline, sizeof pidline, "fabricd pid = %5d", static_cast<int>(daemon.pid));
    EXPECT_EQ(slurp(LOCK), pidline);
    // Requests and their answers go out as they are written, at both ends
    // of the hardware-server connection.
    EXPECT_EQ(qvtest::tcp_nodelay(daemon.pid, 0, 8877), std::vector<bool>{true});
    const std::vector<bool> served = qvtest::tcp_nodelay(0, 8877, 0);
    EXPECT_FALSE(served.empty());
    EXPECT_EQ(std::count(served.begin(), served.end(), false), 0);

    // Alone in the registration list: the shutdown withdraws the event
    // registration at both service processors.
    sim->clear_log();
    ASSERT_EQ(interrupt(), 0) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_TRUE(lines_in_order(SHUTDOWN_LINES));
    for (const char* l : TASK_EXIT_LINES) EXPECT_EQ(count_lines(l), 1u) << l;
    // The recovery task notes its exit in its own log.
    EXPECT_EQ(count_in(kRecovLog, "VNM_Recovery Exiting Now."), 1u);
    EXPECT_EQ(count_in(kRouteLog, "VnmExit - Processing VN_VNMEXIT"), 1u);
    EXPECT_EQ(count_init(arrived("VN_VNMEXIT")), 1u);
    EXPECT_EQ(count_init("VNM_Init thread exiting"), 0u);
    auto set = requests_of(CSP_VNMSETEVENT);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].vport, 0x201u);
    EXPECT_EQ(set[1].vport, 0x202u);
    for (const auto& r : set) EXPECT_EQ(registered_events(r), 0u) << r.payload;

    xl = xlog_lines();
    ASSERT_EQ(comm_events(), (std::vector<int>{4021, 4023, 4022}));
    EXPECT_NE(xl.back().find(R"(vars=[1:25:" fabricd normal shutdown\x00"])"), std::string::npos)
        << xl[2];
}

TEST_F(FabricdTest, CommunicationOnlyModeRunsThreeThreadsAndDumpsTheState) {
    start_running({"-c"});
    ASSERT_TRUE(eventually([] { return slurp(DUMP).find("REGLIST:") != std::string::npos; }))
        << slurp(VNM_Glob::LOG_PATH);
    EXPECT_TRUE(lines_in_order({"LOG: commonlyoption - dump the comm layer state",
                                "LOG: commonlyoption - run a sys_task script"}));
    // The other threads say so in their own time.
    EXPECT_TRUE(wait_line("LOG: SYS_TASK: Waiting a year to exit."));
    EXPECT_TRUE(
        wait_line("LOG: SYS Reactor - Input Handler registered - starting packet reception"));

    // Nine queue sections in order, then the vport and target tables and the
    // globals with the registration list.
    std::string dump = slurp(DUMP);
    size_t at = 0;
    for (int q = 0; q <= 8; ++q) {
        std::string head = "MSGQ " + std::to_string(q) + "\n-> MSGQ State <-";
        size_t p = dump.find(head, at);
        ASSERT_NE(p, std::string::npos) << head << "\n" << dump;
        at = p + head.size();
    }
    EXPECT_EQ(dump.find("MSGQ 9"), std::string::npos);
    for (const char* part : {"VPORT: -> VPortTbl contents start <-",
                             "\tType CSP vport 202 frame 21 cage 3 state ACTIVE",
                             "-> Target Table <-", "[frame 21, cage 3]",
                             "VNM_Glob - IP Addr 7f000001", "REGLIST: -> Registration List <-"}) {
        size_t p = dump.find(part, at);
        ASSERT_NE(p, std::string::npos) << part << "\n" << dump;
        at = p;
    }
    // Without the initialisation task its messages wait on queue 1.
    EXPECT_NE(dump.find("VN_NEWCSP"), std::string::npos);
    EXPECT_FALSE(fs::exists(std::string(LOG_DIR) + "/vnmtest.in"));
    EXPECT_TRUE(fs::exists(std::string(LOG_DIR) + "/vnmtest.qvconsole"));

    ASSERT_EQ(interrupt(), 0) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_TRUE(lines_in_order(SHUTDOWN_LINES));
    EXPECT_EQ(count_lines("LOG: SYS_TASK: Received an EXIT message."), 1u);
    EXPECT_EQ(count_lines("LOG: COMM_TASK: Received an EXIT message."), 1u);
    std::string log = slurp(VNM_Glob::LOG_PATH);
    for (const char* absent : {"Init_Task", "Route_Task", "Recov_Task", "Diags_Task", "Ext_Task"})
        EXPECT_EQ(log.find(absent), std::string::npos) << absent;
}

// ------------------------------------------------------------------ exit statuses

struct ExitCase {
    const char* name;
    bool server;       // whether the simulator runs
    int refused_type;  // message type the simulator refuses, 0 none
    int status;
    std::vector<std::string> lines;  // in this order
    size_t events;                   // system events logged
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class FabricdExitTest : public FabricdTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(FabricdExitTest, EndsWithItsStatus) {
    const ExitCase& c = GetParam();
    if (!c.server) stop_sim();
    if (c.refused_type != 0) sim->inject({hwsim::FaultKind::ServerError, 2, c.refused_type});
    auto t0 = std::chrono::steady_clock::now();
    daemon.start({});
    ASSERT_EQ(daemon.wait_exit(), c.status) << slurp(VNM_Glob::LOG_PATH) << daemon.out_text();
    // The time-scaled 30 s pauses leave well under the unscaled minute.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_TRUE(lines_in_order(c.lines)) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_EQ(xlog_events().size(), c.events);
    EXPECT_FALSE(has_line("LOG: main thread exit with good status - return 0;"));
}

const std::string NO_CONNECT = "ERROR: Could not connect to the Hardware Server";
const std::string RETRY =
    "ERROR: Failed to connected to the Hardware Server, will retry in 30 secs.";

INSTANTIATE_TEST_SUITE_P(
    Statuses, FabricdExitTest,
    ::testing::Values(
        ExitCase{"NoHardwareServer",
                 false,
                 0,
                 2,
                 {NO_CONNECT, RETRY, NO_CONNECT, RETRY, NO_CONNECT,
                  "FATAL: Failed all retries to Connected to the Hardware Server.",
                  "LOG: main thread exit on failure to open kestrad socket - return 2;"},
                 1},
        ExitCase{
            "RegistrationRefused",
            true,
            HS_REGISTRATION,
            3,
            {"LOG: Connected to Hardware Sever.", "FATAL: Failed to register with Hardware Server.",
             "LOG: main thread exit on failure to register with kestrad - return 3;"},
            1},
        ExitCase{"BpaQueryRefused",
                 true,
                 HS_QUERYBPA,
                 4,
                 {"LOG: SNM operating as the Master Network Manager.",
                  "ERROR: VNM_Comm:VPortMapping had fatal error in querybpa",
                  "FATAL: Failed to setup virtual ports with the Hardware Server.",
                  "LOG: main thread exit on failure to setup kestrad vports - return 4;"},
                 2}),
    [](const ::testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

TEST_F(FabricdTest, VersionOptionLogsTheVersionLine) {
    daemon.start({"-v"});
    ASSERT_EQ(daemon.wait_exit(), 0);
    auto lines = log_lines();
    bool found = false;
    for (const auto& l : lines)
        found = found ||
                (l.rfind("LOG: fabricd - development release build date ", 0) == 0 &&
                 l.find(" startup options " + std::string(FABRICD) + " -v ") != std::string::npos);
    EXPECT_TRUE(found) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_FALSE(has_line("LOG: Connected to Hardware Sever."));
}

TEST_F(FabricdTest, SecondInstanceEndsWithStatusOneAndLeavesTheFirstAlone) {
    start_running();
    ASSERT_TRUE(wait_init(arrived("VN_NEWCSP"), 2));
    struct stat before {};
    ASSERT_EQ(::stat(VNM_Glob::LOG_PATH, &before), 0);
    std::string log_before = slurp(VNM_Glob::LOG_PATH);
    std::string lock_before = slurp(LOCK);
    // The first one's requests carry its connection number; the first
    // request of all is its registration.
    ASSERT_FALSE(sim->request_log().empty());
    const int first_client = sim->request_log().front().client;
    std::string init_before = slurp(INIT_LOG);

    second.start({});
    ASSERT_EQ(second.wait_exit(), 1) << second.out_text();
    // Its refusal goes to its own output instead.
    std::string said = second.out_text();
    size_t at = 0;
    for (const char* l : {"Multiple fabricds not allowed! fabricd halted",
                          "Failed getting some command line options.",
                          "main thread exit with bad status - return 1;"}) {
        size_t p = said.find(l, at);
        ASSERT_NE(p, std::string::npos) << l << "\n" << said;
        at = p;
    }

    struct stat after {};
    ASSERT_EQ(::stat(VNM_Glob::LOG_PATH, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    std::string log_after = slurp(VNM_Glob::LOG_PATH);
    // The first one's log is neither moved aside nor written by the second.
    EXPECT_EQ(log_after.substr(0, log_before.size()), log_before);
    for (const char* absent : {"Multiple fabricds not allowed! fabricd halted",
                               "Another instance of fabricd running! fabricd halted",
                               "Failed getting some command line options.",
                               "main thread exit with bad status - return 1;"})
        EXPECT_EQ(log_after.find(absent), std::string::npos) << absent;
    // Neither the daemon log, the framework log nor the initialisation log
    // was moved aside.
    for (const char* name : {"VNM_Comm.log", "VNM_Ice.log", "VNM_Init.log"}) {
        size_t copies = 0;
        for (const auto& e : fs::directory_iterator(LOG_DIR))
            copies += e.path().filename().string().rfind(name, 0) == 0;
        EXPECT_EQ(copies, 1u) << "a rotated copy of " << name << " appeared";
    }
    EXPECT_EQ(slurp(LOCK), lock_before);
    EXPECT_EQ(comm_events(), (std::vector<int>{4021, 4023}));
    // The second one sent the hardware server nothing, and the first one's
    // initialisation log is only ever appended to.
    for (const auto& r : sim->request_log()) EXPECT_EQ(r.client, first_client) << r.msgtype;
    EXPECT_EQ(slurp(INIT_LOG).substr(0, init_before.size()), init_before);

    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(interrupt(), 0);
}

// ------------------------------------------------------------------ roles

TEST_F(FabricdTest, BackupBecomesMasterWhenTheOtherConsoleLeaves) {
    OtherConsole other;
    ASSERT_TRUE(other.register_as(0x0A010203));
    ASSERT_TRUE(eventually([&] { return sim->registrations().size() == 1; }));

    start_running();
    ASSERT_TRUE(wait_init(arrived("VN_NEWCSP"), 2)) << slurp(INIT_LOG);
    EXPECT_TRUE(has_line("LOG: VNM operating as a backup Network Manager."));
    EXPECT_FALSE(has_line("LOG: SNM operating as the Master Network Manager."));
    EXPECT_EQ(comm_events(), (std::vector<int>{4021, 4024}));
    // A backup registers for no service-processor events.
    EXPECT_TRUE(requests_of(CSP_VNMSETEVENT).empty());

    other.close();
    ASSERT_TRUE(wait_line("LOG: COMM_TASK - VNM change to Master Network Manager"))
        << slurp(VNM_Glob::LOG_PATH);
    for (const char* l : {"LOG: Ext_Task: received VN_CHANGETOSNM",
                          "LOG: SYS_TASK got an unexpected incoming packet"})
        EXPECT_TRUE(wait_line(l)) << l;
    EXPECT_TRUE(wait_init(arrived("VN_CHANGETOSNM")));
    // The route task's loop traces every message it takes.
    EXPECT_TRUE(eventually(
        [] { return count_in(kRouteLog, "Routing received cmd: VN_CHANGETOSNM") >= 1; }));
    EXPECT_TRUE(eventually([] { return count_in(kRecovLog, "VN_CHANGETOSNM") >= 1; }));
    EXPECT_TRUE(eventually([] { return comm_events().size() == 3; }));
    EXPECT_EQ(comm_events(), (std::vector<int>{4021, 4024, 4023}));

    ASSERT_EQ(interrupt(), 0);
    EXPECT_EQ(count_lines("LOG: COMM_TASK - VNM change to Master Network Manager"), 1u);
}

TEST_F(FabricdTest, ShutdownWithAnotherConsoleListedWithdrawsNoRegistration) {
    OtherConsole other;
    ASSERT_TRUE(other.register_as(0x0A010203));
    ASSERT_TRUE(eventually([&] { return sim->registrations().size() == 1; }));
    start_running();
    ASSERT_TRUE(wait_init(arrived("VN_NEWCSP"), 2));
    sim->clear_log();
    ASSERT_EQ(interrupt(), 0) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_TRUE(lines_in_order(SHUTDOWN_LINES));
    EXPECT_TRUE(requests_of(CSP_VNMSETEVENT).empty());
    EXPECT_EQ(comm_events(), (std::vector<int>{4021, 4024, 4022}));
}

// ------------------------------------------------------------------ run time

TEST_F(FabricdTest, VportEventsWalkTheRequestChains) {
    start_running();
    ASSERT_TRUE(wait_init(arrived("VN_NEWCSP"), 2));

    sim->vport_event(0x75, 0x202);  // CSP down
    ASSERT_TRUE(wait_line("\tType CSP vport 202 frame 21 cage 3 state DOWN"))
        << slurp(VNM_Glob::LOG_PATH);

    // Up again: frame, machine type, location code (its type-model needs
    // one), event registration, then the three register reads.
    sim->clear_log();
    sim->vport_event(0x74, 0x202);
    const std::vector<int> csp_chain{
        CSP_GETFRAMENUMBER,       CSP_GETCECMTMS,  CSP_GETCECLOCATIONCODE, CSP_VNMSETEVENT,
        CSP_GETEVENTNOTIFICATION, CSP_VNMGETEVENT, CSP_GETPOLLFREQ};
    ASSERT_TRUE(eventually([&] { return chain_for(0x202).size() >= csp_chain.size(); }))
        << slurp(VNM_Glob::LOG_PATH);
    EXPECT_EQ(chain_for(0x202), csp_chain);
    auto set = requests_of(CSP_VNMSETEVENT);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(registered_events(set[0]), 256u);

    // A BPA: frame, FRU list, then the FRU information of its cage's two DCAs;
    // the initialisation task hears of the FRUs and the switch board.
    sim->vport_event(0x73, 0x102);  // BPA down
    ASSERT_TRUE(wait_line("\tType BPA vport 102 frame 2 cage ff state DOWN"));
    // The table logged then shows the service processor active again.
    EXPECT_EQ(count_lines("\tType CSP vport 202 frame 21 cage 3 state ACTIVE"), 2u);
    size_t fruinfo = count_init(arrived("VN_FRUINFO"));
    size_t newssp = count_init(arrived("VN_NEWSSP"));
    sim->clear_log();
    sim->vport_event(0x72, 0x102);
    const std::vector<int> bpa_chain{BPA_GETFRAME, BPA_GETAVAILABLEFRUS, BPA_GETFRUINFO,
                                     BPA_GETFRUINFO};
    // The board's bring-up job may still be talking to its DCAs through the
    // same vport: the chain is read among the BPA requests, and the board's
    // new bring-up after the chain's last request.
    auto bpa_requests = [&] {
        std::vector<int> out;
        size_t last = 0, k = 0;
        for (int t : types_for(0x102)) {
            ++k;
            if (t == BPA_GETFRAME || t == BPA_GETAVAILABLEFRUS || t == BPA_GETFRUINFO) {
                out.push_back(t);
                last = k;
            }
        }
        return std::make_pair(out, last);
    };
    ASSERT_TRUE(eventually([&] { return bpa_requests().first.size() >= bpa_chain.size(); }))
        << slurp(VNM_Glob::LOG_PATH);
    EXPECT_EQ(bpa_requests().first, bpa_chain);
    // The board announced again is brought up again, from its power status.
    EXPECT_TRUE(eventually([&] {
        auto a = types_for(0x102);
        const size_t after = bpa_requests().second;
        return std::find(a.begin() + std::min(after, a.size()), a.end(), DCA_SWITCHPOWERSTATUS) !=
               a.end();
    })) << ::testing::PrintToString(types_for(0x102));
    EXPECT_TRUE(wait_init(arrived("VN_FRUINFO"), fruinfo + 1));
    EXPECT_TRUE(wait_init(arrived("VN_NEWSSP"), newssp + 1));
    EXPECT_TRUE(eventually([] { return has_line("LOG: FRU list generated for frame2"); }));

    EXPECT_EQ(interrupt(), 0);
}

TEST_F(FabricdTest, ErrorReplyCrashesTheVportAndTheTimerAsksAgain) {
    // 900 s become 3.6 s.
    start_running({}, "0.004");
    ASSERT_TRUE(wait_init(arrived("VN_NEWCSP"), 2));
    sim->clear_log();
    sim->inject({hwsim::FaultKind::ServerError, 1, CSP_GETFRAMENUMBER});
    sim->vport_event(0x74, 0x202);
    ASSERT_TRUE(wait_line("LOG: Error for a vport that's not up, CRASH vport & retry later"))
        << slurp(VNM_Glob::LOG_PATH);
    // The chain stops there; only the timer asks again (on a slow machine it
    // may have done so already).
    auto asked = chain_for(0x202);
    if (!has_line("LOG: Comm_Task::handle_timeout requesting the frame for crashed CSPs")) {
        EXPECT_EQ(asked, (std::vector<int>{CSP_GETFRAMENUMBER}));
    }

    ASSERT_TRUE(wait_line("LOG: Comm_Task::handle_timeout requesting the frame for crashed CSPs"))
        << slurp(VNM_Glob::LOG_PATH);
    ASSERT_TRUE(eventually([&] { return chain_for(0x202).size() >= 8; }))
        << slurp(VNM_Glob::LOG_PATH);
    EXPECT_EQ(chain_for(0x202),
              (std::vector<int>{CSP_GETFRAMENUMBER, CSP_GETFRAMENUMBER, CSP_GETCECMTMS,
                                CSP_GETCECLOCATIONCODE, CSP_VNMSETEVENT, CSP_GETEVENTNOTIFICATION,
                                CSP_VNMGETEVENT, CSP_GETPOLLFREQ}));
    EXPECT_EQ(interrupt(), 0);
}

TEST_F(FabricdTest, StalledReplyHoldsUpNoTimeOutAndEndsAsALostConnection) {
    // 120 s become 0.48 s, the 4 x 120 s a reply's part may take 1.92 s.
    start_running({}, "0.004");
    ASSERT_TRUE(wait_init(arrived("VN_NEWCSP"), 2));
    // Its frame request gets 15 bytes of a reply, then nothing ever again.
    ASSERT_NO_FATAL_FAILURE(reask_frame_with(hwsim::FaultKind::Stall));

    // Meanwhile the request whose reply stalled still ends by its lifetime:
    // the half-read packet holds up neither the time-out check nor the
    // input task.
    EXPECT_TRUE(eventually([&] {
        for (const auto& l : log_lines())
            if (l.find("XferLib::PurgeTimeouts Timed out MSG# ") != std::string::npos) return true;
        return false;
    })) << slurp(VNM_Glob::LOG_PATH);
    // Then the packet that never came whole is given up with its
    // connection: the daemon ends as when the hardware server is lost.
    ASSERT_EQ(daemon.wait_exit(), 5) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_TRUE(lines_in_order(
        {"ERROR: XferLib::ReceiveMsg - Hardware Server stopped in the middle of a packet, "
         "connection lost.",
         "LOG: main thread exit after losing the Hardware Server or a task thread - return 5;"}))
        << slurp(VNM_Glob::LOG_PATH);
    EXPECT_FALSE(has_line("LOG: main thread exit with good status - return 0;"));
}

// ------------------------------------------------------------------ the stop's bound

// From the quit signal on, the daemon ends within the tasks' 5 seconds and a
// margin for a loaded machine.
constexpr auto STOP_BOUND = 5s + 10s;

// Whether signal sig is no longer pending for process pid (it was handled).
bool delivered(pid_t pid, int sig) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    unsigned long long bit = 1ull << (sig - 1);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            if (std::stoull(line.substr(7), nullptr, 16) & bit) return false;
    return true;
}

TEST_F(FabricdTest, SigintEndsTheDaemonWhileARequestToFrameZeroCageZeroIsUnanswered) {
    // Unscaled: the request's lifetime (120 s) outlasts the stop.
    start_running({}, "1");
    ASSERT_TRUE(wait_init(arrived("VN_NEWCSP"), 2));
    sim->vport_event(0x75, 0x202);  // CSP down
    ASSERT_TRUE(wait_line("\tType CSP vport 202 frame 21 cage 3 state DOWN"));
    sim->inject({hwsim::FaultKind::NoReply, 0, CSP_GETFRAMENUMBER});
    sim->vport_event(0x74, 0x202);  // up again: its frame is asked for at frame 0 cage 0
    // As soon as it has gone out: the output thread may not have parked it
    // yet when the stop empties the queues.
    ASSERT_TRUE(eventually([&] { return !requests_of(CSP_GETFRAMENUMBER).empty(); }));

    auto t0 = std::chrono::steady_clock::now();
    daemon.signal(SIGINT);
    ASSERT_EQ(daemon.wait_exit(), 0) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, STOP_BOUND);
    EXPECT_TRUE(has_line(
        "LOG: MSGQ:GetSerialMSG SENDING CSP_GETFRAMENUMBER for COMM_MSGQ to frame 0 cage 0"));
    EXPECT_TRUE(lines_in_order(SHUTDOWN_LINES));
}

// Each quit signal takes the same bounded stop: the exit messages, the
// registration withdrawn at both service processors, the shutdown event
// and status 0 (SIGTERM, a controller's or the system's stop, ended the
// daemon outright before).
class FabricdQuitSignalTest : public FabricdTest, public ::testing::WithParamInterface<int> {};

TEST_P(FabricdQuitSignalTest, TakesTheBoundedStop) {
    start_running();
    ASSERT_TRUE(wait_init(arrived("VN_NEWCSP"), 2));
    sim->clear_log();
    const auto t0 = std::chrono::steady_clock::now();
    daemon.signal(GetParam());
    ASSERT_EQ(daemon.wait_exit(), 0) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, STOP_BOUND);
    EXPECT_TRUE(lines_in_order(SHUTDOWN_LINES)) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_EQ(requests_of(CSP_VNMSETEVENT).size(), 2u);
    EXPECT_EQ(comm_events(), (std::vector<int>{4021, 4023, 4022}));
}

INSTANTIATE_TEST_SUITE_P(Signals, FabricdQuitSignalTest,
                         ::testing::Values(SIGINT, SIGQUIT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(sigabbrev_np(i.param));
                         });

// What holds the stop up, and how it ends: a request that the stop itself
// makes and nobody answers, or a reply that stops in the middle of its
// header (the hardware server sends nothing more, so the stop's own
// requests are never answered either),
// with one quit signal (the deadline ends it) or two (the second ends it).
struct HeldStopCase {
    const char* name;
    int held_type;  // the request whose answer never comes
    hwsim::FaultKind fault;
    int signals;
    std::chrono::seconds within;
    const char* last_line;
};

void PrintTo(const HeldStopCase& c, std::ostream* os) { *os << c.name; }

class FabricdHeldStopTest : public FabricdTest,
                            public ::testing::WithParamInterface<HeldStopCase> {};

TEST_P(FabricdHeldStopTest, EndsWithTheLostConnectionStatus) {
    const HeldStopCase& c = GetParam();
    start_running({}, "1");  // unscaled: no request lifetime ends meanwhile
    ASSERT_TRUE(wait_init(arrived("VN_NEWCSP"), 2));
    if (c.held_type == CSP_GETFRAMENUMBER) {
        ASSERT_NO_FATAL_FAILURE(reask_frame_with(c.fault));
    } else {
        sim->inject({c.fault, 0, c.held_type});  // the withdrawal at the stop
    }

    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < c.signals; ++i) {
        daemon.signal(SIGINT);
        // Two signals pending at once would count as one.
        ASSERT_TRUE(eventually([&] { return delivered(daemon.pid, SIGINT); }));
    }
    ASSERT_EQ(daemon.wait_exit(), 5) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, c.within);
    EXPECT_TRUE(has_line(std::string("LOG: ") + c.last_line)) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_FALSE(has_line("LOG: main thread exit with good status - return 0;"));
    EXPECT_FALSE(requests_of(c.held_type).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stops, FabricdHeldStopTest,
    ::testing::Values(HeldStopCase{"UnansweredWithdrawal", CSP_VNMSETEVENT,
                                   hwsim::FaultKind::NoReply, 1, STOP_BOUND,
                                   "VNM_Comm: shutdown did not end in time - exit 5;"},
                      HeldStopCase{"ReplyStalledInItsHeader", CSP_GETFRAMENUMBER,
                                   hwsim::FaultKind::Stall, 1, STOP_BOUND,
                                   "VNM_Comm: shutdown did not end in time - exit 5;"},
                      // Well before the deadline.
                      HeldStopCase{"SecondQuitSignal", CSP_GETFRAMENUMBER, hwsim::FaultKind::Stall,
                                   2, 5s, "VNM_Comm: Quit handler called again - exit 5;"}),
    [](const ::testing::TestParamInfo<HeldStopCase>& i) { return std::string(i.param.name); });

TEST_F(FabricdTest, LostHardwareServerEndsWithStatusFive) {
    start_running();
    ASSERT_TRUE(wait_init(arrived("VN_NEWCSP"), 2));
    stop_sim();
    ASSERT_EQ(daemon.wait_exit(), 5) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_TRUE(has_line(
        "LOG: main thread exit after losing the Hardware Server or a task thread - return 5;"));
    EXPECT_FALSE(has_line("LOG: main thread exit with good status - return 0;"));
    EXPECT_EQ(comm_events(), (std::vector<int>{4021, 4023}));
}

}  // namespace
