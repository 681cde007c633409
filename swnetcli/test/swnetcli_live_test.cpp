// swnetcli against the real fabricd, detached (-d) as on a console, with the
// hardware-server simulator on a generated fabric (two NSBs of one plane, two
// CECs): the dumps print what extcall reads, the console list names the
// package, a board is powered off and on, and the manager is stopped.  The
// client runs from "/opt/vyt/bin/swnetcli", where partreport starts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "extclient.h"
#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "qvtest/testsupport.h"
#include "vnm/msgtypes.h"

namespace {

namespace fs = std::filesystem;
using extcall::Answer;
using extcall::ms;

constexpr const char* STAGED = "/opt/vyt/bin/swnetcli";
constexpr const char* SCENARIO = "/tmp/swnetcli_live.scn";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";
constexpr unsigned F = fabricgen::kSwitchFrame;
constexpr unsigned CECS = 2;

uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
           uint32_t(d[at + 3]) << 24;
}

// Location fields of a word: frame, cage, chip, type, plane, network.
struct Loc {
    unsigned frame, cage, chip, type, plane, network;
    explicit Loc(uint32_t w)
        : frame(w >> 12 & 0xFFF),
          cage(w >> 4 & 0xFF),
          chip(w & 0xF),
          type(w >> 24 & 0xF),
          plane(w >> 28 & 1),
          network(w >> 29) {}
};

std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// The lines the dumps should print for the records extcall read, in the
// order read.
std::vector<std::string> device_lines(const Answer& a) {
    std::vector<std::string> out;
    for (size_t at = 0; at + 16 <= a.data.size(); at += 16) {
        Loc l(le32(a.data, at));
        out.push_back(line("%u %u %s%u 0x%x %u %u %u 0x%x", l.frame, l.cage,
                           l.type == 1 ? "SMA " : "SW_CHIP ", l.chip, le32(a.data, at + 4),
                           l.network, l.plane, le32(a.data, at + 8), le32(a.data, at + 12)));
    }
    return out;
}

std::vector<std::string> link_lines(const Answer& a) {
    std::vector<std::string> out;
    for (size_t at = 0; at + 28 <= a.data.size(); at += 28) {
        Loc l(le32(a.data, at)), n(le32(a.data, at + 8));
        out.push_back(line("%u %u %u %u %u %u %u %u %u %u 0x%x", l.frame, l.cage, l.chip,
                           le32(a.data, at + 4), unsigned(a.data[at + 16]), le32(a.data, at + 12),
                           n.chip, n.frame, n.cage, le32(a.data, at + 20), le32(a.data, at + 24)));
    }
    return out;
}

std::vector<std::string> network_lines(const Answer& a) {
    std::vector<std::vector<uint32_t>> recs;
    for (size_t at = 0; at + 24 <= a.data.size(); at += 24) {
        std::vector<uint32_t> r;
        for (size_t w = 0; w < 24; w += 4) r.push_back(le32(a.data, at + w));
        recs.push_back(r);
    }
    std::vector<std::string> out;
    std::vector<bool> used(recs.size(), false);
    for (size_t i = 0; i < recs.size(); ++i) {
        if (used[i]) continue;
        std::string s;
        for (uint32_t v : recs[i]) s += std::to_string(v) + " ";
        for (size_t j = i + 1; j < recs.size(); ++j)
            if (!used[j] && recs[j][0] == recs[i][0]) {
                used[j] = true;
                s += line("%u %u %u %u", recs[j][2], recs[j][3], recs[j][4], recs[j][5]);
            }
        out.push_back(s);
    }
    return out;
}

