// The host authentication store's texts, "qvhas.cat" set 1: its table is
// internal to its file, so the file is compiled here.
#include "../security/HAS/src/has_messages.cpp"
#include "makers.h"

void nls::qvhas(Catalogue& c) { c.numbered(1, cu_mesgtbl_qvhas_msg); }
