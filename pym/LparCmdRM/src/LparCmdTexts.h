/*
 * Every text guestrelayd and lsguest answer or print: the catalogue
 * "Zyb.LparCmdRM.cat" (set 1) with its default texts, the texts of the class
 * actions' answers and lsguest's output forms.  Clients and the console's
 * tools compare them byte for byte.
 */
#ifndef LPARCMD_LPARCMDTEXTS_H
#define LPARCMD_LPARCMDTEXTS_H

namespace lparcmd {

inline constexpr char kCatalogue[] = "Zyb.LparCmdRM.cat";
inline constexpr unsigned int kMessageCount = 18;
extern const char* const kMessages[kMessageCount];
inline constexpr char kBadMessageId[] = "Bad message id for message set LparCmdRM_set";

/* Result codes of the class actions. */
enum : int {
    kRcOk = 0,
    kRcEnd = 1001,
    kRcCallFailed = 1002,
    kRcInvalid = 1021,
    kRcInactive = 1022,
    kRcVizError = 1023,
    kRcIllegal = 1042,
    kRcNoMemory = 1125,
    kRcUnsupported = 1126,
    kRcUnknown = 1140,
    kRcCommandFailed = 1141
};

inline constexpr char kTxtCallFailed[] = "The invoke_class_action to partition fails rc=%d.";
inline constexpr char kTxtInvalid[] = "Invalid input for the class action.";
inline constexpr char kTxtInactive[] = "No active VIZ session with the partition.";
inline constexpr char kTxtVizError[] = "VIZ error encountered mc_errnum0x=%x";
inline constexpr char kTxtIllegal[] = "Illegal input data for the class action.";
inline constexpr char kTxtUnsupported[] = "Unsupported function.";
inline constexpr char kTxtUnknown[] = "Unknown error.";
inline constexpr char kTxtUnknownRsp[] = "Unknown error rem_rsp_array=%x";
inline constexpr char kTxtVexmod[] =
    "Error occurs during execution of vexmod command on Ulx.\nEither the partition crashed or "
    "Zyb.DRM crashed/hung (rc/mc_error=0x%x.";
inline constexpr char kTxtTestStdout[] = "Test stdout buffer.";
inline constexpr char kTxtTestStderr[] = "Test stderr buffer.";
inline constexpr char kTxtDebugOff[] = "Disable cmdDEBUG trace.";
inline constexpr char kTxtDebugOn[] = "Enable cmdDEBUG trace.";
/* The answer's formatted texts are built in an area of this many bytes:
 * room for the longest with its number (at 128 the vexmod text lost the
 * error number it exists to show). */
inline constexpr unsigned int kTextArea = 256;
static_assert(sizeof kTxtVexmod + 16 <= kTextArea, "the vexmod text with its number fits");
/* The shutdown request ("shutdown " + arguments + NUL) fits this area. */
inline constexpr unsigned int kShutdownArea = 252;

/* The fixed command lines of the start (run without a shell). */
inline constexpr char kAddAcl[] = "/usr/sbin/telk/bin/addrmcacl";
inline constexpr char kRefresh[] = "/usr/bin/refresh";
inline constexpr char kSetLparCap[] = "/opt/vyt/bin/setlparcap";

/* lsguest. */
extern const char kUsage[];
inline constexpr char kFmtNoSession[] = "Can't start local session rc=%d!\n";
inline constexpr char kFmtInvokeFailed[] = "mc_invoke_class_action_bc failed rc=%d\n";
inline constexpr char kFmtResetFailed[] = "Reset DLparCaps fails. mc_error=<0x%x>\n";
inline constexpr char kFmtCompact[] = "%s:%s:%d;";
inline constexpr char kFmtCompactExt[] = "%s:%s:%d:%s:%s:%s;";
inline constexpr char kFmtIndex[] = "<#%d> ";
inline constexpr char kFmtPartition[] = "Partition:<%s, %s, %s>\n";
inline constexpr char kFmtActive[] = "\tActive:<%d>, ";
inline constexpr char kFmtOs[] = "OS:<%s, %s>\n";
inline constexpr char kFmtOsCaps[] = "OS:<%s, %s>, ";
inline constexpr char kFmtDCaps[] = "DCaps:<0x%x>, ";
inline constexpr char kFmtCmdCaps[] = "CmdCaps:<0x%x, 0x%x>\n";
inline constexpr char kFmtCount[] = "mc_count=<%d>\n";
inline constexpr char kFmtError[] = "mc_error=<0x%x>\n";
inline constexpr char kTxtListHead[] = "\nList of Partitions:\n";
inline constexpr char kTxtSeparator[] = "-------\n";

}  // namespace lparcmd

#endif
