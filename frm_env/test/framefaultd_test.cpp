// framefaultd end to end: the simulator in this process on 8877, the
// daemon a child with the event log's stand-in file; BPC events go in
// through the simulator's control lines, and the request log, the debug
// log and the stand-in file show what came out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "fault_daemon.h"
#include "hwsim/simulator.h"
#include "qvtest/testsupport.h"

using namespace fftest;

namespace {

constexpr uint32_t kBpa1 = 0x301, kBpa2 = 0x302;

// A frame of two BPAs: the first's cages are the BPA, a switch cage, a
// server cage, an empty slot and a switch cage whose MTMS holds a control
// byte.
constexpr const char* kScenario = R"(
bpa vport=0x301 frame=0x012 side=A
cage bpa=0x301 type=0 mtms=9458-100*F00123
cage bpa=0x301 type=0x30 mtms=9458-SW1*S01201
cage bpa=0x301 type=0x10 mtms=7040-681*10ABCD
cage bpa=0x301 type=0xFF
cage bpa=0x301 type=0x30 raw=393435382d53573201533031323034
bpa vport=0x302 frame=0x012 side=B
cage bpa=0x302 type=0 mtms=9458-100*F00123
)";

// Under AddressSanitizer freed memory is held back, not used again: a
// process's size says nothing of what it keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryReused = false;
#else
constexpr bool kFreedMemoryReused = true;
#endif

// The resident size of a process, in kB (-1 when it cannot be read).
long rss_kb(pid_t pid) {
    for (const auto& l : qvtest::read_lines("/proc/" + std::to_string(pid) + "/status"))
        if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
    return -1;
}

size_t count_in(const std::string& path, const std::string& part) {
    size_t n = 0;
    for (const auto& l : qvtest::read_lines(path)) n += l.find(part) != std::string::npos;
    return n;
}

std::string hex2(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "%02x", v);
    return b;
}

class FaultLogger : public ::testing::Test {
  protected:
    void SetUp() override {
        std::error_code ec;
        std::filesystem::create_directories("/var/vyt/log", ec);
        std::filesystem::remove(kDebugLog, ec);
        std::filesystem::remove(kEventLog, ec);
    }
    void TearDown() override {
        const std::string out = daemon.stop();
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        if (sim) sim->stop();
    }

    void start_sim(const char* scenario = kScenario) {
        std::istringstream in(scenario);
        std::string err;
        auto scn = hwsim::Scenario::parse(in, &err);
        ASSERT_TRUE(scn) << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        ASSERT_EQ(sim->listen(8877), 8877);
        sim->start();
    }
    // The daemon up and its initial queries done (the n-th time).
    void start_daemon(const std::vector<std::string>& env = {}, size_t n = 1) {
        ASSERT_TRUE(daemon.start({}, env));
        ASSERT_TRUE(debug_has("Initial queries are complete.", n)) << daemon.out();
    }
    void ctl(const std::string& line) { ASSERT_EQ(sim->control(line), "OK\n") << line; }

    bool debug_has(const std::string& text, size_t times = 1) {
        return qvtest::eventually([&] { return count_in(kDebugLog, text) >= times; });
    }
    // Requests of major 0x80 to the vport whose payload starts with `hex`.
    size_t requests(uint32_t vport, const std::string& hex) {
        size_t n = 0;
        for (const auto& r : sim->request_log())
            n += r.major == 0x80 && r.vport == vport && r.payload.rfind(hex, 0) == 0;
        return n;
    }
    bool acked(uint32_t vport, unsigned seq, size_t times = 1) {
        return qvtest::eventually([&] { return requests(vport, "7200" + hex2(seq)) >= times; });
    }
    bool entries_at_least(size_t n) {
        return qvtest::eventually([&] { return entries().size() >= n; });
    }

    std::unique_ptr<hwsim::Simulator> sim;
    FaultDaemon daemon;
};

