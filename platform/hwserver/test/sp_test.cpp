// The service processors of the simulated hardware server: system and link
// information, the table store and its download window, the adapters' SCOM
// registers, the IPL and the control commands, over TCP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "hwsim/simulator.h"
#include "hwsim_client.h"
#include "qvtest/testsupport.h"

using namespace hwsim;
using namespace hwsim_client;

namespace {

// A board of frame 1001 with two adapters of CEC 0x2001 cabled to it, four
// service processors in each state, an adapter that is not functional,
// one uncabled with raw fields and one whose link status is overridden.
constexpr const char* kCecs = R"(
bpa vport=0x13E9 frame=1001
board bpa=0x13E9 cage=1 off=6/1
csp vport=0x2001 frame=1 cage=3 state=window ucode=AB012345
adapter csp=0x2001 chip=0
adapter csp=0x2001 chip=1
adapter csp=0x2001 chip=2 physid=0x10050000 mac0status=0x123
adapter csp=0x2001 chip=3 functional=0
adapter csp=0x2001 chip=4 link0status=0x55000000
adapter csp=0x2001 chip=5
table csp=0x2001 id=7 offset=8 data=0300400001010000
cable from=1001/1/4/0 adapter=0x2001/0/0
cable from=1001/1/5/2 adapter=0x2001/1/0
cable from=1001/1/6/1 adapter=0x2001/4/0
cable from=1001/1/6/0 adapter=0x2001/5/0
cable from=1001/1/7/3 adapter=0x2001/3/0
csp vport=0x2002 frame=2 state=notready
adapter csp=0x2002 chip=0
csp vport=0x2003 frame=3 state=past
adapter csp=0x2003 chip=0
adapter csp=0x2003 chip=7
csp vport=0x2004 frame=4 state=locked
adapter csp=0x2004 chip=0
)";

// CSP commands by (command, resource, opcode).
struct Cmd {
    uint8_t command, resource, opcode;
};
constexpr Cmd kSysInfo{1, 1, 0x50}, kLinkInfo{1, 7, 0x18}, kBegin{1, 7, 0x51}, kEnd{1, 7, 0x52},
    kOpenRead{1, 8, 0x1B}, kOpenWrite{1, 8, 0x1C}, kRead{1, 8, 0x19}, kWrite{6, 8, 0x19},
    kClose{6, 8, 0x1B}, kScom{1, 1, 0x28}, kTrace{1, 1, 0x40}, kIplDelay{2, 1, 0x47},
    kClearNote{2, 1, 0x17};

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> v;
    for (uint32_t w : ws) put_be32(v, v.size(), w);
    return v;
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SpSim : public ::testing::Test {
  protected:
    void SetUp() override {
        std::istringstream in(kCecs);
        std::string err;
        auto s = Scenario::parse(in, &err);
        ASSERT_TRUE(s.has_value()) << err;
        sim = std::make_unique<Simulator>(*s);
        sim->set_time_scale(0.01);
        port = sim->listen(0);
        ASSERT_GT(port, 0);
        sim->start();
        fd = qvtest::connect_local(static_cast<uint16_t>(port));
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        close(fd);
        sim->stop();
    }
    // A command; the reply's status and data (behind the 8-byte head).
    std::pair<int, std::vector<uint8_t>> csp(uint32_t vport, Cmd c,
                                             const std::vector<uint8_t>& data = {},
                                             uint8_t type = 90) {
        std::vector<uint8_t> p = {0x80, 0, 0, 0, 0, c.command, c.resource, c.opcode};
        p.insert(p.end(), data.begin(), data.end());
        auto r = ask(fd, request(0x40, 0x57, vport, 0, p, 5, type));
        EXPECT_TRUE(r.has_value());
        if (!r || r->payload.size() < 8) return {-1, {}};
        return {r->payload[4], {r->payload.begin() + 8, r->payload.end()}};
    }
    int status(uint32_t vport, Cmd c, const std::vector<uint8_t>& data = {}, uint8_t type = 90) {
        return csp(vport, c, data, type).first;
    }
    std::vector<uint8_t> table(uint32_t vport, uint32_t id) {
        std::vector<uint8_t> t;
        EXPECT_TRUE(sim->csp_table(vport, id, t));
        return t;
    }
    std::unique_ptr<Simulator> sim;
    int port = 0;
    int fd = -1;
};

