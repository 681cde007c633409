/*
 * Prepares the ground for the service event tests and looks at the result from outside the daemon.
 * One part runs the class database tools over the product's descriptions; another creates the
 * event tables through the framework and adds rows through the registry's own calls. The readers
 * open the same tree again and turn handles, columns and fields into plain values a test can
 * compare. Writing and reading share one scoped opener, which mounts the local tree and undoes its
 * steps when it leaves scope. Events have to be written before a manager is started on the tree.
 */
#include "fixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_info.h"
#include "qvtest/testsupport.h"
#include "regengine/sr_face.h"
#include "rmf/RMClasses.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"
#include "seModel.h"

namespace fs = std::filesystem;

namespace srmfx {

// Works in two passes: cdbfixture turns one description after the other into files of the scratch
// directory, then classdbgen reads that directory together with the merged id map. The first tool
// that exits with a non-zero status ends the work, and its error output becomes the returned text.
std::string BuildCdb(const std::string& out, const std::vector<std::string>& extra,
                     const std::string& extraIds) {
    const std::string cdefs = "/var/qv/srmfx-cdefs";
    // Descriptions from an earlier run would otherwise stay in the directory and could be taken
    // into the new database, so it starts empty.
    fs::remove_all(cdefs);
    fs::create_directories(cdefs);
    std::vector<std::string> descs{std::string(QV_SOURCE_DIR) +
                                   "/viz/mcconfig/classdefs/Zyb.ServiceRM.desc"};
    descs.insert(descs.end(), extra.begin(), extra.end());
    for (const std::string& d : descs) {
        auto r = qvtest::run({std::string(QV_BIN_DIR) + "/cdbfixture", "--cdef", d, cdefs});
        if (r.status != 0) return "cdbfixture " + d + ": " + r.err;
    }
    const std::string ids = cdefs + "/class_ids";
    {
        // The inner scope closes the stream, which flushes the map to disk before classdbgen is
        // started on it. The newline after the product's map keeps its last entry apart from the
        // first of extraIds.
        std::ofstream map(ids);
        map << qvtest::slurp(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qv_class_ids") << "\n"
            << extraIds;
    }
    fs::create_directories(fs::path(out).parent_path());
    auto r = qvtest::run({std::string(QV_BIN_DIR) + "/classdbgen", ids},
                         {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + cdefs,
                          "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + fs::path(out).parent_path().string(),
                          "VIZ_CLASSDBGEN_OUTPUT_FILENAME=" + fs::path(out).filename().string()});
    if (r.status != 0) return "classdbgen: " + r.err;
    return "";
}

// Subtracts whole days of 86400 seconds and prints local time as month/day/year, so the hour can
// shift when a clock change lies between. A negative count gives a later time: DaysAgo(-1) is this
// time tomorrow.
std::string DaysAgo(int days) {
    const time_t t = time(nullptr) - time_t(days) * 86400;
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[64];
    snprintf(text, sizeof text, "%02d/%02d/%d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

namespace {

// Owns what one row's values point to.
struct Row : Blocks {
    qv_array_t* texts1(const std::string& s) {
        qv_array_t* a = array(1);
        a->elements[0].ptr_char = text(s);
        return a;
    }
};

// Fields past the count stay absent: with nodeFields 12 an entry has the first 12 fields of the
// layout, and a count above NF_COUNT is cut to it. The handle is kept as a pointer, so it has to
// outlive the use of the row.
qv_structured_data_t* NodeEntry(const Event& e, unsigned entry, qv_resource_handle_t* handle,
                                Row& row) {
    const sr_sd_def_t* def = seNodeDef();
    const unsigned n = std::min<unsigned>(e.nodeFields, NF_COUNT);
    qv_structured_data_t* s = row.sd(n);
    const std::string stamp = e.origTimestamp.empty() ? DaysAgo(0) : e.origTimestamp;
    for (unsigned f = 0; f < n; ++f) {
        qv_structured_data_element_t& el = s->elements[f];
        el.data_type = def->fields[f].type;
        switch (f) {
            case NF_ErrorClass:
                el.value.ptr_char = row.text(e.errorClass);
                break;
            case NF_CecMT:
                el.value.ptr_array = row.texts1(e.mt);
                break;
            case NF_CecMS:
                el.value.ptr_array = row.texts1(e.ms);
                break;
            case NF_ErrorCode:
                el.value.ptr_char = row.text("B1234567");
                break;
            case NF_PartitionId:
                el.value.ptr_char = row.text(e.partitionId);
                break;
            case NF_HostName:
                // With two entries the hosts are "lpar1" and "lpar1.1", so the entries of one
                // event can be told apart.
                el.value.ptr_char =
                    row.text(entry == 0 ? e.hostName : e.hostName + "." + std::to_string(entry));
                break;
            case NF_OSType:
                el.value.ptr_char = row.text("AIX");
                break;
            case NF_OrigTimestamp:
                el.value.ptr_char = row.text(stamp);
                break;
            case NF_ResourceHandle:
                el.value.ptr_rsrc_handle = handle;
                break;
            default:
                // Fields not named above get an empty text or an empty list instead of a null
                // pointer; numbers keep the zero that Blocks::take gave them.
                if (el.data_type == QV_CHAR_PTR)
                    el.value.ptr_char = row.text("");
                else if (el.data_type == QV_CHAR_PTR_ARRAY)
                    el.value.ptr_array = row.array(0);
                break;
        }
    }
    return s;
}

struct Opened {
    sr_opaque_handle_t tree = 0, table = 0;
    bool mounted = false;
    const char* path = kEvents;
    // Undoes in reverse order the steps that open() got through, so a failed open needs no extra
    // cleanup by its caller.
    ~Opened() {
        if (table) sr_close_table(table);
        if (mounted) sr_unmount_directory(tree, const_cast<char*>("/Server"));
        if (tree) sr_close_tree(tree);
    }
    // Each step runs if the one before returned 0, and the first other code is returned. Mode 0 is
    // used here for reading and 1 for adding rows.
    int open(int mode) {
        int rc = sr_open_tree(&tree, 0, nullptr, nullptr);
        if (rc == 0)
            rc = sr_mount_local_tree(tree, const_cast<char*>("/Server"), const_cast<char*>(kTree),
                                     1);
        if (rc == 0) mounted = true;
        if (rc == 0) rc = sr_open_table(tree, const_cast<char*>(path), mode, &table);
        return rc;
    }
};

// The tables as the daemon makes them, so that it finds them as its own.
void MakeTables() {
    fs::create_directories(kTree);
    telk_rmf::RMTree tree(kTree);
    tree.mountTree();
    telk_rmf::RMBaseTable* c = telk_rmf::RMCreateClassTable(&tree, "/Zyb/ServiceEvent/Class",
                                                            seClassAttrs, SC_COUNT, "Variety");
    telk_rmf::RMBaseTable* r =
        telk_rmf::RMCreateResourceTable(&tree, "/Zyb/ServiceEvent/Resources", sePersAttrs,
                                        SE_PERS_COUNT, "ResourceHandle", nullptr, 1);
    tree.closeTable(c);
    tree.closeTable(r);
    tree.unmountTree();
}

}  // namespace

std::vector<qv_resource_handle_t> WriteEvents(const std::vector<Event>& events, std::string* why) {
    auto fail = [&](const std::string& what) {
        if (why) *why = what;
        return std::vector<qv_resource_handle_t>{};
    };
    try {
        MakeTables();
    } catch (std::exception& e) {
        return fail(std::string("tables: ") + e.what());
    }
    cu_cluster_info_t info{};
    cu_get_cluster_info_1(&info);
    uint64_t node = 0;
    cu_get_node_id_1(&node);
    std::vector<qv_resource_handle_t> handles(events.size());
    if (!events.empty())
        telk_rmf::RMRmcp::makeResourceHandles(kEventClassId, info.cu_node_number, 1,
                                              static_cast<unsigned>(events.size()), handles.data());
    Opened o;
    int rc = o.open(1);
    if (rc != 0) return fail("open " + std::to_string(rc));
    // The rows go in under one held write and are ended together: the flag given to
    // sr_end_held_write says whether each add succeeded.
    rc = sr_begin_held_write(o.table);
    if (rc != 0) return fail("held write " + std::to_string(rc));
    for (size_t i = 0; i < events.size() && rc == 0; ++i) {
        const Event& e = events[i];
        // Owns the texts and arrays of this one row; it has to live until sr_add_row has returned.
        Row row;
        qv_value_t v[SE_PERS_COUNT];
        qv_value_t* p[SE_PERS_COUNT];
        char* names[SE_PERS_COUNT];
        qv_data_type_t types[SE_PERS_COUNT];
        for (int a = 0; a < SE_PERS_COUNT; ++a) {
            v[a] = qv_value_t{};
            p[a] = &v[a];
            names[a] = const_cast<char*>(sePersAttrs[a].pName);
            types[a] = sePersAttrs[a].dataType;
        }
        v[SE_ResourceHandle].ptr_rsrc_handle = &handles[i];
        v[SE_ChangeCounter].val_uint32 = e.changeCounter;
        v[SE_VYTId].ptr_char = row.text("");
        v[SE_VYTName].ptr_char = row.text("");
        v[SE_Status].ptr_char = row.text(e.status);
        v[SE_ErrLogLabel].ptr_char = row.text("label" + std::to_string(i));
        v[SE_CallHomeCandidate].ptr_char = row.text("Yes");
        v[SE_CalledHome].val_uint32 = e.calledHome;
        v[SE_CEComments].ptr_array = row.array(0);
        v[SE_CECommentsNew].ptr_sd = row.sd(0);
        v[SE_FRUList].ptr_array = row.array(0);
        v[SE_FRUListAdditional].ptr_array = row.array(0);
        v[SE_FRUListNew].ptr_sd = row.sd(0);
        v[SE_PtrVytEED].ptr_char = row.text("");
        qv_array_t* nodes = row.array(e.nodeEntries);
        for (unsigned k = 0; k < e.nodeEntries; ++k)
            nodes->elements[k].ptr_sd = NodeEntry(e, k, &handles[i], row);
        v[SE_Nodes].ptr_array = nodes;
        v[SE_Variety].val_uint32 = e.variety;
        qv_array_t* ids = row.array(1);
        ids->elements[0].val_uint64 = node;
        v[SE_NodeIDs].ptr_array = ids;
        v[SE_ComponentID].ptr_char = row.text("");
        v[SE_SpecialHandling].ptr_char = row.text("");
        rc = sr_add_row(o.table, names, p, types, SE_PERS_COUNT);
    }
    const int end = sr_end_held_write(o.table, rc == 0);
    if (rc != 0 || end != 0) return fail("add row " + std::to_string(rc ? rc : end));
    return handles;
}

std::vector<std::string> Columns(const std::string& path) {
    std::vector<std::string> out;
    Opened o;
    o.path = path.c_str();
    if (o.open(0) != 0) return out;
    sr_table_metadata_t* m = nullptr;
    if (sr_get_table_metadata(o.table, 1, &m) != 0 || m == nullptr) return out;
    for (uint32_t i = 1; i < m->number_of_columns; ++i)
        out.push_back(m->column_definitions[i].name ? m->column_definitions[i].name : "");
    sr_free_table_metadata(m);
    return out;
}

std::vector<qv_resource_handle_t> StoredHandles() {
    std::vector<qv_resource_handle_t> out;
    Opened o;
    if (o.open(0) != 0) return out;
    sr_table_metadata_t* m = nullptr;
    if (sr_get_table_metadata(o.table, 0, &m) != 0 || m == nullptr) return out;
    const int rows = m->number_of_rows;
    // The row count is kept in rows, so the metadata can be released before the fields are read.
    sr_free_table_metadata(m);
    for (int i = 0; i < rows; ++i) {
        qv_value_t v{};
        if (sr_get_field_by_index(o.table, i, const_cast<char*>("ResourceHandle"), &v) == 0 &&
            v.ptr_rsrc_handle != nullptr)
            out.push_back(*v.ptr_rsrc_handle);
        // The field's handle comes as an allocated block, is copied into out above and released
        // here; free accepts the null of a row without one.
        free(v.ptr_rsrc_handle);
    }
    return out;
}

std::string StoredField(const qv_resource_handle_t& handle, const std::string& column) {
    Opened o;
    if (o.open(0) != 0) return "";
    qv_value_t key, v{};
    key.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(&handle);
    // The column's type is looked up in sePersAttrs, since the fetched value does not carry one. A
    // name that is not there leaves QV_UNKNOWN and ends in a "type" text.
    qv_data_type_t type = QV_UNKNOWN;
    for (const auto& a : sePersAttrs)
        if (column == a.pName) type = a.dataType;
    char* name = const_cast<char*>(column.c_str());
    qv_value_t* place = &v;
    if (sr_get_fields_by_key(o.table, key, QV_RSRC_HANDLE_PTR, &name, &place, 1) != 0) return "";
    std::string s;
    if (type == QV_UINT32)
        s = std::to_string(v.val_uint32);
    else if (type == QV_CHAR_PTR)
        s = v.ptr_char ? v.ptr_char : "(null)";
    else
        s = "type " + std::to_string(type);
    // Types from QV_CHAR_PTR upward are treated as pointers to an allocated block, so the value is
    // released once its text was taken.
    if (type >= QV_CHAR_PTR) free(v.ptr_char);
    return s;
}

std::string HandleText(const qv_resource_handle_t& h) {
    char text[96];
    snprintf(text, sizeof text, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h.header_halves[0],
             h.header_halves[1], h.id.id1, h.id.id2, h.id.id3, h.id.id4);
    return text;
}

}  // namespace srmfx
