/*
 * Turns a result code into a fixed English text. A constant table of codes and texts is searched
 * first; a code it lacks is sorted by sign and range into one of three general answers, so any int
 * yields a usable string. The out-of-line destructor of SRException is defined here as well.
 */
#include "regengine/sr_codes.h"

#include "regengine/SRException.h"

SRException::~SRException() = default;

namespace {

// One row of the lookup table. The rows are compile-time constants, so no set-up has to run before
// the first lookup.
struct CodeText {
    int code;
    // Points at a string literal: it stays valid for the life of the process and must not be
    // freed.
    const char* text;
};

// The meanings the registry commands give the codes.
constexpr CodeText kTexts[] = {
    {SR_OK, "success"},
    {SR_INTERNAL, "an internal step failed"},
    {SR_NO_PERMISSION, "permission denied"},
    {SR_NOT_ALLOWED, "operation not allowed"},
    {SR_NO_MEMORY, "out of memory"},
    {SR_BAD_TRANSACTION_OP, "unknown operation in a transaction"},
    {SR_BAD_PATH, "invalid path syntax"},
    {SR_BAD_TYPE, "invalid data type"},
    {SR_TREE_DELETED, "the tree has been deleted"},
    {SR_DIR_MISSING, "a directory in the path does not exist"},
    {SR_DIR_NOT_EMPTY, "the directory is not empty"},
    {SR_DIR_EXISTS, "the directory already exists"},
    {SR_TABLE_EXISTS, "the table already exists"},
    {SR_ALREADY_NESTED, "a tree is already nested at that directory"},
    {SR_BAD_CURRENT_DIR, "the new current directory is not a valid path"},
    {SR_MISSING_ARGUMENT, "a required argument is missing"},
    {SR_NO_ENTRY, "no entry of that name"},
    {SR_WOULD_OVERWRITE, "the copy would overwrite"},
    {SR_TABLE_NOT_FOUND, "table not found"},
    {SR_DUPLICATE_COLUMN, "duplicate column name"},
    {SR_NO_KEY, "no key column defined, or no key value given"},
    {SR_KEY_NOT_FOUND, "key value not found"},
    {SR_DUPLICATE_KEY, "more than one key column, or a duplicate key value"},
    {SR_ROW_OUT_OF_RANGE, "row index out of range"},
    {SR_COLUMN_NOT_FOUND, "column not found"},
    {SR_NO_ROWS, "the table has no rows"},
    {SR_BAD_COLUMN, "invalid column definition"},
    {SR_NO_KEY_COLUMN, "the table has no key column"},
    {SR_LOCK_TIMEOUT, "a timed wait for a lock ran out"},
    {SR_BAD_OUTPUT_FORMAT, "unrecognised directive in a select output format"},
    {SR_FILE_OPEN, "opening a table file failed"},
    {SR_FILE_STAT, "reading a table file's status failed"},
    {SR_FILE_SEEK, "positioning in a table file failed"},
    {SR_FILE_WRITE, "writing a table file failed"},
    {SR_FILE_MAP, "mapping a table file into memory failed"},
    {SR_FILES_DAMAGED, "table files are damaged"},
    {SR_NO_SPACE, "no space left on the device"},
    {SR_READ_LOCK_MUTEX, "read lock: mutex not taken"},
    {SR_READ_LOCK_WAIT, "read lock: wait failed"},
    {SR_READ_LOCK_RELEASE, "read lock: mutex not released"},
    {SR_READ_UNLOCK_MUTEX, "read unlock: mutex not taken"},
    {SR_READ_UNLOCK_SIGNAL, "read unlock: signal failed"},
    {SR_READ_UNLOCK_RELEASE, "read unlock: mutex not released"},
    {SR_WRITE_LOCK_MUTEX, "write lock: mutex not taken"},
    {SR_WRITE_LOCK_WAIT, "write lock: wait failed"},
    {SR_WRITE_LOCK_RELEASE, "write lock: mutex not released"},
    {SR_WRITE_UNLOCK_MUTEX, "write unlock: mutex not taken"},
    {SR_WRITE_UNLOCK_BROADCAST, "write unlock: broadcast failed"},
    {SR_WRITE_UNLOCK_SIGNAL, "write unlock: signal failed"},
    {SR_WRITE_UNLOCK_RELEASE, "write unlock: mutex not released"},
    {SR_LOCK_FILE, "the lock file could not be locked"},
    {SR_MUTEX_LOCK, "mutex lock failed"},
    {SR_MUTEX_UNLOCK, "mutex unlock failed"},
    {SR_NO_COLUMN_TYPE, "column not found when asking for its type"},
    {SR_NO_COLUMN_QUALIFIER, "column not found when asking for its qualifier"},
    {SR_NO_COLUMN_DEFAULT, "column not found when asking for its default value"},
    {SR_NAME_TOO_LONG, "table name longer than 255 bytes"},
};

}  // namespace

// The result is never null, and no shared state is written, so several threads may call this at
// once.
const char* SRResultText(int code) {
    // The rows need no order, since the search is linear; if a code stood in two rows, the first
    // would win.
    for (const auto& t : kTexts) {
        if (t.code == code) return t.text;
    }
    // The mask ignores the low 12 bits, so this accepts -4096 to -1: -1 is 0xFFFFFFFF and passes,
    // while -4097 is 0xFFFFEFFF and falls to the next test.
    if (code < 0 && (unsigned(code) & 0xFFFFF000u) == 0xFFFFF000u) return "value conversion failed";
    // Takes the negative codes below -4096 that have no row in the table.
    if (code < 0) return "selection expression failed";
    // Left for codes of zero or more that have no row.
    return "unknown result code";
}
