// The hardware-server transfer layer.  For now it holds what the request
// builders use of it: the process's vport and target tables and its own
// address; the connection and the send and receive paths join it here.
#pragma once

#include <cstdint>

#include "hw_tables.h"
#include "vnm_glob.h"

class XferLib {
  public:
    // The console's own IPv4 address (first octet most significant).
    static uint32_t getipaddr() { return VNM_Glob::myip; }

    static VPortTbl vt;
    static TargetTbl tmap;
};
