/*
 * The framework's registry tables: RMBaseTable (row access, a per-table
 * read-write lock counted per thread, change monitors), RMTable (the
 * registry table in place) and RMCachedTable (a transient copy of a server
 * table, written through at once or on sync()).  Table objects are made,
 * shared and closed by their RMTree (rmf/RMTree.h).
 */
#ifndef RMF_RMTABLE_H
#define RMF_RMTABLE_H

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include "mgrlink/rm_api.h"
#include "regengine/sr_face.h"
#include "rmf/RMTree.h"

namespace telk_rmf {

struct RMBaseTableData;
struct RMCachedTableData;

struct RMTableMetadata {
    char* name;
    int32_t number_of_rows;
    int32_t number_columns;
    int64_t table_change_counter;
    int32_t properties;
    RMColumn* column_definitions;
};

/* (token, the row's key value, changes, count) */
typedef void (*RMChangeCallback)(void* token, qv_value_t* key, rm_match_set_change_t* changes,
                                 unsigned int count);

class RMBaseTable {
  public:
    RMBaseTable(RMTree* tree, const char* name, unsigned int mode, RMTableType_t kind,
                sr_opaque_handle_t handle);
    virtual ~RMBaseTable();
    RMBaseTable(const RMBaseTable&) = delete;
    RMBaseTable& operator=(const RMBaseTable&) = delete;

    virtual void reloadCache() {}
    virtual int checkChangeByKey(qv_value_t key, qv_data_type_t keyType, char** names,
                                 unsigned int count);
    virtual int checkChangeByIndex(unsigned int row, char** names, unsigned int count);
    virtual void evaluateChange(qv_value_t** newValues, unsigned int count);
    virtual void evaluateAdd(char** names, qv_value_t** values, unsigned int count);
    virtual RMTableMetadata* getMetadata(int withColumns);
    virtual void freeMetadata(RMTableMetadata* metadata);
    virtual RMBaseTable* select(char** columns, unsigned int count, const char* format, ...);
    virtual void getFieldByKey(qv_value_t key, qv_data_type_t keyType, char* name,
                               qv_value_t* value);
    virtual void getFieldsByKey(qv_value_t key, qv_data_type_t keyType, char** names,
                                qv_value_t** values, unsigned int count);
    virtual void getFieldsByKeyV(qv_value_t key, qv_data_type_t keyType, unsigned int count, ...);
    virtual void getFieldByIndex(unsigned int row, char* name, qv_value_t* value);
    virtual void getFieldsByIndex(unsigned int row, char** names, qv_value_t** values,
                                  unsigned int count);
    virtual void getFieldsByIndexV(unsigned int row, unsigned int count, ...);
    virtual void setFieldByKey(qv_value_t key, qv_data_type_t keyType, char* name,
                               qv_value_t* value, qv_data_type_t type);
    virtual void setFieldsByKey(qv_value_t key, qv_data_type_t keyType, char** names,
                                qv_value_t** values, qv_data_type_t* types, unsigned int count);
    virtual void setFieldsByKeyV(qv_value_t key, qv_data_type_t keyType, unsigned int count, ...);
    virtual void setFieldByIndex(unsigned int row, char* name, qv_value_t* value,
                                 qv_data_type_t type);
    virtual void setFieldsByIndex(unsigned int row, char** names, qv_value_t** values,
                                  qv_data_type_t* types, unsigned int count);
    virtual void setFieldsByIndexV(unsigned int row, unsigned int count, ...);
    virtual void addRow(char** names, qv_value_t** values, qv_data_type_t* types,
                        unsigned int count);
    virtual void addRowV(unsigned int count, ...);
    virtual void deleteRows(const char* format, ...);
    virtual void addChangeMonitor(const char* select, unsigned long long id,
                                  rm_match_set_monitor_opts_t options);
    virtual void removeChangeMonitor(unsigned long long id);
    virtual void setChangeCallback(RMChangeCallback callback, void* token);
    virtual void procCMChangeByKey(qv_value_t key, qv_data_type_t keyType, char** names,
                                   qv_value_t* oldValues, unsigned int count);
    virtual void procCMAddRow(char** names, qv_value_t** values, unsigned int count);
    virtual void getCMAttrNames(char*** names, qv_data_type_t** types, unsigned int* count);

    /* Finished selection text (a client's or a daemon's row selection):
     * expanded no further, refused when it holds "$" outside a literal. */
    RMBaseTable* selectText(char** columns, unsigned int count, const char* text);
    void deleteRowsText(const char* text);

