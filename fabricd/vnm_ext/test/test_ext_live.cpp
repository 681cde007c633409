// The real fabricd on a generated fabric of the simulator (two NSBs, two
// CECs), spoken to over TCP 9293 by the test client: table dumps, lists,
// power, LEDs, microcode changes, internal and test requests, admission,
// framing and shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extclient.h"
#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"

namespace {

namespace fs = std::filesystem;
using extcall::Answer;
using extcall::Conn;
using extcall::ms;
using extcall::Request;

constexpr const char* SCENARIO = "/tmp/fabricd_ext.scn";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";
constexpr const char* UCODE_FILE = "/var/vyt/correctiveservice/adapter/ucode.updates";
constexpr const char* DEV_DUMP = "/var/vyt/log/PROCESS_SMAS.dev_tab";
constexpr const char* LNK_DUMP = "/var/vyt/log/PROCESS_SMAS.lnk_tab";
constexpr uint32_t F = fabricgen::kSwitchFrame;

using qvtest::kAddressSanitizer;
using qvtest::kThreadSanitizer;

size_t events(int id) { return count_in(XLOG, " event=" + std::to_string(id) + " "); }

// The resident size of a process in kB (VmRSS, or its peak VmHWM), 0 when
// unknown.
long rss_kb(pid_t pid, const std::string& field = "VmRSS:") {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return 0;
}

// The CPU time a process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

// Sends a request in three pieces, cut at `a` and `b`, `pause` apart.
void send_in_pieces(Conn& c, const std::vector<uint8_t>& wire, size_t a, size_t b, ms pause) {
    c.send_bytes({wire.begin(), wire.begin() + long(a)});
    std::this_thread::sleep_for(pause);
    c.send_bytes({wire.begin() + long(a), wire.begin() + long(b)});
    std::this_thread::sleep_for(pause);
    c.send_bytes({wire.begin() + long(b), wire.end()});
}

// Replaces the microcode update list at once, as a new file.
void write_list(const std::string& text) {
    const std::string tmp = std::string(UCODE_FILE) + ".test";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, UCODE_FILE);
}

uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
           uint32_t(d[at + 3]) << 24;
}

Request req(uint8_t code, uint32_t loc = 0, uint8_t user2 = 0) {
    Request r;
    r.code = code;
    r.loc = loc;
    r.user2 = user2;
    return r;
}

// The sandbox's package query prints nothing while this file exists.
std::string rpm_empty_flag() {
    const char* f = std::getenv("QV_FAKE_RPM_EMPTY");
    return f != nullptr ? f : "/tmp/.qvsandbox-rpm-empty";
}

using Row = std::vector<uint32_t>;

// The answer's records as rows of words (a link record's riser byte as a
// word of its own, its padding skipped).
std::multiset<Row> rows_of(const Answer& a, size_t size) {
    std::multiset<Row> out;
    for (size_t at = 0; at + size <= a.data.size(); at += size) {
        Row r;
        for (size_t w = 0; w < size; w += 4)
            r.push_back(size == 28 && w == 16 ? a.data[at + 16] : le32(a.data, at + w));
        out.insert(r);
    }
    return out;
}

uint32_t loc_word(unsigned nw, unsigned plane, unsigned type, unsigned frame, unsigned cage,
                  unsigned chip) {
    return nw << 29 | plane << 28 | type << 24 | frame << 12 | cage << 4 | chip;
}

// The device table as the daemon dumped it, in the form of 224's records:
// a network-0 device's plane bit is bit 0 of its plane id.
std::multiset<Row> dumped_devices() {
    std::multiset<Row> out;
    std::istringstream in(slurp(DEV_DUMP));
    std::string line, data;
    unsigned nw, pl, ty, fr, cg, ch, sw, ep, pid, diag, st, mask;
    while (std::getline(in, line)) {
        if (std::sscanf(line.c_str(),
                        "Location id :  nw %u plane %u type %u frame %u cage %u chip %u", &nw, &pl,
                        &ty, &fr, &cg, &ch) != 6 ||
            !std::getline(in, data) ||
            std::sscanf(data.c_str(),
                        "Data:  switch num %u ep id %u plane id %u diag_stat %x status %u "
                        "report_mask %x",
                        &sw, &ep, &pid, &diag, &st, &mask) != 6)
            continue;
        if (nw == 0) pl = pid & 1;
        out.insert({loc_word(nw, pl, ty, fr, cg, ch), 0, st, mask});
    }
    return out;
}

// The dumped device table as it stands once the route task has ended the
// download window of each of `cecs` CECs: the dump was taken before the
// first route download, and an adapter's last word is its routes' valid
// flag, set by that download.
std::multiset<Row> routed_devices(size_t cecs) {
    EXPECT_TRUE(eventually([&] {
        return count_in(ROUTE_LOG, "Received CSP_ENDDOWNLOAD success") >= cecs;
    })) << slurp(ROUTE_LOG).size();
    std::multiset<Row> out;
    for (Row r : dumped_devices()) {
        if ((r[0] >> 24 & 0xF) == SMA) r[3] = 1;
        out.insert(r);
    }
    return out;
}

std::multiset<Row> dumped_links() {
    std::multiset<Row> out;
    std::istringstream in(slurp(LNK_DUMP));
    std::string line, data;
    unsigned a[7], b[7], sw, st, pid, mask, riser;
    while (std::getline(in, line)) {
        if (std::sscanf(line.c_str(), "Loc: n %u p %u %u f%u-%u %u %u to n %u p %u %u f%u-%u %u %u",
                        &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &b[0], &b[1], &b[2], &b[3],
                        &b[4], &b[5], &b[6]) != 14 ||
            !std::getline(in, data) ||
            std::sscanf(
                data.c_str(),
                "Data:   switch num %u status %u plane_id %u reporting_mask %x riser type %u", &sw,
                &st, &pid, &mask, &riser) != 5)
            continue;
        out.insert({loc_word(a[0], a[1], a[2], a[3], a[4], a[5]), a[6],
                    loc_word(b[0], b[1], b[2], b[3], b[4], b[5]), b[6], riser, st, mask});
    }
    return out;
}

// The network table as the initialisation log last showed it.
std::set<Row> logged_networks() {
    std::set<Row> out;
    std::istringstream in(slurp(INIT_LOG));
    std::string line;
    unsigned v[6];
    while (std::getline(in, line)) {
        if (line.find("Network Table:") != std::string::npos) out.clear();
        size_t at = line.find("network id ");
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at,
                        "network id %u num_planes %u plane_id %u log ISBs %u log NSBs %u log "
                        "endpoints %u",
                        &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
            out.insert(Row(v, v + 6));
    }
    return out;
}

// What the extcall command prints for its arguments.
std::string extcall_prints(const std::string& args) {
    std::string out;
    if (FILE* p = ::popen((std::string(QV_BIN_DIR) + "/extcall " + args + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

// The port's sockets in the kernel's socket table (/proc/net/tcp): the
// daemon's ends and its listening socket.
struct PortSocket {
    std::string remote, state, inode;
    unsigned rx_queue;  // a listening socket: the connections not yet accepted
};
std::vector<PortSocket> port_sockets() {
    std::istringstream tcp(slurp("/proc/net/tcp"));
    std::vector<PortSocket> out;
    for (std::string line; std::getline(tcp, line);) {
        // Most rows are the clients' ends: the local address comes first.
        const size_t port = line.find(":244D ");
        if (port == std::string::npos || port > line.find(':') + 10) continue;
        std::istringstream f(line);
        std::string sl, local, timer, retr, uid, timeout;
        PortSocket s;
        std::string queues;
        f >> sl >> local >> s.remote >> s.state >> queues >> timer >> retr >> uid >> timeout >>
            s.inode;
        if (local.size() <= 5 || local.substr(local.size() - 5) != ":244D") continue;
        const size_t colon = queues.find(':');
        s.rx_queue = colon == std::string::npos
                         ? 0
                         : unsigned(std::strtoul(queues.c_str() + colon + 1, nullptr, 16));
        out.push_back(s);
    }
    return out;
}

// The daemon's descriptor of a client's connection, from the kernel's
// socket table and the daemon's descriptors; -1 when not found.
int daemon_fd_of(pid_t pid, const Conn& c) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(c.fd_number(), reinterpret_cast<sockaddr*>(&me), &len) != 0) return -1;
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", unsigned(ntohs(me.sin_port)));
    std::string inode;
    for (const PortSocket& s : port_sockets())
        if (inode.empty() && s.remote.size() > 5 && s.remote.substr(s.remote.size() - 5) == remote)
            inode = s.inode;
    if (inode.empty()) return -1;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string() == "socket:[" + inode + "]")
            return std::stoi(e.path().filename().string());
    }
    return -1;
}

