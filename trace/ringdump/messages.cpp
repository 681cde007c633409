// Texts of the report tool (catalogue "qv_tr.cat", set 2).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nodeutil/cu_error.h"
#include "ringdump.h"

namespace rd {

// Turns message numbers into printed text. The main program and the reader code pass a number and
// its arguments to print_msg or print_sys_msg; both get the format from msg(), which offers the
// catalogue function a built-in default found in a fixed table. Output without a system error goes
// to the stream the caller names, while system errors and usage go to stderr. The program name is
// no automatic prefix: callers pass it as an argument where the format expects it.
std::string g_program = "ringdump";

// Takes the same offset twice, for the decimal and the hex field; the reader prints it directly,
// without a message number.
const char kBadRecordPastEnd[] =
    "Bad trace file, last record extends beyond end of file, offset = %d (0x%x).\n";
// The reader fills the function field with the record's type, and passes offset and sequence twice
// each.
const char kBadRecordLength[] =
    "Bad trace file, last record length is not correct. offset=%d (0x%x), "
    "length=%d, function=%d, seqNumber=%d (0x%x)\n";

namespace {

struct Text {
    int number;
    const char* text;
};

// Numbers have gaps (32 is followed by 37), so entries are found by number, not by position. The
// conversions in a text must match the order and types its callers pass: 3 takes the program name,
// then the path. Texts used with print_sys_msg carry no newline, because that function adds it.
const Text kTexts[] = {
    {1,
     "Usage: \n\n       ringdump [-fhbr] [-o \"<dtic>\"] [-t <templatepath>] \n             [-s "
     "\"<start time>\"] filename ...\n"},
    {2, "%s: 2625-101 Filename \"%s\" is not accessible,"},
    {3, "%s: 2625-102 Error opening file \"%s\","},
    {4, "%s: 2625-103 Error allocating memory, "},
    {5, "%s: 2625-104 Error retrieving information about file \"%s\", "},
    {6, "%s: 2625-105 File \"%s\" is too small to be a trace file.\n"},
    {7, "%s: 2625-106 Error mapping file \"%s\", "},
    {8, "%s: 2625-107 File \"%s\" is not a valid trace file.\n"},
    {9, "Filename: %s\n\tProgram Name: %s\n\tProperties:"},
    {10, " Little Endian"},
    {11, " Big Endian"},
    {12, ", 64-bit mode\n"},
    {13, ", 32-bit mode\n"},
    {14, "\tPlatform: "},
    {15, "\tFileVersion: %d\n"},
    {16, "\tNode Number: %d\n"},
    {17, "\tProcess Id: %d\n"},
    {18, "\tMachine Id: 0x%08x\n"},
    {19, "%s: 2625-118 Format error on line %d. Parameter number expected in format.\n"},
    {20, "%s: 2625-119 Format error on line %d. Too many parameters.\n"},
    {21, "%s: 2625-120 Format error on line %d. Invalid data type %c specified.\n"},
    {22, "%s: 2625-121 Format error on line %d. Too many lines in format.\n"},
    {23, "%s: 2625-122 Format error on line %d. Argument %d is not referenced in format string.\n"},
    {24, "%s: 2625-123 Syntax error on line %d of \"%s\", two trace ids in a row.\n"},
    {25, "%s: 2625-124 Unrecognized character %c found on line %d of file %s\n"},
    {26, "%s: 2625-125 Format string is too long on line %d of %s.\n"},
    {27, "%s: 2625-126 Invalid string \"%s\" found on line %d of file %s.\n"},
    {28,
     "%s: 2625-127 Trace id or block id string on line %d of file %s is too long to be parsed.\n"},
    {29, "%s: 2625-128 Internal error encountered on line %d of file %s.\n"},
    {30, "%s: 2625-129 End of file \"%s\" encountered before end of string.\n"},
    {31, "%s: 2625-130 Trace id was not completed prior to end of file \"%s\".\n"},
    {32, "%s: 2625-131 Block id was not completed prior to end of file \"%s\".\n"},
    {37, "%s: 2625-136 Too little data for format template specified.\n"},
    {42, "id=0x%08x"},
    {47, "----------------- Data Block %d ----------------"},
    {48, "%s: 2625-149 Internal Error, unknown trace record type found.\n"},
    {49, "%s: 2625-150 Error from sigthreadmask(), "},
    {50, "%s: 2625-151 Error creating thread to format %s, "},
    {51,
     "%s: 2625-152 Unable to keep up with program being traced, trace records have been discarded "
     "at this point.\n"},
    {52, "%s: 2625-153 Delta start time or record number is invalid.\n"},
    {53, "%s: 2625-154 Start time is invalid.\n"},
    {56, "Error %d was returned from \"%s\" on line %d in file \"%s\"."},
    {60, "%s: 2625-161 Trace file \"%s\" is already in use.\n"},
    {61, "%s: 2625-162 Error returned from fcntl() attempting to lock trace file, "},
    {62, " Not enough data blocks present for format specified.\n"},
    {63, "Unknown"},
    {64, "Platform 1"},
    {65, "Platform 3"},
    {66, "Linux/Intel"},
    {67, "Platform 4"},
    {68, "Platform 5"},
};

const char* default_text(int n) {
    for (const Text& t : kTexts)
        if (t.number == n) return t.text;
    // An unlisted number such as 33 still yields a valid pointer, never null.
    return "";
}

}  // namespace

const char* msg(int n) { return cu_get_msg_1("qv_tr.cat", 2, n, default_text(n)); }

// The texts are checked against their defaults by msg(), so the arguments
// given here always fit the format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void print_msg(FILE* out, int n, ...) {
    va_list ap;
    va_start(ap, n);
    vfprintf(out, msg(n), ap);
    va_end(ap);
}

// The error code is a parameter, so library calls made in here cannot disturb the value reported.
void print_sys_msg(int n, int err, ...) {
    char line[128];
    va_list ap;
    va_start(ap, err);
    int len = vsnprintf(line, sizeof line, msg(n), ap);
    va_end(ap);
    // A negative result would become a huge size_t in the cast below; with 0 the error text starts
    // the line.
    if (len < 0) len = 0;
    // vsnprintf returns the length it wanted, not what it stored. For 200 this gives 126, leaving
    // a size of 1 below: just the terminator fits and the error text is dropped. For 100, up to 26
    // characters of it fit.
    size_t used =
        static_cast<size_t>(len) < sizeof line - 1 ? static_cast<size_t>(len) : sizeof line - 2;
    char errbuf[128];
    // The returned pointer must be used, since the GNU strerror_r may leave errbuf untouched.
    const char* etext = strerror_r(err, errbuf, sizeof errbuf);
    snprintf(line + used, sizeof line - 1 - used, "%s", etext);
    fprintf(stderr, "%s\n", line);
}
#pragma GCC diagnostic pop

// Written with fputs because the usage text takes no arguments, so a percent sign in it would
// print as it stands.
void print_usage() { fputs(msg(1), stderr); }

}  // namespace rd
