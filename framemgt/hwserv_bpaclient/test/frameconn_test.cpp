// HwServrComm and BpcCmd against the hardware-server simulator on 8877:
// the answers a class client must cope with, made by the simulator's faults.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "frameconn/HwServrComm.h"
#include "frameops/BpcCmd.h"
#include "hwsim/simulator.h"
#include "qv/coding.h"
#include "qv/timescale.h"
#include "qvtest/testsupport.h"

namespace {

constexpr unsigned long kBpa = 0x101;

const char* const kScenario =
    "bpa vport=0x101 frame=5 mtms=ABCD-123*SER0042\n"
    "bpa vport=0x102 frame=6\n"
    "fru bpa=0x101 cage=2 id=0x90 type=C\n"
    // Positions 0 to 2: a switch cage, a server cage with EBCDIC model
    // digits (F0 F0 F1), a cage with no text.
    "cage bpa=0x101 type=0x20 mtms=7045-SW4A100001 power=1 owner=255\n"
    "cage bpa=0x101 type=0x10 raw=414243442DF0F0F15345523030343200 power=2 owner=1\n"
    "cage bpa=0x101 type=0x30 power=3 owner=2\n"
    "cage bpa=0x102 type=0x10 mtms=9119-590CEC0001\n"
    "console ip=10.0.0.1 mtms=7315-C01*HMC0001 bpas=0x101,0x102\n";

// A scenario with no BPA and no console: every list is empty.
const char* const kEmpty = "# nothing\n";

class ClassClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The client's 120 s answer limit becomes 60 s: a deadline that an
        // answer on its way never meets, however busy the machine (a split
        // answer alone spreads its header over almost 0.9 s).  The no-answer
        // case runs on its own with a short limit (frameconn_noreply_test).
        setenv("QV_TIME_SCALE", "0.5", 0);
    }
    void start_sim(const char* text = kScenario) {
        std::istringstream in(text);
        std::string err;
        auto scn = hwsim::Scenario::parse(in, &err);
        ASSERT_TRUE(scn.has_value()) << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        ASSERT_EQ(sim->listen(8877), 8877);
        sim->start();
    }
    void SetUp() override { start_sim(); }
    void TearDown() override {
        if (sim) sim->stop();
    }
    void fault(const std::string& f) { ASSERT_EQ(sim->control("fault " + f), "OK\n"); }
    // The payloads of the BPA commands the simulator saw, in order.
    std::vector<std::string> bpa_commands() {
        std::vector<std::string> v;
        for (const auto& r : sim->request_log())
            if (r.major == 0x80) v.push_back(r.payload);
        return v;
    }
    std::unique_ptr<hwsim::Simulator> sim;
};

// 15 bytes of the frame EEPROM: a 17-byte pass-through answer.
const unsigned char kEeprom15[] = {0x31, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x0F};

std::string bytes(const unsigned char* p, size_t n) {
    return p == nullptr ? std::string("(null)") : std::string(reinterpret_cast<const char*>(p), n);
}

