// Outgoing packets against fixtures written from the protocol's tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodeutil/cu_error.h"
#include "rm_proto.h"
#include "wireconv/qv_pmsg.h"

using namespace rmi;

namespace {

// A fixture packet: zero bytes with fields written at their offsets.
struct Fx {
    // The packet's bytes. The setters return the object, so that writes can be chained, and
    // lengthen this vector when a field ends past it.
    std::vector<uint8_t> b;
    explicit Fx(size_t n) : b(n, 0) {}
    // grow must run before &b[at] is taken, since a resize can move the storage; the comma
    // operator fixes that order.
    Fx& u16(size_t at, uint16_t v) { return grow(at + 2), wr16(&b[at], v), *this; }
    Fx& u32(size_t at, uint32_t v) { return grow(at + 4), wr32(&b[at], v), *this; }
    Fx& u64(size_t at, uint64_t v) { return grow(at + 8), wr64(&b[at], v), *this; }
    // Writes the terminating NUL as well, so "abc" takes four bytes.
    Fx& str(size_t at, const std::string& s) {
        grow(at + s.size() + 1);
        std::memcpy(&b[at], s.c_str(), s.size() + 1);
        return *this;
    }
    Fx& bytes(size_t at, const void* p, size_t n) {
        grow(at + n);
        std::memcpy(&b[at], p, n);
        return *this;
    }
    // Lengthens with zeros and does not shorten, so fields may be written in any order.
    void grow(size_t n) {
        if (b.size() < n) b.resize(n, 0);
    }
};

// prepare_pkt_for_xmit has to run first, as it completes the packet that pkt_bytes then copies
// out. The result is a separate copy and stays valid after free_pkt_buffers.
std::vector<uint8_t> assembled(Packet& p) {
    EXPECT_TRUE(prepare_pkt_for_xmit(&p));
    std::vector<uint8_t> out;
    pkt_bytes(p, &out);
    return out;
}

// Owns one packaged error with 0, 1 or 2 arguments, "TestRM" and then 42. The destructor releases
// it, so an Err must outlive the builders that read e and must not be copied.
struct Err {
    cu_error_t* e = nullptr;
    Err(int id, const char* def, int argc) {
        if (argc == 0)
            cu_pkg_error_1(&e, id, "FFDC1", "qv_rm.cat", 1, 7, def);
        else if (argc == 1)
            cu_pkg_error_1(&e, id, "FFDC1", "qv_rm.cat", 1, 7, def, "TestRM");
        else
            cu_pkg_error_1(&e, id, "FFDC1", "qv_rm.cat", 1, 7, def, "TestRM", 42);
    }
    ~Err() { cu_rel_error_1(e); }
};

// The error block of `e` with its strings at packet offset `at`, fixed part F.
void expect_block(Fx& fx, size_t at, uint32_t id, const char* def, int argc) {
    // 32 bytes and then 12 for each argument, with room for at least one: 44 bytes for zero or one
    // argument, 56 for two. The strings follow directly.
    size_t blen = argc < 2 ? 44 : 32 + 12 * argc;
    size_t s = at + blen;
    fx.u32(at, id).u32(at + 12, 1).u32(at + 16, 7).u16(at + 24, uint16_t(argc));
    fx.u32(at + 8, uint32_t(s)).str(s, "qv_rm.cat");
    // Ten is the nine characters of "qv_rm.cat" and its NUL; likewise 6 for "FFDC1" and 7 for
    // "TestRM". The strings lie unpadded in the order catalogue, FFDC id, default text, argument.
    s += 10;
    fx.u32(at + 4, uint32_t(s)).str(s, "FFDC1");
    s += 6;
    fx.u32(at + 20, uint32_t(s)).str(s, def);
    s += std::strlen(def) + 1;
    // A string argument is type word 5 with the packet offset of its text; the integer below is
    // type word 0 with the value in place.
    if (argc >= 1) fx.u32(at + 32, 5).u32(at + 36, uint32_t(s)).str(s, "TestRM"), s += 7;
    if (argc >= 2) fx.u32(at + 44, 0).u32(at + 48, 42);
}

// The words differ from one another, so a response that swaps them when echoing the command cannot
// match its fixture.
CommandRef cmd(uint16_t code) { return CommandRef{code, 0x11111111, 0x22222222, 3}; }
// Kind 2 is a class with token 0; kind 3 below is a resource of the same class 7 with token 5.
const Target kClass{2, 0, 7, 0};
const Target kRsrc{3, 0, 7, 5};

// The 40-byte response header of these tests.
Fx header(uint16_t code, size_t total, const Target& t) {
    // Word 0 carries 0x03 in its top byte and the length in the lower 24 bits. A test that adds an
    // error block later writes this word again once the full size is known.
    Fx fx(total);
    fx.u32(0, 0x03000000 | uint32_t(total)).u16(4, code).u32(8, 0x11111111).u32(12, 0x22222222);
    fx.u32(16, 3).u16(20, t.kind).u16(24, t.class_id).u32(28, t.token);
    return fx;
}

// Four consecutive id words after the header make 20 bytes in which a misplaced copy shows.
qv_resource_handle_t handle(uint32_t k) {
    qv_resource_handle_t h{};
    h.header = 0x00070001;
    h.id = {k, k + 1, k + 2, k + 3};
    return h;
}

// response_form turns the code and the entry count into the size of the fixed part and the
// capacity, which init_response_pkt then uses. The caller frees the result with free_pkt_buffers.
Packet response(uint16_t code, uint32_t n, const Target& t = kClass) {
    Packet p;
    uint32_t size, cap;
    EXPECT_TRUE(response_form(code, n, &size, &cap));
    EXPECT_EQ(init_response_pkt(&p, cmd(code), t, size, cap, nullptr), 0);
    return p;
}

}  // namespace

