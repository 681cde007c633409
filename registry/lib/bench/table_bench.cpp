// Operations per second of registry tables next to SQLite in WAL mode
// (synchronous FULL and NORMAL), on tables of 1k, 10k and 100k rows, with
// the bytes each operation makes the process write (/proc/self/io).
//
//   regengine_bench [directory] [operations per measurement] [largest size]
//
// Every write is durable on its own: one write bracket (regengine) or one
// transaction (SQLite) per operation, except "insert x100", which puts 100
// inserts into one bracket or transaction and counts them as 100 operations.
// "select by handle" and "delete by handle" run on a second table keyed by
// a resource handle (SQLite: a 20-byte blob key), as a resource table is.
// The last lines give each rate as a ratio to SQLite WAL FULL's (above 1:
// the registry is faster).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "regengine/SRLock.h"
#include "regengine/sr_codes.h"
#include "regengine/sr_table_dat.h"

namespace {

// Reads "name: value" pairs; the extraction by whitespace keeps the colon in the key, which is why
// the comparison includes it. If the file can't be opened or lacks the key, the result is 0, so
// both readings of a measurement agree and its bytes per operation come out as 0.
unsigned long long WrittenBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    unsigned long long value;
    while (io >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

// Both figures are per operation, not per call of the measured function, so a batch of 100 inserts
// can be set beside single inserts.
struct Figure {
    double perSecond;
    double bytesPerOp;
};

// Runs `op` for i in [0, n) and counts `weight` operations per call.
Figure Measure(unsigned n, unsigned weight, const std::function<void(unsigned)>& op) {
    ::sync();
    // The sync above writes out what set-up and earlier measurements left dirty, so that this work
    // does not fall into the timed stretch. The counter is read before the clock starts, and after
    // the loop the clock is read first, so neither pass over /proc is timed.
    const unsigned long long before = WrittenBytes();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < n; ++i) op(i);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With the default n of 100, "insert x100" makes 11 calls of weight 100, so ops is 1100. Both
    // figures divide by ops, so n and weight must be above 0.
    const double ops = double(n) * weight;
    return {ops / seconds, double(WrittenBytes() - before) / ops};
}

// Ends the whole run, so callers need no error path after it. std::exit does not unwind the stack:
// destructors of main's local objects don't run, and main's removal of the temporary directory is
// not reached.
void Fail(const char* what, int rc) {
    std::fprintf(stderr, "regengine_bench: %s failed (%d)\n", what, rc);
    std::exit(1);
}

// Pads the number to eight digits, so the text order of keys equals their numeric order up to
// 99,999,999: Key("k", 7) is "k00000007". The one-letter prefixes keep the loaded rows (k), the
// single inserts (n) and the batched inserts (m) from colliding in the primary key.
std::string Key(const char* prefix, unsigned i) {
    char b[24];
    std::snprintf(b, sizeof b, "%s%08u", prefix, i);
    return b;
}

// Deletions of 1% of the rows each, a third of the table in all.
constexpr unsigned kDeleteSteps = 33;

// Both engines store this same text in each three-column row. It has static lifetime, which the
// SQLITE_STATIC binding in Sqlite::insert relies on.
const char kNote[] = "a note of some forty bytes, like a label";

// The handle of row i of the tables keyed by a resource handle (class 5 on
// node 1; the rows' order is i's), and the same as a selection's literal.
qv_resource_handle_t HandleOf(unsigned i) {
    qv_resource_handle_t h{};
    h.header_halves[0] = 5;
    h.header_halves[1] = 1;
    h.id = qv_resource_id_t{i, 0x5eed, 0, 7};
    return h;
}
std::string HandleIs(unsigned i) {
    // Taking the fields from HandleOf keeps the literal in step with the stored key. For i = 5 the
    // text is ResourceHandle == "0x0005 0x0001 0x00000005 0x00005eed 0x00000000 0x00000007", 77
    // characters and a terminator, which fits the 96 bytes.
    const qv_resource_handle_t h = HandleOf(i);
    char b[96];
    std::snprintf(b, sizeof b, "ResourceHandle == \"0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x\"",
                  h.header_halves[0], h.header_halves[1], h.id.id1, h.id.id2, h.id.id3, h.id.id4);
    return b;
}

// ---- regengine ----------------------------------------------------------------------

// `byHandle`: the table is keyed by a ResourceHandle column (and has a Value
// column), as a resource table is.
class Registry {
  public:
    // Creates the columns in one bracket, then loads the rows in further ones, since rows can be
    // added only once their columns exist. The lock file and the table share the base path, so
    // each Registry needs a base of its own.
    Registry(const std::string& base, unsigned rows, bool byHandle = false)
        : lock_(::strdup((base + ".lock").c_str()), false),
          table_(SRString("Bench"), SR_PERSISTENT, SRString(base.c_str()), nullptr, nullptr, 0) {
        if (byHandle) {
            write([&] {
                sr_column_struct_t cols[2] = {};
                cols[0] = {const_cast<char*>("ResourceHandle"),
                           QV_RSRC_HANDLE_PTR,
                           SR_PRIMARY_KEY,
                           {},
                           nullptr,
                           0};
                cols[1] = {const_cast<char*>("Value"), QV_INT32, SR_STANDARD, {}, nullptr, 0};
                return table_.addColumns(cols, 2, 1);
            });
            insertHandles(0, rows);
            return;
        }
        // The same three columns as SQLite's table t, with the name as the primary key in both.
        write([&] {
            sr_column_struct_t cols[3] = {};
            cols[0] = {const_cast<char*>("Name"), QV_CHAR_PTR, SR_PRIMARY_KEY, {}, nullptr, 0};
            cols[1] = {const_cast<char*>("Value"), QV_INT32, SR_STANDARD, {}, nullptr, 0};
            cols[2] = {const_cast<char*>("Note"), QV_CHAR_PTR, SR_STANDARD, {}, nullptr, 0};
            return table_.addColumns(cols, 3, 1);
        });
        // One bracket per 1,000 rows keeps the load short: 100,000 rows take 100 synchronize calls
        // instead of 100,000. The inner test on rows cuts the last batch short when rows is no
        // multiple of 1,000.
        for (unsigned from = 0; from < rows; from += 1000)
            write([&] {
                // A loaded row's value is its number, so a condition such as Value > 990 picks a
                // known share of the table.
                for (unsigned i = from; i < from + 1000 && i < rows; ++i)
                    if (int rc = insert(Key("k", i), int(i))) return rc;
                return 0;
            });
    }

