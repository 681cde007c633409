// Helpers shared by the FFDC tests: identifier fields made from values.
#pragma once

#include <string>

#include "fc_internal.h"

// A base-64 field of the given width.
inline std::string b64(uint64_t v, int width) {
    char buf[16];
    fc_b64_pad(v, width, buf);
    return buf;
}

// The 25-character address field (with its type character) of an address.
inline std::string addr_field(const char* text) {
    char field[25];
    char type = 0;
    fc_encode_ipaddr(text, field, &type);
    return std::string(field) + type;
}
