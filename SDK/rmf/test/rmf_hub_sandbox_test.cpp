// The request road: the fake hub sends commands through mgrlink to rmftest,
// a resource manager on the framework's control points, and dumps the
// answers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cdb_fixture.h"
#include "fakehub/control.h"
#include "qvtest/testsupport.h"
#include "trace_file_reader.h"

namespace {

const char kDescription[] = R"(
rm 1 TestRM
class 2 Zyb.Sample
  pattr Level 2
  dattr Load 2 2
  rpattr First 2
  rpattr Second 2
  rpattr Third 2
  rdattr Count 2 2
class 5 Zyb.Other
map 2 1 1 3
map 5 1 1 3
)";

const char kGroups[] = R"(
group bind-class              # Zyb.Sample (listed) and Zyb.Other (not listed)
  target 1/0/0/0
  cmd 0x4002 u32:2 u16:0 u16:2 u16:5
end
group bind-resource           # handle word 7, the hub's reference 9
  target 2/0/2/0
  cmd 0x400b u32:1 u32:0 u32:7 u32:0 u32:0 u32:0 u32:9
end
group get                     # answered by the override
  target 3/0/2/0
  cmd 0x4013 u32:1 u32:0
end
group get-throws              # the override throws before answering
  target 3/0/2/0
  cmd 0x4013 u32:2 u32:0 u32:2
end
group get-late                # the override throws after completing
  target 3/0/2/0
  cmd 0x4013 u32:1 u32:1
end
group delete                  # the override deletes the resource
  target 3/0/2/0
  cmd 0x4019
end
group get-three
  target 3/0/2/0
  cmd 0x4013 u32:3 u32:0 u32:1 u32:2
end
group unbind-resource
  target 2/0/2/0
  cmd 0x400c u32:1 u32:0
end
group enumerate               # the class's default: no resource table
  target 2/0/2/0
  cmd 0x4006
end
group define                  # First = "a"; rmftest sends every define on to node 7
  target 2/0/2/0              # region at +56 (8 bytes), no structured data, one value
  cmd 0x400d u32:56 u32:8 u32:11 u32:0 u32:0xFFFFFFFF u32:0 u32:1 u32:0 u32:0 u32:8 u32:0 u32:8 str:a hex:000000000000
end
group refresh                 # rmftest's class forgets its library tokens
  target 2/0/2/0
  cmd 0x400f
end
group unbind-class
  target 1/0/0/0
  cmd 0x4003 u32:1 u16:0 u16:2
end
group select-directive        # a client's selection with $S outside a literal
  target 2/0/2/0
  cmd 0x4007 str:First==$S
end
group select-literal          # the same inside a literal is text
  target 2/0/2/0
  cmd 0x4007 str:First=="$S"
end
group match-directive
  target 2/0/2/0
  cmd 0x4023 u64:3 u32:2 str:First>$I
end
group notify-class            # class attribute 0, served by rmftest's class
  target 2/0/2/0
  cmd 0x401e u32:1 u32:0
end
group denotify-class
  target 2/0/2/0
  cmd 0x401f u32:1 u32:0
end
group monitor-class           # dynamic class attribute 0 (a state) every 10 s
  target 2/0/2/0
  cmd 0x4020 u32:0 u32:1 u16:10 u16:0 u32:0
end
group unmonitor-class
  target 2/0/2/0
  cmd 0x4021 u32:0 u32:1 u32:0
end
group match                   # match set 1
  target 2/0/2/0
  cmd 0x4023 u64:1 u32:2 str:First>0
end
group unmatch
  target 2/0/2/0
  cmd 0x4024 u64:1
end
group notify                  # resource attribute 0, served by rmftest's resource
  target 3/0/2/0
  cmd 0x401e u32:1 u32:0
end
group denotify
  target 3/0/2/0
  cmd 0x401f u32:1 u32:0
end
group monitor                 # dynamic resource attribute 0 (a state) every 10 s
  target 3/0/2/0
  cmd 0x4020 u32:0 u32:1 u16:10 u16:0 u32:0
end
group unmonitor
  target 3/0/2/0
  cmd 0x4021 u32:0 u32:1 u32:0
end
)";

class RequestRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, qvtest::shell("mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc "
                                   "/var/qv/IW/registry/local_tree && chmod 0755 /var/qv/IW/lck/mc")
                         .status);
        ASSERT_TRUE(mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb"));
        std::ofstream("/tmp/rm.groups") << kGroups;
        unlink("/tmp/rm.ready");
        unlink("/tmp/rm.until");
        hub =
            fakehub::start_hub(qvtest::bin("fakehubd"), {"-R", "TestRM:1", "-G", "/tmp/rm.groups"});
        ASSERT_GT(hub, 0);
        unlink(kRedirectAll);
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {qvtest::bin("rmftest"), "TestRM", "1", "--ready", "/tmp/rm.ready",
                                 "--until", "/tmp/rm.until", "--redirect-all", kRedirectAll});
        rm = qvtest::start_orphan(argv);
        ASSERT_GT(rm, 0);
        ASSERT_TRUE(ctl.request("rm-wait-announce 1")) << ctl.error();
        dump(0, 2);
    }

    void TearDown() override {
        EXPECT_TRUE(fakehub::stop_hub(hub));
        stopManager();
    }

    // Ends rmftest (its trace file is complete then).
    void stopManager() {
        if (rm <= 0) return;
        std::ofstream("/tmp/rm.until") << "";
        EXPECT_TRUE(qvtest::eventually([&] {
            std::ifstream stat("/proc/" + std::to_string(rm) + "/stat");
            std::string pid, comm, state;
            return !(stat >> pid >> comm >> state) || state == "Z";
        }));
        rm = -1;
    }

    std::vector<std::string> dump(size_t from, size_t n, bool texts = false) {
        std::vector<std::string> lines;
        EXPECT_TRUE(ctl.request("rm-wait-dump " + std::to_string(n))) << ctl.error();
        EXPECT_TRUE(
            ctl.request("rm-dump " + std::to_string(from) + (texts ? " texts" : ""), &lines))
            << ctl.error();
        if (lines.size() > n - from) lines.resize(n - from);
        for (auto& l : lines) l = l.substr(l.find(' ', 5) + 1);
        return lines;
    }

    std::vector<std::string> run(const std::string& group, bool texts = false) {
        EXPECT_TRUE(ctl.request("rm-run " + group)) << ctl.error();
        ++seen;
        return dump(seen - 1, seen, texts);
    }
    std::string line(const std::string& group, bool texts = false) {
        auto l = run(group, texts);
        return l.empty() ? "(none)" : l[0];
    }

    static constexpr const char* kRedirectAll = "/tmp/rm.redirect-all";
    std::vector<std::string> env;  // for rmftest, before SetUp
    pid_t hub = -1, rm = -1;
    size_t seen = 2;
    fakehub::Control ctl;
};

// Stopped while the hub is connected and objects are bound: the API ends
// well before termRMapi's 30 s give-up (no QV_TIME_SCALE here), so rm_term
// itself returned, and the process is gone.
TEST_F(RequestRoad, StopEndsWithinTheDeadlineWhileTheHubIsConnected) {
    run("bind-class");
    run("bind-resource");
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [0:2=0 ok]"}, run("get"));
    const auto t0 = std::chrono::steady_clock::now();
    std::ofstream("/tmp/rm.until") << "";
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            std::ifstream stat("/proc/" + std::to_string(rm) + "/stat");
            std::string pid, comm, state;
            return !(stat >> pid >> comm >> state) || state == "Z";
        },
        std::chrono::seconds(60)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    rm = -1;
}

