// The FFDC commands and library in a sandbox: shell scripts with their FFDC
// environment, stacks and their reports, the system log, identifier
// explanations, the summary across the chain, clean-up and checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fc_internal.h"
#include "ffdc_test_util.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"

namespace {

// Outcome of one script run. The status of the shell lands in rc, which sh() fills from the test
// helper's result; the -1 is what a result holds before that.
struct result {
    int rc = -1;
    std::string out, err;
};

using qvtest::eventually;
using qvtest::lines_of;
using qvtest::slurp;

// Replaces the whole file. The stream is closed when the function returns, so the text is on disk
// before a command started by the next statement reads it. Binary mode keeps the bytes as given.
void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs a bash script; $B names the directory of the built programs.
result sh(const std::string& script) {
    // The process id and this counter together name each script, for example
    // /tmp/ffdc-sh.4711.3.sh for the third one of process 4711, so that two test programs or two
    // calls do not overwrite each other's script.
    static int n = 0;
    std::string base = "/tmp/ffdc-sh." + std::to_string(getpid()) + "." + std::to_string(++n);
    spit(base + ".sh", script);
    // Bash is started on the script file, which is why records made by scripts carry the process
    // name "bash". The directory $B comes from the environment that SetUpTestSuite prepares, so
    // this needs the fixture to have run.
    qvtest::RunResult r = qvtest::run({"bash", base + ".sh"});
    return {r.status, r.out, r.err};
}

// The identifier printed in "2615-000 <identifier>".
std::string shown_fid(const std::string& out) {
    // The line end in the pattern makes a longer identifier fail to match instead of being cut to
    // 42 characters. With several identifiers in the text the first one is returned, and with none
    // an empty string, which callers catch by checking for a size of 42.
    std::smatch m;
    static const std::regex re("2615-000 ([./0-9A-Za-z]{42})\n");
    return std::regex_search(out, m, re) ? m[1].str() : std::string();
}

// Sets up an FFDC environment with a stack in a script and records once.
const char* const env_setup =
    "set -u\n"
    "out=$($B/faultenvsetup -sc -n $$) || { echo \"envsetup $?\"; exit 90; }\n"
    "while IFS='=' read -r k v; do export \"$k=$v\"; done <<<\"$out\"\n";

// The log-only environment of a script that records to the system log.
const char* const log_env =
    "out=$($B/faultenvsetup -n $$) || { echo \"envsetup $?\"; exit 90; }\n"
    "while IFS='=' read -r k v; do export \"$k=$v\"; done <<<\"$out\"\n";

// The suite prepares the machine once: directories, a system-log listener and the helper commands.
// Stacks, dumps and the log under /var/adm are shared by the tests and are not reset between them,
// so a test finds its own records through $FFDCSTACK or an identifier and not by assuming an empty
// directory.
class Ffdc : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Both settings are inherited by the scripts run later. Clearing FFDCDEBUG keeps a value
        // from the caller's shell out of the tests; the one test that wants the debug file exports
        // it in its own script.
        setenv("B", QV_BIN_DIR, 1);
        unsetenv("FFDCDEBUG");
        // Mode 1777 lets processes of different users create files here, while the sticky bit
        // keeps them from removing each other's. Directories that already exist keep the mode they
        // have.
        ASSERT_EQ(system("mkdir -p -m 1777 /var/adm/ffdc/stacks /var/adm/ffdc/dumps"), 0);
        struct stat st;
        // A listener that already serves /dev/log is used as it is. In that case syslogd stays -1
        // and the tear-down has nothing to stop.
        if (stat("/dev/log", &st) != 0 || !S_ISSOCK(st.st_mode)) {
            syslogd = fork();
            if (syslogd == 0) {
                execl(QV_BIN_DIR "/qvsyslogd", "qvsyslogd", "/var/adm/syslog.log", "/dev/log",
                      static_cast<char*>(nullptr));
                // Reached when the exec fails. The child must end here at once: by returning it
                // would go on running the tests as a second copy of this program.
                _exit(127);
            }
            // The socket appears some time after the fork. Records sent before that would have no
            // listener, and the tests that look for them in the log would fail.
            ASSERT_TRUE(eventually([&] { return stat("/dev/log", &st) == 0; }));
        }
        std::string install = std::string("bash ") + QV_SOURCE_DIR +
                              "/platform/ffdc-tools/install-standins.sh " + QV_BIN_DIR;
        ASSERT_EQ(system(install.c_str()), 0);
    }
    static void TearDownTestSuite() {
        // The check matters beyond tidiness: kill() with the initial value -1 would signal every
        // process this one is allowed to signal.
        if (syslogd > 0) {
            kill(syslogd, SIGTERM);
            waitpid(syslogd, nullptr, 0);
        }
    }
    // The system-log line that carries an identifier (waits for the listener).
    static std::string syslog_line(const std::string& fid) {
        // The log is read again on each attempt, because the listener writes a record some time
        // after the command that sent it has ended. If several lines match, the last is kept; if
        // none turns up in time the result is empty, so callers check for that.
        std::string line;
        eventually([&] {
            for (const auto& l : lines_of(slurp("/var/adm/syslog.log")))
                if (l.find("Error ID: " + fid + ":::") != std::string::npos) line = l;
            return !line.empty();
        });
        return line;
    }
    static pid_t syslogd;
};
// Stays -1 unless SetUpTestSuite forks a listener of its own; the tear-down relies on this.
pid_t Ffdc::syslogd = -1;

