// logkeepd's record file at start, read back with the tests' own reader:
// made when missing, left alone when sound, the work file taken when it is
// alone, damaged files recovered, old ones converted; the start-up report
// when the daemon cannot start; kills at random moments.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <functional>
#include <random>
#include <regex>

#include "audit_support.h"

namespace {

using namespace audittest;
using auditfix::Record;
using auditfix::Value;

// Two logs (ids 0 and 1) and their templates: log 0's template 1 has a
// string, an int32 array and a uint64; log 1's template 7 has every kind of
// variable value; log 0's template 2 has no field.
const std::vector<auditreg::Log> kLogs = {{"TEST", 0}, {"OTHER", 1}};
const std::vector<auditreg::Template> kTemplates = {
    {"TEST",
     1,
     {{"Who", auditfix::kString}, {"Counts", auditfix::kInt32Array}, {"Big", auditfix::kUint64}}},
    {"TEST", 2, {}},
    {"OTHER",
     7,
     {{"Blob", auditfix::kBinary},
      {"Owner", auditfix::kHandle},
      {"Names", auditfix::kStringArray},
      {"Blobs", auditfix::kBinaryArray},
      {"Owners", auditfix::kHandleArray},
      {"Ratio", auditfix::kFloat64}}}};
const auditfix::Templates kTypes = {
    {{0, 1}, {auditfix::kString, auditfix::kInt32Array, auditfix::kUint64}},
    {{0, 2}, {}},
    {{1, 7},
     {auditfix::kBinary, auditfix::kHandle, auditfix::kStringArray, auditfix::kBinaryArray,
      auditfix::kHandleArray, auditfix::kFloat64}}};

// Record `i` of a series: mostly log 0's template 1, every fifth of log 1,
// every seventh without fields; times rise by 10 µs, sequence i + 1.
Record Numbered(int i) {
    Record r;
    r.time = 1700000000000000LL + 10LL * i;
    r.sequence = i + 1;
    r.category = uint32_t(i % 3);
    if (i % 5 == 4) {
        r.subsystem = 1;
        r.templateId = 7;
        r.fields = {
            auditfix::binary(std::string("\0b\1", 3) + std::to_string(i)),
            auditfix::texts(auditfix::kHandle, {auditfix::handle("handle-" + std::to_string(i))}),
            auditfix::texts(auditfix::kStringArray, {"a", "", "c" + std::to_string(i)}),
            auditfix::texts(auditfix::kBinaryArray, {"x", std::string(9, 'y')}),
            auditfix::texts(auditfix::kHandleArray,
                            {auditfix::handle("h1"), auditfix::handle("h2")}),
            auditfix::number(auditfix::kFloat64, 0x400921FB54442D18ull)};
    } else if (i % 7 == 6) {
        r.templateId = 2;
    } else {
        r.templateId = 1;
        r.fields = {auditfix::text("user" + std::to_string(i)),
                    auditfix::numbers(auditfix::kInt32Array, {uint64_t(i), 0xFFFFFFFFu, 3}),
                    auditfix::number(auditfix::kUint64, 0x123456789abcdefull + uint64_t(i))};
    }
    return r;
}

std::vector<Record> Series(int n) {
    std::vector<Record> v;
    for (int i = 0; i < n; ++i) v.push_back(Numbered(i));
    return v;
}

// Sequence numbers of a read's records.
[[maybe_unused]] std::vector<int64_t> Sequences(const auditfix::Read& r) {
    std::vector<int64_t> s;
    for (const Record& x : r.records) s.push_back(x.sequence);
    return s;
}

std::string Problems(const auditfix::Read& r) {
    std::string s;
    for (const std::string& p : r.problems) s += p + "\n";
    return s;
}

class RecordFile : public LogkeepdSuite {
  protected:
    static inline pid_t holder_ = -1;
    // The daemon once over the file as it stands; the file read back.
    auditfix::Read startAndRead() {
        EXPECT_TRUE(start());
        stop();
        return auditfix::read(bytes_of(kLog), kTypes);
    }
};

// ---- a new file, a sound one, the work file alone --------------------------------------------

TEST_F(RecordFile, ANewFileIsOneEmptyPageAndASecondStartLeavesItAlone) {
    ASSERT_TRUE(start());
    stop();
    const std::vector<uint8_t> first = bytes_of(kLog);
    ASSERT_EQ(4096u, first.size());
    EXPECT_EQ(std::vector<uint8_t>({0xE0, 0x0F, 0xB0, 0x0A}),
              std::vector<uint8_t>(first.begin(), first.begin() + 4));
    EXPECT_EQ("AUD2", std::string(first.begin() + 56, first.begin() + 60));
    const auditfix::Read r = auditfix::read(first, kTypes);
    EXPECT_EQ(0, r.lastSequence);
    EXPECT_EQ(0u, r.first);
    EXPECT_EQ(0u, r.last);
    EXPECT_TRUE(r.chainSound) << Problems(r);
    struct stat st {};
    ASSERT_EQ(0, stat(kLog.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    ASSERT_TRUE(start());
    stop();
    EXPECT_EQ(first, bytes_of(kLog));
    EXPECT_FALSE(fs::exists(kWork));
}

TEST_F(RecordFile, ASoundFileIsKeptAsItIs) {
    auditreg::store(kLogs, kTemplates);
    const auditfix::Written w = auditfix::write(Series(40), 40);
    write_bytes(kLog, w.bytes);
    const auditfix::Read r = startAndRead();
    EXPECT_EQ(w.bytes, bytes_of(kLog));
    EXPECT_TRUE(r.chainSound) << Problems(r);
    EXPECT_EQ(Series(40), r.records);
    EXPECT_NE(std::string::npos, daemon_trace().find("the log holds 40 records"));
}

TEST_F(RecordFile, AWorkFileAloneBecomesTheLog) {
    auditreg::store(kLogs, kTemplates);
    const auditfix::Written w = auditfix::write(Series(5), 5);
    write_bytes(kWork, w.bytes);
    const auditfix::Read r = startAndRead();
    EXPECT_FALSE(fs::exists(kWork));
    EXPECT_EQ(Series(5), r.records);
    EXPECT_EQ(w.bytes, bytes_of(kLog));
}

TEST_F(RecordFile, AWorkFileBesideTheLogIsDropped) {
    auditreg::store(kLogs, kTemplates);
    write_bytes(kLog, auditfix::write(Series(3), 3).bytes);
    write_bytes(kWork, auditfix::write(Series(9), 9).bytes);
    const auditfix::Read r = startAndRead();
    EXPECT_FALSE(fs::exists(kWork));
    EXPECT_EQ(Series(3), r.records);
}

// ---- damaged and old files ---------------------------------------------------------------

// The record's checksum made right again after a change of its bytes.
void Resum(std::vector<uint8_t>& b, uint32_t record) {
    const uint32_t length = auditfix::get32(b, record + 12);
    auditfix::put32(b, record + 16, auditfix::checksum(b.data() + record + 20, length));
}

std::vector<Record> Without(std::vector<Record> v, size_t i) {
    v.erase(v.begin() + long(i));
    return v;
}

struct FileCase {
    const char* name;
    // Writes the files the daemon finds; answers the records expected after.
    std::function<std::vector<Record>()> make;
    int64_t lastSequence;
    const char* traced;  // a line of the daemon's trace, or null
};

const FileCase kFileCases[] = {
    {"a flipped byte in record 500 of 1000",
     [] {
         auditfix::Written w = auditfix::write(Series(1000), 1000);
         w.bytes[w.records[499] + 62] ^= 0x40;
         write_bytes(kLog, w.bytes);
         return Without(Series(1000), 499);
     },
     1000, "recovered: 999 records kept"},
    {"a chain link that skips a record",
     [] {
         auditfix::Written w = auditfix::write(Series(30), 30);
         auditfix::put32(w.bytes, w.records[10] + 4, w.records[12]);
         Resum(w.bytes, w.records[10]);
         write_bytes(kLog, w.bytes);
         return Series(30);
     },
     30, "recovered: 30 records kept"},
    {"a sound chain beside an orphan block",
     [] {
         // Record 7 taken out of the chain, its block still allocated and
         // whole: it goes back in its place by time.
         auditfix::Written w = auditfix::write(Series(20), 20);
         auditfix::put32(w.bytes, w.records[6] + 4, w.records[8]);
         Resum(w.bytes, w.records[6]);
         auditfix::put32(w.bytes, w.records[8] + 8, w.records[6]);
         Resum(w.bytes, w.records[8]);
         write_bytes(kLog, w.bytes);
         return Series(20);
     },
     20, "recovered: 20 records kept"},
    {"a record of an unknown subsystem in the middle",
     [] {
         auditfix::Written w = auditfix::write(Series(10), 10);
         auditfix::put32(w.bytes, w.records[5] + 28, 9);
         Resum(w.bytes, w.records[5]);
         write_bytes(kLog, w.bytes);
         return Without(Series(10), 5);
     },
     10, "dropped: no log of this subsystem id"},
    {"a record of an unknown template",
     [] {
         auditfix::Written w = auditfix::write(Series(10), 10);
         auditfix::put32(w.bytes, w.records[3] + 52, 99);
         Resum(w.bytes, w.records[3]);
         write_bytes(kLog, w.bytes);
         return Without(Series(10), 3);
     },
     10, "dropped: no such template"},
    {"a slot offset outside its record",
     [] {
         auditfix::Written w = auditfix::write(Series(10), 10);
         auditfix::put32(w.bytes, w.records[3] + 60, w.records[5] + 70);
         Resum(w.bytes, w.records[3]);
         write_bytes(kLog, w.bytes);
         return Without(Series(10), 3);
     },
     10, "dropped: a value outside the record"},
    {"a text without a terminator up to its record's end",
     [] {
         auditfix::Written w = auditfix::write(Series(10), 10);
         const uint32_t rec = w.records[2];
         const uint32_t text = auditfix::get32(w.bytes, rec + 60);
         const uint32_t end = rec + 20 + auditfix::get32(w.bytes, rec + 12);
         std::fill(w.bytes.begin() + text, w.bytes.begin() + end, uint8_t('x'));
         Resum(w.bytes, rec);
         write_bytes(kLog, w.bytes);
         return Without(Series(10), 2);
     },
     10, "dropped: a value outside the record"},
    {"an array count beyond its record",
     [] {
         auditfix::Written w = auditfix::write(Series(10), 10);
         const uint32_t array = auditfix::get32(w.bytes, w.records[1] + 68);
         auditfix::put32(w.bytes, array, 0x7FFFFFFF);
         Resum(w.bytes, w.records[1]);
         write_bytes(kLog, w.bytes);
         return Without(Series(10), 1);
     },
     10, "dropped: a value outside the record"},
    {"a log header whose last sequence number is below its records'",
     [] {
         // The next record would have been given the number of record 5.
         write_bytes(kLog, auditfix::write(Series(10), 4).bytes);
         return Series(10);
     },
     10, "recovered: 10 records kept"},
    {"an \"AUDT\" log whose last sequence number is below its records'",
     [] {
         const std::vector<Record> v = {Numbered(0), Numbered(4), Numbered(6)};
         write_bytes(kLog, auditfix::write(v, 2, auditfix::Format::Audt).bytes);
         return v;
     },
     7, "converted: 3 records kept"},
    {"an \"AUDT\" log",
     [] {
         const std::vector<Record> v = {Numbered(0), Numbered(4), Numbered(6)};
         write_bytes(kLog, auditfix::write(v, 7, auditfix::Format::Audt).bytes);
         return v;
     },
     7, "converted: 3 records kept"},
    {"a file cut inside its last record",
     [] {
         auditfix::Written w = auditfix::write(Series(60), 60);
         w.bytes.resize(w.records[59] + 30);
         write_bytes(kLog, w.bytes);
         return Without(Series(60), 59);
     },
     60, "recovered: 59 records kept"},
    {"a file cut below a page, inside its last record",
     [] {
         // The heap writes whole pages only: a shorter file is a damaged one
         // and its whole records are kept.
         auditfix::Written w = auditfix::write(Series(10), 10);
         w.bytes.resize(w.records[9] + 30);
         EXPECT_LT(w.bytes.size(), 4096u);
         write_bytes(kLog, w.bytes);
         return Without(Series(10), 9);
     },
     10, "the log is cut below a page: recovering"},
    {"an \"AUDT\" log cut below a page",
     [] {
         const std::vector<Record> v = {Numbered(0), Numbered(4), Numbered(6)};
         auditfix::Written w = auditfix::write(v, 7, auditfix::Format::Audt);
         w.bytes.resize(w.records[2] + 200);
         write_bytes(kLog, w.bytes);
         return v;
     },
     7, "converted: 3 records kept"},
    {"a heap header without its magic",
     [] {
         auditfix::Written w = auditfix::write(Series(8), 8);
         w.bytes[1] ^= 0x01;
         write_bytes(kLog, w.bytes);
         return Series(8);
     },
     8, "heap header is damaged"},
    {"a zero-length file",
     [] {
         write_bytes(kLog, {});
         return std::vector<Record>{};
     },
     0, "a new log"},
    {"a file shorter than a page",
     [] {
         write_bytes(kLog, std::vector<uint8_t>(1000, 0x5A));
         return std::vector<Record>{};
     },
     0, "a new log"},
};

TEST_F(RecordFile, DamagedAndOldFilesAreRecoveredOrConverted) {
    for (const FileCase& c : kFileCases) {
        SCOPED_TRACE(c.name);
        fresh();
        auditreg::store(kLogs, kTemplates);
        const std::vector<Record> want = c.make();
        const auditfix::Read r = startAndRead();
        EXPECT_TRUE(r.heapMagic);
        EXPECT_EQ("AUD2", r.logMagic);
        EXPECT_TRUE(r.chainSound) << Problems(r);
        EXPECT_EQ(want, r.records);
        EXPECT_EQ(c.lastSequence, r.lastSequence);
        EXPECT_FALSE(fs::exists(kWork));
        if (c.traced != nullptr) {
            EXPECT_NE(std::string::npos, daemon_trace().find(c.traced)) << daemon_trace();
        }
        // A second start finds it sound and leaves it alone.
        const std::vector<uint8_t> once = bytes_of(kLog);
        ASSERT_TRUE(start());
        stop();
        EXPECT_EQ(once, bytes_of(kLog));
    }
}

// A log that pruning has wrapped round its file (the oldest records' blocks
// given to the newest) lies newest half first: a recovery of it links each
// record of the older half by time, and does so in about the time it reads
// the file, not one walk of the chain per record.
TEST_F(RecordFile, ARecoveryOfAWrappedLogLinksItInTimeOrder) {
    constexpr int kRecords = 300000;
    const std::vector<Record> series = Series(kRecords);
    std::vector<Record> wrapped(series.begin() + kRecords / 2, series.end());
    wrapped.insert(wrapped.end(), series.begin(), series.begin() + kRecords / 2);
    auditreg::store(kLogs, kTemplates);
    auditfix::Written w = auditfix::write(wrapped, kRecords);
    w.bytes[w.records[0] + 62] ^= 0x40;  // record kRecords / 2 of the series
    write_bytes(kLog, w.bytes);
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(start());
    const auto took = std::chrono::steady_clock::now() - begun;
    stop();
    // Some 2 s on two busy cores; one walk back per record took some 90.
    EXPECT_LT(took, std::chrono::seconds(30));
    const auditfix::Read r = auditfix::read(bytes_of(kLog), kTypes);
    EXPECT_TRUE(r.chainSound) << Problems(r);
    EXPECT_EQ(Without(series, kRecords / 2), r.records);
}

// ---- kills at random moments -----------------------------------------------------------

// The file of n records written in place over the one of n - 1, in pieces,
// as a crash would leave it when stopped part way.
void WriteInPlace(const std::vector<Record>& records, int flags) {
    const auditfix::Written w = auditfix::write(records, int(records.size()));
    const int fd = open(kLog.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600);
    for (size_t at = 0; fd >= 0 && at < w.bytes.size(); at += 512) {
        const size_t piece = std::min<size_t>(512, w.bytes.size() - at);
        if (pwrite(fd, w.bytes.data() + at, piece, off_t(at)) < 0) break;
    }
    if (fd >= 0) close(fd);
}

// A writer that appends so without end, beside the daemon that checks,
// recovers and swaps the file in as it starts.  It never makes the log's
// name: while a swap has it gone, the name is the daemon's to give (a
// writer that made it would fail the daemon's link, a fault of the test).
[[noreturn]] void AppendForEver() {
    std::vector<Record> records;
    for (int n = 1;; ++n) {
        records.push_back(Numbered(n - 1));
        WriteInPlace(records, 0);
    }
}

bool Gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    return !(in >> id >> comm >> state) || state == "Z";
}

// Whatever a kill of the daemon or of the writer left, the next start
// leaves a sound chain whose every record has a good checksum, having
// found it sound or recovered it.
TEST_F(RecordFile, KillsAtRandomMomentsLeaveASoundFile) {
    auditreg::store(kLogs, kTemplates);
    WriteInPlace({Numbered(0)}, O_CREAT);
    const unsigned seed = unsigned(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 10; ++round) {
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) AppendForEver();
        usleep(useconds_t(rng() % 40000));
        const auto r = qvtest::shell(qvtest::bin("subsysstart") + " -s logkeepd");
        const int pid = qvtest::started_pid(r.out);
        ASSERT_GT(pid, 0) << r.out;
        usleep(useconds_t(rng() % 150000));
        // Only the kill ends it: a daemon gone by itself has crashed.
        EXPECT_FALSE(Gone(pid)) << qvtest::slurp(kOut);
        kill(pid, SIGKILL);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        ASSERT_TRUE(qvtest::eventually([&] { return Gone(pid); }));
        ASSERT_TRUE(inoperative("logkeepd"));
    }
    ASSERT_TRUE(start());
    stop();
    const std::string trace = daemon_trace();
    EXPECT_TRUE(trace.find("the log holds") != std::string::npos ||
                trace.find("recovered:") != std::string::npos)
        << trace;
    const auditfix::Read r = auditfix::read(bytes_of(kLog), kTypes);
    EXPECT_TRUE(r.chainSound) << Problems(r);
    EXPECT_FALSE(fs::exists(kWork));
    // What is kept is a run of the writer's records, in order.
    for (size_t i = 0; i < r.records.size(); ++i)
        EXPECT_EQ(Numbered(int(r.records[i].sequence - 1)), r.records[i]);
}

// ---- start-up failures ---------------------------------------------------------------------

// A rebuild whose work file the device does not take (its flush fails) is
// not swapped in: the start fails with the report, and the damaged log,
// whose bytes are the only whole copy of its records, stays as it was.
TEST_F(RecordFile, ARebuildWhoseFlushFailsKeepsTheOldLog) {
    const std::string shim = "/var/qv/lib/failsync.so";
    fs::create_directories(fs::path(shim).parent_path());
    fs::copy_file(std::string(QV_LIB_DIR) + "/auditrm_failsync.so", shim,
                  fs::copy_options::overwrite_existing);
    const std::string trigger = "/var/qv/fail-sync";
    write_file(trigger, fs::weakly_canonical(kWork).string());
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "an \"AUDT\" log" : "a damaged log");
        fresh();
        auditreg::store(kLogs, kTemplates);
        auditfix::Written w = old ? auditfix::write(Series(5), 5, auditfix::Format::Audt)
                                  : auditfix::write(Series(20), 20);
        if (!old) w.bytes[w.records[9] + 62] ^= 0x40;
        write_bytes(kLog, w.bytes);
        Daemon d("logkeepd", "",
                 "QV_TIME_SCALE=0.01 LD_PRELOAD=" + shim +
                     " ASAN_OPTIONS=verify_asan_link_order=0 QV_TEST_FAIL_SYNC=" + trigger);
        ASSERT_GT(d.pid(), 0) << d.start_output();
        EXPECT_TRUE(exited_with(d, 1));
        const std::string out = qvtest::slurp(kOut);
        EXPECT_NE(std::string::npos, out.find("Cannot start resource manager Zyb.AuditRM")) << out;
        EXPECT_EQ(w.bytes, bytes_of(kLog));
        EXPECT_FALSE(fs::exists(kWork));
    }
    fs::remove(trigger);
}

