// The console trace record: 2504 bytes, host byte order, written back to
// back over TCP port 5555 by Traceit and read by jotterd.  The struct below
// has exactly the record's layout (checked by the static_asserts), and
// encode/decode copy it field by field so no compiler padding or 64-bit
// type can reach the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv/locid.h"

// Trace levels (detail_level values).
enum : uint32_t {
    TRACE_NOTIFY = 1,
    STATUS_REPORT = 2,
    COMMENTS = 4,
    WARNING = 8,
    USER_ERR = 16,
    CONFIG_ERR = 32,
    SOFTWARE_ERR = 64,
    HARDWARE_ERR = 128,
};

// trace_type bit: the data block is a hardware-server packet.
constexpr uint8_t TRACE_TYPE_HS_PACKET = 4;

// The time stamp of the record: two signed 32-bit words, as on the console.
struct trace_timeval_t {
    int32_t tv_sec;
    int32_t tv_usec;
};

constexpr size_t TRACE_REC_SIZE = 2504;
constexpr size_t TRACE_DATA_MAX = 2048;

struct trace_rec_t {
    uint8_t trace_type;
    char file_version[24];
    uint8_t reserved1[3];
    uint32_t detail_level;
    char entity_id[32];
    uint32_t location_id;  // loc_id_t as its 32-bit word
    char file_name[128];
    char appl_name[32];
    uint32_t line_number;
    char hostname[64];
    uint64_t TOD;
    trace_timeval_t appl_ts;
    uint64_t BPA_ts;
    uint32_t data_len;
    uint8_t data[TRACE_DATA_MAX];
    char trace_msg[128];
    uint8_t port_number;
    uint8_t reserved2[3];
};

static_assert(offsetof(trace_rec_t, file_version) == 1);
static_assert(offsetof(trace_rec_t, detail_level) == 28);
static_assert(offsetof(trace_rec_t, entity_id) == 32);
static_assert(offsetof(trace_rec_t, location_id) == 64);
static_assert(offsetof(trace_rec_t, file_name) == 68);
static_assert(offsetof(trace_rec_t, appl_name) == 196);
static_assert(offsetof(trace_rec_t, line_number) == 228);
static_assert(offsetof(trace_rec_t, hostname) == 232);
static_assert(offsetof(trace_rec_t, TOD) == 296);
static_assert(offsetof(trace_rec_t, appl_ts) == 304);
static_assert(offsetof(trace_rec_t, BPA_ts) == 312);
static_assert(offsetof(trace_rec_t, data_len) == 320);
static_assert(offsetof(trace_rec_t, data) == 324);
static_assert(offsetof(trace_rec_t, trace_msg) == 2372);
static_assert(offsetof(trace_rec_t, port_number) == 2500);
static_assert(sizeof(trace_rec_t) == TRACE_REC_SIZE);

// Wire form <-> record.  Both sides of the protocol run on the same host, so
// integers stay in host byte order.
void trace_rec_encode(const trace_rec_t& rec, uint8_t out[TRACE_REC_SIZE]);
void trace_rec_decode(const uint8_t in[TRACE_REC_SIZE], trace_rec_t& rec);
