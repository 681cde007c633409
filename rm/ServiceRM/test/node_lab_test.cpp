// faultfocusd with partitions: the console on lab node 1 (its controller,
// hub, faultfocusd and the managed-node stand-in mnodefake), two partition
// nodes with their own controller and hub (TCP clients on 4657) and a
// partition's service manager, pseventstub, which the partition's hub
// starts from its definition file.  The console learns the partitions from
// Zyb.ManagedNode and opens a session to each hub that is switched on.
#include "fakehub/control.h"
#include "partition_lab.h"

namespace {

using namespace srmlab;

// A bridge that refuses connections while the console's file kHold exists
// (it is there from the start): the test lets it accept once the
// partitions are active.  faultfocusd tries 30 times, 10 s apart: scaled
// by 0.25 that is 75 s, which the partitions' start on a loaded machine
// stays within.
const std::string kHold = "/var/qv/xnb.hold";
class RefusingBridgeLab : public PartitionLab {
  protected:
    RefusingBridgeLab() {
        daemonEnv = " XNB_STANDIN_HOLD=" + kHold;
        daemonScale = "0.25";
    }
    void SetUp() override {
        PartitionLab::SetUp();
        if (HasFatalFailure()) return;
        write_file(lab->path(1, kHold), "");
    }
};

// The console with its debug lines.
class DebugLab : public PartitionLab {
  protected:
    DebugLab() { daemonArgs = " Debug"; }
};

// The console started with surveillance disabled.
class UnwatchedLab : public PartitionLab {
  protected:
    UnwatchedLab() { daemonArgs = " SurveillanceDisabled"; }
};

// Node 2's hub is the fake hub, which answers a partition session's calls
// from a scenario and leaves one answer unfinished: no correct hub does
// that.  Node 3 is a partition with its real hub.  With the debug lines,
// whatever the console takes from an answer shows in its trace.
class StalledHubLab : public PartitionLab {
  protected:
    StalledHubLab() { daemonArgs = " Debug"; }
    bool realHub(int k) const override { return k != 2; }

    // The fake hub on node 2 (TCP on 4657, the lab's mechanism), up once
    // its control channel answers.
    void startFake(const std::string& scenario) {
        peerlab::put(*lab, 2, "/var/qv/stalled.scn", scenario);
        fs::remove(lab->path(2, kFakeControl));
        lab->spawn(2, {"env", "QV_SEC_CONFIG=" + kSecCfg, "QV_TESTMECH_SCRIPT=" + kScript,
                       bin("fakehubd"), "-t", "-s", "/var/qv/stalled.scn"});
        fake = std::make_unique<fakehub::Control>(lab->path(2, kFakeControl));
        ASSERT_TRUE(fake->connect(std::chrono::seconds(60))) << fake->error();
        ASSERT_TRUE(fake->request("sessions")) << fake->error();
    }

    static inline const std::string kFakeControl = "/var/qv/fakehub.ctl";
    std::unique_ptr<fakehub::Control> fake;
};

// n1 (node 2) on, n2 (node 3) off: n1 gets a session whose support mask
// gives CapMasks 8 and 16 and is reported connected; n2 an inactive record
// and no session.  n1's hub killed: a disconnect notice with the session's
// code per restart attempt; its hub back: the session is back.
TEST_F(PartitionLab, SessionsFollowThePartitionsAndTheirHubs) {
    define("n1", 2, 1);
    define("n2", 3, 0);
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    const std::string n1 = qvlab::Lab::address(0, 2), n2 = qvlab::Lab::address(0, 3);
    ASSERT_TRUE(eventually([&] { return record(2) == "ActiveFlag=<8> CapMasks=0x18"; }))
        << record(2) << "\n"
        << trace();
    EXPECT_TRUE(eventually([&] { return record(3) == "ActiveFlag=<16> CapMasks=0x0"; })) << trace();
    EXPECT_TRUE(eventually([&] {
        return bridge().find("call connected") != std::string::npos &&
               bridge().find("=\"" + n1 + "\"") != std::string::npos;
    })) << bridge();
    EXPECT_EQ(std::string::npos, bridge().find("=\"" + n2 + "\"")) << bridge();
    EXPECT_NE(std::string::npos, stubLog(2).find("GetServiceInfo 6||")) << stubLog(2);
    EXPECT_EQ("", stubLog(3));
    EXPECT_NE(std::string::npos, trace().find("Enter RMCdispatch(" + n1 + ")")) << trace();
    EXPECT_EQ(std::string::npos, trace().find("Enter RMCdispatch(" + n2 + ")")) << trace();

    // The partition's hub killed by its process id.
    const pid_t pid = hubPid(2);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, lab->run(2, {"kill", "-KILL", std::to_string(pid)}).status);
    auto disconnects = [&] { return count_of(bridge(), "call disconnected"); };
    // A refused session start has no code of its own past 0xffff: the
    // reference code carries it as eight digits or four.
    EXPECT_TRUE(eventually([&] { return disconnects() >= 3; })) << bridge() << trace();
    EXPECT_TRUE(std::regex_search(bridge(), std::regex("\"B301[0-9a-f]{4,8}00000070\"")))
        << bridge();
    // The first attempt at once, the later ones 60 s apart (3 s scaled):
    // never sooner, and not much later on a busy machine.
    const std::string t = trace();
    const std::vector<double> cut = timesOf(t, "MC_ESESSINTRPT");
    const std::vector<double> tries = timesOf(t, "Can't start session<" + n1 + ">");
    ASSERT_FALSE(cut.empty()) << t;
    ASSERT_GE(tries.size(), 3u) << t;
    EXPECT_LT(since(cut.front(), tries[0]), 2.0) << t;
    for (size_t i = 1; i < tries.size(); ++i) {
        EXPECT_GE(since(tries[i - 1], tries[i]), 2.9) << i << "\n" << t;
        EXPECT_LT(since(tries[i - 1], tries[i]), 6.0) << i << "\n" << t;
    }
    // One disconnect per attempt (one more may have come since the trace
    // was read).
    const size_t told = disconnects();
    EXPECT_TRUE(told == tries.size() || told == tries.size() + 1) << bridge() << t;
    hub(2);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(eventually([&] {
        return trace().find("RMCdispatch: new session<" + n1 + ">!") != std::string::npos;
    })) << trace();
    EXPECT_TRUE(eventually([&] { return record(2) == "ActiveFlag=<8> CapMasks=0x18"; })) << trace();
}

