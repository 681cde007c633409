// Consoles that manage one machine, each a lab node with the whole console
// stack: each one's faultfocusd reaches the other's hub as its own root,
// which the other's access list names; at its start a console pulls the
// other's CECCSP and ROZU events and asks it to pull its own.
#include "console_lab.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace srmlab;

// Each console serves its classes to its own clients and to the other
// console's (the test mechanism's identity of node 1 on node 2's hub).
TEST_F(ConsoleLab, EachConsoleServesTheOther) {
    shareMachine(1, 2);
    for (int k = 1; k <= 2; ++k) {
        manage(k, "p" + std::to_string(k));
        ASSERT_FALSE(HasFatalFailure());
        startConsole(k);
        ASSERT_FALSE(HasFatalFailure());
    }
    const auto r = programAt(1, 2, "reslister", {"-c", "Zyb.Gkt::Variety"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("1\n", r.out);
}

// How many events of each class console 2 holds when console 1 starts.
struct Held {
    int cecCsp, rozu;
};

class StartUpPull : public ConsoleLab, public ::testing::WithParamInterface<Held> {
  protected:
    StartUpPull() { daemonArgs = " Debug"; }
};

// Console 1's start pulls console 2's events of the machine: a class whose
// highest counter is above 0 is selected up to that counter and its events
// made on console 1; one whose highest is 0 is not queried, and ROZU is
// asked either way.  Then console 2 is told to pull everything from
// console 1, and does.
TEST_P(StartUpPull, TheStartPullsThePeersEventsAndAsksItToPull) {
    const Held held = GetParam();
    for (int k = 1; k <= 2; ++k) manage(k, "p" + std::to_string(k));
    ASSERT_FALSE(HasFatalFailure());
    // Console 2's events, made while it knows of no other console.
    startConsole(2);
    ASSERT_FALSE(HasFatalFailure());
    const std::pair<const char*, int> classes[] = {{"CECCSP", held.cecCsp}, {"ROZU", held.rozu}};
    for (const auto& [cls, n] : classes)
        for (int i = 1; i <= n; ++i) {
            const auto r = report(2, cls, std::string(cls).substr(0, 1) + std::to_string(i));
            ASSERT_EQ(0, r.status) << r.out << r.err;
        }
    // The highest counter console 2 answers for each class, and its
    // events with their counters.
    std::map<std::string, int> highest;
    for (const auto& [cls, n] : classes) {
        const auto r = program(
            2, "actrunner",
            {"-c", "Zyb.ServiceEvent::::getHighestChangeCounter::CecMT::" + kSharedMT +
                       "::CecMS::" + kSharedMS + "::ErrorClass::" + cls + "::PartitionId::::"});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("([0-9]+)\\s*$"))) << r.out << r.err;
        highest[cls] = std::stoi(m[1]);
        EXPECT_EQ(n > 0, highest[cls] > 0) << cls << " " << r.out;
    }
    const std::string held2 = eventsOn(2);
    stopConsole(2);
    ASSERT_FALSE(HasFatalFailure());
    // Console 2 again, now with its peer: its start starts console 1,
    // whose own start pulls from console 2 and tells it to pull all.
    shareMachine(1, 2);
    restartConsole(2);
    ASSERT_FALSE(HasFatalFailure());
    startConsole(1);
    ASSERT_FALSE(HasFatalFailure());
    auto toldPull = [&] {
        const std::string t = traceOf(2);
        const size_t all = t.find("Enter __doVytSyncRHThread");
        return all != std::string::npos &&
               t.find("Exit syncWithOneVyt\n", all) != std::string::npos;
    };
    ASSERT_TRUE(eventually(toldPull)) << traceOf(1) << traceOf(2);
    const std::string t1 = traceOf(1);
    for (const auto& [cls, n] : classes) {
        SCOPED_TRACE(cls);
        const int v = highest[cls];
        const std::string pull = std::string("Enter DoSyncSE ErrClass=") + cls +
                                 ", loc_highest=0, rem_highest=" + std::to_string(v);
        const std::string selection =
            "ChangeCounter<" + std::to_string(v + 1) + " && Nodes[0].ErrorClass=='" + cls + "'";
        EXPECT_EQ(v > 0, t1.find(pull) != std::string::npos) << t1;
        EXPECT_EQ(v > 0, t1.find(selection) != std::string::npos) << t1;
    }
    // The events console 1's pull stored sent no notice back: console 2
    // heard only the one of console 1's start.
    EXPECT_EQ(1u, count_of(traceOf(2), "Enter ACTION caSetVytOutOfSync")) << traceOf(2);
    // Every event console 2 holds is made on console 1, its first (counter
    // 0) too.
    static const std::regex event(
        "([0-9]+)::\\{\\[[A-Z]+,\\{[^}]*\\},\\{[^}]*\\},[^,]*,[^,]*,([A-Z0-9]+),");
    const std::string made = eventsOn(1);
    size_t counted = 0, first = 0;
    for (std::sregex_iterator i(held2.begin(), held2.end(), event), e; i != e; ++i) {
        ++counted;
        if (std::stoi((*i)[1]) == 0) ++first;
        EXPECT_NE(std::string::npos, made.find("," + (*i)[2].str() + ",")) << held2 << made;
    }
    EXPECT_EQ(size_t(held.cecCsp + held.rozu), counted) << held2;
    EXPECT_EQ(1u, first) << held2;
    // Console 2's pull of everything, asked for by console 1's start.
    const std::string t2 = traceOf(2);
    const size_t asked = t2.find("Enter __doVytSyncRHThread");
    ASSERT_NE(std::string::npos, asked) << t2;
    const size_t all = t2.find("Sync all SEs", asked),
                 pulled = t2.find(
                     "Enter syncWithOneVyt MTMS=(" + kSharedMT + ", " + kSharedMS + ")", all),
                 ended = t2.find("Exit syncWithOneVyt\n", pulled);
    EXPECT_NE(std::string::npos, all) << t2;
    EXPECT_NE(std::string::npos, pulled) << t2;
    EXPECT_NE(std::string::npos, ended) << t2;
}

