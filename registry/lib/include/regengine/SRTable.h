/*
 * Table objects: the named, lockable resource through which every user of
 * the engine reads and changes one table.  SRTable fixes the public
 * operations and the lock and checkpoint discipline around them; the work is
 * done by the virtual *Implementation operations, which SRLocalTable carries
 * out on one SRTableDat.  SRUnnamedTable is the result table of a selection.
 *
 * Every change has a direct form (locks, checkpoints, changes, then commits
 * or rolls back) and a transaction form that only queues a request.
 */
#ifndef REGENGINE_SRTABLE_H
#define REGENGINE_SRTABLE_H

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "qv/fast_mutex.h"
#include "regengine/SRLock.h"
#include "regengine/SRReference.h"
#include "regengine/SRResource.h"
#include "regengine/SRString.h"
#include "regengine/sr_table_dat.h"
#include "regengine/sr_types.h"

class SRTransaction;

class SRTable : public SRResource {
  public:
    // `tree` is the tree that hands the table out, seen as the resource its
    // merges lock (not owned; may be null); `lock` is owned.
    SRTable(const SRString& name, SRResource* tree, SRRWLock* lock);
    ~SRTable() override;
    SRTable(const SRTable&) = delete;
    SRTable& operator=(const SRTable&) = delete;

    int lockRead() override;
    int lockWrite(unsigned char flag) override;
    int unlockRead() override;
    int unlockWrite() override;

    virtual int dump() = 0;
    virtual char* flatten() = 0;
    virtual void unflatten(char* image, char* name, unsigned char freeImage) = 0;
    virtual int addRowImplementation(char** names, qv_value_t** values, unsigned count,
                                     qv_data_type_t* types) = 0;
    virtual int setColumnDefaultValueImplementation(const SRString& column, const qv_value_t& value,
                                                    qv_data_type_t type) = 0;
    virtual int changeColumnNameImplementation(const SRString& oldName,
                                               const SRString& newName) = 0;
    virtual int addColumnsImplementation(sr_column_struct_t* columns, unsigned count) = 0;
    virtual int deleteColumnsImplementation(char** names, unsigned count) = 0;
    virtual int getTableMetadataImplementation(int withColumns, sr_table_metadata_t** metadata) = 0;
    virtual int getFieldByKeyImplementation(const qv_value_t& key, const SRString& column,
                                            qv_value_t* output, qv_data_type_t keyType) = 0;
    virtual int getFieldsByKeyImplementation(const qv_value_t& key, char** columns, unsigned count,
                                             qv_value_t** outputs, qv_data_type_t keyType) = 0;
    virtual int getFieldByIndexImplementation(int rowIndex, const SRString& column,
                                              qv_value_t* output) = 0;
    virtual int getFieldsByIndexImplementation(int rowIndex, char** columns, unsigned count,
                                               qv_value_t** outputs) = 0;
    virtual int setFieldByKeyImplementation(const qv_value_t& key, const SRString& column,
                                            qv_value_t* value, qv_data_type_t keyType,
                                            qv_data_type_t valueType) = 0;
    virtual int setFieldsByKeyImplementation(const qv_value_t& key, char** columns, unsigned count,
                                             qv_value_t** values, qv_data_type_t keyType,
                                             qv_data_type_t* types) = 0;
    virtual int setFieldByIndexImplementation(int rowIndex, const SRString& column,
                                              qv_value_t* value, qv_data_type_t type) = 0;
    virtual int setFieldsByIndexImplementation(int rowIndex, char** columns, unsigned count,
                                               qv_value_t** values, qv_data_type_t* types) = 0;
    // `arguments` points at a va_list positioned at the template's first
    // parameter (null when the caller passes none).
    virtual SRReference<SRTable> selectImplementation(char** columns, unsigned count,
                                                      char* selection, void* arguments) = 0;
    // `selection` here is a finished selection: already expanded, or null
    // for every row.  Templates are expanded by the public forms.
    virtual int deleteRowsImplementation(char* selection) = 0;
    virtual int mergeTableImplementation(SRTableDat* target) = 0;
    // The data a merge writes into (null when there is none).
    virtual SRTableDat* mergeTarget() = 0;

