// Nodes join and leave an online domain: the define of "Zyb.PeerNode"
// numbers, harvests and checks the new nodes, sends them to every node of
// the domain and seeds them; the undefine removes offline nodes from
// themselves and from the domain.  Also the records of a new peer node and
// of the node-number counters in a domain's journal, which a domain
// creation writes too.
#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "ClassAttrOps.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "PeerDomainRccp.h"
#include "PeerDomainRcp.h"
#include "PeerNodeRccp.h"
#include "RemoteOps.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "cfd_utils.h"
#include "rmf/RMErrors.h"
#include "rmf/RMVerUpd.h"

namespace {

// A one-element array value of the given kind on the stack.
struct OneValueArray {
    // The count of one and the padding stand in for the header of a qv_array_t, so a pointer to
    // this struct can be cast to qv_array_t* and read as an array of one element. Reordering the
    // members or dropping the padding would put the value where readers of the array don't look,
    // which the assertion below turns into a build error.
    uint32_t count = 1;
    uint32_t pad = 0;
    qv_value_t value{};
};
static_assert(offsetof(OneValueArray, value) == offsetof(qv_array_t, elements),
              "laid out as qv_array_t");

}  // namespace

// Records a new peer node with its seven persistent attributes. The attribute values only point at
// the caller's data and at locals of this method, so they are valid no longer than the addResource
// call at the end. Name and handle are passed on as given; version, key and host names may be null
// and are then replaced.
void PeerNodeRccp::addNode(telk_rmf::RMVerUpd* verUpd, const char* name,
                           const qv_resource_handle_t* handle, uint64_t nodeId, uint32_t nodeNumber,
                           const char* version, const qv_binary_t* publicKey,
                           const qv_array_t* hostNames) {
    // Number and id are array attributes even though a new node has one of each, so each is
    // wrapped in a one-element array of the matching width.
    OneValueArray numbers;
    numbers.value.val_uint32 = nodeNumber;
    OneValueArray ids;
    ids.value.val_uint64 = nodeId;
    // A null key or host name list is recorded as a zero-initialised, empty value, so that all
    // seven attributes are present and carry a valid pointer.
    qv_binary_t emptyKey{};
    qv_array_t emptyNames{};
    rm_attribute_value_t values[7] = {};
    values[0] = {kPnrName, QV_CHAR_PTR, {}};
    values[0].rm_value.ptr_char = const_cast<char*>(name);
    values[1] = {kPnrNodeList, QV_UINT32_ARRAY, {}};
    values[1].rm_value.ptr_array = reinterpret_cast<qv_array_t*>(&numbers);
    values[2] = {kPnrNodeIDs, QV_UINT64_ARRAY, {}};
    values[2].rm_value.ptr_array = reinterpret_cast<qv_array_t*>(&ids);
    values[3] = {kPnrResourceHandle, QV_RSRC_HANDLE_PTR, {}};
    values[3].rm_value.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(handle);
    values[4] = {kPnrTelkVersion, QV_CHAR_PTR, {}};
    values[4].rm_value.ptr_char = const_cast<char*>(version != nullptr ? version : "");
    values[5] = {kPnrPublicKey, QV_BINARY_PTR, {}};
    values[5].rm_value.ptr_binary =
        const_cast<qv_binary_t*>(publicKey != nullptr ? publicKey : &emptyKey);
    values[6] = {kPnrNodeNames, QV_CHAR_PTR_ARRAY, {}};
    values[6].rm_value.ptr_array =
        const_cast<qv_array_t*>(hostNames != nullptr ? hostNames : &emptyNames);
    // The VerUpdRecordLock temporary lives until the end of this full expression, so it spans
    // exactly this one recording call. The other recording methods use it the same way.
    VerUpdRecordLock(verUpd)->addResource(
        kObjectPeerNode, const_cast<qv_resource_handle_t*>(handle), values, 7, nullptr);
}

// Records both counters as class attributes in a single change, so that they can't be updated
// apart from each other. planNodeNumbers computes the pair, and its next run depends on comparing
// the two.
void PeerNodeRccp::updNodeNumberInfo(telk_rmf::RMVerUpd* verUpd, uint32_t maxAllocated,
                                     uint32_t lastAssigned) {
    rm_attribute_value_t values[2] = {};
    values[0].rm_attribute_id = kPnMaxNodeNumAllocated;
    values[0].rm_data_type = QV_UINT32;
    values[0].rm_value.val_uint32 = maxAllocated;
    values[1].rm_attribute_id = kPnLastNodeNumAssigned;
    values[1].rm_data_type = QV_UINT32;
    values[1].rm_value.val_uint32 = lastAssigned;
    VerUpdRecordLock(verUpd)->chgClass(kObjectPeerNode, values, 2, nullptr);
}

void PeerNodeRccp::removeNode(telk_rmf::RMVerUpd* verUpd, const qv_resource_handle_t* handle) {
    VerUpdRecordLock(verUpd)->delResource(kObjectPeerNode,
                                          const_cast<qv_resource_handle_t*>(handle), nullptr);
}

