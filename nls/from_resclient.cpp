// The client API's texts, "qv_mc.cat" set 1: its table is internal to its
// file, so the file is compiled here.
#include "../viz/daraza/src/mc_errors.cpp"
#include "makers.h"

void nls::resclient(Catalogue& c) { c.indexed(kSet, cu_mesgtbl_qv_mc_set); }