// The bytes a client has sent that the daemon has not read yet; -1 when
// its connection is not found.
long unread_by_daemon(const Conn& c) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(c.fd_number(), reinterpret_cast<sockaddr*>(&me), &len) != 0) return -1;
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", unsigned(ntohs(me.sin_port)));
    for (const PortSocket& s : port_sockets())
        if (s.remote.size() > 5 && s.remote.substr(s.remote.size() - 5) == remote)
            return long(s.rx_queue);
    return -1;
}

// The port's connections whose client has closed its end while the daemon
// still holds its own (CLOSE_WAIT in the kernel's socket table).
size_t left_by_their_client() {
    size_t n = 0;
    for (const PortSocket& s : port_sockets()) n += s.state == "08";
    return n;
}

// The connections the kernel has completed on the port that the daemon
// has not accepted yet (its listen queue).
size_t not_yet_accepted() {
    size_t n = 0;
    for (const PortSocket& s : port_sockets())
        if (s.state == "0A") n += s.rx_queue;
    return n;
}

class FabricdExtTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_logs();
        std::error_code ec;
        fs::remove(rpm_empty_flag(), ec);
        fs::remove(UCODE_FILE, ec);
        fs::create_directories(fs::path(UCODE_FILE).parent_path(), ec);
    }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
        ::unsetenv(IDLE_SECS);
        if (HasFailure()) keep_logs();
    }
    // A failed case's logs, its event log and the daemon's output, copied
    // to a directory of their own below $QV_KEEP_FAILED_LOGS when it names
    // one: the sandbox's directories go when the program ends.
    void keep_logs() {
        const char* keep = std::getenv("QV_KEEP_FAILED_LOGS");
        if (keep == nullptr || !fs::is_directory(keep)) return;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string dir = (fs::path(keep) / info->name()).string() + ".XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) return;
        const fs::path to = dir;
        std::error_code ec;
        fs::copy(LOG_DIR, to / "log", fs::copy_options::recursive, ec);
        fs::copy_file(XLOG, to / "xlog.txt", ec);
        std::ofstream(to / "fabricd.out") << daemon.out_text();
    }
    // The time the next daemon gives a connection for a request, in
    // seconds before the tests' time scale (30 unless set).
    static void idle_limit(const char* secs) { ::setenv(IDLE_SECS, secs, 1); }
    static constexpr const char* IDLE_SECS = "VNM_EXT_IDLE_SECS";

    // The fabric brought to OPERATIONAL with the port open: two NSBs of
    // one plane and two CECs, or the shape given.
    void start(const std::function<void(std::string&)>& edit = {},
               fabricgen::Shape s = fabricgen::Shape::uniform(1, 1, 0, 2)) {
        s.cecs = 2;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {"window"};
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        std::string text = slurp(SCENARIO);
        if (edit) edit(text);
        start_text(text);
        ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG) << daemon.out_text();
        ASSERT_TRUE(port_open());
    }
    void start_text(const std::string& text) {
        std::string err;
        sim = simulator_on(text, &err);
        ASSERT_TRUE(sim) << err;
        daemon.start({}, time_scale);
    }
    bool port_open() {
        return eventually([] {
            Conn c;
            return c.open();
        });
    }
    void control(const std::string& line) {
        ASSERT_EQ(sim->control(line).substr(0, 2), "OK") << line;
    }
    Answer call(const Request& r, ms limit = ms(20000)) {
        auto a = extcall::call(r, limit);
        EXPECT_TRUE(a.has_value()) << "no answer to " << int(r.code) << "\n" << daemon.out_text();
        return a.value_or(Answer{});
    }
    // The switch boards' cages, from the device table.
    std::set<unsigned> board_cages(const Answer& dev) {
        std::set<unsigned> cages;
        for (size_t at = 0; at + 16 <= dev.data.size(); at += 16) {
            uint32_t l = le32(dev.data, at);
            if (((l >> 12) & 0xFFF) == F) cages.insert((l >> 4) & 0xFF);
        }
        return cages;
    }
    // Device records of switch board (F, cage), or of every other device,
    // whose status is POWERED_OFF.
    static size_t powered_off(const Answer& dev, unsigned cage, bool on_board = true) {
        size_t n = 0;
        for (size_t at = 0; at + 16 <= dev.data.size(); at += 16) {
            uint32_t l = le32(dev.data, at);
            bool board = ((l >> 12) & 0xFFF) == F && ((l >> 4) & 0xFF) == cage;
            n += board == on_board && le32(dev.data, at + 8) == POWERED_OFF;
        }
        return n;
    }
    size_t sim_requests(uint8_t type) {
        size_t n = 0;
        for (const auto& r : sim->request_log()) n += r.msgtype == type;
        return n;
    }
    std::vector<hwsim::RequestRecord> sim_of(uint8_t type) {
        std::vector<hwsim::RequestRecord> out;
        for (const auto& r : sim->request_log())
            if (r.msgtype == type) out.push_back(r);
        return out;
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
    // The next daemon's time scale.
    std::string time_scale = "0.01";
};

// ------------------------------------------------------------------ answered at once

TEST_F(FabricdExtTest, TablesListsScriptsAndInternalMessages) {
    start();
    std::multiset<Row> devices = routed_devices(2);
    Answer dev = call(req(EXT_DEVICE_TABLE));
    Answer lnk = call(req(EXT_LINK_TABLE));
    Answer net = call(req(EXT_NETWORK_TABLE));
    ASSERT_GT(dev.length, 0);
    EXPECT_EQ(dev.length % 16, 0);
    EXPECT_EQ(dev.length, dev.data.size());
    EXPECT_EQ(lnk.length % 28, 0);
    EXPECT_GT(lnk.length, 0);
    EXPECT_EQ(net.length % 24, 0);
    EXPECT_GT(net.length, 0);
    EXPECT_EQ(dev.msgtype, EXT_DEVICE_TABLE);
    // As many records as the daemon's own dumps hold rows.
    EXPECT_EQ(size_t(dev.length / 16),
              count_in("/var/vyt/log/PROCESS_SMAS.dev_tab", "Location id"));
    EXPECT_EQ(size_t(lnk.length / 28), count_in("/var/vyt/log/PROCESS_SMAS.lnk_tab", "Loc: "));
    // 16 switch chips and 16 adapters, each record as the daemon dumped it.
    EXPECT_EQ(board_cages(dev).size(), 2u);
    EXPECT_EQ(rows_of(dev, 16), devices);
    EXPECT_EQ(rows_of(lnk, 28), dumped_links());
    std::multiset<Row> nets = rows_of(net, 24);
    EXPECT_EQ(std::set<Row>(nets.begin(), nets.end()), logged_networks());

    Answer pym = call(req(EXT_LIST_PYM));
    ASSERT_GE(pym.length, 12);
    EXPECT_EQ(pym.length % 12, 0);
    // The master first: this daemon, the only console.
    EXPECT_EQ(le32(pym.data, 0), sim->registrations().at(0).ip);

    Answer rpm = call(req(EXT_RPM_VERSION));
    ASSERT_EQ(rpm.length, 30);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rpm.data.data())), "ZybVyt.SNM-1.4.2-7\n");
    std::ofstream(rpm_empty_flag()) << "";
    rpm = call(req(EXT_RPM_VERSION));
    ASSERT_EQ(rpm.length, 30);
    EXPECT_EQ(rpm.data[0], 0);
    EXPECT_FALSE(fs::exists("/var/vyt/log/tmp.out"));

    // An internal message to the route task (queue 3), and to this server's
    // own queue (5: taken and dropped, no answer); to queues 0 and 9
    // nothing goes.
    for (uint8_t q : {0, 9, 3, 5}) {
        Request r = req(VN_INTERNAL, extcall::loc(F, 1));
        r.id = q;
        Answer a = call(r);
        EXPECT_EQ(a.length, 0) << int(q);
        EXPECT_EQ(a.returncode, 0);
    }
    EXPECT_TRUE(eventually([] {
        return count_in(ROUTE_LOG, "Routing received cmd: VN_INTERNAL") == 1;
    })) << slurp(ROUTE_LOG);
    EXPECT_TRUE(eventually(
        [] { return count_in(VNM_Glob::LOG_PATH, "Ext_Task: received VN_INTERNAL") == 1; }));
    // Nothing went out to the hardware server from the output queue.
    EXPECT_EQ(sim_requests(VN_INTERNAL), 0u);

    Answer script = call(req(VN_SYS_SCRIPT));
    EXPECT_EQ(script.length, 0);
    EXPECT_TRUE(eventually([] {
        std::string out = slurp("/var/vyt/log/vnmtest.out");
        return out.find(">>> PktTbl starting command execution <<<") != std::string::npos &&
               out.find(">>> PktTbl finished command execution <<<") != std::string::npos;
    }));
}

