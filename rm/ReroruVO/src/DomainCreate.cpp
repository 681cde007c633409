// Creation and removal of a peer domain: the define and undefine of the
// class "Zyb.PeerDomain", the harvest, seed and removal of its nodes, and
// the class actions Harvest, InitConfig and RemoveConfig that the creating
// node asks of the others.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ClassAttrOps.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "NetworkInterfaceRccp.h"
#include "ParallelOps.h"
#include "PeerDomainRccp.h"
#include "PeerDomainRcp.h"
#include "PeerNodeRccp.h"
#include "RemoteOps.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "TelkParametersRccp.h"
#include "TieBreakerRccp.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "cfd_utils.h"
#include "msgguard/msgguard_has.h"
#include "nodeutil/cu_ext.h"
#include "qvsec/sec_types.h"
#include "rmf/RMErrorList.h"
#include "rmf/RMErrors.h"
#include "rmf/RMResponse.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "secgate/secgate.h"
#include "thlset/sec_thlset.h"

namespace {

// The lowest and highest port a domain's services may use.
constexpr int64_t kPortLow = 1024;
// Both ends are allowed: validatePort takes 1024 and 65000 and refuses 1023 and 65001. The range
// binds only the ports a define names; initConfigAction takes 1 to 65535, because the defaults a
// define leaves in place may lie lower.
constexpr int64_t kPortHigh = 65000;

// Whether element `i` exists and has type `type`.
bool elementIs(const qv_structured_data_t* sd, unsigned i, qv_data_type_t type) {
    // The null and index tests come first, so the type is read only from an element that exists. A
    // true answer says nothing about a pointer inside the element: callers test that for null
    // themselves.
    return sd != nullptr && i < sd->element_count && sd->elements[i].data_type == type;
}

// Whether the elements have exactly the given types, in order (a longer
// list is refused).
bool shapeIs(const qv_structured_data_t* sd, std::initializer_list<qv_data_type_t> types) {
    // The count is compared before the types, so the loop below cannot run past the last element.
    // An input that grows by one element is refused here, while harvestAction, which checks
    // element by element, tolerates extra ones at the end.
    if (sd == nullptr || sd->element_count != types.size()) return false;
    unsigned i = 0;
    for (qv_data_type_t t : types)
        if (sd->elements[i++].data_type != t) return false;
    return true;
}

// The UDP service a port is registered under ("" when none).
std::string udpServiceOf(uint32_t port) {
    struct servent entry {};
    struct servent* found = nullptr;
    // The strings of `entry` live in this buffer, so the name is copied into a std::string before
    // the buffer goes. On ERANGE the buffer doubles, 1024 to 2048 and on up to 65536; at that size
    // a further ERANGE is no longer retried and falls through to the empty answer.
    std::vector<char> buffer(1024);
    for (;;) {
        int rc = getservbyport_r(htons(static_cast<uint16_t>(port)), "udp", &entry, buffer.data(),
                                 buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < 65536) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A failed lookup gives the same empty text as a port with no entry, and checkPortInUse
        // takes both as a port nobody registered.
        if (rc != 0 || found == nullptr || found->s_name == nullptr) return std::string();
        return std::string(found->s_name);
    }
}

}  // namespace

int PeerDomainRccp::validatePort(uint32_t* out, int64_t value, const char* attrName,
                                 cu_error_t** error) {
    // The value arrives in 64 bits and is compared before it is narrowed, so a number too big for
    // 32 bits cannot wrap into the range. `*out` is written only on success, which leaves a
    // refused attribute's default as it was. The error belongs to the caller.
    if (value < kPortLow || value > kPortHigh) {
        *error = pkg_error(8, 14, "validatePort", __LINE__, __FILE__, nullptr, attrName);
        return 1;
    }
    *out = static_cast<uint32_t>(value);
    return 0;
}

int PeerDomainRccp::checkPortInUse(uint32_t tsPort, uint32_t gsPort, uint32_t vizPort,
                                   cu_error_t** error) {
    // Two services on one port would take each other's datagrams: a port
    // named twice is as taken as one registered under another service.
    uint32_t dup = 0;
    // The first comparison covers both pairs with tsPort, the second the remaining pair. With
    // 5000, 6000 and 6000 the first fails, the second matches, and 6000 is the port named in the
    // error.
    if (tsPort == gsPort || tsPort == vizPort)
        dup = tsPort;
    else if (gsPort == vizPort)
        dup = gsPort;
    if (dup != 0) {
        *error =
            pkg_error(5, 11, "checkPortInUse", __LINE__, __FILE__, nullptr, static_cast<int>(dup));
        return 1;
    }
    // Each port is paired with the service name it may be registered under. A port registered as
    // "qvhats" passes as tsPort and is refused as gsPort or vizPort.
    const struct {
        uint32_t port;
        const char* service;
    } ports[] = {{tsPort, "qvhats"}, {gsPort, "qvhags"}, {vizPort, "viz"}};
    for (const auto& p : ports) {
        // The question goes to the services database, not to the sockets open on the node: a port
        // that some process has bound without an entry there passes this check.
        std::string name = udpServiceOf(p.port);
        if (!name.empty() && name != p.service) {
            *error = pkg_error(5, 11, "checkPortInUse", __LINE__, __FILE__, nullptr,
                               static_cast<int>(p.port));
            return 1;
        }
    }
    return 0;
}

namespace {

// A structured data of `count` zeroed elements on the C heap; throws
// telk_rmf::RMOperError "malloc".
struct SdBlock {
    // The header and the elements are one allocation, with room for at least one element even when
    // `count` is 0. The calloc leaves each element's type and value zero until a setter fills it.
    // The setters do not check their index, so a caller must stay below the count it asked for.
    explicit SdBlock(unsigned count) {
        size_t size = offsetof(qv_structured_data_t, elements) +
                      (count == 0 ? 1 : count) * sizeof(qv_structured_data_element_t);
        sd = static_cast<qv_structured_data_t*>(std::calloc(1, size));
        if (sd == nullptr)
            throw telk_rmf::RMOperError("SdBlock", __LINE__, __FILE__, "malloc", ENOMEM);
        sd->element_count = count;
    }
    // Only the block itself is freed. The texts, handles and binaries its elements point to stay
    // their owners', and must outlive every use of the block.
    ~SdBlock() { std::free(sd); }
    SdBlock(const SdBlock&) = delete;
    SdBlock& operator=(const SdBlock&) = delete;
    void setUint32(unsigned i, uint32_t v) {
        sd->elements[i].data_type = QV_UINT32;
        sd->elements[i].value.val_uint32 = v;
    }
    void setInt32(unsigned i, int32_t v) {
        sd->elements[i].data_type = QV_INT32;
        sd->elements[i].value.val_int32 = v;
    }
    void setUint64(unsigned i, uint64_t v) {
        sd->elements[i].data_type = QV_UINT64;
        sd->elements[i].value.val_uint64 = v;
    }
    // A null text goes out as an empty one, so the receiver of an interface record finds a text in
    // the element even when the row had no mask or destination address. The cast is there because
    // the element type has no const form; nothing is written through it here.
    void setText(unsigned i, const char* v) {
        sd->elements[i].data_type = QV_CHAR_PTR;
        sd->elements[i].value.ptr_char = const_cast<char*>(v != nullptr ? v : "");
    }
    void setHandle(unsigned i, const qv_resource_handle_t* v) {
        sd->elements[i].data_type = QV_RSRC_HANDLE_PTR;
        sd->elements[i].value.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(v);
    }
    void setBinary(unsigned i, qv_binary_t* v) {
        sd->elements[i].data_type = QV_BINARY_PTR;
        sd->elements[i].value.ptr_binary = v;
    }
    qv_structured_data_t* sd = nullptr;
};

// The element types of a refused input, for the trace.
void traceShape(const char* where, const qv_structured_data_t* sd) {
    // Only the element types are traced, not their values, and at most 16 of them, so a refused
    // input of great length still makes one short line. A null `sd` gives the line without types.
    if (pTrace == nullptr) return;
    std::string text = std::string(where) + ": refused input of types";
    for (uint32_t i = 0; sd != nullptr && i < sd->element_count && i < 16; ++i)
        text += " " + std::to_string(int(sd->elements[i].data_type));
    pTrace->recordString(kCfdInfo, 1, kTrcText, text.c_str());
}

// The interface rows of a tree, for the node lists.
NetIfInfo* readTreeInterfaces(telk_rmf::RMTree* tree) {
    NetIfInfo* list = nullptr;
    getNetIfInfo(&list, tree, nullptr);
    return list;
}

NodeList* readTreeNodes(unsigned int flags, telk_rmf::RMTree* tree, const char* selection) {
    return PeerNodeRccp::getNodeList(flags, tree, selection);
}

// The node lists of a domain's tree, which the trusted host list and the
// security node file are written from, are read by the peer-node and
// interface classes once they exist; a node in no domain may have made
// neither yet.
void ensureNodeReaders() {
    // The define, the seeding and domainsRemoved call this before they reach updDomainTHL or
    // genSecNodeFile. A new caller of those two has to do the same, since the class that would
    // have set the readers may not exist yet.
    readNodeList.setIfNone(readTreeNodes);
    readNetIfInfo.setIfNone(readTreeInterfaces);
}

// Answers `e` to the action and releases it.
void answerError(telk_rmf::RMActionResponse* resp, int actionId, cu_error_t* e) {
    // The error is released here, so a caller hands over one it has just made or been given and
    // does not touch it again. For the same reason one error cannot be used for two answers.
    resp->actionErrorResponse(actionId, e);
    cu_rel_error_1(e);
}

// Maps an exception the way every answer of this daemon does.
cu_error_t* mappedError(std::exception& ex) {
    // CFDMapError takes the address of the pointer and may put another error in its place, so only
    // the value left in `e` afterwards is returned. The caller releases it.
    cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
    CFDMapError(0, &e);
    return e;
}

// The node's public host key as a length-prefixed binary (free()).
qv_binary_t* localHostKey() {
    sec_buffer_t token = nullptr;
    if (int rc = sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &token))
        throw telk_rmf::RMOperError("harvestAction", __LINE__, __FILE__, "sec_get_localhost_token",
                                    rc);
    // A missing token or one of length zero or less becomes a key of length 0, not a failure. The
    // receiving side skips such a key in prepTargets, where an empty key is not put on the trusted
    // host list.
    size_t length = token != nullptr && token->length > 0 ? static_cast<size_t>(token->length) : 0;
    auto* key = static_cast<qv_binary_t*>(std::malloc(offsetof(qv_binary_t, data) + length + 1));
    if (key != nullptr) {
        key->length = static_cast<uint32_t>(length);
        if (length != 0) std::memcpy(key->data, token->value, length);
    }
    // Frees the token's bytes and its descriptor.
    sec_release_buffer(token);
    // The allocation is tested only after the token has been released, so the token does not leak
    // when this throws.
    if (key == nullptr)
        throw telk_rmf::RMOperError("harvestAction", __LINE__, __FILE__, "malloc", ENOMEM);
    return key;
}

}  // namespace

