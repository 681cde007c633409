// A master and a backup fabricd against one simulator: the backup (a second
// console host in a nested sandbox, a network of its own) follows the master's download
// through the mirrored answers without writing anything, and when the master
// stops inside a CEC's download window it takes over: it reads back what the
// master left and, the tables being current, writes none of them again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "vnm/msgtypes.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_takeover.scn";
constexpr const char* SANDBOX = QV_SOURCE_DIR "/tools/sandbox";
constexpr uint32_t MASTER_IP = 0x7F000001;
constexpr uint16_t EXT_PORT = 9293;  // the external request server
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";
constexpr auto LONG = std::chrono::milliseconds(90000);
const std::string SCALE = "0.05";
// The master's requests live 1200 s times the scale (60 s): its window's
// grant is held back until the backup knows the CEC's adapters, which a
// busy machine may delay by seconds, and must not turn into a lost one.
constexpr const char* MASTER_CONFIG = "PYM_APP_TIMEOUT=1200\n";

uint32_t csp(int cec) { return fabricgen::kCecVport + uint32_t(cec); }

// fabricd in a nested sandbox: its own host name (qvremote), network,
// fixed directories and /tmp, read through the process's root.
class NestedDaemon {
  public:
    ~NestedDaemon() { stop(); }

    // `config`: the console settings it starts with (none: the defaults).
    void start(const std::string& config = "") {
        const std::string settings =
            config.empty() ? "" : "printf '" + config + "' >/opt/vyt/data/pymconfig.def && ";
        const std::string cmd = std::string("mkdir -p /opt/vyt/data /var/vyt/log && ") + settings +
                                "cd /var/vyt/log && QV_TIME_SCALE=" + SCALE + " " +
                                "XLOG_STANDIN_FILE=/tmp/xlog.txt exec " + FABRICD +
                                " >/tmp/fabricd.out 2>&1";
        pid = ::fork();
        if (pid == 0) {
            ::execl(SANDBOX, SANDBOX, "--nested", "/bin/sh", "-c", cmd.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // The files below are the nested ones once the mount namespace is new.
        ASSERT_TRUE(eventually([&] {
            struct stat mine {
            }, its{};
            return ::stat("/proc/self/ns/mnt", &mine) == 0 &&
                   ::stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &its) == 0 &&
                   mine.st_ino != its.st_ino;
        }));
    }
    std::string path(const std::string& p) const {
        return "/proc/" + std::to_string(pid) + "/root" + p;
    }
    std::string text(const std::string& p) const { return slurp(path(p)); }
    // The address its host name stands for (the simulator as the nested
    // host reaches it): the address the backup puts in its requests.
    uint32_t ip() const {
        std::istringstream in(text("/etc/hosts"));
        for (std::string l; std::getline(in, l);) {
            std::istringstream w(l);
            std::string addr, name;
            in_addr a{};
            if (w >> addr >> name && name == "qvremote" &&
                ::inet_pton(AF_INET, addr.c_str(), &a) == 1)
                return ntohl(a.s_addr);
        }
        return 0;
    }
    // Whether something listens on a port of the nested host.
    bool listens(uint16_t port) const {
        const uint32_t outer = ip();
        if (outer == 0) return false;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(outer + 1);  // the link's inner end
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }
    size_t count(const std::string& p, const std::string& part) const {
        return count_in(path(p), part);
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int st = 0;
        for (int i = 0; i < 500 && ::waitpid(pid, &st, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(pid, &st, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
        }
        pid = -1;
    }

    pid_t pid = -1;
};

class FabricdTakeoverTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }
    void TearDown() override {
        backup.stop();
        end_child(master);
        if (sim) sim->stop();
    }
    void control(const std::string& line) {
        ASSERT_EQ(sim->control(line).substr(0, 2), "OK") << line;
    }
    size_t registered() {
        std::istringstream in(sim->control("regs"));
        size_t n = 0;
        for (std::string l; std::getline(in, l);) n += l.rfind("reg ", 0) == 0;
        return n;
    }
    // Requests a console sent since `from`, by the address it put in them.
    std::vector<hwsim::RequestRecord> sent_by(uint32_t ip, size_t from = 0) {
        auto all = sim->request_log();
        std::vector<hwsim::RequestRecord> out;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].ip == ip) out.push_back(all[i]);
        return out;
    }
    // Whether a console has sent a request of a type to a vport since `from`.
    bool has_sent(uint32_t ip, unsigned type, uint32_t vport, size_t from) {
        for (const auto& r : sent_by(ip, from))
            if (r.msgtype == type && r.vport == vport) return true;
        return false;
    }
    std::string binit() const { return backup.text(INIT_LOG); }
    void take_over(const std::vector<std::string>& faults = {},
                   const std::string& backup_config = "");

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon master;
    NestedDaemon backup;
    uint32_t BACKUP_IP = 0;
    // The request log's length, and the backup's passes to operational,
    // when the master stopped.
    size_t before = 0, operational_before = 0;
};

