// The routines of message security that the security API (secgate) and the
// identity-mapping library (usermapper) compute with: the Kryl crypto
// primitives and the security file routines of the host authentication
// store.  Both come from static libraries built with hidden visibility
// (vesmora, has_store); a library that links the target msgsec_internal
// gets its own copy compiled in and exports none of it.  Not installed.
#pragma once

#include <ctime>

#include "msgguard/msgguard_has.h"  // the HAS_S_ codes the file routines return
#include "vesmora/kryl.h"           // Kryl_md5Init, Kryl_md5, Kryl_desKey, Kryl_des,
                                    // Kryl_trng, Kryl_kernelRandom

// Security file routines.  Each failure leaves its message of "qvhas.cat"
// in the thread's error object.

// 0 with the file's modification time in whole seconds; 21 when the file
// does not exist.
int sec__time_file(const char* name, time_t* stamp);
// Checks the file (missing, not regular, unreadable) and opens it read-only
// (`read_write` 0) or read-write (1): 0, 21 missing, 12 access denied,
// 6 memory.  The descriptor is closed on exec.
int sec__open_file(const char* name, int read_write, int* fd);
// Closes the descriptor when it is open and sets it to -1; returns 0.
int sec__close_file(int* fd);
// A shared lock on the whole file, retried every 31 microseconds for up to
// 2 seconds: 0, or 30 when the time runs out.
int sec__readlock_file(int fd, const char* caller);
int sec__unlock_file(int fd, const char* caller);
