// Event registrations against the fake hub in the sandbox: identifiers of
// one registration group, serial delivery per resource handle under several
// dispatching threads, the first version's flag mask, held query-event and
// unregistration answers, the deadlock refusal inside event callbacks, the
// withdrawal of an abandoned registration, the end of a session with events
// queued, time stamps after 2038, notifications for unknown registrations,
// and a define, set and undefine round trip seen through a registration.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub_support.h"
#include "imc_event.h"
#include "imc_int.h"
#include "resclient/mc_api.h"

namespace {

using namespace hubtest;

Environment env;

const char* const kModel = R"(handshake pver=19
class Zyb.Host 7
  persistent Name 1 string
  persistent Number 2 int32
  dynamic Load 3 int32
  resource 1/0/0/0/0/1
  set Name string:a
  set Number int32:1
  resource 1/0/0/0/0/2
  set Name string:b
  set Number int32:2
  resource 1/0/0/0/0/3
  set Name string:c
  set Number int32:3
end
)";

uint32_t id_of(mc_registration_id_t id) { return uint32_t(reinterpret_cast<uintptr_t>(id)); }
mc_registration_id_t reg_id(uint32_t v) {
    return reinterpret_cast<mc_registration_id_t>(uintptr_t(v));
}

// A session of the second version, ended at the end of the scope.
struct Session {
    mc_sess_hndl_t h{};
    bool open = false;
    Session() {
        EXPECT_EQ(0, mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_NONE, &h))
            << thread_error_text();
        open = true;
    }
    void end() {
        if (open) {
            EXPECT_EQ(0, mc_end_session_1(h));
        }
        open = false;
    }
    ~Session() { end(); }
    // A look at the session's counters under its lock.
    template <class F>
    auto peek(F f) {
        imc_sess_t* s = nullptr;
        EXPECT_EQ(0, imc_access_sess_by_hndl(imc_hndl_of(h), &s, false));
        auto v = f(s);
        imc_unlock(&s->ses_mutex);
        return v;
    }
};

int32_t load_of(const mc_attribute_t* attrs, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (std::string(attrs[i].mc_at_name) == "Load") return attrs[i].mc_at_value.val_int32;
    return -1;
}

// The first recorded command with this code, waiting for it.
Bytes recorded(Hub& hub, uint32_t code) {
    Bytes found;
    EXPECT_TRUE(qvtest::eventually([&] {
        for (auto& r : hub.ctl.records()) {
            const Sent s = parse(r.group());
            for (const Bytes& c : s.cmds)
                if (rd32(c, 4) == code) return found = c, true;
        }
        return false;
    }));
    return found;
}

// A blocking registration by selection of the second version.
uint32_t register_select(mc_sess_hndl_t h, mc_event_cb_2_t* cb, void* arg,
                         const char* selection = nullptr, const char* expr = nullptr) {
    Names names{"Load"};
    mc_reg_rsp_t* rsp = nullptr;
    EXPECT_EQ(0, mc_reg_event_select_bp_2(h, &rsp, MC_REG_OPTS_NONE, "Zyb.Host", selection, names,
                                          1, expr, nullptr, cb, arg))
        << thread_error_text();
    if (!rsp) return ~0u;
    EXPECT_EQ(rsp->mc_error.mc_errnum, 0u);
    const uint32_t id = id_of(rsp->mc_registration_id);
    EXPECT_EQ(0, mc_free_response_1(rsp));
    return id;
}

// ---- registration identifiers and serial delivery ----

struct Serial {
    std::mutex mu;
    std::map<uint32_t, std::vector<int32_t>> seen;  // by the handle's last word
    std::map<uint32_t, std::atomic<int>> busy;
    std::atomic<int> total{0}, overlaps{0}, threads_seen{0};
    std::map<std::thread::id, int> by_thread;
};

