/*
 * Zyb.NodeGroup: named groups of managed nodes, static (a member list of
 * host names and "+group" entries) or dynamic (a selection over the managed
 * nodes), each with its flat expanded list kept current and mirrored into
 * the hub's node-group table.
 *
 * Locks, in this order only: the managed-node class lock, this class's
 * lock, tableSyncMutex.  An expansion never takes the managed-node class
 * lock: it reads the nodes through the managed-node look-ups, which take a
 * reader lock of their own, so the managed-node class may wait for a
 * running expansion while it holds its class lock.
 */
#ifndef QV_VIVID_NODEGROUP_H
#define QV_VIVID_NODEGROUP_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "PendingOp.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "rmshell/StdClasses.h"

namespace vivid {

class VIVIDRmcp;
class ManagedNodeRccp;
class NodeGroupRcp;

enum NodeGroupAttr : int {
    kNgResourceHandle = 0,
    kNgVariety,
    kNgName,
    kNgValidateNodes,
    kNgMemberList,
    kNgSelectStr,
    kNgExpMemberList,
    kNgNodeIDs,
    kNgAttrCount
};
static_assert(kNgAttrCount == 8, "the class has eight persistent attributes");

enum NodeGroupDyn : int { kNgDynConfigChanged = 0, kNgDynMembershipChanged, kNgDynCount };
enum NodeGroupAction : int { kNgGetMembers = 0, kNgAddMembers, kNgRemMembers };

inline constexpr const char* kNodeGroupResources = "/Zyb/NodeGroup/Resources";

extern telk_rmf::RMPersAttrDefs kNodeGroupClassAttrs[1];
extern telk_rmf::RMPersAttrDefs kNodeGroupAttrs[kNgAttrCount];
extern telk_rmf::RMDynAttrDefs kNodeGroupClassDyn[3];
extern telk_rmf::RMDynAttrDefs kNodeGroupDyn[kNgDynCount];

/* One byte each, bit n for attribute id n: required at define (Name), not
 * allowed at define (ResourceHandle, Variety, ExpMemberList). */
inline constexpr unsigned char NodeGroupReqdAttrList[1] = {0x04};
inline constexpr unsigned char NodeGroupInvAttrList[1] = {0x43};

using Names = std::vector<std::string>;

/* A group's stored row as the class reads it. */
struct GroupRow {
    qv_resource_handle_t handle{};
    std::string name;
    uint32_t validate = 0;
    Names members;
    std::string selectStr;
    Names expanded;
};

class NodeGroupRccp : public rmshell::StdRccp {
  public:
    NodeGroupRccp(const char* className, rm_object_type_t type, VIVIDRmcp* rmcp);
    ~NodeGroupRccp() override;

    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;
    void getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                 unsigned int count) override;
    void setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                 rm_attribute_value_t* values, unsigned int count) override;

    /* ---- member lists (caller holds the class lock) ---- */

    /* 1 when every entry is valid, else 0 with *error. */
    int validateMembers(const Names& members, uint32_t validate, const std::string& group,
                        cu_error_t** error);
    int validateSelectStr(const char* selection);
    /* 1 a group of that name exists, 0 none, -1 with *error. */
    int ngExist(const std::string& name, cu_error_t** error);
    int isMemberofOtherNG(const std::string& name);
    /* The group's ValidateNodes; -1 with *error unless exactly one group. */
    int isValidateMembersSet(const std::string& name, cu_error_t** error);
    static int checkForDuplicateStrings(const Names& names);

    /* ---- expansion ---- */

    /* Adds one group's members to the two lists; 1, or -1 when the group is
     * not there exactly once. */
    int getandAddMembersToLst(const std::string& name, Names& groups, Names& nodes, bool live);
    /* 1 when making `member` a member of `group` closes a cycle, 0 when
     * not, -1 with *error. */
    int checkForCyclicDep(const std::string& group, const std::string& member, cu_error_t** error);
    void updateExpMemListAll(int reportConfig, int reportMembers, const char* excluded);
    void updateExpMemListAllSlctStrNG(int reportConfig, int reportMembers, const char* excluded);
    void updateExpMemListAllmemListNG(int reportConfig, int reportMembers, const char* excluded);

    /* ---- called by the managed-node class ---- */

    /* A node removed (newName null) or renamed; takes the class lock. */
    void nodeDelOrChangeCB(const char* oldName, const char* newName);
    /* A node created or changed: one re-expansion a debounce after the last. */
    void nodeAddCB() { scheduleUpdateExpMemList(); }
    void nodeAttrChangeCB() { scheduleUpdateExpMemList(); }

    /* ---- the hub's node-group table ---- */

    int sendAllNodeGroupsMONITORD();
    int addNodeGroupMONITORD(const std::string& name);
    int updateNodeGroupMONITORD(const std::string& name);
    /* `rc` of a change of the hub's table, or, when the table lacks a
     * changed group (DI_ENOTFOUND), the result of writing it whole. */
    int changedOrWhole(int rc);
    int removeNodeGroupMONITORD(const std::string& name);
    int updateRMCNGInfo(int operation, const std::string& name, const Names& nodes);
    /* The changed entries of a re-expansion of many groups, written in one
     * table when the outermost run ends (caller holds the class lock). */
    void beginEntryBatch();
    int endEntryBatch();

    /* ---- the timers ---- */

    void scheduleUpdateExpMemList();
    /* Before the control point deletes the class's resources: a running
     * re-expansion ends first and none starts after. */
    void stopExpansions();
    void scheduleTableSync();
    void removeTableSyncOp();
    void removeUpdateExpMemList();
    static void delayedUpdateExpList(void* rccp);
    static void tableSync(void* rccp);

    /* ---- rows ---- */

    bool readRow(const qv_resource_handle_t& handle, GroupRow& row);
    std::vector<GroupRow> allRows();
    /* The rows named `name` (at most two are read). */
    std::vector<GroupRow> rowsNamed(const std::string& name);

    telk_rmf::RMCachedTable* getTable() { return itsTable; }
    VIVIDRmcp* getVividRmcp();
    ManagedNodeRccp* managedNodes();

  private:
    cu_error_t* checkDefineValue(const rm_attribute_value_t& v, rmshell::SeenSet& seen);

    telk_rmf::RMCachedTable* itsTable = nullptr;
    telk_rmf::RMSchedule* itsScheduler = nullptr;
    PendingOp itsTableSync;
    PendingOp itsUpdateExp;
    bool itsExpansionsStopped = false; /* under the class lock */
    int itsBatchDepth = 0;             /* under the class lock */
    Names itsBatched;                  /* the groups whose entries wait for the batch */
};