TEST_F(RequestRoad, BindServeThrowAndServeAgain) {
    // Zyb.Other is the manager's (the library knows it) but not in the class
    // list: 0x10009; Zyb.Sample is created and bound.
    EXPECT_EQ(std::vector<std::string>{"R 0x4002 final idx=0 t=1/0/0 [class=2 ok] "
                                       "[class=5 err=0x10009]"},
              run("bind-class"));
    // The RCP comes from the class's createRCP.
    EXPECT_EQ(std::vector<std::string>{"R 0x400b final idx=0 t=2/2/0 [h=7 class=2 tok=0 ref=9 ok]"},
              run("bind-resource"));
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [0:2=0 ok]"}, run("get"));
    // Thrown before any answer: every id gets the exception's error.
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [0:0=0 err=0x18001] "
                                       "[2:0=0 err=0x18001]"},
              run("get-throws"));
    // Thrown after completing: only traced; the answer stands.
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [1:2=10 ok]"},
              run("get-late"));
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [0:2=0 ok]"}, run("get"));
    EXPECT_EQ(std::vector<std::string>{"R 0x4006 final idx=0 t=2/2/0 ok n=0"}, run("enumerate"));
    // Notification and monitoring of the live resource, answered by it.
    EXPECT_EQ("R 0x401e final idx=0 t=3/2/0 [0:2=0 ok]", line("notify"));
    EXPECT_EQ("R 0x4020 final idx=0 t=3/2/0 [0 cell=-1 fl=0 ok]", line("monitor"));

    // A deleted resource (the override deletes it at the first ACL
    // request): three ids answered 0x1000A "2610-810", the ACL refused with
    // no ACL; disabling and stopping still reach the resource's own
    // operations; unbinding gives back the last reservation.
    EXPECT_EQ(std::vector<std::string>{"R 0x4019 final idx=0 t=3/2/0 ok vlen=0"}, run("delete"));
    const std::string gone =
        " err=0x1000a \"2610-810 The specified resource handle does not correspond to an "
        "existing resource.\\n\"";
    EXPECT_EQ(
        "R 0x4013 final idx=0 t=3/2/0 [0:0=0" + gone + "] [1:0=0" + gone + "] [2:0=0" + gone + "]",
        line("get-three", true));
    EXPECT_EQ("R 0x4019 final idx=0 t=3/2/0" + gone + " vlen=0", line("delete", true));
    EXPECT_EQ("R 0x401f final idx=0 t=3/2/0 [0 ok]", line("denotify"));
    EXPECT_EQ("R 0x4021 final idx=0 t=3/2/0 [0 ok]", line("unmonitor"));
    EXPECT_EQ(std::vector<std::string>{"R 0x400c final idx=0 t=2/2/0 [tok=0 ok]"},
              run("unbind-resource"));
}

// A class whose getTargetNodeId gives node 7 for define only: define goes
// to node 7, the rest is served here.  With every command of the class sent
// on (rmftest's redirect-all file), the commands without an operation code
// (disabling notification, stopping monitoring, stopping a match set) are
// still served here.
TEST_F(RequestRoad, ADefineForAnotherNodeIsRedirectedThere) {
    run("bind-class");
    // The answer names node 7 and carries no entries; the dump shows the
    // redirect and reads nothing behind it.
    EXPECT_EQ(std::vector<std::string>{"R 0x400d final redirect=7 idx=0 t=2/2/0"}, run("define"));
    // The manager serves on, here a group made while the test runs.
    ASSERT_TRUE(ctl.request("rm-group later 2/0/2/0 0x4006")) << ctl.error();
    EXPECT_EQ(std::vector<std::string>{"R 0x4006 final idx=0 t=2/2/0 ok n=0"}, run("later"));
    EXPECT_FALSE(ctl.request("rm-group later 2/0/2/0 0x4006 u32:x"));
    EXPECT_EQ("R 0x401e final idx=0 t=2/2/0 [0:2=0 ok]", line("notify-class"));
    EXPECT_EQ("R 0x4020 final idx=0 t=2/2/0 [0 cell=-1 fl=0 ok]", line("monitor-class"));
    EXPECT_EQ("R 0x4023 final idx=0 t=2/2/0 ok n=0", line("match"));

    std::ofstream(kRedirectAll) << "";
    EXPECT_EQ("R 0x4006 final redirect=7 idx=0 t=2/2/0", line("enumerate"));
    EXPECT_EQ("R 0x400f final redirect=7 idx=0 t=2/2/0", line("refresh"));
    EXPECT_EQ("R 0x401f final idx=0 t=2/2/0 [0 ok]", line("denotify-class"));
    EXPECT_EQ("R 0x4021 final idx=0 t=2/2/0 [0 ok]", line("unmonitor-class"));
    EXPECT_EQ("R 0x4024 final idx=0 t=2/2/0 ok", line("unmatch"));
    unlink(kRedirectAll);
}