    // Direct forms.
    int addRow(char** names, qv_value_t** values, unsigned count, qv_data_type_t* types);
    int setColumnDefaultValue(const SRString& column, const qv_value_t& value, qv_data_type_t type);
    int changeColumnName(const SRString& oldName, const SRString& newName);
    int addColumns(sr_column_struct_t* columns, unsigned count);
    int deleteColumns(char** names, unsigned count);
    int getTableMetadata(int withColumns, sr_table_metadata_t** metadata);
    int getFieldByKey(const qv_value_t& key, const SRString& column, qv_value_t* output,
                      qv_data_type_t keyType);
    int getFieldsByKey(const qv_value_t& key, char** columns, unsigned count, qv_value_t** outputs,
                       qv_data_type_t keyType);
    int getFieldByIndex(int rowIndex, const SRString& column, qv_value_t* output);
    int getFieldsByIndex(int rowIndex, char** columns, unsigned count, qv_value_t** outputs);
    int setFieldByKey(const qv_value_t& key, const SRString& column, qv_value_t* value,
                      qv_data_type_t keyType, qv_data_type_t valueType);
    int setFieldsByKey(const qv_value_t& key, char** columns, unsigned count, qv_value_t** values,
                       qv_data_type_t keyType, qv_data_type_t* types);
    int setFieldByIndex(int rowIndex, const SRString& column, qv_value_t* value,
                        qv_data_type_t type);
    int setFieldsByIndex(int rowIndex, char** columns, unsigned count, qv_value_t** values,
                         qv_data_type_t* types);
    SRReference<SRTable> select(char** columns, unsigned count, char* selection, ...);
    SRReference<SRTable> selectVaList(char** columns, unsigned count, char* selection,
                                      void* arguments);
    int deleteRows(char* selection, ...);
    int deleteRowsVaList(char* selection, void* arguments);
    int mergeTable(SRReference<SRTable> target);

    // Transaction forms: queue a request and return 0 (or the code of the
    // transaction's lock, or of the template's expansion).
    int addRow(SRReference<SRTransaction> transaction, char** names, qv_value_t** values,
               unsigned count, qv_data_type_t* types);
    int setColumnDefaultValue(SRReference<SRTransaction> transaction, const SRString& column,
                              const qv_value_t& value, qv_data_type_t type);
    int changeColumnName(SRReference<SRTransaction> transaction, const SRString& oldName,
                         const SRString& newName);
    int addColumns(SRReference<SRTransaction> transaction, sr_column_struct_t* columns,
                   unsigned count);
    int deleteColumns(SRReference<SRTransaction> transaction, char** names, unsigned count);
    int setFieldByKey(SRReference<SRTransaction> transaction, const qv_value_t& key,
                      const SRString& column, qv_value_t* value, qv_data_type_t keyType,
                      qv_data_type_t valueType);
    int setFieldsByKey(SRReference<SRTransaction> transaction, const qv_value_t& key,
                       char** columns, unsigned count, qv_value_t** values, qv_data_type_t keyType,
                       qv_data_type_t* types);
    int setFieldByIndex(SRReference<SRTransaction> transaction, int rowIndex,
                        const SRString& column, qv_value_t* value, qv_data_type_t type);
    int setFieldsByIndex(SRReference<SRTransaction> transaction, int rowIndex, char** columns,
                         unsigned count, qv_value_t** values, qv_data_type_t* types);
    int deleteRows(SRReference<SRTransaction> transaction, char* selection, ...);
    int deleteRowsVaList(SRReference<SRTransaction> transaction, char* selection, void* arguments);
    int mergeTable(SRReference<SRTransaction> transaction, SRReference<SRTable> target);

    static void FreeTableMetadata(sr_table_metadata_t* metadata);
    void deleteFlattenBuffer(char* buffer);

    // One write bracket held across several calls of the calling thread:
    // every change and read it makes through this object from
    // beginHeldWrite to endHeldWrite runs inside that bracket, and the
    // changes are committed together (commit set and every change returned
    // 0) or rolled back together (the first failed change's result is
    // returned, or 0 when a roll-back was asked for).  Other threads wait
    // for the table's lock as for any bracket; the holder is not cancelled
    // meanwhile.  Brackets do not nest: a second begin, or an end by a
    // thread that holds none, is -1.  Only a table whose roll-back undoes
    // its changes (one kept in files) holds a bracket: any other is -1.
    int beginHeldWrite();
    int endHeldWrite(bool commit);
    // Whether a roll-back of a write bracket undoes its changes.
    virtual bool rollsBack() const { return false; }
    // One read that needs no file lock (see SRTableMaps::beginLatchedRead):
    // a token for leaveLatchedRead, or -1 when it must be locked as usual.
    virtual int enterLatchedRead() { return -1; }
    virtual void leaveLatchedRead(int token) { (void)token; }
    // recover() of a bracket none of whose changes failed.
    virtual int recoverIntact() { return recover(); }
    bool heldByCaller() const {
        return held_.load(std::memory_order_acquire) && pthread_equal(holder_, pthread_self());
    }
    // A change made inside the held bracket failed: the bracket can only
    // roll back.
    void heldChangeFailed(int rc) {
        if (heldFailure_ == 0) heldFailure_ = rc;
    }

