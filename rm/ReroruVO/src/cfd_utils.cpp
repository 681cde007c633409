// Configuration utilities: versions, quorum, addresses, errors and names.
#include "cfd_utils.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "CurrentDomain.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "gscl/GSClient.h"
#include "nodeutil/cu_ext.h"
#include "qv/coding.h"
#include "resclient/mc_client.h"
#include "rmf/RMErrorList.h"

// Small conversions and checks built mostly as functions of their arguments: flattening an error
// into a byte buffer, parsing and comparing versions, deciding quorum, ordering addresses, mapping
// errors and validating names. The quorum and activation queries first read shared state through
// pPeerNodeRccp, then hand plain numbers to a rule such as quorumOf or to a constant comparison.
// Version text becomes one integer with a byte per part, so releases compare with ordinary integer
// operators. Results are mostly returned as small codes, and null inputs generally get a fixed
// answer instead of an exception.
void packErrorDetail(const cu_error_t* error, unsigned char* buffer, unsigned int length) {
    if (buffer == nullptr) return;
    std::memset(buffer, 0, length);
    // A null error or a buffer shorter than the 28-byte header leaves the output all zero.
    if (error == nullptr || length < 28) return;
    // Header layout: id at 0, catalogue name at 4, set at 24, number at 26. At most 19 name bytes
    // are copied, so byte 23 keeps its zero from the memset and ends the name.
    qv::put_ne32(buffer, static_cast<uint32_t>(error->cu_error_id));
    if (error->cu_msg_cat != nullptr)
        std::strncpy(reinterpret_cast<char*>(buffer + 4), error->cu_msg_cat, 19);
    qv::put_ne16(buffer + 24, static_cast<uint16_t>(error->cu_msg_set));
    qv::put_ne16(buffer + 26, static_cast<uint16_t>(error->cu_msg_num));
    unsigned int at = 28;
    for (unsigned int i = 0; i < error->cu_arg_cnt && error->cu_args != nullptr; ++i) {
        // Each case checks the room before writing, so at never passes length and this unsigned
        // subtraction cannot wrap.
        const unsigned int room = length - at;
        const cu_error_arg_t& a = error->cu_args[i];
        switch (a.cu_arg_type) {
            case CU_ERROR_ARG_INT:
            case CU_ERROR_ARG_LONG: {
                // An exact fit is refused: 4 bytes of type and 4 of value are written only if at
                // least one zeroed byte remains after them.
                if (room <= 8) return;
                const uint32_t v = a.cu_arg_type == CU_ERROR_ARG_INT
                                       ? static_cast<uint32_t>(a.cu_arg_value.cu_arg_int)
                                       : static_cast<uint32_t>(a.cu_arg_value.cu_arg_long);
                qv::put_ne32(buffer + at, static_cast<uint32_t>(a.cu_arg_type));
                qv::put_ne32(buffer + at + 4, v);
                at += 8;
                break;
            }
            case CU_ERROR_ARG_LONG_LONG:
            case CU_ERROR_ARG_DOUBLE: {
                if (room < 13) return;
                // A double travels as its bit pattern, copied into the integer rather than
                // converted to it.
                uint64_t v = 0;
                if (a.cu_arg_type == CU_ERROR_ARG_LONG_LONG)
                    v = static_cast<uint64_t>(a.cu_arg_value.cu_arg_long_long);
                else
                    std::memcpy(&v, &a.cu_arg_value.cu_arg_double, sizeof v);
                qv::put_ne32(buffer + at, static_cast<uint32_t>(a.cu_arg_type));
                qv::put_ne64(buffer + at + 4, v);
                at += 12;
                break;
            }
            case CU_ERROR_ARG_CHAR_STR: {
                if (room < 9) return;
                const char* text =
                    a.cu_arg_value.cu_arg_char_str != nullptr ? a.cu_arg_value.cu_arg_char_str : "";
                qv::put_ne32(buffer + at, static_cast<uint32_t>(a.cu_arg_type));
                const size_t len = std::strlen(text);
                // Rounds text plus NUL up to a multiple of 4 so the next argument stays aligned:
                // length 3 takes 4 bytes, length 5 takes 8. The filler bytes are already zero.
                const size_t padded = (len + 1 + 3) / 4 * 4;
                if (padded > room - 4) {
                    // Cut to the room left, its NUL kept: nothing follows.
                    std::memcpy(buffer + at + 4, text, room - 5);
                    return;
                }
                std::memcpy(buffer + at + 4, text, len);
                at += 4 + static_cast<unsigned int>(padded);
                break;
            }
            // An unknown type ends the packing, dropping this argument and those after it; what
            // was written earlier stays.
            default:
                return;
        }
    }
}

