// subsyswatch: watches the subsystems a restarted controller took over (they
// are not its children, so it hears nothing of their ends) and reports each
// death to the controller.
#include <qv/timescale.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <thread>

#include "subsysctl/srcctl.h"

namespace {

// Written by the SIGTERM handler and polled by the loop in main, so a stop request takes effect
// between passes and the socket is still removed through finish.
volatile sig_atomic_t g_term = 0;
constexpr double kPollSeconds = 4;

struct Watched {
    pid_t pid;
    std::string name;
    std::string path;
};

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

std::string proc_path(pid_t pid) { return "/proc/" + std::to_string(pid); }

// Does not return. _exit skips exit handlers and stdio flushing, so the socket name has to be
// unlinked here by hand.
void finish(struct src_socket& rec, int status) {
    src_close_socket(&rec);
    unlink(SRC_WATCH_SOCK);
    _exit(status);
}

}  // namespace

int main() {
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_term = 1; };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    for (int s : {SIGALRM, SIGCHLD, SIGINT, SIGQUIT, SIGHUP}) signal(s, SIG_IGN);
    set_src_trace_header("subsyswatch");

    unlink(SRC_WATCH_SOCK);
    struct sockaddr_un me {};
    me.sun_family = AF_UNIX;
    std::snprintf(me.sun_path, sizeof me.sun_path, "%s", SRC_WATCH_SOCK);
    int fd = src_setup_socket(&me, 2, 45000, 8192);
    if (fd < 0) {
        unlink(SRC_WATCH_SOCK);
        return 255;
    }
    struct src_socket rec {};
    rec.sock_id = fd;
    rec.open = 1;
    rec.sun = me;

    pid_t parent = getppid();
    // A parent of 1 means that the starter has already ended and init has adopted this process, so
    // there is nobody to report to.
    if (parent == 1 || !exists(proc_path(parent))) finish(rec, 0);
    std::list<Watched> watched;

    struct sockaddr_un master {};
    FILE* f = std::fopen("/var/adm/SRC/watch_list", "r");
    if (f != nullptr) {
        short zero = 0, family = 0;
        char path[sizeof master.sun_path] = {};
        // The first line gives a number that is read and dropped, the address family and the path.
        // The width 107 leaves one byte of the 108-byte sun_path for the terminator.
        if (std::fscanf(f, "%hd %hd %107s", &zero, &family, path) == 3) {
            master.sun_family = (sa_family_t)family;
            std::memcpy(master.sun_path, path, sizeof master.sun_path);
            int pid;
            char name[64];
            while (std::fscanf(f, "%d %63s", &pid, name) == 2)
                if (exists(proc_path(pid))) watched.push_back({pid, name, proc_path(pid)});
        }
        std::fclose(f);
    }
    if (watched.empty()) finish(rec, 0);
    // The controller is watched last: when it goes, there is nobody to tell.
    watched.push_back({parent, "subsysmaster", proc_path(parent)});

    // The controller's own entry counts as one, so the loop ends once the last subsystem has been
    // dropped. With two subsystems the size goes 3, 2, 1.
    while (!g_term && watched.size() > 1) {
        std::this_thread::sleep_for(qv::scaled_seconds(kPollSeconds));
        bool master_gone = false;
        for (auto it = watched.begin(); it != watched.end();) {
            if (exists(it->path)) {
                ++it;
                continue;
            }
            if (it->pid == parent) {
                master_gone = true;
                break;
            }
            struct hvn h {};
            h.demn.action = SRCDEATH;
            h.demn.dversion = SRCVERSION;
            h.svrpid = it->pid;
            h.stat = 0;
            // A failed send is logged and the entry is erased all the same, so each death is sent
            // once and not repeated on the next pass.
            if (srcsendpkt(fd, &h, sizeof h, 0, &master, src_what_sockaddr_size(&master)) < 0)
                srcelog(it->name.c_str(), 0, SRC_SOCK, errno, __FILE__, __LINE__);
            it = watched.erase(it);
        }
        if (master_gone) break;
    }
    finish(rec, 0);
}
