// auditbench: records per second that logkeepd adds through the client
// library, the hub and the daemon (1 and 4 clients, templates of 3 and 10
// fields, record files of 1 MB, 100 MB and 1 GB), beside the same record
// bytes appended with write + fdatasync (the durable-append limit) and as
// SQLite WAL inserts with synchronous=FULL, one transaction per record (the
// peer); the daemon flushing the pages a record wrote against flushing the
// whole mapping; GetRecords over 10^5 and 10^6 records, selective and not;
// the start (the check of the file) against its size.  The ratios come
// last.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/auditbench [--dir DIR] [records]
// The sandbox's /var/qv is a tmpfs, where a flush costs nothing: --dir binds
// a directory of a real file system (made and emptied by the program) over
// the daemon's run directory, which the peers' files share.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "AuditLog.h"
#include "audit_bench_util.h"
#include "audit_client.h"
#include "rmf/RMErrors.h"

namespace {

using namespace audittest;
using namespace auditbench;

// A template of n fields: a text, then numbers.
std::vector<uint32_t> fieldTypes(unsigned n) {
    std::vector<uint32_t> t = {auditfix::kString};
    for (unsigned j = 1; j < n; ++j) t.push_back(j % 2 ? auditfix::kUint32 : auditfix::kInt64);
    return t;
}

auditfix::Record recordOf(unsigned fields, int64_t time, int64_t sequence, size_t text) {
    auditfix::Record r;
    r.time = time;
    r.sequence = sequence;
    r.templateId = fields;
    const std::vector<uint32_t> t = fieldTypes(fields);
    r.fields.push_back(auditfix::text(std::string(text, 'r')));
    for (unsigned j = 1; j < fields; ++j) r.fields.push_back(auditfix::number(t[j], j));
    return r;
}

// The record file with `count` records of template 3 (texts of `text`
// bytes), and the log and both templates in the registry; logkeepd is
// started by the next command.
void prefill(size_t count, size_t text) {
    std::vector<auditfix::Record> records;
    records.reserve(count);
    const int64_t t0 = Now() - int64_t(count);
    for (size_t i = 0; i < count; ++i)
        records.push_back(recordOf(3, t0 + int64_t(i), int64_t(i) + 1, text));
    auditreg::Template three{"TEST", 3, {}, 1, "%1$s", 1};
    auditreg::Template ten{"TEST", 10, {}, 1, "%1$s", 1};
    for (auditreg::Template* t : {&three, &ten}) {
        const std::vector<uint32_t> types = fieldTypes(t->id);
        for (size_t j = 0; j < types.size(); ++j)
            t->fields.push_back({"F" + std::to_string(j), types[j]});
    }
    auditreg::store({{"TEST", 0, "test.cat", 1, 1, 0, 0}}, {three, ten});
    write_bytes(kLog, auditfix::write(records, int64_t(count)).bytes);
    // On disk before anything is timed: a flush queued behind the prefill's
    // writes would count them.
    const int fd = open(kLog.c_str(), O_RDONLY);
    if (fd < 0 || fsync(fd) != 0) fail("prefill flush");
    close(fd);
}

// One AddRecord's input for a template of `fields` fields.
qv_structured_data_t* addInput(Store& st, unsigned fields, int i) {
    std::vector<std::pair<qv_data_type_t, qv_value_t>> e = {
        {QV_INT64, Store::i64(Now())},
        {QV_UINT32, Store::u32(0)},
        {QV_UINT32, Store::u32(fields)},
        {QV_UINT32, Store::u32(0)},
        {QV_CHAR_PTR, st.text(std::string(64, 'r'))}};
    for (unsigned j = 1; j < fields; ++j)
        e.push_back(j % 2 ? std::pair{QV_UINT32, Store::u32(uint32_t(i))}
                          : std::pair{QV_INT64, Store::i64(i)});
    return st.sd(e);
}

// Records per second of `clients` clients adding `each` records.
double hubRate(unsigned clients, unsigned fields, int each) {
    const auto t0 = Clock::now();
    std::vector<std::future<int>> all;
    for (unsigned c = 0; c < clients; ++c)
        all.push_back(std::async(std::launch::async, [&] {
            Session s;
            Store st;
            const qv_resource_handle_t h = LogHandle(s, "TEST");
            int failed = 0;
            for (int i = 0; i < each; ++i)
                if (Action(s, h, "AddRecord", addInput(st, fields, i)).error != 0) ++failed;
            return failed;
        }));
    for (auto& f : all)
        if (f.get() != 0) fail("AddRecord refused");
    return clients * each / seconds(t0);
}

// The bytes a record of `fields` fields takes in the file.
std::vector<uint8_t> recordBytes(unsigned fields) {
    const auditfix::Written w = auditfix::write({recordOf(fields, 1, 1, 64)}, 1);
    const uint32_t at = w.records.at(0);
    return std::vector<uint8_t>(w.bytes.begin() + at,
                                w.bytes.begin() + at + 20 + auditfix::get32(w.bytes, at + 12));
}

double appendRate(const std::vector<uint8_t>& rec, int count) {
    const std::string path = kRun + "/append.peer";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0) fail("append file");
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i)
        if (write(fd, rec.data(), rec.size()) != ssize_t(rec.size()) || fdatasync(fd) != 0)
            fail("append");
    const double rate = count / seconds(t0);
    close(fd);
    unlink(path.c_str());
    return rate;
}

