// The hub's side of the resource-manager protocol, shared by fakehubd and
// the resource-manager library's serving tests: its own encoder of
// notifications and command groups and its own decoder of responses and
// notifications into stable text, written from the wire layouts apart from
// the library's packet routines (header only).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace hubside {

using Bytes = std::vector<uint8_t>;

inline void p16(Bytes& b, size_t at, uint16_t v) { std::memcpy(&b.at(at), &v, 2); }
inline void p32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b.at(at), &v, 4); }
inline void p64(Bytes& b, size_t at, uint64_t v) { std::memcpy(&b.at(at), &v, 8); }
inline uint16_t g16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t g32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t g64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

constexpr uint32_t kNone = 0xFFFFFFFFu;

struct Tgt {
    uint16_t kind = 0, first = 0, cls = 0;
    uint32_t token = 0;
};

inline void put_target(Bytes& b, size_t at, const Tgt& t) {
    p16(b, at, t.kind);
    p16(b, at + 2, t.first);
    p16(b, at + 4, t.cls);
    p32(b, at + 8, t.token);
}

// A command: the code and the body from +8, padded to a multiple of 8.
inline Bytes command(uint16_t code, const Bytes& body = {}) {
    Bytes c(8 + body.size(), 0);
    std::copy(body.begin(), body.end(), c.begin() + 8);
    c.resize((c.size() + 7) & ~size_t{7}, 0);
    p32(c, 0, uint32_t(c.size()));
    p16(c, 4, code);
    return c;
}

inline Bytes u32s(std::initializer_list<uint32_t> words) {
    Bytes b(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) p32(b, 4 * i++, w);
    return b;
}

// A command group; the client's locale block and security information, when
// given, follow the command table.
inline Bytes group(const std::vector<Bytes>& cmds, const std::vector<Tgt>& targets,
                   uint8_t flags = 0, uint32_t id1 = 1, uint32_t id2 = 2, const Bytes& locale = {},
                   const Bytes& security = {}) {
    size_t c = cmds.size(), t = targets.size();
    size_t tl = 56 + 8 * c + locale.size() + security.size();
    Bytes p(tl + 12 * t, 0);
    p32(p, 4, id1);
    p32(p, 8, id2);
    p[12] = flags;
    p32(p, 16, uint32_t(t));
    p32(p, 20, uint32_t(c));
    p32(p, 24, uint32_t(security.size()));
    p32(p, 28, uint32_t(locale.size()));
    p32(p, 32, security.empty() ? kNone : uint32_t(56 + 8 * c + locale.size()));
    p32(p, 40, locale.empty() ? kNone : uint32_t(56 + 8 * c));
    std::copy(locale.begin(), locale.end(), p.begin() + 56 + 8 * long(c));
    std::copy(security.begin(), security.end(), p.begin() + 56 + 8 * long(c) + long(locale.size()));
    p32(p, 48, uint32_t(tl));
    for (size_t i = 0; i < t; ++i) put_target(p, tl + 12 * i, targets[i]);
    for (size_t i = 0; i < c; ++i) {
        p32(p, 56 + 8 * i, uint32_t(p.size()));
        p.insert(p.end(), cmds[i].begin(), cmds[i].end());
    }
    p32(p, 0, 0x02000000u | uint32_t(p.size()));
    return p;
}

inline Bytes notification(uint16_t code, uint32_t word, const Tgt& t = {}) {
    Bytes p(24, 0);
    p32(p, 0, 0x01000000u | 24u);
    p16(p, 4, code);
    put_target(p, 8, t);
    p32(p, 20, word);
    return p;
}

// An error block at `at` of packet `p`: the id, no FFDC id and no catalogue
// (set and number 0), no arguments, and the default text written behind
// the block when one is given (none otherwise); the packet grows to hold it
// (at least the block and one argument slot, 44 bytes).
inline void put_error_block(Bytes& p, size_t at, uint32_t id, const char* text = nullptr) {
    p.resize(std::max(p.size(), at + 44), 0);
    p32(p, at, id);
    p32(p, at + 4, kNone);
    p32(p, at + 8, kNone);
    p32(p, at + 20, kNone);
    if (text != nullptr) {
        p32(p, at + 20, uint32_t(p.size()));
        p.insert(p.end(), text, text + std::strlen(text) + 1);
    }
    p32(p, 0, 0x01000000u | uint32_t(p.size()));
}

// The hub's asynchronous notice (0x1003) as the hub lays it out: to the
// manager's control point, the level at +20 (0 warning, 1 severe, 2
// information), the offset of the error block (32) at +24, the block with
// the notice's code as its id; 76 bytes in all.
inline Bytes async_notice(uint32_t level, uint32_t code, const Tgt& t = {1, 0, 0, 0}) {
    Bytes p(32, 0);
    p16(p, 4, 0x1003);
    put_target(p, 8, t);
    p32(p, 20, level);
    p32(p, 24, 32);
    put_error_block(p, 32, code);
    p.resize(76, 0);
    p32(p, 0, 0x01000000u | uint32_t(p.size()));
    return p;
}

