// Enqueueing commands to other nodes: a ctb that routing sends to peer
// daemons becomes one peer command message (built once) and one send
// message block per target node, whose fragments share that message and
// carry the node's own handle entries; every block goes to the transport's
// send queue, and the responses the nodes will send are counted.
#pragma once

#include <cstdint>
#include <vector>

#include "mcd_parts.h"

// An internal error of the enqueueing steps: logged with their source and
// the offending values, and the daemon ends.
#define CMDSEND_ASSERT(cond, v1, v2, text)                                                 \
    do {                                                                                   \
        if (!(cond))                                                                       \
            log_assert("viz/mcdaemon/monitord_cmdsend", __LINE__, kMcdVersion, (v1), (v2), \
                       (text));                                                            \
    } while (0)

// The commands routing chose for other nodes, in order.
void cmd_send_cmds(ctb* const* list, size_t count);
inline void cmd_send_cmds(const std::vector<ctb*>& list) {
    cmd_send_cmds(list.data(), list.size());
}

// Builds the peer command message into the ctb (section, locale, identity,
// command rows, command data).
void cmd_fmt_sm_command(ctb* c);

// Each returns the number of nodes the command was enqueued to.
uint32_t cmd_enq_via_node_number(ctb* c);
uint32_t cmd_enq_via_node_list(ctb* c);
uint32_t cmd_enq_via_node_list_map(ctb* c, bool own_map);
uint32_t cmd_enq_via_rsrc_hndls(ctb* c);

// A new block for one node with the command's fragments (refresh flag in
// every header); closing it numbers the fragments and queues it.
smb* start_enqueue(ctb* c, uint32_t node, uint16_t refresh);
void complete_enqueue(smb* s);

// The transport's side (mcd_peer.cpp): a complete block queued for its node,
// and the transport's hold on it released once its fragments are done.
void pci_enqueue_smb(smb* s);
void pci_release_smb(smb* s);
