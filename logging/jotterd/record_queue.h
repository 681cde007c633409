// The records between the listener and the writer thread.  One mutex guards
// them; one condition wakes the writer, and a pipe wakes the listener when a
// full queue has room again.  The listener is the only producer and the
// writer the only consumer.  Records travel as owned heap blocks, so the
// 2504 bytes are read once into their block and never copied on the way to
// the writer.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "jotter/trace_rec.h"

using RecordPtr = std::unique_ptr<trace_rec_t>;

// The queue holds at most this many records.  The listener reads no more
// while it is full, so the clients' sockets fill and TCP slows the senders:
// nothing is dropped, and memory stays bounded (the writer holds at most one
// queue's worth besides).
constexpr size_t JOTTERD_QUEUE_MAX = 4096;

class RecordQueue {
  public:
    RecordQueue();
    ~RecordQueue();
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Free places.  When there are none, the listener is woken through
    // wake_fd() once the writer has made room.
    size_t room();
    // Appends the records (no more than room() allowed), empties `recs` and
    // returns the room left, as room() would (so the listener need not ask
    // again under the lock).
    size_t push(std::vector<RecordPtr>& recs);
    // Takes back the blocks in `batch` (records already written), then
    // moves every queued record into it.  With `wait`, waits for one first;
    // without, returns false when there was none.
    bool take_all(std::deque<RecordPtr>& batch, bool wait);
    // Moves up to n blocks given back by the writer into `into`, so that
    // blocks go round instead of being allocated for every record.
    void reuse(std::vector<RecordPtr>& into, size_t n);

    // Opens the pipe behind wake_fd().  Called when the listener starts, not
    // when the queue is made: becoming a daemon closes descriptors 3 to 15,
    // and a pipe made before that had its numbers reused by the trace file
    // and the descriptor reserve, so that the listener polled /dev/null (and
    // never slept) and a full queue's wake-up byte went into the trace file.
    void open_wake();
    // Readable when the queue has room again after room() found none; the
    // listener drains it with drain_wake().
    int wake_fd() const { return wake_[0]; }
    void drain_wake();

  private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ready_ = PTHREAD_COND_INITIALIZER;
    std::deque<RecordPtr> records_;
    std::vector<RecordPtr> free_;
    bool want_room_ = false;
    int wake_[2] = {-1, -1};
};
