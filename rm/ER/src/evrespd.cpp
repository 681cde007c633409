// evrespd: the event-response resource manager "Zyb.ZAZI", started by the
// hub through its resource-manager definition (subsystem "evrespd").
//
// Before any request is served, main builds the three class control points
// in their order and starts the command queue with its workers and the
// association class.
#include "EvrespdMain.h"

int main() { return evrespd::runEvrespd(evrespd::Startup()); }
