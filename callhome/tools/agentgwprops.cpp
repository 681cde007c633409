// agentgwprops: makes the agent's properties file through its configuration
// class and gives the agent its directories.

#include "agentutil.h"

int main() {
    callhome::secure_start();
    callhome::create_propfile();
    return 0;
}
