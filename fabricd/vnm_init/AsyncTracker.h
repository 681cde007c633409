// Drops hardware asyncs a task has handled already, and service-processor
// asyncs numbered before the CEC's latest download cycle.  One tracker
// belongs to one task and is used on its thread only; it has no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qv/locid.h"

// One board's or CEC's row: per tracked async type the last sequence number
// handled, or none yet.  Only frame and cage of loc are compared.
class AsyncSeq {
  public:
    static constexpr uint32_t BAD_INDEX = 0xBAD00BAD;

    AsyncSeq(loc_id_t loc, unsigned int count);

    // Stores value in slot index; nothing beyond the last slot.
    void setSeqNum(unsigned int index, unsigned int value);
    // The value of slot index: 0 while the slot holds none, BAD_INDEX
    // beyond the last slot.
    uint32_t getSeqNum(unsigned int index) const;
    // True when slot index holds a number.
    bool hasSeqNum(unsigned int index) const;
    unsigned int getFrame() const { return loc.frame; }
    unsigned int getCage() const { return loc.uid; }

  private:
    loc_id_t loc;
    std::vector<std::optional<uint32_t>> asyncSeqNums;
};

class AsyncTracker {
  public:
    // staleIndex when no stale detector is set.
    static constexpr uint32_t NO_STALE_DETECTOR = 77777;

    explicit AsyncTracker(std::vector<unsigned int>& types);

    // Makes type the stale detector when it is tracked; otherwise keeps the
    // earlier choice.
    void setStaleDetector(unsigned int type);
    // Adds a row for loc's frame and cage when there is none; the row's
    // index either way.
    unsigned int addLoc(loc_id_t loc);
    // True when seq is the number last recorded for loc and type (a repeat);
    // otherwise records it and returns false.  A location without a row
    // has nothing handled and records nothing.
    bool AsyncIsHandled(loc_id_t loc, unsigned int type, unsigned int seq);
    // True when seq comes before the last recorded number of the stale
    // detector type.  Sequence numbers are 16 bits wide and wrap; they are
    // compared as serial numbers, so the numbers just after a wrap count as
    // later.  Records nothing.
    bool AsyncIsStale(loc_id_t loc, unsigned int seq);

  private:
    unsigned int locateEntry(loc_id_t loc) const;
    unsigned int getTypeIndex(unsigned int type) const;

    uint32_t numAsyncs;
    uint32_t staleIndex = NO_STALE_DETECTOR;
    std::vector<AsyncSeq> currentAsyncs;
    std::vector<uint32_t> typeMap;
};