TEST(RmPackets, AnnouncementIsFiftyTwoBytes) {
    uint8_t a[kAnnouncementSize];
    build_announcement(0x0102, 0, 0x0003, a);
    Fx fx(52);
    // The packet starts at offset 24, as the word at 16 says, and its own length is 0x1C, or 28:
    // 24 + 28 gives the 52 bytes of the whole announcement.
    fx.u32(0, 52).u32(8, 1).u32(16, 24).u32(24, 0x0100001C).u16(28, 0x2001).u16(44, 0x0102);
    fx.u16(48, 3);
    fx.b[4] = 1, fx.b[5] = 2, fx.b[6] = 2;
    EXPECT_EQ(std::vector<uint8_t>(a, a + 52), fx.b);
}

TEST(RmPackets, ErrorBlocksOfOneAndTwoArguments) {
    for (int argc : {0, 1, 2}) {
        const char* def = argc == 2 ? "2610-903 %1$s %2$d" : argc ? "2610-903 %s" : "2610-906";
        Err e(0x1000004, def, argc);
        Packet p = response(0x400f, 0);
        ASSERT_EQ(rsp_simple(&p, e.e, nullptr), 0);
        // The sums are 69, 79 and 98 bytes. For two arguments: 56 for the block, 10 and 6 for the
        // fixed strings, 19 for the text with its NUL, and 7 for "TestRM".
        EXPECT_EQ(p.err_used,
                  (argc < 2 ? 44u : 56u) + 10 + 6 + std::strlen(def) + 1 + (argc ? 7 : 0))
            << argc;
        auto got = assembled(p);
        Fx fx = header(0x400f, 0, kClass);
        // The fixed part ends at 48 and the error block starts there. The header was made with
        // length 0, so word 0 is filled in after the block has grown the fixture.
        fx.u32(40, 48);
        expect_block(fx, 48, 0x1000004, def, argc);
        wr32(&fx.b[0], 0x03000000 | uint32_t(fx.b.size()));
        EXPECT_EQ(got, fx.b) << argc;
        free_pkt_buffers(&p);
    }
}

TEST(RmPackets, LongAndPointerArgumentsTravelAs32Bits) {
    cu_error_arg_t args[3] = {};
    args[0].cu_arg_type = CU_ERROR_ARG_LONG;
    args[0].cu_arg_value.cu_arg_long = -2;
    args[1].cu_arg_type = CU_ERROR_ARG_VOID_PTR;
    args[1].cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(uintptr_t(0x1234));
    args[2].cu_arg_type = CU_ERROR_ARG_LONG_LONG;
    args[2].cu_arg_value.cu_arg_long_long = 0x0102030405060708LL;
    // This error lives on the stack with null strings and a local argument array, so it is not
    // passed to cu_rel_error_1.
    cu_error_t e{1, nullptr, nullptr, 0, 0, nullptr, 3, args};
    Packet p = response(0x400f, 0);
    uint32_t off;
    ASSERT_EQ(copy_error_to_pkt(&p, &e, &off, nullptr), 0);
    const uint8_t* b = p.err + off;
    // Arguments start at 32 and are 12 bytes apart, with the value 4 bytes in: 36, 48 and 60. The
    // long -2 keeps its low word and the upper word is 0, not a sign extension; the long long
    // keeps all 64 bits.
    EXPECT_EQ(rd32(b + 36), 0xFFFFFFFEu);
    EXPECT_EQ(rd32(b + 40), 0u);
    EXPECT_EQ(rd32(b + 48), 0x1234u);
    EXPECT_EQ(rd32(b + 52), 0u);
    EXPECT_EQ(rd64(b + 60), 0x0102030405060708ull);
    // Missing strings go out empty, never as -1.
    EXPECT_EQ(p.err[rd32(b + 4)], 0);
    EXPECT_EQ(p.err[rd32(b + 8)], 0);
    free_pkt_buffers(&p);
}

