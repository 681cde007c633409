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

#include "qvtest/testsupport.h"

namespace qvtest {

inline const char* const kTraceFile = "/var/vyt/log/vnmtrace.txt";
inline const char* const kConfigFile = "/opt/vyt/data/jotterd.config";

// Waits until the file has at least n lines (or the deadline has passed).
inline std::vector<std::string> wait_lines(size_t n, const std::string& path = kTraceFile) {
    std::vector<std::string> lines;
    eventually([&] {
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

class Jotterd {
  public:
    // Starts jotterd in the foreground with the delays scaled down; with
    // max_files its descriptors are limited to that many, with output its
    // standard output and error go to that file.  Without `header` the
    // trace file is not waited for (it may be one the daemon cannot open).
    // With `preload` that library is preloaded into the daemon.
    explicit Jotterd(const char* scale = "0.01", rlim_t max_files = 0, const char* output = nullptr,
                     bool header = true, const char* preload = nullptr) {
        const std::string preload_options = preload != nullptr ? asan_options_for_preload() : "";
        mkdir("/var/vyt/log", 0755);
        mkdir("/opt/vyt/data", 0755);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("QV_TIME_SCALE", scale, 1);
            if (preload != nullptr) {
                setenv("LD_PRELOAD", preload, 1);
                setenv("ASAN_OPTIONS", preload_options.c_str(), 1);
            }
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
        eventually([] { return port_accepts(5555); });
        if (header) wait_lines(2);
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