namespace {

// A node in no domain answers from its interface rows after the interface
// harvest has brought them in line with the node's interfaces now: the
// class made when it is not there (its construction harvests).
void refreshLocalInterfaces(ReroruVORmcp* rmcp) { ensureInterfaceClass(rmcp, nullptr, true); }

}  // namespace

// Answers a creating node with what it needs to know about this one. The checks come first and end
// in a single error. After them one node record goes out (first element 2: id, handle, version,
// public key), then one record for each interface that is not left out (first element 1). The
// requester tells the two kinds apart by that first element.
void PeerDomainRccp::harvestAction(int actionId, qv_structured_data_t* input,
                                   telk_rmf::RMActionResponse* resp) {
    // The order of the tests matters: the count is known to be at least six before an element is
    // read, and each type before its pointer. Elements past the sixth are accepted and ignored,
    // and the first may be 0 to 5.
    if (input == nullptr || input->element_count <= 5 || !elementIs(input, 0, QV_UINT32) ||
        input->elements[0].value.val_uint32 > 5 || !elementIs(input, 1, QV_CHAR_PTR) ||
        input->elements[1].value.ptr_char == nullptr || !elementIs(input, 2, QV_RSRC_HANDLE_PTR) ||
        input->elements[2].value.ptr_rsrc_handle == nullptr || !elementIs(input, 3, QV_UINT32) ||
        !elementIs(input, 4, QV_UINT32) || !elementIs(input, 5, QV_UINT32)) {
        answerError(resp, actionId, pkg_error(4, 10, "harvestAction", __LINE__, __FILE__, nullptr));
        return;
    }
    const uint32_t requested = input->elements[0].value.val_uint32;
    const char* name = input->elements[1].value.ptr_char;
    if (checkForForeignDomainDefn() != 0) {
        answerError(resp, actionId, pkg_error(7, 79, "harvestAction", __LINE__, __FILE__, nullptr));
        return;
    }
    // The name and the ports are checked against this node's own domains and services, because
    // both may be free on the creating node and taken here.
    if (domainNameDefined(name)) {
        answerError(resp, actionId,
                    pkg_error(1, 6, "harvestAction", __LINE__, __FILE__, nullptr, name));
        return;
    }
    cu_error_t* portError = nullptr;
    if (checkPortInUse(input->elements[3].value.val_uint32, input->elements[4].value.val_uint32,
                       input->elements[5].value.val_uint32, &portError) != 0) {
        answerError(resp, actionId, portError);
        return;
    }
    // These two are declared outside the try so that the release at the end runs for a complete
    // answer and for a failed one alike. Both start null, as an exception can come before either
    // is filled.
    NetIfInfo* interfaces = nullptr;
    qv_binary_t* key = nullptr;
    try {
        ReroruVORmcp* rmcp = getRmcp();
        const uint64_t nodeId = rmcp->getNodeId();
        unsigned short peerNodeClass = 0;
        rmcp->getResourceClassId("Zyb.PeerNode", &peerNodeClass);
        qv_resource_handle_t nodeHandle{};
        telk_rmf::RMRmcp::makeResourceHandles(peerNodeClass, rmcp->getNodeNumber(), 0, 1,
                                              &nodeHandle);
        char version[64] = "";
        cu_get_version_1(version, sizeof version);
        key = localHostKey();
        {
            SdBlock node(5);
            node.setUint32(0, 2);
            node.setUint64(1, nodeId);
            node.setHandle(2, &nodeHandle);
            node.setText(3, version);
            node.setBinary(4, key);
            resp->actionResponse(actionId, node.sd);
        }
        const char* cluster = rmcp->getClusterName();
        // Has to run before getNetIfInfo reads the rows below, which would otherwise show the
        // interfaces as they were at the last harvest.
        if (cluster == nullptr || std::strcmp(cluster, "IW") == 0) refreshLocalInterfaces(rmcp);
        // The id is written in hexadecimal, so node id 0x1a2b gives "NodeIDs |< 0x1a2b". The fixed
        // text takes 13 characters and a 64-bit id at most 16 more, well within the 64 bytes.
        char selection[64];
        std::snprintf(selection, sizeof selection, "NodeIDs |< 0x%llx",
                      static_cast<unsigned long long>(nodeId));
        getNetIfInfo(&interfaces, rmcp->getTree(), selection);
        // The three extra elements go out only when the requester sent a value other than 0 and
        // this node has the code activated. In the other cases a record has 10 elements instead of
        // 13, so a requester that sent 0 is not given fields it did not ask for.
        const bool switchFields = requested != 0 && isVantorCodeActivated() != 0;
        for (NetIfInfo* n = interfaces; n != nullptr; n = n->next) {
            // Only the first two characters are compared, so "lo", "lo0" and any other name that
            // begins with "lo" are left out. A loopback address repeats on every node and would
            // show up in the define as a duplicate between nodes.
            if (n->name != nullptr && std::strncmp(n->name, "lo", 2) == 0) continue;
            SdBlock record(switchFields ? 13 : 10);
            record.setUint32(0, 1);
            record.setText(1, n->name);
            record.setText(2, n->ipAddress);
            record.setText(3, n->subnetMask);
            record.setUint64(4, n->nodeId);
            record.setHandle(5, &n->resourceHandle);
            record.setUint32(6, n->variety);
            record.setText(7, n->dstAddress);
            record.setText(8, n->deviceName);
            // The heartbeat field is masked to this one flag, so other bits the row may carry stay
            // on this node.
            record.setUint32(9, n->heartbeatActive & kHbInterfaceDown);
            if (switchFields) {
                record.setUint32(10, n->deviceSubType);
                record.setInt32(11, n->logicalId);
                record.setUint32(12, n->networkId);
            }
            resp->actionResponse(actionId, record.sd);
        }
    } catch (std::exception& ex) {
        // An exception can come after some records have already been sent; the error then follows
        // them, and the requester has to take the harvest as failed despite the records it holds.
        answerError(resp, actionId, mappedError(ex));
    }
    freeNetIfInfo(interfaces);
    std::free(key);
}

// ------------------------------------------------------ trusted host list

// The trusted host list as it was before a define or a seeding, so that a
// failed one takes back what it trusted: names it added go, keys it
// replaced come back.
class ThlSnapshot {
  public:
    ThlSnapshot() = default;
    ThlSnapshot(const ThlSnapshot&) = delete;
    ThlSnapshot& operator=(const ThlSnapshot&) = delete;
    // Copies each host name with its key into a map of its own, so the snapshot does not depend on
    // the library's list after that is released. The key is built from its length, not as a
    // terminated text, so a key with zero bytes in it is kept and compared whole.
    void take() {
        sec_thlist_t list = nullptr;
        if (sec_get_thl_list(&list) != 0) list = nullptr;
        for (sec_thlist_t n = list; n != nullptr; n = n->stl_next) {
            if (n->stl_hostname == nullptr) continue;
            const auto* bytes = static_cast<const char*>(n->stl_id.value);
            itsKeys[n->stl_hostname] = std::string(bytes != nullptr ? bytes : "",
                                                   n->stl_id.length > 0 ? n->stl_id.length : 0);
        }
        if (list != nullptr) sec_release_thl_list(list);
        itsTaken = true;
    }
    // Walks the list as it is now and compares it with the snapshot. With a:K1 and b:K2 before and
    // a:K1, b:K9 and c:K3 now, a is left alone, b gets K2 back and c is deleted. Names that have
    // left the list since are not put back, as the walk does not meet them.
    void restore() {
        // A define can fail before its snapshot is taken and still reaches restore(). Without this
        // test the empty map would make each listed name look newly added, and the loop would
        // delete it.
        if (!itsTaken) return;
        sec_thlist_t list = nullptr;
        if (sec_get_thl_list(&list) != 0) return;
        for (sec_thlist_t n = list; n != nullptr; n = n->stl_next) {
            if (n->stl_hostname == nullptr) continue;
            const auto* bytes = static_cast<const char*>(n->stl_id.value);
            const std::string now(bytes != nullptr ? bytes : "",
                                  n->stl_id.length > 0 ? n->stl_id.length : 0);
            auto was = itsKeys.find(n->stl_hostname);
            if (was == itsKeys.end()) {
                sec_delete_host_token(n->stl_hostname);
            } else if (was->second != now) {
                sec_buffer_desc token{static_cast<int32_t>(was->second.size()), was->second.data()};
                sec_store_host_token(n->stl_hostname, &token);
            }
        }
        sec_release_thl_list(list);
    }

