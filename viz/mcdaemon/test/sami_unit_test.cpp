// Select-and-monitor records and match-set changes in one process: the
// records and their counters, the manager's 0x2008 as a table of cases
// (changes mapped to report types, every malformed form a protocol-error
// result that changes nothing), and the 0x4023/0x4024 bodies byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "mcd_parts.h"
#include "mcd_peer.h"
#include "mcd_sami.h"
#include "qv/coding.h"
#include "unit_support.h"

namespace {

std::vector<std::string> applied;
void record_apply(sami* r, const uint8_t*, uint32_t count, uint32_t type, uint32_t error) {
    applied.push_back(std::to_string(r->reg_index) + ":" + std::to_string(type) + ":" +
                      std::to_string(count) + ":" + std::to_string(error));
}

// Class 12 served by one manager, class 13 by another.
class MatchSets : public LeavesNothing {
  protected:
    void SetUp() override {
        LeavesNothing::SetUp();
        saved_ = rsrc_class_ctrl_ptrs;
        saved_max_ = CDB_max_class_id;
        rm_.name = "SamiRM";
        other_.name = "Other";
        a_.head.class_id = 12;
        a_.rm = &rm_;
        // Undefine notices also reach the class's handle table.
        rst_init(&a_.elements, 0);
        b_.head.class_id = 13;
        b_.rm = &other_;
        ptrs_[12] = &a_;
        ptrs_[13] = &b_;
        rsrc_class_ctrl_ptrs = ptrs_;
        CDB_max_class_id = 13;
        saved_apply_ = sami_apply_fn;
        sami_apply_fn = record_apply;
        applied.clear();
    }
    void TearDown() override {
        while (a_.sami_ring != nullptr) sami_remove_record(static_cast<sami*>(a_.sami_ring));
        end_left();
        rsrc_class_ctrl_ptrs = saved_;
        CDB_max_class_id = saved_max_;
        sami_apply_fn = saved_apply_;
        EXPECT_EQ(std::vector<std::string>{}, broken_counts());
    }
    // A 0x2008 for class `cls` with target `target`, a handle of `hclass`
    // and the entries {index, sequence, change}; `count` overrides theirs.
    static std::vector<uint8_t> change(uint16_t target, uint16_t cls, uint16_t hclass,
                                       std::vector<std::array<uint32_t, 3>> entries,
                                       int64_t count = -1) {
        std::vector<uint8_t> p(48 + 12 * entries.size(), 0);
        qv::put_le32(p.data(), 0x01000000u | static_cast<uint32_t>(p.size()));
        qv::put_le16(p.data() + 4, 0x2008);
        qv::put_le16(p.data() + 8, target);
        qv::put_le16(p.data() + 12, cls);
        qv::put_le16(p.data() + 20, hclass);
        qv::put_le32(p.data() + 40, count >= 0 ? static_cast<uint32_t>(count)
                                               : static_cast<uint32_t>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i)
            for (int w = 0; w < 3; ++w) qv::put_le32(p.data() + 48 + 12 * i + 4 * w, entries[i][w]);
        return p;
    }
    rsrc_mgr_ctrl rm_{}, other_{};
    rsrc_class_ctrl a_{}, b_{};
    rsrc_class_ctrl* ptrs_[14] = {};
    rsrc_class_ctrl** saved_ = nullptr;
    uint16_t saved_max_ = 0;
    void (*saved_apply_)(sami*, const uint8_t*, uint32_t, uint32_t, uint32_t) = nullptr;
};

TEST_F(MatchSets, RecordsAreFoundByRegistrationAndNodeAndCounted) {
    uint32_t made = daemon_cntrs[CNT_SAMI_CREATED], freed = daemon_cntrs[CNT_SAMI_FREED];
    sami* r1 = sami_make_record(&a_, 5, 50, kSamiNoKeepReg | 0x80, kSamiLocal, "Name==\"x\"");
    sami* r2 = sami_make_record(&a_, 5, 50, 0, 3, nullptr);
    sami* r3 = sami_make_record(&a_, 6, 60, kSamiRefresh, kSamiLocal, "");
    EXPECT_EQ(kSamiEye, r1->eye);
    EXPECT_EQ(kSamiNoKeepReg, r1->flags) << "only the command's flags are taken";
    EXPECT_STREQ("Name==\"x\"", r1->selection);
    EXPECT_NE(r1->seq, r2->seq);
    EXPECT_EQ(r1, sami_find_record(&a_, 5, 50, kSamiLocal));
    EXPECT_EQ(r2, sami_find_record(&a_, 5, 50, 3));
    EXPECT_EQ(r3, sami_find_record(&a_, 6, 60, kSamiLocal));
    EXPECT_EQ(nullptr, sami_find_record(&a_, 6, 61, kSamiLocal));
    EXPECT_EQ(nullptr, sami_find_record(&b_, 5, 50, kSamiLocal));
    sami_remove_record(r1);
    EXPECT_EQ(nullptr, sami_find_record(&a_, 5, 50, kSamiLocal));
    EXPECT_EQ(r3, sami_find_record(&a_, 6, 60, kSamiLocal));
    EXPECT_EQ(3u, daemon_cntrs[CNT_SAMI_CREATED] - made);
    EXPECT_EQ(1u, daemon_cntrs[CNT_SAMI_FREED] - freed);
}

// Change 1 is "assigned" (2), 2 "newly defined resources that match" (3), 0
// "no longer matches" (5); a bad change value, target, class or handle, or
// a count past the packet, is a protocol-error result and nothing is
// applied, not even the good entries before it.
TEST_F(MatchSets, ChangesMapToReportTypesAndMalformedOnesChangeNothing) {
    sami* r = sami_make_record(&a_, 7, 70, 0, kSamiLocal, "x");
    sami_make_record(&a_, 8, 80, 0, kSamiLocal, "y");
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        int result;
        std::vector<std::string> applied;
    } cases[] = {
        {"three changes",
         change(2, 12, 12, {{7, 70, 1}, {8, 80, 2}, {7, 70, 0}}),
         0,
         {"7:2:1:0", "8:3:1:0", "7:5:1:0"}},
        {"no record of that sequence", change(2, 12, 12, {{7, 71, 1}}), 0, {}},
        {"no entries", change(2, 12, 12, {}), 0, {}},
        {"change 3", change(2, 12, 12, {{7, 70, 1}, {7, 70, 3}}), 108, {}},
        {"target 0", change(0, 12, 12, {{7, 70, 1}}), 101, {}},
        {"class of another manager", change(2, 13, 13, {{7, 70, 1}}), 102, {}},
        {"class out of range", change(2, 99, 99, {{7, 70, 1}}), 102, {}},
        {"handle of another class", change(2, 12, 13, {{7, 70, 1}}), 106, {}},
        {"count past the packet", change(2, 12, 12, {{7, 70, 1}}, 1000000), 2, {}},
        {"count 2^32 - 1", change(2, 12, 12, {{7, 70, 1}}, 0xffffffff), 2, {}},
    };
    for (const Case& c : cases) {
        applied.clear();
        EXPECT_EQ(c.result,
                  viz_process_notify(&rm_, c.packet.data(), static_cast<uint32_t>(c.packet.size())))
            << c.what;
        EXPECT_EQ(c.applied, applied) << c.what;
    }
    EXPECT_TRUE(r->flags & kSamiActive);

