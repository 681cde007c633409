// The functions every call-home agent tool and data collector shares: the
// properties file, the inittab edits, the agent's processes, running
// commands, and the privilege rules of these set-user-id root programs.
//
// The rules: a tool runs a command only by its absolute path, directly, with
// an environment of the fixed search path (and CLASSPATH where set); it
// touches a path inside the agent's directories, and runs the agent's own
// code, only in a child that has become the agent user, so that a link or a
// file the agent planted gives it nothing it did not have.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace callhome {

// --- Privilege -----------------------------------------------------------

// First call of every program: a descriptor limit of at least 1024, a stack
// limit of at least 8 MiB, no CPU-time, address-space, data or process-count
// limit (each as far as the caller's hard limit where root may not lift it),
// descriptors 0 to 2 open, umask 022, signal dispositions and mask reset, no
// file-size limit, and an environment of PATH alone (the test time scale is
// read before).
void secure_start();

// Sets the user id to 0 ("switch to root"); a program that is not
// set-user-id root goes on as it is and its steps fail on their own.
void become_root();

// The agent user's account, looked up once; nullopt when there is none (the
// lack is told once on standard error).
struct Account {
    uid_t uid;
    gid_t gid;
};
std::optional<Account> agent_account();

// In a child: takes the agent's groups, group and user id (all three ids);
// false when that is not possible.
bool become_agent();

// Runs `body` in a child that has become the agent user (its groups, group
// and user id, all three ids), and returns the child's exit status, the
// body's result; -1 when the child could not become the agent.  What the
// body writes to the descriptor it is given is returned in `out`.
int as_agent(const std::function<int(int out_fd)>& body, std::string* out = nullptr);

// --- Running commands ----------------------------------------------------

enum class RunAs { Self, Agent };
enum class Output { Inherit, ToStderr, Discard };

struct Command {
    std::vector<std::string> argv;  // argv[0] is the absolute path run
    RunAs as = RunAs::Self;
    const char* cwd = nullptr;           // changed to before the exec; "/" when none
    Output out = Output::Inherit;        // standard output
    bool discard_err = false;            // standard error to /dev/null
    const std::string* input = nullptr;  // written to standard input
    int exec_fail_status = 1;            // the child's status when exec fails
};

// Starts the command (no shell; the child's signals are reset, its
// environment is PATH and CLASSPATH as this process has them and its
// directory is `cwd`, or "/") and returns its process id; -1 when it cannot
// be started (a failed fork prints "The fork failed" and sets
// `fork_failed`).  A command run as the agent gets a session of its own,
// standard input from /dev/null (or `input`) and no other descriptor of
// ours; its output is passed on to ours until it has ended, and only then
// is the id returned, for the wait.
pid_t spawn(const Command& cmd, bool* fork_failed = nullptr);

// Waits for the child, again while interrupted; its wait status, or -1 when
// the wait fails otherwise.
int wait_for(pid_t pid);

// Splits `text` at any of `delims` into `argv`; the number of words, -1
// when memory runs out.
int makeargv(const char* text, const char* delims, std::vector<std::string>& argv);

// Runs the command text (split at blanks and tabs, the first word an
// absolute path) and waits for it; always 0, the status is not looked at.
// A failed fork ends the program with 1.
int exec_cmd(const char* text, RunAs as = RunAs::Self);
int exec_cmd(const Command& cmd);

// The data collectors' way: as root, runs the command and waits; its exit
// code, 255 read as 0, the signal's number for a command a signal ended,
// 127 for one that could not be started.  `signalled`, when given, tells
// the signal's number from an exit code of the same value.
int exec_command(Command cmd, bool* signalled = nullptr);

// --- Properties file and inittab ----------------------------------------

// Leading blanks, then trailing blanks, then one trailing newline removed.
void strip_spaces(std::string& text);

// The rewrite of a properties text: every line whose key equals `key`
// (case-blind) gets `value`, an absent key is appended, and every line with
// a value is written key=value.  A line is cut at its first "=" only, so
// values and long lines stay whole.
std::string props_set(const std::string& text, const std::string& key, const std::string& value);
// The key's value in a properties text; empty when absent.
std::string props_get(const std::string& text, const std::string& key);

