/*
 * Checks the bytes of a node table before they are used, and names the path of each table.
 * check_table works from the outside in: total length, check word, kind and magic, then the four
 * areas, then each entry with the texts, lists and addresses it refers to. Later steps rely on
 * earlier ones, since entry offsets can only be followed once the areas are known to lie inside
 * the file. The first failure ends the check with its code and reason, and nothing is kept between
 * calls.
 */
#include "tables.h"

#include <set>

#include "qv/coding.h"

namespace fakehub {

namespace {

// magic must match the header word at 16; size is the byte length of one entry, used both to check
// the entry area and to step through it.
struct Kind {
    const char* path;
    uint32_t magic;
    uint32_t size;
};

// Request code n names kind n + 1.
const Kind kKinds[] = {
    {"/var/qv/cfg/qvrmc.mntbl", 0x4D4E3031, 48},
    {"/var/qv/cfg/qvrmc.ngntbl", 0x4E474E31, 16},
    {"/var/qv/cfg/qvrmc.mcptbl", 0x4D435031, 44},
    {"/var/qv/*/cfg/qvrmc.srcntbl", 0x53524E31, 36},
};

// The file in the writer's byte order: the hub runs on the writer's machine.
uint32_t w32(const Bytes& f, uint64_t at) { return qv::get_ne32(f.data() + at); }
uint16_t w16(const Bytes& f, uint64_t at) { return qv::get_ne16(f.data() + at); }

struct Area {
    // Written as a subtraction after off <= len, so nothing can wrap. With len 12, off 8 and n 4
    // fit (4 <= 4), while off 12 and n 4 do not (4 <= 0).
    uint64_t at = 0, len = 0;
    bool holds(uint64_t off, uint64_t n) const { return off <= len && n <= len - off; }
};

}  // namespace

std::string table_path(int code) { return code >= 0 && code <= 3 ? kKinds[code].path : ""; }

int check_table(const Bytes& f, int code, std::string& why) {
    // The comma operator stores the reason and then returns the number, so why is set on every
    // failure and left alone on success.
    if (code < 0 || code > 3) return why = "no table for request code", 3;
    const Kind& k = kKinds[code];
    const uint64_t size = f.size();
    // The size test comes first: it guarantees the 80 header bytes that all the fixed reads below
    // need.
    if (size < 80 || w32(f, 0) != size) return why = "total length differs from the file", 1;
    uint32_t check = w32(f, 0);
    // XOR of every word except the one at 4, which holds the expected result and so cannot be part
    // of it.
    for (uint64_t at = 8; at + 4 <= size; at += 4) check ^= w32(f, at);
    if (size % 4 != 0 || check != w32(f, 4)) return why = "check word", 2;
    if (w32(f, 12) != static_cast<uint32_t>(code + 1)) return why = "table kind", 3;
    if (w32(f, 16) != k.magic) return why = "magic", 4;
    for (uint64_t at = 64; at < 80; ++at)
        if (f[at] != 0) return why = "reserved header bytes", 7;
    const Area entries{w32(f, 20), w32(f, 24)}, lists{w32(f, 32), w32(f, 36)},
        addrs{w32(f, 44), w32(f, 48)}, strings{w32(f, 56), w32(f, 60)};
    const uint64_t count = w32(f, 28);
    uint64_t next = 80;
    // Each area must start where the one before ended, the first at 80. Two 16-byte entries fill
    // 80 to 112, so the lists must start at 112.
    for (const Area& a : {entries, lists, addrs, strings}) {
        if (a.at != next || a.len % 4 != 0 || a.at + a.len > size)
            return why = "areas do not lie back to back inside the file", 5;
        next = a.at + a.len;
    }
    if (next != size || entries.len != count * k.size || lists.len != 4ull * w32(f, 40) ||
        addrs.len != 4ull * w32(f, 52))
        return why = "area lengths and counts disagree", 5;

    // A text: an offset into the string area whose NUL lies inside it.
    auto text = [&](uint32_t off, std::string* out) {
        // An offset equal to the area length is already outside; an offset that lands on a NUL is
        // a valid empty text.
        if (off >= strings.len) return false;
        const uint64_t from = strings.at + off;
        for (uint64_t i = from; i < strings.at + strings.len; ++i)
            if (f[i] == 0) {
                if (out) out->assign(f.begin() + from, f.begin() + i);
                return true;
            }
        return false;
    };
    auto names = [&](uint32_t list, uint32_t n) {
        if (list % 4 != 0 || !lists.holds(list, 4ull * n)) return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!text(w32(f, lists.at + list + 4ull * i), nullptr)) return false;
        return true;
    };
    auto addresses = [&](uint32_t off, uint32_t n) {
        // With no addresses the offset is not looked at at all, whereas names still checks the
        // offset of an empty list.
        return n == 0 || (off % 4 == 0 && addrs.holds(off, 4ull * n));
    };

    std::set<std::string> keys;
    for (uint64_t i = 0; i < count; ++i) {
        // Reads at fixed places within the entry stay inside the file because entries.len was
        // found equal to count * k.size.
        const uint64_t e = entries.at + i * k.size;
        std::string key;
        bool sound = true;
        uint8_t flag = 0;
        switch (code) {
            case 0:
                sound = w32(f, e + 12) == 1 && text(w32(f, e + 24), nullptr) &&
                        w16(f, e + 40) > 0 && names(w32(f, e + 28), w16(f, e + 40)) &&
                        addresses(w32(f, e + 32), w16(f, e + 42));
                flag = f[e + 44];
                // The key is the first eight bytes as they stand, zeros included; only node groups
                // (case 1) are keyed by a text.
                key.assign(f.begin() + e, f.begin() + e + 8);
                break;
            case 1:
                sound = text(w32(f, e), &key) && names(w32(f, e + 4), w16(f, e + 12));
                flag = f[e + 14];
                break;
            case 2:
                sound = w32(f, e + 12) == 3 && text(w32(f, e + 24), nullptr) &&
                        text(w32(f, e + 28), nullptr) && addresses(w32(f, e + 32), w16(f, e + 40));
                flag = f[e + 42];
                key.assign(f.begin() + e, f.begin() + e + 8);
                break;
            case 3:
                sound = w32(f, e + 12) == 4 && w16(f, e + 32) > 0 &&
                        names(w32(f, e + 24), w16(f, e + 32));
                flag = f[e + 34];
                key.assign(f.begin() + e, f.begin() + e + 8);
                break;
        }
        if (!sound) return why = "entry " + std::to_string(i) + " points outside its areas", 6;
        if (flag != 0) return why = "entry " + std::to_string(i) + " has its flag set", 7;
        if (!keys.insert(key).second)
            return why = "entry " + std::to_string(i) + " repeats a key", 10;
    }
    return 0;
}

}  // namespace fakehub
