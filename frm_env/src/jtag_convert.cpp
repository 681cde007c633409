// framedebug's JTAG requests as DCA commands, and the DCA's answers as JTAG
// results.  A request that a DCA command cannot carry is refused (0); an
// answer is read only as far as it goes, and a result is filled only as far
// as it holds, whatever counts the answer announces.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "client_texts.h"
#include "frmclient/dcamsg.h"
#include "frmclient/frmclient.h"
#include "qv/coding.h"

using namespace frmtext;

namespace {

constexpr uint8_t MAJOR_SWITCH = 2;
// The answer carries a minor too, and dca2framedebug picks the decoder by it. The letters are case
// sensitive: 'w' writes one value per register, 'W' one value per selected chip.
constexpr uint8_t MINOR_WRITE_SAME = 'w', MINOR_WRITE_DISTINCT = 'W', MINOR_READ = 'r',
                  MINOR_RESET = 'T', MINOR_RISERS = 'i', MINOR_JTAG_ID = 'I',
                  MINOR_READ_SCRATCH = 'm', MINOR_WRITE_SCRATCH = 'M';
constexpr int JTAG_IDS = 8, RISER_SLOTS = 16;

// The head every 0x71 command of this tool starts with; everything else 0.
void c71_head(uint8_t cage, uint8_t minor, uint8_t* m) {
    // Clears the whole command, so the buffer must hold c71::SIZE bytes even when the length
    // returned is smaller. Callers fill ring, chips, counts and data only after this call, or they
    // would be wiped.
    std::memset(m, 0, c71::SIZE);
    m[c71::BPC_CMD] = DCA_COMMAND;
    m[c71::CAGE] = cage;
    m[c71::SRC_ID] = FRMDBG_SRC_ID;
    m[c71::SEQ_NUM] = FRMDBG_SEQ_NUM;
    m[c71::MAJOR] = MAJOR_SWITCH;
    m[c71::MINOR] = minor;
    std::memcpy(m + c71::RC, DCA_RC_PRESET, sizeof DCA_RC_PRESET);
}

// The cap keeps the stated length within the payload. The return code in the message is not
// touched here.
void set_result(JMessage* j, uint32_t kind, uint32_t payload_length) {
    j->comm_opcode = kind;
    j->payload_length = std::min<uint32_t>(payload_length, sizeof(JPayload));
}

// The data bytes of an answer that arrived (0 for an answer shorter than
// its head).
int data_bytes(int msglen) { return std::max(0, msglen - static_cast<int>(r71::DATA)); }

// Only reports, with both lengths counting the answer's head. The caller decides whether to go on
// with the part that arrived.
void short_answer(int got, int needed) { printf(kShortDcaAnswer, got, needed); }

}  // namespace

// Builds a register read or write and returns the bytes to send, or 0 when the registers and
// values do not fit. A read has no values, so its data list may be null.
int kvx_jsup_cmd(uint8_t cage, uint8_t cmd, uint8_t ring_sel, int reg_count, uint8_t chip_select,
                 const uint16_t* in_reg_list, const uint32_t* in_reg_data_list, uint8_t* DCAmsg) {
    if (reg_count < 0 || static_cast<size_t>(reg_count) > c71::REGS_MAX) return 0;
    // Example: 'W' with one register and chip map 0x05 has two values, so the data is 2 * 1 + 4 *
    // 2 = 10 bytes and the word count sent is 5.
    const int values = cmd == MINOR_WRITE_SAME       ? reg_count
                       : cmd == MINOR_WRITE_DISTINCT ? std::popcount(chip_select)
                                                     : 0;
    const size_t data = 2 * static_cast<size_t>(reg_count) + 4 * static_cast<size_t>(values);
    if (data > c71::DATA_MAX) return 0;
    c71_head(cage, cmd, DCAmsg);
    DCAmsg[c71::RING] = ring_sel;
    DCAmsg[c71::CHIPS] = chip_select;
    DCAmsg[c71::WORDS] = static_cast<uint8_t>(data / 2);
    DCAmsg[c71::REGS] = static_cast<uint8_t>(reg_count);
    uint8_t* p = DCAmsg + c71::DATA;
    // All register numbers come first, then all values, both high byte first, unlike the packet
    // header around them.
    for (int i = 0; i < reg_count; ++i, p += 2) qv::put_be16(p, in_reg_list[i]);
    for (int i = 0; i < values; ++i, p += 4) qv::put_be32(p, in_reg_data_list[i]);
    return static_cast<int>(c71::DATA + data);
}

