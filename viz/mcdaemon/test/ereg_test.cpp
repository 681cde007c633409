// Event registrations in one process: the monitoring state of variable
// instances as one table, the session's registration table and its cap,
// widening a repeated registration, the evaluator's expression states and
// conditions, and the event notification byte for byte.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "mccommon/rm_proto.h"
#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "mcd_messages.h"
#include "mcd_parts.h"
#include "mcd_peer.h"
#include "mcd_peerloss.h"
#include "mcd_sami.h"
#include "mcd_shm.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"
#include "unit_support.h"

// Registrations are written with designated initializers naming only what
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The fixture's class database (unit_test.cpp), loaded once.
void unit_test_load_cdb();

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t get32(const uint8_t* p) { return qv::get_le32(p); }

// A session on one end of a socket pair with the client library's id layout.
struct Session {
    int sp[2] = {-1, -1};
    lccb* s = nullptr;
    explicit Session(uint16_t version = 19) {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
        s = static_cast<lccb*>(calloc(1, sizeof(lccb)));
        s->eye = kLccbEye;
        s->fd = sp[0];
        s->version = version;
        s->node_name = "nodeA";
        s->session_words[0] = 0xFFFF;
        s->session_words[1] = 16;
        s->session_words[2] = 0xFFFF;
        s->session_words[3] = 0;
    }
    ~Session() {
        reg_unreg_event_all(s);
        drain();
        free(s);
        response_queue = LccbQueue{};
        close(sp[0]);
        close(sp[1]);
    }
    // The responses completed so far, each as its bytes.
    std::vector<Bytes> drain() {
        if (s->rsp != nullptr) mcp_complete_response(s);
        std::vector<Bytes> out;
        for (xcb* x = s->out.first; x != nullptr;) {
            for (uint32_t i = 2; i < x->used; ++i) {
                const auto* b = static_cast<const uint8_t*>(x->e[i].buf);
                out.emplace_back(b, b + x->e[i].len);
            }
            xcb* next = x->next;
            free_xcb(x);
            x = next;
        }
        s->out = XcbQueue{};
        response_queue = LccbQueue{};
        s->flags &= ~kLccbOnResponseQ;
        return out;
    }
};

uint16_t class_id(const char* name) { return cdbi_get_class_id(name); }

uint16_t row_of(uint32_t code) {
    for (uint16_t r = 0; r < kCmdTableRows; ++r)
        if (cmd_vgf_funcs[r].code == code) return r;
    return 0xFFFF;
}

// A registration command as the format step leaves it.
struct Reg {
    uint32_t code = kCodeRegHandle;
    uint32_t id = 1;
    uint32_t opts = 0;
    char kind = 'd';
    uint32_t attr = 0;
    std::string expr;
    std::string rearm;
    std::vector<uint32_t> pattrs;
    const char* cls = "Test.A";
    uint32_t flags = 0;
};

ctb* make_reg(lccb* s, const Reg& r) {
    const uint32_t expr_at = 48 + 4 * static_cast<uint32_t>(r.pattrs.size());
    const uint32_t rearm_len = r.rearm.empty() ? 0 : static_cast<uint32_t>(r.rearm.size() + 1);
    const uint32_t len = (expr_at + r.expr.size() + 1 + rearm_len + 7) & ~7u;
    auto* rec = static_cast<uint8_t*>(calloc(1, len));
    qv::put_le32(rec, len);
    qv::put_le32(rec + kRegCode, r.code);
    qv::put_le32(rec + kRegCmdId, 0x100 + r.id);
    qv::put_le32(rec + kRegId, r.id);
    qv::put_le32(rec + kRegSeq, 77);
    qv::put_le32(rec + kRegOpts, r.opts);
    rec[kRegKind] = static_cast<uint8_t>(r.kind);
    qv::put_le32(rec + kRegAttr, r.attr);
    qv::put_le32(rec + kRegExprOff, expr_at);
    qv::put_le32(rec + kRegRearmOff,
                 r.rearm.empty() ? 0xFFFFFFFF : expr_at + static_cast<uint32_t>(r.expr.size() + 1));
    qv::put_le32(rec + kRegPattrCount, static_cast<uint32_t>(r.pattrs.size()));
    for (size_t i = 0; i < r.pattrs.size(); ++i) qv::put_le32(rec + 48 + 4 * i, r.pattrs[i]);
    std::memcpy(rec + expr_at, r.expr.c_str(), r.expr.size() + 1);
    if (!r.rearm.empty())
        std::memcpy(rec + expr_at + r.expr.size() + 1, r.rearm.c_str(), rearm_len);
    ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, r.flags);
    c->kind = 1;
    c->class_index = class_id(r.cls);
    if (r.code == kCodeRegClass) c->flags |= kCtbClassCmd;
    c->slots[0].w[0] = static_cast<uint32_t>(row_of(r.code)) << 16;
    c->slots[0].w[1] = 0x100 + r.id;
    alloc_cmd_list(c, rec, len, 1);
    c->client = s;
    ctb_ring_add(&s->reg_ctbs, c);
    return c;
}

class Registrations : public LeavesNothing {
  protected:
    static void SetUpTestSuite() {
        if (daemon_locale_info == nullptr) init_locale_info();
        unit_test_load_cdb();
    }
    void SetUp() override {
        LeavesNothing::SetUp();
        reg_limits = RegLimits{4096, 256, true};
    }
    void TearDown() override {
        LeavesNothing::TearDown();
        routing_queue = CtbQueue{};
        evgen_gettimeofday = [](struct timeval* tv, void*) { return gettimeofday(tv, nullptr); };
    }
};

// ---- monitoring state ---------------------------------------------------------

// One step of a variable instance's monitoring: the operation, its
// arguments, what it returns and the flags after it.
struct Step {
    char op;  // R/Q start for a registration/query, S/T stop, C start answer, D stop answer
    uint32_t error;
    int state;
    int ret;
    uint16_t flags;
};
struct Machine {
    const char* what;
    uint16_t initial;
    std::vector<Step> steps;
};

int apply(var_inst* vi, const Step& s) {
    switch (s.op) {
        case 'R':
        case 'Q':
            return inst_request_monitor_var(vi, s.op == 'R' ? 'r' : 'q');
        case 'S':
        case 'T':
            return inst_request_stop_monitor_var(vi, s.op == 'S' ? 'r' : 'q');
        case 'C':
            return inst_complete_monitor_var(vi, 0x40, s.error, s.state);
        default:
            return inst_complete_stop_monitor_var(vi, s.error);
    }
}

TEST_F(Registrations, MonitoringStateMachine) {
    const std::vector<Machine> table = {
        {"start, answered", 0x0001, {{'R', 0, 0, 2, 0x0241}, {'C', 0, 1, 0, 0x0011}}},
        {"answered without data yet", 0x0001, {{'R', 0, 0, 2, 0x0241}, {'C', 0, 2, 0, 0x2011}}},
        {"a query joins a pending start",
         0x0001,
         {{'R', 0, 0, 2, 0x0241}, {'Q', 0, 0, 1, 0x02C1}, {'C', 0, 1, 0, 0x0031}}},
        {"a query joins a started one", 0x0011, {{'Q', 0, 0, 0, 0x0031}, {'S', 0, 0, 0, 0x0021}}},
        {"start refused: not supported", 0x0241, {{'C', 0x10015, 0, 0, 0x0801}}},
        {"start refused: moved", 0x0241, {{'C', 0x20002, 0, 0, 0x1001}}},
        {"start refused: undefined", 0x0241, {{'C', 0x1000A, 0, 0, 0x0009}}},
        {"last user stops", 0x0011, {{'S', 0, 0, 2, 0x0501}, {'D', 0, 0, 0, 0x0001}}},
        {"a stop crossing a start waits for its answer",
         0x0001,
         {{'R', 0, 0, 2, 0x0241},
          {'S', 0, 0, 1, 0x0301},
          {'C', 0, 1, 1, 0x0501},
          {'D', 0, 0, 0, 0x0001}}},
        {"a start crossing a stop waits for its answer",
         0x0011,
         {{'S', 0, 0, 2, 0x0501},
          {'R', 0, 0, 1, 0x0441},
          {'D', 0, 0, 1, 0x0241},
          {'C', 0, 1, 0, 0x0011}}},
        {"stop answered with an error",
         0x0011,
         {{'S', 0, 0, 2, 0x0501}, {'D', 0x1000A, 0, 0, 0x0009}}},
        {"stale, not supported and undefined start nothing", 0x0002, {{'R', 0, 0, 0, 0x0002}}},
        {"not supported", 0x0800, {{'R', 0, 0, 0, 0x0800}, {'S', 0, 0, 0, 0x0800}}},
        {"moved stops nothing", 0x1011, {{'S', 0, 0, 0, 0x1011}}},
        {"undefined without this user's bit", 0x0028, {{'S', 0, 0, 0, 0x0028}}},
        {"undefined with it", 0x0018, {{'S', 0, 0, 2, 0x0508}}},
    };
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[class_id("Test.A")];
    for (const Machine& m : table) {
        rhcb element{};
        rsrc_inst* ri = inst_get_rsrc_inst(rc, 'd', &element);
        var_inst* vi = inst_find_var_inst(ri, 0);
        vi->flags = m.initial;
        for (size_t i = 0; i < m.steps.size(); ++i) {
            const Step& s = m.steps[i];
            EXPECT_EQ(s.ret, apply(vi, s)) << m.what << ", step " << i;
            EXPECT_EQ(s.flags, vi->flags)
                << m.what << ", step " << i << std::hex << " 0x" << vi->flags;
        }
        if (std::string(m.what) == "start refused: undefined") {
            EXPECT_EQ(kRhUndefined, element.flags);
        }
        vi->flags = 0;
        inst_free_rsrc_inst(ri);
        EXPECT_EQ(nullptr, rh_get_inst(&element));
        EXPECT_EQ(0, element.refs);
    }
}

TEST_F(Registrations, NewInstancesStartFromTheirElement) {
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[class_id("Test.A")];
    struct Case {
        uint16_t element;
        uint32_t index;
        uint16_t flags;
    };
    for (const Case& k : std::vector<Case>{{0, 0, kViNoValue},
                                           {kRhRmGone, 0, kViStale},
                                           {kRhUndefined, 1, kViUndefined},
                                           {kRhStale, 2, kViUndefined},
                                           {0, 40, kViNotSupported},
                                           {kRhRmGone, 40, kViStale | kViNotSupported}}) {
        rhcb element{};
        element.flags = k.element;
        rsrc_inst* ri = inst_get_rsrc_inst(rc, 'd', &element);
        var_inst* vi = inst_find_var_inst(ri, k.index);
        EXPECT_EQ(k.flags, vi->flags) << k.index << " " << k.element;
        EXPECT_EQ(vi, inst_find_var_inst(ri, k.index));
        if (k.index == 40) {
            EXPECT_STREQ("locally_undefined_attribute", vi->def->name);
            EXPECT_EQ(kDummyAttrId, vi->def->attr_id);
            EXPECT_TRUE(inst_avail(ri, 40));
            EXPECT_EQ(41u, ri->var_count);
        }
        inst_free_rsrc_inst(ri);
    }
}

// ---- the registration table ------------------------------------------------------

TEST_F(Registrations, TableRowsGrowByColumnPlus8AndRepeatedIdsWiden) {
    Session p;
    ced* e = nullptr;
    ctb* a = make_reg(p.s, {.id = 0x30000, .expr = "OpState == 1"});
    EXPECT_EQ(1, reg_check_for_prior_reg(a, reg_record(a)));
    ASSERT_EQ(0u, reg_register(a, reg_record(a), &e));
    EXPECT_EQ(4u, reg_table_rows(p.s));
    EXPECT_EQ(8u, reg_table_slots(p.s, 3));
    EXPECT_EQ(0u, reg_table_slots(p.s, 2));
    ctb* b = make_reg(p.s, {.id = 0x30009, .expr = "OpState == 1"});
    ASSERT_EQ(0u, reg_register(b, reg_record(b), &e));
    EXPECT_EQ(17u, reg_table_slots(p.s, 3));
    EXPECT_EQ(a, reg_get_reg_ctb(p.s, 0x30000, 0));
    EXPECT_EQ(b, reg_get_reg_ctb(p.s, 0x30009, 0));
    EXPECT_EQ(nullptr, reg_get_reg_ctb(p.s, 0x30001, 0));
    EXPECT_EQ(nullptr, reg_get_reg_ctb(p.s, 0x50000, 0));

    // The same id again: its handles join the first registration, which
    // goes on the routing queue; the second command only needs answering.
    rhcb* h = elements(3);
    auto list = [&](ctb* c, std::initializer_list<int> which) {
        rhcl* l = alloc_rhcl(static_cast<uint32_t>(which.size()));
        for (int i : which) {
            l->e[l->count++].cb = &h[i];
            ++h[i].refs;
        }
        c->lists[0] = l;
    };
    list(a, {0});
    ctb* again = make_reg(p.s, {.id = 0x30000, .expr = "OpState == 1"});
    list(again, {1, 2});
    EXPECT_EQ(0, reg_check_for_prior_reg(again, reg_record(again)));
    const auto* widened = static_cast<const rhcl*>(a->lists[0]);
    ASSERT_EQ(3u, widened->count);
    EXPECT_EQ(&h[2], widened->e[2].cb);
    EXPECT_EQ(0u, static_cast<const rhcl*>(again->lists[0])->count);
    EXPECT_EQ(a, routing_queue.head);
    EXPECT_TRUE(a->flags & kCtbOnRoutingQ);
    ctb_ring_remove(again);
    again->client = nullptr;
    EXPECT_EQ(1, free_ctb_check(again));
    EXPECT_EQ(1, h[1].refs);  // the reference moved with the entry

    // A subdivided class registration is never widened: a used id is
    // refused, the daemon goes on.
    ctb* cls = make_reg(p.s, {.code = kCodeRegClass,
                              .id = 0x30009,
                              .kind = 'D',
                              .expr = "Pulse",
                              .cls = "Test.B",
                              .flags = kCtbSubdivided});
    EXPECT_EQ(kErrRegIdInUse, reg_register(cls, reg_record(cls), &e));
    ASSERT_NE(nullptr, e);
    mcp_free_ced(e);
    EXPECT_EQ(b, reg_get_reg_ctb(p.s, 0x30009, 0));
    ctb_ring_remove(cls);
    cls->client = nullptr;
    EXPECT_EQ(1, free_ctb_check(cls));
    a->lists[0] = nullptr;
    free_rhcl(const_cast<rhcl*>(widened));
}

TEST_F(Registrations, SeventyThousandIdsStopAtTheCap) {
    Session p;
    const uint32_t before = daemon_cntrs[CNT_EVENTS_REG];
    uint32_t refused = 0;
    ced* last = nullptr;
    for (uint32_t id = 0; id < 70000; ++id) {
        ctb* c = make_reg(p.s, {.id = id, .expr = "OpState == 1"});
        ced* e = nullptr;
        if (reg_register(c, reg_record(c), &e) == kErrRegTableFull) {
            ++refused;
            mcp_free_ced(last);
            last = e;
            ctb_ring_remove(c);
            c->client = nullptr;
            free_ctb_check(c);
        }
    }
    // Columns 0-255 of rows 0 and 1 are taken; the rest is refused.
    EXPECT_EQ(512u, daemon_cntrs[CNT_EVENTS_REG] - before);
    EXPECT_EQ(70000u - 512u, refused);
    EXPECT_EQ(2u, reg_table_rows(p.s));
    EXPECT_LE(reg_table_slots(p.s, 0), 256u + 8u);
    EXPECT_LE(reg_table_slots(p.s, 1), 256u + 8u);
    ASSERT_NE(nullptr, last);
    Session q;
    uint8_t* r = mcp_rsp_common(q.s, 4, 1, 1, 56, kErrRegTableFull, nullptr, last, nullptr);
    EXPECT_STREQ(
        "2610-434 The registration ID %1$d is beyond the %2$d rows of %3$d registration IDs "
        "a session may hold.\n",
        reinterpret_cast<const char*>(r + get32(r + 40)));
    mcp_free_ced(last);
}

// ---- evaluation and notifications ---------------------------------------------------

