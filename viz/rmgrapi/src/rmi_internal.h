// Private declarations shared by the library's source files.
#ifndef MGRLINK_RMI_INTERNAL_H
#define MGRLINK_RMI_INTERNAL_H

#include "mgrlink/rm_api.h"

extern "C" const char rmi_version_text[];

#endif