// Builds one stack with three records, one from the script and two from a program it starts that
// name the script's record as associated. The same stack is then read in each view, by identifier,
// and byte by byte.
TEST_F(Ffdc, ScriptAndProgramShareOneStackShownInEveryView) {
    result r = sh(std::string(env_setup) +
                  "echo \"pid=$$\"; echo \"stack=$FFDCSTACK\"\n"
                  "$B/faultstackprobe; echo \"probe=$?\"\n"
                  "bash -c '$B/faultstackprobe -q; exit $?'; echo \"child probe=$?\"\n"
                  "$B/faultenvsetup -sc -n $$ >/tmp/again.out 2>/tmp/again.err; echo \"again=$?\"\n"
                  "$B/faultrecord -r script -l qvtest -s script.sh -v 1.1 -p 10 -d 'first detail' "
                  "-c ffdc.cat -m 1 -n 5 -o 'alpha,,beta' 'script incident %1$s and %2$s' "
                  ">/tmp/rec.out\n"
                  "echo \"record=$?\"\n"
                  "first=$(sed -n 's/^2615-000 //p' /tmp/rec.out)\n"
                  "$B/fc_pusher \"$first\" 2 >/tmp/push.out; echo \"pusher=$?\"\n");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("faultstackprobe: An FFDC Environment has been established"),
              std::string::npos);
    EXPECT_NE(r.out.find("probe=0\n"), std::string::npos);
    // 15 is FC_NO_FC_ENVIR. The child shell inherits the exported variables but has not joined the
    // environment itself. The "exit $?" after the probe keeps bash from replacing itself with the
    // probe, so that the probe's parent really is the child shell and not the script.
    EXPECT_NE(r.out.find("child probe=15\n"), std::string::npos);
    // 14 is FC_ENV_EXIST: a second set-up in a process that already has an environment is refused,
    // and the first one stays in use for the records that follow.
    EXPECT_NE(r.out.find("again=14\n"), std::string::npos);
    EXPECT_NE(slurp("/tmp/again.err").find("2615-507"), std::string::npos);
    EXPECT_EQ(slurp("/tmp/again.out"),
              "faultenvsetup: Unable to establish an FFDC Environment for this process.\n");
    ASSERT_NE(r.out.find("record=0\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("pusher=0\n"), std::string::npos) << r.err;

    std::string rec = slurp("/tmp/rec.out");
    // The whole output must match, so nothing else may be printed. A leading 7 marks a record on
    // an error stack; identifiers of system-log records start with 8.
    EXPECT_TRUE(std::regex_match(rec, std::regex("2615-000 7[./0-9A-Za-z]{41}\n"))) << rec;
    std::string first = shown_fid(rec);
    std::vector<std::string> pushed = lines_of(slurp("/tmp/push.out"));
    ASSERT_EQ(pushed.size(), 2u);
    std::smatch m;
    std::regex_search(r.out, m, std::regex("pid=([0-9]+)\nstack=(\\S+)\n"));
    std::string script_pid = m[1].str(), stack = m[2].str();
    // The base name is made of process name, process id, date and time, for example
    // bash.4711.20270101.120000. It is cut from the path because the commands below are given both
    // the bare name and the full path.
    std::string name = stack.substr(stack.rfind('/') + 1);
    EXPECT_TRUE(
        std::regex_match(name, std::regex("bash\\." + script_pid + "\\.[0-9]{8}\\.[0-9]{6}")))
        << name;

    // Summary, related view (the default): each record is followed by those
    // that named it, the newest first.
    result s = sh("$B/faultstackshow -s " + name);
    ASSERT_EQ(s.rc, 0) << s.err;
    std::vector<std::string> lines = lines_of(s.out);
    ASSERT_EQ(lines.size(), 4u) << s.out;
    EXPECT_EQ(lines[0], "TIMESTAMP    PROCESS          DESCRIPTION");
    // A line has twelve digits of time, a space, a process column padded to 16 characters and the
    // description. The names in the table below carry their padding for that reason.
    std::regex line_re("[0-9]{12} (.{16}) (.*)");
    const char* related[][2] = {{"bash            ", "script incident alpha and beta"},
                                {"fc_pusher       ", "pushed record 2 of the pusher"},
                                {"fc_pusher       ", "pushed record 1 of the pusher"}};
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(std::regex_match(lines[k + 1], m, line_re)) << lines[k + 1];
        EXPECT_EQ(m[1].str(), related[k][0]);
        EXPECT_EQ(m[2].str(), related[k][1]);
    }

    // Oldest to newest, and grouped by process.
    result d = sh("$B/faultstackshow -d -s " + stack);
    // This call passes the bare name while the one before passed the full path, so equal output
    // also shows that -s finds the same stack either way.
    result p = sh("$B/faultstackshow -p -s " + name);
    ASSERT_EQ(d.rc, 0);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(d.out, p.out);  // one process per group, in recording order
    EXPECT_NE(d.out.find("alpha and beta\n"), std::string::npos);
    EXPECT_LT(d.out.find("record 1 of"), d.out.find("record 2 of"));

    // The full form of one record, found by its identifier.
    result one = sh("$B/faultstackshow -a -i -f " + first);
    ASSERT_EQ(one.rc, 0) << one.err;
    // The script created the environment, so its record shows parent process 0; the records of
    // fc_pusher, which inherited it, show the script's process id further down. Fields that were
    // not given, such as the associated identifier, appear as "(null)".
    for (const std::string& part :
         {"FFDC Error Identifier:\n\t " + first + "\n",
          std::string("Associated FFDC Error Identifier:\n\t (null)\n\n"),
          std::string("Recording Process Information:\n\t Timestamp: "),
          std::string("\t Process Name: bash\n\t Process Identifier: ") + script_pid +
              "\n\t Parent Process Identifier: 0\n",
          std::string("Detecting File Information:\n\t File Name: script.sh\n\t File Version "
                      "Code: 1.1\n\t Licensed Programming Product: qvtest\n\t Location Within "
                      "the File: 10\n\n"),
          std::string("Description:\nscript incident alpha and beta\n\nDetails:\nfirst detail\n")})
        EXPECT_NE(one.out.find(part), std::string::npos) << part << "\n---\n" << one.out;
    // The stack holds three records, yet -f with -i must show just the one asked for, so the
    // identifier of a later record may not appear.
    EXPECT_EQ(one.out.find(pushed[0]), std::string::npos);

    // The program's records name the first as associated and the script as
    // their parent.
    result two = sh("$B/faultstackshow -a -i -f " + pushed[1]);
    ASSERT_EQ(two.rc, 0) << two.err;
    EXPECT_NE(two.out.find("Associated FFDC Error Identifier:\n\t " + first + "\n"),
              std::string::npos);
    EXPECT_NE(two.out.find("Parent Process Identifier: " + script_pid + "\n"), std::string::npos);
    EXPECT_NE(two.out.find("\t Process Name: fc_pusher\n"), std::string::npos);

    // The stack's control block and mode.
    std::string raw = slurp(stack);
    ASSERT_EQ(raw.size(), 16384u);
    // Reads a 32-bit little-endian number from its bytes, so the check does not depend on the byte
    // order or alignment of the machine. The caller must keep the offset at least four bytes
    // before the end of the data.
    auto u32 = [&](size_t off) {
        return qv::get_le32(reinterpret_cast<const unsigned char*>(raw.data()) + off);
    };
    // Offset 0 is the version word, 8 the write position, 12 the earliest record and 16 the size
    // of the stack. Byte 20 turns to 1 once the stack has wrapped. Records begin at 24, and as
    // nothing has been overwritten yet the earliest one is still there.
    EXPECT_EQ(u32(0), 0u);
    EXPECT_EQ(u32(4), 24u);
    EXPECT_EQ(u32(12), 24u);
    EXPECT_EQ(u32(16), 16384u);
    EXPECT_EQ(raw[20], 0);
    // Each record starts with a length that does not count its own four bytes: a length of 196 at
    // position 24 puts the next record at 24 + 196 + 4 = 224. A length of zero marks the end of
    // the records, and the bound keeps the walk inside the file.
    uint32_t pos = 24;
    while (pos + 4 <= raw.size() && u32(pos) != 0) pos += u32(pos) + 4;
    EXPECT_EQ(u32(8), pos);  // write position after the three records
    struct stat st;
    ASSERT_EQ(stat(stack.c_str(), &st), 0);
    // Only the owner may read or write the stack, whatever the umask of the script was.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Command-line errors.
    struct {
        const char* args;
        int rc;
        const char* err;
    } usage[] = {
        {"", 10, "2615-703"},        {"-s x -p -r", 26, "2615-706"},
        {"-i -s x", 10, "2615-707"}, {"-s x -s y", 26, "2615-704"},
        {"-z -s x", 12, "2615-705"}, {"-s no-such-stack", 20, "2615-712"},
    };
    // The statuses follow the library's codes where one fits, such as 12 for an unknown option and
    // 20 for a stack that cannot be opened. Here 26 stands for options that exclude each other or
    // are given twice.
    for (const auto& u : usage) {
        result e = sh(std::string("$B/faultstackshow ") + u.args);
        EXPECT_EQ(e.rc, u.rc) << u.args;
        EXPECT_NE(e.err.find(u.err), std::string::npos) << u.args << ": " << e.err;
    }
}

// Pushes records into a new stack; returns the stack file.
std::string push_records(const std::string& pusher_args) {
    // The arguments are pasted into the script, so the caller quotes them for the shell; '' as
    // first argument gives fc_pusher an empty ASSOC, which it takes as no association. Each call
    // runs a new shell with a new process id and so gets a stack of its own.
    result r = sh(std::string(env_setup) + "echo \"$FFDCSTACK\"\n$B/fc_pusher " + pusher_args +
                  " >/dev/null\n");
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a string. After a failure the path is still returned, since it was
    // printed before the pusher ran.
    EXPECT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    return lines.empty() ? std::string() : lines[0];
}

// The record numbers that "faultstackshow -d" shows, oldest first.
std::vector<int> shown_numbers(const std::string& stack) {
    // Relies on the caller having pushed descriptions of the form "wrap record N of ..."; the
    // header and lines with other descriptions are skipped.
    result d = sh("$B/faultstackshow -d -s " + stack);
    EXPECT_EQ(d.rc, 0) << d.err;
    std::vector<int> seen;
    std::smatch m;
    for (const auto& l : lines_of(d.out))
        if (std::regex_search(l, m, std::regex("wrap record ([0-9]+) of")))
            seen.push_back(std::stoi(m[1].str()));
    return seen;
}

// Pushes far more than the stack can hold, so that old records are overwritten, and checks that
// what is left is an unbroken run of the newest ones.
TEST_F(Ffdc, TwoHundredPushesWrapAndStayInOrder) {
    std::string stack = push_records("'' 200 'wrap record %1$d of %2$s'");
    std::string raw = slurp(stack);
    ASSERT_EQ(raw.size(), 16384u);
    EXPECT_EQ(raw[20], 1) << "the stack has wrapped";
    std::vector<int> seen = shown_numbers(stack);
    // The bounds leave the exact capacity open: more than ten records must survive, and fewer than
    // 200 because the oldest had to make room. Together with the last number and the steps of one,
    // a valid result is a run such as 150 to 200.
    ASSERT_GT(seen.size(), 10u);
    EXPECT_LT(seen.size(), 200u);
    EXPECT_EQ(seen.back(), 200);
    for (size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k], seen[k - 1] + 1);
    // The related view of records without associations keeps the same order.
    EXPECT_EQ(sh("$B/faultstackshow -s " + stack).out, sh("$B/faultstackshow -d -s " + stack).out);
}

