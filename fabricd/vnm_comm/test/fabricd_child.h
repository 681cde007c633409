// The fabricd program run as a child process of a test, against the
// hardware-server simulator in the test's process, and another console
// that only registers with that simulator.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_test_util.h"
#include "hwsim/packet.h"
#include "hwsim/simulator.h"
#include "vnm_test_util.h"

inline constexpr const char* FABRICD = QV_BIN_DIR "/fabricd";
inline constexpr const char* LOG_DIR = "/var/vyt/log";
inline constexpr const char* XLOG = "/tmp/xlog.txt";
inline constexpr uint16_t HWSERVER = 8877;

// The fabricd program as a child process.
class Daemon {
  public:
    Daemon() = default;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() { kill_now(); }

    void start(const std::vector<std::string>& args, const std::string& scale = "0.01") {
        std::vector<std::string> argv_s{FABRICD};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<std::string> env_s;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv(*e);
            if (kv.rfind("QV_TIME_SCALE=", 0) != 0 && kv.rfind("XLOG_STANDIN", 0) != 0)
                env_s.push_back(kv);
        }
        env_s.push_back("QV_TIME_SCALE=" + scale);
        env_s.push_back(std::string("XLOG_STANDIN_FILE=") + XLOG);
        std::vector<char*> argv, envp;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        output = "/tmp/fabricd." + std::to_string(++serial) + ".out";
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::chdir(LOG_DIR);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (out >= 0) ::close(out);
        ASSERT_GT(pid, 0);
    }

    // The exit status, or nothing when the process still runs after `limit`
    // (or ended by a signal: then -signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = PATIENCE) {
        if (pid <= 0) return status;
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                pid = -1;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                return status;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void signal(int sig) {
        if (pid > 0) ::kill(pid, sig);
    }

    bool running() { return pid > 0 && !wait_exit(std::chrono::milliseconds(0)).has_value(); }

    void kill_now() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int st = 0;
        ::waitpid(pid, &st, 0);
        pid = -1;
    }

    // What the process wrote on its standard output and error.
    std::string out_text() const { return output.empty() ? std::string() : slurp(output); }

    pid_t pid = -1;
    std::optional<int> status;

  private:
    std::string output;
    static inline int serial = 0;
};

// Another console speaking to the hardware server: only registers.
class OtherConsole {
  public:
    ~OtherConsole() { close(); }

    ::testing::AssertionResult register_as(uint32_t ip) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(HWSERVER);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return ::testing::AssertionFailure() << "connect: " << std::strerror(errno);
        hwsim::Packet p;
        p.hdr.major = hwsim::kRegistration;
        p.hdr.minor = 0x31;
        for (uint32_t w : {ip, 1000u, 0u})
            for (int i = 0; i < 4; ++i) p.payload.push_back(static_cast<uint8_t>(w >> (8 * i)));
        auto bytes = p.wire();
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return ::testing::AssertionFailure() << "write: " << std::strerror(errno);
        return ::testing::AssertionSuccess();
    }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

  private:
    int fd = -1;
};

inline constexpr const char* INIT_LOG = "/var/vyt/log/VNM_Init.log";
inline constexpr const char* TO_PROCESS_SMAS = "VNM_Init state change DISCOVERY -> PROCESS_SMAS";

// How many lines of a file hold `part`.
inline size_t count_in(const std::string& path, const std::string& part) {
    std::istringstream in(slurp(path));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
}
inline size_t count_init(const std::string& part) { return count_in(INIT_LOG, part); }

inline constexpr const char* ROUTE_LOG = "/var/vyt/log/VNM_Route.log";
// Lines of a file that hold both parts.
inline size_t count_both(const std::string& path, const std::string& a, const std::string& b) {
    std::istringstream in(slurp(path));
    size_t n = 0;
    for (std::string l; std::getline(in, l);)
        n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    return n;
}
// The lines of a file that hold both parts, for a failure's message.
inline std::string lines_both(const std::string& path, const std::string& a, const std::string& b) {
    std::istringstream in(slurp(path));
    std::string out;
    for (std::string l; std::getline(in, l);)
        if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) out += l + "\n";
    return out;
}
inline bool wait_init(const std::string& part, size_t times = 1) {
    return eventually([&] { return count_init(part) >= times; });
}

// An empty log directory and event log before a daemon starts, and the
// data directory of an installed console (the VPD database).
inline void fresh_logs() {
    std::error_code ec;
    std::filesystem::create_directories("/opt/vyt/data", ec);
    std::filesystem::create_directories(LOG_DIR, ec);
    for (const auto& e : std::filesystem::directory_iterator(LOG_DIR))
        std::filesystem::remove_all(e.path(), ec);
    std::filesystem::remove(XLOG, ec);
}

// Ends a child; a sanitized build reports its findings on its output.
inline void end_child(Daemon& d) {
    d.kill_now();
    std::string out = d.out_text();
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

// A simulator serving a scenario (its text) on the hardware server's port,
// started; null with the reason in *err when the text does not parse or the
// port is taken.
inline std::unique_ptr<hwsim::Simulator> simulator_on(const std::string& scenario,
                                                      std::string* err) {
    std::istringstream in(scenario);
    auto scn = hwsim::Scenario::parse(in, err);
    if (!scn) return nullptr;
    auto sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
    if (sim->listen(HWSERVER) != HWSERVER) {
        *err = "the hardware server's port is taken";
        return nullptr;
    }
    sim->start();
    return sim;
}
