// classdbgen's wall time for 10, 100 and 1,000 classes next to a plain cat
// of the same inputs into one file (a program, not a test):
//   build/bin/classdbgen_bench [ROUNDS]
// Each class has the shape of a small resource manager's: persistent and
// dynamic attributes, an action and a variable class.  Both runs go through
// /bin/sh, so that both pay for starting a process.  The ratio of the
// medians (classdbgen / cat) is printed last.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qvtest/testsupport.h"

namespace {

double median_ms(const std::string& command, int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = qvtest::shell(command);
        auto t1 = std::chrono::steady_clock::now();
        if (r.status != 0) {
            std::fprintf(stderr, "%s: exit %d: %s\n", command.c_str(), r.status, r.err.c_str());
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::string tmpl = "/tmp/classdbgen_bench.XXXXXX";
    std::string dir = mkdtemp(tmpl.data());
    double ratio = 0;
    for (int classes : {10, 100, 1000}) {
        std::string in = dir + "/in" + std::to_string(classes);
        std::string desc = "rm BenchRM key=1\n", ids;
        for (int c = 0; c < classes; ++c) {
            std::string name = "Bench.Class" + std::to_string(10000 + c);
            desc += "class " + name +
                    " props=6 catalog=Bench.cat\n"
                    "  variety all 1-1\n"
                    "  pattr Version uint32\n"
                    "  rpattr Name string variety=all\n"
                    "  rpattr NodeIDs uint64_array\n"
                    "  rpattr Level int32\n"
                    "  rdattr OpState uint32 state\n"
                    "  rdattr Count int32 counter\n"
                    "  raction 1 Reset perm=a\n"
                    "varclass " +
                    name + ".Count obsv=10 report=60 d:Count\n";
            ids += name + " " + std::to_string(c + 1) + "\n";
        }
        std::ofstream(dir + "/desc") << desc;
        std::ofstream(dir + "/ids") << ids;
        auto made = qvtest::shell("mkdir -p " + in + " && " + QV_BIN_DIR + "/cdbfixture --cdef " +
                                  dir + "/desc " + in);
        if (made.status != 0) {
            std::fprintf(stderr, "cdbfixture: %s\n", made.err.c_str());
            return 1;
        }
        double gen = median_ms("VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + in +
                                   " VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + dir +
                                   " VIZ_CLASSDBGEN_OUTPUT_FILENAME=out.cdb exec " + QV_BIN_DIR +
                                   "/classdbgen " + dir + "/ids",
                               rounds);
        double cat = median_ms("cd " + in + " && exec cat *.cdef > " + dir + "/out.cat", rounds);
        ratio = gen / cat;
        std::printf("%5d classes: classdbgen %8.2f ms, cat %8.2f ms, ratio %.2f\n", classes, gen,
                    cat, ratio);
    }
    qvtest::shell("rm -rf " + dir);
    std::printf("ratio classdbgen / cat at 1,000 classes: %.2f\n", ratio);
    return 0;
}
