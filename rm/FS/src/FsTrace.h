/*
 * The harvest's lines in the daemon's trace: one entry point, so that the
 * probe and the parsers build without the daemon's shell (the fuzz targets
 * give their own).
 */
#ifndef MOUNTMGRD_FSTRACE_H
#define MOUNTMGRD_FSTRACE_H

namespace fsharvest {

/* A formatted line at the daemon's trace point `event`, when its level is
 * on. */
void harvestTrace(unsigned int event, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace fsharvest

#endif