    // Resources undefined: every record of the class hears of them (type 5).
    applied.clear();
    std::vector<uint8_t> undef(20 + 8 + 40, 0);
    qv::put_le32(undef.data(), 0x01000000u | static_cast<uint32_t>(undef.size()));
    qv::put_le16(undef.data() + 4, 0x2003);
    qv::put_le16(undef.data() + 8, 2);
    qv::put_le16(undef.data() + 12, 12);
    qv::put_le32(undef.data() + 20, 2);
    qv::put_le16(undef.data() + 24, 12);
    qv::put_le16(undef.data() + 44, 12);
    EXPECT_EQ(0, viz_process_notify(&rm_, undef.data(), static_cast<uint32_t>(undef.size())));
    EXPECT_EQ((std::vector<std::string>{"7:5:2:0", "8:5:2:0"}), applied);
}

// The manager's first answer: a held end command runs after it (queued for
// local routing); a record marked for removal goes, stopping monitoring; a
// reconnect restarts the others as refreshes (0x4023, mode 3 without
// KEEP_REG), not those failed for good.
TEST_F(MatchSets, HeldCommandsRunAfterTheFirstAnswerAndReconnectsRefresh) {
    routing_queue = CtbQueue{};
    if (daemon_locale_info == nullptr) init_locale_info();
    sami* r = sami_make_record(&a_, 7, 70, kSamiNoKeepReg, kSamiLocal, "x");
    ctb* end = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, 0);
    EXPECT_EQ(0, sami_end_or_hold(r, end));
    EXPECT_EQ(end, r->pending);
    sami_match_rsp(&a_, 7, 70, nullptr, 0, kMatchInitial, 0);
    EXPECT_TRUE(r->flags & kSamiActive);
    EXPECT_EQ(nullptr, r->pending);
    ASSERT_EQ(end, routing_queue.head);
    EXPECT_TRUE(end->flags & 0x20);
    routing_queue = CtbQueue{};
    free_ctb_check(end);

    sami* gone = sami_make_record(&a_, 8, 80, 0, kSamiLocal, "y");
    gone->flags |= kSamiRemoveOnAnswer;
    sami_match_rsp(&a_, 8, 80, nullptr, 0, kMatchInitial, 0);
    EXPECT_EQ(nullptr, sami_find_record(&a_, 8, 80, kSamiLocal));
    ASSERT_NE(nullptr, routing_queue.head) << "its monitoring stopped";
    EXPECT_EQ(nullptr, routing_queue.head->rt_next);
    routing_queue = CtbQueue{};

    sami* moved = sami_make_record(&a_, 9, 90, 0, kSamiLocal, "z");
    sami_match_rsp(&a_, 9, 90, nullptr, 0, kMatchInitial, 4);
    EXPECT_TRUE(moved->flags & kSamiFailedForGood);
    EXPECT_EQ((std::vector<std::string>{"9:1:0:4"}), applied);
    sami_re_enable_notification(&a_);
    EXPECT_EQ(kSamiNoKeepReg | kSamiRefresh, r->flags);
    ASSERT_NE(nullptr, routing_queue.head);
    EXPECT_EQ(nullptr, routing_queue.head->rt_next) << "only the record not failed for good";
    EXPECT_TRUE(routing_queue.head->flags & 0x00400000) << "a refresh";
    for (ctb* c = routing_queue.head; c != nullptr;) {
        ctb* n = c->rt_next;
        free_ctb_check(c);
        c = n;
    }
    routing_queue = CtbQueue{};
}

