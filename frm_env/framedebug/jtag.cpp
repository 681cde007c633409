// The JTAG register commands (ring, read, write, IDs, interposers, reset,
// power) and the printers of their results.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "fd_texts.h"
#include "framedebug.h"

using namespace fdtext;

unsigned ring_target = 0;

namespace {

constexpr uint32_t kMaxRing = 16, kMaxChip = 7, kMaxReg = 0x1FF;
constexpr const char* InterposerName[4] = {"LDC", "FBC", "LDO", "WRP"};
enum InterposerTypes { I_LDC = 0, I_FBC = 1, I_LDO = 2, I_UNKNOWN = 3 };
enum { PWR_ON_REQUEST = 1, PWR_OFF_REQUEST = 2 };

JMessage jmsg;

// The read's memory: a read without operands repeats the last one.
uint32_t reg_addr_count = ABSENT;
uint32_t reg_addr_list[LIST_ROWS];
uint32_t chip_list_count = ABSENT;
JChipList chiplist{};
// The write's chips.
uint32_t w_chip_list_count = ABSENT;
JChipList w_chiplist{};

void new_request(uint32_t opcode) {
    jmsg = JMessage{};
    jmsg.comm_opcode = opcode;
}

// The chips of list operand 0 as a map; false after the message.
bool chip_map(uint32_t count, uint32_t& map) {
    map = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (list_args[i][0] > kMaxChip) {
            printf(kChipTooBig, list_args[i][0]);
            return false;
        }
        map |= 1u << list_args[i][0];
    }
    return true;
}

bool regs_in_range(const uint32_t* regs, uint32_t n, size_t stride) {
    for (uint32_t i = 0; i < n; ++i)
        if (regs[i * stride] > kMaxReg) {
            printf(kRegRange, regs[i * stride]);
            return false;
        }
    return true;
}

void send_mgmt(uint32_t cmd, uint32_t target) {
    new_request(FRS_SW_MGMT);
    jmsg.u.sm.frs_mgmt_cmd = cmd;
    jmsg.u.sm.target = target;
    send_all_ACTIVE(&jmsg, static_cast<int>(JMESSAGE_HEADER) + 8);
}

void print_and_log(const std::string& line) {
    printf("%s\n", line.c_str());
    DBG("%s", line.c_str());
    fflush(stdout);
}

std::string fmt(const char* f, auto... a) {
    char b[64];
    snprintf(b, sizeof b, f, a...);
    return b;
}

}  // namespace

void specify_ring() {
    if (arg[0] == ABSENT)
        printf(kRingNow, ring_target);
    else if (arg[0] > kMaxRing)
        printf("%s", kRingRange);
    else
        ring_target = arg[0];
}

void jtag_read() {
    if (list_count[1] != ABSENT) {
        reg_addr_count = list_count[1];
        for (uint32_t i = 0; i < reg_addr_count; ++i) reg_addr_list[i] = list_args[i][1];
        chip_list_count = list_count[0];
        if (!chip_map(chip_list_count, chiplist.chip_map)) return;
    } else if (list_count[0] != ABSENT) {
        reg_addr_count = list_count[0];
        for (uint32_t i = 0; i < reg_addr_count; ++i) reg_addr_list[i] = list_args[i][0];
    }
    chiplist.ring_target = ring_target;
    if (reg_addr_count == ABSENT || reg_addr_count == 0) {
        printf("%s", kNeedReg);
        return;
    }
    if (chip_list_count == ABSENT || chip_list_count == 0) {
        printf("%s", kNeedChip);
        return;
    }
    const uint32_t r = reg_addr_count;
    const auto c = static_cast<uint32_t>(std::popcount(chiplist.chip_map));
    // A DCA command carries at most 20 register numbers.
    if (2 * r + 4 * r * c > 116 || r > c71::REGS_MAX) {
        printf("%s", kReadTooMany);
        return;
    }
    if (!regs_in_range(reg_addr_list, r, 1)) return;
    new_request(READ_SUP_REGS);
    jmsg.u.rs.chips = chiplist;
    jmsg.u.rs.addr_count = r;
    for (uint32_t i = 0; i < r; ++i) jmsg.u.rs.addr[i] = reg_addr_list[i];
    pending_read_ctr = send_all_ACTIVE(&jmsg, static_cast<int>(JMESSAGE_HEADER + 12 + 4 * r));
    prompt_delay_limit = 20;
}

