// Helpers shared by the runtime's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vnm/msg.h"

// How long a test waits for something that is bound to happen (a thread, a
// daemon, a line in a log): generous, so that a loaded machine only slows
// the test down.
constexpr std::chrono::seconds PATIENCE{60};

// Polls `cond` until it holds or `limit` has passed; its last answer.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = PATIENCE);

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
