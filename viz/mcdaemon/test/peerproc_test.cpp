// Processing of complete peer messages in one process: a peer's command
// checked and turned into a ctb of its pseudo-client (or rejected), a
// table of hostile answers each dropped with nothing changed, and answers
// delivered to this hub's own clients as the peers' responses, events and
// rejects say.  The commands this hub sent are built here as the sending
// side leaves them: a ctb with its outstanding counts and one smb per node.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "mcd_fetch.h"
#include "mcd_peer.h"
#include "peer_support.h"
#include "qv/coding.h"
#include "unit_support.h"

void install_fake_prm();  // peer_test.cpp
// A managed-node table of this node and node 2, node 2 up: fragments from
// it are taken (peer_test.cpp).
bool peer_test_managed_node_2_up();

namespace {

using namespace peertest;

constexpr uint32_t kMsgIndex = 7, kMsgNumber = 99;

// A validate-handles command a peer made for a command of its own: two
// handles of the class, their first bytes 0xA1 and 0xA2.
Cmd validate_cmd(uint16_t class_id) {
    std::vector<uint8_t> v(12 + 2 * 20, 0);
    put32(v, 0, static_cast<uint32_t>(v.size()));
    put16(v, 4, 0x4001);
    put32(v, 8, 2);
    v[12] = 0xA1;
    v[32] = 0xA2;
    Cmd c;
    c.class_id = class_id;
    c.flags = 0x8 | 0x4;
    c.rows = {0x19};
    c.body = group_of(v);
    return c;
}

// A converted command message as the transport hands it on.
PeerMessage command_msg(const Cmd& c) {
    const std::vector<uint8_t> d = peer_command_data(c);
    PeerMessage m;
    m.hdr.kind = PEER_COMMAND;
    m.hdr.msg_index = kMsgIndex;
    m.hdr.msg_number = kMsgNumber;
    m.data = d;
    m.handles = c.entries;
    m.handle_count = static_cast<uint32_t>(c.entries.size() / kRhEntrySize);
    return m;
}

PeerMessage responses_msg(const std::vector<std::vector<uint8_t>>& rs) {
    PeerMessage m;
    m.hdr.kind = PEER_RESPONSE;
    m.data = response_data(rs);
    return m;
}

PeerMessage sami_msg(uint32_t error_kind, uint32_t index, uint32_t number, uint32_t action,
                     size_t len = kSamiBodySize) {
    PeerMessage m;
    m.hdr.kind = PEER_SAMI_RESPONSE;
    m.data.assign(len, 0);
    const uint32_t w[4] = {error_kind, index, number, action};
    std::memcpy(m.data.data(), w, std::min(len, sizeof w));
    return m;
}

PeerMessage reject_msg(uint32_t index, uint32_t number, uint8_t kind) {
    PeerMessage m;
    m.hdr.kind = PEER_REJECT;
    PeerRejectBody b{1, index, number, 12, kind, 0};
    m.data.resize(sizeof b);
    std::memcpy(m.data.data(), &b, sizeof b);
    return m;
}

class PeerProc : public ClassDatabase {
  protected:
    void SetUp() override {
        ClassDatabase::SetUp();
        init_locale_info();
        install_fake_prm();
        peer_state = PeerState{};
        peer_ = static_cast<lccb*>(calloc(1, sizeof(lccb)));
        peer_->eye = kLccbEye;
        peer_->fd = -1;
        peer_->state = 7;
        peer_->node_number = 2;
        peer_->domain = &cluster_domain_info[DOM_DD];
        peer_->node_name = "n2";
        created_ = daemon_cntrs[CNT_CTB_CREATED];
        fake_ereg_.eye = kEregEye;
    }
    void TearDown() override {
        while (ctb* c = routing_queue.head) {
            routing_queue.head = c->rt_next;
            c->flags &= ~kCtbOnRoutingQ;
            c->outstanding = 0;
            free_ctb_check(c);
        }
        routing_queue = CtbQueue{};
        mcp_ignore_rsps(peer_);
        free(peer_);
        response_queue = LccbQueue{};
        peer_state = PeerState{};
        ClassDatabase::TearDown();
    }
    // The command this hub sent for a client: `nodes` smbs, one answer of
    // each node expected for its one command.
    ctb* sent_command(lccb* client, uint32_t nodes, std::vector<smb*>* smbs) {
        ctb* c = enumerate_of_test_a(client, 41);
        c->slots[0].w[2] = nodes;
        c->outstanding = static_cast<int>(nodes);
        for (uint32_t i = 0; i < nodes; ++i) {
            smb* m = alloc_smb();
            m->owner = c;
            m->node = static_cast<uint16_t>(2 + i);
            m->domain = DOM_DD;
            m->next = c->smbs;
            c->smbs = m;
            smbs->push_back(m);
        }
        return c;
    }
    // A registration of the client's (id `reg_id`) in the management
    // domain's scope, sent to node 2 alone.
    ctb* registration(lccb* client, uint32_t reg_id) {
        ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr,
                           kCtbClientCmd | kCtbClassCmd | kCtbSingleNode | kLccbScopeDM);
        c->client = client;
        c->kind = 1;
        c->class_index = 12;
        c->cmd_count = 1;
        c->node_list = reinterpret_cast<void*>(uintptr_t{2});
        auto* rec = static_cast<uint8_t*>(calloc(1, 64));
        qv::put_le32(rec + kRegId, reg_id);
        xcb* x = alloc_xcb(nullptr, 1, 0);
        x->e[0] = {64, rec, 64};
        x->used = 1;
        c->cmd_list = x;
        c->ereg = &fake_ereg_;
        c->flags |= kCtbKeepAlive & 0x1000;  // registered: kept
        return c;
    }
    void free_registration(ctb* c) {
        c->ereg = nullptr;
        c->flags &= ~kCtbKeepAlive;
        c->outstanding = 0;
        ASSERT_EQ(1, free_ctb_check(c));
    }
    static uint32_t fragments_queued() {
        uint32_t n = 0;
        for (const auto& s : peer_state.queue) n += static_cast<uint32_t>(s->frags.size());
        return n;
    }
    // A managed-node table of this node and node 2, node 2 up: fragments
    // from it are taken.
    static bool managed_node_2_up() { return peer_test_managed_node_2_up(); }
    // The peer's answers to validate_cmd(): one per handle with its error,
    // the second last, both for the message the command came in.
    void expect_validate_answers(std::vector<uint32_t> errors) {
        ASSERT_NE(nullptr, peer_->out.first);
        const xcb* x = peer_->out.first;
        ASSERT_EQ(4u, x->used);
        for (uint32_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const auto* r = static_cast<const uint8_t*>(x->e[2 + i].buf);
            EXPECT_EQ(errors[i], get32(r + 32));
            EXPECT_EQ(0xA1 + i, r[56]);
            EXPECT_EQ(i, get32(r + 12) & 0x1);
            PeerRespTrailer t;
            std::memcpy(&t, r + get32(r + 52), sizeof t);
            EXPECT_EQ(kMsgIndex, t.index);
            EXPECT_EQ(kMsgNumber, t.number);
            EXPECT_EQ(i, t.flags);
        }
    }
    // A message as node `node` sends it.
    void dispatch(PeerMessage m, uint16_t node = 2) {
        peer_->node_number = node;
        pci_dispatch_peer_message(peer_, DOM_DD, node, &m);
        peer_->node_number = 2;
    }
    lccb* peer_ = nullptr;
    uint32_t created_ = 0;
    ereg fake_ereg_{};
};

}  // namespace

