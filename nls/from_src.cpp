// The subsystem controller's texts, "src.cat": the status words (set 1),
// the status heading (set 2) and the messages 0513-nnn (set 3, code
// -9nnn).  Its tables are internal to their file, so the file is compiled
// here.
#include "../SRC/libsubsysctl/src_msg.cpp"
#include "makers.h"

void nls::srcStatus(Catalogue& c) {
    c.indexed(1, kStatusTexts);
    c.add(2, 1, kStatusHeading);
}
void nls::src(Catalogue& c) {
    for (const MsgText& m : kMessages) c.add(3, -9000 - m.code, m.text);
}
