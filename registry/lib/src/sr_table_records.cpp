// The records through which the table layer reads and writes the bytes of a
// table's maps, the write bracket, compaction and the flattened image.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "qv/coding.h"
#include "regengine/sr_table_dat.h"
#include "table_layout.h"
#include "table_support.h"
#include "wireconv/qv_pmsg.h"

using namespace regengine::layout;

// ---- TableState ----------------------------------------------------------

unsigned TableState::get32(unsigned offset) const { return qv::get_ne32(map->locate(offset)); }

// The displacement the map reports is dropped here and in the setters below: TableState keeps no
// address into the map between calls, it locates the offset again on each access.
int TableState::put32(unsigned offset, unsigned v) {
    std::ptrdiff_t displacement = 0;
    return map->set(offset, &v, 4, displacement, 0, 0);
}

unsigned TableState::stateTotalBytes() const { return get32(kStateTotalBytes); }
int TableState::stateTotalBytes(unsigned v) { return put32(kStateTotalBytes, v); }
unsigned TableState::stateUnusedBytes() const { return get32(kStateUnusedBytes); }
int TableState::stateUnusedBytes(unsigned v) { return put32(kStateUnusedBytes, v); }
unsigned TableState::totalColumns() const { return get32(kTotalColumns); }
int TableState::totalColumns(unsigned v) { return put32(kTotalColumns, v); }
unsigned TableState::totalRows() const { return get32(kTotalRows); }
int TableState::totalRows(unsigned v) { return put32(kTotalRows, v); }
// The counter is a 64-bit field, so it is read and written whole with its own calls instead of
// through get32 and put32.
unsigned long long TableState::tableChangeCounter() const {
    return qv::get_ne64(map->locate(kTableChangeCounter));
}
int TableState::tableChangeCounter(unsigned long long v) {
    std::ptrdiff_t displacement = 0;
    uint64_t value = v;
    return map->set(kTableChangeCounter, &value, 8, displacement, 0, 0);
}
unsigned TableState::variableTotalBytes() const { return get32(kVariableTotalBytes); }
int TableState::variableTotalBytes(unsigned v) { return put32(kVariableTotalBytes, v); }
unsigned TableState::variableUnusedBytes() const { return get32(kVariableUnusedBytes); }
int TableState::variableUnusedBytes(unsigned v) { return put32(kVariableUnusedBytes, v); }
unsigned TableState::rowChangeCounterColumnIndex() const {
    return get32(kRowChangeCounterColumnIndex);
}
int TableState::rowChangeCounterColumnIndex(unsigned v) {
    return put32(kRowChangeCounterColumnIndex, v);
}
// The index means something only together with keyColumnIsEstablished: a new table holds 0 here
// with the flag at 0, which is not a key on column 0.
unsigned TableState::keyColumnIndex() const { return get32(kKeyColumnIndex); }
int TableState::keyColumnIndex(unsigned v) { return put32(kKeyColumnIndex, v); }
unsigned char TableState::keyColumnIsEstablished() const {
    return *static_cast<unsigned char*>(map->locate(kKeyColumnIsEstablished));
}
int TableState::keyColumnIsEstablished(unsigned char v) {
    std::ptrdiff_t displacement = 0;
    return map->set(kKeyColumnIsEstablished, &v, 1, displacement, 0, 0);
}
unsigned TableState::newColumnOffset() const { return get32(kNewColumnOffset); }
int TableState::newColumnOffset(unsigned v) { return put32(kNewColumnOffset, v); }
unsigned TableState::newRowOffset() const { return get32(kNewRowOffset); }
int TableState::newRowOffset(unsigned v) { return put32(kNewRowOffset, v); }
unsigned TableState::version() const { return get32(kVersion); }
int TableState::version(unsigned v) { return put32(kVersion, v); }
// Points straight into the state map, so the text is valid only as long as that map keeps its
// place and its contents.
char* TableState::tableName() const { return reinterpret_cast<char*>(map->locate(kTableName)); }

// Refuses a name that does not fit together with its NUL and leaves the old name in place. The
// longest one accepted has kNameBytes - 1 characters, and n + 1 bytes are written so that the
// terminator goes in too.
int TableState::tableName(const char* name) {
    size_t n = std::strlen(name);
    if (n > kNameBytes - 1) return SR_NAME_TOO_LONG;
    std::ptrdiff_t displacement = 0;
    return map->set(kTableName, const_cast<char*>(name), unsigned(n + 1), displacement, 0, 0);
}

// Raises a one-byte flag in the state map. It belongs inside an open write bracket; synchronize
// raises and lowers it just before it commits.
int TableState::beginCommitOperation() {
    unsigned char one = 1;
    std::ptrdiff_t displacement = 0;
    return map->set(kCommitOperationIsInProgress, &one, 1, displacement, 0, 0);
}

int TableState::endCommitOperation() {
    unsigned char zero = 0;
    std::ptrdiff_t displacement = 0;
    return map->set(kCommitOperationIsInProgress, &zero, 1, displacement, 0, 0);
}

unsigned char TableState::commitOperationIsInProgress() const {
    return *static_cast<unsigned char*>(map->locate(kCommitOperationIsInProgress));
}

// Returns 0 or an error code and changes nothing. Write brackets, plain reads and latched reads
// run it before they use the table, so the rules on column names and qualifiers hold for the code
// that follows.
int TableState::check(const SRTableDat* table) const {
    SRTableMaps* maps = table->tableMaps();
    // The maps' own check comes first, because the loop below takes its number of column records
    // from the state.
    if (int rc = maps->checkState()) return rc;
    // Column names are read as texts: each must end inside its record.  The
    // key column, and it alone, carries the key's qualifier: a selection
    // copies the qualifiers into its result, whose rows are placed by that
    // key, and every row operation finds the key through the state.
    const unsigned columns = totalColumns();
    const bool keyed = keyColumnIsEstablished() != 0;
    // With a key established on column 2, record 2 must carry SR_PRIMARY_KEY and no other record
    // may. With no key established, a primary qualifier on any column is damage, whatever index is
    // stored here.
    const unsigned key = keyColumnIndex();
    for (unsigned c = 0; c < columns; ++c) {
        const unsigned char* record =
            static_cast<const unsigned char*>(maps->columns()->locate(c * kColumnRecordSize));
        if (!std::memchr(record, 0, kNameBytes)) return SR_FILES_DAMAGED;
        const uint32_t qualifier = qv::get_ne32(record + kColumnQualifier);
        if (qualifier < SR_STANDARD || qualifier > SR_PRIMARY_KEY) return SR_FILES_DAMAGED;
        // Both sides are truth values, so this one comparison catches a key column without the
        // qualifier as well as a qualifier on a column that is not the key.
        if ((qualifier == SR_PRIMARY_KEY) != (keyed && c == key)) return SR_FILES_DAMAGED;
    }
    return 0;
}

// ---- FieldRecord -----------------------------------------------------------

