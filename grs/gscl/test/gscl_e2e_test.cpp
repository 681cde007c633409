// The class layer against gssimd: a V3 controller with providers and a
// subscriber, waits that end with their own notification, requests from
// callbacks and from many threads while notifications stream in, two
// dispatching threads, a client and a controller destroyed under their
// running callbacks, and a process whose run path lacks the thread-safe
// library.  A watchdog turns
// a deadlock into a failure within minutes instead of a hung test.
#include <malloc.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../../grslib/test/gs_attrs.h"
#include "../../grslib/test/gs_test.h"
#include "gscl/GSController.h"

namespace {

using namespace telk_gscl_V1;
using gstest::Sim;

constexpr int kWaitSecs = 60;

// Aborts the process when a test body has not ended in time: a deadlock
// shows as this line and a failed test program.
class Watchdog {
  public:
    explicit Watchdog(int secs)
        : t_([this, secs] {
              std::unique_lock<std::mutex> l(m_);
              if (!cv_.wait_for(l, std::chrono::seconds(secs), [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: the test is stuck after %d s\n", secs);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

struct Waited {
    GSWaitForRC rc;
    du_di_notification_type_t type;
    du_di_notification_summary_t sum;
};

Waited wait_for(GSClient& c, int secs = kWaitSecs) {
    timespec t{};
    Waited w{};
    w.rc = c.waitForNotification(telk_gscl::GS_TRIGGER_AFTER_CALLBACK, GSGetAbsTime(&t, secs),
                                 &w.type, &w.sum);
    return w;
}

// A provider that approves every n-phase proposal and keeps what it saw.
class Prov : public GSProvider {
  public:
    Prov(const char* group, short inst, du_di_num_phases_t phases = DU_DI_1_PHASE)
        : GSProvider(group, inst, nullptr) {
        du_di_group_attributes_t a = gstest::attrs(group, phases);
        setGroupAttributes(&a);
    }
    // Its callbacks use its own members: no callback may still run when
    // they go.
    ~Prov() override { retire(); }
    void nPhaseCb(const du_di_n_phase_notification_t* n) override {
        note_inside(+1);
        {
            std::lock_guard<std::mutex> l(mu);
            nphase.push_back(n->gs_protocol_type);
        }
        vote(DU_DI_VOTE_APPROVE, DU_DI_VOTE_APPROVE, nullptr, nullptr);
        note_inside(-1);
        ++called;
    }
    void approvedCb(const du_di_approved_notification_t* n) override {
        note_inside(+1);
        if (on_approved) on_approved(n);
        {
            std::lock_guard<std::mutex> l(mu);
            approved.push_back(n->gs_protocol_type);
            if (n->gs_protocol_type == DU_DI_PROVIDER_MESSAGE && n->gs_proposal != nullptr &&
                n->gs_proposal->gs_provider_message != nullptr)
                messages +=
                    std::string(
                        n->gs_proposal->gs_provider_message->gs_message,
                        static_cast<size_t>(n->gs_proposal->gs_provider_message->gs_length)) +
                    ",";
        }
        note_inside(-1);
        ++called;
    }
    void rejectedCb(const du_di_rejected_notification_t*) override { ++called; }
    void delayedErrorCb(const du_di_delayed_error_notification_t*) override { ++called; }
    void announcementCb(const du_di_announcement_notification_t* n) override {
        {
            std::lock_guard<std::mutex> l(mu);
            announced = {n->gs_summary_code, getClientState(), getToken()};
        }
        ++called;
    }
    int approvals() {
        std::lock_guard<std::mutex> l(mu);
        return static_cast<int>(approved.size());
    }
    void note_inside(int d) {
        if (inside.fetch_add(d) + d > 1) ++overlap;
    }
    std::mutex mu;
    std::vector<int> nphase, approved;
    std::string messages;
    std::function<void(const du_di_approved_notification_t*)> on_approved;
    struct {
        int summary = -1, state = -1, token = -2;
    } announced;
    std::atomic<int> inside{0}, overlap{0};
    std::atomic<int> called{0};  // callbacks that returned
};

class Subs : public GSSubscriber {
  public:
    explicit Subs(const char* group)
        : GSSubscriber(group, static_cast<du_di_subscription_ctrl_t>(
                                  DU_DI_SUBSCRIBE_ALL_MEMBERSHIP | DU_DI_SUBSCRIBE_STATE)) {}
    ~Subs() override { retire(); }
    void subscribeCb(const du_di_subscription_notification_t* n) override {
        std::lock_guard<std::mutex> l(mu);
        types.push_back(n->gs_subscription_type);
    }
    bool saw(int bit) {
        std::lock_guard<std::mutex> l(mu);
        for (int t : types)
            if (t & bit) return true;
        return false;
    }
    std::mutex mu;
    std::vector<int> types;
};

class GsclEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ok()) << qvtest::slurp("/tmp/gssimd.log");
        ASSERT_EQ(DU_DI_OK, ctl.initialize());
        ASSERT_GE(ctl.getGSDescriptor(), 0);
    }
    void TearDown() override {
        ctl.quit();
        for (auto& t : dispatchers) t.join();
    }
    void dispatch_in(int threads) {
        for (int i = 0; i < threads; ++i)
            dispatchers.emplace_back([this] {
                while (ctl.dispatch(DU_DI_BLOCKING) == DU_DI_OK) {
                }
            });
    }
    Watchdog watchdog{300};
    // Domain control is delegated to this program: it may dissolve the domain.
    Sim sim{{"-M", "gscl_e2e_test"}};
    telk_gscl_V3::GSController ctl{0x0003000C};
    std::vector<std::thread> dispatchers;
};

TEST_F(GsclEndToEnd, ProviderAndSubscriberFollowTheirGroupUntilItIsDissolved) {
    EXPECT_EQ(&ctl, telk_gscl_V3::GSController::theController());
    dispatch_in(1);
    Prov p1("V3G", 1, DU_DI_N_PHASE);
    Prov p2("V3G", 2, DU_DI_N_PHASE);
    Subs s("V3G");

    // The join of an n-phase group has an n-phase notification first; the
    // wait ends with the approval.
    ASSERT_EQ(DU_DI_OK, p1.joinGroup());
    EXPECT_NE(-1, p1.getToken());
    Waited w = wait_for(p1);
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, w.rc);
    EXPECT_EQ(DU_DI_APPROVED_NOTIFICATION, w.type);
    EXPECT_EQ(DU_DI_APPROVED_NOTIFICATION, w.sum.gs_notification_type);
    EXPECT_EQ(DU_DI_JOIN, w.sum.gs_protocol_type);
    {
        std::lock_guard<std::mutex> l(p1.mu);
        EXPECT_EQ(std::vector<int>{DU_DI_JOIN}, p1.nphase);
    }
    EXPECT_EQ(GS_IAM_JOINED, p1.getClientState());
    EXPECT_EQ(GS_IAM_JOINING, p1.getOldClientState());
    EXPECT_EQ(1, p1.getId()._gs_provider_info._gs_instance_number);
    EXPECT_EQ(1, p1.getId()._gs_provider_info._gs_node_number);
    du_di_provider_t m{};
    ASSERT_EQ(1, p1.getMemberCount());
    ASSERT_EQ(1, p1.getMemberAt(0, &m));
    EXPECT_EQ(p1.getId().gs_provider_id, m.gs_provider_id);
    EXPECT_EQ(0, p1.getMemberAt(1, &m));

    // A subscriber's wait ends with its first notification: the full membership.
    ASSERT_EQ(DU_DI_OK, s.subscribeGroup());
    w = wait_for(s);
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, w.rc);
    EXPECT_EQ(DU_DI_SUBSCRIPTION_NOTIFICATION, w.type);
    EXPECT_EQ(DU_DI_SUBSCRIPTION, w.sum.gs_protocol_type);
    EXPECT_EQ(GS_IAM_SUBSCRIBED, s.getClientState());
    EXPECT_TRUE(s.saw(DU_DI_SUBSCRIPTION_MEMBERSHIP));
    EXPECT_EQ(1, s.getMemberCount());

    // A second member: both hear it, the subscriber as a delta.
    ASSERT_EQ(DU_DI_OK, p2.joinGroup());
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(p2).rc);
    EXPECT_EQ(2, p2.getMemberCount());
    EXPECT_TRUE(qvtest::eventually([&] { return p1.getMemberCount() == 2; }));
    // The subscriber's list changes before its callback runs.
    EXPECT_TRUE(qvtest::eventually([&] { return s.getMemberCount() == 2; }));
    EXPECT_TRUE(qvtest::eventually([&] { return s.saw(DU_DI_SUBSCRIPTION_DELTA_JOIN); }));