// The state byte (bits 7 ready, 6 past the window, 5 table access) and the
// ready mask by device number, per scenario state and after an IPL.
TEST_F(SpSim, SystemInformationByState) {
    struct Case {
        uint32_t vport;
        uint8_t state;
        uint32_t ready;
    } cases[] = {
        {0x2001, 0xA0, 0},
        {0x2002, 0x00, 0},
        {0x2003, 0xE0, 0x20040000},  // devices 2 and 13
        {0x2004, 0x80, 0},
    };
    for (const auto& c : cases) {
        auto [st, d] = csp(c.vport, kSysInfo, words({0x00010000, 0xFFFFFFFF}));
        ASSERT_EQ(st, 0);
        ASSERT_EQ(d.size(), 16u);
        EXPECT_EQ(d[8], c.state) << std::hex << c.vport;
        EXPECT_EQ(get_be32(d, 12), c.ready) << std::hex << c.vport;
        EXPECT_EQ(get_be32(d, 4), 0xFFFFFFFFu);  // the request's words come back
    }
    ASSERT_TRUE(sim->ipl(0x2001));
    auto [st, d] = csp(0x2001, kSysInfo);
    EXPECT_EQ(d[8], 0xE0);
    EXPECT_EQ(get_be32(d, 12), 0x32C00000u);  // devices 2, 3, 6, 8, 9 (chip 3 not functional)
}

// One decoded link record.
struct Rec {
    uint32_t dev, chipid;
    uint64_t mac0a, mac0b, mac0s, mac1a, mac1b, mac1s;
    uint32_t link0, link1, physid;
};
std::vector<Rec> records(const std::vector<uint8_t>& d) {
    std::vector<Rec> v;
    for (size_t at = 8; at + 72 <= d.size(); at += 72) {
        auto w = [&](size_t o) { return get_be32(d, at + o); };
        auto q = [&](size_t o) { return uint64_t(w(o)) << 32 | w(o + 4); };
        v.push_back({w(0), w(4), q(8), q(16), q(24), q(32), q(40), q(48), w(56), w(60), w(64)});
    }
    return v;
}

// The adapter's location word as it holds it: type SMA, frame, the cage at
// bits 8 to 11, the chip.
constexpr uint32_t sma(uint32_t frame, uint32_t cage, uint32_t chip) {
    return 1u << 24 | frame << 12 | cage << 8 | chip;
}
constexpr uint64_t kEnables = uint64_t(3) << 57;

TEST_F(SpSim, LinkInformationFromCabling) {
    auto [st, d] = csp(0x2001, kLinkInfo);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(get_be32(d, 0), 0x33C00000u);  // present: devices 2, 3, 6, 7, 8, 9
    EXPECT_EQ(get_be32(d, 4), 0x32C00000u);  // functional: not device 7
    auto r = records(d);
    ASSERT_EQ(r.size(), 5u);
    // The switch chip's own location: network 0, type NSB, frame 1001, cage 1.
    auto nsb = [](uint32_t chip) { return uint64_t(1001u << 12 | 1u << 4 | chip); };
    struct Want {
        uint32_t dev;
        uint64_t mac0a, mac0s, mac1a, mac1s;
        uint32_t link0, link1, physid;
        const char* what;
    } want[] = {
        {2, uint64_t(sma(1, 3, 0)) << 20 | kEnables, uint64_t(0) << 33 | nsb(4),
         uint64_t(sma(1, 3, 0)) << 20 | kEnables, uint64_t(1) << 33 | sma(1, 3, 1), 0, 0,
         0x0FFF0000, "chip 0: to chip 4 port 0, partner chip 1"},
        {3, uint64_t(sma(1, 3, 1)) << 20 | kEnables, uint64_t(2) << 33 | nsb(5),
         uint64_t(sma(1, 3, 1)) << 20 | kEnables, uint64_t(1) << 33 | sma(1, 3, 0), 0, 0,
         0x0FFF0000, "chip 1: to chip 5 port 2"},
        {6, 0, 0x123, 0, 0, 0, 0, 0x10050000, "chip 2: uncabled, raw fields"},
        {8, uint64_t(sma(1, 3, 4)) << 20 | kEnables, 0, uint64_t(sma(1, 3, 4)) << 20 | kEnables,
         uint64_t(1) << 33 | sma(1, 3, 5), 0x55000000, 0, 0x0FFF0000,
         "chip 4: switch port powered off, link status overridden"},
        {9, uint64_t(sma(1, 3, 5)) << 20 | kEnables, nsb(6),
         uint64_t(sma(1, 3, 5)) << 20 | kEnables, uint64_t(1) << 33 | sma(1, 3, 4), 0, 0,
         0x0FFF0000, "chip 5: to chip 6 port 0"},
    };
    for (size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(want[i].what);
        EXPECT_EQ(r[i].dev, want[i].dev);
        EXPECT_EQ(r[i].mac0a, want[i].mac0a);
        EXPECT_EQ(r[i].mac0s, want[i].mac0s);
        EXPECT_EQ(r[i].mac1a, want[i].mac1a);
        EXPECT_EQ(r[i].mac1s, want[i].mac1s);
        EXPECT_EQ(r[i].link0, want[i].link0);
        EXPECT_EQ(r[i].link1, want[i].link1);
        EXPECT_EQ(r[i].physid, want[i].physid);
    }
    // Chip 4's switch port is powered off: not timing unless overridden.
    EXPECT_NE(r[3].link0 >> 24, 0u);
    // The switch chips see adapter 0 (type SMA, chip 0) but not the
    // cabled adapter 3, which is not functional.
    auto far = [&](unsigned chip, uint16_t reg) {
        auto v = jtag_read(fd, 0x13E9, 1, static_cast<uint8_t>(1u << chip), {reg});
        return v.empty() ? 0xDEADDEADu : v.begin()->second.at(0);
    };
    EXPECT_EQ(far(4, 0x94), sma(0, 0, 0));
    EXPECT_EQ(far(7, 0x97), 0u);
}

