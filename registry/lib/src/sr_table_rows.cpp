// Rows and fields of a table: key lookup, adding and deleting rows, reading
// and writing fields, comparing, freeing and dumping values.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "qv/coding.h"
#include "regengine/sr_table_dat.h"
#include "table_layout.h"
#include "table_selection.h"
#include "table_support.h"

using namespace regengine::layout;
using namespace regengine;

// ---- selection -----------------------------------------------------------------

namespace {
// Setting the top bit turns any nonzero code of the expression or conversion library into a
// negative int, for instance 5 becomes 0x80000005, so it stays apart from small positive codes.
// Callers convert only nonzero codes, because zero would come out as a failure too.
constexpr unsigned kLibraryCode = 0x80000000u;
int libraryCode(int rc) { return int(unsigned(rc) | kLibraryCode); }
}  // namespace

// The two members have different owners' rules: the compiled expression goes back to the library
// that built it, while the text is plain malloc memory, whether it came from strdup or from the
// conversion. A compile that failed half way leaves its text to be released here.
regengine::Selection::~Selection() {
    if (expression_) cu_free_expr_1(expression_, nullptr);
    std::free(text_);
}

// Takes the selection in three steps: bring the text into the table's code set, compile it, then
// learn bounds from the result. A null text leaves expression_ null and returns success, which
// means no restriction: matches then accepts each row and keyRows declines. The object is meant
// for one compile, since text_ and expression_ are assigned without releasing earlier values.
int regengine::Selection::compile(const char* text) {
    if (!text) return 0;
    // A null conversion means the text can be used as it is. It is still copied, so that text_ is
    // owned by this object in both cases and the destructor needs no second rule.
    if (cu_iconv_t* conversion = table_->conversionOf(table_->toUtf8Handle(), QV_CHAR_PTR, text)) {
        size_t inLength = 0, outLength = 0;
        int rc = cu_iconv_str_1(conversion, 0, text, &inLength, &text_, &outLength);
        if (rc) return libraryCode(rc);
    } else {
        text_ = strdup(text);
        if (!text_) throw SRException(SR_NO_MEMORY);
    }
    SRTableDat* context = table_;
    int rc = cu_comp_expr_1(text_, 0, SRTableDat::ValidateColumnCallback, &context, &expression_);
    if (rc) return libraryCode(rc);
    // This has to follow a successful compile, because the bounds are obtained by probing
    // expression_. With no expression the bounds are not learned at all.
    learnBounds();
    return 0;
}

// The return value reports a failure and match reports the answer, so callers must test the return
// value first. Without an expression the answer is a match and the row is not looked at.
int regengine::Selection::matches(const RowRecord& row, const qv_data_type_t* types, unsigned width,
                                  int& match) {
    match = 1;
    if (!expression_) return 0;
    // The evaluator receives raw slots and one base address and follows the blob offsets by
    // itself, so the row's blobs have to be checked before it runs.
    table_->checkRowBlobs(row, types, width);
    // Slot offsets count from the first byte after a blob's length word.
    const unsigned char* base = table_->tableMaps()->variable()->locate(0) + kBlobLengthBytes;
    int rc = cu_exec_expr_1(expression_, CU_EXEC_SLOTS, row.slots(), width, &match, base);
    // These three outcomes belong to the values of one row, not to the selection as a whole. The
    // row is counted as not matching and the scan goes on; other codes end the caller's scan.
    if (rc == CU_EXPR_TYPE_MISMATCH || rc == CU_EXPR_OUT_OF_RANGE || rc == CU_EXPR_ARITHMETIC) {
        match = 0;
        return 0;
    }
    return rc ? libraryCode(rc) : 0;
}

namespace {

// Gives the array type that a probe of a column of this type must carry for its values to be
// usable. QV_UNKNOWN marks types that cannot be searched by probe, and keyRows then falls back to
// a full scan.
qv_data_type_t ProbeArrayOf(qv_data_type_t key) {
    switch (key) {
        case QV_INT32:
            return QV_INT32_ARRAY;
        case QV_UINT32:
            return QV_UINT32_ARRAY;
        case QV_INT64:
            return QV_INT64_ARRAY;
        case QV_UINT64:
            return QV_UINT64_ARRAY;
        case QV_FLOAT32:
        case QV_FLOAT64:
            // A literal compared with either is a double.
            return QV_FLOAT64_ARRAY;
        case QV_CHAR_PTR:
            return QV_CHAR_PTR_ARRAY;
        case QV_BINARY_PTR:
            return QV_BINARY_PTR_ARRAY;
        case QV_RSRC_HANDLE_PTR:
            return QV_RSRC_HANDLE_PTR_ARRAY;
        default:
            return QV_UNKNOWN;
    }
}

// The float keys that lie in the doubles [low, high]: a float row holds its
// key exactly as a double, so the bounds move inwards to the nearest floats.
// False when no float lies between them.
bool FloatBounds(double low, double high, qv_value_t& from, qv_value_t& to) {
    // Converting a double outside the range of float is undefined behaviour, so such values become
    // infinities explicitly. The steps below bring them back when needed: a high bound of 1e300
    // becomes infinity, which lies above 1e300, and so moves down to the largest float.
    auto narrow = [](double d) {
        constexpr float kMax = std::numeric_limits<float>::max();
        if (d > double(kMax)) return std::numeric_limits<float>::infinity();
        if (d < -double(kMax)) return -std::numeric_limits<float>::infinity();
        return static_cast<float>(d);
    };
    float l = narrow(low), h = narrow(high);
    // Rounding to float may land on either side of the bound, and one step inwards repairs it. For
    // the range [0.1, 0.1] both bounds round to about 0.1000000015; l is not below 0.1 and stays,
    // h is above it and steps down to about 0.099999994. Now l exceeds h, so no float row can
    // equal the double 0.1.
    if (double(l) < low) l = std::nextafter(l, std::numeric_limits<float>::infinity());
    if (double(h) > high) h = std::nextafter(h, -std::numeric_limits<float>::infinity());
    // Written as a negation so that a NaN in either bound also gives false, as any comparison with
    // NaN fails.
    if (!(l <= h)) return false;
    from.val_float32 = l;
    to.val_float32 = h;
    return true;
}

}  // namespace

namespace {

using Ranges = std::vector<std::pair<qv_value_t, qv_value_t>>;

// The ranges [low, high] of a probe of a fixed-size column of `type`, as
// values of that type; false when the probe does not bound the column (its
// values are those that cannot match, or of another type).
bool ProbedRanges(const cu_probe_t& probe, qv_data_type_t type, Ranges& out) {
    // A complemented probe lists the values to leave out, so it cannot be read as ranges to keep.
    // A probe of another array type would have its values read through the wrong union member
    // below.
    if (probe.complement || probe.data_type != uint32_t(ProbeArrayOf(type))) return false;
    out.clear();
    // Values come in pairs, low then high, both inclusive; four values give two ranges. The result
    // may be true with an empty list, which is a real bound: no value of the column can match.
    for (uint32_t i = 0; i + 1 < probe.count; i += 2) {
        qv_value_t low = probe.values[i], high = probe.values[i + 1];
        // The two doubles are passed by value, so it does no harm that low and high are also the
        // places the floats are written to. A range holding no float is dropped, not treated as a
        // failure.
        if (type == QV_FLOAT32 && !FloatBounds(low.val_float64, high.val_float64, low, high))
            continue;
        out.emplace_back(low, high);
    }
    return true;
}

// A failed probe is returned as null, which callers take as nothing learned about the column and
// never as an error of the selection. The probe is a malloc block, hence std::free as the deleter.
std::unique_ptr<cu_probe_t, void (*)(void*)> Probe(const cu_expr_t* expression, unsigned column) {
    cu_probe_t* probe = nullptr;
    if (cu_probe_expr_1(expression, 0, column, &probe) != 0) probe = nullptr;
    return {probe, &std::free};
}

}  // namespace

