// Handle fetch and validation of resource handles: commands that name their
// resources by a selection get the handles from an enumeration the daemon
// makes for them, and a validate-handles command is split into one
// validate command per node and class.  Both are daemon-made commands that
// answer for another command (their originator), found again by its index
// and sequence number.
#pragma once

#include <cstdint>

#include "mcd_parts.h"

// ctb flags of the fetch: the enumeration made for another command, the
// command it fetches for answered (status 0, 2 or 4) and given handles.
constexpr uint32_t kCtbEnumChild = 0x10000;
constexpr uint32_t kCtbEnumAnswered = 0x40000;
constexpr uint32_t kCtbHandlesAssigned = 0x4000000;
// The command table's enumerate row: an enumeration's errors take its form.
constexpr uint16_t kRowEnumerate = 9;

// What an enumeration reports to the command it fetches for.
enum EnumStatus : int {
    kEnumHandles = 0,
    kEnumRmTerminated = 1,
    kEnumError = 2,
    kEnumNoPermission = 3,
    kEnumClassMissing = 4,
    kEnumNodeNotInCluster = 5,
    kEnumNotAvailable = 7,
};

// The pre-step of a command that selects its resources: the enumeration
// for its class, routed like the command; or, when its node list is empty,
// the no-resources answer at once.
void cmd_fetch_handles(ctb* block);
// One answer (or failure) of an enumeration made by cmd_fetch_handles.
// `node`: the node that answered, null for the client's own node.
void cmd_enumerate_rsp(ctb* enumeration, const uint8_t* handles, uint32_t count, int status,
                       const char* node);
// The enumeration for the command at `index` with sequence `seq` has gone:
// the commands no handle reached are answered.
void cmd_fetch_handles_complete(uint32_t index, uint32_t seq);
// Validate handles: the incorrect ones answered, one command per node and
// class for the others.
void cmd_valrh(ctb* block);

// A daemon-made command that failed as a whole before its manager answered
// it: what it did for its originator is answered there (validate handles
// per handle, an enumeration as its status).  Called before the command's
// own slot is completed.
enum ForwardedFailure : int {
    kFailNotAvailable = 0,
    kFailTerminated = 1,
    kFailNoAccess = 2,
    kFailNotOnNode = 3,  // the manager redirected it: not available on this node
};
void cmd_forwarded_failure(ctb* block, const rsrc_mgr_ctrl* rm, int failure);
// Called by free_ctb_check after it freed a command made for another one.
void cmd_child_freed(uint32_t flags, int32_t parent, uint32_t parent_seq);

// A manager's answer to a validate command (0x4001): 0 or a protocol-error
// result.
int rmcrsp_validate_hndls(rsrc_mgr_ctrl* rm, const uint8_t* packet, uint32_t len);

// ---- what the fetch needs of the managers' answers (mcd_rmrsp.cpp) ----------

struct RccpTarget {
    ctb* c = nullptr;
    uint32_t slot = 0;
    rsrc_class_ctrl* cls = nullptr;
};
// The class-target check of an answer at least `min_len` bytes long whose
// error-record offset is at `error_off_at` (0: none): 0 or a result.
int rmrsp_class_target(rsrc_mgr_ctrl* rm, const uint8_t* packet, uint32_t len, uint32_t min_len,
                       uint32_t error_off_at, RccpTarget* target, const uint8_t** error);
// The error record at `off` of the packet (-1 none): false when it does not
// fit inside the packet.
bool rmrsp_error_record(const uint8_t* packet, uint32_t len, uint32_t off, const uint8_t** error);
// The target's completion when the answer is its last.
void rmrsp_complete_class_target(const uint8_t* packet, RccpTarget* target);

// ---- what the fetch needs of the handle table -----------------------------------

// The handles an enumeration found (20 bytes each) become the command's
// handle entries, each counted as one response per command.
void cmdu_assign_rsrc_hndls(ctb* block, const uint8_t* handles, uint32_t count);