namespace {
// A power command is these four bytes without the 0x71 head, so its answer is recognised by the
// command sent and not by a minor.
int cage_power(uint8_t cmd, uint8_t cage, uint8_t* DCAmsg) {
    const uint8_t m[4] = {cmd, 0, cage, 0xFF};
    std::memcpy(DCAmsg, m, sizeof m);
    return 4;
}
}  // namespace

int kvx_cage_power_on(uint8_t cage, uint8_t* DCAmsg) {
    return cage_power(CAGE_POWER_ON, cage, DCAmsg);
}

int kvx_cage_power_off(uint8_t cage, uint8_t* DCAmsg) {
    return cage_power(CAGE_POWER_OFF, cage, DCAmsg);
}

// The device number travels in the field that holds the ring in the other commands.
int kvx_reset_cmd(uint8_t cage, uint8_t dev_id, uint8_t* DCAmsg) {
    c71_head(cage, MINOR_RESET, DCAmsg);
    DCAmsg[c71::RING] = dev_id;
    return static_cast<int>(c71::DATA);
}

int kvx_get_riser_ids(uint8_t cage, uint8_t* DCAmsg) {
    c71_head(cage, MINOR_RISERS, DCAmsg);
    return static_cast<int>(c71::DATA);
}

int kvx_jtag_id_req(uint8_t cage, uint8_t ring, uint8_t* DCAmsg) {
    c71_head(cage, MINOR_JTAG_ID, DCAmsg);
    DCAmsg[c71::RING] = ring;
    return static_cast<int>(c71::DATA);
}

int kvx_read_scratchpad(uint8_t cage, uint8_t* DCAmsg) {
    c71_head(cage, MINOR_READ_SCRATCH, DCAmsg);
    return static_cast<int>(c71::DATA);
}

// wlen counts 16-bit words, not bytes: 3 words copy 6 bytes. The bytes go out in the order given,
// with no swapping. The negative test must precede the cast, which would turn -1 into a huge size.
int kvx_write_scratchpad(uint8_t cage, const uint8_t* wdata, int wlen, uint8_t* DCAmsg) {
    if (wlen < 0 || 2 * static_cast<size_t>(wlen) > c71::DATA_MAX) return 0;
    c71_head(cage, MINOR_WRITE_SCRATCH, DCAmsg);
    DCAmsg[c71::WORDS] = static_cast<uint8_t>(wlen);
    std::memcpy(DCAmsg + c71::DATA, wdata, 2 * static_cast<size_t>(wlen));
    return static_cast<int>(c71::DATA) + 2 * wlen;
}

