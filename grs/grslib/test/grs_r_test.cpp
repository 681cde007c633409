// libgrpsvc_r, the thread-safe build, against gssimd: requests from many
// threads while another thread sits in a blocking dispatch, a join from
// inside a callback, and two dispatching threads that never deliver two
// notifications of one group at once.  A watchdog (the deadlines of
// qvtest::eventually) turns a deadlock into a failure.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "grpsvc/du_di.h"
#include "gs_attrs.h"
#include "gs_test.h"

namespace {

using namespace gstest;

std::mutex g_mu;
std::map<int, int> g_approved;          // token -> approved notifications seen
std::map<int, std::string> g_messages;  // token -> messages delivered, in order
std::map<int, int> g_inside;            // token -> callbacks running now
std::atomic<int> g_overlap{0};          // a token's callback entered twice at once
std::atomic<int> g_nested_token{-2};    // the join made from inside a callback
std::set<std::thread::id> g_dispatchers;
bool g_join_inside = false;
// The callback of "Outer" waits for a request another thread makes.
std::atomic<bool> g_in_callback{false}, g_other_done{false};

void cb_nphase(const du_di_n_phase_notification_t*) {}
void cb_rejected(const du_di_rejected_notification_t*) {}
void cb_announce(const du_di_announcement_notification_t*) {}
void cb_delayed(const du_di_delayed_error_notification_t*) {}
du_di_callback_rc_t cb_ping(const du_di_responsiveness_notification_t*) {
    return DU_DI_CALLBACK_OK;
}

du_di_rc_t join(const char* group, int16_t instance, du_di_token_t& t);

void cb_approved(const du_di_approved_notification_t* n) {
    const int t = n->gs_provider_token;
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (++g_inside[t] > 1) ++g_overlap;
        g_dispatchers.insert(std::this_thread::get_id());
    }
    // Widens the window in which a second dispatcher could deliver to the
    // same token.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (n->gs_protocol_type == DU_DI_JOIN && g_join_inside) {
        g_join_inside = false;
        du_di_token_t nt = -1;
        // Re-entry on the dispatching thread: the request must not wait
        // for the lock this thread's dispatch holds.
        if (join("Inner", 1, nt) == DU_DI_OK) g_nested_token = nt;
        // Another thread's request runs while this callback waits for it.
        g_in_callback = true;
        qvtest::eventually([] { return g_other_done.load(); });
    }
    std::lock_guard<std::mutex> l(g_mu);
    if (n->gs_protocol_type == DU_DI_PROVIDER_MESSAGE &&
        n->gs_proposal->gs_provider_message != nullptr)
        g_messages[t] +=
            std::string(n->gs_proposal->gs_provider_message->gs_message,
                        static_cast<size_t>(n->gs_proposal->gs_provider_message->gs_length)) +
            ",";
    ++g_approved[t];
    --g_inside[t];
}

du_di_rc_t join(const char* group, int16_t instance, du_di_token_t& t) {
    du_di_group_attributes_t a = one_phase_attrs(group);
    du_di_proposal_info_t p{};
    p._gs_join_request = {&a,          instance,    "r",         cb_nphase,
                          cb_approved, cb_rejected, cb_announce, nullptr};
    return du_di_join(&t, &p);
}

int approved(int token) {
    std::lock_guard<std::mutex> l(g_mu);
    return g_approved[token];
}

class GsThreadSafe : public ::testing::Test {
  protected:
    // The responsiveness the session asks for: none unless a test's
    // fixture wants pings.
    virtual du_di_responsiveness_t responsiveness() const { return {}; }
    void SetUp() override {
        ASSERT_TRUE(sim.ok()) << qvtest::slurp("/tmp/gssimd.log");
        std::lock_guard<std::mutex> l(g_mu);
        g_approved.clear();
        g_messages.clear();
        g_inside.clear();
        g_dispatchers.clear();
        g_overlap = 0;
        du_di_descriptor_t fd = -1;
        const du_di_responsiveness_t r = responsiveness();
        ASSERT_EQ(DU_DI_OK, du_di_setup(12, 7, &fd, DU_DI_SOCKET_NO_SIGNAL, &r, nullptr, cb_ping,
                                        cb_delayed, nullptr));
    }
    void TearDown() override {
        du_di_quit();
        // A blocking dispatch sees the connection gone and returns.
        for (auto& t : dispatchers) t.join();
    }
    void dispatch_in(int threads) {
        for (int i = 0; i < threads; ++i)
            dispatchers.emplace_back([] {
                while (du_di_dispatch(DU_DI_BLOCKING) == DU_DI_OK) {
                }
            });
    }
    Sim sim;
    std::vector<std::thread> dispatchers;
};