struct Watch {
    rhcb element{};
    rsrc_inst* ri = nullptr;
    var_inst* vi = nullptr;
    ctb* c = nullptr;
    Watch(lccb* s, Reg r) {
        element.handle.header = 0x00010002;
        element.handle.id.id1 = 0xAABBCCDD;
        c = make_reg(s, r);
        ced* e = nullptr;
        EXPECT_EQ(0u, reg_register(c, reg_record(c), &e));
        rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[c->class_index];
        ri = inst_get_rsrc_inst(rc, r.kind, &element);
        vi = inst_find_var_inst(ri, 0);
    }
    ~Watch() {
        if (c != nullptr && c->ereg != nullptr) {
            var_inst* stop = nullptr;
            uint32_t n = 0;
            unlink_preds(static_cast<ereg*>(c->ereg), &stop, &n, nullptr, nullptr);
        }
        if (ri == nullptr) return;
        for (uint32_t i = 0; i < ri->var_count; ++i)
            if (ri->vars[i] != nullptr) ri->vars[i]->flags = 0;
        for (uint32_t i = 0; i < ri->cache_size; ++i)
            if (ri->cache[i] != nullptr) ri->cache[i]->flags = 0;
        inst_free_rsrc_inst(ri);
    }
    // Joins the registration and answers its start with `value`.
    void start(uint32_t value) {
        var_inst* start = nullptr;
        uint32_t n = 0;
        reg_assgn_insts(c, &vi, 1, &start, &n);
        EXPECT_EQ(vi, start);
        EXPECT_EQ(1u, n);
        EXPECT_EQ(0, inst_complete_monitor_var(vi, 0, 0, 1));
        observe(value);
    }
    int observe(uint32_t value) {
        uint8_t v8[8] = {};
        qv::put_le32(v8, value);
        bool evaluate = false;
        EXPECT_EQ(0, do_dattr_obsv(vi, vi->def->data_type, v8, nullptr, 0, &evaluate));
        vi->work = nullptr;
        return evaluate ? evgen_eval(vi, -1, 0) : 0;
    }
};

// Test.A's Name cached as "abc" (in its protocol form) and State as 2 at a
// resource's instance; the Name entry, whose value the caller frees.
cached_pattr* cache_name_and_state(rsrc_inst* ri, uint32_t name_id, uint32_t state_id) {
    cached_pattr* name = inst_make_cached_pattr(ri, name_id);
    name->flags = kCpValid;
    name->pvalue = static_cast<uint8_t*>(malloc(12));
    std::memcpy(name->pvalue, "\x08\0\0\0\x04\0\0\0abc\0", 12);
    name->len = 12;
    cached_pattr* state = inst_make_cached_pattr(ri, state_id);
    state->flags = kCpValid;
    state->value.val_uint32 = 2;
    return name;
}

int fake_clock(struct timeval* tv, void*) {
    tv->tv_sec = static_cast<time_t>(0x100000005LL);  // after 2038 (and after 2106)
    tv->tv_usec = 250000;
    return 0;
}

// The notification of one value, byte for byte.
Bytes golden_event(uint32_t code, uint32_t flags, uint32_t value, bool node) {
    std::string strings = std::string("Test.A") + '\0';
    if (node) strings += std::string("nodeA") + '\0';
    const uint32_t attr_at = 128 + static_cast<uint32_t>(strings.size());
    strings += std::string("OpState") + '\0';
    const uint32_t size = (128 + static_cast<uint32_t>(strings.size()) + 7) & ~7u;
    Bytes b(size, 0);
    auto w = [&](uint32_t at, uint32_t v) { qv::put_le32(b.data() + at, v); };
    w(0, size);
    w(4, code);
    w(8, 0xFFFFFFFF);
    w(16, 5);
    w(20, 0xFFFFFFFF);  // no data area
    w(28, node ? 0xFFFFFFFF : 0);
    for (uint32_t at : {36u, 40u, 44u, 52u}) w(at, 0xFFFFFFFF);
    w(56, flags);
    w(60, 0x00010002);
    w(64, 0xAABBCCDD);
    w(80, 128);
    w(84, node ? 135 : 0);
    qv::put_le64(b.data() + 88, 0x100000005ull);
    w(96, 250000);
    w(100, 1);
    w(104, attr_at);
    w(108, 0);  // OpState's id
    w(112, QV_UINT32);
    w(120, value);
    std::memcpy(b.data() + 128, strings.data(), strings.size());
    return b;
}

TEST_F(Registrations, EventAndRearmExpressionsAlternate) {
    evgen_gettimeofday = fake_clock;
    for (uint16_t version : {19, 16}) {
        Session p(version);
        const bool node = version != 16;
        const uint32_t code = node ? kEvtResourceNode : kEvtResource;
        Watch w(
            p.s,
            {.id = 5, .opts = kRegOptsImmedEval, .expr = "OpState == 1", .rearm = "OpState == 0"});
        const uint32_t generated = daemon_cntrs[CNT_EVENTS_GENERATED];
        w.start(0);  // the start's answer: false, asked for at once
        std::vector<Bytes> got = p.drain();
        ASSERT_EQ(1u, got.size()) << version;
        EXPECT_EQ(golden_event(code, kEvExprFalse | kEvImmedEval, 0, node), got[0]) << version;
        EXPECT_EQ(1, w.observe(1));
        got = p.drain();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(golden_event(code, 0, 1, node), got[0]);
        EXPECT_EQ(1, w.vi->preds_head->state);
        EXPECT_EQ(0, w.observe(0));  // re-armed, without re-arm events
        EXPECT_EQ(0, w.vi->preds_head->state);
        EXPECT_EQ(0, w.observe(0));
        EXPECT_EQ(1, w.observe(1));
        EXPECT_EQ(generated + 3, daemon_cntrs[CNT_EVENTS_GENERATED]);
        // A query event: the flag, and the state is left as it is.
        w.vi->work = nullptr;
        EXPECT_EQ(1, evgen_eval(w.vi, static_cast<int32_t>(w.c->index & 0xFFFF), 1));
        got = p.drain();
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(node ? kEvRearm | kEvExprFalse | kEvQueryEvent : kEvRearm | kEvExprFalse,
                  get32(got[1].data() + kEvtFlags));
        EXPECT_EQ(1, w.vi->preds_head->state);
        inst_free_rsrc_inst(w.ri);  // kept: still linked
        EXPECT_EQ(w.ri, rh_get_inst(&w.element));
        var_inst* stop = nullptr;
        rsrc_inst* pattr = nullptr;
        uint32_t stops = 0, pattrs = 0;
        EXPECT_EQ(w.c, reg_unreg_event(p.s, 5, &stop, &stops, &pattr, &pattrs));
        EXPECT_EQ(w.vi, stop);
        EXPECT_EQ(1u, stops);
        EXPECT_EQ(nullptr, reg_get_reg_ctb(p.s, 5, 0));
        EXPECT_EQ(0, inst_complete_stop_monitor_var(w.vi, 0));
        w.c->flags &= ~kCtbRegistered;
        ctb_ring_remove(w.c);
        EXPECT_EQ(1, free_ctb_check(w.c));
        inst_free_rsrc_inst(w.ri);
        EXPECT_EQ(nullptr, rh_get_inst(&w.element));
        w.c = nullptr;
        w.ri = nullptr;
    }
}

TEST_F(Registrations, RearmEventsAreSentWhenAskedFor) {
    Session p;
    Watch w(p.s,
            {.id = 6, .opts = kRegOptsRearmEvent, .expr = "OpState == 1", .rearm = "OpState == 0"});
    w.start(0);  // false, not asked for at once: nothing
    EXPECT_TRUE(p.drain().empty());
    EXPECT_EQ(1, w.observe(1));
    EXPECT_EQ(1, w.observe(0));
    std::vector<Bytes> got = p.drain();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0u, get32(got[0].data() + kEvtFlags));
    EXPECT_EQ(kEvRearm, get32(got[1].data() + kEvtFlags));
}

// Each instance condition as the client sees it: error, message, flags and
// whether the value is sent.
TEST_F(Registrations, InstanceConditionsBecomeErrorEvents) {
    struct Case {
        const char* what;
        uint16_t version;
        uint16_t element;
        uint16_t inst;
        uint16_t rsrc;
        uint32_t error;
        const char* text;
        uint32_t flags;
        uint32_t type;
    };
    const std::vector<Case> table = {
        {"not defined", 19, kRhStale, 0, 0, 0x40001, "2610-400 Resource not defined.\n", 0,
         QV_UINT32},
        {"undefined", 19, kRhUndefined, kViUndefined, 0, 0, nullptr, 0x60, QV_UINT32},
        {"undefined, version 16", 16, kRhUndefined, kViUndefined, 0, 0x40002,
         "2610-401 Resource has been undefined.\n", 0x20, QV_UINT32},
        {"moved elsewhere", 19, 0, 0, kRiRedirected, 0x40014,
         "2610-426 The specified resource or resource class is not currently available on node "
         "%1$s.\n",
         0, QV_UINT32},
        {"shared memory", 19, 0, kViShmDamaged, 0, 0x40003, "2610-402 Shared memory is damaged.\n",
         0, QV_UINT32},
        {"not supported", 19, 0, kViNotSupported, 0, 0x40012,
         "2610-420 The dynamic attribute is not supported.\n", 0, QV_NONE},
        {"stale", 19, 0, kViStale, 0, 0x40004, "2610-403 The resource is stale.\n", 0, QV_UINT32},
        {"no value yet", 19, 0, kViNoValue, 0, 0x40016,
         "2610-428 Monitoring of the resource has not yet started.\n", 0, QV_UINT32},
        {"no data", 19, 0, kViNoData | kViStartedReg, 0, 0x40019,
         "2610-433 Monitoring of the resource has started but no data is available.\n", 0, QV_NONE},
    };
    for (const Case& k : table) {
        Session p(k.version);
        Watch w(p.s, {.id = 9, .expr = "OpState == 1"});
        var_inst* start = nullptr;
        uint32_t n = 0;
        reg_assgn_insts(w.c, &w.vi, 1, &start, &n);
        inst_complete_monitor_var(w.vi, 0, 0, 1);
        w.vi->v[0].val_uint32 = 1;
        w.element.flags = k.element;
        w.vi->flags = k.inst;
        w.ri->flags = k.rsrc;
        w.vi->work = nullptr;
        EXPECT_EQ(1, evgen_eval(w.vi, -1, 0)) << k.what;
        std::vector<Bytes> got = p.drain();
        ASSERT_EQ(1u, got.size()) << k.what;
        const uint8_t* r = got[0].data();
        EXPECT_EQ(k.error, get32(r + kEvtError)) << k.what;
        EXPECT_EQ(k.flags, get32(r + kEvtFlags)) << k.what;
        EXPECT_EQ(k.type, get32(r + kEvtEntries + 8)) << k.what;
        if (k.text != nullptr) {
            EXPECT_STREQ(k.text, reinterpret_cast<const char*>(r + get32(r + 40))) << k.what;
        } else {
            EXPECT_EQ(0xFFFFFFFFu, get32(r + 40)) << k.what;
        }
        w.ri->flags = 0;
        w.element.flags = 0;
    }
}

TEST_F(Registrations, PersistentAttributesWithTheEventAndADeniedClient) {
    Session p;
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[class_id("Test.A")];
    uint32_t name_id = 0, state_id = 0;
    for (uint32_t i = 0; i < rc->head.counts[mccdb::kPattrRsrc]; ++i) {
        if (std::string(rc->rsrc_pattrs[i].name) == "Name") name_id = rc->rsrc_pattrs[i].attr_id;
        if (std::string(rc->rsrc_pattrs[i].name) == "State") state_id = rc->rsrc_pattrs[i].attr_id;
    }
    const uint32_t where_id = state_id + 1;
    Watch w(p.s, {.id = 11, .expr = "OpState == 1", .pattrs = {name_id, state_id, where_id}});
    cached_pattr* name = cache_name_and_state(w.ri, name_id, state_id);
    inst_make_cached_pattr(w.ri, where_id)->flags = kCpMissing;
    w.start(1);
    std::vector<Bytes> got = p.drain();
    ASSERT_EQ(1u, got.size());
    const uint8_t* r = got[0].data();
    // Three asked for, one missing: two entries after the dynamic one.
    EXPECT_EQ(3u, get32(r + kEvtCount));
    EXPECT_EQ(kEvMissingPattr, get32(r + kEvtFlags));
    const uint8_t* e1 = r + kEvtEntries + kEvtEntrySize;
    const uint8_t* e2 = e1 + kEvtEntrySize;
    EXPECT_EQ(name_id, get32(e1 + 4));
    EXPECT_EQ(static_cast<uint32_t>(QV_CHAR_PTR), get32(e1 + 8));
    EXPECT_EQ(state_id, get32(e2 + 4));
    EXPECT_EQ(static_cast<uint32_t>(QV_UINT32), get32(e2 + 8));
    EXPECT_EQ(2u, get32(e2 + 16));
    const uint32_t data_at = kEvtEntries + 3 * kEvtEntrySize;
    EXPECT_EQ(data_at, get32(r + kEvtDataOff));
    EXPECT_EQ(12u, get32(r + kEvtDataLen));
    EXPECT_EQ(0u, get32(e1 + 16));
    EXPECT_EQ(12u, get32(e1 + 20));
    EXPECT_EQ(0, std::memcmp(r + data_at + 8, "abc", 4));
    EXPECT_EQ(data_at + 12, get32(r + kEvtClassName));
    EXPECT_STREQ("Name", reinterpret_cast<const char*>(r + get32(e1)));
    EXPECT_STREQ("State", reinterpret_cast<const char*>(r + get32(e2)));
    EXPECT_EQ(0u, got[0].size() % 8);
    std::free(name->pvalue);
    name->pvalue = nullptr;

    // A client without rights: one 0x40010 event without values, the link
    // dead from then on.
    Session q;
    Watch d(q.s, {.id = 12, .expr = "OpState == 1"});
    uint32_t* identity = make_identity_record("qvtest1@nodeA", nullptr);
    d.c->identity = identity;
    aclc* const saved_default = default_aclc;
    aclc* const saved_class = rc->acl;
    default_aclc = nullptr;
    rc->acl = nullptr;
    d.start(1);
    default_aclc = saved_default;
    rc->acl = saved_class;
    got = q.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x40010u, get32(got[0].data() + kEvtError));
    EXPECT_EQ(0u, get32(got[0].data() + kEvtCount));
    EXPECT_TRUE(d.vi->preds_head->flags & kPredDead);
    EXPECT_EQ(0, d.observe(1));
    d.c->identity = nullptr;

    // A peer's registration of that user: the same event, and the peer is
    // told to drop the resource from its list (type 8 with the handle).
    init_misc();  // the domains' records
    Session peer;
    const int fd = peer.s->fd;
    peer.s->fd = -1;
    peer.s->node_number = 2;
    peer.s->domain = &cluster_domain_info[DOM_DD];
    peer_state.queue.clear();
    {
        Watch pd(peer.s, {.id = 13, .expr = "OpState == 1"});
        pd.c->identity = identity;
        default_aclc = nullptr;
        rc->acl = nullptr;
        pd.start(1);
        default_aclc = saved_default;
        rc->acl = saved_class;
        EXPECT_EQ(1u, peer.drain().size());
        ASSERT_EQ(1u, peer_state.queue.size());
        const uint8_t* f = peer_state.queue[0]->frags.at(0).data();
        EXPECT_EQ(2u, peer_state.queue[0]->node);
        EXPECT_EQ(kSamiUnlink, get32(f + kPeerHeaderSize + 12));
        EXPECT_EQ(13u, get32(f + kPeerHeaderSize + 4)) << "the registration as the peer knows it";
        EXPECT_EQ(1u, peer_header(f).rh_count);
        EXPECT_EQ(0, std::memcmp(&pd.element.handle, f + peer_header(f).rh_offset, 20));
        pd.c->identity = nullptr;
    }
    peer_state.queue.clear();
    peer.s->fd = fd;
    free(identity);
}

namespace {

// The index of Test.A's class dynamic attribute `name` (the count of them
// when there is none).
uint32_t class_dattr_index(const rsrc_class_ctrl* rc, const char* name) {
    uint32_t count = 0;
    const CdbDattr* attrs = inst_dattrs(rc, 'D', &count);
    uint32_t index = 0;
    while (index < count && std::string(attrs[index].name) != name) ++index;
    return index;
}

}  // namespace

// A selection's match set that cannot be followed: one event without
// values for the registration, by the record's report: the manager gone
// (0x4000D), its refusal (0x4000E), no access (0x40010), the resources on
// another node (0x40014).
TEST_F(Registrations, AMatchSetThatFailsGivesOneEventWithoutValues) {
    const struct {
        uint32_t error;
        uint32_t number;
        const char* text;
    } cases[] = {
        {kSamiErrRmGone, 0x4000D,
         "2610-412 A Resource Manager terminated while attempting to enumerate resources for this "
         "command.\n"},
        {kSamiErrEnumerate, 0x4000E,
         "2610-413 While attempting to enumerate resources for this command an enumerate error "
         "was detected.\n"},
        {kSamiErrNoAccess, 0x40010,
         "2610-418 Permission is denied to access the resources or resource class specified in "
         "this command.\n"},
        {kSamiErrMoved, 0x40014,
         "2610-426 The specified resource or resource class is not currently available on node "
         "%1$s.\n"},
    };
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[class_id("Test.A")];
    for (const auto& k : cases) {
        SCOPED_TRACE(k.number);
        Session p;
        ctb* c = make_reg(p.s, {.code = kCodeRegSelect, .id = 21, .expr = "OpState == 1"});
        ced* e = nullptr;
        ASSERT_EQ(0u, reg_register(c, reg_record(c), &e));
        sami* r = sami_make_record(rc, c->index & 0xFFFF, c->seq, 0, kSamiLocal, "x");
        sami_match_rsp(rc, c->index & 0xFFFF, c->seq, nullptr, 0, kMatchInitial, k.error);
        EXPECT_TRUE(r->flags & kSamiFailed);
        std::vector<Bytes> got = p.drain();
        ASSERT_EQ(1u, got.size());
        const uint8_t* b = got[0].data();
        EXPECT_EQ(k.number, get32(b + kEvtError));
        EXPECT_EQ(0u, get32(b + kEvtCount));
        EXPECT_EQ(21u, get32(b + kEvtRegId));
        EXPECT_EQ(0, std::memcmp(b + kEvtHandle, &invalid_resource_handle, 20));
        EXPECT_STREQ(k.text, reinterpret_cast<const char*>(b + get32(b + 40)));
        sami_remove_record(r);
    }
}

