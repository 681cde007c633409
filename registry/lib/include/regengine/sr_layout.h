// Byte layout of a table's four maps that the storage layer itself relies
// on: the state fields it checks at every lock and the record sizes.  The
// table layer's record classes read and write the same offsets.  Integers
// are in the host's byte order; the unaligned fields are read with memcpy.
#ifndef REGENGINE_SR_LAYOUT_H
#define REGENGINE_SR_LAYOUT_H

#include <cstdint>

namespace sr_layout {

// State map.
constexpr unsigned StateTotalBytes = 355;
constexpr unsigned StateTotalBytesAt = 0;
constexpr unsigned StateUnusedBytesAt = 4;
constexpr unsigned TotalColumnsAt = 8;
constexpr unsigned TotalRowsAt = 12;
constexpr unsigned TableChangeCounterAt = 16;
constexpr unsigned VariableTotalBytesAt = 24;
constexpr unsigned VariableUnusedBytesAt = 28;
constexpr unsigned RowChangeCounterColumnIndexAt = 32;
constexpr unsigned KeyColumnIndexAt = 36;
constexpr unsigned KeyColumnIsEstablishedAt = 40;
constexpr unsigned NewColumnOffsetAt = 41;
constexpr unsigned NewRowOffsetAt = 45;
constexpr unsigned CommitOperationIsInProgressAt = 49;
constexpr unsigned VersionAt = 50;
constexpr unsigned TableNameAt = 100;
constexpr unsigned TableNameMax = 255;  // characters; the NUL may sit in byte 355
// Bytes of the state map a table needs: the state and the name's last NUL.
constexpr unsigned StateMapMinimum = TableNameAt + TableNameMax + 1;
static_assert(StateMapMinimum == StateTotalBytes + 1);
// The state map is made with 400 bytes (below); its file holds a whole page.
constexpr unsigned InitialStateBytesFloor = 400;

// A copy's stamp: 16 bytes in the filler of the state file (past every byte
// the table layer uses, inside the file's first page), which no reader of
// the table looks at.  A writer puts a value no one used before into the
// copy it is about to change, so a process that remembers both copies'
// stamps knows that no one else wrote either of them since (SRTableMaps).
constexpr unsigned CopyStampAt = 2048;
constexpr unsigned CopyStampBytes = 16;
static_assert(CopyStampAt >= InitialStateBytesFloor);

// Column map: one record per column.
constexpr unsigned ColumnRecordBytes = 280;
constexpr unsigned ColumnNameAt = 0;
constexpr unsigned ColumnTypeAt = 256;
constexpr unsigned ColumnQualifierAt = 260;
constexpr unsigned ColumnDefaultAt = 264;
constexpr unsigned ColumnDefinitionAt = 272;
static_assert(ColumnDefinitionAt + 8 == ColumnRecordBytes);

// Row map: one 8-byte slot per column and row.
constexpr unsigned SlotBytes = 8;

// Flattened image header: four 32-bit sizes.
constexpr unsigned FlattenHeaderBytes = 16;

// Sizes the table layer creates its maps with.
constexpr unsigned InitialStateBytes = 400;
constexpr unsigned InitialColumnsBytes = 2800;
constexpr unsigned InitialRowsBytes = 800;
constexpr unsigned InitialVariableBytes = 10000;

}  // namespace sr_layout

#endif
