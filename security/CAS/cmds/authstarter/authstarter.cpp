// authstarter: makes sure the authentication daemon's subsystem "qvcas" runs
// under the subsystem controller, starting it when it does not, and waits
// until the daemon answers on its socket.  Exit status 0 when it answers,
// 41 otherwise; -v prints what each step found.
//
// The controller takes local requests only from user 0 or group 0, so for
// any other user this program cannot start the daemon: it ends with 41.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cas/cas_internal.h"
#include "qv/timescale.h"
#include "ringlog/ringlog.h"
#include "subsysctl/srcctl.h"

namespace {

constexpr const char* kSubsystem = "qvcas";
constexpr const char* kDefaultTraceFile = "/var/qv/IW/run/qvcas/authstarter.trace";
constexpr const char* kDefaultLevels = "_SEC:Info=1";
constexpr unsigned kDefaultSize = 65536;
constexpr unsigned kLargestSize = 1048576;
constexpr int kStatusBuffer = 4096;
constexpr int kStatusHeader = 118;  // the reply's srchdr
constexpr int kStatusEntry = 100;   // one statcode
constexpr int kProbes = 201;
// A controller that never answers a status query is asked again, but not
// for ever.
constexpr double kStatusSeconds = 120;
// Each probe's frames have a time limit; a daemon that accepts and never
// answers would still hold the client for every one of the probes, so the
// probes together get one limit too.
constexpr double kProbeSeconds = 120;
constexpr int kFailed = 41;

int g_verbose = 0;

void trace(int min, uint32_t id, const char* format, ...) __attribute__((format(printf, 3, 4)));
void trace(int min, uint32_t id, const char* format, ...) {
    const int level = cas__trace_detail_levels[CAS_TRC_INFO];
    if (level == 0 || level < min) return;
    va_list ap;
    va_start(ap, format);
    tr_record_vfmt_string_1(CAS_TRACE_COMPONENT, id, format, ap);
    va_end(ap);
}

// One of the starter's texts of the catalogue, in verbose mode.
template <class... Inserts>
void say(int index, Inserts... inserts) {
    if (!g_verbose) return;
    char* text = cas__msg_text(index, inserts...);
    if (text != nullptr) {
        std::fputs(text, stdout);
        std::free(text);
    }
}

// The message in the thread's error object, in verbose mode.
void say_error() {
    if (!g_verbose) return;
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) != 0 || e == nullptr) return;
    char* text = nullptr;
    if (e->cu_error_id != 0 && cu_get_errmsg_1(e, &text) == 0 && text != nullptr) {
        std::printf("%s\n", text);
        cu_rel_errmsg_1(text);
    }
    cu_rel_error_1(e);
}