// A registration that named NodeNameList gets the class's NodeIDs as the
// names of those nodes, under NodeNameList's name, id and type.
TEST_F(Registrations, NodeIdsComeAsNodeNamesWhenTheClientNamedThem) {
    Session p;
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[class_id("Test.A")];
    ASSERT_GE(rc->nodeids_id, 0);
    const auto ids_id = static_cast<uint32_t>(rc->nodeids_id);
    Watch w(p.s, {.id = 13, .expr = "OpState == 1", .pattrs = {ids_id}, .flags = kCtbNodeNames});
    w.c->flags |= kCtbNodeNames;
    // The cached NodeIDs of a watched resource.
    auto cache_ids = [ids_id](rsrc_inst* ri, const std::vector<uint64_t>& list) {
        cached_pattr* cp = inst_make_cached_pattr(ri, ids_id);
        cp->flags = kCpValid;
        cp->len = 8 + 8 * static_cast<uint32_t>(list.size());
        cp->pvalue = static_cast<uint8_t*>(calloc(1, cp->len));
        qv::put_le32(cp->pvalue, static_cast<uint32_t>(list.size()));
        for (size_t i = 0; i < list.size(); ++i) qv::put_le64(cp->pvalue + 8 + 8 * i, list[i]);
        return cp;
    };
    cached_pattr* ids = cache_ids(w.ri, {node_ID, node_ID ^ 0x5A5A});  // the second unknown
    w.start(1);
    std::vector<Bytes> got = p.drain();
    ASSERT_EQ(1u, got.size());
    const uint8_t* r = got[0].data();
    ASSERT_EQ(2u, get32(r + kEvtCount));
    const uint8_t* e = r + kEvtEntries + kEvtEntrySize;
    EXPECT_STREQ("NodeNameList", reinterpret_cast<const char*>(r + get32(e)));
    EXPECT_EQ(rc->node_name_list.attr_id, get32(e + 4));
    EXPECT_EQ(static_cast<uint32_t>(QV_CHAR_PTR_ARRAY), get32(e + 8));
    const uint8_t* v = r + get32(r + kEvtDataOff) + get32(e + 16);
    ASSERT_EQ(2u, get32(v));
    const std::string local =
        local_node_names[0] != nullptr ? local_node_names[0] : "Unknown_Node_Name";
    EXPECT_EQ(local, reinterpret_cast<const char*>(v + get32(v + 8)));
    EXPECT_EQ("Unknown_Node_Name", std::string(reinterpret_cast<const char*>(v + get32(v + 16))));
    EXPECT_LE(get32(v + 16) + get32(v + 20), get32(e + 20));
    std::free(ids->pvalue);
    ids->pvalue = nullptr;

    // Without the flag the ids go as they are.
    Session q;
    Watch plain(q.s, {.id = 14, .expr = "OpState == 1", .pattrs = {ids_id}});
    cached_pattr* raw = cache_ids(plain.ri, {node_ID});
    plain.start(1);
    got = q.drain();
    ASSERT_EQ(1u, got.size());
    const uint8_t* pe = got[0].data() + kEvtEntries + kEvtEntrySize;
    EXPECT_EQ(ids_id, get32(pe + 4));
    EXPECT_EQ(static_cast<uint32_t>(QV_UINT64_ARRAY), get32(pe + 8));
    std::free(raw->pvalue);
    raw->pvalue = nullptr;
}

// An indirect initial value is the instance's value, in protocol form,
// until the manager sends one: a handle (20 bytes, padded to 24) and an
// array of strings (its anchors counted from the array's start).
TEST_F(Registrations, IndirectInitialValuesAreKeptInProtocolForm) {
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[class_id("Test.A")];
    uint32_t count = 0;
    auto* attrs = const_cast<CdbDattr*>(inst_dattrs(rc, 'D', &count));
    qv_resource_handle_t handle{};
    handle.header = 0x00010002;
    handle.id.id1 = 0x11223344;
    struct {
        qv_uint32_t count, pad;
        qv_value_t v[2];
    } names{2, 0, {}};
    char ab[] = "ab", c[] = "c";
    names.v[0].ptr_char = ab;
    names.v[1].ptr_char = c;
    Bytes handle_form(24, 0);
    std::memcpy(handle_form.data(), &handle, sizeof handle);
    const Bytes names_form = {2, 0, 0, 0, 0,   0,   0, 0, 24, 0, 0, 0, 8,   0, 0, 0, 32, 0, 0, 0,
                              8, 0, 0, 0, 'a', 'b', 0, 0, 0,  0, 0, 0, 'c', 0, 0, 0, 0,  0, 0, 0};
    const struct {
        const char* name;
        uint32_t type;
        void* value;
        Bytes form;
    } cases[] = {
        {"Defined", QV_RSRC_HANDLE_PTR, &handle, handle_form},
        {"Names", QV_CHAR_PTR_ARRAY, &names, names_form},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const uint32_t index = class_dattr_index(rc, k.name);
        ASSERT_LT(index, count);
        ASSERT_EQ(k.type, attrs[index].data_type);
        const qv_value_t saved = attrs[index].init_value;
        attrs[index].init_value.ptr_char = static_cast<char*>(k.value);
        rhcb element{};
        rsrc_inst* ri = inst_get_rsrc_inst(rc, 'D', &element);
        var_inst* vi = inst_find_var_inst(ri, index);
        attrs[index].init_value = saved;
        ASSERT_NE(nullptr, vi->v[0].ptr_char);
        EXPECT_EQ(k.form.size(), vi->len_cur);
        EXPECT_EQ(k.form, Bytes(reinterpret_cast<uint8_t*>(vi->v[0].ptr_char),
                                reinterpret_cast<uint8_t*>(vi->v[0].ptr_char) + vi->len_cur));
        vi->flags = 0;
        inst_free_rsrc_inst(ri);
    }
}

TEST_F(Registrations, ErrorEventWithoutValuesHasTheClassNameAt128) {
    evgen_gettimeofday = fake_clock;
    Session p, old(16);
    ctb* c = make_reg(p.s, {.id = 7, .expr = "OpState == 1"});
    ctb* c16 = make_reg(old.s, {.id = 7, .expr = "OpState == 1"});
    qv_resource_handle_t h{};
    h.header = 0x00010002;
    EXPECT_EQ(1, evgen_err_event_notify(c, &h, 0x40015, 157, nullptr, nullptr,
                                        kEvUnassign | kEvUnassignNoMatch, "nodeB", 0));
    mcp_complete_response_queue();
    std::vector<Bytes> got = p.drain();
    ASSERT_EQ(1u, got.size());
    const uint8_t* r = got[0].data();
    EXPECT_EQ(kEvtResourceNode, get32(r + 4));
    EXPECT_EQ(0xFFFFFFFFu, get32(r + kEvtDataOff));
    EXPECT_EQ(0u, get32(r + kEvtCount));
    EXPECT_EQ(128u, get32(r + kEvtClassName));
    EXPECT_STREQ("Test.A", reinterpret_cast<const char*>(r + 128));
    EXPECT_STREQ("nodeB", reinterpret_cast<const char*>(r + get32(r + kEvtNodeName)));
    EXPECT_EQ(0x100000005ull, qv::get_le64(r + kEvtSeconds));
    EXPECT_STREQ("2610-427 Monitoring of the resource is temporarily suspended.\n",
                 reinterpret_cast<const char*>(r + get32(r + 40)));
    // A version-16 client gets nothing when no error and no flag is left.
    EXPECT_EQ(0, evgen_err_event_notify(c16, &h, 0, 0, nullptr, nullptr, kEvAssign, nullptr, 0));
    EXPECT_EQ(
        1, evgen_err_event_notify(c16, &h, 0, 0, nullptr, nullptr, kEvUnassign | 0x80, nullptr, 0));
    mcp_complete_response_queue();
    got = old.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(kEvtResource, get32(got[0].data() + 4));
    EXPECT_EQ(kEvUnassign, get32(got[0].data() + kEvtFlags));
    EXPECT_EQ(0u, get32(got[0].data() + kEvtNodeName));
}

}  // namespace

namespace {

// A manager's packet: `len` bytes, its head filled by the caller.
struct Packet {
    Bytes b;
    explicit Packet(uint32_t len) : b(len, 0) {}
    uint8_t* at(uint32_t off) { return b.data() + off; }
    void w32(uint32_t off, uint32_t v) { qv::put_le32(at(off), v); }
    void w16(uint32_t off, uint16_t v) { qv::put_le16(at(off), v); }
};

// The forms of a start-monitoring entry: a value (with an error: one the
// library never makes), the library's error entry (data type 0, no value),
// and started without a value (flag 0x2, data type 1, no error).
enum class Entry { kValue, kError, kNoValue };

// A start-monitoring answer with one entry for a class attribute.
Packet start_answer(uint32_t cmd, uint16_t class_id, uint32_t attr, uint32_t value,
                    uint32_t error = 0, Entry form = Entry::kValue) {
    const uint32_t len = error != 0 ? 88 + 32 : 88;
    Packet p(len);
    p.w32(0, mcrm::packet_word(mcrm::kKindResponse, len));
    p.w16(4, 0x4020);
    p.w16(6, 1);
    p.w32(8, cmd);
    p.w16(20, mcrm::kTargetClass);
    p.w16(24, class_id);
    p.w32(40, 0xFFFFFFFF);
    p.w32(48, 1);
    p.w32(56, 0xFFFFFFFF);  // no cell
    p.w32(60, form == Entry::kNoValue ? 2 : 0);
    p.w32(64, attr);
    p.w32(68, form == Entry::kValue ? QV_INT32 : form == Entry::kError ? QV_UNKNOWN : QV_NONE);
    p.w32(72, form == Entry::kValue ? value : 0);
    p.w32(80, error != 0 ? 88 : 0xFFFFFFFF);
    if (error != 0) p.w32(88, error);
    return p;
}

Packet dattr_notice(uint16_t class_id, uint32_t attr, uint32_t value, uint32_t count = 1) {
    Packet p(48);
    p.w32(0, mcrm::packet_word(mcrm::kKindNotification, 48));
    p.w16(4, 0x2005);
    p.w16(8, mcrm::kTargetClass);
    p.w16(12, class_id);
    p.w32(20, 0xFFFFFFFF);
    p.w32(28, count);
    p.w32(32, attr);
    p.w32(36, QV_INT32);
    p.w32(40, value);
    return p;
}

// The command the daemon made last, from the routing queue.
ctb* last_made() {
    ctb* c = routing_queue.head;
    while (c != nullptr && c->rt_next != nullptr) c = c->rt_next;
    return c;
}

const uint8_t* body_of(const ctb* c) { return static_cast<const uint8_t*>(c->cmd_list->e[1].buf); }

// A class registration on a dynamic attribute of Test.A ("Changed",
// evaluated at once, by default), and the start command made for its
// variable when asked; `c` (and `m`) stay null when something on the way
// failed (reported).
struct ClassRegSpec {
    const char* attr = "Changed";
    std::string expr = "Changed == 1";
    std::string rearm;
    uint32_t opts = kRegOptsImmedEval;
    bool start = true;
};
struct ClassReg {
    uint16_t cid = 0;
    rsrc_class_ctrl* rc = nullptr;
    rsrc_mgr_ctrl* rm = nullptr;
    uint32_t index = 0, id = 0;
    ctb* c = nullptr;
    rsrc_inst* ri = nullptr;
    var_inst* vi = nullptr;
    ctb* m = nullptr;

    ClassReg(lccb* s, uint32_t reg_id, const ClassRegSpec& spec = {}) {
        cid = class_id("Test.A");
        rc = rsrc_class_ctrl_ptrs[cid];
        rm = rc->rm;
        uint32_t count = 0;
        const CdbDattr* attrs = inst_dattrs(rc, 'D', &count);
        index = class_dattr_index(rc, spec.attr);
        if (rm == nullptr || index >= count) {
            ADD_FAILURE() << "Test.A's manager, " << spec.attr;
            return;
        }
        id = attrs[index].attr_id;
        ctb* made = make_reg(s, {.code = kCodeRegClass,
                                 .id = reg_id,
                                 .opts = spec.opts,
                                 .kind = 'D',
                                 .attr = id,
                                 .expr = spec.expr,
                                 .rearm = spec.rearm});
        ced* e = nullptr;
        EXPECT_EQ(0u, reg_register(made, reg_record(made), &e));
        ri = inst_get_class_inst(rc);
        vi = inst_find_var_inst(ri, index);
        var_inst* start = nullptr;
        uint32_t n = 0;
        reg_assgn_insts(made, &vi, 1, &start, &n);
        if (n != 1) {
            ADD_FAILURE() << n << " instances to start";
            return;
        }
        c = made;
        if (!spec.start) return;
        cmdu_start_monitor(1, cid, start, 1);
        m = last_made();
        EXPECT_NE(nullptr, m);
    }
    // Unregistered, as the client asks.
    void unregister(lccb* s, uint32_t reg_id) {
        var_inst* stop = nullptr;
        rsrc_inst* pattr = nullptr;
        uint32_t stops = 0, pattrs = 0;
        EXPECT_EQ(c, reg_unreg_event(s, reg_id, &stop, &stops, &pattr, &pattrs));
    }
    // The registration, its variable and the class's instance gone.
    void end() {
        routing_queue = CtbQueue{};
        c->flags &= ~kCtbRegistered;
        ctb_ring_remove(c);
        EXPECT_EQ(1, free_ctb_check(c));
        vi->flags = 0;
        inst_free_rsrc_inst(ri);
        EXPECT_EQ(nullptr, rc->self.inst);
    }
};

}  // namespace

// A class registration through its manager: the start command's body, the
// answer's first value, notifications, refused answers and notifications,
// and the manager going away and coming back.
TEST_F(Registrations, ClassRegistrationThroughItsManager) {
    Session p;
    ClassReg g(p.s, 21, {.rearm = "Changed == 0"});
    ASSERT_NE(nullptr, g.m);
    const uint16_t cid = g.cid;
    rsrc_class_ctrl* rc = g.rc;
    rsrc_mgr_ctrl* rm = g.rm;
    const uint32_t id = g.id;
    ctb* c = g.c;
    ctb* m = g.m;
    EXPECT_TRUE(m->flags & kCtbClassCmd);
    const uint8_t* b = body_of(m);
    EXPECT_EQ(24u, get32(b));
    EXPECT_EQ(0x4020, qv::get_le16(b + 4));
    EXPECT_EQ(1, qv::get_le16(b + 8));
    EXPECT_EQ(1u, get32(b + 12));
    EXPECT_EQ(id, get32(b + 20));
    const uint32_t made = m->index & 0xFFFF;

    // Refused answers change nothing: another class, an error the code
    // does not accept that comes with a value (no answer the manager
    // library makes), no entries.
    Packet other = start_answer(made, static_cast<uint16_t>(cid + 1), id, 0);
    EXPECT_EQ(203, viz_process_response(rm, other.b.data(), 88));
    Packet refused = start_answer(made, cid, id, 0, 0x12345);
    EXPECT_EQ(218, viz_process_response(rm, refused.b.data(), 120));
    Packet empty = start_answer(made, cid, id, 0);
    empty.w32(48, 0);  // no entries
    EXPECT_EQ(207, viz_process_response(rm, empty.b.data(), 88));
    EXPECT_EQ(m, ptr_for_index(ctb_index_table, static_cast<uint16_t>(made)));
    Packet stray = start_answer(60000, cid, id, 0);
    EXPECT_EQ(0, viz_process_response(rm, stray.b.data(), 88));  // not tracked: dropped

    Packet first = start_answer(made, cid, id, 0);
    EXPECT_EQ(0, viz_process_response(rm, first.b.data(), 88));
    EXPECT_EQ(nullptr, ptr_for_index(ctb_index_table, static_cast<uint16_t>(made)));
    routing_queue = CtbQueue{};
    std::vector<Bytes> got = p.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(kEvtClassNode, get32(got[0].data() + 4));
    EXPECT_EQ(kEvExprFalse | kEvImmedEval, get32(got[0].data() + kEvtFlags));

    Packet one = dattr_notice(cid, id, 1);
    EXPECT_EQ(0, viz_process_notify(rm, one.b.data(), 48));
    got = p.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0u, get32(got[0].data() + kEvtFlags));
    EXPECT_EQ(1u, get32(got[0].data() + kEvtEntries + 16));
    Packet zero = dattr_notice(cid, id, 0);
    EXPECT_EQ(0, viz_process_notify(rm, zero.b.data(), 48));
    EXPECT_TRUE(p.drain().empty());  // re-armed

    // Bad notifications: an attribute the class lacks, a count past the
    // packet.
    Packet unknown = dattr_notice(cid, 4000, 1);
    EXPECT_EQ(105, viz_process_notify(rm, unknown.b.data(), 48));
    Packet past = dattr_notice(cid, id, 1, 5);
    EXPECT_EQ(2, viz_process_notify(rm, past.b.data(), 48));
    EXPECT_TRUE(p.drain().empty());

    // The manager goes: one stale event; it comes back: monitoring starts
    // again on its own, counted for the class's recovery.
    inst_change_state(rm, 1);
    got = p.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x40004u, get32(got[0].data() + kEvtError));
    EXPECT_EQ(0, viz_process_notify(rm, one.b.data(), 48));  // nothing is monitored
    EXPECT_TRUE(p.drain().empty());
    const uint32_t recovery = rc->recovery_cmds;
    inst_change_state(rm, 0);
    ctb* again = last_made();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(0x4020, qv::get_le16(body_of(again) + 4));
    EXPECT_EQ(recovery + 1, rc->recovery_cmds);
    EXPECT_FALSE(rc->class_flags & kClassRecovering);
    Packet restarted = start_answer(again->index & 0xFFFF, cid, id, 1);
    EXPECT_EQ(0, viz_process_response(rm, restarted.b.data(), 88));
    got = p.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0u, get32(got[0].data() + kEvtError));
    EXPECT_EQ(kEvRefresh, get32(got[0].data() + kEvtFlags));
    rc->recovery_cmds = recovery;
    routing_queue = CtbQueue{};

    // Unregistering stops monitoring.
    var_inst* stop = nullptr;
    rsrc_inst* pattr = nullptr;
    uint32_t stops = 0, pattrs = 0;
    EXPECT_EQ(c, reg_unreg_event(p.s, 21, &stop, &stops, &pattr, &pattrs));
    ASSERT_EQ(1u, stops);
    cmdu_stop_monitor(1, cid, stop, 1);
    ctb* halt = last_made();
    EXPECT_EQ(24u, get32(body_of(halt)));  // 4n + 16 rounded up to 8
    EXPECT_EQ(0x4021, qv::get_le16(body_of(halt) + 4));
    EXPECT_EQ(id, get32(body_of(halt) + 16));
    g.end();
}

