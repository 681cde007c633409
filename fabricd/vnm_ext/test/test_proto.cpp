// The wire of the external request port: the header against the test
// client's own codec, the records' byte places, the framing of a byte
// stream and the microcode change text.
#include <gtest/gtest.h>

#include <cstring>

#include "ext_proto.h"
#include "extclient.h"

namespace {

TEST(ExtProto, HeaderFieldsSitWhereTheClientPutsThem) {
    extcall::Request r;
    r.code = 229;
    r.loc = extcall::loc(1001, 5, 3);
    r.vport = 0x01020304;
    r.id = 3;
    r.user1 = 0x11;
    r.user2 = 0x22;
    r.payload = extcall::text("abc");
    auto wire = extcall::encode(r);
    ASSERT_EQ(wire.size(), ext::HEAD_SIZE + 3);
    ext::Head h = ext::Head::decode(wire.data());
    EXPECT_EQ(h.msgstart, 0x12345678);
    EXPECT_EQ(h.clientfd, -1);
    EXPECT_EQ(h.hw.start, 0xABABABABu);
    EXPECT_EQ(h.hw.msgtype, 229);
    EXPECT_EQ(h.hw.length, 3);
    EXPECT_EQ(h.hw.vport, 0x01020304u);
    EXPECT_EQ(h.hw.loc.frame, 1001u);
    EXPECT_EQ(h.hw.loc.uid, 5u);
    EXPECT_EQ(h.hw.loc.chip, 3u);
    EXPECT_EQ(h.hw.id, 3);
    EXPECT_EQ(h.hw.user1, 0x11);
    EXPECT_EQ(h.hw.user2, 0x22);
    // And back: every byte as it came.
    uint8_t again[ext::HEAD_SIZE];
    h.encode(again);
    EXPECT_EQ(std::memcmp(again, wire.data(), ext::HEAD_SIZE), 0);
}

TEST(ExtProto, RecordsAreLittleEndianAtTheirOffsets) {
    uint8_t d[ext::DEVICE_RECORD_SIZE];
    ext::DeviceRecord{0x11223344, 0, 7, 0xA0B0C0D0}.encode(d);
    EXPECT_EQ(d[0], 0x44);
    EXPECT_EQ(d[3], 0x11);
    EXPECT_EQ(d[8], 7);
    EXPECT_EQ(d[12], 0xD0);
    uint8_t l[ext::LINK_RECORD_SIZE];
    std::memset(l, 0xEE, sizeof l);
    ext::LinkRecord{1, 2, 3, 4, 5, 6, 7}.encode(l);
    const uint8_t want[] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0,
                            0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0};
    EXPECT_EQ(std::memcmp(l, want, sizeof want), 0);
    uint8_t u[ext::UCODE_RECORD_SIZE];
    ext::UcodeRecord{2, 5, "ABCDEFGHIJ"}.encode(u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(u + 8), 8), "ABCDEFGH");
    ext::UcodeRecord{2, 5, "AB"}.encode(u);
    EXPECT_EQ(u[10], 0);
    EXPECT_EQ(u[15], 0);
}

std::vector<uint8_t> request(uint8_t code, const std::string& payload) {
    extcall::Request r;
    r.code = code;
    r.payload = extcall::text(payload);
    return extcall::encode(r);
}

TEST(ExtProto, FramingOfAByteStream) {
    using Step = ext::RequestReader::Step;
    // A header in three pieces, then its payload and the next request's
    // first bytes in one piece.
    auto a = request(242, "1,2|L|");
    auto b = request(224, "");
    std::vector<uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    ext::RequestReader rd;
    size_t used = 0;
    EXPECT_EQ(rd.feed(stream.data(), 10, used), Step::More);
    EXPECT_EQ(rd.feed(stream.data() + 10, 30, used), Step::More);
    EXPECT_EQ(rd.feed(stream.data() + 40, 40, used), Step::Complete);
    EXPECT_EQ(used, 36u);  // 30 header bytes and the 6 payload bytes
    EXPECT_EQ(rd.msgtype(), 242);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rd.payload()), rd.payload_size()),
              "1,2|L|");
    size_t at = 76;
    EXPECT_EQ(rd.feed(stream.data() + at, stream.size() - at, used), Step::Complete);
    EXPECT_EQ(rd.msgtype(), 224);
    EXPECT_EQ(rd.payload_size(), 0u);  // complete at 70 bytes

    extcall::Request big;
    big.code = 224;
    big.length = 2000;
    auto o = extcall::encode(big);
    ext::RequestReader rd2;
    EXPECT_EQ(rd2.feed(o.data(), o.size(), used), Step::Oversize);
}

TEST(ExtProto, MicrocodeChangeText) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"1,5|L1.2_x-3|", true}, {"2,5,3,1|lvl|", true}, {"1,5", false},  // no bar
        {"1,5,2|L|", false},                                              // an odd count
        {"1,a|L|", false},                                                // letters
        {"1,5|../x|", false},                                             // leaves the directory
        {"1,5|a/b|", false},                                              // a path
        {"1,5|L", false},                                                 // no closing bar
        {"1,5|L|x", false},                                               // bytes after it
        {"1,5||", false},                                                 // no level
        {",1,5|L|", false},                                               // an empty number
        {"4096,1|L|", false},  // beyond a location's frame
        {"1,256|L|", false},   // beyond its cage
        {"1,5|L|L|", false},   // a bar in the level
    };
    for (const Case& c : cases) {
        ext::UcodeChange ch;
        EXPECT_EQ(ext::parse_ucode_change(reinterpret_cast<const uint8_t*>(c.text),
                                          std::strlen(c.text), ch),
                  c.ok)
            << c.text;
    }
    std::string level64(64, 'a'), level63(63, 'a');
    ext::UcodeChange ch;
    std::string t = "1,5|" + level64 + "|";
    EXPECT_FALSE(ext::parse_ucode_change(reinterpret_cast<const uint8_t*>(t.data()), t.size(), ch));
    t = "2,5,3,1|" + level63 + "|";
    ASSERT_TRUE(ext::parse_ucode_change(reinterpret_cast<const uint8_t*>(t.data()), t.size(), ch));
    ASSERT_EQ(ch.boards.size(), 2u);
    EXPECT_EQ(ch.boards[1], std::make_pair(3, 1));
    EXPECT_EQ(ch.level, level63);
    // The text is taken to its length: a shorter length cuts the bar off.
    EXPECT_FALSE(
        ext::parse_ucode_change(reinterpret_cast<const uint8_t*>(t.data()), t.size() - 1, ch));
    // A board named again is kept once, where it was first named.
    t = "3,1,2,5,3,1,3,1,2,5|lvl|";
    ASSERT_TRUE(ext::parse_ucode_change(reinterpret_cast<const uint8_t*>(t.data()), t.size(), ch));
    EXPECT_EQ(ch.boards, (std::vector<std::pair<int, int>>{{3, 1}, {2, 5}}));
}

}  // namespace
