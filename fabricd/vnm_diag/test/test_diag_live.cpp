// The diagnostics of the real fabricd on a generated fabric of the
// simulator (two NSBs, two CECs), asked over TCP 9293 by the test client:
// link verify, wrap, adapter wrap and line continuity tests, their events,
// entries, register writes and statuses, and how they fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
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

using extcall::Answer;
using extcall::Conn;
using extcall::ms;
using extcall::Request;

constexpr const char* SCENARIO = "/tmp/fabricd_diag.scn";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";
constexpr uint32_t F = fabricgen::kSwitchFrame;
constexpr uint32_t SMA_TYPE = 1u << 24;

uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
           uint32_t(d[at + 3]) << 24;
}

std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// Bytes of a quoted field of the event-log stand-in ("..." with \xNN).
size_t quoted_size(const std::string& q) {
    size_t n = 0;
    for (size_t i = 1; i + 1 < q.size(); ++i, ++n)
        if (q[i] == '\\') i += 3;
    return n;
}

std::vector<std::string> lines_with(const std::string& path, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string l; std::getline(in, l);)
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

size_t events(int id) { return lines_with(XLOG, " event=" + std::to_string(id) + " ").size(); }
// The blocks of the last event `id`.
size_t event_blocks(int id) {
    auto l = lines_with(XLOG, " event=" + std::to_string(id) + " ");
    if (l.empty()) return 0;
    size_t n = 0;
    for (size_t at = l.back().find("vars=["); (at = l.back().find("3:4:", at)) != std::string::npos;
         ++at)
        ++n;
    return n;
}
int32_t last_event_word(int id, size_t k) {
    auto l = lines_with(XLOG, " event=" + std::to_string(id) + " ");
    std::string s = l.empty() ? "" : l.back();
    size_t at = s.find("vars=[");
    for (size_t i = 0; i <= k && at != std::string::npos; ++i) at = s.find("3:4:\"", at + 1);
    if (at == std::string::npos) return -12345;
    std::vector<uint8_t> b;
    for (size_t i = at + 5; b.size() < 4 && i < s.size(); ++i) {
        if (s[i] == '\\') {
            b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            b.push_back(static_cast<uint8_t>(s[i]));
        }
    }
    return b.size() == 4 ? int32_t(le32(b, 0)) : -12345;
}

struct Entry {
    std::string refcode, name, ext;
    size_t text = 0, block = 0;
};
std::vector<Entry> entries() {
    std::vector<Entry> out;
    for (const auto& l : lines_with(XLOG, "microcode class=0xBD")) {
        Entry e;
        auto field = [&](const std::string& key) {
            size_t a = l.find(key);
            if (a == std::string::npos) return std::string();
            a += key.size();
            size_t b = l.find("\\x0A", a);
            return l.substr(a, b == std::string::npos ? 0 : b - a);
        };
        e.refcode = field("Refcode=");
        e.ext = field("RefcodeExt=");
        size_t n = l.find("name=\"");
        e.name = l.substr(n + 6, l.find('"', n + 6) - n - 6);
        size_t d = l.find("RefcodeExt=");
        size_t end = l.find("\" data_length=");
        if (d != std::string::npos && end != std::string::npos)
            e.text = quoted_size(
                "\"" + l.substr(l.find("\\x0A", d) + 4, end - l.find("\\x0A", d) - 4) + "\"");
        size_t blk = l.find(",223:");
        if (blk != std::string::npos) {
            size_t q = blk + 5;
            size_t qe = q + 1;
            while (qe < l.size() && l[qe] != '"') qe += l[qe] == '\\' ? 4 : 1;
            e.block = quoted_size(l.substr(q, qe - q + 1));
        }
        out.push_back(e);
    }
    return out;
}

// One JTAG request as the simulator saw it.
struct Jtag {
    uint8_t type = 0;
    int cage = -1;
    uint8_t mask = 0;
    int64_t at = 0;     // ms, as the simulator received it
    uint8_t queue = 0;  // the requester's queue
    std::vector<std::pair<unsigned, uint32_t>> regs;
};

std::string hex32(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(v));
    return b;
}

class FabricdDiagTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
    }

    void start(bool backup = false) {
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = 2;
        fab = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {"window"};
        ASSERT_EQ(fab.writeScenario(SCENARIO, true, o), "");
        std::string err;
        sim = simulator_on(slurp(SCENARIO), &err);
        ASSERT_TRUE(sim) << err;
        if (backup) {
            ASSERT_TRUE(other.register_as(0x0A010203));
            ASSERT_TRUE(eventually([&] { return sim->registrations().size() == 1; }));
        }
        daemon.start({});
        if (!backup) {
            ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG) << daemon.out_text();
        }
        ASSERT_TRUE(eventually([] {
            Conn c;
            return c.open();
        }));
        for (const auto& b : fab.boards) cages.push_back(b.cage);
    }
    void control(const std::string& line) {
        ASSERT_EQ(sim->control(line).substr(0, 2), "OK") << line;
    }
    Request req(uint8_t code, uint32_t loc = 0, uint8_t port = 0) {
        Request r;
        r.code = code;
        r.loc = loc;
        r.user2 = port;
        return r;
    }
    int32_t ask(uint8_t code, uint32_t loc, uint8_t port, ms limit = ms(60000)) {
        auto a = extcall::call(req(code, loc, port), limit);
        EXPECT_TRUE(a.has_value()) << "no answer to " << int(code) << "\n" << daemon.out_text();
        return a ? a->word() : -999;
    }
    // Link statuses by (cage, chip, port) from a 225 dump.
    std::map<std::tuple<unsigned, unsigned, unsigned>, uint32_t> link_statuses() {
        std::map<std::tuple<unsigned, unsigned, unsigned>, uint32_t> m;
        auto a = extcall::call(req(EXT_LINK_TABLE), ms(20000));
        if (!a) return m;
        for (size_t at = 0; at + 28 <= a->data.size(); at += 28) {
            uint32_t l = le32(a->data, at);
            if (((l >> 12) & 0xFFF) != F) continue;
            m[{(l >> 4) & 0xFF, l & 0xF, le32(a->data, at + 4)}] = le32(a->data, at + 20);
        }
        return m;
    }
    // A chip's device status from a 224 dump.
    uint32_t chip_status(unsigned cage, unsigned chip) {
        auto a = extcall::call(req(EXT_DEVICE_TABLE), ms(20000));
        for (size_t at = 0; a && at + 16 <= a->data.size(); at += 16)
            if ((le32(a->data, at) & 0x0FFFFFFFu) == extcall::loc(F, cage, chip))
                return le32(a->data, at + 8);
        return 0;
    }
    size_t mark() { return sim->request_log().size(); }
    std::vector<Jtag> jtags(size_t from, int cage = -1) {
        std::vector<Jtag> out;
        auto log = sim->request_log();
        for (size_t i = from; i < log.size(); ++i) {
            const auto& r = log[i];
            if (r.msgtype != DCA_SWJTAGREAD && r.msgtype != DCA_SWJTAGWRITE) continue;
            if (cage >= 0 && r.cage != cage) continue;
            auto b = unhex(r.payload);
            if (b.size() < 15) continue;
            Jtag j;
            j.type = r.msgtype;
            j.cage = r.cage;
            j.mask = b[8];
            j.at = r.received_ms;
            j.queue = r.queue;
            size_t n = b[10];
            for (size_t k = 0; k < n && 15 + 2 * k + 1 < b.size(); ++k) {
                unsigned a = unsigned(b[15 + 2 * k]) << 8 | b[16 + 2 * k];
                uint32_t v = 0;
                size_t at = 15 + 2 * n + 4 * k;
                if (j.type == DCA_SWJTAGWRITE && at + 3 < b.size())
                    v = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 |
                        uint32_t(b[at + 2]) << 8 | b[at + 3];
                j.regs.push_back({a, v});
            }
            out.push_back(j);
        }
        return out;
    }
    std::vector<Jtag> writes(size_t from, int cage, unsigned addr) {
        std::vector<Jtag> out;
        for (auto& j : jtags(from, cage))
            if (j.type == DCA_SWJTAGWRITE && !j.regs.empty() && j.regs[0].first == addr)
                out.push_back(j);
        return out;
    }
    // Milliseconds from the cage's first enable write (0x23 first) to its
    // next read of the whole register list (18 or more registers).
    int64_t self_test_ms(size_t from, int cage) {
        int64_t enabled = -1;
        for (const auto& j : jtags(from, cage)) {
            if (enabled < 0 && j.type == DCA_SWJTAGWRITE && j.regs[0].first == 0x23) enabled = j.at;
            if (enabled >= 0 && j.type == DCA_SWJTAGREAD && j.regs.size() >= 18)
                return j.at - enabled;
        }
        return -1;
    }
    uint32_t reg(unsigned cage, unsigned chip, uint16_t addr) {
        uint32_t v = 0;
        EXPECT_TRUE(sim->board_register(F, static_cast<uint8_t>(cage), chip, addr, v));
        return v;
    }
    // A switch cable from (chip, port) of a board to another board.
    bool inter_board(unsigned chip, unsigned port, fabricgen::End& near, fabricgen::End& far) {
        for (const auto& c : fab.switchCables)
            for (int k = 0; k < 2; ++k) {
                const auto& a = k == 0 ? c.a : c.b;
                const auto& b = k == 0 ? c.b : c.a;
                if (a.chip == chip && a.port == port && a.cage != b.cage) {
                    near = a;
                    far = b;
                    return true;
                }
            }
        return false;
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
    OtherConsole other;
    fabricgen::Fabric fab;
    std::vector<unsigned> cages;
};

