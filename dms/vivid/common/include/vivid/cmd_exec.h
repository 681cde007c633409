/*
 * The daemon's runner for outside commands: the program itself is executed
 * as root with an argument vector (no shell reads any argument), optional
 * text is fed to its standard input, and its standard output and standard
 * error are captured.  One command at a time per object.
 */
#ifndef QV_VIVID_CMD_EXEC_H
#define QV_VIVID_CMD_EXEC_H

#include <cstddef>

#include "telk_base/CCommand.h"

namespace vivid {

class CmdExec : public telk_base::CCommand {
  public:
    CmdExec();
    virtual ~CmdExec();

    /* Runs path with argv (argv[0] first, null-terminated) and returns its
     * exit status.  Non-empty captures are handed over as malloc'ed copies in
     * *stdoutCopy and *stderrCopy (left untouched when nothing came; either
     * may be null).  Passes on the runner's exceptions; CNoMemory when a copy
     * cannot be made. */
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

  private:
    void freeStdout();
    void freeStderr();

    Capture out_;
    Capture err_;
};

}  // namespace vivid

#endif
