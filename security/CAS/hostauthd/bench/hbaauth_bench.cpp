// hbaauth_bench: host authentications per second and their latency through
// the whole daemon: one 'acqc' (credentials for root at this host, with a
// session key) and one 'auth' of them, each over the daemon's socket
// through authlink, at 1, 8, 10 and 100 concurrent clients, for 1024- and
// 512-bit host keys; then the same with every name lookup of the daemon
// delayed by 200 ms (the preloaded hbaauth_delay_shim), which version 1
// credentials pay on both sides of every authentication.  Beside it, in the
// same run where munge.h was found at build time: MUNGE's credential round
// trip (munge_encode, then munge_decode) through a private munged started
// here with its own key and socket.  The ratio is printed last.  Run it in
// the sandbox (the daemon's paths are fixed):
//   tools/sandbox build/bin/hbaauth_bench
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cas/authlink.h"
#include "cas/cas_proto.h"
#include "cas_bench_util.h"
#include "hba_local_trust.h"

#ifdef QV_HAVE_MUNGE
#include <munge.h>
#endif

namespace {

constexpr const char* kServer = "/var/qv/IW/soc/qvcas/server/.quorvantelmisadrupo";
constexpr const char* kConfig = "/var/qv/hbaauth_bench.cfg";

using casbench::Figures;
using casbench::measure;

std::string g_target, g_source;

// One 'hbas' request as this process: the reply's status (-1 when there was
// none) and what it carried.
int hbas(uint32_t code, const std::string& host, const std::vector<uint8_t>& creds,
         std::vector<uint8_t>* out_creds = nullptr, uint32_t* key_length = nullptr) {
    hba_reply_t reply{};
    const int rc = casbench::hba_exchange(code, 0, "root", host.c_str(), creds, &reply);
    const int status = rc == 0 && reply.magic == HBA_REPLY_MAGIC ? int(reply.result) : -1;
    if (status >= 0 && out_creds != nullptr)
        out_creds->assign(reply.creds, reply.creds + reply.creds_length);
    if (key_length != nullptr) *key_length = reply.key.length;
    hba_release_reply(&reply);
    return status;
}

// One host authentication: credentials made, then verified.
bool authenticate() {
    std::vector<uint8_t> creds;
    uint32_t key = 0;
    if (hbas(CAS_REQUEST_HBA_ACQUIRE, g_target, {}, &creds, &key) != 0 || key != 8) return false;
    return hbas(CAS_REQUEST_HBA_AUTH, g_target, creds, nullptr, &key) == 0 && key == 8;
}

pid_t start_daemon(const char* method, bool delayed) {
    // New host keys of the method's size, and a new trusted host list.
    for (const char* f :
         {"/var/qv/cfg/qv_has.qkf", "/var/qv/cfg/qv_has.pkf", "/var/qv/cfg/qv_has.thl"})
        std::remove(f);
    return casbench::start_hostauthd(
        "hbaauth_bench", QV_BIN_DIR "/hostauthd", kConfig,
        std::string("MAXTHREADS = 10\nMINTHREADS = 1\nHBA_KEYGEN_METHOD = ") + method + "\n",
        delayed ? QV_LIB_DIR "/libhbaauth_delay_shim.so" : "",
        [] { return casbench::accepts(kServer); });
}

void stop_daemon(pid_t pid) { casbench::stop_child(pid); }

// The local host trusted by the daemon just started, and one authentication
// with it.
bool trust_local_host() {
    return casbench::trust_local_host("root", &g_target, &g_source) && authenticate();
}

void row(const char* what, int clients, const Figures& f) {
    std::printf("%-34s %8d %12.1f %10.0f %10.0f%s\n", what, clients, f.per_second, f.p50_us,
                f.p99_us,
                f.failures ? (" (" + std::to_string(f.failures) + " failed)").c_str() : "");
}

#ifdef QV_HAVE_MUNGE
// A private munged: its own key, socket and files under one directory.
constexpr const char* kMungeDir = "/tmp/hbaauth_munge";
std::string g_munge_socket = std::string(kMungeDir) + "/munge.socket";

pid_t start_munged() {
    mkdir(kMungeDir, 0755);  // munged wants its socket's directory searchable
    const std::string key = std::string(kMungeDir) + "/munge.key";
    {
        std::ifstream random("/dev/urandom", std::ios::binary);
        std::vector<char> bytes(1024);
        random.read(bytes.data(), std::streamsize(bytes.size()));
        std::ofstream(key, std::ios::trunc | std::ios::binary)
            .write(bytes.data(), std::streamsize(bytes.size()));
        chmod(key.c_str(), 0400);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string d = kMungeDir;
        const int log = open((d + "/munged.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execl("/usr/sbin/munged", "munged", "--foreground", "--force",
              ("--socket=" + g_munge_socket).c_str(), ("--key-file=" + key).c_str(),
              ("--pid-file=" + d + "/munged.pid").c_str(),
              ("--log-file=" + d + "/munged.log").c_str(),
              ("--seed-file=" + d + "/munged.seed").c_str(), "--num-threads=10",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (casbench::wait_ready(pid, [] { return casbench::accepts(g_munge_socket.c_str()); }))
        return pid;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

bool munge_round_trip() {
    munge_ctx_t ctx = munge_ctx_create();
    munge_ctx_set(ctx, MUNGE_OPT_SOCKET, g_munge_socket.c_str());
    char* cred = nullptr;
    const char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    bool ok = munge_encode(&cred, ctx, payload, sizeof payload) == EMUNGE_SUCCESS;
    void* back = nullptr;
    int length = 0;
    uid_t uid;
    gid_t gid;
    ok = ok && munge_decode(cred, ctx, &back, &length, &uid, &gid) == EMUNGE_SUCCESS &&
         length == int(sizeof payload);
    std::free(cred);
    std::free(back);
    munge_ctx_destroy(ctx);
    return ok;
}
#endif

}  // namespace

int main() {
    if (!casbench::prepare()) return 1;
    std::printf("%-34s %8s %12s %10s %10s\n", "host authentication", "clients", "per second",
                "p50 us", "p99 us");
    double ours10 = 0;
    for (const char* method : {"RSA1024", "RSA512"}) {
        const pid_t daemon = start_daemon(method, false);
        if (!trust_local_host()) {
            std::fprintf(stderr, "hbaauth_bench: no authentication with the local host\n");
            stop_daemon(daemon);
            return 1;
        }
        for (int clients : {1, 8, 10, 100}) {
            const int each = clients == 1 ? 200 : clients < 100 ? 30 : 4;
            const Figures f = measure(clients, each, authenticate);
            const std::string what = std::string("acqc + auth, ") + (method + 3) + " bits";
            row(what.c_str(), clients, f);
            if (clients == 10 && std::strcmp(method, "RSA1024") == 0) ours10 = f.per_second;
        }
        stop_daemon(daemon);
    }
    {
        const pid_t daemon = start_daemon("RSA1024", true);
        if (trust_local_host()) {
            for (int clients : {1, 10}) {
                const Figures f = measure(clients, clients == 1 ? 5 : 2, authenticate);
                row("... every lookup 200 ms later", clients, f);
            }
        }
        stop_daemon(daemon);
    }
#ifdef QV_HAVE_MUNGE
    const pid_t munged = start_munged();
    if (munged < 0) {
        std::printf("MUNGE: munged did not start\n");
        return 0;
    }
    double munge10 = 0;
    for (int clients : {1, 10, 100}) {
        const int each = clients == 1 ? 2000 : clients == 10 ? 300 : 30;
        const Figures f = measure(clients, each, munge_round_trip);
        row("MUNGE encode + decode", clients, f);
        if (clients == 10) munge10 = f.per_second;
    }
    kill(munged, SIGTERM);
    waitpid(munged, nullptr, 0);
    std::printf(
        "ratio hostauthd / MUNGE, authentications per second at 10 clients (1024 bits): "
        "%.3f\n",
        munge10 > 0 ? ours10 / munge10 : 0.0);
#else
    std::printf("MUNGE: munge.h was not found at build time, no peer column (ours %.1f/s)\n",
                ours10);
#endif
    return 0;
}
