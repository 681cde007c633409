// Internal: the working-space pass behind CDaemon::ManageWorkingSpace, kept
// apart from the daemon class so that it can be exercised on its own.
#ifndef TELK_BASE_WORKING_SPACE_H
#define TELK_BASE_WORKING_SPACE_H

namespace telk_base {

int manageWorkingSpace(const char* runDir, const char* logDir, long spaceLimit,
                       unsigned int traceSize);

}  // namespace telk_base

#endif
