/*
 * Runs the single Jotterd object through DaemonMain(), calling DaemonInit() first when
 * --make_daemon is given.
 */
#include <cstring>

#include "jotterd.h"

int main(int argc, char** argv) {
    bool make_daemon = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--make_daemon") == 0) make_daemon = true;
    static Jotterd daemon;
    if (make_daemon) daemon.DaemonInit();
    return daemon.DaemonMain();
}
