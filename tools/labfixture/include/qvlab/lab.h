// The multi-node lab (tools/lab) for GoogleTest programs that run inside
// the sandbox: nodes with their own network, mount, IPC, UTS and PID
// namespaces on two bridged networks.  Link `qvlab`.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "qvtest/testsupport.h"

namespace qvlab {

class Lab {
  public:
    // Starts a lab of `nodes` nodes (1 to 250); ok() tells whether it came up.
    explicit Lab(int nodes);
    // Kills every node and removes the bridges; whatever ran on them ends.
    // Each sanitizer report a node's daemons left (also of a node killed
    // before) fails the running test and is then removed.
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    int nodes() const { return nodes_; }

    // Runs argv on node k to its end.
    qvtest::RunResult run(int k, const std::vector<std::string>& argv,
                          const qvtest::RunOptions& options = {});
    // Starts argv on node k in the background, standard output and error to
    // `log` (a path in the test's own file tree; /dev/null when empty); the
    // local process id of its runner (it ends when the program or the node
    // ends), -1 on failure.
    pid_t spawn(int k, const std::vector<std::string>& argv, const std::string& log = "");
    // Takes node k's link on network net (0 or 1) down, or up again.
    bool cut(int k, int net);
    bool restore(int k, int net);
    // Kills node k and everything on it; makes it anew (fresh private
    // directories, same addresses).
    bool kill(int k);
    bool revive(int k);
    // A path of node k's private file tree as the test sees it
    // ("/proc/PID/root" + path): its sockets and files can be reached.
    std::string path(int k, const std::string& p) const;
    // Node k's address on network net: 10.61.net.k.
    static std::string address(int net, int k);
    // The sanitizer reports the nodes' daemons left so far ("nodeK/FILE:\n"
    // and the report), in name order.
    std::vector<std::string> reports() const;

  private:
    qvtest::RunResult lab(const std::vector<std::string>& args);
    int nodes_;
    bool ok_ = false;
    std::string error_;
};

// A fixture that starts a lab of nodes() nodes for each test.
class LabTest : public ::testing::Test {
  protected:
    virtual int nodes() const { return 3; }
    void SetUp() override {
        lab = std::make_unique<Lab>(nodes());
        ASSERT_TRUE(lab->ok()) << lab->error();
    }
    void TearDown() override { lab.reset(); }
    std::unique_ptr<Lab> lab;
};

}  // namespace qvlab
