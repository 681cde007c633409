// The trace library's texts, "qv_tr.cat" set 1: its table is internal to
// its file, so the file is compiled here.
#include "../trace/src/tr_messages.cpp"
#include "makers.h"

void nls::trace(Catalogue& c) { c.indexed(1, tr::kTexts); }