    void loadMetadata(int withColumns);
    qv_data_type_t getDataType(const char* column);
    const char* getTableName() const;
    const char* getFullPath() const;
    RMTree* getTree() const;
    RMTableType_t getType() const;
    unsigned int getMode() const;
    sr_opaque_handle_t getHandle() const;
    RMBaseTableData* getDataPtr() const;

    void lock(RMLockMode_t mode);
    void unlock();
    void mutexLock();
    void mutexUnlock();

  protected:
    void setHandle(sr_opaque_handle_t handle);
    /* The registry calls of a write, on a given registry table. */
    static void rawSetByKey(sr_opaque_handle_t h, qv_value_t key, qv_data_type_t keyType,
                            char** names, qv_value_t** values, qv_data_type_t* types,
                            unsigned int count);
    static void rawSetByIndex(sr_opaque_handle_t h, unsigned int row, char** names,
                              qv_value_t** values, qv_data_type_t* types, unsigned int count);
    static void rawAddRow(sr_opaque_handle_t h, char** names, qv_value_t** values,
                          qv_data_type_t* types, unsigned int count);
    static void rawDelete(sr_opaque_handle_t h, const char* text);
    RMBaseTable* selectExpanded(char** columns, unsigned int count, const char* text);
    /* deleteRows with the text already expanded and checked. */
    virtual void deleteExpanded(const char* text);

  private:
    RMBaseTableData* pItsData;
};

class RMTable : public RMBaseTable {
  public:
    RMTable(RMTree* tree, const char* name, unsigned int mode, RMTableType_t kind,
            sr_opaque_handle_t handle);
    ~RMTable() override;
};

class RMCachedTable : public RMBaseTable {
  public:
    RMCachedTable(RMTree* tree, const char* name, unsigned int mode, const char* select);
    ~RMCachedTable() override;

    void reloadCache() override;
    RMTableMetadata* getMetadata(int withColumns) override;
    void setFieldsByKey(qv_value_t key, qv_data_type_t keyType, char** names, qv_value_t** values,
                        qv_data_type_t* types, unsigned int count) override;
    void setFieldsByIndex(unsigned int row, char** names, qv_value_t** values,
                          qv_data_type_t* types, unsigned int count) override;
    void addRow(char** names, qv_value_t** values, qv_data_type_t* types,
                unsigned int count) override;

    void invalidateCache(unsigned int force);
    // A row the server table gained in a commit, added to the copy as well
    // so that the copy need not be loaded again; the copy is dropped instead
    // when it cannot take the row the way the server did.
    void addCommittedRow(char** names, qv_value_t** values, qv_data_type_t* types,
                         unsigned int count);
    // Rows the server table lost in a commit (`selection` as the server
    // took it), taken out of the copy as well, under the same rule.
    void deleteCommittedRows(const char* selection);
    // Fields of the row with this key changed in a commit, changed in the
    // copy as well, under the same rule.
    void setCommittedFields(qv_value_t key, qv_data_type_t keyType, char** names,
                            qv_value_t** values, qv_data_type_t* types, unsigned int count);
    // How many of the copy's rows hold exactly `text` in the text column
    // `column`, from an index of that column kept beside the copy (built on
    // the first question after a load, then kept up by the rows added).
    unsigned int countRowsWithText(const char* column, const char* text);
    // The ResourceHandles of the copy's rows whose handle column `column`
    // holds `value`, from an index of that column kept beside the copy the
    // same way (a select would look at every row).
    std::vector<qv_resource_handle_t> rowsWithHandle(const char* column,
                                                     const qv_resource_handle_t* value);
    void setSyncMode(unsigned int mode);
    unsigned int getSyncMode();
    void sync();
    void begin();
    void commit();
    void cancel();
    int isModified();

  protected:
    void deleteExpanded(const char* text) override;

  private:
    // The write-through of one registry call to the server table.
    template <typename Call>
    void writeThrough(const char* call, Call apply);
    // The copy holds every row of the server table and no change of its
    // own: what a commit did to the server's rows can be done to it.
    bool holdsServersRows() const;
    // The index of countRowsWithText: forgotten, or told of a row added.
    void dropTextIndex();
    // ... when one of them is its column (the handle index too, unless kept).
    void dropTextIndex(char** names, unsigned int count, bool keepHandles = false);
    void indexAddedRow(char** names, qv_value_t** values, unsigned int count);
    void indexChangedRow(qv_value_t key, qv_data_type_t keyType, char** names, unsigned int count);
    RMCachedTableData* pItsCData;
};

}  // namespace telk_rmf

#endif /* RMF_RMTABLE_H */
