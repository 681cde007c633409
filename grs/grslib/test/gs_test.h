// What the group-services tests share: gssimd started for a test, its
// control channel, and gsclient processes driven over pipes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hbsim/control.h"
#include "qvtest/testsupport.h"

namespace gstest {

// The daemon socket of cluster mode outside a cluster, and its control channel.
inline const std::string kSocket = "/var/qv/IW/soc/qvhags/qvhagsdsocket";
inline const std::string kControl = kSocket + ".ctl";

// One node with adapters on two networks (six adapters in all).
inline const char* kDescription =
    "max_nodes 4\nadapters_per_node 2\nheartbeat off\ngsport 12348\n"
    "network 0 qvnet0 ether\nnetwork 1 qvnet1 ether\n"
    "node 1 node1\nnode 2 node2\nnode 3 node3\n"
    "adapter 1 0 10.61.0.1 ether\nadapter 1 1 10.61.1.1 ether\n"
    "adapter 2 0 10.61.0.2 ether\nadapter 2 1 10.61.1.2 ether\n"
    "adapter 3 0 10.61.0.3 ether\nadapter 3 1 10.61.1.3 ether\n";

// gssimd on this (sandbox) machine as node 1, stopped with the object.
class Sim {
  public:
    explicit Sim(const std::vector<std::string>& extra = {}) : extra_(extra) { start(); }
    ~Sim() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Started (again, once it has ended) with the same options.
    void start() {
        std::ofstream("/tmp/gs.desc") << kDescription;
        std::vector<std::string> argv = {
            "env", "QV_TIME_SCALE=0.1", qvtest::bin("gssimd"), "-m", "/tmp/gs.desc", "-n", "1"};
        argv.insert(argv.end(), extra_.begin(), extra_.end());
        pid_ = qvtest::start_logged(argv, "/tmp/gssimd.log");
        ok_ = pid_ > 0 && qvtest::eventually([&] { return ctl.alive(); });
    }
    // The exit status once the daemon has ended by itself; -1 while it runs.
    int ended() {
        int status = 0;
        if (pid_ <= 0) return -1;
        if (!qvtest::eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    // The request log lines that contain `text`.
    std::vector<std::string> log(const std::string& text) {
        std::vector<std::string> out;
        for (const auto& l : ctl.lines("log"))
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    // The body length the log gives for the first request containing text.
    int length_of(const std::string& text) {
        for (const auto& l : log(text)) {
            std::istringstream in(l);
            std::string time, type, length;
            in >> time >> type >> length;
            return std::stoi(length);
        }
        return -1;
    }
    hbsim::Control ctl{kControl};

  private:
    std::vector<std::string> extra_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// A gsclient process: commands in, lines out.
class Client {
  public:
    // `runner`: what runs gsclient (as "tools/lab run K").
    // `program`: a test client speaking the same line protocol.
    explicit Client(const std::vector<std::string>& env = {},
                    const std::vector<std::string>& runner = {},
                    const std::vector<std::string>& program = {}) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<std::string> argv = runner;
            if (program.empty())
                argv.push_back(qvtest::bin("gsclient"));
            else
                argv.insert(argv.end(), program.begin(), program.end());
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Client() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(static_cast<ssize_t>(l.size()), write(to_, l.data(), l.size()));
    }
    // The next line that starts with `prefix` (others are kept for later);
    // "" after `ms` without one.
    std::string expect(const std::string& prefix, int ms = 60000) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->rfind(prefix, 0) == 0) {
                std::string l = *it;
                kept_.erase(it);
                return l;
            }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (l.rfind(prefix, 0) == 0) return l;
                kept_.push_back(l);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char b[4096];
            const ssize_t n = read(from_, b, sizeof b);
            if (n <= 0) return "";
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    // Sends a command and returns its result line.
    std::string run(const std::string& line) {
        send(line);
        const auto sp = line.find(' ');
        return expect(line.substr(0, sp) + " rc=");
    }
    // Every kept or arriving line that starts with prefix within ms.
    int count(const std::string& prefix, int ms) {
        int n = 0;
        while (!expect(prefix, ms).empty()) ++n;
        return n;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
    std::vector<std::string> kept_;
};

inline bool has(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
}

// Bodies of raw notifications for the control channel's push and stall, in
// the host's byte order as the daemon sends them.
inline std::string hexs(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}
struct Body {
    std::vector<uint8_t> b;
    Body& u32(uint32_t v) { return bytes(&v, sizeof v); }
    Body& u16(uint16_t v) { return bytes(&v, sizeof v); }
    Body& bytes(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    Body& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

}  // namespace gstest
