// vizraw: a raw client of the hub for the tests.  It builds command groups
// and session commands byte by byte from the client protocol's layouts (its
// own codec, apart from the client library and the hub), sends whatever it
// is given, including big-endian groups with byte-order mark 1 and broken
// ones, and reads response groups whole, checking their layout.  The
// security of a session is the client side of the security API (secgate).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "secgate/secgate.h"

namespace vizraw {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kStartSession = 1, kAuthenticate = 2, kNegotiate = 44, kReconcile = 45,
                   kSessionInfo = 46, kProtection = 0x1000037;

// Words in one byte order.
struct Writer {
    bool big = false;
    Bytes b;
    Writer& u8(uint8_t v);
    Writer& u16(uint16_t v);
    Writer& u32(uint32_t v);
    Writer& u64(uint64_t v);
    Writer& raw(const void* p, size_t n);
    Writer& text(const std::string& s);  // with its NUL
    Writer& pad8();
    void put32(size_t at, uint32_t v);
    uint32_t size() const { return static_cast<uint32_t>(b.size()); }
};

// The protocol locale block: a 36-byte header (length, version, offsets of
// the six category names and the radix character) and the texts.
Bytes locale_block(const std::string& messages = "C", bool big = false);

// One command: the 32-byte header (code, identifier, flags, registration
// -1, value area -1) and what follows; done() sets the length word.
struct Command {
    Writer w;
    Command(uint32_t code, uint32_t id, uint32_t flags = 0, bool big = false);
    Bytes done();
};

struct StartOptions {
    bool negotiate = true;
    std::optional<Bytes> locale;  // the client's own by default
    std::optional<Bytes> methods;
    uint32_t options = 0;
    std::string program = "vizraw";
    bool big = false;
};
Bytes start_session(uint32_t id, const StartOptions& o);
Bytes negotiate(uint32_t id, const std::vector<uint32_t>& versions, bool big = false);
Bytes reconcile(uint32_t id, const Bytes& methods, bool big = false);
Bytes authenticate(uint32_t id, const std::optional<Bytes>& token, bool big = false);
Bytes protection(uint32_t id, bool wanted, bool big = false);
Bytes session_info(uint32_t id, uint32_t options = 0, bool big = false);

// A command group of these commands.
Bytes group(uint8_t version, uint32_t seq, const std::vector<Bytes>& commands, uint16_t flags = 0,
            bool big = false);

// ---- responses ----

struct Unit {
    Bytes b;  // the per-command response
    uint32_t length, code, id, flags, reg, data_off, data_len, w28, error, ffdc, msg, args, nargs,
        node;
    uint32_t w56 = 0, w60 = 0;  // session answer words
    std::string text_at(uint32_t off) const;
    std::string message() const { return text_at(msg); }
    // Argument i: its type and its value (a text for type 5).
    uint32_t arg_type(uint32_t i) const;
    uint64_t arg_value(uint32_t i) const;
    std::string arg_text(uint32_t i) const;
    Bytes data(uint32_t at, uint32_t len) const;
};

struct Group {
    Bytes sig;  // the signature blocks before it, as read
    Bytes raw;  // the group as read
    uint8_t version = 0, order = 0, proto = 0;
    uint16_t type = 0;
    uint32_t length = 0, seq = 0, hl = 0, count = 0;
    std::vector<uint32_t> offsets;
    std::vector<Unit> units;
    std::string fault;  // what breaks the layout, empty when sound
};
// Parses a response group (in the order its mark names).
Group parse_group(const Bytes& raw);

// ---- the client side of security ----

struct Security {
    sec_token_t svc = nullptr;
    sec_token_t ctx = nullptr;
    Bytes methods;
    ~Security();
    bool start();
    // The first token for a server on this host (or the named host).
    bool first_token(const std::string& host, Bytes* out);
    // 1 another round, 0 done, -1 failed.
    int next_token(const Bytes& server, Bytes* out);
    bool sign(const std::vector<Bytes>& parts, Bytes* signature) const;
    bool verify(const std::vector<Bytes>& parts, const Bytes& signature) const;
};

// ---- a connection ----

class Conn {
  public:
    Conn() = default;
    Conn(Conn&& o) noexcept;
    Conn& operator=(Conn&& o) noexcept;
    Conn(const Conn&) = delete;
    ~Conn();
    // The hub's local socket, and its TCP port at an address.
    static Conn local();
    // From the local address `from` when given.
    static Conn tcp(const std::string& address, uint16_t port, const std::string& from = "");
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const Bytes& bytes);
    // One response group, with signature blocks when `signed_rsp`; nothing
    // on end of input or after the time.
    std::optional<Group> read(bool signed_rsp = false, int timeout_ms = 60000);
    // The hub closed the connection within the time.
    bool closed(int timeout_ms = 60000);
    // Nothing arrives for the time and the connection stays open.
    bool quiet(int timeout_ms);
    void close();

  private:
    bool read_all(uint8_t* p, size_t n, int timeout_ms);
    int fd_ = -1;
    std::string bound_;
};

// ---- a session -----

// A client session driven command by command: sequence numbers, version
// and signing follow what the hub agreed to.
struct Session {
    Conn conn;
    Security sec;
    uint32_t seq = 0;
    uint8_t version = 16;
    bool big = false;
    bool sign = false;  // protection agreed
    uint32_t next_id = 1;
    std::string host;  // the server's host for the security context; "" this one
    Unit last;         // the last answer open() read

    // Sends one group of these commands (signed once protection is on).
    bool send(const std::vector<Bytes>& commands, uint16_t flags = 0);
    // Sends a group with the given sequence number and version.
    bool send_raw(const std::vector<Bytes>& commands, uint32_t seq_no, uint8_t ver,
                  uint16_t flags = 0);
    std::optional<Group> answer(int timeout_ms = 60000) { return conn.read(sign, timeout_ms); }
    // The whole handshake: version 16 without negotiation (max_version 16)
    // or negotiation offering 16..max_version; protection asked when
    // `protect`.  The last answer's unit, or an empty optional with `why`.
    bool open(uint32_t max_version, bool protect, std::string* why, uint32_t options = 0);
};

}  // namespace vizraw
