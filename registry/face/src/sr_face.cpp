// The registry's flat function face: handles to engine references, one
// engine operation per function, exceptions to result codes, and the
// thread's error object filled on every failure.
#include "regengine/sr_face.h"

#include <pthread.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "nodeutil/cu_error.h"
#include "qv/fast_mutex.h"
#include "regengine/SRException.h"
#include "regengine/SRTree.h"
#include "regengine/sr_codes.h"

namespace {

// The face's messages (catalogue "qv_sr.cat", set 1).
struct Message {
    int number;
    const char* text;
};
// The values are positions in kMessages, not message numbers: kBadHandle is 1 and picks the entry
// numbered 2. A new message needs its enumerator and its table row at the same position.
enum MessageId { kFailed = 0, kBadHandle = 1, kMissingArgument = 2 };
const Message kMessages[] = {
    {1, "2622-001 The registry function %s failed with result %d: %s."},
    {2, "2622-002 The registry function %s was given a handle that is not open (result %d: %s)."},
    {3, "2622-003 The registry function %s was given a null argument (result %d: %s)."},
};
const char kCatalogue[] = "qv_sr.cat";

// The functions below return through here, directly or by way of Run, so the thread's error object
// matches the code the caller gets. Success resets that object; any other code, negative ones
// included, fills it. The code comes back unchanged, which lets callers write `return
// Report(...)`.
int Report(const char* function, int code, MessageId id = kFailed) {
    if (code == SR_OK) {
        cu_set_no_error_1();
        return code;
    }
    const Message& m = kMessages[id];
    // The last three arguments feed the template's %s, %d and %s in that order, so every text in
    // kMessages has to keep this sequence of placeholders.
    cu_set_error_1(code, nullptr, kCatalogue, 1, m.number, m.text, function, code,
                   SRResultText(code));
    return code;
}

// ---- handles: index in the low word (plus 1), generation in the high ----

enum class Kind { Free, Tree, Table };

// Serves both as an entry of the handle table and as the carrier in which find and close hand
// references out. In a carrier, generation, kind and currentDirectory keep their defaults. A
// table's slot holds its tree as a handle and not as a reference, so an open table does not keep
// its tree's handle open.
struct Slot {
    std::uint32_t generation = 0;
    Kind kind = Kind::Free;
    SRReference<SRTree> tree;
    SRReference<SRTable> table;
    sr_opaque_handle_t treeHandle = 0;
    std::shared_ptr<std::string> currentDirectory;
};

// Maps handles to engine references. The first open of the first slot gives 0x0000000100000001:
// generation 1, index 0 plus 1. After a close and a reopen the same slot gives 0x0000000200000001,
// and the older handle no longer matches. Because of the plus 1, no valid handle is 0, which
// leaves 0 free to mean "no handle given".
class Handles {
  public:
    sr_opaque_handle_t open(Kind kind, SRReference<SRTree> tree, SRReference<SRTable> table,
                            sr_opaque_handle_t treeHandle) {
        // slots_ may grow here and move its elements, so a Slot pointer from at() is good only
        // while this mutex is held.
        std::lock_guard<qv::FastMutex> lock(mutex_);
        std::uint32_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            index = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        Slot& s = slots_[index];
        // The generation goes up on reuse, which is what makes stale handles fail. At the wrap
        // from 0xffffffff it skips 0, so a slot that has been opened never carries generation 0,
        // and a bare small integer such as 3 is no valid handle.
        if (++s.generation == 0) s.generation = 1;
        s.kind = kind;
        s.tree = tree;
        s.table = table;
        s.treeHandle = treeHandle;
        return (sr_opaque_handle_t(s.generation) << 32) | (index + 1u);
    }

    // Hands out the references instead of the slot itself: after the lock is released another
    // thread may close the handle or make the vector grow. `out` is left as it was when the handle
    // is not open or is of the other kind.
    bool find(sr_opaque_handle_t h, Kind kind, Slot& out) {
        std::lock_guard<qv::FastMutex> lock(mutex_);
        Slot* s = at(h, kind);
        if (s == nullptr) return false;
        out.tree = s->tree;
        out.table = s->table;
        out.treeHandle = s->treeHandle;
        return true;
    }

