// One node of the versioned-update tests: its own registry root and version
// file, driven by a list of steps run in one process.  Buffers travel between
// nodes as files.
//
//   vu_node ROOT DIR STEP...
//
// ROOT holds the node's persistent registry tree (mounted at "/Server"), DIR
// its versioned file "conf" and its version file "vu.ver".  Steps:
//   setup               creates the two versioned tables when missing
//   record OUT          records the standard changes and writes the batch
//   touch OUT           records a replacement of the file and writes the batch
//   apply BUF | commit | abort
//   versions OUT        writes the node's versions buffer
//   bld PEER|- OUT      writes what brings a peer up to date ("-": all)
//   dump OUT            writes the tables, the file and the versions as text
//   check               verifies no temporary is left (exit 3 when one is)
// Every callback is logged to DIR/callbacks.log with its arguments.
// Exit status: 0, or 10 + the failing step's index, with the result on stderr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nodeutil/cu_error.h"
#include "regengine/sr_face.h"
#include "tabversions/vu.h"

namespace {

// Set once in main from DIR, before any step runs. Log, Setup, RecordChanges, Dump and Check build
// their paths from it.
std::string gDir;
sr_opaque_handle_t gTree = 0;

// A file that cannot be opened gives an empty vector, the same as an empty file; the apply and bld
// steps each deal with the empty case themselves.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Replaces the whole file. n may be 0, which leaves an empty file: that is what bld writes for a
// peer that is already up to date.
bool WriteFile(const std::string& path, const void* data, size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(n));
    return bool(out);
}

// The stream is opened and closed for each line, so earlier lines are in the file even if the
// process is killed later. Runs of the same node append to one log.
void Log(const std::string& line) {
    std::ofstream out(gDir + "/callbacks.log", std::ios::app);
    out << line << "\n";
}

// The callback data is one of the phase words registered in SetCallbacks, so one function can
// serve apply, commit and abort and still log which of them called it.
std::string Phase(void* data) { return static_cast<const char*>(data); }

// Gives " name=value" per column, for example " Name=n1 Id=1 Note=first". A column that is neither
// text nor QV_UINT32 shows as "t" and its type number, without reading the value.
std::string Row(char** names, qv_value_t** values, qv_data_type_t* types, uint32_t n) {
    std::ostringstream s;
    for (uint32_t i = 0; i < n; ++i) {
        s << " " << names[i] << "=";
        if (types[i] == QV_CHAR_PTR)
            s << values[i]->ptr_char;
        else if (types[i] == QV_UINT32)
            s << values[i]->val_uint32;
        else
            s << "t" << types[i];
    }
    return s.str();
}

int RepFile(void* d, char* path, void*, uint32_t length, qv_structured_data_t* sd) {
    Log(Phase(d) + " file " + path + " " + std::to_string(length) + (sd ? " sd" : ""));
    return 0;
}
// Logs the columns as they are handed over, not as the table stores them: the Attrs row is logged
// with Note=first although that table has no Note column.
int AddRow(void* d, char* path, char** n, qv_value_t** v, qv_data_type_t* t, uint32_t c,
           qv_structured_data_t*) {
    Log(Phase(d) + " add " + path + Row(n, v, t, c));
    return 0;
}
// The key's type is ignored and the key printed as text, which holds because both tables of a node
// have the text column Name as their key.
int SetKey(void* d, char* path, qv_value_t key, qv_data_type_t, char** n, qv_value_t** v,
           qv_data_type_t* t, uint32_t c, qv_structured_data_t*) {
    Log(Phase(d) + " setkey " + path + " " + key.ptr_char + Row(n, v, t, c));
    return 0;
}
int SetIndex(void* d, char* path, int32_t index, char** n, qv_value_t** v, qv_data_type_t* t,
             uint32_t c, qv_structured_data_t*) {
    Log(Phase(d) + " setindex " + path + " " + std::to_string(index) + Row(n, v, t, c));
    return 0;
}
int DelRow(void* d, char* path, char* selection, qv_structured_data_t*) {
    Log(Phase(d) + " delete " + path + " [" + selection + "]");
    return 0;
}
// Table replacement has its own apply callback because it receives a number here and a path at
// commit and abort. The log says just "handle" or "none", so its text does not depend on the
// number's value.
int ApplyRepTable(void* d, uint64_t working, qv_structured_data_t*) {
    Log(Phase(d) + " table " + (working != 0 ? "handle" : "none"));
    return 0;
}
int RepTable(void* d, char* path, qv_structured_data_t*) {
    Log(Phase(d) + " table " + path);
    return 0;
}

