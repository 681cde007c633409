// Shared between the value routines and their tests' neighbours.
#pragma once

#include <cstdint>

namespace wireconv {
// 0, or the result code for type `t` at this place.
int check_type(bool in_sd, uint32_t t);
}  // namespace wireconv