// At the end of the start-up a partition that is on but got no session
// (its hub down) is named, one that is off or whose session came up is not.
TEST_F(PartitionLab, APartitionOnWithoutASessionIsNamedAtTheStart) {
    const pid_t pid = hubPid(3);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, lab->run(3, {"kill", "-KILL", std::to_string(pid)}).status);
    define("n1", 2, 1);
    define("n2", 3, 1);
    define("n3", "off.partitions.lab", "02ABCDE", "4", 0);
    ASSERT_FALSE(HasFatalFailure());
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    ASSERT_TRUE(eventually([&] { return trace().find("Exit startUp") != std::string::npos; }))
        << trace();
    const std::string t = trace();
    EXPECT_EQ(1u, count_of(t, "Uncomplete session ")) << t;
    EXPECT_NE(std::string::npos, t.find("Uncomplete session " + qvlab::Lab::address(0, 3) + "\n"))
        << t;
    EXPECT_LT(t.find("finish RegisterManagedNodeEvent for localNode"),
              t.find("Uncomplete session "))
        << t;
}

// While a partition's pull fails, the five-minute refresh (15 s scaled)
// pulls every active partition again; a partition's change events stay
// registered once on its session, so each later event is heard once.
TEST_F(PartitionLab, ARefreshPullRegistersNoChangeEventTwice) {
    peerlab::put(*lab, 3, "/var/qv/psevent.fail", "");
    define("n1", 2, 1);
    define("n2", 3, 1);
    ASSERT_FALSE(HasFatalFailure());
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    const std::string pull1 = "Enter UpdateLocalSessionSE <" + qvlab::Lab::address(0, 2) + ",OS>";
    const std::string notice = "SEEVENT: Enter __SEConfigChanged_event_cb.";
    // The start's pull and two refreshes of n1.
    ASSERT_TRUE(eventually([&] { return count_of(trace(), pull1) >= 3; }, 120)) << trace();
    const size_t before = count_of(trace(), notice);
    storeEvent(2, 1, "R1");
    storeEvent(2, 2, "R2");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] {
        const std::string e = consoleEvents();
        return e.find(",R1,") != std::string::npos && e.find(",R2,") != std::string::npos;
    })) << consoleEvents()
        << trace();
    // Each event's two notices (ConfigChanged and ConfigChangedName) come
    // before the next event's on the one session; a third refresh comes
    // and goes meanwhile.
    ASSERT_TRUE(eventually([&] { return count_of(trace(), pull1) >= 4; }, 120)) << trace();
    EXPECT_EQ(before + 4, count_of(trace(), notice)) << trace();
    EXPECT_EQ(1u, count_of(consoleEvents(), ",R1,")) << consoleEvents();
}

