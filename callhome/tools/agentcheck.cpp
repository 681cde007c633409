// agentcheck: the configuration summary and the processes' states.

#include "agentutil.h"

int main() {
    callhome::secure_start();
    return callhome::check_status();
}
