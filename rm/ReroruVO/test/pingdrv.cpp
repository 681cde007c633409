// pingdrv: the daemon's ICMP helpers and ping test run on a lab node.
//
//   pingdrv test OWN LIST...   the ping test over the address lists (each
//                              comma-separated, "-" for an empty one):
//                              prints "ConnectStatus N"
//   pingdrv rtt ADDRESS COUNT  COUNT echo round trips one after another
//                              (qv_send_ping, then qv_receive_ping_ext
//                              until the answer, at most 1 s each): prints
//                              "rtt count=C lost=L min_us=.. p50_us=..
//                              p99_us=.. avg_us=.. total_us=.."
//
// Exit status 0 when the command ran, 2 on bad usage or a failure (its text
// on standard error).
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "PeerDomainRccp.h"
#include "ping_lists.h"
#include "qv_ping.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: pingdrv test OWN LIST... | pingdrv rtt ADDRESS COUNT\n");
    return 2;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    if (text == "-") return out;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

int runTest(int argc, char** argv) {
    if (argc < 4) return usage();
    PingLists lists;
    for (int i = 2; i < argc; ++i) lists.texts.push_back(split(argv[i]));
    std::printf("ConnectStatus %d\n", PeerDomainRccp::doCGPingTest(lists.build()));
    return 0;
}

int runRtt(int argc, char** argv) {
    if (argc != 4) return usage();
    const char* address = argv[2];
    const int count = std::atoi(argv[3]);
    if (count <= 0) return usage();
    int s = qv_init_ping();
    if (s < 0) {
        std::fprintf(stderr, "qv_init_ping: %d\n", s);
        return 2;
    }
    using clock = std::chrono::steady_clock;
    std::vector<double> micros;
    int lost = 0;
    const auto begin = clock::now();
    for (int i = 0; i < count; ++i) {
        const auto t0 = clock::now();
        if (qv_send_ping(s, address) != 1) {
            std::fprintf(stderr, "qv_send_ping %s failed\n", address);
            qv_term_ping(s);
            return 2;
        }
        bool answered = false;
        for (;;) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - t0);
            const long left = 1000000 - long(spent.count());
            if (left <= 0) break;
            timeval wait{left / 1000000, left % 1000000};
            qv_ping_answer_t* answer = qv_receive_ping_ext(s, &wait);
            if (answer == nullptr) break;
            answered = std::strcmp(answer->sender, address) == 0;
            std::free(answer);
            if (answered) break;
        }
        if (!answered) {
            ++lost;
            continue;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    }
    const double total = std::chrono::duration<double, std::micro>(clock::now() - begin).count();
    qv_term_ping(s);
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros.empty() ? 0.0
                              : micros[std::min(micros.size() - 1, size_t(q * micros.size()))];
    };
    double sum = 0;
    for (double m : micros) sum += m;
    std::printf(
        "rtt count=%d lost=%d min_us=%.1f p50_us=%.1f p99_us=%.1f avg_us=%.1f total_us=%.0f\n",
        count, lost, at(0), at(0.5), at(0.99), micros.empty() ? 0.0 : sum / micros.size(), total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    try {
        if (std::strcmp(argv[1], "test") == 0) return runTest(argc, argv);
        if (std::strcmp(argv[1], "rtt") == 0) return runRtt(argc, argv);
    } catch (std::exception& e) {
        std::fprintf(stderr, "pingdrv: %s\n", e.what());
        return 2;
    }
    return usage();
}