FieldRecord::FieldRecord(SRTableDat* t, SRMap* slots, qv_data_type_t ty, unsigned offset,
                         unsigned char isFresh)
    : fresh(isFresh && isVariableType(ty)),
      slotOffset(offset),
      type(ty),
      state(t->tableMaps()->state()),
      slotMap(slots),
      variable(t->tableMaps()->variable()),
      table(t) {}

// The slot of a variable type does not hold the value but the offset of its blob in the variable
// map. That offset names the blob's length prefix; the bytes follow it.
unsigned FieldRecord::slotBlobOffset() const { return qv::get_ne32(slotMap->locate(slotOffset)); }

// Length of the stored value without its length prefix. A fresh field counts as 0, because its
// slot does not hold an offset yet and must not be followed.
unsigned FieldRecord::totalLength() const {
    if (fresh) return 0;
    if (isFixedType(type)) return kSlotSize;
    if (!isVariableType(type)) throw SRException(SR_BAD_TYPE);
    unsigned length = 0;
    table->blobAt(slotBlobOffset(), length);
    return length;
}

// The address returned lies inside a map. A later store can grow or compact the variable map, so
// it must not be kept across one.
void* FieldRecord::value() const {
    if (fresh) return nullptr;
    if (isFixedType(type)) return slotMap->locate(slotOffset);
    if (!isVariableType(type)) throw SRException(SR_BAD_TYPE);
    unsigned length = 0;
    return table->blobAt(slotBlobOffset(), length);
}

// Returns a newly allocated value, or null for a fresh field. The caller owns the structure and
// whatever SetFieldValue hung below it.
qv_value_t* FieldRecord::field(cu_iconv_t* conversion) const {
    if (fresh) return nullptr;
    qv_value_t* out = static_cast<qv_value_t*>(std::calloc(1, sizeof(qv_value_t)));
    if (!out) throw SRException(SR_NO_MEMORY);
    try {
        void* stored = value();
        SRTableDat::SetFieldValue(type, out, stored, table->conversionOf(conversion, type, stored),
                                  0);
    } catch (...) {
        // Only the outer structure is released here; the exception then goes on to the caller, who
        // never sees the pointer.
        std::free(out);
        throw;
    }
    return out;
}

// Fills a structure of the caller's. It is cleared before anything can throw, so a caller that
// cleans up after a failure, as ColumnRecord::column does, finds zeros and not leftover pointers.
void FieldRecord::field(qv_value_t& out, cu_iconv_t* conversion) const {
    std::memset(&out, 0, sizeof out);
    if (fresh) return;
    void* stored = value();
    SRTableDat::SetFieldValue(type, &out, stored, table->conversionOf(conversion, type, stored), 0);
}

// Sorts out what v carries. For a variable type, or in mode 3, the pointer inside it leads to the
// data; otherwise the union itself is the fixed value, and its own address is handed on.
void FieldRecord::value(const qv_value_t& v, cu_iconv_t* conversion, unsigned char mode) {
    if (isVariableType(type) || mode == 3) {
        value(static_cast<void*>(v.ptr_char), conversion, mode);
    } else {
        value(const_cast<qv_value_t*>(&v), conversion, 0);
    }
}

// Stores by one of three routes: a fixed value goes into the slot, a value already in stored form
// is copied byte for byte, and a client value is converted first. Failures are thrown, and fresh
// is cleared only once the store has succeeded.
void FieldRecord::value(void* data, cu_iconv_t* conversion, unsigned char storedForm) {
    if (isFixedType(type)) {
        std::ptrdiff_t displacement = 0;
        // The source may be another slot of this same map, and the map is told so through the
        // flag.
        int rc = slotMap->set(slotOffset, data, kSlotSize, displacement,
                              slotMap->containsAddress(data) ? 1 : 0, 1);
        if (rc) throw SRException(rc);
        fresh = 0;
        return;
    }
    if (!isVariableType(type) || type == QV_SBS_PTR) throw SRException(SR_BAD_TYPE);
    // Without storedForm, an address inside this table's variable map still marks a stored blob.
    // Such bytes are in protocol form already and must not go through the client conversion. A
    // null pointer takes the other branch and becomes the type's empty value.
    if (storedForm || (data && variable->containsAddress(data))) {
        storeStoredCopy(data, storedForm);
    } else {
        storeClientValue(data, conversion);
    }
    // Runs after the slot points at the new blob, because compaction follows the slots to find
    // what is live. Blob addresses taken before this call may be stale after it; slot offsets stay
    // good, since compaction moves blobs only.
    SRTableDat::ReorganizeIfNecessary(table);
    fresh = 0;
}

// Copies a blob that is already in protocol form. With storedForm 0 the source is a blob of this
// table; otherwise it comes from elsewhere, and its length is read from the prefix directly before
// it.
void FieldRecord::storeStoredCopy(void* data, unsigned char storedForm) {
    const bool local = storedForm == 0;
    unsigned char* source = static_cast<unsigned char*>(data);
    unsigned length;
    if (local) {
        // A blob of this table: check it like any other read.
        unsigned offset = unsigned(source - variable->locate(0)) - kBlobLengthBytes;
        table->blobAt(offset, length);
    } else {
        length = qv::get_ne32(source - kBlobLengthBytes);
    }
    const unsigned current = totalLength();
    unsigned offset;
    // A value that is no longer than the old one takes over its place, and the tail it leaves is
    // counted as dead. With 100 bytes stored and 60 coming in, the unused count rises by 40 and
    // the offset in the slot stays.
    if (!fresh && length <= current) {
        offset = slotBlobOffset();
        state.variableUnusedBytes(state.variableUnusedBytes() + current - length);
    } else {
        // The new blob goes to the end, so the old one dies whole, with its 4-byte prefix: 100
        // stored bytes add 104 to the unused count. A fresh field has no old blob to count.
        if (!fresh) state.variableUnusedBytes(state.variableUnusedBytes() + current + 4);
        offset = state.variableTotalBytes();
        if (!variable->contains(offset, length + kBlobLengthBytes)) {
            std::ptrdiff_t displacement = 0;
            int rc = variable->increase(
                displacement, GrowthFor(variable->totalBytes(), length + kBlobLengthBytes));
            if (rc) throw SRException(rc);
            // Growing the map may have moved it, and a source inside it moves along. Without this
            // step the copy below would read from the map's former address.
            if (local) source += displacement;
        }
        state.variableTotalBytes(offset + length + kBlobLengthBytes);
        std::ptrdiff_t displacement = 0;
        slotMap->set(slotOffset, &offset, 4, displacement, 0, 0);
    }
    std::ptrdiff_t displacement = 0;
    variable->set(offset, &length, kBlobLengthBytes, displacement, 0, 0);
    variable->set(offset + kBlobLengthBytes, source, length, displacement, local ? 1 : 0, 1);
}