// A class registration whose start the manager answers with an error in
// the library's own form (its default methods refuse with 0x10006), or
// started without a value (the framework's answer for an attribute its
// hook has no value for): each completes the command, is no protocol
// error, and gives the client its event: not supported (0x40012), or no
// data yet (0x40019) until the first value comes.
TEST_F(Registrations, AStartRefusedOrWithoutAValueIsAnEventForTheClient) {
    const struct {
        const char* what;
        uint32_t error;
        Entry form;
        uint16_t flag;         // of the variable afterwards
        uint32_t event_error;  // of the immediate event
    } cases[] = {
        {"refused in the library's form", 0x10006, Entry::kError, kViNotSupported, 0x40012},
        {"an error it does not tell apart", 0x12345, Entry::kError, kViNotSupported, 0x40012},
        {"started without a value", 0, Entry::kNoValue, kViNoData, 0x40019},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Session p;
        ClassReg g(p.s, 22);
        ASSERT_NE(nullptr, g.m);
        const uint32_t made = g.m->index & 0xFFFF;
        Packet a = start_answer(made, g.cid, g.id, 0, k.error, k.form);
        EXPECT_EQ(0, viz_process_response(g.rm, a.b.data(), static_cast<uint32_t>(a.b.size())));
        EXPECT_EQ(nullptr, ptr_for_index(ctb_index_table, static_cast<uint16_t>(made)));
        routing_queue = CtbQueue{};
        EXPECT_TRUE(g.vi->flags & k.flag) << std::hex << g.vi->flags;
        std::vector<Bytes> got = p.drain();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(k.event_error, get32(got[0].data() + kEvtError));
        if (k.form == Entry::kNoValue) {
            // The first value ends the wait: a true expression's event.
            Packet one = dattr_notice(g.cid, g.id, 1);
            EXPECT_EQ(0, viz_process_notify(g.rm, one.b.data(), 48));
            got = p.drain();
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(0u, get32(got[0].data() + kEvtError));
            EXPECT_EQ(1u, get32(got[0].data() + kEvtEntries + 16));
        }
        g.unregister(p.s, 22);
        g.end();
    }
}

// Each start entry names the reporting interval of the attribute's variable
// class, which the manager reports at; one without a class names 0.
TEST_F(Registrations, StartEntriesCarryTheVariableClassReportingInterval) {
    const uint16_t cid = class_id("Test.A");
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
    rsrc_inst* ri = inst_get_class_inst(rc);
    const struct {
        const char* attr;
        uint16_t interval;  // Test.A.Load: report=10
    } cases[] = {{"Load", 10}, {"Changed", 0}, {"Events", 10}};
    var_inst* chain = nullptr;
    var_inst** tail = &chain;
    for (const auto& k : cases) {
        var_inst* vi = inst_find_var_inst(ri, class_dattr_index(rc, k.attr));
        vi->work = nullptr;
        *tail = vi;
        tail = &vi->work;
    }
    cmdu_start_monitor(3, cid, chain, 1);
    ctb* m = last_made();
    ASSERT_NE(nullptr, m);
    const uint8_t* b = body_of(m);
    ASSERT_EQ(8u * 3 + 16, get32(b));
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].attr);
        EXPECT_EQ(cases[i].interval, qv::get_le16(b + 16 + 8 * i));
        EXPECT_EQ(0, qv::get_le16(b + 18 + 8 * i));
    }
    routing_queue = CtbQueue{};
    m->outstanding = 0;
    m->elem_count = 0;
    EXPECT_EQ(1, free_ctb_check(m));
    for (var_inst* vi = chain; vi != nullptr; vi = vi->work) vi->flags = 0;
    inst_free_rsrc_inst(ri);
    EXPECT_EQ(nullptr, rc->self.inst);
}

// A manager that goes: the watched cells of one whose segment was found
// damaged report 0x40003, the others are stale (0x40004).
TEST_F(Registrations, AManagerGoneWithADamagedSegmentReportsItsCellsDamaged) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        Session p;
        ClassReg g(p.s, 22, {.attr = "Load", .expr = "Load > 90", .opts = 0, .start = false});
        ASSERT_NE(nullptr, g.c);
        rsrc_mgr_ctrl* rm = g.rm;
        g.vi->flags = kViStartedReg;  // answered, as the manager's start would
        if (damaged) rm->flags |= kRmShmDamaged;
        inst_change_state(rm, 1);
        rm->flags &= ~kRmShmDamaged;
        const std::vector<Bytes> got = p.drain();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(damaged ? 0x40003u : 0x40004u, get32(got[0].data() + kEvtError));
        g.unregister(p.s, 22);
        g.end();
    }
}

namespace {

// A query-event or unregister command as the format step leaves it.
ctb* make_cmd(lccb* s, uint32_t code, uint32_t id, uint8_t kind) {
    auto* rec = static_cast<uint8_t*>(calloc(1, 32));
    qv::put_le32(rec, 32);
    qv::put_le32(rec + 4, code);
    qv::put_le32(rec + 8, 0x200 + id);
    qv::put_le32(rec + 12, id);
    ctb* c =
        alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, kind == 11 ? kCtbPreStep : 0);
    c->kind = kind;
    c->class_index = mccdb::kNoClass;
    c->slots[0].w[0] = static_cast<uint32_t>(row_of(code)) << 16;
    c->slots[0].w[1] = 0x200 + id;
    alloc_cmd_list(c, rec, 32, 1);
    c->client = s;
    ctb_ring_add(&s->ctbs, c);
    return c;
}

// The daemon-made commands on the routing queue with this body code.
std::vector<ctb*> made_with(uint16_t code) {
    std::vector<ctb*> out;
    for (ctb* c = routing_queue.head; c != nullptr; c = c->rt_next)
        if (c->kind == 4 && c->cmd_list != nullptr && c->cmd_list->used >= 2 &&
            qv::get_le16(body_of(c) + 4) == code)
            out.push_back(c);
    return out;
}

}  // namespace

namespace {

// A dynamic-attribute query of the class's own attributes (kind 2) as the
// format step leaves it.
ctb* make_dquery(lccb* s, const std::vector<uint32_t>& ids) {
    const uint32_t n = static_cast<uint32_t>(ids.size());
    const uint32_t len = (24 + 4 * n + 4 + 7) & ~7u;
    auto* rec = static_cast<uint8_t*>(calloc(1, len));
    qv::put_le32(rec, len);
    qv::put_le32(rec + 4, 0x0400000F);
    qv::put_le32(rec + 8, 0x300);
    rec[12] = 'D';
    qv::put_le32(rec + 16, 24 + 4 * n);
    qv::put_le32(rec + 20, n);
    for (uint32_t i = 0; i < n; ++i) qv::put_le32(rec + 24 + 4 * i, ids[i]);
    ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, kCtbClassCmd);
    c->kind = 2;
    c->class_index = class_id("Test.A");
    c->slots[0].w[0] = static_cast<uint32_t>(row_of(0x0400000F)) << 16;
    c->slots[0].w[1] = 0x300;
    alloc_cmd_list(c, rec, len, 1);
    c->client = s;
    ctb_ring_add(&s->ctbs, c);
    return c;
}

}  // namespace

// Register, query event and unregister as command processing carries them:
// the answers, the start and stop commands, unknown ids, and a client
// without rights that never reaches the manager.
TEST_F(Registrations, CommandsOfAClassRegistration) {
    Session p;
    const uint16_t cid = class_id("Test.A");
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
    uint32_t count = 0;
    const CdbDattr* attrs = inst_dattrs(rc, 'D', &count);
    const uint32_t id = attrs[class_dattr_index(rc, "Changed")].attr_id;
    const Reg reg{.code = kCodeRegClass,
                  .id = 31,
                  .kind = 'D',
                  .attr = id,
                  .expr = "Changed == 1",
                  .flags = kCtbPreStep};
    ctb* c = make_reg(p.s, reg);
    cmd_reg_process(c);
    std::vector<Bytes> got = p.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(56u, get32(got[0].data()));
    EXPECT_EQ(kCodeRegClass, get32(got[0].data() + 4));
    EXPECT_EQ(31u, get32(got[0].data() + 16));
    EXPECT_EQ(1u, get32(got[0].data() + 12) & 1);
    EXPECT_EQ(c, routing_queue.head);  // processed locally next
    routing_queue = CtbQueue{};
    c->flags &= ~kCtbOnRoutingQ;
    cmd_reg_process(c);
    ASSERT_EQ(1u, made_with(0x4020).size());
    ctb* start = made_with(0x4020)[0];
    Packet first = start_answer(start->index & 0xFFFF, cid, id, 1);
    EXPECT_EQ(0, viz_process_response(rc->rm, first.b.data(), 88));
    routing_queue = CtbQueue{};
    got = p.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(kEvtClassNode, get32(got[0].data() + 4));

    // A dynamic query of the watched attribute: answered from the instance,
    // no second start.
    cmd_query_d_local(make_dquery(p.s, {id}));
    got = p.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x0400000Fu, get32(got[0].data() + 4));
    EXPECT_EQ(1u, get32(got[0].data() + 84));
    EXPECT_EQ(1u, get32(got[0].data() + 88 + 16));
    EXPECT_TRUE(made_with(0x4020).empty());
    EXPECT_TRUE(made_with(0x4021).empty());

    // Query event: its event, then the answer with the count.
    cmd_reg_process(make_cmd(p.s, 0x02000032, 31, 11));
    got = p.drain();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(kEvQueryEvent, get32(got[0].data() + kEvtFlags));
    EXPECT_EQ(64u, get32(got[1].data()));
    EXPECT_EQ(1u, get32(got[1].data() + 56));
    EXPECT_EQ(0u, get32(got[1].data() + kEvtError));
    // ... which did not change the expression state: the next 1 is an event.
    Packet one = dattr_notice(cid, id, 1);
    EXPECT_EQ(0, viz_process_notify(rc->rm, one.b.data(), 48));
    EXPECT_EQ(1u, p.drain().size());

    struct Unknown {
        uint32_t code;
        uint8_t kind;
        uint32_t size;
    };
    for (const Unknown& u : {Unknown{0x02000032, 11, 64}, Unknown{0x10000008, 8, 56}}) {
        cmd_reg_process(make_cmd(p.s, u.code, 99, u.kind));
        got = p.drain();
        ASSERT_EQ(1u, got.size()) << std::hex << u.code;
        EXPECT_EQ(u.code, get32(got[0].data() + 4));
        EXPECT_LT(u.size, get32(got[0].data()));  // the error data follows
        EXPECT_EQ(0x30027u, get32(got[0].data() + kEvtError));
        EXPECT_STREQ("2610-345 The specified registration ID does not match a registered event.\n",
                     reinterpret_cast<const char*>(got[0].data() + get32(got[0].data() + 40)));
    }

    // Unregister: the stop command and the answer; the id is free again.
    cmd_reg_process(make_cmd(p.s, 0x10000008, 31, 8));
    got = p.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0u, get32(got[0].data() + kEvtError));
    EXPECT_EQ(31u, get32(got[0].data() + 16));
    EXPECT_EQ(1u, made_with(0x4021).size());
    EXPECT_EQ(nullptr, reg_get_reg_ctb(p.s, 31, 0));
    routing_queue = CtbQueue{};
    if (auto* ri = static_cast<rsrc_inst*>(rc->self.inst)) {
        for (uint32_t i = 0; i < ri->var_count; ++i)
            if (ri->vars[i] != nullptr) ri->vars[i]->flags = 0;
        inst_free_rsrc_inst(ri);
    }

    // A client without rights: registered and answered, one 0x40010 event,
    // and nothing for the manager.
    Session q;
    ctb* d = make_reg(q.s, reg);
    uint32_t* identity = make_identity_record("qvtest1@nodeA", nullptr);
    d->identity = identity;
    aclc* const saved_default = default_aclc;
    aclc* const saved_class = rc->acl;
    default_aclc = nullptr;
    rc->acl = nullptr;
    cmd_reg_process(d);
    routing_queue = CtbQueue{};
    d->flags &= ~kCtbOnRoutingQ;
    cmd_reg_process(d);
    default_aclc = saved_default;
    rc->acl = saved_class;
    got = q.drain();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0x40010u, get32(got[1].data() + kEvtError));
    EXPECT_EQ(128u, get32(got[1].data() + kEvtClassName));
    EXPECT_TRUE(made_with(0x4020).empty());
    d->identity = nullptr;
    free(identity);
}

// The event resource list: an initial set, a match report of a listed
// resource (nothing sent), a new match (assign pending), a refresh started
// at generation 255, removing what is not listed (no partial
// unregistration), and a partial unregistration's final event.
TEST_F(Registrations, EventResourceListGenerationsAndRemovals) {
    Session p;
    ctb* c = make_reg(p.s, {.id = 41, .expr = "OpState == 1"});
    ced* e = nullptr;
    ASSERT_EQ(0u, reg_register(c, reg_record(c), &e));
    const uint16_t cid = class_id("Test.A");
    rhcb* h = elements(4);
    rhcb* el[4];
    for (int i = 0; i < 4; ++i) {
        h[i].handle.header_halves[0] = cid;
        h[i].handle.id.id1 = static_cast<uint32_t>(i + 1);
        el[i] = &h[i];
    }
    auto take_local = [&] {
        auto* l = static_cast<rhcl*>(c->lists[0]);
        const uint32_t n = l != nullptr ? l->count : 0;
        std::vector<uint32_t> flags;
        for (uint32_t i = 0; i < n; ++i) flags.push_back(l->e[i].w1);
        if (l != nullptr) free_rhcl(l);
        c->lists[0] = nullptr;
        routing_queue = CtbQueue{};
        c->flags &= ~kCtbOnRoutingQ;
        return flags;
    };
    EXPECT_EQ(3, reg_add_refresh_event_rsrc_list(c, el, 3, 1, 0));
    EXPECT_EQ(c, routing_queue.head);
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0}), take_local());
    EXPECT_EQ(3u, erl_count(c));
    EXPECT_EQ(0, reg_add_refresh_event_rsrc_list(c, &el[1], 1, 2, 0));
    EXPECT_EQ(nullptr, routing_queue.head);
    EXPECT_EQ(0, erl_find(c, &h[1].handle)->pending);
    EXPECT_EQ(1, reg_add_refresh_event_rsrc_list(c, &el[3], 1, 2, 0));
    EXPECT_EQ((std::vector<uint32_t>{0x40}), take_local());
    EXPECT_EQ(0x01, erl_find(c, &h[3].handle)->pending);
    EXPECT_EQ(1u, static_cast<ereg*>(c->ereg)->pending);

    static_cast<ereg*>(c->ereg)->generation = 255;
    rhcb* confirmed[2] = {el[0], el[2]};
    EXPECT_EQ(0, reg_add_refresh_event_rsrc_list(c, confirmed, 2, 4, 3));
    EXPECT_EQ(2, erl_generation(c));
    EXPECT_EQ(2u, erl_count(c));
    EXPECT_EQ(2, erl_find(c, &h[0].handle)->generation);
    EXPECT_EQ(nullptr, erl_find(c, &h[1].handle));
    EXPECT_EQ(0u, static_cast<ereg*>(c->ereg)->pending);
    ctb* punreg = routing_queue.head;
    ASSERT_NE(nullptr, punreg);
    EXPECT_EQ(10, punreg->kind);
    EXPECT_EQ(2u, static_cast<rhcl*>(punreg->lists[0])->count);
    EXPECT_EQ(1u, get32(reg_record(punreg) + 16));  // no longer matches
    cmd_reg_process(punreg);
    routing_queue = CtbQueue{};
    EXPECT_EQ(0, h[1].refs);  // the link's reference went with the command
    EXPECT_EQ(0, h[3].refs);
    // Neither was watched here: each gets the final event without values
    // its watcher would have sent.
    std::vector<Bytes> proxied = p.drain();
    ASSERT_EQ(2u, proxied.size());
    for (const Bytes& ev : proxied) {
        EXPECT_EQ(kEvUnassign | kEvUnassignNoMatch, get32(ev.data() + kEvtFlags));
        EXPECT_EQ(0u, get32(ev.data() + kEvtCount));
    }

    reg_remove_from_event_rsrc_list(c, &h[1].handle, 1, 1);
    EXPECT_EQ(nullptr, routing_queue.head);

    // A watched resource that stops matching: its last event carries the
    // unassign flags and its monitoring stops.
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
    rsrc_inst* ri = inst_get_rsrc_inst(rc, 'd', &h[0]);
    var_inst* vi = inst_find_var_inst(ri, 0);
    var_inst* start = nullptr;
    uint32_t n = 0;
    reg_assgn_insts(c, &vi, 1, &start, &n);
    inst_complete_monitor_var(vi, 0, 0, 1);
    vi->flags &= ~kViNoValue;
    reg_remove_from_event_rsrc_list(c, &h[0].handle, 1, 1);
    punreg = routing_queue.head;
    ASSERT_NE(nullptr, punreg);
    routing_queue = CtbQueue{};
    cmd_reg_process(punreg);
    std::vector<Bytes> got = p.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(kEvUnassign | kEvUnassignNoMatch | kEvExprFalse, get32(got[0].data() + kEvtFlags));
    EXPECT_EQ(nullptr, vi->preds_head);
    EXPECT_EQ(1u, made_with(0x4021).size());
    routing_queue = CtbQueue{};
    vi->flags = 0;
    inst_free_rsrc_inst(ri);
}

