// evrespd's errors, all of "Zyb.ZAzi.cat", set 1.
#include <stdarg.h>

#include "ZAzi.h"

namespace evrespd {

using rmshell::kErrorEntry;

// Pairs two halves of an error's life: making one from the compiled-in text and the caller's
// variable arguments, and tracing and releasing it at the end.
cu_error_t* zaziError(const char* routine, int errorId, int number, ...) {
    va_list ap;
    va_start(ap, number);
    cu_error_t* e = rmshell::catalogueError(rmshell::kZAziCatalogue, rmshell::zaziText(number),
                                            routine, errorId, number, ap);
    va_end(ap);
    return e;
}

void traceAndRelease(const char* routine, cu_error_t* error) {
    // Null is accepted, so callers may pass an error pointer that was never set.
    if (error == nullptr) return;
    if (rmshell::trace() != nullptr)
        rmshell::trace()->recordError(rmshell::kErrors, 1, kErrorEntry, routine, __LINE__, __FILE__,
                                      &error);
    cu_rel_error_1(error);
}

}  // namespace evrespd
