/*
 * The harvest's trace lines go to the daemon's trace component through its
 * shell.
 */
#include "FsTrace.h"

#include <stdarg.h>
#include <stdio.h>

#include "rmshell/Shell.h"

namespace fsharvest {

void harvestTrace(unsigned int event, const char* format, ...) {
    telk_base::CTraceComponent* trace = rmshell::trace();
    // Most runs trace nothing: no text is formatted for them.
    if (trace == nullptr || trace->getDetailLevel(rmshell::kInfo) < 1) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    rmshell::traceLine(event, "%s", text);
}

}  // namespace fsharvest