// Processes running `sleep 600` (the hanging package query's).
size_t hanging_queries() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec))
        n += slurp((e.path() / "cmdline").string()) == std::string(
                                                           "sleep\0"
                                                           "600\0",
                                                           10);
    return n;
}

// A package query that hangs holds up no one else: the other clients are
// answered at once, a flood of queries costs two runs of the query, each
// cut off (its processes killed) at the bound and answered with no name.
TEST_F(FabricdExtTest, APackageQueryThatHangsHoldsUpNoOneElse) {
    const std::string bin = "/tmp/fabricd_ext.bin", hangs = "/tmp/fabricd_ext.rpm-hangs";
    fs::create_directories(bin);
    std::ofstream(bin + "/rpm") << "#!/bin/sh\n[ -e " << hangs
                                << " ] && exec sleep 600\necho ZybVyt.SNM-1.4.2-7\n";
    fs::permissions(bin + "/rpm", fs::perms::owner_all);
    std::ofstream(hangs) << "";
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    time_scale = "0.5";  // the query's bound: 5 s
    start_text("bpa vport=1 frame=1\n");
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(port_open()) << daemon.out_text();
    std::vector<Conn> asking(8);
    const auto t0 = std::chrono::steady_clock::now();
    for (Conn& c : asking) {
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(c.send(req(EXT_RPM_VERSION)));
    }
    ASSERT_TRUE(eventually([] { return hanging_queries() == 1; }));
    auto other = extcall::call(req(EXT_LIST_PYM), ms(20000));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->msgtype, EXT_LIST_PYM);
    EXPECT_EQ(hanging_queries(), 1u) << "answered after the query ended";
    for (Conn& c : asking) {
        auto a = c.read(ms(30000));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->msgtype, EXT_RPM_VERSION);
        ASSERT_EQ(a->length, 30);
        EXPECT_EQ(a->data[0], 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, ms(25000));
    EXPECT_TRUE(eventually([] { return hanging_queries() == 0; }));
    fs::remove(hangs);
    Answer rpm = call(req(EXT_RPM_VERSION));
    ASSERT_EQ(rpm.length, 30);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rpm.data.data())), "ZybVyt.SNM-1.4.2-7\n");
    EXPECT_FALSE(fs::exists("/var/vyt/log/tmp.out"));

    // The daemon stops in its time while a query hangs, and the query goes.
    std::ofstream(hangs) << "";
    Conn last;
    ASSERT_TRUE(last.open());
    ASSERT_TRUE(last.send(req(EXT_RPM_VERSION)));
    ASSERT_TRUE(eventually([] { return hanging_queries() == 1; }));
    daemon.signal(SIGINT);
    auto rc = daemon.wait_exit(ms(30000));
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    EXPECT_EQ(count_in(VNM_Glob::LOG_PATH, "did not exit in time"), 0u);
    EXPECT_TRUE(eventually([] { return hanging_queries() == 0; }));
}