// A location-id write to the switch chip shows in the adapter's MAC status.
TEST_F(SpSim, LinkInformationFollowsTheSwitchChip) {
    // JTAG write of register 0x34 of chip 4: a location in network 1.
    const uint32_t locid = 1u << 29 | 1001u << 12 | 1u << 4 | 4;
    std::vector<uint8_t> data = {0, 0x34};
    put_be32(data, 2, locid);
    auto r = ask(fd, request(0x80, 0x54, 0x13E9, 1, dca_payload(1, 0x77, 1 << 4, 3, 1, data)));
    ASSERT_TRUE(r);
    auto [st, d] = csp(0x2001, kLinkInfo);
    EXPECT_EQ(records(d).at(0).mac0s & 0xFFFFFFFFu, locid);
}

// Open, read, write and close of the table store, with the statuses each
// sequence gets, one fresh simulator per case.
struct Step {
    Cmd cmd;
    std::vector<uint8_t> data;
    int status;
};
struct TableCase {
    const char* what;
    uint32_t vport;
    std::vector<Step> steps;
};

std::vector<uint8_t> open_write(uint32_t id, uint32_t off, uint32_t size, uint8_t mode) {
    auto v = words({id, off, size});
    v.push_back(mode);
    return v;
}
std::vector<uint8_t> write_at(uint32_t id, uint32_t off, std::vector<uint8_t> bytes) {
    return words({id, off, static_cast<uint32_t>(bytes.size())}) + bytes;
}
std::vector<uint8_t> close_with(uint32_t id, uint8_t mode) {
    auto v = words({id});
    v.push_back(mode);
    return v;
}
const std::vector<uint8_t> kTimeout = words({1800});

