// A node for cmdgauged's tests and benchmark, inside the sandbox: the
// subsystem controller with the hub "qvrmc" and the sensor manager
// "cmdgauged" defined as subsystems, the class database made from the
// product's description, the hub's definition file for the manager, the
// "unix" mechanism for local clients, and the files the fake sensors read.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qvtest/testsupport.h"

namespace sensornode {

// Where the fake sensors' files are (every user may write there).
inline const std::string kFiles = "/var/qv/sensors";
inline const std::string kOut = "/var/qv/cmdgauged.out";
inline const std::string kHubOut = "/var/qv/qvrmc.out";
inline const std::string kTrace = "/var/qv/IW/log/mc/Zyb.SensorRM/trace";
inline const std::string kSecConfig = "/var/qv/cfg/qvsec_unix.cfg";
inline constexpr uid_t kTestUser = 4101;  // qvtest1

// Once per program: the logger, the controller (its process id in
// `master`), the database, the two subsystems (cmdgauged with the time
// scale given) and the mechanism.  "" or what failed.
std::string prepare(pid_t& master, const std::string& managerScale);
// Fresh directories as an install makes them, with the database and the
// manager's definition file; the fake sensors' files gone.
void fresh();
// The hub's environment: its start command finds the controller's
// programs, clients use the mechanism.
std::string hubEnvironment(const std::string& scale);
// A VIZ program as root, or as qvtest1 (no groups), with the mechanism.
qvtest::RunResult program(const std::string& name, const std::vector<std::string>& args,
                          bool asTestUser = false);
// The command line of a fake sensor reading kFiles/NAME (and its .code
// and .hang files).
std::string fakeSensor(const std::string& name);
// Writes kFiles/NAME (readable by every user).
void writeFile(const std::string& name, const std::string& text);
// What a shell command line printed, its errors merged.
std::string shell(const std::string& command);
// cmdgauged's trace as ringdump shows it.
std::string managerTrace();
// The processes of the sandbox whose command line is `cmdline` (its
// arguments joined by blanks).
int countProcesses(const std::string& cmdline);
// The subsystem's process id, or -1 while it is not active (with
// `anyState`, while the controller names no process of it).
int subsystemPid(const std::string& name, bool anyState = false);

}  // namespace sensornode
