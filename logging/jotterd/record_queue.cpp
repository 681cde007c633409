#include "record_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "held_lock.h"
#include "messages.h"

using namespace jotterd_msg;

namespace {
// Written records' blocks kept for the listener to fill again: a queue's
// worth, since the writer takes up to that many at once when it falls
// behind, and with a quarter of it the blocks beyond went back to the heap
// only for the listener to allocate new ones (a tenth of its own time with
// short records).
constexpr size_t kFreeMax = JOTTERD_QUEUE_MAX;
}  // namespace

RecordQueue::RecordQueue() = default;

void RecordQueue::open_wake() {
    if (wake_[0] < 0 && pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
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

size_t RecordQueue::push(std::vector<RecordPtr>& recs) {
    bool was_empty = false;
    size_t left = 0;
    {
        HeldLock h(mutex_, kQueueLock, kQueueLock);
        was_empty = records_.empty();
        for (auto& r : recs) records_.push_back(std::move(r));
        if (records_.size() >= JOTTERD_QUEUE_MAX)
            want_room_ = true;
        else
            left = JOTTERD_QUEUE_MAX - records_.size();
    }
    if (was_empty && !recs.empty()) pthread_cond_signal(&ready_);
    recs.clear();
    return left;
}

bool RecordQueue::take_all(std::deque<RecordPtr>& batch, bool wait) {
    bool wake = false;
    {
        HeldLock h(mutex_, kQreadyLock, kQreadyUnlock);
        for (auto& r : batch) {
            if (free_.size() >= kFreeMax) break;
            free_.push_back(std::move(r));
        }
        batch.clear();  // blocks beyond the spare count are freed
        while (wait && records_.empty()) h.wait(ready_);
        if (records_.empty()) return false;
        batch.swap(records_);
        wake = want_room_;
        want_room_ = false;
    }
    if (wake && wake_[1] >= 0) {
        const char c = 1;
        (void)!write(wake_[1], &c, 1);  // a full pipe already wakes the listener
    }
    return true;
}

void RecordQueue::reuse(std::vector<RecordPtr>& into, size_t n) {
    HeldLock h(mutex_, kQueueLock, kQueueLock);
    // The most recently written last, where the listener takes first.
    const size_t from = free_.size() - std::min(n, free_.size());
    for (size_t i = from; i < free_.size(); ++i) into.push_back(std::move(free_[i]));
    free_.resize(from);
}

void RecordQueue::drain_wake() {
    char buf[64];
    while (read(wake_[0], buf, sizeof buf) > 0) {
    }
}
