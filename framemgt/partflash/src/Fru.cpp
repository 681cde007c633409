// The FRU's command layer: BPC pass-through commands, the register access
// of command 0x78 and the polls built on it, the level and redundancy
// queries.
#include "frameucode/Fru.h"

#include <algorithm>
#include <cstring>

#include "frameconn/HwServrComm.h"
#include "frameucode/bpc.h"
#include "frameucode/ucode_clock.h"
#include "frameucode/ucode_rc.h"
#include "jotter/trace_rec.h"
#include "ucode_texts.h"
#include "ucode_trace.h"

namespace {

constexpr uint8_t kRegisterCommand = 0x78;
constexpr uint8_t kManualClear = 0xFF;     // a sector buffer cleared by hand
constexpr uint8_t kBpaCage = 0xFF;         // the BPA itself
constexpr unsigned kSdesArea = 28;         // bytes of the SDES area read
constexpr uint8_t kSdesAck = 0xB4;         // written over an acknowledged entry
constexpr uint8_t kSdesCountLimit = 7;     // the count does not rise beyond it
constexpr size_t kMaxRegisterData = 1440;  // what one pass-through payload carries

int sub_type_of(uint8_t id) {
    if (id == Fru::BPC_FRUID) return Fru::SUB_TYPE_BPC;
    if (id >= 0x88 && id <= 0x8A) return Fru::SUB_TYPE_BPR;
    if (id == 0x8F) return Fru::SUB_TYPE_MDA;
    if ((id >= 0x90 && id <= 0x95) || id == 0x98 || id == 0x99 || id == 0xC8 || id == 0xC9)
        return Fru::SUB_TYPE_DCA;
    return Fru::MAX_SUB_TYPES;  // none
}

// A result that may mean the command reached the FRU without its answer
// reaching us: a time-out or a lost connection.
bool maybe_applied(int rc) {
    return rc == HWS_BAD_REPLY || rc == HWS_WRITE_FAILED || rc == HWS_CLOSED;
}

}  // namespace

Fru::Fru(uint8_t cage, uint8_t id, unsigned long bpa, unsigned long sec, HwServrComm* comm)
    : cage_id(cage),
      fru_id(id),
      sub_type(sub_type_of(id)),
      bpa_port(bpa),
      bpa_sec_port(sec),
      hwsrvr_comm(comm) {}

int Fru::command(unsigned long vport, uint8_t cage, const std::vector<uint8_t>& cmd,
                 std::vector<uint8_t>* data, int tries, unsigned long* reply_length,
                 bool resend_after_loss) {
    int rc = 0;
    for (int t = 0; t < tries; ++t) {
        const BpcReply r = bpc_command(*hwsrvr_comm, vport, cage, cmd);
        rc = r.rc;
        if (reply_length != nullptr) *reply_length = r.payload.size();
        if (data != nullptr) data->assign(r.data(), r.data() + r.data_size());
        if (rc == 0 || (!resend_after_loss && maybe_applied(rc))) break;
    }
    return rc;
}

int Fru::bytesToFromRegister(uint8_t cmd, uint32_t reg, const uint8_t* out, uint16_t len,
                             uint8_t* in, size_t* got) {
    if (got != nullptr) *got = 0;
    const uint8_t page = static_cast<uint8_t>(reg >> 16);
    if (page != 0 && ((cmd & 0x0F) == CMD_READ || (cmd & 0x0F) == CMD_WRITE))
        cmd = static_cast<uint8_t>(cmd + 3);  // READ_EXT, WRITE_EXT
    const uint8_t base = cmd & 0x0F;
    if (base == 0 || base > CMD_WRITE_EXT || len > kMaxRegisterData) return UC_BAD_REG_COMMAND;
    std::vector<uint8_t> c = {
        kRegisterCommand,         0x00, fru_port_addr, cmd, static_cast<uint8_t>(reg >> 8),
        static_cast<uint8_t>(reg)};
    const bool has_data = base != CMD_READ && base != CMD_READ_EXT;
    // The count byte carries the low 8 bits of a write's length; the data
    // themselves go by the payload's length.
    c.push_back(base == CMD_OR || base == CMD_AND || base == CMD_WRITE ? 0
                                                                       : static_cast<uint8_t>(len));
    if (base == CMD_READ_EXT || base == CMD_WRITE_EXT) c.push_back(page);
    if (has_data && out != nullptr) c.insert(c.end(), out, out + len);
    std::vector<uint8_t> reply;
    const int rc = command(bpa_port, cage_id, c, &reply, MAX_78_RETRIES);
    if (in != nullptr) {
        const size_t n = std::min<size_t>(len, reply.size());
        if (n == 0)
            in[0] = 0;
        else
            std::memcpy(in, reply.data(), n);
        if (got != nullptr) *got = n;
    }
    return rc;
}

