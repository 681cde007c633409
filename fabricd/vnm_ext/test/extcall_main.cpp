// extcall: one request to fabricd's external request port and its answer.
//
//   extcall CODE [loc=FRAME/CAGE[/CHIP]] [port=N] [user1=N] [id=N] [vport=N]
//           [text=PAYLOAD] [from=ADDRESS] [wait=MS]
//           [length=N] [pieces=N] [extra=TEXT] [repeat=N] [noread=MS]
//
// Prints "code=C type=T length=L returncode=R", then for the table dumps
// (224, 225, 226), the console list (231) and the microcode levels (243)
// one line per record, else the answer's words in hexadecimal.
//
// For the framing: length declares another payload length than the text's;
// pieces sends the request in that many pieces, 50 ms apart; extra sends
// bytes after it (the start of a next request); repeat sends the request
// that many times on one connection, each answer read before the next
// (otherwise one connection per request); noread sends it and reads nothing
// for MS, then prints "closed" or "open": whether the daemon has closed
// the connection.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "extclient.h"

namespace {

unsigned num(const std::string& s) { return unsigned(std::strtoul(s.c_str(), nullptr, 0)); }

uint32_t le(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
           uint32_t(d[at + 3]) << 24;
}

std::string where(uint32_t l) {
    char b[48];
    std::snprintf(b, sizeof b, "f%u-c%u-%u type=%u", (l >> 12) & 0xFFF, (l >> 4) & 0xFF, l & 0xF,
                  (l >> 24) & 0xF);
    return b;
}

void print(const extcall::Request& r, const extcall::Answer& ans);

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: extcall CODE [loc=F/C[/CHIP]] [port=N] [user1=N] [id=N] [vport=N] "
                     "[text=PAYLOAD] [from=ADDRESS] [wait=MS] [length=N] [pieces=N] "
                     "[extra=TEXT] [repeat=N] [noread=MS]\n");
        return 2;
    }
    extcall::Request r;
    r.code = uint8_t(num(argv[1]));
    std::string from, extra;
    long wait = 10000, noread = -1;
    unsigned pieces = 1, repeat = 1;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        std::string k = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
        if (k == "loc") {
            unsigned f = 0, c = 0, ch = 0;
            std::sscanf(v.c_str(), "%u/%u/%u", &f, &c, &ch);
            r.loc = extcall::loc(f, c, ch);
        } else if (k == "port") {
            r.user2 = uint8_t(num(v));
        } else if (k == "user1") {
            r.user1 = uint8_t(num(v));
        } else if (k == "id") {
            r.id = uint8_t(num(v));
        } else if (k == "vport") {
            r.vport = num(v);
        } else if (k == "text") {
            r.payload = extcall::text(v);
        } else if (k == "from") {
            from = v;
        } else if (k == "wait") {
            wait = long(num(v));
        } else if (k == "length") {
            r.length = uint16_t(num(v));
        } else if (k == "pieces") {
            pieces = num(v) > 0 ? num(v) : 1;
        } else if (k == "extra") {
            extra = v;
        } else if (k == "repeat") {
            repeat = num(v) > 0 ? num(v) : 1;
        } else if (k == "noread") {
            noread = long(num(v));
        } else {
            std::fprintf(stderr, "extcall: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    extcall::Conn c;
    if (!c.open(from)) {
        std::printf("code=%u no connection\n", unsigned(r.code));
        return 1;
    }
    for (unsigned n = 0; n < repeat; ++n) {
        std::vector<uint8_t> bytes = extcall::encode(r);
        if (n + 1 == repeat) bytes.insert(bytes.end(), extra.begin(), extra.end());
        size_t step = (bytes.size() + pieces - 1) / pieces;
        for (size_t at = 0; at < bytes.size(); at += step) {
            if (at > 0) std::this_thread::sleep_for(extcall::ms(50));
            size_t end = at + step < bytes.size() ? at + step : bytes.size();
            if (!c.send_bytes({bytes.begin() + long(at), bytes.begin() + long(end)})) {
                std::printf("code=%u closed while sending\n", unsigned(r.code));
                return 1;
            }
        }
        if (noread >= 0) {
            std::this_thread::sleep_for(extcall::ms(noread));
            std::printf("code=%u %s\n", unsigned(r.code),
                        c.gone_unread(extcall::ms(0)) ? "closed" : "open");
            return 0;
        }
        auto ans = c.read(extcall::ms(wait));
        if (!ans) {
            std::printf("code=%u no answer\n", unsigned(r.code));
            return 1;
        }
        print(r, *ans);
    }
    return 0;
}

namespace {

void print(const extcall::Request& r, const extcall::Answer& a) {
    std::printf("code=%u type=%u length=%u returncode=%d\n", unsigned(r.code), unsigned(a.msgtype),
                unsigned(a.length), a.returncode);
    const auto& d = a.data;
    size_t size = 0;
    switch (r.code) {
        case 224:
            size = 16;
            break;
        case 225:
            size = 28;
            break;
        case 226:
            size = 24;
            break;
        case 231:
            size = 12;
            break;
        case 243:
            size = 16;
            break;
        default:
            break;
    }
    if (size == 0 || a.length == 4) {
        for (size_t i = 0; i + 4 <= d.size(); i += 4)
            std::printf("%08x%s", le(d, i), (i / 4) % 8 == 7 ? "\n" : " ");
        if (!d.empty()) std::printf("\n");
        return;
    }
    for (size_t at = 0; at + size <= d.size(); at += size) {
        if (r.code == 224)
            std::printf("device %s status=%u errbits=%08x\n", where(le(d, at)).c_str(),
                        le(d, at + 8), le(d, at + 12));
        else if (r.code == 225)
            std::printf("link %s port %u -> %s port %u riser=%u status=%u\n",
                        where(le(d, at)).c_str(), le(d, at + 4), where(le(d, at + 8)).c_str(),
                        le(d, at + 12), unsigned(d[at + 16]), le(d, at + 20));
        else if (r.code == 226)
            std::printf("network %u planes=%u plane=%u isbs=%u nsbs=%u endpoints=%u\n", le(d, at),
                        le(d, at + 4), le(d, at + 8), le(d, at + 12), le(d, at + 16),
                        le(d, at + 20));
        else if (r.code == 231)
            std::printf("console %u.%u.%u.%u started %u\n", le(d, at) >> 24,
                        (le(d, at) >> 16) & 255, (le(d, at) >> 8) & 255, le(d, at) & 255,
                        le(d, at + 4));
        else
            std::printf("cec f%u-c%u level %.8s\n", le(d, at), le(d, at + 4),
                        reinterpret_cast<const char*>(d.data() + at + 8));
    }
}

}  // namespace
