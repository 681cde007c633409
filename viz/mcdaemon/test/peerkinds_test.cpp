// Peer commands of every kind a peer hub sends, as fragments from node 2
// through the transport's receiving path, the hub's dispatch, the routing
// pass and command processing as one loop turn runs them; what the hub
// answers the peer comes back as fragments on the transport's queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "mcd_handles.h"
#include "mcd_peer.h"
#include "mcd_peerloss.h"
#include "mcd_sami.h"
#include "peer_support.h"
#include "unit_support.h"

void install_fake_prm();  // peer_test.cpp
bool peer_test_managed_node_2_up();
int peer_test_last_handle();

namespace {

using namespace peertest;

class PeerKinds : public ClassDatabase {
  protected:
    void SetUp() override {
        ClassDatabase::SetUp();
        init_locale_info();
        install_fake_prm();
        peer_state = PeerState{};
        ASSERT_TRUE(peer_test_managed_node_2_up());
    }
    void TearDown() override {
        turn();
        pci_close_peer_conn(DOM_DD, 2);
        turn();
        peer_state = PeerState{};
        dcfg_reset();
        monitord_flags = 0;
        ClassDatabase::TearDown();
    }
    // The part of one loop turn that follows the descriptors' callbacks.
    // This program's routing pass only records (unit_test.cpp): a peer's
    // commands are processed locally (0x20), which is the pass's local path.
    static void turn() {
        while (ctb* list = routing_queue.head) {
            routing_queue = CtbQueue{};
            ctb* processed = nullptr;
            ctb** tail = &processed;
            while (ctb* c = list) {
                list = c->rt_next;
                c->rt_next = nullptr;
                c->flags &= ~kCtbOnRoutingQ;
                if (cmd_processes(c)) {
                    *tail = c;
                    tail = &c->rt_next;
                } else {
                    c->outstanding = 0;
                    free_ctb_check(c);
                }
            }
            if (processed != nullptr) cmd_process_cmds(processed);
        }
        mcp_complete_response_queue();
        lccb* sessions = response_queue.head;
        response_queue = LccbQueue{};
        while (lccb* s = sessions) {
            sessions = s->rq_next;
            s->rq_next = nullptr;
            s->flags &= ~kLccbOnResponseQ;
            if (s->fd < 0) pci_packet_rsp(s);
        }
    }
    // A command from node 2 as the peer's transport sends it, then a turn.
    void send(const Cmd& c, const std::function<void(std::vector<uint8_t>&)>& patch = {}) {
        std::vector<uint8_t> d = peer_command_data(c);
        if (patch) patch(d);
        const PeerMsgId id{PEER_COMMAND, ++number_, 0x77, 9, 0};
        for (const PeerFrag& f : peer_build_command(
                 id, d.data(), d.size(), c.entries.empty() ? nullptr : c.entries.data(),
                 static_cast<uint32_t>(c.entries.size() / kRhEntrySize)))
            pci_take_fragment(DOM_DD, 2, f);
        turn();
    }
    // What the hub sent node 2 since the last call: per response its code,
    // error and trailer flags; other kinds by name.
    static std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& q : peer_state.queue) {
            PeerMessage m;
            std::vector<const uint8_t*> ptrs;
            std::vector<uint32_t> lens;
            for (const PeerFrag& f : q->frags) {
                ptrs.push_back(f.data());
                lens.push_back(static_cast<uint32_t>(f.size()));
            }
            if (peer_gather(ptrs, lens, &m) != CNV_OK || peer_convert_message(&m) != CNV_OK) {
                out.push_back("bad");
                continue;
            }
            if (m.hdr.kind == PEER_REJECT) {
                out.push_back("reject");
                continue;
            }
            if (m.hdr.kind == PEER_SAMI_RESPONSE) {
                PeerSamiBody b;
                std::memcpy(&b, m.data.data(), sizeof b);
                out.push_back("sami " + std::to_string(b.action) +
                              (b.error_kind != 0 ? " error " + std::to_string(b.error_kind) : ""));
                continue;
            }
            for (size_t at = 0; at + kRespPrefix <= m.data.size();) {
                const uint32_t len = get32(m.data.data() + at);
                const uint8_t* r = m.data.data() + at + kRespPrefix;
                char b[64];
                PeerRespTrailer t;
                std::memcpy(&t, r + get32(r + 52), sizeof t);
                std::snprintf(b, sizeof b, "0x%x 0x%x %u", get32(r + 4), get32(r + 32), t.flags);
                out.push_back(b);
                at += kRespPrefix + len;
            }
        }
        peer_state.queue.clear();
        return out;
    }
    static lccb* peer() {
        return domain_tables[DOM_DD].conns.size() > 2 ? domain_tables[DOM_DD].conns[2] : nullptr;
    }
    uint32_t number_ = 100;
};

