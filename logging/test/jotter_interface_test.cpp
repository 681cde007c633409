// A user of libjotter sees the trace interface and what it shares with the
// logging family (the location identifier), nothing of fabricd: neither its
// headers, namespaced or bare, nor its sources.  This file is compiled with
// jotter's usage requirements alone.
#include "jotter/traceit.h"

#if __has_include("vnm/msg.h") || __has_include("vnm/msgtypes.h")
#error "jotter's usage requirements reach fabricd's headers"
#endif
#if __has_include("msg.h") || __has_include("vnm_glob.h")
#error "jotter's usage requirements reach fabricd's sources"
#endif

#include "qv/locid.h"

int main() { return 0; }
