// Records what processes send to the system log: one line per message.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* out = argc > 1 ? argv[1] : "/var/adm/syslog.log";
    const char* sock = argc > 2 ? argv[2] : "/dev/log";
    signal(SIGPIPE, SIG_IGN);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock);
    unlink(sock);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) return 1;
    chmod(sock, 0666);
    // Ready: the log file exists once the socket does.
    if (FILE* f = std::fopen(out, "a")) std::fclose(f);
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0) continue;
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) --n;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\n' || buf[i] == '\0') buf[i] = ' ';
        buf[n] = '\0';
        if (FILE* f = std::fopen(out, "a")) {
            std::fprintf(f, "%s\n", buf);
            std::fclose(f);
        }
    }
}
