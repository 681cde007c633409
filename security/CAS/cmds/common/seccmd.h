// What the trust and key commands share: their catalogue found in the
// caller's locale, messages printed from a table of compiled-in texts,
// option values, and the names of host identifier methods.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace seccmd {

// A compiled-in text and its message number.
struct Text {
    int number;
    const char* text;
};
struct Messages {
    const char* catalogue;  // file name, e.g. "qvhas.cat"
    const Text* texts;
    size_t count;
    const char* find(int n) const;
};

// "/usr/lib/nls/msg/" + LC_MESSAGES, else LANG, else "C" + "/" + file.
std::string cataloguePath(const char* file);

// Prints message n: the catalogue's text when its conversions agree with
// the compiled-in text, else that text.
void say(const Messages& m, FILE* to, int n, ...);

// An option value must not be empty or begin with "-".
bool isValue(const char* arg);
// At most 4095 characters of an option value are kept.
std::string kept(const char* arg);

// A method of host identifiers: letters and digits only, without regard
// to case; "rsa512" 0x2001, "rsa1024" 0x2002.  false for anything else.
bool hostIdMethod(const char* text, uint32_t* type);

}  // namespace seccmd
