// msgshow's own texts, "msgshow.cat" set 1: its table is internal to the
// program's file, compiled here with the program's entry point renamed.
#define main msgshow_main
#include "../SRC/src/cmds/msgshow.cpp"
#undef main

#include "makers.h"

void nls::msgshow(Catalogue& c) { c.indexed(1, kOwnMessages); }
