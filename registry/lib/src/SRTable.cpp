/*
 * Wraps table operations in locking and rollback, so that the Implementation methods contain only
 * the work itself. Reads run under a read guard; changes run in a bracket that takes a checkpoint
 * and then commits or rolls back. A thread can keep one bracket open over several calls with
 * beginHeldWrite and endHeldWrite, and the calls in between then take no lock of their own.
 * Overloads with a transaction fill a request for QueueRequest instead. SRLocalTable does the work
 * on its SRTableDat and adds the steps that persistent tables need when several processes use
 * them. SRUnnamedTable carries the result of a select under a counted name.
 */
#include "regengine/SRTable.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <optional>

#include "queue_request.h"
#include "regengine/SRException.h"
#include "regengine/SRTransaction.h"
#include "regengine/sr_codes.h"

namespace {

// Read guard around one Implementation operation; failures reach the caller
// as SRException.
template <class Operation>
auto UnderReadGuard(SRTable* table, Operation operation) {
    // The holder of a held bracket reads what it changed so far.
    if (table->heldByCaller()) return operation();
    // A negative token means that the cheaper latched entry was not possible. SRLocalTable holds
    // nothing in that case, so the full guard below can start from the beginning.
    const int token = table->enterLatchedRead();
    if (token >= 0) {
        // Gives the token back after the return value has been built, and also when the operation
        // throws.
        struct Leave {
            SRTable* table;
            int token;
            ~Leave() { table->leaveLatchedRead(token); }
        } leave{table, token};
        return operation();
    }
    // A lock failure throws here, whereas a code returned by the operation itself passes through
    // unchanged. A getter that returns int can therefore also throw, for example
    // SR_TABLE_NOT_FOUND for a table marked deleted.
    SRResource::ReadOperation guard(table);
    return operation();
}

// Write bracket: checkpoint, change, then commit on 0 or roll back on any
// other result (an SRException of the change becomes the result).
template <class Operation>
int InWriteBracket(SRTable* resource, Operation operation) {
    int result = SR_OK;
    if (resource->heldByCaller()) {
        try {
            result = operation();
        } catch (const SRException& e) {
            result = e.code();
        }
        // This branch rolls nothing back itself, since earlier changes of the same held bracket
        // are still pending. The code goes to the bracket, and endHeldWrite recovers when
        // heldFailure_ is set.
        if (result != SR_OK) resource->heldChangeFailed(result);
        return result;
    }
    {
        // The bracket closes with the inner block, so result must be declared outside: it has to
        // hold the operation's code by then and is still returned afterwards.
        SRResource::WriteOperationRC bracket(resource, result);
        try {
            result = operation();
        } catch (const SRException& e) {
            result = e.code();
        }
    }
    return result;
}

using OwnedText = std::unique_ptr<char, decltype(&std::free)>;

// A selection template expanded into `out`; a null template stays null (it
// selects every row).
int ExpandSelection(const char* selection, void* arguments, OwnedText& out) {
    if (selection == nullptr) return SR_OK;
    char* text = nullptr;
    const int rc = SRTable::SelectPrintF(&text, selection, arguments);
    // Taken over before rc is looked at, so a text that was allocated by a failing expansion is
    // freed too.
    out.reset(text);
    return rc;
}

const char* TreeName(const SRResource* tree) { return tree ? tree->name().c_str() : ""; }

// Locks of two resources of one kind are taken in the order of their names
// (a table's name is its absolute path), then of their trees' names, so
// that two merges in opposite directions never wait for each other.
bool LockFirst(const SRResource* a, const SRResource* aTree, const SRResource* b,
               const SRResource* bTree) {
    // Merging /a/t into /b/t and merging /b/t into /a/t both lock /a/t first. A table without a
    // tree counts as having the tree name "".
    int order = std::strcmp(a->name().c_str(), b->name().c_str());
    if (order == 0) order = std::strcmp(TreeName(aTree), TreeName(bTree));
    // Two different objects may carry equal names; their addresses then give one fixed order
    // within this process.
    if (order == 0) return a < b;
    return order < 0;
}

}  // namespace

// ---- SRTable ----

