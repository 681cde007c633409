// A program with the sandbox guard of the sandbox test programs and one
// case, which makes the file that QV_PROBE_MARK names: that file tells
// whether the case ran.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

TEST(SandboxGuardProbe, MarksThatItRan) {
    const char* mark = std::getenv("QV_PROBE_MARK");
    ASSERT_NE(nullptr, mark);
    std::ofstream(mark) << "ran\n";
}