// With "vary" the detail size for record k is sizes[k * 3 % 5]: records 1 to 5 get 700, 800, 400,
// 60 and 20 bytes, then the cycle repeats. A large record therefore overwrites a varying number of
// small ones, and the earliest position must move past each of them.
TEST_F(Ffdc, RecordsOfVaryingSizesWrapWithoutLoss) {
    std::string stack = push_records("'' 300 'wrap record %1$d of %2$s' 0 vary");
    // After every wrap the newest records, oldest first, ending with the last.
    std::vector<int> seen = shown_numbers(stack);
    ASSERT_GT(seen.size(), 10u);
    EXPECT_EQ(seen.back(), 300);
    for (size_t k = 1; k < seen.size(); ++k) ASSERT_EQ(seen[k], seen[k - 1] + 1) << "record " << k;
}

// A control block whose positions lie past the stack's reserved size is
// damaged, whatever the version word before it: a record pushed there would be
// reported recorded, yet no reader would ever reach it.
TEST_F(Ffdc, ControlBlockPastTheReservedSizeIsReportedDamaged) {
    // The doubled backslashes leave escapes that the shell's printf turns into bytes. Read as
    // little-endian, \x28\x23\0\0 is 0x2328 or 9000, \x18 is 24, \xc8 is 200 and \0\x20\0\0 is
    // 0x2000 or 8192.
    const char* const v0 = "\\0\\0\\0\\0";
    const char* const v8 = "\\x08\\0\\0\\0";
    const struct {
        const char* what;
        const char* word;   // version word (little-endian)
        const char* block;  // write position, earliest record, size (little-endian)
    } damaged[] = {
        {"write position 9000 of 8192", v0, "\\x28\\x23\\0\\0\\x18\\0\\0\\0\\0\\x20\\0\\0"},
        {"earliest record 9000 of 8192", v0, "\\xc8\\0\\0\\0\\x28\\x23\\0\\0\\0\\x20\\0\\0"},
        {"version 8, write position 9000 of 8192", v8,
         "\\x28\\x23\\0\\0\\x18\\0\\0\\0\\0\\x20\\0\\0"},
        {"version 8, write position 2^31 - 256 of 2^31 - 1", v8,
         "\\0\\xff\\xff\\x7f\\x18\\0\\0\\0\\xff\\xff\\xff\\x7f"},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.what);
        // One good record is pushed first so that the stack exists. Then bytes 0 to 3 and bytes 8
        // to 19 are overwritten in place; conv=notrunc keeps the rest of the file, and bytes 4 to
        // 7 stay as they were.
        result r =
            sh(std::string(env_setup) + "$B/fc_pusher '' 1 >/dev/null\n" + "printf '" + d.word +
               "' | dd of=$FFDCSTACK bs=1 conv=notrunc 2>/dev/null\n" + "printf '" + d.block +
               "' | dd of=$FFDCSTACK bs=1 seek=8 conv=notrunc 2>/dev/null\n"
               "$B/faultrecord -q -r r -l l -s s -v v -p 1 -d d after; echo \"record=$?\"\n"
               "$B/faultstackshow -d -s $FFDCSTACK; echo \"show=$?\"\n");
        // 24 is FC_STACK_CORRUPT. The writer and the reader must both refuse the stack, and the
        // writer may not print an identifier for a record it did not make.
        EXPECT_NE(r.out.find("record=24\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("2615-000"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("show=24\n"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("2615-719"), std::string::npos) << r.err;
    }

    // A later version word over a sound block is still pushed to and read.
    result later = sh(std::string(env_setup) + "$B/fc_pusher '' 1 >/dev/null\n" + "printf '" + v8 +
                      "' | dd of=$FFDCSTACK bs=1 conv=notrunc 2>/dev/null\n"
                      "$B/faultrecord -q -r r -l l -s s -v v -p 1 -d d after\n"
                      "$B/faultstackshow -d -s $FFDCSTACK; echo \"show=$?\"\n");
    // Shows that the refusals above come from the positions and not from the version word: with 8
    // in that word and an intact block, both the push and the report succeed.
    EXPECT_NE(later.out.find("2615-000"), std::string::npos) << later.out << later.err;
    EXPECT_NE(later.out.find(" after\n"), std::string::npos) << later.out;
    EXPECT_NE(later.out.find("show=0\n"), std::string::npos) << later.out;
}

// Four threads push ten records each. The pusher prints under a lock, so its output is one whole
// identifier per line and can be counted.
TEST_F(Ffdc, ThreadsOfOneProcessPushWithoutMixingRecords) {
    result r = sh(std::string(env_setup) +
                  "echo \"$FFDCSTACK\"\n"
                  "$B/fc_pusher '' 10 'thread record %1$d of %2$s' 4 >/tmp/t.out\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string stack = lines_of(r.out).at(0);
    std::vector<std::string> fids = lines_of(slurp("/tmp/t.out"));
    EXPECT_EQ(fids.size(), 40u);
    result d = sh("$B/faultstackshow -d -s " + stack);
    ASSERT_EQ(d.rc, 0) << d.err << d.out;
    size_t records = 0;
    // Adds one for each line that holds the text. All 40 must be there, which also means that this
    // many records of this size fit without wrapping.
    for (const auto& l : lines_of(d.out)) records += l.find("thread record ") != std::string::npos;
    EXPECT_EQ(records, 40u);
    // Looks up every eighth identifier, at 0, 8, 16, 24 and 32. A sample is enough here, as each
    // lookup starts a shell and a command.
    for (size_t k = 0; k < fids.size(); k += 8)
        EXPECT_EQ(sh("$B/faultstackshow -i -f " + fids[k]).rc, 0) << fids[k];
}

// Several processes of a new family push their first records at once: the
// one that creates the stack must not let the others find it half made.
TEST_F(Ffdc, ProcessesCreatingTheirStackAtOncePushEveryRecord) {
    // Every run of this script is a new shell with its own process id, hence a new family without
    // a stack. Six pushers start in the background, and each is waited for by its id so that its
    // own status is counted.
    spit("/tmp/first.sh",
         std::string(env_setup) +
             "pids=(); for i in 1 2 3 4 5 6; do\n"
             "  $B/fc_pusher '' 1 \"first of $i\" >/dev/null & pids+=($!)\n"
             "done\n"
             "fails=0; for p in ${pids[@]}; do wait $p || fails=$((fails+1)); done\n"
             "echo \"$FFDCSTACK $fails\"\n");
    // The moment in which one process creates the stack while another looks for it is short; 25
    // rounds with six processes give it many chances to occur.
    result r = sh("for round in $(seq 25); do bash /tmp/first.sh; done\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> rounds = lines_of(r.out);
    ASSERT_EQ(rounds.size(), 25u) << r.out;
    for (const std::string& round : rounds) {
        std::string stack = round.substr(0, round.find(' '));
        EXPECT_EQ(round.substr(round.find(' ') + 1), "0") << round << "\n" << r.err;
        result d = sh("$B/faultstackshow -d -s " + stack);
        EXPECT_EQ(d.rc, 0) << stack << ": " << d.err;
        // The header line and six records.
        EXPECT_EQ(lines_of(d.out).size(), 7u) << d.out;
    }
    // Files whose names begin with a dot are scratch files from creating a stack. The output is
    // compared and not the status, because grep -c prints 0 but ends with status 1 when nothing
    // matches.
    EXPECT_EQ(sh("ls -A /var/adm/ffdc/stacks | grep -c '^\\.'").out, "0\n") << "no scratch left";
}

// With the debug file on, threads of several processes push to one stack at
// once, each writing notes while it holds the stack: every push is made.
TEST_F(Ffdc, ThreadsOfSeveralProcessesPushWithTheDebugFileOn) {
    // The description is quoted in two parts: $i is in double quotes so that the shell fills it
    // in, while %1$d and %2$s are in single quotes, since the shell would otherwise expand $d and
    // $s, which are unset and fatal under set -u.
    result r =
        sh("export FFDCDEBUG=/tmp/ffdc-threads.debug\n" + std::string(env_setup) +
           "pids=(); for i in 1 2 3 4 5 6; do\n"
           "  $B/fc_pusher '' 25 \"process $i\"' %1$d %2$s' 4 >/tmp/threads.$i & pids+=($!)\n"
           "done\n"
           "for p in ${pids[@]}; do wait $p; echo \"pusher=$?\"; done\n"
           "cat /tmp/threads.[1-6] | wc -l\n");
    // Six processes with four threads and 25 records each make 600 identifiers. Comparing the full
    // output also checks that each pusher ended with 0.
    EXPECT_EQ(r.out, "pusher=0\npusher=0\npusher=0\npusher=0\npusher=0\npusher=0\n600\n") << r.err;
}

// Compares the log line field by field, then covers an unknown event, a copied detail file,
// template labels and detail lengths that are too large.
TEST_F(Ffdc, SystemLogRecordHasItsExactLayout) {
    result r = sh(std::string(log_env) +
                  "$B/faultsyslog -e FFDC_ERROR -r qvres -l qvtest -s /src/disk.c -v 1.4 -p 77 "
                  "-b 'disk %s at 100%'");
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string fid = shown_fid(r.out);
    ASSERT_EQ(fid.substr(0, 7), "822....");
    std::string line = syslog_line(fid);
    ASSERT_FALSE(line.empty());
    // The source file was given as /src/disk.c, but the record keeps its base name. The location
    // is padded to 46 characters: this text has 20, so 26 spaces follow.
    std::string location = "qvtest,disk.c,1.4,77";
    location += std::string(46 - location.size(), ' ');
    // The message goes into the record unchanged: "%s" and the lone "%" are data and may not be
    // taken as a format.
    std::string record =
        "(Recorded using libfaultcap.a cv 2):::Error ID: " + fid +
        ":::Reference ID:  :::Template ID: 0:::Details File:  :::Location: " + location +
        ":::disk %s at 100%";
    // A syslog priority is facility times 8 plus severity. The daemon facility is 3 and an error
    // is 3, which gives 27; the unknown event below is logged as debug, 3 * 8 + 7 = 31.
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(
            "<27>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} qvres\\[[0-9]+\\]: (.*)")))
        << line;
    // The first colon followed by a space ends the "qvres[pid]" tag, as the colons in the time
    // have no space after them. The rest must equal the expected record to the last character.
    EXPECT_EQ(line.substr(line.find(": ") + 2), record);

    // An unknown event is reported even when quiet and logged at debug priority.
    result q = sh(std::string(log_env) + "$B/faultsyslog -q -e FFDC_BOGUS -r qvres2 -b plain");
    EXPECT_EQ(q.rc, 0);
    EXPECT_NE(q.err.find("2615-609"), std::string::npos);
    std::string qline = syslog_line(shown_fid(q.out));
    EXPECT_EQ(qline.substr(0, 4), "<31>");

    // A detail file is copied into the dumps directory, never world-readable.
    spit("/tmp/detail.txt", "detail data\n");
    // The source is made readable by everyone on purpose, so that a copy that simply took over its
    // mode would fail the check of the permission bits below.
    chmod("/tmp/detail.txt", 0644);
    // The first label is separated from #define by a tab and the second by a space, and the lookup
    // finds just the second. The log shows the template number in hexadecimal without the 0x, so
    // 0x1a2b appears as 1a2b.
    spit("/tmp/tmpl.h", "#define\tQV_TAB_LABEL 0x10\n#define QV_DISK_ERR 0x1a2b\n");
    result f = sh(std::string(log_env) +
                  "$B/faultsyslog -e FFDC_ERROR -r qvres -l qvtest -s disk.c -v 1 -p 1 -b text "
                  "-i /tmp/tmpl.h -t QV_DISK_ERR -f /tmp/detail.txt");
    EXPECT_EQ(f.rc, 0) << f.err;
    std::string fline = syslog_line(shown_fid(f.out));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        fline, m,
        std::regex(":::Template ID: 1a2b:::Details File: (/var/adm/ffdc/dumps/bash\\.[^:]+):::")))
        << fline;
    EXPECT_EQ(slurp(m[1].str()), "detail data\n");
    struct stat st;
    ASSERT_EQ(stat(m[1].str().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);

    // A label after a tab is not found: a generic record is made.
    result g = sh(std::string(log_env) +
                  "$B/faultsyslog -e FFDC_ERROR -r qvres -l qvtest -s disk.c -v 1 -p 1 -b text "
                  "-i /tmp/tmpl.h -t QV_TAB_LABEL -d 258,ff -x DEC,HEX -y 4,1");
    EXPECT_EQ(g.rc, 0);
    EXPECT_NE(g.err.find("2615-605"), std::string::npos);
    EXPECT_NE(syslog_line(shown_fid(g.out)).find(":::Template ID: 0:::"), std::string::npos);

    // Lengths beyond the 100 bytes kept only truncate the detail data.
    for (const char* item :
         {"-x ALPHA -y 99999999999999", "-x HEX -y 99999999999999", "-x ALPHA -y 3000000000"}) {
        // The timeout turns a command that works through such a length byte by byte into a failed
        // check, since timeout itself ends with 124. The value 3000000000 is there because it is
        // above the largest signed 32-bit number, 2147483647.
        result t = sh(std::string(log_env) +
                      "timeout 60 $B/faultsyslog -q -e FFDC_ERROR -r qvres -l qvtest -s disk.c "
                      "-v 1 -p 1 -b text -i /tmp/tmpl.h -t QV_DISK_ERR -d abc " +
                      item);
        // 36 is FC_DETAIL_LEN, an attention: the record was made with shortened data, so an
        // identifier must still be printed.
        EXPECT_EQ(t.rc, 36) << item << "\n" << t.err;
        EXPECT_EQ(shown_fid(t.out).size(), 42u) << item;
    }
}

