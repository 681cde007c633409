// The main of one request command: built once per command with its CTL_CMD.
#include "ctl.h"

int main(int argc, char** argv) { return ctlcmd::run(ctlcmd::CTL_CMD, argc, argv); }
