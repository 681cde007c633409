// libgrpsvc end to end: gsclient processes on one node against gssimd,
// providers and subscribers, votes, the daemon's request log, daemon death.
#include <sstream>

#include "gs_test.h"

using qvtest::kAddressSanitizer;

namespace {

using namespace gstest;

class GsEndToEnd : public ::testing::Test {
  protected:
    explicit GsEndToEnd(const std::vector<std::string>& options = {}) : sim(options) {}
    void SetUp() override { ASSERT_TRUE(sim.ok()) << qvtest::slurp("/tmp/gssimd.log"); }
    // A client that has set up (and received the initial set-up).
    std::unique_ptr<Client> client(const std::string& setup = "setup") {
        auto c = std::make_unique<Client>();
        EXPECT_EQ("setup rc=0", c->run(setup));
        return c;
    }
    // Providers P1 (instance 1) and P2 (instance 2) of `group`, joined one
    // after the other, each set up as given.
    std::pair<std::unique_ptr<Client>, std::unique_ptr<Client>> two_members(
        const std::string& group, const std::string& setup1, const std::string& setup2) {
        auto p1 = client(setup1);
        auto p2 = client(setup2);
        EXPECT_EQ("join rc=0 token=0", p1->run("join " + group + " 1 P1 1"));
        p1->expect("approved");
        EXPECT_EQ("join rc=0 token=0", p2->run("join " + group + " 2 P2 1"));
        p1->expect("approved");
        p2->expect("approved");
        return {std::move(p1), std::move(p2)};
    }
    Sim sim;
};

TEST_F(GsEndToEnd, TwoProvidersJoinVoteOnAStateChangeAndOneLeaves) {
    auto p1 = client();
    auto p2 = client();
    EXPECT_EQ("node rc=0 node=1", p1->run("node"));
    EXPECT_EQ("join rc=0 token=0", p1->run("join G 1 P1 1"));
    EXPECT_TRUE(has(p1->expect("approved"), "current={1/1}"));
    EXPECT_EQ("join rc=0 token=0", p2->run("join G 2 P2 1"));
    for (Client* c : {p1.get(), p2.get()}) {
        const std::string a = c->expect("approved");
        EXPECT_TRUE(has(a, "proto=1")) << a;
        EXPECT_TRUE(has(a, "current={1/1,1/2}")) << a;
    }
    // A two-phase state change: both vote, both see the new value.
    EXPECT_EQ("state rc=0", p1->run("state 0 2 hello"));
    for (Client* c : {p1.get(), p2.get()}) {
        const std::string n = c->expect("nphase");
        EXPECT_TRUE(has(n, "proto=5")) << n;
        EXPECT_TRUE(has(n, "proposed='hello'")) << n;
        EXPECT_EQ("vote rc=0", c->run("vote 0 1"));
    }
    for (Client* c : {p1.get(), p2.get()}) {
        const std::string a = c->expect("approved");
        EXPECT_TRUE(has(a, "proto=5")) << a;
        EXPECT_TRUE(has(a, "state='hello'")) << a;
    }
    // A second vote in a finished protocol is refused by the library.
    EXPECT_EQ("vote rc=20", p1->run("vote 0 1"));
    EXPECT_EQ("leave rc=0", p2->run("leave 0 1 7"));
    const std::string l = p1->expect("approved");
    EXPECT_TRUE(has(l, "proto=3")) << l;
    EXPECT_TRUE(has(l, "current={1/1}")) << l;
    EXPECT_TRUE(has(p2->expect("approved"), "proto=3"));
}

TEST_F(GsEndToEnd, BodySizesAsTheDaemonLogsThem) {
    auto p1 = client();
    auto p2 = client();
    EXPECT_EQ("join rc=0 token=0", p1->run("join G 1 P1 1"));
    p1->expect("approved");
    EXPECT_EQ("join rc=0 token=0", p2->run("join G 2 P2 1"));
    p1->expect("approved");
    p2->expect("approved");
    EXPECT_EQ(124, sim.length_of("join token=0 group=G"));
    EXPECT_EQ("state rc=0", p1->run("state 0 1 0123456789"));
    p1->expect("approved");
    p2->expect("approved");
    EXPECT_EQ(42, sim.length_of("state token=0"));
    EXPECT_EQ("message rc=0", p1->run("message 0 1 0123456789"));
    EXPECT_TRUE(has(p2->expect("approved"), "message='0123456789'"));
    p1->expect("approved");
    EXPECT_EQ(38, sim.length_of("message token=0"));
    EXPECT_EQ("state rc=0", p1->run("state 0 2 x"));
    p1->expect("nphase");
    p2->expect("nphase");
    EXPECT_EQ("vote rc=0", p1->run("vote 0 1"));
    EXPECT_EQ("vote rc=0", p2->run("vote 0 1"));
    p1->expect("approved");
    EXPECT_EQ(32, sim.length_of("vote token=0"));
    // An expel of three providers (two virtual ones) with a 5-character flag.
    ASSERT_EQ("ok 7/1", sim.ctl.command("vprovider G 7 1 approve"));
    ASSERT_EQ("ok 7/2", sim.ctl.command("vprovider G 7 2 approve"));
    EXPECT_EQ("expel rc=0", p1->run("expel 0 1 0 abcde 1/2,7/1,7/2"));
    const std::string e = p1->expect("approved");
    EXPECT_TRUE(has(e, "proto=4")) << e;
    EXPECT_TRUE(has(e, "expelflag=abcde")) << e;
    EXPECT_EQ(57, sim.length_of("expel token=0"));
    EXPECT_TRUE(has(sim.log("expel token=0")[0], "count=3 flag=abcde"));
}

TEST_F(GsEndToEnd, SubscriptionsAndTheAdapterTable) {
    auto p1 = client();
    auto s = client("setup 1");
    EXPECT_EQ("join rc=0 token=0", p1->run("join G 1 P1 1"));
    p1->expect("approved");
    EXPECT_EQ("subscribe rc=0 token=0", s->run("subscribe G 15"));
    EXPECT_TRUE(has(s->expect("subscription token=0"), "full={1/1}"));
    EXPECT_EQ("subscribe rc=0 token=1", s->run("subscribe allAdapterMembership 8"));
    const std::string a = s->expect("subscription token=1");
    EXPECT_TRUE(has(a, "ips=10.61.0.1,10.61.1.1")) << a;
    // The table came in packages 1 to 3, highest address first; looked up
    // sorted.
    const struct {
        const char* addr;
        const char* answer;
    } cases[] = {
        {"10.61.0.2", "adapter rc=0 node=2 if=eth0 net=qvnet0"},
        {"10.61.1.3", "adapter rc=0 node=3 if=eth1 net=qvnet1"},
        {"10.61.0.1", "adapter rc=0 node=1 if=eth0 net=qvnet0"},
        {"10.61.9.9", "adapter rc=28 node=-1 if=- net=-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.answer, s->run(std::string("adapter ") + c.addr)) << c.addr;
    EXPECT_EQ("ipbyid rc=0 ip=10.61.1.1", s->run("ipbyid 1 1/1"));
    // A second provider shows up as a join for the group's subscriber.
    auto p2 = client();
    EXPECT_EQ("join rc=0 token=0", p2->run("join G 2 P2 1"));
    const std::string j = s->expect("subscription token=0");
    EXPECT_TRUE(has(j, "full={1/1,1/2}")) << j;
    EXPECT_TRUE(has(j, "changing={1/2}")) << j;
}

TEST_F(GsEndToEnd, DaemonDeathTellsEveryMemberOnceAndASecondSetUpWorks) {
    auto p = client();
    EXPECT_EQ("join rc=0 token=0", p->run("join G 1 P1 1"));
    p->expect("approved");
    EXPECT_EQ("join rc=0 token=1", p->run("join H 1 P1 1"));
    p->expect("approved");
    EXPECT_EQ("subscribe rc=0 token=2", p->run("subscribe G 8"));
    p->expect("subscription token=2");
    EXPECT_EQ("ok 1", sim.ctl.command("close all"));
    const std::string a0 = p->expect("announce token=0");
    EXPECT_TRUE(has(a0, "summary=512 members={1/1}")) << a0;
    EXPECT_TRUE(has(p->expect("announce token=1"), "summary=512"));
    const std::string sd = p->expect("subscription token=2");
    EXPECT_TRUE(has(sd, "type=388")) << sd;  // died + dissolved + delta leave
    EXPECT_EQ("dispatch rc=1 errno=0", p->expect("dispatch"));
    EXPECT_EQ(0, p->count("announce", 300));
    EXPECT_EQ("state rc=3", p->run("state 0 1 x"));
    // Set up again: tokens are reused from the highest.
    EXPECT_EQ("setup rc=0", p->run("setup"));
    EXPECT_EQ("join rc=0 token=2", p->run("join G 1 P1 1"));
    EXPECT_EQ("join rc=0 token=1", p->run("join H 1 P1 1"));
}

TEST_F(GsEndToEnd, ClosedClientIsAFailureLeaveForTheOthers) {
    auto p1 = client();
    EXPECT_EQ("join rc=0 token=0", p1->run("join G 1 P1 1"));
    p1->expect("approved");
    {
        auto p2 = client();
        EXPECT_EQ("join rc=0 token=0", p2->run("join G 2 P2 1"));
        p2->expect("approved");
        p1->expect("approved");
    }
    const std::string f = p1->expect("approved");
    EXPECT_TRUE(has(f, "proto=2")) << f;
    EXPECT_TRUE(has(f, "changing={1/2}")) << f;
    EXPECT_TRUE(has(f, "leave=2,")) << f;
}

TEST_F(GsEndToEnd, VirtualProvidersRejectionsAndTimeLimits) {
    auto p = client();
    // Two phases, a 1 s time limit (0.1 s at the daemon's scale), default
    // vote reject.
    EXPECT_EQ("join rc=0 token=0", p->run("join G 1 P1 2 1 3"));
    p->expect("nphase");
    EXPECT_EQ("vote rc=0", p->run("vote 0 1"));
    EXPECT_TRUE(has(p->expect("approved"), "proto=1"));
    ASSERT_EQ("ok 9/1", sim.ctl.command("vprovider G 9 1 reject"));
    EXPECT_EQ("state rc=0", p->run("state 0 2 x"));
    p->expect("nphase");
    EXPECT_EQ("vote rc=0", p->run("vote 0 1"));
    const std::string r = p->expect("rejected");
    EXPECT_TRUE(has(r, "summary=2")) << r;
    ASSERT_EQ("ok 9/2", sim.ctl.command("vprovider G 9 2 silent"));
    EXPECT_EQ("state rc=0", p->run("state 0 2 y"));
    p->expect("nphase");
    const std::string t = p->expect("rejected");
    EXPECT_TRUE(has(t, "summary=")) << t;
    std::istringstream in(t.substr(t.find("summary=") + 8));
    int summary = 0;
    in >> summary;
    EXPECT_TRUE(summary & 16) << t;  // time limit exceeded
    // Forced rejection of a one-phase request.
    ASSERT_EQ("ok", sim.ctl.command("reject"));
    EXPECT_EQ("message rc=0", p->run("message 0 1 m"));
    EXPECT_TRUE(has(p->expect("rejected"), "proto=6"));
}

TEST_F(GsEndToEnd, DelayedErrorsEchoTheRefusedRequest) {
    auto p = client();
    EXPECT_EQ("join rc=0 token=0", p->run("join G 1 P1 1"));
    p->expect("approved");
    auto q = client();
    // Same instance number on the same node.
    EXPECT_EQ("join rc=0 token=0", q->run("join G 1 P9 1"));
    EXPECT_EQ("delayed token=0 proto=1 rc=15", q->expect("delayed"));
    ASSERT_EQ("ok", sim.ctl.command("delayed 16"));
    EXPECT_EQ("message rc=0", p->run("message 0 1 text"));
    EXPECT_EQ("delayed token=0 proto=6 rc=16", p->expect("delayed"));
    // The member may ask again after its delayed error.
    EXPECT_EQ("message rc=0", p->run("message 0 1 text"));
    EXPECT_TRUE(has(p->expect("approved"), "message='text'"));
}

// A client stopped (SIGSTOP) answers no ping, and one whose callback
// answers "not OK" says it is not responsive: once its oldest unanswered
// ping is past its limit (scaled, at least 2 s) its setting's options say
// what follows.  None: its providers leave by failure as if it had exited,
// after an announcement to the other members when it asked for one; it
// finds the connection closed.  Keep-check (0x10000): it is reported once
// and kept a member, pinged on, until an answer makes it responsive again.
// Daemon-must-die (0x4000000, with keep-check as the configuration manager
// arms it, or alone): the daemon ends; the member that answers its pings
// hears that group services died, and the silent one finds its connection
// gone.  Otherwise the member that answers its own pings stays.
TEST_F(GsEndToEnd, AClientThatStopsAnsweringItsPingsLeavesItsGroups) {
    enum class Then { Leaves, Kept, DaemonEnds };
    const struct {
        const char* group;
        const char* setup;
        bool announced;
        bool stopped;  // else it goes on answering, "not OK"
        Then then;
    } cases[] = {
        {"Quiet", "setup 0 1 5", false, true, Then::Leaves},
        {"Told", "setup 0 1 5 1000000", true, true, Then::Leaves},
        {"Unwell", "setup 0 1 5", false, false, Then::Leaves},
        {"UnwellTold", "setup 0 1 5 1000000", true, false, Then::Leaves},
        {"Kept", "setup 0 1 5 10000", false, true, Then::Kept},
        {"KeptTold", "setup 0 1 5 1010000", true, true, Then::Kept},
        {"KeptUnwell", "setup 0 1 5 10000", false, false, Then::Kept},
        {"MustDie", "setup 0 1 5 4000000", false, true, Then::DaemonEnds},
        {"Armed", "setup 0 1 5 4010000", false, true, Then::DaemonEnds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        auto [p1, p2] = two_members(c.group, "setup 0 1 5", c.setup);
        if (c.stopped) {
            ASSERT_EQ(0, kill(p2->pid(), SIGSTOP));
        } else {
            ASSERT_EQ("pingrc rc=0", p2->run("pingrc 0"));
        }
        const auto stopped = std::chrono::steady_clock::now();
        if (c.announced) {
            const std::string a = p1->expect("announce");
            EXPECT_TRUE(has(a, "summary=64 members={1/2}")) << a;
        }
        if (c.then == Then::DaemonEnds) {
            const std::string d = p1->expect("announce");
            EXPECT_TRUE(has(d, "summary=512 members={1/1,1/2}")) << d;
            EXPECT_EQ("dispatch rc=1 errno=0", p1->expect("dispatch"));
            EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1500));
            EXPECT_EQ(4, sim.ended());
            EXPECT_TRUE(has(qvtest::slurp("/tmp/gssimd.log"),
                            " (pid " + std::to_string(p2->pid()) + "): the daemon ends"))
                << qvtest::slurp("/tmp/gssimd.log");
            // The silent one finds its connection gone when it runs again.
            ASSERT_EQ(0, kill(p2->pid(), SIGCONT));
            EXPECT_FALSE(p2->expect("dispatch rc=").empty());
            sim.start();
            ASSERT_TRUE(sim.ok()) << qvtest::slurp("/tmp/gssimd.log");
            continue;
        }
        if (c.then == Then::Kept) {
            EXPECT_TRUE(
                qvtest::eventually([&] { return !sim.log(": kept, checked again").empty(); }));
            // Past its limit once more it is still a member and not
            // reported again.
            EXPECT_TRUE(p1->expect("approved", 2500).empty());
            EXPECT_EQ("state rc=0", p1->run("state 0 1 x"));
            EXPECT_TRUE(has(p1->expect("approved"), "current={1/1,1/2}"));
            EXPECT_EQ(1u, sim.log("not responding to ping").size());
            if (c.stopped) {
                ASSERT_EQ(0, kill(p2->pid(), SIGCONT));
            } else {
                ASSERT_EQ("pingrc rc=0", p2->run("pingrc 1"));
            }
            EXPECT_TRUE(qvtest::eventually([&] { return !sim.log("responsive again").empty(); }));
            EXPECT_TRUE(has(p2->expect("approved"), "state='x'"));
            EXPECT_TRUE(p1->expect("announce", 500).empty());
            EXPECT_EQ("state rc=0", p2->run("state 0 1 y"));
            EXPECT_TRUE(has(p1->expect("approved"), "current={1/1,1/2}"));
            ASSERT_EQ("ok", sim.ctl.command("log clear"));
            continue;
        }
        const std::string l = p1->expect("approved");
        const auto after = std::chrono::steady_clock::now() - stopped;
        EXPECT_TRUE(has(l, "proto=2")) << l;
        EXPECT_TRUE(has(l, "current={1/1} changing={1/2}")) << l;
        EXPECT_TRUE(has(l, "leave=2,")) << l;
        EXPECT_GE(after, std::chrono::milliseconds(1500));
        EXPECT_EQ(1u, sim.log("not responding to ping").size());
        if (!c.announced) {
            EXPECT_TRUE(p1->expect("announce", 500).empty());
        }
        if (c.stopped) {
            ASSERT_EQ(0, kill(p2->pid(), SIGCONT));
        }
        EXPECT_FALSE(p2->expect("dispatch rc=").empty());
        if (!c.stopped) {
            EXPECT_FALSE(sim.log("responsive rc=0").empty());
        }
        // The answering member is still one, alone.
        EXPECT_EQ("state rc=0", p1->run("state 0 1 x"));
        EXPECT_TRUE(has(p1->expect("approved"), "current={1/1}"));
        ASSERT_EQ("ok", sim.ctl.command("log clear"));
    }
}

// gssimd holding at most 256 KiB of what a client leaves unread.
class GsUnreadLimit : public GsEndToEnd {
  protected:
    GsUnreadLimit() : GsEndToEnd({"-q", "262144"}) {}
    // The daemon's resident size, in KiB.
    long rss() {
        std::istringstream in(qvtest::slurp("/proc/" + std::to_string(sim.pid()) + "/status"));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
        return -1;
    }
};

// A member stopped (SIGSTOP) in a group whose other member sends large
// messages: once its unread notifications pass the limit it is found slow
// as past its response limit, but never kept.  Its providers leave by
// failure (after the announcement it asked for, once: a kept one was
// reported when it went silent), or the daemon ends when root asked for
// that; the daemon holds no more for it, and the member that reads goes on.
TEST_F(GsUnreadLimit, AMemberThatStopsReadingLeavesOnceItsUnreadPassTheLimit) {
    const struct {
        const char* group;
        const char* setup;
        bool kept_first;  // past its response limit (kept) before the flood
        bool announced, daemon_ends;
    } cases[] = {
        {"NoPings", "setup", false, false, false},
        {"Told", "setup 0 1 120 1000000", false, true, false},
        {"KeptTold", "setup 0 1 5 1010000", true, true, false},
        {"MustDie", "setup 0 1 120 4000000", false, false, true},
    };
    const std::string text(30000, 'm');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        auto [p1, p2] = two_members(c.group, "setup", c.setup);
        ASSERT_EQ(0, kill(p2->pid(), SIGSTOP));
        if (c.kept_first) {
            EXPECT_TRUE(
                qvtest::eventually([&] { return !sim.log(": kept, checked again").empty(); }));
        }
        // Messages of 30 KB, each awaited: some 9 MB in all would go to the
        // stopped member.
        std::string left;
        bool ended = false;
        for (int i = 0; i < 300 && left.empty() && !ended; ++i) {
            // The daemon may end on the way.
            ended = p1->run("message 0 1 " + text) != "message rc=0";
            for (std::string l; !ended;) {
                l = p1->expect("approved", 10000);
                if (l.empty()) ended = true;
                if (l.empty() || has(l, "proto=6")) break;
                if (has(l, "proto=2")) left = l;
            }
        }
        if (c.daemon_ends) {
            EXPECT_TRUE(left.empty()) << left;
            EXPECT_TRUE(has(p1->expect("announce"), "summary=512"));
            EXPECT_EQ(4, sim.ended());
            EXPECT_TRUE(
                has(qvtest::slurp("/tmp/gssimd.log"),
                    "bytes unread (pid " + std::to_string(p2->pid()) + "): the daemon ends"))
                << qvtest::slurp("/tmp/gssimd.log");
            ASSERT_EQ(0, kill(p2->pid(), SIGCONT));
            sim.start();
            ASSERT_TRUE(sim.ok()) << qvtest::slurp("/tmp/gssimd.log");
            continue;
        }
        ASSERT_FALSE(ended);
        EXPECT_TRUE(has(left, "current={1/1} changing={1/2}")) << left;
        const auto noted = sim.log(" not reading its notifications: ");
        ASSERT_EQ(1u, noted.size());
        EXPECT_TRUE(has(noted[0], " bytes unread: its providers leave")) << noted[0];
        if (c.announced) {
            EXPECT_TRUE(has(p1->expect("announce"), "summary=64 members={1/2}"));
        }
        EXPECT_TRUE(p1->expect("announce", 500).empty());
        // Some 6 MB more go on without it: nothing more is held for it.
        const long before = rss();
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ("message rc=0", p1->run("message 0 1 " + text));
            ASSERT_TRUE(has(p1->expect("approved"), "current={1/1} "));
        }
        // AddressSanitizer keeps freed memory in quarantine, resident: the
        // daemon's size says nothing there.
        if (!kAddressSanitizer) {
            EXPECT_LT(rss() - before, 2048) << before;
        }
        // It finds its connection closed once it has read what it was sent.
        ASSERT_EQ(0, kill(p2->pid(), SIGCONT));
        EXPECT_FALSE(p2->expect("dispatch rc=").empty());
        ASSERT_EQ("ok", sim.ctl.command("log clear"));
    }
}

// A ping carries the client's own setting back: type, interval and the
// response limit its callback may read.
TEST_F(GsEndToEnd, ResponsivenessPingsAreAnswered) {
    const struct {
        const char* setup;
        const char* ping;
    } cases[] = {
        {"setup 0 1", "ping type=0x1 interval=1 limit=120"},
        {"setup 0 1 7 1000000", "ping type=0x1000001 interval=1 limit=7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        auto p = client(c.setup);
        EXPECT_EQ(c.ping, p->expect("ping"));
        EXPECT_TRUE(qvtest::eventually([&] { return !sim.log("responsive rc=1").empty(); }));
        ASSERT_EQ("ok", sim.ctl.command("log clear"));
    }
}

}  // namespace
