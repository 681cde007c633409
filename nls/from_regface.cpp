// The registry face's texts, "qv_sr.cat" set 1: the table is internal to
// its file, so the file is compiled here.
#include "../registry/face/src/sr_face.cpp"
#include "makers.h"

void nls::regface(Catalogue& c) { c.numbered(1, kMessages); }