// A peer's command: a class this node lacks is rejected with the message's
// index and number (a select-and-monitor command with the registration's it
// carries); ends and unregistrations of such a class, kinds that are never
// sent and commands whose parts cannot be used are dropped unanswered; no
// ctb is made for any of them.
TEST_F(PeerProc, APeersCommandIsCheckedBeforeItBecomesACommand) {
    uint16_t absent = 0;
    for (uint16_t id = 1; id < CDB_max_class_id; ++id)
        if (rsrc_class_ctrl_ptrs[id] == nullptr) absent = id;
    ASSERT_NE(0, absent);
    auto record = [](uint32_t index, uint32_t number) {
        std::vector<uint8_t> b(24, 0);
        put32(b, 4, index);
        put32(b, 8, number);
        return b;
    };
    // A command of `kind` for class 200 whose record names registration 33/44.
    auto of_unknown_class = [&](uint8_t kind) {
        return [&record, kind](Cmd& c) {
            c.kind = kind;
            c.class_id = 200;
            c.body = record(33, 44);
        };
    };
    // A class registration whose record has its expression at `expr`
    // (`text` there, its end at the record's end), its length word
    // `len` (0: the record's own), routed by node unless `routed` is false.
    auto registration = [](uint32_t expr, uint32_t len, std::string text = "Load > 1",
                           bool routed = true) {
        return [=](Cmd& c) {
            std::vector<uint8_t> r(72, 0);
            put32(r, 4, kCodeRegClass);
            r[kRegKind] = 'D';
            put32(r, kRegExprOff, expr);
            put32(r, kRegRearmOff, 0xFFFFFFFFu);
            if (expr >= 56 && expr < r.size()) {
                std::memcpy(&r[expr], text.data(), std::min(text.size(), r.size() - expr));
                if (text == "x") std::fill(r.begin() + expr, r.end(), 'x');
            }
            put32(r, 0, len != 0 ? len : static_cast<uint32_t>(r.size()));
            c.kind = 1;
            c.rows = {5};
            c.body = r;
            if (routed) c.flags |= kCtbSubdivided;
        };
    };
    struct Case {
        const char* what;
        std::function<void(Cmd&)> change;
        int64_t reject_index;  // -1 no reject
        uint32_t reject_number;
    };
    const std::vector<Case> cases = {
        {"a class above the highest", [](Cmd& c) { c.class_id = 200; }, kMsgIndex, kMsgNumber},
        {"a class without its record", [&](Cmd& c) { c.class_id = absent; }, kMsgIndex, kMsgNumber},
        {"select-and-monitor of an unknown class", of_unknown_class(6), 33, 44},
        {"end of select-and-monitor, unknown class", of_unknown_class(7), -1, 0},
        {"unregister, unknown class", of_unknown_class(8), -1, 0},
        {"proxy unregister, unknown class", of_unknown_class(10), -1, 0},
        {"kind 3 is never sent", [](Cmd& c) { c.kind = 3; }, -1, 0},
        {"kind 9 is never sent", [](Cmd& c) { c.kind = 9; }, -1, 0},
        {"no commands", [](Cmd& c) { c.cmds = 0; }, -1, 0},
        {"command row 0", [](Cmd& c) { c.rows = {0}; }, -1, 0},
        {"command row beyond the table", [](Cmd& c) { c.rows = {kCmdTableRows}; }, -1, 0},
        {"row without an answer builder", [](Cmd& c) { c.rows = {6}; }, -1, 0},
        {"no identity", [](Cmd& c) { c.identity.clear(); }, -1, 0},
        {"an identity of two identities", [](Cmd& c) { c.identity[4] = 2; }, -1, 0},
        {"an identity whose name does not end",
         [](Cmd& c) { std::fill(c.identity.begin() + 20, c.identity.end(), 'x'); }, -1, 0},
        {"an identity whose host lies beyond its name", [](Cmd& c) { c.identity[8] = 200; }, -1, 0},
        {"a registration record longer than its body", registration(0, 1000), -1, 0},
        {"a registration expression beyond its record", registration(500, 0), -1, 0},
        {"a registration expression that does not end", registration(60, 0, "x"), -1, 0},
        {"a registration expression that does not compile", registration(56, 0, "(("), -1, 0},
        {"an empty registration expression", registration(56, 0, ""), -1, 0},
        // Routed here again when it widens or its node comes back, it
        // ended the hub (a ctb without routing style).
        {"a registration that names no routing", registration(56, 0, "Load > 1", false), -1, 0},
        {"group count not the command count", [](Cmd& c) { c.body = refresh_group(2); }, -1, 0},
        {"group shorter than its offsets", [](Cmd& c) { c.body.resize(40); }, -1, 0},
        {"handle entry for a command not there",
         [](Cmd& c) {
             c.flags = 0;
             c.entries.assign(kRhEntrySize, 0);
             c.entries[20] = 1;
         },
         -1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Cmd c;
        k.change(c);
        peer_state.queue.clear();
        dispatch(command_msg(c));
        EXPECT_EQ(created_, daemon_cntrs[CNT_CTB_CREATED]);
        EXPECT_EQ(nullptr, routing_queue.head);
        if (k.reject_index < 0) {
            EXPECT_EQ(0u, fragments_queued());
            continue;
        }
        ASSERT_EQ(1u, fragments_queued());
        const PeerFrag& f = peer_state.queue[0]->frags[0];
        ASSERT_EQ(kRejectSize, f.size());
        EXPECT_EQ(PEER_REJECT, peer_header(f.data()).kind);
        PeerRejectBody b;
        std::memcpy(&b, f.data() + kPeerHeaderSize, sizeof b);
        EXPECT_EQ(static_cast<uint32_t>(k.reject_index), b.index);
        EXPECT_EQ(k.reject_number, b.number);
        EXPECT_EQ(c.class_id, b.class_id);
        EXPECT_EQ(c.kind, b.kind);
        EXPECT_EQ(2u, peer_state.queue[0]->node);
    }

    // A registration whose record holds: on the pseudo-client's
    // registrations, its local step first.
    {
        Cmd r;
        registration(56, 0)(r);
        dispatch(command_msg(r));
        ctb* c = routing_queue.head;
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(1, c->kind);
        EXPECT_TRUE(c->flags & kCtbPreStep);
        EXPECT_EQ(1u, peer_->reg_ctbs.count);
        routing_queue = CtbQueue{};
        c->flags &= ~kCtbOnRoutingQ;
        EXPECT_EQ(1, free_ctb_check(c));
        created_ = daemon_cntrs[CNT_CTB_CREATED];
    }

    // A usable one becomes a ctb of the pseudo-client: processed locally,
    // the packet as received, answered to the message it came in.
    Cmd good;
    PeerMessage m = command_msg(good);
    ASSERT_EQ(CNV_OK, peer_convert_message(&m));  // the form the transport passes
    peer_state.queue.clear();
    dispatch(m);
    EXPECT_EQ(0u, fragments_queued());
    ctb* c = routing_queue.head;
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(peer_, c->client);
    EXPECT_EQ(4, c->kind);
    EXPECT_EQ(12, c->class_index);
    EXPECT_EQ(kMsgIndex, c->orig_index);
    EXPECT_EQ(kMsgNumber, c->orig_number);
    EXPECT_EQ(kCtbPeerBody | kCtbProcessLocally | kCtbClassCmd | kCtbOnRoutingQ, c->flags);
    EXPECT_EQ(1, c->outstanding);
    EXPECT_EQ(uint32_t{kRowRefreshCfg}, ctb_slot_row(c->slots[0]));
    EXPECT_EQ(0u, c->slots[0].w[1]);
    ASSERT_NE(nullptr, c->cmd_list);
    EXPECT_EQ(good.body.size(), c->cmd_list->e[0].len);
    EXPECT_EQ(0, std::memcmp(good.body.data(), c->cmd_list->e[0].buf, good.body.size()));
    EXPECT_EQ(1u, peer_->ctbs.count);
}

// The hub's own commands to its peers (select-and-monitor and its end, the
// remote and the proxy unregister) carry command row 0, as their makers
// write them: each becomes a ctb of the pseudo-client all the same.
TEST_F(PeerProc, TheDaemonsOwnCommandsOfRowZeroAreTaken) {
    for (uint8_t kind : {6, 7, 8, 10}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Cmd c;
        c.kind = kind;
        c.rows = {0};
        c.body.assign(24, 0);
        put32(c.body, 0, 24);
        put32(c.body, 4, 33);
        put32(c.body, 8, 44);
        peer_state.queue.clear();
        dispatch(command_msg(c));
        EXPECT_EQ(0u, fragments_queued());
        ctb* t = routing_queue.head;
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(kind, t->kind);
        EXPECT_EQ(peer_, t->client);
        routing_queue = CtbQueue{};
        t->flags &= ~kCtbOnRoutingQ;
        t->outstanding = 0;
        t->elem_count = 0;
        EXPECT_EQ(1, free_ctb_check(t));
    }
}

// A body the converter cannot convert (a manager command code it does not
// know) is answered with a reject; so is a class this node lacks, arriving
// over the transport.
TEST_F(PeerProc, AnUnconvertibleBodyIsRejected) {
    ASSERT_TRUE(managed_node_2_up());
    Cmd c;
    c.body = refresh_group(1, 0x4100);
    PeerMessage m = command_msg(c);
    const std::vector<uint8_t> all = m.data;
    const PeerMsgId id{PEER_COMMAND, kMsgNumber, 1, kMsgIndex, 0};
    peer_state.queue.clear();
    for (const PeerFrag& f : peer_build_command(id, all.data(), all.size(), nullptr, 0))
        pci_take_fragment(DOM_DD, 2, f);
    ASSERT_EQ(1u, fragments_queued());
    PeerRejectBody b;
    std::memcpy(&b, peer_state.queue[0]->frags[0].data() + kPeerHeaderSize, sizeof b);
    EXPECT_EQ(kMsgIndex, b.index);
    EXPECT_EQ(kMsgNumber, b.number);
    EXPECT_EQ(created_, daemon_cntrs[CNT_CTB_CREATED]);
    dcfg_reset();
    monitord_flags = 0;
}

// Answers that match nothing, or that break the peer format, are dropped:
// the commands' counts, the message blocks' marks, the clients' responses
// and the peers' queues stay as they were.
TEST_F(PeerProc, HostileAnswersAreDroppedAndChangeNothing) {
    PairSession p;
    std::vector<smb*> smbs;
    ctb* c = sent_command(p.s, 3, &smbs);
    smb* m = smbs[0];
    ctb* reg = registration(p.s, 55);
    ctb* local = registration(p.s, 56);
    local->flags &= ~kLccbScopes;  // kept to this node
    smb* rm = alloc_smb();
    rm->node = 2;
    rm->domain = DOM_DD;
    rm->owner = reg;
    rm->next = reg->smbs;
    reg->smbs = rm;
    rm->flags = kSmbCompleted;  // its answer came already
    ctb* daemon = enumerate_of_test_a(nullptr, 1);
    daemon->flags |= kCtbDaemonMade;
    smb* dm = alloc_smb();
    dm->node = 2;
    dm->domain = DOM_DD;
    dm->owner = daemon;
    dm->next = daemon->smbs;
    daemon->smbs = dm;
    smb* listed = smbs[1];
    listed->handles = alloc_rhcl(1);
    listed->handles->count = 1;

    const uint32_t ok = 0x9;  // enumerate's code
    auto no_trailer = [&] {
        auto r = response(ok, 0, 0, m->index, m->seq, 1);
        put32(r, 52, 0xFFFFFFFFu);
        return responses_msg({r});
    };
    auto cut = [&] {
        PeerMessage x = responses_msg({response(ok, 0, 0, m->index, m->seq, 1)});
        x.data.resize(x.data.size() - 10);
        return x;
    };
    auto short_rsp = [&] {
        auto r = response(ok, 0, 0, m->index, m->seq, 1);
        r.resize(40);
        put32(r, 0, 40);
        return responses_msg({r});
    };
    auto event_for = [&](uint32_t index, uint32_t number) {
        auto r = response(0x20000006, 0, 0, 0, number, 0, 64);
        put32(r, 16, index);
        return responses_msg({r});
    };
    struct Case {
        const char* what;
        std::function<PeerMessage()> msg;
        uint16_t from = 2;
    };
    const std::vector<Case> cases = {
        {"a stale number (the block reused)",
         [&] { return responses_msg({response(ok, 0, 0, m->index, m->seq + 1, 1)}); }},
        {"an index beyond the table",
         [&] { return responses_msg({response(ok, 0, 0, 0x12345, m->seq, 1)}); }},
        {"a command index the command lacks",
         [&] { return responses_msg({response(ok, 5, 0, m->index, m->seq, 1)}); }},
        {"a response without trailer", no_trailer},
        {"a response cut off", cut},
        {"a response shorter than its header", short_rsp},
        {"a handle-list position beyond the node's list",
         [&] {
             auto r = response(ok, 0, 0, listed->index, listed->seq, 1);
             put32(r, 56 + 8 + 8, 3);
             return responses_msg({r});
         }},
        {"a registration answer without its mark",
         [&] {
             rm->flags = 0;
             return responses_msg({response(0x5, 0, 0, rm->index, rm->seq, 1)});
         }},
        {"a registration answered twice",
         [&] {
             rm->flags = kSmbCompleted;
             return responses_msg({response(0x44000005 | 0x40000000, 0, 0, rm->index, rm->seq, 1)});
         }},
        {"an answer for a daemon command of no kind that takes one",
         [&] { return responses_msg({response(ok, 0, 0, dm->index, dm->seq, 1)}); }},
        {"an event for a command that is no registration",
         [&] { return event_for(c->index & 0xFFFF, c->seq); }},
        {"an event with a stale number", [&] { return event_for(reg->index & 0xFFFF, 1); }},
        {"an event from a node the registration never reached",
         [&] { return event_for(reg->index & 0xFFFF, reg->seq); }, 3},
        {"an event for a registration kept to this node",
         [&] { return event_for(local->index & 0xFFFF, local->seq); }},
        {"a select-and-monitor report for a registration kept to this node",
         [&] { return sami_msg(2, local->index & 0xFFFF, local->seq, 1); }},
        {"a reject of a select-and-monitor command of a registration kept to this node",
         [&] { return reject_msg(local->index & 0xFFFF, local->seq, 6); }},
        {"a select-and-monitor body of 20 bytes",
         [&] { return sami_msg(0, reg->index & 0xFFFF, reg->seq, 1, 20); }},
        {"a select-and-monitor error kind above 4",
         [&] { return sami_msg(5, reg->index & 0xFFFF, reg->seq, 1); }},
        {"a select-and-monitor action unknown",
         [&] { return sami_msg(0, reg->index & 0xFFFF, reg->seq, 9); }},
        {"a select-and-monitor report for no registration",
         [&] { return sami_msg(0, c->index & 0xFFFF, c->seq, 1); }},
        {"an acknowledgement of a stale block",
         [&] { return sami_msg(0, m->index, m->seq + 7, 7); }},
        {"a reject of a stale block", [&] { return reject_msg(m->index, m->seq + 1, 4); }},
        {"a reject of a select-and-monitor command of no registration",
         [&] { return reject_msg(c->index & 0xFFFF, c->seq, 6); }},
        // Node 2 in the name of node 4, whose block it never got.
        {"an answer for another node's block",
         [&] { return responses_msg({response(ok, 0, 0, smbs[2]->index, smbs[2]->seq, 1)}); }},
        {"an acknowledgement of another node's block",
         [&] { return sami_msg(0, smbs[2]->index, smbs[2]->seq, 7); }},
        {"a reject of another node's block",
         [&] { return reject_msg(smbs[2]->index, smbs[2]->seq, 4); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PeerMessage msg = k.msg();
        const uint8_t reg_flags = rm->flags;
        dispatch(msg, k.from);
        EXPECT_EQ(3, c->outstanding);
        EXPECT_EQ(3u, c->slots[0].w[2]);
        for (smb* s : smbs) EXPECT_EQ(0, s->flags);
        EXPECT_EQ(0u, listed->handles->e[0].w1);
        EXPECT_EQ(reg_flags, rm->flags);
        EXPECT_EQ(nullptr, p.s->rsp);
        EXPECT_EQ(nullptr, p.s->out.first);
        EXPECT_EQ(0u, fragments_queued());
        EXPECT_EQ(0u, erl_count(reg));
        EXPECT_EQ(0u, erl_count(local));
    }
    c->outstanding = 0;
    EXPECT_EQ(1, free_ctb_check(c));
    daemon->outstanding = 0;
    EXPECT_EQ(1, free_ctb_check(daemon));
    free_registration(reg);
    free_registration(local);
}

// Three nodes answer "no resources found" to one command: the client gets
// one answer, the last, with its own command id, without the trailer, and
// the command is done.  Other answers pass on as they come, the peer's
// flags cleared.
TEST_F(PeerProc, AnswersFromSeveralNodesAreCountedToOneLastAnswer) {
    PairSession p;
    std::vector<smb*> smbs;
    ctb* c = sent_command(p.s, 3, &smbs);
    const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
    dispatch(responses_msg({response(0x9, 0, 0x40008, smbs[0]->index, smbs[0]->seq, 1)}));
    dispatch(responses_msg({response(0x9, 0, 0x40008, smbs[1]->index, smbs[1]->seq, 1)}), 3);
    EXPECT_EQ(nullptr, p.s->out.first);
    EXPECT_EQ(1, c->outstanding);
    EXPECT_EQ(kSmbCompleted, smbs[0]->flags);
    const auto last = response(0x9, 0, 0x40008, smbs[2]->index, smbs[2]->seq, 1);
    dispatch(responses_msg({last}), 4);
    EXPECT_EQ(freed + 1, daemon_cntrs[CNT_CTB_FREED]);
    ASSERT_NE(nullptr, p.s->out.first);
    const xcb* x = p.s->out.first;
    ASSERT_EQ(3u, x->used);  // signature blocks, header, one response
    const auto* r = static_cast<const uint8_t*>(x->e[2].buf);
    ASSERT_EQ(64u, x->e[2].len);
    EXPECT_EQ(64u, get32(r));
    EXPECT_EQ(41u, get32(r + 8));
    EXPECT_EQ(0x1u, get32(r + 12));
    EXPECT_EQ(0xFFFFFFFFu, get32(r + 52));
    EXPECT_EQ(0x40008u, get32(r + 32));
    EXPECT_EQ(0, std::memcmp(r + 56, last.data() + 56, 8));
}

TEST_F(PeerProc, AnswersPassOnAsTheyComeAndTheLastEndsTheCommand) {
    PairSession p;
    std::vector<smb*> smbs;
    ctb* c = sent_command(p.s, 2, &smbs);
    dispatch(responses_msg({response(0x9, 0, 0, smbs[0]->index, smbs[0]->seq, 0),
                            response(0x9, 0, 0, smbs[0]->index, smbs[0]->seq, 1)}));
    EXPECT_EQ(kSmbCompleted, smbs[0]->flags);
    EXPECT_EQ(1, c->outstanding);
    dispatch(responses_msg({response(0x9, 0, 0, smbs[1]->index, smbs[1]->seq, 0)}), 3);
    EXPECT_EQ(kSmbPartlyAnswered, smbs[1]->flags);
    dispatch(responses_msg({response(0x9, 0, 0, smbs[1]->index, smbs[1]->seq, 1)}), 3);
    std::vector<uint32_t> flags;
    for (const xcb* x = p.s->out.first; x != nullptr; x = x->next)
        for (uint32_t i = 2; i < x->used; ++i)
            flags.push_back(get32(static_cast<const uint8_t*>(x->e[i].buf) + 12));
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 1}), flags);
}