    // One durable write bracket under the table's write lock.
    void write(const std::function<int()>& work) {
        // The order is the bracket: lock, checkpoint, change, synchronize, unlock. The lock is
        // given up only after synchronize has succeeded, and a non-zero code up to that point ends
        // the program.
        if (int rc = lock_.lockWrite()) Fail("lockWrite", rc);
        if (int rc = table_.checkpoint(1, 0)) Fail("checkpoint", rc);
        int rc = work();
        if (rc) Fail("write", rc);
        if ((rc = table_.synchronize())) Fail("synchronize", rc);
        lock_.unlockWrite();
    }

    // As the table objects read: without the file lock while the latch
    // allows it, else under it.
    void read(const std::function<int()>& work) {
        // Work runs exactly once. A negative token means the latch refused: work is skipped, rc
        // stays 0 and control falls through to the file lock below. With a token, the latch and
        // then the in-process lock are released before the result is looked at.
        if (lock_.lockReadInProcess() == 0) {
            const int token = table_.enterLatchedRead();
            int rc = token >= 0 ? work() : 0;
            if (token >= 0) table_.leaveLatchedRead(token);
            lock_.unlockReadInProcess();
            if (rc) Fail("read", rc);
            if (token >= 0) return;
        }
        if (int rc = lock_.lockRead()) Fail("lockRead", rc);
        // On this path the maps have to be obtained after the file lock is taken and before work
        // reads the table.
        if (int rc = table_.obtainCurrentMaps()) Fail("obtainCurrentMaps", rc);
        if (int rc = work()) Fail("read", rc);
        lock_.unlockRead();
    }

