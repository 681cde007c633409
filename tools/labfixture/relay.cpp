// qvlabrelay: a UDP relay for the multi-node lab that loses, duplicates,
// reorders and delays datagrams at chosen rates, decided by a seeded
// generator so that a run can be repeated.  It runs in the bridges'
// namespace; a node's traffic goes through it when the node is told to
// send to one of the relay's addresses.
//
//   qvlabrelay [-s seed] [-l loss%] [-d dup%] [-r reorder%] [-D delay-ms]
//              LISTEN-ADDR:PORT=TO-ADDR:PORT ...
//
// Each pair binds LISTEN and forwards what arrives there to TO, from the
// LISTEN address of the pair that leads back to the sender when there is one
// (so that a peer that answers the source address answers through the relay
// too), else from its own.  It prints "relay ready" once every socket is
// bound, and counts on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

struct Pair {
    int fd = -1;
    sockaddr_in to{};
};

struct Held {
    double due_ms;
    size_t pair;
    std::vector<char> data;
    size_t from;  // the socket it leaves from
};

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

bool parse(const std::string& s, sockaddr_in& a) {
    const size_t c = s.rfind(':');
    if (c == std::string::npos) return false;
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(s.c_str() + c + 1)));
    return inet_pton(AF_INET, s.substr(0, c).c_str(), &a.sin_addr) == 1;
}

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned seed = 1;
    double loss = 0, dup = 0, reorder = 0, delay = 0;
    int opt;
    while ((opt = getopt(argc, argv, "s:l:d:r:D:")) != -1) {
        switch (opt) {
            case 's':
                seed = static_cast<unsigned>(strtoul(optarg, nullptr, 10));
                break;
            case 'l':
                loss = atof(optarg) / 100;
                break;
            case 'd':
                dup = atof(optarg) / 100;
                break;
            case 'r':
                reorder = atof(optarg) / 100;
                break;
            case 'D':
                delay = atof(optarg);
                break;
            default:
                fprintf(stderr,
                        "usage: qvlabrelay [-s seed] [-l loss%%] [-d dup%%] [-r reorder%%] "
                        "[-D delay-ms] LISTEN:PORT=TO:PORT...\n");
                return 2;
        }
    }
    std::vector<Pair> pairs;
    for (int i = optind; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        sockaddr_in listen{};
        Pair p;
        if (eq == std::string::npos || !parse(arg.substr(0, eq), listen) ||
            !parse(arg.substr(eq + 1), p.to)) {
            fprintf(stderr, "qvlabrelay: bad pair %s\n", arg.c_str());
            return 2;
        }
        p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (p.fd < 0 || bind(p.fd, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0) {
            perror("qvlabrelay: bind");
            return 3;
        }
        pairs.push_back(p);
    }
    if (pairs.empty()) return 2;
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    printf("relay ready\n");
    fflush(stdout);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Held> held;  // delayed datagrams
    long in = 0, dropped = 0, doubled = 0, swapped = 0;
    auto forward = [&](size_t k, const std::vector<char>& d, size_t from) {
        sendto(pairs[from].fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&pairs[k].to),
               sizeof pairs[k].to);
    };
    // The pair whose destination is the sender, if any.
    auto back_to = [&](const sockaddr_in& src, size_t k) {
        for (size_t j = 0; j < pairs.size(); ++j)
            if (pairs[j].to.sin_addr.s_addr == src.sin_addr.s_addr &&
                pairs[j].to.sin_port == src.sin_port)
                return j;
        return k;
    };
    while (!g_stop) {
        std::vector<pollfd> p;
        for (auto& x : pairs) p.push_back({x.fd, POLLIN, 0});
        int wait = -1;
        const double t = now_ms();
        for (auto& h : held) {
            const int w = h.due_ms <= t ? 0 : static_cast<int>(h.due_ms - t) + 1;
            wait = wait < 0 || w < wait ? w : wait;
        }
        if (poll(p.data(), p.size(), wait) < 0 && !g_stop) continue;
        for (size_t k = 0; k < pairs.size(); ++k) {
            if (!(p[k].revents & POLLIN)) continue;
            std::vector<char> d(65536);
            sockaddr_in src{};
            socklen_t slen = sizeof src;
            const ssize_t n = recvfrom(pairs[k].fd, d.data(), d.size(), 0,
                                       reinterpret_cast<sockaddr*>(&src), &slen);
            if (n < 0) continue;
            const size_t from = back_to(src, k);
            d.resize(static_cast<size_t>(n));
            ++in;
            if (u(rng) < loss) {
                ++dropped;
                continue;
            }
            const int copies = u(rng) < dup ? 2 : 1;
            doubled += copies - 1;
            // A reordered datagram waits behind the ones that follow it.
            double extra = delay;
            if (u(rng) < reorder) {
                ++swapped;
                extra += 2 + 3 * u(rng);
            }
            for (int c = 0; c < copies; ++c) {
                if (extra <= 0)
                    forward(k, d, from);
                else
                    held.push_back({now_ms() + extra, k, d, from});
            }
        }
        const double t2 = now_ms();
        for (size_t i = 0; i < held.size();) {
            if (held[i].due_ms <= t2) {
                forward(held[i].pair, held[i].data, held[i].from);
                held.erase(held.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    printf("relay in=%ld dropped=%ld doubled=%ld reordered=%ld\n", in, dropped, doubled, swapped);
    return 0;
}