// A response whose 8-byte prefix ends the first fragment goes on in the
// second; the client gets it once, whole.
TEST_F(PeerProc, AResponseWhosePrefixEndsAFragmentIsDeliveredOnce) {
    ASSERT_TRUE(managed_node_2_up());
    PairSession p;
    std::vector<smb*> smbs;
    sent_command(p.s, 1, &smbs);
    // The first response fills the fragment but for 8 bytes.
    const auto first = response(0x9, 0, 0, smbs[0]->index, smbs[0]->seq, 0,
                                kPeerFragData - 8 - 8 - 56 - kRespTrailer);
    const auto second = response(0x9, 0, 0, smbs[0]->index, smbs[0]->seq, 1, 200);
    const PeerMessage all = responses_msg({first, second});
    ASSERT_EQ(kPeerFragData, first.size() + 16);
    std::vector<PeerFrag> frags(2, PeerFrag(kPeerHeaderSize, 0));
    for (int i = 0; i < 2; ++i) {
        PeerHdr h{};
        h.one = h.one2 = 1;
        h.order = kLocalOrder;
        h.kind = PEER_RESPONSE;
        h.msg_number = 5;
        h.frag_number = static_cast<uint16_t>(i + 1);
        h.frag_count = 2;
        const size_t from = i == 0 ? 0 : kPeerFragData;
        const size_t to = i == 0 ? kPeerFragData : all.data.size();
        h.data_len = static_cast<uint32_t>(to - from);
        std::memcpy(frags[i].data(), &h, sizeof h);
        frags[i].insert(frags[i].end(), all.data.begin() + from, all.data.begin() + to);
    }
    pci_take_fragment(DOM_DD, 2, frags[0]);
    EXPECT_EQ(nullptr, p.s->out.first);
    pci_take_fragment(DOM_DD, 2, frags[1]);
    ASSERT_NE(nullptr, p.s->out.first);
    const xcb* x = p.s->out.first;
    ASSERT_EQ(4u, x->used);
    EXPECT_EQ(nullptr, x->next);
    ASSERT_EQ(56u + 200, x->e[3].len);
    EXPECT_EQ(0x1u, get32(static_cast<const uint8_t*>(x->e[3].buf) + 12));
    dcfg_reset();
    monitord_flags = 0;
}

