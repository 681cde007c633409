// The version text carried by internal-error inserts and error trace records.
#include "rmi_internal.h"

extern "C" const char rmi_version_text[] = "mgrlink 1.1";