// The report on standard error (the subsystem's output file) and exit
// status 1, with the resource manager API unable to start, a stored
// template whose log is gone, or no regular file at the record file's path.
TEST_F(RecordFile, AStartThatCannotReachTheManagerApiIsReported) {
    const struct {
        const char* name;
        std::function<void()> set;
        std::string report = "";  // what the report says beyond its form
        bool message = true;      // a system exception has no message line
    } cases[] = {
        {"the manager's lock held by another process",
         [] {
             // Held by a child that stays until the test ends it.
             int ready[2];
             ASSERT_EQ(0, pipe(ready));
             holder_ = fork();
             if (holder_ == 0) {
                 const int fd = open("/var/qv/IW/lck/mc/RMZyb.AuditRM", O_WRONLY | O_CREAT, 0660);
                 struct flock fl {};
                 fl.l_type = F_WRLCK;
                 fl.l_len = 4;
                 const char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
                 (void)!write(ready[1], &ok, 1);
                 for (;;) pause();
             }
             char ok = 0;
             ASSERT_EQ(1, read(ready[0], &ok, 1));
             ASSERT_EQ('y', ok);
             close(ready[0]);
             close(ready[1]);
         }},
        {"mc.cdb without Zyb.AuditRM",
         [] {
             write_file("/var/qv/other.desc",
                        "rm Other.RM key=1\nclass Zyb.AuditLog props=0x200A\n");
             ASSERT_EQ("", assemble("/var/qv/other.desc", "/var/qv/IW/cfg/mc.cdb"));
         }},
        {"a stored template of a log that is gone",
         [] {
             auditreg::store({{"TEST", 0}}, {{"GONE", 1, {}}});
         },
         "exception NonExistentSubsystem, see trace fileerror code = 8\n  Message=2639-019 "
         "Unknown subsystem name \"GONE\" specified in template definition.\n"},
        // No regular file at the record file's path: refused, not waited on
        // (the open of a FIFO waited for a writer for ever).
        {"a FIFO at the record file's path", [] { ASSERT_EQ(0, mkfifo(kLog.c_str(), 0600)); },
         "exception CNotRegFile", false},
        {"a directory at the record file's path", [] { ASSERT_EQ(0, mkdir(kLog.c_str(), 0700)); },
         "exception COpenError", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.set();
        Daemon d("logkeepd", "", "QV_TIME_SCALE=0.01");
        ASSERT_GT(d.pid(), 0) << d.start_output();
        EXPECT_TRUE(exited_with(d, 1));
        const std::string out = qvtest::slurp(kOut);
        const std::regex report(
            std::string("Cannot start resource manager Zyb\\.AuditRM due to exception [A-Za-z]+, "
                        "see trace fileerror code = -?[0-9]+\n") +
            (c.message ? "  Message=[^\n]+\n" : ""));
        EXPECT_TRUE(std::regex_search(out, report)) << out;
        EXPECT_NE(std::string::npos, out.find(c.report)) << out;
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
            holder_ = -1;
        }
    }
}

}  // namespace
