// faultidexplain: tells where and when FFDC error identifiers were made and
// where their incident reports lie.
#include <cstddef>
#define SYSLOG_NAMES
#include <arpa/inet.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fc_cmdutil.h"
#include "fc_internal.h"
#include "fc_msgtab.h"

namespace {

constexpr int S = FC_SET_IDEXPLAIN;

// Index of the first entry of the platform's name table with this value.
int fc_syslog_name_lookup(int code, int which) {
    // SYSLOG_NAMES has to be defined before syslog.h is included, or these two tables are not
    // declared. Both end with an entry whose name is null.
    const CODE* table = which == 1 ? prioritynames : facilitynames;
    for (int k = 0; table[k].c_name != nullptr; ++k)
        if (table[k].c_val == code) return k;
    return -1;
}

std::string syslog_name(int code, int which) {
    int k = fc_syslog_name_lookup(code, which);
    if (k < 0) return std::to_string(code);  // a facility without a name
    return (which == 1 ? prioritynames : facilitynames)[k].c_name;
}

}  // namespace

// Explains the identifiers of one list argument in turn. A bad identifier is reported and skipped
// so that the rest are still explained, while a parameter error from the decoder ends the whole
// run with 99.
int main(int argc, char** argv) {
    static const char* me = "faultidexplain";
    fc_command cmd(S);
    auto finish = [&](int code) { return cmd.finish(code); };
    auto no_argument = [&] {
        cmd.err(19);
        cmd.out(1);
        return finish(10);
    };
    if (argc < 2) return no_argument();
    // One getopt call is enough because -h is the only option; -1 means there was no option and
    // optind marks the operand.
    int c = getopt(argc, argv, "h");
    if (c == 'h') {
        return cmd.help();
    }
    if (c != -1) {
        cmd.err(18, optopt);
        return finish(12);
    }
    // Reached with arguments but no operand, as in "faultidexplain --".
    if (optind >= argc) return no_argument();
    // Only this one argument is read; further operands are ignored.
    std::string list = argv[optind];
    fc_note(cmd.dbg, me, "identifier list %s", list.c_str());
    std::string tz;
    const char* tzv = getenv("TZ");
    // Stays empty when TZ is unset or empty, so the messages that take it get an empty string; TZ
    // set to UTC gives "TZ=UTC".
    if (tzv != nullptr && *tzv != '\0') tz = std::string("TZ=") + std::string(tzv).substr(0, 15);
    time_t now = time(nullptr);

    bool any_invalid = false;
    for (const std::string& fid : fc_split_list(list)) {
        if (fid.size() != 42) {
            cmd.err(21, fid.c_str());
            any_invalid = true;
            continue;
        }
        int local = 0, version = 0, location = 0, fac = 0, pri = 0, v6 = 0;
        // Four fixed slots laid end to end; name k starts at k * FC_NAME_SLOT, and an empty slot
        // ends the list.
        char names[4 * FC_NAME_SLOT];
        uint32_t templ = 0, stamp[2] = {};
        // Sized for IPv6; v6 tells inet_ntop below whether to read all 16 bytes or just the first
        // four.
        unsigned char addr[16] = {};
        int rc = fc_decode_eid_2(cmd.dbg, fid.c_str(), &local, &version, &location, names, 4,
                                 &templ, &fac, &pri, stamp, addr, &v6);
        if (rc == FFDC_UNSUPPORTED) {
            cmd.err(22, fid.c_str());
            any_invalid = true;
            continue;
        }
        // The parameter codes run downwards, so PARAM2 is the upper bound and PARAM9 the lower. A
        // code in this range that fc_decode_refused_fid attributes to the identifier falls through
        // to the next test and is treated as bad input.
        if (rc <= FFDC_INV_PARAM2 && rc >= FFDC_INV_PARAM9 && !fc_decode_refused_fid(rc)) {
            cmd.err(23, "fc_decode_eid_2", rc);
            return finish(99);
        }
        // FFDC_FILE_MISSING still counts as decoded, so such an identifier is explained like a
        // successful one.
        if (rc != FFDC_SUCCESS && rc != FFDC_FILE_MISSING) {
            cmd.err(21, fid.c_str());
            any_invalid = true;
            continue;
        }
        // With now at 10:00, a stamp of 10:59 is accepted and one of 11:01 refused. The margin
        // leaves room for a node whose clock runs slightly ahead.
        if (static_cast<time_t>(stamp[0]) > now + 3600) {
            fc_note(cmd.dbg, me, "%s is dated more than an hour ahead: taken as forged",
                    fid.c_str());
            cmd.err(21, fid.c_str());
            any_invalid = true;
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(v6 ? AF_INET6 : AF_INET, addr, text, sizeof text);
        cmd.out(3, fid.c_str());
        if (local)
            cmd.out(4);
        else
            cmd.out(5, text);
        time_t when = static_cast<time_t>(stamp[0]);
        struct tm tm;
        localtime_r(&when, &tm);
        char stamp_text[80];
        strftime(stamp_text, sizeof stamp_text, "%c %Z", &tm);
        cmd.out(6, stamp_text);
        switch (location) {
            case 0: {
                int year = tm.tm_year + 1900;
                // tm_year counts from 1900: 1999 gives 99 and 2024 gives 24.
                int yy = year < 2000 ? year - 1900 : year - 2000;
                cmd.out(7, templ);
                // tm_mon counts from 0, hence the + 1. The values go out as month, day, hour,
                // minute, year.
                cmd.out(local ? 12 : 13, tz.c_str(), templ, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, yy, fid.c_str());
                break;
            }
            case 1: {
                int count = 0;
                while (count < 4 && names[count * FC_NAME_SLOT] != '\0') ++count;
                // The slot names are combined with this machine's FC_STACK_DIR, so they are
                // printed only for a local identifier.
                if (!local) {
                    cmd.out(8);
                } else if (count == 0) {
                    cmd.out(11);
                } else if (count == 1) {
                    cmd.out(9, FC_STACK_DIR, names);
                } else {
                    cmd.out(16);
                    for (int k = 0; k < count; ++k)
                        cmd.out(17, FC_STACK_DIR, names + k * FC_NAME_SLOT);
                }
                break;
            }
            default:
                cmd.out(local ? 14 : 15, syslog_name(fac, 0).c_str(), syslog_name(pri, 1).c_str());
                break;
        }
    }
    fc_note(cmd.dbg, me, any_invalid ? "returning FC_EID_INV(27)" : "returning FC_SUCCESS(0)");
    // One bad identifier makes the whole run return FC_EID_INV, even if the others were explained.
    return finish(any_invalid ? FC_EID_INV : FC_SUCCESS);
}