namespace {

// The daemon's own select-and-monitor command (kind 6, or 7 to end) for
// registration 7/70 of class 12, as the registration part makes it.
ctb* sami_cmd(uint8_t kind, uint32_t mode, const uint32_t* identity = nullptr) {
    if (daemon_locale_info == nullptr) init_locale_info();
    ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, identity, 0x2);
    c->kind = kind;
    c->class_index = 12;
    c->cmd_count = 1;
    c->outstanding = 1;
    const char* sel = kind == kCmdKindSami ? "Name == \"a\"" : nullptr;
    const uint32_t len = sami_cmd_len(sel != nullptr ? 11 : 0);
    put_sami_cmd(mcp_get_next_cmd_buf(c, len, 1), len, 7, 70, mode, sel);
    return c;
}

// What the routing queue got since the last call, as "CODE" or "CODE r"
// (a refresh), the ctbs freed.
std::vector<std::string> drain_routing_queue() {
    std::vector<std::string> out;
    for (ctb* c = routing_queue.head; c != nullptr;) {
        ctb* next = c->rt_next;
        const auto* body = static_cast<const uint8_t*>(c->cmd_list->e[1].buf);
        out.push_back(std::to_string(qv::get_le16(body + 4)) +
                      ((c->flags & kCtbRefreshCmd) ? " r" : ""));
        c->outstanding = 0;
        free_ctb_check(c);
        c = next;
    }
    routing_queue = CtbQueue{};
    return out;
}

