// Fuzz target: a client's byte stream through the request framing, and each
// complete request's payload through the microcode change parser.
#include <cstddef>
#include <cstdint>

#include "ext_proto.h"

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
        if (s == ext::RequestReader::Step::Complete) {
            ext::UcodeChange ch;
            ext::parse_ucode_change(rd.payload(), rd.payload_size(), ch);
        }
        if (used == 0) break;
    }
    ext::UcodeChange ch;
    ext::parse_ucode_change(data, size, ch);
    return 0;
}
