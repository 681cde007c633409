// The hub's managed-node table and the delayed write-back of the class's
// registry table.  Names are resolved before tableSyncMutex is taken, so a
// slow resolver holds up no other table write of this process.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "DmsCtrl.h"
#include "ManagedNode.h"
#include "NodeGroup.h"
#include "NodeVIZIface.h"
#include "VividRmcp.h"
#include "nodetabs/di_table.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "vivid/vivid_log.h"
#include "vivid/vivid_messages.h"

namespace vivid {
namespace {

// Uses the attribute id as an index, so kManagedNodeAttrs must stay in id order. The cast is there
// for table calls that take writable names.
char* Col(int id) { return const_cast<char*>(kManagedNodeAttrs[id].pName); }

// Wraps the handle without copying it, so the handle must outlive the table call that uses the
// key.
qv_value_t Key(const qv_resource_handle_t* handle) {
    qv_value_t k{};
    k.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(handle);
    return k;
}

// Frees the resolved names and addresses at the end of the scope. The table calls are given
// pointers into this list, so it has to live until they return.
struct HeldList {
    HostIdList list;
    ~HeldList() { NodeVIZIface::freeHostIdsContent(&list); }
};

// A node's entry as the table takes it: false when it has no name or no
// address (such a node is stored without an entry).
bool Resolve(const char* hostname, HostIdList& list) {
    NodeVIZIface::getNameAndIpAddrList(hostname, &list);
    return list.nameCount > 0 && list.addressCount > 0;
}

}  // namespace

timespec DueIn(double seconds) {
    timespec now{};
    getCurrentTime(&now);
    // From 10 s and 500000000 ns, a delay of 2.75 s is 2750000000 ns: the seconds become 12 and
    // the nanoseconds 1250000000, which the carry turns into 13 s and 250000000 ns. One carry is
    // enough for a delay that is not negative, as both parts are below a second.
    const long long ns = (long long)(seconds * 1e9);
    now.tv_sec += time_t(ns / 1000000000LL);
    now.tv_nsec += long(ns % 1000000000LL);
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += 1;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

int ManagedNodeRccp::updateVIZNodeInfo(int operation, uint64_t nodeId, const char* hostname,
                                       const char* const* names, uint32_t nameCount,
                                       const char* const* addresses, uint32_t addressCount) {
    // Not recursive, so no caller may hold it already. It covers the retry below too, so no other
    // holder of the mutex gets between the two attempts.
    std::lock_guard<std::mutex> hold(getVividRmcp()->tableSyncMutex);
    // One complete table write with a fresh handle: init, entry, refresh. After a successful init
    // the handle is freed on every path, and the library's return code is passed on.
    auto once = [&](int op) {
        di_table_handle_t h = nullptr;
        int rc = di_init_table_1(di_table_op_t(op), &h);
        if (rc != 0) {
            dmsrminfo_trace("updateVIZNodeInfo::di_init_table err rc %d", rc);
            return rc;
        }
        rc = di_mn_table_entry_1(h, nodeId, hostname, names, nameCount, addresses, addressCount);
        if (rc != 0) {
            dmsrminfo_trace("updateVIZNodeInfo::di_mn_table_entry err rc %d", rc);
            di_free_table_1(h);
            return rc;
        }
        rc = di_refresh_table_1(h);
        // A refresh that reports no entries has nothing left to do and counts as success.
        if (rc == DI_ENOENTRIES) rc = 0;
        if (rc != 0) dmsrminfo_trace("updateVIZNodeInfo::di_refresh_table err rc %d", rc);
        di_free_table_1(h);
        return rc;
    };
    int rc = once(operation);
    // The library adds only new keys; an entry left behind by an earlier
    // failure is replaced instead.
    if (operation == DI_TABLE_OP_ADD && rc == DI_EDUPID) rc = once(DI_TABLE_OP_CHANGE);
    // An entry that is not there (a node that never resolved) is gone
    // already.
    if (operation == DI_TABLE_OP_DELETE && rc == DI_ENOTFOUND) rc = 0;
    return rc;
}

// Replaces the hub's whole node table in three steps: copy the rows under the lookup lock, resolve
// the names with no lock taken here, then write under tableSyncMutex. A node changed in between is
// sent as it was when copied.
int ManagedNodeRccp::sendAllManagedNodesMONITORD() {
    struct Node {
        uint64_t id;
        std::string hostname;
        HeldList ids;
        bool ok = false;
    };
    // Held by pointer so that growing the vector moves only pointers. A Node owns a HeldList, and
    // copying that would free the same content twice.
    std::vector<std::unique_ptr<Node>> nodes;
    {
        std::shared_lock<std::shared_mutex> read(itsLookupLock);
        const int rows = rmshell::rowCount(itsTable);
        for (int r = 0; r < rows; ++r) {
            qv_value_t host{}, id{};
            itsTable->getFieldsByIndexV(unsigned(r), 2, Col(kMnHostname), &host,
                                        Col(kMnUniversalId), &id);
            std::unique_ptr<char, void (*)(void*)> held(host.ptr_char, std::free);
            // A node without a universal id has no key for the hub's table. The hostname is
            // already held at this point, so skipping the row still frees it.
            if (id.val_uint64 == 0) continue;
            auto n = std::make_unique<Node>();
            n->id = id.val_uint64;
            n->hostname = host.ptr_char ? host.ptr_char : "";
            nodes.push_back(std::move(n));
        }
    }
    for (auto& n : nodes) n->ok = Resolve(n->hostname.c_str(), n->ids.list);

    std::lock_guard<std::mutex> hold(getVividRmcp()->tableSyncMutex);
    di_table_handle_t h = nullptr;
    int rc = di_init_table_1(DI_TABLE_OP_REPLACE, &h);
    if (rc != 0) {
        dmsrminfo_trace("sendAllManagedNodesMONITORD::di_init_table node err rc %d", rc);
        return rc;
    }
    // A failure here or in the init gives up the replacement before any refresh, unlike a failed
    // entry below, which costs only that node.
    rc = di_mn_null_table_1(h);
    if (rc != 0) {
        dmsrminfo_trace("sendAllManagedNodesMONITORD::di_mn_null_table err rc %d", rc);
        di_free_table_1(h);
        return rc;
    }
    // Nodes that did not resolve, or whose entry is rejected, are traced and left out. They do not
    // affect the return value, so one bad name does not make the caller repeat the whole send.
    for (auto& n : nodes) {
        if (!n->ok) {
            dmsrminfo_trace("sendAllManagedNodesMONITORD::Invalid Hostname or IpAddr");
            continue;
        }
        const int e = di_mn_table_entry_1(h, n->id, n->hostname.c_str(), n->ids.list.names,
                                          n->ids.list.nameCount, n->ids.list.addresses,
                                          n->ids.list.addressCount);
        if (e != 0)
            dmsrminfo_trace("sendAllManagedNodesMONITORD::di_mn_table_entry node err rc %d", e);
    }
    rc = di_refresh_table_1(h);
    if (rc == DI_ENOENTRIES) rc = 0;
    if (rc != 0)
        dmsrminfo_trace(
            "sendAllManagedNodesMONITORD::di_refresh_table node err                        rc %d",
            rc);
    di_free_table_1(h);
    return rc;
}

// Returns -1 when the class has no such node, which addResourceData treats as a failure and rolls
// back. A node without a universal id needs no entry and gives 0.
int ManagedNodeRccp::addNodeMONITORD(const char* hostname) {
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) return -1;
    const uint64_t id = rcp->getHostUniversalId();
    rcp->unreserve();
    if (id == 0) return 0;
    return enterNode("addNodeMONITORD", id, hostname);
}

// An unresolved name is traced and returns 0, so a node can be created or renamed while its name
// does not resolve; it just has no entry in the hub's table.
int ManagedNodeRccp::enterNode(const char* routine, uint64_t id, const char* hostname) {
    HeldList ids;
    if (!Resolve(hostname, ids.list)) {
        dmsrminfo_trace("%s::Invalid Hostname or IpAddr", routine);
        return 0;
    }
    return updateVIZNodeInfo(DI_TABLE_OP_ADD, id, hostname, ids.list.names, ids.list.nameCount,
                             ids.list.addresses, ids.list.addressCount);
}

int ManagedNodeRccp::removeNodeMONITORD(const char* hostname) {
    dmsrminfo_trace("removeNodeMONITORD::Removing node %s", hostname ? hostname : "");
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) return 0;
    const uint64_t id = rcp->getHostUniversalId();
    rcp->unreserve();
    if (id == 0) return 0;
    // The entry is identified by id and hostname, so the name and address lists stay empty. An
    // entry that does not exist also gives 0.
    return updateVIZNodeInfo(DI_TABLE_OP_DELETE, id, hostname, nullptr, 0, nullptr, 0);
}