void jtag_write() {
    const uint32_t c = list_count[0], r = list_count[1], v = list_count[2];
    if (v == ABSENT || v == 0 || c == ABSENT || r == ABSENT) {
        printf("%s", kWriteOperands);
        return;
    }
    if (c > 1 && r == 1 && v > 1 && c != v) {
        printf("%s", kChipValueCount);
        return;
    }
    // One chip or none named: as many values as registers (a longer list
    // would write past what the DCA command carries).
    if ((r > 1 || c <= 1) && r != v) {
        printf("%s", kRegValueCount);
        return;
    }
    // Distinct values: one per chip, at most the eight of a ring.
    if (6 * r > 118 || (r == 1 && v > 8)) {
        printf("%s", kWriteTooMany);
        return;
    }
    w_chip_list_count = c;
    w_chiplist.ring_target = ring_target;
    if (!chip_map(c, w_chiplist.chip_map)) return;
    if (!regs_in_range(&list_args[0][1], r, 3)) return;
    if (r == 1 && v > 1) {
        new_request(WRITE_DISTINCT);
        jmsg.u.wd.chips = w_chiplist;
        jmsg.u.wd.addr = list_args[0][1];
        for (uint32_t i = 0; i < v; ++i) jmsg.u.wd.new_value[i] = list_args[i][2];
        send_all_WRITER(&jmsg, static_cast<int>(JMESSAGE_HEADER + 12 + 4 * v));
        return;
    }
    new_request(WRITE_SUP_REGS);
    jmsg.u.ws.chips = w_chiplist;
    jmsg.u.ws.addr_count = r;
    for (uint32_t i = 0; i < r; ++i) jmsg.u.ws.regs[i] = {list_args[i][1], list_args[i][2]};
    send_all_WRITER(&jmsg, static_cast<int>(JMESSAGE_HEADER + 12 + 8 * r));
}

void IDs() { send_mgmt(FRSMC_GET_JTAG_ID, ring_target); }

void interposers() { send_mgmt(FRSMC_GET_RISER_IDS, 0); }

void reset() {
    if (arg[0] == ABSENT) {
        printf("%s", kResetInvalid);
        return;
    }
    if (arg[0] > kMaxRing && arg[0] != 255) {
        printf("%s", kResetRange);
        return;
    }
    send_mgmt(FRSMC_RESET_COMP, arg[0]);
}

void power() {
    uint32_t cmd;
    if (strcmp(key_word, "on") == 0)
        cmd = PWR_ON_REQUEST;
    else if (strcmp(key_word, "off") == 0)
        cmd = PWR_OFF_REQUEST;
    else {
        printf("%s", kPowerWhat);
        return;
    }
    new_request(POWER_CONTROL);
    jmsg.u.pc.pwr_cmd = cmd;
    send_all_ACTIVE(&jmsg, static_cast<int>(JMESSAGE_HEADER) + 4);
}

void print_read_info(ssn_t* ssnp, JPayload* response) {
    if (pending_read_ctr > 0) --pending_read_ctr;
    const JReadSupResp& r = response->rs_resp;
    // The counts come from the answer: values past the result are not there.
    const uint32_t n = std::min(r.addr_count, JREAD_WORDS);
    int k = 0;
    for (int chip = 0; chip < 8; ++chip) {
        if ((r.chips.chip_map >> chip & 1) == 0) continue;
        std::string line = k == 0 ? fmt("%3d", ssnp->session_number) : "   ";
        line += fmt(" %2d - ", chip);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t at = static_cast<uint64_t>(k + 1) * n + i;
            if (at >= JREAD_WORDS) break;
            line += fmt("%08x ", r.value[at]);
        }
        printf("%s\n", line.c_str());
        DBG("%s", line.c_str());
        ++k;
    }
    fflush(stdout);
}

void print_interposers(ssn_t* ssnp, JPayload* response) {
    std::string line = fmt("%3d -", ssnp->session_number);
    for (int slot = 1; slot <= 16; ++slot) {
        if (slot % 4 == 1) line += fmt("%2d: ", slot);
        const uint8_t id = response->sm_resp.interposer_ids[slot - 1] & 0xFF;
        line += (id & 0x80) != 0 ? fmt("%s ", InterposerName[id & 3]) : std::string("--- ");
    }
    print_and_log(line);
}

void print_IDs(ssn_t* ssnp, JMessage* jmsgp) {
    const auto& id = jmsgp->u.sm_resp.ID_info;
    std::string line = fmt("%3d -", ssnp->session_number);
    if (id.ring_target == 0) {
        for (int chip = 0; chip < 8; ++chip) {
            line += fmt("%2d %08X", chip, id.jtag_id[chip]);
            if (chip < 7) line += "\n     ";
        }
    } else if ((id.jtag_id[0] & 0x80) != 0) {
        line += fmt(" %s %08X", InterposerName[id.jtag_id[0] & 3], id.jtag_id[1]);
        if (id.ring_target == 0x81) line += fmt(" %08X ", id.jtag_id[2]);
    } else {
        line += fmt(kNoInterposer, static_cast<int>(id.ring_target));
    }
    print_and_log(line);
}
