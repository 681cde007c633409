// The BPAs' own error reports: BPC events (relay byte 0x7B) to the
// registered consoles, the extended error data a console then reads
// (command 0xEE) and the acknowledgement (0x72) that ends the report.
#include <cstdio>
#include <string>
#include <vector>

#include "hwsim/simulator.h"

namespace hwsim {

namespace {

// Turns a control line, or a BpcEvent passed in by a caller, into one relayed packet from a BPA.
// bpc_async_control parses the words into a BpcEvent and do_bpc_async lays out the payload, checks
// its size and sends it. Before sending, it notes under the log id how many extended bytes the
// event announces. answer_ext_error later looks that count up in the same BPA's extdata map, so an
// event has to go out before its log id has data to read.
constexpr uint8_t kBpcEvent = 0x7B;
constexpr size_t kEventHead = 12;  // the cage states start here

// Matches at the start of the word and includes the equals sign, so seqx=1 is not taken for seq.
// An empty value still counts as found; number() then rejects it.
bool value_of(const std::string& word, const char* key, std::string& value) {
    const std::string k = std::string(key) + "=";
    if (word.rfind(k, 0) != 0) return false;
    value = word.substr(k.size());
    return true;
}

// Base 0 takes decimal, 0x-hexadecimal and leading-zero octal, so 010 reads as 8. Trailing
// characters, an empty string and an overflow all give false; v may already have changed when the
// value is above max.
bool number(const std::string& s, uint64_t max, uint64_t& v, int base = 0) {
    try {
        size_t used = 0;
        v = std::stoull(s, &used, base);
        return used == s.size() && v <= max;
    } catch (...) {
        return false;
    }
}

// "C:S,C:S,...": cage and state, each a number.
bool cage_states(const std::string& text, std::vector<std::pair<uint8_t, uint8_t>>& out) {
    // Empty text is a valid list of no pairs. With 1:2,3:4 the first item ends at 3, the next
    // starts at 4, and the last sets the position past the end. Pairs read before a bad item stay
    // in out.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        const size_t colon = item.find(':');
        uint64_t c, s;
        if (colon == std::string::npos || !number(item.substr(0, colon), 255, c) ||
            !number(item.substr(colon + 1), 255, s))
            return false;
        out.emplace_back(static_cast<uint8_t>(c), static_cast<uint8_t>(s));
        at = end + 1;
    }
    return true;
}

}  // namespace

bool Simulator::do_bpc_async(uint32_t bpa_vport, const BpcEvent& ev) {
    Bpa* b = scn_.bpa_by_vport(bpa_vport);
    if (b == nullptr) return false;
    // A negative frame stands for the BPA's own; another value lets an event name a frame its
    // sender does not belong to.
    const uint16_t frame = ev.frame < 0 ? b->frame : static_cast<uint16_t>(ev.frame);
    // Bytes 0 to 11 are the fixed head, with frame and src high byte first; the cage and state
    // pairs follow from byte 12. The event counter advances even when the size check below refuses
    // the event.
    std::vector<uint8_t> r = {kBpcEvent,
                              ++bpc_event_count_,
                              ev.seq,
                              static_cast<uint8_t>(frame >> 8),
                              static_cast<uint8_t>(frame),
                              0,  // BPC status
                              0,  // UPS status
                              ev.cage,
                              static_cast<uint8_t>(ev.src >> 8),
                              static_cast<uint8_t>(ev.src),
                              ev.log_id,
                              ev.error_class};
    for (const auto& [c, s] : ev.states) {
        r.push_back(c);
        r.push_back(s);
    }
    // A given length cuts or zero-fills the finished payload: 10 drops the log id and class, 20
    // without states adds eight zeros. A negative length keeps the natural size.
    if (ev.length >= 0) r.resize(static_cast<size_t>(ev.length), 0);
    if (r.empty() || r.size() > kMaxPayload) return false;
    // Stored after the size check, so a refused event leaves the earlier count alone. A negative
    // extdata also keeps that count, while 0 replaces it with none.
    if (ev.extdata >= 0) b->extdata[ev.log_id] = static_cast<uint16_t>(ev.extdata);
    Packet p;
    p.hdr.major = kAsync;
    p.hdr.minor = 0x71;
    p.hdr.vport = bpa_vport;
    p.payload = r;
    send_async(p.wire());
    return true;
}

