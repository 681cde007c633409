// The command runner's peer in the benchmarks: four threads, each spawning
// root's shell with "-c LINE" through posix_spawn and waiting for it.
#pragma once

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace erbench {

// `runs` runs in all; runs per second.
inline double SpawnPeerRate(int runs, const std::string& line) {
    const passwd* root = getpwnam("root");
    const char* shell = root != nullptr && root->pw_shell[0] != '\0' ? root->pw_shell : "/bin/sh";
    std::atomic<int> left{runs};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            while (left.fetch_sub(1) > 0) {
                char* argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"),
                                const_cast<char*>(line.c_str()), nullptr};
                pid_t pid = 0;
                if (posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) != 0) continue;
                int status = 0;
                waitpid(pid, &status, 0);
            }
        });
    for (std::thread& t : workers) t.join();
    return runs / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace erbench
