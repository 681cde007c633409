// Route generation time: the model steps of generating the ideal tables
// (catalogue, endpoint routes, needNewRoutes) plus the route and path
// tables of every adapter, for 16 to 128 endpoints per plane, one and two
// planes.  Three runs of each: the route log off (the baseline), the route
// log on with no trace daemon, and the route log on with a trace listener
// that takes every record.  Not a test: run it in the sandbox (fixed route
// log, TCP 5555), e.g.
//   tools/sandbox build/bin/vnm_route_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "route_fabric.h"
#include "vnm_route/route_dbaccess.h"
#include "vnm_route/route_generator.h"
#include "vnm_route/route_logging.h"

namespace {

// A stand-in trace daemon that reads and counts every record.
class Listener {
  public:
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5555);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
            return;
        th = std::thread([this] {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[65536];
            ssize_t r;
            while ((r = ::recv(c, buf, sizeof buf, 0)) > 0) bytes += static_cast<size_t>(r);
            ::close(c);
        });
    }
    ~Listener() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        if (th.joinable()) th.detach();
    }
    std::atomic<size_t> bytes{0};

  private:
    int fd = -1;
    std::thread th;
};

long peakKb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Milliseconds of the model steps and every adapter's tables, until every
// line is in the route log; *made, when given, gets those until the last
// line was made (the rest is the log's thread catching up).
double generate(const rfab::Loaded& f, double* made = nullptr) {
    auto t0 = std::chrono::steady_clock::now();
    RouteGeneration gen(f.topology);
    gen.generateEndpointRtTbl();
    gen.needNewRoutes(1);
    DBaccess db;
    for (loc_id_t a : f.adapters) {
        unsigned short scn = 0, id = 0;
        db.getEP(a, scn, id);
        gen.generateAdapterRoutes(a);
        gen.generatePathTable(id);
        checkRouteLogSize();
    }
    if (made != nullptr)
        *made = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
    flushRouteLog();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

// "128x2" as the argument runs that size alone, for a profile (its log-off
// run is then the only one in a process of one thread, where the C
// library's locks cost less).
int main(int argc, char** argv) {
    const bool only128x2 = argc > 1 && std::string(argv[1]) == "128x2";
    struct Size {
        int isbs, nsbs;
    } sizes[] = {{0, 1}, {0, 2}, {0, 3}, {2, 4}, {4, 8}};
    DeviceDB db;
    double off128x2 = 0, on128x2 = 0;
    std::printf("endpoints planes  log off ms  log on ms (lines made)  log+listener ms  peak MB\n");
    for (int planes = only128x2 ? 2 : 1; planes <= 2; ++planes)
        for (Size s : sizes) {
            if (only128x2 && s.nsbs != 8) continue;
            rfab::Loaded f;
            std::string err = rfab::loadRecognized(db, planes, s.isbs, s.nsbs, f);
            if (!err.empty()) {
                std::printf("load failed: %s\n", err.c_str());
                return 1;
            }
            const double off = generate(f);
            RouteLogging log;
            logIt = &log;
            double made = 0;
            const double on = generate(f, &made);
            double listened = 0;
            {
                Listener l;
                RouteLogging heard;
                logIt = &heard;
                listened = generate(f);
            }
            logIt = nullptr;
            if (planes == 2 && topologyEndpoints(f.topology) == 128) {
                off128x2 = off;
                on128x2 = on;
            }
            std::printf("%9d %6d %11.1f %10.1f (%10.1f) %16.1f %8.1f\n",
                        topologyEndpoints(f.topology), planes, off, on, made, listened,
                        double(peakKb()) / 1024.0);
            std::fflush(stdout);
            rfab::clear(db);
        }
    if (off128x2 > 0) std::printf("log on / log off at 128x2: %.2f\n", on128x2 / off128x2);
    return 0;
}
