// The handle fetch and the validation of handles in one process: the
// enumeration made for a selection, every way it ends, and validate
// commands split per class with their answers and failures going to the
// command they were made for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mcd_fetch.h"
#include "mcd_validate.h"
#include "unit_support.h"

namespace {

struct Response {
    uint32_t code, id, flags, error;
    std::string all;
};

// The responses built for the session since the last call, then written.
std::vector<Response> take_responses(PairSession& p) {
    std::vector<Response> out;
    xcb* x = p.s->rsp;
    if (x == nullptr) return out;
    for (uint32_t i = 2; i < x->used; ++i) {
        const auto* r = static_cast<const uint8_t*>(x->e[i].buf);
        out.push_back({qv::get_le32(r + 4), qv::get_le32(r + 8), qv::get_le32(r + 12),
                       qv::get_le32(r + 32),
                       std::string(reinterpret_cast<const char*>(r), x->e[i].len)});
    }
    mcp_complete_response(p.s);
    return out;
}

// What the routing pass would have done for a command processed here.
ctb* routed(ctb* c) {
    EXPECT_TRUE(c->flags & kCtbOnRoutingQ);
    routing_queue = CtbQueue{};
    c->flags &= ~kCtbOnRoutingQ;
    c->rt_next = nullptr;
    c->outstanding = 1;
    c->slots[0].w[2] = 1;
    return c;
}

// An enumerate answer: error offset, count and handles of Test.A.
std::vector<uint8_t> enum_answer(const ctb* e, uint32_t handles, bool last, bool error) {
    std::vector<uint8_t> body =
        cat({le32(error ? 52 + 20 * handles : 0xffffffff), le32(0), le32(handles)});
    for (uint32_t i = 0; i < handles; ++i) {
        std::vector<uint8_t> h = handle_of(12);
        qv::put_le32(h.data() + 4, 0x500 + i);
        body.insert(body.end(), h.begin(), h.end());
    }
    if (error) {
        std::vector<uint8_t> rec(32, 0);
        qv::put_le32(rec.data(), 0x10004);
        body.insert(body.end(), rec.begin(), rec.end());
    }
    std::vector<uint8_t> p = rsp(0x4007, e->index & 0xFFFF, 2, 12, body);
    if (!last) p[6] = 0;
    return p;
}

int feed(rsrc_mgr_ctrl* rm, const std::vector<uint8_t>& packet) {
    const std::vector<uint8_t> m = RmMsg().raw(packet).bytes();
    uint32_t index = 0;
    return parse_rsp_msg(rm, m.data(), static_cast<uint32_t>(m.size()), &index);
}

}  // namespace

// A client's query of Test.A's persistent attributes by selection, as
// formatting leaves it: the body and the selection in the list's last entry.
ctb* query_by_selection(lccb* client, const char* selection, uint32_t extra_flags) {
    ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr,
                       kCtbClientCmd | kCtbPreStep | 0x20 | 0x4000 | kLccbScopeLocal | extra_flags);
    c->client = client;
    c->class_index = 12;
    c->kind = 4;
    c->cmd_count = 1;
    c->slots[0].w[0] = 10u << 16;  // query persistent attributes, selection
    c->slots[0].w[1] = 7;
    uint8_t* body = mcp_get_next_cmd_buf(c, 16, 1);
    qv::put_le32(body, 16);
    qv::put_le16(body + 4, 0x4013);
    const uint32_t n = static_cast<uint32_t>(std::strlen(selection) + 1);
    xcb* x = c->cmd_list;
    x->e[x->allocated - 1] = {n, monitord_strdup(selection), n};
    return c;
}