bool alive(uint16_t index) { return ptr_for_index(ctb_index_table, index) != nullptr; }

}  // namespace

// Kinds 6 and 7 on the record of their registration: a new one starts its
// match set; an update replaces an answered record (stopping it when
// active) but not one failed for good; an end stops and removes; while the
// manager has not answered both wait on the record.
TEST_F(MatchSets, SelectAndMonitorCommandsMakeReplaceHoldAndEndRecords) {
    enum Start { kNone, kWaiting, kActive, kFailed, kGone };
    const std::string start = std::to_string(0x4023), stop = std::to_string(0x4024);
    const struct {
        const char* name;
        Start before;
        uint8_t kind;
        uint32_t mode;
        std::vector<std::string> sent;
        bool held;
        int after;  // flags of the record then, -1 none
        bool same;  // the record from before
    } cases[] = {
        {"a plain command makes a record",
         kNone,
         kCmdKindSami,
         0x1,
         {start},
         false,
         kSamiNoKeepReg,
         false},
        {"an update without a record makes one",
         kNone,
         kCmdKindSami,
         0x3,
         {start + " r"},
         false,
         kSamiNoKeepReg | kSamiRefresh,
         false},
        {"an update replaces an active record",
         kActive,
         kCmdKindSami,
         0x2,
         {stop, start + " r"},
         false,
         kSamiRefresh,
         false},
        {"an update replaces a failed record",
         kFailed,
         kCmdKindSami,
         0x2,
         {start + " r"},
         false,
         kSamiRefresh,
         false},
        {"an update leaves one failed for good",
         kGone,
         kCmdKindSami,
         0x2,
         {},
         false,
         kSamiFailed | kSamiFailedForGood,
         true},
        {"an update waits for the first answer", kWaiting, kCmdKindSami, 0x2, {}, true, 0, true},
        {"an end stops an active record", kActive, kCmdKindUnsami, 0x1, {stop}, false, -1, false},
        {"an end removes a failed record", kFailed, kCmdKindUnsami, 0x1, {}, false, -1, false},
        {"an end waits for the first answer", kWaiting, kCmdKindUnsami, 0x1, {}, true, 0, true},
        {"an end without a record", kNone, kCmdKindUnsami, 0x1, {}, false, -1, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        routing_queue = CtbQueue{};
        sami* before = nullptr;
        uint32_t before_seq = 0;  // a new record may take the old one's memory
        if (k.before != kNone) {
            before = sami_make_record(&a_, 7, 70, 0, kSamiLocal, "Name == \"a\"");
            before->flags |= k.before == kActive   ? kSamiActive
                             : k.before == kFailed ? kSamiFailed
                             : k.before == kGone   ? kSamiFailed | kSamiFailedForGood
                                                   : 0;
            before_seq = before->seq;
        }
        ctb* c = sami_cmd(k.kind, k.mode);
        const uint16_t index = static_cast<uint16_t>(c->index);
        if (k.kind == kCmdKindSami) {
            cmd_sami(c);
        } else {
            cmd_unsami(c);
        }
        EXPECT_EQ(k.sent, drain_routing_queue());
        EXPECT_EQ(k.held, alive(index));
        sami* after = sami_find_record(&a_, 7, 70, kSamiLocal);
        if (k.after < 0) {
            EXPECT_EQ(nullptr, after);
            continue;
        }
        ASSERT_NE(nullptr, after);
        EXPECT_EQ(k.after, after->flags);
        EXPECT_EQ(k.same, before != nullptr && after->seq == before_seq);
        EXPECT_EQ(k.held ? c : nullptr, after->pending);
        if (k.held) {
            after->pending = nullptr;
            c->outstanding = 0;
            free_ctb_check(c);
        }
        sami_remove_record(after);
    }
}

// A command held on a waiting record gives way to the next (freed), and
// the last runs after the manager's first answer: an end then stops the
// match set and removes the record.  The match-set start carries the
// registration's user (its access is checked as an enumerate's).
TEST_F(MatchSets, AHeldEndRunsAfterTheFirstAnswerAndTheStartCarriesTheUser) {
    routing_queue = CtbQueue{};
    uint32_t* user = make_identity_record("qvtest1@nodeA", nullptr);
    ctb* first = sami_cmd(kCmdKindSami, 0x1, user);
    cmd_sami(first);
    ASSERT_NE(nullptr, routing_queue.head);
    ctb* match_start = routing_queue.head;
    ASSERT_NE(nullptr, match_start->identity);
    EXPECT_EQ(0, std::memcmp(user, match_start->identity, user[0]));
    EXPECT_EQ(9u, ctb_slot_row(match_start->slots[0])) << "the enumerate row";
    EXPECT_EQ(70u, match_start->parent_seq);
    EXPECT_EQ((std::vector<std::string>{std::to_string(0x4023)}), drain_routing_queue());
    std::free(user);

    ctb* update = sami_cmd(kCmdKindSami, 0x3);
    const uint16_t update_index = static_cast<uint16_t>(update->index);
    cmd_sami(update);
    ctb* end = sami_cmd(kCmdKindUnsami, 0x1);
    cmd_unsami(end);
    EXPECT_FALSE(alive(update_index)) << "given way to the end";
    sami* r = sami_find_record(&a_, 7, 70, kSamiLocal);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(end, r->pending);
    sami_match_rsp(&a_, 7, 70, nullptr, 0, kMatchInitial, 0);
    ASSERT_EQ(end, routing_queue.head) << "queued to run here";
    routing_queue = CtbQueue{};
    const uint16_t end_index = static_cast<uint16_t>(end->index);
    cmd_unsami(end);
    EXPECT_FALSE(alive(end_index));
    EXPECT_EQ(nullptr, sami_find_record(&a_, 7, 70, kSamiLocal));
    EXPECT_EQ((std::vector<std::string>{std::to_string(0x4024)}), drain_routing_queue());
}

// Kinds 6 and 7: 18 bytes before the selection, the selection with its NUL
// inside the length for every selection length; 24 bytes without one.
TEST(MatchSetBodies, SelectAndMonitorCommandsHoldTheirSelection) {
    EXPECT_EQ(24u, sami_cmd_len(0));
    for (uint32_t n = 1; n < 40; ++n) {
        SCOPED_TRACE(n);
        const uint32_t len = sami_cmd_len(n);
        EXPECT_EQ(0u, len % 8);
        EXPECT_GE(len, kSamiCmdHead + n + 1);
        EXPECT_LT(len, kSamiCmdHead + n + 1 + 8);
    }
    const char sel[] = "Op == 1";  // 7 bytes
    std::vector<uint8_t> body(sami_cmd_len(7), 0xee);
    put_sami_cmd(body.data(), static_cast<uint32_t>(body.size()), 0x11223344, 0x55667788, 0x3, sel);
    const std::vector<uint8_t> want = {32,   0,   0,   0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66,
                                       0x55, 3,   0,   0, 0,    7,    0,    'O',  'p',  ' ',  '=',
                                       '=',  ' ', '1', 0, 0,    0,    0,    0,    0,    0};
    EXPECT_EQ(want, body);
}

// 0x4023: length (selection + 31) rounded down to 8, the registration's
// index and sequence as two u32 words, the mode, the selection with its
// NUL; 0x4024: 16 bytes.
TEST(MatchSetBodies, StartAndStopAreByteExact) {
    const char sel[] = "Name == \"a\"";  // 11 bytes
    ASSERT_EQ(40u, match_set_start_len(11));
    EXPECT_EQ(24u, match_set_start_len(0));
    std::vector<uint8_t> body(40, 0xee);
    put_match_set_start(body.data(), 40, 0x11223344, 0x55667788, 3, sel);
    std::vector<uint8_t> want = {40,   0,    0,    0,    0x23, 0x40, 0, 0, 0x44, 0x33,
                                 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 3, 0, 0,    0};
    want.insert(want.end(), sel, sel + 11);
    want.resize(40, 0);
    EXPECT_EQ(want, body);
    std::vector<uint8_t> stop(16, 0xee);
    put_match_set_stop(stop.data(), 9, 10);
    EXPECT_EQ((std::vector<uint8_t>{16, 0, 0, 0, 0x24, 0x40, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0}), stop);
}

// A report for a peer: 450 handles in fragments of 200, 200 and 50, the
// first with the 24-byte data (node id as two words, low first); an empty
// report is one fragment; an error carries its text and no handles.
TEST(SamiResponses, FragmentsOf200HandlesAndTheFirstCarriesTheData) {
    std::vector<uint8_t> handles(450 * 20);
    for (size_t i = 0; i < handles.size(); ++i) handles[i] = static_cast<uint8_t>(i / 20);
    SamiReport r{0, 7, 70, kMatchAssigned, 0x1122334455667788ull, nullptr};
    auto f = sami_rsp_fragments(r, handles.data(), 450, 9, 4);
    ASSERT_EQ(3u, f.size());
    const uint32_t want_n[] = {200, 200, 50};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint8_t* p = f[i].data();
        EXPECT_EQ((std::vector<uint8_t>{1, 2, 1, 3}), std::vector<uint8_t>(p, p + 4));
        EXPECT_EQ(9u, qv::get_le32(p + 4));
        EXPECT_EQ(4u, qv::get_le32(p + 16));
        EXPECT_EQ(i + 1, qv::get_le16(p + 20));
        EXPECT_EQ(3u, qv::get_le16(p + 22));
        EXPECT_EQ(i == 0 ? 24u : 0u, qv::get_le32(p + 24));
        EXPECT_EQ(i == 0 ? 72u : 48u, qv::get_le16(p + 28));
        EXPECT_EQ(want_n[i], qv::get_le16(p + 30));
        EXPECT_EQ((i == 0 ? 72u : 48u) + 20 * want_n[i], f[i].size());
        // The fragment's first handle is the 200 i-th.
        EXPECT_EQ(static_cast<uint8_t>(200 * i), p[i == 0 ? 72 : 48]);
    }
    const uint8_t* d = f[0].data() + 48;
    EXPECT_EQ(0u, qv::get_le32(d));
    EXPECT_EQ(7u, qv::get_le32(d + 4));
    EXPECT_EQ(70u, qv::get_le32(d + 8));
    EXPECT_EQ(kMatchAssigned, qv::get_le32(d + 12));
    EXPECT_EQ(0x55667788u, qv::get_le32(d + 16));
    EXPECT_EQ(0x11223344u, qv::get_le32(d + 20));

    auto empty = sami_rsp_fragments(r, nullptr, 0, 9, 4);
    ASSERT_EQ(1u, empty.size());
    EXPECT_EQ(72u, empty[0].size());
    EXPECT_EQ(1u, qv::get_le16(empty[0].data() + 22));
    EXPECT_EQ(0u, qv::get_le16(empty[0].data() + 30));

    SamiReport e{3, 7, 70, kMatchInitial, 0, "denied"};
    auto err = sami_rsp_fragments(e, nullptr, 0, 9, 4);
    ASSERT_EQ(1u, err.size());
    EXPECT_EQ(48u + 24 + 7, err[0].size());
    EXPECT_EQ(31u, qv::get_le32(err[0].data() + 24));
    EXPECT_STREQ("denied", reinterpret_cast<const char*>(err[0].data() + 72));
    EXPECT_TRUE(sami_rsp_fragments(e, handles.data(), 1, 9, 4).empty());
    std::string long_text(4001, 'x');
    e.text = long_text.c_str();
    EXPECT_TRUE(sami_rsp_fragments(e, nullptr, 0, 9, 4).empty());
}

