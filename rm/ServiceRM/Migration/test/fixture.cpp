/*
 * Builds a small registry tree with test tables under a given root and reads it back as text, so
 * that the state of a tree can be compared before and after a change. Build, Dump, DumpTable and
 * Rows each mount the root through a Mounted of their own and release it on return, so what passes
 * between them is the stored tree alone. A Shape chooses the tables and columns, and its events
 * supply the rows. Build returns an empty text on success and otherwise names the step that
 * failed.
 */
#include "fixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "nodeutil/cu_ext.h"
#include "srcli.h"

namespace migfx {

Mounted::Mounted(const std::string& root) {
    if (sr_open_tree(&tree_, 0, nullptr, nullptr) != 0) return;
    // ok_ becomes true when the mount succeeds. Callers have to ask ok() before using the tree,
    // since the constructor reports a failure in no other way.
    ok_ = sr_mount_local_tree(tree_, const_cast<char*>("/Server"), const_cast<char*>(root.c_str()),
                              1) == 0;
}

Mounted::~Mounted() {
    if (tree_ == 0) return;
    // The unmount needs the tree still open, so it comes before the close. A tree that was opened
    // but could not be mounted is just closed.
    if (ok_) sr_unmount_directory(tree_, const_cast<char*>("/Server"));
    sr_close_tree(tree_);
}

void WriteNodeId(uint64_t node) {
    ::mkdir("/var/qv/cfg", 0755);
    if (FILE* f = std::fopen("/var/qv/cfg/qv_node_id", "w")) {
        // Written as 16 hexadecimal digits with leading zeros: node 5 becomes 0x0000000000000005.
        std::fprintf(f, "0x%016llx\n", static_cast<unsigned long long>(node));
        std::fclose(f);
    }
}

qv_resource_handle_t HandleOf(const Event& e) {
    qv_resource_handle_t h;
    // The 64-bit owner is split into its upper and lower halves: 0x0000000100000002 gives 1 and 2.
    // Events that agree in owner, class and serial get the same id and class, which matters where
    // the handle is the table's primary key.
    qv_resource_id_t id{uint32_t(e.owner >> 32), uint32_t(e.owner), 0xabcd0000u, e.serial};
    cu_mk_resource_handle_1(&h, id, e.classId, 1);
    return h;
}

namespace {

// Field i of a "Nodes" definition: int32, uint32 and char_ptr in turn.
qv_data_type_t FieldType(unsigned i) {
    static const qv_data_type_t kTypes[] = {QV_INT32, QV_UINT32, QV_CHAR_PTR};
    // Sd and NodesValue both take their types from here, which keeps the elements of a row in step
    // with the column's definition. Field 4, for example, is uint32 because 4 % 3 is 1.
    return kTypes[i % 3];
}

// Holds a definition of variable length together with the names it points to. It must outlive the
// sr_create_table call that receives def().
struct Sd {
    std::vector<char> block;
    std::vector<std::string> names;
    sr_sd_def_t* def() { return reinterpret_cast<sr_sd_def_t*>(block.data()); }
    explicit Sd(unsigned fields) {
        // sr_sd_def_t already has room for one field, so 3 fields need space for 2 more. The test
        // for 0 keeps `fields - 1` from wrapping round to a huge size.
        block.assign(sizeof(sr_sd_def_t) + (fields ? fields - 1 : 0) * sizeof(sr_typed_field_t), 0);
        // The definition stores pointers to the characters of these strings. Short strings keep
        // them inside the string object, so a vector that grew and moved its elements would leave
        // the pointers dangling; reserving first prevents that.
        names.reserve(fields);
        def()->number_of_fields = fields;
        for (unsigned i = 0; i < fields; ++i) {
            names.push_back("F" + std::to_string(i));
            def()->fields[i].type = FieldType(i);
            def()->fields[i].name = names.back().data();
        }
    }
};

// Owns what one row's values point to.
struct RowValues {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::deque<std::string> texts;  // values point into them: never moved
    void* take(size_t bytes) {
        // The trailing `()` fills the block with zeros. Growth of `blocks` moves the owning
        // pointers, not the memory, so addresses given out earlier stay valid.
        blocks.emplace_back(new char[bytes]());
        return blocks.back().get();
    }
};

// Builds one structured value per entry of e.nodes, and the entry gives its number of elements:
// {2, 0} makes two values, one with 2 elements and one with none. The counts do not depend on
// shape.nodesFields. The result points into `own`, which has to live until the row is added.
qv_array_t* NodesValue(const Event& e, RowValues& own) {
    const unsigned n = unsigned(e.nodes.size());
    auto* a =
        static_cast<qv_array_t*>(own.take(sizeof(qv_array_t) + (n ? n : 1) * sizeof(qv_value_t)));
    a->element_count = n;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned count = e.nodes[i];
        auto* sd = static_cast<qv_structured_data_t*>(
            own.take(sizeof(qv_structured_data_t) + (count ? count : 1) * 16));
        sd->element_count = count;
        for (unsigned j = 0; j < count; ++j) {
            sd->elements[j].data_type = FieldType(j);
            if (FieldType(j) == QV_CHAR_PTR) {
                own.texts.push_back("n" + std::to_string(i) + "e" + std::to_string(j));
                sd->elements[j].value.ptr_char = own.texts.back().data();
            } else {
                // The number tells where it came from: serial 7, value 1, element 3 gives 713.
                // uint32 fields are filled through the same 32-bit member.
                sd->elements[j].value.val_int32 = int32_t(e.serial * 100 + i * 10 + j);
            }
        }
        a->elements[i].ptr_sd = sd;
    }
    return a;
}

// Joins the step and its code, as in "event row 5". The result is not empty, which is how callers
// tell it from success.
std::string Fail(const char* what, int rc) { return std::string(what) + " " + std::to_string(rc); }

std::string CreateSimple(sr_opaque_handle_t tree, const char* path, unsigned rows) {
    sr_column_t c[2];
    // Members not set below, such as sd_defn, must be zero and not whatever the stack held.
    std::memset(c, 0, sizeof c);
    c[0].name = const_cast<char*>("Name");
    c[0].type = QV_CHAR_PTR;
    c[0].qualifier = SR_PRIMARY_KEY;
    c[1].name = const_cast<char*>("Value");
    c[1].type = QV_INT32;
    c[1].qualifier = SR_STANDARD;
    sr_opaque_handle_t t = 0;
    int rc = sr_create_table(tree, const_cast<char*>(path), c, 2, &t);
    if (rc != 0) return Fail(path, rc);
    // Adds "row0" with 0, "row1" with 1 and so on, and stops at the first failure. The table is
    // closed in either case before the code is looked at.
    for (unsigned r = 0; r < rows && rc == 0; ++r) {
        std::string name = "row" + std::to_string(r);
        qv_value_t v[2];
        v[0].ptr_char = name.data();
        v[1].val_int32 = int32_t(r);
        qv_value_t* p[2] = {&v[0], &v[1]};
        char* names[2] = {c[0].name, c[1].name};
        qv_data_type_t types[2] = {QV_CHAR_PTR, QV_INT32};
        rc = sr_add_row(t, names, p, types, 2);
    }
    sr_close_table(t);
    return rc == 0 ? "" : Fail(path, rc);
}

}  // namespace

