// The peer of the frame microcode benchmarks: plain request/answer pairs
// over loopback TCP, of the sizes a run exchanged with the simulator, one
// at a time (the limit of a client that waits for each answer).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace ucfix {

// Seconds per pair: each request of its size, each answer of its size,
// the whole list `repeat` times; -1 when the sockets cannot be set up.
double peer_round_trip(const std::vector<std::pair<size_t, size_t>>& sizes, int repeat);

}  // namespace ucfix