// SQLite in WAL mode with synchronous=FULL, one transaction per record.
class SqlitePeer {
  public:
    SqlitePeer() {
        unlink(kPath.c_str());
        if (sqlite3_open(kPath.c_str(), &itsDb) != SQLITE_OK) fail("sqlite open");
        sqlite3_exec(itsDb,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE r(seq INTEGER PRIMARY KEY, time INTEGER, data BLOB)",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(itsDb, "INSERT INTO r(time, data) VALUES(?, ?)", -1, &itsIns, nullptr);
    }
    ~SqlitePeer() {
        sqlite3_finalize(itsIns);
        sqlite3_close(itsDb);
        for (const char* s : {"", "-wal", "-shm"}) unlink((kPath + s).c_str());
    }
    // The seconds `count` inserts take.
    double insert(const std::vector<uint8_t>& rec, int count) {
        const auto t0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            sqlite3_exec(itsDb, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_bind_int64(itsIns, 1, Now());
            sqlite3_bind_blob(itsIns, 2, rec.data(), int(rec.size()), SQLITE_STATIC);
            if (sqlite3_step(itsIns) != SQLITE_DONE) fail("sqlite insert");
            sqlite3_reset(itsIns);
            sqlite3_exec(itsDb, "COMMIT", nullptr, nullptr, nullptr);
        }
        return seconds(t0);
    }

  private:
    const std::string kPath = kRun + "/peer.sqlite";
    sqlite3* itsDb = nullptr;
    sqlite3_stmt* itsIns = nullptr;
};

double sqliteRate(const std::vector<uint8_t>& rec, int count) {
    SqlitePeer peer;
    return count / peer.insert(rec, count);
}

// The hub stopped (logkeepd with it), the run directory emptied.
void stopAll(std::unique_ptr<Daemon>& hub) {
    hub.reset();
    if (!stopped("qvrmc") || !inoperative("logkeepd")) fail("stop");
    for (const auto& e : fs::directory_iterator(kRun)) fs::remove_all(e.path());
    fs::remove_all("/var/qv/IW/registry/local_tree");
    fs::create_directories("/var/qv/IW/registry/local_tree");
}

// logkeepd's flush: "whole" or the pages a change wrote.
void flushMode(const std::string& mode) {
    const std::string out = sh(bin("subsyschange") + " -s logkeepd -a " +
                               logkeepdProgram(mode.empty() ? "" : "LOGKEEPD_FLUSH=" + mode));
    (void)out;
}

// The hub started; the seconds until logkeepd answers its first GetRecords.
double startAndTime(std::unique_ptr<Daemon>& hub) {
    hub = startHub();
    if (hub == nullptr) fail("hub");
    Session s;
    Store st;
    const auto t0 = Clock::now();
    const qv_resource_handle_t h = LogHandle(s, "TEST");
    if (Action(s, h, "GetRecords",
               st.sd({{QV_CHAR_PTR, st.text("SequenceNumber < 0")}, {QV_UINT32, Store::u32(0)}}))
            .error != 0)
        fail("first GetRecords");
    return seconds(t0);
}

double getSeconds(const std::string& match, size_t* answered) {
    Session s;
    Store st;
    const qv_resource_handle_t h = LogHandle(s, "TEST");
    const auto t0 = Clock::now();
    const Reply r = Action(s, h, "GetRecords",
                           st.sd({{QV_CHAR_PTR, st.text(match)}, {QV_UINT32, Store::u32(0)}}));
    if (r.error != 0) fail("GetRecords: " + r.message);
    *answered = r.data.size();
    return seconds(t0);
}

// An action's answers counted, in the daemon's own process.
struct Counted : telk_rmf::RMActionResponse {
    size_t errors = 0, answered = 0;
    int actionResponse(int, qv_structured_data_t*) override {
        ++answered;
        return 0;
    }
    int actionErrorResponse(int, cu_error_t*) override { return int(++errors); }
    int sendResponse() override { return 0; }
    int responseComplete() override { return 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

// The classes built as main builds them, the record file prepared; then
// AddRecord called in process, without the client library and the hub.
class InProcessLog {
  public:
    explicit InProcessLog(bool whole) : itsRmcp(rmshell::kLogkeepdTable, kFactories) {
        auto* logs = new logkeepd::AuditLogRccp("Zyb.AuditLog", RM_OBJECT_BASIC, &itsRmcp);
        new logkeepd::AuditLogTemplateRccp("Zyb.AuditLogTemplate", RM_OBJECT_BASIC, &itsRmcp);
        logs->prepareFile();
        logs->setWholeFlush(whole);
        itsLog = logs->findSubsystem("TEST");
        if (itsLog == nullptr) fail("in process: no log");
    }
    // The seconds `count` adds take, spread over `clients` threads (as the
    // daemon's dispatch threads are).
    double add(unsigned fields, int count, unsigned clients) {
        std::vector<Counted> answers(clients);
        const int each = count / int(clients);
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (unsigned c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                Store st;
                for (int i = 0; i < each; ++i)
                    itsLog->invokeAction(&answers[c], 2, addInput(st, fields, i));
            });
        for (auto& t : threads) t.join();
        const double took = seconds(t0);
        for (const Counted& a : answers)
            if (a.errors != 0) fail("in process: AddRecord refused");
        return took;
    }

    // The seconds one GetRecords of every record takes in process (answers
    // counted, not kept), and the records answered.
    double getAll(size_t* answered) {
        Counted answers;
        Store st;
        const auto t0 = Clock::now();
        itsLog->invokeAction(&answers, 0,
                             st.sd({{QV_CHAR_PTR, st.text("")}, {QV_UINT32, Store::u32(0)}}));
        const double took = seconds(t0);
        if (answers.errors != 0) fail("in process: GetRecords refused");
        *answered = answers.answered;
        return took;
    }

  private:
    static constexpr rmshell::ClassFactory kFactories[] = {logkeepd::initAuditLog,
                                                           logkeepd::initAuditLogTemplate};
    rmshell::ShellRmcp itsRmcp;
    logkeepd::AuditLogRcp* itsLog = nullptr;
};

// The seconds a sequential read of the record file takes (the same bytes
// GetRecords walks, from the page cache as the daemon's mapping has them).
double readSeconds() {
    const int fd = open(kLog.c_str(), O_RDONLY);
    if (fd < 0) fail("read peer: open");
    std::vector<char> buffer(1 << 20);
    uint64_t sum = 0;
    const auto t0 = Clock::now();
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;)
        for (ssize_t i = 0; i < n; i += 64) sum += uint8_t(buffer[size_t(i)]);
    const double took = seconds(t0);
    close(fd);
    if (sum == 0) fail("read peer: nothing read");
    return took;
}

double inProcessRate(unsigned fields, int count, bool whole, unsigned clients = 1) {
    InProcessLog log(whole);
    return count / log.add(fields, count, clients);
}

// One client, four clients and the SQLite peer in turns of `slice` records
// each, `turns` times, on one file: a shared disk's flush time drifts by
// several times within a minute, and the turns give each the same drift.
// Records per second of each.
struct Interleaved {
    double one, four, lite;
};
Interleaved interleavedRates(unsigned fields, int turns, int slice) {
    const std::vector<uint8_t> rec = recordBytes(fields);
    InProcessLog log(false);
    SqlitePeer peer;
    double one = 0, four = 0, lite = 0;
    for (int t = 0; t < turns; ++t) {
        one += log.add(fields, slice, 1);
        lite += peer.insert(rec, slice);
        four += log.add(fields, slice, 4);
    }
    const double n = double(turns) * slice;
    return {n / one, n / four, n / lite};
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setlocale(LC_ALL, "C.UTF-8");  // the manager API of the in-process part asks for UTF-8
    int each = 500;
    std::string dir, only;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (std::string(argv[i]) == "--only" && i + 1 < argc)
            only = argv[++i];
        else
            each = std::atoi(argv[i]);
    }
    if (each <= 0 || (only != "" && only != "in-process" && only != "hub" && only != "get" &&
                      only != "get-in-process"))
        fail("usage: auditbench [--dir DIR] [--only in-process|hub|get|get-in-process] [records]");
    auto part = [&](const char* name) { return only.empty() || only == name; };
    pid_t master = -1;
    const std::string why = setUpHubNode(master);
    if (!why.empty()) fail(why);
    freshHubNode();
    if (!dir.empty()) {
        fs::create_directories(dir);
        if (mount(dir.c_str(), kRun.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind " + dir);
    }
    std::vector<std::string> ratios;
    std::unique_ptr<Daemon> hub;

    const struct {
        const char* name;
        size_t records, text;
    } sizes[] = {{"1 MB", 8000, 64}, {"100 MB", 800000, 64}, {"1 GB", 1000000, 1000}};
    // In process, without the client library and the hub.
    if (part("in-process"))
        std::printf("AddRecord in process (%d records), records/s:\n", each * 4);
    for (const auto& z : {sizes[0], sizes[2]}) {
        if (!part("in-process")) break;
        for (unsigned fields : {3u, 10u}) {
            const std::vector<uint8_t> rec = recordBytes(fields);
            double rate[3];  // page-range flush, whole mapping, page-range with 4 clients
            for (int run : {0, 1, 2}) {
                prefill(z.records, z.text);
                try {
                    rate[run] = inProcessRate(fields, each * 4, run == 1, run == 2 ? 4 : 1);
                } catch (std::exception& e) {
                    cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
                    char* text = nullptr;
                    cu_get_errmsg_1(err, &text);
                    fail(std::string("in process: ") + (text != nullptr ? text : "?"));
                }
                for (const auto& e : fs::directory_iterator(kRun)) fs::remove_all(e.path());
                fs::remove_all("/var/qv/IW/registry/local_tree");
                fs::create_directories("/var/qv/IW/registry/local_tree");
            }
            const double append = appendRate(rec, each * 4);
            const double lite = sqliteRate(rec, each * 4);
            std::printf(
                "  %-7s %2u fields: page-range flush %9.0f   whole-mapping flush %9.0f   "
                "4 clients %9.0f   write+fdatasync %9.0f   sqlite %9.0f\n",
                z.name, fields, rate[0], rate[1], rate[2], append, lite);
            char line[240];
            std::snprintf(line, sizeof line,
                          "in process, %s, %u fields: logkeepd/sqlite %.2f, logkeepd/append %.2f, "
                          "page-range/whole-mapping flush %.2f, 4 clients/1 client %.2f",
                          z.name, fields, rate[0] / lite, rate[0] / append, rate[0] / rate[1],
                          rate[2] / rate[0]);
            ratios.push_back(line);
            prefill(z.records, z.text);
            const Interleaved in = interleavedRates(fields, 10, each / 2 / 4 * 4);
            for (const auto& e : fs::directory_iterator(kRun)) fs::remove_all(e.path());
            fs::remove_all("/var/qv/IW/registry/local_tree");
            fs::create_directories("/var/qv/IW/registry/local_tree");
            std::printf(
                "  %-7s %2u fields, in turns: 1 client %9.0f   4 clients %9.0f   sqlite %9.0f\n",
                z.name, fields, in.one, in.four, in.lite);
            std::snprintf(line, sizeof line,
                          "in process in turns, %s, %u fields: logkeepd/sqlite %.2f, "
                          "4 clients/1 client %.2f",
                          z.name, fields, in.one / in.lite, in.four / in.one);
            ratios.push_back(line);
        }
    }

    // Adds through the hub at three file sizes, beside the peers.
    if (part("hub"))
        std::printf("AddRecord through the hub (%d records per client), records/s:\n", each);
    for (const auto& z : sizes) {
        if (!part("hub")) break;
        prefill(z.records, z.text);
        const double start = startAndTime(hub);
        std::printf("  file of %s: start (check of %zu records) %.2f s\n", z.name, z.records,
                    start);
        for (unsigned fields : {3u, 10u}) {
            const std::vector<uint8_t> rec = recordBytes(fields);
            const double append = appendRate(rec, each * 2);
            const double lite = sqliteRate(rec, each * 2);
            for (unsigned clients : {1u, 4u}) {
                const double rate = hubRate(clients, fields, each);
                std::printf(
                    "  %-7s %2u fields %u client%s %9.0f   write+fdatasync %9.0f   sqlite %9.0f\n",
                    z.name, fields, clients, clients > 1 ? "s" : " ", rate, append, lite);
                char line[200];
                std::snprintf(
                    line, sizeof line,
                    "%s, %u fields, %u client%s: logkeepd/sqlite %.2f, logkeepd/append %.2f",
                    z.name, fields, clients, clients > 1 ? "s" : "", rate / lite, rate / append);
                ratios.push_back(line);
            }
        }
        // The same adds flushing the whole mapping.
        if (z.records >= 800000) {
            stopAll(hub);
            flushMode("whole");
            prefill(z.records, z.text);
            startAndTime(hub);
            const double whole = hubRate(1, 3, each);
            stopAll(hub);
            flushMode("");
            prefill(z.records, z.text);
            startAndTime(hub);
            const double pages = hubRate(1, 3, each);
            std::printf(
                "  %-7s  3 fields 1 client : page-range flush %9.0f   whole-mapping flush %9.0f\n",
                z.name, pages, whole);
            char line[200];
            std::snprintf(line, sizeof line, "%s: page-range/whole-mapping flush %.2f", z.name,
                          pages / whole);
            ratios.push_back(line);
        }
        stopAll(hub);
    }

    // GetRecords over 10^5 and 10^6 records.
    if (part("get")) std::printf("GetRecords (IncludeDetail 0), seconds:\n");
    for (size_t count : {size_t(100000), size_t(1000000)}) {
        if (!part("get")) break;
        prefill(count, 16);
        startAndTime(hub);
        size_t n = 0;
        const double selective = getSeconds("SequenceNumber == 5", &n);
        const double all = getSeconds("", &n);
        readSeconds();  // the file in the page cache, as the daemon has it
        // Both in-process figures are a few milliseconds: the median of five.
        const double read = median(5, [] { return readSeconds(); });
        std::printf(
            "  %zu records: selective (1 answered) %.3f s, all (%zu answered) %.3f s, "
            "the file read sequentially %.4f s\n",
            count, selective, n, all, read);
        stopAll(hub);
        size_t m = 0;
        double inProcess = 0;
        prefill(count, 16);
        {
            InProcessLog log(false);
            inProcess = median(5, [&] { return log.getAll(&m); });
        }
        stopAll(hub);
        std::printf("  %zu records in process: all (%zu answered) %.4f s\n", count, m, inProcess);
        char line[200];
        std::snprintf(line, sizeof line,
                      "GetRecords of %zu records / the file read sequentially: through the hub "
                      "%.1f, in process %.2f",
                      count, all / read, inProcess / read);
        ratios.push_back(line);
    }
    // The in-process request alone over 10^5 records, `each` times (for a
    // profiler: no hub, no prefill inside the loop).
    if (only == "get-in-process") {
        prefill(100000, 16);
        readSeconds();
        InProcessLog log(false);
        std::vector<double> took;
        size_t m = 0;
        for (int i = 0; i < each; ++i) took.push_back(log.getAll(&m));
        std::sort(took.begin(), took.end());
        const double read = median(5, [] { return readSeconds(); });
        std::printf(
            "  100000 records in process, %d requests (%zu answered): median %.5f s "
            "(%.5f-%.5f), the file read sequentially %.5f s, ratio %.2f\n",
            each, m, took[took.size() / 2], took.front(), took.back(), read,
            took[took.size() / 2] / read);
    }
    qvtest::stop_controller(master);
    if (!dir.empty()) umount(kRun.c_str());
    std::printf("ratios:\n");
    for (const std::string& r : ratios) std::printf("  %s\n", r.c_str());
    return 0;
}