// ------------------------------------------------------------------ link verify

TEST_F(FabricdDiagTest, LinkVerifyFindsFaultsAndFailsCleanly) {
    start();
    auto t0 = std::chrono::steady_clock::now();
    fabricgen::End a, b;
    ASSERT_TRUE(inter_board(3, 1, a, b));
    const uint32_t loc = extcall::loc(F, a.cage, 3);
    auto before = link_statuses();
    ASSERT_FALSE(before.empty());

    // Healthy.
    size_t m0 = mark();
    EXPECT_EQ(ask(EXT_LINK_TEST, loc, 1), 0);
    EXPECT_EQ(events(4111), 1u);
    EXPECT_EQ(event_blocks(4111), 6u);
    EXPECT_EQ(event_blocks(4112), 7u);
    EXPECT_EQ(last_event_word(4112, 6), 0);
    EXPECT_EQ(last_event_word(4111, 2), int32_t(F));
    // Sources of 12 characters reach the log cut to 11.
    auto started = lines_with(XLOG, " event=4111 ");
    ASSERT_FALSE(started.empty());
    EXPECT_NE(started[0].find("name=\"LinkVerStar\""), std::string::npos) << started[0];
    auto diag = writes(m0, int(a.cage), 0x30);
    ASSERT_GE(diag.size(), 2u);
    EXPECT_EQ(diag.front().mask, 0x08);
    EXPECT_EQ(diag.front().queue, DIAGS_MSGQ);
    EXPECT_EQ(diag.front().regs[0].second, 0x80400000u);
    EXPECT_EQ(diag.back().regs[0].second, 0u);
    // The far end's chip was marked too, for its own port.
    auto far_diag = writes(m0, int(b.cage), 0x30);
    ASSERT_GE(far_diag.size(), 2u);
    EXPECT_EQ(far_diag.front().regs[0].second, 0x80000000u | (0x80u >> b.port) << 16);
    EXPECT_EQ(link_statuses(), before);
    EXPECT_TRUE(entries().empty());

    // Faults: each logs one entry and the link comes back as it was.
    // Port 1's riser reads as absent (bits 11; the line's riser unplugged
    // would also take the links down, which other tasks then see).
    const std::string chip3 = std::to_string(F) + " " + std::to_string(a.cage) + " 3 ";
    control("jtag set " + chip3 + "0x31 0xBA000000");
    EXPECT_EQ(ask(EXT_LINK_TEST, loc, 1), 21);
    control("jtag set " + chip3 + "0x31 0xAA000000");
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].refcode, "BD02F102");
    EXPECT_EQ(e[0].name, "Link Verify");
    EXPECT_EQ(e[0].ext, hex32(uint64_t(F) << 28 | uint64_t(a.cage) << 20 | 0x4000));
    EXPECT_EQ(e[0].text, 79u);
    EXPECT_EQ(e[0].block, 70u);
    control("jtag set " + chip3 + "0x24 0xFF00");
    control("jtag set " + chip3 + "0x05 0x4000");
    EXPECT_EQ(ask(EXT_LINK_TEST, loc, 1), 24);
    control("jtag set " + chip3 + "0x05 0");
    e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].refcode, "BD02F103");
    control("jtag set " + chip3 + "0x1F 0xFFFFBF00");
    EXPECT_EQ(ask(EXT_LINK_TEST, loc, 1), 27);
    control("jtag set " + chip3 + "0x1F 0xFFFFFF00");
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(link_statuses(), before);

    // Failures: no usable reply ends the test with 7, logs nothing and
    // still gives the statuses back.
    control("fault noreply type=65");
    auto f0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(EXT_LINK_TEST, loc, 1), 7);
    const auto waited = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - f0);
    std::printf("no reply answered after %lld ms\n", static_cast<long long>(waited.count()));
    // Not before the request's lifetime (120 s, scaled by 0.01) is out.
    EXPECT_GE(waited.count(), 1000);
    control("fault shortpass type=65");
    EXPECT_EQ(ask(EXT_LINK_TEST, loc, 1), 7);
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(link_statuses(), before);
    EXPECT_EQ(reg(a.cage, 3, 0x30), 0u);

    // Bad input reaches no hardware.
    size_t m1 = mark();
    EXPECT_EQ(ask(EXT_LINK_TEST, extcall::loc(F, a.cage, 12), 1), 51);
    EXPECT_EQ(ask(EXT_LINK_TEST, loc, 9), 51);
    EXPECT_TRUE(jtags(m1).empty());
    std::printf("link verify cases: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0).count()));
}

