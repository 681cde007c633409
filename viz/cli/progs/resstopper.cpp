// resstopper: takes resources offline (-z: as failed).
#include "resstate.h"

int main(int argc, char** argv) {
    static const resstate::Program p{resstate::Command::Offline, "D:ehiI:ko:r:s:tTVz", 20,
                                     MC_SD_USAGE_OFFLINE_ARG};
    return resstate::run(p, argc, argv);
}