// One range containing the value is enough, and both ends count as inside. With ranges [1, 1] and
// [5, 9] the value 5 passes and 4 does not. An empty list rejects each row.
bool regengine::Selection::Bounds::holds(const unsigned char* slots) const {
    qv_value_t v;
    // The slot is copied out instead of being read through a cast pointer, so nothing is assumed
    // about the alignment of the row's bytes.
    std::memcpy(&v, slots + slot, kSlotSize);
    for (const auto& [low, high] : ranges)
        if (SRTableDat::CompareFields(v, low, type) >= 0 &&
            SRTableDat::CompareFields(v, high, type) <= 0)
            return true;
    return false;
}

// A probe's ranges hold every value the column has in a matching row, so a
// row outside them is left out unseen: it could only have not matched (or,
// with damaged values in other columns, failed).  The key column is left to
// keyRows, which finds its rows by the key's order.
void regengine::Selection::learnBounds() {
    bounds_.clear();
    TableState s = table_->state();
    const unsigned width = s.totalColumns();
    const bool keyed = s.keyColumnIsEstablished();
    for (unsigned c = 0; c < width; ++c) {
        if (keyed && c == s.keyColumnIndex()) continue;
        const qv_data_type_t type = ColumnRecord(table_, c * kColumnRecordSize).type();
        // A variable column's slot holds the offset of its blob, not the value, so comparing the
        // slot with a range would mean nothing.
        if (!isFixedType(type)) continue;
        auto probe = Probe(expression_, c);
        // The slot's byte offset within a row is stored, not the column number, so that holds can
        // go straight to it. Column 3, for example, gives 3 * kSlotSize.
        Bounds b{c * kSlotSize, type, {}};
        if (probe && ProbedRanges(*probe, type, b.ranges)) bounds_.push_back(std::move(b));
    }
}

// On true, found lists the candidate rows in ascending order without repeats, and each still has
// to pass matches, because the other columns were not considered. On false, found says nothing and
// the caller must scan the whole table.
bool regengine::Selection::keyRows(std::vector<unsigned>& found) const {
    if (!expression_) return false;
    TableState s = table_->state();
    if (!s.keyColumnIsEstablished()) return false;
    const unsigned keyColumn = s.keyColumnIndex();
    const qv_data_type_t type = ColumnRecord(table_, keyColumn * kColumnRecordSize).type();
    if (ProbeArrayOf(type) == QV_UNKNOWN) return false;
    auto probe = Probe(expression_, keyColumn);
    if (!probe || probe->complement || probe->data_type != uint32_t(ProbeArrayOf(type)))
        return false;
    const unsigned rows = s.totalRows();
    const unsigned width = s.totalColumns() * kSlotSize;
    auto keyOf = [&](unsigned r) {
        qv_value_t v;
        // Fixed keys are copied by value, while a variable key is only pointed at inside the
        // variable map. The pointer is good for the comparison at hand and is not kept.
        FieldRecord field = RowRecord(table_, r * width).value(keyColumn);
        if (isFixedType(type)) {
            std::memcpy(&v, field.value(), kSlotSize);
        } else {
            v.ptr_char = static_cast<char*>(field.value());
        }
        return v;
    };
    // The first row whose key is not below `key`: the key lookup's own
    // search, which reads the key slots directly.
    auto lowerBound = [&](const qv_value_t& key) {
        unsigned r = 0;
        // The return code can be ignored: an exact hit and a miss both set r, the miss to the
        // place where the key would sort. The limit of 0 is essential, since the linear scan would
        // answer a miss with the row count instead.
        table_->rowIndexForKey(key, r, 0);
        return r;
    };
    found.clear();
    if (isVariableType(type)) {
        // Texts, binaries and handles come one value each, never a stretch:
        // the row holding it, if any.
        char* values = reinterpret_cast<char*>(&probe->count);
        for (uint32_t i = 0; i < probe->count; ++i) {
            qv_value_t key;
            // Inside a probe a variable value is an offset counted from the address of the count
            // field, and it is turned into a pointer here. The key therefore points into the
            // probe's own block and must not outlive it.
            key.ptr_char = values + probe->values[i].val_uint32;
            const unsigned r = lowerBound(key);
            // A key above the last one gives r equal to rows, so the range test has to come before
            // keyOf reads the row.
            if (r < rows && SRTableDat::CompareFields(keyOf(r), key, type) == 0) found.push_back(r);
        }
    } else {
        Ranges ranges;
        // The result needs no test, because the two conditions that make it false were already
        // ruled out for this probe above.
        ProbedRanges(*probe, type, ranges);
        // Rows are in key order, so each range is one unbroken run. With keys 10, 20, 30, 40 and
        // the range [15, 30], lowerBound gives row 1, rows 1 and 2 are taken, and the walk stops
        // at 40.
        for (const auto& [low, high] : ranges)
            for (unsigned r = lowerBound(low);
                 r < rows && SRTableDat::CompareFields(keyOf(r), high, type) <= 0; ++r) {
                found.push_back(r);
            }
    }
    // Probed values may repeat or come in any order. Sorting gives the caller the same row order
    // as a full scan, and removing repeats keeps a row from being evaluated twice.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return true;
}

// ---- key lookup ------------------------------------------------------------------