// Moves an entry by deleting the old one and adding the new one. Id 5 renamed from a to b deletes
// 5/a and adds 5/b. Id 5 becoming 7 with no new name deletes 5/a and adds 7/a. From 0 to 7 only
// the add runs, and from 7 to 0 only the delete.
int ManagedNodeRccp::updateNodeMONITORD(const char* oldHostname, uint64_t oldId,
                                        const char* newHostname, uint64_t newId) {
    auto enter = [&](const char* host) { return enterNode("updateNodeMONITORD", newId, host); };
    if (oldId == newId) {
        if (newHostname == nullptr || oldId == 0 ||
            (oldHostname != nullptr && std::strcmp(oldHostname, newHostname) == 0))
            return 0;
        const int rc =
            updateVIZNodeInfo(DI_TABLE_OP_DELETE, oldId, oldHostname, nullptr, 0, nullptr, 0);
        // The new entry is not tried when the old one could not be deleted. The caller gets the
        // code and puts the old row back.
        if (rc != 0) return rc;
        return enter(newHostname);
    }
    if (oldId != 0) {
        const int rc =
            updateVIZNodeInfo(DI_TABLE_OP_DELETE, oldId, oldHostname, nullptr, 0, nullptr, 0);
        if (rc != 0) return rc;
    }
    if (newId == 0) return 0;
    return enter(newHostname ? newHostname : oldHostname);
}

