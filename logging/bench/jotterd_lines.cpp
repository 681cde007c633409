// Trace lines through the trace daemon beside their floor (run inside
// tools/sandbox): 8 clients send records with a data block of the given
// size through Traceit to a jotterd started here, which turns each into one
// line of the trace file; then the same clients send the same records to a
// plain receiver on the same port (a process of its own that reads the
// records from the loopback connections and appends, for each, as many bytes
// as jotterd's line has to a file beside the trace file, in blocks of the
// same size).  The two alternate, three rounds each; every record must reach
// each file.  Prints the records per second of both (medians) and jotterd's
// rate as a fraction of the receiver's, last.
//
//   jotterd_lines [--data BYTES] [--records N] [path/to/jotterd]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "jotter/trace_rec.h"
#include "jotter/traceit.h"
#include "tracemgr.h"

namespace {

using jotterbench::Clock;
using jotterbench::port_open;
using jotterbench::seconds_since;

constexpr int kClients = 8;
constexpr int kRounds = 3;
const char* const kTraceFile = "/var/vyt/log/vnmtrace.txt";
const char* const kPairFile = "/var/vyt/log/pairtrace.txt";
const char* const kFloorFile = "/var/vyt/log/floortrace.txt";
// The receiver's blocks: those of the trace file manager.
constexpr size_t kBlock = 256 * 1024;

int g_records = 20000;
size_t g_data = 2048;

bool wait_port(bool open) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (port_open(5555) != open)
        if (Clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

long long file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The message of record i of client c: one width for all, so that every
// line has about the same length.
void message(char (&msg)[65], int c, int i) {
    std::snprintf(msg, sizeof msg, "c%d n%06d %-*s", c, i, 48, "lines-payload");
}

// Sends every client's records; returns the calls that failed.
int send_all() {
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    const int per_client = g_records / kClients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([c, per_client, &failed] {
            std::vector<char> data(g_data);
            for (size_t k = 0; k < data.size(); ++k) data[k] = char(k * 7 + c);
            Traceit t;
            timeval tv;
            gettimeofday(&tv, nullptr);
            for (int i = 0; i < per_client; ++i) {
                char msg[65];
                message(msg, c, i);
                if (t.Trace(WARNING, TRACE_TYPE_HS_PACKET, nullptr, loc_id_t{}, 0, "LINES", nullptr,
                            nullptr, 1, nullptr, 0, tv, 0, unsigned(g_data), data.data(), "%.64s",
                            msg) != 0)
                    ++failed;
            }
        });
    for (auto& t : clients) t.join();
    return failed.load();
}

// Waits until the file stops growing (one second without growth, or
// `expected` bytes); returns the time since `start` of its last growth.
double settle(const char* path, long long base, long long expected, Clock::time_point start) {
    long long size = -1;
    double last_growth = seconds_since(start);
    for (auto quiet = Clock::now(); seconds_since(quiet) < 1.0;) {
        const long long n = file_size(path);
        if (n != size) {
            size = n;
            last_growth = seconds_since(start);
            quiet = Clock::now();
        }
        if (expected > 0 && size - base >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return last_growth;
}

// The lines of the run found in the trace file.
int count_lines() {
    std::ifstream in(kTraceFile);
    const int per_client = g_records / kClients;
    std::vector<std::vector<bool>> seen(kClients, std::vector<bool>(size_t(per_client)));
    int found = 0;
    for (std::string l; std::getline(in, l);) {
        const size_t q = l.find("\"c");
        if (q == std::string::npos) continue;
        int c = -1, i = -1;
        if (std::sscanf(l.c_str() + q + 1, "c%d n%d", &c, &i) != 2) continue;
        if (c < 0 || c >= kClients || i < 0 || i >= per_client) continue;
        if (!seen[size_t(c)][size_t(i)]) ++found;
        seen[size_t(c)][size_t(i)] = true;
    }
    return found;
}

// jotterd's line for one of the run's records, for its length.
size_t line_length() {
    trace_rec_t rec{};
    rec.detail_level = WARNING;
    rec.trace_type = TRACE_TYPE_HS_PACKET;
    std::strcpy(rec.entity_id, "0000#0000");
    std::strcpy(rec.appl_name, "LINES");
    std::strcpy(rec.file_name, "vnm_file");
    std::strcpy(rec.file_version, "1.1");
    std::strcpy(rec.hostname, "localhost");
    rec.line_number = 1;
    timeval tv;
    gettimeofday(&tv, nullptr);
    rec.appl_ts = {int32_t(tv.tv_sec), int32_t(tv.tv_usec)};
    char msg[65];
    message(msg, 0, 0);
    std::strcpy(rec.trace_msg, msg);
    rec.data_len = uint32_t(g_data);
    return format_trace_line(rec, tv).size();
}

// The peers' listening socket on port 5555 (the process ends when it cannot
// be had).
int listen_on_port() {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5555);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 64) != 0) _exit(2);
    return lfd;
}

// Whether none of the peer's connections (after the listening socket in
// `fds`) has more to read: like the trace file manager, a peer writes its
// block out then.
bool nothing_more(const std::vector<pollfd>& fds) {
    pollfd probe[64];
    size_t m = 0;
    for (size_t k = 1; k < fds.size() && m < 64; ++k)
        if (fds[k].fd >= 0) probe[m++] = {fds[k].fd, POLLIN, 0};
    return poll(probe, m, 0) == 0;
}

// The receiver: accepts the clients on port 5555 and, for every whole
// record, appends `line` bytes to the file; ends when it wrote `total`.
[[noreturn]] void receiver(size_t line, long long total) {
    const int lfd = listen_on_port();
    const int out = open(kPairFile, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (out < 0) _exit(3);
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    std::vector<size_t> have(1, 0);
    std::vector<char> rec(TRACE_REC_SIZE * 16), block(kBlock), text(line, 'x');
    size_t used = 0;
    long long written = 0;
    while (written < total) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept(lfd, nullptr, nullptr);
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
                have.push_back(0);
            }
        }
        for (size_t k = 1; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            const ssize_t n = read(fds[k].fd, rec.data(), rec.size());
            if (n <= 0) {
                close(fds[k].fd);
                fds[k].fd = -1;  // poll passes over it
                continue;
            }
            have[k] += size_t(n);
            for (; have[k] >= TRACE_REC_SIZE; have[k] -= TRACE_REC_SIZE) {
                if (kBlock - used < line) {
                    written += write(out, block.data(), used);
                    used = 0;
                }
                std::memcpy(block.data() + used, text.data(), line);
                used += line;
            }
        }
        if (used > 0 && nothing_more(fds)) {
            written += write(out, block.data(), used);
            used = 0;
        }
    }
    _exit(0);
}

