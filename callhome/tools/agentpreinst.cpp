// agentpreinst: makes the agent's account (and the group whose members may
// run the agent tools), shows the Java version and removes the error-data
// time file.  The commands' results are not looked at.

#include "agent_texts.h"
#include "agentutil.h"

using namespace callhome;

int main() {
    secure_start();
    set_path();
    become_root();
    exec_cmd(Command{{path::kGroupadd, "-f", path::kToolGroup}});
    exec_cmd(
        Command{{path::kUseradd, "-d", path::kAgentHome, "-g", "root", "-m", path::kAgentUser}});
    exec_cmd(Command{{path::kUsermod, "-a", "-G", path::kToolGroup, path::kAgentUser}});
    exec_cmd(Command{{path::kJava, "-version"}});
    exec_cmd(Command{{path::kRm, "-f", path::kErrTime}, RunAs::Agent});
    return 0;
}
