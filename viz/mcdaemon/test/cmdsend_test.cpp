// Enqueueing commands to other nodes: the peer command message, the node
// forms and their response counts, and the fragments the transport gets,
// byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_cmdsend.h"
#include "mcd_ereg.h"
#include "mcd_peer.h"
#include "unit_support.h"

namespace {

constexpr uint32_t kDM = kLccbScopeDM;
constexpr uint32_t kSubdiv = 0x2000;

uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

class CmdSend : public ClassDatabase {
  protected:
    void SetUp() override {
        ClassDatabase::SetUp();
        if (daemon_locale_info == nullptr) init_locale_info();
        saved_slots_ = cluster_domain_info[DOM_DD].slot_count;
        saved_local_ = cluster_domain_info[DOM_DD].local_node_num;
        cluster_domain_info[DOM_DD].slot_count = 200;
        cluster_domain_info[DOM_DD].local_node_num = 2;
        peer_state.queue.clear();
        daemon_incarnation = 0x0102030405060708ull;
    }
    void TearDown() override {
        for (ctb* c : ctbs_) {
            c->outstanding = 0;
            for (uint32_t i = 0; i < c->cmd_count; ++i) c->slots[i].w[2] = 0;
            c->ereg = nullptr;
            EXPECT_EQ(1, free_ctb_check(c));
        }
        ctbs_.clear();
        // The transport's hold is the last: the blocks go with it.
        for (auto& s : peer_state.queue) pci_release_smb(s->owner);
        peer_state.queue.clear();
        cluster_domain_info[DOM_DD].slot_count = saved_slots_;
        cluster_domain_info[DOM_DD].local_node_num = saved_local_;
        ClassDatabase::TearDown();
    }

    // A command group of Test.B in management-domain scope: `n` manager
    // commands of 16 bytes each, rows 20, 21, ...
    ctb* rm_group(uint32_t n, uint32_t flags = kDM | kSubdiv) {
        ctb* c = alloc_ctb(n, daemon_locale_info, daemon_locale_len, nullptr, flags);
        c->class_index = 13;
        c->kind = 4;
        c->cmd_count = static_cast<uint16_t>(n);
        c->pver = 19;
        for (uint32_t i = 0; i < n; ++i) {
            c->slots[i].w[0] = (20u + i) << 16;
            uint8_t* b = mcp_get_next_cmd_buf(c, 16, n);
            qv::put_le32(b, 16);
            qv::put_le16(b + 4, static_cast<uint16_t>(0x4013 + i));
        }
        mcp_make_cmd_grp_pkt_hdr(c);
        ctbs_.push_back(c);
        return c;
    }
    // An internal record of kind `kind` and `len` bytes, without a locale
    // block unless asked, so that the peer message is 40 + len bytes.
    ctb* record(uint8_t kind, uint32_t len, uint32_t flags = kDM | kSubdiv, bool locale = false) {
        ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, flags);
        if (!locale) c->locale_len = 0;
        c->class_index = 13;
        c->kind = kind;
        c->cmd_count = 1;
        c->slots[0].w[0] = 7u << 16;
        auto* r = static_cast<uint8_t*>(monitord_malloc_clear(len));
        for (uint32_t i = 0; i < len; ++i) r[i] = static_cast<uint8_t>(i * 7 + 1);
        qv::put_le32(r, len);
        xcb* x = alloc_xcb(nullptr, 1, 0);
        x->kind = XCB_CMDLIST;
        x->owner = c;
        x->e[0] = {len, r, len};
        x->used = 1;
        c->cmd_list = x;
        ctbs_.push_back(c);
        return c;
    }
    static NodeRangeList* ranges(std::initializer_list<NodeRange> rs) {
        auto* l = static_cast<NodeRangeList*>(
            monitord_malloc_clear(node_range_list_bytes(static_cast<uint32_t>(rs.size()))));
        for (const NodeRange& r : rs) l->r[l->count++] = r;
        return l;
    }
    // The transport's queue emptied (its hold on the blocks released).
    static void drop_queue() {
        for (auto& s : peer_state.queue) pci_release_smb(s->owner);
        peer_state.queue.clear();
    }
    static std::vector<uint32_t> queued_nodes() {
        std::vector<uint32_t> v;
        for (auto& s : peer_state.queue) v.push_back(s->node);
        return v;
    }
    // What the transport got for one block, against the message builder of
    // the peer format given the same message and entries.
    static void expect_as_built(const PeerSend& q, const ctb* c, const std::vector<uint8_t>& ent,
                                uint16_t refresh) {
        const smb* s = q.owner;
        ASSERT_NE(nullptr, s);
        const PeerMsgId id{PEER_COMMAND, s->seq, daemon_incarnation, s->index & 0xFFFF, refresh};
        std::vector<PeerFrag> want =
            peer_build_command(id, c->peer_msg, c->peer_msg_len, ent.empty() ? nullptr : ent.data(),
                               static_cast<uint32_t>(ent.size() / kRhEntrySize));
        // The builder marks every fragment; handle-only ones carry no refresh.
        ASSERT_EQ(want.size(), q.frags.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], q.frags[i]) << "fragment " << i;
    }

    std::vector<ctb*> ctbs_;
    uint16_t saved_slots_ = 0;
    uint32_t saved_local_ = 0;
};

}  // namespace

