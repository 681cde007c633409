/*
 * The entry table of the client API's commands: one row per command family
 * (see IMC_DEFINE_CMD_ROW in imc_entry.h for the columns).  The four entry
 * variants of each row and their trace records are made from it by
 * mc_cmd_entries.cpp; a command module supplies only its create routine,
 * its builder and its free routine (declared in the header the row names).
 *
 * Columns: name, client structure, callback type, delivery (PTR: array and
 * count, SINGLE: one response), command code, offset of the resource handle
 * callbacks are ordered by (56, or 0), target type and offsets in an ordered
 * group, first trace ids of bp, ap, bc and ac, first callback trace id,
 * builder, (parameters), (arguments), create call, argument tracers.
 */
#ifndef RESCLIENT_IMC_CMD_TABLE_H
#define RESCLIENT_IMC_CMD_TABLE_H

#define IMC_CMD_TABLE(ROW)

#endif /* RESCLIENT_IMC_CMD_TABLE_H */
