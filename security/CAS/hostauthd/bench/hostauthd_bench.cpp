// hostauthd_bench: liveness probes per second and their latency through the
// whole daemon (accept, queue, dispatcher, worker, codec) with 1, 10 and
// 100 concurrent authlink clients, beside a bare UNIX-socket echo server of
// the same frame sizes with one connection per request, measured in the
// same run; then the time the pool takes to grow from 1 to 10 workers; then
// block RSA over 300-byte buffers with 512- and 1024-bit host keys beside
// `openssl speed rsa512 rsa1024` run here, and trusted-host-list cache
// lookups by 16 readers at 100, 1k and 10k hosts with the reload time after
// a change.  The ratios are printed last.  Run it in the sandbox (the daemon's paths are
// fixed):
//   tools/sandbox build/bin/hostauthd_bench
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cas/authlink.h"
#include "cas_bench_util.h"
#include "casd_internal.h"
#include "msgguard/msgguard_has.h"
#include "qv/coding.h"
#include "thlset/sec_thlset.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServer = "/var/qv/IW/soc/qvcas/server/.quorvantelmisadrupo";
constexpr const char* kEcho = "/tmp/hostauthd_bench_echo.sock";
constexpr const char* kConfig = "/var/qv/hostauthd_bench.cfg";
constexpr const char* kTrace = "/var/qv/hostauthd_bench.trc";
constexpr size_t kFrame = 4 + 36;  // a probe and its answer: length word and header

using casbench::connect_to;
using casbench::io;

// The bare server: one thread that accepts, reads the frame, answers it and
// closes, which is all a connection per request needs.
void echo_server(int listener) {
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        char b[kFrame];
        if (io(fd, b, sizeof b, true)) io(fd, b, sizeof b, false);
        close(fd);
    }
}

bool echo_once() {
    const int fd = connect_to(kEcho);
    if (fd < 0) return false;
    char b[kFrame] = {0, 0, 0, 36};
    const bool ok = io(fd, b, sizeof b, false) && io(fd, b, sizeof b, true);
    close(fd);
    return ok;
}

// A probe through the client library: the daemon answers it with 100.
bool probe_once() {
    cas_xdata_t req{}, rep{};
    req.magic = CAS_XDATA_MAGIC;
    req.version = CAS_XDATA_VERSION;
    const int rc = cas_send_request_uds(&req, &rep);
    cas__release_xdata(&rep);
    return rc == 100;
}

using casbench::Figures;
using casbench::measure;

pid_t start_daemon(const std::string& config) {
    return casbench::start_hostauthd("hostauthd_bench", std::string(QV_BIN_DIR) + "/hostauthd",
                                     kConfig, config, "", probe_once);
}

void stop_daemon(pid_t pid) { casbench::stop_child(pid); }

// Seconds since midnight of a ringdump line (" HH:MM:SS.uuuuuu ...").
double line_time(const std::string& line) {
    int h = 0, m = 0;
    double s = 0;
    std::sscanf(line.c_str(), " %d:%d:%lf", &h, &m, &s);
    return h * 3600.0 + m * 60.0 + s;
}

// From the first request of the burst to the pool's tenth worker, as the
// daemon's own trace times them (queued requests, pool counts).
double ramp_up_ms() {
    std::remove(kTrace);
    const pid_t pid = start_daemon(std::string("MAXTHREADS = 10\nMINTHREADS = 1\nTRACEFILE = ") +
                                   kTrace + "\nTRACELEVELS = _SEC:Perf=7,_SEC:Errors=8\n");
    // Connections that send nothing hold each worker that takes one; five
    // more than workers keep the queue urgent (more than 4 waiting) all the
    // way to ten.
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) held.push_back(connect_to(kServer));
    double ms = -1;
    for (int tries = 0; tries < 500 && ms < 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string cmd = std::string(QV_BIN_DIR) + "/ringdump " + kTrace;
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) break;
        std::string text;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        pclose(p);
        std::istringstream lines(text);
        double first = -1;
        int queued = 0;
        for (std::string l; std::getline(lines, l);) {
            // The readiness probe is request 1; the burst begins with 2.
            if (l.find("id=0x00000033 ") != std::string::npos && ++queued == 2)
                first = line_time(l);
            if (first >= 0 && l.find("id=0x00000053 ") != std::string::npos &&
                l.find("threads 10,") != std::string::npos) {
                ms = (line_time(l) - first) * 1000.0;
                break;
            }
        }
    }
    for (int fd : held) close(fd);
    stop_daemon(pid);
    return ms;
}

}  // namespace

