// framedebug's form of a JTAG request and of its result, `JMessage`, as the
// client's request and routing layers use it (send_JTAG, sw_response).  Kept
// in host byte order and never sent: the DCA command a request becomes is
// built by framedebug2dca, and dca2framedebug turns the DCA's answer back
// into a result.  Those two conversions are called by name: the program
// supplies them (framedebug's JTAG conversion; framefaultd, which sends no
// JTAG request, only notes an unexpected call).
#pragma once

#include <cstdint>

#include "frmclient/hsproto.h"

enum JRequestTypes : uint32_t {
    JTAG_ATTENTION = 0,
    JTAG_BUSY = 1,
    DCA_NOT_RESPONDING = 2,
    WRITE_SUP_REGS = 3,
    WRITE_SUP_RESP = 4,
    WRITE_DISTINCT = 5,
    WRITE_D_RESP = 6,
    READ_SUP_REGS = 7,
    READ_SUP_RESP = 8,
    POWER_CONTROL = 9,
    POWER_CONTROL_RESP = 10,
    FRS_SW_MGMT = 11,
    FRS_SW_MGMT_RESP = 12,
    READ_SCRATCHPAD = 13,
    READ_SCRATCHPAD_RESP = 14,
    WRITE_SCRATCHPAD = 15,
    WRITE_SCRATCHPAD_RESP = 16,
    ASYNC_REQUEST = 17,
};
inline constexpr uint32_t JREQUEST_TYPES = 18;
// The request names, for messages; "?" past the table.
const char* JRequestName(uint32_t comm_opcode);

enum frs_mgmt_cmds : uint32_t {
    FRSMC_RESET_COMP = 1,
    FRSMC_GET_RISER_IDS = 2,
    FRSMC_GET_JTAG_ID = 3
};

struct JChipList {
    uint32_t ring_target;  // 0 the switch ring, 1 to 16 interposer rings
    uint32_t chip_map;     // bit n: chip n
};
struct Pwr_control {
    uint32_t pwr_cmd;
};
struct Pwr_control_resp {
    uint32_t pwr_cmd, return_code;
};
struct JReadSup {
    JChipList chips;
    uint32_t addr_count;
    uint32_t addr[14];
};
struct JReadSupResp {
    JChipList chips;
    uint32_t addr_count;
    uint32_t value[29];
};
struct Frs_sw_mgmt {
    uint32_t frs_mgmt_cmd;
    uint32_t target;  // reset_target or ring_target
};
struct Frs_sw_mgmt_resp {
    uint32_t frs_mgmt_cmd, return_code;
    union {
        uint32_t interposer_ids[16];
        struct {
            uint32_t ring_target;
            uint32_t jtag_id[8];
        } ID_info;
    };
};
struct JWriteSup {
    JChipList chips;
    uint32_t addr_count;
    struct {
        uint32_t addr, new_value;
    } regs[29];
};
struct JWriteDistinct {
    JChipList chips;
    uint32_t addr;
    uint32_t new_value[8];
};

union JPayload {
    JChipList chips;
    Pwr_control pc;
    Pwr_control_resp pc_resp;
    JReadSup rs;
    JReadSupResp rs_resp;
    Frs_sw_mgmt sm;
    Frs_sw_mgmt_resp sm_resp;
    JWriteSup ws;
    JWriteDistinct wd;
    uint8_t scratchpad[32];
    uint8_t bytes[244];
};

struct JMessage {
    uint32_t func_id;          // requests 0; results 0x12345678
    uint32_t node_id;          // requests 0; results 0xFEDCBA98
    uint32_t slot_id;          // the DCA's cage
    uint32_t comm_opcode;      // JRequestTypes
    uint32_t resource_type;    // requests 1; results 0x0FEEDFED
    uint32_t resource_opcode;  // requests 1; results 0x0FED0FED
    JCorrelator corr;          // results carry the request's
    int32_t DCA_return_code;   // results: the DCA's return code
    uint32_t payload_length;   // payload bytes used
    JPayload u;
};
inline constexpr uint32_t JMESSAGE_HEADER = 48;  // offset_to_union
static_assert(sizeof(JPayload) == 244 && sizeof(JMessage) == 292);

// Supplied by the program (see above).  framedebug2dca builds in DCAmsg (at
// least 200 bytes) the DCA command for the request and returns its length,
// 0 when it cannot; dca2framedebug turns the answer to the command whose
// first byte was bpc_cmd_sent into a result and returns its length, 0 when
// there is none.
int framedebug2dca(JMessage* framedebugmsg, uint8_t* DCAmsg);
int dca2framedebug(const uint8_t* DCAmsg, uint8_t bpc_cmd_sent, JMessage* framedebugmsg);