// The enumeration a selection makes, and every way it ends: the commands it
// fetched for get the per-node failures as they come and one last answer
// when it has gone (no resources, selection not performed, or nothing at
// all when handles were found and their answers carry the last flag).
TEST_F(ClassDatabase, AFetchEndsWithOneLastAnswerForWhatItFound) {
    init_locale_info();
    PairSession p;
    rsrc_mgr_ctrl* fake = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("FakeRM")];
    const uint32_t created = daemon_cntrs[CNT_CTB_CREATED];
    const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];

    // The enumeration itself: routed like the command, for its class.
    ctb* c = query_by_selection(p.s, "Name == \"a\"");
    cmd_fetch_handles(c);
    ASSERT_NE(nullptr, routing_queue.head);
    ctb* e = routing_queue.head;
    EXPECT_EQ(e, routing_queue.tail) << "one enumeration";
    EXPECT_EQ(kCtbDaemonMade | kCtbClassCmd | kCtbEnumChild | 0x4000 | kLccbScopeLocal,
              e->flags & ~kCtbOnRoutingQ);
    EXPECT_EQ(static_cast<int32_t>(c->index & 0xFFFF), e->parent);
    EXPECT_EQ(c->seq, e->parent_seq);
    EXPECT_EQ(9u, ctb_slot_row(e->slots[0])) << "its failures enumerate-shaped";
    const auto* body = static_cast<const uint8_t*>(e->cmd_list->e[1].buf);
    ASSERT_EQ(24u, e->cmd_list->e[1].len) << "(11 + 13) to a multiple of 8";
    EXPECT_EQ(24u, qv::get_le32(body));
    EXPECT_EQ(0x4007u, qv::get_le16(body + 4));
    EXPECT_STREQ("Name == \"a\"", reinterpret_cast<const char*>(body + 8));
    EXPECT_TRUE(c->flags & kCtbEnumOutstanding);
    EXPECT_FALSE(c->flags & kCtbPreStep);
    EXPECT_EQ(0u, c->cmd_list->e[c->cmd_list->allocated - 1].len) << "the selection taken";
    routed(e);

    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> answers;  // error, flags
        const char* last_text;
    };
    auto run = [&](const Case& k, auto&& end) {
        SCOPED_TRACE(k.what);
        end();
        const std::vector<Response> got = take_responses(p);
        ASSERT_EQ(k.answers.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(0x8800000Au, got[i].code);
            EXPECT_EQ(7u, got[i].id);
            EXPECT_EQ(k.answers[i].first, got[i].error) << i;
            EXPECT_EQ(k.answers[i].second, got[i].flags & 0x3) << i;
        }
        if (k.last_text != nullptr) {
            EXPECT_NE(std::string::npos, got.back().all.find(k.last_text));
        }
    };
    // Answered, nothing found.
    run({"nothing found", {{0x40008, 0x1}}, "2610-407 No resources found."},
        [&] { EXPECT_EQ(0, feed(fake, enum_answer(e, 0, true, false))); });

    // Refused: the failure, then the selection not performed.
    c = query_by_selection(p.s, "Name == \"b\"");
    cmd_fetch_handles(c);
    e = routed(routing_queue.head);
    run({"permission refused",
         {{0x40010, 0}, {0x40009, 0x1}},
         "2610-408 Resource selection could not be performed."},
        [&] { cmdu_no_access_rsp(e); });

    // The manager ends with the enumeration outstanding.
    c = query_by_selection(p.s, "");
    cmd_fetch_handles(c);
    e = routed(routing_queue.head);
    EXPECT_EQ(8u, e->cmd_list->e[1].len);
    EXPECT_EQ(0x4006u, qv::get_le16(static_cast<const uint8_t*>(e->cmd_list->e[1].buf) + 4));
    run({"manager terminated", {{0x4000d, 0}, {0x40009, 0x1}}, nullptr},
        [&] { cmdu_rm_gone_rsp(e, fake, 1); });

    // An enumerate error still counts as an answer: no resources found.
    c = query_by_selection(p.s, "Name == \"c\"");
    cmd_fetch_handles(c);
    e = routed(routing_queue.head);
    run({"enumerate error", {{0x4000e, 0}, {0x40008, 0x1}}, nullptr},
        [&] { EXPECT_EQ(0, feed(fake, enum_answer(e, 0, true, true))); });

    // An error together with handles is the manager's fault.
    c = query_by_selection(p.s, "Name == \"d\"");
    cmd_fetch_handles(c);
    e = routed(routing_queue.head);
    EXPECT_EQ(214, feed(fake, enum_answer(e, 2, true, true)));
    run({"error with handles", {{0x4000e, 0}, {0x40008, 0x1}}, nullptr},
        [&] { EXPECT_EQ(0, feed(fake, enum_answer(e, 0, true, true))); });

    // Handles found: the command is routed again with them; its answers
    // came before the enumeration ended, so the end gives it its last flag.
    c = query_by_selection(p.s, "Name == \"e\"");
    cmd_fetch_handles(c);
    e = routed(routing_queue.head);
    EXPECT_EQ(0, feed(fake, enum_answer(e, 2, false, false)));
    EXPECT_EQ(c, routing_queue.head);
    EXPECT_TRUE(c->flags & kCtbHandlesAssigned);
    const auto* list = static_cast<const rhcl*>(c->lists[0]);
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(2u, list->count);
    EXPECT_EQ(0x501u, list->e[1].cb->handle.id.id1);
    EXPECT_EQ(2, c->outstanding);
    EXPECT_EQ(2u, c->slots[0].w[2]);
    EXPECT_TRUE(take_responses(p).empty());
    routing_queue = CtbQueue{};
    c->flags &= ~kCtbOnRoutingQ;
    c->outstanding = 0;  // as if both handles were answered
    c->slots[0].w[2] = 0;
    run({"handles found, answered", {{0, 0x3}}, nullptr},
        [&] { EXPECT_EQ(0, feed(fake, enum_answer(e, 0, true, false))); });

    // What other nodes report (through the peers) names the node.
    const struct {
        int status;
        uint32_t error;
        const char* text;
    } nodes[] = {
        {kEnumClassMissing, 0x40017, "2610-429 The specified resource class is not installed"},
        {kEnumNodeNotInCluster, 0x40018, "2610-431 Cannot enumerate resources for this command"},
        {kEnumNotAvailable, 0x40014, "2610-426 The specified resource or resource class"},
    };
    for (const auto& k : nodes) {
        SCOPED_TRACE(k.status);
        c = query_by_selection(p.s, "Name == \"g\"");
        cmd_fetch_handles(c);
        e = routed(routing_queue.head);
        cmd_enumerate_rsp(e, nullptr, 0, k.status, "node7");
        const std::vector<Response> got = take_responses(p);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(k.error, got[0].error);
        EXPECT_EQ(0u, got[0].flags & 0x1);
        EXPECT_NE(std::string::npos, got[0].all.find(k.text)) << got[0].all;
        EXPECT_NE(std::string::npos, got[0].all.find("node7")) << "the node as its argument";
        EXPECT_EQ(k.status == kEnumClassMissing, (c->flags & kCtbEnumAnswered) != 0);
        run({"the enumeration ends", {{0x40008, 0x1}}, nullptr},
            [&] { EXPECT_EQ(0, feed(fake, enum_answer(e, 0, true, false))); });
    }

    // An empty node list of a subdivided class: no enumeration at all.
    c = query_by_selection(p.s, "Name == \"f\"", 0x2000);
    c->flags &= ~0x4000u;
    c->node_list = monitord_malloc_clear(node_range_list_bytes(0));
    run({"empty node list", {{0x40008, 0x1}}, "2610-407 No resources found."},
        [&] { cmd_fetch_handles(c); });
    EXPECT_EQ(nullptr, routing_queue.head);

    EXPECT_EQ(daemon_cntrs[CNT_CTB_CREATED] - created, daemon_cntrs[CNT_CTB_FREED] - freed)
        << "every command and enumeration freed";
}