// ---- a peer's select-and-monitor, followed here ----------------------------------------

struct Sent {
    int domain;
    uint32_t node;
    uint8_t kind;
    uint32_t w[6];  // the select-and-monitor body
    uint16_t handles;
    std::vector<uint8_t> first_handle;
};

// What went to peers since the last call (one fragment each here).
std::vector<Sent> take_sent() {
    std::vector<Sent> out;
    for (const auto& q : peer_state.queue) {
        EXPECT_EQ(1u, q->frags.size());
        const uint8_t* f = q->frags[0].data();
        const PeerHdr h = peer_header(f);
        Sent s{q->domain, q->node, h.kind, {}, h.rh_count, {}};
        std::memcpy(s.w, f + kPeerHeaderSize, sizeof s.w);
        if (h.rh_count != 0) s.first_handle.assign(f + h.rh_offset, f + h.rh_offset + 20);
        out.push_back(s);
    }
    peer_state.queue.clear();
    return out;
}

// A peer's command as its pseudo-client carries it: the body as it came.
ctb* peer_sami_cmd(lccb* peer, uint8_t kind, uint32_t reg, const uint32_t* user, uint32_t msg,
                   bool cut = false, bool behind_empty_first = false) {
    const char* sel = kind == kCmdKindSami ? "Name == \"a\"" : nullptr;
    const uint32_t len = sami_cmd_len(sel != nullptr ? 11 : 0);
    ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, user, kCtbPeerBody);
    c->client = peer;
    c->kind = kind;
    c->class_index = 12;
    c->cmd_count = 1;
    c->outstanding = 1;
    c->orig_index = msg;
    c->orig_number = msg * 100;
    uint8_t* body = mcp_get_next_cmd_buf(c, len, 1);
    put_sami_cmd(body, len, reg, reg * 10, kSamiCmdNoKeepReg, sel);
    if (cut) qv::put_le16(body + 16, 200);  // a selection past the body
    if (behind_empty_first) return c;
    // Or the list's only entry.
    c->cmd_list->e[0] = c->cmd_list->e[1];
    c->cmd_list->e[1] = {};
    c->cmd_list->used = 1;
    return c;
}

