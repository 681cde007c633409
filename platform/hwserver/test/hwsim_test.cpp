// The simulated hardware server, spoken to over TCP by a small client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "hwsim/simulator.h"
#include "hwsim_client.h"
#include "qvtest/testsupport.h"

using namespace hwsim;

namespace {

using namespace hwsim_client;

int connect_to(int port) { return qvtest::connect_local(static_cast<uint16_t>(port)); }

bool closed_by_peer(int fd, int ms = kPatienceMs) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0) return false;
    char c;
    return read(fd, &c, 1) <= 0;
}

void send_to_sim(int fd, const Packet& p) { ASSERT_TRUE(send_packet(fd, p)); }

Scenario demo() {
    std::string err;
    auto s = Scenario::load(HWSIM_SCENARIOS "/demo.scn", &err);
    EXPECT_TRUE(s.has_value()) << err;
    return s ? *s : Scenario{};
}

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = std::make_unique<Simulator>(demo());
        port = sim->listen(0);
        ASSERT_GT(port, 0);
        cport = sim->listen_control(0);
        ASSERT_GT(cport, 0);
        sim->start();
        fd = connect_to(port);
        ASSERT_GE(fd, 0);
        // Asyncs reach registered consoles only.
        register_as(fd, 0x7F000001);
    }
    void register_as(int client, uint32_t ip) {
        std::vector<uint8_t> p;
        for (uint32_t w : {ip, 1u, 0u}) append_le32(p, w);
        send_to_sim(client, request(0x20, 0x31, 0, 0, p, 1, 1));
        auto r = read_packet(client);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->hdr.major, 0x20);
    }
    void TearDown() override {
        close(fd);
        sim->stop();
    }
    Packet ask(const Packet& req) {
        send_to_sim(fd, req);
        auto r = read_packet(fd);
        EXPECT_TRUE(r.has_value());
        return r ? *r : Packet{};
    }
    Packet bpa(uint32_t vport, std::vector<uint8_t> payload, uint8_t cage = 255) {
        return ask(request(0x80, 0x54, vport, cage, std::move(payload)));
    }
    Packet csp(uint32_t vport, uint8_t command, uint8_t resource, uint8_t opcode,
               std::vector<uint8_t> data = {}) {
        std::vector<uint8_t> p = {0x80, 0, 0, 0, 0, command, resource, opcode};
        p.insert(p.end(), data.begin(), data.end());
        return ask(request(0x40, 0x57, vport, 0, p));
    }
    std::unique_ptr<Simulator> sim;
    int port = 0;
    int cport = 0;
    int fd = -1;

    // Waits until the simulator has accepted n clients.
    ::testing::AssertionResult clients_at_least(int n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (sim->clients() < n) {
            if (std::chrono::steady_clock::now() > end)
                return ::testing::AssertionFailure() << sim->clients() << " clients";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ::testing::AssertionSuccess();
    }
};

struct ParseCase {
    const char* text;
    const char* error;
};

template <size_t N>
void expect_parse_errors(const ParseCase (&cases)[N]) {
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        std::string err;
        EXPECT_FALSE(Scenario::parse(in, &err).has_value()) << c.text;
        EXPECT_EQ(err, c.error);
    }
}

TEST(Scenario, ParseErrors) {
    const ParseCase cases[] = {
        {"bpa vport=0x101", "line 1: missing frame"},
        {"bpa vport=0x101 frame=1\nfru bpa=0x999 cage=1 id=0x90 type=F",
         "line 2: fru of an unknown bpa"},
        {"bpa vport=1 frame=1\nbpa vport=1 frame=2", "line 2: vport in use"},
        {"csp vport=2 frame=x", "line 1: bad number for frame: x"},
        {"csp vport=2 frame=1 colour=red", "line 1: unknown key colour"},
        {"switch x=1", "line 1: unknown kind switch"},
        {"csp vport=2 frame=1 firmware=\"open", "line 1: unterminated quote"},
        {"csp vport=2 frame=1\nadapter csp=2 chip=8", "line 2: chip is 0 to 7"},
        {"bpa vport=1 frame=70000", "line 1: bad number for frame: 70000"},
        // Frame FRUs: side, type code, FEPROM kind.
        {"bpa vport=1 frame=1 side=C", "line 1: side is A, B or the side byte"},
        {"bpa vport=1 frame=1\nfru bpa=1 cage=1 id=0x90", "line 2: type is one letter"},
        {"bpa vport=1 frame=1\nfru bpa=1 cage=1 id=0x90 code=0x10000",
         "line 2: bad number for code: 0x10000"},
        {"bpa vport=1 frame=1\nfru bpa=1 cage=1 id=0x90 type=F feprom=triple",
         "line 2: feprom is single, dual or dsp"},
        // Service processors: states, microcode level, adapters, tables.
        {"csp vport=2 frame=1 state=booting", "line 1: state is notready, window, past or locked"},
        {"csp vport=2 frame=1 ucode=123456789", "line 1: ucode is 8 characters at most"},
        {"csp vport=2 frame=1\nadapter csp=2 chip=1\nadapter csp=2 chip=1",
         "line 3: a second adapter of the chip"},
        {"csp vport=2 frame=1\nadapter csp=2 chip=1 physid=0x100000000",
         "line 2: bad number for physid: 0x100000000"},
        {"table csp=2 id=7 data=00", "line 1: table of an unknown csp"},
        {"csp vport=2 frame=1\ntable csp=2 id=9 data=00", "line 2: id is 3 to 8"},
        {"csp vport=2 frame=1\ntable csp=2 id=7 offset=60 data=0102030405",
         "line 2: data passes the end of the table"},
        {"csp vport=2 frame=1\ntable csp=2 id=7 data=0g", "line 2: data is hexadecimal bytes"},
    };
    expect_parse_errors(cases);
}

TEST_F(SimTest, VportListsAndCorrelatorEcho) {
    Packet r = ask(request(0x10, 0x1A, 0, 0, {}, 0x01020304, 2));
    EXPECT_EQ(r.hdr.major, 0x10);
    EXPECT_EQ(r.hdr.minor, 0x1B);  // the answer minor of the BPA list
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0x01, 0x01, 0, 0, 0x02, 0x01, 0, 0}));
    EXPECT_EQ(r.hdr.seqnum(), 0x01020304u);
    EXPECT_EQ(r.hdr.corr[12], 2);
    EXPECT_EQ(r.hdr.corr[14], 0x11);
    EXPECT_EQ(r.hdr.corr[15], 0x22);
    r = ask(request(0x10, 0x17, 0, 0, {}));
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0x01, 0x02, 0, 0, 0x02, 0x02, 0, 0}));
}

TEST_F(SimTest, BpaCommands) {
    Packet r = bpa(0x102, {0x64, 0});
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0, 0, 0x00, 0x02}));
    // FRU list: count (1 + FRUs), cage, FRU ids, per cage.
    r = bpa(0x101, {0x33, 0});
    EXPECT_EQ(r.payload,
              (std::vector<uint8_t>{0, 0, 3, 1, 0x90, 0x91, 3, 2, 0x90, 0x91, 2, 9, 0x45}));
    // FRU information: level, type (its low byte the type letter, where the
    // switch manager reads it), port address (the FRU id, the BPC's 0).
    r = bpa(0x101, {0xA2, 0, 1, 0x90, 3});
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 0, 'F', 0x90}));
    r = bpa(0x101, {0xA2, 0, 255, 0x80, 3});
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0, 0, 2, 1, 3, 4, 0, 'P', 0}));
    EXPECT_EQ(bpa(0x101, {0xA2, 0, 1, 0x99, 3}).payload[0], 34);  // FRU not present
    EXPECT_EQ(bpa(0x101, {0xA2, 0, 7, 0x90, 3}).payload[0], 33);  // cage not present
    EXPECT_EQ(bpa(0x101, {0xE5, 0}).payload[0], 74);              // unknown command
    // A DCA command comes back without its 0x71 byte.
    r = bpa(0x101, {0x71, 5, 1, 0, 9, 0x20, 0x01, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xAA}, 1);
    ASSERT_EQ(r.payload.size(), 15u);
    EXPECT_EQ(r.payload[0], 0);
    EXPECT_EQ(r.payload[1], 1);
    EXPECT_EQ(r.payload[14], 0xAA);
    // A vport nobody has: the server refuses with class 0xB0.
    r = bpa(0x999, {0x64, 0});
    EXPECT_EQ(r.hdr.major, 0xB0);
    EXPECT_EQ(r.payload.size(), 4u);
}

