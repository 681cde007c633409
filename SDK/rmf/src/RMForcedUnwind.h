// Internal: thread cancellation unwinds through the framework as
// abi::__forced_unwind, which has no C++ object behind it.  Handlers that
// catch it to rethrow it bind a reference to "no object", which the
// null-reference sanitizer reports; functions holding one are marked.
#pragma once

#include <cxxabi.h>

#ifndef RMF_CATCHES_FORCED_UNWIND
#define RMF_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#endif

#include "qv/no_cancel.h"

namespace telk_rmf {

// A wait for another thread's work (an operation's run, an update thread's
// end) that a cancel of the caller does not unwind: unwound there, the
// caller's clean-up would free what that work still uses, and in a
// destructor the unwind ends the process.
using qv::NoCancel;

}  // namespace telk_rmf