namespace {

// Gives the value stored when a client passes a null pointer. A blob is thus written for null as
// well, and the slot ends up with an offset that readers and compaction can follow.
void* emptyValueOf(qv_data_type_t type) {
    switch (type) {
        case QV_CHAR_PTR:
            return cu_ptr_empty_char_1;
        case QV_BINARY_PTR:
            return cu_ptr_empty_binary_1;
        case QV_RSRC_HANDLE_PTR:
            return cu_ptr_invld_rsrc_hndl_1;
        case QV_SD_PTR:
            return cu_ptr_empty_sd_1;
        default:
            return cu_ptr_empty_array_1;
    }
}

// Sets the bits above the low twelve, which turns a conversion code into a negative number while
// its low bits stay readable. Code 5 becomes 0xFFFFF005, which is -4091 as an int.
[[noreturn]] void throwConversion(int rc) { throw SRException(int(unsigned(rc) | 0xFFFFF000u)); }

}  // namespace

// Converts a client value to protocol form and stores it. It first tries to fit the value into the
// old blob's place; if there is none, or it is too small, the value is built directly at the end
// of the variable map.
void FieldRecord::storeClientValue(void* data, cu_iconv_t* conversion) {
    qv_value_t client;
    std::memset(&client, 0, sizeof client);
    client.ptr_char = static_cast<char*>(data ? data : emptyValueOf(type));
    conversion = table->conversionOf(conversion, type, client.ptr_char);
    qv_pmsg_value_t protocol;
    qv_uint32_t used = 0;
    unsigned current = 0;
    if (!fresh) {
        unsigned char* blob = table->blobAt(slotBlobOffset(), current);
        // Built aside and copied over only once whole: a build that fails
        // part way (a text the code set cannot take, an element of no known
        // type, a value that turns out longer) has written what came before
        // its failure, and the stored value must not be left half replaced.
        // The form's offsets count from its start, so the copy reads alike.
        unsigned char small[256] = {};
        std::unique_ptr<unsigned char[]> large;
        unsigned char* aside = small;
        // A stored value of up to 256 bytes is rebuilt on the stack; one of 300 takes a heap
        // buffer of 300. The buffer needs no more than the old length, because a longer result
        // could not go into that place anyway.
        if (current > sizeof small) {
            large.reset(new (std::nothrow) unsigned char[current]());
            if (!large) throw SRException(SR_NO_MEMORY);
            aside = large.get();
        }
        // The old length is passed as the room available, so running out of space here means only
        // that the new value is longer than the old one.
        int rc = qv_pmsg_build_conv_protocol_value_1(conversion, 0, type, &client, &protocol, aside,
                                                     current, &used);
        if (rc == 0) {
            std::memcpy(blob, aside, used);
            // If 40 bytes were stored and the new form takes 24, the other 16 are added to the
            // dead space and the prefix is set to 24. The slot keeps its offset.
            state.variableUnusedBytes(state.variableUnusedBytes() + current - used);
            // Turns the blob's address back into its offset. blobAt gives the address behind the
            // prefix, so the prefix length is taken off again.
            const unsigned at = unsigned(blob - variable->locate(0)) - kBlobLengthBytes;
            variable->touched(at + kBlobLengthBytes, used);
            variable->put32(at, used);
            return;
        }
        // Lack of space is the one failure that goes on to the append below. Any other code is
        // thrown while the stored value is still untouched.
        if (rc != QV_PMSG_RC_NO_SPACE) throwConversion(rc);
    }
    // The append position stays the same through the loop however often the map grows. The address
    // is located anew on each round, since growth may move the map.
    const unsigned offset = state.variableTotalBytes();
    // The value is built straight into the space behind the used bytes, and the map is enlarged
    // until it fits. A failed build does no harm there: neither the slot nor the used total has
    // been changed yet, so those bytes belong to no blob.
    for (;;) {
        used = 0;
        // Room for the prefix is tested first, because the build's target address lies just behind
        // it.
        if (variable->contains(offset, kBlobLengthBytes)) {
            int rc = qv_pmsg_build_conv_protocol_value_1(
                conversion, 0, type, &client, &protocol,
                variable->locate(offset + kBlobLengthBytes),
                variable->available(offset + kBlobLengthBytes), &used);
            if (rc == 0) break;
            if (rc != QV_PMSG_RC_NO_SPACE) throwConversion(rc);
        }
        std::ptrdiff_t displacement = 0;
        int rc =
            variable->increase(displacement, GrowthFor(variable->totalBytes(), SRMap::PageSize));
        if (rc) throw SRException(rc);
    }
    // Only now is the new value certain, so only now is the old blob given up, prefix included: 40
    // stored bytes add 44 to the unused count.
    if (!fresh) state.variableUnusedBytes(state.variableUnusedBytes() + current + 4);
    // The converter wrote through a plain address, which the map cannot notice by itself, so the
    // range is reported to it here.
    variable->touched(offset + kBlobLengthBytes, used);
    variable->put32(offset, used);
    std::ptrdiff_t displacement = 0;
    slotMap->set(slotOffset, const_cast<unsigned*>(&offset), 4, displacement, 0, 0);
    // Moves the end of the used bytes behind the new blob. A value of 60 bytes appended at offset
    // 1000 takes 1000 to 1063, and the next blob starts at 1064.
    state.variableTotalBytes(offset + kBlobLengthBytes + used);
}

// ---- ColumnRecord -----------------------------------------------------------

ColumnRecord::ColumnRecord(SRTableDat* t, unsigned offset)
    : startOffset(offset),
      state(t->tableMaps()->state()),
      columns(t->tableMaps()->columns()),
      variable(t->tableMaps()->variable()),
      table(t) {}

char* ColumnRecord::name() const {
    return reinterpret_cast<char*>(columns->locate(startOffset + kColumnName));
}
// Damaged files may hold any number here: one outside the enumeration reads
// as its unknown value, whose fields are refused as unreadable.
qv_data_type_t ColumnRecord::type() const {
    const uint32_t t = qv::get_ne32(columns->locate(startOffset + kColumnType));
    return t < QV_DATA_TYPE_COUNT ? qv_data_type_t(t) : QV_UNKNOWN;
}
// A number above the last qualifier reads as SR_UNKNOWN_QUALIFIER, so callers do not get a value
// outside the enumeration.
sr_qualifier_t ColumnRecord::qualifier() const {
    const uint32_t q = qv::get_ne32(columns->locate(startOffset + kColumnQualifier));
    return q <= SR_PRIMARY_KEY ? sr_qualifier_t(q) : SR_UNKNOWN_QUALIFIER;
}
// A column's default is stored like a row's field, except that its slot lies in the column record.
// That lets FieldRecord read and write both.
FieldRecord ColumnRecord::defaultValue() const {
    return FieldRecord(table, columns, type(), startOffset + kColumnDefault, 0);
}

// A longer text is cut to kNameBytes - 1 characters. In that case the byte copied after them is
// not a NUL, so the last byte of the name area is set to zero afterwards; readers rely on the name
// ending inside its record.
void ColumnRecord::name(const char* text) {
    std::ptrdiff_t displacement = 0;
    columns->set(startOffset + kColumnName, const_cast<char*>(text),
                 unsigned(strnlen(text, kNameBytes - 1) + 1), displacement, 0, 0);
    *reinterpret_cast<char*>(columns->locateForWrite(startOffset + kNameBytes - 1, 1)) = 0;
}
void ColumnRecord::type(qv_data_type_t t) {
    columns->put32(startOffset + kColumnType, uint32_t(t));
}
void ColumnRecord::qualifier(sr_qualifier_t q) {
    columns->put32(startOffset + kColumnQualifier, uint32_t(q));
}

