// The hub for benchmark programs: its parts in a child process of the
// program, nothing replaced, serving clients on its local socket and
// starting FakeRM (class Test.B) as rmstub from its definition file, as the
// daemon does.  The child keeps the clients' descriptors out of the hub's
// (it admits none above its limit).  Uses the fixed paths: run in the
// sandbox.
#pragma once

#include <sys/types.h>

#include <string>

namespace mcdbench {

// Starts the hub, its manager rmstub serving `table` with its files in
// `stub_dir` (created afresh); `bin` the programs' directory.  The hub's pid
// once its local socket accepts, or -1.
pid_t start_bench_hub(const std::string& bin, const std::string& stub_dir,
                      const std::string& table);

// Ends the manager, then the hub, which reaps the manager first.
void stop_bench_hub(pid_t hub, const std::string& stub_dir);

}  // namespace mcdbench
