// Columns of a table: names, definitions, defaults, the description,
// selection into a new table and merging by key.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "regengine/sr_table_dat.h"
#include "table_layout.h"
#include "table_selection.h"
#include "table_support.h"

using namespace regengine::layout;
using namespace regengine;

namespace {

// ASCII only: a name valid in one process is valid in all, whatever locale
// each runs in.
bool asciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The comparison is exact, so a name that differs from the system column's in case alone counts as
// an ordinary one.
bool isSystemName(const char* name) { return std::strcmp(name, kRowChangeCounter) == 0; }

}  // namespace

// Answers 1 or 0, not a result code. addColumns and changeColumnName both apply it before a name
// reaches a column record, so a looser rule here widens what the records hold.
int SRTableDat::isValidColumnName(const char* name) {
    if (!name) return 0;
    // strnlen looks at kNameBytes bytes at most, so an overlong name is not read to its end. A
    // length of kNameBytes means no terminator was found in that span, and the next line refuses
    // it.
    size_t n = strnlen(name, kNameBytes);
    if (n == 0 || n > kNameBytes - 1) return 0;
    // A digit or underscore may follow but not lead: `a_1` is valid, `1a` and `_a` are not.
    if (!asciiLetter(static_cast<unsigned char>(name[0]))) return 0;
    for (size_t i = 1; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!asciiLetter(c) && !asciiDigit(c) && c != '_') return 0;
    }
    return 1;
}

unsigned SRTableDat::getNumberOfColumns() { return state().totalColumns(); }
unsigned SRTableDat::getNumberOfRows() { return state().totalRows(); }

// Returns the column's index and, in `record`, a heap copy of its record that the caller must
// delete. When no column matches, the index is -1 and `record` is null.
int SRTableDat::columnIndexAndRecordByName(const SRString& name, ColumnRecord*& record) {
    record = nullptr;
    const char* wanted = text(name);
    const unsigned columns = state().totalColumns();
    for (unsigned c = 0; c < columns; ++c) {
        ColumnRecord column(this, c * kColumnRecordSize);
        if (std::strcmp(column.name(), wanted) == 0) {
            record = new ColumnRecord(column);
            return int(c);
        }
    }
    return -1;
}

// The caller owns the record. An unknown name gives null, because the lookup clears its output
// before it searches.
ColumnRecord* SRTableDat::columnRecordByName(const SRString& name) {
    ColumnRecord* record;
    columnIndexAndRecordByName(name, record);
    return record;
}

// The same search without a heap record, for callers that need the position only. Records lie back
// to back, so column c starts at c * kColumnRecordSize.
int SRTableDat::columnIndexByName(const SRString& name) {
    const char* wanted = text(name);
    const unsigned columns = state().totalColumns();
    for (unsigned c = 0; c < columns; ++c)
        if (std::strcmp(ColumnRecord(this, c * kColumnRecordSize).name(), wanted) == 0)
            return int(c);
    return -1;
}

int SRTableDat::getColumnType(const SRString& name, qv_data_type_t& type) {
    int c = columnIndexByName(name);
    // The output is set on failure too, so a caller that ignores the code sees QV_UNKNOWN and not
    // an old value.
    type = c < 0 ? QV_UNKNOWN : ColumnRecord(this, unsigned(c) * kColumnRecordSize).type();
    return c < 0 ? SR_NO_COLUMN_TYPE : 0;
}

int SRTableDat::getColumnQualifier(const SRString& name, sr_qualifier_t& qualifier) {
    int c = columnIndexByName(name);
    qualifier = c < 0 ? SR_UNKNOWN_QUALIFIER
                      : ColumnRecord(this, unsigned(c) * kColumnRecordSize).qualifier();
    return c < 0 ? SR_NO_COLUMN_QUALIFIER : 0;
}

int SRTableDat::getColumnDefaultValue(const SRString& name, qv_value_t*& value) {
    value = nullptr;
    int c = columnIndexByName(name);
    if (c < 0) return SR_NO_COLUMN_DEFAULT;
    value = ColumnRecord(this, unsigned(c) * kColumnRecordSize).defaultValue().field(fromUtf8);
    return 0;
}

