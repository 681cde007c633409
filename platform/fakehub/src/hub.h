// The fake hub's server: client sessions on the local socket (and the TCP
// port of "viz"), each answered from the scenario in its own thread, every
// received command group recorded, and the control channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "scenario.h"
#include "secgate/secgate.h"
#include "wire.h"

namespace fakehub {

inline constexpr const char* kLocalSocket = "/var/qv/IW/soc/mc/clsrv";
inline constexpr const char* kControlSocket = "/var/qv/fakehub.ctl";

struct Options {
    std::string scenario;  // empty: every command gets one last response
    std::string control = kControlSocket;
    std::string local = kLocalSocket;
    bool tcp = false;                    // also the TCP port of service "viz"
    bool big = false;                    // answer big-endian whatever the scenario says
    uint64_t max_message = 64ull << 20;  // a longer command group ends its session
    // Control requests starting with "rm-" (the resource-manager side).
    std::function<std::string(const std::vector<std::string>&)> rm_control;
};

struct Record {
    uint64_t index = 0;
    int session = 0;
    int64_t sec = 0;
    int32_t usec = 0;
    uint32_t sig_bytes = 0;  // signature blocks in front of the group
    Bytes bytes;
};

class Hub {
  public:
    Hub(Options o, Scenario s);
    ~Hub();

    // Opens the listeners and the control socket; false with the reason.
    bool open(std::string& why);
    // Serves until stop(); `extra` (a descriptor, its handler) joins the loop.
    void run(int extra_fd = -1, const std::function<void()>& on_extra = {});
    void stop();

  private:
    struct Pending {
        uint32_t source;  // command group id: what interleaving alternates
        Bytes unit;
    };
    struct Session {
        int id = 0;
        int fd = -1;
        bool tcp = false;
        bool open = true;
        uint64_t groups = 0;
        std::mutex write_mu;
        // guarded by the hub's mutex
        std::deque<Fault> once;
        std::set<Fault> always;
        uint32_t send_seq = 1;
        uint8_t version = 16;
        uint32_t last_reg = kNone;
        Order order = Order::little;
        std::vector<Pending> pending;
        std::thread thread;
        // The daemon's side of the session's security (session thread only,
        // but `signing`, which the writer of pushed blocks reads too).
        sec_status_desc st{};
        sec_token_t svc = nullptr, ctx = nullptr;
        bool sec_failed = false;
        std::string sec_routine;
        int sec_rc = 0;
        std::atomic<bool> signing{false};
        bool sign_after_send = false;
        // The handshake as the hub holds a session to it: the version the
        // negotiation agreed (0 before), and an answer after which the hub
        // closes.
        uint8_t agreed = 0;
        bool close_after = false;
    };
    using SessionPtr = std::shared_ptr<Session>;

    void accept_client(int listener, bool tcp);
    void serve(SessionPtr s);
    bool read_message(Session& s, Bytes& msg, uint32_t& sig_bytes);
    // Answers one command of group `g` (its bytes at `grp`); false when the
    // session ended.
    bool answer(const SessionPtr& s, const CommandGroup& g, const uint8_t* grp, const Command& c,
                bool& held);
    Response handshake(Session& s, const CommandGroup& g, const uint8_t* cmd, const Command& c);
    void sec_open(Session& s);
    // Whether fault f applies now (a one-time fault is used up).
    bool take_fault(Session& s, Fault f);
    void sec_close(Session& s);
    bool verify(Session& s, const Bytes& msg, uint32_t sig, const CommandGroup& g);
    // Runs a script for one command (null for a pushed block); false when
    // the session ended.  `held`: the script ended holding its responses.
    bool run_script(const SessionPtr& s, const Script& script, const Command* cmd, bool& held);
    bool send_pending(const SessionPtr& s, bool interleave);
    bool send_units(const SessionPtr& s, std::vector<Bytes> units);
    void close_session(Session& s);
    SessionPtr find(int id);

    // Event notifications of model changes sent to their sessions, each
    // session's in order (model lock held).
    void deliver(const std::vector<std::pair<int, Response>>& notes);
    // "change HANDLE ATTR VALUE [COUNT]": the attribute set through the
    // control channel (COUNT times, a number rising by one each time).
    std::string control_change(const std::vector<std::string>& w);

    void control_client(int fd);
    std::string control(const std::string& line, int fd);

    Options opt_;
    Scenario sc_;
    int unix_fd_ = -1, tcp_fd_ = -1, ctl_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};

    std::mutex model_mu_;  // the resource model (sc_.classes); taken before mu_
    Events events_;        // event registrations (their answers under model_mu_)
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<SessionPtr> sessions_;
    std::vector<Record> records_;
    std::set<Fault> all_always_;  // "fault * NAME always": every session, present and future
    std::map<uint32_t, uint32_t> scope_refusals_;  // scope -> the session information's error
    int next_id_ = 1;
    struct Control {
        int fd;
        std::thread thread;
    };
    std::list<Control> controls_;
};

}  // namespace fakehub