// ---------------------------------------------------------------- versions

uint32_t cvtVersionToNumeric(const char* text) {
    // Parts that sscanf does not reach stay 0, so "2.3" gives 0x02030000 and null text gives 0.
    int part[4] = {0, 0, 0, 0};
    if (text != nullptr) std::sscanf(text, "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
    uint32_t n = 0;
    // Each part keeps only its low 8 bits, so 256 would count as 0; isValidVersionText is the
    // check that refuses such text.
    for (int p : part) n = n << 8 | (static_cast<uint32_t>(p) & 0xFFu);
    return n;
}

bool isValidVersionText(const char* text) {
    if (text == nullptr) return false;
    const char* c = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *c++ != '.') return false;
        int digits = 0, value = 0;
        // Stops after four digits, enough to detect a part that is too long while keeping value
        // far from overflow.
        while (*c >= '0' && *c <= '9' && digits < 4) {
            value = value * 10 + (*c++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
    }
    return *c == '\0';
}

namespace {

// Both ends are inclusive.
struct VersionRange {
    uint32_t low, high;
};
constexpr VersionRange kEquivalentVersions[] = {
    {0x0202010A, 0x020201FF}, {0x02030000, 0x020300FF}, {0x02030100, 0x020301FF}};
constexpr uint32_t kOldestComparable = 0x02020109;
// Versions above this use the switch-fabric attributes.
constexpr uint32_t kLastPlainVersion = 0x020300FF;

}  // namespace

int equivTelkVersions(uint32_t a, uint32_t b) {
    if (a <= kOldestComparable || b <= kOldestComparable) return 0;
    for (const VersionRange& r : kEquivalentVersions)
        if (a >= r.low && a <= r.high) return b >= r.low && b <= r.high ? 1 : 0;
    return (a & 0xFFFFFF00u) == (b & 0xFFFFFF00u) ? 1 : 0;
}

// Returns 1 as soon as one listed node has a version text different from activeVersion. Nodes
// without a version are skipped, and a list that could not be read counts as not mixed.
int evalMixedVersions(const char* activeVersion, DefinedDomain* domain) {
    if (activeVersion == nullptr || domain == nullptr) return 0;
    DomainJournal* journal = domain->getJournal();
    NodeList* list = nullptr;
    try {
        if (journal != nullptr && readNodeList != nullptr)
            list = readNodeList(kNodeListVersion, journal->getTree(), nullptr);
    } catch (...) {
        // relJournal has to pair with getJournal on the exception path too, hence the catch and
        // rethrow.
        domain->relJournal();
        throw;
    }
    // The journal is needed only while the list is being read, so it is released before the
    // comparison.
    domain->relJournal();
    int mixed = 0;
    for (uint32_t i = 0; list != nullptr && i < list->count && mixed == 0; ++i) {
        const char* v = list->entries[i].version;
        if (v != nullptr && std::strcmp(v, activeVersion) != 0) mixed = 1;
    }
    freeNodeList(list);
    return mixed;
}

void updMixedVersions(DefinedDomain* domain) {
    const int mixed = evalMixedVersions(domain->getActiveVersion(), domain);
    // Writes only on a change, so repeated calls with the same outcome do not call the setter.
    if (mixed != domain->getMixedVersions()) domain->setMixedVersions(mixed);
}

int isVantorCodeActivated() {
    uint32_t version = 0;
    PeerNodeClass* nodes = pPeerNodeRccp.load();
    if (pCurrentDomain != nullptr && nodes != nullptr) {
        version = nodes->getCommittedTelkVersionNum();
    } else {
        char text[64] = "";
        if (cu_get_version_1(text, sizeof text) == 0) version = cvtVersionToNumeric(text);
    }
    const int active = version > kLastPlainVersion ? 1 : 0;
    if (pTrace)
        pTrace->recordMultInt32(kCfdInfo, 1, kTrcValues, 2, static_cast<int32_t>(version), active);
    return active;
}

// ------------------------------------------------------------------ quorum

int haveQuorum(telk_gscl_V1::GSClient* provider, int allowTie) {
    PeerNodeClass* nodes = pPeerNodeRccp.load();
    // Without a node table or provider there is nothing to count, which is answered as no quorum.
    if (nodes == nullptr || provider == nullptr) return 0;
    const int defined = nodes->getNumNodes();
    const int members = provider->getMemberCount();
    if (pTrace) pTrace->recordMultInt32(kCfdInfo, 1, kTrcValues, 2, defined, members);
    return quorumOf(defined, members, allowTie);
}

// Needs a strict majority: 3 of 4, or 3 of 5. The tie exception covers only one member of a
// two-node domain with allowTie set; 2 of 4 fails regardless.
int quorumOf(int defined, int members, int allowTie) {
    if (members >= defined / 2 + 1) return 1;
    return defined == 2 && allowTie != 0 && members == 1 ? 1 : 0;
}

int getMembershipState(telk_gscl_V1::GSClient* client) {
    PeerNodeClass* nodes = pPeerNodeRccp.load();
    // The same value as for a minority, so callers cannot tell missing data from too few members.
    if (nodes == nullptr || client == nullptr) return -1;
    const int defined = nodes->getNumNodes();
    const int members = client->getMemberCount();
    if (pTrace) pTrace->recordMultInt32(kCfdInfo, 1, kTrcValues, 2, defined, members);
    return membershipStateOf(defined, members);
}

// Returns 1 for a majority, 0 for exactly half and -1 for less. With 4 defined, 3, 2 and 1 members
// give 1, 0 and -1; an odd count such as 5 can never give 0. Unlike quorumOf, it reports the tie
// and leaves the decision to the caller.
int membershipStateOf(int defined, int members) {
    if (members >= defined / 2 + 1) return 1;
    return 2 * members == defined ? 0 : -1;
}

// --------------------------------------------------------------- addresses

namespace {

// Inserts at a position, shifting later entries up. In a full array the last entry falls off; a
// position at or beyond max is ignored. Only the pointer is stored, so the address text must
// outlive the elements.
void insertAddress(qv_structured_data_element_t* elements, int* count, int max, int at,
                   char* address) {
    if (at >= max) return;
    if (at > *count) at = *count;
    const int last = *count < max ? *count : max - 1;
    for (int i = last; i > at; --i) elements[i] = elements[i - 1];
    if (*count < max) ++*count;
    elements[at].data_type = QV_CHAR_PTR;
    elements[at].pad = 0;
    elements[at].value.ptr_char = address;
}

}  // namespace

// Lists one node's addresses in order of preference: reached ones first, then ordinary ones, then
// those on interfaces that are down. Records A ordinary, B down, C reached, D ordinary give C, A,
// D, B. With moveTo set, every record of the node is also unlinked from list and pushed onto the
// front of moveTo, which reverses their order.
void bldIpAddrList(NetIfInfo** list, NetIfInfo** moveTo, uint64_t nodeId,
                   qv_structured_data_element_t* elements, int* count, int max) {
    *count = 0;
    // Number of reached and ordinary addresses handled so far, and thus the index where the down
    // ones begin.
    int normal = 0;
    // Walks by the address of the link, so the head and inner records unlink alike. After an
    // unlink, at already leads to the next record and must not advance.
    for (NetIfInfo** at = list; *at != nullptr;) {
        NetIfInfo* r = *at;
        if (r->nodeId != nodeId) {
            at = &r->next;
            continue;
        }
        if (moveTo != nullptr) {
            *at = r->next;
            // The old next pointer has been saved into the source list by now, so overwriting it
            // loses nothing.
            r->next = *moveTo;
            *moveTo = r;
        } else {
            at = &r->next;
        }
        // Tested after the move, so an excluded duplicate still changes lists but never reaches
        // elements.
        if (r->heartbeatActive & kHbExcludedDuplicate) continue;
        if (r->heartbeatActive & kHbReachedAddress) {
            insertAddress(elements, count, max, 0, r->ipAddress);
            ++normal;
        } else if (r->heartbeatActive & kHbInterfaceDown) {
            insertAddress(elements, count, max, *count, r->ipAddress);
        } else {
            insertAddress(elements, count, max, normal, r->ipAddress);
            ++normal;
        }
    }
}

// When several flags are set the first match wins: excluded gives 255, then down 2, then reached
// 1, and 0 if none is set.
int mapIpAddrType(const NetIfInfo* netIfInfo) {
    const uint32_t w = netIfInfo->heartbeatActive;
    if (w & kHbExcludedDuplicate) return 255;
    if (w & kHbInterfaceDown) return 2;
    if (w & kHbReachedAddress) return 1;
    return 0;
}

// ------------------------------------------------------------------ errors

void CFDMapError(int code, cu_error_t** error) {
    telk_rmf::RMMapError(code, error, telk_rmf::RMErrorMapTable, telk_rmf::RMErrorMapCount);
}

namespace {
// Messages of this daemon from its peers keep their number.
telk_rmf::RMRspMap_t lclRspMap[] = {{2632, 1, 999, kCfdCatalogue, kCfdSet}};
}  // namespace

// The local map is tried first so that its entry takes precedence over the general RMRspMap, which
// is consulted only when the first lookup yields null. The literal 1 is the entry count of
// lclRspMap and must follow any change to that table.
cu_error_t* CFDMapRspToError(void* responseError, int flag) {
    cu_error_t* e = telk_rmf::RMMapRspToError(responseError, lclRspMap, 1, 0);
    if (e == nullptr)
        e = telk_rmf::RMMapRspToError(responseError, telk_rmf::RMRspMap, telk_rmf::RMRspMapSize,
                                      flag);
    return e;
}

// ------------------------------------------------------------------- names

namespace {

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

bool isPlainName(const char* text, size_t limit) {
    // Scanning one past the limit is enough to recognise text that is too long without reading the
    // rest of it.
    const size_t n = strnlen(text, limit + 1);
    if (n == 0 || n > limit) return false;
    // Both consist of permitted characters, so the loop below would let these directory names
    // through.
    if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (!isNameCharacter(text[i])) return false;
    return true;
}

// Labels of letters, digits and inner '-', 1 to 63 characters each.
bool isHostName(const char* text) {
    const size_t n = strnlen(text, kHostNameLimit + 1);
    if (n == 0 || n > kHostNameLimit) return false;
    size_t label = 0;
    // Runs to i == n so that the closing NUL ends the last label just as a dot ends the others.
    for (size_t i = 0; i <= n; ++i) {
        const char c = text[i];
        if (c == '.' || c == '\0') {
            // An empty label covers leading, trailing and doubled dots. Testing it first also
            // guarantees i > 0 before text[i - 1] is read.
            if (label == 0 || label > 63 || text[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // A '-' is refused only at the start of a label here; one at the end is caught when the
        // label closes.
        if (!alnum && !(c == '-' && label > 0)) return false;
        ++label;
    }
    return true;
}

}  // namespace

bool isValidName(NameKind kind, const char* text) {
    if (text == nullptr) return false;
    switch (kind) {
        case NameKind::Domain:
            return isPlainName(text, kDomainNameLimit);
        case NameKind::Group:
            return isPlainName(text, kGroupNameLimit);
        case NameKind::Node:
            return isPlainName(text, kNodeNameLimit);
        case NameKind::Host:
            return isHostName(text);
        case NameKind::Address: {
            // Sized for IPv6, the larger of the two results; the parsed bytes are discarded
            // because only the success of the parse matters.
            unsigned char buffer[sizeof(struct in6_addr)];
            return inet_pton(AF_INET, text, buffer) == 1 || inet_pton(AF_INET6, text, buffer) == 1;
        }
    }
    // Reached only for a kind outside the listed enumerators, which is treated as invalid.
    return false;
}
