// invgather: hands the call-home agent a managed system's VPD or microcode
// inventory (made by the inventory tool), or the console's or the system's
// partitions.  The system's texts name the inventory file root copies out,
// so they hold no "/"; they reach the commands as single arguments.

#include <cerrno>
#include <cstdio>
#include <string>

#include "agent_texts.h"
#include "agentutil.h"

using namespace callhome;

int main(int argc, char** argv) {
    secure_start();
    const char* usage = text::kInvgatherUsage;
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 1;
    }
    bool h = false, l = false, l1 = false, c = false, p = false;
    std::string type, model, serial;
    for (const Option& o :
         read_options(argc, argv, {"-h", "-l", "-l1", "-c", "-p"}, {"-t", "-m", "-s"}, usage)) {
        bool bad = (o.word == "-h" && l) || ((o.word == "-l" || o.word == "-l1") && h);
        if (bad) {
            std::fputs(usage, stderr);
            return 1;
        }
        if (o.word == "-h") h = true;
        if (o.word == "-l") l = true;
        if (o.word == "-l1") l1 = true;
        if (o.word == "-c") c = true;
        if (o.word == "-p") p = true;
        if (o.word == "-t") type = o.value;
        if (o.word == "-m") model = o.value;
        if (o.word == "-s") serial = o.value;
    }
    set_path();
    if (h) {
        std::fputs(text::kPymVpd, stdout);
        return 0;
    }
    if (l || l1) return exec_command(Command{{path::kLsvyt, "-i", "-t0"}});
    check_arguments(type, model, serial, usage);
    std::string id = system_id(type, model, serial);
    if (p) return exec_command(Command{{path::kLsguest, "-c", id}});
    std::string type_model = type + "-" + model;
    if (c) {
        Command tesmer{{path::kTesmer, "-m", type_model, "-s", serial}};
        tesmer.out = Output::Discard;
        tesmer.discard_err = true;
        int rc = exec_command(tesmer);
        if (rc != 0) return rc;
        int fd = open_inventory(path::kTesmerDir + id + ".mup");
        return fd < 0 ? 0 : copy_out(fd);
    }
    Command tesmer{{path::kTesmer, "-v", "-m", type_model, "-s", serial}};
    tesmer.out = Output::ToStderr;
    // Its codes 0 to 7 leave a VPD file to hand over; a signal's number in
    // that range is no such code: the tool ended midway (an abort is 6), its
    // file half written or one of an earlier run, and the agent would call
    // it home as the system's VPD.
    bool signalled = false;
    int rc = exec_command(tesmer, &signalled);
    if (signalled || rc < 0 || rc > 7) return rc;
    std::string vup = path::kTesmerDir + id + ".vup";
    int fd = open_inventory(vup);
    if (fd < 0) {
        std::fprintf(stderr, text::kFileNotFound, vup.c_str());
        return 1;
    }
    return copy_out(fd);
}
