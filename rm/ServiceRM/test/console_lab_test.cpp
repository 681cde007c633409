// Consoles that manage one machine, each a lab node with the whole console
// stack: each one's faultfocusd reaches the other's hub as its own root,
// which the other's access list names; at its start a console pulls the
// other's CECCSP and ROZU events and asks it to pull its own.
#include "console_lab.h"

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
// console 1, under its event lock.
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
        const size_t all = t.find("Sync all SEs");
        return all != std::string::npos && t.find("RELEASE_LOCK", all) != std::string::npos;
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
    // Every event console 2 counted from 1 on is made on console 1.
    static const std::regex event(
        "([0-9]+)::\\{\\[[A-Z]+,\\{[^}]*\\},\\{[^}]*\\},[^,]*,[^,]*,([A-Z0-9]+),");
    const std::string made = eventsOn(1);
    size_t counted = 0;
    for (std::sregex_iterator i(held2.begin(), held2.end(), event), e; i != e; ++i) {
        if (std::stoi((*i)[1]) == 0) continue;
        ++counted;
        EXPECT_NE(std::string::npos, made.find("," + (*i)[2].str() + ",")) << held2 << made;
    }
    EXPECT_GE(counted + 1, size_t(held.cecCsp + held.rozu)) << held2;
    // Console 2's pull of everything runs under its event lock.
    const std::string t2 = traceOf(2);
    const size_t asked = t2.find("Enter __doVytSyncRHThread");
    ASSERT_NE(std::string::npos, asked) << t2;
    const size_t locked = t2.find("GET_LOCK", asked),
                 pulled = t2.find(
                     "Enter syncWithOneVyt MTMS=(" + kSharedMT + ", " + kSharedMS + ")", locked),
                 released = t2.find("RELEASE_LOCK", locked);
    EXPECT_NE(std::string::npos, locked) << t2;
    EXPECT_LT(pulled, released) << t2;
}

INSTANTIATE_TEST_SUITE_P(Held, StartUpPull, ::testing::Values(Held{3, 2}, Held{0, 2}, Held{2, 0}),
                         [](const auto& info) {
                             return "CECCSP" + std::to_string(info.param.cecCsp) + "ROZU" +
                                    std::to_string(info.param.rozu);
                         });

}  // namespace
