// Received messages: captured command groups resolve to the method arguments;
// hostile ones are refused without reading outside the message.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rm_proto.h"
#include "wireconv/qv_pmsg.h"

using namespace rmi;
using Bytes = std::vector<uint8_t>;

namespace {

void put16(Bytes& b, size_t at, uint16_t v) { wr16(&b.at(at + 1) - 1, v); }
void put32(Bytes& b, size_t at, uint32_t v) { wr32(&b.at(at + 3) - 3, v); }
void put64(Bytes& b, size_t at, uint64_t v) { wr64(&b.at(at + 7) - 7, v); }

// A command of `code` with `body` bytes of fixed body (from +8) and a value
// region behind it whose anchor sits at +8 when `region` is given.
Bytes command(uint16_t code, size_t body, const Bytes* region = nullptr) {
    size_t fixed = 8 + body;
    size_t len = fixed + (region ? region->size() : 0);
    len = (len + 7) & ~size_t{7};
    Bytes c(len, 0);
    put32(c, 0, uint32_t(len));
    put16(c, 4, code);
    if (region) {
        put32(c, 8, region->empty() ? kNone : uint32_t(fixed));
        put32(c, 12, uint32_t(region->size()));
        std::copy(region->begin(), region->end(), c.begin() + fixed);
    }
    return c;
}

// One message holding one command group for one target per command.
Bytes group(const std::vector<Bytes>& cmds, uint8_t flags = 0) {
    size_t c = cmds.size();
    size_t hdr = 56 + 8 * c, tl = hdr, at = tl + 12 * c;
    Bytes p(at, 0);
    put32(p, 4, 0xAAAA0001);
    put32(p, 8, 0xBBBB0002);
    p[12] = flags;
    put32(p, 16, uint32_t(c));
    put32(p, 20, uint32_t(c));
    put32(p, 32, kNone);
    put32(p, 40, kNone);
    put32(p, 48, uint32_t(tl));
    for (size_t i = 0; i < c; ++i) {
        put16(p, tl + 12 * i, 2);
        put16(p, tl + 12 * i + 2, uint16_t(i));
        put16(p, tl + 12 * i + 4, 7);
        put32(p, 56 + 8 * i, uint32_t(p.size()));
        p.insert(p.end(), cmds[i].begin(), cmds[i].end());
    }
    put32(p, 0, 0x02000000 | uint32_t(p.size()));
    Bytes m(24, 0);
    write_message_header(m.data(), uint32_t(24 + p.size()), 1);
    put32(m, 16, 24);
    m.insert(m.end(), p.begin(), p.end());
    return m;
}

// A protocol value region and slot for one client value.
struct Proto {
    Bytes region;
    qv_pmsg_value_t slot{};
};
Proto proto(qv_data_type_t t, const qv_value_t& v) {
    Proto pr;
    qv_uint32_t need = 0;
    EXPECT_EQ(qv_pmsg_size_conv_protocol_value_1(1, 0, t, &v, &need), 0);
    alignas(8) static uint8_t buf[4096];
    std::memset(buf, 0, sizeof buf);
    qv_uint32_t used = 0;
    EXPECT_EQ(qv_pmsg_build_conv_protocol_value_1(nullptr, 0, t, &v, &pr.slot, buf, need, &used),
              0);
    pr.region.assign(buf, buf + used);
    return pr;
}

struct Resolved {
    MessageView view;
    int rc = 0;
    Fault f;
};

int resolve_all(const Bytes& m, std::vector<CommandArgs>* args, Fault* f) {
    MessageView v;
    if (int rc = resolve_message(m.data(), uint32_t(m.size()), &v, f)) return rc;
    for (auto& pv : v.packets) {
        if (!pv.group) continue;
        for (auto& c : pv.group->commands) {
            CommandArgs a;
            if (int rc = resolve_command(c, &a, f)) return rc;
            if (args) args->push_back(std::move(a));
        }
    }
    return 0;
}

qv_structured_data_t* make_sd(std::vector<qv_structured_data_element_t> el) {
    auto* sd = static_cast<qv_structured_data_t*>(
        std::calloc(1, sizeof(qv_structured_data_t) + el.size() * sizeof(el[0])));
    sd->element_count = uint32_t(el.size());
    for (size_t i = 0; i < el.size(); ++i) sd->elements[i] = el[i];
    return sd;
}

}  // namespace

