/*
 * Holds text as a pointer and a length, with a terminating NUL kept behind the bytes so that the C
 * string functions can read it. Empty strings share one static buffer, and other strings own a
 * heap block of their own. Constructors and copy assignment go through assign, and the +=
 * operators through append, which both build the new block before they free the old one. Moves
 * hand the block over and leave the source empty.
 */
#include "MCString.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Marks the empty string and is compared by address. It must never be passed to delete[], hence
// the test before each one, and never be written to, as all empty strings share it.
char kEmpty[1] = {'\0'};

template <typename T>
MCString print(const char* format, T value) {
    char text[64];
    // 64 bytes are enough for the four formats used below, the longest long long taking 20
    // characters, so the returned length never exceeds the buffer.
    int n = std::snprintf(text, sizeof text, format, value);
    return MCString(text, n < 0 ? 0 : static_cast<size_t>(n));
}

}  // namespace

MCString::MCString() : data_(kEmpty), length_(0) {}

MCString::MCString(const char* text) : data_(kEmpty), length_(0) {
    assign(text, text ? std::strlen(text) : 0);
}

MCString::MCString(const char* text, size_t length) : data_(kEmpty), length_(0) {
    assign(text, length);
}

MCString::MCString(const MCString& other) : data_(kEmpty), length_(0) {
    assign(other.data_, other.length_);
}

MCString::MCString(MCString&& other) noexcept : data_(other.data_), length_(other.length_) {
    other.data_ = kEmpty;
    other.length_ = 0;
}

MCString& MCString::operator=(const MCString& other) {
    if (this != &other) assign(other.data_, other.length_);
    return *this;
}

MCString& MCString::operator=(MCString&& other) noexcept {
    if (this != &other) {
        if (data_ != kEmpty) delete[] data_;
        data_ = other.data_;
        length_ = other.length_;
        other.data_ = kEmpty;
        other.length_ = 0;
    }
    return *this;
}

MCString::~MCString() {
    if (data_ != kEmpty) delete[] data_;
}

MCString::MCString(int n) : MCString(print("%d", n)) {}
MCString::MCString(long long n) : MCString(print("%lld", n)) {}
// %g keeps six significant digits, so 1234567 becomes 1.23457e+06 and does not convert back
// exactly.
MCString::MCString(float x) : MCString(print("%g", static_cast<double>(x))) {}
MCString::MCString(double x) : MCString(print("%lg", x)) {}

// sscanf skips leading blanks and ignores what follows the number: "12ab" gives 12 and true.
// Without a number the result is false and *n is left as it was.
bool MCString::toInt(int* n) const { return std::sscanf(data_, "%d", n) == 1; }
bool MCString::toLongLong(long long* n) const { return std::sscanf(data_, "%lld", n) == 1; }
bool MCString::toFloat(float* x) const { return std::sscanf(data_, "%g", x) == 1; }
bool MCString::toDouble(double* x) const { return std::sscanf(data_, "%lg", x) == 1; }

void MCString::assign(const char* text, size_t length) {
    char* p = kEmpty;
    if (length > 0) {
        // The copy is made before the old block is freed, so `text` may point into this string,
        // and a failed allocation leaves it unchanged.
        p = new char[length + 1];
        std::memcpy(p, text, length);
        p[length] = '\0';
    }
    if (data_ != kEmpty) delete[] data_;
    data_ = p;
    length_ = length;
}

void MCString::append(const char* text, size_t length) {
    if (length == 0) return;
    char* p = new char[length_ + length + 1];
    std::memcpy(p, data_, length_);
    std::memcpy(p + length_, text, length);
    p[length_ + length] = '\0';
    // Freed only after both parts are copied, which lets a string be appended to itself.
    if (data_ != kEmpty) delete[] data_;
    data_ = p;
    length_ += length;
}

MCString& MCString::operator+=(const MCString& other) {
    append(other.data_, other.length_);
    return *this;
}

MCString& MCString::operator+=(const char* text) {
    append(text, std::strlen(text));
    return *this;
}

MCString& MCString::operator+=(char c) {
    append(&c, 1);
    return *this;
}

int MCString::compare(const MCString& other) const {
    size_t n = length_ < other.length_ ? length_ : other.length_;
    int c = std::memcmp(data_, other.data_, n);
    if (c != 0) return c;
    // When the common part is equal the shorter string comes first, so "ab" sorts before "abc".
    return length_ < other.length_ ? -1 : length_ > other.length_ ? 1 : 0;
}

long MCString::find(const char* text, size_t from) const {
    // A start equal to the length is allowed: it points at the terminating NUL, where only an
    // empty text is found.
    if (from > length_) return -1;
    const char* hit = std::strstr(data_ + from, text);
    return hit ? hit - data_ : -1;
}

MCString MCString::substr(size_t from, size_t count) const {
    if (from >= length_) return MCString();
    // Comparing with the remainder avoids adding from and count, which could overflow. With length
    // 5 and from 3, any larger count becomes 2.
    if (count > length_ - from) count = length_ - from;
    return MCString(data_ + from, count);
}

uint32_t MCString::hash() const {
    uint32_t sum = static_cast<uint32_t>(length_);
    // The order of the bytes does not matter: "ab" and "ba" both give 2 + 97 + 98 = 197.
    for (size_t i = 0; i < length_; ++i) sum += static_cast<unsigned char>(data_[i]);
    return sum;
}

std::vector<MCString> MCString::split(const char* text, char separator) {
    std::vector<MCString> pieces;
    const char* start = text;
    for (const char* c = text;; ++c) {
        // The terminating NUL closes the last piece, so there is one piece more than separators:
        // "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
        if (*c == separator || *c == '\0') {
            pieces.emplace_back(start, static_cast<size_t>(c - start));
            if (*c == '\0') break;
            start = c + 1;
        }
    }
    return pieces;
}
