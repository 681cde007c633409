// Runs the daemon's first steps and reports the option flags on standard
// output: "flags b.. c.. ...".  With PROBE_HOLD set it keeps running (and
// holding the lock) until a signal ends it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vnm/vnm_glob.h"
#include "vnm_comm.h"

extern "C" bool vnm_claim_before_log() { return vnm_claim_lock() != -2; }

int main(int argc, char** argv) {
    VNM_Glob::startup();
    VNM_Comm comm;
    if (comm.GetOptions(argc, argv) != 0) return 1;
    std::printf(
        "flags frame=%d commonly=%d daemon=%d tod=%d mpreset=%d register=%d scratch=%d trace=%d "
        "swrecov=%d\n",
        VNM_Glob::frameoption, VNM_Glob::commonlyoption, daemonoption, TOD_engineering_change,
        VNM_Glob::mpresetoption, vnm_register, resetScratchPads, VNM_Glob::traceoption,
        VNM_Glob::swrecovoption);
    std::fflush(stdout);
    if (std::getenv("PROBE_HOLD") != nullptr)
        for (int i = 0; i < 300; ++i) ::usleep(100000);
    return 0;
}
