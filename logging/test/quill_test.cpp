// Event-log entries as the console framework's log library receives them
// (through its stand-in), and the fallback file when logging fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "quill/eventlog.h"

namespace {

// `count` processes at once, each running `body` with its number and ending
// with what it returns; every one awaited and expected to end with 0.
void RunWriters(int count, const std::function<int(int)>& body) {
    std::vector<pid_t> writers;
    for (int w = 0; w < count; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(body(w));
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// The text of writer `w`'s line `i`.
std::string WriterLine(int w, int i) {
    return "  writer " + std::to_string(w) + " line " + std::to_string(i) + "\n";
}

const char* const kEntries = "/tmp/xlog-entries.txt";

std::vector<std::string> lines_of(const char* path) {
    std::vector<std::string> v;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

class QuillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unlink(kEntries);
        setenv("XLOG_STANDIN_FILE", kEntries, 1);
        unsetenv("XLOG_STANDIN_RC");
        unsetenv("XLOG_STANDIN_LOG_RC");
    }
    std::string only_entry() {
        auto v = lines_of(kEntries);
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? "" : v[0];
    }
};

TEST_F(QuillTest, SwitchHardwareError) {
    const unsigned char data[] = {'a', 0, 'b'};
    const char extra1[] = "X1";
    const char extra2[] = "Y22";
    SNSwtHWErrLog e(0x12, 0x3456, 0x100, 0x0102030405060708ull, "EVENT_NAME_LONGER_THAN_11", data,
                    sizeof data, 2, 2, 0x1F5, extra1, 3, 7, extra2);
    EXPECT_EQ(only_entry(),
              "record options=0x0300 class=0xBB type=0x12 user=0x3456 name=\"EVENT_NAME_\" blocks=["
              "3:\"\\x0AEventId=BB123456\\x0ARefcode=BB123456\\x0ARefcodeExt=0102030405060708"
              "\\x0Aa\\x00b\",242:\"BB123456 0102030405060708\",245:\"X1\",7:\"Y22\"]");
    // The extra blocks lived only for the constructor.
    EXPECT_EQ(e.record_interface.data_ptr->next_block->next_block, nullptr);
}

TEST_F(QuillTest, HardwareErrorWithSrcAndNoExtraBlocks) {
    SNHWErrLog e(1, 2, 0, 0xB1F, 0xFFull, "hw", nullptr, 0, 0);
    EXPECT_EQ(
        only_entry(),
        "record options=0x0000 class=0xBC type=0x01 user=0x0002 name=\"hw\" blocks=["
        "3:\"\\x0AEventId=BC010002\\x0ARefcode=00000B1F\\x0ARefcodeExt=00000000000000FF\\x0A\","
        "242:\"00000B1F 00000000000000FF\"]");
}

TEST_F(QuillTest, MicrocodeStopsPrimaryTextAtZeroByte) {
    const unsigned char data[] = {'u', 'p', 0, 'z'};
    SNMicrocodeLog e(3, 0x44, 0x100, 0xAAAABBBBCCCCDDDDull, "ucode", data, sizeof data, 1, 1, 9,
                     "Q");
    EXPECT_EQ(only_entry(),
              "microcode class=0xBD type=0x03 options=0x00000100 name=\"ucode\" error_id=0x0044 "
              "reason=0xCCCCDDDD data=\"\\x0AEventId=BD030000\\x0ARefcode=BD030044\\x0A"
              "RefcodeExt=AAAABBBBCCCCDDDD\\x0Aup\" data_length=65 "
              "blocks=[242:\"BD030044 AAAABBBBCCCCDDDD\",9:\"Q\"]");
}

TEST_F(QuillTest, SystemEventWithSubstitutionValues) {
    SNSystemEventLog plain(4021, "vnm.comm");
    SNSystemEventLog subs(4023, "vnm.comm", 2, 1, 5, "hello", 2, 0x10003, "abc");
    auto v = lines_of(kEntries);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0],
              "sysevent options=0 event=4021 name=\"vnm.comm\" "
              "resource=\"com/zyb/tracelog/swtevent\" vars=[]");
    EXPECT_EQ(v[1],
              "sysevent options=0 event=4023 name=\"vnm.comm\" "
              "resource=\"com/zyb/tracelog/swtevent\" vars=[1:5:\"hello\",2:3:\"abc\"]");
}