// Unbinding objects whose library tokens are null (rmftest's class forgot
// them): the framework answers 0x10008 ("Invalid handle specified." for a
// resource, "Invalid object handle." for a class) with a null token, which
// the library cannot place; the hub's requests are completed without an
// entry and the manager serves on.  (The texts themselves are checked where
// the framework hands them to the response object: the stubs test.)
TEST_F(RequestRoad, UnbindingObjectsWithoutTokensCompletesTheRequests) {
    run("bind-class");
    run("bind-resource");
    EXPECT_EQ("R 0x400f final idx=0 t=2/2/0 ok", line("refresh"));
    EXPECT_EQ("R 0x400c final idx=0 t=2/2/0", line("unbind-resource"));
    EXPECT_EQ("R 0x4003 final idx=0 t=1/0/0", line("unbind-class"));
    EXPECT_EQ("R 0x4006 final idx=0 t=2/2/0 ok n=0", line("enumerate"));
}

// A client's selection with a directive outside a literal is refused with an
// error answer ("2610-815"), inside a literal it is text; nothing crashes and
// the next request is served.
TEST_F(RequestRoad, ClientSelectionsWithDirectivesAreRefused) {
    run("bind-class");
    const std::string refused =
        "err=0x1000f \"2610-815 The data provided is not correct for the requested "
        "operation.\\n\"";
    EXPECT_EQ("R 0x4007 final idx=0 t=2/2/0 " + refused + " n=0", line("select-directive", true));
    EXPECT_EQ("R 0x4023 final idx=0 t=2/2/0 " + refused + " n=0", line("match-directive", true));
    EXPECT_EQ("R 0x4007 final idx=0 t=2/2/0 ok n=0", line("select-literal"));
    EXPECT_EQ("R 0x4006 final idx=0 t=2/2/0 ok n=0", line("enumerate"));
}

// The trace records of the request road at Info levels 0, 1 and 2, read
// back from rmftest's trace file: none at 0; the stubs' entry and exit ids
// at 1 and their data records at 2; a redirected define writes its entry
// and its redirect record but no exit record.
class RequestRoadTraced : public RequestRoad, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        unlink(kTrace);
        env = {"QV_TR_FILENAME=" + std::string(kTrace),
               "QV_TR_TRACE_LEVELS=_RMF:Info=" + std::to_string(GetParam())};
        RequestRoad::SetUp();
    }
    // The ids of the stubs' records of GetAttributeValues (188-191, one 118
    // per id) and then those of DefineResource (94-97, one 373 + type per
    // value), each request's in the order written.  The answer to the get
    // goes out before its stub's exit record, so a dispatcher thread may
    // still be writing that record while another already runs the define:
    // only the order within one request is fixed.
    std::vector<uint32_t> stubRecords() {
        bool ok = false;
        std::vector<uint32_t> get, define;
        const std::vector<uint8_t> f = trtest::read_file(kTrace);
        if (f.empty()) return get;
        for (const auto& r : trtest::used_records(f, ok)) {
            if (r.component != "_RMF") continue;
            const uint32_t p = r.trace_point;
            if ((p >= 188 && p <= 191) || p == 118) get.push_back(p);
            if ((p >= 94 && p <= 97) || (p >= 375 && p <= 395)) define.push_back(p);
        }
        EXPECT_TRUE(ok);
        get.insert(get.end(), define.begin(), define.end());
        return get;
    }
    static constexpr const char* kTrace = "/tmp/rmftest.trc";
};

TEST_P(RequestRoadTraced, StubRecordsAtEachInfoLevel) {
    run("bind-class");
    run("bind-resource");
    EXPECT_EQ("R 0x4013 final idx=0 t=3/2/0 [0:2=0 ok]", line("get"));
    EXPECT_EQ("R 0x400d final redirect=7 idx=0 t=2/2/0", line("define"));
    stopManager();
    const std::map<int, std::vector<uint32_t>> want = {
        {0, {}},
        {1, {188, 190, 94, 97}},
        {2, {189, 118, 190, 95, 381, 97}}};  // 381: 373 + the text type 8
    EXPECT_EQ(want.at(GetParam()), stubRecords());
}

INSTANTIATE_TEST_SUITE_P(InfoLevels, RequestRoadTraced, ::testing::Values(0, 1, 2));

}  // namespace