// The column's type must be stored before this call, since it is read back from the record to
// choose the form of the slot. A mode other than 0 says that the slot holds no earlier blob. The
// result is 0; failures are thrown.
int ColumnRecord::defaultValue(const qv_value_t& value, cu_iconv_t* conversion,
                               unsigned char mode) {
    FieldRecord field(table, columns, type(), startOffset + kColumnDefault, mode != 0);
    field.value(value, conversion, mode == 3 ? 3 : 0);
    return 0;
}

// Reads the default's slot as a bare blob offset, which is meaningful only for a variable type.
// Compaction uses this and its setter to repoint the slot without touching the value.
unsigned ColumnRecord::valueAsOffset() const {
    return qv::get_ne32(columns->locate(startOffset + kColumnDefault));
}
void ColumnRecord::valueAsOffset(unsigned offset) {
    columns->put32(startOffset + kColumnDefault, offset);
}
unsigned ColumnRecord::aggregateInfoAsOffset() const {
    return qv::get_ne32(columns->locate(startOffset + kColumnSdDefinition));
}
void ColumnRecord::aggregateInfoAsOffset(unsigned offset) {
    columns->put32(startOffset + kColumnSdDefinition, offset);
}

// Serializes the field list and stores it as a binary blob of its own. A null definition is
// written as a count of 0, so the record still gets a blob; compaction follows this offset for any
// column of variable type, structured or not.
int ColumnRecord::aggregateInfo(const sr_sd_def_struct_t* definition, cu_iconv_t* conversion,
                                unsigned char fresh) {
    // count, then per field its type and its NUL-terminated name, unpadded.
    std::vector<unsigned char> bytes(4);
    const uint32_t count = definition ? definition->number_of_fields : 0;
    qv::put_ne32(bytes.data(), count);
    for (uint32_t i = 0; i < count; ++i) {
        const char* fieldName = definition->fields[i].name ? definition->fields[i].name : "";
        size_t at = bytes.size();
        size_t n = std::strlen(fieldName) + 1;
        // Entries have no fixed width. One field named id takes 4 bytes for its type and 3 for the
        // name with its NUL, which with the count makes 11 bytes.
        bytes.resize(at + 4 + n);
        qv::put_ne32(&bytes[at], uint32_t(definition->fields[i].type));
        std::memcpy(&bytes[at + 4], fieldName, n);
    }
    // A client binary is its length followed by the bytes, so the 11 bytes of that example are
    // handed over as 15.
    std::vector<unsigned char> binary(4 + bytes.size());
    qv::put_ne32(binary.data(), uint32_t(bytes.size()));
    std::memcpy(binary.data() + 4, bytes.data(), bytes.size());
    FieldRecord field(table, columns, QV_BINARY_PTR, startOffset + kColumnSdDefinition, fresh);
    field.value(binary.data(), conversion, 0);
    return 0;
}

// Rebuilds the field list from its blob. The result is null for a column that is not structured;
// otherwise the caller owns it and releases it with FreeAggregateInfo. Sizes are checked before
// they are used, because they come from the file.
sr_sd_def_struct_t* ColumnRecord::aggregateInfo() const {
    if (!isStructuredType(type())) return nullptr;
    unsigned length = 0;
    const unsigned char* blob = table->blobAt(aggregateInfoAsOffset(), length);
    // The blob is a binary's protocol form: its length, then the bytes.
    if (length < 4) throw SRException(SR_FILES_DAMAGED);
    const uint32_t size = qv::get_ne32(blob);
    // The inner size may not reach past the blob, and it must leave room for the count read next.
    if (size > length - 4 || size < 4) throw SRException(SR_FILES_DAMAGED);
    const unsigned char* p = blob + 4;
    const unsigned char* end = p + size;
    const uint32_t count = qv::get_ne32(p);
    p += 4;
    // A field takes at least 5 bytes, 4 for its type and 1 for the NUL of an empty name. A size of
    // 14 therefore allows at most 2 fields, and this test bounds the allocation below before a
    // damaged count can make it huge.
    if (count > size / 5) throw SRException(SR_FILES_DAMAGED);
    // The structure already contains room for one field, so only count - 1 more are added, and
    // none for a count of 0.
    size_t bytes = sizeof(sr_sd_def_struct_t) + (count ? count - 1 : 0) * sizeof(sr_typed_field_t);
    auto* out = static_cast<sr_sd_def_struct_t*>(std::calloc(1, bytes));
    // The memory is zeroed, so if the loop stops early, the names it has not reached are null when
    // the partial list is released.
    if (!out) throw SRException(SR_NO_MEMORY);
    out->number_of_fields = count;
    for (uint32_t i = 0; i < count; ++i) {
        // At least one byte must follow the type, and the name's NUL must lie before the end of
        // the binary; only then may strdup read the name.
        const void* nul = end - p > 4 ? std::memchr(p + 4, 0, size_t(end - p - 4)) : nullptr;
        if (!nul) {
            SRTableDat::FreeAggregateInfo(out);
            throw SRException(SR_FILES_DAMAGED);
        }
        const uint32_t fieldType = qv::get_ne32(p);
        out->fields[i].type =
            fieldType < QV_DATA_TYPE_COUNT ? qv_data_type_t(fieldType) : QV_UNKNOWN;
        out->fields[i].name = strdup(reinterpret_cast<const char*>(p + 4));
        if (!out->fields[i].name) {
            SRTableDat::FreeAggregateInfo(out);
            throw SRException(SR_NO_MEMORY);
        }
        p = static_cast<const unsigned char*>(nul) + 1;
    }
    return out;
}

// Gives the caller copies of its own: the name, the default value and the field list. On failure
// what was built so far is released before the exception goes on.
void ColumnRecord::column(sr_column_struct_t& out, cu_iconv_t* conversion) const {
    std::memset(&out, 0, sizeof out);
    out.name = strdup(name());
    if (!out.name) throw SRException(SR_NO_MEMORY);
    out.type = type();
    out.qualifier = qualifier();
    try {
        defaultValue().field(out.default_value, conversion);
        out.sd_defn = aggregateInfo();
    } catch (...) {
        // The field list is read last, so if anything throws there is none to release yet, only
        // the default value and the name.
        SRTableDat::FreeField(out.type, out.default_value);
        std::free(out.name);
        // Cleared so that a caller who also cleans up the structure does not free the name a
        // second time.
        out.name = nullptr;
        throw;
    }
    out.properties = 0;
}

// ---- RowRecord ----------------------------------------------------------------

RowRecord::RowRecord(SRTableDat* t, unsigned offset)
    : startOffset(offset),
      state(t->tableMaps()->state()),
      columns(t->tableMaps()->columns()),
      rows(t->tableMaps()->rows()),
      variable(t->tableMaps()->variable()),
      table(t) {}