  private:
    std::map<std::string, std::string> itsKeys;
    bool itsTaken = false;
};

// One snapshot is kept for each domain id. A new one replaces the old, and null drops it, which is
// how a forced undefine says that the trust is not to be taken back later.
void PeerDomainRccp::keepSeedTrust(const std::string& id, std::shared_ptr<ThlSnapshot> before) {
    std::lock_guard<std::mutex> hold(itsSeedTrustLock);
    if (before != nullptr)
        itsSeedTrust[id] = std::move(before);
    else
        itsSeedTrust.erase(id);
}

// The snapshot is moved out and its entry erased under the lock, so it can be restored at most
// once. The lock is given back on return, before the caller starts the slower work on the trusted
// host list. Null means this id has none.
std::shared_ptr<ThlSnapshot> PeerDomainRccp::takeSeedTrust(const std::string& id) {
    std::lock_guard<std::mutex> hold(itsSeedTrustLock);
    auto it = itsSeedTrust.find(id);
    if (it == itsSeedTrust.end()) return nullptr;
    std::shared_ptr<ThlSnapshot> before = std::move(it->second);
    itsSeedTrust.erase(it);
    return before;
}

namespace {

// A short fingerprint of a key for the system log (64-bit FNV-1a).
uint64_t keyFingerprint(const qv_binary_t* key) {
    // The multiplication wraps modulo 2 to the 64th, which unsigned arithmetic defines and the
    // hash relies on. An empty key gives the start value. This is for comparing log lines by eye,
    // not proof that two keys are the same.
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t i = 0; i < key->length; ++i) {
        h ^= key->data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Each key newly trusted goes to the system log with the node it came from.
void logTrustedKey(const char* node, const qv_binary_t* key) {
    char text[512];
    // A node name too long for the buffer is cut by snprintf at 511 characters, so the log line
    // may be short but the buffer is not overrun.
    std::snprintf(text, sizeof text, kTrustedKeyLogText, node, key->length,
                  static_cast<unsigned long long>(keyFingerprint(key)));
    log_text(__FILE__, __LINE__, FFDC_STATE, text);
}

}  // namespace

// ------------------------------------------------------------------ define

namespace {

// The persistent resource attributes of a domain as a define sees them.
struct DefineAttr {
    const char* name;
    qv_data_type_t type;
    bool refused;  // not allowed in a define
};
// The place of a row is the attribute's id: checkDefineRequest indexes the table with
// rm_attribute_id, and its switch uses 0 for Name and 5, 6 and 7 for the ports. A row inserted in
// the middle would shift these, so the order here, the ids of the class and the switch must change
// together.
constexpr DefineAttr kDefineAttrs[] = {
    {"Name", QV_CHAR_PTR, false},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, true},
    {"Variety", QV_UINT32, true},
    {"TelkActiveVersion", QV_CHAR_PTR, true},
    {"MixedVersions", QV_UINT32, true},
    {"TSPort", QV_UINT32, false},
    {"GSPort", QV_UINT32, false},
    {"VIZPort", QV_UINT32, false},
    {"ResourceClasses", QV_SD_PTR_ARRAY, true},
};
constexpr int kDefineAttrCount = sizeof kDefineAttrs / sizeof kDefineAttrs[0];

}  // namespace

// Returns null for a name that may be used, otherwise an error the caller releases. "IW" is
// refused because the code takes that cluster name to mean a node in no domain. The slash is
// tested early as the name ends up in a path, and a name over the limit gets an error of its own
// before the general validator sees it.
cu_error_t* PeerDomainRccp::checkDomainName(const char* name, const char* where) {
    if (name == nullptr || *name == '\0' || std::strcmp(name, "IW") == 0 ||
        std::strchr(name, '/') != nullptr)
        return pkg_error(2, 7, where, __LINE__, __FILE__, nullptr);
    if (std::strlen(name) > kDomainNameLimit)
        return pkg_error(3, 8, where, __LINE__, __FILE__, nullptr);
    // The name becomes a directory link, a clusters line and part of
    // command lines: only the validator's names get that far.
    if (!isValidName(NameKind::Domain, name))
        return pkg_error(2, 7, where, __LINE__, __FILE__, nullptr);
    // Asked last, so only a well-formed name is looked up. The answer holds only while the caller
    // keeps the class lock; defineResource takes it before the check and keeps it until the domain
    // is made.
    if (domainNameDefined(name)) return pkg_error(1, 6, where, __LINE__, __FILE__, nullptr, name);
    return nullptr;
}

// Turns the attributes and options of a define into a DefineRequest, or returns 1 with an error
// the caller releases. The name, the name list and the numbers in `out` point into the request
// itself, so they are good only as long as `values` and `options` are. A port the request does not
// mention keeps the value `out` came with.
int PeerDomainRccp::checkDefineRequest(qv_structured_data_t* options, rm_attribute_value_t* values,
                                       unsigned int count, DefineRequest* out, cu_error_t** error) {
    const char* where = "defineResource";
    bool seen[kDefineAttrCount] = {};
    for (unsigned i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = static_cast<int>(v.rm_attribute_id);
        // Stands before the first use of `id` as an index into `seen` and the table. The cast to
        // int can make a very large id negative, which the lower bound catches.
        if (id < 0 || id >= kDefineAttrCount) {
            *error = commonError(0x10006, where, __LINE__);
            return 1;
        }
        const DefineAttr& def = kDefineAttrs[id];
        // A second value for an attribute is refused even when it equals the first, so the outcome
        // of a define does not depend on the order of its attributes.
        if (seen[id]) {
            *error = pkg_error(0x18004, 2, where, __LINE__, __FILE__, nullptr, def.name);
            return 1;
        }
        seen[id] = true;
        if (v.rm_data_type != def.type) {
            *error = commonError(0x10014, where, __LINE__);
            return 1;
        }
        // These attributes exist on a domain but are set by the define itself, such as the handle
        // and the active version. A client that names one gets an error instead of having its
        // value silently dropped.
        if (def.refused) {
            *error = pkg_error(0x10006, 1, where, __LINE__, __FILE__, nullptr, def.name);
            return 1;
        }
        switch (id) {
            case 0: {
                const char* name = v.rm_value.ptr_char;
                *error = checkDomainName(name, where);
                if (*error != nullptr) return 1;
                out->name = name;
                break;
            }
            case 5:
                if (validatePort(&out->tsPort, v.rm_value.val_uint32, def.name, error)) return 1;
                break;
            case 6:
                if (validatePort(&out->gsPort, v.rm_value.val_uint32, def.name, error)) return 1;
                break;
            case 7:
                if (validatePort(&out->vizPort, v.rm_value.val_uint32, def.name, error)) return 1;
                break;
            default:
                break;
        }
    }
    if (out->name == nullptr) {
        *error = pkg_error(0x18006, 5, where, __LINE__, __FILE__, nullptr, "Name");
        return 1;
    }
    // Services of one domain cannot share a port.
    if (out->tsPort == out->gsPort || out->tsPort == out->vizPort || out->gsPort == out->vizPort) {
        // The comparison also covers ports left at their default, so one given port can clash with
        // another's default. The error names tsPort when it is part of the clash, otherwise
        // gsPort: 5000, 6000, 6000 reports 6000.
        const uint32_t port =
            out->tsPort == out->gsPort || out->tsPort == out->vizPort ? out->tsPort : out->gsPort;
        *error = pkg_error(5, 11, where, __LINE__, __FILE__, nullptr, static_cast<int>(port));
        return 1;
    }
    // The options are positional: the node names, then optionally their numbers, then optionally
    // the force flag. A null `options` fails elementIs and gets the same error as an empty name
    // list.
    if (!elementIs(options, 0, QV_CHAR_PTR_ARRAY) ||
        options->elements[0].value.ptr_array == nullptr ||
        options->elements[0].value.ptr_array->element_count == 0) {
        *error = pkg_error(2, 41, where, __LINE__, __FILE__, nullptr);
        return 1;
    }
    const qv_array_t* names = options->elements[0].value.ptr_array;
    for (uint32_t i = 0; i < names->element_count; ++i)
        if (names->elements[i].ptr_char == nullptr || names->elements[i].ptr_char[0] == '\0') {
            *error = pkg_error(2, 41, where, __LINE__, __FILE__, nullptr);
            return 1;
        }
    out->names = names;
    // Force is read only when a third element exists, and only 0 and 1 are taken, so another value
    // is an error and not a silent yes.
    if (options->element_count >= 3) {
        if (!elementIs(options, 2, QV_UINT32) || options->elements[2].value.val_uint32 > 1) {
            *error = pkg_error(30, 64, where, __LINE__, __FILE__, nullptr);
            return 1;
        }
        out->force = static_cast<int>(options->elements[2].value.val_uint32);
    }
    if (options->element_count >= 2) {
        const qv_array_t* numbers = options->elements[1].value.ptr_array;
        const uint32_t n = numbers != nullptr ? numbers->element_count : 0;
        if (!elementIs(options, 1, QV_UINT32_ARRAY) || (n != 0 && n != names->element_count)) {
            *error = pkg_error(30, 65, where, __LINE__, __FILE__, nullptr);
            return 1;
        }
        std::set<uint32_t> given;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t number = numbers->elements[i].val_uint32;
            // The insert does the duplicate test: with numbers 1, 2, 2 the third insert reports
            // that 2 is already there and the request is refused. Zero is refused as well, since a
            // node number starts at 1.
            if (number == 0 || number > kHighestNodeNumber || !given.insert(number).second) {
                *error = pkg_error(30, 66, where, __LINE__, __FILE__, nullptr);
                return 1;
            }
        }
        // An empty number list leaves `out->numbers` null, which means the same as no list:
        // defineResource then numbers the nodes by position.
        if (n != 0) out->numbers = numbers;
    }
    // Without numbers a node is numbered by its place in the list: past the
    // last node number none is left for it, as when automatic numbering
    // runs out.
    if (out->numbers == nullptr && names->element_count > kHighestNodeNumber) {
        *error = pkg_error(34, 73, where, __LINE__, __FILE__, nullptr);
        return 1;
    }
    return 0;
}

