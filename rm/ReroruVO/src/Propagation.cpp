// Configuration propagation (Propagation.h): the table of a round, the
// propagation thread's passes, the remote threads and their answers, and
// the server side of "PropagateConfig".
#include "Propagation.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "DomainModel.h"
#include "ParallelOps.h"
#include "PeerDomainRccp.h"
#include "PeerDomainRcp.h"
#include "RemoteOps.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_files.h"
#include "cfd_utils.h"
#include "qv/timescale.h"
#include "qv_ping.h"
#include "rmac/RMACErrors.h"
#include "rmac/RMACRequests.h"
#include "rmac/RMACResponses.h"
#include "rmac/RMACSession.h"
#include "rmf/RMErrors.h"
#include "rmf/RMResponse.h"
#include "rmf/RMSchedule.h"

namespace {

constexpr const char* kFile = "Propagation.cpp";
constexpr unsigned int kTrcPropagation = 52;

// Catalogue messages of the round, with their error ids.
constexpr int kMsgBadInput = 22, kErrBadInput = 4;
constexpr int kMsgNoDomain = 23;
// Also compared with the error number of another node's answer in PropagateInfo::applyAnswer: a
// node that answers with it counts as one without a configuration, not as a failure.
constexpr int kErrNoDomain = 6;
constexpr int kMsgVizError = 24, kErrVizError = 15;
constexpr int kMsgBadAnswer = 25, kErrBadAnswer = 15;
constexpr int kMsgNotPingable = 40, kErrNotPingable = 20;
constexpr int kMsgOnlineOther = 84, kErrOnlineOther = 15;
constexpr int kMsgNotAccessible = 99, kErrNotAccessible = 20;
constexpr int kMsgNotReached = 100, kErrNotReached = 20;
// The hub's "resource manager not available".
constexpr unsigned int kRmNotAvailable = 0x4000a;

// Ping answers count as lost after this long; a node that refused the
// session is asked again after this long (both microseconds).
constexpr uint64_t kPingLostUs = 100000;
constexpr uint64_t kRefusedRetryUs = 1000000;
// The first wait of a pass after one that changed nothing with pings
// outstanding; the sleep of an idle pass; the sleep while every remote
// thread runs.
constexpr long kOutstandingWaitUs = 10000;
constexpr auto kIdlePass = std::chrono::milliseconds(25);
constexpr auto kThreadsBusy = std::chrono::milliseconds(100);
// With two nodes and one of them silent, the local node alone counts as a
// majority only after this long (seconds, scaled).
constexpr double kPairWaitSeconds = 2.0;
// The scheduled clean-up of an ended thread runs this long after its end.
constexpr int kCleanupDelaySeconds = 2;

// Does nothing while pTrace is null, so callers need no check of their own. The arguments go on as
// variadic ones and must match the format, hence c_str() and the casts to unsigned long long at
// the calls.
template <typename... Args>
void trace(const char* format, Args... args) {
    if (pTrace != nullptr) pTrace->recordFmtString(kCfdInfo, 1, kTrcPropagation, format, args...);
}

// Monotonic time for the length of a round, which a change of the wall clock must not stretch or
// cut. Propagation::getTime() reads the wall clock instead, so values of the two cannot be
// compared with each other.
uint64_t steadyUs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Accepts numeric IPv4 and IPv6 text. The buffer has the size of the larger of the two binary
// forms, so both conversions fit. A host name fails both, which makes decodePropagRecord refuse
// the record that carries it.
bool isAddress(const char* text) {
    if (text == nullptr) return false;
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text, buffer) == 1 || inet_pton(AF_INET6, text, buffer) == 1;
}

// The value of element i, or null when the block is null, too short or holds another type there.
// Decoders treat null as a malformed block. The result points into sd and lives no longer than it
// does.
const qv_value_t* typed(const qv_structured_data_t* sd, uint32_t i, qv_data_type_t type) {
    if (sd == nullptr || i >= sd->element_count || sd->elements[i].data_type != type)
        return nullptr;
    return &sd->elements[i].value;
}

// The copy comes from strdup and belongs to the caller, to be released with std::free as
// freeAddresses does. A failed allocation throws, so the result is never null.
char* copyText(const char* text) {
    char* s = strdup(text);
    if (s == nullptr) throw telk_rmf::RMOperError("Propagation", __LINE__, kFile, "strdup", ENOMEM);
    return s;
}

// Takes over the text in every case: it is freed before the throw when the node cannot be
// allocated. That is why newAddress(copyText(x)) can be written in one expression without losing
// the copy.
PropagAddress* newAddress(char* text) {
    auto* a = static_cast<PropagAddress*>(std::malloc(sizeof(PropagAddress)));
    if (a == nullptr) {
        std::free(text);
        throw telk_rmf::RMOperError("Propagation", __LINE__, kFile, "malloc", ENOMEM);
    }
    a->next = nullptr;
    a->address = text;
    return a;
}

// The nothrow form lets a failed allocation be reported as the same RMOperError that the malloc
// and strdup helpers throw.
PropagTableEntry* newEntry(uint64_t nodeId, uint16_t flags, uint64_t version) {
    auto* e = new (std::nothrow) PropagTableEntry(nodeId, flags, version);
    if (e == nullptr) throw telk_rmf::RMOperError("Propagation", __LINE__, kFile, "malloc", ENOMEM);
    return e;
}

// Frees a chain with its texts; null is an empty chain. The successor is read before the node is
// freed.
void freeAddresses(PropagAddress* a) {
    while (a != nullptr) {
        PropagAddress* next = a->next;
        std::free(a->address);
        std::free(a);
        a = next;
    }
}

// The error an exception maps to, as an action answers it.
cu_error_t* exceptionError(std::exception& e) {
    // The caller owns the returned block and releases it with cu_rel_error_1, after testing it for
    // null. CFDMapError gets the address of the pointer, so what is returned is whatever it leaves
    // there.
    cu_error_t* error = telk_rmf::RMMapExceptionToError(e);
    CFDMapError(-1, &error);
    return error;
}

// Owns a list filled through &head and frees it on each way out of the scope, also when a later
// call throws.
struct NetIfChain {
    NetIfInfo* head = nullptr;
    ~NetIfChain() { freeNetIfInfo(head); }
};

// The peer-domain resource as the domain of its propagation.
class RcpDomain final : public PropagationDomain {
  public:
    // The resource is borrowed, not owned: it has to outlive the Propagation that holds this
    // adapter.
    explicit RcpDomain(PeerDomainRcp* rcp) : itsRcp(rcp) {}
    void getConfigInfo(uint64_t* version, NetIfInfo** list) override {
        itsRcp->getConfigInfo(version, list);
    }
    int getOpState() override { return itsRcp->getOpState(); }
    std::string getDomainName() override { return itsRcp->getName(); }
    std::string getIdText() override { return itsRcp->getIdText(); }
    std::string getNodeName(uint64_t nodeId) override { return itsRcp->getNodeName(nodeId); }
    RemoteDomain* getRemoteDomain() override { return itsRcp->getRemoteDomain(); }
    // The text of the default domain file, or "IW" when no word could be read. automaticVerdict
    // compares it with this domain's id and with getNoDomainId().
    std::string readDefaultDomain() override {
        char* word = nullptr;
        PeerDomainRccp::readDomainFile(kDefaultDomainFile, &word);
        std::string out = word != nullptr ? word : "IW";
        std::free(word);
        return out;
    }
    // Empty when there is no class object; automaticVerdict tests for that, so a missing id is not
    // taken for a match.
    std::string getNoDomainId() override {
        PeerDomainRccp* rccp = itsRcp->getRccp();
        return rccp != nullptr ? rccp->getIWDomainId() : "";
    }
    void bringOnline() override { itsRcp->onlineNode(nullptr); }
    void takeOffline() override { itsRcp->offlineNode(0, nullptr); }

  private:
    PeerDomainRcp* itsRcp;
};

}  // namespace

// ------------------------------------------------------------- wire codec

SdBlock::SdBlock(uint32_t count)
    : itsBytes(sizeof(qv_structured_data_t) +
               (count > 0 ? count - 1 : 0) * sizeof(qv_structured_data_element_t)) {
    get()->element_count = count;
}

// The bytes are sized in the constructor: the struct counts as holding one element, so a block of
// 8 takes the struct plus 7 further elements. The pointer is good only as long as this SdBlock is.
qv_structured_data_t* SdBlock::get() {
    return reinterpret_cast<qv_structured_data_t*>(itsBytes.data());
}

// As with the other setters, i is not checked here: it must be below the count given to the
// constructor. Type and value are set together, because the decoders look at the type first.
void SdBlock::setUint32(uint32_t i, uint32_t v) {
    get()->elements[i].data_type = QV_UINT32;
    get()->elements[i].value.val_uint32 = v;
}

void SdBlock::setUint64(uint32_t i, uint64_t v) {
    get()->elements[i].data_type = QV_UINT64;
    get()->elements[i].value.val_uint64 = v;
}

// Stores the pointer, not a copy: the text must stay alive until the block has been sent. The cast
// only serves the non-const field of the wire structure.
void SdBlock::setText(uint32_t i, const char* v) {
    get()->elements[i].data_type = QV_CHAR_PTR;
    get()->elements[i].value.ptr_char = const_cast<char*>(v);
}

void SdBlock::setInt32(uint32_t i, int32_t v) {
    get()->elements[i].data_type = QV_INT32;
    get()->elements[i].value.val_int32 = v;
}

