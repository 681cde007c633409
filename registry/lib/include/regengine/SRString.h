// The engine's owned, NUL-terminated byte string, and the ASCII
// classification every name check of the engine uses.
#ifndef REGENGINE_SRSTRING_H
#define REGENGINE_SRSTRING_H

#include <cstdint>

// Names (columns, paths) are classified in ASCII whatever locale the process
// has set, so that a name valid in one daemon is valid in every other.
inline bool SRIsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool SRIsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool SRIsAsciiAlnum(char c) { return SRIsAsciiAlpha(c) || SRIsAsciiDigit(c); }
inline bool SRIsAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Text never null.  Numbers are written and read in the C locale ("%d",
// "%lld", "%g", "%lg"; readers "%d", "%lld", "%f", "%lg"), so unsigned values
// print in signed form and come back with the same bits.  An allocation that
// fails throws SRException 27.
class SRString {
  public:
    SRString();
    SRString(int value);
    SRString(unsigned int value);
    SRString(long long value);
    SRString(unsigned long long value);
    SRString(float value);
    SRString(double value);
    SRString(const char* text);  // null gives the empty string
    SRString(const SRString& other);
    virtual ~SRString();

    SRString& operator=(const SRString& other);
    SRString& operator=(const char* text);

    int asInt() const;
    unsigned int asUint() const;
    long long asInt64() const;
    unsigned long long asUint64() const;
    float asFloat() const;
    double asDouble() const;

    unsigned length() const;
    operator char*() const { return text_; }
    const char* c_str() const { return text_; }
    char operator[](unsigned i) const;

    SRString operator+(const char* text) const;
    SRString operator+(const SRString& other) const;
    SRString& operator+=(const char* text);
    SRString& operator+=(const SRString& other);
    bool operator==(const char* text) const;
    bool operator==(const SRString& other) const;
    bool operator!=(const char* text) const { return !(*this == text); }
    bool operator!=(const SRString& other) const { return !(*this == other); }

    // Length in the upper 32 bits, the sum of the bytes (unsigned) below.
    std::uint64_t hashValue() const;

    // A new array of n strings copied from texts; release with delete[].
    static SRString* List(char** texts, unsigned n);

    // The first `length` bytes of `text`.
    void assign(const char* text, unsigned length);

  private:
    char* text_;
};

SRString operator+(const char* left, const SRString& right);
bool operator==(const char* left, const SRString& right);
bool operator!=(const char* left, const SRString& right);

#endif
