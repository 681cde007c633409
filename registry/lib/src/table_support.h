// What the table layer shares between its source files.
#ifndef REGENGINE_TABLE_SUPPORT_H
#define REGENGINE_TABLE_SUPPORT_H

#include "regengine/sr_maps.h"
#include "regengine/sr_string.h"

namespace regengine {

// Result codes used by the table layer.
constexpr int kNotAllowed = 25;
constexpr int kNoMemory = 27;
constexpr int kInvalidType = 35;
constexpr int kMissingArgument = 207;
constexpr int kDuplicateColumn = 402;
constexpr int kNoKey = 404;
constexpr int kKeyNotFound = 405;
constexpr int kDuplicateKey = 406;
constexpr int kRowOutOfRange = 408;
constexpr int kColumnNotFound = 410;
constexpr int kNoRows = 411;
constexpr int kInvalidColumn = 419;
constexpr int kNoKeyColumn = 422;
constexpr int Damaged = 605;
constexpr int kTypeNotFound = 1127;
constexpr int kQualifierNotFound = 1129;
constexpr int kDefaultNotFound = 1131;
constexpr int kNameTooLong = 1183;

inline constexpr const char* kRowChangeCounter = "RowChangeCounter";

inline const char* text(const SRString& s) { return const_cast<SRString&>(s); }

SRTableMaps* createPersistentMaps(const SRString& base);
SRTableMaps* openPersistentMaps(const SRString& base);

}  // namespace regengine

#endif
