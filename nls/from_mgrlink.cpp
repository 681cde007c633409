// The resource manager API's texts, "qv_rm.cat" set 1: its table is
// internal to its file, so the file is compiled here.
#include "../viz/rmgrapi/src/rmi_messages.cpp"
#include "makers.h"

void nls::mgrlink(Catalogue& c) { c.indexed(RMI_MSG_SET, cu_mesgtbl_qv_rm_set); }
