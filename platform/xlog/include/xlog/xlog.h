// Event-log entry structures and functions of the console framework's native
// log library.  In-process interfaces: the structures hold native pointers.
#pragma once

#include <cstdint>

extern "C" {

struct xlog_evtid {
    uint8_t log_class;
    uint8_t type;
    uint16_t user;
};

struct xlog_timestamp {
    uint32_t seconds;
    uint8_t hundredths;
};

// Singly linked chain that ends at a null next_block. data_size counts the bytes at
// data_block_ptr, which may be binary and need no terminator.
struct xlog_record_data {
    uint32_t data_size;
    uint8_t block_id;
    uint8_t reserved[3];
    void* data_block_ptr;
    xlog_record_data* next_block;
};

struct xlog_record_interface {
    uint16_t options;
    xlog_evtid eventid;
    xlog_timestamp timestamp;
    // A name may fill all 12 bytes without a terminating zero: the logger bounds its scan by the
    // field width.
    char event_name[12];
    char target_session[2048];
    xlog_record_data* data_ptr;
};

struct xlog_microcode_block {
    uint8_t type;
    uint8_t reserved1;
    uint16_t user;
    uint32_t options;
    char event_name[12];
    uint16_t error_id;
    uint16_t reserved2;
    uint32_t error_reason;
    // May be null; the log line then shows a bare null for the data but still prints data_length.
    char* data;
    uint32_t data_length;
    char target_session[5];
    xlog_record_data* secondary_data_ptr;
    xlog_timestamp timestamp;
};

struct xlog_substitute_vars {
    uint32_t var_type;
    // Counts the bytes at var_data. With a null var_data the size is still logged, beside an empty
    // string.
    uint16_t var_size;
    uint16_t reserved;
    void* var_data;
    xlog_substitute_vars* next_var;
};

struct xlog_sysevent_struct {
    uint32_t options;
    uint16_t event;
    char event_name[12];
    char target_session[4];
    xlog_substitute_vars* substitute_vars;
    const char* resource_ptr;
};

int xlog_record(xlog_record_interface* rec, int* log_rc);
int xlog_microcode_log2(xlog_microcode_block* blk, int log_class, int* log_rc);
int xlog_sysevent(xlog_sysevent_struct* ev, int* log_rc);

}  // extern "C"
