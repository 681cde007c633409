// Peer communication over reliable messaging: what the domain tables and
// the controller's requests call.
#pragma once

#include <cstdint>

// Removes from reliable messaging the nodes of the domain's current table
// that the pending one no longer lists, and the addresses of changed ones.
void pci_rm_DM_nodes_addrs(int domain);
// Heartbeat tuning of the management domains (request 261 code 8).
void pci_set_DM_HB_tuning_parms(uint16_t frequency, uint16_t sensitivity);
