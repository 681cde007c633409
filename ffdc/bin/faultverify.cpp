// faultverify: tests whether the FFDC directories can hold error stacks and
// dump files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fc_cmdutil.h"
#include "fc_internal.h"
#include "fc_msgtab.h"

namespace {
// Tries the dump directory and then the stack directory with fc_determine_max_fsize, and turns
// each result into a message and an exit status taken from one table row. Both directories are
// examined even if the first has a problem, but an unclassified failure ends the run at once with
// 41 or 99. Setting FFDCSDISABLE is reported last.
constexpr int S = FC_SET_VERIFY;
}

int main(int argc, char** argv) {
    fc_command cmd(S);
    auto finish = [&](int code) { return cmd.finish(code); };
    bool quiet = false;
    int c;
    while ((c = getopt(argc, argv, "hq")) != -1) {
        if (c == 'h') {
            return cmd.help();
        }
        if (c == 'q') {
            quiet = true;
            continue;
        }
        cmd.err(12, optopt);
        return finish(12);
    }
    int status = 0;
    // Each finding overwrites the status of the one before, while the messages add up. With a
    // missing dump directory (32) and a full stack directory (40), both are printed and the exit
    // code is 40.
    auto say = [&](int st, int msg, const char* dir, int size = 0) {
        status = st;
        if (!quiet) cmd.out(msg, dir, size);
    };
    struct check {
        const char* dir;
        int request, minimum;
        int nospace_status, nospace_msg, missing_status, missing_msg, perm_status, perm_msg;
        const char* routine;
    };
    const check checks[] = {
        {FC_DUMP_DIR, 1024, 1024, 40, 9, 32, 8, 24, 7, "fc_test_dump_directory"},
        {FC_STACK_DIR, FC_STACK_REQ, FC_STACK_MIN, 40, 6, 19, 5, 20, 4, "fc_test_stack_directory"},
    };
    for (const check& k : checks) {
        std::string probe = std::string(k.dir) + "/.";
        int size = 0;
        int rc = fc_determine_max_fsize(cmd.dbg, probe.c_str(), k.request, k.minimum, &size);
        switch (rc) {
            case FFDC_SUCCESS:
                break;
            case FFDC_NO_SPACE:
                say(k.nospace_status, k.nospace_msg, k.dir, k.minimum);
                break;
            case FFDC_DIR_MISSING:
            case FFDC_STALE:
                say(k.missing_status, k.missing_msg, k.dir);
                break;
            case FFDC_DIR_PERM:
                say(k.perm_status, k.perm_msg, k.dir);
                break;
            case FFDC_FAILURE:
                cmd.err(14, k.dir);
                return finish(41);
            default:
                cmd.err(13, k.routine, rc);
                return finish(99);
        }
    }
    // The variable's presence counts, not its value, and 42 replaces whatever status the
    // directories gave.
    if (getenv("FFDCSDISABLE") != nullptr) say(42, 3, "");
    if (!quiet) cmd.out(status != 0 ? 10 : 11);
    return finish(status);
}
