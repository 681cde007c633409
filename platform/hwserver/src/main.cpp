// hwserverd: the simulated hardware server as a program.
//   hwserverd [-p port] [-c control-port] scenario-file
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hwsim/simulator.h"

namespace {
// A signal handler takes no context argument, so it reaches the simulator through this pointer.
hwsim::Simulator* g_sim = nullptr;
void on_signal(int) {
    // Only wakes the loop; the work is done there.
    if (g_sim) g_sim->request_stop_from_signal();
}
}  // namespace

int main(int argc, char** argv) {
    int port = 8877, control = 8878;
    int opt;
    while ((opt = getopt(argc, argv, "p:c:")) != -1) {
        char* end = nullptr;
        long v = std::strtol(optarg, &end, 10);
        if (*end != '\0' || v < 0 || v > 65535) {
            std::fprintf(stderr, "hwserverd: bad port %s\n", optarg);
            return 2;
        }
        (opt == 'p' ? port : control) = static_cast<int>(v);
    }
    // Exactly one word, the scenario file, must remain after the options.
    if (optind + 1 != argc) {
        std::fprintf(stderr, "usage: hwserverd [-p port] [-c control-port] scenario-file\n");
        return 2;
    }
    std::string error;
    auto scn = hwsim::Scenario::load(argv[optind], &error);
    if (!scn) {
        std::fprintf(stderr, "hwserverd: %s: %s\n", argv[optind], error.c_str());
        return 2;
    }
    hwsim::Simulator sim(std::move(*scn));
    // Each call gives the port it serves on, or a negative number on failure. A failed listen
    // exits with 1, bad arguments or a bad scenario with 2.
    int p = sim.listen(static_cast<uint16_t>(port));
    int c = sim.listen_control(static_cast<uint16_t>(control));
    if (p < 0 || c < 0) {
        std::perror("hwserverd: listen");
        return 1;
    }
    // Set before the handlers are installed, so that a signal finds the simulator.
    g_sim = &sim;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    // A write to a closed connection then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    std::printf("hwserverd: serving on port %d, control on 127.0.0.1:%d\n", p, c);
    // Output to a pipe is buffered, so without the flush a waiting parent would not see the ports.
    std::fflush(stdout);
    sim.run();
    return 0;
}