// Writable arrays, since callback data is passed as void*, and of static storage, so the pointers
// stay valid as long as the handle that keeps them.
char kApply[] = "apply", kCommit[] = "commit", kAbort[] = "abort";

void SetCallbacks(vu_handle_t h) {
    // After the count come that many triples of kind, function and data. The kind decides the
    // signature the function must have, so a kind and its function have to be changed together.
    vu_set_apply_callbacks_1(h, 6, 1u, RepFile, kApply, 2u, AddRow, kApply, 3u, SetKey, kApply, 4u,
                             SetIndex, kApply, 5u, DelRow, kApply, 6u, ApplyRepTable, kApply);
    vu_set_commit_callbacks_1(h, 6, 1u, RepFile, kCommit, 2u, AddRow, kCommit, 3u, SetKey, kCommit,
                              4u, SetIndex, kCommit, 5u, DelRow, kCommit, 6u, RepTable, kCommit);
    vu_set_abort_callbacks_1(h, 6, 1u, RepFile, kAbort, 2u, AddRow, kAbort, 3u, SetKey, kAbort, 4u,
                             SetIndex, kAbort, 5u, DelRow, kAbort, 6u, RepTable, kAbort);
}

// Setup tells the tables apart by comparing pointers with kAttrs, so these arrays themselves must
// be passed around there, not copies of their text.
char kNodes[] = "/Server/vu/Nodes";
char kAttrs[] = "/Server/vu/Attrs";

// Can be run again on a node that is already set up: existing tables and an existing conf are
// kept. Returns 0, the registry's error, or -1 when conf cannot be written.
int Setup() {
    sr_column_struct_t c[3];
    // Fields not assigned below stay zero, among them the default value of Id.
    std::memset(c, 0, sizeof c);
    c[0].name = const_cast<char*>("Name");
    c[0].type = QV_CHAR_PTR;
    c[0].qualifier = SR_PRIMARY_KEY;
    c[0].default_value.ptr_char = const_cast<char*>("");
    c[1].name = const_cast<char*>("Id");
    c[1].type = QV_UINT32;
    c[1].qualifier = SR_STANDARD;
    c[2].name = const_cast<char*>("Note");
    c[2].type = QV_CHAR_PTR;
    c[2].qualifier = SR_STANDARD;
    c[2].default_value.ptr_char = const_cast<char*>("");
    int rc = sr_create_directory(gTree, const_cast<char*>("/Server/vu"), SR_PERSISTENT, 1);
    // 203 here and 204 from the table creation below do not count as failures; without that a
    // second setup of the same node would stop.
    if (rc != 0 && rc != 203) return rc;
    for (char* path : {kNodes, kAttrs}) {
        sr_opaque_handle_t t = 0;
        // The Attrs table of this node lacks the Note column.
        rc = sr_create_table(gTree, path, c, path == kAttrs ? 2 : 3, &t);
        if (rc == 204) continue;
        if (rc != 0) return rc;
        sr_close_table(t);
    }
    const std::string conf = gDir + "/conf";
    // Written just when absent, so a repeated setup does not undo contents that a commit put
    // there.
    if (::access(conf.c_str(), F_OK) != 0) {
        if (!WriteFile(conf, "old\n", 4)) return -1;
        ::chmod(conf.c_str(), 0600);
    }
    return 0;
}

