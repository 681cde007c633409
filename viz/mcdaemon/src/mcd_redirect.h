// Redirects of commands to the node that serves a resource (peer domain).
#pragma once

#include <cstdint>

#include "mcd_parts.h"

// Sends the command on to `node` (for one handle element, or the whole
// class command); at hop 1 or 0 it stays on this node.  The node it goes
// to, or 0xffff when a registration's refresh state could not be read.
uint16_t cmdu_redirect_command(ctb* block, uint16_t node, rhcb* element, uint32_t row,
                               uint16_t hop);
// A registration listing a resource that moved to `node` (a class
// registration's class: no element).
void cmdu_redirect_reg_cmd(ctb* registration, uint16_t node, rhcb* element);
// A globalized command whose node could not be reached: tried on this node
// after the redirect delay (-R, time-scaled), unless it has gone by then.
void cmdu_schedule_redirect(ctb* block, smb* message);
double redirect_delay();
// The scheduled redirect itself.
void cmdu_scheduled_redirect(ctb* block, smb* message);
// A peer answered that the resource of entry `index` of the block's
// handles (or the class command) is served by the node with `node_id`:
// the command goes on there.  A node, entry or instance this hub does not
// know drops the answer (-1) and changes nothing.
int cmdu_redirect_response(smb* message, uint64_t node_id, uint32_t index, bool update_instance);
// A peer's event says the registration's resource is served elsewhere.
int cmdu_redirect_event(ctb* registration, uint64_t node_id, const qv_resource_handle_t* handle);
