// A node for the sandbox suites of a resource manager of the shell behind
// the real hub: the subsystem controller with the hub "qvrmc" and the
// manager defined as subsystems, the class database made from the
// manager's product description, the hub's definition file for it, and
// the "unix" mechanism for local clients.  The sensor and file-system
// managers' suites build their nodes on it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qvtest/testsupport.h"

namespace rmnode {

// What differs between the managers.
struct Manager {
    std::string subsystem;  // "cmdgauged"
    std::string rmName;     // "Zyb.SensorRM": its description, definition file and directories
};

inline const std::string kSecConfig = "/var/qv/cfg/qvsec_unix.cfg";
inline constexpr uid_t kTestUser = 4101;  // qvtest1

// Once per program: the logger, the controller (its process id in
// `master`), the database, the two subsystems (the manager with the time
// scale given) and the mechanism.  "" or what failed.
std::string prepare(pid_t& master, const Manager& m, const std::string& managerScale);
// Fresh directories as an install makes them, with the database and the
// manager's definition file; the subsystems' output files gone.
void fresh(const Manager& m);
// The subsystem's output file ("/var/qv/NAME.out").
std::string outputOf(const std::string& subsystem);
// The hub's environment: its start command finds the controller's
// programs, clients use the mechanism.
std::string hubEnvironment(const std::string& scale);
// A VIZ program as root, or as qvtest1 (no groups), with the mechanism.
qvtest::RunResult program(const std::string& name, const std::vector<std::string>& args,
                          bool asTestUser = false);
// What a shell command line printed, its errors merged.
std::string shell(const std::string& command);
// The manager's trace as ringdump shows it.
std::string managerTrace(const Manager& m);
// Whether the subsystem has come to rest (one still active is stopped).
bool inoperative(const std::string& subsystem);

}  // namespace rmnode