// The slots of a row lie side by side in column order, so field 3 starts 3 * kSlotSize bytes into
// the row. How to read it is recorded only in the column's record, which is why that is looked up
// first.
FieldRecord RowRecord::value(unsigned index) const {
    if (index >= state.totalColumns()) throw SRTableDat::InvalidRowFieldIndexException(index);
    ColumnRecord column(table, index * kColumnRecordSize);
    return FieldRecord(table, rows, column.type(), startOffset + index * kSlotSize, 0);
}

unsigned RowRecord::valueAsOffset(unsigned index) const {
    return qv::get_ne32(rows->locate(startOffset + index * kSlotSize));
}
void RowRecord::valueAsOffset(unsigned index, unsigned offset) {
    rows->put32(startOffset + index * kSlotSize, offset);
}
void* RowRecord::slots() const { return rows->locate(startOffset); }

// The type is taken from the caller and not looked up, so it must be the column's own. Modes 1 to
// 3 mark the slot as having no earlier blob: its old content is then neither followed nor counted
// as dead space.
int RowRecord::value(unsigned index, qv_data_type_t type, const qv_value_t& v,
                     cu_iconv_t* conversion, unsigned char mode) {
    if (index >= state.totalColumns()) throw SRTableDat::InvalidRowFieldIndexException(index);
    const bool fresh = mode >= 1 && mode <= 3;
    FieldRecord field(table, rows, type, startOffset + index * kSlotSize, fresh);
    if (isFixedType(type)) {
        // Mode 2 passes the address of a slot of this table.
        field.value(mode == 2 ? static_cast<void*>(v.ptr_char) : const_cast<qv_value_t*>(&v),
                    conversion, 0);
    } else {
        // Mode 3 marks a value in stored form from outside the table. In the other modes
        // FieldRecord tells by the address whether the pointer is a blob of this table or a client
        // value.
        field.value(static_cast<void*>(v.ptr_char), conversion, mode == 3 ? 3 : 0);
    }
    return 0;
}

// ---- iterators ------------------------------------------------------------------

namespace {

// The column and row iterators walk one record along the table, `step` bytes
// a record; past the last one it is freed.
template <class Record>
Record* first_record(SRTableDat* table, Record*& record, unsigned& index, unsigned& offset,
                     unsigned total) {
    // Starting over resets the position as well, so the same iterator can be run again after it
    // has reached its end and freed its record.
    index = 0;
    offset = 0;
    if (total == 0) return nullptr;
    if (!record) record = new Record(table, 0);
    record->start(0);
    return record;
}

// The iterator owns the record and moves the same object along, so a pointer from an earlier step
// shows the new position after this call. It must not be deleted by the caller or used once null
// has been returned.
template <class Record>
Record* next_record(Record*& record, unsigned& index, unsigned& offset, unsigned total,
                    unsigned step) {
    // With a total of 3, the step from index 2 ends the walk. Without a preceding first there is
    // no record, and the walk ends at once.
    if (!record || index + 1 >= total) {
        delete record;
        record = nullptr;
        index = total;
        return nullptr;
    }
    ++index;
    offset += step;
    record->start(offset);
    return record;
}

}  // namespace

// The number of columns is taken once, here; columns added during the walk are not visited.
ColumnIterator::ColumnIterator(SRTableDat* t) : total(t->state().totalColumns()), table(t) {}
ColumnIterator::~ColumnIterator() { delete record; }

ColumnRecord* ColumnIterator::first() { return first_record(table, record, index, offset, total); }

ColumnRecord* ColumnIterator::operator++(int) {
    return next_record(record, index, offset, total, kColumnRecordSize);
}

// As with columns, rows added after the iterator was built lie beyond its end.
RowIterator::RowIterator(SRTableDat* t) : total(t->state().totalRows()), table(t) {}
RowIterator::~RowIterator() { delete record; }

RowRecord* RowIterator::first() { return first_record(table, record, index, offset, total); }

RowRecord* RowIterator::operator++(int) {
    // A row has no stored length: its width is the number of columns times the slot size.
    return next_record(record, index, offset, total, table->state().totalColumns() * kSlotSize);
}

// Holds compaction off for as long as the object lives and remembers the earlier setting.
// Compaction follows the variable slots of all counted rows, so it must not run while an operation
// has some of them without a valid offset.
TableReorganizationControl::TableReorganizationControl(SRTableDat* t)
    : table(t), wasAllowed(t->reorganizationAllowed) {
    table->reorganizationAllowed = 0;
}

TableReorganizationControl::~TableReorganizationControl() {
    // An inner control (an operation run by another one) leaves the
    // compaction to the outer one.
    table->reorganizationAllowed = wasAllowed;
    // Only the outermost control, the one that found compaction allowed, catches up on it here,
    // and only if the operation left its result at 0.
    if (wasAllowed && result == 0) {
        try {
            SRTableDat::ReorganizeIfNecessary(table);
        } catch (const SRException&) {
            // A destructor cannot report; the dead space stays until the
            // next store, and the write's own result stands.
        } catch (const std::bad_alloc&) {
        }
    }
}

// ---- SRTableDat: construction and the write bracket ----------------------------

namespace {

// The table works on handles of its own and closes them itself, so the caller may close his at any
// time. A null handle stays null.
cu_iconv_t* duplicate(cu_iconv_t* handle) {
    if (!handle) return nullptr;
    cu_iconv_t* copy = nullptr;
    if (cu_iconv_dup_1(handle, &copy) != 0) throw SRException(SR_NO_MEMORY);
    return copy;
}

}  // namespace

SRTableDat::SRTableDat(cu_iconv_t* to, cu_iconv_t* from)
    : toUtf8(duplicate(to)), fromUtf8(duplicate(from)) {
    try {
        constructTransient();
        initializeNewTable("", 0);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the maps and both
        // handles are released here.
        delete maps;
        if (toUtf8) cu_iconv_close_1(toUtf8);
        if (fromUtf8) cu_iconv_close_1(fromUtf8);
        throw;
    }
}

SRTableDat::SRTableDat(const SRString& name, sr_storage_t kind, const SRString& base,
                       cu_iconv_t* to, cu_iconv_t* from, unsigned long long changeCounter)
    : toUtf8(duplicate(to)), fromUtf8(duplicate(from)) {
    try {
        if (kind == SR_PERSISTENT) {
            constructPersistent(base);
        } else {
            constructTransient();
        }
        initializeNewTable(regengine::text(name), changeCounter);
    } catch (...) {
        delete maps;
        if (toUtf8) cu_iconv_close_1(toUtf8);
        if (fromUtf8) cu_iconv_close_1(fromUtf8);
        throw;
    }
}

SRTableDat::SRTableDat(const SRString& base, cu_iconv_t* to, cu_iconv_t* from)
    : path(base), storage(SR_PERSISTENT), toUtf8(duplicate(to)), fromUtf8(duplicate(from)) {
    try {
        maps = new SRTableMaps(kInitialState, kInitialColumns, kInitialRows, kInitialVariable, base,
                               SRTableMaps::OpenExisting);
    } catch (...) {
        // If opening fails, maps has not been assigned, so only the handles are left to release.
        if (toUtf8) cu_iconv_close_1(toUtf8);
        if (fromUtf8) cu_iconv_close_1(fromUtf8);
        throw;
    }
}

