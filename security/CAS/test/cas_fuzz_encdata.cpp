// Fuzz target: hba_unmarshal_encdata.
#include "cas_fuzz.h"

CAS_FUZZ_RECORD(hba_encdata_t, hba_unmarshal_encdata, hba_marshal_encdata, hba_release_encdata)
