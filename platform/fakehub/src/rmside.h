// The fake hub's resource-manager side: it takes the announcements of
// resource managers on the rendezvous sockets, connects to the ones it is
// told about, identifies itself, hands over a shared-memory segment, sends
// command groups and notifications on request and writes down every packet
// it is sent as one stable text line.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakehub/hub_side.h"

namespace fakehub {

struct RmOptions {
    std::map<uint16_t, std::string> managers;  // resource-manager id -> name
    std::vector<std::string> dcm;              // also listen on "dcm.<name>"
    std::string groups;                        // command-group file (README)
};

// One command group of the group file.
struct RmGroup {
    uint8_t flags = 0;
    std::vector<hubside::Tgt> targets;
    std::vector<hubside::Bytes> commands;
};

// Reads the group file; false with the reason and its line.
bool load_rm_groups(const std::string& path, std::map<std::string, RmGroup>& out, std::string& why);

class RmSide {
  public:
    explicit RmSide(RmOptions o);
    ~RmSide();

    bool open(std::string& why);
    void stop();
    // A control request whose first word starts with "rm-": the answer's
    // data lines, then "ok" or "error REASON".
    std::string control(const std::vector<std::string>& w);

    // The relay: sends one command group (the commands on target `t`) to
    // the connected manager `manager` and waits for the final response of
    // every command; their packets, or false with the reason.
    bool request(const std::string& manager, const hubside::Tgt& t,
                 const std::vector<hubside::Bytes>& cmds, std::vector<hubside::Bytes>& rsps,
                 std::string& why);
    // Binds class `cls` (bind RCCP) unless this connection has bound it.
    bool bind_class(const std::string& manager, uint16_t cls, std::string& why);
    // The RCP token of the resource with the 20-byte handle `h` of class
    // `cls`, bound (bind RCP) unless this connection has bound it.
    bool bind_resource(const std::string& manager, uint16_t cls, const hubside::Bytes& h,
                       uint32_t& token, std::string& why);
    // Handles that a relayed enumeration returned, and their class ids.
    void learn(const hubside::Bytes& h, uint16_t cls);
    bool learned(const hubside::Bytes& h, uint16_t& cls);

  private:
    struct Announcement {
        std::string socket;
        uint16_t id = 0, version = 0;
    };

    void accept_loop();
    void take_announcement(int lfd, const std::string& label);
    bool connect_manager(const std::string& name, std::string& why);
    void read_loop(int fd);
    bool send_packets(const std::vector<hubside::Bytes>& pkts);
    void drop();

    RmOptions opt_;
    std::map<std::string, RmGroup> groups_;
    std::vector<std::pair<int, std::string>> listeners_;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;

    std::mutex mu_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int conn_ = -1;
    std::thread reader_;
    std::mutex write_mu_;
    int shmid_ = -1;
    uint8_t* seg_ = nullptr;
    std::vector<Announcement> announcements_;
    std::vector<std::string> dump_;
    std::vector<std::string> texts_;  // the same lines with the errors' texts
    // The relay's requests by their group id: the packets so far and the
    // final responses counted.
    struct Wait {
        std::vector<hubside::Bytes> pkts;
        size_t finals = 0;
    };
    std::map<uint32_t, Wait> waits_;
    uint32_t next_request_ = 0x40000000;
    std::string conn_name_;
    uint64_t conn_gen_ = 0;  // connections that ended
    std::mutex bind_mu_;     // one bind of a class or a resource at a time
    std::map<uint16_t, bool> bound_classes_;
    std::map<hubside::Bytes, uint32_t> tokens_;
    std::map<hubside::Bytes, uint16_t> learned_;
};

}  // namespace fakehub
