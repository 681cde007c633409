/*
 * Keeps a tree of paths as rows of an SRTableDat, with the path as primary key beside a type,
 * acls, persistent path and resource handle. Lookups, deletions and listings go through an
 * Iterator, which finds the exact row of a path and then steps by row index while paths still
 * begin with it, so rows sharing a prefix have to lie next to each other. A walk from /a also
 * accepts /ab, which is why deletion and listing filter again with DirectoryPrefix. An Entry is a
 * detached copy of a row that owns its two strings; editing it changes nothing in the table until
 * it is added.
 */
#include "regengine/SRTopologyTable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nodeutil/cu_ext.h"
#include "regengine/SRException.h"
#include "regengine/sr_codes.h"

namespace {

enum Column : unsigned { kPath = 1, kType = 2, kAcls = 3, kPersistentPath = 4, kId = 5 };

// Null becomes an empty string, so an Entry's strings can be compared and copied without null
// checks. The copy comes from strdup and has to be released with free, not delete.
char* CopyOrEmpty(const char* text) {
    char* copy = strdup(text ? text : "");
    if (copy == nullptr) throw SRException(SR_NO_MEMORY);
    return copy;
}

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// What lies below a directory begins with its path and a slash; the root's
// prefix is "/" itself.
std::string DirectoryPrefix(const char* path) {
    std::string prefix = path;
    if (!(path[0] == '/' && path[1] == '\0')) prefix += '/';
    return prefix;
}

}  // namespace

// Names and indices are parallel arrays: position 0 is the path in both, position 4 the id. The
// value arrays in load, addEntry and FreeVariableLengthFieldValues use the same positions, so a
// reordering has to reach all of them.
const char* const SRTopologyTable::ColumnNames[5] = {"path", "type", "acls", "persistentPath",
                                                     "id"};
const unsigned SRTopologyTable::ColumnIndices[5] = {kPath, kType, kAcls, kPersistentPath, kId};

// ---- Entry ----

SRTopologyTable::Entry::Entry() : Entry(nullptr, SR_TABLE, 0, nullptr, qv_resource_handle_t{}) {}

SRTopologyTable::Entry::Entry(const char* p, sr_entry_t t, unsigned a, const char* pp)
    : Entry(p, t, a, pp, qv_resource_handle_t{}) {}

SRTopologyTable::Entry::Entry(const char* p, sr_entry_t t, unsigned a, const char* pp,
                              qv_resource_handle_t handle)
    : path(CopyOrEmpty(p)), type(t), acls(a), persistentPath(nullptr), id(handle), setMask(0) {
    try {
        persistentPath = CopyOrEmpty(pp);
    } catch (...) {
        // The destructor does not run when this constructor throws, so the first copy has to be
        // freed by hand.
        std::free(path);
        throw;
    }
}

// A null handle asks for a newly generated id, whereas the overload taking the handle by value
// stores what it is given, even a zero one.
SRTopologyTable::Entry::Entry(const char* p, sr_entry_t t, unsigned a, const char* pp,
                              qv_resource_handle_t* handle)
    : Entry(p, t, a, pp, handle ? *handle : qv_resource_handle_t{}) {
    if (handle != nullptr) return;
    if (cu_gen_rsrc_ids_1(&id.id, 1) != 0) {
        std::free(path);
        std::free(persistentPath);
        throw SRException(SR_INTERNAL);
    }
}

SRTopologyTable::Entry::Entry(const Entry& other)
    : Entry(other.path, other.type, other.acls, other.persistentPath, other.id) {
    // The constructor delegated to starts with an empty mask, so the marks are carried over
    // afterwards. Passing the id by value keeps it; no new one is generated.
    setMask = other.setMask;
}

SRTopologyTable::Entry& SRTopologyTable::Entry::operator=(const Entry& other) {
    if (this == &other) return *this;
    // Both copies are made before anything is freed, so running out of memory leaves this entry as
    // it was.
    char* newPath = CopyOrEmpty(other.path);
    char* newPersistent = nullptr;
    try {
        newPersistent = CopyOrEmpty(other.persistentPath);
    } catch (...) {
        std::free(newPath);
        throw;
    }
    std::free(path);
    std::free(persistentPath);
    path = newPath;
    persistentPath = newPersistent;
    type = other.type;
    acls = other.acls;
    id = other.id;
    setMask = other.setMask;
    return *this;
}

SRTopologyTable::Entry::~Entry() {
    std::free(path);
    std::free(persistentPath);
}

void SRTopologyTable::Entry::setPath(const char* text) {
    // Copying before freeing allows text to point into the current path. No setMask bit records a
    // changed path.
    char* copy = CopyOrEmpty(text);
    std::free(path);
    path = copy;
}

