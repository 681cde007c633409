// cas_bench: exchanges per second and their latency through authlink
// against the stand-in daemon casstubd, with 1, 8 and 64 client threads,
// bound and unbound, beside a raw UNIX-socket echo of the same sizes with
// one connection per request (the physical limit of the link's design);
// then the encode and decode rate of a reply record.  The ratio is printed
// last.  Run it in the sandbox (the daemon's paths are fixed):
//   tools/sandbox build/bin/cas_bench
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <string>
#include <thread>
#include <vector>

#include "cas/authlink.h"
#include "cas_bench_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServer = "/var/qv/IW/soc/qvcas/server/.quorvantelmisadrupo";
constexpr const char* kControl = "/var/qv/IW/run/qvcas/casstubd.ctl";
constexpr const char* kEcho = "/tmp/cas_bench_echo.sock";
constexpr size_t kFrame = 4 + 36;  // a probe and its answer: length word and header

bool connects(const char* path) {
    const int fd = casbench::connect_to(path);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

using casbench::io;

// The raw echo: a thread per connection, as the stand-in daemon has.
void echo_server(int listener) {
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
            char b[kFrame];
            if (io(fd, b, sizeof b, true)) io(fd, b, sizeof b, false);
            close(fd);
        }).detach();
    }
}

bool echo_once() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", kEcho);
    char b[kFrame] = {0, 0, 0, 36};
    const bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
                    io(fd, b, sizeof b, false) && io(fd, b, sizeof b, true);
    close(fd);
    return ok;
}

bool probe_once(bool bind) {
    cas_xdata_t req{}, rep{};
    req.magic = CAS_XDATA_MAGIC;
    req.version = CAS_XDATA_VERSION;
    const int rc = bind ? cas_send_request_uds_bind(&req, &rep) : cas_send_request_uds(&req, &rep);
    cas__release_xdata(&rep);
    return rc == 0;
}

using casbench::Figures;

Figures measure(int threads, int each, bool (*once)(bool), bool bind) {
    return casbench::measure(threads, each, [once, bind] { return once(bind); });
}

bool echo_adapter(bool) { return echo_once(); }

// Encode and decode of a reply as the daemon sends it after "acqc".
double codec_rate() {
    unsigned char key[8] = {1, 2, 4, 7, 8, 11, 13, 14};
    std::vector<unsigned char> creds(186, 0x5a);
    hba_reply_t r{};
    r.magic = HBA_REPLY_MAGIC;
    r.version = 1;
    r.key = {CAS_KEY_TYPE_DES_MD5, 8, key};
    r.creds_length = static_cast<uint32_t>(creds.size());
    r.creds = creds.data();
    const int rounds = 200000;
    const auto began = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        sec_buffer_desc b{0, nullptr};
        hba_reply_t back{};
        if (hba_marshal_reply(&r, &b) != 0 || hba_unmarshal_reply(&b, &back) != 0) return 0;
        hba_release_reply(&back);
        std::free(b.value);
    }
    return rounds / std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    std::system("mkdir -p /var/qv/IW/soc /var/qv/IW/run");
    const pid_t stub = fork();
    if (stub == 0) {
        const std::string path = std::string(QV_BIN_DIR) + "/casstubd";
        execl(path.c_str(), "casstubd", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 3000 && !connects(kServer); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!connects(kServer)) {
        std::fprintf(stderr, "cas_bench: casstubd does not answer (run it in tools/sandbox)\n");
        kill(stub, SIGTERM);
        return 1;
    }
    // The probe answered 0: a successful exchange of 36 bytes each way.
    std::ofstream(kControl) << "probe 0\n";

    unlink(kEcho);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", kEcho);
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        std::perror("cas_bench: echo socket");
        return 1;
    }
    std::thread(echo_server, listener).detach();

    std::printf("%-28s %8s %12s %10s %10s\n", "exchange", "threads", "per second", "p50 us",
                "p99 us");
    double ratio8 = 0;
    for (int threads : {1, 8, 64}) {
        const int each = threads == 1 ? 4000 : threads == 8 ? 1000 : 150;
        const Figures echo = measure(threads, each, echo_adapter, false);
        std::printf("%-28s %8d %12.0f %10.1f %10.1f\n", "raw UNIX-socket echo", threads,
                    echo.per_second, echo.p50_us, echo.p99_us);
        for (bool bound : {true, false}) {
            const Figures f = measure(threads, each, probe_once, bound);
            std::printf("%-28s %8d %12.0f %10.1f %10.1f%s\n",
                        bound ? "authlink bound -> casstubd" : "authlink unbound -> casstubd",
                        threads, f.per_second, f.p50_us, f.p99_us,
                        f.failures ? (" (" + std::to_string(f.failures) + " failed)").c_str() : "");
            if (bound && threads == 8) ratio8 = f.per_second / echo.per_second;
        }
    }
    std::printf("reply record encode+decode: %.0f per second\n", codec_rate());
    kill(stub, SIGTERM);
    waitpid(stub, nullptr, 0);
    std::printf("ratio authlink bound / raw echo (8 threads): %.2f\n", ratio8);
    return 0;
}