void serial_cb(mc_sess_hndl_t, mc_event_2_t* e, void* arg) {
    auto* st = static_cast<Serial*>(arg);
    const uint32_t key = e->mc_rsrc_hndl.id.id4;
    std::atomic<int>* busy;
    {
        std::lock_guard<std::mutex> lk(st->mu);
        busy = &st->busy[key];
        ++st->by_thread[std::this_thread::get_id()];
    }
    if (busy->fetch_add(1) != 0) ++st->overlaps;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
        std::lock_guard<std::mutex> lk(st->mu);
        st->seen[key].push_back(load_of(e->mc_attrs, e->mc_attr_count));
    }
    busy->fetch_sub(1);
    mc_free_response_1(e);
    ++st->total;
}

TEST(Registration, OneGroupSharesTheHighHalfAndEachHandleIsDeliveredInOrderOneAtATime) {
    Hub hub(kModel);
    Session ses;
    Serial st;
    // Two registrations of one command group: one registration group.
    mc_cmdgrp_hndl_t g{};
    ASSERT_EQ(0, mc_start_cmd_grp_1(ses.h, MC_CMD_GRP_OPTS_NONE, &g));
    Names names{"Load"};
    mc_reg_rsp_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, mc_reg_event_select_ap_2(g, &a, MC_REG_OPTS_NONE, "Zyb.Host", "Number < 3", names,
                                          1, nullptr, nullptr, serial_cb, &st));
    ASSERT_EQ(0, mc_reg_event_handle_ap_2(g, &b, MC_REG_OPTS_NONE, handle_of(3), names, 1, nullptr,
                                          nullptr, serial_cb, &st));
    ASSERT_EQ(0, mc_send_cmd_grp_wait_1(g)) << thread_error_text();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(id_of(a->mc_registration_id) >> 16, id_of(b->mc_registration_id) >> 16);
    EXPECT_NE(id_of(a->mc_registration_id) & 0xFFFF, id_of(b->mc_registration_id) & 0xFFFF);
    // The registration commands carried the identifiers they were given.
    auto recs = hub.groups(1);
    const Sent sent = parse(recs.back().group());
    ASSERT_EQ(sent.count, 2u);
    EXPECT_EQ(rd32(sent.cmds[0], 4), 0x48000003u);
    EXPECT_EQ(rd32(sent.cmds[0], 16), id_of(a->mc_registration_id));
    EXPECT_EQ(rd32(sent.cmds[1], 4), 0x40000004u);
    EXPECT_EQ(rd32(sent.cmds[1], 16), id_of(b->mc_registration_id));
    mc_free_response_1(a);
    mc_free_response_1(b);

    // The hub streams changes of three resources; two threads dispatch.
    constexpr int kEach = 40;
    std::vector<std::thread> dispatchers;
    for (int i = 0; i < 2; ++i)
        dispatchers.emplace_back([&] { mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_ASSIGN); });
    for (int r = 1; r <= 3; ++r)
        ASSERT_TRUE(hub.ctl.request("change 1/0/0/0/0/" + std::to_string(r) + " Load int32:0 " +
                                    std::to_string(kEach)))
            << hub.ctl.error();
    ASSERT_TRUE(qvtest::eventually([&] { return st.total == 3 * kEach; }));
    ses.end();
    for (auto& t : dispatchers) t.join();
    EXPECT_EQ(st.overlaps, 0);
    for (uint32_t r = 1; r <= 3; ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(st.seen[r].size(), size_t(kEach));
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(st.seen[r][i], i);
    }
}

// ---- the first version's flags; the model round trip ----

struct Seen {
    std::vector<uint32_t> flags;
    std::vector<uint32_t> handles;
    std::vector<std::string> nodes;
};