INSTANTIATE_TEST_SUITE_P(Held, StartUpPull, ::testing::Values(Held{3, 2}, Held{0, 2}, Held{2, 0}),
                         [](const auto& info) {
                             return "CECCSP" + std::to_string(info.param.cecCsp) + "ROZU" +
                                    std::to_string(info.param.rozu);
                         });

// Two consoles that know of each other, with their debug lines.
class SharedConsoles : public ConsoleLab {
  protected:
    SharedConsoles() { daemonArgs = " Debug"; }
    // The handle of console k's event with error code `code`.
    std::string handleOf(int k, const std::string& code) {
        const auto r = program(k, "reslister",
                               {"-s", "Zyb.ServiceEvent::ChangeCounter>=0::ResourceHandle::Nodes"});
        for (const std::string& l : qvtest::lines_of(r.out))
            if (l.find("," + code + ",") != std::string::npos) return l.substr(0, l.find("::"));
        return "";
    }
};

// Console 2 tells console 1 that one event changed, by its handle there:
// console 1 pulls that event.  A handle that names
// no CECCSP or ROZU event of the machine there (an "OS" event, an event of
// another machine) is not taken: nothing on console 1 is made or changed.
TEST_F(SharedConsoles, AnEventsNoticeFromThePeerPullsThatEventOnly) {
    startSharing();
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char* cls;
        const char* code;
        const char* serial;
        bool taken;
    } cases[] = {{"CECCSP", "H1", "02ABCDE", true},
                 {"ROZU", "H2", "02ABCDE", true},
                 {"OS", "H3", "02ABCDE", false},
                 {"CECCSP", "H4", "03FFFFF", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto made = report(2, c.cls, c.code, "", kSharedMT, c.serial);
        ASSERT_EQ(0, made.status) << made.out << made.err;
        const std::string handle = handleOf(2, c.code);
        ASSERT_FALSE(handle.empty()) << eventsOn(2);
        const std::string before = eventsOn(1);
        const size_t pulls = count_of(traceOf(1), "Exit syncWithOneVyt.2");
        const auto told = programAt(2, 1, "actrunner",
                                    {"-c", "Zyb.Gkt::::setVytOutOfSync::MTypeModel::" + kSharedMT +
                                               "::MSerial::" + kSharedMS + "::RHandle::" + handle});
        ASSERT_EQ(0, told.status) << told.out << told.err;
        ASSERT_TRUE(eventually([&] {
            return count_of(traceOf(1), "Exit syncWithOneVyt.2") > pulls;
        })) << traceOf(1);
        const std::string t = traceOf(1);
        const size_t one = t.rfind("Sync one SE");
        ASSERT_NE(std::string::npos, one) << t;
        const size_t pulled = t.find("Enter syncWithOneVyt.2", one);
        EXPECT_LT(pulled, t.find("Exit syncWithOneVyt.2", one)) << t;
        EXPECT_EQ(c.taken, t.find("Ready for update SE!", one) != std::string::npos) << t;
        const std::string after = eventsOn(1);
        if (c.taken) {
            EXPECT_NE(std::string::npos, after.find("," + std::string(c.code) + ",")) << after;
        } else {
            EXPECT_NE(std::string::npos, t.find("not taken", one)) << t;
            EXPECT_EQ(before, after);
        }
    }
}