// Every list form, one entry with and one without an error, against its fixture.
TEST(RmPackets, ResponseFormsEqualTheirFixtures) {
    Err e(0x10003, "2610-906", 0);
    // The size of the block made by expect_block for e: 44 for the fixed part, then the three
    // strings with their NULs, 69 in all.
    const size_t blen = 44 + 10 + 6 + 9;
    qv_resource_handle_t h = handle(10);
    struct Case {
        uint16_t code;
        // first is the offset of the first entry and entry its size; err_at is the place of the
        // error offset within an entry; count_at is the packet offset of the entry count.
        uint32_t first, entry, err_at, count_at;
        std::function<void(Packet&)> build;
        // Writes what is special to the form, given the offsets of both entries. The header, count
        // and error offsets are common to all forms and come from the loop below.
        std::function<void(Fx&, size_t e0, size_t e1)> fill;
    };
    std::vector<Case> cases = {
        {0x4002, 48, 16, 8, 40,
         [&](Packet& p) {
             rsp_class_id(&p, 7, nullptr, nullptr), rsp_class_id(&p, 9, e.e, nullptr);
         },
         [&](Fx& fx, size_t a, size_t b) { fx.u16(a, 7).u16(b, 9); }},
        {0x4001, 48, 32, 24, 40,
         [&](Packet& p) {
             // An entry that has an error and no handle keeps its 20 handle bytes zero, so the
             // fixture writes nothing for it.
             rsp_rsrc_handle(&p, &h, nullptr, nullptr), rsp_rsrc_handle(&p, nullptr, e.e, nullptr);
         },
         [&](Fx& fx, size_t a, size_t) { fx.bytes(a, &h, 20); }},
        {0x400b, 48, 40, 32, 40,
         [&](Packet& p) {
             rsp_bind_rcp(&p, &h, 77, 7, 5, nullptr, nullptr);
             rsp_bind_rcp(&p, &h, 78, 7, 6, e.e, nullptr);
         },
         [&](Fx& fx, size_t a, size_t b) {
             fx.bytes(a, &h, 20).u16(a + 20, 7).u32(a + 24, 5).u32(a + 28, 77);
             // The failed bind was given 6, but the word at +24 goes out as 0, while the 78 at +28
             // is kept.
             fx.bytes(b, &h, 20).u16(b + 20, 7).u32(b + 24, 0).u32(b + 28, 78);
         }},
        {0x400c, 48, 16, 8, 40,
         [&](Packet& p) {
             rsp_unbind_rcp(&p, 5, nullptr, nullptr), rsp_unbind_rcp(&p, 6, e.e, nullptr);
         },
         [&](Fx& fx, size_t a, size_t b) { fx.u32(a, 5).u32(b, 6); }},
        {0x4010, 48, 16, 8, 40,
         [&](Packet& p) {
             rsp_integrity_check(&p, 1, 2, nullptr, nullptr),
                 rsp_integrity_check(&p, 0, 1, e.e, nullptr);
         },
         [&](Fx& fx, size_t a, size_t b) { fx.u32(a, 1).u32(a + 4, 2).u32(b + 4, 1); }},
        {0x4014, 48, 16, 8, 40,
         [&](Packet& p) { rsp_attr_id(&p, 3, nullptr, nullptr), rsp_attr_id(&p, 4, e.e, nullptr); },
         [&](Fx& fx, size_t a, size_t b) { fx.u32(a, 3).u32(b, 4); }},
        {0x4018, 44, 16, 4, 40,
         [&](Packet& p) {
             ControlLogEntry l1{3, nullptr, 1000}, l2{8, e.e, 2000};
             rsp_control_log(&p, &l1, nullptr), rsp_control_log(&p, &l2, nullptr);
             // A null entry adds nothing: the count stays 2.
             rsp_control_log(&p, nullptr, nullptr);
         },
         [&](Fx& fx, size_t a, size_t b) {
             fx.u32(a, 3).u32(a + 12, 1000).u32(b, 8).u32(b + 12, 2000);
         }},
        {0x4013, 56, 24, 16, 48,
         [&](Packet& p) {
             AttrValue v{3, QV_INT32, {}};
             v.rm_value.val_int32 = -5;
             rsp_attr_value(&p, v, nullptr), rsp_attr_value_error(&p, 4, e.e, nullptr);
         },
         [&](Fx& fx, size_t a, size_t b) {
             fx.u32(a, 3).u32(a + 4, QV_INT32).u32(a + 8, uint32_t(-5)).u32(b, 4);
             // An int32 travels inside its entry, so there is no value region: its offset is all
             // ones and its length 0.
             fx.u32(40, 0xFFFFFFFF).u32(44, 0);
         }},
        {0x4020, 56, 32, 24, 48,
         [&](Packet& p) {
             // A value of type QV_UNKNOWN goes out as QV_NONE, with 2 in the word at +4; where a
             // value is present that word is 1.
             AttrValue none{3, QV_UNKNOWN, {}};
             rsp_monitor(&p, none, 4096, nullptr, nullptr);
             rsp_monitor_error(&p, 4, e.e, nullptr);
         },
         [&](Fx& fx, size_t a, size_t b) {
             fx.u32(a, 4096).u32(a + 4, 2).u32(a + 8, 3).u32(a + 12, QV_NONE);
             // An entry that failed carries all ones in its first word, where the other one has
             // 4096.
             fx.u32(b, 0xFFFFFFFF).u32(b + 8, 4);
             fx.u32(40, 0xFFFFFFFF).u32(44, 0);
         }},
    };
    for (auto& c : cases) {
        Packet p = response(c.code, 2);
        c.build(p);
        auto got = assembled(p);
        // F is the end of the fixed part and so the start of the error block. For 0x4002 the
        // entries are at 48 and 64 and F is 80, which gives 80 + 69 = 149 bytes in total.
        size_t F = c.first + 2 * c.entry, e0 = c.first, e1 = c.first + c.entry;
        Fx fx = header(c.code, F, kClass);
        // The first entry has no error, marked by all ones; the second one's offset is F.
        fx.u32(c.count_at, 2).u32(e0 + c.err_at, 0xFFFFFFFF).u32(e1 + c.err_at, uint32_t(F));
        c.fill(fx, e0, e1);
        expect_block(fx, F, 0x10003, "2610-906", 0);
        wr32(&fx.b[0], 0x03000000 | uint32_t(F + blen));
        EXPECT_EQ(got, fx.b) << std::hex << c.code;
        free_pkt_buffers(&p);
    }
}

