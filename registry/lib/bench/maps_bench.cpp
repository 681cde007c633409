// Storage-level benchmark (a program, not a test): durable write brackets
// that change one row of tables of 1k, 10k and 100k rows (4 columns, a
// 40-byte blob per row), brackets per second and bytes written per bracket
// (from /proc/self/io), next to the bytes a snapshot copying whole maps
// would write.  Usage: regengine_maps_bench [directory] (default /tmp).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "../test/maps_fixture.h"
#include "../test/test_dir.h"
#include "regengine/SRLock.h"

using namespace mapsfx;

namespace {

unsigned long long BytesWritten() {
    std::ifstream in("/proc/self/io");
    std::string name;
    unsigned long long value;
    while (in >> name >> value) {
        if (name == "wchar:") return value;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string parent = argc > 1 ? argv[1] : "/tmp";
    std::printf("%-8s %12s %14s %16s %10s\n", "rows", "brackets/s", "bytes/bracket",
                "whole-map bytes", "ratio");
    for (unsigned rows : {1000u, 10000u, 100000u}) {
        TestDir dir(parent);
        const std::string base = dir / "T";
        const Shape shape{4, rows, rows * 40, 1};
        Make(base, shape, 1);
        SRRWLock lock(::strdup((base + ".lock").c_str()));
        std::unique_ptr<SRTableMaps> t(Open(base));
        const unsigned brackets = 200;
        const unsigned long long before = BytesWritten();
        const auto start = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < brackets; ++i) {
            if (lock.lockWrite() != 0 || t->beginWrite() != 0) return 1;
            const unsigned row = (i * 7919u) % rows;
            std::uint64_t v = i;
            Put(t->rows(), row * 4 * 8 + 8, &v, 8);
            Put(t->variable(), (row * 40) % (rows * 40 - 8), &v, 8);
            if (t->commitWrite(0, 0, 0, 0) != 0 || lock.unlockWrite() != 0) return 1;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double perBracket = double(BytesWritten() - before) / brackets;
        const double whole = double(t->state()->totalBytes()) + t->columns()->totalBytes() +
                             t->rows()->totalBytes() + t->variable()->totalBytes();
        std::printf("%-8u %12.0f %14.0f %16.0f %9.1fx\n", rows, brackets / seconds, perBracket,
                    whole + 1, (whole + 1) / perBracket);
    }
    return 0;
}