// A peer's event reaches the client with the client's own registration id
// in word 16, the trailer cut (length shortened, word 52 -1); from a peer of
// the other byte order it keeps that order, and the message says so.
TEST_F(PeerProc, APeerEventCarriesTheClientsRegistrationId) {
    for (const bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "other byte order" : "same byte order");
        PairSession p;
        ctb* reg = registration(p.s, 0x55);
        auto r = response(0x20000006, 0, 0, 0, reg->seq, 0, 64);
        put32(r, 16, reg->index & 0xFFFF);
        r[60] = 0xAB;  // the resource handle's first byte
        PeerMessage m = responses_msg({r});
        if (swap) {
            // Every word of the response the sender wrote in its order; the
            // transport converts the prefix and the trailer.
            for (size_t at = 0; at < m.data.size(); at += 4) {
                uint32_t w = get32(m.data.data() + at);
                w = __builtin_bswap32(w);
                std::memcpy(m.data.data() + at, &w, 4);
            }
            m.swap = true;
            ASSERT_EQ(CNV_OK, peer_convert_message(&m));
        }
        dispatch(m);
        ASSERT_NE(nullptr, p.s->out.first);
        const xcb* x = p.s->out.first;
        const auto* h = static_cast<const uint8_t*>(x->e[1].buf);
        const auto* e = static_cast<const uint8_t*>(x->e[2].buf);
        auto word = [&](const uint8_t* b, uint32_t at) {
            const uint32_t w = get32(b + at);
            return swap ? __builtin_bswap32(w) : w;
        };
        EXPECT_EQ(swap ? (kLocalOrder == kOrderLittle ? kOrderBig : kOrderLittle) : kLocalOrder,
                  h[5]);
        EXPECT_EQ(32u + 120, word(h, 0));
        ASSERT_EQ(120u, x->e[2].len);
        EXPECT_EQ(120u, word(e, 0));
        EXPECT_EQ(0x55u, word(e, 16));
        EXPECT_EQ(0xFFFFFFFFu, word(e, 52));
        EXPECT_EQ(0x20000006u, word(e, 4));
        free_registration(reg);
    }
}