// Returns the length of the command built in DCAmsg, or 0 when there is nothing to send. Slot,
// ring, chip map and register numbers are narrowed to the width the command has for them.
int framedebug2dca(JMessage* j, uint8_t* DCAmsg) {
    const auto cage = static_cast<uint8_t>(j->slot_id);
    uint16_t regs[c71::REGS_MAX];
    uint32_t values[c71::REGS_MAX];
    switch (j->comm_opcode) {
        case WRITE_SUP_REGS: {
            const JWriteSup& w = j->u.ws;
            // Checked before the loop fills the local arrays; the check in kvx_jsup_cmd would come
            // after the copying.
            if (w.addr_count > c71::PAIRS_MAX) return 0;
            for (uint32_t i = 0; i < w.addr_count; ++i) {
                regs[i] = static_cast<uint16_t>(w.regs[i].addr);
                values[i] = w.regs[i].new_value;
            }
            return kvx_jsup_cmd(cage, MINOR_WRITE_SAME, static_cast<uint8_t>(w.chips.ring_target),
                                static_cast<int>(w.addr_count),
                                static_cast<uint8_t>(w.chips.chip_map), regs, values, DCAmsg);
        }
        case WRITE_DISTINCT: {
            const JWriteDistinct& w = j->u.wd;
            // The k-th chip selected, in ascending chip order, takes value k.
            int k = 0;
            // new_value is packed, not indexed by chip: map 0x24 selects chips 2 and 5, which take
            // new_value[0] and new_value[1]. Only chips 0 to 7 count, so k ends equal to the
            // number of values kvx_jsup_cmd derives from the narrowed map.
            for (int chip = 0; chip < 8; ++chip)
                if (w.chips.chip_map >> chip & 1) values[k] = w.new_value[k], ++k;
            regs[0] = static_cast<uint16_t>(w.addr);
            return kvx_jsup_cmd(cage, MINOR_WRITE_DISTINCT,
                                static_cast<uint8_t>(w.chips.ring_target), 1,
                                static_cast<uint8_t>(w.chips.chip_map), regs, values, DCAmsg);
        }
        case READ_SUP_REGS: {
            const JReadSup& r = j->u.rs;
            if (r.addr_count > c71::REGS_MAX) return 0;
            for (uint32_t i = 0; i < r.addr_count; ++i) regs[i] = static_cast<uint16_t>(r.addr[i]);
            return kvx_jsup_cmd(cage, MINOR_READ, static_cast<uint8_t>(r.chips.ring_target),
                                static_cast<int>(r.addr_count),
                                static_cast<uint8_t>(r.chips.chip_map), regs, nullptr, DCAmsg);
        }
        case POWER_CONTROL:
            if (j->u.pc.pwr_cmd == 1) return kvx_cage_power_on(cage, DCAmsg);
            if (j->u.pc.pwr_cmd == 2) return kvx_cage_power_off(cage, DCAmsg);
            printf(kPwrCmdUnknown, j->u.pc.pwr_cmd);
            return 0;
        case FRS_SW_MGMT:
            switch (j->u.sm.frs_mgmt_cmd) {
                case FRSMC_RESET_COMP:
                    return kvx_reset_cmd(cage, static_cast<uint8_t>(j->u.sm.target), DCAmsg);
                case FRSMC_GET_RISER_IDS:
                    return kvx_get_riser_ids(cage, DCAmsg);
                case FRSMC_GET_JTAG_ID:
                    return kvx_jtag_id_req(cage, static_cast<uint8_t>(j->u.sm.target), DCAmsg);
                default:
                    printf(kFrsCmdUnknown, j->u.sm.frs_mgmt_cmd);
                    return 0;
            }
        case READ_SCRATCHPAD:
            return kvx_read_scratchpad(cage, DCAmsg);
        case WRITE_SCRATCHPAD:
            // Keeps the copy inside the payload; what a command can carry is checked by
            // kvx_write_scratchpad. That takes words, hence the halving: 8 bytes are 4 words.
            if (j->payload_length > sizeof(JPayload)) return 0;
            return kvx_write_scratchpad(cage, j->u.bytes, static_cast<int>(j->payload_length / 2),
                                        DCAmsg);
        default:
            DBG(kOpcodeUnknown, j->comm_opcode);
            return 0;
    }
}

// Reached before the answer's length is checked against the 0x71 head, so it must not read the
// answer. The zero return code rests on the acknowledgement dca2framedebug has already tested.
int kvx_pcntl_resp(const uint8_t*, int, JMessage* j) {
    set_result(j, POWER_CONTROL_RESP, 0);
    j->DCA_return_code = 0;
    return static_cast<int>(JMESSAGE_HEADER);
}

int kvx_jtag_id_resp(const uint8_t* m, int msglen, JMessage* j) {
    Frs_sw_mgmt_resp& r = j->u.sm_resp;
    r.frs_mgmt_cmd = FRSMC_GET_JTAG_ID;
    r.return_code = 0;
    r.ID_info.ring_target = m[r71::RING];
    const int words = m[r71::WORDS];
    // The count is in 16-bit words and an ID takes two. With 16 words announced and 22 data bytes
    // arrived, 8 IDs are wanted and 5 are copied; the 2 bytes of a cut sixth ID are not used.
    const int announced = words > 1 ? words / 2 : 0;
    const int wanted = std::min(announced, JTAG_IDS);
    const int got = std::min(wanted, data_bytes(msglen) / 4);
    for (int k = 0; k < got; ++k) r.ID_info.jtag_id[k] = qv::get_be32(m + r71::DATA + 4 * k);
    if (got < wanted) short_answer(msglen, static_cast<int>(r71::DATA) + 4 * wanted);
    set_result(j, FRS_SW_MGMT_RESP, m[r71::REGS] * 4u + 12);
    return static_cast<int>(JMESSAGE_HEADER + j->payload_length);
}