// The partition list that the partition command reads: every used record
// with both texts empty, one machine's records with its type-model and
// serial, each ended by code 1; an active node with file actions is 3, one
// without a session 0.
TEST_F(PartitionLab, TheNodeListOfEveryMachineAndOfOne) {
    define("n1", 2, 1);
    define("n2", 3, 0);
    define("n3", "10.99.0.1", "03FFFFF", "7", 0);
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    const std::string n1 = qvlab::Lab::address(0, 2), n2 = qvlab::Lab::address(0, 3);
    ASSERT_TRUE(eventually([&] { return record(2) == "ActiveFlag=<8> CapMasks=0x18"; })) << trace();
    ASSERT_TRUE(eventually([&] { return record(3) == "ActiveFlag=<16> CapMasks=0x0"; })) << trace();
    // The answers without the column of the console's node name, the end
    // last and the records before it sorted (they come in slot order,
    // which the refresh may change).
    auto list = [&](const std::string& mt, const std::string& ms) {
        const auto r = program(
            1, "actrunner",
            {"-c", "Zyb.Gkt::::getNodesInfo::MTypeModel::" + mt + "::MSerial::" + ms + "::"});
        EXPECT_EQ(0, r.status) << r.err;
        std::vector<std::string> out;
        for (const std::string& l : qvtest::lines_of(r.out))
            out.push_back(std::regex_replace(l, std::regex("^[^:]*::"), ""));
        if (!out.empty()) std::sort(out.begin(), out.end() - 1);
        return out;
    };
    const std::string end = "ReturnCode::1::Hostname::::LParID::::OSType::::OSVersion::::Active::0";
    const std::regex active("ReturnCode::0::Hostname::" + n1 +
                            "::LParID::2::OSType::[^:]*::OSVersion::[^:]*::Active::3");
    const std::string off =
        "ReturnCode::0::Hostname::" + n2 + "::LParID::3::OSType::::OSVersion::::Active::0";
    const std::string other =
        "ReturnCode::0::Hostname::10.99.0.1::LParID::7::OSType::::OSVersion::::Active::0";
    const struct {
        std::string mt, ms;
        size_t listed;
        bool withOther;
    } cases[] = {
        {"", "", 3, true}, {"9119-595", "02ABCDE", 2, false}, {"9119-595", "09", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mt + "/" + c.ms);
        const auto got = list(c.mt, c.ms);
        ASSERT_EQ(c.listed + 1, got.size()) << ::testing::PrintToString(got);
        EXPECT_EQ(end, got.back());
        if (c.listed == 0) continue;
        EXPECT_TRUE(std::regex_match(got[0], active)) << got[0];
        EXPECT_EQ(off, got[1]);
        EXPECT_EQ(c.withOther, got[2] == other) << ::testing::PrintToString(got);
    }
}

// The part of a partition's session the fake hub answers in full: the
// handshake, the partition's system (none), its support mask (0).
const std::string kAnswered = R"(handshake
class Zyb.Host 7
  persistent OSName 1 string
  persistent KernelVersion 2 string
  persistent DistributionName 3 string
end
)" + classActionAnswer("GetServiceInfo", "int32:0") +
                              "end\n" + classActionAnswer("getHighestChangeCounter", "uint32:2");

struct Unfinished {
    const char* name;
    std::string scenario;
    // Whether the call left unfinished is the pull's selection query.
    bool inPull;
};

const Unfinished kUnfinished[] = {
    {"HighestCounterHeld", kAnswered + "  hold\nend\n", false},
    {"PullCutAfterItsFirstEvent", kAnswered + R"(end
on 0x8800000A Zyb.ServiceEvent
  rsp
  handle 1/0/0/0/0/1
  u32 2
  attr ChangeCounter 1 uint32:1
  attr VYTName 3 string:cutpiece
  send
  rsp last
  handle 1/0/0/0/0/2
  u32 1
  attr ChangeCounter 1 uint32:2
  hold
end
)",
     true},
};

class UnfinishedAnswer : public StalledHubLab, public ::testing::WithParamInterface<Unfinished> {};