TEST_F(SimTest, ServiceProcessorCommands) {
    EXPECT_EQ(csp(0x201, 1, 9, 2).payload,
              (std::vector<uint8_t>{0x80, 0, 0, 0, 0, 1, 9, 2, 0, 0x20}));
    Packet r = csp(0x202, 1, 1, 3);
    ASSERT_EQ(r.payload.size(), 24u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&r.payload[8]), "8155-412");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.payload[17]), 7), "20FEDCB");
    r = csp(0x202, 1, 1, 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(&r.payload[8]), "U8155.5-P1");
    r = csp(0x201, 1, 1, 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(&r.payload[8]), "RG030108_d3 2003/01/08");
    // Adapter link information: chips 0 and 1 are devices 2 and 3.
    r = csp(0x201, 1, 7, 0x18);
    ASSERT_EQ(r.payload.size(), 8u + 8 + 2 * 72);
    EXPECT_EQ(get_be32(r.payload, 8), 0x30000000u);
    EXPECT_EQ(get_be32(r.payload, 12), 0x30000000u);
    EXPECT_EQ(get_be32(r.payload, 16), 2u);
    EXPECT_EQ(get_be32(r.payload, 16 + 64), 0x00110000u);
    EXPECT_EQ(get_be32(r.payload, 16 + 72), 3u);
    // Manager event registration is remembered and read back.
    csp(0x201, 2, 1, 0x46, {0, 0, 1, 0, 0, 0, 0, 0});
    EXPECT_EQ(get_be32(csp(0x201, 1, 1, 0x46).payload, 8), 256u);
    r = csp(0x201, 1, 1, 0x23);
    EXPECT_EQ(r.payload[8], 0);
    EXPECT_EQ(r.payload[9], 60);
    EXPECT_STREQ(reinterpret_cast<const char*>(&r.payload[12]), "qvconsole");
    EXPECT_EQ(csp(0x201, 9, 9, 9).payload[4], 1);  // outside the model
}

TEST_F(SimTest, RegistrationListAndEvents) {
    auto reg = [](uint32_t ip, int32_t sec) {
        std::vector<uint8_t> p;
        for (uint32_t w : {ip, static_cast<uint32_t>(sec), 5u})
            for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(w >> (8 * i)));
        return request(0x20, 0x31, 0, 0, p, 1, 1);
    };
    Packet r = ask(reg(0x7F000001, 100));
    EXPECT_EQ(r.hdr.major, 0x20);
    EXPECT_EQ(r.payload.size(), 12u);
    int second = connect_to(port);
    send_to_sim(second, reg(0x7F000002, 200));
    auto r2 = read_packet(second);
    ASSERT_TRUE(r2);
    ASSERT_EQ(r2->payload.size(), 24u);
    EXPECT_EQ(r2->payload[0], 0x01);  // the first registrant is first: the master
    EXPECT_EQ(r2->payload[12], 0x02);
    // The first console hears of the change.
    auto ev = read_packet(fd);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->hdr.major, 0xA0);
    EXPECT_EQ(ev->hdr.minor, 0x76);
    EXPECT_EQ(ev->payload.size(), 24u);
    // The master leaves: the backup becomes first and is told so.
    close(fd);
    fd = connect_to(port);
    ev = read_packet(second);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->hdr.minor, 0x76);
    ASSERT_EQ(ev->payload.size(), 12u);
    EXPECT_EQ(ev->payload[0], 0x02);
    close(second);
}

// The frame tools' two registrations join the switch manager's list; a
// payload too short for its kind is refused.
TEST_F(SimTest, FrameToolRegistrations) {
    struct Case {
        uint8_t minor;
        size_t bytes;
        uint8_t answer_major, answer_minor;
    } cases[] = {{0x37, 12, 0x20, 0x38},
                 {0x40, 16, 0x20, 0x41},
                 {0x40, 12, 0xB0, 0x40},
                 {0x37, 8, 0xB0, 0x37},
                 {0x38, 12, 0xB0, 0x38}};
    size_t listed = 1;        // the fixture's own registration
    std::vector<int> others;  // open to the end: each stays listed
    for (const auto& c : cases) {
        int other = connect_to(port);
        others.push_back(other);
        std::vector<uint8_t> p = {0x7F, 0, 0, 9};
        p.resize(c.bytes, 0x15);
        auto answer = hwsim_client::ask(other, request(0x20, c.minor, 0, 0, p, 3, 1));
        ASSERT_TRUE(answer);
        const Packet& r = *answer;
        EXPECT_EQ(r.hdr.major, c.answer_major) << int(c.minor) << " " << c.bytes;
        EXPECT_EQ(r.hdr.minor, c.answer_minor) << int(c.minor) << " " << c.bytes;
        if (r.hdr.major == 0x20) {
            ASSERT_EQ(r.payload.size(), 12 * ++listed);
            EXPECT_EQ(r.payload[0], 0x01);  // the fixture (127.0.0.1) stays first, the master
            EXPECT_EQ(r.payload[r.payload.size() - 9], 9);
        }
    }
    for (int o : others) close(o);
}

TEST_F(SimTest, Faults) {
    auto frame_req = [] { return request(0x80, 0x54, 0x101, 255, {0x64, 0}, 9, 46); };
    sim->inject({FaultKind::NoReply, 0, -1});
    send_to_sim(fd, frame_req());
    EXPECT_FALSE(read_packet(fd, 200).has_value());

    sim->inject({FaultKind::BadSeq, 0, -1});
    EXPECT_NE(ask(frame_req()).hdr.seqnum(), 9u);
    sim->inject({FaultKind::ServerError, 5, -1});
    Packet r = ask(frame_req());
    EXPECT_EQ(r.hdr.major, 0xB0);
    EXPECT_EQ(r.payload[0], 5);
    sim->inject({FaultKind::Refuse56, 0, -1});
    EXPECT_EQ(ask(frame_req()).hdr.minor, 0x56);
    sim->inject({FaultKind::Refuse59, 0, -1});
    EXPECT_EQ(ask(frame_req()).hdr.minor, 0x59);
    sim->inject({FaultKind::BpaStatus, 0x21, -1});
    EXPECT_EQ(ask(frame_req()).payload[0], 0x21);
    sim->inject({FaultKind::CspStatus, 3, -1});
    EXPECT_EQ(csp(0x201, 1, 9, 2).payload[4], 3);
    sim->inject({FaultKind::DcaStatus, 6, -1});
    r = bpa(0x101, {0x71, 5, 1, 0, 9, 0x20, 0x01, 0, 0xFF, 0, 0, 0, 0, 0, 0}, 1);
    EXPECT_EQ(r.payload[10], 6);
    // A fault for one type waits for a request of that type.
    sim->inject({FaultKind::Refuse56, 0, 101});
    EXPECT_EQ(ask(frame_req()).hdr.minor, 0x55);
    EXPECT_EQ(ask(request(0x40, 0x57, 0x201, 0, {0x80, 0, 0, 0, 0, 1, 9, 2}, 3, 101)).hdr.minor,
              0x56);

    sim->inject({FaultKind::Late, 300, -1});
    auto sent = std::chrono::steady_clock::now();
    send_to_sim(fd, frame_req());
    EXPECT_TRUE(read_packet(fd).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));

    // A held reply goes out only on "release", however long that takes.
    ASSERT_EQ(sim->control("fault hold"), "OK\n");
    const size_t asked = sim->request_log().size();
    send_to_sim(fd, frame_req());
    ASSERT_TRUE(qvtest::eventually([&] { return sim->request_log().size() > asked; }));
    EXPECT_EQ(sim->request_log()[asked].replied_ms, -1);
    ASSERT_EQ(sim->control("release"), "OK\n");
    EXPECT_TRUE(read_packet(fd).has_value());
    EXPECT_GE(sim->request_log()[asked].replied_ms, 0);

    sim->inject({FaultKind::Oversize, 0, -1});
    send_to_sim(fd, frame_req());
    auto big = read_packet(fd);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->hdr.length, 2000);

    int other = connect_to(port);
    sim->inject({FaultKind::PartialClose, 0, -1});
    send_to_sim(other, frame_req());
    uint8_t buf[64];
    EXPECT_FALSE(read_exact(other, buf, kHeaderSize, 1000));
    close(other);

    // A reply that stops inside its header, the connection left open.
    int stalled = connect_to(port);
    sim->inject({FaultKind::Stall, 0, -1});
    send_to_sim(stalled, frame_req());
    EXPECT_TRUE(read_exact(stalled, buf, 15, kPatienceMs));
    pollfd more{stalled, POLLIN, 0};
    EXPECT_EQ(poll(&more, 1, 200), 0);  // neither more bytes nor a close
    close(stalled);
}

