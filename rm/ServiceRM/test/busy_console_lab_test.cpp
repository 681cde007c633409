// A console under load from every side at once: its partitions n1 (node
// 2) and n2 (node 3, switched on and off all the while, so that the
// changes it is owed wait in the propagation table and are retried), the
// other console of the machine (node 4, the whole console stack in a
// domain of its own) defining events and telling it to pull, and eight
// clients defining events on it.  Nothing may wait for ever, and when the
// load ends every event is on each console once.
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "console_lab.h"

namespace {

using namespace srmlab;
using Clock = std::chrono::steady_clock;

constexpr int kPeer = 4;
constexpr int kClients = 8;
// The longest a call may take on two busy cores under a sanitizer: longer
// is a call that waited for something that never came.
constexpr auto kCallBound = std::chrono::seconds(60);

const std::string kPullAll = "Zyb.Gkt::::setVytOutOfSync::MTypeModel::" + kSharedMT +
                             "::MSerial::" + kSharedMS +
                             "::RHandle::0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000";

class BusyConsoleLab : public ConsoleLab {
  protected:
    // The partitions without Zyb.Host: what the console asks of them is
    // their events alone.
    // The load's time scale is the caller's, read before the lab sets its
    // own for the daemons' waits.
    static void SetUpTestSuite() {
        const char* scale = getenv("QV_TIME_SCALE");
        loadScale = scale != nullptr && atof(scale) > 0 ? atof(scale) : 1.0;
        g_partitionHosts = false;
        PartitionLab::SetUpTestSuite();
    }
    static inline double loadScale = 1.0;
    int nodes() const override { return 4; }

    // Nodes 1 to 3 one domain (node 1 its control point), node 4 a domain
    // of its own; nodes 1 and 4 consoles, each with its own "/var/vyt".
    void SetUp() override {
        const std::string peerTable = ownDomainTable(kPeer);
        peerlab::write_tables(3);
        lab = std::make_unique<qvlab::Lab>(nodes());
        ASSERT_TRUE(lab->ok()) << lab->error();
        for (int k = 1; k <= nodes(); ++k) node(k);
        std::string acl = "DEFAULT\n";
        for (int p : {1, kPeer}) acl += " " + identity(p) + " * rw\n";
        peerlab::put(*lab, kPeer, "/var/qv/cfg/qvrmc.acls",
                     acl + "Zyb.ServiceEvent" + acl.substr(7) + "Zyb.Gkt" + acl.substr(7));
        for (int k : {1, kPeer}) {
            const auto r = lab->run(k, {"sh", "-c",
                                        "mount -t tmpfs -o mode=0755 busylab /var/vyt && "
                                        "mkdir -p -m 0755 /var/vyt/tmp"});
            ASSERT_EQ(0, r.status) << r.out << r.err;
        }
        const std::string env = "PATH=" + fs::path(bin("subsysstart")).parent_path().string() +
                                ":/usr/bin:/bin QV_SEC_CONFIG=" + kSecCfg +
                                " QV_TESTMECH_SCRIPT=" + kScript;
        for (int k = 1; k <= 3; ++k) {
            peerlab::start_hub(*lab, k, 3, env, "-r -d pci=1",
                               k == 1 ? kConsoleCdb : kPartitionCdb);
            if (HasFatalFailure()) return;
        }
        consoleDaemons();
        if (HasFatalFailure()) return;
        startConsoleHub(kPeer, peerTable);
    }

    // What one load thread did: its calls' longest time, its failures,
    // the time of its last answered call.
    struct Worker {
        std::string name;
        Clock::duration longest{};
        Clock::time_point last = Clock::now();
        std::vector<std::string> failures;
        size_t calls = 0;
        // A call begun at `began` answered `r`.
        void note(const qvtest::RunResult& r, Clock::time_point began, const std::string& what) {
            const auto now = Clock::now();
            longest = std::max(longest, now - began);
            last = now;
            ++calls;
            if (r.status != 0) failures.push_back(what + ": " + r.out + r.err);
        }
    };