int kvx_riser_resp(const uint8_t* m, int msglen, JMessage* j) {
    Frs_sw_mgmt_resp& r = j->u.sm_resp;
    r.frs_mgmt_cmd = FRSMC_GET_RISER_IDS;
    r.return_code = 0;
    const int got = std::min(RISER_SLOTS, data_bytes(msglen));
    for (int i = 0; i < got; ++i) r.interposer_ids[i] = m[r71::DATA + static_cast<size_t>(i)];
    if (got < RISER_SLOTS) short_answer(msglen, static_cast<int>(r71::DATA) + RISER_SLOTS);
    // One byte per slot was copied, but the lengths are fixed, even after a short answer. They
    // differ by 48, as 56 and 8 do in kvx_reset_resp, so a change to one needs the other.
    set_result(j, FRS_SW_MGMT_RESP, 72);
    return 120;
}

// Serves both writes and the read. The answer lists values register by register, while the result
// is a table: a row of register numbers, then one row per chip, each row `shown` entries wide.
int kvx_c71_resp(const uint8_t* m, int msglen, JMessage* j) {
    const uint8_t minor = m[r71::MINOR];
    const int r = m[r71::REGS];
    // An answer to 'w' has one value per register however many chips were selected; the others
    // have one per selected chip.
    const int c = minor == MINOR_WRITE_SAME ? 1 : std::popcount(m[r71::CHIPS]);
    // The answer's layout follows its own count r: the r register numbers,
    // then for each register the values of the c chips.  Shown are the
    // leading registers whose values all arrived, as many as a result holds.
    const int data = data_bytes(msglen);
    // Each register takes one word for its number and c for its values, so the divisor is at least
    // 1.
    const int room = static_cast<int>(JREAD_WORDS) / (1 + c);
    int shown = 0;
    // Example: r = 3, c = 2 and 24 data bytes. The numbers take 6 bytes, so one register needs 14,
    // two need 22 and three need 30: two are shown.
    while (shown < std::min(r, room) && 2 * r + 4 * c * (shown + 1) <= data &&
           2 * (shown + 1) <= data)
        ++shown;
    const int needed = static_cast<int>(r71::DATA) + 2 * r + 4 * r * c;
    // Silent when the room in the result is what stopped the loop, since then the answer was not
    // too short for what is shown.
    if (shown < std::min(r, room)) short_answer(msglen, needed);
    JReadSupResp& res = j->u.rs_resp;
    const uint8_t* d = m + r71::DATA;
    // The echoed register numbers, high byte first as they were sent.
    for (int i = 0; i < shown; ++i) res.value[i] = qv::get_be16(d + 2 * i);
    // Swaps rows and columns. With r, c and shown all 2, the value of register 1 on chip 0 is read
    // at d + 12 and stored in value[3]. The offset uses r, not shown, because all r numbers
    // precede the values even when fewer are shown.
    for (int i = 0; i < shown; ++i)
        for (int k = 0; k < c; ++k)
            res.value[(k + 1) * shown + i] = qv::get_be32(d + 2 * r + 4 * (i * c + k));
    res.chips.ring_target = m[r71::RING];
    res.chips.chip_map = m[r71::CHIPS];
    res.addr_count = static_cast<uint32_t>(shown);
    const uint32_t kind = minor == MINOR_WRITE_DISTINCT ? WRITE_D_RESP
                          : minor == MINOR_READ         ? READ_SUP_RESP
                                                        : WRITE_SUP_RESP;
    // Two registers on two chips give 2 * 3 * 4 + 12 = 36 bytes.
    set_result(j, kind, static_cast<uint32_t>(shown * (1 + c) * 4 + 12));
    return static_cast<int>(JMESSAGE_HEADER + j->payload_length);
}

int kvx_reset_resp(const uint8_t*, int, JMessage* j) {
    j->u.sm_resp.frs_mgmt_cmd = FRSMC_RESET_COMP;
    j->u.sm_resp.return_code = 0;
    set_result(j, FRS_SW_MGMT_RESP, 8);
    return 56;
}