// Node id 0x1a2b gives "NodeIDs=={0x1a2b}". The longest result, with 16 hex digits, takes 30 bytes
// including the terminator; a smaller buffer would get a truncated and therefore unusable
// selection.
void PeerNodeRccp::buildNodeIdSelectString(char* buffer, size_t size, uint64_t nodeId) {
    std::snprintf(buffer, size, "NodeIDs=={0x%" PRIx64 "}", nodeId);
}

// Moves every record of `interfaces` to the front of `*removals` and flags it as removed. The
// records are relinked, not copied: afterwards they belong to the removal list, in reverse order,
// and the caller must not free them through its old pointer.
void PeerNodeRccp::addNetIfRemovalList(NetIfInfo* interfaces, NetIfInfo** removals) {
    while (interfaces != nullptr) {
        NetIfInfo* record = interfaces;
        // The successor has to be read before the record is linked into the other list, because
        // that overwrites `next`.
        interfaces = record->next;
        record->changeFlags = 2;
        if (pTrace != nullptr)
            pTrace->recordFmtString(kCfdInfo, 1, kTrcText,
                                    "interface of node 0x%" PRIx64 " removed: %s %s",
                                    record->nodeId, record->name ? record->name : "",
                                    record->ipAddress ? record->ipAddress : "");
        record->next = *removals;
        *removals = record;
    }
}

// ------------------------------------------------------------ node numbers

bool planNodeNumbers(uint32_t maxAllocated, uint32_t lastAssigned,
                     const std::vector<uint32_t>& inUse, std::vector<uint32_t>* numbers,
                     NodeNumberCounters* counters) {
    // A domain that handed out every number of a 512 block and ended its
    // search there starts again from the bottom.
    uint32_t next =
        (maxAllocated & 0x1FFu) == 0x1FFu && maxAllocated == lastAssigned ? 1 : lastAssigned + 1;
    // Plans in two passes: first the numbers asked for are reserved, then each 0 is replaced by
    // the next free number. With both counters at 3, nodes 1 to 3 in use and a request of {0, 5,
    // 0}, the search starts at 4 and yields {4, 5, 6}, with both counters at 6. With both counters
    // at 511 it starts at 1 instead, while with a maximum of 511 and a last number of 200 it goes
    // on at 201.
    uint32_t max = maxAllocated;
    // One slot more than the highest number lets a node number serve directly as the index; slot 0
    // stays unused, since 0 means that a number is still to be given.
    std::vector<bool> used(kHighestNodeNumber + 1, false);
    // Numbers outside the valid range are skipped here, as they would index past the end of the
    // vector.
    for (uint32_t n : inUse)
        if (n >= 1 && n <= kHighestNodeNumber) used[n] = true;
    // All explicit numbers are reserved before any is chosen. Otherwise {0, 4} could give 4 to the
    // first node and then refuse the second. A number that is too high, in use or asked for twice
    // fails the whole plan.
    for (uint32_t n : *numbers) {
        if (n == 0) continue;
        if (n > kHighestNodeNumber || used[n]) return false;
        used[n] = true;
    }
    for (uint32_t& n : *numbers) {
        if (n != 0) continue;
        while (next <= kHighestNodeNumber && used[next]) ++next;
        // The limit for chosen numbers is a constant of its own, apart from the one for numbers
        // asked for. On this failure `numbers` may already be partly filled, so a caller must
        // discard it when the result is false.
        if (next > kHighestAutoNodeNumber) return false;
        used[next] = true;
        n = next;
        // The maximum only grows: after a restart from the bottom, reused low numbers leave it as
        // it was.
        if (next > max) max = next;
    }
    // The counters are written on success only; a failed plan leaves the caller's structure
    // untouched.
    counters->maxAllocated = max;
    counters->lastAssigned = next;
    return true;
}

namespace {

HarvestInfo* harvestAt(VIZTargetVector* targets, unsigned i) {
    // The cast is unchecked, so a vector handed to this helper must hold HarvestInfo objects only.
    // The code here adds no other kind of target.
    return static_cast<HarvestInfo*>(targets->getTargetByIndex(i));
}

// The numbers of the domain's nodes in a node id map.
std::vector<uint32_t> numbersOf(const NodeIdMap* map) {
    std::vector<uint32_t> numbers;
    // A null map counts as a domain without nodes and gives an empty list.
    for (uint32_t i = 0; map != nullptr && i < map->count; ++i)
        numbers.push_back(map->entries[i].nodeNumber);
    return numbers;
}

// Frees the map on every way out of the scope, exceptions included. Code that frees the map
// earlier has to set `map` back to null, or the destructor would free it a second time.
struct NodeIdMapOwner {
    NodeIdMap* map = nullptr;
    ~NodeIdMapOwner() { PeerNodeRccp::freeNodeIdMap(map); }
};

}  // namespace

