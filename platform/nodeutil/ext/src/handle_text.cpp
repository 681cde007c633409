/*
 * Converts resource handles and binary data to and from "0x" hex text. Both parsers are strict:
 * they consume the whole string and return false on any stray character. The formatters write
 * lower-case digits in a form that the matching parser reads back.
 */
#include "handle_text.h"

#include <cstdio>
#include <cstring>

namespace cuext {
namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Folds upper case to lower; digits have been dealt with already.
    c = char(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads "0x" and 1 .. max_digits hex digits.
bool hex_word(const char*& p, unsigned max_digits, uint32_t* out) {
    if (p[0] != '0' || (p[1] | 0x20) != 'x') return false;
    p += 2;
    uint32_t v = 0;
    unsigned n = 0;
    for (int d; (d = hexval(*p)) >= 0; ++p) {
        // With a width of 4, a fifth digit is allowed only while the top digit of v is still zero:
        // 0x00001234 passes, but 0x12345 stops at the 5 because 0x1234 >> 12 is 1.
        if (++n > max_digits) {
            // Leading zeros beyond the width are harmless.
            if (v >> ((max_digits - 1) * 4)) return false;
        }
        v = v << 4 | uint32_t(d);
    }
    *out = v;
    return n > 0;
}

}  // namespace

bool parse_handle_text(const char* text, qv_resource_handle_t* out) {
    const char* p = text;
    uint32_t w[6];
    for (int k = 0; k < 6; ++k) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!hex_word(p, k < 2 ? 4 : 8, &w[k])) return false;
        if (k < 5 && *p != ' ' && *p != '\t') return false;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) return false;
    // Written only after all six words have parsed, so a failure leaves *out as it was.
    out->header_halves[0] = uint16_t(w[0]);
    out->header_halves[1] = uint16_t(w[1]);
    out->id.id1 = w[2];
    out->id.id2 = w[3];
    out->id.id3 = w[4];
    out->id.id4 = w[5];
    return true;
}

std::string handle_text(const qv_resource_handle_t& h) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h.header_halves[0],
                  h.header_halves[1], h.id.id1, h.id.id2, h.id.id3, h.id.id4);
    return buf;
}

bool parse_binary_text(const char* text, std::string* bytes) {
    if (text[0] != '0' || (text[1] | 0x20) != 'x') return false;
    const char* p = text + 2;
    size_t n = std::strlen(p);
    if (n % 2) return false;
    // A bare "0x" yields an empty string. After a bad digit the bytes before it remain in *bytes.
    bytes->clear();
    for (size_t k = 0; k < n; k += 2) {
        int hi = hexval(p[k]), lo = hexval(p[k + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(char(hi << 4 | lo));
    }
    return true;
}

std::string binary_text(const uint8_t* data, uint32_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string s = "0x";
    for (uint32_t k = 0; k < length; ++k) {
        s += kHex[data[k] >> 4];
        s += kHex[data[k] & 15];
    }
    return s;
}

}  // namespace cuext
