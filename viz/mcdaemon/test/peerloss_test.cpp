// Peer node loss and recovery in one process: the commands and
// registrations a lost node leaves, as the clients see them, and when a
// node that went down is recovered.  The blocks the sending side makes are
// built here as it leaves them: a ctb with its per-command counts, a send
// block per node carrying that node's handles.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "mcd_fetch.h"
#include "mcd_handles.h"
#include "mcd_inst.h"
#include "mcd_peer.h"
#include "mcd_peerloss.h"
#include "mcd_redirect.h"
#include "mcd_sami.h"
#include "mcd_validate.h"
#include "nodetabs/di_table.h"
#include "qv/timescale.h"
#include "unit_support.h"

namespace fs = std::filesystem;

void install_fake_prm();    // peer_test.cpp: reliable messaging recorded
void unit_test_load_cdb();  // unit_test.cpp: the class database, once per process

namespace {

constexpr uint32_t kSR = kLccbScopeSR;
constexpr uint16_t kRowQueryByHandle = 12;
constexpr uint16_t kRowRegSelection = 3;

struct Response {
    uint32_t code, id, flags, error;
    std::string all;  // the error data holds the message's format and its arguments apart
    bool says(const std::string& text) const { return all.find(text) != std::string::npos; }
};

// The responses made for the session since the last call (completed or
// still being built), then dropped.
std::vector<Response> take_responses(PairSession& p) {
    std::vector<Response> out;
    if (p.s->rsp != nullptr) mcp_complete_response(p.s);
    while (xcb* x = p.s->out.first) {
        for (uint32_t i = 2; i < x->used; ++i) {
            const auto* r = static_cast<const uint8_t*>(x->e[i].buf);
            out.push_back({qv::get_le32(r + 4), qv::get_le32(r + 8), qv::get_le32(r + 12),
                           qv::get_le32(r + 32),
                           std::string(reinterpret_cast<const char*>(r), x->e[i].len)});
        }
        p.s->out.first = x->next;
        free_xcb(x);
    }
    p.s->out.last = nullptr;
    response_queue = LccbQueue{};
    p.s->flags &= ~kLccbOnResponseQ;
    return out;
}

// The peer domain: nodes 1 (this one), 2 and 3, named n1..n3.
void write_sr_table() {
    fs::create_directories("/var/qv/IW/cfg");
    fs::create_directories("/var/qv/IW/log/mc");
    const auto cwd = fs::current_path();
    fs::current_path("/var/qv/IW/log/mc");  // the library's log goes to the working directory
    di_table_handle_t h = nullptr;
    ASSERT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
    for (uint16_t n = 1; n <= 3; ++n) {
        const std::string name = "n" + std::to_string(n);
        const char* one = name.c_str();
        ASSERT_EQ(0, di_srcn_table_entry_1(h, 0x1110u * n, n, &one, 1));
    }
    di_refresh_table_1(h);
    di_free_table_1(h);
    fs::current_path(cwd);
    if (dcfg_node(DOM_SR, 3) == nullptr) dcfg_init_sr_domain();
}

// Send and completion as the transport sees them: the handles it gave.
std::vector<int> g_handles;
int record_send(int, struct iovec*, int, int handle, unsigned long) {
    g_handles.push_back(handle);
    return 0;
}
int g_recovered = 0;
int fake_recovered(PrmDRCNodeToken_t) {
    ++g_recovered;
    return 0;
}
PrmDRCUserToken_t g_level = 3;
int fake_remote_token(PrmDRCNodeToken_t, PrmDRCUserToken_t* t) {
    *t = g_level;
    return 0;
}

rhcb g_cbs[4];

class PeerLoss : public LeavesNothing {
  protected:
    void SetUp() override {
        LeavesNothing::SetUp();
        // Loaded once: tests before may have cleared the flag that says so.
        if (rsrc_class_ctrl_ptrs == nullptr) unit_test_load_cdb();
        saved_flags_ = monitord_flags;
        install_fake_prm();
        prm.SendMsg = record_send;
        prm_loss = PeerLossPrmOps{fake_recovered, fake_remote_token};
        init_misc();
        init_locale_info();
        dcfg_reset();
        std::strcpy(cluster_id, "IW");
        monitord_flags |= kFlagSR;
        write_sr_table();
        ASSERT_NE(nullptr, dcfg_node(DOM_SR, 3));
        for (uint32_t n = 2; n <= 3; ++n) dcfg_node(DOM_SR, n)->n.status |= kNodeUp;
        DomainTables& T = domain_tables[DOM_SR];
        T.outstanding.assign(cluster_domain_info[DOM_SR].slot_count, 0);
        T.conns.assign(cluster_domain_info[DOM_SR].slot_count, nullptr);
        g_handles.clear();
        g_recovered = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            g_cbs[i] = rhcb{};
            g_cbs[i].refs = 10;
            std::vector<uint8_t> h = handle_of(12);
            qv::put_le32(h.data() + 4, 0x700 + i);
            std::memcpy(&g_cbs[i].handle, h.data(), sizeof g_cbs[i].handle);
        }
    }
    void TearDown() override {
        LeavesNothing::TearDown();
        dcfg_reset();
        monitord_flags = saved_flags_;
    }
    uint32_t saved_flags_ = 0;

    // A query by handle of `commands` commands for `handles` handles.
    static ctb* query(lccb* client, uint32_t commands, uint32_t handles) {
        ctb* c = alloc_ctb(static_cast<uint16_t>(commands), daemon_locale_info, daemon_locale_len,
                           nullptr, kCtbClientCmd | kCtbSubdivided | kSR);
        c->client = client;
        c->class_index = 12;
        c->kind = 4;
        c->cmd_count = static_cast<uint16_t>(commands);
        for (uint32_t k = 0; k < commands; ++k) {
            c->slots[k].w[0] = static_cast<uint32_t>(kRowQueryByHandle) << 16;
            c->slots[k].w[1] = 20 + k;
            c->slots[k].w[2] = handles;
        }
        c->outstanding = static_cast<int>(commands * handles);
        return c;
    }
    // The block that went to `node` with handles `first`..`first+n-1`.
    static smb* sent(ctb* c, uint32_t node, uint32_t first, uint32_t n) {
        smb* s = alloc_smb();
        s->owner = c;
        s->node = static_cast<uint16_t>(node);
        s->domain = DOM_SR;
        s->expected = 1;
        s->failures = 1;
        if (n > 0) {
            s->handles = alloc_rhcl(n);
            for (uint32_t i = 0; i < n; ++i) s->handles->e[i] = {&g_cbs[first + i], 0, 0};
            s->handles->count = n;
        }
        s->next = c->smbs;
        c->smbs = s;
        return s;
    }
    // A selection registration of the client sent to nodes 2 and 3.
    static ctb* registration(lccb* client) {
        ctb* made = nullptr;
        make_registration(client, &made);
        return made;
    }
    static void make_registration(lccb* client, ctb** out) {
        ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr,
                           kCtbClientCmd | kCtbSubdivided | kCtbRegistered | kSR);
        c->client = client;
        c->class_index = 12;
        c->kind = 1;
        c->cmd_count = 1;
        c->slots[0].w[0] = static_cast<uint32_t>(kRowRegSelection) << 16;
        // The formatted registration record is the list's first entry.
        mcp_get_next_cmd_buf(c, 8, 1);
        xcb* x = c->cmd_list;
        ASSERT_EQ(nullptr, x->e[0].buf);
        auto* rec = static_cast<uint8_t*>(monitord_malloc_clear(64));
        qv::put_le32(rec + kRegId, 42);
        x->e[0] = {64, rec, 64};
        auto* e = static_cast<ereg*>(monitord_malloc_clear(sizeof(ereg)));
        e->eye = kEregEye;
        rst_init(&e->tree, 0);
        add_node_to_reg_nlm(&e->nodes, 2, 1);
        add_node_to_reg_nlm(&e->nodes, 3, 1);
        c->ereg = e;
        c->outstanding = 2;  // one reference per node
        *out = c;
    }
    static bool lists(const ctb* c, uint32_t node) {
        const RegNodeSets& r = static_cast<const ereg*>(c->ereg)->nodes;
        if (r.flags & kRegDirect1) return r.maps[0] == node;
        return check_node_in_nlm(reinterpret_cast<const nlm*>(r.maps[0]), node) != 0;
    }
};

