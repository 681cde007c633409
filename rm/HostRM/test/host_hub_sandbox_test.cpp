// sysinfod as an install runs it: the hub monitord (subsystem "qvrmc" of the
// real controller) starts it through its definition file at the first
// command for one of its classes, and clients reach it through the hub with
// reslister, cfgreloader and the monitoring client sensorwatch.  Network
// interfaces are dummies made in the sandbox's own network namespace.
#include <sched.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "host_node.h"
#include "msgguard/msgguard_has.h"
#include "nodetabs/di_table.h"
#include "nodeutil/cu_ext.h"
#include "qv/coding.h"
#include "sandbox_support.h"

namespace {

using hostnode::program;

std::string Slurp(const std::string& path) { return qvtest::slurp(path); }

std::string HostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// A monitoring client on one resource of a class, found by an attribute.
class Watcher {
  public:
    Watcher(const std::string& cls, const std::string& key, const std::string& value,
            const std::string& expression)
        : Watcher(cls, key, value, std::vector<std::string>{expression}) {}
    // Several expressions on the resource in one session: the events of one
    // report of the manager come one after the other.
    Watcher(const std::string& cls, const std::string& key, const std::string& value,
            const std::vector<std::string>& expressions)
        : expressions_(expressions.size()) {
        static int n = 0;
        log_ = "/var/qv/hostwatch." + std::to_string(++n) + ".log";
        unlink(log_.c_str());
        std::vector<std::string> args{bin("sensorwatch"), "-c", cls, "-k", key};
        for (const std::string& e : expressions) {
            args.push_back(value);
            args.push_back(e);
        }
        pid_ = qvtest::start_logged(args, log_);
    }
    ~Watcher() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The error code of the registrations ("0x0" when all succeeded, else
    // the first failure's), "" when not all have been answered.
    std::string registration() {
        std::string code;
        qvtest::eventually([&] {
            std::istringstream in(Slurp(log_));
            size_t answered = 0;
            code.clear();
            for (std::string line; std::getline(in, line);)
                if (line.rfind("registered::", 0) == 0) {
                    ++answered;
                    const std::string c = line.substr(line.rfind("::") + 2);
                    if (code.empty() || code == "0x0") code = c;
                }
            return answered == expressions_;
        });
        return code;
    }
    std::vector<std::string> values(const std::string& attr) const {
        std::vector<std::string> out;
        std::istringstream in(Slurp(log_));
        const std::string mark = "::" + attr + "::";
        for (std::string line; std::getline(in, line);)
            if (size_t at = line.find(mark); at != std::string::npos)
                out.push_back(line.substr(at + mark.size()));
        return out;
    }
    // Every event's attributes and values, in order.
    std::vector<std::map<std::string, std::string>> events() const {
        std::vector<std::map<std::string, std::string>> out;
        std::istringstream in(Slurp(log_));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("event::", 0) != 0) continue;
            std::vector<std::string> parts;
            for (size_t at = 0, next; at != std::string::npos; at = next) {
                next = line.find("::", at);
                parts.push_back(line.substr(at, next == std::string::npos ? next : next - at));
                if (next != std::string::npos) next += 2;
            }
            std::map<std::string, std::string> e;
            for (size_t i = 2; i + 1 < parts.size(); i += 2) e[parts[i]] = parts[i + 1];
            out.push_back(std::move(e));
        }
        return out;
    }
    bool sawEvents(size_t n) {
        return qvtest::eventually([&] { return events().size() >= n; }, std::chrono::seconds(90));
    }
    bool sawAtLeast(const std::string& attr, size_t n) {
        return qvtest::eventually([&] { return values(attr).size() >= n; });
    }
    std::string log() const { return Slurp(log_); }

  private:
    size_t expressions_;
    std::string log_;
    pid_t pid_ = -1;
};

using Event = std::map<std::string, std::string>;