inline Bytes message(const std::vector<Bytes>& pkts) {
    Bytes m(16 + 8 * pkts.size(), 0);
    for (size_t i = 0; i < pkts.size(); ++i) {
        p32(m, 16 + 8 * i, uint32_t(m.size()));
        m.insert(m.end(), pkts[i].begin(), pkts[i].end());
    }
    p32(m, 0, uint32_t(m.size()));
    m[4] = 1, m[5] = 2, m[6] = 2;
    p32(m, 8, uint32_t(pkts.size()));
    return m;
}

inline bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w, n -= size_t(w);
    }
    return true;
}

// Reads exactly n bytes, waiting at most `ms` for each part.
inline bool read_exact(int fd, uint8_t* p, size_t n, int ms) {
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, ms) <= 0) return false;
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r, n -= size_t(r);
    }
    return true;
}

// One message; its packets.
inline bool read_message(int fd, std::vector<Bytes>* pkts, int ms = 20000) {
    uint8_t w[4];
    if (!read_exact(fd, w, 4, ms)) return false;
    uint32_t len = g32(w);
    if (len < 16) return false;
    Bytes m(len);
    std::memcpy(m.data(), w, 4);
    if (!read_exact(fd, m.data() + 4, len - 4, ms)) return false;
    uint32_t n = g32(&m[8]);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t off = g32(&m[16 + 8 * i]);
        uint32_t plen = g32(&m[off]) & 0xFFFFFF;
        if (uint64_t{off} + plen > m.size()) return false;
        pkts->emplace_back(m.begin() + off, m.begin() + off + plen);
    }
    return true;
}

inline std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
}

// How much of an error block a dump shows: its id; also its default text;
// also its catalogue, set and message number.
enum Detail : int { kIds = 0, kTexts = 1, kCatalogue = 2 };

// The error block at `off`: its id, or "ok"; with `texts` also its default
// text, quoted (a newline as \n), when the text lies inside the packet, and
// at kCatalogue the catalogue, set and message number after it.
inline std::string err_at(const Bytes& p, uint32_t off, int texts = kIds) {
    if (off == kNone) return "ok";
    if (uint64_t{off} + 4 > p.size()) return "bad-offset";
    std::string s = "err=" + hex(g32(&p[off]));
    if (!texts || uint64_t{off} + 24 > p.size()) return s;
    const uint32_t t = g32(&p[off + 20]);
    const void* end = t < p.size() ? std::memchr(&p[t], 0, p.size() - t) : nullptr;
    if (end == nullptr) return s + " text?";
    s += " \"";
    for (const uint8_t* c = &p[t]; c != end; ++c)
        s += *c == '\n' ? std::string("\\n") : std::string(1, char(*c));
    s += "\"";
    if (texts < kCatalogue) return s;
    const uint32_t cat = g32(&p[off + 8]);
    const void* catEnd = cat < p.size() ? std::memchr(&p[cat], 0, p.size() - cat) : nullptr;
    if (catEnd == nullptr) return s + " cat?";
    return s + " cat=" + std::string(reinterpret_cast<const char*>(&p[cat])) + "/" +
           std::to_string(g32(&p[off + 12])) + "/" + std::to_string(g32(&p[off + 16]));
}

