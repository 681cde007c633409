// Every text the call-home agent tools and the data collectors print, and
// the fixed names they use: the agent's files, inittab lines, search path,
// class path and the commands they run.  What a caller types only ever
// reaches these texts as an argument.
#pragma once

namespace callhome::text {

// Standard output.
inline constexpr const char kStartingEss[] = "Starting the ESS...\n";
inline constexpr const char kStartingOds[] = "Starting the ODS...\n";
inline constexpr const char kStoppingEss[] = "Stopping the ESS...\n";
inline constexpr const char kStoppingOds[] = "Stopping the ODS...\n";
inline constexpr const char kBackground[] = "Trying to start TWL processes in background...\n";
inline constexpr const char kCreatingProps[] = "Creating TWL properties file...\n";
inline constexpr const char kEssRunning[] = "Tolvane Electronic Server System (ESS) is running\n";
inline constexpr const char kEssNotRunning[] =
    "Tolvane Electronic Server System (ESS) is NOT running\n";
inline constexpr const char kOdsRunning[] = "Tolvane On Demand Server (ODS) is running\n";
inline constexpr const char kOdsNotRunning[] = "Tolvane On Demand Server (ODS) is NOT running\n";
inline constexpr const char kInittabNotCleaned[] =
    "agentstop was not able to remove Tolvane items from the inittab\n";
inline constexpr const char kClient[] = "client=%s\n";
inline constexpr const char kPkgtype[] = "pkgtype=%s\n";
inline constexpr const char kServer1[] = "server1=%s\n";
inline constexpr const char kServer2[] = "server2=%s\n";
inline constexpr const char kServer3[] = "server3=%s\n";
inline constexpr const char kEssOn[] = "ESS=ON\n";
inline constexpr const char kEssOff[] = "ESS=OFF\n";
inline constexpr const char kOdsOn[] = "ODS=ON\n";
inline constexpr const char kOdsOff[] = "ODS=OFF\n";
inline constexpr const char kCfgsetUsage[] =
    "usage: %s pkgtype client [server] [server_2] [server_3]\n";
inline constexpr const char kPymVpd[] =
    "VPD for Pym is included in the VPD collected from the monitored system\n";

// Standard error.  The first three are perror prefixes: the system's error
// text follows them.
inline constexpr const char kForkFailed[] = "The fork failed";
inline constexpr const char kNoArgv[] = "Argument array could not be constructed\n";
inline constexpr const char kExecFailed[] = "The exec of command failed";
inline constexpr const char kFileNotFound[] = "File not found: %s\n";
inline constexpr const char kNoAgentUser[] = "The agent user tolvane does not exist\n";
inline constexpr const char kLinkRefused[] = "%s: a symbolic link is not followed\n";
// A file that cannot be opened: its path and the system's error text.
inline constexpr const char kCannotOpen[] = "%s: %s\n";

// The collectors' usage texts, as the agent has always seen them.
inline constexpr const char kInvgatherUsage[] =
    "uasge: invgather [-h|l|l1] [-t type -m model -s serial_number] [-c|p]\n";
inline constexpr const char kAgentperfUsage[] =
    "uasge: agentperf [-l|-p|-r] [-t type -m model -s serial_number] [-i LPARID -f "
    "[d|e|i|n|s]]\n";
inline constexpr const char kVpdsumUsage[] =
    "uasge: agentvpdsum -t type -m model -s serial_number\n";
// The BSD checksum line of the VPD file, as `sum` prints it for its input.
inline constexpr const char kVpdSum[] = "%05u %5llu\n";

}  // namespace callhome::text

namespace callhome::path {

inline constexpr const char kAgentUser[] = "tolvane";
inline constexpr const char kPropFile[] = "/var/tolvane/properties";
inline constexpr const char kInittab[] = "/etc/inittab";
inline constexpr const char kLockEss[] = "/var/tolvane/locks/lock.ess";
inline constexpr const char kLockOds[] = "/var/tolvane/locks/lock.ods";
inline constexpr const char kLock[] = "/var/tolvane/locks/lock";
inline constexpr const char kOLock[] = "/var/tolvane/locks/olock";
inline constexpr const char kErrTime[] = "/var/tolvane/vyterr.dtim";
inline constexpr const char kErrData[] = "/var/tolvane/vyt/errdata";
inline constexpr const char kAgentVar[] = "/var/tolvane";
inline constexpr const char kAgentHome[] = "/home/tolvane";
inline constexpr const char kAgentUsr[] = "/usr/tolvane";
inline constexpr const char kTesmerDir[] = "/var/adm/tesmer/";
inline constexpr const char kPerfDir[] = "/var/adm/perfmgr";

// The agent's lines in the inittab, and the mark of every agent line.
inline constexpr const char kEssLine[] = "svc:2345:respawn:su - tolvane /usr/tolvane/bin/ess\n";
inline constexpr const char kOdsLine[] = "svc1:2345:respawn:su - tolvane /usr/tolvane/bin/ods\n";
inline constexpr const char kResLine[] = "svc2:2345:respawn:su - tolvane /usr/tolvane/bin/twlres\n";
inline constexpr const char kAgentMark[] = "respawn:su - tolvane";

// The agent's own search path begins with "/usr/tolvane/bin"; a command run
// as root never looks there, nor in any other agent-owned directory, so the
// children get the rest of it.
inline constexpr const char kChildPath[] =
    "/sbin:/usr/sbin:/usr/bin:/bin:/etc:/local/bin:/usr/local/bin:/usr/bin/X11:/usr/dt/bin:"
    "/opt/bin:/usr/ucb:/usr/java130/bin:/opt/ZybJava2-13/jre/bin:/opt/vyt/bin";
inline constexpr const char kClassPath[] =
    "/usr/tolvane/lib/zyb.jar:/usr/tolvane/lib/swingall.jar:/usr/tolvane/lib/collections.jar:"
    "/usr/tolvane/lib/twlhelp.jar:/usr/tolvane/lib/twli18n.jar:/usr/tolvane/lib/twllists.jar";
inline constexpr const char kConfigureClass[] = "com.zyb.vql.apps.TWLConfigure";

// Every command is run by its absolute path: root-owned system binaries,
// the console's own commands, and the Java VM fixed when the tools are built.
inline constexpr const char kUseradd[] = "/usr/sbin/useradd";
inline constexpr const char kGroupadd[] = "/usr/sbin/groupadd";
inline constexpr const char kUsermod[] = "/usr/sbin/usermod";
inline constexpr const char kTelinit[] = "/sbin/telinit";
inline constexpr const char kChown[] = "/bin/chown";
inline constexpr const char kChmod[] = "/bin/chmod";
inline constexpr const char kRm[] = "/bin/rm";
inline constexpr const char kLn[] = "/bin/ln";
inline constexpr const char kMkdir[] = "/bin/mkdir";
inline constexpr const char kJava[] = QV_AGENT_JAVA;
inline constexpr const char kLsvyt[] = "/opt/vyt/bin/lsvyt";
inline constexpr const char kLsguest[] = "/opt/vyt/bin/lsguest";
inline constexpr const char kTesmer[] = "/opt/vyt/bin/tesmer";
inline constexpr const char kActrunner[] = QV_AGENT_ACTRUNNER;

// The group whose members may run the tools, and where the tools live.
inline constexpr const char kToolGroup[] = "vytagent";
inline constexpr const char kToolDir[] = "/opt/vyt/bin/";

}  // namespace callhome::path