// Events of several single-attribute registrations in rounds: a round ends
// where an attribute comes again; only rounds with every attribute count.
std::vector<Event> Rounds(const std::vector<Event>& events, size_t attributes) {
    std::vector<Event> rounds;
    Event round;
    for (const Event& e : events) {
        for (const auto& [attr, value] : e) {
            if (round.count(attr) != 0) {
                if (round.size() == attributes) rounds.push_back(round);
                round.clear();
            }
            round[attr] = value;
        }
    }
    if (round.size() == attributes) rounds.push_back(round);
    return rounds;
}

// A client monitoring ConfigChanged of the host's key (output in `log`),
// once its registration succeeded; -1 when it did not.
pid_t WatchKey(const std::string& log) {
    const pid_t pid = qvtest::start_logged(
        {bin("vizcall"), "watch", "Zyb.HostPublic", "Variety==1", "ConfigChanged >= 0", "100"},
        log);
    if (qvtest::eventually([&] { return Slurp(log).find("registered::0x0") != std::string::npos; }))
        return pid;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
}

class HostHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);
        ASSERT_EQ("", hostnode::prepare(master_, "0.25"));
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        hostnode::fresh();
        // No host key unless a test makes one.
        unlink(kPubKey.c_str());
        hub_ = std::make_unique<Daemon>("qvrmc", "", hostnode::hubEnvironment("0.25"));
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            return program("deflister", {"-c", "Zyb.Host"}).status == 0;
        }));
    }
    void TearDown() override {
        for (const std::string& d : dummies_) hostnode::removeDummy(d);
        if (hub_) {
            hub_.reset();
            EXPECT_TRUE(stopped("qvrmc"));
            EXPECT_TRUE(hostnode::inoperative("sysinfod"));
            for (const std::string& f : {hostnode::kOut, hostnode::kHubOut}) {
                EXPECT_EQ("", qvtest::sanitizer_report(f));
            }
        }
    }

    static std::string list(const std::string& selection) {
        const qvtest::RunResult r = program("reslister", {"-s", selection});
        return r.out + r.err;
    }
    void dummy(const std::string& name) {
        ASSERT_EQ("", hostnode::addDummy(name));
        dummies_.push_back(name);
        linksChanged_ = true;
    }
    void undummy(const std::string& name) {
        hostnode::removeDummy(name);
        linksChanged_ = true;
    }
    // The metrics library holds the interface text it read for a second
    // (the counters of one report come from one reading), so a refresh that
    // must see a changed interface set comes more than a second after the
    // change.
    bool reload(const std::string& cls) {
        if (linksChanged_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            linksChanged_ = false;
        }
        const qvtest::RunResult r = program("cfgreloader", {"-c", cls});
        if (r.status != 0)
            ADD_FAILURE() << "cfgreloader -c " << cls << ": " << r.out << r.err
                          << Slurp(hostnode::kOut) << hostnode::managerTrace();
        return r.status == 0;
    }

    static inline pid_t master_ = -1;
    static inline const std::string kPubKey = "/var/ct/cfg/ct_has.pkf";
    std::unique_ptr<Daemon> hub_;
    std::vector<std::string> dummies_;
    bool linksChanged_ = false;
};

// ---- Zyb.Host ------------------------------------------------------------------------

