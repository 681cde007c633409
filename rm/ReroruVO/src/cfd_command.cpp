// Commands without a shell, directories made and trees removed without
// following links.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cfd_errors.h"
#include "cfd_files.h"
#include "rmf/RMErrors.h"

using telk_rmf::RMOperError;

// Runs programs from argument lists and does the file work beneath the daemon: tree removal,
// directory creation, token scanning and whole-file replacement. exec_command and run_command both
// go through lclCommand::run, which has buildCommandLine make one quoted line, waits for the
// program and returns its status, while outputCapture gathers its output in two strings.
// mkdir_replace relies on removeTree to clear an existing path. The destructor kills before it
// waits, because waiting first would last as long as the program does.
lclCommand::~lclCommand() {
    // The capture callback uses this object's members.
    killCommand();
    waitCompletion(nullptr);
}

namespace {

// Appends what still fits of `length` bytes; the rest is dropped.
void keepCaptured(std::string* text, const char* data, int length) {
    // The size test also protects the unsigned subtraction below, which would wrap once the text
    // exceeded the cap. With 10 bytes of room and 25 arriving, 10 are kept.
    if (data == nullptr || length <= 0 || text->size() >= kCapturedText) return;
    text->append(data, std::min(static_cast<size_t>(length), kCapturedText - text->size()));
}

}  // namespace

void lclCommand::outputCapture(char* out, int outLength, char* err, int errLength) {
    keepCaptured(&itsOut, out, outLength);
    keepCaptured(&itsErr, err, errLength);
}

// The arguments ls, a b and it's give the line: ls "a b" "it's". False means an empty list, a
// control character, an argument holding both kinds of quote, or a line of `limit` bytes or more.
bool buildCommandLine(const std::vector<std::string>& argv, size_t limit, std::string* line) {
    line->clear();
    if (argv.empty()) return false;
    for (const std::string& a : argv) {
        for (unsigned char c : a)
            if (c < 0x20 || c == 0x7f) return false;
        // An empty argument needs quotes or it would vanish between two spaces. Tabs need no test
        // here, since control characters were refused above.
        const bool blank = a.empty() || a.find(' ') != std::string::npos;
        const bool dq = a.find('"') != std::string::npos;
        const bool sq = a.find('\'') != std::string::npos;
        if (!line->empty()) *line += ' ';
        if (!blank && !dq && !sq) {
            *line += a;
        } else if (!dq) {
            *line += '"' + a + '"';
        } else if (!sq) {
            *line += '\'' + a + '\'';
        } else {
            return false;
        }
    }
    return line->size() < limit;
}

int lclCommand::run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    unsigned int flags) {
    std::string line;
    if (!buildCommandLine(argv, kCommandLineLimit, &line))
        throw RMOperError("lclCommand::run", __LINE__, __FILE__, "command line", E2BIG);
    // The daemon's own QV_CLUSTER_NAME (the domain its group-services
    // connection looks for) is never handed down: a command gets the
    // variable only when the caller names it (a bare name removes it).
    std::vector<std::string> items = env;
    bool named = false;
    const std::string variable = kClusterNameVariable;
    for (const std::string& e : env)
        named = named || e == variable || e.rfind(variable + "=", 0) == 0;
    if (!named) items.emplace_back(kClusterNameVariable);
    // These pointers borrow from `items`, so they are gathered after its last insertion, and
    // `items` must outlive the run.
    std::vector<const char*> envp;
    for (const std::string& e : items) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    // Cleared so that a second run of the same object does not report the first one's output.
    itsOut.clear();
    itsErr.clear();
    int status = 0;
    if (pTrace) pTrace->recordString(kCfdInfo, 1, kTrcText, line.c_str());
    runCommandWait(line.c_str(), envp.data(), &status, flags);
    if (pTrace) pTrace->recordInt32(kCfdInfo, 1, kTrcValues, status);
    return status;
}

// Returns the program's status, or -1 when nothing was started. access() does no PATH search, so
// argv[0] has to be a path.
int exec_command(const std::vector<std::string>& argv) {
    // The runner answers a program it cannot start with an exit status of
    // its own; say so before a run instead.
    if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0) return -1;
    lclCommand c(1024);
    return c.run(argv, {}, 0);
}

void run_command(int messageNumber, int errorId, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env) {
    lclCommand c(4096);
    const int status =
        c.run(argv, env, telk_base::kCommandCaptureOut | telk_base::kCommandCaptureErr);
    if (status != 0)
        CFDException("run_command", __LINE__, __FILE__, errorId, messageNumber, status,
                     c.err().substr(0, kCommandErrorText).c_str());
}