SRTableDat::~SRTableDat() {
    delete maps;
    if (toUtf8) cu_iconv_close_1(toUtf8);
    if (fromUtf8) cu_iconv_close_1(fromUtf8);
}

void SRTableDat::constructPersistent(const SRString& base) {
    path = base;
    storage = SR_PERSISTENT;
    maps = new SRTableMaps(kInitialState, kInitialColumns, kInitialRows, kInitialVariable, base,
                           SRTableMaps::CreateNew);
}

void SRTableDat::constructTransient() {
    storage = SR_TRANSIENT;
    maps = new SRTableMaps(kInitialState, kInitialColumns, kInitialRows, kInitialVariable);
}

// A TableState is a light view over the state map; a copy holds no values of its own and sees
// later changes.
TableState SRTableDat::state() const { return TableState(maps->state()); }

// Writes the state of an empty table and its first column inside one bracket, so that the table is
// committed complete or not at all.
void SRTableDat::initializeNewTable(const char* name, unsigned long long changeCounter) {
    // The maps hold fill bytes until this bracket commits: no state check.
    if (int rc = openWrite(0, 1, false)) throw SRException(rc);
    TableState s = state();
    s.stateTotalBytes(kStateSize);
    s.stateUnusedBytes(0);
    s.totalColumns(0);
    s.totalRows(0);
    s.tableChangeCounter(changeCounter);
    // Index 0 is the system column added below, which is the first column of the table.
    s.rowChangeCounterColumnIndex(0);
    s.keyColumnIndex(0);
    // A name that is too long is not an error at this point: the table starts with an empty one.
    if (s.tableName(name)) s.tableName("");
    s.keyColumnIsEstablished(0);
    s.newColumnOffset(0);
    s.newRowOffset(0);
    s.variableTotalBytes(0);
    s.variableUnusedBytes(0);
    s.version(0);
    sr_column_struct_t system;
    std::memset(&system, 0, sizeof system);
    system.name = const_cast<char*>(regengine::kRowChangeCounter);
    system.type = QV_UINT64;
    system.qualifier = SR_SYSTEM;
    int rc;
    try {
        rc = addColumns(&system, 1, 0);
    } catch (...) {
        // Both ways of failing, an exception and an error code, must close the bracket before
        // leaving.
        recover();
        throw;
    }
    if (rc) {
        recover();
        throw SRException(rc);
    }
    rc = synchronize();
    if (rc) throw SRException(rc);
}

// Opens the write bracket. When it returns 0, the caller must end the bracket with synchronize or
// recover; on an error it is not left open.
int SRTableDat::openWrite(unsigned amount, unsigned char absolute, bool checkState) {
    int rc = maps->beginWrite();
    if (rc) return rc;
    if (checkState) {
        rc = state().check(this);
        if (rc) {
            // The bracket is already open when the check fails, so it has to be cancelled before
            // the code is returned.
            maps->cancelWrite();
            return rc;
        }
    }
    // These notes describe one bracket only. Left over from an earlier one, they would make
    // synchronize trim the maps or roll back on the strength of work done then.
    columnsShrunk = 0;
    rowsShrunk = 0;
    variableBytesToKeep = 0;
    deletedNothing = 0;
    TableState s = state();
    // With absolute set, amount replaces the counter; otherwise it is added. checkpoint(1, 0)
    // turns 41 into 42.
    s.tableChangeCounter(absolute ? amount : s.tableChangeCounter() + amount);
    return 0;
}

int SRTableDat::checkpoint(unsigned amount, unsigned char absolute) {
    return openWrite(amount, absolute, true);
}

// Ends the bracket opened by openWrite. It usually commits, and passes on the sizes to which maps
// that shrank may be cut.
int SRTableDat::synchronize() {
    // A deletion that matched no row changed nothing: a bracket that did
    // nothing else is rolled back instead of committed (its change counter
    // stays), and costs no sync.
    if (deletedNothing && maps->changedNothingBut(kTableChangeCounter, 8)) return recoverIntact();
    TableState s = state();
    // The flag is lowered before the copies are synced, so a committed copy
    // is never written after its key names it.
    s.beginCommitOperation();
    s.endCommitOperation();
    // A size is worked out only if something was removed in this bracket; otherwise 0 is passed.
    const unsigned columns = columnsShrunk ? s.totalColumns() * kColumnRecordSize : 0;
    const unsigned rows = rowsShrunk ? s.totalColumns() * s.totalRows() * kSlotSize : 0;
    // A compaction gives back all the variable map's space it freed: it is
    // rare, and rewrites that map whole anyway.
    return maps->commitWrite(0, columns, rows ? KeptAfterShrinking(rows) : 0, variableBytesToKeep);
}

// Ends the bracket by giving up its changes. Without maps there is nothing to undo, and the result
// is 0.
int SRTableDat::recover() { return maps ? maps->cancelWrite() : 0; }

int SRTableDat::recoverIntact() { return maps ? maps->cancelWrite(true) : 0; }

int SRTableDat::obtainCurrentMaps() {
    int rc = maps->beginRead();
    if (rc) return rc;
    return state().check(this);
}

// Returns a token that must go back through leaveLatchedRead, or a negative number if this kind of
// read is not possible: the table is transient, marked as deleted or has no maps, no slot was
// given, or the state fails its check.
int SRTableDat::enterLatchedRead() {
    if (storage != SR_PERSISTENT || maps == nullptr || markedDeleted) return -1;
    const int slot = maps->beginLatchedRead();
    if (slot >= 0 && state().check(this) != SR_OK) {
        // The slot was already taken when the check failed, and the caller gets no token to
        // return, so it is given back here.
        maps->endLatchedRead(slot);
        return -1;
    }
    return slot;
}

void SRTableDat::leaveLatchedRead(int token) { maps->endLatchedRead(token); }

void SRTableDat::markDeleted() {
    if (storage != SR_PERSISTENT) return;
    markedDeleted = 1;
    maps->markDeleted();
}

// The pointer leads into the state map and is not a copy; a later change of the name changes the
// text under it.
char* SRTableDat::getName() { return state().tableName(); }

int SRTableDat::setName(const char* name) {
    state().tableName(name);
    return 0;
}

// Compares the names byte by byte, so case matters. QV_UNKNOWN means that no column has the name,
// but also that the column found has an unreadable type.
qv_data_type_t SRTableDat::columnTypeByName(const SRString& name) {
    const char* wanted = regengine::text(name);
    TableState s = state();
    for (unsigned c = 0; c < s.totalColumns(); ++c) {
        ColumnRecord column(this, c * kColumnRecordSize);
        if (std::strcmp(column.name(), wanted) == 0) return column.type();
    }
    return QV_UNKNOWN;
}

// ---- code-set conversion of texts --------------------------------------------------

namespace {

bool isAscii(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p >= 0x80) return false;
    return true;
}