class SwnetcliLive : public ::testing::Test {
  protected:
    void SetUp() override {
        // The detached daemon becomes this process's child when its parent
        // ends, so that its exit status can be read.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fresh_logs();
        std::error_code ec;
        fs::create_directories("/opt/vyt/bin", ec);
        fs::remove(STAGED, ec);
        fs::create_symlink(QV_BIN_DIR "/swnetcli", STAGED, ec);
        ASSERT_FALSE(ec) << ec.message();

        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = CECS;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {"window"};
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        std::string err;
        sim = simulator_on(slurp(SCENARIO), &err);
        ASSERT_TRUE(sim) << err;
        starter.start({"-d"});
        ASSERT_EQ(starter.wait_exit(), 0) << starter.out_text();
        ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG) << starter.out_text();
        ASSERT_TRUE(eventually([this] {
            int pid = 0;
            return std::sscanf(slurp("/var/vyt/log/vnmlock.lck").c_str(), "fabricd pid = %d",
                               &pid) == 1 &&
                   (daemon = pid) > 0;
        }));
        ASSERT_TRUE(eventually([] {
            extcall::Conn c;
            return c.open();
        }));
    }
    void TearDown() override {
        if (daemon > 0 && ::kill(daemon, SIGKILL) == 0) ::waitpid(daemon, nullptr, 0);
        if (sim) sim->stop();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    Answer call(uint8_t code, uint32_t loc = 0) {
        extcall::Request r;
        r.code = code;
        r.loc = loc;
        auto a = extcall::call(r, ms(20000));
        EXPECT_TRUE(a.has_value()) << int(code);
        return a.value_or(Answer{});
    }
    qvtest::RunResult swnetcli(const std::vector<std::string>& args) {
        std::vector<std::string> argv{STAGED};
        argv.insert(argv.end(), args.begin(), args.end());
        return qvtest::run(argv, {"QV_TIME_SCALE=0.1"});
    }
    std::vector<std::string> lines(const std::vector<std::string>& args) {
        qvtest::RunResult r = swnetcli(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return qvtest::lines_of(r.out);
    }
    // The switch chips of board (F, cage) in a device dump whose status is
    // POWERED_OFF, and those of other boards.
    static std::pair<size_t, size_t> powered_off(const std::vector<std::string>& dump,
                                                 unsigned cage) {
        std::pair<size_t, size_t> n{0, 0};
        for (const std::string& l : dump) {
            unsigned f, c, chip, nw, plane, status;
            char kind[16];
            if (std::sscanf(l.c_str(), "%u %u %15s %u %*s %u %u %u", &f, &c, kind, &chip, &nw,
                            &plane, &status) != 7 ||
                status != POWERED_OFF)
                continue;
            (f == F && c == cage ? n.first : n.second)++;
        }
        return n;
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon starter;
    pid_t daemon = -1;
};

TEST_F(SwnetcliLive, DumpsPowerAndExit) {
    // The route task still downloads after the manager is operational, and
    // each download sets its adapters' valid flag in the device table: the
    // tables are read once both CECs' download windows have ended.
    ASSERT_TRUE(eventually([] {
        return count_in(ROUTE_LOG, "Received CSP_ENDDOWNLOAD success") >= CECS;
    })) << slurp(ROUTE_LOG);
    // The three tables as extcall reads them, in the dumps' lines.
    Answer dev = call(EXT_DEVICE_TABLE), lnk = call(EXT_LINK_TABLE), net = call(EXT_NETWORK_TABLE);
    ASSERT_GT(dev.length, 0);
    ASSERT_GT(lnk.length, 0);
    ASSERT_GT(net.length, 0);
    EXPECT_EQ(lines({"dump", "-d"}), device_lines(dev));
    EXPECT_EQ(lines({"dump", "-l"}), link_lines(lnk));
    EXPECT_EQ(lines({"dump", "-n"}), network_lines(net));

    // One console, this manager: its address, start time and package.
    Answer pym = call(EXT_LIST_PYM);
    ASSERT_EQ(pym.length, 12);
    EXPECT_EQ(swnetcli({"dump", "-H"}).out,
              line("%u %d %d ZybVyt.SNM-1.4.2-7\n", le32(pym.data, 0), int32_t(le32(pym.data, 4)),
                   int32_t(le32(pym.data, 8))));

    // A board powered off: its chips, and only its, are POWERED_OFF in the
    // next dump; powered on, none is.
    std::set<unsigned> cages;
    for (const std::string& l : device_lines(dev)) {
        unsigned f, c;
        if (std::sscanf(l.c_str(), "%u %u", &f, &c) == 2 && f == F) cages.insert(c);
    }
    ASSERT_EQ(cages.size(), 2u);
    const std::string cage = std::to_string(*cages.begin());
    qvtest::RunResult off = swnetcli({"pwr", "-S", "0", "-f", std::to_string(F), "-c", cage});
    EXPECT_EQ(off.out, "0");
    EXPECT_EQ(off.status, 0);
    auto n = powered_off(lines({"dump", "-d"}), *cages.begin());
    EXPECT_EQ(n.first, 8u);
    EXPECT_EQ(n.second, 0u);
    qvtest::RunResult on = swnetcli({"pwr", "-S", "1", "-f", std::to_string(F), "-c", cage});
    EXPECT_EQ(on.out, "0");
    EXPECT_TRUE(eventually([&] {
        auto k = powered_off(lines({"dump", "-d"}), *cages.begin());
        return k.first == 0 && k.second == 0;
    }));

    // The power environment: the first and second value of each reading
    // and the environmental bytes, as extcall reads them.
    Answer env = call(EXT_POWER_ENV, extcall::loc(F, *cages.begin()));
    ASSERT_EQ(env.data.size(), 22u);
    auto v = [&](int k) { return unsigned(env.data[2 * k] << 8 | env.data[2 * k + 1]); };
    auto b = [&](int k) { return unsigned(env.data[k]); };
    qvtest::RunResult e = swnetcli({"pwr", "-E", "-f", std::to_string(F), "-c", cage});
    EXPECT_EQ(e.out, line("%u %u %u %u %u\n%u %u %u %u %u\n%u %u %u %u", v(0), v(4), v(2), v(6),
                          b(16), v(1), v(5), v(3), v(7), b(17), b(18), b(19), b(20), b(21)));
    EXPECT_EQ(e.status, 0);

    // The manager stops and answers first.
    qvtest::RunResult k = swnetcli({"vnm", "-k"});
    EXPECT_EQ(k.out, "0\n");
    EXPECT_EQ(k.status, 0);
    int st = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(daemon, &st, WNOHANG) == daemon; }));
    daemon = -1;
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
