// The parallel VIZ operation through remoteopsdrv, in the sandbox (raw ICMP
// needs root): real pings to loopback addresses (which answer) and to
// 192.0.2.1 (documentation range, no route: never answers), sessions opened
// by the call-recording shim, refusals injected at the session start and in
// the operation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/controller.h"
#include "qvtest/testsupport.h"

namespace {

constexpr const char* kSyslog = "/var/adm/syslog.log";
// An address nothing answers: the sandbox's network has no route to it.
constexpr const char* kSilent = "192.0.2.1";

// What one run of the driver printed, sorted by the first word of each line. The tests read the
// maps with at(), which throws when a key was never printed, so they check status first and stream
// out into their messages.
struct DrvRun {
    int status = -1;
    std::string out;
    std::map<std::string, std::string> targets;  // name -> the rest of its line
    std::map<std::string, long> values;          // "errors", "starts" ... -> N
    std::vector<std::string> errors;             // the text after "error "
};

// Runs the driver in a process of its own and parses its standard output line by line; standard
// error only joins the text kept for failure messages. A second line for the same target or value
// replaces the first, while error lines pile up in order.
DrvRun parallel(const std::vector<std::string>& args, bool unprivileged = false) {
    std::vector<std::string> argv;
    // Without root the raw ICMP socket cannot be opened.
    if (unprivileged)
        argv = {"setpriv", "--reuid=qvtest1", "--regid=qvtest1", "--clear-groups", "--"};
    // The driver's path must follow the "--" that ends setpriv's own options; otherwise setpriv
    // would read the driver's switches, such as --refuse, as its own.
    argv.insert(argv.end(), {qvtest::bin("remoteopsdrv"), "parallel"});
    argv.insert(argv.end(), args.begin(), args.end());
    qvtest::RunOptions options;
    options.deadline = std::chrono::seconds(120);
    // The scale shortens the driver's waits to a quarter: a ping's 2 s become 0.5 s. The
    // elapsed-time bounds in LostPingsMoveOnAfterTheScaledTwoSeconds are computed from it and have
    // to change with it.
    const qvtest::RunResult r = qvtest::run(argv, {"QV_TIME_SCALE=0.25"}, options);
    DrvRun out;
    out.status = r.status;
    out.out = r.out + r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "target") {
            std::string name;
            words >> name;
            // Offset of the text behind the name: for "target n1 state 6 ops 0" it is 7 + 2 + 1 =
            // 10, which leaves "state 6 ops 0". A line that ends with the name is shorter than the
            // offset, and substr would throw there, hence the comparison.
            const size_t rest = std::string("target ").size() + name.size() + 1;
            out.targets[name] = rest < line.size() ? line.substr(rest) : "";
        } else if (key == "error") {
            out.errors.push_back(line.substr(6));
        } else {
            // "errors 1" lands here, not in the branch above, because the whole word is compared.
            // A line whose second word is not a number is passed over.
            long v = 0;
            if (words >> v) out.values[key] = v;
        }
    }
    return out;
}

class ParallelOps : public ::testing::Test {
  protected:
    // A skip or a failed assertion here keeps the test body from running. The test without
    // privileges needs root too, since setpriv has to change the user.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "raw ICMP sockets need root";
        ASSERT_TRUE(qvtest::start_syslog());
    }
};

TEST_F(ParallelOps, EmptyVectorReturnsAtOnce) {
    const DrvRun r = parallel({});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(r.targets.empty());
    EXPECT_EQ(0, r.values.at("starts"));
    EXPECT_EQ(0, r.values.at("errors"));
    EXPECT_LT(r.values.at("elapsed-ms"), 1000);
}

