// Member lists of communication groups and the rules that fit interfaces
// into groups.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CGList.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "rmf/RMErrors.h"

namespace {

// Capacity of a group's first member list; addNetIfToCG doubles it from there (8, 16, 32).
constexpr uint32_t kFirstCapacity = 8;
// Groups this small are compared pair by pair.
constexpr uint64_t kPairwiseLimit = 256;

// A null text stays null, so an absent attribute is not turned into an empty one. `where` names
// the calling function in the error.
char* copyText(const char* text, const char* where) {
    if (text == nullptr) return nullptr;
    char* copy = ::strdup(text);
    if (copy == nullptr) throw telk_rmf::RMOperError(where, __LINE__, __FILE__, "strdup", ENOMEM);
    return copy;
}

// Two null texts do not match, so two interfaces that both lack a subnet are not taken to share
// one.
bool sameText(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}
bool hasText(const char* text) { return text != nullptr && text[0] != '\0'; }

// The other end of the point-to-point link of `netIf`.
bool isFarEnd(const NetIfInfo* member, const NetIfInfo* netIf) {
    return member->variety == kVarietyPointToPoint && hasText(member->dstAddress) &&
           member->nodeId != netIf->nodeId && sameText(member->ipAddress, netIf->dstAddress) &&
           sameText(member->dstAddress, netIf->ipAddress);
}

}  // namespace

// The texts are duplicated and the handle is copied by value, so the caller keeps its arguments.
// The result goes back through freeCGInfo.
CGInfo* allocCGInfo(const char* name, uint32_t changeFlags, const qv_resource_handle_t* handle,
                    uint32_t sensitivity, uint32_t period, uint32_t useBroadcast,
                    uint32_t useSourceRouting, const char* nimPathName, const char* nimParameters,
                    uint32_t priority) {
    // Zeroed memory matters: if a text copy fails, freeCGInfo meets null for the texts not yet
    // copied. It also leaves the member list and the chain link empty, and the handle zero when
    // none is given.
    auto* info = static_cast<CGInfo*>(std::calloc(1, sizeof(CGInfo)));
    if (info == nullptr)
        throw telk_rmf::RMOperError("allocCGInfo", __LINE__, __FILE__, "malloc", ENOMEM);
    try {
        info->name = copyText(name, "allocCGInfo");
        info->nimPathName = copyText(nimPathName, "allocCGInfo");
        info->nimParameters = copyText(nimParameters, "allocCGInfo");
    } catch (...) {
        freeCGInfo(info);
        throw;
    }
    info->changeFlags = changeFlags;
    if (handle != nullptr) info->resourceHandle = *handle;
    info->sensitivity = sensitivity;
    info->period = period;
    info->useBroadcast = useBroadcast;
    info->useSourceRouting = useSourceRouting;
    info->priority = priority;
    return info;
}

CGInfo* findCGByName(CGInfo* groups, const char* name) {
    // Without this an empty commGroup could match a group whose name is empty.
    if (!hasText(name)) return nullptr;
    for (CGInfo* g = groups; g != nullptr; g = g->next)
        if (sameText(g->name, name)) return g;
    return nullptr;
}

// Stores the pointer, not a copy, so the interface must outlive its use through the list.
// Duplicates are not looked for; adding an interface twice lists it twice.
void addNetIfToCG(CGInfo* group, NetIfInfo* netIf) {
    CGMemberList* list = group->members;
    if (list == nullptr || list->count == list->capacity) {
        const uint32_t capacity = list == nullptr ? kFirstCapacity : list->capacity * 2;
        // Doubling a capacity of 2^31 wraps to 0 in 32 bits; this catches it before the list would
        // shrink.
        if (list != nullptr && capacity <= list->capacity)
            throw telk_rmf::RMOperError("addNetIfToCG", __LINE__, __FILE__, "realloc", ENOMEM);
        // The struct already holds one member slot, hence capacity - 1: a capacity of 8 adds seven
        // pointers.
        const size_t bytes = sizeof(CGMemberList) + (size_t(capacity) - 1) * sizeof(NetIfInfo*);
        auto* grown = static_cast<CGMemberList*>(std::realloc(list, bytes));
        // A failed realloc leaves the old block alone, and group->members still points to it, so
        // the group keeps its members.
        if (grown == nullptr)
            throw telk_rmf::RMOperError("addNetIfToCG", __LINE__, __FILE__, "realloc", ENOMEM);
        // A first block comes from realloc uninitialised, so its count must be set.
        if (list == nullptr) grown->count = 0;
        grown->capacity = capacity;
        group->members = list = grown;
    }
    list->members[list->count++] = netIf;
}

// An interface that names no group, or one not in the chain, is skipped without an error.
void addNetIfToCGList(CGInfo* groups, NetIfInfo* netIf) {
    if (CGInfo* group = findCGByName(groups, netIf->commGroup)) addNetIfToCG(group, netIf);
}

uint32_t getNumNetIfInCGList(const CGInfo* group) {
    return group->members == nullptr ? 0 : group->members->count;
}

NetIfInfo* getNetIfFromCGList(const CGInfo* group, uint32_t index) {
    return index < getNumNetIfInCGList(group) ? group->members->members[index] : nullptr;
}

int hasValidNetIfInCG(const CGInfo* group) {
    for (uint32_t i = 0; i < getNumNetIfInCGList(group); ++i)
        if ((group->members->members[i]->heartbeatActive & kHbExcludedDuplicate) == 0) return 1;
    return 0;
}

