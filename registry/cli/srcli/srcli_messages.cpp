// The messages of catalogue "srcli.cat": the one table of every default
// text the registry commands write, by set and number.  Set 1 is the shared
// layer's; each command has a set of its own (30 regrowshow, 31 regdirshow,
// 32 regsheetdrop, 33 regrecdrop, 34 regsheetnew, 35 regwiden, 36
// regschemashow, 37 regfoldernew, 38 regfolderdrop, 39 regrecadd, 40
// regcellset); message 1 of a command's set is its usage text.
#include <algorithm>

#include "srcli.h"

namespace {

// Rows are found by their set and number fields, not by position, so gaps such as the one between
// messages 10 and 13 of set 1 do no harm and a row may be added anywhere. A pair must stay unique,
// because the lookup stops at the first match. The code printed after "2607-" is independent of
// the message number: message 82 carries 358 and message 85 carries 021. Places are positional
// (%1$s, %2$s), so a changed text must keep the meaning of each position its callers fill.
const std::vector<SrcliMsg> kTable = {
    {1, 0, "Reserved: DO NOT USE!"},
    {1, 1,
     "\n"
     "Environment Variables being used are: %1$s\n"
     "\n"},
    {1, 2, "Unsupported data type found for column %1$s. Continuing to process data. \n"},
    {1, 3, "Long form output uses headers. -x flag ignored.\n"},
    {1, 4, "row %1$s:\n"},
    {1, 5, "column %1$s:\n"},
    {1, 6, "The flag with the highest precedence will be used to set the display.\n"},
    {1, 7, "Target entry %1$s is a table.\n"},
    {1, 8, "Target entry %1$s is a directory.\n"},
    {1, 9, "Source entry %1$s is a table.\n"},
    {1, 10, "Source entry %1$s is a directory.\n"},
    {1, 13, "%1$s: 2607-003 Not a recognized operand: %2$s\n"},
    {1, 23,
     "%1$s: 2607-013 A column was specified with an invalid name, type, qualifier, or default "
     "value.\n"},
    {1, 24, "%1$s: 2607-014 Improper usage of command line flag: %2$s\n"},
    {1, 25, "%1$s: 2607-015 Table %2$s not found.\n"},
    {1, 26, "%1$s: 2607-016 A directory in the path %2$s does not exist.\n"},
    {1, 28, "%1$s: 2607-018 No column data given.\n"},
    {1, 38, "%1$s: 2607-228 Column name %2$s was not found in the table.\n"},
    {1, 76, "%1$s: 2607-352 Invalid structured data definition.\n"},
    {1, 80, "%1$s: 2607-356 Required memory could not be allocated.\n"},
    {1, 81,
     "%1$s: 2607-357 A resource handle must be entered using the following format:\n"
     "\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\" \n"
     "instead of: \n"
     "\"%2$s\".\n"},
    {1, 82, "%1$s: 2607-358 The binary value \"%2$s\" is not valid.\n"},
    {1, 83, "%1$s: 2607-359 The structured data value \"%2$s\" does not have valid syntax.\n"},
    {1, 84, "%1$s: 2607-360 The array value \"%2$s\" does not have valid syntax.\n"},
    // Added after the 85 entries of the set: a value that does not read as
    // its type, and a selection that would be expanded as a template.
    {1, 85, "%1$s: 2607-021 The value \"%2$s\" is not a valid %3$s value.\n"},
    {1, 86,
     "%1$s: 2607-022 The selection string \"%2$s\" holds a \"$\" outside a quoted literal.\n"},
    // Added later: what the command wrote to standard output did not all
    // reach it (a full device, a closed descriptor).
    {1, 87, "%1$s: 2607-023 The output could not be written completely.\n"},
    {30, 1,
     "Usage: To list table data based on a selection criteria.\n"
     "  regrowshow [-D<OutDelimiter>] [-I<InDelimiter>] [-m][-n][-h] [-T][-V]\n"
     "              [-s <TableName>[::<SelectionString>][::<ColumnName>[::<ColumnName>...]]\n"},
    {30, 2, "Listing information from table %1$s (%2$s).\n"},
    {30, 3,
     "\n"
     "Command Line Input:\n"
     "%1$s\n"
     "\n"},
    {30, 4, "%1$s: 2607-361 You do not have permission to perform a select on table %2$s.\n"},
    {30, 5, "%1$s: 2607-362 Invalid column name specified in the column list for table %2$s.\n"},
    {30, 6, "%1$s: 2607-363 There is a type mismatch in a column.\n"},
    {31, 1,
     "Usage: To list directory contents. \n"
     "       regdirshow [-D<outDelimiter>] [-R] [-h] [-TV] Directory \n"},
    {31, 2, "Listing directory %1$s\n"},
    {31, 3,
     "\n"
     "Command Line Input:\n"
     "%1$s\n"
     "\n"},
    {31, 4, "%1$s: 2607-371 You do not have the required permission to list directory %2$s.\n"},
    {31, 5, "%1$s: 2607-372 The directory %2$s does not exist.\n"},
    {32, 1,
     "Usage: To remove SR table. \n"
     "       regsheetdrop [-h] [-TV] <TableName> \n"},
    {32, 2, "Removing table %1$s.\n"},
    {32, 3,
     "\n"
     "Command Line Input:\n"
     "%1$s\n"
     "\n"},
    {32, 4, "%1$s: 2607-381 You do not have permission to remove table %2$s.\n"},
    {32, 5, "%1$s: 2607-382 The table %2$s does not exist in the System Registry.\n"},
    {32, 6, "%1$s: 2607-383 Table %2$s is locked.\n"},
    {33, 1,
     "Usage: To remove rows from SR table satisfying given selection criteria. \n"
     "       regrecdrop [-I<InDelimiter>] [-h] [-TV] \n"
     "                   [-s <TableName>::<SelectionString>] \n"},
    {33, 2, "Attempting to remove rows corresponding to %1$s from table %2$s.\n"},
    {33, 3,
     "\n"
     "Command Line Input:\n"
     "%1$s\n"
     "\n"},
    {33, 4, "%1$s: 2607-391 You do not have permission to remove rows from table %2$s.\n"},
    {33, 5, "%1$s: 2607-392 No rows were found to satisfy the selection criteria.\n"},
    {33, 6, "%1$s: 2607-393 Selection string is required for this command.\n"},
    {34, 1,
     "Usage: To create table in System Registry.\n"
     "       regsheetnew [-h][-TV][-I<inDelimiter>] Table::col::Name::\n"
     "                  type::data_type::[qual::Qualifier::\n"
     "                  sd_defn::name::Element_name::type::Element_data_type ..::::\n"
     "                  def::Default_value] ...\n"},
    {34, 2, "Making table %1$s (%2$s).\n"},
    {34, 3,
     "%1$s: 2607-401 You do not have the correct permissions on the parent directory to make table "
     "%2$s.\n"},
    {34, 4,
     "%1$s: 2607-402 Table %2$s could not be made because it already exists in the current System "
     "Registry working directory.\n"},
    {34, 5, "%1$s: 2607-403 No primary key column specified for table %2$s.\n"},
    {34, 6, "%1$s: 2607-404 More than one primary key column specified.\n"},
    {34, 7, "%1$s: 2607-405 Duplicate column name found in column definition data.\n"},
    {34, 8,
     "%1$s: 2607-406 A column was specified  with an invalid name, type, qualifier, or default "
     "value.\n"},
    {34, 9, "%1$s: 2607-407 Invalid data type was specified.\n"},
    {34, 10, "%1$s: 2607-408 A directory in the path %2$s does not exist.\n"},
    {35, 1,
     "Usage: To add new columns to existing System Registry Table.\n"
     "       regwiden [-h][-TV][-I<inDelimiter>] Table::col::Name::\n"
     "                   type::data_type::[sd_defn::name::Element_name::\n"
     "                   type::Element_data_type ...::::def::Default_value] ...\n"},
    {35, 2, "Making new columns in table %1$s (%2$s).\n"},
    {35, 3,
     "Input file: %1$s\n"
     "Table: %2$s.\n"},
    {35, 4,
     "%1$s: 2607-411 You do not have the correct permissions on the parent directory to add "
     "columns in Table %2$s.\n"},
    {35, 5, "%1$s: 2607-412 Duplicate primary key column specified in input data.\n"},
    {35, 6, "%1$s: 2607-413 Duplicate column name found in column definition data.\n"},
    {35, 7,
     "%1$s: 2607-414 A column was specified  with an invalid name, type, qualifier, or default "
     "value.\n"},
    {35, 8, "%1$s: 2607-415 Invalid data type was specified.\n"},
    {36, 1,
     "Usage: To list table definition.\n"
     " regschemashow [-D<OutDelimiter>] [-I<InDelimiter>] [-p][-M][-h] [-T][-V]\n"
     "           <TableName>[::<ColumnName>[::<ColumnName>...]] \n"},
    {36, 2, "Listing table definition %1$s.\n"},
    {36, 3, "%1$s: 2607-421 You do not have the required permission to read table %2$s.\n"},
    {36, 4, "%1$s: 2607-422 Column name is missing on the command line.\n"},
    {37, 1,
     "Usage: To create directory. \n"
     "       regfoldernew [-p] [-h] [-TV] Directory \n"},
    {37, 2, "Creating directory %1$s\n"},
    {37, 3, "%1$s: 2607-431 You do not have the required permission to create directory %2$s.\n"},
    {37, 4, "%1$s: 2607-432 Directory %2$s already exists.\n"},
    {37, 5, "%1$s: 2607-433 Path for directory %2$s does not exist.\n"},
    {37, 6, "%1$s: 2607-434 Invalid path for directory %2$s.\n"},
    {38, 1,
     "Usage: To delete directory. \n"
     "       regfolderdrop [-R] [-h] [-TV] Directory \n"},
    {38, 2, "Removing directory %1$s\n"},
    {38, 3, "%1$s: 2607-441 You do not have the required permission to remove directory %2$s.\n"},
    {38, 4, "%1$s: 2607-442 Directory %2$s is not empty, it will not be removed.\n"},
    {38, 5, "%1$s: 2607-443 Directory %2$s could not be removed because it does not exist.\n"},
    {38, 6,
     "%1$s: 2607-444 Directory %2$s and any underlying tables and directories could not be deleted "
     "due to locks on some of the tables.\n"},
    {39, 1,
     "Usage: To add a new row to an existing SR Table. \n"
     "       regrecadd [-I<inDelimiter>] [-h] [-TV] <TableName>::<ColumnName>\n"
     "                   ::<ColumnValue>::<ColumnName>::<ColumnValue> \n"},
    {39, 2, "Making rows in table %1$s.\n"},
    {39, 3,
     "Command line input:\n"
     "%1$s\n"},
    {39, 4, "%1$s: 2607-451 You do not have permission to make rows in table %2$s.\n"},
    {39, 5, "%1$s: 2607-452 A primary key column value for table %2$s must be specified.\n"},
    {39, 6, "%1$s: 2607-453 A column name specified was not found in table %2$s.\n"},
    {39, 7, "%1$s: 2607-454 Duplicate primary key column value found.\n"},
    {40, 1,
     "Usage: To update fields in a SR Table. \n"
     "       regcellset [-I<inDelimiter>] [-h] [-TV] \n"
     "                   [-k <TableName>::<KeyColumnName>::<KeyColumnValue>::::\n"
     "                        <ColumnName>::<ColumnValue>..] \n"
     "                   [-s <TableName>::<'SelectionString'>::<ColumnName>:: \n"
     "                   <ColumnValue>....\n"},
    {40, 2, "Changing fields in table %1$s (%2$s).\n"},
    {40, 3,
     "\n"
     "Command Line Input:%1$s\n"
     "\n"},
    {40, 4, "%1$s: 2607-461 You do not have permission to change fields in table %2$s.\n"},
    {40, 5, "%1$s: 2607-462 The key value was not found in the table.\n"},
    {40, 6, "%1$s: 2607-463 One or more columns specified were not found in the table.\n"},
    {40, 7, "%1$s: 2607-464 One or more column names or field values are null.\n"},
    {40, 8, "%1$s: 2607-465 Incorrect format for key column definition %2$s.\n"},
};

// Walks kTable from the top and returns a reference to the matching row, or to kNone when the pair
// is absent. The result is therefore a valid object in both cases, and a caller tells a miss by
// its null text. For example Find(1, 82) yields the row of the binary value message, while Find(1,
// 11) matches no row and yields {0, 0, nullptr}.
const SrcliMsg& Find(int set, int number) {
    // Static because a reference to it is returned: an automatic object would be gone by the time
    // the caller looked at it. The null text is the mark of a missing message, which an empty text
    // could not be told from.
    static const SrcliMsg kNone = {0, 0, nullptr};
    for (const SrcliMsg& m : kTable) {
        // Both fields must match, since message numbers repeat from set to set: number 4 alone
        // would fit "row %1$s:" of set 1 as well as the permission message of set 30.
        if (m.set == set && m.number == number) return m;
    }
    return kNone;
}

}  // namespace