// Node 3 fails for a query of two commands by handle (handles 0-1 on node
// 2, handle 2 on node 3): each command gets an error for node 3's handle,
// 0x40007 naming n3 or, when n3 refused the class, 0x40017; the response
// that ends a command is marked last, whichever node ends it.
TEST_F(PeerLoss, ACommandsHandlesOnALostNodeAreAnsweredOncePerCommand) {
    struct Case {
        const char* what;
        bool refused;
        bool others_done;  // node 2 answered everything before
        uint32_t error;
        const char* text;
    };
    const Case cases[] = {
        {"lost first", false, false, 0x40007, "2610-425 Cannot execute the command on node %1$s."},
        {"lost last", false, true, 0x40007, "2610-425 Cannot execute the command on node %1$s."},
        {"refused", true, true, 0x40017,
         "2610-429 The specified resource class is not "
         "installed on node %1$s."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PairSession p;
        const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
        ctb* c = query(p.s, 2, 3);
        sent(c, 2, 0, 2)->failures = 0;
        smb* s3 = sent(c, 3, 2, 1);
        if (k.refused) s3->flags |= kSmbRefused;
        if (k.others_done) {
            for (uint32_t i = 0; i < 2; ++i) c->slots[i].w[2] -= 2;
            c->outstanding -= 4;
        }
        const int gone = pci_no_node_error(s3);
        const std::vector<Response> got = take_responses(p);
        ASSERT_EQ(2u, got.size());
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(20 + i, got[i].id);
            EXPECT_EQ(k.error, got[i].error);
            EXPECT_TRUE(got[i].says(k.text)) << got[i].all;
            EXPECT_TRUE(got[i].says(std::string("\0n3\0", 4))) << "the node named";
            EXPECT_EQ(k.others_done, (got[i].flags & 0x1) != 0) << "last flag";
        }
        EXPECT_EQ(k.others_done ? 1 : 0, gone);
        EXPECT_EQ(freed + (k.others_done ? 1 : 0), daemon_cntrs[CNT_CTB_FREED]);
        if (k.others_done) continue;
        // Once only: the block's number is cleared, a later failure of it
        // (a recovery after the message) answers nothing.
        EXPECT_EQ(0u, s3->seq);
        EXPECT_EQ(0, pci_no_node_error(s3));
        pci_peer_recovery(DOM_SR, 3);
        EXPECT_TRUE(take_responses(p).empty());
        EXPECT_EQ(4, c->outstanding) << "node 2's answers still expected";
        c->client = nullptr;
        c->outstanding = 0;
        free_ctb_check(c);
    }
}

// A command by one command without handles (a class command): one error,
// last; a client that has gone gets nothing but the block still ends.
TEST_F(PeerLoss, AClassCommandToALostNodeEndsWithOneLastError) {
    PairSession p;
    for (bool client : {true, false}) {
        SCOPED_TRACE(client);
        const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
        ctb* c = query(client ? p.s : nullptr, 1, 1);
        smb* s = sent(c, 3, 0, 0);
        EXPECT_EQ(1, pci_no_node_error(s));
        const std::vector<Response> got = take_responses(p);
        ASSERT_EQ(client ? 1u : 0u, got.size());
        if (client) {
            EXPECT_EQ(0x40007u, got[0].error);
            EXPECT_EQ(1u, got[0].flags & 0x1);
        }
        EXPECT_EQ(freed + 1, daemon_cntrs[CNT_CTB_FREED]);
    }
}

// Commands the daemon made for a client's command, sent to a node that
// fails, answer that command: the enumeration of a handle fetch reports
// node 3 as not in the cluster (0x40018, 2610-431) and its end completes
// the fetch (nothing found: 0x40009, last); a validate command answers
// each of its handles 0x40007, the last one last.  Both blocks end.
TEST_F(PeerLoss, DaemonMadeCommandsAnswerTheCommandTheyWereMadeFor) {
    PairSession p;
    const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
    ctb* o = query(p.s, 1, 0);
    o->flags |= kCtbEnumOutstanding;
    o->slots[0].w[0] = 10u << 16;  // query by selection
    ctb* e = query(nullptr, 1, 1);
    e->flags |= kCtbDaemonMade | kCtbEnumChild | kCtbClassCmd;
    e->flags &= ~kCtbClientCmd;
    e->slots[0].w[0] = 9u << 16;  // enumerate
    e->parent = static_cast<int32_t>(o->index & 0xFFFF);
    e->parent_seq = o->seq;
    EXPECT_EQ(1, pci_no_node_error(sent(e, 3, 0, 0)));
    std::vector<Response> got = take_responses(p);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0x40018u, got[0].error);
    EXPECT_TRUE(got[0].says("2610-431")) << got[0].all;
    EXPECT_TRUE(got[0].says(std::string("\0n3\0", 4)));
    EXPECT_EQ(0u, got[0].flags & 0x1);
    EXPECT_EQ(0x40009u, got[1].error);
    EXPECT_EQ(1u, got[1].flags & 0x1);
    EXPECT_EQ(freed + 2, daemon_cntrs[CNT_CTB_FREED]);

    ctb* v_owner = query(p.s, 1, 0);
    v_owner->outstanding = 1;  // its one validate command
    ctb* v = query(nullptr, 1, 1);
    v->flags |= kCtbDaemonMade | kCtbValrhChild | kCtbClassCmd;
    v->flags &= ~kCtbClientCmd;
    v->parent = static_cast<int32_t>(v_owner->index & 0xFFFF);
    v->parent_seq = v_owner->seq;
    uint8_t* body = mcp_get_next_cmd_buf(v, 12 + 40, 1);
    qv::put_le32(body, 52);
    qv::put_le16(body + 4, 0x4001);
    qv::put_le32(body + 8, 2);
    std::memcpy(body + 12, &g_cbs[0].handle, 20);
    std::memcpy(body + 32, &g_cbs[1].handle, 20);
    EXPECT_EQ(1, pci_no_node_error(sent(v, 3, 0, 0)));
    got = take_responses(p);
    ASSERT_EQ(2u, got.size());
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(0x40007u, got[i].error);
        EXPECT_EQ(i == 1 ? 1u : 0u, got[i].flags & 0x1) << i;
        EXPECT_TRUE(got[i].says(std::string(reinterpret_cast<const char*>(&g_cbs[i].handle), 20)));
    }
    EXPECT_EQ(freed + 4, daemon_cntrs[CNT_CTB_FREED]);
}

// A class action of a subdivided class naming nodes in the peer domain's
// scope: every name is a node of the domain (several of them too), and the
// command goes to the nodes they name only; a name the domain does not
// know is refused with 0x30045 naming it, this host's own name among them
// (it was taken as the local node's and the action ran on every node).
TEST_F(PeerLoss, AClassActionGoesToTheNodesItNames) {
    const uint16_t a = cdbi_get_class_id("Test.A");
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    const uint32_t props = ca->head.props;
    ca->head.props = 0x2006;
    lccb s{};
    s.flags = kLccbScopeSR;
    s.domain = &cluster_domain_info[DOM_SR];
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // Class name at 32, action name at 52, no input (56), node names from 64.
    auto invoke = [](const std::vector<const char*>& names) {
        std::vector<uint8_t> b(68 + 4 * names.size(), 0);
        auto put = [&](size_t at, uint32_t v) { qv::put_le32(b.data() + at, v); };
        auto text = [&](const char* t) {
            const auto at = static_cast<uint32_t>(b.size());
            b.insert(b.end(), t, t + std::strlen(t) + 1);
            return at;
        };
        put(4, 0x04000034);
        put(8, 77);
        put(16, 0xFFFFFFFF);
        put(20, 0xFFFFFFFF);
        put(56, 0xFFFFFFFF);
        put(64, static_cast<uint32_t>(names.size()));
        put(32, text("Test.A"));
        put(52, text("Reset"));
        for (size_t i = 0; i < names.size(); ++i) put(68 + 4 * i, text(names[i]));
        b.resize((b.size() + 7) & ~size_t{7}, 0);
        put(0, static_cast<uint32_t>(b.size()));
        return b;
    };
    const struct {
        const char* what;
        std::vector<const char*> names;
        uint32_t error;
        const char* refused;  // the name the error names
        const char* nodes;    // where the command goes
    } cases[] = {
        {"another node", {"n2"}, 0, nullptr, "2"},
        {"two other nodes", {"n2", "n3"}, 0, nullptr, "2-3 "},
        {"this node and another", {"n1", "n3"}, 0, nullptr, "1-1 3-3 "},
        {"an unknown name after a node", {"n2", "nope"}, 0x30045, "nope", nullptr},
        {"this host's own name", {host}, 0x30045, host, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> cmd = invoke(k.names);
        void* data = nullptr;
        ValidationContext vc{mccdb::kNoClass, 0};
        ASSERT_EQ(k.error, mcpval_invoke_action(&s, cmd.data(), &data, &vc));
        if (k.error != 0) {
            ASSERT_NE(nullptr, data);
            // The error block's one argument, a text after the message's.
            const auto* e = static_cast<const uint8_t*>(data);
            ASSERT_EQ(1u, qv::get_le32(e + 8));
            EXPECT_STREQ(k.refused, reinterpret_cast<const char*>(e + 12 + qv::get_le32(e + 20)));
            mcp_free_ced(static_cast<ced*>(data));
            continue;
        }
        ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr,
                           kCtbClientCmd | kLccbScopeSR | vc.flags);
        mcpfmt_invoke_action(cmd.data(), data, c, 1);
        std::string where;
        if (c->flags & kCtbSingleNode) {
            where = std::to_string(reinterpret_cast<uintptr_t>(c->node_list));
        } else if (const auto* l = static_cast<const NodeRangeList*>(c->node_list)) {
            for (uint32_t i = 0; i < l->count; ++i)
                where += std::to_string(l->r[i].first) + "-" + std::to_string(l->r[i].last) + " ";
        }
        EXPECT_EQ(k.nodes, where);
        mcpfvd_invoke_action(data);
        free_ctb_check(c);
    }
    ca->head.props = props;
}