// Script runs (and internal messages) waiting for their task are bounded:
// while the system task sleeps in a script, a client's flood of 183 is
// read 16 requests far (the 17th waits in the daemon, the rest in the
// socket), 64 in all clients wait, a client past that waits unanswered,
// and another client's other requests are answered at once.  Once the
// script is quick every request is answered.
TEST_F(FabricdExtTest, ScriptRunsWaitingForTheirTaskAreBounded) {
    const std::string script = "/var/vyt/log/vnmtest.in";
    start_text("bpa vport=1 frame=1\n");
    ASSERT_TRUE(port_open()) << daemon.out_text();
    // The first run holds its message for 10 s, the others wait behind it.
    std::ofstream(script) << "SLEEP 10\n";
    std::vector<uint8_t> flood;
    for (int i = 0; i < 100; ++i) {
        auto one = extcall::encode(req(VN_SYS_SCRIPT));
        flood.insert(flood.end(), one.begin(), one.end());
    }
    std::vector<Conn> flooding(4);
    for (Conn& c : flooding) {
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(c.send_bytes(flood));
        ASSERT_TRUE(eventually([&] { return unread_by_daemon(c) == 83 * 70; }))
            << unread_by_daemon(c);
    }
    Conn late;
    ASSERT_TRUE(late.open());
    ASSERT_TRUE(late.send(req(VN_SYS_SCRIPT)));
    ASSERT_TRUE(eventually([&] { return unread_by_daemon(late) == 0; }));
    auto other = extcall::call(req(EXT_LIST_PYM), ms(20000));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->msgtype, EXT_LIST_PYM);
    pollfd p{late.fd_number(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered past the bound";
    for (const Conn& c : flooding) EXPECT_EQ(unread_by_daemon(c), 83 * 70);
    std::ofstream(script) << "";
    for (Conn* c : {&flooding[0], &flooding[1], &flooding[2], &flooding[3], &late})
        for (int i = 0; i < (c == &late ? 1 : 100); ++i) {
            auto a = c->read(ms(30000));
            ASSERT_TRUE(a) << i;
            EXPECT_EQ(a->length, 0);
        }
}

// Two planes of one NSB each, the CECs on the second: the first plane's
// boards belong to no network, and their records carry the plane in the
// location's plane bit.
TEST_F(FabricdExtTest, NetworkZeroDevicesCarryTheirPlaneBit) {
    auto s = fabricgen::Shape::uniform(1, 2, 0, 1);
    s.cecs = 2;
    start(
        [](std::string& text) {
            for (size_t at; (at = text.find("cable from=1001/")) != std::string::npos;)
                text.replace(at, 16, "cable from=1002/");
        },
        s);
    std::multiset<Row> expected = routed_devices(2);
    Answer dev = call(req(EXT_DEVICE_TABLE));
    EXPECT_EQ(dev.length, dev.data.size());
    std::multiset<Row> rows = rows_of(dev, 16);
    EXPECT_EQ(rows, expected);
    size_t plane_bit = 0;
    for (const Row& r : rows) plane_bit += (r[0] >> 29) == 0 && (r[0] >> 28 & 1) == 1;
    EXPECT_EQ(plane_bit, 8u) << slurp(DEV_DUMP);
    EXPECT_EQ(rows_of(call(req(EXT_LINK_TABLE)), 28), dumped_links());
}

TEST_F(FabricdExtTest, DatabaseNeverReadyAnswers52) {
    // A frame without switch boards: the initialisation never readies the
    // database.
    start_text("bpa vport=1 frame=1\n");
    ASSERT_TRUE(port_open()) << daemon.out_text();
    for (uint8_t code : {EXT_DEVICE_TABLE, EXT_POWER_ON, EXT_LIST_UCODE}) {
        Answer a = call(req(code, extcall::loc(1, 1)));
        EXPECT_EQ(a.length, 4) << int(code);
        EXPECT_EQ(a.returncode, 52);
        EXPECT_EQ(a.word(), 52);
    }
}

// A request that waits for the device database holds up no one else:
// while a client's table requests wait for their answers 52 (6 s each, 1.8 s
// at this time scale), another client is answered at once.
TEST_F(FabricdExtTest, RequestsWaitingForTheDatabaseHoldUpNoOneElse) {
    time_scale = "0.3";
    start_text("bpa vport=1 frame=1\n");
    ASSERT_TRUE(port_open()) << daemon.out_text();
    // The waiting client is admitted first and its requests are out first:
    // the daemon takes them before the other client's.
    Conn waiting;
    ASSERT_TRUE(waiting.open());
    auto two = extcall::encode(req(EXT_DEVICE_TABLE));
    const auto second = extcall::encode(req(EXT_LIST_UCODE));
    two.insert(two.end(), second.begin(), second.end());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waiting.send_bytes(two));
    auto other = extcall::call(req(EXT_LIST_PYM), ms(20000));
    const auto took = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->msgtype, EXT_LIST_PYM);
    pollfd p{waiting.fd_number(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered after " << took.count() << " ms";
    // Each of the waiting client's requests has its own three checks.
    for (uint8_t code : {EXT_DEVICE_TABLE, EXT_LIST_UCODE}) {
        auto a = waiting.read(ms(20000));
        ASSERT_TRUE(a) << int(code);
        EXPECT_EQ(a->msgtype, code);
        EXPECT_EQ(a->length, 4);
        EXPECT_EQ(a->word(), 52);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, ms(3600));
}

// Two networks of two planes of 128 endpoints, no CECs: 48 switch boards,
// more link records than the 16-bit length can carry (2,340 at most).
// The link table answers code 53; the device table still fits.
TEST_F(FabricdExtTest, TableTooLargeForTheLengthAnswers53) {
    auto f = fabricgen::generate(fabricgen::Shape::uniform(2, 2, 4, 8));
    ASSERT_EQ(f.writeScenario(SCENARIO, false, {}), "");
    start_text(slurp(SCENARIO));
    ASSERT_TRUE(port_open()) << daemon.out_text();
    Answer dev;
    ASSERT_TRUE(eventually(
        [&] {
            dev = call(req(EXT_DEVICE_TABLE), ms(30000));
            return dev.returncode != 52 && dev.length > 4;
        },
        std::chrono::milliseconds(240000)))
        << slurp(INIT_LOG).size();
    EXPECT_EQ(dev.length % 16, 0);
    EXPECT_EQ(dev.length, dev.data.size());
    Answer lnk = call(req(EXT_LINK_TABLE));
    EXPECT_EQ(lnk.length, 4);
    EXPECT_EQ(lnk.returncode, 53);
    EXPECT_EQ(lnk.word(), 53);
}

// ------------------------------------------------------------------ power and LEDs

TEST_F(FabricdExtTest, PowerRequestsReachTheBpaAndTheTables) {
    start();
    auto cages = board_cages(call(req(EXT_DEVICE_TABLE)));
    ASSERT_EQ(cages.size(), 2u);
    unsigned c1 = *cages.begin(), c2 = *cages.rbegin();

    // Two clients ask for two boards' power environment at once: each gets
    // its own board's readings (the simulator's default values follow the
    // cage); a failed reading is zeros.
    control("fault bpastatus 5 type=25");
    Conn a, b;
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    ASSERT_TRUE(a.send(req(EXT_POWER_ENV, extcall::loc(F, c1))));
    ASSERT_TRUE(b.send(req(EXT_POWER_ENV, extcall::loc(F, c2))));
    auto ea = a.read(), eb = b.read();
    ASSERT_TRUE(ea && eb);
    ASSERT_EQ(ea->length, 22);
    ASSERT_EQ(eb->length, 22);
    auto expect_env = [](const std::vector<uint8_t>& got, unsigned cage, size_t failed_at) {
        std::vector<uint8_t> want = {2, 0,
                                     0, uint8_t(cage),
                                     1, 0,
                                     0, uint8_t(cage),
                                     4, 0,
                                     0, uint8_t(cage),
                                     3, 0,
                                     0, uint8_t(cage),
                                     5, 6,
                                     7, 8,
                                     9, uint8_t(cage)};
        if (failed_at < want.size())
            std::fill(want.begin() + long(failed_at), want.begin() + long(failed_at) + 4, 0);
        EXPECT_EQ(got, want) << cage;
    };
    // The first request of type 25 that reached the simulator failed.
    // Whose it was depends on which board had no other request outstanding
    // (the route task may still be writing one board's switch chips; a
    // board's requests go one at a time), not on which client asked first.
    const auto volts = sim_of(BPA_READVOLTAGEVOLTS);
    ASSERT_FALSE(volts.empty());
    ASSERT_GE(volts[0].payload.size(), 6u);
    // The BPA's command names the board's cage in its third byte; the
    // second volts reading (user byte 2) fills bytes 8-11, the first 12-15.
    const unsigned failed_cage = unsigned(std::stoul(volts[0].payload.substr(4, 2), nullptr, 16));
    const size_t failed_at = volts[0].user1 == 2 ? 8 : 12;
    const size_t none = SIZE_MAX;
    expect_env(ea->data, c1, failed_cage == c1 ? failed_at : none);
    expect_env(eb->data, c2, failed_cage == c2 ? failed_at : none);
    EXPECT_EQ(sim_requests(BPA_READVOLTAGECURRENT), 4u);
    EXPECT_EQ(sim_requests(BPA_READVOLTAGEVOLTS), 4u);
    EXPECT_EQ(sim_requests(BPA_GETENVIRONMENTAL), 2u);
    EXPECT_FALSE(a.read(ms(300)).has_value());

    // A refused power-off answers the BPA's code and changes nothing.
    control("fault bpastatus 5 type=40");
    Answer refused = call(req(EXT_POWER_OFF, extcall::loc(F, c2)));
    EXPECT_EQ(refused.msgtype, BPA_POWEROFFBOUNDRY);
    EXPECT_EQ(refused.length, 4);
    EXPECT_EQ(refused.word(), 6);
    Answer off = call(req(EXT_POWER_OFF, extcall::loc(F, c1)));
    EXPECT_EQ(off.word(), 0);
    EXPECT_TRUE(eventually([] { return events(4082) == 2; }));
    Answer dev = call(req(EXT_DEVICE_TABLE));
    EXPECT_EQ(powered_off(dev, c1), 8u);
    EXPECT_EQ(powered_off(dev, c1, false), 0u);
    Answer lnk = call(req(EXT_LINK_TABLE));
    for (size_t at = 0; at < lnk.data.size(); at += 28) {
        uint32_t l = le32(lnk.data, at);
        if (((l >> 12) & 0xFFF) == F && ((l >> 4) & 0xFF) == c1) {
            EXPECT_EQ(le32(lnk.data, at + 20), uint32_t(POWERED_OFF));
        }
    }
    EXPECT_NE(
        sim->control("board " + std::to_string(F) + " " + std::to_string(c1)).find("power=0x00 "),
        std::string::npos);

    Answer on = call(req(EXT_POWER_ON, extcall::loc(F, c1)));
    EXPECT_EQ(on.msgtype, BPA_POWERONBOUNDRY);
    EXPECT_EQ(on.length, 4);
    EXPECT_EQ(on.word(), 0);
    auto sent = sim_of(BPA_POWERONBOUNDRY);
    ASSERT_EQ(sent.size(), 1u);
    char data[8];
    std::snprintf(data, sizeof data, "%02xff", c1);
    EXPECT_NE(sent[0].payload.find(data), std::string::npos) << sent[0].payload;
    EXPECT_TRUE(eventually([] { return events(4081) == 1; }));
    // Its two blocks: the frame and the cage, 32-bit words.
    char blocks[96];
    std::snprintf(blocks, sizeof blocks,
                  "vars=[3:4:\"\\x%02X\\x%02X\\x00\\x00\",3:4:\"\\x%02X\\x00\\x00\\x00\"]",
                  F & 0xFF, F >> 8, c1);
    EXPECT_EQ(count_both(XLOG, " event=4081 ", blocks), 1u) << blocks << "\n" << slurp(XLOG);

    // A power-off whose client leaves before the reply: the board's chips
    // are POWERED_OFF all the same.
    control("fault late 300 type=40");
    {
        Conn gone;
        ASSERT_TRUE(gone.open());
        gone.send(req(EXT_POWER_OFF, extcall::loc(F, c2)));
        ASSERT_TRUE(eventually([&] { return sim_requests(BPA_POWEROFFBOUNDRY) == 3; }));
    }
    EXPECT_TRUE(eventually([&] { return powered_off(call(req(EXT_DEVICE_TABLE)), c2) == 8; }));
}

// A client that sends requests answered later without waiting for their
// answers has 16 of them out at most: the rest are read as answers come,
// so one client cannot flood the hardware server and the daemon's queues.
TEST_F(FabricdExtTest, AClientHasAtMost16AnswersToCome) {
    start();
    unsigned cage = *board_cages(call(req(EXT_DEVICE_TABLE))).begin();
    control("delay 3000");  // every reply, from now on
    Conn c;
    ASSERT_TRUE(c.open());
    std::vector<uint8_t> asks;
    for (int i = 0; i < 64; ++i) {
        auto one = extcall::encode(req(EXT_POWER_ENV, extcall::loc(F, cage)));
        asks.insert(asks.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(c.send_bytes(asks));
    // The first request has been taken (its first reading is out); once
    // another client has been answered the daemon has looked at this one
    // again, and has read no more of it.
    ASSERT_TRUE(eventually([&] { return sim_requests(BPA_READVOLTAGEVOLTS) >= 1; }));
    ASSERT_TRUE(extcall::call(req(EXT_LIST_PYM)).has_value());
    EXPECT_EQ(unread_by_daemon(c), 48 * extcall::HEADER_BYTES);
    for (uint8_t type : {BPA_READVOLTAGEVOLTS, BPA_READVOLTAGECURRENT, BPA_GETENVIRONMENTAL})
        for (const auto& r : sim_of(type)) ASSERT_LT(r.replied_ms, 0) << "a reply came first";
    control("delay 0");
    for (int i = 0; i < 64; ++i) {
        auto a = c.read(ms(20000));
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->length, 22);
    }
    EXPECT_EQ(sim_requests(BPA_GETENVIRONMENTAL), 64u);
}

TEST_F(FabricdExtTest, LedAndAttentionRequests) {
    start();
    unsigned c = *board_cages(call(req(EXT_DEVICE_TABLE))).begin();
    struct Case {
        uint8_t code;
        uint16_t length;
        const char* name;
    };
    const Case cases[] = {
        {DCA_ATTNSUPPORT, 8, nullptr},  {DCA_ATTNLIST, 8, nullptr},
        {DCA_ATTNSETSTATE, 9, nullptr}, {DCA_ATTNGETSTATE, 9, nullptr},
        {DCA_LEDSUPPORT, 8, nullptr},   {DCA_LEDLIST, 124, nullptr},
        {DCA_LEDSETSTATE, 9, "DRAWER"}, {DCA_LEDGETSTATE, 9, "P1-C2"},
    };
    std::vector<Answer> answers;
    for (const Case& k : cases) {
        Request r = req(k.code, extcall::loc(F, c));
        r.user1 = 1;
        if (k.name != nullptr) {
            r.payload.assign(30, 0);
            std::memcpy(r.payload.data(), k.name, std::strlen(k.name));
        }
        Answer a = call(r);
        answers.push_back(a);
        EXPECT_EQ(a.length, k.length) << int(k.code);
        EXPECT_EQ(a.msgtype, k.code);
        EXPECT_EQ(a.word(), 0) << int(k.code);
        EXPECT_EQ(sim_requests(k.code), 1u) << int(k.code);
    }
    // The states set are the states read; the LED list is the board's
    // names.
    EXPECT_EQ(answers[3].data.at(8), 1);  // attention state
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answers[5].data.data() + 8)),
              "P1-C1 P1-C2");
    EXPECT_EQ(answers[6].data.at(8), 1);
    // "DRAWER" goes out as no name; another name as itself.
    EXPECT_EQ(sim_of(DCA_LEDSETSTATE).at(0).payload.find("445241574552"), std::string::npos);
    EXPECT_NE(sim_of(DCA_LEDGETSTATE).at(0).payload.find("50312d4332"), std::string::npos)
        << sim_of(DCA_LEDGETSTATE).at(0).payload;
    // An unknown board answers 51 and sends nothing.
    Answer a = call(req(DCA_LEDSUPPORT, extcall::loc(F, 77)));
    EXPECT_EQ(a.length, 4);
    EXPECT_EQ(a.word(), 51);
    EXPECT_EQ(sim_requests(DCA_LEDSUPPORT), 1u);
}