// Records as a peer hub makes them.
std::vector<uint8_t> registration_record(uint32_t id) {
    std::vector<uint8_t> r(72, 0);
    put32(r, 0, 72);
    put32(r, 4, kCodeRegClass);
    put32(r, kRegId, id);
    r[kRegKind] = 'D';
    put32(r, kRegExprOff, 56);
    put32(r, kRegRearmOff, 0xFFFFFFFFu);
    std::memcpy(&r[56], "Load > 1", 8);
    return r;
}
std::vector<uint8_t> words(std::initializer_list<uint32_t> w, size_t len) {
    std::vector<uint8_t> r(len, 0);
    size_t at = 0;
    for (uint32_t x : w) {
        put32(r, at, x);
        at += 4;
    }
    return r;
}
std::vector<uint8_t> sami_body(uint32_t index, uint32_t seq, uint32_t mode, const char* sel) {
    const uint32_t len = sami_cmd_len(sel != nullptr ? static_cast<uint32_t>(std::strlen(sel)) : 0);
    std::vector<uint8_t> b(len, 0);
    put_sami_cmd(b.data(), len, index, seq, mode, sel);
    return b;
}

}  // namespace

// One peer's commands of each kind in the order a peer hub sends them:
// its registration, a query of its events and of dynamic attributes, its
// select-and-monitor and the end of it, a partial and then a whole
// unregistration; each answered (or not) as its kind says and leaving the
// pseudo-client's registrations as it says.  Each malformed variant is
// dropped before anything is made: no ctb, no answer, nothing changed.
TEST_F(PeerKinds, EachKindFromAPeerHasItsEffectAndMalformedOnesChangeNothing) {
    constexpr uint32_t kId = 0x33;
    auto cmd = [](uint8_t kind, uint16_t row, std::vector<uint8_t> body, uint16_t flags = 0) {
        Cmd c;
        c.kind = kind;
        c.rows = {row};
        c.body = std::move(body);
        c.flags = flags;
        return c;
    };
    auto qevent = [&](uint32_t len) {
        auto b = words({len, 0x02000032, 0, kId}, len);
        b[20] = 'd';
        return cmd(11, 50, b);
    };
    // Dynamic class attributes of Test.A by id ({28, count, ids...}).
    auto dquery = [&](char kind, std::vector<uint32_t> ids, uint32_t count) {
        std::vector<uint8_t> b(24 + 4 * ids.size() + 4, 0);
        put32(b, 0, static_cast<uint32_t>(b.size()));
        b[12] = static_cast<uint8_t>(kind);
        put32(b, 16, static_cast<uint32_t>(24 + 4 * ids.size()));
        put32(b, 20, count);
        for (size_t i = 0; i < ids.size(); ++i) put32(b, 24 + 4 * i, ids[i]);
        return cmd(2, 15, b, 0x8);
    };
    const uint32_t class_attr = rsrc_class_ctrl_ptrs[12]->class_dattrs[0].attr_id;
    auto sami = [&](uint8_t kind, const char* sel) {
        return cmd(kind, 0, sami_body(7, 70, 0, sel));
    };
    auto bad_sami = [&](uint16_t sel_len, size_t cut) {
        Cmd c = sami(6, "Name == \"a\"");
        put16(c.body, 16, sel_len);
        c.body.resize(c.body.size() - cut);
        return c;
    };
    auto punreg = [&](uint16_t entry_row) {
        Cmd c = cmd(10, 0, words({24, 0, 0, kId, 1}, 24));
        std::vector<uint8_t> e(kRhEntrySize, 0);
        const auto h = handle_of(12);
        std::memcpy(e.data(), h.data(), h.size());
        put16(e, 20, entry_row);
        c.entries = e;
        return c;
    };
    Cmd reg = cmd(1, 5, registration_record(kId), 0x8 | kCtbSubdivided);
    auto reg_with = [&](std::function<void(std::vector<uint8_t>&)> change) {
        Cmd c = reg;
        change(c.body);
        return c;
    };
    auto row_of = [](uint32_t code) {
        for (uint16_t r = 0; r < kCmdTableRows; ++r)
            if (cmd_vgf_funcs[r].code == code) return r;
        return uint16_t{0};
    };
    // A class command on a row of commands on resources, and the other
    // way round (its handle entry naming a resource).
    Cmd class_reset = cmd(4, row_of(0x80000028), refresh_group(), 0x8);
    Cmd resource_refresh = cmd(4, kRowRefreshCfg, refresh_group(), 0);
    {
        std::vector<uint8_t> e(kRhEntrySize, 0);
        const auto h = handle_of(12);
        std::memcpy(e.data(), h.data(), h.size());
        resource_refresh.entries = e;
    }
    struct Case {
        const char* what;
        Cmd c;
        // {"dropped"}: nothing made or answered; {"reject"}: the transport's
        // conversion refused it, nothing made.
        std::vector<std::string> sent;
        uint32_t regs;                                          // the peer's registrations after
        std::function<void(std::vector<uint8_t>&)> patch = {};  // of the message's data
        uint32_t held = 0;       // its ctb kept on the pseudo-client's list
        uint32_t made = 0;       // ctbs it made beside its own
        uint32_t made_done = 0;  // of those, the ones done with at once
    };
    const std::string denied_class_event = "0x20000031 0x40010 0";
    const std::vector<Case> cases = {
        {"a registration of no expression kind",
         reg_with([](auto& b) { b[kRegKind] = 'x'; }),
         {"dropped"},
         0},
        {"a registration caching an attribute the class lacks",
         reg_with([](auto& b) {
             put32(b, kRegPattrCount, 1);
             put32(b, kRegPattrIds, 0xFFFFFFF0u);
         }),
         {"dropped"},
         0},
        {"a locale block longer than the section says",
         reg,
         {"dropped"},
         0,
         [](std::vector<uint8_t>& d) { put32(d, 32, 0x10000); }},
        {"a class command on a row of resource commands", class_reset, {"dropped"}, 0},
        {"a resource command on a row of class commands", resource_refresh, {"dropped"}, 0},
        {"a class registration: registered, its event says access is denied",
         reg,
         {denied_class_event},
         1},
        {"a query event record of 24 bytes", qevent(24), {"reject"}, 1},
        {"query event: answered, last", qevent(32), {"0x2000032 0x0 1"}, 1},
        {"query event marked a class command: answered, done with",
         [&] {
             Cmd c = qevent(32);
             c.flags = 0x8;
             return c;
         }(),
         {"0x2000032 0x0 1"},
         1},
        {"a dynamic query of an attribute the class lacks", dquery('D', {999}, 1), {"dropped"}, 1},
        {"a dynamic query whose count runs past its record",
         dquery('D', {class_attr}, 100),
         {"reject"},
         1},
        {"a dynamic query of no kind", dquery('x', {class_attr}, 1), {"dropped"}, 1},
        {"a dynamic query: its client's identity checked, answered last",
         dquery('D', {class_attr}, 1),
         {"0x400000f 0x40010 1"},
         1},
        {"a selection running past the body", bad_sami(200, 0), {"dropped"}, 1},
        {"a selection without its NUL", bad_sami(12, 0), {"dropped"}, 1},
        {"a select-and-monitor body of 16 bytes", bad_sami(11, 8), {"dropped"}, 1},
        {"a select-and-monitor row beyond the table",
         [&] {
             Cmd c = sami(6, "Name == \"a\"");
             c.rows = {kCmdTableRows};
             return c;
         }(),
         {"dropped"},
         1},
        // Acknowledged, its record made and the match-set start made with
        // the peer's client's identity: the class's ACL refuses that before
        // the manager (which this program never starts) is asked for
        // anything, and the peer hears of it (an initial report saying
        // permission denied).  Its record has its answer: the end removes
        // it at once.
        {"select-and-monitor (no row, as the daemon's own): taken, refused by the ACL",
         sami(6, "Name == \"a\""),
         {"sami 7", "sami 1 error 3"},
         1,
         {},
         0,
         1,
         1},
        {"its end: taken, done with at once", sami(7, nullptr), {}, 1},
        {"a partial unregistration whose entry names no command", punreg(1), {"dropped"}, 1},
        // The resource was not watched here: its registration is told it
        // no longer matches (an event without values, as its node would).
        {"a partial unregistration of its registration: its final event",
         punreg(0),
         {"0x20000031 0x0 0"},
         1},
        {"an unregistration of 16 bytes",
         cmd(8, 0, words({16, 0x10000008, 0, kId}, 16)),
         {"reject"},
         1},
        {"the unregistration: its registration goes, unanswered",
         cmd(8, 0, words({24, 0x10000008, 0, kId}, 24)),
         {},
         0},
        {"a query event after it: the id is unknown", qevent(32), {"0x2000032 0x30027 1"}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const uint32_t made = daemon_cntrs[CNT_CTB_CREATED];
        const uint32_t freed = daemon_cntrs[CNT_CTB_FREED];
        const uint32_t listed = peer() != nullptr ? peer()->ctbs.count : 0;
        send(k.c, k.patch);
        const bool dropped = k.sent == std::vector<std::string>{"dropped"} ||
                             k.sent == std::vector<std::string>{"reject"};
        EXPECT_EQ(
            k.sent == std::vector<std::string>{"dropped"} ? std::vector<std::string>{} : k.sent,
            sent());
        ASSERT_NE(nullptr, peer());
        EXPECT_EQ(k.regs, peer()->reg_ctbs.count);
        // Only a registration stays; every other command is done with.
        EXPECT_EQ(listed + k.held, peer()->ctbs.count);
        if (dropped) {
            EXPECT_EQ(made, daemon_cntrs[CNT_CTB_CREATED]);
        } else {
            EXPECT_EQ(made + 1 + k.made, daemon_cntrs[CNT_CTB_CREATED]);
            EXPECT_EQ(freed + (k.c.kind == 1 || k.held != 0 ? 0 : 1) + (k.c.kind == 8 ? 1 : 0) +
                          k.made_done,
                      daemon_cntrs[CNT_CTB_FREED]);
        }
    }
}

// A peer's registration that it widens later (the same id again, naming
// more resources) holds what each resource it watches costs, as a
// client's does: that counts against MONITORD_CLIENT_BYTES with the rest
// of what the peer holds, and a widening past it is answered with the
// peer reject and changes nothing.  Charged its first size only, one
// registration of a managed node grew by as many resources as it liked.
TEST_F(PeerKinds, APeersRegistrationWidenedLaterCountsWhatItWatches) {
    const uint64_t bound = cci_limits.client_bytes;
    cci_limits.client_bytes = 64 * 1024;
    const uint32_t attr = rsrc_class_ctrl_ptrs[12]->rsrc_dattrs[0].attr_id;
    std::vector<uint8_t> rec(72, 0);
    put32(rec, 0, 72);
    put32(rec, kRegCode, kCodeRegHandle);
    put32(rec, kRegId, 0x51);
    rec[kRegKind] = 'd';
    put32(rec, kRegAttr, attr);
    put32(rec, kRegExprOff, 56);
    put32(rec, kRegRearmOff, 0xFFFFFFFFu);
    std::memcpy(&rec[56], "OpState > 1", 12);
    // Each widening names resources of its own, a third of the bound's
    // worth: the third passes it.
    const uint32_t per = static_cast<uint32_t>(cci_limits.client_bytes / 3 / kRegEntryCost);
    uint32_t next = 0x5100;
    auto registration = [&](uint32_t resources) {
        Cmd c{1, 12, kCtbSubdivided, 1, {5}, rec, {}, client_identity()};
        for (uint32_t i = 0; i < resources; ++i) {
            std::vector<uint8_t> e(kRhEntrySize, 0);
            auto h = handle_of(12);
            put32(h, 4, ++next);
            std::memcpy(e.data(), h.data(), h.size());
            c.entries.insert(c.entries.end(), e.begin(), e.end());
        }
        return c;
    };
    auto rejects = [] {
        const auto s = sent();
        return std::count(s.begin(), s.end(), "reject");
    };
    send(registration(1));
    EXPECT_EQ(0, rejects());
    ASSERT_NE(nullptr, peer());
    ASSERT_EQ(1u, peer()->reg_ctbs.count);
    const uint64_t first = peer()->cmd_bytes;
    EXPECT_GE(first, kRegEntryCost) << "the first resource is paid for";
    for (int i = 0; i < 2; ++i) {
        send(registration(per));
        EXPECT_EQ(0, rejects()) << "widening " << i;
    }
    EXPECT_EQ(first + 2 * per * kRegEntryCost, peer()->cmd_bytes);
    EXPECT_LE(peer()->cmd_bytes, cci_limits.client_bytes);
    const uint32_t before = daemon_cntrs[CNT_CTB_CREATED];
    send(registration(per));
    EXPECT_EQ(1, rejects()) << "past the bound";
    EXPECT_EQ(before, daemon_cntrs[CNT_CTB_CREATED]);
    EXPECT_EQ(first + 2 * per * kRegEntryCost, peer()->cmd_bytes);
    EXPECT_EQ(1u, peer()->reg_ctbs.count);
    // Its end frees what it held.
    send(Cmd{8, 12, 0, 1, {0}, words({24, 0x10000008, 0, 0x51}, 24), {}, client_identity()});
    EXPECT_EQ(0u, peer()->reg_ctbs.count);
    EXPECT_EQ(0u, peer()->cmd_bytes);
    cci_limits.client_bytes = bound;
}

// What a peer node is owed, the responses to its commands that it has not
// acknowledged yet, are its unread responses: they count against
// MONITORD_CLIENT_BYTES with its commands whether or not the node stopped
// acknowledging, and past it a further command is answered with the peer
// reject until the node has taken them.  Bounded only once a message to
// the node timed out, a node that acknowledged slowly, or whose commands'
// answers outran the transport, had the hub hold every answer it sent.
TEST_F(PeerKinds, WhatAPeerIsOwedCountsAsItsUnreadResponses) {
    const uint64_t bound = cci_limits.client_bytes;
    cci_limits.client_bytes = 64 * 1024;
    // A query event of an id the peer never registered: answered at once.
    auto qevent = [] {
        std::vector<uint8_t> b(32, 0);
        put32(b, 0, 32);
        put32(b, 4, 0x02000032);
        put32(b, 12, 0x77);
        b[20] = 'd';
        return Cmd{11, 12, 0, 1, {50}, b, {}, client_identity()};
    };
    // Sends what is queued for the node; the handles it went under.
    auto to_node = [] {
        const int first = peer_test_last_handle() + 1;
        pci_send_to_node();
        return std::make_pair(first, peer_test_last_handle());
    };
    // The node acknowledges every fragment of those messages.
    auto acknowledge = [](std::pair<int, int> handles) {
        for (int h = handles.first; h <= handles.second; ++h)
            for (int f = 0; f < 64; ++f) prm_callback(PrmResult_t{0x10000002, h, 0, 0, 0});
    };
    // A manager's answers to the peer of `n` x 20,000 bytes.
    auto answers = [&](int n) {
        for (int i = 0; i < n; ++i) {
            uint8_t* r = mcp_get_next_rsp_buf(peer(), 20000, 1, kLocalOrder);
            qv::put_le32(r, 20000);
        }
        mcp_complete_response(peer());
        turn();
    };
    const uint32_t qevent_answered = 1;
    auto made = [] { return daemon_cntrs[CNT_CTB_CREATED]; };
    send(qevent());
    ASSERT_NE(nullptr, peer());
    acknowledge(to_node());
    EXPECT_EQ(0u, peer()->out_bytes);

    answers(2);
    const auto owed = to_node();
    EXPECT_GE(peer()->out_bytes, 40000u) << "sent, not acknowledged yet";
    uint32_t before = made();
    send(qevent());
    EXPECT_EQ(before + qevent_answered, made()) << "within the bound";
    const auto answered = to_node();
    answers(2);
    const auto more = to_node();
    before = made();
    send(qevent());
    EXPECT_EQ(std::vector<std::string>{"reject"}, sent()) << "past the bound";
    EXPECT_EQ(before, made());

    acknowledge(owed);
    acknowledge(answered);
    acknowledge(more);
    EXPECT_EQ(0u, peer()->out_bytes) << "taken";
    send(qevent());
    EXPECT_EQ(std::vector<std::string>{"0x2000032 0x30027 1"}, sent());
    cci_limits.client_bytes = bound;
}

namespace {

// What a fuzz round sends: the message's kind, its data and its entries
// (24-byte handle entries of a command, 20-byte handles of a report).
struct Seed {
    uint8_t kind;
    std::vector<uint8_t> data;
    std::vector<uint8_t> entries;
};

uint32_t env_number(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0))
                                      : fallback;
}

}  // namespace

