/*
 * Runs an outside command line in a child process, as the daemon's own user
 * or as a named user, waiting in the calling thread or in a worker thread of
 * its own, and hands the child's standard output and standard error over as
 * they arrive, converted to UTF-8.  One command at a time per runner.
 */
#ifndef TELK_BASE_CCOMMAND_H
#define TELK_BASE_CCOMMAND_H

#include <exception>

#include "telk_base/CException.h"
#include "telk_base/CRunnable.h"

namespace telk_base {

/* Run flags. */
enum : unsigned int {
    kCommandCaptureOut = 0x1,
    kCommandCaptureErr = 0x2,
    kCommandDetach = 0x8000,
};

/* Most bytes of standard input runUserArgvWait hands a command. */
inline constexpr unsigned int kCommandInputMax = 1u << 20;

class CCommandRunning : public CException {
  public:
    CCommandRunning() : CException(std::string("CCommandRunning")) {}
    ~CCommandRunning() override;
};
class CCommandInvalid : public CException {
  public:
    CCommandInvalid() : CException(std::string("CCommandInvalid")) {}
    ~CCommandInvalid() override;
};
class CCommandNoUserName : public CException {
  public:
    CCommandNoUserName() : CException(std::string("CCommandNoUser")) {}
    ~CCommandNoUserName() override;
};

class CCommand : public CRunnable {
  public:
    explicit CCommand(unsigned int bufferSize);
    /* Kills and waits for a running command first.  A derived class whose
     * callbacks use its own members ends a running command in its own
     * destructor (killCommand, waitCompletion): by the time this one runs,
     * the derived part is gone. */
    ~CCommand();

    void runCommandWait(const char* command, const char* const* env, int* exitCode,
                        unsigned int flags);
    void runCommand(const char* command, const char* const* env, unsigned int flags);
    void runUserCommandWait(const char* command, const char* const* env, const char* user,
                            int* exitCode, unsigned int flags);
    void runUserCommand(const char* command, const char* const* env, const char* user,
                        unsigned int flags);
    /* Runs the program path with the argument vector argv (argv[0] first,
     * null-terminated) as user, with the user's login environment and env
     * added, waiting for it to end.  No shell reads any argument.  input,
     * when not null, is the command's whole standard input (then closed);
     * at most kCommandInputMax bytes. */
    void runUserArgvWait(const char* path, const char* const* argv, const char* const* env,
                         const char* user, const char* input, int* exitCode, unsigned int flags);

    /* 0 and the exit code after waiting for a run in progress; -1 at once
     * when none is. */
    int waitCompletion(int* exitCode);
    int isComplete();

    void stopCommand();
    void interruptCommand();
    void continueCommand();
    void quitCommand();
    void killCommand();

    void* run(void* argument) override;

    /* One call per read pass in which some stream delivered bytes; a length
     * of 0 means that stream gave nothing this pass. */
    virtual void outputCapture(char* out, int outLength, char* err, int errLength);
    virtual void commandComplete(int exitCode);
    virtual void commandError(const std::exception& e);

  private:
    void startRun(const char* command, const char* const* env, const char* user, int* exitCode,
                  unsigned int flags, bool wait, const char* const* argv = nullptr,
                  const char* input = nullptr);
    void prepareInput();
    void setBusy();
    void resetBusy(int fromChild);
    void lock();
    void unlock();
    void signalChild(int sig, bool group, unsigned int before, unsigned int after);
    void copyParms(const char* command, const char* const* env, const char* user);
    void addToEnvList(const char* name, const char* value, int replace, int copy);
    void freeEnvList();
    void loadEnvFromFile(char*);
    void prepareExec();
    void doCommand();
    void doCommandCleanup();
    void readPipe();
    void readPipeCleanup();
    int iconvOpen(const char* codeset);
    void iconvClose();
    int iconvBuf(int stream, char* in, int inLength, char* out, int outSize, int* leftOver,
                 int* outLength, bool end);
    int iconvOpenU2S(const char* codeset);
    int iconvStr(char* in, char** out);
    [[noreturn]] void childSide();
    pid_t startChild();
    static int childEntry(void* runner);

    /* Command-line splitting of plain runs: blanks separate tokens; ' and "
     * quote (the quotes are dropped); no escape character. */
    static void nextToken(char** cursor, char** out);
    /* One malloc'ed block: a null-terminated pointer array, then the token
     * texts; *path is the first token (null when there is none), argv[0]
     * its base name when it starts with "/". */
    static void parseCmdLine(char* line, char** path, char*** argv);

    struct CommandData* pItsData;

    friend void cancel_parent(void*);
    friend void cancel_child(void*);
    friend void stub_doCommandCleanup(void*);
    friend void stub_readPipeCleanup(void*);
};

void cancel_parent(void* runner);
void cancel_child(void* runner);
void stub_doCommandCleanup(void* runner);
void stub_readPipeCleanup(void* runner);

}  // namespace telk_base

#endif