// A peer whose highest CECCSP counter cannot be had (its manager stopped:
// its hub refuses the action) is not asked for ROZU in the same pull.
TEST_F(SharedConsoles, AFailingCecCounterEndsThePull) {
    shareMachine(1, 2);
    for (int k = 1; k <= 2; ++k) manage(k, "p" + std::to_string(k));
    ASSERT_FALSE(HasFatalFailure());
    startConsole(2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] {
        return traceOf(2).find("Exit syncWithOtherVyts") != std::string::npos &&
               traceOf(1).find("Exit syncWithOtherVyts") != std::string::npos;
    })) << traceOf(1)
        << traceOf(2);
    stopConsole(2);
    ASSERT_FALSE(HasFatalFailure());
    stopConsole(1);
    ASSERT_FALSE(HasFatalFailure());
    restartConsole(1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return count_of(traceOf(1), "Exit syncWithOtherVyts") >= 2; }))
        << traceOf(1);
    const std::string t = traceOf(1);
    const size_t last = t.rfind("Enter syncWithOneVyt MTMS=(");
    ASSERT_NE(std::string::npos, last) << t;
    const std::string pull = t.substr(last, t.find("Exit syncWithOneVyt", last) - last);
    EXPECT_NE(std::string::npos, pull.find("CECCSP getHiChangeCounter failed rc=")) << pull;
    EXPECT_EQ(std::string::npos, pull.find("ROZU")) << pull;
    EXPECT_EQ(std::string::npos, pull.find("ROzU")) << pull;
}

// Two notices to pull everything, the second while the first one's pull
// runs (held in its session start: console 2's hub answers the mechanism
// 3 s late): one pull of the machine at a time, so the second starts no
// thread, and the pull then brings the events.
TEST_F(ConsoleLab, OnePullOfAMachineAtATime) {
    startSharing();
    ASSERT_FALSE(HasFatalFailure());
    for (const char* code : {"M1", "M2", "M3"}) {
        const auto r = report(2, "CECCSP", code);
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    const std::string all = "Zyb.Gkt::::setVytOutOfSync::MTypeModel::" + kSharedMT +
                            "::MSerial::" + kSharedMS +
                            "::RHandle::0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000";
    const size_t before = traceOf(1).size();
    peerlab::put(*lab, 2, kScript, "key /var/qv/testmech.key\ndelay 3000\n");
    for (int n = 0; n < 2; ++n) {
        const auto told = program(1, "actrunner", {"-c", all});
        ASSERT_EQ(0, told.status) << told.out << told.err;
    }
    ASSERT_TRUE(eventually([&] {
        return count_of(traceOf(1).substr(before), "Exit ACTION caSetVytOutOfSync") >= 2;
    })) << traceOf(1);
    const std::string held = traceOf(1).substr(before);
    peerlab::put(*lab, 2, kScript, "key /var/qv/testmech.key\n");
    EXPECT_EQ(1u, count_of(held, "Enter __doVytSyncRHThread")) << held;
    EXPECT_EQ(std::string::npos, held.find("Exit syncWithOneVyt\n")) << held;
    EXPECT_TRUE(eventually([&] {
        const std::string e = eventsOn(1);
        return e.find(",M2,") != std::string::npos && e.find(",M3,") != std::string::npos;
    })) << eventsOn(1)
        << traceOf(1);
    EXPECT_EQ(1u, count_of(traceOf(1).substr(before), "Enter syncWithOneVyt MTMS=(")) << traceOf(1);
    // The held pull ends too (its events may have come by the peer's
    // notices first): nothing of it is left for the stop.
    EXPECT_TRUE(eventually([&] {
        return count_of(traceOf(1).substr(before), "Exit syncWithOneVyt\n") == 1;
    })) << traceOf(1);
}

// Two consoles told at once to pull everything from each other: each
// pull asks the other console's manager while that one pulls as well, and
// both end at once, nothing cut at its bound (20 s here).  Both hubs answer
// the mechanism 3 s late, so the two pulls surely overlap.
TEST_F(ConsoleLab, TwoConsolesPullingFromEachOtherBothEndAtOnce) {
    startSharing();
    ASSERT_FALSE(HasFatalFailure());
    const std::string ended = "Exit syncWithOneVyt\n";
    const size_t ended1 = count_of(traceOf(1), ended), ended2 = count_of(traceOf(2), ended);
    for (int k = 1; k <= 2; ++k)
        peerlab::put(*lab, k, kScript, "key /var/qv/testmech.key\ndelay 3000\n");
    const std::string env =
        "env QV_SEC_CONFIG=" + kSecCfg + " QV_TESTMECH_SCRIPT=" + kScript + " LC_ALL=C.UTF-8 ";
    const std::string all = "'Zyb.Gkt::::setVytOutOfSync::MTypeModel::" + kSharedMT +
                            "::MSerial::" + kSharedMS +
                            "::RHandle::0x0000 0x0000 0x00000000 0x00000000 0x00000000 "
                            "0x00000000'";
    const std::string tell = bin("actrunner") + " -c " + all;
    const auto start = std::chrono::steady_clock::now();
    const auto told = lab->run(
        1, {"sh", "-c",
            env + tell + " & " + env + "QV_CONTACT=" + address(2) + " " + tell + " & wait"});
    ASSERT_EQ(0, told.status) << told.out << told.err;
    ASSERT_TRUE(eventually(
        [&] {
            return count_of(traceOf(1), ended) > ended1 && count_of(traceOf(2), ended) > ended2;
        },
        90))
        << traceOf(1) << traceOf(2);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int k = 1; k <= 2; ++k) peerlab::put(*lab, k, kScript, "key /var/qv/testmech.key\n");
    for (int k = 1; k <= 2; ++k)
        EXPECT_EQ(std::string::npos, traceOf(k).find("getHiChangeCounter failed")) << traceOf(k);
    EXPECT_LT(took, 15.0) << traceOf(1) << traceOf(2);
}