bool PeerDomainRccp::domainNameDefined(const char* name) {
    // Looks only at the domains this node's class holds, so a name used on other nodes alone
    // counts as free here. Those nodes answer for themselves in harvestAction and
    // initConfigAction.
    return name != nullptr && findRcpByName(name) != nullptr;
}

namespace {

// A copy of the updates of `verUpd` as a length-prefixed binary (free()).
qv_binary_t* packedUpdates(telk_rmf::RMVerUpd* verUpd) {
    // The take leaves the updates pending in the journal; defineResource clears them once the
    // nodes have been seeded. The block is already a copy of our own, taken under the journal's
    // lock, so it can be sent after that lock is given back. With nothing pending the result is a
    // binary of length 0, not null.
    const std::vector<uint8_t> block = takePendingUpdates(verUpd);
    const auto length = static_cast<unsigned int>(block.size());
    auto* out = static_cast<qv_binary_t*>(std::malloc(offsetof(qv_binary_t, data) + length + 1));
    if (out == nullptr)
        throw telk_rmf::RMOperError("defineResource", __LINE__, __FILE__, "malloc", ENOMEM);
    out->length = length;
    if (length != 0) std::memcpy(out->data, block.data(), length);
    return out;
}

// Mounts the journal's tree, applies and commits `updates` and unmounts,
// also when the apply fails.
void applyLocally(telk_rmf::RMVerUpd* verUpd, const qv_binary_t* updates) {
    VerUpdJournal journal(verUpd);
    // Mounted outside the try, so a mount that fails is not followed by an unmount.
    journal.mountTree();
    try {
        journal.applyUpdates(const_cast<uint8_t*>(updates->data), updates->length);
        journal.commitUpdates(const_cast<uint8_t*>(updates->data));
    } catch (...) {
        try {
            // Needed for a failed commit and for an apply that broke off; applyUpdates aborts by
            // itself only when the hooks' later work failed. An error of the abort is dropped so
            // that the caller sees the first failure, which says what went wrong.
            journal.abortUpdates();
        } catch (std::exception&) {
        }
        journal.unmountTree();
        throw;
    }
    journal.unmountTree();
}

// A problem of one node, recorded under its name.
void addProblem(telk_rmf::RMErrorList* list, const char* node, cu_error_t* e) {
    // The error is released after it is recorded, so callers pass one made for this call, as with
    // answerError.
    list->addError(const_cast<char*>(node), e);
    cu_rel_error_1(e);
}

// Whether every text a harvested node brought passes the checks that stand
// before files, the trusted host list and the security node file; the first
// refusal as a problem under the node's name.
bool harvestIsSound(HarvestInfo* target, telk_rmf::RMErrorList* problems) {
    // Stops at the first refused text and records one problem, so a node with several bad rows
    // shows up once. The caller removes the target on false. It must run before the version is
    // converted to a number and before the addresses are compared, since both rely on these texts
    // being present.
    const char* name = target->getName();
    const char* version = target->getTelkVersion();
    if (version == nullptr || !isValidVersionText(version)) {
        addProblem(problems, name, pkg_error(4, 10, "defineResource", __LINE__, __FILE__, nullptr));
        return false;
    }
    for (uint32_t i = 0; i < target->getNumNetworkInterfaces(); ++i) {
        const NetIfInfo* n = target->getNetIfInfo(i);
        if (n == nullptr) continue;
        const char* refused = nullptr;
        // An address and an interface name are required, while a mask and a destination address
        // may be null or empty and are checked only when given. A missing required text is
        // reported as an empty one, as the error needs a text to show.
        if (n->ipAddress == nullptr || !isValidName(NameKind::Address, n->ipAddress))
            refused = n->ipAddress != nullptr ? n->ipAddress : "";
        else if (n->subnetMask != nullptr && *n->subnetMask != '\0' &&
                 !isValidName(NameKind::Address, n->subnetMask))
            refused = n->subnetMask;
        else if (n->dstAddress != nullptr && *n->dstAddress != '\0' &&
                 !isValidName(NameKind::Address, n->dstAddress))
            refused = n->dstAddress;
        else if (n->name == nullptr || !isValidName(NameKind::Node, n->name))
            refused = n->name != nullptr ? n->name : "";
        if (refused != nullptr) {
            addProblem(problems, name,
                       pkg_error(23, 43, "defineResource", __LINE__, __FILE__, nullptr, refused));
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

std::string domainIdText(const qv_resource_handle_t* handle) {
    // The id text has 22 characters, so 32 zeroed bytes hold it with its end. The same text keys
    // the seed snapshots and is compared with the clusters file, so both sides must be made by
    // this function.
    char text[32] = {};
    cu_rsrc_id_to_string_1(cu_get_resource_id_ext_1(handle), text);
    return text;
}

// Raises `e` as the daemon's exception and releases it.
[[noreturn]] void raiseOwned(const char* where, int line, cu_error_t* e) {
    // The exception is caught only to release `e` and goes on unchanged, type included, through
    // the bare throw.
    try {
        CFDException(where, line, __FILE__, e);
    } catch (...) {
        cu_rel_error_1(e);
        throw;
    }
}

// The composite of `lead` (error 21 with message `message`) and every
// problem of the list, raised.
[[noreturn]] void raiseProblems(telk_rmf::RMErrorList* problems, int message, char* locale) {
    cu_error_t* lead = pkg_error(21, message, "defineResource", __LINE__, __FILE__, nullptr);
    // A null composite means that none could be built, and the lead error is then raised alone. In
    // both cases exactly one of the two reaches raiseOwned, which releases it, and the other, if
    // there is one, is released here.
    cu_error_t* all = problems->getCompositeError(lead, 21, nullptr, locale);
    if (all == nullptr)
        all = lead;
    else
        cu_rel_error_1(lead);
    raiseOwned("defineResource", __LINE__, all);
}

HarvestInfo* harvestTarget(VIZTargetVector* targets, unsigned i) {
    // The cast is unchecked: it is for vectors filled with HarvestInfo, such as the define's. The
    // key vector in prepTargets holds another type and must not be read through this.
    return static_cast<HarvestInfo*>(targets->getTargetByIndex(i));
}

}  // namespace

// Makes a domain in stages: check the request, trust and harvest the nodes, drop bad or duplicate
// ones, set up a local tree, record the configuration in its journal, apply it here if this node
// is a member, seed the others, then add the resource. A failure at any stage leaves the try and
// runs the undo at the end, driven by the flags and pointers set so far. Without force one problem
// on one node ends the define; with force the rest goes on and the problems become a warning.
void PeerDomainRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp,
                                    qv_structured_data_t* options, rm_attribute_value_t* values,
                                    unsigned int count) {
    // Held to the end, remote operations included. The seeding and removal actions and the
    // undefine take the same lock, so no other domain of this name can appear between the name
    // check and addDomainResource.
    telk_rmf::lockRccp guard(this);
    DefineRequest req;
    cu_error_t* err = nullptr;
    qv_resource_handle_t handle{};
    if (checkDefineRequest(options, values, count, &req, &err) != 0) {
        resp->defineResourceResponse(&handle, err);
        cu_rel_error_1(err);
        return;
    }
    char* locale = nullptr;
    if (resp->getClientLocale(RM_LOCALE_CATEGORY, LC_MESSAGES, &locale) != 0) locale = nullptr;
    if (pTrace != nullptr)
        pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "define %s of %u nodes begins", req.name,
                                static_cast<unsigned>(req.names->element_count));

    ReroruVORmcp* rmcp = getRmcp();
    const uint64_t localNodeId = rmcp->getNodeId();
    const std::string name = req.name;
    VIZTargetVector targets(req.names->element_count);
    NodeIdMap* map = nullptr;
    telk_rmf::RMVerUpd* verUpd = nullptr;
    NetIfInfo* newInterfaces = nullptr;
    qv_binary_t* updates = nullptr;
    PeerDomainRcp* rcp = nullptr;
    // These flags tell the undo how far the define came. Each goes up next to the step it stands
    // for, so a new step that leaves something behind needs a flag or pointer of its own and a
    // matching line in the undo.
    bool localSetUp = false;
    bool secRewritten = false;
    bool rowAdded = false;
    int localIncluded = 0;
    ThlSnapshot thlBefore;
    try {
        makeResourceHandles(rmcp->getNodeNumber(), 0, 1, &handle);
        const std::string id = domainIdText(&handle);

        // Taken over all nodes asked for, also those dropped later: numbers 4, 9 and 2 give 9.
        // updNodeNumberInfo records it with the new configuration.
        uint32_t largest = 0;
        for (uint32_t i = 0; i < req.names->element_count; ++i) {
            const char* nodeName = req.names->elements[i].ptr_char;
            auto* target = new HarvestInfo(nodeName);
            targets.addTarget(target);
            const uint32_t number =
                req.numbers != nullptr ? req.numbers->elements[i].val_uint32 : i + 1;
            target->setNodeNumber(number);
            if (number > largest) largest = number;
        }

        // Must come before prepTargets, which puts new keys on the list. Taken later, the snapshot
        // would hold those keys and a failed define would keep them.
        thlBefore.take();
        prepTargets(&targets, req.force);
        harvestRemoteNodes(req.name, &handle, req.tsPort, req.gsPort, req.vizPort, &targets);

        uint32_t localNodeNumber = 0;
        std::string lowestVersion;
        uint32_t lowestNumber = 0;
        int mixed = 0;
        bool firstVersion = true;
        // `t` moves on only when the target stays. A removal brings the next target to index `t`,
        // so stepping on after it would skip one.
        for (unsigned t = 0; t < targets.getNumTargets();) {
            HarvestInfo* target = harvestTarget(&targets, t);
            if (!target->hasBeenHarvested() || !harvestIsSound(target, &targets)) {
                targets.removeTargetByIndex(t);
                continue;
            }
            // This node is found by its node id and not by name, since it may have been listed
            // under an alias or an address. Its own part is done later by applyLocally instead of
            // by a remote seeding.
            if (target->getNodeId() == localNodeId) {
                localIncluded = 1;
                localNodeNumber = target->getNodeNumber();
                target->disable();
            }
            const uint32_t version = cvtVersionToNumeric(target->getTelkVersion());
            // Keeps the lowest version as text and as number, and notes whether the nodes differ.
            // Version numbers 5, 3, 5 set 5 first, then mixed to 1 and the lowest to 3; the last
            // differs again and changes nothing more. The domain starts at the lowest version, so
            // that each node can take part.
            if (firstVersion) {
                lowestVersion = target->getTelkVersion();
                lowestNumber = version;
                firstVersion = false;
            } else if (version != lowestNumber) {
                mixed = 1;
                if (version < lowestNumber) {
                    lowestVersion = target->getTelkVersion();
                    lowestNumber = version;
                }
            }
            recordOwnDuplicates(target, &targets);
            bool dropped = false;
            for (unsigned u = t + 1; u < targets.getNumTargets();) {
                HarvestInfo* other = harvestTarget(&targets, u);
                // An answer of 1 or -1 means the two entries cannot both stay, and the one with
                // the lower node number is kept. From 100 on, the answer carries an interface
                // index of `target`: 102 is its interface 2, whose address the other node has too.
                const int r = target->compare(other);
                if (r == 1 || r == -1) {
                    const int message = r == 1 ? 67 : 68;
                    if (target->getNodeNumber() < other->getNodeNumber()) {
                        addProblem(&targets, other->getName(),
                                   pkg_error(31, message, "defineResource", __LINE__, __FILE__,
                                             nullptr, target->getName()));
                        targets.removeTargetByIndex(u);
                        // No step of `u` here, for the same reason as with `t`: the next target
                        // now has this index.
                        continue;
                    }
                    addProblem(&targets, target->getName(),
                               pkg_error(31, message, "defineResource", __LINE__, __FILE__, nullptr,
                                         other->getName()));
                    // Both entries are this node, listed twice. The one being dropped had set
                    // localNodeNumber, so the number of the surviving entry takes its place.
                    if (target->getNodeId() == localNodeId && other->getNodeId() == localNodeId)
                        localNodeNumber = other->getNodeNumber();
                    targets.removeTargetByIndex(t);
                    dropped = true;
                    break;
                }
                // Neither node is removed for a shared address; the problem alone decides. Without
                // force it ends the define below, with force both nodes stay and the client is
                // warned. Only the first such pair of a target is reported.
                if (r >= 100) {
                    const NetIfInfo* dup = target->getNetIfInfo(static_cast<uint32_t>(r - 100));
                    addProblem(&targets, other->getName(),
                               pkg_error(35, 75, "defineResource", __LINE__, __FILE__, nullptr,
                                         dup != nullptr ? dup->ipAddress : "", target->getName()));
                    break;
                }
                ++u;
            }
            if (!dropped) ++t;
        }
        if ((targets.getNumErrors() != 0 && req.force == 0) || targets.getNumTargets() == 0)
            raiseProblems(&targets, 44, locale);
        // The local node counts as included only when its own target stayed.
        if (localIncluded != 0 && targets.getTargetByNodeId(localNodeId) == nullptr)
            localIncluded = 0;

        setupDomainLocal(localIncluded, req.name, &handle, static_cast<int>(localNodeNumber),
                         &verUpd);
        localSetUp = true;
        if (verUpd == nullptr)
            throw telk_rmf::RMOperError("defineResource", __LINE__, __FILE__, "makeDomainVerUpd",
                                        EINVAL);

        PeerNodeRccp::getNodeIdMap(verUpd->getTree(), req.names->element_count, &map, 0);
        // The tail pointer appends in one step and keeps the nodes' order. Each record is taken
        // away from its target, so from here on this list owns it and the undo frees it from
        // there.
        NetIfInfo** tail = &newInterfaces;
        for (unsigned t = 0; t < targets.getNumTargets(); ++t) {
            HarvestInfo* target = harvestTarget(&targets, t);
            PeerNodeRccp::addNode(verUpd, target->getName(), target->getResourceHandle(),
                                  target->getNodeId(), target->getNodeNumber(),
                                  target->getTelkVersion(), target->getPublicKey(),
                                  target->getNodeNames());
            PeerNodeRccp::insNodeIdMapEntry(map, target->getNodeId(), target->getNodeNumber(),
                                            nullptr);
            for (uint32_t i = 0; i < target->getNumNetworkInterfaces(); ++i) {
                NetIfInfo* record = target->getAndForgetNetIfInfo(i);
                if (record == nullptr) continue;
                record->next = nullptr;
                *tail = record;
                tail = &record->next;
            }
        }
        TieBreakerRccp::createPredefined(verUpd, lowestNumber);
        updateTopologyConfig(verUpd, req.name, id.c_str(), 1, static_cast<int>(req.tsPort), map,
                             verUpd->getTree(), &newInterfaces, nullptr, &kDefaultTelkParams);
        // The list has been handed to updateTopologyConfig and is no longer ours. Setting it to
        // null keeps the undo from freeing it if a later step fails.
        newInterfaces = nullptr;
        TelkParametersRccp::updateTelkParamsFile(&kDefaultTelkParams, verUpd, id.c_str());
        PeerNodeRccp::updNodeNumberInfo(verUpd, largest, largest);
        PeerNodeRccp::freeNodeIdMap(map);
        map = nullptr;
        // Taken after the last record, so the block holds the whole configuration. The local apply
        // and the seeding use the same bytes, which is what makes all members start out with the
        // same one.
        updates = packedUpdates(verUpd);

        int successes = 0;
        if (localIncluded != 0) {
            // This node goes first: a block that cannot be applied here fails the define before
            // another node has been seeded with it. The local target is then removed so that the
            // seeding does not send to it.
            applyLocally(verUpd, updates);
            targets.removeTargetByNodeId(localNodeId);
            ++successes;
        }
        if (pTrace != nullptr)
            pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "define %s checked", req.name);
        if (targets.getNumTargets() != 0) {
            initConfigRemoteNodes(req.name, &handle, lowestVersion.c_str(), mixed, req.tsPort,
                                  req.gsPort, req.vizPort, updates->data, updates->length,
                                  &targets);
            // Remote successes matter only when this node is not a member. When it is, its own
            // apply has already counted one, and the test below asks just whether there was any.
            if (localIncluded == 0)
                for (unsigned t = 0; t < targets.getNumTargets(); ++t)
                    if (harvestTarget(&targets, t)->hasBeenSeeded()) ++successes;
        }
        // With force and three targets of which one was seeded, the define goes on; with none it
        // fails even under force, as the domain would exist nowhere.
        if ((targets.getNumErrors() != 0 && req.force == 0) || successes == 0)
            raiseProblems(&targets, 45, locale);

        VerUpdRecordLock(verUpd)->clearUpdates();
        if (localIncluded != 0) {
            ensureNodeReaders();
            rcp = addDomainResource(&handle, req.name, req.tsPort, req.gsPort, req.vizPort,
                                    lowestVersion.c_str(), mixed);
            rowAdded = true;
            VerUpdJournal journal(verUpd);
            updDomainTHL(&journal);
            // Raised before the write, so a failure halfway through it also makes the undo write
            // the file again, this time without the new domain.
            secRewritten = true;
            genSecNodeFile(this);
            enableAutoStart();
        }
        cu_error_t* warning = nullptr;
        if (targets.getNumErrors() != 0) {
            // Reached only with force, since problems without it have been raised above. The
            // client gets a valid handle and the problems together, as a warning.
            cu_error_t* lead = pkg_error(0x200, 59, "defineResource", __LINE__, __FILE__, nullptr);
            warning = targets.getCompositeError(lead, 0x200, nullptr, locale);
            cu_rel_error_1(lead);
            targets.emptyList();
        }
        resp->defineResourceResponse(&handle, warning);
        if (warning != nullptr) cu_rel_error_1(warning);
        if (pTrace != nullptr)
            pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "define %s answered", req.name);
        // A creating node outside the domain needed the local files only to build the
        // configuration, so they go again. It has no resource for the domain, and so reports none
        // defined.
        if (localIncluded != 0)
            reportResourceDefined();
        else
            cleanupDomainLocal(0, req.name, &handle);
        delete verUpd;
        std::free(updates);
        return;
    } catch (std::exception& ex) {
        err = mappedError(ex);
    }
    // Nothing of the new domain stays behind: not on the nodes already
    // seeded, not here.
    if (map != nullptr) PeerNodeRccp::freeNodeIdMap(map);
    // The remote nodes are cleaned first, and a failure there is only traced, so that the local
    // undo still runs. In debug mode what was made, here and remotely, is left for inspection.
    if (targets.getNumTargets() != 0 && ReroruVODebug == 0) {
        try {
            removeConfigRemoteNodes(name.c_str(), &handle, &targets);
        } catch (std::exception& ex) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, ex.what());
        }
    }
    delete verUpd;
    freeNetIfInfo(newInterfaces);
    std::free(updates);
    // The resource goes before the security node file is written again, since that file is made
    // from the domains the class still has. A null `rcp` is allowed.
    if (rcp != nullptr || rowAdded) removeDomainResource(&handle, rcp);
    try {
        if (secRewritten) genSecNodeFile(this);
        if (localSetUp && ReroruVODebug == 0)
            cleanupDomainLocal(localIncluded, name.c_str(), &handle);
        thlBefore.restore();
    } catch (std::exception& ex) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, ex.what());
    }
    qv_resource_handle_t zero{};
    resp->defineResourceResponse(&zero, err);
    cu_rel_error_1(err);
}