SRTable::SRTable(const SRString& name, SRResource* tree, SRRWLock* lock)
    : SRResource(name), tree_(tree), lock_(lock) {}

// The table owns the lock passed to its constructor; the tree is only referred to.
SRTable::~SRTable() { delete lock_; }

int SRTable::lockRead() {
    if (isMarkedDeleted()) return SR_TABLE_NOT_FOUND;
    return lock_->lockRead(1, 0);
}

int SRTable::lockWrite(unsigned char) {
    if (isMarkedDeleted()) return SR_TABLE_NOT_FOUND;
    return lock_->lockWrite(1, 0);
}

// Unlike the lock calls, the unlock calls do not test for deletion: a table marked deleted while
// it is locked must still give the lock back.
int SRTable::unlockRead() { return lock_->unlockRead(); }
int SRTable::unlockWrite() { return lock_->unlockWrite(); }

int SRTable::beginHeldWrite() {
    // A begin inside the caller's own held bracket is refused, since there is only one set of held
    // fields. A table that cannot roll back is refused as well, because endHeldWrite may have to
    // undo several changes together.
    if (heldByCaller() || !rollsBack()) return SR_INTERNAL;
    int rc = lockWrite(0);
    if (rc != SR_OK) return rc;
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    rc = checkpoint();
    if (rc != SR_OK) {
        // The bracket never opened, so the caller must not call endHeldWrite; the lock and the
        // cancel state are restored here.
        unlockWrite();
        pthread_setcancelstate(cancelState, nullptr);
        return rc;
    }
    heldCancelState_ = cancelState;
    heldFailure_ = 0;
    holder_ = pthread_self();
    // Stored last: a thread that reads held_ as true with acquire order also sees the holder_
    // written before it.
    held_.store(true, std::memory_order_release);
    return SR_OK;
}

int SRTable::endHeldWrite(bool commit) {
    if (!heldByCaller()) return SR_INTERNAL;
    // Cleared while the write lock is still held. After unlockWrite another thread may begin its
    // own bracket, and a late store would wipe out that thread's flag.
    held_.store(false, std::memory_order_release);
    const int failure = heldFailure_;
    // A recorded failure outranks the caller's wish: with commit true and heldFailure_ set,
    // everything since the checkpoint is rolled back. recoverIntact is used only when no change
    // was recorded as failed and the caller does not want to commit.
    int rc = failure != SR_OK ? recover() : commit ? synchronize() : recoverIntact();
    const int unlocked = unlockWrite();
    pthread_setcancelstate(heldCancelState_, nullptr);
    // An error of the rollback or commit is reported first, then the recorded failure, and an
    // unlock error only when both are SR_OK. A successful rollback after a failed change thus
    // still returns that change's code.
    if (rc == SR_OK) rc = failure;
    return rc == SR_OK ? unlocked : rc;
}

// The changing calls below share this shape: the table class supplies the Implementation method,
// and the bracket decides from its result whether the change stays. An Implementation method must
// therefore return a code other than SR_OK, or throw SRException, whenever its change is not to be
// kept.
int SRTable::addRow(char** names, qv_value_t** values, unsigned count, qv_data_type_t* types) {
    return InWriteBracket(this, [&] { return addRowImplementation(names, values, count, types); });
}

int SRTable::setColumnDefaultValue(const SRString& column, const qv_value_t& value,
                                   qv_data_type_t type) {
    return InWriteBracket(this,
                          [&] { return setColumnDefaultValueImplementation(column, value, type); });
}

int SRTable::changeColumnName(const SRString& oldName, const SRString& newName) {
    return InWriteBracket(this, [&] { return changeColumnNameImplementation(oldName, newName); });
}

int SRTable::addColumns(sr_column_struct_t* columns, unsigned count) {
    return InWriteBracket(this, [&] { return addColumnsImplementation(columns, count); });
}

int SRTable::deleteColumns(char** names, unsigned count) {
    return InWriteBracket(this, [&] { return deleteColumnsImplementation(names, count); });
}

int SRTable::getTableMetadata(int withColumns, sr_table_metadata_t** metadata) {
    return UnderReadGuard(this,
                          [&] { return getTableMetadataImplementation(withColumns, metadata); });
}

