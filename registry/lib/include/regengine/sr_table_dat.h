/*
 * The data of one registry table: typed, named columns, rows sorted by a
 * primary key, a 64-bit change counter and a name, all kept in the four maps
 * of the table's SRTableMaps.  The record classes address the bytes of the
 * maps in place; nothing here locks: callers hold the table's lock and open
 * writes with checkpoint() and end them with synchronize() or recover().
 */
#ifndef REGENGINE_SR_TABLE_DAT_H
#define REGENGINE_SR_TABLE_DAT_H

#include <cstdint>
#include <ostream>

#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_iconv.h"
#include "regengine/SRException.h"
#include "regengine/SRMap.h"
#include "regengine/SRString.h"
#include "regengine/SRTableMaps.h"
#include "regengine/sr_types.h"

class SRTableDat;

// The state map: fixed fields, some of them unaligned; read and written
// through byte copies only.
class TableState {
  public:
    explicit TableState(SRMap* state) : map(state) {}
    virtual ~TableState() = default;

    unsigned stateTotalBytes() const;
    int stateTotalBytes(unsigned v);
    unsigned stateUnusedBytes() const;
    int stateUnusedBytes(unsigned v);
    unsigned totalColumns() const;
    int totalColumns(unsigned v);
    unsigned totalRows() const;
    int totalRows(unsigned v);
    unsigned long long tableChangeCounter() const;
    int tableChangeCounter(unsigned long long v);
    unsigned variableTotalBytes() const;
    int variableTotalBytes(unsigned v);
    unsigned variableUnusedBytes() const;
    int variableUnusedBytes(unsigned v);
    unsigned rowChangeCounterColumnIndex() const;
    int rowChangeCounterColumnIndex(unsigned v);
    unsigned keyColumnIndex() const;
    int keyColumnIndex(unsigned v);
    unsigned char keyColumnIsEstablished() const;
    int keyColumnIsEstablished(unsigned char v);
    unsigned newColumnOffset() const;
    int newColumnOffset(unsigned v);
    unsigned newRowOffset() const;
    int newRowOffset(unsigned v);
    unsigned version() const;
    int version(unsigned v);
    char* tableName() const;
    int tableName(const char* name);  // 1183 when longer than 255 bytes
    int beginCommitOperation();
    int endCommitOperation();
    unsigned char commitOperationIsInProgress() const;

    // 0 when the state is consistent and inside the mapped files, else 605.
    int check(const SRTableDat* table) const;

  private:
    unsigned get32(unsigned offset) const;
    int put32(unsigned offset, unsigned v);
    SRMap* map;
};

class FieldRecord {
  public:
    FieldRecord(SRTableDat* table, SRMap* slotMap, qv_data_type_t type, unsigned slotOffset,
                unsigned char fresh);
    virtual ~FieldRecord() = default;

    unsigned totalLength() const;
    void* value() const;
    qv_value_t* field(cu_iconv_t* conversion) const;
    void field(qv_value_t& out, cu_iconv_t* conversion) const;
    void value(void* data, cu_iconv_t* conversion, unsigned char storedForm);
    void value(const qv_value_t& v, cu_iconv_t* conversion, unsigned char mode);

    qv_data_type_t fieldType() const { return type; }

  private:
    unsigned slotBlobOffset() const;
    void storeStoredCopy(void* data, unsigned char storedForm);
    void storeClientValue(void* data, cu_iconv_t* conversion);

    unsigned char fresh;
    unsigned slotOffset;
    qv_data_type_t type;
    TableState state;
    SRMap* slotMap;
    SRMap* variable;
    SRTableDat* table;
};

class ColumnRecord {
  public:
    ColumnRecord(SRTableDat* table, unsigned startOffset);
    virtual ~ColumnRecord() = default;

    void start(unsigned offset) { startOffset = offset; }
    unsigned offset() const { return startOffset; }
    char* name() const;
    qv_data_type_t type() const;
    sr_qualifier_t qualifier() const;
    FieldRecord defaultValue() const;
    sr_sd_def_struct_t* aggregateInfo() const;
    void column(sr_column_struct_t& out, cu_iconv_t* conversion) const;

    void name(const char* text);
    void type(qv_data_type_t t);
    void qualifier(sr_qualifier_t q);
    int defaultValue(const qv_value_t& value, cu_iconv_t* conversion, unsigned char mode);
    int aggregateInfo(const sr_sd_def_struct_t* definition, cu_iconv_t* conversion,
                      unsigned char fresh);
    unsigned valueAsOffset() const;
    void valueAsOffset(unsigned offset);
    unsigned aggregateInfoAsOffset() const;
    void aggregateInfoAsOffset(unsigned offset);

