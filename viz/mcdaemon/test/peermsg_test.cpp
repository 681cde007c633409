// Peer messages: the fragments of each kind, and conversion from the other
// byte order.  Messages are made here by an encoder of either order, so a
// big-endian message converted must equal the same message made in this
// machine's order; malformed ones are converted in heap blocks of their
// exact size, so AddressSanitizer sees any access beyond them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mcd_peermsg.h"

namespace {

// Writes fields in one byte order.
struct Enc {
    bool big;
    std::vector<uint8_t> b;
    size_t at(size_t off, size_t n) {
        if (b.size() < off + n) b.resize(off + n, 0);
        return off;
    }
    void u8(size_t off, uint8_t v) { b[at(off, 1)] = v; }
    void u16(size_t off, uint16_t v) {
        at(off, 2);
        for (int i = 0; i < 2; ++i)
            b[off + i] = static_cast<uint8_t>(v >> (big ? 8 * (1 - i) : 8 * i));
    }
    void u32(size_t off, uint32_t v) {
        at(off, 4);
        for (int i = 0; i < 4; ++i)
            b[off + i] = static_cast<uint8_t>(v >> (big ? 8 * (3 - i) : 8 * i));
    }
    void u64(size_t off, uint64_t v) {
        at(off, 8);
        for (int i = 0; i < 8; ++i)
            b[off + i] = static_cast<uint8_t>(v >> (big ? 8 * (7 - i) : 8 * i));
    }
    void text(size_t off, const char* t) {
        at(off, std::strlen(t) + 1);
        std::memcpy(&b[off], t, std::strlen(t) + 1);
    }
    void bytes(size_t off, const std::vector<uint8_t>& v) {
        at(off, v.size());
        if (v.empty()) return;
        std::memcpy(&b[off], v.data(), v.size());
    }
};

void handle(Enc& e, size_t off, uint32_t tag) {
    e.u16(off, 0x4007);
    e.u16(off + 2, 0x0102);
    e.u32(off + 4, 0);
    e.u32(off + 8, tag);
    e.u32(off + 12, tag + 1);
    e.u32(off + 16, tag + 2);
}

// A resource-manager group of four commands: set ACL with a structured-data
// value (a binary and a handle inside), set attributes with a string array
// and an int64, the match-set start with its paired words, validate handles.
std::vector<uint8_t> rm_group(bool big) {
    Enc g{big, {}};
    const uint32_t n = 4;
    const size_t loc = 56 + 8 * n;
    g.u32(20, n);
    g.u32(40, static_cast<uint32_t>(loc));
    g.u32(48, 7);
    g.u32(loc, 36);
    for (int i = 0; i < 7; ++i) g.u32(loc + 8 + 4 * i, 100 + i);
    size_t at = loc + 40;
    auto cmd_at = [&](uint32_t j) { g.u32(56 + 8 * j, static_cast<uint32_t>(at)); };
    // set ACL 0x401a: data offset, 3 words, value(type at 16) at 24: SD.
    {
        cmd_at(0);
        Enc c{big, {}};
        c.u16(4, 0x401a);
        c.u32(8, 32);  // data offset
        c.u32(12, 1);
        c.u32(16, 11);  // QV_SD_PTR
        c.u32(20, 2);
        c.u32(24, 0);  // value: data at 0 of the data
        c.u32(28, 56);
        // SD at 32: two elements: binary (data 40), handle (data 48)
        c.u32(32, 2);
        c.u32(36, 0);
        c.u32(40, 9);
        c.u32(44, 0);
        c.u32(48, 40);
        c.u32(52, 8);
        c.u32(56, 10);
        c.u32(60, 0);
        c.u32(64, 48);
        c.u32(68, 20);
        c.u32(72, 4);                           // binary: length
        c.bytes(76, {0xde, 0xad, 0xbe, 0xef});  // the binary's bytes stay as they are
        handle(c, 80, 0x100);
        c.u32(0, static_cast<uint32_t>(c.b.size()));
        g.bytes(at, c.b);
        at += (c.b.size() + 7) & ~size_t{7};
    }
    // set attributes 0x4014: data offset, 12, n, 20; attributes from 24.
    {
        cmd_at(1);
        Enc c{big, {}};
        c.u16(4, 0x4014);
        c.u32(8, 56);
        c.u32(16, 2);
        c.u32(24, 5);
        c.u32(28, 19);  // string array
        c.u32(32, 0);
        c.u32(36, 40);
        c.u32(40, 6);
        c.u32(44, 5);  // uint64
        c.u64(48, 0x0102030405060708ull);
        // array at 56: 2 elements, offsets from the array
        c.u32(56, 2);
        c.u32(60, 0);
        c.u32(64, 24);
        c.u32(68, 3);
        c.u32(72, 27);
        c.u32(76, 4);
        c.text(80, "ab");
        c.text(83, "xyz");
        c.u32(0, static_cast<uint32_t>(c.b.size()));
        g.bytes(at, c.b);
        at += (c.b.size() + 7) & ~size_t{7};
    }
    // match-set start 0x4023: index and sequence, then a word.
    {
        cmd_at(2);
        Enc c{big, {}};
        c.u16(4, 0x4023);
        c.u32(8, 0x11);
        c.u32(12, 0x22);
        c.u32(16, 0x33);
        c.u32(0, 20);
        g.bytes(at, c.b);
        at += 24;
    }
    // validate handles 0x4001: two handles.
    {
        cmd_at(3);
        Enc c{big, {}};
        c.u16(4, 0x4001);
        c.u32(8, 2);
        handle(c, 12, 0x200);
        handle(c, 32, 0x300);
        c.u32(0, static_cast<uint32_t>(c.b.size()));
        g.bytes(at, c.b);
        at += (c.b.size() + 7) & ~size_t{7};
    }
    g.at(at, 0);
    g.b.resize(at);
    g.u32(0, static_cast<uint32_t>(at) | 0x2000000u);
    g.u32(24, 0x56);
    return g.b;
}

// A command message's data: section, locale, identity, rows, body.
std::vector<uint8_t> command_data(bool big) {
    const std::vector<uint8_t> body = rm_group(big);
    Enc d{big, {}};
    d.u16(0, 12);
    d.u16(2, 0x600c);
    d.u8(4, 4);
    d.u8(5, 19);
    d.u16(6, 32);
    d.u32(8, 4);
    d.u32(12, 4);
    d.u32(16, 36);
    d.u32(20, 24);
    d.u32(24, 8);
    d.u32(28, static_cast<uint32_t>(body.size()));
    d.u32(32, 36);
    for (int i = 0; i < 7; ++i) d.u32(40 + 4 * i, 36);
    d.u32(68, 24);
    for (int i = 1; i < 5; ++i) d.u32(68 + 4 * i, i);
    for (int i = 0; i < 4; ++i) d.u16(92 + 2 * i, static_cast<uint16_t>(30 + i));
    d.bytes(100, body);
    return d.b;
}

std::vector<uint8_t> entries(bool big, uint32_t n) {
    Enc e{big, {}};
    for (uint32_t i = 0; i < n; ++i) {
        handle(e, 24 * i, i);
        e.u16(24 * i + 20, static_cast<uint16_t>(i));
        e.u16(24 * i + 22, 5);
    }
    return e.b;
}

// The fragments of `frags` converted and gathered as the receive path does.
int receive(std::vector<PeerFrag> frags, PeerMessage* m) {
    std::vector<const uint8_t*> ptrs;
    std::vector<uint32_t> lens;
    for (PeerFrag& f : frags) {
        bool swap = false;
        if (int rc = qv_peer_cnv_required(f.data(), &swap)) return rc;
        m->swap = swap;
        if (int rc = qv_convert_peer_pmh(f.data(), static_cast<uint32_t>(f.size()), swap))
            return rc;
        ptrs.push_back(f.data());
        lens.push_back(static_cast<uint32_t>(f.size()));
    }
    if (int rc = peer_gather(ptrs, lens, m)) return rc;
    return peer_convert_message(m);
}

// Turns fragments made here into the other order's (header fields only:
// the payload is made in that order by the encoder).
void header_to_big(PeerFrag& f) {
    PeerHdr h = peer_header(f.data());
    Enc e{true, std::vector<uint8_t>(f.begin(), f.begin() + kPeerHeaderSize)};
    e.u8(1, kOrderBig);
    e.u32(4, h.msg_number);
    e.u64(8, h.incarnation);
    e.u32(16, h.msg_index);
    e.u16(20, h.frag_number);
    e.u16(22, h.frag_count);
    e.u32(24, h.data_len);
    e.u16(28, h.rh_offset);
    e.u16(30, h.rh_count);
    e.u16(32, h.refresh);
    std::memcpy(f.data(), e.b.data(), kPeerHeaderSize);
}

const PeerMsgId kId{PEER_COMMAND, 77, 0x0123456789abcdefull, 5, 1};

}  // namespace

