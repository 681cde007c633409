#include "jotter/traceit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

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

int Traceit::ConnectToServer() {
    if (sockfd != -1) return 0;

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

    sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sockfd < 0) {
        sockfd = -1;
        return -2;
    }
    if (connect(sockfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(sockfd);
        sockfd = -1;
        return -4;
    }
    signal(SIGPIPE, SIG_IGN);
    int flags = fcntl(sockfd, F_GETFL, 0);
    if (flags < 0 || fcntl(sockfd, F_SETFL, flags | O_NONBLOCK) < 0) return -11;
    return 0;
}

// The whole record must go out: on a full socket buffer wait for room rather
// than spin, and fail only on a real error.
int Traceit::writen(const void* buf, int n) {
    const char* p = static_cast<const char*>(buf);
    int left = n;
    while (left > 0) {
        ssize_t w = write(sockfd, p, left);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd pfd{sockfd, POLLOUT, 0};
                poll(&pfd, 1, 1000);
                continue;
            }
            return -1;
        }
        p += w;
        left -= static_cast<int>(w);
    }
    return n;
}
