// The VIZ command-line programs' texts, "mccli.cat" set 1: the table is
// internal to its file, so the file is compiled here.
#include "../viz/cli/lib/src/mccli_state.cpp"
#include "makers.h"

void nls::mccli(Catalogue& c) { c.indexed(1, kDefaults); }