// The floor the line format sets, in one thread: what the receiver does,
// but each whole record is turned into its line (format_trace_line with the
// time of day, as jotterd's writer does) in place of the copy of `line`
// bytes; no queue, no second thread, no filter, no file checks.  Ends once
// every client has closed its connection.
[[noreturn]] void formatter() {
    const int lfd = listen_on_port();
    const int out = open(kFloorFile, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (out < 0) _exit(3);
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    // Each connection's records, read in place and formatted from there.
    std::vector<std::unique_ptr<trace_rec_t[]>> recs(1);
    std::vector<size_t> have(1, 0);
    std::vector<char> block(kBlock);
    size_t used = 0;
    int accepted = 0, open_clients = 0;
    while (accepted < kClients || open_clients > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept(lfd, nullptr, nullptr);
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
                recs.push_back(std::make_unique<trace_rec_t[]>(16));
                have.push_back(0);
                ++accepted;
                ++open_clients;
            }
        }
        for (size_t k = 1; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            auto* bytes = reinterpret_cast<char*>(recs[k].get());
            const ssize_t n = read(fds[k].fd, bytes + have[k], 16 * TRACE_REC_SIZE - have[k]);
            if (n <= 0) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_clients;
                continue;
            }
            have[k] += size_t(n);
            const size_t whole = have[k] / TRACE_REC_SIZE;
            for (size_t i = 0; i < whole; ++i) {
                if (kBlock - used < TRACE_LINE_MAX) {
                    (void)!write(out, block.data(), used);
                    used = 0;
                }
                timeval now;
                gettimeofday(&now, nullptr);
                used += format_trace_line(recs[k][i], now, block.data() + used);
            }
            have[k] -= whole * TRACE_REC_SIZE;
            std::memmove(bytes, bytes + whole * TRACE_REC_SIZE, have[k]);
        }
        if (used > 0 && nothing_more(fds)) {
            (void)!write(out, block.data(), used);
            used = 0;
        }
    }
    if (used > 0) (void)!write(out, block.data(), used);
    _exit(0);
}

struct Run {
    double rate;
    int missing;
};

