// Command runner.  Everything the child needs (argument vector, exec
// candidates, environment, code set, groups) is built before fork; between
// fork and exec the child makes only async-signal-safe calls.  Every child
// leads its own process group so that killCommand reaches it.
#include "telk_base/CCommand.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "forced_unwind.h"
#include "nodeutil/cu_iconv.h"
#include "qv/cancel_poll.h"
#include "qv/dead_stack.h"
#include "qv/no_cancel.h"
#include "telk_base/CTraceComponent.h"

extern char** environ;

namespace telk_base {

CCommandRunning::~CCommandRunning() = default;
CCommandInvalid::~CCommandInvalid() = default;
CCommandNoUserName::~CCommandNoUserName() = default;

namespace {

enum : unsigned int {
    kTrRunStart = 36,
    kTrRunEnd = 37,
    kTrRunFailed = 38,
    kTrWaitStart = 39,
    kTrWaitEnd = 40,
    kTrAsyncStart = 42,
    kTrAsyncEnd = 43,
    kTrUserWaitStart = 45,
    kTrUserWaitEnd = 46,
    kTrUserAsyncStart = 48,
    kTrUserAsyncEnd = 49,
    kTrWaitCompletionIn = 51,
    kTrWaitCompletionOut = 52,
    kTrStop = 53,
    kTrInterrupt = 55,
    kTrContinue = 57,
    kTrQuit = 59,
    kTrKill = 61,
    kTrAfterDoCommand = 63,
    kTrAfterCallback = 64,
    kTrBeforeError = 65,
    kTrBeforeCapture = 67,
    kTrAfterCapture = 68,
    kTrUnconverted = 69,  // a stream's output from here on is dropped: stream, cause
};

// Exit codes of a child that could not get as far as the command.
constexpr int kExitIdentity = 252;  // group, supplementary groups or user not switched
constexpr int kExitNoHome = 254;
constexpr int kExitNoExec = 255;

// iconvBuf's results besides 0 and a converter's failure.  At a stream's
// end the text left did not all fit: what was converted is handed over and
// the rest converted into the emptied buffer.
constexpr int kConvertMore = -1;
// Failures of a stream's conversion (traced with the converter's results):
// its buffer cannot hold the next character, or the stream ended inside a
// multibyte sequence.
constexpr int kNoRoom = -2;
constexpr int kIncompleteAtEnd = -3;

constexpr int kEnvInitialCapacity = 20;
constexpr size_t kCodesetMax = 64;
const char* const kDefaultUserPath = ":/usr/ucb:/bin:/usr/bin";

bool startsLocale(const char* s) {
    return strncmp(s, "LANG=", 5) == 0 || strncmp(s, "LC_", 3) == 0;
}

void closeFd(int& fd) {
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

// The value of NAME in a NAME=value list, or null.
const char* lookup(const std::vector<std::string>& env, const char* name) {
    size_t n = strlen(name);
    for (auto it = env.rbegin(); it != env.rend(); ++it)
        if (it->compare(0, n, name) == 0 && (*it)[n] == '=') return it->c_str() + n + 1;
    return nullptr;
}

// putenv semantics on a NAME=value list: replace or append; a bare NAME removes.
void putItem(std::vector<std::string>& env, const char* item) {
    const char* eq = strchr(item, '=');
    size_t n = eq ? static_cast<size_t>(eq - item) : strlen(item);
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (it->size() > n && it->compare(0, n, item, n) == 0 && (*it)[n] == '=') {
            if (eq)
                *it = item;
            else
                env.erase(it);
            return;
        }
    }
    if (eq) env.emplace_back(item);
}

// The code set a process with environment `env` gets from setlocale(LC_ALL,
// ""): that of its LC_CTYPE locale, or of "C" when any category's locale is
// unknown (setlocale then fails and leaves the C locale).
std::string codesetFor(const std::vector<std::string>& env) {
    static const struct {
        int mask;
        const char* name;
    } categories[] = {{LC_CTYPE_MASK, "LC_CTYPE"},       {LC_NUMERIC_MASK, "LC_NUMERIC"},
                      {LC_TIME_MASK, "LC_TIME"},         {LC_COLLATE_MASK, "LC_COLLATE"},
                      {LC_MONETARY_MASK, "LC_MONETARY"}, {LC_MESSAGES_MASK, "LC_MESSAGES"}};
    auto effective = [&](const char* category) -> const char* {
        for (const char* var : {"LC_ALL", category, "LANG"}) {
            const char* v = lookup(env, var);
            if (v != nullptr && *v != '\0') return v;
        }
        return "C";
    };
    std::string ctype = "C";
    for (const auto& c : categories) {
        const char* name = effective(c.name);
        locale_t loc = newlocale(c.mask, name, static_cast<locale_t>(0));
        if (loc == static_cast<locale_t>(0)) {
            ctype = "C";
            break;
        }
        freelocale(loc);
        if (c.mask == LC_CTYPE_MASK) ctype = name;
    }
    locale_t loc = newlocale(LC_CTYPE_MASK, ctype.c_str(), static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return "ANSI_X3.4-1968";
    std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    return codeset;
}

// Moves a descriptor the child must keep out of the standard range.
int lift(int fd) {
    if (fd >= 0 && fd < 3) return fcntl(fd, F_DUPFD, 3);
    return fd;
}

}  // namespace

// What the child needs, all of it prepared before fork.
struct ExecPlan {
    char* argBlock = nullptr;  // from parseCmdLine
    char** argv = nullptr;
    std::vector<std::string> candidates;  // exec paths in search order
    std::vector<char*> shellArgv;         // fallback for files without #!
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    std::string codeset;
    std::string shell, shellBase, command;  // user runs
    std::vector<gid_t> groups;
    std::vector<std::string> directArgs;  // an argument-vector run's, argv[0] first
    std::vector<char*> directArgv;
    bool debugChild = false;
    long openMax = 2000;