namespace {

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    // FTW_DP marks a directory whose contents were already visited, the only kind that needs
    // AT_REMOVEDIR. A positive return stops the walk and becomes nftw's result, which is how errno
    // reaches removeTree.
    const int flags = type == FTW_DP ? AT_REMOVEDIR : 0;
    if (::unlinkat(AT_FDCWD, path, flags) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace

void removeTree(const char* path) {
    struct stat st {};
    // lstat looks at a link itself, so a link to a directory is unlinked below and its target
    // stays.
    if (::lstat(path, &st) != 0) {
        if (errno == ENOENT) return;
        throw RMOperError("removeTree", __LINE__, __FILE__, "lstat", errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(AT_FDCWD, path, 0) != 0 && errno != ENOENT)
            throw RMOperError("removeTree", __LINE__, __FILE__, "unlinkat", errno);
        return;
    }
    // Depth first, links reported as themselves, this file system only.
    errno = 0;
    const int rc = ::nftw(path, removeEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    if (rc > 0) throw RMOperError("removeTree", __LINE__, __FILE__, "unlinkat", rc);
    if (rc < 0) throw RMOperError("removeTree", __LINE__, __FILE__, "nftw", errno);
}

int mkdir_replace(const char* path, unsigned int mode, int replace) {
    if (::mkdir(path, static_cast<mode_t>(mode)) != 0) {
        if (errno != EEXIST || replace != 1)
            throw RMOperError("mkdir_replace", __LINE__, __FILE__, "mkdir", errno);
        // Whatever holds the path goes, a plain file or link as well as a directory. Any `replace`
        // other than 1 reports EEXIST instead.
        removeTree(path);
        if (::mkdir(path, static_cast<mode_t>(mode)) != 0)
            throw RMOperError("mkdir_replace", __LINE__, __FILE__, "mkdir", errno);
    }
    // The mode as asked, whatever the umask.
    if (::chmod(path, static_cast<mode_t>(mode)) != 0)
        throw RMOperError("mkdir_replace", __LINE__, __FILE__, "chmod", errno);
    return 0;
}

// Finds the next word but leaves the cursor at its start, so the caller adds `length` before
// asking again. For "  ab cd" the cursor stops at 'a' with length 2.
int getToken(char** cursor, int* length) {
    char* p = *cursor;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    *cursor = p;
    // '#' and '/' end the scan only at the start of a word; "a#b" is one token.
    if (*p == '\0' || *p == '#' || *p == '/') {
        *length = 0;
        return 0;
    }
    int n = 0;
    while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t' && p[n] != '\n' && p[n] != '\r' &&
           p[n] != '\v' && p[n] != '\f')
        ++n;
    *length = n;
    return 1;
}

void CFDfputs(const char* text, FILE* file) {
    if (std::fputs(text, file) == EOF || std::ferror(file))
        throw RMOperError("CFDfputs", __LINE__, __FILE__, "fputs", errno);
}

void writeFileWhole(const std::string& path, const std::string& data, unsigned int mode,
                    const char* openCall, const char* closeCall) {
    const std::string temp = path + ".tmp";
    // A fresh temporary: a leftover (or a link planted there) is not
    // written through.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) throw RMOperError("writeFileWhole", __LINE__, __FILE__, openCall, errno);
    const char* call = nullptr;
    int error = 0;
    for (size_t done = 0; done < data.size() && call == nullptr;) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so EIO stands in and the loop cannot spin.
        if (n <= 0) {
            call = "write";
            error = n < 0 ? errno : EIO;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    if (call == nullptr && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        call = "fchmod";
        error = errno;
    }
    // The data is flushed before the rename, so the final name is not switched to contents still
    // unwritten.
    if (call == nullptr && ::fdatasync(fd) != 0) {
        call = "fdatasync";
        error = errno;
    }
    // The descriptor is closed on every path, but a close failure is reported only when no earlier
    // error exists.
    if (::close(fd) != 0 && call == nullptr) {
        call = closeCall;
        error = errno;
    }
    if (call == nullptr && ::rename(temp.c_str(), path.c_str()) != 0) {
        call = "rename";
        error = errno;
    }
    if (call != nullptr) {
        ::unlink(temp.c_str());
        throw RMOperError("writeFileWhole", __LINE__, __FILE__, call, error);
    }
}