TEST(RmPackets, ValueRegionOffsetAndLength) {
    Packet p = response(0x4013, 1, kRsrc);
    AttrValue v{2, QV_CHAR_PTR, {}};
    v.rm_value.ptr_char = const_cast<char*>("abc");
    ASSERT_EQ(rsp_attr_value(&p, v, nullptr), 0);
    auto got = assembled(p);
    Fx fx = header(0x4013, 80 + 8, kRsrc);
    // "abc" and its NUL are four bytes, padded to 8. The region starts at packet offset 80, but
    // the entry's own offset at 64 is 0, since it counts from the start of the region.
    fx.u32(40, 80).u32(44, 8).u32(48, 1).u32(56, 2).u32(60, QV_CHAR_PTR).u32(64, 0).u32(68, 8);
    fx.u32(72, 0xFFFFFFFF).str(80, "abc");
    EXPECT_EQ(got, fx.b);
    free_pkt_buffers(&p);
}

// The blocks of a packet handed off serve the thread's next packet: what the
// last one left in them never reaches the next one's bytes.
TEST(RmPackets, AKeptBlockComesBackCleared) {
    // The same packet is built twice, so any difference between the two must come from what the
    // reused blocks held.
    auto build = [] {
        Packet p = response(0x4013, 1, kRsrc);
        AttrValue v{2, QV_CHAR_PTR, {}};
        v.rm_value.ptr_char = const_cast<char*>("abc");
        EXPECT_EQ(rsp_attr_value(&p, v, nullptr), 0);
        return p;
    };
    Packet first = build();
    const std::vector<uint8_t> want = assembled(first);
    // The expected bytes were copied out already. The pattern reaches over the whole block sizes,
    // so padding and unused fields would show it too.
    std::memset(first.fixed, 0xAB, first.fixed_size);
    std::memset(first.val, 0xAB, first.val_size);
    free_pkt_buffers(&first);
    Packet again = build();
    EXPECT_EQ(assembled(again), want);
    free_pkt_buffers(&again);
}