TEST_F(ClassClient, EdgeCasesOfTheAnswers) {
    struct Case {
        const char* name;
        const char* fault;  // nullptr: none
        int rc;
        const char* data;  // expected response data, nullptr: a null result
    };
    const Case cases[] = {
        {"good 17-byte answer", nullptr, 0, "ABCD-123*SER0042"},
        {"BPC in boot mode", "bpastatus 0x53", 0x53, "ABCD-123*SER0042"},
        {"answer in pieces", "split 7", 0, "ABCD-123*SER0042"},
        {"failure answer of 6 bytes", "shortfail", HWS_BAD_REPLY, nullptr},
        {"another request's correlator", "badseq", HWS_BAD_REPLY, nullptr},
        {"pass-through answer of 1 byte", "shortpass", HWS_BAD_REPLY, nullptr},
        {"server error, 4 bytes", "error 1009", 1009, nullptr},
        // A failure answer is never a success, whatever code it carries.
        {"failure answer with code 0", "error 0", HWS_BAD_REPLY, nullptr},
    };
    HwServrComm c;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.fault) fault(k.fault);
        int rc = -1;
        unsigned char* d = c.retriveBpaPassThruCmd(&rc, kBpa, 255, true, kEeprom15, 7);
        EXPECT_EQ(rc, k.rc);
        if (k.data == nullptr) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(c.getPayload(), nullptr);  // no payload left from before
        } else {
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(c.getPayloadLength(), 17u);
            EXPECT_EQ(d, c.getPayload() + 2);
            EXPECT_EQ(bytes(d, 8) + "*" + bytes(d + 8, 7), k.data);
        }
        // A refused answer is taken off the stream whole: the next request
        // on the same connection gets its own answer.
        int rc2 = -1;
        EXPECT_NE(c.retriveBpaPassThruCmd(&rc2, kBpa, 255, true, kEeprom15, 7), nullptr);
        EXPECT_EQ(rc2, 0);
    }

    // The class client and the server's side of its connection send each
    // message as it is written.
    EXPECT_EQ(qvtest::tcp_nodelay(0, 0, 8877), std::vector<bool>{true});
    EXPECT_EQ(qvtest::tcp_nodelay(0, 8877, 0), std::vector<bool>{true});

    // A failure answer of exactly 4 bytes: the server's own code (1003, a
    // vport it does not know).
    int rc = -1;
    EXPECT_EQ(c.retriveBpaPassThruCmd(&rc, 0x777, 255, true, kEeprom15, 7), nullptr);
    EXPECT_EQ(rc, 1003);

    // Answers split header and payload alike, assembled byte-exact.
    rc = -1;
    unsigned char* whole = c.retriveBpaList(&rc);
    ASSERT_NE(whole, nullptr);
    const std::string expect = bytes(whole, c.getPayloadLength());
    EXPECT_EQ(expect, std::string("\x01\x01\0\0\x02\x01\0\0", 8));
    for (int pieces : {2, 5, 20, 38}) {
        fault("split " + std::to_string(pieces));
        rc = -1;
        unsigned char* got = c.retriveBpaList(&rc);
        EXPECT_EQ(rc, 0) << pieces;
        EXPECT_EQ(bytes(got, c.getPayloadLength()), expect) << pieces;
    }
}

TEST_F(ClassClient, EmptyPayloads) {
    sim->stop();
    start_sim(kEmpty);
    HwServrComm c;
    int rc = -1;
    EXPECT_EQ(c.retriveBpaList(&rc), nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c.getPayloadLength(), 0u);
    rc = -1;
    EXPECT_EQ(c.retriveHSQuery(&rc, 0x26, 0x27, 0x28, nullptr, 0), nullptr);
    EXPECT_EQ(rc, 0);
}

TEST_F(ClassClient, NoAnswerFailsAfterTheScaledLimit) {
    if (qv::scaled_seconds(120) > std::chrono::seconds(5))
        GTEST_SKIP() << "runs as frameconn_noreply_test, with a short answer limit";
    HwServrComm c;
    fault("noreply");
    int rc = -1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.retriveBpaList(&rc), nullptr);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, HWS_BAD_REPLY);
    EXPECT_GE(waited, std::chrono::milliseconds(1100));
    EXPECT_LT(waited, std::chrono::seconds(60));
}

