// The transfer buffer of the hardware-server connection and the reply
// classification that turns a reply's status bytes into a return code.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "vnm/hw_hdr.h"
#include "vnm/msg.h"
#include "vnm/msgpkt.h"

constexpr size_t XFER_PAYLOAD_MAX = 1448;
constexpr size_t XFER_MSG_SIZE = MSG_HEAD_SIZE + XFER_PAYLOAD_MAX;

// Packet classes (the header's major byte).
enum HsMajor : uint8_t {
    HS_MAJOR_QUERY = 0x10,
    HS_MAJOR_REGISTRATION = 0x20,
    HS_MAJOR_CSP = 0x40,
    HS_MAJOR_BPA = 0x80,
    HS_MAJOR_ASYNC = 0xA0,
    HS_MAJOR_ERROR = 0xB0,
};
constexpr uint8_t HS_MINOR_BPA = 0x54, HS_MINOR_CSP = 0x57, HS_MINOR_QUERYBPA = 0x1A,
                  HS_MINOR_QUERYCSP = 0x17, HS_MINOR_REGISTRATION = 0x31;
// Minor codes by which the hardware server refuses a request.
constexpr uint8_t HS_MINOR_REFUSED_A = 0x56, HS_MINOR_REFUSED_B = 0x59;
// First byte of a DCA request's payload: the BPA pass-through command.
constexpr uint8_t DCA_PASSTHROUGH = 0x71;

// One packet as it is written or read, with the message fields in front.
struct XFER_MSG {
    int32_t msgstart = MSG_START_MARKER;
    int16_t msgopcode = 1;
    int16_t msgstate = 0;
    int32_t tid = 0;
    int16_t tseq = 0;
    int16_t tnum = 0;
    int32_t clientfd = -1;
    int32_t user1 = 0;
    int16_t retry = 0;
    int16_t busytry = 0;
    timeval life{0, 0};
    int32_t returncode = 0;
    HW_HDR hw;
    uint8_t payload[XFER_PAYLOAD_MAX] = {};

    // Ready for the next packet; the header, msgstate and busytry stay.
    void clear();
    // The record as it travels: 70-byte head, then the payload area.
    void encode(uint8_t out[XFER_MSG_SIZE]) const;
    void decode(const uint8_t in[XFER_MSG_SIZE]);
};

// Return code of a reply (RC_GOOD when it carries no error), given its
// header, payload (`length` bytes readable; bytes beyond count as 0) and the
// message type of the request it answers.
int ClassifyReply(const HW_HDR& hw, const uint8_t* payload, size_t length, unsigned msgtype);