// The handle is borrowed in the same way as the text of setText.
void SdBlock::setHandle(uint32_t i, const qv_resource_handle_t* v) {
    get()->elements[i].data_type = QV_RSRC_HANDLE_PTR;
    get()->elements[i].value.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(v);
}

// The order and the types of these elements are the wire format. They must agree with the type
// table in decodePropagRequest, so a change here needs the same change there and on the other
// nodes. The block borrows r.domainName.
SdBlock encodePropagRequest(const PropagRequest& r) {
    SdBlock b(kPropagRequestElements);
    b.setUint32(0, kPropagRequestCode);
    b.setText(1, r.domainName);
    b.setUint32(2, r.startTime);
    b.setUint64(3, r.latestVersion);
    b.setUint32(4, r.operation);
    b.setUint32(5, r.propagate);
    b.setUint32(6, r.timeLimit);
    b.setUint32(7, r.endCriterion);
    return b;
}

// Checks all elements before it writes any field, so out is unchanged when false is returned. A
// longer block is accepted and its further elements are ignored. out->domainName points into input
// and must not be used after it.
bool decodePropagRequest(const qv_structured_data_t* input, PropagRequest* out) {
    if (input == nullptr || input->element_count < kPropagRequestElements) return false;
    const qv_value_t* v[kPropagRequestElements];
    const qv_data_type_t types[kPropagRequestElements] = {
        QV_UINT32, QV_CHAR_PTR, QV_UINT32, QV_UINT64, QV_UINT32, QV_UINT32, QV_UINT32, QV_UINT32};
    for (uint32_t i = 0; i < kPropagRequestElements; ++i)
        if ((v[i] = typed(input, i, types[i])) == nullptr) return false;
    // An element of the right type can still carry a null pointer.
    if (v[1]->ptr_char == nullptr) return false;
    out->domainName = v[1]->ptr_char;
    out->startTime = v[2]->val_uint32;
    out->latestVersion = v[3]->val_uint64;
    out->operation = v[4]->val_uint32;
    out->propagate = v[5]->val_uint32;
    out->timeLimit = v[6]->val_uint32;
    out->endCriterion = v[7]->val_uint32;
    return true;
}

// The head of an answer: who answers and which configuration version that node knows. It is sent
// before the node records, because the receiver decides from it how to apply those that follow.
SdBlock encodeVersionRecord(uint64_t nodeId, uint64_t version) {
    SdBlock b(kPropagVersionElements);
    b.setUint32(0, kPropagKindVersion);
    b.setUint64(1, nodeId);
    b.setUint64(2, version);
    return b;
}

SdBlock encodeNodeRecord(uint64_t nodeId, uint64_t version, uint32_t flags, uint32_t n,
                         const char* const* addresses) {
    // Cut before the block is sized, so that the size, the count in element 4 and the loop below
    // agree. A record naming more addresses than the maximum would be refused as a whole by
    // decodePropagRecord.
    if (n > kPropagMaxAddresses) n = kPropagMaxAddresses;
    SdBlock b(kPropagNodeFixedElements + n);
    b.setUint32(0, kPropagKindNode);
    b.setUint64(1, nodeId);
    b.setUint64(2, version);
    b.setUint32(3, flags);
    b.setUint32(4, n);
    for (uint32_t i = 0; i < n; ++i) b.setText(kPropagNodeFixedElements + i, addresses[i]);
    return b;
}

// Returns the kind of the record, or 0 for anything malformed, which applyAnswer reports as a bad
// answer. After 0 the contents of out mean nothing, since some addresses may already have been
// written. Valid addresses point into sd.
uint32_t decodePropagRecord(const qv_structured_data_t* sd, PropagRecord* out) {
    const qv_value_t* kind = typed(sd, 0, QV_UINT32);
    if (kind == nullptr) return 0;
    if (kind->val_uint32 == kPropagKindVersion) {
        const qv_value_t* id = typed(sd, 1, QV_UINT64);
        const qv_value_t* version = typed(sd, 2, QV_UINT64);
        // The length must be exact, unlike that of a request, where a longer block is accepted.
        if (sd->element_count != kPropagVersionElements || id == nullptr || version == nullptr)
            return 0;
        out->kind = kPropagKindVersion;
        out->nodeId = id->val_uint64;
        out->version = version->val_uint64;
        out->flags = 0;
        out->count = 0;
        return out->kind;
    }
    if (kind->val_uint32 != kPropagKindNode || sd->element_count < kPropagNodeFixedElements)
        return 0;
    const qv_value_t* id = typed(sd, 1, QV_UINT64);
    const qv_value_t* version = typed(sd, 2, QV_UINT64);
    const qv_value_t* flags = typed(sd, 3, QV_UINT32);
    const qv_value_t* n = typed(sd, 4, QV_UINT32);
    // The address count is bounded first, so the loop below stays within the maximum and the sum
    // cannot wrap. The length must then match the count: a record that names 2 addresses has
    // exactly the fixed elements and 2 more.
    if (id == nullptr || version == nullptr || flags == nullptr || n == nullptr ||
        n->val_uint32 > kPropagMaxAddresses ||
        sd->element_count != kPropagNodeFixedElements + n->val_uint32)
        return 0;
    for (uint32_t i = 0; i < n->val_uint32; ++i) {
        const qv_value_t* a = typed(sd, kPropagNodeFixedElements + i, QV_CHAR_PTR);
        if (a == nullptr || !isAddress(a->ptr_char)) return 0;
        out->addresses[i] = a->ptr_char;
    }
    out->kind = kPropagKindNode;
    out->nodeId = id->val_uint64;
    out->version = version->val_uint64;
    out->flags = flags->val_uint32;
    out->count = n->val_uint32;
    return out->kind;
}

// ------------------------------------------------------------ table entries

PropagTableEntry::PropagTableEntry(uint64_t id, uint16_t entryFlags, uint64_t entryVersion)
    : next(nullptr),
      workNext(nullptr),
      nodeId(id),
      flags(entryFlags),
      state(ENTRY_TO_PING),
      version(entryVersion),
      addresses(nullptr),
      preferredTail(nullptr),
      pingTime(0),
      retryTime(0),
      currentAddress(0),
      addressCount(0),
      reached(false) {}

// Frees the addresses only. The links next and workNext are not followed; freeTableLocked walks
// the table itself.
PropagTableEntry::~PropagTableEntry() { freeAddresses(addresses); }

// Counts down along the list and gives null past its end. passes() first wraps its index into
// range, so null there means that the node has no address at all.
const char* PropagTableEntry::getAddress(unsigned i) const {
    for (PropagAddress* a = addresses; a != nullptr; a = a->next, --i)
        if (i == 0) return a->address;
    return nullptr;
}

// Compares the text, so the same address written in another way is not found. The result is a
// position in the list as it stands now, fit for currentAddress until the list changes; -1 for
// null or no match.
int PropagTableEntry::findAddress(const char* address) const {
    int i = 0;
    for (PropagAddress* a = addresses; a != nullptr; a = a->next, ++i)
        if (address != nullptr && std::strcmp(a->address, address) == 0) return i;
    return -1;
}

// Keeps the list in the order in which addresses are tried: reached ones, then ordinary ones, then
// those of interfaces that are down. Adding A, then R as reached, B, D as down and C gives R, A,
// B, C, D. The reached bit wins when both are set.
void PropagTableEntry::addAddress(const char* address, uint32_t heartbeatActive) {
    // Allocated before any link is changed, so that a failure leaves the entry as it was.
    PropagAddress* a = newAddress(copyText(address));
    if ((heartbeatActive & kHbReachedAddress) != 0) {
        a->next = addresses;
        addresses = a;
        // With no ordinary address yet, the reached one becomes the point after which ordinary
        // ones are inserted. An existing preferredTail stays, since it still marks the last of
        // them.
        if (preferredTail == nullptr) preferredTail = a;
    } else if ((heartbeatActive & kHbInterfaceDown) != 0) {
        // Goes behind everything and leaves preferredTail alone, so that an ordinary address added
        // later still comes before it.
        PropagAddress** p = &addresses;
        while (*p != nullptr) p = &(*p)->next;
        *p = a;
    } else if (preferredTail != nullptr) {
        a->next = preferredTail->next;
        preferredTail->next = a;
        preferredTail = a;
    } else {
        // No reached or ordinary address so far: the list is empty or holds only addresses of
        // interfaces that are down, and this one goes ahead of them.
        a->next = addresses;
        addresses = a;
        preferredTail = a;
    }
    ++addressCount;
}

// Makes the list hold exactly the given texts in the given order, reusing nodes that already
// exist. With A, B, C present and C, D given, C is moved over, D is allocated, and A and B are
// freed at the end. A text given twice takes the old node once and a new one the second time.
void PropagTableEntry::replaceAddresses(uint32_t n, const char* const* given) {
    PropagAddress* old = addresses;
    PropagAddress* fresh = nullptr;
    PropagAddress** tail = &fresh;
    try {
        for (uint32_t i = 0; i < n; ++i) {
            // Starts at the address of old itself, so unlinking the first node needs no special
            // case.
            PropagAddress** p = &old;
            while (*p != nullptr && std::strcmp((*p)->address, given[i]) != 0) p = &(*p)->next;
            PropagAddress* a = *p;
            if (a != nullptr)
                *p = a->next;  // moved over from the old list
            else
                a = newAddress(copyText(given[i]));
            a->next = nullptr;
            *tail = a;
            tail = &a->next;
        }
    } catch (...) {
        *tail = old;
        // Allocation failed midway: the rest of the old list was hung behind the new part, so the
        // entry still owns each node and its destructor frees them all.
        addresses = fresh;
        throw;
    }
    // What is left in the old list was not named again.
    freeAddresses(old);
    addresses = fresh;
    // The old tail may have been freed just now, and the given order is kept as it is without
    // sorting by interface state.
    preferredTail = nullptr;
    addressCount = uint16_t(n);
    // An index beyond the new list starts over: position 3 with only 2 addresses left becomes 0.
    if (currentAddress >= addressCount) currentAddress = 0;
}