TEST(RmResolve, CapturedGroupGivesMethodArguments) {
    // 0x4013: three attribute ids.
    Bytes get = command(0x4013, 16);
    put32(get, 8, 3);
    put32(get, 12, 4), put32(get, 16, 0), put32(get, 20, uint32_t(-1));
    // 0x4014: a string attribute value.
    qv_value_t sv{};
    sv.ptr_char = const_cast<char*>("new value");
    Proto ps = proto(QV_CHAR_PTR, sv);
    Bytes set = command(0x4014, 32, &ps.region);
    put32(set, 16, 1);
    put32(set, 24, 6), put32(set, 28, QV_CHAR_PTR);
    std::memcpy(&set[32], &ps.slot, 8);
    // 0x4011: action 9 with structured-data input {int32 5, string "x"}.
    qv_structured_data_element_t e1{QV_INT32, 0, {}}, e2{QV_CHAR_PTR, 0, {}};
    e1.value.val_int32 = 5;
    e2.value.ptr_char = const_cast<char*>("x");
    qv_structured_data_t* sd = make_sd({e1, e2});
    qv_value_t sdv{};
    sdv.ptr_sd = sd;
    Proto pa = proto(QV_SD_PTR, sdv);
    Bytes act = command(0x4011, 32, &pa.region);
    put32(act, 16, 9), put32(act, 24, QV_SD_PTR);
    std::memcpy(&act[32], &pa.slot, 8);
    // 0x4007: a selection; 0x4020: monitoring; 0x4002: class ids; 0x4023.
    Bytes sel = command(0x4007, 16);
    std::memcpy(&sel[8], "Name==\"a\"", 10);
    Bytes mon = command(0x4020, 16);
    put32(mon, 8, 1), put32(mon, 12, 1), put16(mon, 16, 30), put32(mon, 20, 2);
    Bytes bind = command(0x4002, 16);
    put32(bind, 8, 2), put16(bind, 14, 7), put16(bind, 16, 8);
    Bytes ms = command(0x4023, 24);
    put64(ms, 8, 0x0102030405ull), put32(ms, 16, 2);
    std::memcpy(&ms[20], "A>1", 4);
    // 0x401a: the ACL as a binary.
    alignas(8) uint8_t acl[8] = {3, 0, 0, 0, 1, 2, 3};
    qv_value_t av{};
    av.ptr_binary = reinterpret_cast<qv_binary_t*>(acl);
    Proto pacl = proto(QV_BINARY_PTR, av);
    Bytes setacl = command(0x401a, 24, &pacl.region);
    put32(setacl, 16, QV_BINARY_PTR);
    std::memcpy(&setacl[24], &pacl.slot, 8);

    Bytes m = group({get, set, act, sel, mon, bind, ms, setacl}, 1);
    const Bytes before = m;
    MessageView v;
    ASSERT_EQ(resolve_message(m.data(), uint32_t(m.size()), &v, nullptr), 0);
    ASSERT_EQ(v.packets.size(), 1u);
    GroupView& g = *v.packets[0].group;
    EXPECT_EQ(g.id1, 0xAAAA0001u);
    EXPECT_EQ(g.flags, 1);
    ASSERT_EQ(g.commands.size(), 8u);
    EXPECT_EQ(g.targets[5].first_cmd, 5);
    EXPECT_EQ(g.commands[0].work_type, 19);
    EXPECT_EQ(g.commands[4].work_type, 32);

    std::vector<CommandArgs> a(8);
    for (size_t i = 0; i < 8; ++i)
        ASSERT_EQ(resolve_command(g.commands[i], &a[i], nullptr), 0) << i;
    EXPECT_EQ(a[0].attr_ids, (std::vector<int32_t>{4, 0, -1}));
    ASSERT_EQ(a[1].count, 1u);
    EXPECT_EQ(a[1].attrs[0].rm_attribute_id, 6);
    EXPECT_STREQ(a[1].attrs[0].rm_value.ptr_char, "new value");
    EXPECT_EQ(a[2].word1, 9u);
    ASSERT_NE(a[2].sd, nullptr);
    ASSERT_EQ(a[2].sd->element_count, 2u);
    EXPECT_EQ(a[2].sd->elements[0].value.val_int32, 5);
    EXPECT_STREQ(a[2].sd->elements[1].value.ptr_char, "x");
    EXPECT_STREQ(a[3].selection, "Name==\"a\"");
    ASSERT_EQ(a[4].monitoring.size(), 1u);
    EXPECT_EQ(a[4].word1, 1u);
    EXPECT_EQ(a[4].monitoring[0].rm_attribute_id, 2);
    EXPECT_EQ(a[4].monitoring[0].rm_reporting_interval, 30);
    EXPECT_EQ(a[5].class_ids, (std::vector<uint16_t>{7, 8}));
    EXPECT_EQ(a[6].match_set, 0x0102030405ull);
    EXPECT_STREQ(a[6].selection, "A>1");
    ASSERT_NE(a[7].binary, nullptr);
    EXPECT_EQ(a[7].binary->length, 3u);
    EXPECT_EQ(a[7].binary->data[2], 3);
    // The received bytes were only read.
    EXPECT_EQ(m, before);
    std::free(sd);
}

