// resremover: undefines the resources an operand selects, in one command group.
#include "mccli/mccli_main.h"

namespace {

// Undefines the resources each operand selects and prints the handles of those that went. main
// collects descriptors from -o, -r and -s, opens the session and calls remove for each in turn.
// remove resolves an operand to handles and gives them all to one library call, which reports the
// outcome of each handle separately.
mccli_settings g_set;
mc_sess_hndl_t g_session = nullptr;

int remove(mccli_rsrc_desc& o) {
    qv_sd_ptr_t args = nullptr;
    // The class name is looked up here only because building command arguments needs it.
    if (!o.list.empty()) {
        if (mccli_desc_class(g_session, &o) != 0) return -1;
        if (mccli_build_sd_value(g_session, o.class_name.c_str(), MC_SD_USAGE_UNDEFINE_ARG, nullptr,
                                 o.list, &args) != 0)
            return -1;
    }
    std::vector<qv_resource_handle_t> handles;
    int result = 0;
    bool printed = false;
    if (mccli_desc_handles(g_session, &o, &handles) != 0) {
        result = -1;
    } else {
        std::vector<bool> undefined;
        // An error does not end the work, since part of the group may be gone already. As one call
        // covers all handles, -k takes effect only between operands.
        if (mccli_undefine_resources(g_session, handles, args, &undefined) != 0) result = -1;
        for (size_t i = 0; i < handles.size(); ++i) {
            // Relies on undefined having one entry per handle in the same order. With handles 7, 8
            // and 9 and 8 refused, 7 and 9 are printed and the result is -1.
            if (!undefined[i]) continue;
            if (g_set.echo) std::printf("%s%s", o.operand.c_str(), g_set.out_delim.c_str());
            mccli_format_rh(&handles[i], stdout);
            std::fputc('\n', stdout);
            printed = true;
        }
    }
    mccli_free_sd_value(args);
    if (g_set.echo && !printed && result == 0)
        std::printf("%s%s\n", o.operand.c_str(), g_set.out_delim.c_str());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    mccli_program_start(argv[0]);
    const mccli_program prog{"D:ehiI:ko:r:s:TV", 17, "DehiIk"};
    std::vector<mccli_rsrc_desc> descs;
    int first = mccli_read_flags(prog, argc, argv, &g_set, [&](int c, const char* arg) {
        if (c != 'o' && c != 'r' && c != 's') return MCCLI_FLAG_UNKNOWN;
        mccli_rsrc_desc o;
        const mccli_rd_kind kind = c == 'o'   ? MCCLI_RD_NODE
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
        // remove must stay left of the &&, or operands would be processed only under -k.
        if (remove(o) != 0 && g_set.stop) break;
    }
    return mccli_program_end(g_session);
}