  private:
    unsigned startOffset;
    TableState state;
    SRMap* columns;
    SRMap* variable;
    SRTableDat* table;
};

class RowRecord {
  public:
    RowRecord(SRTableDat* table, unsigned startOffset);
    virtual ~RowRecord() = default;

    void start(unsigned offset) { startOffset = offset; }
    unsigned offset() const { return startOffset; }
    FieldRecord value(unsigned index) const;
    unsigned valueAsOffset(unsigned index) const;
    void valueAsOffset(unsigned index, unsigned offset);
    int value(unsigned index, qv_data_type_t type, const qv_value_t& value, cu_iconv_t* conversion,
              unsigned char mode);
    // The row's first slot in the mapped row map.
    void* slots() const;

  private:
    unsigned startOffset;
    TableState state;
    SRMap* columns;
    SRMap* rows;
    SRMap* variable;
    SRTableDat* table;
};

class ColumnIterator {
  public:
    explicit ColumnIterator(SRTableDat* table);
    virtual ~ColumnIterator();
    ColumnRecord* first();
    ColumnRecord* operator++(int);
    unsigned position() const { return index; }

  private:
    unsigned offset = 0;
    ColumnRecord* record = nullptr;
    unsigned total;
    unsigned index = 0;
    SRTableDat* table;
};

class RowIterator {
  public:
    explicit RowIterator(SRTableDat* table);
    virtual ~RowIterator();
    RowRecord* first();
    RowRecord* operator++(int);
    unsigned position() const { return index; }

  private:
    unsigned offset = 0;
    RowRecord* record = nullptr;
    unsigned total;
    unsigned index = 0;
    SRTableDat* table;
};

// While one lives, stores never compact the variable map; the end of the
// outermost one compacts once, and only when its `result` is still 0.
class TableReorganizationControl {
  public:
    explicit TableReorganizationControl(SRTableDat* table);
    virtual ~TableReorganizationControl();
    TableReorganizationControl(const TableReorganizationControl&) = delete;
    TableReorganizationControl& operator=(const TableReorganizationControl&) = delete;
    SRTableDat* table;
    int result = 0;

  private:
    unsigned char wasAllowed;
};

class SRTableDat {
  public:
    class InvalidRowFieldIndexException {
      public:
        explicit InvalidRowFieldIndexException(unsigned i) : index(i) {}
        unsigned index;
    };

    // Construction (new transient, new of either storage, open persistent).
    SRTableDat(cu_iconv_t* toUtf8, cu_iconv_t* fromUtf8);
    SRTableDat(const SRString& name, sr_storage_t storage, const SRString& path, cu_iconv_t* toUtf8,
               cu_iconv_t* fromUtf8, unsigned long long changeCounter);
    SRTableDat(const SRString& path, cu_iconv_t* toUtf8, cu_iconv_t* fromUtf8);
    virtual ~SRTableDat();
    SRTableDat(const SRTableDat&) = delete;
    SRTableDat& operator=(const SRTableDat&) = delete;

    // The write bracket and the read-side refresh.
    virtual int checkpoint(unsigned amount, unsigned char absolute);
    virtual int synchronize();
    virtual int recover();
    // recover() of a bracket that ended without a failure: the next bracket
    // brings up only the pages this one changed.
    int recoverIntact();
    int obtainCurrentMaps();
    // Instead of the shared file lock and obtainCurrentMaps, for one read by
    // a caller that holds the table's lock among its own threads
    // (SRRWLock::lockReadInProcess): a token for leaveLatchedRead, or -1
    // (nothing held; read as usual).  See SRTableMaps::beginLatchedRead.
    int enterLatchedRead();
    void leaveLatchedRead(int token);
    void markDeleted();
    void reorganize();

    char* getName();
    int setName(const char* name);
    sr_storage_t getStorage() const { return storage; }
    const SRString& getPath() const { return path; }

    ColumnIterator* columnIterator() { return new ColumnIterator(this); }
    RowIterator* rowIterator() { return new RowIterator(this); }
    qv_data_type_t columnTypeByName(const SRString& name);