    // Invalidates the handle by marking the slot Free; the generation changes at the next open. Of
    // two threads closing one handle, one gets true and the references, the other false.
    bool close(sr_opaque_handle_t h, Kind kind, Slot& out) {
        std::lock_guard<qv::FastMutex> lock(mutex_);
        Slot* s = at(h, kind);
        if (s == nullptr) return false;
        // The references leave through `out`, outside this lock.
        out.tree = s->tree;
        out.table = s->table;
        s->tree = SRReference<SRTree>();
        s->table = SRReference<SRTable>();
        s->currentDirectory.reset();
        s->kind = Kind::Free;
        // Undoes the plus 1 of open: a low word of 3 gives back index 2. The index must be pushed
        // once for each close, since a slot listed twice would be given to two owners. The kind
        // check in at() sees to that.
        free_.push_back(static_cast<std::uint32_t>((h & 0xffffffffu) - 1));
        return true;
    }

    // The text lives in the handle until the next call or the close.
    const char* keepDirectory(sr_opaque_handle_t h, const SRString& text) {
        std::lock_guard<qv::FastMutex> lock(mutex_);
        Slot* s = at(h, Kind::Tree);
        if (s == nullptr) return nullptr;
        // The string sits behind a pointer so that its characters stay in place when slots_ grows
        // and moves the slot. A short path held directly in the slot could be stored inside the
        // string object and would move with it.
        s->currentDirectory = std::make_shared<std::string>(text.c_str());
        return s->currentDirectory->c_str();
    }

  private:
    // The caller must hold mutex_. A low word of 0 is refused before the subtraction, where it
    // would wrap to a huge index. The kind check turns away a tree handle given as a table and a
    // slot already closed; the generation check turns away a handle whose slot has been reused.
    Slot* at(sr_opaque_handle_t h, Kind kind) {
        const std::uint64_t low = h & 0xffffffffu;
        if (low == 0 || low > slots_.size()) return nullptr;
        Slot& s = slots_[low - 1];
        if (s.kind != kind || s.generation != std::uint32_t(h >> 32)) return nullptr;
        return &s;
    }

