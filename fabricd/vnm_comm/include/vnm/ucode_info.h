// One entry of the adapter microcode update list: a CEC and the microcode
// level (also the name of its image file) that is, or is to be, in use.
#pragma once

#include <string>

struct ucodeInfo {
    int frame = 0;
    int cage = 0;
    std::string timestamp;
};