namespace srcli_msg {
// These constants are copied out of kTable while the program starts up. Objects of one source file
// are initialized in the order they are defined, so kTable has to stay above this block; otherwise
// Find would walk a vector that has not been built. For the same reason, code that runs during the
// start-up of another source file cannot count on them being filled. A wrong number here still
// compiles and gives a constant with null text, so check a new line against the table.
const SrcliMsg kEnvDisplay = Find(1, 1);
const SrcliMsg kBadOperand = Find(1, 13);
// The same complaint also exists in the sets of two commands, as message 8 of set 34 and message 7
// of set 35, with codes 2607-406 and 2607-414. Changing the shared text leaves those two as they
// are.
const SrcliMsg kBadColumnData = Find(1, 23);
const SrcliMsg kBadFlag = Find(1, 24);
const SrcliMsg kTableNotFound = Find(1, 25);
const SrcliMsg kDirMissing = Find(1, 26);
const SrcliMsg kNoColumnData = Find(1, 28);
// Takes the column name as its second argument. Message 6 of set 39 and message 6 of set 40 also
// speak of missing columns, but their texts do not give the column's name.
const SrcliMsg kColumnNotFound = Find(1, 38);
// Concerns the definition of structured data, that is, its element names and types. A value that
// does not fit a definition is reported with kBadSd instead.
const SrcliMsg kBadSdDefn = Find(1, 76);
const SrcliMsg kNoMemory = Find(1, 80);
// The text shows the six fields that ReadHandle expects: two of 16 bits followed by four of 32
// bits. If the accepted form changes there, this sample has to change with it, as does the null
// handle that srcli_format_value prints.
const SrcliMsg kBadHandle = Find(1, 81);
// The readers pass the program name first and the refused text second. With the program name
// regcellset and the value 0xabc, which has an odd count of digits, the line becomes: regcellset:
// 2607-358 The binary value "0xabc" is not valid.
const SrcliMsg kBadBinary = Find(1, 82);
const SrcliMsg kBadSd = Find(1, 83);
// Reports faults of the braces and commas themselves. An element that does not read is reported by
// the reader of its own type, and ReadArray then adds no second message.
const SrcliMsg kBadArray = Find(1, 84);
// Has three places rather than two: the program name, the refused text and the name of the type it
// was read as. A caller that supplies fewer arguments leaves the last place without a value.
const SrcliMsg kBadValue = Find(1, 85);
// Issued by srcli_selection_ok, which passes the whole selection string rather than the part from
// the "$" on, so the operator sees the operand as it was given.
const SrcliMsg kSelectionTemplate = Find(1, 86);
const SrcliMsg kOutputLost = Find(1, 87);
}  // namespace srcli_msg

// Returns a pointer into the table's string literals, so the caller must not free or change it,
// and it stays valid for the life of the program. The result is null when the pair is not in the
// table, and has to be tested before it is used as a format.
const char* srcli_default_text(int set, int number) { return Find(set, number).text; }

// Hands out the table itself, not a copy, in the order the rows are written above. The reference
// can be kept, but it must not be used before this file's start-up initialization has run.
const std::vector<SrcliMsg>& srcli_message_table() { return kTable; }
