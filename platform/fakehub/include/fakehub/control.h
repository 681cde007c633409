// Client of the fake hub's control channel, for tests (header only).
//
//   pid_t hub = fakehub::start_hub(qvtest::bin("fakehubd"), {"-s", scenario});
//   fakehub::Control ctl;                  // "/var/qv/fakehub.ctl"
//   ... the client under test talks to "/var/qv/IW/soc/mc/clsrv" ...
//   ASSERT_TRUE(ctl.wait_records(1));
//   auto groups = ctl.records();           // byte for byte, with session and time
//   ctl.fault(groups[0].session, "bad_magic");   // the next message it sends
//   ctl.push(groups[0].session, "event1");       // an unsolicited response group
//   fakehub::stop_hub(hub);
//
// Every call returns false when the hub refused the request or could not be
// reached; error() tells why.  The request lines are in the README.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fakehub {

inline constexpr const char* kControlPath = "/var/qv/fakehub.ctl";

struct RecordedGroup {
    uint64_t index = 0;
    int session = 0;
    int64_t sec = 0;
    int32_t usec = 0;
    uint32_t sig_bytes = 0;      // signature blocks in front of the group
    std::vector<uint8_t> bytes;  // as received, signature blocks included
    std::vector<uint8_t> group() const {
        return std::vector<uint8_t>(bytes.begin() + sig_bytes, bytes.end());
    }
};

struct SessionInfo {
    int id = 0;
    bool tcp = false;
    bool open = false;
    uint64_t groups = 0;
};

class Control {
  public:
    explicit Control(std::string path = kControlPath) : path_(std::move(path)) {}
    ~Control() {
        if (fd_ >= 0) ::close(fd_);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Connects, waiting up to `patience` for the hub to listen.
    bool connect(std::chrono::milliseconds patience = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + patience;
        for (auto pause = std::chrono::milliseconds(2);;
             pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
            if (fd_ >= 0) return true;
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd_ = fd;
                return true;
            }
            if (fd >= 0) ::close(fd);
            if (std::chrono::steady_clock::now() >= end) return fail("cannot connect to " + path_);
            std::this_thread::sleep_for(pause);
        }
    }

