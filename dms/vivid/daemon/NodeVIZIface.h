/*
 * The managed-node class's calls to the VIZ subsystem: the names and
 * addresses a node is entered under in the hub's managed-node table, and the
 * sessions through which this management server reaches a node's own hub
 * (each operation opens and ends its own).
 */
#ifndef QV_VIVID_NODEVIZIFACE_H
#define QV_VIVID_NODEVIZIFACE_H

#include <stdint.h>

#include "mgrlink/rm_api.h"
#include "nodeutil/cu_error.h"

namespace vivid {

class ManagedNodeRccp;

inline constexpr unsigned int kMaxHostIds = 32;

/* A node's names and dotted IPv4 addresses, each string and array malloc'ed. */
struct HostIdList {
    char** names = nullptr;
    uint32_t nameCount = 0;
    char** addresses = nullptr;
    uint32_t addressCount = 0;
};

class NodeVIZIface {
  public:
    explicit NodeVIZIface(ManagedNodeRccp* rccp) : itsRccp(rccp) {}
    ~NodeVIZIface() = default;

    /* The host name, its short name when it has a ".", then the resolved
     * official name and aliases not already listed (at most 32); the
     * resolved IPv4 addresses (at most 32).  0, or -1 when the name does not
     * resolve (the list then holds no addresses). */
    static int getNameAndIpAddrList(const char* hostname, HostIdList* list);
    static void freeHostIdsContent(HostIdList* list);
    /* The name given, or this host's name, resolved to its official name (a
     * copy of the name when it does not resolve); the caller frees it. */
    static char* getPrimaryHostname(const char* name);

    /* The node's own data through its "SyncData" action: (id, type, value)
     * in this class's numbering, *count of them, the caller frees the
     * strings and the list; null with *error set on failure. */
    rm_attribute_value_t* syncNodeData(const char* hostname, const char* managementServerName,
                                       qv_structured_data_t* input, unsigned int* count,
                                       cu_error_t** error);
    /* Removes the node's management-server resource naming this server; 0
     * or -1. */
    int removeMgmtSvrInfo(const char* hostname, const char* managementServerName);

    ManagedNodeRccp* rccp() const { return itsRccp; }

  private:
    ManagedNodeRccp* itsRccp;
};

}  // namespace vivid

#endif
