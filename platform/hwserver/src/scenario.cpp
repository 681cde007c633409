/*
 * Builds the simulated frames from a scenario text and answers lookups in them. Each line is split
 * into a kind and key=value pairs, the pairs are taken out one by one, and whatever is left over
 * is an error. A line that hangs something on a BPA or a service processor must come after the
 * line that makes it, while cable ends are checked once the text is read. The last steps add the
 * boards and FRUs that imply each other and set the adapters' starting registers. The lookups hand
 * out pointers into the scenario's own lists, or null when nothing matches.
 */
#include "hwsim/scenario.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <tuple>

namespace hwsim {

namespace {

// The FRU a board line adds when its cage lists no type-F FRU.
constexpr uint8_t kBoardFruId = 0x90;
constexpr uint32_t kBoardFruLevel = 0x101;

// Splits "kind key=value key="quoted value" ..." into the kind and the pairs.
bool split_line(const std::string& line, std::string& kind, std::map<std::string, std::string>& kv,
                std::string& err) {
    // A comment or blank line succeeds with an empty kind, which parse() skips. A # starts a
    // comment only where a word could start; inside a value it is an ordinary character. When a
    // key is repeated, the last value stands.
    size_t i = 0;
    auto skip = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    skip();
    if (i < line.size() && line[i] == '#') return true;  // a comment line
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') kind += line[i++];
    for (;;) {
        skip();
        if (i >= line.size() || line[i] == '#') return true;
        size_t eq = line.find('=', i);
        if (eq == std::string::npos) {
            err = "expected key=value";
            return false;
        }
        std::string key = line.substr(i, eq - i), value;
        i = eq + 1;
        // A quoted value may hold spaces and #, and runs to the next quote; there is no escape for
        // a quote inside it.
        if (i < line.size() && line[i] == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos) {
                err = "unterminated quote";
                return false;
            }
            value = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') value += line[i++];
        }
        kv[key] = value;
    }
}

// A FRU the scenario implies: the BPA's own, a switch board's.
Fru plain_fru(uint8_t cage, uint8_t id, char type, uint32_t level) {
    Fru f;
    f.cage = cage;
    f.id = id;
    f.type = type;
    f.level = level;
    return f;
}

// Base 0 lets the text choose its base: "16", "0x10" and "020" are all 16. The whole text must be
// used up, so "12x" fails, as do empty text and a value over `max`. The conversion throws on text
// that is no number or does not fit, and the catch turns that into false. `out` is written on
// success only.
bool number(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty()) return false;
    try {
        size_t used = 0;
        unsigned long long v = std::stoull(s, &used, 0);
        if (used != s.size() || v > max) return false;
        out = v;
        return true;
    } catch (...) {
        return false;
    }
}

// Takes a line's values out of its map. Each value read is erased, so done() can tell an unknown
// key by its still being there; it has to be called after the last num() and text(). The map is
// held by reference and must outlive this object.
class Fields {
  public:
    explicit Fields(std::map<std::string, std::string>& kv) : kv_(kv) {}
    // An absent key leaves `out` alone, so the caller's default stands, and is an error only if
    // required. The upper limit comes from the type of `out`: with all bits set, a uint8_t allows
    // 255 and a uint32_t 0xFFFFFFFF. A larger value is refused, not cut.
    template <typename T>
    bool num(const char* key, T& out, bool required, std::string& err) {
        took_ = false;
        auto it = kv_.find(key);
        if (it == kv_.end()) {
            if (required) err = std::string("missing ") + key;
            return !required;
        }
        took_ = true;
        uint64_t v;
        if (!number(it->second, static_cast<uint64_t>(static_cast<T>(~T(0))), v)) {
            err = std::string("bad number for ") + key + ": " + it->second;
            return false;
        }
        out = static_cast<T>(v);
        kv_.erase(it);
        return true;
    }
    // Cannot fail; it returns true so that it can stand in the same chain of conditions as num().
    bool text(const char* key, std::string& out) {
        auto it = kv_.find(key);
        if (it == kv_.end()) return true;
        out = it->second;
        kv_.erase(it);
        return true;
    }
    // Names one leftover key, the first in alphabetical order, even if several are unknown.
    bool done(std::string& err) {
        if (kv_.empty()) return true;
        err = "unknown key " + kv_.begin()->first;
        return false;
    }

    // Whether the last num() found its key.
    bool took() const { return took_; }

  private:
    std::map<std::string, std::string>& kv_;
    bool took_ = false;
};

// Appends to `out`, so a caller that reuses a vector clears it first. Two digits make a byte:
// "0a1F" gives 0x0A and 0x1F. Empty text succeeds with nothing added; an odd length fails, and so
// does a character that is no hexadecimal digit, with the bytes before it already added.
bool hex_bytes(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        uint64_t b;
        if (!number("0x" + s.substr(i, 2), 0xFF, b)) return false;
        out.push_back(static_cast<uint8_t>(b));
    }
    return true;
}