TEST(Registration, DefineSetUndefineReachARegistrationOnTheClassAndVersion1MasksTheFlags) {
    Hub hub(kModel);
    Session ses;
    Seen v1, v2;
    Names names{"Load"};
    mc_reg_rsp_t* rsp = nullptr;
    ASSERT_EQ(0, mc_reg_event_select_bp_1(
                     ses.h, &rsp, MC_REG_OPTS_NONE, "Zyb.Host", nullptr, names, 1, nullptr, nullptr,
                     [](mc_sess_hndl_t, mc_event_1_t* e, void* arg) {
                         auto* s = static_cast<Seen*>(arg);
                         s->flags.push_back(e->mc_event_flags);
                         s->handles.push_back(e->mc_rsrc_hndl.id.id4);
                         mc_free_response_1(e);
                     },
                     &v1));
    mc_free_response_1(rsp);
    register_select(
        ses.h,
        [](mc_sess_hndl_t, mc_event_2_t* e, void* arg) {
            auto* s = static_cast<Seen*>(arg);
            s->flags.push_back(e->mc_event_flags);
            s->handles.push_back(e->mc_rsrc_hndl.id.id4);
            s->nodes.push_back(e->mc_node_name ? e->mc_node_name : "(null)");
            mc_free_response_1(e);
        },
        &v2);
    // Define, set and undefine through the client API.
    mc_attribute_t num{};
    num.mc_at_name = const_cast<char*>("Number");
    num.mc_at_dtype = QV_INT32;
    num.mc_at_value.val_int32 = 9;
    mc_define_rsrc_rsp_t* def = nullptr;
    ASSERT_EQ(0, mc_define_resource_bp_1(ses.h, &def, "Zyb.Host", &num, 1, nullptr));
    const qv_resource_handle_t made = def->mc_rsrc_hndl;
    mc_free_response_1(def);
    num.mc_at_value.val_int32 = 10;
    mc_set_rsp_t* set = nullptr;
    ASSERT_EQ(0, mc_set_handle_bp_1(ses.h, &set, made, &num, 1));
    mc_free_response_1(set);
    mc_undefine_rsrc_rsp_t* undef = nullptr;
    ASSERT_EQ(0, mc_undefine_resource_bp_1(ses.h, &undef, made, nullptr));
    mc_free_response_1(undef);
    // Six notifications: three for each registration.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(0, mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_WAIT));
    EXPECT_EQ(v2.flags, (std::vector<uint32_t>{2048, 0, 64}));
    EXPECT_EQ(v1.flags, (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(v2.handles, (std::vector<uint32_t>{made.id.id4, made.id.id4, made.id.id4}));
    EXPECT_EQ(v2.nodes[0], "fakenode");
    // A query sees the model without the resource again.
    mc_enumerate_rsp_t* en = nullptr;
    qv_uint32_t n = 0;
    ASSERT_EQ(0, mc_enumerate_resources_bp_1(ses.h, &en, &n, "Zyb.Host", nullptr));
    EXPECT_EQ(en[0].mc_rsrc_handle_count, 3u);
    mc_free_response_1(en);
}

// ---- held answers ----

struct Slow {
    std::atomic<int> answers{0}, events{0};
    std::atomic<bool> release{false}, in_cb{false};
    int during_unreg = -1, during_enum = -1;
    uint32_t reg = 0;
};

TEST(HeldAnswers, QueryEventAnswersOnlyAfterTheLastAnswerCallback) {
    Hub hub(kModel);
    Session ses;
    Slow st;
    st.reg = register_select(
        ses.h,
        [](mc_sess_hndl_t, mc_event_2_t* e, void* arg) {
            auto* s = static_cast<Slow*>(arg);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (e->mc_event_flags & MC_EVENT_QUERY_EVENT) ++s->answers;
            mc_free_response_1(e);
        },
        &st);
    std::thread d([&] { mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_ASSIGN); });
    mc_query_event_rsp_t* q = nullptr;
    ASSERT_EQ(0, mc_query_event_bp_2(ses.h, &q, reg_id(st.reg))) << thread_error_text();
    const int delivered = st.answers;
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->mc_error.mc_errnum, 0u);
    EXPECT_EQ(q->mc_event_count, 3u);  // from two pieces: 1 + 2
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(id_of(q->mc_registration_id), st.reg);
    mc_free_response_1(q);
    // A second query while none is active is fine; a class registration is refused.
    mc_reg_rsp_t* cr = nullptr;
    Names none{};
    ASSERT_EQ(
        0, mc_reg_class_event_bp_1(
               ses.h, &cr, MC_REG_OPTS_NONE, "Zyb.Host", none, 0, nullptr, nullptr,
               [](mc_sess_hndl_t, mc_class_event_t* e, void*) { mc_free_response_1(e); }, nullptr));
    EXPECT_EQ(mc_query_event_bp_2(ses.h, &q, cr->mc_registration_id), 49);
    // An identifier nobody registered.
    EXPECT_EQ(mc_query_event_bp_2(ses.h, &q, reg_id(0x7000)), 15);
    EXPECT_EQ(mc_unreg_event_bp_1(ses.h, nullptr, reg_id(st.reg)), 21);
    mc_free_response_1(cr);
    ses.end();
    d.join();
}