int Fru::bitToRegister(uint8_t cmd, uint32_t reg, uint8_t mask, bool* out) {
    const uint8_t page = static_cast<uint8_t>(reg >> 16);
    std::vector<uint8_t> c = {
        kRegisterCommand,          0x00, fru_port_addr, cmd, static_cast<uint8_t>(reg >> 8),
        static_cast<uint8_t>(reg), 0x01};
    switch (cmd) {
        case CMD_OR:
        case CMD_READ_OR:
        case CMD_OR_ACK:
        case CMD_READ_OR_ACK:
            c.push_back(mask);
            break;
        case CMD_AND:
        case CMD_AND_ACK:
            c.push_back(static_cast<uint8_t>(~mask));
            break;
        case CMD_READ_EXT:
        case CMD_READ_EXT_ACK:
            c.push_back(page);
            break;
        case CMD_READ:
        case CMD_READ_ACK:
            break;
        default:
            return UC_BAD_REG_COMMAND;
    }
    std::vector<uint8_t> reply;
    int rc = command(bpa_port, cage_id, c, &reply, MAX_78_RETRIES);
    // The FRU's handshake wants a second after every bit command.
    ucode_clock::sleep_ms(1000);
    if (rc == 0 && out != nullptr) {
        if (reply.empty())
            rc = UC_NO_REPLY_DATA;
        else
            *out = (mask & reply[0]) != 0;
    }
    if (rc != 0)
        UC_TRACE(TRACE_NOTIFY, uctext::kBitToRegister, static_cast<unsigned>(bpa_port),
                 static_cast<unsigned>(reg & 0xFFFF), mask, page, rc);
    return rc;
}

bool Fru::isTimeout(int64_t start, int ms) {
    const int64_t now = ucode_clock::now_ms();
    return now < start || now - start > ms;
}

int Fru::dNow(int64_t start) {
    const int64_t now = ucode_clock::now_ms();
    return now < start ? 0 : static_cast<int>(now - start);
}

bool Fru::waitForBitToClear(uint32_t reg, uint8_t mask, int timeout, int interval) {
    const int64_t start = ucode_clock::now_ms();
    bool set = true;  // a failed read keeps the last value
    for (;;) {
        ucode_clock::sleep_ms(interval);
        bool now_set = set;
        if (bitToRegister(CMD_READ_ACK, reg, mask, &now_set) == 0) set = now_set;
        if (!set) return false;
        if (isTimeout(start, timeout)) return set;
    }
}

int Fru::waitForResetAck(int timeout, int interval) {
    const int64_t start = ucode_clock::now_ms();
    int rc = 0;
    for (;;) {
        ucode_clock::sleep_ms(interval);
        rc = command(bpa_port, cage_id, {0xC1, 0x00});
        if (rc == 0xC4 || isTimeout(start, timeout)) break;
    }
    UC_TRACE(TRACE_NOTIFY, uctext::kResetAck, static_cast<unsigned>(bpa_port), dNow(start), timeout,
             interval, rc);
    return rc == 0xC4 ? 0 : rc;
}

int Fru::waitForSdesAck(int timeout, int interval, uint32_t sdes_reg, uint16_t sdes_size) {
    const int64_t start = ucode_clock::now_ms();
    const uint16_t size = std::min<uint16_t>(sdes_size, kSdesArea);
    int rc = 0;
    for (;;) {
        ucode_clock::sleep_ms(interval);
        rc = bytesToFromRegister(CMD_READ_ACK, sdes_reg, nullptr, size);
        if (rc == 0 || isTimeout(start, timeout)) return rc;
    }
}

// The count byte and the DCF's size both stay inside the 28-byte area: a
// count that does not fit the bytes read is the SDES failure (its value).
// An answer short of its count holds no verdict: the entries it lacks, taken
// as 0, read as a clean area and hid the FRU's failure.
int Fru::checkSDES(uint32_t sdes_reg, uint16_t sdes_size) {
    uint8_t area[kSdesArea] = {};
    const uint16_t size = std::min<uint16_t>(sdes_size, kSdesArea);
    size_t got = 0;
    int rc = bytesToFromRegister(CMD_READ, sdes_reg, nullptr, size, area, &got);
    if (rc != 0) return rc;
    if (got == 0) {
        UC_TRACE(STATUS_REPORT, uctext::kSdesNoCount, static_cast<unsigned>(bpa_port),
                 static_cast<int>(size), UC_NO_REPLY_DATA);
        return UC_NO_REPLY_DATA;
    }
    const unsigned n = area[0];
    const unsigned ack_at = n == kSdesCountLimit ? n : n + 1;
    if (n > got) {
        UC_TRACE(STATUS_REPORT, uctext::kSdesCount, static_cast<unsigned>(bpa_port),
                 static_cast<int>(n), static_cast<int>(got), n);
        return static_cast<int>(n);
    }
    for (unsigned i = 1; i < n; ++i)
        if (area[i] == 0xA2 || area[i] == 0xB1 || area[i] == 0xB2 || area[i] == 0xC2)
            return area[i];
    for (unsigned i = 1; i < n; ++i) {
        const uint8_t e = area[i];
        if (e != 0x30 && e != 0x31 && e != 0x35 && e != 0x42) continue;
        if (ack_at >= got) {
            UC_TRACE(STATUS_REPORT, uctext::kSdesCount, static_cast<unsigned>(bpa_port),
                     static_cast<int>(n), static_cast<int>(got), n);
            return static_cast<int>(n);
        }
        area[0] = static_cast<uint8_t>(ack_at);
        area[ack_at] = kSdesAck;
        bytesToFromRegister(CMD_WRITE, sdes_reg, area, static_cast<uint16_t>(got));
        return e;
    }
    return 0;
}

