#include "record_queue.h"

#include <iostream>

#include "held_lock.h"
#include "messages.h"

using namespace jotterd_msg;

void RecordQueue::push(const trace_rec_t& rec) {
    bool was_empty = false;
    {
        HeldLock h(mutex_, kQueueLock, kQueueLock);
        if (records_.size() >= JOTTERD_QUEUE_MAX) {
            ++dropped_;
            return;
        }
        was_empty = records_.empty();
        records_.push_back(rec);
    }
    if (was_empty) pthread_cond_signal(&ready_);
}

trace_rec_t RecordQueue::pop() {
    unsigned long lost = 0;
    trace_rec_t rec;
    {
        HeldLock h(mutex_, kQreadyLock, kQreadyUnlock);
        while (records_.empty()) h.wait(ready_);
        rec = records_.front();
        records_.pop_front();
        lost = dropped_;
        dropped_ = 0;
    }
    if (lost != 0) std::cerr << kDropped << lost << std::endl;
    return rec;
}