TEST_F(SimTest, CopiesAReplyToOtherConsoles) {
    int other = connect_to(port);
    ASSERT_GE(other, 0);
    register_as(other, 0x7F000002);
    auto event = read_packet(fd);  // the first console hears of the new one
    ASSERT_TRUE(event);
    EXPECT_EQ(event->hdr.minor, 0x76);
    sim->inject({FaultKind::Copy, 0, -1});
    Packet r = ask(request(0x80, 0x54, 0x101, 255, {0x64, 0}, 77, 46));
    auto copy = read_packet(other);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->hdr.seqnum(), 77u);
    EXPECT_EQ(copy->payload, r.payload);
    close(other);
}

// With the standing mirror, service-processor answers (not BPA ones) reach
// the other registered consoles with the requester's correlator; a console
// listed by the control line joins and leaves the registration list.
TEST_F(SimTest, MirrorAndListedConsole) {
    int other = connect_to(port);
    ASSERT_GE(other, 0);
    register_as(other, 0x7F000002);
    ASSERT_TRUE(read_packet(fd));  // the first console hears of the new one
    ASSERT_EQ(sim->control("mirror on"), "OK\n");
    Packet r = ask(request(0x40, 0x57, 0x201, 0, {0x80, 0, 0, 0, 0, 1, 7, 0x51, 0, 0, 0, 60}, 91));
    auto copy = read_packet(other);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->hdr.seqnum(), 91u);
    EXPECT_EQ(copy->payload, r.payload);
    ask(request(0x80, 0x54, 0x101, 255, {0x64, 0}, 92, 46));
    EXPECT_FALSE(read_packet(other, 200).has_value());  // a BPA answer stays private
    ASSERT_EQ(sim->control("mirror off"), "OK\n");
    ask(request(0x40, 0x57, 0x201, 0, {0x80, 0, 0, 0, 0, 1, 7, 0x52}, 93));
    EXPECT_FALSE(read_packet(other, 200).has_value());
    close(other);
    ASSERT_TRUE(read_packet(fd));  // the list without the other console

    ASSERT_EQ(sim->control("console add 127.0.0.2"), "OK\n");
    auto ev = read_packet(fd);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->hdr.minor, 0x76);
    ASSERT_EQ(ev->payload.size(), 24u);
    EXPECT_EQ(ev->payload[12], 0x02);
    EXPECT_EQ(ev->payload[15], 0x7F);
    EXPECT_NE(sim->control("regs").find("reg ip=127.0.0.2 "), std::string::npos);
    EXPECT_EQ(sim->control("console add 127.0.0.2").substr(0, 3), "ERR");
    ASSERT_EQ(sim->control("console remove 127.0.0.2"), "OK\n");
    ev = read_packet(fd);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload.size(), 12u);
    for (const char* bad : {"console remove 127.0.0.2", "console add 300.1.1.1", "mirror maybe"})
        EXPECT_EQ(sim->control(bad).substr(0, 3), "ERR") << bad;
}

TEST_F(SimTest, Asyncs) {
    ASSERT_TRUE(clients_at_least(1));
    ASSERT_TRUE(sim->alert(0x201, 6, 0x1234));
    auto a = read_packet(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->hdr.major, 0xA0);
    EXPECT_EQ(a->hdr.minor, 0x70);
    EXPECT_EQ(a->hdr.vport, 0x201u);
    ASSERT_EQ(a->payload.size(), 44u);
    EXPECT_EQ(a->payload[0], 0x80);
    EXPECT_EQ(a->payload[11], 6);
    EXPECT_EQ(get_be32(a->payload, 16), 0x1234u);

    ASSERT_TRUE(sim->dca_async(0x102, 'R', 3, {0xDE, 0xAD}));
    a = read_packet(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->hdr.minor, 0x71);
    ASSERT_EQ(a->payload.size(), 18u);
    EXPECT_EQ(a->payload[0], 0x7A);
    EXPECT_EQ(a->payload[2], 'R');
    EXPECT_EQ(a->payload[3], 3);
    EXPECT_EQ(a->payload[5], 2);  // frame low byte
    EXPECT_EQ(a->payload[17], 0xAD);

    sim->vport_event(0x73, 0x101);
    a = read_packet(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->hdr.minor, 0x73);
    EXPECT_EQ(a->payload.size(), 0u);
    // A BPA that went down is gone from the list and refuses commands.
    EXPECT_EQ(ask(request(0x10, 0x1A, 0, 0, {})).payload.size(), 4u);
    EXPECT_EQ(bpa(0x101, {0x64, 0}).hdr.major, 0xB0);
}

// A BPC event as the control line gives it, the extended error data it
// announces and the acknowledgement that ends it.
TEST_F(SimTest, BpcEventsExtendedDataAndAcknowledgement) {
    ASSERT_TRUE(clients_at_least(1));
    ASSERT_EQ(sim->control("async bpc 0x101 seq=9 src=1234 cage=3 logid=5 class=2 extdata=300 "
                           "states=1:0x91,3:0x10"),
              "OK\n");
    auto ev = read_packet(fd);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->hdr.major, 0xA0);
    EXPECT_EQ(ev->hdr.minor, 0x71);
    EXPECT_EQ(ev->hdr.vport, 0x101u);
    EXPECT_EQ(ev->hdr.cageid, 0);
    const std::vector<uint8_t> head = {
        0x7B, ev->payload.at(1), 9, 0, 1, 0, 0, 3, 0x12, 0x34, 5, 2, 1, 0x91, 3, 0x10};
    EXPECT_EQ(ev->payload, head);  // frame 1 is the BPA's, from the scenario

    Packet r = bpa(0x101, {0xEE, 0, 5}, 0);
    ASSERT_EQ(r.payload.size(), 302u);
    EXPECT_EQ(r.payload[0], 0);
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(r.payload[2 + i], ext_error_byte(5, i)) << i;
    EXPECT_EQ(bpa(0x101, {0xEE, 0, 6}, 0).payload.size(), 2u);  // an id no event named
    r = bpa(0x101, {0x72, 0, 9}, 0);
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0, 0}));

    // A length given cuts or fills; the BPC's sequence byte counts events.
    ASSERT_EQ(sim->control("async bpc 0x101 seq=10 src=0000 cage=255 logid=0 frame=0x12 len=81"),
              "OK\n");
    auto ev2 = read_packet(fd);
    ASSERT_TRUE(ev2);
    ASSERT_EQ(ev2->payload.size(), 81u);
    EXPECT_EQ(ev2->payload[1], static_cast<uint8_t>(ev->payload[1] + 1));
    EXPECT_EQ(ev2->payload[4], 0x12);
    ASSERT_EQ(sim->control("async bpc 0x101 seq=11 src=0000 cage=255 logid=0 len=11"), "OK\n");
    auto ev3 = read_packet(fd);
    ASSERT_TRUE(ev3);
    EXPECT_EQ(ev3->payload.size(), 11u);
    for (const char* bad :
         {"async bpc 0x101 seq=1 src=12 cage=1 logid=1", "async bpc 0x101 src=1234 cage=1 logid=1",
          "async bpc 0x999 seq=1 src=1234 cage=1 logid=1",
          "async bpc 0x101 seq=1 src=1234 cage=1 logid=1 states=1",
          "async bpc 0x101 seq=1 src=1234 cage=1 logid=1 extdata=1447"})
        EXPECT_EQ(sim->control(bad).substr(0, 3), "ERR") << bad;
}