// A partition hub that leaves an answer unfinished (held whole, or cut off
// after its first part): the call is given up once its bound (20 s here)
// has passed and the session ended, and nothing of the answer is taken.
// The start-up goes on to the other partition meanwhile; the session is
// tried again, and once the partition has a hub that answers it is back
// and its events pulled.
TEST_P(UnfinishedAnswer, IsCutAndTheSessionRetried) {
    startFake(GetParam().scenario);
    ASSERT_FALSE(HasFatalFailure());
    storeEvent(3, 1, "C1");
    ASSERT_FALSE(HasFatalFailure());
    define("n1", 2, 1);
    define("n2", 3, 1);
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    const std::string n1 = qvlab::Lab::address(0, 2);
    auto sessions = [&](bool open) {
        size_t n = 0;
        for (const fakehub::SessionInfo& i : fake->sessions()) n += i.open == open ? 1 : 0;
        return n;
    };
    // Given up, its session ended by the console, and tried again.
    ASSERT_TRUE(eventually([&] {
        return trace().find("No answer from <" + n1 + "> in time") != std::string::npos;
    })) << trace();
    EXPECT_TRUE(eventually([&] { return sessions(false) >= 1 && sessions(true) >= 1; })) << trace();
    // The start-up went on: the other partition's event is pulled.
    EXPECT_TRUE(eventually([&] {
        return trace().find("Exit startUp") != std::string::npos &&
               consoleEvents().find(",C1,") != std::string::npos;
    })) << consoleEvents()
        << trace();
    // Nothing of the unfinished answer was taken: the thread that gave
    // the call up made no event before it left the pull (a pull given up
    // ends at its failed query) or went on to the next one.
    {
        const std::string t = trace();
        const size_t cut = t.find("No answer from <" + n1 + "> in time");
        ASSERT_NE(std::string::npos, cut) << t;
        const size_t line = t.rfind('\n', cut) + 1, tag = t.find("T(", line);
        const std::string thread = t.substr(tag, t.find(')', tag) - tag + 1);
        std::string before, rest;
        for (const std::string& l : qvtest::lines_of(t.substr(0, line)))
            if (l.find(thread) != std::string::npos) before += l + "\n";
        const std::vector<std::string> after = qvtest::lines_of(t.substr(cut));
        for (size_t i = 1; i < after.size(); ++i) {
            const std::string& l = after[i];
            if (l.find(thread) == std::string::npos) continue;
            if (l.find("Enter DoSyncSE") != std::string::npos) break;
            rest += l + "\n";
            if (l.find("Exit DoSyncSE") != std::string::npos ||
                l.find("mc_query_p_select_bp failed") != std::string::npos)
                break;
        }
        EXPECT_EQ(std::string::npos, rest.find("Enter __CreateLocalSE")) << rest;
        EXPECT_EQ(std::string::npos, t.find("cutpiece")) << t;
        if (GetParam().inPull) {
            // The pull was under way, its selection up to the highest
            // counter (2) asked, when its answer was cut.
            const size_t pull =
                before.rfind("Enter DoSyncSE ErrClass=OS, loc_highest=0, rem_highest=2");
            ASSERT_NE(std::string::npos, pull) << before;
            EXPECT_NE(std::string::npos, before.find("SYNC_EV: selectStr=<ChangeCounter<3>", pull))
                << before;
            EXPECT_NE(std::string::npos, rest.find("mc_query_p_select_bp failed")) << rest;
        }
    }
    // A hub that answers: the session is back, the partition's events
    // pulled.
    ASSERT_TRUE(fake->stop()) << fake->error();
    hub(2);
    ASSERT_FALSE(HasFatalFailure());
    storeEvent(2, 1, "B1");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(eventually([&] {
        return trace().find("RMCdispatch: new session<" + n1 + ">!") != std::string::npos &&
               consoleEvents().find(",B1,") != std::string::npos;
    })) << consoleEvents()
        << trace();
    EXPECT_TRUE(eventually([&] { return record(2).rfind("ActiveFlag=<8>", 0) == 0; })) << trace();
    const std::string e = consoleEvents();
    EXPECT_EQ(1u, count_of(e, ",B1,")) << e;
    EXPECT_EQ(1u, count_of(e, ",C1,")) << e;
}

INSTANTIATE_TEST_SUITE_P(FakeHub, UnfinishedAnswer, ::testing::ValuesIn(kUnfinished),
                         [](const ::testing::TestParamInfo<Unfinished>& i) {
                             return std::string(i.param.name);
                         });

// n1 switched off ends its session; switched on again it gets a new one and
// a new dispatch thread.
TEST_F(PartitionLab, PowerOffEndsTheSessionAndPowerOnOpensANewOne) {
    define("n1", 2, 1);
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    const std::string n1 = qvlab::Lab::address(0, 2);
    ASSERT_TRUE(eventually([&] { return record(2) == "ActiveFlag=<8> CapMasks=0x18"; })) << trace();
    auto r = setPower("n1", 0);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(eventually([&] { return record(2).rfind("ActiveFlag=<16>", 0) == 0; })) << trace();
    EXPECT_TRUE(eventually([&] {
        return trace().find("Exit RMCdispatch(" + n1 + ")") != std::string::npos;
    })) << trace();
    r = setPower("n1", 1);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(eventually([&] {
        return count_of(trace(), "Enter RMCdispatch(" + n1 + ")") >= 2 &&
               record(2).rfind("ActiveFlag=<8>", 0) == 0;
    })) << trace();
    EXPECT_GE(count_of(stubLog(2), "GetServiceInfo 6||"), 2u) << stubLog(2);
}

