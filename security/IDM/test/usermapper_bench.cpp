// Mappings per second against a 1,000-line map file at its fixed path (run
// in the sandbox): cached, and right after a change, when every call reads
// the file again.  An identity on the last line makes each call walk all
// entries; one on the first line shows the cost of a call alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "usermapper/usermapper.h"

namespace {

const char* kLocal = "/var/qv/cfg/qvsec_map.local";

double rate(bool touch_each, const char* identity, int* failures) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    long n = 0;
    timespec stamp{};
    clock_gettime(CLOCK_REALTIME, &stamp);
    stamp.tv_sec -= 60;
    while (clock::now() - t0 < std::chrono::seconds(1)) {
        if (touch_each) {
            // A new modification time: the next call reads the file again.
            stamp.tv_nsec = (stamp.tv_nsec + 1000) % 1000000000;
            const timespec times[2] = {stamp, stamp};
            utimensat(AT_FDCWD, kLocal, times, 0);
        }
        sec_buffer_desc out{};
        if (sec_idm_map_identity("test", identity, &out) != 0 || out.length == 0) ++*failures;
        free(out.value);
        ++n;
    }
    return double(n) / std::chrono::duration<double>(clock::now() - t0).count();
}

}  // namespace

int main() {
    void* h = dlopen(QV_LIB_DIR "/testmech.so", RTLD_NOW);
    auto init = h ? reinterpret_cast<uint32_t (*)()>(dlsym(h, "mpm_init")) : nullptr;
    if (!init) {
        fprintf(stderr, "cannot load the test mechanism: %s\n", dlerror());
        return 1;
    }
    init();
    mkdir("/var/qv/cfg", 0755);
    {
        std::ofstream f(kLocal, std::ios::trunc);
        for (int i = 0; i < 1000; ++i) f << "test: user" << i << "@node = local" << i << "\n";
    }
    timespec past{};
    clock_gettime(CLOCK_REALTIME, &past);
    past.tv_sec -= 60;
    const timespec times[2] = {past, past};
    utimensat(AT_FDCWD, kLocal, times, 0);
    int failures = 0;
    rate(false, "user999@node", &failures);  // warm up: read and cache every rule
    const double first = rate(false, "user0@node", &failures);
    const double cached = rate(false, "user999@node", &failures);
    const double changed = rate(true, "user999@node", &failures);
    printf("sec_idm_map_identity, 1,000-line map file:\n");
    printf("  cached, identity on the first line: %10.0f calls/s\n", first);
    printf("  cached, identity on the last line:  %10.0f calls/s\n", cached);
    printf("  after each change, last line:       %10.0f calls/s\n", changed);
    printf("  failures: %d\n", failures);
    return failures ? 1 : 0;
}
