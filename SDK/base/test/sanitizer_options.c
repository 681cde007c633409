// Threads of the class layer install alternate signal stacks of their own;
// AddressSanitizer must then not manage (and unmap) one per thread itself.
extern "C" const char* __asan_default_options() { return "use_sigaltstack=0"; }