// The message every node gets: the section, the client's locale and
// identity, the rows, and the manager packet without the buffer held for
// targets, its first word the data length with kind 2 on top; a
// registration's record carries this daemon's ctb index as its id.
TEST_F(CmdSend, ThePeerCommandMessageIsLaidOutOnce) {
    uint32_t identity[6] = {24, 1, 2, 3, 4, 5};
    ctb* c = alloc_ctb(3, daemon_locale_info, daemon_locale_len, identity,
                       kDM | kSubdiv | 0x8 | 0x4 | 0x10000000);
    ctbs_.push_back(c);
    c->class_index = 13;
    c->kind = 4;
    c->cmd_count = 3;
    c->pver = 19;
    for (uint32_t i = 0; i < 3; ++i) {
        c->slots[i].w[0] = (20u + i) << 16;
        uint8_t* b = mcp_get_next_cmd_buf(c, 16, 3);
        qv::put_le32(b, 16);
    }
    mcp_make_cmd_grp_pkt_hdr(c);
    // The list's last buffer, held for the targets, is in use.
    xcb* x = c->cmd_list;
    x->e[x->used++] = {8, monitord_malloc_clear(8), 8};
    cmd_fmt_sm_command(c);
    const uint32_t l1 = daemon_locale_len, packet = 56 + 24 + l1 + 48;
    const uint32_t l4 = (packet + 7) & ~7u;
    ASSERT_EQ(32 + l1 + 24 + 8 + l4, c->peer_msg_len);
    const uint8_t* m = c->peer_msg;
    EXPECT_EQ(13, rd16(m));
    EXPECT_EQ(0x200c | 0x900, rd16(m + 2));
    EXPECT_EQ(4, m[4]);
    EXPECT_EQ(19, m[5]);
    EXPECT_EQ(32, rd16(m + 6));
    const uint32_t words[] = {3, 4, l1, 24, 8, l4};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(words[i], rd32(m + 8 + 4 * i)) << i;
    EXPECT_EQ(0, std::memcmp(m + 32, daemon_locale_info, l1));
    EXPECT_EQ(0, std::memcmp(m + 32 + l1, identity, 24));
    const uint8_t* rows = m + 32 + l1 + 24;
    EXPECT_EQ((std::vector<uint16_t>{20, 21, 22, 0}),
              (std::vector<uint16_t>{rd16(rows), rd16(rows + 2), rd16(rows + 4), rd16(rows + 6)}));
    const uint8_t* body = rows + 8;
    EXPECT_EQ(0x02000000u | l4, rd32(body));
    EXPECT_EQ(0, std::memcmp(body + 4, static_cast<uint8_t*>(x->e[0].buf) + 4, x->e[0].len - 4));
    for (uint32_t i = 1; i <= 3; ++i)
        EXPECT_EQ(0, std::memcmp(body + x->e[0].len + 16 * (i - 1), x->e[i].buf, 16)) << i;

    ctb* r = record(1, 48);
    const uint32_t at16 = rd32(static_cast<uint8_t*>(r->cmd_list->e[0].buf) + 16);
    cmd_fmt_sm_command(r);
    ASSERT_EQ(40u + 48, r->peer_msg_len);
    EXPECT_EQ(at16, rd32(r->peer_msg + 40 + 12));
    EXPECT_EQ(at16, rd32(r->peer_msg + 40 + 16));
}