namespace {

// True when `name` is the system column's or the key column's.
bool isProtectedColumn(SRTableDat* table, const char* name) {
    // Tested before the table is read: the system column is protected even while no key exists.
    if (isSystemName(name)) return true;
    TableState s = table->state();
    // Without an established key the key index names no column, so it must not be used to find a
    // record.
    if (!s.keyColumnIsEstablished()) return false;
    ColumnRecord key(table, s.keyColumnIndex() * kColumnRecordSize);
    return std::strcmp(key.name(), name) == 0;
}

}  // namespace

int SRTableDat::setColumnDefaultValue(const SRString& name, const qv_value_t& value) {
    if (isProtectedColumn(this, text(name))) return SR_NOT_ALLOWED;
    int c = columnIndexByName(name);
    if (c < 0) return SR_COLUMN_NOT_FOUND;
    // Opened only after both refusals, so a refused call starts no reorganization.
    TableReorganizationControl control(this);
    control.result =
        ColumnRecord(this, unsigned(c) * kColumnRecordSize).defaultValue(value, toUtf8, 0);
    return control.result;
}

int SRTableDat::changeColumnName(const SRString& oldName, const SRString& newName) {
    if (isProtectedColumn(this, text(oldName))) return SR_NOT_ALLOWED;
    // The record holds a valid name only, like the ones addColumns takes.
    if (!isValidColumnName(text(newName)) || isSystemName(text(newName))) return SR_BAD_COLUMN;
    // The new name is looked up before the old one. Renaming a column to its present name
    // therefore gives SR_NOT_ALLOWED, and so does a taken new name when the old one is unknown.
    if (columnIndexByName(newName) >= 0) return SR_NOT_ALLOWED;
    int c = columnIndexByName(oldName);
    if (c < 0) return SR_COLUMN_NOT_FOUND;
    ColumnRecord(this, unsigned(c) * kColumnRecordSize).name(text(newName));
    return 0;
}

int SRTableDat::setTableChangeCounter(unsigned long long counter) {
    state().tableChangeCounter(counter);
    return 0;
}

namespace {

// Every rule a column definition must pass before the first is appended.
int checkDefinitions(SRTableDat* table, const sr_column_struct_t* columns, unsigned count,
                     unsigned char userRequest) {
    TableState s = table->state();
    for (unsigned i = 0; i < count; ++i) {
        // Types are checked for the whole list first, so a bad type in the last definition is
        // reported ahead of a bad name in the first.
        unsigned t = columns[i].type;
        if (t < QV_INT32 || t > QV_SD_PTR_ARRAY) return SR_BAD_TYPE;
        // Values of this type could be stored but never read back.
        if (t == QV_SBS_PTR) return SR_BAD_TYPE;
    }
    bool keyGiven = false;
    for (unsigned i = 0; i < count; ++i) keyGiven |= columns[i].qualifier == SR_PRIMARY_KEY;
    // A user must supply a key with the first columns. Internal calls (userRequest 0) may add
    // columns to a table that has none yet.
    if (!s.keyColumnIsEstablished() && userRequest && !keyGiven) return SR_NO_KEY;
    // Starts as true when the table already has a key, so one check below covers both a second key
    // in the list and a key added to a keyed table.
    bool keySeen = s.keyColumnIsEstablished() != 0;
    for (unsigned i = 0; i < count; ++i) {
        const sr_column_struct_t& c = columns[i];
        if ((isStructuredType(c.type) && !c.sd_defn) || c.qualifier < SR_STANDARD ||
            c.qualifier > SR_PRIMARY_KEY)
            return SR_BAD_COLUMN;
        // The system qualifier and name are reserved for internal calls. The name is tested for
        // null here because its validity is checked only on the next step.
        if (userRequest && (c.qualifier == SR_SYSTEM || (c.name && isSystemName(c.name))))
            return SR_BAD_COLUMN;
        // Also refuses a null name. The comparisons that follow, including those with earlier
        // entries of the list, depend on that.
        if (!SRTableDat::isValidColumnName(c.name)) return SR_BAD_COLUMN;
        if (table->columnIndexByName(SRString(c.name)) >= 0) return SR_DUPLICATE_COLUMN;
        // The table does not hold the earlier entries yet, so the lookup above cannot find a name
        // repeated within the list.
        for (unsigned j = 0; j < i; ++j)
            if (std::strcmp(columns[j].name, c.name) == 0) return SR_DUPLICATE_COLUMN;
        if (c.qualifier == SR_PRIMARY_KEY) {
            // Keys keep the rows sorted: only types with an order qualify.
            if (!isKeyType(c.type)) return SR_BAD_COLUMN;
            if (keySeen) return SR_DUPLICATE_KEY;
            keySeen = true;
        }
    }
    return 0;
}

}  // namespace

