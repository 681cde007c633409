// The node of sysinfod's sandbox tests.
#include "host_node.h"

namespace hostnode {

namespace {
const rmnode::Manager kManager{"sysinfod", "Zyb.HostRM"};
}  // namespace

std::string prepare(pid_t& master, const std::string& managerScale) {
    return rmnode::prepare(master, kManager, managerScale);
}

void fresh() { rmnode::fresh(kManager); }

std::string managerTrace() { return rmnode::managerTrace(kManager); }

std::string addDummy(const std::string& name) {
    // The sandbox's kernel may lack the dummy type: a veth pair whose peer
    // ("pv" and the name) belongs to no device class stands for it.
    std::string out = rmnode::shell("ip link add " + name + " type dummy 2>&1 && echo made");
    if (out.find("made") == std::string::npos)
        out = rmnode::shell("ip link add " + name + " type veth peer name pv" + name +
                            " && ip link set pv" + name + " up && echo made");
    if (out.find("made") != std::string::npos)
        out = rmnode::shell("ip link set " + name + " up && echo made");
    return out.find("made") != std::string::npos ? "" : "ip link add " + name + ": " + out;
}

void removeDummy(const std::string& name) { rmnode::shell("ip link del " + name + " 2>/dev/null"); }

}  // namespace hostnode