TEST_F(FabricdDiagTest, BackupAnswersThreeAtOnce) {
    start(true);
    ASSERT_TRUE(eventually(
        [&] {
            auto a = extcall::call(req(EXT_LINK_TABLE), ms(5000));
            return a && a->length > 0;
        },
        std::chrono::seconds(60)));
    fabricgen::End a, b;
    ASSERT_TRUE(inter_board(3, 1, a, b));
    size_t m0 = mark();
    // The backup's database may be marked ready after its tables fill: the
    // server answers 52 until then, without asking the diagnostics.
    int32_t rc = 52;
    ASSERT_TRUE(
        eventually([&] { return (rc = ask(EXT_LINK_TEST, extcall::loc(F, a.cage, 3), 1)) != 52; },
                   std::chrono::seconds(60)));
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(ask(EXT_START_WRAP, extcall::loc(F, a.cage, 3), 1), 3);
    EXPECT_EQ(events(4111), 1u);
    EXPECT_EQ(last_event_word(4112, 6), 3);
    // Nothing of the diagnostics reaches the hardware (the backup's own
    // reads may go on meanwhile).
    auto log = sim->request_log();
    for (size_t i = m0; i < log.size(); ++i)
        EXPECT_NE(log[i].queue, DIAGS_MSGQ) << "type " << int(log[i].msgtype);
}

TEST_F(FabricdDiagTest, LaterRequestsWaitAndShutdownEndsTheTask) {
    start();
    fabricgen::End a, b;
    ASSERT_TRUE(inter_board(3, 1, a, b));
    const uint32_t loc = extcall::loc(F, a.cage, 3);
    control("delay 50");
    Conn first, second;
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(first.send(req(EXT_LINK_TEST, loc, 1)));
    ASSERT_TRUE(eventually([] { return events(4111) == 1; }));
    ASSERT_TRUE(second.open());
    ASSERT_TRUE(second.send(req(EXT_LINK_TEST, loc, 1)));
    auto one = first.read(ms(60000));
    auto two = second.read(ms(60000));
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->word(), 0);
    EXPECT_EQ(two->word(), 0);
    EXPECT_EQ(events(4112), 2u);

    // Shutdown while a test waits for a reply: the task ends within the
    // daemon's join time-out (a normal end, status 0), event 4119.
    control("delay 1000");
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(first.send(req(EXT_LINK_TEST, loc, 1)));
    ASSERT_TRUE(eventually([] { return events(4111) == 3; }));
    auto bye = extcall::call(req(EXT_VNM_EXIT), ms(60000));
    EXPECT_TRUE(bye.has_value());
    auto st = daemon.wait_exit(ms(60000));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0) << daemon.out_text();
    EXPECT_EQ(events(4119), 1u);
}

// ------------------------------------------------------------------ wrap