// The reader resolves every message into the view of the one before, and
// an item resolves each command into the arguments of its last: what they
// hold afterwards is the new message's alone, as a fresh resolution gives.
TEST(RmResolve, AViewAndArgumentsResolvedAgainHoldOnlyTheNewMessage) {
    auto ids = [](std::vector<uint32_t> v) {
        Bytes c = command(0x4013, 8 + 4 * v.size());
        put32(c, 8, uint32_t(v.size()));
        for (size_t i = 0; i < v.size(); ++i) put32(c, 12 + 4 * i, v[i]);
        return c;
    };
    Bytes big = group({ids({1, 2, 3}), ids({4, 5, 6}), ids({7, 8, 9})}, 3);
    // The second message: two commands, the second absent, a group of its own
    // ids and no flags.
    Bytes small = group({ids({11}), ids({12})});
    put32(small, 24 + 56 + 8, kNone);
    put32(small, 24 + 4, 0x12345678);

    MessageView reused, fresh;
    ASSERT_EQ(0, resolve_message(big.data(), uint32_t(big.size()), &reused, nullptr));
    ASSERT_EQ(0, resolve_message(small.data(), uint32_t(small.size()), &reused, nullptr));
    ASSERT_EQ(0, resolve_message(small.data(), uint32_t(small.size()), &fresh, nullptr));
    ASSERT_EQ(1u, reused.packets.size());
    ASSERT_TRUE(reused.packets[0].group && fresh.packets[0].group);
    const GroupView& g = *reused.packets[0].group;
    const GroupView& want = *fresh.packets[0].group;
    EXPECT_EQ(0x12345678u, g.id1);
    EXPECT_EQ(want.id2, g.id2);
    EXPECT_EQ(0, g.flags);
    EXPECT_EQ(nullptr, g.security);
    EXPECT_EQ(nullptr, g.locale);
    ASSERT_EQ(2u, g.commands.size());
    EXPECT_NE(nullptr, g.commands[0].cmd);
    EXPECT_EQ(nullptr, g.commands[1].cmd);
    EXPECT_EQ(0, g.commands[1].code);
    ASSERT_EQ(want.targets.size(), g.targets.size());
    for (size_t i = 0; i < g.targets.size(); ++i) {
        EXPECT_EQ(want.targets[i].kind, g.targets[i].kind);
        EXPECT_EQ(want.targets[i].first_cmd, g.targets[i].first_cmd);
        EXPECT_EQ(want.targets[i].class_id, g.targets[i].class_id);
    }
    // A refused message leaves nothing of the last one in the view.
    Bytes bad = small;
    put32(bad, 0, uint32_t(bad.size() + 8));
    Fault f;
    EXPECT_NE(0, resolve_message(bad.data(), uint32_t(bad.size()), &reused, &f));
    EXPECT_TRUE(reused.packets.empty());

    // Arguments: three ids, then one, then a command without ids.
    MessageView v;
    ASSERT_EQ(0, resolve_message(big.data(), uint32_t(big.size()), &v, nullptr));
    CommandArgs a;
    ASSERT_EQ(0, resolve_command(v.packets[0].group->commands[0], &a, nullptr));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), a.attr_ids);
    ASSERT_EQ(0, resolve_message(small.data(), uint32_t(small.size()), &v, nullptr));
    ASSERT_EQ(0, resolve_command(v.packets[0].group->commands[0], &a, nullptr));
    EXPECT_EQ(std::vector<int32_t>{11}, a.attr_ids);
    EXPECT_EQ(1u, a.count);
    Bytes refresh = command(0x4004, 0);
    Bytes other = group({refresh});
    ASSERT_EQ(0, resolve_message(other.data(), uint32_t(other.size()), &v, nullptr));
    ASSERT_EQ(0, resolve_command(v.packets[0].group->commands[0], &a, nullptr));
    EXPECT_TRUE(a.attr_ids.empty());
    EXPECT_EQ(0x4004, a.code);
}