// Validates all definitions, appends their records, then widens the existing rows in place and
// fills the new slots with each column's default. A failing return after the control is opened
// also stores its code in control.result; a new exit should do the same.
int SRTableDat::addColumns(sr_column_struct_t* columns, unsigned count, unsigned char userRequest) {
    if (!columns) return SR_MISSING_ARGUMENT;
    if (count == 0) return SR_COLUMN_NOT_FOUND;
    TableReorganizationControl control(this);
    control.result = checkDefinitions(this, columns, count, userRequest);
    if (control.result) return control.result;
    TableState s = state();
    for (unsigned i = 0; i < count; ++i) {
        const sr_column_struct_t& c = columns[i];
        if (c.qualifier == SR_PRIMARY_KEY) {
            // Read before the append, while newColumnOffset still marks the end of the records:
            // with three columns present, the offset divided by the record size is 3, the index
            // the new key column gets.
            s.keyColumnIndex(s.newColumnOffset() / kColumnRecordSize);
            s.keyColumnIsEstablished(1);
        }
        std::unique_ptr<ColumnRecord> record(appendColumn());
        if (!record) return control.result = SR_NO_MEMORY;
        record->name(c.name);
        record->type(c.type);
        record->qualifier(c.qualifier);
        record->defaultValue(c.default_value, toUtf8, 1);
        record->aggregateInfo(isStructuredType(c.type) ? c.sd_defn : nullptr, toUtf8, 1);
    }
    const unsigned rows = s.totalRows();
    // With no rows there is nothing to widen, and the column records alone complete the change.
    if (rows == 0) return 0;
    const unsigned width = s.totalColumns();
    // totalColumns already includes the appended columns, so the old width is found by
    // subtraction.
    const unsigned oldWidth = width - count;
    const unsigned extra = count * rows * kSlotSize;
    SRMap* rowMap = maps->rows();
    if (!rowMap->contains(s.newRowOffset(), extra)) {
        std::ptrdiff_t displacement = 0;
        // The bytes missing at the end of the map: with rows ending at 100, 40 bytes to add and a
        // map of 120, the shortfall is 20.
        unsigned shortfall = s.newRowOffset() + extra - rowMap->totalBytes();
        if (rowMap->increase(displacement, GrowthFor(rowMap->totalBytes(), shortfall)))
            return control.result = SR_NO_MEMORY;
    }
    s.newRowOffset(s.newRowOffset() + extra);
    std::vector<ColumnRecord> added;
    for (unsigned c = oldWidth; c < width; ++c) added.emplace_back(this, c * kColumnRecordSize);
    // From the last row to the first: a row's new place never covers a row
    // that has not moved yet.
    for (unsigned r = rows; r-- > 0;) {
        // Row r is addressed at its new, wider place. Going from 3 to 4 columns with 2 rows, row 1
        // gets its default in slot 7 and its old slots 3 to 5 move to 4 to 6; row 0 then gets its
        // default in slot 3, which is free by now. A default never lands on the old slots of its
        // own row, so it can be written before the move.
        RowRecord row(this, r * width * kSlotSize);
        for (unsigned k = 0; k < count; ++k) {
            qv_value_t stored;
            stored.ptr_char = static_cast<char*>(added[k].defaultValue().value());
            row.value(oldWidth + k, added[k].type(), stored, toUtf8, 2);
        }
        if (r != 0)
            rowMap->move(r * width * kSlotSize, r * oldWidth * kSlotSize, oldWidth * kSlotSize);
    }
    return 0;
}