// The lines of a log that name a CEC.
std::string lines_with(const char* path, const std::string& part) {
    std::istringstream in(slurp(path));
    std::string out;
    for (std::string l; std::getline(in, l);)
        if (l.find(part) != std::string::npos) out += l + "\n";
    return out;
}

// Nothing a backup sends changes a table, a scratchpad, a location id or a
// register.
bool writes(const hwsim::RequestRecord& r) {
    static const std::set<unsigned> kinds = {CSP_OPENWRITETABLE, CSP_WRITETBL, CSP_ACCESSSCOMREG,
                                             DCA_SWJTAGWRITE, DCA_WRITEFSM};
    return kinds.count(r.msgtype) != 0;
}

// CEC 1 waits for its adapters, CEC 2 has IPLed.  The master brings CEC 2
// in; the backup starts, finds CEC 2 IPL-ready (waitCSPInits finishes its job)
// and tracks CEC 1's download when it comes.  The master stops with CEC 1's
// window still open as far as the backup knows: the backup becomes master
// (event 4023) and resumes the CEC.  `faults` are the simulator's control
// lines that strike the takeover's requests; `backup_config` the backup's
// console settings.
void FabricdTakeoverTest::take_over(const std::vector<std::string>& faults,
                                    const std::string& backup_config) {
    auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
    s.cecs = 2;
    auto f = fabricgen::generate(s);
    fabricgen::Fabric::CspOptions o;
    o.states = {"notready", "past"};
    ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
    std::string err;
    sim = simulator_on(slurp(SCENARIO), &err);
    ASSERT_TRUE(sim) << err;
    control("mirror on");

    std::ofstream("/opt/vyt/data/pymconfig.def") << MASTER_CONFIG;
    master.start({}, SCALE);
    ASSERT_TRUE(eventually([&] { return registered() == 1; }));
    ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG) << master.out_text();
    ASSERT_TRUE(wait_init("deleting CSPInit object for f2-1 in state IPL_READY"))
        << slurp(INIT_LOG);

    backup.start(backup_config);
    ASSERT_TRUE(eventually([&] { return registered() == 2; })) << backup.text("/tmp/fabricd.out");
    BACKUP_IP = backup.ip();
    ASSERT_NE(BACKUP_IP, 0u) << backup.text("/etc/hosts");
    // A host of its own: the backup's external request server has its port.
    EXPECT_TRUE(eventually([&] { return backup.listens(EXT_PORT); }, LONG));
    ASSERT_TRUE(eventually([&] { return backup.count(INIT_LOG, TO_OPERATIONAL) >= 1; }, LONG))
        << binit() << backup.text("/tmp/fabricd.out");
    EXPECT_EQ(backup.count(INIT_LOG,
                           "waitCSPInits: CSPInit state change CSP_INIT_IN_PROGRESS -> "
                           "CSP_INIT"),
              1u)
        << binit();
    EXPECT_EQ(backup.count("/tmp/xlog.txt", "event=4024"), 1u) << backup.text("/tmp/xlog.txt");

    // CEC 1's adapters come up and its download begins.  The master's close
    // of the window is not answered, so the backup still sees the window
    // open when the master goes.
    const size_t mark = sim->request_log().size();
    control("fault noreply type=" + std::to_string(CSP_ENDDOWNLOAD) +
            " vport=" + std::to_string(csp(1)));
    // The CEC's adapters come up and its download begins at once.  The
    // window's grant is held until the backup knows the CEC's adapters
    // (until then it drops other consoles' answers about the CEC) and the
    // master has asked for the window; then it reaches both consoles.
    control("fault hold type=" + std::to_string(CSP_BEGINDOWNLOAD) +
            " vport=" + std::to_string(csp(1)));
    ASSERT_TRUE(sim->alert(csp(1), 1, 0, 0x60));
    ASSERT_TRUE(sim->alert(csp(1), 5, 0, 0x61));
    ASSERT_TRUE(
        eventually([&] { return backup.count(INIT_LOG, "CSP_TRACKING_DOWNLOAD") >= 1; }, LONG))
        << binit();
    ASSERT_TRUE(
        eventually([&] { return has_sent(MASTER_IP, CSP_BEGINDOWNLOAD, csp(1), mark); }, LONG))
        << lines_with(INIT_LOG, "f1-1");
    control("release");
    ASSERT_TRUE(
        eventually([&] { return has_sent(MASTER_IP, CSP_ENDDOWNLOAD, csp(1), mark); }, LONG))
        << lines_with(INIT_LOG, "f1-1") << lines_with(ROUTE_LOG, "frame 1 slot 1");
    // The master has written the scratchpad: every row valid.
    ASSERT_TRUE(eventually([&] {
        std::vector<uint8_t> t7;
        if (!sim->csp_table(csp(1), 7, t7) || t7.size() < 64) return false;
        for (unsigned c = 0; c < 8; ++c)
            if (t7[8 * c + 5] != 1) return false;
        return true;
    })) << slurp(INIT_LOG);
    EXPECT_TRUE(eventually([&] {
        return backup.count(INIT_LOG, "CEC state change SMAS_CONFIGD -> DOWNLOAD") >= 1;
    })) << binit();
    // Nor does it end a window: a CEC has one for every console, which the
    // master may hold open (the backup ended CEC 2's when it found the CEC
    // past its window).
    for (const auto& r : sent_by(BACKUP_IP)) {
        EXPECT_FALSE(writes(r)) << hwsim::format_record(r);
        EXPECT_NE(r.msgtype, CSP_ENDDOWNLOAD) << hwsim::format_record(r);
    }

    // The master stops.
    for (const std::string& fault : faults) control(fault);
    before = sim->request_log().size();
    operational_before = backup.count(INIT_LOG, TO_OPERATIONAL);
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait_exit().has_value());
    ASSERT_TRUE(eventually([&] { return registered() == 1; }));
    ASSERT_TRUE(eventually([&] { return backup.count("/tmp/xlog.txt", "event=4023") >= 1; }))
        << backup.text("/tmp/xlog.txt");
    ASSERT_TRUE(eventually([&] {
        return backup.count(INIT_LOG, "state indicates we need to resume a download operation") ==
               1;
    })) << binit();
    EXPECT_EQ(backup.count(INIT_LOG,
                           "VNM_Init::changeToSNM: CSPInit state change "
                           "CSP_TRACKING_DOWNLOAD -> CSP_INIT_IN_PROGRESS"),
              1u);
}