// ---------------------------------------------------- the remote operations

namespace {

// Tries IPv4 and then IPv6. `bytes` must have room for 16; an IPv4 address fills only the first 4,
// so the caller takes the length from `family`. Both outputs mean something only when the answer
// is true.
bool isNumericAddress(const char* text, int* family, unsigned char* bytes) {
    if (inet_pton(AF_INET, text, bytes) == 1) {
        *family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text, bytes) == 1) {
        *family = AF_INET6;
        return true;
    }
    return false;
}

bool isNumericAddress(const char* text) {
    int family = 0;
    unsigned char bytes[16];
    return isNumericAddress(text, &family, bytes);
}

// Adds a host token with `key` under `name` to the list; a failure throws.
void addHostToken(const char* name, const qv_binary_t* key, sec_thlist_t* list) {
    sec_buffer_desc token{static_cast<int32_t>(key->length), const_cast<uint8_t*>(key->data)};
    if (int rc = sec_add_host_token_to_list(name, &token, list))
        throw telk_rmf::RMOperError("prepTargets", __LINE__, __FILE__, "sec_add_host_token_to_list",
                                    rc);
}

}  // namespace

// Compares each address with the later ones and reports one match for each first address. The same
// address on interfaces 0, 1 and 2 gives two problems: 0 finds 1, then 1 finds 2. The addresses
// are compared as text without a null test, so harvestIsSound must have passed the target first.
void PeerDomainRccp::recordOwnDuplicates(HarvestInfo* target, telk_rmf::RMErrorList* problems) {
    const uint32_t interfaces = target->getNumNetworkInterfaces();
    for (uint32_t a = 0; a < interfaces; ++a) {
        const NetIfInfo* ia = target->getNetIfInfo(a);
        for (uint32_t b = a + 1; ia != nullptr && b < interfaces; ++b) {
            const NetIfInfo* ib = target->getNetIfInfo(b);
            if (ib != nullptr && std::strcmp(ia->ipAddress, ib->ipAddress) == 0) {
                addProblem(problems, target->getName(),
                           pkg_error(35, 76, "defineResource", __LINE__, __FILE__, nullptr,
                                     ia->ipAddress));
                break;
            }
        }
    }
}

