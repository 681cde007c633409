// Texts of the trace library (catalogue "qv_tr.cat", set 1).  Message N
// carries the text id 2625-(N-1).
#include <cstdarg>

#include "nodeutil/cu_error.h"
#include "tr_internal.h"

namespace tr {

namespace {
// The catalogue's name is this file's alone: the catalogue builder compiles
// the file into itself beside the library, and two definitions of one
// global in a process is one too many.
const char* const kCatalogue = "qv_tr.cat";

// The message number is the index: the null entry 0 lets message 1 sit at index 1. Callers pass
// these numbers as literals, so an entry added or removed in the middle would give every later
// number another text; message 28 keeps its place with an empty one. The conversions also bind the
// callers: a text with %d goes with set_error_int, one with %s with set_error_str, one without
// either with set_error.
const char* const kTexts[] = {
    nullptr,
    /*  1 */ "2625-000 Number of categories is invalid.\n",
    /*  2 */ "2625-001 Component identifier is missing.\n",
    /*  3 */ "2625-002 Category list pointer is NULL.\n",
    /*  4 */ "2625-003 Detail Level array pointer is NULL.\n",
    /*  5 */ "2625-004 Category name in entry %d of category list is NULL.\n",
    /*  6 */ "2625-005 Identifier for category \"%s\" is greater than the number of categories.\n",
    /*  7 */
    "2625-006 The default level for category \"%s\" is greater than the maximum possible (256).\n",
    /*  8 */
    "2625-007 The minimum level for category \"%s\" is greater than the maximum possible (256).\n",
    /*  9 */ "2625-008 Internal error. Not able to obtain mutex lock, error=%d.\n",
    /* 10 */
    "2625-009 Syntax error in trace specification at offset %d, component identifier expected.\n",
    /* 11 */ "2625-010 Syntax error in trace specification at offset %d, separator ':' expected.\n",
    /* 12 */ "2625-011 Syntax error in trace specification at offset %d, category name expected.\n",
    /* 13 */
    "2625-012 Syntax error in trace specification at offset %d, detail level value expected.\n",
    /* 14 */ "2625-013 Memory allocation failed.\n",
    /* 15 */
    "2625-014 Syntax error in trace specification at offset %d, component id is not a valid "
    "regular expression.\n",
    /* 16 */
    "2625-015 Syntax error in trace specification at offset %d, category is not a valid regular "
    "expression.\n",
    /* 17 */ "2625-016 Trace filename \"%s\" is invalid.\n",
    /* 18 */ "2625-017 Error %d opening trace file.\n",
    /* 19 */ "2625-018 Error %d returned from fstat() on trace file.\n",
    /* 20 */ "2625-019 Trace file \"%s\" is not a regular file.\n",
    /* 21 */ "2625-020 Error %d was returned when attempting to mmap() trace file.\n",
    /* 22 */
    "2625-021 Error %d was returned when attempting to change the size of the trace file.\n",
    /* 23 */
    "2625-022 Error %d was returned when attempting to clear the contents of the trace file.\n",
    /* 24 */ "Size of trace file was modified to fit within limits.\n",
    /* 25 */ "Trace is not active so the size returned is the requested size.\n",
    /* 26 */ "2625-025 Component \"%s\" is not registered.\n",
    /* 27 */ "2625-026 The string parameter is a NULL pointer or a null string.\n",
    /* 28 */ "",
    /* 29 */ "2625-028 Too many data blocks (%d) were specified.\n",
    /* 30 */ "2625-029 The pointer for data block %d is NULL.\n",
    /* 31 */ "2625-030 The length of data block %d is <= zero.\n",
    /* 32 */ "2625-031 Error %d was returned from msync() attempting to flush trace file.\n",
    /* 33 */ "2625-032 The format parameter is a NULL pointer or a null string.\n",
    /* 34 */ "2625-033 The number of strings parameter is too big.\n",
    /* 35 */ "2625-034 Trace file cannot be put in AFS file system on linux.\n",
    /* 36 */ "2625-035 There is insufficient free space in file system to create trace file.\n",
    /* 37 */ "2625-036 The specified file \"%s\" is not a valid trace file.\n",
    /* 38 */ "2625-037 The specified query handle is not valid.\n",
};
// Counts the null entry too: 39 elements, so 38 is the highest message number with a text.
constexpr int kCount = static_cast<int>(sizeof kTexts / sizeof kTexts[0]);
}  // namespace

// Never returns null: 0, a negative number or 39 and above gives an empty string. The result is
// static storage that no caller frees.
const char* message_text(int msg) {
    // The range is tested before the table is indexed, so an unknown number does not read outside
    // it.
    return msg > 0 && msg < kCount && kTexts[msg] != nullptr ? kTexts[msg] : "";
}

// Hands over the catalogue's name, set 1 and the message number together with the built-in text.
// No insert is passed, so a text with a conversion, such as message 18, must not be set through
// here.
int set_error(int code, int msg) {
    return cu_set_error_1(code, nullptr, kCatalogue, 1, msg, message_text(msg));
}
// The insert goes through a variable-argument list and has to match the text's one %d: with
// message 18 it is the number in "Error %d opening trace file."
int set_error_int(int code, int msg, int insert) {
    return cu_set_error_1(code, nullptr, kCatalogue, 1, msg, message_text(msg), insert);
}
// The same for a text whose one conversion is %s, such as message 17; a caller without a name to
// show passes "" rather than null.
int set_error_str(int code, int msg, const char* insert) {
    return cu_set_error_1(code, nullptr, kCatalogue, 1, msg, message_text(msg), insert);
}
// Called on success, so that an error left by an earlier call of this thread is not taken for this
// one's.
int ok() { return cu_set_no_error_1(); }

}  // namespace tr