// Gives a number to each target that still has 0 and records the new counters in the journal. The
// numbers in use come from the journal's tree, and the list passed to the plan has the order of
// the targets, so entry t of the result belongs to target t.
void PeerNodeRccp::assignNewNodeNumbers(telk_rmf::RMVerUpd* verUpd, VIZTargetVector* targets) {
    NodeIdMapOwner existing;
    PeerNodeRccp::getNodeIdMap(verUpd->getTree(), 0, &existing.map, 0);
    std::vector<uint32_t> numbers;
    for (unsigned t = 0; t < targets->getNumTargets(); ++t)
        numbers.push_back(harvestAt(targets, t)->getNodeNumber());
    NodeNumberCounters counters{};
    if (!planNodeNumbers(itsMaxNodeNumAllocated, itsLastNodeNumAssigned, numbersOf(existing.map),
                         &numbers, &counters))
        CFDException("PeerNodeRccp::assignNewNodeNumbers", __LINE__, __FILE__, 34, 73);
    // Targets and journal are changed only after the whole plan succeeded, so a refused number
    // leaves the targets with what was asked for.
    for (unsigned t = 0; t < targets->getNumTargets(); ++t)
        harvestAt(targets, t)->setNodeNumber(numbers[t]);
    updNodeNumberInfo(verUpd, counters.maxAllocated, counters.lastAssigned);
}

// ------------------------------------------------------------------ define

namespace {

const char kDefineWhere[] = "PeerNodeRccp::defineResource";
const char kUndefineWhere[] = "PeerNodeRccp::undefineResources";

// What a define asks for once its input passed the checks.
struct AddNodeRequest {
    // The pointers are borrowed from the request's attribute values and options and stay valid
    // only as long as those do. `name` and `number` describe the first node, `names` and `numbers`
    // the further ones.
    const char* name = nullptr;
    uint32_t number = 0;  // 0: one is to be given
    const qv_array_t* names = nullptr;
    const qv_array_t* numbers = nullptr;  // none or empty: all given
    uint32_t force = 0;
};

// Tests bit `id` of a bitmap that counts from the lowest bit of each byte: id 10 is bit 2 of byte
// 1. A null bitmap has no bit set.
bool hasBit(const unsigned char* bits, int id) {
    return bits != nullptr && (bits[id / 8] & (1u << (id % 8))) != 0;
}

cu_error_t* frameworkError(int code) {
    cu_error_t* e = nullptr;
    telk_rmf::RMPkgCommonError(code, nullptr, &e);
    return e;
}

// Steps 2 and 3 of a define: the attributes, then the options; the first
// problem is the answer.
cu_error_t* checkAddNodeRequest(rm_attribute_value_t* values, unsigned int count,
                                const qv_structured_data_t* options, AddNodeRequest* out) {
    // The class definition drives the attribute checks: its table gives the name and type of each
    // attribute, and its bitmaps tell which ones are refused and which are required.
    const telk_rmf::RMClassDef& def = peerNodeClassDef;
    bool seen[kPnResourceAttrs] = {};
    for (unsigned i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        // The range has to be checked first, because the id then indexes both `seen` and the
        // attribute table.
        if (id < 0 || id >= kPnResourceAttrs) return frameworkError(0x10006);
        const char* attrName = def.pPersResAttrs[id].pName;
        if (seen[id])
            return pkg_error(0x18004, 2, kDefineWhere, __LINE__, __FILE__, nullptr, attrName);
        seen[id] = true;
        // The type is compared before the value is read, since the value is a union and a wrong
        // type would make the pointer reads below meaningless.
        if (v.rm_data_type != def.pPersResAttrs[id].dataType) return frameworkError(0x10014);
        if (hasBit(def.pInvAttrList, id))
            return pkg_error(0x10006, 1, kDefineWhere, __LINE__, __FILE__, nullptr, attrName);
        if (id == kPnrNodeList) {
            const qv_array_t* a = v.rm_value.ptr_array;
            // Exactly one number in the valid range is accepted. Leaving the attribute out is the
            // way to have a number given; an explicit 0 is refused here, unlike in the number list
            // of the options.
            if (a == nullptr || a->element_count != 1 || a->elements[0].val_uint32 < 1 ||
                a->elements[0].val_uint32 > kHighestNodeNumber)
                return pkg_error(34, 73, kDefineWhere, __LINE__, __FILE__, nullptr);
            out->number = a->elements[0].val_uint32;
        } else if (id == kPnrName) {
            out->name = v.rm_value.ptr_char;
        }
    }
    for (int id = 0; id < kPnResourceAttrs; ++id)
        if (hasBit(def.pReqdAttrList, id) && !seen[id])
            return pkg_error(0x18006, 5, kDefineWhere, __LINE__, __FILE__, nullptr,
                             def.pPersResAttrs[id].pName);
    // A name that is present but null or empty gets the same error as a missing one, so that later
    // code can use it without a check.
    if (out->name == nullptr || *out->name == '\0')
        return pkg_error(0x18006, 5, kDefineWhere, __LINE__, __FILE__, nullptr,
                         def.pPersResAttrs[kPnrName].pName);
    // The options are positional: names of further nodes, their numbers, then the force flag.
    // Trailing ones may be left out, and without options just the one node is added.
    if (options == nullptr || options->element_count == 0) return nullptr;
    const qv_structured_data_element_t* e = options->elements;
    if (e[0].data_type != QV_CHAR_PTR_ARRAY)
        return pkg_error(2, 41, kDefineWhere, __LINE__, __FILE__, nullptr);
    // A null array means no further nodes. Otherwise each name in it must be non-empty, as each
    // becomes a target.
    out->names = e[0].value.ptr_array;
    const uint32_t further = out->names != nullptr ? out->names->element_count : 0;
    for (uint32_t i = 0; i < further; ++i) {
        const char* n = out->names->elements[i].ptr_char;
        if (n == nullptr || *n == '\0')
            return pkg_error(2, 41, kDefineWhere, __LINE__, __FILE__, nullptr);
    }
    if (options->element_count >= 3) {
        if (e[2].data_type != QV_UINT32 || e[2].value.val_uint32 > 1)
            return pkg_error(30, 64, kDefineWhere, __LINE__, __FILE__, nullptr);
        out->force = e[2].value.val_uint32;
    }
    if (options->element_count >= 2) {
        const qv_array_t* numbers = e[1].value.ptr_array;
        const uint32_t n = numbers != nullptr ? numbers->element_count : 0;
        if (e[1].data_type != QV_UINT32_ARRAY || (n != 0 && n != further))
            return pkg_error(30, 65, kDefineWhere, __LINE__, __FILE__, nullptr);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t v = numbers->elements[i].val_uint32;
            // Entry i belongs to further node i, and 0 asks for a number to be given. For two
            // names, {5, 0} is accepted, while {5, 5} is refused, as is a 5 when the first node
            // asked for 5 too. Clashes with nodes of the domain come to light later, in
            // planNodeNumbers.
            bool bad = v > kHighestNodeNumber || (v != 0 && v == out->number);
            for (uint32_t k = 0; k < i && !bad; ++k)
                bad = v != 0 && numbers->elements[k].val_uint32 == v;
            if (bad) return pkg_error(30, 66, kDefineWhere, __LINE__, __FILE__, nullptr);
        }
        // An empty list is left as null, so that the caller has a single test for "all numbers
        // given".
        if (n != 0) out->numbers = numbers;
    }
    return nullptr;
}