// ---- the data operations ----------------------------------------------------------------

int ManagedNodeRccp::addResourceData(const char* hostname, char** names, qv_value_t** values,
                                     qv_data_type_t* types, unsigned int n, cu_error_t** error) {
    // Withdraws the pending write-back before the table changes. It may have stood for earlier
    // changes too, so it is scheduled again at the end whether this addition succeeds or fails.
    removeTableSyncOp();
    // Set once the rollback starts, so the handler can tell an exception from the rollback itself,
    // reported as kMsgRollback, from one raised by the addition.
    bool undoing = false;
    int result = 0;
    try {
        {
            // Row and index change under one exclusive lock, so a reader never finds one without
            // the other. The block ends before the hub is updated, because deleteCacheRow takes
            // the same lock, which is not recursive.
            std::unique_lock<std::shared_mutex> write(itsLookupLock);
            itsTable->addRow(names, values, types, n);
            for (unsigned i = 0; i < n; ++i)
                if (std::strcmp(names[i], Col(kMnResourceHandle)) == 0 &&
                    values[i]->ptr_rsrc_handle != nullptr)
                    itsIndex.setColumns(*values[i]->ptr_rsrc_handle, names, values, n);
        }
        if (addNodeMONITORD(hostname) != 0) {
            *error = pkg_error(269, kMsgNodeTable, "addResourceData", nullptr);
            undoing = true;
            cu_error_t* ignored = nullptr;
            deleteCacheRow(hostname, &ignored);
            result = -1;
        }
    } catch (std::exception& e) {
        // When the rollback throws, the node-table error is already set and is released before it
        // is replaced. The caller must therefore pass *error as null or as an error that may be
        // released.
        if (*error) cu_rel_error_1(*error);
        *error = nullptr;
        if (undoing) {
            *error = pkg_error(257, kMsgRollback, "addResourceData", nullptr);
        } else {
            *error = telk_rmf::RMMapExceptionToError(e);
            dmsrmlog_error("ManagedNodeRccp::addResourceData", *error);
        }
        result = -1;
    }
    scheduleTableSync();
    // The node groups hear of the node only when both the table and the hub have accepted it.
    if (result == 0) nodeCreated();
    return result;
}

