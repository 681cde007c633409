// The topology update of a domain: the merge of interface and group
// changes, the fit of interfaces into communication groups, the
// topology-services input files and the machine-list builder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CGList.h"
#include "CurrentDomain.h"
#include "TopologyConfig.h"
#include "cfd_errors.h"
#include "cfd_files.h"
#include "cfd_messages.h"
#include "cfd_utils.h"
#include "rmf/RMErrors.h"
#include "rmf/RMVerUpd.h"
#include "telk_base/CCommand.h"

namespace {

// Error id of a value that cannot be written.
constexpr int kBadValueError = 0x1000f;
// The topology files are read by the services of every node.
constexpr mode_t kTopologyFileMode = 0644;
// A domain's id names directories: the limit of the domain files.
constexpr size_t kIdLimit = 62;

constexpr uint32_t kIfRemoved = 2;
constexpr uint32_t kIfChanged = 4;
constexpr uint32_t kIfGroupSet = 8;
constexpr uint32_t kCGNew = 1;
constexpr uint32_t kCGRemoved = 2;
constexpr uint32_t kCGChanged = 4;
constexpr uint32_t kCGInUse = 8;

bool hasText(const char* text) { return text != nullptr && text[0] != '\0'; }
bool heartbeats(const NetIfInfo* n) { return (n->heartbeatActive & 1u) != 0; }
bool removed(const NetIfInfo* n) { return (n->changeFlags & kIfRemoved) != 0; }

// Frees the chains it holds when an exception passes.
struct ListGuard {
    NetIfInfo** interfaces;
    CGInfo** groups;
    ~ListGuard() {
        if (interfaces) {
            freeNetIfInfo(*interfaces);
            *interfaces = nullptr;
        }
        if (groups) {
            freeCGInfo(*groups);
            *groups = nullptr;
        }
    }
    void release() { interfaces = nullptr, groups = nullptr; }
};

// A chain as a vector and back (records of either kind).
template <typename Record>
std::vector<Record*> toVector(Record* chain) {
    std::vector<Record*> v;
    for (Record* r = chain; r != nullptr; r = r->next) v.push_back(r);
    return v;
}
template <typename Record>
Record* toChain(const std::vector<Record*>& v) {
    Record* head = nullptr;
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
        (*it)->next = head;
        head = *it;
    }
    return head;
}

void clearGroup(NetIfInfo* n) {
    std::free(n->commGroup);
    n->commGroup = nullptr;
}

