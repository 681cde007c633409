// The console trace daemon: accepts trace clients of this machine on TCP
// port 5555, reassembles their 2504-byte records, and lets one writer thread
// filter them by the configuration file and append them to the trace file.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "jotter/trace_filter.h"
#include "jotter/trace_rec.h"
#include "record_queue.h"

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
    // Changes each time the settings are stored: the writer copies them
    // only when this moved.
    unsigned settingsGeneration() const { return settings_gen.load(std::memory_order_acquire); }

    // Bounded record queue between the listener and the writer.
    RecordQueue& records() { return queue; }

  private:
    struct Client {
        int fd = -1;
        size_t have = 0;  // bytes of `partial` received so far
        RecordPtr partial;
    };

    // Reads what the client has sent, at most `max` whole records; appends
    // the complete ones to `out`, each in a block of its own.  Returns false
    // when the connection ended (end of stream or read error).
    bool readn(Client& c, size_t max, std::vector<RecordPtr>& out);
    // Copies into a block what the writer reads of a whole record: the
    // fields up to the data, the data bytes that data_len counts (at most
    // the block's), the message and the port; and asks for those lines of
    // the block ahead.
    static void copy_record(const uint8_t* wire, trace_rec_t& block);
    static void prefetch_for_copy(trace_rec_t& block, const uint8_t* wire);
    // What one read takes in (kReadBatch records).
    std::vector<uint8_t> staging;
    // A record block: one left over from an earlier read, or a new one.
    RecordPtr spare_record();
    void keep_spare(RecordPtr r);
    std::vector<RecordPtr> spares;
    // A connection taken (or refused and closed, or gone before it could
    // be taken); none waiting; or none taken for lack of descriptors (it
    // then still waits in the listen queue).
    enum class Accepted { kDone, kNoneWaiting, kNoDescriptor };
    Accepted accept_client(int listenfd);

    // Tells a text that each refused connection gives at most once a minute:
    // a client connecting again and again grew the daemon's output files by
    // a line (or a text) each time, without bound.
    class Throttle {
      public:
        bool due();

      private:
        bool told_ = false;
        std::chrono::steady_clock::time_point last_{};
    };
    Throttle full_told, address_told;

    // Tells the parent waiting in DaemonInit how the daemon's set-up ended
    // (0: it runs); later calls do nothing.
    void report_setup(int status);
    // The child's end of the channel to that parent (-1 when there is none).
    int setup_report_fd = -1;

    // Guards `settings`.
    mutable pthread_mutex_t settings_mutex = PTHREAD_MUTEX_INITIALIZER;
    JotterdSettings settings;
    std::atomic<unsigned> settings_gen{0};

    std::vector<Client> clients;
    // One past the highest slot in use: a round scans no further, where
    // scanning all 1024 slots cost more than reading a short record.
    int slots_end = 0;

    RecordQueue queue;
};

void* trace_writer_thr(void* arg);
void* config_check_thr(void* arg);

constexpr int JOTTERD_MAX_CLIENTS = 1024;