// ------------------------------------------------------------------ microcode

TEST_F(FabricdExtTest, MicrocodeChangesMergeIntoTheUpdateList) {
    start();
    auto change = [&](const std::string& text, std::optional<uint16_t> length = std::nullopt) {
        Request r = req(EXT_CHANGE_UCODE);
        r.payload = extcall::text(text);
        r.length = length;
        return call(r);
    };
    // No list yet: the change makes it of its own entries.
    EXPECT_EQ(change("1,1|first|").word(), 0);
    EXPECT_EQ(slurp(UCODE_FILE), "1 1 first\n");
    EXPECT_TRUE(eventually([] { return events(4083) == 1; }));

    const std::string before = "2 1 old\n5 5 x\n";
    std::ofstream(UCODE_FILE) << before;
    // Malformed texts and an unknown board: 51, and the list stays.
    const char* bad[] = {"2,1",     "2,1,1|lvl|",   "2,x|lvl|", "2,1|../x|",
                         "2,1|lvl", "2,1,9,9|lvl|", "2,1|a/b|"};
    for (const char* text : bad) {
        Answer a = change(text);
        EXPECT_EQ(a.length, 4) << text;
        EXPECT_EQ(a.word(), 51) << text;
    }
    EXPECT_EQ(change("2,1|" + std::string(64, 'a') + "|").word(), 51);
    // Bytes after the closing bar, up to the declared length.
    std::string padded = "2,1|lvl|";
    padded.append(8, '\0');
    EXPECT_EQ(change(padded).word(), 51);
    EXPECT_EQ(slurp(UCODE_FILE), before);
    EXPECT_EQ(events(4083), 1u);

    Answer good = change("2,1|new-1.2|");
    EXPECT_EQ(good.length, 4);
    EXPECT_EQ(good.word(), 0);
    EXPECT_EQ(slurp(UCODE_FILE), "2 1 new-1.2\n5 5 x\n");
    EXPECT_TRUE(wait_init("VNM_Init: VN_CHANGE_UCODE async msg received", 3)) << slurp(INIT_LOG);
    // An event per entry of the merged list, in its order.
    EXPECT_TRUE(eventually([] { return events(4083) == 3; }));
    std::istringstream xlog(slurp(XLOG));
    std::vector<std::string> blocks;
    for (std::string l; std::getline(xlog, l);)
        if (l.find(" event=4083 ") != std::string::npos)
            blocks.push_back(l.substr(l.find("vars=")));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1], R"(vars=[3:4:"\x02\x00\x00\x00",3:4:"\x01\x00\x00\x00"])");
    EXPECT_EQ(blocks[2], R"(vars=[3:4:"\x05\x00\x00\x00",3:4:"\x05\x00\x00\x00"])");

    // No CEC has IPLed: no levels.  Once CEC 1 has, its level is listed.
    EXPECT_EQ(call(req(EXT_LIST_UCODE)).length, 0);
    control("ipl " + std::to_string(fabricgen::kCecVport + 1));
    Answer levels;
    EXPECT_TRUE(eventually([&] {
        levels = call(req(EXT_LIST_UCODE));
        return levels.length == 16;
    })) << levels.length;
    ASSERT_EQ(levels.data.size(), 16u);
    EXPECT_EQ(le32(levels.data, 0), 1u);  // frame
    EXPECT_EQ(le32(levels.data, 4), 1u);  // cage
}