// The partition's "OS" events with counters 1 to its highest are pulled
// with the selection bound past the highest and made on the console; the
// console's locale goes to the partition with SetID 1; a partition whose
// highest counter fails is retried by the scheduled refresh until it
// answers, then the schedule goes.  The stop ends the daemon with its
// sessions and threads and closes the bridge.
TEST_F(PartitionLab, ThePartitionsEventsArePulledAndTheLocalePushed) {
    storeEvent(2, 1, "B1");
    storeEvent(2, 2, "B2");
    ASSERT_FALSE(HasFatalFailure());
    write_file("/etc/sysconfig/i18n", "LANG=\"de_DE\"\n");
    peerlab::put(*lab, 3, "/var/qv/psevent.fail", "");
    define("n1", 2, 1);
    define("n2", 3, 1);
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    EXPECT_TRUE(eventually([&] {
        const std::string e = consoleEvents();
        return e.find(",B1,") != std::string::npos && e.find(",B2,") != std::string::npos;
    })) << consoleEvents()
        << [&] {
               auto a = program(2, "reslister",
                                {"-s", "Zyb.ServiceEvent::ChangeCounter<3::ChangeCounter"});
               auto b = program(2, "reslister",
                                {"-s", "Zyb.ServiceEvent::ChangeCounter>=0::ChangeCounter::Nodes"});
               return a.out + a.err + b.out + b.err;
           }();
    // Every event up to the partition's highest counter (the selection's
    // bound is one past it).
    EXPECT_NE(std::string::npos,
              trace().find("Enter DoSyncSE ErrClass=OS, loc_highest=0, rem_highest=2"))
        << trace();
    EXPECT_NE(std::string::npos, stubLog(2).find("getHighestChangeCounter 9119-595|02ABCDE|OS|2"))
        << stubLog(2);
    // An event the partition stores later arrives as its ConfigChanged.
    storeEvent(2, 3, "B3");
    EXPECT_TRUE(eventually([&] { return consoleEvents().find(",B3,") != std::string::npos; }))
        << consoleEvents() << trace();
    // A change the partition tells by name: ErrLogLabel alone is not the
    // console's business, Status is taken.
    auto set = [&](const std::string& what) {
        const auto r =
            program(2, "reschanger", {"-s", "Zyb.ServiceEvent::ChangeCounter==3::" + what});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    };
    auto consoleWith = [&](const std::string& attr) {
        const auto r =
            program(1, "reslister", {"-s", "Zyb.ServiceEvent::ChangeCounter>=0::" + attr});
        return r.out;
    };
    const size_t heard = count_of(trace(), "__PrintMcAttributeT pAttrs");
    set("ErrLogLabel::partition label");
    ASSERT_TRUE(eventually([&] { return count_of(trace(), "__PrintMcAttributeT pAttrs") > heard; }))
        << trace();
    EXPECT_EQ(std::string::npos, consoleWith("ErrLogLabel").find("partition label"))
        << consoleWith("ErrLogLabel");
    set("Status::Closed");
    EXPECT_TRUE(eventually([&] {
        return consoleWith("Status").find("Closed") != std::string::npos;
    })) << consoleWith("Status")
        << trace();
    EXPECT_TRUE(eventually([&] {
        return stubLog(2).find("SetServiceInfo 1|de_DE|") != std::string::npos &&
               stubLog(3).find("SetServiceInfo 1|de_DE|") != std::string::npos;
    })) << stubLog(2)
        << stubLog(3);
    // Node 3's pull fails: the refresh (5 minutes, scaled) asks again
    // until it answers.
    const std::string pull3 = "Enter UpdateLocalSessionSE <" + qvlab::Lab::address(0, 3) + ",OS>";
    EXPECT_NE(std::string::npos, trace().find("Enter addScheduler minutes=5")) << trace();
    EXPECT_TRUE(eventually([&] { return count_of(trace(), pull3) >= 2; })) << trace();
    EXPECT_EQ(std::string::npos, trace().find("rem_highest=0")) << trace();
    fs::remove(lab->path(3, "/var/qv/psevent.fail"));
    EXPECT_TRUE(eventually([&] {
        return trace().find("Enter DoSyncSE ErrClass=OS, loc_highest=0, rem_highest=0") !=
               std::string::npos;
    })) << trace();

    const auto halted = lab->run(1, {bin("subsyshalt"), "-s", "faultfocusd"});
    EXPECT_EQ(0, halted.status) << halted.out << halted.err;
    EXPECT_TRUE(eventually(
        [&] {
            return lab->run(1, {bin("subsysls"), "-s", "faultfocusd"}).out.find("inoperative") !=
                   std::string::npos;
        },
        60))
        << trace();
    EXPECT_NE(std::string::npos, bridge().find("call terminate")) << bridge();
    EXPECT_NE(std::string::npos, bridge().find("close")) << bridge();
    fs::remove("/etc/sysconfig/i18n");
}

