// hbsimd's server: the client socket, the control channel, the heartbeats
// between the nodes and the membership they make, in one poll loop.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "desc.h"
#include "shm.h"
#include "wire.h"

namespace hbsim {

inline constexpr const char* kDefaultSocket = "/var/ha/soc/hats/server_socket";

struct Options {
    std::string description;  // the cluster description file
    std::string socket;       // empty: kDefaultSocket, "." and the domain when one is named
    std::string control;      // empty: the socket path + ".ctl"
    std::string domain;       // overrides the description's domain
    int local_node = -1;      // -1: the node named like this host
};

class Daemon {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Daemon(Options o);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Reads the description, makes the socket, the segments and the control
    // channel; false with `why` when it cannot serve.
    bool open(std::string& why);
    // Serves until stop(); `extra_fd`, when not -1, is polled too and
    // `on_extra` called when it is readable (the subsystem controller's
    // channel).
    void run(int extra_fd = -1, const std::function<void()>& on_extra = {});
    void stop() { stopping_ = true; }
    // Re-reads the description file (the subsystem's refresh).
    bool refresh(std::string& why);
    // Records a request that reached the daemon another way (a
    // subsystem-defined request of the subsystem controller).
    void record(int kind, size_t length, int pid, const std::string& data);
    std::string status_line() const;
    const std::string& socket_path() const { return socket_; }

  private:
    struct Client {
        int id = 0;
        int fd = -1;
        int pid = 0;
        bool configured = false;  // has asked for the configuration
        Bytes in;
        std::deque<uint8_t> out;
        std::map<std::string, Subscription> subs;
    };
    struct CtlClient {
        std::string in, out;
    };
    struct AdapterState {
        bool alive = false;
        uint32_t incarnation = 0;
        Clock::time_point last_seen{};
    };
    struct Events {
        std::vector<uint32_t> adapters_died, adapters_joined;  // adapter numbers
        std::map<uint32_t, uint32_t> died_incarnation;         // incl. the removed bit
        std::map<uint32_t, uint32_t> removed_addr;             // adapters no longer configured
        std::set<int> nodes_died, nodes_joined;
        std::set<int> networks_changed;
        std::string died_ffdc, joined_ffdc;  // failure records of the node events
        bool empty() const { return adapters_died.empty() && adapters_joined.empty(); }
    };

    bool apply_description(Description d, std::string& why);
    bool load_security(const Description& d, std::string& why);
    void open_udp();
    void close_udp();
    void publish_routes();
    void publish_security();

    void accept_client();
    void read_client(Client& c);
    void handle_request(Client& c, const Request& r);
    void send_to(Client& c, const Bytes& body);
    void send_frame(Client& c, const Bytes& framebytes);
    void flush(Client& c);
    void drop(int id);
    void answer(Client& c, int request_kind, Reply r);

    void accept_control();
    void read_control(int fd);
    std::string control(const std::string& line);
    bool build_push(const std::vector<std::string>& w, size_t from, Bytes& out, std::string& why,
                    std::string* to);

    void set_adapter(uint32_t number, bool alive, Events& e);
    void apply_events(Events& e);
    void tick();
    void send_heartbeats();
    void receive_heartbeat(int fd);
    void judge(Clock::time_point now, Events& e);
    void notify(Events e);
    void notify_subscription(Client& c, const Subscription& s, const Events& e, bool initial);
    std::string ffdc_for(const char* what, int node);

    std::set<int> alive_nodes() const;
    std::vector<uint32_t> group_members(int network) const;  // alive adapter numbers
    uint32_t direct_address(int node) const;
    RouteEntry route_entry(int node) const;
    Clock::duration interval() const;

    Options opt_;
    Description desc_;
    std::string socket_, control_;
    int local_ = -1;
    int listen_fd_ = -1, control_fd_ = -1, send_fd_ = -1;
    std::map<int, uint32_t> udp_;                     // descriptor -> local adapter number
    std::map<int, std::unique_ptr<Client>> clients_;  // by id
    std::map<int, CtlClient> ctl_;                    // by descriptor
    int next_id_ = 1;
    Segments seg_;
    uint32_t config_seq_ = 0;
    uint32_t notify_seq_ = 0;
    uint32_t instance_ = 0;
    uint32_t node_group_inc_ = 0;
    std::map<int, uint32_t> net_group_inc_;
    std::map<uint32_t, AdapterState> state_;
    std::map<int, Route> routes_;  // description's routes and the control channel's
    SecurityState sec_;
    std::map<int, int> status_;      // request kind -> reply status, -1 none
    std::map<int, Bytes> scripted_;  // request kind -> next reply frame
    bool heartbeating_ = true;
    bool stopping_ = false;
    Clock::time_point next_beat_{};
    std::deque<std::string> log_;
    std::vector<int> closing_;  // clients to drop once the loop is back
};

}  // namespace hbsim