// The number N of a name "CG" followed by decimal digits only (at least one
// for a number), -1 for other names.
bool isAutomaticName(const char* name) {
    if (name == nullptr || std::strncmp(name, "CG", 2) != 0) return false;
    for (const char* p = name + 2; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}
long long automaticNumber(const char* name) {
    if (!isAutomaticName(name) || name[2] == '\0') return -1;
    long long n = 0;
    for (const char* p = name + 2; *p != '\0'; ++p) {
        n = n * 10 + (*p - '0');
        if (n > INT_MAX) return INT_MAX;
    }
    return n;
}

// A change list taken apart: each record is taken by the first record of
// the list it changes (matched by key, earliest change first); the records
// left are those that matched none.  Only its construction allocates.
template <typename Record>
class ChangeList {
  public:
    template <typename Key>
    ChangeList(Record* chain, Key keyOf) : itsPending(toVector(chain)) {
        for (size_t i = 0; i < itsPending.size(); ++i)
            itsByKey[keyOf(itsPending[i])].indexes.push_back(i);
    }
    // The records leave their chain: from here on the caller owns them
    // through this list.  Nothing after this may fail.
    void detach() {
        for (Record* r : itsPending) r->next = nullptr;
    }
    size_t size() const { return itsPending.size(); }
    Record* take(const std::string& key) {
        auto it = itsByKey.find(key);
        if (it == itsByKey.end() || it->second.next == it->second.indexes.size()) return nullptr;
        const size_t index = it->second.indexes[it->second.next++];
        Record* r = itsPending[index];
        itsPending[index] = nullptr;
        return r;
    }
    // The records no one took, in their order.
    void appendLeft(std::vector<Record*>& to) const {
        for (Record* r : itsPending)
            if (r != nullptr) to.push_back(r);
    }

  private:
    struct Matches {
        std::vector<size_t> indexes;
        size_t next = 0;
    };
    std::vector<Record*> itsPending;
    std::unordered_map<std::string, Matches> itsByKey;
};

std::string nameKey(const CGInfo* g) { return g->name != nullptr ? g->name : ""; }

// Hands each record of `list` the first change of its key (`merge` takes
// the record and the change, and frees the change) and appends the changes
// that matched none.  Everything that can fail is allocated before the
// first change changes hands.
template <typename Record, typename Key, typename Merge>
void mergeChanges(std::vector<Record*>& list, Record* changes, Key keyOf, Merge merge) {
    std::vector<std::string> keys;
    keys.reserve(list.size());
    for (Record* r : list) keys.push_back(keyOf(r));
    ChangeList<Record> pending(changes, keyOf);
    list.reserve(list.size() + pending.size());
    pending.detach();
    for (size_t k = 0; k < keys.size(); ++k)
        if (Record* change = pending.take(keys[k])) merge(list[k], change);
    pending.appendLeft(list);
}

// Step 2: the interface changes merged into the current records; the
// records that matched none follow the current ones.  Everything that can
// fail is allocated before the first record changes hands.
std::vector<NetIfInfo*> mergeInterfaceChanges(NetIfInfo* current, NetIfInfo* changes) {
    auto keyOf = [](const NetIfInfo* n) {
        std::string key(reinterpret_cast<const char*>(&n->nodeId), sizeof n->nodeId);
        return key.append(n->name != nullptr ? n->name : "");
    };
    std::vector<NetIfInfo*> list = toVector(current);
    mergeChanges(list, changes, keyOf, [](NetIfInfo* cur, NetIfInfo* change) {
        if ((change->changeFlags & kIfRemoved) != 0) {
            cur->changeFlags |= kIfRemoved;
        } else {
            cur->changeFlags |= kIfChanged;
            std::swap(cur->ipAddress, change->ipAddress);
            std::swap(cur->subnetMask, change->subnetMask);
            std::swap(cur->subnet, change->subnet);
            std::swap(cur->dstAddress, change->dstAddress);
            std::swap(cur->deviceName, change->deviceName);
            if ((change->changeFlags & kIfGroupSet) != 0) {
                std::swap(cur->commGroup, change->commGroup);
                cur->changeFlags |= kIfGroupSet;
            }
            cur->heartbeatActive = change->heartbeatActive;
            cur->deviceSubType = change->deviceSubType;
            cur->logicalId = change->logicalId;
            cur->networkId = change->networkId;
        }
        freeNetIfInfo(change);
    });
    return list;
}

// The groups by name (the first of a name, as findCGByName finds it), so
// that finding an interface's group does not walk the chain.
class GroupIndex {
  public:
    explicit GroupIndex(CGInfo* groups) {
        for (CGInfo* g = groups; g != nullptr; g = g->next)
            if (hasText(g->name)) itsGroups.emplace(g->name, g);
    }
    CGInfo* find(const char* name) const {
        if (!hasText(name)) return nullptr;
        auto it = itsGroups.find(name);
        return it == itsGroups.end() ? nullptr : it->second;
    }
    // addNetIfToCGList over the index.
    void join(NetIfInfo* n) const {
        if (CGInfo* g = find(n->commGroup)) addNetIfToCG(g, n);
    }

  private:
    std::unordered_map<std::string, CGInfo*> itsGroups;
};

// Step 2, second half: the current interfaces join their groups (those
// that do not heartbeat keep theirs in use).  A changed interface whose
// group the change did not set is looked at in step 3.
void joinCurrentGroups(const std::vector<NetIfInfo*>& list, size_t currentCount,
                       const GroupIndex& groups) {
    for (size_t i = 0; i < currentCount; ++i) {
        NetIfInfo* cur = list[i];
        if (removed(cur)) continue;
        if (!heartbeats(cur)) {
            if (CGInfo* g = groups.find(cur->commGroup)) g->changeFlags |= kCGInUse;
        } else if ((cur->changeFlags & kIfChanged) == 0 || (cur->changeFlags & kIfGroupSet) != 0) {
            groups.join(cur);
        }
    }
}

// Step 3 for one interface whose group was not set by the change: it stays
// in its group when it still fits there.
void recheckGroup(NetIfInfo* n, const GroupIndex& groups) {
    CGInfo* g = groups.find(n->commGroup);
    if (g == nullptr || (getNumNetIfInCGList(g) > 0 && matchNetIfToCGList(g, n) != 1))
        clearGroup(n);
    else
        addNetIfToCG(g, n);
}

// Step 3, and the new records that name a group.  Returns the unassigned
// interfaces, which move to the front of the list (keeping their order).
std::vector<NetIfInfo*> checkChangedInterfaces(std::vector<NetIfInfo*>& list, size_t currentCount,
                                               const GroupIndex& groups) {
    for (size_t i = 0; i < list.size(); ++i) {
        NetIfInfo* n = list[i];
        if (removed(n) || !hasText(n->commGroup)) continue;
        const bool isNew = i >= currentCount;
        if (!heartbeats(n)) {
            // A new record that does not heartbeat still keeps its group.
            if (isNew)
                if (CGInfo* g = groups.find(n->commGroup)) g->changeFlags |= kCGInUse;
            continue;
        }
        if (isNew) {
            if ((n->changeFlags & kIfGroupSet) != 0)
                groups.join(n);
            else
                recheckGroup(n, groups);
        } else if ((n->changeFlags & kIfChanged) != 0 && (n->changeFlags & kIfGroupSet) == 0) {
            recheckGroup(n, groups);
        }
    }
    std::vector<NetIfInfo*> unassigned, rest;
    for (NetIfInfo* n : list)
        (!removed(n) && heartbeats(n) && !hasText(n->commGroup) ? unassigned : rest).push_back(n);
    list = unassigned;
    list.insert(list.end(), rest.begin(), rest.end());
    return unassigned;
}

// Step 4: bit 30 on every interface whose address another one has too.
void markDuplicates(const std::vector<NetIfInfo*>& list) {
    std::unordered_map<std::string, uint32_t> uses;
    for (const NetIfInfo* n : list)
        if (!removed(n) && hasText(n->ipAddress)) ++uses[n->ipAddress];
    for (NetIfInfo* n : list) {
        const bool duplicate = !removed(n) && hasText(n->ipAddress) && uses[n->ipAddress] > 1;
        const bool marked = (n->heartbeatActive & kHbExcludedDuplicate) != 0;
        if (duplicate == marked) continue;
        n->heartbeatActive ^= kHbExcludedDuplicate;
        if (n->changeFlags == 0) n->changeFlags = kIfChanged;
    }
}

void assignTo(NetIfInfo* n, CGInfo* g) {
    char* name = ::strdup(g->name);
    if (name == nullptr)
        throw telk_rmf::RMOperError("updateTopologyConfig", __LINE__, __FILE__, "strdup", ENOMEM);
    std::free(n->commGroup);
    n->commGroup = name;
    // The assignment is recorded with the interface.
    if (n->changeFlags == 0) n->changeFlags = kIfChanged;
    addNetIfToCG(g, n);
}

// What matchNetIfToCGList looks at of each group (its members' nodes and
// the subnets of those that are not point-to-point), kept as the groups
// grow, so that a fit costs no walk over the members.
class FitIndex {
  public:
    explicit FitIndex(const std::vector<CGInfo*>& groups) {
        for (CGInfo* g : groups)
            for (uint32_t i = 0; i < getNumNetIfInCGList(g); ++i) note(g, getNetIfFromCGList(g, i));
    }
    // matchNetIfToCGList(g, n).
    int match(const CGInfo* g, const NetIfInfo* n) const {
        if (getNumNetIfInCGList(g) == 0 || n->variety == kVarietyPointToPoint)
            return matchNetIfToCGList(g, n);
        auto it = itsGroups.find(g);
        if (it == itsGroups.end()) return matchNetIfToCGList(g, n);
        if (it->second.nodes.count(n->nodeId) != 0) return -1;
        return hasText(n->subnet) && it->second.subnets.count(n->subnet) != 0 ? 1 : 0;
    }
    void note(const CGInfo* g, const NetIfInfo* member) {
        Sets& sets = itsGroups[g];
        sets.nodes.insert(member->nodeId);
        if (member->variety != kVarietyPointToPoint && hasText(member->subnet))
            sets.subnets.insert(member->subnet);
    }

  private:
    struct Sets {
        std::unordered_set<uint64_t> nodes;
        std::unordered_set<std::string> subnets;
    };
    std::unordered_map<const CGInfo*, Sets> itsGroups;
};

// Step 5: every unassigned interface into the first group it fits, a new
// group for the first of each pass that fits none.  Returns the first group
// made (none when none was made); new groups are appended to `groups`.
CGInfo* assignInterfaces(std::vector<NetIfInfo*> unassigned, std::vector<CGInfo*>& groups) {
    if (unassigned.empty()) return nullptr;
    long long largest = 0;
    for (CGInfo* g : groups) largest = std::max(largest, automaticNumber(g->name));
    FitIndex index(groups);
    auto assign = [&index](NetIfInfo* n, CGInfo* g) {
        assignTo(n, g);
        index.note(g, n);
    };
    CGInfo* firstMade = nullptr;
    size_t searchStart = 0;
    while (!unassigned.empty()) {
        std::vector<NetIfInfo*> left;
        CGInfo* made = nullptr;
        // The groups made in this pass are looked at from where they are.
        for (NetIfInfo* n : unassigned) {
            if ((n->heartbeatActive & kHbExcludedDuplicate) != 0 || !hasText(n->ipAddress))
                continue;  // given up: stays without a group
            CGInfo* fit = nullptr;
            for (size_t i = searchStart; i < groups.size() && fit == nullptr; ++i)
                if (index.match(groups[i], n) == 1) fit = groups[i];
            if (fit != nullptr) {
                assign(n, fit);
            } else if (made == nullptr) {
                if (largest >= INT_MAX)
                    throw telk_rmf::RMOperError("updateTopologyConfig", __LINE__, __FILE__,
                                                "CG number", ERANGE);
                char name[24];
                std::snprintf(name, sizeof name, "CG%lld", ++largest);
                made = allocCGInfo(name, kCGNew, nullptr, kCGDefaultSensitivity, kCGDefaultPeriod,
                                   1, 1, nullptr, nullptr, kCGDefaultPriority);
                try {
                    groups.push_back(made);
                } catch (...) {
                    freeCGInfo(made);
                    throw;
                }
                if (firstMade == nullptr) firstMade = made;
                assign(n, made);
            } else {
                left.push_back(n);
            }
        }
        if (made != nullptr) searchStart = groups.size() - 1;
        unassigned.swap(left);
    }
    return firstMade;
}

// Step 6: a group made here that shares no node with an older group and
// reaches it joins it.
template <typename Sync>
void mergeNewGroups(std::vector<CGInfo*>& groups, CGInfo* firstMade, NetIfInfo* interfaces,
                    TopologySteps& steps, Sync& sync) {
    if (firstMade == nullptr) return;
    size_t i = std::find(groups.begin(), groups.end(), firstMade) - groups.begin();
    while (i < groups.size()) {
        CGInfo* made = groups[i];
        CGInfo* into = nullptr;
        for (size_t j = 0; j < i && into == nullptr; ++j)
            if (computeNodeIntersection(made, groups[j]) == 0 &&
                steps.connectivityTest(made, groups[j], interfaces) == 1)
                into = groups[j];
        if (into == nullptr) {
            ++i;
            continue;
        }
        for (uint32_t k = 0; k < getNumNetIfInCGList(made); ++k)
            assignTo(getNetIfFromCGList(made, k), into);
        groups.erase(groups.begin() + i);
        sync();
        made->next = nullptr;
        freeCGInfo(made);
    }
}

// Step 8: the group changes merged; changes of no group follow.
void mergeGroupChanges(std::vector<CGInfo*>& groups, CGInfo* changes) {
    mergeChanges(groups, changes, nameKey, [](CGInfo* g, CGInfo* change) {
        if ((change->changeFlags & kCGRemoved) != 0) {
            g->changeFlags = kCGRemoved;
        } else {
            g->changeFlags |= kCGChanged;
            g->sensitivity = change->sensitivity;
            g->period = change->period;
            g->useBroadcast = change->useBroadcast;
            g->useSourceRouting = change->useSourceRouting;
            g->priority = change->priority;
            std::swap(g->nimPathName, change->nimPathName);
            std::swap(g->nimParameters, change->nimParameters);
        }
        freeCGInfo(change);
    });
}

// Step 9: automatic groups left without members and unused go.
void dropEmptyAutomaticGroups(std::vector<CGInfo*>& groups) {
    std::vector<CGInfo*> kept;
    for (CGInfo* g : groups) {
        if ((g->changeFlags & (kCGRemoved | kCGInUse)) == 0 && getNumNetIfInCGList(g) == 0 &&
            isAutomaticName(g->name)) {
            if ((g->changeFlags & kCGNew) != 0) {
                g->next = nullptr;
                freeCGInfo(g);
                continue;
            }
            g->changeFlags = kCGRemoved;
        }
        kept.push_back(g);
    }
    groups.swap(kept);
}

[[noreturn]] void badValue(const char* attribute) {
    CFDException("updateTopologyConfig", __LINE__, __FILE__, kBadValueError, kMsgTopologyBadValue,
                 attribute);
}

// Texts that go into a file line: no control characters (blanks allowed).
bool isLineText(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        if (*p < 0x20 || *p == 0x7f) return false;
    return true;
}
bool isBlank(const char* text) { return std::strspn(text, " ") == std::strlen(text); }
// Interface names as the kernel takes them (alias labels "eth0:1" as the
// interface list gives them).
bool isInterfaceName(const char* text) {
    const size_t n = std::strlen(text);
    if (n == 0 || n > 15 || std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0)
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        if (*p <= 0x20 || *p == 0x7f || *p == '/') return false;
    return true;
}
// A domain's id in text form names its directory and goes into the
// builder's command line: the characters of resource id texts (letters,
// digits, '+', '_') and those of other kinds of cluster ids ('-', '.'),
// not "." or "..".
void checkId(const char* id) {
    bool valid = id != nullptr && id[0] != '\0' && std::strlen(id) <= kIdLimit &&
                 std::strcmp(id, ".") != 0 && std::strcmp(id, "..") != 0;
    for (const char* p = id; valid && *p != '\0'; ++p)
        valid = std::isalnum(static_cast<unsigned char>(*p)) || std::strchr("+_-.", *p) != nullptr;
    if (!valid) badValue("ResourceHandle");
}

// Names in the order the topology update numbers its groups: runs of
// digits compare as numbers ("CG2" before "CG10"), the rest byte by byte;
// names that differ only in leading zeros fall back to the plain bytes.
int compareNames(const char* a, const char* b) {
    a = a != nullptr ? a : "";
    b = b != nullptr ? b : "";
    const char* p = a;
    const char* q = b;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (*p != '\0' && *q != '\0') {
        if (digit(*p) && digit(*q)) {
            while (*p == '0') ++p;
            while (*q == '0') ++q;
            const char* endP = p;
            const char* endQ = q;
            while (digit(*endP)) ++endP;
            while (digit(*endQ)) ++endQ;
            if (endP - p != endQ - q) return endP - p < endQ - q ? -1 : 1;
            for (; p != endP; ++p, ++q)
                if (*p != *q) return *p < *q ? -1 : 1;
            continue;
        }
        if (*p != *q)
            return static_cast<unsigned char>(*p) < static_cast<unsigned char>(*q) ? -1 : 1;
        ++p;
        ++q;
    }
    if (*p != *q) return *p == '\0' ? -1 : 1;
    return std::strcmp(a, b);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) throw telk_rmf::RMOperError("format", __LINE__, __FILE__, "vsnprintf", EINVAL);
    if (n < int(sizeof small)) return std::string(small, n);
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(n);
    return big;
}

