// The initialisation log and the small routines around it, on the daemon's
// side: the device-database library binds traceit and initLog from here.
#pragma once

#include <vector>

#include "fabricmap/initlog.h"
#include "qv/locid.h"
#include "vnm/mp_regs.h"
#include "vnm/msgpkt.h"

constexpr const char* INIT_LOG_PATH = "/var/vyt/log/VNM_Init.log";
constexpr int INIT_LOG_BYTE_LIMIT = 7000000;

// Sets the byte limit and checks the size of the initialisation log under
// the lock every traceit takes, so no writer meets a rotation half done.
void initLogSetByteLimit(int limit);
int initLogCheckSize();

// "SYSEVENT: <text>\n" through traceit, at most 255 characters in all.
void sysevent(const char* text);
// The same for a line formatted into 240 bytes.
void syseventf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The local time as "mm/dd/yy hh:mm:ss " into buf (at least 20 bytes).
void tstamp(char* buf);
// "<label>: " and " %x" for each byte, one line (at most 1023 characters).
void printbytes(const char* label, const unsigned char* bytes, int count);
void PrintScomVecPlain(std::vector<MP_Regs_Cmd_t>& v);
void PrintDCAscratch(loc_id_t& l, DCAscratch& d);
// Writes a cleared scratchpad to the switch board's DCA at frame and cage
// and queues the request; the reply comes to the initialisation queue.
void resetDCAscratch(unsigned int frame, unsigned int cage);