// The stream faults also take asyncs: one split into pieces 30 ms apart,
// two written at once.
TEST_F(SimTest, SplitAndCoalescedAsyncs) {
    ASSERT_TRUE(clients_at_least(1));
    const std::string event = "async bpc 0x101 seq=1 src=1234 cage=3 logid=5";
    ASSERT_EQ(sim->control("fault split 3 async"), "OK\n");
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(sim->control(event), "OK\n");
    auto ev = read_packet(fd);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload.size(), 12u);
    // Two gaps of 30 ms, counted by the simulator's whole-millisecond clock
    // (so either may end up to a millisecond early).
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(58));
    // A reply is not taken by an async fault.
    ASSERT_EQ(sim->control("fault coalesce async"), "OK\n");
    EXPECT_EQ(bpa(0x101, {0x64, 0}).payload.size(), 4u);
    ASSERT_EQ(sim->control(event), "OK\n");
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 100), 0);  // held for the next one
    ASSERT_EQ(sim->control("async bpaup 0x101"), "OK\n");
    ev = read_packet(fd);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->hdr.minor, 0x71);
    ev = read_packet(fd);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->hdr.minor, 0x72);
    // A reply coalesced with the async after it.
    ASSERT_EQ(sim->control("fault coalesce"), "OK\n");
    send_to_sim(fd, request(0x80, 0x54, 0x101, 255, {0x64, 0}));
    EXPECT_EQ(poll(&pfd, 1, 100), 0);
    ASSERT_EQ(sim->control(event), "OK\n");
    ev = read_packet(fd);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->hdr.major, 0x80);
    ev = read_packet(fd);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->hdr.major, 0xA0);
    EXPECT_EQ(sim->control("fault noreply async").substr(0, 3), "ERR");
}

TEST_F(SimTest, ProtocolErrorsDropTheConnection) {
    uint8_t junk[kHeaderSize] = {1, 2, 3, 4};
    ASSERT_EQ(write(fd, junk, sizeof junk), ssize_t(sizeof junk));
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);
    fd = connect_to(port);
    Packet p = request(0x80, 0x54, 0x101, 255, {});
    auto w = p.wire();
    w[6] = 0xFF;
    w[7] = 0xFF;  // announces 65535 payload bytes
    ASSERT_EQ(write(fd, w.data(), w.size()), ssize_t(w.size()));
    EXPECT_TRUE(closed_by_peer(fd));
}

TEST_F(SimTest, ControlChannelAndRequestLog) {
    int ctl = connect_to(cport);
    auto say = [&](const std::string& line) {
        std::string l = line + "\n";
        EXPECT_EQ(write(ctl, l.data(), l.size()), ssize_t(l.size()));
        std::string out;
        char c;
        while (read(ctl, &c, 1) == 1) {
            out += c;
            if (out.size() >= 3 && out.compare(out.size() - 3, 3, "OK\n") == 0) break;
            if (out.rfind("ERR", 0) == 0 && c == '\n') break;
        }
        return out;
    };
    EXPECT_EQ(say("fault refuse59 type=46"), "OK\n");
    EXPECT_EQ(say("fault melt"), "ERR unknown fault\n");
    EXPECT_EQ(ask(request(0x80, 0x54, 0x101, 255, {0x64, 0}, 42, 46)).hdr.minor, 0x59);
    std::string log = say("log");
    EXPECT_NE(log.find("frame=1 cage=255 seq=42 type=46 major=0x80 minor=0x54 vport=0x101 "
                       "payload=6400"),
              std::string::npos)
        << log;
    EXPECT_EQ(say("async alert 0x201 7"), "OK\n");
    auto a = read_packet(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload[11], 7);
    EXPECT_EQ(say("async dca 0x999 A 1"), "ERR no such bpa\n");
    EXPECT_EQ(say("clients"), "clients 1\nOK\n");
    close(ctl);
}

}  // namespace

namespace {

// The scenario lines for class clients, asked by a client that has not
// registered: answer minors, console queries, EEPROM images, BPC commands
// with scenario data, and failure answers of exactly 4 bytes.
TEST(ClassClientScenario, LinesAndQueries) {
    std::istringstream in(
        "bpa vport=0x101 frame=5 mtms=9458-100*BPA0005 iostatus=3 "
        "env1=0102030405060708090A0B0C0D0E0F1011 env2=212223242526272829303132\n"
        "fru bpa=0x101 cage=1 id=0x90 type=F eeprom=A0A1A2A3\n"
        "cage bpa=0x101 type=0x10 mtms=ABCDxF0FSER0042 power=1 owner=2\n"
        "cage bpa=0x101 type=0x20 raw=4142 power=3 owner=4\n"
        "console ip=10.0.0.1 mtms=7315-C01*HMC0001 bpas=0x101,0x102\n"
        "console ip=10.0.0.2\n");
    std::string err;
    auto scn = Scenario::parse(in, &err);
    ASSERT_TRUE(scn.has_value()) << err;
    Simulator sim(std::move(*scn));
    int port = sim.listen(0);
    ASSERT_GT(port, 0);
    sim.start();
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);

    using B = std::vector<uint8_t>;
    auto cage_record = [](uint8_t type, std::string text, uint8_t power, uint8_t owner) {
        B r{type};
        text.resize(16, '\0');
        r.insert(r.end(), text.begin(), text.end());
        r.push_back(power);
        r.push_back(owner);
        return r;
    };
    B cages = {0, 0};
    for (auto r : {cage_record(0x10, "ABCDxF0FSER0042", 1, 2), cage_record(0x20, "AB", 3, 4)})
        cages.insert(cages.end(), r.begin(), r.end());
    B env1 = {0, 0}, env2 = {0, 0};
    for (int i = 1; i <= 17; ++i) env1.push_back(static_cast<uint8_t>(i));
    for (uint8_t b : {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x30, 0x31, 0x32})
        env2.push_back(b);
    uint8_t fail1003[4];
    const uint32_t code = 1003;
    std::memcpy(fail1003, &code, 4);  // host order

    struct Case {
        const char* name;
        uint8_t major, minor;
        uint32_t vport;
        uint8_t cage;
        B payload;
        uint8_t answer_minor;
        B answer;
    };
    const Case cases[] = {
        {"consoles", 0x10, 0x26, 0, 0, {}, 0x27, {10, 0, 0, 1, 10, 0, 0, 2}},
        {"a console's BPAs", 0x10, 0x2C, 0, 0, {10, 0, 0, 1}, 0x2D, {1, 1, 0, 0, 2, 1, 0, 0}},
        {"a console's MTMS",
         0x10,
         0x2F,
         0,
         0,
         {10, 0, 0, 1},
         0x30,
         B{'7', '3', '1', '5', '-', 'C', '0', '1', '*', 'H', 'M', 'C', '0', '0', '0', '1'}},
        {"frame EEPROM",
         0x80,
         0x54,
         0x101,
         255,
         {0x31, 0, 0xFF, 1, 0, 0, 17},
         0x55,
         B{0, 0, '9', '4', '5', '8', '-', '1', '0', '0', 'B', 'P', 'A', '0', '0', '0', '5', 0, 0}},
        {"FRU EEPROM past its end",
         0x80,
         0x54,
         0x101,
         1,
         {0x31, 0, 1, 0x90, 2, 0, 4},
         0x55,
         {0, 0, 0xA2, 0xA3, 0, 0}},
        {"cage query", 0x80, 0x54, 0x101, 255, {0x9C, 0}, 0x55, cages},
        {"I/O power status", 0x80, 0x54, 0x101, 255, {0x91, 0}, 0x55, {0, 0, 3}},
        {"environmentals 1", 0x80, 0x54, 0x101, 255, {0x26, 0, 1}, 0x55, env1},
        {"environmentals 2", 0x80, 0x54, 0x101, 255, {0x26, 0, 2}, 0x55, env2},
        {"power on I/O", 0x80, 0x54, 0x101, 255, {0x89, 0}, 0x55, {0, 0}},
        {"deactivate", 0x80, 0x54, 0x101, 1, {0x10, 0, 1, 0x90}, 0x55, {0, 0}},
        {"activate, no data", 0x80, 0x51, 0x101, 1, {0x11, 0, 1, 0x90}, 0x52, {0, 0}},
        {"unknown vport", 0x80, 0x54, 0x999, 255, {0x64, 0}, 0x56, B(fail1003, fail1003 + 4)},
        {"unknown vport, no data",
         0x80,
         0x51,
         0x999,
         255,
         {0x64, 0},
         0x53,
         B(fail1003, fail1003 + 4)},
    };
    uint32_t seq = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packet req = request(c.major, c.minor, c.vport, c.cage, c.payload, ++seq, 0);
        send_to_sim(fd, req);
        auto r = read_packet(fd);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.major, c.major);
        EXPECT_EQ(r->hdr.minor, c.answer_minor);
        EXPECT_EQ(r->hdr.vport, c.vport);
        EXPECT_EQ(r->hdr.cageid, c.cage);
        EXPECT_EQ(0, std::memcmp(r->hdr.corr, req.hdr.corr, 16));
        EXPECT_EQ(r->payload, c.answer);
    }
    close(fd);
    sim.stop();
}

}  // namespace