// Records six changes, takes the batch twice to prove that taking does not alter it, writes the
// second take and clears the records. Nothing is applied: the recording node must apply the batch
// like any other. Returns the first failing call's result, -1 for a file that cannot be written,
// or -2 when the two takes differ.
int RecordChanges(vu_handle_t h, const std::string& out) {
    char* names[3] = {const_cast<char*>("Name"), const_cast<char*>("Id"),
                      const_cast<char*>("Note")};
    qv_data_type_t types[3] = {QV_CHAR_PTR, QV_UINT32, QV_CHAR_PTR};
    qv_value_t v[3];
    // The pointers refer to v, so assigning to v changes what the next call records. Note is not
    // reassigned, so the rows n2 and a1 carry "first" as well.
    qv_value_t* p[3] = {&v[0], &v[1], &v[2]};
    v[0].ptr_char = const_cast<char*>("n1");
    v[1].val_uint32 = 1;
    v[2].ptr_char = const_cast<char*>("first");
    int rc = vu_add_row_1(h, 2, names, p, types, 3, nullptr);
    v[0].ptr_char = const_cast<char*>("n2");
    v[1].val_uint32 = 2;
    if (rc == 0) rc = vu_add_row_1(h, 2, names, p, types, 3, nullptr);
    // A row whose Note column the Attrs table lacks.
    v[0].ptr_char = const_cast<char*>("a1");
    v[1].val_uint32 = 5;
    if (rc == 0) rc = vu_add_row_1(h, 3, names, p, types, 3, nullptr);
    qv_value_t key;
    key.ptr_char = const_cast<char*>("n1");
    // Passing the arrays from their second element on, with a count of 1, sets Id alone. After
    // this change and the deletion of n2, Nodes is left with one row: Name=n1 Id=7 Note=first.
    v[1].val_uint32 = 7;
    if (rc == 0)
        rc =
            vu_set_fields_by_key_1(h, 2, key, QV_CHAR_PTR, names + 1, p + 1, types + 1, 1, nullptr);
    if (rc == 0) rc = vu_delete_rows_1(h, 2, const_cast<char*>("Name == \"n2\""), nullptr);
    const std::string src = gDir + "/conf.new";
    if (rc == 0 && !WriteFile(src, "new contents\n", 13)) rc = -1;
    if (rc == 0) rc = vu_replace_file_1(h, 1, const_cast<char*>(src.c_str()), nullptr);
    void* b1 = nullptr;
    uint32_t n1 = 0;
    if (rc == 0) rc = vu_get_updates_1(h, &b1, &n1);
    if (rc != 0) return rc;
    // Copied before the second take, so that the comparison does not depend on the first buffer
    // outliving that call.
    const std::vector<uint8_t> first(static_cast<uint8_t*>(b1), static_cast<uint8_t*>(b1) + n1);
    void* b2 = nullptr;
    uint32_t n2 = 0;
    rc = vu_get_updates_1(h, &b2, &n2);
    if (rc != 0) return rc;
    // The records of a second take equal the first's; only the versions
    // record behind them is made again.
    const uint32_t versionsLen = 28 + 12 * 3;
    // The comparison skips the 4-byte length word, which the size check covers, and stops 28 + 12
    // * 3 = 64 bytes before the end. There are three version entries because the batch changes all
    // three objects; a batch touching fewer needs a smaller versionsLen.
    if (n2 != n1 ||
        std::memcmp(first.data() + 4, static_cast<uint8_t*>(b2) + 4, n1 - 4 - versionsLen) != 0)
        return -2;
    if (!WriteFile(out, b2, n2)) return -1;
    return vu_clear_updates_1(h);
}