// Copies one column definition from another table's record; select builds its result this way. It
// neither checks the name nor widens rows, so the name must be new to this table and the table
// must still be without rows.
int SRTableDat::addColumn(ColumnRecord* source) {
    TableReorganizationControl control(this);
    TableState s = state();
    if (source->qualifier() == SR_PRIMARY_KEY) {
        if (!isKeyType(source->type())) return control.result = SR_BAD_COLUMN;
        if (s.keyColumnIsEstablished()) return control.result = SR_DUPLICATE_KEY;
        // As in addColumns, the index must be taken before appendColumn moves the end of the
        // records.
        s.keyColumnIndex(s.newColumnOffset() / kColumnRecordSize);
        s.keyColumnIsEstablished(1);
    }
    std::unique_ptr<ColumnRecord> record(appendColumn());
    if (!record) return control.result = SR_NO_MEMORY;
    record->name(source->name());
    record->type(source->type());
    record->qualifier(source->qualifier());
    qv_value_t stored;
    stored.ptr_char = static_cast<char*>(source->defaultValue().value());
    record->defaultValue(stored, toUtf8, 3);
    sr_sd_def_struct_t* definition = source->aggregateInfo();
    // aggregateInfo hands over a definition that has to be freed here, on the throwing path as
    // well as the normal one.
    try {
        record->aggregateInfo(definition, toUtf8, 1);
    } catch (...) {
        FreeAggregateInfo(definition);
        throw;
    }
    FreeAggregateInfo(definition);
    return 0;
}

// Marks the columns to drop, closes the gaps in the rows, then closes the gaps in the column
// records. All names are checked before anything moves, so a bad name leaves rows and records as
// they were. Values in the variable storage are not moved, only counted as unused.
int SRTableDat::deleteColumns(char** names, unsigned count) {
    if (!names) return SR_MISSING_ARGUMENT;
    if (count == 0) return SR_COLUMN_NOT_FOUND;
    TableReorganizationControl control(this);
    TableState s = state();
    const unsigned width = s.totalColumns();
    // Indexed by the original column positions, which stay valid for the whole pass over the rows.
    std::vector<char> doomed(width, 0);
    std::vector<unsigned> order;
    for (unsigned i = 0; i < count; ++i) {
        if (!names[i] || isProtectedColumn(this, names[i])) return control.result = SR_BAD_COLUMN;
        int c = columnIndexByName(SRString(names[i]));
        // A name given twice would remove a second, innocent column.
        if (c < 0 || doomed[c]) return control.result = SR_BAD_COLUMN;
        doomed[c] = 1;
        order.push_back(unsigned(c));
    }
    // Collected now, because the row pass needs the type of each original column.
    std::vector<qv_data_type_t> types(width);
    for (unsigned c = 0; c < width; ++c)
        types[c] = ColumnRecord(this, c * kColumnRecordSize).type();
    // Rows: one pass over every slot, dropping the doomed ones.
    const unsigned rows = s.totalRows();
    SRMap* rowMap = maps->rows();
    // `to` counts the slots kept so far and never passes `from`, so no slot is overwritten before
    // it has been read. With three columns, the middle one dropped and two rows, slots 0, 2, 3 and
    // 5 end up in 0, 1, 2 and 3.
    unsigned to = 0;
    unsigned unused = s.variableUnusedBytes();
    for (unsigned r = 0; r < rows; ++r) {
        for (unsigned c = 0; c < width; ++c) {
            unsigned from = (r * width + c) * kSlotSize;
            if (doomed[c]) {
                if (isVariableType(types[c])) {
                    unsigned length;
                    blobAt(RowRecord(this, r * width * kSlotSize).valueAsOffset(c), length);
                    // The length stored in front of the value is given up along with its bytes.
                    unused += length + kBlobLengthBytes;
                }
                continue;
            }
            if (to != from)
                std::memmove(rowMap->locateForWrite(to, kSlotSize), rowMap->locate(from),
                             kSlotSize);
            to += kSlotSize;
        }
    }
    s.newRowOffset(s.newRowOffset() - count * rows * kSlotSize);
    // Column records, in the order given.
    SRMap* columnMap = maps->columns();
    unsigned columns = width;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned c = order[i];
        // `c` is the column's present position, already corrected for the records removed in
        // earlier rounds.
        ColumnRecord record(this, c * kColumnRecordSize);
        if (isVariableType(record.type())) {
            unsigned length;
            blobAt(record.valueAsOffset(), length);
            // This is the column's default value, which lies in the variable storage like the row
            // values.
            unused += length + kBlobLengthBytes;
        }
        if (c + 1 < columns)
            columnMap->move(c * kColumnRecordSize, (c + 1) * kColumnRecordSize,
                            (columns - c - 1) * kColumnRecordSize);
        --columns;
        // The key column itself cannot be in the list, so its index only has to follow the shift:
        // a key at 4 becomes 3 when column 2 goes.
        if (s.keyColumnIsEstablished() && s.keyColumnIndex() > c)
            s.keyColumnIndex(s.keyColumnIndex() - 1);
        // Columns still waiting to be removed shift too. For the order 1, 3, removing 1 turns the
        // 3 into 2; without this the wrong record would go next.
        for (unsigned j = i + 1; j < count; ++j)
            if (order[j] > c) --order[j];
    }
    s.variableUnusedBytes(unused);
    // Written after the loops, which work with the old width and the local count until then.
    s.totalColumns(width - count);
    s.newColumnOffset(s.newColumnOffset() - count * kColumnRecordSize);
    columnsShrunk = 1;
    return 0;
}

