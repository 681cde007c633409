// The cluster facts both cluster calls answer (cu_info.cpp), shared with the
// group-services form in ext/src/node.cpp.
#pragma once

#include "nodeutil/cu_info.h"

// tsgs: the group-services form (its name from QV_CLUSTER_NAME).
__attribute__((visibility("hidden"))) void cu_cluster_info_for(cu_cluster_info_t* info, bool tsgs);
