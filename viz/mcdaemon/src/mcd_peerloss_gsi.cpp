// What the peer group's membership changes do in the peer domain: the
// same node loss and recovery that reliable messaging's node events drive
// in the management domains.  A file of its own so that a test of the
// group alone can watch these calls instead.
#include "mcd_peer.h"
#include "mcd_peerloss.h"
#include "mcd_pgroup.h"
#include "mcd_trace.h"

bool pgrp_node_busy(uint16_t node) { return pci_node_busy(DOM_SR, node); }

void pgrp_peer_joined(uint16_t node, uint16_t level) {
    (void)level;  // membership marked it up and back-level already
    cmdu_reg_to_new_nodes(0, node);
}

void pgrp_peer_recover(uint16_t node) { pci_node_recovery(DOM_SR, node); }

void pgrp_close_peer(uint16_t node) { pci_close_peer_conn(DOM_SR, node); }

void pgrp_members_ready() {
    // Reliable messaging has started (once) just before, at the own join.
    MCD_TRACE(TRC_GSI, 1, "gsi: member of the peer group\n");
}
