// Message texts of the library's second layer: one table, catalogue
// "qv_cu.cat", set 1.  The number of each text is its message number.
#include "messages.h"

#include <cstdarg>

#include "nodeutil/cu_ext.h"

namespace cuext {
namespace {

// Keeps the default text of each message and sets or clears the calling thread's error. A failing
// function calls fail with a code, a message number and the inserts; the text found here goes with
// the catalogue name into an error object, which becomes the thread's error and is then released.
// The code comes back unchanged, so a caller can report and return in one statement.
constexpr const char* kCatalogue = "qv_cu.cat";
constexpr int kSet = 1;

// The inserts given to fail must match the numbered places of text in order and type, since a
// va_list carries no types.
struct Text {
    int msg;
    const char* text;
};

// Entries are found by number and not by position, so the gap between 8 and 13 does no harm.
constexpr Text kTexts[] = {
    {M_BAD_ARGUMENT, "2641-001 An argument passed to the expression routine is not valid: %1$s.\n"},
    {M_SYNTAX, "2641-002 Syntax error in the expression at offset %1$d near \"%2$s\".\n"},
    {M_NAME_REFUSED, "2641-003 The name \"%1$s\" in the expression is not accepted (code %2$d).\n"},
    {M_BAD_LITERAL,
     "2641-004 The value or operator at offset %1$d of the expression does not fit the type of its "
     "operand: %2$s.\n"},
    {M_MISSING, "2641-005 A value that the expression uses is not present.\n"},
    {M_TYPE_MISMATCH,
     "2641-006 The types of the values compared or combined by the expression do not match.\n"},
    {M_OUT_OF_RANGE,
     "2641-007 An element or field named by the expression is beyond the end of its value.\n"},
    {M_ARITHMETIC,
     "2641-008 An arithmetic operation of the expression divided by zero or overflowed.\n"},
    {M_CORRUPT, "2641-013 The values passed to the expression evaluator are not valid: %1$s.\n"},
    {M_TOO_COMPLEX, "2641-014 The expression is too complex: %1$s.\n"},
    {M_NO_MEMORY, "2641-015 Memory allocation failed.\n"},
    {M_INTERNAL, "2641-017 Internal error in the common utilities: %1$s.\n"},
    {M_NODE_ID, "2641-020 The node identifier of this node cannot be read or created (%1$s).\n"},
    {M_LOCALE, "2641-021 The locale of the process cannot be determined.\n"},
    {M_HOST, "2641-023 The host \"%1$s\" cannot be resolved.\n"},
    {M_PROCS, "2641-024 The process table cannot be read.\n"},
    {M_BAD_HANDLE_ARG,
     "2641-025 A null pointer or a count that is not valid was passed to %1$s.\n"},
    {M_BAD_ELEMENT, "2641-026 Insert element %1$d has a data type that cannot be formatted.\n"},
    {M_VERSION, "2641-027 The installed product version of this node cannot be read (%1$s).\n"},
};

}  // namespace

// Never returns null: an unknown number gets the same text as M_INTERNAL.
const char* default_text(int msg) {
    for (const Text& t : kTexts)
        if (t.msg == msg) return t.text;
    return "2641-017 Internal error in the common utilities: %1$s.\n";
}

int fail(int code, int msg, ...) {
    va_list ap;
    va_start(ap, msg);
    cu_error_t* e = nullptr;
    int rc = cu_vpkg_error_1(&e, code, nullptr, kCatalogue, kSet, msg, default_text(msg), ap);
    va_end(ap);
    // If no error object could be built, nothing is set here and only the returned code tells of
    // the failure.
    if (e) {
        cu_pset_error_1(e);
        cu_rel_error_1(e);
    } else {
        (void)rc;
    }
    return code;
}

int ok() { return cu_set_no_error_1(); }

}  // namespace cuext