    void clear() {
        free(argBlock);
        argBlock = nullptr;
        argv = nullptr;
        candidates.clear();
        shellArgv.clear();
        envStore.clear();
        envp.clear();
        groups.clear();
        directArgv.clear();
    }
    ~ExecPlan() { free(argBlock); }
};

struct CommandData {
    CTraceComponent* trace = nullptr;
    char* outBuffer = nullptr;  // start of the one allocation
    char* errBuffer = nullptr;
    char* parms = nullptr;
    unsigned char busy = 0;
    unsigned int flags = 3;
    int userMode = 0;
    unsigned int bufferSize = 0;
    pthread_mutex_t lock;
    pthread_cond_t done;
    pid_t child = 0;
    int killPending = 0;  // a kill asked for before the child existed
    pthread_t worker = 0;
    int exitCode = 0;
    char* command = nullptr;
    char** items = nullptr;
    struct passwd pw {};
    long pwBufferSize = 0;
    char* pwBuffer = nullptr;
    std::vector<std::string> envList;  // the environment of a user command
    // Per stream (output, error): a conversion of its own, since one with
    // state (a character kept back for a mark that may follow, a shift)
    // must not carry one stream's bytes into the other's text.
    cu_iconv_t* readers[2] = {nullptr, nullptr};
    cu_iconv_t* writer = nullptr;
    // Per stream (output, error): from a byte it cannot convert on, that
    // stream's text is read and dropped; the other stream keeps its own.
    bool conversionFailed[2] = {false, false};
    char* convOut = nullptr;
    char* convErr = nullptr;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int csPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};  // an argument-vector run's standard input
    // A kill's word to the reader of the output: a child that left the
    // command's process group may hold the pipes open for as long as it
    // likes, and the killed run must end all the same.  Made by the first
    // run that captures (under the lock), kept until the runner goes, and
    // emptied as each run begins.
    int wakePipe[2] = {-1, -1};
    bool direct = false;  // the next run execs plan.directArgs itself
    std::string input;
    bool hasInput = false;
    ExecPlan plan;
};

namespace {

// The user database lookups are not cancel-safe: a cancellation inside one
// (its name services block on files and sockets) loses what the lookup and
// its service modules had allocated, so the run's thread is cancelled only
// before or after it.
using qv::NoCancel;

// Runs a clean-up handler when the scope ends: normally, by an exception or
// by the forced unwind of thread cancellation.
class Cleanup {
  public:
    Cleanup(void (*fn)(void*), void* arg) : fn_(fn), arg_(arg) {}
    ~Cleanup() {
        if (fn_) {
            // Run also by a cancel's unwind out of a wait on the pipes.
            qv::unpoison_dead_stack();
            fn_(arg_);
        }
    }
    void dismiss() { fn_ = nullptr; }
    void runNow() {
        auto fn = fn_;
        fn_ = nullptr;
        if (fn) fn(arg_);
    }
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;

  private:
    void (*fn_)(void*);
    void* arg_;
};

// Runs one stage of a run.  A failure leaves it as CErrorException carrying
// the error mapped from the first exception, after the stage's clean-up.
// Cancellation's forced unwind is no std::exception and passes through.
template <typename Stage>
void runStage(Cleanup& cleanup, Stage stage) {
    cu_error_t* error = nullptr;
    bool failed = false;
    try {
        stage();
    } catch (std::exception& e) {
        error = CMapExceptionToError(e);
        failed = true;
    }
    cleanup.runNow();
    if (failed) throw CErrorException(error);
}

}  // namespace

void cancel_parent(void* runner) { static_cast<CCommand*>(runner)->resetBusy(0); }
void cancel_child(void* runner) { static_cast<CCommand*>(runner)->resetBusy(1); }
void stub_doCommandCleanup(void* runner) { static_cast<CCommand*>(runner)->doCommandCleanup(); }
void stub_readPipeCleanup(void* runner) { static_cast<CCommand*>(runner)->readPipeCleanup(); }

CCommand::CCommand(unsigned int bufferSize) : CRunnable(0, 0, 1, 0), pItsData(nullptr) {
    auto* d = new (std::nothrow) CommandData;
    if (d == nullptr) throw CNoMemory();
    d->bufferSize = bufferSize;
    d->pwBufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (d->pwBufferSize <= 0) d->pwBufferSize = 16384;
    size_t total = static_cast<size_t>(d->pwBufferSize) + 2 * static_cast<size_t>(bufferSize) + 8;
    d->outBuffer = static_cast<char*>(malloc(total));
    if (d->outBuffer == nullptr) {
        delete d;
        throw CNoMemory();
    }
    d->errBuffer = d->outBuffer + bufferSize + 4;
    d->pwBuffer = d->errBuffer + bufferSize + 4;
    int rc = pthread_mutex_init(&d->lock, nullptr);
    if (rc != 0) {
        free(d->outBuffer);
        delete d;
        throw CPthreadMutexError(rc);
    }
    rc = pthread_cond_init(&d->done, nullptr);
    if (rc != 0) {
        pthread_mutex_destroy(&d->lock);
        free(d->outBuffer);
        delete d;
        throw CPthreadCondError(rc);
    }
    try {
        d->trace = CTraceManager::newComponent("_SDK", nullptr, 3);
    } catch (...) {
        pthread_cond_destroy(&d->done);
        pthread_mutex_destroy(&d->lock);
        free(d->outBuffer);
        delete d;
        throw;
    }
    pItsData = d;
}

CCommand::~CCommand() {
    CommandData* d = pItsData;
    lock();
    while (d->busy) {
        unlock();
        killCommand();
        waitCompletion(nullptr);
        lock();
    }
    d->busy = 1;  // no run may start while we tear down
    unlock();
    // The worker cleared busy on its way out; collect the thread itself
    // before its object goes.
    try {
        join(nullptr);
    } catch (...) {
    }
    closeFd(d->wakePipe[0]);
    closeFd(d->wakePipe[1]);
    free(d->outBuffer);
    free(d->parms);
    pthread_mutex_destroy(&d->lock);
    pthread_cond_destroy(&d->done);
    CTraceManager::deleteComponent(d->trace);
    delete d;
}

void CCommand::lock() {
    int rc = pthread_mutex_lock(&pItsData->lock);
    if (rc != 0) throw CPthreadMutexError(rc);
}

void CCommand::unlock() { pthread_mutex_unlock(&pItsData->lock); }

void CCommand::setBusy() {
    lock();
    if (pItsData->busy) {
        unlock();
        throw CCommandRunning();
    }
    pItsData->busy = 1;
    pItsData->worker = 0;
    pItsData->child = 0;
    pItsData->killPending = 0;
    // A kill's word is written only while a run is busy: what is left is an
    // earlier run's.  (read is a cancellation point: none under the lock.)
    if (pItsData->wakePipe[0] != -1) {
        NoCancel reading;
        char words[16];
        while (read(pItsData->wakePipe[0], words, sizeof words) > 0) {
        }
    }
    unlock();
}

void CCommand::resetBusy(int fromChild) {
    CommandData* d = pItsData;
    if (fromChild == 0 && d->worker != 0) return;  // the worker frees the runner itself
    pthread_mutex_lock(&d->lock);
    pthread_cond_broadcast(&d->done);
    d->busy = 0;
    pthread_mutex_unlock(&d->lock);
}

int CCommand::isComplete() {
    lock();
    int complete = pItsData->busy ? 0 : 1;
    unlock();
    return complete;
}

int CCommand::waitCompletion(int* exitCode) {
    CommandData* d = pItsData;
    d->trace->recordId(kTraceInfo, 1, kTrWaitCompletionIn);
    lock();
    // pthread_cond_wait is a cancellation point: give the lock back then too.
    Cleanup unlocker([](void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); },
                     &d->lock);
    int result = -1;
    if (d->busy) {
        while (d->busy) pthread_cond_wait(&d->done, &d->lock);
        result = 0;
        if (exitCode != nullptr) *exitCode = d->exitCode;
    }
    int code = d->exitCode;
    unlocker.runNow();
    d->trace->recordMultInt32(kTraceInfo, 1, kTrWaitCompletionOut, 2u, result, code);
    return result;
}