// The extended data bytes of an entry: block 0x50 from byte 32, then the
// following blocks; and the bytes its first block starts with.
Bytes data_of(const Entry& e) {
    Bytes out;
    for (const auto& [id, bytes] : e.blocks) {
        if (id == 0x50) out.insert(out.end(), bytes.begin() + 32, bytes.end());
        if (id > 0x50 && id <= 0x58) out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// The data a log id's pattern gives, zero-filled to whole blocks.
Bytes pattern(uint8_t id, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = hwsim::ext_error_byte(id, i);
    const size_t whole = n <= 96 ? 96 : 96 + (n - 96 + 127) / 128 * 128;
    out.resize(whole, 0);
    return out;
}

TEST_F(FaultLogger, StartUpRegistersAndQueriesEachBpaOneAtATime) {
    start_sim();
    start_daemon();
    const auto log = sim->request_log();
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0].major, 0x20);
    EXPECT_EQ(log[0].minor, 0x37);
    EXPECT_EQ(log[0].payload.size(), 24u);  // 12 bytes
    EXPECT_EQ(log[0].payload.substr(0, 8), "7f000001");
    EXPECT_EQ(log[1].major, 0x10);
    EXPECT_EQ(log[1].minor, 0x1A);
    for (uint32_t v : {kBpa1, kBpa2}) {
        std::vector<hwsim::RequestRecord> mine;
        for (const auto& r : log)
            if (r.major == 0x80 && r.vport == v) mine.push_back(r);
        ASSERT_EQ(mine.size(), 2u) << v;
        EXPECT_EQ(mine[0].payload, "9c00");
        EXPECT_EQ(mine[1].payload, "9700");
        EXPECT_GE(mine[1].received_ms, mine[0].replied_ms);  // one outstanding per BPA
        EXPECT_GE(mine[0].received_ms, log[1].replied_ms);
    }
    EXPECT_EQ(count_in(kDebugLog, "BPC_QUERY_BPA_POWER shows we are connected to the 0A BPA"), 1u);
    EXPECT_EQ(count_in(kDebugLog, "BPC_QUERY_BPA_POWER shows we are connected to the 0B BPA"), 1u);
}

TEST_F(FaultLogger, OneEventEndToEnd) {
    start_sim();
    start_daemon();
    const std::string line =
        "async bpc 0x301 seq=9 src=1234 cage=255 logid=5 frame=0x012 extdata=300";
    ctl(line);
    ASSERT_TRUE(acked(kBpa1, 9));
    ASSERT_TRUE(entries_at_least(1));
    EXPECT_EQ(requests(kBpa1, "ee0005"), 1u);
    const auto log = sim->request_log();
    size_t ee = 0, ack = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].payload == "ee0005") ee = i;
        if (log[i].payload == "720009") ack = i;
    }
    EXPECT_LT(ee, ack);
    const Entry e = entries().at(0);
    EXPECT_EQ(e.options, 0x300u);
    EXPECT_EQ(e.log_class, 0xBCu);
    EXPECT_EQ(e.type, 0x60u);
    EXPECT_EQ(e.user, 0x00u);
    EXPECT_EQ(e.name, "Frame power");
    EXPECT_EQ(e.text(3),
              "\nEventId=BC600000\nRefcode=101A1234\nRefcodeExt=000000012FF23000\n"
              "MTMS=9458-100*F00123\nserviceClass=S\n");
    EXPECT_EQ(e.text(0xF2), "101A1234 000000012FF23000");
    ASSERT_EQ(e.blocks.size(), 5u);
    for (int id : {0x50, 0x51, 0x52}) ASSERT_EQ(e.block(id)->size(), 128u) << id;
    const Bytes first = *e.block(0x50);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 15), "9458-100*F00123");
    EXPECT_EQ(Bytes(first.begin() + 15, first.begin() + 25),
              (Bytes{0, 0x00, 0xFF, 0x12, 0x00, 0x34, 0x12, 0x1A, 0x10, 0}));
    EXPECT_EQ(std::string(first.begin() + 25, first.begin() + 32), "UNUSED-");
    EXPECT_EQ(data_of(e), pattern(5, 300));

    // The same report again (only the BPC's sequence byte differs).
    ctl(line);
    ASSERT_TRUE(acked(kBpa1, 9, 2));
    EXPECT_EQ(requests(kBpa1, "ee0005"), 1u);
    EXPECT_EQ(entries().size(), 1u);
}