namespace {

// A validate-handles command of the client, formatted: `handles` of Test.B
// (subdivided, this node's id in each) and of no class.
ctb* validate_of(lccb* client, const std::vector<uint16_t>& classes) {
    std::vector<uint8_t> cmd(36 + 20 * classes.size(), 0);
    qv::put_le32(cmd.data(), static_cast<uint32_t>(cmd.size()));
    qv::put_le32(cmd.data() + 4, 0x19);
    qv::put_le32(cmd.data() + 8, 5);
    qv::put_le32(cmd.data() + 32, static_cast<uint32_t>(classes.size()));
    for (size_t i = 0; i < classes.size(); ++i) {
        uint8_t* h = cmd.data() + 36 + 20 * i;
        qv::put_le16(h, static_cast<uint16_t>(classes[i] | 0x4000));
        qv::put_le16(h + 2, static_cast<uint16_t>(i));
        qv::put_le32(h + 4, static_cast<uint32_t>(node_ID >> 32));
        qv::put_le32(h + 8, static_cast<uint32_t>(node_ID));
    }
    ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr,
                       kCtbClientCmd | kLccbScopeLocal);
    c->client = client;
    c->cmd_count = 1;
    c->slots[0].w[0] = 25u << 16;
    c->slots[0].w[1] = 5;
    mcpfmt_val_rsrc_handles(cmd.data(), nullptr, c, 1);
    return c;
}

// The manager's answer: 32-byte entries {handle, error offset at 24}.
std::vector<uint8_t> validate_answer(const ctb* v, uint32_t failing) {
    const auto* body = static_cast<const uint8_t*>(v->cmd_list->e[1].buf);
    const uint32_t n = qv::get_le32(body + 8);
    std::vector<uint8_t> b = cat({le32(n), le32(0)});
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> e(32, 0);
        std::memcpy(e.data(), body + 12 + 20 * i, 20);
        qv::put_le32(e.data() + 24, i == failing ? 48 + 32 * n : 0xffffffff);
        b.insert(b.end(), e.begin(), e.end());
    }
    std::vector<uint8_t> rec(32, 0);
    qv::put_le32(rec.data(), 0x10006);
    b.insert(b.end(), rec.begin(), rec.end());
    return rsp(0x4001, v->index & 0xFFFF, 2, 13, b);
}

}  // namespace

