// The serving path's locks that no condition waits on.
#ifndef MGRLINK_RMI_FAST_MUTEX_H
#define MGRLINK_RMI_FAST_MUTEX_H

#include "qv/fast_mutex.h"

inline void rmi_cpu_relax() { qv::cpu_relax(); }

using rmi_fast_mutex = qv::FastMutex;

#endif
