// srcjournal: a program of the lab's services that records its start and
// end in the node's journal of the telk stand-ins and then becomes the real
// program, so that one journal shows the order of the commands and of the
// service starts and stops that the configuration resource manager makes.
//
// Installed as a copy named after the service ("qvhats", "qvhags",
// "qvrmc", "classdbgen") in a directory D; it runs D/real/NAME with its own
// arguments.  Its start record is "start NAME ARGS" followed by the
// environment ("  NAME=VALUE" lines) and a blank line, as the stand-ins'
// records are; a watcher left behind records "ended NAME" once the
// program's process has ended (the process and its id stay those the
// subsystem controller started).
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

constexpr const char* kJournal = "/var/qv/telkcmds.journal";

// One record in one write, so that records of other processes never
// interleave with it.
void append(const std::string& record) {
    const int fd = open(kJournal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t n = write(fd, record.data(), record.size());
    (void)n;
    close(fd);
}

// In a process of its own, detached from the program's session and files:
// waits for process `pid` to end, then records it.
void watch(pid_t pid, const std::string& name, int ready) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const char one = 1;
    if (write(ready, &one, 1) != 1) _exit(1);
    close(ready);
    setsid();
    for (int fd = 0; fd < 1024; ++fd)
        if (fd != pidfd) close(fd);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    append("ended " + name + "\n\n");
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("srcjournal: /proc/self/exe");
        return 127;
    }
    const std::string path(self, static_cast<size_t>(n));
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string real = dir + "/real/" + name;

    std::string record = "start " + name;
    for (int i = 1; i < argc; ++i) record += std::string(" ") + argv[i];
    record += "\n";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        record += std::string("  ") + *e + "\n";
    append(record + "\n");

    // The watcher holds the program's process id before the program runs.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) == 0) {
        const pid_t me = getpid();
        const pid_t child = fork();
        if (child == 0) {
            // The watcher's own child: the program's process never has to
            // reap it.
            if (fork() == 0) {
                close(ready[0]);
                watch(me, name, ready[1]);
            }
            _exit(0);
        }
        close(ready[1]);
        if (child > 0) {
            waitpid(child, nullptr, 0);
            char one = 0;
            while (read(ready[0], &one, 1) < 0 && errno == EINTR) {
            }
        }
        close(ready[0]);
    }
    // A service the controller starts again (the hub, which a domain's
    // online and offline restart) has only the environment it is given; it
    // finds the controller's commands, as the test's own start gives the
    // hub, beside the real program.
    if (getenv("PATH") == nullptr) {
        char where[PATH_MAX] = {};
        if (realpath(real.c_str(), where) != nullptr) {
            std::string bin(where);
            bin = bin.substr(0, bin.rfind('/'));
            setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
        }
    }
    execv(real.c_str(), argv);
    std::fprintf(stderr, "srcjournal: %s: %s\n", real.c_str(), std::strerror(errno));
    return 127;
}
