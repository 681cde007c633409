// handleconvert: rebuilds the service resource manager's events table so
// that every event belongs to this node (an event of another node gets a
// new resource handle of the same class and this node's id first in
// "NodeIDs", which is added when missing), then deletes every other table
// of the local tree but the class table and removes the hub daemon's
// managed-node table.  Arguments are ignored; the outcome is the exit
// status only.
#include <stdio.h>

#include <cstdlib>
#include <cstring>

#include "migration.h"
#include "nodeutil/cu_ext.h"
#include "regengine/sr_codes.h"

using namespace migration;

namespace {

const char kNewTable[] = "/Server/Zyb/ServiceEvent/NResources";
const char kTraceFile[] = "/var/vyt/log/trace.handleconvert";
const char kManagedNodeTable[] = "/var/qv/cfg/qvrmc.mntbl";

Trace trace("", 254);
sr_opaque_handle_t treeHndl = 0;
const char* pOldTbl = kEventsTable;
const char* pNewTbl = kNewTable;
const char* pClassTbl = kClassTable;
bool seMrFlag = false;  // the upgrade ran (or a cut-short one is finished)

void traceErrRC(const char* routine, int rc) { trace.failed(routine, rc); }

enum class Plan { Nothing, Upgrade, FinishMove };

Plan migrateRequired(const char* path) {
    trace.line(" In migrateRequired for table %s ", path);
    sr_opaque_handle_t t = 0;
    const int rc = sr_open_table(treeHndl, const_cast<char*>(path), 1, &t);
    Plan plan = Plan::Upgrade;
    if (rc == 0) {
        sr_close_table(t);
    } else {
        traceErrRC("sr_open_table", rc);
        if (rc == SR_TABLE_NOT_FOUND) {
            // Gone only between the deletions and the move of the new table:
            // a run cut short there left the whole new table.
            plan = TableExists(treeHndl, pNewTbl) ? Plan::FinishMove : Plan::Nothing;
        }
    }
    if (plan == Plan::FinishMove) {
        trace.line(
            "tbl %s is missing and %s holds the converted events: the replacement is "
            "finished",
            path, pNewTbl);
    } else {
        trace.line(plan == Plan::Upgrade ? "tbl %s is required for migration"
                                         : "tbl %s is not required for migration",
                   path);
    }
    return plan;
}

// A new handle of the same resource class for a new resource of this node.
int getNewResourceHandle(qv_resource_handle_t* handle) {
    qv_resource_id_t id;
    int rc = cu_gen_rsrc_ids_1(&id, 1);
    if (rc != 0) {
        traceErrRC("cu_gen_rsrc_ids", rc);
        return rc;
    }
    const uint16_t classId = uint16_t(cu_get_resource_class_id_1(handle) & 0xffff);
    rc = cu_mk_resource_handle_1(handle, id, classId, 1);
    if (rc != 0) traceErrRC("cu_mk_resource_handle", rc);
    return rc;
}

struct OneNode {
    qv_array_t array;  // one element
};

int copyDataOtoN(sr_opaque_handle_t result, sr_opaque_handle_t newTable, const Columns& cols,
                 uint32_t rows) {
    const int rhId = cols.findColId("ResourceHandle");
    int NODEIDSid = cols.findColId("NodeIDs");
    const bool NodeIDsHadExisted = NODEIDSid >= 0;
    const unsigned read = unsigned(cols.names.size());
    unsigned written = read;
    int rc = 0;
    if (!NodeIDsHadExisted) {
        sr_column_t c;
        std::memset(&c, 0, sizeof c);
        c.name = const_cast<char*>("NodeIDs");
        c.type = QV_UINT64_ARRAY;
        c.qualifier = SR_STANDARD;
        rc = sr_add_columns(newTable, &c, 1);
        if (rc != 0) {
            traceErrRC("sr_add_columns", rc);
            return rc;
        }
        NODEIDSid = int(written++);
    }
    // The row buffer has room for every column written.
    std::vector<char*> names(written);
    std::vector<qv_data_type_t> types(written);
    std::vector<qv_value_t> values(written);
    std::vector<qv_value_t*> readPointers(written), writtenPointers(written);
    for (unsigned i = 0; i < written; ++i) {
        names[i] = const_cast<char*>(i < read ? cols.names[i].c_str() : "NodeIDs");
        types[i] = i < read ? cols.types[i] : QV_UINT64_ARRAY;
        readPointers[i] = writtenPointers[i] = &values[i];
    }
    uint64_t node = 0;
    rc = cu_get_node_id_1(&node);
    if (rc != 0) {
        traceErrRC("cu_get_node_id", rc);
        return rc;
    }
    OneNode ownNode;
    ownNode.array.element_count = 1;
    ownNode.array.pad = 0;
    ownNode.array.elements[0].val_uint64 = node;
    qv_value_t ownValue;
    ownValue.ptr_array = &ownNode.array;
    qv_resource_handle_t invalid;
    std::memset(&invalid, 0, sizeof invalid);
    qv_value_t renewedValue;
    renewedValue.ptr_rsrc_handle = &invalid;
    for (uint32_t r = 0; r < rows && rc == 0; ++r) {
        rc = sr_get_fields_by_index(result, int(r), names.data(), readPointers.data(), read);
        if (rc != 0) {
            traceErrRC("sr_get_fields_by_index", rc);
            break;
        }
        qv_array_t* ids = NodeIDsHadExisted ? values[NODEIDSid].ptr_array : nullptr;
        // A row without a node id is this node's from now on, as when the
        // column was missing.
        const bool owned = ids != nullptr && ids->element_count > 0;
        const bool CreateNewRHIsNeeded = !owned || ids->elements[0].val_uint64 != node;
        if (owned) ids->elements[0].val_uint64 = node;
        writtenPointers[NODEIDSid] = owned ? &values[NODEIDSid] : &ownValue;
        writtenPointers[rhId] = &values[rhId];
        if (CreateNewRHIsNeeded) {
            qv_resource_handle_t* handle = values[rhId].ptr_rsrc_handle;
            if (handle == nullptr) {
                // A null handle is the invalid one: class 0.
                std::memset(&invalid, 0, sizeof invalid);
                handle = &invalid;
                writtenPointers[rhId] = &renewedValue;
            }
            rc = getNewResourceHandle(handle);
            if (rc != 0) traceErrRC("getNewResourceHandle", rc);
        }
        if (rc == 0) {
            rc = sr_add_row(newTable, names.data(), writtenPointers.data(), types.data(), written);
            if (rc != 0) traceErrRC("sr_add_row", rc);
        }
        for (unsigned i = 0; i < read; ++i) FreeRegistryValue(types[i], &values[i]);
    }
    return rc;
}

int tblMigrate() {
    trace.line(" In tblMigrate for table %s ", pOldTbl);
    sr_opaque_handle_t t = 0, result = 0, newTable = 0;
    sr_table_metadata_t* md = nullptr;
    std::vector<sr_column_t> columns;
    int rc = sr_open_table(treeHndl, const_cast<char*>(pOldTbl), 1, &t);
    if (rc != 0) traceErrRC("sr_open_table", rc);
    if (rc == 0) {
        rc = sr_select(t, nullptr, 1, &result, nullptr);
        if (rc != 0) traceErrRC("sr_select", rc);
    }
    if (rc == 0) {
        rc = sr_get_table_metadata(result, 1, &md);
        if (rc != 0) traceErrRC("sr_get_table_metadata", rc);
    }
    Columns cols;
    if (rc == 0) {
        cols = UserColumns(md);
        const int rh = cols.findColId("ResourceHandle");
        const int ids = cols.findColId("NodeIDs");
        if (rh < 0 || cols.types[rh] != QV_RSRC_HANDLE_PTR ||
            (ids >= 0 && cols.types[ids] != QV_UINT64_ARRAY)) {
            trace.line(
                "ERROR: the table has no ResourceHandle column, or a NodeIDs column that "
                "is no uint64 array");
            rc = kUnfitTable;
        }
    }
    if (rc == 0) {
        for (uint32_t c = 1; c < md->number_of_columns; ++c)
            columns.push_back(md->column_definitions[c]);
        // A new table beside the events table is what a run cut short left
        // (the events table is still whole): it is made again.
        if (TableExists(treeHndl, pNewTbl)) {
            trace.line("Table %s of an earlier run is made again.", pNewTbl);
            rc = sr_delete_table(treeHndl, const_cast<char*>(pNewTbl));
            if (rc != 0) traceErrRC("sr_delete_table", rc);
        }
    }
    if (rc == 0) {
        rc = sr_create_table(treeHndl, const_cast<char*>(pNewTbl), columns.data(),
                             unsigned(columns.size()), &newTable);
        if (rc != 0) traceErrRC("sr_create_table", rc);
    }
    if (rc == 0) {
        rc = copyDataOtoN(result, newTable, cols, md->number_of_rows);
        if (rc != 0) traceErrRC("copyDataOtoN", rc);
    }
    if (t != 0) sr_close_table(t);
    if (newTable != 0) sr_close_table(newTable);
    if (result != 0) sr_close_table(result);
    if (md != nullptr) sr_free_table_metadata(md);
    trace.line(rc == 0 ? "Migration was completed successfully, A new SE table was created"
                       : "Migration was not completed successfully, A new SE table was not "
                         "created");
    return rc;
}

int removeOldTbls() {
    trace.line(" In removeOldTbls ");
    TblList kept(10);
    for (const char* name : {seMrFlag ? pNewTbl : pOldTbl, pClassTbl}) {
        const int rc = kept.addObj(name);
        if (rc != 0) {
            traceErrRC("addObj()", rc);
            return rc;
        }
    }
    DirectoryList list;
    if (ListDirectory(treeHndl, kMountPath, list) != 0) list.count = 0;
    for (int i = 0; i < list.count; ++i) {
        if (list.list[i].type != SR_TABLE) continue;
        const std::string path = std::string(kMountPath) + list.list[i].name;
        if (kept.findTblName(path) >= 0) continue;
        const int rc = sr_delete_table(treeHndl, const_cast<char*>(path.c_str()));
        if (rc != 0) {
            trace.line("Table %s cannot be deleted. ", path.c_str());
            traceErrRC("sr_delete_table()", rc);
            return rc;
        }
        trace.line("Old table %s wa deleted. ", path.c_str());
    }
    if (seMrFlag) {
        const int rc =
            sr_move_entry(treeHndl, const_cast<char*>(pNewTbl), const_cast<char*>(pOldTbl), 1);
        if (rc != 0) {
            traceErrRC("sr_move_entry", rc);
            return rc;
        }
        trace.line("The current SE table is the new table");
    }
    const int removed = RemoveFile(kManagedNodeTable);
    if (removed != 0) traceErrRC("unlink /var/qv/cfg/qvrmc.mntbl", removed);
    return 0;
}

int Run() {
    trace.setUp(kTraceFile, false);
    int rc = sr_open_tree(&treeHndl, 0, nullptr, nullptr);
    if (rc != 0) {
        traceErrRC("sr_open_tree", rc);
        treeHndl = 0;
        return rc;
    }
    rc = sr_mount_local_tree(treeHndl, const_cast<char*>(kMountPoint),
                             const_cast<char*>(kLocalTree), 1);
    if (rc != 0) {
        traceErrRC("sr_mount_local_tree", rc);
        return rc;
    }
    // Nothing is changed before the tree is copied aside and the copy is
    // known to be whole.
    if (!BackUpLocalTree(trace)) return kWriteFailed;
    switch (migrateRequired(pOldTbl)) {
        case Plan::Upgrade:
            trace.line(
                " SE table exists.  A new table will be created to replace the existing "
                "one. All other tables will be deleted. ");
            rc = cu_gen_rsrc_ids_init_1();
            if (rc != 0) {
                traceErrRC("cu_gen_rsrc_ids_init()", rc);
                return rc;
            }
            rc = tblMigrate();
            if (rc != 0) {
                traceErrRC("tblMigrate", rc);
                return rc;
            }
            seMrFlag = true;
            break;
        case Plan::FinishMove:
            seMrFlag = true;
            break;
        case Plan::Nothing:
            trace.line(" SE table does not exist. All other tables will be deleted.");
            break;
    }
    rc = removeOldTbls();
    if (rc != 0) traceErrRC("removeOldTbls", rc);
    return rc;
}

}  // namespace

int main() {
    return EndRun(trace, Run, treeHndl, " Migration completed with rc = 0 ", nullptr,
                  " Error to write, or Error to generate a nodeID ");
}