// Which nodes a command goes to and what the command then waits for.
TEST_F(CmdSend, NodeFormsSendToEachOtherNodeAndCountTheirAnswers) {
    // A range with this node (2) in it: the others only.
    ctb* c = rm_group(3);
    c->node_list = ranges({{1, 4}});
    cmd_send_cmds({c});
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 4}), queued_nodes());
    EXPECT_EQ(9, c->outstanding);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(3u, c->slots[i].w[2]);
    for (auto& s : peer_state.queue) EXPECT_EQ(DOM_DD, s->domain);
    TearDown();
    SetUp();

    // 3 commands to 4 nodes: 12 answers, 4 per command; one block each,
    // the blocks on the ctb's list in node order.
    c = rm_group(3);
    c->node_list = ranges({{3, 4}, {6, 7}});
    cmd_send_cmds({c});
    EXPECT_EQ((std::vector<uint32_t>{3, 4, 6, 7}), queued_nodes());
    EXPECT_EQ(12, c->outstanding);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(4u, c->slots[i].w[2]);
    uint32_t n = 0;
    for (smb* s = c->smbs; s != nullptr; s = s->next, ++n) EXPECT_EQ(queued_nodes()[n], s->node);
    EXPECT_EQ(4u, n);
    TearDown();
    SetUp();

    // A registration to 4 nodes: one answer a block, whatever its commands.
    c = record(1, 48);
    c->cmd_count = 1;
    c->node_list = ranges({{1, 5}});
    cmd_send_cmds({c});
    EXPECT_EQ(4, c->outstanding);
    EXPECT_EQ(0u, c->slots[0].w[2]);
    for (smb* s = c->smbs; s != nullptr; s = s->next) EXPECT_EQ(kSmbRegistration, s->flags & 0x0f);
    TearDown();
    SetUp();

    // An unregister by one node, and by its own (empty) map.
    c = record(kCmdKindUnregister, 24);
    c->flags |= 0x800;
    c->node_list = reinterpret_cast<void*>(uintptr_t{9});
    cmd_send_cmds({c});
    EXPECT_EQ((std::vector<uint32_t>{9}), queued_nodes());
    EXPECT_EQ(1, c->outstanding);
    TearDown();
    SetUp();
    c = record(kCmdKindUnregister, 24);
    auto* empty = static_cast<nlm*>(monitord_malloc_clear(sizeof(nlm) + 4));
    empty->words = 2;
    c->node_list = empty;
    cmd_send_cmds({c});
    EXPECT_TRUE(peer_state.queue.empty());
    EXPECT_EQ(0, c->outstanding);
    EXPECT_EQ(nullptr, c->smbs);
}

