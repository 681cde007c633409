// The member lists of communication groups: how the topology update and
// the communication-group class build groups, fit interfaces into them and
// check that the groups keep every node reachable.  A chain of CGInfo
// records (DomainModel.h) with member lists pointing into an interface
// chain owned by the caller.
#pragma once

#include <cstdint>

#include "DomainModel.h"

// Point-to-point interfaces are of this variety.
inline constexpr uint32_t kVarietyPointToPoint = 2;
// The partition check's reachable mark in CGInfo::changeFlags.
inline constexpr uint32_t kCGReachedMark = 0x80000000u;
// Defaults of a group the system makes.
inline constexpr uint32_t kCGDefaultSensitivity = 4;
inline constexpr uint32_t kCGDefaultPeriod = 1;
inline constexpr uint32_t kCGDefaultPriority = 1;

// A record with copies of the strings (none stays none) and of the handle
// when one is given (else zero); no members, no next.  Throws
// telk_rmf::RMOperError "malloc" or "strdup" when memory runs out.
CGInfo* allocCGInfo(const char* name, uint32_t changeFlags, const qv_resource_handle_t* handle,
                    uint32_t sensitivity, uint32_t period, uint32_t useBroadcast,
                    uint32_t useSourceRouting, const char* nimPathName, const char* nimParameters,
                    uint32_t priority);

// Appends the interface to the members of the group of the chain named by
// its commGroup (nothing when it names none or no group has that name).
// Growth failure throws telk_rmf::RMOperError "realloc".
void addNetIfToCGList(CGInfo* groups, NetIfInfo* netIf);
// Appends the interface to this group's members.
void addNetIfToCG(CGInfo* group, NetIfInfo* netIf);
// The group of the chain with that name, none when there is none.
CGInfo* findCGByName(CGInfo* groups, const char* name);

// Member count (0 without members) and the member at an index (none past
// the end).
uint32_t getNumNetIfInCGList(const CGInfo* group);
NetIfInfo* getNetIfFromCGList(const CGInfo* group, uint32_t index);
// 1 when some member is not excluded as a duplicate address, else 0.
int hasValidNetIfInCG(const CGInfo* group);

// Whether an interface fits a group: 1 fits, 0 no opinion (no members, or
// no member on its subnet), -1 conflict (a member on the same node, or a
// point-to-point interface and a group that is not the other end of its
// link).
int matchNetIfToCGList(const CGInfo* group, const NetIfInfo* netIf);
// -1 when either group has no members, else the number of member pairs (one
// of each group) on the same node.
int computeNodeIntersection(const CGInfo* a, const CGInfo* b);
// Every node must reach every other through the groups: a group with
// members reaches the others with which it shares a node.  Marks the
// reached groups with kCGReachedMark (the caller clears the marks); throws
// error 26 with 2632-057 when some group with members stays unreached, or
// when a node of `interfaces` (those not removed) has none of them in a
// group while another node is there.
void checkCGsForPartition(CGInfo* groups, const NetIfInfo* interfaces);
