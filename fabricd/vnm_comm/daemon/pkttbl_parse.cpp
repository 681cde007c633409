#include "pkttbl_parse.h"

#include <sstream>

#include "pkttbl_texts.h"

namespace pkttbl {

namespace t = pkttbl_text;

ScriptLine split_line(const std::string& line) {
    ScriptLine out;
    std::istringstream in(line);
    if (!(in >> out.keyword)) return out;
    unsigned int v = 0;
    while (in >> std::hex >> v) out.args.push_back(static_cast<int>(v));
    return out;
}

namespace {

void store_be(uint8_t* at, uint64_t w) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(w >> (8 * (7 - i)));
}

// Reads the next word as a number; false at the end of the file, and
// `marker` set when the word is not a number.
bool next_word(std::istream& in, uint64_t& w, bool& marker) {
    marker = false;
    if (in >> std::hex >> w) return true;
    if (in.eof()) return false;
    in.clear();
    marker = true;
    return true;
}

template <class OnMarker>
TableFill fill(std::istream& in, uint8_t* buffer, std::ostream& out, const char* first, bool take,
               OnMarker on_marker) {
    TableFill f;
    uint64_t w = 0;
    bool marker = false;
    uint32_t here = 0;
    while (in && next_word(in, w, marker)) {
        if (marker) {
            std::string buf;
            if (!(in >> buf)) break;
            if (!on_marker(buf, take, here)) break;
            continue;
        }
        if (!take) continue;
        if (f.stored * 8 + 8 > kTableBuffer) {
            ++f.dropped;
            continue;
        }
        store_be(buffer + 8 * f.stored, w);
        if (f.stored == 0) {
            out << first << std::hex << w << "\n";
            f.moved = true;
            f.offset = here;
        }
        ++f.stored;
    }
    return f;
}

}  // namespace

TableFill fill_routes(std::istream& in, uint32_t subtable, uint8_t* buffer, std::ostream& out) {
    // Words before the first marker belong to subtable 0.
    return fill(in, buffer, out, t::FIRST_ROUTE, subtable == 0,
                [&](const std::string& buf, bool& take, uint32_t& here) {
                    uint32_t m = 0;
                    if (!(in >> std::hex >> m)) {
                        if (in.eof()) return false;
                        in.clear();
                        m = 0;
                    }
                    here = m << 13;
                    take = m == subtable;
                    out << t::SAW_A << buf << t::FUDGE << m << t::NEW_OFFSET << std::dec << here
                        << "\n";
                    return true;
                });
}

TableFill fill_paths(std::istream& in, uint8_t* buffer, std::ostream& out) {
    return fill(in, buffer, out, t::FIRST_PATH, true,
                [&](const std::string& buf, bool&, uint32_t&) {
                    out << t::SAW_A << buf << "\n";
                    return true;
                });
}

}  // namespace pkttbl
