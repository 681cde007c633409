// resclearer: resets resources out of the failed-offline state.
#include "resstate.h"

int main(int argc, char** argv) {
    static const resstate::Program p{resstate::Command::Reset, "D:ehiI:ko:r:s:tTV", 21,
                                     MC_SD_USAGE_RESET_ARG};
    return resstate::run(p, argc, argv);
}
