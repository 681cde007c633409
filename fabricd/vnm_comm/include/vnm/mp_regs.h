// One adapter register command: the 32-byte entry of an adapter init table
// and of a SCOM register list.  Held in host order; it crosses the wire only
// through encode/decode (big-endian there).
#pragma once

#include <cstdint>

constexpr unsigned MP_REGS_CMD_BYTES = 32;

struct MP_Regs_Cmd_t {
    uint8_t isValid;
    uint8_t cmd;  // read, write or modify
    uint8_t reserved1;
    uint8_t chipSelectMode;
    uint32_t chipID;
    uint32_t SCOMaddr;
    uint32_t reserved2;
    // One register value with a name for each of its uses.
    union {
        uint64_t regval;
        uint64_t macReg;
        uint64_t physid;
        uint64_t TOD_value;
        uint64_t TOD_mas_or_slave;
        uint64_t TOD_bkup_enable;
        uint64_t TOD_gen_reg;
        uint64_t TOD_hang_toggle;
        uint64_t TOD_mas_id;
    };
    uint64_t dataMask;

    MP_Regs_Cmd_t()
        : isValid(1),
          cmd(0),
          reserved1(0),
          chipSelectMode(1),
          chipID(0),
          SCOMaddr(0),
          reserved2(0),
          regval(0),
          dataMask(0) {}
    MP_Regs_Cmd_t(const MP_Regs_Cmd_t& o) = default;
    MP_Regs_Cmd_t& operator=(const MP_Regs_Cmd_t& o) {
        isValid = o.isValid;
        cmd = o.cmd;
        reserved1 = o.reserved1;
        chipSelectMode = o.chipSelectMode;
        chipID = o.chipID;
        SCOMaddr = o.SCOMaddr;
        reserved2 = o.reserved2;
        regval = o.regval;
        dataMask = o.dataMask;
        return *this;
    }

    // Wire form: the fields in order, multi-byte ones most significant first.
    void encode(uint8_t out[MP_REGS_CMD_BYTES]) const;
    static MP_Regs_Cmd_t decode(const uint8_t in[MP_REGS_CMD_BYTES]);
};