// A reject of a select-and-monitor command is an error event for the
// registration naming the node; the acknowledgement of one marks its
// block handled once and releases the registration's count.
TEST_F(PeerProc, RejectsAndAcknowledgementsOfSelectAndMonitor) {
    PairSession p;
    ctb* reg = registration(p.s, 0x56);
    reg->outstanding = 1;
    smb* m = alloc_smb();
    m->node = 2;
    m->domain = DOM_DD;
    m->owner = reg;
    m->next = reg->smbs;
    reg->smbs = m;
    dispatch(sami_msg(0, m->index, m->seq, 7));
    EXPECT_EQ(kSmbCompleted, m->flags);
    EXPECT_EQ(0, reg->outstanding);
    dispatch(sami_msg(0, m->index, m->seq, 7));  // the second: dropped
    EXPECT_EQ(0, reg->outstanding);

    dispatch(reject_msg(reg->index & 0xFFFF, reg->seq, 6));
    ASSERT_NE(nullptr, p.s->out.first);
    const auto* e = static_cast<const uint8_t*>(p.s->out.first->e[2].buf);
    EXPECT_EQ(0x40017u, get32(e + 32));
    EXPECT_EQ(0x56u, get32(e + kEvtRegId));
    const char* text = reinterpret_cast<const char*>(e + get32(e + 40));
    EXPECT_STREQ("2610-429 The specified resource class is not installed on node %1$s.\n", text);
    ASSERT_EQ(1u, get32(e + 48));
    const uint8_t* arg = e + get32(e + 44);
    EXPECT_EQ(5u, get32(arg));
    EXPECT_STREQ("n2", reinterpret_cast<const char*>(e + get32(arg + 8)));
    free_registration(reg);
}

