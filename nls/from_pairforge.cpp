// pairforge's texts in "qvhas.cat" set 1: its table is internal to its file, so
// the file is compiled here.
#include "../security/CAS/cmds/pairforge/pairforge_messages.cpp"
#include "makers.h"

void nls::pairforge(Catalogue& c) { c.numbered(1, pairforge::kTexts); }
