// The library's own messages (catalogue "qv_cu.cat", set 1).
#pragma once

namespace cuext {

enum Msg {
    M_BAD_ARGUMENT = 1,  // %1$s what
    M_SYNTAX = 2,        // %1$d offset, %2$s token
    M_NAME_REFUSED = 3,  // %1$s name, %2$d resolver code
    M_BAD_LITERAL = 4,   // %1$d offset, %2$s text
    M_MISSING = 5,
    M_TYPE_MISMATCH = 6,
    M_OUT_OF_RANGE = 7,
    M_ARITHMETIC = 8,
    M_CORRUPT = 13,      // %1$s what
    M_TOO_COMPLEX = 14,  // %1$s what
    M_NO_MEMORY = 15,
    M_INTERNAL = 17,  // %1$s what
    M_NODE_ID = 20,   // %1$s path
    M_LOCALE = 21,
    M_HOST = 23,  // %1$s name
    M_PROCS = 24,
    M_BAD_HANDLE_ARG = 25,  // %1$s routine
    M_BAD_ELEMENT = 26,     // %1$d element index
    M_VERSION = 27,         // %1$s path
};

const char* default_text(int msg);

// Sets the calling thread's error: `code`, message `msg` of the table, with
// the inserts its text asks for.  Returns `code`.
int fail(int code, int msg, ...);
// Clears the calling thread's error; returns 0.
int ok();

}  // namespace cuext
