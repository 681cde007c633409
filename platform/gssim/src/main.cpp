// gssimd: the group-services daemon simulator (README.md).
//   gssimd -m description [-n node] [-s socket] [-S subsystem] [-d domain]
//          [-H heartbeat-socket] [-p port] [-l msg,state,name] [-M master]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gs_daemon.h"

namespace {

gssim::Daemon* g_daemon = nullptr;

void usage() {
    std::fprintf(stderr,
                 "usage: gssimd -m description [-n node] [-s socket] [-S subsystem] [-d domain]\n"
                 "              [-H heartbeat-socket] [-p port] [-l msg,state,name] [-M master]\n");
}

}  // namespace

int main(int argc, char** argv) {
    gssim::Options o;
    for (int c; (c = getopt(argc, argv, "m:n:s:S:d:H:p:l:M:")) != -1;) {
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
                if (std::sscanf(optarg, "%d,%d,%d", &o.max_message, &o.max_state, &o.max_name) !=
                    3) {
                    usage();
                    return 2;
                }
                break;
            case 'M':
                o.master = optarg;
                break;
            default:
                usage();
                return 2;
        }
    }
    if (optind < argc && o.description.empty()) o.description = argv[optind++];
    if (optind != argc || o.description.empty()) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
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
    std::fflush(stdout);
    daemon.run();
    g_daemon = nullptr;
    return 0;
}