TEST_F(Ffdc, IdentifiersAreExplained) {
    result r = sh(std::string(env_setup) +
                  "$B/faultrecord -q -r r -l l -s s -v v -p 1 -d d explain >/tmp/x.out\n"
                  "echo \"$FFDCSTACK\"\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string stack = lines_of(r.out).at(0);
    // The record was redirected to a file, so the script's own output is the stack path alone;
    // both are needed to check that the explanation names the right file.
    std::string fid = shown_fid(slurp("/tmp/x.out"));
    ASSERT_EQ(fid.size(), 42u);

    result e = sh("$B/faultidexplain " + fid);
    EXPECT_EQ(e.rc, 0) << e.err;
    EXPECT_NE(e.out.find("\nInformation for First Failure Data Capture identifier\n\t\t " + fid),
              std::string::npos);
    EXPECT_NE(e.out.find("\tGenerated by the local system\n"), std::string::npos);
    EXPECT_NE(e.out.find("\tRecorded to the First Failure Data Capture Error Stack\n\tstored in "
                         "the file\n\t\t " +
                         stack + "\n"),
              std::string::npos)
        << e.out;

    // Two hours in the future: taken as forged.
    std::string future =
        fid.substr(0, 7) + b64(static_cast<uint64_t>(time(nullptr)) + 7200, 6) + fid.substr(13);
    // Characters 7 to 12 of an identifier hold the seconds. They are replaced with a time 7200
    // seconds ahead and the rest is kept, so the time is the one reason to refuse it.
    result f = sh("$B/faultidexplain " + future);
    EXPECT_EQ(f.rc, 27);
    EXPECT_NE(f.err.find("2615-754"), std::string::npos);
    EXPECT_EQ(f.out, "");

    result bad = sh("$B/faultidexplain " + fid.substr(0, 41));
    EXPECT_EQ(bad.rc, 27);
    EXPECT_NE(bad.err.find("2615-754"), std::string::npos);
    // A leading 9 gets a message of its own, 2615-755, with the same status 27 as a malformed
    // identifier.
    result later = sh("$B/faultidexplain 9" + fid.substr(1));
    EXPECT_EQ(later.rc, 27);
    EXPECT_NE(later.err.find("2615-755"), std::string::npos);
    result none = sh("$B/faultidexplain");
    EXPECT_EQ(none.rc, 10);

    // A system-log identifier of another node, and two identifiers at once.
    std::string remote_addr = addr_field("10.1.2.3");
    // FFDCADDR supplies the address part of the identifier. The record is made on this machine,
    // but its identifier looks like that of the node 10.1.2.3.
    result s = sh("FFDCADDR='" + remote_addr + "' $B/faultsyslog -e FFDC_PERF -r x -b y");
    std::string remote = shown_fid(s.out);
    ASSERT_EQ(remote.size(), 42u);
    // The empty item between the two commas is skipped, and the status stays 0.
    result two = sh("$B/faultidexplain " + remote + ",," + fid);
    EXPECT_EQ(two.rc, 0);
    EXPECT_NE(two.out.find("\tGenerated on a remote system with the following "
                           "Internet\n\taddress:\n\t\t 10.1.2.3\n"),
              std::string::npos);
    EXPECT_NE(two.out.find("\tRecorded to the System Log (syslog) on the remote "
                           "node\n\tusing:\n\t\tsyslog facility daemon\tsyslog prioritywarn\n"),
              std::string::npos)
        << two.out;

    result notstack = sh("$B/faultstackshow -f " + remote);
    EXPECT_EQ(notstack.rc, 27);
    EXPECT_NE(notstack.err.find("2615-710"), std::string::npos);
    // Joined from the type character, 16 characters of a real identifier and a foreign address of
    // 25, which makes 42. The form is valid, so the answer is that the stack is on another node
    // and not that the identifier is wrong.
    result far = sh("$B/faultstackshow -f 7" + fid.substr(1, 16) + remote_addr);
    EXPECT_EQ(far.rc, 43);
    EXPECT_NE(far.err.find("2615-717"), std::string::npos);

    // The stack removed: the identifier still explains, with a warning.
    ASSERT_EQ(unlink(stack.c_str()), 0);
    // Explaining needs the identifier alone, so a missing stack costs a warning and the status is
    // 0. Showing the record needs the file and ends with 20, FC_STACK_ACCESS.
    result gone = sh("$B/faultidexplain " + fid);
    EXPECT_EQ(gone.rc, 0);
    EXPECT_NE(gone.out.find("no longer exists on this system"), std::string::npos);
    result show = sh("$B/faultstackshow -f " + fid);
    EXPECT_EQ(show.rc, 20);
    EXPECT_NE(show.err.find("2615-715"), std::string::npos);
}

// A mistyped or damaged identifier is not valid input: each command says so
// and goes on, and none reports a failure of its own.
TEST_F(Ffdc, MalformedIdentifiersAreNotValid) {
    // An identifier is a type character, a field of 6, the seconds in 6, the microseconds in 4 and
    // the address in 25 characters: 1 + 6 + 6 + 4 + 25 = 42. A dot is the digit zero, so "...."
    // means zero microseconds.
    std::string when = b64(static_cast<uint64_t>(time(nullptr)), 6) + "....";
    std::string addr = addr_field("10.1.2.3");
    std::string good = "7" + b64(12345, 6) + when + addr;
    ASSERT_EQ(good.size(), 42u);
    std::string bad_char = good;
    bad_char[3] = '!';
    std::string bad_tail = addr;
    bad_tail[10] = 'z';
    // Each case breaks one rule and leaves the others intact, so that it cannot be refused for
    // another reason. For example 1000000 microseconds fits into four base-64 digits, which reach
    // 64^4 - 1 = 16777215, and is caught by the range check alone.
    const struct {
        const char* what;
        std::string fid;
    } cases[] = {
        {"41 characters", good.substr(0, 41)},
        {"43 characters", good + "."},
        {"100000 characters", std::string(100000, 'A')},
        {"a character outside the alphabet", bad_char},
        {"bytes outside ASCII", good.substr(0, 40) + "\xc3\xa9"},
        {"type character", good.substr(0, 41) + "x"},
        {"system-log selector", "8......" + when + addr},
        {"template id 0", "6......" + when + addr},
        {"seconds 0", "7" + b64(12345, 6) + "......" + "...." + addr},
        {"microseconds 1000000", "7" + b64(12345, 6) + when.substr(0, 6) + b64(1000000, 4) + addr},
        {"IPv4 field beyond its 6 digits", "7" + b64(12345, 6) + when + bad_tail},
    };
    for (const auto& c : cases) {
        // The malformed identifier comes first and a good one second. Status 27 must report the
        // first, while the explanation of the second must still be printed.
        result e = sh("$B/faultidexplain '" + c.fid + "," + good + "'");
        EXPECT_EQ(e.rc, 27) << c.what << "\n" << e.err;
        EXPECT_NE(e.err.find("2615-754"), std::string::npos) << c.what << "\n" << e.err;
        EXPECT_NE(e.out.find("identifier\n\t\t " + good), std::string::npos) << c.what;

        // The other two take the first 42 characters of their identifier.
        if (c.fid.size() > 42) continue;
        // Longer identifiers have been skipped because cutting them can make them valid again:
        // good + "." shortened to 42 characters is just good.
        result f = sh("$B/faultstackshow -f '" + c.fid + "'");
        EXPECT_EQ(f.rc, 27) << c.what << "\n" << f.err;
        EXPECT_NE(f.err.find("2615-710"), std::string::npos) << c.what << "\n" << f.err;
        result s = sh("$B/faultsummary '" + c.fid + "'");
        EXPECT_EQ(s.rc, 27) << c.what << "\n" << s.err;
        EXPECT_NE(s.err.find("2615-852"), std::string::npos) << c.what << "\n" << s.err;
    }
}

TEST_F(Ffdc, SummaryFollowsTheChain) {
    // The second record names the first as its associated identifier. A summary asked for the
    // second must therefore reach the first by itself.
    result r = sh(std::string(env_setup) +
                  "$B/faultrecord -r r -l l -s s -v v -p 1 -d d 'root cause' >/tmp/s1.out\n"
                  "first=$(sed -n 's/^2615-000 //p' /tmp/s1.out)\n"
                  "$B/fc_pusher \"$first\" 1 'follow-up %1$d' >/tmp/s2.out\n");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    std::string first = shown_fid(slurp("/tmp/s1.out"));
    std::string second = lines_of(slurp("/tmp/s2.out")).at(0);

    result s = sh("$B/faultsummary " + second);
    EXPECT_EQ(s.rc, 0) << s.err;
    // The three positions give the order of the report: the identifier asked for, then the one it
    // names, then the closing text, which again carries the identifier asked for.
    size_t a = s.out.find("faultsummary Status: Information for " + second);
    size_t b = s.out.find("faultsummary Status: Information for " + first);
    size_t end = s.out.find(
        "faultsummary Status: End of report for First Failure Data Capture\n\t Failure "
        "Identifier " +
        second);
    ASSERT_NE(a, std::string::npos) << s.out;
    ASSERT_NE(b, std::string::npos) << s.out;
    ASSERT_NE(end, std::string::npos) << s.out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, end);
    EXPECT_NE(s.out.find("follow-up 1"), std::string::npos);
    EXPECT_NE(s.out.find("root cause"), std::string::npos);

    // A system-log record names the stack record; the chain goes on there.
    result l = sh(std::string(log_env) +
                  "$B/faultsyslog -e FFDC_ERROR -r qvsum -l l -s s.c -v 1 -p 2 -a " + first +
                  " -b 'logged incident'");
    std::string logged = shown_fid(l.out);
    ASSERT_EQ(logged.size(), 42u) << l.err;
    // Also a wait: the summary looks the record up in the system log, so the listener has to have
    // written it before the command runs.
    ASSERT_FALSE(syslog_line(logged).empty());
    // COLUMNS fixes the output width for the exact line matched below, so the terminal in which
    // the tests run has no influence on it.
    result t = sh("COLUMNS=80 $B/faultsummary " + logged);
    EXPECT_EQ(t.rc, 0) << t.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(
        t.out, m,
        std::regex("\n[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} qvsum            logged incident\n")))
        << t.out;
    EXPECT_NE(t.out.find("Information for " + first), std::string::npos) << t.out;

    // An identifier of another node: through the remote shell when the node
    // answers; message 2615-856 and status 27 when it does not.
    std::string remote_addr = addr_field("10.1.2.3");
    result rs =
        sh("FFDCADDR='" + remote_addr + "' $B/faultsyslog -e FFDC_ERROR -r far -b 'far away'");
    std::string remote = shown_fid(rs.out);
    ASSERT_EQ(remote.size(), 42u);
    ASSERT_FALSE(syslog_line(remote).empty());
    result up = sh("$B/faultsummary -a " + remote);
    EXPECT_EQ(up.rc, 0) << up.err;
    EXPECT_NE(up.out.find("far away"), std::string::npos) << up.out;
    // The variable names the address that is to count as not answering. The record and its log
    // line are the same as in the call before; only the reach of the node differs.
    result down = sh("FFDC_STANDIN_DOWN=10.1.2.3 $B/faultsummary " + remote);
    EXPECT_EQ(down.rc, 27);
    EXPECT_NE(
        down.err.find(
            "2615-856 faultsummary Status: The following First Failure Data Capture\n\t Failure "
            "Identifier:\n\t\t " +
            remote +
            "\n\t was generated on a node using the following Internet address:\n\t\t 10.1.2.3\n"),
        std::string::npos)
        << down.err;

    // Bad operands.
    EXPECT_EQ(sh("$B/faultsummary").rc, 10);
    EXPECT_EQ(sh("$B/faultsummary -x " + first).rc, 12);
    // The single quotes keep the test's own shell from running the command substitution, so it
    // arrives as plain text. The file /tmp/pwned could then appear only if the command had its
    // operand evaluated by a shell.
    result invalid = sh("$B/faultsummary '" + first.substr(0, 20) + "$(touch /tmp/pwned)" + "'");
    EXPECT_EQ(invalid.rc, 27);
    EXPECT_NE(access("/tmp/pwned", F_OK), 0);
    // No temporary file is left behind.
    EXPECT_EQ(sh("ls /tmp | grep -c '^faultsummary\\.'").out, "0\n");
}