PropagationDomain::~PropagationDomain() = default;

// -------------------------------------------------------------- propagation

Propagation::Propagation(PeerDomainRcp* rcp, uint64_t localNodeId)
    : telk_rmf::RMErrorList(8), itsRcp(rcp), itsLocalNodeId(localNodeId) {
    // Made here and therefore deleted in the destructor. The other constructor borrows its domain
    // and leaves it to its caller.
    itsOwnedDomain = new RcpDomain(rcp);
    itsDomain = itsOwnedDomain;
}

Propagation::Propagation(PropagationDomain* domain, uint64_t localNodeId)
    : telk_rmf::RMErrorList(8), itsDomain(domain), itsLocalNodeId(localNodeId) {}

Propagation::~Propagation() {
    // The domain is going away: a round stopped now decides nothing for it.
    itsEnding.store(true);
    // The order matters. The running thread is stopped and joined first, since its end may have
    // scheduled a clean-up that takes this object as its argument; that is withdrawn next.
    // waitCompletion then joins a thread that had ended by itself, for which stopPropagation does
    // nothing. Only with no thread left can the table be freed.
    stopPropagation();
    dropCleanup();
    waitCompletion();
    freePropagTable();
    delete itsOwnedDomain;
}

// Wall-clock microseconds: 5 s and 20 us give 5000020. Used for pingTime and retryTime, which are
// only compared with values of this same function.
uint64_t Propagation::getTime() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_usec);
}

void Propagation::refreshNames() {
    // Names are read before the lock is taken: the domain's node map has
    // locks of its own.
    uint64_t version = 0;
    // The list has an entry per address, so a node can appear several times; its name is asked for
    // once. The new map is built aside and swapped in under the lock, so entryName sees either the
    // old names or the new ones, never a mixture.
    NetIfChain list;
    itsDomain->getConfigInfo(&version, &list.head);
    std::map<uint64_t, std::string> names;
    for (NetIfInfo* n = list.head; n != nullptr; n = n->next)
        if (names.find(n->nodeId) == names.end())
            names[n->nodeId] = itsDomain->getNodeName(n->nodeId);
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    itsNames.swap(names);
}

// Falls back to the id in hexadecimal, as for a node that entered the table from an answer and has
// no name in the map: id 0x1a gives 0x000000000000001a. That is 18 characters, which fit the
// buffer.
std::string Propagation::entryName(const PropagTableEntry* entry) {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    auto it = itsNames.find(entry->nodeId);
    if (it != itsNames.end() && !it->second.empty()) return it->second;
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(entry->nodeId));
    return text;
}

