// The DCA commands that travel as BPC pass-through messages to a switch
// cage: 0x71 (a DCA command with a register list), 0x70 (a raw JTAG shift)
// and the two cage power commands; the byte layouts of the commands and of
// their answers (multi-byte values most significant byte first), and the
// builders and parsers of the JTAG conversion (jtag_convert.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frmclient/jmessage.h"

inline constexpr uint8_t DCA_RAW_JTAG = 0x70;
inline constexpr uint8_t DCA_COMMAND = 0x71;
inline constexpr uint8_t CAGE_POWER_OFF = 0x84;
inline constexpr uint8_t CAGE_POWER_ON = 0x85;
inline constexpr uint8_t DCA_ASYNCH_RC = 0x7A;  // a DCA event in the return-code place

// The two bytes that mark every JTAG and scan request of this tool (src_id
// and seq_num); the DCA returns them and nobody checks them.
inline constexpr uint8_t FRMDBG_SRC_ID = 0x66, FRMDBG_SEQ_NUM = 0x64;
// Preset in the return-code place of every 0x71 command; the answer carries
// the DCA's real code.
inline constexpr uint8_t DCA_RC_PRESET[4] = {0x31, 0x41, 0x59, 0x27};

// c71_cmd: the 0x71 command, at most 129 bytes.
namespace c71 {
inline constexpr size_t BPC_CMD = 0, BPC_SEQ = 1, CAGE = 2, SRC_ID = 3, SEQ_NUM = 4, MAJOR = 5,
                        MINOR = 6, RING = 7, CHIPS = 8, WORDS = 9, REGS = 10, RC = 11, DATA = 15;
inline constexpr size_t DATA_MAX = 114, SIZE = DATA + DATA_MAX;
inline constexpr size_t REGS_MAX = 20;   // register numbers a command carries
inline constexpr size_t PAIRS_MAX = 19;  // register/value pairs of a same-value write
}  // namespace c71

// c71_response: its answer (128 bytes), byte 0 the BPC's acceptance.
namespace r71 {
inline constexpr size_t RETCODE = 0, BPC_SEQ = 1, SRC_ID = 2, SEQ_NUM = 3, MAJOR = 4, MINOR = 5,
                        RING = 6, CHIPS = 7, WORDS = 8, REGS = 9, RC = 10, DATA = 14;
inline constexpr size_t SIZE = 128;
}  // namespace r71

// c70_cmd: the raw JTAG shift, at most 131 bytes.
namespace c70 {
inline constexpr size_t BPC_CMD = 0, BPC_SEQ = 1, CAGE = 2, SRC_ID = 3, SEQ_NUM = 4, MAJOR = 5,
                        MINOR = 6, RING = 7, CHECKSUM = 8, WORDS = 9, BITS = 10, DATA = 11;
inline constexpr size_t DATA_MAX = 120, SIZE = DATA + DATA_MAX;
}  // namespace c70

// c70_response: its answer, 130 bytes.
namespace r70 {
inline constexpr size_t RETCODE = 0, BPC_SEQ = 1, SRC_ID = 2, SEQ_NUM = 3, MAJOR = 4, MINOR = 5,
                        RC = 6, CHECKSUM = 7, WORDS = 8, BITS = 9, DATA = 10;
inline constexpr size_t SIZE = 130;
}  // namespace r70

// Builders: each writes its command into DCAmsg (at least 200 bytes) and
// returns its length; kvx_jsup_cmd and kvx_write_scratchpad return 0 for
// more than a command carries.  cmd of kvx_jsup_cmd: 'w' same values (one
// value per register), 'W' distinct values (one per chip selected, in
// ascending chip order), 'r' a read (no values).
int kvx_jsup_cmd(uint8_t cage, uint8_t cmd, uint8_t ring_sel, int reg_count, uint8_t chip_select,
                 const uint16_t* in_reg_list, const uint32_t* in_reg_data_list, uint8_t* DCAmsg);
int kvx_cage_power_on(uint8_t cage, uint8_t* DCAmsg);
int kvx_cage_power_off(uint8_t cage, uint8_t* DCAmsg);
int kvx_reset_cmd(uint8_t cage, uint8_t dev_id, uint8_t* DCAmsg);
int kvx_get_riser_ids(uint8_t cage, uint8_t* DCAmsg);
int kvx_jtag_id_req(uint8_t cage, uint8_t ring, uint8_t* DCAmsg);
int kvx_read_scratchpad(uint8_t cage, uint8_t* DCAmsg);
int kvx_write_scratchpad(uint8_t cage, const uint8_t* wdata, int wlen, uint8_t* DCAmsg);

// Parsers: each reads the answer (msglen bytes) into the result and returns
// the result's length.
int kvx_pcntl_resp(const uint8_t* DCAmsg, int msglen, JMessage* framedebugmsg);
int kvx_jtag_id_resp(const uint8_t* DCAmsg, int msglen, JMessage* framedebugmsg);
int kvx_riser_resp(const uint8_t* DCAmsg, int msglen, JMessage* framedebugmsg);
int kvx_c71_resp(const uint8_t* DCAmsg, int msglen, JMessage* framedebugmsg);
int kvx_reset_resp(const uint8_t* DCAmsg, int msglen, JMessage* framedebugmsg);
int kvx_read_scratchpad_resp(const uint8_t* DCAmsg, int msglen, JMessage* framedebugmsg);
int kvx_write_scratchpad_resp(const uint8_t* DCAmsg, int msglen, JMessage* framedebugmsg);