// A change naming one board 350 times queues one message for it (each
// message of a change is one more pass of the initialisation task over the
// list).  The messages waiting for that task are bounded: a change past the
// bound is answered busy (54) and changes nothing.  A flood of repeated
// changes from 8 clients gets an answer for each, leaves the daemon's memory
// where it was, and the daemon still stops in its time.
TEST_F(FabricdExtTest, MicrocodeChangesAreCollapsedAndBounded) {
    // Under AddressSanitizer freed memory waits in a quarantine before it is
    // used again: without one, the resident size means what it says.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_was = asan != nullptr ? asan : "";
    if (kAddressSanitizer)
        ::setenv("ASAN_OPTIONS",
                 (asan_was + (asan_was.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
    start();
    if (kAddressSanitizer) {
        if (asan != nullptr)
            ::setenv("ASAN_OPTIONS", asan_was.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }
    auto change = [&](const std::string& text) {
        Request r = req(EXT_CHANGE_UCODE);
        r.payload = extcall::text(text);
        return call(r);
    };
    const std::string received = "VNM_Init: VN_CHANGE_UCODE async msg received";
    std::string repeated = "1,1";
    for (int i = 1; i < 350; ++i) repeated += ",1,1";
    const std::string flood_text = repeated + "|DEMO7|";
    ASSERT_LE(flood_text.size(), 1448u);
    EXPECT_EQ(change(flood_text).word(), 0);
    EXPECT_EQ(slurp(UCODE_FILE), "1 1 DEMO7\n");
    // A second change: its two messages (its board, then the list's) come
    // after the first change's in the task's queue.
    EXPECT_EQ(change("2,1|DEMO8|").word(), 0);
    ASSERT_TRUE(eventually([&] { return count_both(INIT_LOG, received, " for f1-1") == 2; }))
        << count_in(INIT_LOG, received);
    EXPECT_EQ(count_in(INIT_LOG, received), 3u);
    EXPECT_EQ(events(4083), 3u);

    // 8 clients, 250 changes each, each answered: done (0) or busy (54).
    const long rss_before = rss_kb(daemon.pid);
    ASSERT_GT(rss_before, 0);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0}, busy{0}, other{0};
    for (int k = 0; k < 8; ++k)
        clients.emplace_back([&] {
            Conn c;
            if (!c.open()) return;
            Request r = req(EXT_CHANGE_UCODE);
            r.payload = extcall::text(flood_text);
            for (int i = 0; i < 250; ++i) {
                if (!c.send(r)) return;
                auto a = c.read(ms(20000));
                if (!a) return;
                ++answered;
                if (a->length == 4 && a->word() == 54)
                    ++busy;
                else if (a->length != 4 || a->word() != 0)
                    ++other;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 2000);
    EXPECT_EQ(other.load(), 0);
    // ThreadSanitizer's shadow of what the flood's threads touched, and its
    // per-thread history, grow by 12-15 MB on a loaded machine: its bound
    // only tells a leak of the queued changes from that.
    const long rss_after = rss_kb(daemon.pid);
    const long growth_kb = (kThreadSanitizer ? 32 : 10) * 1024;
    EXPECT_LE(rss_after, rss_before + growth_kb) << rss_before << " kB before, busy " << busy;

    // A long list keeps the task busy for a while: a change while its
    // messages wait is refused and changes nothing; once the task has
    // worked them off (here sooner: the list is cut back), changes go
    // again.  The flood's last messages may still wait (a slow build): the
    // long change is refused until they are worked off, changing nothing.
    std::string list = "2 1 DEMO8\n";
    for (int f = 100; f < 1100; ++f) list += std::to_string(f) + " 1 old\n";
    write_list(list);
    ASSERT_TRUE(eventually([&] { return change("2,1|DEMO9|").word() == 0; }));
    const std::string queued = slurp(UCODE_FILE);
    ASSERT_EQ(std::count(queued.begin(), queued.end(), '\n'), 1001);
    const size_t events_before = events(4083);
    Answer refused = change("1,1|DEMO10|");
    EXPECT_EQ(refused.length, 4);
    EXPECT_EQ(refused.returncode, 54);
    EXPECT_EQ(refused.word(), 54);
    EXPECT_EQ(slurp(UCODE_FILE), queued);
    EXPECT_EQ(events(4083), events_before);
    write_list("2 1 DEMO9\n");
    EXPECT_TRUE(eventually([&] { return change("1,1|DEMO10|").word() == 0; }));
    EXPECT_EQ(slurp(UCODE_FILE), "1 1 DEMO10\n2 1 DEMO9\n");

    daemon.signal(SIGINT);
    auto rc = daemon.wait_exit(ms(30000));
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    EXPECT_EQ(count_in(VNM_Glob::LOG_PATH, "did not exit in time"), 0u)
        << slurp(VNM_Glob::LOG_PATH).substr(0, 4000);
}

// ------------------------------------------------------------------ tests, admission, framing

TEST_F(FabricdExtTest, TestRequestsAreCheckedAndHandedToTheDiagnostics) {
    start();
    Answer dev = call(req(EXT_DEVICE_TABLE));
    unsigned c = *board_cages(dev).begin();
    // An unknown link, and a wrap test on an adapter (CEC 1's chip 0).
    EXPECT_EQ(call(req(EXT_LINK_TEST, extcall::loc(F, c, 0), 9)).word(), 51);
    EXPECT_EQ(call(req(EXT_TOOL_TEST, extcall::loc(1, 1, 0), 0)).word(), 51);
    EXPECT_EQ(call(req(EXT_ADAPTER_TEST, extcall::loc(F, c, 0), 0)).word(), 51);
    // A good one reaches the diagnostics task, which answers it.
    Conn k;
    ASSERT_TRUE(k.open());
    ASSERT_TRUE(k.send(req(EXT_LINK_TEST, extcall::loc(F, c, 0), 0)));
    auto answer = k.read(ms(60000));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->msgtype, EXT_LINK_TEST);
}

TEST_F(FabricdExtTest, AdmissionAndFraming) {
    start();
    // A console at another address is closed at once until the hardware
    // server lists it; local clients always are served.
    {
        Conn remote;
        ASSERT_TRUE(remote.open("127.0.0.2"));
        remote.send(req(EXT_LIST_PYM));
        EXPECT_TRUE(remote.closed_by_peer());
    }
    control("console add 127.0.0.2");
    std::optional<Answer> remote_answer;
    ASSERT_TRUE(eventually([&] {
        remote_answer = extcall::call(req(EXT_LIST_PYM), ms(2000), "127.0.0.2");
        return remote_answer.has_value();
    }));
    // The list: this daemon (the master) first, then the second console.
    ASSERT_EQ(remote_answer->length, 24);
    EXPECT_EQ(le32(remote_answer->data, 12), 0x7F000002u);
    Conn kept;
    ASSERT_TRUE(kept.open("127.0.0.2"));
    kept.send(req(EXT_LIST_PYM));
    ASSERT_TRUE(kept.read().has_value());
    // Once the daemon has the shorter list, that console is refused again,
    // on a new connection and on the one it opened while listed.
    control("console remove 127.0.0.2");
    ASSERT_TRUE(eventually([] {
        auto local = extcall::call(req(EXT_LIST_PYM));
        return local && local->length == 12;
    }));
    Conn again;
    ASSERT_TRUE(again.open("127.0.0.2"));
    again.send(req(EXT_LIST_PYM));
    EXPECT_TRUE(again.closed_by_peer());
    const unsigned cage = *board_cages(call(req(EXT_DEVICE_TABLE))).begin();
    kept.send(req(EXT_POWER_OFF, extcall::loc(F, cage)));
    EXPECT_TRUE(kept.closed_by_peer());
    EXPECT_EQ(sim_requests(BPA_POWEROFFBOUNDRY), 0u);

    // A header in three pieces; a header of length 0 answered at once; the
    // bytes beyond a request's length begin the next.
    Conn c;
    ASSERT_TRUE(c.open());
    send_in_pieces(c, extcall::encode(req(EXT_NETWORK_TABLE)), 20, 50, ms(50));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msgtype, EXT_NETWORK_TABLE);
    // The daemon's side of an answered connection sends as it writes.
    const std::vector<bool> served = qvtest::tcp_nodelay(daemon.pid, 9293, 0);
    EXPECT_FALSE(served.empty());
    EXPECT_EQ(std::count(served.begin(), served.end(), false), 0);
    Request with_payload = req(EXT_LIST_PYM);
    with_payload.payload = extcall::text("ignored");
    auto two = extcall::encode(with_payload);
    auto next = extcall::encode(req(EXT_NETWORK_TABLE));
    two.insert(two.end(), next.begin(), next.end());
    c.send_bytes(two);
    a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msgtype, EXT_LIST_PYM);
    a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msgtype, EXT_NETWORK_TABLE);
    // An unknown code gets no answer; the next request is served.
    c.send(req(240));
    c.send(req(200));
    c.send(req(EXT_LIST_PYM));
    a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msgtype, EXT_LIST_PYM);

    // A declared length above the payload buffer closes that connection
    // only.
    Conn big;
    ASSERT_TRUE(big.open());
    Request r = req(EXT_LIST_PYM);
    r.length = 2000;
    big.send(r);
    EXPECT_TRUE(big.closed_by_peer());
    c.send(req(EXT_LIST_PYM));
    EXPECT_TRUE(c.read().has_value());

    // The same through the command: a request in pieces, twice on one
    // connection with bytes of a third after it; an oversize length.
    std::string out = extcall_prints("226 pieces=3 repeat=2 extra=abc");
    auto lines = qvtest::lines_of(out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "code=226 type=226 length=24 returncode=0"), 2)
        << out;
    EXPECT_EQ(extcall_prints("231 length=2000 noread=500"), "code=231 closed\n");
}

