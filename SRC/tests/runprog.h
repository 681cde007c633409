// Runs a program and collects what it prints and its exit status.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace srctest {

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// argv[0] is a program path; env entries "NAME=value" are added, "NAME" alone
// is removed from the environment.
inline Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    char outp[] = "/tmp/srctest-out.XXXXXX", errp[] = "/tmp/srctest-err.XXXXXX";
    int ofd = mkstemp(outp), efd = mkstemp(errp);
    Result r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ofd, 1);
        dup2(efd, 2);
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        for (const auto& e : env) {
            auto eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> av;
        for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    close(ofd);
    close(efd);
    r.out = slurp(outp);
    r.err = slurp(errp);
    unlink(outp);
    unlink(errp);
    return r;
}

// Leaves the directory empty, made when missing.  A fixed directory may be a
// mount point of the sandbox, so it is emptied, never removed.
inline void empty_dir(const std::string& dir) {
    std::filesystem::create_directories(dir);
    for (const auto& e : std::filesystem::directory_iterator(dir))
        std::filesystem::remove_all(e.path());
}

inline std::string bin(const std::string& name) { return std::string(QV_BIN_DIR) + "/" + name; }

}  // namespace srctest
