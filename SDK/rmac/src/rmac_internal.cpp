// Helpers of the library's sources (rmac_internal.h).
#include "rmac_internal.h"

#include <cstdio>

namespace rmac {

char** duplicateNames(char* const* names, unsigned int count, unsigned int category,
                      const char* location) {
    if (names == nullptr || count == 0) return nullptr;
    char** copy = newArray<char*>(count, category, location);
    try {
        // newArray zeroes the table, so if a duplicate throws, the entries not yet reached are
        // null and freeNames can walk the full count.
        for (unsigned int i = 0; i < count; ++i) copy[i] = duplicate(names[i], category, location);
    } catch (...) {
        freeNames(copy, count);
        throw;
    }
    return copy;
}

// Names come from malloc and the table from new[], hence the two different releases.
void freeNames(char** names, unsigned int count) {
    if (names == nullptr) return;
    for (unsigned int i = 0; i < count; ++i) std::free(names[i]);
    delete[] names;
}

// With 8-byte pointers, "ab", null and "c" need 24 + 3 + 2 = 29 bytes. The table fills offsets 0
// to 23, "ab" starts at 24 and "c" at 27. The entries point into the block, so they must not be
// freed singly.
char** nameBlock(char* const* names, unsigned int count, unsigned int category,
                 const char* location) {
    if (names == nullptr || count == 0) return nullptr;
    size_t size = sizeof(char*) * size_t(count);
    for (unsigned int i = 0; i < count; ++i)
        if (names[i] != nullptr) size += std::strlen(names[i]) + 1;
    char* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) throw RMACOperErrorV1(category, location, RMAC_LOCATION, "malloc", 0);
    char** table = reinterpret_cast<char**>(block);
    char* text = block + sizeof(char*) * size_t(count);
    for (unsigned int i = 0; i < count; ++i) {
        table[i] = nullptr;
        if (names[i] == nullptr) continue;
        const size_t len = std::strlen(names[i]) + 1;
        std::memcpy(text, names[i], len);
        table[i] = text;
        text += len;
    }
    return table;
}

void invariantFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "clientobjects: %s:%d: broken invariant: %s\n", file, line, what);
    std::fflush(stderr);
    // abort runs no exit handlers, so stderr is flushed beforehand.
    std::abort();
}

}  // namespace rmac
