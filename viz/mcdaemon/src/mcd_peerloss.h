// Peer node loss and recovery: what ends, in a definite way for the
// clients, the work that depends on a node that is no longer reachable
// (a message that failed, a node that went down), and what starts it again
// when the node returns.  Everything runs in the control-loop thread.
#pragma once

#include <cstdint>

#include "ackrelay/prm.h"
#include "mcd_parts.h"

struct rhcl;

// Errors given to clients for a lost or refusing node.
constexpr uint32_t kErrNodeNotInCluster = 0x40007;    // 2610-425
constexpr uint32_t kErrNodeEvent = 0x40011;           // 2610-430, registrations (subdivided)
constexpr uint32_t kErrNotAvailableOnNode = 0x40014;  // 2610-426
constexpr uint32_t kErrSuspended = 0x40015;           // 2610-427, registrations (globalized)
constexpr uint32_t kErrClassNotInstalled = 0x40017;   // 2610-429
constexpr int kMsgNodeNotInCluster = 155;
constexpr int kMsgNotAvailableOnNode = 156;
constexpr int kMsgSuspended = 157;
constexpr int kMsgClassNotInstalled = 159;
constexpr int kMsgNodeLeft = 160;

// The reliable-messaging calls only node loss makes (the tests give fakes).
struct PeerLossPrmOps {
    decltype(&PrmDRCNodeRecovered) DRCNodeRecovered;
    decltype(&PrmDRCGetRemoteToken) DRCGetRemoteToken;
};
extern PeerLossPrmOps prm_loss;

// A message block that could not be delivered or was refused: its owner's
// work for that node ends.  Runs once per block (its number is cleared);
// nonzero when the owner was freed (and with it, when settled, the block).
int pci_no_node_error(smb* block);
// The same for a block of a subdivided command, whatever its routing
// (a redirect that can no longer happen ends this way).
int pci_no_node_error_subdivided(smb* block);
// Ends the work of every command block that still involves the node.
void pci_peer_recovery(int domain, uint32_t node);
// Drops the node's peer pseudo-client and what was owed to it.
void pci_close_peer_conn(int domain, uint32_t node);
// The node's state changed (reliable messaging's node events, or the peer
// group's membership in the peer domain).
// Messages to the node still outstanding (from before it went down).
bool pci_node_busy(int domain, uint32_t node);
void pci_peer_up(int domain, uint32_t node, uint16_t level);
void pci_peer_down(int domain, uint32_t node);

// A peer node failed for this registration: its node-error event (0x40011,
// 0x40015 or 0x40017); with `only_if_spanned` only when the registration
// was sent to the node.
void reg_node_error(ctb* registration, uint32_t node, uint32_t error, int only_if_spanned);

// Whether a registration's target covers node `n`: its one node, a range of
// its node list, or (no list) every node of the class.
bool reg_targets_node(const ctb* registration, uint32_t n);

// Whether node `n` of `domain` may report on a registration: the
// registration's scope is that domain's and it went to the node or targets
// it.  A registration this hub keeps to itself hears from no peer.
bool reg_hears_from(const ctb* registration, int domain, uint32_t n);

// Registrations driven towards a node that came (domain 0 peer, 1
// management domain), and re-selected after a node-table change.
void cmdu_reg_to_new_nodes(int domain, uint32_t node_number);
void cmdu_redo_reg_select();

// Other parts' work this one calls.
// A select-and-monitor command could not be delivered to `node`: unless it
// refreshed a record, its registration gets one node-error event (0x40011).
void sami_send_error(ctb* sami, uint32_t node);
// The handles of a partial unregistration that `node_name` (null: the
// session's node) can no longer unregister itself: each gets its final
// event without values (0xA0 for reasons 1 and 3, 0x120 for reason 2).
void reg_proxy_punreg(ctb* punreg, rhcl* handles, const char* node_name);
// The select-and-monitor records kept for a node's peer end (monitoring
// stopped); those still waiting for the manager's first answer go then.
void sami_clean_up(int domain, uint32_t node);
