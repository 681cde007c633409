/*
 * Gives tests their tools for waiting, reading files, looking at sockets and running programs. The
 * waits for texts and ports go through eventually, which polls a condition up to a deadline.
 * Programs are run by fork and exec, with the argument vectors built before the fork; run waits
 * for the end and collects output from unlinked scratch files, while start_logged and start_orphan
 * return a process id at once. The sandbox helpers put their link and script in place by rename,
 * so that test programs running side by side can share them.
 */
#include "qvtest/testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace qvtest {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds step{5};
    while (!cond()) {
        // The condition is asked once more after the deadline, so something that came true during
        // the last sleep still counts.
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(step);
        // The pauses run 5, 10, 20, 40 and then 50 milliseconds for the rest of the wait.
        step = std::min(step * 2, std::chrono::milliseconds{50});
    }
    return true;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string sanitizer_report(const std::string& path) {
    std::string out = slurp(path);
    const bool found = out.find("Sanitizer") != std::string::npos ||
                       out.find("runtime error:") != std::string::npos;
    if (!found) out.clear();
    return out;
}

std::string asan_options_for_preload() {
    // Options already set are kept and ours is joined with a colon: "a=1" becomes
    // "a=1:verify_asan_link_order=0". The environment itself is not changed; the caller passes the
    // value on.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan != nullptr ? asan : "";
    if (!options.empty()) options += ':';
    return options + "verify_asan_link_order=0";
}

namespace {

// The sandbox's short directory (tools/sandbox.d/12-programs.sh), "" when
// the test runs in no sandbox.
std::string short_root() {
    constexpr const char* kShort = "/opt/qvtest";
    const char* sandbox = std::getenv("QV_SANDBOX");
    std::error_code ec;
    if (sandbox == nullptr || std::string(sandbox) != "1" ||
        !std::filesystem::is_directory(kShort, ec))
        return "";
    return kShort;
}

// The file `path` as `make` writes it, under a name of its own and then
// renamed: another process may use it meanwhile, and sees it whole.
bool put_whole(const std::string& path, const std::function<bool(const std::string&)>& make) {
    // The process id keeps two test programs from writing the same temporary name, and having it
    // beside the target keeps the rename within one directory. A leftover of that name is removed
    // first, since making a symlink fails on an existing name.
    const std::string made = path + "." + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::remove(made, ec);
    // Rename replaces the target in one step, and where the target is a symlink it replaces the
    // link itself, not the directory it points to.
    if (!make(made) || std::rename(made.c_str(), path.c_str()) != 0) {
        std::filesystem::remove(made, ec);
        return false;
    }
    return true;
}

}  // namespace

std::string short_program_dir(const std::string& dir) {
    const std::string root = short_root();
    if (root.empty()) return dir;
    const std::string link = root + "/bin";
    std::error_code ec;
    // A missing link, or a path that is no link, gives an empty path here, which differs from dir,
    // so the link is then made. One that points to another build's directory is replaced likewise.
    if (std::filesystem::read_symlink(link, ec) == dir) return link;
    return put_whole(link,
                     [&](const std::string& made) {
                         std::error_code e;
                         std::filesystem::create_directory_symlink(dir, made, e);
                         return !e;
                     })
               ? link
               : dir;
}

std::string scaled_start_dir(const std::string& dir, const std::string& scale) {
    const std::string root = short_root();
    if (root.empty()) return dir;
    const std::string scaled = root + "/scaled", script = scaled + "/subsysstart";
    // With scale 0.25 the script sets QV_TIME_SCALE=0.25 for that one command and execs the real
    // program, so the process id stays the same; the quoted "$@" passes arguments with spaces
    // unbroken.
    const std::string text =
        "#!/bin/sh\nQV_TIME_SCALE=" + scale + " exec " + dir + "/subsysstart \"$@\"\n";
    std::error_code ec;
    std::filesystem::create_directories(scaled, ec);
    if (slurp(script) == text) return scaled;
    return put_whole(script,
                     [&](const std::string& made) {
                         // The stream is a temporary, closed at the end of this statement, so the
                         // text is on file before it is read back below. A short write shows in
                         // that comparison and keeps the script from being put in place.
                         std::ofstream(made, std::ios::trunc) << text;
                         std::error_code e;
                         std::filesystem::permissions(made, std::filesystem::perms(0755), e);
                         return !e && slurp(made) == text;
                     })
               ? scaled
               : dir;
}