Run run_jotterd(const char* jotterd) {
    unlink(kTraceFile);
    const pid_t pid = fork();
    if (pid == 0) {
        execl(jotterd, "jotterd", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (!wait_port(true)) return {0, g_records};
    // The configuration is in force once a level-0 record of LINES is written.
    {
        Traceit probe;
        timeval tv{0, 0};
        for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
            probe.Trace(0, 0, nullptr, loc_id_t{}, 0, "LINES", nullptr, nullptr, 0, nullptr, 0, tv,
                        0, 0, nullptr, "probe");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::ifstream in(kTraceFile);
            std::string all((std::istreambuf_iterator<char>(in)), {});
            if (all.find("\"probe\"") != std::string::npos) break;
        }
    }
    const long long base = file_size(kTraceFile);
    const auto start = Clock::now();
    const int failed = send_all();
    const double t = settle(kTraceFile, base, 0, start);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    const int found = count_lines();
    unlink(kTraceFile);
    wait_port(false);
    return {found / t, g_records - found + failed};
}

Run run_pair(size_t line) {
    unlink(kPairFile);
    const long long total = static_cast<long long>(line) * g_records;
    const pid_t pid = fork();
    if (pid == 0) receiver(line, total);
    if (!wait_port(true)) return {0, g_records};
    const auto start = Clock::now();
    const int failed = send_all();
    const double t = settle(kPairFile, 0, total, start);
    const long long got = file_size(kPairFile);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(kPairFile);
    wait_port(false);
    return {g_records / t, int(g_records - got / static_cast<long long>(line)) + failed};
}

Run run_floor() {
    unlink(kFloorFile);
    const pid_t pid = fork();
    if (pid == 0) formatter();
    if (!wait_port(true)) return {0, g_records};
    const auto start = Clock::now();
    const int failed = send_all();
    waitpid(pid, nullptr, 0);
    const double t = seconds_since(start);
    long long lines = 0;
    {
        std::ifstream in(kFloorFile);
        for (std::string l; std::getline(in, l);) ++lines;
    }
    unlink(kFloorFile);
    wait_port(false);
    return {g_records / t, int(g_records - lines) + failed};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const char* jotterd = QV_BIN_DIR "/jotterd";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--data" && i + 1 < argc)
            g_data = std::min<size_t>(std::strtoul(argv[++i], nullptr, 10), TRACE_DATA_MAX);
        else if (a == "--records" && i + 1 < argc)
            g_records = std::max(kClients, std::atoi(argv[++i]));
        else
            jotterd = argv[i];
    }
    g_records -= g_records % kClients;
    signal(SIGPIPE, SIG_IGN);
    mkdir("/var/vyt", 0755);
    mkdir("/var/vyt/log", 0755);
    mkdir("/opt/vyt", 0755);
    mkdir("/opt/vyt/data", 0755);
    {
        std::ofstream cfg("/opt/vyt/data/jotterd.config");
        cfg << "appl_name=LINES\nbyte_limit=2000000000\n";
    }
    const size_t line = line_length();
    std::vector<double> ours, pair, floor;
    int missing = 0;
    for (int r = 0; r < kRounds; ++r) {
        const Run j = run_jotterd(jotterd);
        const Run p = run_pair(line);
        const Run f = run_floor();
        ours.push_back(j.rate);
        pair.push_back(p.rate);
        floor.push_back(f.rate);
        missing += j.missing + f.missing;
        std::printf(
            "round %d: jotterd %.0f records/s (%d missing), receiver %.0f records/s, "
            "formatting receiver %.0f records/s (%d missing)\n",
            r, j.rate, j.missing, p.rate, f.rate, f.missing);
    }
    const double o = median(ours), p = median(pair), f = median(floor);
    std::printf("%d records of %zu data bytes (lines of %zu bytes) from %d clients\n", g_records,
                g_data, line, kClients);
    std::printf("jotterd: %.0f records/s (%.0f MB/s of lines), %d missing in all\n", o,
                o * double(line) / 1e6, missing);
    std::printf("formatting receiver (the line format's floor, one thread): %.0f records/s\n", f);
    std::printf("loopback TCP pair writing the same bytes: %.0f records/s\n", p);
    // The ratios last, where a reader of the run looks first.
    std::printf("ratio formatting receiver/pair: %.2f\n", f / p);
    std::printf("ratio jotterd/formatting receiver: %.2f\n", o / f);
    std::printf("ratio jotterd/pair: %.2f\n", o / p);
    return missing == 0 ? 0 : 1;
}