// "TYPEMODL*SERIAL" into its two parts (8 and 7 characters at most).
bool split_mtms(const std::string& text, std::string& tm, std::string& se) {
    // Splits at the first star: "ABCD123*XY" gives "ABCD123" and "XY". The length limits matter to
    // the caller, which copies the parts to offsets 0 and 8 of a 15-byte image.
    size_t star = text.find('*');
    if (star == std::string::npos) return false;
    tm = text.substr(0, star);
    se = text.substr(star + 1);
    return tm.size() <= 8 && se.size() <= 7;
}

bool file_bytes(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// "A/B/C[/D]" into its numbers.
bool slashed(const std::string& s, std::vector<uint64_t>& out) {
    // An empty item between slashes fails, as in "1//2". Empty text succeeds with no numbers, so
    // callers check the count themselves.
    std::istringstream in(s);
    out.clear();
    for (std::string v; std::getline(in, v, '/');) {
        uint64_t n;
        if (!number(v, 0xFFFFFFFFu, n)) return false;
        out.push_back(n);
    }
    return true;
}

// A comma list of slashed items, each of `min` to `max` numbers.
bool slashed_list(const std::string& s, size_t min, size_t max,
                  std::vector<std::vector<uint64_t>>& out) {
    // Appends to `out`, and empty text gives no items. The items' ranges are left to the caller,
    // which knows what each number may be.
    std::istringstream in(s);
    for (std::string item; std::getline(in, item, ',');) {
        std::vector<uint64_t> v;
        if (!slashed(item, v) || v.size() < min || v.size() > max) return false;
        out.push_back(v);
    }
    return true;
}

// A board end is four numbers, frame, cage, chip and port. An adapter end is three, and its first,
// the service processor's vport, is kept in `frame`: "17/2/0" is vport 17, chip 2, port 0. Whoever
// reads `frame` has to look at `adapter` first.
bool cable_end(const std::string& s, bool adapter, CableEnd& e) {
    std::vector<uint64_t> v;
    if (!slashed(s, v) || v.size() != (adapter ? 3u : 4u)) return false;
    e.adapter = adapter;
    e.frame = static_cast<uint32_t>(v[0]);
    // k points at the chip: 1 for an adapter, 2 for a board once the cage has been taken.
    size_t k = 1;
    if (!adapter) {
        if (v[k] > 255) return false;
        e.cage = static_cast<uint8_t>(v[k++]);
    }
    if (v[k] > 7 || v[k + 1] > 7) return false;
    e.chip = static_cast<uint8_t>(v[k]);
    e.port = static_cast<uint8_t>(v[k + 1]);
    return true;
}

// A switch-board line: the DCA's answers and the chips' presets.
std::string parse_board(Fields& f, Scenario& s) {
    // Returns empty text on success, otherwise the reason, to which parse() adds the line number.
    // The board is built in a local and joins its BPA at the very end, so a refused line adds
    // nothing.
    std::string err;
    uint32_t vport = 0;
    SwitchBoard b;
    std::string risers, scratch, off, rx, leds, readings, engstat, i2c;
    std::array<uint64_t, 8> locid{}, diag{};
    std::array<bool, 8> has_locid{}, has_diag{};
    if (!f.num("bpa", vport, true, err) || !f.num("cage", b.cage, true, err) ||
        !f.num("type", b.type, false, err) || !f.num("power", b.power, false, err) ||
        !f.num("por", b.por, false, err) || !f.num("level", b.level, false, err) ||
        !f.num("jtagid", b.jtagid, false, err) || !f.text("risers", risers) ||
        !f.text("scratch", scratch) || !f.text("off", off) || !f.text("rx", rx) ||
        !f.text("leds", leds) || !f.text("readings", readings) || !f.text("engstat", engstat) ||
        !f.text("i2c", i2c))
        return err;
    // took() notes whether the key was there, since 0 is a value a scenario may set. When only
    // locid is given, v still holds it as diag is stored, but has_diag is false and that entry is
    // not used.
    for (int c = 0; c < 8; ++c) {
        const std::string l = "locid" + std::to_string(c), d = "diag" + std::to_string(c);
        uint32_t v = 0;
        if (!f.num(l.c_str(), v, false, err)) return err;
        has_locid[c] = f.took();
        locid[c] = v;
        if (!f.num(d.c_str(), v, false, err)) return err;
        has_diag[c] = f.took();
        diag[c] = v;
    }
    if (!f.done(err)) return err;
    if (b.type > 15) return "type is 0 to 15";
    Bpa* bpa = s.bpa_by_vport(vport);
    if (!bpa) return "board of an unknown bpa";
    if (bpa->board(b.cage)) return "a second board in the cage";
    std::vector<uint8_t> bytes;
    if (!risers.empty() && (!hex_bytes(risers, bytes) || bytes.size() != 16))
        return "risers is 16 hexadecimal bytes";
    // With no risers given, nothing is copied and the board keeps its default. The vector is then
    // cleared because hex_bytes() appends.
    std::copy(bytes.begin(), bytes.end(), b.risers.begin());
    bytes.clear();
    if (!scratch.empty() && (!hex_bytes(scratch, bytes) || bytes.size() != 32))
        return "scratch is 32 hexadecimal bytes";
    std::copy(bytes.begin(), bytes.end(), b.scratch.begin());
    // The engineering status: 54 bytes (version 4) or 104 (version 5);
    // the other version keeps its default.
    b.engstat4.assign(54, 0);
    // Byte 0 carries the version number. A given engstat replaces the whole block, this byte
    // included, and its length alone decides which of the two it replaces.
    b.engstat4[0] = 4;
    b.engstat5.assign(104, 0);
    b.engstat5[0] = 5;
    bytes.clear();
    if (!engstat.empty()) {
        if (!hex_bytes(engstat, bytes) || (bytes.size() != 54 && bytes.size() != 104))
            return "engstat is 54 or 104 hexadecimal bytes";
        (bytes.size() == 54 ? b.engstat4 : b.engstat5) = bytes;
    }
    bytes.clear();
    b.i2c.assign(106, 0);
    if (!i2c.empty()) {
        if (!hex_bytes(i2c, bytes) || bytes.size() != 106) return "i2c is 106 hexadecimal bytes";
        b.i2c = bytes;
    }
    std::vector<std::vector<uint64_t>> items;
    if (!slashed_list(off, 1, 2, items)) return "off is CHIP or CHIP/PORT, comma separated";
    for (const auto& v : items) {
        if (v[0] > 7 || (v.size() == 2 && v[1] > 7)) return "chip and port are 0 to 7";
        // Each chip has a mask with one bit per port: "3/5" sets 0x20 for chip 3, and "3" alone
        // sets all eight bits. Items are ORed, so several ports of a chip can be listed.
        b.off[v[0]] |= static_cast<uint8_t>(v.size() == 2 ? 1u << v[1] : 0xFFu);
    }
    items.clear();
    if (!slashed_list(rx, 3, 3, items)) return "rx is CHIP/PORT/HALF, comma separated";
    for (const auto& v : items) {
        if (v[0] > 7 || v[1] > 7 || v[2] > 0xFFFF) return "rx is CHIP/PORT/HALF, comma separated";
        b.rx[v[0]][v[1]] = static_cast<int32_t>(v[2]);
    }
    // LED names (the drawer's own LED is always there).
    if (!leds.empty()) {
        // Naming LEDs replaces the default set, so the drawer's own entry is put back first.
        b.leds = {{"", 0}};
        size_t at = 0;
        // The test includes the end of the text so that a trailing comma gives one more, empty
        // name, which is refused: "A," fails at position 2.
        while (at <= leds.size()) {
            size_t comma = leds.find(',', at);
            std::string name =
                leds.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (name.empty() || name.size() > 29) return "leds is NAME,... (1 to 29 characters)";
            b.leds[name] = 0;
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    // Readings: current 2, current 1, volts 2, volts 1, then 6 bytes of the
    // environmental block; default values made from the cage.
    b.current = {0x01000000u + b.cage, 0x02000000u + b.cage};
    b.volts = {0x03000000u + b.cage, 0x04000000u + b.cage};
    b.env = {0x05, 0x06, 0x07, 0x08, 0x09, b.cage};
    bytes.clear();
    if (!readings.empty()) {
        if (!hex_bytes(readings, bytes) || bytes.size() != 22)
            return "readings is 22 hexadecimal bytes";
        auto be = [&](size_t i) {
            return uint32_t(bytes[i]) << 24 | uint32_t(bytes[i + 1]) << 16 |
                   uint32_t(bytes[i + 2]) << 8 | bytes[i + 3];
        };
        // The text gives reading 2 before reading 1, while the arrays hold reading 1 first, so the
        // offsets are crossed: bytes 4 to 7 go to current[0] and bytes 0 to 3 to current[1]. The
        // volts follow likewise from bytes 8 to 15.
        b.current = {be(4), be(0)};
        b.volts = {be(12), be(8)};
        std::copy(bytes.begin() + 16, bytes.end(), b.env.begin());
    }
    for (int c = 0; c < 8; ++c) {
        // Registers are preset just for the keys the line gave, so that an absent key does not
        // write a zero.
        if (has_locid[c]) b.regs[c][0x34] = static_cast<uint32_t>(locid[c]);
        if (has_diag[c]) b.regs[c][0x30] = static_cast<uint32_t>(diag[c]);
    }
    bpa->boards.push_back(b);
    return "";
}

}  // namespace

const char* csp_state_name(CspState s) {
    switch (s) {
        case CspState::NotReady:
            return "notready";
        case CspState::Window:
            return "window";
        case CspState::Past:
            return "past";
        case CspState::Locked:
            return "locked";
    }
    return "?";
}

// Compares against csp_state_name(), so reading and printing share one set of words. A new state
// needs an entry in this list as well as a case there. `s` keeps its value when no name fits.
bool parse_csp_state(const std::string& name, CspState& s) {
    for (CspState v : {CspState::NotReady, CspState::Window, CspState::Past, CspState::Locked})
        if (name == csp_state_name(v)) {
            s = v;
            return true;
        }
    return false;
}

// The size in bytes of a stored table, or 0 for an id that has none; the table line uses that 0 to
// refuse an id. Table words are 8 bytes: the routes' 4 subtables of 1024 words come to 32768 bytes
// per adapter, for eight adapters.
size_t table_size(uint32_t id) {
    switch (id) {
        case kTableMpFlags:
            return 192;  // the valid words at 32, the flags up to 112 + 4 * 8 + 48 spare
        case kTableAdapterInit:
            return 32 + 8160;  // a 32-byte head, then 255 entries of 32 bytes
        case kTableScratchpad:
            return 64;  // one 8-byte row per adapter
        case kTableUcode:
            return 0x20000;  // the microcode image; its level text at 8 to 15
        case kTableRoutes:
            return 8 * 32768;  // per adapter four subtables of 1024 words
        case kTablePaths:
            return 8 * 8192;  // per adapter 1024 words
        default:
            return 0;
    }
}

// A delta id maps to the table it changes by dropping its bits from 15 up; other ids come back as
// they are.
uint32_t stored_table(uint32_t id) {
    return id == kTableRouteDelta || id == kTablePathDelta ? id & 0x7FFFu : id;
}

// Tries the single addresses, then the SMA registers, then the two blocks. The mask leaves out
// bits 4 to 7, which number the register within its block: 0x2E0A0 becomes 0x2E000 and is known,
// while 0x2E0A4 becomes 0x2E004 and is not.
bool adapter_register_known(uint32_t addr) {
    static constexpr uint32_t kSingles[] = {0x20000, 0x21000, 0x21010, 0x21030,  0x21040,  0x21050,
                                            0x23000, 0x23030, 0x2B000, 0x225000, 0x225010, 0x6050,
                                            0x28840, 0x28850, 0x28860, 0x28870};
    for (uint32_t a : kSingles)
        if (a == addr) return true;
    if (sma_register_known(addr)) return true;
    // 0x2E0x0 and 0x2F0x0: sixteen registers each, 0x10 apart.
    return (addr & 0xFFF0F) == 0x2E000 || (addr & 0xFFF0F) == 0x2F000;
}

Adapter* Csp::adapter(unsigned chip) {
    for (auto& a : adapters)
        if (a.chip == chip) return &a;
    return nullptr;
}

const Adapter* Csp::adapter(unsigned chip) const {
    for (const auto& a : adapters)
        if (a.chip == chip) return &a;
    return nullptr;
}

// Frame 5, cage 3 and chip 2 give 0x01005302. The masks keep each number inside its field, so a
// frame above 0xFFF or a cage above 15 loses its upper bits.
uint32_t Scenario::adapter_location(const Csp& c, unsigned chip) {
    // The location word as an adapter holds it: type SMA, the frame, the
    // low four bits of the cage at bits 8 to 11, the chip.
    return uint32_t(1) << 24 | uint32_t(c.frame & 0xFFF) << 12 | uint32_t(c.cage & 0xF) << 8 |
           (chip & 0xF);
}

bool Scenario::adapter_cabled(const Csp& c, unsigned chip) const {
    // Builds the end just as a cable's adapter= does, with the vport in the frame field and port
    // 0, so that far_end() can find it. The far end itself is not used.
    CableEnd e{true, c.vport, 0, static_cast<uint8_t>(chip), 0}, far;
    return far_end(e, far);
}

// Partners differ in the lowest bit of the chip number: 0 with 1, 6 with 7. Both have to be listed
// and functional.
bool Scenario::partner_present(const Csp& c, unsigned chip) {
    const Adapter* a = c.adapter(chip);
    const Adapter* p = c.adapter(chip ^ 1u);
    return a != nullptr && p != nullptr && a->functional && p->functional;
}

// Needs the cables and all adapters in place, as both decide the enable bits. emplace() leaves a
// register that already has a value as it is.
void Scenario::reset_adapter_registers() {
    constexpr uint64_t kEnables = uint64_t(3) << 57;  // link and port enable
    constexpr uint64_t kNoPhysid = uint64_t(0xFFF) << 48;
    for (Csp& c : csps)
        for (Adapter& a : c.adapters) {
            // The location word sits at bit 20 and up, clear of the enable bits 57 and 58. For
            // location 0x01005302 an enabled register reads 0x0600100530200000.
            const uint64_t loc = uint64_t(adapter_location(c, a.chip)) << 20;
            a.regs.emplace(0x23000, loc | (adapter_cabled(c, a.chip) ? kEnables : 0));
            a.regs.emplace(0x23030, loc | (partner_present(c, a.chip) ? kEnables : 0));
            a.regs.emplace(0x2B000, kNoPhysid);
        }
}

SwitchBoard* Bpa::board(uint8_t cage) {
    for (auto& b : boards)
        if (b.cage == cage) return &b;
    return nullptr;
}

// A listed FRU 0x80 of cage 255 takes the place of the built-in BPC. That address therefore gives
// a FRU on any BPA, and callers rely on it without a null check.
Fru* Bpa::fru(uint8_t cage, uint8_t id) {
    for (auto& f : frus)
        if (f.cage == cage && f.id == id) return &f;
    return cage == 255 && id == 0x80 ? &bpc : nullptr;
}

Fru* Bpa::fru_at_port(uint8_t cage, uint8_t port) {
    for (auto& f : frus)
        if (f.cage == cage && fru_port(f) == port) return &f;
    // The built-in BPC answers at its port only while no listed FRU 0x80 stands in for it, which
    // the fru() lookup tells.
    if (cage == 255 && fru_port(bpc) == port && fru(255, 0x80) == &bpc) return &bpc;
    return nullptr;
}

// A port from the scenario wins. Without one, the BPC is at port 0 and any other FRU at the port
// equal to its id, so FRU 0x90 is at 0x90.
uint8_t fru_port(const Fru& f) {
    return static_cast<uint8_t>(f.port >= 0 ? f.port : f.id == 0x80 ? 0 : f.id);
}

// Without a code of its own a FRU answers its type letter, so 'F' gives 0x46. The cast through
// uint8_t keeps a char above 127 from being sign-extended into the high byte.
uint16_t fru_code(const Fru& f) { return f.has_code ? f.code : static_cast<uint8_t>(f.type); }

// A frame may have more than one BPA, so the search goes on until one of them holds the cage's
// board. `bpa` may be null, and is written only when a board is found.
SwitchBoard* Scenario::board_at(uint32_t frame, uint8_t cage, Bpa** bpa) {
    for (auto& b : bpas)
        if (b.frame == frame)
            if (SwitchBoard* sb = b.board(cage)) {
                if (bpa) *bpa = &b;
                return sb;
            }
    return nullptr;
}

// Ports 4 to 7 of a board chip are on-board links between chips 0 to 3 and chips 4 to 7, worked
// out without any cable. Chip 1 port 6 leads to chip 6 port 5, and from there the second branch
// leads back to chip 1 port 6. Frame and cage stay the same, so they are copied first.
bool Scenario::far_end(const CableEnd& e, CableEnd& far) const {
    if (!e.adapter && e.port >= 4) {
        far = e;
        if (e.chip < 4) {
            far.chip = static_cast<uint8_t>(e.port);
            far.port = static_cast<uint8_t>(e.chip + 4);
        } else {
            far.chip = static_cast<uint8_t>(e.port - 4);
            far.port = e.chip;
        }
        return true;
    }
    // A cable is stored once but found from either end. `far` is left alone when the port has
    // none.
    for (const Cable& c : cables) {
        if (c.a == e) return far = c.b, true;
        if (c.b == e) return far = c.a, true;
    }
    return false;
}

Bpa* Scenario::bpa_by_vport(uint32_t vport) {
    for (auto& b : bpas)
        if (b.vport == vport) return &b;
    return nullptr;
}

// Two BPAs belong together when they have the same frame number and equal MTMS images in their
// EEPROMs. A BPA without that image has no siblings, even in a shared frame.
std::vector<Bpa*> Scenario::siblings(const Bpa& b) {
    std::vector<Bpa*> out;
    const auto mine = b.eeproms.find(255 << 8 | 1);
    if (mine == b.eeproms.end()) return out;
    for (auto& o : bpas) {
        if (&o == &b || o.frame != b.frame) continue;
        const auto theirs = o.eeproms.find(255 << 8 | 1);
        if (theirs != o.eeproms.end() && theirs->second == mine->second) out.push_back(&o);
    }
    return out;
}

Csp* Scenario::csp_by_vport(uint32_t vport) {
    for (auto& c : csps)
        if (c.vport == vport) return &c;
    return nullptr;
}

// Stops at the first bad line and gives no scenario, with the reason and the line number in
// `error` if the caller passed one.
std::optional<Scenario> Scenario::parse(std::istream& in, std::string* error) {
    Scenario s;
    std::string line, err;
    int n = 0;
    auto fail = [&](const std::string& what) {
        if (error) *error = "line " + std::to_string(n) + ": " + what;
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        ++n;
        std::string kind;
        std::map<std::string, std::string> kv;
        if (!split_line(line, kind, kv, err)) return fail(err);
        if (kind.empty() || kind[0] == '#') continue;
        Fields f(kv);
        if (kind == "bpa") {
            Bpa b;
            std::string mt, env1, env2, side;
            uint32_t vpd = 0, bootmode = 0;
            if (!f.num("vport", b.vport, true, err) || !f.num("frame", b.frame, true, err) ||
                !f.num("level", b.level, false, err) || !f.text("mtms", mt) ||
                !f.num("iostatus", b.iostatus, false, err) || !f.text("env1", env1) ||
                !f.text("env2", env2) || !f.num("vpd", vpd, false, err) || !f.text("side", side) ||
                !f.num("bpastate", b.state, false, err) ||
                !f.num("bootmode", bootmode, false, err) || !f.done(err))
                return fail(err);
            b.vpd = vpd != 0;
            b.bootmode = bootmode != 0;
            uint64_t bits = 0;
            if (side == "A")
                b.side = 0x01;
            else if (side == "B")
                b.side = 0x02;
            else if (!side.empty() && number(side, 0xFF, bits))
                b.side = static_cast<uint8_t>(bits);
            else if (!side.empty())
                return fail("side is A, B or the side byte");
            // Made after the fields are read, since the BPC takes the BPA's level.
            b.bpc = plain_fru(255, 0x80, 'P', b.level);
            // BPAs and service processors share one range of vports, so both lists are searched.
            if (s.bpa_by_vport(b.vport) || s.csp_by_vport(b.vport)) return fail("vport in use");
            if (!mt.empty()) {
                std::string tm, se;
                if (!split_mtms(mt, tm, se)) return fail("mtms is TYPEMODL*SERIAL");
                // The type and model start at byte 0 and the serial at byte 8; shorter texts leave
                // zeros behind them. siblings() compares these images whole.
                std::vector<uint8_t> image(15, 0);
                std::copy(tm.begin(), tm.end(), image.begin());
                std::copy(se.begin(), se.end(), image.begin() + 8);
                b.eeproms[255 << 8 | 1] = image;
            }
            // Each text replaces its default block in full and must have exactly 17 or 12 bytes;
            // an absent one keeps the default.
            for (auto [text, out, n] :
                 {std::tuple{&env1, &b.env1, size_t(17)}, std::tuple{&env2, &b.env2, size_t(12)}}) {
                if (text->empty()) continue;
                out->clear();
                if (!hex_bytes(*text, *out) || out->size() != n) return fail("bad environmentals");
            }
            s.bpas.push_back(b);
        } else if (kind == "fru") {
            uint32_t vport = 0;
            Fru fr;
            std::string type;
            std::string eeprom, image, kind_name;
            uint8_t port = 0, redundant = 1;
            if (!f.num("bpa", vport, true, err) || !f.num("cage", fr.cage, true, err) ||
                !f.num("id", fr.id, true, err) || !f.text("type", type) ||
                !f.num("level", fr.level, false, err) || !f.text("eeprom", eeprom) ||
                !f.text("image", image) || !f.num("code", fr.code, false, err))
                return fail(err);
            // took() speaks of the latest num() alone, so `code` must stay the last number read in
            // the chain above, and `port` is read in a call of its own.
            fr.has_code = f.took();
            if (!f.num("port", port, false, err)) return fail(err);
            if (f.took()) fr.port = port;
            if (!f.text("feprom", kind_name) || !f.num("redundant", redundant, false, err) ||
                !f.num("bitdelay", fr.bitdelay_ms, false, err) ||
                !f.num("dsplimit", fr.dsplimit, false, err) || !f.done(err))
                return fail(err);
            if (type.size() > 1 || (type.empty() && !fr.has_code))
                return fail("type is one letter");
            // The type may be left out if a code is given, and is then the code's low byte: 0x0146
            // makes type 'F'.
            fr.type = type.empty() ? static_cast<char>(fr.code & 0xFF) : type[0];
            fr.redundant = redundant != 0;
            if (kind_name == "dual")
                fr.kind = FepromKind::Dual;
            else if (kind_name == "dsp")
                fr.kind = FepromKind::Dsp;
            else if (!kind_name.empty() && kind_name != "single")
                return fail("feprom is single, dual or dsp");
            if (fr.bitdelay_ms > 600000) return fail("bitdelay is 600000 at most");
            Bpa* b = s.bpa_by_vport(vport);
            if (!b) return fail("fru of an unknown bpa");
            std::vector<uint8_t> bytes;
            if (!eeprom.empty() && !hex_bytes(eeprom, bytes)) return fail("bad eeprom bytes");
            // Reading a file replaces the bytes, so image= wins when eeprom= is given too.
            if (!image.empty() && !file_bytes(image, bytes)) return fail("cannot read " + image);
            // An entry is made only if one of the keys was given, so a FRU without an EEPROM stays
            // apart from one with contents. For FRU 1 of cage 255 this replaces the image from the
            // BPA's mtms.
            if (!eeprom.empty() || !image.empty())
                b->eeproms[uint16_t(fr.cage << 8 | fr.id)] = bytes;
            // FRU 1 of cage 255 only carries the frame's EEPROM.
            if (!(fr.cage == 255 && fr.id == 1)) b->frus.push_back(fr);
        } else if (kind == "cage") {
            uint32_t vport = 0;
            CageInfo c;
            std::string mt, raw;
            if (!f.num("bpa", vport, true, err) || !f.num("type", c.type, true, err) ||
                !f.text("mtms", mt) || !f.text("raw", raw) ||
                !f.num("power", c.power, false, err) || !f.num("owner", c.owner, false, err) ||
                !f.done(err))
                return fail(err);
            // The mtms text is taken as plain characters, and raw bytes are appended to it; the
            // limit of 16 is for both together, the room in the cage's field.
            std::vector<uint8_t> bytes(mt.begin(), mt.end());
            if (!raw.empty() && !hex_bytes(raw, bytes)) return fail("bad raw bytes");
            if (bytes.size() > 16) return fail("cage mtms is 16 bytes at most");
            std::copy(bytes.begin(), bytes.end(), c.mtms);
            Bpa* b = s.bpa_by_vport(vport);
            if (!b) return fail("cage of an unknown bpa");
            b->cages.push_back(c);
        } else if (kind == "console") {
            Console c;
            std::string ip, mt, bpas;
            if (!f.text("ip", ip) || !f.text("mtms", mt) || !f.text("bpas", bpas) || !f.done(err))
                return fail(err);
            unsigned a[4];
            char tail;
            // The extra %c catches text after the fourth number: it raises the count to 5, and the
            // line is refused.
            if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4 ||
                a[0] > 255 || a[1] > 255 || a[2] > 255 || a[3] > 255)
                return fail("ip is A.B.C.D");
            for (int i = 0; i < 4; ++i) c.ip[i] = static_cast<uint8_t>(a[i]);
            if (!mt.empty() && !split_mtms(mt, c.tm, c.se)) return fail("mtms is TYPEMODL*SERIAL");
            std::istringstream list(bpas);
            for (std::string v; std::getline(list, v, ',');) {
                uint64_t n;
                if (!number(v, 0xFFFFFFFFu, n)) return fail("bad bpa vport " + v);
                c.bpas.push_back(static_cast<uint32_t>(n));
            }
            s.consoles.push_back(c);
        } else if (kind == "csp") {
            Csp c;
            std::string state;
            if (!f.num("vport", c.vport, true, err) || !f.num("frame", c.frame, true, err) ||
                !f.num("cage", c.cage, false, err) || !f.text("state", state) ||
                !f.text("ucode", c.ucode) || !f.text("mtms", c.mtms) ||
                !f.text("serial", c.serial) || !f.text("loccode", c.loccode) ||
                !f.text("firmware", c.firmware) || !f.num("events", c.events, false, err) ||
                !f.num("handler", c.handler, false, err) ||
                !f.num("pollfreq", c.pollfreq, false, err) ||
                !f.num("polltimeout", c.polltimeout, false, err) ||
                !f.num("pollstat", c.pollstat, false, err) || !f.text("vytname", c.vytname) ||
                !f.done(err))
                return fail(err);
            if (c.mtms.size() > 8 || c.serial.size() > 7) return fail("mtms or serial too long");
            // The level text has to fit bytes 8 to 15 of the microcode table, where it is copied
            // below.
            if (c.ucode.size() > 8) return fail("ucode is 8 characters at most");
            if (!state.empty() && !parse_csp_state(state, c.state))
                return fail("state is notready, window, past or locked");
            if (s.bpa_by_vport(c.vport) || s.csp_by_vport(c.vport)) return fail("vport in use");
            // All the stored tables exist from the start, zeroed and at full size, so table lines
            // only overwrite parts of them.
            for (uint32_t id : {kTableMpFlags, kTableAdapterInit, kTableScratchpad, kTableUcode,
                                kTableRoutes, kTablePaths})
                c.tables[id].assign(table_size(id), 0);
            std::copy(c.ucode.begin(), c.ucode.end(), c.tables[kTableUcode].begin() + 8);
            s.csps.push_back(c);
        } else if (kind == "adapter") {
            uint32_t vport = 0;
            Adapter a;
            uint8_t functional = 1;
            if (!f.num("csp", vport, true, err) || !f.num("chip", a.chip, true, err) ||
                !f.num("functional", functional, false, err) ||
                !f.num("chipid", a.chipid, false, err))
                return fail(err);
            // Values pass through a local, and took() guards the store, so an absent key leaves
            // the adapter's default instead of a 0.
            for (auto [key, out] : {std::pair{"mac0a", &a.mac0a},
                                    {"mac0b", &a.mac0b},
                                    {"mac0status", &a.mac0status},
                                    {"mac1a", &a.mac1a},
                                    {"mac1b", &a.mac1b},
                                    {"mac1status", &a.mac1status}}) {
                uint64_t v = 0;
                if (!f.num(key, v, false, err)) return fail(err);
                if (f.took()) *out = v;
            }
            for (auto [key, out] : {std::pair{"link0status", &a.link0status},
                                    {"link1status", &a.link1status},
                                    {"physid", &a.physid}}) {
                uint32_t v = 0;
                if (!f.num(key, v, false, err)) return fail(err);
                if (f.took()) *out = v;
            }
            if (!f.done(err)) return fail(err);
            if (a.chip > 7) return fail("chip is 0 to 7");
            a.functional = functional != 0;
            Csp* c = s.csp_by_vport(vport);
            if (!c) return fail("adapter of an unknown csp");
            if (c->adapter(a.chip)) return fail("a second adapter of the chip");
            c->adapters.push_back(a);
        } else if (kind == "table") {
            uint32_t vport = 0, id = 0, offset = 0;
            std::string data;
            if (!f.num("csp", vport, true, err) || !f.num("id", id, true, err) ||
                !f.num("offset", offset, false, err) || !f.text("data", data) || !f.done(err))
                return fail(err);
            Csp* c = s.csp_by_vport(vport);
            if (!c) return fail("table of an unknown csp");
            if (table_size(id) == 0) return fail("id is 3 to 8");
            std::vector<uint8_t> bytes;
            if (!hex_bytes(data, bytes)) return fail("data is hexadecimal bytes");
            auto& t = c->tables[id];
            // The offset is tested first so that the subtraction cannot wrap below zero. In a
            // table of 192 bytes, offset 190 has room for 2 bytes and not for 3.
            if (offset > t.size() || bytes.size() > t.size() - offset)
                return fail("data passes the end of the table");
            std::copy(bytes.begin(), bytes.end(), t.begin() + offset);
        } else if (kind == "board") {
            std::string why = parse_board(f, s);
            if (!why.empty()) return fail(why);
        } else if (kind == "cable") {
            std::string from, to, adapter;
            if (!f.text("from", from) || !f.text("to", to) || !f.text("adapter", adapter) ||
                !f.done(err))
                return fail(err);
            Cable c;
            if (!cable_end(from, false, c.a)) return fail("from is FRAME/CAGE/CHIP/PORT");
            // The two are equal when both are given or both are missing; exactly one is wanted.
            if (to.empty() == adapter.empty()) return fail("a cable goes to= or adapter=");
            if (!to.empty() && !cable_end(to, false, c.b))
                return fail("to is FRAME/CAGE/CHIP/PORT");
            if (!adapter.empty() && !cable_end(adapter, true, c.b))
                return fail("adapter is CSP-VPORT/CHIP/PORT");
            // Port 1 of an adapter is its on-board link to the partner.
            if (c.b.adapter && c.b.port != 0) return fail("an adapter is cabled at port 0");
            for (const CableEnd* e : {&c.a, &c.b}) {
                // This test has to precede far_end(), which finds an end for every on-board port
                // and would report it as cabled twice.
                if (!e->adapter && e->port >= 4) return fail("ports 4 to 7 are on-board links");
                CableEnd other;
                if (s.far_end(*e, other)) return fail("port cabled twice");
            }
            s.cables.push_back(c);
        } else {
            return fail("unknown kind " + kind);
        }
    }
    // Every switch board has its FRU and every type-F FRU its board.
    for (Bpa& b : s.bpas) {
        // Each loop adds to the list it is not walking, so the iteration stays valid. This has to
        // come before the cable check, because a cable may end at a board made here from its FRU.
        for (const SwitchBoard& sb : b.boards) {
            bool listed = false;
            for (const Fru& fr : b.frus) listed |= fr.cage == sb.cage && fr.type == 'F';
            if (!listed) b.frus.push_back(plain_fru(sb.cage, kBoardFruId, 'F', kBoardFruLevel));
        }
        for (const Fru& fr : b.frus)
            if (fr.type == 'F' && !b.board(fr.cage)) {
                SwitchBoard sb;
                sb.cage = fr.cage;
                b.boards.push_back(sb);
            }
    }
    // Checked after the whole text, so a cable line may come before the lines of its ends. The
    // message has no line number, as the line is long past.
    for (const Cable& c : s.cables)
        for (const CableEnd* e : {&c.a, &c.b})
            if (e->adapter ? s.csp_by_vport(e->frame) == nullptr
                           : s.board_at(e->frame, e->cage) == nullptr) {
                if (error)
                    *error = "a cable to " + std::to_string(e->frame) + "/" +
                             std::to_string(e->cage) + ": no such " +
                             (e->adapter ? "service processor" : "board");
                return std::nullopt;
            }
    // Comes last because the register values depend on every cable and adapter.
    s.reset_adapter_registers();
    return s;
}

// A file that does not open gives an error that names the path; errors inside it come from parse()
// with their line.
std::optional<Scenario> Scenario::load(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot open " + path;
        return std::nullopt;
    }
    return parse(in, error);
}

}  // namespace hwsim
