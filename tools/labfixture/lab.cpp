/*
 * Drives the lab by running the tools/lab script as a child process for each operation; a Lab
 * object itself holds just the node count, the start result and its error text. Control commands
 * go through lab() and are judged by exit status, while run() and spawn() put a program's argv
 * behind the script's "run K". Sanitizer reports travel by files instead: reports() reads them
 * from a directory that outlasts the nodes, and the destructor turns them into test failures.
 */
#include "qvlab/lab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace qvlab {

namespace {

const std::string kScript = std::string(QV_SOURCE_DIR) + "/tools/lab";

// Where tools/lab keeps the nodes' sanitizer reports (each node's
// /var/adm/sanitizer).
std::filesystem::path reports_dir() {
    // An empty QV_LAB_DIR counts as unset, which gives /tmp/qvlab/sanitizer; a value of /x gives
    // /x/sanitizer.
    const char* d = std::getenv("QV_LAB_DIR");
    return std::filesystem::path(d != nullptr && *d != '\0' ? d : "/tmp/qvlab") / "sanitizer";
}

}  // namespace

qvtest::RunResult Lab::lab(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    // Merging standard error into r.out lets the constructor put the script's complaints into
    // error_.
    return qvtest::run(argv, {}, {.merge_stderr = true});
}

Lab::Lab(int nodes) : nodes_(nodes) {
    if (std::getenv("QV_SANDBOX") == nullptr) {
        error_ = "the lab runs inside tools/sandbox";
        return;
    }
    lab({"stop"});  // what an earlier test program left
    const auto r = lab({"start", std::to_string(nodes)});
    ok_ = r.status == 0;
    if (!ok_) error_ = "lab start: " + r.out;
}

// A daemon's sanitizer report is a fault of the test that ran it, even when
// every check passed and the daemon's output is gone with its node.
Lab::~Lab() {
    // Stop comes before reports() so that what daemons write while they end is still collected.
    lab({"stop"});
    if (std::getenv("QV_SANDBOX") == nullptr) return;
    for (const std::string& report : reports()) ADD_FAILURE() << "sanitizer report " << report;
    std::error_code ec;
    // Without this removal the next Lab would report the same files again.
    std::filesystem::remove_all(reports_dir(), ec);
}

std::vector<std::string> Lab::reports() const {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    // A directory that can't be opened sets ec and ends the loop at once, so the result is empty
    // rather than an exception.
    for (auto it = fs::recursive_directory_iterator(reports_dir(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file() || it->file_size() == 0) continue;
        const std::string name = it->path().lexically_relative(reports_dir()).string();
        found.push_back(name + ":\n" + qvtest::slurp(it->path().string()));
    }
    std::sort(found.begin(), found.end());
    return found;
}

qvtest::RunResult Lab::run(int k, const std::vector<std::string>& argv,
                           const qvtest::RunOptions& options) {
    std::vector<std::string> all = {kScript, "run", std::to_string(k)};
    all.insert(all.end(), argv.begin(), argv.end());
    return qvtest::run(all, {}, options);
}

pid_t Lab::spawn(int k, const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = fork();
    // The parent leaves here with the child's id, or with -1 when fork failed; the caller has to
    // reap the child with waitpid.
    if (pid != 0) return pid;
    const int fd =
        open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    if (in >= 0) dup2(in, 0);
    std::vector<std::string> all = {kScript, "run", std::to_string(k)};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // The pointers refer into the strings of `all`, so it must be complete by now and stay
    // unchanged until execv.
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached when execv fails; _exit keeps the forked copy from running the test program's exit
    // handlers.
    _exit(127);
}

bool Lab::cut(int k, int net) {
    return lab({"cut", std::to_string(k), std::to_string(net)}).status == 0;
}

bool Lab::restore(int k, int net) {
    return lab({"restore", std::to_string(k), std::to_string(net)}).status == 0;
}

bool Lab::kill(int k) { return lab({"kill", std::to_string(k)}).status == 0; }

bool Lab::revive(int k) { return lab({"node", std::to_string(k)}).status == 0; }

std::string Lab::path(int k, const std::string& p) const {
    // The process id is asked for on every call, as a revived node has a new one; don't keep a
    // path across kill() and revive().
    auto r = qvtest::run({kScript, "pid", std::to_string(k)});
    std::string pid = r.out;
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return "/proc/" + pid + "/root" + p;
}

std::string Lab::address(int net, int k) {
    return "10.61." + std::to_string(net) + "." + std::to_string(k);
}

}  // namespace qvlab