int ManagedNodeRccp::updateResourceData(const char* oldHostname, uint64_t oldUniversalId,
                                        const char* newHostname, uint64_t newUniversalId,
                                        char** names, qv_value_t** values, qv_data_type_t* types,
                                        unsigned int n, int, cu_error_t** error) {
    ManagedNodeRcp* rcp = getRcpByHostname(oldHostname);
    if (rcp == nullptr) {
        *error = pkg_common_error(0x10008, "updateResourceData", nullptr);
        return -1;
    }
    const qv_resource_handle_t handle = *rcp->getResourceHandle();
    rcp->unreserve();
    // The old values start out zeroed and are filled from the table for a possible restore. The
    // slots point into this vector, so it must not be resized afterwards.
    std::vector<qv_value_t> old(n);
    std::vector<qv_value_t*> oldSlots;
    for (qv_value_t& v : old) oldSlots.push_back(&v);
    // Strings and arrays read from the table are the caller's to free; both are pointers in the
    // union, so ptr_char serves for either. This runs after any restore, which still reads the
    // values, and does nothing harmful for slots left null by a failed read.
    auto release = [&] {
        for (unsigned i = 0; i < n; ++i)
            if (types[i] == QV_CHAR_PTR || types[i] == QV_UINT64_ARRAY) std::free(old[i].ptr_char);
    };
    bool restoring = false;
    int result = 0;
    try {
        // Read before anything is changed: if this throws, neither the row nor the hub's table has
        // been touched.
        itsTable->getFieldsByKey(Key(&handle), QV_RSRC_HANDLE_PTR, names, oldSlots.data(), n);
        removeTableSyncOp();
        {
            std::unique_lock<std::shared_mutex> write(itsLookupLock);
            itsTable->setFieldsByKey(Key(&handle), QV_RSRC_HANDLE_PTR, names, values, types, n);
            itsIndex.setColumns(handle, names, values, n);
        }
        if (updateNodeMONITORD(oldHostname, oldUniversalId, newHostname, newUniversalId) != 0) {
            // From here an exception means that the restore failed, and the handler reports
            // kMsgRollback in place of the exception's own error.
            restoring = true;
            {
                std::unique_lock<std::shared_mutex> write(itsLookupLock);
                // Writes the old values to the same columns and brings the index back with them,
                // under one lock, so that lookups follow the restored row.
                itsTable->setFieldsByKey(Key(&handle), QV_RSRC_HANDLE_PTR, names, oldSlots.data(),
                                         types, n);
                itsIndex.setColumns(handle, names, oldSlots.data(), n);
            }
            *error = pkg_error(269, kMsgNodeTable, "updateResourceData", nullptr);
            result = -1;
        }
    } catch (std::exception& e) {
        if (restoring) {
            *error = pkg_error(257, kMsgRollback, "updateResourceData", nullptr);
        } else {
            *error = telk_rmf::RMMapExceptionToError(e);
            dmsrmlog_error("ManagedNodeRccp::updateResourceData", *error);
        }
        result = -1;
    }
    scheduleTableSync();
    release();
    if (result == 0) nodeChanged(oldHostname, newHostname);
    return result;
}