bool suppress_leaks(const std::string& path) {
    const char* was = std::getenv("LSAN_OPTIONS");
    std::string lsan = was != nullptr ? was : "";
    if (!lsan.empty()) lsan += ':';
    lsan += "print_suppressions=0:suppressions=" + path;
    return setenv("LSAN_OPTIONS", lsan.c_str(), 1) == 0;
}

std::vector<uint8_t> slurp_bytes(const std::string& path) {
    const std::string s = slurp(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::vector<std::string> read_lines(const std::string& path) { return lines_of(slurp(path)); }

bool wait_text(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return slurp(path).find(text) != std::string::npos; }, limit);
}

int connect_local(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool port_accepts(uint16_t port) {
    // This makes a real connection and drops it at once, so the server under test sees a client
    // that comes and goes for each successful probe.
    const int fd = connect_local(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool wait_port(uint16_t port, std::chrono::milliseconds limit) {
    return eventually([port] { return port_accepts(port); }, limit);
}

std::vector<int> open_fds(pid_t pid) {
    std::vector<int> fds;
    const pid_t who = pid == 0 ? ::getpid() : pid;
    std::error_code ec;
    // The error code forms keep a vanished process or a refused directory from throwing: the loop
    // ends and what was gathered so far is returned.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(who) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        fds.push_back(std::atoi(it->path().filename().c_str()));
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::vector<bool> tcp_nodelay(pid_t pid, uint16_t local, uint16_t remote) {
    std::vector<bool> found;
    const pid_t who = pid == 0 ? ::getpid() : pid;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, who, 0));
    if (pidfd < 0) return found;
    const std::string dir = "/proc/" + std::to_string(who) + "/fd/";
    for (const int fd : open_fds(who)) {
        std::error_code ec;
        // A descriptor closed since the listing yields an empty link and is passed over, as are
        // files and pipes, whose links do not begin with "socket:".
        if (std::filesystem::read_symlink(dir + std::to_string(fd), ec)
                .string()
                .rfind("socket:", 0) != 0)
            continue;
        // The copy refers to the same socket, so its options are the other process's own. It must
        // be closed here, or this process would keep that connection open after its owner closed
        // it.
        const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (copy < 0) continue;
        sockaddr_in me{}, peer{};
        socklen_t ml = sizeof me, pl = sizeof peer;
        int on = 0;
        socklen_t ol = sizeof on;
        // Sockets that are not IPv4 fail the family test, unconnected ones fail getpeername, and
        // those that are not TCP fail the option query; none of these adds an entry.
        if (::getsockname(copy, reinterpret_cast<sockaddr*>(&me), &ml) == 0 &&
            me.sin_family == AF_INET &&
            ::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 &&
            (local == 0 || ntohs(me.sin_port) == local) &&
            (remote == 0 || ntohs(peer.sin_port) == remote) &&
            ::getsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &on, &ol) == 0)
            found.push_back(on != 0);
        ::close(copy);
    }
    ::close(pidfd);
    return found;
}

namespace {

// An unnamed file in the temporary directory, open for reading and writing.
int scratch_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qvtest.XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    // Once unlinked, the file lives only as long as a descriptor to it is open, so nothing is left
    // on disk even if the test is killed.
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

std::string read_from_start(int fd) {
    std::string out;
    char buf[8192];
    ssize_t n;
    // The child shares this descriptor's file offset and leaves it at the end of what it wrote, so
    // reading goes by explicit positions from 0.
    for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// An argument or environment vector as exec wants it, made before fork so
// that the child calls only async-signal-safe functions (the tests that run
// programs have threads of their own).
struct CVector {
    std::vector<std::string> items;
    std::vector<char*> ptrs;
    explicit CVector(std::vector<std::string> v) : items(std::move(v)) {
        // The pointers lead into the strings held in items, so items must not change afterwards;
        // the closing null is what exec takes as the end.
        for (auto& s : items) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    char** get() { return ptrs.data(); }
};

// Our environment with the changes: "NAME=value" sets, "NAME" removes.
CVector environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& c : changes) {
        const std::string name = c.substr(0, c.find('='));
        // Comparing with the "=" included keeps longer names apart: a change to PATH removes
        // "PATH=/bin" but not "PATHS=1". The old entry goes before the new one is added, so a name
        // given twice in the changes ends with its last value.
        std::erase_if(env, [&](const std::string& e) {
            return e.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (c.find('=') != std::string::npos) env.push_back(c);
    }
    return CVector(std::move(env));
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const RunOptions& options) {
    RunResult r;
    if (argv.empty()) return r;
    const int in =
        options.input.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : scratch_file();
    const int out = scratch_file();
    // When merged, both streams share one descriptor and so one file offset, which keeps their
    // texts in the order written instead of overwriting each other.
    const int err = options.merge_stderr ? out : scratch_file();
    if (in < 0 || out < 0 || err < 0) return r;
    // A positioned write leaves the file offset at 0, so the child reads its input from the
    // beginning.
    if (!options.input.empty() && ::pwrite(in, options.input.data(), options.input.size(), 0) !=
                                      static_cast<ssize_t>(options.input.size()))
        return r;
    CVector args(argv);
    CVector envp = environment_with(env);
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    const char* program = options.program.empty() ? nullptr : options.program.c_str();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // An unusable directory or program ends the child with 127, as a shell reports a command
        // not found; _exit skips the exit handlers and buffered output copied from the parent.
        if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(127);
        ::execvpe(program != nullptr ? program : args.get()[0], args.get(), envp.get());
        ::_exit(127);
    }
    int status = 0;
    if (pid > 0) {
        const auto end = std::chrono::steady_clock::now() + options.deadline;
        std::chrono::milliseconds step{1};
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                r.timed_out = true;
                break;
            }
            std::this_thread::sleep_for(step);
            step = std::min(step * 2, std::chrono::milliseconds{20});
        }
        // A program killed at the deadline gives 128 + 9 = 137 with timed_out set. After a failed
        // fork this block is skipped and status stays -1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_from_start(out);
        if (!options.merge_stderr) r.err = read_from_start(err);
    }
    ::close(in);
    ::close(out);
    if (err != out) ::close(err);
    return r;
}

RunResult shell(const std::string& command, const RunOptions& options) {
    return run({"/bin/sh", "-c", command}, {}, options);
}

pid_t start_logged(const std::vector<std::string>& argv, const std::string& log) {
    if (argv.empty()) return -1;
    CVector args(argv);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execvp(args.get()[0], args.get());
        ::_exit(127);
    }
    ::close(fd);
    return pid;
}

pid_t start_orphan(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    CVector args(argv);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // The middle process exits once it has reported the id, which leaves the grandchild
        // without its parent, to be adopted by process 1. If this second fork fails, the -1
        // travels through the pipe as the answer.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execvp(args.get()[0], args.get());
            ::_exit(127);
        }
        const ssize_t w = ::write(fds[1], &grandchild, sizeof grandchild);
        ::_exit(w == sizeof grandchild ? 0 : 1);
    }
    ::close(fds[1]);
    pid_t orphan = -1;
    // The parent's write end is closed by now, so a middle process that dies without reporting
    // yields end of file here instead of a read that blocks for good.
    if (child < 0 || ::read(fds[0], &orphan, sizeof orphan) != sizeof orphan) orphan = -1;
    ::close(fds[0]);
    // Only the short-lived middle process is reaped; the orphan is no child of ours and cannot be
    // waited for.
    if (child > 0) ::waitpid(child, nullptr, 0);
    return orphan;
}

void empty_dir(const std::string& dir) {
    std::filesystem::create_directories(dir);
    for (const auto& e : std::filesystem::directory_iterator(dir))
        std::filesystem::remove_all(e.path());
}

}  // namespace qvtest
