// reslister: attribute values of resources or resource classes, one line each.
#include <cstring>

#include "mccli/mccli_main.h"
#include "nodeutil/cu_ext.h"

namespace {

// Prints the attribute values of each resource or class on one line. The flag callback in main
// fills g_col and gives each operand descriptor a copy of the current -a list, all before the
// session opens. list_resources and list_class then choose and expand the names, query the values,
// and pass each name with its value to attribute_columns, which writes the optional columns and
// then the value. need_def names the columns that can be filled only from the attribute's
// definition, which costs a further lookup.
struct Columns {
    bool n = false, q = false, t = false, p = false, d = false, m = false;
    bool need_def() const { return q || p || d; }
};

mccli_settings g_set;
Columns g_col;
mc_sess_hndl_t g_session = nullptr;

// The columns of one attribute; `value` null prints "**NA**".  -1 when its
// definition could not be had.
int attribute_columns(mccli_line& line, const std::string& cls, bool class_attr,
                      const std::string& name, const mc_attribute_t* value) {
    // Kind 1 selects the persistent definition, another kind the dynamic one. Without a lookup def
    // stays null, so each read of pd or dd below must sit under a condition that also made the
    // lookup happen.
    int kind = 1;
    const void* def = nullptr;
    // A value carries its own data type, so -t needs the definition only when there is no value.
    if (g_col.need_def() || (g_col.t && value == nullptr)) {
        int rc = class_attr ? mccli_get_class_attr_def(g_session, cls.c_str(), name.c_str(),
                                                       g_col.q, &kind, &def)
                            : mccli_get_attr_def(g_session, cls.c_str(), name.c_str(), g_col.q,
                                                 &kind, &def);
        if (rc != 0) return -1;
    }
    // Both pointers view the same answer; only the one that matches kind may be read.
    auto* pd = static_cast<const mc_qdef_pattr_rsp_t*>(def);
    auto* dd = static_cast<const mc_qdef_dattr_rsp_t*>(def);
    if (g_col.n) line.text(name.c_str());
    if (g_col.q) line.text(kind == 1 ? pd->mc_display_name : dd->mc_display_name);
    if (g_col.t) {
        // For a resource with no Limit value, -t takes the type from the definition and the line
        // reads "QV_INT32::**NA**".
        int type = value != nullptr ? value->mc_at_dtype
                                    : (kind == 1 ? pd->mc_data_type : dd->mc_data_type);
        line.raw(mccli_get_type_name(type));
    }
    if (g_col.p) {
        char t[16];
        std::snprintf(t, sizeof t, "0x%x",
                      kind == 1 ? static_cast<unsigned>(pd->mc_properties)
                                : static_cast<unsigned>(dd->mc_properties));
        line.raw(t);
    }
    if (g_col.d) line.raw(kind == 1 ? "p" : "d");
    // The value is written straight to line.out and not through line.text, so the delimiter before
    // it must be asked for here.
    line.sep();
    if (value != nullptr) {
        mccli_format_attr_value(value, line.out);
    } else {
        std::fputs("**NA**", line.out);
    }
    return 0;
}

// The names an operand lists: its own, else the -a list it was read with.
void operand_names(const mccli_rsrc_desc& d, std::vector<std::string>* names, bool* wild) {
    // The two lists are never merged: an operand with its own names ignores -a altogether,
    // wildcard setting included.
    if (d.has_list) {
        *names = d.list;
        *wild = d.wildcard;
    } else {
        *names = d.default_list;
        *wild = d.default_wildcard;
    }
}

int list_resources(mccli_rsrc_desc& d) {
    if (mccli_desc_class(g_session, &d) != 0) return -1;
    std::vector<std::string> names, list;
    bool wild = false;
    operand_names(d, &names, &wild);
    // Without names the default depends on the operand. A handle given with -r would only repeat
    // itself, so its Name is shown instead, and for a handle that passes the test below its nodes
    // as well: 0x000d gives "a", 0x6002 gives "r2::{node}". Other operands list the handles they
    // found.
    if (names.empty()) {
        if (d.kind == MCCLI_RD_HANDLE) {
            list = {"Name"};
            if (cu_rsrc_is_fixed_1(&d.handle)) list.push_back("NodeNameList");
        } else {
            list = {"ResourceHandle"};
        }
    } else if (mccli_expand_res_attr_list(
                   g_session, d.class_name.c_str(),
                   (wild ? MCCLI_EXPAND_WILDCARDS : 0) | MCCLI_EXPAND_NO_QUANTUM, names,
                   &list) != 0) {
        return -1;
    }
    std::vector<qv_resource_handle_t> handles;
    if (mccli_desc_handles(g_session, &d, &handles) != 0) return -1;
    bool printed = false;
    int result = 0;
    for (const auto& h : handles) {
        mccli_line line(stdout);
        // The handle is already known, so this case needs no query. It holds only when
        // ResourceHandle is the sole name; beside other names it is queried like them.
        if (list.size() == 1 && list[0] == "ResourceHandle") {
            if (g_set.echo) line.text(d.operand.c_str());
            if (g_col.m) line.text(d.class_name.c_str());
            // This attribute borrows the literal and h, owning neither, so it must not be passed
            // to mccli_free.
            mc_attribute_t a{};
            a.mc_at_name = const_cast<char*>("ResourceHandle");
            a.mc_at_dtype = QV_RSRC_HANDLE_PTR;
            a.mc_at_value.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(&h);
            if (attribute_columns(line, d.class_name, false, "ResourceHandle", &a) != 0) return -1;
            line.end();
            printed = true;
            continue;
        }
        mc_attribute_t* attrs = nullptr;
        unsigned count = 0;
        // A resource whose query fails is skipped and the rest are still listed unless -k is set.
        // Nothing has been written to line yet, so no partial line appears.
        if (mccli_query_attr_rh(g_session, &h, list, &attrs, &count) != 0) {
            result = -1;
            if (g_set.stop) return -1;
            continue;
        }
        if (g_set.echo) line.text(d.operand.c_str());
        if (g_col.m) line.text(d.class_name.c_str());
        for (const auto& name : list) {
            const mc_attribute_t* v = mccli_get_attr_value_from_list(name.c_str(), attrs, count);
            // Names from the default list count as asked for. When a resource has no Limit value,
            // naming Limit prints "**NA**", while "*p" just leaves the column out.
            const bool explicit_name = names.empty() || mccli_is_name_in_list(names, name.c_str());
            if (v == nullptr && !explicit_name) continue;
            if (attribute_columns(line, d.class_name, false, name, v) != 0) {
                // The answer belongs to this pass of the loop, so the early return has to release
                // it.
                mccli_free(attrs);
                return -1;
            }
        }
        line.end();
        printed = true;
        mccli_free(attrs);
    }
    // Reached with nothing printed and no error only when there were no handles; -e then still
    // shows the operand.
    if (g_set.echo && !printed && result == 0)
        std::printf("%s%s\n", d.operand.c_str(), g_set.out_delim.c_str());
    return result;
}

int list_class(mccli_rsrc_desc& d) {
    std::vector<std::string> names, list;
    bool wild = false;
    operand_names(d, &names, &wild);
    // A class has no handle to fall back on, so without names there is no query and at most the -e
    // line.
    if (names.empty()) {
        if (g_set.echo) std::printf("%s%s\n", d.operand.c_str(), g_set.out_delim.c_str());
        return 0;
    }
    if (mccli_expand_cls_attr_list(g_session, d.class_name.c_str(),
                                   (wild ? MCCLI_EXPAND_WILDCARDS : 0) | MCCLI_EXPAND_NO_QUANTUM,
                                   names, &list) != 0)
        return -1;
    mc_attribute_t* attrs = nullptr;
    unsigned count = 0;
    if (mccli_query_attr_class(g_session, d.class_name.c_str(), list, &attrs, &count) != 0)
        return -1;
    mccli_line line(stdout);
    if (g_set.echo) line.text(d.operand.c_str());
    bool any = false;
    for (const auto& name : list) {
        const mc_attribute_t* v = mccli_get_attr_value_from_list(name.c_str(), attrs, count);
        // The same rule as for resources; names cannot be empty here, so no default case is
        // needed.
        if (v == nullptr && !mccli_is_name_in_list(names, name.c_str())) continue;
        if (attribute_columns(line, d.class_name, true, name, v) != 0) {
            mccli_free(attrs);
            return -1;
        }
        any = true;
    }
    // If each name was left out and -e is off, the class produces no line at all, not an empty
    // one.
    if (any || g_set.echo) line.end();
    mccli_free(attrs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    mccli_program_start(argv[0]);
    const mccli_program prog{"a:c:dD:ehiI:kmno:pqr:s:tvTV", 14, "DehiIk"};
    std::vector<mccli_rsrc_desc> descs;
    std::vector<std::string> default_list;
    bool default_wild = false;
    int first = mccli_read_flags(prog, argc, argv, &g_set, [&](int c, const char* arg) {
        switch (c) {
            case 'a':
                if (mccli_parse_name_list(arg, g_set.in_sep.c_str(), &default_list,
                                          &default_wild) != 0)
                    return MCCLI_FLAG_STOP;
                return MCCLI_FLAG_TAKEN;
            case 'c':
            case 'o':
            case 'r':
            case 's': {
                mccli_rsrc_desc d;
                const mccli_rd_kind kind = c == 'c'   ? MCCLI_RD_CLASS
                                           : c == 'o' ? MCCLI_RD_NODE
                                           : c == 'r' ? MCCLI_RD_HANDLE
                                                      : MCCLI_RD_SELECT;
                if (mccli_parse_operand(arg, kind, g_set.in_sep, 0, &d) != 0)
                    return MCCLI_FLAG_STOP;
                if (d.has_list) {
                    std::vector<std::string> names;
                    if (mccli_parse_name_list(d.list_text.c_str(), g_set.in_sep.c_str(), &names,
                                              &d.wildcard) != 0)
                        return MCCLI_FLAG_STOP;
                    d.list = names;
                    // A list text that yields no names counts as no list, which lets operand_names
                    // fall back to -a.
                    d.has_list = !names.empty();
                }
                d.flag = c;
                // Copied at this moment, so -a holds only for the operands after it: "-s X -a
                // Limit -s X" prints the handle for the first X and the Limit value for the
                // second.
                d.default_list = default_list;
                d.default_wildcard = default_wild;
                descs.push_back(d);
                return MCCLI_FLAG_TAKEN;
            }
            case 'd':
                g_col.d = true;
                return MCCLI_FLAG_TAKEN;
            case 'm':
                g_col.m = true;
                return MCCLI_FLAG_TAKEN;
            case 'n':
                g_col.n = true;
                return MCCLI_FLAG_TAKEN;
            case 'p':
                g_col.p = true;
                return MCCLI_FLAG_TAKEN;
            case 'q':
                g_col.q = true;
                return MCCLI_FLAG_TAKEN;
            case 't':
                g_col.t = true;
                return MCCLI_FLAG_TAKEN;
            case 'v':
                return MCCLI_FLAG_TAKEN;
            default:
                return MCCLI_FLAG_UNKNOWN;
        }
    });
    if (!mccli_flags_done(prog, first, argc, argv, g_set, !descs.empty()))
        return mccli_get_exitcode();
    if (mccli_program_phase2(g_set, &g_session) != 0) return mccli_get_exitcode();
    for (auto& d : descs) {
        mccli_set_operand(d.operand.c_str());
        int rc = d.kind == MCCLI_RD_CLASS ? list_class(d) : list_resources(d);
        // Without -k a failed operand does not keep the later ones from being listed.
        if (rc != 0 && g_set.stop) break;
    }
    return mccli_program_end(g_session);
}