TEST_F(FabricdDiagTest, WrapTestsStartRunAndCancel) {
    start();
    const unsigned c = cages.front();
    const uint32_t chip2 = extcall::loc(F, c, 2);
    const std::string at = std::to_string(F) + " " + std::to_string(c) + " 2 ";
    auto before = link_statuses();
    const uint32_t chip_before = chip_status(c, 2);

    // Start: the chip and the link under diagnosis.
    EXPECT_EQ(ask(EXT_START_WRAP, chip2, 1), 0);
    EXPECT_EQ(reg(c, 2, 0x30), 0x80400000u);
    auto during = link_statuses();
    EXPECT_EQ((during[{c, 2, 1}]), 15u);
    EXPECT_EQ(chip_status(c, 2), 15u);

    // A run with a plug fitted.
    control("wrapplug " + at + "1 on");
    size_t m0 = mark();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(EXT_CABLE_TEST, chip2, 1), 0);
    std::printf("wrap test: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0).count()));
    auto w = jtags(m0, int(c));
    // resetChipPort: 0x1F and 0x20 off, then on.
    auto off = writes(m0, int(c), 0x1F);
    ASSERT_GE(off.size(), 1u);
    EXPECT_EQ(off[0].regs[0].second & 0x4000u, 0u);
    EXPECT_EQ(off[0].regs[1].first, 0x20u);
    EXPECT_NE(off[0].regs[1].second & 0x40000000u, 0u);
    auto on = writes(m0, int(c), 0x20);
    ASSERT_GE(on.size(), 1u);
    EXPECT_NE(on[0].regs[1].second & 0x4000u, 0u);
    // resetLinkSync's write.
    auto reset = writes(m0, int(c), 0x40);
    ASSERT_GE(reset.size(), 1u);
    EXPECT_EQ(reset[0].regs,
              (std::vector<std::pair<unsigned, uint32_t>>{
                  {0x40, 0xFFFFFFFF}, {0x41, 0xFFFFFFFF}, {0x42, 0xFFFFFF00}, {0x42, 0}}));
    // The enable list and the disable list.
    auto en = writes(m0, int(c), 0x23);
    ASSERT_EQ(en.size(), 1u);
    ASSERT_EQ(en[0].regs.size(), 18u);
    EXPECT_EQ(en[0].regs[7], (std::pair<unsigned, uint32_t>{0x11E, 0x40800000}));
    EXPECT_EQ(en[0].regs[17], (std::pair<unsigned, uint32_t>{0x11E, 0x40C00000}));
    EXPECT_EQ(en[0].regs[9], (std::pair<unsigned, uint32_t>{0x128, 0x01000000}));
    auto dis = writes(m0, int(c), 0x11E);
    ASSERT_EQ(dis.size(), 1u);
    EXPECT_EQ(dis[0].regs.size(), 10u);
    EXPECT_EQ(dis[0].regs[1], (std::pair<unsigned, uint32_t>{0x42, 0x40}));
    EXPECT_EQ(reg(c, 2, 0x11E), 0u);
    // The self-test runs 5 s (scaled by 0.01) before it is read.
    EXPECT_GE(self_test_ms(m0, int(c)), 50);
    // resetLinkSync reads 0x02 before its write and 0x03, 0x05 after it;
    // the run reads 18 registers, the port's receiver and far end last.
    std::vector<std::vector<unsigned>> reads;
    for (const auto& j : w)
        if (j.type == DCA_SWJTAGREAD) {
            reads.emplace_back();
            for (const auto& r : j.regs) reads.back().push_back(r.first);
        }
    auto find = [&](const std::vector<unsigned>& want) {
        return std::find(reads.begin(), reads.end(), want) != reads.end();
    };
    EXPECT_TRUE(find({0x02}));
    EXPECT_TRUE(find({0x03, 0x05}));
    EXPECT_TRUE(find({0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x23, 0x24, 0x25, 0x26, 0x27,
                      0x28, 0x29, 0x0B, 0x34, 0x95}));

    // A bad port fails, a missing plug is found.
    control("badport " + at + "1 on");
    EXPECT_EQ(ask(EXT_TOOL_TEST, chip2, 1), 25);
    control("badport " + at + "1 off");
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].refcode, "BD02F303");
    EXPECT_EQ(e[0].name, "Wrap Test  ");
    control("wrapplug " + at + "1 off");
    EXPECT_EQ(ask(EXT_RISER_TEST, chip2, 1), 26);
    // A reply lost after the enable write: the disable write still goes.
    // Reads before it: riser, FECR, self-test signature, three of the port
    // reset, two of the capture reset and the first of the run.
    control("wrapplug " + at + "1 on");
    size_t m1 = mark();
    control("fault noreply type=65 after=9");
    EXPECT_EQ(ask(EXT_CABLE_TEST, chip2, 1), 7);
    EXPECT_EQ(writes(m1, int(c), 0x11E).size(), 1u);
    EXPECT_EQ(reg(c, 2, 0x11E), 0u);
    // The missing plug's entry; the failure logs none.
    EXPECT_EQ(entries().size(), 2u);
    // A reply lost inside the port reset (its second read): 0x20 and 0x1F
    // go back as first read.
    const uint32_t r1f = reg(c, 2, 0x1F), r20 = reg(c, 2, 0x20);
    size_t m3 = mark();
    control("fault noreply type=65 after=4");
    EXPECT_EQ(ask(EXT_CABLE_TEST, chip2, 1), 7);
    auto back = writes(m3, int(c), 0x20);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].regs, (std::vector<std::pair<unsigned, uint32_t>>{{0x20, r20}, {0x1F, r1f}}));
    EXPECT_EQ(reg(c, 2, 0x1F), r1f);
    EXPECT_EQ(reg(c, 2, 0x20), r20);
    EXPECT_EQ(entries().size(), 2u);
    control("wrapplug " + at + "1 off");

    // A second port of the chip: each cancel gives its own link back.
    EXPECT_EQ(ask(EXT_START_WRAP, chip2, 3), 0);
    EXPECT_EQ(reg(c, 2, 0x30), 0x80500000u);
    EXPECT_EQ(ask(EXT_CANCEL_WRAP, chip2, 1), 0);
    EXPECT_EQ(reg(c, 2, 0x30), 0x80100000u);
    auto mid = link_statuses();
    EXPECT_EQ((mid[{c, 2, 1}]), (before[{c, 2, 1}]));
    EXPECT_EQ((mid[{c, 2, 3}]), 15u);
    EXPECT_EQ(ask(EXT_CANCEL_WRAP, chip2, 3), 0);
    EXPECT_EQ(reg(c, 2, 0x30), 0u);
    EXPECT_EQ(link_statuses(), before);
    EXPECT_EQ(chip_status(c, 2), chip_before);

    // A cancel for a link not under diagnosis sends nothing.
    size_t m2 = mark();
    EXPECT_EQ(ask(EXT_CANCEL_WRAP, chip2, 1), 0);
    EXPECT_TRUE(jtags(m2).empty());
    (void)w;
}