// Removes the hub's entry first, then the row and its index entry, and tells the groups last.
// Without a node object for the handle there is no hostname, so the hub and the groups are skipped
// and only the row is deleted.
int ManagedNodeRccp::removeResourceData(const qv_resource_handle_t* handle, cu_error_t** error) {
    try {
        auto* rcp = dynamic_cast<ManagedNodeRcp*>(findRcpByHandle(handle));
        std::unique_ptr<char, void (*)(void*)> host(rcp ? rcp->getHostName() : nullptr, std::free);
        dmsrminfo_trace("Removing node %s", host ? host.get() : "");
        // The row stays when its entry cannot be removed: the node is
        // answered with the failure and both stores keep it.
        if (host && removeNodeMONITORD(host.get()) != 0) {
            *error = pkg_error(269, kMsgNodeTable, "removeResourceData", nullptr);
            // Nothing has been withdrawn yet at this point, so a write-back that is pending simply
            // stays pending.
            return -1;
        }
        removeTableSyncOp();
        {
            std::unique_lock<std::shared_mutex> write(itsLookupLock);
            itsTable->deleteRows("ResourceHandle == $RH", handle);
            itsIndex.erase(*handle);
        }
        scheduleTableSync();
        if (host) nodeRemoved(host.get());
    } catch (std::exception& e) {
        *error = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("ManagedNodeRccp::removeResourceData", *error);
        // The pending write-back may have been withdrawn before the exception, so it is scheduled
        // again.
        scheduleTableSync();
        return -1;
    }
    return 0;
}

// Takes the row and index entry back out for addResourceData; an unknown host gives 0. It takes
// the lookup lock itself, so callers must not hold it, and it leaves the write-back to the caller.
int ManagedNodeRccp::deleteCacheRow(const char* hostname, cu_error_t**) {
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) return 0;
    const qv_resource_handle_t handle = *rcp->getResourceHandle();
    rcp->unreserve();
    std::unique_lock<std::shared_mutex> write(itsLookupLock);
    itsTable->deleteRows("ResourceHandle == $RH", &handle);
    itsIndex.erase(handle);
    return 0;
}

// ---- the node groups ------------------------------------------------------------------

void ManagedNodeRccp::attachGroups(NodeGroupRccp* groups) {
    // The exclusive lock waits for notifications in progress, which hold it shared. Once
    // attachGroups(nullptr) returns, no notification still uses the former object.
    std::unique_lock<std::shared_mutex> hold(itsGroupsLock);
    itsGroups = groups;
}

void ManagedNodeRccp::nodeCreated() {
    std::shared_lock<std::shared_mutex> hold(itsGroupsLock);
    if (itsGroups) itsGroups->nodeAddCB();
}

void ManagedNodeRccp::nodeChanged(const char* oldHostname, const char* newHostname) {
    std::shared_lock<std::shared_mutex> hold(itsGroupsLock);
    if (itsGroups == nullptr) return;
    // Only a real change of name goes out as a rename. An equal or missing name is reported as a
    // change of attributes.
    if (newHostname != nullptr && oldHostname != nullptr &&
        std::strcmp(oldHostname, newHostname) != 0)
        itsGroups->nodeDelOrChangeCB(oldHostname, newHostname);
    else
        itsGroups->nodeAttrChangeCB();
}

void ManagedNodeRccp::nodeRemoved(const char* hostname) {
    std::shared_lock<std::shared_mutex> hold(itsGroupsLock);
    // A null new name distinguishes a removal from a rename in the same callback.
    if (itsGroups) itsGroups->nodeDelOrChangeCB(hostname, nullptr);
}

// ---- the write-back -------------------------------------------------------------------

