// Starts jotterd inside the test's sandbox and reads its trace file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

inline const char* const kTraceFile = "/var/vyt/log/vnmtrace.txt";
inline const char* const kConfigFile = "/opt/vyt/data/jotterd.config";

// How long a test waits for the daemon to become ready or to write a line:
// generous, so that a loaded machine never fails a test that would pass.
inline constexpr std::chrono::seconds kDeadline{60};

// Polls until the condition holds or the deadline has passed; returns the
// last result.
template <class Pred>
bool wait_until(Pred ready, std::chrono::steady_clock::duration limit = kDeadline) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Waits until the file has at least n lines (or the deadline has passed).
inline std::vector<std::string> wait_lines(size_t n, const std::string& path = kTraceFile) {
    std::vector<std::string> lines;
    wait_until([&] {
        lines = read_lines(path);
        return lines.size() >= n;
    });
    return lines;
}

// The part of a trace line after the log_time column (which is the daemon's clock).
inline std::string after_log_time(const std::string& line) {
    size_t a = line.find(' ');
    size_t b = line.find(' ', a + 1);
    return line.substr(0, a) + " " + line.substr(b + 1);
}

inline bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

class Jotterd {
  public:
    // Starts jotterd in the foreground with the delays scaled down; with
    // max_files its descriptors are limited to that many, with output its
    // standard output and error go to that file.
    explicit Jotterd(const char* scale = "0.01", rlim_t max_files = 0,
                     const char* output = nullptr) {
        mkdir("/var/vyt/log", 0755);
        mkdir("/opt/vyt/data", 0755);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("QV_TIME_SCALE", scale, 1);
            if (max_files != 0) {
                rlimit lim{max_files, max_files};
                if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
            }
            if (output != nullptr) {
                int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
                close(fd);
            }
            execl(QV_BIN_DIR "/jotterd", "jotterd", static_cast<char*>(nullptr));
            _exit(127);
        }
        wait_until([] { return port_open(5555); });
        wait_lines(2);  // the header
    }
    ~Jotterd() { stop(); }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

}  // namespace qvtest
