// agentperf: lists the console's or a system's partitions, or asks the
// service resource manager for a partition's service information and then
// gives the performance-data directory to the agent.

#include <cstdio>
#include <string>

#include "agent_texts.h"
#include "agentutil.h"

using namespace callhome;

int main(int argc, char** argv) {
    secure_start();
    const char* usage = text::kAgentperfUsage;
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 1;
    }
    bool l = false, p = false, r = false;
    std::string type, model, serial, lpar, kind;
    for (const Option& o :
         read_options(argc, argv, {"-l", "-p", "-r"}, {"-t", "-m", "-s", "-i", "-f"}, usage)) {
        if (o.word == "-l") l = true;
        if (o.word == "-p") p = true;
        if (o.word == "-r") r = true;
        if (o.word == "-t") type = o.value;
        if (o.word == "-m") model = o.value;
        if (o.word == "-s") serial = o.value;
        if (o.word == "-i") lpar = o.value;
        if (o.word == "-f") kind = o.value;
    }
    if (!l && !p && !r) {
        std::fputs(usage, stderr);
        return 1;
    }
    set_path();
    if (l) return exec_command(Command{{path::kLsvyt, "-i", "-t0"}});
    check_arguments(type, model, serial, usage);
    std::string id = system_id(type, model, serial);
    if (p) return exec_command(Command{{path::kLsguest, "-c", id, "-ix"}});
    check_value(lpar, usage);
    check_value(kind, usage);
    // The inputs are fields of one actrunner operand joined by "::": a ":"
    // in a value could add inputs of its own.
    for (const std::string* v : {&id, &lpar, &kind})
        if (v->find(':') != std::string::npos) {
            std::fputs(usage, stderr);
            return 1;
        }
    int rc = exec_command(Command{{path::kActrunner, "-c",
                                   "Zyb.ServiceEvent::::GetServiceInfo::GetID::5::Args1::" + id +
                                       "_" + lpar + "::Args2::-" + kind}});
    if (rc != 0) return rc;
    Command chown{{path::kChown, "-R", path::kAgentUser, path::kPerfDir}};
    chown.out = Output::Discard;
    chown.discard_err = true;
    exec_command(chown);
    return 0;
}
