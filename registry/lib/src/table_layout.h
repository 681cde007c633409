// Byte layout of a table's maps.  Integers are in the machine's byte order;
// the state has fields that are not aligned to their width, so every access
// goes through byte copies (qv::get_ne32 ...), never a struct cast.
#ifndef REGENGINE_TABLE_LAYOUT_H
#define REGENGINE_TABLE_LAYOUT_H

#include <cstdint>

#include "nodeutil/qv_value.h"
#include "regengine/sr_layout.h"

namespace regengine::layout {

// The offsets the storage layer checks, under the table layer's names.
constexpr unsigned kStateTotalBytes = sr_layout::StateTotalBytesAt;
constexpr unsigned kStateUnusedBytes = sr_layout::StateUnusedBytesAt;
constexpr unsigned kTotalColumns = sr_layout::TotalColumnsAt;
constexpr unsigned kTotalRows = sr_layout::TotalRowsAt;
constexpr unsigned kTableChangeCounter = sr_layout::TableChangeCounterAt;
constexpr unsigned kVariableTotalBytes = sr_layout::VariableTotalBytesAt;
constexpr unsigned kVariableUnusedBytes = sr_layout::VariableUnusedBytesAt;
constexpr unsigned kRowChangeCounterColumnIndex = sr_layout::RowChangeCounterColumnIndexAt;
constexpr unsigned kKeyColumnIndex = sr_layout::KeyColumnIndexAt;
constexpr unsigned kKeyColumnIsEstablished = sr_layout::KeyColumnIsEstablishedAt;
constexpr unsigned kNewColumnOffset = sr_layout::NewColumnOffsetAt;
constexpr unsigned kNewRowOffset = sr_layout::NewRowOffsetAt;
constexpr unsigned kCommitOperationIsInProgress = sr_layout::CommitOperationIsInProgressAt;
constexpr unsigned kVersion = sr_layout::VersionAt;
constexpr unsigned kTableName = sr_layout::TableNameAt;
constexpr unsigned kNameBytes = sr_layout::TableNameMax + 1;  // 255 characters and the NUL
constexpr unsigned kStateSize = sr_layout::StateTotalBytes;
static_assert(kStateSize == 355);
static_assert(kNewColumnOffset == kKeyColumnIsEstablished + 1);
static_assert(kNewRowOffset == kNewColumnOffset + 4);
static_assert(kCommitOperationIsInProgress == kNewRowOffset + 4);
static_assert(kVersion == kCommitOperationIsInProgress + 1);
// A 255-character name ends with its NUL in the byte after the state.
static_assert(kTableName + kNameBytes == kStateSize + 1);

// One column record.
constexpr unsigned kColumnName = sr_layout::ColumnNameAt;
constexpr unsigned kColumnType = sr_layout::ColumnTypeAt;
constexpr unsigned kColumnQualifier = sr_layout::ColumnQualifierAt;
constexpr unsigned kColumnDefault = sr_layout::ColumnDefaultAt;
constexpr unsigned kColumnSdDefinition = sr_layout::ColumnDefinitionAt;
constexpr unsigned kColumnRecordSize = sr_layout::ColumnRecordBytes;
static_assert(kColumnRecordSize == 280);
static_assert(kColumnType == kColumnName + kNameBytes);
static_assert(kColumnQualifier == kColumnType + 4 && kColumnDefault == kColumnQualifier + 4);

// One value slot of a row or a column record: the value, or a blob offset
// in its first 4 bytes.
constexpr unsigned kSlotSize = sr_layout::SlotBytes;
static_assert(sizeof(qv_value_t) == kSlotSize);
static_assert(kColumnSdDefinition + kSlotSize == kColumnRecordSize);

// A blob: its length, then that many bytes of the value's protocol form.
constexpr unsigned kBlobLengthBytes = 4;

// Initial sizes of the four maps.
constexpr unsigned kInitialState = sr_layout::InitialStateBytes;
constexpr unsigned kInitialColumns = sr_layout::InitialColumnsBytes;
constexpr unsigned kInitialRows = sr_layout::InitialRowsBytes;
constexpr unsigned kInitialVariable = sr_layout::InitialVariableBytes;

// Growth steps.
constexpr unsigned kRowsPerGrowth = 20;
constexpr unsigned kColumnsPerGrowth = 10;

// How far the rows or the variable map grows when a store needs `needed`
// bytes more: at least a quarter of its size and 32 KB.  A file that grew
// costs the commit that syncs it a sync of its own (its size and new blocks
// are metadata only its own sync makes durable; on ext4 a journal commit),
// and the other copy pays it again in the next bracket when it is brought
// up: grown by 20 rows or by a page, the maps of a table taking 100 rows a
// bracket grew in nearly every bracket.  A file near the limit of a map's
// 32-bit length grows by what is needed only.
constexpr unsigned kGrowthFloor = 32768;
constexpr unsigned GrowthFor(unsigned mapBytes, unsigned needed) {
    const unsigned quarter = mapBytes / 4 > kGrowthFloor ? mapBytes / 4 : kGrowthFloor;
    const unsigned step = needed > quarter ? needed : quarter;
    return std::uint64_t(mapBytes) + step > 0xf0000000u ? needed : step;
}
// What the rows map keeps beyond its `used` bytes when rows were deleted:
// what a growth from there would add, so that rows deleted and inserted in
// turn never shrink and regrow the file in turn.
constexpr unsigned KeptAfterShrinking(unsigned used) { return used + GrowthFor(used, 0); }

// The flattened image: four sizes, then the four areas.
struct FlattenHeader {
    uint32_t state;
    uint32_t columns;
    uint32_t rows;
    uint32_t variable;
};
static_assert(sizeof(FlattenHeader) == sr_layout::FlattenHeaderBytes);

constexpr bool isFixedType(unsigned t) { return t >= QV_INT32 && t <= QV_FLOAT64; }
constexpr bool isVariableType(unsigned t) { return t >= QV_CHAR_PTR && t <= QV_SD_PTR_ARRAY; }
constexpr bool isStructuredType(unsigned t) { return t == QV_SD_PTR || t == QV_SD_PTR_ARRAY; }
// Types whose values have an order a key can rely on.
constexpr bool isKeyType(unsigned t) { return t >= QV_INT32 && t <= QV_RSRC_HANDLE_PTR; }

}  // namespace regengine::layout

#endif
