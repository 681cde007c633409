// The flag loop of the programs.
#include "mccli/mccli_main.h"

#include <unistd.h>

#include <cstring>

// Scans the command line and decides whether the program may go on. The loop settles the shared
// flags listed in p.common itself and gives the rest to the program's handler; a bad flag is
// reported and only raises s->help, so later flags are still scanned. The returned index of the
// first operand, or argc after a handler's stop, can serve as first in mccli_flags_done, where a
// leftover operand is reported ahead of the usage text.
int mccli_read_flags(const mccli_program& p, int argc, char** argv, mccli_settings* s,
                     const std::function<mccli_flag_result(int, const char*)>& handler) {
    // getopt stays silent, so mccli_flag_error gives the only message.
    opterr = 0;
    optind = 1;
    int c;
    // A leading '+' keeps GNU getopt from moving operands in front of flags.
    const std::string opts = std::string("+:") + p.optstring;
    while ((c = getopt(argc, argv, opts.c_str())) != -1) {
        // The ':' in the option string makes a missing argument come back as ':'.
        if (c == '?' || c == ':') {
            mccli_flag_error((std::string("-") + static_cast<char>(optopt)).c_str());
            s->help = true;
            continue;
        }
        const bool common = std::strchr(p.common, c) != nullptr;
        if (common) {
            switch (c) {
                case 'D':
                    s->out_delim = optarg;
                    continue;
                case 'I':
                    s->in_sep = optarg;
                    continue;
                case 'e':
                    s->echo = true;
                    continue;
                case 'h':
                    s->help = true;
                    continue;
                case 'i':
                    s->suppress = true;
                    continue;
                case 'k':
                    s->stop = true;
                    continue;
                default:
                    break;
            }
        }
        mccli_flag_result r = handler(c, optarg);
        if (r == MCCLI_FLAG_STOP) return argc;
        if (r == MCCLI_FLAG_UNKNOWN) {
            mccli_flag_error((std::string("-") + static_cast<char>(c)).c_str());
            s->help = true;
        }
    }
    return optind;
}

bool mccli_flags_done(const mccli_program& p, int first, int argc, char** argv,
                      const mccli_settings& s, bool have_operands) {
    if (first < argc) {
        mccli_operand_error(argv[first]);
        return false;
    }
    if (s.help || !have_operands) {
        mccli_usage(p.usage_set);
        return false;
    }
    return true;
}
