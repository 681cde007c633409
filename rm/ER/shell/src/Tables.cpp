// The shell's values of the six daemons.  A daemon whose catalogue is in
// Catalogues.cpp takes its texts from there; the others carry the texts the
// shell needs until their catalogues join them.
#include <cstring>

#include "rmshell/Catalogues.h"
#include "rmshell/Shell.h"

namespace rmshell {

namespace {

// Describes each of the six daemons as one constant DaemonTable and finds a table by its program
// name. Small helpers pair a message number with its default text while the tables are filled, and
// kTables gathers the addresses of the finished tables for findTable and for callers that walk
// them all. The tables are filled by position, so the field order spelled out at kCmdgaugedTable
// holds for each of them, and a value put in the wrong place can still compile.
constexpr unsigned kTraceFile = 0x40000;  // 256 KiB, every daemon
constexpr const char* kTracingOn = "*:*=255";

// The number is both the message's number and the index of its default text, so the two cannot
// drift apart: zazi(8) gives {8, cu_mesgtbl_ZAzi_set[8]}. The index is not checked; pass only
// numbers the array has.
Message zazi(int number) { return {number, cu_mesgtbl_ZAzi_set[number]}; }

Message audit(int number) { return {number, cu_mesgtbl_AuditRM_set[number]}; }
Message sensor(int number) { return {number, cu_mesgtbl_SensorRM_set[number]}; }
Message fsrm(int number) { return {number, cu_mesgtbl_FSrm_set[number]}; }
Message host(int number) { return {number, cu_mesgtbl_HostRM_set[number]}; }

// The table that uses a class array states its length by hand (3 for this one). Change both
// together: a class added without raising the count stays outside the list, and a count too high
// reads past the array.
const char* const kZaziClasses[] = {"Zyb.EventResponse", "Zyb.Association", "Zyb.Condition"};
const char* const kAuditClasses[] = {"Zyb.AuditLog", "Zyb.AuditLogTemplate"};
const char* const kHostClasses[] = {"Zyb.ATMDevice",       "Zyb.EthernetDevice", "Zyb.FDDIDevice",
                                    "Zyb.TokenRingDevice", "Zyb.Host",           "Zyb.Program",
                                    "Zyb.HostPublic"};
const char* const kFsClasses[] = {"Zyb.FileSystem"};
const char* const kSensorClasses[] = {"Zyb.Sensor"};
const char* const kLparClasses[] = {"Zyb.LparCmd"};

}  // namespace

// The closing 16 is the event id of a severe asynchronous notice, traced under _ERD as
// id=0x00000010; the other tables use 10.
const DaemonTable kEvrespdTable = {
    "evrespd",      "_ERD",     "Zyb.ZAZI",   "ZAziDaemon",
    "ZAziRmcp",     kTraceFile, 0x500000,     "*:Errors=255,_RMF:Info=2,_ERD:Info=1",
    kTracingOn,     2,          kZaziClasses, 3,
    kZAziCatalogue, zazi(8),    zazi(9),      ErrorForm::Catalogue,
    zazi(1),        zazi(6),    zazi(5),      zazi(7),
    zazi(4),        16,
};

const DaemonTable kLogkeepdTable = {
    "logkeepd",        "_ARD",
    "Zyb.AuditRM",     "AuditRMDaemon",
    "AuditRMRmcp",     kTraceFile,
    0xa00000,          "*:Errors=255,_RMF:Info=2,_ARD:Info=1,_SDK:Info=2",
    kTracingOn,        4,
    kAuditClasses,     2,
    kAuditRMCatalogue, audit(8),
    audit(9),          ErrorForm::Catalogue,
    audit(1),          audit(6),
    audit(5),          audit(7),
    audit(4),          10,
};

// Message numbers belong to their catalogue: "no such handle" is 3 here but 4 for evrespd and
// logkeepd, so a row cannot be copied from one table to another.
const DaemonTable kSysinfodTable = {
    "sysinfod",       "_HOD",
    "Zyb.HostRM",     "HostRMDaemon",
    "HostRMRmcp",     kTraceFile,
    0x100000,         "*:Errors=255,_RMF:Info=2,_HOD:Info=1,_SRA:*=255,_SDK:*=255",
    kTracingOn,       1,
    kHostClasses,     7,
    kHostRMCatalogue, host(8),
    host(9),          ErrorForm::Catalogue,
    host(1),          host(6),
    host(5),          host(7),
    host(3),          10,
};

// With ErrorForm::Common only the repeated attribute has a message of its own here. The {0,
// nullptr} entries have no text to read or format.
const DaemonTable kMountmgrdTable = {
    "mountmgrd",    "_FSD",     "Zyb.FSRM",   "FSrmDaemon",
    "FSrmRmcp",     kTraceFile, 0x500000,     "*:Errors=255,_RMF:Info=2,_FSD:Info=1",
    kTracingOn,     1,          kFsClasses,   1,
    kFSrmCatalogue, fsrm(9),    fsrm(10),     ErrorForm::Common,
    {0, nullptr},   fsrm(7),    {0, nullptr}, {0, nullptr},
    {0, nullptr},   10,
};

const DaemonTable kCmdgaugedTable = {
    "cmdgauged",                             // program
    "_SSD",                                  // trace component
    "Zyb.SensorRM",                          // resource manager
    "SensorRMDaemon",                        // daemon class
    "SensorRMRmcp",                          // control-point class
    kTraceFile,                              // trace file size
    0x500000,                                // working-space limit
    "*:Errors=255,_RMF:Info=2,_SSD:Info=1",  // trace specification
    kTracingOn,                              // while tracing is on
    1,                                       // dispatch threads
    kSensorClasses,                          // class list
    1,                                       // its length
    kSensorRMCatalogue,                      // catalogue
    sensor(7),                               // class not recognised
    sensor(8),                               // class control point not made
    ErrorForm::Catalogue,                    // errors of the catalogue
    sensor(1),                               // attribute id not valid
    sensor(5),                               // repeated
    sensor(4),                               // read-only
    sensor(6),                               // wrong data type
    sensor(3),                               // no such handle
    10,                                      // asynchronous notice's trace event
};

// Number and text stand side by side as literals, so nothing but care keeps them matched. ILPD has
// no leading underscore, and the trace specification must spell it the same way for Info=1 to
// apply to it.
const DaemonTable kGuestrelaydTable = {
    "guestrelayd",
    "ILPD",
    "Zyb.LparCmdRM",
    "LparCmdRMDaemon",
    "LparCmdRMRmcp",
    kTraceFile,
    0x500000,
    "*:Errors=255,_RMF:Info=2,ILPD:Info=1",
    kTracingOn,
    3,
    kLparClasses,
    1,
    "Zyb.LparCmdRM.cat",
    {9, "Class name %s is not recognized by this resource manager.\n"},
    {10, "Could not initialize control point for class %s.\n"},
    ErrorForm::Common,
    {0, nullptr},
    {7, "Attribute %s appears in request more than once.\n"},
    {0, nullptr},
    {0, nullptr},
    {0, nullptr},
    10,
};

// The size is fixed at 6: a removed entry would leave a null pointer that findTable dereferences,
// and a seventh needs the size raised.
const DaemonTable* const kTables[6] = {&kEvrespdTable,   &kLogkeepdTable,  &kSysinfodTable,
                                       &kMountmgrdTable, &kCmdgaugedTable, &kGuestrelaydTable};

// Compares the whole name with case significant. A null or unknown program gives nullptr, which
// the caller must test for.
const DaemonTable* findTable(const char* program) {
    for (const DaemonTable* t : kTables)
        if (program != nullptr && std::strcmp(t->program, program) == 0) return t;
    return nullptr;
}

}  // namespace rmshell