void sleep_ms(long ms) {
    struct timespec t {
        ms / 1000, (ms % 1000) * 1000000
    };
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Asks the controller to start the daemon: 1 when it runs, else 41.
int start_daemon() {
    trace(1, 115, "%s is not running", kSubsystem);
    say(CAS_M_SRC_INACTIVE, kSubsystem);
    const int pid = srcstrt("", kSubsystem, "", "", 0, 0);
    if (pid > 0) {
        trace(1, 118, "%s started, pid %d", kSubsystem, pid);
        say(CAS_M_SRC_STARTED, kSubsystem, pid);
        return 1;
    }
    if (pid == SRC_ALREADYACTIVE) {
        trace(1, 117, "%s is already active", kSubsystem);
        say(CAS_M_SRC_ALREADY, kSubsystem);
        return 1;
    }
    trace(1, 116, "%s could not be started: %d", kSubsystem, pid);
    say(CAS_M_SRC_NOT_STARTED, kSubsystem);
    return kFailed;
}

// What the controller says of "qvcas": 1 when the daemon runs (or was just
// started), 41 when it does not and cannot be made to.
int status_phase() {
    const int64_t deadline = now_ms() + qv::scaled_seconds(kStatusSeconds).count() / 1000;
    bool waited = false;
    for (;;) {
        int cont = SRC_NEWREQUEST;
        bool asked_again = false;
        do {
            char reply[kStatusBuffer];
            short length = kStatusBuffer;
            const int rc = srcstat("", kSubsystem, 0, &length, reply, &cont);
            if (rc == SRC_NORPLY) {
                trace(1, 109, "no status reply in time");
                if (now_ms() >= deadline) {
                    say(CAS_M_SRC_NO_STATUS, kSubsystem);
                    return kFailed;
                }
                asked_again = true;
                break;
            }
            if (rc != 0) {
                trace(1, 119, "status query failed: %d", rc);
                say(CAS_M_SRC_NO_STATUS, kSubsystem);
                return kFailed;
            }
            const int entries =
                length > kStatusHeader ? (length - kStatusHeader) / kStatusEntry : 0;
            trace(1, 110, "%d status entries", entries);
            for (int i = 0; i < entries; ++i) {
                struct statcode s;
                std::memcpy(&s, reply + kStatusHeader + i * kStatusEntry, sizeof s);
                s.objtext[sizeof s.objtext - 1] = '\0';
                s.objname[sizeof s.objname - 1] = '\0';
                trace(2, 111, "entry %d: type %d status %d %s %s", i, s.objtype, s.status,
                      s.objname, s.objtext);
                if (s.objtype != SRC_SUBSYSTEM) continue;
                switch (s.status) {
                    case SRCACT: {
                        int pid = 0;
                        if (std::strlen(s.objtext) > 16) pid = std::atoi(s.objtext + 16);
                        trace(1, 112, "%s is active, pid %d", kSubsystem, pid);
                        say(CAS_M_SRC_ACTIVE, kSubsystem);
                        return 1;
                    }
                    case SRCINACT:
                    case 11:
                        return start_daemon();
                    case SRCSTPG:
                    case 4:
                    case SRCWARN:
                        if (waited) return kFailed;
                        trace(1, 121, "%s is changing state (%d)", kSubsystem, s.status);
                        waited = true;
                        sleep_ms(100);
                        asked_again = true;
                        break;
                    case SRCSTRTG:
                        trace(1, 114, "%s is starting", kSubsystem);
                        say(CAS_M_SRC_STARTING, kSubsystem);
                        return 1;
                    default:
                        return kFailed;
                }
                break;
            }
            if (asked_again) break;
        } while (cont != SRC_END && cont != SRC_ENDREPLY);
        if (asked_again) continue;
        // No entry for the subsystem: it is not defined, and nothing will
        // answer the client.
        say(CAS_M_SRC_NO_STATUS, kSubsystem);
        return kFailed;
    }
}

// One probe: the liveness request (service 0, request 0), answered 100 by a
// daemon that serves.
bool probe(int attempt, int64_t deadline) {
    const int sock = cas__new_socket();
    if (sock < 0) {
        trace(1, 122, "socket() failed: errno %d", errno);
        return false;
    }
    int rc = cas__connect_server_socket(sock);
    if (rc == CAS_E_SOCKET && errno != EINPROGRESS) {
        trace(1, 123, "connect() failed: errno %d", errno);
        close(sock);
        trace(2, 120, "attempt %d: waiting before the next", attempt);
        sleep_ms(10);
        return false;
    }
    bool ok = false;
    if (rc == 0) {
        cas_xdata_t request{}, reply{};
        request.magic = CAS_XDATA_MAGIC;
        request.version = CAS_XDATA_VERSION;
        const int64_t left = std::max<int64_t>(deadline - now_ms(), 1);
        rc = cas__transact_within(sock, &request, &reply, std::min(cas__frame_limit_ms(), left));
        ok = rc == 0 && reply.status == CAS_STATUS_NO_SERVICE;
        if (rc != 0) say_error();
        cas__release_xdata(&reply);
    } else {
        say_error();
    }
    close(sock);
    return ok;
}

int probe_phase() {
    trace(1, 124, "probing %s", CAS_SERVER_SOCKET);
    const int64_t deadline = now_ms() + qv::scaled_seconds(kProbeSeconds).count() / 1000;
    int attempt = 1;
    for (; attempt <= kProbes; ++attempt) {
        if (probe(attempt, deadline)) {
            trace(1, 125, "%s answered at attempt %d", kSubsystem, attempt);
            say(CAS_M_SRC_READY, kSubsystem);
            return 0;
        }
        if (now_ms() >= deadline) break;
    }
    trace(1, 126, "%s did not answer %d probes", kSubsystem, std::min(attempt, kProbes));
    say(CAS_M_SRC_NOT_READY, kSubsystem);
    return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    std::string file = kDefaultTraceFile, levels = kDefaultLevels;
    unsigned long size = kDefaultSize;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "f:l:s:v")) != -1) {
        switch (c) {
            case 'f':
                file.assign(optarg, strnlen(optarg, 4095));
                break;
            case 'l':
                levels.assign(optarg, strnlen(optarg, 1024));
                break;
            case 's':
                size = std::strtoul(optarg, nullptr, 10);
                if (size > kLargestSize) size = kDefaultSize;
                break;
            case 'v':
                ++g_verbose;
                break;
            default:
                break;  // other options are ignored
        }
    }
    cas__trace_register_qvcas();
    tr_set_filename_1(file.c_str());
    tr_set_size_1(static_cast<unsigned>(size));
    tr_set_trace_levels_1(levels.c_str());
    if (cas__trace_detail_levels[CAS_TRC_INFO] == 1)
        trace(1, 105, "authstarter");
    else
        trace(2, 106, "authstarter: file %s, size %lu, levels %s, verbose %s", file.c_str(), size,
              levels.c_str(), g_verbose ? "ON" : "OFF");

    int result = status_phase();
    result = result == 1 ? probe_phase() : kFailed;
    std::fflush(stdout);

    if (cas__trace_detail_levels[CAS_TRC_INFO] == 1)
        trace(1, 107, "authstarter ends: %d", result);
    else
        trace(2, 108, "authstarter ends: %d", result);
    return result;
}
