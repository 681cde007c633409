// faultfocusd with partitions: the console on lab node 1 (its controller,
// hub, faultfocusd and the managed-node stand-in mnodefake), two partition
// nodes with their own controller and hub (TCP clients on 4657) and a
// partition's service manager, pseventstub, which the partition's hub
// starts from its definition file.  The console learns the partitions from
// Zyb.ManagedNode and opens a session to each hub that is switched on.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "partition_lab.h"

namespace {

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
    EXPECT_TRUE(eventually([&] { return disconnects() >= 2; })) << bridge() << trace();
    EXPECT_TRUE(std::regex_search(bridge(), std::regex("\"B301[0-9a-f]{4,8}00000070\"")))
        << bridge();
    hub(2);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(eventually([&] {
        return trace().find("RMCdispatch: new session<" + n1 + ">!") != std::string::npos;
    })) << trace();
    EXPECT_TRUE(eventually([&] { return record(2) == "ActiveFlag=<8> CapMasks=0x18"; })) << trace();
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
// active without a session or a thread of its own, its pull through the
// domain's session.  (The console's hub refuses a class action naming a
// node of its domain, 2610-379, so the support mask and the pull do not
// reach node 3's stand-in in this lab and no mask bits are asserted.)
TEST_F(PartitionLab, ADistributedNodeIsServedThroughTheDomainSession) {
    define("n3", "node3", "02ABCDE", "3", 1, "::DyxVersion::2.1");
    const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    EXPECT_TRUE(eventually([&] {
        return std::regex_search(
            trace(), std::regex("NodeName=\\[node3\\] ActiveFlag=<8> CapMasks=0x(7|1f)"));
    })) << trace();
    EXPECT_TRUE(eventually([&] {
        return trace().find("Enter UpdateLocalSessionSE <node3,OS>") != std::string::npos;
    })) << trace();
    EXPECT_NE(std::string::npos, trace().find("Skip assignEventCBthread DRMC (node3)")) << trace();
    EXPECT_EQ(std::string::npos, trace().find("Enter RMCdispatch(node3)")) << trace();
    EXPECT_NE(std::string::npos, trace().find("Enter DRMCDispatch(DRMCsession)")) << trace();
}

}  // namespace
