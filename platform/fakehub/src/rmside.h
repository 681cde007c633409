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
    std::vector<std::string> full_;   // ... and their catalogues and numbers
};

}  // namespace fakehub
