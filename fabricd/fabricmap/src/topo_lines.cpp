/*
 * Turns one line of a topology input file into a ParsedLine without reading files or keeping
 * state. A shared first step sorts out comments and skipped lines and picks up the leading letter;
 * the letter then selects which numbers to read and in what order. Two entry points serve two line
 * formats that share letters but not fields. The number readers move one cursor along the line and
 * stop at the first bad field, and finish() turns that outcome into the line's kind and type. Text
 * after the last wanted field is ignored.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "fabricmap/topo_file.h"

namespace fabricmap {
namespace {

// The widest value each kind of field takes.
enum Field { SW, CHIP, PORT, FRAME, CAGE };
// Indexed by Field, so the limits must stay in the enum's order: switch 65535, chip 7, port 7,
// frame 4095, cage 255.
constexpr long long kMax[] = {0xFFFF, 7, 7, 0xFFF, 0xFF};

// One decimal integer as "%d" reads it, from *p on.  False for no number,
// a negative one, or one above the field's largest value.
bool number(const char*& p, Field kind, unsigned int& out) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool neg = false;
    // One sign is allowed and a digit must follow it directly, so "- 5" is refused.
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    long long v = 0;
    bool big = false;
    // All digits are consumed even once the value is too big, but v stops growing after it passes
    // the limit, so a long digit string cannot overflow it. For a port, "123" gives 1, then 12,
    // which sets big, and the 3 is only skipped.
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        if (v <= kMax[kind]) v = v * 10 + (*p - '0');
        if (v > kMax[kind]) big = true;
    }
    // "-0" passes as 0. On refusal out keeps its earlier value.
    if (big || (neg && v != 0)) return false;
    out = static_cast<unsigned int>(v);
    return true;
}

// One unsigned 64-bit decimal over its whole range; a sign or overflow is
// refused.
bool number64(const char*& p, uint64_t& out) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // strtoull would itself accept a minus sign and wrap the value round, so a digit is demanded
    // before it is called.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // make a good number fail.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (errno == ERANGE) return false;
    p = end;
    out = v;
    return true;
}

// Reads in list order and stops at the first failure, so destinations before the bad field are
// already filled when this returns false.
bool fields(const char*& p, std::initializer_list<std::pair<Field, unsigned int*>> want) {
    for (const auto& [kind, dst] : want)
        if (!number(p, kind, *dst)) return false;
    return true;
}

// Only the first character is examined: an entry that is indented by even one space is skipped as
// if blank.
ParsedLine start(const char* line) {
    ParsedLine r;
    if (line[0] == '#') {
        r.kind = LineKind::Comment;
    } else if (line[0] == '\0' || std::isspace(static_cast<unsigned char>(line[0]))) {
        r.kind = LineKind::Skip;
    } else {
        r.kind = LineKind::Entry;
        r.letter = line[0];
    }
    return r;
}

// The switch-to-adapter fields shared by "c", "S" and "C" lines.
bool switchCec(const char*& p, TopoLine& f) {
    return fields(p, {{CHIP, &f.chip1},
                      {PORT, &f.port1},
                      {FRAME, &f.frame1},
                      {CAGE, &f.cage1},
                      {CHIP, &f.chip2},
                      {FRAME, &f.frame2},
                      {CAGE, &f.cage2}});
}

// The kind stays Entry from start() unless the fields failed, so callers can rely on BadFields and
// UNKNOWN_TYPE coming together.
void finish(ParsedLine& r, connx_type_t type, bool ok) {
    r.type = ok ? type : UNKNOWN_TYPE;
    if (!ok) r.kind = LineKind::BadFields;
}

}  // namespace

// Fields start right after the letter, with or without a space. "b 1 2 3 1 4 5 10 2" gives switch
// 1 chip 2 port 3 and switch 1 chip 4 port 5, both in frame 10, cage 2.
ParsedLine parseTopoLine(const char* line) {
    ParsedLine r = start(line);
    if (r.kind != LineKind::Entry) return r;
    const char* p = line + 1;
    TopoLine& f = r.f;
    switch (r.letter) {
        case 'b':
        case 's': {
            // Both ends' switch, chip and port, then frame and cage of the first
            // end; an "s" line has the second end's frame and cage after them.
            bool ok = fields(p, {{SW, &f.switch1},
                                 {CHIP, &f.chip1},
                                 {PORT, &f.port1},
                                 {SW, &f.switch2},
                                 {CHIP, &f.chip2},
                                 {PORT, &f.port2},
                                 {FRAME, &f.frame1},
                                 {CAGE, &f.cage1}});
            // The first end's switch number alone decides between the two types; the second end's
            // number is not consulted. After a bad field the result does not matter, since
            // finish() replaces the type.
            bool nsb = f.switch1 <= LAST_NSB_NUMBER;
            if (r.letter == 'b') {
                // An onboard link has both ends on one board, so the line gives the place once and
                // it is copied to the second end.
                f.frame2 = f.frame1;
                f.cage2 = f.cage1;
                finish(r, nsb ? NSB_ONBOARD : ISB_ONBOARD, ok);
            } else {
                ok = ok && fields(p, {{FRAME, &f.frame2}, {CAGE, &f.cage2}});
                finish(r, nsb ? S2S_NSB_NSB : S2S_ISB_NSB, ok);
            }
            break;
        }
        case 'n':
            finish(r, SMA_TYPE,
                   fields(p, {{SW, &f.switch1},
                              {CHIP, &f.chip1},
                              {PORT, &f.port1},
                              {FRAME, &f.frame1},
                              {CAGE, &f.cage1}}));
            break;
        case 'c':
            finish(r, CEC_TYPE, switchCec(p, f));
            break;
        case 'S':
        case 'C':
            // In this format both letters carry a switch number after the shared seven fields;
            // parseTopoLine2 expects none.
            finish(r, r.letter == 'S' ? SWITCH_CEC : CEC_ONLY,
                   switchCec(p, f) && number(p, SW, f.switch2));
            break;
        case 'T':
            // No fields are read for a test line, so f is left untouched and the kind stays Entry.
            r.type = TEST;
            break;
        default:
            r.kind = LineKind::UnknownLetter;
            r.type = UNKNOWN_TYPE;
    }
    return r;
}

// "C" lines carry six 64-bit values after the shared fields here, and "S" lines end with those
// fields. The && chain reads left to right, so its order is the order of the columns.
ParsedLine parseTopoLine2(const char* line) {
    ParsedLine r = start(line);
    if (r.kind != LineKind::Entry) return r;
    const char* p = line + 1;
    TopoLine& f = r.f;
    switch (r.letter) {
        case 'C':
            finish(r, CEC_ONLY,
                   switchCec(p, f) && number64(p, f.physid) && number64(p, f.tod_value) &&
                       number64(p, f.tod_backup_enable) && number64(p, f.tod_mas_or_slave) &&
                       number64(p, f.tod_master_id) && number64(p, f.tod_gen_reg));
            break;
        case 'S':
            finish(r, SWITCH_CEC, switchCec(p, f));
            break;
        case 'T':
            r.type = TEST;
            break;
        // The older format's letters only tell that the file is of that format.
        case 'b':
            // The type is fixed per letter and the numbers are not parsed, so neither f nor the
            // choice between NSB and ISB can be relied on for these four letters.
            r.type = ISB_ONBOARD;
            break;
        case 's':
            r.type = S2S_NSB_NSB;
            break;
        case 'n':
            r.type = SMA_TYPE;
            break;
        case 'c':
            r.type = CEC_TYPE;
            break;
        default:
            r.kind = LineKind::UnknownLetter;
            r.type = UNKNOWN_TYPE;
    }
    return r;
}

}  // namespace fabricmap