// Whether `handle` gives every ASCII character back as itself, as the
// conversion between UTF-8 and the code set of a UTF-8, C or Latin locale
// does: tried once on all of them.
bool keepsAscii(cu_iconv_t* handle) {
    char sample[128];
    for (int c = 1; c < 128; ++c) sample[c - 1] = char(c);
    sample[127] = '\0';
    char converted[128 * 8];
    char* out = converted;
    size_t inLength = 127, outLength = sizeof converted;
    // The length given back must be 128: the 127 characters and the NUL behind them. A code set
    // that uses two bytes a character fails on the length, one that replaces a single character
    // fails on the comparison.
    return cu_iconv_str_1(handle, 0, sample, &inLength, &out, &outLength) == 0 &&
           outLength == 128 && std::memcmp(converted, sample, 128) == 0;
}

}  // namespace

cu_iconv_t* SRTableDat::conversionOf(cu_iconv_t* handle, qv_data_type_t type, const void* text) {
    // Only texts converted with one of the table's own two handles can take the shortcut, since
    // the test result is remembered for those two alone. Anything else keeps the handle it came
    // with.
    if (!handle || type != QV_CHAR_PTR || !text || (handle != toUtf8 && handle != fromUtf8))
        return handle;
    // The remembered result is 0 before the test, 1 if the handle keeps ASCII and 2 if it does
    // not, so the trial conversion runs once per handle.
    unsigned char& known = handle == toUtf8 ? toUtf8KeepsAscii : fromUtf8KeepsAscii;
    if (known == 0) known = keepsAscii(handle) ? 1 : 2;
    // A null handle means that the bytes are taken as they are. The text is scanned each time,
    // because one byte of 0x80 or above makes the conversion necessary.
    return known == 1 && isAscii(static_cast<const char*>(text)) ? nullptr : handle;
}

// The used total comes from the file and bounds the blob reads, so it may not exceed the size of
// the map itself.
uint64_t SRTableDat::blobBytesUsed() const {
    const uint64_t used = TableState(maps->state()).variableTotalBytes();
    if (used > maps->variable()->totalBytes()) throw SRException(SR_FILES_DAMAGED);
    return used;
}

unsigned char* SRTableDat::blobAt(unsigned offset, unsigned& length) const {
    return blobWithin(offset, length, blobBytesUsed());
}

// The lengths are thrown away; the calls are made for the checks in blobAt, so that a bad offset
// shows before the row is used. types must hold at least count entries.
void SRTableDat::checkRowBlobs(const RowRecord& row, const qv_data_type_t* types,
                               unsigned count) const {
    for (unsigned c = 0; c < count; ++c) {
        if (!isVariableType(types[c])) continue;
        unsigned length;
        blobAt(row.valueAsOffset(c), length);
    }
}

// ---- reading a stored value -------------------------------------------------------

void SRTableDat::SetFieldValue(qv_data_type_t type, qv_value_t* out, void* stored,
                               cu_iconv_t* conversion, unsigned char copy) {
    // A fixed value fills the slot itself and needs neither conversion nor memory of its own.
    if (isFixedType(type)) {
        std::memcpy(out, stored, kSlotSize);
        return;
    }
    if (!isVariableType(type) || type == QV_SBS_PTR) throw SRException(SR_BAD_TYPE);
    // With copy 0, stored is a blob in protocol form and its length is read from the prefix
    // directly before it, so the address must be that of a whole blob. With copy set, stored is a
    // client value instead.
    if (!copy) {
        qv_pmsg_value_t protocol;
        protocol.val_anchor.offset = 0;
        protocol.val_anchor.length =
            qv::get_ne32(static_cast<unsigned char*>(stored) - kBlobLengthBytes);
        // Blobs follow each other at 4-byte steps; the converter reads
        // structured data and arrays only from 8-byte aligned memory.
        std::vector<uint64_t> aligned;
        if (reinterpret_cast<uintptr_t>(stored) % 8 != 0) {
            // The length is rounded up to whole 8-byte words: 13 bytes take 2 words, or 16 bytes.
            aligned.resize((protocol.val_anchor.length + 7) / 8);
            std::memcpy(aligned.data(), stored, protocol.val_anchor.length);
            stored = aligned.data();
        }
        int rc = qv_pmsg_build_conv_packed_client_value_1(conversion, 0, type, out, &protocol,
                                                          stored, protocol.val_anchor.length);
        if (rc) throwConversion(rc);
        return;
    }
    // Copies a client value by turning it into protocol form and back without a conversion handle.
    // The result is packed anew and shares no memory with the source.
    qv_uint32_t size = 0;
    int rc =
        qv_pmsg_size_conv_protocol_value_1(1, 0, type, static_cast<qv_value_t*>(stored), &size);
    if (rc) throwConversion(rc);
    // A size of 0 still gets a small buffer, so the converter is not handed a null address.
    std::vector<unsigned char> buffer(size ? size : 8);
    qv_pmsg_value_t protocol;
    qv_uint32_t used = 0;
    rc = qv_pmsg_build_conv_protocol_value_1(nullptr, 0, type, static_cast<qv_value_t*>(stored),
                                             &protocol, buffer.data(), size, &used);
    if (rc == 0)
        rc = qv_pmsg_build_conv_packed_client_value_1(nullptr, 0, type, out, &protocol,
                                                      buffer.data(), size);
    if (rc) throwConversion(rc);
}

// ---- compaction ---------------------------------------------------------------------

void SRTableDat::ReorganizeIfNecessary(SRTableDat* table) {
    // Compacts when at least half of the used bytes are dead: with 1000 used, 500 unused bytes
    // start it and 499 do not. The test for 0 matters for an empty map, where 0 would count as
    // half of 0.
    if (!table->reorganizationAllowed) return;
    TableState s = table->state();
    const unsigned unused = s.variableUnusedBytes();
    if (unused != 0 && unused >= s.variableTotalBytes() / 2) table->reorganize();
}

