// The node-table library against the subsystem controller and the fake hub
// as "qvrmc", in the sandbox whose private /var/qv holds the tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nodetabs/di_table.h"
#include "nodeutil/cu_error.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "subsysctl/srcctl.h"
#include "subsysctl/srcpkt.h"

// Lets a test hold a writer between opening the table file and locking it:
// while armed, a lock request waits until "/var/qv/go" exists.
static bool g_hold_lock = false;

// The program's own fcntl stands in front of the C library's, so lock requests made by library
// code linked into the test pass through here. Every command ends in the same system call; only
// F_SETLK, and only while g_hold_lock is set, is delayed first.
extern "C" int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (g_hold_lock && cmd == F_SETLK) {
        // The file "waiting" tells the other process that the table file is already open and the
        // lock is about to be asked for. It must be made before the wait, or both sides would wait
        // for each other.
        close(open("/var/qv/waiting", O_WRONLY | O_CREAT, 0600));
        qvtest::eventually([] { return access("/var/qv/go", F_OK) == 0; });
    }
    // The raw system call is needed because calling fcntl by name would enter this function again.
    // It sets errno and returns -1 on failure, as callers of fcntl expect.
    return (int)syscall(SYS_fcntl, fd, cmd, arg);
}

namespace {

using qvtest::slurp;
using Strings = std::vector<const char*>;
using Bytes = std::vector<uint8_t>;

const std::string kCfg = "/var/qv/cfg";
const std::string kMN = kCfg + "/qvrmc.mntbl";
const std::string kRecord = "/var/qv/qvrmc.record";
const std::string kScript = "/var/qv/qvrmc.script";
const std::string kWork = "/var/qv/work";
// The library's diagnostic log, in the hub's log directory.
const std::string kDiLogDir = "/var/qv/IW/log/mc";
const std::string kDiLog = kDiLogDir + "/di_log";
// Taken once, in the parent. A forked child inherits this string, so it does not name the child's
// own process. The tests use it to predict the temporary file "<table>.<pid>" and the text of a
// request.
const std::string kPid = std::to_string(getpid());

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets what the hub replies from now on: "ok" accepts, a number is sent back as the reply, and
// "hang" leaves the request unanswered. One script serves several requests in a row, so a test
// that sets an error must set "ok" again before it needs a success.
void answer(const std::string& how) { write_file(kScript, how + "\n"); }

// The requests the hub recorded (it also notes "ready" and its verdict on
// each table, "table PATH taken" or "table PATH refused rc=N ...").
std::vector<std::string> requests() {
    std::vector<std::string> r;
    for (const auto& l : qvtest::read_lines(kRecord))
        if (l.rfind("object=", 0) == 0) r.push_back(l);
    return r;
}

std::string request(int code, bool with_pid = true) {
    // The length is 38 fixed bytes, plus the text and its closing NUL when there is a text. A pid
    // of 1234 gives 38 + 4 + 1 = 43; without a text it is 38.
    return "object=17 action=261 code=" + std::to_string(code) +
           " arg=0 name=qvrmc length=" + std::to_string(with_pid ? 38 + kPid.size() + 1 : 38) +
           (with_pid ? " text=" + kPid : "");
}

// The thread's current error message.
std::string message() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    char* text = nullptr;
    cu_get_errmsg_1(e, &text);
    // The text is copied before the two releases, since the pointer belongs to the message being
    // given back.
    std::string s = text ? text : "";
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
    return s;
}

// A table for one operation, freed at the end of the scope.
struct Table {
    // Stays null when di_init_table_1 sets no handle, and the destructor then has nothing to free.
    // Pass a Table by reference: a copy would free the same handle a second time.
    di_table_handle_t h = nullptr;
    int rc;
    // A failed init is not reported here; rc keeps the code for tests that want to check it. A
    // thread can hold one table at a time (a second init gives 3), so a Table must leave its scope
    // before the next one, or a dump(), begins.
    explicit Table(di_table_op_t op) { rc = di_init_table_1(op, &h); }
    ~Table() {
        if (h != nullptr) di_free_table_1(h);
    }
    // The vectors carry borrowed pointers that need to last only for the call, so literals will
    // do. With no addresses the count is 0 and the pointer may be null.
    int mn(uint64_t id, const char* token, Strings names, Strings addrs = {}) {
        return di_mn_table_entry_1(h, id, token, names.data(), (uint32_t)names.size(), addrs.data(),
                                   (uint32_t)addrs.size());
    }
    int ngn(const char* group, Strings names) {
        return di_ngn_table_entry_1(h, group, names.data(), (uint32_t)names.size());
    }
    int mcp(uint64_t id, const char* token, const char* name, Strings addrs = {}) {
        return di_mcp_table_entry_1(h, id, token, name, addrs.data(), (uint32_t)addrs.size());
    }
    int srcn(uint64_t id, uint16_t number, Strings names) {
        return di_srcn_table_entry_1(h, id, number, names.data(), (uint32_t)names.size());
    }
    int refresh() { return di_refresh_table_1(h); }
};

using DumpFn = int (*)(di_table_handle_t, FILE*);

// Opens a table of its own for the dump, so no other Table may be alive in the thread when it is
// called. The code of the dump call itself is handed out through rc when the caller gives a place
// for it.
std::string dump(DumpFn fn, int* rc = nullptr) {
    Table t(DI_TABLE_OP_DUMP);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    const int r = fn(t.h, out);
    // The stream must be closed before buf and len are read, because open_memstream settles them
    // only on a flush or close. The buffer then belongs to the caller, hence the free below.
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    if (rc != nullptr) *rc = r;
    return s;
}

// A file image from its 32-bit words (little-endian, as the tests run on
// x86) and the check word computed over it.
struct Image {
    Bytes b;
    void word(uint32_t v) {
        // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
        for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
    }
    void half(uint16_t v) {
        b.push_back((uint8_t)v);
        b.push_back((uint8_t)(v >> 8));
    }
    // Each string is followed by a NUL, so "tok1" takes 5 bytes and the next string starts 5
    // further on.
    void text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()), b.push_back(0); }
};

