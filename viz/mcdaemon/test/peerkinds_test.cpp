// Peer commands of every kind a peer hub sends, as fragments from node 2
// through the transport's receiving path, the hub's dispatch, the routing
// pass and command processing as one loop turn runs them; what the hub
// answers the peer comes back as fragments on the transport's queue.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "mcd_peer.h"
#include "mcd_peerloss.h"
#include "mcd_sami.h"
#include "peer_support.h"
#include "unit_support.h"

void install_fake_prm();  // peer_test.cpp
bool peer_test_managed_node_2_up();

namespace {

using namespace peertest;

class PeerKinds : public ClassDatabase {
  protected:
    void SetUp() override {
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
    void send(const Cmd& c, uint16_t refresh = 0) {
        const std::vector<uint8_t> d = peer_command_data(c);
        const PeerMsgId id{PEER_COMMAND, ++number_, 0x77, 9, refresh};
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
                out.push_back("sami " + std::to_string(b.action));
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
    Cmd reg = cmd(1, 5, registration_record(kId), 0x8);
    struct Case {
        const char* what;
        Cmd c;
        // {"dropped"}: nothing made or answered; {"reject"}: the transport's
        // conversion refused it, nothing made.
        std::vector<std::string> sent;
        uint32_t regs;  // the peer's registrations after
    };
    const std::string denied_class_event = "0x20000031 0x40010 0";
    const std::vector<Case> cases = {
        {"a class registration: registered, its event says access is denied",
         reg,
         {denied_class_event},
         1},
        {"a query event record of 24 bytes", qevent(24), {"reject"}, 1},
        {"query event: answered, last", qevent(32), {"0x2000032 0x0 1"}, 1},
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
        {"select-and-monitor (no row, as the daemon's own): taken",
         sami(6, "Name == \"a\""),
         {},
         1},
        {"its end: taken", sami(7, nullptr), {}, 1},
        {"a partial unregistration whose entry names no command", punreg(1), {"dropped"}, 1},
        {"a partial unregistration of its registration: taken", punreg(0), {}, 1},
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
        send(k.c);
        const bool dropped = k.sent == std::vector<std::string>{"dropped"} ||
                             k.sent == std::vector<std::string>{"reject"};
        EXPECT_EQ(
            k.sent == std::vector<std::string>{"dropped"} ? std::vector<std::string>{} : k.sent,
            sent());
        ASSERT_NE(nullptr, peer());
        EXPECT_EQ(k.regs, peer()->reg_ctbs.count);
        // Only a registration stays; every other command is done with.
        EXPECT_EQ(0u, peer()->ctbs.count);
        if (dropped) {
            EXPECT_EQ(made, daemon_cntrs[CNT_CTB_CREATED]);
        } else {
            EXPECT_EQ(made + 1, daemon_cntrs[CNT_CTB_CREATED]);
            EXPECT_EQ(freed + (k.c.kind == 1 ? 0 : 1) + (k.c.kind == 8 ? 1 : 0),
                      daemon_cntrs[CNT_CTB_FREED]);
        }
    }
}