    // Must run inside write(), as it opens no bracket itself. names and values are parallel
    // arrays, so entry i of one belongs to entry i of the other. The returned code goes back
    // through the lambda to write(), which stops the run on a failure.
    int insert(const std::string& name, int value) {
        qv_value_t n{}, v{}, x{};
        n.ptr_char = const_cast<char*>(name.c_str());
        v.val_int32 = value;
        x.ptr_char = const_cast<char*>(kNote);
        char* names[] = {const_cast<char*>("Name"), const_cast<char*>("Value"),
                         const_cast<char*>("Note")};
        qv_value_t* values[] = {&n, &v, &x};
        return table_.addRow(names, values, 3, 0, 0);
    }

    // The key is matched against the primary key column, Name, and one field of that row is
    // changed. Like insert, it needs the bracket of write().
    int set(const std::string& name, int value) {
        qv_value_t key{}, v{};
        key.ptr_char = const_cast<char*>(name.c_str());
        v.val_int32 = value;
        return table_.setFieldByKey(key, SRString("Value"), &v, 0, 0);
    }

    // The value fetched is not passed on; the caller gets just the code, which read() checks.
    int get(const std::string& name) {
        qv_value_t key{}, out{};
        key.ptr_char = const_cast<char*>(name.c_str());
        return table_.getFieldByKey(key, SRString("Value"), &out);
    }

    // The result table belongs to the caller of SRTableDat::select, so it is deleted here on
    // success and failure alike; deleting the initial null does nothing. rows is changed only on
    // success.
    int select(int above, unsigned& rows) {
        char text[48];
        std::snprintf(text, sizeof text, "Value > %d", above);
        SRTableDat* result = nullptr;
        int rc = table_.select(nullptr, 0, result, text);
        if (rc == 0) rows = result->getNumberOfRows();
        delete result;
        return rc;
    }

    // The name is put between quotes without escaping, which suits the letters and digits that Key
    // produces. SR_NO_ROWS is passed on here, unlike in removeBelow, so write() would end the run
    // on it.
    int remove(const std::string& name) {
        std::string text = "Name == \"" + name + "\"";
        return table_.deleteRows(text.c_str());
    }

    // A step that matches no row counts as done, just as a SQLite DELETE that matches nothing
    // does, so SR_NO_ROWS becomes 0.
    int removeBelow(int value) {
        char text[48];
        std::snprintf(text, sizeof text, "Value < %d", value);
        int rc = table_.deleteRows(text);
        return rc == SR_NO_ROWS ? 0 : rc;
    }

    int selectKey(const std::string& name) { return selectOne("Name == \"" + name + "\""); }

    // Rows [from, to) of a table keyed by handle, a bracket for each 1,000.
    void insertHandles(unsigned from, unsigned to) {
        // Opens its own brackets, so it is to be called outside write(). from need not be a
        // multiple of 1,000: the range 1000 to 1100 takes a single bracket of 100 rows, and an
        // empty range takes none.
        for (unsigned at = from; at < to; at += 1000)
            write([&] {
                for (unsigned i = at; i < at + 1000 && i < to; ++i) {
                    // The key value holds a pointer to this local handle, so the handle has to
                    // live until addRow returns.
                    qv_resource_handle_t h = HandleOf(i);
                    qv_value_t k{}, v{};
                    k.ptr_rsrc_handle = &h;
                    v.val_int32 = int(i);
                    char* names[] = {const_cast<char*>("ResourceHandle"),
                                     const_cast<char*>("Value")};
                    qv_value_t* values[] = {&k, &v};
                    if (int rc = table_.addRow(names, values, 2, 0, 0)) return rc;
                }
                return 0;
            });
    }
    int selectHandle(unsigned i) { return selectOne(HandleIs(i)); }
    // Needs the bracket of write(), as remove does.
    int removeHandle(unsigned i) { return table_.deleteRows(HandleIs(i).c_str()); }