namespace {

// Switch boards behind the DCAs of frame 5: cage 1 with presets and
// injections, cage 2 powered off at interface level 2, cage 3 a default
// board of a type-F FRU; cables between them and to an adapter.
constexpr const char* kBoards = R"(
bpa vport=0x301 frame=5
board bpa=0x301 cage=1 locid2=0x60005012 diag3=0x80FF0000 rx=0/1/0x0300 off=5/0
board bpa=0x301 cage=2 type=2 power=0x10 por=3 level=2 risers=818003A38300FFFF8181818181818181
fru bpa=0x301 cage=3 id=0x90 type=F
csp vport=0x401 frame=9
adapter csp=0x401 chip=3
cable from=5/1/0/0 to=5/3/1/2
cable from=5/1/4/0 adapter=0x401/3/0
cable from=5/1/5/0 to=5/3/4/1
)";

class BoardSim : public ::testing::Test {
  protected:
    void SetUp() override {
        std::istringstream in(kBoards);
        std::string err;
        auto s = Scenario::parse(in, &err);
        ASSERT_TRUE(s.has_value()) << err;
        sim = std::make_unique<Simulator>(*s);
        port = sim->listen(0);
        ASSERT_GT(port, 0);
        ASSERT_GT(sim->listen_control(0), 0);
        sim->start();
        fd = connect_to(port);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        close(fd);
        sim->stop();
    }
    // A DCA command to a cage of frame 5: the reply's data behind its head.
    std::vector<uint8_t> dca(uint8_t cage, uint8_t minor, uint8_t mask, uint8_t wordcnt,
                             uint8_t regcnt, const std::vector<uint8_t>& data = {},
                             uint8_t type = 64) {
        auto r = ask(fd, request(0x80, 0x54, 0x301, cage,
                                 dca_payload(cage, minor, mask, wordcnt, regcnt, data), 9, type));
        EXPECT_TRUE(r.has_value());
        if (!r || r->payload.size() < kDcaReplyData) return {};
        EXPECT_EQ(r->payload[1], cage);
        return {r->payload.begin() + kDcaReplyData, r->payload.end()};
    }
    uint32_t reg(uint8_t cage, unsigned chip, uint16_t addr) {
        auto v = jtag_read(fd, 0x301, cage, static_cast<uint8_t>(1u << chip), {addr});
        EXPECT_EQ(v.size(), 1u) << "cage " << unsigned(cage) << " chip " << chip;
        return v.empty() ? 0xDEADDEAD : v.begin()->second.at(0);
    }
    std::unique_ptr<Simulator> sim;
    int port = 0;
    int fd = -1;
};

// Power status, POR progress and interface level; riser bytes.
TEST_F(BoardSim, PowerStatusAndRisers) {
    auto d = dca(1, 0x53, 0, 0, 0);
    ASSERT_EQ(d.size(), 20u);
    EXPECT_EQ(d[0], 0x91);
    EXPECT_EQ((d[18] << 8) | d[19], 1);
    d = dca(2, 0x53, 0, 0, 0);
    ASSERT_EQ(d.size(), 20u);
    EXPECT_EQ(d[0], 0x10);
    EXPECT_EQ(d[1], 3);
    EXPECT_EQ((d[18] << 8) | d[19], 2);
    EXPECT_EQ(hex(dca(2, 0x69, 0, 0, 0).data(), 16), "818003a38300ffff8181818181818181");
    EXPECT_EQ(dca(3, 0x69, 0, 0, 0), std::vector<uint8_t>(16, 0x81));
}

// Each computed or preset register, read through a JTAG read.
TEST_F(BoardSim, RegisterFile) {
    const struct {
        uint8_t cage;
        unsigned chip;
        uint16_t addr;
        uint32_t value;
        const char* why;
    } rows[] = {
        {1, 0, 0x34, 0x00005010, "fresh: frame 5, cage 1, chip 0, network 0"},
        {1, 2, 0x34, 0x60005012, "preset by the scenario"},
        {2, 7, 0x34, 0x02005027, "an ISB's chip"},
        {1, 0, 0x94, 0x00005031, "cabled port 0: the far chip's 0x34"},
        {1, 0, 0x98, 0x00005014, "on-board port 4: chip 4 of the board"},
        {1, 6, 0x9a, 0x60005012, "on-board port 6 of chip 6: chip 2 (preset)"},
        {1, 4, 0x94, 0x01000003, "adapter far end: type SMA, frame 0"},
        {1, 0, 0x95, 0, "port 1 uncabled"},
        {1, 5, 0x94, 0, "port 0 powered off"},
        {3, 4, 0x95, 0, "far end powered off"},
        {1, 0, 0x9c, 0x20004444, "port ids, port 0 most significant"},
        {3, 1, 0x9c, 0x00005555, "port 2 to far port 0, on-board ports to port 5"},
        {1, 0, 0x0b, 0x00A00300, "port 0 operational, port 1 timing injected"},
        {1, 4, 0x0b, 0x00A00020, "adapter link up, port 1 only power good"},
        {1, 5, 0x0b, 0x00000020, "port 0 powered off"},
        {1, 0, 0x0e, 0x00A000A0, "on-board ports 6 and 7"},
        {2, 0, 0x0e, 0x00000000, "board powered off"},
        {1, 3, 0x30, 0x80FF0000, "diagnostics running, injected"},
        {1, 0, 0x30, 0, "no diagnostics"},
        {1, 7, 0x36, 0x0C5A0007, "signature"},
        {1, 0, 0x1e, 0, "never written"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(reg(r.cage, r.chip, r.addr), r.value)
            << r.why << ": cage " << unsigned(r.cage) << " chip " << r.chip << " reg " << std::hex
            << r.addr;
    EXPECT_NE(reg(1, 0, 0x32) & 0x80000000u, 0u);  // time of day valid
    // Several registers of several chips in one read, register by register.
    auto v = jtag_read(fd, 0x301, 1, 0x11, {0x36, 0x34, 0x0b});
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], (std::vector<uint32_t>{0x0C5A0000, 0x5010, 0x00A00300}));
    EXPECT_EQ(v[4], (std::vector<uint32_t>{0x0C5A0004, 0x5014, 0x00A00020}));
}

