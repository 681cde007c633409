// Fuzz target: arbitrary command lines through framedebug's operand parser
// (parse_cmd, parse_lists), the tokenizer and the number parsers.  Byte 0
// picks the digit limit of the number parsers; the rest is one line, cut
// to the 199 characters the shell reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "framedebug.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int digits = data[0] % 40;
    char line[200] = {};
    const size_t n = size - 1 < 199 ? size - 1 : 199;
    std::memcpy(line, data + 1, n);
    char copy[200];
    std::memcpy(copy, line, sizeof copy);
    parse_cmd(copy);
    std::memcpy(copy, line, sizeof copy);
    parse_lists(copy);
    std::memcpy(copy, line, sizeof copy);
    tokenize_string(copy);
    uint32_t v = 0;
    uint8_t bytes[256];
    int count = 0;
    for (int i = 1; i <= 5; ++i) {
        getDecimalNumber(eng::arg[i], digits, &v);
        getHexNumber(eng::arg[i], digits, &v);
        // The callers size the outputs by the limit: half of it for bytes,
        // the limit and two for a text.
        getHexArray(eng::arg[i], digits, bytes, &count);
        getAsciiString(eng::arg[i], digits, bytes, &count);
    }
    return 0;
}