// A connection that has not sent a complete request within the limit
// (here 1 s) is closed: idle clients cannot hold every descriptor of the
// server.  A request sent slowly but complete within the limit is served,
// and a client waiting for an answer that comes later is not closed.
TEST_F(FabricdExtTest, IdleConnectionsAreClosedAfterTheLimit) {
    idle_limit("100");  // 1 s at the tests' time scale
    start();
    const auto limit = ms(1000);
    using clock = std::chrono::steady_clock;
    {
        const auto t0 = clock::now();
        Conn idle;
        ASSERT_TRUE(idle.open());
        EXPECT_TRUE(idle.gone_unread(ms(30000)));
        EXPECT_GE(clock::now() - t0, limit);
    }
    {
        Conn slow;
        ASSERT_TRUE(slow.open());
        send_in_pieces(slow, extcall::encode(req(EXT_LIST_PYM)), 10, 60, ms(200));
        auto a = slow.read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->msgtype, EXT_LIST_PYM);
    }
    {
        unsigned cage = *board_cages(call(req(EXT_DEVICE_TABLE))).begin();
        control("fault late 1000 type=41");
        Conn waiting;
        ASSERT_TRUE(waiting.open());
        const auto t0 = clock::now();
        ASSERT_TRUE(waiting.send(req(EXT_POWER_ON, extcall::loc(F, cage))));
        auto a = waiting.read(ms(20000));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->msgtype, BPA_POWERONBOUNDRY);
        EXPECT_GE(clock::now() - t0, limit);
    }

    // 600 idle clients: those past the watch set are closed at once, the
    // others after the limit; then a client is served again.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_GE(rl.rlim_cur, 800u);
    std::vector<std::unique_ptr<Conn>> many;
    for (int i = 0; i < 600; ++i) {
        auto k = std::make_unique<Conn>();
        ASSERT_TRUE(k->open()) << i;
        many.push_back(std::move(k));
    }
    const auto end = clock::now() + ms(60000);
    for (auto& k : many) {
        auto left = std::chrono::duration_cast<ms>(end - clock::now());
        EXPECT_TRUE(k->gone_unread(left > ms(0) ? left : ms(0)));
    }
    many.clear();
    auto after = extcall::call(req(EXT_LIST_PYM));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->msgtype, EXT_LIST_PYM);
}

namespace {

// `count` connections that never send a complete request, each one the
// daemon drops opened again at once (non-blocking connects, at most 16 on
// their way or waiting in the listen queue at a time so that the queue
// never overflows and no connect waits for the kernel's retries; one
// thread), until stopped; how
// many were dropped so far.
class Reconnectors {
  public:
    explicit Reconnectors(size_t count) : fds_(count, -1), connecting_(count, false) {
        thread_ = std::thread([this] { run(); });
    }
    ~Reconnectors() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        for (int& fd : fds_)
            if (fd >= 0) ::close(fd), fd = -1;
    }
    long dropped() const { return dropped_; }

  private:
    static int connect_one() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(extcall::PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void drop(size_t i) {
        ::close(fds_[i]);
        fds_[i] = -1;
        connecting_[i] = false;
        ++dropped_;
    }
    void run() {
        std::vector<pollfd> p;
        while (!done_) {
            // A connection counts as on its way until the daemon has accepted
            // it: the kernel completes a connect into the listen queue, and
            // a connect beyond the queue's 20 waits a second or more for
            // the kernel to send its SYN again (on a busy machine the
            // daemon falls behind, and the clients stalled for most of a
            // minute before the watch set filled).
            size_t pending = size_t(std::count(connecting_.begin(), connecting_.end(), true));
            if (pending < 16 && std::find(fds_.begin(), fds_.end(), -1) != fds_.end())
                pending += not_yet_accepted();
            for (size_t i = 0; i < fds_.size() && pending < 16; ++i)
                if (fds_[i] < 0 && (fds_[i] = connect_one()) >= 0) {
                    connecting_[i] = true;
                    ++pending;
                }
            p.clear();
            for (size_t i = 0; i < fds_.size(); ++i)
                p.push_back({fds_[i], short(connecting_[i] ? POLLOUT : POLLIN), 0});
            if (::poll(p.data(), p.size(), 10) <= 0) continue;
            for (size_t i = 0; i < p.size(); ++i) {
                if (p[i].revents == 0) continue;
                if (connecting_[i] && (p[i].revents & (POLLERR | POLLHUP)) == 0) {
                    connecting_[i] = false;  // connected; dropped when it reads the end
                    continue;
                }
                char b[256];
                if (!connecting_[i] && ::recv(p[i].fd, b, sizeof b, MSG_DONTWAIT) > 0) continue;
                drop(i);
            }
        }
    }
    std::vector<int> fds_;
    std::vector<bool> connecting_;
    std::atomic<bool> done_{false};
    std::atomic<long> dropped_{0};
    std::thread thread_;
};

}  // namespace

// 600 clients that connect, send nothing and connect again as soon as they
// are dropped, with an idle limit that lets each hold its descriptor for
// 8 s: the daemon closes one of them for each new client when its watch
// set is full, so that a client that asks is served every time.
TEST_F(FabricdExtTest, ReconnectingClientsDoNotKeepOthersOut) {
    idle_limit("800");
    start();
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_GE(rl.rlim_cur, 800u);
    Reconnectors hostile(600);
    // The watch set full (the daemon's descriptors near 512) and clients
    // dropped for others.
    auto open_fds = [&] { return qvtest::open_fds(daemon.pid).size(); };
    ASSERT_TRUE(eventually([&] { return open_fds() >= 500 && hostile.dropped() >= 100; }))
        << open_fds() << " descriptors, " << hostile.dropped() << " dropped";
    std::vector<long> times;
    int answered = 0;
    // One request every half second, over more than an idle limit.
    for (int i = 0; i < 24; ++i) {
        if (i != 0) std::this_thread::sleep_for(ms(500));
        const auto t0 = std::chrono::steady_clock::now();
        auto a = extcall::call(req(EXT_LIST_PYM), ms(10000));
        const auto took =
            std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0).count();
        if (a && a->msgtype == EXT_LIST_PYM) {
            ++answered;
            times.push_back(took);
        }
    }
    const long dropped = hostile.dropped();
    hostile.stop();
    std::sort(times.begin(), times.end());
    std::printf(
        "24 requests 231 while 600 clients reconnect: %d answered, p50 %ld ms, max %ld ms; "
        "%ld hostile connections dropped; daemon's peak resident size %ld kB\n",
        answered, times.empty() ? -1L : times[times.size() / 2], times.empty() ? -1L : times.back(),
        dropped, rss_kb(daemon.pid, "VmHWM:"));
    EXPECT_EQ(24, answered);
    EXPECT_TRUE(daemon.running());
}

// Out of descriptors: the client taken with the last one is served (before,
// the accept that looked for a next client failed for want of a
// descriptor and closed it to make room).  With no connection that may go
// (each in the middle of a request) the next client waits in the listen
// queue while the server waits quietly (before, it tried the accept again
// at once, pass after pass); once a connection has gone it is taken and
// served.
TEST_F(FabricdExtTest, OutOfDescriptorsTheServerWaitsQuietly) {
    idle_limit("1000");
    start_text("bpa vport=1 frame=1\n");
    ASSERT_TRUE(port_open()) << daemon.out_text();
    auto cpu_in = [&](ms window) {
        const long before = cpu_ticks(daemon.pid);
        std::this_thread::sleep_for(window);
        return cpu_ticks(daemon.pid) - before;
    };
    const long quiet = cpu_in(ms(2000));
    size_t open_now = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(daemon.pid) + "/fd", ec))
        open_now += e.is_symlink(ec);
    const rlimit lim{rlim_t(open_now + 6), rlim_t(open_now + 6)};
    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, &lim, nullptr), 0);
    // Served once, then half a header: none of them may go.
    std::vector<Conn> held;
    const auto half = extcall::encode(req(EXT_LIST_PYM));
    while (not_yet_accepted() == 0) {
        ASSERT_LT(held.size(), 20u);
        Conn& c = held.emplace_back();
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(
            eventually([&] { return not_yet_accepted() > 0 || daemon_fd_of(daemon.pid, c) >= 0; }));
        if (not_yet_accepted() > 0) break;
        ASSERT_TRUE(c.send(req(EXT_LIST_PYM)));
        ASSERT_TRUE(c.read(ms(20000)));
        ASSERT_TRUE(c.send_bytes({half.begin(), half.begin() + 10}));
    }
    const long busy = cpu_in(ms(2000));
    // Trying again at once took a tenth of a core (a 50 us wait on the
    // task queue in each pass); waiting, a tick or two.
    EXPECT_LT(busy, quiet + 10) << "ticks in 2 s: " << quiet << " before, " << busy
                                << " out of descriptors";
    Conn& waiting = held.back();
    held.front().close();
    ASSERT_TRUE(waiting.send(req(EXT_LIST_PYM)));
    auto a = waiting.read(ms(20000));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msgtype, EXT_LIST_PYM);
}

