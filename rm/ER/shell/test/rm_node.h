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
// The same for a node of several managers, each run with the environment
// `managerEnv` ("NAME=VALUE ..."); `extraDescriptions` are more class
// descriptions (paths) and `extraIds` more lines of the class id map, for
// classes a test adds.
std::string prepare(pid_t& master, const std::vector<Manager>& ms, const std::string& managerEnv,
                    const std::vector<std::string>& extraDescriptions = {},
                    const std::string& extraIds = "");
// Fresh directories as an install makes them, with the database and the
// manager's definition file; the subsystems' output files gone.
void fresh(const Manager& m);
void fresh(const std::vector<Manager>& ms);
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
// A message catalogue (set 1) made with gencat from a default table
// (texts[1] .. texts[count - 1]); "" or why it could not be made.
std::string makeCatalogue(const std::string& path, const char* const* texts, int count);
// Whether the subsystem has come to rest (one still active is stopped).
bool inoperative(const std::string& subsystem);

}  // namespace rmnode
