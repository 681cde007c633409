// The command table: per command code its response size, the ACL
// permission it needs, the protocol versions it exists in and the routines
// that validate, format and answer it.  Admission and the ACL check read
// the codes, versions and permissions; the routine columns are filled in by
// the parts that validate and format commands.
#include "mcd_parts.h"

namespace {
constexpr uint32_t kAll = 0xF;   // versions 16-19
constexpr uint32_t kV16 = 0x1;   // version 16 only
constexpr uint32_t kV17p = 0xE;  // versions 17-19

constexpr CmdTableRow row(uint32_t code, uint32_t size, uint32_t permission, uint32_t versions) {
    return {code, size, nullptr, nullptr, nullptr, nullptr, nullptr, permission, versions};
}
}  // namespace

const CmdTableRow cmd_vgf_funcs[kCmdTableRows] = {
    row(0xFFFFFFFF, 0, 0, 0),                     // 0 matches no command
    row(0x00000001, 64, 0, 0),                    // start session (session protocol)
    row(0x00000002, 64, 0, 0),                    // authenticate (session protocol)
    row(0x48000003, 56, 0x4, kAll),               // register event, selection
    row(0x40000004, 56, 0x4, kAll),               // register event, handle
    row(0x44000005, 56, 0x4, kAll),               // register class event
    row(0x20000006, 128, 0, 0),                   // event notification
    row(0x20000007, 128, 0, 0),                   // event notification
    row(0x10000008, 56, 0x4, kAll),               // unregister event
    row(0x00000009, 104, 0x2, kAll),              // enumerate resources
    row(0x8800000A, 112, 0x1, kAll),              // query persistent attributes, selection
    row(0x0800000B, 112, 0x1, kAll),              // query dynamic attributes, selection
    row(0x8000000C, 112, 0x1, kAll),              // query persistent attributes, handle
    row(0x0000000D, 112, 0x1, kAll),              // query dynamic attributes, handle
    row(0x0400000E, 112, 0x1, kAll),              // query persistent class attributes
    row(0x0400000F, 112, 0x1, kAll),              // query dynamic class attributes
    row(0x00000010, 128, kPermDefinition, kAll),  // class definitions
    row(0x00000011, 104, kPermDefinition, kAll),  // persistent attribute definitions
    row(0x00000012, 152, kPermDefinition, kAll),  // dynamic attribute definitions
    row(0x00000013, 104, kPermDefinition, 0),     // not served
    row(0x00000014, 96, kPermDefinition, kAll),   // structured-data definitions
    row(0x00000015, 112, kPermDefinition, kAll),  // valid-value definitions
    row(0x00000016, 104, kPermDefinition, kAll),  // action definitions
    row(0x00000017, 96, kPermDefinition, 0),      // not served
    row(0x00000018, 64, kPermDefinition, 0),      // not served
    row(0x00000019, 80, 0x8, kAll),               // validate resource handles
    row(0x0000001A, 104, 0x10, kAll),             // define resource
    row(0x0000001B, 104, 0x10, kAll),             // undefine resource
    row(0x0000001C, 80, 0x20, kAll),              // refresh configuration
    row(0x0000001D, 88, 0, 0),                    // not served
    row(0x8800001E, 112, 0x40, kAll),             // set attributes, selection
    row(0x8000001F, 112, 0x40, kAll),             // set attributes, handle
    row(0x04000020, 112, 0x40, kAll),             // set class attributes
    row(0x80000021, 96, kPermAction, kV16),       // resource action, version 16
    row(0x04000022, 96, kPermAction, kV16),       // class action, version 16
    row(0x80000023, 88, 0, 0),                    // not served
    row(0x80000024, 80, 0, 0),                    // not served
    row(0x80000025, 80, 0, 0),                    // not served
    row(0x80000026, 80, 0x80, kV16),              // online, version 16
    row(0x80000027, 80, 0x80, kV16),              // offline, version 16
    row(0x80000028, 80, 0x80, kAll),              // reset
    row(0x80000029, 80, 0, 0),                    // not served
    row(0x8000002A, 112, 0, 0),                   // not served
    row(0x8000002B, 80, 0, 0),                    // not served
    row(0x0000002C, 64, 0, 0),                    // negotiate version (session protocol)
    row(0x0000002D, 64, 0, 0),                    // reconcile methods (session protocol)
    row(0x0000002E, 64, 0, 0),                    // session information (session protocol)
    row(0x0000002F, 64, 0, 0),                    // not served
    row(0x20000030, 128, 0, 0),                   // event notification
    row(0x20000031, 128, 0, 0),                   // event notification
    row(0x02000032, 64, 0x1, kV17p),              // query event
    row(0x80000033, 96, kPermAction, kV17p),      // resource action
    row(0x04000034, 96, kPermAction, kV17p),      // class action with node names
    row(0x80000035, 80, 0x80, kV17p),             // online with node names
    row(0x80000036, 80, 0x80, kV17p),             // offline
};
