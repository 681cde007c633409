// Recognition plus network identification time: one plane of 1 to 48
// boards, then two networks of two planes.  Not a test: run it in the
// sandbox (the traces go to the fixed initialisation log), e.g.
//   tools/sandbox build/bin/vnm_init_recognize_bench
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "db_support.h"
#include "fabricgen/fabricgen.h"
#include "recognize_support.h"

using namespace fabricgen;

namespace {

// Milliseconds of findConnectedComponents, recognizeTopologies and
// idNetworks over the fabric (loaded beforehand), the best of a few runs.
double timeOf(const Shape& shape) {
    Fabric f = generate(shape);
    DeviceDB db;
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        rtest::clear(db);
        fgtest::loadFabric(db, f);
        VNM_Init v;
        auto t0 = std::chrono::steady_clock::now();
        rtest::Result r = rtest::runSteps(v);
        auto t1 = std::chrono::steady_clock::now();
        if (r.recognize != 0 || r.networks != 0)
            std::printf("  (failed: planes %d recognition %d networks %d)\n", r.planes, r.recognize,
                        r.networks);
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    rtest::clear(db);
    return best;
}

}  // namespace

int main() {
    std::printf("boards  ISBs  NSBs  ms (planes + recognition + networks)\n");
    for (int n = 1; n <= 48; ++n) {
        PlaneShape ps = rtest::planeOf(n);
        std::printf("%6d  %4d  %4d  %8.2f\n", n, ps.isbs, ps.nsbs, timeOf(Shape{{{ps}}}));
        std::fflush(stdout);
    }
    std::printf("two networks (8+16 x2, 4+8 x2): %8.2f ms\n",
                timeOf(Shape{{{{8, 16}, {8, 16}}, {{4, 8}, {4, 8}}}}));
    return 0;
}
