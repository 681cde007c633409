// The device modules of the tie-breaker types: each a table of operations
// that open, reserve, release and heartbeat one device ("Operator" leaves
// a tie to the operator, "Fail" always loses, "SCSI" reserves a disk
// through the Linux SCSI generic driver).  Failures are a non-zero result
// with the details in the calling thread's error object.  Beside them the
// tokenizer of device addresses and the switch-adapter questions of the
// interface harvest.
#pragma once

#include <cstdint>

// One module; any operation may be absent.
struct tb_func_table_t {
    // 0, or an error code with the thread's error set.
    int (*init)(void** token, const char* deviceInfo, const char* reprobeData,
                const char* nodeInfo);
    // 0, or -1.
    int (*term)(void* token);
    // 1 granted, 2 denied, 3 undecided, -1 error.
    int (*reserve)(void* token);
    // 0 released, anything else not released.
    int (*release)(void* token);
    // 0 still reserved, non-zero lost.
    int (*heartbeat)(void* token);
};

extern const tb_func_table_t tb_operator;
extern const tb_func_table_t tb_fail;
extern const tb_func_table_t tb_scsi;

// ------------------------------------------------------------ tokenizer
struct tb_token_t {
    char* text;
    char* cursor;
    char* delimiters;
};
int init_token(tb_token_t* token, const char* text, const char* delimiters);
void deinit_token(tb_token_t* token);
// The next token (at most maxLength characters, the rest passed over) into
// `out`, which holds maxLength + 1 bytes; 0 at the end of the text.
int get_token(tb_token_t* token, char* out, int maxLength, const char* skip);

// The thread's error set to `code` with message `messageNumber` of the
// daemon's catalogue; the inserts follow.  Returns what the library does.
int tb_set_error(int code, int messageNumber, ...);

// --------------------------------------------------------------- SCSI
// Longest device path the module builds.
inline constexpr int kScsiPathMax = 4096;
// Generic devices scanned: "/dev/sg0" .. "/dev/sg127".
inline constexpr int kScsiGenericDevices = 128;
// A RESERVE(10) or RELEASE(10) may take this long before it fails.
inline constexpr unsigned int kScsiCommandTimeoutMs = 60000;
inline constexpr unsigned char kScsiReserve10 = 0x56;
inline constexpr unsigned char kScsiRelease10 = 0x57;
// Masked status of a reservation held by another initiator.
inline constexpr unsigned char kScsiReservationConflict = 0x0C;

// The device context (the token of the SCSI module).
struct scsi_context_t {
    int fd;
    char path[kScsiPathMax];
    int reserved;
    int host;
    int channel;
    int id;
    int lun;
};

// The address parsed from the device text and the node's text into `ctx`
// (fields not named stay as they were).
void scsi_parse_address(scsi_context_t* ctx, const char* deviceInfo, const char* nodeInfo);
// The first generic device of that address: its number with `path` set
// (at most kScsiPathMax bytes), else negative.
int find_scsi_sg_name(char* path, int host, int channel, int id, int lun);

int scsi_init(void** token, const char* deviceInfo, const char* reprobeData, const char* nodeInfo);
int scsi_term(void* token);
int scsi_reserve(void* token);
int scsi_release(void* token);
int scsi_reserve_hb(void* token);

int op_reserve(void* token);
int op_release(void* token);
int fail_reserve(void* token);
int fail_release(void* token);

// ------------------------------------------------------ switch adapters
struct switch_adapter_info_t {
    int subType;
    int logicalId;
    int networkId;
};
// Non-zero for an adapter of the switch network (a name beginning "sn").
int is_kvx_switch(const char* interfaceName);
// This platform has no switch-adapter details: sub-type 0, logical id -1,
// network id 0, and -1.
int get_switch_adapter_info(const char* deviceName, switch_adapter_info_t* info);
