#include "xferlib.h"

VPortTbl XferLib::vt;
TargetTbl XferLib::tmap;
