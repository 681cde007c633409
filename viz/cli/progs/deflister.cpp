// deflister: definitions of classes, attributes, actions, structured data
// and command arguments from the hub's class-definition database.
#include <cstring>

#include "mccli/mccli_main.h"

namespace {

const char* const kArgUsages[] = {"define", "undefine", "online", "offline", "reset"};

mccli_settings g_set;
bool g_pd = false, g_q = false;
mc_sess_hndl_t g_session = nullptr;

const char* d() { return g_set.out_delim.c_str(); }

void echo_class(const mccli_rsrc_desc& o) {
    if (!g_set.echo) return;
    mccli_output_string(stdout, o.class_name.c_str());
    std::fputs(d(), stdout);
}

int attribute_lines(const mccli_rsrc_desc& o, bool class_attrs) {
    std::vector<std::string> names;
    if (class_attrs
            ? mccli_expand_cls_attr_list(g_session, o.class_name.c_str(),
                                         o.wildcard ? MCCLI_EXPAND_WILDCARDS : 0, o.list, &names)
            : mccli_expand_res_attr_list(g_session, o.class_name.c_str(),
                                         o.wildcard ? MCCLI_EXPAND_WILDCARDS : 0, o.list, &names))
        return -1;
    for (const auto& n : names) {
        int kind = 1;
        const void* def = nullptr;
        int rc = class_attrs ? mccli_get_class_attr_def(g_session, o.class_name.c_str(), n.c_str(),
                                                        g_q, &kind, &def)
                             : mccli_get_attr_def(g_session, o.class_name.c_str(), n.c_str(), g_q,
                                                  &kind, &def);
        if (rc != 0) return -1;
        echo_class(o);
        if (kind == 1) {
            mccli_print_attr_defs_p(static_cast<const mc_qdef_pattr_rsp_t*>(def), d(), g_pd,
                                    stdout);
        } else {
            mccli_print_attr_defs_d(static_cast<const mc_qdef_dattr_rsp_t*>(def), d(), g_pd,
                                    stdout);
        }
        std::fputc('\n', stdout);
    }
    return 0;
}

void element_line(const mccli_rsrc_desc& o, const char* owner, const mc_sd_element_t& e,
                  bool texts) {
    mccli_line line(stdout);
    if (g_set.echo) line.text(o.class_name.c_str());
    line.text(owner);
    line.text(e.mc_element_name ? e.mc_element_name : "");
    line.raw(mccli_get_type_name(e.mc_element_data_type));
    if (texts) {
        line.text(e.mc_display_name ? e.mc_display_name : "");
        line.text(e.mc_description ? e.mc_description : "");
    }
    char index[16];
    std::snprintf(index, sizeof index, "%d", static_cast<int>(e.mc_element_index));
    line.raw(index);
    line.end();
}

int sd_attribute_lines(const mccli_rsrc_desc& o, bool class_attrs) {
    if (o.list.empty()) return mccli_attr_missing();
    for (const auto& n : o.list) {
        int kind = 1;
        const void* def = nullptr;
        int rc = class_attrs ? mccli_get_class_attr_def(g_session, o.class_name.c_str(), n.c_str(),
                                                        false, &kind, &def)
                             : mccli_get_attr_def(g_session, o.class_name.c_str(), n.c_str(), false,
                                                  &kind, &def);
        if (rc != 0) return -1;
        const int usage = class_attrs ? (kind == 1 ? 0 : 2) : (kind == 1 ? 1 : 3);
        const mc_qdef_sd_rsp_t* sd = nullptr;
        rc = mccli_get_sd_def(g_session, o.class_name.c_str(), usage, g_q, n.c_str(), &sd);
        if (rc < 0) return -1;
        if (rc > 0) continue;  // not structured data
        for (unsigned i = 0; i < sd->mc_element_count; ++i)
            element_line(o, n.c_str(), sd->mc_sd_elements[i], true);
    }
    return 0;
}

int sd_action_lines(const mccli_rsrc_desc& o, int usage) {
    if (o.list.empty()) return mccli_attr_missing();
    const bool class_action =
        usage == MC_SD_USAGE_CLASS_ACTION_INPUT || usage == MC_SD_USAGE_CLASS_ACTION_RESPONSE;
    for (const auto& n : o.list) {
        // An action the class does not define (of this kind) is message 45;
        // one it defines without this structured data has no lines.
        const mc_action_t* action = nullptr;
        int rc = class_action ? mccli_get_class_action_def(g_session, o.class_name.c_str(),
                                                           n.c_str(), false, &action)
                              : mccli_get_resource_action_def(g_session, o.class_name.c_str(),
                                                              n.c_str(), false, &action);
        if (rc != 0) return -1;
        const mc_qdef_sd_rsp_t* sd = nullptr;
        rc = mccli_get_sd_def(g_session, o.class_name.c_str(), usage, g_q, n.c_str(), &sd);
        if (rc < 0) return -1;
        if (rc > 0) continue;
        for (unsigned i = 0; i < sd->mc_element_count; ++i)
            element_line(o, n.c_str(), sd->mc_sd_elements[i], true);
    }
    return 0;
}

int argument_lines(const mccli_rsrc_desc& o) {
    bool selected[5] = {};
    int result = 0;
    if (o.list.empty()) {
        for (bool& b : selected) b = true;
    }
    for (const auto& n : o.list) {
        bool known = false;
        for (int i = 0; i < 5; ++i)
            if (n == kArgUsages[i]) selected[i] = known = true;
        if (!known) {
            mccli_inv_arg_name(n.c_str(), o.class_name.c_str());
            result = -1;
        }
    }
    for (int i = 0; i < 5; ++i) {
        if (!selected[i]) continue;
        const mc_qdef_sd_rsp_t* sd = nullptr;
        int rc = mccli_get_sd_def(g_session, o.class_name.c_str(), MC_SD_USAGE_DEFINE_ARG + i,
                                  false, nullptr, &sd);
        if (rc < 0) return -1;
        if (rc > 0) continue;  // no arguments of this command
        for (unsigned j = 0; j < sd->mc_element_count; ++j)
            element_line(o, kArgUsages[i], sd->mc_sd_elements[j], false);
    }
    return result;
}

int process(const mccli_rsrc_desc& o) {
    switch (o.flag) {
        case 'c':
            if (!o.list.empty()) return attribute_lines(o, true);
            if (o.class_name == "*")
                return mccli_print_all_class_defs_all(g_session, d(), stdout, g_q);
            if (mccli_print_class_defs_all(g_session, o.class_name.c_str(), d(), stdout, g_q) != 0)
                return -1;
            std::fputc('\n', stdout);
            return 0;
        case 'r':
            if (!o.list.empty()) return attribute_lines(o, false);
            if (mccli_print_rsrc_attr_defs_all(g_session, o.class_name.c_str(), d(), g_set.echo,
                                               g_pd, g_q, stdout) != 0)
                return -1;
            std::fputc('\n', stdout);
            return 0;
        case 's':
            return sd_attribute_lines(o, false);
        case 'S':
            return sd_attribute_lines(o, true);
        case 'x':
            return sd_action_lines(o, MC_SD_USAGE_RSRC_ACTION_INPUT);
        case 'y':
            return sd_action_lines(o, MC_SD_USAGE_RSRC_ACTION_RESPONSE);
        case 'X':
            return sd_action_lines(o, MC_SD_USAGE_CLASS_ACTION_INPUT);
        case 'Y':
            return sd_action_lines(o, MC_SD_USAGE_CLASS_ACTION_RESPONSE);
        case 'a':
            return mccli_print_resource_actions(g_session, o.class_name.c_str(), o.list, g_set.echo,
                                                d(), g_q, stdout);
        case 'A':
            return mccli_print_class_actions(g_session, o.class_name.c_str(), o.list, g_set.echo,
                                             d(), g_q, stdout);
        default:
            return argument_lines(o);
    }
}

}  // namespace

