// eventconvert and handleconvert on fixture trees at the production path,
// inside the sandbox: the upgrade table of both tools, their traces, the
// copy of the tree, permission and full-device failures, and a kill at
// every file-changing step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "qvtest/testsupport.h"

namespace {

using namespace migfx;
namespace fs = std::filesystem;

const std::string kRegistry = "/var/qv/IW/registry";
const std::string kEvents = "/Server/Zyb/ServiceEvent/Resources";
const std::string kMnTable = "/var/qv/cfg/qvrmc.mntbl";

struct Outcome {
    int status = -1;
    std::string out;
    std::vector<std::string> trace;  // the lines of component _RT1
    std::string last() const { return trace.empty() ? "" : trace.back(); }
    bool traced(const std::string& line) const {
        return std::find(trace.begin(), trace.end(), line) != trace.end();
    }
    std::string text() const {
        std::string t;
        for (const auto& l : trace) t += l + "\n";
        return t;
    }
};

std::vector<std::string> TraceOf(const std::string& tool) {
    std::vector<std::string> lines;
    const auto r = qvtest::run({qvtest::bin("ringdump"), "/var/vyt/log/trace." + tool});
    for (const std::string& l : qvtest::lines_of(r.out)) {
        const size_t at = l.find(" _RT1  ");
        if (at != std::string::npos) lines.push_back(l.substr(at + 7));
    }
    return lines;
}

// Runs a tool (through `wrapper` when given) and reads its trace.
Outcome Tool(const std::string& tool, const std::vector<std::string>& args = {},
             const std::vector<std::string>& env = {},
             const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(qvtest::bin(tool));
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = qvtest::run(argv, env);
    Outcome o;
    o.status = r.status;
    o.out = r.out;
    o.trace = TraceOf(tool);
    return o;
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// A fresh tree of `shape` at the production path, this node's id, the
// managed-node table and no earlier trace or copy.
void Reset(const Shape& shape) {
    qvtest::empty_dir(kRegistry);
    ASSERT_EQ(::mkdir(kLive, 0755), 0);
    ASSERT_EQ(Build(kLive, shape), "");
    WriteNodeId();
    Touch(kMnTable);
    ::mkdir("/var/vyt/log", 0755);
    for (const char* t : {"eventconvert", "eventconvert.old", "handleconvert"})
        ::unlink((std::string("/var/vyt/log/trace.") + t).c_str());
}

Event Ev(uint32_t serial, uint32_t variety, std::vector<unsigned> nodes,
         std::vector<uint64_t> ids = {kThisNode}) {
    Event e;
    e.serial = serial;
    e.variety = variety;
    e.nodes = std::move(nodes);
    e.nodeIds = std::move(ids);
    return e;
}

Shape EventsOf(unsigned fields, std::vector<Event> events) {
    Shape s;
    s.nodesFields = fields;
    s.events = std::move(events);
    return s;
}

// The "Nodes" column line of a dump.
std::string NodesColumn(const std::string& dump) {
    for (const std::string& l : qvtest::lines_of(dump))
        if (l.rfind(" col Nodes ", 0) == 0) return l;
    return "";
}

// The fields "F<i>:<type>" of a fixture definition from..to.
std::string Fields(unsigned from, unsigned to) {
    std::string s;
    for (unsigned i = from; i < to; ++i)
        s += " F" + std::to_string(i) + ":" + std::to_string(i % 3 == 0 ? 2 : i % 3 == 1 ? 3 : 8);
    return s;
}

// The tables of a dump, in order.
std::vector<std::string> Tables(const std::string& dump) {
    std::vector<std::string> t;
    for (const std::string& l : qvtest::lines_of(dump))
        if (l.rfind("table ", 0) == 0) t.push_back(l.substr(6));
    return t;
}

// ---- eventconvert ------------------------------------------------------------------

struct EventCase {
    const char* name;
    Shape shape;
    int status;
    bool changes;      // the events table is replaced
    const char* line;  // a trace line the run writes
};

TEST(EventConvert, UpgradeTable) {
    const Event a = Ev(1, 2, {27, 27}), b = Ev(2, 1, {27}, {kOtherNode, kThisNode}),
                c = Ev(3, 2, {});
    Shape none;
    none.eventsTable = false;
    const EventCase cases[] = {
        {"no events table", none, 0, false, "TRC_:  No SE migration processed!"},
        {"empty table", EventsOf(27, {}), 0, false, "TRC_: Empty table"},
        {"every row of variety 2", EventsOf(27, {a, c}), 0, false,
         "TRC_:  No SE migration processed!"},
        {"one row of 1 among 2", EventsOf(27, {a, b, c}), 0, true, "TRC_: MIGRATION required."},
        {"30 fields", EventsOf(30, {b}), 0, true, "TRC_: CSPOpPanel"},
        {"26 fields", EventsOf(26, {Ev(1, 1, {26})}), 4, false,
         "TRC_: ERROR: unknown num_fields=26"},
        {"a node of 33 elements", EventsOf(33, {Ev(1, 1, {33})}), 4, false,
         "TRC_: ERROR: row 0 node 0 has 33 elements, more than 32 fields"},
        {"no Nodes column", EventsOf(0, {Ev(1, 1, {})}), 4, false,
         "TRC_: ERROR: the table has no Nodes column of structured data with a definition"},
    };
    for (const EventCase& k : cases) {
        SCOPED_TRACE(k.name);
        Reset(k.shape);
        const std::string before = Dump(kLive);
        const Outcome o = Tool("eventconvert");
        EXPECT_EQ(o.status, k.status) << o.text();
        EXPECT_TRUE(o.traced(k.line)) << o.text();
        const std::string after = Dump(kLive);
        // The copy beside the tree is the tree as it was.
        EXPECT_EQ(Dump(kOld), before);
        if (!k.changes) {
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_EQ(o.last(), "TRC_: Out removeOldSETbl rc=0") << o.text();
        // Tables of the events' directory but the class table are gone;
        // the others stay.
        EXPECT_EQ(Tables(after),
                  (std::vector<std::string>{"/Server/Misc/T", "/Server/Zyb/Other/Resources",
                                            "/Server/Zyb/ServiceEvent/Class", kEvents}));
        const unsigned kept = std::min(k.shape.nodesFields, 27u);
        // Fields 27 to 31 take the type of field 26 (char_ptr).
        EXPECT_EQ(NodesColumn(after), " col Nodes 22 1 sd" + Fields(0, kept) +
                                          " CSPOpPanel:8 Reserve01:8 Reserve02:8 Reserve03:8 "
                                          "Reserve04:8");
        // Every row is copied with its values, "Variety" 2.
        const auto old = Rows(kOld, kEvents, {"ResourceHandle", "Variety", "Nodes", "NodeIDs"});
        const auto now = Rows(kLive, kEvents, {"ResourceHandle", "Variety", "Nodes", "NodeIDs"});
        ASSERT_EQ(now.size(), old.size());
        for (size_t r = 0; r < old.size(); ++r) {
            EXPECT_EQ(now[r][0], old[r][0]);
            EXPECT_EQ(now[r][1], "2");
            EXPECT_EQ(now[r][2], old[r][2]);
            EXPECT_EQ(now[r][3], old[r][3]);
        }
        // A second run finds nothing to do.
        const Outcome again = Tool("eventconvert");
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.last(), "TRC_:  No SE migration processed!");
        EXPECT_EQ(Dump(kLive), after);
    }
}

TEST(EventConvert, DebugOutputAndTheEarlierTrace) {
    Reset(EventsOf(27, {Ev(1, 1, {27})}));
    std::ofstream("/var/vyt/log/trace.eventconvert") << "the trace of an earlier run";
    const Outcome o = Tool("eventconvert", {"-d"}, {"LANG=C"});
    EXPECT_EQ(o.status, 0) << o.text();
    EXPECT_EQ(qvtest::slurp("/var/vyt/log/trace.eventconvert.old"), "the trace of an earlier run");
    // Every trace line also goes to standard output, in order.
    std::vector<std::string> printed;
    for (const std::string& l : qvtest::lines_of(o.out))
        if (l.rfind("tMsg=", 0) == 0) printed.push_back(l.substr(5));
    EXPECT_EQ(printed, o.trace);
    ASSERT_FALSE(o.trace.empty());
    EXPECT_EQ(o.trace.front().substr(0, 22), "TRC_: In main. LOCALE=");
    EXPECT_NE(o.trace.front().find(", LANG=C"), std::string::npos);
    EXPECT_TRUE(o.traced("TRC_: --node 0 has 27 elements"));
    EXPECT_TRUE(o.traced("TRC_: node count is 1 "));
    EXPECT_TRUE(o.traced("TRC_: \tvalue=n0e2 ") || o.traced("TRC_: \tvalue=n0e2 ")) << o.text();
}

// ---- handleconvert ------------------------------------------------------------------

// The fields of a printed handle.
struct Printed {
    unsigned f[6] = {};
    explicit Printed(const std::string& text) {
        std::sscanf(text.c_str(), "%x %x %x %x %x %x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    }
    unsigned classId() const { return f[0] & 0x1fff; }
    uint64_t node() const { return (uint64_t(f[2]) << 32) | f[3]; }
};

std::string Ids(std::initializer_list<uint64_t> ids) {
    std::string s = "{";
    for (uint64_t id : ids) s += (s.size() > 1 ? "," : "") + std::to_string(id);
    return s + "}";
}

TEST(HandleConvert, UpgradeTable) {
    Event mine = Ev(1, 2, {27}, {kThisNode, kOtherNode});
    Event theirs = Ev(2, 2, {27}, {kOtherNode, kThisNode});
    theirs.owner = kOtherNode;
    theirs.classId = 9;
    Shape withIds = EventsOf(27, {mine, theirs});
    Shape withoutIds = withIds;
    withoutIds.nodeIdsColumn = false;
    Shape none;
    none.eventsTable = false;
    Shape empty = EventsOf(27, {});
    empty.nodeIdsColumn = false;
    Shape noHandle = withIds;
    noHandle.resourceHandle = false;
    struct Case {
        const char* name;
        Shape shape;
        int status;
        // Per row: whether it keeps its handle, and its NodeIDs after.
        std::vector<std::pair<bool, std::string>> rows;
    };
    const Case cases[] = {
        {"no events table", none, 0, {}},
        {"an empty table without NodeIDs", empty, 0, {}},
        {"rows of this node and of another",
         withIds,
         0,
         {{true, Ids({kThisNode, kOtherNode})}, {false, Ids({kThisNode, kThisNode})}}},
        {"no NodeIDs column",
         withoutIds,
         0,
         {{false, Ids({kThisNode})}, {false, Ids({kThisNode})}}},
        {"no ResourceHandle column", noHandle, 4, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Reset(k.shape);
        const std::string before = Dump(kLive);
        const auto old = Rows(kLive, kEvents, {"ResourceHandle", "Nodes", "Description"});
        const Outcome o = Tool("handleconvert");
        EXPECT_EQ(o.status, k.status) << o.text();
        EXPECT_EQ(Dump(kOld), before);
        if (k.status != 0) {
            EXPECT_EQ(o.last(), " Any other error... ");
            EXPECT_EQ(Dump(kLive), before);
            EXPECT_TRUE(fs::exists(kMnTable));
            continue;
        }
        EXPECT_EQ(o.last(), " Migration completed with rc = 0 ") << o.text();
        EXPECT_FALSE(fs::exists(kMnTable));
        const std::string after = Dump(kLive);
        std::vector<std::string> left = {"/Server/Zyb/ServiceEvent/Class"};
        if (k.shape.eventsTable) left.push_back(kEvents);
        EXPECT_EQ(Tables(after), left);
        if (!k.shape.eventsTable) continue;
        EXPECT_NE(after.find(" col NodeIDs 16 1\n"), std::string::npos) << after;
        const auto now =
            Rows(kLive, kEvents, {"ResourceHandle", "Nodes", "Description", "NodeIDs"});
        ASSERT_EQ(now.size(), k.rows.size());
        ASSERT_EQ(old.size(), k.rows.size());
        for (size_t r = 0; r < now.size(); ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(now[r][1], old[r][1]);
            EXPECT_EQ(now[r][2], old[r][2]);
            EXPECT_EQ(now[r][3], k.rows[r].second);
            const Printed was(old[r][0]), is(now[r][0]);
            if (k.rows[r].first) {
                EXPECT_EQ(now[r][0], old[r][0]);
                continue;
            }
            // A new resource of the same class, made by this node.
            EXPECT_NE(now[r][0], old[r][0]);
            EXPECT_EQ(is.classId(), was.classId());
            EXPECT_EQ(is.node(), kThisNode);
        }
        // A second run keeps every handle.
        const Outcome again = Tool("handleconvert");
        EXPECT_EQ(again.status, 0) << again.text();
        EXPECT_EQ(Rows(kLive, kEvents, {"ResourceHandle", "Nodes", "Description", "NodeIDs"}), now);
    }
}

// ---- failures: permission, a full device, a copy that does not fit ----------------------

const Shape& Upgradable() {
    static const Shape s = EventsOf(27, {Ev(1, 1, {27}, {kOtherNode}), Ev(2, 2, {27})});
    return s;
}

// The registry's directory on a small device of its own, which must be
// taken away again whatever the test's outcome.
struct SmallDevice {
    explicit SmallDevice(const char* size) {
        qvtest::empty_dir(kRegistry);
        const std::string options = std::string("size=") + size;
        mounted = ::mount("qvtest", kRegistry.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDevice() {
        if (mounted) ::umount(kRegistry.c_str());
    }
    // Fills the device until `room` bytes are left.
    bool leave(uint64_t room) {
        struct statvfs v;
        if (::statvfs(kRegistry.c_str(), &v) != 0) return false;
        const uint64_t free = uint64_t(v.f_bavail) * v.f_frsize;
        if (free < room) return false;
        std::ofstream filler(kRegistry + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (uint64_t n = 0; n + 4096 <= free - room; n += 4096) filler << block;
        return bool(filler);
    }
    bool mounted = false;
};

// Bytes the tree takes on its device.
uint64_t Used(const std::string& root) {
    uint64_t used = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            used += uint64_t(st.st_blocks) * 512;
    }
    return used;
}

TEST(Failures, ATableThatCannotBeMadeIsNoPermission) {
    // The new table's files cannot be made in "Data", and the run may not
    // override file permissions (root drops that right): code 22, status 4.
    for (const char* tool : {"eventconvert", "handleconvert"}) {
        SCOPED_TRACE(tool);
        Reset(Upgradable());
        const std::string before = Dump(kLive);
        ASSERT_EQ(::chmod((std::string(kLive) + "/Data").c_str(), 0555), 0);
        const Outcome o =
            Tool(tool, {}, {}, {"setpriv", "--bounding-set=-dac_override,-dac_read_search"});
        ::chmod((std::string(kLive) + "/Data").c_str(), 0755);
        EXPECT_EQ(o.status, 4) << o.text();
        EXPECT_TRUE(o.traced(std::string(tool[0] == 'e' ? "TRC_: " : "") +
                             "sr_create_table failed, return code is 22 "))
            << o.text();
        EXPECT_EQ(Dump(kLive), before);
        EXPECT_TRUE(fs::exists(kMnTable));
    }
}

TEST(Failures, AFullDeviceIsAFailedWrite) {
    for (const char* tool : {"eventconvert", "handleconvert"}) {
        SCOPED_TRACE(tool);
        SmallDevice device("4m");
        ASSERT_TRUE(device.mounted) << std::strerror(errno);
        Reset(Upgradable());
        const std::string before = Dump(kLive);
        // Room for the copy of the tree and a little more: not for a table.
        ASSERT_TRUE(device.leave(Used(kLive) + 2 * 4096));
        const Outcome o = Tool(tool);
        EXPECT_EQ(o.status, 2) << o.text();
        EXPECT_TRUE(o.traced(std::string(tool[0] == 'e' ? "TRC_: " : "") +
                             "sr_create_table failed, return code is 666 "))
            << o.text();
        EXPECT_EQ(o.last(), tool[0] == 'e' ? "TRC_:  Error to write "
                                           : " Error to write, or Error to generate a nodeID ");
        ::unlink((kRegistry + "/filler").c_str());
        EXPECT_EQ(Dump(kLive), before);
        EXPECT_EQ(Dump(kOld), before);
    }
}

TEST(Failures, ACopyThatDoesNotFitChangesNothing) {
    for (const char* tool : {"eventconvert", "handleconvert"}) {
        SCOPED_TRACE(tool);
        SmallDevice device("4m");
        ASSERT_TRUE(device.mounted) << std::strerror(errno);
        Reset(Upgradable());
        // An earlier copy stays as it was when the new one cannot be made.
        ASSERT_TRUE(fs::create_directory(kOld));
        Touch(std::string(kOld) + "/earlier");
        const std::string before = Dump(kLive);
        ASSERT_TRUE(device.leave(Used(kLive) / 2));
        const Outcome o = Tool(tool);
        EXPECT_EQ(o.status, 2) << o.text();
        EXPECT_EQ(o.last(), tool[0] == 'e' ? "TRC_:  Error to write "
                                           : " Error to write, or Error to generate a nodeID ");
        ::unlink((kRegistry + "/filler").c_str());
        EXPECT_EQ(Dump(kLive), before);
        EXPECT_TRUE(fs::exists(std::string(kOld) + "/earlier"));
        EXPECT_FALSE(fs::exists(std::string(kOld) + ".new"));
        EXPECT_TRUE(fs::exists(kMnTable));
    }
}

// ---- a kill at every file-changing step -------------------------------------------------

// The events table without what a run renews (handles), row by row.
std::string Events(const std::string& root, bool handles) {
    std::string out;
    std::vector<std::string> cols = {"Variety", "Nodes", "NodeIDs", "Description"};
    if (handles) cols.push_back("ResourceHandle");
    // Sorted: renewed handles order the rows anew.
    std::vector<std::string> lines;
    for (const auto& row : Rows(root, kEvents, cols)) {
        std::string line;
        for (const auto& v : row) line += v + " ";
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Runs a tool to its end (no trace read): its exit status, or 128 + the
// signal that ended it.
int Quick(const std::string& tool, const std::vector<std::string>& env) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string path = qvtest::bin(tool);
        ::execl(path.c_str(), tool.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Kill, EveryStepLeavesTheTreeOrAVerifiedCopyAndARunAfterwardsFinishes) {
    Shape shape = Upgradable();
    shape.extras = false;
    const std::string pristine = "/var/qv/pristine";
    const std::string preload =
        "LD_PRELOAD=" + std::string(QV_LIB_DIR) + "/libregengine_crashkill.so";
    for (const std::string tool : {"eventconvert", "handleconvert"}) {
        SCOPED_TRACE(tool);
        Reset(shape);
        fs::remove_all(pristine);
        fs::copy(kLive, pristine, fs::copy_options::recursive);
        const std::string before = Dump(kLive);
        const bool handles = tool == "eventconvert";
        auto restore = [&] {
            qvtest::empty_dir(kRegistry);
            fs::copy(pristine, kLive, fs::copy_options::recursive);
            Touch(kMnTable);
            ::unlink(("/var/vyt/log/trace." + tool).c_str());
        };
        // What an uninterrupted run leaves.
        ASSERT_EQ(Quick(tool, {}), 0);
        const std::string expected = Events(kLive, handles);
        // A kill before the first, second, ... file-changing call (the
        // registry's crash harness), until a run gets to its end.
        bool ended = false;
        for (long at = 1; !ended; ++at) {
            SCOPED_TRACE(at);
            restore();
            const int status =
                Quick(tool, {preload, "ASAN_OPTIONS=" + qvtest::asan_options_for_preload(),
                             "QV_CRASH_AT=" + std::to_string(at)});
            ended = status == 0;
            if (!ended) {
                ASSERT_EQ(status, 128 + SIGKILL);
                // The tree as it was, or else a whole copy of it beside it.
                if (Dump(kLive) != before) {
                    ASSERT_EQ(Dump(kOld), before) << Dump(kLive);
                }
                // A run afterwards ends the upgrade as an uninterrupted one.
                ASSERT_EQ(Quick(tool, {}), 0);
            }
            ASSERT_EQ(Events(kLive, handles), expected);
        }
    }
    fs::remove_all(pristine);
}

}  // namespace