TEST(RmResolve, NotificationsFromTheDaemon) {
    // 0x1003 with an error block whose strings are absent, one string argument.
    Bytes p(76 + 20, 0);
    put32(p, 0, 0x01000000 | uint32_t(p.size()));
    put16(p, 4, 0x1003);
    put16(p, 8, 1);
    put32(p, 20, 1);
    put32(p, 24, 32);
    put32(p, 32, 0x10005);
    put32(p, 36, kNone), put32(p, 40, kNone), put32(p, 52, kNone);
    put16(p, 56, 1);
    put32(p, 64, 5), put32(p, 68, 76);
    std::memcpy(&p[76], "insert", 7);
    Bytes m(24, 0);
    write_message_header(m.data(), uint32_t(24 + p.size()), 1);
    put32(m, 16, 24);
    m.insert(m.end(), p.begin(), p.end());
    MessageView v;
    ASSERT_EQ(resolve_message(m.data(), uint32_t(m.size()), &v, nullptr), 0);
    NotificationView& n = *v.packets[0].notification;
    EXPECT_EQ(n.code, 0x1003);
    EXPECT_EQ(n.word, 1u);
    ASSERT_TRUE(n.error);
    EXPECT_EQ(n.error->cu_error_id, 0x10005);
    EXPECT_EQ(n.error->cu_ffdc_id, nullptr);
    EXPECT_EQ(n.error->cu_msg_cat, nullptr);
    ASSERT_EQ(n.error->cu_arg_cnt, 1u);
    EXPECT_STREQ(n.error->cu_args[0].cu_arg_value.cu_arg_char_str, "insert");
    EXPECT_EQ(pkt_to_proc_type(0x1003), 1);
    EXPECT_EQ(pkt_to_proc_type(0x1006), 2);
    EXPECT_EQ(pkt_to_proc_type(0x4022), 0);
    EXPECT_EQ(pkt_to_proc_type(0x4024), 36);
}