  private:
    // Checks the lookup as well as timing it: any count other than one row becomes -1, on which
    // read() ends the run. result is dereferenced only after a code of 0.
    int selectOne(const std::string& text) {
        SRTableDat* result = nullptr;
        int rc = table_.select(nullptr, 0, result, text.c_str());
        if (rc == 0 && result->getNumberOfRows() != 1) rc = -1;
        delete result;
        return rc;
    }

    // Declared before table_, so the lock is constructed first and destroyed last.
    SRRWLock lock_;
    SRTableDat table_;
};

// ---- SQLite ---------------------------------------------------------------------------

class Sqlite {
  public:
    // The statements for each table are prepared after its CREATE TABLE, because SQLite resolves
    // table names while preparing. The journal and synchronous modes are set before any data is
    // written, so the load runs under them too.
    Sqlite(const std::string& file, const char* synchronous, unsigned rows) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) Fail("sqlite3_open", 0);
        exec("PRAGMA journal_mode=WAL");
        exec((std::string("PRAGMA synchronous=") + synchronous).c_str());
        // The text primary key gives SQLite a separate index on name, which the key lookups use.
        // value has no index, so conditions on it scan the table.
        exec("CREATE TABLE t(name TEXT PRIMARY KEY, value INTEGER, note TEXT)");
        prepare(insert_, "INSERT INTO t VALUES(?, ?, ?)");
        prepare(set_, "UPDATE t SET value = ? WHERE name = ?");
        prepare(get_, "SELECT value FROM t WHERE name = ?");
        prepare(select_, "SELECT name, value, note FROM t WHERE value > ?");
        prepare(remove_, "DELETE FROM t WHERE name = ?");
        prepare(removeBelow_, "DELETE FROM t WHERE value < ?");
        prepare(selectKey_, "SELECT name, value, note FROM t WHERE name = ?");
        // Transactions of 1,000 rows, matching the registry's load. Outside BEGIN and COMMIT each
        // statement would commit on its own.
        for (unsigned from = 0; from < rows; from += 1000) {
            exec("BEGIN");
            for (unsigned i = from; i < from + 1000 && i < rows; ++i) insert(Key("k", i), int(i));
            exec("COMMIT");
        }
        // The same keyed by a handle's 20 bytes.
        exec("CREATE TABLE h(handle BLOB PRIMARY KEY, value INTEGER)");
        prepare(insertHandle_, "INSERT INTO h VALUES(?, ?)");
        prepare(selectHandle_, "SELECT handle, value FROM h WHERE handle = ?");
        prepare(removeHandle_, "DELETE FROM h WHERE handle = ?");
        insertHandles(0, rows);
    }
    void insertHandles(unsigned from, unsigned to) {
        for (unsigned at = from; at < to; at += 1000) {
            // One transaction per 1,000 rows here too, so this must not be called inside an open
            // transaction: SQLite does not nest BEGIN.
            exec("BEGIN");
            for (unsigned i = at; i < at + 1000 && i < to; ++i) {
                bindHandle(insertHandle_, i);
                sqlite3_bind_int(insertHandle_, 2, int(i));
                step(insertHandle_);
            }
            exec("COMMIT");
        }
    }
    void selectHandle(unsigned i) {
        bindHandle(selectHandle_, i);
        step(selectHandle_);
    }
    void removeHandle(unsigned i) {
        bindHandle(removeHandle_, i);
        step(removeHandle_);
    }
    ~Sqlite() {
        // All statements have to be finalized before the connection is closed; sqlite3_close
        // refuses with SQLITE_BUSY while one is left. A new prepared statement therefore belongs
        // in this list as well.
        for (sqlite3_stmt* s : {insert_, set_, get_, select_, remove_, selectKey_, removeBelow_,
                                insertHandle_, selectHandle_, removeHandle_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            std::fprintf(stderr, "regengine_bench: %s: %s\n", sql, error ? error : "");
            std::exit(1);
        }
    }

    void insert(const std::string& name, int value) {
        // SQLITE_TRANSIENT makes SQLite copy the text. Resetting a statement keeps its bindings,
        // so a plain pointer into the caller's temporary string would dangle after the call.
        sqlite3_bind_text(insert_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert_, 2, value);
        sqlite3_bind_text(insert_, 3, kNote, -1, SQLITE_STATIC);
        step(insert_);
    }
    void set(const std::string& name, int value) {
        // Parameters are numbered by their place in the SQL, and the UPDATE names the value before
        // the key, so the value is 1 and the name 2.
        sqlite3_bind_int(set_, 1, value);
        sqlite3_bind_text(set_, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        step(set_);
    }
    void get(const std::string& name) {
        sqlite3_bind_text(get_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        step(get_);
    }
    unsigned select(int above) {
        sqlite3_bind_int(select_, 1, above);
        unsigned rows = 0;
        size_t bytes = 0;
        // The rows' values are read, as a registry selection copies them.
        while (sqlite3_step(select_) == SQLITE_ROW) {
            // The text pointer is good only until the next step on this statement, so it is used
            // at once. Adding up the lengths and values gives the reads a result that the check
            // after the loop needs; names are never empty, so any row makes the sum positive.
            bytes += std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(select_, 0)));
            bytes += unsigned(sqlite3_column_int(select_, 1));
            bytes += std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(select_, 2)));
            ++rows;
        }
        if (bytes == 0 && rows > 0) Fail("sqlite select", 0);
        // The loop has its own reset because it does not go through step(). The reset ends the
        // read and lets the statement be bound again.
        sqlite3_reset(select_);
        return rows;
    }
    void remove(const std::string& name) {
        sqlite3_bind_text(remove_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        step(remove_);
    }
    void removeBelow(int value) {
        sqlite3_bind_int(removeBelow_, 1, value);
        step(removeBelow_);
    }
    void selectKey(const std::string& name) {
        sqlite3_bind_text(selectKey_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        step(selectKey_);
    }

  private:
    // Takes the member by reference to fill it in. On failure the SQL text itself is what Fail
    // reports.
    void prepare(sqlite3_stmt*& s, const char* sql) {
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) Fail(sql, 0);
    }
    // Runs a statement up to its first row or its end. SQLITE_DONE is the outcome of a write or of
    // a lookup that finds nothing, SQLITE_ROW that of a lookup with a match. The reset is needed
    // before the next bind, which SQLite rejects on a statement still in progress.
    void step(sqlite3_stmt* s) {
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) Fail("sqlite3_step", rc);
        sqlite3_reset(s);
    }
    void bindHandle(sqlite3_stmt* s, unsigned i) {
        // The handle is local, so SQLite has to copy its bytes, hence SQLITE_TRANSIENT. They go in
        // as they lie in memory, and inserts, lookups and deletions all bind through here, so
        // their keys compare equal.
        const qv_resource_handle_t h = HandleOf(i);
        sqlite3_bind_blob(s, 1, &h, sizeof h, SQLITE_TRANSIENT);
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr, *set_ = nullptr, *get_ = nullptr, *select_ = nullptr,
                 *remove_ = nullptr, *selectKey_ = nullptr, *removeBelow_ = nullptr,
                 *insertHandle_ = nullptr, *selectHandle_ = nullptr, *removeHandle_ = nullptr;
};

