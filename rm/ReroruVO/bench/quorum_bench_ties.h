// The tie part of quorum_bench: how long a tie of the online lab takes to
// be decided, by the operator (four nodes, two lost) and by a SCSI disk
// (two nodes, one lost, through the preloaded SCSI shim).  Seconds per run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "bench_clock.h"

// What both parts of the benchmark share: the runs of each figure
// (QV_BENCH_RUNS, default 20) and the seconds since a moment.
int runs();
using benchclock::seconds_since;

struct QuorumTieFigures {
    // ResolveOpQuorumTie asked on one survivor until both read the state.
    std::vector<double> operatorDecision;
    // The other node killed until the survivor reads HAS_QUORUM, the disk
    // free (detection of the loss, the reservation, its post-reserve wait
    // of 1 s and the broadcast).
    std::vector<double> scsiDecision;
    // The same with the disk held elsewhere: the kill until the survivor
    // reads PENDING_QUORUM after its refused reservation.
    std::vector<double> scsiRefused;
    std::string skipped;
};

QuorumTieFigures& quorumTieFigures();
// "p50 X s, p99 Y s (n runs)", or "none".
std::string percentiles(std::vector<double> runs);
