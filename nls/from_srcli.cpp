// The registry commands' texts, "srcli.cat" (set 1 shared, a set per
// command): the table is internal to its file, so the file is compiled
// here.
#include "../registry/cli/srcli/srcli_messages.cpp"
#include "makers.h"

void nls::srcli(Catalogue& c) {
    for (const SrcliMsg& m : kTable)
        if (m.number != 0) c.add(m.set, m.number, m.text);
}
