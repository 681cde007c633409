// The peer of the transfer benchmarks: request/reply exchanges of given
// sizes over a raw loopback TCP connection without Nagle, one at a time,
// as the hardware server's traffic would go with nothing but the wire.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

// Microseconds of each exchange (request bytes, reply bytes), in order;
// fewer when the connection failed.
std::vector<double> raw_loopback_exchanges(const std::vector<std::pair<size_t, size_t>>& sizes);