    // One request line; the data lines of the answer go to `lines`.
    bool request(const std::string& line, std::vector<std::string>* lines = nullptr) {
        if (!connect()) return false;
        const std::string out = line + "\n";
        for (size_t at = 0; at < out.size();) {
            const ssize_t w = send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return fail("hub gone");
            at += static_cast<size_t>(w);
        }
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl == std::string::npos) {
                char chunk[65536];
                const ssize_t n = read(fd_, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return fail("hub gone");
                buf_.append(chunk, static_cast<size_t>(n));
                continue;
            }
            std::string l = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            if (l == "ok") return true;
            if (l.rfind("error ", 0) == 0) return fail(l.substr(6));
            if (lines) lines->push_back(std::move(l));
        }
    }

    std::vector<SessionInfo> sessions() {
        std::vector<std::string> lines;
        std::vector<SessionInfo> v;
        if (!request("sessions", &lines)) return v;
        for (const auto& l : lines) {
            std::istringstream in(l);
            std::string word, kind, state, groups;
            SessionInfo s;
            in >> word >> s.id >> kind >> state >> groups;
            s.tcp = kind == "tcp";
            s.open = state == "open";
            s.groups = std::stoull(groups.substr(groups.find('=') + 1));
            v.push_back(s);
        }
        return v;
    }

    // The command groups received, from the index `from` on.
    std::vector<RecordedGroup> records(size_t from = 0) {
        std::vector<std::string> lines;
        std::vector<RecordedGroup> v;
        if (!request("records " + std::to_string(from), &lines)) return v;
        for (const auto& l : lines) {
            RecordedGroup r;
            std::istringstream in(l);
            std::string word, session, time, sig, bytes;
            in >> word >> r.index >> session >> time >> sig >> bytes;
            r.session = std::stoi(value(session));
            const std::string t = value(time);
            r.sec = std::stoll(t.substr(0, t.find('.')));
            r.usec = std::stoi(t.substr(t.find('.') + 1));
            r.sig_bytes = static_cast<uint32_t>(std::stoul(value(sig)));
            const std::string hex = value(bytes);
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                r.bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            v.push_back(std::move(r));
        }
        return v;
    }

    bool wait_records(size_t n, int ms = 60000) {
        return request("wait-records " + std::to_string(n) + " " + std::to_string(ms));
    }
    bool wait_sessions(size_t n, int ms = 60000) {
        return request("wait-sessions " + std::to_string(n) + " " + std::to_string(ms));
    }
    bool wait_closed(int session, int ms = 60000) {
        return request("wait-closed " + std::to_string(session) + " " + std::to_string(ms));
    }
    // session -1: every session ("always" then also those still to come).
    bool fault(int session, const std::string& name, bool always = false) {
        return request("fault " + id(session) + " " + name + (always ? " always" : ""));
    }
    bool clear(int session) { return request("clear " + id(session)); }
    bool push(int session, const std::string& block) {
        return request("push " + id(session) + " " + block);
    }
    bool push_raw(int session, const std::vector<uint8_t>& bytes) {
        static const char* d = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : bytes) hex += d[b >> 4], hex += d[b & 15];
        return request("push-raw " + id(session) + " " + hex);
    }
    bool close(int session) { return request("close " + id(session)); }
    bool seq(int session, uint32_t next) {
        return request("seq " + id(session) + " " + std::to_string(next));
    }
    bool order(int session, bool big) {
        return request("order " + id(session) + (big ? " big" : " little"));
    }
    bool stop() { return request("stop"); }

    // The manager's next packet after the `seen` ones, as "rm-dump" shows it
    // (`detail` "", "texts" or "full"); `seen` counts it.  "" when none comes.
    std::string next_dump(size_t& seen, const std::string& detail = "") {
        std::vector<std::string> lines;
        const std::string how = detail.empty() ? "" : " " + detail;
        if (!request("rm-wait-dump " + std::to_string(seen + 1)) ||
            !request("rm-dump " + std::to_string(seen) + how, &lines) || lines.empty())
            return "";
        ++seen;
        return lines[0];
    }
    // The groups run, then the manager's answer in full detail ("(none)" and
    // why when none comes).
    std::string run_answer(const std::string& groups, size_t& seen) {
        if (!request("rm-run " + groups)) return "(none) " + error_;
        const std::string a = next_dump(seen, "full");
        return a.empty() ? "(none) " + error_ : a;
    }

    const std::string& error() const { return error_; }

  private:
    static std::string id(int session) { return session < 0 ? "*" : std::to_string(session); }
    static std::string value(const std::string& kv) { return kv.substr(kv.find('=') + 1); }
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }

    std::string path_;
    int fd_ = -1;
    std::string buf_;
    std::string error_;
};

// A resource handle as reslister prints it ("0x6000 0xffff 0x... ...", in
// quotes or braces) as the five handle words of a group's items: the
// header word (its two halves joined) and the four id words.
inline std::string handle_items(const std::string& printed) {
    std::string text = printed;
    for (char& c : text)
        if (c == '"' || c == '\n' || c == '{' || c == '}' || c == ',') c = ' ';
    std::istringstream in(text);
    unsigned long w[6] = {};
    for (unsigned long& x : w) in >> std::hex >> x;
    char items[160];
    std::snprintf(items, sizeof items, "u32:0x%lx u32:0x%lx u32:0x%lx u32:0x%lx u32:0x%lx",
                  w[0] | (w[1] << 16), w[2], w[3], w[4], w[5]);
    return items;
}

// Starts the hub as a child (argv[0] the program) and waits until its
// control channel answers; its process id, or -1.
inline pid_t start_hub(const std::string& program, const std::vector<std::string>& args = {},
                       const std::string& control = kControlPath) {
    unlink(control.c_str());
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    Control c(control);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
        if (c.connect(std::chrono::milliseconds(100)) && c.request("sessions")) return pid;
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid || std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
    }
}

// Stops a hub that start_hub started; whether it ended by itself.
inline bool stop_hub(pid_t pid) {
    if (pid <= 0) return false;
    kill(pid, SIGTERM);
    int st = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return false;
}

}  // namespace fakehub
