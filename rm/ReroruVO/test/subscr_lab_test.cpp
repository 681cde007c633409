// The membership subscribers on a lab node of a one-node domain: subscrdrv
// (the subscribers of peerdomd with doubles of the peer-node and
// network-interface classes and of the quorum evaluation) against the
// node's gssimd as "qvhags" over hbsimd as "qvhats".  gssimd's control
// channel pushes raw subscription notifications (full lists of four hosts
// and deltas), delayed errors, and a group that never answers a subscribe.

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <thread>

#include "peerdom_lab.h"

namespace {

using pdlab::bin;
using pdlab::has;
using pdlab::slurp;
using qvtest::eventually;

// subscrdrv on node 1, and the doubles' calls it printed.
struct Driver : pdlab::Driver {
    bool start(qvlab::Lab& lab) {
        return pdlab::Driver::start(lab, 1, "subscr", "env QV_TIME_SCALE=0.01 " + bin("subscrdrv"));
    }
    size_t mark() const { return out().size(); }
    // The lines after `from` that start with one of the doubles' words.
    std::vector<std::string> calls(size_t from) const {
        std::vector<std::string> v;
        std::istringstream in(out().substr(std::min(from, out().size())));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("peernode ", 0) == 0 || l == "quorum" || l.rfind("netif ", 0) == 0)
                if (l != "peernode ok" && l != "netif ok") v.push_back(l);
        return v;
    }
};

using Lines = std::vector<std::string>;

// Native-order words of a subscription notification's body.
struct Body {
    std::string hex;
    void u32(uint32_t v) {
        char t[9];
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
        std::snprintf(t, sizeof t, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
        hex += t;
    }
    void field(uint32_t id, const Body& payload) {
        u32(id);
        u32(static_cast<uint32_t>(payload.hex.size() / 2));
        hex += payload.hex;
    }
};

enum : uint32_t { kJoin = 2, kLeave = 4, kFull = 8, kSpecial = 64, kDissolved = 128 };

Body header(int token, uint32_t type) {
    Body b;
    for (uint32_t w : {7u, static_cast<uint32_t>(token), type, 0u, 0u, 0u}) b.u32(w);
    return b;
}

Body hosts(const std::vector<int>& nodes) {
    Body p;
    p.u32(static_cast<uint32_t>(nodes.size()));
    for (int n : nodes) p.u32(static_cast<uint32_t>(n) << 16);
    return p;
}

// A host notification with the full list and the changing one.
std::string hostNote(int token, uint32_t type, const std::vector<int>& full,
                     const std::vector<int>& changing) {
    Body b = header(token, type);
    if (type & kFull) b.field(16, hosts(full));
    if (!changing.empty()) b.field(32, hosts(changing));
    return b.hex;
}

// An adapter notification: the alias blocks of the full and the changing
// addresses (a, b, c, d of a.b.c.d).
std::string adapterNote(int token, uint32_t type, const std::vector<std::array<int, 4>>& full,
                        const std::vector<std::array<int, 4>>& changing) {
    auto alias = [](uint32_t flag, const std::vector<std::array<int, 4>>& v) {
        Body p;
        p.u32(flag);
        p.u32(0);
        p.u32(static_cast<uint32_t>(v.size()));
        p.u32(4);
        for (const auto& a : v) {
            char t[9];
            std::snprintf(t, sizeof t, "%02x%02x%02x%02x", a[0], a[1], a[2], a[3]);
            p.hex += t;
        }
        return p;
    };
    Body b = header(token, type | kSpecial);
    Body special;
    special.u32(0);
    special.u32(0);
    b.field(4096, special);
    b.field(16384, alias(2, full));
    if (!changing.empty()) b.field(32768, alias(4, changing));
    return b.hex;
}

class Subscribers : public pdlab::PeerDomLab {
  protected:
    void SetUp() override {
        PeerDomLab::SetUp();
        if (HasFatalFailure()) return;
        id = pdlab::new_id();
        pdlab::start_domain(*lab, 1, id);
        if (HasFatalFailure()) return;
        ctl = std::make_unique<hbsim::Control>(pdlab::gs_control(*lab, 1, id));
        ASSERT_TRUE(d.start(*lab));
        EXPECT_EQ("init ok", d.ask(initCommand(), "init "));
        EXPECT_EQ("connect rc=0", d.ask("connect", "connect ")) << d.out();
    }

    virtual std::string initCommand() const { return "init"; }

