// Three consoles of one switch-manager group, each the whole console stack
// on a lab node: their lsswmanprop lists (fixtures changed between monitor
// cycles) elect the first listed console master, and their PYM events are
// shared through it.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console_lab.h"

namespace srmlab {
namespace {

class SwitchLab : public ConsoleLab {
  protected:
    int consoles() const override { return 3; }
    void SetUp() override {
        daemonArgs = " Debug";
        ConsoleLab::SetUp();
    }

    // Console k's lsswmanprop list: "ip:uptime:" lines of the consoles
    // named with their uptimes; none at all is an empty list.
    void listOn(int k, const std::vector<std::pair<int, std::string>>& entries) {
        std::string text;
        for (const auto& [n, up] : entries) text += address(n) + ":" + up + ":\n";
        peerlab::put(*lab, k, "/var/qv/console/swman", text);
    }
    void failListOn(int k, bool failing) {
        const std::string path = lab->path(k, "/var/qv/console/swman.status");
        if (failing)
            peerlab::put(*lab, k, "/var/qv/console/swman.status", "1\n");
        else
            fs::remove(path);
    }
    // The events of console k whose first node entry has the code: one
    // query for all PYM events (the polls fill the trace ring otherwise).
    int eventsWith(int k, const std::string& code) {
        const auto r =
            program(k, "reslister", {"-s", "Zyb.ServiceEvent::Nodes[0].ErrorClass=='PYM'::Nodes"});
        std::istringstream in(r.out);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(code) != std::string::npos) ++n;
        return n;
    }
    // What console k traced of the group.
    std::string switchTrace(int k) {
        std::istringstream in(traceOf(k));
        std::string out;
        for (std::string line; std::getline(in, line);)
            for (const char* w : {"SNMMonitor", "syncSwitchWithPym", "setPymSwitchOutOfSync",
                                  "syncOneSwitchEvent", "setSlavesOutOfSync", "getSNMList returned",
                                  "mc_start_session", "CreateLocalSE", "Sync EV", "SYNC_EV"})
                if (line.find(w) != std::string::npos) {
                    out += line + "\n";
                    break;
                }
        return out;
    }
    // Polls at a pace that leaves the consoles' traces to the consoles.
    bool settles(const std::function<bool()>& f) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!f()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return true;
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // Console k's requests to console p to pull (all of its events or one).
    static std::string askedToPull(int p, bool all) {
        return "setPymSwitchOutOfSync: starting, destPym = " + address(p) +
               ", syncAll = " + (all ? "1" : "0");
    }
    // A console's first event takes its counter 0, which a pull of all
    // events passes over: an "OS" event takes it here.
    void firstEvent(int k) {
        const auto r = report(k, "OS", "A000000" + std::to_string(k));
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    void pym(int k, const std::string& code) {
        const auto r = report(k, "PYM", code);
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    // Every console holds the event of each code exactly once.
    bool everywhereOnce(const std::vector<std::string>& codes) {
        for (int k = 1; k <= consoles(); ++k)
            for (const std::string& c : codes)
                if (eventsWith(k, c) != 1) return false;
        return true;
    }
    std::string holdings(const std::vector<std::string>& codes) {
        std::string out;
        for (int k = 1; k <= consoles(); ++k)
            for (const std::string& c : codes)
                out += "console " + std::to_string(k) + " " + c + ": " +
                       std::to_string(eventsWith(k, c)) + "\n";
        return out;
    }
};

// The group's life as one table of steps on the same three consoles, each
// step with what it must lead to.
TEST_F(SwitchLab, PymEventsGoThroughTheMaster) {
    const std::vector<std::pair<int, std::string>> group = {{1, "1000"}, {2, "2000"}, {3, "3000"}};
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<bool()> done;
        std::function<void()> check;
    };
    size_t routedBy2 = 0;
    const std::vector<Step> steps = {
        {"an empty list: a console's own event goes nowhere",
         [&] {
             for (int k : {2, 3}) {
                 startConsole(k);
                 firstEvent(k);
             }
             pym(2, "B1000001");
         },
         [&] { return traceOf(2).find("syncOneSwitchEvent: ending") != std::string::npos; },
         [&] {
             EXPECT_EQ(std::string::npos, traceOf(2).find("setPymSwitchOutOfSync: starting"));
             EXPECT_EQ(1, eventsWith(2, "B1000001"));
         }},
        {"a failing list: the same",
         [&] {
             listOn(3, group);
             failListOn(3, true);
             pym(3, "B1000002");
         },
         [&] { return traceOf(3).find("getSNMList returned -1") != std::string::npos; },
         [&] {
             EXPECT_EQ(std::string::npos, traceOf(3).find("setPymSwitchOutOfSync: starting"));
             failListOn(3, false);
         }},
        {"listed first: the first cycle pulls from both others, then asks them to pull all",
         [&] {
             startConsole(1);
             firstEvent(1);
             for (int k = 1; k <= 3; ++k) listOn(k, group);
         },
         [&] {
             return everywhereOnce({"B1000001", "B1000002"});
         },
         [&] {
             const std::string t = traceOf(1);
             const size_t start = t.find("SNMMonitor: New Master Sync starting");
             const size_t asked = t.find("setSlavesOutOfSync: starting");
             ASSERT_NE(std::string::npos, start) << t;
             ASSERT_NE(std::string::npos, asked) << t;
             for (int p : {2, 3}) {
                 const size_t pulled = t.find("New Master Sync with " + address(p));
                 EXPECT_TRUE(start < pulled && pulled < asked) << t;
                 EXPECT_EQ(1u, count(t, askedToPull(p, true))) << t;
             }
             // What the pulls stored waited for the request to pull all.
             EXPECT_NE(std::string::npos,
                       t.find("syncOneSwitchEvent: New Master Sync.  Do nothing now."));
             EXPECT_EQ(std::string::npos, t.find("syncAll = 0")) << t;
             // The slaves stored the master's events as remote ones.
             for (int k : {2, 3})
                 EXPECT_EQ(std::string::npos, traceOf(k).find(askedToPull(1, false)));
         }},
        {"a slave's own event: to the master, which hands it to every other console once",
         [&] { pym(2, "B1000003"); },
         [&] {
             return everywhereOnce({"B1000003"}) &&
                    traceOf(3).find("Remote event, do not send to master") != std::string::npos;
         },
         [&] {
             const std::string t1 = traceOf(1), t2 = traceOf(2), t3 = traceOf(3);
             routedBy2 = count(t2, askedToPull(1, false));
             EXPECT_EQ(1u, routedBy2) << t2;
             EXPECT_NE(std::string::npos, t1.find("caSetPymSwitchOutOfSync sourcePym=" +
                                                  address(2) + " destIsMaster=1, syncAll =0"))
                 << t1;
             for (int p : {2, 3}) EXPECT_EQ(1u, count(t1, askedToPull(p, false))) << t1;
             EXPECT_EQ(0u, count(t3, askedToPull(1, false))) << t3;
         }},
        {"a console away (its list empty) misses what the master hands on",
         [&] {
             listOn(3, {});
             pym(3, "B1000004");
             pym(2, "B1000005");
         },
         [&] {
             return eventsWith(1, "B1000005") == 1 &&
                    traceOf(1).find("setPymSwitchOutOfSync failed for " + address(3)) !=
                        std::string::npos;
         },
         [&] {
             EXPECT_EQ(0, eventsWith(3, "B1000005"));
             EXPECT_EQ(0, eventsWith(1, "B1000004"));
         }},
        {"the same console restarted (a new uptime): pulled, then asked to pull all",
         [&] {
             listOn(3, group);
             const std::vector<std::pair<int, std::string>> restarted = {
                 {1, "1000"}, {2, "2000"}, {3, "3001"}};
             listOn(1, restarted);
             listOn(2, restarted);
             listOn(3, restarted);
         },
         [&] {
             return everywhereOnce({"B1000004", "B1000005"});
         },
         [&] {
             const std::string t1 = traceOf(1);
             EXPECT_NE(std::string::npos,
                       t1.find("SNMMonitor: Need to sync with new Pym " + address(3)));
             EXPECT_EQ(std::string::npos,
                       t1.find("SNMMonitor: Need to sync with new Pym " + address(2)));
             EXPECT_EQ(2u, count(t1, askedToPull(3, true))) << t1;
             // Nothing went back to the master from a slave but node 2's own.
             EXPECT_EQ(routedBy2 + 1, count(traceOf(2), askedToPull(1, false)));
             EXPECT_EQ(0u, count(traceOf(3), askedToPull(1, false)));
         }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(settles(s.done))
            << holdings({"B1000001", "B1000002", "B1000003", "B1000004", "B1000005"})
            << switchTrace(1) << "----\n"
            << switchTrace(2) << "----\n"
            << switchTrace(3);
        s.check();
    }
    // Every run's temporary list is removed (a file present belongs to a
    // run in progress).
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(eventually([&] { return fs::is_empty(lab->path(k, "/var/vyt/tmp")); }, 30))
            << "console " << k;
}

}  // namespace
}  // namespace srmlab