TEST_F(HostHub, OneHostResourceWithTheSandboxFacts) {
    struct utsname u {};
    ASSERT_EQ(0, uname(&u));
    const std::string expected = HostName() +
                                 "::2::" + std::to_string(sysconf(_SC_NPROCESSORS_CONF)) +
                                 "::" + u.sysname + "::" + u.release + "::" + u.machine + "\n";
    const std::string selection =
        "Zyb.Host::::Name::Variety::NumProcessors::OSName::KernelVersion::Architecture";
    EXPECT_EQ(expected, list(selection));
    // RealMemSize is the kernel's total RAM in bytes; NodeIDs this node.
    struct sysinfo si {};
    ASSERT_EQ(0, sysinfo(&si));
    EXPECT_EQ(std::to_string(uint64_t(si.totalram) * si.mem_unit) + "\n",
              list("Zyb.Host::::RealMemSize"));
    uint64_t node = 0;
    ASSERT_EQ(0, cu_get_node_id_1(&node));
    EXPECT_EQ("{" + std::to_string(node) + "}\n", list("Zyb.Host::::NodeIDs"));
    // A restart adds no resource.
    hostnode::shell(bin("subsyshalt") + " -s sysinfod");
    ASSERT_TRUE(hostnode::inoperative("sysinfod"));
    hostnode::shell(bin("subsysstart") + " -s sysinfod");
    EXPECT_TRUE(qvtest::eventually([&] { return list(selection) == expected; })) << list(selection);
}

TEST_F(HostHub, MetricsMonitoredThroughTheHub) {
    Watcher idle("Zyb.Host", "Name", HostName(), "PctTotalTimeIdle >= 0");
    ASSERT_EQ("0x0", idle.registration()) << idle.log();
    Watcher scopes("Zyb.Host", "Name", HostName(), "ActiveMgtScopes > 0");
    ASSERT_EQ("0x0", scopes.registration()) << scopes.log();
    Watcher users("Zyb.Host", "Name", HostName(), "UpTime > 0");
    ASSERT_EQ("0x0", users.registration()) << users.log();
    ASSERT_TRUE(idle.sawAtLeast("PctTotalTimeIdle", 1)) << idle.log() << hostnode::managerTrace();
    for (const std::string& v : idle.values("PctTotalTimeIdle")) {
        const double d = std::stod(v);
        EXPECT_GE(d, 0.0);
        EXPECT_LE(d, 100.0);
    }
    // The real hub's mode at connection (4096): the local scope alone.
    ASSERT_TRUE(scopes.sawAtLeast("ActiveMgtScopes", 1)) << scopes.log();
    EXPECT_EQ("1", scopes.values("ActiveMgtScopes").front());
    ASSERT_TRUE(users.sawAtLeast("UpTime", 1)) << users.log();
    EXPECT_GT(std::stoll(users.values("UpTime").front()), 0);
    // An attribute of the other variety is refused by the manager (0x10015,
    // which the hub turns into the registration's error event).
    Watcher queue("Zyb.Host", "Name", HostName(), "ProcRunQueue > 0");
    queue.registration();
    EXPECT_TRUE(qvtest::eventually([&] {
        return queue.log().find("::ERROR::0x40012") != std::string::npos;
    })) << queue.log();
    EXPECT_TRUE(qvtest::eventually([] {
        return hostnode::managerTrace().find("2634-000 Attribute identifier is not valid.") !=
               std::string::npos;
    }));
}

