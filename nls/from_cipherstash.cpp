// cipherstash's texts in "qvmss.cat" set 1: its table is internal to its file, so
// the file is compiled here.
#include "../security/CAS/cmds/cipherstash/cipherstash_messages.cpp"
#include "makers.h"

void nls::cipherstash(Catalogue& c) { c.numbered(1, cipherstash::kTexts); }
