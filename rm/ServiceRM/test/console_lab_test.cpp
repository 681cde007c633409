// Two consoles that manage one machine, each a lab node with the whole
// console stack: each one's faultfocusd reaches the other's hub as its own
// root, which the other's access list names.
#include "console_lab.h"

namespace {

using namespace srmlab;

// Each console serves its classes to its own clients and to the other
// console's (the test mechanism's identity of node 1 on node 2's hub).
TEST_F(ConsoleLab, EachConsoleServesTheOther) {
    shareMachine(1, 2);
    for (int k = 1; k <= 2; ++k) {
        manage(k, "p" + std::to_string(k));
        ASSERT_FALSE(HasFatalFailure());
        startConsole(k);
        ASSERT_FALSE(HasFatalFailure());
    }
    const auto r = programAt(1, 2, "reslister", {"-c", "Zyb.Gkt::Variety"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("1\n", r.out);
}

}  // namespace
