// One 64 KB single-FEPROM download (a BPC, 4 sectors of 16 KB) against the
// hardware-server simulator in-process on 8877, with bit delays of 0 and
// 1 ms: round trips per KB, bytes per second into the sector buffer, the
// client's CPU time, and its time per round trip against plain loopback TCP
// request/answer pairs of the same sizes, one at a time (the limit of a
// client that waits for each answer).  The handshake's pauses run at
// QV_TIME_SCALE (0.001 unless set) and are left out of the per-round-trip
// figures.  Run it in the sandbox: tools/sandbox build/bin/fru_download_bench
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "bench_peer.h"
#include "frameconn/HwServrComm.h"
#include "frameucode/Dcf.h"
#include "frameucode/Fru.h"
#include "frameucode/ucode_clock.h"
#include "frameucode/ucode_globals.h"
#include "hwsim/simulator.h"
#include "qv/timescale.h"
#include "ucode_fixture.h"

Traceit trace;
std::string current_hostname = "qvconsole";
std::string trace_mtms = "fru_download_bench";

namespace {

constexpr int kSectors = 4, kPacketsPerSector = 17;
constexpr int kRuns = 5;
constexpr size_t kSectorBytes = 16384;
const char* const kDir = "/var/vyt/correctiveservice/frame/";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The round trips the handshake itself makes for this image when every
// bit clears by its first poll: the redundancy check (2); per sector the
// stop bit and its poll, the buffer's initialisation and its poll, the
// writes, the program address, the SDES reset and its poll, the erase or
// program bit, the reset poll and the SDES read; after the last sector the
// state poll; the level read at the end.
int handshake_round_trips() { return 2 + kSectors * (4 + kPacketsPerSector + 3 + 1 + 2) + 1 + 1; }

struct Run {
    int rc = -1;
    double wall = 0, slept = 0, cpu = 0;
    int round_trips = 0;
    std::vector<std::pair<size_t, size_t>> sizes;  // request and answer bytes
};

Run download(int bitdelay, DcfFru record) {
    std::ostringstream scn;
    scn << "bpa vport=0x101 frame=1 side=A bpastate=0xE4\n"
        << "bpa vport=0x102 frame=1 side=B bpastate=0x91\n"
        << "fru bpa=0x101 cage=255 id=0x80 code=0xF6 level=0x1a00 bitdelay=" << bitdelay << "\n";
    std::istringstream in(scn.str());
    std::string err;
    auto s = hwsim::Scenario::parse(in, &err);
    Run run;
    if (!s) {
        fprintf(stderr, "scenario: %s\n", err.c_str());
        return run;
    }
    hwsim::Simulator sim(std::move(*s));
    if (sim.listen(8877) != 8877) {
        fprintf(stderr, "port 8877 is taken: run the benchmark in the sandbox\n");
        return run;
    }
    sim.start();
    {
        HwServrComm comm;
        Fru bpc(255, 0x80, 0x101, 0x102, &comm);
        if (bpc.retriveUcodeLevel() != 0) return run;
        bpc.mismatch();
        sim.clear_log();
        const int64_t slept0 = ucode_clock::slept_us();
        const double cpu0 = thread_cpu();
        const auto t0 = Clock::now();
        run.rc = bpc.downloadUcode(&record, 0x9A665E);
        run.wall = seconds_since(t0);
        run.cpu = thread_cpu() - cpu0;
        run.slept = static_cast<double>(ucode_clock::slept_us() - slept0) / 1e6;
    }
    for (const auto& r : sim.request_log()) {
        if (r.major != 0x80) continue;
        ++run.round_trips;
        run.sizes.emplace_back(30 + r.payload.size() / 2, r.reply_bytes);
    }
    sim.stop();
    return run;
}

}  // namespace

int main() {
    setenv("QV_TIME_SCALE", "0.001", 0);
    mkdir("/var/vyt/correctiveservice", 0755);
    mkdir(kDir, 0755);
    const uint16_t level = 0x1a52;
    const auto secs = ucfix::sectors(level, true, kSectors, kSectorBytes, 5);
    ucfix::write_file(std::string(kDir) + "bench.img", ucfix::packet_image(level, secs));
    ucfix::write_text(std::string(kDir) + "dcf.1a52",
                      ucfix::dcf_text(0x1a52, {{0xF6, "bench.img", level, ucfix::kSingle}}));
    Dcf dcf(0x1a52);
    const DcfFru record = *dcf.getDcfFru(0xF6);
    const double kb = static_cast<double>(kSectors * kSectorBytes) / 1024.0;
    const double scale = qv::time_scale();

    printf(
        "fru_download_bench: one %.0f KB single-FEPROM download (%d sectors), "
        "QV_TIME_SCALE=%g, best of %d\n",
        kb, kSectors, scale, kRuns);
    double ratio = 0;
    for (int bitdelay : {0, 1}) {
        // The best of a few runs of each: a busy machine only adds time.
        Run r;
        double net = 0, peer = 0;
        for (int i = 0; i < kRuns; ++i) {
            Run one = download(bitdelay, record);
            if (one.rc != 0) {
                printf("bit delay %d ms: download failed, rc=%d\n", bitdelay, one.rc);
                return 1;
            }
            const double n = one.wall - one.slept;  // the round trips and the client's work
            if (i == 0 || n < net) {
                net = n;
                r = one;
            }
            const double p = ucfix::peer_round_trip(one.sizes, 20);
            if (i == 0 || p < peer) peer = p;
        }
        const double per_rt = net / r.round_trips;
        printf(
            "bit delay %d ms: %.3f s (%.3f s of it the handshake's pauses, %.1f s at full "
            "length)\n",
            bitdelay, r.wall, r.slept, r.slept / scale);
        printf("  round trips %d (the handshake's own: %d), %.2f per KB\n", r.round_trips,
               handshake_round_trips(), r.round_trips / kb);
        printf(
            "  into the sector buffer: %.0f bytes/s net of the pauses, %.0f bytes/s with "
            "them at full length\n",
            kb * 1024 / net, kb * 1024 / (net + r.slept / scale));
        printf("  client CPU %.3f ms; %.1f us per round trip, loopback peer %.1f us\n", r.cpu * 1e3,
               per_rt * 1e6, peer * 1e6);
        if (r.round_trips != handshake_round_trips())
            printf("  round trips beyond the handshake!\n");
        ratio = per_rt / peer;
        printf("  ratio (time per round trip / loopback pair): %.2f\n", ratio);
    }
    return 0;
}
