// Text forms of handles and binaries inside expressions.
#pragma once

#include <string>

#include "nodeutil/qv_value.h"

namespace cuext {

// Six hexadecimal numbers "0x.. 0x.. 0x.. 0x.. 0x.. 0x.." (header halves,
// then id1 .. id4), padded or not, separated by blanks.
bool parse_handle_text(const char* text, qv_resource_handle_t* out);
std::string handle_text(const qv_resource_handle_t& h);  // zero-padded form

// "0x" followed by pairs of hexadecimal digits.
bool parse_binary_text(const char* text, std::string* bytes);
std::string binary_text(const uint8_t* data, uint32_t length);

}  // namespace cuext