// One table: what each target's pings and session starts end in.
TEST_F(ParallelOps, TargetsEndAsTheirAddressesAndRefusalsSay) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* target;
        const char* expectLine;  // beginning of the target's line
        long errors;
        const char* errorText;  // in the one error line when errors is 1
        long starts;
    };
    // Starts count refused attempts as well: nine refusals and the session that opens make 10, ten
    // refusals alone also make 10. The options drop from 1025 to 1 when IP authentication is given
    // up, as the case listing "1025,1" shows.
    const std::vector<Case> cases = {
        {"no addresses",
         {"n1="},
         "n1",
         "state 6 ops 0",
         1,
         "n1: 2632-040 Node n1 cannot be pinged",
         0},
        {"answers on its second address only",
         {std::string("n2=") + kSilent + ",127.3.0.2"},
         "n2",
         "state 4 ops 1 address 127.3.0.2 options 1025",
         0,
         "",
         1},
        {"a silent single address is pinged four times and fails",
         {std::string("n3=") + kSilent},
         "n3",
         "state 6 ops 0",
         1,
         "n3: 2632-040 Node n3 cannot be pinged",
         0},
        {"an IPv6 address the helper cannot ping is passed over",
         {"n4=2001:db8::1,127.3.0.3"},
         "n4",
         "state 4 ops 1 address 127.3.0.3",
         0,
         "",
         1},
        {"2610-602 nine times, then the session opens",
         {"--refuse", "2:9", "n5=127.3.0.5"},
         "n5",
         "state 4 ops 1 address 127.3.0.5",
         0,
         "",
         10},
        {"2610-602 ten times: one error, failed",
         {"--refuse", "2:10", "n6=127.3.0.6"},
         "n6",
         "state 6 ops 0",
         1,
         "n6: 2645-200",
         10},
        {"2610-651: at once again without IP authentication",
         {"--refuse", "51:1", "n7=127.3.0.7"},
         "n7",
         "state 4 ops 1 address 127.3.0.7 options 1",
         0,
         "",
         2},
        {"0x40010 under IP authentication: the operation once more without it",
         {"--op-error", "0x40010:1", "n8=127.3.0.8"},
         "n8",
         "state 4 ops 2 address 127.3.0.8 options 1025,1",
         0,
         "",
         2},
        {"0x40010 twice: the repeat's refusal is the target's error",
         {"--op-error", "0x40010:2", "n9=127.3.0.9"},
         "n9",
         "state 6 ops 2",
         1,
         "n9: 2610-418",
         2},
        {"another single error is reported, not retried",
         {"--op-error", "0x4000a:1", "n10=127.3.0.10"},
         "n10",
         "state 6 ops 1",
         1,
         "n10: 2610-418",
         1},
        {"the local node is reached through the local hub",
         {"n11=127.0.0.1"},
         "n11",
         "state 4 ops 1 address - options 1",
         0,
         "",
         1},
    };
    // Each case gets a fresh driver process, so refusals left over from one case cannot reach the
    // next. A failed ASSERT ends the whole table, not just its case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DrvRun r = parallel(c.args);
        ASSERT_EQ(0, r.status) << r.out;
        ASSERT_TRUE(r.targets.count(c.target)) << r.out;
        // rfind with position 0 can match only at the start, so this is a prefix test: a case that
        // names no options accepts whichever were used.
        EXPECT_EQ(0u, r.targets.at(c.target).rfind(c.expectLine, 0)) << r.out;
        EXPECT_EQ(c.errors, r.values.at("errors")) << r.out;
        if (c.errors == 1) {
            ASSERT_EQ(1u, r.errors.size()) << r.out;
            EXPECT_EQ(0u, r.errors[0].rfind(c.errorText, 0)) << r.out;
        }
        EXPECT_EQ(c.starts, r.values.at("starts")) << r.out;
    }
}

