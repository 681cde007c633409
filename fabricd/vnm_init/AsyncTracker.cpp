#include "AsyncTracker.h"

#include <cstdio>

#include "fabricmap/initlog.h"
#include "init_texts.h"

AsyncSeq::AsyncSeq(loc_id_t l, unsigned int count) : loc(l), asyncSeqNums(count) {}

void AsyncSeq::setSeqNum(unsigned int index, unsigned int value) {
    if (index < asyncSeqNums.size()) asyncSeqNums[index] = value;
}

uint32_t AsyncSeq::getSeqNum(unsigned int index) const {
    if (index >= asyncSeqNums.size()) return BAD_INDEX;
    return asyncSeqNums[index].value_or(0);
}

bool AsyncSeq::hasSeqNum(unsigned int index) const {
    return index < asyncSeqNums.size() && asyncSeqNums[index].has_value();
}

AsyncTracker::AsyncTracker(std::vector<unsigned int>& types)
    : numAsyncs(static_cast<uint32_t>(types.size())), typeMap(types.begin(), types.end()) {}

void AsyncTracker::setStaleDetector(unsigned int type) {
    unsigned int i = getTypeIndex(type);
    if (i < typeMap.size()) staleIndex = i;
}

unsigned int AsyncTracker::locateEntry(loc_id_t loc) const {
    unsigned int i = 0;
    for (; i < currentAsyncs.size(); ++i)
        if (currentAsyncs[i].getFrame() == loc.frame && currentAsyncs[i].getCage() == loc.uid)
            break;
    return i;
}

unsigned int AsyncTracker::getTypeIndex(unsigned int type) const {
    unsigned int i = 0;
    while (i < typeMap.size() && typeMap[i] != type) ++i;
    return i;
}

unsigned int AsyncTracker::addLoc(loc_id_t loc) {
    unsigned int i = locateEntry(loc);
    if (i == currentAsyncs.size()) currentAsyncs.emplace_back(loc, numAsyncs);
    return i;
}

bool AsyncTracker::AsyncIsHandled(loc_id_t loc, unsigned int type, unsigned int seq) {
    unsigned int r = locateEntry(loc);
    if (r == currentAsyncs.size()) return false;
    AsyncSeq& row = currentAsyncs[r];
    unsigned int t = getTypeIndex(type);
    // An untracked type reads as the bad-index value and stores nothing.
    if (t >= typeMap.size()) return seq == AsyncSeq::BAD_INDEX;
    if (row.hasSeqNum(t) && row.getSeqNum(t) == seq) return true;
    row.setSeqNum(t, seq);
    return false;
}

bool AsyncTracker::AsyncIsStale(loc_id_t loc, unsigned int seq) {
    if (staleIndex == NO_STALE_DETECTOR) return false;
    unsigned int r = locateEntry(loc);
    if (r == currentAsyncs.size()) return false;
    const AsyncSeq& row = currentAsyncs[r];
    // Nothing is stale before the first detector async has been recorded.
    if (!row.hasSeqNum(staleIndex)) return false;
    uint32_t s = row.getSeqNum(staleIndex);
    // Serial-number order on 16 bits: seq is earlier when it lies less than
    // half the number space behind s (exactly half counts as earlier).
    auto diff = static_cast<uint16_t>(static_cast<uint16_t>(seq) - static_cast<uint16_t>(s));
    if (diff < 0x8000) return false;
    char line[256];
    std::snprintf(line, sizeof line, async_text::STALE, int(seq), int(s));
    traceit(line);
    return true;
}