// The class's management-domain map: this node and, for a registration,
// the nodes it is already registered with are left out; a class
// registration already covering a node is marked as a refresh.
TEST_F(CmdSend, TheClassMapSkipsThisNodeAndNodesAlreadyRegistered) {
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[13];
    ASSERT_NE(nullptr, cls);
    void* saved = cls->dm_nlm;
    nlm* map = nullptr;
    for (uint32_t n : {1u, 2u, 3u, 33u, 70u}) add_node_to_nlm(&map, n);
    cls->dm_nlm = map;

    ctb* c = rm_group(1);
    cmd_send_cmds({c});
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 33, 70}), queued_nodes());
    EXPECT_EQ(4, c->outstanding);
    TearDown();
    SetUp();

    ereg reg{};
    nlm* done = nullptr;
    add_node_to_nlm(&done, 3);
    add_node_to_nlm(&done, 70);
    reg.nodes.maps[0] = reinterpret_cast<uintptr_t>(done);
    c = record(1, 48, kDM | kSubdiv | 0x8);
    c->ereg = &reg;
    cmd_send_cmds({c});
    EXPECT_EQ((std::vector<uint32_t>{1, 33}), queued_nodes());
    EXPECT_EQ(2, c->outstanding);
    TearDown();
    SetUp();

    // One node already registered (direct), and a class registration sent
    // again through a node list: the covered node gets the refresh flag.
    reg.nodes.flags = kRegDirect1;
    reg.nodes.maps[0] = 33;
    c = record(1, 48, kDM | kSubdiv | 0x8);
    c->ereg = &reg;
    cmd_send_cmds({c});
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 70}), queued_nodes());
    TearDown();
    SetUp();
    c = record(1, 48, kDM | kSubdiv | 0x8);
    c->ereg = &reg;
    c->node_list = ranges({{32, 34}});
    cmd_send_cmds({c});
    ASSERT_EQ((std::vector<uint32_t>{32, 33, 34}), queued_nodes());
    for (auto& q : peer_state.queue)
        EXPECT_EQ(q->node == 33 ? 1 : 0, peer_header(q->frags[0].data()).refresh) << q->node;

    remove_node_from_nlm(&done, 3);
    remove_node_from_nlm(&done, 70);
    cls->dm_nlm = saved;
    for (uint32_t n : {1u, 2u, 3u, 33u, 70u}) remove_node_from_nlm(&map, n);
}

// Fragments: 4024 bytes of message are one fragment, 4032 two; each
// block's fragments carry its own number and index, are numbered from 1
// with their count, and equal what the peer format builds.
TEST_F(CmdSend, MessagesAreCutAt4024Bytes) {
    const struct {
        uint32_t size;
        std::vector<uint32_t> lens;
    } cases[] = {{4024, {4072}}, {4032, {4072, 56}}, {9000, {4072, 4072, 1000}}};
    for (const auto& k : cases) {
        ctb* c = record(2, k.size - 40);
        c->flags |= kCtbSingleNode;
        c->node_list = reinterpret_cast<void*>(uintptr_t{5});
        cmd_send_cmds({c});
        ASSERT_EQ(1u, peer_state.queue.size()) << k.size;
        const PeerSend& q = *peer_state.queue[0];
        ASSERT_EQ(k.lens.size(), q.frags.size()) << k.size;
        for (size_t i = 0; i < k.lens.size(); ++i) {
            EXPECT_EQ(k.lens[i], q.frags[i].size());
            const PeerHdr h = peer_header(q.frags[i].data());
            EXPECT_EQ(i + 1, h.frag_number);
            EXPECT_EQ(k.lens.size(), h.frag_count);
            EXPECT_EQ(0x0102030405060708ull, h.incarnation);
        }
        EXPECT_EQ(k.lens.size(), q.owner->frag_count);
        expect_as_built(q, c, {}, 0);
        EXPECT_EQ(1, c->outstanding);
        TearDown();
        SetUp();
    }
}

