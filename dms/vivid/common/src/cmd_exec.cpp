#include "vivid/cmd_exec.h"

#include <cstdlib>
#include <cstring>

#include "telk_base/CException.h"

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

void CmdExec::outputCapture(char* out, int outLength, char* err, int errLength) {
    if (outLength > 0) append(out_, out, std::size_t(outLength));
    if (errLength > 0) append(err_, err, std::size_t(errLength));
}

int CmdExec::Execute(const char* path, const char* const* argv, const char* input,
                     char** stdoutCopy, char** stderrCopy) {
    freeStdout();
    freeStderr();
    int status = 0;
    runUserArgvWait(path, argv, nullptr, "root", input, &status,
                    telk_base::kCommandCaptureOut | telk_base::kCommandCaptureErr);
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

}  // namespace vivid