// A registration sent to a node that fails gets one node-error event for
// that node and stops listing it; a second failure for the same node (the
// node's recovery) sends no second event.
TEST_F(PeerLoss, ARegistrationGetsOneNodeErrorEventAndStopsListingTheNode) {
    PairSession p;
    ctb* c = registration(p.s);
    smb* s3 = sent(c, 3, 0, 0);
    EXPECT_EQ(0, pci_no_node_error(s3));
    std::vector<Response> got = take_responses(p);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x40011u, got[0].error);
    EXPECT_TRUE(
        got[0].says("2610-430 The resource or resource class on node %1$s is no longer "
                    "available. The node has left the cluster."))
        << got[0].all;
    EXPECT_TRUE(got[0].says(std::string("\0n3\0", 4)));
    EXPECT_FALSE(lists(c, 3));
    EXPECT_TRUE(lists(c, 2));
    EXPECT_EQ(1, c->outstanding) << "node 3's reference released";

    pci_peer_recovery(DOM_SR, 3);
    EXPECT_TRUE(take_responses(p).empty());
    EXPECT_EQ(1, c->outstanding);

    // Node 2 lost without a block of its own outstanding: the recovery
    // reports it.
    pci_peer_recovery(DOM_SR, 2);
    got = take_responses(p);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x40011u, got[0].error);
    EXPECT_TRUE(got[0].says(std::string("\0n2\0", 4)));
    EXPECT_FALSE(lists(c, 2));
    c->client = nullptr;
    c->outstanding = 0;
    free_ctb_check(c);
}

// A globalized registration's lost node suspends monitoring (0x40015,
// 2610-427); one that refused the class says so (0x40017, 2610-429) for
// either routing.
TEST_F(PeerLoss, RegistrationNodeErrorsByRoutingAndRefusal) {
    struct Case {
        const char* what;
        uint32_t routing;
        bool refused;
        uint32_t error;
        const char* text;
    };
    for (const Case& k : {Case{"globalized", kCtbGlobalized, false, 0x40015,
                               "2610-427 Monitoring of the resource is temporarily suspended."},
                          Case{"globalized, refused", kCtbGlobalized, true, 0x40017, "2610-429"},
                          Case{"subdivided, refused", kCtbSubdivided, true, 0x40017, "2610-429"}}) {
        SCOPED_TRACE(k.what);
        PairSession p;
        ctb* c = registration(p.s);
        c->flags = (c->flags & ~kCtbSubdivided) | k.routing;
        smb* s = sent(c, 3, 0, 0);
        if (k.refused) s->flags |= kSmbRefused;
        pci_no_node_error(s);
        const std::vector<Response> got = take_responses(p);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(k.error, got[0].error);
        EXPECT_TRUE(got[0].says(k.text)) << got[0].all;
        EXPECT_FALSE(lists(c, 3));
        c->client = nullptr;
        c->outstanding = 0;
        free_ctb_check(c);
    }
}

// Through the transport: a message whose fragments fail once its node is
// down answers its command, and one queued for a node that is not up
// fails at once the same way.
TEST_F(PeerLoss, AMessageThatFailsAnswersItsCommand) {
    PairSession p;
    for (bool sent_first : {true, false}) {
        SCOPED_TRACE(sent_first);
        dcfg_node(DOM_SR, 3)->n.status |= kNodeUp;
        const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
        ctb* c = query(p.s, 1, 1);
        smb* s = sent(c, 3, 0, 0);
        if (!sent_first) dcfg_node(DOM_SR, 3)->n.status &= static_cast<uint16_t>(~kNodeUp);
        g_handles.clear();
        s->flags |= kSmbInTransit;  // held by the transport, as its queueing does
        pci_enqueue_frags(DOM_SR, 3, {PeerFrag(48, 0)}, s);
        pci_send_to_node();
        if (sent_first) {
            ASSERT_EQ(1u, g_handles.size());
            EXPECT_TRUE(take_responses(p).empty());
            dcfg_node(DOM_SR, 3)->n.status &= static_cast<uint16_t>(~kNodeUp);
            PrmResult_t r{};
            r.Node = 3;
            r.ApplHandle = g_handles[0];
            r.RC = -1;
            r.Errno = PRM_EGIVEUPQ;
            r.UseCnt = 1;
            prm_callback(r);
        } else {
            EXPECT_TRUE(g_handles.empty()) << "nothing sent to a node that is not up";
        }
        const std::vector<Response> got = take_responses(p);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(0x40007u, got[0].error);
        EXPECT_EQ(1u, got[0].flags & 0x1);
        EXPECT_EQ(freed + 1, daemon_cntrs[CNT_CTB_FREED]);
    }
}

// Node events: up marks the node with its level (2 and below back-level);
// down with two messages outstanding recovers only when both have settled,
// one acknowledged and one failed, and closes the node's pseudo-client at
// once.
TEST_F(PeerLoss, ANodeDownWithTwoMessagesOutstandingIsRecoveredAfterBoth) {
    struct Up {
        PrmDRCUserToken_t level;
        bool back_level;
    };
    for (const Up u : {Up{3, false}, Up{2, true}}) {
        TableNode* e = dcfg_node(DOM_SR, 2);
        e->n.status &= static_cast<uint16_t>(~kNodeUp);
        const int up = domain_tables[DOM_SR].up_count;
        g_level = u.level;
        pci_node_state(DOM_SR, 2, PRM_ENODEUP);
        EXPECT_TRUE(e->n.status & kNodeUp);
        EXPECT_EQ(u.back_level, (e->n.status & kNodeBackLevel) != 0) << u.level;
        EXPECT_EQ(up + 1, domain_tables[DOM_SR].up_count);
    }

    PairSession p;
    ctb* c = registration(p.s);
    for (int i = 0; i < 2; ++i) pci_enqueue_frags(DOM_SR, 3, {PeerFrag(48, 0)}, nullptr);
    pci_send_to_node();
    ASSERT_EQ(2u, g_handles.size());
    EXPECT_EQ(2, domain_tables[DOM_SR].outstanding[3]);

    auto* peer = static_cast<lccb*>(monitord_malloc_clear(sizeof(lccb)));
    peer->eye = kLccbEye;
    peer->fd = -1;
    peer->lcid = save_ptr_get_index(&idxctrl_log_conn_cb, peer);
    domain_tables[DOM_SR].conns[3] = peer;

    pci_node_state(DOM_SR, 3, PRM_ENODEDOWN);
    TableNode* n3 = dcfg_node(DOM_SR, 3);
    EXPECT_FALSE(n3->n.status & kNodeUp);
    EXPECT_TRUE(n3->n.status & kNodeRecoveryPending);
    EXPECT_EQ(nullptr, domain_tables[DOM_SR].conns[3]) << "pseudo-client closed at once";
    EXPECT_TRUE(take_responses(p).empty()) << "nothing recovered yet";

    PrmResult_t r{};
    r.Node = 3;
    r.ApplHandle = g_handles[0];
    r.RC = 0;
    r.UseCnt = 0;
    prm_callback(r);
    EXPECT_TRUE(take_responses(p).empty());
    EXPECT_TRUE(n3->n.status & kNodeRecoveryPending);
    EXPECT_TRUE(lists(c, 3));

    r.ApplHandle = g_handles[1];
    r.RC = -1;
    r.Errno = PRM_EGIVEUPQ;
    r.UseCnt = 1;
    prm_callback(r);
    const std::vector<Response> got = take_responses(p);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x40011u, got[0].error);
    EXPECT_FALSE(n3->n.status & kNodeRecoveryPending);
    EXPECT_FALSE(lists(c, 3));
    EXPECT_EQ(0, g_recovered) << "the peer domain has no DRC node to report";

    // Down with nothing outstanding: recovered at once.
    pci_node_state(DOM_SR, 2, PRM_ENODEDOWN);
    EXPECT_EQ(1u, take_responses(p).size());
    EXPECT_FALSE(lists(c, 2));
    c->client = nullptr;
    c->outstanding = 0;
    free_ctb_check(c);
}

}  // namespace

