// Helpers of the library's sources (rmac_internal.h).
#include "rmac_internal.h"

#include <cstdio>

namespace rmac {

char** duplicateNames(char* const* names, unsigned int count, unsigned int category,
                      const char* location) {
    if (names == nullptr || count == 0) return nullptr;
    char** copy = newArray<char*>(count, category, location);
    try {
        for (unsigned int i = 0; i < count; ++i) copy[i] = duplicate(names[i], category, location);
    } catch (...) {
        freeNames(copy, count);
        throw;
    }
    return copy;
}

void freeNames(char** names, unsigned int count) {
    if (names == nullptr) return;
    for (unsigned int i = 0; i < count; ++i) std::free(names[i]);
    delete[] names;
}

void invariantFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "clientobjects: %s:%d: broken invariant: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace rmac
