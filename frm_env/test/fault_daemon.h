// framefaultd as a child of a test, against the simulator in the test's
// process on 8877, with the event log's stand-in file; and that file's
// entries read back.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qvtest/testsupport.h"

namespace fftest {

inline constexpr const char* kDaemon = QV_BIN_DIR "/framefaultd";
inline constexpr const char* kDebugLog = "/var/vyt/log/framefaultd.log";
inline constexpr const char* kEventLog = "/tmp/eventlog.txt";

class FaultDaemon {
  public:
    FaultDaemon() = default;
    // Two copies would hold one pid, and both would signal it and wait for it.
    FaultDaemon(const FaultDaemon&) = delete;
    FaultDaemon& operator=(const FaultDaemon&) = delete;
    ~FaultDaemon() { stop(); }

    // Starts it with QV_TIME_SCALE `scale` (its 30 s retries) and `env`
    // added; false when it could not be started.
    bool start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
               const std::string& scale = "0.001") {
        std::vector<std::string> argv_s{kDaemon};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<std::string> env_s;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv(*e);
            // Inherited settings are dropped so that the ones added below are not second entries
            // of the same name. The second test is by prefix and so also removes
            // XLOG_STANDIN_FILE.
            if (kv.rfind("QV_TIME_SCALE=", 0) != 0 && kv.rfind("XLOG_STANDIN", 0) != 0)
                env_s.push_back(kv);
        }
        env_s.push_back("QV_TIME_SCALE=" + scale);
        env_s.push_back(std::string("XLOG_STANDIN_FILE=") + kEventLog);
        env_s.insert(env_s.end(), env.begin(), env.end());
        std::vector<char*> argv, envp;
        // The pointers lead into argv_s and env_s, so both must be complete by now: another
        // push_back could move the strings.
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The number rises with every start in this process, so a later daemon does not truncate
        // the output of an earlier one.
        output_ = "/tmp/framefaultd." + std::to_string(++serial_) + ".out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // Must follow the open of descriptor 1, which it copies, so that errors land in the same
        // file.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int rc = posix_spawn(&pid_, kDaemon, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawn returns an error number and may leave the pid undefined, hence the reset.
        if (rc != 0) pid_ = -1;
        return pid_ > 0;
    }

    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        // With WNOHANG the call gives 0 while the child lives. When it gives the pid, the child is
        // reaped and the number may be reused, so pid_ is cleared and stop() will not signal it.
        if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }

    // Ends it; what it printed.
    std::string stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            // Waits without a limit for the end, so the output read afterwards is complete.
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        return out();
    }

    std::string out() const { return output_.empty() ? "" : qvtest::slurp(output_); }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::string output_;
    static inline int serial_ = 0;
};

using Bytes = std::vector<uint8_t>;

// One line of the stand-in file: "record options=... type=0x60 user=0x0066
// name="CEC power" blocks=[3:"...",242:"...",80:"...",...]".
struct Entry {
    unsigned options = 0, log_class = 0, type = 0, user = 0;
    std::string name;
    std::vector<std::pair<int, Bytes>> blocks;

    // Takes the first block with this id and gives "" both for a missing and for an empty one;
    // block() tells the two apart.
    std::string text(int id) const {
        for (const auto& [b, bytes] : blocks)
            if (b == id) return std::string(bytes.begin(), bytes.end());
        return "";
    }
    std::optional<Bytes> block(int id) const {
        for (const auto& [b, bytes] : blocks)
            if (b == id) return bytes;
        return std::nullopt;
    }
};

// A quoted text of the stand-in file from `at` (its opening quote); `at`
// moves past the closing quote.
inline Bytes unquote(const std::string& s, size_t& at) {
    Bytes out;
    for (++at; at < s.size() && s[at] != '"'; ++at) {
        // For \x41 the byte 0x41 is stored; the 3 added here and the loop's own step pass the four
        // characters. A backslash not followed by x is kept as it is.
        if (s[at] == '\\' && at + 3 < s.size() && s[at + 1] == 'x') {
            out.push_back(static_cast<uint8_t>(std::stoi(s.substr(at + 2, 2), nullptr, 16)));
            at += 3;
        } else {
            out.push_back(static_cast<uint8_t>(s[at]));
        }
    }
    ++at;
    return out;
}

inline std::vector<Entry> entries(const std::string& path = kEventLog) {
    std::vector<Entry> out;
    for (const std::string& l : qvtest::read_lines(path)) {
        if (l.rfind("record ", 0) != 0) continue;
        Entry e;
        std::sscanf(l.c_str(), "record options=0x%x class=0x%x type=0x%x user=0x%x", &e.options,
                    &e.log_class, &e.type, &e.user);
        size_t at = l.find("name=\"");
        if (at == std::string::npos) continue;
        // Leaves `at` on the opening quote, where unquote() expects it, while the 8 added below
        // pass the whole "blocks=[".
        at += 5;
        const Bytes name = unquote(l, at);
        e.name.assign(name.begin(), name.end());
        at = l.find("blocks=[", at);
        if (at == std::string::npos) continue;
        at += 8;
        while (at < l.size() && l[at] != ']') {
            const size_t colon = l.find(':', at);
            const int id = std::stoi(l.substr(at, colon - at));
            at = colon + 1;
            e.blocks.emplace_back(id, unquote(l, at));
            if (at < l.size() && l[at] == ',') ++at;
        }
        out.push_back(e);
    }
    return out;
}

}  // namespace fftest
