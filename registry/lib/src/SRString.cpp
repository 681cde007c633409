/*
 * An owning, NUL-terminated string on malloc'ed memory, with conversions to and from numbers that
 * run while an SRInCLocale object is alive. The constructors turn null text into an empty string,
 * so the other methods use text_ without a null test. Assignment and appending fill the new buffer
 * before they free the old one, so a failed allocation leaves the string unchanged. The length is
 * not stored but counted again on each call.
 */
#include "regengine/SRString.h"

#include <locale.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "c_locale.h"
#include "regengine/SRException.h"
#include "regengine/sr_codes.h"

namespace {

using InCLocale = SRInCLocale;

// The extra byte holds the terminator, so the source needs none at that position. The caller owns
// the result and releases it with free.
char* Copy(const char* text, unsigned length) {
    auto* p = static_cast<char*>(std::malloc(length + 1));
    if (p == nullptr) throw SRException(SR_NO_MEMORY);
    std::memcpy(p, text, length);
    p[length] = '\0';
    return p;
}

template <class T>
char* Format(const char* format, T value) {
    // Large enough for the formats used here: the longest number, -9223372036854775808, takes 20
    // characters.
    char buffer[64];
    InCLocale c;
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    return Copy(buffer, n < 0 ? 0 : unsigned(n));
}

template <class T>
T Scan(const char* text, const char* format) {
    // Stays 0 when the text does not start with a number, because sscanf then stores nothing.
    // Trailing text is ignored: "12abc" gives 12.
    T value = 0;
    InCLocale c;
    std::sscanf(text, format, &value);
    return value;
}

}  // namespace

SRString::SRString() : text_(Copy("", 0)) {}
SRString::SRString(int value) : text_(Format("%d", value)) {}
// Written as the signed number with the same bits: 4294967295 becomes "-1", which asUint turns
// back into 4294967295.
SRString::SRString(unsigned int value) : text_(Format("%d", int(value))) {}
SRString::SRString(long long value) : text_(Format("%lld", value)) {}
SRString::SRString(unsigned long long value) : text_(Format("%lld", (long long)value)) {}
SRString::SRString(float value) : text_(Format("%g", double(value))) {}
// Keeps six significant digits: 3.14159265 becomes "3.14159", so asDouble does not restore every
// value exactly.
SRString::SRString(double value) : text_(Format("%lg", value)) {}
SRString::SRString(const char* text)
    : text_(text ? Copy(text, unsigned(std::strlen(text))) : Copy("", 0)) {}
SRString::SRString(const SRString& other) : text_(Copy(other.text_, other.length())) {}
SRString::~SRString() { std::free(text_); }

void SRString::assign(const char* text, unsigned length) {
    // Copied before the free, because text may point into this string's own buffer.
    char* p = Copy(text, length);
    std::free(text_);
    text_ = p;
}

SRString& SRString::operator=(const SRString& other) {
    if (this != &other) assign(other.text_, other.length());
    return *this;
}

SRString& SRString::operator=(const char* text) {
    if (text == nullptr) text = "";
    assign(text, unsigned(std::strlen(text)));
    return *this;
}

int SRString::asInt() const { return Scan<int>(text_, "%d"); }
unsigned int SRString::asUint() const { return unsigned(Scan<int>(text_, "%d")); }
long long SRString::asInt64() const { return Scan<long long>(text_, "%lld"); }
unsigned long long SRString::asUint64() const {
    return (unsigned long long)Scan<long long>(text_, "%lld");
}
float SRString::asFloat() const { return Scan<float>(text_, "%f"); }
double SRString::asDouble() const { return Scan<double>(text_, "%lg"); }

unsigned SRString::length() const { return unsigned(std::strlen(text_)); }

char SRString::operator[](unsigned i) const { return i < length() ? text_[i] : '\0'; }

SRString SRString::operator+(const char* text) const {
    SRString out(*this);
    out += text;
    return out;
}

SRString SRString::operator+(const SRString& other) const { return *this + other.text_; }

SRString& SRString::operator+=(const char* text) {
    if (text == nullptr) return *this;
    const unsigned a = length(), b = unsigned(std::strlen(text));
    auto* p = static_cast<char*>(std::malloc(a + b + 1));
    if (p == nullptr) throw SRException(SR_NO_MEMORY);
    std::memcpy(p, text_, a);
    // b + 1 bytes bring the terminator along: "ab" plus "cd" fills 5 bytes.
    std::memcpy(p + a, text, b + 1);
    std::free(text_);
    text_ = p;
    return *this;
}

SRString& SRString::operator+=(const SRString& other) {
    if (this == &other) {
        const SRString copy(other);
        return *this += copy.text_;
    }
    return *this += other.text_;
}

bool SRString::operator==(const char* text) const {
    return std::strcmp(text_, text ? text : "") == 0;
}

bool SRString::operator==(const SRString& other) const {
    return std::strcmp(text_, other.text_) == 0;
}

std::uint64_t SRString::hashValue() const {
    // The sum ignores the order of the bytes, so "ab" and "ba" get the same value: length 2 in the
    // upper half, 97 + 98 = 195 in the lower.
    std::uint32_t sum = 0;
    unsigned n = 0;
    for (const char* p = text_; *p; ++p, ++n) sum += static_cast<unsigned char>(*p);
    return (std::uint64_t(n) << 32) | sum;
}

SRString* SRString::List(char** texts, unsigned n) {
    // The caller releases the array with delete[]. A null entry in texts becomes an empty string.
    auto* list = new SRString[n];
    for (unsigned i = 0; i < n; ++i) list[i] = texts[i];
    return list;
}

SRString operator+(const char* left, const SRString& right) { return SRString(left) + right; }
bool operator==(const char* left, const SRString& right) { return right == left; }
bool operator!=(const char* left, const SRString& right) { return right != left; }
