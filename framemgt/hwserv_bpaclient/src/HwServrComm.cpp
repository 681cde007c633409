#include "frameconn/HwServrComm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hws_texts.h"
#include "qv/coding.h"
#include "qv/nodelay.h"
#include "qv/timescale.h"

namespace {

constexpr unsigned kHardwareErr = 128;  // trace level
// Each read of a packet part may wait this long for the server.
constexpr double kReadLimitSeconds = 120;

using Clock = std::chrono::steady_clock;

}  // namespace

void HwServrComm::trace_fail(unsigned line, const unsigned char* data, unsigned len,
                             const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    timeval now{};
    gettimeofday(&now, nullptr);
    trace.Trace(kHardwareErr, data != nullptr ? 3 : 1, "", loc_id_t{}, 0, hwstext::kAppl,
                __FILE_NAME__, hwstext::kVersion, line, current_hostname.c_str(),
                static_cast<uint64_t>(now.tv_sec), now, 0, len, reinterpret_cast<const char*>(data),
                "%s", msg);
}

HwServrComm::HwServrComm() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &res) == 0 && res != nullptr &&
        res->ai_canonname != nullptr)
        current_hostname = res->ai_canonname;
    else
        current_hostname = "localhost";
    if (res == nullptr) {
        trace_fail(__LINE__, nullptr, 0, hwstext::kNoHost, errno, strerror(errno), HWS_NO_HOST);
        throw int(HWS_NO_HOST);
    }
    socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    address.sin_port = htons(HWSERVER_PORT);
    freeaddrinfo(res);
    if (socket_fd < 0 ||
        connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int e = errno;
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address.sin_addr, addr, sizeof addr);
        trace_fail(__LINE__, nullptr, 0, hwstext::kNoConnect, addr, e, strerror(e), HWS_NO_CONNECT);
        if (socket_fd >= 0) close(socket_fd);
        throw int(HWS_NO_CONNECT);
    }
    qv::no_delay(socket_fd);  // each request is waited for: send it whole at once
    fcntl(socket_fd, F_SETFL, fcntl(socket_fd, F_GETFL) | O_NONBLOCK);
}

HwServrComm::~HwServrComm() {
    deletePayload();
    if (socket_fd >= 0) close(socket_fd);
}

void HwServrComm::deletePayload() {
    std::free(payload);
    payload = nullptr;
}

std::string HwServrComm::getCorrelator() {
    std::memset(client_correlator, 0, sizeof client_correlator);
    if (seq_num > 999998) seq_num = 0;
    char text[32];
    snprintf(text, sizeof text, "HwSComm:%d:", seq_num);
    ++seq_num;
    std::memcpy(client_correlator, text, strnlen(text, HS_CORRELATOR_SIZE - 1));
    return text;
}

long HwServrComm::dTime(long start) {
    const long now = static_cast<long>(time(nullptr));
    return now > start ? now - start : (~now) - start;
}

unsigned char* HwServrComm::buildPacketHeader() {
    auto* h = new (std::nothrow) unsigned char[HS_HEADER_SIZE];
    if (h == nullptr) {
        trace_fail(__LINE__, nullptr, 0, "%s", hwstext::kHeaderAlloc);
        return nullptr;
    }
    qv::put_le32(h, HS_BOP);
    h[4] = major_opcode;
    h[5] = minor_opcode;
    qv::put_le16(h + 6, payload_length);
    qv::put_le32(h + 8, static_cast<uint32_t>(hw_server_port));
    h[12] = cage_id;
    h[13] = reserved;
    std::memcpy(h + 14, client_correlator, HS_CORRELATOR_SIZE);
    return h;
}

