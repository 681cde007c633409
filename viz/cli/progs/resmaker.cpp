// resmaker: defines one resource per operand and prints its handle.
#include "mccli/mccli_main.h"

namespace {

struct Operand {
    std::string text, class_name;
    std::vector<std::string> pairs, options;
};

}  // namespace

int main(int argc, char** argv) {
    mccli_program_start(argv[0]);
    mccli_settings set;
    bool class_col = false;
    const mccli_program prog{"D:ehI:kmTV", 15, "DehIk"};
    int first = mccli_read_flags(prog, argc, argv, &set, [&](int c, const char*) {
        if (c != 'm') return MCCLI_FLAG_UNKNOWN;
        class_col = true;
        return MCCLI_FLAG_TAKEN;
    });
    // The operands are the arguments after the flags; the first that does
    // not parse ends the reading, those before it are still defined.
    std::vector<Operand> ops;
    for (int i = first; i < argc; ++i) {
        Operand o;
        o.text = argv[i];
        const size_t at = o.text.find(set.in_sep);
        o.class_name = o.text.substr(0, at);
        if (o.class_name.empty()) {
            mccli_operand_error(argv[i]);
            break;
        }
        if (at != std::string::npos &&
            mccli_parse_name_value_list(o.text.c_str() + at + set.in_sep.size(), set.in_sep.c_str(),
                                        &o.pairs, &o.options) != 0)
            break;
        ops.push_back(o);
    }
    // Unlike the other programs, resmaker ends a usage request (-h, a flag
    // error or no operand at all) with exit code 3.
    if (set.help || (ops.empty() && first >= argc)) {
        mccli_usage(prog.usage_set);
        mccli_set_exitcode(3);
        return mccli_get_exitcode();
    }
    if (ops.empty()) return mccli_get_exitcode();
    mc_sess_hndl_t s = nullptr;
    if (mccli_program_phase2(set, &s) != 0) return mccli_get_exitcode();
    for (auto& o : ops) {
        mccli_set_operand(o.text.c_str());
        mc_attribute_t* attrs = nullptr;
        unsigned n = 0;
        qv_sd_ptr_t args = nullptr;
        qv_resource_handle_t h{};
        bool ok = mccli_build_res_attr_values(s, o.class_name.c_str(), o.pairs, &attrs, &n) == 0;
        if (ok && !o.options.empty())
            ok = mccli_build_sd_value(s, o.class_name.c_str(), MC_SD_USAGE_DEFINE_ARG, nullptr,
                                      o.options, &args) == 0;
        if (ok) ok = mccli_define_resource(s, o.class_name.c_str(), attrs, n, args, &h) == 0;
        if (ok) {
            mccli_line line(stdout);
            if (set.echo) line.text(o.text.c_str());
            if (class_col) line.text(o.class_name.c_str());
            line.sep();
            mccli_format_rh(&h, stdout);
            line.end();
        }
        mccli_free_value_list(attrs, n);
        mccli_free_sd_value(args);
        if (!ok && set.stop) break;
    }
    return mccli_program_end(s);
}
