// The VIZ command-line programs' texts, "mccli.cat": set 1 and each
// program's usage (message 1 of sets 14 to 23).  The tables are internal to
// their file, so the file is compiled here.
#include "../viz/cli/lib/src/mccli_state.cpp"
#include "makers.h"

void nls::mccli(Catalogue& c) {
    c.indexed(1, kDefaults);
    for (const Usage& u : kUsages) c.add(u.set, 1, u.text);
}
