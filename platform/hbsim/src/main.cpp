// hbsimd: the heartbeat (topology-services) daemon simulator (README.md).
//   hbsimd [-m description] [-s socket] [-c control-socket] [-d domain] [-n node]
//          [-M ignored] [-S] [description]
// -S: started by the subsystem controller as the socket subsystem "qvhats".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dae/dae.h"
#include "daemon.h"
#include "nodeutil/cu_ext.h"

namespace {

hbsim::Daemon* g_daemon = nullptr;

void stop_daemon() {
    if (g_daemon != nullptr) g_daemon->stop();
}

void refresh() {
    if (g_daemon == nullptr) return;
    std::string why;
    if (!g_daemon->refresh(why)) {
        g_daemon->record(0, 0, 0, "refresh failed: " + why);
        dae_error_printf("hbsimd: %s", why.c_str());
    }
}

void long_status() {
    if (g_daemon != nullptr) dae_status_printf("%s\n", g_daemon->status_line().c_str());
}

// Subsystem-defined requests: recorded, answered with success.
int other_request(int action, int parm1, int parm2, char* data, int len) {
    if (g_daemon == nullptr) return 0;
    const std::string text = data != nullptr && len > 0
                                 ? std::string(data, strnlen(data, static_cast<size_t>(len)))
                                 : "";
    g_daemon->record(action, static_cast<size_t>(len > 0 ? len : 0), 0,
                     "subsystem request parm1=" + std::to_string(parm1) +
                         " parm2=" + std::to_string(parm2) + " text=" + text);
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: hbsimd [-m description] [-s socket] [-c control-socket] [-d domain]\n"
                 "              [-n node] [-S] [description]\n");
}

}  // namespace

int main(int argc, char** argv) {
    hbsim::Options o;
    bool src = false;
    for (int c; (c = getopt(argc, argv, "m:M:s:c:d:n:S")) != -1;) {
        switch (c) {
            case 'm':
                o.description = optarg;
                break;
            case 'M':
                break;  // the subsystem's start arguments carry it; nothing to do
            case 's':
                o.socket = optarg;
                break;
            case 'c':
                o.control = optarg;
                break;
            case 'd':
                o.domain = optarg;
                break;
            case 'n': {
                char* end = nullptr;
                const long n = std::strtol(optarg, &end, 10);
                if (*end != '\0' || n < 0 || n >= hbsim::kMaxNodes) {
                    usage();
                    return 2;
                }
                o.local_node = static_cast<int>(n);
                break;
            }
            case 'S':
                src = true;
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
    int src_fd = -1;
    if (src) {
        // Started for a peer domain (its name in the group-services form of
        // the cluster facts), the subsystem serves the domain's socket, the
        // one the hub's domain mode names, and is the domain's node number.
        cu_cluster_info_t info{};
        if (cu_get_tsgs_cluster_info_1(&info) == 0 &&
            std::strcmp(info.cu_cluster_name, "IW") != 0) {
            if (o.socket.empty())
                o.socket =
                    std::string("/var/qv/") + info.cu_cluster_ID + "/soc/qvhats/server_socket";
            if (o.local_node < 0 && info.cu_node_number > 0 &&
                info.cu_node_number < static_cast<unsigned>(hbsim::kMaxNodes))
                o.local_node = static_cast<int>(info.cu_node_number);
        }
        dae_req_sock_t h = {stop_daemon, stop_daemon, nullptr,     nullptr,
                            nullptr,     refresh,     long_status, other_request};
        dae_init_SRC_sock(&src_fd, &h, 1);
        dae_parent_t mask = DAE_P_SRC;
        dae_error_detail_t d{};
        if (dae_init(&mask, &d) != 0 || src_fd < 0) {
            std::fprintf(stderr, "hbsimd: not started by the subsystem controller\n");
            return 3;
        }
    }
    hbsim::Daemon daemon(o);
    std::string why;
    if (!daemon.open(why)) {
        std::fprintf(stderr, "hbsimd: %s\n", why.c_str());
        return 3;
    }
    g_daemon = &daemon;
    struct sigaction sa {};
    sa.sa_handler = [](int) { stop_daemon(); };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::printf("hbsimd ready\n");
    std::fflush(stdout);
    daemon.run(src_fd, [] { dae_SRC_req(); });
    g_daemon = nullptr;
    return 0;
}
