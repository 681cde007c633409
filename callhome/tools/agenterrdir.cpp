// agenterrdir: makes the agent's error-data directory, open to everyone
// (mode 0777).  The directory is the agent's, so it is made and opened as
// the agent, and a link in its place is refused rather than followed; the
// exit status is that of the mode change.

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "agent_texts.h"
#include "agentutil.h"

using namespace callhome;

int main() {
    secure_start();
    set_path();
    become_root();
    int rc = as_agent([](int) {
        struct stat st {};
        if (lstat(path::kErrData, &st) == 0 && S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, text::kLinkRefused, path::kErrData);
            return 1;
        }
        return 0;
    });
    if (rc != 0) return 1;
    exec_cmd(Command{{path::kMkdir, "-p", path::kErrData}, RunAs::Agent});
    pid_t pid = spawn(Command{{path::kChmod, "777", path::kErrData}, RunAs::Agent});
    if (pid < 0) return 1;
    int st = wait_for(pid);
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