    // A two-phase state change, voted on by both.
    GSStateValue v(nullptr);
    char text[] = "two-phase";
    du_di_state_value_t raw{static_cast<int>(sizeof text - 1), text};
    v = &raw;
    ASSERT_EQ(DU_DI_OK, p1.changeStateValue(v, DU_DI_N_PHASE, 0));
    w = wait_for(p1);
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, w.rc);
    EXPECT_EQ(DU_DI_APPROVED_NOTIFICATION, w.type);
    EXPECT_EQ(DU_DI_STATE_VALUE_CHANGE, w.sum.gs_protocol_type);
    GSStateValue now;
    EXPECT_EQ(1, p1.getCurrentStateValue(now));
    ASSERT_NE(nullptr, now.getValue());
    EXPECT_EQ("two-phase", std::string(now.getValue()->gs_state,
                                       static_cast<size_t>(now.getValue()->gs_length)));
    EXPECT_TRUE(qvtest::eventually([&] { return s.saw(DU_DI_SUBSCRIPTION_STATE); }));
    // A second wait without a new request has nothing to end it.
    EXPECT_EQ(telk_gscl::GS_WAITFOR_PENDING, wait_for(p1, 0).rc);

    // Dissolution: the provider is idle with token -1 before its callback runs.
    du_di_domain_spec_t d{1, 1, 1};
    ASSERT_EQ(DU_DI_OK, ctl.dissolveDomain(&d));
    EXPECT_TRUE(qvtest::eventually([&] {
        std::lock_guard<std::mutex> l(p1.mu);
        return p1.announced.summary != -1;
    }));
    std::lock_guard<std::mutex> l(p1.mu);
    EXPECT_EQ(DU_DI_GROUP_DISSOLVED, p1.announced.summary);
    EXPECT_EQ(GS_IAM_IDLE, p1.announced.state);
    EXPECT_EQ(-1, p1.announced.token);
    EXPECT_EQ(0, p1.getMemberCount());
}