// The builder's run, its error output kept.
class BuilderCommand : public telk_base::CCommand {
  public:
    // The runner's read buffer.
    BuilderCommand() : CCommand(1024) {}
    // The capture writes into this object: a run cut short by an
    // exception ends before the object does.
    ~BuilderCommand() {
        killCommand();
        waitCompletion(nullptr);
    }
    void outputCapture(char*, int, char* err, int errLength) override {
        if (err == nullptr || errLength <= 0 || error.size() >= kBuilderErrorLimit) return;
        error.append(err, std::min<size_t>(errLength, kBuilderErrorLimit - error.size()));
    }
    std::string error;
};

}  // namespace

TopologySteps::~TopologySteps() = default;

int TopologySteps::connectivityTest(CGInfo*, CGInfo*, NetIfInfo*) { return 0; }

void mergeTopology(NetIfInfo** interfaces, CGInfo** groupList, NetIfInfo* interfaceChanges,
                   CGInfo* groupChanges, TopologySteps& steps) {
    ListGuard guard{interfaces, groupList};
    // The changes are freed on their own until they are merged.
    ListGuard changeGuard{&interfaceChanges, &groupChanges};
    size_t currentCount = 0;
    for (NetIfInfo* n = *interfaces; n != nullptr; n = n->next) ++currentCount;

    std::vector<NetIfInfo*> list = mergeInterfaceChanges(*interfaces, interfaceChanges);
    interfaceChanges = nullptr;
    *interfaces = toChain(list);
    std::vector<CGInfo*> groups = toVector(*groupList);
    // The chains follow the vectors after every step, so that the guard
    // frees whole chains whatever step fails.
    auto sync = [&] {
        *interfaces = toChain(list);
        *groupList = toChain(groups);
    };

    const GroupIndex index(*groupList);
    joinCurrentGroups(list, currentCount, index);
    std::vector<NetIfInfo*> unassigned = checkChangedInterfaces(list, currentCount, index);
    sync();
    markDuplicates(list);

    CGInfo* firstMade = nullptr;
    try {
        firstMade = assignInterfaces(std::move(unassigned), groups);
    } catch (...) {
        sync();
        throw;
    }
    sync();
    mergeNewGroups(groups, firstMade, *interfaces, steps, sync);

    checkCGsForPartition(*groupList, *interfaces);
    for (CGInfo* g : groups) g->changeFlags &= ~kCGReachedMark;

    mergeGroupChanges(groups, groupChanges);
    groupChanges = nullptr;
    sync();
    dropEmptyAutomaticGroups(groups);
    sync();
    guard.release();
}

