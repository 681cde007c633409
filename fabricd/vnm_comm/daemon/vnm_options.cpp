/*
 * Turns the command line and environment into process-wide flags, detaches the process when asked,
 * and takes the file lock that keeps a second daemon out. GetOptions drives the sequence: flags
 * first, then daemon(), then vnm_exclusive, which claims the lock through vnm_claim_lock and
 * records the process id. The claim's outcome is remembered, so it may be made early and reported
 * later. The quit handler works apart from this, raising quitvnmd and alerting the stop's
 * watchdog.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vnm/vnm_glob.h"
#include "vnm_comm.h"
#include "vnm_daemon_texts.h"
#include "vnm_stop.h"

namespace t = vnm_text;

std::atomic<std::sig_atomic_t> quitvnmd{0};
bool vnm_register = true;
bool resetScratchPads = false;
bool TOD_engineering_change = true;
std::string DBfilename;
bool daemonoption = false;

void quit_handler(int sig) {
    int saved = errno;  // the interrupted code may be about to read it
    for (int quit : vnm_stop::QUIT_SIGNALS) {
        if (sig != quit) continue;
        // Setting the flag again on a later signal changes nothing; telling a first signal from a
        // second is left to the watchdog.
        quitvnmd = 1;
        vnm_stop::interrupted();
    }
    errno = saved;
}

namespace {

// Outcome of the one claim of the lock: 1 not tried yet, else as
// vnm_claim_lock returns; the error number of a refusal is kept for the
// report.
int claim_result = 1;
int claim_errno = 0;
int lock_fd = -1;

std::string version_line(int argc, char** argv) {
    std::string line =
        std::string(t::VERSION_HEAD) + __DATE__ + " " + __TIME__ + t::VERSION_OPTIONS;
    for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + " ";
    return line;
}

}  // namespace

int vnm_claim_lock() {
    // Trying again would open the file anew, and flock would then refuse this process because of
    // its own earlier lock.
    if (claim_result != 1) return claim_result;
    // The lock belongs to the open file, so it survives the fork in daemon(); O_CLOEXEC keeps it
    // from programs that are executed later.
    lock_fd = ::open(t::LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0) {
        claim_errno = errno;
        return claim_result = -1;
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may change errno.
        claim_errno = errno;
        ::close(lock_fd);
        lock_fd = -1;
        return claim_result = -2;
    }
    // The descriptor stays open from here on, as closing its last copy would release the lock.
    return claim_result = 0;
}

int vnm_exclusive() {
    int r = vnm_claim_lock();
    if (r == -1) {
        errno = claim_errno;
        VNM_Glob::Fatal(t::LOCK_OPEN_FAILED);
        return -1;
    }
    if (r == -2) {
        errno = claim_errno;
        VNM_Glob::Fatal(t::LOCK_HELD);
        return -1;
    }
    // Written now, after any daemonising, so that it names the process that
    // goes on running; cut after it so no tail of an older text remains.
    char text[64];
    int n = std::snprintf(text, sizeof text, t::LOCK_PID_FORMAT, static_cast<int>(::getpid()));
    if (::pwrite(lock_fd, text, static_cast<size_t>(n), 0) == n) (void)::ftruncate(lock_fd, n);
    // By default a hang-up, such as a closing terminal, would end the process.
    std::signal(SIGHUP, SIG_IGN);
    VNM_Glob::Log(t::LOCK_TAKEN);
    return 0;
}

int VNM_Comm::GetOptions(int argc, char** argv) {
    VNM_Glob::Trace(t::GETOPTIONS_SIG);
    // Built before the scan, because getopt may reorder argv.
    std::string version = version_line(argc, argv);

    VNM_Glob::traceoption = false;
    VNM_Glob::frameoption = true;
    VNM_Glob::commonlyoption = false;
    VNM_Glob::mpresetoption = false;
    VNM_Glob::swrecovoption = false;

    // Makes a repeated call scan the arguments from the start.
    optind = 1;
    int c;
    while ((c = ::getopt(argc, argv, t::OPTION_LETTERS)) != -1) {
        switch (c) {
            case 'b':
                VNM_Glob::frameoption = false;
                break;
            case 'c':
                VNM_Glob::commonlyoption = true;
                VNM_Glob::Log(t::OPT_COMMONLY);
                break;
            case 'd':
                daemonoption = true;
                VNM_Glob::Log(t::OPT_DAEMON);
                break;
            case 'e':
                TOD_engineering_change = false;
                VNM_Glob::Log(t::OPT_TOD);
                break;
            case 'l':
                break;
            case 'm':
                VNM_Glob::mpresetoption = true;
                break;
            case 'r':
                vnm_register = false;
                break;
            case 's':
                resetScratchPads = true;
                break;
            case 't':
                VNM_Glob::traceoption = true;
                break;
            case 'v':
                VNM_Glob::traceoption = true;
                VNM_Glob::Log(version);
                // Leaves before the detaching and locking below.
                std::exit(0);
            case 'x':
                VNM_Glob::swrecovoption = true;
                break;
            default:
                // An unknown letter is only logged; the start goes on.
                VNM_Glob::Log(t::OPT_UNKNOWN);
                break;
        }
    }

    VNM_Glob::Log(version);
    // An empty value counts as unset.
    if (const char* f = std::getenv(t::DBFILE_ENV); f != nullptr && *f != '\0') {
        DBfilename = f;
        VNM_Glob::Log(std::string(t::OPT_DBFILE) + DBfilename);
    }

    if (daemonoption) LogFile::stopFlushing();
    // daemon() forks, and only the calling thread lives on in the child, so threads needed later
    // must be started after this. The arguments keep the working directory and the standard
    // streams.
    if (daemonoption && ::daemon(1, 1) != 0) {
        VNM_Glob::Fatal(t::DAEMON_FAILED);
        return -1;
    }
    if (vnm_exclusive() != 0) {
        VNM_Glob::Fatal(t::MULTIPLE);
        return -1;
    }
    return 0;
}