class NodeGroupRcp : public rmshell::StdRcp {
  public:
    NodeGroupRcp(const qv_resource_handle_t* handle, NodeGroupRccp* rccp, unsigned int variety);
    ~NodeGroupRcp() override;

    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    void invokeAction(telk_rmf::RMActionResponse* resp, int actionId,
                      qv_structured_data_t* input) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    NodeGroupRccp* getRccp() { return static_cast<NodeGroupRccp*>(telk_rmf::RMRcp::getRccp()); }

    /* The expanded node list; false when the expansion failed. */
    bool retExpandedMemberList(bool live, Names& out);
    void updateExpMemList(int reportConfig, int reportMembers);
    /* Whether the lists differ as sets; the names each lacks. */
    static bool getDifference(const Names& oldList, const Names& newList, Names& added,
                              Names& removed);
    int containsNG();
    void reportConfigChange();
    void reportMembershipChange(const Names& added, const Names& removed, const Names& current);
    void notifyMembershipChange(const Names& members);
    void notifyExpMembershipChange(const Names& expanded);

  private:
    void returnMembers(telk_rmf::RMActionResponse* resp, int actionId);
    void changeMembers(telk_rmf::RMActionResponse* resp, int actionId, qv_structured_data_t* input,
                       bool add);
    /* What follows a change of the member list that was stored. */
    void afterMembershipChange(const GroupRow& row, const Names& members);
    void notifyNames(int id, const Names& names);

    uint32_t itsConfigChanged = 0;
    const Names* itsAdded = nullptr;
    const Names* itsRemoved = nullptr;
    const Names* itsCurrent = nullptr;
};

/* A string array of the framework's form made of the names (freeStrArray). */
qv_array_t* makeStrArray(const Names& names);
/* The names of a string array (none for null). */
Names namesOf(const qv_array_t* array);

telk_rmf::RMRccp* initNodeGroup(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

}  // namespace vivid

#endif