void Propagation::addEntryError(const PropagTableEntry* entry, int code, int message,
                                bool byAddress, const char* text) {
    // The error is filed under the node's name in either case; byAddress only chooses what the
    // message text shows, with the name again when the node has no address. The second insert is
    // empty for messages that need none.
    std::string name = entryName(entry);
    const char* first = entry->getAddress(0);
    const char* insert = byAddress ? (first != nullptr ? first : name.c_str()) : name.c_str();
    cu_error_t* e = pkg_error(code, message, "Propagation", __LINE__, kFile, nullptr, insert,
                              text != nullptr ? text : "");
    if (e == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    addError(const_cast<char*>(name.c_str()), e);
    cu_rel_error_1(e);
}

// Files an error that already exists and does not release it: a caller that made the block
// releases it afterwards. A null error is ignored, so the result of exceptionError can be passed
// on untested.
void Propagation::addEntryError(const PropagTableEntry* entry, cu_error_t* error) {
    if (error == nullptr) return;
    std::string name = entryName(entry);
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    addError(const_cast<char*>(name.c_str()), error);
}

// Builds the table from the local configuration, one entry per node in the order of the list.
// Other nodes start with version 0, which means not answered yet, in state ENTRY_TO_PING. The lock
// is recursive, so processMessage and nextRound may call this while they hold it.
void Propagation::initPropagTable(uint32_t startTime) {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    // Entries of the former table are deleted here, so no remote thread may still hold one. The
    // itsFinishing test in processMessage keeps a new request from getting here while such threads
    // are being ended.
    freeTableLocked();
    itsStartTime = startTime;
    uint64_t version = 0;
    NetIfChain list;
    itsDomain->getConfigInfo(&version, &list.head);
    itsLatestVersion = version;
    itsMaxAddresses = 0;
    const int opState = itsDomain->getOpState();
    PropagTableEntry** tail = &itsTable;
    for (NetIfInfo* n = list.head; n != nullptr; n = n->next) {
        // Found when the node had an earlier address in the list: the entry is linked in as soon
        // as it is made, so further addresses go to the same one.
        PropagTableEntry* e = findEntry(n->nodeId);
        if (e == nullptr) {
            e = newEntry(n->nodeId, 0, 0);
            *tail = e;
            tail = &e->next;
            if (n->nodeId == itsLocalNodeId) {
                // The local node's version is known without asking, so its entry is finished from
                // the start and counts in the statistics at once.
                e->version = version;
                e->setState(ENTRY_FINISHED);
                if (opState == 1) e->flags |= kPropagOnline;
                itsLocalEntry = e;
            }
        }
        // Only the address is left out; the node keeps its entry. A node that ends up with no
        // address is finished by passes() with a not-pingable error, rather than missing from the
        // count.
        if ((n->heartbeatActive & kHbExcludedDuplicate) != 0 || n->ipAddress == nullptr ||
            n->ipAddress[0] == '\0')
            continue;
        e->addAddress(n->ipAddress, n->heartbeatActive);
        if (e->addressCount > itsMaxAddresses) itsMaxAddresses = e->addressCount;
    }
    trace("table of %s built: start %u, version 0x%llx", itsDomain->getIdText().c_str(),
          itsStartTime, static_cast<unsigned long long>(itsLatestVersion));
}

unsigned Propagation::countEntries() {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    unsigned n = 0;
    for (PropagTableEntry* e = itsTable; e != nullptr; e = e->next) ++n;
    return n;
}

// A linear search without locking of its own: callers hold itsLock.
PropagTableEntry* Propagation::findEntry(uint64_t nodeId) const {
    for (PropagTableEntry* e = itsTable; e != nullptr; e = e->next)
        if (e->nodeId == nodeId) return e;
    return nullptr;
}

// To be called with itsLock held. The local entry points into the table and is cleared with it,
// and the error list inherited from RMErrorList is emptied too, so errors have to be read before
// the table goes.
void Propagation::freeTableLocked() {
    while (itsTable != nullptr) {
        PropagTableEntry* e = itsTable;
        itsTable = e->next;
        delete e;
    }
    itsLocalEntry = nullptr;
    itsMaxAddresses = 0;
    emptyList();
}

void Propagation::freePropagTable() {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    freeTableLocked();
}

// Called when an answer shows a newer configuration. All entries become stale, and
// updateNodeConfig takes the mark off those that the newer records name. Nodes the newer
// configuration no longer has stay stale and drop out of the counts that decide the round.
void Propagation::resetPropagTable() {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    for (PropagTableEntry* e = itsTable; e != nullptr; e = e->next) e->flags |= kPropagStale;
}

// Starts a round, or hands new parameters to the one that runs. A table that already exists is
// kept, which is how processMessage passes on the one it built with the asking node's start time.
// A scheduled clean-up is withdrawn first, so that it does not join the thread made here.
void Propagation::startPropagation(uint32_t endCriterion, uint32_t timeLimit, uint32_t operation,
                                   uint8_t propagate, uint8_t keepTable) {
    dropCleanup();
    // A thread that ended but was not cleaned up yet is joined first.
    if (!isActive()) waitCompletion();
    refreshNames();
    std::lock_guard<std::mutex> threadGuard(itsThreadLock);
    {
        // The lock order is itsThreadLock before itsLock. Code that holds itsLock must therefore
        // not wait for the thread lock; processMessage asks isActive() instead.
        std::lock_guard<std::recursive_mutex> guard(itsLock);
        itsEndCriterion = endCriterion;
        itsTimeLimit = timeLimit;
        itsOperation = operation;
        itsPropagate = propagate;
        itsKeepTable = keepTable;
        clearPropagationComplete();
        // Set under the same lock that covers the table, so a request from another node sees a
        // round together with its table. It is taken back when the table cannot be built, or later
        // requests would wait on a round that never runs.
        setActiveFlag(1);
        try {
            if (itsTable == nullptr) initPropagTable(uint32_t(time(nullptr)));
        } catch (...) {
            setActiveFlag(0);
            throw;
        }
    }
    // The thread of a running round reads the parameters anew on each pass, so it takes up those
    // stored above and no second thread is made.
    if (itsThread != nullptr) return;
    trace("round starts: criterion %u, limit %u, operation %u", endCriterion, timeLimit, operation);
    itsThread = new PropagationThread(this);
    // Given before the start, since run() files an exception of the round under this entry.
    itsThread->setLocalEntry(itsLocalEntry);
    try {
        itsThread->start(nullptr);
    } catch (...) {
        // Without a thread the round does not exist: the object goes and the active flag is
        // cleared, so that a later call can start again.
        delete itsThread;
        itsThread = nullptr;
        setActiveFlag(0);
        throw;
    }
}

// Returns 0 when no round is active and nothing was changed, else 1. The passes read both values
// under this lock, so they count from the next test of the end.
int Propagation::updatePropagationParms(uint32_t endCriterion, uint32_t timeLimit) {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    if (!isActive()) return 0;
    itsEndCriterion = endCriterion;
    itsTimeLimit = timeLimit;
    trace("round's parameters now: criterion %u, limit %u", endCriterion, timeLimit);
    return 1;
}

void Propagation::waitCompletion() {
    std::unique_lock<std::mutex> threadGuard(itsThreadLock);
    // The round's own end (its verdict may stop it again) never joins itself.
    if (itsThread != nullptr && pthread_equal(itsThreadId, pthread_self())) return;
    // One caller joins; the others wait for that join.
    itsJoined.wait(threadGuard, [this] { return !itsJoining; });
    // Read again after the wait: the caller that was joining may have finished, and then there is
    // nothing left to do.
    PropagationThread* thread = itsThread;
    if (thread == nullptr) return;
    itsJoining = true;
    threadGuard.unlock();
    // The thread's end takes the lock: it is not held while joining.
    thread->join(nullptr);
    delete thread;
    threadGuard.lock();
    itsThread = nullptr;
    itsJoining = false;
    itsJoined.notify_all();
}

// Returns 0 when there was no active round, else 1 once its thread has ended. The thread lock is
// held for stop(), so the object cannot be deleted under it, and given up before waitCompletion,
// which takes the same non-recursive mutex.
int Propagation::stopPropagation() {
    {
        std::lock_guard<std::mutex> threadGuard(itsThreadLock);
        if (itsThread == nullptr || !isActive()) return 0;
        itsThread->stop();
    }
    waitCompletion();
    return 1;
}

void Propagation::dropCleanup() {
    void* token = nullptr;
    {
        std::lock_guard<std::mutex> threadGuard(itsThreadLock);
        // Taken and cleared in one step under the lock: a clean-up that is already starting then
        // finds null and returns, leaving the join to whoever called this.
        token = itsCleanupOp;
        itsCleanupOp = nullptr;
    }
    telk_rmf::RMSchedule* s = pRmcp != nullptr ? pRmcp->getScheduler() : nullptr;
    if (token != nullptr && s != nullptr) s->removeOperation(token);
}

void Propagation::stubThreadCleanup(void* propagation) {
    auto* p = static_cast<Propagation*>(propagation);
    {
        std::lock_guard<std::mutex> threadGuard(p->itsThreadLock);
        // Withdrawn meanwhile (a new round or the object's end cleans up).
        if (p->itsCleanupOp == nullptr) return;
        // Forgotten before anything else, so that the end of a later round can schedule its own
        // clean-up.
        p->itsCleanupOp = nullptr;
        // A round is active again. Joining now would hold up the scheduler until that round ended.
        if (p->isActive()) return;
    }
    // Outside the block above, because waitCompletion takes the thread lock itself.
    p->waitCompletion();
}

// ------------------------------------------------------------ statistics

Propagation::PassStats Propagation::passStatistics() const {
    // Counts the table for endVerdict; the caller holds itsLock. Stale entries count in total
    // only. With five entries, one stale and the others at 7, 7, kNoConfigVersion and 0, total is
    // 5, notStale 4, known 2, noConfig 1 and the highest version 7.
    PassStats s;
    uint64_t highest = 0;
    for (PropagTableEntry* e = itsTable; e != nullptr; e = e->next) {
        ++s.total;
        if ((e->flags & kPropagStale) != 0) continue;
        ++s.notStale;
        if (e->version == kNoConfigVersion)
            ++s.noConfig;
        else if (e->version != 0) {
            ++s.known;
            if (e->version > highest) highest = e->version;
        }
        if (e->getState() == ENTRY_FINISHED) ++s.finished;
    }
    if (itsEndCriterion == kEndLocal) {
        // The measure is the local version, not the highest one. Only online nodes can differ: one
        // that is offline or did not answer is no obstacle to this criterion.
        s.target = itsLocalEntry != nullptr ? itsLocalEntry->version : 0;
        for (PropagTableEntry* e = itsTable; e != nullptr; e = e->next)
            if ((e->flags & kPropagStale) == 0 && e->version != s.target &&
                (e->flags & kPropagOnline) != 0)
                ++s.differing;
    } else {
        s.target = highest;
    }
    return s;
}

// Returns 1 when the round ends complete, 0 when it ends without being complete, and -1 when it
// has to go on. The limit on the round's time is not considered here; passes() tests it
// afterwards.
int Propagation::endVerdict(const PassStats& s, uint64_t elapsedUs) const {
    switch (itsEndCriterion) {
        case kEndMajority:
            // Half of the nodes, rounded up, must have a known version: 2 of 3, 2 of 4, 3 of 5.
            // For two nodes (2 + 1) / 2 is 1, so the local entry alone would do, hence the delay
            // below. The second condition ends the round when all have answered, even if too few
            // have a configuration.
            if (s.known >= (s.notStale + 1) / 2 || s.known + s.noConfig == s.notStale) {
                // One of two nodes is a majority only once the other had time
                // to answer.
                if (s.notStale == 2 && s.known + s.noConfig != 2 && s.finished != 2 &&
                    elapsedUs < uint64_t(qv::scaled_seconds(kPairWaitSeconds).count()))
                    return -1;
                return 1;
            }
            return -1;
        case kEndAll:
            // A node without a configuration has answered and counts here. One that stays silent
            // keeps the version 0 and holds the round until its limit or until all entries are
            // finished.
            return s.known + s.noConfig == s.notStale ? 1 : -1;
        case kEndLocal:
            // Decided only when all entries are finished, because a node that is still being asked
            // may yet turn out to differ.
            if (s.finished == s.notStale) return s.differing == 0 ? 1 : 0;
            return -1;
        default:
            // An unknown criterion ends the round at its first pass, not complete.
            return 0;
    }
}

// --------------------------------------------------------- applying records

void Propagation::updateNodeConfig(uint64_t nodeId, uint64_t version, uint16_t flags, int reset,
                                   uint32_t n, const char* const* addresses) {
    // Applies one node record of an answer to the table. reset is nonzero when the sender's
    // configuration is the newer one, and only then do its addresses replace those of an entry
    // already present.
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    // Staleness belongs to this node's round; a sender's mark means nothing
    // here.
    flags &= uint16_t(~kPropagStale);
    PropagTableEntry* e = findEntry(nodeId);
    if (e != nullptr) {
        // Being named in the record proves that the node belongs to the configuration in force, so
        // it counts again after resetPropagTable.
        e->flags &= uint16_t(~kPropagStale);
        // The first version reported stays; later records about the same node do not overwrite it.
        // A record may itself carry 0 for a node its sender knows nothing of, and the entry then
        // stays unanswered.
        if (e->version == 0) {
            e->version = version;
            e->flags |= flags;
        }
        // Under this criterion applyAnswer does not raise itsLatestVersion, so an online node with
        // another version is reported as an error instead of starting a move to its configuration.
        if (itsEndCriterion == kEndLocal && version != itsLatestVersion &&
            (flags & kPropagOnline) != 0)
            addEntryError(e, kErrOnlineOther, kMsgOnlineOther, false);
        if (reset != 0) e->replaceAddresses(n, addresses);
    } else {
        // A node the local configuration does not list is of no concern when that configuration is
        // the measure.
        if (itsEndCriterion == kEndLocal) return;
        // Linked into the table only once its addresses are complete, so a failure can delete it
        // without anything pointing at it.
        e = newEntry(nodeId, flags, version);
        try {
            e->replaceAddresses(n, addresses);
        } catch (...) {
            delete e;
            throw;
        }
        // Put at the head. passes() notices the larger number of entries and rebuilds its work
        // list, so the new node is asked too.
        e->next = itsTable;
        itsTable = e;
    }
    if (e->addressCount > itsMaxAddresses) itsMaxAddresses = e->addressCount;
}

// --------------------------------------------------------- serving requests

void Propagation::processMessage(int index, qv_structured_data_t* input,
                                 telk_rmf::RMActionResponse* response) {
    // Answers a request from another node and, where it asks for that, gets a round going here.
    // Each way out, errors included, ends the response with responseComplete.
    PropagRequest r{};
    if (!decodePropagRequest(input, &r)) {
        cu_error_t* e = pkg_error(kErrBadInput, kMsgBadInput, "Propagation::processMessage",
                                  __LINE__, kFile, nullptr);
        response->actionErrorResponse(index, e);
        cu_rel_error_1(e);
        response->responseComplete();
        return;
    }
    bool start = false;
    try {
        {
            std::lock_guard<std::recursive_mutex> guard(itsLock);
            // The start time identifies a round as it spreads. With itsStartTime at 100, a request
            // carrying 100 is the same round arriving by another way and is only answered, while
            // 101 is a new one. This keeps nodes from starting each other over and over.
            if (r.propagate == 1 && r.startTime > itsStartTime) {
                // The active flag tells whether a thread runs (the thread
                // lock is never waited for under this one).  A round that
                // has reached its end still has remote threads writing into
                // its table: the new one runs after it on the same thread.
                if (!isActive()) {
                    // Built now with the asking node's start time, so that a repeated request is
                    // recognised from here on and the answer below already comes from the table.
                    // The thread is started after the lock is released.
                    initPropagTable(r.startTime);
                    start = true;
                } else if (itsFinishing) {
                    // There is room for one waiting round, and a later request replaces an earlier
                    // one. nextRound picks it up.
                    itsPending = PendingRound{true,        r.startTime,    r.operation,
                                              r.timeLimit, r.endCriterion, uint8_t(r.propagate)};
                    itsStartTime = r.startTime;
                } else if (itsOperation == r.operation && itsPropagate == 1 &&
                           itsTimeLimit == r.timeLimit && itsEndCriterion == r.endCriterion) {
                    // The running round already does what is asked; only its start time moves on,
                    // which the remote threads started from now on will send.
                    itsStartTime = r.startTime;
                } else {
                    // The round goes on with the new parameters and forgets what the other nodes
                    // reported. The local entry keeps its version, since that did not come from an
                    // answer.
                    for (PropagTableEntry* e = itsTable; e != nullptr; e = e->next)
                        if (e != itsLocalEntry) e->version = 0;
                    itsOperation = r.operation;
                    itsPropagate = uint8_t(r.propagate);
                    itsTimeLimit = r.timeLimit;
                    itsEndCriterion = r.endCriterion;
                    itsStartTime = r.startTime;
                }
            }
            if (itsTable != nullptr)
                answerFromTable(index, r.latestVersion, response);
            else
                answerFromConfig(index, r.latestVersion, response);
        }
        response->responseComplete();
    } catch (std::exception& ex) {
        cu_error_t* e = exceptionError(ex);
        response->actionErrorResponse(index, e);
        if (e != nullptr) cu_rel_error_1(e);
        response->responseComplete();
        return;
    }
    // After the lock is released and the answer is out: startPropagation takes the thread lock and
    // may join an ended thread. The asking node has its answer by then, so a failure can only be
    // traced.
    if (start) {
        try {
            // The last argument 0 means that nobody waits for this table, so nextRound frees it at
            // the end of the round.
            startPropagation(r.endCriterion, r.timeLimit, r.operation, uint8_t(r.propagate), 0);
        } catch (std::exception& ex) {
            trace("round asked by another node not started: %s", ex.what());
        }
    }
}

void Propagation::answerFromTable(int index, uint64_t senderVersion,
                                  telk_rmf::RMActionResponse* response) {
    // The version goes first because applyAnswer derives from it how to treat the node records.
    // The caller holds itsLock throughout, as the records borrow their addresses from the table.
    SdBlock head = encodeVersionRecord(itsLocalNodeId, itsLatestVersion);
    response->actionResponse(index, head.get());
    const bool newer = itsLatestVersion > senderVersion;
    for (PropagTableEntry* e = itsTable; e != nullptr; e = e->next) {
        // An asker with an older version gets all entries, even those at 0: it marks its own table
        // stale and needs each member named. With versions 8 here and 8 there, only nodes whose
        // version is known are worth sending.
        if (!newer && (e->version == 0)) continue;
        const char* addresses[kPropagMaxAddresses];
        uint32_t n = 0;
        for (PropagAddress* a = e->addresses; a != nullptr && n < kPropagMaxAddresses; a = a->next)
            addresses[n++] = a->address;
        SdBlock record = encodeNodeRecord(e->nodeId, e->version, e->flags, n, addresses);
        response->actionResponse(index, record.get());
    }
}

void Propagation::answerFromConfig(int index, uint64_t senderVersion,
                                   telk_rmf::RMActionResponse* response) {
    uint64_t version = 0;
    NetIfChain list;
    itsDomain->getConfigInfo(&version, &list.head);
    SdBlock head = encodeVersionRecord(itsLocalNodeId, version);
    response->actionResponse(index, head.get());
    const int opState = itsDomain->getOpState();
    const bool newer = version > senderVersion;
    NetIfChain done;
    while (list.head != nullptr) {
        // Each turn handles the node of the first entry left in the list. The loop ends only
        // because bldIpAddrList takes that node's entries off list.head. done is declared outside
        // the loop, so what is passed to it stays valid until the records have been sent.
        const uint64_t nodeId = list.head->nodeId;
        qv_structured_data_element_t elements[kPropagMaxAddresses] = {};
        int n = 0;
        bldIpAddrList(&list.head, &done.head, nodeId, elements, &n, int(kPropagMaxAddresses));
        const bool local = nodeId == itsLocalNodeId;
        // An asker whose version is at least as new needs no member list, only the state of this
        // node.
        if (!newer && !local) continue;
        const char* addresses[kPropagMaxAddresses];
        for (int i = 0; i < n; ++i) addresses[i] = elements[i].value.ptr_char;
        const uint32_t flags = local && (opState == 1 || opState == 5) ? kPropagOnline : 0;
        // Without a table this node knows no version but its own. For the others 0 is sent, which
        // updateNodeConfig does not count as an answer; the receiver still learns that they belong
        // to the configuration, and their addresses.
        SdBlock record =
            encodeNodeRecord(nodeId, local ? version : 0, flags, uint32_t(n), addresses);
        response->actionResponse(index, record.get());
    }
}

// ------------------------------------------------------ the round's end

void Propagation::fetchNewerConfig() {
    // Brings the local configuration up to the latest version a complete round has found, by
    // asking the nodes that hold it one after the other. If that fails, the round no longer counts
    // as complete. It runs after passes() and before the verdict, which depends on the outcome.
    PropagTableEntry* local = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(itsLock);
        local = itsLocalEntry;
        // Nothing to fetch when the round failed, when the local version is the measure, when the
        // newer configuration no longer names this node, or when this node is up to date already.
        if (!isPropagationComplete() || itsEndCriterion == kEndLocal || local == nullptr ||
            (local->flags & kPropagStale) != 0 || local->version == itsLatestVersion)
            return;
    }
    if (itsDomain->getOpState() == 1) return;
    RemoteDomain* remote = itsDomain->getRemoteDomain();
    telk_rmf::RMErrorList failures(8);
    // The loop ends at 1 or 2 and goes on to the next source at any other result. Only 1 leaves
    // the round complete. The initial 3 stands when there is no source or no remote domain to
    // fetch with.
    uint32_t result = 3;
    // The sources, copied under the lock: the table may be changed by
    // requests of other nodes meanwhile.
    struct Source {
        uint64_t nodeId;
        std::vector<std::string> addresses;
    };
    std::vector<Source> sources;
    {
        std::lock_guard<std::recursive_mutex> guard(itsLock);
        for (PropagTableEntry* e = itsTable; e != nullptr; e = e->next) {
            // A source holds exactly the latest version and has at least one address, so
            // addresses[0] below exists.
            if ((e->flags & kPropagStale) != 0 || e->version != itsLatestVersion ||
                e->addresses == nullptr || e == local)
                continue;
            Source s{e->nodeId, {}};
            for (PropagAddress* a = e->addresses; a != nullptr; a = a->next)
                s.addresses.emplace_back(a->address);
            sources.push_back(std::move(s));
        }
    }
    for (const Source& s : sources) {
        if (remote == nullptr) break;
        VIZTargetVector vector(1);
        try {
            auto* op = new UpdateConfigOp(s.addresses[0].c_str(), s.nodeId, remote);
            vector.addTarget(op);
            for (const std::string& a : s.addresses) op->addIpAddr(a.c_str(), kAddrAfterPreferred);
            trace("fetching the configuration from %s", s.addresses[0].c_str());
            vector.doParallelOperation(nullptr);
            result = op->getResult();
        } catch (std::exception& ex) {
            cu_error_t* e = exceptionError(ex);
            if (e != nullptr) {
                vector.addTargetError(s.addresses[0].c_str(), e);
                cu_rel_error_1(e);
            }
            result = 3;
        }
        // Collected aside, so that the failure of one source does not show up when a later source
        // delivers the configuration.
        failures.moveErrors(&vector);
        if (result == 1 || result == 2) break;
    }
    if (result != 1) {
        clearPropagationComplete();
        std::lock_guard<std::recursive_mutex> guard(itsLock);
        moveErrors(&failures);
    }
    trace("fetch result %u", result);
}