int SRTableDat::rowIndexForKey(const qv_value_t& key, unsigned& rowIndex, unsigned linearLimit) {
    // Returns 0 when the key is found, 1 when it is not and -1 when the table has no key column,
    // in which case rowIndex is left as it was. After a 1, rowIndex is the key's sorted place only
    // if the linear scan was not used, so code that inserts must pass a linearLimit of 0.
    TableState s = state();
    if (!s.keyColumnIsEstablished()) return -1;
    const unsigned keyColumn = s.keyColumnIndex();
    const qv_data_type_t type = ColumnRecord(this, keyColumn * kColumnRecordSize).type();
    const unsigned rows = s.totalRows();
    const unsigned width = s.totalColumns() * kSlotSize;
    if (rows == 0) {
        rowIndex = 0;
        return 1;
    }
    // The key's slot read directly: a search looks at some twenty rows, and
    // building a row and field record for each cost more than the compare.
    // A key of a type no value can be read back in (only damage makes one)
    // is refused as the reads refuse it, not searched as if no row matched.
    if ((!isFixedType(type) && !isVariableType(type)) || type == QV_SBS_PTR)
        throw SRException(SR_BAD_TYPE);
    const SRMap* rowMap = maps->rows();
    const unsigned keySlot = keyColumn * kSlotSize;
    // The variable map's used part cannot change while the search holds
    // the table's lock: read once, not for every row looked at.
    const uint64_t blobsUsed = isFixedType(type) ? 0 : blobBytesUsed();
    auto keyOf = [&](unsigned r) {
        qv_value_t v;
        const unsigned char* slot = rowMap->locate(r * width + keySlot);
        if (isFixedType(type)) {
            std::memcpy(&v, slot, kSlotSize);
        } else {
            unsigned length = 0;
            // The slot gives only an offset; blobWithin turns it into a pointer and is given the
            // used size of the variable map to hold the offset against.
            v.ptr_char = reinterpret_cast<char*>(blobWithin(qv::get_ne32(slot), length, blobsUsed));
        }
        return v;
    };
    // Small tables are scanned from the first row: with a limit of 8 that means up to 7 rows. A
    // miss reports the row count, which is not where the key would sort. With a limit of 0 this
    // branch is never entered.
    if (rows < linearLimit) {
        for (unsigned r = 0; r < rows; ++r) {
            if (CompareFields(key, keyOf(r), type) == 0) {
                rowIndex = r;
                return 0;
            }
        }
        rowIndex = rows;
        return 1;
    }
    // A key above the last row's goes after it, without a search: rows
    // arriving in key order (the rows of a selection's result) are appended.
    if (CompareFields(keyOf(rows - 1), key, type) < 0) {
        rowIndex = rows;
        return 1;
    }
    // Half-open bounds: a key below row 0 ends at 0, never below it.
    unsigned low = 0, high = rows;
    // Rows below low sort before the key, and rows from high on sort after it. With keys 10, 20,
    // 30, 40 and the key 25, middle is 2 and high becomes 2; then middle is 1 and low becomes 2.
    // The loop ends with 2, the place between 20 and 30.
    while (low < high) {
        unsigned middle = low + (high - low) / 2;
        int c = CompareFields(keyOf(middle), key, type);
        if (c == 0) {
            rowIndex = middle;
            return 0;
        }
        if (c < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    rowIndex = low;
    return 1;
}

// ---- growth ------------------------------------------------------------------------

RowRecord* SRTableDat::insertRow(unsigned rowIndex) {
    // The record is allocated with new and belongs to the caller; null means the row map could not
    // grow. The row's slots are not filled in yet, and the caller must do that before anything
    // reads them.
    return makeRoomForRow(rowIndex)
               ? new RowRecord(this, rowIndex * state().totalColumns() * kSlotSize)
               : nullptr;
}

// Opens a gap one row wide at rowIndex and counts it as a row. The gap still holds whatever bytes
// were there, so a caller that cannot fill it has to take it out again, as insertKeyedRow does
// through removeInsertedRow.
bool SRTableDat::makeRoomForRow(unsigned rowIndex) {
    TableState s = state();
    const unsigned size = s.totalColumns() * kSlotSize;
    const unsigned end = s.newRowOffset();
    SRMap* rows = maps->rows();
    // Growing comes before any change to the state, so a false result leaves the count, the
    // offsets and the rows as they were.
    if (!rows->contains(end, size)) {
        std::ptrdiff_t displacement = 0;
        if (rows->increase(displacement, GrowthFor(rows->totalBytes(), kRowsPerGrowth * size)))
            return false;
    }
    // The end offset and the row count move forward together, so that the offset stays equal to
    // the count times the row size.
    s.newRowOffset(end + size);
    const unsigned total = s.totalRows();
    // With 5 rows and rowIndex 2, rows 2, 3 and 4 move up to 3, 4 and 5. A row added at the end
    // needs no move.
    if (rowIndex < total)
        rows->move((rowIndex + 1) * size, rowIndex * size, (total - rowIndex) * size);
    s.totalRows(total + 1);
    return true;
}

// Returns a record allocated with new that the caller owns and must fill, or null, with the state
// unchanged, when the column map cannot grow. Row size is derived from the column count raised
// here, and no stored row is laid out anew for it.
ColumnRecord* SRTableDat::appendColumn() {
    TableState s = state();
    const unsigned offset = s.newColumnOffset();
    SRMap* columns = maps->columns();
    if (!columns->contains(offset, kColumnRecordSize)) {
        std::ptrdiff_t displacement = 0;
        if (columns->increase(displacement, kColumnsPerGrowth * kColumnRecordSize)) return nullptr;
    }
    s.newColumnOffset(offset + kColumnRecordSize);
    s.totalColumns(s.totalColumns() + 1);
    return new ColumnRecord(this, offset);
}

namespace {

// The variable map's totals, kept before a write that may fail part way and
// put back when it does: the blobs the write appended past the kept end are
// given back, and what it counted unused is counted as before. While the
// write's reorganization control lives no blob moves, so nothing the kept
// end leaves out is referred to once the write's own slots are put back.
class VariableTotals {
  public:
    explicit VariableTotals(const TableState& s)
        : total(s.variableTotalBytes()), unused(s.variableUnusedBytes()) {}
    // The state object is passed by value, yet its setters write to the table's own state, so the
    // copy is enough to change the table.
    void restore(TableState s) const {
        s.variableTotalBytes(total);
        s.variableUnusedBytes(unused);
    }

  private:
    unsigned total;
    unsigned unused;
};

// Takes a freshly inserted row out again when filling it failed, so that a
// table without a second copy never keeps a row of unset slots.
void removeInsertedRow(SRTableDat* table, unsigned rowIndex) {
    TableState s = table->state();
    const unsigned size = s.totalColumns() * kSlotSize;
    const unsigned total = s.totalRows();
    // This is the reverse of the move in makeRoomForRow. Removing row 2 of 6 brings rows 3 to 5
    // down by one; removing the last row moves nothing. Space gained by growing the map is kept.
    if (rowIndex + 1 < total)
        table->tableMaps()->rows()->move(rowIndex * size, (rowIndex + 1) * size,
                                         (total - rowIndex - 1) * size);
    s.totalRows(total - 1);
    s.newRowOffset(s.newRowOffset() - size);
}

// Inserts the row of `key` where it sorts, stamps its change counter and
// fills columns 1.. through fill(row, column index, column); a fault on the
// way takes the row out again, and gives back the blobs its filled fields
// appended (no slot refers to them, and counted as used they would stay in
// the table's size, its image and its copies until the next compaction).
template <class Fill>
int insertKeyedRow(SRTableDat* table, TableReorganizationControl& control, const TableState& s,
                   const qv_value_t& key, unsigned char useCounter, unsigned long long counter,
                   Fill fill) {
    unsigned position = 0;
    // The limit of 0 forces the binary search, whose answer on a miss is the insertion place. Any
    // other limit could put a small table's new row at the end and break the key order that later
    // lookups rely on.
    int found = table->rowIndexForKey(key, position, 0);
    if (found == 0) return control.result = SR_DUPLICATE_KEY;
    if (found < 0) return control.result = SR_NO_KEY;
    // The row's record on the stack: a selection inserts a row for each
    // row it finds, and allocates nothing for it.
    if (!table->makeRoomForRow(position)) return control.result = SR_NO_MEMORY;
    const unsigned width = s.totalColumns();
    RowRecord row(table, position * width * kSlotSize);
    // Taken after the lookup and the growth but before the first field is written, so the totals
    // are those of the table without any blob of this row.
    const VariableTotals totals(s);
    try {
        qv_value_t change;
        // Column 0 holds the row's change counter in each row. Without a counter from the caller,
        // the table's current one is used.
        change.val_uint64 = useCounter ? counter : s.tableChangeCounter();
        row.value(0, QV_UINT64, change, table->toUtf8Handle(), 0);
        for (unsigned c = 1; c < width; ++c)
            fill(row, c, ColumnRecord(table, c * kColumnRecordSize));
    } catch (...) {
        // The control object belongs to the caller and is destroyed as the exception passes
        // through it, so the failed result has to be recorded before the rethrow.
        control.result = -1;
        removeInsertedRow(table, position);
        totals.restore(table->state());
        throw;
    }
    return 0;
}

}  // namespace

// ---- adding rows --------------------------------------------------------------------

int respectiveFieldForColumnName(const SRString& name, char** names, qv_value_t** values,
                                 unsigned count, qv_value_t*& value) {
    const char* wanted = text(name);
    // The first entry with the name wins if it is given twice, and null names are passed over. A
    // return of 1 can still come with a null value, so the callers here test the value pointer and
    // not the return code.
    for (unsigned i = 0; i < count; ++i) {
        if (names[i] && std::strcmp(names[i], wanted) == 0) {
            value = values[i];
            return 1;
        }
    }
    value = nullptr;
    return 0;
}

int respectiveFieldForColumnIndex(unsigned column, unsigned* columns, qv_value_t** values,
                                  unsigned count, qv_value_t*& value) {
    for (unsigned i = 0; i < count; ++i) {
        if (columns[i] == column) {
            value = values[i];
            return 1;
        }
    }
    value = nullptr;
    return 0;
}

int SRTableDat::keyValueIsUsable(const qv_value_t& key) {
    TableState s = state();
    qv_data_type_t type = ColumnRecord(this, s.keyColumnIndex() * kColumnRecordSize).type();
    // A NaN has no place in the order: it would equal every key.
    if (type == QV_FLOAT32 && std::isnan(key.val_float32)) return 0;
    if (type == QV_FLOAT64 && std::isnan(key.val_float64)) return 0;
    return 1;
}

int SRTableDat::addRow(char** names, qv_value_t** values, unsigned count, unsigned char useCounter,
                       unsigned long long counter) {
    if (!names || !values) return SR_MISSING_ARGUMENT;
    if (count == 0) return SR_COLUMN_NOT_FOUND;
    TableReorganizationControl control(this);
    TableState s = state();
    if (!s.keyColumnIsEstablished()) return control.result = SR_NO_KEY_COLUMN;
    // All names are checked before the row is inserted, so an unknown column is reported as a
    // plain code without a row having to be taken out again.
    for (unsigned i = 0; i < count; ++i)
        if (!names[i] || columnIndexByName(SRString(names[i])) < 0)
            return control.result = SR_COLUMN_NOT_FOUND;
    ColumnRecord keyColumn(this, s.keyColumnIndex() * kColumnRecordSize);
    qv_value_t* key = nullptr;
    respectiveFieldForColumnName(SRString(keyColumn.name()), names, values, count, key);
    // A key column that is not named, or is named with a null value, ends here. Unlike the other
    // columns, the key does not fall back to the column's default.
    if (!key || !keyValueIsUsable(*key)) return control.result = SR_NO_KEY;
    return insertKeyedRow(
        this, control, s, *key, useCounter, counter,
        [&](RowRecord& row, unsigned c, const ColumnRecord& column) {
            qv_value_t* given = nullptr;
            respectiveFieldForColumnName(SRString(column.name()), names, values, count, given);
            if (given) {
                row.value(c, column.type(), *given, toUtf8, 1);
            } else {
                // A column left out, or given a null value, takes its default. Whatever the
                // column's type, ptr_char here is the address of the stored default and not the
                // value itself, which is why the last argument differs from that of the branch
                // above.
                qv_value_t stored;
                stored.ptr_char = static_cast<char*>(column.defaultValue().value());
                row.value(c, column.type(), stored, toUtf8, 2);
            }
        });
}

// Serves both positional forms of addRow: exactly one of flat and pointers is set. The caller's
// values leave out the change counter in column 0, so column c is found at index c - 1; a key in
// column 1 is read from the first value.
int SRTableDat::addRowStored(qv_value_t* flat, qv_value_t** pointers, unsigned char useCounter,
                             unsigned long long counter) {
    TableReorganizationControl control(this);
    TableState s = state();
    if (!s.keyColumnIsEstablished()) return control.result = SR_NO_KEY_COLUMN;
    const unsigned keyIndex = s.keyColumnIndex();
    // With the key in column 0 the index below would wrap around to a huge number. The caller has
    // no value for that column anyway.
    if (keyIndex == 0) return control.result = SR_NO_KEY;
    const qv_value_t& key = flat ? flat[keyIndex - 1] : *pointers[keyIndex - 1];
    if (!keyValueIsUsable(key)) return control.result = SR_NO_KEY;
    return insertKeyedRow(this, control, s, key, useCounter, counter,
                          [&](RowRecord& row, unsigned c, const ColumnRecord& column) {
                              if (flat) {
                                  row.value(c, column.type(), flat[c - 1], toUtf8, 3);
                              } else {
                                  row.value(c, column.type(), *pointers[c - 1], toUtf8, 1);
                              }
                          });
}

int SRTableDat::addRow(qv_value_t** values, unsigned char useCounter, unsigned long long counter) {
    return addRowStored(nullptr, values, useCounter, counter);
}

int SRTableDat::addRow(qv_value_t* values, unsigned char useCounter, unsigned long long counter) {
    return addRowStored(values, nullptr, useCounter, counter);
}

// ---- deleting rows -----------------------------------------------------------------

// The rows are named by their places before any goes (a place named twice
// goes once).  Nothing goes when a place is out of range.  The rows that
// stay move down once each, in one pass, however many go.
int SRTableDat::DeleteRows(SRTableDat* table, unsigned* rowIndices, unsigned count) {
    TableReorganizationControl control(table);
    TableState s = table->state();
    const unsigned width = s.totalColumns();
    const unsigned size = width * kSlotSize;
    const unsigned total = s.totalRows();
    // One mark for each row makes repeated places harmless and gives ascending order without
    // sorting the input.
    std::vector<unsigned char> doomed(total, 0);
    unsigned first = total;
    for (unsigned i = 0; i < count; ++i) {
        if (rowIndices[i] >= total) return control.result = SR_ROW_OUT_OF_RANGE;
        doomed[rowIndices[i]] = 1;
        first = std::min(first, rowIndices[i]);
    }
    // Reached when no rows were named. Nothing is moved and rowsShrunk is not set.
    if (first == total) return 0;
    std::vector<qv_data_type_t> types(width);
    for (unsigned c = 0; c < width; ++c)
        types[c] = ColumnRecord(table, c * kColumnRecordSize).type();
    SRMap* rows = table->maps->rows();
    unsigned unused = s.variableUnusedBytes();
    unsigned to = first;
    // With 6 rows and rows 1 and 3 doomed, to starts at 1. Row 2 moves to 1, then rows 4 and 5
    // move together to 2 and 3, and to ends as 4, the new row count. Runs of kept rows are moved
    // whole instead of row by row.
    for (unsigned r = first; r < total;) {
        if (doomed[r]) {
            // Kept rows only move to places below r, so a doomed row's slots are still intact when
            // its blobs are looked up here.
            RowRecord row(table, r * size);
            for (unsigned c = 0; c < width; ++c) {
                if (!isVariableType(types[c])) continue;
                unsigned length;
                table->blobAt(row.valueAsOffset(c), length);
                // The blobs stay where they are in the variable map; only their size, the length
                // word included, is added to the unused count.
                unused += length + kBlobLengthBytes;
            }
            ++r;
            continue;
        }
        unsigned end = r;
        while (end < total && !doomed[end]) ++end;
        rows->move(to * size, r * size, (end - r) * size);
        to += end - r;
        r = end;
    }
    s.variableUnusedBytes(unused);
    s.totalRows(to);
    // The offset of the next new row follows the count, so the state check
    // of the next bracket holds.
    s.newRowOffset(to * size);
    table->rowsShrunk = 1;
    return 0;
}

// Works in two passes: it first gathers the matching rows, then deletes them together. Row numbers
// stay valid while the selection runs, and an evaluation failure returns before any row has gone.
int SRTableDat::deleteRows(const char* selection) {
    TableState s = state();
    const unsigned rows = s.totalRows();
    // An empty table is reported before the selection is compiled, so errors in the text do not
    // show up in that case.
    if (rows == 0) return SR_NO_ROWS;
    const unsigned width = s.totalColumns();
    Selection filter(this);
    if (int rc = filter.compile(selection)) return rc;
    std::vector<qv_data_type_t> types(width);
    for (unsigned c = 0; c < width; ++c)
        types[c] = ColumnRecord(this, c * kColumnRecordSize).type();
    std::vector<unsigned> candidates;
    const bool byKey = filter.keyRows(candidates);
    std::vector<unsigned> doomed;
    const SRMap* rowMap = maps->rows();
    // When the key narrows the search, k runs over the candidates; otherwise it runs over all
    // rows. With candidates 4 and 9 only those two rows are looked at.
    for (unsigned k = 0, n = byKey ? unsigned(candidates.size()) : rows; k < n; ++k) {
        const unsigned r = byKey ? candidates[k] : k;
        // A test on the raw slots, made before a row record is built and the expression is run, so
        // that rows it rules out cost little.
        if (!filter.mayMatch(rowMap->locate(r * width * kSlotSize))) continue;
        int match = 1;
        if (int rc =
                filter.matches(RowRecord(this, r * width * kSlotSize), types.data(), width, match))
            return rc;
        if (match) doomed.push_back(r);
    }
    if (doomed.empty()) {
        deletedNothing = 1;
        return 0;
    }
    return DeleteRows(this, doomed.data(), unsigned(doomed.size()));
}

// ---- reading fields ----------------------------------------------------------------

int SRTableDat::findColumnFrom(const char* name, unsigned& from) const {
    TableState s(maps->state());
    // The search starts where the last one ended and wraps around: with 5 columns and from at 3 it
    // tries 3, 4, 0, 1, 2. Names asked for in table order are thus each found at the first
    // comparison. A miss leaves from unchanged.
    const unsigned width = s.totalColumns();
    for (unsigned k = 0; k < width; ++k) {
        unsigned c = (from + k) % width;
        ColumnRecord column(const_cast<SRTableDat*>(this), c * kColumnRecordSize);
        if (std::strcmp(column.name(), name) == 0) {
            from = (c + 1) % width;
            return int(c);
        }
    }
    return -1;
}

int SRTableDat::getFieldsOfRow(unsigned rowIndex, char** columns, unsigned count,
                               qv_value_t** outputs) {
    RowRecord row(this, rowIndex * state().totalColumns() * kSlotSize);
    unsigned from = 0;
    for (unsigned i = 0; i < count; ++i) {
        int c = columns[i] ? findColumnFrom(columns[i], from) : -1;
        // Fields are read as their names are resolved, so when a later name is unknown the outputs
        // before it have already been filled.
        if (c < 0) return SR_COLUMN_NOT_FOUND;
        row.value(unsigned(c)).field(*outputs[i], fromUtf8);
    }
    return 0;
}

int SRTableDat::getFieldsOfRow(unsigned rowIndex, unsigned* columns, unsigned count,
                               qv_value_t** outputs) {
    RowRecord row(this, rowIndex * state().totalColumns() * kSlotSize);
    for (unsigned i = 0; i < count; ++i) row.value(columns[i]).field(*outputs[i], fromUtf8);
    return 0;
}

namespace {

bool anyNull(qv_value_t** values, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
        if (!values[i]) return true;
    return false;
}

}  // namespace

int SRTableDat::getFieldByKey(const qv_value_t& key, const SRString& column, qv_value_t* output) {
    if (!output) return SR_MISSING_ARGUMENT;
    unsigned r;
    // Only the row of an exact match is needed here, so the linear scan for small tables is
    // allowed; the place reported on a miss is not used.
    if (rowIndexForKey(key, r, 8) != 0) return SR_KEY_NOT_FOUND;
    char* name = const_cast<char*>(text(column));
    return getFieldsOfRow(r, &name, 1, &output);
}

int SRTableDat::getFieldsByKey(const qv_value_t& key, char** columns, unsigned count,
                               qv_value_t** outputs) {
    if (!outputs || !columns || anyNull(outputs, count)) return SR_MISSING_ARGUMENT;
    unsigned r;
    if (rowIndexForKey(key, r, 8) != 0) return SR_KEY_NOT_FOUND;
    return getFieldsOfRow(r, columns, count, outputs);
}

int SRTableDat::getFieldByIndex(int rowIndex, const SRString& column, qv_value_t* output) {
    if (!output) return SR_MISSING_ARGUMENT;
    // The negative test must come first, as the conversion to unsigned would turn -1 into a very
    // large index. The row record itself is built from an offset, so the check belongs here,
    // before getFieldsOfRow.
    if (rowIndex < 0 || unsigned(rowIndex) >= state().totalRows()) return SR_ROW_OUT_OF_RANGE;
    char* name = const_cast<char*>(text(column));
    return getFieldsOfRow(unsigned(rowIndex), &name, 1, &output);
}

int SRTableDat::getFieldsByIndex(int rowIndex, char** columns, unsigned count,
                                 qv_value_t** outputs) {
    if (!outputs || !columns || anyNull(outputs, count)) return SR_MISSING_ARGUMENT;
    if (rowIndex < 0 || unsigned(rowIndex) >= state().totalRows()) return SR_ROW_OUT_OF_RANGE;
    return getFieldsOfRow(unsigned(rowIndex), columns, count, outputs);
}

int SRTableDat::getFieldByKey(const qv_value_t& key, unsigned column, qv_value_t* output) {
    unsigned r;
    if (rowIndexForKey(key, r, 8) != 0) return SR_KEY_NOT_FOUND;
    return getFieldsOfRow(r, &column, 1, &output);
}

int SRTableDat::getFieldsByKey(const qv_value_t& key, unsigned* columns, unsigned count,
                               qv_value_t** outputs) {
    unsigned r;
    return getFieldsByKey(key, columns, count, outputs, r);
}

// Also hands back the row that was found, so a caller can go on by index without a second lookup.
// After SR_KEY_NOT_FOUND the value of rowIndex does not name the key's row.
int SRTableDat::getFieldsByKey(const qv_value_t& key, unsigned* columns, unsigned count,
                               qv_value_t** outputs, unsigned& rowIndex) {
    if (rowIndexForKey(key, rowIndex, 8) != 0) return SR_KEY_NOT_FOUND;
    return getFieldsOfRow(rowIndex, columns, count, outputs);
}

int SRTableDat::getFieldByIndex(int rowIndex, unsigned column, qv_value_t* output) {
    if (rowIndex < 0 || unsigned(rowIndex) >= state().totalRows()) return SR_ROW_OUT_OF_RANGE;
    return getFieldsOfRow(unsigned(rowIndex), &column, 1, &output);
}

int SRTableDat::getFieldsByIndex(int rowIndex, unsigned* columns, unsigned count,
                                 qv_value_t** outputs) {
    if (rowIndex < 0 || unsigned(rowIndex) >= state().totalRows()) return SR_ROW_OUT_OF_RANGE;
    return getFieldsOfRow(unsigned(rowIndex), columns, count, outputs);
}

// ---- writing fields ----------------------------------------------------------------

namespace {

void writeCounter(RowRecord& row, unsigned long long counter, cu_iconv_t* conversion) {
    qv_value_t change;
    change.val_uint64 = counter;
    row.value(0, QV_UINT64, change, conversion, 0);
}

// Used by the setters that take column names: they refuse both the key and the change counter in
// column 0. The setters that take column numbers use isKey instead and let column 0 through.
bool isKeyOrSystem(SRTableDat* table, unsigned column) {
    TableState s = table->state();
    return column == 0 || (s.keyColumnIsEstablished() && column == s.keyColumnIndex());
}

bool isKey(SRTableDat* table, unsigned column) {
    TableState s = table->state();
    return s.keyColumnIsEstablished() && column == s.keyColumnIndex();
}

}  // namespace

// The caller has already checked the row and the column. The field is stored first, so a store
// that throws leaves the change counter alone; and if column is 0, the counter given here is what
// remains in it.
int SRTableDat::setFieldImpl(RowRecord& row, unsigned column, qv_value_t* value,
                             unsigned long long counter) {
    TableReorganizationControl control(this);
    ColumnRecord record(this, column * kColumnRecordSize);
    row.value(column, record.type(), *value, toUtf8, 0);
    writeCounter(row, counter, toUtf8);
    return 0;
}

// Lookup, column name and permission are all settled before setFieldImpl opens the write. A
// missing key is therefore reported ahead of an unknown column.
int SRTableDat::setFieldByKey64(const qv_value_t& key, const SRString& column, qv_value_t* value,
                                unsigned long long counter) {
    if (!value) return SR_MISSING_ARGUMENT;
    unsigned r;
    if (rowIndexForKey(key, r, 8) != 0) return SR_KEY_NOT_FOUND;
    int c = columnIndexByName(column);
    if (c < 0) return SR_COLUMN_NOT_FOUND;
    if (isKeyOrSystem(this, unsigned(c))) return SR_BAD_COLUMN;
    RowRecord row(this, r * state().totalColumns() * kSlotSize);
    return setFieldImpl(row, unsigned(c), value, counter);
}

int SRTableDat::setFieldByKey(const qv_value_t& key, const SRString& column, qv_value_t* value,
                              unsigned char useCounter, unsigned int counter) {
    // The 32-bit counter is widened here. When useCounter is zero its value is ignored and the
    // table's current change counter is stamped on the row.
    return setFieldByKey64(key, column, value, useCounter ? counter : state().tableChangeCounter());
}

int SRTableDat::setFieldByIndex(int rowIndex, const SRString& column, qv_value_t* value,
                                unsigned char useCounter, unsigned int counter) {
    if (!value) return SR_MISSING_ARGUMENT;
    TableState s = state();
    if (rowIndex < 0 || unsigned(rowIndex) >= s.totalRows()) return SR_ROW_OUT_OF_RANGE;
    int c = columnIndexByName(column);
    if (c < 0) return SR_COLUMN_NOT_FOUND;
    if (isKeyOrSystem(this, unsigned(c))) return SR_BAD_COLUMN;
    RowRecord row(this, unsigned(rowIndex) * s.totalColumns() * kSlotSize);
    return setFieldImpl(row, unsigned(c), value, useCounter ? counter : s.tableChangeCounter());
}

namespace {

// What a write of several fields changes in its row, kept before the first
// store so that a store failing part way (a text the code set cannot take,
// an element of no known type, a map that cannot grow) puts the row back:
// its slots (the fixed values, the change counter and where each blob is),
// the stored blob of each variable field written (a value that fits is
// written over it) and the variable map's totals (one that does not is
// added past their end). A transient table has no write bracket to roll
// back, and a failed call leaves no field of the row changed in any table.
// While the write's reorganization control lives no blob moves, so the kept
// offsets stay good, and putting them back writes inside the maps only.
class RowUndo {
  public:
    RowUndo(SRTableDat* table, const RowRecord& row, unsigned width)
        : maps(table->tableMaps()), table(table), rowOffset(row.offset()), totals(table->state()) {
        // The whole row is copied, not only the fields to be written, which covers the change
        // counter in column 0 as well.
        const auto* from = static_cast<const unsigned char*>(row.slots());
        slots.assign(from, from + std::size_t(width) * kSlotSize);
    }

    void keep(const RowRecord& row, unsigned column, qv_data_type_t type) {
        // For fixed types the slot copy made by the constructor is already enough, so there is no
        // blob to keep.
        if (!isVariableType(type) || type == QV_SBS_PTR) return;
        const unsigned offset = row.valueAsOffset(column);
        // A column listed twice leads to the same offset, and its blob is kept once. This works
        // because keep is called for all fields before the first store, while each slot still
        // points at its old blob.
        for (const Blob& b : blobs)
            if (b.offset == offset) return;
        unsigned length = 0;
        const unsigned char* value = table->blobAt(offset, length);
        // blobAt returns the value's first byte, so the copy starts at the length word in front of
        // it. A shorter value written over the blob changes that word too, and both must return
        // together.
        const unsigned char* start = value - kBlobLengthBytes;
        blobs.push_back({offset, std::vector<unsigned char>(start, value + length)});
    }

    void restore() {
        std::ptrdiff_t displacement = 0;
        // The saved bytes go back to the offsets they came from, at their old sizes, so no map has
        // to grow and the displacement is not looked at.
        for (const Blob& b : blobs)
            maps->variable()->set(b.offset, b.bytes.data(), unsigned(b.bytes.size()), displacement,
                                  0, 0);
        maps->rows()->set(rowOffset, slots.data(), unsigned(slots.size()), displacement, 0, 0);
        totals.restore(table->state());
    }

  private:
    struct Blob {
        unsigned offset;
        std::vector<unsigned char> bytes;
    };
    SRTableMaps* maps;
    SRTableDat* table;
    unsigned rowOffset;
    VariableTotals totals;
    std::vector<unsigned char> slots;
    std::vector<Blob> blobs;
};

// The fields of one row, each column already found and allowed: all of
// them stored with the row's change counter, or, when one cannot be, none.
int storeFieldsOfRow(SRTableDat* table, unsigned rowIndex, const unsigned* columns, unsigned count,
                     qv_value_t** values) {
    const TableState s = table->state();
    RowRecord row(table, rowIndex * s.totalColumns() * kSlotSize);
    std::vector<qv_data_type_t> types(count);
    for (unsigned i = 0; i < count; ++i)
        types[i] = ColumnRecord(table, columns[i] * kColumnRecordSize).type();
    RowUndo undo(table, row, s.totalColumns());
    // Must be complete before the first write below: once a field is stored, its old blob may have
    // been overwritten.
    for (unsigned i = 0; i < count; ++i) undo.keep(row, columns[i], types[i]);
    try {
        // The counter goes in before the fields, so a value given for column 0 by a caller using
        // column numbers replaces it.
        writeCounter(row, s.tableChangeCounter(), table->toUtf8Handle());
        for (unsigned i = 0; i < count; ++i)
            row.value(columns[i], types[i], *values[i], table->toUtf8Handle(), 0);
    } catch (...) {
        undo.restore();
        throw;
    }
    return 0;
}

}  // namespace

// Columns are resolved into found first, and the writing is left to storeFieldsOfRow. An unknown
// name or a protected column anywhere in the list thus returns with the row untouched.
int SRTableDat::setFieldsOfRow(unsigned rowIndex, char** columns, unsigned count,
                               qv_value_t** values) {
    TableReorganizationControl control(this);
    // Every column is found, and may be written, before any field is.
    std::vector<unsigned> found(count);
    unsigned from = 0;
    for (unsigned i = 0; i < count; ++i) {
        int c = columns[i] ? findColumnFrom(columns[i], from) : -1;
        if (c < 0) return control.result = SR_COLUMN_NOT_FOUND;
        if (isKeyOrSystem(this, unsigned(c))) return control.result = SR_BAD_COLUMN;
        found[i] = unsigned(c);
    }
    return storeFieldsOfRow(this, rowIndex, found.data(), count, values);
}

int SRTableDat::setFieldsOfRow(unsigned rowIndex, unsigned* columns, unsigned count,
                               qv_value_t** values) {
    TableReorganizationControl control(this);
    const unsigned width = state().totalColumns();
    for (unsigned i = 0; i < count; ++i) {
        // A key changed in place would break the order of the rows.
        if (isKey(this, columns[i])) return control.result = SR_BAD_COLUMN;
        // A key column is answered with a code, whereas a number past the last column throws. Both
        // happen before storeFieldsOfRow, so no field has been changed by then.
        if (columns[i] >= width) throw SRTableDat::InvalidRowFieldIndexException(columns[i]);
    }
    return storeFieldsOfRow(this, rowIndex, columns, count, values);
}

int SRTableDat::setFieldsByKey(const qv_value_t& key, char** columns, unsigned count,
                               qv_value_t** values) {
    if (!values || !columns || anyNull(values, count)) return SR_MISSING_ARGUMENT;
    unsigned r;
    if (rowIndexForKey(key, r, 8) != 0) return SR_KEY_NOT_FOUND;
    return setFieldsOfRow(r, columns, count, values);
}

int SRTableDat::setFieldsByIndex(int rowIndex, char** columns, unsigned count,
                                 qv_value_t** values) {
    if (!values || !columns || anyNull(values, count)) return SR_MISSING_ARGUMENT;
    if (rowIndex < 0 || unsigned(rowIndex) >= state().totalRows()) return SR_ROW_OUT_OF_RANGE;
    return setFieldsOfRow(unsigned(rowIndex), columns, count, values);
}

int SRTableDat::setFieldByKey(const qv_value_t& key, unsigned column, qv_value_t* value,
                              unsigned char useCounter, unsigned int counter) {
    unsigned r;
    if (rowIndexForKey(key, r, 8) != 0) return SR_KEY_NOT_FOUND;
    if (isKey(this, column)) return SR_BAD_COLUMN;
    TableState s = state();
    if (column >= s.totalColumns()) throw InvalidRowFieldIndexException(column);
    RowRecord row(this, r * s.totalColumns() * kSlotSize);
    return setFieldImpl(row, column, value, useCounter ? counter : s.tableChangeCounter());
}

int SRTableDat::setFieldsByKey(const qv_value_t& key, unsigned* columns, unsigned count,
                               qv_value_t** values) {
    unsigned r;
    if (rowIndexForKey(key, r, 8) != 0) return SR_KEY_NOT_FOUND;
    return setFieldsOfRow(r, columns, count, values);
}

int SRTableDat::setFieldByIndex(int rowIndex, unsigned column, qv_value_t* value,
                                unsigned char useCounter, unsigned int counter) {
    TableState s = state();
    if (rowIndex < 0 || unsigned(rowIndex) >= s.totalRows()) return SR_ROW_OUT_OF_RANGE;
    if (isKey(this, column)) return SR_BAD_COLUMN;
    if (column >= s.totalColumns()) throw InvalidRowFieldIndexException(column);
    RowRecord row(this, unsigned(rowIndex) * s.totalColumns() * kSlotSize);
    return setFieldImpl(row, column, value, useCounter ? counter : s.tableChangeCounter());
}

int SRTableDat::setFieldsByIndex(int rowIndex, unsigned* columns, unsigned count,
                                 qv_value_t** values) {
    if (rowIndex < 0 || unsigned(rowIndex) >= state().totalRows()) return SR_ROW_OUT_OF_RANGE;
    return setFieldsOfRow(unsigned(rowIndex), columns, count, values);
}

// ---- comparing and freeing ------------------------------------------------------

namespace {

// Compares with < alone instead of subtracting, so no pair of integers can overflow: the smallest
// int32 against 1 gives -1. With a NaN both tests fail and the result is 0.
template <typename T>
int order(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// A null pointer is compared as the empty value of its type, so a null text equals an empty one
// and neither the compare functions nor the length reads below meet a null.
const void* pointerOr(const void* p, qv_data_type_t type) {
    if (p) return p;
    switch (type) {
        case QV_CHAR_PTR:
            return cu_ptr_empty_char_1;
        case QV_BINARY_PTR:
            return cu_ptr_empty_binary_1;
        default:
            return cu_ptr_invld_rsrc_hndl_1;
    }
}

}  // namespace

// Only the sign of the result counts. The rows of a table are kept in this order, and key lookup,
// insertion and the bounds of a selection all rely on it, so a change here would make existing
// rows impossible to find by search.
int SRTableDat::CompareFields(const qv_value_t& a, const qv_value_t& b, qv_data_type_t type) {
    switch (type) {
        case QV_INT32:
            return order(a.val_int32, b.val_int32);
        case QV_UINT32:
            return order(a.val_uint32, b.val_uint32);
        case QV_INT64:
            return order(a.val_int64, b.val_int64);
        case QV_UINT64:
            return order(a.val_uint64, b.val_uint64);
        case QV_FLOAT32:
            return order(a.val_float32, b.val_float32);
        case QV_FLOAT64:
            return order(a.val_float64, b.val_float64);
        case QV_CHAR_PTR:
            return std::strcmp(static_cast<const char*>(pointerOr(a.ptr_char, type)),
                               static_cast<const char*>(pointerOr(b.ptr_char, type)));
        case QV_BINARY_PTR: {
            auto* x = static_cast<const qv_binary_t*>(pointerOr(a.ptr_binary, type));
            auto* y = static_cast<const qv_binary_t*>(pointerOr(b.ptr_binary, type));
            // Length decides before content, so a shorter binary sorts first whatever its bytes:
            // one byte FF comes before two bytes 00 00. Bytes are compared only when the lengths
            // are equal, and not at all when both are empty.
            if (x->length != y->length) return int(x->length - y->length);
            int c = x->length ? std::memcmp(x->data, y->data, x->length) : 0;
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case QV_RSRC_HANDLE_PTR:
            return cu_rsrc_hndl_cmp_1(
                static_cast<const qv_resource_handle_t*>(pointerOr(a.ptr_rsrc_handle, type)),
                static_cast<const qv_resource_handle_t*>(pointerOr(b.ptr_rsrc_handle, type)));
        default:
            // A type that cannot be compared never counts as equal, whichever way round the two
            // values are given.
            return -1;
    }
}

// Only variable values own memory; ptr_char stands for whichever pointer the union holds. Setting
// it to null makes a second call on the same value harmless. Fixed values are left as they are.
void SRTableDat::FreeField(qv_data_type_t type, qv_value_t& value) {
    if (isVariableType(type) && type != QV_SBS_PTR) {
        std::free(value.ptr_char);
        value.ptr_char = nullptr;
    }
}

// This form also frees the value holder itself, so it is only for holders that were allocated with
// malloc. The form taking a reference leaves the holder alone.
void SRTableDat::FreeField(qv_data_type_t type, qv_value_t* value) {
    if (!value) return;
    FreeField(type, *value);
    std::free(value);
}

void SRTableDat::FreeAggregateInfo(sr_sd_def_struct_t* definition) {
    if (!definition) return;
    // Each field name is a separate allocation, whereas the fields are released together with the
    // definition and must not be freed one by one.
    for (uint32_t i = 0; i < definition->number_of_fields; ++i)
        std::free(definition->fields[i].name);
    std::free(definition);
}

// Frees what the columns point to but not the array, which remains the caller's; FreeTableMetadata
// frees it afterwards. Columns without a default value or an aggregate definition are fine, as
// both calls accept null.
void SRTableDat::FreeColumnMetadata(sr_column_struct_t* columns, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        std::free(columns[i].name);
        FreeField(columns[i].type, columns[i].default_value);
        FreeAggregateInfo(columns[i].sd_defn);
    }
}

void SRTableDat::FreeTableMetadata(sr_table_metadata_t* metadata) {
    if (!metadata) return;
    // The columns' contents have to go before their array, and the array and the name before the
    // structure that points to them.
    if (metadata->column_definitions) {
        FreeColumnMetadata(metadata->column_definitions, metadata->number_of_columns);
        std::free(metadata->column_definitions);
    }
    std::free(metadata->name);
    std::free(metadata);
}

// ---- names and the dump -----------------------------------------------------------

namespace {

// Indexed by the numeric value of the type, so the entries must follow the order of the
// enumeration, gaps included. The assertion below catches a missing entry but not two that were
// swapped.
const char* const kTypeNames[] = {"QV_UNKNOWN",
                                  "QV_UNKNOWN",
                                  "QV_INT32",
                                  "QV_UINT32",
                                  "QV_INT64",
                                  "QV_UINT64",
                                  "QV_FLOAT32",
                                  "QV_FLOAT64",
                                  "QV_CHAR_PTR",
                                  "QV_BINARY_PTR",
                                  "QV_RSRC_HANDLE_PTR",
                                  "QV_SD_PTR",
                                  "QV_UNKNOWN",
                                  "QV_INT32_ARRAY",
                                  "QV_UINT32_ARRAY",
                                  "QV_INT64_ARRAY",
                                  "QV_UINT64_ARRAY",
                                  "QV_FLOAT32_ARRAY",
                                  "QV_FLOAT64_ARRAY",
                                  "QV_CHAR_PTR_ARRAY",
                                  "QV_BINARY_PTR_ARRAY",
                                  "QV_RSRC_HANDLE_PTR_ARRAY",
                                  "QV_SD_PTR_ARRAY"};
static_assert(sizeof kTypeNames / sizeof kTypeNames[0] == QV_DATA_TYPE_COUNT);

}  // namespace

SRString SRTableDat::ColumnTypeAsString(qv_data_type_t type) {
    // As an unsigned number, a negative type becomes very large, so the single upper test covers
    // both ends of the table.
    unsigned t = unsigned(type);
    return SRString(const_cast<char*>(t < QV_DATA_TYPE_COUNT ? kTypeNames[t] : "QV_UNKNOWN"));
}

SRString SRTableDat::ColumnQualifierAsString(sr_qualifier_t qualifier) {
    switch (qualifier) {
        case SR_STANDARD:
            return SRString(const_cast<char*>("SR_STANDARD"));
        case SR_SYSTEM:
            return SRString(const_cast<char*>("SR_SYSTEM"));
        case SR_PRIMARY_KEY:
            return SRString(const_cast<char*>("SR_PRIMARY_KEY"));
        default:
            return SRString(const_cast<char*>("UNKNOWN"));
    }
}

// What stored points to depends on the type: a fixed value's slot, or the first byte of a variable
// value, just after its length word. The slot is copied for fixed types only, and v is not read
// for the others.
void SRTableDat::DumpFieldValue(std::ostream& out, qv_data_type_t type, void* stored) {
    qv_value_t v;
    if (isFixedType(type)) std::memcpy(&v, stored, kSlotSize);
    switch (type) {
        case QV_INT32:
            out << v.val_int32;
            break;
        case QV_UINT32:
            out << v.val_uint32;
            break;
        case QV_INT64:
            out << v.val_int64;
            break;
        case QV_UINT64:
            out << v.val_uint64;
            break;
        case QV_FLOAT32:
            out << double(v.val_float32);
            break;
        case QV_FLOAT64:
            out << v.val_float64;
            break;
        case QV_CHAR_PTR:
            out << static_cast<const char*>(stored);
            break;
        default:
            if (isVariableType(type) && type != QV_SBS_PTR) {
                // The length is not passed in but read from the four bytes in front of the value,
                // so stored must point into a stored blob and not at a detached copy.
                unsigned length = qv::get_ne32(static_cast<unsigned char*>(stored) - 4);
                out << "length(" << length << ") data:" << std::endl;
                SRMap::DumpStorage(stored, length, 16);
            } else {
                out << "(type " << unsigned(type) << " not readable)";
            }
    }
    out.flush();
}

void SRTableDat::DumpAggregateInfo(std::ostream& out, sr_sd_def_struct_t* definition) {
    if (!definition) {
        // The caller has already written the label, so the line is ended here even when there is
        // no definition.
        out << std::endl;
        return;
    }
    out << definition->number_of_fields << std::endl;
    for (uint32_t i = 0; i < definition->number_of_fields; ++i)
        out << "    Field(" << i << "): type("
            << static_cast<char*>(ColumnTypeAsString(definition->fields[i].type)) << ") name("
            << definition->fields[i].name << ")" << std::endl;
}

int SRTableDat::dump(std::ostream& out) {
    sr_table_metadata_t* metadata = nullptr;
    if (int rc = getTableMetadata(0, &metadata)) return rc;
    // From here on the metadata is released on each way out, including an exception thrown while a
    // field is being read.
    std::unique_ptr<sr_table_metadata_t, void (*)(sr_table_metadata_t*)> hold(metadata,
                                                                              FreeTableMetadata);
    out << "Name(" << metadata->name << ")" << std::endl;
    out << "TotalRows(" << metadata->number_of_rows << ")" << std::endl;
    out << "TotalColumns(" << metadata->number_of_columns << ")" << std::endl;
    out << "ChangeCounter(" << metadata->table_change_counter << ")" << std::endl << std::endl;
    out << "Column Metadata:" << std::endl << std::endl;
    out.flush();
    const unsigned width = metadata->number_of_columns;
    std::vector<qv_data_type_t> types(width);
    for (unsigned p = 0; p < width; ++p) {
        ColumnRecord column(this, p * kColumnRecordSize);
        // The types are remembered for the second half of the dump, so that the column records are
        // not built again for each field of each row.
        types[p] = column.type();
        out << "Column(" << p << ") :" << std::endl;
        out << "  name          : " << column.name() << std::endl;
        out << "  type          : " << static_cast<char*>(ColumnTypeAsString(column.type()))
            << std::endl;
        out << "  qualifier     : "
            << static_cast<char*>(ColumnQualifierAsString(column.qualifier())) << std::endl;
        out << "  sd_defn       : ";
        sr_sd_def_struct_t* definition = column.aggregateInfo();
        DumpAggregateInfo(out, definition);
        // The definition is obtained anew for each column and belongs to this function, so it is
        // freed within the loop. Columns without one yield null, which both calls accept.
        FreeAggregateInfo(definition);
        out << "  default_value : ";
        DumpFieldValue(out, column.type(), column.defaultValue().value());
        out << std::endl;
        out.flush();
    }
    out << std::endl << "Fields by row:" << std::endl << std::endl;
    const unsigned rows = metadata->number_of_rows;
    for (unsigned r = 0; r < rows; ++r) {
        RowRecord row(this, r * width * kSlotSize);
        out << "Row(" << r << ") :" << std::endl;
        for (unsigned p = 0; p < width; ++p) {
            out << "  Field(" << p << ") : ";
            // Values are printed straight from their stored place, without the conversion that the
            // getters apply, so texts appear in the table's own code set.
            DumpFieldValue(out, types[p], row.value(p).value());
            out << std::endl;
        }
        out << std::endl;
        out.flush();
    }
    return 0;
}
