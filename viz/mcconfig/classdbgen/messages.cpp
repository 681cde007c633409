// Every text of classdbgen.
#include "messages.h"

#include <cstdio>

namespace {

// Turns a message id and its inserts into text and hands it to a replaceable sink. The table pairs
// ids with texts whose "%s" marks take the inserts in order. Building and sending are separate
// steps, so a caller can fetch the usage text and print it to standard output, while diagnostics
// go through the sink. That sink is standard error until another function is set.
struct Text {
    Msg id;
    const char* text;
};

// Rows are found by id, so their order is free. The number and order of "%s" marks must match the
// inserts given to say and stop: MapIdTwice takes five, namely line number, line, id, earlier name
// and earlier line number. The limits 1022, 8190 and 65536 are spelled out here but enforced in
// the assembler, so they have to change together.
constexpr Text kTexts[] = {
    {Msg::MapNotOpen, "Could not open class id map file (%s).  Exiting...."},
    {Msg::MapEmpty, "No class id map.  Exiting...."},
    {Msg::MapLineLong, "Invalid class id map line %s:  longer than 1022 characters.  Exiting...."},
    {Msg::MapLineOneField,
     "Invalid class id map line %s (%s):  no class id after the class name.  Exiting...."},
    {Msg::MapLineBadId,
     "Invalid class id map line %s (%s):  the class id is not a number from 0 to 8190.  "
     "Exiting...."},
    {Msg::MapIdTwice,
     "Invalid class id map line %s (%s):  class id %s is already given to %s on line %s.  "
     "Exiting...."},
    {Msg::ClassTwice, "Class %s is defined in both (%s) and (%s).  Exiting...."},
    {Msg::NotMappable, "Could not mmap file(%s).  Exiting...."},
    {Msg::SkipInvalid, "Skipping invalid input file (%s):  %s."},
    {Msg::SkipUnmapped, "Skipping cdb(%s):  not defined in class id map."},
    {Msg::RmWithoutClass,
     "Skipping invalid input file (%s):  resource manager dsect without class dsect."},
    {Msg::ClassWithoutRm,
     "Skipping invalid input file (%s):  class dsect without resource manager dsect."},
    {Msg::TooManyManagers, "Skipping invalid input file (%s):  more than 65536 resource managers."},
    {Msg::MultipleClass, "Invalid input CDB (found multiple class dsects).  Exiting...."},
    {Msg::MultipleRm, "Invalid input CDB (found multiple resource manager dsects).  Exiting...."},
    {Msg::VarClassFirst,
     "Invalid input CDB (found VAR_CLASS dsect before CLASS dsect).  Exiting...."},
    {Msg::CmmapTwice, "Invalid input CDB (found duplicate CMMAP dsects).  Exiting...."},
    {Msg::CmmapFirst, "Invalid input CDB (found CMMAP dsect before CLASS dsect).  Exiting...."},
    {Msg::CmmapBeforeRm,
     "Invalid input CDB (found CMMAP dsect before RSRC_MGR dsect).  Exiting...."},
    {Msg::CmmapMissing, "Invalid input CDB (missing CMMAP dsect).  Exiting...."},
    {Msg::NoClass, "No input class dsects found.  Exiting...."},
    {Msg::NoRm, "No input resource manager dsects found.  Exiting...."},
    {Msg::OutputNotWritten, "Could not write file(%s).  Exiting...."},
    {Msg::Skipped, "Skipped %s of %s input files."},
    {Msg::Usage,
     "usage: classdbgen [CLASS_ID_MAP]\n"
     "Assembles the class-definition files (*.cdef) found in the directories of\n"
     "VIZ_CLASSDBGEN_INPUT_DIRECTORY (colon-separated; default /usr/sbin/telk/cfg/rmdefs)\n"
     "into VIZ_CLASSDBGEN_OUTPUT_DIRECTORY (default .) / VIZ_CLASSDBGEN_OUTPUT_FILENAME\n"
     "(default assembled.cdb).  The class id map (\"name id\" lines, # comments) is read\n"
     "from CLASS_ID_MAP, or from standard input without an argument.\n"
     "Exit codes:\n"
     "   0  assembled; invalid or unmapped inputs are skipped, each with a line\n"
     "   1  class id map not readable\n"
     "   2  class id map empty\n"
     "   4  an input could not be mapped\n"
     "   6  VAR_CLASS dsect before the CLASS dsect\n"
     "   7  CMMAP dsect before the CLASS dsect\n"
     "   8  CMMAP dsect before the RSRC_MGR dsect\n"
     "   9  two CLASS dsects in one input\n"
     "  10  two RSRC_MGR dsects in one input\n"
     "  11  no class\n"
     "  12  no resource manager\n"
     "  13  an input without a CMMAP dsect\n"
     "  14  two CMMAP dsects in one input\n"
     "  15  out of memory\n"
     "  16  output not created, mapped or written\n"
     "  17  class id map line not \"name id\" with an id from 0 to 8190\n"
     "  18  class id given to two classes, or a class defined by two inputs"},
};

}  // namespace

MCString message(Msg id, std::initializer_list<MCString> inserts) {
    // An id without a row yields an empty message instead of a null read.
    const char* text = "";
    for (const Text& t : kTexts)
        if (t.id == id) text = t.text;
    MCString out;
    auto next = inserts.begin();
    const char* run = text;
    for (const char* c = text;; ++c) {
        // c[1] is read only after a '%', so never past the terminator. Once the inserts are used
        // up, a further "%s" is copied as it stands. Inserts are not scanned themselves, so a "%s"
        // inside a path comes out unchanged.
        bool insert = c[0] == '%' && c[1] == 's' && next != inserts.end();
        if (*c != '\0' && !insert) continue;
        out += MCString(run, static_cast<size_t>(c - run));
        if (*c == '\0') break;
        out += *next++;
        // Steps c onto the 's' and starts the next run behind it; the loop's own ++c then lands
        // there. In "Skipped %s of" the '%' is at 8, c becomes 9 and run 10.
        run = ++c + 1;
    }
    return out;
}

namespace {

void to_stderr(const MCString& line) {
    // Written by length, so a zero byte inside an insert does not cut the line short.
    std::fwrite(line.c_str(), 1, line.length(), stderr);
    std::fputc('\n', stderr);
}

void (*g_sink)(const MCString&) = to_stderr;

}  // namespace

void say(Msg id, std::initializer_list<MCString> inserts) { g_sink(message(id, inserts)); }

// A null sink restores the default, so say can call g_sink without a check.
void set_sink(void (*sink)(const MCString& line)) { g_sink = sink ? sink : to_stderr; }
