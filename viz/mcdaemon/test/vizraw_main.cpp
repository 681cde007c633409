// vizraw: opens one session with the hub the way the raw client of the
// tests does and says how far it got; for the demo and for trying a hub by
// hand.
//
//   vizraw [-v VERSION] [-p] [-t ADDRESS]
//
// -v the highest protocol version offered (16: no negotiation; default 19),
// -p protection asked, -t the hub's TCP port 4657 at ADDRESS instead of its
// local socket.  Exit 0 when the session is open, 1 when it was refused, 2
// for a bad argument.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vizraw.h"

int main(int argc, char** argv) {
    uint32_t version = 19;
    bool protect = false;
    std::string address;
    for (int opt; (opt = getopt(argc, argv, "v:pt:")) != -1;) {
        switch (opt) {
            case 'v': {
                char* end = nullptr;
                const unsigned long v = std::strtoul(optarg, &end, 10);
                if (end == optarg || *end != '\0' || v < 16 || v > 19) {
                    std::fprintf(stderr, "vizraw: the version is 16 to 19\n");
                    return 2;
                }
                version = static_cast<uint32_t>(v);
                break;
            }
            case 'p':
                protect = true;
                break;
            case 't':
                address = optarg;
                break;
            default:
                std::fprintf(stderr, "usage: vizraw [-v VERSION] [-p] [-t ADDRESS]\n");
                return 2;
        }
    }
    if (optind != argc) {
        std::fprintf(stderr, "usage: vizraw [-v VERSION] [-p] [-t ADDRESS]\n");
        return 2;
    }
    vizraw::Session s;
    s.conn = address.empty() ? vizraw::Conn::local() : vizraw::Conn::tcp(address, 4657);
    s.host = address;
    if (!s.conn.ok()) {
        std::printf("no connection to the hub\n");
        return 1;
    }
    std::string why;
    if (!s.open(version, protect, &why)) {
        std::printf("session refused at the %s: error 0x%x\n", why.c_str(), s.last.error);
        return 1;
    }
    std::printf("session open: version %u, %s, %u groups sent\n", unsigned{s.version},
                s.sign ? "signed" : "unsigned", s.seq);
    return 0;
}
