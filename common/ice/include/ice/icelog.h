// The framework log "/var/vyt/log/VNM_Ice.log": diagnostic lines of the
// reactor, thread, socket and timer classes, without time stamps.  Lines come
// from several threads; each is written whole (the lines are held, see
// LogFile::holdLines), and the file is rotated at the same byte limit as the
// daemon log.
#pragma once

#include <sstream>
#include <string>

#include "ice/logfile.h"

namespace ice {

constexpr const char* ICE_LOG_PATH = "/var/vyt/log/VNM_Ice.log";
constexpr int ICE_LOG_BYTE_LIMIT = 24657920;

// The one framework log of the process (opened before main runs).
LogFile& iceLog();

// Writes one line (a line end is added) and checks the log's size.
void ice_write(const std::string& line);

// Collects one line with stream insertions and writes it when destroyed:
//     ice::Line() << "Reactor::register_handler mask=" << msk;
class Line {
  public:
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() { ice_write(os.str()); }
    template <class T>
    Line& operator<<(const T& v) {
        os << v;
        return *this;
    }

  private:
    std::ostringstream os;
};

}  // namespace ice
