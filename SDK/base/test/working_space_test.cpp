// Working-space pass: directory listings before and after.
#include "working_space.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ringlog/ringlog.h"
#include "telk_base/CException.h"
#include "telk_base/FSDirectoryInfo.h"

using namespace telk_base;

namespace {

// One fixed size for the made-up files lets the space limits be worked out by hand.
constexpr int kFileSize = 1000;

class TempDir {
  public:
    TempDir() {
        // mkdtemp() replaces the X's in place, so this has to be a writable array.
        char tmpl[] = "/tmp/telk_ws.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { system(("rm -rf " + path_).c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A real trace file written by a child process; returns that writer's pid.
pid_t makeTraceFile(const std::string& path) {
    // The trace settings are made in a child, so they do not stay in the test process, and the
    // file comes from a writer whose pid the caller can use in core names.
    pid_t pid = fork();
    if (pid == 0) {
        static tr_detail_level_t levels[1];
        static tr_category_description_t cat[] = {{0, "Info", 1, 1}};
        tr_set_filename_1(path.c_str());
        tr_set_size_1(8192);
        tr_register_component_1("_WST", levels, cat, 1);
        tr_set_trace_levels_1("_WST:*=1");
        tr_record_id_1("_WST", 1);
        tr_flush_1();
        // _exit() skips exit handlers, which is why the trace is flushed explicitly first.
        _exit(0);
    }
    int status;
    // Waiting ensures the child has finished writing before the file is used.
    waitpid(pid, &status, 0);
    return pid;
}

void writeFile(const std::string& path, const std::string& origin) {
    // The first line records the original name, so a file can be recognised after renaming. For
    // "core.0" it takes 12 bytes with the newline, and 988 dots fill the rest.
    std::string data = "orig:" + origin + "\n";
    data.resize(kFileSize, '.');
    std::ofstream(path) << data;
}

std::string origin(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // rfind() with position 0 tests the prefix only. "orig:core.0" gives "core.0", an empty first
    // line gives "?", and anything else counts as a real trace.
    return line.rfind("orig:", 0) == 0 ? line.substr(5) : line.empty() ? "?" : "<trace>";
}

std::string subst(std::string s, pid_t pid) {
    // Replaces the first "$PID" only; a string without one comes back unchanged.
    auto at = s.find("$PID");
    if (at != std::string::npos) s.replace(at, 4, std::to_string(pid));
    return s;
}

// "name=origin" for each entry, sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        struct stat st;
        // stat() follows links, so a link without a target fails here and is listed as dangling
        // instead of being opened.
        out.push_back(n + "=" + (stat(p.c_str(), &st) != 0 ? "<dangling>" : origin(p)));
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v, pid_t pid) {
    // Substitution comes before sorting, since the pid's digits can change an entry's place;
    // listing() sorts the same way.
    for (auto& s : v) s = subst(s, pid);
    std::sort(v.begin(), v.end());
    return v;
}

// Expected entries after a move by `shift`: seq("core", 0, 30, 1) runs from "core.1=core.0" to
// "core.31=core.30".
std::vector<std::string> seq(const std::string& base, int from, int to, int shift) {
    std::vector<std::string> v;
    for (int n = from; n <= to; ++n)
        v.push_back(base + "." + std::to_string(n + shift) + "=" + base + "." + std::to_string(n));
    return v;
}

struct Case {
    const char* name;
    std::vector<std::string> runBefore, logBefore;  // "trace" is a real trace file
    long spaceLimit;                                // -1: plenty; else bytes below the total
    std::vector<std::string> runAfter, logAfter;    // new name = original name
};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(TelkWorkingSpace, ListingsBeforeAndAfter) {
    // In the cases short of space, 500 bytes are met by deleting trace.2 alone, which frees 1000.
    // A shortage of 1000000 is far more than the old pairs hold, and pair 0 still stays.
    const Case cases[] = {
        {"new core saved as pair 0, older pairs move up",
         {"core", "core.0", "core.1"},
         {"trace", "trace.0", "trace.1"},
         -1,
         {"core.0=core", "core.1=core.0", "core.2=core.1"},
         {"trace.0=<trace>", "trace.1=trace.0", "trace.2=trace.1"}},
        {"no core: trace stays, gaps close",
         {"core.1", "core.3"},
         {"trace", "trace.1", "trace.3"},
         -1,
         {"core.0=core.1", "core.1=core.3"},
         {"trace=<trace>", "trace.0=trace.1", "trace.1=trace.3"}},
        {"core of the trace writer is current, stale core of another pid deleted",
         {"core.$PID", "core.999999.7"},
         {"trace"},
         -1,
         {"core.0=core.$PID"},
         {"trace.0=<trace>"}},
        {"trace without core deleted first, highest number first",
         {"core.0"},
         {"trace", "trace.0", "trace.1", "trace.2"},
         500,
         {"core.0=core.0"},
         {"trace=<trace>", "trace.0=trace.0", "trace.1=trace.1"}},
        {"short of space without a new core: current trace, then old pairs",
         {"core.0", "core.1", "core.2"},
         {"trace", "trace.0", "trace.1", "trace.2"},
         1000000,
         {"core.0=core.0"},
         {"trace.0=trace.0"}},
        {"all 32 slots taken: pair 31 dropped, the rest move up",
         cat({"core"},
             [] {
                 // Together with the plain "core" this makes 33 files for 32 slots, so the core
                 // from slot 31 has to go.
                 std::vector<std::string> v;
                 for (int n = 0; n < 32; ++n) v.push_back("core." + std::to_string(n));
                 return v;
             }()),
         [] {
             // There is no current trace here, so slot 0 stays empty on the trace side while the
             // others move up with their cores.
             std::vector<std::string> v;
             for (int n = 0; n < 32; ++n) v.push_back("trace." + std::to_string(n));
             return v;
         }(),
         -1, cat({"core.0=core"}, seq("core", 0, 30, 1)), seq("trace", 0, 30, 1)},
        {"numbers above 31 are never slots; core.40 is the current core",
         {"core.40"},
         {"trace.40"},
         -1,
         {"core.0=core.40"},
         {"trace.40=trace.40"}},
        {"other names are left alone, a dangling link is skipped",
         {"corefile", "core.x"},
         {"tracer", "dangling"},
         -1,
         {"core.x=core.x", "corefile=corefile"},
         {"dangling=<dangling>", "tracer=tracer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run, log;
        // Stays -1 when a case has no real trace; the case that uses $PID has one.
        pid_t writer = -1;
        // The log directory is filled first, because the core names may need the pid of the
        // trace's writer.
        for (const auto& n : c.logBefore) {
            std::string p = log.path() + "/" + n;
            if (n == "trace")
                writer = makeTraceFile(p);
            else if (n == "dangling")
                ASSERT_EQ(0, symlink("/nonexistent/target", p.c_str()));
            else
                writeFile(p, n);
        }
        for (const auto& n : c.runBefore)
            writeFile(run.path() + "/" + subst(n, writer), subst(n, writer));
        // 1 TiB, more than the test files can use.
        long limit = 1L << 40;
        if (c.spaceLimit >= 0) {
            FSDirectoryInfo r(run.path().c_str()), l(log.path().c_str());
            // Taken from the measured usage, because the size of the real trace file is not fixed
            // here. The difference is the number of bytes the pass has to free.
            limit = r.getTotalDiskUsage() + l.getTotalDiskUsage() - c.spaceLimit;
        }
        ASSERT_EQ(0, manageWorkingSpace(run.path().c_str(), log.path().c_str(), limit, 0));
        EXPECT_EQ(sorted(c.runAfter, writer), listing(run.path()));
        EXPECT_EQ(sorted(c.logAfter, writer), listing(log.path()));
    }
}

TEST(TelkWorkingSpace, TraceSizeCountsAgainstTheLimit) {
    TempDir run, log;
    writeFile(run.path() + "/core.0", "core.0");
    writeFile(log.path() + "/trace.0", "trace.0");
    writeFile(log.path() + "/trace.1", "trace.1");
    // 3000 bytes used, 3500 allowed, but 1000 of them belong to the new trace.
    ASSERT_EQ(0, manageWorkingSpace(run.path().c_str(), log.path().c_str(), 3500, 1000));
    EXPECT_EQ((std::vector<std::string>{"trace.0=trace.0"}), listing(log.path()));
}

TEST(TelkWorkingSpace, UnreadableDirectoryThrows) {
    TempDir log;
    EXPECT_THROW(manageWorkingSpace("/nonexistent/run", log.path().c_str(), 1000, 0), CBadOpenDir);
    // An empty path is refused as a parameter, unlike a path that cannot be opened.
    EXPECT_THROW(manageWorkingSpace("", log.path().c_str(), 1000, 0), CInvalidParameter);
}

TEST(TelkWorkingSpace, RenameWithSequence) {
    TempDir d;
    writeFile(d.path() + "/trace", "trace");
    // A source number of -1 means the name without a suffix, so "trace" becomes "trace.0".
    EXPECT_EQ(0, renameFileWithSeq(d.path().c_str(), "trace", -1, 0));
    // 1000 is out of range both as source and, in the next call, as target; trace.0 must survive
    // both refusals.
    EXPECT_EQ(-1, renameFileWithSeq(d.path().c_str(), "trace", 1000, 0));
    EXPECT_EQ(-1, renameFileWithSeq(d.path().c_str(), "trace", 0, 1000));
    EXPECT_EQ(0, renameFileWithSeq(d.path().c_str(), "trace", 0, 5));
    // A missing source leaves an existing target alone only when the link
    // fails after the target is gone: no saved file is lost by the move.
    writeFile(d.path() + "/core.2", "core.2");
    // Neither core.7 nor core.3 exists. The call still returns 0, and core.2 is not touched.
    EXPECT_EQ(0, renameFileWithSeq(d.path().c_str(), "core", 7, 3));
    EXPECT_EQ((std::vector<std::string>{"core.2=core.2", "trace.5=trace"}), listing(d.path()));
    deleteFile(d.path().c_str(), "core.2");
    EXPECT_EQ((std::vector<std::string>{"trace.5=trace"}), listing(d.path()));
}

TEST(TelkWorkingSpace, DirectoryInfoQueriesAndOrders) {
    TempDir d;
    for (const char* n : {"b.log", "a.txt", "trace.3", "c"}) writeFile(d.path() + "/" + n, n);
    // UTIME_OMIT leaves the access time alone; the modification time becomes 1000 seconds after
    // the epoch, which makes "c" by far the oldest.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
    utimensat(AT_FDCWD, (d.path() + "/c").c_str(), times, 0);
    FSDirectoryInfo info(d.path().c_str());
    // The stored path ends in a slash even though none was passed.
    EXPECT_EQ(d.path() + "/", info.getPath());
    EXPECT_EQ(4u, info.getNumberOfEntries());
    EXPECT_EQ(4 * kFileSize, info.getTotalDiskUsage());
    // Valid indexes are 0 to 3; the one past the end yields null.
    EXPECT_EQ(nullptr, info.getEntry(4));
    info.LexicographicalOrder();
    EXPECT_STREQ("a.txt", info.getEntry(0)->getName());
    // The result is an index in the current order, here a.txt, b.log, c, trace.3, so it is
    // outdated once the entries are sorted again.
    EXPECT_EQ(2, info.FindFileEntry("c"));
    // The two parts are matched as one name, "trace.3".
    EXPECT_EQ(3, info.FindFileEntry("trace", ".3"));
    EXPECT_EQ(-1, info.FindFileEntry("trace", ".4"));
    EXPECT_EQ(-1, info.FindFileEntry("nope"));
    info.ReverseLexOrder();
    EXPECT_STREQ("trace.3", info.getEntry(0)->getName());
    info.MostRecentOrder();
    EXPECT_STREQ("c", info.getEntry(3)->getName());  // oldest last
    EXPECT_THROW(FSDirectoryInfo(nullptr), CInvalidParameter);
    EXPECT_THROW(FSFileInfo(d.path().c_str(), ""), CInvalidParameter);
    try {
        // Constructing the object already needs the file's status, so a missing file throws with
        // the system's error code; FAIL() is reached only if it does not.
        FSFileInfo(d.path().c_str(), "missing");
        FAIL();
    } catch (CBadStat& e) {
        EXPECT_EQ(ENOENT, e.getErrorCode());
    }
}
