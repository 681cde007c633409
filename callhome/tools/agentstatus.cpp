// agentstatus: whether the ESS and the ODS run.

#include "agentutil.h"

int main() {
    callhome::secure_start();
    callhome::check_ps_ess(true);
    callhome::check_ps_ods(true);
    return 0;
}