TEST_F(GsclEndToEnd, WaitsEndOnlyWithTheirOwnRequestsNotification) {
    dispatch_in(1);
    Prov p("Match", 1);
    ASSERT_EQ(DU_DI_OK, p.joinGroup());
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(p).rc);

    // Five threads make a request each, one after the other (a provider
    // runs one protocol at a time); none waits before all have made
    // theirs, so each later notification is recorded while the earlier
    // waits are still open.  Requests alternate between a message and a
    // state change.
    constexpr int kThreads = 5;
    std::mutex mu;
    std::condition_variable cv;
    int turn = 0;
    bool all_made = false;
    std::vector<Waited> got(kThreads);
    std::vector<du_di_rc_t> made(kThreads, DU_DI_NOT_OK);
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i)
        ts.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> l(mu);
                cv.wait(l, [&] { return turn == i; });
            }
            const int before = p.approvals();
            char text[16];
            std::snprintf(text, sizeof text, "r%d", i);
            if (i % 2 == 0) {
                du_di_provider_message_t m{2, text};
                made[static_cast<size_t>(i)] = p.send_message(m, DU_DI_1_PHASE, 0);
            } else {
                du_di_state_value_t v{2, text};
                made[static_cast<size_t>(i)] = p.changeStateValue(v, DU_DI_1_PHASE, 0);
            }
            // Its notification has been delivered before the next thread's turn.
            qvtest::eventually([&] { return p.approvals() == before + 1; });
            {
                std::unique_lock<std::mutex> l(mu);
                ++turn;
                all_made = turn == kThreads;
                cv.notify_all();
                cv.wait(l, [&] { return all_made; });
            }
            // The last request's wait may come before the record its
            // callback leaves on return.
            got[static_cast<size_t>(i)] = wait_for(p);
        });
    for (auto& t : ts) t.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(DU_DI_OK, made[static_cast<size_t>(i)]);
        EXPECT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, got[static_cast<size_t>(i)].rc);
        // A wait for a state change is not ended by the message
        // notification that came after it, nor the other way round.
        EXPECT_EQ(i % 2 == 0 ? DU_DI_PROVIDER_MESSAGE : DU_DI_STATE_VALUE_CHANGE,
                  got[static_cast<size_t>(i)].sum.gs_protocol_type);
    }

    // A thread that never made a request through the client.
    Waited w{};
    std::thread([&] { w = wait_for(p, 1); }).join();
    EXPECT_EQ(telk_gscl::GS_WAITFOR_ERROR, w.rc);
    EXPECT_EQ(-1, static_cast<int>(w.type));
    // Waits before the callback are not served.
    timespec t{};
    EXPECT_EQ(telk_gscl::GS_WAITFOR_NOT_SUPPORTED,
              p.waitForNotification(telk_gscl::GS_TRIGGER_BEFORE_AFTER_CALLBACK,
                                    GSGetAbsTime(&t, 1), nullptr, nullptr));
}

// The state letter of thread `tid` of this process ('S' while it sleeps).
char thread_state(pid_t tid) {
    const std::string stat = qvtest::slurp("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

TEST_F(GsclEndToEnd, AThreadWaitingAgainKeepsItsSlotWhenAnotherThreadRequests) {
    dispatch_in(1);
    Prov p("Again", 1);
    ASSERT_EQ(DU_DI_OK, p.joinGroup());
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(p).rc);
    // Three more threads make a request and see it through: with this
    // thread's, every slot of the table has an owner whose wait is over.
    for (int i = 0; i < 3; ++i)
        std::thread([&] {
            char text[] = "fill";
            du_di_provider_message_t m{4, text};
            ASSERT_EQ(DU_DI_OK, p.send_message(m, DU_DI_1_PHASE, 0));
            ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(p).rc);
        }).join();

    // This thread waits again; meanwhile another thread's request needs a
    // slot, and its notification wakes this wait.  The group's end then
    // ends the wait.
    const pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
    std::atomic<bool> waiting{false};
    Waited other{};
    std::thread requester([&] {
        if (!qvtest::eventually([&] { return waiting.load() && thread_state(me) == 'S'; })) return;
        char text[] = "next";
        du_di_provider_message_t m{4, text};
        if (p.send_message(m, DU_DI_1_PHASE, 0) != DU_DI_OK) return;
        other = wait_for(p);
        du_di_domain_spec_t d{1, 1, 1};
        ctl.dissolveDomain(&d);
    });
    waiting = true;
    const Waited again = wait_for(p);
    requester.join();
    EXPECT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, other.rc);
    EXPECT_EQ(DU_DI_PROVIDER_MESSAGE, other.sum.gs_protocol_type);
    EXPECT_EQ(telk_gscl::GS_WAITFOR_NOT_A_MEMBER, again.rc);
}

