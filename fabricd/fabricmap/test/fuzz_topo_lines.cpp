// Both topology line parsers over arbitrary lines: every accepted value must
// fit the field it goes into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fabricmap/topo_file.h"

namespace {

void check(const fabricmap::ParsedLine& p) {
    if (p.kind != fabricmap::LineKind::Entry) return;
    const fabricmap::TopoLine& f = p.f;
    if (f.chip1 > 7 || f.chip2 > 7 || f.port1 > 7 || f.port2 > 7 || f.frame1 > 4095 ||
        f.frame2 > 4095 || f.cage1 > 255 || f.cage2 > 255 || f.switch1 > 0xFFFF ||
        f.switch2 > 0xFFFF)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A reader hands a parser one whole line, however long.
    const std::string line(reinterpret_cast<const char*>(data), size);
    check(fabricmap::parseTopoLine(line.c_str()));
    check(fabricmap::parseTopoLine2(line.c_str()));
    return 0;
}
