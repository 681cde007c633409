// The two line formats of a topology input file and their parsing.  The
// parsers see one line and nothing else, so they can be exercised alone.
#pragma once

#include <cstdint>

enum connx_type_t {
    FILE_END = 0,
    UNKNOWN_TYPE = 1,
    ISB_ONBOARD = 2,
    NSB_ONBOARD = 3,
    S2S_ISB_NSB = 4,
    S2S_NSB_NSB = 5,
    SMA_TYPE = 6,
    CEC_TYPE = 7,
    SWITCH_CEC = 8,
    CEC_ONLY = 9,
    TEST = 10,
};

namespace fabricmap {

// Switch numbers at or below this name NSB boards, above it ISB boards.
constexpr unsigned int LAST_NSB_NUMBER = 1000;

// The fields a line carries; every value fits the field it goes into.
struct TopoLine {
    unsigned int chip1 = 0, port1 = 0, frame1 = 0, cage1 = 0, switch1 = 0;
    unsigned int chip2 = 0, port2 = 0, frame2 = 0, cage2 = 0, switch2 = 0;
    uint64_t physid = 0, tod_value = 0, tod_backup_enable = 0, tod_mas_or_slave = 0,
             tod_master_id = 0, tod_gen_reg = 0;
};

// What a parser makes of one line.
enum class LineKind {
    Skip,     // blank or white-space first character
    Comment,  // "#" first
    Entry,    // a classified line; its type is in `type`
    UnknownLetter,
    BadFields,  // too few fields, or a value that does not fit its field
};

struct ParsedLine {
    LineKind kind = LineKind::Skip;
    connx_type_t type = UNKNOWN_TYPE;
    char letter = 0;
    TopoLine f;
};

// The older format (boards, cables, adapters) and the newer one (switch to
// CEC cables and CEC database rows).  `line` is NUL-terminated.
ParsedLine parseTopoLine(const char* line);
ParsedLine parseTopoLine2(const char* line);

}  // namespace fabricmap
