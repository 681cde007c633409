// ringdump's texts, "qv_tr.cat" set 2: its table is internal to its file,
// so the file is compiled here.
#include "../trace/ringdump/messages.cpp"
#include "makers.h"

void nls::ringdump(Catalogue& c) { c.numbered(2, rd::kTexts); }