// A table that cannot be opened becomes a line of text instead of an error, so a dump still
// completes and the difference shows when dumps are compared.
std::string DumpTable(char* path) {
    std::ostringstream s;
    sr_opaque_handle_t t = 0;
    if (sr_open_table(gTree, path, 1, &t) != 0) return std::string(path) + " missing\n";
    sr_table_metadata_t* md = nullptr;
    sr_get_table_metadata(t, 1, &md);
    s << path << " rows " << md->number_of_rows << "\n";
    for (uint32_t r = 0; r < md->number_of_rows; ++r) {
        for (uint32_t c = 0; c < md->number_of_columns; ++c) {
            const sr_column_t& col = md->column_definitions[c];
            // System columns are left out, so two nodes with the same rows give the same text.
            if (col.qualifier == SR_SYSTEM) continue;
            qv_value_t v{};
            if (sr_get_field_by_index(t, int(r), col.name, &v) != 0) {
                s << " ?";
                continue;
            }
            s << " " << col.name << "=";
            if (col.type == QV_CHAR_PTR) {
                s << v.ptr_char;
                // A text field comes back as memory the caller owns, so it is freed once printed.
                std::free(v.ptr_char);
            } else {
                s << v.val_uint32;
            }
        }
        s << "\n";
    }
    sr_free_table_metadata(md);
    sr_close_table(t);
    return s.str();
}

// The tests compare this text whole and search it for fixed pieces, such as "conf new contents"
// followed by "mode 600", so the wording and the order of the lines matter.
int Dump(vu_handle_t h, const std::string& out) {
    std::ostringstream s;
    s << DumpTable(kNodes) << DumpTable(kAttrs);
    const auto conf = ReadFile(gDir + "/conf");
    s << "conf " << std::string(conf.begin(), conf.end());
    struct stat st;
    if (::stat((gDir + "/conf").c_str(), &st) == 0)
        s << "mode " << std::oct << (st.st_mode & 0777) << std::dec << "\n";
    vu_version_t v = 0;
    vu_get_committed_version_1(h, &v);
    // Hex stays in force for the object lines below. A version with upper word 1 and lower word
    // 0x65000000 prints as 165000000, which is why the tests can look for "committed 1".
    s << "committed " << std::hex << v << "\n";
    // Stays at the three regular objects even when VU_NODE_EXTRA adds a fourth, so dumps taken
    // with and without it can be compared.
    for (uint32_t id = 1; id <= 3; ++id) {
        vu_get_object_version_1(h, id, &v);
        s << "object " << id << " " << v << "\n";
    }
    return WriteFile(out, s.str().data(), s.str().size()) ? 0 : -1;
}