namespace {

// A handle of Test.A that names node `n` of the peer domain by its node ID.
rhcb* node_handle(rhcb& cb, uint32_t n, uint32_t serial) {
    cb = rhcb{};
    cb.refs = 10;
    std::vector<uint8_t> h = handle_of(12);
    std::memcpy(&cb.handle, h.data(), sizeof cb.handle);
    cb.handle.header_halves[0] |= 0x4000;
    cb.handle.id.id1 = 0;
    cb.handle.id.id2 = 0x1110u * n;
    cb.handle.id.id3 = serial;
    return &cb;
}

class PeerRedrive : public PeerLoss {
  protected:
    void SetUp() override {
        PeerLoss::SetUp();
        routing_queue = CtbQueue{};
        p_.s->flags |= kSR;
        p_.s->domain = &cluster_domain_info[DOM_SR];
        p_.s->lcid = save_ptr_get_index(&idxctrl_log_conn_cb, p_.s);
        // The class's locator is a node number here, so that a selection
        // names nodes.
        rsrc_class_ctrl* a = rsrc_class_ctrl_ptrs[12];
        saved_locator_ = a->head.locator;
        a->head.locator = static_cast<uint16_t>(cdbi_get_pattr_p(12, "State", 'p')->attr_id);
    }
    void TearDown() override {
        rsrc_class_ctrl_ptrs[12]->head.locator = saved_locator_;
        while (ctb* c = p_.s->reg_ctbs.head) {
            ctb_ring_remove(c);
            c->client = nullptr;
            c->outstanding = 0;
            c->flags &= ~kCtbOnRoutingQ;
            free_ctb_check(c);
        }
        routing_queue = CtbQueue{};
        remove_ptr_for_index(&idxctrl_log_conn_cb, p_.s->lcid);
        PeerLoss::TearDown();
    }
    // A live registration of the session (flags added to subdivided,
    // registered, peer domain) on its ring.
    ctb* reg(uint32_t flags, uint16_t row) {
        ctb* c = registration(p_.s);
        c->flags = (c->flags & ~kCtbSubdivided) | flags;
        c->slots[0].w[0] = static_cast<uint32_t>(row) << 16;
        ctb_ring_add(&p_.s->reg_ctbs, c);
        return c;
    }
    // A selection registration as formatting leaves it: the manager's
    // selection and the client's after the record, its nodes the target.
    ctb* selection_reg(const char* client, const char* rewritten, std::vector<uint16_t> nodes) {
        ctb* c = reg(kCtbSubdivided | kCtbRegistered, 3);
        xcb* x = c->cmd_list;
        free_xcb(x);
        x = alloc_xcb(nullptr, 3, 0);
        x->kind = XCB_CMDLIST;
        x->owner = c;
        auto* rec = static_cast<uint8_t*>(monitord_malloc_clear(64));
        qv::put_le32(rec + kRegId, 42);
        x->e[0] = {64, rec, 64};
        for (const char* t : {rewritten, client}) {
            const uint32_t n = static_cast<uint32_t>(std::strlen(t) + 1);
            x->e[x->used == 0 ? 1 : x->used] = {n, monitord_strdup(t), n};
            x->used = x->used == 0 ? 2 : x->used + 1;
        }
        c->cmd_list = x;
        auto* l = static_cast<NodeRangeList*>(monitord_malloc_clear(node_range_list_bytes(1)));
        l->count = 1;
        l->r[0] = {nodes.front(), nodes.back()};
        c->node_list = l;
        c->flags |= 0x40;
        return c;
    }
    bool routed(const ctb* c) const {
        for (const ctb* r = routing_queue.head; r != nullptr; r = r->rt_next)
            if (r == c) return true;
        return false;
    }
    // A select-and-monitor response of node `from` (its handles after the
    // body); what the client got from it.
    std::vector<Response> peer_report(uint32_t from, const PeerSamiBody& b,
                                      const std::vector<const rhcb*>& handles = {}) {
        lccb peer{};
        peer.eye = kLccbEye;
        peer.fd = -1;
        peer.node_number = static_cast<uint16_t>(from);
        peer.domain = &cluster_domain_info[DOM_SR];
        PeerMessage m;
        m.hdr.kind = PEER_SAMI_RESPONSE;
        m.data.resize(sizeof b);
        std::memcpy(m.data.data(), &b, sizeof b);
        for (const rhcb* h : handles) {
            const auto* p = reinterpret_cast<const uint8_t*>(&h->handle);
            m.handles.insert(m.handles.end(), p, p + sizeof h->handle);
        }
        m.handle_count = static_cast<uint32_t>(handles.size());
        pci_dispatch_peer_message(&peer, DOM_SR, from, &m);
        return take_responses(p_);
    }
    // The commands made since, freed.
    static void free_routed() {
        for (ctb* r = routing_queue.head; r != nullptr;) {
            ctb* next = r->rt_next;
            r->flags &= ~kCtbOnRoutingQ;
            r->outstanding = 0;
            free_ctb_check(r);
            r = next;
        }
        routing_queue = CtbQueue{};
    }
    PairSession p_;
    uint16_t saved_locator_ = 0;
};

// Node 3 comes back: each live, not globalized registration of the
// domain's local sessions is driven towards it (a class registration
// routed again, a resource registration its node-3 resources on the
// remote list, a selection covering node 3 its select-and-monitor).
TEST_F(PeerRedrive, ANodeThatReturnsGetsTheRegistrationsThatCoverIt) {
    ctb* by_class = reg(kCtbSubdivided | kCtbRegistered | kCtbClassCmd, 5);
    ctb* global = reg(kCtbGlobalized | kCtbRegistered | kCtbClassCmd, 5);
    ctb* unregistered = reg(kCtbSubdivided | kCtbClassCmd, 5);
    unregistered->flags &= ~kCtbRegistered;
    ctb* by_handle = reg(kCtbSubdivided | kCtbRegistered, 2);
    rhcb* cbs = elements(3);
    rhcb* els[] = {node_handle(cbs[0], 2, 1), node_handle(cbs[1], 3, 2), node_handle(cbs[2], 3, 3)};
    reg_add_refresh_event_rsrc_list(by_handle, els, 3, 0, 0);
    ctb* covering = selection_reg("State == 2 || State == 3", "x", {2, 3});
    ctb* elsewhere = selection_reg("State == 2", "y", {2, 2});
    covering->flags &= ~0x40u;
    elsewhere->flags &= ~0x40u;

    cmdu_reg_to_new_nodes(0, 3);
    EXPECT_TRUE(routed(by_class));
    EXPECT_FALSE(routed(global));
    EXPECT_FALSE(routed(unregistered));
    ASSERT_TRUE(routed(by_handle));
    const auto* remote = static_cast<const rhcl*>(by_handle->lists[1]);
    ASSERT_NE(nullptr, remote);
    ASSERT_EQ(2u, remote->count) << "node 3's two resources";
    EXPECT_EQ(&cbs[1], remote->e[0].cb);
    EXPECT_EQ(3u, remote->e[0].w2);
    EXPECT_TRUE(covering->flags & 0x40);
    EXPECT_FALSE(elsewhere->flags & 0x40);
    EXPECT_TRUE(take_responses(p_).empty());
}

// The select-and-monitor command a returning node gets marks (0x01) only
// the registration that did not ask for MC_REG_OPTS_KEEP_REG.
TEST_F(PeerRedrive, TheReturningNodesSelectAndMonitorKeepsTheRegistrationsKeepOption) {
    ctb* kept = selection_reg("State == 3", "x", {3, 3});
    ctb* plain = selection_reg("State == 3", "y", {3, 3});
    qv::put_le32(static_cast<uint8_t*>(kept->cmd_list->e[0].buf) + kRegOpts, 0x8);
    kept->flags &= ~0x40u;
    plain->flags &= ~0x40u;
    cmdu_reg_to_new_nodes(0, 3);
    std::map<uint32_t, uint32_t> flags_of;  // registration index -> body flags
    for (const ctb* r = routing_queue.head; r != nullptr; r = r->rt_next) {
        if (r->kind != kCmdKindSami || r->cmd_list == nullptr || r->cmd_list->used < 2) continue;
        // Slot 0 is the command-group header.
        const auto* body = static_cast<const uint8_t*>(r->cmd_list->e[1].buf);
        flags_of[qv::get_le32(body + 4)] = qv::get_le32(body + 12);
    }
    ASSERT_EQ(2u, flags_of.size());
    EXPECT_EQ(0u, flags_of.at(kept->index & 0xFFFF) & 0x1);
    EXPECT_EQ(1u, flags_of.at(plain->index & 0xFFFF) & 0x1);
    // Made for the node that returned, as a replacement of any record there.
    EXPECT_EQ(2u, flags_of.at(plain->index & 0xFFFF) & 0x2);
    for (ctb* r = routing_queue.head; r != nullptr;) {
        ctb* next = r->rt_next;
        if (r->kind == kCmdKindSami) {
            r->flags &= ~kCtbOnRoutingQ;
            r->outstanding = 0;
            free_ctb_check(r);
        }
        r = next;
    }
    routing_queue = CtbQueue{};
}

// A select-and-monitor command that could not reach node 3: its
// registration gets one node-error event without values (0x40011, 2610-430
// naming n3) unless the command only refreshed a record there, or the
// registration has gone, changed (its sequence), is not registered or
// belongs to no domain; the command's block ends either way.
TEST_F(PeerRedrive, ASelectAndMonitorThatCannotReachItsNodeGivesOneNodeError) {
    const struct {
        const char* what;
        bool update;
        uint32_t seq_delta;
        uint32_t clear;  // registration flags taken away
        bool event;
    } cases[] = {
        {"a new select-and-monitor", false, 0, 0, true},
        {"a refresh", true, 0, 0, false},
        {"a registration whose sequence changed", false, 1, 0, false},
        {"a registration not registered", false, 0, kCtbRegistered, false},
        {"a registration of no domain", false, 0, kSR, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ctb* reg = selection_reg("State == 3", "x", {2, 3});
        ctb* c = cmdu_make_sami_cmd_for_peers(reg, false, 3, k.update, "x");
        routing_queue = CtbQueue{};
        c->flags &= ~kCtbOnRoutingQ;
        c->outstanding = 1;
        auto* body = static_cast<uint8_t*>(c->cmd_list->e[1].buf);
        qv::put_le32(body + 8, qv::get_le32(body + 8) + k.seq_delta);
        reg->flags &= ~k.clear;
        const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
        EXPECT_EQ(1, pci_no_node_error(sent(c, 3, 0, 0)));
        EXPECT_EQ(freed + 1, daemon_cntrs[CNT_CTB_FREED]);
        reg->flags |= k.clear;
        const std::vector<Response> got = take_responses(p_);
        ASSERT_EQ(k.event ? 1u : 0u, got.size());
        if (!k.event) continue;
        const auto* ev = reinterpret_cast<const uint8_t*>(got[0].all.data());
        EXPECT_EQ(kEvtResourceNode, got[0].code);
        EXPECT_EQ(42u, qv::get_le32(ev + kEvtRegId)) << "the client's registration id";
        EXPECT_EQ(0x40011u, got[0].error);
        EXPECT_TRUE(got[0].says("2610-430")) << got[0].all;
        EXPECT_TRUE(got[0].says(std::string("\0n3\0", 4)));
        EXPECT_EQ(0u, qv::get_le32(ev + kEvtCount)) << "without values";
    }
}

// A peer answers that the registration's match set moved (error 4): the
// select-and-monitor follows it to the node its report names, an end to
// the node it was on and a new one (the registration's selection, KEEP_REG
// kept, a refresh for a type-4 report) to the new node, which becomes the
// registration's target; the client hears nothing.  A registration without
// a select-and-monitor, a node id no table names, or the node it is on
// already (a peer naming itself) is not moved: the client gets 0x40014.
TEST_F(PeerRedrive, AMovedMatchSetFollowsItsResourcesToTheNodeTheReportNames) {
    const struct {
        const char* what;
        bool sami;
        uint64_t node_id;
        uint32_t type;
        int result;
    } cases[] = {
        {"moved to node 3", true, 0x3330, kMatchInitial, 0},
        {"moved to node 3 in a refresh", true, 0x3330, kMatchRefresh, 0},
        {"no select-and-monitor", false, 0x3330, kMatchInitial, 1},
        {"a node no table names", true, 0x9999, kMatchInitial, 1},
        {"the node it is on", true, 0x2220, kMatchInitial, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ctb* reg = selection_reg("State == 2", "x", {2, 2});
        nl_free_list(reg->node_list);
        reg->flags = (reg->flags & ~kCtbSubdivided) | kCtbGlobalized | kCtbSingleNode;
        reg->node_list = reinterpret_cast<void*>(uintptr_t{2});
        qv::put_le32(static_cast<uint8_t*>(reg->cmd_list->e[0].buf) + kRegOpts, 0x8);
        if (!k.sami) reg->flags &= ~0x40u;
        PeerSamiBody b{4,
                       reg->index & 0xFFFF,
                       reg->seq,
                       k.type,
                       {static_cast<uint32_t>(k.node_id), static_cast<uint32_t>(k.node_id >> 32)}};
        EXPECT_EQ(k.result, sami_redirect(reg, b));
        struct Made {
            uint8_t kind;
            uintptr_t node;
            uint32_t mode;
            std::string selection;
        };
        std::vector<Made> made;
        for (ctb* r = routing_queue.head; r != nullptr;) {
            ctb* next = r->rt_next;
            const auto* body = static_cast<const uint8_t*>(r->cmd_list->e[1].buf);
            EXPECT_TRUE(r->flags & kCtbSingleNode);
            made.push_back(
                {r->kind, reinterpret_cast<uintptr_t>(r->node_list), qv::get_le32(body + 12),
                 qv::get_le16(body + 16) != 0 ? reinterpret_cast<const char*>(body + kSamiCmdHead)
                                              : ""});
            r->flags &= ~kCtbOnRoutingQ;
            r->outstanding = 0;
            free_ctb_check(r);
            r = next;
        }
        routing_queue = CtbQueue{};
        if (k.result != 0) {
            EXPECT_TRUE(made.empty());
            EXPECT_EQ(2u, reinterpret_cast<uintptr_t>(reg->node_list));
            continue;
        }
        ASSERT_EQ(2u, made.size());
        EXPECT_EQ(kCmdKindUnsami, made[0].kind);
        EXPECT_EQ(2u, made[0].node);
        EXPECT_EQ(kCmdKindSami, made[1].kind);
        EXPECT_EQ(3u, made[1].node);
        EXPECT_EQ(k.type == kMatchRefresh ? kSamiCmdUpdate : 0u, made[1].mode)
            << "KEEP_REG asked for: no 0x1";
        EXPECT_EQ("x", made[1].selection);
        EXPECT_EQ(3u, reinterpret_cast<uintptr_t>(reg->node_list));
        EXPECT_TRUE(take_responses(p_).empty());
    }

    // A local record whose manager answered that the class is served on
    // node 3: the registration's select-and-monitor follows it there too.
    {
        ctb* reg = selection_reg("State == 2", "x", {1, 1});
        nl_free_list(reg->node_list);
        reg->flags = (reg->flags & ~kCtbSubdivided) | kCtbGlobalized | kCtbSingleNode;
        reg->node_list = reinterpret_cast<void*>(uintptr_t{1});
        rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[12];
        sami_make_record(cls, reg->index & 0xFFFF, reg->seq, 0, kSamiLocal, "x");
        sami_match_rsp(cls, reg->index & 0xFFFF, reg->seq, nullptr, 0, kMatchInitial, kSamiErrMoved,
                       0x3330);
        std::vector<std::pair<uint8_t, uintptr_t>> made;
        for (const ctb* r = routing_queue.head; r != nullptr; r = r->rt_next)
            made.emplace_back(r->kind, reinterpret_cast<uintptr_t>(r->node_list));
        free_routed();
        EXPECT_EQ(
            (std::vector<std::pair<uint8_t, uintptr_t>>{{kCmdKindUnsami, 1}, {kCmdKindSami, 3}}),
            made);
        EXPECT_EQ(3u, reinterpret_cast<uintptr_t>(reg->node_list));
        EXPECT_TRUE(take_responses(p_).empty());
        sami* r = sami_find_record(cls, reg->index & 0xFFFF, reg->seq, kSamiLocal);
        ASSERT_NE(nullptr, r);
        EXPECT_TRUE(r->flags & kSamiFailedForGood);
        sami_remove_record(r);
    }

    // Through a peer's report: a move taken sends the client nothing, one
    // not taken 0x40014 naming the node that reported.
    ctb* reg = selection_reg("State == 2", "x", {2, 2});
    nl_free_list(reg->node_list);
    reg->flags = (reg->flags & ~kCtbSubdivided) | kCtbGlobalized | kCtbSingleNode;
    reg->node_list = reinterpret_cast<void*>(uintptr_t{2});
    // Node 2 says node 3 serves it now; node 3 then names a node unknown.
    for (const uint32_t from : {2u, 3u}) {
        const std::vector<Response> got = peer_report(
            from,
            {4, reg->index & 0xFFFF, reg->seq, kMatchInitial, {from == 2 ? 0x3330u : 0x9999u, 0}});
        free_routed();
        if (from == 2) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(3u, reinterpret_cast<uintptr_t>(reg->node_list));
            continue;
        }
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(0x40014u, got[0].error);
        EXPECT_TRUE(got[0].says("2610-426")) << got[0].all;
        EXPECT_TRUE(got[0].says(std::string("\0n3\0", 4)));
    }
}

// A selection over nodes 2 and 3 follows each node's reports: the
// resources each reports join the list and go to that node (the remote
// list, with its number), and a refresh of node 2 takes out only node 2's
// resources it did not confirm (one partial unregistration, sent to node
// 2), not node 3's.  A report of a node the registration never went to is
// dropped.
TEST_F(PeerRedrive, ASelectionOverTwoNodesFollowsEachNodesReports) {
    ctb* c = selection_reg("State == 2 || State == 3", "x", {2, 3});
    rhcb* cbs = elements(3);
    const rhcb* on2[] = {node_handle(cbs[0], 2, 1), node_handle(cbs[1], 2, 2)};
    const rhcb* on3 = node_handle(cbs[2], 3, 3);
    const uint32_t index = c->index & 0xFFFF;
    EXPECT_TRUE(
        peer_report(2, {0, index, c->seq, kMatchInitial, {0x2220, 0}}, {on2[0], on2[1]}).empty());
    EXPECT_TRUE(peer_report(3, {0, index, c->seq, kMatchInitial, {0x3330, 0}}, {on3}).empty());
    EXPECT_EQ(3u, erl_count(c));
    EXPECT_EQ(nullptr, c->lists[0]) << "nothing of theirs is served here";
    const auto* remote = static_cast<const rhcl*>(c->lists[1]);
    ASSERT_NE(nullptr, remote);
    ASSERT_EQ(3u, remote->count);
    EXPECT_EQ((std::vector<uint32_t>{2, 2, 3}),
              (std::vector<uint32_t>{remote->e[0].w2, remote->e[1].w2, remote->e[2].w2}));
    free_routed();

    EXPECT_TRUE(peer_report(2, {0, index, c->seq, kMatchRefresh, {0x2220, 0}}, {on2[0]}).empty());
    EXPECT_NE(nullptr, erl_find(c, &cbs[0].handle));
    EXPECT_EQ(nullptr, erl_find(c, &cbs[1].handle)) << "node 2 no longer has it";
    EXPECT_NE(nullptr, erl_find(c, &cbs[2].handle)) << "node 3's is not node 2's to drop";
    const ctb* punreg = nullptr;
    for (const ctb* r = routing_queue.head; r != nullptr; r = r->rt_next)
        if (r->kind == 10) punreg = r;
    ASSERT_NE(nullptr, punreg);
    const auto* gone = static_cast<const rhcl*>(punreg->lists[1]);
    ASSERT_NE(nullptr, gone);
    ASSERT_EQ(1u, gone->count);
    EXPECT_EQ(2u, gone->e[0].w2);
    free_routed();

    ctb* only2 = selection_reg("State == 2", "y", {2, 2});
    EXPECT_TRUE(
        peer_report(3, {0, only2->index & 0xFFFF, only2->seq, kMatchInitial, {0x3330, 0}}, {on3})
            .empty());
    EXPECT_EQ(0u, erl_count(only2));
    EXPECT_EQ(nullptr, routing_queue.head);
}

// A registration's block that went to node 3 makes the resources it
// carried node 3's: when node 3 is lost, the node-error event (0x40011)
// names each of them, not the class; node 2's resource and a handle that
// left the list meanwhile are passed over.
TEST_F(PeerRedrive, ASentRegistrationsResourcesAreNamedWhenTheirNodeFails) {
    ctb* c = reg(kCtbSubdivided | kCtbRegistered, 2);
    rhcb* cbs = elements(4);
    rhcb* els[] = {node_handle(cbs[0], 2, 1), node_handle(cbs[1], 3, 2), node_handle(cbs[2], 3, 3)};
    reg_add_refresh_event_rsrc_list(c, els, 3, 0, 0);
    node_handle(cbs[3], 3, 4);  // never listed
    smb* s = alloc_smb();
    s->owner = c;
    s->node = 3;
    s->domain = DOM_SR;
    s->flags |= kSmbRegistration;
    s->handles = alloc_rhcl(3);
    for (rhcb* cb : {&cbs[1], &cbs[2], &cbs[3]}) {
        ++cb->refs;
        s->handles->e[s->handles->count++] = {cb, 0, 3};
    }
    s->next = c->smbs;
    c->smbs = s;
    reg_update_erl_node_numbers(s);
    EXPECT_EQ(0u, erl_find(c, &cbs[0].handle)->node);
    EXPECT_EQ(3u, erl_find(c, &cbs[1].handle)->node);
    EXPECT_EQ(3u, erl_find(c, &cbs[2].handle)->node);

    reg_node_error(c, 3, kErrNodeEvent, 0);
    const std::vector<Response> got = take_responses(p_);
    ASSERT_EQ(2u, got.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(0x40011u, got[i].error);
        EXPECT_EQ(0, std::memcmp(&cbs[1 + i].handle, got[i].all.data() + kEvtHandle, 20));
    }
    free_routed();
    // Ended while its handle elements live (a registration left behind
    // would be walked by the next test's node passes).
    ctb_ring_remove(c);
    c->client = nullptr;
    c->outstanding = 0;
    c->flags &= ~kCtbRegistered;
    EXPECT_EQ(1, free_ctb_check(c));
}

// A peer node's connection closes: its select-and-monitor records end
// here.  An active one stops its match set (0x4024) and goes, a failed one
// goes, one still waiting for the manager's first answer is marked to go
// then (and what the peer held on it is let go); the manager's answer then
// removes it, stopping the match set it started.  Records of another node,
// of the same node in the other domain and local ones stay.
TEST_F(PeerRedrive, ALostPeersSelectAndMonitorRecordsEnd) {
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[12];
    routing_queue = CtbQueue{};
    sami* active = sami_make_record(cls, 1, 10, 0, 3, "a", nullptr, DOM_SR);
    active->flags |= kSamiActive;
    sami* failed = sami_make_record(cls, 2, 20, 0, 3, "b", nullptr, DOM_SR);
    failed->flags |= kSamiFailed;
    sami* waiting = sami_make_record(cls, 3, 30, 0, 3, "c", nullptr, DOM_SR);
    ctb* held = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, kCtbDaemonMade);
    held->outstanding = 1;
    const uint16_t held_index = static_cast<uint16_t>(held->index);
    waiting->pending = held;
    sami* other_node = sami_make_record(cls, 4, 40, 0, 2, "d", nullptr, DOM_SR);
    sami* other_domain = sami_make_record(cls, 5, 50, 0, 3, "e", nullptr, DOM_DD);
    sami* local = sami_make_record(cls, 6, 60, 0, kSamiLocal, "f");
    const uint32_t active_key = active->index, active_seq = active->seq;
    const uint32_t waiting_key = waiting->index, waiting_seq = waiting->seq;
    const uint32_t freed = daemon_cntrs[CNT_SAMI_FREED];

    sami_clean_up(DOM_SR, 3);
    EXPECT_EQ(freed + 2, daemon_cntrs[CNT_SAMI_FREED]);
    EXPECT_EQ(nullptr, sami_find_record(cls, 1, 10, 3, DOM_SR));
    EXPECT_EQ(nullptr, sami_find_record(cls, 2, 20, 3, DOM_SR));
    EXPECT_EQ(waiting, sami_find_record(cls, 3, 30, 3, DOM_SR));
    EXPECT_EQ(kSamiRemoveOnAnswer, waiting->flags);
    EXPECT_EQ(nullptr, waiting->pending);
    EXPECT_EQ(nullptr, ptr_for_index(ctb_index_table, held_index)) << "the held command let go";
    EXPECT_EQ(other_node, sami_find_record(cls, 4, 40, 2, DOM_SR));
    EXPECT_EQ(other_domain, sami_find_record(cls, 5, 50, 3, DOM_DD));
    EXPECT_EQ(local, sami_find_record(cls, 6, 60, kSamiLocal));
    auto stops = [] {
        std::vector<std::array<uint32_t, 2>> out;
        for (ctb* r = routing_queue.head; r != nullptr;) {
            ctb* next = r->rt_next;
            const auto* body = static_cast<const uint8_t*>(r->cmd_list->e[1].buf);
            EXPECT_EQ(0x4024u, qv::get_le16(body + 4));
            out.push_back({qv::get_le32(body + 8), qv::get_le32(body + 12)});
            r->flags &= ~kCtbOnRoutingQ;
            r->outstanding = 0;
            free_ctb_check(r);
            r = next;
        }
        routing_queue = CtbQueue{};
        return out;
    };
    EXPECT_EQ((std::vector<std::array<uint32_t, 2>>{{active_key, active_seq}}), stops());

    peer_state.queue.clear();
    sami_match_rsp(cls, waiting_key, waiting_seq, nullptr, 0, kMatchInitial, 0);
    EXPECT_EQ(nullptr, sami_find_record(cls, 3, 30, 3, DOM_SR));
    EXPECT_EQ((std::vector<std::array<uint32_t, 2>>{{waiting_key, waiting_seq}}), stops());
    EXPECT_TRUE(peer_state.queue.empty()) << "nothing reported to the node that went";
    for (sami* r : {other_node, other_domain, local}) sami_remove_record(r);
}

// Node 3 leaves the peer domain's table: registrations by handle lose its
// resources (each with one event without values, flags 0xA0, naming n3)
// and stop targeting it; node 2's resources stay.
TEST_F(PeerRedrive, ANodeThatLeavesTakesItsResourcesOutOfTheRegistrations) {
    ctb* c = reg(kCtbSubdivided | kCtbRegistered, 2);
    rhcb* cbs = elements(3);
    rhcb* els[] = {node_handle(cbs[0], 2, 1), node_handle(cbs[1], 3, 2), node_handle(cbs[2], 3, 3)};
    reg_add_refresh_event_rsrc_list(c, els, 3, 0, 0);
    auto* l = static_cast<NodeRangeList*>(monitord_malloc_clear(node_range_list_bytes(1)));
    l->count = 1;
    l->r[0] = {2, 3};
    c->node_list = l;
    reg_remove_node_rh_from_event_rsrc_list(0, 3);
    EXPECT_EQ(1u, erl_count(c));
    EXPECT_NE(nullptr, erl_find(c, &cbs[0].handle));
    EXPECT_TRUE(c->flags & kCtbSingleNode);
    EXPECT_EQ(2u, reinterpret_cast<uintptr_t>(c->node_list));
    const std::vector<Response> got = take_responses(p_);
    ASSERT_EQ(2u, got.size());
    for (const Response& r : got) {
        EXPECT_EQ(0u, r.error);
        EXPECT_TRUE(r.says(std::string("\0n3\0", 4)));
    }
    EXPECT_EQ(nullptr, routing_queue.head) << "no unregistration for another node's resources";
}

// A node-table change re-selects: a registration whose rewritten selection
// comes out the same keeps everything; one that changes takes the new
// text and target (node 2 dropped: its resources leave with an event
// without values); one that no longer validates is left as it was.
TEST_F(PeerRedrive, ATableChangeReselectsOnlyWhatChanged) {
    const char* rewritten = "(Variety |< {1,3,4}) && (State == 2 || State == 3)";
    ctb* same = selection_reg("State == 2 || State == 3", rewritten, {2, 3});
    ctb* narrower = selection_reg("State == 3", rewritten, {2, 3});
    ctb* broken = selection_reg("Unknown == 3", rewritten, {2, 3});
    rhcb* cbs = elements(2);
    rhcb* els[] = {node_handle(cbs[0], 2, 1), node_handle(cbs[1], 3, 2)};
    reg_add_refresh_event_rsrc_list(narrower, els, 2, 0, 0);
    const void* same_text = same->cmd_list->e[1].buf;
    const void* same_nodes = same->node_list;

    cmdu_redo_reg_select();
    EXPECT_EQ(same_text, same->cmd_list->e[1].buf) << "unchanged";
    EXPECT_EQ(same_nodes, same->node_list);
    EXPECT_TRUE(same->flags & 0x40);
    EXPECT_FALSE(same->flags & kCtbSingleNode);

    EXPECT_STREQ("(Variety |< {1,3,4}) && (State == 3)",
                 static_cast<const char*>(narrower->cmd_list->e[1].buf));
    EXPECT_TRUE(narrower->flags & kCtbSingleNode);
    EXPECT_EQ(3u, reinterpret_cast<uintptr_t>(narrower->node_list));
    EXPECT_EQ(1u, erl_count(narrower));
    EXPECT_NE(nullptr, erl_find(narrower, &cbs[1].handle));

    EXPECT_STREQ(rewritten, static_cast<const char*>(broken->cmd_list->e[1].buf));
    EXPECT_FALSE(broken->flags & kCtbSingleNode);

    const std::vector<Response> got = take_responses(p_);
    ASSERT_EQ(1u, got.size()) << "node 2's resource left";
    EXPECT_EQ(0u, got[0].error);
    EXPECT_TRUE(got[0].says(std::string("\0n2\0", 4)));
}

}  // namespace