uint32_t get32(const Bytes& b, size_t at) {
    // The top byte is widened to unsigned before the shift, because a value of 0x80 or more
    // shifted by 24 as an int would run into the sign bit. The caller must make sure that at + 3
    // lies inside the bytes.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
void set32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}
// Recomputes the check word at offset 4 as the XOR of all the other whole words: word 0 first,
// then those from offset 8 on. The old check word takes no part, so sealing twice gives the same
// result. Call it after the last change to the bytes.
void seal(Bytes& b) {
    uint32_t check = get32(b, 0);
    for (size_t at = 8; at + 4 <= b.size(); at += 4) check ^= get32(b, at);
    set32(b, 4, check);
}

// One controller and one hub serve the whole suite, while the files under /var/qv are put back
// before each test. A test that stops the hub must therefore start it again, and what a test
// changes in the environment or the hub's script lasts until SetUp resets it.
class NodeTables : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The controller's time-out for an answer, 60 s, becomes 6 s.
        setenv("QV_TIME_SCALE", "0.1", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        master_ = qvtest::start_controller();
        ASSERT_GT(master_, 0);
        // Defines the hub as a subsystem run from the fakehubd program. Its arguments name the two
        // files that link it to the tests: kRecord, where it notes what it received, and kScript,
        // from which it takes its replies.
        auto r =
            qvtest::shell(qvtest::bin("subsysadd") + " -s qvrmc -u 0 -o /var/qv/qvrmc.out -e " +
                              "/var/qv/qvrmc.out -i /dev/null -p " + qvtest::bin("fakehubd") +
                              " -a '-S -r " + kRecord + " -a " + kScript + "' -K",
                          {.merge_stderr = true});
        ASSERT_EQ(0, r.status) << r.out;
        start_hub();
    }
    static void TearDownTestSuite() {
        qvtest::shell(qvtest::bin("subsyshalt") + " -s qvrmc");
        qvtest::stop_controller(master_);
    }
    static void start_hub() {
        // Emptied before the start, so that a "ready" left by an earlier run of the hub cannot end
        // the wait below too soon.
        write_file(kRecord, "");
        auto r = qvtest::shell(qvtest::bin("subsysstart") + " -s qvrmc", {.merge_stderr = true});
        ASSERT_GT(qvtest::started_pid(r.out), 0) << r.out;
        ASSERT_TRUE(qvtest::wait_text(kRecord, "ready")) << slurp("/var/qv/qvrmc.out");
    }
    static bool hub_active() {
        // Takes two listings: the first must contain "active" and the second must not contain
        // "inoperative".
        return qvtest::shell(qvtest::bin("subsysls") + " -s qvrmc").out.find("active") !=
                   std::string::npos &&
               qvtest::shell(qvtest::bin("subsysls") + " -s qvrmc").out.find("inoperative") ==
                   std::string::npos;
    }
    static void stop_hub() {
        qvtest::shell(qvtest::bin("subsyshalt") + " -s qvrmc");
        // The halt command's return is not taken as proof that the hub is down. Tests that rely on
        // its absence need the controller to have stopped listing it as active.
        ASSERT_TRUE(qvtest::eventually([] { return !hub_active(); }));
    }
    void SetUp() override {
        qvtest::empty_dir(kCfg);
        std::filesystem::remove_all("/var/qv/IW");
        std::filesystem::remove_all("/var/qv/cl42");
        std::filesystem::remove_all(kWork);
        // Made anew for each test, and entered again below, because the directory the process was
        // in has just been removed. An empty working directory also lets a test see whether the
        // library drops a log there.
        std::filesystem::create_directories(kWork);
        chmod(kWork.c_str(), 0755);
        ASSERT_EQ(0, chdir(kWork.c_str()));
        // As the hub makes it at its start.
        std::filesystem::create_directories(kDiLogDir);
        // Sets the mode whatever the umask was. It matters because the library keeps no log in a
        // directory that anyone may write, and tests look for messages in that log.
        chmod(kDiLogDir.c_str(), 0755);
        unsetenv("NODEUTIL_STANDIN_CLUSTER_ID");
        answer("ok");
        // Emptied so that requests() counts from the start of the test and not from the one
        // before.
        write_file(kRecord, "");
    }
    // Replaces the managed-node table with nodes 1 and 2.
    void two_nodes() {
        // Leaves the table and both entries at sequence number 1 and one request in the record,
        // which is why tests that begin here count from 1. Node 1 has an address and node 2 has
        // none, so the file holds one address in all.
        Table t(DI_TABLE_OP_REPLACE);
        ASSERT_EQ(0, t.mn(1, "k1", {"a"}, {"10.0.0.1"}));
        ASSERT_EQ(0, t.mn(2, "k2", {"b"}));
        ASSERT_EQ(0, t.refresh());
    }
    static inline pid_t master_ = -1;
};

