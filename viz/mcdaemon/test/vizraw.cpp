// vizraw: the raw test client's codec, connection and session (see vizraw.h).
#include "vizraw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace vizraw {

namespace {

constexpr uint32_t kMagic = 0x524D4350;
constexpr uint16_t kCommandGroup = 0x4344;
constexpr uint16_t kResponseGroup = 0x5253;

uint32_t rd32(const uint8_t* p, bool big) {
    return big ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
               : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}
uint16_t rd16(const uint8_t* p, bool big) {
    return static_cast<uint16_t>(big ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}
uint64_t rd64(const uint8_t* p, bool big) {
    uint64_t a = rd32(p, big), b = rd32(p + 4, big);
    return big ? a << 32 | b : b << 32 | a;
}

Bytes slice(const Bytes& b, size_t at, size_t n) {
    if (at > b.size()) return {};
    n = std::min(n, b.size() - at);
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

int elapsed_left(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// poll of `fd` for input until `end`: 1 readable, 0 not by then, -1 an
// error.  A signal meant for another thread (an in-process hub's alarm)
// ends no wait of the client's.
int poll_until(int fd, std::chrono::steady_clock::time_point end) {
    for (;;) {
        struct pollfd pf = {fd, POLLIN, 0};
        const int n = poll(&pf, 1, elapsed_left(end));
        if (n >= 0 || errno != EINTR) return n;
    }
}
bool readable_by(int fd, std::chrono::steady_clock::time_point end) {
    return poll_until(fd, end) == 1;
}

}  // namespace

// ---- writer ----

Writer& Writer::u8(uint8_t v) {
    b.push_back(v);
    return *this;
}
Writer& Writer::u16(uint16_t v) {
    if (big) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    } else {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    return *this;
}
Writer& Writer::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
    return *this;
}
Writer& Writer::u64(uint64_t v) {
    return big ? u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v))
               : u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32));
}
Writer& Writer::raw(const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
}
Writer& Writer::text(const std::string& s) { return raw(s.c_str(), s.size() + 1); }
Writer& Writer::pad8() {
    while (b.size() % 8) b.push_back(0);
    return *this;
}
void Writer::put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (big ? 24 - 8 * i : 8 * i));
}

// ---- commands ----

Bytes locale_block(const std::string& messages, bool big) {
    const char* const names[7] = {"C", "C", messages.c_str(), "C", "C", "C", "."};
    Writer w{big, {}};
    w.u32(0).u8(1).u8(0).u8(0).u8(0);
    for (int i = 0; i < 7; ++i) w.u32(0);
    for (int i = 0; i < 7; ++i) {
        w.put32(8 + 4 * i, w.size());
        w.text(names[i]);
    }
    w.pad8();
    w.put32(0, w.size());
    return w.b;
}

Command::Command(uint32_t code, uint32_t id, uint32_t flags, bool big) : w{big, {}} {
    w.u32(0).u32(code).u32(id).u32(flags).u32(kNone).u32(kNone).u32(0).u32(0);
}

Bytes Command::done() {
    w.pad8();
    w.put32(0, w.size());
    return w.b;
}

namespace {

// The fields 48..95 of a start session or session information command.
void session_fields(Writer& w, uint32_t program_at, uint32_t options) {
    w.u64(static_cast<uint64_t>(getpid())).u64(1700000000).u32(123456).u32(program_at);
    w.u32(0xFFFF).u32(16).u32(0xFFFF).u32(0).u32(options).u32(0);
}

}  // namespace

Bytes start_session(uint32_t id, const StartOptions& o) {
    Command c(kStartSession, id, o.negotiate ? 0x4 : 0, o.big);
    const Bytes locale = o.locale ? *o.locale : locale_block("C", o.big);
    const uint32_t loc_at = 96;
    const uint32_t meth_at = loc_at + static_cast<uint32_t>(locale.size());
    const uint32_t prog_at = meth_at + (o.methods ? static_cast<uint32_t>(o.methods->size()) : 0);
    c.w.u32(loc_at).u32(static_cast<uint32_t>(locale.size()));
    c.w.u32(o.methods ? meth_at : kNone)
        .u32(o.methods ? static_cast<uint32_t>(o.methods->size()) : 0);
    session_fields(c.w, prog_at, o.options);
    c.w.raw(locale.data(), locale.size());
    if (o.methods) c.w.raw(o.methods->data(), o.methods->size());
    c.w.text(o.program);
    return c.done();
}

Bytes negotiate(uint32_t id, const std::vector<uint32_t>& versions, bool big) {
    Command c(kNegotiate, id, 0, big);
    const Bytes locale = locale_block("C", big);
    const uint32_t at = 44 + 4 * static_cast<uint32_t>(versions.size());
    c.w.u32(at)
        .u32(static_cast<uint32_t>(locale.size()))
        .u32(static_cast<uint32_t>(versions.size()));
    for (uint32_t v : versions) c.w.u32(v);
    c.w.raw(locale.data(), locale.size());
    return c.done();
}

