// What the sandbox tests of the call-home tools and of svcshell share: the
// sandbox's users (tools/sandbox.d/60-callhome.sh), argv-recording stand-ins
// at the fixed paths the programs run, the programs staged set-user-id at
// their installed place, and runs as a given user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qvtest/testsupport.h"

namespace chtest {

struct User {
    const char* name;
    uid_t uid;
    gid_t gid;
};
inline constexpr User kAgent{"tolvane", 4301, 0};
inline constexpr User kSvc{"qvsvc", 4302, 4311};  // in VYT_PEMODE and vytagent
inline constexpr User kOther{"qvother", 4303, 4303};
inline constexpr gid_t kToolGroup = 4310;  // vytagent

// Whether every user id is this sandbox's own (the tests run as real root):
// the cases that change user need it.
bool all_users_mapped();

// The stand-ins' directory: their record ("log") and what each is told to
// do, "<name>.rc" (exit code), "<name>.out" (standard output), "<name>.signal"
// (a signal that ends it).
inline const std::string kStubDir = "/tmp/qvstub";

// Writes a file at a fixed path, after making sure that the path is in a
// private layer of the sandbox (a tmpfs or an overlay, the file no mount of
// the host's): a fatal test failure otherwise, and nothing written.
void write_private(const std::string& path, const std::string& content, mode_t mode, uid_t uid = 0,
                   gid_t gid = 0);

// A stand-in at `path` that records "NAME uid=N [arg]..." as one line of
// the log, prints NAME.out, then runs `body` (shell; `finish` exits with
// NAME.rc, or by NAME.signal).
void install_stub(const std::string& path, const std::string& name,
                  const std::string& body = "finish\n");
// The same in front of the real program, which is kept as PATH.real.
void wrap_real(const std::string& path, const std::string& name);

// Empties the stand-ins' directory (their record and instructions).
void reset_stubs();
void tell_stub(const std::string& file, const std::string& content);
std::vector<std::string> stub_log();
// The lines of the log that start with "NAME ".
std::vector<std::string> stub_calls(const std::string& name);

// Copies the build's program to `dest`, root-owned with the group and mode.
void stage(const std::string& program, const std::string& dest, gid_t gid, mode_t mode);

// Runs argv as the user (through setpriv, with the user's groups), or as
// root without one; `env` as for qvtest::run.
qvtest::RunResult run_as(const User* user, const std::vector<std::string>& argv,
                         const std::string& input = "", std::vector<std::string> env = {});

// Ends a process this test started (or that its stand-ins started) and
// waits until it is gone.
void end_process(pid_t pid);

}  // namespace chtest