TEST(HeldAnswers, UnregistrationWaitsForTheRunningCallbackAndDropsWhatIsQueued) {
    Hub hub(kModel);
    Session ses;
    Slow st;
    st.reg = register_select(
        ses.h,
        [](mc_sess_hndl_t h, mc_event_2_t* e, void* arg) {
            auto* s = static_cast<Slow*>(arg);
            mc_free_response_1(e);
            if (s->events++ == 0) {
                // Waiting for an unregistration from inside an event callback
                // could wait for this very callback; an enumerate may run.
                mc_unreg_rsp_t* u = nullptr;
                s->during_unreg = mc_unreg_event_bp_1(h, &u, reg_id(s->reg));
                mc_enumerate_rsp_t* en = nullptr;
                qv_uint32_t n = 0;
                s->during_enum = mc_enumerate_resources_bp_1(h, &en, &n, "Zyb.Host", nullptr);
                if (en) mc_free_response_1(en);
                s->in_cb = true;
                while (!s->release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        },
        &st, "Number == 1");
    std::thread d([&] { mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_ASSIGN); });
    ASSERT_TRUE(hub.ctl.request("change 1/0/0/0/0/1 Load int32:0 1"));
    ASSERT_TRUE(qvtest::eventually([&] { return st.in_cb.load(); }));
    EXPECT_EQ(st.during_unreg, 34);
    EXPECT_EQ(st.during_enum, 0);
    // Five more events of the same resource wait behind the running callback.
    ASSERT_TRUE(hub.ctl.request("change 1/0/0/0/0/1 Load int32:1 5"));
    ASSERT_TRUE(qvtest::eventually(
        [&] { return ses.peek([](imc_sess_t* s) { return s->ses_events_active_cnt; }) == 6; }));
    std::atomic<bool> returned{false};
    std::thread u([&] {
        mc_unreg_rsp_t* r = nullptr;
        EXPECT_EQ(0, mc_unreg_event_bp_1(ses.h, &r, reg_id(st.reg))) << thread_error_text();
        returned = true;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->mc_error.mc_errnum, 0u);
        EXPECT_EQ(id_of(r->mc_registration_id), st.reg);
        mc_free_response_1(r);
    });
    recorded(hub, 0x10000008u);
    // The hub has answered; the answer waits for the callback.
    ASSERT_TRUE(qvtest::eventually([&] {
        return ses.peek([](imc_sess_t* s) {
            imc_cmdgrp_t* g = nullptr;
            void* e = nullptr;
            for (uint32_t id = 0; id < 16; ++id)
                if (ih_get_elem(&s->ses_cmdgrp_heap, id, &e) == 1)
                    g = static_cast<imc_cmdgrp_t*>(e);
            return g && g->cgp_delayed_rsp_cnt == 1;
        });
    }));
    EXPECT_FALSE(returned);
    st.release = true;
    u.join();
    EXPECT_EQ(st.events, 1);  // the queued five were dropped
    EXPECT_EQ(ses.peek([](imc_sess_t* s) { return s->ses_events_active_cnt; }), 0u);
    EXPECT_EQ(ses.peek([](imc_sess_t* s) { return s->ses_reggrp_cnt; }), 0u);
    ses.end();
    d.join();
}