// Holds strings of its own, because the engine name passed for SQLite lives only as long as one
// pass of the loop in main, while the ratios are computed at the end.
struct Rate {
    std::string engine;
    unsigned rows;
    std::string op;
    double perSecond;
};
std::vector<Rate> Rates;

void Print(const char* engine, unsigned rows, const char* op, const Figure& f) {
    std::printf("%-18s %7u  %-16s %12.0f ops/s %12.0f bytes/op\n", engine, rows, op, f.perSecond,
                f.bytesPerOp);
    // The larger sizes take a while; flushing shows each line as soon as it is measured, even when
    // the output goes to a pipe or a file.
    std::fflush(stdout);
    Rates.push_back({engine, rows, op, f.perSecond});
}

void PrintRatios() {
    std::printf("\nratio to sqlite WAL FULL (regengine rate / sqlite rate)\n");
    // Pairs entries by row count and operation name. The names must be spelled alike for both
    // engines in main, or the ratio line is silently left out. A registry rate of 5,000 against
    // 1,000 prints as 5.00. The WAL NORMAL rates are printed earlier but take no part here.
    for (const Rate& r : Rates) {
        if (r.engine != "regengine") continue;
        for (const Rate& q : Rates) {
            if (q.engine == "sqlite WAL FULL" && q.rows == r.rows && q.op == r.op) {
                std::printf("ratio %7u  %-16s %8.2f\n", r.rows, r.op.c_str(),
                            r.perSecond / q.perSecond);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The directory should lie on a real disk: on a memory file system the syncs that make writes
    // durable cost next to nothing.
    const std::string parent = argc > 1 ? argv[1] : "/var/tmp";
    const unsigned n = argc > 2 ? unsigned(std::atoi(argv[2])) : 100;
    const unsigned largest = argc > 3 ? unsigned(std::atoi(argv[3])) : 100000;
    std::string pattern = parent + "/regengine_bench.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer with a
    // terminator.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) Fail("mkdtemp", errno);
    const std::string dir = buffer.data();
    std::printf("%-18s %7s  %-16s %18s %18s\n", "engine", "rows", "operation", "rate", "written");
    // With the defaults the sizes are 1,000, 10,000 and 100,000. A largest size below 1,000
    // measures nothing.
    for (unsigned rows = 1000; rows <= largest; rows *= 10) {
        const unsigned selectAbove = int(rows - rows / 100);  // about 1% of the rows
        {
            Registry t(dir + "/reg" + std::to_string(rows), rows);
            const char* e = "regengine";
            // The order of measurements matters. These inserts add the n rows that "delete by key"
            // removes later, so both must run n times. The deletion by value comes last, because
            // it takes away k rows that the lookups by key expect to find.
            Print(e, rows, "insert", Measure(n, 1, [&](unsigned i) {
                      t.write([&] { return t.insert(Key("n", i), int(i)); });
                  }));
            Print(e, rows, "insert x100", Measure(n / 10 + 1, 100, [&](unsigned i) {
                      t.write([&] {
                          // The number i * 100 + k is different for each row, so no key repeats
                          // across the batches: 11 batches give m00000000 to m00001099.
                          for (unsigned k = 0; k < 100; ++k)
                              if (int rc = t.insert(Key("m", i * 100 + k), int(k))) return rc;
                          return 0;
                      });
                  }));
            Print(e, rows, "set by key", Measure(n, 1, [&](unsigned i) {
                      // The stride spreads the accesses over the table. 7919 shares no factor with
                      // a power of ten, so no row comes twice until all have been visited: with
                      // 1,000 rows the sequence starts 0, 919, 838, 757.
                      t.write([&] { return t.set(Key("k", (i * 7919) % rows), int(i)); });
                  }));
            Print(e, rows, "get by key", Measure(n * 10, 1, [&](unsigned i) {
                      t.read([&] { return t.get(Key("k", (i * 7919) % rows)); });
                  }));
            unsigned selected = 0;
            // Far fewer calls, as each one scans the table; the + 1 keeps at least one call when n
            // is below 10. With 1,000 rows the bound is 990, which the loaded values 991 to 999
            // pass.
            Print(e, rows, "select Value>k", Measure(n / 10 + 1, 1, [&](unsigned) {
                      t.read([&] { return t.select(int(selectAbove), selected); });
                  }));
            Print(e, rows, "select 10% Value>k", Measure(n / 10 + 1, 1, [&](unsigned) {
                      // With 1,000 rows the bound is 900, so the loaded values 901 to 999 qualify.
                      t.read([&] { return t.select(int(rows - rows / 10), selected); });
                  }));
            Print(e, rows, "select by key", Measure(n * 10, 1, [&](unsigned i) {
                      t.read([&] { return t.selectKey(Key("k", (i * 7919) % rows)); });
                  }));
            Print(e, rows, "delete by key", Measure(n, 1, [&](unsigned i) {
                      t.write([&] { return t.remove(Key("n", i)); });
                  }));
            // Each deletes the next 1% of the rows by value (a scan for both).
            Print(e, rows, "delete 1% Value<k", Measure(kDeleteSteps, 1, [&](unsigned i) {
                      // The bound rises by 1% of the rows at each step: with 1,000 rows it is 10,
                      // 20 and so on up to 330, so each step finds rows that the one before left.
                      t.write([&] { return t.removeBelow(int((i + 1) * (rows / 100))); });
                  }));
        }
        {
            // Keyed by a handle, as a resource table is; the rows deleted
            // are added first, untimed.
            Registry t(dir + "/regh" + std::to_string(rows), rows, true);
            const char* e = "regengine";
            Print(e, rows, "select by handle", Measure(n * 10, 1, [&](unsigned i) {
                      t.read([&] { return t.selectHandle((i * 7919) % rows); });
                  }));
            // Adds handles just past the loaded range, so the deletions below each find a row of
            // their own and the loaded rows stay untouched.
            t.insertHandles(rows, rows + n);
            Print(e, rows, "delete by handle", Measure(n, 1, [&](unsigned i) {
                      t.write([&] { return t.removeHandle(rows + i); });
                  }));
        }
        for (const char* sync : {"FULL", "NORMAL"}) {
            // Each synchronous mode gets a fresh database file, and the measurements run in the
            // same order as the registry's, so the tables hold the same rows at each point.
            Sqlite s(dir + "/sql" + sync + std::to_string(rows) + ".db", sync, rows);
            const std::string e = std::string("sqlite WAL ") + sync;
            Print(e.c_str(), rows, "insert",
                  Measure(n, 1, [&](unsigned i) { s.insert(Key("n", i), int(i)); }));
            Print(e.c_str(), rows, "insert x100", Measure(n / 10 + 1, 100, [&](unsigned i) {
                      // The explicit transaction is what makes the 100 inserts share one commit.
                      s.exec("BEGIN");
                      for (unsigned k = 0; k < 100; ++k) s.insert(Key("m", i * 100 + k), int(k));
                      s.exec("COMMIT");
                  }));
            Print(e.c_str(), rows, "set by key",
                  Measure(n, 1, [&](unsigned i) { s.set(Key("k", (i * 7919) % rows), int(i)); }));
            Print(e.c_str(), rows, "get by key",
                  Measure(n * 10, 1, [&](unsigned i) { s.get(Key("k", (i * 7919) % rows)); }));
            Print(e.c_str(), rows, "select Value>k",
                  Measure(n / 10 + 1, 1, [&](unsigned) { s.select(int(selectAbove)); }));
            Print(e.c_str(), rows, "select 10% Value>k",
                  Measure(n / 10 + 1, 1, [&](unsigned) { s.select(int(rows - rows / 10)); }));
            Print(e.c_str(), rows, "select by key", Measure(n * 10, 1, [&](unsigned i) {
                      s.selectKey(Key("k", (i * 7919) % rows));
                  }));
            Print(e.c_str(), rows, "delete by key",
                  Measure(n, 1, [&](unsigned i) { s.remove(Key("n", i)); }));
            Print(e.c_str(), rows, "delete 1% Value<k", Measure(kDeleteSteps, 1, [&](unsigned i) {
                      s.removeBelow(int((i + 1) * (rows / 100)));
                  }));
            Print(e.c_str(), rows, "select by handle",
                  Measure(n * 10, 1, [&](unsigned i) { s.selectHandle((i * 7919) % rows); }));
            // Untimed, as for the registry: it supplies the rows that the next measurement
            // deletes.
            s.insertHandles(rows, rows + n);
            Print(e.c_str(), rows, "delete by handle",
                  Measure(n, 1, [&](unsigned i) { s.removeHandle(rows + i); }));
        }
    }
    // By now the tables and databases have gone out of scope and are closed. The error_code
    // overload does not throw, so a directory that can't be removed does not keep the ratios from
    // being printed.
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    PrintRatios();
    return 0;
}
