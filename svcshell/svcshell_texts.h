// Every text svcshell and swmgrctl print, and the fixed names of what they
// run.
#pragma once

namespace svcshell::text {

inline constexpr const char kInvalidChar[] = "\nArgument contains Invalid character\n";
inline constexpr const char kGroupDenied[] = "Access denied!\n";
inline constexpr const char kPrompt[] = "Password: ";
inline constexpr const char kPasswordDenied[] = "Access Denied!\n";
// swmgrctl, after the option parser's own message.
inline constexpr const char kBadOption[] =
    "(e) - %s: (parent) invalid command line option (%c), we will return(1) \n";

}  // namespace svcshell::text

namespace svcshell::path {

// The service-mode group: the caller's real group must carry this name.
inline constexpr const char kGroup[] = "VYT_PEMODE";
// Characters no word of svcshell may hold.
inline constexpr const char kForbidden[] = "\\>`$";
inline constexpr const char kJava[] = QV_AGENT_JAVA;
inline constexpr const char kClassPath[] =
    "/opt/vyt:/usr/plovix/codebase/pluginjars/vyt.jar:"
    "/usr/plovix/codebase/pluginjars/sniacimom.jar:/usr/plovix/codebase/pluginjars/tlmx.jar";
inline constexpr const char kShellClass[] = "com.zyb.vyt.common.util.SvcShell";
inline constexpr const char kSu[] = "/bin/su";
inline constexpr const char kScript[] = "/opt/vyt/bin/swmgrctl.bash";

}  // namespace svcshell::path
