#include "ExtClnt.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qv/coding.h"
#include "qv/timescale.h"
#include "swnetcli_texts.h"

namespace t = swnet_text;
using swnet::Header;
using swnet::HEADER_SIZE;
using swnet::RC_NO_ANSWER;

// The trace client first: the client object traces from its first request.
Traceit ExtTR_clnt;
char host_name_clnt[255];
ExtClnt vnmExt;

namespace {

// The trace client's message field holds 127 characters: a longer text would
// only be cut there.
constexpr size_t TRACE_TEXT = 128;

// Two lower-case digits a byte and a blank after every fourth, as far as the
// trace message reaches.
void hex_text(const uint8_t* p, size_t n, char (&out)[TRACE_TEXT]) {
    static const char digits[] = "0123456789abcdef";
    size_t k = 0;
    auto put = [&](char c) {
        if (k + 1 < TRACE_TEXT) out[k++] = c;
    };
    for (size_t i = 0; i < n && k + 1 < TRACE_TEXT; ++i) {
        put(digits[p[i] >> 4]);
        put(digits[p[i] & 0xF]);
        if (i % 4 == 3) put(' ');
    }
    out[k] = '\0';
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void swnet_trace(const char* label, const char* file, int line, const char* format, ...) {
    // The caller may still trace or test the error number of its failure.
    const int saved_errno = errno;
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    timeval now{};
    gettimeofday(&now, nullptr);
    (void)ExtTR_clnt.Trace(1, 1, label, loc_id_t{}, 0, t::APPL, base_name(file), t::VERSION,
                           static_cast<unsigned>(line), host_name_clnt, 0, now, 0, 0, nullptr, "%s",
                           text);
    errno = saved_errno;
}

ExtClnt::ExtClnt() {
    if (gethostname(host_name_clnt, sizeof host_name_clnt) != 0) host_name_clnt[0] = '\0';
    host_name_clnt[sizeof host_name_clnt - 1] = '\0';
}

ExtClnt::~ExtClnt() { hangUp(); }

void ExtClnt::beginRun() {
    hostname = "localhost";
    connected_in_run = false;
}

void ExtClnt::hangUp() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int ExtClnt::connectToServer(const std::string& host) {
    hangUp();
    hostname = host;
    SWNET_TRACE(t::L_CONNECT, t::CONNECT, hostname.c_str());
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SWNET_TRACE(t::L_CONNECT, t::SOCKET_FAILED, t::L_CONNECT, errno);
        return RC_NO_ANSWER;
    }
    // An empty name (no console to ask) is a failed lookup, whatever the
    // resolver would make of it.
    host_ptr = hostname.empty() ? nullptr : gethostbyname(hostname.c_str());
    if (host_ptr == nullptr || host_ptr->h_addrtype != AF_INET || host_ptr->h_length != 4 ||
        host_ptr->h_addr_list[0] == nullptr) {
        SWNET_TRACE(t::L_CONNECT, t::LOOKUP_FAILED, t::L_CONNECT, errno);
        hangUp();
        return RC_NO_ANSWER;
    }
    connect_address = sockaddr_in{};
    connect_address.sin_family = AF_INET;
    std::memcpy(&connect_address.sin_addr, host_ptr->h_addr_list[0], 4);
    connect_address.sin_port = htons(port_number);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&connect_address), sizeof connect_address) != 0) {
        SWNET_TRACE(t::L_CONNECT, t::CONNECT_FAILED, t::L_CONNECT, errno);
        hangUp();
        return RC_NO_ANSWER;
    }
    connected_in_run = true;
    const auto limit = qv::scaled_seconds(60);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean no limit
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        SWNET_TRACE(t::L_CONNECT, t::SETSOCKOPT_FAILED, t::L_CONNECT, errno);
        hangUp();
        return RC_NO_ANSWER;
    }
    SWNET_TRACE(t::L_CONNECT, t::CONNECTED, t::L_CONNECT, fd);
    return 0;
}

int ExtClnt::readn(int sock, void* buf, int n) {
    auto* p = static_cast<uint8_t*>(buf);
    int got = 0;
    while (got < n) {
        ssize_t r = ::recv(sock, p + got, static_cast<size_t>(n - got), 0);
        if (r < 0 && errno == EINTR) {
            SWNET_TRACE(t::L_READN, t::READ_EINTR, t::L_READN);
            continue;
        }
        if (r < 0) {
            // The receive limit ends here too.
            SWNET_TRACE(t::L_READN, t::READ_FAILED, t::L_READN, errno);
            return -1;
        }
        if (r == 0) break;
        got += static_cast<int>(r);
    }
    if (got < n) {
        SWNET_TRACE(t::L_READN, t::READ_SHORT, t::L_READN, got, n);
        errno = 0;
    }
    SWNET_TRACE(t::L_READN, t::READ_DATA, t::L_READN, sock, n);
    char hex[TRACE_TEXT];
    hex_text(p, static_cast<size_t>(got), hex);
    SWNET_TRACE(t::L_READN, "%s", hex);
    return got;
}

