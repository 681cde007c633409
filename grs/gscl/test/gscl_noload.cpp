// Run with a copy of libgrpobj alone in DIR (LD_LIBRARY_PATH=DIR):
//   gscl_noload DIR LIBRARY
// The set-up fails while the thread-safe library is missing from DIR and
// works once LIBRARY has been copied there; the process lives on between.
#include <poll.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "gscl/GSController.h"

using namespace telk_gscl_V1;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    telk_gscl_V3::GSController ctl(0x0003000C);
    du_di_rc_t rc = ctl.initialize();
    std::printf("first rc=%d fd=%d\n", rc, ctl.getGSDescriptor());
    std::fflush(stdout);
    {
        std::ifstream in(argv[2], std::ios::binary);
        std::ofstream out(std::string(argv[1]) + "/libgrpsvc_r.so", std::ios::binary);
        out << in.rdbuf();
    }
    rc = ctl.initialize();
    std::printf("then rc=%d\n", rc);
    std::fflush(stdout);
    GSProvider p("NoLoad", 1, nullptr);
    if (rc == DU_DI_OK && p.joinGroup() == DU_DI_OK) {
        for (int i = 0; i < 600 && p.getClientState() != GS_IAM_JOINED; ++i) {
            pollfd pf{ctl.getGSDescriptor(), POLLIN, 0};
            poll(&pf, 1, 100);
            if (ctl.dispatch(DU_DI_NON_BLOCKING) != DU_DI_OK) break;
        }
        timespec t{};
        std::printf("joined rc=%d\n",
                    p.waitForNotification(telk_gscl::GS_TRIGGER_AFTER_CALLBACK,
                                          GSGetAbsTime(&t, 10), nullptr, nullptr));
    }
    ctl.quit();
    return 0;
}