// Resources another node watched for a registration, when that node cannot
// unregister them (it was lost) or no link of them is here: reasons 1 and 3
// (no longer matching) give each one event without values with 0xA0, 2 (no
// group) 0x120, other reasons nothing, and a registration whose session has
// gone nothing at all.
TEST_F(Registrations, ResourcesWatchedElsewhereGetTheirFinalEventsByProxy) {
    const uint16_t cid = class_id("Test.A");
    rhcb* h = elements(2);
    for (int i = 0; i < 2; ++i) {
        h[i].handle.header_halves[0] = cid;
        h[i].handle.id.id1 = static_cast<uint32_t>(0x70 + i);
    }
    const struct {
        int reason;
        bool session;
        uint32_t flags;  // 0: nothing sent
    } cases[] = {
        {1, true, kEvUnassign | kEvUnassignNoMatch},
        {3, true, kEvUnassign | kEvUnassignNoMatch},
        {2, true, kEvUnassign | kEvUnassignNoGroup},
        {0, true, 0},
        {4, true, 0},
        {5, true, 0},
        {1, false, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.reason) + (k.session ? "" : " without session"));
        Session p;
        ctb* c = make_reg(p.s, {.id = 43, .expr = "OpState == 1"});
        ced* e = nullptr;
        ASSERT_EQ(0u, reg_register(c, reg_record(c), &e));
        erl_elem* links[2];
        for (int i = 0; i < 2; ++i) {
            h[i].refs = 1;  // the link's, passed to the command
            links[i] = static_cast<erl_elem*>(calloc(1, sizeof(erl_elem)));
            links[i]->handle = h[i].handle;
            links[i]->cb = &h[i];
        }
        ctb* punreg = cmdu_make_punreg_cmd(c, links, 2, k.reason);
        routing_queue = CtbQueue{};
        punreg->flags &= ~kCtbOnRoutingQ;
        lccb* session = c->client;
        if (!k.session) c->client = nullptr;
        reg_proxy_punreg(punreg, static_cast<rhcl*>(punreg->lists[0]), "n3");
        std::vector<Bytes> got = p.drain();
        ASSERT_EQ(k.flags != 0 ? 2u : 0u, got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(k.flags, get32(got[i].data() + kEvtFlags));
            EXPECT_EQ(0u, get32(got[i].data() + kEvtError));
            EXPECT_EQ(0u, get32(got[i].data() + kEvtCount)) << "without values";
            EXPECT_EQ(0, std::memcmp(&h[i].handle, got[i].data() + kEvtHandle, 20));
            EXPECT_STREQ("n3", reinterpret_cast<const char*>(got[i].data() +
                                                             get32(got[i].data() + kEvtNodeName)));
        }
        // Run as this node's share: no link here either, so the same events
        // (named by the session's node).
        cmd_reg_process(punreg);
        c->client = session;
        EXPECT_EQ(k.flags != 0 ? 2u : 0u, p.drain().size());
        EXPECT_EQ(0, h[0].refs);
        routing_queue = CtbQueue{};
        c->flags &= ~kCtbOnRoutingQ;
    }
}

// A peer's registration by handle whose resource is undefined here: the
// peer is told to drop the handle from its
// list (a select-and-monitor response of type 8 naming its registration by
// the index and sequence of the record, with the handle); the list here
// keeps it until the peer's unregistration comes.  A local registration
// drops it itself (a silent partial unregistration).
TEST_F(Registrations, APeersRegistrationIsToldToUnlinkWhatItCannotHave) {
    init_misc();  // the domains' records
    const uint16_t cid = class_id("Test.A");
    rhcb& h = *elements(1);
    h.handle.header_halves[0] = cid;
    h.handle.id.id1 = 0x91;
    h.refs = 1;
    rhcb* el = &h;
    for (const bool peer : {true, false}) {
        SCOPED_TRACE(peer ? "a peer's" : "a local one");
        Session p;
        const int fd = p.s->fd;
        if (peer) {
            p.s->fd = -1;
            p.s->node_number = 2;
            p.s->domain = &cluster_domain_info[DOM_DD];
        }
        ctb* c = make_reg(p.s, {.id = 0x55, .expr = "OpState == 1"});
        ced* e = nullptr;
        ASSERT_EQ(0u, reg_register(c, reg_record(c), &e));
        qv::put_le32(reg_record(c) + kRegSeq, 0x66);
        reg_add_refresh_event_rsrc_list(c, &el, 1, 0, 0);
        peer_state.queue.clear();
        routing_queue = CtbQueue{};
        cmdu_undefine_not(&h.handle, 1);
        if (peer) {
            ASSERT_EQ(1u, peer_state.queue.size());
            const PeerSend& q = *peer_state.queue[0];
            EXPECT_EQ(DOM_DD, q.domain);
            EXPECT_EQ(2u, q.node);
            const uint8_t* f = q.frags.at(0).data();
            EXPECT_EQ(PEER_SAMI_RESPONSE, peer_header(f).kind);
            EXPECT_EQ(1u, peer_header(f).rh_count);
            std::vector<uint32_t> w(6);
            std::memcpy(w.data(), f + kPeerHeaderSize, 24);
            EXPECT_EQ((std::vector<uint32_t>{0, 0x55, 0x66, kSamiUnlink, 0, 0}), w);
            EXPECT_EQ(0, std::memcmp(&h.handle, f + peer_header(f).rh_offset, 20));
            EXPECT_EQ(1u, erl_count(c));
            EXPECT_EQ(nullptr, routing_queue.head);
        } else {
            EXPECT_TRUE(peer_state.queue.empty());
            EXPECT_EQ(0u, erl_count(c));
            ASSERT_NE(nullptr, routing_queue.head);
            EXPECT_EQ(10, routing_queue.head->kind);
            EXPECT_EQ(4u, get32(reg_record(routing_queue.head) + 16)) << "silent";
            cmd_reg_process(routing_queue.head);
        }
        peer_state.queue.clear();
        routing_queue = CtbQueue{};
        c->flags &= ~kCtbOnRoutingQ;
        p.s->fd = fd;
    }
}

// The class's dynamic attributes from their instances: values there, some
// without data yet (left out and counted), a stale class, an attribute the
// class lacks (never monitored), and a client without rights.
TEST_F(Registrations, DynamicAttributeQueriesFromTheInstances) {
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[class_id("Test.A")];
    uint32_t count = 0;
    const CdbDattr* attrs = inst_dattrs(rc, 'D', &count);
    ASSERT_GE(count, 5u);
    rsrc_inst* ri = inst_get_class_inst(rc);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 5; ++i) {
        var_inst* vi = inst_find_var_inst(ri, i);
        vi->flags = kViStartedReg;  // watched by a registration already
        if (!inst_pointer_type(attrs[i].data_type))
            vi->v[0].val_int32 = static_cast<int32_t>(10 + i);
        inst_set_avail(ri, i, true);
        ids.push_back(attrs[i].attr_id);
    }
    // Two started without data yet; a handle's value in protocol form.
    ri->vars[1]->flags |= kViNoData;
    ri->vars[3]->flags |= kViNoData;
    ASSERT_TRUE(inst_pointer_type(attrs[0].data_type));
    ASSERT_FALSE(inst_pointer_type(attrs[2].data_type));
    ASSERT_FALSE(inst_pointer_type(attrs[4].data_type));
    uint8_t handle_form[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ri->vars[0]->v[0].ptr_char = reinterpret_cast<char*>(handle_form);
    ri->vars[0]->len_cur = 8;
    struct Case {
        const char* what;
        std::vector<uint32_t> ids;
        uint16_t extra;  // flags added to every instance
        uint32_t error;
        const char* text;
    };
    const std::vector<Case> table = {
        {"two of five without data", ids, 0, 0x40013,
         "2610-432 Cannot obtain values for %1$d dynamic attributes.\n"},
        {"stale", {ids[2]}, kViStale, 0x40004, "2610-403 The resource is stale.\n"},
        {"an attribute the class lacks",
         {4000},
         0,
         0x40012,
         "2610-420 The dynamic attribute is not supported.\n"},
    };
    for (const Case& k : table) {
        Session p;
        for (uint32_t i = 0; i < 5; ++i) ri->vars[i]->flags |= k.extra;
        cmd_query_d_local(make_dquery(p.s, k.ids));
        for (uint32_t i = 0; i < 5; ++i) ri->vars[i]->flags &= ~k.extra;
        std::vector<Bytes> got = p.drain();
        ASSERT_EQ(1u, got.size()) << k.what;
        const uint8_t* r = got[0].data();
        EXPECT_EQ(0x0400000Fu, get32(r + 4)) << k.what;
        EXPECT_EQ(1u, get32(r + 12) & 1) << k.what;
        EXPECT_EQ(k.error, get32(r + kEvtError)) << k.what;
        EXPECT_STREQ(k.text, reinterpret_cast<const char*>(r + get32(r + 40))) << k.what;
        EXPECT_STREQ("Test.A", reinterpret_cast<const char*>(r + get32(r + 76))) << k.what;
        if (k.error == 0x40013) {
            EXPECT_EQ(3u, get32(r + 84));
            EXPECT_EQ(2u, get32(r + get32(r + 44) + 8));  // the insert
            const uint32_t area = 88 + 24 * 3;
            EXPECT_EQ(area, get32(r + 20));
            EXPECT_EQ(8u, get32(r + 24));
            EXPECT_EQ(0, std::memcmp(r + area, handle_form, 8));
            EXPECT_EQ(8u, get32(r + 88 + 20));        // Defined: {offset 0, length 8}
            EXPECT_EQ(12u, get32(r + 88 + 24 + 16));  // Changed
            EXPECT_EQ(14u, get32(r + 88 + 48 + 16));  // Load
        }
        EXPECT_TRUE(made_with(0x4020).empty()) << k.what;  // nothing started
        EXPECT_TRUE(made_with(0x4021).empty()) << k.what;  // registrations still watch
    }
    ASSERT_LT(4000u, ri->var_count);
    EXPECT_EQ(kViNotSupported, ri->vars[4000]->flags);  // never monitored

    // No rights: 0x40010, nothing asked of the instances.
    Session q;
    ctb* d = make_dquery(q.s, {ids[2]});
    uint32_t* identity = make_identity_record("qvtest1@nodeA", nullptr);
    d->identity = identity;
    aclc* const saved_default = default_aclc;
    aclc* const saved_class = rc->acl;
    default_aclc = nullptr;
    rc->acl = nullptr;
    const uint16_t queries = ri->vars[2]->queries;
    cmd_query_d_local(d);
    default_aclc = saved_default;
    rc->acl = saved_class;
    std::vector<Bytes> got = q.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x40010u, get32(got[0].data() + kEvtError));
    EXPECT_EQ(queries, ri->vars[2]->queries);
    free(identity);
    routing_queue = CtbQueue{};
    ri->vars[0]->v[0].ptr_char = nullptr;
    for (uint32_t i = 0; i < ri->var_count; ++i)
        if (ri->vars[i] != nullptr) ri->vars[i]->flags = 0;
    inst_free_rsrc_inst(ri);
}

// Test.A's class attribute "Changed": its index and id.
bool changed_attr(rsrc_class_ctrl* rc, uint32_t* index, uint32_t* id) {
    uint32_t count = 0;
    const CdbDattr* attrs = inst_dattrs(rc, 'D', &count);
    *index = class_dattr_index(rc, "Changed");
    if (*index >= count) return false;
    *id = attrs[*index].attr_id;
    return true;
}

// The manager's answer to command `index` enabling the notification of the
// class's persistent attribute `attr` (a uint32 of `value`).
Packet class_pattr_enabled(uint32_t index, uint16_t cid, uint32_t attr, uint32_t value) {
    Packet enabled(88);
    enabled.w32(0, mcrm::packet_word(mcrm::kKindResponse, 88));
    enabled.w16(4, 0x401e);
    enabled.w16(6, 1);
    enabled.w32(8, index);
    enabled.w16(20, mcrm::kTargetClass);
    enabled.w16(24, cid);
    enabled.w32(40, 0xFFFFFFFF);
    enabled.w32(48, 1);
    enabled.w32(56, attr);
    enabled.w32(60, QV_UINT32);
    enabled.w32(64, value);
    enabled.w32(72, 0xFFFFFFFF);
    return enabled;
}

// The commands left on the routing queue, freed.
void free_routed() {
    for (ctb* c = routing_queue.head; c != nullptr;) {
        ctb* next = c->rt_next;
        c->outstanding = 0;
        free_ctb_check(c);
        c = next;
    }
    routing_queue = CtbQueue{};
}

// A class registration of Test.A's "Changed == 1" with this id.
Reg changed_reg(uint32_t reg_id, uint32_t attr, uint32_t flags) {
    return Reg{.code = kCodeRegClass,
               .id = reg_id,
               .kind = 'D',
               .attr = attr,
               .expr = "Changed == 1",
               .flags = kCtbPreStep | flags};
}

// The class's own instance freed, whatever its variables and cache held.
void free_class_inst(rsrc_inst* ri) {
    for (uint32_t i = 0; i < ri->var_count; ++i)
        if (ri->vars[i] != nullptr) ri->vars[i]->flags = 0;
    for (uint32_t i = 0; i < ri->cache_size; ++i)
        if (ri->cache[i] != nullptr) ri->cache[i]->flags = 0;
    inst_free_rsrc_inst(ri);
}

// A dynamic query of an attribute nobody watches waits for the manager's
// start answer and is answered with its value then, the instance's
// monitoring stopped after; a query whose client went away meanwhile gets
// no answer but still lets go of the instance.
TEST_F(Registrations, ADynamicQueryWaitsForItsValueAndLetsGoOfItsInstance) {
    const uint16_t cid = class_id("Test.A");
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
    uint32_t index = 0, id = 0;
    ASSERT_TRUE(changed_attr(rc, &index, &id));
    for (bool client_gone : {false, true}) {
        SCOPED_TRACE(client_gone ? "client gone" : "client there");
        Session p;
        routing_queue = CtbQueue{};
        ctb* q = make_dquery(p.s, {id});
        const uint16_t q_index = static_cast<uint16_t>(q->index);
        cmd_query_d_local(q);
        EXPECT_TRUE(p.drain().empty()) << "waits for the value";
        ASSERT_EQ(1u, made_with(0x4020).size());
        ctb* start = made_with(0x4020)[0];
        routing_queue = CtbQueue{};
        if (client_gone) {
            ctb_ring_remove(q);
            q->client = nullptr;
        }
        Packet first = start_answer(start->index & 0xFFFF, cid, id, 7);
        EXPECT_EQ(0, viz_process_response(rc->rm, first.b.data(), 88));
        sched_process_qry_awake_queue();
        std::vector<Bytes> got = p.drain();
        if (client_gone) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(0u, get32(got[0].data() + kEvtError));
            EXPECT_EQ(1u, get32(got[0].data() + 84));
            EXPECT_EQ(7u, get32(got[0].data() + 88 + 16));
        }
        EXPECT_EQ(nullptr, ptr_for_index(ctb_index_table, q_index)) << "the query is done";
        EXPECT_EQ(1u, made_with(0x4021).size()) << "nobody else watches it";
        var_inst* vi = inst_find_var_inst(inst_get_class_inst(rc), index);
        EXPECT_EQ(0u, vi->queries);
        free_routed();
        vi->flags = 0;
        inst_free_rsrc_inst(inst_get_class_inst(rc));
    }
}