int SRTable::getFieldByKey(const qv_value_t& key, const SRString& column, qv_value_t* output,
                           qv_data_type_t keyType) {
    return UnderReadGuard(
        this, [&] { return getFieldByKeyImplementation(key, column, output, keyType); });
}

int SRTable::getFieldsByKey(const qv_value_t& key, char** columns, unsigned count,
                            qv_value_t** outputs, qv_data_type_t keyType) {
    return UnderReadGuard(
        this, [&] { return getFieldsByKeyImplementation(key, columns, count, outputs, keyType); });
}

int SRTable::getFieldByIndex(int rowIndex, const SRString& column, qv_value_t* output) {
    return UnderReadGuard(this,
                          [&] { return getFieldByIndexImplementation(rowIndex, column, output); });
}

int SRTable::getFieldsByIndex(int rowIndex, char** columns, unsigned count, qv_value_t** outputs) {
    return UnderReadGuard(
        this, [&] { return getFieldsByIndexImplementation(rowIndex, columns, count, outputs); });
}

int SRTable::setFieldByKey(const qv_value_t& key, const SRString& column, qv_value_t* value,
                           qv_data_type_t keyType, qv_data_type_t valueType) {
    return InWriteBracket(
        this, [&] { return setFieldByKeyImplementation(key, column, value, keyType, valueType); });
}

int SRTable::setFieldsByKey(const qv_value_t& key, char** columns, unsigned count,
                            qv_value_t** values, qv_data_type_t keyType, qv_data_type_t* types) {
    return InWriteBracket(this, [&] {
        return setFieldsByKeyImplementation(key, columns, count, values, keyType, types);
    });
}

int SRTable::setFieldByIndex(int rowIndex, const SRString& column, qv_value_t* value,
                             qv_data_type_t type) {
    return InWriteBracket(
        this, [&] { return setFieldByIndexImplementation(rowIndex, column, value, type); });
}

int SRTable::setFieldsByIndex(int rowIndex, char** columns, unsigned count, qv_value_t** values,
                              qv_data_type_t* types) {
    return InWriteBracket(this, [&] {
        return setFieldsByIndexImplementation(rowIndex, columns, count, values, types);
    });
}

SRReference<SRTable> SRTable::select(char** columns, unsigned count, char* selection, ...) {
    va_list ap;
    va_start(ap, selection);
    // selectVaList reports failure by throwing, so va_end needs a call of its own on that path.
    try {
        // The address of the list travels as void* down to SelectPrintF, which reads the
        // template's parameters from it.
        SRReference<SRTable> result = selectVaList(columns, count, selection, &ap);
        va_end(ap);
        return result;
    } catch (...) {
        va_end(ap);
        throw;
    }
}

SRReference<SRTable> SRTable::selectVaList(char** columns, unsigned count, char* selection,
                                           void* arguments) {
    return UnderReadGuard(
        this, [&] { return selectImplementation(columns, count, selection, arguments); });
}

int SRTable::deleteRows(char* selection, ...) {
    va_list ap;
    va_start(ap, selection);
    const int rc = deleteRowsVaList(selection, &ap);
    va_end(ap);
    return rc;
}

int SRTable::deleteRowsVaList(char* selection, void* arguments) {
    OwnedText text(nullptr, &std::free);
    // Expanded before the bracket opens, so a template that fails returns its code without a lock
    // or a checkpoint.
    const int rc = ExpandSelection(selection, arguments, text);
    if (rc != SR_OK) return rc;
    return InWriteBracket(this, [&] { return deleteRowsImplementation(text.get()); });
}

