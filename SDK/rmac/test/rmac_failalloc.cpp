// Failing allocations (rmac_failalloc.h).
#include "rmac_failalloc.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace {
std::atomic<unsigned int> failing{0};
std::atomic<unsigned int> made{0};

bool fails() {
    // The increment returns a number unique to this call, even with several threads allocating, so
    // one call at most matches and the failure fires once. Failing calls count too.
    const unsigned int n = ++made;
    return failing.load() != 0 && n == failing.load();
}
}  // namespace

namespace rmacfail {
void failAllocation(unsigned int nth) {
    made = 0;
    failing = nth;
}
unsigned int allocations() { return made.load(); }
}  // namespace rmacfail

extern "C" {
// With the linker's wrap option, calls to malloc arrive at the __wrap_ name, and __real_ reaches
// the actual allocator.
void* __real_malloc(size_t);
void* __wrap_malloc(size_t n) { return fails() ? nullptr : __real_malloc(n); }
// Mangled name of operator new[](size_t, const std::nothrow_t&); the pair below is the
// single-object form.
void* __real__ZnamRKSt9nothrow_t(size_t, const std::nothrow_t&);
void* __wrap__ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t& t) {
    return fails() ? nullptr : __real__ZnamRKSt9nothrow_t(n, t);
}
void* __real__ZnwmRKSt9nothrow_t(size_t, const std::nothrow_t&);
void* __wrap__ZnwmRKSt9nothrow_t(size_t n, const std::nothrow_t& t) {
    return fails() ? nullptr : __real__ZnwmRKSt9nothrow_t(n, t);
}
}
