// framefaultd: the console daemon that turns the BPAs' error events into
// hardware error entries of the console's event log.  It runs in the
// foreground until it is ended; the console's start-up starts it.
#include <time.h>

#include <cstdio>

#include "fault_logger.h"
#include "fault_texts.h"
#include "qv/timescale.h"

using namespace fftext;

namespace {

// "127.0.0.1:1": the local hardware server's first BPA; cage 1 behind it.
constexpr const char* kDestination = "127.0.0.1:1";
constexpr int kDestinationCage = 1;
constexpr int kRetrySeconds = 30;

void pause_retry() {
    const auto d = qv::scaled_seconds(kRetrySeconds);
    timespec ts{static_cast<time_t>(d.count() / 1000000),
                static_cast<long>(d.count() % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Connects to the local hardware server, every 30 seconds until it answers.
ssn_t* connect_server() {
    bool said = false;
    for (;;) {
        if (ssn_t* s = open_socket(kDestination, kDestinationCage)) return s;
        if (!said) {
            printf("%s", kRetrying);
            DBG("%s", kRetrying);
            said = true;
        }
        pause_retry();
    }
}

// Nothing left to watch: the connection was lost or given up.  Its sessions
// go, and after 30 seconds a new connection registers again.
bool reconnect() {
    ff_forget_events();
    while (session_chain != nullptr) release_connection(session_chain->f_desc);
    DBG(kReconnecting, kRetrySeconds);
    pause_retry();
    send_registration(connect_server(), 0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argv;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    dbg_open(kDebugLog);
    const time_t started = time(nullptr);
    char when[64];
    tm t;
    localtime_r(&started, &t);
    asctime_r(&t, when);
    DBG(kCompiled, __DATE__);
    DBG(kStarted, our_host(), when);
    // The identity is the host's own: no option lets another be taken.
    if (argc > 1) printf("%s", kNoParms);
    ff_configure_client(reconnect);
    send_registration(connect_server(), 0);
    session_select(0);
    return 0;
}