// A console that never accepts: its hub's port is a listening socket that
// takes no connection (the hub stopped), so a session start to it waits
// for its bound (20 s here).  A thread of console 1 that forwards a setting
// to it is held there; console 1's stop cuts it at once instead of waiting
// for it.
TEST_F(ConsoleLab, TheStopCutsARequestToAConsoleThatNeverAccepts) {
    shareMachine(1, 2);
    manage(1, "p1");
    ASSERT_FALSE(HasFatalFailure());
    startConsole(1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] {
        return traceOf(1).find("Exit syncWithOtherVyts") != std::string::npos;
    })) << traceOf(1);
    const auto halted = lab->run(2, {bin("subsyshalt"), "-s", "qvrmc"});
    ASSERT_EQ(0, halted.status) << halted.out << halted.err;
    ASSERT_TRUE(eventually([&] {
        return lab->run(2, {bin("subsysls"), "-s", "qvrmc"}).out.find("inoperative") !=
               std::string::npos;
    }));
    // The listener is made in node 2's network from a thread of this
    // process and never accepts; its port is the hub's.
    const std::string root = lab->path(2, "");
    const int listener = [&] {
        int fd = -1;
        std::thread([&] {
            const int ns = open((root.substr(0, root.size() - 5) + "/ns/net").c_str(), O_RDONLY);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
            close(ns);
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(4657);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
                close(fd);
                fd = -1;
            }
        }).join();
        return fd;
    }();
    ASSERT_GE(listener, 0) << strerror(errno);
    const size_t forwards = count_of(traceOf(1), "Enter PropagateThread");
    const auto set = program(1, "actrunner",
                             {"-c", "Zyb.Gkt::::setCallHome::MTypeModel::" + kSharedMT +
                                        "::MSerial::" + kSharedMS + "::ActivateFlag::1"});
    EXPECT_EQ(0, set.status) << set.out << set.err;
    EXPECT_TRUE(eventually([&] {
        return count_of(traceOf(1), "Enter PropagateThread") > forwards;
    })) << traceOf(1);
    const auto start = std::chrono::steady_clock::now();
    stopConsole(1);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(listener);
    std::printf("stop with a forward to a console that never accepts: %.1f s\n", took);
    EXPECT_LT(took, 10.0) << traceOf(1);
}

}  // namespace