// The four processor shares of one report cover the time since the
// previous one: they sum to 100, and the busy share (user and kernel) rises
// while busy loops run.  (An event
// expression names one attribute: four registrations of one session, whose
// events of one report of the manager come together.)
TEST_F(HostHub, ProcessorSharesSumToAHundredAndFollowABusyLoop) {
    const std::vector<std::string> shares{"PctTotalTimeIdle", "PctTotalTimeWait",
                                          "PctTotalTimeUser", "PctTotalTimeKernel"};
    std::vector<std::string> expressions;
    for (const std::string& a : shares) expressions.push_back(a + " >= 0");
    Watcher cpu("Zyb.Host", "Name", HostName(), expressions);
    ASSERT_EQ("0x0", cpu.registration()) << cpu.log();
    // The hub answers a value of the resource with events of every
    // registration, so one report of the manager may come as several equal
    // rounds: a report is a round unlike the one before.
    auto rounds = [&] {
        std::vector<Event> distinct;
        for (const Event& r : Rounds(cpu.events(), shares.size()))
            if (distinct.empty() || distinct.back() != r) distinct.push_back(r);
        return distinct;
    };
    auto busy = [](const Event& e) {
        return std::stod(e.at("PctTotalTimeUser")) + std::stod(e.at("PctTotalTimeKernel"));
    };
    // The answer of each start is a report of its own, over the short time
    // since the one before; the monitor's reports of all four (every 5 s)
    // come after those, and every round after the first of them is one.
    auto monitored = [] {
        const std::string trace = hostnode::managerTrace();
        return count_of(trace, "report of 4 ids") - count_of(trace, "report of 4 ids (answer)");
    };
    ASSERT_TRUE(qvtest::eventually([&] { return monitored() >= 1; }, std::chrono::seconds(90)))
        << cpu.log() << hostnode::managerTrace();
    const size_t first = rounds().size();
    ASSERT_TRUE(
        qvtest::eventually([&] { return rounds().size() >= first + 2; }, std::chrono::seconds(90)))
        << cpu.log() << hostnode::managerTrace();
    // One loop per processor of the host, at the lowest priority: they take
    // the time nothing else wants, so the host's idle share falls to about
    // nothing whatever else it runs, and take little from anyone.
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_GT(processors, 0);
    std::vector<pid_t> loops;
    for (long i = 0; i < processors; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            cpu_set_t all;
            CPU_ZERO(&all);
            for (long c = 0; c < processors && c < CPU_SETSIZE; ++c) CPU_SET(c, &all);
            sched_setaffinity(0, sizeof all, &all);
            if (nice(19) == -1) {
            }
            volatile unsigned long n = 0;
            for (;;) n = n + 1UL;
        }
        ASSERT_GT(child, 0);
        loops.push_back(child);
    }
    const size_t started = rounds().size();
    // The report after the next one covers only time with the loops running.
    const bool seen = qvtest::eventually([&] { return rounds().size() >= started + 2; },
                                         std::chrono::seconds(90));
    for (pid_t child : loops) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(seen) << cpu.log();
    const std::vector<Event> all = rounds();
    for (size_t i = first; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        double sum = 0;
        for (const std::string& a : shares) {
            const double v = std::stod(all[i].at(a));
            EXPECT_GE(v, 0.0) << a;
            EXPECT_LE(v, 100.0) << a;
            sum += v;
        }
        EXPECT_NEAR(100.0, sum, 0.1) << cpu.log();
    }
    // Busier under the loops than before them (or as busy as can be).
    const double before = std::max(busy(all[first]), busy(all[first + 1]));
    const double under = busy(all[started + 1]);
    EXPECT_TRUE(under > before || under > 99.0)
        << "before " << before << ", under " << under << "\n"
        << cpu.log();
}

// LoadAverage has its three figures; the paging space is the kernel's: none
// gives a size of 0 and 0 percent used (100 free), not a figure of nothing.
TEST_F(HostHub, LoadAverageAndPagingSpace) {
    Watcher load("Zyb.Host", "Name", HostName(), "LoadAverage[2] >= 0");
    ASSERT_EQ("0x0", load.registration()) << load.log();
    Watcher paging("Zyb.Host", "Name", HostName(),
                   std::vector<std::string>{"TotalPgSpSize >= 0", "TotalPgSpFree >= 0",
                                            "PctTotalPgSpUsed >= 0", "PctTotalPgSpFree >= 0"});
    ASSERT_EQ("0x0", paging.registration()) << paging.log();
    ASSERT_TRUE(load.sawEvents(1)) << load.log();
    const std::string figures = load.events().front().at("LoadAverage");
    EXPECT_EQ(2, std::count(figures.begin(), figures.end(), ',')) << figures;
    EXPECT_EQ('[', figures.front()) << figures;

    long long swapKb = -1;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        if (key == "SwapTotal:") meminfo >> swapKb;
        meminfo.ignore(1 << 10, '\n');
    }
    ASSERT_GE(swapKb, 0);
    ASSERT_TRUE(qvtest::eventually([&] { return !Rounds(paging.events(), 4).empty(); }))
        << paging.log();
    const Event e = Rounds(paging.events(), 4).front();
    EXPECT_EQ(std::to_string(swapKb * 1024 / sysconf(_SC_PAGESIZE)), e.at("TotalPgSpSize"));
    if (swapKb == 0) {
        EXPECT_EQ("0", e.at("TotalPgSpFree"));
        EXPECT_EQ("0", e.at("PctTotalPgSpUsed"));
        EXPECT_EQ("100", e.at("PctTotalPgSpFree"));
    } else {
        EXPECT_NEAR(
            100.0, std::stod(e.at("PctTotalPgSpUsed")) + std::stod(e.at("PctTotalPgSpFree")), 1e-3);
    }
}

