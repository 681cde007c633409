#include "ice/icelog.h"

#include <mutex>

namespace ice {
namespace {

struct IceLog {
    std::mutex lock;
    LogFile file{ICE_LOG_PATH};
    IceLog() { file.setByteLimit(ICE_LOG_BYTE_LIMIT); }
};

// Never destroyed: static destructors of other units may still write lines
// at exit, and every line is flushed, so nothing is lost by not closing.
IceLog& instance() {
    static IceLog* log = new IceLog;
    return *log;
}

// Open (and rotate) the log before main, as the daemon expects.
const bool opened_before_main = (instance(), true);

}  // namespace

LogFile& iceLog() { return instance().file; }

void ice_write(const std::string& line) {
    IceLog& log = instance();
    std::lock_guard<std::mutex> g(log.lock);
    log.file << line << std::endl;
    log.file.checkLogSize();
}

}  // namespace ice