void CCommand::signalChild(int sig, bool group, unsigned int before, unsigned int after) {
    CommandData* d = pItsData;
    d->trace->recordId(kTraceInfo, 1, before);
    lock();
    // Only a live child of ours: never pid 0 (our own group) or a pid that
    // has been reaped and may belong to someone else by now.
    if (d->busy && d->child > 0) {
        if (group)
            killpg(d->child, sig);
        else
            kill(d->child, sig);
    } else if (d->busy && sig == SIGKILL) {
        d->killPending = 1;  // the run is still preparing: kill at fork
    }
    if (d->busy && sig == SIGKILL && d->wakePipe[1] != -1) {
        NoCancel writing;  // write is a cancellation point: none under the lock
        const char word = 1;
        (void)!write(d->wakePipe[1], &word, 1);
    }
    unlock();
    d->trace->recordId(kTraceInfo, 1, after);
}

void CCommand::stopCommand() { signalChild(SIGSTOP, false, kTrStop, kTrStop + 1); }
void CCommand::interruptCommand() { signalChild(SIGINT, false, kTrInterrupt, kTrInterrupt + 1); }
void CCommand::continueCommand() { signalChild(SIGCONT, false, kTrContinue, kTrContinue + 1); }
void CCommand::quitCommand() { signalChild(SIGCONT, false, kTrQuit, kTrQuit + 1); }
void CCommand::killCommand() { signalChild(SIGKILL, true, kTrKill, kTrKill + 1); }

void CCommand::outputCapture(char*, int, char*, int) {}
void CCommand::commandComplete(int) {}
void CCommand::commandError(const std::exception&) {}

// ---- run operations ---------------------------------------------------------

void CCommand::runCommandWait(const char* command, const char* const* env, int* exitCode,
                              unsigned int flags) {
    if (command == nullptr) throw CCommandInvalid();
    pItsData->trace->recordData(kTraceInfo, 1, kTrWaitStart, 1u, command,
                                static_cast<int>(strlen(command) + 1));
    startRun(command, env, nullptr, exitCode, flags, true);
}

void CCommand::runCommand(const char* command, const char* const* env, unsigned int flags) {
    if (command == nullptr) throw CCommandInvalid();
    startRun(command, env, nullptr, nullptr, flags, false);
}

void CCommand::runUserCommandWait(const char* command, const char* const* env, const char* user,
                                  int* exitCode, unsigned int flags) {
    if (command == nullptr) throw CCommandInvalid();
    if (user == nullptr) throw CCommandNoUserName();
    startRun(command, env, user, exitCode, flags, true);
}

void CCommand::runUserCommand(const char* command, const char* const* env, const char* user,
                              unsigned int flags) {
    if (command == nullptr) throw CCommandInvalid();
    if (user == nullptr) throw CCommandNoUserName();
    startRun(command, env, user, nullptr, flags, false);
}

void CCommand::runUserArgvWait(const char* path, const char* const* argv, const char* const* env,
                               const char* user, const char* input, int* exitCode,
                               unsigned int flags) {
    if (path == nullptr || argv == nullptr || argv[0] == nullptr) throw CCommandInvalid();
    if (user == nullptr) throw CCommandNoUserName();
    if (input != nullptr && strlen(input) > kCommandInputMax) throw CCommandInvalid();
    startRun(path, env, user, exitCode, flags, true, argv, input);
}