TEST_F(HostHub, HostNameChangeSeenWhileConfigChangedIsMonitored) {
    const std::string before = HostName();
    Watcher changed("Zyb.Host", "Name", before, "ConfigChanged == 1");
    ASSERT_EQ("0x0", changed.registration()) << changed.log();
    ASSERT_EQ(0, sethostname("qvrenamed", 9));
    // The scheduled check (every 20 s) finds the new name.
    const bool seen = changed.sawAtLeast("ConfigChanged", 1);
    const std::string name = list("Zyb.Host::::Name");
    sethostname(before.c_str(), before.size());
    EXPECT_TRUE(seen) << changed.log();
    EXPECT_EQ("qvrenamed\n", name);
    EXPECT_TRUE(qvtest::eventually([&] { return list("Zyb.Host::::Name") == before + "\n"; }));
}

// The real hub's mode notices: 4096 at the connection, 4098 once the node is
// made a management control point (DD mode on), 4096 again when it is off.
TEST_F(HostHub, ActiveMgtScopesFollowTheHubsMode) {
    Watcher scopes("Zyb.Host", "Name", HostName(), "ActiveMgtScopes > 0");
    ASSERT_EQ("0x0", scopes.registration()) << scopes.log();
    ASSERT_TRUE(scopes.sawAtLeast("ActiveMgtScopes", 1)) << scopes.log();
    EXPECT_EQ("1", scopes.values("ActiveMgtScopes").back());
    ASSERT_EQ(0, di_set_dd_1());
    EXPECT_TRUE(qvtest::eventually([&] {
        const auto v = scopes.values("ActiveMgtScopes");
        return !v.empty() && v.back() == "5";
    })) << scopes.log()
        << hostnode::managerTrace();
    ASSERT_EQ(0, di_unset_dd_1());
    EXPECT_TRUE(qvtest::eventually([&] {
        const auto v = scopes.values("ActiveMgtScopes");
        return !v.empty() && v.back() == "1";
    })) << scopes.log();
    EXPECT_TRUE(qvtest::eventually([] {
        return hostnode::managerTrace().find("notice level 2 code 4098") != std::string::npos;
    }));
}

// A stop while ConfigChanged of Zyb.Host and of Zyb.HostPublic is monitored:
// their scheduled checks go with their control points, and the daemon ends
// cleanly (the sanitizers' reports, were there any, would be in its output,
// which TearDown reads).
TEST_F(HostHub, StopWhileConfigChangedIsMonitored) {
    Watcher host("Zyb.Host", "Name", HostName(), "ConfigChanged >= 0");
    ASSERT_EQ("0x0", host.registration()) << host.log();
    const std::string log = "/var/qv/hostpublic.watch";
    const pid_t key = WatchKey(log);
    ASSERT_GT(key, 0) << Slurp(log);
    // The first refresh ran at the start of the monitoring.
    ASSERT_TRUE(qvtest::eventually(
        [] { return hostnode::managerTrace().find("public key") != std::string::npos; }));
    hostnode::shell(bin("subsyshalt") + " -s sysinfod");
    EXPECT_TRUE(hostnode::inoperative("sysinfod"));
    kill(key, SIGTERM);
    waitpid(key, nullptr, 0);
    const std::string out = Slurp(hostnode::kOut);
    EXPECT_EQ(std::string::npos, out.find("ERROR: AddressSanitizer")) << out;
}