struct EventCase {
    const char* what;
    std::vector<std::string> lines;  // control lines
    uint32_t vport;
    unsigned seq;
    const char* name;  // nullptr: no entry
    unsigned subclass;
    const char* refcodes;  // the 0xF2 block
    const char* primary;   // after the refcode lines
    int log_id;            // -1: no data
    size_t data;
    const char* debug;  // a debug line the case writes, or nullptr
};

// Each case one after the other on one daemon (an event is compared with
// the BPA's previous one).
TEST_F(FaultLogger, EventTable) {
    start_sim();
    start_daemon();
    const EventCase cases[] = {
        {"an event of 11 bytes",
         {"async bpc 0x301 seq=20 src=1111 cage=1 logid=1 len=11"},
         kBpa1,
         20,
         nullptr,
         0,
         nullptr,
         nullptr,
         -1,
         0,
         "BPC asynch msglen: 11 is invalid"},
        {"an event of 81 bytes",
         {"async bpc 0x301 seq=21 src=1111 cage=1 logid=1 len=81"},
         kBpa1,
         21,
         nullptr,
         0,
         nullptr,
         nullptr,
         -1,
         0,
         "BPC asynch msglen: 81 is invalid"},
        {"a cage without a session",
         {"async bpc 0x301 seq=22 src=2201 cage=5 logid=2 extdata=10"},
         kBpa1,
         22,
         "Frame power",
         0x00,
         "101A2201 0000000120520000",
         "MTMS=9458-100*F00123\nserviceClass=S\n",
         2,
         10,
         "No session block for cage: 5.  Will log error with BPA MTMS."},
        {"a server cage",
         {"async bpc 0x301 seq=23 src=2302 cage=2 logid=3 extdata=4"},
         kBpa1,
         23,
         "CEC power",
         0x66,
         "101C2302 0000000120210000",
         "MTMS=7040-681*10ABCD\nserviceClass=SR\n",
         3,
         4,
         nullptr},
        {"an over-long extended-data answer",
         {"async bpc 0x301 seq=24 src=2403 cage=255 logid=4 extdata=1200"},
         kBpa1,
         24,
         "Frame power",
         0x00,
         "101A2403 000000012FF20000",
         "MTMS=9458-100*F00123\nserviceClass=S\n",
         -1,
         0,
         "Highly bogus extended error data length: 1202"},
        {"a NACKed extended-data read",
         {"fault bpastatus 0x22 vport=0x301",
          "async bpc 0x301 seq=25 src=2504 cage=255 logid=6 extdata=50"},
         kBpa1,
         25,
         "Frame power",
         0x00,
         "101A2504 000000012FF20000",
         "MTMS=9458-100*F00123\nserviceClass=S\n",
         -1,
         0,
         "BPA NACKed extended error data read: 0x22"},
        {"an extended-data answer of one byte",
         {"fault shortpass vport=0x301",
          "async bpc 0x301 seq=32 src=3203 cage=255 logid=11 extdata=50"},
         kBpa1,
         32,
         "Frame power",
         0x00,
         "101A3203 000000012FF20000",
         "MTMS=9458-100*F00123\nserviceClass=S\n",
         -1,
         0,
         "Short extended error data answer: 1 bytes"},
        {"SRC 0000 as a BPA's first event",
         {"async bpc 0x302 seq=26 src=0000 cage=255 logid=0"},
         kBpa2,
         26,
         nullptr,
         0,
         nullptr,
         nullptr,
         -1,
         0,
         nullptr},
        {"SRC 1A 00 with cage states",
         {"async bpc 0x301 seq=27 src=1A00 cage=255 logid=7 extdata=8 states=1:0x91,2:0x10"},
         kBpa1,
         27,
         "Frame power",
         0x00,
         "101A1A00 000000012FF20000",
         "MTMS=9458-100*F00123\nserviceClass=S\n",
         7,
         8,
         "BPA shows cage 1 with state 0x91"},
        {"a riser error of a switch cage",
         {"async bpc 0x301 seq=28 src=124A cage=1 logid=8 extdata=16 states=1:0x90,2:0x10"},
         kBpa1,
         28,
         "Riser power",
         0x40,
         "101F124A 0000000120104200",
         "MTMS=9458-SW1*S01201\nserviceClass=S\n",
         8,
         16,
         "BPA shows a new cage state 0x90 (vs old 0x91) for cage 1"},
        {"a switch cage (its name cut to 11 characters)",
         {"async bpc 0x301 seq=29 src=1230 cage=1 logid=9"},
         kBpa1,
         29,
         "Switch powe",
         0x10,
         "101F1230 0000000120103000",
         "MTMS=9458-SW1*S01201\nserviceClass=S\n",
         9,
         0,
         nullptr},
        {"an MTMS with a control byte",
         {"async bpc 0x301 seq=30 src=3001 cage=4 logid=10"},
         kBpa1,
         30,
         "Switch powe",
         0x10,
         "101F3001 0000000120400000",
         "MTMS=N/A\nserviceClass=S\n",
         10,
         0,
         nullptr},
        {"the same error again under a new number",
         {"async bpc 0x301 seq=31 src=3001 cage=4 logid=10"},
         kBpa1,
         31,
         nullptr,
         0,
         nullptr,
         nullptr,
         -1,
         0,
         nullptr},
    };
    size_t logged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& l : c.lines) ctl(l);
        if (c.debug != nullptr) {
            ASSERT_TRUE(debug_has(c.debug)) << c.debug;
        }
        if (c.name == nullptr && c.debug != nullptr) continue;  // refused: nothing to wait for
        ASSERT_TRUE(acked(c.vport, c.seq));
        if (c.name == nullptr) {
            EXPECT_EQ(entries().size(), logged);
            continue;
        }
        ASSERT_TRUE(entries_at_least(++logged));
        const Entry e = entries().at(logged - 1);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.type, 0x60u);
        EXPECT_EQ(e.user, c.subclass);
        EXPECT_EQ(e.text(0xF2), c.refcodes);
        const std::string primary = e.text(3);
        EXPECT_EQ(primary.substr(primary.find("MTMS=")), c.primary);
        EXPECT_EQ(data_of(e), c.log_id < 0 ? Bytes(96, 0) : pattern(uint8_t(c.log_id), c.data));
    }
    // Refused events were never acknowledged.
    EXPECT_EQ(requests(kBpa1, "720014"), 0u);
    EXPECT_EQ(requests(kBpa1, "720015"), 0u);
    EXPECT_TRUE(daemon.running());
}