// Works in three passes: resolve each name and drop those that do not resolve, fetch the public
// keys of the rest in parallel, then merge the keys into the trusted host list. The harvest that
// follows relies on that list, so this must come first. Problems are recorded in `targets`;
// without force any of them ends the work before a key is trusted.
void PeerDomainRccp::prepTargets(VIZTargetVector* targets, int force) {
    VIZTargetVector keys(targets->getNumTargets());
    for (unsigned t = 0; t < targets->getNumTargets();) {
        HarvestInfo* target = harvestTarget(targets, t);
        const std::string given = target->getName();
        std::vector<std::string> names;
        int family = 0;
        unsigned char bytes[16];
        struct hostent* entry = nullptr;
        bool resolved = false;
        // The first entry of `names` is the resolver's official name, followed by the name as
        // given if it differs. For a numeric address the reverse lookup may fail, and the address
        // is then the only entry. The last pass depends on this order, as it treats entry 0 in a
        // special way.
        if (isNumericAddress(given.c_str(), &family, bytes)) {
            if (cu_gethostbyaddr_1(bytes, family == AF_INET ? 4 : 16, family, &entry) == 0 &&
                entry != nullptr && entry->h_name != nullptr &&
                isValidName(NameKind::Host, entry->h_name))
                names.push_back(entry->h_name);
            names.push_back(given);
            resolved = true;
        } else if (isValidName(NameKind::Host, given.c_str()) &&
                   cu_gethostbyname_1(given.c_str(), &entry) == 0 && entry != nullptr &&
                   entry->h_name != nullptr && isValidName(NameKind::Host, entry->h_name)) {
            names.push_back(entry->h_name);
            if (given != entry->h_name) names.push_back(given);
            resolved = true;
        }
        if (resolved) {
            // The target is reached on the name as given; a name that
            // resolved a moment ago and now fails is that node's problem.
            try {
                target->addIpAddr(given.c_str(), 0);
            } catch (std::exception& ex) {
                addProblem(targets, given.c_str(), mappedError(ex));
                resolved = false;
            }
        } else {
            addProblem(
                targets, given.c_str(),
                pkg_error(23, 43, "prepTargets", __LINE__, __FILE__, nullptr, given.c_str()));
        }
        if (!resolved) {
            targets->removeTargetByIndex(t);
            continue;
        }
        std::vector<char*> pointers;
        for (std::string& n : names) pointers.push_back(n.data());
        target->setNodeNames(pointers.data(), static_cast<int>(pointers.size()));
        // The key remembers the index of its target. That index stays right because an unresolved
        // target is removed before `t` moves past it, and none is removed after its key has been
        // made.
        auto* key = new HarvestKey(given.c_str(), t);
        keys.addTarget(key);
        key->addIpAddr(given.c_str(), 0);
        ++t;
    }
    if ((targets->getNumErrors() == 0 || force != 0) && keys.getNumTargets() != 0) {
        keys.doParallelOperation(nullptr);
        targets->copyErrors(&keys);
    }
    if (targets->getNumErrors() != 0 && force == 0) return;
    sec_thlist_t list = nullptr;
    // A name goes into the list once: the merge would add a record for
    // each time it is listed.
    std::set<std::string> listed;
    // The first key listed under a name wins. If two targets share an official name or an address,
    // the second one's key is not added under it.
    const auto add = [&](const char* name, const qv_binary_t* key) {
        if (listed.insert(name).second) addHostToken(name, key, &list);
    };
    try {
        for (unsigned k = 0; k < keys.getNumTargets(); ++k) {
            auto* key = static_cast<HarvestKey*>(keys.getTargetByIndex(k));
            const qv_binary_t* publicKey = key->getPubKey();
            // A node whose key could not be fetched is passed over here; its problem was copied
            // into `targets` above and, with force, does not stop the others.
            if (publicKey == nullptr || publicKey->length == 0) continue;
            HarvestInfo* target = harvestTarget(targets, key->getIndex());
            const qv_array_t* names = target != nullptr ? target->getNodeNames() : nullptr;
            for (uint32_t i = 0; names != nullptr && i < names->element_count; ++i) {
                const char* n = names->elements[i].ptr_char;
                // Only the official name and numeric entries are listed, besides the addresses
                // below. A node given as "nodea" whose official name is "nodea.site" is trusted as
                // "nodea.site" and by its addresses, but not under the short alias.
                if (i == 0 || isNumericAddress(n)) add(n, publicKey);
            }
            for (unsigned a = 0; a < key->getNumIpAddrs(); ++a) add(key->getIpAddr(a), publicKey);
            logTrustedKey(key->getName(), publicKey);
        }
        if (list != nullptr) updateTHL(list);
    } catch (...) {
        if (list != nullptr) sec_release_thl_list(list);
        throw;
    }
    if (list != nullptr) sec_release_thl_list(list);
}

void PeerDomainRccp::harvestRemoteNodes(const char* name, const qv_resource_handle_t* handle,
                                        uint32_t tsPort, uint32_t gsPort, uint32_t vizPort,
                                        VIZTargetVector* targets) {
    // One argument block serves the harvest, the seeding and the removal, and its first field
    // selects which. The harvest has no version or configuration yet, hence the nulls. Results and
    // problems are left in the targets and are read there with hasBeenHarvested and the error
    // count.
    HarvestOpArgs args{kHarvestOpHarvest, name,    handle, tsPort, gsPort,
                       vizPort,           nullptr, 0,      nullptr};
    targets->doParallelOperation(&args);
}

void PeerDomainRccp::initConfigRemoteNodes(const char* name, const qv_resource_handle_t* handle,
                                           const char* version, int mixed, uint32_t tsPort,
                                           uint32_t gsPort, uint32_t vizPort, const void* data,
                                           uint32_t length, VIZTargetVector* targets) {
    auto* config = static_cast<qv_binary_t*>(std::malloc(offsetof(qv_binary_t, data) + length + 1));
    if (config == nullptr)
        throw telk_rmf::RMOperError("initConfigRemoteNodes", __LINE__, __FILE__, "malloc", ENOMEM);
    config->length = length;
    if (length != 0) std::memcpy(config->data, data, length);
    HarvestOpArgs args{kHarvestOpSeed, name,    handle,  tsPort,
                       gsPort,         vizPort, version, static_cast<uint32_t>(mixed),
                       config};
    // `args` refers to `config`, so it is freed only after the parallel operation has ended,
    // whether by return or by exception.
    try {
        targets->doParallelOperation(&args);
    } catch (...) {
        std::free(config);
        throw;
    }
    std::free(config);
}

