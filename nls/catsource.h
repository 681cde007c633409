// The gencat source of one message catalogue, gathered from the tables of
// default texts that the components compile in.  Every text exists once, in
// its component's table; the installed catalogue says the same as the
// defaults a program falls back on.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace nls {

class Catalogue {
  public:
    // Message `number` of set `set`; a null text is no message.  A number
    // that two tables give different texts is an error of the tables.
    void add(int set, int number, const char* text);

    // Messages 1 .. count - 1 of a table indexed by message number (its
    // element 0 is never a message).
    void indexed(int set, const char* const* texts, size_t count) {
        for (size_t i = 1; i < count; ++i) add(set, static_cast<int>(i), texts[i]);
    }
    template <size_t N>
    void indexed(int set, const char* const (&texts)[N]) {
        indexed(set, texts, N);
    }
    // A table of {number, text} entries.
    template <class Entry>
    void numbered(int set, const Entry* entries, size_t count) {
        for (size_t i = 0; i < count; ++i) add(set, entries[i].number, entries[i].text);
    }
    template <class Entry, size_t N>
    void numbered(int set, const Entry (&entries)[N]) {
        numbered(set, entries, N);
    }

    // The gencat source, or "" after a conflict (`why` says which).
    std::string source() const;
    const std::string& why() const { return why_; }

  private:
    std::map<int, std::map<int, std::string>> sets_;
    std::string why_;
};

// What one catalogue is made of.
struct Maker {
    const char* name;  // "Zyb.VIVID.cat"
    void (*fill)(Catalogue&);
};

}  // namespace nls