// The end of the connection ends every membership of the process: the
// clients are idle without a token or members, a thread waiting on one
// wakes, and the next connection's requests, whose tokens the library
// hands out again, reach their own clients.
TEST_F(GsclEndToEnd, AQuitEndsEveryMembershipAndTheNextConnectionsRequestsFindTheirClients) {
    dispatch_in(1);
    Prov p("Quit", 1);
    Prov q("QuitToo", 1);
    Subs s("Quit");
    for (Prov* j : {&p, &q}) {
        ASSERT_EQ(DU_DI_OK, j->joinGroup());
        ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(*j).rc);
    }
    ASSERT_EQ(DU_DI_OK, s.subscribeGroup());
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(s).rc);
    ASSERT_EQ(GS_IAM_SUBSCRIBED, s.getClientState());
    // The library gives out first the highest token the quit frees.  When
    // that is the first provider's, the second joins first at the next
    // connection and gets it: the first, ahead of it in the controller's
    // table, must not take its approval.
    const bool second_first = p.getToken() > q.getToken() && p.getToken() > s.getToken();

    // A thread waits again after its request is through: nothing but the
    // end of the membership ends that wait.
    std::atomic<pid_t> waiter{0};
    Waited during{};
    std::thread waiting([&] {
        char text[] = "once";
        du_di_provider_message_t m{4, text};
        if (p.send_message(m, DU_DI_1_PHASE, 0) != DU_DI_OK) return;
        if (wait_for(p).rc != telk_gscl::GS_WAITFOR_RECEIVED) return;
        waiter = static_cast<pid_t>(syscall(SYS_gettid));
        during = wait_for(p, 2 * kWaitSecs);
    });
    EXPECT_TRUE(qvtest::eventually([&] { return waiter != 0 && thread_state(waiter) == 'S'; }));
    EXPECT_EQ(DU_DI_OK, ctl.quit());
    waiting.join();
    EXPECT_EQ(telk_gscl::GS_WAITFOR_NOT_A_MEMBER, during.rc);
    for (GSClient* c :
         {static_cast<GSClient*>(&p), static_cast<GSClient*>(&q), static_cast<GSClient*>(&s)}) {
        EXPECT_EQ(GS_IAM_IDLE, c->getClientState()) << c->getGroupName();
        EXPECT_EQ(-1, c->getToken());
        EXPECT_EQ(0, c->getMemberCount());
    }
    EXPECT_EQ(DU_DI_NOT_OK, p.goodbyeGroup());
    EXPECT_EQ(DU_DI_BAD_MEMBER_TOKEN, s.unsubscribeGroup());

    ASSERT_EQ(DU_DI_OK, ctl.initialize());
    dispatch_in(1);
    for (Prov* j : second_first ? std::vector<Prov*>{&q, &p} : std::vector<Prov*>{&p, &q}) {
        ASSERT_EQ(DU_DI_OK, j->joinGroup());
        EXPECT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(*j).rc) << j->getGroupName();
        EXPECT_EQ(GS_IAM_JOINED, j->getClientState()) << j->getGroupName();
    }
    ASSERT_EQ(DU_DI_OK, s.subscribeGroup());
    EXPECT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(s).rc);
    EXPECT_EQ(GS_IAM_SUBSCRIBED, s.getClientState());
    EXPECT_TRUE(qvtest::eventually([&] { return s.getMemberCount() == 1; }));
}

// An unsubscribe ends the subscription as a quit does: a thread that waits
// again after its subscription's answer, which nothing but the end of the
// subscription ends, wakes at once to see the subscriber idle (not at its
// deadline, which would tell it the same).
TEST_F(GsclEndToEnd, AnUnsubscribeWakesAThreadWaitingOnTheSubscriber) {
    dispatch_in(1);
    Prov p("Watched", 1);
    ASSERT_EQ(DU_DI_OK, p.joinGroup());
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(p).rc);
    Subs s("Watched");
    std::atomic<pid_t> waiter{0};
    Waited during{};
    std::thread waiting([&] {
        if (s.subscribeGroup() != DU_DI_OK) return;
        if (wait_for(s).rc != telk_gscl::GS_WAITFOR_RECEIVED) return;
        waiter = static_cast<pid_t>(syscall(SYS_gettid));
        during = wait_for(s, 2 * kWaitSecs);
    });
    EXPECT_TRUE(qvtest::eventually([&] { return waiter != 0 && thread_state(waiter) == 'S'; }));
    const auto unsubscribed = std::chrono::steady_clock::now();
    EXPECT_EQ(DU_DI_OK, s.unsubscribeGroup());
    waiting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - unsubscribed, std::chrono::seconds(kWaitSecs));
    EXPECT_EQ(telk_gscl::GS_WAITFOR_NOT_A_MEMBER, during.rc);
    EXPECT_EQ(GS_IAM_IDLE, s.getClientState());
    EXPECT_EQ(-1, s.getToken());
    EXPECT_EQ(0, s.getMemberCount());
}

// A set-up while another thread dispatches: the library lets go of its lock
// while the set-up waits for the daemon's answer, and the dispatching thread
// may read that answer first (as a process's old dispatcher does when it
// connects again after a quit).  The set-up still ends at once.
TEST_F(GsclEndToEnd, ASetUpEndsWhenADispatchingThreadReadsItsAnswer) {
    ASSERT_EQ(DU_DI_OK, ctl.quit());
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread dispatching([&] {
        while (!done) {
            ++calls;
            if (ctl.dispatch(DU_DI_BLOCKING) != DU_DI_OK) sched_yield();
        }
    });
    EXPECT_TRUE(qvtest::eventually([&] { return calls > 100; }));
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(DU_DI_OK, ctl.initialize()) << i;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << i;
        if (i < 19) {
            EXPECT_EQ(DU_DI_OK, ctl.quit()) << i;
        }
    }
    // The quit ends the dispatch under way; the thread goes before its
    // flag and counter do.
    done = true;
    ctl.quit();
    dispatching.join();
    ASSERT_EQ(DU_DI_OK, ctl.initialize());
}