// ---- the network devices ------------------------------------------------------------

TEST_F(HostHub, DevicesByPrefix) {
    for (const char* d : {"eth9", "tr0", "fi0", "atm0", "enp9"}) dummy(d);
    struct {
        const char* cls;
        const char* names;
    } cases[] = {{"Zyb.EthernetDevice", "eth9\n"},
                 {"Zyb.TokenRingDevice", "tr0\n"},
                 {"Zyb.FDDIDevice", "fi0\n"},
                 {"Zyb.ATMDevice", "atm0\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cls);
        ASSERT_TRUE(reload(c.cls));
        EXPECT_EQ(c.names, list(std::string(c.cls) + "::::Name"));
    }
    // Traffic through eth9 raises its counters.
    hostnode::shell("ip addr add 10.9.9.1/24 dev eth9");
    Watcher sent("Zyb.EthernetDevice", "Name", "eth9", "XmitPackets > 0");
    ASSERT_EQ("0x0", sent.registration()) << sent.log();
    hostnode::shell("ping -c 3 -i 0.2 -W 1 10.9.9.2");
    EXPECT_TRUE(sent.sawAtLeast("XmitPackets", 1)) << sent.log();
    // eth9 removed: gone at the next refresh; a refresh without change
    // reports nothing.
    undummy("eth9");
    ASSERT_TRUE(reload("Zyb.EthernetDevice"));
    EXPECT_NE(std::string::npos, list("Zyb.EthernetDevice::::Name").find("No resources found"));
    ASSERT_TRUE(reload("Zyb.EthernetDevice"));
    const std::string trace = hostnode::managerTrace();
    EXPECT_EQ(1u, count_of(trace, "Zyb.EthernetDevice: harvest: 0 defined, 1 undefined")) << trace;
    // lo and enp9 are in no class; eth9 was added once.
    EXPECT_EQ(std::string::npos, trace.find("device \"lo\" added"));
    EXPECT_EQ(std::string::npos, trace.find("device \"enp9\" added"));
    EXPECT_EQ(1u, count_of(trace, "device \"eth9\" added")) << trace;
}

// The kernel takes any bytes but '/', ':' and blanks in an interface name;
// one that is no text of the manager's code set is left out of its class,
// and the harvest goes on with the others.
TEST_F(HostHub, ADeviceNameOutsideTheCodeSetIsLeftOut) {
    const std::string odd = std::string("eth") + char(0xe9) + "x";
    dummy("eth9");
    dummy(odd);
    ASSERT_TRUE(reload("Zyb.EthernetDevice"));
    EXPECT_EQ("eth9\n", list("Zyb.EthernetDevice::::Name"));
    const std::string trace = hostnode::managerTrace();
    EXPECT_EQ(1u, count_of(trace, "device \"eth9\" added")) << trace;
    EXPECT_NE(std::string::npos, trace.find("not in the code set: left out")) << trace;
}

// RecBytes and RecByteRate in one report: the interface's statistics are
// read once for both.
TEST_F(HostHub, OneStatisticsReadPerDeviceReport) {
    dummy("eth9");
    ASSERT_TRUE(reload("Zyb.EthernetDevice"));
    Watcher bytes("Zyb.EthernetDevice", "Name", "eth9",
                  std::vector<std::string>{"RecBytes >= 0", "RecByteRate >= 0"});
    ASSERT_EQ("0x0", bytes.registration()) << bytes.log();
    // The answers of the two starts, then two reports of the monitor.
    const std::string both = "report of \"eth9\": 2 values, 1 statistics reads";
    EXPECT_TRUE(qvtest::eventually([&] { return count_of(hostnode::managerTrace(), both) >= 2; },
                                   std::chrono::seconds(90)))
        << hostnode::managerTrace();
    const std::string trace = hostnode::managerTrace();
    // Every report of the device read the statistics once.
    EXPECT_EQ(count_of(trace, "report of \"eth9\":"), count_of(trace, "1 statistics reads"))
        << trace;
    EXPECT_TRUE(qvtest::eventually([&] { return Rounds(bytes.events(), 2).size() >= 2; }))
        << bytes.log();
}

// Seventeen devices gone at once: the hub is told in notices of at most 16
// handles (16, then 1), and ResourceUndefined is reported once.
TEST_F(HostHub, SeventeenDevicesGoInBatches) {
    for (int i = 0; i < 17; ++i) dummy("eth" + std::to_string(20 + i));
    ASSERT_TRUE(reload("Zyb.EthernetDevice"));
    ASSERT_EQ(
        17u,
        qvtest::lines_of(program("reslister", {"-s", "Zyb.EthernetDevice::::Name"}).out).size());
    const std::string log = "/var/qv/ethclass.watch";
    unlink(log.c_str());
    const pid_t watcher = qvtest::start_logged(
        {bin("sensorwatch"), "-e", "Zyb.EthernetDevice", "ResourceUndefined"}, log);
    ASSERT_TRUE(qvtest::eventually([&] {
        return Slurp(log).find("registered::") != std::string::npos;
    })) << Slurp(log);
    for (int i = 0; i < 17; ++i) undummy("eth" + std::to_string(20 + i));
    ASSERT_TRUE(reload("Zyb.EthernetDevice"));
    const std::string trace = hostnode::managerTrace();
    EXPECT_EQ(1u, count_of(trace, "Zyb.EthernetDevice: 16 resources undefined in one notice"))
        << trace;
    EXPECT_EQ(1u, count_of(trace, "Zyb.EthernetDevice: 1 resources undefined in one notice"))
        << trace;
    EXPECT_EQ(1u, count_of(trace, "harvest: 0 defined, 17 undefined")) << trace;
    EXPECT_TRUE(qvtest::eventually([&] { return count_of(Slurp(log), "event::") >= 1; }))
        << Slurp(log);
    // A harvest without a change reports nothing.
    ASSERT_TRUE(reload("Zyb.EthernetDevice"));
    EXPECT_EQ(1u, count_of(Slurp(log), "event::")) << Slurp(log);
    kill(watcher, SIGTERM);
    waitpid(watcher, nullptr, 0);
}

// ---- Zyb.HostPublic --------------------------------------------------------------------

// A new public host key of that type in the host's key file (the layout
// the security library reads: magic, type, length, little-endian, then the
// key); the key bytes.
std::string WriteKey(uint32_t type) {
    sec_buffer_t priv = nullptr, pub = nullptr;
    if (sec_generate_rsa_localhost_token(type, &priv, &pub) != 0) return "";
    const auto* v = static_cast<const uint8_t*>(pub->value);
    std::string file(12, '\0');
    qv::put_le32(&file[0], qv::get_be32(v));
    qv::put_le32(&file[4], qv::get_be32(v + 4));
    qv::put_le32(&file[8], uint32_t(pub->length - 8));
    const std::string key(reinterpret_cast<const char*>(v + 8), size_t(pub->length - 8));
    sec_release_host_token(&priv);
    sec_release_host_token(&pub);
    const std::string tmp = "/var/qv/cfg/qv_has.pkf.new";
    write_file(tmp, file + key);
    rename(tmp.c_str(), "/var/qv/cfg/qv_has.pkf");
    return key;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

TEST_F(HostHub, PublicKeyFollowsTheKeyFile) {
    // No key file: an empty key, and a binary of no bytes (printed as
    // nothing).
    EXPECT_EQ("[,]\n", list("Zyb.HostPublic::::PublicKey"));
    const std::string empty = list("Zyb.HostPublic::::PublicKeyBinary");
    EXPECT_EQ("\n", empty);

    const std::string k512 = WriteKey(SEC_HOSTID_RSA512);
    ASSERT_FALSE(k512.empty());
    EXPECT_EQ("[rsa512," + Hex(k512) + "]\n", list("Zyb.HostPublic::::PublicKey"));
    const std::string binary = list("Zyb.HostPublic::::PublicKeyBinary");
    EXPECT_NE(empty, binary);
    EXPECT_NE(std::string::npos, binary.find("c5ec0001")) << binary;
    EXPECT_NE(std::string::npos, binary.find("00002001")) << binary;
    // Gets with the key unchanged write nothing.
    list("Zyb.HostPublic::::PublicKey");
    list("Zyb.HostPublic::::PublicKeyBinary");
    EXPECT_EQ(1u, count_of(hostnode::managerTrace(), "public key changed"))
        << hostnode::managerTrace();

    // The key replaced: the next get shows it.
    const std::string k1024 = WriteKey(SEC_HOSTID_RSA1024);
    ASSERT_FALSE(k1024.empty());
    EXPECT_EQ("[rsa1024," + Hex(k1024) + "]\n", list("Zyb.HostPublic::::PublicKey"));
    EXPECT_NE(std::string::npos, list("Zyb.HostPublic::::PublicKeyBinary").find("00002002"));
    EXPECT_EQ(2u, count_of(hostnode::managerTrace(), "public key changed"));

    // The key is not the client's to set.
    const qvtest::RunResult r =
        program("reschanger", {"-s", "Zyb.HostPublic::::PublicKey::[rsa512,00]"});
    EXPECT_NE(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("::65541::2610-805 ")) << r.err;
    EXPECT_EQ("[rsa1024," + Hex(k1024) + "]\n", list("Zyb.HostPublic::::PublicKey"));
    unlink("/var/qv/cfg/qv_has.pkf");
}

// While ConfigChanged is monitored the key is refreshed every 60 s (15 s at
// the manager's time scale 0.25) without a get; the client's end removes the
// pending refresh, and a later key change is seen only by a get.
TEST_F(HostHub, KeyRefreshWhileMonitoredAndNoneAfter) {
    const std::string k512 = WriteKey(SEC_HOSTID_RSA512);
    ASSERT_FALSE(k512.empty());
    const std::string log = "/var/qv/hostpublic.refresh";
    const pid_t watcher = WatchKey(log);
    ASSERT_GT(watcher, 0) << Slurp(log);
    // The refresh at the start of the monitoring took the 512-bit key.
    ASSERT_TRUE(qvtest::eventually(
        [] { return count_of(hostnode::managerTrace(), "public key changed") == 1; }));
    const std::string k1024 = WriteKey(SEC_HOSTID_RSA1024);
    ASSERT_FALSE(k1024.empty());
    // The scheduled refresh takes the new key, no get asked.
    EXPECT_TRUE(qvtest::eventually([] {
        return count_of(hostnode::managerTrace(), "public key changed") == 2;
    })) << hostnode::managerTrace();
    kill(watcher, SIGTERM);
    waitpid(watcher, nullptr, 0);
    EXPECT_TRUE(qvtest::eventually([] {
        return hostnode::managerTrace().find("key refresh removed") != std::string::npos;
    })) << hostnode::managerTrace();
    const size_t scheduled = count_of(hostnode::managerTrace(), "key refresh scheduled");
    WriteKey(SEC_HOSTID_RSA512);
    // Longer than one refresh period: nothing ran, nothing was scheduled.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const std::string trace = hostnode::managerTrace();
    EXPECT_EQ(2u, count_of(trace, "public key changed")) << trace;
    EXPECT_EQ(scheduled, count_of(trace, "key refresh scheduled")) << trace;
    // The next get takes it.
    EXPECT_NE(std::string::npos, list("Zyb.HostPublic::::PublicKey").find("[rsa512,"));
    unlink("/var/qv/cfg/qv_has.pkf");
}

}  // namespace