    // Held for a slot's few words, never across a wait: a lock word, which
    // every call through a handle takes.
    qv::FastMutex mutex_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

// The object is created at first use, which the language makes thread-safe, and it is not
// destroyed at exit. A face call made from a static destructor therefore still finds the handle
// table.
Handles& TheHandles() {
    static Handles* handles = new Handles;
    return *handles;
}

// Typed as int and not left as enumerators, so that a lambda returning one of these beside
// int(SR_OK) deduces a single return type.
const int kBadTree = SR_TREE_DELETED;
const int kBadTable = SR_TABLE_NOT_FOUND;

// Runs one engine call; every SRException and allocation failure becomes a
// result code.
template <class Call>
int Run(const char* function, Call call) {
    // The call runs inside the try and the report is made after it, once per face call. An
    // exception that carries code 0 becomes SR_INTERNAL, since 0 would read as success.
    int rc;
    try {
        rc = call();
    } catch (const SRException& e) {
        rc = e.code() ? e.code() : SR_INTERNAL;
    } catch (const SRNestedTree::PathNotNested&) {
        rc = SR_INTERNAL;
    } catch (const std::bad_alloc&) {
        rc = SR_NO_MEMORY;
    }
    return Report(function, rc);
}

// Common path of the tree functions: check the handle, take references out of the table, then run
// the call with no handle lock held. The callers check their own pointers first, so a null
// argument is reported ahead of a bad handle.
template <class Call>
int WithTree(const char* function, sr_opaque_handle_t h, Call call) {
    // Handle 0 counts as an argument not given and gets a different code from a handle that was
    // closed or never issued.
    if (h == 0) return Report(function, SR_MISSING_ARGUMENT, kMissingArgument);
    Slot s;
    if (!TheHandles().find(h, Kind::Tree, s)) return Report(function, kBadTree, kBadHandle);
    // The raw pointer is good for the whole call because `s` holds its reference until Run has
    // returned, even if another thread closes the handle meanwhile.
    return Run(function, [&] { return call(s.tree.get()); });
}

// The same path for tables, except that the call receives the whole Slot: sr_copy_table and
// sr_select need treeHandle as well as the table.
template <class Call>
int WithTable(const char* function, sr_opaque_handle_t h, Call call) {
    if (h == 0) return Report(function, SR_MISSING_ARGUMENT, kMissingArgument);
    Slot s;
    if (!TheHandles().find(h, Kind::Table, s)) return Report(function, kBadTable, kBadHandle);
    return Run(function, [&] { return call(s); });
}

int Missing(const char* function) {
    return Report(function, SR_MISSING_ARGUMENT, kMissingArgument);
}

// Gives null when the tree is of another type, so the caller has to test the result.
SRNestedTree* Nested(SRTree* tree) { return dynamic_cast<SRNestedTree*>(tree); }

// The lock keeps two threads that open trees at once from drawing the same number, and so from
// sharing one tree name. Counting starts at 1.
std::uint64_t NextTreeNumber() {
    static std::mutex m;
    static std::uint64_t n = 0;
    std::lock_guard<std::mutex> lock(m);
    return ++n;
}

}  // namespace

extern "C" {

// The unnamed parameters are accepted and ignored. The handle is written as the last step, so a
// failed open leaves *tree as it was.
int sr_open_tree(sr_opaque_handle_t* tree, int, void*, void*) {
    static const char f[] = "sr_open_tree";
    if (tree == nullptr) return Missing(f);
    return Run(f, [&] {
        // Large enough for any number: 13 characters of prefix, up to 20 digits and the terminator
        // make 34.
        char name[48];
        std::snprintf(name, sizeof name, "sr_open_tree.%llu",
                      static_cast<unsigned long long>(NextTreeNumber()));
        SRReference<SRTree> nested = SRRegistry::Process().nestedTreeReference(SRString(name));
        *tree = TheHandles().open(Kind::Tree, nested, SRReference<SRTable>(), 0);
        return int(SR_OK);
    });
}

// The handle's nested tree leaves the registry with its mounts.
int sr_close_tree(sr_opaque_handle_t tree) {
    static const char f[] = "sr_close_tree";
    if (tree == 0) return Missing(f);
    Slot s;
    // The handle goes first, so no later call can find the tree while its mounts are being taken
    // down. It stays closed even if the steps below fail.
    if (!TheHandles().close(tree, Kind::Tree, s)) return Report(f, kBadTree, kBadHandle);
    return Run(f, [&] {
        if (SRNestedTree* nested = Nested(s.tree.get())) nested->unnestAll();
        // The registry knows the tree by its generated name. `s` still holds a reference, so the
        // name can be read here.
        SRRegistry::Process().forgetTree(s.tree->name());
        return int(SR_OK);
    });
}

int sr_mount_local_tree(sr_opaque_handle_t tree, char* mountPoint, char* root,
                        int lockAcrossProcesses) {
    static const char f[] = "sr_mount_local_tree";
    // An empty root is treated like a null one; an empty mount point gets past this line and fails
    // below with SR_BAD_PATH.
    if (mountPoint == nullptr || root == nullptr || *root == '\0') return Missing(f);
    return WithTree(f, tree, [&](SRTree* t) {
        std::string mp = mountPoint;
        while (mp.size() > 1 && mp.back() == '/') mp.pop_back();
        // Splits the mount point at its last slash. "Server" has none and goes under the current
        // directory, "/Server" gives parent "/" and name "Server", and "/x/B/" has lost its
        // trailing slash and gives "/x" and "B".
        const size_t slash = mp.rfind('/');
        SRString parent, name;
        if (slash == std::string::npos) {
            parent = t->getCurrentDirectory();
            name = mp.c_str();
        } else {
            parent = slash == 0 ? "/" : mp.substr(0, slash).c_str();
            name = mp.substr(slash + 1).c_str();
        }
        // Reached by "/" and by the empty string, which leave no name to mount under.
        if (name.length() == 0) return int(SR_BAD_PATH);
        // The flag is compared with 0 before the narrowing cast; a plain cast to unsigned char
        // would turn 256 into 0. The same is done for replaceExisting in the copy functions.
        return t->nestPersistentTree(parent, name, SRString(root),
                                     static_cast<unsigned char>(lockAcrossProcesses != 0));
    });
}

int sr_unmount_directory(sr_opaque_handle_t tree, char* mountPoint) {
    static const char f[] = "sr_unmount_directory";
    if (mountPoint == nullptr) return Missing(f);
    return WithTree(f, tree, [&](SRTree* t) { return t->unnestTree(SRString(mountPoint)); });
}

int sr_change_current_directory(sr_opaque_handle_t tree, char* path) {
    static const char f[] = "sr_change_current_directory";
    if (path == nullptr) return Missing(f);
    return WithTree(f, tree, [&](SRTree* t) { return t->changeCurrentDirectory(SRString(path)); });
}

// The caller gets a pointer into memory owned by the handle and must not free it. Another call for
// the same tree, from any thread, replaces the text.
int sr_get_current_directory(sr_opaque_handle_t tree, char** directory) {
    static const char f[] = "sr_get_current_directory";
    if (directory == nullptr) return Missing(f);
    return WithTree(f, tree, [&](SRTree* t) {
        // keepDirectory looks the handle up a second time, since another thread may have closed it
        // after WithTree found it. In that case the answer is the bad tree code and *directory is
        // not written.
        const char* kept = TheHandles().keepDirectory(tree, t->getCurrentDirectory());
        if (kept == nullptr) return kBadTree;
        *directory = const_cast<char*>(kept);
        return int(SR_OK);
    });
}

// `storage` is accepted and not enforced: the kind of a directory is that
// of the tree it lies in.
int sr_create_directory(sr_opaque_handle_t tree, char* path, sr_storage_t, int createParents) {
    static const char f[] = "sr_create_directory";
    if (path == nullptr) return Missing(f);
    return WithTree(f, tree,
                    [&](SRTree* t) { return t->createDirectory(SRString(path), createParents); });
}

int sr_delete_directory(sr_opaque_handle_t tree, char* path, int recursive) {
    static const char f[] = "sr_delete_directory";
    if (path == nullptr) return Missing(f);
    return WithTree(f, tree,
                    [&](SRTree* t) { return t->deleteDirectory(SRString(path), recursive); });
}

// On success the list belongs to the caller, who gives it back through sr_free_directory_list with
// the length received here. On failure neither output is written.
int sr_get_directory_list(sr_opaque_handle_t tree, char* path, int recursive,
                          sr_entry_metadata_t** list, int* length) {
    static const char f[] = "sr_get_directory_list";
    if (path == nullptr || list == nullptr || length == nullptr) return Missing(f);
    return WithTree(f, tree, [&](SRTree* t) {
        sr_directory_list_t out{0, nullptr};
        const int rc = t->listDirectory(SRString(path), &out, recursive != 0);
        if (rc != SR_OK) return rc;
        *list = out.list;
        *length = out.length;
        return int(SR_OK);
    });
}

int sr_free_directory_list(sr_entry_metadata_t* list, int length) {
    sr_directory_list_t l{length, list};
    // A null list is accepted as nothing to free, so a caller may free whatever a listing returned
    // without testing it.
    if (list == nullptr) return Report("sr_free_directory_list", SR_OK);
    return Report("sr_free_directory_list", SRLocalTree::FreeDirectoryList(&l, 0));
}

int sr_copy_entry(sr_opaque_handle_t tree, char* sourcePath, char* targetPath,
                  int replaceExisting) {
    static const char f[] = "sr_copy_entry";
    if (sourcePath == nullptr || targetPath == nullptr) return Missing(f);
    return WithTree(f, tree, [&](SRTree* t) {
        // Copy and move share one engine call; the third argument tells them apart, 0 here and 1
        // in sr_move_entry.
        return t->copyResources(SRString(sourcePath), SRString(targetPath), 0,
                                static_cast<unsigned char>(replaceExisting != 0));
    });
}

int sr_move_entry(sr_opaque_handle_t tree, char* sourcePath, char* targetPath,
                  int replaceExisting) {
    static const char f[] = "sr_move_entry";
    if (sourcePath == nullptr || targetPath == nullptr) return Missing(f);
    return WithTree(f, tree, [&](SRTree* t) {
        return t->copyResources(SRString(sourcePath), SRString(targetPath), 1,
                                static_cast<unsigned char>(replaceExisting != 0));
    });
}

int sr_create_table(sr_opaque_handle_t tree, char* path, sr_column_struct_t* columns,
                    unsigned count, sr_opaque_handle_t* table) {
    static const char f[] = "sr_create_table";
    if (path == nullptr || table == nullptr) return Missing(f);
    return WithTree(f, tree, [&](SRTree* t) {
        // A failure arrives as an exception, so the next line runs only with a created table and
        // *table keeps its old value otherwise. The tree's handle is stored with the table for
        // sr_copy_table.
        SRReference<SRTable> created = t->createTable(SRString(path), columns, count);
        *table = TheHandles().open(Kind::Table, SRReference<SRTree>(), created, tree);
        return int(SR_OK);
    });
}

int sr_delete_table(sr_opaque_handle_t tree, char* path) {
    static const char f[] = "sr_delete_table";
    if (path == nullptr) return Missing(f);
    return WithTree(f, tree, [&](SRTree* t) { return t->deleteTable(SRString(path)); });
}

// `mode` is accepted and not enforced: opens of different modes share one
// table object.
int sr_open_table(sr_opaque_handle_t tree, char* path, int, sr_opaque_handle_t* table) {
    static const char f[] = "sr_open_table";
    if (path == nullptr || table == nullptr) return Missing(f);
    return WithTree(f, tree, [&](SRTree* t) {
        SRReference<SRTable> opened = t->tableReference(SRString(path));
        *table = TheHandles().open(Kind::Table, SRReference<SRTree>(), opened, tree);
        return int(SR_OK);
    });
}

int sr_close_table(sr_opaque_handle_t table) {
    static const char f[] = "sr_close_table";
    if (table == 0) return Missing(f);
    Slot s;
    if (!TheHandles().close(table, Kind::Table, s)) return Report(f, kBadTable, kBadHandle);
    return Run(f, [&] {
        // Drops the reference inside Run, where an exception from releasing the table still
        // becomes a result code. Left to the end of the function, the release would happen outside
        // that try block.
        s.table = SRReference<SRTable>();
        return int(SR_OK);
    });
}

int sr_copy_table(sr_opaque_handle_t table, char* targetPath, int replaceExisting) {
    static const char f[] = "sr_copy_table";
    if (targetPath == nullptr) return Missing(f);
    return WithTable(f, table, [&](Slot& s) {
        Slot tree;
        // The target path is resolved in the tree the table was opened from, looked up anew at
        // each call. Once that tree's handle is closed, this copy fails with the bad tree code,
        // although the table handle itself is still found.
        if (!TheHandles().find(s.treeHandle, Kind::Tree, tree)) return kBadTree;
        return tree.tree->copyTable(s.table, SRString(targetPath), 0,
                                    static_cast<unsigned char>(replaceExisting != 0));
    });
}

// The engine sets *metadata, and the caller gives the structure back through
// sr_free_table_metadata.
int sr_get_table_metadata(sr_opaque_handle_t table, int withColumns,
                          sr_table_metadata_t** metadata) {
    static const char f[] = "sr_get_table_metadata";
    if (metadata == nullptr) return Missing(f);
    return WithTable(f, table,
                     [&](Slot& s) { return s.table->getTableMetadata(withColumns, metadata); });
}

int sr_free_table_metadata(sr_table_metadata_t* metadata) {
    SRTable::FreeTableMetadata(metadata);
    return Report("sr_free_table_metadata", SR_OK);
}

int sr_add_columns(sr_opaque_handle_t table, sr_column_struct_t* columns, unsigned count) {
    static const char f[] = "sr_add_columns";
    if (columns == nullptr) return Missing(f);
    return WithTable(f, table, [&](Slot& s) { return s.table->addColumns(columns, count); });
}

int sr_add_row(sr_opaque_handle_t table, char** names, qv_value_t** values, qv_data_type_t* types,
               unsigned count) {
    static const char f[] = "sr_add_row";
    if (values == nullptr) return Missing(f);
    // The engine takes count before types while the face takes types before count. The other
    // functions here that set fields reorder their arguments too.
    return WithTable(f, table,
                     [&](Slot& s) { return s.table->addRow(names, values, count, types); });
}

// The arguments after `selection` must match its $ placeholders in order and type: "Name == $S &&
// Id == $UI" reads a char* and then an unsigned. The result is a table with a handle of its own,
// to be closed with sr_close_table.
int sr_select(sr_opaque_handle_t table, char** names, unsigned count, sr_opaque_handle_t* result,
              char* selection, ...) {
    static const char f[] = "sr_select";
    if (result == nullptr) return Missing(f);
    va_list ap;
    va_start(ap, selection);
    // The code is kept in rc because va_end has to run before the return. Engine exceptions caught
    // in Run come back as codes, so they do not skip it.
    const int rc = WithTable(f, table, [&](Slot& s) {
        // The list goes down by address, so the engine reads the arguments from this very va_list.
        SRReference<SRTable> selected = s.table->selectVaList(names, count, selection, &ap);
        *result = TheHandles().open(Kind::Table, SRReference<SRTree>(), selected, s.treeHandle);
        return int(SR_OK);
    });
    va_end(ap);
    return rc;
}

int sr_get_field_by_index(sr_opaque_handle_t table, int rowIndex, char* column, qv_value_t* value) {
    static const char f[] = "sr_get_field_by_index";
    if (column == nullptr || value == nullptr) return Missing(f);
    return WithTable(f, table, [&](Slot& s) {
        return s.table->getFieldByIndex(rowIndex, SRString(column), value);
    });
}

int sr_get_fields_by_index(sr_opaque_handle_t table, int rowIndex, char** names,
                           qv_value_t** values, unsigned count) {
    static const char f[] = "sr_get_fields_by_index";
    if (names == nullptr || values == nullptr) return Missing(f);
    return WithTable(f, table, [&](Slot& s) {
        return s.table->getFieldsByIndex(rowIndex, names, count, values);
    });
}

int sr_get_fields_by_key(sr_opaque_handle_t table, qv_value_t key, qv_data_type_t keyType,
                         char** names, qv_value_t** values, unsigned count) {
    static const char f[] = "sr_get_fields_by_key";
    if (names == nullptr || values == nullptr) return Missing(f);
    return WithTable(f, table, [&](Slot& s) {
        return s.table->getFieldsByKey(key, names, count, values, keyType);
    });
}

int sr_set_field_by_key(sr_opaque_handle_t table, qv_value_t key, qv_data_type_t keyType,
                        char* column, qv_value_t* value, qv_data_type_t type) {
    static const char f[] = "sr_set_field_by_key";
    if (column == nullptr || value == nullptr) return Missing(f);
    return WithTable(f, table, [&](Slot& s) {
        return s.table->setFieldByKey(key, SRString(column), value, keyType, type);
    });
}

int sr_set_fields_by_key(sr_opaque_handle_t table, qv_value_t key, qv_data_type_t keyType,
                         char** names, qv_value_t** values, qv_data_type_t* types, unsigned count) {
    static const char f[] = "sr_set_fields_by_key";
    if (names == nullptr || values == nullptr) return Missing(f);
    return WithTable(f, table, [&](Slot& s) {
        return s.table->setFieldsByKey(key, names, count, values, keyType, types);
    });
}

// Starts a bracket that sr_end_held_write must finish. The engine's own refusals, such as -1 for a
// second begin, go through Report like any other code.
int sr_begin_held_write(sr_opaque_handle_t table) {
    return WithTable("sr_begin_held_write", table,
                     [&](Slot& s) { return s.table->beginHeldWrite(); });
}

int sr_end_held_write(sr_opaque_handle_t table, int commit) {
    // Any nonzero value commits; 0 rolls back.
    return WithTable("sr_end_held_write", table,
                     [&](Slot& s) { return s.table->endHeldWrite(commit != 0); });
}

int sr_set_fields_by_index(sr_opaque_handle_t table, int rowIndex, char** names,
                           qv_value_t** values, qv_data_type_t* types, unsigned count) {
    static const char f[] = "sr_set_fields_by_index";
    if (names == nullptr || values == nullptr) return Missing(f);
    return WithTable(f, table, [&](Slot& s) {
        return s.table->setFieldsByIndex(rowIndex, names, count, values, types);
    });
}

int sr_delete_rows(sr_opaque_handle_t table, char* selection, ...) {
    static const char f[] = "sr_delete_rows";
    va_list ap;
    va_start(ap, selection);
    // The same order as in sr_select: start the list, run the call, end the list, then return the
    // stored code.
    const int rc =
        WithTable(f, table, [&](Slot& s) { return s.table->deleteRowsVaList(selection, &ap); });
    va_end(ap);
    return rc;
}

// Neither this nor the next two functions touch the engine. They refuse with SR_NOT_ALLOWED and
// still fill the error object, so a caller sees an ordinary failure.
int sr_begin_transaction(qv_resource_id_t) {
    return Report("sr_begin_transaction", SR_NOT_ALLOWED);
}

int sr_commit_transaction(qv_resource_id_t) {
    return Report("sr_commit_transaction", SR_NOT_ALLOWED);
}

int sr_unlock_tables(qv_resource_id_t) { return Report("sr_unlock_tables", SR_NOT_ALLOWED); }

}  // extern "C"