// Commands on resources served elsewhere: one block per node with that
// node's entries, behind the command while they fit (163 after a 104-byte
// message, at offset 152), then 167 a fragment; the handle list's
// references move to the blocks.
TEST_F(CmdSend, HandlesGoToTheirNodesBehindTheCommand) {
    ctb* c = record(2, 64);
    rhcl* remote = alloc_rhcl(302);
    std::vector<uint8_t> want5, want7;
    std::vector<rhcb*> cbs;
    for (uint32_t i = 0; i < 302; ++i) {
        auto* cb = static_cast<rhcb*>(alloc_element(POOL_RHCB));
        std::memset(cb, 0, sizeof *cb);
        uint8_t h[20];
        for (uint32_t b = 0; b < 20; ++b) h[b] = static_cast<uint8_t>(i + b);
        std::memcpy(&cb->handle, h, 20);
        cb->refs = 1;
        cbs.push_back(cb);
        // Two handles on node 7 among 300 on node 5; refresh bits 6-8 travel.
        const uint32_t node = (i == 10 || i == 200) ? 7 : 5;
        remote->e[remote->count++] = {cb, (3u << 16) | (0x5u << 6), node};
        ++cb->refs;
        std::vector<uint8_t>& w = node == 5 ? want5 : want7;
        w.insert(w.end(), h, h + 20);
        const uint16_t tail[2] = {3, 5};
        w.insert(w.end(), reinterpret_cast<const uint8_t*>(tail),
                 reinterpret_cast<const uint8_t*>(tail) + 4);
    }
    c->lists[1] = remote;
    c->outstanding = 302;  // as assigned
    cmd_send_cmds({c});
    EXPECT_EQ(nullptr, c->lists[1]);
    EXPECT_EQ(302, c->outstanding);
    ASSERT_EQ((std::vector<uint32_t>{5, 7}), queued_nodes());
    const PeerSend& q = *peer_state.queue[0];
    ASSERT_EQ(2u, q.frags.size());
    const PeerHdr h1 = peer_header(q.frags[0].data()), h2 = peer_header(q.frags[1].data());
    EXPECT_EQ(104u, h1.data_len);
    EXPECT_EQ(152, h1.rh_offset);
    EXPECT_EQ(163, h1.rh_count);
    EXPECT_EQ(152u + 163 * 24, q.frags[0].size());
    EXPECT_EQ(0u, h2.data_len);
    EXPECT_EQ(48, h2.rh_offset);
    EXPECT_EQ(137, h2.rh_count);
    expect_as_built(q, c, want5, 0);
    expect_as_built(*peer_state.queue[1], c, want7, 0);
    EXPECT_EQ(300u, q.owner->handles->count);
    EXPECT_EQ(2u, peer_state.queue[1]->owner->handles->count);
    for (rhcb* cb : cbs) EXPECT_EQ(2, cb->refs);
    TearDown();
    for (rhcb* cb : cbs) {
        EXPECT_EQ(1, cb->refs);
        free_element(POOL_RHCB, cb);
    }
    SetUp();
}

namespace {

// The commands the makers put on the routing queue, taken off it.
// The command data of a one-command peer message without an identity.
const uint8_t* body_of(const ctb* c) { return c->peer_msg + 40 + c->locale_len; }

std::vector<ctb*> take_routing_queue() {
    std::vector<ctb*> v;
    for (ctb* c = routing_queue.head; c != nullptr;) {
        ctb* next = c->rt_next;
        c->rt_next = nullptr;
        c->flags &= ~kCtbOnRoutingQ;
        v.push_back(c);
        c = next;
    }
    routing_queue = CtbQueue{};
    return v;
}

}  // namespace

// The select-and-monitor command for peers: kind 6 with the selection and
// its NUL (also one of 8n + 6 bytes, whose NUL a rounding down would cut),
// kind 7 without; the mode bits; one node or the registration's target;
// and the body as the nodes get it.
TEST_F(CmdSend, PeerSelectAndMonitorCommands) {
    ctb* reg = record(1, 48, kDM | kSubdiv, true);
    reg->node_list = ranges({{3, 5}});
    const struct {
        const char* sel;
        bool off, update;
        int node;
        uint8_t kind;
        uint32_t len, mode;
        std::vector<uint32_t> nodes;
    } cases[] = {
        {"Name=='a'", false, true, 0, 6, 32, 0x2, {3, 4, 5}},
        {"abcdef", true, false, 9, 6, 32, 0x1, {9}},
        {"abcde", false, false, 9, 6, 24, 0, {9}},
        {nullptr, true, true, 4, 7, 24, 0x3, {4}},
    };
    for (const auto& k : cases) {
        ctb* c = cmdu_make_sami_cmd_for_peers(reg, k.off, k.node, k.update, k.sel);
        ASSERT_EQ((std::vector<ctb*>{c}), take_routing_queue());
        ctbs_.push_back(c);
        EXPECT_EQ(k.kind, c->kind);
        EXPECT_EQ(reg->class_index, c->class_index);
        EXPECT_EQ(kDM | kSubdiv, c->flags & (kDM | kSubdiv));
        cmd_send_cmds({c});
        EXPECT_EQ(k.nodes, queued_nodes()) << (k.sel ? k.sel : "end");
        const uint8_t* b = body_of(c);
        const uint32_t sel = k.sel ? static_cast<uint32_t>(std::strlen(k.sel)) : 0;
        EXPECT_EQ(k.len, rd32(b));
        EXPECT_EQ(reg->index & 0xFFFF, rd32(b + 4));
        EXPECT_EQ(reg->seq, rd32(b + 8));
        EXPECT_EQ(k.mode, rd32(b + 12));
        EXPECT_EQ(sel, rd16(b + 16));
        if (k.sel) {
            EXPECT_EQ(std::string(k.sel), std::string(reinterpret_cast<const char*>(b + 18)));
        }
        EXPECT_EQ(40 + daemon_locale_len + k.len, c->peer_msg_len);
        drop_queue();
    }
}