// The library's debug output of one line that holds `what`, held on the
// thread that writes it until the test lets it go (the first such line
// only).  Written while a notification is delivered, it keeps the
// dispatching thread at that step.  A line that holds `noted`, written
// after the release, is only noted.
struct HeldDebugLine {
    static inline std::mutex mu;
    static inline std::condition_variable cv;
    static inline const char* what = nullptr;
    static inline const char* noted = nullptr;
    static inline bool holding = false, released = false, seen = false;
    static void write(int, char* line) {
        std::unique_lock<std::mutex> l(mu);
        if (released && noted != nullptr && std::strstr(line, noted) != nullptr) seen = true;
        if (what == nullptr || holding || released || std::strstr(line, what) == nullptr) return;
        holding = true;
        cv.notify_all();
        cv.wait(l, [] { return released; });
    }
    static bool wait_holding() {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::seconds(kWaitSecs), [] { return holding; });
    }
    static void release() {
        std::lock_guard<std::mutex> l(mu);
        released = true;
        cv.notify_all();
    }
    // Holds the next line with `text` from now on.
    static void hold(const char* text, const char* note = nullptr) {
        std::lock_guard<std::mutex> l(mu);
        what = text;
        noted = note;
        holding = released = seen = false;
    }
    static bool was_seen() {
        std::lock_guard<std::mutex> l(mu);
        return seen;
    }
};

// A quit while the approval of a provider's join is being delivered: the
// approval, found before the quit, goes on after it, and must not make the
// provider joined again with the ended connection's members.
TEST_F(GsclEndToEnd, AJoinsApprovalDeliveredDuringAQuitLeavesTheProviderIdle) {
    HeldDebugLine::hold("to GS_IAM_JOINED");
    const gscl_debugf_rtn before = GSSetDebugRtn(HeldDebugLine::write);
    const int level = GSDebugLevel();
    GSSetDebugLevel(level | 0x20000000);
    dispatch_in(1);
    Prov p("LateApproval", 1);
    ASSERT_EQ(DU_DI_OK, p.joinGroup());
    const bool held = HeldDebugLine::wait_holding();
    EXPECT_TRUE(held) << "the approval was not delivered";
    EXPECT_EQ(DU_DI_OK, ctl.quit());
    HeldDebugLine::release();
    // The approval's delivery has ended once the provider's callback ran or
    // the dispatching thread, which ends with the connection, is gone.
    for (auto& t : dispatchers) t.join();
    dispatchers.clear();
    GSSetDebugLevel(level);
    GSSetDebugRtn(before);
    EXPECT_EQ(GS_IAM_IDLE, p.getClientState());
    EXPECT_EQ(-1, p.getToken());
    EXPECT_EQ(0, p.getMemberCount());
}

// A provider's notification held while a quit ends its membership and the
// next connection makes it a member again: the notification, found for the
// ended membership, goes on after that and must change nothing of the new
// one (its state, its token, the state values it keeps).  The dropped
// notification writes a line that its membership has ended, one delivered
// runs the provider's callback.
TEST_F(GsclEndToEnd, ANotificationOfAnEndedMembershipLeavesTheNextOneAlone) {
    auto value = [](char* text) {
        du_di_state_value_t raw{static_cast<int>(std::strlen(text)), text};
        return GSStateValue(&raw);
    };
    auto joined = [](Prov& p) {
        return p.joinGroup() == DU_DI_OK && wait_for(p).rc == telk_gscl::GS_WAITFOR_RECEIVED &&
               p.getClientState() == GS_IAM_JOINED;
    };
    char next[] = "next", refused[] = "refused";
    struct Case {
        const char* group;
        du_di_num_phases_t phases;
        // Makes the notification come, the hold set in time for it.
        std::function<void(Prov&)> provoke;
    };
    const Case cases[] = {
        {"LateDelayedError", DU_DI_1_PHASE,
         [&](Prov& p) {
             HeldDebugLine::hold("stub_delayedErrorCb(", " has ended");
             ASSERT_EQ("ok", sim.ctl.command("delayed 15"));
             ASSERT_EQ(DU_DI_OK, p.joinGroup());
         }},
        {"LateNPhase", DU_DI_N_PHASE,
         [&](Prov& p) {
             ASSERT_TRUE(joined(p));
             HeldDebugLine::hold("stub_nPhaseCb(", " has ended");
             ASSERT_EQ(DU_DI_OK, p.changeStateValue(value(next), DU_DI_N_PHASE, 0));
         }},
        {"LateRejection", DU_DI_1_PHASE,
         [&](Prov& p) {
             ASSERT_TRUE(joined(p));
             HeldDebugLine::hold("stub_rejectCb(", " has ended");
             ASSERT_EQ("ok", sim.ctl.command("reject"));
             ASSERT_EQ(DU_DI_OK, p.changeStateValue(value(refused), DU_DI_1_PHASE, 0));
         }},
        {"LateDissolution", DU_DI_1_PHASE,
         [&](Prov& p) {
             ASSERT_TRUE(joined(p));
             HeldDebugLine::hold("stub_announceCb(", " has ended");
             ASSERT_EQ("ok 1", sim.ctl.command("announce LateDissolution 256"));
         }},
    };
    // The debug output goes back, and a held thread on, however a case ends.
    struct Restore {
        gscl_debugf_rtn rtn = GSSetDebugRtn(HeldDebugLine::write);
        int level = GSDebugLevel();
        ~Restore() {
            HeldDebugLine::release();
            GSSetDebugLevel(level);
            GSSetDebugRtn(rtn);
        }
    } restore;
    GSSetDebugLevel(restore.level | 0x20000000 | 0x08000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        dispatch_in(1);
        Prov p(c.group, 1, c.phases);
        c.provoke(p);
        const bool held = HeldDebugLine::wait_holding();
        EXPECT_TRUE(held) << "the notification was not delivered";
        EXPECT_EQ(DU_DI_OK, ctl.quit());
        ASSERT_EQ(DU_DI_OK, ctl.initialize());
        dispatch_in(1);
        const std::string again = std::string(c.group) + "Again";
        p.setGroupName(again.c_str());
        EXPECT_TRUE(joined(p));
        const du_di_token_t token = p.getToken();
        const int called = p.called;
        HeldDebugLine::release();
        EXPECT_TRUE(
            qvtest::eventually([&] { return p.called > called || HeldDebugLine::was_seen(); },
                               std::chrono::seconds(kWaitSecs)));
        EXPECT_EQ(GS_IAM_JOINED, p.getClientState());
        EXPECT_EQ(token, p.getToken());
        EXPECT_EQ(1, p.getMemberCount());
        GSStateValue v;
        EXPECT_EQ(1, p.getCurrentStateValue(v));
        EXPECT_EQ(nullptr, v.getValue());
        EXPECT_EQ(1, p.getProposedStateValue(v));
        EXPECT_EQ(nullptr, v.getValue());
        ctl.quit();
        for (auto& t : dispatchers) t.join();
        dispatchers.clear();
        ASSERT_EQ(DU_DI_OK, ctl.initialize());
    }
}

