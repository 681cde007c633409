// Failing the Nth allocation the program's own code makes (the class
// library's objects are linked into the test programs): malloc and the
// nothrow forms of operator new and new[], wrapped at link time.
#pragma once

namespace rmacfail {

// From now on, allocation number `nth` (1 the next) fails; 0 stops failing.
void failAllocation(unsigned int nth);
// Allocations made since the last failAllocation call.
unsigned int allocations();

}  // namespace rmacfail