TEST_F(SpSim, TableStoreStatuses) {
    const std::vector<TableCase> cases = {
        {"read without open", 0x2001, {{kRead, words({7, 0, 8}), 4}}},
        {"unknown table", 0x2001, {{kOpenRead, words({9}), 2}}},
        {"a microcode image replaces the whole table, cleared",
         0x2001,
         {{kBegin, kTimeout, 0},
          {kOpenWrite, open_write(8, 0, 8, 0x81), 3},
          {kOpenWrite, open_write(8, 0, 0x20000, 0x81), 3},
          {kOpenWrite, open_write(8, 8, 0x20000 - 8, 0xC1), 3},
          {kOpenWrite, open_write(8, 0, 0x20000, 0xC1), 0}}},
        {"tables locked", 0x2004, {{kOpenRead, words({7}), 4}, {kBegin, kTimeout, 4}}},
        {"open for write outside the window",
         0x2001,
         {{kOpenWrite, open_write(7, 0, 64, 0x81), 17}}},
        {"write after the window ended",
         0x2001,
         {{kBegin, kTimeout, 0},
          {kOpenWrite, open_write(3, 32, 8, 0x81), 0},
          {kEnd, {}, 0},
          {kWrite, write_at(3, 0, {1, 0, 0, 0}), 17},
          {kClose, close_with(3, 1), 17}}},
        {"window past the table",
         0x2001,
         {{kBegin, kTimeout, 0}, {kOpenWrite, open_write(7, 60, 8, 0x81), 3}}},
        {"bad mode", 0x2001, {{kBegin, kTimeout, 0}, {kOpenWrite, open_write(7, 0, 8, 0x01), 3}}},
        {"write past the window",
         0x2001,
         {{kBegin, kTimeout, 0},
          {kOpenWrite, open_write(7, 0, 8, 0x81), 0},
          {kWrite, write_at(7, 4, {1, 2, 3, 4, 5}), 3}}},
        {"write to a table open for read",
         0x2001,
         {{kBegin, kTimeout, 0}, {kOpenRead, words({7}), 0}, {kWrite, write_at(7, 0, {1}), 4}}},
        {"begin twice", 0x2001, {{kBegin, kTimeout, 0}, {kBegin, kTimeout, 18}}},
        {"close without open", 0x2001, {{kClose, close_with(7, 0x80), 4}}},
        {"a not-ready CEC reads its scratchpad",
         0x2002,
         {{kOpenRead, words({7}), 0},
          {kRead, words({7, 0, 64}), 0},
          {kClose, close_with(7, 0x80), 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(status(c.vport, c.steps[i].cmd, c.steps[i].data), c.steps[i].status)
                << "step " << i;
    }
}

// The adapters' route and path tables: eight adapters' parts, the delta
// ids addressing the same bytes, and the open modes of the route downloads.
TEST_F(SpSim, RouteAndPathTables) {
    EXPECT_EQ(table(0x2001, 5).size(), 8u * 32768);
    EXPECT_EQ(table(0x2001, 6).size(), 8u * 8192);
    ASSERT_EQ(status(0x2001, kBegin, kTimeout), 0);
    const std::vector<uint8_t> word = {0x80, 1, 2, 3, 4, 5, 6, 7};
    struct Row {
        uint32_t id, offset;
        uint8_t mode;
        uint32_t table, at;
    };
    for (const Row& r :
         {Row{5, 3 * 32768 + 8192, 0x81, 5, 3 * 32768 + 8192 + 8},
          Row{0x8005, 7 * 32768, 2, 5, 7 * 32768 + 8}, Row{6, 2 * 8192, 0x81, 6, 2 * 8192 + 8},
          Row{0x8006, 8192 + 80, 0x82, 6, 8192 + 88}}) {
        SCOPED_TRACE(r.id);
        ASSERT_EQ(status(0x2001, kOpenWrite, open_write(r.id, r.offset, 16, r.mode)), 0);
        ASSERT_EQ(status(0x2001, kWrite, write_at(r.id, 8, word)), 0);
        ASSERT_EQ(status(0x2001, kClose, close_with(r.id, 1)), 0);
        auto t = table(0x2001, r.table);
        EXPECT_EQ(std::vector<uint8_t>(t.begin() + r.at, t.begin() + r.at + 8), word);
    }
    // A fault can pick one table's writes.
    hwsim::Fault f;
    f.kind = hwsim::FaultKind::CspStatus;
    f.arg = 17;
    f.msgtype = -1;
    f.table = 6;
    sim->inject(f);
    EXPECT_EQ(status(0x2001, kOpenWrite, open_write(5, 0, 8, 0x81)), 0);
    EXPECT_EQ(status(0x2001, kOpenWrite, open_write(6, 0, 8, 0x81)), 17);
}

// Reads answer the table's bytes; a write window is committed by close 1,
// dropped by another close, and cleared by mode 0xC1.
// Each console connection has its own table transfers: a second console
// reading the scratchpad while the first writes it ends neither.
TEST_F(SpSim, TableTransfersArePerConsole) {
    const int first = fd;
    const int second = qvtest::connect_local(static_cast<uint16_t>(port));
    ASSERT_GE(second, 0);
    ASSERT_EQ(status(0x2001, kBegin, kTimeout), 0);
    ASSERT_EQ(status(0x2001, kOpenWrite, open_write(7, 0, 64, 0xC1)), 0);
    fd = second;
    EXPECT_EQ(status(0x2001, kOpenRead, words({7})), 0);
    EXPECT_EQ(status(0x2001, kWrite, write_at(7, 0, {9})), 4);  // its transfer reads
    EXPECT_EQ(status(0x2001, kClose, close_with(7, 0x80)), 0);
    EXPECT_EQ(status(0x2001, kClose, close_with(7, 0x80)), 4);  // nothing left open
    fd = first;
    EXPECT_EQ(status(0x2001, kWrite, write_at(7, 8, {5, 0, 0x41, 0, 1, 1, 0, 0})), 0);
    EXPECT_EQ(status(0x2001, kClose, close_with(7, 1)), 0);
    auto t = table(0x2001, 7);
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 8, t.begin() + 16),
              (std::vector<uint8_t>{5, 0, 0x41, 0, 1, 1, 0, 0}));
    EXPECT_EQ(t[0], 0);
    close(second);
}

TEST_F(SpSim, TableStoreReadsAndCommits) {
    auto [st, d] = csp(0x2001, kOpenRead, words({8}));
    ASSERT_EQ(st, 0);
    EXPECT_EQ(d, words({8, 0x20000}));
    std::tie(st, d) = csp(0x2001, kRead, words({8, 8, 8}));
    EXPECT_EQ(d, (words({8, 8, 8}) + std::vector<uint8_t>{'A', 'B', '0', '1', '2', '3', '4', '5'}));
    std::tie(st, d) = csp(0x2001, kRead, words({8, 0x20000 - 4, 100}));  // cut at the end
    EXPECT_EQ(get_be32(d, 8), 4u);
    EXPECT_EQ(status(0x2001, kClose, close_with(8, 0x80)), 0);
    // The preset scratchpad row of chip 1.
    std::tie(st, d) = csp(0x2001, kOpenRead, words({7}));
    EXPECT_EQ(get_be32(d, 4), 64u);
    std::tie(st, d) = csp(0x2001, kRead, words({7, 8, 8}));
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 12, d.end()),
              (std::vector<uint8_t>{3, 0, 0x40, 0, 1, 1, 0, 0}));
    csp(0x2001, kClose, close_with(7, 0x80));

    ASSERT_EQ(status(0x2001, kBegin, kTimeout), 0);
    // Written but closed with 0x80: nothing changes.
    ASSERT_EQ(status(0x2001, kOpenWrite, open_write(3, 32, 8, 0x81)), 0);
    ASSERT_EQ(status(0x2001, kWrite, write_at(3, 0, {1, 0, 0, 0, 1, 0, 0, 0})), 0);
    EXPECT_EQ(table(0x2001, 3)[32], 0);
    ASSERT_EQ(status(0x2001, kClose, close_with(3, 0x80)), 0);
    EXPECT_EQ(table(0x2001, 3)[32], 0);
    // Relative to the window, committed by close 1.
    ASSERT_EQ(status(0x2001, kOpenWrite, open_write(3, 32, 8, 0x81)), 0);
    ASSERT_EQ(status(0x2001, kWrite, write_at(3, 4, {1, 0, 0, 0})), 0);
    ASSERT_EQ(status(0x2001, kClose, close_with(3, 1)), 0);
    auto t = table(0x2001, 3);
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 32, t.begin() + 40),
              (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0}));
    // Mode 0xC1 clears the window even without a write.
    ASSERT_EQ(status(0x2001, kOpenWrite, open_write(7, 0, 64, 0xC1)), 0);
    ASSERT_EQ(status(0x2001, kClose, close_with(7, 1)), 0);
    EXPECT_EQ(table(0x2001, 7), std::vector<uint8_t>(64, 0));
    // The close answers the id and its disposition.
    ASSERT_EQ(status(0x2001, kOpenWrite, open_write(4, 32, 8160, 0xC1)), 0);
    std::tie(st, d) = csp(0x2001, kClose, close_with(4, 1));
    EXPECT_EQ(d, (words({4}) + std::vector<uint8_t>{1, 0}));
}

