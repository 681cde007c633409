#include "vivid/cmd_exec.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "qv/timescale.h"
#include "telk_base/CException.h"
#include "vivid/vivid_log.h"

namespace vivid {
namespace {

constexpr unsigned int kReadBuffer = 2048;
constexpr std::size_t kFirstCapacity = 256;

char* copyOf(const CmdExec::Capture& capture) {
    if (capture.used == 0) return nullptr;
    char* copy = static_cast<char*>(std::malloc(capture.used + 1));
    if (!copy) throw telk_base::CNoMemory();
    std::memcpy(copy, capture.data, capture.used + 1);
    return copy;
}

}  // namespace

// Ends the command's process group once it has run for the time limit,
// unless the run is over first.
class CmdExecWatchdog {
  public:
    CmdExecWatchdog(CmdExec& exec, const char* path)
        : thread_([this, &exec, path] {
              const auto limit = std::max<std::chrono::microseconds>(
                  qv::scaled_seconds(CmdExec::kTimeLimitSeconds),
                  std::chrono::seconds(CmdExec::kTimeLimitFloorSeconds));
              std::unique_lock<std::mutex> hold(mutex_);
              if (done_.wait_for(hold, limit, [this] { return over_; })) return;
              hold.unlock();
              dmsrminfo_trace("CmdExec: %s still running after %lld s, its process group is ended",
                              path, static_cast<long long>(limit.count() / 1000000));
              exec.timedOut_ = true;
              exec.killCommand();
          }) {}
    ~CmdExecWatchdog() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            over_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    CmdExecWatchdog(const CmdExecWatchdog&) = delete;
    CmdExecWatchdog& operator=(const CmdExecWatchdog&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool over_ = false;
    std::thread thread_;
};

CmdExec::CmdExec() : telk_base::CCommand(kReadBuffer) {}

// The base kills a running command only after this part is gone; the
// capture buffers must outlive its last callback.
CmdExec::~CmdExec() {
    killCommand();
    waitCompletion(nullptr);
    freeStdout();
    freeStderr();
}

void CmdExec::append(Capture& capture, const char* chunk, std::size_t length) {
    if (length == 0) return;
    const std::size_t need = capture.used + length + 1;
    if (need > capture.capacity) {
        std::size_t capacity;
        if (!capture.data)
            capacity = length + 1 <= kFirstCapacity ? kFirstCapacity : 2 * length;
        else if (2 * capture.capacity >= need)
            capacity = 2 * capture.capacity;
        else
            capacity = 2 * length + capture.capacity;
        char* grown = static_cast<char*>(std::malloc(capacity));
        if (!grown) throw telk_base::CNoMemory();
        if (capture.data) std::memcpy(grown, capture.data, capture.used);
        std::free(capture.data);
        capture.data = grown;
        capture.capacity = capacity;
    }
    std::memcpy(capture.data + capture.used, chunk, length);
    capture.used += length;
    capture.data[capture.used] = '\0';
}

void CmdExec::keep(Capture& capture, std::size_t& dropped, const char* chunk, std::size_t length) {
    const std::size_t room = kKeptMax - std::min(capture.used, kKeptMax);
    const std::size_t kept = std::min(room, length);
    append(capture, chunk, kept);
    dropped += length - kept;
}

void CmdExec::outputCapture(char* out, int outLength, char* err, int errLength) {
    if (outLength > 0) keep(out_, outDropped_, out, std::size_t(outLength));
    if (errLength > 0) keep(err_, errDropped_, err, std::size_t(errLength));
}

int CmdExec::Execute(const char* path, const char* const* argv, const char* input,
                     char** stdoutCopy, char** stderrCopy) {
    freeStdout();
    freeStderr();
    outDropped_ = errDropped_ = 0;
    timedOut_ = false;
    int status = 0;
    {
        CmdExecWatchdog limit(*this, path ? path : "");
        runUserArgvWait(path, argv, nullptr, "root", input, &status,
                        (stdoutCopy ? telk_base::kCommandCaptureOut : 0u) |
                            (stderrCopy ? telk_base::kCommandCaptureErr : 0u));
    }
    if (outDropped_ != 0 || errDropped_ != 0)
        dmsrminfo_trace(
            "CmdExec: %s wrote %zu and %zu bytes beyond the %zu kept of its standard "
            "output and error",
            path, outDropped_, errDropped_, kKeptMax);
    char* outText = nullptr;
    char* errText = nullptr;
    try {
        outText = copyOf(out_);
        errText = copyOf(err_);
    } catch (...) {
        std::free(outText);
        freeStdout();
        freeStderr();
        throw;
    }
    if (outText) {
        if (stdoutCopy)
            *stdoutCopy = outText;
        else
            std::free(outText);
    }
    if (errText) {
        if (stderrCopy)
            *stderrCopy = errText;
        else
            std::free(errText);
    }
    freeStdout();
    freeStderr();
    return status;
}

void CmdExec::freeStdout() {
    std::free(out_.data);
    out_ = Capture{};
}

void CmdExec::freeStderr() {
    std::free(err_.data);
    err_ = Capture{};
}

void strtolower(char* text) {
    if (text == nullptr) return;
    // Not the locale's tolower: a multibyte locale's bytes are no letters.
    for (char* p = text; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
}

}  // namespace vivid