// The backup takes over with nothing failing: it finds the tables current
// and writes none; its route task rebuilds its tables, downloading nothing.
TEST_F(FabricdTakeoverTest, BackupTracksThenTakesOverWithoutWriting) {
    ASSERT_NO_FATAL_FAILURE(take_over());
    // The six takeover reads with correlator 2 (scratchpad and flag table),
    // after the window extended with it.
    auto takeover = [&] {
        std::vector<hwsim::RequestRecord> out;
        for (const auto& r : sent_by(BACKUP_IP, before))
            if (r.user1 == 2 && r.vport == csp(1)) out.push_back(r);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return takeover().size() >= 7; })) << binit();
    std::multiset<unsigned> kinds;
    for (const auto& r : takeover()) kinds.insert(r.msgtype);
    EXPECT_EQ(kinds,
              (std::multiset<unsigned>{CSP_BEGINDOWNLOAD, CSP_OPENREADTABLE, CSP_OPENREADTABLE,
                                       CSP_READTBL, CSP_READTBL, CSP_CLOSETBL, CSP_CLOSETBL}));
    // The job goes on: the tables are current, no adapter needs routes, and
    // the window use of the takeover is given back, ending the window the
    // new master holds (left open, it stayed so with no user until the
    // CEC's own time-out).
    ASSERT_TRUE(eventually([&] {
        return backup.count(INIT_LOG, "CecStates::endWindow: for f1-1 state ") >= 1;
    })) << binit();
    EXPECT_TRUE(eventually([&] { return has_sent(BACKUP_IP, CSP_ENDDOWNLOAD, csp(1), before); }))
        << binit();
    EXPECT_EQ(backup.count(INIT_LOG, "CecStates::endWindow: for f1-1 new state Tables Locked"), 1u)
        << binit();
    EXPECT_EQ(backup.count(INIT_LOG, "Enqueue VN_SMANEEDSROUTES"), 0u) << binit();
    EXPECT_EQ(backup.count(INIT_LOG, "calling createRegsLID"), 0u) << binit();
    ASSERT_TRUE(eventually([&] {
        return backup.count(ROUTE_LOG, "ChangeToSnm. I am now the Master fabricd.") == 1;
    })) << backup.text(ROUTE_LOG);
    EXPECT_EQ(backup.count(ROUTE_LOG, "ChangeToSnm. ERROR"), 0u) << backup.text(ROUTE_LOG);
    EXPECT_EQ(backup.count(ROUTE_LOG, "Downloading. endPts="), 0u);
    // No service-processor table is written again.  (The new master does
    // rewrite the switch boards' scratchpads, as every master's pass over
    // the identified networks does; their bytes are the ones they hold.)
    for (const auto& r : sent_by(BACKUP_IP))
        if (r.major == 0x40) {
            EXPECT_FALSE(writes(r)) << hwsim::format_record(r);
        }
}