// Unregistering on the nodes a registration was sent to: one node, or a
// copy of its map; a registration sent nowhere makes nothing.
TEST_F(CmdSend, RemoteUnregisterGoesToTheNodesRegistered) {
    ctb* reg = record(1, 48, kDM | kSubdiv, true);
    ereg e{};
    reg->ereg = &e;
    EXPECT_EQ(nullptr, cmdu_make_runreg_cmd(reg));
    EXPECT_TRUE(take_routing_queue().empty());

    add_node_to_reg_nlm(&e.nodes, 7, 1);
    ctb* c = cmdu_make_runreg_cmd(reg);
    ASSERT_EQ((std::vector<ctb*>{c}), take_routing_queue());
    ctbs_.push_back(c);
    cmd_send_cmds({c});
    EXPECT_EQ((std::vector<uint32_t>{7}), queued_nodes());
    const uint8_t* b = body_of(c);
    EXPECT_EQ((std::vector<uint32_t>{24, 0x10000008, 0, reg->index & 0xFFFF, 0, 0}),
              (std::vector<uint32_t>{rd32(b), rd32(b + 4), rd32(b + 8), rd32(b + 12), rd32(b + 16),
                                     rd32(b + 20)}));
    EXPECT_EQ(kCmdKindUnregister, c->peer_msg[4]);
    drop_queue();

    add_node_to_reg_nlm(&e.nodes, 40, 1);
    add_node_to_reg_nlm(&e.nodes, 3, 1);
    c = cmdu_make_runreg_cmd(reg);
    ASSERT_EQ((std::vector<ctb*>{c}), take_routing_queue());
    ctbs_.push_back(c);
    EXPECT_NE(reinterpret_cast<void*>(e.nodes.maps[0]), c->node_list);
    cmd_send_cmds({c});
    EXPECT_EQ((std::vector<uint32_t>{3, 7, 40}), queued_nodes());
    EXPECT_EQ(3, c->outstanding);
    for (uint32_t n : {3u, 7u, 40u}) remove_node_from_reg_nlm(&e.nodes, n, 1);
    reg->ereg = nullptr;
}