// Threads that make a request each and give up their wait before its
// notification comes, one after the other, as the threads of a daemon
// whose waits time out: their slots go to the later threads, so the table
// stays small (it grew by one slot for each of them).
TEST_F(GsclEndToEnd, SlotsOfGivenUpWaitsGoToLaterThreads) {
    dispatch_in(1);
    Prov p("GiveUp", 1);
    ASSERT_EQ(DU_DI_OK, p.joinGroup());
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(p).rc);
    constexpr int kThreads = 600;
    p.approved.reserve(kThreads + 8);
    // The callback of request k returns once its thread has given up.
    std::atomic<int> given_up{0};
    p.on_approved = [&](const du_di_approved_notification_t* n) {
        if (n->gs_protocol_type == DU_DI_STATE_VALUE_CHANGE)
            qvtest::eventually([&] { return given_up.load() >= p.approvals(); });
    };
    auto requests = [&](int from, int to) {
        for (int k = from; k < to; ++k) {
            Waited w{};
            du_di_rc_t made = DU_DI_NOT_OK;
            std::thread([&] {
                char text[] = "gone";
                du_di_state_value_t v{4, text};
                made = p.changeStateValue(v, DU_DI_1_PHASE, 0);
                w = wait_for(p, 0);
                given_up = k + 1;
            }).join();
            ASSERT_EQ(DU_DI_OK, made) << k;
            ASSERT_EQ(telk_gscl::GS_WAITFOR_PENDING, w.rc) << k;
            // Its notification has been delivered before the next request.
            ASSERT_TRUE(qvtest::eventually([&] { return p.approvals() == k + 2; })) << k;
        }
    };
    requests(0, 8);
    const size_t before = mallinfo2().uordblks;
    requests(8, kThreads);
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 16384) << before << " " << after;
}

TEST_F(GsclEndToEnd, RequestsFromCallbacksAndThreadsWhileNotificationsStreamComplete) {
    dispatch_in(1);
    // A join issued from inside a callback on the dispatching thread.
    Prov outer("Outer", 1), inner("Inner", 1);
    std::atomic<du_di_rc_t> inner_rc{DU_DI_NOT_OK};
    std::atomic<bool> once{false};
    outer.on_approved = [&](const du_di_approved_notification_t* n) {
        if (n->gs_protocol_type == DU_DI_JOIN && !once.exchange(true)) inner_rc = inner.joinGroup();
    };
    ASSERT_EQ(DU_DI_OK, outer.joinGroup());
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(outer).rc);
    EXPECT_EQ(DU_DI_OK, inner_rc.load());
    EXPECT_TRUE(qvtest::eventually([&] { return inner.getClientState() == GS_IAM_JOINED; }));

    // A stream of notifications: one provider sends 40 messages while six
    // threads each join a group of their own and wait.
    Prov streamer("Stream", 1);
    ASSERT_EQ(DU_DI_OK, streamer.joinGroup());
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(streamer).rc);
    std::atomic<int> sent{0}, joined{0};
    std::thread stream([&] {
        for (int k = 0; k < 40; ++k) {
            char text[8];
            const int n = std::snprintf(text, sizeof text, "%d", k);
            du_di_provider_message_t m{n, text};
            if (streamer.send_message(m, DU_DI_1_PHASE, 0) != DU_DI_OK) return;
            if (wait_for(streamer).rc != telk_gscl::GS_WAITFOR_RECEIVED) return;
            ++sent;
        }
    });
    std::vector<std::thread> users;
    for (int i = 0; i < 6; ++i)
        users.emplace_back([&, i] {
            const std::string group = "J" + std::to_string(i);
            Prov p(group.c_str(), 1);
            if (p.joinGroup() != DU_DI_OK) return;
            if (wait_for(p).rc != telk_gscl::GS_WAITFOR_RECEIVED) return;
            if (p.getClientState() == GS_IAM_JOINED) ++joined;
        });
    for (auto& u : users) u.join();
    stream.join();
    EXPECT_EQ(6, joined.load());
    EXPECT_EQ(40, sent.load());
    std::string all;
    for (int k = 0; k < 40; ++k) all += std::to_string(k) + ",";
    std::lock_guard<std::mutex> l(streamer.mu);
    EXPECT_EQ(all, streamer.messages);
}