// A peer's class command runs here: processed locally, checked against the
// ACL with its client's identity, it is answered through the transport, the
// response's trailer naming the message the command came in, marked last.
TEST_F(PeerProc, APeersCommandIsAnsweredToTheMessageItCameIn) {
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[12];
    rsrc_mgr_ctrl* rm = cls->rm;
    ASSERT_NE(nullptr, rm);
    const uint32_t rm_flags = rm->flags;
    const auto bind_flags = cls->self.bind_flags;
    rm->flags |= kRmDisconnected;
    cls->self.bind_flags |= kRccpGone;
    const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
    dispatch(command_msg(Cmd{}));
    ctb* list = routing_queue.head;
    routing_queue = CtbQueue{};
    ASSERT_NE(nullptr, list);
    // Processed locally (the routing pass leaves the unit tests' loop alone).
    ASSERT_EQ(nullptr, list->rt_next);
    list->flags &= ~kCtbOnRoutingQ;
    ASSERT_TRUE(cmd_processes(list));
    cmd_process_cmds(list);
    EXPECT_EQ(freed + 1, daemon_cntrs[CNT_CTB_FREED]);
    rm->flags = rm_flags;
    cls->self.bind_flags = bind_flags;
    ASSERT_NE(nullptr, peer_->out.first);
    pci_packet_rsp(peer_);
    ASSERT_EQ(1u, fragments_queued());
    const PeerFrag& f = peer_state.queue[0]->frags[0];
    const PeerHdr h = peer_header(f.data());
    EXPECT_EQ(PEER_RESPONSE, h.kind);
    EXPECT_EQ(2u, peer_state.queue[0]->node);
    const uint8_t* r = f.data() + kPeerHeaderSize + kRespPrefix;
    const uint32_t len = get32(f.data() + kPeerHeaderSize);
    ASSERT_EQ(h.data_len, len + kRespPrefix);
    EXPECT_EQ(0x1Cu, get32(r + 4));
    EXPECT_EQ(0u, get32(r + 8));         // the command's position in its group
    EXPECT_EQ(0x40010u, get32(r + 32));  // its client's identity is checked
    const uint32_t t = get32(r + 52);
    ASSERT_EQ(len, t + kRespTrailer);
    PeerRespTrailer tr;
    std::memcpy(&tr, r + t, sizeof tr);
    EXPECT_EQ(kMsgIndex, tr.index);
    EXPECT_EQ(kMsgNumber, tr.number);
    EXPECT_EQ(0x1, tr.flags);
    EXPECT_EQ(0x1u, get32(r + 12) & 0x1);
}

