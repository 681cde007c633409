// gssimd: the group-services daemon simulator (README.md).
//   gssimd [-m description] [-n node] [-s socket] [-S subsystem] [-d domain]
//          [-H heartbeat-socket] [-p port] [-l msg,state,name] [-q bytes] [-M master]
//          [-R]
// -R: started by the subsystem controller as the socket subsystem "qvhags".
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dae/dae.h"
#include "gs_daemon.h"

namespace {

// Parses the options into gssim::Options, opens one gssim::Daemon and runs it until it is stopped.
// Signal handlers and subsystem controller callbacks carry no context argument, so they reach the
// daemon through this pointer. It is set only after open succeeds and cleared once run returns;
// outside that span they do nothing. Exit status 2 means bad usage, 3 a failed start.
gssim::Daemon* g_daemon = nullptr;

void stop_daemon() {
    if (g_daemon != nullptr) g_daemon->stop();
}

void refresh() {
    if (g_daemon == nullptr) return;
    // Recorded ahead of the reload, so the request precedes in the log whatever the reload
    // records.
    g_daemon->record(0, 0, 0, "refresh");
    g_daemon->reload("refresh");
}

void long_status() {
    if (g_daemon != nullptr) dae_status_printf("%s\n", g_daemon->status_line().c_str());
}

// Subsystem-defined requests (783 among them): recorded, answered with
// success.
int other_request(int action, int parm1, int parm2, char* data, int len) {
    if (g_daemon == nullptr) return 0;
    // strnlen bounds the text by len, so data needs no terminator; an earlier NUL ends it: 8 bytes
    // starting "ab\0" give "ab".
    const std::string text = data != nullptr && len > 0
                                 ? std::string(data, strnlen(data, static_cast<size_t>(len)))
                                 : "";
    g_daemon->record(static_cast<uint16_t>(action), static_cast<size_t>(len > 0 ? len : 0), 0,
                     "subsystem request parm1=" + std::to_string(parm1) +
                         " parm2=" + std::to_string(parm2) + " text=" + text);
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: gssimd [-m description] [-n node] [-s socket] [-S subsystem] [-d domain]\n"
                 "              [-H heartbeat-socket] [-p port] [-l msg,state,name] [-q bytes]\n"
                 "              [-M master] [-R]\n");
}

}  // namespace

int main(int argc, char** argv) {
    gssim::Options o;
    bool src = false;
    for (int c; (c = getopt(argc, argv, "m:n:s:S:d:H:p:l:q:M:R")) != -1;) {
        switch (c) {
            case 'm':
                o.description = optarg;
                break;
            case 'n':
                o.local_node = std::atoi(optarg);
                break;
            case 's':
                o.socket = optarg;
                break;
            case 'S':
                o.subsystem = optarg;
                break;
            case 'd':
                o.domain = optarg;
                break;
            case 'H':
                o.hb_socket = optarg;
                break;
            case 'p':
                o.port = std::atoi(optarg);
                break;
            case 'l':
                // All three numbers are required: "4096,256" converts two and ends in usage.
                if (std::sscanf(optarg, "%d,%d,%d", &o.max_message, &o.max_state, &o.max_name) !=
                    3) {
                    usage();
                    return 2;
                }
                break;
            case 'q': {
                char* end = nullptr;
                // strtoull reports overflow only through errno and leaves it alone on success, so
                // it is cleared first.
                errno = 0;
                const unsigned long long v = std::strtoull(optarg, &end, 10);
                // strtoull would take "-1" and wrap it to a huge value, hence the look at the
                // first character. "12k" fails because end stops at the k, and "0" is refused too.
                if (errno != 0 || end == optarg || *end != '\0' || v == 0 || optarg[0] == '-') {
                    usage();
                    return 2;
                }
                o.max_unread = static_cast<size_t>(v);
                break;
            }
            case 'M':
                o.master = optarg;
                break;
            case 'R':
                src = true;
                break;
            default:
                usage();
                return 2;
        }
    }
    // A lone operand stands in for -m. After -m it stays unconsumed, so the next check rejects it.
    if (optind < argc && o.description.empty()) o.description = argv[optind++];
    // Outside cluster mode nothing names a machine list.
    if (optind != argc || (o.description.empty() && o.subsystem != "qvhags")) {
        usage();
        return 2;
    }
    // Writing to a peer that has closed then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    int src_fd = -1;
    if (src) {
        // The handlers are positional: stop fills the first two slots, and null marks requests
        // with no handler here.
        dae_req_sock_t h = {stop_daemon, stop_daemon, nullptr,     nullptr,
                            nullptr,     refresh,     long_status, other_request};
        dae_init_SRC_sock(&src_fd, &h, 1);
        dae_parent_t mask = DAE_P_SRC;
        dae_error_detail_t d{};
        if (dae_init(&mask, &d) != 0 || src_fd < 0) {
            std::fprintf(stderr, "gssimd: not started by the subsystem controller\n");
            return 3;
        }
    }
    gssim::Daemon daemon(o);
    std::string why;
    if (!daemon.open(why)) {
        std::fprintf(stderr, "gssimd: %s\n", why.c_str());
        return 3;
    }
    g_daemon = &daemon;
    struct sigaction sa {};
    sa.sa_handler = [](int) {
        if (g_daemon != nullptr) g_daemon->stop();
    };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::printf("gssimd ready\n");
    // Stdout to a pipe or file is fully buffered; without the flush, a launcher waiting for this
    // line would not see it while the daemon runs.
    std::fflush(stdout);
    // Without -R, src_fd is still -1 here.
    daemon.run(src_fd, [] { dae_SRC_req(); });
    g_daemon = nullptr;
    return 0;
}
