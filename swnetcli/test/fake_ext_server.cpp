#include "fake_ext_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace fakeext {

namespace {

constexpr size_t LENGTH_AT = 46, VPORT_AT = 48, LOC_AT = 58, CODE_AT = 66, ID_AT = 67,
                 USER1_AT = 68, USER2_AT = 69;

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The header every request starts from: the start words, opcode 1 and
// client socket -1; all else zero.
std::vector<uint8_t> initial_header() {
    std::vector<uint8_t> h(HEADER, 0);
    set32(h, 0, 0x12345678u);
    put16(h, 4, 1);
    set32(h, 16, 0xFFFFFFFFu);
    set32(h, 40, 0xABABABABu);
    return h;
}

// A field the client fills per request.
bool settable(size_t at) {
    return (at >= LENGTH_AT && at < LENGTH_AT + 2) || (at >= VPORT_AT && at < VPORT_AT + 4) ||
           (at >= LOC_AT && at < LOC_AT + 4) || at >= CODE_AT;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t loc(unsigned frame, unsigned cage, unsigned chip, unsigned type, unsigned plane,
             unsigned network) {
    return network << 29 | plane << 28 | type << 24 | frame << 12 | cage << 4 | chip;
}

Answer word(int32_t code) {
    Answer a;
    put32(a.data, uint32_t(code));
    return a;
}

Answer header_only() { return Answer{}; }

Answer bytes(std::vector<uint8_t> b) {
    Answer a;
    a.data = std::move(b);
    return a;
}

std::vector<uint8_t> device(uint32_t l, uint32_t pid, uint32_t status, uint32_t errbits) {
    std::vector<uint8_t> r;
    for (uint32_t w : {l, pid, status, errbits}) put32(r, w);
    return r;
}

std::vector<uint8_t> link(uint32_t l, uint32_t port, uint32_t nloc, uint32_t nport, uint8_t riser,
                          uint32_t status, uint32_t errbits) {
    std::vector<uint8_t> r;
    for (uint32_t w : {l, port, nloc, nport}) put32(r, w);
    // The fill after the riser byte is not zero: a reader must skip it.
    for (uint8_t b : {riser, uint8_t(0xEE), uint8_t(0xEE), uint8_t(0xEE)}) r.push_back(b);
    put32(r, status);
    put32(r, errbits);
    return r;
}

std::vector<uint8_t> network(uint32_t nw, uint32_t planes, uint32_t plane, uint32_t isbs,
                             uint32_t nsbs, uint32_t endpoints) {
    std::vector<uint8_t> r;
    for (uint32_t w : {nw, planes, plane, isbs, nsbs, endpoints}) put32(r, w);
    return r;
}

std::vector<uint8_t> console(const std::string& dotted, int32_t sec, int32_t usec) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted.c_str(), &a);
    std::vector<uint8_t> r;
    put32(r, ntohl(a.s_addr));
    put32(r, uint32_t(sec));
    put32(r, uint32_t(usec));
    return r;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

uint32_t Request::u32(size_t at) const {
    return uint32_t(bytes.at(at)) | uint32_t(bytes.at(at + 1)) << 8 |
           uint32_t(bytes.at(at + 2)) << 16 | uint32_t(bytes.at(at + 3)) << 24;
}

uint16_t Request::u16(size_t at) const { return uint16_t(bytes.at(at) | bytes.at(at + 1) << 8); }

std::string Request::payload() const {
    if (!has_header()) return {};
    size_t end = HEADER + length();
    if (end > bytes.size()) end = bytes.size();
    return std::string(bytes.begin() + HEADER, bytes.begin() + long(end));
}

std::string Request::summary() const {
    std::string s = to;
    if (bytes.empty()) return s + " -";
    if (!has_header()) return s + " sent=" + std::to_string(bytes.size());
    char buf[64];
    s += " " + std::to_string(code());
    auto field = [&](const char* name, uint32_t v, bool hex) {
        if (v == 0) return;
        std::snprintf(buf, sizeof buf, hex ? " %s=0x%x" : " %s=%u", name, v);
        s += buf;
    };
    field("loc", loc(), true);
    field("vport", u32(VPORT_AT), true);
    field("id", bytes[ID_AT], false);
    field("u1", bytes[USER1_AT], false);
    field("u2", bytes[USER2_AT], false);
    field("len", length(), false);
    const std::string p = payload();
    if (!p.empty()) {
        s += " payload=\"";
        for (char c : p) s += c == '\0' ? std::string("\\0") : std::string(1, c);
        s += "\"";
    }
    if (bytes.size() != HEADER + length()) s += " sent=" + std::to_string(bytes.size());
    return s;
}

std::string Request::changed_fields() const {
    if (!has_header()) return {};
    const std::vector<uint8_t> want = initial_header();
    std::string out;
    char buf[32];
    for (size_t at = 0; at < HEADER; ++at)
        if (!settable(at) && bytes[at] != want[at]) {
            std::snprintf(buf, sizeof buf, "byte %zu=0x%02x ", at, bytes[at]);
            out += buf;
        }
    return out;
}

Server::Server(std::vector<std::string> addresses, uint16_t port)
    : addresses_(std::move(addresses)), port_(port) {}

Server::~Server() { stop(); }

bool Server::start(std::string* why) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    for (const std::string& a : addresses_) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        ::inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd, 64) != 0) {
            if (why != nullptr) *why = a + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            stop();
            return false;
        }
        listeners_.push_back(fd);
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void Server::stop() {
    if (wake_[1] >= 0) {
        char c = 'x';
        (void)!::write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : listeners_) ::close(fd);
    listeners_.clear();
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void Server::on(uint8_t code, Answer a, const std::string& address) {
    std::lock_guard<std::mutex> g(mu_);
    answers_[{address, code}] = std::move(a);
}

void Server::clear() {
    std::lock_guard<std::mutex> g(mu_);
    answers_.clear();
    log_.clear();
}

bool Server::settle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            // A connection not yet accepted shows on its listener; one
            // accepted is marked busy until it is logged.
            std::vector<pollfd> p;
            for (int fd : listeners_) p.push_back({fd, POLLIN, 0});
            if (!busy_ && ::poll(p.data(), p.size(), 0) == 0) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<Request> Server::log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

std::vector<std::string> Server::summaries() {
    std::vector<std::string> out;
    for (const Request& r : log()) out.push_back(r.summary());
    return out;
}

std::optional<Answer> Server::answer_for(uint8_t code, const std::string& to) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = answers_.find({to, code});
    if (it == answers_.end()) it = answers_.find({"", code});
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

void Server::run() {
    for (;;) {
        std::vector<pollfd> p{{wake_[0], POLLIN, 0}};
        for (int fd : listeners_) p.push_back({fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents != 0) return;
        for (size_t i = 1; i < p.size(); ++i) {
            if ((p[i].revents & POLLIN) == 0) continue;
            {
                std::lock_guard<std::mutex> g(mu_);
                busy_ = true;
            }
            int fd = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                serve(fd, addresses_[i - 1]);
                ::close(fd);
            }
            std::lock_guard<std::mutex> g(mu_);
            busy_ = false;
        }
    }
}

// Reads until `into` holds `want` bytes; false at the end of the stream,
// on an error or when the server stops.
bool Server::read_some(int fd, std::vector<uint8_t>& into, size_t want) {
    uint8_t buf[65536];
    while (into.size() < want) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (p[1].revents != 0) return false;
        size_t room = want - into.size();
        ssize_t r = ::recv(fd, buf, room < sizeof buf ? room : sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        into.insert(into.end(), buf, buf + r);
    }
    return true;
}

void Server::serve(int fd, const std::string& to) {
    Request r;
    r.to = to;
    if (read_some(fd, r.bytes, HEADER) && read_some(fd, r.bytes, HEADER + r.length())) {
        const std::optional<Answer> a = answer_for(r.code(), to);
        if (a && !a->silent) {
            // The request's header with the answer's length, and values in
            // fields the client ignores, which a client that carried them
            // into its next request would show.
            std::vector<uint8_t> out(r.bytes.begin(), r.bytes.begin() + HEADER);
            put16(out, LENGTH_AT, uint16_t(a->length >= 0 ? a->length : int(a->data.size())));
            for (size_t at : {size_t(6), size_t(8), size_t(20), size_t(36), size_t(54), size_t(62)})
                set32(out, at, 0x5A5A0000u + uint32_t(at));
            out[ID_AT] = 0x77;
            out[USER1_AT] = 0x78;
            out[USER2_AT] = 0x79;
            out.insert(out.end(), a->data.begin(), a->data.end());
            if (a->cut >= 0 && size_t(a->cut) < out.size()) out.resize(size_t(a->cut));
            send_all(fd, out.data(), out.size());
            // A cut answer ends with the stream: the client sees the end
            // after the bytes sent.
            if (a->cut >= 0) ::shutdown(fd, SHUT_WR);
        }
        // Whatever else the client writes, until it closes.
        read_some(fd, r.bytes, SIZE_MAX);
    }
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(std::move(r));
}

}  // namespace fakeext
