// faultidprint: shows an FFDC error identifier in message 2615-000.
#include <unistd.h>

#include <cstdio>

#include "fc_cmdutil.h"
#include "fc_internal.h"
#include "fc_msgtab.h"

namespace {
constexpr int S = FC_SET_IDPRINT;
}

// Bad options are collected rather than ending the loop, so each gets message 4 before the usage
// text and exit 12. A -h met on the way still returns help immediately.
int main(int argc, char** argv) {
    fc_command cmd(S);
    auto finish = [&](int code) { return cmd.finish(code); };
    if (argc < 2) {
        cmd.err(3);
        cmd.err(1);
        return finish(10);
    }
    bool quiet = false, bad = false;
    int c;
    while ((c = getopt(argc, argv, "hq")) != -1) {
        if (c == 'h') {
            return cmd.help();
        }
        if (c == 'q') {
            quiet = true;
        } else {
            cmd.err(4, optopt);
            bad = true;
        }
    }
    if (bad) {
        cmd.err(1);
        return finish(12);
    }
    // Stays null when only options were given, as in "faultidprint -q".
    const char* fid = optind < argc ? argv[optind] : nullptr;
    if (fc_display_fid_1(fid) == 0) return finish(0);
    int code = fc_cmd_error_code();
    // -q silences just these messages; option errors are still reported and the exit status is
    // unchanged.
    if (!quiet) {
        if (code == FC_EID_INV)
            cmd.err(5);
        else
            cmd.err(6, "fc_display_fid");
    }
    return finish(code);
}
