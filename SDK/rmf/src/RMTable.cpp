// The framework's tables: row access, the table lock counted per thread,
// cached copies written through by key, and the change monitors.
#include "rmf/RMTable.h"

#include <stdarg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nodeutil/cu_ext.h"
#include "regengine/sr_codes.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"

namespace telk_rmf {

namespace {

const char kFile[] = "SDK/rmf/RMRegistry";
// Marks a column the caller gave no value in inputNdx. Real positions share the same unsigned
// char, so 0 to 254 are the ones that can be told apart from this mark.
constexpr unsigned char kNotInput = 255;

// Records a trace point. The level is tested first, so pRmfTrace is touched only when tracing at
// that level is on.
void Id(unsigned level, unsigned id) {
    if (RMInfoLevel() >= level) pRmfTrace->recordId(kRmfInfo, level, id);
}

// Tells whether the value union holds a pointer or the value itself. The test is a range over the
// enumeration, so it relies on the pointer types lying together from QV_CHAR_PTR to
// QV_SD_PTR_ARRAY. The freeing of fetched values depends on this answer.
bool IsPointerType(qv_data_type_t t) { return t >= QV_CHAR_PTR && t <= QV_SD_PTR_ARRAY; }

// The tables this thread holds locked, with its hold counts and modes: a
// thread may lock a table again while it holds it (the hold is counted) and
// only its first lock and last unlock reach the table's lock.  The list is
// the thread's own, so finding a hold takes no lock: a read of a resource's
// attributes took the table's mutex three times for the count alone.
struct Hold {
    // The address of the table's RMBaseTableData, compared for identity and never followed.
    const void* table;
    int32_t count;
    // The mode the lock was first taken in. Later nested locks raise the count but leave this as
    // it is.
    RMLockMode_t mode;
};
// With initial-exec the list is reached at a fixed offset from the thread pointer, without a call
// to find it. The price is that it uses the static thread storage, which is limited for a library
// loaded while the program runs.
thread_local std::vector<Hold> t_holds __attribute__((tls_model("initial-exec")));

// Walks the list from the front, which is cheap while a thread holds few tables. The pointer
// returned goes stale as soon as t_holds grows or shrinks, so use it before any push or pop.
Hold* FindHold(const void* table) {
    for (Hold& h : t_holds)
        if (h.table == table) return &h;
    return nullptr;
}

// The metadata handed out, the registry's record behind it and a count.
struct MetaBlock {
    // Must stay the first member: freeMetadata gets a pointer to this part and casts it back to
    // the whole block.
    RMTableMetadata pub;
    // Owned by the block. The names, definitions and default values in pub and cols point into it,
    // so it has to live until the last reference is gone.
    sr_table_metadata_t* raw;
    // One reference for the table while the block is its current one, one per getMetadata call not
    // yet freed, and one per monitor built on it.
    int refs;
    std::vector<RMColumn> cols;
};

// One registered monitor, a node of the table's singly linked list. It pins the metadata it was
// compiled against, because the table may swap in a new block while the monitor lives.
struct RMChangeMonitor {
    RMChangeMonitor* pNext;
    unsigned long long id;
    // The options as kept, with RM_MATCH_SET_REMOVE already cleared when there is no selection.
    // Every walk that evaluates changes tests this bit, and so never runs a null pCompExpr.
    unsigned options;
    char* pSelectString;
    cu_expr_t* pCompExpr;
    // A bitmap with one bit per column the selection refers to, plus the key column. Column 10 is
    // bit 2 of byte 1.
    std::vector<unsigned char> colsRefd;
    // Whether the row matched before the change, kept between the two passes over the monitors in
    // one evaluation.
    unsigned matchBefore;
    // Result of the latest evaluation. A nonzero value from the pass before the change keeps the
    // monitor out of the pass after it, as there would be no earlier match to compare with.
    int errorCode;
    unsigned numColumns;
    RMColumn* pColumns;
    MetaBlock* meta;  // keeps pColumns alive
};

struct MutexHold {
    explicit MutexHold(pthread_mutex_t* m) : m(m) { pthread_mutex_lock(m); }
    ~MutexHold() { pthread_mutex_unlock(m); }
    pthread_mutex_t* m;
};

// Holds a table's lock for a scope, so the many calls that throw still release it. Scopes nest
// within one thread, since lock counts its holds.
struct TableLock {
    TableLock(RMBaseTable* t, RMLockMode_t mode) : t(t) { t->lock(mode); }
    ~TableLock() { t->unlock(); }
    RMBaseTable* t;
};

}  // namespace

struct RMBaseTableData {
    RMTableType_t itsType;
    RMTree* pItsTree;
    // Built once in the constructor. getTableName and getFullPath hand out pointers into this
    // string, so it must not change while the table lives.
    std::string fullPath;      // "/Server" + name
    std::string registryPath;  // what the registry is asked for
    unsigned int itsMode;
    // Zero means no table is open behind this object. For a cached table that is the normal state
    // before the first load and after invalidateCache, and the next use loads the copy.
    sr_opaque_handle_t itsHandle;
    qv_data_type_t itsKeyType;
    // Position of the primary key among the columns, set by loadMetadata when it reads the column
    // definitions. It is also the index of the key's value in ctValues.
    uint16_t itsKeyCol;
    // Counts columns, not monitors: how many have a nonzero useAdd. Zero lets addRow skip the
    // monitors altogether.
    uint16_t itsCMNumAdd;
    // The same count for useSet. Setting fields looks at the old values only while this is above
    // zero.
    uint16_t itsCMNumSet;
    // Guards the rows and the monitors. It is taken through lock and unlock, which keep the
    // thread's hold count; locking it directly would bypass that count.
    pthread_rwlock_t itsLock;
    // Guards the loading and replacing of the metadata, apart from the row lock, so readers that
    // share the table can still load it one at a time.
    pthread_mutex_t itsMutex;
    MetaBlock* pItsMetadata;
    RMChangeMonitor* pItsChangeMonitors;
    RMChangeCallback pItsChangeCallback;
    void* pItsChangeToken;
    // The monitor work area, one entry per column, while monitors exist.
    std::vector<qv_value_t> ctValues;
    // Where the next fetch puts its values. Packed from the front alongside colPtrs: the first
    // itsCMNumToGet entries are in use, and their position is not a column number.
    std::vector<qv_value_t*> ctValuePtrs;
    std::vector<char*> colPtrs;
    // Per column, how many monitors with the ADD or the REMOVE option refer to it. Counting lets
    // one monitor go without dropping a column that another still needs.
    std::vector<uint16_t> useAdd, useSet;
    // Per column, the position of its new value in the caller's arrays, or kNotInput.
    // procCMChangeByKey uses it as a plain mark instead, with 1 for a column it had to read
    // itself. All entries are put back to kNotInput when an evaluation ends.
    std::vector<unsigned char> inputNdx;
    std::vector<unsigned char> fetched;  // value fetched from the table (to free)
    // Filled afresh for each callback. It holds at least one entry per monitor, which is enough
    // because a monitor reports at most one change per evaluation.
    std::vector<rm_match_set_change_t> changes;
    // The number of monitors in the list. The work area is set up when it leaves zero and cleared
    // when it returns to zero.
    uint16_t itsCMNum;
    uint16_t itsCMNumToGet;
    uint8_t itsFreeKeyData;
};

struct RMCachedTableData {
    RMBaseTable* pItsServerTable;
    char* pItsSelectString;
    // Set when a change was made to the copy alone, because a transaction or sync mode held back
    // the write to the server table.
    unsigned itsModified;
    unsigned itsTransactionFlag;
    unsigned itsSyncMode;
    // countRowsWithText's index of one text column of the copy.  Guarded by
    // indexMutex: readers of the copy build it while they share the table.
    std::mutex indexMutex;
    std::string indexColumn;
    std::unordered_map<std::string, unsigned> index;
    bool indexValid = false;
    // rowsWithHandle's index of one handle column (by the same mutex): per
    // value the ResourceHandles of its rows, and per row its value.
    std::string handleColumn;
    std::unordered_map<std::string, std::vector<std::string>> byHandle;
    std::unordered_map<std::string, std::string> handleOf;
    bool handleIndexValid = false;
};

namespace {

const char kRowHandle[] = "ResourceHandle";

// Turns a handle into its raw bytes so that it can key a map. A null handle gives an empty string,
// so rows without a value share the key "".
std::string HandleBytes(const qv_resource_handle_t* h) {
    return h ? std::string(reinterpret_cast<const char*>(h), sizeof *h) : std::string();
}

// Indexes one row of the copy: its value of the indexed column, by key.
void IndexRow(RMCachedTableData* c, const std::string& row, const std::string& value) {
    c->handleOf[row] = value;
    c->byHandle[value].push_back(row);
}

// Takes a row out of both maps. handleOf says which list the row is in, so the other lists are not
// searched. A row that is not indexed is left alone, and an emptied list is erased so that
// byHandle keeps no dead values.
void UnindexRow(RMCachedTableData* c, const std::string& row) {
    auto at = c->handleOf.find(row);
    if (at == c->handleOf.end()) return;
    auto list = c->byHandle.find(at->second);
    if (list != c->byHandle.end()) {
        auto& rows = list->second;
        rows.erase(std::remove(rows.begin(), rows.end(), row), rows.end());
        if (rows.empty()) c->byHandle.erase(list);
    }
    c->handleOf.erase(at);
}

// Clears the maps together with the flag, as neither map is of use without the other. Callers hold
// indexMutex.
void DropHandleIndex(RMCachedTableData* c) {
    c->handleIndexValid = false;
    c->byHandle.clear();
    c->handleOf.clear();
}

// How many rows the copy holds, for an index built over them.
uint32_t CopyRows(sr_opaque_handle_t copy, const char* who) {
    sr_table_metadata_t* md = nullptr;
    const int rc = sr_get_table_metadata(copy, 0, &md);
    if (rc != 0) throw RMOperError(who, __LINE__, kFile, "sr_get_table_metadata", rc);
    const uint32_t rows = md->number_of_rows;
    sr_free_table_metadata(md);
    return rows;
}

// The value of a handle column of the copy's row with this key ("" when
// the row has none).
bool ReadHandle(sr_opaque_handle_t copy, const std::string& row, const char* column,
                std::string& value) {
    // Looks the row up by its own handle bytes, the form in which the index keeps them. The bytes
    // are borrowed from the string for the call, while the value returned is allocated and is
    // freed here once copied.
    qv_value_t key, v{};
    key.ptr_rsrc_handle = reinterpret_cast<qv_resource_handle_t*>(const_cast<char*>(row.data()));
    char* names[] = {const_cast<char*>(column)};
    qv_value_t* outs[] = {&v};
    if (sr_get_fields_by_key(copy, key, QV_RSRC_HANDLE_PTR, names, outs, 1) != 0) return false;
    value = HandleBytes(v.ptr_rsrc_handle);
    free(v.ptr_rsrc_handle);
    return true;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------

RMBaseTable::RMBaseTable(RMTree* tree, const char* name, unsigned int mode, RMTableType_t kind,
                         sr_opaque_handle_t handle)
    : pItsData(new RMBaseTableData()) {
    // The parentheses in the allocation zero the plain members, so counts start at 0 and the
    // metadata, monitor list and callback start as null without being set here.
    RMBaseTableData* d = pItsData;
    d->itsType = kind;
    d->pItsTree = tree;
    d->itsMode = mode;
    d->itsHandle = handle;
    d->itsKeyType = QV_UNKNOWN;
    const std::string n = name ? name : "";
    // Puts exactly one slash after the prefix: "Foo" and "/Foo" both become "/Server/Foo", and an
    // empty name becomes "/Server/".
    d->fullPath = std::string("/Server") + (n.empty() || n[0] != '/' ? "/" : "") + n;
    // Local tables are opened by the name as given (as they are created).
    d->registryPath = kind == RM_TABLE_LOCAL ? n : d->fullPath;
    try {
        RMInitMutex(&d->itsMutex);
    } catch (...) {
        // A constructor that throws never reaches its own destructor, so what has been built up to
        // this point is released by hand, here and in the failure branch below.
        delete d;
        throw;
    }
    const int rc = pthread_rwlock_init(&d->itsLock, nullptr);
    if (rc != 0) {
        pthread_mutex_destroy(&d->itsMutex);
        delete d;
        throw RMOperError("RMBaseTable::RMBaseTable", __LINE__, kFile, "pthread_mutex_rwlock", rc);
    }
}

// Goes through removeChangeMonitor so that expressions and metadata references are released in one
// place. An exception must not leave a destructor, and trying the same monitor again could loop
// for ever, so the first failure ends the loop.
RMBaseTable::~RMBaseTable() {
    RMBaseTableData* d = pItsData;
    while (d->pItsChangeMonitors != nullptr) {
        try {
            removeChangeMonitor(d->pItsChangeMonitors->id);
        } catch (...) {
            break;
        }
    }
    // Gives up the table's own reference. A block still held through getMetadata outlives the
    // table until that holder frees it.
    if (d->pItsMetadata) freeMetadata(&d->pItsMetadata->pub);
    pthread_rwlock_destroy(&d->itsLock);
    pthread_mutex_destroy(&d->itsMutex);
    delete d;
}

RMTable::RMTable(RMTree* tree, const char* name, unsigned int mode, RMTableType_t kind,
                 sr_opaque_handle_t handle)
    : RMBaseTable(tree, name, mode, kind, handle) {
    // A handle passed in is taken over, as selectExpanded does with its result: nothing is opened,
    // and the destructor closes it.
    if (handle != 0) return;
    const bool server = kind == RM_TABLE_GLOBAL;
    if (server) tree->mountTree();
    std::string p = getDataPtr()->registryPath;
    sr_opaque_handle_t h = 0;
    const int rc = sr_open_table(tree->getRegistryTree(), p.data(), int(mode), &h);
    if (rc != 0) {
        // The destructor does not run for a constructor that throws, so the mount made above has
        // to be undone here before either exception leaves.
        if (server) tree->unmountTree();
        // This status gets its own exception type, so callers can tell an absent table from other
        // failures of the open.
        if (rc == 400) throw RMNoTable("RMTable::RMTable", __LINE__, kFile);
        throw RMOperError("RMTable::RMTable", __LINE__, kFile, "sr_open_table", rc);
    }
    setHandle(h);
}

// Undoes the constructor in reverse, closing the handle before unmounting. A failed unmount is
// swallowed, because a destructor must not throw.
RMTable::~RMTable() {
    if (getHandle() != 0) sr_close_table(getHandle());
    if (getType() == RM_TABLE_GLOBAL) {
        try {
            getTree()->unmountTree();
        } catch (...) {
        }
    }
}

// ---- identity ---------------------------------------------------------------------------

const char* RMBaseTable::getTableName() const { return pItsData->fullPath.c_str() + 7; }
const char* RMBaseTable::getFullPath() const { return pItsData->fullPath.c_str(); }
RMTree* RMBaseTable::getTree() const { return pItsData->pItsTree; }
RMTableType_t RMBaseTable::getType() const { return pItsData->itsType; }
unsigned int RMBaseTable::getMode() const { return pItsData->itsMode; }
sr_opaque_handle_t RMBaseTable::getHandle() const { return pItsData->itsHandle; }
RMBaseTableData* RMBaseTable::getDataPtr() const { return pItsData; }
void RMBaseTable::setHandle(sr_opaque_handle_t h) { pItsData->itsHandle = h; }
void RMBaseTable::mutexLock() { pthread_mutex_lock(&pItsData->itsMutex); }
void RMBaseTable::mutexUnlock() { pthread_mutex_unlock(&pItsData->itsMutex); }

// ---- the table lock ------------------------------------------------------------------------

void RMBaseTable::lock(RMLockMode_t mode) {
    Id(3, 505);
    RMBaseTableData* d = pItsData;
    if (mode != RM_LOCK_SHARED && mode != RM_LOCK_EXCLUSIVE)
        throw RMInternalError("RMBaseTable::lock", __LINE__, kFile, 29);
    if (Hold* h = FindHold(d)) {
        if (h->mode == RM_LOCK_SHARED && mode == RM_LOCK_EXCLUSIVE)
            throw RMTablesLockedShared("RMBaseTable::lock", __LINE__, kFile);
        ++h->count;
        return;
    }
    // Room for the hold before the lock is taken: a failed allocation then
    // leaves nothing held.
    t_holds.reserve(t_holds.size() + 1);
    const int rc = mode == RM_LOCK_SHARED ? pthread_rwlock_rdlock(&d->itsLock)
                                          : pthread_rwlock_wrlock(&d->itsLock);
    if (rc != 0)
        throw RMOperError(
            "RMBaseTable::lock", __LINE__, kFile,
            mode == RM_LOCK_SHARED ? "pthread_rwlock_rdlock" : "pthread_rwlock_wrlock", rc);
    t_holds.push_back({d, 1, mode});
    Id(3, 506);
}

// Ends one hold, and releases the table's lock when the count reaches zero. Unlocking a table this
// thread does not hold is an internal error.
void RMBaseTable::unlock() {
    Id(3, 508);
    RMBaseTableData* d = pItsData;
    Hold* h = FindHold(d);
    if (h == nullptr) throw RMInternalError("RMBaseTable::unlock", __LINE__, kFile, 31);
    if (--h->count > 0) return;
    const int rc = pthread_rwlock_unlock(&d->itsLock);
    *h = t_holds.back();
    // The last entry was copied over the finished one above, so removal costs no shifting. The
    // order of the list carries no meaning. The entry goes even if the unlock failed, and the
    // failure is reported afterwards.
    t_holds.pop_back();
    if (rc != 0)
        throw RMOperError("RMBaseTable::unlock", __LINE__, kFile, "pthread_rwlock_unlock", rc);
    Id(3, 509);
}

// ---- metadata ------------------------------------------------------------------------------

void RMBaseTable::loadMetadata(int withColumns) {
    RMBaseTableData* d = pItsData;
    if (d->itsHandle == 0) throw RMInternalError("RMBaseTable::loadMetadata", __LINE__, kFile, 26);
    // The monitor code reads column names and types from the current block, so while monitors
    // exist a block without columns must not replace it.
    if (d->pItsChangeMonitors != nullptr) withColumns = 1;
    sr_table_metadata_t* raw = nullptr;
    const int rc = sr_get_table_metadata(d->itsHandle, withColumns, &raw);
    if (rc != 0)
        throw RMOperError("RMBaseTable::loadMetadata", __LINE__, kFile, "sr_get_metadata", rc);
    auto* m = new MetaBlock();
    m->raw = raw;
    m->refs = 1;
    m->pub.name = raw->name;
    m->pub.number_of_rows = int32_t(raw->number_of_rows);
    m->pub.number_columns = int32_t(raw->number_of_columns);
    m->pub.table_change_counter = int64_t(raw->table_change_counter);
    m->pub.properties = raw->properties;
    m->pub.column_definitions = nullptr;
    if (raw->column_definitions != nullptr) {
        // Sized once before any pointer is taken. The address of this array goes out as
        // column_definitions and into monitors, so it must not grow later.
        m->cols.resize(raw->number_of_columns);
        for (uint32_t i = 0; i < raw->number_of_columns; ++i) {
            sr_column_t& c = raw->column_definitions[i];
            RMColumn& r = m->cols[i];
            r.name = c.name;
            r.type = c.type;
            r.qualifier = c.qualifier;
            r.properties = c.properties;
            r.sd_defn = c.sd_defn;
            // For a pointer type the default is the stored pointer itself; for the others it is
            // the address of the value inside the registry's record. Either way it is valid only
            // while raw lives.
            r.default_value_p = IsPointerType(c.type) ? static_cast<void*>(c.default_value.ptr_char)
                                                      : static_cast<void*>(&c.default_value);
            if (c.qualifier == SR_PRIMARY_KEY) {
                d->itsKeyCol = uint16_t(i);
                d->itsKeyType = c.type;
            }
        }
        m->pub.column_definitions = m->cols.data();
    }
    // Drops the table's reference to the previous block, which is freed now unless a caller or a
    // monitor still holds it.
    if (d->pItsMetadata) freeMetadata(&d->pItsMetadata->pub);
    d->pItsMetadata = m;
}

// Loads anew on each call, so the row count and change counter are those of this moment. The block
// starts with the table's reference and gets a second for the caller, who must give it back with
// freeMetadata. If the table reloads meanwhile, the count drops to 1 and the caller's pointer
// stays valid.
RMTableMetadata* RMBaseTable::getMetadata(int withColumns) {
    Id(1, 510);
    MutexHold m(&pItsData->itsMutex);
    loadMetadata(withColumns);
    ++pItsData->pItsMetadata->refs;
    Id(1, 512);
    return &pItsData->pItsMetadata->pub;
}

void RMBaseTable::freeMetadata(RMTableMetadata* metadata) {
    if (metadata == nullptr) return;
    auto* m = reinterpret_cast<MetaBlock*>(metadata);
    if (--m->refs > 0) return;
    sr_free_table_metadata(m->raw);
    delete m;
}

qv_data_type_t RMBaseTable::getDataType(const char* column) {
    // Done before the mutex is taken: reloadCache of a cached table locks the tree first and this
    // mutex second, and holding the mutex here would reverse that order.
    if (pItsData->itsHandle == 0) reloadCache();
    MutexHold m(&pItsData->itsMutex);
    // Unlike getMetadata, this reuses definitions that are already loaded. A name that matches no
    // column gives QV_UNKNOWN instead of an exception.
    if (pItsData->pItsMetadata == nullptr ||
        pItsData->pItsMetadata->pub.column_definitions == nullptr)
        loadMetadata(1);
    for (const RMColumn& c : pItsData->pItsMetadata->cols)
        if (strcmp(c.name, column) == 0) return c.type;
    return QV_UNKNOWN;
}

// ---- reading -------------------------------------------------------------------------------

void RMBaseTable::getFieldsByKey(qv_value_t key, qv_data_type_t keyType, char** names,
                                 qv_value_t** values, unsigned int count) {
    Id(1, 520);
    TableLock l(this, RM_LOCK_SHARED);
    if (pItsData->itsHandle == 0) reloadCache();
    const int rc = sr_get_fields_by_key(pItsData->itsHandle, key, keyType, names, values, count);
    if (rc != 0)
        throw RMOperError("RMBaseTable::getFieldsByKey", __LINE__, kFile, "sr_get_fields_by_key",
                          rc);
    Id(1, 522);
}

// Collects count pairs of name and value pointer into arrays for getFieldsByKey. The argument list
// carries no types, so count must match the pairs passed exactly.
void RMBaseTable::getFieldsByKeyV(qv_value_t key, qv_data_type_t keyType, unsigned int count, ...) {
    std::vector<char*> names(count);
    std::vector<qv_value_t*> values(count);
    va_list ap;
    va_start(ap, count);
    for (unsigned i = 0; i < count; ++i) {
        names[i] = va_arg(ap, char*);
        values[i] = va_arg(ap, qv_value_t*);
    }
    va_end(ap);
    getFieldsByKey(key, keyType, names.data(), values.data(), count);
}

void RMBaseTable::getFieldByKey(qv_value_t key, qv_data_type_t keyType, char* name,
                                qv_value_t* value) {
    getFieldsByKeyV(key, keyType, 1, name, value);
}

void RMBaseTable::getFieldsByIndex(unsigned int row, char** names, qv_value_t** values,
                                   unsigned int count) {
    Id(1, 523);
    TableLock l(this, RM_LOCK_SHARED);
    if (pItsData->itsHandle == 0) reloadCache();
    const int rc = sr_get_fields_by_index(pItsData->itsHandle, int(row), names, values, count);
    if (rc != 0)
        throw RMOperError("RMBaseTable::getFieldsByIndex", __LINE__, kFile,
                          "sr_get_fields_by_index", rc);
    Id(1, 525);
}

void RMBaseTable::getFieldsByIndexV(unsigned int row, unsigned int count, ...) {
    std::vector<char*> names(count);
    std::vector<qv_value_t*> values(count);
    va_list ap;
    va_start(ap, count);
    for (unsigned i = 0; i < count; ++i) {
        names[i] = va_arg(ap, char*);
        values[i] = va_arg(ap, qv_value_t*);
    }
    va_end(ap);
    getFieldsByIndex(row, names.data(), values.data(), count);
}

void RMBaseTable::getFieldByIndex(unsigned int row, char* name, qv_value_t* value) {
    getFieldsByIndexV(row, 1, name, value);
}

namespace {
// Refuses a selection that still holds a directive once expansion is over, since no arguments are
// left to fill it and it would reach the registry as it stands.
void CheckFinished(const char* text, const char* function) {
    if (RMSelectionHasDirective(text))
        throw RMOperError(function, __LINE__, kFile, "selection", SR_BAD_OUTPUT_FORMAT);
}
}  // namespace

// Runs a finished selection and wraps the resulting handle in a local table that is entered in the
// tree's list. Null text is passed on as null, not as an empty string.
RMBaseTable* RMBaseTable::selectExpanded(char** columns, unsigned int count, const char* text) {
    TableLock l(this, RM_LOCK_SHARED);
    if (pItsData->itsHandle == 0) reloadCache();
    sr_opaque_handle_t result = 0;
    std::string t = text ? text : "";
    const int rc =
        sr_select(pItsData->itsHandle, columns, count, &result, text ? t.data() : nullptr);
    if (rc != 0) throw RMOperError("RMBaseTable::select", __LINE__, kFile, "sr_select", rc);
    RMBaseTable* r = nullptr;
    try {
        r = new RMTable(pItsData->pItsTree, "", 3, RM_TABLE_LOCAL, result);
        pItsData->pItsTree->addTableToList(r);
    } catch (...) {
        if (r)
            delete r;
        else
            sr_close_table(result);
        throw;
    }
    return r;
}

// Expands the format, checks the outcome and runs it. Expansion may give back the format itself,
// so text is freed only when it differs from format, on the normal path and on the failing one.
RMBaseTable* RMBaseTable::select(char** columns, unsigned int count, const char* format, ...) {
    Id(1, 516);
    va_list ap;
    va_start(ap, format);
    char* text = nullptr;
    try {
        expandSelectParms(format, &ap, &text);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    RMBaseTable* r = nullptr;
    try {
        CheckFinished(text, "RMBaseTable::select");
        r = selectExpanded(columns, count, text);
    } catch (...) {
        if (text != format) free(text);
        throw;
    }
    if (text != format) free(text);
    Id(1, 518);
    return r;
}

// For text that is already complete. It is not treated as a format, so a directive in it is
// refused, not expanded.
RMBaseTable* RMBaseTable::selectText(char** columns, unsigned int count, const char* text) {
    CheckFinished(text, "RMBaseTable::select");
    return selectExpanded(columns, count, text);
}

// ---- writing --------------------------------------------------------------------------------

void RMBaseTable::rawSetByKey(sr_opaque_handle_t h, qv_value_t key, qv_data_type_t keyType,
                              char** names, qv_value_t** values, qv_data_type_t* types,
                              unsigned int count) {
    const int rc = sr_set_fields_by_key(h, key, keyType, names, values, types, count);
    if (rc != 0)
        throw RMOperError("RMBaseTable::setFieldsByKey", __LINE__, kFile, "sr_set_fields_by_key",
                          rc);
}

void RMBaseTable::rawSetByIndex(sr_opaque_handle_t h, unsigned int row, char** names,
                                qv_value_t** values, qv_data_type_t* types, unsigned int count) {
    const int rc = sr_set_fields_by_index(h, int(row), names, values, types, count);
    if (rc != 0)
        throw RMOperError("RMBaseTable::setFieldsByIndex", __LINE__, kFile,
                          "sr_set_fields_by_index", rc);
}

void RMBaseTable::rawAddRow(sr_opaque_handle_t h, char** names, qv_value_t** values,
                            qv_data_type_t* types, unsigned int count) {
    const int rc = sr_add_row(h, names, values, types, count);
    if (rc != 0) throw RMOperError("RMBaseTable::addRow", __LINE__, kFile, "sr_add_row", rc);
}

void RMBaseTable::rawDelete(sr_opaque_handle_t h, const char* text) {
    std::string t = text ? text : "";
    const int rc = sr_delete_rows(h, text ? t.data() : nullptr);
    if (rc != 0)
        throw RMOperError("RMBaseTable::deleteRows", __LINE__, kFile, "sr_delete_rows", rc);
}

// Writes one row and reports it to the monitors. The old values are read before the write, since
// afterwards they are gone, and the evaluation follows once the write has succeeded. The exclusive
// lock spans all three steps, so no other writer comes between the two readings.
void RMBaseTable::setFieldsByKey(qv_value_t key, qv_data_type_t keyType, char** names,
                                 qv_value_t** values, qv_data_type_t* types, unsigned int count) {
    Id(1, 526);
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    const int check = pItsData->itsCMNumSet > 0 ? checkChangeByKey(key, keyType, names, count) : 0;
    try {
        rawSetByKey(pItsData->itsHandle, key, keyType, names, values, types, count);
    } catch (...) {
        // With no new values evaluateChange reports nothing and just frees the old values that
        // were fetched, leaving the work area ready for the next change.
        evaluateChange(nullptr, 0);
        throw;
    }
    if (check == 1) evaluateChange(values, count);
    Id(1, 528);
}

// Takes triples of name, value pointer and type. The type is read as an int, so callers should
// pass it as one, the way setFieldByKey does.
void RMBaseTable::setFieldsByKeyV(qv_value_t key, qv_data_type_t keyType, unsigned int count, ...) {
    std::vector<char*> names(count);
    std::vector<qv_value_t*> values(count);
    std::vector<qv_data_type_t> types(count);
    va_list ap;
    va_start(ap, count);
    for (unsigned i = 0; i < count; ++i) {
        names[i] = va_arg(ap, char*);
        values[i] = va_arg(ap, qv_value_t*);
        types[i] = qv_data_type_t(va_arg(ap, int));
    }
    va_end(ap);
    setFieldsByKey(key, keyType, names.data(), values.data(), types.data(), count);
}

void RMBaseTable::setFieldByKey(qv_value_t key, qv_data_type_t keyType, char* name,
                                qv_value_t* value, qv_data_type_t type) {
    setFieldsByKeyV(key, keyType, 1, name, value, int(type));
}

void RMBaseTable::setFieldsByIndex(unsigned int row, char** names, qv_value_t** values,
                                   qv_data_type_t* types, unsigned int count) {
    Id(1, 529);
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    // Works as for a set by key, except that the caller gives no key, so the row's key is fetched
    // with the old values for the callback.
    const int check = pItsData->itsCMNumSet > 0 ? checkChangeByIndex(row, names, count) : 0;
    try {
        rawSetByIndex(pItsData->itsHandle, row, names, values, types, count);
    } catch (...) {
        evaluateChange(nullptr, 0);
        throw;
    }
    if (check == 1) evaluateChange(values, count);
    Id(1, 531);
}

void RMBaseTable::setFieldsByIndexV(unsigned int row, unsigned int count, ...) {
    std::vector<char*> names(count);
    std::vector<qv_value_t*> values(count);
    std::vector<qv_data_type_t> types(count);
    va_list ap;
    va_start(ap, count);
    for (unsigned i = 0; i < count; ++i) {
        names[i] = va_arg(ap, char*);
        values[i] = va_arg(ap, qv_value_t*);
        types[i] = qv_data_type_t(va_arg(ap, int));
    }
    va_end(ap);
    setFieldsByIndex(row, names.data(), values.data(), types.data(), count);
}

void RMBaseTable::setFieldByIndex(unsigned int row, char* name, qv_value_t* value,
                                  qv_data_type_t type) {
    setFieldsByIndexV(row, 1, name, value, int(type));
}

// The row goes in first and the monitors are evaluated after it, because evaluateAdd may read
// columns the caller left out from the new row.
void RMBaseTable::addRow(char** names, qv_value_t** values, qv_data_type_t* types,
                         unsigned int count) {
    Id(1, 532);
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    rawAddRow(pItsData->itsHandle, names, values, types, count);
    if (pItsData->itsCMNumAdd > 0) evaluateAdd(names, values, count);
    Id(1, 534);
}

void RMBaseTable::addRowV(unsigned int count, ...) {
    std::vector<char*> names(count);
    std::vector<qv_value_t*> values(count);
    std::vector<qv_data_type_t> types(count);
    va_list ap;
    va_start(ap, count);
    for (unsigned i = 0; i < count; ++i) {
        names[i] = va_arg(ap, char*);
        values[i] = va_arg(ap, qv_value_t*);
        types[i] = qv_data_type_t(va_arg(ap, int));
    }
    va_end(ap);
    addRow(names.data(), values.data(), types.data(), count);
}

void RMBaseTable::deleteExpanded(const char* text) {
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    rawDelete(pItsData->itsHandle, text);
}

void RMBaseTable::deleteRows(const char* format, ...) {
    Id(1, 535);
    va_list ap;
    va_start(ap, format);
    char* text = nullptr;
    try {
        expandSelectParms(format, &ap, &text);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    try {
        CheckFinished(text, "RMBaseTable::deleteRows");
        deleteExpanded(text);
    } catch (...) {
        if (text != format) free(text);
        throw;
    }
    if (text != format) free(text);
    Id(1, 537);
}

void RMBaseTable::deleteRowsText(const char* text) {
    CheckFinished(text, "RMBaseTable::deleteRows");
    deleteExpanded(text);
}

// ---- change monitors ---------------------------------------------------------------------------

namespace {

// Called by the expression compiler to turn a name into a type and an index. The column argument
// 0xFFFFFFFF asks for a column of the table; another value is the number of a structured column,
// one of whose fields is wanted. Returns 0 when found and -1 otherwise.
int RMResolveNameCB(void* context, char* name, unsigned int, unsigned int column,
                    cu_validate_data* out) {
    auto* m = static_cast<RMChangeMonitor*>(context);
    if (column == 0xFFFFFFFFu) {
        for (unsigned i = 0; i < m->numColumns; ++i) {
            if (strcmp(m->pColumns[i].name, name) == 0) {
                out->type = m->pColumns[i].type;
                out->id = i;
                // Notes the column as used. addChangeMonitor later turns these bits into the
                // useAdd and useSet counts, so a column not noted here would not be fetched for
                // the evaluation.
                m->colsRefd[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
                return 0;
            }
        }
        return -1;
    }
    if (column >= m->numColumns) return -1;
    const RMColumn& c = m->pColumns[column];
    // Field names exist only for columns of a structured type that come with a definition. No bit
    // is set in this branch; the one for the whole column comes from the lookup of its own name.
    if ((c.type != QV_SD_PTR && c.type != QV_SD_PTR_ARRAY) || c.sd_defn == nullptr) return -1;
    for (uint32_t i = 0; i < c.sd_defn->number_of_fields; ++i) {
        if (strcmp(c.sd_defn->fields[i].name, name) == 0) {
            out->type = c.sd_defn->fields[i].type;
            out->id = i;
            return 0;
        }
    }
    return -1;
}

bool Refd(const RMChangeMonitor* m, unsigned col) {
    return (m->colsRefd[col / 8] >> (col % 8)) & 1;
}

void Trace614(unsigned long long id) {
    if (pRmfTrace) pRmfTrace->recordData(kRmfErrors, 1, 614, 1, &id, 8);
}

}  // namespace

void RMBaseTable::setChangeCallback(RMChangeCallback callback, void* token) {
    pItsData->pItsChangeCallback = callback;
    pItsData->pItsChangeToken = token;
}

// Compiles the selection and links a new monitor at the head of the list. The metadata is loaded
// first, as compiling needs the column names and types. An id already in use is refused before
// anything is allocated.
void RMBaseTable::addChangeMonitor(const char* select, unsigned long long id,
                                   rm_match_set_monitor_opts_t options) {
    RMBaseTableData* d = pItsData;
    if (d->itsHandle == 0) reloadCache();
    {
        MutexHold m(&d->itsMutex);
        if (d->pItsMetadata == nullptr || d->pItsMetadata->pub.column_definitions == nullptr)
            loadMetadata(1);
    }
    while (select != nullptr && (*select == ' ' || *select == '\t')) ++select;
    // A selection of nothing but blanks and tabs counts as none, and the monitor then matches
    // every added row.
    if (select != nullptr && *select == '\0') select = nullptr;
    unsigned opts = unsigned(options);
    // Without a selection every row matches both before and after a change, so a set could never
    // make one enter or leave. Clearing the bit also keeps the null expression away from
    // evaluateChange.
    if (select == nullptr) opts &= ~unsigned(RM_MATCH_SET_REMOVE);
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    for (RMChangeMonitor* m = d->pItsChangeMonitors; m != nullptr; m = m->pNext)
        if (m->id == id)
            throw RMOperError("RMBaseTable::addChangeMonitor", __LINE__, kFile,
                              "duplicate monitor id", 0);
    auto* m = new RMChangeMonitor();
    m->id = id;
    m->options = opts;
    m->pSelectString = select ? strdup(select) : nullptr;
    // Takes a reference, so that names and columns stay valid for this monitor after the table has
    // loaded newer metadata.
    m->meta = d->pItsMetadata;
    ++m->meta->refs;
    m->numColumns = unsigned(m->meta->cols.size());
    m->pColumns = m->meta->cols.data();
    // Rounded up to whole bytes: 10 columns need 2 bytes, and 8 need 1.
    m->colsRefd.assign((m->numColumns + 7) / 8, 0);
    // The key column counts as used even when the selection does not name it. That makes a monitor
    // without a selection raise itsCMNumAdd above zero, without which addRow would never evaluate
    // it.
    m->colsRefd[d->itsKeyCol / 8] |= static_cast<unsigned char>(1u << (d->itsKeyCol % 8));
    if (select != nullptr) {
        const int rc = cu_comp_expr_1(select, 8, RMResolveNameCB, m, &m->pCompExpr);
        if (rc != 0) {
            free(m->pSelectString);
            freeMetadata(&m->meta->pub);
            delete m;
            RMMapErrorToException("RMBaseTable::addChangeMonitor", __LINE__, kFile, "cu_comp_expr",
                                  rc);
        }
    }
    // The first monitor sizes the work area, with one entry per column. Later monitors share it,
    // and the loops over the columns are bounded by its size.
    if (d->itsCMNum == 0) {
        const size_t n = m->numColumns;
        d->ctValues.assign(n, qv_value_t{});
        d->ctValuePtrs.assign(n, nullptr);
        d->colPtrs.assign(n, nullptr);
        d->useAdd.assign(n, 0);
        d->useSet.assign(n, 0);
        d->inputNdx.assign(n, kNotInput);
        d->fetched.assign(n, 0);
    }
    // Makes room for one change per monitor, this one included, so the evaluations can write
    // without a check. The first monitor gets 16 entries; when 16 monitors exist and a 17th comes,
    // the size becomes 16 * 2 + 1 = 33.
    if (d->changes.size() < size_t(d->itsCMNum) + 1)
        d->changes.resize(d->changes.empty() ? 16 : size_t(d->itsCMNum) * 2 + 1);
    for (unsigned c = 0; c < m->numColumns && c < d->useSet.size(); ++c) {
        if (!Refd(m, c)) continue;
        // The column total goes up only when the column gets its first user. Two monitors on one
        // column give useSet 2 but add 1 to itsCMNumSet.
        if ((opts & RM_MATCH_SET_REMOVE) && ++d->useSet[c] == 1) ++d->itsCMNumSet;
        if ((opts & RM_MATCH_SET_ADD) && ++d->useAdd[c] == 1) ++d->itsCMNumAdd;
    }
    ++d->itsCMNum;
    m->pNext = d->pItsChangeMonitors;
    d->pItsChangeMonitors = m;
}

// Unlinks the monitor and undoes the counts addChangeMonitor made, using the same stored options
// and bitmap so the two sides balance. Walking with a pointer to the link makes the head of the
// list an ordinary case.
void RMBaseTable::removeChangeMonitor(unsigned long long id) {
    RMBaseTableData* d = pItsData;
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    RMChangeMonitor** p = &d->pItsChangeMonitors;
    while (*p != nullptr && (*p)->id != id) p = &(*p)->pNext;
    if (*p == nullptr) {
        // An unknown id changes nothing.
        if (pRmfTrace) pRmfTrace->recordData(kRmfErrors, 1, 614, 1, &id, 8);
        return;
    }
    RMChangeMonitor* m = *p;
    *p = m->pNext;
    --d->itsCMNum;
    for (unsigned c = 0; c < m->numColumns && c < d->useSet.size(); ++c) {
        if (!Refd(m, c)) continue;
        if ((m->options & RM_MATCH_SET_REMOVE) && d->useSet[c] > 0 && --d->useSet[c] == 0)
            --d->itsCMNumSet;
        if ((m->options & RM_MATCH_SET_ADD) && d->useAdd[c] > 0 && --d->useAdd[c] == 0)
            --d->itsCMNumAdd;
    }
    cu_free_expr_1(m->pCompExpr, nullptr);
    free(m->pSelectString);
    // Comes after the last use of the monitor's columns, since this reference may be the one
    // keeping them alive.
    freeMetadata(&m->meta->pub);
    delete m;
    // With the last monitor gone the work area is dropped, so the next first monitor can size it
    // anew from the metadata of that time.
    if (d->itsCMNum == 0) {
        d->ctValues.clear();
        d->ctValuePtrs.clear();
        d->colPtrs.clear();
        d->useAdd.clear();
        d->useSet.clear();
        d->inputNdx.clear();
        d->fetched.clear();
        d->changes.clear();
        d->itsCMNumAdd = d->itsCMNumSet = 0;
    }
}

namespace {

// Releases a value fetched from the table.
void FreeFetched(qv_data_type_t type, qv_value_t& v) {
    if (IsPointerType(type) && v.ptr_char != nullptr) free(v.ptr_char);
    v.val_uint64 = 0;
}

}  // namespace

// Prepares the work area before a set by key. Returns 1 when the caller sets a column some monitor
// looks at, with the old values of those columns fetched, and 0 when no monitor can be affected.
// If the selections use columns 0 (the key) and 2, and names[1] is column 2, then inputNdx[2]
// becomes 1 and column 2 is fetched.
int RMBaseTable::checkChangeByKey(qv_value_t key, qv_data_type_t keyType, char** names,
                                  unsigned int count) {
    RMBaseTableData* d = pItsData;
    d->itsCMNumToGet = 0;
    d->itsFreeKeyData = 0;
    if (d->itsCMNumSet == 0) return 0;
    const auto& cols = d->pItsMetadata->cols;
    bool changed = false;
    for (unsigned j = 0; j < d->useSet.size(); ++j) {
        if (d->useSet[j] == 0) continue;
        if (j == d->itsKeyCol) {
            // The key is borrowed from the caller and not fetched, so it never gets the fetched
            // mark and is not freed at the end.
            d->ctValues[j] = key;
            continue;
        }
        for (unsigned k = 0; k < count; ++k) {
            if (strcmp(names[k], cols[j].name) == 0) {
                d->inputNdx[j] = static_cast<unsigned char>(k);
                changed = true;
                break;
            }
        }
        // Columns the caller does not set are fetched as well: an expression may combine them with
        // one that does change.
        d->ctValuePtrs[d->itsCMNumToGet] = &d->ctValues[j];
        d->colPtrs[d->itsCMNumToGet] = cols[j].name;
        ++d->itsCMNumToGet;
    }
    // None of the watched columns is being set, so no selection can change its result and the read
    // is saved.
    if (!changed) {
        for (auto& x : d->inputNdx) x = kNotInput;
        return 0;
    }
    d->ctValues[d->itsKeyCol] = key;
    if (d->itsCMNumToGet > 0) {
        getFieldsByKey(key, keyType, d->colPtrs.data(), d->ctValuePtrs.data(), d->itsCMNumToGet);
        // Marks the values as owned only after the read has succeeded, because evaluateChange
        // frees whatever carries the mark.
        for (unsigned j = 0; j < d->useSet.size(); ++j)
            if (d->useSet[j] > 0 && j != d->itsKeyCol) d->fetched[j] = 1;
    }
    return 1;
}

// The counterpart for a set by row number. The key column is treated like the others here: it is
// fetched, marked and later freed, because the row number alone would leave the callback without a
// key.
int RMBaseTable::checkChangeByIndex(unsigned int row, char** names, unsigned int count) {
    RMBaseTableData* d = pItsData;
    d->itsCMNumToGet = 0;
    d->itsFreeKeyData = 1;
    if (d->itsCMNumSet == 0) return 0;
    const auto& cols = d->pItsMetadata->cols;
    bool changed = false;
    for (unsigned j = 0; j < d->useSet.size(); ++j) {
        if (d->useSet[j] == 0) continue;
        for (unsigned k = 0; k < count; ++k) {
            if (strcmp(names[k], cols[j].name) == 0) {
                d->inputNdx[j] = static_cast<unsigned char>(k);
                changed = true;
                break;
            }
        }
        d->ctValuePtrs[d->itsCMNumToGet] = &d->ctValues[j];
        d->colPtrs[d->itsCMNumToGet] = cols[j].name;
        ++d->itsCMNumToGet;
    }
    if (!changed) {
        for (auto& x : d->inputNdx) x = kNotInput;
        return 0;
    }
    getFieldsByIndex(row, d->colPtrs.data(), d->ctValuePtrs.data(), d->itsCMNumToGet);
    for (unsigned j = 0; j < d->useSet.size(); ++j)
        if (d->useSet[j] > 0) d->fetched[j] = 1;
    return 1;
}

// Runs each selection on the old values, puts the new ones in place and runs it again, then
// reports the difference. For the selection "X > 5", a change of X from 3 to 7 gives 0 then 1 and
// reports ADD_ATTR_CHG; from 7 to 3 it reports REMOVE; from 6 to 7 it reports nothing. Null
// newValues skips straight to the release of the fetched values.
void RMBaseTable::evaluateChange(qv_value_t** newValues, unsigned int) {
    RMBaseTableData* d = pItsData;
    if (d->itsCMNum == 0) return;
    const auto& cols = d->pItsMetadata->cols;
    unsigned n = 0;
    if (newValues != nullptr) {
        for (RMChangeMonitor* m = d->pItsChangeMonitors; m; m = m->pNext) {
            if (!(m->options & RM_MATCH_SET_REMOVE)) continue;
            int r = 0;
            m->errorCode = cu_exec_expr_1(m->pCompExpr, 8, d->ctValues.data(),
                                          unsigned(d->ctValues.size()), &r);
            if (m->errorCode != 0) Trace614(m->id);
            m->matchBefore = unsigned(r);
        }
        // The new values replace the old ones (the fetched old ones are
        // released).
        std::vector<qv_value_t> before = d->ctValues;
        for (unsigned j = 0; j < d->useSet.size(); ++j) {
            if (d->useSet[j] == 0 || d->inputNdx[j] == kNotInput) continue;
            // The old value is owned and freed before its slot is overwritten. The new one stays
            // the caller's, and clearing the mark keeps the release at the end away from it.
            if (d->fetched[j]) {
                FreeFetched(cols[j].type, d->ctValues[j]);
                d->fetched[j] = 0;
            }
            d->ctValues[j] = *newValues[d->inputNdx[j]];
        }
        for (RMChangeMonitor* m = d->pItsChangeMonitors; m; m = m->pNext) {
            // A monitor whose first evaluation failed is passed over, as its matchBefore says
            // nothing about the old row.
            if (!(m->options & RM_MATCH_SET_REMOVE) || m->errorCode != 0) continue;
            int r = 0;
            const int rc = cu_exec_expr_1(m->pCompExpr, 8, d->ctValues.data(),
                                          unsigned(d->ctValues.size()), &r);
            if (rc != 0) {
                // A failed evaluation after the change is not reported.
                m->errorCode = rc;
                Trace614(m->id);
                continue;
            }
            if (m->matchBefore && !r)
                d->changes[n++] = {m->id, RM_MATCH_SET_CHANGE_REMOVE};
            else if (!m->matchBefore && r)
                d->changes[n++] = {m->id, RM_MATCH_SET_CHANGE_ADD_ATTR_CHG};
        }
        // One call covers all the monitors that changed. It runs under the exclusive lock the
        // writer holds, and the key and changes it gets lie in the work area, so they must be used
        // or copied before it returns.
        if (n > 0 && d->pItsChangeCallback)
            d->pItsChangeCallback(d->pItsChangeToken, &d->ctValues[d->itsKeyCol], d->changes.data(),
                                  n);
    }
    // Comes after the callback, which may be reading a fetched key from the work area. Leaves the
    // slots free and unmarked for the next change.
    for (unsigned j = 0; j < d->useSet.size(); ++j) {
        if (d->fetched[j]) FreeFetched(cols[j].type, d->ctValues[j]);
        d->fetched[j] = 0;
        d->inputNdx[j] = kNotInput;
    }
}

// Evaluates the monitors with the ADD option against a row that was just added. Values the caller
// gave are used in place, and other watched columns are read from the table. There is no earlier
// state to compare, so a plain match is enough to report.
void RMBaseTable::evaluateAdd(char** names, qv_value_t** values, unsigned int count) {
    RMBaseTableData* d = pItsData;
    if (d->itsCMNumAdd == 0) return;
    const auto& cols = d->pItsMetadata->cols;
    d->itsCMNumToGet = 0;
    for (unsigned j = 0; j < d->useAdd.size(); ++j) {
        if (d->useAdd[j] == 0) continue;
        bool given = false;
        for (unsigned k = 0; k < count; ++k) {
            if (strcmp(names[k], cols[j].name) == 0) {
                d->inputNdx[j] = static_cast<unsigned char>(k);
                d->ctValues[j] = *values[k];
                given = true;
                break;
            }
        }
        if (!given) {
            d->ctValuePtrs[d->itsCMNumToGet] = &d->ctValues[j];
            d->colPtrs[d->itsCMNumToGet] = cols[j].name;
            ++d->itsCMNumToGet;
        }
    }
    // The key column is among the added ones: the missing columns are read
    // from the new row.
    unsigned keyAt = 0;
    bool haveKey = false;
    for (unsigned k = 0; k < count; ++k)
        if (strcmp(names[k], cols[d->itsKeyCol].name) == 0) keyAt = k, haveKey = true;
    try {
        if (d->itsCMNumToGet > 0 && haveKey) {
            getFieldsByKey(*values[keyAt], d->itsKeyType, d->colPtrs.data(), d->ctValuePtrs.data(),
                           d->itsCMNumToGet);
            // Here inputNdx tells the two kinds of value apart: a column without a position was
            // read from the table and must be freed, while one with a position belongs to the
            // caller.
            for (unsigned j = 0; j < d->useAdd.size(); ++j)
                if (d->useAdd[j] > 0 && d->inputNdx[j] == kNotInput) d->fetched[j] = 1;
        }
        if (haveKey) d->ctValues[d->itsKeyCol] = *values[keyAt];
        unsigned n = 0;
        for (RMChangeMonitor* m = d->pItsChangeMonitors; m; m = m->pNext) {
            if (!(m->options & RM_MATCH_SET_ADD)) continue;
            // A monitor without a selection reports every new row.
            if (m->pCompExpr != nullptr) {
                int r = 0;
                m->errorCode = cu_exec_expr_1(m->pCompExpr, 8, d->ctValues.data(),
                                              unsigned(d->ctValues.size()), &r);
                if (m->errorCode != 0) {
                    Trace614(m->id);
                    continue;
                }
                if (!r) continue;
            }
            d->changes[n++] = {m->id, RM_MATCH_SET_CHANGE_ADD_NEW_RSRC};
        }
        if (n > 0 && d->pItsChangeCallback)
            d->pItsChangeCallback(d->pItsChangeToken, &d->ctValues[d->itsKeyCol], d->changes.data(),
                                  n);
    } catch (...) {
        // An exception from the read or the callback must not leave marks behind, or the next
        // evaluation would free values that are no longer there. This repeats the normal release
        // below.
        for (unsigned j = 0; j < d->useAdd.size(); ++j) {
            if (d->fetched[j]) FreeFetched(cols[j].type, d->ctValues[j]);
            d->fetched[j] = 0;
            d->inputNdx[j] = kNotInput;
        }
        throw;
    }
    for (unsigned j = 0; j < d->useAdd.size(); ++j) {
        if (d->fetched[j]) FreeFetched(cols[j].type, d->ctValues[j]);
        d->fetched[j] = 0;
        d->inputNdx[j] = kNotInput;
    }
}

// Lists the columns that monitors with the REMOVE option look at, so that a caller can save their
// values before a change and hand them to procCMChangeByKey. With nothing watched, the results are
// null and 0. The caller frees the two arrays.
void RMBaseTable::getCMAttrNames(char*** names, qv_data_type_t** types, unsigned int* count) {
    RMBaseTableData* d = pItsData;
    *names = nullptr;
    *types = nullptr;
    *count = 0;
    if (d->itsCMNumSet == 0) return;
    const auto& cols = d->pItsMetadata->cols;
    unsigned n = 0;
    size_t bytes = 0;
    for (unsigned j = 0; j < d->useSet.size(); ++j)
        if (d->useSet[j] > 0) ++n, bytes += strlen(cols[j].name) + 1;
    // One allocation holds the pointers and, behind them, the strings, so a single free releases
    // all the names. Two names of 4 and 5 letters take two pointers plus 5 + 6 = 11 bytes.
    auto** block = static_cast<char**>(malloc(n * sizeof(char*) + bytes));
    auto* t = static_cast<qv_data_type_t*>(malloc(n * sizeof(qv_data_type_t)));
    if (block == nullptr || t == nullptr) {
        free(block);
        free(t);
        throw RMOperError("RMBaseTable::getCMAttrNames", __LINE__, kFile, "malloc", 0);
    }
    char* s = reinterpret_cast<char*>(block + n);
    unsigned i = 0;
    for (unsigned j = 0; j < d->useSet.size(); ++j) {
        if (d->useSet[j] == 0) continue;
        const size_t len = strlen(cols[j].name) + 1;
        memcpy(s, cols[j].name, len);
        block[i] = s;
        t[i] = cols[j].type;
        s += len;
        ++i;
    }
    *names = block;
    *types = t;
    *count = n;
}

// Evaluates a change that has already been made, from old values the caller saved. The selections
// run first on those and then on the row as it is now, and the differences are reported as in
// evaluateChange.
void RMBaseTable::procCMChangeByKey(qv_value_t key, qv_data_type_t keyType, char** names,
                                    qv_value_t* oldValues, unsigned int count) {
    RMBaseTableData* d = pItsData;
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    if (d->itsCMNumSet == 0) return;
    // A copy dropped by the commit is loaded first: loading replaces the
    // metadata, whose column names the reads below are given.
    if (d->itsHandle == 0) reloadCache();
    const auto& cols = d->pItsMetadata->cols;
    d->itsCMNumToGet = 0;
    d->ctValues[d->itsKeyCol] = key;
    for (unsigned j = 0; j < d->useSet.size(); ++j) {
        if (d->useSet[j] == 0 || j == d->itsKeyCol) continue;
        bool found = false;
        for (unsigned k = 0; k < count; ++k) {
            if (strcmp(names[k], cols[j].name) == 0) {
                // Borrowed for the first evaluation only. The read of the current values
                // overwrites the slot, and the caller keeps and frees its own value.
                d->ctValues[j] = oldValues[k];
                found = true;
                break;
            }
        }
        // A monitored column the caller did not save is read as it is now:
        // it keeps its current value on both sides.
        d->ctValuePtrs[d->itsCMNumToGet] = &d->ctValues[j];
        d->colPtrs[d->itsCMNumToGet] = cols[j].name;
        ++d->itsCMNumToGet;
        if (!found) d->inputNdx[j] = 1;  // fetched before too
    }
    if (d->itsCMNumToGet == 0) return;
    // Columns not saved: the current value stands for the old one as well.
    {
        std::vector<char*> missNames;
        std::vector<qv_value_t*> missPtrs;
        for (unsigned j = 0; j < d->useSet.size(); ++j)
            if (d->useSet[j] > 0 && j != d->itsKeyCol && d->inputNdx[j] == 1) {
                missNames.push_back(cols[j].name);
                missPtrs.push_back(&d->ctValues[j]);
            }
        // These columns come out the same in both evaluations, so they cannot cause a difference
        // by themselves.
        if (!missNames.empty())
            getFieldsByKey(key, keyType, missNames.data(), missPtrs.data(),
                           unsigned(missNames.size()));
    }
    for (RMChangeMonitor* m = d->pItsChangeMonitors; m; m = m->pNext) {
        if (!(m->options & RM_MATCH_SET_REMOVE)) continue;
        int r = 0;
        m->errorCode =
            cu_exec_expr_1(m->pCompExpr, 8, d->ctValues.data(), unsigned(d->ctValues.size()), &r);
        if (m->errorCode != 0) Trace614(m->id);
        m->matchBefore = unsigned(r);
    }
    // The values read for the missing columns are released before the
    // current values are read.
    for (unsigned j = 0; j < d->useSet.size(); ++j)
        if (d->inputNdx[j] == 1) {
            // Frees just the values read here. The unmarked slots still hold the caller's old
            // values, which are not ours to free.
            FreeFetched(cols[j].type, d->ctValues[j]);
            d->inputNdx[j] = kNotInput;
        }
    // From here on the slots of the watched columns, the key apart, hold allocated values, which
    // is why the last loop frees them without consulting a mark.
    getFieldsByKey(key, keyType, d->colPtrs.data(), d->ctValuePtrs.data(), d->itsCMNumToGet);
    unsigned n = 0;
    for (RMChangeMonitor* m = d->pItsChangeMonitors; m; m = m->pNext) {
        if (!(m->options & RM_MATCH_SET_REMOVE) || m->errorCode != 0) continue;
        int r = 0;
        if (cu_exec_expr_1(m->pCompExpr, 8, d->ctValues.data(), unsigned(d->ctValues.size()), &r) !=
            0) {
            Trace614(m->id);
            continue;
        }
        if (m->matchBefore && !r) d->changes[n++] = {m->id, RM_MATCH_SET_CHANGE_REMOVE};
        if (!m->matchBefore && r) d->changes[n++] = {m->id, RM_MATCH_SET_CHANGE_ADD_ATTR_CHG};
    }
    if (n > 0 && d->pItsChangeCallback)
        d->pItsChangeCallback(d->pItsChangeToken, &d->ctValues[d->itsKeyCol], d->changes.data(), n);
    for (unsigned j = 0; j < d->useSet.size(); ++j) {
        if (d->useSet[j] > 0 && j != d->itsKeyCol) FreeFetched(cols[j].type, d->ctValues[j]);
        d->inputNdx[j] = kNotInput;
    }
}

// Reports a row that was added by other means: it evaluates the monitors and leaves the table's
// contents alone.
void RMBaseTable::procCMAddRow(char** names, qv_value_t** values, unsigned int count) {
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    if (pItsData->itsCMNumAdd > 0) evaluateAdd(names, values, count);
}

// ---- cached tables ------------------------------------------------------------------------------

RMCachedTable::RMCachedTable(RMTree* tree, const char* name, unsigned int mode, const char* select)
    : RMBaseTable(tree, name, mode, RM_TABLE_CACHED, 0), pItsCData(new RMCachedTableData()) {
    // Keeps its own copy of the selection, which is needed again at each reload. The base got a
    // zero handle, so nothing is read until the first use.
    pItsCData->pItsSelectString = select ? strdup(select) : nullptr;
}

RMCachedTable::~RMCachedTable() {
    if (getHandle() != 0) sr_close_table(getHandle());
    // Set only while a reload has the stored table open, so normally there is nothing to close
    // here.
    if (pItsCData->pItsServerTable) getTree()->closeTable(pItsCData->pItsServerTable);
    free(pItsCData->pItsSelectString);
    delete pItsCData;
}

// Loads the copy: opens the stored table, selects the wanted rows into a table of its own and
// closes the stored one again. Callers test for a zero handle first, but several readers may do so
// at once, and they are let through one by one.
void RMCachedTable::reloadCache() {
    Id(1, 541);
    // The tree first, as opening a cached table takes it before it loads
    // the copy: the load below opens and closes the stored table through
    // the tree, and a dispatching thread that reloaded with the copy's lock
    // held first took the two in the other order.
    RMTree* tree = getTree();
    tree->mutexLock();
    // Declared before the copy's mutex hold, so it is destroyed after it and the two locks are
    // released in the reverse of the order they were taken.
    struct TreeRelease {
        RMTree* t;
        ~TreeRelease() { t->mutexUnlock(); }
    } release{tree};
    MutexHold m(&getDataPtr()->itsMutex);
    // Another thread may have loaded the copy while this one waited. Loading again would lose
    // track of the handle it set.
    if (getHandle() != 0) return;
    const char* sel = pItsCData->pItsSelectString;
    if (sel != nullptr && RMSelectionHasDirective(sel))
        throw RMOperError("RMCachedTable::reloadCache", __LINE__, kFile, "selection",
                          SR_BAD_OUTPUT_FORMAT);
    RMBaseTable* server = getTree()->openServerTableI(getTableName(), getMode(), 1);
    pItsCData->pItsServerTable = server;
    sr_opaque_handle_t copy = 0;
    std::string s = sel ? sel : "";
    const int rc = sr_select(server->getHandle(), nullptr, 0, &copy, sel ? s.data() : nullptr);
    // Cleared before the close, so that the destructor cannot close the same table a second time.
    pItsCData->pItsServerTable = nullptr;
    getTree()->closeTable(server);
    if (rc != 0)
        RMMapErrorToException("RMCachedTable::reloadCache", __LINE__, kFile, "sr_select", rc);
    // The indexes describe the copy that went before and must be gone before the new handle can be
    // seen. This takes indexMutex, so no caller may hold that mutex while calling reloadCache.
    dropTextIndex();
    setHandle(copy);
    loadMetadata(1);
    Id(1, 543);
}

RMTableMetadata* RMCachedTable::getMetadata(int withColumns) {
    if (getHandle() == 0) reloadCache();
    return RMBaseTable::getMetadata(withColumns);
}

namespace {
// Mount, open the server table, apply, close, unmount.
struct ServerTable {
    explicit ServerTable(RMTree* tree, const char* name) : tree(tree) {
        tree->mountTree();
        try {
            table = tree->openServerTableI(name, 3, 1);
        } catch (...) {
            // The destructor does not run when the constructor throws, so the mount is undone
            // here.
            tree->unmountTree();
            throw;
        }
    }
    ~ServerTable() {
        // The close and the unmount are guarded separately, so the tree is unmounted even when the
        // close fails.
        try {
            tree->closeTable(table);
        } catch (...) {
        }
        try {
            tree->unmountTree();
        } catch (...) {
        }
    }
    RMTree* tree;
    RMBaseTable* table = nullptr;
};
}  // namespace

template <typename Call>
void RMCachedTable::writeThrough(const char* call, Call apply) {
    if (pItsCData->itsTransactionFlag != 0 || pItsCData->itsSyncMode != 0) {
        pItsCData->itsModified = 1;
        return;
    }
    try {
        ServerTable server(getTree(), getTableName());
        apply(server.table->getHandle());
    } catch (...) {
        // The copy must never be ahead of the server table.
        invalidateCache(1);
        throw RMOperError("RMCachedTable::writeThrough", __LINE__, kFile, call, 0);
    }
}

// Changes the copy and then the server table, keeping the monitors in step as the base does. They
// are evaluated last, when both writes are through, so a refused change is never reported.
void RMCachedTable::setFieldsByKey(qv_value_t key, qv_data_type_t keyType, char** names,
                                   qv_value_t** values, qv_data_type_t* types, unsigned int count) {
    Id(1, 544);
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    if (getHandle() == 0) reloadCache();
    const int check =
        getDataPtr()->itsCMNumSet > 0 ? checkChangeByKey(key, keyType, names, count) : 0;
    // Dropped before the write, so an index over a column being set cannot outlast its old values,
    // whatever the outcome.
    dropTextIndex(names, count);
    try {
        rawSetByKey(getHandle(), key, keyType, names, values, types, count);
        writeThrough("sr_set_fields_by_key", [&](sr_opaque_handle_t h) {
            rawSetByKey(h, key, keyType, names, values, types, count);
        });
    } catch (...) {
        evaluateChange(nullptr, 0);
        throw;
    }
    if (check == 1) evaluateChange(values, count);
    Id(1, 546);
}

void RMCachedTable::setFieldsByIndex(unsigned int row, char** names, qv_value_t** values,
                                     qv_data_type_t* types, unsigned int count) {
    Id(1, 547);
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    if (getHandle() == 0) reloadCache();
    RMBaseTableData* d = getDataPtr();
    {
        // The key's position and type come from the column definitions, and both are needed below
        // to turn the row number into a key.
        MutexHold m(&d->itsMutex);
        if (d->pItsMetadata == nullptr || d->pItsMetadata->pub.column_definitions == nullptr)
            loadMetadata(1);
    }
    const int check = d->itsCMNumSet > 0 ? checkChangeByIndex(row, names, count) : 0;
    dropTextIndex(names, count);
    // Filled with an allocated value when the key is of a pointer type, so it is freed on both
    // ways out. haveKey keeps the failing path from freeing it before it was read.
    qv_value_t key{};
    bool haveKey = false;
    try {
        // The server row is found by its key: the copy's row index need
        // not be the server's (another process may have inserted rows).
        char* keyName = d->pItsMetadata->cols[d->itsKeyCol].name;
        qv_value_t* kp = &key;
        // Read before the row is written, so the server row is looked up by the key it still has
        // even if the key column is among those set.
        const int rc = sr_get_fields_by_index(getHandle(), int(row), &keyName, &kp, 1);
        if (rc != 0)
            throw RMOperError("RMCachedTable::setFieldsByIndex", __LINE__, kFile,
                              "sr_get_fields_by_index", rc);
        haveKey = true;
        rawSetByIndex(getHandle(), row, names, values, types, count);
        writeThrough("sr_set_fields_by_key", [&](sr_opaque_handle_t h) {
            rawSetByKey(h, key, d->itsKeyType, names, values, types, count);
        });
    } catch (...) {
        if (haveKey) FreeFetched(d->itsKeyType, key);
        evaluateChange(nullptr, 0);
        throw;
    }
    FreeFetched(d->itsKeyType, key);
    if (check == 1) evaluateChange(values, count);
    Id(1, 549);
}

void RMCachedTable::addRow(char** names, qv_value_t** values, qv_data_type_t* types,
                           unsigned int count) {
    Id(1, 550);
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    if (getHandle() == 0) reloadCache();
    try {
        rawAddRow(getHandle(), names, values, types, count);
    } catch (...) {
        // After a failed add the indexes are dropped; they are rebuilt from the copy when next
        // asked for.
        dropTextIndex();
        throw;
    }
    // Runs before the write to the server and needs the row to be in the copy already, as it reads
    // from it. If the server write then fails, the copy is dropped and its indexes with it.
    indexAddedRow(names, values, count);
    writeThrough("sr_add_row",
                 [&](sr_opaque_handle_t h) { rawAddRow(h, names, values, types, count); });
    if (getDataPtr()->itsCMNumAdd > 0) evaluateAdd(names, values, count);
    Id(1, 552);
}

void RMCachedTable::deleteExpanded(const char* text) {
    Id(1, 553);
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    if (getHandle() == 0) reloadCache();
    // The selection does not tell which rows will go, so the indexes are dropped whole.
    // deleteCommittedRows takes the finer way and removes them row by row.
    dropTextIndex();
    rawDelete(getHandle(), text);
    writeThrough("sr_delete_rows", [&](sr_opaque_handle_t h) { rawDelete(h, text); });
    Id(1, 555);
}

// Closes the copy, so that the next use loads it again. With force 1 this always happens;
// otherwise only for a modified copy outside sync mode, whose unsaved changes are thereby
// discarded. A failed close is traced and the handle is forgotten all the same.
void RMCachedTable::invalidateCache(unsigned int force) {
    Id(1, 538);
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    if (force == 1 || (pItsCData->itsModified && pItsCData->itsSyncMode == 0)) {
        if (getHandle() != 0) {
            const int rc = sr_close_table(getHandle());
            if (rc != 0 && pRmfTrace) pRmfTrace->recordInt32(kRmfErrors, 1, 1, rc);
        }
        setHandle(0);
        dropTextIndex();
        pItsCData->itsModified = 0;
    }
    Id(1, 540);
}

// Brings the copy up to date with a row already committed to the server table, which saves a full
// reload. If that cannot be done exactly, the copy is dropped.
void RMCachedTable::addCommittedRow(char** names, qv_value_t** values, qv_data_type_t* types,
                                    unsigned int count) {
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    if (getHandle() == 0) return;  // the next use loads the server's rows, this one among them
    bool same = holdsServersRows();
    // A row already there (the copy was loaded after the commit) is refused
    // by its key.
    if (same) same = sr_add_row(getHandle(), names, values, types, count) == 0;
    if (same)
        indexAddedRow(names, values, count);
    else
        invalidateCache(1);
}

// A copy of only some rows, or one holding changes of its own, is not the
// server's rows as they were before a commit: it is loaded again instead.
bool RMCachedTable::holdsServersRows() const {
    return pItsCData->pItsSelectString == nullptr && !pItsCData->itsModified &&
           pItsCData->itsTransactionFlag == 0 && pItsCData->itsSyncMode == 0;
}

void RMCachedTable::setCommittedFields(qv_value_t key, qv_data_type_t keyType, char** names,
                                       qv_value_t** values, qv_data_type_t* types,
                                       unsigned int count) {
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    if (getHandle() == 0) return;
    // A set of the indexed text column may change the names it counts.
    dropTextIndex(names, count, true);
    // A copy loaded after the commit already holds the values: set again,
    // they stay.  A column the copy lacks, or a key it does not hold, is
    // not the server's rows: the copy goes.
    bool same = holdsServersRows();
    if (same)
        same = sr_set_fields_by_key(getHandle(), key, keyType, names, values, types, count) == 0;
    if (same)
        indexChangedRow(key, keyType, names, count);
    else
        invalidateCache(1);
}

// Takes rows already deleted from the server table out of the copy. Their names and handles are
// collected from a selection first, because after the delete there is nothing left to read them
// from. Without a selection text the copy is dropped instead.
void RMCachedTable::deleteCommittedRows(const char* selection) {
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    if (getHandle() == 0) return;
    bool same = selection != nullptr && holdsServersRows();
    std::string text = selection ? selection : "";
    {
        // The indexes forget the rows that go: their names and handles, read
        // from one selection of them.
        std::lock_guard<std::mutex> g(pItsCData->indexMutex);
        const bool names = same && pItsCData->indexValid;
        bool handles = same && pItsCData->handleIndexValid;
        std::vector<char*> col;
        // When both indexes are in use the text column comes first and the handle column last, so
        // col[0] and col.back() find them below, also when there is just one.
        if (names) col.push_back(pItsCData->indexColumn.data());
        if (handles) col.push_back(const_cast<char*>(kRowHandle));
        sr_opaque_handle_t gone = 0;
        sr_table_metadata_t* md = nullptr;
        bool taken =
            !col.empty() &&
            sr_select(getHandle(), col.data(), uint32_t(col.size()), &gone, text.data()) == 0 &&
            sr_get_table_metadata(gone, 0, &md) == 0;
        for (uint32_t r = 0; taken && r < md->number_of_rows; ++r) {
            if (names) {
                qv_value_t v{};
                same = sr_get_field_by_index(gone, int(r), col[0], &v) == 0;
                auto it =
                    same && v.ptr_char ? pItsCData->index.find(v.ptr_char) : pItsCData->index.end();
                // Lowers the count for this row's text and erases it at zero: a text held by 2
                // rows goes to 1 when one of them goes, and disappears with the second.
                if (it != pItsCData->index.end() && --it->second == 0) pItsCData->index.erase(it);
                free(v.ptr_char);
                // A text that cannot be read leaves the counts half adjusted. The flag is now
                // false, so the copy and both indexes are dropped at the end.
                if (!same) break;
            }
            if (handles) {
                qv_value_t v{};
                handles = sr_get_field_by_index(gone, int(r), col.back(), &v) == 0;
                if (handles) UnindexRow(pItsCData, HandleBytes(v.ptr_rsrc_handle));
                free(v.ptr_rsrc_handle);
            }
        }
        // The rows could not be selected. The text counts would now be wrong, so the copy has to
        // go; if only the handle index was in use, dropping that index is enough and the delete
        // can go on.
        if (!col.empty() && !taken) same = same && !names;
        if (pItsCData->handleIndexValid && (!taken || !handles)) DropHandleIndex(pItsCData);
        if (md != nullptr) sr_free_table_metadata(md);
        if (gone != 0) sr_close_table(gone);
    }
    // Rows already gone (the copy was loaded after the commit) delete
    // nothing, which is as good.
    if (same) same = sr_delete_rows(getHandle(), text.data()) == 0;
    // Outside the block above on purpose: invalidateCache ends in dropTextIndex, which locks
    // indexMutex again, and a std::mutex must not be locked twice by one thread.
    if (!same) invalidateCache(1);
}

void RMCachedTable::dropTextIndex() {
    std::lock_guard<std::mutex> g(pItsCData->indexMutex);
    pItsCData->indexValid = false;
    pItsCData->index.clear();
    DropHandleIndex(pItsCData);
}

// Drops just the indexes that a set of these columns could make stale. The handle index depends on
// two columns, the indexed one and the ResourceHandle that identifies its rows; keepHandles is for
// a caller that updates it itself.
void RMCachedTable::dropTextIndex(char** names, unsigned int count, bool keepHandles) {
    RMCachedTableData* c = pItsCData;
    std::lock_guard<std::mutex> g(c->indexMutex);
    for (unsigned i = 0; i < count; ++i) {
        if (names[i] == nullptr) continue;
        if (c->indexValid && c->indexColumn == names[i]) {
            c->indexValid = false;
            c->index.clear();
        }
        if (!keepHandles && c->handleIndexValid &&
            (c->handleColumn == names[i] || std::strcmp(names[i], kRowHandle) == 0))
            DropHandleIndex(c);
    }
}

// Adds one row to whichever indexes are valid. A row whose ResourceHandle was not given, or which
// cannot be read back, could not be found again later, so the handle index is dropped instead of
// being left incomplete.
void RMCachedTable::indexAddedRow(char** names, qv_value_t** values, unsigned int count) {
    RMCachedTableData* c = pItsCData;
    std::lock_guard<std::mutex> g(c->indexMutex);
    std::string row;
    for (unsigned i = 0; i < count; ++i) {
        if (names[i] == nullptr || values[i] == nullptr) continue;
        if (c->indexValid && c->indexColumn == names[i] && values[i]->ptr_char != nullptr)
            ++c->index[values[i]->ptr_char];
        if (std::strcmp(names[i], kRowHandle) == 0) row = HandleBytes(values[i]->ptr_rsrc_handle);
    }
    // The row's value as the copy took it (given, or the column's default).
    std::string value;
    if (c->handleIndexValid) {
        if (!row.empty() && ReadHandle(getHandle(), row, c->handleColumn.c_str(), value))
            IndexRow(c, row, value);
        else
            DropHandleIndex(c);
    }
}

// A committed change of the row with this key: the handle index follows
// the row's new value.
void RMCachedTable::indexChangedRow(qv_value_t key, qv_data_type_t keyType, char** names,
                                    unsigned int count) {
    RMCachedTableData* c = pItsCData;
    std::lock_guard<std::mutex> g(c->indexMutex);
    if (!c->handleIndexValid) return;
    bool touched = false;
    for (unsigned i = 0; i < count; ++i)
        touched = touched || (names[i] != nullptr && c->handleColumn == names[i]);
    // The row's indexed value was not among the columns set, so its entry still holds.
    if (!touched) return;
    const std::string row = keyType == QV_RSRC_HANDLE_PTR ? HandleBytes(key.ptr_rsrc_handle) : "";
    std::string value;
    // Removes the row from its old list before its new value is read. If the read fails the whole
    // index is dropped, so the row is never simply absent from a valid index.
    UnindexRow(c, row);
    if (row.empty() || !ReadHandle(getHandle(), row, c->handleColumn.c_str(), value))
        DropHandleIndex(c);
    else
        IndexRow(c, row, value);
}

// Returns the ResourceHandles of the rows whose column holds this value; a null value finds the
// rows that have none. The first call for a column scans the whole copy, and later ones are a map
// lookup until the index is dropped. One column is indexed at a time, so switching between two
// columns scans on each switch.
std::vector<qv_resource_handle_t> RMCachedTable::rowsWithHandle(const char* column,
                                                                const qv_resource_handle_t* value) {
    TableLock l(this, RM_LOCK_SHARED);
    if (getHandle() == 0) reloadCache();
    RMCachedTableData* c = pItsCData;
    // Taken after the reload, which needs this mutex itself. Readers share the table lock, so the
    // mutex is what keeps two of them from building the index at once.
    std::lock_guard<std::mutex> g(c->indexMutex);
    if (!c->handleIndexValid || c->handleColumn != column) {
        DropHandleIndex(c);
        c->handleColumn = column;
        const uint32_t rows = CopyRows(getHandle(), "RMCachedTable::rowsWithHandle");
        char* names[] = {const_cast<char*>(kRowHandle), const_cast<char*>(column)};
        for (uint32_t r = 0; r < rows; ++r) {
            qv_value_t rh{}, v{};
            qv_value_t* outs[] = {&rh, &v};
            const int rc = sr_get_fields_by_index(getHandle(), int(r), names, outs, 2);
            if (rc != 0) {
                DropHandleIndex(c);
                throw RMOperError("RMCachedTable::rowsWithHandle", __LINE__, kFile,
                                  "sr_get_fields_by_index", rc);
            }
            IndexRow(c, HandleBytes(rh.ptr_rsrc_handle), HandleBytes(v.ptr_rsrc_handle));
            free(rh.ptr_rsrc_handle);
            free(v.ptr_rsrc_handle);
        }
        // Set once all the rows are in. A scan that fails part way leaves it false, and the next
        // call starts over.
        c->handleIndexValid = true;
    }
    std::vector<qv_resource_handle_t> out;
    auto it = c->byHandle.find(HandleBytes(value));
    if (it == c->byHandle.end()) return out;
    for (const std::string& row : it->second) {
        qv_resource_handle_t h;
        // The string holds the handle's raw bytes without its type or alignment, so they are
        // copied out, not read through a cast pointer.
        std::memcpy(&h, row.data(), sizeof h);
        out.push_back(h);
    }
    return out;
}

// Counts the rows whose column equals this text. Texts a, b, a give the counts 2 and 1, so asking
// for "a" returns 2 and for "c" returns 0. Rows with a null text are not counted. The index is
// built on the first call and kept until a change drops it.
unsigned int RMCachedTable::countRowsWithText(const char* column, const char* text) {
    TableLock l(this, RM_LOCK_SHARED);
    if (getHandle() == 0) reloadCache();
    RMCachedTableData* c = pItsCData;
    std::lock_guard<std::mutex> g(c->indexMutex);
    if (!c->indexValid || c->indexColumn != column) {
        c->index.clear();
        c->indexColumn = column;
        const uint32_t rows = CopyRows(getHandle(), "RMCachedTable::countRowsWithText");
        for (uint32_t r = 0; r < rows; ++r) {
            qv_value_t v{};
            const int rc =
                sr_get_field_by_index(getHandle(), int(r), const_cast<char*>(column), &v);
            if (rc != 0) {
                c->index.clear();
                throw RMOperError("RMCachedTable::countRowsWithText", __LINE__, kFile,
                                  "sr_get_field_by_index", rc);
            }
            if (v.ptr_char != nullptr) ++c->index[v.ptr_char];
            free(v.ptr_char);
        }
        c->indexValid = true;
    }
    auto it = c->index.find(text);
    return it == c->index.end() ? 0 : it->second;
}

// Mode 1 keeps changes in the copy until sync; mode 0 writes them through. Values above 1, and the
// mode already set, are ignored. On leaving mode 1, pending changes are written first, and if that
// throws the mode and the modified mark stay as they were.
void RMCachedTable::setSyncMode(unsigned int mode) {
    if (mode > 1 || mode == pItsCData->itsSyncMode) return;
    if (pItsCData->itsSyncMode == 1 && pItsCData->itsModified) sync();
    pItsCData->itsSyncMode = mode;
    pItsCData->itsModified = 0;
}

unsigned int RMCachedTable::getSyncMode() { return pItsCData->itsSyncMode; }
int RMCachedTable::isModified() { return int(pItsCData->itsModified); }

// Writes the changes held in the copy to the server table. Nothing happens when the copy is
// unmodified or not loaded. The modified mark is cleared at the very end, so after a failure a
// later call tries again.
void RMCachedTable::sync() {
    TableLock l(this, RM_LOCK_EXCLUSIVE);
    if (!pItsCData->itsModified || getHandle() == 0) return;
    RMTree* tree = getTree();
    tree->mountTree();
    sr_opaque_handle_t merged = 0;
    try {
        const char* sel = pItsCData->pItsSelectString;
        std::string full = getFullPath();
        // Without a selection the copy stands for the whole table and can replace it directly.
        if (sel == nullptr) {
            const int rc = sr_copy_table(getHandle(), full.data(), 1);
            if (rc != 0)
                throw RMOperError("RMCachedTable::sync", __LINE__, kFile, "sr_copy_table", rc);
        } else {
            // Only the rows the selection covers are the copy's: the
            // server's other rows are kept, and the whole result replaces
            // the server table in one write.
            ServerTable server(tree, getTableName());
            // The parentheses make the negation cover the whole selection: for "a || b" it is !(a
            // || b), where a bare ! would apply to a alone.
            std::string others = std::string("!(") + sel + ")";
            int rc = sr_select(server.table->getHandle(), nullptr, 0, &merged, others.data());
            if (rc != 0) throw RMOperError("RMCachedTable::sync", __LINE__, kFile, "sr_select", rc);
            RMTableMetadata* meta = getMetadata(1);
            std::vector<char*> names;
            std::vector<qv_data_type_t> types;
            for (int c = 0; c < meta->number_columns; ++c) {
                // System columns are left out of the rows added to the merged table.
                if (meta->column_definitions[c].qualifier == SR_SYSTEM) continue;
                names.push_back(meta->column_definitions[c].name);
                types.push_back(meta->column_definitions[c].type);
            }
            std::vector<qv_value_t> values(names.size());
            std::vector<qv_value_t*> ptrs(names.size());
            for (size_t i = 0; i < values.size(); ++i) ptrs[i] = &values[i];
            try {
                for (int r = 0; r < meta->number_of_rows; ++r) {
                    rc = sr_get_fields_by_index(getHandle(), r, names.data(), ptrs.data(),
                                                unsigned(names.size()));
                    if (rc == 0)
                        rc = sr_add_row(merged, names.data(), ptrs.data(), types.data(),
                                        unsigned(names.size()));
                    // Frees this row's values before the result is tested, so that a failed add
                    // does not leak them and the next row starts with empty slots.
                    for (size_t i = 0; i < values.size(); ++i) FreeFetched(types[i], values[i]);
                    if (rc != 0)
                        throw RMOperError("RMCachedTable::sync", __LINE__, kFile, "sr_add_row", rc);
                }
            } catch (...) {
                freeMetadata(meta);
                throw;
            }
            freeMetadata(meta);
            // The one write to the server table. Up to here the rows were gathered in a table
            // apart, so an earlier failure leaves the stored rows untouched.
            rc = sr_copy_table(merged, full.data(), 1);
            if (rc != 0)
                throw RMOperError("RMCachedTable::sync", __LINE__, kFile, "sr_copy_table", rc);
        }
    } catch (...) {
        if (merged != 0) sr_close_table(merged);
        tree->unmountTree();
        throw;
    }
    if (merged != 0) sr_close_table(merged);
    tree->unmountTree();
    pItsCData->itsModified = 0;
}

// Starts with the mark cleared, so that from here on it tells whether this transaction changed the
// copy. While the flag is set, writeThrough leaves the server table alone.
void RMCachedTable::begin() {
    pItsCData->itsModified = 0;
    pItsCData->itsTransactionFlag = 1;
}
// Clears the two marks and keeps the copy as it stands. Nothing is written to the server table
// here.
void RMCachedTable::commit() {
    pItsCData->itsTransactionFlag = 0;
    pItsCData->itsModified = 0;
}
// Drops a copy changed during the transaction, so the next use loads the stored rows. An
// unmodified copy is kept, and so is one in sync mode, because the call does not force.
void RMCachedTable::cancel() {
    invalidateCache(0);
    pItsCData->itsTransactionFlag = 0;
}

}  // namespace telk_rmf
