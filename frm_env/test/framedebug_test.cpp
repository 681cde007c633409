// framedebug end to end: the real program a child with piped input, the
// simulator in this process on 8877; the simulator's request log, the
// program's output and its files show what it did.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "hwsim/simulator.h"
#include "qvtest/testsupport.h"

namespace {

constexpr uint32_t kBpa = 0x301;

// One frame: the BPA, switch cages 3 and 7 with boards (cage 7's risers:
// slot 1 an FBC card, slot 2 empty).
constexpr const char* kScenario = R"(
bpa vport=0x301 frame=0x012 side=A
cage bpa=0x301 type=0 mtms=9458-100*F00123
cage bpa=0x301 type=0xFF
cage bpa=0x301 type=0xFF
cage bpa=0x301 type=0x30 mtms=9458-SW1*S01203
cage bpa=0x301 type=0xFF
cage bpa=0x301 type=0xFF
cage bpa=0x301 type=0xFF
cage bpa=0x301 type=0x30 mtms=9458-SW1*S01207
board bpa=0x301 cage=3
board bpa=0x301 cage=7 risers=81008181818181818181818181818181
)";

std::string hex(const std::string& spaced) {
    std::string out;
    for (char c : spaced)
        if (c != ' ') out += static_cast<char>(tolower(c));
    return out;
}

class FrameDebug : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = "/tmp/fd." + std::to_string(getpid()) + "." +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        if (sim) sim->stop();
    }
    void start_sim(const char* scenario = kScenario) {
        std::istringstream in(scenario);
        std::string err;
        auto scn = hwsim::Scenario::parse(in, &err);
        ASSERT_TRUE(scn) << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        ASSERT_EQ(sim->listen(8877), 8877);
        sim->start();
    }
    // framedebug in the test's directory to its end, `input` piped in.
    qvtest::RunResult run(const std::string& input, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{qvtest::bin("framedebug")};
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::RunOptions o;
        o.input = input;
        o.cwd = dir;
        qvtest::RunResult r = qvtest::run(argv, {"QV_TIME_SCALE=0.01"}, o);
        EXPECT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.out.find("runtime error:"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        return r;
    }
    // Pass-through payloads (hexadecimal) sent to the BPA that start with `prefix`.
    std::vector<std::string> sent(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& r : sim->request_log())
            if (r.major == 0x80 && r.vport == kBpa && r.payload.rfind(prefix, 0) == 0)
                out.push_back(r.payload);
        return out;
    }
    std::string file(const std::string& name) { return qvtest::slurp(dir + "/" + name); }

    std::string dir;
    std::unique_ptr<hwsim::Simulator> sim;
};

TEST_F(FrameDebug, ArgumentsBecomeCommandLinesAndTheProgramEndsWhenAnswered) {
    start_sim();
    const auto r = run("", {"-d", "127.0.0.1:1:7", "-q", "d"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file("framedebug.args"), "\nd 127.0.0.1:1:7 \nq d \n");
    struct stat st {};
    ASSERT_EQ(stat((dir + "/framedebug.args").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    bool mask = false;
    for (const auto& q : sim->request_log())
        mask |=
            q.major == 0x20 && q.minor == 0x40 && q.payload.find("15000000") != std::string::npos;
    EXPECT_TRUE(mask);
    EXPECT_NE(r.out.find("  0: 127.0.0.1:1:0 (00000301) ACTIVE BPA\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  1: 127.0.0.1:1:7 (00000301) ACTIVE DCA\n"), std::string::npos) << r.out;
}

TEST_F(FrameDebug, JtagWritesReadsAndRefusals) {
    start_sim();
    const auto r =
        run("d 127.0.0.1:1:7\n"
            "write_ok\n"
            "J (0:3) 77 (fe 8e fe fc)\n"
            "J (0:3) (1a 1b 1c 1d) (1 2 3 4)\n"
            "j (0:3) (1a:1d)\n"
            "j 77\n"
            "j (0:7) (0:3)\n"
            "J (0) 77 (1 2)\n"
            "j (0) (0:14)\n"
            "I\n"
            "G 2\nI\nG 1\nI\n"
            "T 17\nT\nP On\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // The distinct write: chips 0 to 3 take the values in chip order.
    EXPECT_EQ(sent(hex("71 00 07 66 64 02 57")),
              std::vector<std::string>{
                  hex("71 00 07 66 64 02 57 00 0F 09 01 31 41 59 27 00 77 00 00 00 FE "
                      "00 00 00 8E 00 00 00 FE 00 00 00 FC")});
    ASSERT_FALSE(sent(hex("71 00 07 66 64 02 72 00 0F 04 04")).empty()) << r.out;
    EXPECT_EQ(sent(hex("71 00 07 66 64 02 72 00 0F 04 04")).front(),
              hex("71 00 07 66 64 02 72 00 0F 04 04 31 41 59 27 00 1A 00 1B 00 1C 00 1D"));
    const char* table =
        "  1  0 - 00000001 00000002 00000003 00000004 \n"
        "     1 - 00000001 00000002 00000003 00000004 \n"
        "     2 - 00000001 00000002 00000003 00000004 \n"
        "     3 - 00000001 00000002 00000003 00000004 \n";
    EXPECT_NE(r.out.find(table), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  1  0 - 000000fe \n     1 - 0000008e \n     2 - 000000fe \n"
                         "     3 - 000000fc \n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("OK\nOK\n"), r.out.find("OK\n")) << r.out;
    // The first prompt only: "write_ok" removes them.
    EXPECT_EQ(r.out.rfind("> "), 0u) << r.out;
    // Refused before anything is queued: 136 bytes of answer, more values
    // than one chip takes, more than 20 registers.
    EXPECT_NE(r.out.find("Reading too many regs. DCA response would exceed 128 bytes\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("The register count and value count must match for writing the same "
                         "values.\n"),
              std::string::npos);
    EXPECT_EQ(sent(hex("71 00 07 66 64 02 72")).size(), 2u);
    EXPECT_EQ(sent(hex("71 00 07 66 64 02 57")).size(), 1u);
    EXPECT_NE(
        r.out.find("  1 - 0 01FA9049\n      1 01FA9049\n      2 01FA9049\n      3 01FA9049\n"
                   "      4 01FA9049\n      5 01FA9049\n      6 01FA9049\n      7 01FA9049\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  1 - No interposer installed on ring 2\n"), std::string::npos);
    EXPECT_NE(r.out.find("  1 - FBC 0A5A0001\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Reset operand out of range.  (Try \"help\".)\n"), std::string::npos);
    EXPECT_NE(r.out.find("Invalid operand for reset.  (Try \"help\".)\n"), std::string::npos);
    EXPECT_NE(r.out.find("Power what?  (Try \"help power\".)\n"), std::string::npos);
}

}  // namespace
