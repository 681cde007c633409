// Starts jotterd inside the test's sandbox and reads its trace file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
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

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Waits until the file has at least n lines (or the time is up).
inline std::vector<std::string> wait_lines(size_t n, const std::string& path = kTraceFile,
                                           int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<std::string> lines;
    do {
        lines = read_lines(path);
        if (lines.size() >= n) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return lines;
}

// Waits for n lines, then gives the daemon a moment to write any line too
// many, and returns all the file holds.
inline std::vector<std::string> settled_lines(size_t n, const std::string& path = kTraceFile) {
    wait_lines(n, path);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return read_lines(path);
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
    // Starts jotterd in the foreground with the delays scaled down.
    explicit Jotterd(const char* scale = "0.01") {
        mkdir("/var/vyt/log", 0755);
        mkdir("/opt/vyt/data", 0755);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("QV_TIME_SCALE", scale, 1);
            execl(QV_BIN_DIR "/jotterd", "jotterd", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !port_open(5555); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
