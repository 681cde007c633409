// What the switch network diagnostics read and change on a chip: riser
// types, link synchronisation and enables, the ports' link bits, wrap
// plugs and the port self-test; and an adapter's link data verification.
#include <algorithm>
#include <string>
#include <vector>

#include "hwsim/simulator.h"

namespace hwsim {

namespace {

constexpr uint16_t kRegRiserType = 0x31, kRegLinkEnable = 0x1F, kRegLinkDisable = 0x20,
                   kRegSecr4 = 0x04, kRegSelfTest = 0x11E, kRegLocid = 0x34, kRegFarLocid = 0x94;
constexpr uint32_t kSelfTestRunning = 0x00800000u;
// The riser slot (from 0) of ports 0-1 and of ports 2-3 of chips 0 to 7.
constexpr uint8_t kRiserOf[8][2] = {{9, 8},   {5, 4}, {13, 12}, {1, 0},
                                    {15, 14}, {3, 2}, {11, 10}, {7, 6}};
// Data bytes of the verification's answer, and its fields.
constexpr size_t kVerifyAnswer = 88, kVerifyExecuted = 56, kVerifyRc = 84;
constexpr uint8_t kVerifyFailed = 0x01;

bool number(const std::string& s, uint64_t& v) {
    try {
        size_t used = 0;
        v = std::stoull(s, &used, 0);
        return used == s.size();
    } catch (...) {
        return false;
    }
}

bool stored(const SwitchBoard& sb, unsigned chip, uint16_t addr, uint32_t& v) {
    auto it = sb.regs[chip].find(addr);
    if (it == sb.regs[chip].end()) return false;
    v = it->second;
    return true;
}

}  // namespace

bool Simulator::diag_register(uint32_t frame, SwitchBoard& sb, unsigned chip, uint16_t addr,
                              uint32_t& value) {
    if (addr >= kRegFarLocid && addr < kRegFarLocid + 8 &&
        (sb.wrap[chip] >> (addr - kRegFarLocid) & 1)) {
        // A wrap plug hands the port its own chip's location.
        value = read_register(frame, sb, chip, kRegLocid);
        return true;
    }
    if (addr == kRegSecr4 && stored(sb, chip, kRegSelfTest, value) && (value & kSelfTestRunning)) {
        uint32_t secr = 0;
        stored(sb, chip, kRegSecr4, secr);
        for (unsigned p = 0; p < 8; ++p)
            if ((value & (0x80000000u >> p)) && (sb.bad[chip] >> p & 1)) secr ^= 0x80000000u >> p;
        value = secr;
        return true;
    }
    if (stored(sb, chip, addr, value)) return false;
    switch (addr) {
        case kRegRiserType:
            // Two bits per port: 10 a riser, 11 none; ports 4 to 7 have none.
            value = 0;
            for (unsigned p = 0; p < 4; ++p) {
                const bool seated = sb.risers[kRiserOf[chip][p / 2]] & 0x80;
                value |= (seated ? 2u : 3u) << (30 - 2 * p);
            }
            return true;
        case kRegLinkEnable:
            value = 0xFFFFFF00u;
            return true;
        default:
            return false;
    }
}

// A write to the link-enable or the full-link-disable register takes the
// ports it switches off down, and back up when they are on again.
void Simulator::diag_write(SwitchBoard& sb, unsigned chip, uint16_t addr) {
    if (addr != kRegLinkEnable && addr != kRegLinkDisable) return;
    uint32_t enable = 0xFFFFFF00u, disable = 0;
    stored(sb, chip, kRegLinkEnable, enable);
    stored(sb, chip, kRegLinkDisable, disable);
    uint8_t off = 0;
    for (unsigned p = 0; p < 8; ++p)
        if (!(enable & (0x8000u >> p)) || (disable & (0x80000000u >> p)))
            off = static_cast<uint8_t>(off | (1u << p));
    sb.regoff[chip] = off;
}

// In: select mode, chip id, test type, count, mask, port, route (all
// big-endian words but the route).  The answer repeats them with the times
// executed and the adapter's return code.
uint8_t Simulator::verify_link_data(const std::vector<uint8_t>& in, std::vector<uint8_t>& data) {
    data.assign(in.begin(), in.begin() + std::min<size_t>(in.size(), 32));
    data.resize(kVerifyAnswer, 0);
    const uint32_t count = in.size() >= 16 ? get_be32(in, 12) : 0;
    put_be32(data, kVerifyExecuted, verify_fail_ ? 0 : count);
    put_be32(data, kVerifyRc, verify_fail_ ? 1 : 0);
    return verify_fail_ ? kVerifyFailed : 0;
}

// wrapplug|badport F C CHIP PORT on|off, verifyfail on|off
bool Simulator::diag_control(const std::vector<std::string>& w, std::string& out) {
    if (w.empty()) return false;
    auto onoff = [](const std::string& s, bool& v) {
        if (s != "on" && s != "off") return false;
        v = s == "on";
        return true;
    };
    bool on = false;
    if (w[0] == "verifyfail") {
        if (w.size() != 2 || !onoff(w[1], on)) {
            out = "ERR verifyfail on|off\n";
            return true;
        }
        verify_fail_ = on;
        out = "OK\n";
        return true;
    }
    if (w[0] != "wrapplug" && w[0] != "badport") return false;
    uint64_t f = 0, c = 0, ch = 0, p = 0;
    if (w.size() != 6 || !number(w[1], f) || !number(w[2], c) || !number(w[3], ch) ||
        !number(w[4], p) || c > 255 || ch > 7 || p > 7 || !onoff(w[5], on)) {
        out = "ERR " + w[0] + " F C CHIP PORT on|off\n";
        return true;
    }
    SwitchBoard* sb = scn_.board_at(static_cast<uint32_t>(f), static_cast<uint8_t>(c));
    if (sb == nullptr) {
        out = "ERR no such board\n";
        return true;
    }
    uint8_t& bits = (w[0] == "wrapplug" ? sb->wrap : sb->bad)[ch];
    bits = static_cast<uint8_t>(on ? bits | (1u << p) : bits & ~(1u << p));
    out = "OK\n";
    return true;
}

}  // namespace hwsim
