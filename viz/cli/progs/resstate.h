// resstarter, resstopper and resclearer: one resource command to every
// resource an operand selects, the handle of each that took it printed.
#pragma once

#include <cstring>

#include "mccli/mccli_main.h"

namespace resstate {

// Runs one state command, online, offline or reset, over the resources that each operand selects.
// A program describes itself in a Program and calls run, which reads all flags into descriptors,
// opens the session and then takes each descriptor through class lookup, argument building, handle
// lookup and one command per handle. The handle is printed only after its command succeeded.
enum class Command { Online, Offline, Reset };

struct Program {
    Command command;
    const char* optstring;
    int usage_set;
    int usage_arg;  // the structured-data usage of the command's arguments
};

inline int run(const Program& p, int argc, char** argv) {
    mccli_program_start(argv[0]);
    mccli_settings set;
    bool typed = false;
    int offline_opts = MC_OFFLINE_OPTS_NONE;
    std::vector<mccli_rsrc_desc> descs;
    const mccli_program prog{p.optstring, p.usage_set, "DehiIk"};
    int first = mccli_read_flags(prog, argc, argv, &set, [&](int c, const char* arg) {
        if (c == 't') {
            typed = true;
            return MCCLI_FLAG_TAKEN;
        }
        // For the other two commands -z falls through to the unknown flag answer.
        if (c == 'z' && p.command == Command::Offline) {
            offline_opts = MC_OFFLINE_OPTS_FAILED;
            return MCCLI_FLAG_TAKEN;
        }
        if (c != 'o' && c != 'r' && c != 's') return MCCLI_FLAG_UNKNOWN;
        mccli_rsrc_desc o;
        const mccli_rd_kind kind = c == 'o'   ? MCCLI_RD_NODE
                                   : c == 'r' ? MCCLI_RD_HANDLE
                                              : MCCLI_RD_SELECT;
        // Online operands have one field more, the node list before the arguments:
        // "handle::::Delay::3" leaves it empty, while reset takes "handle::Level::1".
        const int extra = p.command == Command::Online ? 1 : 0;
        if (mccli_parse_operand(arg, kind, set.in_sep, extra, &o) != 0) return MCCLI_FLAG_STOP;
        if (extra != 0) {
            // Copied first because the parser writes its result into o.nodes, the vector that
            // holds this text.
            std::string node_text = o.nodes[0];
            if (mccli_parse_nodename_list(node_text.c_str(), &o.nodes) != 0) return MCCLI_FLAG_STOP;
        }
        if (o.has_list && mccli_parse_name_value_list(o.list_text.c_str(), set.in_sep.c_str(),
                                                      &o.list, nullptr) != 0)
            return MCCLI_FLAG_STOP;
        o.flag = c;
        descs.push_back(o);
        return MCCLI_FLAG_TAKEN;
    });
    if (!mccli_flags_done(prog, first, argc, argv, set, !descs.empty()))
        return mccli_get_exitcode();
    mc_sess_hndl_t s = nullptr;
    if (mccli_program_phase2(set, &s) != 0) return mccli_get_exitcode();
    for (auto& o : descs) {
        mccli_set_operand(o.operand.c_str());
        bool failed = false;
        if (mccli_desc_class(s, &o) != 0) {
            if (set.stop) break;
            continue;
        }
        qv_sd_ptr_t args = nullptr;
        // typed is read after all flags are in, so -t applies to each operand wherever it stands
        // on the command line.
        if (!o.list.empty() && mccli_build_sd(s, o.class_name.c_str(), p.usage_arg, nullptr, typed,
                                              o.list, &args) != 0) {
            if (set.stop) break;
            continue;
        }
        std::vector<qv_resource_handle_t> handles;
        bool printed = false;
        if (mccli_desc_handles(s, &o, &handles) != 0) {
            failed = true;
        } else {
            for (const auto& h : handles) {
                int rc = p.command == Command::Online    ? mccli_online(s, &h, o.nodes, args)
                         : p.command == Command::Offline ? mccli_offline(s, &h, offline_opts, args)
                                                         : mccli_reset(s, &h, args);
                if (rc != 0) {
                    failed = true;
                    // Ends only the handle loop; args is still freed below before the failed flag
                    // ends the operand loop.
                    if (set.stop) break;
                    continue;
                }
                if (set.echo) std::printf("%s%s", o.operand.c_str(), set.out_delim.c_str());
                mccli_format_rh(&h, stdout);
                std::fputc('\n', stdout);
                printed = true;
            }
        }
        // Under -e this marks an operand that selected nothing; after a failure it is left out.
        if (set.echo && !printed && !failed)
            std::printf("%s%s\n", o.operand.c_str(), set.out_delim.c_str());
        mccli_free_sd_value(args);
        if (failed && set.stop) break;
    }
    return mccli_program_end(s);
}

}  // namespace resstate
