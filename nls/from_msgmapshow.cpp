// msgmapshow's texts, "ha_com.cat" set 1: its table is internal to the
// program's file, compiled here with the program's entry point renamed.
#define main msgmapshow_main
#include "../SRC/src/cmds/msgmapshow.cpp"
#undef main

#include "makers.h"

void nls::msgmapshow(Catalogue& c) { c.indexed(1, kMessages); }