int SRTable::mergeTable(SRReference<SRTable> target) {
    SRTable* into = target.get();
    // An empty reference or a target without table data to merge into is refused before any lock
    // is taken.
    if (into == nullptr || into->mergeTarget() == nullptr) return SR_TABLE_NOT_FOUND;
    if (into == this) {
        // Every row and column is already there: only the write bracket, so
        // the table does not wait for its own read lock.
        return InWriteBracket(this, [&] { return mergeTableImplementation(into->mergeTarget()); });
    }
    int result = SR_OK;
    {
        // Registry, tree, tables: trees first, each once, by name.
        SRResource* firstTree = tree_;
        SRResource* secondTree = into->tree_;
        // One tree shared by both tables, or no tree at all, leaves a single entry to lock.
        // Otherwise the smaller name goes first: /r/b and /r/a are swapped, so a merge the other
        // way round arrives at the same order. If only the target has a tree, the swap moves it
        // into firstTree.
        if (firstTree == secondTree) {
            secondTree = nullptr;
        } else if (firstTree != nullptr && secondTree != nullptr &&
                   std::strcmp(firstTree->name().c_str(), secondTree->name().c_str()) > 0) {
            std::swap(firstTree, secondTree);
        } else if (firstTree == nullptr) {
            std::swap(firstTree, secondTree);
        }
        // Declared empty so that the order of locking can be chosen at run time while the order of
        // release stays fixed. Locals are destroyed in reverse, so even when an exception leaves
        // this block, the target's bracket closes first, then the source, then the trees.
        std::optional<ReadOperation> treeGuard1, treeGuard2, sourceGuard;
        std::optional<WriteOperationRC> targetBracket;
        if (firstTree != nullptr) treeGuard1.emplace(firstTree);
        if (secondTree != nullptr) treeGuard2.emplace(secondTree);
        // Only the order of the two steps depends on the names. The roles do not: this table is
        // locked for reading, the target for writing.
        if (LockFirst(this, tree_, into, into->tree_)) {
            sourceGuard.emplace(this);
            targetBracket.emplace(into, result);
        } else {
            targetBracket.emplace(into, result);
            sourceGuard.emplace(this);
        }
        try {
            // An SRException is turned into a code here, so that the bracket finds it in result
            // and closes in the normal way rather than during unwinding.
            result = mergeTableImplementation(into->mergeTarget());
        } catch (const SRException& e) {
            result = e.code();
        }
        // Leaving: the target is committed or rolled back before the
        // source's read lock and the trees' go.
        targetBracket.reset();
    }
    return result;
}

// Transaction forms.

int SRTable::addRow(SRReference<SRTransaction> t, char** names, qv_value_t** values, unsigned count,
                    qv_data_type_t* types) {
    // Opens no bracket: the lambda only puts the caller's pointers into the request, and no row
    // data is copied in this step. The return value is that of QueueRequest. The other transaction
    // forms work the same way.
    return QueueRequest(t, this, SR_OP_ADD_ROW, [&](SRTransaction::Request& r) {
        r.names = names;
        r.values = values;
        r.count = count;
        r.types = types;
    });
}

int SRTable::setColumnDefaultValue(SRReference<SRTransaction> t, const SRString& column,
                                   const qv_value_t& value, qv_data_type_t type) {
    return QueueRequest(t, this, SR_OP_SET_COLUMN_DEFAULT, [&](SRTransaction::Request& r) {
        // The request's value field is a non-const pointer because setFieldByKey and
        // setFieldByIndex fill it as well; the cast lets the const default value use the same
        // field.
        r.value = const_cast<qv_value_t*>(&value);
        r.column = column;
        r.valueType = type;
    });
}

int SRTable::changeColumnName(SRReference<SRTransaction> t, const SRString& oldName,
                              const SRString& newName) {
    return QueueRequest(t, this, SR_OP_CHANGE_COLUMN_NAME, [&](SRTransaction::Request& r) {
        // The old name goes into column, the field that other requests use for the column they act
        // on; newColumn is filled only for a rename.
        r.column = oldName;
        r.newColumn = newName;
    });
}

int SRTable::addColumns(SRReference<SRTransaction> t, sr_column_struct_t* columns, unsigned count) {
    return QueueRequest(t, this, SR_OP_ADD_COLUMNS, [&](SRTransaction::Request& r) {
        r.columns = columns;
        r.count = count;
    });
}

int SRTable::deleteColumns(SRReference<SRTransaction> t, char** names, unsigned count) {
    return QueueRequest(t, this, SR_OP_DELETE_COLUMNS, [&](SRTransaction::Request& r) {
        r.names = names;
        r.count = count;
    });
}