// Reads (no value) or sets a key of the properties file, as the agent user,
// a set under the lock of PATH.twl.lock as for file_manage; the key's value,
// nullopt when the lock cannot be taken or the file or its scratch file
// cannot be made or replaced (the path and the system's error text are
// printed).
std::optional<std::string> prop_manage(const char* path, const char* key,
                                       const char* value = nullptr);

// Mode 'a' appends `text` unless a line holds it; mode 'd' deletes every
// line that holds it.  The file is replaced whole, with its mode and owner,
// under the lock of PATH.twl.lock (a file beside it that only its maker may
// open, removed after the edit), the terminal's signals (stops, interrupt,
// quit, hangup) held back meanwhile; 0, or -1 when the lock cannot be taken or the file cannot be
// read or replaced.
int file_manage(const char* path, const char* text, char mode);

// 0 when the properties file exists and is not empty, 5 when it cannot be
// opened, 6 when its end cannot be found, 7 when it is empty.
int check_propfile();

// 0 when the agent can open the file for reading, 1 otherwise.
int file_exist(const char* path);

// --- The agent's processes -----------------------------------------------

// The process id on the first line of a lock file, 0 when there is none,
// -1 when the file cannot be opened.
int get_pid(const char* lockfile);
// 0 when the process exists, -1 otherwise.
int check_ps(int pid);
// 0 when the ESS (the ODS) runs, 1 when not; `print` prints the state.  It
// runs when its lock file names a process of the agent user's: a process of
// any other user that has the id since is not it.
int check_ps_ess(bool print);
int check_ps_ods(bool print);
// SIGKILL to the lock file's process, only when it belongs to the agent
// user; always 0.
int kill_proc(const char* lockfile);
int kill_ess();
int kill_ods();

// --- The agent ------------------------------------------------------------

// The three agent lines appended to the inittab; 0, -1 when one could not be.
int add2inittab();
// The agent enabled and waited for: 0, the code of check_propfile, or -1
// when its inittab lines could not be removed or added.
int agentstart();
// The agent disabled and its processes killed: 0, 5 (no properties file),
// -1 (the inittab not changed).
int agentstop();
// agentcheck's summary: 0 or the code of check_propfile.
int check_status();
// The host part of "scheme://host:port/..."; a text without "://" whole.
std::string getHostNameOnly(const std::string& url);
// The agent's configuration class makes the properties file.
void create_propfile();
// The agent gets its three directories.
void set_permissions();
void set_path();
void set_classpath();

// --- The data collectors ------------------------------------------------

// One option word and its value (empty for a flag), lower-cased.
struct Option {
    std::string word;
    std::string value;
};
// Reads the words after the program name: flags and value options (words
// compare case-blind); an unknown word, or a value option without a value,
// prints `usage` on standard error and ends the program with 1.
std::vector<Option> read_options(int argc, char** argv, const std::vector<std::string>& flags,
                                 const std::vector<std::string>& valued, const char* usage);
// Ends the program with `usage` and 1 unless all three are non-empty.
void check_arguments(const std::string& type, const std::string& model, const std::string& serial,
                     const char* usage);
// Ends the program with `usage` and 1 when a text that names a file or
// reaches a command holds "/" or is longer than 15 characters.
void check_value(const std::string& value, const char* usage);
// type "-" model "_" serial.
std::string system_id(const std::string& type, const std::string& model, const std::string& serial);

// Opens an inventory file for reading without following a link; -1 (errno
// set) when it cannot be opened or is not a regular file.
int open_inventory(const std::string& path);
// Copies the descriptor to standard output; 0, or 1 when it cannot be read
// to its end.
int copy_out(int fd);

// The BSD checksum of `sum` over the file's lines without "*N2 ", each kept
// line ended by a newline.
struct VpdSum {
    unsigned sum = 0;
    unsigned long long bytes = 0;
};
VpdSum vpd_sum(int fd, size_t chunk = 64 * 1024);

}  // namespace callhome
