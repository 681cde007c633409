// The console trace daemon: accepts trace clients of this machine on TCP
// port 5555, reassembles their 2504-byte records, and lets one writer thread
// filter them by the configuration file and append them to the trace file.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jotter/trace_rec.h"
#include "record_queue.h"

// Settings read from "/opt/vyt/data/jotterd.config".
struct JotterdSettings {
    int level = 1;
    std::string appl = "VNM";
    int byte_limit = 6000000;
};

// Applies one configuration line ("key=value") to the settings; unknown keys,
// lines without "=" or without a value change nothing.  A byte_limit that is
// not a whole number keeps the previous value.
void apply_config_line(const std::string& line, JotterdSettings& s);

// True when a record passes the filter: its application is the configured
// one, or its level is at least the configured level.
bool record_passes(const trace_rec_t& rec, const JotterdSettings& s);

class Jotterd {
  public:
    Jotterd();

    int DaemonInit();
    int DaemonMain();
    [[noreturn]] void DaemonExit(int, int ret);
    bool isConnectionAllowed(int sockfd);

    // The settings, read and replaced whole under their lock: the writer
    // never filters with half of an old and half of a new configuration.
    JotterdSettings getSettings() const;
    void setSettings(const JotterdSettings& s);

    // Bounded record queue between the listener and the writer.
    void enqueue(const trace_rec_t& rec) { queue.push(rec); }
    trace_rec_t dequeue() { return queue.pop(); }  // waits for a record

  private:
    struct Client {
        int fd = -1;
        size_t have = 0;  // bytes of the current record received so far
        uint8_t buf[TRACE_REC_SIZE];
    };

    // Reads what the client has sent; queues every complete record.  Returns
    // false when the connection ended (end of stream or read error).
    bool readn(Client& c);
    // Returns false when the connection could not be taken for lack of
    // descriptors; it is then still waiting in the listen queue.
    bool accept_client(int listenfd);

    // Tells the parent waiting in DaemonInit how the daemon's set-up ended
    // (0: it runs); later calls do nothing.
    void report_setup(int status);
    // The child's end of the channel to that parent (-1 when there is none).
    int setup_report_fd = -1;

    // Guards `settings`.
    mutable pthread_mutex_t settings_mutex = PTHREAD_MUTEX_INITIALIZER;
    JotterdSettings settings;

    std::vector<Client> clients;

    RecordQueue queue;
};

void* trace_writer_thr(void* arg);
void* config_check_thr(void* arg);

constexpr int JOTTERD_MAX_CLIENTS = 1024;