std::string clusterInfoText(const TopologyDomain& domain) {
    if (!isValidName(NameKind::Domain, domain.name)) badValue("Name");
    checkId(domain.id);
    return format("CLUSTER_NAME %s\nCLUSTER_ID %s\nNODE_NUMBER %d\n", domain.name, domain.id,
                  domain.localNodeNumber);
}

std::string hatsInfoText(const TopologyDomain& domain) {
    std::string text = format("REALM CLUSTER\nENVIRONMENT cfgmgr\nPORT %d\nFIXED_PRI %d\nPIN",
                              domain.tsPort, domain.tsFixedPriority);
    const uint32_t pin = domain.tsPinnedRegions;
    if ((pin & 7u) == 0) text += " DEFAULT";
    if (pin & 1u) text += " TEXT";
    if (pin & 2u) text += " DATA";
    if (pin & 4u) text += " STACK";
    text += format("\nLOGFILELEN %d\n", domain.tsLogSize);
    return text;
}

std::string topologyInfoText(const CGInfo* groups, TopologySteps& steps) {
    std::vector<const CGInfo*> order;
    for (const CGInfo* g = groups; g != nullptr; g = g->next)
        if ((g->changeFlags & kCGRemoved) == 0 && hasValidNetIfInCG(g)) order.push_back(g);
    // The groups come from the domain's table, whose rows follow their
    // resource handles: every update of the same configuration writes the
    // same file only when the order is the groups' own, by Priority and
    // then by name (the order in which the update makes CG1, CG2, ...).
    // Topology services number the networks in this order.
    std::stable_sort(order.begin(), order.end(), [](const CGInfo* a, const CGInfo* b) {
        if (a->priority != b->priority) return a->priority < b->priority;
        return compareNames(a->name, b->name) < 0;
    });
    std::string text;
    for (const CGInfo* g : order) {
        if (!isValidName(NameKind::Group, g->name)) badValue("Name");
        const char* path = g->nimPathName != nullptr ? g->nimPathName : "";
        const char* parms = g->nimParameters != nullptr ? g->nimParameters : "";
        if (!isLineText(path)) badValue("NIMPathName");
        if (!isLineText(parms)) badValue("NIMParameters");
        // A path of blanks clears the module.
        if (isBlank(path)) path = "";
        text += format(
            "NETWORK_NAME %s\nNETWORK_TYPE mixed\nNETWORK_FREQ %u\nNETWORK_SENS %u\n"
            "NETWORK_SRC_ROUTING %u\nNETWORK_BCAST %u\nNETWORK_NIM_EXEC %s\nNETWORK_NIM_PAR %s\n",
            g->name, g->period, g->sensitivity, g->useSourceRouting, g->useBroadcast, path, parms);
        // Members, like the groups, in an order of their own: by node
        // number, then interface name and address.
        std::vector<std::pair<int, const NetIfInfo*>> members;
        for (uint32_t i = 0; i < getNumNetIfInCGList(g); ++i) {
            const NetIfInfo* n = getNetIfFromCGList(g, i);
            if ((n->heartbeatActive & kHbExcludedDuplicate) != 0) continue;
            if (!isValidName(NameKind::Address, n->ipAddress)) badValue("IPAddress");
            if (n->name == nullptr || !isInterfaceName(n->name)) badValue("Name");
            const int64_t number = steps.nodeNumber(n->nodeId);
            if (number < 0 || number > INT32_MAX) {
                if (pTrace)
                    pTrace->recordFmtString(kCfdInfo, 1, kTrcText,
                                            "interface %s of node 0x%llx outside the domain",
                                            n->ipAddress, (unsigned long long)n->nodeId);
                continue;
            }
            members.emplace_back(int(number), n);
        }
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            if (const int c = compareNames(a.second->name, b.second->name); c != 0) return c < 0;
            return std::strcmp(a.second->ipAddress, b.second->ipAddress) < 0;
        });
        for (const auto& [number, n] : members)
            text += format("ADAPTER %s %s %d %s\n", n->ipAddress, n->name, number, g->name);
    }
    return text;
}