int SRTable::setFieldByKey(SRReference<SRTransaction> t, const qv_value_t& key,
                           const SRString& column, qv_value_t* value, qv_data_type_t keyType,
                           qv_data_type_t valueType) {
    return QueueRequest(t, this, SR_OP_SET_FIELD_BY_KEY, [&](SRTransaction::Request& r) {
        r.key = &key;
        r.value = value;
        r.column = column;
        r.keyType = keyType;
        r.valueType = valueType;
    });
}

int SRTable::setFieldsByKey(SRReference<SRTransaction> t, const qv_value_t& key, char** columns,
                            unsigned count, qv_value_t** values, qv_data_type_t keyType,
                            qv_data_type_t* types) {
    return QueueRequest(t, this, SR_OP_SET_FIELDS_BY_KEY, [&](SRTransaction::Request& r) {
        r.key = &key;
        // names carries the column names here, as it does for deleteColumns. The one count applies
        // to names and values alike, so both arrays need that many entries.
        r.names = columns;
        r.count = count;
        r.values = values;
        r.keyType = keyType;
        r.types = types;
    });
}

int SRTable::setFieldByIndex(SRReference<SRTransaction> t, int rowIndex, const SRString& column,
                             qv_value_t* value, qv_data_type_t type) {
    return QueueRequest(t, this, SR_OP_SET_FIELD_BY_INDEX, [&](SRTransaction::Request& r) {
        // Stored as given; the range of the index is not checked at this point.
        r.rowIndex = rowIndex;
        r.column = column;
        r.value = value;
        r.valueType = type;
    });
}

int SRTable::setFieldsByIndex(SRReference<SRTransaction> t, int rowIndex, char** columns,
                              unsigned count, qv_value_t** values, qv_data_type_t* types) {
    return QueueRequest(t, this, SR_OP_SET_FIELDS_BY_INDEX, [&](SRTransaction::Request& r) {
        r.rowIndex = rowIndex;
        r.names = columns;
        r.count = count;
        r.values = values;
        r.types = types;
    });
}

int SRTable::deleteRows(SRReference<SRTransaction> t, char* selection, ...) {
    va_list ap;
    va_start(ap, selection);
    const int rc = deleteRowsVaList(t, selection, &ap);
    va_end(ap);
    return rc;
}

// The commit has no argument list to read the template's parameters from:
// the template is expanded now and the request keeps the finished text.
int SRTable::deleteRowsVaList(SRReference<SRTransaction> t, char* selection, void* arguments) {
    OwnedText text(nullptr, &std::free);
    const int rc = ExpandSelection(selection, arguments, text);
    if (rc != SR_OK) return rc;
    // release() hands the malloc'ed text to the request. It runs inside the callback, so if
    // QueueRequest returns without calling it, text still owns the memory and frees it.
    return QueueRequest(t, this, SR_OP_DELETE_ROWS,
                        [&](SRTransaction::Request& r) { r.selection = text.release(); });
}

int SRTable::mergeTable(SRReference<SRTransaction> t, SRReference<SRTable> target) {
    // The request stores an SRReference of its own rather than a bare pointer to the target.
    return QueueRequest(t, this, SR_OP_MERGE_TABLE,
                        [&](SRTransaction::Request& r) { r.table = target; });
}

void SRTable::FreeTableMetadata(sr_table_metadata_t* metadata) {
    // The metadata came from SRTableDat::getTableMetadata, so the same class also takes it apart.
    SRTableDat::FreeTableMetadata(metadata);
}

// Matches the new char[] in SRLocalTable::flatten; free or a plain delete would not.
void SRTable::deleteFlattenBuffer(char* buffer) { delete[] buffer; }

// ---- SRLocalTable ----

SRLocalTable::SRLocalTable(const SRString& name, SRResource* tree, SRTableDat* tableData,
                           char* lockFilePath)
    : SRTable(name, tree, new SRRWLock(lockFilePath, false)), tableData_(tableData) {}

// The table data goes first; the base destructor then deletes the lock.
SRLocalTable::~SRLocalTable() { delete tableData_; }

