#include "record_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include "held_lock.h"
#include "messages.h"

using namespace jotterd_msg;

RecordQueue::RecordQueue() {
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

RecordQueue::~RecordQueue() {
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

size_t RecordQueue::room() {
    HeldLock h(mutex_, kQueueLock, kQueueLock);
    const size_t used = records_.size();
    if (used >= JOTTERD_QUEUE_MAX) {
        want_room_ = true;
        return 0;
    }
    return JOTTERD_QUEUE_MAX - used;
}

void RecordQueue::push(std::vector<RecordPtr>& recs) {
    if (recs.empty()) return;
    bool was_empty = false;
    {
        HeldLock h(mutex_, kQueueLock, kQueueLock);
        was_empty = records_.empty();
        for (auto& r : recs) records_.push_back(std::move(r));
    }
    recs.clear();
    if (was_empty) pthread_cond_signal(&ready_);
}

bool RecordQueue::take_all(std::deque<RecordPtr>& out, bool wait) {
    bool wake = false;
    {
        HeldLock h(mutex_, kQreadyLock, kQreadyUnlock);
        while (wait && records_.empty()) h.wait(ready_);
        if (records_.empty()) return false;
        if (out.empty())
            out.swap(records_);
        else
            for (auto& r : records_) out.push_back(std::move(r));
        records_.clear();
        wake = want_room_;
        want_room_ = false;
    }
    if (wake && wake_[1] >= 0) {
        const char c = 1;
        (void)!write(wake_[1], &c, 1);  // a full pipe already wakes the listener
    }
    return true;
}

void RecordQueue::drain_wake() {
    char buf[64];
    while (read(wake_[0], buf, sizeof buf) > 0) {
    }
}