namespace {

struct itimerval g_timer {};
int quiet_timer(int, const struct itimerval* value, struct itimerval* old) {
    if (old != nullptr) *old = g_timer;
    g_timer = *value;
    return 0;
}

class PeerRedirect : public PeerLoss {
  protected:
    void SetUp() override {
        PeerLoss::SetUp();
        saved_timer_ = sched_setitimer;
        sched_setitimer = quiet_timer;
        saved_node_ = node_number_SR;
        node_number_SR = 1;
        routing_queue = CtbQueue{};
        double t[4];
        ASSERT_EQ(0u, sched_queue_times(t, 4)) << "nothing else scheduled";
    }
    void TearDown() override {
        while (sched_queue_times(nullptr, 0) > 0) sched_process_work_queue();
        sched_setitimer = saved_timer_;
        node_number_SR = saved_node_;
        routing_queue = CtbQueue{};
        PeerLoss::TearDown();
    }
    static ctb* globalized(lccb* client, uint32_t handles) {
        ctb* c = query(client, 1, handles);
        c->flags = (c->flags & ~kCtbSubdivided) | kCtbGlobalized;
        return c;
    }
    static void drop(ctb* c) {
        c->client = nullptr;
        c->outstanding = 0;
        c->flags &= ~kCtbOnRoutingQ;
        free_ctb_check(c);
    }
    decltype(sched_setitimer) saved_timer_ = nullptr;
    int saved_node_ = 0;
};

// The hop count bounds a chain of redirects: at 1 or 0 the command stays
// on this node (node 1); above, it goes to the serving node with one hop
// less, on the remote handle list (the local one when it stays).
TEST_F(PeerRedirect, AChainOfRedirectsStopsOnTheLocalNodeAtHopOne) {
    struct Case {
        uint16_t hop;
        uint16_t target, next_hop;
    };
    for (const Case k : {Case{0, 1, 0}, Case{1, 1, 0}, Case{2, 7, 1}, Case{5, 7, 4}}) {
        SCOPED_TRACE(k.hop);
        ctb* c = query(nullptr, 1, 1);
        const uint16_t refs = g_cbs[0].refs;
        EXPECT_EQ(k.target, cmdu_redirect_command(c, 7, &g_cbs[0], 0, k.hop));
        const auto* l = static_cast<const rhcl*>(c->lists[k.target == 1 ? 0 : 1]);
        ASSERT_NE(nullptr, l);
        ASSERT_EQ(1u, l->count);
        EXPECT_EQ(&g_cbs[0], l->e[0].cb);
        EXPECT_EQ(uint32_t{k.target} | uint32_t{k.next_hop} << 16, l->e[0].w2);
        EXPECT_EQ(nullptr, c->lists[k.target == 1 ? 1 : 0]);
        EXPECT_EQ(refs + 1, g_cbs[0].refs);
        EXPECT_EQ(c, routing_queue.head);
        routing_queue = CtbQueue{};
        drop(c);
    }
    // A class command goes whole: its one node and its own hop count.
    ctb* c = query(nullptr, 1, 1);
    c->flags |= kCtbClassCmd;
    EXPECT_EQ(7, cmdu_redirect_command(c, 7, nullptr, 0, 3));
    EXPECT_TRUE(c->flags & kCtbSingleNode);
    EXPECT_EQ(7u, reinterpret_cast<uintptr_t>(c->node_list));
    EXPECT_EQ(2, c->hop_count);
    drop(c);
}

// A globalized query whose node cannot be reached is not answered with an
// error: it is tried on this node after the redirect delay (-R, 0 or less
// meaning 1 second), unless its client has gone by then, which answers
// nothing and ends the command.
TEST_F(PeerRedirect, AnUnreachableNodeRedirectsAfterTheDelay) {
    struct Delay {
        const char* option;
        double seconds;
    };
    for (const Delay d : {Delay{"0", 1.0}, Delay{"2.5", 2.5}, Delay{"-3", 1.0}}) {
        SCOPED_TRACE(d.option);
        char a0[] = "monitord", a1[] = "-R";
        std::string v = d.option;
        char* argv[] = {a0, a1, v.data(), nullptr};
        parse_options(3, argv);
        EXPECT_DOUBLE_EQ(d.seconds * qv::time_scale(), redirect_delay());
    }

    for (bool client_gone : {false, true}) {
        SCOPED_TRACE(client_gone);
        PairSession p;
        const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
        ctb* c = globalized(p.s, 2);
        smb* s = sent(c, 3, 0, 2);
        EXPECT_EQ(0, pci_no_node_error(s));
        EXPECT_TRUE(take_responses(p).empty()) << "no error: redirected";
        EXPECT_TRUE(s->flags & kSmbRedirected);
        double t[4];
        ASSERT_EQ(1u, sched_queue_times(t, 4));
        EXPECT_DOUBLE_EQ(sched_round_delay(redirect_delay()), t[0]);
        if (client_gone) {
            c->client = nullptr;
            sched_process_work_queue();
            EXPECT_EQ(freed + 1, daemon_cntrs[CNT_CTB_FREED]) << "ended through the no-node path";
            EXPECT_EQ(nullptr, routing_queue.head);
            continue;
        }
        sched_process_work_queue();
        EXPECT_EQ(nullptr, s->handles) << "its handles went on";
        const auto* local = static_cast<const rhcl*>(c->lists[0]);
        ASSERT_NE(nullptr, local);
        EXPECT_EQ(2u, local->count) << "both handles to this node";
        EXPECT_EQ(1u, local->e[0].w2 & 0xFFFF);
        EXPECT_EQ(c, routing_queue.head);
        EXPECT_EQ(2, c->outstanding) << "their answers still expected";
        routing_queue = CtbQueue{};
        drop(c);
    }
}

// The manager says a resource moved to node 7 (0x200a): its instance
// names node 7, a globalized registration listing it follows it there (a
// remote entry for node 7), a registration of a class that is not
// globalized is told once with 0x40014 naming the client's node.
TEST_F(PeerRedirect, ARegistrationFollowsAResourceThatMoved) {
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[12];
    std::vector<uint8_t> h = handle_of(12);
    qv::put_le32(h.data() + 4, 0x7777);
    rhcb* el = rh_find_or_add(cls, h.data());
    rsrc_inst* ri = inst_get_rsrc_inst(cls, 'd', el);
    PairSession p;
    p.s->node_name = "n1";
    ctb* follows = registration(p.s);
    follows->flags = (follows->flags & ~kCtbSubdivided) | kCtbGlobalized;
    ctb* told = registration(p.s);
    for (ctb* c : {follows, told}) reg_add_refresh_event_rsrc_list(c, &el, 1, 0, 0);
    rsrc_moved_not(cls, h.data(), 7);
    EXPECT_TRUE(ri->flags & kRiRedirected);
    EXPECT_EQ(7u, ri->redirect_node);
    const auto* remote = static_cast<const rhcl*>(follows->lists[1]);
    ASSERT_NE(nullptr, remote);
    ASSERT_EQ(1u, remote->count);
    EXPECT_EQ(el, remote->e[0].cb);
    EXPECT_EQ(7u, remote->e[0].w2 & 0xFFFF);
    EXPECT_EQ(follows, routing_queue.head);
    EXPECT_EQ(nullptr, told->lists[1]);
    const std::vector<Response> got = take_responses(p);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x40014u, got[0].error);
    EXPECT_TRUE(
        got[0].says("2610-426 The specified resource or resource class is not currently "
                    "available on node %1$s."));
    EXPECT_TRUE(got[0].says(std::string("\0n1\0", 4)));
    routing_queue = CtbQueue{};
    ri->flags &= static_cast<uint16_t>(~kRiRedirected);
    for (ctb* c : {follows, told}) drop(c);
    inst_free_rsrc_inst(ri);
}

