// The multi-node lab fixture of the ackrelay tests: hbsimd and prmnode on
// lab nodes, commands through a FIFO, output read from each node's log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hbsim/control.h"
#include "qvlab/lab.h"
#include "qvtest/testsupport.h"

namespace {

using namespace std::chrono_literals;

const std::string kCtl = "/var/ha/soc/hats/server_socket.ctl";

// Three nodes with an adapter on each of two networks; heartbeats off, so
// every node is alive and reachable from the start.
std::string description(const std::string& routes) {
    // Routes go last and must carry their own newlines, as in "route 3 daemon\n"; the default
    // empty string adds no route line.
    return "max_nodes 4\nadapters_per_node 2\nheartbeat off\n"
           "network 0 qvnet0 ether\nnetwork 1 qvnet1 ether\n"
           "node 1 node1\nnode 2 node2\nnode 3 node3\n"
           "adapter 1 0 10.61.0.1 ether\nadapter 1 1 10.61.1.1 ether\n"
           "adapter 2 0 10.61.0.2 ether\nadapter 2 1 10.61.1.2 ether\n"
           "adapter 3 0 10.61.0.3 ether\nadapter 3 1 10.61.1.3 ether\n" +
           routes;
}

// Splits on runs of white space, so a blank line gives an empty vector. "recv 1 100 0 101" gives
// five words, with "101" at index 4.
std::vector<std::string> split(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

// start_prm(k) has to come before cmd, seen, with or counts for node k, since it fills input_[k]
// and log_[k]. The ASSERT macros in these helpers end only the helper, not the test that called
// it.
class PrmLab : public qvlab::LabTest {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            for (auto& [k, log] : log_) {
                auto l = qvtest::read_lines(log);
                std::string tail;
                // At most the last 40 lines: a log of 100 lines is shown from index 60, one of 12
                // from index 0.
                for (size_t i = l.size() > 40 ? l.size() - 40 : 0; i < l.size(); ++i)
                    tail += l[i] + "\n";
                ADD_FAILURE() << "node " << k << " (" << log << "):\n" << tail;
            }
        }
        for (auto& [k, fd] : input_) close(fd);
        input_.clear();
        // The guard matters because kill with pid -1 would signal every process this one may
        // signal.
        if (relay_ > 0) {
            kill(relay_, SIGTERM);
            waitpid(relay_, nullptr, 0);
        }
        LabTest::TearDown();
    }

    void start_hbsimd(int k, const std::string& routes = "") {
        // The temporary stream is closed at the end of this statement, so the description is
        // complete on disk before hbsimd is spawned to read it.
        std::ofstream(lab->path(k, "/var/ha/lab.desc")) << description(routes);
        const std::string log = "/tmp/prm_hbsimd" + std::to_string(k) + ".log";
        unlink(log.c_str());
        lab->spawn(k, {"env", "QV_TIME_SCALE=0.25", qvtest::bin("hbsimd"), "/var/ha/lab.desc"},
                   log);
        ASSERT_TRUE(qvtest::eventually([&] { return control(k).alive(); })) << qvtest::slurp(log);
    }
    hbsim::Control& control(int k) {
        // Created on first use: operator[] inserts a null pointer for a new node, and later calls
        // return the same Control.
        auto& c = ctl_[k];
        if (!c) c = std::make_unique<hbsim::Control>(lab->path(k, kCtl));
        return *c;
    }