int ExtClnt::writen(int sock, const void* buf, int n) {
    const auto* p = static_cast<const uint8_t*>(buf);
    int sent = 0;
    while (sent < n) {
        // A server that has gone must not end this process with SIGPIPE.
        ssize_t w = ::send(sock, p + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0 && errno == EINTR) {
            SWNET_TRACE(t::L_WRITEN, t::WRITE_EINTR, t::L_WRITEN);
            continue;
        }
        if (w <= 0) {
            SWNET_TRACE(t::L_WRITEN, t::WRITE_FAILED, t::L_WRITEN, errno);
            return -1;
        }
        sent += static_cast<int>(w);
    }
    SWNET_TRACE(t::L_WRITEN, t::WRITE_DATA, t::L_WRITEN, sock, n);
    char hex[TRACE_TEXT];
    hex_text(p, static_cast<size_t>(n), hex);
    SWNET_TRACE(t::L_WRITEN, "%s", hex);
    return n;
}

int ExtClnt::send(const char* label, const Header& head, const uint8_t* payload,
                  size_t payload_bytes, const char* write_text, const char* read_text) {
    std::vector<uint8_t> wire(HEADER_SIZE + payload_bytes);
    head.encode(wire.data());
    if (payload_bytes != 0) std::memcpy(wire.data() + HEADER_SIZE, payload, payload_bytes);
    if (writen(fd, wire.data(), static_cast<int>(wire.size())) != static_cast<int>(wire.size())) {
        SWNET_TRACE(label, write_text, label, errno);
        return RC_NO_ANSWER;
    }
    uint8_t in[HEADER_SIZE];
    if (!receive(label, in, HEADER_SIZE, read_text)) return RC_NO_ANSWER;
    reply = Header::decode(in);
    return 0;
}

int ExtClnt::request(const char* label, const std::string& host, const Header& head,
                     const uint8_t* payload, size_t payload_bytes, const char* write_text,
                     const char* read_text) {
    if (connectToServer(host) != 0) return RC_NO_ANSWER;
    return send(label, head, payload, payload_bytes, write_text, read_text);
}

int ExtClnt::ask(const char* label, const std::string& host, uint8_t code, uint32_t loc,
                 const char* write_text, const char* read_text) {
    Header h;
    h.hw.msgtype = code;
    h.hw.loc = loc;
    return request(label, host, h, nullptr, 0, write_text, read_text);
}

bool ExtClnt::receive(const char* label, void* buf, int n, const char* failure) {
    if (readn(fd, buf, n) == n) return true;
    if (failure != nullptr) SWNET_TRACE(label, failure, label, errno);
    return false;
}

bool ExtClnt::receiveWord(const char* label, int32_t& word, const char* failure) {
    uint8_t b[4];
    if (!receive(label, b, 4, failure)) return false;
    word = static_cast<int32_t>(qv::get_le32(b));
    return true;
}

int ExtClnt::vnmExit() {
    SWNET_TRACE(t::L_EXIT, t::ENTRY, t::L_EXIT);
    HangUp g{*this};
    if (ask(t::L_EXIT, hostname, swnet::EXT_VNM_EXIT, 0, t::WRITE_HEADER2, t::READ_HEADER2) != 0)
        return RC_NO_ANSWER;
    int32_t rc = 0;
    if (!receiveWord(t::L_EXIT, rc, t::READ_RETURNCODES)) return RC_NO_ANSWER;
    std::printf("%d\n", rc);
    return 0;
}

int ExtClnt::vnmScript() {
    SWNET_TRACE(t::L_SCRIPT, t::ENTRY, t::L_SCRIPT);
    HangUp g{*this};
    if (ask(t::L_SCRIPT, hostname, swnet::VN_SYS_SCRIPT, 0, t::WRITE_HEADER2, t::READ_HEADER2) != 0)
        return RC_NO_ANSWER;
    std::printf("0\n");
    return 0;
}

int ExtClnt::vnmInternal(loc_id_t loc, int port, int component, int read_write, int ep) {
    SWNET_TRACE(t::L_INTERNAL, t::ENTRY, t::L_INTERNAL);
    HangUp g{*this};
    Header h;
    h.hw.msgtype = swnet::VN_INTERNAL;
    h.hw.loc = loc.to_u32();
    h.hw.user2 = static_cast<uint8_t>(port);
    h.hw.user1 = static_cast<uint8_t>(read_write);
    h.hw.id = static_cast<uint8_t>(component);
    h.hw.vport = static_cast<uint32_t>(ep);
    if (request(t::L_INTERNAL, hostname, h, nullptr, 0, t::WRITE_HEADER2, t::READ_HEADER2) != 0)
        return RC_NO_ANSWER;
    std::printf("0\n");
    return 0;
}

int ExtClnt::diagTests(loc_id_t loc, int port, int code, const std::string& host) {
    SWNET_TRACE(t::L_DIAG, t::DIAG_ENTRY, t::L_DIAG, int(loc.frame), int(loc.uid), int(loc.chip),
                port, code, host.c_str());
    HangUp g{*this};
    Header h;
    h.hw.msgtype = static_cast<uint8_t>(code);
    h.hw.loc = loc.to_u32();
    h.hw.user2 = static_cast<uint8_t>(port);
    if (request(t::L_DIAG, host, h, nullptr, 0, t::WRITE_HEADER, t::READ_HEADER) != 0)
        return RC_NO_ANSWER;
    int32_t rc = 0;
    if (!receiveWord(t::L_DIAG, rc, t::READ_RETURNCODES)) return RC_NO_ANSWER;
    return rc;
}