// A refused answer whose payload comes a little at a time: taking it off
// the stream has one limit as a whole, not one per piece read (a peer
// sending 256 bytes every 0.4 s held the caller 20 times 0.4 s here, and
// up to 256 times the limit for the largest payload).
TEST_F(ClassClient, NoAnswerWithinTheLimitWhenARefusedPayloadTrickles) {
    if (qv::scaled_seconds(120) > std::chrono::seconds(5))
        GTEST_SKIP() << "runs as frameconn_noreply_test, with a short answer limit";
    sim->stop();
    sim.reset();
    const int lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lsn, 0);
    const int on = 1;
    setsockopt(lsn, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(HWSERVER_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lsn, 1), 0);
    auto c = std::make_unique<HwServrComm>();  // connected: the listen queue holds it
    constexpr int kPieces = 20;
    std::thread server([lsn] {
        const int fd = accept(lsn, nullptr, nullptr);
        if (fd < 0) return;
        unsigned char req[HS_HEADER_SIZE];
        size_t got = 0;
        while (got < sizeof req) {
            const ssize_t n = read(fd, req + got, sizeof req - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // The request's own header, refused by another major code.
        req[4] = static_cast<unsigned char>(req[4] ^ 0xFF);
        qv::put_le16(req + 6, kPieces * 256);
        bool open = send(fd, req, sizeof req, MSG_NOSIGNAL) == HS_HEADER_SIZE;
        const unsigned char piece[256] = {};
        for (int i = 0; open && i < kPieces; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            open = send(fd, piece, sizeof piece, MSG_NOSIGNAL) == sizeof piece;
        }
        close(fd);
    });
    int rc = -1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->retriveBpaList(&rc), nullptr);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, HWS_BAD_REPLY);
    EXPECT_LT(waited, std::chrono::milliseconds(kPieces * 400 / 2));
    c.reset();  // the server's next piece finds the connection closed
    server.join();
    close(lsn);
}

TEST_F(ClassClient, ServerClosingFailsThisAndLaterRequests) {
    HwServrComm c;
    fault("close");
    int rc = -1;
    EXPECT_EQ(c.retriveBpaList(&rc), nullptr);
    EXPECT_EQ(rc, HWS_CLOSED);
    for (int i = 0; i < 3; ++i) {
        rc = -1;
        EXPECT_EQ(c.retriveBpaList(&rc), nullptr);
        EXPECT_TRUE(rc == HWS_WRITE_FAILED || rc == HWS_CLOSED) << rc;
    }
}

// A program that already holds 1,024 descriptors gets a socket that no
// fd_set can hold: its answers are waited for all the same.
TEST_F(ClassClient, ASocketAboveTheSelectLimitIsServed) {
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    if (was.rlim_max < 1100) GTEST_SKIP() << "descriptor limit " << was.rlim_max;
    rlimit raised = was;
    raised.rlim_cur = std::max<rlim_t>(was.rlim_cur, 1100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> held;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fd >= 1030) {
            ::close(fd);
            break;
        }
        held.push_back(fd);
    }
    // Only the lowest free descriptors above the select limit are left.
    for (int fd : held)
        if (fd >= 1024) ::close(fd);
    {
        HwServrComm c;
        int rc = -1;
        EXPECT_NE(c.retriveBpaList(&rc), nullptr);
        EXPECT_EQ(rc, 0);
    }
    for (int fd : held)
        if (fd < 1024) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &was);
}

TEST_F(ClassClient, CorrelatorWraps) {
    HwServrComm c;
    EXPECT_EQ(c.getCorrelator(), "HwSComm:0:");
    for (int i = 1; i < 999998; ++i) c.getCorrelator();
    EXPECT_EQ(c.getCorrelator(), "HwSComm:999998:");
    // The request takes the wrapped text, and the server's echo of it is
    // accepted.
    int rc = -1;
    EXPECT_NE(c.retriveBpaList(&rc), nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c.getCorrelator(), "HwSComm:1:");
}

