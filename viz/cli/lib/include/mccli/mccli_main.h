/*
 * The flag loop every program shares: common flags are taken here, the
 * program's own ones by its handler; a flag nobody takes is message 1.
 */
#ifndef MCCLI_MCCLI_MAIN_H
#define MCCLI_MCCLI_MAIN_H

#include <functional>

#include "mccli/mccli.h"

// What a program's handler says of a flag.
enum mccli_flag_result { MCCLI_FLAG_TAKEN, MCCLI_FLAG_UNKNOWN, MCCLI_FLAG_STOP };

struct mccli_program {
    const char* optstring;
    int usage_set;  // the set of "mccli.cat" whose message 1 is the usage
    // Common flags the program accepts (a subset of "DehiIk").
    const char* common;
};

// Reads the flags; `handler` gets every flag not common.  Returns the index
// of the first argument that is not a flag (argc when the handler stopped
// the reading).
int mccli_read_flags(const mccli_program& p, int argc, char** argv, mccli_settings* settings,
                     const std::function<mccli_flag_result(int flag, const char* arg)>& handler);

// After the flags: a stray operand (message 2, exit code 4) ends the program;
// -h, a flag error or no operand prints the usage.  True when phase 2 follows.
bool mccli_flags_done(const mccli_program& p, int first, int argc, char** argv,
                      const mccli_settings& s, bool have_operands);

#endif /* MCCLI_MCCLI_MAIN_H */