void Propagation::automaticVerdict() {
    {
        std::lock_guard<std::recursive_mutex> guard(itsLock);
        // Only automatic rounds change the node's state, and none does once the destructor has
        // begun.
        if (itsOperation != kPropagAutomatic || itsEnding.load()) return;
    }
    try {
        const std::string word = itsDomain->readDefaultDomain();
        const std::string id = itsDomain->getIdText();
        const std::string none = itsDomain->getNoDomainId();
        const bool complete = isPropagationComplete() != 0;
        trace("automatic round ends: complete %d, default %s", int(complete), word.c_str());
        // A complete round brings the node online if the default domain is this one or the id that
        // stands for no domain. An incomplete round takes it offline only if this domain is the
        // default. In the remaining cases the state is left alone.
        if (complete && (word == id || (!none.empty() && word == none)))
            itsDomain->bringOnline();
        else if (!complete && word == id)
            itsDomain->takeOffline();
    } catch (std::exception& ex) {
        trace("automatic round's verdict failed: %s", ex.what());
    }
}

bool Propagation::nextRound(bool stopped, PropagTableEntry** local) {
    // One hold of the lock covers taking the waiting request, clearing itsFinishing and either
    // building the next table or ending the activity. A request arriving meanwhile then finds
    // either the new round or none, and is not lost in between.
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    itsFinishing = false;
    const PendingRound next = itsPending;
    itsPending = PendingRound{};
    // A request still waiting when the round was stopped is dropped, or stopPropagation would go
    // on waiting for a round that follows.
    if (next.asked && !stopped && !itsEnding.load()) {
        itsOperation = next.operation;
        itsPropagate = next.propagate;
        itsTimeLimit = next.timeLimit;
        itsEndCriterion = next.endCriterion;
        // A table kept for whoever waits on this round is kept for the
        // round that follows, which that waiter then reads and frees.
        clearPropagationComplete();
        try {
            initPropagTable(next.startTime);
            *local = itsLocalEntry;
            trace("round asked by another node follows: criterion %u, limit %u, operation %u",
                  itsEndCriterion, itsTimeLimit, itsOperation);
            return true;
        } catch (std::exception& ex) {
            trace("round asked by another node not started: %s", ex.what());
        }
    }
    // The table goes in the same step as the round stops counting as
    // active, so that a request seeing no round builds a table of its own
    // that this one never frees.
    if (!itsKeepTable) freeTableLocked();
    setActiveFlag(0);
    return false;
}