// A problem of one node, recorded under its name.
void addProblem(telk_rmf::RMErrorList* list, const char* node, cu_error_t* e) {
    // Takes over the caller's error: it is released here once the list has it, so callers pass a
    // fresh one for each call and must not use it afterwards.
    list->addError(const_cast<char*>(node), e);
    cu_rel_error_1(e);
}

// The composite of message `message` (error `code`) and every problem of
// the list; the list is left as it is.
cu_error_t* compositeOf(telk_rmf::RMErrorList* problems, unsigned code, int message, char* locale) {
    // The caller has to release the error returned. It is either the composite, with the lead
    // error released here, or the lead error itself when no composite could be made.
    cu_error_t* lead = pkg_error(int(code), message, kDefineWhere, __LINE__, __FILE__, nullptr);
    cu_error_t* all = problems->getCompositeError(lead, code, nullptr, locale);
    if (all == nullptr) return lead;
    cu_rel_error_1(lead);
    return all;
}

cu_error_t* mapped(std::exception& ex) {
    // The framework's mapping is tried first; if it gives no error, CFDMapError fills one in, so
    // that the failure can still be answered.
    cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
    if (e == nullptr) CFDMapError(-1, &e);
    return e;
}

// The domain resource this node is online in; a define or undefine needs
// its name, handle, ports and versions.
PeerDomainRcp* onlineDomain() {
    CurrentDomain* current = pCurrentDomain;
    // Both the current domain being of the expected class and the domain class object being
    // present are needed, since define and undefine go on to use both without further checks.
    auto* domain = dynamic_cast<PeerDomainRcp*>(current);
    if (domain == nullptr || pPeerDomainRccp == nullptr)
        CFDException("onlineDomain", __LINE__, __FILE__, 6, 12);
    return domain;
}

// The borrowed journal of the current domain, given back at the end of the
// scope unless given back before.
class BorrowedVerUpd {
  public:
    telk_rmf::RMVerUpd* take() {
        // Taking twice is harmless: while the journal is held, the same pointer is returned and no
        // second borrow has to be matched by a release.
        if (itsVerUpd == nullptr) itsVerUpd = getDomainVerUpd();
        return itsVerUpd;
    }
    void giveBack() {
        // Dropping the pointer makes a later forget(), including the destructor's, do nothing.
        // That is how recorded updates outlive this object's hold on the journal until
        // sendDomainUpdates runs.
        if (itsVerUpd != nullptr) relDomainVerUpd();
        itsVerUpd = nullptr;
    }
    // What was recorded and not sent is forgotten, then the journal goes.
    void forget() {
        // Clearing needs the journal still in hand, hence the order: clear first, then release.
        if (itsVerUpd != nullptr) clearDomainUpdates(itsVerUpd);
        giveBack();
    }
    // A destructor's body runs before its members are destroyed, so itsSender is still held while
    // the updates are cleared. A scope left with the journal in hand, by return or exception,
    // therefore discards its records.
    ~BorrowedVerUpd() { forget(); }

  private:
    // Taken before the journal and kept past its clear: the journal's
    // pending updates are this change's alone meanwhile.
    const PendingUpdatesSender itsSender;
    telk_rmf::RMVerUpd* itsVerUpd = nullptr;
};