TEST(RmPackets, CapacityOverflowAndGrowth) {
    Packet p = response(0x4002, 2);
    Fault f;
    EXPECT_EQ(rsp_class_id(&p, 1, nullptr, &f), 0);
    EXPECT_EQ(rsp_class_id(&p, 2, nullptr, &f), 0);
    // The form was opened for two entries and does not grow: the third is refused, the fault gets
    // its id and the count stays 2.
    EXPECT_EQ(rsp_class_id(&p, 3, nullptr, &f), kErrCapacity);
    EXPECT_EQ(f.id, 0x1000014);
    EXPECT_EQ(rd32(p.fixed + 40), 2u);
    free_pkt_buffers(&p);

    // Enumerations grow by 40 handles, check and action lists by 10.
    struct G {
        uint16_t code;
        uint32_t start, step;
        std::function<int(Packet&, uint32_t)> add;
    };
    // Shared by the cases below, whose lambdas hold it by reference and so must run inside this
    // test.
    qv_resource_handle_t h = handle(1);
    qv_structured_data_t sd{0, 0, {}};
    std::vector<G> gs = {
        {0x4006, 40, 40,
         [&](Packet& q, uint32_t) { return rsp_enum_rsrc(&q, &h, nullptr, nullptr); }},
        {0x4010, 10, 10,
         [&](Packet& q, uint32_t) { return rsp_integrity_check(&q, 0, 0, nullptr, nullptr); }},
        {0x4011, 10, 10,
         [&](Packet& q, uint32_t) { return rsp_action(&q, 1, &sd, nullptr, nullptr); }},
    };
    for (auto& g : gs) {
        Packet q = response(g.code, 0);
        EXPECT_EQ(q.capacity, g.start);
        // One more than the starting capacity is added, so the list must grow exactly once: the
        // 41st handle takes 40 to 80, the 11th check entry takes 10 to 20.
        for (uint32_t i = 0; i <= g.start; ++i) ASSERT_EQ(g.add(q, i), 0);
        EXPECT_EQ(q.capacity, g.start + g.step) << std::hex << g.code;
        prepare_pkt_for_xmit(&q);
        // 0x4010 has its count at 40; the other two have theirs at 48.
        uint32_t count_at = g.code == 0x4010 ? 40 : 48;
        EXPECT_EQ(rd32(q.fixed + count_at), g.start + 1);
        free_pkt_buffers(&q);
    }
}

TEST(RmPackets, EnumerationNullHandleEmptiesTheList) {
    Packet p = response(0x4007, 0);
    qv_resource_handle_t h = handle(1);
    rsp_enum_rsrc(&p, &h, nullptr, nullptr);
    rsp_enum_rsrc(&p, &h, nullptr, nullptr);
    // A null handle without an error drops the two handles collected so far. What goes out is the
    // bare 52-byte fixed part with count 0 and no error.
    rsp_enum_rsrc(&p, nullptr, nullptr, nullptr);
    auto got = assembled(p);
    Fx fx = header(0x4007, 52, kClass);
    fx.u32(40, 0xFFFFFFFF);
    EXPECT_EQ(got, fx.b);
    free_pkt_buffers(&p);

    // Two handles, then an answer with handles collected; then an error.
    qv_resource_handle_t h2 = handle(5);
    Packet q = response(0x4006, 0);
    rsp_enum_rsrc(&q, &h, nullptr, nullptr);
    rsp_enum_rsrc(&q, &h2, nullptr, nullptr);
    got = assembled(q);
    // 52 bytes and two handles of 20 make 92.
    Fx two = header(0x4006, 92, kClass);
    two.u32(40, 0xFFFFFFFF).u32(48, 2).bytes(52, &h, 20).bytes(72, &h2, 20);
    EXPECT_EQ(got, two.b);
    free_pkt_buffers(&q);

    Err e(0x10003, "2610-906", 0);
    Packet r = response(0x4023, 0);
    rsp_enum_rsrc(&r, &h, nullptr, nullptr);
    // The error also discards the handle added before it: the count is 0 and the error block
    // begins at 52, where that handle was.
    rsp_enum_rsrc(&r, nullptr, e.e, nullptr);
    got = assembled(r);
    Fx err = header(0x4023, 52, kClass);
    err.u32(40, 52);
    expect_block(err, 52, 0x10003, "2610-906", 0);
    wr32(&err.b[0], 0x03000000 | uint32_t(err.b.size()));
    EXPECT_EQ(got, err.b);
    free_pkt_buffers(&r);
}