// An event a partition stores while the console pulls from it is not
// applied on its own: the pull runs once more and brings it, so it is
// neither lost nor made twice.  The pull here is the scheduled refresh's
// after a failed first one (the node's registrations are in place by
// then), held at the partition's answer of its highest counter; the
// partition's hub sends the new event's notice behind that answer.  The
// pull's copy is held too until the console has taken the notice: left to
// itself, the copy can end before the notice's handler runs on a busy
// machine, and then there is nothing to repeat.
TEST_F(PartitionLab, AnEventDuringAPullIsBroughtByThePullsRepeat) {
    storeEvent(2, 1, "B1");
    ASSERT_FALSE(HasFatalFailure());
    peerlab::put(*lab, 2, "/var/qv/psevent.fail", "");
    define("n1", 2, 1);
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    const std::string n1 = qvlab::Lab::address(0, 2);
    const std::string pull = "Enter UpdateLocalSessionSE <" + n1 + ",OS>";
    ASSERT_TRUE(eventually([&] {
        const std::string t = trace();
        return t.find("Enter addScheduler minutes=5") != std::string::npos &&
               t.find("Enter RegisterSEvent pNodeName=<" + n1 + ">") != std::string::npos &&
               t.find("Exit RegisterSEvent") != std::string::npos &&
               consoleEvents().find(",B1,") != std::string::npos;
    })) << trace();
    auto asks = [&] { return count_of(stubLog(2), "getHighestChangeCounter "); };
    const size_t failed = asks();
    peerlab::put(*lab, 2, "/var/qv/psevent.hold", "");
    fs::remove(lab->path(2, "/var/qv/psevent.fail"));
    ASSERT_TRUE(eventually([&] { return asks() > failed; })) << stubLog(2) << trace();
    storeEvent(2, 2, "B2");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(std::string::npos, consoleEvents().find(",B2,")) << consoleEvents();
    peerlab::put(*lab, 2, "/var/qv/psevent.holdsel", "");
    fs::remove(lab->path(2, "/var/qv/psevent.hold"));
    EXPECT_TRUE(eventually([&] { return trace().find("SYNC IN PROGRESS") != std::string::npos; }))
        << stubLog(2) << trace();
    fs::remove(lab->path(2, "/var/qv/psevent.holdsel"));
    EXPECT_TRUE(eventually([&] {
        const std::string t = trace();
        return count_of(t, pull) >= 3 && count_of(t, "Exit DoSyncSE") >= 2;
    })) << stubLog(2)
        << consoleEvents() << trace();
    // The refresh's pull ran twice, each seeing the highest counter 2 and
    // copying both events; the notices themselves made nothing (from the
    // refresh's pull to its registrations, which report every event anew).
    const std::string t = trace();
    EXPECT_EQ(failed + 2, asks()) << stubLog(2);
    EXPECT_EQ(3u, count_of(t, pull)) << t;
    EXPECT_EQ(2u, count_of(t, "Enter DoSyncSE ErrClass=OS, loc_highest=0, rem_highest=2")) << t;
    const size_t from = t.find(pull, t.find(pull) + 1);
    const size_t to = t.rfind("Enter RegisterSEvent pNodeName=<" + n1 + ">");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << t;
    const std::string refresh = t.substr(from, to - from);
    EXPECT_EQ(4u, count_of(refresh, "Enter __CreateLocalSE")) << refresh;
    EXPECT_GE(count_of(refresh, "SYNC IN PROGRESS"), 1u) << refresh;
    const std::string e = consoleEvents();
    EXPECT_EQ(1u, count_of(e, ",B1,")) << e;
    EXPECT_EQ(1u, count_of(e, ",B2,")) << e;
}

