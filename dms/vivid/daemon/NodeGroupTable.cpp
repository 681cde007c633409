// The hub's node-group table: every group's name and expanded node names,
// written whole at start and at the managed-node class's set-up, and one
// entry at a time as groups change.  The library builds one table per
// process, so every write holds tableSyncMutex from the start of its table
// to its release, and a started table is freed on every path.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "NodeGroup.h"
#include "VividRmcp.h"
#include "nodetabs/di_table.h"
#include "rmf/RMErrors.h"
#include "vivid/vivid_log.h"

namespace vivid {
namespace {

// The started table, freed however the write ends.
class StartedTable {
  public:
    ~StartedTable() {
        if (itsHandle) di_free_table_1(itsHandle);
    }
    int start(int operation) { return di_init_table_1(di_table_op_t(operation), &itsHandle); }
    di_table_handle_t handle() const { return itsHandle; }

  private:
    di_table_handle_t itsHandle = nullptr;
};

// The node names as the library takes them (pointers into `names`).
std::vector<const char*> Pointers(const Names& names) {
    std::vector<const char*> out;
    for (const std::string& n : names) out.push_back(n.c_str());
    return out;
}

int Refreshed(const char* routine, di_table_handle_t h) {
    int rc = di_refresh_table_1(h);
    // An add, change or removal that found nothing to write.
    if (rc == DI_ENOENTRIES) rc = 0;
    if (rc != 0) dmsrminfo_trace("%s::di_refresh_table err rc %d", routine, rc);
    return rc;
}

}  // namespace

int NodeGroupRccp::sendAllNodeGroupsMONITORD() {
    constexpr const char* kRoutine = "sendAllNodeGroupsMONITORD";
    const auto start = std::chrono::steady_clock::now();
    std::vector<GroupRow> rows;
    try {
        rows = allRows();
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("NodeGroupRccp::sendAllNodeGroupsMONITORD", err);
        cu_rel_error_1(err);
        return -1;
    }
    std::lock_guard<std::mutex> hold(getVividRmcp()->tableSyncMutex);
    StartedTable table;
    int rc = table.start(DI_TABLE_OP_REPLACE);
    if (rc != 0) {
        dmsrminfo_trace("%s::di_init_table err rc %d", kRoutine, rc);
        return rc;
    }
    rc = di_ngn_null_table_1(table.handle());
    if (rc != 0) {
        dmsrminfo_trace("%s::di_ngn_null_table err rc %d", kRoutine, rc);
        return rc;
    }
    for (const GroupRow& row : rows) {
        const std::vector<const char*> nodes = Pointers(row.expanded);
        const int e =
            di_ngn_table_entry_1(table.handle(), row.name.c_str(),
                                 nodes.empty() ? nullptr : nodes.data(), uint32_t(nodes.size()));
        if (e != 0) dmsrminfo_trace("%s::di_ngn_table_entry err rc %d", kRoutine, e);
    }
    rc = Refreshed(kRoutine, table.handle());
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    dmsrminfo_trace("%s: %zu groups written in %lld us", kRoutine, rows.size(),
                    (long long)took.count());
    return rc;
}

int NodeGroupRccp::updateRMCNGInfo(int operation, const std::string& name, const Names& nodes) {
    constexpr const char* kRoutine = "updateRMCNGInfo";
    const std::vector<const char*> list = Pointers(nodes);
    std::lock_guard<std::mutex> hold(getVividRmcp()->tableSyncMutex);
    StartedTable table;
    int rc = table.start(operation);
    if (rc != 0) {
        dmsrminfo_trace("%s::di_init_table err rc %d", kRoutine, rc);
        return rc;
    }
    rc = di_ngn_table_entry_1(table.handle(), name.c_str(), list.empty() ? nullptr : list.data(),
                              uint32_t(list.size()));
    if (rc != 0) {
        dmsrminfo_trace("%s::di_ngn_table_entry err rc %d", kRoutine, rc);
        return rc;
    }
    return Refreshed(kRoutine, table.handle());
}

namespace {

// The stored expanded list of the one group of that name; false when there
// is not exactly one.
bool ExpandedOf(NodeGroupRccp& rccp, const std::string& name, Names& out) {
    try {
        const std::vector<GroupRow> rows = rccp.rowsNamed(name);
        if (rows.size() != 1) return false;
        out = rows[0].expanded;
        return true;
    } catch (std::exception&) {
        dmsrminfo_trace("getExpMemList: Exception thrown.");
        return false;
    }
}

}  // namespace

int NodeGroupRccp::addNodeGroupMONITORD(const std::string& name) {
    Names nodes;
    ExpandedOf(*this, name, nodes);
    return updateRMCNGInfo(DI_TABLE_OP_ADD, name, nodes);
}

int NodeGroupRccp::updateNodeGroupMONITORD(const std::string& name) {
    if (itsBatchDepth > 0) {
        if (std::find(itsBatched.begin(), itsBatched.end(), name) == itsBatched.end())
            itsBatched.push_back(name);
        return 0;
    }
    Names nodes;
    ExpandedOf(*this, name, nodes);
    return changedOrWhole(updateRMCNGInfo(DI_TABLE_OP_CHANGE, name, nodes));
}

// A change of a group the hub's table lacks (a write of it failed before,
// or the table went) cannot be applied: the whole table is written again
// from the groups, this one with them.
int NodeGroupRccp::changedOrWhole(int rc) {
    if (rc != DI_ENOTFOUND) return rc;
    dmsrminfo_trace("updateRMCNGInfo: a group the hub's table lacks, the table written whole");
    return sendAllNodeGroupsMONITORD();
}

void NodeGroupRccp::beginEntryBatch() { ++itsBatchDepth; }

// One change table for every entry the run changed: the library rewrites
// the whole table file at each refresh, so one per group would rewrite it
// once per group.
int NodeGroupRccp::endEntryBatch() {
    constexpr const char* kRoutine = "updateRMCNGInfo";
    if (--itsBatchDepth > 0 || itsBatched.empty()) return 0;
    Names names;
    names.swap(itsBatched);
    std::vector<Names> lists(names.size());
    for (size_t i = 0; i < names.size(); ++i) ExpandedOf(*this, names[i], lists[i]);
    int rc = 0;
    bool lacking = false;
    {
        std::lock_guard<std::mutex> hold(getVividRmcp()->tableSyncMutex);
        StartedTable table;
        rc = table.start(DI_TABLE_OP_CHANGE);
        if (rc != 0) {
            dmsrminfo_trace("%s::di_init_table err rc %d", kRoutine, rc);
            return rc;
        }
        for (size_t i = 0; i < names.size() && !lacking; ++i) {
            const std::vector<const char*> list = Pointers(lists[i]);
            const int e =
                di_ngn_table_entry_1(table.handle(), names[i].c_str(),
                                     list.empty() ? nullptr : list.data(), uint32_t(list.size()));
            if (e != 0) dmsrminfo_trace("%s::di_ngn_table_entry err rc %d", kRoutine, e);
            lacking = e == DI_ENOTFOUND;
        }
        if (!lacking) rc = Refreshed(kRoutine, table.handle());
    }
    return lacking ? changedOrWhole(DI_ENOTFOUND) : rc;
}

int NodeGroupRccp::removeNodeGroupMONITORD(const std::string& name) {
    return updateRMCNGInfo(DI_TABLE_OP_DELETE, name, {});
}

}  // namespace vivid