TEST_F(GsclEndToEnd, TwoDispatchingThreadsNeverOverlapOnOneClient) {
    dispatch_in(2);
    std::vector<std::unique_ptr<Prov>> p;
    for (short i = 1; i <= 4; ++i) {
        p.push_back(std::make_unique<Prov>("Two", i));
        ASSERT_EQ(DU_DI_OK, p.back()->joinGroup());
        ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(*p.back()).rc);
    }
    for (auto& x : p)
        x->on_approved = [](const du_di_approved_notification_t*) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    for (int k = 0; k < 20; ++k) {
        Prov& from = *p[static_cast<size_t>(k % 4)];
        char text[8];
        const int n = std::snprintf(text, sizeof text, "%d", k);
        du_di_provider_message_t m{n, text};
        ASSERT_EQ(DU_DI_OK, from.send_message(m, DU_DI_1_PHASE, 0));
        ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(from).rc);
    }
    std::string all;
    for (int k = 0; k < 20; ++k) all += std::to_string(k) + ",";
    for (auto& x : p) {
        EXPECT_TRUE(qvtest::eventually([&] {
            std::lock_guard<std::mutex> l(x->mu);
            return x->messages == all;
        })) <<
            [&] {
                std::lock_guard<std::mutex> l(x->mu);
                return x->messages;
            }();
        EXPECT_EQ(0, x->overlap.load());
    }
}

// Destroyed by another thread while its callback runs: the destruction
// waits for the callback, which still reads the client's own state.
std::atomic<bool> g_in_callback{false}, g_deleting{false}, g_callback_done{false};
std::atomic<int> g_seen_members{-1};

