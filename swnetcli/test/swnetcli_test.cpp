// swnetcli as a child process in the sandbox: against the fake port-9293
// server (one table of command lines with their output, exit status and the
// requests the server saw), its failures and traces (with the real jotterd),
// its header codec against the daemon's decoder, and a live run against the
// real fabricd on a generated fabric.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "ext_proto.h"
#include "ext_wire.h"
#include "fake_ext_server.h"
#include "qvtest/testsupport.h"

namespace {

namespace fs = std::filesystem;
using fakeext::Answer;
using fakeext::bytes;
using fakeext::cat;
using fakeext::loc;
using fakeext::word;
using qvtest::RunResult;

constexpr const char* SWNETCLI = QV_BIN_DIR "/swnetcli";
constexpr const char* UCODE_DIR = "/var/vyt/correctiveservice/adapter";
// The usual scale: the 60 s receive limit is 6 s and the pause between
// tries 0.2 s.
constexpr double SCALE = 0.1;

const std::string USAGE = qvtest::slurp(QV_SOURCE_DIR "/swnetcli/test/golden/usage.txt");

RunResult swnetcli(const std::vector<std::string>& args, double scale = SCALE) {
    std::vector<std::string> argv{SWNETCLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::run(argv, {"QV_TIME_SCALE=" + std::to_string(scale)});
}

std::string zeros(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "\\0";
    return s;
}

// A 30-byte package text as the manager sends it.
std::vector<uint8_t> package(const std::string& text) {
    std::vector<uint8_t> b(text.begin(), text.end());
    b.resize(30, 0);
    return b;
}

// A DCA answer: return code 0, the status word (big-endian), then `rest`.
Answer dca(uint32_t status, std::vector<uint8_t> rest = {}) {
    std::vector<uint8_t> b;
    fakeext::put32(b, 0);
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(status >> s));
    b.insert(b.end(), rest.begin(), rest.end());
    return bytes(b);
}

Answer ucode_entries(std::initializer_list<std::tuple<int32_t, int32_t, std::string>> entries) {
    std::vector<uint8_t> b;
    for (const auto& [frame, cage, ts] : entries) {
        fakeext::put32(b, uint32_t(frame));
        fakeext::put32(b, uint32_t(cage));
        for (size_t i = 0; i < 8; ++i) b.push_back(i < ts.size() ? uint8_t(ts[i]) : 0);
    }
    return bytes(b);
}

Answer cut(Answer a, int n) {
    a.cut = n;
    return a;
}

Answer declared(Answer a, int length) {
    a.length = length;
    return a;
}

struct Canned {
    uint8_t code;
    Answer answer;
    std::string address = "";
};

class FakeServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(server.start(&why)) << why;
        std::error_code ec;
        fs::create_directories(UCODE_DIR, ec);
        for (const auto& e : fs::directory_iterator(UCODE_DIR)) fs::remove(e.path(), ec);
    }
    void answer(const std::vector<Canned>& canned) {
        server.clear();
        for (const Canned& c : canned) server.on(c.code, c.answer, c.address);
    }
    // The requests of the run, once the server has served them all.
    std::vector<std::string> requests() {
        EXPECT_TRUE(server.settle());
        return server.summaries();
    }

    fakeext::Server server;
};

// The registration list: A (the master, the local host), B ("qvremote"),
// then C ("qvconsole3").
const std::vector<uint8_t> A = fakeext::console("127.0.0.1", 100, 1);
const std::vector<uint8_t> B = fakeext::console("127.0.0.2", 200, 2);
const std::vector<uint8_t> C = fakeext::console("127.0.0.3", 300, 3);
const std::vector<uint8_t> NAMELESS = fakeext::console("127.0.0.4", 400, 4);

