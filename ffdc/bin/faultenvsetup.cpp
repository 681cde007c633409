// faultenvsetup: computes the FFDC environment for the calling shell and
// prints it as NAME=value lines for the script to take over.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fc_cmdutil.h"
#include "fc_internal.h"
#include "fc_msgtab.h"

namespace {
constexpr int S = FC_SET_ENVSETUP;
}

// Options are checked strictly left to right: the first bad or repeated one ends the run with its
// own message, and -h returns help at once. Only a clean command line reaches fc_init_main_1,
// whose failure code picks the message and becomes the exit status.
int main(int argc, char** argv) {
    fc_command cmd(S);
    auto finish = [&](int code) { return cmd.finish(code); };
    // The specific message must be issued before this call, because message 1 follows it here for
    // each of the usage errors.
    auto usage_exit = [&](int code) {
        cmd.err(1);
        return finish(code);
    };
    bool l = false, n = false, p = false, s = false, t = false;
    int option = 0;
    long pid = 0;
    std::string name;
    int c;
    while ((c = getopt(argc, argv, "hln:p:s:t:")) != -1) {
        switch (c) {
            case 'h':
                return cmd.help();
            case 'l':
                if (l) {
                    cmd.err(5, 'l');
                    return usage_exit(26);
                }
                l = true;
                break;
            case 'n':
                if (n) {
                    cmd.err(5, 'n');
                    return usage_exit(26);
                }
                n = true;
                pid = strtol(optarg, nullptr, 10);
                break;
            case 'p':
                if (p) {
                    cmd.err(17, "faultenvsetup:main()");
                    return finish(99);
                }
                p = true;
                name = fc_bounded(optarg, 4095);
                break;
            case 's':
            case 't': {
                // Both letters share one path; the reference selects which flag catches the
                // repeat, so "-s c -t c" is no duplicate but "-s c -s i" ends with 26.
                bool& seen = c == 's' ? s : t;
                if (seen) {
                    cmd.err(5, c);
                    return usage_exit(26);
                }
                seen = true;
                // Only the first letter counts, so "create" and "c" are equal. An empty value
                // fails too, since its first character is the terminator.
                if (optarg[0] != 'c' && optarg[0] != 'i') {
                    cmd.err(6, c, optarg[0]);
                    return usage_exit(12);
                }
                if (c == 's') option = optarg[0] == 'c' ? FC_STACK_CREATE : FC_STACK_INHERIT;
                break;
            }
            default:
                cmd.err(6, optopt, '\0');
                return usage_exit(12);
        }
    }
    // Tested after the loop, so a malformed -t value has already ended with 12, and a later -h
    // still gives help.
    if (t) return usage_exit(11);
    // Without -n the environment is computed for the calling shell.
    pid_t target = pid != 0 ? static_cast<pid_t>(pid) : getppid();
    // An empty -p value is passed as null, just as if -p had been left out.
    int rc = fc_init_main_1(option, name.empty() ? nullptr : name.c_str(), target, 1);
    // Both 0 and 1 are successful results and become the exit status without a message; any other
    // value has its reason fetched through fc_cmd_error_code.
    if (rc == 0 || rc == 1) return finish(rc);
    int code = fc_cmd_error_code();
    switch (code) {
        case FC_ENV_EXIST:
            cmd.err(11);
            break;
        case FC_NO_FC_ENVIR:
            cmd.err(10);
            break;
        case FC_ENV_FAILED:
            cmd.err(14);
            break;
        case FC_ENV_CORRUPT:
            cmd.err(12);
            break;
        case FC_NO_MEMORY:
            cmd.err(13);
            break;
        case FC_STACK_DIR_ACCESS:
            cmd.err(16, FC_STACK_DIR);
            break;
        case FC_STACK_EXISTS:
            cmd.err(15, FC_STACK_DIR);
            break;
        case FC_STACK_DISABLED:
            cmd.err(18);
            break;
        default:
            cmd.err(17, "fc_init_stack");
            break;
    }
    // Message 4 follows whichever error was chosen above, and the exit status stays the library's
    // code.
    cmd.out(4);
    return finish(code);
}