// Two events of one BPA before the first's extended data: each keeps its
// own, in order; an event that comes while other BPAs' inventory is still
// running is served as any other.
TEST_F(FaultLogger, EventsWaitForTheirOwnExtendedData) {
    start_sim();
    ctl("fault noreply vport=0x302");  // the second BPA's inventory waits for its deadline
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(debug_has("BPC_QUERY_BPA_POWER shows we are connected to the 0A BPA"));
    ctl("fault coalesce async");  // both events in one write
    ctl("async bpc 0x301 seq=31 src=3101 cage=255 logid=11 extdata=20");
    ctl("async bpc 0x301 seq=32 src=3202 cage=1 logid=12 extdata=140");
    ASSERT_TRUE(acked(kBpa1, 31));
    ASSERT_TRUE(acked(kBpa1, 32));
    ASSERT_TRUE(entries_at_least(2));
    const auto e = entries();
    EXPECT_EQ(e[0].text(0xF2), "101A3101 000000012FF20000");
    EXPECT_EQ(data_of(e[0]), pattern(11, 20));
    EXPECT_EQ(e[1].text(0xF2), "101F3202 0000000120100000");
    EXPECT_EQ(data_of(e[1]), pattern(12, 140));
    EXPECT_EQ(count_in(kDebugLog, "Unexpected BPC response"), 0u);
    ASSERT_TRUE(debug_has("Initial queries are complete."));
}