int Fru::testCodeLevel(uint32_t reg, uint16_t level) {
    uint8_t b[2] = {};
    size_t got = 0;
    const int rc = bytesToFromRegister(CMD_READ, reg, nullptr, 2, b, &got);
    const uint16_t v = sub_type == SUB_TYPE_BPC ? static_cast<uint16_t>(b[0] << 8 | b[1])
                                                : static_cast<uint16_t>(b[0] | b[1] << 8);
    // An answer short of the two bytes holds no level: the byte it lacks is
    // not known to be the level's (taken as 0, a level with a 0 byte matched).
    if (rc == 0 && got < 2) return UC_LEVEL_DIFFERS;
    return v != level ? UC_LEVEL_DIFFERS : rc;
}

void Fru::clearSectorBuffer(uint32_t init_reg, uint16_t init_mask, uint32_t buffer_address) {
    const uint8_t mask = static_cast<uint8_t>(init_mask);
    bitToRegister(CMD_OR, init_reg, mask, nullptr);
    if (!waitForBitToClear(init_reg, mask, 8000, 500)) return;
    if (sub_type == SUB_TYPE_BPC) {
        command(
            bpa_port, kBpaCage,
            {kRegisterCommand, 0x00, 0x00, kManualClear, static_cast<uint8_t>(buffer_address >> 8),
             static_cast<uint8_t>(buffer_address), 0x80, 0x00},
            nullptr, MAX_78_RETRIES);
        return;
    }
    const int n = sub_type == SUB_TYPE_DCA ? 32 : 16;
    for (int i = 0; i < n; ++i) {
        const uint32_t a = buffer_address + static_cast<uint32_t>(i) * 0x400;
        command(bpa_port, kBpaCage,
                {kRegisterCommand, 0x00, fru_port_addr, kManualClear, static_cast<uint8_t>(a >> 8),
                 static_cast<uint8_t>(a), 0x04, 0x00},
                nullptr, MAX_78_RETRIES);
    }
}

// A record that timed out, or whose connection was lost, may have been
// applied: it is not sent again.
int Fru::writeToDspRegister(const uint8_t* record, int length) {
    std::vector<uint8_t> c = {0xAD, 0x00, cage_id, fru_id};
    c.insert(c.end(), record, record + length);
    return command(bpa_port, cage_id, c, nullptr, MAX_78_RETRIES, nullptr, false);
}

int Fru::retriveUcodeLevel() {
    if (bpa_port == NO_BPC_PORT) {
        UC_TRACE(TRACE_NOTIFY, uctext::kNoBpcPort, static_cast<unsigned>(bpa_port), fru_id,
                 fru_type, cage_id);
        return UC_NO_LEVEL;
    }
    const std::vector<uint8_t> c = {0xA2, 0x00, cage_id, fru_id, 0x03};
    std::vector<uint8_t> data;
    unsigned long len = 0;
    int rc = command(bpa_port, cage_id, c, &data, 1, &len);
    if (rc != 0 && bpa_sec_port != NO_BPC_PORT)
        rc = command(bpa_sec_port, cage_id, c, &data, 1, &len);
    if (rc == 0 && (data.empty() || len != 9)) rc = UC_NO_LEVEL;
    if (rc != 0) {
        UC_TRACE(TRACE_NOTIFY, uctext::kLevelFailed, static_cast<unsigned>(bpa_port), fru_id,
                 cage_id, rc, rc, len);
        return rc;
    }
    ucode_level = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                  static_cast<uint32_t>(data[2]) << 8 | data[3];
    fru_type = data[5];
    fru_port_addr = data[6];
    level_read = true;
    UC_TRACE(TRACE_NOTIFY, uctext::kLevelRead, static_cast<unsigned>(bpa_port), fru_id, fru_type,
             cage_id, fru_port_addr, ucode_level);
    return 0;
}

int Fru::retriveRedundency() {
    std::vector<uint8_t> data;
    const int rc = command(bpa_port, cage_id, {0x9B, 0x00, cage_id, fru_id}, &data);
    if (rc != 0)
        UC_TRACE_DATA(STATUS_REPORT, data.data(), static_cast<unsigned>(data.size()),
                      uctext::kRedundencyFailed, static_cast<unsigned>(bpa_port), fru_id, cage_id,
                      rc, static_cast<int>(data.size()));
    return rc;
}

bool Fru::isDownloadNow(int type, int ord) {
    src = 0;
    fault_src = 0;
    return fru_type == type && order == ord;
}