namespace {

struct RsaFigures {
    double enc_per_s = 0, dec_per_s = 0;  // 300-byte buffers
    int blocks = 0;
};

RsaFigures rsa_buffers(uint32_t method) {
    sec_buffer_t p = nullptr, q = nullptr;
    RsaFigures f;
    if (sec_generate_rsa_localhost_token(method, &p, &q) != 0) return f;
    hba_buffer_t priv{p->length - 8, static_cast<uint8_t*>(p->value) + 8};
    hba_buffer_t pub{q->length - 8, static_cast<uint8_t*>(q->value) + 8};
    std::vector<uint8_t> plain(300, 0x5A);
    const size_t m =
        ((static_cast<uint8_t*>(pub.value)[1] << 8 | static_cast<uint8_t*>(pub.value)[2]) + 7) / 8;
    std::vector<uint8_t> cipher;
    for (bool dec : {false, true}) {
        int n = 0;
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::milliseconds(700)) {
            const std::vector<uint8_t>& from = dec ? cipher : plain;
            hba_buffer_t d{int32_t(from.size()), std::malloc(from.size())};
            std::memcpy(d.value, from.data(), from.size());
            if (dec)
                hba__crypt_decdata(&pub, &d);
            else
                hba__crypt_encdata(&priv, &d);
            if (!dec && cipher.empty()) {
                auto* b = static_cast<uint8_t*>(d.value);
                cipher.assign(b, b + d.length);
                f.blocks = int(size_t(d.length) / m);
            }
            hba__free_buffer(&d);
            ++n;
        }
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        (dec ? f.dec_per_s : f.enc_per_s) = n / s;
    }
    sec_release_host_token(&p);
    sec_release_host_token(&q);
    return f;
}

// openssl's private (sign) and public (verify) operations per second.
bool openssl_rsa(int bits, double* sign, double* verify) {
    const std::string cmd = "openssl speed -seconds 1 rsa" + std::to_string(bits) + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    const std::string tag =
        "rsa " + std::string(bits < 1000 ? " " : "") + std::to_string(bits) + " bits";
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        if (l.rfind(tag, 0) != 0) continue;
        double a, b;
        if (std::sscanf(line + tag.size(), "%lfs %lfs %lf %lf", &a, &b, sign, verify) == 4)
            found = true;
    }
    pclose(f);
    return found;
}

void write_list(int hosts) {
    std::string file;
    for (int i = 0; i < hosts; ++i) {
        const std::string name = "node" + std::to_string(i);
        const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, uint8_t(i)};
        const uint32_t size = uint32_t(28 + name.size() + 1 + sizeof id);
        uint8_t w[28];
        const uint32_t words[7] = {size,
                                   size,
                                   SEC_HOST_TOKEN_MAGIC,
                                   2,
                                   SEC_HOSTID_RSA512,
                                   uint32_t(sizeof id),
                                   uint32_t(name.size())};
        for (int k = 0; k < 7; ++k) qv::put_be32(w + 4 * k, words[k]);
        file.append(reinterpret_cast<char*>(w), 28);
        file.append(name.c_str(), name.size() + 1);
        file.append(reinterpret_cast<const char*>(id), sizeof id);
    }
    std::system("mkdir -p /var/qv/cfg");
    std::ofstream("/var/qv/cfg/qv_has.thl", std::ios::trunc | std::ios::binary) << file;
}