// Well-formed peer commands, responses, events, select-and-monitor reports,
// acknowledgements and rejects, mutated, through the transport's receiving
// path and a loop turn, against a client with a command outstanding at the
// peer and a registration sent there, and the peer's own registration here.
// Whatever a round does, nothing ends the hub, the counts of commands and
// resource elements hold, the command's count matches its entry's, and what
// goes to the client and to the peer is well formed.  A fixed seed and a
// bounded count here; MONITORD_PEER_FUZZ_COUNT and MONITORD_PEER_FUZZ_SEED
// for a longer run (under the AddressSanitizer build).
TEST_F(PeerKinds, MutatedPeerMessagesKeepTheHubConsistent) {
    const uint32_t rounds = env_number("MONITORD_PEER_FUZZ_COUNT", 3000);
    std::mt19937 rng(env_number("MONITORD_PEER_FUZZ_SEED", 86));
    auto pick = [&](uint32_t n) { return n == 0 ? 0u : static_cast<uint32_t>(rng() % n); };
    // The cases before left nothing (the fixture ends what they leave).
    ASSERT_EQ(std::vector<std::string>{}, broken_counts());
    PairSession client;
    // The class's manager has gone: a command for it is answered at once
    // rather than waiting for a manager that this program never starts.
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[12];
    const uint32_t rm_flags = cls->rm->flags;
    const auto bind_flags = cls->self.bind_flags;
    cls->rm->flags |= kRmDisconnected;
    cls->self.bind_flags |= kRccpGone;
    auto peer_registers = [&] {
        send(Cmd{1, 12, 0x2008, 1, {5}, registration_record(0x33), {}, client_identity()});
        sent();
    };
    peer_registers();
    const uint32_t class_attr = rsrc_class_ctrl_ptrs[12]->class_dattrs[0].attr_id;
    // A resource no other case names.
    auto handle = handle_of(12);
    put32(handle, 4, 0x7E7E7E7E);
    uint32_t reg_id = 0x100;

    for (uint32_t round = 0; round < rounds; ++round) {
        // What the peer's commands left here goes with its pseudo-client
        // now and then, as when the node goes down.
        if (round % 500 == 499) {
            pci_close_peer_conn(DOM_DD, 2);
            turn();
            peer_registers();
        }
        // The client's command at node 2 and its registration sent there.
        ctb* c = enumerate_of_test_a(client.s, 41);
        c->slots[0].w[2] = 1;
        c->outstanding = 1;
        smb* cm = alloc_smb();
        cm->owner = c;
        cm->node = 2;
        c->smbs = cm;
        ctb* reg = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr,
                             kCtbClientCmd | kCtbClassCmd | kCtbSingleNode);
        reg->client = client.s;
        reg->kind = 1;
        reg->class_index = 12;
        reg->cmd_count = 1;
        reg->node_list = reinterpret_cast<void*>(uintptr_t{2});
        {
            const auto rec = registration_record(++reg_id);
            auto* r = static_cast<uint8_t*>(monitord_malloc_clear(rec.size()));
            std::memcpy(r, rec.data(), rec.size());
            xcb* x = alloc_xcb(nullptr, 1, 0);
            x->kind = XCB_CMDLIST;
            x->owner = reg;
            x->e[0] = {static_cast<uint32_t>(rec.size()), r, static_cast<uint32_t>(rec.size())};
            x->used = 1;
            reg->cmd_list = x;
            ced* error = nullptr;
            ASSERT_EQ(0u, reg_register(reg, r, &error));
            reg->flags |= kCtbRegistered;
        }
        smb* rm = alloc_smb();
        rm->owner = reg;
        rm->node = 2;
        reg->smbs = rm;
        reg->outstanding = 1;
        const uint32_t ci = c->index & 0xFFFF, cs = c->seq, ri = reg->index & 0xFFFF, rs = reg->seq;

        // One seed, its current indexes in it.
        std::vector<Seed> seeds;
        auto command = [&](const Cmd& k) {
            seeds.push_back({PEER_COMMAND, peer_command_data(k), k.entries});
        };
        command(Cmd{});
        command(
            Cmd{1, 12, 0x2008, 1, {5}, registration_record(0x40 + pick(4)), {}, client_identity()});
        {
            auto b = words({32, 0, 0, 0, 28, 1, class_attr, 1}, 32);
            b[12] = 'D';
            command(Cmd{2, 12, 0x8, 1, {15}, b, {}, client_identity()});
            auto q = words({32, 0x02000032, 0, 0x33}, 32);
            q[20] = 'd';
            command(Cmd{11, 12, 0, 1, {50}, q, {}, client_identity()});
        }
        command(
            Cmd{6, 12, 0x8, 1, {0}, sami_body(ri, rs, 0, "Name == \"a\""), {}, client_identity()});
        command(Cmd{7, 12, 0x8, 1, {0}, sami_body(ri, rs, 0, nullptr), {}, client_identity()});
        command(Cmd{8, 12, 0, 1, {0}, words({24, 0x10000008, 0, 0x33}, 24), {}, client_identity()});
        {
            std::vector<uint8_t> e(kRhEntrySize, 0);
            std::memcpy(e.data(), handle.data(), handle.size());
            command(Cmd{10, 12, 0, 1, {0}, words({24, 0, 0, 0x33, 1}, 24), e, client_identity()});
        }
        seeds.push_back(
            {PEER_RESPONSE, response_data({response(0x9, 0, 0, cm->index, cm->seq, 1, 28)}), {}});
        seeds.push_back({PEER_RESPONSE,
                         response_data({response(0x9, 0, 0, cm->index, cm->seq, 0, 48),
                                        response(0x9, 0, 0x40008, cm->index, cm->seq, 1, 8)}),
                         {}});
        {
            auto ev = response(kEvtResource, 0, 0, 0, rs, 0, 64);
            put32(ev, kEvtRegId, ri);
            std::memcpy(&ev[kEvtHandle], handle.data(), handle.size());
            seeds.push_back({PEER_RESPONSE, response_data({ev}), {}});
        }
        auto sami_rsp = [&](uint32_t error, uint32_t index, uint32_t number, uint32_t action,
                            uint32_t handles) {
            std::vector<uint8_t> b = words({error, index, number, action}, kSamiBodySize);
            std::vector<uint8_t> h;
            for (uint32_t i = 0; i < handles; ++i) h.insert(h.end(), handle.begin(), handle.end());
            seeds.push_back({PEER_SAMI_RESPONSE, b, h});
        };
        sami_rsp(0, rm->index, rm->seq, 7, 0);
        sami_rsp(0, ri, rs, 1, 2);
        sami_rsp(0, ri, rs, 5, 1);
        sami_rsp(3, ri, rs, 1, 0);
        seeds.push_back({PEER_REJECT, words({1, cm->index, cm->seq, 12 | 4u << 16}, 16), {}});
        seeds.push_back({PEER_REJECT, words({1, ri, rs, 12 | 6u << 16}, 16), {}});
        Seed s = seeds[pick(static_cast<uint32_t>(seeds.size()))];

        // Mutations of its data and entries.
        static const uint32_t interesting[] = {
            0, 1, 2, 7, 8, 24, 48, 4024, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        auto mutate = [&](std::vector<uint8_t>& v) {
            switch (pick(6)) {
                case 0:
                    if (!v.empty())
                        v[pick(static_cast<uint32_t>(v.size()))] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    if (v.size() >= 4) {
                        uint32_t w = interesting[pick(std::size(interesting))];
                        if (pick(4) == 0) w = static_cast<uint32_t>(v.size()) + pick(3) - 1;
                        put32(v, 4 * pick(static_cast<uint32_t>(v.size() / 4)), w);
                    }
                    break;
                case 2:
                    if (v.size() >= 2)
                        put16(v, 2 * pick(static_cast<uint32_t>(v.size() / 2)),
                              static_cast<uint16_t>(interesting[pick(std::size(interesting))]));
                    break;
                case 3:
                    v.resize(pick(static_cast<uint32_t>(v.size()) + 1));
                    break;
                case 4:
                    for (uint32_t i = 1 + pick(64); i > 0; --i)
                        v.push_back(static_cast<uint8_t>(rng()));
                    break;
                default:
                    break;  // unchanged: the well-formed message itself
            }
        };
        for (uint32_t i = 1 + pick(3); i > 0; --i) mutate(pick(5) == 0 ? s.entries : s.data);

        const PeerMsgId id{s.kind, 5000 + round, 0x77, 9, static_cast<uint16_t>(pick(2))};
        std::vector<PeerFrag> frags;
        switch (s.kind) {
            case PEER_COMMAND:
                frags = peer_build_command(
                    id, s.data.data(), s.data.size(),
                    s.entries.size() >= kRhEntrySize ? s.entries.data() : nullptr,
                    static_cast<uint32_t>(s.entries.size() / kRhEntrySize));
                break;
            case PEER_RESPONSE: {
                // Split at the prefixes' lengths as far as they go; a broken
                // one goes as a single response of what is left.
                std::vector<std::vector<uint8_t>> rs;
                for (size_t at = 0; at < s.data.size();) {
                    size_t len = s.data.size() - at;
                    if (len >= kRespPrefix) {
                        const uint32_t w = get32(s.data.data() + at);
                        if (w <= len - kRespPrefix) len = w + kRespPrefix;
                    }
                    rs.emplace_back(
                        s.data.begin() + static_cast<long>(at + std::min<size_t>(kRespPrefix, len)),
                        s.data.begin() + static_cast<long>(at + len));
                    at += len;
                }
                frags = peer_build_responses(id, rs);
                break;
            }
            case PEER_SAMI_RESPONSE: {
                s.data.resize(kSamiBodySize);
                PeerSamiBody b;
                std::memcpy(&b, s.data.data(), sizeof b);
                frags =
                    peer_build_sami(id, b, s.entries.data(),
                                    static_cast<uint32_t>(s.entries.size() / kHandleSize), nullptr);
                break;
            }
            default: {
                s.data.resize(16);
                PeerRejectBody b;
                std::memcpy(&b, s.data.data(), sizeof b);
                frags.push_back(peer_build_reject(id, b.index, b.number, b.class_id, b.kind));
                break;
            }
        }
        // Now and then the fragments themselves, past their headers.
        if (pick(8) == 0 && !frags.empty()) {
            PeerFrag& f = frags[pick(static_cast<uint32_t>(frags.size()))];
            if (f.size() > kPeerHeaderSize)
                f[kPeerHeaderSize + pick(static_cast<uint32_t>(f.size() - kPeerHeaderSize))] ^=
                    static_cast<uint8_t>(1 + pick(255));
        }
        for (const PeerFrag& f : frags) pci_take_fragment(DOM_DD, 2, f);
        turn();

        // What must hold whatever the round did.
        SCOPED_TRACE("round " + std::to_string(round) + " kind " + std::to_string(s.kind));
        ASSERT_EQ(std::vector<std::string>{}, broken_counts());
        auto* alive = static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(ci)));
        const bool c_alive = alive == c && c->eye == kCtbEye && c->seq == cs;
        if (c_alive) {
            ASSERT_GE(c->outstanding, 0);
            ASSERT_EQ(static_cast<uint32_t>(c->outstanding), c->slots[0].w[2]);
        }
        for (const xcb* x = client.s->out.first; x != nullptr; x = x->next)
            for (uint32_t i = 2; i < x->used; ++i) {
                const auto* r = static_cast<const uint8_t*>(x->e[i].buf);
                ASSERT_GE(x->e[i].len, 56u);
                ASSERT_EQ(x->e[i].len, get32(r));
                ASSERT_EQ(0xFFFFFFFFu, get32(r + 52));
            }
        for (const auto& q : peer_state.queue)
            for (PeerFrag f : q->frags) {
                bool swap = true;
                ASSERT_EQ(0, qv_peer_cnv_required(f.data(), &swap));
                ASSERT_EQ(CNV_OK,
                          qv_convert_peer_pmh(f.data(), static_cast<uint32_t>(f.size()), swap));
            }
        peer_state.queue.clear();
        free_xcb_queue(&client.s->out);
        response_queue = LccbQueue{};

        // The round's own blocks go.
        if (c_alive) {
            c->outstanding = 0;
            c->slots[0].w[2] = 0;
            free_ctb_check(c);
        }
        var_inst* stop = nullptr;
        rsrc_inst* pattr = nullptr;
        uint32_t stops = 0, pattrs = 0;
        if (ctb* r = reg_unreg_event(client.s, reg_id, &stop, &stops, &pattr, &pattrs)) {
            ASSERT_EQ(reg, r);
            r->flags &= ~kCtbRegistered;
            r->outstanding = 0;
            r->client = nullptr;
            free_ctb_check(r);
        }
    }
    reg_unreg_event_all(client.s);
    cls->rm->flags = rm_flags;
    cls->self.bind_flags = bind_flags;
}