// A partial unregistration takes each resource to the node serving it:
// other nodes' links go to them, this node's and unknown ones are
// processed here; with no other node it stays local only.
TEST_F(CmdSend, PeerUnregisterSplitsTheLinksByNode) {
    ctb* reg = record(1, 48, kDM | 0x4000, true);
    std::vector<rhcb*> cbs;
    auto links = [&](std::initializer_list<uint16_t> nodes) {
        std::vector<erl_elem*> v;
        for (uint16_t n : nodes) {
            auto* l = static_cast<erl_elem*>(monitord_malloc_clear(sizeof(erl_elem)));
            l->cb = static_cast<rhcb*>(alloc_element(POOL_RHCB));
            std::memset(l->cb, 0, sizeof(rhcb));
            l->cb->refs = 2;  // the tree's and the link's
            l->node = n;
            cbs.push_back(l->cb);
            v.push_back(l);
        }
        return v;
    };
    std::vector<erl_elem*> v = links({3, 0, 2, 5});
    ctb* c = cmdu_make_punreg_cmd(reg, v.data(), 4, 2);
    ASSERT_EQ((std::vector<ctb*>{c}), take_routing_queue());
    ctbs_.push_back(c);
    EXPECT_EQ(0u, c->flags & kCtbProcessLocally);
    ASSERT_NE(nullptr, c->lists[0]);
    ASSERT_NE(nullptr, c->lists[1]);
    EXPECT_EQ(2u, static_cast<rhcl*>(c->lists[0])->count);
    EXPECT_EQ(1, c->outstanding);
    cmd_send_cmds({c});
    EXPECT_EQ((std::vector<uint32_t>{3, 5}), queued_nodes());
    EXPECT_EQ(3, c->outstanding);
    EXPECT_EQ(10, c->peer_msg[4]);
    EXPECT_EQ(1, peer_header(peer_state.queue[0]->frags[0].data()).rh_count);
    drop_queue();

    v = links({0, 2});
    c = cmdu_make_punreg_cmd(reg, v.data(), 2, 2);
    ASSERT_EQ((std::vector<ctb*>{c}), take_routing_queue());
    ctbs_.push_back(c);
    EXPECT_NE(0u, c->flags & kCtbProcessLocally);
    EXPECT_EQ(nullptr, c->lists[1]);
    EXPECT_EQ(1, c->outstanding);
    TearDown();
    for (rhcb* cb : cbs) free_element(POOL_RHCB, cb);
    SetUp();
}

// A registration's handles served elsewhere: one block a node and one
// answer a block; the refresh flag follows the last entry's refreshed bit
// outside subdivided routing, and a handle not listed yet is no refresh
// (never an internal error).
TEST_F(CmdSend, RegistrationHandlesCarryTheirRefreshState) {
    const struct {
        uint32_t routing;
        std::vector<uint32_t> entry_flags;  // on node 5
        uint16_t refresh;
    } cases[] = {
        {0x4000, {0x100, 0x100}, 1},
        {0x4000, {0x100, 0}, 0},
        {kSubdiv, {0x100, 0x100}, 0},
    };
    std::vector<rhcb*> cbs;
    for (const auto& k : cases) {
        ctb* c = record(1, 48, kDM | k.routing);
        rhcl* l = alloc_rhcl(3);
        for (uint32_t i = 0; i < 3; ++i) {
            auto* cb = static_cast<rhcb*>(alloc_element(POOL_RHCB));
            std::memset(cb, 0, sizeof *cb);
            cb->refs = 2;
            cbs.push_back(cb);
            l->e[l->count++] = {cb, i < 2 ? k.entry_flags[i] : 0, i < 2 ? 5u : 6u};
        }
        c->lists[1] = l;
        cmd_send_cmds({c});
        ASSERT_EQ((std::vector<uint32_t>{5, 6}), queued_nodes());
        EXPECT_EQ(2, c->outstanding);
        EXPECT_EQ(k.refresh, peer_header(peer_state.queue[0]->frags[0].data()).refresh);
        EXPECT_EQ(0, peer_header(peer_state.queue[1]->frags[0].data()).refresh);
        // The entries' refresh-state bits travel (0x100 is bit 2 of them).
        const PeerFrag& f = peer_state.queue[0]->frags[0];
        const PeerHdr h = peer_header(f.data());
        ASSERT_EQ(2, h.rh_count);
        EXPECT_EQ(k.entry_flags[0] >> 6, rd16(f.data() + h.rh_offset + 22));
        TearDown();
        SetUp();
    }
    for (rhcb* cb : cbs) free_element(POOL_RHCB, cb);
}

// A command of local scope routed to another node is not sent (it has no
// domain to send in) and the daemon goes on.
TEST_F(CmdSend, ACommandWithoutAScopeIsNotSent) {
    ctb* c = rm_group(1, kLccbScopeLocal | 0x4000);
    c->flags |= kCtbSingleNode;
    c->node_list = reinterpret_cast<void*>(uintptr_t{3});
    cmd_send_cmds({c});
    EXPECT_TRUE(peer_state.queue.empty());
    EXPECT_EQ(0, c->outstanding);
    EXPECT_EQ(nullptr, c->peer_msg);
}