const std::vector<uint8_t> LINK1 = fakeext::link(loc(1, 2, 3), 4, loc(1, 3, 6), 5, 0, 7, 0x80);
const std::vector<uint8_t> LINK2 =
    fakeext::link(loc(4095, 255, 15, 0, 1, 7), 7, loc(9, 8, 1, 0, 1, 7), 0, 255, 12, 0);
const std::string LINE1 = "1 2 3 4 0 5 6 1 3 7 0x80\n";
const std::string LINE2 = "4095 255 15 7 255 0 1 9 8 12 0x0\n";

struct Row {
    std::vector<std::string> args;
    std::vector<Canned> canned;
    std::string out;  // "usage": the usage text
    int status;
    std::vector<std::string> log;
    std::function<void()> prepare = {};
};

void ucode_file(const std::string& name, const std::string& content) {
    std::ofstream(std::string(UCODE_DIR) + "/" + name) << content;
}

// Every command line against the fake server: what it prints, its exit
// status and what the server was sent.  Every request starts from the
// initial header: the replies carry values in the fields the client ignores,
// and no request may carry them on.
TEST_F(FakeServerTest, CommandLines) {
    const std::string loc30(30, 'x');
    const std::string led56 = "127.0.0.1 56 loc=0x1020 len=30 payload=\"" + zeros(30) + "\"";
    std::vector<uint8_t> list116;
    for (int i = 0; i < 116; ++i) list116.push_back(uint8_t('A' + i % 26));
    const std::string chars116(list116.begin(), list116.end());
    const std::vector<uint8_t> env = {1, 2, 0, 16, 0, 3, 0,  4,  0,  5,  0,
                                      6, 0, 7, 0,  8, 9, 10, 11, 12, 13, 14};
    // An entry without a name is skipped.
    const std::vector<Canned> consoles = {{231, bytes(cat({A, B, NAMELESS, C}))},
                                          {232, word(7), "127.0.0.1"},
                                          {232, word(3), "127.0.0.2"},
                                          {232, word(5), "127.0.0.3"}};
    const std::string diag = " 232 loc=0x1023 u2=4";

    const Row rows[] = {
        // ---------------------------------------------------------------- usage
        {{}, {}, "usage", 1, {}},
        {{"dump"}, {}, "usage", 1, {}},
        {{"vnm"}, {}, "usage", 1, {}},
        {{"dump", "-f", "1"}, {}, "usage", 1, {}},
        {{"bogus", "-d"}, {}, "usage", 1, {}},
        {{"dump", "-d", "-Z"}, {}, "usage", 1, {}},
        {{"pwr", "-E", "-f"}, {}, "usage", 1, {}},
        {{"pwr", "-S", "2", "-f", "1", "-c", "3"}, {}, "usage", 1, {}},
        {{"pwr", "-S", "1", "-f", "1", "-c", "-3"}, {}, "usage", 1, {}},
        // A frame or cage beyond its field would name another board (4097
        // is frame 1 cut to 12 bits, 257 cage 1 cut to 8).
        {{"pwr", "-S", "0", "-f", "4097", "-c", "1"}, {}, "usage", 1, {}},
        {{"pwr", "-E", "-f", "1", "-c", "257"}, {}, "usage", 1, {}},
        {{"diag", "-f", "4097", "-c", "2", "-h", "3", "-p", "4"}, {}, "usage", 1, {}},
        {{"led", "-C", "GetIdentifyState", "-f", "4096", "-c", "2"}, {}, "usage", 1, {}},
        {{"led", "-C", "SetIdentifyState", "-f", "1", "-c", "258", "-S", "1"}, {}, "usage", 1, {}},
        {{"diag", "-f", "1", "-c", "2", "-h", "8", "-p", "4"}, {}, "usage", 1, {}},
        {{"diag", "-f", "1", "-c", "2", "-h", "3", "-p", "8"}, {}, "usage", 1, {}},
        {{"diag", "-t", "8", "-f", "1", "-c", "2", "-h", "3", "-p", "4"}, {}, "usage", 1, {}},
        {{"led", "-C", "GetIdentifyState", "-c", "2"}, {}, "usage", 1, {}},
        {{"led", "-f", "1", "-c", "2"}, {}, "usage", 1, {}},
        {{"led", "-C", "GetIdentity", "-f", "1", "-c", "2"}, {}, "usage", 1, {}},
        {{"led", "-C", "SetIdentifyState", "-f", "1", "-c", "2", "-L", loc30}, {}, "usage", 1, {}},
        {{"adptucode", "-D", "1,2"}, {}, "usage", 1, {}},
        {{"adptucode", "-D", "1,2", "-T", "../x"}, {}, "usage", 1, {}},
        {{"adptucode", "-D", "1,2", "-T", "a/b"}, {}, "usage", 1, {}},
        {{"adptucode", "-D", "1,2", "-T", std::string(23, 'T')}, {}, "usage", 1, {}},
        {{"adptucode", "-D", std::string(1425, '1'), "-T", std::string(22, 'T')},
         {},
         "usage",
         1,
         {}},
        // vnm without -k, -s or -I sends nothing.
        {{"vnm", "-w", "1"}, {}, "", 0, {}},

        // ---------------------------------------------------------------- dumps
        {{"dump", "-l"}, {{225, bytes(cat({LINK1, LINK2}))}}, LINE1 + LINE2, 0, {"127.0.0.1 225"}},
        {{"dumpx", "-l"}, {{225, bytes(LINK1)}}, LINE1, 0, {"127.0.0.1 225"}},
        {{"dump", "-d", "-l"}, {{225, bytes(LINK1)}}, LINE1, 0, {"127.0.0.1 225"}},
        // 30 bytes: one record; the two more are not read.
        {{"dump", "-l"}, {{225, bytes(cat({LINK1, {0xAA, 0xBB}}))}}, LINE1, 0, {"127.0.0.1 225"}},
        {{"dump", "-l"}, {{225, fakeext::header_only()}}, "", 0, {"127.0.0.1 225"}},
        {{"dump", "-d"},
         {{224, bytes(cat({fakeext::device(loc(3, 1, 2, 0, 1), 0x1a, 5, 0),
                           fakeext::device(loc(7, 9, 0, 1, 1, 2), 0, 6, 0xdead),
                           fakeext::device(loc(7, 9, 1, 2), 0xffffffff, 7, 1)}))}},
         "3 1 SW_CHIP 2 0x1a 0 1 5 0x0\n7 9 SMA 0 0x0 2 1 6 0xdead\n7 9 SW_CHIP 1 0xffffffff 0 0 7 "
         "0x1\n",
         0,
         {"127.0.0.1 224"}},
        {{"dump", "-n"},
         {{226, bytes(cat({fakeext::network(0, 2, 0, 4, 8, 16), fakeext::network(1, 1, 0, 2, 4, 8),
                           fakeext::network(0, 2, 1, 4, 8, 16)}))}},
         "0 2 0 4 8 16 1 4 8 16\n1 1 0 2 4 8 \n",
         0,
         {"127.0.0.1 226"}},
        // Not ready (52) and too large (53): the code is the status.
        {{"dump", "-d"}, {{224, word(52)}}, "", 52, {"127.0.0.1 224"}},
        {{"dump", "-l"}, {{225, word(52)}}, "", 52, {"127.0.0.1 225"}},
        {{"dump", "-n"}, {{226, word(52)}}, "", 52, {"127.0.0.1 226"}},
        {{"adptucode", "-P"}, {{243, word(52)}}, "", 52, {"127.0.0.1 243"}},
        {{"dump", "-l"}, {{225, word(53)}}, "", 53, {"127.0.0.1 225"}},
        {{"adptucode", "-P"},
         {{243, ucode_entries({{2, 1, "T1"}, {-1, 3, "ABCDEFGH"}})}},
         "2 1 T1\n-1 3 ABCDEFGH\n",
         0,
         {"127.0.0.1 243"}},
        {{"adptucode", "-P"}, {{243, fakeext::header_only()}}, "", 0, {"127.0.0.1 243"}},

        // ---------------------------------------------------------------- power, LEDs
        {{"pwr", "-S", "1", "-f", "2", "-c", "5"},
         {{228, word(0)}},
         "0",
         0,
         {"127.0.0.1 228 loc=0x2050"}},
        {{"pwr", "-S", "0", "-f", "2", "-c", "5"},
         {{229, word(51)}},
         "51",
         0,
         {"127.0.0.1 229 loc=0x2050"}},
        {{"pwr", "-S", "1", "-E", "-f", "1", "-c", "3"},
         {{230, bytes(env)}},
         "258 5 3 7 9\n16 6 4 8 10\n11 12 13 14",
         0,
         {"127.0.0.1 230 loc=0x1030"}},
        {{"led", "-C", "GetIdentifyStateNow", "-f", "1", "-c", "2"},
         {{56, dca(0x10a, {15})}},
         "10a:f\n",
         0,
         {led56}},
        {{"led", "-C", "GetIdentifyState", "-f", "1", "-c", "2"},
         {{56, word(51)}},
         "51\n",
         0,
         {led56}},
        {{"led", "-C", "SetIdentifyState", "-f", "1", "-c", "2", "-S", "1", "-L", "U78A0.001-P1"},
         {{55, dca(0, {1})}},
         "0:1\n",
         0,
         {"127.0.0.1 55 loc=0x1020 u1=1 len=30 payload=\"U78A0.001-P1" + zeros(18) + "\""}},
        {{"led", "-C", "GetIdentifyList", "-f", "1", "-c", "2", "-R", "3"},
         {{54, dca(0xabcdef01, list116)}},
         "abcdef01:" + chars116 + "\n",
         0,
         {"127.0.0.1 54 loc=0x1020 u2=3 sent=100"}},
        {{"led", "-C", "IsSystemAttentionSupported", "-f", "-5", "-c", "2"},
         {{49, dca(7)}},
         "7:2\n",
         0,
         {"127.0.0.1 49 loc=0xffb020 sent=100"}},
        {{"led", "-C", "GetSystemAttentionList", "-f", "1", "-c", "2"},
         {{50, dca(0)}},
         "0:0\n",
         0,
         {"127.0.0.1 50 loc=0x1020 sent=100"}},
        {{"led", "-C", "SetSystemAttentionState", "-f", "1", "-c", "2", "-S", "258"},
         {{51, dca(1, {2})}},
         "1:2\n",
         0,
         {"127.0.0.1 51 loc=0x1020 u1=2 sent=100"}},

        // ---------------------------------------------------------------- consoles
        {{"diag", "-f", "1", "-c", "2", "-h", "3", "-p", "4"},
         consoles,
         "7",
         7,
         {"127.0.0.1 231", "127.0.0.2" + diag, "127.0.0.3" + diag, "127.0.0.1" + diag}},
        // The master's code is the status, in its low 8 bits.
        {{"diag", "-t", "5", "-f", "1", "-c", "2", "-h", "0", "-p", "1"},
         {{231, bytes(cat({A, NAMELESS, B}))}, {237, word(300), "127.0.0.1"}, {237, word(0)}},
         "300",
         300 & 0xFF,
         {"127.0.0.1 231", "127.0.0.2 237 loc=0x1020 u2=1", "127.0.0.1 237 loc=0x1020 u2=1"}},
        // A master without a name: nothing is sent and the list is not asked
        // again (a connection was made).
        {{"diag", "-f", "1", "-c", "2", "-h", "3", "-p", "4"},
         {{231, bytes(cat({NAMELESS, A}))}},
         "50\n",
         50,
         {"127.0.0.1 231"}},
        {{"diag", "-f", "1", "-c", "2", "-h", "3", "-p", "4"},
         {{231, fakeext::header_only()}},
         "50\n",
         50,
         {"127.0.0.1 231"}},
        {{"dump", "-H"},
         {{231, bytes(cat({A, B, NAMELESS, C}))},
          {241, bytes(package("ZybVyt.SNM-1.4.2-7\n")), "127.0.0.1"},
          {241, bytes(package("ZybVyt.SNM-1.4.1-2\n")), "127.0.0.2"},
          {241, bytes(package(std::string(30, 'p'))), "127.0.0.3"}},
         "2130706433 100 1 ZybVyt.SNM-1.4.2-7\n2130706434 200 2 ZybVyt.SNM-1.4.1-2\n"
         "2130706436 400 4 2130706435 300 3 " +
             std::string(30, 'p'),
         0,
         {"127.0.0.1 231", "127.0.0.1 241", "127.0.0.2 241", "127.0.0.3 241"}},
        {{"dump", "-H"}, {{231, fakeext::header_only()}}, "", 0, {"127.0.0.1 231"}},

        // ---------------------------------------------------------------- microcode
        {{"adptucode", "-D", "1,2", "-T", "T1"},
         {{231, bytes(cat({A, B}))}, {242, word(0)}},
         "0\n",
         0,
         {"127.0.0.1 231", "127.0.0.1 242 len=7 payload=\"1,2|T1|\""},
         [] { ucode_file("T1.ucode", "image"); }},
        // To the master only, which answers 51; an empty CEC list is sent.
        {{"adptucode", "-D", "", "-T", "T1.2_b-3"},
         {{231, bytes(cat({B, A}))}, {242, word(51)}},
         "51\n",
         0,
         {"127.0.0.1 231", "127.0.0.2 242 len=10 payload=\"|T1.2_b-3|\""},
         [] { ucode_file("T1.2_b-3.ucode", "image"); }},
        // A missing or empty file: 55, and nothing written on the
        // connection to the master.
        {{"adptucode", "-D", "1,2", "-T", "T1"},
         {{231, bytes(A)}, {242, word(0)}},
         "55\n",
         55,
         {"127.0.0.1 231", "127.0.0.1 -"}},
        {{"adptucode", "-D", "1,2", "-T", "T1"},
         {{231, bytes(A)}, {242, word(0)}},
         "55\n",
         55,
         {"127.0.0.1 231", "127.0.0.1 -"},
         [] { ucode_file("T1.ucode", ""); }},

        // ---------------------------------------------------------------- manager
        {{"vnm", "-k"}, {{227, word(0)}}, "0\n", 0, {"127.0.0.1 227"}},
        {{"vnm", "-k", "-s"},
         {{227, word(0)}, {183, fakeext::header_only()}},
         "0\n0\n",
         0,
         {"127.0.0.1 227", "127.0.0.1 183"}},
        {{"vnm", "-I"},
         {{160, fakeext::header_only()}},
         "0\n",
         0,
         {"127.0.0.1 160 loc=0xffffffff vport=0xffffffff id=255 u2=255"}},
        {{"vnm", "-I", "-w", "1",  "-e", "1",  "-y", "2",  "-f", "3",  "-c",
          "4",   "-h", "5",  "-p", "6",  "-q", "3",  "-r", "1",  "-i", "77"},
         {{160, fakeext::header_only()}},
         "0\n",
         0,
         {"127.0.0.1 160 loc=0x32003045 vport=0x4d id=3 u1=1 u2=6"}},

        // ---------------------------------------------------------------- cut short
        // The connection ends after 20 header bytes: one try, nothing printed.
        {{"dump", "-d"}, {{224, cut(word(0), 20)}}, "", 50, {"127.0.0.1 224"}},
        {{"pwr", "-S", "1", "-f", "2", "-c", "5"},
         {{228, cut(word(0), 72)}},
         "50\n",
         50,
         {"127.0.0.1 228 loc=0x2050"}},
        {{"dump", "-l"},
         {{225, cut(bytes(cat({LINK1, LINK2})), 70 + 40)}},
         "",
         50,
         {"127.0.0.1 225"}},
        {{"led", "-C", "GetIdentifyState", "-f", "1", "-c", "2"},
         {{56, cut(dca(0x10a, {15}), 70 + 6)}},
         "50\n",
         50,
         {led56}},
        {{"dump", "-H"},
         {{231, cut(declared(bytes(cat({A, B})), 24), 70 + 12)}},
         "",
         50,
         {"127.0.0.1 231"}},
    };

    for (const Row& row : rows) {
        std::string line;
        for (const auto& a : row.args) line += " " + a.substr(0, 40);
        SCOPED_TRACE("swnetcli" + line);
        answer(row.canned);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(UCODE_DIR)) fs::remove(e.path(), ec);
        if (row.prepare) row.prepare();
        RunResult r = swnetcli(row.args);
        EXPECT_EQ(r.out, row.out == "usage" ? USAGE : row.out);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(requests(), row.log);
        for (const auto& req : server.log()) EXPECT_EQ(req.changed_fields(), "") << req.summary();
    }
}