// Writes are kept and read back; a written 0x34 is what the far end of a
// cable then reports; the scratchpad outlives the client.
TEST_F(BoardSim, WritesScratchpadAndFaults) {
    std::vector<uint8_t> w;
    for (uint16_t a : {0x1e, 0x34}) put_be16(w, w.size(), a);
    put_be32(w, w.size(), 0x01ff0a0a);
    put_be32(w, w.size(), 0x60005031);
    dca(3, 0x77, 0x02, 6, 2, w, 66);  // chip 1 of cage 3
    EXPECT_EQ(reg(3, 1, 0x1e), 0x01ff0a0au);
    EXPECT_EQ(reg(3, 0, 0x1e), 0u);
    EXPECT_EQ(reg(1, 0, 0x94), 0x60005031u);
    // Multi-write: one address, one value per selected chip in chip order.
    std::vector<uint8_t> m;
    put_be16(m, 0, 0x24);
    put_be32(m, 2, 0xff00c0ff);
    put_be32(m, 6, 0xff0080ff);
    dca(1, 0x57, 0x81, 5, 1, m, 67);
    EXPECT_EQ(reg(1, 0, 0x24), 0xff00c0ffu);
    EXPECT_EQ(reg(1, 7, 0x24), 0xff0080ffu);
    EXPECT_EQ(reg(1, 3, 0x24), 0u);

    std::vector<uint8_t> pad(32);
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<uint8_t>(0x30 + i);
    dca(1, 0x4D, 0, 16, 0, pad, 69);
    close(fd);
    fd = connect_to(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dca(1, 0x6D, 0, 0, 0, {}, 68), pad);
    EXPECT_EQ(reg(1, 7, 0x24), 0xff0080ffu);  // registers too outlive the client
    EXPECT_EQ(reg(1, 0, 0x94), 0x60005031u);
    EXPECT_EQ(dca(3, 0x6D, 0, 0, 0, {}, 68), std::vector<uint8_t>(32));

    // The control channel's view of a board.
    std::string b = sim->control("board 5 1");
    EXPECT_NE(b.find("board frame=5 cage=1 type=0 power=0x91 por=0x00 level=1\n"),
              std::string::npos)
        << b;
    std::string risers;
    for (int i = 0; i < 16; ++i) risers += "81";
    EXPECT_NE(b.find("\nrisers " + risers + "\n"), std::string::npos) << b;
    EXPECT_NE(b.find("scratch " + hex(pad.data(), pad.size()) + "\n"), std::string::npos) << b;
    EXPECT_NE(b.find("chip 0 masked=0 0b=00a00300 "), std::string::npos) << b;
    EXPECT_NE(b.find(" 24=ff0080ff"), std::string::npos) << b;
    EXPECT_NE(b.find(" 9c=20004444"), std::string::npos) << b;
    EXPECT_TRUE(b.size() > 3 && b.compare(b.size() - 3, 3, "OK\n") == 0) << b;
    EXPECT_EQ(sim->control("board 5 9"), "ERR no such board\n");

    // A DCA status from a fault, for requests of one type only.
    EXPECT_EQ(sim->control("fault dcastatus 128 type=65"), "OK\n");
    auto r = ask(fd, request(0x80, 0x54, 0x301, 1, dca_payload(1, 0x53, 0, 0, 0), 3, 72));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload[13], 0);
    EXPECT_TRUE(jtag_read(fd, 0x301, 1, 0x01, {0x34}).empty());
    EXPECT_EQ(jtag_read(fd, 0x301, 1, 0x01, {0x34}).at(0).at(0), 0x5010u);
}

// Acknowledgements are requests like any other, in the log; an async's
// sequence number can be chosen.
TEST_F(BoardSim, AsyncSequenceAndAcknowledgement) {
    std::vector<uint8_t> p;
    for (uint32_t w : {0x7F000001u, 1u, 0u}) append_le32(p, w);
    ASSERT_TRUE(ask(fd, request(0x20, 0x31, 0, 0, p, 1, 1)));
    EXPECT_EQ(sim->control("async dca 0x301 P 1 seq=65535"), "OK\n");
    EXPECT_EQ(sim->control("async dca 0x301 P 1 seq=65536"), "ERR bad seq\n");
    auto a = read_packet(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload[6] << 8 | a->payload[7], 0xFFFF);
    // Power-on complete without data: switch status, the interface level.
    EXPECT_EQ(hex(a->payload.data() + 16, a->payload.size() - 16), "000000000001");
    ASSERT_TRUE(sim->dca_async(0x301, 'M', 1, {}, 0x7A, 0));
    a = read_packet(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload[2], 'M');
    EXPECT_EQ(a->payload[6] << 8 | a->payload[7], 0);
    dca(1, 0x41, 0, 1, 0, {0xFF, 0xFF}, 74);
    std::string log = sim->control("log");
    EXPECT_NE(log.find("frame=5 cage=1 seq=9 type=74 major=0x80 minor=0x54 vport=0x301 "
                       "payload=710001000002410000010000000000ffff"),
              std::string::npos)
        << log;
}

// A DCA sends a power-on or activation async again, the same bytes, until
// a console acknowledges it, at most ten more times; other asyncs go once.
TEST_F(BoardSim, UnacknowledgedPowerOnAndActivationAreSentAgain) {
    std::vector<uint8_t> p;
    for (uint32_t w : {0x7F000001u, 1u, 0u}) append_le32(p, w);
    ASSERT_TRUE(ask(fd, request(0x20, 0x31, 0, 0, p, 1, 1)));
    sim->set_time_scale(0.02);  // a repeat every 200 ms
    ASSERT_TRUE(sim->dca_async(0x301, 'A', 1, {1, 2}, 0x7A, 5));
    ASSERT_TRUE(sim->dca_async(0x301, 'P', 1, {}, 0x7A, 6));
    ASSERT_TRUE(sim->dca_async(0x301, 'M', 2, {}, 0x7A, 7));
    std::map<char, int> copies;
    std::map<char, std::vector<uint8_t>> first;
    while (copies['M'] < 11) {
        auto a = read_packet(fd);
        ASSERT_TRUE(a) << copies['M'] << " activation asyncs";
        if (a->hdr.major != kAsync) continue;  // the acknowledgement's answer
        const char letter = static_cast<char>(a->payload.at(2));
        if (copies[letter]++ == 0) {
            first[letter] = a->payload;
            // The power-on is acknowledged as soon as it is seen.
            if (letter == 'P') {
                ASSERT_TRUE(send_packet(fd, request(0x80, 0x54, 0x301, 1,
                                                    dca_payload(1, 0x41, 0, 1, 0, {0, 6}), 9, 74)));
            }
        }
        EXPECT_EQ(a->payload, first[letter]) << letter;
    }
    // Ten repeats, then nothing more of any of them.
    for (auto a = read_packet(fd, 700); a; a = read_packet(fd, 700))
        EXPECT_NE(a->hdr.major, kAsync) << "letter " << a->payload.at(2);
    EXPECT_EQ(copies['A'], 1);
    EXPECT_GE(copies['P'], 1);
    EXPECT_LT(copies['P'], 11);
}

TEST(BoardScenario, ParseErrors) {
    const ParseCase cases[] = {
        {"board bpa=1 cage=1", "line 1: board of an unknown bpa"},
        {"bpa vport=1 frame=1\nboard bpa=1 cage=1\nboard bpa=1 cage=1",
         "line 3: a second board in the cage"},
        {"bpa vport=1 frame=1\nboard bpa=1 cage=1 risers=81",
         "line 2: risers is 16 hexadecimal bytes"},
        {"bpa vport=1 frame=1\nboard bpa=1 cage=1 off=8", "line 2: chip and port are 0 to 7"},
        {"bpa vport=1 frame=1\nboard bpa=1 cage=1 rx=1/2",
         "line 2: rx is CHIP/PORT/HALF, comma separated"},
        {"bpa vport=1 frame=1\nboard bpa=1 cage=1 locid8=1", "line 2: unknown key locid8"},
        {"cable from=1/1/0/0", "line 1: a cable goes to= or adapter="},
        {"cable from=1/1/0/4 to=1/2/0/0", "line 1: ports 4 to 7 are on-board links"},
        {"cable from=1/1/0 to=1/2/0/0", "line 1: from is FRAME/CAGE/CHIP/PORT"},
        {"cable from=1/1/0/0 to=1/2/0/0\ncable from=1/2/0/0 to=1/3/0/0",
         "line 2: port cabled twice"},
        {"bpa vport=1 frame=1\nboard bpa=1 cage=1\ncable from=1/1/0/0 to=1/2/0/0",
         "a cable to 1/2: no such board"},
        {"bpa vport=1 frame=1\nboard bpa=1 cage=1\ncable from=1/1/0/0 adapter=7/0/0",
         "a cable to 7/0: no such service processor"},
        {"cable from=1/1/0/0 adapter=7/0/1", "line 1: an adapter is cabled at port 0"},
    };
    expect_parse_errors(cases);
}

// A frame's FRUs as the microcode download meets them: the BPA's state and
// power answers, redundancy, the MDAs' full function, the reset poll, and
// the FEPROM model's command bits with their delay.
constexpr const char* kFrus = R"(
bpa vport=0x501 frame=7 level=0x1a00 side=B bpastate=0xC4
bpa vport=0x502 frame=7
fru bpa=0x501 cage=255 id=0x80 code=0xF6 level=0x1a00
fru bpa=0x501 cage=255 id=0x8F code=0x53 port=0x40
fru bpa=0x501 cage=3 id=0x90 code=0x46 port=0x30 feprom=dual bitdelay=40
fru bpa=0x501 cage=3 id=0x99 type=M redundant=0
)";