    // Columns.
    static int isValidColumnName(const char* name);
    unsigned getNumberOfColumns();
    unsigned getNumberOfRows();
    ColumnRecord* columnRecordByName(const SRString& name);
    int columnIndexByName(const SRString& name);
    int columnIndexAndRecordByName(const SRString& name, ColumnRecord*& record);
    int getColumnType(const SRString& name, qv_data_type_t& type);
    int getColumnQualifier(const SRString& name, sr_qualifier_t& qualifier);
    int getColumnDefaultValue(const SRString& name, qv_value_t*& value);
    int setColumnDefaultValue(const SRString& name, const qv_value_t& value);
    int changeColumnName(const SRString& oldName, const SRString& newName);
    int setTableChangeCounter(unsigned long long counter);
    int addColumns(sr_column_struct_t* columns, unsigned count, unsigned char userRequest);
    int addColumn(ColumnRecord* source);
    int deleteColumns(char** names, unsigned count);
    int getTableMetadata(int withColumns, sr_table_metadata_t** metadata);
    int select(char** names, unsigned count, SRTableDat*& result, const char* selection);
    static int ValidateColumnCallback(void* table, char* name, unsigned nameLength,
                                      unsigned parentIndex, cu_validate_data* out);
    int mergeTable(SRTableDat* target);

    // Rows and fields.
    int rowIndexForKey(const qv_value_t& key, unsigned& rowIndex, unsigned linearLimit);
    int addRow(char** names, qv_value_t** values, unsigned count, unsigned char useCounter,
               unsigned long long counter);
    int addRow(qv_value_t** values, unsigned char useCounter, unsigned long long counter);
    int addRow(qv_value_t* values, unsigned char useCounter, unsigned long long counter);
    RowRecord* insertRow(unsigned rowIndex);
    // insertRow without the record: false when the row map could not grow.
    bool makeRoomForRow(unsigned rowIndex);
    ColumnRecord* appendColumn();
    static int DeleteRows(SRTableDat* table, unsigned* rowIndices, unsigned count);
    int deleteRows(const char* selection);

    int getFieldByKey(const qv_value_t& key, const SRString& column, qv_value_t* output);
    int getFieldsByKey(const qv_value_t& key, char** columns, unsigned count, qv_value_t** outputs);
    int getFieldByIndex(int rowIndex, const SRString& column, qv_value_t* output);
    int getFieldsByIndex(int rowIndex, char** columns, unsigned count, qv_value_t** outputs);
    int setFieldByKey(const qv_value_t& key, const SRString& column, qv_value_t* value,
                      unsigned char useCounter, unsigned int counter);
    int setFieldsByKey(const qv_value_t& key, char** columns, unsigned count, qv_value_t** values);
    int setFieldByIndex(int rowIndex, const SRString& column, qv_value_t* value,
                        unsigned char useCounter, unsigned int counter);
    int setFieldsByIndex(int rowIndex, char** columns, unsigned count, qv_value_t** values);

    int getFieldByKey(const qv_value_t& key, unsigned column, qv_value_t* output);
    int getFieldsByKey(const qv_value_t& key, unsigned* columns, unsigned count,
                       qv_value_t** outputs);
    int getFieldsByKey(const qv_value_t& key, unsigned* columns, unsigned count,
                       qv_value_t** outputs, unsigned& rowIndex);
    int getFieldByIndex(int rowIndex, unsigned column, qv_value_t* output);
    int getFieldsByIndex(int rowIndex, unsigned* columns, unsigned count, qv_value_t** outputs);
    int setFieldByKey(const qv_value_t& key, unsigned column, qv_value_t* value,
                      unsigned char useCounter, unsigned int counter);
    int setFieldsByKey(const qv_value_t& key, unsigned* columns, unsigned count,
                       qv_value_t** values);
    int setFieldByIndex(int rowIndex, unsigned column, qv_value_t* value, unsigned char useCounter,
                        unsigned int counter);
    int setFieldsByIndex(int rowIndex, unsigned* columns, unsigned count, qv_value_t** values);

    static int CompareFields(const qv_value_t& a, const qv_value_t& b, qv_data_type_t type);
    static void FreeField(qv_data_type_t type, qv_value_t& value);
    static void FreeField(qv_data_type_t type, qv_value_t* value);
    static void FreeColumnMetadata(sr_column_struct_t* columns, unsigned count);
    static void FreeTableMetadata(sr_table_metadata_t* metadata);
    static void FreeAggregateInfo(sr_sd_def_struct_t* definition);
    static SRString ColumnTypeAsString(qv_data_type_t type);
    static SRString ColumnQualifierAsString(sr_qualifier_t qualifier);
    static void DumpFieldValue(std::ostream& out, qv_data_type_t type, void* stored);
    static void DumpAggregateInfo(std::ostream& out, sr_sd_def_struct_t* definition);
    int dump(std::ostream& out);

