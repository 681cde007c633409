// The ICMP echo codec: the request's bytes, the checksum, the identifier,
// and which received packets are answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qv_ping.h"

namespace {

uint16_t word(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

TEST(PingCodec, IdentifierClearsBitsZeroAndTwo) {
    EXPECT_EQ(qv_ping_ident(0x1235), 0x1230);
    EXPECT_EQ(qv_ping_ident(0x1230), 0x1230);
    EXPECT_EQ(qv_ping_ident(0xABCDEFFF), 0xEFFA);
    EXPECT_EQ(qv_ping_ident(0x10000), 0x0000);
}

TEST(PingCodec, ChecksumIsTheFoldedComplement) {
    // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2 (with the
    // carries folded); the checksum is its complement, in the same order.
    const uint8_t bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    const uint16_t sum = 0xddf2;
    uint16_t expected = uint16_t(~sum);
    // Words are added in the host's order, so the same bytes give the same
    // bytes of the result on either order; on a little-endian host the
    // value reads swapped.
    uint8_t be[2] = {uint8_t(expected >> 8), uint8_t(expected & 0xFF)};
    EXPECT_EQ(qv_ping_checksum(bytes, sizeof bytes), word(be));
    // An odd last byte is added as a value of its own.
    const uint8_t odd[] = {0x00, 0x00, 0x05};
    EXPECT_EQ(qv_ping_checksum(odd, sizeof odd), uint16_t(~uint16_t(5)));
    // Carries beyond 16 bits fold back in.
    const uint8_t carry[] = {0xff, 0xff, 0x00, 0x02};
    EXPECT_EQ(qv_ping_checksum(carry, sizeof carry), uint16_t(~word(carry + 2)));
}

TEST(PingCodec, RequestIs64BytesWithItsFields) {
    uint8_t packet[kQvPingPacketSize];
    std::memset(packet, 0xEE, sizeof packet);
    qv_ping_build_request(packet, 0x1230);
    static_assert(sizeof packet == 64);
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(word(packet + 4), 0x1230);
    EXPECT_EQ(word(packet + 6), 1);
    for (size_t i = 8; i < sizeof packet; ++i) EXPECT_EQ(packet[i], 0) << i;
    // The checksum covers the 64 bytes: over the whole packet it comes out 0.
    EXPECT_EQ(qv_ping_checksum(packet, sizeof packet), 0);
    uint8_t zeroed[kQvPingPacketSize];
    std::memcpy(zeroed, packet, sizeof zeroed);
    zeroed[2] = zeroed[3] = 0;
    EXPECT_EQ(qv_ping_checksum(zeroed, sizeof zeroed), word(packet + 2));
}

// An IPv4 packet around an ICMP message: header of `headerWords` 32-bit
// words, source 10.0.0.2, destination 10.0.0.1.
std::vector<uint8_t> ipPacket(const uint8_t* icmp, size_t length, int headerWords = 5) {
    std::vector<uint8_t> p(size_t(headerWords) * 4 + length, 0);
    p[0] = uint8_t(0x40 | headerWords);
    p[9] = 1;
    const uint8_t src[] = {10, 0, 0, 2}, dst[] = {10, 0, 0, 1};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    std::memcpy(&p[size_t(headerWords) * 4], icmp, length);
    return p;
}

// Our request turned into an answer of type `type`, then `change` applied
// and the checksum made right again unless `keepSum`.
std::vector<uint8_t> reply(uint8_t type, void (*change)(uint8_t*) = nullptr, bool keepSum = false,
                           uint16_t ident = 0x1230) {
    uint8_t m[kQvPingPacketSize];
    qv_ping_build_request(m, ident);
    m[0] = type;
    if (change != nullptr) change(m);
    if (!keepSum) {
        m[2] = m[3] = 0;
        uint16_t sum = qv_ping_checksum(m, sizeof m);
        std::memcpy(m + 2, &sum, 2);
    }
    return ipPacket(m, sizeof m);
}

TEST(PingCodec, OnlyAnEchoReplyToOurRequestIsAnAnswer) {
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        int answer;
    };
    const uint16_t ours = 0x1230;
    std::vector<Case> cases = {
        {"echo reply", reply(0), 1},
        {"echo request looped back", reply(8), 0},
        {"destination unreachable carrying our id", reply(3), 0},
        {"time exceeded carrying our id", reply(11), 0},
        {"another identifier", reply(0, nullptr, false, 0x1234), 0},
        {"another sequence", reply(0, [](uint8_t* m) { m[6] = 2, m[7] = 0; }), 0},
        {"non-zero code", reply(0, [](uint8_t* m) { m[1] = 1; }), 0},
        {"someone else's data", reply(0, [](uint8_t* m) { m[20] = 0x5a; }), 0},
        {"bad checksum",
         reply(
             0, [](uint8_t* m) { m[2] ^= 1; }, true),
         0},
    };
    // A header with options moves the ICMP message.
    {
        uint8_t m[kQvPingPacketSize];
        qv_ping_build_request(m, ours);
        m[0] = 0;
        m[2] = m[3] = 0;
        uint16_t sum = qv_ping_checksum(m, sizeof m);
        std::memcpy(m + 2, &sum, 2);
        cases.push_back({"header with options", ipPacket(m, sizeof m, 6), 1});
        cases.push_back({"cut to header plus 8", ipPacket(m, 8), 0});
        cases.push_back({"cut below header plus 8", ipPacket(m, 7), 0});
        std::vector<uint8_t> longer = ipPacket(m, sizeof m);
        longer.push_back(0);
        cases.push_back({"longer than our request", longer, 0});
        std::vector<uint8_t> v6 = ipPacket(m, sizeof m);
        v6[0] = 0x65;
        cases.push_back({"not IPv4", v6, 0});
        std::vector<uint8_t> tiny = ipPacket(m, sizeof m);
        tiny[0] = 0x44;
        cases.push_back({"header length below 20", tiny, 0});
    }
    for (const Case& c : cases)
        EXPECT_EQ(qv_ping_is_answer(c.packet.data(), c.packet.size(), ours), c.answer) << c.what;
    EXPECT_EQ(qv_ping_is_answer(nullptr, 0, ours), 0);
    const std::vector<uint8_t> header(20, 0x45);
    EXPECT_EQ(qv_ping_is_answer(header.data(), header.size(), ours), 0);
}

TEST(PingSend, AddressesThatCannotBePingedAreRefusedBeforeAnySend) {
    // Descriptor -1: a send would fail, but -1 comes from the address.
    EXPECT_EQ(qv_send_ping(-1, nullptr), -1);
    EXPECT_EQ(qv_send_ping(-1, ""), -1);
    EXPECT_EQ(qv_send_ping(-1, "fe80::1"), -1);
    EXPECT_EQ(qv_send_ping(-1, "::1"), -1);
    EXPECT_EQ(qv_send_ping(-1, "no-such-host.invalid"), -1);
    // A dotted address is used as it is; the send's own result is not
    // examined.
    EXPECT_EQ(qv_send_ping(-1, "192.0.2.7"), 1);
}

}  // namespace
