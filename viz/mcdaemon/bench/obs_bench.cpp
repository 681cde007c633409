// How fast the hub samples its managers' cells and follows match sets (a
// program, not a test; it needs no fixed path):
//   - 10,000 Counter cells of one manager sampled in one pass (attach
//     read-only, read, rate, detach): samples per second and the processor
//     time one pass over the 10,000 takes, which a 1 s interval spends each
//     second;
//   - match-set changes of a 1,000-member set (one 0x2008 of 1,000 entries,
//     checked and turned into reports): reports per second, next to the raw
//     UNIX-socket echo fan-out of 1,000 12-byte messages in the same run.
// The ratio of the match-set reports to the echoed messages is printed last.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "mcd_obs.h"
#include "mcd_parts.h"
#include "mcd_sami.h"
#include "mcd_shm.h"
#include "qv/coding.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds of `round` per second over at least `seconds`.
double rate(const std::function<void()>& round, double seconds) {
    long n = 0;
    auto t0 = Clock::now();
    for (;;) {
        for (int i = 0; i < 10; ++i) round();
        n += 10;
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s >= seconds) return static_cast<double>(n) / s;
    }
}

double cpu_seconds() {
    struct timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

uint64_t reports = 0;
void count_report(sami*, const uint8_t*, uint32_t count, uint32_t, uint32_t) { reports += count; }

}  // namespace

int main() {
    constexpr uint32_t kCells = 10000;
    page_size = sysconf(_SC_PAGESIZE);
    const uint64_t size = (1 + (kCells * 8 + page_size - 1) / page_size) * page_size;
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
        std::perror("shmget");
        return 1;
    }
    auto* cells = static_cast<uint8_t*>(shmat(id, nullptr, 0));
    seg_ctrl seg{};
    rsrc_mgr_ctrl rm{};
    rm.name = "bench";
    rm.shm_id = id;
    rm.shm_seg = &seg;
    rm.flags = kRmNeedsShm;
    std::vector<ObsvVar> vars(kCells);
    std::vector<ObsvVar*> list;
    for (uint32_t i = 0; i < kCells; ++i) {
        ObsvVar& v = vars[i];
        v.rm = &rm;
        v.var_type = kVizCounter;
        v.data_type = QV_UINT64;
        v.cell = page_size + 8 * i;
        v.registered = true;
        list.push_back(&v);
    }
    uint64_t tick = 0;
    auto pass = [&] {
        ++tick;
        for (uint32_t i = 0; i < kCells; i += 97) qv::put_le64(cells + page_size + 8 * i, tick * i);
        obsv_vars(list, 1000);
    };
    double c0 = cpu_seconds();
    double passes = rate(pass, 1.0);
    double c1 = cpu_seconds();
    double cpu_ms = (c1 - c0) / (passes * 1.0) * 1000;
    std::printf("cells: %.0f samples/s, %.2f ms of processor time per pass over 10k cells\n",
                passes * kCells, cpu_ms);

    // A 1,000-member match set of class 1, one record per registration.
    rsrc_class_ctrl cls{};
    cls.head.class_id = 1;
    cls.rm = &rm;
    rsrc_class_ctrl* ptrs[2] = {nullptr, &cls};
    rsrc_class_ctrl_ptrs = ptrs;
    CDB_max_class_id = 1;
    constexpr uint32_t kMembers = 1000;
    for (uint32_t i = 0; i < kMembers; ++i) sami_make_record(&cls, i, i + 1, 0, kSamiLocal, "x");
    sami_apply_fn = count_report;
    std::vector<uint8_t> p(48 + 12 * kMembers, 0);
    qv::put_le32(p.data(), 0x01000000u | static_cast<uint32_t>(p.size()));
    qv::put_le16(p.data() + 4, 0x2008);
    qv::put_le16(p.data() + 8, 2);
    qv::put_le16(p.data() + 12, 1);
    qv::put_le16(p.data() + 20, 1);
    qv::put_le32(p.data() + 40, kMembers);
    for (uint32_t i = 0; i < kMembers; ++i) {
        qv::put_le32(p.data() + 48 + 12 * i, i);
        qv::put_le32(p.data() + 52 + 12 * i, i + 1);
        qv::put_le32(p.data() + 56 + 12 * i, i % 3);
    }
    reports = 0;
    double changes =
        rate([&] { viz_process_notify(&rm, p.data(), static_cast<uint32_t>(p.size())); }, 1.0);
    double events = changes * kMembers;
    std::printf("match set: %.0f reports/s (%.0f changes of 1,000 members/s)\n", events, changes);

    // The raw echo: 1,000 12-byte messages written and echoed back.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    uint8_t msg[12] = {};
    std::vector<uint8_t> in(12 * kMembers);
    auto echo_round = [&] {
        for (uint32_t i = 0; i < kMembers; ++i)
            if (write(sv[0], msg, sizeof msg) != sizeof msg) return;
        size_t got = 0;
        while (got < in.size()) {
            ssize_t n = read(sv[1], in.data() + got, in.size() - got);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        if (write(sv[1], in.data(), in.size()) != static_cast<ssize_t>(in.size())) return;
        got = 0;
        while (got < in.size()) {
            ssize_t n = read(sv[0], in.data() + got, in.size() - got);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
    };
    double echoes = rate(echo_round, 1.0) * kMembers;
    std::printf("raw UNIX-socket echo fan-out: %.0f messages/s\n", echoes);
    shmdt(cells);
    shmctl(id, IPC_RMID, nullptr);
    std::printf("ratio (match-set reports / echoed messages): %.2f\n", events / echoes);
    return 0;
}
