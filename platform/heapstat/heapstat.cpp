// Memory statistics from glibc's mallinfo2 and the kernel's /proc/PID/maps.
#include "heapstat/heapstat.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {

// Reports heap figures from glibc and builds a typed memory map of a process from /proc. The index
// of each name here is the region type that TypeOf returns and the slot that db_get_memmap_1 adds
// to in type_size, so the three must change together. A finished map owns its region array and
// every name in it, and db_free_memmap_1 releases them.
const char* const db_region_type_names[DB_REGION_TYPES] = {
    "Program Text",   "Program Data",     "Heap",         "Stack",
    "Shared Library", "Anonymous Memory", "Other Mapping"};

// Any output pointer may be null and is then skipped. Separately mapped blocks are not part of
// uordblks, so the total adds hblkhd, and in_use receives the number of those blocks.
int db_malloc_stats_1(unsigned long long* total, unsigned long long* largest,
                      unsigned long long* in_use, unsigned long long* blocks,
                      unsigned long long* overhead) {
    const struct mallinfo2 m = mallinfo2();
    if (total) *total = m.uordblks + m.hblkhd;
    // glibc keeps no largest allocation; the largest it can name is the
    // space of its separately mapped blocks.
    if (largest) *largest = m.hblkhd;
    if (in_use) *in_use = m.hblks;
    if (blocks) *blocks = m.ordblks + m.smblks + m.hblks;
    // The fields are unsigned, so the comparison keeps the subtraction from wrapping to a huge
    // value.
    if (overhead)
        *overhead = m.arena > m.uordblks + m.fordblks ? m.arena - m.uordblks - m.fordblks : 0;
    return 0;
}

}  // extern "C"

namespace {

// Looks at the last path component only, so a directory name containing ".so" does not count.
// Searching anywhere in it also accepts versioned names such as libc.so.6.
bool EndsWithSo(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.find(".so") != std::string::npos;
}

// The order of tests matters: the executable is recognised first, even if its name contains ".so".
// An empty exe means its path could not be read, and its mappings then fall through to the later
// tests.
int TypeOf(const std::string& name, const char* perms, const std::string& exe) {
    if (!exe.empty() && name == exe) return perms[2] == 'x' ? 0 : 1;
    if (name == "[heap]") return 2;
    if (name.compare(0, 6, "[stack") == 0) return 3;
    if (!name.empty() && name[0] == '/' && EndsWithSo(name)) return 4;
    if (name.empty()) return 5;
    return 6;
}

}  // namespace

extern "C" {

db_memmap_t* db_get_memmap_1(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    char exe[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    const std::string exePath = n > 0 ? std::string(exe, size_t(n)) : std::string();
    FILE* f = fopen((dir + "/maps").c_str(), "re");
    if (f == nullptr) return nullptr;
    std::vector<db_region_t> regions;
    char line[8192];
    // Zeroed memory lets the sums start at 0 and leaves a map without regions valid, with count 0
    // and a null array.
    auto* map = static_cast<db_memmap_t*>(calloc(1, sizeof(db_memmap_t)));
    bool ok = map != nullptr;
    while (ok && fgets(line, sizeof line, f) != nullptr) {
        unsigned long long start = 0, end = 0;
        char perms[8] = {0};
        int at = 0;
        // Skipped fields and %n do not count towards the result, so 3 means that both addresses
        // and the permissions were read. The blank before %n swallows the padding, leaving `at` on
        // the name, or at the end of the line for an anonymous mapping.
        if (sscanf(line, "%llx-%llx %7s %*s %*s %*s %n", &start, &end, perms, &at) < 3) continue;
        std::string name = at > 0 ? std::string(line + at) : std::string();
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        db_region_t r{};
        r.start = start;
        r.end = end;
        r.size = end - start;
        // The zeroed r keeps the fifth byte as the terminator.
        memcpy(r.perms, perms, 4);
        r.type = TypeOf(name, perms, exePath);
        r.name = strdup(name.c_str());
        if (r.name == nullptr) {
            ok = false;
            break;
        }
        map->total += r.size;
        map->type_size[r.type] += r.size;
        regions.push_back(r);
    }
    fclose(f);
    if (ok && !regions.empty()) {
        map->regions = static_cast<db_region_t*>(malloc(sizeof(db_region_t) * regions.size()));
        ok = map->regions != nullptr;
        if (ok) {
            // This copies the name pointers, not the strings, so ownership passes to the map.
            memcpy(map->regions, regions.data(), sizeof(db_region_t) * regions.size());
            map->count = unsigned(regions.size());
        }
    }
    if (!ok) {
        // Names are freed through the vector because on failure the map has no region array yet.
        for (auto& r : regions) free(r.name);
        free(map);
        return nullptr;
    }
    return map;
}

void db_free_memmap_1(db_memmap_t* map) {
    if (map == nullptr) return;
    for (unsigned i = 0; i < map->count; ++i) free(map->regions[i].name);
    free(map->regions);
    free(map);
}

int db_malloc_list_1(db_memmap_t*, const char*, unsigned int, int (*)(const char*, ...)) {
    return 0;
}

}  // extern "C"