// The window opens with begin download, closes with end download or by
// itself at its (scaled) time-out; a begin on an open window restarts it.
TEST_F(SpSim, DownloadWindowTimeOut) {
    struct Case {
        uint32_t timeout_s;                              // at scale 0.01: 10 ms a second
        bool end;                                        // closed by end download
    } cases[] = {{5, false}, {6000, true}, {0, false}};  // 60 s: open until ended, under any load
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout_s);
        WindowView w;
        ASSERT_TRUE(sim->csp_window(0x2001, w));
        ASSERT_FALSE(w.open);
        const auto began = std::chrono::steady_clock::now();
        ASSERT_EQ(status(0x2001, kBegin, words({c.timeout_s})), 0);
        ASSERT_TRUE(sim->csp_window(0x2001, w));
        EXPECT_EQ(w.timeout_s, c.timeout_s);
        EXPECT_LE(w.left_ms, int64_t(c.timeout_s) * 10);
        if (c.end) {
            EXPECT_TRUE(w.open);
            ASSERT_EQ(status(0x2001, kEnd), 0);
        } else {
            // Closed by itself, not before its time-out.
            while (sim->csp_window(0x2001, w) && w.open) {
                ASSERT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // The simulator keeps its clock in whole milliseconds, so a window
            // opened late in one millisecond may close up to one early.
            EXPECT_GE(std::chrono::steady_clock::now() - began,
                      std::chrono::milliseconds(c.timeout_s * 10) - std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(sim->csp_window(0x2001, w));
        EXPECT_FALSE(w.open);
        EXPECT_EQ(status(0x2001, kOpenWrite, open_write(7, 0, 64, 0x81)), 17);
    }
    // A begin on an open window answers 18 and restarts its time-out.
    ASSERT_EQ(status(0x2001, kBegin, words({1})), 0);
    ASSERT_EQ(status(0x2001, kBegin, words({60000})), 18);
    WindowView w;
    ASSERT_TRUE(sim->csp_window(0x2001, w));
    EXPECT_TRUE(w.open);
    EXPECT_GT(w.left_ms, 1000);
}

// One SCOM entry as the manager sends it.
std::vector<uint8_t> entry(uint8_t cmd, uint32_t dev, uint32_t addr, uint64_t value = 0,
                           uint64_t mask = 0, uint8_t valid = 1) {
    std::vector<uint8_t> e = {valid, cmd, 0, 1};
    e = e + words({dev, addr, 0});
    put_be64(e, 16, value);
    put_be64(e, 24, mask);
    return e;
}
std::vector<uint8_t> scom_list(const std::vector<std::vector<uint8_t>>& entries) {
    std::vector<uint8_t> v = {0, static_cast<uint8_t>(entries.size()), 0, 0};
    for (const auto& e : entries) v = v + e;
    return v;
}

// Read, write and read-modify-write on chip 0's register file, one list
// per case, in order; the answer holds the request, then the results.
TEST_F(SpSim, ScomReadWriteModify) {
    const uint64_t loc = uint64_t(sma(1, 3, 0)) << 20 | kEnables;
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> entries;
        int status;
        std::vector<uint64_t> results;
    } cases[] = {
        {"a register never written", {entry(0, 2, 0x21000)}, 0, {0}},
        {"reset MAC configuration and physical id",
         {entry(0, 2, 0x23000), entry(0, 2, 0x2B000)},
         0,
         {loc, 0x0FFF000000000000}},
        {"write, then modify under the mask",
         {entry(1, 2, 0x21000, 0x1122334455667788),
          entry(2, 2, 0x21000, 0x8000000000000000, 0xF0000000000000FF)},
         0,
         {0x1122334455667788, 0x8122334455667700}},
        {"the MAC location written as the init table does",
         {entry(2, 2, 0x23000, uint64_t(0x21001000u | 1u << 24) << 20, 0x060FFFFFFFF00000)},
         0,
         {uint64_t(0x21001000u | 1u << 24) << 20}},
        {"a register of the 0x2E0x0 block and 0x6050",
         {entry(1, 2, 0x2E0F0, 5), entry(1, 3, 0x6050, 6)},
         0,
         {5, 6}},
        {"an entry not valid passes unchanged", {entry(1, 2, 0x12345, 7, 0, 0)}, 0, {7}},
        {"unknown register: nothing applied",
         {entry(1, 2, 0x21000, 1), entry(0, 2, 0x21020)},
         3,
         {}},
        {"no adapter at device 4", {entry(0, 4, 0x21000)}, 3, {}},
        {"no adapter at device 12", {entry(0, 12, 0x21000)}, 3, {}},
        {"unknown command", {entry(3, 2, 0x21000)}, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto req = scom_list(c.entries);
        auto [st, d] = csp(0x2001, kScom, req);
        ASSERT_EQ(st, c.status);
        if (st != 0) continue;
        const size_t n = c.entries.size();
        ASSERT_EQ(d.size(), 4 + 64 * n);
        EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + static_cast<long>(4 + 32 * n)), req);
        for (size_t i = 0; i < n; ++i) {
            const size_t at = 4 + 32 * (n + i);
            EXPECT_EQ(uint64_t(get_be32(d, at + 16)) << 32 | get_be32(d, at + 20), c.results[i]);
            // The rest of the result entry is the request's.
            EXPECT_EQ(std::vector<uint8_t>(d.begin() + static_cast<long>(at),
                                           d.begin() + static_cast<long>(at + 16)),
                      std::vector<uint8_t>(c.entries[i].begin(), c.entries[i].begin() + 16));
        }
    }
    // The refused list left the register as the earlier write made it.
    uint64_t v = 0;
    ASSERT_TRUE(sim->adapter_register(0x2001, 0, 0x21000, v));
    EXPECT_EQ(v, 0x8122334455667700u);
    // A list longer than a reply can carry.
    EXPECT_EQ(status(0x2001, kScom,
                     scom_list(std::vector<std::vector<uint8_t>>(22, entry(0, 2, 0x21000)))),
              3);
}

