// Fuzz target: hba_unmarshal_creds.
#include "cas_fuzz.h"

CAS_FUZZ_RECORD(hba_creds_t, hba_unmarshal_creds, hba_marshal_creds, hba_release_creds)