// Header and payload go out in one gathered write; a write that takes only
// part of them is completed from where it stopped (writing the whole request
// again would put a second header into the stream).  0 or 1204.
int HwServrComm::writeRequest(const unsigned char* header, const unsigned char* data,
                              uint16_t length) {
    if (header == nullptr) return HWS_WRITE_FAILED;
    const size_t total = HS_HEADER_SIZE + (data != nullptr ? length : 0);
    size_t done = 0;
    const auto deadline = Clock::now() + qv::scaled_seconds(kReadLimitSeconds);
    while (done < total) {
        iovec iov[2];
        int n = 0;
        if (done < HS_HEADER_SIZE) {
            iov[n++] = {const_cast<unsigned char*>(header) + done, HS_HEADER_SIZE - done};
            if (data != nullptr && length > 0)
                iov[n++] = {const_cast<unsigned char*>(data), length};
        } else {
            iov[n++] = {const_cast<unsigned char*>(data) + (done - HS_HEADER_SIZE), total - done};
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(n);
        // MSG_NOSIGNAL: a closed connection fails the write, never the process.
        ssize_t w = sendmsg(socket_fd, &m, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return HWS_WRITE_FAILED;
            pollfd p{socket_fd, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return HWS_WRITE_FAILED;
            continue;
        }
        return HWS_WRITE_FAILED;
    }
    return 0;
}

int HwServrComm::hwserverRead(int length, unsigned char* buffer) {
    return readBefore(length, buffer, Clock::now() + qv::scaled_seconds(kReadLimitSeconds));
}

int HwServrComm::readBefore(int length, unsigned char* buffer, Clock::time_point deadline) {
    int got = 0;
    ssize_t last = 0;
    while (got < length) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // poll, not select: a program that already holds 1,024 descriptors
        // gets a socket that no fd_set can hold.
        pollfd p{socket_fd, POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        int s = poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000LL * 3600)));
        if (s < 0) {
            const int e = errno;
            trace_fail(__LINE__, nullptr, 0, hwstext::kSelectContinue, e, strerror(e), s);
            if (e == EINTR) continue;
            trace_fail(__LINE__, nullptr, 0, hwstext::kSelectReturn, e, strerror(e), s,
                       HWS_BAD_REPLY);
            return HWS_BAD_REPLY;
        }
        if (s == 0) {
            if (Clock::now() < deadline) continue;  // a wait cut at its hour
            trace_fail(__LINE__, nullptr, 0, hwstext::kTimeout, errno, strerror(errno), s);
            break;
        }
        // Readable: take what is there without a new wait.
        for (;;) {
            last = read(socket_fd, buffer + got, static_cast<size_t>(length - got));
            if (last == 0) {
                trace_fail(__LINE__, nullptr, 0, hwstext::kReadFailed, errno, strerror(errno),
                           HWS_CLOSED);
                return HWS_CLOSED;
            }
            if (last > 0) {
                got += static_cast<int>(last);
                if (got == length) return 0;
                continue;
            }
            if (errno == EINTR) continue;
            break;  // EAGAIN: wait again; another error: below
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    if (got == length) return 0;
    trace_fail(__LINE__, nullptr, 0, hwstext::kReadFailed, errno, strerror(errno),
               static_cast<int>(last));
    return HWS_BAD_REPLY;
}

void HwServrComm::discardPayload(uint16_t length) {
    // One limit for the whole payload, as for one that is kept: a peer
    // sending it a little at a time must not hold the caller once per piece.
    const auto deadline = Clock::now() + qv::scaled_seconds(kReadLimitSeconds);
    unsigned char scratch[256];
    while (length > 0) {
        const uint16_t n = length < sizeof scratch ? length : sizeof scratch;
        if (readBefore(n, scratch, deadline) != 0) return;
        length = static_cast<uint16_t>(length - n);
    }
}

int HwServrComm::parsePacketHeader(const unsigned char* h, uint8_t responseMinor,
                                   uint8_t failureMinor) {
    const int bad = HWS_BAD_REPLY;
    if (qv::get_le32(h) != HS_BOP) {
        trace_fail(__LINE__, nullptr, 0, hwstext::kNoBop, bad, bad);
        return bad;
    }
    // A well-framed answer that is refused still announces its payload:
    // take it off the stream, or the next request would read it as a header.
    const uint16_t announced = qv::get_le16(h + 6);
    if (h[4] != major_opcode) {
        trace_fail(__LINE__, nullptr, 0, hwstext::kBadMajor, h[4], bad, bad);
        discardPayload(announced);
        return bad;
    }
    const uint32_t vport = qv::get_le32(h + 8);
    if (vport != static_cast<uint32_t>(hw_server_port)) {
        trace_fail(__LINE__, nullptr, 0, hwstext::kBadPort, vport, bad, bad);
        discardPayload(announced);
        return bad;
    }
    if (h[12] != cage_id) {
        trace_fail(__LINE__, nullptr, 0, hwstext::kBadCage, h[12], bad, bad);
        discardPayload(announced);
        return bad;
    }
    if (std::memcmp(h + 14, client_correlator, HS_CORRELATOR_SIZE - 1) != 0) {
        char corr[HS_CORRELATOR_SIZE] = {};
        std::memcpy(corr, h + 14, HS_CORRELATOR_SIZE - 1);
        trace_fail(__LINE__, nullptr, 0, hwstext::kBadCorr, corr, bad, bad);
        discardPayload(announced);
        return bad;
    }
    const uint8_t minor = h[5];
    if (minor != responseMinor && minor != failureMinor) {
        trace_fail(__LINE__, nullptr, 0, hwstext::kBadMinor, minor, responseMinor, failureMinor,
                   bad, bad);
        discardPayload(announced);
        return bad;
    }
    minor_opcode = minor;
    payload_length = qv::get_le16(h + 6);
    if (minor == responseMinor) return 0;
    if (payload_length != 4) {
        trace_fail(__LINE__, nullptr, 0, hwstext::kBadFailLen, payload_length, bad, bad);
        discardPayload(announced);
        return bad;
    }
    unsigned char code[4];
    int rc = hwserverRead(4, code);
    if (rc != 0) {
        trace_fail(__LINE__, nullptr, 0, hwstext::kFailRead, errno, strerror(errno), rc);
        return rc;
    }
    // A failure answer that carries 0 would read as success to every caller
    // (a register write taken as done): it is not an answer.
    const int code_rc = static_cast<int>(qv::get_ne32(code));
    if (code_rc == 0) {
        trace_fail(__LINE__, nullptr, 0, hwstext::kZeroFailCode, bad, bad);
        return bad;
    }
    return code_rc;
}

unsigned char* HwServrComm::request(int* rc, const char* method, uint8_t major, uint8_t minor,
                                    uint8_t responseMinor, uint8_t failureMinor, uint32_t vport,
                                    uint8_t cage, const unsigned char* data, uint16_t length) {
    const hwstext::MethodTexts& t = method[0] == 'l'   ? hwstext::kBpaList
                                    : method[0] == 'q' ? hwstext::kQuery
                                                       : hwstext::kPassThru;
    const bool pass = method[0] == 'p';
    *rc = 0;
    major_opcode = major;
    minor_opcode = minor;
    payload_length = data != nullptr ? length : 0;
    hw_server_port = vport;
    cage_id = cage;
    getCorrelator();
    deletePayload();

    unsigned char* header = buildPacketHeader();
    if (header == nullptr && method[0] == 'l') {
        *rc = HWS_NO_MEMORY;
        trace_fail(__LINE__, nullptr, 0, "HwServrComm::retriveBpaList: failed to allocate. rc=%d",
                   HWS_NO_MEMORY);
        return nullptr;
    }
    int w = writeRequest(header, data, payload_length);
    delete[] header;
    if (w != 0) {
        *rc = HWS_WRITE_FAILED;
        trace_fail(__LINE__, nullptr, 0, t.write, errno, strerror(errno), HWS_WRITE_FAILED);
        return nullptr;
    }
    unsigned char hdr[HS_HEADER_SIZE];
    int r = hwserverRead(HS_HEADER_SIZE, hdr);
    if (r != 0) {
        *rc = r;
        trace_fail(__LINE__, nullptr, 0, t.hdr, errno, strerror(errno), r);
        return nullptr;
    }
    r = parsePacketHeader(hdr, responseMinor, failureMinor);
    if (r != 0) {
        *rc = r;
        if (pass)
            trace_fail(__LINE__, hdr, HS_HEADER_SIZE, t.parse, errno, strerror(errno), r);
        else
            trace_fail(__LINE__, nullptr, 0, t.parse, r);
        return nullptr;
    }
    if (minor_opcode == failureMinor) {
        // Not reachable: a failure answer's code is non-zero above (0 is 1202).
        return nullptr;
    }
    if (payload_length == 0 && !pass) return nullptr;
    if (payload_length > 0) {
        payload = static_cast<unsigned char*>(std::malloc(payload_length));
        if (payload == nullptr) {
            *rc = HWS_NO_MEMORY;
            trace_fail(__LINE__, nullptr, 0, t.alloc, HWS_NO_MEMORY);
            return nullptr;
        }
        r = hwserverRead(payload_length, payload);
        if (r != 0) {
            deletePayload();
            *rc = r;
            trace_fail(__LINE__, nullptr, 0, t.payload, errno, strerror(errno), r);
            return nullptr;
        }
    }
    if (!pass) return payload;
    // A pass-through answer starts with the BPC's return code and sequence
    // byte; one without them is not an answer.
    if (payload_length < 2) {
        deletePayload();
        *rc = HWS_BAD_REPLY;
        trace_fail(__LINE__, nullptr, 0, hwstext::kShortPassThru, int(payload_length),
                   HWS_BAD_REPLY);
        return nullptr;
    }
    *rc = payload[0];
    return payload + 2;
}

unsigned char* HwServrComm::retriveBpaList(int* rc) {
    return request(rc, "list", HS_QUERY, QUERY_GLOBAL_BPAS_REQUEST, QUERY_GLOBAL_BPAS_RESPONSE,
                   QUERY_GLOBAL_BPAS_FAILURE, 0, 0, nullptr, 0);
}

unsigned char* HwServrComm::retriveHSQuery(int* rc, uint8_t minor, uint8_t responseMinor,
                                           uint8_t failureMinor, const unsigned char* data,
                                           uint16_t length) {
    return request(rc, "query", HS_QUERY, minor, responseMinor, failureMinor, 0, 0,
                   length > 0 ? data : nullptr, length);
}

unsigned char* HwServrComm::retriveBpaPassThruCmd(int* rc, unsigned long vport, uint8_t cage,
                                                  bool withData, const unsigned char* data,
                                                  uint16_t length) {
    return request(rc, "pass", HS_BPA_PASS_THROUGH,
                   withData ? BPA_DATA_REQUEST : BPA_NO_DATA_REQUEST,
                   withData ? BPA_DATA_RESPONSE : BPA_NO_DATA_RESPONSE,
                   withData ? BPA_DATA_FAILURE : BPA_NO_DATA_FAILURE, static_cast<uint32_t>(vport),
                   cage, length > 0 ? data : nullptr, length);
}