// A validate-handles command a peer made for a command of its own, whose
// client the ACL does not let in: every handle of it is answered to the
// peer with 0x40010, the last one last, and the command is done.
TEST_F(PeerProc, APeersValidateCommandIsAnsweredPerHandleWhenAccessIsDenied) {
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[12];
    rsrc_mgr_ctrl* rm = cls->rm;
    const uint32_t rm_flags = rm->flags;
    const auto bind_flags = cls->self.bind_flags;
    rm->flags |= kRmDisconnected;
    cls->self.bind_flags |= kRccpGone;
    PeerMessage m = command_msg(validate_cmd(12));
    ASSERT_EQ(CNV_OK, peer_convert_message(&m));
    dispatch(m);
    ctb* list = routing_queue.head;
    routing_queue = CtbQueue{};
    ASSERT_NE(nullptr, list);
    const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
    list->flags &= ~kCtbOnRoutingQ;
    cmd_process_cmds(list);
    rm->flags = rm_flags;
    cls->self.bind_flags = bind_flags;
    EXPECT_EQ(freed + 1, daemon_cntrs[CNT_CTB_FREED]);
    expect_validate_answers({0x40010, 0x40010});
}

// The manager answers a peer's validate-handles command: every handle's
// answer goes to the peer, the last one last, and the command is done.
TEST_F(PeerProc, APeersValidateCommandIsAnsweredByTheManagerToThePeer) {
    rsrc_mgr_ctrl* fake = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("FakeRM")];
    PeerMessage m = command_msg(validate_cmd(13));
    ASSERT_EQ(CNV_OK, peer_convert_message(&m));
    dispatch(m);
    ctb* v = routing_queue.head;
    ASSERT_NE(nullptr, v);
    routing_queue = CtbQueue{};
    v->flags &= ~kCtbOnRoutingQ;
    const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
    // Entries {handle, error offset at 24}; the second handle failed.
    std::vector<uint8_t> b = cat({le32(2), le32(0)});
    for (uint32_t i = 0; i < 2; ++i) {
        std::vector<uint8_t> e(32, 0);
        e[0] = static_cast<uint8_t>(0xA1 + i);
        qv::put_le32(e.data() + 24, i == 1 ? 48 + 64 : 0xffffffffu);
        b.insert(b.end(), e.begin(), e.end());
    }
    std::vector<uint8_t> rec(32, 0);
    qv::put_le32(rec.data(), 0x10006);
    b.insert(b.end(), rec.begin(), rec.end());
    const std::vector<uint8_t> msg = RmMsg().raw(rsp(0x4001, v->index & 0xFFFF, 2, 13, b)).bytes();
    uint32_t index = 0;
    EXPECT_EQ(0, parse_rsp_msg(fake, msg.data(), static_cast<uint32_t>(msg.size()), &index));
    mcp_complete_response_queue();
    EXPECT_EQ(freed + 1, daemon_cntrs[CNT_CTB_FREED]);
    expect_validate_answers({0, 0x10006});
}

