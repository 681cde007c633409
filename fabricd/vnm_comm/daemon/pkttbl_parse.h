// Reading the outside input of a packet test script: its lines and the
// route and path word files that "TWRITE" loads.  Nothing here knows the
// daemon, so the fuzz target can feed it whatever it likes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace pkttbl {

// One script line split into its keyword and its arguments: hexadecimal
// numbers, read up to the first word that is not one (or that does not fit
// 32 bits).  A line of white space only has no keyword.
struct ScriptLine {
    std::string keyword;
    std::vector<int> args;
};
ScriptLine split_line(const std::string& line);

// The table write buffer: 1024 bytes, 128 words.
constexpr size_t kTableBuffer = 1024;

// What a route or path file gave the buffer.
struct TableFill {
    size_t stored = 0;    // words put into the buffer
    size_t dropped = 0;   // words that belonged there but found it full
    bool moved = false;   // the first stored route set the offset
    uint32_t offset = 0;  // the table offset of that route's subtable
};

// Route words: a marker pair (a word that is not a number, then the
// subtable number) starts a subtable; words of `subtable` are stored
// big-endian from the buffer's start.  Reports go to `out`.
TableFill fill_routes(std::istream& in, uint32_t subtable, uint8_t* buffer, std::ostream& out);
// Path words: single marker words are reported and skipped.
TableFill fill_paths(std::istream& in, uint8_t* buffer, std::ostream& out);

}  // namespace pkttbl
