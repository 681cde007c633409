// The adapters' error logic behind the service processors: error-report
// registers (written AND-wise) and their mask registers, the alerts an
// error sends, the partitions' status registers an adapter reset reads and
// clears, the reset and dump requests, and the saved SMA error files.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "hwsim/simulator.h"

namespace hwsim {

namespace {

// An error group's number and the address its registers are laid out from. A register is the base
// plus the offset of the attention, so a recoverable error of group 16 lands in 0x9F060 and is
// masked by 0x9F020.
struct Group {
    unsigned group;
    uint32_t base;
};
// is_report, is_mask and the smaerr command all search this table, so a group added here becomes
// known to the three at once.
constexpr Group kGroups[] = {{16, 0x9F000}, {32, 0xB3000}, {48, 0xB7000},   {64, 0xC3000},
                             {80, 0x2D000}, {96, 0x2E000}, {160, 0x22C000}, {176, 0x22D000},
                             {192, 0xE000}, {208, 0x2F000}};

// A partition's status registers start at kIsrBase plus the partition number times kIsrLpar and
// repeat every kIsrChip bytes.
constexpr uint32_t kIsrBase = 0x10000, kIsrLpar = 0x1000, kIsrChip = 0x80;
constexpr uint32_t kRouteErr = 0x28830;
// These bit positions count from the low end of the word, while the bit given to smaerr counts
// from the high end.
constexpr uint64_t kEnabled = 1ull << 63, kSafe = 1ull << 56, kAvailable = 1ull << 50;
// Open, read and close turn down ids below this one. A request too short to hold an id reads as 0
// and is turned down the same way.
constexpr uint32_t kFirstFile = 0xE0000000u;
// Cap on the file bytes in one read reply; a longer file has to be fetched with several reads at
// rising offsets.
constexpr size_t kReadMax = 1388;
// Cap on the ids in one list reply. The count travels in a single byte, so this must not go above
// 255.
constexpr size_t kMaxIds = 63;

// Packs the three parts into one value to switch on: key(1, 8, 0x28) is 0x10828. Resource and
// opcode must stay below 256, or they would run into the part above them.
constexpr uint32_t key(uint32_t command, uint32_t resource, uint32_t opcode) {
    return command << 16 | resource << 8 | opcode;
}
constexpr uint32_t kListFiles = key(1, 8, 0x28);
constexpr uint32_t kOpenRead = key(1, 8, 0x1B);
constexpr uint32_t kRead = key(1, 8, 0x19);
constexpr uint32_t kClose = key(6, 8, 0x1B);
constexpr uint32_t kResetSma = key(6, 7, 0x16);
constexpr uint32_t kMpFatalDump = key(6, 7, 0x21);

// This table and kSmaId are both indexed by chip and must keep the same order: chip 2 is device 6
// and SMA id 0x76.
constexpr uint32_t kChipToDev[8] = {2, 3, 6, 7, 8, 9, 12, 13};
constexpr uint32_t kSmaId[8] = {0x72, 0x73, 0x76, 0x77, 0x78, 0x79, 0x7C, 0x7D};

// Searches the table backwards, from device to chip: 12 gives 6. An unknown device gives -1, which
// must be tested before it is used as an index.
int dev_chip(uint32_t dev) {
    for (int c = 0; c < 8; ++c)
        if (kChipToDev[c] == dev) return c;
    return -1;
}

// A word that does not fit entirely inside the buffer reads as 0, so the request handlers need no
// length check of their own for it.
uint32_t be32(const std::vector<uint8_t>& v, size_t at) {
    return at + 4 <= v.size() ? get_be32(v, at) : 0;
}

// Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. The whole text has to be
// consumed, so "12z" fails, and text without digits or out of range fails through the exception.
bool num(const std::string& s, uint64_t& v) {
    try {
        size_t used = 0;
        v = std::stoull(s, &used, 0);
        return used == s.size();
    } catch (...) {
        return false;
    }
}

// Appends one byte per pair of digits, so "0a1B" adds 0x0A and 0x1B. An odd length fails before
// anything is added; a bad pair leaves the bytes before it in the output.
bool hex_bytes(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        uint64_t b;
        if (!num("0x" + s.substr(i, 2), b)) return false;
        out.push_back(static_cast<uint8_t>(b));
    }
    return true;
}

// The register of a group and attention: 0x50 checkstop, 0x60 recoverable,
// 0x70 any other; its mask register lies 0x40 below.
bool is_report(uint32_t addr) {
    for (const auto& g : kGroups)
        for (uint32_t off : {0x50u, 0x60u, 0x70u})
            if (addr == g.base + off) return true;
    return false;
}
bool is_mask(uint32_t addr) {
    for (const auto& g : kGroups)
        for (uint32_t off : {0x10u, 0x20u, 0x30u})
            if (addr == g.base + off) return true;
    return false;
}
// Sets the partition only when the address matches: 0x13100 is partition 3, with a rest of 0x100,
// slot 2 of 0 to 7. The slot is checked but not handed back; sma_scom gets its chip from the
// caller.
bool isr_of(uint32_t addr, unsigned& lpar) {
    if (addr < kIsrBase || addr >= kIsrBase + 16 * kIsrLpar) return false;
    const uint32_t rest = (addr - kIsrBase) % kIsrLpar;
    if (rest % kIsrChip != 0 || rest / kIsrChip > 7) return false;
    lpar = (addr - kIsrBase) / kIsrLpar;
    return true;
}

// A saved record from its alert code on (the read reply's data after its
// 12-byte head): code, a byte, data size, CSP info, a byte, SMA id, PRD
// chip, PRD signature, file id, time of day, a word, capture entries.
std::vector<uint8_t> make_record(uint8_t code, uint8_t cspinfo, uint32_t smaid, uint32_t sig,
                                 uint32_t file, uint64_t tod, uint64_t capture) {
    // Each field sits 11 bytes before its place in the packet do_sma_alert builds (the SMA id is
    // at 5 here and at 16 there), so the two layouts have to change together. The PRD chip at 9
    // and the word at 29 stay zero.
    std::vector<uint8_t> r(31, 0);
    r[0] = code;
    // The same value as the alert's default data size, not the length of this record, which comes
    // to 31 + 10 + 234 = 275 bytes.
    r[2] = 44;
    r[3] = cspinfo;
    put_be32(r, 5, smaid);
    put_be32(r, 13, sig);
    put_be32(r, 17, file);
    put_be64(r, 21, tod);
    // One 8-byte capture entry (id 0x10), then entries without a value.
    r.push_back(0x10);
    r.push_back(8);
    r.resize(r.size() + 8);
    put_be64(r, r.size() - 8, capture);
    r.resize(r.size() + 2 + 4 * 58, 0);
    return r;
}

}  // namespace