TEST_F(FaultLogger, AFailingEventLogIsNotedAndTheEventAcknowledged) {
    start_sim();
    start_daemon({"XLOG_STANDIN_RC=7"});
    ctl("async bpc 0x301 seq=1 src=1234 cage=255 logid=1 extdata=5");
    ASSERT_TRUE(acked(kBpa1, 1));
    ASSERT_TRUE(debug_has("Error logging failed with rc = 7"));
    ctl("async bpc 0x301 seq=2 src=1235 cage=255 logid=2");
    ASSERT_TRUE(acked(kBpa1, 2));
    EXPECT_TRUE(debug_has("Error logging failed with rc = 7", 2));
    EXPECT_TRUE(daemon.running());
}

// A console registered first is the master: framefaultd writes no BPC
// request until that console leaves.
TEST_F(FaultLogger, OnlyTheMasterWritesRequests) {
    start_sim();
    const int other = qvtest::connect_local(8877);
    ASSERT_GE(other, 0);
    hwsim::Packet reg;
    reg.hdr.major = 0x20;
    reg.hdr.minor = 0x37;
    reg.payload = {127, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0};
    const auto w = reg.wire();
    ASSERT_EQ(write(other, w.data(), w.size()), static_cast<ssize_t>(w.size()));
    ASSERT_TRUE(qvtest::eventually([&] { return sim->registrations().size() == 1; }));
    start_daemon();
    EXPECT_EQ(count_in(kDebugLog, "Registration response shows one of 1 other users is master."),
              1u);
    ctl("async bpc 0x301 seq=40 src=4001 cage=255 logid=1 extdata=4");
    ASSERT_TRUE(debug_has("Not the master client: the event with ID 0x01"));
    EXPECT_EQ(requests(kBpa1, "ee"), 0u);
    EXPECT_EQ(requests(kBpa1, "72"), 0u);
    close(other);
    ASSERT_TRUE(debug_has("This instance is now master"));
    ctl("async bpc 0x301 seq=41 src=4102 cage=255 logid=2 extdata=4");
    ASSERT_TRUE(acked(kBpa1, 41));
    ASSERT_TRUE(entries_at_least(1));
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].text(0xF2).substr(0, 8), "101A4102");
}

// The reader live: an answer in three pieces, an answer announcing more than
// a packet holds (the connection dropped, the daemon reconnects), a
// pass-through answer for a vport without a session (dropped).
TEST_F(FaultLogger, FramingFaultsLive) {
    start_sim();
    start_daemon();
    ctl("fault split 3 vport=0x301");
    ctl("async bpc 0x301 seq=1 src=1234 cage=255 logid=1 extdata=1132");
    ASSERT_TRUE(acked(kBpa1, 1));
    ASSERT_TRUE(entries_at_least(1));
    const Entry e = entries()[0];
    EXPECT_EQ(e.blocks.size(), 2u + 9);
    EXPECT_EQ(data_of(e), pattern(1, 1120));  // data past 1120 bytes is not logged

    ctl("async raw 0x80 0x55 0x999 000001");
    ASSERT_TRUE(debug_has("Pass-through answer for vport 0x00000999 dropped: no session"));

    ctl("fault oversize vport=0x301");
    ctl("async bpc 0x301 seq=2 src=2234 cage=255 logid=2");
    ASSERT_TRUE(debug_has("Dropping the connection to 127.0.0.1:1: bad packet"));
    ASSERT_TRUE(debug_has("Initial queries are complete.", 2));
    EXPECT_TRUE(daemon.running());
    ctl("async bpc 0x301 seq=3 src=3234 cage=255 logid=3");
    ASSERT_TRUE(acked(kBpa1, 3));
    ASSERT_TRUE(entries_at_least(2));
}

