// Byte layout of a table's maps.  Integers are in the machine's byte order;
// the state has fields that are not aligned to their width, so every access
// goes through byte copies (qv::get_ne32 ...), never a struct cast.
#ifndef REGENGINE_TABLE_LAYOUT_H
#define REGENGINE_TABLE_LAYOUT_H

#include <cstdint>

#include "nodeutil/qv_value.h"

namespace regengine::layout {

// The state map.
constexpr unsigned kStateTotalBytes = 0;
constexpr unsigned kStateUnusedBytes = 4;
constexpr unsigned kTotalColumns = 8;
constexpr unsigned kTotalRows = 12;
constexpr unsigned kTableChangeCounter = 16;
constexpr unsigned kVariableTotalBytes = 24;
constexpr unsigned kVariableUnusedBytes = 28;
constexpr unsigned kRowChangeCounterColumnIndex = 32;
constexpr unsigned kKeyColumnIndex = 36;
constexpr unsigned kKeyColumnIsEstablished = 40;
constexpr unsigned kNewColumnOffset = 41;
constexpr unsigned kNewRowOffset = 45;
constexpr unsigned kCommitOperationIsInProgress = 49;
constexpr unsigned kVersion = 50;
constexpr unsigned kTableName = 100;
constexpr unsigned kNameBytes = 256;  // 255 characters and the NUL
constexpr unsigned kStateSize = 355;
static_assert(kNewColumnOffset == kKeyColumnIsEstablished + 1);
static_assert(kNewRowOffset == kNewColumnOffset + 4);
static_assert(kCommitOperationIsInProgress == kNewRowOffset + 4);
static_assert(kVersion == kCommitOperationIsInProgress + 1);
// A 255-character name ends with its NUL in the byte after the state.
static_assert(kTableName + kNameBytes == kStateSize + 1);

// One column record.
constexpr unsigned kColumnName = 0;
constexpr unsigned kColumnType = 256;
constexpr unsigned kColumnQualifier = 260;
constexpr unsigned kColumnDefault = 264;
constexpr unsigned kColumnSdDefinition = 272;
constexpr unsigned kColumnRecordSize = 280;
static_assert(kColumnType == kColumnName + kNameBytes);
static_assert(kColumnSdDefinition + sizeof(qv_value_t) == kColumnRecordSize);

// One value slot of a row or a column record: the value, or a blob offset
// in its first 4 bytes.
constexpr unsigned kSlotSize = 8;
static_assert(sizeof(qv_value_t) == kSlotSize);

// A blob: its length, then that many bytes of the value's protocol form.
constexpr unsigned kBlobLengthBytes = 4;

// Initial sizes of the four maps.
constexpr unsigned kInitialState = 400;
constexpr unsigned kInitialColumns = 2800;
constexpr unsigned kInitialRows = 800;
constexpr unsigned kInitialVariable = 10000;

// Growth steps.
constexpr unsigned kRowsPerGrowth = 20;
constexpr unsigned kColumnsPerGrowth = 10;

// The flattened image: four sizes, then the four areas.
struct FlattenHeader {
    uint32_t state;
    uint32_t columns;
    uint32_t rows;
    uint32_t variable;
};
static_assert(sizeof(FlattenHeader) == 16);

constexpr bool isFixedType(unsigned t) { return t >= QV_INT32 && t <= QV_FLOAT64; }
constexpr bool isVariableType(unsigned t) { return t >= QV_CHAR_PTR && t <= QV_SD_PTR_ARRAY; }
constexpr bool isStructuredType(unsigned t) { return t == QV_SD_PTR || t == QV_SD_PTR_ARRAY; }
// Types whose values have an order a key can rely on.
constexpr bool isKeyType(unsigned t) { return t >= QV_INT32 && t <= QV_RSRC_HANDLE_PTR; }

}  // namespace regengine::layout

#endif