bool sma_register_known(uint32_t addr) {
    unsigned lpar;
    return is_report(addr) || is_mask(addr) || isr_of(addr, lpar) || addr == kRouteErr;
}

// Handles a register access if it has a special rule here and returns true; false leaves the
// access to the caller. Command 0 reads, 1 writes and 2 writes only the bits set in the mask. A
// partition's status is worked out afresh from its LparState on each access, not taken from the
// register.
bool Simulator::sma_scom(Csp& c, unsigned chip, uint8_t cmd, uint32_t addr, uint64_t value,
                         uint64_t mask, uint64_t& reg) {
    unsigned lpar = 0;
    // Chip indexes the per-chip tables below, which the commands fill for 0 to 7 only.
    if (chip > 7) return false;
    if (isr_of(addr, lpar)) {
        LparState& l = c.sma.lpars[chip][lpar];
        // Counted before the comparison below and even while the partition is disabled: with
        // safe_after 3, the third read is the first to show bit 56.
        if (cmd == 0) ++l.reads;
        uint64_t v = 0;
        if (l.enabled) {
            v |= kEnabled;
            if (!l.safe_cleared && l.safe_after >= 0 && l.reads >= l.safe_after) v |= kSafe;
            // The count of full resets is raised by kResetSma, so this bit shows up once the chip
            // has been reset avail_after times.
            if (c.sma.full_resets[chip] >= l.avail_after) v |= kAvailable;
        }
        if (cmd == 1 || cmd == 2) {
            const uint64_t w = cmd == 1 ? value : (v & ~mask) | (value & mask);
            // Bits 63 and 50 belong to the partition; the write clears bit 56.
            if ((w & kSafe) == 0) l.safe_cleared = true;
            if ((w & kSafe) == 0) v &= ~kSafe;
        }
        reg = v;
        return true;
    }
    // Only the plain write is special. With 0xC in the register, writing 0x7 leaves 0x4, so a
    // write can never set a bit.
    if (is_report(addr) && cmd == 1) {
        // Written AND-wise: a 0 clears its bit, a 1 leaves it.
        reg &= value;
        return true;
    }
    return false;
}

