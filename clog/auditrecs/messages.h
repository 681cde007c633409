// The catalogue of the commands, opened once; every text is the
// catalogue's only when its conversions agree with the compiled-in one.
#pragma once

#include <cstdio>
#include <string>

namespace auditrecs {

void openCatalogue();
void closeCatalogue();
const char* text(int n);
// Prints message n to `out` with the inserts of its default text (the
// program's name first where it takes one).
void say(FILE* out, int n, ...);
// The name the program was called by (after the last "/").
extern std::string gProgram;

}  // namespace auditrecs