void CCommand::startRun(const char* command, const char* const* env, const char* user,
                        int* exitCode, unsigned int flags, bool wait, const char* const* argv,
                        const char* input) {
    CommandData* d = pItsData;
    CTraceComponent* t = d->trace;
    setBusy();
    Cleanup parent(cancel_parent, this);
    // An argument-vector run's own parts, taken once this run holds the
    // runner and dropped when it ends.
    // Only waiting runs have them, so nothing else reads these fields then.
    struct Direct {
        CommandData* d;
        ~Direct() {
            if (!d) return;
            d->direct = false;
            d->hasInput = false;
            d->input.clear();
            d->plan.directArgs.clear();
        }
    } direct{argv != nullptr ? d : nullptr};
    if (argv != nullptr) {
        d->direct = true;
        d->hasInput = input != nullptr;
        d->input = input ? input : "";
        d->plan.directArgs.clear();
        for (const char* const* a = argv; *a; ++a) d->plan.directArgs.emplace_back(*a);
    }
    // runCommandWait recorded its start before taking the runner.
    static const unsigned int startIds[2][2] = {{kTrAsyncStart, 0},
                                                {kTrUserAsyncStart, kTrUserWaitStart}};
    static const unsigned int endIds[2][2] = {{kTrAsyncEnd, kTrWaitEnd},
                                              {kTrUserAsyncEnd, kTrUserWaitEnd}};
    unsigned int startId = startIds[user != nullptr][wait];
    unsigned int endId = endIds[user != nullptr][wait];
    if (startId != 0) t->recordString(kTraceInfo, 1, startId, command);

    d->flags = flags;
    if (flags & kCommandDetach) d->flags &= ~(kCommandCaptureOut | kCommandCaptureErr);
    d->userMode = user != nullptr ? 1 : 2;
    d->exitCode = 0;

    cu_error_t* error = nullptr;
    bool failed = false;
    try {
        copyParms(command, env, user);
        if (wait) {
            doCommand();
        } else {
            // Collect the thread of the previous run (it has cleared busy
            // and is on its way out) so that the runnable can start again.
            try {
                join(nullptr);
            } catch (CException&) {
            }
            d->worker = CRunnable::start(nullptr);
        }
    } catch (std::exception& e) {
        error = CMapExceptionToError(e);
        failed = true;
        if (!wait) {
            d->worker = 0;
            resetBusy(0);
        }
    }
    if (wait) {
        if (exitCode != nullptr) *exitCode = d->exitCode;
        int code = d->exitCode;
        parent.runNow();
        if (user == nullptr)
            t->recordUint32(kTraceInfo, 1, endId, static_cast<uint32_t>(code));
        else
            t->recordUint32(kTraceErrors, 1, endId, static_cast<uint32_t>(code));
    } else {
        parent.dismiss();
        t->recordId(kTraceErrors, 1, endId);
    }
    if (failed) throw CErrorException(error);
}

void* CCommand::run(void*) {
    CommandData* d = pItsData;
    CTraceComponent* t = d->trace;
    Cleanup child(cancel_child, this);
    t->recordId(kTraceInfo, 1, kTrRunStart);
    try {
        doCommand();
        t->recordId(kTraceInfo, 1, kTrAfterDoCommand);
        commandComplete(d->exitCode);
        t->recordId(kTraceInfo, 1, kTrAfterCallback);
        t->recordId(kTraceInfo, 1, kTrRunEnd);
    } catch (std::exception& e) {
        t->recordId(kTraceInfo, 1, kTrBeforeError);
        commandError(e);
        t->recordId(kTraceInfo, 1, kTrAfterCallback);
        t->recordString(kTraceInfo, 1, kTrRunFailed, e.what());
    }
    return nullptr;
}

// ---- parameters and environment ---------------------------------------------

void CCommand::copyParms(const char* command, const char* const* env, const char* user) {
    CommandData* d = pItsData;
    if (user != nullptr) {
        struct passwd* found = nullptr;
        int rc;
        NoCancel lookup;
        do {
            rc =
                getpwnam_r(user, &d->pw, d->pwBuffer, static_cast<size_t>(d->pwBufferSize), &found);
        } while (rc == EINTR);
        if (rc == ENOENT || (rc == 0 && found == nullptr))
            throw CErrorException("CCommand::copyParms", __LINE__, __FILE_NAME__, d->trace,
                                  0xFFFFFFFFu, kTraceErrors, 1, kDevErrorNoUser, nullptr,
                                  kDevCatalogue, kDevSet, kDevMsgNoUser,
                                  cu_mesgtbl_qv_dev_set[kDevMsgNoUser], user, user);
        if (rc != 0) throw CGetpwnamError(rc);
    }
    free(d->parms);
    d->parms = nullptr;
    d->command = nullptr;
    d->items = nullptr;
    freeEnvList();
    size_t n = 0, texts = 0;
    if (env != nullptr)
        for (; env[n] != nullptr; ++n) texts += strlen(env[n]) + 1;
    size_t cmdLen = strlen(command) + 1;
    size_t pointers = env != nullptr ? sizeof(char*) * (n + 1) : 0;
    // Pointer array first so that it is aligned; then the command, then items.
    char* block = static_cast<char*>(malloc(pointers + cmdLen + texts));
    if (block == nullptr) throw CNoMemory();
    d->parms = block;
    char* text = block + pointers;
    memcpy(text, command, cmdLen);
    d->command = text;
    text += cmdLen;
    if (env != nullptr) {
        d->items = reinterpret_cast<char**>(block);
        for (size_t i = 0; i < n; ++i) {
            size_t len = strlen(env[i]) + 1;
            memcpy(text, env[i], len);
            d->items[i] = text;
            text += len;
        }
        d->items[n] = nullptr;
    }
}

void CCommand::addToEnvList(const char* name, const char* value, int replace, int) {
    std::vector<std::string>& list = pItsData->envList;
    if (list.capacity() == 0) list.reserve(kEnvInitialCapacity);
    std::string key, entry;
    if (const char* eq = strchr(name, '=')) {
        key.assign(name, static_cast<size_t>(eq - name));
        entry = name;
    } else {
        key = name;
        entry = key + "=" + (value ? value : "");
    }
    for (auto& e : list) {
        if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
            if (replace == 1) e = entry;
            return;
        }
    }
    list.push_back(entry);
}

void CCommand::freeEnvList() { std::vector<std::string>().swap(pItsData->envList); }

void CCommand::loadEnvFromFile(char*) {
    bool system = true;
    FILE* f = fopen("/etc/environment", "r");
    if (f == nullptr) {
        f = fopen("/etc/sysconfig/i18n", "r");
        system = false;
    }
    if (f == nullptr) return;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '#' || strchr(line, '=') == nullptr) continue;
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
        if (system && strcmp(line, "LC_MESSAGES=C@lft") == 0) continue;
        bool locale = startsLocale(line);
        if (!system && !locale) continue;
        if (locale) {
            char* w = line;
            for (char* r = line; *r; ++r)
                if (*r != '"' && *r != '\'') *w++ = *r;
            *w = '\0';
        }
        addToEnvList(line, nullptr, 1, 1);
    }
    fclose(f);
}

