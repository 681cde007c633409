// Configuration utilities the group protocol uses.
#pragma once

#include "nodeutil/cu_error.h"

// The detail record of an error in `length` bytes (callers pass 100), all
// integers in the host's byte order, the buffer zeroed first:
//   0  4   error id
//   4  20  message catalogue name (at most 19 characters and a NUL)
//   24 2   message set (low 16 bits)
//   26 2   message number (low 16 bits)
//   28 ... the inserts: a 32-bit type (0 int, 1 long, 2 long long,
//          3 double, 5 string), then 4 bytes (0, 1), 8 bytes (2, 3), or the
//          text with its NUL padded to a multiple of 4 bytes (5).
// Packing ends at the first insert that does not fit (a string is cut to
// the room left, keeping its NUL, and ends it) or has another type.
void packErrorDetail(const cu_error_t* error, unsigned char* buffer, unsigned int length);
