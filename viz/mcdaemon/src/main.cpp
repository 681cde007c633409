// monitord: the hub daemon of resource monitoring and control, started by the
// subsystem controller as subsystem "qvrmc".
#include "mcd_parts.h"

int main(int argc, char** argv) { return monitord_main(argc, argv); }
