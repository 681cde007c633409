// ICMP echo helpers: whether an address answers before a VIZ session is
// spent on it, and on which local address the answer arrives.  IPv4 only;
// each caller opens, uses and closes its own raw socket.
//
// Every socket of the process sends the same identifier, so the kernel
// hands each raw socket the answers to every thread's requests.  An answer
// is therefore only accepted by the socket that pinged its sender: a
// socket remembers the addresses it sent to (until qv_term_ping), and an
// answer must be an echo reply (type 0) to our request (identifier,
// sequence 1, 64 bytes, a valid checksum) from one of them.  Looped-back
// echo requests and ICMP errors quoting our request are never answers.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

// The echo request as sent: the ICMP message alone (the IP header is the
// system's).
inline constexpr size_t kQvPingPacketSize = 64;
inline constexpr uint8_t kQvIcmpEchoReply = 0;
inline constexpr uint8_t kQvIcmpEchoRequest = 8;
inline constexpr uint16_t kQvPingSequence = 1;
// At most this much of one received packet is read.
inline constexpr size_t kQvPingReceiveSize = 4096;

// The answer of qv_receive_ping_ext: one allocation, freed with one free().
// Each text is the dotted form of an IPv4 address.
struct qv_ping_answer_t {
    char* sender;       // as the socket reports it
    char* source;       // the answer's IP header, bytes 12-15
    char* destination;  // the answer's IP header, bytes 16-19: the local address it reached
    char texts[3][16];
};
static_assert(sizeof(qv_ping_answer_t::texts) == 48);

// A raw ICMP socket (IPv4), or -2 when none can be opened (no CAP_NET_RAW).
int qv_init_ping();
// Closes it and forgets the addresses it pinged.
void qv_term_ping(int socket);
// One echo request to `address` (dotted IPv4, else a host name resolved to
// its first IPv4 address).  1 when it was handed to the socket (a refused
// send is lost like an unanswered ping), -1 when the address cannot be
// used: not resolvable, or not IPv4.  A dotted address is never looked up.
int qv_send_ping(int socket, const char* address);
// The sender of one answer as an owned dotted text (free()), or none.
// Waits up to `timeout` (none: not at all) for one packet and consumes at
// most that one; anything but an answer gives none.
char* qv_receive_ping(int socket, struct timeval* timeout);
// The first answer within `timeout` (none: only what is waiting now);
// other packets are skipped until the deadline.  None when the deadline
// passes, the wait fails or the record cannot be allocated.
qv_ping_answer_t* qv_receive_ping_ext(int socket, struct timeval* timeout);

// ---- the packet codec, also used by the tests
// The identifier of process `pid`: its low 16 bits with bits 0 and 2
// cleared, in the host's byte order.
uint16_t qv_ping_ident(uint32_t pid);
// Internet checksum (one's complement of the folded 16-bit sum, words in
// the host's byte order, an odd last byte added on its own).
uint16_t qv_ping_checksum(const void* data, size_t length);
// The echo request of identifier `ident` into `out`.
void qv_ping_build_request(uint8_t (&out)[kQvPingPacketSize], uint16_t ident);
// 1 when `packet` (an IPv4 packet with its header, `length` bytes) is an
// echo reply to our request of identifier `ident`, else 0.  The sender is
// not looked at here.
int qv_ping_is_answer(const uint8_t* packet, size_t length, uint16_t ident);
