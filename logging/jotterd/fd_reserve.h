// One descriptor kept in reserve for the daemon's own files.  With every
// descriptor taken by clients the trace file could not be reopened at a
// rotation, nor the configuration read; so every descriptor the daemon
// takes goes through here: clients are accepted only while the reserve is
// held, and an open that finds no descriptor free gets the reserve's.  One
// lock orders them, so that a descriptor given up for a file cannot be
// taken by a client on its way.
#pragma once

#include <pthread.h>

class FdReserve {
  public:
    // The process-wide reserve (taken at the first use).
    static FdReserve& get();

    // Runs open_fn, which returns a new descriptor or -1 with errno.  When
    // no descriptor is free it runs again with the reserve given up; the
    // reserve is taken back at the next call here once one is free.
    template <typename F>
    int open(F open_fn) {
        Locked l(mutex_);
        refill();
        int fd = open_fn();
        if (fd < 0 && out_of_descriptors() && spare_ >= 0) {
            release();
            fd = open_fn();
        }
        return fd;
    }
    // Accepts a client on the listening socket, but only while the reserve
    // is held: -1 with EMFILE otherwise.  Other results are accept's.
    int accept(int listenfd);
    // Closes a descriptor opened through open() (close's result and
    // errno), taking the reserve back when it was given up.
    int close(int fd);

  private:
    FdReserve() = default;
    class Locked {
      public:
        explicit Locked(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
        ~Locked() { pthread_mutex_unlock(&m_); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

      private:
        pthread_mutex_t& m_;
    };
    static bool out_of_descriptors();
    void refill();
    void release();

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    int spare_ = -1;
};