int SRTableDat::getTableMetadata(int withColumns, sr_table_metadata_t** metadata) {
    if (!metadata) return SR_MISSING_ARGUMENT;
    TableState s = state();
    // Zeroed, so that FreeTableMetadata can be given a half-built description on the failure paths
    // below.
    auto* m = static_cast<sr_table_metadata_t*>(std::calloc(1, sizeof(sr_table_metadata_t)));
    if (!m) throw SRException(SR_NO_MEMORY);
    m->name = strdup(s.tableName());
    m->number_of_rows = s.totalRows();
    m->number_of_columns = s.totalColumns();
    m->table_change_counter = s.tableChangeCounter();
    m->properties = 0;
    if (!m->name) {
        FreeTableMetadata(m);
        throw SRException(SR_NO_MEMORY);
    }
    if (withColumns) {
        const unsigned n = m->number_of_columns;
        m->column_definitions =
            static_cast<sr_column_struct_t*>(std::calloc(n, sizeof(sr_column_struct_t)));
        if (!m->column_definitions) {
            FreeTableMetadata(m);
            throw SRException(SR_NO_MEMORY);
        }
        // Converting a column may throw. The description is still owned here, since the caller's
        // pointer is set only once it is complete.
        try {
            for (unsigned c = 0; c < n; ++c)
                ColumnRecord(this, c * kColumnRecordSize)
                    .column(m->column_definitions[c], fromUtf8);
        } catch (...) {
            FreeTableMetadata(m);
            throw;
        }
    }
    *metadata = m;
    return 0;
}

// Resolves a name for a selection expression: 0 with type and id set, or -1 when there is no such
// column or field. An SRException is turned into -1 as well and does not leave the callback.
int SRTableDat::ValidateColumnCallback(void* context, char* name, unsigned, unsigned parentIndex,
                                       cu_validate_data* out) {
    SRTableDat* table = *static_cast<SRTableDat**>(context);
    try {
        // This parent index marks a plain column name. Any other value is the id of a column
        // returned earlier, and the name is then looked up among that column's fields.
        if (parentIndex == 0xFFFFFFFFu) {
            int c = table->columnIndexByName(SRString(name));
            if (c < 0) return -1;
            out->type = ColumnRecord(table, unsigned(c) * kColumnRecordSize).type();
            out->id = unsigned(c);
            return 0;
        }
        if (parentIndex >= table->state().totalColumns()) return -1;
        sr_sd_def_struct_t* definition =
            ColumnRecord(table, parentIndex * kColumnRecordSize).aggregateInfo();
        if (!definition) return -1;
        // The loop ends with break and not with a return, so that the definition is freed whether
        // or not the field was found.
        int found = -1;
        for (unsigned i = 0; i < definition->number_of_fields; ++i) {
            if (std::strcmp(definition->fields[i].name, name) == 0) {
                out->type = definition->fields[i].type;
                out->id = i;
                found = 0;
                break;
            }
        }
        FreeAggregateInfo(definition);
        return found;
    } catch (const SRException&) {
        return -1;
    }
}