// Validation: incorrect handles answered at once (nothing sent when all
// are), one validate command per class for the others, whose answers,
// failures and manager's end are answered per handle to the client's
// command; an answer for a command already answered whole is the manager's
// protocol error.
TEST_F(ClassDatabase, ValidatedHandlesAreAnsweredOneByOneToTheClientsCommand) {
    init_locale_info();
    PairSession p;
    rsrc_mgr_ctrl* fake = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("FakeRM")];
    node_ID = 0x0000000000abcdefull;
    const uint32_t created = daemon_cntrs[CNT_CTB_CREATED];
    const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
    auto errors = [](const std::vector<Response>& got) {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (const Response& r : got) v.emplace_back(r.error, r.flags & 0x1);
        return v;
    };
    using Want = std::vector<std::pair<uint32_t, uint32_t>>;

    // All incorrect: each answered, the last marked, nothing to a manager.
    ctb* c = validate_of(p.s, {0x1FFE, 0x1FFD});
    cmd_valrh(c);
    EXPECT_EQ(nullptr, routing_queue.head);
    std::vector<Response> got = take_responses(p);
    EXPECT_EQ((Want{{0x3002c, 0}, {0x3002c, 1}}), errors(got));
    EXPECT_EQ(0x19u, got[0].code);
    EXPECT_NE(std::string::npos,
              got[0].all.find("2610-350 The specified resource handle is incorrect."));

    // One incorrect, two of Test.B: one validate command with both.
    c = validate_of(p.s, {13, 0x1FFE, 13});
    cmd_valrh(c);
    EXPECT_EQ((Want{{0x3002c, 0}}), errors(take_responses(p)));
    ASSERT_NE(nullptr, routing_queue.head);
    ctb* v = routing_queue.head;
    EXPECT_EQ(v, routing_queue.tail);
    EXPECT_EQ(
        kCtbDaemonMade | kCtbValrhChild | kCtbClassCmd | 0x2000 | kCtbSingleNode | kLccbScopeLocal,
        v->flags & ~kCtbOnRoutingQ);
    EXPECT_EQ(25u, ctb_slot_row(v->slots[0]));
    EXPECT_EQ(1, c->outstanding);
    const auto* body = static_cast<const uint8_t*>(v->cmd_list->e[1].buf);
    EXPECT_EQ(0x4001u, qv::get_le16(body + 4));
    EXPECT_EQ(2u, qv::get_le32(body + 8));
    routed(v);
    EXPECT_EQ(0, feed(fake, validate_answer(v, 1)));
    got = take_responses(p);
    EXPECT_EQ((Want{{0, 0}, {0x10006, 1}}), errors(got));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(13u | 0x4000u,
              qv::get_le16(reinterpret_cast<const uint8_t*>(got[1].all.data()) + 56));
    EXPECT_EQ(2u, qv::get_le16(reinterpret_cast<const uint8_t*>(got[1].all.data()) + 58))
        << "the third handle of the command";

    // The manager gone: every handle of the validate command answered.
    struct Gone {
        const char* what;
        int terminated;
        bool access;
        uint32_t error;
        const char* text;
    } gone[] = {
        {"not available", 0, false, 0x4000a, "2610-415 Cannot execute the command."},
        {"terminated", 1, false, 0x4000c, "2610-417 No response from the resource manager"},
        {"access denied", 0, true, 0x40010, "2610-418 Permission is denied"},
    };
    for (const Gone& k : gone) {
        SCOPED_TRACE(k.what);
        c = validate_of(p.s, {13, 13, 13});
        cmd_valrh(c);
        v = routed(routing_queue.head);
        if (k.access) {
            cmdu_no_access_rsp(v);
        } else {
            cmdu_rm_gone_rsp(v, fake, k.terminated);
        }
        got = take_responses(p);
        EXPECT_EQ((Want{{k.error, 0}, {k.error, 0}, {k.error, 1}}), errors(got));
        ASSERT_FALSE(got.empty());
        EXPECT_NE(std::string::npos, got[0].all.find(k.text)) << got[0].all;
    }

    // Its client's command answered whole and gone: the manager's answer is
    // its protocol error, never the daemon's end.
    c = validate_of(p.s, {13});
    cmd_valrh(c);
    v = routed(routing_queue.head);
    c->outstanding = 0;
    ASSERT_EQ(1, free_ctb_check(c));
    EXPECT_EQ(205, feed(fake, validate_answer(v, 9)));
    // The connection closes for it: the disconnect finds the command still
    // out and answers nobody.
    cmdu_rm_gone_rsp(v, fake, 1);
    EXPECT_TRUE(take_responses(p).empty());

    EXPECT_EQ(daemon_cntrs[CNT_CTB_CREATED] - created, daemon_cntrs[CNT_CTB_FREED] - freed);
}
