// What the frame microcode installers (partflash, partload) meet at a BPA
// besides the FEPROMs: a frame of two BPAs that both see its cage FRUs, the
// FRU list 0x35, minlic mode 0x12, boot mode with its MTMS sequence, and
// answers a test sets by hand (README.md, "Frames for the microcode
// installers").
#include <algorithm>
#include <cstdio>

#include "control_words.h"
#include "feprom_model.h"
#include "hwsim/simulator.h"

namespace hwsim {

namespace {

constexpr uint8_t kBootMode = 0x53;       // the BPC runs its boot code
constexpr uint8_t kBootBusy = 0x40;       // step 2: not yet
constexpr uint8_t kOutOfSequence = 74;    // a boot-mode step out of its order
constexpr uint8_t kMinlicCommand = 0x12;  // 12 00 01 enter, 12 00 00 leave
constexpr size_t kMtmsBytes = 15;

// The boot-mode MTMS sequence; its last step's answer carries the MTMS.
const std::vector<uint8_t> kBootSteps[4] = {
    {0x78, 0x00, 0x00, 0x04, 0x00, 0x32, 0x02, 0x0F, 0x40},
    {0x78, 0x00, 0x00, 0x11, 0x00, 0x25, 0x01, 0x40},
    {0x78, 0x00, 0x00, 0x03, 0x00, 0x25, 0x01},
    {0x78, 0x00, 0x00, 0x03, 0x01, 0x00, 0x0F},
};

// Whether the payload starts with the bytes, its sequence byte (byte 1)
// not compared.
bool starts_with(const std::vector<uint8_t>& in, const std::vector<uint8_t>& head) {
    // A payload shorter than the head cannot match, so the loop never reads past its end; a longer
    // one matches on its first bytes alone.
    if (in.size() < head.size()) return false;
    for (size_t i = 0; i < head.size(); ++i)
        if (i != 1 && in[i] != head[i]) return false;
    return true;
}

// Finds which of the four boot steps a payload is, 0 to 3, or -1. The length must agree as well,
// so a step with extra bytes after it is no step.
int boot_step(const std::vector<uint8_t>& in) {
    for (int k = 0; k < 4; ++k)
        if (in.size() == kBootSteps[k].size() && starts_with(in, kBootSteps[k])) return k;
    return -1;
}

// The frame's MTMS read: FRU 1 of cage 255.
bool is_mtms_read(const std::vector<uint8_t>& in) {
    return in.size() >= 4 && in[0] == 0x31 && in[2] == 0xFF && in[3] == 0x01;
}

// Takes the MTMS from the EEPROM image under key 0xFF01, cage 255 in the high byte and FRU 1 in
// the low. The result has 15 bytes whatever the image holds: a short or absent one leaves zeros, a
// longer one is cut.
std::vector<uint8_t> frame_mtms(const Bpa& b) {
    std::vector<uint8_t> m(kMtmsBytes, 0);
    auto it = b.eeproms.find(255 << 8 | 1);
    if (it != b.eeproms.end())
        std::copy_n(it->second.begin(), std::min(kMtmsBytes, it->second.size()), m.begin());
    return m;
}

std::string hexbytes(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

// The BPC's reset after a program ends minlic and boot mode; the BPC's
// program count.
unsigned settle(Bpa& b, int64_t now) {
    // The lookup of FRU 0x80 in cage 255 falls back to the BPA's built-in BPC, so it gives no null
    // pointer here. A mode ends once the count differs from the one noted when it was set: minlic
    // entered at 2 programs ends when the count reads 3.
    const unsigned programs = feprom_programs(*b.fru(255, 0x80), now);
    if (b.minlic && programs != b.minlic_since) b.minlic = false;
    if (b.bootmode && programs != b.boot_since) {
        b.bootmode = false;
        b.boot_steps = 0;
    }
    return programs;
}

}  // namespace

// The BPA's own FRU wins over a sibling's with the same cage and id. Cage 255 is the BPA itself,
// so a miss there is not looked up at the other BPA.
Fru* Simulator::frame_fru(Bpa& b, uint8_t cage, uint8_t id) {
    if (Fru* f = b.fru(cage, id)) return f;
    if (cage == 255) return nullptr;
    for (Bpa* o : scn_.siblings(b))
        if (Fru* f = o->fru(cage, id)) return f;
    return nullptr;
}

Fru* Simulator::frame_fru_at_port(Bpa& b, uint8_t cage, uint8_t port) {
    if (Fru* f = b.fru_at_port(cage, port)) return f;
    if (cage == 255) return nullptr;
    for (Bpa* o : scn_.siblings(b))
        if (Fru* f = o->fru_at_port(cage, port)) return f;
    return nullptr;
}

// Collects the FRUs of a cage over both BPAs, each id once. The asked BPA comes first among the
// holders, so its entry is kept when a sibling lists the same id. The pointers lead into the
// holders' own lists.
std::vector<Fru*> Simulator::cage_frus(Bpa& b, uint8_t cage) {
    std::vector<Fru*> out;
    std::vector<Bpa*> holders{&b};
    if (cage != 255)
        for (Bpa* o : scn_.siblings(b)) holders.push_back(o);
    for (Bpa* h : holders)
        for (Fru& f : h->frus)
            if (f.cage == cage &&
                !std::any_of(out.begin(), out.end(), [&](const Fru* x) { return x->id == f.id; }))
                out.push_back(&f);
    return out;
}

// Returns true when `out` holds the whole answer and false when the request is left to the caller.
// The payload needs at least its command byte, and `out` must already have its status byte, as
// out[0] is overwritten in place. Answers set by hand are tried first, in list order, and so
// override every mode below.
bool Simulator::answer_frame_bpa(const Packet& req, Bpa& b, std::vector<uint8_t>& out) {
    const auto& in = req.payload;
    for (const auto& c : b.canned)
        if (starts_with(in, c.prefix)) {
            out[0] = c.status;
            out.insert(out.end(), c.data.begin(), c.data.end());
            return true;
        }
    // Must come before the mode tests, or a mode that the BPC's reset has ended would still shape
    // this answer.
    const unsigned programs = settle(b, now_ms());
    const uint8_t cmd = in[0];
    if (cmd == kMinlicCommand) {
        b.minlic = in.size() > 2 && in[2] != 0;
        b.minlic_since = programs;
        return true;
    }
    if (b.bootmode) {
        // The MTMS read is refused until all four steps are done, the FRU list and 0x0A for as
        // long as boot mode lasts. Other commands that are no boot step fall through to the
        // caller.
        if ((is_mtms_read(in) && b.boot_steps < 4) || cmd == 0x35 || cmd == 0x0A) {
            out[0] = kBootMode;
            return true;
        }
        const int k = req.hdr.cageid == 255 ? boot_step(in) : -1;
        if (k >= 0) {
            // A failure set by a test goes first, then busy, then the order check. The first two
            // leave boot_steps alone, so the same step can be sent again and succeed once the
            // counter is used up.
            if (k == b.boot_fail_step && b.boot_fail_times > 0) {
                --b.boot_fail_times;
                out[0] = b.boot_fail_code;
            } else if (k == 2 && b.boot_busy > 0) {
                --b.boot_busy;
                out[0] = kBootBusy;
            } else if (k == 0 || k == b.boot_steps) {
                b.boot_steps = static_cast<uint8_t>(k + 1);
                if (k == 1) out.push_back(kBootSteps[1][3]);  // an acknowledged write's code
                if (k == 2) out.push_back(0);
                if (k == 3) {
                    const auto m = frame_mtms(b);
                    out.insert(out.end(), m.begin(), m.end());
                }
            } else {
                out[0] = kOutOfSequence;
            }
            return true;
        }
    }
    if (cmd != 0x35) return false;
    // The downloadable FRUs, one group per cage (count = 1 + FRUs, cage,
    // FRU ids): the BPA's own first, the BPC leading, then the frame's
    // cages as the scenario names them, each seen by both BPAs.
    std::vector<uint8_t> cages;
    // Cages are listed in the order they are first met, the asked BPA's FRUs before its siblings'.
    // A cage that both BPAs name gets one group.
    std::vector<Bpa*> holders{&b};
    for (Bpa* o : scn_.siblings(b)) holders.push_back(o);
    for (Bpa* h : holders)
        for (const Fru& f : h->frus)
            if (f.cage != 255 && std::find(cages.begin(), cages.end(), f.cage) == cages.end())
                cages.push_back(f.cage);
    auto group = [&](uint8_t cage, const std::vector<uint8_t>& ids) {
        out.push_back(static_cast<uint8_t>(1 + ids.size()));
        out.push_back(cage);
        out.insert(out.end(), ids.begin(), ids.end());
    };
    // The BPC is put in by hand because the scenario need not list it; a listed 0x80 is skipped so
    // that it does not appear twice.
    std::vector<uint8_t> own{0x80};
    for (const Fru& f : b.frus)
        if (f.cage == 255 && f.id != 0x80) own.push_back(f.id);
    group(255, own);
    for (uint8_t cg : cages) {
        std::vector<uint8_t> ids;
        for (const Fru* f : cage_frus(b, cg)) ids.push_back(f->id);
        group(cg, ids);
    }
    return true;
}

// False means only that the line is not a "bpa" line. Otherwise the result is true, with `out`
// holding either an ERR line or the report that ends in OK.
bool Simulator::frame_bpa_control(const std::vector<std::string>& w, std::string& out) {
    if (w.empty() || w[0] != "bpa") return false;
    auto err = [&](const std::string& why) {
        out = "ERR " + why + "\n";
        return true;
    };
    uint64_t vport = 0;
    if (w.size() < 2 || !parse_num(w[1], vport) || vport > 0xFFFFFFFFu)
        return err(
            "bpa <vport> [side=N] [state=N] [bootmode=0|1] [bootbusy=N] "
            "[bootfail=STEP,N[,CODE]] | answer <hex> off|<status> [hex]");
    Bpa* b = scn_.bpa_by_vport(static_cast<uint32_t>(vport));
    if (b == nullptr) return err("no such bpa");
    const unsigned programs = settle(*b, now_ms());
    if (w.size() >= 3 && w[2] == "answer") {
        std::vector<uint8_t> prefix, data;
        uint64_t status = 0;
        const bool off = w.size() == 5 && w[4] == "off";
        if (w.size() < 5 || w.size() > 6 || !parse_hex(w[3], prefix) || prefix.empty() ||
            (!off && (!parse_num(w[4], status) || status > 255)) ||
            (w.size() == 6 && !parse_hex(w[5], data)))
            return err("bpa <vport> answer <hex> off|<status> [hex]");
        auto& c = b->canned;
        // An older answer for the same prefix is dropped first, so a prefix has one answer at
        // most. The new one goes to the end, behind any shorter prefix set earlier that also
        // matches.
        c.erase(std::remove_if(c.begin(), c.end(),
                               [&](const Bpa::Canned& x) { return x.prefix == prefix; }),
                c.end());
        if (!off) c.push_back({prefix, static_cast<uint8_t>(status), data});
        out = "OK\n";
        return true;
    }
    // Settings take effect one by one, so those ahead of a bad word stay set. With no settings the
    // line just reports.
    for (size_t i = 2; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        const std::string key = w[i].substr(0, eq),
                          value = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        uint64_t v = 0;
        if (key == "bootfail") {
            uint64_t step = 0, times = 0, code = kBootMode;
            // "2,3" gives step 2, three times, with the code left at 0x53; "1,5,64" also sets the
            // code to 64. Without a second comma the length passed to substr is huge and takes the
            // rest of the text.
            const size_t c1 = value.find(','), c2 = value.find(',', c1 + 1);
            if (c1 == std::string::npos || !parse_num(value.substr(0, c1), step) || step > 3 ||
                !parse_num(value.substr(c1 + 1, c2 - c1 - 1), times) || times > 1000 ||
                (c2 != std::string::npos && (!parse_num(value.substr(c2 + 1), code) || code > 255)))
                return err("bootfail=STEP,N[,CODE]");
            b->boot_fail_step = static_cast<int>(step);
            b->boot_fail_times = static_cast<int>(times);
            b->boot_fail_code = static_cast<uint8_t>(code);
            continue;
        }
        if (!parse_num(value, v)) return err("bad " + w[i]);
        if (key == "side" && v <= 255) {
            b->side = static_cast<uint8_t>(v);
        } else if (key == "state" && v <= 255) {
            b->state = static_cast<uint8_t>(v);
        } else if (key == "bootmode" && v <= 1) {
            b->bootmode = v == 1;
            // Noting the present count keeps settle() from ending the mode at the next request
            // because of programs finished earlier.
            b->boot_since = programs;
            b->boot_steps = 0;
        } else if (key == "bootbusy" && v <= 1000) {
            b->boot_busy = static_cast<int>(v);
        } else {
            return err("bad " + w[i]);
        }
    }
    char line[160];
    snprintf(
        line, sizeof line,
        "bpa vport=0x%x frame=%u side=0x%02x state=0x%02x minlic=%d bootmode=%d bootsteps=%u\n",
        b->vport, b->frame, b->side, b->state, b->minlic ? 1 : 0, b->bootmode ? 1 : 0,
        b->boot_steps);
    out = line;
    for (const auto& c : b->canned)
        out += "answer " + hexbytes(c.prefix) + " status=" + std::to_string(c.status) +
               " data=" + hexbytes(c.data) + "\n";
    out += "OK\n";
    return true;
}

}  // namespace hwsim