    // The token of the newest subscription of `group`.
    int token(const std::string& group) {
        int t = -1;
        for (const auto& l : ctl->lines("groups"))
            if (has(l, "subscription ") && has(l, " group=" + group + " ")) {
                const size_t p = l.find("token=");
                t = std::atoi(l.c_str() + p + 6);
            }
        return t;
    }
    void push(const std::string& hex) {
        EXPECT_TRUE(has(ctl->command("push all 7 hex=" + hex), "ok")) << hex;
    }
    // Waits until the subscriber's seen line holds `what`.
    std::string seen(const std::string& which, const std::string& what) {
        std::string line;
        EXPECT_TRUE(eventually([&] {
            line = d.ask("seen " + which, "seen ");
            return has(line, what);
        })) << line
            << "\n"
            << d.out().substr(0, 4000);
        return line;
    }
    // The doubles' calls after `from`, once `count` of them are there.
    Lines calls(size_t from, size_t count) {
        Lines v;
        eventually([&] {
            v = d.calls(from);
            return v.size() >= count;
        });
        return v;
    }
    // A full list to the subscriber `which` with the slow class double
    // that `set` sets, once its callback is busy in the first member (the
    // double's line `busy`): the mark before it.
    size_t slowCallback(const std::string& which, const std::string& set,
                        const std::function<std::string()>& note, const std::string& busy) {
        EXPECT_TRUE(has(d.ask("enable " + which, "enable "), "enable rc=0")) << d.out();
        const std::string ok = set.substr(0, set.find(' ')) + " ok";
        EXPECT_EQ(ok, d.ask(set, ok)) << d.out();
        const size_t m = d.mark();
        push(note());
        EXPECT_EQ((Lines{busy}), calls(m, 1)) << d.out();
        return m;
    }
    size_t slowAdapterCallback(const std::string& netif) {
        return slowCallback(
            "adapter", netif,
            [&] {
                return adapterNote(token("allAdapterMembership"), kFull, {{10, 61, 0, 1}}, {});
            },
            "netif busy 10.61.0.1");
    }
    int acks() {
        int n = 0;
        for (const auto& l : ctl->lines("log")) n += has(l, "host-ack token=");
        return n;
    }
    int subscribes(const std::string& group) {
        int n = 0;
        for (const auto& l : ctl->lines("log"))
            if (has(l, "subscribe") && has(l, group)) ++n;
        return n;
    }