// An answer that never comes times out although events arrive every 50 ms:
// the event is logged without its data and the waiting acknowledgements go.
TEST_F(FaultLogger, AWithheldAnswerTimesOutUnderAStreamOfEvents) {
    start_sim();
    start_daemon();
    ctl("fault noreply vport=0x301");
    const std::string line = "async bpc 0x301 seq=50 src=5001 cage=255 logid=20 extdata=30";
    ctl(line);
    std::atomic<bool> done{false};
    std::thread stream([&] {
        while (!done) {
            sim->control(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const bool timed_out = debug_has("Extended error data read for ID 0x14 timed out.");
    done = true;
    stream.join();
    ASSERT_TRUE(timed_out);
    EXPECT_GE(count_in(kDebugLog, "Timeout on session 0 with BPC_PASSTHROUGH_PENDING"), 1u);
    ASSERT_TRUE(entries_at_least(1));
    EXPECT_EQ(data_of(entries()[0]), Bytes(96, 0));
    ASSERT_TRUE(acked(kBpa1, 50, 2));
}

// At most 16 events wait for their data: the oldest is then logged without
// it and acknowledged, the others keep theirs.
TEST_F(FaultLogger, AtMostSixteenEventsWait) {
    start_sim();
    start_daemon();
    ctl("fault noreply vport=0x301");  // the first event's data never comes
    for (unsigned i = 1; i <= 17; ++i)
        ctl("async bpc 0x301 seq=" + std::to_string(i) + " src=10" + hex2(i) +
            " cage=255 logid=" + std::to_string(i) + " extdata=" + std::to_string(i));
    ASSERT_TRUE(debug_has(
        "Events waiting for extended error data on 127.0.0.1:1: 16.  Logging the oldest (ID "
        "0x01) without it."));
    for (unsigned i = 1; i <= 17; ++i) ASSERT_TRUE(acked(kBpa1, i)) << i;
    ASSERT_TRUE(entries_at_least(17));
    const auto e = entries();
    EXPECT_EQ(e[0].text(0xF2).substr(0, 8), "101A1001");
    EXPECT_EQ(data_of(e[0]), Bytes(96, 0));
    for (unsigned i = 2; i <= 17; ++i) {
        char refcode[12];
        snprintf(refcode, sizeof refcode, "101A10%02X", i);
        EXPECT_EQ(e[i - 1].text(0xF2).substr(0, 8), refcode) << i;
        EXPECT_EQ(data_of(e[i - 1]), pattern(static_cast<uint8_t>(i), i)) << i;
    }
}

// An answer to another console's request, copied to this one, is not taken
// for the answer this daemon waits for.
TEST_F(FaultLogger, AnswersToOtherRequestsAreNotTaken) {
    start_sim();
    start_daemon();
    ctl("fault noreply vport=0x301");
    ctl("async bpc 0x301 seq=5 src=5005 cage=255 logid=5 extdata=5");
    ASSERT_TRUE(qvtest::eventually([&] { return requests(kBpa1, "ee0005") == 1; }));
    ctl("async bpc 0x301 seq=6 src=6006 cage=255 logid=6 extdata=6");  // its data is ready too
    const int other = qvtest::connect_local(8877);
    ASSERT_GE(other, 0);
    ctl("fault copy");
    hwsim::Packet req;
    req.hdr.major = 0x80;
    req.hdr.minor = 0x54;
    req.hdr.vport = kBpa1;
    req.payload = {0xEE, 0, 6};
    const auto w = req.wire();
    ASSERT_EQ(write(other, w.data(), w.size()), static_cast<ssize_t>(w.size()));
    ASSERT_TRUE(debug_has("BPC response to a request no longer outstanding ignored"));
    ASSERT_TRUE(entries_at_least(2));  // after the first read's deadline
    const auto e = entries();
    EXPECT_EQ(e[0].text(0xF2).substr(0, 8), "101A5005");
    EXPECT_EQ(data_of(e[0]), Bytes(96, 0));
    EXPECT_EQ(data_of(e[1]), pattern(6, 6));
    close(other);
}

// A registration that fails, comes back empty or never comes, and a BPA
// query that fails: the connection is dropped and, 30 s (scaled) later, the
// daemon registers again.
TEST_F(FaultLogger, RegistrationTroubleReconnects) {
    const struct {
        const char* fault;
        const char* why;
    } cases[] = {{"fault refuse56", "registration failed"},
                 {"fault shortpass", "registration list without entries"},
                 {"fault noreply", "no registration response"},
                 {"fault refuse56 after=1", "BPA query failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        SetUp();
        start_sim();
        ctl(c.fault);
        start_daemon();
        EXPECT_EQ(
            count_in(kDebugLog, std::string("Dropping the connection to 127.0.0.1:1: ") + c.why),
            1u);
        size_t registrations = 0;
        for (const auto& r : sim->request_log()) registrations += r.major == 0x20;
        EXPECT_EQ(registrations, 2u);
        TearDown();
        sim.reset();
    }
}

TEST_F(FaultLogger, TheServerRestarts) {
    start_sim();
    start_daemon();
    sim->stop();
    sim.reset();
    ASSERT_TRUE(debug_has("closed our socket"));
    start_sim();
    ASSERT_TRUE(debug_has("Initial queries are complete.", 2));
    ctl("async bpc 0x301 seq=7 src=7007 cage=255 logid=7 extdata=7");
    ASSERT_TRUE(acked(kBpa1, 7));
    ASSERT_TRUE(entries_at_least(1));
}

TEST_F(FaultLogger, NoBpasUntilOneComesUp) {
    start_sim();
    ctl("async bpadown 0x301");
    ctl("async bpadown 0x302");
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(qvtest::eventually([&] {
        return daemon.out().find("QUERY_BPAS didn't find any vports") != std::string::npos;
    }));
    ctl("async bpaup 0x301");
    ASSERT_TRUE(debug_has("Initial queries are complete."));
    ctl("async bpc 0x301 seq=3 src=3003 cage=255 logid=3");
    ASSERT_TRUE(acked(kBpa1, 3));
    ASSERT_TRUE(entries_at_least(1));
    // The BPA that came up has its own inventory, though its session bears
    // the connection's name.
    EXPECT_NE(entries()[0].text(3).find("MTMS=9458-100*F00123\n"), std::string::npos);
}

// The connection's own session stands for the first BPA of the list: that
// BPA going down leaves the connection, and the other BPA's errors, as
// they are (no new registration, no event missed meanwhile).
TEST_F(FaultLogger, TheFirstBpaGoesDown) {
    start_sim();
    start_daemon();
    ctl("async bpadown 0x301");
    ASSERT_TRUE(debug_has("Got a BPA_DOWN for vport 0x00000301"));
    ctl("async bpc 0x302 seq=12 src=1212 cage=255 logid=12 extdata=40");
    ASSERT_TRUE(acked(kBpa2, 12));
    ASSERT_TRUE(entries_at_least(1));
    EXPECT_EQ(data_of(entries()[0]), pattern(12, 40));
    ctl("async bpaup 0x301");
    ASSERT_TRUE(qvtest::eventually([&] { return requests(kBpa1, "9700") >= 2; }));
    ctl("async bpc 0x301 seq=13 src=1313 cage=255 logid=13 extdata=40");
    ASSERT_TRUE(acked(kBpa1, 13));
    ASSERT_TRUE(entries_at_least(2));
    EXPECT_EQ(data_of(entries()[1]), pattern(13, 40));
    size_t registrations = 0;
    for (const auto& r : sim->request_log()) registrations += r.major == 0x20;
    EXPECT_EQ(registrations, 1u);
}

// A BPA that goes down and up more often than the session table has
// places: its events are still logged with their data, and the daemon
// keeps its size (each bounce's retired session, about 2 kB, is freed).
TEST_F(FaultLogger, ABpaBouncesMoreOftenThanTheTableHolds) {
    start_sim();
    start_daemon();
    long warm_kb = 0;
    for (int i = 0; i < 1000; ++i) {  // the client's table holds 200 sessions
        if (i == 30) warm_kb = rss_kb(daemon.pid());
        const size_t queries = requests(kBpa1, "9700");
        ctl("async bpadown 0x301");
        ctl("async bpaup 0x301");
        ASSERT_TRUE(qvtest::eventually([&] { return requests(kBpa1, "9700") > queries; })) << i;
    }
    ASSERT_GT(warm_kb, 0);
    if (kFreedMemoryReused) {
        EXPECT_LT(rss_kb(daemon.pid()) - warm_kb, 1024);
    }
    ctl("async bpc 0x301 seq=5 src=5005 cage=255 logid=5 extdata=300");
    ASSERT_TRUE(acked(kBpa1, 5));
    ASSERT_TRUE(entries_at_least(1));
    EXPECT_EQ(data_of(entries().back()), pattern(5, 300));
}

// What stands at the debug log's name and is not a file of its own is left
// as it is, and the daemon goes on without its log: a link's target is
// neither emptied nor written, and a FIFO does not hold it up at start.
TEST_F(FaultLogger, TheDebugLogIsWrittenOnlyAsAFileOfItsOwn) {
    const std::string victim = "/var/vyt/framefaultd.victim";
    const struct {
        const char* what;
        void (*make)(const std::string& victim);
    } cases[] = {
        {"symbolic link",
         [](const std::string& v) { std::filesystem::create_symlink(v, kDebugLog); }},
        {"hard link",
         [](const std::string& v) { std::filesystem::create_hard_link(v, kDebugLog); }},
        {"FIFO", [](const std::string&) { ASSERT_EQ(mkfifo(kDebugLog, 0644), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::ofstream(victim) << "kept\n";
        c.make(victim);
        start_sim();
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(qvtest::eventually([&] {
            return requests(kBpa1, "9700") >= 1 && requests(kBpa2, "9700") >= 1;
        })) << daemon.out();
        ctl("async bpc 0x301 seq=4 src=4004 cage=255 logid=4 extdata=40");
        ASSERT_TRUE(acked(kBpa1, 4));
        EXPECT_EQ(qvtest::slurp(victim), "kept\n");
        if (std::string(c.what) == "FIFO") {
            EXPECT_TRUE(std::filesystem::is_fifo(kDebugLog));
        }
        TearDown();
        sim.reset();
        std::error_code ec;
        std::filesystem::remove(victim, ec);
    }
}

// Nor does that BPA missing four answers in a row stop the connection: its
// session breaks, and the other BPA's errors are read and logged as before.
TEST_F(FaultLogger, TheFirstBpaStopsAnswering) {
    start_sim();
    start_daemon();
    // Four events without an error, each only acknowledged: no acknowledgement
    // is answered, each waits for its deadline.
    for (int i = 1; i <= 4; ++i) {
        ctl("fault noreply vport=0x301");
        ctl("async bpc 0x301 seq=" + std::to_string(i) +
            " src=0000 cage=255 logid=" + std::to_string(i));
    }
    ASSERT_TRUE(debug_has("Timeout on session 0 with BPC_PASSTHROUGH_PENDING", 4));
    ASSERT_TRUE(qvtest::eventually([&] {
        return daemon.out().find("Too many timeouts from port 127.0.0.1:1:0.") != std::string::npos;
    })) << daemon.out();
    ctl("async bpc 0x302 seq=12 src=1212 cage=255 logid=12 extdata=40");
    ASSERT_TRUE(acked(kBpa2, 12));
    ASSERT_TRUE(entries_at_least(1));
    EXPECT_EQ(data_of(entries()[0]), pattern(12, 40));
    size_t registrations = 0;
    for (const auto& r : sim->request_log()) registrations += r.major == 0x20;
    EXPECT_EQ(registrations, 1u);
}

// Any argument is refused with the daemon's line; without a hardware server
// it says once that it retries, and registers with its own identity when the
// server comes.
TEST_F(FaultLogger, ArgumentsAndNoServer) {
    ASSERT_TRUE(daemon.start({"-A", "12345"}));
    ASSERT_TRUE(qvtest::eventually([&] {
        const std::string out = daemon.out();
        size_t n = 0;
        for (size_t at = 0;
             (at = out.find("connect( ) to 127.0.0.1:1 failed", at)) != std::string::npos; ++at)
            ++n;
        return n >= 3;
    }));
    const std::string out = daemon.out();
    EXPECT_NE(
        out.find("No command line parms.  framefaultd runs as a daemon collecting and logging "
                 "BPA error info\n"),
        std::string::npos);
    const std::string retry =
        "Socket open to kestrad failed.  Retrying every 30 seconds indefinitely.\n";
    ASSERT_NE(out.find(retry), std::string::npos);
    EXPECT_EQ(out.find(retry, out.find(retry) + 1), std::string::npos);
    start_sim();
    ASSERT_TRUE(debug_has("Initial queries are complete."));
    EXPECT_EQ(sim->request_log().at(0).payload.substr(0, 8), "7f000001");
}

}  // namespace
