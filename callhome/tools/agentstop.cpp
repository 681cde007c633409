// agentstop: stops the agent; the exit status is the stop's code (-1 is
// seen as 255).

#include "agentutil.h"

int main() {
    callhome::secure_start();
    return callhome::agentstop();
}
