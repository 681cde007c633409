// The kernel's random source.  Clock jitter alone is a weak seed on a busy
// or virtual machine, so every generator seed is mixed with these bytes.
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vesmora/kryl.h"

constinit thread_local int Kryl_errno = 0;

void Kryl_kernelRandom(uint8_t* out, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(out + got, len - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (got == len) return;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && got < len) {
        ssize_t n = read(fd, out + got, len - got);
        if (n > 0)
            got += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    if (fd >= 0) close(fd);
    if (got != len) {
        // Keys made without kernel entropy could be guessed; refuse to go on.
        std::fputs("Kryl: the kernel's random source is unavailable\n", stderr);
        std::abort();
    }
}

namespace {
std::atomic<unsigned> g_forks{0};
}  // namespace

unsigned Kryl_forkGeneration() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return g_forks.load(std::memory_order_relaxed);
}