TEST_F(QuillTest, FailureWritesFallbackLineAndThrows) {
    setenv("XLOG_STANDIN_RC", "-7", 1);
    setenv("XLOG_STANDIN_LOG_RC", "12", 1);
    const struct {
        const char* text;
        void (*make)();
    } cases[] = {
        {"  SNSwtHWErrLog: xlog_record caught exception sys_rc = -7 log_rc = 12",
         [] { SNSwtHWErrLog(1, 1, 0, 0, "e", nullptr, 0); }},
        {"  SNHWErrLog: xlog_record caught exception sys_rc = -7 log_rc = 12",
         [] { SNHWErrLog(1, 1, 0, 1, 0, "e", nullptr, 0); }},
        {"  SNMicrocodeLog: xlog_microcode_log2 caught exception sys_rc = -7 log_rc = 12",
         [] { SNMicrocodeLog(1, 1, 0, 0, "e", nullptr, 0); }},
        {"  SNSystemEventLog: xlog_sysevent caught exception sys_rc = -7 log_rc = 12",
         [] { SNSystemEventLog(1, "e"); }},
    };
    for (const auto& c : cases) {
        size_t before = lines_of("/tmp/vnmerrlog.log").size();
        try {
            c.make();
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (int rc) {
            EXPECT_EQ(rc, -7);
        }
        auto v = lines_of("/tmp/vnmerrlog.log");
        ASSERT_EQ(v.size(), before + 1);
        // "mm/dd/yy hh:mm:ss" then the message.
        ASSERT_GE(v.back().size(), 17u);
        EXPECT_EQ(v.back().substr(17), c.text);
        EXPECT_EQ(v.back()[2], '/');
    }
}

TEST_F(QuillTest, FallbackFileRotates) {
    unlink("/tmp/small.log");
    unlink("/tmp/small.log.old");
    EventLogFile f("/tmp/small.log");
    f.setByteLimit(100);
    for (int i = 0; i < 6; ++i) f.logLine("  a line of some thirty bytes\n");
    struct stat st;
    ASSERT_EQ(stat("/tmp/small.log.old", &st), 0);
    EXPECT_GE(st.st_size, 100);
    EXPECT_LT(lines_of("/tmp/small.log").size(), 6u);
    EXPECT_EQ(lines_of("/tmp/small.log").size() + lines_of("/tmp/small.log.old").size(), 6u);
}

// Every process of the library writes the same fallback file: one that
// rotates moves the file the others are on.  Two objects on one name stand
// for two processes here: the lines of the other go on at the name, no
// generation is moved away twice, and the file kept in ".old" is a whole
// one.
TEST_F(QuillTest, FallbackFileSharedByTwoWritersKeepsItsOldGeneration) {
    const char* path = "/tmp/shared.log";
    unlink(path);
    unlink("/tmp/shared.log.old");
    EventLogFile a(path), b(path);
    a.setByteLimit(200);
    b.setByteLimit(200);
    for (int i = 0; i < 40; ++i)
        (i % 2 == 0 ? a : b).logLine(("  line " + std::to_string(100 + i) + "\n").c_str());
    auto numbers = [](const std::vector<std::string>& lines) {
        std::vector<int> v;
        for (const std::string& l : lines)
            v.push_back(std::atoi(l.substr(l.rfind(' ') + 1).c_str()));
        return v;
    };
    std::vector<int> kept = numbers(lines_of("/tmp/shared.log.old"));
    const std::vector<int> current = numbers(lines_of(path));
    struct stat st;
    ASSERT_EQ(stat("/tmp/shared.log.old", &st), 0);
    EXPECT_GE(st.st_size, 200);
    kept.insert(kept.end(), current.begin(), current.end());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), 139);
    for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i], kept[i - 1] + 1) << i;
}

// Processes of the library append to the one fallback file at once: each
// line, time stamp and text, reaches it whole and in one piece.
TEST_F(QuillTest, FallbackLinesOfProcessesWritingAtOnceStayWhole) {
    const char* path = "/tmp/together.log";
    unlink(path);
    constexpr int kWriters = 3, kLines = 2000;
    ASSERT_NO_FATAL_FAILURE(RunWriters(kWriters, [&](int w) {
        EventLogFile f(path);
        for (int i = 0; i < kLines; ++i) f.logLine(WriterLine(w, i).c_str());
        return 0;
    }));
    std::vector<int> next(kWriters, 0);
    const std::regex line(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d  writer (\d) line (\d+))");
    for (const std::string& l : lines_of(path)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        const int w = std::stoi(m[1]);
        ASSERT_LT(w, kWriters) << l;
        EXPECT_EQ(std::stoi(m[2]), next[w]++) << l;
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kLines) << "writer " << w;
    unlink(path);
}

