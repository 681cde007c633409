// Writes the three VPD tables of the tests through putVPD: two switch
// chassis of frame 5 with risers, two BPAs (frames 5 and 6, both sides),
// CEC A (frame 3, cage 2, chips 0 to 7) and CEC B (frame 4, cage 1).
#pragma once

#include "partdata/vpddb.h"

namespace vpdfix {

loc_id_t loc(unsigned type, unsigned frame, unsigned cage, unsigned chip = 0, unsigned network = 1);
fru_stanza fru(const char* ds, const char* pn, const char* fn, const char* sn, const char* yl,
               const char* ec = "H81234", const char* cc = "28D1");
mtms mt(const char* tm, const char* se);

// The fixture's records.
chassisVPD chassis_a();
chassisVPD chassis_b();
bpaVPD bpa_frame5();
bpaVPD bpa_frame6();
smaVPD adapter(unsigned frame, unsigned cage, unsigned chip);

// Starts a fresh database (the writing constructor) and stores them all.
void write_all();

}  // namespace vpdfix
