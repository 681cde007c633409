// reschanger: sets persistent attributes of resources or of a class.
#include "mccli/mccli_main.h"

namespace {

// Applies name and value pairs to resources, or to a class itself, one operand at a time. The flag
// callback in main turns each -c, -o, -r or -s into a descriptor before any session exists; once
// phase 2 has opened g_session, main works through the descriptors in the order given.
// change_class sends one command for the class, change_resources one for each handle the operand
// resolves to. Both read the shared settings and session, so neither can run before main has
// filled them.
mccli_settings g_set;
mc_sess_hndl_t g_session = nullptr;

int change_class(mccli_rsrc_desc& o) {
    mc_attribute_t* attrs = nullptr;
    unsigned n = 0;
    if (mccli_build_cls_attr_values(g_session, o.class_name.c_str(), o.list, &attrs, &n) != 0)
        return -1;
    unsigned set = 0;
    int rc = mccli_set_cls_attrs(g_session, o.class_name.c_str(), attrs, n, &set);
    // Freed before rc is tested, so the failing path releases the list too.
    mccli_free_value_list(attrs, n);
    if (rc != 0) return -1;
    mccli_output_string(stdout, o.class_name.c_str());
    std::fputc('\n', stdout);
    return 0;
}

int change_resources(mccli_rsrc_desc& o) {
    // Has to come first: building the values below takes o.class_name.
    if (mccli_desc_class(g_session, &o) != 0) return -1;
    mc_attribute_t* attrs = nullptr;
    unsigned n = 0;
    // Built once and reused for each handle, so the list must outlive the loop.
    if (mccli_build_res_attr_values(g_session, o.class_name.c_str(), o.list, &attrs, &n) != 0)
        return -1;
    std::vector<qv_resource_handle_t> handles;
    int result = 0;
    bool printed = false;
    if (mccli_desc_handles(g_session, &o, &handles) != 0) {
        result = -1;
    } else {
        for (const auto& h : handles) {
            unsigned set = 0;
            if (mccli_set_res_attrs(g_session, &h, attrs, n, &set) != 0) {
                result = -1;
                // Leaves by break, not return, so that attrs is still freed below.
                if (g_set.stop) break;
                continue;
            }
            if (g_set.echo) std::printf("%s%s", o.operand.c_str(), g_set.out_delim.c_str());
            mccli_format_rh(&h, stdout);
            std::fputc('\n', stdout);
            printed = true;
        }
    }
    mccli_free_value_list(attrs, n);
    // With -e, an operand that matched nothing still gets a line, such as "Test.B::Name=='zz'::";
    // after a failure it gets none.
    if (g_set.echo && !printed && result == 0)
        std::printf("%s%s\n", o.operand.c_str(), g_set.out_delim.c_str());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    mccli_program_start(argv[0]);
    const mccli_program prog{"c:D:ehiI:ko:r:s:TV", 16, "DehiIk"};
    std::vector<mccli_rsrc_desc> descs;
    int first = mccli_read_flags(prog, argc, argv, &g_set, [&](int c, const char* arg) {
        if (c != 'c' && c != 'o' && c != 'r' && c != 's') return MCCLI_FLAG_UNKNOWN;
        mccli_rsrc_desc o;
        const mccli_rd_kind kind = c == 'c'   ? MCCLI_RD_CLASS
                                   : c == 'o' ? MCCLI_RD_NODE
                                   : c == 'r' ? MCCLI_RD_HANDLE
                                              : MCCLI_RD_SELECT;
        if (mccli_parse_operand(arg, kind, g_set.in_sep, 0, &o) != 0) return MCCLI_FLAG_STOP;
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
        if (o.list.empty()) continue;  // nothing to change
        int rc = o.kind == MCCLI_RD_CLASS ? change_class(o) : change_resources(o);
        if (rc != 0 && g_set.stop) break;
    }
    return mccli_program_end(g_session);
}