void Propagation::roundEnded() {
    {
        // The round's thread cannot join itself, so the scheduler does it a little later. The lock
        // is held across addOperation: should the clean-up run at once, it waits until the token
        // is stored and does not take a null token for a withdrawal. Without a scheduler the
        // thread is joined by the next start or the destructor.
        std::lock_guard<std::mutex> threadGuard(itsThreadLock);
        telk_rmf::RMSchedule* s = pRmcp != nullptr ? pRmcp->getScheduler() : nullptr;
        if (s != nullptr && itsCleanupOp == nullptr) {
            struct timespec when {};
            getCurrentTime(&when);
            when.tv_sec += kCleanupDelaySeconds;
            itsCleanupOp = s->addOperation("PropagCleanup", stubThreadCleanup, this, &when);
        }
    }
}

// ------------------------------------------------------ propagation thread

PropagationThread::PropagationThread(Propagation* propagation)
    : telk_base::CRunnable(0, 0, static_cast<unsigned int>(sysconf(_SC_PAGESIZE)), 1),
      itsPropagation(propagation) {}

void* PropagationThread::run(void*) {
    Propagation* p = itsPropagation;
    {
        // waitCompletion compares this id with its caller's, to recognise a call made from the
        // round itself.
        std::lock_guard<std::mutex> threadGuard(p->itsThreadLock);
        p->itsThreadId = pthread_self();
    }
    // One turn is a whole round: the passes, the fetch, the verdict. nextRound gives out a new
    // local entry when another round follows, since the old table and its entries are gone by
    // then.
    do {
        try {
            passes();
        } catch (std::exception& ex) {
            // The round fails as a whole: its error under this node's name.
            trace("round ended by an exception: %s", ex.what());
            p->clearPropagationComplete();
            cu_error_t* e = exceptionError(ex);
            if (e != nullptr && itsLocalEntry != nullptr) p->addEntryError(itsLocalEntry, e);
            if (e != nullptr) cu_rel_error_1(e);
        }
        // Guarded separately, so that a failed fetch still leads to the verdict and to nextRound.
        // Without the latter the active flag would stay set and no further round could run.
        try {
            p->fetchNewerConfig();
        } catch (std::exception& ex) {
            trace("fetch failed: %s", ex.what());
            p->clearPropagationComplete();
        }
        p->automaticVerdict();
    } while (p->nextRound(isStopped(), &itsLocalEntry));
    p->roundEnded();
    return nullptr;
}

namespace {

// Remote threads given up at a round's end while still opening their
// session: each touches only itself and its session from then on, and is
// joined and deleted by a later round's end once it has ended.
// Never destroyed: a round may end while the process exits.
struct LeftBehind {
    std::mutex lock;
    std::vector<RemotePropagationThread*> threads;
};
LeftBehind& leftBehindThreads() {
    static LeftBehind* threads = new LeftBehind;
    return *threads;
}

void reapLeftBehind() {
    // Ended threads are moved out under the lock and joined after it, so other rounds are not held
    // up. hasEnded() is set as run() is left, so the join has hardly anything to wait for.
    std::vector<RemotePropagationThread*> ended;
    {
        LeftBehind& all = leftBehindThreads();
        std::lock_guard<std::mutex> guard(all.lock);
        for (auto i = all.threads.begin(); i != all.threads.end();) {
            if ((*i)->hasEnded()) {
                ended.push_back(*i);
                i = all.threads.erase(i);
            } else {
                ++i;
            }
        }
    }
    for (RemotePropagationThread* t : ended) {
        t->join(nullptr);
        delete t;
    }
}

// The remote threads of a round, in their 32 slots.
struct RemoteSlots {
    // started tells that a thread was started and still has to be joined. A slot with an object
    // but started false is reused with new parameters, so a round makes no more objects than run
    // at the same time.
    RemotePropagationThread* slot[kPropagMaxRemoteThreads] = {};
    bool started[kPropagMaxRemoteThreads] = {};
    unsigned created = 0, joined = 0, leftBehind = 0;

    // The first slot that is empty or whose thread has ended (joined), or
    // -1 when all 32 run.
    int free() {
        for (unsigned i = 0; i < kPropagMaxRemoteThreads; ++i) {
            if (slot[i] == nullptr) return int(i);
            if (!started[i] || slot[i]->hasEnded()) {
                // A started thread must be joined before its object can be started again.
                if (started[i]) {
                    slot[i]->join(nullptr);
                    ++joined;
                }
                started[i] = false;
                return int(i);
            }
        }
        return -1;
    }
    // Every session ended, every thread joined and deleted, but for those
    // still opening their session: they are left behind, so that the
    // round's time limit holds however long a peer keeps the open waiting.
    void finish() {
        reapLeftBehind();
        // All are cancelled before any is joined, so the sessions end side by side and the wait is
        // that of the slowest one, not the sum. The caller must not hold itsLock, which the
        // threads may need to finish their last answer.
        for (unsigned i = 0; i < kPropagMaxRemoteThreads; ++i)
            if (slot[i] != nullptr && started[i]) slot[i]->setCancel();
        for (unsigned i = 0; i < kPropagMaxRemoteThreads; ++i) {
            if (slot[i] == nullptr) continue;
            if (started[i] && slot[i]->abandonIfOpening()) {
                try {
                    LeftBehind& all = leftBehindThreads();
                    std::lock_guard<std::mutex> guard(all.lock);
                    all.threads.push_back(slot[i]);
                } catch (std::bad_alloc&) {
                    // Kept nowhere, the thread still owns only itself.
                }
                ++leftBehind;
                // The slot lets go of the thread without deleting it, because the thread is still
                // using its own object.
                slot[i] = nullptr;
                started[i] = false;
                continue;
            }
            if (started[i]) {
                slot[i]->join(nullptr);
                ++joined;
            }
            delete slot[i];
            slot[i] = nullptr;
            started[i] = false;
        }
    }
};

struct PingSocket {
    int fd = -1;
    ~PingSocket() {
        if (fd >= 0) qv_term_ping(fd);
    }
};

}  // namespace