// The IPL applies the valid entries of the adapter init table, sets the
// ready mask, announces itself, and the switch chip reads the adapter's
// location from then on.
TEST_F(SpSim, IplAppliesTheAdapterInitTable) {
    std::vector<uint8_t> p;
    for (uint32_t w : {0x7F000001u, 1u, 0u}) append_le32(p, w);
    ASSERT_TRUE(ask(fd, request(0x20, 0x31, 0, 0, p, 1, 1)));  // asyncs need a registration
    // Rows: the location of chip 0 in network 1 (valid), a physical id of
    // chip 1 (valid), a time-of-day row (not valid).
    const uint32_t loc1 = 1u << 29 | sma(1, 3, 0);
    const auto rows = entry(2, 2, 0x23000, uint64_t(loc1) << 20, 0x060FFFFFFFF00000) +
                      entry(2, 3, 0x2B000, 0x1005000000000000, 0xFFFF000000000000) +
                      entry(1, 2, 0x20000, 0x8000000000000000, 0, 0);
    ASSERT_EQ(status(0x2001, kBegin, kTimeout), 0);
    ASSERT_EQ(status(0x2001, kOpenWrite, open_write(4, 32, 8160, 0xC1)), 0);
    ASSERT_EQ(status(0x2001, kWrite, write_at(4, 0, rows)), 0);
    ASSERT_EQ(status(0x2001, kClose, close_with(4, 1)), 0);
    const auto jtag94 = [&] {
        auto v = jtag_read(fd, 0x13E9, 1, 1 << 4, {0x94});
        return v.empty() ? 0xDEADDEADu : v.begin()->second.at(0);
    };
    EXPECT_EQ(jtag94(), sma(0, 0, 0));  // before the IPL: type and chip only

    EXPECT_EQ(sim->control("ipl 0x2001"), "OK\n");
    auto a = read_packet(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->hdr.minor, 0x70);
    EXPECT_EQ(a->payload[11], 7);
    uint64_t v = 0;
    ASSERT_TRUE(sim->adapter_register(0x2001, 0, 0x23000, v));
    EXPECT_EQ(v, uint64_t(loc1) << 20);  // the mask cleared the enables too
    ASSERT_TRUE(sim->adapter_register(0x2001, 1, 0x2B000, v));
    EXPECT_EQ(v, 0x1005000000000000u);
    ASSERT_TRUE(sim->adapter_register(0x2001, 0, 0x20000, v));
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(jtag94(), loc1);
    auto [st, d] = csp(0x2001, kLinkInfo);
    EXPECT_EQ(records(d).at(1).physid, 0x10050000u);
    // The window stays as it was.
    WindowView w;
    ASSERT_TRUE(sim->csp_window(0x2001, w));
    EXPECT_TRUE(w.open);
}

