// The test seam of hostauthd_hooked, set by QV_CASD_HOOKS (comma-separated):
//
//   hold=MS         the first request taken is held until the file
//                   /var/qv/IW/run/qvcas/hook.release exists, MS milliseconds
//                   at most
//   end-idle=N      after each of the first N requests served, the worker
//                   that served it ends without a word at its next idle
//                   point (its record stays in the pool, as a dead worker's)
//   stop-delay=MS   the orderly stop waits MS milliseconds before it begins
//   detach-fail=N   the Nth detach of a new worker thread is taken as failed
//   key-renames     the creation of the host key pair stops for good between
//                   its two renames (for a kill there)
//   zero-check      every key, data or identity buffer freed is checked to
//                   be all zero bytes; each served request reports the
//                   daemon's pid and the counts so far
//
// Every hook says on standard error what it did; a served request also
// reports how many allocations of CAS_FRAME_MAX bytes or more the process
// has made (this program's malloc counts them).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "casd_internal.h"

namespace {

constexpr const char* kRelease = "/var/qv/IW/run/qvcas/hook.release";
std::atomic<int> g_big{0};

struct Hooks {
    long hold_ms = 0, end_idle = 0, stop_delay_ms = 0, detach_fail = 0;
    bool key_renames = false;
};

Hooks read_hooks() {
    Hooks h;
    const char* text = std::getenv("QV_CASD_HOOKS");
    std::string all = text != nullptr ? text : "";
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        const std::string item = all.substr(at, end - at);
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const long value = eq == std::string::npos ? 0 : std::atol(item.c_str() + eq + 1);
        if (key == "hold") h.hold_ms = value;
        if (key == "end-idle") h.end_idle = value;
        if (key == "stop-delay") h.stop_delay_ms = value;
        if (key == "detach-fail") h.detach_fail = value;
        if (key == "key-renames") h.key_renames = true;
        at = end + 1;
    }
    return h;
}

const Hooks& hooks() {
    static const Hooks h = read_hooks();
    return h;
}

std::atomic<long> g_taken{0}, g_ended{0}, g_detached{0};
std::atomic<long> g_frees{0}, g_unzeroed{0};

void checkZeroed(const void* bytes, size_t length) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length && b[i] == 0) ++i;
    g_frees.fetch_add(1, std::memory_order_relaxed);
    if (i < length) g_unzeroed.fetch_add(1, std::memory_order_relaxed);
}

// Installed before main, while no worker can free anything yet.
const bool g_zero_check = [] {
    const char* text = std::getenv("QV_CASD_HOOKS");
    if (text == nullptr || std::strstr(text, "zero-check") == nullptr) return false;
    hba__free_hook = checkZeroed;
    return true;
}();
thread_local bool t_end_when_idle = false;

void say(const char* what, long value) {
    std::fprintf(stderr, "hook: %s %ld\n", what, value);
    std::fflush(stderr);
}

}  // namespace

#ifndef QV_SANITIZER_BUILD
extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t n) {
    if (n >= CAS_FRAME_MAX) g_big.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
#endif

extern "C" int casd__test_hook(int point) {
    const Hooks& h = hooks();
    switch (point) {
        case CASD_HOOK_WORKER_IDLE:
            if (!t_end_when_idle) return 0;
            say("worker ends", g_ended.load());
            return 1;
        case CASD_HOOK_REQUEST_TAKEN:
            if (g_taken.fetch_add(1) == 0 && h.hold_ms > 0) {
                say("holding", h.hold_ms);
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(h.hold_ms);
                struct stat st;
                while (stat(kRelease, &st) != 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                say("held", h.hold_ms);
            }
            return 0;
        case CASD_HOOK_REQUEST_SERVED:
            say("served; big allocations", g_big.load());
            if (g_zero_check) {
                std::fprintf(stderr, "hook: pid %d; frees checked %ld, not zeroed %ld\n",
                             int(getpid()), g_frees.load(), g_unzeroed.load());
                std::fflush(stderr);
            }
            if (g_ended.load() < h.end_idle) {
                g_ended.fetch_add(1);
                t_end_when_idle = true;
            }
            return 0;
        case CASD_HOOK_STOP:
            say("stopping", h.stop_delay_ms);
            if (h.stop_delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(h.stop_delay_ms));
            return 0;
        case CASD_HOOK_DETACH:
            if (h.detach_fail > 0 && g_detached.fetch_add(1) + 1 == h.detach_fail) {
                say("detach fails", h.detach_fail);
                return 1;
            }
            return 0;
        case CASD_HOOK_KEY_RENAMES:
            if (!h.key_renames) return 0;
            say("between the key renames", 0);
            for (;;) pause();
        default:
            return 0;
    }
}