// Runs one round. A ping answer makes an entry reachable, a remote thread then sends the request,
// and the entry ends as answered or waits for another try. Each pass takes in ping answers, moves
// every listed entry one step and then tests the end. itsLock is held in short stretches, so that
// remote threads and requests of other nodes can work on the table in between.
void PropagationThread::passes() {
    Propagation* p = itsPropagation;
    PingSocket ping;
    ping.fd = qv_init_ping();
    if (ping.fd < 0)
        throw telk_rmf::RMOperError("PropagationThread::run", __LINE__, kFile, "qv_init_ping",
                                    ping.fd);
    // Seeded with the low 32 bits of the node id, so nodes whose ids differ there go through the
    // table in different orders.
    std::minstd_rand random(uint32_t(p->getLocalNodeId() & 0xffffffffu));
    std::uniform_int_distribution<uint32_t> draw(0, 0x7fffffff);
    const uint64_t started = steadyUs();
    {
        std::lock_guard<std::recursive_mutex> guard(p->itsLock);
        p->itsCounts = Propagation::RoundCounts{};
    }
    RemoteSlots remotes;
    // Also when a pass throws: the round is at its end before its remote
    // threads are.
    struct Finish {
        Propagation* p;
        RemoteSlots& r;
        ~Finish() {
            {
                std::lock_guard<std::recursive_mutex> guard(p->itsLock);
                p->itsFinishing = true;
            }
            r.finish();
        }
    } finish{p, remotes};

    // The list of entries still to be dealt with, linked by workNext and used by this thread
    // alone. Leaving it does not take an entry out of the table.
    PropagTableEntry* work = nullptr;
    uint64_t highestSeen = 0;
    unsigned entriesSeen = 0;
    bool first = true;
    // The number of entries in ENTRY_PING_SENT. Each step that takes an entry out of that state
    // must lower it, or the cap on open pings would be used up for good.
    unsigned outstanding = 0;
    bool waitFirst = false;
    unsigned retries = 0;

    for (;;) {
        bool changed = false;
        // Also entries that answers added since (nodes this one did not
        // know) are put on the list, or they would never be asked.
        std::unique_lock<std::recursive_mutex> rebuild(p->itsLock);
        // The first pass builds the list; it is built again when an answer has raised the latest
        // version or added entries.
        if (first || p->itsLatestVersion > highestSeen || p->countEntries() > entriesSeen) {
            work = nullptr;
            PropagTableEntry* last = nullptr;
            for (PropagTableEntry* e = p->itsTable; e != nullptr; e = e->next) {
                e->workNext = nullptr;
                if ((e->flags & kPropagStale) != 0 || e->getState() == ENTRY_FINISHED) continue;
                if (work == nullptr) {
                    work = last = e;
                } else if (draw(random) <= 0x3fffffff) {
                    // The draw lies between 0 and 0x7fffffff, so half of the values put the entry
                    // at the front and the other half at the end. Each list made this way has its
                    // own order, without a shuffle afterwards.
                    e->workNext = work;
                    work = e;
                } else {
                    last->workNext = e;
                    last = e;
                }
            }
            first = false;
            changed = true;
        }
        rebuild.unlock();

        // Points at the link that leads to the current entry, so an entry is taken out by changing
        // that link. The cases that do so continue without advancing, and the loop goes on with
        // the successor.
        PropagTableEntry** link = &work;
        while (*link != nullptr) {
            PropagTableEntry* e = *link;
            // Drain the answers while pings are outstanding.
            while (outstanding > 0) {
                struct timeval wait {
                    0, waitFirst ? kOutstandingWaitUs : 0
                };
                waitFirst = false;
                // With a zero wait this only polls. The text returned belongs to this loop, which
                // frees it below whether or not an entry matched.
                char* from = qv_receive_ping(ping.fd, &wait);
                if (from == nullptr) break;
                std::lock_guard<std::recursive_mutex> guard(p->itsLock);
                for (PropagTableEntry* w = work; w != nullptr; w = w->workNext) {
                    // Only entries with an open ping are matched. An answer that comes after its
                    // ping was given up finds no entry here and does not disturb the count.
                    if (w->getState() != ENTRY_PING_SENT) continue;
                    const int i = w->findAddress(from);
                    if (i < 0) continue;
                    // The address that answered is the one the session is opened to, even if a
                    // different one of the node's addresses was pinged last.
                    w->currentAddress = uint16_t(i);
                    w->reached = true;
                    w->setState(ENTRY_REACHABLE);
                    --outstanding;
                    changed = true;
                    break;
                }
                std::free(from);
            }

            std::unique_lock<std::recursive_mutex> guard(p->itsLock);
            uint16_t state = e->getState();
            // No request is needed for a node whose version came in with another node's answer, or
            // which the newer configuration no longer has. The test relies on the numeric order of
            // the states: those up to ENTRY_REACHABLE have no remote thread at work on the entry.
            if (state <= ENTRY_REACHABLE && ((e->flags & kPropagStale) != 0 || e->version != 0)) {
                if (state == ENTRY_PING_SENT && outstanding > 0) --outstanding;
                e->setState(state = ENTRY_FINISHED);
                changed = true;
            }
            const uint64_t now = Propagation::getTime();
            // A ping sent at 5000000 is given up from 5100001 on. The index may run past the last
            // address here; the ENTRY_TO_PING case, reached in this same pass, wraps it to 0, so
            // the addresses are tried in turn until the round ends.
            if (state == ENTRY_PING_SENT && now - e->pingTime > kPingLostUs) {
                if (outstanding > 0) --outstanding;
                ++e->currentAddress;
                e->setState(state = ENTRY_TO_PING);
                changed = true;
            }
            switch (state) {
                case ENTRY_TO_PING: {
                    // The entry stays on the list and gets its turn in a later pass, when other
                    // pings have been answered or given up.
                    if (outstanding >= kPropagMaxPings) break;
                    if (e->currentAddress >= e->addressCount) e->currentAddress = 0;
                    const char* address = e->getAddress(e->currentAddress);
                    // The index was just brought into range, so null means an empty address list.
                    // The node is finished with an error and cannot hold up a round that waits for
                    // all entries.
                    if (address == nullptr) {
                        e->flags |= kPropagNoAddress;
                        e->setState(ENTRY_FINISHED);
                        guard.unlock();
                        p->addEntryError(e, kErrNotPingable, kMsgNotPingable, false);
                        changed = true;
                        *link = e->workNext;
                        continue;
                    }
                    if (qv_send_ping(ping.fd, address) == 1) {
                        e->pingTime = Propagation::getTime();
                        e->setState(ENTRY_PING_SENT);
                        ++outstanding;
                        changed = true;
                    } else {
                        // An address that cannot be pinged is passed over.
                        ++e->currentAddress;
                    }
                    break;
                }
                case ENTRY_REACHABLE: {
                    // Released because free() may join a thread and the branch below may sleep,
                    // while remote threads need this lock to apply their answers.
                    guard.unlock();
                    const int s = remotes.free();
                    if (s < 0) {
                        // All slots are busy. The entry stays reachable and is tried again in a
                        // later pass without a new ping.
                        std::this_thread::sleep_for(kThreadsBusy);
                        break;
                    }
                    if (remotes.slot[s] == nullptr) {
                        remotes.slot[s] = new RemotePropagationThread;
                        ++remotes.created;
                    }
                    remotes.slot[s]->setParms(p, e);
                    // Set before the thread starts: the thread writes the outcome into the same
                    // field at its end, and setting it afterwards could overwrite that and leave
                    // the entry running for ever.
                    e->setState(ENTRY_REQUEST_RUNNING);
                    remotes.slot[s]->start(nullptr);
                    remotes.started[s] = true;
                    changed = true;
                    break;
                }
                case ENTRY_RETRY_WAIT:
                    // Only a refused session sets retryTime. After the other causes of a retry it
                    // is still 0 or in the past, and the entry goes back to pinging at the next
                    // pass.
                    if (now > e->retryTime) {
                        e->setState(ENTRY_TO_PING);
                        ++retries;
                        changed = true;
                    }
                    break;
                case ENTRY_ANSWERED:
                    e->setState(ENTRY_FINISHED);
                    changed = true;
                    [[fallthrough]];
                case ENTRY_FINISHED:
                    *link = e->workNext;
                    continue;
                default:  // the remote thread owns the entry
                    break;
            }
            link = &e->workNext;
        }

        // Statistics and the end criterion.
        {
            std::lock_guard<std::recursive_mutex> guard(p->itsLock);
            const Propagation::PassStats s = p->passStatistics();
            highestSeen = p->itsEndCriterion == kEndLocal ? p->getLatestVersion() : s.target;
            // Counts stale entries too, as countEntries() does, so that only real growth of the
            // table triggers a rebuild.
            entriesSeen = s.total;
            const uint64_t elapsed = steadyUs() - started;
            const int verdict = p->endVerdict(s, elapsed);
            // Tested before the time limit, so a round whose criterion is met in its last pass
            // still ends complete.
            if (verdict >= 0) {
                if (verdict == 1) p->setPropagationComplete();
                // Set while the lock is still held: a request that comes in from now on is kept
                // for the next round and does not rebuild the table under remote threads still at
                // work.
                p->itsFinishing = true;
                trace("round ends: N %u K %u X %u F %u M %u complete %d", s.notStale, s.known,
                      s.noConfig, s.finished, s.differing, verdict);
                break;
            }
            const uint64_t limit = uint64_t(qv::scaled_seconds(double(p->itsTimeLimit)).count());
            if (elapsed > limit) {
                trace("round reached its limit: N %u K %u X %u F %u", s.notStale, s.known,
                      s.noConfig, s.finished);
                p->itsFinishing = true;
                if (p->itsEndCriterion == kEndMajority || p->itsEndCriterion == kEndAll) {
                    for (PropagTableEntry* e = p->itsTable; e != nullptr; e = e->next) {
                        if ((e->flags & kPropagStale) != 0) continue;
                        const uint16_t st = e->getState();
                        // reached tells apart a node that never answered a ping from one that did
                        // but gave no answer to the request. Entries already finished get no
                        // message here, as they answered or have their error.
                        if ((st == ENTRY_TO_PING || st == ENTRY_PING_SENT) && !e->reached)
                            p->addEntryError(e, kErrNotAccessible, kMsgNotAccessible, false);
                        else if (st <= ENTRY_RETRY_WAIT)
                            p->addEntryError(e, kErrNotReached, kMsgNotReached, false);
                    }
                }
                break;
            }
            // With all entries finished nothing can change any more, so waiting for the limit
            // would be of no use. The round ends without being marked complete.
            if (isStopped() || s.finished == s.notStale) {
                trace("round stopped: F %u N %u", s.finished, s.notStale);
                p->itsFinishing = true;
                break;
            }
        }
        if (!changed) {
            // With pings open, the first receive of the next pass waits up to 10 ms and so takes
            // an answer as soon as it comes. Only a pass with nothing to wait for sleeps the 25
            // ms.
            if (outstanding > 0)
                waitFirst = true;
            else
                std::this_thread::sleep_for(kIdlePass);
        }
    }
    // Called here so that the counts below are final. The call in the Finish destructor then finds
    // all slots empty and changes nothing.
    remotes.finish();
    trace("round's remote threads: %u made, %u joined, %u left opening, %u retries",
          remotes.created, remotes.joined, remotes.leftBehind, retries);
    std::lock_guard<std::recursive_mutex> guard(p->itsLock);
    p->itsCounts = Propagation::RoundCounts{remotes.created, remotes.joined, retries};
}

Propagation::RoundCounts Propagation::getRoundCounts() {
    // The counts are zero while the passes run, since passes() clears them at its start and fills
    // them in at its end.
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    return itsCounts;
}

// ----------------------------------------------------------- remote threads

RemotePropagationThread::RemotePropagationThread()
    : telk_base::CRunnable(0, 0, static_cast<unsigned int>(sysconf(_SC_PAGESIZE)), 1) {}

// Only for an object without a running thread, as RemoteSlots::free() hands it out. itsEnded must
// be cleared before the start, or free() would take the new thread for one that has ended.
void RemotePropagationThread::setParms(Propagation* propagation, PropagTableEntry* entry) {
    itsPropagation = propagation;
    itsEntry = entry;
    itsCancel.store(0);
    itsEnded.store(false);
    std::lock_guard<std::mutex> guard(itsLock);
    itsOpening = false;
    itsAbandoned = false;
}