// Files with one-letter and speaking names are enough for the options by name and age, as no
// content is read there; the part on identifiers uses a real stack.
TEST_F(Ffdc, PurgeByNameAgeAndIdentifier) {
    const std::string st = FC_STACK_DIR, du = FC_DUMP_DIR;
    for (const char* f : {"a", "b", "x", "old1", "new1", "keepme"}) spit(st + "/" + f, "s");
    for (const char* f : {"d1", "old2"}) spit(du + "/" + f, "d");
    spit("/var/adm/outside", "o");
    // Three files are made ten days old. Of these keepme is later saved by name, while old1 and
    // old2 are old enough to go with -t 7.
    ASSERT_EQ(sh("touch -d '10 days ago' " + st + "/old1 " + st + "/keepme " + du + "/old2").rc, 0);

    // The list has a bare name, an empty item that is skipped, and a full path inside the stacks
    // directory.
    EXPECT_EQ(sh("$B/faultpurge -s a,," + st + "/b -d d1").rc, 0);
    EXPECT_NE(access((st + "/a").c_str(), F_OK), 0);
    EXPECT_NE(access((st + "/b").c_str(), F_OK), 0);
    EXPECT_NE(access((du + "/d1").c_str(), F_OK), 0);
    // Names that would leave the directory are refused.
    EXPECT_EQ(sh("$B/faultpurge -s ../../outside,/var/adm/outside").rc, 0);
    EXPECT_EQ(access("/var/adm/outside", F_OK), 0);

    // The same name to remove and to keep is a contradiction: the command ends with 28 and leaves
    // the file alone.
    result both = sh("$B/faultpurge -s x -S x");
    EXPECT_EQ(both.rc, 28);
    EXPECT_NE(both.err.find("2615-955"), std::string::npos);
    EXPECT_EQ(access((st + "/x").c_str(), F_OK), 0);
    result twice = sh("$B/faultpurge -s x -s y");
    EXPECT_EQ(twice.rc, 26);
    EXPECT_NE(twice.err.find("2615-953 faultpurge Error: The 's' option"), std::string::npos);
    EXPECT_EQ(sh("$B/faultpurge -t 1x").rc, 11);
    EXPECT_EQ(sh("$B/faultpurge").rc, 10);

    // Ages beyond what a time can hold take nothing.
    for (const char* age : {"99999999999999999999", "106751991167301", "9223372036854775807"}) {
        // An age is turned from days into seconds. 106751991167300 days are the most that fit into
        // a signed 64-bit number of seconds, so 106751991167301 is the first to overflow; the
        // other two values are too large by far. The old file must survive as well as the new one.
        EXPECT_EQ(sh(std::string("$B/faultpurge -t ") + age).rc, 0) << age;
        EXPECT_EQ(access((st + "/new1").c_str(), F_OK), 0) << age;
        EXPECT_EQ(access((st + "/old1").c_str(), F_OK), 0) << age;
    }
    EXPECT_EQ(sh("$B/faultpurge -t 7 -S keepme").rc, 0);
    EXPECT_NE(access((st + "/old1").c_str(), F_OK), 0);
    EXPECT_NE(access((du + "/old2").c_str(), F_OK), 0);
    EXPECT_EQ(access((st + "/keepme").c_str(), F_OK), 0);
    EXPECT_EQ(access((st + "/new1").c_str(), F_OK), 0);

    // By identifier: the stack that holds it; another node's identifier
    // removes nothing.
    result r = sh(std::string(env_setup) +
                  "$B/faultrecord -q -r r -l l -s s -v v -p 1 -d d purge >/tmp/p.out\n"
                  "echo \"$FFDCSTACK\"\n");
    std::string stack = lines_of(r.out).at(0);
    std::string fid = shown_fid(slurp("/tmp/p.out"));
    // The identifier of a local record with the address exchanged. It is well formed, so the
    // status is 0, but the local stack with the same remaining fields must stay.
    std::string remote = "7" + fid.substr(1, 16) + addr_field("10.1.2.3");
    EXPECT_EQ(sh("$B/faultpurge -f " + remote).rc, 0);
    EXPECT_EQ(access(stack.c_str(), F_OK), 0);
    // -S keepme is given here too, so the old file that later checks need is still there.
    EXPECT_EQ(sh("$B/faultpurge -f " + fid + " -S keepme").rc, 0);
    EXPECT_NE(access(stack.c_str(), F_OK), 0);

    // -t 0 takes every file that is not kept.
    EXPECT_EQ(sh("$B/faultpurge -t '' -S keepme").rc, 0);
    // The listing is compared as a whole, so files left by earlier tests must be gone as well. ls
    // sorts its operands, which puts dumps before stacks although they were given the other way
    // round.
    EXPECT_EQ(sh("ls -A " + st + " " + du).out,
              "/var/adm/ffdc/dumps:\n\n/var/adm/ffdc/stacks:\nkeepme\n");
    unlink((st + "/keepme").c_str());
}