// What the routing queue got: each command's code and its two key words.
std::vector<std::array<uint32_t, 3>> drain_keys() {
    std::vector<std::array<uint32_t, 3>> out;
    for (ctb* c = routing_queue.head; c != nullptr;) {
        ctb* next = c->rt_next;
        const auto* b = static_cast<const uint8_t*>(c->cmd_list->e[1].buf);
        out.push_back({qv::get_le16(b + 4), qv::get_le32(b + 8), qv::get_le32(b + 12)});
        c->outstanding = 0;
        free_ctb_check(c);
        c = next;
    }
    routing_queue = CtbQueue{};
    return out;
}

// A peer's select-and-monitor command is followed here for the peer: it
// first hears that the command came (type 7 naming its message), the record
// is the peer's (node and domain) and the manager knows it by the record's
// own index and sequence, never by the peer's registration numbers, which
// this daemon may use too.  The manager's reports go back whole: the
// registration's numbers, the type, this node's id and the handles; an
// undefine as type 5, an error without handles.  The peer's end stops the
// match set.  A command without a user (it would be checked with the
// daemon's rights) or whose selection runs past its body is dropped after
// the acknowledgement, and nothing is made.
TEST_F(MatchSets, APeersSelectAndMonitorIsFollowedForThePeer) {
    if (daemon_locale_info == nullptr) init_locale_info();
    init_misc();
    peer_state = PeerState{};
    routing_queue = CtbQueue{};
    lccb peer{};
    peer.eye = kLccbEye;
    peer.fd = -1;
    peer.node_number = 2;
    peer.domain = &cluster_domain_info[DOM_DD];
    uint32_t* user = make_identity_record("qvtest1@nodeB", nullptr);
    const uint32_t here_low = static_cast<uint32_t>(node_ID),
                   here_high = static_cast<uint32_t>(node_ID >> 32);

    cmd_sami(peer_sami_cmd(&peer, kCmdKindSami, 7, user, 5));
    std::vector<Sent> sent = take_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(DOM_DD, sent[0].domain);
    EXPECT_EQ(2u, sent[0].node);
    EXPECT_EQ(PEER_SAMI_RESPONSE, sent[0].kind);
    EXPECT_EQ((std::vector<uint32_t>{0, 5, 500, kSamiAck, 0, 0}),
              std::vector<uint32_t>(sent[0].w, sent[0].w + 6));
    sami* r = sami_find_record(&a_, 7, 70, 2, DOM_DD);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(nullptr, sami_find_record(&a_, 7, 70, kSamiLocal));
    EXPECT_EQ(nullptr, sami_find_record(&a_, 7, 70, 2, DOM_SR));
    EXPECT_EQ(kSamiNoKeepReg, r->flags);
    ASSERT_NE(nullptr, r->identity);
    EXPECT_EQ(0, std::memcmp(user, r->identity, user[0]));
    EXPECT_EQ((std::vector<std::array<uint32_t, 3>>{{0x4023, r->index, r->seq}}), drain_keys());

    std::vector<uint8_t> handles(40, 0);
    qv::put_le16(handles.data(), 12);
    qv::put_le16(handles.data() + 20, 12);
    handles[4] = 0xA1;
    sami_match_rsp(&a_, 7, 70, handles.data(), 2, kMatchInitial, 0);
    EXPECT_TRUE(take_sent().empty()) << "the peer's registration numbers name no record here";
    sami_match_rsp(&a_, r->index, r->seq, handles.data(), 2, kMatchInitial, 0);
    sent = take_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((std::vector<uint32_t>{0, 7, 70, kMatchInitial, here_low, here_high}),
              std::vector<uint32_t>(sent[0].w, sent[0].w + 6));
    EXPECT_EQ(2u, sent[0].handles);
    EXPECT_EQ(std::vector<uint8_t>(handles.begin(), handles.begin() + 20), sent[0].first_handle);
    EXPECT_TRUE(applied.empty()) << "nothing applied here";
    EXPECT_TRUE(r->flags & kSamiActive);

    sami_undefine_not(handles.data(), 1);
    sent = take_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(kMatchUnassigned, sent[0].w[3]);
    EXPECT_EQ(1u, sent[0].handles);

    // A second registration of the peer's whose match set fails (its body
    // behind an empty first entry, as a peer's may come too).
    cmd_sami(peer_sami_cmd(&peer, kCmdKindSami, 8, user, 6, false, true));
    take_sent();
    sami* r8 = sami_find_record(&a_, 8, 80, 2, DOM_DD);
    ASSERT_NE(nullptr, r8);
    drain_keys();
    sami_match_rsp(&a_, r8->index, r8->seq, handles.data(), 2, kMatchInitial, kSamiErrNoAccess);
    sent = take_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((std::vector<uint32_t>{kSamiErrNoAccess, 8, 80, kMatchInitial, 0, 0}),
              std::vector<uint32_t>(sent[0].w, sent[0].w + 6));
    EXPECT_EQ(0u, sent[0].handles) << "an error carries no handles";

    const uint32_t key_index = r->index, key_seq = r->seq;
    cmd_unsami(peer_sami_cmd(&peer, kCmdKindUnsami, 7, nullptr, 7));
    EXPECT_EQ(nullptr, sami_find_record(&a_, 7, 70, 2, DOM_DD));
    EXPECT_EQ((std::vector<std::array<uint32_t, 3>>{{0x4024, key_index, key_seq}}), drain_keys());
    EXPECT_TRUE(take_sent().empty());

    const uint32_t made = daemon_cntrs[CNT_SAMI_CREATED];
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "a selection past the body" : "no user");
        ctb* c = peer_sami_cmd(&peer, kCmdKindSami, 9, cut ? user : nullptr, 8, cut);
        const uint16_t index = static_cast<uint16_t>(c->index);
        cmd_sami(c);
        sent = take_sent();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(kSamiAck, sent[0].w[3]);
        EXPECT_FALSE(alive(index));
        EXPECT_TRUE(drain_keys().empty());
    }
    ctb* end = peer_sami_cmd(&peer, kCmdKindUnsami, 9, nullptr, 9, true);
    const uint16_t end_index = static_cast<uint16_t>(end->index);
    cmd_unsami(end);
    EXPECT_FALSE(alive(end_index));
    EXPECT_EQ(made, daemon_cntrs[CNT_SAMI_CREATED]);
    sami_remove_record(r8);
    std::free(user);
}

}  // namespace
