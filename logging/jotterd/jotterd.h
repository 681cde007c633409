// The console trace daemon: accepts trace clients of this machine on TCP
// port 5555, reassembles their 2504-byte records, and lets one writer thread
// filter them by the configuration file and append them to the trace file.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "jotter/trace_rec.h"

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

    std::string getFilteredAppl() const { return filtered_appl; }
    int getFilteredLevel() const { return filtered_level; }
    int getByteLimit() const { return byte_limit; }
    void setFilteredAppl(const std::string& a) { filtered_appl = a; }
    void setFilteredLevel(int l) { filtered_level = l; }
    void setByteLimit(int n) { byte_limit = n; }

    // Guards the three settings.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

    // Bounded record queue between the listener and the writer.
    void enqueue(const trace_rec_t& rec);
    trace_rec_t dequeue();  // waits for a record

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

    int filtered_level = 1;
    std::string filtered_appl = "VNM";
    int byte_limit = 6000000;

    std::vector<Client> clients;

    pthread_mutex_t EventqMutex = PTHREAD_MUTEX_INITIALIZER;
    std::deque<trace_rec_t> eventq;
    pthread_mutex_t QreadyMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t QreadyCond = PTHREAD_COND_INITIALIZER;
    int nready = 0;
    unsigned long dropped = 0;
};

void* trace_writer_thr(void* arg);
void* config_check_thr(void* arg);

// The queue holds at most this many records; more are counted and dropped so
// a flood of clients cannot exhaust memory.
constexpr size_t JOTTERD_QUEUE_MAX = 16384;
constexpr int JOTTERD_MAX_CLIENTS = 1024;