// Answers the requests for saved files, resets and dumps. False means the command is not one of
// these or the file id is below the valid range; true means it was answered, with status changed
// only when the file is not found.
bool Simulator::answer_sma(Csp& c, uint32_t cmd, const std::vector<uint8_t>& in, uint8_t& status,
                           std::vector<uint8_t>& data) {
    // Looks through the fatal list, then the nonfatal one, and also reports which list held the
    // file, since close needs it to erase. The pointer is good only until that list changes.
    auto find = [&](uint32_t id, std::vector<SmaFile>*& list) -> SmaFile* {
        for (auto* l : {&c.sma.fatal, &c.sma.nonfatal})
            for (auto& f : *l)
                if (f.id == id) {
                    list = l;
                    return &f;
                }
        return nullptr;
    };
    const uint32_t id = be32(in, 0);
    std::vector<SmaFile>* list = nullptr;
    switch (cmd) {
        case kListFiles: {
            // Only a first byte of 1 selects the fatal list; anything else, an empty request
            // included, gets the nonfatal one.
            const auto& l = (!in.empty() && in[0] == 1) ? c.sma.fatal : c.sma.nonfatal;
            const size_t n = std::min(l.size(), kMaxIds);
            data.assign(4, 0);
            data[1] = static_cast<uint8_t>(n);
            for (size_t i = 0; i < n; ++i) {
                data.resize(data.size() + 4);
                put_be32(data, 4 + 4 * i, l[i].id);
            }
            return true;
        }
        case kOpenRead: {
            if (id < kFirstFile) return false;
            SmaFile* f = find(id, list);
            if (f == nullptr) {
                status = 2;
                return true;
            }
            // Open keeps no state: it just reports the size, and read and close work without it.
            data.assign(8, 0);
            put_be32(data, 0, id);
            put_be32(data, 4, static_cast<uint32_t>(f->bytes.size()));
            return true;
        }
        case kRead: {
            if (id < kFirstFile) return false;
            SmaFile* f = find(id, list);
            if (f == nullptr) {
                status = 4;
                return true;
            }
            const uint32_t off = be32(in, 4), count = be32(in, 8);
            // Clamping the offset first keeps the subtraction below from wrapping. Reading 1000
            // bytes at 200 of a 275-byte file gives 75; an offset past the end gives a reply with
            // no file bytes.
            const size_t from = std::min<size_t>(off, f->bytes.size());
            const size_t n = std::min<size_t>({count, f->bytes.size() - from, kReadMax});
            data.assign(12, 0);
            put_be32(data, 0, id);
            put_be32(data, 4, off);
            put_be32(data, 8, static_cast<uint32_t>(n));
            data.insert(data.end(), f->bytes.begin() + static_cast<long>(from),
                        f->bytes.begin() + static_cast<long>(from + n));
            return true;
        }
        case kClose: {
            if (id < kFirstFile) return false;
            const uint8_t mode = in.size() > 4 ? in[4] : 0;
            SmaFile* f = find(id, list);
            if (f == nullptr) {
                status = 4;
                return true;
            }
            // Flag 0x80 takes the file off its list.
            if (mode & 0x80) list->erase(list->begin() + (f - list->data()));
            data.assign(4, 0);
            put_be32(data, 0, id);
            data.push_back(mode);
            data.push_back(0);
            return true;
        }
        case kResetSma: {
            const int chip = dev_chip(be32(in, 4));
            const unsigned mode = in.size() > 8 ? in[8] : 0;
            c.sma.requests.push_back("ResetSma chip=" + std::to_string(chip) +
                                     " mode=" + std::to_string(mode));
            // Only mode 0 counts as a full reset and moves the partitions towards kAvailable. An
            // unknown device is still logged, as chip=-1, but must not index the array.
            if (chip >= 0 && mode == 0) ++c.sma.full_resets[chip];
            return true;
        }
        case kMpFatalDump: {
            const int chip = dev_chip(be32(in, 4));
            // The eight data bytes are logged only if the request is long enough to hold them all.
            const size_t n = in.size() >= 16 ? 8 : 0;
            c.sma.requests.push_back("MpFatalDump chip=" + std::to_string(chip) +
                                     " data=" + hex(in.data() + 8, n));
            return true;
        }
        default:
            return false;
    }
}

