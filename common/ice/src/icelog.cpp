#include "ice/icelog.h"

#include <mutex>

// A program that must not touch its logs unless it may run (a daemon that
// takes its single-instance lock here) defines this hook; when it answers
// false the framework log is neither rotated nor opened.
extern "C" bool vnm_claim_before_log() __attribute__((weak));

namespace ice {
namespace {

const char* path_at_start() {
    if (vnm_claim_before_log != nullptr && !vnm_claim_before_log()) return "";
    return ICE_LOG_PATH;
}

struct IceLog {
    std::mutex lock;
    LogFile file{path_at_start()};
    IceLog() {
        file.setByteLimit(ICE_LOG_BYTE_LIMIT);
        // The reactor writes lines on every pass: held, not a write each.
        file.holdLines();
    }
};

// Never destroyed: static destructors of other units may still write lines
// at exit; the held lines are written at exit without closing.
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