std::string Build(const std::string& root, const Shape& shape) {
    Mounted m(root);
    if (!m.ok()) return "mount";
    const sr_opaque_handle_t tree = m.tree();
    int rc =
        sr_create_directory(tree, const_cast<char*>("/Server/Zyb/ServiceEvent"), SR_PERSISTENT, 1);
    // Further steps run while rc is 0, so the code reported belongs to the first failure. The
    // directories come before the tables that go into them.
    if (rc == 0)
        rc = sr_create_directory(tree, const_cast<char*>("/Server/Zyb/Other"), SR_PERSISTENT, 0);
    if (rc == 0)
        rc = sr_create_directory(tree, const_cast<char*>("/Server/Misc"), SR_PERSISTENT, 0);
    if (rc != 0) return Fail("directories", rc);
    for (const char* path : {"/Server/Zyb/ServiceEvent/Class", "/Server/Zyb/ServiceEvent/Extra",
                             "/Server/Zyb/Other/Resources", "/Server/Misc/T"}) {
        // Without extras, just the Class table and /Server/Misc/T are made; Extra and
        // /Server/Zyb/Other/Resources are left out.
        if (!shape.extras && std::strstr(path, "/Class") == nullptr &&
            std::strstr(path, "/Misc") == nullptr)
            continue;
        std::string why = CreateSimple(tree, path, 2);
        if (!why.empty()) return why;
    }
    if (!shape.eventsTable) return "";
    // Declared at this level, not inside the branch that adds the "Nodes" column, because the
    // column keeps a pointer to the definition until the table has been created.
    Sd sd(shape.nodesFields);
    std::vector<sr_column_t> cols;
    // The names passed in are literals, so the pointers kept in `cols` stay valid for the row loop
    // below, which uses them again.
    auto column = [&](const char* name, qv_data_type_t type, sr_qualifier_t q) {
        sr_column_t c;
        std::memset(&c, 0, sizeof c);
        c.name = const_cast<char*>(name);
        c.type = type;
        c.qualifier = q;
        cols.push_back(c);
    };
    if (shape.resourceHandle) {
        column("ResourceHandle", QV_RSRC_HANDLE_PTR, SR_PRIMARY_KEY);
    } else {
        column("Serial", QV_UINT32, SR_PRIMARY_KEY);
    }
    column("Variety", QV_UINT32, SR_STANDARD);
    // A shape with no fields drops the "Nodes" column altogether, so a table without it can be had
    // as well.
    if (shape.nodesFields > 0) {
        column("Nodes", QV_SD_PTR_ARRAY, SR_STANDARD);
        cols.back().sd_defn = sd.def();
    }
    if (shape.nodeIdsColumn) column("NodeIDs", QV_UINT64_ARRAY, SR_STANDARD);
    column("Description", QV_CHAR_PTR, SR_STANDARD);
    sr_opaque_handle_t t = 0;
    rc = sr_create_table(tree, const_cast<char*>("/Server/Zyb/ServiceEvent/Resources"), cols.data(),
                         unsigned(cols.size()), &t);
    if (rc != 0) return Fail("events table", rc);
    for (const Event& e : shape.events) {
        // Owns the memory of one row and frees it at the end of the pass, after sr_add_row has
        // returned.
        RowValues own;
        std::vector<char*> names;
        // Sized in advance, because `pointers` collects the addresses of its elements.
        std::vector<qv_value_t> values(cols.size());
        std::vector<qv_value_t*> pointers;
        std::vector<qv_data_type_t> types;
        qv_resource_handle_t h = HandleOf(e);
        std::string text = "event " + std::to_string(e.serial);
        auto* ids = static_cast<qv_array_t*>(
            own.take(sizeof(qv_array_t) + (e.nodeIds.size() + 1) * sizeof(qv_value_t)));
        ids->element_count = unsigned(e.nodeIds.size());
        for (size_t i = 0; i < e.nodeIds.size(); ++i) ids->elements[i].val_uint64 = e.nodeIds[i];
        // Matching by column name lets one loop serve the different shapes: a column left out of
        // `cols` is not met here, and names, types and pointers keep the order of the table's
        // columns.
        for (size_t i = 0; i < cols.size(); ++i) {
            const std::string n = cols[i].name;
            qv_value_t& v = values[i];
            if (n == "ResourceHandle") v.ptr_rsrc_handle = &h;
            if (n == "Serial") v.val_uint32 = e.serial;
            if (n == "Variety") v.val_uint32 = e.variety;
            if (n == "Nodes") v.ptr_array = NodesValue(e, own);
            if (n == "NodeIDs") v.ptr_array = ids;
            if (n == "Description") v.ptr_char = text.data();
            names.push_back(cols[i].name);
            types.push_back(cols[i].type);
            pointers.push_back(&v);
        }
        rc = sr_add_row(t, names.data(), pointers.data(), types.data(), unsigned(names.size()));
        if (rc != 0) {
            // An early return has to close the table itself; the mount is released by the
            // destructor of `m`.
            sr_close_table(t);
            return Fail("event row", rc);
        }
    }
    sr_close_table(t);
    return "";
}