namespace {
// Copies the bytes as they came, and the result's length is what arrived, not what was announced:
// 10 words announced with 14 data bytes present give 14.
int scratchpad_resp(const uint8_t* m, int msglen, JMessage* j, uint32_t kind) {
    const int announced = 2 * m[r71::WORDS];
    const int wanted = std::min(announced, static_cast<int>(sizeof(JPayload)));
    const int got = std::min(wanted, data_bytes(msglen));
    std::memcpy(j->u.bytes, m + r71::DATA, static_cast<size_t>(got));
    if (got < wanted) short_answer(msglen, static_cast<int>(r71::DATA) + announced);
    set_result(j, kind, static_cast<uint32_t>(got));
    return static_cast<int>(JMESSAGE_HEADER) + got;
}
}  // namespace

int kvx_read_scratchpad_resp(const uint8_t* m, int msglen, JMessage* j) {
    return scratchpad_resp(m, msglen, j, READ_SCRATCHPAD_RESP);
}

int kvx_write_scratchpad_resp(const uint8_t* m, int msglen, JMessage* j) {
    return scratchpad_resp(m, msglen, j, WRITE_SCRATCHPAD_RESP);
}

// Returns the length of the result in j, or 0 when there is none to report. The order of the tests
// matters, since each one makes sure of the bytes the next steps read.
int dca2framedebug(const uint8_t* m, int msglen, uint8_t bpc_cmd_sent, JMessage* j) {
    j->func_id = 0x12345678;
    j->node_id = 0xFEDCBA98;
    j->resource_type = 0x0FEEDFED;
    j->resource_opcode = 0x0FED0FED;
    if (msglen < 1) {
        short_answer(msglen, 1);
        return 0;
    }
    // Comes before the general test below, so that this code is only logged and not printed as a
    // negative acknowledgement.
    if (m[r71::RETCODE] == DCA_ASYNCH_RC) {
        DBG("%s", kDcaAsynchEntry);
        return 0;
    }
    if (m[r71::RETCODE] != 0) {
        char head[9] = {};
        // Up to four bytes as two digits each, plus the terminator, fill head exactly. A shorter
        // answer gives fewer digits.
        for (int i = 0; i < std::min(msglen, 4); ++i)
            snprintf(head + 2 * i, sizeof head - 2 * static_cast<size_t>(i), "%02x", m[i]);
        printf(kNegativeAck, head);
        DBG(kNegativeAck, head);
        return 0;
    }
    // Before the length check, because a power answer need not be as long as the 0x71 head.
    if (bpc_cmd_sent == CAGE_POWER_ON || bpc_cmd_sent == CAGE_POWER_OFF)
        return kvx_pcntl_resp(m, msglen, j);
    if (bpc_cmd_sent != DCA_COMMAND) {
        printf(kUnexpectedCmdSent, bpc_cmd_sent);
        return 0;
    }
    // The decoders below read the head's fields without a check of their own and rely on this one.
    if (msglen < static_cast<int>(r71::DATA)) {
        short_answer(msglen, static_cast<int>(r71::DATA));
        return 0;
    }
    j->DCA_return_code = static_cast<int32_t>(qv::get_be32(m + r71::RC));
    // A code with the top bit set: a result of the head alone, which the
    // report shows as the code.
    if (j->DCA_return_code < 0) {
        // comm_opcode is left as the caller had it. A code of zero or above goes on to the
        // decoders and stays in j beside their result.
        j->payload_length = 0;
        return static_cast<int>(JMESSAGE_HEADER);
    }
    switch (m[r71::MINOR]) {
        case MINOR_JTAG_ID:
            return kvx_jtag_id_resp(m, msglen, j);
        case MINOR_WRITE_SCRATCH:
            return kvx_write_scratchpad_resp(m, msglen, j);
        case MINOR_RESET:
            return kvx_reset_resp(m, msglen, j);
        case MINOR_WRITE_DISTINCT:
        case MINOR_READ:
        case MINOR_WRITE_SAME:
            return kvx_c71_resp(m, msglen, j);
        case MINOR_RISERS:
            return kvx_riser_resp(m, msglen, j);
        case MINOR_READ_SCRATCH:
            return kvx_read_scratchpad_resp(m, msglen, j);
        default:
            j->comm_opcode = DCA_NOT_RESPONDING;
            printf(kUnexpectedMinor, m[r71::MINOR], m[r71::MINOR]);
            return 0;
    }
}
