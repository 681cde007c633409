// actrunner: runs a resource or class action and prints every value of its
// responses.
#include <cstring>

#include "mccli/mccli_main.h"

namespace {

mccli_settings g_set;
bool g_typed = false, g_class_col = false, g_action_col = false;
mc_sess_hndl_t g_session = nullptr;

struct Context {
    const mccli_rsrc_desc* desc;
    bool printed = false;
    bool failed = false;
};

// The optional columns: once one is printed every later position is closed
// by the delimiter, on or not.
void leading_columns(const Context& c) {
    const char* d = g_set.out_delim.c_str();
    bool open = false;
    if (g_set.echo) {
        mccli_output_string(stdout, c.desc->operand.c_str());
        open = true;
    }
    if (open) std::fputs(d, stdout);
    if (g_class_col) {
        mccli_output_string(stdout, c.desc->class_name.c_str());
        open = true;
    }
    if (open) std::fputs(d, stdout);
    if (g_action_col) {
        mccli_output_string(stdout, c.desc->action.c_str());
        open = true;
    }
    if (open) std::fputs(d, stdout);
}

void value_lines(Context& c, const qv_sd_ptr_t* data, unsigned count, bool class_action,
                 void (*head)(const void*), const void* head_arg) {
    for (unsigned i = 0; i < count; ++i) {
        leading_columns(c);
        head(head_arg);
        mccli_format_sd_by_name(
            g_session, c.desc->class_name.c_str(),
            class_action ? MC_SD_USAGE_CLASS_ACTION_RESPONSE : MC_SD_USAGE_RSRC_ACTION_RESPONSE,
            c.desc->action.c_str(), g_set.out_delim.c_str(), g_typed, stdout, data[i]);
        std::fputc('\n', stdout);
        c.printed = true;
    }
}

void on_resource(mc_sess_hndl_t, mc_action_rsp_t* r, void* arg) {
    auto& c = *static_cast<Context*>(arg);
    if (r->mc_error.mc_errnum != 0) {
        doVIZRspError(r->mc_error.mc_errnum, "mc_invoke_action_bc", r->mc_error.mc_error_msg);
        c.failed = true;
    } else {
        value_lines(
            c, r->mc_data, r->mc_count, false,
            [](const void* h) {
                mccli_format_rh(static_cast<const qv_resource_handle_t*>(h), stdout);
            },
            &r->mc_rsrc_hndl);
    }
    mc_free_response_1(r);
}

void on_class(mc_sess_hndl_t, mc_class_action_rsp_2_t* r, void* arg) {
    auto& c = *static_cast<Context*>(arg);
    if (r->mc_error.mc_errnum != 0) {
        doVIZRspError(r->mc_error.mc_errnum, "mc_invoke_class_action_bc", r->mc_error.mc_error_msg);
        c.failed = true;
    }
    value_lines(
        c, r->mc_data, r->mc_count, true,
        [](const void* n) { mccli_output_string(stdout, static_cast<const char*>(n)); },
        r->mc_node_name ? r->mc_node_name : "");
    mc_free_response_1(r);
}

int run(mccli_rsrc_desc& o) {
    const bool class_action = o.kind == MCCLI_RD_CLASS;
    if (mccli_desc_class(g_session, &o) != 0) return -1;
    // The action must be one of the class's; -t only leaves its input's
    // definition unused.
    const mc_action_t* def = nullptr;
    int rc = class_action ? mccli_get_class_action_def(g_session, o.class_name.c_str(),
                                                       o.action.c_str(), false, &def)
                          : mccli_get_resource_action_def(g_session, o.class_name.c_str(),
                                                          o.action.c_str(), false, &def);
    if (rc != 0) return -1;
    qv_sd_ptr_t input = nullptr;
    if (!o.list.empty() && mccli_build_sd(g_session, o.class_name.c_str(),
                                          class_action ? MC_SD_USAGE_CLASS_ACTION_INPUT
                                                       : MC_SD_USAGE_RSRC_ACTION_INPUT,
                                          o.action.c_str(), g_typed, o.list, &input) != 0)
        return -1;
    // The response's definition is fetched now: the responses are printed
    // inside the action's callback, where no other command should wait.
    if (!g_typed) {
        const mc_qdef_sd_rsp_t* out_def = nullptr;
        mccli_get_sd_def(
            g_session, o.class_name.c_str(),
            class_action ? MC_SD_USAGE_CLASS_ACTION_RESPONSE : MC_SD_USAGE_RSRC_ACTION_RESPONSE,
            false, o.action.c_str(), &out_def);
    }
    Context c{&o};
    int result = 0;
    if (class_action) {
        if (mccli_invoke_class_action(g_session, o.class_name.c_str(), o.action.c_str(), o.nodes,
                                      input, on_class, &c) != 0)
            result = -1;
    } else {
        std::vector<qv_resource_handle_t> handles;
        if (mccli_desc_handles(g_session, &o, &handles) != 0) {
            mccli_free_sd_value(input);
            return -1;
        }
        for (const auto& h : handles) {
            if (mccli_invoke_action(g_session, &h, o.action.c_str(), input, on_resource, &c) != 0 ||
                c.failed) {
                result = -1;
                if (g_set.stop) break;
            }
        }
    }
    mccli_free_sd_value(input);
    if (c.failed) result = -1;
    if (g_set.echo && !c.printed && result == 0)
        std::printf("%s%s\n", o.operand.c_str(), g_set.out_delim.c_str());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    mccli_program_start(argv[0]);
    const mccli_program prog{"bc:D:ehiI:kno:r:s:tTV", 18, "DehiIk"};
    std::vector<mccli_rsrc_desc> descs;
    int first = mccli_read_flags(prog, argc, argv, &g_set, [&](int c, const char* arg) {
        switch (c) {
            case 'b':
                g_action_col = true;
                return MCCLI_FLAG_TAKEN;
            case 'n':
                g_class_col = true;
                return MCCLI_FLAG_TAKEN;
            case 't':
                g_typed = true;
                return MCCLI_FLAG_TAKEN;
            case 'c':
            case 'o':
            case 'r':
            case 's':
                break;
            default:
                return MCCLI_FLAG_UNKNOWN;
        }
        mccli_rsrc_desc o;
        const mccli_rd_kind kind = c == 'c'   ? MCCLI_RD_CLASS
                                   : c == 'o' ? MCCLI_RD_NODE
                                   : c == 'r' ? MCCLI_RD_HANDLE
                                              : MCCLI_RD_SELECT;
        // -c carries the node names, every form then the action name.
        const int extra = c == 'c' ? 2 : 1;
        if (mccli_parse_operand(arg, kind, g_set.in_sep, extra, &o) != 0) return MCCLI_FLAG_STOP;
        std::string node_text = c == 'c' ? o.nodes[0] : "";
        o.action = o.nodes.back();
        o.nodes.clear();
        if (o.action.empty()) {
            // This operand is dropped; the others still run.
            mccli_noactionname_error();
            return MCCLI_FLAG_TAKEN;
        }
        if (c == 'c' && mccli_parse_nodename_list(node_text.c_str(), &o.nodes) != 0)
            return MCCLI_FLAG_STOP;
        if (o.has_list && mccli_parse_name_value_list(o.list_text.c_str(), g_set.in_sep.c_str(),
                                                      &o.list, nullptr) != 0)
            return MCCLI_FLAG_STOP;
        o.flag = c;
        descs.push_back(o);
        return MCCLI_FLAG_TAKEN;
    });
    if (!mccli_flags_done(prog, first, argc, argv, g_set, !descs.empty()))
        return mccli_get_exitcode();
    if (mccli_program_phase2(g_set, &g_session) != 0) return mccli_get_exitcode();
    for (auto& o : descs) {
        mccli_set_operand(o.operand.c_str());
        if (run(o) != 0 && g_set.stop) break;
    }
    return mccli_program_end(g_session);
}
