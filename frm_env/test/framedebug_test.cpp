// framedebug end to end: the real program a child with piped input, the
// simulator in this process on 8877; the simulator's request log, the
// program's output and its files show what it did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "hwsim/simulator.h"
#include "qvtest/testsupport.h"

namespace {

// Drives the real framedebug with command lines and compares what the simulator logged, what the
// program printed and which files it left in the test's own directory. Cases that can hand over
// their whole input at once use run(), which waits for the end. Cases that must react to an event
// or an answer use Session, which writes into a pipe and polls the output and the log between
// writes. start_sim() has to come before sent() and ctl(), since both dereference sim.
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

// Brings an expectation into the form of the request log's payloads: "71 0A" becomes "710a". A
// prefix left in upper case would match nothing.
std::string hex(const std::string& spaced) {
    std::string out;
    for (char c : spaced)
        if (c != ' ') out += static_cast<char>(tolower(c));
    return out;
}

// framedebug as a child whose input the test writes as it goes.
class Session {
  public:
    Session(const std::string& dir) : dir_(dir) {
        int p[2];
        if (pipe(p) != 0) return;
        const std::string prog = qvtest::bin("framedebug");
        const std::string out = dir + "/stdout";
        // This is the child's whole environment; nothing is inherited from the test.
        std::vector<std::string> env_s{"QV_TIME_SCALE=0.01", "PATH=/usr/bin:/bin"};
        std::vector<char*> argv{const_cast<char*>(prog.c_str()), nullptr}, envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        // If the child kept a copy of the write end, it would never see the end of its own input,
        // and finish() would wait in vain.
        posix_spawn_file_actions_addclose(&fa, p[1]);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Comes after the open of descriptor 1, so that both outputs share one file and keep their
        // order.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        in_ = p[1];
    }
    ~Session() {
        // Does work just for a session that finish() has not ended, for example when an assertion
        // left the test early; finish() sets both members to -1.
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    void send(const std::string& lines) {
        ASSERT_EQ(write(in_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    // Ends the input and waits for the program's end: its status.
    int finish() {
        // Closing the write end is what the program sees as the end of its input, so nothing can
        // be sent after this.
        close(in_);
        in_ = -1;
        int st = 0;
        bool ended = qvtest::eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; });
        // The pid is kept here, so the destructor still ends and reaps a child that did not stop
        // by itself.
        if (!ended) return -1;
        pid_ = -1;
        // A child ended by a signal gives 128 plus its number, 143 for SIGTERM, and so cannot pass
        // for a normal end with 0.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::string out() const { return qvtest::slurp(dir_ + "/stdout"); }
    bool log_has(const std::string& text, size_t times = 1) {
        return qvtest::eventually([&] {
            size_t n = 0;
            // Counts lines, not occurrences, over the whole log since the start. To wait for a
            // second event with the same text, a caller therefore passes 2, not 1 again.
            for (const auto& l : qvtest::read_lines(dir_ + "/framedebug.log"))
                n += l.find(text) != std::string::npos;
            return n >= times;
        });
    }
    bool out_has(const std::string& text) {
        return qvtest::eventually([&] { return out().find(text) != std::string::npos; });
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int in_ = -1;
};

class FrameDebug : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid and the test's name keep runs apart. The directory is emptied before a test and
        // not after it, so the files of a failed test remain for a look.
        dir = "/tmp/fd." + std::to_string(getpid()) + "." +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // A test that never called start_sim() has no simulator to stop.
        if (sim) sim->stop();
    }
    void start_sim(const char* scenario = kScenario) {
        std::istringstream in(scenario);
        std::string err;
        auto scn = hwsim::Scenario::parse(in, &err);
        ASSERT_TRUE(scn) << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        // The port is fixed, so two processes running these tests at the same time would fail
        // here.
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
        // Texts of the sanitizers: a build with them may report an error and still end with the
        // expected status, so the output is searched in every run.
        EXPECT_EQ(r.out.find("runtime error:"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        return r;
    }
    // Pass-through payloads (hexadecimal) sent to the BPA that start with `prefix`.
    std::vector<std::string> sent(const std::string& prefix) {
        std::vector<std::string> out;
        // The prefix is compared by characters, not bytes: "6" finds 63 as well as 64.
        // Registration and query requests have another major number and are left out.
        for (const auto& r : sim->request_log())
            if (r.major == 0x80 && r.vport == kBpa && r.payload.rfind(prefix, 0) == 0)
                out.push_back(r.payload);
        return out;
    }
    std::string file(const std::string& name) { return qvtest::slurp(dir + "/" + name); }
    // ASSERT_EQ in a helper leaves just the helper. The test goes on, with the failure recorded.
    void ctl(const std::string& line) { ASSERT_EQ(sim->control(line), "OK\n") << line; }
    // The session's destination set and the initial queries done.
    static bool registered(Session& fd) {
        // Waiting for the log line matters because commands sent earlier could meet a destination
        // that is not ACTIVE yet. The result is returned, not asserted, so that the caller can
        // stop and show the output.
        fd.send("d 127.0.0.1:1:7\n");
        return fd.log_has("Initial queries are complete.");
    }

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
    // The file holds the user's command line, and its mode must give group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    bool mask = false;
    for (const auto& q : sim->request_log())
        mask |=
            q.major == 0x20 && q.minor == 0x40 && q.payload.find("15000000") != std::string::npos;
    EXPECT_TRUE(mask);
    // One destination makes two sessions, number 0 for the BPA and number 1 for the cage, both
    // with the BPA's vport.
    EXPECT_NE(r.out.find("  0: 127.0.0.1:1:0 (00000301) ACTIVE BPA\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  1: 127.0.0.1:1:7 (00000301) ACTIVE DCA\n"), std::string::npos) << r.out;
}

TEST_F(FrameDebug, JtagWritesReadsAndRefusals) {
    start_sim();
    // The first J gives one register a value per chip, the second gives four registers the same
    // values on every chip, and both are read back. Three refusals follow. Chips 0 to 7 with 4
    // registers of 4 bytes already make 128 bytes of values; one register is offered two values;
    // and 0:14 is hexadecimal, so it names 21 registers.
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
    // 000F has one bit for each of chips 0 to 3, and the range 1a:1d is spelled out as four
    // register numbers of two bytes.
    ASSERT_FALSE(sent(hex("71 00 07 66 64 02 72 00 0F 04 04")).empty()) << r.out;
    EXPECT_EQ(sent(hex("71 00 07 66 64 02 72 00 0F 04 04")).front(),
              hex("71 00 07 66 64 02 72 00 0F 04 04 31 41 59 27 00 1A 00 1B 00 1C 00 1D"));
    // The rows are chips and the columns registers. Four equal rows show that each chip received
    // the whole list, while the table of register 77 below has one value per chip.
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
    // One "OK" per write; the refusals below are printed when their lines
    // are read, so they may come between the two answers.
    size_t oks = 0;
    for (size_t at = r.out.find("OK\n"); at != std::string::npos; at = r.out.find("OK\n", at + 1))
        ++oks;
    EXPECT_EQ(oks, 2u) << r.out;
    // The first prompt only: "write_ok" removes them.
    EXPECT_EQ(r.out.rfind("> "), 0u) << r.out;
    // Refused before anything is queued: 136 bytes of answer, more values
    // than one chip takes, more than 20 registers.
    EXPECT_NE(r.out.find("Reading too many regs. DCA response would exceed 128 bytes\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("The register count and value count must match for writing the same "
                         "values.\n"),
              std::string::npos);
    // Two reads and one distinct write got through. The refused lines would raise these counts;
    // the write of equal values has another command byte than 57 and is not among them.
    EXPECT_EQ(sent(hex("71 00 07 66 64 02 72")).size(), 2u);
    EXPECT_EQ(sent(hex("71 00 07 66 64 02 57")).size(), 1u);
    EXPECT_NE(
        r.out.find("  1 - 0 01FA9049\n      1 01FA9049\n      2 01FA9049\n      3 01FA9049\n"
                   "      4 01FA9049\n      5 01FA9049\n      6 01FA9049\n      7 01FA9049\n"),
        std::string::npos)
        << r.out;
    // "G" picks the ring for the "I" lines after it. Slot 2 of cage 7 is empty and slot 1 has the
    // FBC card, which gives the two answers.
    EXPECT_NE(r.out.find("  1 - No interposer installed on ring 2\n"), std::string::npos);
    EXPECT_NE(r.out.find("  1 - FBC 0A5A0001\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Reset operand out of range.  (Try \"help\".)\n"), std::string::npos);
    EXPECT_NE(r.out.find("Invalid operand for reset.  (Try \"help\".)\n"), std::string::npos);
    EXPECT_NE(r.out.find("Power what?  (Try \"help power\".)\n"), std::string::npos);
}

TEST_F(FrameDebug, EventsAreKeptAndAcknowledgedAndRawBpcMessagesSent) {
    start_sim();
    Session fd(dir);
    ASSERT_TRUE(registered(fd)) << fd.out();
    ctl("async bpc 0x301 seq=9 src=1234 cage=255 logid=5");
    // The event and the next command reach the program by different ways, so the test waits until
    // the event is logged before it goes on.
    ASSERT_TRUE(fd.log_has("Asynch: "));
    ctl("async dca 0x301 P 7 seq=4660");
    // The same text for the second time, hence the count of 2.
    ASSERT_TRUE(fd.log_has("Asynch: ", 2));
    fd.send("q a\n");
    ASSERT_TRUE(fd.out_has("DCA Seq = 4660: 7a"));
    EXPECT_TRUE(fd.out_has("  0: BPA Seq = 9: 7b"));
    // There are two events to acknowledge and two "ack" lines, after which nothing may be pending.
    // Of the three "g" lines the first is sent; 720 has an odd number of digits and 7g a character
    // that is no digit.
    fd.send("ack\nack\ng 7200\ng 720\ng 7g\n");
    ASSERT_TRUE(fd.out_has("No acknowledgements are pending\n")) << fd.out();
    ctl("async bpc 0x301 seq=10 src=1234 cage=255 logid=5 len=200");
    ASSERT_TRUE(fd.log_has("Received an unexpectedly large asynch message: 200 bytes"));
    fd.send("q a\n");
    EXPECT_EQ(fd.finish(), 0) << fd.out();
    const std::string out = fd.out();
    EXPECT_EQ(sent("720009").size(), 1u);
    // The DCA event is acknowledged by its number: 4660 is 0x1234, the last two bytes here. The
    // BPC event's 9 ends the payload above in the same way.
    EXPECT_EQ(sent(hex("71 00 07 00 00 02 41 00 00 01 00 00 00 00 00 12 34")).size(), 1u);
    EXPECT_EQ(sent("7200").size(), 2u);  // the acknowledgement and "g 7200"
    EXPECT_NE(out.find("The hex2bpc (\"g\") command needs an EVEN number of hex digits.\n"),
              std::string::npos);
    EXPECT_NE(out.find("The hex2bpc (\"g\") command only accepts HEX digits (0-9a-f).\n"),
              std::string::npos);
    // The kept event replaced the first; the view's lines stop at 299
    // characters.
    const size_t at = out.rfind("  0: BPA Seq = 10: 7b020a00 120000ff 12340500 00000000");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LE(out.find('\n', at) - at, 299u);
}

TEST_F(FrameDebug, ThePromptFollowsTheLastReadAnswer) {
    start_sim();
    Session fd(dir);
    fd.send("d 127.0.0.1:1:7\nd 127.0.0.1:1:3\n");
    // Both cages must be ACTIVE before the read is sent, or one table would be missing.
    ASSERT_TRUE(fd.log_has("Initial queries are complete.")) << fd.out();
    fd.send("j (0:3) (1a:1d)\n");
    // Two destinations: the prompt comes once both tables are out.
    ASSERT_TRUE(qvtest::eventually([&] {
        const std::string o = fd.out();
        // The last row of the table that came second. A prompt counts for the wait just when it
        // stands behind this row.
        const size_t last = o.rfind("     3 - 00000000 00000000 00000000 00000000 \n");
        return o.find("  1  0 - ") != std::string::npos &&
               o.find("  2  0 - ") != std::string::npos && last != std::string::npos &&
               o.find("> ", last) != std::string::npos;
    })) << fd.out();
    const std::string o = fd.out();
    // The first prompt after the first table must also be the last one of the whole output, so
    // none was printed between the two tables.
    EXPECT_EQ(o.find("> ", o.find("  1  0 - ")), o.rfind("> ")) << o;
    EXPECT_EQ(fd.finish(), 0);
}

TEST_F(FrameDebug, DestinationsQueriesAndEcho) {
    start_sim();
    // "d 1" turns session 1 from ACTIVE to AVAILABLE and, given again, back; the "q d" between
    // them shows the middle state. Cage 20 is out of range, and cage 5 is defined twice. The echo
    // lines lie just outside the limits, 101 times, 1041 bytes and 15 bytes, and the last, with
    // 1040 bytes, exactly on one.
    const auto r =
        run("d 127.0.0.1:1:7\n"
            "d 1\nq d\nd 1\n"
            "d 127.0.0.1:1:20\n"
            "d 127.0.0.1:1:5\n"
            "d 127.0.0.1:1:5\n"
            "q\nq x\nq status\nq st\nq t\n"
            "echo 101\necho 1 1041\necho 1 15\necho 1 1040\n"
            "q d\n");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string log = file("framedebug.log");
    EXPECT_NE(log.find("Setting ACTIVE session 1 AVAILABLE"), std::string::npos) << log;
    EXPECT_NE(log.find("Setting AVAILABLE session 1 ACTIVE"), std::string::npos) << log;
    EXPECT_NE(r.out.find("  1: 127.0.0.1:1:7 (00000301) AVAILABLE DCA\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Unexpected cage requested: 20\n"), std::string::npos);
    // Cage 5 beside the BPA session: a DCA session of its own, which a
    // second definition finds neither ACTIVE nor AVAILABLE.
    EXPECT_NE(log.find("A BPA session for 127.0.0.1:1 was found.  Adding a DCA session for for "
                       "cage 5"),
              std::string::npos);
    EXPECT_NE(r.out.find("Duplicate definition for 127.0.0.1:1:5 ignored\n"), std::string::npos);
    // The scenario has no board in cage 5, so its session stays DEFINED with vport 0.
    EXPECT_NE(r.out.find(":5 (00000000) DEFINED DCA\n"), std::string::npos) << r.out;
    size_t status_views = 0;
    for (const auto& l : qvtest::lines_of(r.out))
        status_views += l == "  0: 127.0.0. ...:0 ACTIVE, NO_RESPONSE_PENDING";
    // Five forms of the query are given, and four of them must print the status view.
    EXPECT_EQ(status_views, 4u) << r.out;
    EXPECT_NE(r.out.find("  1: 127.0.0. ...:7 No responses received from this destination\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Can't echo more than 100 times.\n"), std::string::npos);
    EXPECT_NE(r.out.find("Can't echo more than 1040 bytes.\n"), std::string::npos);
    EXPECT_NE(r.out.find("Can't echo fewer than 16 bytes.\n"), std::string::npos);
    // The accepted echo is prepared and never written: it ends in its
    // deadline.
    EXPECT_NE(log.find("with ECHO_PENDING"), std::string::npos) << log;
}

TEST_F(FrameDebug, AHostNumberBelowTheSessionCountIsAHostName) {
    start_sim();
    // No session exists yet, so 2 cannot mean one and is taken as the host's name, with port and
    // cage filled in by default. Nothing may register with the simulator.
    const auto r = run("d 2\n");
    const std::string log = file("framedebug.log");
    EXPECT_NE(log.find("Defaulting port to 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Defaulting cage to 7"), std::string::npos) << log;
    EXPECT_EQ(sim->registrations().size(), 0u);
}

TEST_F(FrameDebug, ScanPlansItsShiftsPerChip) {
    // The two boards differ in their JTAG id, and with it in the length of the chain the program
    // plans for.
    start_sim(R"(
bpa vport=0x301 frame=0x012 side=A
cage bpa=0x301 type=0 mtms=9458-100*F00123
cage bpa=0x301 type=0xFF
cage bpa=0x301 type=0xFF
cage bpa=0x301 type=0x30 mtms=9458-SW1*S01203
cage bpa=0x301 type=0xFF
cage bpa=0x301 type=0xFF
cage bpa=0x301 type=0xFF
cage bpa=0x301 type=0x30 mtms=9458-SW1*S01207
board bpa=0x301 cage=3 jtagid=0x21FA9049
board bpa=0x301 cage=7
)");
    // Chip 8 is just past the range and must start nothing. Chip 4 is scanned in both cages, one
    // operation and one file per session.
    const auto r = run("d 127.0.0.1:1:7\nd 127.0.0.1:1:3\nscan 8\nscan 4\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(
        r.out.find("Scan target must be a chip number between 0 and 7.  (Use \"help scan\")\n"),
        std::string::npos);
    EXPECT_NE(r.out.find("2 scan operation(s) started.  This will take about a minute.\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir + "/scan_out.chip4.1"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/scan_out.chip4.2"));
    // Chip 4 is first in the chain: the instruction, no bypass bits, a
    // first chunk of 960 bits (cage 7, 120000 bits) or 824 (cage 3,
    // 150823 bits).
    EXPECT_EQ(sent(hex("70 00 07 66 64 01 0A 00 00 03 08 1F FF FF FF FF")).size(), 1u);
    // A shift's length is sent as a count of 16-bit words and the bits left over: 960 is 60 words
    // and 0 bits, 3C 00, and 824 is 51 words and 8 bits, 33 08.
    EXPECT_EQ(sent(hex("70 00 07 66 64 01 06 00 00 3C 00")).size(), 1u);
    EXPECT_EQ(sent(hex("70 00 03 66 64 01 06 00 00 33 08")).size(), 1u);
    // A first shift of less than one word would be the bypass bits, which chip 4 must not need.
    EXPECT_EQ(sent(hex("70 00 07 66 64 01 06 00 00 00")).size(), 0u);
    // What remains is the total less the first chunk: 120000 - 960 = 119040 here, and 150823 - 824
    // = 149999 for cage 3. The operation ends by its deadline, so its file stays empty.
    EXPECT_NE(r.out.find("Scan operation for 127.0.0.1:1:7 chip 4 timed out with 119040 bits "
                         "remaining to be read\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Scan operation for 127.0.0.1:1:3 chip 4 timed out with 149999 bits "
                         "remaining to be read\n"),
              std::string::npos);
    EXPECT_EQ(qvtest::slurp(dir + "/scan_out.chip4.1"), "");

    // Chip 0 sits fourth in the chain: three bypass bits first.
    sim->clear_log();
    // The log was cleared first, since the count below must cover this run alone. Three bits are
    // no whole word, so the length is 00 03.
    const auto r0 = run("d 127.0.0.1:1:7\nscan 0\n");
    EXPECT_EQ(sent(hex("70 00 07 66 64 01 06 00 00 00 03")).size(), 1u) << r0.out;
}

// Payloads written spaced, as the test's expectation.
std::vector<std::string> hexes(std::initializer_list<const char*> spaced) {
    std::vector<std::string> out;
    for (const char* w : spaced) out.push_back(hex(w));
    return out;
}

TEST_F(FrameDebug, DcaAndLedRequestsCarryTheirFields) {
    start_sim();
    const auto r =
        run("d 127.0.0.1:1:7\n"
            "readMem 1A0\nreadMem 1A0 0\nwriteMem 1234 010203\n"
            "writeVNM 010203\nwriteVNM 000102030405060708090A0B0C0D0E0F\n"
            "ackAsync 1F\n"
            "i2cWrite 3 40 0102\ni2cWrite 3 40 0102030405\ni2cWriteI 5 1234\ni2cRead 2 50 4\n"
            "attnAs 3\n"
            "led SA on\nled sa\nled IDList 3\nled IDList\nled Drawer\nled Drawer 0\n"
            "led P1-C1 off\nled P1\nled P1-C1 4\n"
            "readCVPD\n"
            "status\n"
            "d 127.0.0.1:1:17\nreadMem 0\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // The last byte of a read is its count: 10 is the default of 16 bytes, while a count of 0 is
    // sent as given. The write carries its length 03 before the data. The "readMem 0" behind the
    // refused cage 17 adds no request.
    EXPECT_EQ(sent("78"), hexes({"78 00 12 03 01 A0 10", "78 00 12 03 01 A0 00",
                                 "78 00 12 14 12 34 03 01 02 03"}))
        << r.out;
    // One counter for the 0x71 requests, n then n + 1; the 0x70 request
    // after them has its own, still at 0.
    EXPECT_EQ(sent("710007ef"),
              hexes({"71 00 07 EF 00 02 4D 00 00 02 00 00000000 01020300",
                     "71 00 07 EF 01 02 4D 00 00 08 00 00000000 "
                     "000102030405060708090A0B0C0D0E0F",
                     "71 00 07 EF 02 02 41 00 00 01 00 00000000 001F",
                     "71 00 07 EF 03 49 77 03 40 01 02 00000000 0102",
                     "71 00 07 EF 04 49 77 03 40 03 05 00000000 010203040500",
                     "71 00 07 EF 05 49 44 05 00 01 00 00000000 1234",
                     "71 00 07 EF 06 49 72 02 50 04 00 00000000",
                     "71 00 07 EF 07 45 41 00 00 00 00 00000000",
                     "71 00 07 EF 08 06 03 00 00 01 00 00000000 0001",
                     "71 00 07 EF 09 06 04 00 00 00 00 00000000",
                     "71 00 07 EF 0A 06 06 03 00 00 00 00000000",
                     "71 00 07 EF 0B 06 06 01 00 00 00 00000000",
                     "71 00 07 EF 0C 06 08 00 00 01 00 00000000 0000",
                     "71 00 07 EF 0D 06 08 00 00 01 00 00000000 0000",
                     "71 00 07 EF 0E 06 07 00 00 04 00 00000000 0000 50312D433100",
                     "71 00 07 EF 0F 06 08 00 00 03 00 00000000 0000 50310000",
                     "71 00 07 EF 10 06 07 00 00 04 00 00000000 0004 50312D433100",
                     "71 00 07 EF 11 02 53 00 00 00 00 00000000"}))
        << r.out;
    EXPECT_EQ(sent("700007ef"),
              hexes({"70 00 07 EF 00 45 01 00 CC 08 00 00000000000000000000000000000000"}));
    for (const char* line :
         {"Default Count of 16 bytes assumed\n"
          "Read Memory from Port:12, Address:0x01A0, 16 bytes\n"
          "current_cage = 0x07\nCommand is READ\n",
          "Write Memory to Port:12, Address:0x1234\nCommand is a write command \n",
          "Setting count to : 2\nWrite VNM Memory Area.\n",
          "Acknowleging Async 001F\nx71_data[0]=00\nx71_data[1]=1F\n",
          " Channel: 3, Address: 0x40, Bytes: 5\n Data: 0x0102030405\nWord Count = 3\n",
          " Index: 5, Character data: 0x1234\n",
          "Read Chassis VPD\n Channel: 0\n"
          " CMD: 0x700007 EF00450100CC0800\n Data: 00000000000000000000000000000000\n",
          "Unexpected cage requested: 17\n",
          // The live status answer.
          "          Power Status: 0x"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // The state's first character is printed even when there is none.
    const std::string no_state("LED Command 'P1' ''\n*Arg[2]= 00, '\0'\nNo Arg[2]\nLocation Code\n",
                               61);
    // The expected text has a zero byte in it, so it is built with its length, 61; without that
    // the string would end at the zero and the rest would not be compared.
    EXPECT_NE(r.out.find(no_state), std::string::npos) << r.out;
}

TEST_F(FrameDebug, EnvironmentAndJtagDebugRequests) {
    start_sim();
    std::ofstream(dir + "/vpd10.bin", std::ios::binary) << "0123456789";
    const auto r =
        run("d 127.0.0.1:1:7\n"
            "writeVPD 2A vpd10.bin\nreadVPD 2A\n"
            "writeCVPD 000102030405060708090A0B0C0D0E\nwriteCVPD 3 \"ABCDEFGHIJKLMNO\"\n"
            "setfanspeed 2500\nsetfanspeed 2500 L\nfanspeed\nframenum 4095\nframenum\n"
            "bias 1 +2.5\nbias 3 -1.1\nbias 1 30.0\nbias 3 -30.0\nbias 1\n"
            "jdb tcr\njdb TDR 1234\n"
            "jdb start\njdb TDO1 1\njdb TDO1 1\n"
            "jdb end\njdb start\njdb TRST0 0\njdb TRST0 0\njdb TMS0 2\njdb TMS0\n");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string vpd = "32 00 07 2A 00 30313233343536373839";
    // The request is filled with FF to a fixed size: 10 bytes of the file and 246 of filling make
    // 256, behind 5 bytes of header.
    for (int i = 0; i < 246; ++i) vpd += "FF";
    EXPECT_EQ(sent("32"), hexes({vpd.c_str()}));
    EXPECT_EQ(sent("31"), hexes({"31 00 07 2A 00 01 00"}));
    // 2500 is 0x09C4. Both commands send the same speed; the "L" of the second shows in the BB 00
    // 07 further down.
    EXPECT_EQ(sent("22"), hexes({"22 00 07 06 09 C4", "22 00 07 06 09 C4"}));
    EXPECT_EQ(sent("24"), hexes({"24 00 07 06"}));
    // The single digit finds both commands at once: the setting of 4095, 0x0FFF, and the query.
    EXPECT_EQ(sent("6"), hexes({"63 00 0F FF", "64 00"}));
    EXPECT_EQ(sent("bb"), hexes({"BB 00 07", "BB 00 07 04 01", "BB 00 07 04 01", "BB 00 07 04 01",
                                 "BB 00 07 04 01", "BB 00 07 04 00"}));
    // The percentage goes out in tenths and without its sign: +2.5 is 25 or 0x19, -1.1 is 11 or
    // 0x0B, and 30.0 and -30.0 both end in 300 or 0x012C. The sign is in the byte before, FF for
    // the negative ones. "bias 1" alone sends zeros, back to nominal.
    EXPECT_EQ(sent("20"), hexes({"20 00 07 00 02 11 00 19", "20 00 07 00 01 FF 00 0B",
                                 "20 00 07 00 02 11 01 2C", "20 00 07 00 01 FF 01 2C",
                                 "20 00 07 00 02 00 00 00"}));
    // Chassis VPD, then the JTAG controller: one 0x70 counter.
    auto jtag = [](int seq, const char* minor_data) {
        char b[80];
        snprintf(b, sizeof b, "70 00 07 EF %02X 03 %s", seq, minor_data);
        return std::string(b);
    };
    std::vector<std::string> want = {
        "70 00 07 EF 00 45 02 00 CC 08 00 000102030405060708090A0B0C0D0E 00",
        "70 00 07 EF 01 45 02 00 CC 08 03 4142434445464748494A4B4C4D4E4F 00"};
    // The two chassis VPD writes took numbers 0 and 1 of the same counter. The first two steps are
    // sent although "jdb start" has not been given; the program just prints a notice. The value
    // 1234 goes out with its bytes swapped, 3412.
    int seq = 2;
    for (const char* step : {"33 00 CC 01 00 0000", "46 00 CC 01 00 3412",
                             // start, ring 1, the five writes of TDO1 set, twice
                             "44 00 CC 01 00 F000", "43 00 CC 01 00 0000", "44 00 CC 01 00 F100",
                             "43 00 CC 01 00 0000", "41 00 CC 01 00 FFFF", "45 00 CC 01 00 0F00",
                             "43 00 CC 01 00 A000", "43 00 CC 01 00 0000", "43 00 CC 01 00 0000",
                             "41 00 CC 01 00 FFFF", "45 00 CC 01 00 0F00", "43 00 CC 01 00 A000",
                             "43 00 CC 01 00 0000",
                             // end, start, TRST0 cleared once
                             "44 00 CC 01 00 F000", "43 00 CC 01 00 0000", "44 00 CC 01 00 F000",
                             "43 00 CC 01 00 0000", "44 00 CC 01 00 E000"})
        want.push_back(jtag(seq++, step));
    std::vector<std::string> want_hex;
    for (const auto& w : want) want_hex.push_back(hex(w));
    // Compares the complete list, so commands that must send nothing are covered as well: the
    // second "TRST0 0", "TMS0 2" and "TMS0" without a value. The second TDO1 finds ring 1 selected
    // and leaves out the F100 step.
    EXPECT_EQ(sent("700007ef"), want_hex) << r.out;
    for (const char* line :
         {"Write FRU VPD\n FRU ID: 2A, (42 decimal)\n VPD Data File: 'vpd10.bin'\n"
          "Send2BPC --> 0x3200072A0030313233343536373839FFFF",
          "Read FRU VPD\n FRU ID: 2A, (42 decimal)\nSend2BPC --> 0x3100072A000100\n",
          "Set FAN Speed to 2500 RPM\nSend2BPC --> 0x2200070609C4\nLocking Fan Speed\n"
          "Issue another 'EF' command without the 'l/L' parameter to unlock.\n"
          "Send2BPC --> 0xBB0007\n",
          "Set Frame Number to 4095, 0xFFF\nSend2BPC --> 0x63000FFF\n",
          "Get Frame Number\nSend2BPC --> 0x6400\n",
          "Bias 1.8V Supply 2.5%\nSend2BPC --> 0xBB00070401\nTenths = 25, 00000019\n"
          "Tenths = 25, 00000019\nSend2BPC --> 0x2000070002110019\n",
          "Bias 3.3V Supply -1.1%\nSend2BPC --> 0xBB00070401\nTenths = -11, FFFFFFF5\n"
          "Tenths = 11, 0000000B\n",
          "Bias 1.8V Supply Go to NOMINAL\nSend2BPC --> 0xBB00070400\n",
          "JTAG Debug 'tcr' ''\nNot in JTAG Debug Mode\n"
          "Please use 'jdb start' to enter JTAG Debug Mode\n"
          "Use 'jdb end' to restore hardware and leave JTAG Debug Mode\n"
          "Register Command\nRead\n CMD: 0x700007 EF02033300CC0100\n Data: 0000\n",
          "Register Command\nWrite\n iData = 0x1234\n Data = 0x3412\n",
          "Selecting new jtag Ring.  0xF1\n",
          "JTAG Debug 'TRST0' '0'\nClear\nEnableing (setting to 0) jtag Reset line.  0xE0\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

// One live answer per command family, printed by the answer printers.
TEST_F(FrameDebug, EngineeringAnswersArePrinted) {
    // Cage 7's version 5 status packet: the printers' golden packet.
    std::string v5(208, '0');
    for (auto [at, byte] : std::initializer_list<std::pair<int, const char*>>{
             {0, "05"}, {2, "07"}, {4, "0102"}, {26, "000F4272"}, {84, "E805"}, {94, "9A01E803"}})
        v5.replace(2 * at, strlen(byte), byte);
    std::string scn = kScenario;
    const std::string board7 = "board bpa=0x301 cage=7 ";
    // Its I2C words: the printers' golden switch words and 16 riser slots.
    std::string i2c = "8000018000000100FFFF";
    // Sixteen slots of five bytes each: the first five take the status values 00 and 80 to 83, and
    // the others are 00.
    for (const char* status : {"00", "80", "81", "82", "83", "00", "00", "00", "00", "00", "00",
                               "00", "00", "00", "00", "00"})
        i2c += std::string(status) + "00248100" + "10";
    // The new options go in right behind "cage=7 ", so the board keeps the risers given after
    // them.
    scn.replace(scn.find(board7), board7.size(), board7 + "engstat=" + v5 + " i2c=" + i2c + " ");
    start_sim(scn.c_str());
    std::ofstream(dir + "/vpd10.bin", std::ios::binary) << "0123456789";
    Session fd(dir);
    ASSERT_TRUE(registered(fd)) << fd.out();
    fd.send("porAs\n");
    // The board's event comes separately from the answer to "porAs"; "q a" sent before its arrival
    // would have nothing to show.
    ASSERT_TRUE(fd.log_has("Asynch: ")) << fd.out();
    fd.send(
        "q a\nstatus\nengStat2\ni2cregs\nfanspeed\n"
        "writeCVPD 2 \"ABCDEFGHIJKLMNO\"\nreadCVPD 2\n"
        "jdb TCR 1234\njdb TCR\n"
        "bias 3 -1.1\nsetfanspeed 2500 L\n"
        "writeVPD 2A vpd10.bin\nreadVPD 2A\n"
        "writeMem 1230 A1B2C3\nreadMem 1231 2\n");
    EXPECT_EQ(fd.finish(), 0) << fd.out();
    const std::string out = fd.out();
    // The 0x3412 is the value 1234 of "jdb TCR", read back in the byte order in which it was sent.
    for (const char* line :
         {"DCA Seq = 1: 7a",  // the board's POR event behind the trigger's answer
          "          Power Status: 0x91\n", "Packet Version   : 0x05\n",
          "Switch POR/Attn,          Addr 0x40, Index 32\n",
          "Blower Speed: 3000 RPM and 3100 RPM.\nAmbient Temp: 25 Degrees C\n",
          "Return Data:  0x3412", "0x31 Command (Read VPD) Response Received\n",
          "00000000 [30313233 34353637 3839FFFF FFFFFFFF]", "000000F0 [FFFFFFFF"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // The whole golden text must stand in the output in one piece; other lines may come before and
    // after it.
    EXPECT_NE(
        out.find(qvtest::slurp(std::string(QV_SOURCE_DIR) + "/frm_env/test/golden/status_v2.txt")),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find(qvtest::slurp(std::string(QV_SOURCE_DIR) + "/frm_env/test/golden/i2c_all.txt")),
        std::string::npos)
        << out;
    // DCA memory read back: two of the three bytes written.
    EXPECT_NE(out.find("0x78 Command Response Received\n"), std::string::npos) << out;
    // The write at 1230 put A1 B2 C3 there, and the read starts one byte later and takes two.
    EXPECT_NE(out.find("b2c3"), std::string::npos) << out;
    // The chassis VPD read back from channel 2.
    EXPECT_NE(out.find("41424344"), std::string::npos) << out;
    // Asks the simulator for its own state, which proves that the bias and the locked fan speed
    // arrived and were not just printed.
    EXPECT_EQ(sim->control("env 0x301 7"),
              "rpm=2500 lock=1 bias_mode=1 group=1 direction=0xFF tenths=11\n");
}

TEST_F(FrameDebug, TheDcaCommandCounterWrapsTo0) {
    start_sim();
    std::string input = "d 127.0.0.1:1:7\nwrite_ok\n";
    // One more than the 256 values of the counter's single byte: request 255 carries FF and
    // request 256 starts again at 00. The exact count below shows that none was lost on the way.
    for (int i = 0; i < 257; ++i) input += "lamptest\n";
    const auto r = run(input);
    EXPECT_EQ(r.status, 0);
    const auto lamp = sent("710007ef");
    ASSERT_EQ(lamp.size(), 257u);
    EXPECT_EQ(lamp[255], hex("71 00 07 EF FF 22 00 00 00 00 00 00000000"));
    EXPECT_EQ(lamp[256], hex("71 00 07 EF 00 22 00 00 00 00 00 00000000"));
}

// A FRU VPD write behind an answer still due waits in the client's queue
// and then goes whole.
TEST_F(FrameDebug, AVpdWriteBehindAPendingAnswerGoesWhole) {
    start_sim();
    std::ofstream(dir + "/vpd10.bin", std::ios::binary) << "0123456789";
    Session fd(dir);
    ASSERT_TRUE(registered(fd)) << fd.out();
    // The answer to "fanspeed" is delayed, so "writeVPD" is read while that answer is still due.
    ctl("fault late 300 vport=0x301");
    fd.send("fanspeed\nwriteVPD 2A vpd10.bin\n");
    ASSERT_TRUE(fd.out_has("0x24 Command Response Received")) << fd.out();
    EXPECT_EQ(fd.finish(), 0) << fd.out();
    // Starting from -1 makes a missing request fail: without the fan request the first check below
    // fails, and without the VPD request the comparison of the times.
    int64_t fans_replied = -1, vpd_received = -1;
    size_t vpd_bytes = 0;
    for (const auto& q : sim->request_log()) {
        if (q.major != 0x80 || q.vport != kBpa) continue;
        if (q.payload.rfind("24", 0) == 0) fans_replied = q.replied_ms;
        if (q.payload.rfind("32", 0) == 0) {
            vpd_received = q.received_ms;
            vpd_bytes = q.payload.size() / 2;
        }
    }
    // 5 bytes of header and 256 of data, so the queued copy was not cut short.
    EXPECT_EQ(vpd_bytes, 261u) << fd.out();
    ASSERT_GE(fans_replied, 0);
    // The times are the simulator's own: the write may arrive no earlier than the answer before it
    // was sent.
    EXPECT_GE(vpd_received, fans_replied);
    EXPECT_EQ(fd.out().find("refused"), std::string::npos) << fd.out();
}

TEST_F(FrameDebug, LinksInTheWorkingDirectoryAreNotFollowed) {
    start_sim();
    const std::string victim = dir + "/victim", victim2 = dir + "/victim2";
    std::ofstream(victim) << "keep";
    std::ofstream(victim2) << "keep too";
    std::filesystem::create_symlink(victim, dir + "/framedebug.log");
    std::filesystem::create_symlink(victim2, dir + "/framedebug.args");
    // An argument is needed here, since it makes the program write framedebug.args, and that open
    // must fail.
    const auto r = run("", {"-q", "d"});
    EXPECT_EQ(r.status, 137);
    EXPECT_EQ(r.out, "Can't open \" framedebug.args \" for write \n");
    // Unchanged texts show that neither the log nor the argument file was written through its
    // link.
    EXPECT_EQ(qvtest::slurp(victim), "keep");
    EXPECT_EQ(qvtest::slurp(victim2), "keep too");
}

// A command file that reads itself, under its own name or another, and a
// chain of files each reading the next: refused, named, with the depth, and
// the program goes on with the line after the "file" command.  A file read
// again after it ended is read again.
TEST_F(FrameDebug, CommandFilesNestBoundedAndNeverReadThemselves) {
    auto put = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name) << text;
    };
    // The text "h exit" prints. The files use it as the line after "file", so finding it shows
    // that reading went on after the refusal.
    const std::string marker = "\nexit  (no operands) - Exit framedebug\n\n";
    put("self", "file self\nh exit\n");
    put("twin", "file twin.framedebug\nh exit\n");
    // A hard link gives one file two names, so the refusal cannot rest on comparing names alone.
    std::filesystem::create_hard_link(dir + "/twin", dir + "/twin.framedebug");
    put("outer", "file inner\n");
    put("inner", "f outer\nh exit\n");
    // a0 to a15 are 16 open files, so the one refused is a16, and a17 to a19 are never reached.
    for (int i = 0; i < 20; ++i)
        put("a" + std::to_string(i), "file a" + std::to_string(i + 1) + "\n");
    put("again", "h exit\n");
    struct Case {
        const char* input;
        std::string refusal;  // printed once
        size_t markers;       // help texts printed
    } cases[] = {
        {"file self\n", "Can't read \"self\": it is already being read.\n", 1},
        {"file twin\n", "Can't read \"twin.framedebug\": it is already being read.\n", 1},
        {"file outer\n", "Can't read \"outer\": it is already being read.\n", 1},
        {"file a0\nh exit\n", "Can't read \"a16\": command files nest 16 deep at most.\n", 1},
        {"file again\nfile again\n", "", 2},
    };
    // The counts of the help text tell where reading went on: in the innermost file for the first
    // three, in the input itself for a0, and twice for the file that had ended before it was read
    // again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto r = run(c.input);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("Can't open"), std::string::npos) << r.out;
        size_t n = 0;
        for (size_t at = 0; (at = r.out.find(marker, at)) != std::string::npos; ++at) ++n;
        EXPECT_EQ(n, c.markers) << r.out;
        if (c.refusal.empty()) continue;
        const size_t at = r.out.find(c.refusal);
        EXPECT_NE(at, std::string::npos) << r.out;
        // Searching once more behind the first hit shows that the refusal came a single time and
        // the file was not tried again.
        EXPECT_EQ(r.out.find(c.refusal, at + 1), std::string::npos) << r.out;
    }
    // The argument file is what is being read when it names itself.
    const auto r = run("", {"-f", "framedebug.args"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Can't read \"framedebug.args\": it is already being read.\n"),
              std::string::npos)
        << r.out;
}

// What is not a regular file (a device, which never ends; a FIFO without a
// writer, whose opening would wait; a directory), under its own name or
// through the ".framedebug" name: refused, named, and the program goes on
// with the line after the "file" command.
TEST_F(FrameDebug, CommandFilesThatAreNoRegularFilesAreRefused) {
    const std::string marker = "\nexit  (no operands) - Exit framedebug\n\n";
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir + "/sub");
    std::filesystem::create_symlink("/dev/zero", dir + "/zero.framedebug");
    for (const char* name : {"/dev/zero", "fifo", "sub", "zero"}) {
        SCOPED_TRACE(name);
        // There is no file named "zero", so the program falls back to the longer name, and the
        // refusal has to show the name that was really opened.
        const std::string opened =
            std::string(name) == "zero" ? "zero.framedebug" : std::string(name);
        const auto r = run(std::string("file ") + name + "\nh exit\n");
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string refusal = "Can't read \"" + opened + "\": it is not a regular file.\n";
        const size_t at = r.out.find(refusal);
        // The output is cut in the message, since a device that was read after all could fill it
        // without end.
        EXPECT_NE(at, std::string::npos) << r.out.substr(0, 2000);
        EXPECT_EQ(r.out.find(refusal, at + 1), std::string::npos);
        // Searched from the refusal on, so the help text has to come after it.
        EXPECT_NE(r.out.find(marker, at), std::string::npos) << r.out.substr(0, 2000);
    }
}

// A lost registration answer, a lost BPA list: the input goes on after
// their deadlines, so a pipe never hangs.
TEST_F(FrameDebug, AStartThatGoesWrongReleasesTheInput) {
    start_sim();
    // The first fault loses the registration's answer; the second lets one answer pass and loses
    // that of the BPA list.
    for (const char* fault : {"fault noreply", "fault noreply after=1"}) {
        ctl(fault);
        const auto r = run("d 127.0.0.1:1:7\nq s\n");
        // Getting here at all is the main check: with the input still held back, run() would
        // report a timeout.
        EXPECT_EQ(r.status, 0) << fault << r.out;
        EXPECT_NE(r.out.find("  0: 127.0.0. ...:0 "), std::string::npos) << fault << r.out;
    }
}

TEST_F(FrameDebug, AServerWithoutBpasReleasesTheInput) {
    start_sim("");
    const auto r = run("d 127.0.0.1\nq d\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("QUERY_BPAS didn't find any vports"), std::string::npos) << r.out;
    // With no BPA found, session 0 has no vport to take and shows 0, yet it stays ACTIVE.
    EXPECT_NE(r.out.find("  0: 127.0.0.1:1:0 (00000000) ACTIVE BPA\n"), std::string::npos) << r.out;
}

// The connection's own session stands for the first BPA: that BPA going
// down and up again leaves the connection read, and the switch cages'
// requests go through the BPA's new session, where their answers are
// matched and printed.
TEST_F(FrameDebug, TheFirstBpaGoesDownAndUpAgain) {
    start_sim();
    Session fd(dir);
    ASSERT_TRUE(registered(fd)) << fd.out();
    ctl("async bpadown 0x301");
    // Without this wait the BPA could be reported up again before the program has dealt with its
    // going down.
    ASSERT_TRUE(fd.log_has("Got a BPA_DOWN for vport 0x00000301"));
    ctl("async bpaup 0x301");
    // The first registration has logged this text once already, so the queries after the return
    // are the second.
    ASSERT_TRUE(fd.log_has("Initial queries are complete.", 2)) << fd.out();
    fd.send("write_ok\nj (0) 77\n");
    EXPECT_EQ(fd.finish(), 0) << fd.out();
    // 0001 is the bit of chip 0 alone. Exactly one request shows that the read went through the
    // new session and was not sent again through the old one.
    EXPECT_EQ(sent(hex("71 00 07 66 64 02 72 00 01 01 01")).size(), 1u);
    EXPECT_NE(fd.out().find("  1  0 - 00000000 \n"), std::string::npos) << fd.out();
}

}  // namespace