void PeerDomainRccp::removeConfigRemoteNodes(const char* name, const qv_resource_handle_t* handle,
                                             VIZTargetVector* targets) {
    // Only nodes seeded in this define are asked to remove the configuration. A node that refused
    // the seeding, perhaps as it already has a domain of that name, must not be told to remove
    // anything.
    for (unsigned t = 0; t < targets->getNumTargets(); ++t) {
        HarvestInfo* target = harvestTarget(targets, t);
        if (!target->hasBeenSeeded()) target->disable();
    }
    HarvestOpArgs args{kHarvestOpRemove, name, handle, 0, 0, 0, nullptr, 0, nullptr};
    targets->doParallelOperation(&args);
}

// ---------------------------------------------------------------- undefine

void PeerDomainRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                       qv_structured_data_t* options, qv_resource_handle_t* handles,
                                       unsigned int count) {
    telk_rmf::lockRccp guard(this);
    // Force needs exactly one option of type uint32 with the value 1. Other options are not an
    // error; they count as an undefine without force.
    const bool force = options != nullptr && options->element_count == 1 &&
                       options->elements[0].data_type == QV_UINT32 &&
                       options->elements[0].value.val_uint32 == 1;
    std::vector<qv_resource_handle_t> removed;
    // Each handle is handled and answered on its own: an exception becomes that handle's error,
    // and the loop goes on with the next.
    for (unsigned i = 0; i < count; ++i) {
        qv_resource_handle_t* handle = &handles[i];
        cu_error_t* e = nullptr;
        try {
            PeerDomainRcp* rcp = dynamic_cast<PeerDomainRcp*>(findRcpByHandle(handle));
            if (rcp == nullptr) {
                e = commonError(0x10008, "undefineResources", __LINE__);
            } else if (rcp->getOpState() == 1) {
                // An online domain is removed by its group: the request is sent to the members and
                // the answer goes out once it is sent, not once the domain is gone. The handle is
                // therefore not added to `removed`.
                ReroruVOProvider* provider = getRmcp()->getGroupProvider();
                groupMessage_send_t segment;
                du_di_proposal_info_t proposal;
                provider->setup_send_message_proposal(
                    &proposal, &segment, force ? RemoveDomainRequest_Force : RemoveDomainRequest, 0,
                    nullptr);
                if (int rc = provider->send_message(&proposal))
                    throw telk_rmf::RMOperError("undefineResources", __LINE__, __FILE__,
                                                "send_message", rc);
            } else if (rcp->getOpState() == 2 && rcp->onlineUnderWay()) {
                // This case must stand before the two others with state 2. A domain on its way
                // online still shows state 2, and a forced undefine would otherwise delete it
                // while the online is using it.
                e = pkg_error(19, 39, "undefineResources", __LINE__, __FILE__, nullptr,
                              rcp->getName());
            } else if (rcp->getOpState() == 2 && force) {
                // The name is copied because rcp's own text goes with the control point.
                const std::string name = rcp->getName();
                cleanupDomainLocal(1, name.c_str(), handle);
                removeDomainResource(handle, rcp);
                // The snapshot is dropped, not restored, so the keys trusted for this domain stay
                // on the list. removeConfigAction, which takes back a seeding, does restore it.
                keepSeedTrust(domainIdText(handle), nullptr);
                removed.push_back(*handle);
            } else if (rcp->getOpState() == 2) {
                e = pkg_error(19, 33, "undefineResources", __LINE__, __FILE__, nullptr,
                              rcp->getName());
            } else {
                e = pkg_error(19, 39, "undefineResources", __LINE__, __FILE__, nullptr,
                              rcp->getName());
            }
        } catch (std::exception& ex) {
            e = mappedError(ex);
        }
        resp->undefineResourcesResponse(handle, e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    resp->responseComplete();
    // Runs once after all answers, so the security node file is written a single time however many
    // domains went.
    if (!removed.empty()) domainsRemoved(removed);
}

void PeerDomainRccp::domainsRemoved(std::vector<qv_resource_handle_t>& handles) {
    ensureNodeReaders();
    // The domains are already gone at this point, so a failure to write the file is traced and the
    // class event and notifications still go out.
    try {
        genSecNodeFile(this);
    } catch (std::exception& ex) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, ex.what());
    }
    reportResourceUndefined();
    std::vector<qv_resource_handle_t*> pointers;
    for (qv_resource_handle_t& h : handles) pointers.push_back(&h);
    notifyResourcesUndefined(pointers.data(), static_cast<unsigned>(pointers.size()));
}

// ------------------------------------------------- InitConfig, RemoveConfig

namespace {

// Whether the clusters file gives domain id `id` a name other than `name`.
bool idNamedOtherwise(const std::string& id, const char* name) {
    // Takes the first two words of a line as id and name and skips lines with fewer. A line "X1
    // alpha" makes id X1 with name "beta" true and with "alpha" false. If the file cannot be
    // opened the loop does not run and the answer is false.
    std::ifstream in("/var/qv/cfg/clusters");
    std::string first, second;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        if (words >> first >> second && first == id && second != name) return true;
    }
    return false;
}

}  // namespace

// The receiving side of a define's seeding: checks the input as strictly as if it came from a
// client, sets up the local tree, applies and commits the configuration block, trusts the domain's
// nodes and adds the resource. Only a refusal or failure is answered from here, and a failure is
// followed by an undo of the local steps.
void PeerDomainRccp::initConfigAction(int actionId, qv_structured_data_t* input,
                                      telk_rmf::RMActionResponse* resp) {
    if (!shapeIs(input, {QV_CHAR_PTR, QV_RSRC_HANDLE_PTR, QV_UINT32, QV_CHAR_PTR, QV_UINT32,
                         QV_UINT32, QV_UINT32, QV_UINT32, QV_BINARY_PTR}) ||
        input->elements[0].value.ptr_char == nullptr ||
        input->elements[1].value.ptr_rsrc_handle == nullptr ||
        input->elements[3].value.ptr_char == nullptr ||
        input->elements[8].value.ptr_binary == nullptr ||
        !isValidVersionText(input->elements[3].value.ptr_char) ||
        input->elements[4].value.val_uint32 > 1) {
        traceShape("initConfigAction", input);
        answerError(resp, actionId,
                    pkg_error(4, 10, "initConfigAction", __LINE__, __FILE__, nullptr));
        return;
    }
    const char* name = input->elements[0].value.ptr_char;
    const qv_resource_handle_t* handle = input->elements[1].value.ptr_rsrc_handle;
    const uint32_t nodeNumber = input->elements[2].value.val_uint32;
    const char* version = input->elements[3].value.ptr_char;
    const uint32_t mixed = input->elements[4].value.val_uint32;
    const uint32_t ports[3] = {input->elements[5].value.val_uint32,
                               input->elements[6].value.val_uint32,
                               input->elements[7].value.val_uint32};
    const qv_binary_t* config = input->elements[8].value.ptr_binary;
    // Taken before the name is looked up, so no define or other seeding can claim the name or the
    // handle between the checks and addDomainResource.
    telk_rmf::lockRccp guard(this);
    if (std::strcmp(name, "IW") == 0 || !isValidName(NameKind::Domain, name)) {
        answerError(resp, actionId,
                    pkg_error(2, 7, "initConfigAction", __LINE__, __FILE__, nullptr));
        return;
    }
    if (domainNameDefined(name)) {
        answerError(resp, actionId,
                    pkg_error(1, 6, "initConfigAction", __LINE__, __FILE__, nullptr, name));
        return;
    }
    if (nodeNumber == 0 || nodeNumber > kHighestNodeNumber) {
        answerError(resp, actionId,
                    pkg_error(4, 10, "initConfigAction", __LINE__, __FILE__, nullptr));
        return;
    }
    // Another domain known here by this id keeps its tree.
    if (telk_rmf::RMRcp* other = findRcpByHandle(handle)) {
        auto* rcp = dynamic_cast<PeerDomainRcp*>(other);
        answerError(resp, actionId,
                    pkg_error(1, 6, "initConfigAction", __LINE__, __FILE__, nullptr,
                              rcp != nullptr ? rcp->getName() : name));
        return;
    }
    const std::string id = domainIdText(handle);
    // The class may know no domain of this id while the clusters file still gives it another name.
    // Setting up here would then take over that domain's directory.
    if (idNamedOtherwise(id, name)) {
        answerError(resp, actionId,
                    pkg_error(34, kMsgDirectoryOwned, "initConfigAction", __LINE__, __FILE__,
                              nullptr, id.c_str(), name));
        return;
    }
    // A port is a UDP port (VIZ's default, 657, lies below the range a
    // define may set).
    for (uint32_t port : ports)
        if (port == 0 || port > 65535) {
            answerError(resp, actionId,
                        pkg_error(4, 10, "initConfigAction", __LINE__, __FILE__, nullptr));
            return;
        }
    telk_rmf::RMVerUpd* verUpd = nullptr;
    PeerDomainRcp* rcp = nullptr;
    // Shared because it can outlive this call: after success it is kept under the domain id for a
    // later RemoveConfig, after a failure it is restored below. It is given away only in the last
    // step before the return.
    auto trustBefore = std::make_shared<ThlSnapshot>();
    try {
        ensureNodeReaders();
        trustBefore->take();
        setupDomainLocal(1, name, handle, static_cast<int>(nodeNumber), &verUpd);
        if (verUpd == nullptr)
            throw telk_rmf::RMOperError("initConfigAction", __LINE__, __FILE__, "makeDomainVerUpd",
                                        EINVAL);
        {
            VerUpdJournal journal(verUpd);
            journal.mountTree();
            try {
                journal.applyUpdates(const_cast<uint8_t*>(config->data), config->length);
                journal.commitUpdates(const_cast<uint8_t*>(config->data));
                updDomainTHL(&journal);
            } catch (...) {
                // No abort here, unlike applyLocally: the undo below removes the whole local
                // set-up of the domain, half-applied configuration included. The tree is unmounted
                // first so that the clean-up does not meet it mounted.
                journal.unmountTree();
                throw;
            }
            journal.unmountTree();
        }
        // The resource is added only after the configuration is committed, so nobody finds a
        // domain whose tree is still empty. The security node file follows, as it is written from
        // the domains the class has.
        rcp = addDomainResource(handle, name, ports[0], ports[1], ports[2], version,
                                static_cast<int>(mixed));
        genSecNodeFile(this);
        enableAutoStart();
        reportResourceDefined();
        keepSeedTrust(id, std::move(trustBefore));
        delete verUpd;
        return;
    } catch (std::exception& ex) {
        answerError(resp, actionId, mappedError(ex));
    }
    // What this node set up of the domain goes again, so that a repeated
    // define finds it clean.
    try {
        // The error has been answered already, so failures from here on are only traced. A null
        // `rcp` means addDomainResource never returned one and has cleaned up after itself. The
        // class lock is still held, so a repeated define does not see the half-removed state.
        if (rcp != nullptr) removeDomainResource(handle, rcp);
        cleanupDomainLocal(1, name, handle);
        trustBefore->restore();
    } catch (std::exception& ex) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, ex.what());
    }
    delete verUpd;
}

