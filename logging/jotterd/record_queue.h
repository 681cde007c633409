// The records between the listener and the writer thread.  One mutex guards
// the records and the count of those dropped while the queue was full; one
// condition wakes the writer.  The listener is the only producer and the
// writer the only consumer.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <deque>

#include "jotter/trace_rec.h"

// The queue holds at most this many records; more are counted and dropped so
// a flood of clients cannot exhaust memory.
constexpr size_t JOTTERD_QUEUE_MAX = 16384;

class RecordQueue {
  public:
    RecordQueue() = default;
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Appends a copy of the record, or counts it as dropped when full.
    void push(const trace_rec_t& rec);
    // Waits for a record and takes it.  The number of records dropped since
    // the previous call is told on standard error first.
    trace_rec_t pop();

  private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ready_ = PTHREAD_COND_INITIALIZER;
    std::deque<trace_rec_t> records_;
    unsigned long dropped_ = 0;
};
