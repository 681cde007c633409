/*
 * Turns the capture bytes of a saved error record into a list of entries, and stops with
 * ranPastEnd set at the first one that does not fit.
 */
#include "CaptureWalk.h"

CaptureWalk walkCaptureEntries(const uint8_t* rec, size_t size, unsigned count) {
    CaptureWalk w;
    w.count = count;
    size_t at = kFirstCaptureEntry;
    for (unsigned k = 0; k < count; ++k) {
        // The id and length bytes must be in the record.
        if (at + 2 > size) {
            w.ranPastEnd = true;
            break;
        }
        captureRegs e;
        e.regID = rec[at];
        e.length = rec[at + 1];
        // A length of 8, 4 or 2 is followed by a big-endian value and two more bytes, so 8
        // advances by 12. Other lengths advance by 4 and leave the value 0.
        size_t next = at + 4;
        if (e.length == 8 || e.length == 4 || e.length == 2) {
            if (at + 2 + e.length > size) {
                w.ranPastEnd = true;
                break;
            }
            uint64_t v = 0;
            for (unsigned i = 0; i < e.length; ++i) v = v << 8 | rec[at + 2 + i];
            e.value = v;
            next = at + 2 + e.length + 2;
        }
        w.entries.push_back(e);
        ++w.walked;
        at = next;
    }
    return w;
}