// Step 10: the checks of the harvested new nodes against themselves, each
// other and the domain's nodes; dropped nodes leave `targets`, problems go
// into its list.
void checkNewNodes(PeerNodeRccp* rccp, VIZTargetVector* targets, VIZTargetVector* existing) {
    // The index moves on only when the target stays. After a removal the next target is expected
    // at the same index, so advancing would skip it.
    for (unsigned t = 0; t < targets->getNumTargets();) {
        HarvestInfo* target = harvestAt(targets, t);
        if (!target->hasBeenHarvested()) {
            // A node that wasn't harvested has nothing to compare. It leaves without a problem
            // being added here; if it was the last one, the caller fails on the empty vector.
            targets->removeTargetByIndex(t);
            continue;
        }
        const char* version = target->getTelkVersion();
        if (version == nullptr || rccp->isVersionCompat(cvtVersionToNumeric(version)) == 0) {
            // The problem is recorded before the removal because the name is read from the target
            // that is about to go.
            addProblem(targets, target->getName(),
                       pkg_error(32, 71, kDefineWhere, __LINE__, __FILE__, nullptr));
            targets->removeTargetByIndex(t);
            continue;
        }
        PeerDomainRccp::recordOwnDuplicates(target, targets);
        bool dropped = false;
        for (unsigned u = t + 1; u < targets->getNumTargets();) {
            HarvestInfo* other = harvestAt(targets, u);
            const int r = target->compare(other);
            if (r == 1 || r == -1) {
                const int message = r == 1 ? 67 : 68;
                // Of two new nodes that compare as 1 or -1, the one with the lower number stays:
                // with 4 and 6 the second goes, with 7 and 3 the first. The error is filed under
                // the dropped node and names the one that stays. This needs the numbers to be
                // assigned before the check.
                if (target->getNodeNumber() < other->getNodeNumber()) {
                    addProblem(targets, other->getName(),
                               pkg_error(31, message, kDefineWhere, __LINE__, __FILE__, nullptr,
                                         target->getName()));
                    targets->removeTargetByIndex(u);
                    continue;
                }
                addProblem(targets, target->getName(),
                           pkg_error(31, message, kDefineWhere, __LINE__, __FILE__, nullptr,
                                     other->getName()));
                targets->removeTargetByIndex(t);
                dropped = true;
                break;
            }
            if (r >= 100) {
                // Results from 100 up carry the index of the target's interface whose address
                // clashes: 102 means interface 2. Such a clash is recorded as a problem, but
                // neither node is dropped, so with force the node can still be added.
                const NetIfInfo* dup = target->getNetIfInfo(uint32_t(r - 100));
                addProblem(targets, other->getName(),
                           pkg_error(35, 75, kDefineWhere, __LINE__, __FILE__, nullptr,
                                     dup != nullptr ? dup->ipAddress : "", target->getName()));
                break;
            }
            ++u;
        }
        if (dropped) continue;
        // Against the domain's own nodes it is the new node that has to go, whatever its number;
        // `existing` isn't changed by these checks.
        for (unsigned x = 0; x < existing->getNumTargets(); ++x) {
            HarvestInfo* node = harvestAt(existing, x);
            const int r = target->compare(node);
            if (r == 1 || r == -1) {
                addProblem(targets, target->getName(),
                           pkg_error(31, r == 1 ? 67 : 68, kDefineWhere, __LINE__, __FILE__,
                                     nullptr, node->getName()));
                targets->removeTargetByIndex(t);
                dropped = true;
                break;
            }
            if (r >= 100) {
                const NetIfInfo* dup = target->getNetIfInfo(uint32_t(r - 100));
                addProblem(targets, target->getName(),
                           pkg_error(35, 75, kDefineWhere, __LINE__, __FILE__, nullptr,
                                     dup != nullptr ? dup->ipAddress : "", node->getName()));
            }
        }
        if (!dropped) ++t;
    }
}

// Step 9: the domain's interface records sorted into a target per node id,
// named by the node's name in `map`.
void sortExistingNodes(PeerDomainRcp* domain, const NodeIdMap* map, VIZTargetVector* existing) {
    uint64_t version = 0;
    NetIfInfo* records = nullptr;
    domain->getConfigInfo(&version, &records);
    while (records != nullptr) {
        NetIfInfo* record = records;
        records = record->next;
        // The record is cut off from the list before it is handed on. This also lets the handler
        // below free the record and the rest separately, without freeing the rest twice.
        record->next = nullptr;
        auto* node = static_cast<HarvestInfo*>(existing->getTargetByNodeId(record->nodeId));
        if (node == nullptr) {
            // A node missing from the map still gets a target, with an empty name, so that its
            // interfaces take part in the comparison.
            const char* name = PeerNodeRccp::lookupNodeName(map, record->nodeId);
            try {
                node = new HarvestInfo(name != nullptr ? name : "");
                node->setNodeId(record->nodeId);
                existing->addTarget(node);
            } catch (...) {
                // At this point neither the current record nor the remaining ones belong to a
                // target yet, so both have to be freed before the exception goes on.
                freeNetIfInfo(record);
                freeNetIfInfo(records);
                throw;
            }
        }
        node->addNetworkInterface(record);
    }
}

}  // namespace

void PeerNodeRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp,
                                  qv_structured_data_t* options, rm_attribute_value_t* values,
                                  unsigned int count) {
    // Held until the method returns, so the harvest and the seeding of the remote nodes run under
    // it as well.
    ConfigWriteLock lock;
    qv_resource_handle_t zero{};
    const auto answer = [&](const qv_resource_handle_t* handle, cu_error_t* e) {
        // Each way out of the method sends exactly one response through this helper: the zero
        // handle with an error on failure, or a real handle with an optional warning. The error is
        // released once the response call returns.
        resp->defineResourceResponse(const_cast<qv_resource_handle_t*>(handle), e);
        if (e != nullptr) cu_rel_error_1(e);
    };
    if (pCurrentDomain == nullptr || itsResourceTable == nullptr) {
        answer(&zero, pkg_error(6, 12, kDefineWhere, __LINE__, __FILE__, nullptr));
        return;
    }
    AddNodeRequest req;
    if (cu_error_t* e = checkAddNodeRequest(values, count, options, &req)) {
        answer(&zero, e);
        return;
    }
    ReroruVOProvider* provider = itsRmcp != nullptr ? itsRmcp->getGroupProvider() : nullptr;
    // Checked before any number is planned or any node is contacted, so a refusal at this point
    // leaves nothing to undo.
    if (!haveQuorum(provider, 0)) {
        answer(&zero, pkg_error(33, 72, kDefineWhere, __LINE__, __FILE__, nullptr));
        return;
    }
    char* locale = nullptr;
    if (resp->getClientLocale(RM_LOCALE_CATEGORY, LC_MESSAGES, &locale) != 0) locale = nullptr;
    const uint32_t further = req.names != nullptr ? req.names->element_count : 0;
    if (pTrace != nullptr)
        pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "add of %s and %u more nodes begins",
                                req.name, unsigned(further));

    VIZTargetVector targets(further + 1);
    VIZTargetVector existing;
    NodeIdMapOwner map;
    NetIfInfo* newInterfaces = nullptr;
    BorrowedVerUpd journal;
    PeerDomainRcp* domain = nullptr;
    // Tells the handler whether the update may already have reached the domain. Before that the
    // new nodes can be cleaned up; afterwards they may be members.
    bool sent = false;
    qv_resource_handle_t first{};
    try {
        domain = onlineDomain();
        // The named node is target 0 and the further nodes follow in the order of the options,
        // which keeps names and numbers paired.
        auto* head = new HarvestInfo(req.name);
        targets.addTarget(head);
        head->setNodeNumber(req.number);
        for (uint32_t i = 0; i < further; ++i) {
            auto* target = new HarvestInfo(req.names->elements[i].ptr_char);
            targets.addTarget(target);
            target->setNodeNumber(req.numbers != nullptr ? req.numbers->elements[i].val_uint32 : 0);
        }
        assignNewNodeNumbers(journal.take(), &targets);

        // Neither the key query nor the harvest needs the journal.
        journal.giveBack();
        pPeerDomainRccp->prepTargets(&targets, int(req.force));
        pPeerDomainRccp->harvestRemoteNodes(domain->getName(), domain->getResourceHandle(),
                                            domain->getTSPort(), domain->getGSPort(),
                                            domain->getVIZPort(), &targets);
        if (pTrace != nullptr)
            pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "add of %s harvested", req.name);

        telk_rmf::RMVerUpd* verUpd = journal.take();
        // The map is read again because the journal was out of our hands during the harvest. The
        // target count passed along is an upper bound for the entries inserted below, since
        // checkNewNodes only takes targets away.
        getNodeIdMap(verUpd->getTree(), targets.getNumTargets(), &map.map, 1);
        sortExistingNodes(domain, map.map, &existing);
        checkNewNodes(this, &targets, &existing);
        // Without force a single problem fails the whole define. With force the remaining nodes
        // are added and the problems stay in the list, to be returned as a warning at the end;
        // with no node left, force doesn't help.
        if ((targets.getNumErrors() != 0 && req.force == 0) || targets.getNumTargets() == 0)
            CFDException(kDefineWhere, __LINE__, __FILE__, compositeOf(&targets, 7, 77, locale));
        if (pTrace != nullptr)
            pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "add of %s checked", req.name);

        // `tail` points at the link to be filled next, so the interfaces of all targets are
        // chained in order without walking the list.
        NetIfInfo** tail = &newInterfaces;
        for (unsigned t = 0; t < targets.getNumTargets(); ++t) {
            HarvestInfo* target = harvestAt(&targets, t);
            addNode(verUpd, target->getName(), target->getResourceHandle(), target->getNodeId(),
                    target->getNodeNumber(), target->getTelkVersion(), target->getPublicKey(),
                    target->getNodeNames());
            // The map must contain the new nodes before updateTopologyConfig gets it, as it is the
            // node list the new topology is made from.
            insNodeIdMapEntry(map.map, target->getNodeId(), target->getNodeNumber(), nullptr);
            for (uint32_t i = 0; i < target->getNumNetworkInterfaces(); ++i) {
                // The record leaves its target and belongs to `newInterfaces` from here on, which
                // the handler frees on failure.
                NetIfInfo* record = target->getAndForgetNetIfInfo(i);
                if (record == nullptr) continue;
                *tail = record;
                tail = &record->next;
            }
        }
        // The handle is copied for the answer. It is that of the first target left, which can be
        // one of the further nodes if force let the named one be dropped.
        first = *harvestAt(&targets, 0)->getResourceHandle();
        // Takes over the new interfaces.
        NetIfInfo* changes = newInterfaces;
        // Cleared before the call, so that an exception from it doesn't make the handler free
        // interfaces that were already handed over.
        newInterfaces = nullptr;
        PeerDomainRccp::updateTopologyConfig(
            verUpd, domain->getName(), domain->getIdText(), int(itsRmcp->getNodeNumber()),
            domain->getTopologyPort(), map.map, verUpd->getTree(), &changes, nullptr, nullptr);
        freeNodeIdMap(map.map);
        map.map = nullptr;
        // The protocol takes the journal on every node, this one included,
        // to apply and commit the update.
        journal.giveBack();
        // Set before the send, not after it: once the send has begun, a failure no longer proves
        // that no node applied the update, and the new nodes must then keep their configuration.
        sent = true;
        sendDomainUpdates(UpdateConfigRequest_WithTopology);
        if (pTrace != nullptr)
            pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "add of %s committed", req.name);
    } catch (std::exception& ex) {
        // The error is mapped first, so the answer reports the original failure. An exception from
        // the cleanup below is only traced.
        cu_error_t* e = mapped(ex);
        freeNetIfInfo(newInterfaces);
        journal.forget();
        if (!sent && domain != nullptr && targets.getNumTargets() != 0 && ReroruVODebug == 0) {
            try {
                pPeerDomainRccp->removeConfigRemoteNodes(domain->getName(),
                                                         domain->getResourceHandle(), &targets);
            } catch (std::exception& again) {
                if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, again.what());
            }
        }
        answer(&zero, e);
        return;
    }

    // The nodes belong to the domain now, whatever becomes of their seeding:
    // a node left unseeded is named in the answer's warning and gets the
    // configuration when it is started (StartNode seeds a node that does
    // not know the domain).
    try {
        RemoteDomain* remote = domain->getRemoteDomain();
        void* image = nullptr;
        uint32_t length = 0;
        // The image has to go back to `remote` on both ways out, so the inner try releases it
        // before passing an exception on.
        remote->buildConfig(&image, &length);
        try {
            const char* active = domain->getTelkActiveVersion();
            pPeerDomainRccp->initConfigRemoteNodes(
                domain->getName(), domain->getResourceHandle(), active != nullptr ? active : "",
                domain->getMixedVersions(), domain->getTSPort(), domain->getGSPort(),
                domain->getVIZPort(), image, length, &targets);
        } catch (...) {
            remote->releaseBlock(image);
            throw;
        }
        remote->releaseBlock(image);
    } catch (std::exception& ex) {
        // One exception can leave several nodes unseeded. Each gets its own freshly mapped error,
        // as addProblem releases the one it is given.
        for (unsigned t = 0; t < targets.getNumTargets(); ++t)
            if (!harvestAt(&targets, t)->hasBeenSeeded())
                addProblem(&targets, harvestAt(&targets, t)->getName(), mapped(ex));
    }
    for (unsigned t = 0; t < targets.getNumTargets(); ++t)
        if (pTrace != nullptr)
            pTrace->recordFmtString(
                kCfdInfo, 1, kTrcText, "node %s number %u %s", harvestAt(&targets, t)->getName(),
                unsigned(harvestAt(&targets, t)->getNodeNumber()),
                harvestAt(&targets, t)->hasBeenSeeded() ? "seeded" : "not seeded");
    cu_error_t* warning = nullptr;
    // The list holds the seeding problems and those that force let pass in the checks. The define
    // still succeeds: the answer carries a real handle next to the warning.
    if (targets.getNumErrors() != 0) {
        warning = compositeOf(&targets, 0x200, 74, locale);
        targets.emptyList();
    }
    answer(&first, warning);
    if (pTrace != nullptr)
        pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "add of %s answered", req.name);
}