    std::string id;
    std::unique_ptr<hbsim::Control> ctl;
    Driver d;
};

TEST_F(Subscribers, HostMembershipFullListsDeltasDissolvesAndErrors) {
    // Without the peer-node class the first full list is not applied.  Host
    // notifications ask for an acknowledgement, which follows each callback.
    EXPECT_TRUE(has(ctl->command("hostack on"), "ok"));
    EXPECT_TRUE(has(d.ask("enable host", "enable "), "enable rc=0")) << d.out();
    EXPECT_TRUE(eventually([&] { return acks() == 1; }));
    EXPECT_TRUE(has(seen("host", "state=4"), "full=0"));
    d.ask("peernode on", "peernode ok");

    // The full list and a delta in one notification: the full list first.
    size_t m = d.mark();
    push(hostNote(token("HostMembership"), kFull | kLeave, {1, 2, 3, 4}, {3, 4}));
    EXPECT_EQ((Lines{"peernode 1", "peernode 2", "peernode 3", "peernode 4", "quorum", "peernode 3",
                     "peernode 4", "quorum"}),
              calls(m, 8));
    EXPECT_EQ("hostbits 1=1 2=1 3=0 4=0", d.ask("hostbits", "hostbits"));
    seen("host", "full=1");

    // A second full list without a dissolve is ignored; a join still counts.
    m = d.mark();
    push(hostNote(token("HostMembership"), kFull, {1, 2, 3}, {}));
    push(hostNote(token("HostMembership"), kJoin, {}, {4, 9}));
    EXPECT_EQ((Lines{"peernode 4", "quorum"}), calls(m, 2));
    EXPECT_EQ("hostbits 1=1 2=1 3=0 4=1", d.ask("hostbits", "hostbits"));

    // A dissolve: subscribed again a second (scaled) later, and the full
    // list that subscription brings is applied.
    m = d.mark();
    const int before = subscribes("HostMembership");
    push(hostNote(token("HostMembership"), kDissolved, {}, {}));
    EXPECT_TRUE(eventually([&] { return subscribes("HostMembership") > before; }));
    EXPECT_EQ((Lines{"peernode 1", "quorum"}), calls(m, 2));
    seen("host", "full=1");
    EXPECT_TRUE(eventually([&] { return acks() == 2; }));

    // Disabling clears the flag; a scheduled run afterwards does nothing.
    EXPECT_EQ("disable rc=0", d.ask("disable host", "disable "));
    const int afterDisable = subscribes("HostMembership");
    EXPECT_EQ("run ok", d.ask("run host", "run "));
    EXPECT_TRUE(has(seen("host", "should=0"), "full=0"));
    EXPECT_EQ(afterDisable, subscribes("HostMembership"));

    // A delayed error 10 schedules the subscription again; another code
    // only traces.
    EXPECT_TRUE(has(ctl->command("delayed 10"), "ok"));
    m = d.mark();
    EXPECT_TRUE(has(d.ask("enable host", "enable "), "enable rc=0")) << d.out();
    EXPECT_EQ((Lines{"peernode 1", "quorum"}), calls(m, 2)) << d.out();
    seen("host", "full=1");
    EXPECT_EQ("disable rc=0", d.ask("disable host", "disable "));
    EXPECT_TRUE(has(ctl->command("delayed 11"), "ok"));
    const int beforeOther = subscribes("HostMembership");
    EXPECT_TRUE(has(d.ask("enable host", "enable "), "enable rc=0")) << d.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 30 scheduled seconds
    EXPECT_TRUE(has(seen("host", "should=1"), "full=0 ")) << d.out();
    EXPECT_EQ(beforeOther + 1, subscribes("HostMembership"));
}

TEST_F(Subscribers, AdapterMembershipAndASubscribeNobodyAnswers) {
    // Without the interface class the full list leaves the flag clear.
    EXPECT_TRUE(has(d.ask("enable adapter", "enable "), "enable rc=0")) << d.out();
    EXPECT_TRUE(has(seen("adapter", "state=4"), "full=0"));
    d.ask("netif on", "netif ok");
    size_t m = d.mark();
    push(adapterNote(token("allAdapterMembership"), kFull, {{10, 61, 0, 1}, {10, 61, 1, 1}}, {}));
    EXPECT_EQ((Lines{"netif 10.61.0.1 1", "netif 10.61.1.1 1"}), calls(m, 2)) << d.out();
    seen("adapter", "full=1");
    // A delta leave: the matching interface goes offline, an unknown
    // address changes nothing.
    m = d.mark();
    push(adapterNote(token("allAdapterMembership"), kLeave, {{10, 61, 0, 1}},
                     {{10, 9, 9, 9}, {10, 61, 1, 1}}));
    EXPECT_EQ((Lines{"netif 10.61.1.1 2"}), calls(m, 1)) << d.out();

    // A group nobody answers for: the wait ends after the scaled budget
    // (360 s at 0.01) and the controller lock is free again.
    const std::string enable = d.ask("enable NoSuchGroup", "enable ");
    EXPECT_TRUE(has(enable, "enable rc=0")) << d.out();
    const int ms = std::atoi(enable.c_str() + enable.find("ms=") + 3);
    EXPECT_GE(ms, 3500) << enable;
    EXPECT_TRUE(has(d.ask("lock", "lock "), "lock ok")) << d.out();
}

TEST_F(Subscribers, TheInterfaceClassGoesOnlyOnceACallbackUsingItIsDone) {
    // A domain's offline steps take the interface class away while the
    // group threads still dispatch: the class stays until a membership
    // callback that found it has given each interface its state.
    const size_t m = slowAdapterCallback("netif slow");
    EXPECT_EQ("netif dropped", d.ask("netif drop", "netif dropped")) << d.out();
    EXPECT_EQ((Lines{"netif busy 10.61.0.1", "netif 10.61.0.1 1", "netif dropped"}), calls(m, 3))
        << d.out();
}

TEST_F(Subscribers, ThePeerNodeClassGoesOnlyOnceACallbackUsingItIsDone) {
    // So does the peer-node class: a host membership callback that found
    // it gives its nodes their states and has the quorum evaluated first.
    const size_t m = slowCallback(
        "host", "peernode slow", [&] { return hostNote(token("HostMembership"), kFull, {1}, {}); },
        "peernode busy 1");
    EXPECT_EQ("peernode dropped", d.ask("peernode drop", "peernode dropped")) << d.out();
    EXPECT_EQ((Lines{"peernode busy 1", "peernode 1", "quorum", "peernode dropped"}), calls(m, 4))
        << d.out();
}

TEST_F(Subscribers, ThePeerNodeClassGoesOnlyOnceAProviderCallbackUsingItIsDone) {
    // The provider's approval of its own join gives each member its state
    // through the current domain, which finds the node in the peer-node
    // class: the class stays until that callback is done with it.
    EXPECT_EQ("peernode ok", d.ask("peernode slow", "peernode ok")) << d.out();
    const size_t m = d.mark();
    EXPECT_EQ("join started", d.ask("join", "join started")) << d.out();
    EXPECT_EQ((Lines{"peernode busy 1"}), calls(m, 1)) << d.out();
    EXPECT_EQ("peernode dropped", d.ask("peernode drop", "peernode dropped")) << d.out();
    Lines v = calls(m, 3);
    v.resize(std::min<size_t>(v.size(), 3));
    EXPECT_EQ((Lines{"peernode busy 1", "peernode 1", "peernode dropped"}), v) << d.out();
    EXPECT_TRUE(eventually([&] { return has(d.out(), "join rc=0"); })) << d.out();
}

// With the resource manager API, whose control point deletes its classes
// at the daemon's stop.
class SubscribersWithApi : public Subscribers {
  protected:
    std::string initCommand() const override { return "init api"; }
};

TEST_F(SubscribersWithApi, AStopEndsTheGroupCallbacksBeforeTheClassesGo) {
    // The daemon's stop deletes its control point while a membership
    // callback still gives the interface class's interfaces their states:
    // the callback ends before the class goes.
    const size_t m = slowAdapterCallback("netif class");
    EXPECT_EQ("stop ok", d.ask("stop", "stop ")) << d.out();
    EXPECT_EQ((Lines{"netif busy 10.61.0.1", "netif 10.61.0.1 1", "netif deleted"}), calls(m, 3))
        << d.out();
}

}  // namespace