// ---- abandoned registrations, ended sessions, stale and late notifications ----

TEST(Lifecycle, AnAbandonedBlockingRegistrationIsWithdrawnByTheLibrary) {
    // The registration is answered late and only by script, so the hub
    // keeps none: its unregistration is answered by script too.
    Hub hub(std::string(kModel) + "on 0x48000003\n  delay 300\n  rsp last\nend\n" +
            "on 0x10000008\n  rsp last\nend\n");
    Session ses;
    std::atomic<bool> started{false};
    pthread_t t;
    struct Arg {
        mc_sess_hndl_t h;
        std::atomic<bool>* started;
    } arg{ses.h, &started};
    ASSERT_EQ(0, pthread_create(
                     &t, nullptr,
                     [](void* p) -> void* {
                         auto* a = static_cast<Arg*>(p);
                         *a->started = true;
                         mc_reg_rsp_t* r = nullptr;
                         mc_reg_event_select_bp_2(
                             a->h, &r, MC_REG_OPTS_NONE, "Zyb.Host", nullptr, nullptr, 0, nullptr,
                             nullptr,
                             [](mc_sess_hndl_t, mc_event_2_t* e, void*) { mc_free_response_1(e); },
                             nullptr);
                         return nullptr;
                     },
                     &arg));
    const Bytes reg = recorded(hub, 0x48000003u);
    pthread_cancel(t);
    pthread_join(t, nullptr);
    const Bytes unreg = recorded(hub, 0x10000008u);
    EXPECT_EQ(rd32(unreg, 4), 0x10000008u);
    EXPECT_EQ(rd32(unreg, 0), 32u);
    EXPECT_EQ(rd32(unreg, 16), rd32(reg, 16));
    // Its answer is discarded and the registration leaves the session.
    ASSERT_TRUE(qvtest::eventually([&] {
        return ses.peek([](imc_sess_t* s) { return s->ses_reggrp_cnt + s->ses_cmdgrp_cnt; }) == 0;
    }));
}

TEST(Lifecycle, EndingTheSessionDeliversNoQueuedEvent) {
    Hub hub(kModel);
    std::atomic<int> delivered{0};
    Session ses;
    register_select(
        ses.h,
        [](mc_sess_hndl_t, mc_event_2_t* e, void* arg) {
            ++*static_cast<std::atomic<int>*>(arg);
            mc_free_response_1(e);
        },
        &delivered);
    ASSERT_TRUE(hub.ctl.request("change 1/0/0/0/0/2 Load int32:0 5"));
    ASSERT_TRUE(qvtest::eventually(
        [&] { return ses.peek([](imc_sess_t* s) { return s->ses_events_active_cnt; }) == 5; }));
    ses.end();
    EXPECT_EQ(delivered, 0);
}