// Each hostile message is refused with the internal error (or a conversion
// status), and AddressSanitizer sees no read outside it.
TEST(RmResolve, HostileMessagesAreRefused) {
    Bytes get = command(0x4013, 8);
    put32(get, 8, 1);
    Bytes good = group({get});
    ASSERT_EQ(resolve_all(good, nullptr, nullptr), 0);
    const size_t P = 24;  // packet start
    struct Case {
        const char* what;
        std::function<void(Bytes&)> spoil;
    };
    std::vector<Case> cases = {
        {"message length word differs", [](Bytes& m) { put32(m, 0, uint32_t(m.size() + 8)); }},
        {"packet count wraps", [](Bytes& m) { put32(m, 8, 0x20000001); }},
        {"packet offset past the end", [](Bytes& m) { put32(m, 16, uint32_t(m.size())); }},
        {"packet length past the end",
         [&](Bytes& m) { put32(m, P, 0x02000000 | uint32_t(m.size())); }},
        {"command count wraps", [&](Bytes& m) { put32(m, P + 20, 0x20000000); }},
        {"target list past the end", [&](Bytes& m) { put32(m, P + 48, 0xFFFFFFF0); }},
        {"target count wraps", [&](Bytes& m) { put32(m, P + 16, 0x40000000); }},
        {"first command index of c", [&](Bytes& m) { put16(m, P + 64 + 2, 1); }},
        {"command offset past the end", [&](Bytes& m) { put32(m, P + 56, 0xFFFFFFF8); }},
        {"command length past the packet", [&](Bytes& m) { put32(m, P + 76, 0x100); }},
        {"attribute count wraps", [&](Bytes& m) { put32(m, P + 76 + 8, 0x40000000); }},
        {"locale block outside",
         [&](Bytes& m) { put32(m, P + 40, 8), put32(m, P + 28, 0x7FFFFFFF); }},
        {"security block outside",
         [&](Bytes& m) { put32(m, P + 32, 0), put32(m, P + 24, 0xFFFFFFFF); }},
    };
    for (auto& c : cases) {
        Bytes m = good;
        c.spoil(m);
        Fault f;
        EXPECT_EQ(resolve_all(m, nullptr, &f), kErrInternal) << c.what;
        EXPECT_EQ(f.id, kErrInternal) << c.what;
    }

    // Commands whose bodies lie.
    struct Cmd {
        const char* what;
        Bytes cmd;
        int conv;  // expected conversion status, 0 for a plain internal error
    };
    Bytes sel = command(0x4007, 8);
    std::memset(&sel[8], 'a', 8);
    Bytes ms = command(0x4023, 16);
    std::memset(&ms[20], 'b', 4);
    Bytes region(16, 0);
    Bytes setv = command(0x4014, 16, &region);
    put32(setv, 16, 2);  // two values declared, one fits
    Bytes anchor = command(0x4014, 32, &region);
    put32(anchor, 16, 1), put32(anchor, 28, QV_CHAR_PTR), put32(anchor, 32, 0),
        put32(anchor, 36, 64);
    Bytes wrongtype = command(0x4017, 24, &region);
    put32(wrongtype, 16, QV_CHAR_PTR);
    Bytes regionout = command(0x4017, 24, &region);
    put32(regionout, 8, 0xFFFFFF00);
    std::vector<Cmd> cmds = {{"unterminated selection", sel, 0},
                             {"unterminated match-set selection", ms, 0},
                             {"values past the command", setv, 0},
                             {"anchor past the region", anchor, QV_PMSG_RC_NO_SPACE},
                             {"structured data of another type", wrongtype, 0},
                             {"value region outside the packet", regionout, 0}};
    for (auto& c : cmds) {
        Fault f;
        EXPECT_EQ(resolve_all(group({c.cmd}), nullptr, &f), kErrInternal) << c.what;
        EXPECT_EQ(f.conv_status, c.conv) << c.what;
    }

    // Peer messages (0x1004) and undelivered-message node lists (0x1005).
    auto notification = [](uint16_t code, size_t size, std::function<void(Bytes&)> fill) {
        Bytes p(size, 0);
        put32(p, 0, 0x01000000 | uint32_t(size));
        put16(p, 4, code);
        fill(p);
        Bytes m(24, 0);
        write_message_header(m.data(), uint32_t(24 + size), 1);
        put32(m, 16, 24);
        m.insert(m.end(), p.begin(), p.end());
        return m;
    };
    Bytes peer = notification(0x1004, 40, [](Bytes& p) { put64(p, 24, 3), put32(p, 32, 4); });
    Bytes undelivered = notification(0x1005, 56, [](Bytes& p) {
        put32(p, 20, 8), put32(p, 24, kNone), put32(p, 32, 2), put64(p, 40, 1), put64(p, 48, 2);
    });
    MessageView v;
    ASSERT_EQ(resolve_message(peer.data(), uint32_t(peer.size()), &v, nullptr), 0);
    EXPECT_EQ(v.packets[0].notification->bytes_len, 4u);
    EXPECT_EQ(v.packets[0].notification->node, 3u);
    ASSERT_EQ(resolve_message(undelivered.data(), uint32_t(undelivered.size()), &v, nullptr), 0);
    EXPECT_EQ(v.packets[0].notification->nodes, (std::vector<uint64_t>{1, 2}));
    EXPECT_FALSE(v.packets[0].notification->error);
    put32(peer, 24 + 32, 5);
    EXPECT_EQ(resolve_all(peer, nullptr, nullptr), kErrInternal);
    put32(undelivered, 24 + 32, 0x20000001);
    EXPECT_EQ(resolve_all(undelivered, nullptr, nullptr), kErrInternal);

    // An error block with a huge argument count, and a string past the end.
    for (int spoil = 0; spoil < 2; ++spoil) {
        Bytes p(76, 0);
        put32(p, 0, 0x01000000 | 76);
        put16(p, 4, 0x1003);
        put32(p, 24, 32);
        put32(p, 36, kNone), put32(p, 40, kNone), put32(p, 52, kNone);
        if (spoil == 0)
            put16(p, 56, 0xFFFF);
        else
            put32(p, 40, 70), std::memset(&p[70], 'z', 6);
        Bytes m(24, 0);
        write_message_header(m.data(), 100, 1);
        put32(m, 16, 24);
        m.insert(m.end(), p.begin(), p.end());
        EXPECT_EQ(resolve_all(m, nullptr, nullptr), kErrInternal) << spoil;
    }
}