    // prmnode on node k, its commands through a FIFO in the node's /tmp;
    // `env`: further VAR=value words of its environment.
    void start_prm(int k, const std::string& args = "", const std::string& scale = "0.05",
                   const std::string& env = "") {
        const std::string fifo = lab->path(k, "/tmp/prm.in");
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        if (input_.count(k)) close(input_[k]);
        // Opening for both reading and writing keeps open from blocking until a reader appears,
        // and keeps a write end in place so that prmnode sees no end of file between commands.
        input_[k] = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(input_[k], 0);
        // The counter is shared by all nodes, so each start gets a fresh log name. After a
        // restart, seen and with read only the new run, and an old "ready" cannot match.
        static int starts = 0;
        log_[k] = "/tmp/prmnode" + std::to_string(k) + "." + std::to_string(++starts) + ".log";
        unlink(log_[k].c_str());
        lab->spawn(k,
                   {"sh", "-c",
                    "echo $$ > /tmp/prm.pid; exec env QV_TIME_SCALE=" + scale + " " + env + " " +
                        qvtest::bin("prmnode") + " " + args + " < /tmp/prm.in"},
                   log_[k]);
        ASSERT_TRUE(seen(k, "ready")) << qvtest::slurp(log_[k]);
    }
    // Ends prmnode on node k at once, as a crash would.
    void kill_prm(int k) {
        EXPECT_EQ(lab->run(k, {"sh", "-c", "kill -9 $(cat /tmp/prm.pid)"}).status, 0);
    }
    void cmd(int k, const std::string& line) {
        // The newline ends the command; nothing here waits for an answer, so callers follow up
        // with seen or counts.
        const std::string l = line + "\n";
        ASSERT_EQ(write(input_[k], l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    std::vector<std::string> lines(int k) { return qvtest::read_lines(log_[k]); }
    // Lines of node k that begin with `prefix`.
    std::vector<std::string> with(int k, const std::string& prefix) {
        // A plain text prefix, not whole words: "complete 2 10" would also match "complete 2 103 0
        // 0".
        std::vector<std::string> out;
        for (auto& l : lines(k))
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    bool seen(int k, const std::string& line, size_t times = 1,
              std::chrono::milliseconds limit = qvtest::kPatience) {
        return qvtest::eventually(
            [&] {
                // Recounts the whole log at each poll. Lines must match in full, and `times` is a
                // minimum, so extra copies still pass.
                size_t n = 0;
                for (auto& l : lines(k)) n += l == line;
                return n >= times;
            },
            limit);
    }
    // "ok cmd" after the command, "count ..." answered.
    std::map<std::string, long> counts(int k) {
        // Counting earlier replies first keeps an old one from being taken for the answer: with
        // two in the log, it waits for a third.
        const size_t before = with(k, "count ").size();
        cmd(k, "count");
        EXPECT_TRUE(qvtest::eventually([&] { return with(k, "count ").size() > before; }));
        std::map<std::string, long> m;
        for (auto& w : split(with(k, "count ").back())) {
            // Words without '=' such as the leading "count" are skipped; "failed=0" becomes
            // m["failed"] = 0.
            const size_t eq = w.find('=');
            if (eq != std::string::npos) m[w.substr(0, eq)] = std::stol(w.substr(eq + 1));
        }
        return m;
    }
    // The relay between nodes 1 and 2: node 1 reaches node 2 at 10.61.0.202
    // and node 2 reaches node 1 at 10.61.0.201.
    void start_relay(const std::vector<std::string>& opts) {
        for (const char* a : {"10.61.0.201/24", "10.61.0.202/24"})
            ASSERT_EQ(qvtest::run({"ip", "addr", "add", a, "dev", "qvbr0"}).status, 0);
        const std::string log = "/tmp/prm_relay.log";
        unlink(log.c_str());
        std::vector<std::string> argv = {qvtest::bin("qvlabrelay")};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back("10.61.0.201:4657=10.61.0.1:4657");
        argv.push_back("10.61.0.202:4657=10.61.0.2:4657");
        relay_ = qvtest::start_logged(argv, log);
        ASSERT_GT(relay_, 0);
        ASSERT_TRUE(qvtest::wait_text(log, "relay ready")) << qvtest::slurp(log);
    }

    std::map<int, int> input_;
    std::map<int, std::string> log_;
    std::map<int, std::unique_ptr<hbsim::Control>> ctl_;
    // Is -1 while no relay runs; a test that stops the relay itself sets it back so that TearDown
    // does not signal a reaped pid.
    pid_t relay_ = -1;
};

}  // namespace
