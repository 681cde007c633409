// Peer communication over reliable messaging: what the domain tables, the
// control loop and the processing of peer messages call, and the state the
// tests look at.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "ackrelay/prm.h"
#include "mcd_parts.h"
#include "mcd_peermsg.h"

struct TableNode;

// A key held for reliable messaging: the modification time (to the
// nanosecond) of the file it was read from, and the typed key.
struct PeerKey {
    timespec stamp{};
    bool held = false;
    sec_key_desc key{};
};

// One message sent to a node and not yet completed.  Responses to the
// node's commands count as its pseudo-client's (`owed_serial`) unread
// responses until the message completes or is not sent.
struct PeerSend {
    int domain = 0;
    uint32_t node = 0;
    int handle = 0;
    smb* owner = nullptr;
    std::vector<PeerFrag> frags;
    uint16_t sent = 0, acked = 0, failed = 0;
    uint64_t bytes = 0;  // held for the node until it completes
    uint64_t owed = 0;   // of the pseudo-client's responses
    uint32_t owed_serial = 0;
};
// What a message holds for its node beyond its fragments' bytes: its
// record and the transport's (counted against MONITORD_PEER_QUEUE_BYTES).
constexpr uint64_t kPeerSendOverhead = 256;

// The message a peer's pseudo-client is assembling.
struct PeerPartial {
    PeerHdr first{};
    uint16_t last = 0;
    std::vector<std::vector<uint8_t>> frags;
};

struct PeerState {
    bool first_done = false;
    bool src_started = false;  // the single-cluster form
    int sock = -1;
    int prm_msg_trailer_size = 0;
    uint32_t pci_DRC_node_count = 0;  // nodes added to the library
    // Key files' modification times, read once per loop turn.
    timespec THL_timestamp{-1, 0}, QKF_timestamp{-1, 0};
    uint32_t stamps_turn = 0;
    bool stamps_read = false;
    // Unrecognised messages since the interval started.
    uint32_t unrec_count = 0;
    time_t unrec_start = 0;
    std::vector<std::unique_ptr<PeerSend>> queue;
    std::map<uint16_t, PeerPartial> partials;  // by LCID
};
extern PeerState peer_state;

// The reliable-messaging calls the hub makes (the tests give fakes).
struct PrmOps {
    decltype(&PrmDRCAddIPAddr) DRCAddIPAddr;
    decltype(&PrmDRCAddNode) DRCAddNode;
    decltype(&PrmDRCChangePrivateKey) DRCChangePrivateKey;
    decltype(&PrmDRCChangePublicKey) DRCChangePublicKey;
    decltype(&PrmDRCInit) DRCInit;
    decltype(&PrmDRCNextHBTime) DRCNextHBTime;
    decltype(&PrmDRCRedriveHB) DRCRedriveHB;
    decltype(&PrmDRCRemIPAddr) DRCRemIPAddr;
    decltype(&PrmDRCRemNode) DRCRemNode;
    decltype(&PrmDRCTuneHeartbeat) DRCTuneHeartbeat;
    decltype(&PrmGiveUp) GiveUp;
    decltype(&PrmMaxTrailerSize) MaxTrailerSize;
    decltype(&PrmNextTime) NextTime;
    decltype(&PrmRecvFrom) RecvFrom;
    decltype(&PrmRetry) Retry;
    decltype(&PrmSendMsg) SendMsg;
    decltype(&PrmSet) Set;
    decltype(&PrmTryAgain) TryAgain;
    decltype(&PrmSRCInit) SRCInit;
};
extern PrmOps prm;

// Removes from reliable messaging the nodes of the domain's current table
// that the pending one no longer lists, and the addresses of changed ones.
void pci_rm_DM_nodes_addrs(int domain);
// Heartbeat tuning of the management domains (request 261 code 8).
void pci_set_DM_HB_tuning_parms(uint16_t frequency, uint16_t sensitivity);

void pci_prm_first_init(const char* service, int sock, int rc);
// The single-cluster start, once the hub is a member of the peer group;
// a later own join (after a broken session) finds it started.
void pci_init_prm_SR();
void pci_receive(intptr_t sock);
void prm_callback(PrmResult_t result);
void sched_redrive(int which);
// The delay a next-time answer asks for: -1 nothing pending, 0.1 for 0.
double prm_redrive_delay(struct timeval next);
// Counts one unrecognised message; true when the 2610-217 line was written.
bool note_unrecognised(time_t now);
// The addresses of a node given to the library (at most 64).
uint32_t prm_address_count(const TableNode* node);
// Key files: their times (once per loop turn), a key read when its file is
// newer than the one held: 1 read, 0 nothing to do, -1 not readable.
void get_sec_timestamps();
int get_key(const timespec& file, PeerKey* record, const char* host);
extern int (*peer_read_host_keys)(const char* host, sec_key_t private_key, sec_key_t public_key);
// Reassembly: 0 the message in `partial` is complete, 1 not yet.
int check_msg_completeness(PeerPartial* partial, std::vector<uint8_t> fragment);
// One fragment received from node `n` of domain `d`.
void pci_take_fragment(int d, uint32_t n, std::vector<uint8_t> fragment);
// Queues the fragments of one message for a node (sent by pci_send_to_node).
void pci_enqueue_frags(int d, uint32_t n, std::vector<PeerFrag> frags, smb* owner);

// What the processing of peer messages (mcd_peerproc.cpp) and node recovery
// (mcd_peerloss.cpp) provide: a complete, converted message; a node-state
// notification (PRM_ENODEUP, PRM_ENODEDOWN, PRM_ENODEREMOVED); a message that
// could not be delivered; a node whose outstanding messages are done.
void pci_dispatch_peer_message(lccb* session, int d, uint32_t n, PeerMessage* message);
void pci_node_state(int d, uint32_t n, int event);
void pci_message_failed(PeerSend* send);
void pci_node_recovery(int d, uint32_t n);

// ---- processing of peer messages (mcd_peerproc.cpp) -----------------------------------

// An smb of a command answered in part (its last answer not yet in).
constexpr uint8_t kSmbPartlyAnswered = 0x04;

// A peer's command: checked, then a ctb of the pseudo-client on the routing
// queue, processed locally; a class this node lacks is rejected (ends and
// unregistrations of one are dropped).
void rcv_command(lccb* session, PeerMessage* message);
// Responses of a peer: each matched to the smb (or, an event, the
// registration) it answers and passed on to the client.
void rcv_response(lccb* session, PeerMessage* message);
void parse_response(lccb* session, uint8_t* response, uint32_t length, bool swap);
void rcv_sami_response(lccb* session, PeerMessage* message);
void rcv_reject_response(lccb* session, PeerMessage* message);

// Node loss: a message block a peer could not take or refused (nonzero
// when it freed the owner).  The select-and-monitor redirect: a peer no
// longer serves the registration's match set, its report names the node
// that does; 0 when the select-and-monitor moved there, 1 when the
// registration has none or the node is not known.
int pci_no_node_error(smb* block);
int sami_redirect(ctb* registration, const PeerSamiBody& report);
