// A client of fabricd's external request port, for tests, benchmarks and
// the demo.  Its codec is its own, written from the wire layout and not
// from the daemon's, so that a layout error on one side shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace extcall {

constexpr uint16_t PORT = 9293;
constexpr size_t HEADER_BYTES = 70;

struct Request {
    uint8_t code = 0;
    uint32_t loc = 0;
    uint32_t vport = 0;
    uint8_t id = 0;
    uint8_t user1 = 0;
    uint8_t user2 = 0;
    std::vector<uint8_t> payload;
    // A `length` other than the payload's size (to declare too much).
    std::optional<uint16_t> length;
};

struct Answer {
    std::vector<uint8_t> header;  // the 70 bytes
    uint16_t length = 0;
    int32_t returncode = 0;
    uint8_t msgtype = 0;
    int32_t clientfd = 0;
    std::vector<uint8_t> data;  // the `length` bytes that follow

    // The first word of the data (the return code of most answers).
    int32_t word(size_t i = 0) const;
};

// A location word: frame, cage and chip (type, plane and network 0).
uint32_t loc(unsigned frame, unsigned cage, unsigned chip = 0);
std::vector<uint8_t> encode(const Request& r);
std::vector<uint8_t> text(const std::string& s);

using ms = std::chrono::milliseconds;

class Conn {
  public:
    Conn() = default;
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    Conn(Conn&& o) noexcept : fd(o.fd) { o.fd = -1; }

    // Connects to the port on 127.0.0.1, from `from` when given (another
    // loopback address stands for a remote console).
    bool open(const std::string& from = "", uint16_t port = PORT);
    void close();
    bool send(const Request& r) { return send_bytes(encode(r)); }
    bool send_bytes(const std::vector<uint8_t>& bytes);
    // An answer, or nothing when none came within `limit` or the daemon
    // closed the connection.
    std::optional<Answer> read(ms limit = ms(10000));
    // True when the daemon closed the connection within `limit`.
    bool closed_by_peer(ms limit = ms(10000));
    // True when the daemon has closed or reset the connection within
    // `limit`, read from the socket's state: nothing waiting is read.
    bool gone_unread(ms limit = ms(10000));
    // Makes the socket's receive buffer small (before open), for a client
    // that stops reading.
    void small_buffer() { tiny = true; }
    int fd_number() const { return fd; }

  private:
    bool read_exact(uint8_t* p, size_t n, std::chrono::steady_clock::time_point end);
    int fd = -1;
    bool tiny = false;
};

// One connection per request: sends it and reads its answer.
std::optional<Answer> call(const Request& r, ms limit = ms(10000), const std::string& from = "");

}  // namespace extcall
