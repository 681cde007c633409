// Result codes of the registry engine: returned as int by tree, directory
// and table operations and carried by SRException.  The one table of them,
// with the meaning the registry commands show, is SRResultText().
#ifndef REGENGINE_SR_CODES_H
#define REGENGINE_SR_CODES_H

enum SRResult : int {
    SR_OK = 0,
    SR_INTERNAL = -1,
    SR_NO_PERMISSION = 22,
    SR_NOT_ALLOWED = 25,
    SR_NO_MEMORY = 27,
    SR_BAD_TRANSACTION_OP = 28,
    SR_BAD_PATH = 31,
    SR_BAD_TYPE = 35,
    SR_TREE_DELETED = 36,
    SR_DIR_MISSING = 200,
    SR_DIR_NOT_EMPTY = 201,
    SR_DIR_EXISTS = 203,
    SR_TABLE_EXISTS = 204,
    SR_ALREADY_NESTED = 205,
    SR_BAD_CURRENT_DIR = 206,
    SR_MISSING_ARGUMENT = 207,
    SR_NO_ENTRY = 212,
    SR_WOULD_OVERWRITE = 214,
    SR_TABLE_NOT_FOUND = 400,
    SR_DUPLICATE_COLUMN = 402,
    SR_NO_KEY = 404,
    SR_KEY_NOT_FOUND = 405,
    SR_DUPLICATE_KEY = 406,
    SR_ROW_OUT_OF_RANGE = 408,
    SR_COLUMN_NOT_FOUND = 410,
    SR_NO_ROWS = 411,
    SR_BAD_COLUMN = 419,
    SR_NO_KEY_COLUMN = 422,
    SR_LOCK_TIMEOUT = 501,
    SR_BAD_OUTPUT_FORMAT = 552,
    SR_FILE_OPEN = 600,
    SR_FILE_STAT = 601,
    SR_FILE_SEEK = 602,
    SR_FILE_WRITE = 603,
    SR_FILE_MAP = 604,
    SR_FILES_DAMAGED = 605,
    SR_NO_SPACE = 666,
    SR_READ_LOCK_MUTEX = 1064,
    SR_READ_LOCK_WAIT = 1065,
    SR_READ_LOCK_RELEASE = 1066,
    SR_READ_UNLOCK_MUTEX = 1067,
    SR_READ_UNLOCK_SIGNAL = 1068,
    SR_READ_UNLOCK_RELEASE = 1069,
    SR_WRITE_LOCK_MUTEX = 1070,
    SR_WRITE_LOCK_WAIT = 1071,
    SR_WRITE_LOCK_RELEASE = 1072,
    SR_WRITE_UNLOCK_MUTEX = 1073,
    SR_WRITE_UNLOCK_BROADCAST = 1074,
    SR_WRITE_UNLOCK_SIGNAL = 1075,
    SR_WRITE_UNLOCK_RELEASE = 1076,
    SR_LOCK_FILE = 1077,
    SR_MUTEX_LOCK = 1090,
    SR_MUTEX_UNLOCK = 1091,
    SR_NO_COLUMN_TYPE = 1127,
    SR_NO_COLUMN_QUALIFIER = 1129,
    SR_NO_COLUMN_DEFAULT = 1131,
    SR_NAME_TOO_LONG = 1183,
};

// Meaning of a result code; a code outside the table gives "unknown result
// code".  Negative codes other than -1 come from the libraries beneath the
// engine (conversion failures with 0xFFFFF000 set, selection failures with
// bit 31 set) and are described as such.
const char* SRResultText(int code);

#endif
