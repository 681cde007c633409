// The operations the crash harness interrupts, one per run:
//   crash_child create BASE   a new table of shape A
//   crash_child grow BASE     table A becomes the larger B (maps grow)
//   crash_child shrink BASE   table B becomes the smaller C (files truncated)
//   crash_child stream BASE   counts up for ever, one write bracket per step,
//                             printing each step once it is committed
//   crash_child table OP BASE one table operation (table_ops.h); OP "stream"
//                             streams table commits as "stream" does
// Exit status 0 when the operation completed, 1 when it failed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "crash_shapes.h"
#include "regengine/SRException.h"
#include "regengine/SRLock.h"
#include "table_ops.h"

using namespace mapsfx;

namespace {

int Change(const std::string& base, const Shape& to, unsigned seed, const unsigned cuts[4]) {
    SRRWLock lock(::strdup((base + ".lock").c_str()));
    std::unique_ptr<SRTableMaps> t(Open(base));
    if (lock.lockWrite() != 0) return 1;
    if (t->beginWrite() != 0) return 1;
    Fill(*t, to, seed);
    const int rc = t->commitWrite(cuts[0], cuts[1], cuts[2], cuts[3]);
    lock.unlockWrite();
    return rc == 0 ? 0 : 1;
}

int Stream(const std::string& base) {
    SRRWLock lock(::strdup((base + ".lock").c_str()));
    std::unique_ptr<SRTableMaps> t(Open(base));
    for (unsigned step = 1;; ++step) {
        if (lock.lockWrite() != 0 || t->beginWrite() != 0) return 1;
        Shape s = StreamShape(step);
        Fill(*t, s, step);
        if (t->commitWrite(0, 0, 0, 0) != 0) return 1;
        lock.unlockWrite();
        std::printf("%u\n", step);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    const std::string op = argv[1], base = argv[argc - 1];
    const unsigned none[4] = {0, 0, 0, 0};
    try {
        if (op == "table" && argc == 4 && std::string(argv[2]) == "stream") {
            SRTableDat t(tabletest::str(base.c_str()), nullptr, nullptr);
            for (unsigned step = 1;; ++step) {
                tablecrash::StreamStep(t, step);
                std::printf("%u\n", step);
                std::fflush(stdout);
            }
        }
        if (op == "table" && argc == 4) {
            tablecrash::Run(base, argv[2]);
            return 0;
        }
        if (op == "create") {
            Make(base, kShapeA, kSeedA);
            return 0;
        }
        if (op == "grow") return Change(base, kShapeB, kSeedB, none);
        if (op == "shrink") return Change(base, kShapeC, kSeedC, kCutsC);
        if (op == "stream") return Stream(base);
    } catch (const SRException& e) {
        std::fprintf(stderr, "SRException %d\n", e.code());
        return 1;
    } catch (const std::string& e) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 1;
    }
    return 2;
}
