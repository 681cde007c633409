#include "callhome_kit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace chtest {

namespace {

constexpr long kTmpfsMagic = 0x01021994;
constexpr long kOverlayMagic = 0x794c7630;

// The stand-ins' common start: the record, the output, and `finish`.
const char kPrologue[] = R"sh(S=/tmp/qvstub
{ printf '%s uid=%s' "$me" "$(id -u)"; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >>"$S/log"
cp /proc/$$/limits "$S/$me.limits" 2>/dev/null
[ -f "$S/$me.out" ] && cat "$S/$me.out"
finish() {
  [ -f "$S/$me.signal" ] && kill -s "$(cat "$S/$me.signal")" $$
  rc=0
  [ -f "$S/$me.rc" ] && rc=$(cat "$S/$me.rc")
  exit "$rc"
}
)sh";

}  // namespace

// The identity map of the initial user namespace is "0 0 4294967295"; a narrower map lacks that
// length.
bool all_users_mapped() {
    return qvtest::slurp("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

void write_private(const std::string& path, const std::string& content, mode_t mode, uid_t uid,
                   gid_t gid) {
    namespace fs = std::filesystem;
    // Only the parent is resolved, so a symbolic link at the final name is itself replaced and its
    // target stays untouched.
    std::string dir = fs::canonical(fs::path(path).parent_path()).string();
    std::string real = dir + "/" + fs::path(path).filename().string();
    struct statfs sf {};
    ASSERT_EQ(0, statfs(dir.c_str(), &sf)) << dir;
    ASSERT_TRUE(sf.f_type == kTmpfsMagic || sf.f_type == kOverlayMagic)
        << dir << " is not a private layer of the sandbox: " << path << " left alone";
    struct statx sx {};
    if (statx(AT_FDCWD, real.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0) {
        // A kernel that cannot report the mount-root attribute leaves it out of the mask; without
        // this check its clear bit would read as "not a mount".
        ASSERT_TRUE(sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT);
        ASSERT_FALSE(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)
            << real << " is a mount of the host's: left alone";
        ASSERT_EQ(0, unlink(real.c_str())) << real;
    }
    int fd = open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << real;
    ASSERT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    // The owner goes first because a change of owner can clear the set-user-id bit: 04750 set
    // earlier could end as 0750. fchmod also ignores the umask.
    ASSERT_EQ(0, fchown(fd, uid, gid));
    ASSERT_EQ(0, fchmod(fd, mode));
    close(fd);
}

void install_stub(const std::string& path, const std::string& name, const std::string& body) {
    write_private(path, "#!/bin/sh\nme='" + name + "'\n" + kPrologue + body, 0755);
}

void wrap_real(const std::string& path, const std::string& name) {
    std::string real = std::filesystem::canonical(path).string();
    if (access((real + ".real").c_str(), X_OK) != 0) {
        std::string keep = qvtest::slurp(real);
        ASSERT_FALSE(keep.empty()) << real;
        write_private(real + ".real", keep, 0755);
    }
    install_stub(real, name, "exec \"$0.real\" \"$@\"\n");
}

void reset_stubs() {
    std::error_code ec;
    std::filesystem::remove_all(kStubDir, ec);
    mkdir(kStubDir.c_str(), 0755);
    int fd = open((kStubDir + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        fchmod(fd, 0666);
        close(fd);
    }
}

void tell_stub(const std::string& file, const std::string& content) {
    std::ofstream(kStubDir + "/" + file) << content;
}

std::vector<std::string> stub_log() { return qvtest::read_lines(kStubDir + "/log"); }

std::vector<std::string> stub_calls(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& l : stub_log()) {
        // The trailing space keeps "java" from matching "java-env" lines.
        if (l.rfind(name + " ", 0) == 0) out.push_back(l);
    }
    return out;
}

void stage(const std::string& program, const std::string& dest, gid_t gid, mode_t mode) {
    std::string bytes = qvtest::slurp(program);
    ASSERT_FALSE(bytes.empty()) << program;
    write_private(dest, bytes, mode, 0, gid);
}

qvtest::RunResult run_as(const User* user, const std::vector<std::string>& argv,
                         const std::string& input, std::vector<std::string> env) {
    std::vector<std::string> full;
    if (user != nullptr) {
        // setpriv keeps its capabilities until its own exec, so the program is
        // started by a shell that has none, as the user's own would.
        full = {"/usr/bin/setpriv",
                "--reuid=" + std::to_string(user->uid),
                "--regid=" + std::to_string(user->gid),
                "--init-groups",
                "--",
                "/bin/sh",
                "-c",
                "exec \"$0\" \"$@\""};
    }
    // After "-c", argv[0] becomes the shell's $0 and the rest "$@", so arguments pass through
    // unsplit.
    full.insert(full.end(), argv.begin(), argv.end());
    qvtest::RunOptions o;
    o.input = input;
    env.push_back("QV_TIME_SCALE=0.01");
    return qvtest::run(full, env, o);
}

void end_process(pid_t pid) {
    // kill with 0 or -1 would signal a whole process group or every process it may.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    std::string proc = "/proc/" + std::to_string(pid);
    // A child of ours is reaped by us; any other by the sandbox's first process.
    qvtest::eventually([&] {
        waitpid(pid, nullptr, WNOHANG);
        std::string st = qvtest::slurp(proc + "/stat");
        return st.empty();
    });
}

}  // namespace chtest