// Takes back a seeding at the request of the creating node. It removes a domain only when name and
// handle agree and it is not in use here, then restores the trusted host list as it was before the
// seeding and answers with two zeros.
void PeerDomainRccp::removeConfigAction(int actionId, qv_structured_data_t* input,
                                        telk_rmf::RMActionResponse* resp) {
    if (!shapeIs(input, {QV_CHAR_PTR, QV_RSRC_HANDLE_PTR}) ||
        input->elements[0].value.ptr_char == nullptr ||
        input->elements[1].value.ptr_rsrc_handle == nullptr) {
        answerError(resp, actionId,
                    pkg_error(4, 10, "removeConfigAction", __LINE__, __FILE__, nullptr));
        return;
    }
    qv_resource_handle_t handle = *input->elements[1].value.ptr_rsrc_handle;
    const char* asked = input->elements[0].value.ptr_char;
    telk_rmf::lockRccp guard(this);
    try {
        auto* rcp = dynamic_cast<PeerDomainRcp*>(findRcpByHandle(&handle));
        // The name and the handle name one domain: a handle of another one
        // removes nothing.
        if (rcp == nullptr || std::strcmp(rcp->getName(), asked) != 0) {
            answerError(resp, actionId,
                        pkg_error(6, 23, "removeConfigAction", __LINE__, __FILE__, nullptr));
            return;
        }
        // A domain whose online or StartNode is under way here is still at
        // op state 2 while it propagates or fetches: deleting it would pull
        // it from under that request.
        const int state = rcp->getOpState();
        if ((state != 2 && state != 3) || rcp->onlineUnderWay()) {
            const std::string node = localNodeNameIn(rcp);
            answerError(
                resp, actionId,
                pkg_error(16, 17, "removeConfigAction", __LINE__, __FILE__, nullptr, node.c_str()));
            return;
        }
        // Copied before the clean-up for the same reason as in the undefine: the control point
        // that owns the text is about to go.
        const std::string name = rcp->getName();
        cleanupDomainLocal(1, name.c_str(), &handle);
        removeDomainResource(&handle, rcp);
        // A seeding that never came online here trusted its nodes for
        // nothing.
        if (std::shared_ptr<ThlSnapshot> before = takeSeedTrust(domainIdText(&handle)))
            before->restore();
        std::vector<qv_resource_handle_t> removed{handle};
        domainsRemoved(removed);
        SdBlock answer(2);
        answer.setUint32(0, 0);
        answer.setUint32(1, 0);
        resp->actionResponse(actionId, answer.sd);
    } catch (std::exception& ex) {
        answerError(resp, actionId, mappedError(ex));
    }
}

// ------------------------------------------------------ the domain resource

namespace {

// The node-local tree mounted for one change of the class's table.
class IWTreeMount {
  public:
    explicit IWTreeMount(telk_rmf::RMTree* tree) : itsTree(tree) {
        // A null tree makes both the mount and the unmount do nothing, so the caller need not test
        // for it.
        if (itsTree != nullptr) itsTree->mountTree();
    }
    ~IWTreeMount() {
        if (itsTree == nullptr) return;
        // An exception that left a destructor would end the daemon, so a failed unmount is traced
        // instead. The table change itself has been made or has thrown by then.
        try {
            itsTree->unmountTree();
        } catch (std::exception& ex) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, ex.what());
        }
    }
    IWTreeMount(const IWTreeMount&) = delete;
    IWTreeMount& operator=(const IWTreeMount&) = delete;

  private:
    telk_rmf::RMTree* itsTree;
};

}  // namespace

// Makes the control point and writes its row in the node-local table. The caller gets both or
// neither: if the row cannot be written the control point is deleted and the exception goes on.
// That is why callers pass on to removeDomainResource only an object that was returned.
PeerDomainRcp* PeerDomainRccp::addDomainResource(const qv_resource_handle_t* handle,
                                                 const char* name, uint32_t tsPort, uint32_t gsPort,
                                                 uint32_t vizPort, const char* version, int mixed) {
    PeerDomainRcp* rcp = nullptr;
    try {
        rcp = telk_rmf::RMNewRcp<PeerDomainRcp>(handle, name, this, tsPort, gsPort, vizPort,
                                                version, static_cast<uint32_t>(mixed), 1);
    } catch (std::bad_alloc&) {
        throw telk_rmf::RMOperError("defineResource", __LINE__, __FILE__, "new PeerDomainRcp",
                                    ENOMEM);
    }
    try {
        // The values, names and types are parallel arrays: entry k of each describes one column,
        // so a new column needs an entry in all three at the same place and a higher count. A null
        // version is stored as an empty text.
        qv_value_t v[8] = {};
        v[0].ptr_char = const_cast<char*>(name);
        v[1].ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(handle);
        v[2].val_uint32 = 1;
        v[3].ptr_char = const_cast<char*>(version != nullptr ? version : "");
        v[4].val_uint32 = static_cast<uint32_t>(mixed);
        v[5].val_uint32 = tsPort;
        v[6].val_uint32 = gsPort;
        v[7].val_uint32 = vizPort;
        char* names[8] = {
            const_cast<char*>("Name"),          const_cast<char*>("ResourceHandle"),
            const_cast<char*>("Variety"),       const_cast<char*>("TelkActiveVersion"),
            const_cast<char*>("MixedVersions"), const_cast<char*>("TSPort"),
            const_cast<char*>("GSPort"),        const_cast<char*>("VIZPort")};
        qv_value_t* p[8];
        for (int k = 0; k < 8; ++k) p[k] = &v[k];
        qv_data_type_t types[8] = {QV_CHAR_PTR, QV_RSRC_HANDLE_PTR, QV_UINT32, QV_CHAR_PTR,
                                   QV_UINT32,   QV_UINT32,          QV_UINT32, QV_UINT32};
        // Mounted inside the try, so when addRow throws the tree is unmounted during unwinding,
        // before the handler deletes the control point.
        IWTreeMount mounted(getRmcp()->getIWTree());
        getTable()->addRow(names, p, types, 8);
    } catch (...) {
        delete rcp;
        throw;
    }
    return rcp;
}

// Deletes the row first and then lets go of the control point; a failed delete is traced and does
// not keep the control point alive. `rcp` may be null when only the row is to go, and must not be
// used after the call.
void PeerDomainRccp::removeDomainResource(const qv_resource_handle_t* handle, PeerDomainRcp* rcp) {
    try {
        IWTreeMount mounted(getRmcp()->getIWTree());
        getTable()->deleteRows("ResourceHandle == $RH", handle);
    } catch (std::exception& ex) {
        // The row of a half-made domain may never have been written.
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, ex.what());
    }
    // The hub may still hold the resource bound: the control point goes
    // when the last binding is given back (until then it is marked deleted
    // and no lookup finds it), or at once when there is none.
    if (rcp != nullptr) rcp->deleteRcp();
}

void PeerDomainRccp::reportResourceDefined() { reportClassEvent(kPdcResourceDefined); }

void PeerDomainRccp::reportResourceUndefined() { reportClassEvent(kPdcResourceUndefined); }

// Prefers the name the domain's own tree gives this node id, as that is what other members know it
// by, and falls back to the host name when the tree cannot be read or has no entry. A failure is
// only traced, since the name just fills an error text; it can be empty if the host name fails
// too.
std::string PeerDomainRccp::localNodeNameIn(PeerDomainRcp* rcp) {
    std::string name;
    telk_rmf::RMVerUpd* verUpd = nullptr;
    try {
        verUpd = rcp->getVerUpd();
        NodeIdMap* map = nullptr;
        PeerNodeRccp::getNodeIdMap(verUpd != nullptr ? verUpd->getTree() : nullptr, 0, &map, 1);
        if (map != nullptr) {
            const char* n = PeerNodeRccp::lookupNodeName(map, getRmcp()->getNodeId());
            // Copied before the map is freed, as the text found belongs to the map.
            if (n != nullptr) name = n;
            PeerNodeRccp::freeNodeIdMap(map);
        }
    } catch (std::exception& ex) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, ex.what());
    }
    // Gives back what getVerUpd lent, after the handler so that it happens on success and failure
    // alike, and only when something was lent.
    if (verUpd != nullptr) rcp->relVerUpd();
    if (name.empty()) {
        // The buffer starts zeroed and gethostname is offered one byte less, so the name is
        // terminated even when it had to be cut.
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) == 0) name = host;
    }
    return name;
}