// A persistent table whose key is gone was deleted (perhaps by another
// process, perhaps to be created anew under other files): 400, and the
// object is marked deleted so that no later call reads the old maps.
int SRLocalTable::goneOr(int rc) {
    // Only these two codes can be a sign of removed files. Any other code, SR_OK included, returns
    // at once without the cost of a stat.
    if ((rc != SR_FILE_OPEN && rc != SR_LOCK_FILE) || tableData_ == nullptr) return rc;
    if (tableData_->getStorage() != SR_PERSISTENT) return rc;
    struct stat st;
    const SRString key = tableData_->getPath() + ".key";
    // Only ENOENT shows that the key file is gone. For a table at /r/t the file is /r/t.key; if it
    // exists, or stat fails for another reason such as EACCES, the original code stands.
    if (::stat(key.c_str(), &st) == 0 || errno != ENOENT) return rc;
    // The qualified call sets the mark of this object only; the override in this class would mark
    // tableData_ too.
    SRResource::markDeleted();
    return SR_TABLE_NOT_FOUND;
}

// Readers of one table object in this process take turns: the remap of a
// persistent table's files may move the maps under another reader, and a
// conversion handle serves one thread at a time.  They still share the
// table's lock with readers in other processes.
bool SRLocalTable::takesTurns() const {
    // unlockRead asks again in order to decide whether to release readers_, so the answer must not
    // change between a lockRead and its unlockRead. A table that is not persistent and has no
    // conversion handle gives false, and its readers run side by side.
    return tableData_ != nullptr &&
           (tableData_->getStorage() == SR_PERSISTENT || tableData_->fromUtf8Handle() != nullptr ||
            tableData_->toUtf8Handle() != nullptr);
}

int SRLocalTable::lockRead() {
    // The table's lock comes before readers_, here and in enterLatchedRead; taking them in
    // different orders could make two threads wait for each other.
    int rc = goneOr(SRTable::lockRead());
    if (rc != SR_OK) return rc;
    if (!takesTurns()) return SR_OK;
    readers_.lock();
    if (tableData_->getStorage() == SR_PERSISTENT) {
        // Another process may have committed since: map its newest copy.
        // When that meant looking at the files, the lock file may have been
        // removed with them (the table deleted): 400 follows.
        rc = goneOr(tableData_->obtainCurrentMaps());
        // goneOr turns SR_LOCK_FILE into SR_TABLE_NOT_FOUND when the key file is missing as well;
        // otherwise SR_LOCK_FILE itself makes the lock fail.
        if (rc == SR_OK && tableData_->tableMaps()->lookedAtFiles() && lock()->fileRemoved())
            rc = goneOr(SR_LOCK_FILE);
        if (rc != SR_OK) {
            // A caller that gets an error does not call unlockRead, so both locks are released
            // here. The base version is named because the override would unlock readers_ a second
            // time.
            readers_.unlock();
            SRTable::unlockRead();
        }
    }
    return rc;
}

// A persistent table's reader of one operation: the lock among this
// process's threads and the readers' turn as in lockRead, and instead of the
// shared flock a slot of the table's latch while the committed copy is the
// one this object knows (no other process's writer can change it then).
int SRLocalTable::enterLatchedRead() {
    if (tableData_ == nullptr || tableData_->getStorage() != SR_PERSISTENT || isMarkedDeleted())
        return -1;
    if (lock()->lockReadInProcess() != SR_OK) return -1;
    readers_.lock();
    const int slot = tableData_->enterLatchedRead();
    // Slot 0 is a valid slot. On success readers_ and the in-process lock stay held until
    // leaveLatchedRead.
    if (slot >= 0) return slot;
    // Undone completely, because the caller goes on to lockRead, which takes readers_ again on
    // this same thread.
    readers_.unlock();
    lock()->unlockReadInProcess();
    return -1;
}

void SRLocalTable::leaveLatchedRead(int token) {
    // Releases in the reverse order of enterLatchedRead: the slot goes back while readers_ still
    // keeps this process's other readers off tableData_.
    tableData_->leaveLatchedRead(token);
    readers_.unlock();
    lock()->unlockReadInProcess();
}

int SRLocalTable::lockWrite(unsigned char flag) {
    const int rc = goneOr(SRTable::lockWrite(0));
    // Recorded only once the lock is held, so a failed attempt cannot change the flag of the
    // thread that has it.
    if (rc == SR_OK) writeFlag(flag);
    return rc;
}

