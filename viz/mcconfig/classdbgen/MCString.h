// MCString: the assembler's string, a heap-owned run of characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class MCString {
  public:
    MCString();
    MCString(const char* text);  // NOLINT: converts like a literal
    MCString(const char* text, size_t length);
    MCString(const MCString& other);
    MCString(MCString&& other) noexcept;
    MCString& operator=(const MCString& other);
    MCString& operator=(MCString&& other) noexcept;
    ~MCString();

    // Numbers printed as "%d", "%lld", "%g" and "%lg".
    explicit MCString(int n);
    explicit MCString(long long n);
    explicit MCString(float x);
    explicit MCString(double x);
    // And read back in the same forms; false when the text does not start
    // with one.
    bool toInt(int* n) const;
    bool toLongLong(long long* n) const;
    bool toFloat(float* x) const;
    bool toDouble(double* x) const;

    const char* c_str() const { return data_; }
    size_t length() const { return length_; }
    bool empty() const { return length_ == 0; }

    char operator[](size_t i) const { return data_[i]; }
    char& operator[](size_t i) { return data_[i]; }

    MCString& operator+=(const MCString& other);
    MCString& operator+=(const char* text);
    MCString& operator+=(char c);
    friend MCString operator+(MCString a, const MCString& b) { return a += b; }

    // Byte-wise: negative, 0 or positive.
    int compare(const MCString& other) const;
    friend bool operator==(const MCString& a, const MCString& b) { return a.compare(b) == 0; }
    friend bool operator!=(const MCString& a, const MCString& b) { return a.compare(b) != 0; }
    friend bool operator<(const MCString& a, const MCString& b) { return a.compare(b) < 0; }

    // The position of the first `text` from `from`, or -1.
    long find(const char* text, size_t from = 0) const;
    MCString substr(size_t from, size_t count) const;

    // The sum of the bytes, with the length.
    uint32_t hash() const;

    // The pieces of `text` between the separators, empty ones included.
    static std::vector<MCString> split(const char* text, char separator);

  private:
    void assign(const char* text, size_t length);
    void append(const char* text, size_t length);

    char* data_;
    size_t length_;
};

struct MCStringHash {
    size_t operator()(const MCString& s) const { return s.hash(); }
};
