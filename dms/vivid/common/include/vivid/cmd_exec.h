/*
 * The daemon's runner for outside commands: the program itself is executed
 * as root with an argument vector (no shell reads any argument), optional
 * text is fed to its standard input, and the streams its caller asks for
 * are captured (the others go to /dev/null).  A stream keeps at most
 * kKeptMax bytes for its caller; the rest is read and counted, so that a
 * command writing without end neither blocks nor fills the daemon.  A
 * command still running after kTimeLimitSeconds (scaled by QV_TIME_SCALE,
 * never below kTimeLimitFloorSeconds, so that a scaled test run does not end
 * a command that is merely slow on a busy machine) has its process group
 * ended (traced); its status is then 137 and timedOut() true, a failed
 * command to every caller.  One command at a time per object.
 */
#ifndef QV_VIVID_CMD_EXEC_H
#define QV_VIVID_CMD_EXEC_H

#include <atomic>
#include <cstddef>

#include "telk_base/CCommand.h"

namespace vivid {

class CmdExec : public telk_base::CCommand {
  public:
    CmdExec();
    virtual ~CmdExec();

    static constexpr std::size_t kKeptMax = 64 * 1024;
    static constexpr int kTimeLimitSeconds = 300;
    static constexpr int kTimeLimitFloorSeconds = 10;

    /* Runs path with argv (argv[0] first, null-terminated) and returns its
     * exit status.  Non-empty captures are handed over as malloc'ed copies in
     * *stdoutCopy and *stderrCopy (left untouched when nothing came); a null
     * pointer sends that stream to /dev/null.  Passes on the runner's
     * exceptions; CNoMemory when a copy cannot be made. */
    int Execute(const char* path, const char* const* argv, const char* input, char** stdoutCopy,
                char** stderrCopy);

    void outputCapture(char* out, int outLength, char* err, int errLength) override;

    struct Capture {
        char* data = nullptr;
        std::size_t used = 0;
        std::size_t capacity = 0;
    };
    /* Appends a chunk, growing as described in the source; exposed for its
     * test. */
    static void append(Capture& capture, const char* chunk, std::size_t length);
    /* The bytes of the last command's streams beyond the kept ones. */
    std::size_t stdoutDropped() const { return outDropped_; }
    std::size_t stderrDropped() const { return errDropped_; }
    /* Whether the last command was ended at the time limit. */
    bool timedOut() const { return timedOut_; }

  private:
    void freeStdout();
    void freeStderr();
    /* Appends what fits under kKeptMax, counts the rest. */
    static void keep(Capture& capture, std::size_t& dropped, const char* chunk, std::size_t length);

    Capture out_;
    Capture err_;
    std::size_t outDropped_ = 0;
    std::size_t errDropped_ = 0;
    std::atomic<bool> timedOut_{false};

    friend class CmdExecWatchdog;
};

/* Lower-cases the letters A to Z of text in place (other bytes, those of
 * UTF-8 sequences among them, stay as they are); a null text is ignored. */
void strtolower(char* text);

}  // namespace vivid

#endif
