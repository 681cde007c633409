// What the table layer shares between its source files.
#ifndef REGENGINE_TABLE_SUPPORT_H
#define REGENGINE_TABLE_SUPPORT_H

#include "qv/coding.h"
#include "regengine/SRException.h"
#include "regengine/SRString.h"
#include "regengine/sr_codes.h"
#include "regengine/sr_table_dat.h"
#include "table_layout.h"

namespace regengine {

inline constexpr const char* kRowChangeCounter = "RowChangeCounter";

inline const char* text(const SRString& s) { return s; }

}  // namespace regengine

inline unsigned char* SRTableDat::blobWithin(unsigned offset, unsigned& length,
                                             uint64_t used) const {
    if (uint64_t(offset) + regengine::layout::kBlobLengthBytes > used)
        throw SRException(SR_FILES_DAMAGED);
    unsigned char* p = maps->variable()->locate(offset);
    length = qv::get_ne32(p);
    if (uint64_t(offset) + regengine::layout::kBlobLengthBytes + length > used)
        throw SRException(SR_FILES_DAMAGED);
    return p + regengine::layout::kBlobLengthBytes;
}

#endif