void CCommand::nextToken(char** cursor, char** out) {
    char* p = *cursor;
    char quote = 0;
    while (*p != '\0') {
        if (quote) {
            if (*p == quote)
                quote = 0;
            else if (out)
                *(*out)++ = *p;
        } else if (*p == '\'' || *p == '"') {
            quote = *p;
        } else if (isspace(static_cast<unsigned char>(*p))) {
            break;
        } else if (out) {
            *(*out)++ = *p;
        }
        ++p;
    }
    if (out) *(*out)++ = '\0';
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
    *cursor = *p != '\0' ? p : nullptr;
}

void CCommand::parseCmdLine(char* line, char** path, char*** argv) {
    while (*line != '\0' && isspace(static_cast<unsigned char>(*line))) ++line;
    size_t count = 0;
    for (char* c = *line ? line : nullptr; c != nullptr; ++count) nextToken(&c, nullptr);
    size_t pointers = sizeof(char*) * (count + 1);
    char* block = static_cast<char*>(malloc(pointers + strlen(line) + 1));
    if (block == nullptr) throw CNoMemory();
    char** array = reinterpret_cast<char**>(block);
    char* text = block + pointers;
    char* c = *line ? line : nullptr;
    for (size_t i = 0; i < count; ++i) {
        array[i] = text;
        nextToken(&c, &text);
    }
    array[count] = nullptr;
    *path = count > 0 ? array[0] : nullptr;
    if (count > 0 && array[0][0] == '/') array[0] = strrchr(array[0], '/') + 1;
    *argv = array;
}

int CCommand::iconvOpen(const char* codeset) {
    cu_iconv_t** readers = pItsData->readers;
    int rc = cu_iconv_open_1(codeset, CU_ICONV_OUTPUT, &readers[0]);
    if (rc == 0) rc = cu_iconv_dup_1(readers[0], &readers[1]);
    return rc;
}

void CCommand::iconvClose() {
    for (cu_iconv_t*& reader : pItsData->readers) {
        if (reader != nullptr) cu_iconv_close_1(reader);
        reader = nullptr;
    }
}

int CCommand::iconvOpenU2S(const char* codeset) {
    return cu_iconv_open_1(codeset, CU_ICONV_FROM_UTF8, &pItsData->writer);
}

int CCommand::iconvStr(char* in, char** out) {
    return cu_iconv_str_1(pItsData->writer, 0, in, nullptr, out, nullptr);
}

int CCommand::iconvBuf(int stream, char* in, int inLength, char* out, int outSize, int* leftOver,
                       int* outLength, bool end) {
    cu_iconv_t* reader = pItsData->readers[stream];
    const char* ip = in;
    size_t inLeft = static_cast<size_t>(inLength);
    char* op = out;
    size_t outLeft = static_cast<size_t>(outSize - 1);
    int rc = cu_iconv_buf_1(reader, &ip, &inLeft, &op, &outLeft);
    bool more = false;
    if (end && rc == CU_ICONV_OK && inLeft > 0) {
        more = true;  // the output is full before the stream's last bytes
    } else if (end && (rc == CU_ICONV_OK || rc == CU_ICONV_FAILED)) {
        // At the stream's end what the conversion kept back is its last
        // text, also when an incomplete sequence follows it.
        int held = cu_iconv_buf_1(reader, nullptr, nullptr, &op, &outLeft);
        if (held == CU_ICONV_FAILED) {
            more = true;  // no room left for it
        } else if (held != CU_ICONV_OK) {
            rc = held;
        } else if (rc == CU_ICONV_FAILED) {
            // No byte follows to complete the sequence: it cannot be
            // converted, as a byte not valid in the code set cannot.
            rc = kIncompleteAtEnd;
        }
    } else if (rc != CU_ICONV_OK && rc != CU_ICONV_FAILED) {
        // A letter kept back for a mark came before the bad byte: it is the
        // last text handed over.  Without room for it the bytes from the bad
        // one stay for a pass of its own, which meets that byte again with
        // the buffer emptied.
        if (cu_iconv_buf_1(reader, nullptr, nullptr, &op, &outLeft) == CU_ICONV_FAILED) {
            more = true;
            rc = CU_ICONV_OK;
        }
    }
    *op = '\0';
    *outLength = static_cast<int>(op - out);
    // A full buffer that took nothing has no room for even one character.
    if (more && op == out) rc = kNoRoom;
    if (more && rc == CU_ICONV_OK) {
        *leftOver = static_cast<int>(inLeft);
        memmove(in, ip, inLeft);
        return kConvertMore;
    }
    if (rc != CU_ICONV_OK && rc != CU_ICONV_FAILED) {
        // What came before the bad byte is still handed over; nothing after.
        *leftOver = 0;
        return rc;
    }
    *leftOver = static_cast<int>(inLeft);
    memmove(in, ip, inLeft);
    return 0;
}

