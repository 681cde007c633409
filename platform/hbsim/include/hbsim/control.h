// The client of hbsimd's control channel, for tests (header only; link the
// CMake target `hbsimctl`).  One command per line; the answer is "ok ..." or
// "error ..."; "log", "clients" and "state" answer "ok N" and N lines.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace hbsim {

class Control {
  public:
    explicit Control(std::string path = "/var/ha/soc/hats/server_socket.ctl")
        : path_(std::move(path)) {}
    ~Control() { disconnect(); }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Sends one command; the answer's first line (without its newline), or
    // "error ..." when the channel cannot be reached.
    std::string command(const std::string& line) {
        std::vector<std::string> more;
        return exchange(line, more, false);
    }
    // Sends a command that answers "ok N" and N lines; the lines.
    std::vector<std::string> lines(const std::string& line) {
        std::vector<std::string> more;
        const std::string first = exchange(line, more, true);
        if (first.rfind("ok", 0) != 0) return {first};
        return more;
    }
    // Whether the daemon answers on its control channel now.
    bool alive() {
        const auto l = lines("state");
        return !l.empty() && l[0].rfind("local ", 0) == 0;
    }

  private:
    bool connect_() {
        if (fd_ >= 0) return true;
        sockaddr_un a{};
        if (path_.size() >= sizeof a.sun_path) return false;
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            disconnect();
            return false;
        }
        return true;
    }
    void disconnect() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        buf_.clear();
    }
    bool read_line(std::string& line) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char b[4096];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0) return false;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    std::string exchange(const std::string& line, std::vector<std::string>& more, bool counted) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!connect_()) return "error control channel " + path_ + " not reachable";
            const std::string out = line + "\n";
            std::string first;
            if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(out.size()) &&
                read_line(first)) {
                if (counted && first.rfind("ok ", 0) == 0) {
                    const long n = std::strtol(first.c_str() + 3, nullptr, 10);
                    for (long i = 0; i < n; ++i) {
                        std::string l;
                        if (!read_line(l)) break;
                        more.push_back(l);
                    }
                }
                return first;
            }
            disconnect();  // a daemon that restarted: connect again once
        }
        return "error no answer on " + path_;
    }

    std::string path_;
    int fd_ = -1;
    std::string buf_;
};

}  // namespace hbsim