namespace {

std::string Printed(qv_data_type_t type, const qv_value_t* v) {
    std::string out;
    srcli_format_value(out, type, v);
    return out;
}

// The caller opens and closes the table; the metadata is fetched and freed here. The text covers
// columns, definitions and rows, so two dumps show differences in structure as well as in values.
std::string DumpOpen(sr_opaque_handle_t t, const std::string& path) {
    sr_table_metadata_t* md = nullptr;
    if (sr_get_table_metadata(t, 1, &md) != 0) return path + ": no metadata\n";
    std::string out = "table " + path + "\n";
    // Starts at 1, like the row loop below, because column 0 is not one of the user's columns.
    for (uint32_t c = 1; c < md->number_of_columns; ++c) {
        const sr_column_t& col = md->column_definitions[c];
        out += " col " + std::string(col.name) + " " + std::to_string(col.type) + " " +
               std::to_string(col.qualifier);
        if (col.sd_defn != nullptr) {
            out += " sd";
            for (uint32_t f = 0; f < col.sd_defn->number_of_fields; ++f)
                out += " " + std::string(col.sd_defn->fields[f].name) + ":" +
                       std::to_string(col.sd_defn->fields[f].type);
        }
        out += "\n";
    }
    for (uint32_t r = 0; r < md->number_of_rows; ++r) {
        out += " row";
        for (uint32_t c = 1; c < md->number_of_columns; ++c) {
            const sr_column_t& col = md->column_definitions[c];
            qv_value_t v;
            if (sr_get_field_by_index(t, int(r), col.name, &v) != 0) {
                // A field that cannot be read leaves a mark, so that the values after it keep
                // their place in the row.
                out += " ?";
                continue;
            }
            out += " " + Printed(col.type, &v);
            // Values of pointer types arrive in memory that the reader has to free, after the text
            // has been made from them.
            if (cu_dtc_table_1[col.type] & CU_DTC_POINTER) std::free(v.ptr_char);
        }
        out += "\n";
    }
    sr_free_table_metadata(md);
    return out;
}

}  // namespace

