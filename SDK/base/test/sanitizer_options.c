/* Threads of the class layer install alternate signal stacks of their own;
   AddressSanitizer must then not manage (and unmap) one per thread itself.
   C, so that the many programs that list it compile it without the test
   programs' precompiled header (that took half a second each). */
#include "lab_sanitizer_reports.h"

QV_SANITIZER_DEFAULT_OPTIONS("use_sigaltstack=0")