bool Simulator::bpc_async(uint32_t bpa_vport, const BpcEvent& ev) {
    // The lock is taken here because do_bpc_async takes none; the control line path calls that
    // method directly.
    std::lock_guard<std::mutex> g(mu_);
    return do_bpc_async(bpa_vport, ev);
}

// The extended error data of a log id: the bytes its last event announced
// (none for an id no event named), after the return code and sequence byte.
void Simulator::answer_ext_error(Bpa& b, uint8_t log_id, std::vector<uint8_t>& out) {
    auto it = b.extdata.find(log_id);
    // The entry is looked up, not removed, so a repeated read gets the same bytes. The loop's
    // limit covers the whole of out, including what the caller has already put there.
    const size_t n = it == b.extdata.end() ? 0 : it->second;
    for (size_t i = 0; i < n && out.size() < kMaxPayload; ++i)
        out.push_back(ext_error_byte(log_id, i));
}

// async bpc BPA-VPORT seq=N src=HHHH cage=C logid=L [frame=F] [class=N]
//           [len=N] [extdata=N] [states=C:S,...]
std::string Simulator::bpc_async_control(const std::vector<std::string>& w) {
    const std::string usage =
        "ERR async bpc <vport> seq=N src=HHHH cage=C logid=L [frame=F] [class=N] [len=N] "
        "[extdata=N] [states=C:S,...]\n";
    uint64_t vport, v;
    // Words 0 and 1 are the command itself, so the vport is word 2 and the options start at word
    // 3.
    if (w.size() < 3 || !number(w[2], 0xFFFFFFFFu, vport)) return usage;
    BpcEvent ev;
    bool seq = false, src = false, cage = false, logid = false;
    for (size_t i = 3; i < w.size(); ++i) {
        std::string val;
        if (value_of(w[i], "seq", val) && number(val, 255, v)) {
            ev.seq = static_cast<uint8_t>(v);
            seq = true;
        } else if (value_of(w[i], "src", val) && val.size() == 4 && number(val, 0xFFFF, v, 16)) {
            ev.src = static_cast<uint16_t>(v);
            src = true;
        } else if (value_of(w[i], "cage", val) && number(val, 255, v)) {
            ev.cage = static_cast<uint8_t>(v);
            cage = true;
        } else if (value_of(w[i], "logid", val) && number(val, 255, v)) {
            ev.log_id = static_cast<uint8_t>(v);
            logid = true;
        } else if (value_of(w[i], "frame", val) && number(val, 0xFFFF, v)) {
            ev.frame = static_cast<int>(v);
        } else if (value_of(w[i], "class", val) && number(val, 255, v)) {
            ev.error_class = static_cast<uint8_t>(v);
        } else if (value_of(w[i], "len", val) && number(val, kMaxPayload, v) && v > 0) {
            ev.length = static_cast<int>(v);
        } else if (value_of(w[i], "extdata", val) && number(val, kMaxPayload - 2, v)) {
            ev.extdata = static_cast<int>(v);
        } else if (!value_of(w[i], "states", val) || !cage_states(val, ev.states)) {
            // Reached by an unknown word and also by a known key with a bad value: seq=300 fails
            // its own test, falls through the chain and is no states list either.
            return usage;
        }
    }
    // These four have no default a caller could rely on; the other options keep what BpcEvent
    // starts with.
    if (!seq || !src || !cage || !logid) return usage;
    return do_bpc_async(static_cast<uint32_t>(vport), ev) ? "OK\n" : "ERR no such bpa\n";
}

}  // namespace hwsim
