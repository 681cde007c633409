// The lab itself: nodes of their own (host name, private directories,
// process and IPC namespaces) that reach one another on both networks, a
// link cut that takes exactly one network away, and a node that dies with
// everything on it and comes back.
#include "qvlab/lab.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "qvlab/services.h"
#include "qvtest/testsupport.h"

namespace {

using qvlab::Lab;
using qvtest::bin;

class LabSelf : public qvlab::LabTest {
  protected:
    // Whether a datagram sent from node `from` to node `to` on network
    // `net` arrives (the listener waits `ms`).
    bool reaches(int from, int to, int net, int ms = 60000) {
        const std::string log = "/tmp/probe-" + std::to_string(++probes_);
        const pid_t l = lab->spawn(
            to, {bin("lab_probe"), "listen", Lab::address(net, to), "7001", std::to_string(ms)},
            log);
        EXPECT_TRUE(qvtest::wait_text(log, "listening"));
        // Datagrams may be lost while links come up: send until the
        // listener has one or its time is up.
        for (;;) {
            lab->run(from, {bin("lab_probe"), "send", Lab::address(net, to), "7001",
                            "from" + std::to_string(from)});
            int st = 0;
            if (waitpid(l, &st, WNOHANG) == l) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
            usleep(50000);
        }
    }
    int probes_ = 0;
};

TEST_F(LabSelf, NodesAreApartAndReachEachOther) {
    for (int k = 1; k <= 3; ++k) {
        auto r = lab->run(k, {"hostname"});
        EXPECT_EQ("node" + std::to_string(k) + "\n", r.out);
        r = lab->run(k, {"sh", "-c", "echo $$; getent hosts node2; getent services qvhats/udp"});
        EXPECT_NE(std::string::npos, r.out.find("10.61.0.2")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("12347/udp")) << r.out;
        // A process namespace of its own: small process numbers.
        EXPECT_LT(std::stoi(r.out), 100) << r.out;
    }
    ASSERT_EQ(0,
              lab->run(1, {"sh", "-c", "echo one >/var/ha/mine && echo t >/tmp/t && ipcmk -M 64"})
                  .status);
    EXPECT_EQ("one\n", qvtest::slurp(lab->path(1, "/var/ha/mine")));
    EXPECT_NE(0, lab->run(2, {"test", "-e", "/var/ha/mine"}).status);
    EXPECT_NE(0, lab->run(2, {"test", "-e", "/tmp/t"}).status);
    EXPECT_EQ(std::string::npos, lab->run(2, {"ipcs", "-m"}).out.find("64 ")) << "IPC shared";
    for (int net = 0; net <= 1; ++net) {
        EXPECT_TRUE(reaches(1, 2, net)) << net;
        EXPECT_TRUE(reaches(3, 1, net)) << net;
    }
}

// Tests judge a node's commands by their status: "lab run" gives the
// command's own, and a command ended by a signal reads as the shell would
// show it.
TEST_F(LabSelf, RunGivesTheCommandsExitStatus) {
    const struct {
        std::vector<std::string> argv;
        int status;
    } cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "exit 255"}, 255},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {{"/nonexistent/program"}, 127},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, lab->run(2, c.argv).status) << c.argv.back();
}

TEST_F(LabSelf, ALinkCutTakesOneNetworkAway) {
    ASSERT_TRUE(lab->cut(3, 1));
    EXPECT_FALSE(reaches(1, 3, 1, 1500));
    EXPECT_TRUE(reaches(1, 3, 0));
    ASSERT_TRUE(lab->restore(3, 1));
    EXPECT_TRUE(reaches(1, 3, 1));
}

TEST_F(LabSelf, AKilledNodeTakesEverythingAlongAndComesBackFresh) {
    ASSERT_EQ(0, lab->run(3, {"sh", "-c", "echo x >/var/ha/old"}).status);
    const pid_t sleeper = lab->spawn(3, {"sleep", "600"});
    ASSERT_GT(sleeper, 0);
    ASSERT_TRUE(lab->kill(3));
    int st = 0;
    EXPECT_EQ(sleeper, waitpid(sleeper, &st, 0));
    EXPECT_NE(0, lab->run(3, {"true"}).status);
    EXPECT_FALSE(reaches(1, 3, 0, 1500));
    ASSERT_TRUE(lab->revive(3));
    EXPECT_EQ("node3\n", lab->run(3, {"hostname"}).out);
    EXPECT_NE(0, lab->run(3, {"test", "-e", "/var/ha/old"}).status);
    EXPECT_TRUE(reaches(1, 3, 0));
    EXPECT_TRUE(reaches(2, 3, 1));
}

// A daemon the subsystem controller starts has no environment, hence no
// sanitizer log path of the run: its report waits in the node's report
// directory, outlives the node, and fails the test at the lab's teardown.
TEST(LabReports, ADaemonsReportFailsTheTeardown) {
    static std::unique_ptr<Lab> planted;
    planted = std::make_unique<Lab>(2);
    ASSERT_TRUE(planted->ok()) << planted->error();
    ASSERT_EQ(0, planted
                     ->run(2, {"sh", "-c",
                               "echo 'WARNING: ThreadSanitizer: data race' "
                               ">/var/adm/sanitizer/report.hbsimd.41"})
                     .status);
    ASSERT_TRUE(planted->kill(2));
    ASSERT_TRUE(planted->revive(2));
    auto reports = planted->reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("node2/report.hbsimd.41:\nWARNING: ThreadSanitizer: data race\n", reports[0]);
#ifdef QV_SANITIZER_BUILD
    // A real one, of a program the node's subsystem controller starts.
    ASSERT_TRUE(qvlab::start_controller(*planted, 1));
    ASSERT_TRUE(
        qvlab::add_subsystem(*planted, 1,
                             {"-s", "labfault", "-u", "0", "-i", "/dev/null", "-o", "/dev/null",
                              "-e", "/dev/null", "-p", bin("lab_probe"), "-a", "fault", "-O"}));
    const auto started =
        planted->run(1, {"env", "QV_TIME_SCALE=0.01", bin("subsysstart"), "-s", "labfault"});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            reports = planted->reports();
            return reports.size() == 2 && reports[0].find("SUMMARY: ") != std::string::npos;
        },
        std::chrono::seconds(120)));
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(0u, reports[0].rfind("node1/report.lab_probe.", 0)) << reports[0];
    EXPECT_TRUE(reports[0].find("Sanitizer") != std::string::npos) << reports[0];
    ASSERT_EQ(0, planted->run(1, {"sh", "-c", "rm /var/adm/sanitizer/report.lab_probe.*"}).status);
#endif
    EXPECT_NONFATAL_FAILURE(planted.reset(), "node2/report.hbsimd.41");
    // Read once: the next lab starts without them.
    Lab next(1);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_TRUE(next.reports().empty());
}

}  // namespace