// This hub is node 1 of the peer domain, which knows node 7 by its ID,
// while the object lives.
struct NodeSeven {
    DcfgNode node{};
    DcfgNode* by_number[8] = {};
    int saved_node = node_number_SR;
    DcfgNode** saved_nodes = cluster_domain_info[DOM_SR].by_number;
    uint32_t saved_slots = cluster_domain_info[DOM_SR].number_slots;
    NodeSeven() {
        node_number_SR = 1;
        node.node_id = 0x0000070700000007ull;
        node.node_number = 7;
        by_number[7] = &node;
        cluster_domain_info[DOM_SR].by_number = by_number;
        cluster_domain_info[DOM_SR].number_slots = 8;
    }
    ~NodeSeven() {
        node_number_SR = saved_node;
        cluster_domain_info[DOM_SR].by_number = saved_nodes;
        cluster_domain_info[DOM_SR].number_slots = saved_slots;
    }
};

// A class whose resource moved to node 7: a globalized query of a local
// client goes on to node 7 (no answer here) with one hop less than it had,
// or with one left when it had none (it went on with one left whatever it
// had, and node 7 naming a third node sent it back here), one of a peer is
// answered without error naming the serving node (its node block's flag
// 0x2), and a query of a class that is not globalized gets 0x40014.
TEST_F(Registrations, QueriesOfAMovedResourceAreRedirected) {
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[class_id("Test.A")];
    uint32_t count = 0;
    const CdbDattr* attrs = inst_dattrs(rc, 'D', &count);
    rsrc_inst* ri = inst_get_class_inst(rc);
    var_inst* vi = inst_find_var_inst(ri, 2);
    vi->flags = kViStartedReg;
    inst_set_avail(ri, 2, true);
    ri->flags |= kRiRedirected;
    ri->redirect_node = 7;
    NodeSeven seven;
    seven.node.status = kNodeUp;
    struct Case {
        const char* what;
        bool globalized, peer;
        size_t answers;
        uint32_t error;
        uint16_t hop = 4, hop_left = 3;
    };
    for (const Case& k : {Case{"local, globalized", true, false, 0, 0},
                          Case{"local, globalized, no hop left", true, false, 0, 0, 0, 1},
                          Case{"peer, globalized", true, true, 1, 0},
                          Case{"not globalized", false, false, 1, 0x40014}}) {
        SCOPED_TRACE(k.what);
        Session p;
        if (k.peer) p.s->fd = -1;
        ctb* d = make_dquery(p.s, {attrs[2].attr_id});
        d->hop_count = k.hop;
        if (k.globalized) d->flags |= kCtbGlobalized;
        d->outstanding = 1;
        d->slots[0].w[2] = 1;
        cmd_query_d_local(d);
        std::vector<Bytes> got = p.drain();
        ASSERT_EQ(k.answers, got.size());
        if (k.answers != 0) {
            const uint8_t* r = got[0].data();
            EXPECT_EQ(k.error, get32(r + kEvtError));
            if (k.peer) {
                const uint32_t at = get32(r + 52);
                ASSERT_NE(0xFFFFFFFFu, at) << "a peer's answer has its node block";
                EXPECT_EQ(0x2u, qv::get_le16(r + at + 12) & 0x2) << "redirected";
                EXPECT_EQ(seven.node.node_id, qv::get_le64(r + at + 16)) << "to node 7";
            }
            if (k.error == 0x40014) {
                EXPECT_STREQ(
                    "2610-426 The specified resource or resource class is not currently "
                    "available on node %1$s.\n",
                    reinterpret_cast<const char*>(r + get32(r + 40)));
            }
        } else {
            // Kept for routing; answered ones are freed.
            EXPECT_EQ(d, routing_queue.head) << "routed again";
            EXPECT_EQ(7u, reinterpret_cast<uintptr_t>(d->node_list));
            EXPECT_TRUE(d->flags & kCtbSingleNode);
            EXPECT_EQ(k.hop_left, d->hop_count);
            routing_queue = CtbQueue{};
            d->flags &= ~kCtbOnRoutingQ;
            ctb_ring_remove(d);
            d->client = nullptr;
            free_ctb_check(d);
        }
        p.s->fd = p.sp[0];
    }
    ri->flags &= static_cast<uint16_t>(~kRiRedirected);
    for (uint32_t i = 0; i < ri->var_count; ++i)
        if (ri->vars[i] != nullptr) ri->vars[i]->flags = 0;
    inst_free_rsrc_inst(ri);
}

// A resource said to have moved to node 7, which is no longer up: a query
// of a class that is not globalized is not told 0x40014 for ever (nothing
// serves the resource there, and nothing else takes the mark off); the
// manager is asked to monitor it again and the query gets its value.  With
// node 7 up the mark stands and the answer is 0x40014.
TEST_F(Registrations, AQueryAsksAgainForAResourceMovedToANodeThatWentDown) {
    const uint16_t cid = class_id("Test.A");
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
    uint32_t index = 0, id = 0;
    ASSERT_TRUE(changed_attr(rc, &index, &id));
    for (const bool up : {true, false}) {
        SCOPED_TRACE(up ? "node 7 up" : "node 7 down");
        NodeSeven seven;
        seven.node.status = up ? kNodeUp : kNodeWentDown;
        rsrc_inst* ri = inst_get_class_inst(rc);
        ri->flags |= kRiRedirected;
        ri->redirect_node = 7;
        Session p;
        routing_queue = CtbQueue{};
        ctb* q = make_dquery(p.s, {id});
        q->outstanding = 1;
        q->slots[0].w[2] = 1;
        cmd_query_d_local(q);
        std::vector<Bytes> got = p.drain();
        if (up) {
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(0x40014u, get32(got[0].data() + kEvtError));
            EXPECT_TRUE(made_with(0x4020).empty());
            EXPECT_TRUE(ri->flags & kRiRedirected);
        } else {
            EXPECT_TRUE(got.empty()) << "waits for the manager";
            EXPECT_FALSE(ri->flags & kRiRedirected);
            ASSERT_EQ(1u, made_with(0x4020).size()) << "the manager is asked again";
            ctb* start = made_with(0x4020)[0];
            routing_queue = CtbQueue{};
            Packet first = start_answer(start->index & 0xFFFF, cid, id, 7);
            EXPECT_EQ(0, viz_process_response(rc->rm, first.b.data(), 88));
            sched_process_qry_awake_queue();
            got = p.drain();
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(0u, get32(got[0].data() + kEvtError));
            EXPECT_EQ(7u, get32(got[0].data() + 88 + 16));
        }
        free_routed();
        ri->flags &= static_cast<uint16_t>(~kRiRedirected);
        for (uint32_t i = 0; i < ri->var_count; ++i)
            if (ri->vars[i] != nullptr) ri->vars[i]->flags = 0;
        inst_free_rsrc_inst(ri);
    }
}