// Builds everything the child needs, in the parent.
void CCommand::prepareExec() {
    CommandData* d = pItsData;
    ExecPlan& p = d->plan;
    p.clear();
    p.debugChild = getenv("DEBUG_CHILD") != nullptr;
    p.openMax = sysconf(_SC_OPEN_MAX);
    if (p.openMax < 0) p.openMax = 2000;

    if (d->userMode == 1) {
        loadEnvFromFile(nullptr);
        addToEnvList("PATH", kDefaultUserPath, 0, 1);
        addToEnvList("HOME", d->pw.pw_dir, 1, 1);
        addToEnvList("SHELL", d->pw.pw_shell, 1, 1);
        addToEnvList("LOGNAME", d->pw.pw_name, 1, 1);
        addToEnvList("USER", d->pw.pw_name, 1, 1);
        addToEnvList("LOGIN", d->pw.pw_name, 1, 1);
        p.shell = (d->pw.pw_shell && *d->pw.pw_shell) ? d->pw.pw_shell : "/bin/sh";
        const char* slash = strrchr(p.shell.c_str(), '/');
        p.shellBase = slash ? slash + 1 : p.shell;
        p.command = d->command;
        // The locale the command starts with: the list's, then the caller's.
        std::vector<std::string> localeEnv;
        for (const auto& e : d->envList)
            if (startsLocale(e.c_str())) putItem(localeEnv, e.c_str());
        if (d->items)
            for (char** i = d->items; *i; ++i)
                if (startsLocale(*i)) putItem(localeEnv, *i);
        p.codeset = codesetFor(localeEnv);
        if (d->items != nullptr) {
            std::vector<std::string> converted;
            bool opened = iconvOpenU2S(p.codeset.c_str()) == 0;
            for (char** i = d->items; *i; ++i) {
                char* out = nullptr;
                if (opened && iconvStr(*i, &out) == 0 && out != nullptr) {
                    converted.emplace_back(out);
                    free(out);
                } else {
                    converted.emplace_back(*i);
                }
            }
            if (opened) {
                cu_iconv_close_1(d->writer);
                d->writer = nullptr;
            }
            for (const auto& item : converted) addToEnvList(item.c_str(), nullptr, 1, 0);
        }
        p.envStore = d->envList;
        int ngroups = 64;
        p.groups.resize(static_cast<size_t>(ngroups));
        NoCancel lookup;
        while (getgrouplist(d->pw.pw_name, d->pw.pw_gid, p.groups.data(), &ngroups) < 0) {
            p.groups.resize(static_cast<size_t>(ngroups) + 1);
            ngroups = static_cast<int>(p.groups.size());
        }
        p.groups.resize(static_cast<size_t>(ngroups));
    } else {
        for (char** e = environ; e && *e; ++e) p.envStore.emplace_back(*e);
        if (d->items)
            for (char** i = d->items; *i; ++i) putItem(p.envStore, *i);
        p.codeset = codesetFor(p.envStore);
        char* path = nullptr;
        parseCmdLine(d->command, &path, &p.argv);
        p.argBlock = reinterpret_cast<char*>(p.argv);
        if (path != nullptr) {
            if (strchr(path, '/') != nullptr) {
                p.candidates.emplace_back(path);
            } else {
                const char* search = lookup(p.envStore, "PATH");
                std::string dirs = search ? search : "/bin:/usr/bin";
                size_t start = 0;
                for (;;) {
                    size_t colon = dirs.find(':', start);
                    std::string dir = dirs.substr(start, colon - start);
                    p.candidates.push_back(dir.empty() ? std::string(path) : dir + "/" + path);
                    if (colon == std::string::npos) break;
                    start = colon + 1;
                }
            }
            p.shellArgv.push_back(const_cast<char*>("sh"));
            p.shellArgv.push_back(nullptr);  // the candidate, set in the child
            for (char** a = p.argv + 1; *a; ++a) p.shellArgv.push_back(*a);
            p.shellArgv.push_back(nullptr);
        }
    }
    for (auto& e : p.envStore) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    if (d->direct) {
        for (auto& a : p.directArgs) p.directArgv.push_back(a.data());
        p.directArgv.push_back(nullptr);
    }
}

// The whole input goes into the pipe before fork, grown to hold it, so that
// the parent never blocks writing while the command blocks writing output.
void CCommand::prepareInput() {
    CommandData* d = pItsData;
    if (!d->direct || !d->hasInput) return;
    if (pipe2(d->inPipe, O_CLOEXEC) != 0) throw CPipeError(errno);
    const size_t size = d->input.size();
    if (size > 0 && fcntl(d->inPipe[1], F_GETPIPE_SZ) < static_cast<int>(size) &&
        fcntl(d->inPipe[1], F_SETPIPE_SZ, static_cast<int>(size)) < 0)
        throw CPipeError(errno);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(d->inPipe[1], d->input.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CPipeError(errno);
        done += static_cast<size_t>(n);
    }
    closeFd(d->inPipe[1]);
}

