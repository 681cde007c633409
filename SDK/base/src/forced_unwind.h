// Internal: thread cancellation unwinds the stack with abi::__forced_unwind,
// which has no C++ object behind it.  Handlers that catch it to rethrow it
// bind a reference to "no object", which the null-reference sanitizer
// reports; functions holding such a handler are marked with this.
#ifndef TELK_BASE_FORCED_UNWIND_H
#define TELK_BASE_FORCED_UNWIND_H

#include <cxxabi.h>

#define TELK_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

#endif