void SRTopologyTable::Entry::setType(sr_entry_t t) {
    type = t;
    setMask |= TypeSet;
}

void SRTopologyTable::Entry::setAcls(unsigned a) {
    acls = a;
    setMask |= AclsSet;
}

void SRTopologyTable::Entry::assignPersistentPath(const char* text) {
    char* copy = CopyOrEmpty(text);
    std::free(persistentPath);
    persistentPath = copy;
}

void SRTopologyTable::Entry::setPersistentPath(const char* text) {
    assignPersistentPath(text);
    setMask |= PersistentPathSet;
}

void SRTopologyTable::Entry::setId(const qv_resource_handle_t* handle) {
    // Null stores a zero handle here; it does not generate an id as the pointer constructor does.
    id = handle ? *handle : qv_resource_handle_t{};
    setMask |= IdSet;
}

// ---- Iterator ----

SRTopologyTable::Iterator::Iterator(SRTopologyTable* table, const SRString& path)
    : table_(table), path_(path), rows_(table->getNumberOfRows()) {}

SRTopologyTable::Iterator::~Iterator() = default;

// Copies the current row's five fields.
bool SRTopologyTable::Iterator::load() {
    // The row count was taken when the iterator was constructed, so rows added later may lie
    // beyond its end.
    if (index_ >= rows_) return false;
    qv_value_t values[5] = {};
    qv_value_t* pointers[5];
    setupFieldsArray(pointers, values);
    if (table_->getFieldsByIndex(int(index_), const_cast<unsigned*>(ColumnIndices), 5, pointers) !=
        0)
        return false;
    rowPath_ = values[0].ptr_char;
    rowType_ = sr_entry_t(values[1].val_uint32);
    rowAcls_ = values[2].val_uint32;
    rowPersistentPath_ = values[3].ptr_char;
    rowId_ = values[4].ptr_rsrc_handle ? *values[4].ptr_rsrc_handle : qv_resource_handle_t{};
    // The row members have to be filled before this call, which releases the strings and the
    // handle they were read from.
    FreeVariableLengthFieldValues(values);
    return true;
}

bool SRTopologyTable::Iterator::first(const SRString& key) {
    // An empty key keeps the path given at construction. Any other key replaces it, and with it
    // the prefix that later steps are tested against.
    if (key.length() != 0) path_ = key;
    qv_value_t k{};
    k.ptr_char = path_;
    unsigned at = 0;
    if (table_->rowIndexForKey(k, at, 8) != 0) return false;
    index_ = at;
    return load();
}

bool SRTopologyTable::Iterator::operator++(int) {
    if (index_ >= rows_) return false;
    ++index_;
    return load() && StartsWith(rowPath_.c_str(), path_.c_str());
}

void SRTopologyTable::Iterator::getEntry(Entry& out) const {
    out.setPath(rowPath_.c_str());
    out.type = rowType_;
    out.acls = rowAcls_;
    out.setPersistentPath(rowPersistentPath_.c_str());
    out.id = rowId_;
}

SRTopologyTable::Entry* SRTopologyTable::Iterator::getEntry() const {
    auto* e = new Entry();
    getEntry(*e);
    return e;
}

// ---- Table ----

SRTopologyTable::SRTopologyTable(const SRString& name, cu_iconv_t* in, cu_iconv_t* out)
    : SRTableDat(name, in, out) {}

SRTopologyTable::SRTopologyTable(const SRString& name, sr_storage_t storage, cu_iconv_t* in,
                                 cu_iconv_t* out)
    : SRTableDat(name, storage, name, in, out, 0) {
    // The columns are committed with the table's files (the counter stays
    // 0): a topology table without its columns is never left behind.
    int rc = SRTableDat::checkpoint(0, 0);
    if (rc == SR_OK) {
        rc = defineColumns();
        // A failed column definition is rolled back, and its own error is the one thrown: the
        // result of recover is not looked at in that case.
        const int ended = rc == SR_OK ? SRTableDat::synchronize() : SRTableDat::recover();
        if (rc == SR_OK) rc = ended;
    }
    if (rc != SR_OK) throw SRException(rc);
}

SRTopologyTable::~SRTopologyTable() = default;

