#include "jotter/traceit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Copies src (or the default when src is null or empty) into a text field,
// cut to its width less one and zero-terminated; blanks become '_' so the
// field stays one word of the daemon's trace line.
template <size_t N>
void set_field(char (&field)[N], const char* src, const char* dflt) {
    const char* s = (src != nullptr && *src != '\0') ? src : dflt;
    std::memset(field, 0, N);
    std::strncpy(field, s, N - 1);
    std::replace(field, field + N, ' ', '_');
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Pause between connection attempts after one failed.
constexpr int64_t kRetryPauseNs = 1000000000;
// How long a record waits for room in the socket (or a connection for its
// answer) before the daemon counts as stalled.  Well above the time a busy
// daemon needs to take a full socket's worth of records.
constexpr int64_t kBusyLimitNs = 5000000000;

}  // namespace

std::atomic<int64_t> Traceit::retry_after{0};
std::atomic<int> Traceit::last_failure{0};
std::atomic<unsigned long> Traceit::attempts{0};

Traceit::Traceit() : sockfd(-1) {}

Traceit::~Traceit() {
    if (sockfd != -1) close(sockfd);
}

int Traceit::Trace(unsigned int detail_level, unsigned char trace_type, const char* entity_id,
                   loc_id_t location_id, unsigned char port_number, const char* appl_name,
                   const char* file_name, const char* file_version, unsigned int line_number,
                   const char* hostname, uint64_t TOD, timeval appl_ts, uint64_t BPA_ts,
                   unsigned int data_len, const char* data, const char* trace_msg_format, ...) {
    trace_rec_t rec;
    std::memset(&rec, 0, sizeof rec);
    rec.detail_level = detail_level;
    rec.trace_type = trace_type;
    rec.location_id = location_id.to_u32();
    rec.port_number = port_number;
    rec.line_number = line_number;
    rec.TOD = TOD;
    rec.BPA_ts = BPA_ts;

    set_field(rec.entity_id, entity_id, "0000#0000");
    set_field(rec.appl_name, appl_name, "VNM");
    set_field(rec.file_name, file_name, "vnm_file");
    set_field(rec.file_version, file_version, "1.1");
    set_field(rec.hostname, hostname, "localhost");

    if (trace_msg_format != nullptr) {
        va_list ap;
        va_start(ap, trace_msg_format);
        vsnprintf(rec.trace_msg, sizeof rec.trace_msg, trace_msg_format, ap);
        va_end(ap);
    }

    if (data_len != 0 && data != nullptr) {
        if (data_len > TRACE_DATA_MAX) data_len = TRACE_DATA_MAX;
        std::memcpy(rec.data, data, data_len);
        rec.data_len = data_len;
    }

    rec.appl_ts.tv_sec = static_cast<int32_t>(appl_ts.tv_sec);
    rec.appl_ts.tv_usec = static_cast<int32_t>(appl_ts.tv_usec);

    int rc = ConnectToServer();
    if (rc < 0) return rc;

    uint8_t wire[TRACE_REC_SIZE];
    trace_rec_encode(rec, wire);
    return writen(wire, TRACE_REC_SIZE) == static_cast<int>(TRACE_REC_SIZE) ? 0 : -1;
}

unsigned long Traceit::connect_attempts() { return attempts.load(std::memory_order_relaxed); }

bool Traceit::connect_paused() {
    const int64_t retry_at = retry_after.load();
    return retry_at != 0 && now_ns() < retry_at;
}

// With no daemon, every call would resolve the host name and connect again;
// after a failed attempt the process waits kRetryPause before the next one,
// and calls in between return that attempt's code at once.  While the daemon
// is reachable, every unconnected object connects freely.
int Traceit::ConnectToServer() {
    if (sockfd != -1) return 0;
    const int64_t now = now_ns();
    int64_t retry_at = retry_after.load();
    if (retry_at != 0) {
        // One caller per pause makes the attempt; the others report the last
        // failure.
        if (now < retry_at || !retry_after.compare_exchange_strong(retry_at, now + kRetryPauseNs))
            return last_failure.load();
    }
    attempts.fetch_add(1, std::memory_order_relaxed);
    const int rc = connect_once();
    if (rc == 0) {
        retry_after.store(0);
    } else {
        last_failure.store(rc);
        retry_after.store(now_ns() + kRetryPauseNs);
    }
    return rc;
}

int Traceit::connect_once() {
    char host[64];
    if (gethostname(host, sizeof host) != 0) std::strcpy(host, "localhost");
    host[sizeof host - 1] = '\0';

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return -8;
    sockaddr_in addr;
    std::memcpy(&addr, res->ai_addr, sizeof addr);
    freeaddrinfo(res);
    addr.sin_port = htons(TRACE_SERVER_PORT);

    // Non-blocking from the start: a daemon that is stopped with its listen
    // queue full must not hold the caller in connect.
    sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sockfd < 0) {
        sockfd = -1;
        return -2;
    }
    int rc = connect(sockfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
        const int64_t deadline = now_ns() + kBusyLimitNs;
        int err = ETIMEDOUT;
        socklen_t len = sizeof err;
        if (wait_writable(deadline) && getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        rc = err == 0 ? 0 : -1;
    }
    if (rc != 0) {
        close(sockfd);
        sockfd = -1;
        return -4;
    }
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

bool Traceit::wait_writable(int64_t deadline_ns) {
    for (;;) {
        const int64_t left = deadline_ns - now_ns();
        if (left <= 0) return false;
        pollfd pfd{sockfd, POLLOUT, 0};
        const int rc = poll(&pfd, 1, static_cast<int>((left + 999999) / 1000000));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

// The whole record must go out.  On a full socket buffer the call waits for
// room (without spinning) up to kBusyLimit: a daemon that long without
// reading is stalled, and the call reports -1 rather than wait forever.
// Records stay whole and in order on the one connection: when the daemon
// stalled with part of a record already in the socket, the rest is kept and
// goes out first at the next call, which fails too while that cannot be
// done.  Such a record may therefore still be written although its call
// reported -1; a record reported written is never dropped by this side.
int Traceit::writen(const void* buf, int n) {
    int64_t deadline = 0;
    if (!pending.empty()) {
        const ssize_t done = send_some(pending.data(), pending.size(), deadline);
        if (done < 0) return -1;
        pending.erase(pending.begin(), pending.begin() + done);
        if (!pending.empty()) return -1;
    }
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    const ssize_t done = send_some(p, static_cast<size_t>(n), deadline);
    if (done < 0) return -1;
    if (done < n) {
        if (done > 0) pending.assign(p + done, p + n);
        return -1;
    }
    return n;
}

// Writes as much as the socket takes until `deadline` (set at the first
// full buffer, 0 until then); returns the count written, or -1 on an error.
ssize_t Traceit::send_some(const uint8_t* p, size_t n, int64_t& deadline) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(sockfd, p + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadline == 0) deadline = now_ns() + kBusyLimitNs;
            if (wait_writable(deadline)) continue;
            break;
        }
        return -1;
    }
    return static_cast<ssize_t>(done);
}
