// A node for sysinfod's sandbox tests and benchmark: the node of rm_node.h
// (controller, hub "qvrmc", class database from the product's description,
// the manager's definition file, the "unix" mechanism) for the host
// manager, and dummy interfaces in the sandbox's network namespace.
#pragma once

#include <sys/types.h>

#include <string>

#include "rm_node.h"

namespace hostnode {

inline const std::string kOut = "/var/qv/sysinfod.out";
inline const std::string kHubOut = "/var/qv/qvrmc.out";

std::string prepare(pid_t& master, const std::string& managerScale);
void fresh();
// sysinfod's trace as ringdump shows it.
std::string managerTrace();
using rmnode::hubEnvironment;
using rmnode::inoperative;
using rmnode::program;
using rmnode::shell;

// A dummy interface of that name (or one end of a veth pair), up; "" or why
// it could not be made.
std::string addDummy(const std::string& name);
void removeDummy(const std::string& name);

}  // namespace hostnode
