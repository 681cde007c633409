// Reading printf conversions of message texts.  Message texts (catalogue
// entries, default texts recorded in files) are outside input, so every
// caller works from this one parser and nothing it rejects reaches printf.
#pragma once

#include <string>
#include <vector>

#include "nodeutil/cu_error.h"

namespace cu {

// One conversion of a format text.
struct Conversion {
    size_t start = 0;                             // offset of the "%"
    size_t length = 0;                            // bytes of the whole conversion text
    int value_arg = -1;                           // index of the value argument (0-based)
    int width_arg = -1;                           // index of a "*" width argument, else -1
    int precision_arg = -1;                       // index of a "*" precision argument, else -1
    std::string flags;                            // flag characters
    std::string width;                            // digits of a fixed width
    std::string precision;                        // ".digits" of a fixed precision (with the dot)
    std::string length_mod;                       // "hh" "h" "l" "ll" "L" "j" "z" "t" "q"
    char conv = 0;                                // conversion character
    cu_error_arg_type_t type = CU_ERROR_ARG_INT;  // kind of value taken
    bool usable = false;                          // a conversion we print (never %n, %m, %ls ...)
};

struct ParsedFormat {
    bool valid = true;  // false: %n, mixed or broken positional use
    std::vector<Conversion> convs;
    // Argument kind by argument index; width and precision arguments are ints.
    std::vector<cu_error_arg_type_t> arg_types;
    std::vector<bool> arg_used;  // false for an index no conversion takes
};

// Parses `fmt`.  A conversion it does not know (for example %n or %ls) makes
// the whole text invalid.
ParsedFormat parse_format(const char* fmt);

// Appends to `out` one conversion, rebuilt without argument numbers, for the
// value of `arg` (whose kind must be `c.type`'s class), with the resolved
// width and precision (INT_MIN when not given by an argument).
void format_one(std::string& out, const Conversion& c, const cu_error_arg_t& arg, int width,
                int precision);

// True when an insert of kind `have` may be shown by a conversion taking `want`.
bool kinds_agree(cu_error_arg_type_t want, cu_error_arg_type_t have);

}  // namespace cu