TEST_F(GsThreadSafe, RequestsFromManyThreadsWhileOneDispatches) {
    dispatch_in(1);
    std::vector<std::thread> users;
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i)
        users.emplace_back([&, i] {
            const std::string group = "T" + std::to_string(i);
            du_di_token_t t = -1;
            if (join(group.c_str(), 1, t) != DU_DI_OK) return;
            if (!qvtest::eventually([&] { return approved(t) == 1; })) return;
            for (int k = 0; k < 10; ++k) {
                const std::string text = std::to_string(k);
                du_di_proposal_info_t m{};
                m._gs_message_request = {
                    DU_DI_1_PHASE,
                    0,
                    {static_cast<int>(text.size()), const_cast<char*>(text.c_str())}};
                // Collisions with the member's own previous request are
                // not expected: each waits for its approval.
                if (du_di_send_message(t, &m) != DU_DI_OK) return;
                if (!qvtest::eventually([&] { return approved(t) == k + 2; })) return;
            }
            ++done;
        });
    for (auto& u : users) u.join();
    EXPECT_EQ(6, done.load());
    std::lock_guard<std::mutex> l(g_mu);
    for (const auto& [t, text] : g_messages) EXPECT_EQ("0,1,2,3,4,5,6,7,8,9,", text) << t;
}

TEST_F(GsThreadSafe, AJoinFromInsideACallbackCompletes) {
    dispatch_in(1);
    g_join_inside = true;
    g_nested_token = -2;
    g_in_callback = false;
    g_other_done = false;
    du_di_token_t outer = -1;
    ASSERT_EQ(DU_DI_OK, join("Outer", 1, outer));
    ASSERT_TRUE(qvtest::eventually([] { return g_in_callback.load(); }));
    du_di_token_t side = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DU_DI_OK, join("Side", 1, side));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    g_other_done = true;
    ASSERT_TRUE(qvtest::eventually([&] { return g_nested_token.load() >= 0; }));
    const int inner = g_nested_token.load();
    EXPECT_NE(outer, inner);
    EXPECT_TRUE(qvtest::eventually([&] { return approved(inner) == 1; }));
    EXPECT_TRUE(qvtest::eventually([&] { return approved(side) == 1; }));
}

TEST_F(GsThreadSafe, TwoDispatchersNeverDeliverToOneGroupAtOnce) {
    dispatch_in(2);
    // Four members of one group in this process: each message is four
    // approved notifications, one per token.
    du_di_token_t t[4];
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(DU_DI_OK, join("Two", static_cast<int16_t>(i + 1), t[i]));
        ASSERT_TRUE(qvtest::eventually([&] { return approved(t[i]) >= 1; }));
    }
    ASSERT_TRUE(qvtest::eventually([&] { return approved(t[0]) == 4; }));
    for (int k = 0; k < 20; ++k) {
        const std::string text = std::to_string(k);
        du_di_proposal_info_t m{};
        m._gs_message_request = {
            DU_DI_1_PHASE, 0, {static_cast<int>(text.size()), const_cast<char*>(text.c_str())}};
        ASSERT_EQ(DU_DI_OK, du_di_send_message(t[k % 4], &m));
        // Member i saw 4 - i joins; every message adds one to each.
        ASSERT_TRUE(qvtest::eventually([&] { return approved(t[k % 4]) == 4 - k % 4 + k + 1; }));
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(qvtest::eventually([&] { return approved(t[i]) == 4 - i + 20; })) << i;
    EXPECT_EQ(0, g_overlap.load());
    std::lock_guard<std::mutex> l(g_mu);
    std::string all;
    for (int k = 0; k < 20; ++k) all += std::to_string(k) + ",";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(all, g_messages[t[i]]) << i;
}

// What the announcement callback of "Burst" saw: the summary codes, in the
// order delivered.
std::vector<uint32_t> g_burst;
// The first notification of the burst is held until all have been sent.
std::atomic<bool> g_burst_sent{false};

void cb_burst(const du_di_announcement_notification_t* n) {
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (++g_inside[n->gs_provider_token] > 1) ++g_overlap;
    }
    // Meanwhile the other dispatcher reads the second and waits for its
    // turn; this one, done, reads the third before the other has woken.
    if (n->gs_summary_code == 0) qvtest::eventually([] { return g_burst_sent.load(); });
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::lock_guard<std::mutex> l(g_mu);
    g_burst.push_back(static_cast<uint32_t>(n->gs_summary_code));
    --g_inside[n->gs_provider_token];
}

