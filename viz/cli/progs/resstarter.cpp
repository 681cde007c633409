// resstarter: brings resources online.
#include "resstate.h"

// Hands the online command, its flags and its argument usage to resstate::run.
int main(int argc, char** argv) {
    static const resstate::Program p{resstate::Command::Online, "D:ehiI:ko:r:s:tTV", 19,
                                     MC_SD_USAGE_ONLINE_ARG};
    return resstate::run(p, argc, argv);
}
