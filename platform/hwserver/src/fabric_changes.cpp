// Changes of a running fabric on the control channel: cables moved or
// added, risers pulled and put back, links and boards switched off and on.
// Each change recomputes what the registers read and sends the asyncs a
// real board sends, relayed by its frame's BPA with the board's own
// sequence numbers.
#include <cstdio>
#include <map>
#include <sstream>
#include <tuple>

#include "hwsim/simulator.h"

namespace hwsim {

namespace {

constexpr uint8_t kBoardOn = 0x91;

// Riser r carries ports 2 and 3 (even r) or 0 and 1 (odd r) of one chip.
constexpr uint8_t kRiserChip[16] = {3, 3, 5, 5, 1, 1, 7, 7, 0, 0, 6, 6, 2, 2, 4, 4};
constexpr unsigned riserFirstPort(unsigned r) { return r % 2 == 0 ? 2 : 0; }

bool num(const std::vector<std::string>& w, size_t i, uint64_t& v) {
    if (i >= w.size()) return false;
    try {
        size_t used = 0;
        v = std::stoull(w[i], &used, 0);
        return used == w[i].size();
    } catch (...) {
        return false;
    }
}

bool switchEnd(const std::vector<std::string>& w, size_t i, CableEnd& e) {
    uint64_t f, c, ch, p;
    if (!num(w, i, f) || !num(w, i + 1, c) || !num(w, i + 2, ch) || !num(w, i + 3, p) || c > 255 ||
        ch > 7 || p > 3)
        return false;
    e = CableEnd{false, static_cast<uint32_t>(f), static_cast<uint8_t>(c), static_cast<uint8_t>(ch),
                 static_cast<uint8_t>(p)};
    return true;
}

}  // namespace

std::map<std::tuple<uint32_t, uint8_t, uint8_t>, uint8_t> Simulator::links_up() {
    std::map<std::tuple<uint32_t, uint8_t, uint8_t>, uint8_t> up;
    for (const Bpa& b : scn_.bpas)
        for (const SwitchBoard& sb : b.boards)
            for (uint8_t chip = 0; chip < 8; ++chip) {
                uint8_t mask = 0;
                for (uint8_t p = 0; p < 8; ++p) {
                    CableEnd far;
                    if (link_up(CableEnd{false, b.frame, sb.cage, chip, p}, far))
                        mask = static_cast<uint8_t>(mask | (1u << p));
                }
                up[{b.frame, sb.cage, chip}] = mask;
            }
    return up;
}

bool Simulator::board_async(uint32_t frame, uint8_t cage, char letter,
                            const std::vector<uint8_t>& data) {
    Bpa* bpa = nullptr;
    if (scn_.board_at(frame, cage, &bpa) == nullptr || bpa == nullptr) return false;
    uint16_t& seq = board_seq_[frame << 8 | cage];
    return do_dca_async(bpa->vport, letter, cage, data, 0x7A, ++seq);
}

void Simulator::send_link_ups(
    const std::map<std::tuple<uint32_t, uint8_t, uint8_t>, uint8_t>& before) {
    std::map<std::pair<uint32_t, uint8_t>, std::vector<uint8_t>> per_board;
    for (const auto& [key, now] : links_up()) {
        auto it = before.find(key);
        const uint8_t was = it == before.end() ? 0 : it->second;
        const uint8_t fresh = static_cast<uint8_t>(now & ~was);
        auto& bytes = per_board[{std::get<0>(key), std::get<1>(key)}];
        bytes.resize(16);
        bytes[std::get<2>(key)] = fresh;
        bytes[8 + std::get<2>(key)] = now;
    }
    for (const auto& [board, bytes] : per_board) {
        bool any = false;
        for (size_t c = 0; c < 8; ++c) any = any || bytes[c] != 0;
        if (any) board_async(board.first, board.second, 'L', bytes);
    }
}

// cable move F C CHIP PORT F2 C2 CHIP2 PORT2
// cable add F C CHIP PORT CSP-VPORT SMA
// riser unplug|plug F C SLOT
// link down|up F C CHIP PORT
// board off|on F C
std::string Simulator::fabric_change(const std::vector<std::string>& w) {
    const std::string ok = "OK\n";
    auto err = [](const std::string& why) { return "ERR " + why + "\n"; };
    auto before = links_up();
    // A cable pulled and put in again: its ends count as down before.
    auto replugged = [&](const CableEnd& e) {
        if (!e.adapter) before[{e.frame, e.cage, e.chip}] &= static_cast<uint8_t>(~(1u << e.port));
    };
    const std::string& cmd = w[0];
    const std::string what = w.size() > 1 ? w[1] : "";
    if (cmd == "cable" && what == "move") {
        CableEnd from, to;
        if (!switchEnd(w, 2, from) || !switchEnd(w, 6, to))
            return err("cable move F C CHIP PORT F2 C2 CHIP2 PORT2");
        if (scn_.board_at(from.frame, from.cage) == nullptr ||
            scn_.board_at(to.frame, to.cage) == nullptr)
            return err("no such board");
        Cable* moved = nullptr;
        for (Cable& c : scn_.cables)
            if (c.a == from || c.b == from) moved = &c;
        if (moved == nullptr) return err("no cable at the first port");
        replugged(moved->a);
        replugged(moved->b);
        replugged(to);
        // A cable already at the new port loses that end.
        for (auto it = scn_.cables.begin(); it != scn_.cables.end(); ++it)
            if (&*it != moved && (it->a == to || it->b == to)) {
                const bool movedAfter = moved > &*it;
                scn_.cables.erase(it);
                if (movedAfter) --moved;
                break;
            }
        (moved->a == from ? moved->a : moved->b) = to;
    } else if (cmd == "cable" && what == "add") {
        CableEnd sw;
        uint64_t vport, chip;
        if (!switchEnd(w, 2, sw) || !num(w, 6, vport) || !num(w, 7, chip) || chip > 7)
            return err("cable add F C CHIP PORT CSP-VPORT SMA");
        Csp* csp = scn_.csp_by_vport(static_cast<uint32_t>(vport));
        if (scn_.board_at(sw.frame, sw.cage) == nullptr || csp == nullptr ||
            csp->adapter(static_cast<unsigned>(chip)) == nullptr)
            return err("no such board or adapter");
        CableEnd a{true, csp->vport, 0, static_cast<uint8_t>(chip), 0}, far;
        if (scn_.far_end(sw, far) || scn_.far_end(a, far)) return err("port cabled already");
        scn_.cables.push_back(Cable{sw, a});
        // The adapter's MAC now has a linked port 0.
        Adapter* ad = csp->adapter(static_cast<unsigned>(chip));
        ad->regs[0x23000] |= (uint64_t(1) << 57) | (uint64_t(1) << 58);
    } else if (cmd == "riser") {
        uint64_t f, c, slot;
        if ((what != "unplug" && what != "plug") || !num(w, 2, f) || !num(w, 3, c) ||
            !num(w, 4, slot) || c > 255 || slot > 15)
            return err("riser unplug|plug F C SLOT");
        SwitchBoard* sb = scn_.board_at(static_cast<uint32_t>(f), static_cast<uint8_t>(c));
        if (sb == nullptr) return err("no such board");
        std::vector<uint8_t> bytes(sb->risers.begin(), sb->risers.end());
        const uint8_t ports = static_cast<uint8_t>(3u << riserFirstPort(unsigned(slot)));
        if (what == "unplug") {
            sb->risers[slot] &= 0x7F;
            sb->off[kRiserChip[slot]] |= ports;
        } else {
            sb->risers[slot] |= 0x80;
            sb->off[kRiserChip[slot]] &= static_cast<uint8_t>(~ports);
        }
        bytes.insert(bytes.end(), sb->risers.begin(), sb->risers.end());
        if (bytes[slot] != bytes[16 + slot])
            board_async(static_cast<uint32_t>(f), static_cast<uint8_t>(c), 'R', bytes);
    } else if (cmd == "link") {
        CableEnd e;
        uint64_t f, c, ch, p;
        if ((what != "down" && what != "up") || !num(w, 2, f) || !num(w, 3, c) || !num(w, 4, ch) ||
            !num(w, 5, p) || ch > 7 || p > 7 || c > 255)
            return err("link down|up F C CHIP PORT");
        SwitchBoard* sb = scn_.board_at(static_cast<uint32_t>(f), static_cast<uint8_t>(c));
        if (sb == nullptr) return err("no such board");
        if (what == "down")
            sb->off[ch] |= static_cast<uint8_t>(1u << p);
        else
            sb->off[ch] &= static_cast<uint8_t>(~(1u << p));
    } else if (cmd == "jtag") {
        // jtag set F C CHIP ADDR VALUE: what a chip register holds.
        uint64_t f, c, ch, a, v;
        if (what != "set" || !num(w, 2, f) || !num(w, 3, c) || !num(w, 4, ch) || !num(w, 5, a) ||
            !num(w, 6, v) || c > 255 || ch > 7 || a > 0xFFFF || v > 0xFFFFFFFFu)
            return err("jtag set F C CHIP ADDR VALUE");
        SwitchBoard* sb = scn_.board_at(static_cast<uint32_t>(f), static_cast<uint8_t>(c));
        if (sb == nullptr) return err("no such board");
        sb->regs[ch][static_cast<uint16_t>(a)] = static_cast<uint32_t>(v);
        return ok;
    } else if (cmd == "board") {
        uint64_t f, c;
        if (!num(w, 2, f) || !num(w, 3, c) || c > 255) return err("board off|on F C");
        SwitchBoard* sb = scn_.board_at(static_cast<uint32_t>(f), static_cast<uint8_t>(c));
        if (sb == nullptr) return err("no such board");
        if (what == "off") {
            sb->power = 0;
        } else {
            sb->power = kBoardOn;
            // A board that comes back reports its power-on sequence; the
            // console brings it up again, links included.
            board_async(static_cast<uint32_t>(f), static_cast<uint8_t>(c), 'P', {});
            return ok;
        }
    } else {
        return err("unknown command");
    }
    send_link_ups(before);
    return ok;
}

}  // namespace hwsim