// The watch set full while the daemon has descriptors to spare: every
// slot held by a connection that may not go (served once, then in the
// middle of a request).  The next client waits for a slot, and the one
// after it in the listen queue, rather than each being taken and closed
// at once (before, their requests were lost); as connections go each is
// served in turn.
TEST_F(FabricdExtTest, AClientBeyondAFullWatchSetWaitsForASlot) {
    idle_limit("3000");
    start_text("bpa vport=1 frame=1\n");
    ASSERT_TRUE(port_open()) << daemon.out_text();
    rlimit rl{};
    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, nullptr, &rl), 0);
    ASSERT_GE(rl.rlim_cur, 800u) << "the daemon would run out of descriptors first";
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    ASSERT_GE(rl.rlim_cur, 800u);
    const auto half = extcall::encode(req(EXT_LIST_PYM));
    std::vector<Conn> held;
    held.reserve(600);
    for (;;) {
        ASSERT_LT(held.size(), 600u) << "every client was served";
        Conn& c = held.emplace_back();
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(c.send(req(EXT_LIST_PYM)));
        if (!c.read(ms(5000))) break;
        ASSERT_TRUE(c.send_bytes({half.begin(), half.begin() + 10}));
    }
    Conn& waiting = held.back();
    EXPECT_FALSE(waiting.gone_unread(ms(500))) << "closed after " << held.size() - 1 << " served";
    Conn next;
    ASSERT_TRUE(next.open());
    ASSERT_TRUE(next.send(req(EXT_LIST_PYM)));
    EXPECT_TRUE(eventually([] { return not_yet_accepted() > 0; }));
    // One slot: the waiting client takes it, and the next one, taken in the
    // same pass, may not close it for its own (its request is not read yet).
    held[0].close();
    auto a = waiting.read(ms(20000));
    ASSERT_TRUE(a) << "the waiting client";
    EXPECT_EQ(a->msgtype, EXT_LIST_PYM);
    held[1].close();
    a = next.read(ms(20000));
    ASSERT_TRUE(a) << "the next client";
    EXPECT_EQ(a->msgtype, EXT_LIST_PYM);
    EXPECT_TRUE(daemon.running());
}

TEST_F(FabricdExtTest, LaterAnswersReachOnlyTheirOwnClient) {
    // Clients here wait between their requests for longer than the default.
    idle_limit("1000");
    start();
    unsigned cage = *board_cages(call(req(EXT_DEVICE_TABLE))).begin();
    // The BPA answers the power-on late; its client has gone by then, and a
    // newer client holds the same socket number.
    control("fault late 1500 type=41");
    int number = -1;
    {
        Conn gone;
        ASSERT_TRUE(gone.open());
        gone.send(req(EXT_POWER_ON, extcall::loc(F, cage)));
        // The request is out before the client leaves.
        ASSERT_TRUE(eventually([&] { return sim_requests(BPA_POWERONBOUNDRY) == 1; }));
        auto pym = gone.read(ms(100));  // nothing yet
        EXPECT_FALSE(pym.has_value());
        gone.send(req(EXT_LIST_PYM));
        ASSERT_TRUE(gone.read().has_value());
        number = daemon_fd_of(daemon.pid, gone);
        ASSERT_GE(number, 0);
    }
    // The daemon has closed the old connection, then a newer client gets
    // its socket number (other threads may take a number for a moment:
    // clients are opened until one has it).
    std::string old_fd = "/proc/" + std::to_string(daemon.pid) + "/fd/" + std::to_string(number);
    ASSERT_TRUE(eventually([&] { return !fs::exists(old_fd); }));
    std::vector<std::unique_ptr<Conn>> others;
    std::unique_ptr<Conn> newer;
    for (int i = 0; i < 20 && !newer; ++i) {
        auto k = std::make_unique<Conn>();
        ASSERT_TRUE(k->open());
        k->send(req(EXT_LIST_PYM));
        ASSERT_TRUE(k->read().has_value());
        if (daemon_fd_of(daemon.pid, *k) == number)
            newer = std::move(k);
        else
            others.push_back(std::move(k));
    }
    ASSERT_TRUE(newer) << "no newer client on socket " << number;
    others.clear();
    // After the late reply has come and gone, the newer client has nothing
    // but its own answers.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : sim_of(BPA_POWERONBOUNDRY))
            if (r.replied_ms >= 0) return true;
        return false;
    }));
    std::this_thread::sleep_for(ms(1200));
    newer->send(req(EXT_NETWORK_TABLE));
    auto a = newer->read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msgtype, EXT_NETWORK_TABLE);
    EXPECT_FALSE(newer->read(ms(300)).has_value());
    newer.reset();

    // A client that stops reading a large answer is closed after the write
    // limit while another client is served.
    Conn slow;
    slow.small_buffer();
    ASSERT_TRUE(slow.open());
    // More than the daemon's socket can buffer (4 MB at most here).
    for (int i = 0; i < 2500; ++i)
        if (!slow.send(req(EXT_LINK_TABLE))) break;
    Conn quick;
    ASSERT_TRUE(quick.open());
    EXPECT_TRUE(eventually([&] {
        quick.send(req(EXT_LIST_PYM));
        return quick.read(ms(2000)).has_value();
    }));
    EXPECT_TRUE(slow.gone_unread(ms(30000)));

    // More connections than the watch set holds: those beyond it are
    // closed and the daemon runs on.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_GE(rl.rlim_cur, 800u);
    std::vector<std::unique_ptr<Conn>> many;
    for (int i = 0; i < 600; ++i) {
        auto k = std::make_unique<Conn>();
        if (!k->open()) break;
        // Every 16 clients one asks and waits: the listen queue (20) never
        // overflows, so no client waits for the kernel's retries.
        if (i % 16 == 15 && k->send(req(EXT_LIST_PYM))) k->read(ms(5000));
        many.push_back(std::move(k));
    }
    EXPECT_EQ(many.size(), 600u);
    EXPECT_TRUE(eventually([&] {
        size_t closed = 0;
        for (auto& k : many) closed += k->gone_unread(ms(0));
        return closed > 0;
    }));
    many.clear();
    EXPECT_TRUE(daemon.running());
    // The daemon closes its side of those connections as it reads their
    // ends; a client that came before it had would find every descriptor
    // below the watch set's limit still taken, and be closed at once.
    EXPECT_TRUE(eventually([] { return left_by_their_client() == 0; }))
        << left_by_their_client() << " connections not closed";
    auto after = extcall::call(req(EXT_LIST_PYM));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->msgtype, EXT_LIST_PYM);
}

// A client that stops reading its answers holds up no one but itself:
// while the daemon waits for it to take them (the write limit, 1.5 s at
// this time scale), another client is answered at once; the reader is
// closed after the limit.
TEST_F(FabricdExtTest, AClientThatStopsReadingHoldsUpNoOneElse) {
    time_scale = "0.3";
    start();
    Conn slow;
    slow.small_buffer();
    ASSERT_TRUE(slow.open());
    // Link tables asked for until the daemon reads no more of them for a
    // while: it holds answers the client does not take.
    std::vector<uint8_t> asks;
    for (int i = 0; i < 64; ++i) {
        auto one = extcall::encode(req(EXT_LINK_TABLE));
        asks.insert(asks.end(), one.begin(), one.end());
    }
    size_t at = 0;
    bool refused = false;
    const auto end = std::chrono::steady_clock::now() + ms(60000);
    while (!refused && std::chrono::steady_clock::now() < end) {
        const ssize_t w = ::send(slow.fd_number(), asks.data() + at, asks.size() - at,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            at = (at + size_t(w)) % asks.size();
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        pollfd p{slow.fd_number(), POLLOUT, 0};
        refused = ::poll(&p, 1, 100) == 0;
    }
    ASSERT_TRUE(refused);
    const auto t0 = std::chrono::steady_clock::now();
    auto a = extcall::call(req(EXT_LIST_PYM), ms(20000));
    const auto took = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msgtype, EXT_LIST_PYM);
    EXPECT_FALSE(slow.gone_unread(ms(0))) << "answered after " << took.count() << " ms";
    EXPECT_TRUE(slow.gone_unread(ms(30000)));
    EXPECT_TRUE(daemon.running());
}

// ------------------------------------------------------------------ shutdown

TEST_F(FabricdExtTest, ShutdownAnswersItsRequester) {
    start();
    Answer a = call(req(EXT_VNM_EXIT));
    EXPECT_EQ(a.length, 4);
    EXPECT_EQ(a.word(), 0);
    auto rc = daemon.wait_exit();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    EXPECT_EQ(events(4022), 1u);
}

}  // namespace