TEST(Lifecycle, LateTimeStampsKeepTheirBitsAndUnknownRegistrationsAreDropped) {
    const std::string blocks =
        "block late\n  event reg=last\n  u32 0\n  handle 1/0/0/0/0/2\n  text Zyb.Host\n"
        "  text fakenode\n  u64 8589934592\n  u32 7\n  u32 0\nend\n"
        "block stray\n  event reg=0x7FFE7FFE\n  u32 0\n  handle 1/0/0/0/0/2\n  text Zyb.Host\n"
        "  text fakenode\n  u64 1\n  u32 0\n  u32 0\nend\n";
    Hub hub(std::string(kModel) + blocks);
    Session ses;
    struct Got {
        int64_t sec = 0;
        int64_t usec = 0;
    } got;
    register_select(
        ses.h,
        [](mc_sess_hndl_t, mc_event_2_t* e, void* arg) {
            auto* g = static_cast<Got*>(arg);
            g->sec = e->mc_timestamp.tv_sec;
            g->usec = e->mc_timestamp.tv_usec;
            mc_free_response_1(e);
        },
        &got);
    const int session = hub.ctl.records().back().session;
    ASSERT_TRUE(hub.ctl.push(session, "stray"));
    ASSERT_TRUE(hub.ctl.push(session, "late"));
    ASSERT_EQ(0, mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_WAIT)) << thread_error_text();
    EXPECT_EQ(got.sec, 8589934592LL);
    EXPECT_EQ(got.usec, 7);
    // The stray notification left the session usable.
    mc_enumerate_rsp_t* en = nullptr;
    qv_uint32_t n = 0;
    EXPECT_EQ(0, mc_enumerate_resources_bp_1(ses.h, &en, &n, "Zyb.Host", nullptr));
    if (en) mc_free_response_1(en);
}

// ---- the attributes of a notification ----

// One notification as a line: "event" or "query", then each attribute in
// its place with its value.
std::string attrs_line(const mc_event_2_t* e) {
    std::string line = (e->mc_event_flags & MC_EVENT_QUERY_EVENT) ? "query" : "event";
    for (uint32_t i = 0; i < e->mc_attr_count; ++i) {
        const mc_attribute_t& a = e->mc_attrs[i];
        line += std::string(" ") + a.mc_at_name + "=";
        if (a.mc_at_dtype == QV_INT32)
            line += std::to_string(a.mc_at_value.val_int32);
        else if (a.mc_at_dtype == QV_CHAR_PTR)
            line += a.mc_at_value.ptr_char != nullptr ? a.mc_at_value.ptr_char : "(null)";
        else if (a.mc_at_dtype == QV_NONE)
            line += "none";
        else
            line += "type " + std::to_string(a.mc_at_dtype);
    }
    return line;
}

struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lk(mu);
        return lines;
    }
};

// As the hub lays them out: the attribute the expression names first, with
// no value where the resource has none, then the named ones; a client reads
// the value that fired the event from the first place.
TEST(Registration, NotificationsCarryTheExpressionsAttributeFirstThenTheNamedOnes) {
    Hub hub(kModel);
    Session ses;
    Lines got;
    Names names{"Name"};
    mc_reg_rsp_t* rsp = nullptr;
    ASSERT_EQ(0,
              mc_reg_event_select_bp_2(
                  ses.h, &rsp, MC_REG_OPTS_NONE, "Zyb.Host", nullptr, names, 1, "Load > 2", nullptr,
                  [](mc_sess_hndl_t, mc_event_2_t* e, void* arg) {
                      auto* g = static_cast<Lines*>(arg);
                      {
                          std::lock_guard<std::mutex> lk(g->mu);
                          g->lines.push_back(attrs_line(e));
                      }
                      mc_free_response_1(e);
                  },
                  &got))
        << thread_error_text();
    ASSERT_NE(nullptr, rsp);
    EXPECT_EQ(0u, rsp->mc_error.mc_errnum);
    const uint32_t reg = id_of(rsp->mc_registration_id);
    mc_free_response_1(rsp);
    std::thread d([&] { mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_ASSIGN); });
    ASSERT_TRUE(hub.ctl.request("change 1/0/0/0/0/2 Load int32:3 1")) << hub.ctl.error();
    EXPECT_TRUE(qvtest::eventually([&] { return got.get().size() == 1; }));
    mc_query_event_rsp_t* q = nullptr;
    EXPECT_EQ(0, mc_query_event_bp_2(ses.h, &q, reg_id(reg))) << thread_error_text();
    if (q != nullptr) mc_free_response_1(q);
    EXPECT_TRUE(qvtest::eventually([&] { return got.get().size() == 4; }));
    EXPECT_EQ((std::vector<std::string>{"event Load=3 Name=b", "query Load=none Name=a",
                                        "query Load=3 Name=b", "query Load=none Name=c"}),
              got.get());
    ses.end();
    d.join();
}