// Builds a new transient table from the chosen columns and the rows that match the selection.
// `result` stays null unless 0 is returned; then the caller owns the table. Until that point a
// unique_ptr holds it, so any early return discards the partial result.
int SRTableDat::select(char** names, unsigned count, SRTableDat*& result, const char* selection) {
    result = nullptr;
    TableState s = state();
    std::unique_ptr<SRTableDat> out(new SRTableDat(SRString(const_cast<char*>("")), SR_TRANSIENT,
                                                   SRString(const_cast<char*>("")), toUtf8,
                                                   fromUtf8, s.tableChangeCounter()));
    if (int rc = out->checkpoint(1, 0)) return rc;
    const unsigned width = s.totalColumns();
    std::vector<unsigned> chosen;
    if (!names || count == 0) {
        // Starts at 1 because column 0 is the row change counter, which is passed to addRow
        // separately.
        for (unsigned c = 1; c < width; ++c) chosen.push_back(c);
    } else {
        // The system column may be listed, but the search below starts at column 1 and cannot find
        // it, so one entry less is expected.
        unsigned expected = count;
        for (unsigned i = 0; i < count; ++i)
            if (names[i] && isSystemName(names[i])) {
                --expected;
                break;
            }
        // Counts matching columns, not list entries: the list `a`, `a` expects 2 but finds 1 and
        // gives SR_COLUMN_NOT_FOUND. The chosen columns keep the table's order, whatever the order
        // of the list.
        unsigned found = 0;
        for (unsigned c = 1; c < width; ++c) {
            ColumnRecord column(this, c * kColumnRecordSize);
            bool listed = false;
            for (unsigned i = 0; i < count; ++i)
                if (names[i] && std::strcmp(names[i], column.name()) == 0) listed = true;
            // The key column comes along even when it is not listed, since the result keeps its
            // rows by key.
            const bool isKey = s.keyColumnIsEstablished() && s.keyColumnIndex() == c;
            if (listed) ++found;
            if (listed || isKey) chosen.push_back(c);
        }
        if (found < expected) return SR_COLUMN_NOT_FOUND;
    }
    for (unsigned c : chosen) {
        ColumnRecord column(this, c * kColumnRecordSize);
        if (int rc = out->addColumn(&column)) return rc;
    }
    Selection filter(this);
    if (int rc = filter.compile(selection)) return rc;
    std::vector<qv_data_type_t> types(width);
    for (unsigned c = 0; c < width; ++c)
        types[c] = ColumnRecord(this, c * kColumnRecordSize).type();
    std::vector<qv_value_t> values(chosen.size());
    const unsigned rows = s.totalRows();
    std::vector<unsigned> candidates;
    // When true, only the candidate rows are visited in place of the whole table. They still pass
    // through the same tests as any other row.
    const bool byKey = filter.keyRows(candidates);
    const SRMap* rowMap = maps->rows();
    for (unsigned k = 0, n = byKey ? unsigned(candidates.size()) : rows; k < n; ++k) {
        const unsigned r = byKey ? candidates[k] : k;
        // An early test on the raw slots; a row that passes must still satisfy the full expression
        // below.
        if (!filter.mayMatch(rowMap->locate(r * width * kSlotSize))) continue;
        RowRecord row(this, r * width * kSlotSize);
        int match = 1;
        if (int rc = filter.matches(row, types.data(), width, match)) return rc;
        if (!match) continue;
        for (size_t k = 0; k < chosen.size(); ++k) {
            FieldRecord field = row.value(chosen[k]);
            // A fixed value sits in the slot itself and is copied from there; for other types a
            // pointer to the value is passed on.
            if (isFixedType(types[chosen[k]])) {
                std::memcpy(&values[k], field.value(), kSlotSize);
            } else {
                values[k].ptr_char = static_cast<char*>(field.value());
            }
        }
        // Slot 0 holds the row's change counter. It goes into the result with the row, which thus
        // keeps the source's counter.
        qv_uint64_t counter;
        std::memcpy(&counter, row.value(0).value(), sizeof counter);
        // A row the result cannot take fails the selection: an answer
        // without it would read as one with no such row.  A key the result
        // refuses (one the table holds twice, or one without an order) is
        // one the table's files could never have been given.
        if (int rc = out->addRow(values.data(), 1, counter)) {
            return rc == SR_DUPLICATE_KEY || rc == SR_NO_KEY || rc == SR_NO_KEY_COLUMN
                       ? SR_FILES_DAMAGED
                       : rc;
        }
    }
    if (int rc = out->synchronize()) return rc;
    result = out.release();
    return 0;
}

