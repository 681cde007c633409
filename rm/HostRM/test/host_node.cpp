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
    const std::string out = rmnode::shell("ip link add " + name + " type dummy && ip link set " +
                                          name + " up && echo made");
    return out.find("made") != std::string::npos ? "" : "ip link add " + name + ": " + out;
}

void removeDummy(const std::string& name) { rmnode::shell("ip link del " + name); }

}  // namespace hostnode
