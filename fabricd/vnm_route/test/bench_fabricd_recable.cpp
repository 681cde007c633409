// How long fabricd takes to re-converge after one adapter cable is moved,
// against the number of routed adapters (16 to 128 endpoints, one plane, a
// CEC of eight adapters per eight ports, one port left free), with the
// simulator answering at once or after 1 ms: from the move to the tally
// that counts the recabled adapter with every delta batch finished, and
// the service-processor requests it took.  Run it in the sandbox:
// tools/sandbox build/bin/fabricd_recable_bench.  Not a test: it prints
// its figures.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "vnm/msgtypes.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_recable_bench.scn";
using clock_t_ = std::chrono::steady_clock;

size_t routeCount(const std::string& part) {
    return count_in(ROUTE_LOG, part) + count_in(std::string(ROUTE_LOG) + ".old", part);
}

// Lines of the route log written after it was made that hold each of the
// parts, reading only what is new at each poll (the log may rotate to
// ".old" meanwhile), so that watching a large log costs the daemon under
// measurement no CPU worth counting.
class NewLines {
  public:
    explicit NewLines(std::vector<std::string> parts)
        : parts_(std::move(parts)), counts_(parts_.size(), 0), offset_(size(ROUTE_LOG)) {}
    void poll() {
        const long long now = size(ROUTE_LOG);
        if (now < offset_) {
            feed(std::string(ROUTE_LOG) + ".old");
            offset_ = 0;
        }
        feed(ROUTE_LOG);
    }
    size_t count(size_t i) const { return counts_[i]; }

  private:
    static long long size(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    }
    void feed(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(offset_);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += static_cast<long long>(chunk.size());
        pending_ += chunk;
        size_t start = 0;
        for (size_t nl = pending_.find('\n'); nl != std::string::npos;
             nl = pending_.find('\n', start)) {
            const std::string_view line(pending_.data() + start, nl - start);
            for (size_t i = 0; i < parts_.size(); ++i)
                counts_[i] += line.find(parts_[i]) != std::string_view::npos;
            start = nl + 1;
        }
        pending_.erase(0, start);
    }

    std::vector<std::string> parts_;
    std::vector<size_t> counts_;
    long long offset_;
    std::string pending_;
};

bool until(const std::function<bool()>& f, int seconds) {
    const auto limit = clock_t_::now() + std::chrono::seconds(seconds);
    while (clock_t_::now() < limit) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// "cable from=F/C/CHIP/PORT adapter=..." -> "F C CHIP PORT"
std::string switchEnd(const std::string& cableLine) {
    std::string end = cableLine.substr(cableLine.find("from=") + 5);
    end = end.substr(0, end.find(' '));
    for (char& c : end)
        if (c == '/') c = ' ';
    return end;
}

struct Result {
    double ms = -1;
    size_t requests = 0;
    size_t batches = 0;
    int routed = 0;
};

Result one_run(int endpoints, int delay_ms) {
    Result r;
    fresh_logs();
    const int nsbs = endpoints / 16, isbs = endpoints > 32 ? nsbs / 2 : 0;
    auto s = fabricgen::Shape::uniform(1, 1, isbs, nsbs);
    s.cecs = endpoints / 8;
    auto f = fabricgen::generate(s);
    fabricgen::Fabric::CspOptions o;
    o.states = {"window"};
    if (!f.writeScenario(SCENARIO, true, o).empty()) return r;
    // The last CEC's adapter 7 stays uncabled: its port is where the
    // moved cable goes.
    char last[40], first[40];
    std::snprintf(last, sizeof last, "adapter=0x%X/7/0", fabricgen::kCecVport + s.cecs);
    std::snprintf(first, sizeof first, "adapter=0x%X/0/0", fabricgen::kCecVport + 1);
    std::istringstream in(slurp(SCENARIO));
    std::string text, freeCable, movedCable;
    for (std::string l; std::getline(in, l);) {
        if (l.find(last) != std::string::npos) {
            freeCable = l;
            continue;
        }
        if (l.find(first) != std::string::npos) movedCable = l;
        text += l + "\n";
    }
    if (freeCable.empty() || movedCable.empty()) return r;
    std::istringstream edited(text);
    std::string err;
    auto scn = hwsim::Scenario::parse(edited, &err);
    if (!scn) return r;
    hwsim::Simulator sim(std::move(*scn));
    if (sim.listen(HWSERVER) != HWSERVER) return r;
    sim.start();
    Daemon d;
    d.start({}, "1");
    r.routed = endpoints - 1;
    const std::string routed = " Success SMAs=" + std::to_string(r.routed) + " ";
    bool ok = until([&] { return routeCount(routed) > 0; }, 600);
    for (int cec = 1; ok && cec <= s.cecs; ++cec) {
        sim.control("ipl " + std::to_string(fabricgen::kCecVport + unsigned(cec)));
        ok = until(
            [&] {
                return count_init("deleting CSPInit object for f" + std::to_string(cec) +
                                  "-1 in state IPL_READY") > 0;
            },
            120);
    }
    // The deltas the IPLs let go are over.
    ok = ok && until(
                   [&] {
                       return routeCount("setDeltaReady - Setting deltaDlReady to: 1") +
                                  routeCount("setDeltaReady - SETREADY, adding cec to list.") >=
                              size_t(s.cecs);
                   },
                   120);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (ok) {
        sim.set_reply_delay_ms(delay_ms);
        const size_t mark = sim.request_log().size();
        NewLines lines({"deltaProcessing - magic number:", "This loc is finished with delta's",
                        "Recabled=1", "finishCEC - setNewTopology - TRUE"});
        const auto t0 = clock_t_::now();
        sim.control("cable move " + switchEnd(movedCable) + " " + switchEnd(freeCable));
        ok = until(
            [&] {
                lines.poll();
                const size_t b = lines.count(0);
                return b > 0 && lines.count(1) == b && lines.count(2) > 0 && lines.count(3) > 0;
            },
            600);
        if (ok) {
            r.ms = std::chrono::duration<double, std::milli>(clock_t_::now() - t0).count();
            r.batches = lines.count(0);
            auto log = sim.request_log();
            for (size_t i = mark; i < log.size(); ++i)
                r.requests += log[i].frame >= 1 && log[i].frame < int(fabricgen::kSwitchFrame);
        }
        sim.set_reply_delay_ms(0);
    }
    d.signal(SIGINT);
    d.wait_exit();
    sim.stop();
    return r;
}

}  // namespace

int main() {
    std::printf("endpoints routed delay  move -> re-converged  delta batches  CSP requests\n");
    for (int n : {16, 32, 64, 128})
        for (int delay : {0, 1}) {
            Result r = one_run(n, delay);
            std::printf("%9d %6d %4dms  %12.0f ms  %13zu  %12zu\n", n, r.routed, delay, r.ms,
                        r.batches, r.requests);
            std::fflush(stdout);
        }
    return 0;
}
