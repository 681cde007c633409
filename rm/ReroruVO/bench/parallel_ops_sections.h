// The sections of parallel_ops_bench, each in a file of its own; each
// makes the lab it measures on, prints its lines and leaves nothing
// running.
#pragma once

// GetDomainState over 3, 32 and 128 targets, 0 and 10 % unreachable
// (parallel_ops_bench.cpp).
void benchDomainStateSection();
// Ping round trips of the daemon's ICMP helpers next to iputils' ping
// between the same lab nodes (bench_ping.cpp).
void benchPingSection();
// A define of three lab nodes split into its steps (bench_define.cpp).
void benchDefineSection();
