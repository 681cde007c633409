// cfgreloader: asks the resource manager of each named class to reread its
// configuration.  Prints nothing on success.
#include "mccli/mccli_main.h"

int main(int argc, char** argv) {
    mccli_program_start(argv[0]);
    mccli_settings set;
    std::vector<std::string> classes;
    const mccli_program prog{"c:D:ehI:kTV", 22, "DehIk"};
    int first = mccli_read_flags(prog, argc, argv, &set, [&](int c, const char* arg) {
        if (c != 'c') return MCCLI_FLAG_UNKNOWN;
        // The whole argument is the class name: no separator is looked for.
        classes.push_back(arg);
        return MCCLI_FLAG_TAKEN;
    });
    if (!mccli_flags_done(prog, first, argc, argv, set, !classes.empty()))
        return mccli_get_exitcode();
    mc_sess_hndl_t s = nullptr;
    if (mccli_program_phase2(set, &s) != 0) return mccli_get_exitcode();
    for (const auto& c : classes) {
        mccli_set_operand(c.c_str());
        if (mccli_refresh(s, c.c_str()) != 0 && set.stop) break;
    }
    return mccli_program_end(s);
}
