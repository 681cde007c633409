// Base of every switch-manager message: the fields that the queues, the
// transfer layer and the logs read, and the hardware-server header.  A
// message is a heap object owned by whoever holds it; derived classes add a
// typed packet area behind these fields.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "hw_hdr.h"
#include "msgtypes.h"

enum MSGSTATE : int16_t {
    MSG_INTERNAL = 0,
    MSG_REQUEST = 1,
    MSG_REPLY = 2,
    MSG_TRAN = 3,
    MSG_COMMIT = 4,
    MSG_ABORT = 5,
    MSG_REQBUSY = 16,
    MSG_TRANBUSY = 32,
};

constexpr int32_t MSG_START_MARKER = 0x12345678;

// The message head as it appears in trace records and in the transfer
// buffer: the base fields, 70 bytes, host (least significant first) order.
constexpr size_t MSG_HEAD_SIZE = 70;
// Payload bytes a message dump shows at most.
constexpr size_t MSG_DUMP_MAX = 1400;

class MSG {
public:
    MSG();
    virtual ~MSG() = default;

    // Turns a reply's packet into typed fields (derived classes).
    virtual void Decode() {}
    // The trace dump; no line end at the end.
    virtual void dump(std::ostream& os);

    // The packet area behind the header and its size; the dump never reads
    // more than this.  The base message has none.
    virtual const uint8_t* packet() const { return nullptr; }
    virtual size_t packet_size() const { return 0; }

    int GetRet() const { return returncode; }
    const char* msgtypestr() const { return msg_type_name(hw.msgtype); }
    const char* msgqidstr() const { return msg_qid_name(hw.id); }

    void encode_head(uint8_t out[MSG_HEAD_SIZE]) const;
    void decode_head(const uint8_t in[MSG_HEAD_SIZE]);

    int32_t msgstart;
    int16_t msgopcode;
    int16_t msgstate;  // a MSGSTATE
    int32_t tid;
    int16_t tseq;
    int16_t tnum;
    int32_t clientfd;
    int32_t user1;
    int16_t retry;
    int16_t busytry;
    timeval life;  // absolute end of the request's lifetime (wall clock)
    int32_t returncode;
    HW_HDR hw;
};

// Writes the local time of a seconds value as "hh:mm:ss " (the dumps' form).
void put_time_stamp(std::ostream& os, time_t secs);
