// The controller's request commands share one program text (ctl.cpp);
// each command's program only names its command (main.cpp, CTL_CMD).
#pragma once

namespace ctlcmd {

enum Cmd {
    kStart,
    kHalt,
    kTraceOn,
    kTraceOff,
    kRefresh,
    kConf,
    kMonPolicy,
    kMonRefresh,
    kMonPortStart
};

// The command's whole run: what its main returns.
int run(Cmd cmd, int argc, char** argv);

}  // namespace ctlcmd