int main(int argc, char** argv) {
    mccli_program_start(argv[0]);
    const mccli_program prog{"a:A:c:dD:ehI:ko:qr:s:S:x:X:y:Y:", 23, "DehIk"};
    std::vector<mccli_rsrc_desc> descs;
    int first = mccli_read_flags(prog, argc, argv, &g_set, [&](int c, const char* arg) {
        if (c == 'd') {
            g_pd = true;
            return MCCLI_FLAG_TAKEN;
        }
        if (c == 'q') {
            g_q = true;
            return MCCLI_FLAG_TAKEN;
        }
        if (std::strchr("aAcorsSxXyY", c) == nullptr) return MCCLI_FLAG_UNKNOWN;
        mccli_rsrc_desc o;
        if (mccli_parse_operand(arg, MCCLI_RD_CLASS, g_set.in_sep, 0, &o) != 0)
            return MCCLI_FLAG_STOP;
        o.operand = o.class_name;
        if (o.has_list && mccli_parse_name_list(o.list_text.c_str(), g_set.in_sep.c_str(), &o.list,
                                                &o.wildcard) != 0)
            return MCCLI_FLAG_STOP;
        o.flag = c;
        descs.push_back(o);
        return MCCLI_FLAG_TAKEN;
    });
    if (!mccli_flags_done(prog, first, argc, argv, g_set, !descs.empty()))
        return mccli_get_exitcode();
    if (mccli_program_phase2(g_set, &g_session) != 0) return mccli_get_exitcode();
    for (const auto& o : descs) {
        mccli_set_operand(o.operand.c_str());
        if (process(o) != 0 && g_set.stop) break;
    }
    return mccli_program_end(g_session);
}
