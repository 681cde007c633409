// Configuration utilities shared by the classes of the configuration
// resource manager: product-version numbers, the quorum tests, the address
// list of a node, the trusted host list and the security node file, the
// packing and mapping of error objects, and the name checks.  None keeps
// state between calls.
#pragma once

#include <cstdint>
#include <vector>

#include "DomainModel.h"
#include "nodeutil/cu_error.h"
#include "qvsec/sec_types.h"

namespace telk_gscl_V1 {
class GSClient;
}
class ReroruVOProvider;
class PeerDomainRccp;
struct sec_thlist_desc;

// ---------------------------------------------------------------- versions
// a.b.c.d as a<<24 | b<<16 | c<<8 | d: each part read as a decimal number
// keeps its low byte, a part that cannot be read counts as 0.  Every node
// computes the same number from the same text.
uint32_t cvtVersionToNumeric(const char* text);
// Whether the text is a version every node reads alike: four decimal parts
// of 0 to 255 separated by points, nothing else.
bool isValidVersionText(const char* text);
// 1 when the two version numbers may run in one domain, else 0.
int equivTelkVersions(uint32_t a, uint32_t b);
// 1 when some peer node of the domain has a version text that is present
// and differs from `activeVersion`; 0 when `activeVersion` is none, no node
// list can be read, or all present versions equal it.
int evalMixedVersions(const char* activeVersion, DefinedDomain* domain);
// Sets the domain's MixedVersions when evalMixedVersions differs from it.
void updMixedVersions(DefinedDomain* domain);
// 1 when the switch-fabric attributes are in use (the committed version of
// the current domain, else the installed one, above 0x020300FF).
int isVantorCodeActivated();

// ------------------------------------------------------------------ quorum
// 1 when the members of `provider` are a majority of the defined nodes, or
// one of two with `allowTie`; 0 otherwise or without the peer-node class.
int haveQuorum(telk_gscl_V1::GSClient* provider, int allowTie);
// 1 majority, 0 exactly half, -1 fewer (and without the peer-node class),
// counting the members of `client` (the host-membership subscriber).
int getMembershipState(telk_gscl_V1::GSClient* client);
// The two rules over D defined nodes and M members.
int quorumOf(int defined, int members, int allowTie);
int membershipStateOf(int defined, int members);

// --------------------------------------------------------------- addresses
// Fills up to `max` elements with the addresses of node `nodeId`'s records
// of `list`: reached addresses first (the latest first), then the ordinary
// ones, then the down ones, in chain order; excluded duplicates give none.
// With `moveTo` the node's records move from `list` to the front of
// `*moveTo` (ending up reversed).  The texts stay the records'.
void bldIpAddrList(NetIfInfo** list, NetIfInfo** moveTo, uint64_t nodeId,
                   qv_structured_data_element_t* elements, int* count, int max);
// 255 excluded duplicate, 2 down, 1 reached, else 0.
int mapIpAddrType(const NetIfInfo* netIfInfo);

// ------------------------------------------------------- trusted host list
// The keys of all peer nodes of the journal's tree, under each node's
// first host name and its interface addresses.  Failures throw.
void updDomainTHL(DomainJournal* journal);
// The same for one peer node.
void updNodeTHL(PeerNodeResource* node);
// The key of the interface's node stored under the interface's address.
void updNetIfTHL(NetworkInterfaceResource* netIf);
// Applies a host-token list; a non-zero merge throws.
void updateTHL(sec_thlist_desc* list);
// Merges a host-token list into the trusted-host-list file: a record whose
// name is listed is replaced where it stands, other names are appended in
// the order they were added to the list, inactive records are dropped.
// 0, 4 no list, 6 out of memory, 37 the temporary file, its sync or its
// rename failed or the file is damaged (then kept as it was), or the code
// of the failing store routine.  The file is left 0444 in every case.
int sec_upd_thl_from_list(sec_thlist_desc* list);
// Status of a damaged trusted-host-list file and of a failed temporary.
inline constexpr int kThlFileError = 37;
// A record longer than this is damage, not a host key.
inline constexpr uint32_t kThlRecordLimit = 64 * 1024;

// ---------------------------------------------------- security node file
inline constexpr const char* kSecNodeFile = "/var/qv/cfg/qvsec.nodeinfo";
inline constexpr const char* kSecNodeTemp = "/var/qv/cfg/qvsec.nodeinfo.tmp";
// Rewrites the security node file from the domains of the class control
// point; failures throw and keep the previous file.
void genSecNodeFile(PeerDomainRccp* peerDomainRccp);
// The same from a list of domains with the local node's id.
void genSecNodeFile(const std::vector<DefinedDomain*>& domains, uint64_t localNodeId);

// ------------------------------------------------------------------ errors
// The detail record of an error in `length` bytes (callers pass 100), all
// integers in the host's byte order, the buffer zeroed first:
//   0  4   error id
//   4  20  message catalogue name (at most 19 characters and a NUL)
//   24 2   message set (low 16 bits)
//   26 2   message number (low 16 bits)
//   28 ... the inserts: a 32-bit type (0 int, 1 long, 2 long long,
//          3 double, 5 string), then 4 bytes (0, 1), 8 bytes (2, 3), or the
//          text with its NUL padded to a multiple of 4 bytes (5).
// Packing ends at the first insert that does not fit (a string is cut to
// the room left, keeping its NUL, and ends it) or has another type.
void packErrorDetail(const cu_error_t* error, unsigned char* buffer, unsigned int length);
// A framework return code as an error object through the framework's map.
void CFDMapError(int code, cu_error_t** error);
// The error of a VIZ response (its mc_errnum_t): messages 2632-001 to
// 2632-999 of peers become errors of this daemon's catalogue, others go
// through the framework's map (`flag` passed on).  None when neither maps.
cu_error_t* CFDMapRspToError(void* responseError, int flag);

// ------------------------------------------------------------------- names
// Names that reach files, command lines and selections.  Domain, group and
// node names: letters, digits, '_', '.', '-', not "." or "..", within
// their length limits; host names as host names; addresses by inet_pton.
enum class NameKind { Domain, Group, Node, Host, Address };
inline constexpr unsigned kDomainNameLimit = 4054;
inline constexpr unsigned kGroupNameLimit = 255;
// A node name travels as "%d-%s" in a stop-node payload of 255 bytes.
inline constexpr unsigned kNodeNameLimit = 249;
inline constexpr unsigned kHostNameLimit = 253;
bool isValidName(NameKind kind, const char* text);

// ------------------------------------------------------------- host keys
// A node's public key travels as a host token: 8 bytes of magic and
// identifier type, then the public key blob of ceiling(bits / 8) + 5 bytes.
// The largest key type is RSA with a 1024-bit modulus; a longer key is no
// node's key.
inline constexpr uint32_t kHostKeyTokenLimit = 8 + 1024 / 8 + 5;