// The order of this array has to agree with ColumnIndices, because load reads the columns by index
// while addEntry writes them by name.
int SRTopologyTable::defineColumns() {
    qv_value_t empty{}, table{}, zero{}, handle{};
    empty.ptr_char = const_cast<char*>("");
    table.val_uint32 = SR_TABLE;
    qv_resource_handle_t none{};
    handle.ptr_rsrc_handle = &none;
    sr_column_struct_t columns[5] = {
        {const_cast<char*>(ColumnNames[0]), QV_CHAR_PTR, SR_PRIMARY_KEY, empty, nullptr, 0},
        {const_cast<char*>(ColumnNames[1]), QV_UINT32, SR_STANDARD, table, nullptr, 0},
        {const_cast<char*>(ColumnNames[2]), QV_UINT32, SR_STANDARD, zero, nullptr, 0},
        {const_cast<char*>(ColumnNames[3]), QV_CHAR_PTR, SR_STANDARD, empty, nullptr, 0},
        {const_cast<char*>(ColumnNames[4]), QV_RSRC_HANDLE_PTR, SR_STANDARD, handle, nullptr, 0},
    };
    return addColumns(columns, 5, 1);
}

int SRTopologyTable::checkpoint(unsigned amount, unsigned char absolute) {
    return SRTableDat::checkpoint(amount, absolute);
}
int SRTopologyTable::synchronize() { return SRTableDat::synchronize(); }
int SRTopologyTable::recover() { return SRTableDat::recover(); }

int SRTopologyTable::addEntry(Entry& entry) {
    qv_value_t values[5] = {};
    // The values borrow the entry's own strings and handle, so they must not be passed to
    // FreeVariableLengthFieldValues afterwards. The entry's marks are cleared only when the row
    // was added.
    values[0].ptr_char = entry.path;
    values[1].val_uint32 = entry.type;
    values[2].val_uint32 = entry.acls;
    values[3].ptr_char = entry.persistentPath;
    values[4].ptr_rsrc_handle = &entry.id;
    qv_value_t* pointers[5];
    setupFieldsArray(pointers, values);
    const int rc = addRow(const_cast<char**>(ColumnNames), pointers, 5, 0, 0);
    if (rc == SR_OK) entry.unsetAll();
    return rc;
}

bool SRTopologyTable::locateEntry(const char* path, Entry& out) {
    Iterator it(this, SRString(path));
    if (!it.first(SRString())) return false;
    it.getEntry(out);
    return true;
}

int SRTopologyTable::deleteEntry(const char* path, unsigned recursive,
                                 unsigned char keepDescendants, unsigned char mustBeDirectory) {
    Iterator it(this, SRString(path));
    if (!it.first(SRString())) return mustBeDirectory ? SR_DIR_MISSING : SR_NO_ENTRY;
    if (mustBeDirectory && it.getType() != SR_DIRECTORY) return SR_DIR_MISSING;
    const std::string prefix = DirectoryPrefix(path);
    std::vector<unsigned> rows;
    const bool root = std::strcmp(path, "/") == 0;
    // The root row itself stays: a recursive deletion of "/" removes what lies below it, and with
    // nothing below it the call succeeds without deleting.
    if (!root) rows.push_back(it.index());
    while (it++) {
        // From /a the walk may meet /ab, which fails the prefix /a/ and is skipped rather than
        // ending the search, since real descendants may follow it.
        if (!StartsWith(it.getPath(), prefix.c_str())) continue;
        if (recursive) {
            rows.push_back(it.index());
        } else if (!keepDescendants) {
            return SR_DIR_NOT_EMPTY;
        } else {
            // One descendant settles the matter: the entry alone is deleted and its descendants
            // keep their rows.
            break;
        }
    }
    if (rows.empty()) return SR_OK;
    // Row indices are gathered first and deleted in one call, so the iterator does not walk a
    // table that is changing under it.
    return DeleteRows(this, rows.data(), unsigned(rows.size()));
}

// Only the path selects the row; the other fields are not compared, and descendants are neither
// checked nor removed.
int SRTopologyTable::deleteEntry(Entry& entry) {
    Iterator it(this, SRString(entry.path));
    if (!it.first(SRString())) return SR_KEY_NOT_FOUND;
    unsigned row = it.index();
    return DeleteRows(this, &row, 1);
}

int SRTopologyTable::renameEntry(const char* oldPath, const char* newPath) {
    Entry entry;
    if (!locateEntry(oldPath, entry)) return SR_NO_ENTRY;
    entry.setPath(newPath);
    int rc = addEntry(entry);
    if (rc != SR_OK) return rc;
    rc = deleteEntry(oldPath, 0, 0, 0);
    // An entry with descendants is refused by the deletion above, so the new row is taken out
    // again. Renaming /a to /a/b ends here too, because the new row is itself a descendant of /a.
    if (rc != SR_OK) deleteEntry(newPath, 0, 0, 0);
    return rc;
}

