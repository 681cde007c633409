// agentpostinst: the properties file when it is missing or empty, the
// agent's inittab lines, init told, the agent's two user commands linked,
// and the agent's directories given to it.

#include "agent_texts.h"
#include "agentutil.h"

using namespace callhome;

int main() {
    secure_start();
    set_path();
    become_root();
    if (check_propfile() != 0) create_propfile();
    add2inittab();
    exec_cmd(Command{{path::kTelinit, "q"}});
    exec_cmd(Command{{path::kLn, "-sf", "/usr/tolvane/bin/twlui", "/bin/twlui"}});
    exec_cmd(Command{{path::kLn, "-sf", "/usr/tolvane/bin/twlinit", "/bin/twlinit"}});
    set_permissions();
    return 0;
}