TEST(FruModel, CommandsAndBits) {
    std::istringstream in(kFrus);
    std::string err;
    auto scn = Scenario::parse(in, &err);
    ASSERT_TRUE(scn.has_value()) << err;
    Simulator sim(std::move(*scn));
    const int port = sim.listen(0);
    ASSERT_GT(port, 0);
    sim.start();
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    using B = std::vector<uint8_t>;
    auto bpa = [&](uint32_t vport, B payload, uint8_t cage = 255) {
        auto r = ask(fd, request(0x80, 0x54, vport, cage, std::move(payload)));
        EXPECT_TRUE(r.has_value());
        return r ? *r : Packet{};
    };
    // Power: side bits, the state, seven zero DCVP bytes; the state alone;
    // a BPA without side= is side A, state 0x80.
    EXPECT_EQ(bpa(0x501, {0x97, 0}).payload, (B{0, 0, 0x02, 0xC4, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bpa(0x502, {0x97, 0}, 0).payload, (B{0, 0, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bpa(0x501, {0x90, 0}).payload, (B{0, 0, 0xC4}));
    // Levels: code (most significant first) and port; a type letter's code
    // is the letter; the BPA's own FRU comes from its line.
    EXPECT_EQ(bpa(0x501, {0xA2, 0, 3, 0x99, 3}).payload, (B{0, 0, 0, 0, 0, 0, 0, 'M', 0x99}));
    EXPECT_EQ(bpa(0x501, {0xA2, 0, 255, 0x80, 3}).payload, (B{0, 0, 0, 0, 0x1a, 0, 0, 0xF6, 0}));
    EXPECT_EQ(bpa(0x502, {0xA2, 0, 3, 0x90, 3}).payload[0], 33);
    // Redundancy by cage and id.
    EXPECT_EQ(bpa(0x501, {0x9B, 0, 3, 0x90}).payload[0], 0);
    EXPECT_NE(bpa(0x501, {0x9B, 0, 3, 0x99}).payload[0], 0);
    EXPECT_EQ(bpa(0x501, {0x9B, 0, 3, 0x95}).payload[0], 34);
    // Full function: data byte 6 of 7, a bit per MDA of the cage.
    EXPECT_EQ(bpa(0x501, {0x93, 0, 3}, 3).payload, (B{0, 0, 0, 0, 0, 0, 0, 0, 0x02}));
    EXPECT_EQ(bpa(0x501, {0x93, 0, 255}).payload, (B{0, 0, 0, 0, 0, 0, 0, 0, 0x01}));
    ASSERT_EQ(sim.control("feprom 0x501 255 0x8F fullfunction off"), "OK\n");
    EXPECT_EQ(bpa(0x501, {0x93, 0, 255}).payload.back(), 0);
    EXPECT_EQ(bpa(0x501, {0x0A, 0}).payload[0], 0);
    // Register commands go by cage and port: none at port 0x31 of cage 3.
    EXPECT_EQ(bpa(0x501, {0x78, 0, 0x31, 0x13, 0x01, 0x00, 1}, 3).payload[0], 34);
    // Erase of the dual FEPROM: its bit reads set until the bit delay has
    // passed, and the reset poll answers 0xC4 only after a program.
    EXPECT_EQ(bpa(0x501, {0xC1, 0}, 3).payload[0], 0xC3);
    auto read_control = [&] { return bpa(0x501, {0x78, 0, 0x30, 0x13, 0x01, 0x00, 1}, 3); };
    EXPECT_EQ(bpa(0x501, {0x78, 0, 0x30, 0x11, 0x01, 0x00, 1, 0x08}, 3).payload, (B{0, 0, 0x11}));
    EXPECT_EQ(read_control().payload, (B{0, 0, 0x08}));
    EXPECT_TRUE(qvtest::eventually([&] { return read_control().payload == B{0, 0, 0}; }));
    FepromView v;
    ASSERT_TRUE(sim.feprom(0x501, 3, 0x90, v));
    EXPECT_EQ(v.erases, 1u);
    EXPECT_EQ(v.programs, 0u);
    EXPECT_EQ(bpa(0x501, {0x78, 0, 0x30, 0x11, 0x01, 0x00, 1, 0x01}, 3).payload[0], 0);
    EXPECT_TRUE(qvtest::eventually([&] { return bpa(0x501, {0xC1, 0}, 3).payload[0] == 0xC4; }));
    // A busy FRU: the BPA refuses its register commands, to a class client
    // with the failure minor and code 1006.
    ASSERT_EQ(sim.control("feprom 0x501 3 0x90 busy 1"), "OK\n");
    Packet r = read_control();
    EXPECT_EQ(r.hdr.minor, 0x56);
    EXPECT_EQ(r.payload, (B{0xEE, 0x03, 0, 0}));
    EXPECT_EQ(read_control().payload, (B{0, 0, 0}));
    close(fd);
    sim.stop();
}

TEST(FruModel, ControlLines) {
    std::istringstream in(kFrus);
    std::string err;
    auto scn = Scenario::parse(in, &err);
    ASSERT_TRUE(scn.has_value()) << err;
    Simulator sim(std::move(*scn));
    const std::string report = sim.control("feprom 0x501 3 0x90");
    EXPECT_EQ(report.substr(0, report.find('\n')),
              "feprom kind=dual port=0x30 level=0x0000 other=0x0000 badrom=0 stopped=0");
    EXPECT_NE(report.find("counts erases=0 programs=0 swaps=0 copies=0 clears=0 records=0\n"),
              std::string::npos);
    EXPECT_NE(report.find("sdes 01000000"), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - 3), "OK\n");
    const std::pair<const char*, const char*> cases[] = {
        {"feprom 0x501 3 0x91", "ERR no such fru\n"},
        {"feprom 0x501 3", "ERR feprom <bpa-vport> <cage> <fru> [fault ...]\n"},
        {"feprom 0x501 3 0x90 stuckbit flag", "ERR stuckbit <bit> [on|off]\n"},
        {"feprom 0x501 3 0x90 refuse copy", "ERR refuse <bit>|buffer <status>\n"},
        {"feprom 0x501 3 0x90 dsp 0 after=1", "ERR dsp <status>|noreply [after=N] [times=N]\n"},
        {"feprom 0x501 3 0x90 wronglevel maybe", "ERR wronglevel [on|off]\n"},
        {"feprom 0x501 3 0x90 melt", "ERR unknown feprom fault melt\n"},
        {"feprom 0x501 3 0x90 stuckbit copyprogress", "OK\n"},
        {"feprom 0x501 3 0x90 dsp noreply after=2 times=3", "OK\n"},
        {"feprom 0x501 3 0x90 clear", "OK\n"},
    };
    for (auto [line, answer] : cases) EXPECT_EQ(sim.control(line), answer) << line;
    // A digest per programmed sector: FNV-1a over its bytes.
    EXPECT_EQ(feprom_digest({}), 0xcbf29ce484222325ull);
    EXPECT_EQ(feprom_digest({'a'}), 0xaf63dc4c8601ec8cull);
}

// Frames of two BPAs as the microcode installers meet them: the FRU list
// of each side with the cage FRUs both see, minlic, boot mode with its
// MTMS sequence, answers set by hand.
constexpr const char* kTwoSides = R"(
bpa vport=0x601 frame=3 mtms=9458-100*A000001 side=A
bpa vport=0x602 frame=3 mtms=9458-100*A000001 side=B
bpa vport=0x603 frame=3 mtms=9458-100*C000003 bootmode=1
fru bpa=0x601 cage=255 id=0x80 code=0xF6 level=0x1a00
fru bpa=0x601 cage=255 id=0x88 code=0xFD
fru bpa=0x601 cage=1 id=0x90 code=0x46 port=0x20 level=0x0100
fru bpa=0x601 cage=1 id=0x98 code=0x52
fru bpa=0x602 cage=255 id=0x88 code=0xFD
fru bpa=0x602 cage=3 id=0x91 code=0x46
fru bpa=0x603 cage=1 id=0x90 code=0x46
)";

struct FrameSim : ::testing::Test {
    void SetUp() override {
        std::istringstream in(kTwoSides);
        std::string err;
        auto scn = Scenario::parse(in, &err);
        ASSERT_TRUE(scn.has_value()) << err;
        sim = std::make_unique<Simulator>(std::move(*scn));
        const int port = sim->listen(0);
        ASSERT_GT(port, 0);
        sim->start();
        fd = connect_to(port);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        sim->stop();
    }
    using B = std::vector<uint8_t>;
    Packet bpa(uint32_t vport, B payload, uint8_t cage = 255) {
        auto r = ask(fd, request(0x80, 0x54, vport, cage, std::move(payload)));
        EXPECT_TRUE(r.has_value());
        return r ? *r : Packet{};
    }
    std::string report(uint32_t vport) {
        const std::string r = sim->control("bpa " + std::to_string(vport));
        return r.substr(0, r.find('\n'));
    }
    // A program of the BPC's FEPROM (its reset follows).
    void program_bpc(uint32_t vport) {
        EXPECT_EQ(bpa(vport, {0x78, 0, 0, 0x11, 0x01, 0x00, 1, 0x01}).payload[0], 0);
    }
    std::unique_ptr<Simulator> sim;
    int fd = -1;
};

TEST_F(FrameSim, SidesListTheCageFrusBothSee) {
    // Each side: its own group first (the BPC leading), then the frame's
    // cages; the third BPA has another MTMS and sees only its own.
    EXPECT_EQ(bpa(0x601, {0x35, 0}).payload,
              (B{0, 0, 3, 255, 0x80, 0x88, 3, 1, 0x90, 0x98, 2, 3, 0x91}));
    EXPECT_EQ(bpa(0x602, {0x35, 0}).payload,
              (B{0, 0, 3, 255, 0x80, 0x88, 2, 3, 0x91, 3, 1, 0x90, 0x98}));
    // A cage FRU of side A through side B: the same FRU, one FEPROM.
    EXPECT_EQ(bpa(0x602, {0xA2, 0, 1, 0x90, 3}).payload, (B{0, 0, 0, 0, 1, 0, 0, 0x46, 0x20}));
    EXPECT_EQ(bpa(0x602, {0x78, 0, 0x20, 0x14, 0x00, 0x40, 1, 0x5A}, 1).payload, (B{0, 0, 0x14}));
    EXPECT_EQ(bpa(0x601, {0x78, 0, 0x20, 0x03, 0x00, 0x40, 1}, 1).payload, (B{0, 0, 0x5A}));
    EXPECT_EQ(bpa(0x601, {0x9B, 0, 3, 0x91}).payload[0], 0);
    ASSERT_EQ(sim->control("feprom 0x602 1 0x90 redundant 0"), "OK\n");
    EXPECT_EQ(bpa(0x601, {0x9B, 0, 1, 0x90}).payload[0], 1);
    EXPECT_EQ(bpa(0x602, {0x9B, 0, 1, 0x94}).payload[0], 34);
    EXPECT_EQ(bpa(0x603, {0xA2, 0, 3, 0x91, 3}).payload[0], 33);
    EXPECT_EQ(sim->control("feprom 0x602 1 0x90 redundant maybe"),
              "ERR unknown feprom fault redundant\n");
}

TEST_F(FrameSim, MinlicEndsWithItsLeaveOrTheBpcsReset) {
    EXPECT_EQ(report(0x601),
              "bpa vport=0x601 frame=3 side=0x01 state=0x80 minlic=0 bootmode=0 bootsteps=0");
    EXPECT_EQ(bpa(0x601, {0x12, 0, 1}).payload, (B{0, 0}));
    EXPECT_NE(report(0x601).find("minlic=1"), std::string::npos);
    EXPECT_EQ(report(0x602).find("minlic=1"), std::string::npos);
    bpa(0x601, {0x12, 0, 0});
    EXPECT_NE(report(0x601).find("minlic=0"), std::string::npos);
    bpa(0x601, {0x12, 0, 1});
    program_bpc(0x601);
    EXPECT_NE(report(0x601).find("minlic=0"), std::string::npos);
}

TEST_F(FrameSim, BootModeAndItsMtmsSequence) {
    const B mtms = {0x31, 0, 0xFF, 0x01, 0, 0, 0x0F};
    const B steps[4] = {{0x78, 0, 0, 0x04, 0x00, 0x32, 0x02, 0x0F, 0x40},
                        {0x78, 0, 0, 0x11, 0x00, 0x25, 0x01, 0x40},
                        {0x78, 0, 0, 0x03, 0x00, 0x25, 0x01},
                        {0x78, 0, 0, 0x03, 0x01, 0x00, 0x0F}};
    const std::string text = "9458-100C000003";
    B with_mtms = {0, 0};
    with_mtms.insert(with_mtms.end(), text.begin(), text.end());
    for (const B& c : {mtms, B{0x35, 0}, B{0x0A, 0}})
        EXPECT_EQ(bpa(0x603, c).payload, (B{0x53, 0}));
    EXPECT_EQ(bpa(0x603, steps[1]).payload[0], 74);  // out of its order
    ASSERT_EQ(sim->control("bpa 0x603 bootbusy=1 bootfail=0,2,0x41").substr(0, 4), "bpa ");
    EXPECT_EQ(bpa(0x603, steps[0]).payload, (B{0x41, 0}));
    EXPECT_EQ(bpa(0x603, steps[0]).payload, (B{0x41, 0}));
    EXPECT_EQ(bpa(0x603, steps[0]).payload, (B{0, 0}));
    EXPECT_EQ(bpa(0x603, steps[1]).payload, (B{0, 0, 0x11}));
    EXPECT_EQ(bpa(0x603, steps[2]).payload, (B{0x40, 0}));
    EXPECT_EQ(bpa(0x603, steps[2]).payload, (B{0, 0, 0}));
    EXPECT_EQ(bpa(0x603, mtms).payload, (B{0x53, 0}));
    EXPECT_EQ(bpa(0x603, steps[3]).payload, with_mtms);
    // The sequence ran: the MTMS reads; the BPC stays in boot mode until a
    // program ends it.
    EXPECT_EQ(bpa(0x603, mtms).payload, with_mtms);
    EXPECT_EQ(bpa(0x603, {0x35, 0}).payload, (B{0x53, 0}));
    EXPECT_EQ(report(0x603),
              "bpa vport=0x603 frame=3 side=0x01 state=0x80 minlic=0 bootmode=1 bootsteps=4");
    program_bpc(0x603);
    EXPECT_EQ(bpa(0x603, {0x35, 0}).payload, (B{0, 0, 2, 255, 0x80, 2, 1, 0x90}));
    // Outside boot mode the steps are the BPC's registers.
    EXPECT_EQ(bpa(0x601, steps[3]).payload.size(), 2u + 15u);
    EXPECT_EQ(bpa(0x601, mtms).payload[0], 0);
}

TEST_F(FrameSim, AnswersSetByHandAndControlErrors) {
    ASSERT_EQ(sim->control("bpa 0x601 answer 3500 0 0380"), "OK\n");
    ASSERT_EQ(sim->control("bpa 0x601 answer a2 0x22"), "OK\n");
    EXPECT_EQ(bpa(0x601, {0x35, 7}).payload, (B{0, 7, 0x03, 0x80}));
    EXPECT_EQ(bpa(0x601, {0xA2, 0, 1, 0x90, 3}).payload, (B{0x22, 0}));
    EXPECT_NE(sim->control("bpa 0x601").find("answer 3500 status=0 data=0380\n"),
              std::string::npos);
    ASSERT_EQ(sim->control("bpa 0x601 answer 3500 off"), "OK\n");
    EXPECT_EQ(bpa(0x601, {0x35, 0}).payload.size(), 2u + 11u);
    ASSERT_EQ(sim->control("bpa 0x601 side=3 state=0xC2").substr(0, 4), "bpa ");
    EXPECT_EQ(bpa(0x601, {0x97, 0}).payload, (B{0, 0, 0x03, 0xC2, 0, 0, 0, 0, 0, 0, 0}));
    const std::pair<const char*, const char*> cases[] = {
        {"bpa 0x999", "ERR no such bpa\n"},
        {"bpa 0x601 side=300", "ERR bad side=300\n"},
        {"bpa 0x601 bootfail=4,1", "ERR bootfail=STEP,N[,CODE]\n"},
        {"bpa 0x601 colour=1", "ERR bad colour=1\n"},
        {"bpa 0x601 answer 35 x", "ERR bpa <vport> answer <hex> off|<status> [hex]\n"},
    };
    for (auto [line, answer] : cases) EXPECT_EQ(sim->control(line), answer) << line;
}

}  // namespace