// A define whose options overlap its attribute value (the hub checks each
// value on its own, so the overlap reaches the manager): the option's
// element slot lies on the binary's length word.  Each is read as sent; a
// pointer the options' conversion wrote there gave the binary a length of
// gigabytes, which the resource manager read past the message.
TEST(RmResolve, OverlappingValuesOfADefineAreEachReadAsSent) {
    Bytes region(56, 0);
    put32(region, 0, 1);              // options: one element
    put32(region, 8, QV_BINARY_PTR);  // its type
    put32(region, 16, 32);            // its slot {32, 8}: also the binary's
    put32(region, 20, 8);             // length word and first data word
    put32(region, 32, 4);             // the element's binary: 4 bytes
    put32(region, 36, 0x04030201);
    Bytes def = command(0x400d, 48, &region);
    put32(def, 16, QV_SD_PTR);
    put32(def, 24, 0), put32(def, 28, 40);  // the options {0, 40}
    put32(def, 32, 1);
    put32(def, 40, 3), put32(def, 44, QV_BINARY_PTR);
    put32(def, 48, 16), put32(def, 52, 40);  // the binary {16, 40}
    std::vector<CommandArgs> a;
    Fault f;
    ASSERT_EQ(resolve_all(group({def}), &a, &f), 0) << f.conv_status;
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(a[0].count, 1u);
    const qv_binary_t* b = a[0].attrs[0].rm_value.ptr_binary;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, 32u);
    EXPECT_EQ(b->data[0], 8);
    ASSERT_NE(a[0].sd, nullptr);
    ASSERT_EQ(a[0].sd->element_count, 1u);
    const qv_binary_t* o = a[0].sd->elements[0].value.ptr_binary;
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->length, 4u);
    EXPECT_EQ(o->data[3], 4);
}
