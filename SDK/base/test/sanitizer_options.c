/* Threads of the class layer install alternate signal stacks of their own;
   AddressSanitizer must then not manage (and unmap) one per thread itself.
   C, so that the many programs that list it compile it without the test
   programs' precompiled header (that took half a second each). */
const char* __asan_default_options(void);
const char* __asan_default_options(void) { return "use_sigaltstack=0"; }
