// The process globals the frame microcode classes trace with.  Each program
// (partflash, partload, a test) defines them.
#pragma once

#include <string>

#include "jotter/traceit.h"

extern Traceit trace;
extern std::string current_hostname;  // the host field of every record
extern std::string trace_mtms;        // the entity: the frame worked on
