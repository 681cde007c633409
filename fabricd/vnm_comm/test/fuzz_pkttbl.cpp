// Fuzz target: script lines through the line splitter, and the same bytes
// as a route file and as a path file through the table-word readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "pkttbl_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        pkttbl::ScriptLine l = pkttbl::split_line(line);
        if (l.keyword.empty() && !l.args.empty()) std::abort();
    }
    uint8_t buffer[pkttbl::kTableBuffer];
    std::ostringstream out;
    const uint32_t subtable = size > 0 ? data[0] % 4 : 0;
    std::istringstream routes(text);
    pkttbl::TableFill r = pkttbl::fill_routes(routes, subtable, buffer, out);
    std::istringstream paths(text);
    pkttbl::TableFill p = pkttbl::fill_paths(paths, buffer, out);
    // The buffer holds 128 words; what does not fit is counted, never stored.
    if (r.stored > pkttbl::kTableBuffer / 8 || p.stored > pkttbl::kTableBuffer / 8) std::abort();
    return 0;
}
