// The daemon object of "Zyb.ReroruVO": the framework's daemon shell with the
// debug flag of its refresh and the group lines of its long status.
#pragma once

#include "rmf/RMDaemon.h"

class ReroruVODaemon : public telk_rmf::RMDaemon {
  public:
    ReroruVODaemon(const char* name, unsigned int traceFileSize, unsigned int workingSpaceSize,
                   const char* traceLevels, const char* traceOnLevels);
    ~ReroruVODaemon() override;

    // ReroruVODebug follows the existence of "/var/qv/cfg/DEBUG".
    void refresh() override;
    void getStatus() override;
};