// Answers 1 when the interface fits the group, 0 when nothing speaks for it, and -1 when it must
// not join. An empty group gives 0, also for a point-to-point interface.
int matchNetIfToCGList(const CGInfo* group, const NetIfInfo* netIf) {
    const uint32_t count = getNumNetIfInCGList(group);
    if (count == 0) return 0;
    NetIfInfo* const* members = group->members->members;
    // A point-to-point group holds just the two ends of one link, so a second member closes it.
    if (netIf->variety == kVarietyPointToPoint)
        return count == 1 && isFarEnd(members[0], netIf) ? 1 : -1;
    int fit = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The loop goes on after a subnet match because a later member may still be of the same
        // node, which rules the group out.
        if (members[i]->nodeId == netIf->nodeId) return -1;
        if (members[i]->variety != kVarietyPointToPoint &&
            sameText(members[i]->subnet, netIf->subnet))
            fit = 1;
    }
    return fit;
}

// Counts pairs of members on the same node, not distinct nodes: a node with two interfaces in a
// and three in b adds 6. -1 means that a group is empty, unlike 0 for no common node.
int computeNodeIntersection(const CGInfo* a, const CGInfo* b) {
    const uint32_t na = getNumNetIfInCGList(a), nb = getNumNetIfInCGList(b);
    if (na == 0 || nb == 0) return -1;
    NetIfInfo* const* ma = a->members->members;
    NetIfInfo* const* mb = b->members->members;
    uint64_t pairs = 0;
    if (uint64_t(na) * nb <= kPairwiseLimit) {
        for (uint32_t i = 0; i < na; ++i)
            for (uint32_t j = 0; j < nb; ++j) pairs += ma[i]->nodeId == mb[j]->nodeId;
        return int(pairs);
    }
    // Large groups are counted per node of b: linear where the pairwise
    // comparison would be quadratic.
    std::unordered_map<uint64_t, uint32_t> perNode;
    perNode.reserve(nb);
    // With nodes 5, 5, 7 in b and 5, 7 in a the sum is 2 + 1 = 3, the same as pair by pair.
    for (uint32_t i = 0; i < nb; ++i) ++perNode[mb[i]->nodeId];
    for (uint32_t i = 0; i < na; ++i) {
        auto it = perNode.find(ma[i]->nodeId);
        if (it != perNode.end()) pairs += it->second;
    }
    return pairs > uint64_t(INT32_MAX) ? INT32_MAX : int(pairs);
}

// Needs the member lists filled beforehand: the first check reads each interface's commGroup, the
// walk reads the lists. It uses kCGReachedMark in changeFlags as its visited mark and leaves it
// set on the groups it reached.
void checkCGsForPartition(CGInfo* groups, const NetIfInfo* interfaces) {
    // A node none of whose interfaces is in a group (each given up:
    // excluded duplicates, no address) reaches no other node.
    std::unordered_set<uint64_t> grouped, nodes;
    for (const NetIfInfo* n = interfaces; n != nullptr; n = n->next) {
        if ((n->changeFlags & 2) != 0) continue;
        nodes.insert(n->nodeId);
        if (n->commGroup != nullptr && n->commGroup[0] != '\0') grouped.insert(n->nodeId);
    }
    if (nodes.size() > 1)
        for (uint64_t node : nodes)
            if (grouped.count(node) == 0)
                CFDException("checkCGsForPartition", __LINE__, __FILE__, 26, kMsgNetworkPartition);
    if (groups == nullptr) return;
    // Groups reach each other through shared nodes: walk outwards from the
    // first group with members over the groups of each node reached.
    std::vector<CGInfo*> all;
    std::unordered_map<uint64_t, std::vector<CGInfo*>> groupsOfNode;
    CGInfo* first = nullptr;
    for (CGInfo* g = groups; g != nullptr; g = g->next) {
        all.push_back(g);
        const uint32_t count = getNumNetIfInCGList(g);
        // An empty group connects nothing; marking it now keeps the last loop from reporting it as
        // cut off.
        if (count == 0) {
            g->changeFlags |= kCGReachedMark;
            continue;
        }
        // A mark left by an earlier run would make the walk pass over this group.
        g->changeFlags &= ~kCGReachedMark;
        if (first == nullptr) first = g;
        for (uint32_t i = 0; i < count; ++i)
            groupsOfNode[g->members->members[i]->nodeId].push_back(g);
    }
    if (first == nullptr) return;
    // With groups A {1, 2}, B {2, 3} and C {4, 5} the walk goes from A to B through node 2; C
    // stays unmarked and raises the error.
    std::vector<CGInfo*> pending{first};
    first->changeFlags |= kCGReachedMark;
    while (!pending.empty()) {
        CGInfo* g = pending.back();
        pending.pop_back();
        for (uint32_t i = 0; i < g->members->count; ++i) {
            auto it = groupsOfNode.find(g->members->members[i]->nodeId);
            if (it == groupsOfNode.end()) continue;
            for (CGInfo* other : it->second) {
                if ((other->changeFlags & kCGReachedMark) != 0) continue;
                // Marked when queued, not when taken out, so a group sharing several nodes is
                // queued once.
                other->changeFlags |= kCGReachedMark;
                pending.push_back(other);
            }
            // Each node's groups are visited once.
            groupsOfNode.erase(it);
        }
    }
    for (CGInfo* g : all)
        if ((g->changeFlags & kCGReachedMark) == 0)
            CFDException("checkCGsForPartition", __LINE__, __FILE__, 26, kMsgNetworkPartition);
}