TEST(PeerFormat, FragmentsOfEachKind) {
    // 9000 data bytes: 4024, 4024, 952; ten entries after the last data.
    std::vector<uint8_t> data(9000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> e10 = entries(false, 10);
    std::vector<PeerFrag> f = peer_build_command(kId, data.data(), data.size(), e10.data(), 10);
    ASSERT_EQ(3u, f.size());
    const uint32_t lens[] = {4024, 4024, 952};
    for (int i = 0; i < 3; ++i) {
        PeerHdr h = peer_header(f[i].data());
        EXPECT_EQ(lens[i], h.data_len);
        EXPECT_EQ(i + 1, h.frag_number);
        EXPECT_EQ(3, h.frag_count);
        EXPECT_EQ(77u, h.msg_number);
        EXPECT_EQ(kLocalOrder, h.order);
        EXPECT_LE(f[i].size(), kPeerFragMax);
    }
    EXPECT_EQ(48 + 952, peer_header(f[2].data()).rh_offset);
    EXPECT_EQ(10, peer_header(f[2].data()).rh_count);
    // 400 entries behind 4000 bytes: 1 fits, then 167, 167, 65.
    const std::vector<uint8_t> e400 = entries(false, 400);
    f = peer_build_command(kId, data.data(), 4000, e400.data(), 400);
    ASSERT_EQ(4u, f.size());
    const uint16_t counts[] = {1, 167, 167, 65};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(counts[i], peer_header(f[i].data()).rh_count);
    EXPECT_EQ(0u, peer_header(f[1].data()).data_len);
    EXPECT_EQ(48, peer_header(f[1].data()).rh_offset);
    EXPECT_EQ(0, peer_header(f[1].data()).refresh);

    // Responses: the first leaves 6 bytes free, so the next prefix starts a
    // new fragment; a long one goes on in the next fragment.
    PeerMsgId rid = kId;
    rid.kind = PEER_RESPONSE;
    std::vector<std::vector<uint8_t>> rsps = {std::vector<uint8_t>(4010, 1),
                                              std::vector<uint8_t>(5000, 2)};
    f = peer_build_responses(rid, rsps);
    ASSERT_EQ(3u, f.size());
    EXPECT_EQ(4018u, peer_header(f[0].data()).data_len);
    EXPECT_EQ(4024u, peer_header(f[1].data()).data_len);
    EXPECT_EQ(5000u, *reinterpret_cast<const uint32_t*>(f[1].data() + 48));
    EXPECT_EQ(8u + 5000 - 4024, peer_header(f[2].data()).data_len);
    EXPECT_EQ(0, peer_header(f[0].data()).refresh);

    // SAMI: 450 handles are 200, 200, 50; a text only without handles.
    PeerMsgId sid = kId;
    sid.kind = PEER_SAMI_RESPONSE;
    std::vector<uint8_t> hs(450 * kHandleSize, 3);
    f = peer_build_sami(sid, PeerSamiBody{0, 1, 2, 3, {4, 5}}, hs.data(), 450, "unused");
    ASSERT_EQ(3u, f.size());
    const uint16_t hc[] = {200, 200, 50};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(hc[i], peer_header(f[i].data()).rh_count);
    EXPECT_EQ(72, peer_header(f[0].data()).rh_offset);
    EXPECT_EQ(24u, peer_header(f[0].data()).data_len);
    EXPECT_EQ(48, peer_header(f[1].data()).rh_offset);
    EXPECT_EQ(0u, peer_header(f[1].data()).data_len);
    f = peer_build_sami(sid, PeerSamiBody{2, 1, 2, 3, {4, 5}}, nullptr, 0, "no manager");
    ASSERT_EQ(1u, f.size());
    PeerMessage m;
    ASSERT_EQ(CNV_OK, receive(f, &m));
    EXPECT_EQ("no manager", m.text);

    // A reject is one 64-byte fragment.
    PeerFrag r = peer_build_reject(kId, 5, 77, 12, 6);
    EXPECT_EQ(kRejectSize, r.size());
    EXPECT_EQ(PEER_REJECT, peer_header(r.data()).kind);
    EXPECT_EQ(16u, peer_header(r.data()).data_len);
    EXPECT_EQ(1, peer_header(r.data()).frag_count);
}

// A big-endian message of each kind converts into the same parts as the
// little-endian one; one of this machine's order is never touched.
TEST(PeerConversion, TheOtherOrderGivesTheSameParts) {
    ASSERT_EQ(kOrderLittle, kLocalOrder);
    // Commands, over three fragments with entries.
    std::vector<uint8_t> data_le = command_data(false), data_be = command_data(true);
    data_le.resize(9000, 0);
    data_be.resize(9000, 0);
    const std::vector<uint8_t> ent_le = entries(false, 3), ent_be = entries(true, 3);
    std::vector<PeerFrag> le = peer_build_command(kId, data_le.data(), 9000, ent_le.data(), 3);
    std::vector<PeerFrag> be = peer_build_command(kId, data_be.data(), 9000, ent_be.data(), 3);
    for (PeerFrag& f : be) header_to_big(f);
    PeerMessage ml, mb;
    ASSERT_EQ(CNV_OK, receive(le, &ml));
    ASSERT_EQ(CNV_OK, receive(be, &mb));
    EXPECT_FALSE(ml.swap);
    EXPECT_TRUE(mb.swap);
    EXPECT_EQ(kOrderBig, mb.hdr.order);
    mb.hdr.order = kOrderLittle;
    EXPECT_EQ(0, std::memcmp(&ml.hdr, &mb.hdr, sizeof ml.hdr));
    EXPECT_EQ(std::vector<uint8_t>(data_le), ml.data);  // same order: untouched
    EXPECT_EQ(ml.data, mb.data);
    EXPECT_EQ(ml.handles, mb.handles);
    // The characters of the string array stayed as they were.
    EXPECT_NE(ml.data.end(), std::search(ml.data.begin(), ml.data.end(), "ab\0xyz", "ab\0xyz" + 6));

    // Responses: prefix and trailer.
    auto response = [](bool big) {
        Enc r{big, {}};
        r.u32(4, 0x40000000);
        r.u32(52, 64);
        r.u32(64, 5);
        r.u32(68, 77);
        r.u32(72, 1);
        r.u16(76, 1);
        r.u64(80, 0x1122334455667788ull);
        return r.b;
    };
    PeerMsgId rid = kId;
    rid.kind = PEER_RESPONSE;
    le = peer_build_responses(rid, {response(false), response(false)});
    // The other order: its prefixes and response words written big-endian.
    auto big_stream = [&] {
        std::vector<PeerFrag> f = peer_build_responses(rid, {response(true), response(true)});
        for (PeerFrag& x : f) {
            header_to_big(x);
            for (size_t at = 48; at + 8 <= x.size();) {
                const uint32_t n = *reinterpret_cast<uint32_t*>(x.data() + at);
                const uint32_t b = __builtin_bswap32(n);
                std::memcpy(x.data() + at, &b, 4);
                at += 8 + n;
            }
        }
        return f;
    };
    ml = {};
    mb = {};
    ASSERT_EQ(CNV_OK, receive(le, &ml));
    ASSERT_EQ(CNV_OK, receive(big_stream(), &mb));
    // Only the prefix and the trailer are the receiver's to convert.
    for (size_t at : {0, 8 + 88}) {
        EXPECT_EQ(0, std::memcmp(ml.data.data() + at, mb.data.data() + at, 8));
        EXPECT_EQ(0, std::memcmp(ml.data.data() + at + 8 + 64, mb.data.data() + at + 8 + 64, 24));
    }

    // SAMI: the body's paired words read alike, handles converted.
    PeerMsgId sid = kId;
    sid.kind = PEER_SAMI_RESPONSE;
    Enc hl{false, {}}, hb{true, {}};
    for (int i = 0; i < 250; ++i) {
        handle(hl, 20 * i, i);
        handle(hb, 20 * i, i);
    }
    Enc bb{true, {}};
    bb.u32(0, 0);
    bb.u32(4, 1);
    bb.u32(8, 2);
    bb.u32(12, 3);
    bb.u32(16, 0x1111);  // node id low
    bb.u32(20, 0x2222);  // node id high
    PeerSamiBody body_be;
    std::memcpy(&body_be, bb.b.data(), sizeof body_be);
    le =
        peer_build_sami(sid, PeerSamiBody{0, 1, 2, 3, {0x1111, 0x2222}}, hl.b.data(), 250, nullptr);
    be = peer_build_sami(sid, body_be, hb.b.data(), 250, nullptr);
    for (PeerFrag& f : be) header_to_big(f);
    ml = {};
    mb = {};
    ASSERT_EQ(CNV_OK, receive(le, &ml));
    ASSERT_EQ(CNV_OK, receive(be, &mb));
    EXPECT_EQ(ml.data, mb.data);
    EXPECT_EQ(ml.handles, mb.handles);
    EXPECT_EQ(0x1111u, *reinterpret_cast<const uint32_t*>(mb.data.data() + 16));

    // Reject.
    PeerFrag rl = peer_build_reject(kId, 5, 77, 12, 6);
    Enc rb{true, std::vector<uint8_t>(rl)};
    rb.u32(48, 1);
    rb.u32(52, 5);
    rb.u32(56, 77);
    rb.u16(60, 12);
    header_to_big(rb.b);
    ml = {};
    mb = {};
    ASSERT_EQ(CNV_OK, receive({rl}, &ml));
    ASSERT_EQ(CNV_OK, receive({rb.b}, &mb));
    EXPECT_EQ(ml.data, mb.data);
}

// Commands that cannot be converted: a code beyond the table, a structured
// datum whose second element is an SBS (the first is converted), a kind
// without converter; set ACL is converted like set new-resource ACL.
TEST(PeerConversion, UnconvertibleCommandsAndValues) {
    auto one_cmd = [](bool big, uint16_t code, std::vector<uint8_t> tail) {
        Enc g{big, {}};
        g.u32(20, 1);
        g.u32(56, 64);
        Enc c{big, {}};
        c.u16(4, code);
        c.bytes(8, tail);
        c.u32(0, static_cast<uint32_t>(c.b.size()));
        g.bytes(64, c.b);
        g.b.resize((g.b.size() + 7) & ~size_t{7});
        g.u32(0, static_cast<uint32_t>(g.b.size()) | 0x2000000u);
        return g.b;
    };
    auto convert = [](std::vector<uint8_t> body, uint8_t kind) {
        auto p = std::make_unique<uint8_t[]>(body.size());
        std::memcpy(p.get(), body.data(), body.size());
        const int rc =
            qv_convert_peer_commands(p.get(), static_cast<uint32_t>(body.size()), kind, true);
        return std::make_pair(rc, std::vector<uint8_t>(p.get(), p.get() + body.size()));
    };
    EXPECT_EQ(CNV_UNCONVERTIBLE, convert(one_cmd(true, 0x4100, {}), 4).first);
    EXPECT_EQ(CNV_UNCONVERTIBLE, convert(one_cmd(true, 0x4025, {}), 4).first);
    EXPECT_EQ(CNV_UNCONVERTIBLE, convert(one_cmd(true, 0x5001, {}), 4).first);
    EXPECT_EQ(CNV_UNCONVERTIBLE, convert(std::vector<uint8_t>(64, 0), 5).first);
    EXPECT_EQ(CNV_UNCONVERTIBLE, convert(std::vector<uint8_t>(64, 0), 0).first);
    EXPECT_EQ(CNV_UNCONVERTIBLE, convert(std::vector<uint8_t>(64, 0), 12).first);

    // set ACL and set new-resource ACL: the same fields.
    auto acl = [](bool big) {
        Enc t{big, {}};
        t.u32(0, 24);  // data offset (from the command)
        t.u32(4, 7);
        t.u32(8, 3);  // QV_UINT32
        t.u32(12, 9);
        t.u32(16, 0x12345678);  // the value
        t.u32(20, 0);
        return t.b;
    };
    auto a = convert(one_cmd(true, 0x401a, acl(true)), 4);
    auto b = convert(one_cmd(true, 0x401c, acl(true)), 4);
    ASSERT_EQ(CNV_OK, a.first);
    ASSERT_EQ(CNV_OK, b.first);
    EXPECT_EQ(one_cmd(false, 0x401a, acl(false)), a.second);
    EXPECT_EQ(one_cmd(false, 0x401c, acl(false)), b.second);

    // An SD of an int32 and then an SBS: 9, the first element converted.
    Enc sd{true, {}};
    sd.u32(0, 0);  // value: data at 0
    sd.u32(4, 40);
    sd.u32(8, 2);
    sd.u32(16, 2);  // int32
    sd.u32(24, 0x01020304);
    sd.u32(32, 12);  // SBS
    auto p = std::make_unique<uint8_t[]>(sd.b.size() + 16);
    std::memcpy(p.get(), sd.b.data(), sd.b.size());
    EXPECT_EQ(CNV_UNCONVERTIBLE,
              convert_peer_value(p.get(), static_cast<uint32_t>(sd.b.size() + 16), 0, 11, 8, true));
    EXPECT_EQ(0x01020304u, *reinterpret_cast<uint32_t*>(p.get() + 24));
    EXPECT_EQ(12u, *reinterpret_cast<uint32_t*>(p.get() + 32));

    // The paired words of 0x4023 read the same on both sides.
    Enc pw{true, {}};
    pw.u32(0, 0x0000abcd);  // index
    pw.u32(4, 0x00000007);  // sequence
    pw.u32(8, 1);
    auto q = convert(one_cmd(true, 0x4023, pw.b), 4);
    ASSERT_EQ(CNV_OK, q.first);
    EXPECT_EQ(0x0000abcdu, *reinterpret_cast<const uint32_t*>(q.second.data() + 64 + 8));
    EXPECT_EQ(7u, *reinterpret_cast<const uint32_t*>(q.second.data() + 64 + 12));
}

// Headers a receiver cannot use, and hostile counts and offsets: every
// truncation of a message and every word of it set to a large value is
// converted in a block of its exact size; the result is a refusal or a
// success, never an access outside.
TEST(PeerConversion, HostileFragmentsAreRefusedAndNothingIsReadOutside) {
    PeerFrag base = peer_build_reject(kId, 1, 2, 3, 4);
    const struct {
        const char* what;
        size_t at;
        uint8_t byte;
        int rc;
    } headers[] = {
        {"byte order 0", 1, 0, CNV_BAD_ORDER},
        {"byte order 3", 1, 3, CNV_BAD_ORDER},
        {"kind 0", 3, 0, CNV_UNCONVERTIBLE},
        {"kind 5", 3, 5, CNV_UNCONVERTIBLE},
        {"fragment 0", 20, 0, CNV_BOUNDS},
        {"fragment 2 of 1", 20, 2, CNV_BOUNDS},
        {"a count above 16384 fragments", 23, 0x41, CNV_BOUNDS},
        {"data past the fragment", 24, 17, CNV_BOUNDS},
        {"data above 4024", 25, 0x10, CNV_BOUNDS},
        {"handles past the fragment", 30, 1, CNV_BOUNDS},
    };
    for (const auto& c : headers) {
        SCOPED_TRACE(c.what);
        PeerFrag f = base;
        f[c.at] = c.byte;
        PeerMessage m;
        EXPECT_EQ(c.rc, receive({f}, &m));
    }

    std::vector<uint8_t> data = command_data(true);
    auto try_one = [](const std::vector<uint8_t>& d, size_t len) {
        PeerMessage m;
        m.hdr.kind = PEER_COMMAND;
        m.swap = true;
        m.data.assign(d.begin(), d.begin() + static_cast<ptrdiff_t>(len));
        m.data.shrink_to_fit();
        return peer_convert_message(&m);
    };
    EXPECT_EQ(CNV_OK, try_one(data, data.size()));
    for (size_t len = 0; len < data.size(); ++len) {
        const int rc = try_one(data, len);
        EXPECT_TRUE(rc == CNV_BOUNDS || rc == CNV_UNCONVERTIBLE) << len;
    }
    for (uint32_t v : {0xffffffffu, 0x7ffffff0u, 0x00010000u, 0xfffffff8u}) {
        for (size_t at = 0; at + 4 <= data.size(); at += 2) {
            std::vector<uint8_t> bad = data;
            std::memcpy(bad.data() + at, &v, 4);
            const int rc = try_one(bad, bad.size());
            EXPECT_TRUE(rc == CNV_OK || rc == CNV_BOUNDS || rc == CNV_UNCONVERTIBLE) << at;
        }
    }
    // Responses whose length or trailer offset leaves the message.
    for (uint32_t v : {0xffffffffu, 90u, 0u}) {
        PeerMessage m;
        m.hdr.kind = PEER_RESPONSE;
        m.data.assign(96, 0);
        std::memcpy(m.data.data(), &v, 4);
        const uint32_t trailer = 80;
        std::memcpy(m.data.data() + 8 + 52, &trailer, 4);
        m.data.shrink_to_fit();
        EXPECT_EQ(CNV_BOUNDS, peer_convert_message(&m)) << v;
    }
}