TEST_F(ClassClient, BpcCommands) {
    BpcCmd b;
    std::string mtms;
    EXPECT_EQ(b.getBpaMtms(kBpa, mtms), 0);
    EXPECT_EQ(mtms, "ABCD-123*SER0042");

    int types[17], power[17], owner[17];
    std::string texts[17];
    for (auto& t : texts) t = "stale";
    ASSERT_EQ(b.getFrameInfo(kBpa, types, texts, power, owner), 0);
    EXPECT_EQ(types[0], 0x20);
    EXPECT_EQ(texts[0], "7045-SW4*A100001");
    EXPECT_EQ(types[1], 0x10);
    EXPECT_EQ(texts[1], "ABCD-001*SER0042");
    EXPECT_EQ(types[2], 0x30);
    EXPECT_EQ(texts[2], "");
    EXPECT_EQ(power[0] * 100 + power[1] * 10 + power[2], 123);
    EXPECT_EQ(owner[0] * 100 + owner[1] * 10 + owner[2], 255 * 100 + 12);
    for (int i = 3; i < 17; ++i) {
        EXPECT_EQ(types[i], 255) << i;
        EXPECT_EQ(texts[i], "") << i;
        EXPECT_EQ(power[i], 0) << i;
        EXPECT_EQ(owner[i], 0) << i;
    }

    std::string cec[17];
    for (auto& t : cec) t = "unchanged";
    int cleared = 7, count = -1;
    ASSERT_EQ(b.getCecMtms(kBpa, cleared, cec, count), 0);
    EXPECT_EQ(cleared, 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cec[1], "ABCD-001*SER0042");
    EXPECT_EQ(cec[0], "unchanged");

    sim->clear_log();
    EXPECT_EQ(b.setFrameNumber(kBpa, 300), 0);
    int frame = 0;
    EXPECT_EQ(b.getFrameNumber(kBpa, frame), 0);
    EXPECT_EQ(frame, 300);
    EXPECT_EQ(bpa_commands(), (std::vector<std::string>{"6300012c", "6400"}));

    // The activation follows a good deactivation only.
    sim->clear_log();
    EXPECT_EQ(b.pinholeReset(kBpa, 2), 0);
    EXPECT_EQ(bpa_commands(), (std::vector<std::string>{"10000290", "11000290"}));
    sim->clear_log();
    fault("bpastatus 9");
    EXPECT_EQ(b.pinholeReset(kBpa, 2), 9);
    EXPECT_EQ(bpa_commands(), (std::vector<std::string>{"10000290"}));

    // Both deactivations go out; the first one's code is returned.
    sim->clear_log();
    fault("bpastatus 9");
    EXPECT_EQ(b.deactivateIoBC(kBpa, 2, 3), 9);
    EXPECT_EQ(bpa_commands(), (std::vector<std::string>{"10000290", "10000391"}));

    // Short data: the decoder's own code, never a read past the answer.
    fault("shortpass");
    EXPECT_EQ(b.getBpaMtms(kBpa, mtms), HWS_BAD_REPLY);
    int env[17];
    EXPECT_EQ(b.getEnvironmentalInfo(0x777, env), 1003);
}

// Reads what arrives on fd within ms milliseconds.
std::vector<uint8_t> drain(int fd, int ms) {
    std::vector<uint8_t> got;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
        uint8_t buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

TEST_F(ClassClient, AsyncsGoToRegisteredConsolesOnly) {
    HwServrComm c;  // connected before and during the asyncs

    // A console that registers, as fabricd does.
    int fd = qvtest::connect_local(8877);
    ASSERT_GE(fd, 0);
    hwsim::Packet reg;
    reg.hdr.major = 0x20;
    reg.hdr.minor = 0x31;
    reg.payload = {10, 0, 0, 9, 1, 0, 0, 0, 2, 0, 0, 0};
    reg.hdr.length = static_cast<uint16_t>(reg.payload.size());
    auto w = reg.wire();
    ASSERT_EQ(write(fd, w.data(), w.size()), static_cast<ssize_t>(w.size()));
    ASSERT_TRUE(qvtest::eventually([&] { return sim->registrations().size() == 1; }));
    drain(fd, 200);

    sim->vport_event(0x73, 0x102);
    sim->vport_event(0x72, 0x102);
    ASSERT_TRUE(sim->dca_async(kBpa, 'A', 2, {1, 2, 3, 4}));
    sim->registration_event();
    // The registered console gets them (proof they went out) ...
    std::vector<uint8_t> seen;
    ASSERT_TRUE(qvtest::eventually([&] {
        auto more = drain(fd, 50);
        seen.insert(seen.end(), more.begin(), more.end());
        return seen.size() >= 3 * hwsim::kHeaderSize + 2 + 1;
    }));
    close(fd);

    // ... the class client none: its next answer is the first thing it reads.
    int rc = -1;
    unsigned char* list = c.retriveBpaList(&rc);
    EXPECT_EQ(rc, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(bytes(list, c.getPayloadLength()), std::string("\x01\x01\0\0\x02\x01\0\0", 8));
}

}  // namespace