// What partitions tell the console that it must not take as it stands:
// a host name with a quote reaches the node selection escaped, a
// 300-character one is cut to the record's field, a serial "../x" names no
// file; a longer host name in a configuration change renames the record
// in full.
TEST_F(PartitionLab, APartitionsOddValuesAreEscapedCutOrRefused) {
    define("n1", 2, 1);
    define("q", "bad'host", "02ABCDE", "7", 1);
    const std::string longHost(300, 'h');
    define("long", longHost, "02ABCDE", "8", 1);
    define("dots", "dotshost", "../x", "9", 0);
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    ASSERT_TRUE(eventually([&] { return record(2) == "ActiveFlag=<8> CapMasks=0x18"; })) << trace();
    const std::string t0 = trace();
    // The records of the hosts that do not answer: inactive, the long name
    // cut to 99 characters.
    EXPECT_NE(std::string::npos, t0.find("NodeName=[bad'host] ActiveFlag=<16>")) << t0;
    EXPECT_NE(std::string::npos,
              t0.find("NodeName=[" + longHost.substr(0, 99) + "] ActiveFlag=<16>"))
        << t0;
    EXPECT_EQ(std::string::npos, t0.find(longHost.substr(0, 100))) << t0;
    // Their dispatch threads look the node up by a selection holding the
    // name: the escaped quote finds it.
    EXPECT_TRUE(eventually([&] {
        return trace().find("Enter RMCdispatch(bad'host)") != std::string::npos &&
               count_of(trace(), "Exit ObsoleteManagedNode ret=0") >= 2;
    })) << trace();
    // (The cut name finds no node: its record keeps its old handle.)
    const std::string t1 = trace();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        t1, m, std::regex("(T\\( *[0-9]+\\)) _SED  TRC_: =+> Enter RMCdispatch\\(bad'host\\)")));
    EXPECT_EQ(std::string::npos, t1.find(m[1].str() + " _SED  WARNING: No ManagedNode")) << t1;
    // "../x" names no settings file.
    EXPECT_NE(std::string::npos, trace().find("NodeName=[dotshost] ActiveFlag=<16>")) << trace();
    for (const std::string& root : {std::string(""), lab->path(1, "")})
        EXPECT_FALSE(fs::exists(root + "/var/vyt/gkt/9119-595*..")) << root;

    // A longer host name for n1 renames its record in full.
    const std::string longer = qvlab::Lab::address(0, 2) + ".partitions.lab";
    auto r = program(1, "reschanger", {"-s", "Zyb.ManagedNode::Name=='n1'::Hostname::" + longer});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(eventually([&] {
        return trace().find("NodeName=[" + longer + "] ActiveFlag=<8>") != std::string::npos;
    })) << trace();
}

// A distributed node (DyxVersion set, "node3" of the management domain):
// active without a session or a thread of its own; its support mask and
// its pull go through the domain's session as class actions naming it, so
// node 3's manager answers them and no other partition hears them.
TEST_F(PartitionLab, ADistributedNodeIsServedThroughTheDomainSession) {
    storeEvent(3, 1, "D1");
    storeEvent(2, 1, "N2");
    ASSERT_FALSE(HasFatalFailure());
    define("n3", "node3", "02ABCDE", "3", 1, "::DyxVersion::2.1");
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    // Bits 31 and 30 of node 3's mask beside the distributed node's own.
    EXPECT_TRUE(eventually([&] {
        return std::regex_search(trace(),
                                 std::regex("NodeName=\\[node3\\] ActiveFlag=<8> CapMasks=0x1f"));
    })) << trace();
    EXPECT_TRUE(eventually([&] {
        return stubLog(3).find("getHighestChangeCounter 9119-595|02ABCDE|OS|3") !=
               std::string::npos;
    })) << stubLog(3)
        << trace();
    EXPECT_NE(std::string::npos, stubLog(3).find("GetServiceInfo 6||")) << stubLog(3);
    EXPECT_EQ("", stubLog(2));
    EXPECT_NE(std::string::npos,
              trace().find("Enter DoSyncSE ErrClass=OS, loc_highest=0, rem_highest=1"))
        << trace();
    EXPECT_TRUE(eventually([&] { return consoleEvents().find(",D1,") != std::string::npos; }))
        << consoleEvents() << trace();
    EXPECT_EQ(std::string::npos, consoleEvents().find(",N2,")) << consoleEvents();
    EXPECT_NE(std::string::npos, trace().find("Skip assignEventCBthread DRMC (node3)")) << trace();
    EXPECT_EQ(std::string::npos, trace().find("Enter RMCdispatch(node3)")) << trace();
    EXPECT_NE(std::string::npos, trace().find("Enter DRMCDispatch(DRMCsession)")) << trace();
}