// ---------------------------------------------------------------- undefine

void PeerNodeRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                     qv_structured_data_t* options, qv_resource_handle_t* handles,
                                     unsigned int count) {
    ConfigWriteLock lock;
    // Each handle gets one response, sent as soon as its outcome is known. These flags keep the
    // handler at the end from answering a handle twice.
    std::vector<bool> answered(count, false);
    const auto answer = [&](unsigned i, cu_error_t* e) {
        resp->undefineResourcesResponse(&handles[i], e);
        if (e != nullptr) cu_rel_error_1(e);
        answered[i] = true;
    };
    const auto answerAll = [&](int code, int message) {
        // Builds a new error for each handle, because `answer` releases the one it sends.
        for (unsigned i = 0; i < count; ++i)
            answer(i, pkg_error(code, message, kUndefineWhere, __LINE__, __FILE__, nullptr));
        resp->responseComplete();
    };
    if (pCurrentDomain == nullptr || itsResourceTable == nullptr) return answerAll(6, 12);
    uint32_t force = 0;
    if (options != nullptr && options->element_count != 0) {
        // The only option accepted is a single number, 0 or 1; anything else refuses all handles
        // before the journal is taken.
        if (options->element_count != 1 || options->elements[0].data_type != QV_UINT32 ||
            options->elements[0].value.val_uint32 > 1)
            return answerAll(30, 64);
        force = options->elements[0].value.val_uint32;
    }

    VIZTargetVector removal(count);
    std::vector<unsigned> removed;  // the handle index of each removal target
    NetIfInfo* removals = nullptr;
    NodeIdMapOwner map;
    BorrowedVerUpd journal;
    try {
        PeerDomainRcp* domain = onlineDomain();
        telk_rmf::RMVerUpd* verUpd = journal.take();
        getNodeIdMap(itsTree, 0, &map.map, 0);
        for (unsigned i = 0; i < count; ++i) {
            // An unknown handle or a node in another state is answered at once and skipped, while
            // the remaining handles go on.
            auto* node = dynamic_cast<PeerNodeRcp*>(findRcpByHandle(&handles[i]));
            if (node == nullptr) {
                answer(i, frameworkError(0x10008));
                continue;
            }
            if (node->getOpState() != 2) {
                answer(i, pkg_error(16, 26, kUndefineWhere, __LINE__, __FILE__, nullptr,
                                    node->getName()));
                continue;
            }
            NetIfInfo* interfaces = nullptr;
            HarvestInfo* target = nullptr;
            // A try of its own for each node keeps a failure local: this handle is answered with
            // the error and the loop continues.
            try {
                char selection[64];
                buildNodeIdSelectString(selection, sizeof selection, node->getNodeId());
                getNetIfInfo(&interfaces, itsTree, selection);
                target = new HarvestInfo(node->getName());
                target->setNodeId(node->getNodeId());
                target->setResourceHandle(&handles[i]);
                // Marked as seeded up front, so that a mark found cleared after
                // removeConfigRemoteNodes tells that the node gave up its configuration.
                target->hasBeenSeeded(1);
                for (const NetIfInfo* n = interfaces; n != nullptr; n = n->next) {
                    const int position = mapIpAddrType(n);
                    if (position != kAddrNone && n->ipAddress != nullptr)
                        target->addIpAddr(n->ipAddress, position);
                }
                removal.addTarget(target);
                // The vector owns the target from here on. Clearing the pointer keeps the
                // handler's `delete` from destroying it a second time; before this point that
                // `delete` is what frees it.
                target = nullptr;
                removed.push_back(i);
                removeNode(verUpd, &handles[i]);
                rmNodeIdMapEntry(map.map, node->getNodeId());
                addNetIfRemovalList(interfaces, &removals);
            } catch (std::exception& ex) {
                delete target;
                // The last entry equals i only if this node had already been put in both lists. It
                // is then taken out of both, so that they stay in step and the handle isn't
                // reported as removed later.
                if (!removed.empty() && removed.back() == i) {
                    removal.removeTargetByNodeId(node->getNodeId());
                    removed.pop_back();
                }
                freeNetIfInfo(interfaces);
                answer(i, mapped(ex));
            }
        }
        if (!removed.empty()) {
            ReroruVOProvider* provider = itsRmcp != nullptr ? itsRmcp->getGroupProvider() : nullptr;
            // This test comes before any node is contacted, so failing here changes nothing. A
            // state of 0 is looked at only after the removal, because it then depends on what the
            // nodes did.
            if (force == 0 && getMembershipState(provider) == -1)
                CFDException(kUndefineWhere, __LINE__, __FILE__, 33, 72);
            pPeerDomainRccp->removeConfigRemoteNodes(domain->getName(), domain->getResourceHandle(),
                                                     &removal);
            if (force == 0 && getMembershipState(provider) == 0) {
                // Nothing changed anywhere unless a removed node gave its
                // configuration up.
                bool changed = false;
                for (unsigned t = 0; t < removal.getNumTargets() && !changed; ++t) {
                    HarvestInfo* target = harvestAt(&removal, t);
                    changed = target->isEnabled() != 0 && !target->hasBeenSeeded();
                }
                if (!changed) CFDException(kUndefineWhere, __LINE__, __FILE__, 33, 72);
            }
            NetIfInfo* changes = removals;
            // The removed interfaces are handed over, so the pointer is cleared to keep the free
            // at the end of the method from touching them again.
            removals = nullptr;
            PeerDomainRccp::updateTopologyConfig(
                verUpd, domain->getName(), domain->getIdText(), int(itsRmcp->getNodeNumber()),
                domain->getTopologyPort(), map.map, itsTree, &changes, nullptr, nullptr);
            freeNodeIdMap(map.map);
            map.map = nullptr;
            // As in the define, the journal is released before the send, which takes it on every
            // node including this one.
            journal.giveBack();
            sendDomainUpdates(UpdateConfigRequest_WithTopology);
            // Success is reported only after the domain update was sent. If the send throws, these
            // handles are still unanswered and get the error instead.
            for (unsigned i : removed) answer(i, nullptr);
        }
    } catch (std::exception& ex) {
        cu_error_t* e = mapped(ex);
        // One error is shared by all handles still open, so the responses are sent directly rather
        // than through `answer`, which would release it after the first. It is released once,
        // after the loop.
        for (unsigned i = 0; i < count; ++i)
            if (!answered[i]) resp->undefineResourcesResponse(&handles[i], e);
        cu_rel_error_1(e);
    }
    // Frees the interfaces collected when a failure came before they were handed over.
    freeNetIfInfo(removals);
    // Reached on success and after a handled failure alike, once every handle has its response;
    // answerAll ends the early refusals the same way.
    resp->responseComplete();
}