// A warning does not displace the value: the entry carries both the value and the offset of an
// error block, unlike an entry made by rsp_monitor_error.
TEST(RmPackets, MonitorWarningAndActionAnswer) {
    Err w(0x10004, "2610-906", 0);
    const size_t blen = 44 + 10 + 6 + 9;
    Packet p = response(0x4020, 1, kRsrc);
    AttrValue v{6, QV_UINT64, {}};
    v.rm_value.val_uint64 = 0x1122334455667788ull;
    ASSERT_EQ(rsp_monitor(&p, v, 8192, w.e, nullptr), 0);
    auto got = assembled(p);
    Fx fx = header(0x4020, 88, kRsrc);
    // The single entry begins at 56 and is 32 bytes long, so the fixed part ends at 88. The 64-bit
    // value sits in the entry at 72 and the warning's offset at 80 points to 88.
    fx.u32(40, 0xFFFFFFFF).u32(48, 1).u32(56, 8192).u32(60, 1).u32(64, 6).u32(68, QV_UINT64);
    fx.u64(72, 0x1122334455667788ull).u32(80, 88);
    expect_block(fx, 88, 0x10004, "2610-906", 0);
    wr32(&fx.b[0], 0x03000000 | uint32_t(88 + blen));
    EXPECT_EQ(got, fx.b);
    free_pkt_buffers(&p);

    // Action: an empty structured-data output travels as an 8-byte region.
    Packet a = response(0x4011, 0, kRsrc);
    qv_structured_data_t sd{0, 0, {}};
    ASSERT_EQ(rsp_action(&a, 0x55, &sd, nullptr, nullptr), 0);
    got = assembled(a);
    Fx fa = header(0x4011, 88 + 8, kRsrc);
    // With no elements the structured data still takes 8 bytes, so the region at 88 is real and
    // has length 8, not the all-ones mark of a missing one.
    fa.u32(40, 88).u32(44, 8).u32(48, 1).u32(56, 0x55).u32(64, QV_SD_PTR).u32(72, 0).u32(76, 8);
    fa.u32(80, 0xFFFFFFFF);
    EXPECT_EQ(got, fa.b);
    free_pkt_buffers(&a);
}

TEST(RmPackets, GetAclAnswerLayout) {
    Packet p = response(0x4019, 0, kRsrc);
    EXPECT_EQ(p.fixed_size, 72u);
    // The first four bytes are the length 2 in little-endian order, followed by two data bytes.
    // The array is aligned because it is read through a qv_binary_t pointer.
    alignas(8) uint8_t acl[8] = {2, 0, 0, 0, 0xAA, 0xBB};
    qv_value_t v{};
    v.ptr_binary = reinterpret_cast<qv_binary_t*>(acl);
    ASSERT_EQ(rsp_simple_value(&p, QV_BINARY_PTR, &v, nullptr, nullptr), 0);
    auto got = assembled(p);
    Fx fx = header(0x4019, 72 + 8, kRsrc);
    fx.u32(40, 0xFFFFFFFF).u32(48, 72).u32(52, 8).u32(56, QV_BINARY_PTR).u32(64, 0).u32(68, 8);
    // Written as a 16-bit word, 0xBBAA puts AA before BB. Six bytes are used and the last two are
    // zero padding up to 8.
    fx.u32(72, 2).u16(76, 0xBBAA);
    EXPECT_EQ(got, fx.b);
    free_pkt_buffers(&p);
}

TEST(RmPackets, NotificationsEqualTheirFixtures) {
    qv_resource_handle_t h = handle(20);
    struct Case {
        uint16_t code;
        // count is the number of entries the packet is opened for, and t is its target, null for a
        // notification that has none.
        uint32_t count;
        const Target* t;
        std::function<void(Packet&)> build;
        std::function<void(Fx&)> fill;
    };
    const uint64_t nodes[2] = {5, 9};
    std::vector<Case> cases = {
        {0x2002, 0, nullptr, [](Packet& p) { wr32(p.fixed + 20, 77); },
         [](Fx& fx) { fx.u32(20, 77); }},
        {0x2003, 1, &kClass, [&](Packet& p) { ntf_add_handle(&p, h, nullptr); },
         [&](Fx& fx) { fx.u32(20, 1).bytes(24, &h, 20); }},
        {0x2005, 1, &kRsrc,
         [](Packet& p) {
             AttrValue v{1, QV_INT32, {}};
             v.rm_value.val_int32 = 9;
             ntf_add_attr_value(&p, v, nullptr);
         },
         [](Fx& fx) { fx.u32(20, 0xFFFFFFFF).u32(28, 1).u32(32, 1).u32(36, QV_INT32).u32(40, 9); }},
        {0x2006, 0, &kClass, [](Packet&) {}, [](Fx&) {}},
        {0x2007, 2, &kClass,
         [&](Packet& p) { ntf_set_message(&p, 4, nodes, 2, "hey", 3, nullptr); },
         [](Fx& fx) {
             // The text is given with its length 3 and travels without a NUL, so the one that str
             // adds is taken off the end again.
             fx.u32(20, 4).u32(24, 2).u32(32, 56).u64(40, 5).u64(48, 9).str(56, "hey"),
                 fx.b.pop_back();
         }},
        {0x2008, 1, &kClass,
         [&](Packet& p) {
             // The handle goes into the fixed part at 20 and the change into an entry at 48, after
             // the count at 40.
             ntf_set_handle(&p, h), ntf_add_match_change(&p, 0xABCDEF0123ull, 2, nullptr);
         },
         [&](Fx& fx) { fx.bytes(20, &h, 20).u32(40, 1).u64(48, 0xABCDEF0123ull).u32(56, 2); }},
        {0x2009, 0, nullptr, [](Packet&) {}, [](Fx&) {}},
        {0x200a, 0, &kClass, [&](Packet& p) { ntf_set_handle(&p, h), wr64(p.fixed + 40, 12); },
         [&](Fx& fx) { fx.bytes(20, &h, 20).u64(40, 12); }},
    };
    for (auto& c : cases) {
        Packet p;
        ASSERT_EQ(init_notification_pkt(&p, c.t, c.code, c.count, nullptr), 0);
        c.build(p);
        auto got = assembled(p);
        Fx fx(20);
        fx.u16(4, c.code);
        // Without a target the bytes from 8 to 19 stay zero.
        if (c.t) fx.u16(8, c.t->kind).u16(12, c.t->class_id).u32(16, c.t->token);
        c.fill(fx);
        // Brings the fixture up to the fixed part's length, so that trailing fields which fill
        // leaves out are compared as zeros.
        fx.grow(p.fixed_len);
        // Notifications have 0x01 in the top byte where responses have 0x03.
        wr32(&fx.b[0], 0x01000000 | uint32_t(fx.b.size()));
        EXPECT_EQ(got, fx.b) << std::hex << c.code;
        free_pkt_buffers(&p);
    }
    Packet bad;
    Fault f;
    // A code outside the known notifications is refused as an internal error and not opened with a
    // guessed size.
    EXPECT_EQ(init_notification_pkt(&bad, nullptr, 0x200b, 0, &f), kErrInternal);
}