    static void SetFieldValue(qv_data_type_t type, qv_value_t* out, void* stored,
                              cu_iconv_t* conversion, unsigned char copy);
    static void ReorganizeIfNecessary(SRTableDat* table);
    static unsigned Sizeof(SRTableDat* table);
    static char* Flatten(SRTableDat* table, char* buffer);
    static char* Unflatten(SRTableDat* table, char* image, const char* name);

    // Used by the records.
    SRTableMaps* tableMaps() const { return maps; }
    TableState state() const;
    cu_iconv_t* toUtf8Handle() const { return toUtf8; }
    cu_iconv_t* fromUtf8Handle() const { return fromUtf8; }
    // The conversion a value of `type` at `text` needs through one of this
    // table's handles: none for a text of ASCII characters alone when the
    // handle keeps them as they are (the code sets then agree on it, and the
    // conversion would copy it byte for byte), else the handle.
    cu_iconv_t* conversionOf(cu_iconv_t* handle, qv_data_type_t type, const void* text);
    bool reorganizationIsAllowed() const { return reorganizationAllowed != 0; }
    // The L bytes of the blob at `offset` of the variable map, checked
    // against the used part of the map (605 thrown when outside it).
    unsigned char* blobAt(unsigned offset, unsigned& length) const;
    // The used part of the variable map (605 thrown when the state claims
    // more than the map holds), and blobAt within a `used` read before: a
    // key search reads it once for all the rows it looks at.
    uint64_t blobBytesUsed() const;
    inline unsigned char* blobWithin(unsigned offset, unsigned& length, uint64_t used) const;
    // Every blob of one row inside the variable map (605 thrown otherwise).
    void checkRowBlobs(const RowRecord& row, const qv_data_type_t* types, unsigned count) const;

  protected:
    void constructPersistent(const SRString& path);
    void constructTransient();
    void initializeNewTable(const char* name, unsigned long long changeCounter);

  private:
    friend class TableReorganizationControl;
    int openWrite(unsigned amount, unsigned char absolute, bool checkState);
    int setFieldImpl(RowRecord& row, unsigned column, qv_value_t* value,
                     unsigned long long counter);
    int setFieldByKey64(const qv_value_t& key, const SRString& column, qv_value_t* value,
                        unsigned long long counter);
    int findColumnFrom(const char* name, unsigned& from) const;
    int getFieldsOfRow(unsigned rowIndex, char** columns, unsigned count, qv_value_t** outputs);
    int setFieldsOfRow(unsigned rowIndex, char** columns, unsigned count, qv_value_t** values);
    int getFieldsOfRow(unsigned rowIndex, unsigned* columns, unsigned count, qv_value_t** outputs);
    int setFieldsOfRow(unsigned rowIndex, unsigned* columns, unsigned count, qv_value_t** values);
    int collectMatchingRows(const char* selection, unsigned*& rows, unsigned& matched);
    int addRowStored(qv_value_t* flat, qv_value_t** pointers, unsigned char useCounter,
                     unsigned long long counter);
    int keyValueIsUsable(const qv_value_t& key);

    unsigned char reorganizationAllowed = 1;
    SRString path;
    sr_storage_t storage = SR_TRANSIENT;
    int markedDeleted = 0;
    unsigned char columnsShrunk = 0;
    unsigned char rowsShrunk = 0;
    unsigned variableBytesToKeep = 0;
    // Set by a deleteRows that matched no row in the open write bracket.
    unsigned char deletedNothing = 0;
    cu_iconv_t* toUtf8 = nullptr;
    cu_iconv_t* fromUtf8 = nullptr;
    // Whether each handle keeps ASCII text as it is: 0 not yet tried, 1 yes,
    // 2 no (conversionOf).
    unsigned char toUtf8KeepsAscii = 0;
    unsigned char fromUtf8KeepsAscii = 0;
    SRTableMaps* maps = nullptr;
};

// The value given for a column name (or position), 1 when found; 0 with
// `value` null otherwise.
int respectiveFieldForColumnName(const SRString& name, char** names, qv_value_t** values,
                                 unsigned count, qv_value_t*& value);
int respectiveFieldForColumnIndex(unsigned column, unsigned* columns, qv_value_t** values,
                                  unsigned count, qv_value_t*& value);

#endif /* REGENGINE_SR_TABLE_DAT_H */
