// Message type codes (the header's msgtype byte) and queue ids of the switch
// manager, with their printable names.
#pragma once

#include <cstdint>
#include <string>

#include "vnm/msgtype_table.h"

#define VNM_MSG_TYPE_ENUM(type, code, family, cls, queue, flags, key) type = code,
enum MSG_TYPE : uint8_t {
    VNM_MSG_TYPES(VNM_MSG_TYPE_ENUM)
    // Older names of the same codes.
    HS_VERSION = HS_RAW,
    VN_NEWSWITCH = VN_MLTDOWNLOAD,
    // The first async code.
    ASYNCH_START = AH_VPORTDOWN,
};
#undef VNM_MSG_TYPE_ENUM
constexpr int MAX_MSG_TYPES = 244;

// Queue ids: index into MSGtbl::msgtbl.
enum QID : int {
    OUTPUT_MSGQ = 0,
    INIT_MSGQ = 1,
    RECOV_MSGQ = 2,
    ROUTE_MSGQ = 3,
    DIAGS_MSGQ = 4,
    EXT_MSGQ = 5,
    SYS_MSGQ = 6,
    INPUT_MSGQ = 7,
    COMM_MSGQ = 8,
};
constexpr int NUM_MSGQ = 9;

// Each begins with a blank so that it can follow a number directly.
extern const char* const QID_STRINGS[NUM_MSGQ + 1];

// Name of a type code; codes beyond the table are "MSG_ILLEGAL".
const char* msg_type_name(unsigned int code);
// Queue text of an id; ids beyond the table are " for ILLEGAL MSGQ".
const char* msg_qid_name(unsigned int id);

// The blocks of type codes.  Replies are the hardware server's requests
// and the BPA, DCA and service-processor commands (codes 1-4, 16-127);
// everything from 128 on is an async or an internal message.
enum class MsgFamily : uint8_t {
    None,       // 0
    HsRequest,  // 1-4
    HsEvent,    // 5-15
    Bpa,        // 16-48
    Dca,        // 49-74
    Csp,        // 75-127
    HsAsync,    // 128-130
    DcaAsync,   // 131-143
    CspAsync,   // 144-159
    Vnm,        // 160-223
    Ext,        // 224-255
};

// The family of a code, named or not.
constexpr MsgFamily msg_family(unsigned int code) {
    if (code == 0 || code > 255) return MsgFamily::None;
    if (code <= 4) return MsgFamily::HsRequest;
    if (code <= 15) return MsgFamily::HsEvent;
    if (code <= 48) return MsgFamily::Bpa;
    if (code <= 74) return MsgFamily::Dca;
    if (code <= 127) return MsgFamily::Csp;
    if (code <= 130) return MsgFamily::HsAsync;
    if (code <= 143) return MsgFamily::DcaAsync;
    if (code <= 159) return MsgFamily::CspAsync;
    if (code <= 223) return MsgFamily::Vnm;
    return MsgFamily::Ext;
}

constexpr bool msg_family_is_reply(MsgFamily f) {
    return f == MsgFamily::HsRequest || f == MsgFamily::Bpa || f == MsgFamily::Dca ||
           f == MsgFamily::Csp;
}

// The flags of a row (see msgtype_table.h).
constexpr uint8_t MT_BY_FRAME = 1;
constexpr uint8_t MT_MOPS = 2;
constexpr uint8_t MT_NOT_TARGET = 4;
constexpr uint8_t MT_COPY_ROUTE = 8;

// What the table says of one code; codes without a row get the reserved
// name of their slot, no class, the communication queue and no flags.
struct MsgTypeInfo {
    const char* name;
    MsgFamily family;
    QID queue;
    uint8_t flags;
    uint8_t async_key;
};
const MsgTypeInfo& msg_type_info(unsigned int code);

// The type of a CSP alert code or a DCA async letter; MSG_ILLEGAL when the
// family has no type for that key.
MSG_TYPE msg_type_by_async_key(MsgFamily family, uint8_t key);

// Text of a message return code (MSG::GetRet).
void MSG_Err_String(int code, std::string& text);
