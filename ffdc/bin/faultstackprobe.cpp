// faultstackprobe: tells a script whether its shell owns an FFDC environment
// with an error stack.
#include <unistd.h>

#include <cstdio>

#include "fc_cmdutil.h"
#include "fc_internal.h"
#include "fc_msgtab.h"

namespace {
// Finds out whether the parent process, normally the shell that ran the command, owns an FFDC
// environment with an error stack, and answers through the exit code. Zero means yes; otherwise
// the code of the library's error object is returned. Wrong usage ends with 11 or 12 before the
// test is made.
constexpr int S = FC_SET_STACKPROBE;
}

int main(int argc, char** argv) {
    fc_command cmd(S);
    auto finish = [&](int code) { return cmd.finish(code); };
    if (argc > 2) {
        cmd.err(6);
        cmd.err(1);
        cmd.out(5);
        return finish(11);
    }
    bool quiet = false;
    int bad = 0;
    int c;
    while ((c = getopt(argc, argv, "hq")) != -1) {
        if (c == 'h') {
            return cmd.help();
        }
        if (c == 'q')
            quiet = true;
        else
            bad = optopt;
    }
    if (bad != 0) {
        cmd.err(7, bad);
        cmd.err(1);
        cmd.out(5);
        return finish(12);
    }
    // The error object read by fc_cmd_error_code describes this call, so it has to be fetched
    // right after it.
    if (fc_test_stack_main_1(getppid()) == 0) {
        if (!quiet) cmd.out(3);
        return finish(0);
    }
    int code = fc_cmd_error_code();
    if (!quiet) {
        if (code == FC_NO_FC_ENVIR) {
            cmd.out(4);
        } else {
            if (code == FC_ENV_CORRUPT)
                cmd.err(8);
            else
                cmd.err(9, "fc_test_stack");
            cmd.out(5);
        }
    }
    return finish(code);
}
