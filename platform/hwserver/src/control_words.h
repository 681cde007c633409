// The control channel's words: numbers (decimal or 0x-hexadecimal) and
// hexadecimal byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hwsim {

bool parse_num(const std::string& s, uint64_t& v);
// Appends the bytes of an even number of hexadecimal digits.
bool parse_hex(const std::string& s, std::vector<uint8_t>& out);

}  // namespace hwsim