// A burst of one group's notifications, read by two dispatching threads,
// reaches the member in the order the daemon sent it: each notification
// takes its turn when it is read, not when its thread wakes.
TEST_F(GsThreadSafe, TwoDispatchersDeliverABurstInReadOrder) {
    du_di_group_attributes_t a = one_phase_attrs("Burst");
    du_di_proposal_info_t p{};
    p._gs_join_request = {&a, 1, "r", cb_nphase, cb_approved, cb_rejected, cb_burst, nullptr};
    du_di_token_t t = -1;
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_burst.clear();
    }
    g_burst_sent = false;
    ASSERT_EQ(DU_DI_OK, du_di_join(&t, &p));
    dispatch_in(2);
    ASSERT_TRUE(qvtest::eventually([&] { return approved(t) >= 1; }));
    constexpr uint32_t kBurst = 300;
    for (uint32_t k = 0; k < kBurst; ++k)
        ASSERT_EQ("ok 1", sim.ctl.command(
                              "push all 6 hex=" +
                              hexs(Body().u32(6).u32(static_cast<uint32_t>(t)).u32(k).u32(0).b)));
    g_burst_sent = true;
    ASSERT_TRUE(qvtest::eventually([&] {
        std::lock_guard<std::mutex> l(g_mu);
        return g_burst.size() == kBurst;
    }));
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<uint32_t> want(kBurst);
    for (uint32_t k = 0; k < kBurst; ++k) want[k] = k;
    EXPECT_EQ(want, g_burst);
    EXPECT_EQ(0, g_overlap.load());
}

// The membership the approved callback of "Quit" was handed, read before
// and after another thread quit the connection under it.
std::atomic<bool> g_quit_in_cb{false}, g_quit_done{false};
std::vector<int> g_quit_before, g_quit_after;

std::vector<int> providers_of(const du_di_approved_notification_t* n) {
    std::vector<int> ids;
    const du_di_membership_t* m = n->gs_proposal ? n->gs_proposal->gs_current_providers : nullptr;
    if (m == nullptr) return {-1};
    for (unsigned i = 0; i < m->gs_count; ++i) ids.push_back(m->gs_providers[i].gs_provider_id);
    return ids;
}

void cb_quit_approved(const du_di_approved_notification_t* n) {
    g_quit_before = providers_of(n);
    g_quit_in_cb = true;
    qvtest::eventually([] { return g_quit_done.load(); });
    g_quit_after = providers_of(n);
    g_quit_in_cb = false;
}

// A quit by another thread while a callback runs (the lock let go) ends the
// connection, but the record the callback's notification points into stays
// whole until the callback returns.
TEST_F(GsThreadSafe, AQuitUnderARunningCallbackLeavesItsNotificationWhole) {
    du_di_group_attributes_t a = one_phase_attrs("Quit");
    du_di_proposal_info_t p{};
    p._gs_join_request = {&a,          1,           "r",    cb_nphase, cb_quit_approved,
                          cb_rejected, cb_announce, nullptr};
    g_quit_in_cb = false;
    g_quit_done = false;
    du_di_token_t t = -1;
    ASSERT_EQ(DU_DI_OK, du_di_join(&t, &p));
    dispatch_in(1);
    ASSERT_TRUE(qvtest::eventually([] { return g_quit_in_cb.load(); }));
    EXPECT_EQ(DU_DI_OK, du_di_quit());
    g_quit_done = true;
    ASSERT_TRUE(qvtest::eventually([] { return !g_quit_in_cb.load(); }));
    ASSERT_FALSE(g_quit_before.empty());
    EXPECT_NE(-1, g_quit_before[0]);
    EXPECT_EQ(g_quit_before, g_quit_after);
    // The record is free again: a new session joins as before.
    for (auto& d : dispatchers) d.join();
    dispatchers.clear();
    du_di_descriptor_t fd = -1;
    du_di_responsiveness_t r{};
    ASSERT_EQ(DU_DI_OK, du_di_setup(12, 7, &fd, DU_DI_SOCKET_NO_SIGNAL, &r, nullptr, cb_ping,
                                    cb_delayed, nullptr));
    du_di_token_t again = -1;
    ASSERT_EQ(DU_DI_OK, join("Again", 1, again));
    dispatch_in(1);
    EXPECT_TRUE(qvtest::eventually([&] { return approved(again) == 1; }));
}