int SRLocalTable::unlockRead() {
    // A nonzero flag says that the lock was taken by lockWrite, so a caller that ends with
    // unlockRead still releases the write lock. readers_ is left alone, as lockWrite does not take
    // it.
    if (writeFlag() != 0) return unlockWrite();
    if (takesTurns()) readers_.unlock();
    return SRTable::unlockRead();
}

int SRLocalTable::unlockWrite() {
    // Reset before the lock is released: otherwise a later reader could find the old flag in
    // unlockRead and release a write lock it never took.
    writeFlag(0);
    return SRTable::unlockWrite();
}

int SRLocalTable::checkpoint() {
    // The checkpoint may be the step that finds the files gone, so its code goes through goneOr
    // like the lock codes. Without table data it fails, which stops a bracket before any change.
    return tableData_ ? goneOr(tableData_->checkpoint(1, 0)) : SR_TABLE_NOT_FOUND;
}
int SRLocalTable::synchronize() {
    return tableData_ ? tableData_->synchronize() : SR_TABLE_NOT_FOUND;
}
int SRLocalTable::recover() { return tableData_ ? tableData_->recover() : SR_TABLE_NOT_FOUND; }
int SRLocalTable::recoverIntact() {
    return tableData_ ? tableData_->recoverIntact() : SR_TABLE_NOT_FOUND;
}

void SRLocalTable::markDeleted() {
    // This mark makes later lockRead and lockWrite calls refuse the table; the table data gets a
    // mark of its own.
    SRResource::markDeleted();
    if (tableData_ != nullptr) tableData_->markDeleted();
}

int SRLocalTable::dump() {
    // Takes the full read lock rather than the latched entry. A lock failure throws, while missing
    // table data is returned as a code.
    ReadOperation guard(this);
    if (tableData_ == nullptr) return SR_TABLE_NOT_FOUND;
    return tableData_->dump(std::cout);
}

char* SRLocalTable::flatten() {
    if (tableData_ == nullptr) return nullptr;
    // The buffer has exactly the size measured here and no lock is taken, so the caller must keep
    // the table unchanged until Flatten is done. deleteFlattenBuffer releases the result.
    char* buffer = new char[SRTableDat::Sizeof(tableData_)];
    SRTableDat::Flatten(tableData_, buffer);
    return buffer;
}

void SRLocalTable::unflatten(char* image, char* name, unsigned char freeImage) {
    // The image is the caller's to give away: freed also when it cannot be
    // used.
    std::unique_ptr<char[]> owned(freeImage ? image : nullptr);
    // owned applies delete[] on return, so a nonzero freeImage requires an image from new char[],
    // such as flatten makes.
    if (tableData_ != nullptr && image != nullptr) SRTableDat::Unflatten(tableData_, image, name);
}

// The caller's type array is dropped here, as in this class's other Implementation methods that
// receive types. These methods take no lock either: they rely on the bracket or read guard of the
// public call.
int SRLocalTable::addRowImplementation(char** names, qv_value_t** values, unsigned count,
                                       qv_data_type_t*) {
    return tableData_->addRow(names, values, count, 0, 0);
}

int SRLocalTable::setColumnDefaultValueImplementation(const SRString& column,
                                                      const qv_value_t& value, qv_data_type_t) {
    return tableData_->setColumnDefaultValue(column, value);
}

int SRLocalTable::changeColumnNameImplementation(const SRString& oldName, const SRString& newName) {
    return tableData_->changeColumnName(oldName, newName);
}

int SRLocalTable::addColumnsImplementation(sr_column_struct_t* columns, unsigned count) {
    return tableData_->addColumns(columns, count, 1);
}

int SRLocalTable::deleteColumnsImplementation(char** names, unsigned count) {
    return tableData_->deleteColumns(names, count);
}

int SRLocalTable::getTableMetadataImplementation(int withColumns, sr_table_metadata_t** metadata) {
    return tableData_->getTableMetadata(withColumns, metadata);
}

int SRLocalTable::getFieldByKeyImplementation(const qv_value_t& key, const SRString& column,
                                              qv_value_t* output, qv_data_type_t) {
    return tableData_->getFieldByKey(key, column, output);
}