// The manager answers that a peer's validate command's class is served on
// another node (node 2): every handle is answered to the peer with
// 0x40014, the last one last, and the command is done; the manager's
// answer is no protocol error.
TEST_F(PeerProc, APeersValidateCommandRedirectedByTheManagerIsAnsweredPerHandle) {
    ASSERT_TRUE(managed_node_2_up());
    rsrc_mgr_ctrl* fake = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("FakeRM")];
    PeerMessage m = command_msg(validate_cmd(12));
    ASSERT_EQ(CNV_OK, peer_convert_message(&m));
    dispatch(m);
    ctb* v = routing_queue.head;
    ASSERT_NE(nullptr, v);
    routing_queue = CtbQueue{};
    v->flags &= ~kCtbOnRoutingQ;
    const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
    std::vector<uint8_t> p = rsp(0x4001, v->index & 0xFFFF, 2, 12, cat({le32(0), le32(0)}));
    qv::put_le16(p.data() + 6, 0x3);
    qv::put_le64(p.data() + 32, 0x2222);
    const std::vector<uint8_t> msg = RmMsg().raw(p).bytes();
    uint32_t index = 0;
    EXPECT_EQ(0, parse_rsp_msg(fake, msg.data(), static_cast<uint32_t>(msg.size()), &index));
    mcp_complete_response_queue();
    EXPECT_EQ(freed + 1, daemon_cntrs[CNT_CTB_FREED]);
    expect_validate_answers({0x40014, 0x40014});
    dcfg_reset();
    monitord_flags = 0;
}

// The enumeration a selection made, sent to two nodes: the handles one
// node found go to the command it fetches for, the other node's failure
// is that command's answer, and the enumeration ends with its last answer.
TEST_F(PeerProc, PeerEnumerateAnswersReachTheCommandTheyFetchFor) {
    PairSession p;
    ctb* c = query_by_selection(p.s, "Name == \"a\"");
    cmd_fetch_handles(c);
    ctb* e = routing_queue.head;
    ASSERT_NE(nullptr, e);
    ASSERT_TRUE(e->flags & kCtbEnumChild);
    routing_queue = CtbQueue{};
    e->flags &= ~kCtbOnRoutingQ;
    e->outstanding = 2;
    e->slots[0].w[2] = 2;
    smb* m[2];
    for (uint16_t node : {2, 3}) {
        smb*& x = m[node - 2];
        x = alloc_smb();
        x->node = node;
        x->domain = DOM_DD;
        x->owner = e;
        x->next = e->smbs;
        e->smbs = x;
    }
    // Node 2: two handles of Test.A, its last answer.
    auto r = response(0x9, 0, 0, m[0]->index, m[0]->seq, 1, 28 + 2 * 20);
    put32(r, 80, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        const std::vector<uint8_t> h = handle_of(12);
        std::memcpy(&r[84 + 20 * i], h.data(), h.size());
        put32(r, 84 + 20 * i + 4, 0x500 + i);
    }
    dispatch(responses_msg({r}));
    EXPECT_TRUE(c->flags & kCtbHandlesAssigned);
    uint32_t assigned = 0;
    for (void* l : c->lists)
        if (l != nullptr) assigned += static_cast<rhcl*>(l)->count;
    EXPECT_EQ(2u, assigned);
    EXPECT_EQ(1, e->outstanding);
    EXPECT_EQ(kSmbCompleted, m[0]->flags);
    // An answer that claims more handles than it holds: dropped.
    auto liar = response(0x9, 0, 0, m[1]->index, m[1]->seq, 1, 28);
    put32(liar, 80, 3);
    dispatch(responses_msg({liar}), 3);
    EXPECT_EQ(1, e->outstanding);
    // Node 3: its manager is not there.
    const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
    dispatch(responses_msg({response(0x9, 0, 0x4000a, m[1]->index, m[1]->seq, 1, 28)}), 3);
    EXPECT_EQ(freed + 1, daemon_cntrs[CNT_CTB_FREED]) << "the enumeration";
    const xcb* x = p.s->out.first;
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(0x4000du, get32(static_cast<const uint8_t*>(x->e[2].buf) + 32));
    EXPECT_FALSE(c->flags & kCtbEnumOutstanding);
}
