// The node-table library's texts, set 5 of "qv_viz.cat": each is a named
// constant internal to its file, so the file is compiled here.
#include "../viz/dapi/src/di_utils.cpp"
#include "makers.h"

void nls::nodetabs(Catalogue& c) {
    using namespace dil;
    for (const Message* m :
         {&k000, &k001, &k002, &k003, &k004, &k005, &k006, &k007, &k008, &k009, &k010,
          &k011, &k012, &k013, &k014, &k015, &k016, &k017, &k018, &k019, &k020, &k021,
          &k022, &k023, &k024, &k025, &k026, &k027, &k028, &k029, &k099})
        c.add(kSet, m->number, m->text);
}
