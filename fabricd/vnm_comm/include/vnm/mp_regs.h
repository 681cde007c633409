// One adapter register command: the 32-byte entry of an adapter init table
// and of a SCOM register list.  Held in host order; it crosses the wire only
// through encode/decode (big-endian there).
#pragma once

#include <cstdint>

#include "qv/locid.h"

constexpr unsigned MP_REGS_CMD_BYTES = 32;

enum cmd_type : uint8_t { CMD_READ = 0, CMD_WRITE = 1, CMD_RWM = 2 };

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

    // ------------------------------------------------------------ header
    void setCmd(unsigned char c) { cmd = c; }
    void setAddr(unsigned int a) { SCOMaddr = a; }
    // The chip-select value of the location's chip; chips 8 to 15 select
    // every chip.
    void setChipID(loc_id_t loc) {
        static constexpr uint8_t kSelect[8] = {2, 3, 6, 7, 8, 9, 12, 13};
        chipID = loc.chip < 8 ? kSelect[loc.chip] : 0xFFu;
    }

    // ------------------------------------------------------------ MAC configuration
    // The location word shifted into bits 20-51.  An adapter's cage is a
    // 4-bit number kept in bits 8-11 of the word there.
    void setLocid(loc_id_t loc) {
        uint32_t w = loc.to_u32();
        if (loc.type == SMA) w = (w & ~0xFF0u) | (uint32_t(loc.uid & 0xFu) << 8);
        regval |= uint64_t(w) << 20;
    }
    uint32_t getChip() const { return bits(20, 4); }
    uint32_t getCage() const { return getType() == SMA ? bits(28, 4) : bits(24, 8); }
    uint32_t getFrame() const { return bits(32, 12); }
    uint32_t getType() const { return bits(44, 4); }
    uint32_t getPlane() const { return bits(48, 1); }
    uint32_t getNetwork() const { return bits(49, 3); }

    // ------------------------------------------------------------ physical id
    void setPhysNetwork(unsigned int n) { regval |= uint64_t(n) << 60; }
    void setPhysEPid(unsigned short e) { regval |= uint64_t(e) << 48; }
    uint32_t getPhysNetwork() const { return bits(60, 4); }
    uint32_t getPhysEPid() const { return bits(48, 12); }

    // ------------------------------------------------------------ partner
    void setPartnerLocData() { regval = 0x6031; }
    void setPartnerAdapterId(unsigned short id) { regval = id; }
    uint32_t getPartnerAdapterId() const { return uint32_t(regval); }

    // ------------------------------------------------------------ time of day
    void set_id(unsigned char id) { regval |= uint64_t(id) << 60; }
    uint8_t get_id() const { return uint8_t(bits(60, 4)); }
    uint8_t getTODmasterid() const { return uint8_t(bits(60, 4)); }
    bool isTODmaster() const { return bits(63, 1) != 0; }
    bool isTODbackup() const { return bits(63, 1) != 0; }
    bool isTODvalid() const { return bits(63, 1) != 0; }
    bool isTODslave() const { return bits(63, 1) == 0; }

    // Wire form: the fields in order, multi-byte ones most significant first.
    void encode(uint8_t out[MP_REGS_CMD_BYTES]) const;
    static MP_Regs_Cmd_t decode(const uint8_t in[MP_REGS_CMD_BYTES]);

  private:
    uint32_t bits(unsigned from, unsigned width) const {
        return uint32_t((regval >> from) & ((uint64_t(1) << width) - 1));
    }
};