    // Expands a selection template (see sr_select_printf.cpp).  `*text` is a
    // heap text to free() afterwards, also after a failure (then it holds
    // what was written so far, or is null when nothing could be allocated).
    static int SelectPrintF(char** text, const char* selection, void* arguments);

    SRResource* tree() const { return tree_; }
    SRRWLock* lock() const { return lock_; }

  private:
    SRResource* tree_;
    SRRWLock* lock_;
    std::atomic<bool> held_{false};
    pthread_t holder_{};
    int heldFailure_ = 0;
    int heldCancelState_ = 0;
};

class SRLocalTable : public SRTable {
  public:
    // Takes ownership of `tableData` and of `lockFilePath` (malloc'ed; null
    // for a lock that works inside the process only).
    SRLocalTable(const SRString& name, SRResource* tree, SRTableDat* tableData, char* lockFilePath);
    ~SRLocalTable() override;

    int lockRead() override;
    int lockWrite(unsigned char flag) override;
    int unlockRead() override;
    int unlockWrite() override;
    int checkpoint() override;
    int synchronize() override;
    int recover() override;
    bool rollsBack() const override {
        return tableData_ != nullptr && tableData_->getStorage() == SR_PERSISTENT;
    }
    int recoverIntact() override;
    void markDeleted() override;
    int enterLatchedRead() override;
    void leaveLatchedRead(int token) override;

    int dump() override;
    char* flatten() override;
    void unflatten(char* image, char* name, unsigned char freeImage) override;
    int addRowImplementation(char** names, qv_value_t** values, unsigned count,
                             qv_data_type_t* types) override;
    int setColumnDefaultValueImplementation(const SRString& column, const qv_value_t& value,
                                            qv_data_type_t type) override;
    int changeColumnNameImplementation(const SRString& oldName, const SRString& newName) override;
    int addColumnsImplementation(sr_column_struct_t* columns, unsigned count) override;
    int deleteColumnsImplementation(char** names, unsigned count) override;
    int getTableMetadataImplementation(int withColumns, sr_table_metadata_t** metadata) override;
    int getFieldByKeyImplementation(const qv_value_t& key, const SRString& column,
                                    qv_value_t* output, qv_data_type_t keyType) override;
    int getFieldsByKeyImplementation(const qv_value_t& key, char** columns, unsigned count,
                                     qv_value_t** outputs, qv_data_type_t keyType) override;
    int getFieldByIndexImplementation(int rowIndex, const SRString& column,
                                      qv_value_t* output) override;
    int getFieldsByIndexImplementation(int rowIndex, char** columns, unsigned count,
                                       qv_value_t** outputs) override;
    int setFieldByKeyImplementation(const qv_value_t& key, const SRString& column,
                                    qv_value_t* value, qv_data_type_t keyType,
                                    qv_data_type_t valueType) override;
    int setFieldsByKeyImplementation(const qv_value_t& key, char** columns, unsigned count,
                                     qv_value_t** values, qv_data_type_t keyType,
                                     qv_data_type_t* types) override;
    int setFieldByIndexImplementation(int rowIndex, const SRString& column, qv_value_t* value,
                                      qv_data_type_t type) override;
    int setFieldsByIndexImplementation(int rowIndex, char** columns, unsigned count,
                                       qv_value_t** values, qv_data_type_t* types) override;
    SRReference<SRTable> selectImplementation(char** columns, unsigned count, char* selection,
                                              void* arguments) override;
    int deleteRowsImplementation(char* selection) override;
    int mergeTableImplementation(SRTableDat* target) override;
    SRTableDat* mergeTarget() override { return tableData_; }

    SRTableDat* tableData() const { return tableData_; }

  private:
    int goneOr(int rc);
    SRTableDat* tableData_;
    // Readers of one table object take turns (see lockRead); a thread's
    // nested operation takes its turn again.
    qv::TurnLock readers_;
    bool takesTurns() const;
};

// A selection's result: named "1", "2", ... in the order a process makes
// them, no lock file, no place in any tree.
class SRUnnamedTable : public SRLocalTable {
  public:
    SRUnnamedTable(SRResource* tree, SRTableDat* tableData);
    ~SRUnnamedTable() override;
    static SRString GetCurrentName();

  private:
    static unsigned long long CurrentName;
    static SRLock CurrentNameLock;
};

#endif
