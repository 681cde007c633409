// The command table: per command code its response size, the ACL
// permission it needs, the protocol versions it exists in and the routines
// that validate, format and answer it.  Admission and the ACL check read
// the codes, versions and permissions; the routine columns are filled in by
// the parts that validate and format commands.
#include "mcd_qdef.h"

namespace {
constexpr uint32_t kAll = 0xF;   // versions 16-19
constexpr uint32_t kV16 = 0x1;   // version 16 only
constexpr uint32_t kV17p = 0xE;  // versions 17-19

constexpr CmdTableRow row(uint32_t code, uint32_t size, uint32_t permission, uint32_t versions) {
    return {code, size, nullptr, nullptr, nullptr, nullptr, nullptr, permission, versions};
}

// A served row with its routines; a routine not built yet stays null and
// the parser skips it.
constexpr CmdTableRow served(uint32_t code, uint32_t size, uint32_t permission, uint32_t versions,
                             CmdValidate* validate, CmdFreeData* free_data,
                             CmdFillRejected* fill_rejected, CmdFormat* format = nullptr,
                             CmdBuildError* build_error = nullptr) {
    return {code,        size,   validate,   free_data, fill_rejected,
            build_error, format, permission, versions};
}
}  // namespace

const CmdTableRow cmd_vgf_funcs[kCmdTableRows] = {
    row(0xFFFFFFFF, 0, 0, 0),   // 0 matches no command
    row(0x00000001, 64, 0, 0),  // start session (session protocol)
    row(0x00000002, 64, 0, 0),  // authenticate (session protocol)
    served(0x48000003, 56, 0x4, kAll, mcpval_register, mcpfvd_register, mcpge_register,
           mcpfmt_register),  // register event, selection
    served(0x40000004, 56, 0x4, kAll, mcpval_register, mcpfvd_register, mcpge_register,
           mcpfmt_register),  // register event, handle
    served(0x44000005, 56, 0x4, kAll, mcpval_register, mcpfvd_register, mcpge_register,
           mcpfmt_register),     // register class event
    row(0x20000006, 128, 0, 0),  // event notification
    row(0x20000007, 128, 0, 0),  // event notification
    served(0x10000008, 56, 0x4, kAll, mcpval_unreg, mcpfvd_unreg, mcpge_unreg,
           mcpfmt_unreg),  // unregister event
    served(0x00000009, 104, 0x2, kAll, mcpval_enumerate, mcpfvd_enumerate, mcpge_enumerate,
           mcpfmt_enumerate, mcpgce_enumerate),  // enumerate resources
    served(0x8800000A, 112, 0x1, kAll, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
           mcpfmt_query_p_attrs, mcpgce_query_attrs),  // query persistent attributes, selection
    served(0x0800000B, 112, 0x1, kAll, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
           mcpfmt_query_d_attrs, mcpgce_query_attrs),  // query dynamic attributes, selection
    served(0x8000000C, 112, 0x1, kAll, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
           mcpfmt_query_p_attrs, mcpgce_query_attrs),  // query persistent attributes, handle
    served(0x0000000D, 112, 0x1, kAll, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
           mcpfmt_query_d_attrs, mcpgce_query_attrs),  // query dynamic attributes, handle
    served(0x0400000E, 112, 0x1, kAll, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
           mcpfmt_query_p_attrs, mcpgce_query_attrs),  // query persistent class attributes
    served(0x0400000F, 112, 0x1, kAll, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
           mcpfmt_query_d_attrs, mcpgce_query_attrs),  // query dynamic class attributes
    served(0x00000010, 128, kPermDefinition, kAll, mcpval_qdef_class, mcpfvd_qdef, mcpge_qdef_class,
           mcpfmt_qdef_class),  // class definitions
    served(0x00000011, 104, kPermDefinition, kAll, mcpval_qdef_pattr, mcpfvd_qdef, mcpge_qdef_pattr,
           mcpfmt_qdef_attr),  // persistent attribute definitions
    served(0x00000012, 152, kPermDefinition, kAll, mcpval_qdef_dattr, mcpfvd_qdef, mcpge_qdef_dattr,
           mcpfmt_qdef_attr),                  // dynamic attribute definitions
    row(0x00000013, 104, kPermDefinition, 0),  // not served
    served(0x00000014, 96, kPermDefinition, kAll, mcpval_qdef_sd, mcpfvd_qdef, mcpge_qdef_sd,
           mcpfmt_qdef_sd),  // structured-data definitions
    served(0x00000015, 112, kPermDefinition, kAll, mcpval_qdef_vv, mcpfvd_qdef, mcpge_qdef_vv,
           mcpfmt_qdef_vv),  // valid-value definitions
    served(0x00000016, 104, kPermDefinition, kAll, mcpval_qdef_action, mcpfvd_qdef,
           mcpge_qdef_action, mcpfmt_qdef_action),  // action definitions
    row(0x00000017, 96, kPermDefinition, 0),        // not served
    row(0x00000018, 64, kPermDefinition, 0),        // not served
    served(0x00000019, 80, 0x8, kAll, mcpval_val_rsrc_handles, mcpfvd_val_rsrc_handles,
           mcpge_val_rsrc_handles, mcpfmt_val_rsrc_handles,
           mcpgce_val_rsrc_handles),  // validate resource handles
    served(0x0000001A, 104, 0x10, kAll, mcpval_define_rsrc, mcpfvd_define_rsrc, mcpge_define_rsrc,
           mcpfmt_define_rsrc, mcpgce_define_rsrc),  // define resource
    served(0x0000001B, 104, 0x10, kAll, mcpval_undefine_rsrc, mcpfvd_undefine_rsrc,
           mcpge_undefine_rsrc, mcpfmt_undefine_rsrc, mcpgce_undefine_rsrc),  // undefine resource
    served(0x0000001C, 80, 0x20, kAll, mcpval_refresh_cfg, mcpfvd_refresh_cfg, mcpge_refresh_cfg,
           mcpfmt_refresh_cfg, mcpgce_refresh_cfg),  // refresh configuration
    row(0x0000001D, 88, 0, 0),                       // not served
    served(0x8800001E, 112, 0x40, kAll, mcpval_set_attrs, mcpfvd_set_attrs, mcpge_set_attrs,
           mcpfmt_set_attrs, mcpgce_set_attrs),  // set attributes, selection
    served(0x8000001F, 112, 0x40, kAll, mcpval_set_attrs, mcpfvd_set_attrs, mcpge_set_attrs,
           mcpfmt_set_attrs, mcpgce_set_attrs),  // set attributes, handle
    served(0x04000020, 112, 0x40, kAll, mcpval_set_attrs, mcpfvd_set_attrs, mcpge_set_attrs,
           mcpfmt_set_attrs, mcpgce_set_attrs),  // set class attributes
    served(0x80000021, 96, kPermAction, kV16, mcpval_invoke_action_0, mcpfvd_invoke_action,
           mcpge_invoke_action, mcpfmt_invoke_action,
           mcpgce_invoke_action),  // resource action, version 16
    served(0x04000022, 96, kPermAction, kV16, mcpval_invoke_action_0, mcpfvd_invoke_action,
           mcpge_invoke_action, mcpfmt_invoke_action,
           mcpgce_invoke_action),  // class action, version 16
    row(0x80000023, 88, 0, 0),     // not served
    row(0x80000024, 80, 0, 0),     // not served
    row(0x80000025, 80, 0, 0),     // not served
    served(0x80000026, 80, 0x80, kV16, mcpval_online_0, mcpfvd_online, mcpge_online, mcpfmt_online,
           mcpgce_online),  // online, version 16
    served(0x80000027, 80, 0x80, kV16, mcpval_offline, mcpfvd_offline, mcpge_offline,
           mcpfmt_offline, mcpgce_offline),  // offline, version 16
    served(0x80000028, 80, 0x80, kAll, mcpval_reset, mcpfvd_reset, mcpge_reset, mcpfmt_reset,
           mcpgce_reset),        // reset
    row(0x80000029, 80, 0, 0),   // not served
    row(0x8000002A, 112, 0, 0),  // not served
    row(0x8000002B, 80, 0, 0),   // not served
    row(0x0000002C, 64, 0, 0),   // negotiate version (session protocol)
    row(0x0000002D, 64, 0, 0),   // reconcile methods (session protocol)
    row(0x0000002E, 64, 0, 0),   // session information (session protocol)
    row(0x0000002F, 64, 0, 0),   // not served
    row(0x20000030, 128, 0, 0),  // event notification
    row(0x20000031, 128, 0, 0),  // event notification
    served(0x02000032, 64, 0x1, kV17p, mcpval_qevent, mcpfvd_qevent, mcpge_qevent, mcpfmt_qevent,
           mcpgce_qevent),  // query event
    served(0x80000033, 96, kPermAction, kV17p, mcpval_invoke_action, mcpfvd_invoke_action,
           mcpge_invoke_action, mcpfmt_invoke_action, mcpgce_invoke_action),  // resource action
    served(0x04000034, 96, kPermAction, kV17p, mcpval_invoke_action, mcpfvd_invoke_action,
           mcpge_invoke_action, mcpfmt_invoke_action,
           mcpgce_invoke_action),  // class action with node names
    served(0x80000035, 80, 0x80, kV17p, mcpval_online, mcpfvd_online, mcpge_online, mcpfmt_online,
           mcpgce_online),  // online with node names
    served(0x80000036, 80, 0x80, kV17p, mcpval_offline, mcpfvd_offline, mcpge_offline,
           mcpfmt_offline, mcpgce_offline),  // offline
};