TEST(RmPackets, MessageAroundPackets) {
    Packet a, b;
    init_notification_pkt(&a, nullptr, 0x2009, 0, nullptr);
    init_notification_pkt(&b, nullptr, 0x2002, 0, nullptr);
    // Both packets are prepared before the message is built, because the second one's place
    // depends on the first one's length.
    prepare_pkt_for_xmit(&a);
    prepare_pkt_for_xmit(&b);
    const Packet* ps[2] = {&a, &b};
    std::vector<uint8_t> m;
    build_message(ps, 2, &m);
    ASSERT_EQ(m.size(), 32u + 20 + 24);
    EXPECT_EQ(rd32(&m[0]), m.size());
    EXPECT_EQ(rd32(&m[16]), 32u);
    // The two packet offsets are at 16 and 24 and the packets follow from 32. The first is 20
    // bytes long, which puts the second at 52; with its 24 bytes the message comes to 76.
    EXPECT_EQ(rd32(&m[24]), 52u);
    free_pkt_buffers(&a);
    free_pkt_buffers(&b);
}

TEST(RmPackets, BuilderWithoutFixedPartStoresNothing) {
    Packet p;
    // The packet was not opened, so it has no fixed part. The builders still return 0, and content
    // shows that nothing was recorded.
    EXPECT_EQ(rsp_simple(&p, nullptr, nullptr), 0);
    EXPECT_EQ(rsp_class_id(&p, 1, nullptr, nullptr), 0);
    EXPECT_EQ(p.content, 0u);
}

TEST(RmPackets, FaultsReachTheThreadError) {
    struct Case {
        Fault f;
        int id;
    };
    // The kind of fault picks the id, and for an internal fault the second field decides further:
    // a bad pointer has its own id, while an empty one gives 0x1000007. The system fault also
    // carries the call's name and its error number.
    for (Case c :
         {Case{{kErrCapacity}, 0x1000014}, Case{{kErrNoMemory}, 0x10001},
          Case{{kErrInternal, QV_PMSG_RC_BAD_POINTER}, RMI_EBADPOINTER},
          Case{{kErrSystem, 0, "shmat", 22}, 0x1000012}, Case{{kErrInternal}, 0x1000007}}) {
        rmi_error_disposition d = rmi_caller_disposition();
        // The id is checked twice, as the return value and in the thread's error, since the caller
        // disposition has to deliver both.
        EXPECT_EQ(report_fault(c.f, &d), c.id);
        cu_error_t* e = nullptr;
        ASSERT_EQ(cu_get_error_1(&e), 0);
        EXPECT_EQ(e->cu_error_id, c.id);
        EXPECT_EQ(e->cu_msg_num, rmi_msg_num_of(c.id));
        cu_rel_error_1(e);
    }
}