TEST_F(ParallelOps, LostPingsMoveOnAfterTheScaledTwoSeconds) {
    // Two silent addresses, each pinged twice, then the answering third:
    // four losses of 0.5 s (QV_TIME_SCALE 0.25) before the session.
    const DrvRun r = parallel({std::string("n=") + kSilent + ",192.0.2.2,127.3.0.4"});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(0u, r.targets.at("n").rfind("state 4 ops 1 address 127.3.0.4", 0)) << r.out;
    EXPECT_GE(r.values.at("elapsed-ms"), 900) << r.out;
    // A silent pair and nothing else: four pings, about 2 s scaled.
    const DrvRun gone = parallel({std::string("m=") + kSilent + ",192.0.2.2"});
    EXPECT_EQ(0u, gone.targets.at("m").rfind("state 6", 0)) << gone.out;
    // Four lost pings of 0.5 s make 2000 ms; the bound leaves 200 ms of tolerance. No upper bound
    // is set, so a slow machine does not fail the test.
    EXPECT_GE(gone.values.at("elapsed-ms"), 1800) << gone.out;
}

TEST_F(ParallelOps, TwoHundredTargetsNeverRunMoreThan128Sessions) {
    const DrvRun r = parallel({"--aliases", "200", "--sleep", "300"});
    ASSERT_EQ(0, r.status) << r.out;
    ASSERT_EQ(200u, r.targets.size());
    for (const auto& [name, rest] : r.targets)
        EXPECT_EQ(0u, rest.rfind("state 4 ops 1", 0)) << name << " " << rest;
    // Equality shows that the limit is reached, not merely respected: 200 targets leave 72
    // waiting. The sessions have to overlap for that, which is what --sleep is passed for.
    EXPECT_EQ(128, r.values.at("max-concurrent")) << r.out;
    EXPECT_EQ(200, r.values.at("starts"));
    EXPECT_EQ(0, r.values.at("errors"));
}

TEST_F(ParallelOps, DisabledTargetIsSkippedAndKeepsItsResults) {
    const DrvRun r =
        parallel({"--runs", "2", "--disable-after", "a", "a=127.3.0.11", "b=127.3.0.12"});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(0u, r.targets.at("a").rfind("state 4 ops 1 address 127.3.0.11", 0)) << r.out;
    EXPECT_EQ(0u, r.targets.at("b").rfind("state 4 ops 2", 0)) << r.out;
    // Target a is operated on in the first run only and b in both, each time with a new session: 1
    // + 2 = 3.
    EXPECT_EQ(3, r.values.at("starts"));
}

TEST_F(ParallelOps, WithoutAPingSocketEveryTargetFailsUnderItsName) {
    const DrvRun r = parallel({"a=127.3.0.31", "b="}, true);
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(0u, r.targets.at("a").rfind("state 6 ops 0", 0)) << r.out;
    EXPECT_EQ(0u, r.targets.at("b").rfind("state 6 ops 0", 0)) << r.out;
    // One error for each target. Target b has no addresses, yet its error names the ping socket
    // and not the missing addresses, so the socket's failure takes precedence.
    ASSERT_EQ(2, r.values.at("errors")) << r.out;
    for (const std::string& e : r.errors) EXPECT_NE(std::string::npos, e.find("qv_init_ping")) << e;
    EXPECT_EQ(0, r.values.at("starts"));
}

TEST_F(ParallelOps, EveryDowngradeIsInTheSystemLog) {
    ASSERT_EQ(0, parallel({"--refuse", "51:1", "d1=127.3.0.21"}).status);
    ASSERT_EQ(0, parallel({"--op-error", "0x40010:1", "d2=127.3.0.22"}).status);
    // The two messages differ in their reason: d1 was refused at the session start, d2 in the
    // operation. The node names occur in no other test here, so a match cannot stem from another
    // test's run.
    EXPECT_TRUE(qvtest::wait_text(kSyslog,
                                  "session to node d1 for probe continues without IP "
                                  "authentication: the node does not support it"));
    EXPECT_TRUE(qvtest::wait_text(kSyslog,
                                  "session to node d2 for probe continues without IP "
                                  "authentication: the node refused the access"));
}

}  // namespace
