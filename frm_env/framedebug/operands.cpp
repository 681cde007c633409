// The engineering commands' operands: the rest of a line cut into at most
// five operands in place, and the number, byte-string and text parsers.
#include <cstdio>
#include <cstring>

#include "fd_texts.h"
#include "framedebug.h"

using namespace fdtext;

namespace eng {
char* arg[6];
}  // namespace eng

namespace {

char nostring[2] = {'\0', '\0'};

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int tokenize_string(char* string) {
    for (char*& a : eng::arg) a = nostring;
    bool quoted = false, in_token = false;
    int next = 1;
    for (char* p = string; *p != '\0'; ++p) {
        const char c = *p;
        if (c == '"') {
            if (!quoted) {
                quoted = true;
                eng::arg[next++] = p;
                in_token = true;
            } else {
                quoted = false;
            }
        } else if (!quoted && (c == ' ' || c == '\t' || c == ',' || c == '\n')) {
            *p = '\0';
            in_token = false;
            continue;
        } else if (!in_token) {
            eng::arg[next++] = p;
            in_token = true;
        }
        // The fifth operand runs to the end of the line.
        if (next > 5) break;
    }
    return 0;
}

int getDecimalNumber(const char* string, int max_digits, uint32_t* output) {
    if (string == nullptr) {
        printf("%s", kDecNull);
        return -3;
    }
    const int limit = max_digits < 10 ? max_digits : 10;
    const size_t len = strlen(string);
    if (len > static_cast<size_t>(limit < 0 ? 0 : limit)) return -2;
    if (len == 0) {
        printf("%s", kDecEmpty);
        return -3;
    }
    *output = 0;
    for (const char* p = string; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        *output = *output * 10 + static_cast<uint32_t>(*p - '0');
    }
    return 0;
}

int getHexNumber(const char* string, int max_digits, uint32_t* output) {
    if (string == nullptr) {
        printf("%s", kHexNull);
        return -3;
    }
    const int limit = max_digits < 8 ? max_digits : 8;
    const size_t len = strlen(string);
    if (len > static_cast<size_t>(limit < 0 ? 0 : limit)) {
        printf(kHexTooLong, limit);
        return -2;
    }
    if (len == 0) {
        printf("%s", kHexEmpty);
        return -3;
    }
    *output = 0;
    for (const char* p = string; *p != '\0'; ++p) {
        const int d = digit_value(*p);
        if (d < 0) return -1;
        *output = *output * 16 + static_cast<uint32_t>(d);
    }
    return 0;
}

int getHexArray(const char* string, int max_digits, uint8_t* output, int* count) {
    if (string == nullptr) {
        printf("%s", kArrNull);
        return -3;
    }
    const size_t len = strlen(string);
    if (len % 2 != 0) {
        printf("%s", kArrOdd);
        return -3;
    }
    if (len > static_cast<size_t>(max_digits < 0 ? 0 : max_digits)) {
        printf(kArrTooLong, max_digits);
        return -2;
    }
    if (len == 0) {
        printf("%s", kArrEmpty);
        return -3;
    }
    output[0] = 0;
    *count = 0;
    for (size_t i = 0; i < len; ++i) {
        const int d = digit_value(string[i]);
        if (d < 0) return -1;
        if (i % 2 == 0) {
            output[*count] = static_cast<uint8_t>(d);
            ++*count;
        } else {
            output[*count - 1] = static_cast<uint8_t>(output[*count - 1] << 4 | d);
        }
    }
    return 0;
}

// An operand without its closing quote is refused (-3): what it would
// hold is not certain.
int getAsciiString(const char* string, int max_digits, uint8_t* output, int* count) {
    if (string == nullptr) {
        printf("%s", kAsciiNull);
        return -3;
    }
    if (string[0] != '"') {
        printf("%s", kAsciiQuote);
        return -4;
    }
    int n = 0;
    const char* p = string + 1;
    for (; *p != '"'; ++p) {
        if (*p == '\0') {
            *count = n;
            return -3;
        }
        if (n == max_digits + 1) {
            n = max_digits + 2;
            break;
        }
        output[n++] = static_cast<uint8_t>(*p);
    }
    *count = n;
    if (n > max_digits) {
        printf(kAsciiTooLong, max_digits);
        return -2;
    }
    return 0;
}
