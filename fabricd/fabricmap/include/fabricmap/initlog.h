// What the device-database library takes from the program that loads it:
// the initialisation log and its writer.  The program defines both
// (fabricd/vnm_init/init_util); the library leaves them undefined and they
// bind at load time to the program's one copy.
#pragma once

#include "ice/logfile.h"
#include "vnm/pktlib.h"

// Appends the text unchanged to the initialisation log and flushes it; every
// caller's text is written whole, never mixed with another thread's.
void traceit(const char* text);

// The initialisation log, "/var/vyt/log/VNM_Init.log".
extern LogFile initLog;

// The initialisation task's request builder (queue INIT_MSGQ); the CEC
// database queues its register answers through it.
extern PktLib pkt;
