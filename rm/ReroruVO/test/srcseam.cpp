// The controller connection of srcctldrv_seam: the controller calls of
// peerdomd's subsystem control (srcstat_r, srcstop, srcstrt) and its kill
// pass through here (the driver is linked with --wrap for each).
//
// RVO_SRC_NORPLY="CALL:FIRST-LAST,..." makes those calls of CALL (numbered
// from 1; for srcstat_r only the first call of a request counts) answer
// -9056, no reply in time, without reaching the controller, as a
// controller too busy to answer leaves the requester.  Every call is
// logged on standard error:
//   "seam CALL NAME n=N rc=RC ms=MS"     (N the call's number)
//   "seam kill PID SIG ms=MS"
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "subsysctl/srcctl.h"
#include "subsysctl/srcerr.h"

extern "C" {
int __real_srcstat_r(const char* host, const char* name, pid_t pid, short* replen, void* reply,
                     int* cont, void** handle);
int __real_srcstop(const char* host, const char* name, pid_t pid, short stoptype, short* replen,
                   void* reply, int display);
int __real_srcstrt(const char* host, const char* name, const char* env, const char* args,
                   unsigned int restart, int display);
int __real_kill(pid_t pid, int sig);
}

namespace {

const auto g_start = std::chrono::steady_clock::now();
std::mutex g_lock;

long ms() {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - g_start)
                                 .count());
}

// Whether call `n` of `call` is scripted to answer -9056.
bool scripted(const char* call, int n) {
    const char* spec = std::getenv("RVO_SRC_NORPLY");
    if (spec == nullptr) return false;
    const std::string s = spec, prefix = std::string(call) + ":";
    for (size_t at = 0; at < s.size();) {
        const size_t end = std::min(s.find(',', at), s.size());
        const std::string item = s.substr(at, end - at);
        at = end + 1;
        if (item.rfind(prefix, 0) != 0) continue;
        int first = 0, last = 0;
        if (std::sscanf(item.c_str() + prefix.size(), "%d-%d", &first, &last) == 2 && n >= first &&
            n <= last)
            return true;
    }
    return false;
}

// The call's number, and whether it answers -9056 (`counted` false: a
// continuation, which neither counts nor is scripted).
struct Call {
    int n = 0;
    bool norply = false;
};

Call next(const char* call, int& counter, bool counted = true) {
    std::lock_guard<std::mutex> l(g_lock);
    if (counted) ++counter;
    return {counter, counted && scripted(call, counter)};
}

int logged(const char* call, const char* name, int n, int rc) {
    const char* shown = name != nullptr && name[0] == '\x01' ? name + 1 : name;
    std::fprintf(stderr, "seam %s %s n=%d rc=%d ms=%ld\n", call, shown != nullptr ? shown : "-", n,
                 rc, ms());
    return rc;
}

int g_stat = 0, g_stop = 0, g_start_calls = 0;

}  // namespace

extern "C" {

int __wrap_srcstat_r(const char* host, const char* name, pid_t pid, short* replen, void* reply,
                     int* cont, void** handle) {
    const Call c = next("srcstat_r", g_stat, cont != nullptr && *cont == SRC_NEWREQUEST);
    if (c.norply) return logged("srcstat_r", name, c.n, SRC_NORPLY);
    return logged("srcstat_r", name, c.n,
                  __real_srcstat_r(host, name, pid, replen, reply, cont, handle));
}

int __wrap_srcstop(const char* host, const char* name, pid_t pid, short stoptype, short* replen,
                   void* reply, int display) {
    const Call c = next("srcstop", g_stop);
    if (c.norply) return logged("srcstop", name, c.n, SRC_NORPLY);
    return logged("srcstop", name, c.n,
                  __real_srcstop(host, name, pid, stoptype, replen, reply, display));
}

int __wrap_srcstrt(const char* host, const char* name, const char* env, const char* args,
                   unsigned int restart, int display) {
    const Call c = next("srcstrt", g_start_calls);
    if (c.norply) return logged("srcstrt", name, c.n, SRC_NORPLY);
    return logged("srcstrt", name, c.n, __real_srcstrt(host, name, env, args, restart, display));
}

int __wrap_kill(pid_t pid, int sig) {
    std::fprintf(stderr, "seam kill %d %d ms=%ld\n", static_cast<int>(pid), sig, ms());
    return __real_kill(pid, sig);
}
}