// A session pinged every 0.1 s and dropped by the daemon when a ping stays
// unanswered for 3 s (as the simulator scales them).
class GsThreadSafePinged : public GsThreadSafe {
  protected:
    du_di_responsiveness_t responsiveness() const override {
        du_di_responsiveness_t r{};
        r.gs_responsiveness_type = DU_DI_PING_RESPONSIVENESS;
        r.gs_responsiveness_interval = 1;
        r.gs_responsiveness_response_time_limit = 30;
        return r;
    }
    // The highest ping this process answered, as the daemon recorded it.
    int last_answered() {
        int seq = 0;
        for (const auto& l : sim.log("responsive rc=1 seq="))
            seq = std::max(seq, std::stoi(l.substr(l.rfind('=') + 1)));
        return seq;
    }
    bool dropped() { return !sim.log("not responding").empty(); }
};

// What the member of "Held" was told, in order, and whether its first
// callback is running and may return.
std::vector<std::string> g_held_seen;
std::atomic<bool> g_held_in{false}, g_held_go{false};

void held_note(int token, const std::string& what) {
    std::lock_guard<std::mutex> l(g_mu);
    if (++g_inside[token] > 1) ++g_overlap;
    g_held_seen.push_back(what);
}
void held_done(int token, const std::string& what) {
    std::lock_guard<std::mutex> l(g_mu);
    g_held_seen.push_back(what);
    --g_inside[token];
}

void cb_held_approved(const du_di_approved_notification_t* n) {
    const bool join = n->gs_protocol_type == DU_DI_JOIN;
    held_note(n->gs_provider_token, join ? "join" : "leave");
    // The join's callback waits as long as the test holds it, as a member
    // whose callback waits for a device before it answers.
    if (join) {
        g_held_in = true;
        qvtest::eventually([] { return g_held_go.load(); });
    }
    held_done(n->gs_provider_token, join ? "join returned" : "leave returned");
}
void cb_held_announce(const du_di_announcement_notification_t* n) {
    held_note(n->gs_provider_token, "announce");
    held_done(n->gs_provider_token, "announce returned");
}

// A callback of a group that runs long holds neither the reading of the
// connection nor the pings: while it waits, the group's later notifications
// (a member's failure, an announcement) are read and kept and the pings are
// answered, so that the daemon keeps the client; the kept notifications
// reach the member in order once the callback has returned.
TEST_F(GsThreadSafePinged, ALongCallbackKeepsThePingsAnsweredAndItsGroupInOrder) {
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_held_seen.clear();
    }
    g_held_in = false;
    g_held_go = false;
    dispatch_in(2);
    du_di_group_attributes_t a = one_phase_attrs("Held");
    du_di_proposal_info_t p{};
    p._gs_join_request = {
        &a, 1, "r", cb_nphase, cb_held_approved, cb_rejected, cb_held_announce, nullptr};
    du_di_token_t t = -1;
    ASSERT_EQ(DU_DI_OK, du_di_join(&t, &p));
    ASSERT_TRUE(qvtest::eventually([] { return g_held_in.load(); }));
    ASSERT_EQ("ok 2/1", sim.ctl.command("vprovider Held 2 1 approve"));
    const int before = last_answered();
    ASSERT_EQ("ok", sim.ctl.command("vfail Held 2 1"));
    ASSERT_EQ("ok 1", sim.ctl.command("announce Held 4"));
    // Past the daemon's 3 s limit (pings 0.1 s apart) the pings are still
    // answered, or the daemon has dropped the client.
    EXPECT_TRUE(qvtest::eventually([&] { return last_answered() > before + 45 || dropped(); }));
    const std::vector<std::string> gone = sim.log("not responding");
    g_held_go = true;
    EXPECT_TRUE(gone.empty()) << gone.front();
    ASSERT_TRUE(qvtest::eventually([] {
        std::lock_guard<std::mutex> l(g_mu);
        return g_held_seen.size() >= 6;
    }));
    {
        std::lock_guard<std::mutex> l(g_mu);
        EXPECT_EQ((std::vector<std::string>{"join", "join returned", "leave", "leave returned",
                                            "announce", "announce returned"}),
                  g_held_seen);
    }
    EXPECT_EQ(0, g_overlap.load());
    // Still a member: the daemon keeps the client and its pings answered.
    const int now = last_answered();
    EXPECT_TRUE(qvtest::eventually([&] { return last_answered() > now + 5 || dropped(); }));
    EXPECT_FALSE(dropped());
}

}  // namespace
