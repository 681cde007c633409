// The peer group: in a peer domain the hubs of all nodes are providers of
// one group in group services.  Membership tells which peers are up; the
// group carries a 41-byte state value set by its first member; the
// connection's responsiveness ping runs the hub's housekeeping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mcd_domtab.h"  // the node status bits membership sets
#include "mcd_parts.h"

// This hub's provider instance: peers of a lower instance are back-level.
constexpr int16_t kPeerProviderInstance = 3;
constexpr int kGsRetrySeconds = 5;     // a refused connection or a broken session
constexpr int kJoinRetrySeconds = 15;  // a rejected join or a duplicate instance

// The group state value as it travels (41 bytes, no padding).
constexpr size_t kGroupStateSize = 41;
struct PeerGroupState {
    uint8_t version = 1;
    uint8_t last_change = 1;
    uint8_t change_arg = 0;
    uint8_t state_flags = 0;
    char pinst_node[5] = {};    // proposer's node number, at least 4 digits, NUL-terminated
    char cdb_version[32] = {};  // class-definition database version, NUL-terminated
};
static_assert(sizeof(PeerGroupState) == kGroupStateSize, "group state value is 41 bytes");
using GroupStateBytes = std::array<uint8_t, kGroupStateSize>;

GroupStateBytes pgrp_encode_state(const PeerGroupState& s);
// False when `len` is not 41; the texts come out NUL-terminated whatever
// the bytes hold.
bool pgrp_decode_state(const uint8_t* bytes, size_t len, PeerGroupState* out);
// What this hub proposes as the group's first member.
PeerGroupState pgrp_own_state();

// The group and this hub's place in it.
extern int peer_group_ID;              // provider token of the join
extern uint32_t monitord_provider_ID;  // node << 16 | instance once a member, else 0
extern uint8_t cur_group_state[256];
extern uint32_t cur_group_state_len;
extern uint32_t pgrp_up_count;  // peers marked up by membership

// The read callback of the group-services socket.
void dispatch_gs(intptr_t socket);

// What the rest of the hub does when membership changes.  Node loss and
// recovery and the peer transport define them; the bodies here only trace.
// Messages to `node` from an earlier life still outstanding.
bool pgrp_node_busy(uint16_t node);
// A peer joined (instance `level`): registrations are driven towards it.
void pgrp_peer_joined(uint16_t node, uint16_t level);
// A peer that went down and has nothing outstanding is recovered now.
void pgrp_peer_recover(uint16_t node);
// A peer that went down loses its pseudo-client.
void pgrp_close_peer(uint16_t node);
// This hub's own join was approved: the peer transport may start.
void pgrp_members_ready();
