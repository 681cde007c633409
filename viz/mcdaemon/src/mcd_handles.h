// Resource-handle elements: one per distinct handle of a class, shared by
// every command that names the resource, kept in the class's handle tree,
// and collected once the resource is undefined and nothing uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mcd_parts.h"

// An internal error of the command utilities: logged with their source and
// the offending values, and the daemon ends.
#define CMDU_ASSERT(cond, v1, v2, text)                                                     \
    do {                                                                                    \
        if (!(cond))                                                                        \
            log_assert("viz/mcdaemon/monitord_cmdutils", __LINE__, kMcdVersion, (v1), (v2), \
                       (text));                                                             \
    } while (0)

// Element flags beyond those command processing reads: the release of its
// control point asked of the manager, the manager's undefine notice.
constexpr uint16_t kRhReleaseRequested = 0x8;
constexpr uint16_t kRhNotifiedUndefined = 0x2000;

// Gives a command `count` resource handles (20 bytes each, as they come in
// a manager's answer or a client's command): each becomes an entry of the
// command's local list (served here or by an unknown node) or of its
// remote list, pointing at the class's one element for that handle.  For
// commands that expect an answer per handle (kinds 2, 4 and 11) every
// handle adds one expected response to each command of the ctb.
void cmdu_assign_rsrc_hndls(ctb* block, const uint8_t* handles, uint32_t count);

// Gives a peer's command its handle entries (24 bytes each: handle, the
// row of the first command it applies to, the refresh state): local list,
// hop count 2, and for kinds 2, 4 and 11 one more expected response for
// every command from that row on.
void cmdu_assign_rhs_from_peer(ctb* block, const uint8_t* entries, uint32_t count);
// The element around an object of the class's handle tree (the tree holds
// the element's handle, not the element).
rhcb* rh_element_of(void* tree_object);

// The class's element for a handle, or null.
rhcb* rh_find(rsrc_class_ctrl* rclass, const uint8_t* handle);
// The class's element for a handle, made (held by the tree only) when
// there is none.
rhcb* rh_find_or_add(rsrc_class_ctrl* rclass, const uint8_t* handle);

// Puts an element on the class's garbage list (the list's link holds a
// reference).
void enqueue_ng_rh(rsrc_class_ctrl* rclass, rhcb* element);

// The elements on a class's garbage list (tests and the dump).
uint32_t rh_garbage_count(const rsrc_class_ctrl* rclass);

// A manager that went away: every element of its classes loses its bound
// control point (the class's table of them is released) and is marked gone.
void rh_manager_gone(rsrc_mgr_ctrl* rm);

// The release answer of a control point: the table's slot cleared and the
// element freed once only the table held it.
void rh_release_rcp(rsrc_class_ctrl* rclass, uint32_t index);

// The counting invariants of commands and resource elements: every ctb of
// kinds 4 and 5 expects as many responses as its commands do together, and
// its element count is the number of waiting queues it is on; every element
// holds one reference per tree, entry, garbage link, table slot, event
// resource list element and instance naming it.  A broken one is an internal error.  The loop runs
// it after every turn when MONITORD_CHECK_COUNTS is set (the tests set it).
// The counting invariants of commands and resource elements; with
// `faults`, those broken are listed there rather than ended on.
void rh_check_counts(std::vector<std::string>* faults = nullptr);
extern bool rh_check_counts_each_turn;