std::string DumpTable(const std::string& root, const std::string& path) {
    Mounted m(root);
    if (!m.ok()) return "";
    sr_opaque_handle_t t = 0;
    // A table that does not open gives an empty text. It cannot be confused with an empty table,
    // whose dump still has its "table" line.
    if (sr_open_table(m.tree(), const_cast<char*>(path.c_str()), 1, &t) != 0) return "";
    std::string out = DumpOpen(t, path);
    sr_close_table(t);
    return out;
}

std::string Dump(const std::string& root) {
    Mounted m(root);
    if (!m.ok()) return "(no tree)";
    sr_entry_metadata_t* list = nullptr;
    int n = 0;
    if (sr_get_directory_list(m.tree(), const_cast<char*>("/Server"), 1, &list, &n) != 0)
        return "(no listing)";
    std::string out;
    for (int i = 0; i < n; ++i) {
        // Nothing is put between the two parts, so the names in the listing are expected to begin
        // with a slash.
        const std::string path = std::string("/Server") + list[i].name;
        if (list[i].type != SR_TABLE) {
            out += "dir " + path + "\n";
            continue;
        }
        sr_opaque_handle_t t = 0;
        if (sr_open_table(m.tree(), const_cast<char*>(path.c_str()), 1, &t) != 0) {
            // The failure goes into the text and the loop continues, so one unreadable table does
            // not hide the others.
            out += path + ": does not open\n";
            continue;
        }
        out += DumpOpen(t, path);
        sr_close_table(t);
    }
    sr_free_directory_list(list, n);
    return out;
}

std::vector<std::vector<std::string>> Rows(const std::string& root, const std::string& path,
                                           const std::vector<std::string>& columns) {
    std::vector<std::vector<std::string>> rows;
    Mounted m(root);
    sr_opaque_handle_t t = 0;
    // An empty result can mean a failed mount, a table that does not open, missing metadata or a
    // table without rows.
    if (!m.ok() || sr_open_table(m.tree(), const_cast<char*>(path.c_str()), 1, &t) != 0)
        return rows;
    sr_table_metadata_t* md = nullptr;
    if (sr_get_table_metadata(t, 1, &md) == 0) {
        for (uint32_t r = 0; r < md->number_of_rows; ++r) {
            std::vector<std::string> row;
            // The cells follow the order of `columns`, not that of the table. A column the table
            // lacks keeps QV_UNKNOWN and gives "?", so a row has as many cells as names were asked
            // for.
            for (const std::string& name : columns) {
                qv_data_type_t type = QV_UNKNOWN;
                for (uint32_t c = 1; c < md->number_of_columns; ++c)
                    if (name == md->column_definitions[c].name)
                        type = md->column_definitions[c].type;
                qv_value_t v;
                if (type == QV_UNKNOWN ||
                    sr_get_field_by_index(t, int(r), const_cast<char*>(name.c_str()), &v) != 0) {
                    row.push_back("?");
                    continue;
                }
                row.push_back(Printed(type, &v));
                if (cu_dtc_table_1[type] & CU_DTC_POINTER) std::free(v.ptr_char);
            }
            rows.push_back(row);
        }
        sr_free_table_metadata(md);
    }
    sr_close_table(t);
    return rows;
}

}  // namespace migfx
