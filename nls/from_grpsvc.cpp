// The group-services client's texts, "du_di.cat" set 1 (its table begins
// with message 1): the table is internal to its file, so the file is
// compiled here.
#include "../grs/grslib/src/grs_conn.cpp"
#include "makers.h"

void nls::grpsvc(Catalogue& c) {
    for (int n = 1; n <= grs::kTextCount; ++n) c.add(1, n, grs::kTexts[n - 1]);
}