void ManagedNodeRccp::scheduleTableSync() {
    dmsrminfo_trace("Entered ManagedNodeRccp::scheduleTableSync");
    // The delay is in seconds and, unlike the power status timers, is not scaled. Writers withdraw
    // the pending run first, so changes in quick succession end in one write after the last of
    // them.
    const uint32_t delay = itsDmsCtrl ? itsDmsCtrl->getRegSyncDelay() : 1;
    dmsrminfo_trace("Delay Value %d", int(delay));
    // Two writers of different nodes may both schedule: the later one
    // stands for both.
    itsTableSync.schedule(itsScheduler, "TableSync", tableSync, this, DueIn(double(delay)));
    dmsrminfo_trace("Leaving ManagedNodeRccp::scheduleTableSync");
}

// Waits for a running write-back, which takes no lock a writer holds.
void ManagedNodeRccp::removeTableSyncOp() { itsTableSync.remove(itsScheduler); }

// The table's own lock serialises the write-back with the writers; taking
// the class lock here would let a writer that holds it wait for this run
// while this run waits for it.
void ManagedNodeRccp::tableSync(void* arg) {
    auto* self = static_cast<ManagedNodeRccp*>(arg);
    // Comes before the write, so that a run scheduled by a writer in the meantime is not the one
    // forgotten.
    self->itsTableSync.forget();
    try {
        if (self->itsTable) self->itsTable->sync();
        dmsrminfo_trace("ManagedNodeRccp::tableSync: written");
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("ManagedNodeRccp::tableSync", err);
        cu_rel_error_1(err);
    }
}

// Writes the table at once on the calling thread in place of the delayed run. An exception is
// logged and not passed on, so the caller does not learn of a failed write.
void ManagedNodeRccp::flushTableSync() {
    removeTableSyncOp();
    try {
        if (itsTable) itsTable->sync();
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("ManagedNodeRccp::tableSync", err);
        cu_rel_error_1(err);
    }
}

// ---- the distributed information ------------------------------------------------------

void ManagedNodeRccp::scheduleDRMCUpdate() {
    // Without a scheduler nothing is started and no retry takes place.
    if (itsScheduler == nullptr) return;
    timespec due = DueIn(double(qv::scaled_seconds(20.0).count()) / 1e6);
    void* token =
        itsScheduler->addOperation("InitDRMCInfo", initializeDistributedVIZInfo, this, &due);
    // Guards only the stored token, which the operation clears when it starts to run.
    std::lock_guard<std::mutex> hold(itsOpLock);
    itsInitDRMCOp = token;
}

// Sets up the hub's information in order: distinguished daemon, nodes, node groups, management
// sessions. When a checked step fails, the whole sequence is scheduled again after 20 scaled
// seconds, so each step must bear repetition; the node table does, being replaced as a whole.
void ManagedNodeRccp::initializeDistributedVIZInfo(void* arg) {
    auto* self = static_cast<ManagedNodeRccp*>(arg);
    if (self == nullptr) return;
    telk_rmf::lockRccp hold(self);
    {
        std::lock_guard<std::mutex> ops(self->itsOpLock);
        self->itsInitDRMCOp = nullptr;
    }
    int rc = di_set_dd_1();
    if (rc != 0) {
        dmsrminfo_trace("Unable to set VIZ subsystem as a distinguished daemon. Return code is %d.",
                        rc);
        self->scheduleDRMCUpdate();
        return;
    }
    rc = self->sendAllManagedNodesMONITORD();
    if (rc != 0) {
        self->scheduleDRMCUpdate();
        return;
    }
    {
        // Keeps the groups object attached while it is used. The locks are taken in the order
        // class, groups pointer, groups class; code that needs several of them must follow the
        // same order to avoid a deadlock.
        std::shared_lock<std::shared_mutex> groups(self->itsGroupsLock);
        if (self->itsGroups) {
            telk_rmf::lockRccp order(self->itsGroups);
            self->itsGroups->sendAllNodeGroupsMONITORD();
        }
    }
    // A false result repeats the earlier steps as well, not just the start of the sessions.
    if (!self->startManagementSessions()) self->scheduleDRMCUpdate();
}

}  // namespace vivid