Bytes reconcile(uint32_t id, const Bytes& methods, bool big) {
    Command c(kReconcile, id, 0, big);
    c.w.u32(40).u32(static_cast<uint32_t>(methods.size())).raw(methods.data(), methods.size());
    return c.done();
}

Bytes authenticate(uint32_t id, const std::optional<Bytes>& token, bool big) {
    Command c(kAuthenticate, id, 0, big);
    if (token) {
        c.w.u32(40).u32(static_cast<uint32_t>(token->size())).raw(token->data(), token->size());
    } else {
        c.w.u32(kNone).u32(0);
    }
    return c.done();
}

Bytes protection(uint32_t id, bool wanted, bool big) {
    Command c(kProtection, id, 0, big);
    c.w.u32(wanted ? 1 : 0).u32(0);
    return c.done();
}

Bytes session_info(uint32_t id, uint32_t options, bool big) {
    Command c(kSessionInfo, id, 0, big);
    c.w.u32(0).u32(0).u32(0).u32(0);
    session_fields(c.w, 96, options);
    c.w.text("vizraw");
    return c.done();
}

Bytes group(uint8_t version, uint32_t seq, const std::vector<Bytes>& commands, uint16_t flags,
            bool big) {
    Writer w{big, {}};
    const uint32_t n = static_cast<uint32_t>(commands.size());
    const uint32_t hl = (28 + 4 * n + 7) & ~7u;
    w.u32(0).u8(version).u8(big ? 1 : 2).u8(1).u8(0).u32(kMagic).u16(kCommandGroup).u16(flags);
    w.u32(seq).u32(hl).u32(n);
    uint32_t at = hl;
    for (const Bytes& c : commands) {
        w.u32(at);
        at += static_cast<uint32_t>(c.size());
    }
    while (w.size() < hl) w.u8(0);
    for (const Bytes& c : commands) w.raw(c.data(), c.size());
    w.put32(0, w.size());
    return w.b;
}

// ---- responses ----

std::string Unit::text_at(uint32_t off) const {
    if (off == kNone || off >= b.size()) return "";
    const auto* p = reinterpret_cast<const char*>(b.data() + off);
    return std::string(p, strnlen(p, b.size() - off));
}
uint32_t Unit::arg_type(uint32_t i) const { return rd32(b.data() + args + 16 * i, false); }
uint64_t Unit::arg_value(uint32_t i) const { return rd64(b.data() + args + 16 * i + 8, false); }
std::string Unit::arg_text(uint32_t i) const {
    return text_at(rd32(b.data() + args + 16 * i + 8, false));
}
Bytes Unit::data(uint32_t at, uint32_t len) const { return slice(b, at, len); }

Group parse_group(const Bytes& raw) {
    Group g;
    g.raw = raw;
    if (raw.size() < 32) {
        g.fault = "shorter than a group header";
        return g;
    }
    const bool big = raw[5] == 1;
    const uint8_t* p = raw.data();
    g.length = rd32(p, big);
    g.version = p[4];
    g.order = p[5];
    g.proto = p[6];
    g.type = rd16(p + 12, big);
    g.seq = rd32(p + 16, big);
    g.hl = rd32(p + 20, big);
    g.count = rd32(p + 24, big);
    if (g.length != raw.size()) g.fault = "length word";
    if (rd32(p + 8, big) != kMagic) g.fault = "magic";
    if (g.type != kResponseGroup) g.fault = "message type";
    if (g.length % 8) g.fault = "length not a multiple of 8";
    if (g.count == 0 || g.hl < 32 || g.hl >= g.length || 28 + 4ull * g.count > g.hl) {
        g.fault = "header length or count";
        return g;
    }
    for (uint32_t i = 28 + 4 * g.count; i < g.hl; ++i)
        if (p[i]) g.fault = "padding after the offsets";
    for (uint32_t i = 0; i < g.count; ++i) g.offsets.push_back(rd32(p + 28 + 4 * i, big));
    if (g.offsets[0] != g.hl) g.fault = "first offset";
    for (uint32_t i = 0; i < g.count; ++i) {
        const uint32_t at = g.offsets[i];
        const uint32_t end = i + 1 < g.count ? g.offsets[i + 1] : g.length;
        if (end <= at || end > g.length || end - at < 56) {
            g.fault = "offsets";
            return g;
        }
        Unit u;
        u.b = slice(raw, at, end - at);
        const uint8_t* q = u.b.data();
        uint32_t* const words[] = {&u.length,   &u.code,     &u.id,    &u.flags, &u.reg,
                                   &u.data_off, &u.data_len, &u.w28,   &u.error, &u.ffdc,
                                   &u.msg,      &u.args,     &u.nargs, &u.node};
        for (size_t w = 0; w < std::size(words); ++w) *words[w] = rd32(q + 4 * w, big);
        if (u.length != end - at) g.fault = "unit length";
        if (u.length % 8) g.fault = "unit length not a multiple of 8";
        if (u.b.size() >= 64) {
            u.w56 = rd32(q + 56, big);
            u.w60 = rd32(q + 60, big);
        }
        g.units.push_back(std::move(u));
    }
    return g;
}

