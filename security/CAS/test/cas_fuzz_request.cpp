// Fuzz target: hba_unmarshal_request.
#include "cas_fuzz.h"

CAS_FUZZ_RECORD(hba_request_t, hba_unmarshal_request, hba_marshal_request, hba_release_request)