// A trace line of jotterd's file: the application time stamp, the entity
// and the message.
struct Traced {
    double at = 0;
    std::string entity, message;
};

std::vector<Traced> traces() {
    std::vector<Traced> out;
    for (const std::string& l : qvtest::read_lines(qvtest::kTraceFile)) {
        long sec = 0, usec = 0;
        char level[32], entity[64];
        if (l.empty() || l[0] == '#' ||
            std::sscanf(l.c_str(), "%ld.%ld %*s %31s %63s", &sec, &usec, level, entity) != 4)
            continue;
        const size_t a = l.find('"'), b = l.rfind("\" ");
        if (a == std::string::npos || b == std::string::npos || b <= a) continue;
        out.push_back({double(sec) + double(usec) / 1e6, entity, l.substr(a + 1, b - a - 1)});
    }
    return out;
}

size_t count_traced(const std::string& entity, const std::string& part) {
    size_t n = 0;
    for (const Traced& t : traces())
        n += t.entity == entity && t.message.find(part) != std::string::npos;
    return n;
}

// The client's traces reach jotterd: what the user typed as text (never as a
// format), a transfer's bytes in hexadecimal up to the message's 127
// characters.  Without the trace daemon the same command prints, sends and
// ends the same.
TEST_F(FakeServerTest, TracesReachTheDaemonAndItsAbsenceChangesNothing) {
    const std::vector<Canned> canned = {{231, bytes(A)}, {242, word(0)}, {53, dca(1)}};
    const std::vector<std::string> change = {"adptucode", "-D", "%s%n%s", "-T", "T1"};
    const std::vector<std::string> led = {"led", "-C", "IsIdentifySupported", "-f", "1", "-c", "2"};
    ucode_file("T1.ucode", "image");
    answer(canned);
    RunResult alone = swnetcli(change), alone_led = swnetcli(led);
    const std::vector<std::string> sent = requests();
    EXPECT_EQ(alone.out, "0\n");
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone_led.out, "1:2\n");

    qvtest::Jotterd jotterd;
    answer(canned);
    RunResult traced = swnetcli(change), traced_led = swnetcli(led);
    EXPECT_EQ(traced.out, alone.out);
    EXPECT_EQ(traced.status, alone.status);
    EXPECT_EQ(traced_led.out, alone_led.out);
    EXPECT_EQ(requests(), sent);

    EXPECT_TRUE(qvtest::eventually([] {
        return count_traced("ExtClnt::changeAdapterUcode",
                            "ExtClnt::changeAdapterUcode: write %s%n%s|T1| to server") == 1;
    }));
    EXPECT_EQ(count_traced("swnetcli::processAdapterUcode",
                           "Got command to process adapter ucode level "),
              1u);
    // The LED request's 100 bytes: 14 groups of four bytes and one digit.
    std::vector<std::string> hex;
    ASSERT_TRUE(qvtest::eventually([&] {
        hex.clear();
        for (const Traced& t : traces())
            if (t.entity == "ExtClnt::writen" && t.message.rfind("78563412 ", 0) == 0)
                hex.push_back(t.message);
        return hex.size() == 3;  // the list, the change, the LED request
    }));
    EXPECT_EQ(hex[2].size(), 127u) << hex[2];
    EXPECT_EQ(hex[2].substr(0, 45), "78563412 01000000 00000000 00000000 ffffffff ");
    EXPECT_EQ(hex[2].back(), '0');
}

