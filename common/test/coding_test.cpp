/*
 * Checks the fixed-width codecs by writing known values into a stack buffer, looking at single
 * bytes and reading the values back; a round trip alone would also pass if writer and reader
 * shared one wrong order.
 */
#include <gtest/gtest.h>
#include <qv/coding.h>

#include <cstdint>
#include <cstring>

// The codecs carry every wire and file layout: the bytes must come out in
// the stated order at any alignment, and read back to the same value.
TEST(Coding, ByteOrderAtAnyAlignment) {
    // Room for the widest case: 8 bytes at offset 7 end at buf[14].
    uint8_t buf[16];
    for (int off = 0; off < 8; ++off) {
        std::memset(buf, 0, sizeof buf);
        qv::put_le32(buf + off, 0x11223344u);
        EXPECT_EQ(buf[off], 0x44);
        EXPECT_EQ(buf[off + 3], 0x11);
        EXPECT_EQ(qv::get_le32(buf + off), 0x11223344u);

        qv::put_be32(buf + off, 0x11223344u);
        EXPECT_EQ(buf[off], 0x11);
        EXPECT_EQ(buf[off + 3], 0x44);
        EXPECT_EQ(qv::get_be32(buf + off), 0x11223344u);

        qv::put_le64(buf + off, 0x0102030405060708ull);
        EXPECT_EQ(buf[off], 0x08);
        EXPECT_EQ(buf[off + 7], 0x01);
        EXPECT_EQ(qv::get_le64(buf + off), 0x0102030405060708ull);

        qv::put_be64(buf + off, 0x0102030405060708ull);
        EXPECT_EQ(buf[off], 0x01);
        EXPECT_EQ(buf[off + 7], 0x08);
        EXPECT_EQ(qv::get_be64(buf + off), 0x0102030405060708ull);

        qv::put_le16(buf + off, 0xA1B2);
        EXPECT_EQ(buf[off], 0xB2);
        EXPECT_EQ(qv::get_le16(buf + off), 0xA1B2);
        qv::put_be16(buf + off, 0xA1B2);
        EXPECT_EQ(buf[off], 0xA1);
        EXPECT_EQ(qv::get_be16(buf + off), 0xA1B2);

        // No single byte is checked here, since its position depends on the host; a plain memcpy
        // gives the expected value.
        qv::put_ne32(buf + off, 0xDEADBEEFu);
        uint32_t native;
        std::memcpy(&native, buf + off, 4);
        EXPECT_EQ(native, 0xDEADBEEFu);
        EXPECT_EQ(qv::get_ne32(buf + off), 0xDEADBEEFu);
    }
}

TEST(Coding, HighBitsSurvive) {
    uint8_t buf[8];
    qv::put_le32(buf, 0xFFFFFFFFu);
    EXPECT_EQ(qv::get_le32(buf), 0xFFFFFFFFu);
    // Stored as 0x80, 0x00; a result read as signed 16-bit would be -32768 and not equal 0x8000.
    qv::put_be16(buf, 0x8000);
    EXPECT_EQ(qv::get_be16(buf), 0x8000);
    qv::put_be64(buf, ~0ull);
    EXPECT_EQ(qv::get_be64(buf), ~0ull);
}
