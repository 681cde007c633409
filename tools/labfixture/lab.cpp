#include "qvlab/lab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qvlab {

namespace {

const std::string kScript = std::string(QV_SOURCE_DIR) + "/tools/lab";

}  // namespace

qvtest::RunResult Lab::lab(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kScript};
    argv.insert(argv.end(), args.begin(), args.end());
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

Lab::~Lab() { lab({"stop"}); }

qvtest::RunResult Lab::run(int k, const std::vector<std::string>& argv,
                           const qvtest::RunOptions& options) {
    std::vector<std::string> all = {kScript, "run", std::to_string(k)};
    all.insert(all.end(), argv.begin(), argv.end());
    return qvtest::run(all, {}, options);
}

pid_t Lab::spawn(int k, const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = fork();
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
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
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
    auto r = qvtest::run({kScript, "pid", std::to_string(k)});
    std::string pid = r.out;
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return "/proc/" + pid + "/root" + p;
}

std::string Lab::address(int net, int k) {
    return "10.61." + std::to_string(net) + "." + std::to_string(k);
}

}  // namespace qvlab