class Doomed : public GSProvider {
  public:
    Doomed() : GSProvider("Doomed", 1, "doomed") {}
    void approvedCb(const du_di_approved_notification_t* n) override {
        if (n->gs_protocol_type != DU_DI_PROVIDER_MESSAGE) return;
        g_in_callback = true;
        qvtest::eventually([] { return g_deleting.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_seen_members = getMemberCount() + static_cast<int>(std::string(getGroupName()).size());
        g_callback_done = true;
    }
};

TEST_F(GsclEndToEnd, AClientDestroyedUnderItsRunningCallbackIsFreedAfterIt) {
    dispatch_in(1);
    auto* d = new Doomed;
    ASSERT_EQ(DU_DI_OK, d->joinGroup());
    ASSERT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(*d).rc);
    char text[] = "bye";
    du_di_provider_message_t m{3, text};
    ASSERT_EQ(DU_DI_OK, d->send_message(m, DU_DI_1_PHASE, 0));
    ASSERT_TRUE(qvtest::eventually([] { return g_in_callback.load(); }));
    g_deleting = true;
    delete d;
    EXPECT_TRUE(g_callback_done.load());
    EXPECT_EQ(1 + 6, g_seen_members.load());
    // The dispatching thread goes on with the next client.
    Prov after("After", 1);
    ASSERT_EQ(DU_DI_OK, after.joinGroup());
    EXPECT_EQ(telk_gscl::GS_WAITFOR_RECEIVED, wait_for(after).rc);
}

// A controller destroyed by another thread while its responsiveness
// callback runs on the dispatching thread: the destruction waits for the
// callback, which still reads the controller's settings.
std::atomic<bool> g_pinged{false}, g_ctl_deleting{false}, g_ping_done{false};
std::atomic<int> g_ping_option{-1};

class Pinged : public telk_gscl_V3::GSController {
  public:
    Pinged() : telk_gscl_V3::GSController(0x0003000C) {}
    du_di_callback_rc_t responsivenessCb(const du_di_responsiveness_notification_t*) override {
        if (g_pinged.exchange(true)) return DU_DI_CALLBACK_OK;
        qvtest::eventually([] { return g_ctl_deleting.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_ping_option = getSocketOption();
        g_ping_done = true;
        return DU_DI_CALLBACK_OK;
    }
};

// Connects `ctl`, pinged once a second, and deletes it once its callback
// has set `pinged`, with `deleting` set just before.
void destroyWhilePinged(telk_gscl_V1::GSController* ctl, std::atomic<bool>& pinged,
                        std::atomic<bool>& deleting) {
    du_di_responsiveness_t r{DU_DI_PING_RESPONSIVENESS, 1, 30, nullptr, 0};
    ctl->setResponsiveness(&r);
    ctl->setSocketOption(DU_DI_SOCKET_NO_SIGNAL);
    ASSERT_EQ(DU_DI_OK, ctl->initialize());
    // The dispatching thread holds no pointer to the controller.
    std::thread dispatcher([] {
        GSDispatcher d;
        while (d.dispatch(DU_DI_BLOCKING) == DU_DI_OK) {
        }
    });
    EXPECT_TRUE(qvtest::eventually([&] { return pinged.load(); }));
    deleting = true;
    delete ctl;
    dispatcher.join();
}

TEST(GsclController, DestroyedUnderItsRunningCallbackWaitsForIt) {
    Watchdog watchdog{300};
    Sim sim;
    ASSERT_TRUE(sim.ok()) << qvtest::slurp("/tmp/gssimd.log");
    destroyWhilePinged(new Pinged, g_pinged, g_ctl_deleting);
    EXPECT_TRUE(g_ping_done.load());
    EXPECT_EQ(DU_DI_SOCKET_NO_SIGNAL, g_ping_option.load());
}

// The same with a subclass whose override reads its own members: the
// subclass retires the controller first in its destructor, so its members
// stay until the callback is done.
std::atomic<bool> g_own_pinged{false}, g_own_deleting{false}, g_own_gone{false};
std::atomic<bool> g_own_read_after_gone{false};
std::string g_own_read;

class OwnMembers : public telk_gscl_V3::GSController {
  public:
    OwnMembers() : telk_gscl_V3::GSController(0x0003000C) {}
    ~OwnMembers() override {
        retire();
        g_own_gone = true;
    }
    du_di_callback_rc_t responsivenessCb(const du_di_responsiveness_notification_t*) override {
        if (g_own_pinged.exchange(true)) return DU_DI_CALLBACK_OK;
        qvtest::eventually([] { return g_own_deleting.load(); });
        // A destruction that does not wait for this callback has gone
        // through the subclass's destructor meanwhile.
        qvtest::eventually([] { return g_own_gone.load(); }, std::chrono::milliseconds(1000));
        g_own_read_after_gone = g_own_gone.load();
        g_own_read = name_;
        return DU_DI_CALLBACK_OK;
    }

  private:
    std::string name_ = "still here";
};

TEST(GsclController, ASubclassRetiringFirstKeepsItsMembersForARunningCallback) {
    Watchdog watchdog{300};
    Sim sim;
    ASSERT_TRUE(sim.ok()) << qvtest::slurp("/tmp/gssimd.log");
    destroyWhilePinged(new OwnMembers, g_own_pinged, g_own_deleting);
    EXPECT_FALSE(g_own_read_after_gone.load());
    EXPECT_EQ("still here", g_own_read);
}

// Without a daemon: names, trace ids and refusals of idle clients.
TEST(GsclClients, NamesTraceIdsAndIdleRefusals) {
    telk_gscl_V3::GSController ctl(0x0003000C);
    Prov p("G", 3);
    EXPECT_STREQ("G_3", p.getLocalName());
    EXPECT_STREQ("Prov[G,Id=-1/-1,T=-1]", (const char*)getTraceIdStr(&p));
    Subs s("G");
    EXPECT_STREQ("Subs[G=G,T=-1]", (const char*)getTraceIdStr(&s));
    GSProvider longer("abcdefghijklmnopqrstuvwxyz0123456789", 1, "local");
    EXPECT_STREQ("abcdefghijklmnopqrstuvwxyz012345", longer.getGroupName());
    EXPECT_STREQ("local", longer.getLocalName());
    du_di_group_attributes_t a{};
    longer.getGroupAttributes(&a);
    EXPECT_STREQ("abcdefghijklmnopqrstuvwxyz0123456789", a.gs_group_name);
    EXPECT_EQ(40, a.gs_sizeof_group_attributes);
    EXPECT_EQ(DU_DI_NO_BATCHING, a.gs_batch_control);
    EXPECT_EQ(DU_DI_1_PHASE, a.gs_num_phases);
    EXPECT_EQ(DU_DI_1_PHASE, a.gs_source_reflection_num_phases);
    EXPECT_EQ(DU_DI_VOTE_APPROVE, a.gs_group_default_vote);
    EXPECT_EQ(DU_DI_DISSOLVE_MERGE, a.gs_merge_control);
    EXPECT_EQ(nullptr, a.gs_source_group_name);
    EXPECT_EQ(DU_DI_NOT_OK, p.goodbyeGroup());
    EXPECT_EQ(DU_DI_BAD_MEMBER_TOKEN, s.unsubscribeGroup());
    du_di_provider_t m{};
    m.gs_provider_id = 77;
    EXPECT_EQ(0, p.getMemberAt(0, &m));
    EXPECT_EQ(77, m.gs_provider_id);
    // No request from this thread through the client.
    EXPECT_EQ(telk_gscl::GS_WAITFOR_ERROR, wait_for(p, 0).rc);
}

TEST(GsclLoading, AMissingLibraryFailsTheSetUpAndALaterOneWorks) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    // A copy of libgrpobj with what it links, in a directory without
    // libgrpsvc_r.so: its run path ($ORIGIN) finds none.
    const std::string dir = "/tmp/gscl_noload";
    ASSERT_EQ(0, std::system(("rm -rf " + dir + " && mkdir -p " + dir +
                              " && cp " QV_LIB_DIR "/libgrpobj.so " QV_LIB_DIR "/libsubsysctl.so " +
                              dir + "/")
                                 .c_str()));
    const std::string cmd = "LD_LIBRARY_PATH=" + dir + " " + qvtest::bin("gscl_noload") + " " +
                            dir + " " QV_LIB_DIR "/libgrpsvc_r.so >/tmp/gscl_noload.out 2>&1";
    const int st = std::system(cmd.c_str());
    const std::string out = qvtest::slurp("/tmp/gscl_noload.out");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_TRUE(gstest::has(out, "dlopen libgrpsvc_r.so errno=")) << out;
    EXPECT_TRUE(gstest::has(out, "first rc=1 fd=-1\n")) << out;
    EXPECT_TRUE(gstest::has(out, "then rc=0\n")) << out;
    EXPECT_TRUE(gstest::has(out, "joined rc=2\n")) << out;
}

}  // namespace