// No temporary of any object is left.
int Check(vu_handle_t h) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link under this name counts as a
    // leftover too.
    if (::lstat((gDir + "/conf.tmp").c_str(), &st) == 0) return 3;
    if (::lstat((gDir + "/vu.ver.tmp").c_str(), &st) == 0) return 3;
    for (char* path : {kNodes, kAttrs}) {
        sr_opaque_handle_t t = 0;
        const std::string tmp = std::string(path) + "__tmp";
        if (sr_open_table(gTree, const_cast<char*>(tmp.c_str()), 1, &t) == 0) return 3;
        // The table itself must still be there as well; 4 sets this apart from the 3 for a
        // leftover temporary.
        if (sr_open_table(gTree, path, 1, &t) != 0) return 4;
        sr_close_table(t);
    }
    (void)h;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string root = argv[1];
    gDir = argv[2];
    ::mkdir(root.c_str(), 0755);
    if (sr_open_tree(&gTree, 0, nullptr, nullptr) != 0) return 2;
    // The mount comes before setup and vu_init_1, because the table paths of both lie under
    // "/Server".
    if (sr_mount_local_tree(gTree, const_cast<char*>("Server"), const_cast<char*>(root.c_str()),
                            1) != 0)
        return 2;
    int i = 3;
    // Recognised as the first step alone, since the tables are to exist before vu_init_1 runs.
    // Anywhere later the word "setup" is an unknown step and gives -9.
    if (i < argc && std::strcmp(argv[i], "setup") == 0) {
        if (int rc = Setup(); rc != 0) {
            std::fprintf(stderr, "setup: %d\n", rc);
            return 10;
        }
        ++i;
    }
    // With VU_NODE_EXTRA set the node has a fourth object (the version file
    // is rebuilt whenever the setting changes).
    vu_object_t objects[4] = {{VU_OBJECT_FILE, 1, const_cast<char*>("%s/conf")},
                              {VU_OBJECT_TABLE, 2, kNodes},
                              {VU_OBJECT_TABLE, 3, kAttrs},
                              {VU_OBJECT_FILE, 4, const_cast<char*>("%s/extra")}};
    const uint32_t count = std::getenv("VU_NODE_EXTRA") ? 4 : 3;
    vu_handle_t h = nullptr;
    // The last argument fills the "%s" of the paths, so "%s/conf" stands for DIR/conf and each
    // node gets its own file from the same object list.
    int rc = vu_init_1(objects, count, const_cast<char*>("%s/vu.ver"), gTree, &h, gDir.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "init: %d\n", rc);
        return 9;
    }
    SetCallbacks(h);
    for (; i < argc; ++i) {
        // Kept because the branches move i past their arguments. It is the position in argv: in
        // "vu_node ROOT DIR apply BUF check" a failing apply exits with 13 and a failing check
        // with 15.
        const int stepIndex = i;
        const std::string step = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : "";
        std::vector<uint8_t> buffer;
        if (step == "record") {
            rc = RecordChanges(h, arg);
            ++i;
        } else if (step == "touch") {
            // A batch of one file replacement.
            const std::string src = gDir + "/conf.touch";
            void* b = nullptr;
            uint32_t n = 0;
            rc = WriteFile(src, "touched\n", 8) ? 0 : -1;
            if (rc == 0) rc = vu_replace_file_1(h, 1, const_cast<char*>(src.c_str()), nullptr);
            if (rc == 0) rc = vu_get_updates_1(h, &b, &n);
            if (rc == 0 && !WriteFile(arg, b, n)) rc = -1;
            if (rc == 0) rc = vu_clear_updates_1(h);
            ++i;
        } else if (step == "apply") {
            static std::vector<uint8_t> applied;  // kept until the commit
            applied = ReadFile(arg);
            // Guarantees a readable length word: a missing or empty file is padded with zeros and
            // reads as length 0.
            applied.resize(std::max<size_t>(applied.size(), 4));
            rc = vu_apply_updates_1(h, applied.data(), gTree);
            ++i;
        } else if (step == "commit") {
            rc = vu_commit_updates_1(h, gTree);
        } else if (step == "abort") {
            rc = vu_abort_updates_1(h, gTree);
        } else if (step == "versions") {
            void* b = nullptr;
            uint32_t n = 0;
            rc = vu_get_versions_1(h, &b, &n);
            if (rc == 0 && !WriteFile(arg, b, n)) rc = -1;
            ++i;
        } else if (step == "bld") {
            std::vector<uint8_t> peer;
            if (std::strcmp(arg, "-") != 0) peer = ReadFile(arg);
            void* b = nullptr;
            uint32_t n = 0;
            // An empty peer buffer is passed as null, which asks for everything. That is the case
            // for "-", and also for a peer file that is missing or empty.
            rc = vu_bld_changes_1(h, peer.empty() ? nullptr : peer.data(), gTree, &b, &n);
            if (rc == 0 && !WriteFile(argv[i + 2], b, n)) rc = -1;
            // The buffer of vu_bld_changes_1 is freed here by the caller, unlike those from
            // vu_get_updates_1 and vu_get_versions_1, which this program leaves alone.
            std::free(b);
            i += 2;
        } else if (step == "dump") {
            rc = Dump(h, arg);
            ++i;
        } else if (step == "check") {
            rc = Check(h);
        } else {
            rc = -9;
        }
        // The first failing step ends the run, and later steps are not tried. The step's own
        // result, such as the 3 of check, goes to stderr, while the exit status carries the step's
        // position.
        if (rc != 0) {
            cu_error_t* e = nullptr;
            char* text = nullptr;
            cu_get_error_1(&e);
            if (e && cu_get_errmsg_1(e, &text) == 0) std::fprintf(stderr, "%s", text);
            cu_rel_errmsg_1(text);
            cu_rel_error_1(e);
            std::fprintf(stderr, "%s: %d\n", step.c_str(), rc);
            vu_term_1(h);
            return 10 + stepIndex;
        }
    }
    // The handle was set up with this tree, so it is ended before the tree is closed.
    vu_term_1(h);
    sr_close_tree(gTree);
    return 0;
}