// Builds the expected file by hand, area by area, and compares it byte for byte, so a change in
// the layout shows up here first. The areas follow one another without gaps: header, entries, name
// lists, addresses, text.
TEST_F(NodeTables, ReplaceWithThreeNodesWritesTheGoldenFileAndAsksTheDaemonToTakeIt) {
    {
        Table t(DI_TABLE_OP_REPLACE);
        ASSERT_EQ(0, t.rc);
        // Eight different bytes in the id make a wrong byte or word order visible in the file.
        ASSERT_EQ(0, t.mn(0x0102030405060708ull, "tok1", {"n1"}, {"10.0.0.1"}));
        ASSERT_EQ(0, t.mn(0x20, "tok2", {"n2a", "n2b"}));
        ASSERT_EQ(0, t.mn(0x30, "tok3", {"n3"}, {"10.0.0.3", "10.0.0.4"}));
        ASSERT_EQ(0, t.refresh());
    }
    Image f;
    // The 80-byte header: total length, check word (0 until sealed), table sequence number, kind,
    // magic, then offset, length and count of the entries, the name lists and the addresses, and
    // offset and length of the text. The offsets add up: 80 + 144 = 224, + 16 = 240, + 12 = 252, +
    // 32 = 284, the total.
    for (uint32_t w : {284u, 0u,   1u,  1u, 0x4D4E3031u, 80u, 144u, 3u, 224u, 16u,
                       4u,   240u, 12u, 3u, 252u,        32u, 0u,   0u, 0u,   0u})
        f.word(w);
    struct E {
        uint64_t id;
        uint32_t token, list, addrs;
        uint16_t names, naddrs;
    };
    // The three numbers after an id are byte offsets within the text, name-list and address areas,
    // not within the file. Node 0x20 has two names of 4 bytes each from 4 on, so the list of 0x30
    // starts at 12. It has no addresses, yet it still carries offset 4, the place where those of
    // 0x30 begin.
    for (const E& e : {E{0x0102030405060708ull, 0, 0, 0, 1, 1}, E{0x20, 8, 4, 4, 2, 0},
                       E{0x30, 21, 12, 4, 1, 2}}) {
        // Each entry takes 48 bytes: 8 for the id, 32 for eight words, 4 for the two counts and 4
        // of zero. Three of them make the 144 in the header.
        f.word((uint32_t)e.id), f.word((uint32_t)(e.id >> 32));
        for (uint32_t w : {0u, 1u, 0u, 0u, e.token, e.list, e.addrs, 1u}) f.word(w);
        f.half(e.names), f.half(e.naddrs), f.word(0);
    }
    // The name lists hold offsets into the text, one for each name. With "tok1" at 0 and 5 bytes
    // long, "n1" is at 5; "tok2" follows at 8, "n2a" at 13, "n2b" at 17, "tok3" at 21 and "n3" at
    // 26.
    for (uint32_t w : {5u, 13u, 17u, 26u}) f.word(w);
    for (uint8_t a : {10, 0, 0, 1, 10, 0, 0, 3, 10, 0, 0, 4}) f.b.push_back(a);
    for (const char* s : {"tok1", "n1", "tok2", "n2a", "n2b", "tok3", "n3"}) f.text(s);
    // The strings take 29 bytes, and three zeros bring the area to 32, so the file stays a whole
    // number of words as the check word needs.
    f.b.resize(f.b.size() + 3, 0);
    seal(f.b);
    EXPECT_EQ(f.b, qvtest::slurp_bytes(kMN));
    EXPECT_EQ(std::vector<std::string>{request(0)}, requests());
    EXPECT_NE(std::string::npos, slurp(kRecord).find("table " + kMN + " taken")) << slurp(kRecord);
    // Once the hub has taken the table, the temporary file the library wrote must be gone.
    EXPECT_FALSE(std::filesystem::exists(kMN + "." + kPid));
    struct stat st;
    ASSERT_EQ(0, stat(kMN.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// Follows the table number through add (2), change (3) and delete (4), while an entry keeps the
// number it got when its content last changed.
TEST_F(NodeTables, EntriesKeepOrTakeSequenceNumbersAndUnchangedTablesAreNotWritten) {
    // Each step: what it does, then the dump that must follow.
    two_nodes();
    {
        Table t(DI_TABLE_OP_ADD);
        ASSERT_EQ(0, t.mn(3, "k3", {"c"}));
        ASSERT_EQ(0, t.refresh());
    }
    {
        Table t(DI_TABLE_OP_CHANGE);
        ASSERT_EQ(0, t.mn(2, "k2", {"b", "b2"}));          // a name more: a new number
        ASSERT_EQ(0, t.mn(1, "k1", {"a"}, {"10.0.0.1"}));  // the same: keeps its number
        ASSERT_EQ(0, t.refresh());
    }
    // A change puts the entries the caller named first, in the order of the calls (2, then 1), and
    // the untouched ones after them (3).
    EXPECT_EQ(
        "Current table sequence number = 3\n"
        "Node ID = 0x0000000000000002  Sequence Number = 3  Table Type = 1\n"
        "\tKey Token = k2\n\tNode Name = b\n\tNode Name = b2\n"
        "Node ID = 0x0000000000000001  Sequence Number = 1  Table Type = 1\n"
        "\tKey Token = k1\n\tNode Name = a\n\tIP Address = 10.0.0.1\n"
        "Node ID = 0x0000000000000003  Sequence Number = 2  Table Type = 1\n"
        "\tKey Token = k3\n\tNode Name = c\n",
        dump(di_mn_dump_table_1));
    {
        Table t(DI_TABLE_OP_DELETE);
        // A delete needs the id alone. The unknown id 77 after it gives an error but does not
        // spoil the table, so the refresh still carries out the first deletion.
        ASSERT_EQ(0, t.mn(3, nullptr, {}));
        ASSERT_EQ(DI_ENOTFOUND, t.mn(77, nullptr, {}));
        ASSERT_EQ(0, t.refresh());
    }
    EXPECT_EQ(
        "Current table sequence number = 4\n"
        "Node ID = 0x0000000000000002  Sequence Number = 3  Table Type = 1\n"
        "\tKey Token = k2\n\tNode Name = b\n\tNode Name = b2\n"
        "Node ID = 0x0000000000000001  Sequence Number = 1  Table Type = 1\n"
        "\tKey Token = k1\n\tNode Name = a\n\tIP Address = 10.0.0.1\n",
        dump(di_mn_dump_table_1));
    // One request each for the first table, the add, the change and the delete.
    EXPECT_EQ(4u, requests().size());
    // Nothing changed: nothing written, nothing sent.
    const Bytes before = qvtest::slurp_bytes(kMN);
    for (di_table_op_t op : {DI_TABLE_OP_REPLACE, DI_TABLE_OP_CHANGE}) {
        Table t(op);
        ASSERT_EQ(0, t.mn(1, "k1", {"a"}, {"10.0.0.1"}));
        // The names are given in the other order, and the nodes too compared with the file.
        // Neither counts as a change, so the library compares them as sets.
        ASSERT_EQ(0, t.mn(2, "k2", {"b2", "b"}));
        ASSERT_EQ(0, t.refresh());
        // A handle can be refreshed once, even when that refresh found nothing to write.
        EXPECT_EQ(DI_EREFRESHED, t.refresh());
    }
    EXPECT_EQ(before, qvtest::slurp_bytes(kMN));
    EXPECT_EQ(4u, requests().size());
}

TEST_F(NodeTables, DuplicatesAndMissingKeysGiveTheirErrorsAndLeaveTheFile) {
    two_nodes();
    const Bytes before = qvtest::slurp_bytes(kMN);
    // The build function returns the first nonzero code: in "a ?: b" the second call runs only
    // when the first gave 0. A case of two calls therefore also shows that the first entry was
    // accepted.
    struct Case {
        const char* what;
        di_table_op_t op;
        int (*build)(Table&);
        int rc;
    } cases[] = {
        {"add of a current id", DI_TABLE_OP_ADD, [](Table& t) { return t.mn(1, "x", {"x"}); }, 13},
        {"the same id twice", DI_TABLE_OP_REPLACE,
         [](Table& t) { return t.mn(5, "x", {"x"}) ?: t.mn(5, "y", {"y"}); }, 13},
        {"a name twice", DI_TABLE_OP_REPLACE,
         [](Table& t) { return t.mn(5, "x", {"x"}) ?: t.mn(6, "y", {"x"}); }, 15},
        {"a key token twice", DI_TABLE_OP_REPLACE,
         [](Table& t) { return t.mn(5, "x", {"x"}) ?: t.mn(6, "x", {"y"}); }, 14},
        {"an address twice", DI_TABLE_OP_REPLACE,
         [](Table& t) {
             // Both addresses belong to the same entry, so the repetition is found within a single
             // call.
             return t.mn(5, "x", {"x"}, {"1.2.3.4", "1.2.3.4"});
         },
         16},
        {"add of a current name", DI_TABLE_OP_ADD, [](Table& t) { return t.mn(9, "x", {"a"}); },
         15},
        {"change of an unknown id", DI_TABLE_OP_CHANGE,
         [](Table& t) { return t.mn(9, "x", {"x"}); }, 20},
        // Node 2 keeps its name "b" in the table, so node 1 may not take it.
        {"change onto a kept name", DI_TABLE_OP_CHANGE,
         [](Table& t) { return t.mn(1, "k1", {"b"}) ?: t.refresh(); }, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(c.op);
        EXPECT_EQ(c.rc, c.build(t));
        // After such an error the handle is good for nothing but freeing, so a half-built table
        // cannot reach the file.
        EXPECT_EQ(DI_EUNUSABLE, t.refresh());
    }
    EXPECT_EQ(before, qvtest::slurp_bytes(kMN));
    EXPECT_EQ(1u, requests().size());
    // Groups may share a name; one group may not list it twice.
    Table t(DI_TABLE_OP_REPLACE);
    // This table is never refreshed; the three calls show only what the entry checks accept.
    EXPECT_EQ(0, t.ngn("g1", {"a", "b"}));
    EXPECT_EQ(0, t.ngn("g2", {"a"}));
    EXPECT_EQ(DI_EDUPNAME, t.ngn("g3", {"c", "c"}));
}

TEST_F(NodeTables, AllFourKindsAreWrittenAnnouncedAndDumped) {
    // SetUp makes only the log directory, so the two cluster directories that hold the fourth kind
    // of table are made here.
    std::filesystem::create_directories("/var/qv/IW/cfg");
    std::filesystem::create_directories("/var/qv/cl42/cfg");
    {
        Table t(DI_TABLE_OP_REPLACE);
        ASSERT_EQ(0, t.ngn("g1", {"a", "b"}));
        // A group may be empty, whereas a node without a name is an error.
        ASSERT_EQ(0, t.ngn("empty", {}));
        ASSERT_EQ(0, t.refresh());
    }
    {
        Table t(DI_TABLE_OP_REPLACE);
        ASSERT_EQ(0, t.mcp(0xABCDEF, "tokm", "mgr", {"192.168.1.9"}));
        ASSERT_EQ(0, t.refresh());
    }
    for (const char* cluster : {"IW", "cl42"}) {
        // The first pass leaves the variable unset and shows that the cluster is then "IW". The
        // second sets it, and it stays set after the loop for the first of the two dumps.
        if (std::string(cluster) != "IW") setenv("NODEUTIL_STANDIN_CLUSTER_ID", cluster, 1);
        Table t(DI_TABLE_OP_REPLACE);
        ASSERT_EQ(0, t.srcn(7, 3, {"p", "q"}));
        ASSERT_EQ(0, t.refresh());
        EXPECT_TRUE(
            std::filesystem::exists(std::string("/var/qv/") + cluster + "/cfg/qvrmc.srcntbl"));
    }
    // The code tells the kind of table: 1 for groups, 2 for the entries made by mcp(), and 3 for
    // srcn, announced once for each cluster. Managed nodes have code 0.
    EXPECT_EQ((std::vector<std::string>{request(1), request(2), request(3), request(3)}),
              requests());
    EXPECT_EQ(
        "Current table sequence number = 1\n"
        "Node Group Name = g1  Sequence Number = 1\n\tNode Name = a\n\tNode Name = b\n"
        "Node Group Name = empty  Sequence Number = 1\n",
        dump(di_ngn_dump_table_1));
    EXPECT_EQ(
        "Current table sequence number = 1\n"
        "Node ID = 0x0000000000abcdef  Sequence Number = 1  Table Type = 3\n"
        "\tKey Token = tokm\n\tManaged Node Name = mgr\n\tIP Address = 192.168.1.9\n",
        dump(di_mcp_dump_table_1));
    const std::string srcn =
        "Current table sequence number = 1\n"
        "Node ID = 0x0000000000000007  Sequence Number = 1  Table Type = 4\n"
        "\tNode Number = 3\n\tNode Name = p\n\tNode Name = q\n";
    EXPECT_EQ(srcn, dump(di_srcn_dump_table_1));
    unsetenv("NODEUTIL_STANDIN_CLUSTER_ID");
    EXPECT_EQ(srcn, dump(di_srcn_dump_table_1));
    // The two files are equal byte for byte, so nothing in them depends on the cluster.
    EXPECT_EQ(Bytes(qvtest::slurp_bytes("/var/qv/IW/cfg/qvrmc.srcntbl")),
              qvtest::slurp_bytes("/var/qv/cl42/cfg/qvrmc.srcntbl"));
}

// Refuses the same addition in four ways. As no refused table is put in place, node 9 is still new
// in each round. The reply 77 stands for one the library has no message for and becomes the
// internal error, while "hang" runs into the controller's time-out.
TEST_F(NodeTables, RepliesOfTheDaemonBecomeTheirErrors) {
    two_nodes();
    const Bytes before = qvtest::slurp_bytes(kMN);
    struct Case {
        const char* script;
        int rc;
        const char* text;
    } cases[] = {
        {"2", 21,
         "2610-025 The qvrmc subsystem cannot process the configuration request at this time.\n"},
        {"5", 5, "2610-027 The DIZ avorez has not been designated as distinguished.\n"},
        {"77", 1, "2610-000 Could not complete function due to an internal error.\n"},
        {"hang", 22,
         "2610-026 The qvrmc subsystem is not responding to the configuration request.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        answer(c.script);
        Table t(DI_TABLE_OP_ADD);
        ASSERT_EQ(0, t.mn(9, "k9", {"z"}));
        EXPECT_EQ(c.rc, t.refresh());
        // Compares with 0 because the text must stand at the start of the message, number
        // included.
        EXPECT_EQ(0u, message().find(c.text)) << message();
        answer("ok");
        EXPECT_EQ(before, qvtest::slurp_bytes(kMN));
        // After a refusal the temporary file must not be left behind.
        EXPECT_FALSE(std::filesystem::exists(kMN + "." + kPid));
    }
    EXPECT_NE(std::string::npos, slurp(kDiLog).find("qvrmc error response")) << slurp(kDiLog);
    // Nothing in the directory the program runs in.
    EXPECT_FALSE(std::filesystem::exists(kWork + "/di_log"));
    // The settings requests read the replies alike.
    answer("5");
    EXPECT_EQ(DI_ENOTDD, di_unset_dd_1());
}

TEST_F(NodeTables, WithTheDaemonStoppedTheLibraryPutsFilesInPlaceItself) {
    stop_hub();
    {
        Table t(DI_TABLE_OP_REPLACE);
        ASSERT_EQ(0, t.mn(1, "k1", {"a"}));
        // With no hub to ask, success means that the library itself moved the file to its place.
        EXPECT_EQ(0, t.refresh());
    }
    EXPECT_NE(std::string::npos, dump(di_mn_dump_table_1).find("Key Token = k1"));
    EXPECT_FALSE(std::filesystem::exists(kMN + "." + kPid));
    EXPECT_EQ(0, di_set_dd_1());
    EXPECT_TRUE(std::filesystem::exists(kCfg + "/qvrmc.isdd"));
    EXPECT_EQ(0, di_tune_heartbeat_1(4, 5));
    EXPECT_EQ("FREQUENCY=4\nSENSITIVITY=5\n", slurp(kCfg + "/mc.tunehb"));
    EXPECT_EQ(0, di_unset_dd_1());
    EXPECT_FALSE(std::filesystem::exists(kCfg + "/qvrmc.isdd"));
    // The other tests use the same hub, so it must be running again when this one ends.
    start_hub();
}

// Each case spoils one thing in a good file and expects the code of the check that finds it. The
// checks run in an order: a wrong total length also upsets the check word, yet gives 1 and not 2.
TEST_F(NodeTables, DamagedFilesAreRefusedWithTheirDamageCodeAndLeftAlone) {
    two_nodes();
    const Bytes good = qvtest::slurp_bytes(kMN);
    // Word 14 of the header, the offset of the text area. For these two nodes it is 80 + 2 * 48 +
    // 2 * 4 + 4 = 188, in a file of 200 bytes.
    const uint32_t strings = get32(good, 56);
    // Cases for codes 3 and up seal the bytes again, or the check word would stop them first with
    // 2. In an entry, 24 is the text offset, 28 the list offset and 42 the address count; 80 + 48
    // is the id of the second entry. The list offset 0xFFFFFFFC wraps to 0 when 4 is added in 32
    // bits, so a bounds check by such a sum would pass it. Filling the text with 'x' takes away
    // the closing NULs.
    struct Case {
        const char* what;
        void (*spoil)(Bytes&, uint32_t strings);
        int code;
    } cases[] = {
        {"short file", [](Bytes& b, uint32_t) { b.resize(40); }, 1},
        {"total length", [](Bytes& b, uint32_t) { set32(b, 0, 4000); }, 1},
        {"check word", [](Bytes& b, uint32_t) { b[90] ^= 1; }, 2},
        {"kind", [](Bytes& b, uint32_t) { set32(b, 12, 2), seal(b); }, 3},
        {"magic", [](Bytes& b, uint32_t) { set32(b, 16, 0x4E474E31), seal(b); }, 4},
        {"area offset", [](Bytes& b, uint32_t) { set32(b, 44, 4000), seal(b); }, 5},
        {"truncated area", [](Bytes& b, uint32_t) { set32(b, 28, 3), seal(b); }, 5},
        {"text offset", [](Bytes& b, uint32_t) { set32(b, 80 + 24, 1u << 30), seal(b); }, 6},
        {"list offset", [](Bytes& b, uint32_t) { set32(b, 80 + 28, 0xFFFFFFFC), seal(b); }, 6},
        {"address count", [](Bytes& b, uint32_t) { b[80 + 42] = 200, seal(b); }, 6},
        {"text past its area",
         [](Bytes& b, uint32_t s) { std::fill(b.begin() + s, b.end(), 'x'), seal(b); }, 6},
        {"duplicate id", [](Bytes& b, uint32_t) { set32(b, 80 + 48, 1), seal(b); }, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        c.spoil(bad, strings);
        write_file(kMN, std::string(bad.begin(), bad.end()));
        // The old log goes first, so that the code found below comes from this case.
        std::filesystem::remove(kDiLog);
        {
            Table t(DI_TABLE_OP_ADD);
            // The file is read when the first entry ties the handle to a kind of table, so the
            // damage shows up here and not at the init.
            EXPECT_EQ(DI_EINTERNAL, t.mn(5, "k5", {"e"}));
            EXPECT_EQ(DI_EUNUSABLE, t.refresh());
        }
        EXPECT_NE(std::string::npos,
                  slurp(kDiLog).find("  2610-020 Configuration file " + kMN +
                                     " is damaged, rc = " + std::to_string(c.code) + ".\n"))
            << slurp(kDiLog);
        EXPECT_EQ(bad, qvtest::slurp_bytes(kMN));
    }
    EXPECT_EQ(1u, requests().size());
}

// Two processes add 25 nodes each, with ids from 1000 and from 2000, so their entries never
// collide and only the locking is put to the test.
TEST_F(NodeTables, TwoWritersAtOnceLoseNoUpdate) {
    constexpr int kEach = 25;
    pid_t kids[2];
    for (int w = 0; w < 2; ++w) {
        kids[w] = fork();
        if (kids[w] == 0) {
            for (int i = 0; i < kEach; ++i) {
                const uint64_t id = 1000 * (w + 1) + i;
                const std::string token = "t" + std::to_string(id), name = "n" + std::to_string(id);
                // Starts at -1 to enter the loop. A busy table is tried again from a new handle,
                // so each attempt reads the file afresh; any other error ends the child with its
                // own exit status.
                for (int rc = -1; rc != 0;) {
                    di_table_handle_t h;
                    if (di_init_table_1(DI_TABLE_OP_ADD, &h) != 0) _exit(2);
                    const char* names[] = {name.c_str()};
                    rc = di_mn_table_entry_1(h, id, token.c_str(), names, 1, nullptr, 0);
                    if (rc == 0) rc = di_refresh_table_1(h);
                    di_free_table_1(h);
                    if (rc != 0 && rc != DI_EBUSY) _exit(3);
                }
            }
            // _exit leaves without running the exit handlers or flushing the buffers copied from
            // the parent, which would repeat the test program's own output.
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int st = -1;
        ASSERT_EQ(k, waitpid(k, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    const std::string d = dump(di_mn_dump_table_1);
    // Starting from no file, each refresh raises the number by one, so 50 shows that every update
    // was built on the one before it. Had one overwritten another, the number would be lower.
    EXPECT_NE(std::string::npos,
              d.find("Current table sequence number = " + std::to_string(2 * kEach)));
    for (int w = 1; w <= 2; ++w)
        for (int i = 0; i < kEach; ++i)
            EXPECT_NE(std::string::npos, d.find("Key Token = t" + std::to_string(1000 * w + i)))
                << d;
}

// The other writer puts its table in place between this writer's open and
// its lock: this writer must build on that table, not on the one replaced.
TEST_F(NodeTables, AWriterLockingAReplacedFileBuildsOnTheNewOne) {
    two_nodes();
    // SetUp does not clear these two files. A "go" left over would let the child lock at once, and
    // an old "waiting" would let the parent run before the child has the file open.
    std::filesystem::remove("/var/qv/waiting");
    std::filesystem::remove("/var/qv/go");
    const pid_t late = fork();
    if (late == 0) {
        // Set after the fork, so only the child is held back; the parent's own lock requests pass
        // straight through. It covers just the entry call, which opens and locks the table.
        g_hold_lock = true;
        Table t(DI_TABLE_OP_ADD);
        const int rc = t.mn(20, "k20", {"late"});
        g_hold_lock = false;
        _exit(rc == 0 && t.refresh() == 0 ? 0 : 1);
    }
    // From here on the child has the old file open and unlocked, and the parent can replace it.
    ASSERT_TRUE(qvtest::eventually([] { return access("/var/qv/waiting", F_OK) == 0; }));
    {
        Table t(DI_TABLE_OP_ADD);
        ASSERT_EQ(0, t.mn(10, "k10", {"early"}));
        ASSERT_EQ(0, t.refresh());
    }
    write_file("/var/qv/go", "");
    int st = -1;
    ASSERT_EQ(late, waitpid(late, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const std::string d = dump(di_mn_dump_table_1);
    EXPECT_NE(std::string::npos, d.find("Key Token = k10")) << d;
    EXPECT_NE(std::string::npos, d.find("Key Token = k20")) << d;
    // The first table is 1, "early" makes 2 and "late" makes 3. A child that went on with the file
    // it had opened would also have arrived at 2 and dropped k10.
    EXPECT_NE(std::string::npos, d.find("Current table sequence number = 3")) << d;
}

TEST_F(NodeTables, HeartbeatTuningRewritesTheFileAndTellsTheDaemon) {
    const std::string file = kCfg + "/mc.tunehb";
    // The second case shows the rewrite: comment lines are dropped, other settings keep their
    // values, and the keys come out in a fixed order whatever the order before. A value with
    // trailing letters or a repeated key gives 1 and leaves the file as it was.
    struct Case {
        const char* before;  // null: no file
        int rc;
        const char* after;
    } cases[] = {
        {nullptr, 0, "FREQUENCY=2\nSENSITIVITY=3\n"},
        {"# tuned\nSENSITIVITY=9\nGROUPSIZE=8\nMS_RCVBUF=100\nIP_RETRIES=4\n", 0,
         "GROUPSIZE=8\nFREQUENCY=2\nSENSITIVITY=3\nIP_RETRIES=4\nMS_RCVBUF=100\n"},
        {"GROUPSIZE=8\nFREQUENCY=1x\n", 1, "GROUPSIZE=8\nFREQUENCY=1x\n"},
        {"FREQUENCY=1\nFREQUENCY=2\n", 1, "FREQUENCY=1\nFREQUENCY=2\n"},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "no file");
        std::filesystem::remove(file);
        if (c.before != nullptr) write_file(file, c.before);
        EXPECT_EQ(c.rc, di_tune_heartbeat_1(2, 3));
        EXPECT_EQ(c.after, slurp(file));
        // Only a successful change is announced, so the count runs 1, 2, 2, 2 over the cases.
        if (c.rc == 0) ++sent;
        EXPECT_EQ(sent, requests().size());
        EXPECT_FALSE(std::filesystem::exists(file + "." + kPid));
    }
    // The text is frequency and sensitivity joined by a colon: 38 + 3 + 1 gives the length of 42.
    EXPECT_EQ("object=17 action=261 code=8 arg=0 name=qvrmc length=42 text=2:3", requests().at(0));
}

TEST_F(NodeTables, TheMarkerIsMadeAndRemovedAndEachChangeAnnounced) {
    const std::string marker = kCfg + "/qvrmc.isdd";
    EXPECT_EQ(0, di_unset_dd_1());  // no marker: still announced
    // A marker that already exists with content must end up empty and with mode 0600, whatever
    // mode it was created with here.
    write_file(marker, "left over");
    EXPECT_EQ(0, di_set_dd_1());
    struct stat st;
    ASSERT_EQ(0, stat(marker.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(0, di_unset_dd_1());
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Marker requests carry no text, so their length is the bare 38. Code 4 is the set and 5 the
    // unset.
    EXPECT_EQ((std::vector<std::string>{request(5, false), request(4, false), request(5, false)}),
              requests());
}

TEST_F(NodeTables, CallersMistakesGiveTheirErrorsAndLeaveTheFile) {
    two_nodes();
    const Bytes before = qvtest::slurp_bytes(kMN);
    di_table_handle_t h = nullptr;
    EXPECT_EQ(DI_EBADOP, di_init_table_1((di_table_op_t)3, &h));
    EXPECT_EQ(0u, message().find("2610-002 "));
    // Each call must give the code rc and leave a message that begins with id. Several cases share
    // a code but not a message, so both are compared.
    struct Case {
        const char* what;
        di_table_op_t op;
        int (*call)(Table&);
        int rc;
        const char* id;
    } cases[] = {
        {"second table", DI_TABLE_OP_ADD,
         [](Table&) {
             // The loop's own Table is still alive at this point, which is what makes this init
             // fail.
             di_table_handle_t x;
             return di_init_table_1(DI_TABLE_OP_ADD, &x);
         },
         3, "2610-003 "},
        {"other kind", DI_TABLE_OP_ADD,
         [](Table& t) { return t.mn(5, "k", {"x"}) ?: t.ngn("g", {}); }, 6, "2610-008 "},
        {"null on a bound table", DI_TABLE_OP_REPLACE,
         [](Table& t) { return t.mn(5, "k", {"x"}) ?: di_mn_null_table_1(t.h); }, 6, "2610-024 "},
        {"refresh of a dump", DI_TABLE_OP_DUMP, [](Table& t) { return t.refresh(); }, 2,
         "2610-002 "},
        {"dump of a replace", DI_TABLE_OP_REPLACE,
         [](Table& t) { return di_mn_dump_table_1(t.h, stdout); }, 2, "2610-002 "},
        {"no key token", DI_TABLE_OP_ADD, [](Table& t) { return t.mn(5, "", {"x"}); }, 9,
         "2610-009 "},
        {"no name", DI_TABLE_OP_ADD, [](Table& t) { return t.mn(5, "k", {}); }, 10, "2610-010 "},
        {"empty name", DI_TABLE_OP_ADD,
         [](Table& t) {
             return t.srcn(5, 1, {"a", ""});
         },
         10, "2610-010 "},
        {"no managed node name", DI_TABLE_OP_ADD, [](Table& t) { return t.mcp(5, "k", nullptr); },
         10, "2610-010 "},
        {"empty address", DI_TABLE_OP_ADD, [](Table& t) { return t.mn(5, "k", {"x"}, {""}); }, 11,
         "2610-011 "},
        {"bad address", DI_TABLE_OP_ADD,
         [](Table& t) { return t.mn(5, "k", {"x"}, {"1.2.3.400"}); }, 12,
         "2610-012 The IP address 1.2.3.400 is not valid.\n"},
        {"no group", DI_TABLE_OP_ADD, [](Table& t) { return t.ngn("", {"a"}); }, 18, "2610-023 "},
        {"too many names", DI_TABLE_OP_ADD,
         [](Table& t) {
             const char* n[] = {"a"};
             // The array has one name, so the count of 65536 must be refused before the names are
             // read. It is the first count too large for the 16-bit field of an entry.
             return di_mn_table_entry_1(t.h, 5, "k", n, 0x10000, nullptr, 0);
         },
         10, "2610-010 "},
        {"refresh with no entries", DI_TABLE_OP_ADD, [](Table& t) { return t.refresh(); }, 8,
         "2610-018 "},
        {"handle of no table", DI_TABLE_OP_ADD,
         [](Table&) {
             int other = 0;
             // The address of an ordinary int must be recognised as no table. The loop's real
             // handle is not touched and is freed as usual.
             return di_refresh_table_1(reinterpret_cast<di_table_handle_t>(&other));
         },
         4, "2610-001 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(c.op);
        // Passes only if the round before gave up its table, so this also shows that a table
        // spoilt by an error can be freed.
        ASSERT_EQ(0, t.rc);
        EXPECT_EQ(c.rc, c.call(t));
        EXPECT_EQ(0u, message().find(c.id)) << message();
    }
    EXPECT_EQ(before, qvtest::slurp_bytes(kMN));
    EXPECT_EQ(1u, requests().size());
}

TEST_F(NodeTables, AnEmptyReplaceWritesOnlyOverACurrentTable) {
    {
        Table t(DI_TABLE_OP_REPLACE);
        // Ties the handle to the managed-node table without giving an entry; a refresh with
        // neither would be an error.
        ASSERT_EQ(0, di_mn_null_table_1(t.h));
        ASSERT_EQ(0, t.refresh());
    }
    EXPECT_FALSE(std::filesystem::exists(kMN));  // made by binding, removed by free
    two_nodes();
    {
        Table t(DI_TABLE_OP_REPLACE);
        ASSERT_EQ(0, di_mn_null_table_1(t.h));
        ASSERT_EQ(0, t.refresh());
    }
    const Bytes f = qvtest::slurp_bytes(kMN);
    // Just the header: a table without entries has no areas behind it.
    ASSERT_EQ(80u, f.size());
    // The table number at offset 8 goes on from 1 to 2, although the table is now empty.
    EXPECT_EQ(2u, get32(f, 8));
    // One request from two_nodes() and one from the second empty replace; the first one, with no
    // table to empty, sent nothing.
    EXPECT_EQ(2u, requests().size());
}

// Places links to a victim file at the names the library is going to write and checks at the end
// that the victim's content is unchanged.
TEST_F(NodeTables, PlantedLinksAreNotFollowed) {
    const std::string victim = "/var/qv/victim";
    write_file(victim, "precious");
    two_nodes();
    // The library's temporary names end in the process id, so they can be foretold and occupied
    // beforehand. The refresh and the tuning below must still succeed.
    ASSERT_EQ(0, symlink(victim.c_str(), (kMN + "." + kPid).c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), (kCfg + "/mc.tunehb." + kPid).c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), kDiLog.c_str()));
    {
        Table t(DI_TABLE_OP_ADD);
        ASSERT_EQ(0, t.mn(3, "k3", {"c"}));
        EXPECT_EQ(0, t.refresh());
    }
    EXPECT_EQ(0, di_tune_heartbeat_1(1, 2));
    answer("77");
    EXPECT_EQ(DI_EINTERNAL, di_set_dd_1());  // logs, but not through the link
    answer("ok");
    // A link at the table itself is not opened either.
    const std::string group = kCfg + "/qvrmc.ngntbl";
    // Unlike a link at a temporary name, one at the table itself makes the call fail, since the
    // table's content would have to come from it.
    ASSERT_EQ(0, symlink(victim.c_str(), group.c_str()));
    {
        Table t(DI_TABLE_OP_REPLACE);
        EXPECT_EQ(DI_EINTERNAL, t.ngn("g", {"a"}));
    }
    EXPECT_EQ("precious", slurp(victim));
    EXPECT_NE(std::string::npos, dump(di_mn_dump_table_1).find("Key Token = k3"));
    // In a directory anyone may write, no log is kept at all.
    std::filesystem::remove(kDiLog);
    // The link at the log's name had to be removed first: exists() follows links and would have
    // found the victim.
    chmod(kDiLogDir.c_str(), 0777);
    answer("77");
    EXPECT_EQ(DI_EINTERNAL, di_set_dd_1());
    EXPECT_FALSE(std::filesystem::exists(kDiLog));
    // Nor without the hub's log directory, nor anywhere else.
    std::filesystem::remove_all(kDiLogDir);
    // The script still answers 77, so there is again something to log, but the library does not
    // make the missing directory for it.
    EXPECT_EQ(DI_EINTERNAL, di_set_dd_1());
    EXPECT_FALSE(std::filesystem::exists(kDiLogDir));
    EXPECT_FALSE(std::filesystem::exists(kWork + "/di_log"));
}

}  // namespace

// The hub reads a new table with its own reader before it takes it: a table
// spoilt after the library wrote it is refused and left where it was.
TEST_F(NodeTables, TheHubRefusesADamagedNewTable) {
    two_nodes();
    const Bytes good = qvtest::slurp_bytes(kMN);
    // The codes are those the library gives for the same damage in a current table. The space at
    // the end of a verdict keeps one code from matching the beginning of a longer one.
    struct Case {
        const char* what;
        void (*spoil)(Bytes&);
        const char* verdict;
    } cases[] = {
        {"check word", [](Bytes& b) { b[90] ^= 1; }, "refused rc=2 "},
        {"magic", [](Bytes& b) { set32(b, 16, 0x4E474E31), seal(b); }, "refused rc=4 "},
        {"text offset", [](Bytes& b) { set32(b, 80 + 24, 1u << 30), seal(b); }, "refused rc=6 "},
        {"duplicate id", [](Bytes& b) { set32(b, 80 + 48, 1), seal(b); }, "refused rc=10 "},
    };
    const std::string temp = kMN + ".777";
    // Tells the hub that "<table>.777" is ready, as the library would; the
    // hub answers "2" when it refuses the file.
    auto announce = [] {
        // Laid out by hand like the library's own request: four 16-bit values in the first 8
        // bytes, the subsystem name from 8, the text from 38. "777" and its NUL make 42 bytes.
        std::vector<char> req(38 + 4, 0);
        // Object 17, action 261, code 0 and argument 0, the same values that request(0) expects in
        // the record.
        const uint16_t head[] = {0x11, 261, 0, 0};
        std::memcpy(req.data(), head, sizeof head);
        std::strcpy(req.data() + 8, "qvrmc");
        std::strcpy(req.data() + 38, "777");
        struct srcrep reply {};
        short replen = (short)sizeof reply;
        int cont = 3;
        void* session = nullptr;
        EXPECT_EQ(-1, srcsrqt_r("", "qvrmc", 0, (short)req.size(), req.data(), &replen, &reply, 0,
                                &cont, &session));
        // The reply text begins with '2', which the library reports to its callers as error 21.
        EXPECT_EQ('2', reply.svrreply.rtnmsg[0]);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        c.spoil(bad);
        write_file(temp, std::string(bad.begin(), bad.end()));
        // Emptied for each case, so that the verdict found is the one on this file.
        write_file(kRecord, "");
        announce();
        EXPECT_NE(std::string::npos, slurp(kRecord).find("table " + kMN + " " + c.verdict))
            << slurp(kRecord);
        EXPECT_EQ(good, qvtest::slurp_bytes(kMN));
        // A refused file stays under its temporary name, unchanged, and the test removes it before
        // the next case.
        EXPECT_EQ(bad, qvtest::slurp_bytes(temp));
        std::filesystem::remove(temp);
    }
    // A link in place of the new file is not followed, even to a sound table.
    write_file("/var/qv/sound", std::string(good.begin(), good.end()));
    // The target is a good table, so a refusal can come only from the link itself.
    ASSERT_EQ(0, symlink("/var/qv/sound", temp.c_str()));
    write_file(kRecord, "");
    announce();
    EXPECT_NE(std::string::npos, slurp(kRecord).find("is no regular file")) << slurp(kRecord);
    EXPECT_TRUE(std::filesystem::is_symlink(temp));
    std::filesystem::remove(temp);
}
