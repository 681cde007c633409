// Fuzz target: a client's byte stream through the request framing, and each
// complete request's payload through the microcode change parser, which
// must name each board once however often the text repeats it (a request
// queues one message per board it names).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ext_proto.h"

namespace {

void parse(const uint8_t* p, size_t n) {
    ext::UcodeChange ch;
    if (!ext::parse_ucode_change(p, n, ch)) return;
    auto boards = ch.boards;
    std::sort(boards.begin(), boards.end());
    if (std::adjacent_find(boards.begin(), boards.end()) != boards.end()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ext::RequestReader rd;
    size_t at = 0;
    // The first byte picks the piece size, as reads of a socket would cut.
    size_t piece = size > 0 ? size_t(data[0] % 97) + 1 : 1;
    while (at < size) {
        size_t n = size - at < piece ? size - at : piece;
        size_t used = 0;
        auto s = rd.feed(data + at, n, used);
        at += used;
        if (s == ext::RequestReader::Step::Oversize) break;
        if (s == ext::RequestReader::Step::Complete) parse(rd.payload(), rd.payload_size());
        if (used == 0) break;
    }
    parse(data, size);
    return 0;
}