// ---- a class without the attributes asked for ----

// One error answer to a definition query: one response with the hub's
// error, and nothing read from where the error answer has no text.
template <class R, class Call>
void one_error(const char* what, Call call) {
    SCOPED_TRACE(what);
    R* r = nullptr;
    qv_uint32_t n = 0;
    ASSERT_EQ(0, call(&r, &n)) << thread_error_text();
    ASSERT_EQ(1u, n);
    EXPECT_NE(0u, r[0].mc_error.mc_errnum);
    EXPECT_NE(nullptr, r[0].mc_error.mc_error_msg);
    EXPECT_EQ(0, mc_free_response_1(r));
}

TEST(Registration, AClassWithoutTheAskedAttributesAnswersErrorsAndRegistersWithNone) {
    // Word 60 of every definition answer names a text or holds a number;
    // the error answers name no text, whatever the length of the answer.
    Hub hub(R"(handshake pver=19
class Zyb.Plain 60
  persistent Label 1 string
  dynamic Level 2 int32
  resource 1/0/0/0/0/2
  set Label string:p1
  set Level int32:0
end
)");
    Session s;
    const auto none = mc_qdef_opts_t(MC_QDEF_OPTS_NODSCRP);
    for (const char* name : {"Name", "NodeNameList"}) {
        Names n{name};
        one_error<mc_qdef_pattr_rsp_t>("persistent", [&](auto** r, qv_uint32_t* c) {
            const int rc = mc_qdef_p_attribute_bp_1(s.h, r, c, none, "Zyb.Plain", 0, n, 1);
            if (rc == 0 && *c == 1) {
                EXPECT_EQ(nullptr, (*r)[0].mc_program_name);
                EXPECT_EQ(nullptr, (*r)[0].mc_description);
            }
            return rc;
        });
        one_error<mc_qdef_dattr_rsp_t>("dynamic", [&](auto** r, qv_uint32_t* c) {
            return mc_qdef_d_attribute_bp_1(s.h, r, c, none, "Zyb.Plain", 0, n, 1);
        });
        one_error<mc_qdef_sd_rsp_t>("structured data", [&](auto** r, qv_uint32_t* c) {
            return mc_qdef_sd_bp_1(s.h, r, c, none, "Zyb.Plain", mc_sd_usage_t(0), n, 1);
        });
        one_error<mc_qdef_valid_vals_rsp_t>("valid values", [&](auto** r, qv_uint32_t* c) {
            return mc_qdef_valid_values_bp_1(s.h, r, c, none, "Zyb.Plain", mc_vv_usage_t(0), n, 1);
        });
    }
    one_error<mc_qdef_rsrc_class_rsp_t>("class", [&](auto** r, qv_uint32_t* c) {
        return mc_qdef_resource_class_bp_1(s.h, r, c, none, "Zyb.Nowhere");
    });
    one_error<mc_qdef_actions_rsp_t>("actions", [&](auto** r, qv_uint32_t* c) {
        Names n{"NoSuchAction"};
        return mc_qdef_actions_bp_1(s.h, r, c, none, "Zyb.Nowhere", 0, n, 1);
    });
    // No extra attributes: the hub takes the registration.
    mc_reg_rsp_t* rsp = nullptr;
    ASSERT_EQ(0,
              mc_reg_event_select_bp_2(
                  s.h, &rsp, MC_REG_OPTS_IMMED_EVAL, "Zyb.Plain", nullptr, nullptr, 0, "Level == 0",
                  nullptr, [](mc_sess_hndl_t, mc_event_2_t* e, void*) { mc_free_response_1(e); },
                  nullptr))
        << thread_error_text();
    ASSERT_NE(nullptr, rsp);
    EXPECT_EQ(0u, rsp->mc_error.mc_errnum);
    EXPECT_EQ(0, mc_free_response_1(rsp));
}

}  // namespace
