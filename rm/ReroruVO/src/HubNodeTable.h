// The hub's node table of the domain online on this node: the nodes the
// hub routes commands to by node id and number and knows by their host
// names.  It is written through the node-table library (nodetabs), which
// builds the table's path and tells the hub to take it: whole when the
// domain comes online and whenever the hub's connection comes back, and
// entry by entry as nodes are added, renamed and removed through the
// group protocol, from a change list the peer-node class fills while an
// update is applied.
#pragma once

#include <cstdint>
#include <functional>

namespace telk_rmf {
class RMTree;
}

// Operation codes of the library's updates.
inline constexpr int kTableComplete = 1;
inline constexpr int kTableAdd = 2;
inline constexpr int kTableDelete = 4;
inline constexpr int kTableChange = 8;

// A library answer "busy" is tried again from a fresh update after this
// pause, at most this many times; then the table is marked stale: logged,
// and written whole at the next change or reconnection of the hub.
inline constexpr int kTableBusyPauseMs = 100;
inline constexpr int kTableBusyTries = 100;
// An entry carries at most this many host names.
inline constexpr uint32_t kTableNamesMax = 8;

struct NodeChgEntry {
    uint32_t nodeNumber;
    uint64_t nodeId;
    uint32_t nameCount;
    // One allocation: the pointers followed by the texts (none without
    // names).
    char** hostNames;
    int32_t operation;
};

// One allocation: the header and `capacity` entries.
struct NodeChgList {
    uint16_t capacity;
    uint16_t count;
    uint16_t adds;
    uint16_t deletes;
    uint16_t changes;
    uint16_t pad;
    NodeChgEntry entries[1];
};

class HubNodeTable {
  public:
    // The registry tree a stale table is rewritten from (the daemon's
    // current tree).
    explicit HubNodeTable(std::function<telk_rmf::RMTree*()> currentTree);
    ~HubNodeTable();
    HubNodeTable(const HubNodeTable&) = delete;
    HubNodeTable& operator=(const HubNodeTable&) = delete;

    // Writes the complete table from "/Zyb/PeerNode/Resources" of `tree`, in
    // ascending node number; a tree without nodes leaves the hub's table as
    // it is.  Library errors throw.
    static void setVIZDomainDefn(telk_rmf::RMTree* tree);

    // Appends a change (kTableAdd, kTableDelete or kTableChange) with copies
    // of the names (`count` texts, none allowed); a failed allocation throws
    // and leaves the list as it was.
    void addNodeToChgList(int operation, uint64_t nodeId, uint32_t nodeNumber,
                          const char* const* hostNames, uint32_t count);
    // Gives the hub the list's changes of one operation, in ascending node
    // number; nothing without such changes.  A stale table is written whole
    // instead.
    void chgVIZDomainDefn(int operation);
    void freeNodeChgList();
    const NodeChgList* getNodeChgList() const { return itsList; }

    // Whether a change was lost to a library that stayed busy.
    static bool isStale();

  private:
    std::function<telk_rmf::RMTree*()> itsCurrentTree;
    NodeChgList* itsList = nullptr;
};
