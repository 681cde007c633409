// lab_probe: UDP reachability between lab nodes.
//   lab_probe send ADDRESS PORT TEXT
//   lab_probe listen ADDRESS PORT MILLISECONDS   (prints the first datagram;
//                                                  exit 1 when none came)
//   lab_probe fault      (a race of two threads and a leak: what a
//                         sanitized build reports)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile int raced;
void* volatile kept;

// Two unsynchronized writers and a block nothing points at any more.
int fault() {
    std::thread a([] { raced = 1; });
    std::thread b([] { raced = 2; });
    a.join();
    b.join();
    kept = std::malloc(64);
    kept = nullptr;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "fault") return fault();
    if (argc != 5) {
        std::fprintf(stderr, "usage: lab_probe send|listen ADDRESS PORT TEXT|MILLISECONDS\n");
        return 2;
    }
    const std::string mode = argv[1];
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &a.sin_addr) != 1) return 2;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (mode == "send")
        return sendto(fd, argv[4], std::strlen(argv[4]), 0, reinterpret_cast<sockaddr*>(&a),
                      sizeof a) < 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        return 2;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, std::atoi(argv[4])) != 1) return 1;
    char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return 1;
    std::printf("%.*s\n", static_cast<int>(n), buf);
    return 0;
}
