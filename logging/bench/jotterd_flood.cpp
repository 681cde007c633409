// Flood benchmark of the trace daemon (run inside tools/sandbox): 8 clients
// send 200,000 records with 64-byte messages in bursts to a jotterd started
// here; prints the records per second until the last line reached the trace
// file and how many are missing from it.  Then moves the same byte volume
// over a plain loopback TCP pair, 2504 bytes at a time, and prints jotterd's
// rate as a fraction of the pair's, last.
//
//   jotterd_flood [path/to/jotterd]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "jotter/trace_rec.h"
#include "jotter/traceit.h"

namespace {

using jotterbench::Clock;
using jotterbench::port_open;
using jotterbench::seconds_since;

constexpr int kClients = 8;
constexpr int kRecords = 200000;
constexpr int kPerClient = kRecords / kClients;
constexpr int kBurst = 5000;
const char* const kTraceFile = "/var/vyt/log/vnmtrace.txt";

// Counts the flood's lines in the trace file (a message "c<k> n<i> " padded
// to 64 characters); returns the count of distinct records found.
size_t count_flood_lines(std::vector<std::vector<bool>>& seen) {
    std::ifstream in(kTraceFile);
    size_t found = 0;
    for (std::string l; std::getline(in, l);) {
        size_t q = l.find("\"c");
        if (q == std::string::npos) continue;
        int c = -1, i = -1;
        if (std::sscanf(l.c_str() + q + 1, "c%d n%d", &c, &i) != 2) continue;
        if (c < 0 || c >= kClients || i < 0 || i >= kPerClient) continue;
        if (!seen[c][i]) ++found;
        seen[c][i] = true;
    }
    return found;
}

size_t file_lines() {
    std::ifstream in(kTraceFile);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

double pair_rate() {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    int out = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    int in = accept(lfd, nullptr, nullptr);
    auto start = Clock::now();
    std::thread sender([out] {
        std::vector<uint8_t> rec(TRACE_REC_SIZE, 'x');
        for (int i = 0; i < kRecords; ++i)
            for (size_t done = 0; done < rec.size();) {
                ssize_t w = write(out, rec.data() + done, rec.size() - done);
                if (w <= 0) return;
                done += static_cast<size_t>(w);
            }
    });
    std::vector<uint8_t> buf(TRACE_REC_SIZE);
    for (int i = 0; i < kRecords; ++i)
        for (size_t got = 0; got < buf.size();) {
            ssize_t r = read(in, buf.data() + got, buf.size() - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
    double t = seconds_since(start);
    sender.join();
    close(out);
    close(in);
    close(lfd);
    return kRecords / t;
}

}  // namespace

int main(int argc, char** argv) {
    const char* jotterd = argc > 1 ? argv[1] : QV_BIN_DIR "/jotterd";
    mkdir("/var/vyt", 0755);
    mkdir("/var/vyt/log", 0755);
    mkdir("/opt/vyt", 0755);
    mkdir("/opt/vyt/data", 0755);
    unlink(kTraceFile);
    {
        std::ofstream cfg("/opt/vyt/data/jotterd.config");
        cfg << "appl_name=FLOOD\nbyte_limit=2000000000\n";
    }
    pid_t pid = fork();
    if (pid == 0) {
        execl(jotterd, "jotterd", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!port_open(5555) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The configuration is in force once a level-0 record of FLOOD is written.
    {
        Traceit probe;
        timeval tv{0, 0};
        while (Clock::now() < deadline) {
            probe.Trace(0, 0, nullptr, loc_id_t{}, 0, "FLOOD", nullptr, nullptr, 0, nullptr, 0, tv,
                        0, 0, nullptr, "probe");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::ifstream in(kTraceFile);
            std::string all((std::istreambuf_iterator<char>(in)), {});
            if (all.find("\"probe\"") != std::string::npos) break;
        }
    }
    const size_t base_lines = file_lines();

    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    auto start = Clock::now();
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([c, &failed] {
            Traceit t;
            timeval tv;
            gettimeofday(&tv, nullptr);
            for (int i = 0; i < kPerClient; ++i) {
                if (i % kBurst == 0 && i != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                char msg[65];
                std::snprintf(msg, sizeof msg, "c%d n%d %-*s", c, i, 48, "flood-payload");
                if (t.Trace(WARNING, 0, nullptr, loc_id_t{}, 0, "FLOOD", nullptr, nullptr, 1,
                            nullptr, 0, tv, 0, 0, nullptr, "%.64s", msg) != 0)
                    ++failed;
            }
        });
    for (auto& t : clients) t.join();
    const double send_time = seconds_since(start);
    // Done when every record is in the file, or when the file has not grown
    // for two seconds.
    size_t lines = 0;
    double last_growth = seconds_since(start);
    for (auto quiet = Clock::now(); seconds_since(quiet) < 2.0;) {
        size_t n = file_lines();
        if (n != lines) {
            lines = n;
            last_growth = seconds_since(start);
            quiet = Clock::now();
        }
        if (lines >= base_lines + kRecords) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::vector<std::vector<bool>> seen(kClients, std::vector<bool>(kPerClient));
    const size_t found = count_flood_lines(seen);
    // Records that reached the file per second.
    const double rate = static_cast<double>(found) / last_growth;

    const double pair = pair_rate();
    std::printf("jotterd: %d records from %d clients, sent in %.3f s, in the file after %.3f s\n",
                kRecords, kClients, send_time, last_growth);
    std::printf("jotterd: %.0f records/s, %d calls failed, %zu missing from the trace file\n", rate,
                failed.load(), static_cast<size_t>(kRecords) - found);
    std::printf("loopback TCP pair: %.0f records/s (%.0f MB/s)\n", pair,
                pair * TRACE_REC_SIZE / 1e6);
    std::printf("ratio jotterd/pair: %.2f\n", rate / pair);
    return found == static_cast<size_t>(kRecords) ? 0 : 1;
}
