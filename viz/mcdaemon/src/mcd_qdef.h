// Definition queries: the formatted command of a kind-3 ctb, its routing
// and the answers from the class-definition database.
#pragma once

#include <cstdint>

#include "mcd_validate.h"

// The formatted definition query (40 bytes, or 32 + 4n rounded to 8).
struct QdefCmdRecord {
    uint32_t length;
    uint32_t code;
    uint32_t id;
    uint32_t options;   // the client's definition options
    uint32_t selector;  // actions: non-zero for class actions
    uint8_t kind;       // attributes: 'p' 'P' 'd' 'D'
    uint8_t pad[3];
    uint32_t usage;  // structured data and valid values
    uint32_t count;
    uint32_t ids[2];  // `count` ids
};
static_assert(sizeof(QdefCmdRecord) == 40);

CmdFormat mcpfmt_qdef_class, mcpfmt_qdef_attr, mcpfmt_qdef_sd, mcpfmt_qdef_action;
// Valid values are formatted as structured data are.
inline constexpr CmdFormat* mcpfmt_qdef_vv = mcpfmt_qdef_sd;

// 0x1: the local list of one entry per class was made.
int route_qdef(ctb* c);
// Routing results: 0x1 process here, 0x2 send to other nodes.
int route_subdivided(ctb* c);
int route_globalized(ctb* c);
// Answers the classes of the local list.
void cmd_qdef(ctb* c);
