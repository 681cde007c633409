// What the lab tests around hostauthd share: a node's daemon started and
// waited for until its server socket accepts, and hba_client's requests
// with their answers as fields.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qvlab/lab.h"

namespace hbalab {

inline constexpr const char* kServer = "/var/qv/IW/soc/qvcas/server/.quorvantelmisadrupo";

// An answer of hba_client: one "name value" line per field.
struct Reply {
    std::map<std::string, std::string> f;
    std::string operator[](const std::string& k) const {
        auto i = f.find(k);
        return i == f.end() ? "" : i->second;
    }
    int status() const { return f.count("status") ? std::stoi(f.at("status")) : -1; }
};

inline Reply ParseReply(const std::string& out) {
    Reply r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t sp = line.find(' ');
        r.f[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return r;
}

// hba_client req with `args` on node k; the client itself must succeed.
inline Reply Request(qvlab::Lab& lab, int k, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {qvtest::bin("hba_client"), "req"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = lab.run(k, argv);
    Reply out = ParseReply(r.out);
    EXPECT_EQ("0", out["rc"]) << r.out << r.err;
    return out;
}

inline bool Accepts(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    bool ok = false;
    if (path.size() < sizeof a.sun_path) {
        std::strcpy(a.sun_path, path.c_str());
        ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    close(fd);
    return ok;
}

// Starts the daemon `argv` on node k, its output to `log`, and waits until
// its server socket accepts: the local runner's pid, or -1 (with a failure
// that shows the log).
inline pid_t StartDaemon(qvlab::Lab& lab, int k, const std::vector<std::string>& argv,
                         const std::string& log) {
    const pid_t runner = lab.spawn(k, argv, log);
    EXPECT_GT(runner, 0) << "node" << k;
    if (runner <= 0) return -1;
    const std::string sock = lab.path(k, kServer);
    const bool up = qvtest::eventually([&] { return Accepts(sock); });
    EXPECT_TRUE(up) << "node" << k << " " << sock << "\n" << qvtest::slurp(log);
    return up ? runner : -1;
}

}  // namespace hbalab