// Brings this table's columns, defaults, rows and field values into `target`. The order matters:
// columns come first so that new rows fit, and rows before fields so that every key is there when
// fields are compared. Nothing is deleted: rows and columns found only in the target remain.
int SRTableDat::mergeTable(SRTableDat* target) {
    // The control belongs to the target, the table that changes; this table is only read.
    TableReorganizationControl control(target);
    TableState s = state();
    const unsigned width = s.totalColumns();
    // Columns.
    for (unsigned c = 0; c < width; ++c) {
        ColumnRecord column(this, c * kColumnRecordSize);
        SRString name(column.name());
        ColumnRecord* found = nullptr;
        target->columnIndexAndRecordByName(name, found);
        std::unique_ptr<ColumnRecord> theirs(found);
        if (theirs) {
            // A shared name must mean the same kind of column on both sides, otherwise the field
            // comparison further down would mix types.
            if (theirs->type() != column.type() || theirs->qualifier() != column.qualifier())
                return control.result = SR_DUPLICATE_COLUMN;
            qv_value_t mine, other;
            column.defaultValue().field(mine, fromUtf8);
            theirs->defaultValue().field(other, fromUtf8);
            int differs = CompareFields(mine, other, column.type());
            if (differs) target->setColumnDefaultValue(name, mine);
            FreeField(column.type(), mine);
            FreeField(column.type(), other);
            continue;
        }
        // The rows of both tables are matched by key, so a source key column that the target lacks
        // ends the merge.
        if (column.qualifier() == SR_PRIMARY_KEY) return control.result = SR_BAD_COLUMN;
        sr_column_struct_t definition;
        column.column(definition, fromUtf8);
        int rc = target->addColumns(&definition, 1, 1);
        FreeColumnMetadata(&definition, 1);
        if (rc) return control.result = rc;
    }
    const unsigned rows = s.totalRows();
    const unsigned key = s.keyColumnIndex();
    const qv_data_type_t keyType = ColumnRecord(this, key * kColumnRecordSize).type();
    std::vector<char*> names(width);
    std::vector<qv_data_type_t> types(width);
    for (unsigned c = 0; c < width; ++c) {
        ColumnRecord column(this, c * kColumnRecordSize);
        names[c] = column.name();
        types[c] = column.type();
    }
    // New rows.
    for (unsigned r = 0; r < rows; ++r) {
        RowRecord row(this, r * width * kSlotSize);
        qv_value_t keyValue;
        row.value(key).field(keyValue, fromUtf8);
        unsigned at = 0;
        // 0 means that the target already has this key; such a row is left to the pass over
        // changed fields.
        int lookup = target->rowIndexForKey(keyValue, at, 8);
        FreeField(keyType, keyValue);
        if (lookup == 0) continue;
        std::vector<qv_value_t> values(width);
        std::vector<qv_value_t*> pointers(width);
        int rc = 0;
        // Counts the fields converted so far, so that the handler frees these and leaves the unset
        // ones alone.
        unsigned filled = 0;
        try {
            for (; filled < width; ++filled) {
                row.value(filled).field(values[filled], fromUtf8);
                pointers[filled] = &values[filled];
            }
            rc = target->addRow(names.data(), pointers.data(), width, 0, 0);
        } catch (...) {
            for (unsigned c = 0; c < filled; ++c) FreeField(types[c], values[c]);
            throw;
        }
        for (unsigned c = 0; c < width; ++c) FreeField(types[c], values[c]);
        // A row that cannot be added is a failed merge, not a success.
        if (rc) return control.result = rc;
    }
    // Changed fields.  The counter written is the source's whole 64 bits.
    const unsigned long long counter = s.tableChangeCounter();
    for (unsigned r = 0; r < rows; ++r) {
        RowRecord row(this, r * width * kSlotSize);
        qv_value_t keyValue;
        row.value(key).field(keyValue, fromUtf8);
        int rc = 0;
        try {
            // Skips the change counter in column 0 and, below, the key, which is equal by the
            // lookup itself.
            for (unsigned c = 1; c < width && rc == 0; ++c) {
                if (c == key) continue;
                SRString name(names[c]);
                qv_value_t theirs, mine;
                rc = target->getFieldByKey(keyValue, name, &theirs);
                if (rc) break;
                row.value(c).field(mine, fromUtf8);
                // Equal fields are not written, so only real differences reach the target, stamped
                // with the source's counter.
                if (CompareFields(mine, theirs, types[c]))
                    rc = target->setFieldByKey64(keyValue, name, &mine, counter);
                FreeField(types[c], mine);
                FreeField(types[c], theirs);
            }
        } catch (...) {
            FreeField(keyType, keyValue);
            throw;
        }
        FreeField(keyType, keyValue);
        if (rc) return control.result = rc;
    }
    return 0;
}
