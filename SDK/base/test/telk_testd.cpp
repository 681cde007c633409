// A class-based test daemon: telk_testd RUNDIR LOGDIR NOTES [ignore|selfterm] [TIMEOUT_US]
// Writes what happens to it, one line each, to the file NOTES.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "telk_base/CDaemon.h"
#include "telk_base/CException.h"
#include "telk_base/CRunnable.h"
#include "telk_base/CTraceComponent.h"

using namespace telk_base;

namespace {

const char* notes = nullptr;

void note(const char* format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    // One byte is held back for the newline: at most 510 characters and a null are written here,
    // and strcat() then brings the line to 511 characters plus the null, filling the 512 bytes.
    vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    strcat(line, "\n");
    // The file is opened and closed for each line, so a note is in the file as soon as the call
    // returns; O_APPEND keeps earlier lines.
    int fd = open(notes, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line, strlen(line));
        (void)w;
        close(fd);
    }
}

tr_category_description_t testCategories[] = {{0, "Detail", 1, 0}, {1, "Other", 1, 0}};
CTraceComponent* tst = nullptr;

class TestDaemon : public CDaemon {
  public:
    void stopNormal() override {
        note("stopNormal");
        CDaemon::stopNormal();
    }
    void refresh() override {
        CDaemon::refresh();
        tst->recordId(0, 5, 501);  // only with a detailed level
        note("refresh");
    }
    void getStatus() override {
        CDaemon::getStatus();
        printString("telk_testd answers status\n");
    }
    int debugControl(char* text) override {
        note("debugControl %s", text);
        return 0;
    }
};

// Raises SIGTERM in a thread other than the request loop's.
class SelfTerm : public CRunnable {
  public:
    SelfTerm() : CRunnable(0, 0, 1, 0) {}
    void* run(void*) override {
        // Gives the main thread time to enter handleSRC() before the signal comes.
        usleep(300000);
        raise(SIGTERM);
        usleep(100000);
        raise(SIGTERM);  // the second finds no daemon and does nothing
        return nullptr;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: telk_testd RUNDIR LOGDIR NOTES [ignore|selfterm] [TIMEOUT_US]\n");
        return 2;
    }
    // Must be set before the first note(), which opens this path.
    notes = argv[3];
    std::string mode = argc > 4 ? argv[4] : "";
    int timeout = argc > 5 ? atoi(argv[5]) : 0;
    TestDaemon daemon;
    try {
        daemon.init(argv[1], argv[2], 65536, 100L * 1024 * 1024, "_SDK:*=1,_TST:*=1",
                    "_SDK:*=3,_TST:*=9");
        tst = CTraceManager::newComponent("_TST", testCategories, 2);
    } catch (CException& e) {
        // note() does not depend on the daemon or on tracing, so it can still report when init()
        // has failed.
        note("init failed %s %d", e.what(), e.getErrorCode());
        return 2;
    }
    tst->recordId(1, 1, 500);
    char cwd[4096] = "";
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    note("init ok pid=%d cwd=%s", (int)getpid(), cwd);
    if (mode == "ignore") daemon.setIgnoreStopFlag(1);
    SelfTerm selfTerm;
    if (mode == "selfterm") selfTerm.start(nullptr);
    // Cleared so that an errno noted below does not stem from an earlier call.
    errno = 0;
    int rc = daemon.handleSRC(timeout);
    note("handleSRC rc=%d errno=%d", rc, rc < 0 ? errno : 0);
    // Also correct in the other modes: syncStop() on a runnable that was never started does
    // nothing. In selfterm mode it may cancel the thread in a sleep, before the second raise().
    selfTerm.syncStop();
    CTraceManager::deleteComponent(tst);
    note("exit %d", rc < 0 ? 1 : rc);
    // A negative result becomes exit status 1; other results pass through. Status 2 is also used
    // above for bad usage and a failed init().
    return rc < 0 ? 1 : rc;
}