// A response or notification as one stable line.  Every read is checked
// against the packet's length: a packet too short for what its code says it
// holds ends its line with " short" (a peer's bad packet is shown, never read
// past).  A redirected answer carries only the node it was sent on to.
// With `texts` every error also shows its default text (kTexts), and its
// catalogue, set and message number (kCatalogue).
inline std::string dump(const Bytes& p, int texts = kIds) {
    struct Short {};
    auto at = [&](uint64_t off, uint64_t n) {
        if (off + n > p.size()) throw Short{};
        return p.data() + off;
    };
    auto w16 = [&](uint64_t off) { return g16(at(off, 2)); };
    auto w32 = [&](uint64_t off) { return g32(at(off, 4)); };
    auto w64 = [&](uint64_t off) { return g64(at(off, 8)); };
    std::string s;
    try {
        uint8_t type = *at(3, 1);
        uint16_t code = w16(4);
        if (type == 1) {
            s = "N " + hex(code);
            s += " t=" + std::to_string(w16(8)) + "/" + std::to_string(w16(12));
            if (code == 0x2002) s += " shm=" + std::to_string(int32_t(w32(20)));
            if (code == 0x2004 || code == 0x2005) {
                uint32_t n = w32(28);
                for (uint64_t i = 0; i < n; ++i) {
                    uint64_t e = 32 + 16 * i;
                    s += " [" + std::to_string(int32_t(w32(e))) + ":" + std::to_string(w32(e + 4)) +
                         "=" + std::to_string(int64_t(w64(e + 8))) + "]";
                }
            }
            if (code == 0x2003) s += " n=" + std::to_string(w32(20));
            if (code == 0x200a) {
                s += " h=" + std::to_string(w32(24));
                s += " node=" + std::to_string(w64(40));
            }
            if (code == 0x2008) {
                uint32_t n = w32(40);
                for (uint64_t i = 0; i < n; ++i) {
                    s += " [" + std::to_string(w64(48 + 12 * i)) + ":";
                    s += std::to_string(w32(56 + 12 * i)) + "]";
                }
            }
            return s;
        }
        uint8_t flags = *at(6, 1);
        s = "R " + hex(code) + (flags & 1 ? " final" : " partial");
        if (flags & 2) s += " redirect=" + std::to_string(w64(32));
        s += " idx=" + std::to_string(w32(16));
        s += " t=" + std::to_string(w16(20)) + "/" + std::to_string(w16(24)) + "/" +
             std::to_string(w32(28));
        if (flags & 2) return s;
        auto entries = [&](uint32_t count_at, uint32_t first, uint32_t size, auto f) {
            uint32_t n = w32(count_at);
            for (uint64_t i = 0; i < n; ++i) {
                uint64_t e = first + size * i;
                at(e, size);
                s += " [" + f(p.data() + e) + "]";
            }
        };
        switch (code) {
            case 0x4002:
            case 0x4003:
                entries(40, 48, 16, [&](const uint8_t* e) {
                    return "class=" + std::to_string(g16(e)) + " " + err_at(p, g32(e + 8), texts);
                });
                break;
            case 0x400b:
                entries(40, 48, 40, [&](const uint8_t* e) {
                    return "h=" + std::to_string(g32(e + 4)) +
                           " class=" + std::to_string(g16(e + 20)) +
                           " tok=" + std::to_string(g32(e + 24)) +
                           " ref=" + std::to_string(g32(e + 28)) + " " +
                           err_at(p, g32(e + 32), texts);
                });
                break;
            case 0x4001:
            case 0x400e:
                entries(40, 48, 32, [&](const uint8_t* e) {
                    return "h=" + std::to_string(g32(e + 4)) + " " + err_at(p, g32(e + 24), texts);
                });
                break;
            case 0x400d:
                // The new handle whole, for the commands that name it next.
                entries(40, 48, 32, [&](const uint8_t* e) {
                    std::string rh;
                    for (int i = 0; i < 20; ++i) {
                        char x[3];
                        std::snprintf(x, sizeof x, "%02x", e[i]);
                        rh += x;
                    }
                    return "h=" + std::to_string(g32(e + 4)) + " rh=" + rh + " " +
                           err_at(p, g32(e + 24), texts);
                });
                break;
            case 0x400c:
                entries(40, 48, 16, [&](const uint8_t* e) {
                    return "tok=" + std::to_string(g32(e)) + " " + err_at(p, g32(e + 8), texts);
                });
                break;
            case 0x4006:
            case 0x4007:
            case 0x4023:
                s += " " + err_at(p, w32(40), texts);
                s += " n=" + std::to_string(w32(48));
                break;
            case 0x4013:
            case 0x401e:
                entries(48, 56, 24, [&](const uint8_t* e) {
                    return std::to_string(int32_t(g32(e))) + ":" + std::to_string(g32(e + 4)) +
                           "=" + std::to_string(int64_t(g64(e + 8))) + " " +
                           err_at(p, g32(e + 16), texts);
                });
                break;
            case 0x4020:
                entries(48, 56, 32, [&](const uint8_t* e) {
                    return std::to_string(int32_t(g32(e + 8))) +
                           " cell=" + std::to_string(int32_t(g32(e))) +
                           " fl=" + std::to_string(g32(e + 4)) + " " +
                           err_at(p, g32(e + 24), texts);
                });
                break;
            case 0x4014:
            case 0x401f:
            case 0x4021:
                entries(40, 48, 16, [&](const uint8_t* e) {
                    return std::to_string(int32_t(g32(e))) + " " + err_at(p, g32(e + 8), texts);
                });
                break;
            case 0x4018:
                entries(40, 44, 16, [&](const uint8_t* e) {
                    return "type=" + std::to_string(g32(e)) + " " + err_at(p, g32(e + 4), texts);
                });
                break;
            case 0x4011:
                entries(48, 56, 32, [&](const uint8_t* e) {
                    return "act=" + std::to_string(g32(e)) + " " + err_at(p, g32(e + 24), texts);
                });
                break;
            case 0x4019:
            case 0x401b:
                s += " " + err_at(p, w32(40), texts);
                s += " vlen=" + std::to_string(w32(52));
                break;
            default:
                s += " " + err_at(p, w32(40), texts);
                break;
        }
    } catch (const Short&) {
        s += s.empty() ? "short" : " short";
    }
    return s;
}

inline int listen_unix(const std::string& path) {
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for one announcement on the rendezvous socket; its bytes.
inline Bytes take_announcement(int lfd, int ms = 20000) {
    pollfd pf{lfd, POLLIN, 0};
    if (poll(&pf, 1, ms) <= 0) return {};
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return {};
    Bytes b(52);
    bool ok = read_exact(c, b.data(), b.size(), ms);
    close(c);
    return ok ? b : Bytes{};
}

}  // namespace hubside