// Copies the live blobs one behind the other into a buffer, then points the slots at their new
// offsets and writes the buffer back from offset 0. Blob addresses obtained earlier are invalid
// afterwards.
void SRTableDat::reorganize() {
    TableState s = state();
    const unsigned total = s.variableTotalBytes();
    const unsigned unused = s.variableUnusedBytes();
    // Guards the subtraction below, which would wrap round to a huge size.
    if (unused > total) throw SRException(SR_FILES_DAMAGED);
    // The unused count decides the size: 300 used and 180 unused bytes leave 120 for the live
    // blobs. Each store must therefore count its dead bytes exactly; if it counts too many, the
    // blobs do not fit here and the table is refused as damaged.
    std::vector<unsigned char> buffer(total - unused);
    unsigned position = 0;
    auto take = [&](unsigned offset) {
        unsigned length;
        const unsigned char* blob = blobAt(offset, length);
        // Added up in 64 bits, so that a huge damaged length cannot wrap round and pass.
        if (uint64_t(position) + kBlobLengthBytes + length > buffer.size())
            throw SRException(SR_FILES_DAMAGED);
        qv::put_ne32(&buffer[position], length);
        std::memcpy(&buffer[position + kBlobLengthBytes], blob, length);
        unsigned at = position;
        position += kBlobLengthBytes + length;
        return at;
    };
    const unsigned columns = s.totalColumns();
    std::vector<qv_data_type_t> types(columns);
    // Collect the new offsets first, so a damaged blob leaves every slot as
    // it was.
    std::vector<unsigned> offsets;
    for (unsigned c = 0; c < columns; ++c) {
        ColumnRecord column(this, c * kColumnRecordSize);
        types[c] = column.type();
        if (!isVariableType(types[c])) continue;
        offsets.push_back(take(column.valueAsOffset()));
        // A column of variable type owns two blobs, its default and its field list; leaving one
        // out would lose it.
        offsets.push_back(take(column.aggregateInfoAsOffset()));
    }
    const unsigned rows = s.totalRows();
    for (unsigned r = 0; r < rows; ++r) {
        RowRecord row(this, r * columns * kSlotSize);
        for (unsigned c = 0; c < columns; ++c)
            if (isVariableType(types[c])) offsets.push_back(take(row.valueAsOffset(c)));
    }
    // This pass must visit the slots in exactly the order of the first: per column the default and
    // then the field list, after that the rows, column by column. The offsets carry no label, so a
    // different order would give slots the wrong blobs.
    size_t next = 0;
    for (unsigned c = 0; c < columns; ++c) {
        if (!isVariableType(types[c])) continue;
        ColumnRecord column(this, c * kColumnRecordSize);
        column.valueAsOffset(offsets[next++]);
        column.aggregateInfoAsOffset(offsets[next++]);
    }
    for (unsigned r = 0; r < rows; ++r) {
        RowRecord row(this, r * columns * kSlotSize);
        for (unsigned c = 0; c < columns; ++c)
            if (isVariableType(types[c])) row.valueAsOffset(c, offsets[next++]);
    }
    s.variableTotalBytes(position);
    s.variableUnusedBytes(0);
    if (position) {
        std::ptrdiff_t displacement = 0;
        maps->variable()->set(0, buffer.data(), position, displacement, 0, 0);
    }
    // Tells synchronize how much of the variable map is still in use.
    variableBytesToKeep = position;
}

// ---- the flattened image ------------------------------------------------------------

unsigned SRTableDat::Sizeof(SRTableDat* table) {
    // This sum must cover the same areas as Flatten, which writes into a buffer of this size
    // without checking it.
    TableState s = table->state();
    return unsigned(sizeof(FlattenHeader)) + s.stateTotalBytes() +
           s.totalColumns() * kColumnRecordSize + s.totalRows() * s.totalColumns() * kSlotSize +
           s.variableTotalBytes();
}

// Writes the header and then the four areas in the order state, columns, rows, variable data, and
// returns the address behind the last byte. Dead blobs are copied too, so offsets and the unused
// count stay true in the image.
char* SRTableDat::Flatten(SRTableDat* table, char* buffer) {
    TableState s = table->state();
    FlattenHeader header{s.stateTotalBytes(), s.totalColumns() * kColumnRecordSize,
                         s.totalRows() * s.totalColumns() * kSlotSize, s.variableTotalBytes()};
    std::memcpy(buffer, &header, sizeof header);
    char* p = buffer + sizeof header;
    SRTableMaps* m = table->maps;
    std::memcpy(p, m->state()->locate(0), header.state);
    p += header.state;
    std::memcpy(p, m->columns()->locate(0), header.columns);
    p += header.columns;
    std::memcpy(p, m->rows()->locate(0), header.rows);
    p += header.rows;
    std::memcpy(p, m->variable()->locate(0), header.variable);
    return p + header.variable;
}

namespace {

// The image's state agrees with the sizes of its areas.
bool ImageIsConsistent(const FlattenHeader& header, const char* state) {
    // The sizes in the header drive the copying and the state drives later access, so the two must
    // agree. The products are formed in 64 bits, so one that passes the 32-bit range does not wrap
    // round to match a header field.
    if (header.state != kStateSize) return false;
    auto at = [&](unsigned offset) { return uint64_t(qv::get_ne32(state + offset)); };
    const uint64_t columns = at(kTotalColumns), rows = at(kTotalRows);
    return at(kStateTotalBytes) == kStateSize && columns != 0 &&
           columns * kColumnRecordSize == header.columns &&
           at(kNewColumnOffset) == header.columns && rows * columns * kSlotSize == header.rows &&
           at(kNewRowOffset) == header.rows && at(kVariableTotalBytes) == header.variable &&
           at(kVariableUnusedBytes) <= header.variable && at(kKeyColumnIndex) < columns &&
           at(kRowChangeCounterColumnIndex) < columns;
}

}  // namespace

char* SRTableDat::Unflatten(SRTableDat* table, char* image, const char* name) {
    FlattenHeader header;
    // Copied out instead of read in place, because the image need not be aligned for the header.
    std::memcpy(&header, image, sizeof header);
    // Everything is checked before the first byte changes: a transient
    // table has no copy to go back to.
    if (!ImageIsConsistent(header, image + sizeof header)) throw SRException(SR_FILES_DAMAGED);
    if (name && std::strlen(name) > kNameBytes - 1) throw SRException(SR_NAME_TOO_LONG);
    // Opens the bracket that makes the replacement undoable. The image's state then overwrites the
    // table's, including the change counter just raised.
    if (int rc = table->checkpoint(1, 0)) throw SRException(rc);
    try {
        SRTableMaps* m = table->maps;
        char* p = image + sizeof header;
        std::ptrdiff_t displacement = 0;
        unsigned char nul = 0;
        int rc = m->state()->set(0, p, header.state, displacement, 0, 0);
        // A 255-character name has its NUL beyond the state.
        if (rc == 0) rc = m->state()->set(kStateSize, &nul, 1, displacement, 0, 0);
        p += header.state;
        if (rc == 0) rc = m->columns()->set(0, p, header.columns, displacement, 0, 0);
        p += header.columns;
        if (rc == 0) rc = m->rows()->set(0, p, header.rows, displacement, 0, 0);
        p += header.rows;
        if (rc == 0) rc = m->variable()->set(0, p, header.variable, displacement, 0, 0);
        if (rc) throw SRException(rc);
        // Without a name the table keeps the one in the image. The new name can be set only after
        // the state has been copied, which would overwrite it.
        if (name && table->state().tableName(name)) throw SRException(SR_NAME_TOO_LONG);
        TableState s = table->state();
        // The test before the bracket looked at the state alone. The column records can be checked
        // only now that they are in the maps, and a failure still rolls everything back.
        if (s.check(table) || s.newColumnOffset() != header.columns ||
            s.newRowOffset() != header.rows || s.variableTotalBytes() != header.variable)
            throw SRException(SR_FILES_DAMAGED);
    } catch (...) {
        table->recover();
        throw;
    }
    if (int rc = table->synchronize()) throw SRException(rc);
    // The address behind the image, so that a caller can go on reading whatever follows it.
    return image + sizeof header + header.state + header.columns + header.rows + header.variable;
}