// ---- security ----

Security::~Security() {
    sec_status_desc st{};
    if (ctx != nullptr) sec_end_context(&st, ctx, nullptr);
    if (svc != nullptr) sec_end(&st, 0, svc);
}

bool Security::start() {
    sec_status_desc st{};
    if (sec_start(&st, 0, &svc) != 0) return false;
    sec_buffer_desc list{0, nullptr};
    int n = 0;
    if (sec_get_auth_methods(&list, &n) != 0) return false;
    const auto* v = static_cast<const uint8_t*>(list.value);
    methods.assign(v, v + list.length);
    sec_release_buffer(&list);
    return true;
}

bool Security::first_token(const std::string& host, Bytes* out) {
    std::string target = host;
    if (target.empty()) {
        char h[256] = {};
        gethostname(h, sizeof h - 1);
        target = h;
    }
    sec_status_desc st{};
    sec_buffer_desc list{static_cast<int32_t>(methods.size()), methods.data()};
    sec_buffer_desc tok{0, nullptr};
    int rc = sec_start_sec_context(&st, svc, &list, "qvrmc", target.c_str(), 1, &ctx, &tok);
    if (rc > SEC_S_UNAUTHENTICATED) return false;
    const auto* v = static_cast<const uint8_t*>(tok.value);
    out->assign(v, v + tok.length);
    sec_release_buffer(&tok);
    return true;
}

int Security::next_token(const Bytes& server, Bytes* out) {
    sec_status_desc st{};
    sec_buffer_desc in{static_cast<int32_t>(server.size()), const_cast<uint8_t*>(server.data())};
    sec_buffer_desc tok{0, nullptr};
    int rc = sec_complete_sec_context(&st, &in, &ctx, &tok);
    const auto* v = static_cast<const uint8_t*>(tok.value);
    out->assign(v, v + tok.length);
    sec_release_buffer(&tok);
    if (rc == SEC_S_CONTINUE) return 1;
    return rc == 0 || rc == SEC_S_UNAUTHENTICATED ? 0 : -1;
}

bool Security::sign(const std::vector<Bytes>& parts, Bytes* signature) const {
    std::vector<sec_buffer_desc> v;
    for (const Bytes& p : parts)
        v.push_back({static_cast<int32_t>(p.size()), const_cast<uint8_t*>(p.data())});
    sec_status_desc st{};
    sec_buffer_desc sig{0, nullptr};
    if (sec_sign_data_v(&st, ctx, static_cast<int>(v.size()), v.data(), &sig) != 0) return false;
    const auto* s = static_cast<const uint8_t*>(sig.value);
    signature->assign(s, s + sig.length);
    sec_release_buffer(&sig);
    return true;
}

bool Security::verify(const std::vector<Bytes>& parts, const Bytes& signature) const {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    sec_status_desc st{};
    sec_buffer_desc sig{static_cast<int32_t>(signature.size()),
                        const_cast<uint8_t*>(signature.data())};
    sec_buffer_desc data{static_cast<int32_t>(all.size()), all.data()};
    return sec_verify_data_v(&st, ctx, &sig, 1, &data) == 0;
}

// ---- connection ----

Conn::Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
Conn& Conn::operator=(Conn&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}
Conn::~Conn() { close(); }

void Conn::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Conn Conn::local() {
    Conn c;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/var/qv/IW/soc/mc/clsrv");
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) {
        c.fd_ = fd;
    } else if (fd >= 0) {
        ::close(fd);
    }
    return c;
}

Conn Conn::tcp(const std::string& address, uint16_t port, const std::string& from) {
    Conn c;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !from.empty()) {
        struct sockaddr_in own {};
        own.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &own.sin_addr);
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&own), sizeof own) != 0) {
            ::close(fd);
            return c;
        }
    }
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) {
        c.fd_ = fd;
    } else if (fd >= 0) {
        ::close(fd);
    }
    return c;
}

