// The simulated hardware server, spoken to over TCP by a small client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "hwsim/simulator.h"
#include "qvtest/testsupport.h"

using namespace hwsim;

namespace {

// How long a test waits for something that is bound to come.
constexpr int kPatienceMs = 60000;

int connect_to(int port) { return qvtest::connect_local(static_cast<uint16_t>(port)); }

bool read_exact(int fd, uint8_t* p, size_t n, int ms) {
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0) return false;
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::optional<Packet> read_packet(int fd, int ms = kPatienceMs) {
    uint8_t h[kHeaderSize];
    if (!read_exact(fd, h, kHeaderSize, ms)) return std::nullopt;
    Packet p;
    p.hdr = decode_header(h);
    p.payload.resize(p.hdr.length);
    if (p.hdr.length > kMaxPayload) {
        return p;  // the caller looks at the header only
    }
    if (!read_exact(fd, p.payload.data(), p.hdr.length, ms)) return std::nullopt;
    return p;
}

bool closed_by_peer(int fd, int ms = kPatienceMs) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0) return false;
    char c;
    return read(fd, &c, 1) <= 0;
}

Packet request(uint8_t major, uint8_t minor, uint32_t vport, uint8_t cage,
               std::vector<uint8_t> payload, uint32_t seq = 7, uint8_t type = 46) {
    Packet p;
    p.hdr.major = major;
    p.hdr.minor = minor;
    p.hdr.vport = vport;
    p.hdr.cageid = cage;
    p.hdr.set_seqnum(seq);
    p.hdr.corr[12] = type;
    p.hdr.corr[13] = 8;
    p.hdr.corr[14] = 0x11;
    p.hdr.corr[15] = 0x22;
    p.payload = std::move(payload);
    return p;
}

void send_packet(int fd, const Packet& p) {
    auto w = p.wire();
    ASSERT_EQ(write(fd, w.data(), w.size()), ssize_t(w.size()));
}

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
        send_packet(client, request(0x20, 0x31, 0, 0, p, 1, 1));
        auto r = read_packet(client);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->hdr.major, 0x20);
    }
    void TearDown() override {
        close(fd);
        sim->stop();
    }
    Packet ask(const Packet& req) {
        send_packet(fd, req);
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

TEST(Scenario, ParseErrors) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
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
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        std::string err;
        EXPECT_FALSE(Scenario::parse(in, &err).has_value()) << c.text;
        EXPECT_EQ(err, c.error);
    }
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
    // FRU information: level, FRU id, type letter.
    r = bpa(0x101, {0xA2, 0, 1, 0x90, 3});
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 0x90, 'F'}));
    r = bpa(0x101, {0xA2, 0, 255, 0x80, 3});
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{0, 0, 2, 1, 3, 4, 0x80, 'P'}));
    EXPECT_EQ(bpa(0x101, {0xA2, 0, 1, 0x99, 3}).payload[0], 34);  // FRU not present
    EXPECT_EQ(bpa(0x101, {0xA2, 0, 7, 0x90, 3}).payload[0], 33);  // cage not present
    EXPECT_EQ(bpa(0x101, {0xEE, 0}).payload[0], 74);              // unknown command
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
    send_packet(second, reg(0x7F000002, 200));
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

TEST_F(SimTest, Faults) {
    auto frame_req = [] { return request(0x80, 0x54, 0x101, 255, {0x64, 0}, 9, 46); };
    sim->inject({FaultKind::NoReply, 0, -1});
    send_packet(fd, frame_req());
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
    send_packet(fd, frame_req());
    EXPECT_TRUE(read_packet(fd).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));

    sim->inject({FaultKind::Oversize, 0, -1});
    send_packet(fd, frame_req());
    auto big = read_packet(fd);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->hdr.length, 2000);

    int other = connect_to(port);
    sim->inject({FaultKind::PartialClose, 0, -1});
    send_packet(other, frame_req());
    uint8_t buf[64];
    EXPECT_FALSE(read_exact(other, buf, kHeaderSize, 1000));
    close(other);

    // A reply that stops inside its header, the connection left open.
    int stalled = connect_to(port);
    sim->inject({FaultKind::Stall, 0, -1});
    send_packet(stalled, frame_req());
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