std::string domainCfgPath(const char* id, const char* file) {
    checkId(id);
    return std::string("/var/qv/") + id + "/cfg/" + file;
}

void writeFileWhole(const std::string& path, const std::string& text) {
    // The topology files' open and close failures are named as the
    // builder's input files always were.
    writeFileWhole(path, text, kTopologyFileMode, "fopen", "fclose");
}

void runTopologyBuilder(const char* id) {
    const std::string hats = domainCfgPath(id, "hats.info");
    const std::string line = std::string(kTopologyBuilder) + " -b -i " + hats + " -c " +
                             domainCfgPath(id, "cluster.info") + " -t " +
                             domainCfgPath(id, "topology.info") + " -m " +
                             domainCfgPath(id, "machine.new");
    BuilderCommand command;
    int status = -1;
    try {
        command.runCommandWait(line.c_str(), nullptr, &status, telk_base::kCommandCaptureErr);
    } catch (const std::exception& e) {
        // A builder that cannot be started fails like one that failed.
        command.error = e.what();
        status = -1;
    }
    if (status != 0)
        CFDException("updateTopologyConfig", __LINE__, __FILE__, 27, kMsgTopologyBuildFailed,
                     status, command.error.c_str());
}

void updateTopology(telk_rmf::RMVerUpd* update, const TopologyDomain& domain, NetIfInfo* interfaces,
                    CGInfo* groups, NetIfInfo** interfaceChanges, CGInfo** groupChanges,
                    TopologySteps& steps) {
    NetIfInfo* ifChanges = interfaceChanges != nullptr ? *interfaceChanges : nullptr;
    CGInfo* cgChanges = groupChanges != nullptr ? *groupChanges : nullptr;
    if (interfaceChanges != nullptr) *interfaceChanges = nullptr;
    if (groupChanges != nullptr) *groupChanges = nullptr;
    mergeTopology(&interfaces, &groups, ifChanges, cgChanges, steps);
    ListGuard guard{&interfaces, &groups};

    steps.recordChanges(interfaces, groups);

    writeFileWhole(domainCfgPath(domain.id, "cluster.info"), clusterInfoText(domain));
    writeFileWhole(domainCfgPath(domain.id, "hats.info"), hatsInfoText(domain));
    writeFileWhole(domainCfgPath(domain.id, "topology.info"), topologyInfoText(groups, steps));

    runTopologyBuilder(domain.id);
    std::string machine = domainCfgPath(domain.id, "machine.new");
    VerUpdRecordLock(update)->replaceFile(kObjectMachineList, machine.data(), nullptr);
    ::unlink(machine.c_str());
}