bool Conn::send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Conn::read_all(uint8_t* p, size_t n, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < n) {
        if (!readable_by(fd_, end)) return false;
        ssize_t r = ::read(fd_, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::optional<Group> Conn::read(bool signed_rsp, int timeout_ms) {
    if (fd_ < 0) return std::nullopt;
    Bytes sig;
    if (signed_rsp) {
        uint8_t h[4];
        if (!read_all(h, 4, timeout_ms)) return std::nullopt;
        sig.assign(h, h + 4);
        const uint32_t l1 = uint32_t{h[1]} << 8 | h[2];
        sig.resize(4 + l1 + 4);
        if (!read_all(sig.data() + 4, l1 + 4, timeout_ms)) return std::nullopt;
        const uint8_t* h2 = sig.data() + 4 + l1;
        const uint32_t l2 = uint32_t{h2[1]} << 8 | h2[2];
        sig.resize(8 + l1 + l2);
        if (!read_all(sig.data() + 8 + l1, l2, timeout_ms)) return std::nullopt;
    }
    Bytes head(8);
    if (!read_all(head.data(), 8, timeout_ms)) return std::nullopt;
    const uint32_t len = rd32(head.data(), head[5] == 1);
    if (len < 8 || len > (64u << 20)) return std::nullopt;
    head.resize(len);
    if (!read_all(head.data() + 8, len - 8, timeout_ms)) return std::nullopt;
    Group g = parse_group(head);
    g.sig = std::move(sig);
    return g;
}

bool Conn::closed(int timeout_ms) {
    if (fd_ < 0) return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!readable_by(fd_, end)) return false;
        uint8_t buf[4096];
        ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
        if (r < 0) return false;
    }
}

bool Conn::quiet(int timeout_ms) {
    return fd_ >= 0 && poll_until(fd_, std::chrono::steady_clock::now() +
                                           std::chrono::milliseconds(timeout_ms)) == 0;
}

// ---- session ----

bool Session::send_raw(const std::vector<Bytes>& commands, uint32_t seq_no, uint8_t ver,
                       uint16_t flags) {
    Bytes g = group(ver, seq_no, commands, flags, big);
    if (!sign) return conn.send(g);
    Bytes s1, s2;
    if (!sec.sign({slice(g, 0, 32)}, &s1)) return false;
    const uint32_t hl = rd32(g.data() + 20, big);
    if (!sec.sign({slice(g, hl, g.size() - hl)}, &s2)) return false;
    Writer w{true, {}};
    w.u8(0xFF).u16(static_cast<uint16_t>(s1.size())).u8(0xEF).raw(s1.data(), s1.size());
    w.u8(0xFF).u16(static_cast<uint16_t>(s2.size())).u8(0xDF).raw(s2.data(), s2.size());
    w.raw(g.data(), g.size());
    return conn.send(w.b);
}

bool Session::send(const std::vector<Bytes>& commands, uint16_t flags) {
    seq = seq == 0xFFFFFFFFu ? 1 : seq + 1;
    return send_raw(commands, seq, version, flags);
}

bool Session::open(uint32_t max_version, bool protect, std::string* why, uint32_t options) {
    auto fail = [&](const std::string& w) {
        *why = w;
        return false;
    };
    auto ask = [&](const Bytes& cmd, Unit* u) {
        if (!send({cmd})) return false;
        std::optional<Group> g = answer();
        if (!g || !g->fault.empty() || g->units.size() != 1) return false;
        *u = last = g->units[0];
        return true;
    };
    Unit u;
    StartOptions so;
    so.negotiate = max_version > 16;
    so.options = options;
    so.big = big;
    if (!ask(start_session(next_id++, so), &u) || u.error != 0) return fail("start session");
    if (so.negotiate) {
        if (!(u.flags & 0x4)) return fail("no negotiation flag");
        std::vector<uint32_t> offered;
        for (uint32_t v = 16; v <= max_version; ++v) offered.push_back(v);
        if (!ask(negotiate(next_id++, offered, big), &u) || u.error != 0) return fail("negotiate");
        version = static_cast<uint8_t>(u.w60);
    }
    Bytes token;
    if (!sec.start() || !sec.first_token(host, &token)) return fail("security start");
    for (;;) {
        if (!ask(authenticate(next_id++, token, big), &u) || u.error != 0)
            return fail("authenticate");
        if (u.w56 == kNone) break;  // no token: the hub is done
        Bytes server = u.data(u.w56, u.w60);
        int rc = sec.next_token(server, &token);
        if (rc < 0) return fail("complete context");
        if (rc == 0) break;
    }
    if (version > 17) {
        if (!ask(protection(next_id++, protect, big), &u) || u.error != 0)
            return fail("protection");
        sign = (u.w56 & 1) != 0;
    }
    if (version > 16) {
        if (!ask(session_info(next_id++, options, big), &u) || u.error != 0)
            return fail("session information");
    }
    return true;
}

}  // namespace vizraw