// While the bridge refuses, the console serves at once and its partitions
// get their sessions; once it accepts, the timers and the machines'
// switches go first, then the local session and every partition already
// active, each told once.
TEST_F(RefusingBridgeLab, ABridgeThatAcceptsLateHearsOfTheActivePartitions) {
    define("n1", 2, 1);
    define("n2", 3, 1);
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    const auto asked = std::chrono::steady_clock::now();
    const auto listed = program(1, "reslister", {"-s", "Zyb.ServiceEvent::"});
    // (6: answered, no event stored.)
    EXPECT_TRUE(listed.status == 0 || listed.status == 6) << listed.out << listed.err;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    const std::string n1 = qvlab::Lab::address(0, 2), n2 = qvlab::Lab::address(0, 3);
    ASSERT_TRUE(eventually([&] {
        return record(2) == "ActiveFlag=<8> CapMasks=0x18" &&
               record(3) == "ActiveFlag=<8> CapMasks=0x18";
    })) << trace();
    auto lines = [&] { return qvtest::read_lines(lab->path(1, kBridgeLog)); };
    auto calls = [&] {
        std::vector<std::string> out;
        for (const std::string& l : lines())
            if (l.rfind("call ", 0) == 0) out.push_back(l);
        return out;
    };
    // Both partitions active, the bridge still refusing (tried again and
    // again) until it is let accept.
    ASSERT_TRUE(eventually([&] { return count_of(bridge(), "-> 111\n") >= 2; })) << bridge();
    EXPECT_EQ(std::vector<std::string>{}, calls()) << bridge();
    fs::remove(lab->path(1, kHold));
    ASSERT_TRUE(eventually([&] {
        return count_of(bridge(), "call localConnected") == 1 &&
               count_of(bridge(), "call connected") == 2;
    })) << bridge()
        << trace();
    // Tried until accepted, and never again after.
    size_t connects = 0;
    for (const std::string& l : lines()) connects += l.rfind("connect ", 0) == 0;
    EXPECT_EQ(count_of(bridge(), "-> 111\n") + 1, connects) << bridge();
    const std::vector<std::string> c = calls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ("call initMS \"JJJ\" obj1 J:120000 J:900000 J:1200000 -> 0", c[0]) << bridge();
    size_t local = c.size(), first = c.size();
    for (size_t i = 0; i < c.size(); ++i) {
        if (c[i].rfind("call localConnected", 0) == 0) local = i;
        if (c[i].rfind("call connected", 0) == 0 && first == c.size()) first = i;
        if (c[i].rfind("call setSurveillance", 0) == 0) {
            EXPECT_LT(i, std::min(local, first)) << bridge();
        }
    }
    for (const std::string& n : {n1, n2}) {
        size_t told = 0;
        for (const std::string& l : c)
            told +=
                l.rfind("call connected", 0) == 0 && l.find("=\"" + n + "\"") != std::string::npos;
        EXPECT_EQ(1u, told) << n << "\n" << bridge();
    }
    // Nothing else went to the bridge for the partitions.
    EXPECT_EQ(0u, count_of(bridge(), "call disconnected")) << bridge();
    EXPECT_EQ(c.size(), size_t(std::count_if(c.begin(), c.end(),
                                             [](const std::string& l) {
                                                 return l.size() > 5 &&
                                                        l.compare(l.size() - 5, 5, " -> 0") == 0;
                                             })))
        << bridge();
}

// Surveillance disabled with partitions: not even a connection to the
// bridge; both classes served and the partitions' sessions as usual.
TEST_F(UnwatchedLab, NoBridgeCallWithSurveillanceDisabled) {
    define("n1", 2, 1);
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    EXPECT_EQ("1\n", started.out);
    ASSERT_TRUE(eventually([&] { return record(2) == "ActiveFlag=<8> CapMasks=0x18"; })) << trace();
    EXPECT_TRUE(eventually([&] {
        return trace().find("Enter RMCdispatch(" + qvlab::Lab::address(0, 2) + ")") !=
               std::string::npos;
    })) << trace();
    const auto listed = program(1, "reslister", {"-s", "Zyb.ServiceEvent::"});
    // (6: answered, no event stored.)
    EXPECT_TRUE(listed.status == 0 || listed.status == 6) << listed.out << listed.err;
    const auto halted = lab->run(1, {bin("subsyshalt"), "-s", "faultfocusd"});
    EXPECT_EQ(0, halted.status) << halted.out << halted.err;
    EXPECT_TRUE(eventually(
        [&] {
            return lab->run(1, {bin("subsysls"), "-s", "faultfocusd"}).out.find("inoperative") !=
                   std::string::npos;
        },
        60))
        << trace();
    EXPECT_FALSE(fs::exists(lab->path(1, kBridgeLog))) << bridge();
}

// A partition's operating system and kernel come from its Zyb.Host (its
// hub's sysinfod) when its session opens; the selection names the node as
// its hub names itself, so the partition goes by its node name here.
TEST_F(DebugLab, APartitionsSystemComesFromItsHost) {
    define("n1", "node2", "02ABCDE", "2", 1);
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    const auto os = lab->run(2, {"uname", "-s"}), kernel = lab->run(2, {"uname", "-r"});
    auto line = [](const std::string& s) { return s.substr(0, s.find('\n')); };
    const std::string want =
        "OS info part=node2 OSName=<" + line(os.out) + "> KernelVersion=<" + line(kernel.out) + ">";
    EXPECT_TRUE(eventually([&] { return trace().find(want) != std::string::npos; })) << want << "\n"
                                                                                     << trace();
    EXPECT_EQ(std::string::npos, trace().find("getting OS info fails")) << trace();
}

}  // namespace