int SRLocalTable::getFieldsByKeyImplementation(const qv_value_t& key, char** columns,
                                               unsigned count, qv_value_t** outputs,
                                               qv_data_type_t) {
    return tableData_->getFieldsByKey(key, columns, count, outputs);
}

int SRLocalTable::getFieldByIndexImplementation(int rowIndex, const SRString& column,
                                                qv_value_t* output) {
    return tableData_->getFieldByIndex(rowIndex, column, output);
}

int SRLocalTable::getFieldsByIndexImplementation(int rowIndex, char** columns, unsigned count,
                                                 qv_value_t** outputs) {
    return tableData_->getFieldsByIndex(rowIndex, columns, count, outputs);
}

int SRLocalTable::setFieldByKeyImplementation(const qv_value_t& key, const SRString& column,
                                              qv_value_t* value, qv_data_type_t, qv_data_type_t) {
    return tableData_->setFieldByKey(key, column, value, 0, 0);
}

int SRLocalTable::setFieldsByKeyImplementation(const qv_value_t& key, char** columns,
                                               unsigned count, qv_value_t** values, qv_data_type_t,
                                               qv_data_type_t*) {
    return tableData_->setFieldsByKey(key, columns, count, values);
}

int SRLocalTable::setFieldByIndexImplementation(int rowIndex, const SRString& column,
                                                qv_value_t* value, qv_data_type_t) {
    return tableData_->setFieldByIndex(rowIndex, column, value, 0, 0);
}

int SRLocalTable::setFieldsByIndexImplementation(int rowIndex, char** columns, unsigned count,
                                                 qv_value_t** values, qv_data_type_t*) {
    return tableData_->setFieldsByIndex(rowIndex, columns, count, values);
}

SRReference<SRTable> SRLocalTable::selectImplementation(char** columns, unsigned count,
                                                        char* selection, void* arguments) {
    if (tableData_ == nullptr) throw SRException(SR_TABLE_NOT_FOUND);
    OwnedText text(nullptr, &std::free);
    int rc = ExpandSelection(selection, arguments, text);
    if (rc != SR_OK) throw SRException(rc);
    SRTableDat* result = nullptr;
    rc = tableData_->select(columns, count, result, text.get());
    if (rc != SR_OK) {
        // A failed select may already have set result, and nothing else owns it yet.
        delete result;
        throw SRException(rc);
    }
    std::unique_ptr<SRTableDat> data(result);
    // data keeps ownership until the new table exists: if its construction throws, for instance
    // while the name is allocated, data deletes the rows. Only after that may release() give them
    // up, since the table's destructor now deletes them.
    SRReference<SRTable> reference(new SRUnnamedTable(tree(), data.get()));
    data.release();
    return reference;
}

int SRLocalTable::deleteRowsImplementation(char* selection) {
    // Receives finished text rather than a template; its parameters were filled in by
    // deleteRowsVaList.
    return tableData_->deleteRows(selection);
}

int SRLocalTable::mergeTableImplementation(SRTableDat* target) {
    // This table is the source. The changes go into target, which the caller's write bracket can
    // roll back.
    return tableData_->mergeTable(target);
}

// ---- SRUnnamedTable ----

unsigned long long SRUnnamedTable::CurrentName = 0;
// Guards CurrentName, which all threads that create result tables share.
SRLock SRUnnamedTable::CurrentNameLock;

// The counted name keeps result tables apart, which also lets LockFirst order two of them by name.
SRUnnamedTable::SRUnnamedTable(SRResource* tree, SRTableDat* tableData)
    : SRLocalTable(GetCurrentName(), tree, tableData, nullptr) {}

SRUnnamedTable::~SRUnnamedTable() = default;

SRString SRUnnamedTable::GetCurrentName() {
    CurrentNameLock.lock();
    // Counted under the lock so that two threads never get the same number: the first table is
    // "1", the next "2". The text is made after the unlock, so a failed allocation cannot leave
    // the lock held.
    const unsigned long long name = ++CurrentName;
    CurrentNameLock.unlock();
    return SRString(name);
}