TEST(RmPackets, TargetRecordOfAnObject) {
    // The objects are zeroed and set by hand, as copy_object_to_target needs no more than the
    // magic, the class id, the slot and the link to the class.
    rmi_rmcp rmcp{};
    rmcp.base.magic = RMI_RMCP_MAGIC;
    rmi_rccp rccp{};
    rccp.base.magic = RMI_RCCP_MAGIC;
    rccp.class_id = 9;
    rmi_rcp rcp{};
    rcp.base.magic = RMI_RCP_MAGIC;
    // An RCP's target takes its class id through this link: slot 17 of class 9 becomes {3, 0, 9,
    // 17}.
    rcp.rccp = &rccp;
    rcp.token = 17;
    struct Case {
        const rmi_base_object* object;
        Target want;
    };
    for (Case c : {Case{nullptr, {}}, Case{&rmcp.base, {1, 0, 0, 0}},
                   Case{&rccp.base, {2, 0, 9, 0}}, Case{&rcp.base, {3, 0, 9, 17}}}) {
        // Starts as zeros, which is also the expected record for a null object.
        uint8_t t[12] = {};
        copy_object_to_target(c.object, t);
        uint8_t want[12] = {};
        write_target(want, c.want);
        EXPECT_EQ(std::memcmp(t, want, 12), 0) << c.want.kind;
    }
}

// A packet's length is 24 bits of its word 0: an answer that would pass
// 16 MiB - 1 is refused at the builder with 2610-919 (0x1000014), keeping
// what it holds, and the packet that goes says its own length (a longer
// one wrapped and the hub read the rest of the stream from the wrong
// place).  Handles in the fixed part, values in the value region and
// errors in the error region each reach the bound.
TEST(RmPackets, AnAnswerStopsBeforeItsLengthPassesTwentyFourBits) {
    const std::string mib(1u << 20, 'v');
    // Two elements give aligned room for the structured-data header and the one element used. The
    // element points into mib, so mib has to outlive the packets.
    qv_structured_data_element_t frame[2] = {};
    auto* sd = reinterpret_cast<qv_structured_data_t*>(frame);
    sd->element_count = 1;
    sd->elements[0].data_type = QV_CHAR_PTR;
    sd->elements[0].value.ptr_char = const_cast<char*>(mib.c_str());
    // The default text alone is 1 MiB, so sixteen copies of this error cannot fit below the bound.
    Err big(0x10003, mib.c_str(), 0);
    qv_resource_handle_t h = handle(1);
    struct Case {
        const char* what;
        uint16_t code;
        // Each limit passes the bound: 900,000 handles of 20 bytes are 18,000,000 and 24 strings
        // of 1 MiB are more than 25 million, against 16,777,215.
        uint32_t most;  // tried at most: past the bound by some
        std::function<int(Packet&, Fault*)> add;
    } cases[] = {
        {"handles of an enumeration", 0x4006, 900'000,
         [&](Packet& p, Fault* f) { return rsp_enum_rsrc(&p, &h, nullptr, f); }},
        {"string values of a query", 0x4013, 24,
         [&](Packet& p, Fault* f) {
             AttrValue v{1, QV_CHAR_PTR, {}};
             v.rm_value.ptr_char = const_cast<char*>(mib.c_str());
             return rsp_attr_value(&p, v, f);
         }},
        {"structured results of an action", 0x4011, 24,
         [&](Packet& p, Fault* f) { return rsp_action(&p, 1, sd, nullptr, f); }},
        {"errors of a query", 0x4013, 24,
         [&](Packet& p, Fault* f) { return rsp_attr_value_error(&p, 1, big.e, f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A query's answer has room for the attributes asked for.
        Packet p = response(c.code, c.code == 0x4013 ? 64 : 0);
        Fault f;
        int rc = 0;
        uint32_t added = 0;
        // Stops at the first refusal and leaves its code in rc; added counts the successes alone.
        // At most 24 entries go into a query opened for 64, so its refusal comes from the length
        // and not from the entry count.
        for (; added < c.most && (rc = c.add(p, &f)) == 0; ++added) {
        }
        EXPECT_EQ(rc, kErrCapacity) << added << " added";
        EXPECT_EQ(f.id, 0x1000014);
        EXPECT_GT(added, 0u);
        // Refused again, and the packet holds what it had.
        Fault again;
        // A refusal must not leave the packet half changed, or the next attempt could succeed or
        // the count below could be off.
        EXPECT_EQ(c.add(p, &again), kErrCapacity);
        const std::vector<uint8_t> got = assembled(p);
        EXPECT_LE(got.size(), 0xFFFFFFu);
        // One addition here takes little more than 1 MiB, so a correct refusal leaves the packet
        // less than 2 MiB short of the bound.
        EXPECT_GT(got.size() + (2u << 20), 0xFFFFFFu) << "refused long before the bound";
        EXPECT_EQ(rd32(got.data()) & 0xFFFFFFu, got.size());
        const uint32_t count_at = c.code == 0x4006 ? 48 : offsetof(mcrm::ListAnswerHead, count);
        // The count equals the successful additions, so neither refused entry was counted.
        EXPECT_EQ(rd32(got.data() + count_at), added);
        free_pkt_buffers(&p);
    }
}