// One reply of the takeover reads is lost or refused: the new master goes
// on without that table's data and its bring-up finishes (the failed reply
// was never counted, so the bring-up waited for it for good and the fabric
// never came back to operational).
struct TakeoverFault {
    const char* name;
    const char* kind;  // the simulator's fault
    unsigned type;
    int table;
};

void PrintTo(const TakeoverFault& c, std::ostream* os) { *os << c.name; }

class FabricdTakeoverFaultTest : public FabricdTakeoverTest,
                                 public ::testing::WithParamInterface<TakeoverFault> {};

TEST_P(FabricdTakeoverFaultTest, BringUpFinishes) {
    const TakeoverFault& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        take_over({std::string("fault ") + c.kind + " type=" + std::to_string(c.type) +
                   " table=" + std::to_string(c.table) + " vport=" + std::to_string(csp(1))}));
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : sent_by(BACKUP_IP, before))
            if (r.user1 == 2 && r.vport == csp(1) && r.msgtype == c.type) return true;
        return false;
    })) << binit();
    // Back to operational: the bring-up no longer waits for the CEC.
    EXPECT_TRUE(eventually(
        [&] { return backup.count(INIT_LOG, TO_OPERATIONAL) > operational_before; }, LONG))
        << binit();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FabricdTakeoverFaultTest,
    ::testing::Values(TakeoverFault{"ScratchpadReadLost", "noreply", CSP_READTBL, 7},
                      TakeoverFault{"ScratchpadOpenRefused", "cspstatus 6", CSP_OPENREADTABLE, 7},
                      TakeoverFault{"ScratchpadCloseRefused", "cspstatus 6", CSP_CLOSETBL, 7},
                      TakeoverFault{"FlagTableReadRefused", "cspstatus 6", CSP_READTBL, 3},
                      TakeoverFault{"FlagTableOpenLost", "noreply", CSP_OPENREADTABLE, 3},
                      TakeoverFault{"FlagTableCloseRefused", "cspstatus 6", CSP_CLOSETBL, 3}),
    [](const auto& i) { return std::string(i.param.name); });

// The CEC boots while the new master's window is still being granted: a
// booted CEC gets no table written, so the takeover's window use goes back
// with the grant, the window is ended and the bring-up comes back to
// operational (the job stayed in its post-IPL download state for good, so
// the bring-up never finished, and the use stayed held: the window stayed
// open until the CEC's own time-out).
TEST_F(FabricdTakeoverTest, CecBootingDuringTheTakeoverEndsItsWindow) {
    const std::string cec = " vport=" + std::to_string(csp(1));
    // The backup's requests live 1200 s times the scale (60 s): the held
    // grant must not turn into a lost one.
    ASSERT_NO_FATAL_FAILURE(
        take_over({"fault hold type=" + std::to_string(CSP_BEGINDOWNLOAD) + " user1=2" + cec},
                  MASTER_CONFIG));
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : sent_by(BACKUP_IP, before))
            if (r.user1 == 2 && r.vport == csp(1) && r.msgtype == CSP_BEGINDOWNLOAD) return true;
        return false;
    })) << binit();
    ASSERT_TRUE(sim->ipl(csp(1)));
    ASSERT_TRUE(eventually([&] {
        return backup.count(INIT_LOG, "CSPInit::IPL_Ready: CSPInit state change") >= 1;
    })) << binit();
    control("release");
    EXPECT_TRUE(eventually(
        [&] { return backup.count(INIT_LOG, TO_OPERATIONAL) > operational_before; }, LONG))
        << binit();
    EXPECT_TRUE(eventually([&] { return has_sent(BACKUP_IP, CSP_ENDDOWNLOAD, csp(1), before); }))
        << binit();
    EXPECT_TRUE(eventually([&] {
        hwsim::WindowView w;
        return sim->csp_window(csp(1), w) && !w.open;
    })) << binit();
}
}  // namespace