TEST_F(SpSim, ControlCommands) {
    ASSERT_EQ(status(0x2001, kIplDelay, {5}), 0);
    ASSERT_EQ(status(0x2001, kClearNote, {0x01, 0x02, 8}), 0);
    EXPECT_EQ(sim->control("window 0x2001"),
              "window closed state=window\nipldelay 5\ncleared 258\nOK\n");
    ASSERT_EQ(status(0x2001, kBegin, words({600})), 0);
    const std::string w = sim->control("window 0x2001");
    EXPECT_EQ(w.rfind("window open left=", 0), 0u) << w;
    EXPECT_NE(w.find(" timeout=600 state=window\n"), std::string::npos) << w;
    EXPECT_EQ(sim->control("table 0x2001 7 8 8"), "000008 0300400001010000\nOK\n");
    EXPECT_EQ(sim->control("table 0x2001 8 0 16"), "000000 00000000000000004142303132333435\nOK\n");
    EXPECT_EQ(sim->control("ucode 0x2001"), "ucode AB012345\nOK\n");
    const std::string t4 = sim->control("table 0x2001 4 0 64");
    EXPECT_EQ(t4, "000000 " + std::string(64, '0') + "\n000020 " + std::string(64, '0') + "\nOK\n");
    EXPECT_EQ(sim->control("scom 0x2001 1"),
              "adapter 1 23000=0600100130100000 23030=0600100130100000 "
              "2b000=0fff000000000000\nOK\n");
    struct Bad {
        const char* line;
        const char* answer;
    } bad[] = {
        {"table 0x2001 9 0 8", "ERR no such table or offset\n"},
        {"table 0x2001 7 65 8", "ERR no such table or offset\n"},
        {"table 0x2001 7", "ERR table <csp-vport> <id> <offset> <len>\n"},
        {"window 0x9999", "ERR no such service processor\n"},
        {"scom 0x2001 3", "OK\n"},
        {"scom 0x2001 6", "ERR no such adapter\n"},
        {"scom 0x2001 8", "ERR scom <csp-vport> <chip>\n"},
        {"ipl 0x9999", "ERR no such service processor\n"},
        {"async alert 0x2001 1 seq=70000", "ERR bad seq\n"},
        {"async alert 0x2001 1 event=x", "ERR bad event\n"},
    };
    for (const auto& b : bad) {
        const std::string out = sim->control(b.line);
        EXPECT_EQ(out.substr(out.size() - std::string(b.answer).size()), b.answer) << b.line;
    }
}