// Builds the alert packet from defaults, lets the fields overwrite them in order and sends it to
// the given service processor's vport. A repeated field takes its last value. An unknown name
// returns false before anything is sent.
bool Simulator::do_sma_alert(Csp& c, const std::vector<std::pair<std::string, uint64_t>>& fields,
                             uint8_t code) {
    std::vector<uint8_t> r(44, 0);
    r[0] = 0x80;
    r[4] = 8;
    r[5] = 5;
    r[10] = 8;  // event
    r[11] = code;
    r[12] = 1;
    r[13] = 44;
    bool seq_given = false;
    uint64_t tod = static_cast<uint64_t>(now_ms());
    for (const auto& [k, v] : fields) {
        if (k == "seq") {
            put_be16(r, 8, static_cast<uint16_t>(v));
            seq_given = true;
        } else if (k == "event") {
            r[10] = static_cast<uint8_t>(v);
        } else if (k == "datasize") {
            r[13] = static_cast<uint8_t>(v);
        } else if (k == "cspinfo") {
            r[14] = static_cast<uint8_t>(v);
        } else if (k == "smaid") {
            put_be32(r, 16, static_cast<uint32_t>(v));
        } else if (k == "prdchip") {
            put_be32(r, 20, static_cast<uint32_t>(v));
        } else if (k == "prdsig") {
            put_be32(r, 24, static_cast<uint32_t>(v));
        } else if (k == "fileid") {
            put_be32(r, 28, static_cast<uint32_t>(v));
        } else if (k == "tod") {
            tod = v;
        } else {
            return false;
        }
    }
    // Drawn only after all fields were accepted, so a refused alert uses up no number; a given seq
    // leaves the counter where it was.
    if (!seq_given) put_be16(r, 8, ++async_seq_);
    put_be64(r, 32, tod);
    Packet p;
    p.hdr.major = kAsync;
    p.hdr.minor = 0x70;
    p.hdr.vport = c.vport;
    p.payload = r;
    send_async(p.wire());
    return true;
}

