/*
 * Checks the time arithmetic on a table of cases, and the log file by writing real files and
 * reading them back. Opening a log moves an earlier file to a ".old" path and writes a time line;
 * a later size check may move the file aside again, without a new time line. The tests hold the
 * log's own byte count against what is on disk. The last test reads the framework's shared log and
 * therefore searches for its line instead of comparing the whole text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "ice/icelog.h"
#include "ice/logfile.h"
#include "ice/timeval.h"
#include "qvtest/testsupport.h"

namespace {

using qvtest::slurp;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Matches exactly 18 characters: 8 for the date, a space, 8 for the time and the line end. The
// offsets of 18 in the tests rest on this.
const std::regex kTimeLine(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\n)");

}  // namespace

TEST(TimeVal, NormalisesAndComputesFieldByField) {
    // Microseconds end up in 0 to 999999 and the seconds carry the sign: -2500000 microseconds
    // become -3 s plus 500000.
    struct Case {
        const char* what;
        TimeVal value;
        long sec, usec;
    } cases[] = {
        {"carry", TimeVal(0, 1500000), 1, 500000},
        {"borrow on subtraction", TimeVal(2, 0) - TimeVal(0, 500000), 1, 500000},
        {"negative result", TimeVal(0, 0) - TimeVal(1, 0), -1, 0},
        {"negative microseconds", TimeVal(3, -1), 2, 999999},
        {"several seconds of microseconds", TimeVal(0, -2500000), -3, 500000},
        {"sum carries", TimeVal(1, 700000) + TimeVal(0, 400000), 2, 100000},
        {"already normal", TimeVal(5, 999999), 5, 999999},
        {"from timeval", TimeVal(timeval{4, 2000001}), 6, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.sec(), c.sec) << c.what;
        EXPECT_EQ(c.value.usec(), c.usec) << c.what;
    }
    timespec ts = TimeVal(1, 250);
    EXPECT_EQ(ts.tv_sec, 1);
    // Microseconds turn into nanoseconds: 250 * 1000.
    EXPECT_EQ(ts.tv_nsec, 250000);
    EXPECT_LT(TimeVal(1, 999999), TimeVal(2, 0));
    EXPECT_LT(TimeVal(-1, 0), TimeVal(0, 0));
}

TEST(LogFile, MovesTheOldFileAsideAndStartsWithTheTime) {
    const std::string path = "/tmp/logfile_open.log";
    { std::ofstream(path) << "previous run\n"; }
    { std::ofstream(path + ".old") << "older run\n"; }
    {
        LogFile log(path.c_str());
        EXPECT_EQ(log.byteLimit(), 2000000);
        EXPECT_STREQ(log.oldPath(), "/tmp/logfile_open.log.old");
        log << "first line" << std::endl;
    }
    // One old generation is kept: "older run" has been replaced.
    EXPECT_EQ(slurp(path + ".old"), "previous run\n");
    std::string text = slurp(path);
    // Has to stop the test on a short file, since substr throws when its start lies past the end.
    ASSERT_GT(text.size(), 18u);
    EXPECT_TRUE(std::regex_match(text.substr(0, 18), kTimeLine)) << text;
    EXPECT_EQ(text.substr(18), "first line\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
    // expected mode is 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0664u & ~mask) << std::oct << st.st_mode;
}

TEST(LogFile, RotatesOnlyWhenCheckedAtTheLimitWithoutATimeLine) {
    const std::string path = "/tmp/logfile_rotate.log";
    ::unlink(path.c_str());
    ::unlink((path + ".old").c_str());
    LogFile log(path.c_str());
    log.setByteLimit(100);
    const std::string line(39, 'x');  // 40 bytes with the line end
    log << line << std::endl;         // 18 + 40 = 58
    EXPECT_EQ(log.checkLogSize(), 0);
    EXPECT_FALSE(exists(path + ".old"));
    log << line << std::endl;  // 98: below the limit
    EXPECT_EQ(log.checkLogSize(), 0);
    EXPECT_FALSE(exists(path + ".old"));
    log << line << std::endl;  // 138: writing alone does not rotate
    EXPECT_FALSE(exists(path + ".old"));
    EXPECT_EQ(log.bytesWritten(), 138);
    // The result is 0 with or without a rotation, so the ".old" file has to serve as evidence.
    EXPECT_EQ(log.checkLogSize(), 0);
    ASSERT_TRUE(exists(path + ".old"));
    std::string old = slurp(path + ".old");
    EXPECT_EQ(old.size(), 138u);
    EXPECT_TRUE(std::regex_match(old.substr(0, 18), kTimeLine));
    EXPECT_EQ(slurp(path), "");
    log << "after" << std::endl;
    EXPECT_EQ(slurp(path), "after\n");  // no time line after a rotation
    // The count starts again from zero with the new file: "after" and its line end make 6.
    EXPECT_EQ(log.bytesWritten(), 6);
}

// The size check counts what passes through the stream instead of asking the
// file; every kind of insertion has to be counted for the two to agree.
TEST(LogFile, CountsEveryKindOfInsertionAsTheFileGrows) {
    const std::string path = "/tmp/logfile_count.log";
    LogFile log(path.c_str());
    log << 'c' << -42 << ' ' << 3.5 << std::string(300, 's') << "text" << '\n';
    // put and write are unformatted output and bypass the insertion operators, so they need
    // counting too. The endl flushes, so that the file is complete when it is read.
    log.put('p').write("abc", 3) << std::endl;
    EXPECT_EQ(static_cast<size_t>(log.bytesWritten()), slurp(path).size());
}

TEST(LogFile, UnopenableFileLosesOutputQuietly) {
    LogFile log("/nonexistent-dir/x.log");
    log << "lost" << std::endl;
    EXPECT_EQ(log.checkLogSize(), 0);
    EXPECT_FALSE(log.is_open());
}

TEST(IceLog, WritesWholeLinesToTheFrameworkLog) {
    ice::Line() << "ice log probe " << 42;
    // Comes before the read so that the line is in the file. The inserted text has no line end;
    // the one found below was added by the logging side.
    ice::iceLog().writeHeld();
    std::string text = slurp(ice::ICE_LOG_PATH);
    EXPECT_NE(text.find("ice log probe 42\n"), std::string::npos);
    EXPECT_EQ(ice::iceLog().byteLimit(), 24657920);
}
