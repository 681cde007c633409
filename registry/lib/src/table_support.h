// What the table layer shares between its source files.
#ifndef REGENGINE_TABLE_SUPPORT_H
#define REGENGINE_TABLE_SUPPORT_H

#include "regengine/SRException.h"
#include "regengine/SRString.h"
#include "regengine/sr_codes.h"

namespace regengine {

inline constexpr const char* kRowChangeCounter = "RowChangeCounter";

inline const char* text(const SRString& s) { return s; }

}  // namespace regengine

#endif
