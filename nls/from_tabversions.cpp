// The versioned updates' texts, "qv_vu.cat": the table is internal to its
// file, so the file is compiled here.
#include "../SDK/utils/vu/src/vu_lib.cpp"
#include "makers.h"

void nls::tabversions(Catalogue& c) { c.indexed(vu::kMessageSet, vu::kMessages); }