// No server: the dispatch runs three times, a scaled 2 s apart, then "50"
// (not for a dump) and status 50.
TEST_F(FakeServerTest, NoServerIsTriedThreeTimes) {
    server.stop();
    qvtest::Jotterd jotterd;
    const double scale = 0.05;
    const std::string refused = "ExtClnt::connectToServer Failed during connect(), errno = 111";
    RunResult led = swnetcli({"led", "-C", "GetIdentifyState", "-f", "1", "-c", "2"}, scale);
    EXPECT_EQ(led.out, "50\n");
    EXPECT_EQ(led.status, 50);
    std::vector<double> at;
    ASSERT_TRUE(qvtest::eventually([&] {
        at.clear();
        for (const Traced& t : traces())
            if (t.message == refused) at.push_back(t.at);
        return at.size() == 3;
    })) << at.size();
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 2 * scale * 0.99) << i;

    RunResult dump = swnetcli({"dump", "-l"}, scale);
    EXPECT_EQ(dump.out, "");
    EXPECT_EQ(dump.status, 50);
    EXPECT_TRUE(
        qvtest::eventually([&] { return count_traced("ExtClnt::connectToServer", refused) == 6; }));
}

// A server that takes the request and never answers: given up after the
// scaled 60 s receive limit, not tried again.
TEST_F(FakeServerTest, ASilentServerIsGivenUpAfterTheReceiveLimit) {
    Answer silent;
    silent.silent = true;
    answer({{228, silent}});
    const double scale = 0.02;
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = swnetcli({"pwr", "-S", "1", "-f", "2", "-c", "5"}, scale);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.out, "50\n");
    EXPECT_EQ(r.status, 50);
    EXPECT_GE(took, 60 * scale);
    EXPECT_EQ(requests(), std::vector<std::string>{"127.0.0.1 228 loc=0x2050"});
}

