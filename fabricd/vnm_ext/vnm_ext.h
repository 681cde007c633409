// The external request server: one thread that listens on TCP 9293, admits
// local clients and registered consoles, frames their requests, runs the
// handlers and turns the messages on its task queue into the answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ext_proto.h"
#include "ext_server.h"
#include "io_watch.h"
#include "server_socket.h"

class MSG;

struct ConnectionRecord {
    int fd = -1;
    // Tells this connection from an earlier one on the same socket number:
    // every request queued for it carries the serial, and a later answer is
    // written only while the record with both still exists.
    uint32_t serial = 0;
    ext::RequestReader reader;
    bool closing = false;
    // Answers still to come for requests of this connection.  While there
    // are none, a request must have come in full by `deadline` (counted
    // from admission, from the end of the last request or from the last
    // answer), or the connection is closed: idle clients cannot hold the
    // server's descriptors.
    int waiting_answers = 0;
    std::chrono::steady_clock::time_point deadline;
    // When the descriptors run out, a connection that has sent no complete
    // request goes first (the oldest), then the longest idle of the
    // address holding the most: a client that reconnects as soon as it is
    // dropped cannot keep the others out.
    bool requested = false;
    uint32_t peer_ip = 0;  // network order
    // A console admitted for its place in the hardware server's
    // registration list keeps its rights only while it stays there: each
    // of its requests is checked again (the local host needs no list).
    bool local = false;
    std::chrono::steady_clock::time_point last_active;
    // Answer bytes the client has not taken yet.  While there are any, no
    // further request of it is read, and it must take some of them by
    // `out_deadline` or it is closed: a client that stops reading holds up
    // no one but itself.
    std::vector<uint8_t> out;
    std::chrono::steady_clock::time_point out_deadline;
    // A request that waits for the device database: the checks made so
    // far (0 when none waits) and the time of the next.  Its header and
    // payload stay in `reader`; nothing more of the client is read
    // meanwhile, and the others are served.
    int db_checks = 0;
    std::chrono::steady_clock::time_point db_check;
    // A package query (241) of this connection is still to be answered:
    // nothing more of the client is read meanwhile, so its answers keep
    // the order of its requests.
    bool package_asked = false;
    // Internal messages and script runs of this connection that wait for
    // their tasks (the messages count themselves).  A complete request for
    // one more while they, or all clients', are at their bound waits in
    // `reader` (`held`) until there is room; nothing more of the client is
    // read meanwhile, and the others are served.
    std::shared_ptr<std::atomic<int>> handed_off = std::make_shared<std::atomic<int>>(0);
    bool held = false;
};

class VnmExt {
  public:
    static constexpr int PORT_NUMBER = ext::PORT_NUMBER;

    VnmExt();
    ~VnmExt();
    VnmExt(const VnmExt&) = delete;
    VnmExt& operator=(const VnmExt&) = delete;

    int startServer();
    // 0 when a client was taken (admitted or refused), 1 when none was
    // waiting or no more may be taken now (one waits for a slot), -1 when
    // accept or fcntl failed.
    int acceptNewConnection();
    bool isConnectionAllowed(int fd, uint32_t* peer_ip = nullptr, bool* is_local = nullptr);
    static bool registered(uint32_t peer_ip);

    // Writes answer bytes to `c` as far as its socket takes them now and
    // keeps the rest for later; false (and `c` to be closed) when the
    // client failed or leaves too much untaken.
    bool put(ConnectionRecord& c, const void* buf, size_t n);

    // The client of a later answer, when it is still connected.
    ConnectionRecord* find(int fd, uint32_t serial);
    // A request of `c` will be answered later, from the task queue.
    static void expect_answer(ConnectionRecord& c) { ++c.waiting_answers; }
    // A package query of `c`, answered when a run of the query started
    // after it has ended.  `head` is the request's header, echoed.
    void ask_package(ConnectionRecord& c, const uint8_t* head);
    // The requester of the shutdown, answered when the exit message comes.
    void remember_exit(const ConnectionRecord& c) {
        exit_fd = c.fd;
        exit_serial = c.serial;
    }