// A process named "nightly." has a stack and dump files named "nightly..":
// they are kept and removed by name and by identifier like any others.
TEST_F(Ffdc, PurgeTakesNamesHoldingTwoDots) {
    // The process name given with -p ends in a dot, and a further dot separates it from the
    // process id. This yields a base name with "..", which a rule against leaving the directory
    // must not mistake for the parent directory.
    result r =
        sh("set -u\n"
           "out=$($B/faultenvsetup -sc -n $$ -p nightly.) || exit 90\n"
           "while IFS='=' read -r k v; do export \"$k=$v\"; done <<<\"$out\"\n"
           "$B/faultrecord -q -r r -l l -s s -v v -p 1 -d d dots >/tmp/dots.out\n"
           "echo \"$FFDCSTACK\"\n");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    const std::string stack = lines_of(r.out).at(0);
    const std::string base = stack.substr(stack.rfind('/') + 1);
    ASSERT_EQ(base.rfind("nightly..", 0), 0u) << base;
    const std::string fid = shown_fid(slurp("/tmp/dots.out"));
    ASSERT_EQ(fid.size(), 42u);
    const std::string dump = std::string(FC_DUMP_DIR) + "/nightly..1.20270101.000000";
    spit(dump, "d");
    // The order matters: the two cases that keep the files run first with -t 0, which would remove
    // them otherwise, and the last case removes them.
    struct {
        std::string options;
        bool kept;
    } cases[] = {
        {"-t 0 -S " + base + " -D " + dump.substr(dump.rfind('/') + 1), true},
        {"-t 0 -F " + fid + " -D " + dump, true},
        {"-f " + fid + " -d " + dump.substr(dump.rfind('/') + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(sh("$B/faultpurge " + c.options).rc, 0);
        EXPECT_EQ(access(stack.c_str(), F_OK) == 0, c.kept);
        EXPECT_EQ(access(dump.c_str(), F_OK) == 0, c.kept);
    }
    // The last case has removed the stack, so it is made again to check removal by name as well.
    spit(stack, "s");
    EXPECT_EQ(sh("$B/faultpurge -s " + base).rc, 0);
    EXPECT_NE(access(stack.c_str(), F_OK), 0);
}

// Another user keeps exchanging the stacks and dumps directories with
// symbolic links to a root-only directory ("/var/adm/ffdc" is writable by
// everyone) while root cleans up and copies detail files.  The exchanges
// start once something is written to the fifo "go".
class SwappedDirectories {
  public:
    // Puts a link to the target beside each directory, then forks the process that exchanges them.
    // The fifo is created before the fork so that parent and child use the same one, and the
    // constructor returns without waiting for the child.
    SwappedDirectories(const std::string& target, const std::string& go) {
        for (const char* d : {FC_STACK_DIR, FC_DUMP_DIR}) {
            std::string link = std::string(d) + ".lnk";
            unlink(link.c_str());
            EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
        }
        unlink(go.c_str());
        EXPECT_EQ(mkfifo(go.c_str(), 0666), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // The exchange needs no privilege; drop it where the sandbox lets us.
            if (setgid(4101) != 0 || setuid(4101) != 0) {
            }
            // Opening a fifo for reading blocks until a writer opens it. This holds the exchanges
            // back until the script has set up its stack and is ready to start.
            int fd = open(go.c_str(), O_RDONLY);
            char c;
            if (read(fd, &c, 1) < 0) {
            }
            close(fd);
            // Runs until the destructor kills the process. Each exchange is one atomic step, so
            // both names exist at any moment: one is the real directory and the other the link.
            for (;;)
                for (const char* d : {FC_STACK_DIR, FC_DUMP_DIR})
                    renameat2(AT_FDCWD, d, AT_FDCWD, (std::string(d) + ".lnk").c_str(),
                              RENAME_EXCHANGE);
        }
    }
    ~SwappedDirectories() {
        // The process must be gone and reaped before the state is examined, or it could swap the
        // names again during the repair.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        for (const char* d : {FC_STACK_DIR, FC_DUMP_DIR}) {
            std::string link = std::string(d) + ".lnk";
            struct stat st;
            // lstat looks at the name itself and does not follow it. If the link is in the
            // directory's place, one more exchange puts the directory back, and the unlink after
            // it then removes the link.
            if (lstat(d, &st) == 0 && S_ISLNK(st.st_mode))
                renameat2(AT_FDCWD, d, AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
            unlink(link.c_str());
        }
    }

  private:
    pid_t pid_ = -1;
};

// Runs purges and copies while the directories are being exchanged and checks that the target
// behind the links is unchanged. The second half puts fixed obstacles in place of the dumps
// directory.
TEST_F(Ffdc, PurgeAndCopiesStayInsideTheirDirectoriesWhileTheyAreSwapped) {
    const std::string target = "/var/adm/rootonly";
    std::string names = "passwd";
    // The target holds f00 to f49 and passwd, all ten days old. A purge that followed the link
    // would remove them both by age with -t 1 and by name, so either mistake would show in the
    // listing.
    ASSERT_EQ(sh("rm -rf " + target + " && mkdir -m 0700 " + target + " && cd " + target +
                 " && touch f{00..49} passwd && touch -d '10 days ago' *")
                  .rc,
              0);
    // Single digits get a leading zero to match the names made by the shell, f00 to f49.
    for (int k = 0; k < 50; ++k) names += ",f" + std::string(k < 10 ? "0" : "") + std::to_string(k);
    const std::string listing = sh("ls -A " + target).out;
    ASSERT_EQ(lines_of(listing).size(), 51u);
    {
        // The inner block ends the exchanges: the destructor restores the directories at its end,
        // before the target is listed and the real directories are used again.
        SwappedDirectories swap(target, "/tmp/swap.go");
        result r = sh(std::string(env_setup) +
                      "echo detail >/tmp/df\n"
                      "echo >/tmp/swap.go\n"
                      "refused=0\n"
                      "for k in $(seq 12); do\n"
                      "  $B/faultpurge -t 1 || refused=$((refused + 1))\n"
                      "  $B/faultpurge -d " +
                      names + " -s " + names +
                      "\n"
                      "  $B/faultrecord -q -r r -l l -s s -v v -p 1 -f /tmp/df copy >/dev/null\n"
                      "done 2>/dev/null\n"
                      "echo $refused\n");
        EXPECT_EQ(r.rc, 0) << r.out;
        // The exchanges did happen while the commands ran.
        EXPECT_GT(atoi(r.out.c_str()), 0) << r.out;
    }
    EXPECT_EQ(sh("ls -A " + target).out, listing);

    // Untouched, the directories are cleaned as before.  A link in their
    // place, or a directory of another user or one others may write without
    // the sticky bit, is refused and nothing in it or behind it is removed.
    sh("touch -d '10 days ago' " FC_DUMP_DIR "/old");
    EXPECT_EQ(sh("$B/faultpurge -t 1").rc, 0);
    EXPECT_NE(access(FC_DUMP_DIR "/old", F_OK), 0);
    // The real directory is moved aside under a ".real" name and not deleted, so that it can be
    // moved back after each case.
    const std::string planted = "mv " FC_DUMP_DIR " " FC_DUMP_DIR ".real && ";
    const std::string cases[] = {
        planted + "ln -s " + target + " " FC_DUMP_DIR,
        planted + "mkdir -m 1777 " FC_DUMP_DIR " && chown 4101 " FC_DUMP_DIR,
        planted + "mkdir -m 0777 " FC_DUMP_DIR,
    };
    for (const std::string& plant : cases) {
        SCOPED_TRACE(plant);
        // In the first case this goes through the link to the file passwd of the target, which
        // already exists, so the listing stays equal. In the other two it creates an old file in
        // the planted directory.
        ASSERT_EQ(sh(plant + " && touch -d '10 days ago' " FC_DUMP_DIR "/passwd").rc, 0);
        result refused = sh("$B/faultpurge -t 1 -d passwd");
        // 19 is FC_STACK_DIR_ACCESS. The purge asks for the file both by age and by name, and
        // neither may be carried out.
        EXPECT_EQ(refused.rc, 19);
        EXPECT_NE(refused.err.find("2615-957"), std::string::npos);
        EXPECT_EQ(sh("ls -A " + target).out, listing);
        // Without a slash at the end, rm removes a link itself and not what it points to, so the
        // target outlives the first case.
        EXPECT_EQ(sh("rm -rf " FC_DUMP_DIR " && mv " FC_DUMP_DIR ".real " FC_DUMP_DIR).rc, 0);
    }
    sh("rm -rf " + target + " " FC_DUMP_DIR "/* " FC_STACK_DIR "/*");
}

// Runs the check first on a normal system, then with stacks disabled and with a bad option, and
// last on a small file system that is almost full.
TEST_F(Ffdc, VerifyAndRecordOnANearlyFullFileSystem) {
    result ok = sh("$B/faultverify");
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.out, "faultverify Status: All tests completed.\n");
    // The variable is set but empty; its presence alone disables the stacks. 42 is
    // FC_STACK_DISABLED.
    result dis = sh("FFDCSDISABLE= $B/faultverify");
    EXPECT_EQ(dis.rc, 42);
    EXPECT_NE(dis.out.find("faultverify Status: Creation and use of FFDC Error Stacks has been"),
              std::string::npos);
    EXPECT_NE(dis.out.find("faultverify Status: All checks completed."), std::string::npos);
    result opt = sh("$B/faultverify -q -x");
    EXPECT_EQ(opt.rc, 12);
    EXPECT_EQ(opt.err, "2615-901 faultverify Error: Unknown command option '$1x'\n");

    // A file system of 1 MiB is mounted over the stacks directory and filled with 250 blocks of 4
    // KiB, 1000 of its 1024 KiB. The existing stacks are hidden below the mount and not touched.
    ASSERT_EQ(sh("mount -t tmpfs -o size=1m qvffdc " FC_STACK_DIR " && chmod 1777 " FC_STACK_DIR
                 " && dd if=/dev/zero of=" FC_STACK_DIR "/fill bs=4k count=250 2>/dev/null")
                  .rc,
              0);
    result full = sh("$B/faultverify");
    result rec = sh(std::string(env_setup) + "$B/faultrecord -r r -l l -s s -v v -p 1 -d d full\n");
    result sd = sh(std::string(env_setup) + "echo $FFDCSTACK\n");
    // The results are collected first and checked after the unmount, so that a failed check cannot
    // leave the small file system in place for the tests that follow.
    sh("umount " FC_STACK_DIR);
    EXPECT_EQ(full.rc, 40);
    EXPECT_NE(full.out.find("faultverify Status: There is not enough space available in the "
                            "file\n\t system containing the following directory:\n\t\t "
                            "/var/adm/ffdc/stacks\n"),
              std::string::npos)
        << full.out;
    EXPECT_NE(full.out.find("Error Stack of 8192 bytes"), std::string::npos);
    // 40 is FC_NO_SPACE. Recording must report the lack of space just as the check does.
    EXPECT_EQ(rec.rc, 40) << rec.out << rec.err;
    EXPECT_NE(rec.err.find("2615-811"), std::string::npos);
}

// A detail file that has no end (a pipe without a writer, a device) is not
// copied: the record names it, and the push neither waits nor fills the dumps
// directory while it holds the family's stack.
TEST_F(Ffdc, DetailFileWithoutAnEndIsNotCopied) {
    // Under a file-size limit, a copy that never ends stops there, not at the memory.
    result r = sh(std::string(env_setup) +
                  "ulimit -f 10240\n"
                  "rm -f /tmp/ffdc-fifo; mkfifo /tmp/ffdc-fifo\n"
                  "before=$(ls -A /var/adm/ffdc/dumps | wc -l)\n"
                  "for f in /tmp/ffdc-fifo /dev/zero; do\n"
                  "  $B/faultrecord -q -r r -l l -s s -v v -p 1 -c c -m 1 -n 1 -f $f x & p=$!\n"
                  "  for i in $(seq 600); do kill -0 $p 2>/dev/null || break; sleep 0.1; done\n"
                  "  kill $p 2>/dev/null; wait $p; echo \"$f record=$?\"\n"
                  "done\n"
                  "echo \"dumps=$(( $(ls -A /var/adm/ffdc/dumps | wc -l) - before ))\"\n"
                  "$B/faultstackshow -a -d -s $FFDCSTACK; echo \"show=$?\"\n");
    for (const char* f : {"/tmp/ffdc-fifo", "/dev/zero"}) {
        // 32 is FC_DUMP_NOT_COPIED: the record was made without a copy. The script gives each
        // command 600 steps of 0.1 seconds, then kills it; a command that hung would show 143,
        // from 128 plus signal 15, in place of 32.
        EXPECT_NE(r.out.find(std::string(f) + " record=32\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nDetails:\n" + std::string(f) + "\n"), std::string::npos) << f;
    }
    // The number of files before the loop is subtracted, so dumps of earlier tests do not count.
    // Zero also rules out a partial copy left behind.
    EXPECT_NE(r.out.find("dumps=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("show=0\n"), std::string::npos) << r.out;
}

// The description is the format of faultrecord's string inserts: one that
// names other types or more inserts than there can be is kept as plain text.
TEST_F(Ffdc, DescriptionTakesOnlyTheStringInserts) {
    // Forty inserts are more than a description may have. It must come out as the same forty "%s",
    // and not with the two given values filled into the first ones.
    std::string forty;
    for (int k = 0; k < 40; ++k) forty += "%s";
    const struct {
        std::string description, inserts, shown;
    } cases[] = {
        {"disk %s at %s%%", "sda,90", "disk sda at 90%"},
        {"%2$s before %1$s", "a,b", "b before a"},
        {forty, "a,b", forty},
        {"insert %33$s", "a", "insert %33$s"},
        {"%d of %s", "7,x", "%d of %s"},
        {"%*s wide", "5,x", "%*s wide"},
    };
    for (const auto& c : cases) {
        // The description is in single quotes so that "%2$s" reaches the command as written. With
        // "a,b" it becomes "b before a", while "%d of %s" with "7,x" stays untouched, including
        // its valid "%s".
        result r = sh(std::string(env_setup) +
                      "$B/faultrecord -q -r r -l l -s s -v v -p 1 -c c -m 1 -n 1 -d d -o '" +
                      c.inserts + "' '" + c.description +
                      "'; echo \"record=$?\"\n"
                      "$B/faultstackshow -a -d -s $FFDCSTACK\n");
        // Keeping a description as plain text is not an error, so the status is 0 in each case.
        EXPECT_NE(r.out.find("record=0\n"), std::string::npos) << c.description << "\n" << r.out;
        EXPECT_NE(r.out.find("Description:\n" + c.shown + "\n"), std::string::npos)
            << c.description << "\n"
            << r.out;
    }
}

TEST_F(Ffdc, RecordWithoutEnvironmentAndOptionErrors) {
    // No environment is set up in this script, so the command ends with 15, FC_NO_FC_ENVIR, and
    // prints no identifier.
    result none = sh("$B/faultrecord -r r x");
    EXPECT_EQ(none.rc, 15);
    EXPECT_NE(none.err.find("2615-805"), std::string::npos);
    EXPECT_EQ(none.out, "");
    // Giving an option twice ends with 12 here, while faultstackshow and faultpurge use 26 for the
    // same mistake.
    result twice = sh("$B/faultrecord -a x -a y z");
    EXPECT_EQ(twice.rc, 12);
    EXPECT_NE(twice.err.find("2615-802 faultrecord Error: The -a option"), std::string::npos);
    EXPECT_NE(twice.out.find("faultrecord: Error detected."), std::string::npos);

    result both =
        sh(std::string(env_setup) +
           "echo data >/tmp/df\n"
           "$B/faultrecord -r r -l l -s s -v v -p 1 -c c -m 1 -n 1 -d inline -f /tmp/df both\n");
    // 26 is FC_DETAIL_BOTH, here an attention: both inline data and a detail file were given, and
    // the record is made all the same.
    EXPECT_EQ(both.rc, 26) << both.err;
    EXPECT_NE(both.err.find("2615-803"), std::string::npos);
    EXPECT_EQ(shown_fid(both.out).size(), 42u);

    // A record beyond 1024 bytes is cut, still made and still identified.
    result big = sh(std::string(env_setup) +
                    "$B/faultrecord -r r -l l -s s -v v -p 1 -c c -m 1 "
                    "-n 1 -d " +
                    std::string(1024, 'D') + " big\n");
    // 44 is FC_REC_TRUNCATED. The detail data alone has 1024 bytes, so with the other fields the
    // record is sure to exceed the limit.
    EXPECT_EQ(big.rc, 44) << big.err;
    EXPECT_NE(big.err.find("2615-820 faultrecord Attention: The information submitted for "
                           "recording to the\n\t FFDC Error Stack exceedes the record length of "
                           "1024 bytes."),
              std::string::npos)
        << big.err;
    EXPECT_EQ(shown_fid(big.out).size(), 42u);

    // An unknown option shows its letter alone, with no NUL byte for the
    // value letter it does not have.
    for (const auto& [option, shown] : {std::pair{"-sx", "'sx'"}, std::pair{"-x", "'x'"}}) {
        result r = sh(std::string("$B/faultenvsetup ") + option);
        EXPECT_EQ(r.rc, 12) << option;
        EXPECT_EQ(
            r.err.find(std::string("2615-502 faultenvsetup Error: Unknown option specified - ") +
                       shown + ".\n"),
            0u)
            << option << ": " << r.err;
        // The search is for one NUL character, which a std::string can hold in its middle; a
        // search with a C string would end before it.
        EXPECT_EQ(r.err.find('\0'), std::string::npos) << option;
    }
    EXPECT_EQ(sh("$B/faultenvsetup -tc").rc, 11);
    result plain = sh("$B/faultenvsetup");
    EXPECT_EQ(plain.rc, 0);
    // Without options the environment has the address and the process name but no stack. The whole
    // output must match, so a FFDCSTACK line would fail the check.
    EXPECT_TRUE(
        std::regex_match(plain.out, std::regex("FFDCADDR=[./0-9A-Za-z]{25}\nFFDCPNAME=bash\n")))
        << plain.out;
    EXPECT_EQ(sh("$B/faultmsgprint 3").out.substr(0, 8), "2615-505");
    EXPECT_EQ(sh("$B/faultmsgprint 3a").rc, 2);
    EXPECT_EQ(sh("$B/faultmsgprint 4").rc, 3);
    EXPECT_EQ(sh("$B/faultmsgprint").rc, 1);
    result id = sh("$B/faultidprint abc");
    EXPECT_EQ(id.rc, 27);
    EXPECT_NE(id.err.find("2615-653"), std::string::npos);
    result idok = sh("$B/faultidprint " + std::string(42, 'A'));
    EXPECT_EQ(idok.rc, 0);
    // faultidprint writes to standard error, so that is where the line is expected. Its text has
    // the same "2615-000" form that shown_fid reads from the recording commands.
    EXPECT_EQ(idok.err, "2615-000 " + std::string(42, 'A') + "\n");
}

}  // namespace
