/*
 * Pins the byte layout of messages and the text of their dumps. Messages are filled with values
 * whose bytes differ, encoded, compared with literal arrays, then decoded and encoded again to
 * show that nothing is lost. The message head embeds the hardware header, so the layout checked in
 * the first test reappears inside the third. The remaining tests cover how much payload a dump
 * shows and how codes turn into names.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "vnm/hw_hdr.h"
#include "vnm/msg.h"
#include "vnm/msgtypes.h"

TEST(HW_HDR, EncodesThirtyBytesLeastSignificantFirst) {
    HW_HDR h;
    h.major = 0x80;
    h.minor = 0x54;
    h.length = 0x0102;
    h.vport = 0x0A0B0C0D;
    h.cageid = 255;
    h.seqnum = 0x11223344;
    // The location packs into one 32-bit word: chip from bit 0, uid from bit 4, frame from bit 12.
    // Here 0x5 + 0x30 + 0x2000 = 0x2035, sent as 35 20 00 00.
    h.loc.chip = 0x5;
    h.loc.uid = 0x3;
    h.loc.frame = 0x2;
    h.ip = (10u << 24) | (1u << 16) | (2u << 8) | 3u;  // 10.1.2.3
    h.msgtype = BPA_NOOP;
    h.id = INIT_MSGQ;
    h.user1 = 0xEE;
    h.user2 = 0xFF;
    uint8_t wire[HW_HDR_SIZE];
    h.encode(wire);
    const uint8_t want[HW_HDR_SIZE] = {0xAB, 0xAB, 0xAB, 0xAB, 0x80, 0x54, 0x02, 0x01, 0x0D, 0x0C,
                                       0x0B, 0x0A, 0xFF, 0x00, 0x44, 0x33, 0x22, 0x11, 0x35, 0x20,
                                       0x00, 0x00, 0x03, 0x02, 0x01, 0x0A, 21,   1,    0xEE, 0xFF};
    EXPECT_EQ(std::memcmp(wire, want, HW_HDR_SIZE), 0);
    HW_HDR back = HW_HDR::decode(wire);
    uint8_t again[HW_HDR_SIZE];
    back.encode(again);
    EXPECT_EQ(std::memcmp(again, want, HW_HDR_SIZE), 0);
    // Checked directly as well, because an encode and a decode that swapped fields in the same way
    // would still pass the round trip.
    EXPECT_EQ(back.loc.frame, 2u);
    EXPECT_EQ(back.loc.uid, 3u);
}

TEST(MSG, StartsInItsConstructorState) {
    MSG m;
    EXPECT_EQ(m.msgstart, 0x12345678);
    EXPECT_EQ(m.msgstate, MSG_INTERNAL);
    EXPECT_EQ(m.clientfd, -1);
    EXPECT_EQ(m.busytry, 3);
    EXPECT_EQ(m.GetRet(), 0);
    EXPECT_EQ(m.hw.start, 0xABABABABu);
    EXPECT_EQ(m.hw.loc.to_u32(), 0u);
    std::ostringstream os;
    m.dump(os);
    EXPECT_NE(os.str().find(" returncode MSG Good"), std::string::npos);
    // Position 0 means that the dump must open with this text, not merely contain it.
    EXPECT_EQ(os.str().find("MSG DUMP START: TID:0 Tseq:0 ---"), 0u);
}

TEST(MSG, HeadIsSeventyBytesFieldByField) {
    MSG m;
    m.msgopcode = 1;
    m.msgstate = MSG_TRAN;
    m.tid = 0x01020304;
    m.tseq = 2;
    m.tnum = 3;
    m.clientfd = -1;
    m.user1 = 9;
    m.retry = 4;
    m.busytry = 3;
    m.life = {0x11121314, 0x00050607};
    m.returncode = 2;
    m.hw.msgtype = VN_VNMEXIT;
    uint8_t head[MSG_HEAD_SIZE];
    m.encode_head(head);
    const uint8_t want[40] = {0x78, 0x56, 0x34, 0x12, 1,    0,    3,    0,    4, 3, 2, 1, 2, 0,
                              3,    0,    0xFF, 0xFF, 0xFF, 0xFF, 9,    0,    0, 0, 4, 0, 3, 0,
                              0x14, 0x13, 0x12, 0x11, 0x07, 0x06, 0x05, 0x00, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(head, want, sizeof want), 0);
    // The first 40 bytes are the message's own fields and the other 30 the hardware header, which
    // begins with its 0xAB start bytes. Its type sits at offset 26, which is byte 66 of the head.
    EXPECT_EQ(head[40], 0xAB);
    EXPECT_EQ(head[40 + 26], VN_VNMEXIT);
    MSG back;
    back.decode_head(head);
    uint8_t again[MSG_HEAD_SIZE];
    back.encode_head(again);
    EXPECT_EQ(std::memcmp(head, again, MSG_HEAD_SIZE), 0);
}

namespace {
// A message with a packet area of its own, as the message families have.
class BigMSG : public MSG {
  public:
    const uint8_t* packet() const override { return area; }
    size_t packet_size() const override { return sizeof area; }
    // Larger than the 1400-byte limit, so in the 2000 case it is the limit and not the end of the
    // area that stops the dump.
    uint8_t area[1448] = {};
};

// The dump writes each payload byte in brackets, so counting '[' counts the bytes shown.
size_t count_bytes(const std::string& dump) {
    size_t n = 0;
    for (char c : dump) n += c == '[';
    return n;
}
}  // namespace

TEST(MSG, DumpShowsAtMostItsPacketAnd1400Bytes) {
    BigMSG m;
    for (size_t i = 0; i < sizeof m.area; ++i) m.area[i] = static_cast<uint8_t>(i);
    struct Case {
        uint16_t length;
        size_t shown;
    } cases[] = {{0, 0}, {30, 30}, {1400, 1400}, {2000, 1400}};
    for (const Case& c : cases) {
        m.hw.length = c.length;
        std::ostringstream os;
        m.dump(os);
        EXPECT_EQ(count_bytes(os.str()), c.shown) << c.length;
    }
    m.hw.length = 30;
    std::ostringstream os;
    m.dump(os);
    std::string d = os.str();
    size_t at = d.find("\n\tpayload:");
    ASSERT_NE(at, std::string::npos);
    // The first row holds 25 bytes, 0 to 0x18, and the remaining 5 of the 30 go on a second row.
    // Values are hexadecimal, padded with a blank to two places.
    EXPECT_EQ(d.substr(at),
              "\n\tpayload:[ 0][ 1][ 2][ 3][ 4][ 5][ 6][ 7][ 8][ 9][ a][ b][ c][ d][ e][ f][10][11]"
              "[12][13][14][15][16][17][18]\n\t[19][1a][1b][1c][1d]");
    // the base message has no packet area: a claimed length shows nothing
    MSG plain;
    plain.hw.length = 100;
    std::ostringstream po;
    plain.dump(po);
    EXPECT_EQ(count_bytes(po.str()), 0u);
}

TEST(MSG, TypeAndQueueNames) {
    struct Case {
        unsigned code;
        const char* name;
    } types[] = {{0, "MSG_ILLEGAL"},        {4, "HS_RAW"},           {9, "0x09_RESERVED"},
                 {21, "BPA_NOOP"},          {48, "0x30_RESERVED"},   {128, "AH_VPORTDOWN"},
                 {136, "0X88_RESERVED"},    {165, "VN_MLTDOWNLOAD"}, {168, "VN_VNMEXIT"},
                 {242, "EXT_CHANGE_UCODE"}, {243, "EXT_LIST_UCODE"}, {244, "MSG_ILLEGAL"},
                 {255, "MSG_ILLEGAL"}};
    // Reserved codes have names of their own, while 244 and 255 fall back to the name of code 0.
    for (const Case& c : types) EXPECT_STREQ(msg_type_name(c.code), c.name) << c.code;
    EXPECT_STREQ(msg_qid_name(8), " for COMM_MSGQ");
    EXPECT_STREQ(msg_qid_name(9), " for ILLEGAL MSGQ");
    EXPECT_STREQ(msg_qid_name(200), " for ILLEGAL MSGQ");
    MSG m;
    m.hw.msgtype = BPA_NOOP;
    m.hw.id = INIT_MSGQ;
    EXPECT_STREQ(m.msgtypestr(), "BPA_NOOP");
    EXPECT_STREQ(m.msgqidstr(), " for INIT_MSGQ");
    std::string text;
    MSG_Err_String(11, text);
    EXPECT_EQ(text, "MSG with unknown Error!!!");
    // The string still holds the previous text here, so the check below also proves that the call
    // replaces it and does not append.
    MSG_Err_String(9, text);
    EXPECT_EQ(text, "MSG has a Commun Construction or Decoding Error");
}