// Runs one control command, already split into words, of which there must be at least one. False
// means the word belongs to someone else; errors also return true, with the ERR text in out.
bool Simulator::sma_control(const std::vector<std::string>& w, std::string& out) {
    const std::string ok = "OK\n";
    auto err = [&](const std::string& why) {
        out = "ERR " + why + "\n";
        return true;
    };
    const std::string& cmd = w[0];
    if (cmd != "alert" && cmd != "smaerr" && cmd != "smafile" && cmd != "smafiles" &&
        cmd != "lpar" && cmd != "smareg" && cmd != "smalog")
        return false;
    uint64_t vport = 0;
    if (w.size() < 2 || !num(w[1], vport)) return err(cmd + " <csp-vport> ...");
    Csp* c = scn_.csp_by_vport(static_cast<uint32_t>(vport));
    if (c == nullptr) return err("no such service processor");
    // key=value fields from position `from` on.
    auto fields = [&](size_t from, std::vector<std::pair<std::string, uint64_t>>& f) {
        for (size_t i = from; i < w.size(); ++i) {
            const size_t eq = w[i].find('=');
            uint64_t v;
            if (eq == std::string::npos || !num(w[i].substr(eq + 1), v)) return false;
            f.emplace_back(w[i].substr(0, eq), v);
        }
        return true;
    };
    if (cmd == "alert") {
        uint64_t code;
        std::vector<std::pair<std::string, uint64_t>> f;
        if (w.size() < 3 || !num(w[2], code) || code > 255 || !fields(3, f))
            return err("alert <csp-vport> <code> [field=value ...]");
        if (!do_sma_alert(*c, f, static_cast<uint8_t>(code))) return err("unknown alert field");
        out = ok;
        return true;
    }
    if (cmd == "smaerr") {
        uint64_t chip, group, bit;
        if (w.size() < 6 || !num(w[2], chip) || !num(w[3], group) || !num(w[4], bit) || chip > 7 ||
            bit > 63)
            return err(
                "smaerr <csp-vport> <chip> <group> <bit> <attn> [alert=N] [cspinfo=N] "
                "[file=1] [seq=N]");
        const Group* g = nullptr;
        for (const auto& x : kGroups)
            if (x.group == group) g = &x;
        Adapter* a = c->adapter(static_cast<unsigned>(chip));
        if (g == nullptr || a == nullptr) return err("no such group or adapter");
        const std::string& attn = w[5];
        const uint32_t off = attn == "CHECKSTOP" ? 0x50 : attn == "RECOVERABLE" ? 0x60 : 0x70;
        // The defaults depend on the attention; any word other than the two named here is taken as
        // the third kind, at offset 0x70.
        uint64_t alert = 3, info = attn == "CHECKSTOP" ? 0x05 : attn == "RECOVERABLE" ? 0x0F : 0x0A;
        uint64_t file = 0;
        std::vector<std::pair<std::string, uint64_t>> f, extra;
        if (!fields(6, f)) return err("bad field");
        for (const auto& [k, v] : f) {
            if (k == "alert")
                alert = v;
            else if (k == "cspinfo")
                info = v;
            else if (k == "file")
                file = v;
            else
                extra.emplace_back(k, v);
        }
        // Bit 0 is the highest: bit 0 gives 1 << 63 and bit 63 gives 1.
        const uint64_t bitmask = 1ull << (63 - bit);
        // Set before the mask is looked at, so a masked error still shows in its register; the
        // mask only holds back the file and the alert.
        a->regs[g->base + off] |= bitmask;
        if (a->regs[g->base + off - 0x40] & bitmask) {
            ++c->sma.masked[chip];
            out = "masked\n" + ok;
            return true;
        }
        // The group in the upper half and the bit in the lower: group 32, bit 5 gives 0x200005.
        const uint32_t sig = static_cast<uint32_t>(group << 16 | bit);
        const uint64_t tod = static_cast<uint64_t>(now_ms());
        uint32_t id = 0;
        if (file != 0) {
            // Both lists draw from this one counter, which lets find look a file up by id alone.
            // Without file=1 the id stays 0 and the alert carries that.
            id = c->sma.next_file++;
            auto& list = attn == "RECOVERABLE" ? c->sma.nonfatal : c->sma.fatal;
            list.push_back({id, make_record(static_cast<uint8_t>(alert), static_cast<uint8_t>(info),
                                            kSmaId[chip], sig, id, tod, a->regs[g->base + off])});
        }
        std::vector<std::pair<std::string, uint64_t>> af = {{"smaid", kSmaId[chip]},
                                                            {"prdsig", sig},
                                                            {"cspinfo", info},
                                                            {"fileid", id},
                                                            {"tod", tod}};
        // Appended last so that a field given by the user, such as tod, overrides the value worked
        // out here.
        af.insert(af.end(), extra.begin(), extra.end());
        if (!do_sma_alert(*c, af, static_cast<uint8_t>(alert))) return err("unknown field");
        char buf[40];
        snprintf(buf, sizeof buf, "file 0x%x\n", id);
        out = (file != 0 ? std::string(buf) : "") + ok;
        return true;
    }
    if (cmd == "smafile") {
        if (w.size() < 3 || (w[2] != "fatal" && w[2] != "nonfatal"))
            return err("smafile <csp-vport> fatal|nonfatal [hex]");
        const uint32_t id = c->sma.next_file++;
        std::vector<uint8_t> bytes;
        if (w.size() > 3) {
            if (!hex_bytes(w[3], bytes)) return err("bad hex");
        } else {
            // The signature 0x100000 is group 16, bit 0, and the captured value has just that bit
            // set, so the default record agrees with itself.
            bytes = make_record(3, 0x0F, kSmaId[0], 0x100000, id, static_cast<uint64_t>(now_ms()),
                                0x8000000000000000ull);
        }
        (w[2] == "fatal" ? c->sma.fatal : c->sma.nonfatal).push_back({id, bytes});
        char buf[40];
        snprintf(buf, sizeof buf, "file 0x%x\n", id);
        out = buf + ok;
        return true;
    }
    if (cmd == "smafiles") {
        std::string o;
        char buf[16];
        // Shows every saved file, without the kMaxIds cap of the list reply.
        for (auto [name, l] : {std::pair{"fatal", &c->sma.fatal}, {"nonfatal", &c->sma.nonfatal}}) {
            o += name;
            for (const auto& f : *l) {
                snprintf(buf, sizeof buf, " 0x%x", f.id);
                o += buf;
            }
            o += "\n";
        }
        out = o + ok;
        return true;
    }
    if (cmd == "lpar") {
        uint64_t chip, lpar;
        std::vector<std::pair<std::string, uint64_t>> f;
        bool never = false;
        // Built before the word count is checked, hence the min: it keeps the start from passing
        // the end of a short command.
        std::vector<std::string> rest(w.begin() + std::min<long>(4, static_cast<long>(w.size())),
                                      w.end());
        if (w.size() < 4 || !num(w[2], chip) || !num(w[3], lpar) || chip > 7 || lpar > 15)
            return err("lpar <csp-vport> <chip> <lpar> [enabled=0|1] [safe=K|never] [avail=N]");
        LparState& l = c->sma.lpars[chip][lpar];
        for (const auto& s : rest) {
            const size_t eq = s.find('=');
            uint64_t v = 0;
            const std::string k = s.substr(0, eq == std::string::npos ? s.size() : eq);
            const std::string val = eq == std::string::npos ? "" : s.substr(eq + 1);
            if (k == "safe" && val == "never") {
                never = true;
                continue;
            }
            if (!num(val, v)) return err("bad " + s);
            if (k == "enabled")
                l.enabled = v != 0;
            else if (k == "safe")
                l.safe_after = static_cast<int>(v);
            else if (k == "avail")
                l.avail_after = static_cast<int>(v);
            else
                return err("bad " + s);
        }
        // Applied after the loop, so never wins over safe=K wherever it stands; the test for
        // safe_after >= 0 then keeps bit 56 off.
        if (never) l.safe_after = -1;
        // Each completed lpar command, even one without settings, starts the read count over, so
        // safe=K counts from here. The chip's full resets are not cleared, so avail=N compares
        // with all counted so far.
        l.reads = 0;
        l.safe_cleared = false;
        out = ok;
        return true;
    }
    if (cmd == "smareg") {
        uint64_t chip, addr, value;
        if (w.size() < 5 || !num(w[2], chip) || !num(w[3], addr) || !num(w[4], value) || chip > 7)
            return err("smareg <csp-vport> <chip> <addr> <value>");
        Adapter* a = c->adapter(static_cast<unsigned>(chip));
        if (a == nullptr || !adapter_register_known(static_cast<uint32_t>(addr)))
            return err("no such adapter or register");
        // Stored as given, without the AND rule of sma_scom, so this can set bits in report
        // registers as well as in masks.
        a->regs[static_cast<uint32_t>(addr)] = value;
        out = ok;
        return true;
    }
    // smalog: the reset and dump requests, then the errors masks held back.
    std::string o;
    // Listing clears nothing: a second smalog shows the same requests again, in order of arrival.
    for (const auto& r : c->sma.requests) o += r + "\n";
    for (unsigned chip = 0; chip < 8; ++chip)
        if (c->sma.masked[chip] != 0)
            o += "masked chip=" + std::to_string(chip) +
                 " n=" + std::to_string(c->sma.masked[chip]) + "\n";
    out = o + ok;
    return true;
}

}  // namespace hwsim
