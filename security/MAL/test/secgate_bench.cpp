// Context establishments per second with the test mechanism, and the time
// of a sign plus verify of a 1 KiB message, with and without the cached
// entry points.  Not a test: it prints figures.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sec_internal.h"

namespace {

// The steady clock never runs backwards, so the difference of two calls is a real interval in
// seconds.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Plays both ends of the handshake in one process, handing each token one side puts out straight
// to the other. A side that expects more returns 1 and a side that is done returns 0; success
// needs 0 from both.
bool establish(sec_token_t csvc, sec_token_t ssvc, sec_token_t* cctx, sec_token_t* sctx) {
    sec_status_desc st{};
    std::vector<uint8_t> l{0x81, 1, 0, 0, 0, 99};
    sec_buffer_desc list{6, l.data()}, out{0, nullptr}, reply{0, nullptr};
    int c = sec_start_sec_context(&st, csvc, &list, "qvrmc", "h", 0, cctx, &out);
    // Starts as unfinished, so a first call that puts out no token, and thus skips the loop,
    // cannot count as success.
    int s = 1;
    while (out.length > 0) {
        s = sec_receive_sec_context(&st, ssvc, &out, sctx, &reply);
        sec_release_buffer(&out);
        // The server has already taken the token here, so a client that finished while sending its
        // last one (c is 0) still succeeds if the server finished on it.
        if (c != 1 || s > 1) break;
        c = sec_complete_sec_context(&st, &reply, cctx, &out);
        sec_release_buffer(&reply);
    }
    // Leaving by the break skips the release inside the loop.
    sec_release_buffer(&reply);
    return c == 0 && s == 0;
}

}  // namespace

int main() {
    char t[] = "/tmp/secgate_benchXXXXXX";
    const std::string dir = mkdtemp(t);
    std::ofstream(dir + "/key") << "benchmark key";
    chmod((dir + "/key").c_str(), 0600);
    std::ofstream(dir + "/script") << "key " << dir << "/key\nrounds 1\n";
    std::ofstream(dir + "/qvsec.cfg") << "1 test 99 " << QV_LIB_DIR << "/testmech.so I\n";
    setenv("QV_SEC_CONFIG", (dir + "/qvsec.cfg").c_str(), 1);
    setenv("QV_TESTMECH_SCRIPT", (dir + "/script").c_str(), 1);
    sec_status_desc st{};
    sec_token_t csvc = nullptr, ssvc = nullptr;
    sec_start(&st, 0, &csvc);
    sec_start(&st, 0x40, &ssvc);
    for (bool cache : {true, false}) {
        sec__set_entry_point_cache(cache);
        const int n = 2000;
        double t0 = now();
        for (int i = 0; i < n; ++i) {
            sec_token_t c = nullptr, s = nullptr;
            if (!establish(csvc, ssvc, &c, &s)) return 1;
            sec_end_context(&st, c, nullptr);
            sec_end_context(&st, s, nullptr);
        }
        const double est = n / (now() - t0);
        sec_token_t c = nullptr, s = nullptr;
        establish(csvc, ssvc, &c, &s);
        std::vector<uint8_t> msg(1024, 0x5a);
        sec_buffer_desc m{1024, msg.data()};
        const int k = 20000;
        // Restarted so that setting up this pair of contexts is not counted.
        t0 = now();
        for (int i = 0; i < k; ++i) {
            sec_buffer_desc sig{0, nullptr};
            sec_sign_data_v(&st, c, 1, &m, &sig);
            if (sec_verify_data_v(&st, s, &sig, 1, &m) != 0) return 1;
            sec_release_buffer(&sig);
        }
        // Microseconds for one sign and verify pair: 20000 rounds in 0.1 s give 5.
        const double us = (now() - t0) / k * 1e6;
        printf(
            "entry-point cache %-3s: %8.0f context establishments/s, sign+verify 1 KiB %6.2f us\n",
            cache ? "on" : "off", est, us);
        sec_end_context(&st, c, nullptr);
        sec_end_context(&st, s, nullptr);
    }
    sec_end(&st, 0, csvc);
    sec_end(&st, 0, ssvc);
    std::string rm = "rm -rf " + dir;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
