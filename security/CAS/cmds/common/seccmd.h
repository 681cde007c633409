// What the trust and key commands share: their catalogue found in the
// caller's locale, messages printed from a table of compiled-in texts,
// option values, and the names of host identifier methods.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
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

// "/usr/lib/nls/msg/" + LC_MESSAGES, else LANG, else "C" + "/" + file;
// empty (no catalogue) when that locale name is no single path component.
std::string cataloguePath(const char* file);

// Prints message n: the catalogue's text when its conversions agree with
// the compiled-in text, else that text.
void say(const Messages& m, FILE* to, int n, ...);

// The longest option value a command takes.  A longer one is refused, not
// cut: cut, a file or host name would name another file or host.
constexpr size_t kValueMax = 4095;
bool fits(const std::string& value);
// An option value must not be empty, begin with "-" or be longer than
// kValueMax.
bool isValue(const char* arg);

// The options of a command as getopt finds them (its own reports off):
// the options given and the value of each (whole; the last, when one is
// given twice).  `report` is called for an option given again, an unknown
// option or a missing value, and -h; parsing stops when it returns false.
struct Options {
    bool given[256] = {};
    std::string value[256];
    bool operator[](char c) const { return given[static_cast<unsigned char>(c)]; }
    const std::string& of(char c) const { return value[static_cast<unsigned char>(c)]; }
};
enum class Event { kRepeated, kInvalid, kHelp };
void parse(int argc, char** argv, const char* spec, Options& out,
           const std::function<bool(Event, const char* name)>& report);

// parse() for a command that counts every bad option and goes on: message
// `invalid` or `repeated` (with the option's name) is printed for each; the
// number of them, or -1 when -h stopped the parse.
int parseCounting(int argc, char** argv, const char* spec, Options& out, const Messages& m,
                  int invalid, int repeated);

// A method of host identifiers: letters and digits only, without regard
// to case; "rsa512" 0x2001, "rsa1024" 0x2002.  false for anything else.
bool hostIdMethod(const char* text, uint32_t* type);

// The folder a file is in: "." for a bare name, "/" for one at the root.
std::string directoryOf(const std::string& file);

}  // namespace seccmd