    // For each code, how many events of `events` (one a line) hold
    // ",CODE,".  A code has no comma, so it is a field between two commas;
    // a line counts once for each such field, however often it holds it.
    // Counted in one pass: looked up one code at a time, each splitting the
    // listing again, the 4,000 codes of an 8,000-event listing took some 20 s
    // of processor per check.
    using Counts = std::unordered_map<std::string, size_t>;
    static Counts codeCounts(const std::string& events) {
        Counts counts;
        for (const std::string& l : qvtest::lines_of(events)) {
            std::unordered_set<std::string> fields;
            for (size_t at = l.find(','), next; at != std::string::npos; at = next) {
                next = l.find(',', at + 1);
                if (next != std::string::npos) fields.insert(l.substr(at + 1, next - at - 1));
            }
            for (const std::string& f : fields) ++counts[f];
        }
        return counts;
    }
    static size_t eventsWith(const Counts& counts, const std::string& code) {
        const auto it = counts.find(code);
        return it == counts.end() ? 0 : it->second;
    }
    // The listed codes not held by exactly one event of `events`.
    static std::string notOnce(const std::string& events, const std::vector<std::string>& codes) {
        const Counts counts = codeCounts(events);
        std::string out;
        for (const std::string& c : codes)
            if (const size_t n = eventsWith(counts, c); n != 1)
                out += c + " x" + std::to_string(n) + " ";
        return out;
    }
};

// For 30 s (scaled, at least 10 s) at once: eight clients defining CECCSP
// events on console 1 (each goes on to console 4), console 4 defining its
// own (each a notice to console 1 to pull it) and telling console 1 to pull
// all, "OS" events of n1 and n2 defined while n2 is switched on and off.
// Every call is answered in its bound and every thread goes on to the end;
// both managers still answer; once n2 stays on and the consoles pulled
// from each other, each console holds every CECCSP event once, console 1
// every "OS" event once, and n2 got the changes owed to it.
TEST_F(BusyConsoleLab, RetriesAPeerPullAndEightDefiningClientsAtOnce) {
    define("n1", 2, 1);
    define("n2", 3, 0);
    ASSERT_FALSE(HasFatalFailure());
    shareMachine(1, kPeer);
    manage(kPeer, "p4");
    ASSERT_FALSE(HasFatalFailure());
    startConsole(kPeer);
    ASSERT_FALSE(HasFatalFailure());
    startConsole(1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] {
        return traceOf(1).find("Exit syncWithOtherVyts") != std::string::npos &&
               record(2).rfind("ActiveFlag=<8>", 0) == 0 &&
               record(3).rfind("ActiveFlag=<16>", 0) == 0;
    })) << traceOf(1);

    const double seconds = std::max(10.0, 30.0 * loadScale);
    const auto end = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    std::vector<Worker> workers(kClients + 3);
    std::vector<std::vector<std::string>> codes(workers.size());
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            Worker& w = workers[size_t(c)];
            w.name = "client " + std::to_string(c);
            for (int n = 0; Clock::now() < end; ++n) {
                const std::string code = "K" + std::to_string(c) + "X" + std::to_string(n);
                const auto began = Clock::now();
                w.note(report(1, "CECCSP", code), began, code);
                codes[size_t(c)].push_back(code);
            }
        });
    threads.emplace_back([&] {
        Worker& w = workers[kClients];
        w.name = "peer console";
        for (int n = 0; Clock::now() < end; ++n) {
            const std::string code = "R" + std::to_string(n);
            auto began = Clock::now();
            w.note(report(kPeer, "CECCSP", code), began, code);
            codes[kClients].push_back(code);
            began = Clock::now();
            w.note(programAt(kPeer, 1, "actrunner", {"-c", kPullAll}), began, "pull all");
        }
    });
    // Each "OS" event from two partition events of its own (a partition's
    // handle names one event): n1's entry, then n2's.
    std::vector<std::string> owedTo2;
    threads.emplace_back([&] {
        Worker& w = workers[kClients + 1];
        w.name = "propagation";
        for (int n = 0; Clock::now() < end; ++n) {
            const std::string code = "Q" + std::to_string(n);
            std::string handles[2];
            for (int k : {2, 3}) {
                const auto began = Clock::now();
                qvtest::RunResult made;
                made.out = handles[k - 2] =
                    partitionEvent(k, "S" + std::to_string(k) + "X" + std::to_string(n));
                made.status = handles[k - 2].empty() ? 1 : 0;
                w.note(made, began, "partition event");
            }
            for (int k : {2, 3}) {
                const auto began = Clock::now();
                w.note(reportFrom(std::to_string(k), qvlab::Lab::address(0, k), handles[k - 2],
                                  "OS", code),
                       began, code);
            }
            codes[kClients + 1].push_back(code);
            owedTo2.push_back(handles[1]);
        }
    });
    threads.emplace_back([&] {
        Worker& w = workers[kClients + 2];
        w.name = "power";
        for (int power = 1; Clock::now() < end; power = 1 - power) {
            const auto began = Clock::now();
            w.note(setPower("n2", power), began, "power " + std::to_string(power));
        }
    });
    for (std::thread& t : threads) t.join();
    const auto joined = Clock::now();

    for (const Worker& w : workers) {
        SCOPED_TRACE(w.name);
        EXPECT_GT(w.calls, 0u);
        EXPECT_TRUE(w.failures.empty()) << ::testing::PrintToString(w.failures);
        EXPECT_LT(w.longest, kCallBound);
        EXPECT_LT(joined - w.last, kCallBound);
    }
    for (int k : {1, kPeer}) {
        const auto r = program(k, "reslister", {"-c", "Zyb.Gkt::Variety"});
        EXPECT_EQ(0, r.status) << k << r.out << r.err << traceOf(k);
    }

    // The load over: n2 stays on, and each console pulls from the other
    // (told again while a pull of the machine still runs there).
    ASSERT_EQ(0, setPower("n2", 1).status);
    std::vector<std::string> shared, local = codes[kClients + 1];
    for (int c = 0; c <= kClients; ++c)
        shared.insert(shared.end(), codes[size_t(c)].begin(), codes[size_t(c)].end());
    std::string events1, events4;
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& [from, to] : {std::pair{1, kPeer}, std::pair{kPeer, 1}})
                programAt(from, to, "actrunner", {"-c", kPullAll});
            events1 = eventsOn(1);
            events4 = eventsOn(kPeer);
            return notOnce(events1, shared).empty() && notOnce(events4, shared).empty();
        },
        180))
        << "console 1: " << notOnce(events1, shared) << "\nconsole 4: " << notOnce(events4, shared);
    EXPECT_EQ("", notOnce(events1, local)) << events1;
    const Counts on4 = codeCounts(events4);
    for (const std::string& c : local) EXPECT_EQ(0u, eventsWith(on4, c)) << c;
    // n2 got every change owed to it, at once or from the table.
    auto unserved = [&] {
        std::string out;
        for (const std::string& h : owedTo2)
            if (setsOf(3, h).empty()) out += h + "\n";
        return out;
    };
    EXPECT_TRUE(eventually([&] { return unserved().empty(); })) << unserved() << traceOf(1);
}

}  // namespace