TEST_F(FabricdDiagTest, AdapterWrapTest) {
    start();
    // CEC 1, adapter 2.
    const uint32_t ad = extcall::loc(1, 1, 2) | SMA_TYPE;
    size_t m0 = mark();
    EXPECT_EQ(ask(EXT_ADAPTER_TEST, ad, 1), 0);
    auto log = sim->request_log();
    std::vector<uint8_t> p;
    for (size_t i = m0; i < log.size(); ++i)
        if (log[i].msgtype == CSP_VERIFYLINKDATA) p = unhex(log[i].payload);
    ASSERT_GE(p.size(), 8u + 32u);
    const uint8_t* d = p.data() + 8;
    EXPECT_EQ(d[11], 2);  // test
    EXPECT_EQ(d[15], 3);  // count
    EXPECT_EQ(d[19], 0x0E);
    EXPECT_EQ(d[23], 1);  // port
    EXPECT_EQ(std::vector<uint8_t>(d + 24, d + 32),
              (std::vector<uint8_t>{0x0F, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(events(4117), 1u);
    EXPECT_EQ(last_event_word(4118, 6), 0);

    control("verifyfail on");
    EXPECT_EQ(ask(EXT_ADAPTER_TEST, ad, 1), 25);
    control("verifyfail off");
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].refcode, "BD02F203");
    EXPECT_EQ(e[0].ext, hex32(uint64_t(1) << 28 | uint64_t(1) << 20 | 0x12000 | 2 << 8 | 1));
    EXPECT_EQ(e[0].text, 29u);
}

// ------------------------------------------------------------------ line continuity

TEST_F(FabricdDiagTest, LineContinuity) {
    start();
    fabricgen::End a, b;
    ASSERT_TRUE(inter_board(1, 2, a, b));
    // Two NSBs are cabled chip to chip and port to port: the far end is
    // chip 1, port 2 of the other board.
    const uint32_t loc = extcall::loc(F, a.cage, 1);
    auto before = link_statuses();

    // A second client sees both chips' links under diagnosis meanwhile.
    control("delay 100");
    Conn k;
    ASSERT_TRUE(k.open());
    size_t m0 = mark();
    ASSERT_TRUE(k.send(req(EXT_LINE_TEST, loc, 2)));
    ASSERT_TRUE(eventually([] { return events(4113) == 1; }));
    bool all_diag = false;
    EXPECT_TRUE(eventually([&] {
        auto s = link_statuses();
        all_diag = true;
        for (unsigned p = 0; p < 8; ++p)
            all_diag = all_diag && s[{a.cage, 1, p}] == 15u && s[{b.cage, b.chip, p}] == 15u;
        return all_diag;
    }));
    auto ans = k.read(ms(120000));
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->word(), 0);
    control("delay 0");
    EXPECT_EQ(link_statuses(), before);
    // Four error-capture resets on each chip... and the enable lists.
    EXPECT_EQ(writes(m0, int(a.cage), 0x40).size() + writes(m0, int(b.cage), 0x40).size(), 6u);
    auto en1 = writes(m0, int(a.cage), 0x23);
    auto en2 = writes(m0, int(b.cage), 0x23);
    ASSERT_GE(en1.size(), 1u);
    ASSERT_GE(en2.size(), 1u);
    EXPECT_EQ(en1[0].regs.size(), 18u);
    EXPECT_EQ(en2[0].regs.size(), 8u);
    EXPECT_EQ(en2[0].regs[7].second, (0x80000000u >> b.port) | 0x00800000u);
    EXPECT_EQ(writes(m0, int(a.cage), 0x11E).size(), 1u);
    EXPECT_GE(self_test_ms(m0, int(a.cage)), 50);
    EXPECT_EQ(last_event_word(4114, 6), 0);

    // A bad port on the second chip; a missing riser.
    control("badport " + std::to_string(F) + " " + std::to_string(b.cage) + " " +
            std::to_string(b.chip) + " " + std::to_string(b.port) + " on");
    EXPECT_EQ(ask(EXT_LINE_TEST, loc, 2), 23);
    control("badport " + std::to_string(F) + " " + std::to_string(b.cage) + " " +
            std::to_string(b.chip) + " " + std::to_string(b.port) + " off");
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].refcode, "BD02F203");
    EXPECT_EQ(e[0].name, "Line Contin");
    EXPECT_EQ(link_statuses(), before);
    // Chip 1 ports 2-3: riser slot 5 (4 from 0).
    control("riser unplug " + std::to_string(F) + " " + std::to_string(a.cage) + " 4");
    EXPECT_EQ(ask(EXT_LINE_TEST, loc, 2), 21);
    control("riser plug " + std::to_string(F) + " " + std::to_string(a.cage) + " 4");
    e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].refcode, "BD02F202");

    // An adapter link.
    const auto& ac = fab.adapterCables.front();
    size_t m1 = mark();
    EXPECT_EQ(ask(EXT_LINE_TEST, extcall::loc(F, ac.a.cage, ac.a.chip), uint8_t(ac.a.port)), 0);
    auto log = sim->request_log();
    std::vector<uint8_t> p;
    for (size_t i = m1; i < log.size(); ++i)
        if (log[i].msgtype == CSP_VERIFYLINKDATA) p = unhex(log[i].payload);
    ASSERT_GE(p.size(), 40u);
    EXPECT_EQ(p[8 + 19], 0x0A);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 32, p.begin() + 40),
              (std::vector<uint8_t>{uint8_t(ac.a.port), 0xF0, 0, 0, 0, 0, 0, 0}));
    control("verifyfail on");
    EXPECT_EQ(ask(EXT_LINE_TEST, extcall::loc(F, ac.a.cage, ac.a.chip), uint8_t(ac.a.port)), 23);
    control("verifyfail off");

    // A link without a far end.
    unsigned bare_cage = 0, bare_chip = 0, bare_port = 0;
    bool found = false;
    for (unsigned cg : cages)
        for (unsigned ch = 0; ch < 8 && !found; ++ch)
            for (unsigned pt = 0; pt < 4 && !found; ++pt) {
                fabricgen::End far;
                if (!fab.peer(fabricgen::End{false, F, cg, ch, pt}, far)) {
                    bare_cage = cg, bare_chip = ch, bare_port = pt;
                    found = true;
                }
            }
    ASSERT_TRUE(found);
    size_t starts = events(4113), ends = events(4114);
    EXPECT_EQ(ask(EXT_LINE_TEST, extcall::loc(F, bare_cage, bare_chip), uint8_t(bare_port)), 20);
    EXPECT_EQ(events(4113), starts + 1);
    EXPECT_EQ(events(4114), ends);
}

}  // namespace
