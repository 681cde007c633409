// Byte-order conversion: messages written in both orders by a writer that
// knows each field's width; the foreign one converted must equal the local.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "qv/coding.h"
#include "wireconv/qv_pmsg.h"

namespace {

// Builds the same message twice, once in the machine's own byte order and once in the opposite
// one, converts the opposite copy in place and compares the whole buffers. The constant says which
// order is native: a writer made with it inverted gives the local copy, one made with it as it
// stands gives the foreign copy. Two fill functions lay out a response and a command group through
// that writer. For a command group the order check runs first, then the header conversion, then
// the commands, and the refusal cases stop at the first step that returns an error.
constexpr bool kLittle = std::endian::native == std::endian::little;

// Offsets are bytes from the start of a zero-filled 1024-byte buffer. Both orders start from the
// same zeros, so a byte that is not written compares equal unless the converter disturbs it.
struct W {
    bool big;
    std::vector<uint8_t> b = std::vector<uint8_t>(1024, 0);
    void u16(size_t o, uint16_t v) { big ? qv::put_be16(&b[o], v) : qv::put_le16(&b[o], v); }
    void u32(size_t o, uint32_t v) { big ? qv::put_be32(&b[o], v) : qv::put_le32(&b[o], v); }
    void u64(size_t o, uint64_t v) { big ? qv::put_be64(&b[o], v) : qv::put_le64(&b[o], v); }
    void text(size_t o, const char* s) { std::memcpy(&b[o], s, std::strlen(s) + 1); }
    // Takes 20 bytes: two 16-bit halves, then four words that differ, so a swap at the wrong width
    // shows.
    void handle(size_t o) {
        u16(o, 0x0001), u16(o + 2, 0x0006);
        for (int i = 0; i < 4; ++i) u32(o + 4 + 4 * i, 0x11223344u + i);
    }
};

// A query response (code 0x8800000A) with attributes of value types 2 to 21,
// each with its data; an error block with arguments of types 0, 2 and 1.
void query_response(W& w) {
    // Anchors count from here. The 19 attribute records of 24 bytes run from 88 to 544 and their
    // data from 600 to 872, so neither reaches the arguments at 900.
    const size_t area = 600;
    w.u32(20, area);
    w.u32(24, 400);
    w.u32(4, 0x8800000A);
    w.u32(8, 0x00010002);
    w.u32(32, 17), w.u32(36, 960), w.u32(40, 968), w.u32(44, 900), w.u32(48, 3);
    w.u32(900, 0), w.u32(908, 77);                  // type 0, one word
    w.u32(916, 2), w.u64(924, 0x0102030405060708);  // type 2, 64-bit
    // Type 1, a long: one word (-8); the value's second word is not the
    // long's and is left as it came (here the same bytes in both orders).
    w.u32(932, 1), w.u32(940, 0xFFFFFFF8);
    w.b[944] = 0x5A, w.b[945] = 0x01, w.b[946] = 0x02, w.b[947] = 0x03;
    w.u16(56, 3), w.u16(58, 4);
    // Each word holds its own offset, so one left unswapped can be told from its neighbours.
    for (int i = 60; i < 84; i += 4) w.u32(i, i);
    size_t next = 0;
    uint32_t n = 0;
    size_t rec = 88;
    for (uint32_t t = 2; t <= 21; ++t) {
        if (t == QV_SBS_PTR) continue;
        w.u32(rec, 100 + t), w.u32(rec + 4, 0), w.u32(rec + 8, t), w.u32(rec + 12, 0);
        size_t slot = rec + 16;
        if (t <= 7) {
            t == 4 || t == 5 || t == 7 ? w.u64(slot, 0x0A0B0C0D01020304ull * t)
                                       : w.u32(slot, 0xA0B0C0D0 + t);
        } else {
            size_t d = area + next;
            // Call it once per value, since it also moves next past the data: type 8 gets {0, 8},
            // and type 9 then starts at 608 with {8, 8}.
            auto anchor = [&](uint32_t len) {
                w.u32(slot, d - area), w.u32(slot + 4, len), next += len;
            };
            switch (t) {
                case QV_CHAR_PTR:
                    w.text(d, "text"), anchor(8);
                    break;
                case QV_BINARY_PTR:
                    w.u32(d, 3), w.b[d + 4] = 1, anchor(8);
                    break;
                case QV_RSRC_HANDLE_PTR:
                    w.handle(d), anchor(24);
                    break;
                case QV_SD_PTR:  // {UINT64, CHAR}
                    // Offsets inside structured data count from d: the two 16-byte elements fill d
                    // + 8 to d + 40, so the text's anchor is {40, 8}.
                    w.u32(d, 2), w.u32(d + 8, QV_UINT64), w.u64(d + 16, 0x1122334455667788ull);
                    w.u32(d + 24, QV_CHAR_PTR), w.u32(d + 32, 40), w.u32(d + 36, 8),
                        w.text(d + 40, "sd");
                    anchor(48);
                    break;
                default: {  // arrays of one element; pointer bases get their data
                    // An array type is its base type plus 11: type 19 gives 8, a string array,
                    // whose single cell at d + 8 holds an offset counted from d.
                    uint32_t bt = t - 11;
                    w.u32(d, 1);
                    if (bt <= 7) {
                        bt == 4 || bt == 5 || bt == 7 ? w.u64(d + 8, 0x0102030405060708ull)
                                                      : w.u32(d + 8, 0xCAFE0000 + t);
                        anchor(16);
                    } else if (bt == QV_CHAR_PTR) {
                        w.u32(d + 8, 16), w.u32(d + 12, 8), w.text(d + 16, "a");
                        anchor(24);
                    } else if (bt == QV_BINARY_PTR) {
                        w.u32(d + 8, 16), w.u32(d + 12, 8), w.u32(d + 16, 2);
                        anchor(24);
                    } else {
                        w.u32(d + 8, 16), w.u32(d + 12, 24), w.handle(d + 16);
                        anchor(40);
                    }
                }
            }
        }
        rec += 24;
        ++n;
    }
    w.u32(84, n);
    w.u32(0, 1000);
    // Replaces the 400 written above, because the data length is known only after the loop.
    w.u32(24, next);
}

TEST(ByteOrder, ResponseOfTheOtherOrderComesBackExact) {
    W local{!kLittle}, foreign{kLittle};
    query_response(local);
    query_response(foreign);
    // If the two were equal from the start, the last comparison would pass for a converter that
    // does nothing.
    ASSERT_NE(local.b, foreign.b);
    ASSERT_EQ(0, qv_pmsg_convert_rmccp_response_1(foreign.b.data(), foreign.b.size()));
    EXPECT_EQ(local.b, foreign.b);
}

void command_group(W& w) {
    w.u32(0, 200);
    // Byte 5 marks the writer's order, 1 for big and 2 for little.
    w.b[4] = 1, w.b[5] = w.big ? 1 : 2, w.b[6] = 1;
    w.u32(8, 0x524D4350), w.u16(12, 0x4344), w.u16(14, 1), w.u32(16, 9), w.u32(20, 32),
        w.u32(24, 1);
    w.u32(28, 32);
    const size_t c = 32;
    // The one command starts at 32 and is 168 bytes long, which gives the 200 in the first word;
    // its text offsets 80 and 88 count from c.
    w.u32(c, 168), w.u32(c + 4, 0x8800000A), w.u32(c + 8, 0x10002), w.u32(c + 16, 0xFFFFFFFF);
    w.u32(c + 20, 0xFFFFFFFF), w.u32(c + 24, 0);
    w.u32(c + 32, 80), w.u32(c + 36, 88), w.u32(c + 52, 1), w.u32(c + 56, 2), w.u32(c + 60, 7),
        w.u32(c + 64, 8);
    w.text(c + 80, "IBM.Foo"), w.text(c + 88, "Name like 'x%'");
}

TEST(ByteOrder, CommandGroupOfTheOtherOrderComesBackExact) {
    W local{!kLittle}, foreign{kLittle};
    command_group(local);
    command_group(foreign);
    int convert = -1;
    ASSERT_EQ(0, qv_pmsg_cnv_required_1(foreign.b.data(), &convert));
    EXPECT_EQ(1, convert);
    ASSERT_EQ(0, qv_pmsg_convert_rmccp_hdr_1(foreign.b.data(), 0));
    ASSERT_EQ(0, qv_pmsg_convert_rmccp_commands_1(foreign.b.data()));
    foreign.b[5] = local.b[5];  // the mark is left as it came
    EXPECT_EQ(local.b, foreign.b);
    ASSERT_EQ(0, qv_pmsg_cnv_required_1(local.b.data(), &convert));
    EXPECT_EQ(0, convert);
}

TEST(ByteOrder, Refusals) {
    W w{kLittle};
    command_group(w);
    // Two counts are chosen to wrap when multiplied by 4 in 32 bits: 0x40000000 becomes 0, and
    // 0x40000001 becomes 4, the same as a count of 1.
    struct Case {
        const char* what;
        void (*edit)(W&);
        int rc;
    } cases[] = {
        {"mark 3", [](W& m) { m.b[5] = 3; }, 15},
        {"protocol type 2", [](W& m) { m.b[6] = 2; }, 16},
        {"flags differ from the table", [](W& m) { m.u32(36, 0x0000000A); }, 9},
        {"unknown code", [](W& m) { m.u32(36, 0x00000038); }, 9},
        {"code without converter", [](W& m) { m.u32(36, 0x00000013); }, 9},
        {"notification code in a command group", [](W& m) { m.u32(36, 0x20000006); }, 9},
        {"count past the unit", [](W& m) { m.u32(32 + 56, 0x40000000); }, 9},
        {"offset past the group", [](W& m) { m.u32(28, 0x7FFFFFF0); }, 9},
        {"unit count wraps", [](W& m) { m.u32(24, 0x40000001); }, 9},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The edits write through the copy's own foreign order, so the converters see the intended
        // number.
        W m = w;
        c.edit(m);
        int convert;
        int rc = qv_pmsg_cnv_required_1(m.b.data(), &convert);
        if (rc == 0) rc = qv_pmsg_convert_rmccp_hdr_1(m.b.data(), 0);
        if (rc == 0) rc = qv_pmsg_convert_rmccp_commands_1(m.b.data());
        EXPECT_EQ(c.rc, rc);
        // A refusal with this code must leave the buffer as it came, so the same edit on a second
        // copy gives the expected bytes.
        if (rc == QV_PMSG_RC_BAD_BYTE_ORDER) {
            W untouched = w;
            c.edit(untouched);
            EXPECT_EQ(untouched.b, m.b);
        }
    }
    // The same numbers as the order mark in byte 5 of a group.
    EXPECT_EQ(kLittle ? 2 : 1, qv_pmsg_arch_props);
}

}  // namespace
