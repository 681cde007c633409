// eventconvert: rebuilds the service resource manager's events table when
// some event still has the old layout: every event is copied into a new
// table whose "Nodes" definition has 32 fields (27 before), with "Variety"
// 2, and the new table takes the old one's place.  Any argument turns on
// the debug output.  The outcome is the exit status only.
#include <locale.h>
#include <stdio.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "migration.h"
#include "nodeutil/cu_ext.h"
#include "regengine/sr_codes.h"

using namespace migration;

namespace {

const char kNewTable[] = "/Server/Zyb/ServiceEvent/NewResources";
const char kTraceFile[] = "/var/vyt/log/trace.eventconvert";
const char kTraceOld[] = "/var/vyt/log/trace.eventconvert.old";
const unsigned kOldFields = 27;
const unsigned kNewFields = 32;
const char* const kAddedFields[] = {"CSPOpPanel", "Reserve01", "Reserve02", "Reserve03",
                                    "Reserve04"};

Trace trace("TRC_: ", 511);
bool Debug = false;
sr_opaque_handle_t treeHndl = 0;
const char* pOldTbl = kEventsTable;
const char* pNewTbl = kNewTable;
const char* pClassTbl = kClassTable;

// ---- the upgrade check ---------------------------------------------------------------

enum class Plan { Nothing, Upgrade, FinishMove };

Plan migrateRequired(const char* path) {
    trace.line(" In migrateRequired for table %s ", path);
    sr_opaque_handle_t t = 0;
    int rc = sr_open_table(treeHndl, const_cast<char*>(path), 1, &t);
    if (rc != 0) {
        trace.failed("sr_open_table", rc);
        if (rc != SR_TABLE_NOT_FOUND) return Plan::Upgrade;
        // The events table is gone only between the removal of the old
        // tables and the move of the new one: a run cut short there left
        // the whole new table, which still has to take its place.
        if (TableExists(treeHndl, pNewTbl)) {
            trace.line(
                "tbl %s is missing and %s holds the upgraded events: the replacement "
                "is finished",
                path, pNewTbl);
            return Plan::FinishMove;
        }
        trace.line("tbl %s is not required for migration", path);
        return Plan::Nothing;
    }
    bool required = false;
    sr_table_metadata_t* md = nullptr;
    rc = sr_get_table_metadata(t, 1, &md);
    if (rc != 0) {
        // Without the metadata nothing can be said of the rows: the upgrade
        // runs and fails at its own read with this code.
        trace.failed("sr_get_table_metadata", rc);
        required = true;
    } else {
        trace.line("origColnum");
        trace.line("origRownum");
        if (md->number_of_rows == 0) {
            trace.line("Empty table");
        } else {
            int variety = -1;
            for (uint32_t c = 0; c < md->number_of_columns; ++c) {
                if (md->column_definitions[c].name != nullptr &&
                    std::strcmp(md->column_definitions[c].name, "Variety") == 0)
                    variety = int(c);
            }
            trace.line("VarietyID col=%d", variety);
            for (uint32_t r = 0; r < md->number_of_rows && !required; ++r) {
                qv_value_t v;
                if (sr_get_field_by_index(t, int(r), const_cast<char*>("Variety"), &v) != 0)
                    continue;
                trace.line("Variety =%d", int(v.val_uint32));
                if (v.val_uint32 == 1) {
                    trace.line("MIGRATION required.");
                    required = true;
                }
            }
        }
        sr_free_table_metadata(md);
    }
    sr_close_table(t);
    trace.line(
        required ? "tbl %s is required for migration" : "tbl %s is not required for migration",
        path);
    return required ? Plan::Upgrade : Plan::Nothing;
}

// ---- the row copy --------------------------------------------------------------------

void traceSE(const qv_array_t* nodes) {
    trace.line("In traceSE");
    const unsigned count = nodes ? nodes->element_count : 0;
    trace.line("node count is %d ", int(count));
    for (unsigned i = 0; i < count; ++i) {
        const qv_structured_data_t* sd = nodes->elements[i].ptr_sd;
        const unsigned elements = sd ? sd->element_count : 0;
        trace.line("node[%d]=%d", int(i), int(elements));
        for (unsigned j = 0; j < elements; ++j) {
            const qv_structured_data_element_t& e = sd->elements[j];
            trace.line("Nodes[%d]->ele[%d] type %d ", int(i), int(j), int(e.data_type));
            if (e.data_type == QV_INT32) trace.line("\tvalue=%d", e.value.val_int32);
            if (e.data_type == QV_UINT32) trace.line("\tvalue=%d ", int(e.value.val_uint32));
            if (e.data_type == QV_CHAR_PTR)
                trace.line("\tvalue=%s ", e.value.ptr_char ? e.value.ptr_char : "");
        }
    }
    trace.line("Out traceSE");
}

// The new "Nodes" value: one 32-field structured data per node, of which
// the first elements are the old node's.
struct NewNodes {
    qv_array_t* array = nullptr;
    ~NewNodes() {
        if (array == nullptr) return;
        for (unsigned i = 0; i < array->element_count; ++i) std::free(array->elements[i].ptr_sd);
        std::free(array);
    }
};

int specForSE(const qv_array_t* old, NewNodes& out) {
    const unsigned count = old->element_count;
    out.array = static_cast<qv_array_t*>(
        std::calloc(1, sizeof(qv_array_t) + (count ? count - 1 : 0) * sizeof(qv_value_t)));
    if (out.array == nullptr) return kNoMemory;
    const size_t bytes =
        sizeof(qv_structured_data_t) + (kNewFields - 1) * sizeof(qv_structured_data_element_t);
    for (unsigned i = 0; i < count; ++i) {
        auto* sd = static_cast<qv_structured_data_t*>(std::calloc(1, bytes));
        if (sd == nullptr) return kNoMemory;
        out.array->elements[i].ptr_sd = sd;
        out.array->element_count = i + 1;
    }
    trace.line("After allocation.");
    trace.line("After setup newNodes data.");
    trace.line("In specForSE");
    for (unsigned i = 0; i < count; ++i) {
        const qv_structured_data_t* from = old->elements[i].ptr_sd;
        qv_structured_data_t* to = out.array->elements[i].ptr_sd;
        to->element_count = from->element_count;
        trace.line("--node %i has %d elements", int(i), int(from->element_count));
        for (unsigned j = 0; j < from->element_count; ++j) {
            to->elements[j].data_type = from->elements[j].data_type;
            to->elements[j].value = from->elements[j].value;
        }
    }
    trace.line("Out specForSE");
    return 0;
}

// Every row's "Nodes" value fits the new definition: present, and no node
// of more elements than it has fields.  Looked at before anything is made.
int checkNodes(sr_opaque_handle_t result, uint32_t rows) {
    for (uint32_t r = 0; r < rows; ++r) {
        qv_value_t v;
        const int rc = sr_get_field_by_index(result, int(r), const_cast<char*>("Nodes"), &v);
        if (rc != 0) {
            trace.failed("sr_get_field_by_index", rc);
            return rc;
        }
        int refused = 0;
        const qv_array_t* nodes = v.ptr_array;
        if (nodes == nullptr) {
            trace.line("ERROR: row %u has no Nodes value", unsigned(r));
            refused = kUnfitTable;
        }
        for (unsigned i = 0; nodes != nullptr && i < nodes->element_count && !refused; ++i) {
            const qv_structured_data_t* sd = nodes->elements[i].ptr_sd;
            if (sd == nullptr || sd->element_count > kNewFields) {
                trace.line("ERROR: row %u node %u has %u elements, more than %u fields",
                           unsigned(r), i, sd ? unsigned(sd->element_count) : 0u, kNewFields);
                refused = kUnfitTable;
            }
        }
        FreeRegistryValue(QV_SD_PTR_ARRAY, &v);
        if (refused) return refused;
    }
    return 0;
}

int copyDataOtoN(sr_opaque_handle_t result, sr_opaque_handle_t newTable, const Columns& cols,
                 uint32_t rows) {
    const unsigned n = unsigned(cols.names.size());
    trace.line("In copyDataOtoN colnum=%d, rownum=%d", int(n), int(rows));
    // The row buffer has room for every user column of the table.
    std::vector<char*> names(n);
    std::vector<qv_data_type_t> types(cols.types);
    std::vector<qv_value_t> values(n);
    std::vector<qv_value_t*> readPointers(n), writtenPointers(n);
    for (unsigned i = 0; i < n; ++i) {
        names[i] = const_cast<char*>(cols.names[i].c_str());
        readPointers[i] = writtenPointers[i] = &values[i];
    }
    const int NODESid = cols.findColId("Nodes");
    const int VARIETYid = cols.findColId("Variety");
    qv_value_t newNodesValue;
    writtenPointers[NODESid] = &newNodesValue;
    int rc = 0;
    for (uint32_t r = 0; r < rows && rc == 0; ++r) {
        rc = sr_get_fields_by_index(result, int(r), names.data(), readPointers.data(), n);
        if (rc != 0) {
            trace.failed("sr_get_fields_by_index", rc);
            break;
        }
        const qv_array_t* old = values[NODESid].ptr_array;
        NewNodes fresh;
        rc = old == nullptr ? kUnfitTable : specForSE(old, fresh);
        if (rc == 0) {
            newNodesValue.ptr_array = fresh.array;
            if (VARIETYid >= 0) values[VARIETYid].val_uint32 = 2;
            if (Debug) {
                traceSE(old);
                trace.line("--------------------------------------");
            }
            rc = sr_add_row(newTable, names.data(), writtenPointers.data(), types.data(), n);
            if (rc != 0) trace.failed("sr_add_row", rc);
        }
        for (unsigned i = 0; i < n; ++i) FreeRegistryValue(types[i], &values[i]);
    }
    trace.line("Exit copyDataOtoN... rc=%d", rc);
    return rc;
}

// ---- the upgrade -----------------------------------------------------------------------

struct Definition {
    sr_sd_def_t* sd = nullptr;
    ~Definition() { std::free(sd); }
};

int migrateSETbl() {
    trace.line("In migrateSETbl");
    sr_opaque_handle_t t = 0, result = 0, newTable = 0;
    sr_table_metadata_t* md = nullptr;
    Definition def;
    std::vector<sr_column_t> columns;
    int rc = sr_open_table(treeHndl, const_cast<char*>(pOldTbl), 1, &t);
    if (rc != 0) trace.failed("sr_open_table", rc);
    if (rc == 0) {
        rc = sr_select(t, nullptr, 1, &result, nullptr);
        if (rc != 0) trace.failed("sr_select", rc);
    }
    if (rc == 0) {
        rc = sr_get_table_metadata(result, 1, &md);
        if (rc != 0) trace.failed("sr_get_table_metadata", rc);
    }
    Columns cols;
    int nodes = -1;
    if (rc == 0) {
        cols = UserColumns(md);
        nodes = cols.findColId("Nodes");
        const sr_sd_def_t* old = nodes < 0 ? nullptr : md->column_definitions[nodes + 1].sd_defn;
        if (nodes < 0 || cols.types[nodes] != QV_SD_PTR_ARRAY || old == nullptr) {
            trace.line("ERROR: the table has no Nodes column of structured data with a definition");
            rc = kUnfitTable;
        } else {
            trace.line("%s", old->number_of_fields ? old->fields[0].name : "");
            if (old->number_of_fields < kOldFields) {
                trace.line("ERROR: unknown num_fields=%d", int(old->number_of_fields));
                rc = kUnfitTable;
            }
        }
    }
    if (rc == 0) rc = checkNodes(result, md->number_of_rows);
    if (rc == 0) {
        const sr_sd_def_t* old = md->column_definitions[nodes + 1].sd_defn;
        def.sd = static_cast<sr_sd_def_t*>(
            std::calloc(1, sizeof(sr_sd_def_t) + (kNewFields - 1) * sizeof(sr_typed_field_t)));
        if (def.sd == nullptr) {
            trace.failed("sr_create_table", kListNoMemory);
            rc = kListNoMemory;
        } else {
            def.sd->number_of_fields = kNewFields;
            for (unsigned i = 0; i < kOldFields; ++i) def.sd->fields[i] = old->fields[i];
            for (unsigned i = kOldFields; i < kNewFields; ++i) {
                def.sd->fields[i].type = old->fields[kOldFields - 1].type;
                def.sd->fields[i].name = const_cast<char*>(kAddedFields[i - kOldFields]);
            }
            trace.line("After create a new nodes definition");
            trace.line("Nodes ID");
            trace.line("Number of Nodes fields");
            for (unsigned i : {0u, 1u, 27u, 31u}) trace.line("%s", def.sd->fields[i].name);
        }
    }
    if (rc == 0) {
        for (uint32_t c = 1; c < md->number_of_columns; ++c) {
            sr_column_t col = md->column_definitions[c];
            if (int(c) == nodes + 1) col.sd_defn = def.sd;
            columns.push_back(col);
        }
        // A new table beside the events table is what a run cut short left
        // (the events table is still whole): it is made again.
        if (TableExists(treeHndl, pNewTbl)) {
            trace.line("Table %s of an earlier run is made again.", pNewTbl);
            rc = sr_delete_table(treeHndl, const_cast<char*>(pNewTbl));
            if (rc != 0) trace.failed("sr_delete_table", rc);
        }
    }
    if (rc == 0) {
        rc = sr_create_table(treeHndl, const_cast<char*>(pNewTbl), columns.data(),
                             unsigned(columns.size()), &newTable);
        if (rc != 0) trace.failed("sr_create_table", rc);
    }
    if (rc == 0) {
        rc = copyDataOtoN(result, newTable, cols, md->number_of_rows);
        if (rc != 0) trace.failed("copyDataOtoN", rc);
    }
    if (t != 0) sr_close_table(t);
    if (newTable != 0) sr_close_table(newTable);
    if (result != 0) sr_close_table(result);
    if (md != nullptr) sr_free_table_metadata(md);
    if (rc == 0) {
        trace.line("migrateSETbl %s was completed successfully", pOldTbl);
    } else {
        trace.line("migrateSETbl %s was failed with rc = %d", pOldTbl, rc);
    }
    trace.line("Exit migrateSETbl");
    return rc;
}

// ---- removal and replacement ---------------------------------------------------------

int removeOldSETbl() {
    trace.line("In removeOldSETbl");
    TblList kept(2);
    trace.line("Saving new seTable and class...");
    for (const char* name : {pNewTbl, pClassTbl}) {
        const int rc = kept.addObj(name);
        if (rc != 0) {
            trace.failed("addObj()", rc);
            return rc;
        }
    }
    DirectoryList list;
    int rc = ListDirectory(treeHndl, kEventsDirectory, list);
    if (rc != 0) {
        trace.failed("src_get_directory_list", rc);
        list.count = 0;
    }
    trace.line("removeOldSETbl.2 pDirList=0x%" PRIxPTR ", arrCnt=%d",
               reinterpret_cast<uintptr_t>(list.list), list.count);
    rc = 0;
    for (int i = 0; i < list.count && rc == 0; ++i) {
        trace.line("pDirList[i]=%x", unsigned(i));
        if (list.list[i].type != SR_TABLE) continue;
        const std::string path = std::string(kMountPath) + list.list[i].name;
        trace.line("TblName=%s\n", path.c_str());
        if (kept.findTblName(path) >= 0) continue;
        trace.line("delete_table TblName=%s", path.c_str());
        rc = sr_delete_table(treeHndl, const_cast<char*>(path.c_str()));
        if (rc == 0) {
            trace.line("Table %s is deleted.", path.c_str());
        } else {
            trace.line("Table %s cannot be deleted.", path.c_str());
            trace.failed("sr_delete_table()", rc);
        }
    }
    if (rc == 0) {
        trace.line("After removing the old SE tables..");
        trace.line("Move table new %s to OLD %s", pNewTbl, pOldTbl);
        rc = sr_move_entry(treeHndl, const_cast<char*>(pNewTbl), const_cast<char*>(pOldTbl), 1);
        if (rc != 0) trace.failed("sr_move_entry", rc);
    }
    trace.line("Out removeOldSETbl rc=%d", rc);
    return rc;
}

int Run() {
    // The trace of the last run is kept beside the new one.
    int moved = 0;
    if (FILE* f = std::fopen(kTraceFile, "r")) {
        std::fclose(f);
        moved = MoveFile(kTraceFile, kTraceOld);
    }
    trace.setUp(kTraceFile, Debug);
    const char* locale = Debug ? ::setlocale(LC_MESSAGES, nullptr) : nullptr;
    const char* lang = Debug ? std::getenv("LANG") : nullptr;
    trace.line("In main. LOCALE=%s, LANG=%s", locale ? locale : "", lang ? lang : "");
    if (moved != 0) trace.failed("rename trace.eventconvert", moved);
    // Nothing is changed before the tree is copied aside and the copy is
    // known to be whole.
    if (!BackUpLocalTree(trace)) return kWriteFailed;
    int rc = sr_open_tree(&treeHndl, 0, nullptr, nullptr);
    if (rc != 0) {
        trace.failed("sr_open_tree", rc);
        treeHndl = 0;
        return rc;
    }
    rc = sr_mount_local_tree(treeHndl, const_cast<char*>(kMountPoint),
                             const_cast<char*>(kLocalTree), 1);
    if (rc != 0) {
        trace.failed("sr_mount_local_tree", rc);
        return rc;
    }
    switch (migrateRequired(pOldTbl)) {
        case Plan::Nothing:
            return -1;
        case Plan::Upgrade:
            rc = migrateSETbl();
            if (rc != 0) {
                trace.failed("migrateSETbl", rc);
                return rc;
            }
            break;
        case Plan::FinishMove:
            break;
    }
    rc = removeOldSETbl();
    if (rc != 0) trace.failed("removeOldTbls", rc);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argv;
    Debug = argc > 1;
    return EndRun(trace, Run, treeHndl, nullptr, " No SE migration processed!", " Error to write ");
}
