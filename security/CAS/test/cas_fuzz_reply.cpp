// Fuzz target: hba_unmarshal_reply.
#include "cas_fuzz.h"

CAS_FUZZ_RECORD(hba_reply_t, hba_unmarshal_reply, hba_marshal_reply, hba_release_reply)