// A globalized registration that followed its resource (or its class) to
// node 3 loses node 3: it hears once that monitoring is suspended
// (0x40015), the resource no longer counts as sent to node 3, its mark
// that it moved goes, and the registration is tried on this node (node 1)
// as a refresh, whose manager serves the resource again or says where it
// went: after the redirect delay when its block to node 3 was still
// outstanding (as a peer never answers a registration), at once when it
// had none left.  (The registration stayed redirected to the node gone
// until another registration met the resource.)
TEST_F(PeerRedirect, ARegistrationRedirectedToANodeThatGoesIsTriedHereAgain) {
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[12];
    std::vector<uint8_t> h = handle_of(12);
    qv::put_le32(h.data() + 4, 0x7733);
    rhcb* el = rh_find_or_add(cls, h.data());
    const struct {
        const char* what;
        bool by_class;
        bool block_left;  // its block to node 3 still outstanding at the loss
    } cases[] = {
        {"by handle, block outstanding", false, true},
        {"by class, block outstanding", true, true},
        {"by handle, no block left", false, false},
        {"by class, no block left", true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        rsrc_inst* ri = k.by_class ? inst_get_class_inst(cls) : inst_get_rsrc_inst(cls, 'd', el);
        ri->flags |= kRiRedirected;
        ri->redirect_node = 3;
        PairSession p;
        ctb* c = registration(p.s);
        c->flags = (c->flags & ~kCtbSubdivided) | kCtbGlobalized | (k.by_class ? kCtbClassCmd : 0u);
        if (!k.by_class) reg_add_refresh_event_rsrc_list(c, &el, 1, 0, 0);
        // Sent to node 3; its fragments settled.
        smb* s = sent(c, 3, 0, 0);
        s->flags |= kSmbRegistration;
        if (!k.block_left) s->flags |= kSmbCompleted;  // released before
        if (!k.by_class) {
            s->handles = alloc_rhcl(1);
            ++el->refs;
            s->handles->e[s->handles->count++] = {el, 0, 3};
        }
        reg_update_erl_node_numbers(s);
        const int refs = c->outstanding;

        pci_peer_recovery(DOM_SR, 3);
        const std::vector<Response> got = take_responses(p);
        ASSERT_EQ(1u, got.size()) << "told once";
        EXPECT_EQ(0x40015u, got[0].error);
        EXPECT_FALSE(lists(c, 3));
        if (k.by_class) {
            EXPECT_EQ(0u, static_cast<const ereg*>(c->ereg)->node);
        } else {
            EXPECT_EQ(0u, erl_find(c, &el->handle)->node);
        }
        if (k.block_left) {
            EXPECT_TRUE(ri->flags & kRiRedirected) << "not before the delay";
            EXPECT_EQ(nullptr, routing_queue.head);
            double t[4];
            ASSERT_EQ(1u, sched_queue_times(t, 4));
            EXPECT_DOUBLE_EQ(sched_round_delay(redirect_delay()), t[0]);
            sched_process_work_queue();
            EXPECT_EQ(refs - 1, c->outstanding) << "node 3's reference released";
        }
        EXPECT_FALSE(ri->flags & kRiRedirected) << "the mark that it moved goes";
        EXPECT_EQ(c, routing_queue.head) << "tried here";
        EXPECT_EQ(nullptr, c->lists[1]) << "nothing for another node";
        if (k.by_class) {
            EXPECT_TRUE(c->flags & kCtbSingleNode);
            EXPECT_EQ(1u, reinterpret_cast<uintptr_t>(c->node_list)) << "this node";
            EXPECT_TRUE(c->flags & 0x8000) << "as a refresh";
        } else {
            const auto* local = static_cast<const rhcl*>(c->lists[0]);
            ASSERT_NE(nullptr, local);
            ASSERT_EQ(1u, local->count);
            EXPECT_EQ(el, local->e[0].cb);
            EXPECT_EQ(1u, local->e[0].w2 & 0xFFFF) << "this node";
            EXPECT_EQ(0x100u, local->e[0].w1 & 0x1C0) << "as a refresh";
        }
        routing_queue = CtbQueue{};
        drop(c);
        inst_free_rsrc_inst(ri);
    }
}

// A peer's answer that a resource is served elsewhere names a node by its
// ID: an ID, entry or instance this hub does not know drops the answer and
// changes nothing; a known one sends that handle (or the class command)
// on to the node it names.
TEST_F(PeerRedirect, APeersRedirectIsCheckedBeforeItIsFollowed) {
    ctb* c = query(nullptr, 1, 2);
    smb* s = sent(c, 3, 0, 2);
    for (uint32_t i = 0; i < 2; ++i) s->handles->e[i].w2 = 2u << 16;  // hop 2
    struct Bad {
        const char* what;
        uint64_t id;
        uint32_t index;
        bool update;
    };
    for (const Bad b :
         {Bad{"unknown node", 0x9999, 0, false}, Bad{"entry past the list", 0x2220, 2, false},
          Bad{"entry far past", 0x2220, 0xFFFFFFFF, false},
          Bad{"no instance here", 0x2220, 0, true}}) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(-1, cmdu_redirect_response(s, b.id, b.index, b.update));
        EXPECT_EQ(nullptr, c->lists[0]);
        EXPECT_EQ(nullptr, c->lists[1]);
        EXPECT_EQ(0u, s->handles->e[0].w1 & 0x1);
        EXPECT_EQ(nullptr, routing_queue.head);
    }
    EXPECT_EQ(0, cmdu_redirect_response(s, 0x2220, 1, false));
    const auto* remote = static_cast<const rhcl*>(c->lists[1]);
    ASSERT_NE(nullptr, remote);
    ASSERT_EQ(1u, remote->count);
    EXPECT_EQ(&g_cbs[1], remote->e[0].cb);
    EXPECT_EQ(2u | 1u << 16, remote->e[0].w2) << "node 2, one hop less";
    EXPECT_EQ(1u, s->handles->e[1].w1 & 0x1) << "answered by the redirect";
    EXPECT_EQ(2, c->outstanding) << "the new entry is answered in its place";
    routing_queue = CtbQueue{};
    drop(c);

    // A class command goes on whole; its answer from node 3 will not come.
    ctb* k = query(nullptr, 1, 1);
    k->flags |= kCtbClassCmd;
    k->hop_count = 3;
    smb* ks = sent(k, 3, 0, 0);
    EXPECT_EQ(0, cmdu_redirect_response(ks, 0x2220, 0, false));
    EXPECT_EQ(2u, reinterpret_cast<uintptr_t>(k->node_list));
    EXPECT_EQ(0, k->outstanding);
    EXPECT_TRUE(ks->flags & 0x40);
    routing_queue = CtbQueue{};
    drop(k);
}

}  // namespace
