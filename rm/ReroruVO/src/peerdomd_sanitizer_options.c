/* Threads of the class layer install alternate signal stacks of their own:
   AddressSanitizer must not manage (and unmap) one per thread itself.  In
   the lab a stand-in library is preloaded into every process of a node
   (/etc/ld.so.preload) ahead of the sanitizer's runtime, and daemons the
   subsystem controller starts get no options from the environment: the
   link-order check is left off here. */
#include "../../../SDK/base/test/lab_sanitizer_reports.h"

QV_SANITIZER_DEFAULT_OPTIONS("use_sigaltstack=0:verify_asan_link_order=0")