// A registration's local step meets a resource that moved to node 7.  With
// node 7 up the registration follows it (one 0x40014 event for a
// registration that is not globalized; a globalized one of a local client
// goes on to node 7) and is neither linked nor started here; with node 7
// down nothing serves it there, the mark goes and the manager here is
// asked to start monitoring it.  (The step passed over a moved resource
// without a word, and a node gone left the registration without it.)
TEST_F(Registrations, ALocalRegistrationFollowsAMovedResourceOrWatchesItAgain) {
    NodeSeven seven;
    const struct {
        const char* what;
        uint16_t status;
        bool globalized;
    } cases[] = {
        {"node 7 up", kNodeUp, false},
        {"node 7 up, globalized", kNodeUp, true},
        {"node 7 down", kNodeWentDown, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        seven.node.status = k.status;
        Session p;
        Watch w(p.s,
                {.id = 53, .expr = "OpState == 1", .flags = k.globalized ? kCtbGlobalized : 0u});
        // Listed by the registration for its local step.
        rhcb* el = &w.element;
        el->handle.header_halves[0] = w.c->class_index;
        ASSERT_EQ(1, reg_add_refresh_event_rsrc_list(w.c, &el, 1, 1, 0));
        w.c->flags &= ~kCtbOnRoutingQ;
        w.ri->flags |= kRiRedirected;
        w.ri->redirect_node = 7;
        routing_queue = CtbQueue{};
        cmd_reg_process(w.c);  // the local step
        std::vector<Bytes> got = p.drain();
        const bool up = k.status == kNodeUp;
        EXPECT_EQ(up, (w.ri->flags & kRiRedirected) != 0);
        EXPECT_EQ(up ? 0u : 1u, made_with(0x4020).size()) << "started here";
        EXPECT_EQ(up, w.vi->preds_head == nullptr) << "linked here";
        const auto* remote = static_cast<const rhcl*>(w.c->lists[1]);
        if (up && !k.globalized) {
            ASSERT_EQ(1u, got.size()) << "told once";
            EXPECT_EQ(0x40014u, get32(got[0].data() + kEvtError));
        } else {
            EXPECT_TRUE(got.empty());
        }
        if (up && k.globalized) {
            ASSERT_NE(nullptr, remote) << "sent on to node 7";
            ASSERT_EQ(1u, remote->count);
            EXPECT_EQ(el, remote->e[0].cb);
            EXPECT_EQ(7u, remote->e[0].w2 & 0xFFFF);
        } else {
            EXPECT_EQ(nullptr, remote);
        }
        if (w.c->lists[1] != nullptr) {
            free_rhcl(static_cast<rhcl*>(w.c->lists[1]));
            w.c->lists[1] = nullptr;
        }
        free_routed();
        w.c->flags &= ~kCtbOnRoutingQ;
        w.ri->flags &= static_cast<uint16_t>(~kRiRedirected);
        // The registration lets the watch's element go before it goes.
        cmdu_undefine_not(&w.element.handle, 1);
        if (ctb* punreg = routing_queue.head) {
            routing_queue = CtbQueue{};
            cmd_reg_process(punreg);
        }
        free_routed();
        p.drain();
    }
}

// A class registration meets its class moved to node 7: in its local
// step, or in its completion when the class moved while the class's
// persistent attribute was being cached.  With node 7 up the registration
// follows the class (one 0x40014 event for a registration that is not
// globalized; a globalized one of a local client goes on to node 7 whole)
// and nothing is watched here, the caching asked for let go; with node 7
// down the mark goes and the manager here is asked to start monitoring.
// (The class's own element was never redirected: its moved instance was
// asked to start monitoring, which ends the daemon.)
TEST_F(Registrations, AClassRegistrationFollowsItsMovedClassOrWatchesItAgain) {
    const uint16_t cid = class_id("Test.A");
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
    uint32_t index = 0, id = 0;
    ASSERT_TRUE(changed_attr(rc, &index, &id));
    const CdbPattr* version = cdbi_get_pattr_p(cid, "Version", 'P');
    ASSERT_NE(nullptr, version);
    NodeSeven seven;
    const struct {
        const char* what;
        uint16_t status;
        bool globalized;
        bool while_caching;  // moved between the caching's request and its answer
    } cases[] = {
        {"node 7 up", kNodeUp, false, false},
        {"node 7 up, globalized", kNodeUp, true, false},
        {"node 7 down", kNodeWentDown, false, false},
        {"node 7 up, moved while caching", kNodeUp, false, true},
        {"node 7 up, globalized, moved while caching", kNodeUp, true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        seven.node.status = k.status;
        rsrc_inst* ri = inst_get_class_inst(rc);
        auto moved = [ri] {
            ri->flags |= kRiRedirected;
            ri->redirect_node = 7;
        };
        {
            Session p;
            routing_queue = CtbQueue{};
            Reg reg = changed_reg(71, id, k.globalized ? kCtbGlobalized : 0u);
            if (k.while_caching) reg.pattrs = {version->attr_id};
            ctb* c = make_reg(p.s, reg);
            cmd_reg_process(c);  // answered, processed locally next
            ASSERT_EQ(1u, p.drain().size());
            routing_queue = CtbQueue{};
            c->flags &= ~kCtbOnRoutingQ;
            if (!k.while_caching) moved();
            cmd_reg_process(c);  // the local step
            if (k.while_caching) {
                ctb* enable = routing_queue.head;
                ASSERT_NE(nullptr, enable);
                ASSERT_EQ(5, enable->kind) << "waits for the attribute";
                routing_queue = CtbQueue{};
                moved();
                Packet enabled =
                    class_pattr_enabled(enable->index & 0xFFFF, cid, version->attr_id, 7);
                EXPECT_EQ(0, viz_process_response(rc->rm, enabled.b.data(), 88));
                sched_process_awake_queue();  // the completion
            }
            std::vector<Bytes> got = p.drain();
            const bool up = k.status == kNodeUp;
            EXPECT_EQ(up, (ri->flags & kRiRedirected) != 0);
            EXPECT_EQ(up ? 0u : 1u, made_with(0x4020).size()) << "started here";
            if (up && !k.globalized) {
                ASSERT_EQ(1u, got.size()) << "told once";
                EXPECT_EQ(0x40014u, get32(got[0].data() + kEvtError));
                EXPECT_EQ(0, std::memcmp(&rc->self.handle, got[0].data() + kEvtHandle,
                                         sizeof rc->self.handle))
                    << "names the class";
            } else {
                EXPECT_TRUE(got.empty());
            }
            const bool routed = routing_queue.head != nullptr && [&] {
                for (const ctb* r = routing_queue.head; r != nullptr; r = r->rt_next)
                    if (r == c) return true;
                return false;
            }();
            EXPECT_EQ(up && k.globalized, routed) << "sent on";
            if (up && k.globalized) {
                EXPECT_TRUE(c->flags & kCtbSingleNode);
                EXPECT_EQ(7u, reinterpret_cast<uintptr_t>(c->node_list)) << "to node 7";
            }
            bool disabled = false;
            for (ctb* x = routing_queue.head; x != nullptr; x = x->rt_next)
                if (x->kind == 5) {
                    const auto* d = static_cast<const uint8_t*>(x->cmd_list->e[0].buf);
                    disabled |= qv::get_le16(d + x->locale_len + 80 + 4) == 0x401f;
                }
            EXPECT_EQ(k.while_caching, disabled) << "the caching let go";
            // Taken off the routing queue before the commands left there go.
            c->flags &= ~kCtbOnRoutingQ;
            for (ctb** at = &routing_queue.head; *at != nullptr;)
                if (*at == c) {
                    *at = c->rt_next;
                } else {
                    at = &(*at)->rt_next;
                }
            free_routed();
            cmd_reg_process(make_cmd(p.s, 0x10000008, 71, 8));  // unregistered
            p.drain();
            free_routed();
        }
        ri->flags &= static_cast<uint16_t>(~kRiRedirected);
        free_class_inst(ri);
    }
}

// The watch's resource listed in its registration, its persistent
// attribute 3 cached for it, its monitoring started with value 1 (the
// event it gave taken); the cache entry.
cached_pattr* listed_and_watched(Session& p, Watch& w) {
    rhcb* el = &w.element;
    el->handle.header_halves[0] = w.c->class_index;  // the handle names its class
    EXPECT_EQ(1, reg_add_refresh_event_rsrc_list(w.c, &el, 1, 1, 0));
    routing_queue = CtbQueue{};
    w.c->flags &= ~kCtbOnRoutingQ;
    free_rhcl(static_cast<rhcl*>(w.c->lists[0]));
    w.c->lists[0] = nullptr;
    cached_pattr* state = inst_make_cached_pattr(w.ri, 3);
    state->flags = kCpValid;
    state->users = 1;
    w.start(1);
    EXPECT_EQ(1u, p.drain().size());
    return state;
}

// A resource registered by handle that its manager undefines: the event
// with the unassign flags (0x40002 and only 0x20 for a version-16 client),
// the resource leaves the list, the link goes; and a persistent value the
// manager notifies (0x2004) is what the next event carries.
TEST_F(Registrations, UndefinedResourcesLeaveRegistrationsByHandle) {
    for (uint16_t version : {19, 16}) {
        Session p(version);
        Watch w(p.s, {.id = 51, .expr = "OpState == 1", .pattrs = {3}});
        rhcb* el = &w.element;
        cached_pattr* state = listed_and_watched(p, w);
        // 0x2004 for the resource: its bound control point names it.
        rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[w.c->class_index];
        void* rcps[1] = {el};
        void** saved = rc->rcps;
        const uint32_t saved_count = rc->rcp_count;
        rc->rcps = rcps;
        rc->rcp_count = 1;
        el->rcp_class = w.c->class_index;
        el->rcp_index = 0;
        Packet pattr(48);
        pattr.w32(0, mcrm::packet_word(mcrm::kKindNotification, 48));
        pattr.w16(4, 0x2004);
        pattr.w16(8, mcrm::kTargetResource);
        pattr.w16(12, w.c->class_index);
        pattr.w32(16, 0);
        pattr.w32(20, 0xFFFFFFFF);
        pattr.w32(28, 1);
        pattr.w32(32, 3);
        pattr.w32(36, QV_UINT32);
        pattr.w32(40, 2);
        EXPECT_EQ(0, viz_process_notify(rc->rm, pattr.b.data(), 48));
        rc->rcps = saved;
        rc->rcp_count = saved_count;
        EXPECT_EQ(2u, state->value.val_uint32);

        inst_rsrc_undefined(el);
        std::vector<Bytes> got = p.drain();
        ASSERT_EQ(1u, got.size()) << version;
        const uint8_t* r = got[0].data();
        EXPECT_EQ(version == 16 ? 0x40002u : 0u, get32(r + kEvtError));
        EXPECT_EQ(version == 16 ? kEvUnassign : kEvUnassign | kEvUnassignUndef,
                  get32(r + kEvtFlags));
        EXPECT_EQ(2u, get32(r + kEvtCount));
        EXPECT_EQ(2u, get32(r + kEvtEntries + kEvtEntrySize + 16));  // the notified value
        cmdu_undefine_not(&el->handle, 1);
        EXPECT_EQ(0u, erl_count(w.c));
        ctb* punreg = routing_queue.head;
        ASSERT_NE(nullptr, punreg);
        routing_queue = CtbQueue{};
        cmd_reg_process(punreg);
        EXPECT_TRUE(p.drain().empty());  // silent
        EXPECT_EQ(nullptr, w.vi->preds_head);
        EXPECT_TRUE(made_with(0x4021).empty());  // the manager dropped it already
        routing_queue = CtbQueue{};
        state->users = 0;
    }
}

// The resource a registration watches moved to node 7: each registration
// hears it once (0x40014 naming the client's node when not globalized,
// 0x40015 otherwise, a peer's with node 7's ID in its node block), its link
// goes, its cached persistent attribute loses the user, a local client's
// globalized registration goes on to node 7, and the manager is asked to
// stop monitoring the resource here.
TEST_F(Registrations, RegistrationsLetGoOfAResourceThatMoved) {
    NodeSeven seven;
    struct Case {
        const char* what;
        bool globalized, peer;
        uint32_t error;
        const char* text;
    };
    for (const Case& k : {Case{"local", false, false, 0x40014, "2610-426 "},
                          Case{"local, globalized", true, false, 0x40015, "2610-427 "},
                          Case{"peer, globalized", true, true, 0x40015, "2610-427 "}}) {
        SCOPED_TRACE(k.what);
        Session p;
        Watch w(p.s, {.id = 52,
                      .expr = "OpState == 1",
                      .pattrs = {3},
                      .flags = k.globalized ? kCtbGlobalized : 0u});
        cached_pattr* state = listed_and_watched(p, w);
        routing_queue = CtbQueue{};
        if (k.peer) p.s->fd = -1;
        const uint32_t unassigned = daemon_cntrs[CNT_INSTS_UNASSIGNED];
        w.ri->flags |= kRiRedirected;
        w.ri->redirect_node = 7;
        w.vi->work = nullptr;
        const std::set<ctb*> before = tracked_ctbs();
        reg_redirect(w.vi);
        std::vector<Bytes> got = p.drain();
        p.s->fd = p.sp[0];
        ASSERT_EQ(1u, got.size()) << "told once";
        const uint8_t* r = got[0].data();
        EXPECT_EQ(k.error, get32(r + kEvtError));
        EXPECT_NE(std::string::npos, std::string(got[0].begin(), got[0].end()).find(k.text));
        if (k.peer) {
            const uint32_t at = get32(r + 52);
            ASSERT_NE(0xFFFFFFFFu, at) << "a peer's event has its node block";
            EXPECT_EQ(seven.node.node_id, qv::get_le64(r + at + 16)) << "naming node 7";
        }
        EXPECT_EQ(nullptr, w.vi->preds_head);
        EXPECT_EQ(nullptr, static_cast<ereg*>(w.c->ereg)->preds) << "no link left";
        EXPECT_EQ(unassigned + 1, daemon_cntrs[CNT_INSTS_UNASSIGNED]);
        EXPECT_EQ(0u, state->users) << "caching stopped";
        EXPECT_EQ(1u, made_with(0x4021).size()) << "monitoring stopped here";
        bool disabled = false;
        for (ctb* x = routing_queue.head; x != nullptr; x = x->rt_next)
            if (x->kind == 5)
                disabled = qv::get_le16(static_cast<const uint8_t*>(x->cmd_list->e[0].buf) +
                                        x->locale_len + 80 + 4) == 0x401f;
        EXPECT_TRUE(disabled) << "the manager stops notifying the cached attribute";
        // What the manager was sent names the watch's element: it goes
        // before the element.
        end_ctbs_made_since(before);
        const auto* remote = static_cast<const rhcl*>(w.c->lists[1]);
        if (k.globalized && !k.peer) {
            ASSERT_NE(nullptr, remote);
            ASSERT_EQ(1u, remote->count);
            EXPECT_EQ(&w.element, remote->e[0].cb);
            EXPECT_EQ(7u, remote->e[0].w2 & 0xFFFF);
            EXPECT_TRUE(w.c->flags & kCtbOnRoutingQ);
        } else {
            EXPECT_EQ(nullptr, remote) << "told by its event, not sent on";
        }
        routing_queue = CtbQueue{};
        w.c->flags &= ~kCtbOnRoutingQ;
        if (w.c->lists[1] != nullptr) {
            free_rhcl(static_cast<rhcl*>(w.c->lists[1]));
            w.c->lists[1] = nullptr;
        }
        // The registration lets the watch's element go before it goes.
        cmdu_undefine_not(&w.element.handle, 1);
        EXPECT_EQ(0u, erl_count(w.c));
        if (ctb* punreg = routing_queue.head) {
            routing_queue = CtbQueue{};
            cmd_reg_process(punreg);
        }
        p.drain();
        state->flags = 0;
    }
}

// A resource instance back from another node keeps nothing of the move:
// cache entries lose their moved mark, variables theirs and their values
// (asked for again); one that never moved only loses a stale node number.
TEST_F(Registrations, LeavingTheRedirectStateForgetsWhatTheMoveLeft) {
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[class_id("Test.A")];
    rhcb element{};
    element.handle.header = 0x00010002;
    element.handle.id.id1 = 0xAABBCCDE;
    rsrc_inst* ri = inst_get_rsrc_inst(rc, 'd', &element);
    var_inst* moved = inst_find_var_inst(ri, 0);
    var_inst* started = inst_find_var_inst(ri, 1);
    cached_pattr* cp = inst_make_cached_pattr(ri, 3);
    for (bool redirected : {false, true}) {
        SCOPED_TRACE(redirected);
        moved->flags = kViMoved;
        started->flags = kViStartedReg;
        cp->flags = kCpMoved | kCpEnableReq;
        inst_set_avail(ri, 0, true);
        inst_set_avail(ri, 1, true);
        ri->redirect_node = 7;
        ri->flags = redirected ? kRiRedirected : 0;
        inst_reset_redir_state(ri);
        EXPECT_EQ(0u, ri->redirect_node);
        EXPECT_EQ(0u, ri->flags & kRiRedirected);
        if (!redirected) {
            EXPECT_EQ(kViMoved, moved->flags);
            EXPECT_EQ(kCpMoved | kCpEnableReq, cp->flags);
            EXPECT_TRUE(inst_avail(ri, 1));
            continue;
        }
        EXPECT_EQ(kViNoValue, moved->flags);
        EXPECT_EQ(kViStartedReg | kViNoValue, started->flags);
        EXPECT_EQ(kCpEnableReq, cp->flags);
        EXPECT_FALSE(inst_avail(ri, 0));
        EXPECT_FALSE(inst_avail(ri, 1));
    }
    moved->flags = started->flags = 0;
    cp->flags = 0;
    inst_free_rsrc_inst(ri);
}

// The class a registration's start is outstanding for moves to node 7
// before the manager answers: with the answer the registration hears it
// once (0x40014 naming the client's node: it is not globalized), stops
// watching the class here, and the manager is asked to stop monitoring.
TEST_F(Registrations, AStartAnsweredAfterAMoveLetsTheRegistrationGo) {
    NodeSeven seven;
    Session p;
    ClassReg g(p.s, 23);
    ASSERT_NE(nullptr, g.m);
    routing_queue = CtbQueue{};  // the start is answered below
    g.ri->flags |= kRiRedirected;
    g.ri->redirect_node = 7;
    Packet a = start_answer(g.m->index & 0xFFFF, g.cid, g.id, 1);
    const uint32_t unassigned = daemon_cntrs[CNT_INSTS_UNASSIGNED];
    EXPECT_EQ(0, viz_process_response(g.rm, a.b.data(), static_cast<uint32_t>(a.b.size())));
    std::vector<Bytes> got = p.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x40014u, get32(got[0].data() + kEvtError));
    EXPECT_EQ(nullptr, g.vi->preds_head);
    EXPECT_EQ(unassigned + 1, daemon_cntrs[CNT_INSTS_UNASSIGNED]);
    EXPECT_EQ(1u, made_with(0x4021).size());
    g.unregister(p.s, 23);
    g.ri->flags = 0;
    g.end();
}

// A resource its manager undefines while the start of its monitoring is at
// the manager: the registration hears of the removal then, and the answer
// that comes after it, whatever its kind, is traced and dropped; it
// completes its command, starts nothing, moves nothing and tells the client
// nothing more.  A value or a start without one ended the hub ("started by
// nobody"); a refusal told the client the attribute was not supported, a
// redirect moved the removed resource.
TEST_F(Registrations, AStartAnsweredAfterItsResourceWasUndefinedIsDropped) {
    NodeSeven seven;
    const struct {
        const char* what;
        uint32_t error;
        Entry form;
        bool redirected;
    } cases[] = {
        {"a value", 0, Entry::kValue, false},
        {"started without a value", 0, Entry::kNoValue, false},
        {"refused", 0x10006, Entry::kError, false},
        {"undefined", 0x1000A, Entry::kError, false},
        {"moved", 0, Entry::kValue, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fresh_trace();
        Session p;
        Watch w(p.s, {.id = 24, .expr = "OpState == 1"});
        var_inst* start = nullptr;
        uint32_t n = 0;
        reg_assgn_insts(w.c, &w.vi, 1, &start, &n);
        ASSERT_EQ(1u, n);
        const uint16_t cid = w.c->class_index;
        rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
        cmdu_start_monitor(1, cid, start, 1);
        ASSERT_EQ(1u, made_with(0x4020).size());
        const uint32_t made = made_with(0x4020)[0]->index & 0xFFFF;
        routing_queue = CtbQueue{};
        inst_rsrc_undefined(&w.element);
        ASSERT_EQ(1u, p.drain().size()) << "the removal's event";

        // The manager answers for its bound control point.
        void* rcps[1] = {&w.element};
        void** saved = rc->rcps;
        const uint32_t saved_count = rc->rcp_count;
        rc->rcps = rcps;
        rc->rcp_count = 1;
        w.element.rcp_class = cid;
        w.element.rcp_index = 0;
        Packet a = start_answer(made, cid, w.vi->def->attr_id, 1, k.error, k.form);
        a.w16(20, mcrm::kTargetResource);
        a.w32(28, 0);
        // Node 7 known by its id too, as a redirected answer names it.
        const uint32_t sr_kind = cluster_domain_info[DOM_SR].table_kind;
        if (k.redirected) {
            a.w16(6, 0x3);
            qv::put_le64(a.at(32), seven.node.node_id);
            seven.node.table_kind = cluster_domain_info[DOM_SR].table_kind = 4;
            node_ID_hash_insert(&seven.node);
        }
        EXPECT_EQ(0, viz_process_response(rc->rm, a.b.data(), static_cast<uint32_t>(a.b.size())));
        node_ID_hash_remove(&seven.node);
        cluster_domain_info[DOM_SR].table_kind = sr_kind;
        rc->rcps = saved;
        rc->rcp_count = saved_count;
        EXPECT_EQ(nullptr, ptr_for_index(ctb_index_table, static_cast<uint16_t>(made)));
        EXPECT_EQ(kViUndefined, w.vi->flags) << std::hex << w.vi->flags;
        EXPECT_FALSE(w.ri->flags & kRiRedirected);
        EXPECT_TRUE(routing_queue.head == nullptr) << "nothing sent";
        EXPECT_TRUE(p.drain().empty());
        EXPECT_NE(std::string::npos, trace_record_text().find("start answer for attribute " +
                                                              std::to_string(w.vi->def->attr_id) +
                                                              " of a removed resource dropped"));
    }
}

// A value notification (0x2004, 0x2005) for a resource that was undefined
// and has lost its instance (nothing watched it any more) while its control
// point waits for its release is traced and dropped; one for a defined
// resource nobody asked for stays the manager's protocol error.  The
// removed one was a protocol error too, and cost every client of the
// manager its connection.
TEST_F(Registrations, AValueNotifiedForAnUndefinedResourceWithoutInstanceIsDropped) {
    const uint16_t cid = class_id("Test.A");
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
    const struct {
        const char* what;
        uint16_t flags;
        int result;
    } cases[] = {
        {"undefined", kRhUndefined | kRhRcpBound, 0},
        {"defined", kRhRcpBound, 104},
    };
    for (const auto& k : cases) {
        for (uint16_t code : {0x2004, 0x2005}) {
            SCOPED_TRACE(std::string(k.what) + " " + std::to_string(code));
            fresh_trace();
            rhcb element{};
            element.handle.header = 0x00010002;
            element.flags = k.flags;
            element.rcp_class = cid;
            element.rcp_index = 0;
            void* rcps[1] = {&element};
            void** saved = rc->rcps;
            const uint32_t saved_count = rc->rcp_count;
            rc->rcps = rcps;
            rc->rcp_count = 1;
            Packet n = dattr_notice(cid, 0, 1);
            n.w16(4, code);
            n.w16(8, mcrm::kTargetResource);
            n.w32(16, 0);
            EXPECT_EQ(k.result, viz_process_notify(rc->rm, n.b.data(), 48));
            rc->rcps = saved;
            rc->rcp_count = saved_count;
            EXPECT_EQ(k.result == 0, trace_record_text().find("for removed resource 0 dropped") !=
                                         std::string::npos);
        }
    }
}

// A class registration that returns a persistent attribute: the daemon's
// multi-part enable (0x401e), the registration waiting for its answer, the
// cached value in the event, and the disable after the unregistration.
TEST_F(Registrations, PersistentAttributesCachedAtTheManager) {
    Session p;
    const uint16_t cid = class_id("Test.A");
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
    uint32_t count = 0;
    const CdbDattr* attrs = inst_dattrs(rc, 'D', &count);
    uint32_t index = 0;
    while (index < count && std::string(attrs[index].name) != "Changed") ++index;
    const uint32_t id = attrs[index].attr_id;
    const CdbPattr* version = cdbi_get_pattr_p(cid, "Version", 'P');
    ASSERT_NE(nullptr, version);
    ctb* c = make_reg(p.s, {.code = kCodeRegClass,
                            .id = 61,
                            .kind = 'D',
                            .attr = id,
                            .expr = "Changed == 1",
                            .pattrs = {version->attr_id},
                            .flags = kCtbPreStep});
    cmd_reg_process(c);
    routing_queue = CtbQueue{};
    c->flags &= ~kCtbOnRoutingQ;
    p.drain();
    cmd_reg_process(c);
    ctb* m = routing_queue.head;
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(5, m->kind);
    EXPECT_TRUE(made_with(0x4020).empty());  // waits for the attribute
    const auto* part = static_cast<const uint8_t*>(m->cmd_list->e[0].buf);
    const uint32_t l = m->locale_len;
    EXPECT_EQ(mcrm::packet_word(mcrm::kKindCommand, l + 16 + 80), get32(part));
    EXPECT_EQ(m->index & 0xFFFF, get32(part + 4));
    EXPECT_EQ(l + 64, get32(part + 48));
    EXPECT_EQ(mcrm::kTargetClass, qv::get_le16(part + l + 64));
    EXPECT_EQ(cid, qv::get_le16(part + l + 68));
    EXPECT_EQ(0x401e, qv::get_le16(part + l + 80 + 4));
    EXPECT_EQ(1u, get32(part + l + 80 + 8));
    EXPECT_EQ(version->attr_id, get32(part + l + 80 + 12));
    routing_queue = CtbQueue{};

    Packet enabled = class_pattr_enabled(m->index & 0xFFFF, cid, version->attr_id, 7);
    EXPECT_EQ(0, viz_process_response(rc->rm, enabled.b.data(), 88));
    sched_process_awake_queue();  // the registration goes on
    ASSERT_EQ(1u, made_with(0x4020).size());
    ctb* start = made_with(0x4020)[0];
    routing_queue = CtbQueue{};
    Packet first = start_answer(start->index & 0xFFFF, cid, id, 1);
    EXPECT_EQ(0, viz_process_response(rc->rm, first.b.data(), 88));
    std::vector<Bytes> got = p.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(2u, get32(got[0].data() + kEvtCount));
    EXPECT_EQ(version->attr_id, get32(got[0].data() + kEvtEntries + kEvtEntrySize + 4));
    EXPECT_EQ(7u, get32(got[0].data() + kEvtEntries + kEvtEntrySize + 16));

    cmd_reg_process(make_cmd(p.s, 0x10000008, 61, 8));
    bool disabled = false;
    for (ctb* x = routing_queue.head; x != nullptr; x = x->rt_next)
        if (x->kind == 5) {
            const auto* d = static_cast<const uint8_t*>(x->cmd_list->e[0].buf);
            disabled = qv::get_le16(d + x->locale_len + 80 + 4) == 0x401f;
        }
    EXPECT_TRUE(disabled);
    routing_queue = CtbQueue{};
    if (auto* ri = static_cast<rsrc_inst*>(rc->self.inst)) {
        for (uint32_t i = 0; i < ri->var_count; ++i)
            if (ri->vars[i] != nullptr) ri->vars[i]->flags = 0;
        for (uint32_t i = 0; i < ri->cache_size; ++i)
            if (ri->cache[i] != nullptr) ri->cache[i]->flags = 0;
        inst_free_rsrc_inst(ri);
    }
}

// A registration still on the routing queue when its client goes (or
// unregisters it in the same group) stays until the routing pass releases
// it, never freed under the queue.
TEST_F(Registrations, ARegistrationOnTheRoutingQueueOutlivesItsSession) {
    for (bool by_unregister : {false, true}) {
        auto* p = new Session;
        ctb* c = make_reg(p->s, {.code = kCodeRegClass,
                                 .id = 71,
                                 .kind = 'D',
                                 .expr = "Pulse",
                                 .cls = "Test.B",
                                 .flags = kCtbPreStep | kCtbSubdivided});
        const uint32_t index = c->index & 0xFFFF;
        cmd_reg_process(c);
        ASSERT_EQ(c, routing_queue.head);
        if (by_unregister) {
            cmd_reg_process(make_cmd(p->s, 0x10000008, 71, 8));
            EXPECT_EQ(c, ptr_for_index(ctb_index_table, static_cast<uint16_t>(index)));
        }
        delete p;  // the session closes
        ASSERT_EQ(c, ptr_for_index(ctb_index_table, static_cast<uint16_t>(index)));
        EXPECT_EQ(nullptr, c->client);
        EXPECT_FALSE(c->flags & kCtbRegistered);
        routing_queue = CtbQueue{};
        c->flags &= ~kCtbOnRoutingQ;
        cmd_reg_process(c);  // the routing pass's turn
        EXPECT_EQ(nullptr, ptr_for_index(ctb_index_table, static_cast<uint16_t>(index)));
    }
}

// A selection registration follows its match set on the nodes it targets:
// with no node list (the class's nodes) or a list of nodes it makes its
// select-and-monitor command; with a list the selection emptied (it named
// no known node) none, and no end either when it is unregistered.
TEST_F(Registrations, ASelectionTargetingNoNodeMakesNoSelectAndMonitorCommand) {
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[class_id("Test.B")];
    uint32_t count = 0;
    const CdbDattr* attrs = inst_dattrs(rc, 'd', &count);
    uint32_t op = 0;
    while (op < count && std::string(attrs[op].name) != "Op") ++op;
    ASSERT_LT(op, count);
    const struct {
        const char* name;
        int ranges;  // -1: no list
        bool follows;
    } cases[] = {{"the class's nodes", -1, true}, {"two nodes", 1, true}, {"no node", 0, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Session p;
        ctb* c = make_reg(p.s, {.code = kCodeRegSelect,
                                .id = 91,
                                .attr = attrs[op].attr_id,
                                .expr = "Op == 1",
                                .cls = "Test.B",
                                .flags = kCtbPreStep | kCtbSubdivided});
        if (k.ranges >= 0) {
            auto* l = static_cast<NodeRangeList*>(
                monitord_malloc_clear(node_range_list_bytes(static_cast<uint32_t>(k.ranges))));
            l->count = static_cast<uint32_t>(k.ranges);
            if (k.ranges > 0) l->r[0] = {1, 2};
            c->node_list = l;
        }
        cmd_reg_process(c);
        std::vector<Bytes> got = p.drain();
        ASSERT_EQ(1u, got.size());  // registered either way
        EXPECT_EQ(0u, get32(got[0].data() + 32));
        EXPECT_EQ(91u, get32(got[0].data() + 16));
        auto samis = [] {
            std::vector<ctb*> out;
            for (ctb* x = routing_queue.head; x != nullptr; x = x->rt_next)
                if (x->kind == kCmdKindSami || x->kind == kCmdKindUnsami) out.push_back(x);
            return out;
        };
        auto drop = [](const std::vector<ctb*>& made) {
            routing_queue = CtbQueue{};
            for (ctb* x : made) {
                x->flags &= ~kCtbOnRoutingQ;
                x->outstanding = 0;
                free_ctb_check(x);
            }
        };
        std::vector<ctb*> made = samis();
        ASSERT_EQ(k.follows ? 1u : 0u, made.size());
        EXPECT_EQ(k.follows, (c->flags & kCtbSelectAndMonitor) != 0);
        if (k.follows) {
            EXPECT_EQ(kCmdKindSami, made[0]->kind);
            if (k.ranges > 0) {
                const auto* l = static_cast<const NodeRangeList*>(made[0]->node_list);
                ASSERT_NE(nullptr, l);
                ASSERT_EQ(1u, l->count);
                EXPECT_EQ(2, l->r[0].last);
            }
        }
        drop(made);
        cmd_reg_process(make_cmd(p.s, 0x10000008, 91, 8));
        made = samis();
        ASSERT_EQ(k.follows ? 1u : 0u, made.size());
        if (k.follows) {
            EXPECT_EQ(kCmdKindUnsami, made[0]->kind);
        }
        drop(made);
        p.drain();
    }
}

// A registration whose session closes while it waits for its persistent
// attributes releases them when the enable is answered, and goes.
TEST_F(Registrations, ARegistrationEndedWhileCachingReleasesTheCache) {
    auto* p = new Session;
    const uint16_t cid = class_id("Test.A");
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
    const CdbPattr* version = cdbi_get_pattr_p(cid, "Version", 'P');
    ASSERT_NE(nullptr, version);
    ctb* c = make_reg(p->s, {.code = kCodeRegClass,
                             .id = 81,
                             .kind = 'D',
                             .attr = 2,
                             .expr = "Changed == 1",
                             .pattrs = {version->attr_id},
                             .flags = kCtbPreStep});
    const uint32_t index = c->index & 0xFFFF;
    cmd_reg_process(c);
    routing_queue = CtbQueue{};
    c->flags &= ~kCtbOnRoutingQ;
    cmd_reg_process(c);
    ctb* m = routing_queue.head;
    ASSERT_NE(nullptr, m);
    routing_queue = CtbQueue{};
    delete p;  // the session closes while the registration waits
    ASSERT_EQ(c, ptr_for_index(ctb_index_table, static_cast<uint16_t>(index)));
    Packet enabled(88);
    enabled.w32(0, mcrm::packet_word(mcrm::kKindResponse, 88));
    enabled.w16(4, 0x401e);
    enabled.w16(6, 1);
    enabled.w32(8, m->index & 0xFFFF);
    enabled.w16(20, mcrm::kTargetClass);
    enabled.w16(24, cid);
    enabled.w32(40, 0xFFFFFFFF);
    enabled.w32(48, 1);
    enabled.w32(56, version->attr_id);
    enabled.w32(60, QV_UINT32);
    enabled.w32(72, 0xFFFFFFFF);
    EXPECT_EQ(0, viz_process_response(rc->rm, enabled.b.data(), 88));
    sched_process_awake_queue();
    EXPECT_EQ(nullptr, ptr_for_index(ctb_index_table, static_cast<uint16_t>(index)));
    EXPECT_TRUE(made_with(0x4020).empty());
    ASSERT_NE(nullptr, routing_queue.head);
    const ctb* d = routing_queue.head;
    EXPECT_EQ(5, d->kind);
    EXPECT_EQ(0x401f, qv::get_le16(static_cast<const uint8_t*>(d->cmd_list->e[0].buf) +
                                   d->locale_len + 80 + 4));
    routing_queue = CtbQueue{};
    rsrc_inst* ri = static_cast<rsrc_inst*>(rc->self.inst);
    ASSERT_NE(nullptr, ri);
    EXPECT_EQ(0u, inst_cached_pattr(ri, version->attr_id)->users);
    for (uint32_t i = 0; i < ri->cache_size; ++i)
        if (ri->cache[i] != nullptr) ri->cache[i]->flags = 0;
    inst_free_rsrc_inst(ri);
}

// Resources that join a registration while it waits for its persistent
// attributes take their caching too: the completion links them with the
// first, and the session's end releases what each took (the hub aborted
// on a release its cache entry had never counted).
TEST_F(Registrations, ResourcesListedWhileItsCachingIsAskedForAreCachedToo) {
    auto* p = new Session;
    const uint16_t cid = class_id("Test.A");
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
    ctb* c = make_reg(p->s, {.id = 84, .expr = "OpState == 1", .pattrs = {3}});
    ced* e = nullptr;
    ASSERT_EQ(0u, reg_register(c, reg_record(c), &e));
    rhcb* h = elements(2);
    rhcb* el[2];
    for (int i = 0; i < 2; ++i) {
        h[i].handle.header_halves[0] = cid;
        h[i].handle.id.id1 = static_cast<uint32_t>(0xC0 + i);
        el[i] = &h[i];
    }
    // Each batch of handles is routed to the local step, as a selection's
    // matches are.
    auto route = [&](rhcb** batch, int generation) {
        free_routed();
        EXPECT_EQ(1, reg_add_refresh_event_rsrc_list(c, batch, 1, generation, 0));
        ASSERT_EQ(c, routing_queue.head);
        routing_queue = CtbQueue{};
        c->flags &= ~kCtbOnRoutingQ;
        cmd_reg_process(c);
    };
    const uint32_t changes = rc->pattr_changes;
    route(&el[0], 1);
    route(&el[1], 2);  // while the first enable is out
    rsrc_inst* ri[2];
    for (int i = 0; i < 2; ++i) {
        ri[i] = inst_get_rsrc_inst(rc, 'd', &h[i]);
        cached_pattr* cp = inst_cached_pattr(ri[i], 3);
        ASSERT_NE(nullptr, cp) << "resource " << i << " asked for its caching";
        EXPECT_EQ(1u, cp->users) << i;
    }
    EXPECT_EQ(changes + 2, rc->pattr_changes) << "the completion waits for both enables";
    // Both enables answered: the completion links both resources.
    rc->pattr_changes = 0;
    sched_wakeup(rc, kAnyData, 0);
    sched_process_awake_queue();
    for (int i = 0; i < 2; ++i) EXPECT_NE(nullptr, inst_find_var_inst(ri[i], 0)->preds_head) << i;
    delete p;  // the session's end releases each resource's caching once
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0u, inst_cached_pattr(ri[i], 3)->users) << i;
        for (uint32_t k = 0; k < ri[i]->var_count; ++k)
            if (ri[i]->vars[k] != nullptr) ri[i]->vars[k]->flags = 0;
        for (uint32_t k = 0; k < ri[i]->cache_size; ++k)
            if (ri[i]->cache[k] != nullptr) ri[i]->cache[k]->flags = 0;
    }
    free_routed();
    end_left();
    for (rsrc_inst* r : ri) inst_free_rsrc_inst(r);
}

// ---- the one-time dump -------------------------------------------------------

// "regs": every registered event with its kind, options, class, attribute,
// client, expressions and command packet, then each instance it watches with
// its value, and the persistent attributes it returns as the resource caches
// them (one the class does not define by that name).
TEST_F(Registrations, TheRegistrationDumpShowsEachRegistrationAndWhatItWatches) {
    fresh_trace();
    Session p;
    p.s->program = strdup("dumper");
    p.s->client_pid = 4242;
    const uint16_t cid = class_id("Test.A");
    const uint32_t name_id = cdbi_get_pattr_p(cid, "Name", 'p')->attr_id;
    const uint32_t state_id = cdbi_get_pattr_p(cid, "State", 'p')->attr_id;
    const uint32_t unknown_id = 40;
    Watch w(p.s, {.id = 21,
                  .opts = kRegOptsImmedEval | kRegOptsRearmEvent | 0x8,
                  .expr = "OpState == 1",
                  .rearm = "OpState == 0",
                  .pattrs = {name_id, state_id, unknown_id}});
    cached_pattr* name = cache_name_and_state(w.ri, name_id, state_id);
    inst_make_cached_pattr(w.ri, unknown_id);
    w.start(1);
    p.drain();

    ASSERT_EQ(0, check_onetime_trace("regs"));
    const std::string t = trace_report();
    const std::string ctb_line = "reg: ctb " + std::to_string(w.c->index & 0xFFFF) + " seq " +
                                 std::to_string(w.c->seq) +
                                 ": Register Event using Resource Handle, registration id 21";
    const std::vector<const char*> lines = {
        ctb_line.c_str(),
        "reg:   options MC_REG_OPTS_IMMED_EVAL MC_REG_OPTS_REARM_EVENT MC_REG_OPTS_KEEP_REG",
        "reg:   class Test.A attribute OpState",
        "reg:   client dumper pid 4242",
        "reg:   expression \"OpState == 1\"",
        "reg:   re-arm expression \"OpState == 0\"",
        "reg:   command packet 0: ",
        "inst: Test.A OpState (d index 0)",
        "inst:   resource 0x0002 0x0001 0xaabbccdd 0x00000000 0x00000000 0x00000000",
        "inst:   value uint32 1",
        "inst: cached Name (id 0) of 0x0002 0x0001 0xaabbccdd",
        "inst:   value of type 8, 12 bytes (record 243)",
        "inst: cached State (id 3) of",
        "inst:   value uint32 2",
        "inst: cached locally_undefined_attribute (id 40) of",
        "inst:   no value yet",
    };
    size_t at = 0;
    ASSERT_TRUE(in_order(t, lines, &at));
    EXPECT_NE(std::string::npos, t.find("registered events", at));
    free(name->pvalue);
    name->pvalue = nullptr;
    free(p.s->program);
    p.s->program = nullptr;
}

// A class registration with a persistent attribute, its id repeated once
// its caching is in place: each repeat is answered and processes the first
// registration again, which still watches the class once and keeps one use
// of the attribute's caching.  Linked once more each time, every change
// was an event more and the 65,535th link an internal error; the caching
// asked again kept a use for ever, and the manager went on notifying the
// attribute after the registration was gone.
TEST_F(Registrations, ARepeatedClassRegistrationWatchesAndCachesOnce) {
    const uint16_t cid = class_id("Test.A");
    rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[cid];
    uint32_t count = 0;
    const CdbDattr* attrs = inst_dattrs(rc, 'D', &count);
    const uint32_t id = attrs[class_dattr_index(rc, "Changed")].attr_id;
    const CdbPattr* version = cdbi_get_pattr_p(cid, "Version", 'P');
    rsrc_inst* ri = inst_get_class_inst(rc);
    {
        Session p;
        routing_queue = CtbQueue{};
        Reg reg = changed_reg(41, id, 0);
        reg.pattrs = {version->attr_id};
        ctb* c = make_reg(p.s, reg);
        cmd_reg_process(c);  // answered, processed locally next
        routing_queue = CtbQueue{};
        c->flags &= ~kCtbOnRoutingQ;
        cmd_reg_process(c);  // asks for the caching
        ctb* enable = routing_queue.head;
        ASSERT_NE(nullptr, enable);
        ASSERT_EQ(5, enable->kind);
        routing_queue = CtbQueue{};
        Packet enabled = class_pattr_enabled(enable->index & 0xFFFF, cid, version->attr_id, 7);
        EXPECT_EQ(0, viz_process_response(rc->rm, enabled.b.data(), 88));
        sched_process_awake_queue();  // the completion
        free_routed();
        for (int i = 0; i < 2; ++i) {
            cmd_reg_process(make_reg(p.s, reg));
            ASSERT_EQ(c, routing_queue.head);
            routing_queue = CtbQueue{};
            c->flags &= ~kCtbOnRoutingQ;
            cmd_reg_process(c);
            EXPECT_EQ(nullptr, routing_queue.head) << "nothing asked of the manager";
            free_routed();
        }
        EXPECT_EQ(1u, static_cast<const ereg*>(c->ereg)->used);
        const cached_pattr* cp = inst_cached_pattr(ri, version->attr_id);
        ASSERT_NE(nullptr, cp);
        EXPECT_EQ(1u, cp->users);
        p.drain();
        cmd_reg_process(make_cmd(p.s, 0x10000008, 41, 8));  // unregistered
        p.drain();
        free_routed();
    }
    free_class_inst(ri);
}