// Alerts with the sequence number and event byte a test gives.
TEST_F(SpSim, AlertSequenceAndEvent) {
    std::vector<uint8_t> p;
    for (uint32_t w : {0x7F000001u, 1u, 0u}) append_le32(p, w);
    ASSERT_TRUE(ask(fd, request(0x20, 0x31, 0, 0, p, 1, 1)));
    EXPECT_EQ(sim->control("async alert 0x2001 5 0x22 seq=65535 event=9"), "OK\n");
    EXPECT_EQ(sim->control("async alert 0x2001 6"), "OK\n");
    auto a = read_packet(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload[8], 0xFF);
    EXPECT_EQ(a->payload[9], 0xFF);
    EXPECT_EQ(a->payload[10], 9);
    EXPECT_EQ(a->payload[11], 5);
    EXPECT_EQ(get_be32(a->payload, 16), 0x22u);
    a = read_packet(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload[10], 8);
    EXPECT_EQ(a->payload[11], 6);
}

// A refused command does nothing; a cut trace announces more than it holds.
TEST_F(SpSim, StatusFaultsAndShortTrace) {
    for (int st : {4, 6, 17, 18, 29}) {
        SCOPED_TRACE(st);
        sim->inject({FaultKind::CspStatus, st, 111});
        // Another type passes first; the begin download is refused.
        EXPECT_EQ(status(0x2001, kOpenRead, words({7}), 85), 0);
        auto [s, d] = csp(0x2001, kBegin, kTimeout, 111);
        EXPECT_EQ(s, st);
        EXPECT_TRUE(d.empty());
        WindowView w;
        ASSERT_TRUE(sim->csp_window(0x2001, w));
        EXPECT_FALSE(w.open);
    }
    // A refused committing close writes nothing and keeps nothing open.
    ASSERT_EQ(status(0x2001, kBegin, kTimeout), 0);
    ASSERT_EQ(status(0x2001, kOpenWrite, open_write(7, 0, 8, 0x81)), 0);
    ASSERT_EQ(status(0x2001, kWrite, write_at(7, 0, {9, 9})), 0);
    sim->inject({FaultKind::CspStatus, 17, -1});
    EXPECT_EQ(status(0x2001, kClose, close_with(7, 1)), 17);
    EXPECT_EQ(table(0x2001, 7)[0], 0);
    // A fault for one table lets the other tables' requests pass.
    EXPECT_EQ(sim->control("fault cspstatus 4 table=3"), "OK\n");
    EXPECT_EQ(status(0x2001, kOpenWrite, open_write(7, 0, 8, 0x81)), 0);
    EXPECT_EQ(status(0x2001, kClose, close_with(7, 0x80)), 0);
    EXPECT_EQ(status(0x2001, kOpenWrite, open_write(3, 32, 8, 0x81)), 4);
    EXPECT_EQ(status(0x2001, kOpenWrite, open_write(3, 32, 8, 0x81)), 0);
    EXPECT_EQ(sim->control("fault cspstatus 4 table=x").rfind("ERR", 0), 0u);

    auto [s, d] = csp(0x2001, kTrace);
    ASSERT_EQ(s, 0);
    ASSERT_EQ(d.size(), 2u + 160);
    EXPECT_EQ(get_be32(d, 0) >> 16, 160u);
    EXPECT_EQ(std::string(d.begin() + 2, d.begin() + 11), "HCA TRACE");
    EXPECT_EQ(sim->control("fault shorttrace"), "OK\n");
    EXPECT_EQ(status(0x2001, kSysInfo), 0);  // not a trace: untouched
    std::tie(s, d) = csp(0x2001, kTrace);
    EXPECT_EQ(get_be32(d, 0) >> 16, 160u);
    EXPECT_LT(d.size(), 2u + 160);
}

}  // namespace
