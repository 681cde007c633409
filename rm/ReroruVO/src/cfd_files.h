// The node-local files of the configuration resource manager and the small
// helpers they are made with: commands run without a shell, directories
// made and trees removed without following links, the ACL file's words.
// The domain files themselves are members of PeerDomainRccp.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "telk_base/CCommand.h"

// Fixed paths.
inline constexpr const char* kClustersFile = "/var/qv/cfg/clusters";
inline constexpr const char* kCurrentDomainFile = "/var/qv/cfg/current_cluster";
inline constexpr const char* kDefaultDomainFile = "/var/qv/cfg/default_cluster";
inline constexpr const char* kAutoStartMarker = "/var/qv/cfg/ReroruVO.autostart";
inline constexpr const char* kOnlineAutoStartMarker = "/var/qv/cfg/ReroruVO-online.autostart";
inline constexpr const char* kAclFile = "/var/qv/cfg/qvrmc.acls";
inline constexpr const char* kAclDefault = "/usr/sbin/telk/cfg/qvrmc.acls";
inline constexpr const char* kClassDbGen = "/usr/sbin/telk/bin/classdbgen";
inline constexpr const char* kClassIds = "/usr/sbin/telk/cfg/qv_class_ids";
inline constexpr const char* kDomainRoot = "/var/qv/";

// The clusters file holds at most this many bytes.
inline constexpr size_t kClustersLimit = 4095;
// A command line, as it is formatted, is at most this long (with its NUL).
inline constexpr size_t kCommandLineLimit = 512;
// The variable through which the topology and group services and this
// daemon's own group-services connection find the domain they serve.
inline constexpr const char* kClusterNameVariable = "QV_CLUSTER_NAME";

// The error text a failed command's error carries.
inline constexpr size_t kCommandErrorText = 1023;
// The longest line the hub's ACL reader takes.
inline constexpr size_t kAclLineLimit = 1022;

// The directories of a domain's tree below "/var/qv/<id>", in the order they
// are made (the first is the domain directory itself).
inline constexpr int kDomainTreeDirs = 19;
extern const char* const kDomainTree[kDomainTreeDirs];

// Of each captured stream a command keeps at most this many bytes.
inline constexpr size_t kCapturedText = 1023;

// A command run in the calling thread through telk_base::CCommand: the
// runner splits the line itself and execs the program, there is no shell.
// Standard output and error are kept as they arrive, the first
// kCapturedText bytes of each.
class lclCommand : public telk_base::CCommand {
  public:
    // `bufferSize`: the runner's read buffer.
    explicit lclCommand(unsigned int bufferSize) : telk_base::CCommand(bufferSize) {}
    ~lclCommand();
    // Runs `argv` with `env` (NAME=value entries added to the daemon's
    // environment, a bare NAME taken out of it; QV_CLUSTER_NAME is taken
    // out unless `env` names it) and waits; the exit status (128 + the signal of a
    // killed one).  `flags`: telk_base::kCommandCaptureOut/Err.  An argument
    // the runner cannot carry as one word, or a line that does not fit in
    // kCommandLineLimit, throws telk_rmf::RMOperError ("command line").
    int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            unsigned int flags);
    const std::string& out() const { return itsOut; }
    const std::string& err() const { return itsErr; }
    const char* getStdout() const { return itsOut.c_str(); }
    const char* getStderr() const { return itsErr.c_str(); }

    void outputCapture(char* out, int outLength, char* err, int errLength) override;

  private:
    std::string itsOut;
    std::string itsErr;
};

// The command line the runner reads back as exactly `argv` (each argument
// quoted where it holds blanks); false when some argument cannot be carried
// (a control character, both quote characters) or the line is longer than
// `limit` - 1 characters.
bool buildCommandLine(const std::vector<std::string>& argv, size_t limit, std::string* line);

// Runs the command and gives its exit status, -1 when it could not be run.
int exec_command(const std::vector<std::string>& argv);
// Runs the command capturing both streams; a non-zero exit status throws
// the daemon's exception of `errorId` and message `messageNumber` with the
// inserts exit status and standard error (at most 1023 bytes).
void run_command(int messageNumber, int errorId, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env = {});

// Removes `path` and, when it is a directory, everything below it, never
// following a symbolic link (a link is removed, not its target) nor
// crossing into another file system.  A missing path is not an error;
// failures throw telk_rmf::RMOperError naming "nftw" or "unlinkat".
void removeTree(const char* path);
// mkdir with exactly `mode`; an existing path is removed first (removeTree)
// when `replace` is 1, else an error.  Failures throw telk_rmf::RMOperError
// ("mkdir", "chmod").
int mkdir_replace(const char* path, unsigned int mode, int replace);

// The next word of an ACL line: white space is skipped; at the end of the
// text or at a word starting with '#' or '/', *length 0 and 0; else
// *cursor at the word, *length its length up to the next white space, 1.
int getToken(char** cursor, int* length);
// fputs that throws telk_rmf::RMOperError "fputs" on a write error.
void CFDfputs(const char* text, FILE* file);

// Writes `data` to `path` whole: a temporary beside it, fdatasync, mode
// `mode`, rename.  Failures throw telk_rmf::RMOperError naming the call
// ("open", "write", "fdatasync", "rename"; the open and close under the
// names a caller gives) and keep the old file.
void writeFileWhole(const std::string& path, const std::string& data, unsigned int mode,
                    const char* openCall = "open", const char* closeCall = "close");
