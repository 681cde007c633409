// What the tests that run the cluster services on lab nodes share: files of
// a node's own tree, a subsystem controller of the node's own, and
// subsystem definitions (the controller's object database is the
// sandbox's, shared by the nodes).  Header only, for sandbox tests that
// link `qvlab`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvlab/lab.h"
#include "qvtest/testsupport.h"

namespace qvlab {

// A file of node k's own tree, its directories made.
inline void put(Lab& lab, int k, const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(lab.path(k, path)).parent_path());
    std::ofstream(lab.path(k, path), std::ios::binary) << text;
}

// The subsystem controller as a daemon of node k (a daemon checks its
// parent), up once it answers.
inline bool start_controller(Lab& lab, int k) {
    if (lab.run(k, {"setsid", "-f", qvtest::bin("subsysmaster")}).status != 0) return false;
    return qvtest::eventually(
        [&] {
            return lab.run(k, {qvtest::bin("subsysls"), "-a"}).status == 0;
        },
        std::chrono::seconds(60));
}

// A subsystem definition (subsysadd with `args`) made from node k; one the
// sandbox already holds counts as made.
inline bool add_subsystem(Lab& lab, int k, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {qvtest::bin("subsysadd")};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = lab.run(k, argv);
    const bool ok = r.status == 0 || (r.out + r.err).find("already on file") != std::string::npos;
    EXPECT_TRUE(ok) << r.out << r.err;
    return ok;
}

}  // namespace qvlab
