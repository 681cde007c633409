// Helpers shared by the runtime's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvtest/testsupport.h"
#include "vnm/msg.h"

constexpr std::chrono::seconds PATIENCE = qvtest::kPatience;
using qvtest::eventually;

class VNM_Task;
// Waits (PATIENCE at most) for the threads of a task to end: whether they did.
bool threads_ended(VNM_Task& task);

// Reads the daemon log from a remembered position on.
class LogTail {
  public:
    LogTail();
    // Text written since construction (or the last mark()).
    std::string text() const;
    std::vector<std::string> lines() const;
    void mark();

  private:
    size_t from;
};

// Drops the "hh:mm:ss " time stamp after a known prefix, so that lines can be
// compared exactly: "LOG: 12:00:01 text" -> "LOG: text".
std::string without_stamp(const std::string& line);

// A message with the given header type, location and correlation fields.
MSG* make_msg(uint8_t type, unsigned frame = 0, unsigned cage = 0, int tid = 0, uint32_t seq = 0,
              long life = 0, uint8_t qid = 0);

// Every message on queue q now, oldest first; the caller owns them.
std::vector<std::unique_ptr<MSG>> drain_queue(int q);