void cache_figures() {
    std::printf("%-30s %8s %14s %12s\n", "list cache (16 readers)", "hosts", "lookups/s",
                "reload ms");
    for (int hosts : {100, 1000, 10000}) {
        write_list(hosts);
        // Stamped well before the load, so that the cache is trusted.
        std::system("touch -d '1 minute ago' /var/qv/cfg/qv_has.thl");
        sec_thlcache_desc cache;
        sec_init_thl_cache(&cache);
        std::atomic<bool> done{false};
        std::atomic<long> lookups{0};
        auto look = [&](int i) {
            sec_buffer_t t = nullptr;
            const std::string name = "NODE" + std::to_string(i % hosts);
            sec_get_host_token_from_cache(name.c_str(), &cache, &t);
            sec_release_host_token(&t);
        };
        look(0);
        std::vector<std::thread> readers;
        const auto start = Clock::now();
        for (int r = 0; r < 16; ++r)
            readers.emplace_back([&, r] {
                long n = 0;
                for (int i = r; !done; i += 16, ++n) look(i);
                lookups += n;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        done = true;
        for (auto& t : readers) t.join();
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        std::system("touch /var/qv/cfg/qv_has.thl");
        const auto r0 = Clock::now();
        look(1);
        const double reload = std::chrono::duration<double, std::milli>(Clock::now() - r0).count();
        std::printf("%-30s %8d %14.0f %12.2f\n", "sec_get_host_token_from_cache", hosts,
                    lookups / s, reload);
        sec_destroy_thl_cache(&cache);
    }
}

}  // namespace

int main() {
    if (!casbench::prepare()) return 1;
    unlink(kEcho);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", kEcho);
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        std::perror("hostauthd_bench: echo socket");
        return 1;
    }
    std::thread(echo_server, listener).detach();

    // The daemon as installed: its default trace, ten workers at most.
    const pid_t daemon = start_daemon("MAXTHREADS = 10\nMINTHREADS = 1\n");
    std::printf("%-30s %8s %12s %10s %10s %10s\n", "liveness probe", "clients", "per second",
                "p50 us", "p99 us", "max us");
    double ratio10 = 0;
    for (int clients : {1, 10, 100}) {
        const int each = clients == 1 ? 4000 : clients == 10 ? 800 : 80;
        const Figures echo = measure(clients, each, echo_once);
        const Figures d = measure(clients, each, probe_once);
        std::printf("%-30s %8d %12.0f %10.1f %10.1f %10.0f\n", "bare UNIX-socket echo", clients,
                    echo.per_second, echo.p50_us, echo.p99_us, echo.max_us);
        std::printf("%-30s %8d %12.0f %10.1f %10.1f %10.0f%s\n", "authlink -> hostauthd", clients,
                    d.per_second, d.p50_us, d.p99_us, d.max_us,
                    d.failures ? (" (" + std::to_string(d.failures) + " failed)").c_str() : "");
        if (clients == 10) ratio10 = d.per_second / echo.per_second;
    }
    stop_daemon(daemon);
    std::printf("pool ramp-up from 1 to 10 workers: %.1f ms\n", ramp_up_ms());

    std::printf("%-30s %8s %12s %12s %12s %12s\n", "block RSA, 300-byte buffers", "bits", "enc/s",
                "dec/s", "ssl sign/s", "ssl verify/s");
    double rsa_ratio[2] = {0, 0};
    int row = 0;
    for (auto [bits, method] :
         {std::pair{512, SEC_HOSTID_RSA512}, std::pair{1024, SEC_HOSTID_RSA1024}}) {
        const RsaFigures f = rsa_buffers(method);
        double sign = 0, verify = 0;
        const bool ssl = openssl_rsa(bits, &sign, &verify);
        std::printf("%-30s %8d %12.0f %12.0f %12.0f %12.0f\n", "hba__crypt_encdata/decdata", bits,
                    f.enc_per_s, f.dec_per_s, sign, verify);
        // Private-key operations per second, ours (blocks of a buffer) / openssl's.
        if (ssl && sign > 0) rsa_ratio[row] = f.enc_per_s * f.blocks / sign;
        ++row;
    }
    cache_figures();
    std::printf("ratio hostauthd / bare echo (10 clients): %.2f\n", ratio10);
    std::printf("ratio private-key RSA operations / openssl sign (512, 1024 bits): %.2f %.2f\n",
                rsa_ratio[0], rsa_ratio[1]);
    return 0;
}