// Processes that find the shared file at its limit at once rotate it once:
// a generation kept in ".old" is always one that reached the limit, never
// the file another process had just begun at the name.
TEST_F(QuillTest, FallbackFileRotatedByProcessesAtOnceKeepsWholeGenerations) {
    const char* path = "/tmp/rotating.log";
    const char* old = "/tmp/rotating.log.old";
    unlink(path);
    unlink(old);
    constexpr int kWriters = 3, kLines = 3000, kLimit = 2000;
    ASSERT_NO_FATAL_FAILURE(RunWriters(kWriters, [&](int w) {
        EventLogFile f(path);
        f.setByteLimit(kLimit);
        int short_old = 0;
        for (int i = 0; i < kLines; ++i) {
            f.logLine(WriterLine(w, i).c_str());
            struct stat st;
            if (stat(old, &st) == 0 && st.st_size < kLimit) ++short_old;
        }
        return short_old == 0 ? 0 : 1;
    }));
    unlink(path);
    unlink(old);
}

// The fallback name lies in /tmp, where another user may have planted
// something first: only a regular file of our own is ever written.  In every
// other case the line goes to standard error, after one warning, and what
// was planted is left as it was.
TEST_F(QuillTest, FallbackFileRefusesWhatOthersPlanted) {
    const char* const path = "/tmp/planted.log";
    const char* const target = "/tmp/planted-target.log";
    const struct {
        const char* what;
        bool (*plant)(const char* path, const char* target);
    } cases[] = {
        {"a link to a file", [](const char* p, const char* t) { return symlink(t, p) == 0; }},
        {"a dangling link",
         [](const char* p, const char*) { return symlink("/tmp/none", p) == 0; }},
        {"a pipe", [](const char* p, const char*) { return mkfifo(p, 0666) == 0; }},
        {"another user's file",
         [](const char* p, const char*) {
             std::ofstream(p) << "theirs\n";
             return chown(p, 4101, 4101) == 0 && chmod(p, 0666) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path);
        unlink(target);
        unlink("/tmp/none");
        std::ofstream(target) << "kept\n";
        if (!c.plant(path, target)) {
            if (geteuid() != 0 && std::string(c.what) == "another user's file") continue;
            FAIL() << "cannot plant";
        }
        struct stat before;
        ASSERT_EQ(lstat(path, &before), 0);
        // A reader on the pipe would see anything written into it.
        int reader = S_ISFIFO(before.st_mode) ? open(path, O_RDONLY | O_NONBLOCK) : -1;
        testing::internal::CaptureStderr();
        {
            EventLogFile f(path);
            f.logLine("  first\n");
            f.logLine("  second\n");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("EventLogFile::Error open the log file"), 0u) << err;
        EXPECT_EQ(err.find("EventLogFile::Error open"), err.rfind("EventLogFile::Error open"))
            << "warned more than once: " << err;
        EXPECT_NE(err.find("  first\n"), std::string::npos) << err;
        EXPECT_NE(err.find("  second\n"), std::string::npos) << err;
        struct stat after;
        ASSERT_EQ(lstat(path, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(lines_of(target), std::vector<std::string>{"kept"});
        if (reader >= 0) {
            char b;
            EXPECT_LE(read(reader, &b, 1), 0) << "a line went into the pipe";
            close(reader);
        }
        unlink(path);
    }
    // The name cleared, the next line goes to a private file again.
    testing::internal::CaptureStderr();
    {
        EventLogFile f(path);
        f.logLine("  mine\n");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lines_of(path).size(), 1u);
    EXPECT_EQ(lines_of(path)[0].substr(17), "  mine");
    unlink(path);
    unlink(target);
}

// Found unusable at first, the file is taken up again once the name is free.
TEST_F(QuillTest, FallbackFileIsTakenUpOnceThePlantedNameIsGone) {
    const char* const path = "/tmp/planted-late.log";
    unlink(path);
    ASSERT_EQ(mkfifo(path, 0666), 0);
    testing::internal::CaptureStderr();
    EventLogFile f(path);
    f.logLine("  to stderr\n");
    unlink(path);
    f.logLine("  to the file\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  to stderr\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("  to the file"), std::string::npos) << err;
    ASSERT_EQ(lines_of(path).size(), 1u);
    EXPECT_EQ(lines_of(path)[0].substr(17), "  to the file");
    unlink(path);
}

}  // namespace