// A running program of ours by its name, -1 when there is none.
pid_t running(const std::string& name) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm = qvtest::slurp(e.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return static_cast<pid_t>(std::stol(pid));
    }
    return -1;
}

TEST_F(FakeServerTest, TheClientsEndSendsEachRequestAsItIsWritten) {
    Answer silent;
    silent.silent = true;
    answer({{228, silent}});
    // Unanswered, swnetcli waits a minute at this scale: it is ended here
    // once its end of the connection has been looked at.
    std::thread client([] { swnetcli({"pwr", "-S", "1", "-f", "2", "-c", "5"}, 1.0); });
    pid_t pid = -1;
    EXPECT_TRUE(qvtest::eventually([&] {
        pid = running("swnetcli");
        return pid > 0 && qvtest::tcp_nodelay(pid, 0, 9293) == std::vector<bool>{true};
    })) << "swnetcli "
        << pid;
    if (pid > 0) kill(pid, SIGKILL);
    client.join();
}

// The client's header, as the daemon's decoder reads it, and the daemon's
// header as the client reads it: every field in its place.
TEST(HeaderCodec, ClientAndDaemonAgreeOnEveryField) {
    swnet::Header h;
    EXPECT_EQ(h.msgstart, 0x12345678u);
    uint8_t wire[swnet::HEADER_SIZE];
    h = {};
    h.msgstart = 0x01020304;
    h.msgopcode = 0x0506;
    h.msgstate = 0x0708;
    h.tid = 0x090a0b0c;
    h.tseq = 0x0d0e;
    h.tnum = 0x0f10;
    h.clientfd = -2;
    h.user1 = 0x11121314;
    h.retry = 0x1516;
    h.busytry = 0x1718;
    h.life_sec = 0x191a1b1c;
    h.life_usec = 0x1d1e1f20;
    h.returncode = -53;
    h.hw.start = 0x21222324;
    h.hw.major = 0x25;
    h.hw.minor = 0x26;
    h.hw.length = 0x2728;
    h.hw.vport = 0x292a2b2c;
    h.hw.cageid = 0x2d;
    h.hw.reserved1 = 0x2e;
    h.hw.seqnum = 0x2f303132;
    h.hw.loc = 0x33343536;
    h.hw.ip = 0x37383940;
    h.hw.msgtype = 0x41;
    h.hw.id = 0x42;
    h.hw.user1 = 0x43;
    h.hw.user2 = 0x44;
    h.encode(wire);
    const ext::Head d = ext::Head::decode(wire);
    EXPECT_EQ(uint32_t(d.msgstart), h.msgstart);
    EXPECT_EQ(uint16_t(d.msgopcode), h.msgopcode);
    EXPECT_EQ(uint16_t(d.msgstate), h.msgstate);
    EXPECT_EQ(uint32_t(d.tid), h.tid);
    EXPECT_EQ(uint16_t(d.tseq), h.tseq);
    EXPECT_EQ(uint16_t(d.tnum), h.tnum);
    EXPECT_EQ(d.clientfd, h.clientfd);
    EXPECT_EQ(uint32_t(d.user1), h.user1);
    EXPECT_EQ(uint16_t(d.retry), h.retry);
    EXPECT_EQ(uint16_t(d.busytry), h.busytry);
    EXPECT_EQ(d.life.tv_sec, h.life_sec);
    EXPECT_EQ(d.life.tv_usec, h.life_usec);
    EXPECT_EQ(d.returncode, h.returncode);
    EXPECT_EQ(d.hw.start, h.hw.start);
    EXPECT_EQ(d.hw.major, h.hw.major);
    EXPECT_EQ(d.hw.minor, h.hw.minor);
    EXPECT_EQ(d.hw.length, h.hw.length);
    EXPECT_EQ(d.hw.vport, h.hw.vport);
    EXPECT_EQ(d.hw.cageid, h.hw.cageid);
    EXPECT_EQ(d.hw.reserved1, h.hw.reserved1);
    EXPECT_EQ(d.hw.seqnum, h.hw.seqnum);
    EXPECT_EQ(d.hw.loc.to_u32(), h.hw.loc);
    EXPECT_EQ(d.hw.ip, h.hw.ip);
    EXPECT_EQ(d.hw.msgtype, h.hw.msgtype);
    EXPECT_EQ(d.hw.id, h.hw.id);
    EXPECT_EQ(d.hw.user1, h.hw.user1);
    EXPECT_EQ(d.hw.user2, h.hw.user2);

    // Back: the daemon's encoding of the same fields is the same bytes.
    uint8_t again[swnet::HEADER_SIZE];
    d.encode(again);
    EXPECT_EQ(std::vector<uint8_t>(again, again + 70), std::vector<uint8_t>(wire, wire + 70));
    const swnet::Header back = swnet::Header::decode(again);
    uint8_t third[swnet::HEADER_SIZE];
    back.encode(third);
    EXPECT_EQ(std::vector<uint8_t>(third, third + 70), std::vector<uint8_t>(wire, wire + 70));
}

}  // namespace
