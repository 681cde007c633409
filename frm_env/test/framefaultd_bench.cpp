// framefaultd_bench: BPA error events through framefaultd to event-log
// entries, against the simulator in this process (run it inside
// tools/sandbox: it uses port 8877 and the fixed log directory).
//
//   events per second with 1, 4 and 20 BPAs and answer delays of 0 and 1 ms
//   (each BPA keeps 8 events waiting at a time), the event-to-entry latency,
//   the daemon's memory after a burst of 10,000 events, and last the ratio
//   of the time per event to the peer: three plain loopback TCP
//   request/answer pairs of the same sizes (the event, the extended data
//   read, the acknowledgement), the least an event can cost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_daemon.h"
#include "hwsim/simulator.h"

using namespace fftest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kExtData = 64;  // bytes of extended data per event

// Counts the entries of the stand-in file as they are appended.
class EntryCounter {
  public:
    size_t count() {
        std::ifstream in(kEventLog, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        char buf[65536];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) {
            const auto n = static_cast<size_t>(in.gcount());
            offset_ += n;
            lines_ += static_cast<size_t>(std::count(buf, buf + n, '\n'));
        }
        return lines_;
    }
    bool wait_for(size_t n, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto end = Clock::now() + limit;
        while (count() < n) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

  private:
    size_t offset_ = 0, lines_ = 0;
};

struct Run {
    std::unique_ptr<hwsim::Simulator> sim;
    FaultDaemon daemon;
    EntryCounter entries;
    unsigned next = 0;  // distinct reference codes, so no event repeats the last

    bool start(int bpas, int delay_ms) {
        std::error_code ec;
        std::filesystem::create_directories("/var/vyt/log", ec);
        std::filesystem::remove(kDebugLog, ec);
        std::filesystem::remove(kEventLog, ec);
        std::ostringstream scn;
        for (int i = 0; i < bpas; ++i)
            scn << "bpa vport=" << 0x400 + i << " frame=" << i + 1 << " side=A\n"
                << "cage bpa=" << 0x400 + i << " type=0 mtms=9458-100*F00123\n";
        std::istringstream in(scn.str());
        auto s = hwsim::Scenario::parse(in, nullptr);
        sim = std::make_unique<hwsim::Simulator>(std::move(*s));
        if (sim->listen(8877) != 8877) return false;
        sim->start();
        if (!daemon.start()) return false;
        if (!qvtest::wait_text(kDebugLog, "Initial queries are complete.")) return false;
        sim->set_reply_delay_ms(delay_ms);
        return true;
    }
    void event(int bpa) {
        hwsim::BpcEvent ev;
        ev.seq = static_cast<uint8_t>(next);
        ev.src = static_cast<uint16_t>(0x1000 + next % 0xE000);
        ev.log_id = static_cast<uint8_t>(next);
        ev.extdata = kExtData;
        ++next;
        sim->bpc_async(0x400 + static_cast<uint32_t>(bpa), ev);
    }
    ~Run() {
        daemon.stop();
        if (sim) sim->stop();
    }
};

long rss_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind(field, 0) == 0) return std::stol(l.substr(std::strlen(field)));
    return -1;
}

// Events per second: each BPA keeps `window` events waiting.
double throughput(int bpas, int delay_ms, size_t total) {
    Run r;
    if (!r.start(bpas, delay_ms)) return -1;
    const size_t window = 8;
    const auto t0 = Clock::now();
    size_t sent = 0;
    while (sent < total) {
        const size_t batch = std::min(total - sent, window * static_cast<size_t>(bpas));
        for (size_t i = 0; i < batch; ++i) r.event(static_cast<int>((sent + i) % bpas));
        sent += batch;
        if (!r.entries.wait_for(sent)) return -1;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(total) / s;
}

// Event-to-entry latency, one event at a time: median and 99th percentile, us.
std::pair<double, double> latency(size_t events) {
    Run r;
    if (!r.start(1, 0)) return {-1, -1};
    std::vector<double> us;
    for (size_t i = 0; i < events; ++i) {
        const auto t0 = Clock::now();
        r.event(0);
        if (!r.entries.wait_for(i + 1)) return {-1, -1};
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Memory of the daemon before and after a burst of 10,000 events to one
// BPA (more than the 16 that may wait: the oldest go without their data).
void memory() {
    Run r;
    if (!r.start(1, 0)) return;
    const long before = rss_kb(r.daemon.pid(), "VmRSS:");
    const auto t0 = Clock::now();
    for (int i = 0; i < 10000; ++i) r.event(0);
    const bool all = r.entries.wait_for(10000);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The acknowledgements still on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    printf(
        "burst of 10000 events to 1 BPA: %s entries in %.2f s; VmRSS %ld kB before, %ld kB after, "
        "VmHWM %ld kB\n",
        all ? "all" : "NOT all", s, before, rss_kb(r.daemon.pid(), "VmRSS:"),
        rss_kb(r.daemon.pid(), "VmHWM:"));
}

bool exact(int fd, void* p, size_t n, bool reading) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        const ssize_t k = reading ? read(fd, b, n) : write(fd, b, n);
        if (k <= 0) return false;
        b += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// The peer: three request/answer pairs over loopback TCP per event, of the
// sizes framefaultd's exchange has; microseconds per event.
double loopback_pairs(int iterations) {
    const size_t pairs[3][2] = {{30, 30 + 12}, {30 + 3, 30 + 2 + kExtData}, {30 + 3, 30 + 2}};
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server([&] {
        const int c = accept(ls, nullptr, nullptr);
        uint8_t buf[256] = {};
        for (int i = 0; i < iterations; ++i)
            for (const auto& p : pairs)
                if (!exact(c, buf, p[0], true) || !exact(c, buf, p[1], false)) break;
        close(c);
    });
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint8_t buf[256] = {};
    const auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i)
        for (const auto& p : pairs) {
            exact(fd, buf, p[0], false);
            exact(fd, buf, p[1], true);
        }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    server.join();
    close(fd);
    close(ls);
    return us / iterations;
}

}  // namespace

int main() {
    printf(
        "framefaultd_bench: events through framefaultd to event-log entries (%zu bytes of "
        "extended data each)\n",
        kExtData);
    double one_bpa = 0;
    for (int delay : {0, 1})
        for (int bpas : {1, 4, 20}) {
            const size_t total = delay == 0 ? 4000 : 800;
            const double eps = throughput(bpas, delay, total);
            if (delay == 0 && bpas == 1) one_bpa = eps;
            printf("%2d BPAs, answers %d ms late: %8.0f events/s\n", bpas, delay, eps);
        }
    const auto [median, p99] = latency(300);
    printf("event-to-entry latency (1 BPA, one event at a time): median %.0f us, 99th %.0f us\n",
           median, p99);
    memory();
    const double peer = loopback_pairs(20000);
    const double per_event = 1e6 / one_bpa;
    printf(
        "peer: 3 loopback TCP request/answer pairs: %.1f us; framefaultd (1 BPA, 0 ms): %.1f "
        "us per event\n",
        peer, per_event);
    printf("ratio framefaultd / peer: %.2f\n", per_event / peer);
    return 0;
}
