// The table versions the crash harness moves between.
#ifndef REGENGINE_TEST_CRASH_SHAPES_H
#define REGENGINE_TEST_CRASH_SHAPES_H

#include "../maps_fixture.h"

// Every test process checks that a write bracket brought its copies fully up
// to date from the pages it remembered (the engine aborts when not).
inline const bool VerifyCopies = ::setenv("QV_REGISTRY_VERIFY_COPIES", "1", 0) == 0;

namespace mapsfx {

inline const Shape kShapeA{3, 20, 500, 7, "a"};
inline const Shape kShapeB{3, 2000, 40000, 8, "b"};  // rows and blobs grow by pages
inline const Shape kShapeC{2, 5, 100, 9, "c"};
inline constexpr unsigned kSeedA = 1, kSeedB = 2, kSeedC = 3;
inline constexpr unsigned kCutsC[4] = {0, 2 * 280, 5 * 2 * 8, 100};

inline Shape StreamShape(unsigned step) {
    return Shape{2, 50 + step % 300, 64 + (step % 7) * 3000, step, "s"};
}

// The used bytes of a table of that shape and seed.
inline std::string Expected(const Shape& s, unsigned seed) {
    SRTableMaps t(400, 2800, 800, 10000);
    Fill(t, s, seed);
    return Contents(t);
}

}  // namespace mapsfx

#endif
