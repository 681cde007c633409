// A small heartbeat daemon inside the test process: it listens on a socket
// path, makes the shared segments and the semaphore set under that path's
// keys, answers the configuration request and records every other request,
// and sends whatever frame a test hands it.  Its codec is written here from
// the wire layout, apart from the library's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hbtest {

struct Adapter {
    uint32_t number;
    std::string address;  // dotted IPv4
    int16_t network;
    std::string type;
};

struct Network {
    std::string name, type;
};

struct Config {
    int16_t local_node = 0;
    int max_nodes = 0;
    int per_node = 0;
    std::vector<Adapter> adapters;
    std::vector<Network> networks;
};

// The body of a configuration message (kind 0 or 9).
std::vector<uint8_t> encode_config(const Config& c);

// A reply or notification frame body: the 108-byte head and `message`.
struct Reply {
    int32_t kind = 0;
    uint32_t leader_id[2] = {0, 0};
    uint32_t group_id[2] = {0, 0};
    int32_t group_status = 0;
    std::string subscription_name;
    int32_t value = 0;
    std::string ffdc_id;
    uint32_t sequence = 0;
    std::vector<uint8_t> message;
};
std::vector<uint8_t> encode_reply(const Reply& r);

struct Request {
    int32_t kind = 0;
    int32_t len = 0;
    int32_t pid = 0;
    std::vector<uint8_t> frame;  // the whole body, head included
    const uint8_t* data() const { return frame.data() + 76; }
};

uint32_t ip(const std::string& dotted);

class FakeDaemon {
  public:
    FakeDaemon(std::string path, Config config, uint32_t route_nodes);
    ~FakeDaemon();

    // Called for each request other than the configuration request, on the
    // daemon's thread; it may answer through send().
    void on_request(std::function<void(const Request&)> f);
    // Sends a frame body (the length is put in front) to the connected client.
    void send(const std::vector<uint8_t>& body);
    // Sends raw bytes as they are.
    void send_raw(const std::vector<uint8_t>& bytes);
    // Waits until `n` requests (other than the configuration requests) have
    // arrived; all of them.
    std::vector<Request> wait_requests(size_t n);
    int config_requests() const { return config_requests_; }
    void set_config(Config c);
    void close_client();

    // Shared memory, written as the daemon would.
    void set_sequence(uint32_t seq);
    void set_route(int node, uint32_t seq, uint16_t hops, uint16_t nonip,
                   const std::vector<uint32_t>& addrs);
    unsigned char* security() { return sec_; }
    int semaphores() const { return sem_; }

  private:
    void serve();
    std::string path_;
    Config config_;
    int listen_fd_ = -1;
    std::atomic<int> client_fd_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
    std::function<void(const Request&)> handler_;
    std::atomic<int> config_requests_{0};
    int shm_[3] = {-1, -1, -1};
    int sem_ = -1;
    unsigned char* g_ = nullptr;
    unsigned char* h_ = nullptr;
    unsigned char* sec_ = nullptr;
    uint32_t route_nodes_;
};

}  // namespace hbtest