int SRTopologyTable::listDirectory(const char* path, sr_directory_list_t* out, sr_storage_t storage,
                                   unsigned recursive) {
    if (out == nullptr) return SR_MISSING_ARGUMENT;
    Iterator it(this, SRString(path));
    if (!it.first(SRString()) || it.getType() != SR_DIRECTORY) return SR_DIR_MISSING;
    const std::string prefix = DirectoryPrefix(path);
    unsigned count = 0;
    while (it++) {
        const char* p = it.getPath();
        if (!StartsWith(p, prefix.c_str())) continue;
        if (recursive) {
            // A directory takes two places, its own entry and the container entry that precedes
            // its contents. With directory /a/b and tables /a/b/c and /a/d, listing /a recursively
            // counts 2 + 1 + 1 = 4.
            count += it.getType() == SR_DIRECTORY ? 2 : 1;
        } else if (std::strchr(p + prefix.size(), '/') == nullptr) {
            ++count;
        }
    }
    // At least one element is requested, because calloc may return null for a size of zero and
    // that would look like a lack of memory.
    auto* list = static_cast<sr_entry_metadata_t*>(
        std::calloc(count ? count : 1, sizeof(sr_entry_metadata_t)));
    if (list == nullptr) return SR_NO_MEMORY;
    unsigned n = 0;
    try {
        listDirectoryResults(path, list, n, storage, recursive);
    } catch (const SRException& e) {
        // n is advanced only after an element's name is set, so exactly the first n names need
        // freeing.
        for (unsigned i = 0; i < n; ++i) std::free(list[i].name);
        std::free(list);
        return e.code();
    }
    // The length is what was really listed, not the count: a path whose parent has no row is
    // counted in a recursive listing but not reached by it. The names and the list now belong to
    // the caller.
    out->length = int32_t(n);
    out->list = list;
    return SR_OK;
}

// Appends at list[count] without a bounds check, so listDirectory's counting must reserve enough
// room. Siblings come first, then each subdirectory's container and contents: the example of four
// gives /a/b, /a/d, the container /a/b, /a/b/c.
void SRTopologyTable::listDirectoryResults(const char* path, sr_entry_metadata_t* list,
                                           unsigned& count, sr_storage_t storage,
                                           unsigned recursive) {
    Iterator it(this, SRString(path));
    if (!it.first(SRString())) return;
    const std::string prefix = DirectoryPrefix(path);
    const unsigned from = count;
    while (it++) {
        const char* p = it.getPath();
        // A slash left after the prefix means a deeper level: below /a/, "b" is a direct child and
        // "b/c" is not.
        if (!StartsWith(p, prefix.c_str()) || std::strchr(p + prefix.size(), '/') != nullptr)
            continue;
        list[count].name = CopyOrEmpty(p);
        list[count].type = it.getType();
        list[count].storage = storage;
        ++count;
    }
    if (!recursive) return;
    // The end is fixed before the loop, so entries appended by the recursion are not expanded a
    // second time.
    const unsigned to = count;
    for (unsigned i = from; i < to; ++i) {
        if (list[i].type != SR_DIRECTORY) continue;
        list[count].name = CopyOrEmpty(list[i].name);
        list[count].type = SR_DIRECTORY_CONTAINER;
        list[count].storage = list[i].storage;
        ++count;
        listDirectoryResults(list[i].name, list, count, storage, recursive);
    }
}

SRString SRTopologyTable::PersistentNameFromResourceId(const qv_resource_handle_t* id) {
    if (id == nullptr) return SRString();
    char name[64];
    // Each part is printed as a signed 32-bit number, so 0xFFFFFFFF appears as -1. Five parts of
    // at most 11 characters, four dots and the terminator need 60 bytes, which fit.
    std::snprintf(name, sizeof name, "%d.%d.%d.%d.%d", int32_t(id->header), int32_t(id->id.id1),
                  int32_t(id->id.id2), int32_t(id->id.id3), int32_t(id->id.id4));
    return SRString(name);
}

// Positions 1 and 2 hold plain integers inside the value itself and have nothing to free.
void SRTopologyTable::FreeVariableLengthFieldValues(qv_value_t* values) {
    FreeField(QV_CHAR_PTR, values[0]);
    FreeField(QV_CHAR_PTR, values[3]);
    FreeField(QV_RSRC_HANDLE_PTR, values[4]);
}

// The pointers refer into values, which has to outlive their use; both arrays need five elements.
void setupFieldsArray(qv_value_t** pointers, qv_value_t* values) {
    for (unsigned i = 0; i < 5; ++i) pointers[i] = &values[i];
}