// The child between fork and exec: async-signal-safe calls only.
void CCommand::childSide() {
    CommandData* d = pItsData;
    ExecPlan& p = d->plan;
    if (d->flags & kCommandDetach) {
        pid_t grandchild = fork();
        if (grandchild != 0) _exit(0);
    }
    if (d->userMode == 1) {
        setsid();
    } else {
        setpgid(0, 0);
    }
    while (p.debugChild) sleep(1);
    int out = lift(d->outPipe[1]);
    int err = lift(d->errPipe[1]);
    int cs = lift(d->csPipe[1]);
    int null = lift(open("/dev/null", O_WRONLY));
    dup2(out != -1 ? out : null, 1);
    dup2(err != -1 ? err : null, 2);
    int in = d->inPipe[0] != -1 ? lift(d->inPipe[0]) : open("/dev/null", O_RDONLY);
    if (in != -1 && in != 0) dup2(in, 0);
    if (cs != -1) {
        if (cs > 3) close_range(3, static_cast<unsigned int>(cs - 1), 0);
        if (close_range(static_cast<unsigned int>(cs + 1), ~0U, 0) != 0)
            for (long fd = cs + 1; fd < p.openMax; ++fd) close(static_cast<int>(fd));
    } else if (close_range(3, ~0U, 0) != 0) {
        for (long fd = 3; fd < p.openMax; ++fd) close(static_cast<int>(fd));
    }
    alarm(0);
    // The handlers go before the mask opens: a child that shares the
    // daemon's memory must never run one of the daemon's handlers.
    for (int sig = 1; sig < NSIG; ++sig) {
        // Handlers of ours make no sense in the command; ignored signals
        // stay ignored as with exec.
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN &&
            sa.sa_handler != SIG_DFL) {
            sa.sa_handler = SIG_DFL;
            sa.sa_flags = 0;
            sigaction(sig, &sa, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (d->userMode == 1) {
        // The system calls themselves: the library's wrappers change the
        // identity of every thread of the process, which in a child that
        // shares the daemon's memory means signalling the daemon's threads.
        if (syscall(SYS_setgid, d->pw.pw_gid) != 0 ||
            syscall(SYS_setgroups, p.groups.size(), p.groups.data()) != 0 ||
            syscall(SYS_setuid, d->pw.pw_uid) != 0)
            _exit(kExitIdentity);
        if (chdir(d->pw.pw_dir) != 0) _exit(kExitNoHome);
    }
    if (cs != -1) {
        const char* name = p.codeset.c_str();
        size_t len = strlen(name) + 1;
        ssize_t w = write(cs, name, len);
        (void)w;
        close(cs);
    }
    if (d->direct) {
        execve(p.command.c_str(), p.directArgv.data(), p.envp.data());
        _exit(kExitNoExec);
    }
    if (d->userMode == 1) {
        char* argv[] = {p.shellBase.data(), const_cast<char*>("-c"), p.command.data(), nullptr};
        execve(p.shell.c_str(), argv, p.envp.data());
        _exit(kExitNoExec);
    }
    for (auto& candidate : p.candidates) {
        execve(candidate.c_str(), p.argv, p.envp.data());
        if (errno == ENOEXEC) {
            p.shellArgv[1] = candidate.data();
            execve("/bin/sh", p.shellArgv.data(), p.envp.data());
        }
    }
    _exit(kExitNoExec);
}

namespace {

// The child of a run shares the daemon's memory until it execs (as
// posix_spawn does): a fork of a daemon with many threads and a large heap
// copies its page tables and makes every thread fault on its next writes,
// which cost more than the command itself.  The child runs on a stack of
// its own while the starting thread waits; every other thread goes on.
constexpr size_t kChildStack = 256 * 1024;

// The sanitizers keep state of their own for every thread and stack that a
// child sharing the memory would change behind their back: their builds
// fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSharedChild = false;
#else
constexpr bool kSharedChild = true;
#endif

}  // namespace

int CCommand::childEntry(void* runner) { static_cast<CCommand*>(runner)->childSide(); }

pid_t CCommand::startChild() {
    // A detached command forks again in the child, which only a copied
    // child may do.
    if (!kSharedChild || (pItsData->flags & kCommandDetach)) {
        pid_t pid = fork();
        if (pid == 0) childSide();
        return pid;
    }
    void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    // The child runs on this thread's own descriptor until it execs, so a
    // cancellation of this thread that came meanwhile would be acted on by
    // the child at its first cancellation point (its open of /dev/null): it
    // would run the thread's exit, on the thread's stack.  Cancellation is
    // off until the clone returns; a cancel that came is then acted on here.
    NoCancel starting;
    // No signal reaches the child before it has put back the default
    // handlers: all are blocked around the start, and the child opens its
    // mask itself.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = clone(&CCommand::childEntry, static_cast<char*>(stack) + kChildStack,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, this);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    munmap(stack, kChildStack);
    errno = error;
    return pid;
}

void CCommand::doCommandCleanup() {
    CommandData* d = pItsData;
    for (int* fd : {&d->outPipe[0], &d->outPipe[1], &d->errPipe[0], &d->errPipe[1], &d->csPipe[0],
                    &d->csPipe[1], &d->inPipe[0], &d->inPipe[1]})
        closeFd(*fd);
    iconvClose();
}

void CCommand::doCommand() {
    CommandData* d = pItsData;
    for (int* fd : {&d->outPipe[0], &d->outPipe[1], &d->errPipe[0], &d->errPipe[1], &d->csPipe[0],
                    &d->csPipe[1], &d->inPipe[0], &d->inPipe[1]})
        *fd = -1;
    d->readers[0] = d->readers[1] = nullptr;
    bool captureOut = d->flags & kCommandCaptureOut;
    bool captureErr = d->flags & kCommandCaptureErr;
    Cleanup cleanup(stub_doCommandCleanup, this);
    // Whatever ends the run after fork (a failure, cancellation), the child
    // is ended and collected rather than left behind.
    struct Reaper {
        CCommand* runner;
        pid_t pid = -1;
        ~Reaper() {
            if (pid <= 0) return;
            // Forgotten before it is reaped: a signal sent through the
            // runner must never reach a pid that may be someone else's.
            pthread_mutex_lock(&runner->pItsData->lock);
            runner->pItsData->child = 0;
            pthread_mutex_unlock(&runner->pItsData->lock);
            killpg(pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    } reaper{this};
    pid_t& child = reaper.pid;
    runStage(cleanup, [&] {
        try {
            prepareExec();
        } catch (std::bad_alloc&) {
            throw CNoMemory();
        }
        if ((captureOut && pipe2(d->outPipe, O_CLOEXEC) != 0) ||
            (captureErr && pipe2(d->errPipe, O_CLOEXEC) != 0) ||
            ((captureOut || captureErr) && pipe2(d->csPipe, O_CLOEXEC) != 0))
            throw CPipeError(errno);
        if (captureOut || captureErr) {
            lock();
            const int rc = d->wakePipe[0] != -1 ? 0 : pipe2(d->wakePipe, O_CLOEXEC | O_NONBLOCK);
            const int err = errno;
            unlock();
            if (rc != 0) throw CPipeError(err);
        }
        prepareInput();
        child = startChild();
        if (child < 0) throw CForkError(errno);
        // Also from here, so that a kill right after fork finds the group.
        setpgid(child, child);
        lock();
        d->child = child;
        if (d->killPending) killpg(child, SIGKILL);
        unlock();
        closeFd(d->outPipe[1]);
        closeFd(d->errPipe[1]);
        closeFd(d->csPipe[1]);
        closeFd(d->inPipe[0]);
        if (captureOut || captureErr) {
            char codeset[kCodesetMax + 1] = {};
            // poll, not select: a daemon keeps the descriptors it was
            // started with, and a pipe past a select set's size would be
            // written (and waited for) outside the set.  The run's waits
            // are its thread's cancellation points (a monitoring stop ends
            // an update thread there), in a form ThreadSanitizer follows.
            for (;;) {
                struct pollfd cs = {d->csPipe[0], POLLIN, 0};
                int n = qv::cancellable_poll(&cs, 1, -1);
                if (n > 0) break;
                if (n < 0 && errno != EINTR) throw CPipeError(errno);
            }
            ssize_t got;
            do {
                got = read(d->csPipe[0], codeset, kCodesetMax);
            } while (got < 0 && errno == EINTR);
            if (got < 0) throw CPipeError(errno);
            codeset[kCodesetMax] = '\0';
            closeFd(d->csPipe[0]);
            d->conversionFailed[0] = d->conversionFailed[1] = false;
            errno = 0;
            int rc = iconvOpen(codeset);
            if (rc != 0) throw CPipeError(errno != 0 ? errno : rc);
            readPipe();
        }
        // The end is awaited without reaping, and the child forgotten
        // before it is reaped: until then its pid is still ours (a zombie),
        // so a kill or stop of the runner meanwhile reaches no other process.
        bool ended = false;
        for (;;) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0) {
                ended = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno == ECHILD) break;
            throw CWaitpidError(errno);
        }
        lock();
        d->child = 0;
        unlock();
        int status = 0;
        pid_t r = -1;
        if (ended) {
            do {
                r = waitpid(child, &status, 0);
            } while (r < 0 && errno == EINTR);
        }
        child = -1;
        // A signal's end is not a success: report it as a shell does.
        d->exitCode = r > 0 ? (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status))
                            : kExitNoExec;
        iconvClose();
    });
}

void CCommand::readPipeCleanup() {
    CommandData* d = pItsData;
    free(d->convOut);
    free(d->convErr);
    d->convOut = d->convErr = nullptr;
}

void CCommand::readPipe() {
    CommandData* d = pItsData;
    CTraceComponent* t = d->trace;
    Cleanup cleanup(stub_readPipeCleanup, this);
    runStage(cleanup, [&] {
        size_t convSize =
            static_cast<size_t>(d->readers[0]->cui_nominal_multiplier) * d->bufferSize + 1;
        d->convOut = static_cast<char*>(malloc(convSize));
        d->convErr = static_cast<char*>(malloc(convSize));
        if (d->convOut == nullptr || d->convErr == nullptr) throw CNoMemory();
        // The wake pipe is open for as long as the runner is.
        const int wake = d->wakePipe[0];
        // After a kill what the pipes hold is still read, up to their size,
        // but no more is waited for.
        bool killed = false;
        size_t drained = 0, drainMax = 0;
        int leftOut = 0, leftErr = 0;
        int room = static_cast<int>(d->bufferSize);
        auto pass = [&](int& fd, char* buffer, int& left, bool ready, bool& ended) {
            ended = false;
            if (!ready) return 0;
            ssize_t n;
            do {
                n = read(fd, buffer + left, static_cast<size_t>(room - left - 1));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                closeFd(fd);
                ended = true;
            }
            int count = left + static_cast<int>(n > 0 ? n : 0);
            if (count > 0) buffer[count] = '\0';
            return count;
        };
        const int textSize = static_cast<int>(convSize);
        bool* failed = d->conversionFailed;
        // One stream's bytes into its text; true when the stream has ended
        // and the rest of its text waits for room.  A failure is traced: the
        // stream's output from there on is dropped.
        auto convert = [&](int stream, char* raw, int count, char* text, int& left, int& length,
                           bool ended) {
            int rc = iconvBuf(stream, raw, count, text, textSize, &left, &length, ended);
            if (rc == kConvertMore) return true;
            if (rc != 0) {
                failed[stream] = true;
                t->recordMultInt32(kTraceErrors, 1, kTrUnconverted, 2u, stream, rc);
            }
            return false;
        };
        auto capture = [&](int outLength, int errLength) {
            if (t->getDetailLevel(kTraceInfo) == 1) t->recordId(kTraceInfo, 1, kTrBeforeCapture);
            outputCapture(d->convOut, outLength, d->convErr, errLength);
            t->recordId(kTraceInfo, 1, kTrAfterCapture);
        };
        while (d->outPipe[0] != -1 || d->errPipe[0] != -1) {
            // A closed pipe's entry is skipped (a negative descriptor); an
            // end of file or an error shows as ready, as select had it.
            struct pollfd fds[3] = {{d->outPipe[0], POLLIN, 0},
                                    {d->errPipe[0], POLLIN, 0},
                                    {killed ? -1 : wake, POLLIN, 0}};
            int n = qv::cancellable_poll(fds, 3, killed ? 0 : -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // a broken poll would only spin
            }
            if (killed && (n == 0 || drained > drainMax)) {
                // Killed, and what was there is read: a child outside the
                // group holds the pipes.
                closeFd(d->outPipe[0]);
                closeFd(d->errPipe[0]);
                break;
            }
            if (fds[2].fd != -1 && fds[2].revents != 0) {
                killed = true;
                for (int fd : {d->outPipe[0], d->errPipe[0]}) {
                    const int size = fd != -1 ? fcntl(fd, F_GETPIPE_SZ) : 0;
                    drainMax += size > 0 ? static_cast<size_t>(size) : 65536;
                }
                continue;
            }
            bool outReady = d->outPipe[0] != -1 && fds[0].revents != 0;
            bool errReady = d->errPipe[0] != -1 && fds[1].revents != 0;
            bool outEnded = false, errEnded = false;
            int outCount = pass(d->outPipe[0], d->outBuffer, leftOut, outReady, outEnded);
            int errCount = pass(d->errPipe[0], d->errBuffer, leftErr, errReady, errEnded);
            if (killed)
                drained += static_cast<size_t>(std::max(outCount, 0) + std::max(errCount, 0));
            if (outCount <= 0 && errCount <= 0 && !outEnded && !errEnded) continue;
            int outLength = 0, errLength = 0;
            bool outMore = false, errMore = false;
            if ((outCount > 0 || outEnded) && !failed[0])
                outMore = convert(0, d->outBuffer, std::max(outCount, 0), d->convOut, leftOut,
                                  outLength, outEnded);
            if ((errCount > 0 || errEnded) && !failed[1])
                errMore = convert(1, d->errBuffer, std::max(errCount, 0), d->convErr, leftErr,
                                  errLength, errEnded);
            // A stream's end that leaves no text is no pass of the capture.
            if (outLength == 0 && errLength == 0 && outCount <= 0 && errCount <= 0) continue;
            // Output that cannot be converted is read on and dropped: closing
            // the pipes would end the command by SIGPIPE at its next write,
            // and its exit status would be the runner's doing.
            if ((failed[0] || failed[1]) && outLength == 0 && errLength == 0) continue;
            capture(outLength, errLength);
            // An ended stream whose last text did not fit: the rest follows
            // in passes of its own, nothing more being read for it.
            while (outMore || errMore) {
                outLength = errLength = 0;
                if (outMore)
                    outMore =
                        convert(0, d->outBuffer, leftOut, d->convOut, leftOut, outLength, true);
                if (errMore)
                    errMore =
                        convert(1, d->errBuffer, leftErr, d->convErr, leftErr, errLength, true);
                if (outLength > 0 || errLength > 0) capture(outLength, errLength);
            }
        }
    });
}

}  // namespace telk_base