void RemotePropagationThread::setCancel() {
    // The lock guards itsSession: request() clears the pointer under it before it destroys the
    // session, so the session ended here still exists. The flag is set even without a session, and
    // the thread tests it before its next step.
    std::lock_guard<std::mutex> guard(itsLock);
    itsCancel.fetch_or(1);
    if (itsSession != nullptr) itsSession->endSession();
}

// True hands the thread over to itself: it is stuck in opening its session and will leave the
// round's data alone when it returns. False means that it is past the opening or has ended, and
// the caller must join it.
bool RemotePropagationThread::abandonIfOpening() {
    std::lock_guard<std::mutex> guard(itsLock);
    if (!itsOpening || itsEnded.load()) return false;
    itsAbandoned = true;
    return true;
}

void* RemotePropagationThread::run(void*) {
    // A destructor sets the flag, so it is set on each way out of run(). Without it free() would
    // hold the slot for busy.
    struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag.store(true); }
    } ended{itsEnded};
    if (isCancelled()) return nullptr;
    request();
    return nullptr;
}

void RemotePropagationThread::request() {
    Propagation* p = itsPropagation;
    PropagTableEntry* e = itsEntry;
    std::string address;
    PropagRequest r{};
    std::string name;
    {
        // Everything needed from the round is copied here, under its lock. During the open that
        // follows the thread may be given up, and then neither the entry nor the Propagation may
        // be touched again.
        std::lock_guard<std::recursive_mutex> guard(p->itsLock);
        const char* a = e->getAddress(e->currentAddress);
        address = a != nullptr ? a : "";
        r.startTime = p->itsStartTime;
        r.latestVersion = p->itsLatestVersion;
        r.operation = p->itsOperation;
        r.propagate = p->itsPropagate;
        r.timeLimit = p->itsTimeLimit;
        r.endCriterion = p->itsEndCriterion;
    }
    PropagationDomain* domain = p->getDomain();
    name = domain->getDomainName();
    // Borrows the local string, which lives until the request has been sent.
    r.domainName = name.c_str();
    // A failure that is not worth another try also counts as answered: its error is filed, the
    // entry is finished, and its version stays 0.
    uint16_t next = ENTRY_ANSWERED;
    std::unique_ptr<RMACSessionV1> session;
    // The open may wait on the peer without end: from here until it returns
    // the round's end may give this thread up, which then touches only
    // itself and its session.
    {
        std::lock_guard<std::mutex> guard(itsLock);
        // The entry stays in ENTRY_REQUEST_RUNNING. That does no harm, because threads are
        // cancelled only when the round is over.
        if (isCancelled()) return;
        itsOpening = true;
    }
    std::exception_ptr openFailure;
    try {
        const unsigned options = MC_SESSION_OPTS_LOCAL_SCOPE | MC_SESSION_OPTS_IP_AUTHENTICATION;
        try {
            session.reset(
                openVIZSession(address.c_str(), static_cast<mc_session_opts_t>(options), false));
        } catch (RMACOperErrorV1& ex) {
            int result = 0;
            // Only a peer that cannot do IP authentication is asked again without it; any other
            // failure goes on to the handling below.
            if (!sessionStartResult(ex, &result) || result != kStartNoIpAuth) throw;
            session.reset(openVIZSession(address.c_str(), MC_SESSION_OPTS_LOCAL_SCOPE, false));
        }
    } catch (...) {
        // Kept instead of handled at once, because filing an error uses the round's data and it is
        // not yet known whether this thread was given up meanwhile.
        openFailure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> guard(itsLock);
        itsOpening = false;
        // Given up: the session, if one was opened, is closed by its unique_ptr, and nothing else
        // is touched. The test shares the lock with abandonIfOpening, so both sides agree on who
        // owns what.
        if (itsAbandoned) return;
        // From here on setCancel can end the session.
        itsSession = session.get();
    }
    try {
        if (openFailure) std::rethrow_exception(openFailure);
        if (!isCancelled()) {
            SdBlock input = encodePropagRequest(r);
            // Receives the answers during submitRequest through handleCallback and applies them to
            // the table. Its outcome is read only if the request as a whole reported no error.
            PropagateInfo info(p, e);
            RMACInvokeClassActionRequestV1 request(kPeerDomainClass, "PropagateConfig", nullptr, 0,
                                                   input.get());
            session->submitRequest(&request, &info);
            if (request.haveError()) {
                const int code = request.getErrorCode();
                // These codes lead to another try, with no error filed against the node.
                if (code == 3 || code == 4 || code == 10 || code == 11 || code == 19) {
                    next = ENTRY_RETRY_WAIT;
                } else if (!isCancelled()) {
                    cu_error_t* err = request.getErrorBlock();
                    if (err != nullptr)
                        p->addEntryError(e, err);
                    else
                        p->addEntryError(e, kErrVizError, kMsgVizError, true, "");
                }
            } else {
                next = info.getOutcome();
            }
        }
    } catch (RMACOperErrorV1& ex) {
        int result = 0;
        if (sessionStartResult(ex, &result) && result == kStartNotEstablished) {
            // Written before the state, since passes() looks at retryTime as soon as it sees
            // ENTRY_RETRY_WAIT. The node is pinged again after one second.
            e->retryTime = Propagation::getTime() + kRefusedRetryUs;
            next = ENTRY_RETRY_WAIT;
        } else if (!isCancelled()) {
            cu_error_t* err = exceptionError(ex);
            p->addEntryError(e, err);
            if (err != nullptr) cu_rel_error_1(err);
        }
    } catch (std::exception& ex) {
        // When the round has cancelled this thread, the failure comes from ending the session and
        // says nothing about the node.
        if (!isCancelled()) {
            cu_error_t* err = exceptionError(ex);
            p->addEntryError(e, err);
            if (err != nullptr) cu_rel_error_1(err);
        }
    }
    {
        std::lock_guard<std::mutex> guard(itsLock);
        // Withdrawn under the lock before the session is destroyed below, so that setCancel cannot
        // reach a session that is gone.
        itsSession = nullptr;
    }
    session.reset();
    // Must come last: with this state the propagation thread takes the entry back and may finish
    // it or send it into another try.
    e->setState(next);
}

// ---------------------------------------------------------- answer callback

PropagateInfo::PropagateInfo(Propagation* propagation, PropagTableEntry* entry)
    : itsPropagation(propagation), itsEntry(entry) {}

// Exceptions are turned into errors filed against the node and do not pass into the library that
// calls this. A response of another type is ignored.
int PropagateInfo::handleCallback(RMACResponseBaseV1* response) {
    auto* r = dynamic_cast<RMACClassActionResponseV1*>(response);
    const mc_class_action_rsp_2_t* a = r != nullptr ? r->getClassAction() : nullptr;
    try {
        if (a != nullptr) applyAnswer(a);
    } catch (std::exception& ex) {
        cu_error_t* err = exceptionError(ex);
        itsPropagation->addEntryError(itsEntry, err);
        if (err != nullptr) cu_rel_error_1(err);
    }
    return 0;
}

void PropagateInfo::applyAnswer(const mc_class_action_rsp_2_t* a) {
    Propagation* p = itsPropagation;
    if (a->mc_error.mc_errnum != 0) {
        if (a->mc_error.mc_errnum == uint32_t(kErrNoDomain)) {
            std::lock_guard<std::recursive_mutex> guard(p->itsLock);
            // The node answered but does not know the domain. The special version makes it count
            // as answered without a configuration, so rounds that wait for all nodes are not held
            // up by it.
            itsEntry->version = kNoConfigVersion;
            itsOutcome = ENTRY_ANSWERED;
        } else if (a->mc_error.mc_errnum == kRmNotAvailable) {
            itsOutcome = ENTRY_RETRY_WAIT;
        } else {
            p->addEntryError(itsEntry, kErrVizError, kMsgVizError, true,
                             a->mc_error.mc_error_msg != nullptr ? a->mc_error.mc_error_msg : "");
            itsOutcome = ENTRY_ANSWERED;
        }
        return;
    }
    // Taken with the first record and held to the last. A newer version first marks the whole
    // table stale and the node records then bring entries back; a pass counting in between would
    // see too few nodes and could end the round on them.
    std::unique_lock<std::recursive_mutex> guard(p->itsLock, std::defer_lock);
    for (uint32_t i = 0; a->mc_data != nullptr && i < a->mc_count; ++i) {
        if (!guard.owns_lock()) guard.lock();
        PropagRecord record{};
        switch (decodePropagRecord(a->mc_data[i], &record)) {
            case kPropagKindVersion:
                // With 7 known and 9 reported, 9 becomes the latest, all entries turn stale and
                // the following records replace addresses. With 7 reported, the records only fill
                // in versions still missing. kNoConfigVersion is a marker, not a version, and must
                // not win the comparison.
                if (record.version > p->itsLatestVersion && record.version != kNoConfigVersion &&
                    p->itsEndCriterion != kEndLocal) {
                    p->itsLatestVersion = record.version;
                    p->resetPropagTable();
                    // Kept in the object and not in a local variable, because the version and the
                    // node records are sent as separate responses and may arrive in separate
                    // calls.
                    itsReset = true;
                } else {
                    itsReset = false;
                }
                break;
            case kPropagKindNode:
                p->updateNodeConfig(record.nodeId, record.version, uint16_t(record.flags),
                                    itsReset ? 1 : 0, record.count, record.addresses);
                break;
            default:
                // A malformed record is reported against the node that sent it, and the remaining
                // records are still applied.
                p->addEntryError(itsEntry, kErrBadAnswer, kMsgBadAnswer, true);
                break;
        }
    }
    itsOutcome = ENTRY_ANSWERED;
}