  private:
    // Reads what the client has sent and serves its complete requests;
    // -1 when the connection is to be closed.
    int serve(ConnectionRecord& c);
    // Whether the next request of `c` may be read: no answer of it waits
    // to be taken, no request of it waits for the database, and fewer than
    // the bound of its answers are still to come.
    static bool takes_requests(const ConnectionRecord& c);
    // Watches `c` for what it waits for now.
    void update_watch(ConnectionRecord& c);
    // Runs the request that `c.reader` holds.
    void run_request(ConnectionRecord& c);
    // Checks the database again for the requests that wait for it, runs
    // those whose time has come; the time until the next check is due.
    std::chrono::milliseconds check_database();
    // Runs the held requests for which there is room now; whether any
    // still waits.
    bool release_held();
    void close_connection(std::list<ConnectionRecord>::iterator it);
    // Sets the listening socket aside: clients wait in its listen queue.
    void pause_accepting();
    // Watches the listening socket again after it was set aside.
    void resume_accepting();
    // The connection's clock for its next request starts now, unless an
    // answer is still to come.
    void restart_clock(ConnectionRecord& c);
    void answered(ConnectionRecord& c);
    void close_idle();
    // Writes what `c` takes now of its untaken answer bytes.
    void flush(ConnectionRecord& c);
    // Closes the connection that goes first when the descriptors run out;
    // false when none may go (every one waits for an answer or is busy).
    bool make_room();
    // A new client's socket above the watch set moved into a slot of it,
    // -1 when no slot can be freed now (the socket is left as it was).
    int within_watch(int fd);
    // Watches an admitted client's socket and starts its record.
    void admit(int fd, uint32_t peer_ip, bool local);
    // Admits the client that waits for a slot, when one is free or can be
    // freed now.
    void admit_waiting();
    // Answers one queue message; true for the exit message.
    bool answer(MSG* m);
    void power_reading(MSG* m, ConnectionRecord& c);
    // Starts a run of the package query for the queries asked so far.
    void start_package_run();
    // Answers the queries of the run that has ended; starts the next run
    // for those asked meanwhile.
    void package_run_ended();
    // Ends a run still going (its process killed) and waits for its thread.
    void stop_package_run();
    bool write_to(ConnectionRecord& c, const void* buf, size_t n, MSG* m, const char* part);

    // One power environment request's readings: by client and board.
    struct PowerEnv {
        uint8_t bytes[ext::POWER_ENV_SIZE] = {};
        unsigned got = 0;  // bit per reading
    };
    using EnvKey = std::tuple<int, uint32_t, uint32_t>;

    std::list<ConnectionRecord> connection_list;
    IoWatch io_watch;
    ServerSocket server_socket;
    ExtServer ext_server;
    int server_fd = 0;
    // Out of descriptors with no connection that may go: the listening
    // socket is not watched until a connection has gone or a while has
    // passed.
    bool accept_paused = false;
    std::chrono::steady_clock::time_point accept_paused_at;
    // A client taken while every slot of the watch set was held by a
    // connection that may not go: it waits here for a slot (the listening
    // socket set aside meanwhile, so that the others wait in the listen
    // queue) rather than being closed.
    struct Waiting {
        int fd = -1;
        uint32_t peer_ip = 0;
        bool local = false;
    } waiting;
    uint32_t next_serial = 0;
    // How long a connection may take for a request (setting VNM_EXT_IDLE_SECS,
    // default 30 seconds, scaled for tests).
    std::chrono::microseconds idle_limit;
    int exit_fd = -1;
    uint32_t exit_serial = 0;
    std::map<EnvKey, PowerEnv> power_env;

    // Package queries: one run at a time (the command writes one fixed
    // file), on a thread of its own so that it holds up no one; a run
    // answers every query asked before it started, so a flood of them
    // costs two runs at most.
    struct PackageAsk {
        int fd;
        uint32_t serial;
        uint8_t head[ext::HEAD_SIZE];
    };
    std::vector<PackageAsk> package_asks;    // for the next run
    std::vector<PackageAsk> package_served;  // by the run going on
    std::thread package_thread;
    ExtServer::PackageRun package_result;  // read after the join
    std::atomic<bool> package_ended{false};
    std::atomic<pid_t> package_pid{0};
    std::atomic<bool> package_stop{false};
    // The run's thread writes a byte here when it ends, to wake the loop.
    int package_wake[2] = {-1, -1};
};
